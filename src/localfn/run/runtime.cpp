// List, Bundle, Listed, Run and RunCode over the bundler and the engine.
#include "localfn/run/runtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/format.h"
#include "i18n/i18n.h"
#include "localfn/run/ctx.h"
#include "localfn/run/internal.h"

namespace pelmar::localfn::run {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using End = js::Outcome::End;

// Bundler processes a listing runs at once.
constexpr size_t kBundlers = 8;
// The longest Close waits for the runs it stopped to end.
constexpr auto kCloseWait = std::chrono::seconds(5);
// Export lists kept at most; the list starts over beyond.
constexpr size_t kMaxExportLists = 1000;

std::string requireMessage() {
  return i18n::T("本机函数里不能 require(%q)：只能用相对路径 import 同目录的代码，能力都在 ctx 上",
                 "Local functions can't require(%q): only import code from the same folder by relative path; "
                 "capabilities are on ctx");
}

// Removes native stack frames from a message and trims it. (Errors of host
// members reach the script as plain Error objects with the member's own
// text, so there is no type prefix to remove.)
std::string cleanMessage(std::string m) {
  static const std::regex frames(R"(\s+at [\w./()*-]+ \(native\))");
  m = std::regex_replace(m, frames, "");
  return base::TrimSpace(m);
}

// The error of a run stopped by its caller, at whatever step it was.
base::Error stopped() { return i18n::KindErrorf(base::Kind::kCanceled, "已停止", "Stopped"); }
bool stoppedByCaller(const base::Context& ctx) {
  base::Status st = ctx.Err();
  return !st.ok() && base::Is(st.error(), base::Kind::kCanceled);
}

// The error of a job that did not end with a value.
base::Error outcomeError(const js::Outcome& o, const std::string& label, const std::string& exportName) {
  switch (o.end) {
    case End::kThrew:
      if (o.isObject) return ScriptError(Error{cleanMessage(o.message), o.stack});
      return base::Other(cleanMessage(o.message));
    case End::kPending:
      return i18n::Errorf("函数返回的 Promise 一直没有完成（本机函数里没有 setTimeout，等待请用 await ctx.sleep(ms)）",
                          "The function's Promise never settled (there's no setTimeout in local functions; to wait, "
                          "use await ctx.sleep(ms))");
    case End::kNoExport:
      return i18n::KindErrorf(base::Kind::kNotExist, "%s 没有导出函数 %s", "%s doesn't export a function named %s",
                              label, exportName);
    case End::kStopped:
      return stopped();
    case End::kWatchdog:
      return i18n::KindErrorf(base::Kind::kTimeout, "函数运行超过了时间上限", "The function ran longer than allowed");
    case End::kMemory:
      return i18n::Errorf("函数用的内存超过了上限（%s）", "The function used more memory than allowed (%s)", o.message);
    case End::kCrashed:
    case End::kDone:
      break;
  }
  return i18n::Errorf("函数的引擎意外退出了（%s）", "The function's engine ended unexpectedly (%s)", o.message);
}

struct Name {
  std::string file, exportName;
  bool ok = false;
};
Name cut(const std::string& name) {
  size_t dot = name.find('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return {};
  return {name.substr(0, dot), name.substr(dot + 1), true};
}

class RuntimeImpl : public FunctionRuntime {
 public:
  explicit RuntimeImpl(Options o) : opts_(std::move(o)), engine_(js::NewEngine(opts_.engine)) {}

  uint64_t BundlerSpawns() const override { return bundler_.Spawns(); }
  uint64_t WorkersStarted() const override { return engine_->Started(); }
  void Close() override {
    engine_->Close();
    // The stopped runs end on their own threads: their pages are closed or
    // kept for the user before Close returns.
    {
      std::unique_lock<std::mutex> lk(runsMu_);
      runsCv_.wait_for(lk, kCloseWait, [this] { return running_ == 0; });
    }
    SyncRunLogs();
  }
  void SyncLogs() override { SyncRunLogs(); }

  base::Result<std::vector<Fn>> List(const std::string& project) override {
    PELMAR_ASSIGN(auto files, fnFiles(project));
    // The bundles the cache holds unchanged; the others are made a few at a
    // time (each is a bundler process), and no thread is started when none
    // is to be made.
    std::vector<base::Result<Bundler::Bundle>> bundles(files.size(), Bundler::Bundle{});
    std::vector<size_t> missing;
    for (size_t i = 0; i < files.size(); i++) {
      if (auto kept = bundler_.Cached(project, files[i].Path))
        bundles[i] = *kept;
      else
        missing.push_back(i);
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t k; (k = next.fetch_add(1)) < missing.size();)
        bundles[missing[k]] = bundler_.Get(base::Context::Background(), project, files[missing[k]].Path);
    };
    std::vector<std::thread> pool;
    for (size_t t = 1; t < std::min(missing.size(), kBundlers); t++) pool.emplace_back(work);
    work();
    for (auto& t : pool) t.join();
    std::vector<Fn> out;
    for (size_t i = 0; i < files.size(); i++) {
      const fnFile& f = files[i];
      // A file that fails to bundle or to load lists nothing.
      if (!bundles[i].ok()) continue;
      auto names = exportsOf(*bundles[i]);
      if (!names.ok()) continue;
      for (const std::string& k : **names) out.push_back(Fn{f.Name + "." + k, f.Rel});
    }
    std::stable_sort(out.begin(), out.end(), [](const Fn& a, const Fn& b) { return a.Name < b.Name; });
    return out;
  }

  base::Result<std::string> Bundle(const std::string& project, const std::string& name) override {
    size_t dot = name.find('.');
    if (dot == std::string::npos)
      return i18n::KindErrorf(base::Kind::kInvalid, "函数名不对：%q", "Invalid function name: %q", name);
    PELMAR_ASSIGN(std::string path, source(project, name.substr(0, dot)));
    return bundler_.Compile(base::Context::Background(), project, path);
  }

  base::Result<bool> Listed(const std::string& project, const std::string& name,
                            const std::vector<std::string>& lists) override {
    size_t dot = name.find('.');
    if (dot == std::string::npos) return false;
    std::string exportName = name.substr(dot + 1);
    PELMAR_ASSIGN(std::string path, source(project, name.substr(0, dot)));
    PELMAR_ASSIGN(std::string script, bundler_.Compile(base::Context::Background(), project, path));
    PELMAR_ASSIGN(Value loaded, load(script, lists, fs::path(path).filename().string()));
    const bj::object& got = loaded.at("lists").as_object();
    for (const auto& l : lists) {
      const bj::value* v = got.if_contains(l);
      if (!v || !v->is_array()) continue;
      for (const auto& item : v->get_array())
        if (item.is_string() && item.get_string() == exportName) return true;
    }
    return false;
  }

  int RemoveCloud(const std::string& project) override { return removeCloud(project); }

  base::Result<Value> Run(const base::Context& ctx, const std::string& name, const Value& input, EventSink sink,
                          const Host& host) override {
    RunLog log = runLogger(name, std::move(sink), host);
    auto r = [&]() -> base::Result<Value> {
      Name n = cut(name);
      if (!n.ok)
        return i18n::KindErrorf(base::Kind::kInvalid, "函数名不对：%q（格式是 文件名.函数名，比如 geo.check）",
                                "Invalid function name: %q (the format is file.function, e.g. geo.check)", name);
      PELMAR_ASSIGN(std::string path, source(host.WorkDir, n.file));
      PELMAR_ASSIGN(std::string script, bundler_.Compile(ctx, host.WorkDir, path, host.CopyOf));
      return runScript(ctx, name, fs::path(path).filename().string(), n.exportName, script, input, log.sink, host);
    }();
    // Stopped while bundling or waiting for a worker is stopped all the same.
    if (!r.ok() && stoppedByCaller(ctx)) r = stopped();
    log.finish(r.ok() ? nullptr : &r.error());
    return r;
  }

  base::Result<Value> RunCode(const base::Context& ctx, const std::string& name, const std::string& script,
                              const Value& input, EventSink sink, const Host& host) override {
    RunLog log = runLogger(name, std::move(sink), host);
    auto r = [&]() -> base::Result<Value> {
      Name n = cut(name);
      if (!n.ok) return i18n::KindErrorf(base::Kind::kInvalid, "函数名不对：%q", "Invalid function name: %q", name);
      return runScript(ctx, name, n.file, n.exportName, script, input, log.sink, host);
    }();
    if (!r.ok() && stoppedByCaller(ctx)) r = stopped();
    log.finish(r.ok() ? nullptr : &r.error());
    return r;
  }

 private:
  // Evaluates a script with only module, exports and require, under the
  // watchdog: {"functions": [...], "lists": {...}}.
  base::Result<Value> load(const std::string& script, const std::vector<std::string>& lists,
                           const std::string& label = "") {
    js::Job j;
    j.script = script;
    j.requireMessage = requireMessage();
    j.lists = lists;
    j.watchdog = opts_.loadWatchdog;
    PELMAR_ASSIGN(js::Outcome o, engine_->Evaluate(base::Context::Background(), j, nullptr, nullptr));
    if (o.end == End::kDone && o.value.is_object()) return o.value;
    if (o.end == End::kWatchdog)
      return i18n::KindErrorf(base::Kind::kTimeout, "加载 %s 超过了 %s，已停止",
                              "Loading %s took longer than %s and was stopped", label,
                              base::DurationText(opts_.loadWatchdog));
    return outcomeError(o, label, "");
  }

  base::Result<Value> runScript(const base::Context& ctx, const std::string& name, const std::string& label,
                                const std::string& exportName, const std::string& script, const Value& input,
                                const EventSink& emit, const Host& host) {
    runGuard counted(*this);
    runner r{ctx, host, emit, name, {}, "", {}};
    js::Job j;
    j.script = script;
    j.requireMessage = requireMessage();
    j.globals = true;
    j.call = exportName;
    j.input = input;
    j.ctx = ctxSource();
    j.prelude = globalsSource();
    j.data = ctxData(r);
    j.clock = host.Clock;
    auto call = [&r](const base::Context& c, const std::string& method, const Value& args) {
      return hostCall(r, c, method, args);
    };
    auto event = [&emit](const std::string& type, const Value& data) {
      if (emit) emit(Event{type, data});
    };
    auto o = engine_->Evaluate(ctx, j, call, event);
    base::Result<Value> out = Value();
    if (!o.ok())
      out = o.error();
    else if (o->end == End::kDone)
      out = o->value;
    else
      out = outcomeError(*o, label, exportName);
    r.cleanup(!out.ok());
    return out;
  }

  // Counts a script's run, from before its job to the end of its cleanup.
  struct runGuard {
    explicit runGuard(RuntimeImpl& rt) : rt(rt) {
      std::lock_guard<std::mutex> lk(rt.runsMu_);
      ++rt.running_;
    }
    ~runGuard() {
      std::lock_guard<std::mutex> lk(rt.runsMu_);
      if (--rt.running_ == 0) rt.runsCv_.notify_all();
    }
    runGuard(const runGuard&) = delete;
    runGuard& operator=(const runGuard&) = delete;
    RuntimeImpl& rt;
  };

  // The functions a bundle exports: kept with the bundle's text, else read by
  // loading the bundle on a worker.
  base::Result<std::shared_ptr<const std::vector<std::string>>> exportsOf(const Bundler::Bundle& b) {
    {
      std::lock_guard<std::mutex> lock(exportsMu_);
      if (auto it = exports_.find(b.hash);
          it != exports_.end() && (it->second.script == b.script || *it->second.script == *b.script))
        return it->second.names;
    }
    PELMAR_ASSIGN(Value loaded, load(*b.script, {}));
    auto names = std::make_shared<std::vector<std::string>>();
    for (const auto& k : loaded.at("functions").as_array()) names->emplace_back(k.as_string());
    std::lock_guard<std::mutex> lock(exportsMu_);
    if (exports_.size() >= kMaxExportLists) exports_.clear();
    exports_[b.hash] = {b.script, names};
    return std::shared_ptr<const std::vector<std::string>>(std::move(names));
  }

  Options opts_;
  std::shared_ptr<js::Engine> engine_;
  Bundler bundler_;
  std::mutex runsMu_;
  std::condition_variable runsCv_;  // with runsMu_: running_ reached 0
  int running_ = 0;                 // guarded by runsMu_: scripts being run
  struct exportList {
    std::shared_ptr<const std::string> script;  // the bundle they were read from
    std::shared_ptr<const std::vector<std::string>> names;
  };
  std::mutex exportsMu_;
  std::map<uint64_t, exportList> exports_;  // by the bundle's hash; guarded by exportsMu_
};

}  // namespace

std::shared_ptr<FunctionRuntime> NewRuntime(Options opts) { return std::make_shared<RuntimeImpl>(std::move(opts)); }

}  // namespace pelmar::localfn::run
