// Environment settings for the length of a scope, and whether the tests run
// under continuous integration.
//
// The settings go to the program's environment table (base/env.h), which
// every reader of the program and every child it starts sees; the C
// library's environment is never written, so threads may run meanwhile.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"

namespace pelmar::testkit {

// Sets (or, with nullopt, unsets) variables; puts every one back as it was
// when the value goes away, in reverse order.
class ScopedEnv {
 public:
  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

  ScopedEnv() = default;
  ScopedEnv(const std::string& name, std::optional<std::string> value) { Set(name, std::move(value)); }
  explicit ScopedEnv(const Vars& vars) {
    for (const auto& [k, v] : vars) Set(k, v);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  void Set(const std::string& name, std::optional<std::string> value);

 private:
  std::vector<std::unique_ptr<base::ScopedEnv>> set_;
};

// The same, starting with every proxy variable and the outbound-address
// switches unset, so the caller's own network settings never leak into a test
// of outbound requests.
class NetEnv : public ScopedEnv {
 public:
  explicit NetEnv(const Vars& vars = {});
};

// Whether the tests run under continuous integration (CI=true), where a
// missing real part fails a test instead of skipping it.
bool UnderCI();

}  // namespace pelmar::testkit
