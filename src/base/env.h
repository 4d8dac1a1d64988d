// The process environment, read in one place.
//
// The C library's environment may not be changed once threads run: setenv
// while another thread calls getenv (as libraries do) is undefined behaviour.
// So the program changes its environment only here: SetEnv records the value
// in a table of this package that shadows the environment the process started
// with. Getenv and LookupEnv read through that table; Environ gives the whole
// result, which is what child processes receive. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::base {

// The variable's value; nullopt when unset.
std::optional<std::string> LookupEnv(std::string_view name);
// The variable's value; empty when unset.
std::string Getenv(std::string_view name);
// Sets (or with nullopt unsets) a variable for this program's readers and for
// children started afterwards.
void SetEnv(std::string_view name, std::optional<std::string> value);
// A number that moves with every change SetEnv or ScopedEnv makes, so that a
// reader can keep what it derived from variables until the next change.
uint64_t EnvGeneration();
// Every variable as "NAME=value", in the order the process started with them,
// then the ones set since, by name.
std::vector<std::string> Environ();

// Sets a variable for a scope and, at its end, puts back exactly what was
// there before (tests). Not for use by two threads on one variable at once.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  // What SetEnv had recorded for the name; nullopt when nothing was.
  std::optional<std::optional<std::string>> saved_;
};

}  // namespace pelmar::base
