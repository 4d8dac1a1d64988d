/*
 * Gives callers a Runtime object to hold where nothing can run: each call returning a Result
 * answers i18n::Unavailable() without looking at its arguments, and since there is no state,
 * instances are interchangeable.
 */
#include "localfn/null.h"

#include "i18n/unavailable.h"

namespace pelmar::localfn {
namespace {

class NullRuntime : public Runtime {
 public:
  base::Result<std::vector<Fn>> List(const std::string&) override { return i18n::Unavailable(); }
  base::Result<std::string> Bundle(const std::string&, const std::string&) override { return i18n::Unavailable(); }
  base::Result<bool> Listed(const std::string&, const std::string&, const std::vector<std::string>&) override {
    return i18n::Unavailable();
  }
  // A plain int has no room for an error, so this one reports 0.
  int RemoveCloud(const std::string&) override { return 0; }
  base::Result<Value> Run(const base::Context&, const std::string&, const Value&, EventSink, const Host&) override {
    return i18n::Unavailable();
  }
  base::Result<Value> RunCode(const base::Context&, const std::string&, const std::string&, const Value&, EventSink,
                              const Host&) override {
    return i18n::Unavailable();
  }
};

}  // namespace

std::shared_ptr<Runtime> NewNullRuntime() { return std::make_shared<NullRuntime>(); }

}  // namespace pelmar::localfn
