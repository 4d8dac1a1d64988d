// What both ends of a worker's pipes agree on: the longest line, and the
// list of sources a worker holds, kept the same way on both ends: the worker keeps each source's text and compiled form
// under its key, and the service keeps only the keys, so that it sends a text only when the worker does not hold it.
// Both ends apply the same uses in the same order (the order of the job lines), so the two lists never differ.
//
// Not thread-safe: the worker uses it on its reading thread, the service
// under the lock of the worker's input.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

namespace pelmar::localfn::js {

// The longest line either end sends (a result, an event, a call); a run
// whose line would be longer ends with an error.
inline constexpr size_t kMaxLine = 64u << 20;
// Sources a worker holds at most.
inline constexpr size_t kSources = 64;

class SourceKeys {
 public:
  // Uses key: true when it was held (it becomes the most recent); else it is
  // added, and the oldest key is dropped into *dropped when the list was full.
  bool Use(const std::string& key, std::optional<std::string>* dropped) {
    auto it = at_.find(key);
    if (it != at_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return true;
    }
    order_.push_front(key);
    at_[key] = order_.begin();
    if (order_.size() > kSources) {
      if (dropped) *dropped = order_.back();
      at_.erase(order_.back());
      order_.pop_back();
    }
    return false;
  }
  bool Has(const std::string& key) const { return at_.count(key) > 0; }

 private:
  std::list<std::string> order_;  // most recent first
  std::unordered_map<std::string, std::list<std::string>::iterator> at_;
};

}  // namespace pelmar::localfn::js
