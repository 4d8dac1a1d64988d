// Defer: runs a function when the enclosing scope ends, whichever way it
// ends (a return, an error value handed up, an exception), as Go's defer does.
//
//   auto unlinkTemp = base::Defer([&] { ::unlink(tmp.c_str()); });
//   ...
//   unlinkTemp.Dismiss();  // kept after all
//
// The function must not throw. Not copyable or movable; one thread.
#pragma once

#include <utility>

namespace pelmar::base {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) fn_();
  }
  // The function will not run.
  void Dismiss() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

template <typename F>
ScopeExit<F> Defer(F fn) {
  return ScopeExit<F>(std::move(fn));
}

}  // namespace pelmar::base
