#include "localfn/run/ctx.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "i18n/i18n.h"

namespace pelmar::localfn::run {
namespace {

namespace bj = boost::json;

// The longest ctx.sleep.
constexpr int64_t kMaxSleepMs = 60'000;

const bj::value* arg(const Value& args, size_t i) {
  if (!args.is_array() || args.get_array().size() <= i) return nullptr;
  return &args.get_array()[i];
}

double number(const bj::value* v) {
  if (!v) return 0;
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_double()) return v->get_double();
  return 0;
}

// ctx.sleep(ms): waits up to a minute; a negative time does not wait.
base::Result<Value> sleep(runner&, const base::Context& ctx, const Value& args) {
  double ms = number(arg(args, 0));
  if (!(ms > 0)) return Value();
  auto d = std::chrono::milliseconds(static_cast<int64_t>(std::min<double>(ms, kMaxSleepMs)));
  if (!ctx.Wait(d)) return i18n::KindErrorf(base::Kind::kCanceled, "已停止", "Stopped");
  return Value();
}

using Handler = std::function<base::Result<Value>(runner&, const base::Context&, const Value& args)>;

const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> h = {
      {"sleep", sleep},
  };
  return h;
}

}  // namespace

const std::string& ctxSource() {
  static const std::string s = R"JS(
const ctx = {};
ctx.workspace = host.data.workspace;
ctx.chat_id = host.data.chat_id;
ctx.user = host.data.user;
ctx.sleep = (ms) => host.async("sleep", [ms]);
ctx.log = (...args) => console.log(...args);
ctx.progress = (value) => host.emit("progress", value);
return ctx;
)JS";
  return s;
}

Value ctxData(const runner& r) {
  bj::object d;
  d["workspace"] = r.h.Workspace ? Value(*r.h.Workspace) : Value();
  d["chat_id"] = r.h.ChatID;
  d["user"] = r.h.User ? Value(*r.h.User) : Value();
  return d;
}

base::Result<Value> hostCall(runner& r, const base::Context& ctx, const std::string& method, const Value& args) {
  auto it = handlers().find(method);
  if (it == handlers().end()) return base::Unsupported("no such ctx member: " + method);
  return it->second(r, ctx, args);
}

void runner::cleanup(bool failed) {
  for (const auto& page : pages) {
    if (failed && page->KeepForUser()) {
      if (emit)
        emit(Event{"log", bj::object{{"level", "warn"},
                                     {"message", i18n::T("失败了：浏览器窗口留着，方便看卡在哪一步，看完自己关掉",
                                                         "Failed: the browser window stays open so you can see where "
                                                         "it got stuck; close it when you're done")}}});
      continue;
    }
    (void)page->Close();  // close errors are of no use at the end of a run
  }
  pages.clear();
  if (!tmp.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(tmp, ec);  // a left-over temporary folder only costs space
    tmp.clear();
  }
}

}  // namespace pelmar::localfn::run
