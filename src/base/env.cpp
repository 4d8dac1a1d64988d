/*
 * Lays a mutex-guarded table over the C environment. Lookups try the table first and fall back to
 * getenv, while SetEnv and ScopedEnv write only to the table and raise the generation counter
 * before they give up the lock. Environ merges both sources under that same lock, so its list
 * holds a change whole or not at all.
 */
#include "base/env.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

extern char** environ;

namespace pelmar::base {
namespace {

struct envTable {
  std::mutex mu;
  // The optional inside separates two cases: an entry holding nullopt hides an inherited variable,
  // while a missing entry lets it through.
  std::map<std::string, std::optional<std::string>, std::less<>> set;  // guarded by mu
};

std::atomic<uint64_t> generation{0};

envTable& table() {
  // Never deleted, so destructors of static objects that run at exit can still read it.
  static envTable* t = new envTable();  // lives for the process
  return *t;
}

}  // namespace

std::optional<std::string> LookupEnv(std::string_view name) {
  envTable& t = table();
  {
    std::lock_guard<std::mutex> lk(t.mu);
    auto it = t.set.find(name);
    if (it != t.set.end()) return it->second;
  }
  // The C environment is never written after start, so reading it is safe.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string Getenv(std::string_view name) { return LookupEnv(name).value_or(""); }

void SetEnv(std::string_view name, std::optional<std::string> value) {
  envTable& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  t.set.insert_or_assign(std::string(name), std::move(value));
  generation.fetch_add(1, std::memory_order_release);
}

uint64_t EnvGeneration() { return generation.load(std::memory_order_acquire); }

std::vector<std::string> Environ() {
  envTable& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // For an entry without '=' find gives npos, and the whole string is the name.
    std::string_view name = kv.substr(0, kv.find('='));
    if (!seen.insert(std::string(name)).second) continue;  // the C library reads the first
    auto it = t.set.find(name);
    if (it == t.set.end()) {
      out.emplace_back(kv);
    } else if (it->second) {
      out.push_back(std::string(name) + "=" + *it->second);
    }
  }
  for (const auto& [name, value] : t.set)
    if (value && !seen.count(name)) out.push_back(name + "=" + *value);
  return out;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  envTable& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  if (auto it = t.set.find(name_); it != t.set.end()) saved_ = it->second;
  t.set.insert_or_assign(name_, std::move(value));
  generation.fetch_add(1, std::memory_order_release);
}

ScopedEnv::~ScopedEnv() {
  envTable& t = table();
  std::lock_guard<std::mutex> lk(t.mu);
  if (saved_) {
    t.set.insert_or_assign(name_, std::move(*saved_));
  } else {
    // Nothing was recorded before, so the entry must go: storing nullopt instead would hide the
    // inherited value.
    t.set.erase(name_);
  }
  generation.fetch_add(1, std::memory_order_release);
}

}  // namespace pelmar::base
