// A runtime for tests: it lists the functions it is given, answers every run
// with `result` (or what `answer` gives, when set) after sending `events` to
// the sink, and keeps each run's name, input and host.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "i18n/unavailable.h"
#include "localfn/localfn.h"

namespace pelmar::localfn {

class FakeRuntime : public Runtime {
 public:
  struct Call {
    std::string name;
    std::string script;  // RunCode's; empty for Run
    Value input;
    Host host;
    base::Context ctx = base::Context::Background();  // the run's
  };

  base::Result<std::vector<Fn>> List(const std::string&) override {
    std::lock_guard<std::mutex> lock(mu);
    return fns;
  }
  base::Result<std::string> Bundle(const std::string&, const std::string& name) override {
    return "// bundle of " + name;
  }
  base::Result<bool> Listed(const std::string&, const std::string& name, const std::vector<std::string>&) override {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& n : listed)
      if (n == name) return true;
    return false;
  }
  int RemoveCloud(const std::string&) override { return 0; }
  base::Result<Value> Run(const base::Context& ctx, const std::string& name, const Value& input, EventSink sink,
                          const Host& host) override {
    return RunCode(ctx, name, "", input, std::move(sink), host);
  }
  base::Result<Value> RunCode(const base::Context& ctx, const std::string& name, const std::string& script,
                              const Value& input, EventSink sink, const Host& host) override {
    std::vector<Event> send;
    base::Result<Value> out = i18n::Unavailable();
    std::function<base::Result<Value>(const Call&)> give;
    Call call{name, script, input, host, ctx};
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(call);
      send = events;
      out = result;
      give = answer;
    }
    if (sink)
      for (const Event& e : send) sink(e);
    return give ? give(call) : out;
  }

  std::mutex mu;
  std::vector<Fn> fns;                   // guarded by mu
  std::vector<std::string> listed;       // names Listed answers true for; guarded by mu
  std::vector<Event> events;             // guarded by mu
  base::Result<Value> result = Value();  // guarded by mu
  // Called without mu held, from the run's thread: it may block, and it
  // answers in place of result.
  std::function<base::Result<Value>(const Call&)> answer;  // guarded by mu
  std::vector<Call> calls;                                 // guarded by mu
};

}  // namespace pelmar::localfn
