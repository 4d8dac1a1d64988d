// ctx.exec: a program of the user's login path run inside the project folder,
// in a process group of its own, with a time limit that ends every process
// it started, and capped output.
#include <filesystem>

#include <boost/json/object.hpp>

#include "base/format.h"
#include "base/inside.h"
#include "i18n/i18n.h"
#include "localcmd/localcmd.h"
#include "localfn/run/ctx_members.h"
#include "platform/process.h"

namespace pelmar::localfn::run {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Runs one command for a script and returns its exit code and output. Arguments are checked first,
// then the working folder is resolved, the program located and the time limit set; a problem in an
// argument, the folder or the command lookup rejects before anything starts. After the run, the
// order of the checks decides what is reported: cancellation of the call, then the time limit,
// then a failed launch. A non-zero exit code is a normal result.
constexpr size_t kOutputCap = 10 << 20;
constexpr std::chrono::milliseconds kDefaultLimit{30'000};
constexpr std::chrono::milliseconds kMaxLimit{600'000};
constexpr std::chrono::seconds kDrain{2};

// Expects a path already made relative to the root. lexically_relative gives an empty path when
// there is no relative form, and one that starts with ".." leads out; "." is the root itself.
bool inside(const fs::path& rel) {
  if (rel.empty()) return false;
  auto first = rel.begin();
  return *first != "..";
}

// The working folder of cwd, or the error to reject with. In a code copy
// (copyOf set) a folder its links lead to in the project counts as inside.
base::Result<std::string> workingDir(const std::string& project, const std::string& copyOf, const std::string& cwd) {
  auto outside = [&] {
    return i18n::Errorf("ctx.exec 的 cwd 要在项目里（相对项目根目录写）：%s",
                        "ctx.exec's cwd must be inside the project (relative to the project root): %s", cwd);
  };
  fs::path root = fs::path(project).lexically_normal();
  if (cwd.empty()) return root.string();
  // Normalising first removes inner ".." parts, so "a/../../x" is seen to leave the root while
  // "a/../b" is simply "b".
  fs::path p = fs::path(cwd).is_absolute() ? fs::path(cwd).lexically_normal() : (root / cwd).lexically_normal();
  if (!inside(p.lexically_relative(root))) return outside();
  std::error_code ec;
  // The check above reads only the text of the path. Resolving links here gives the real folder,
  // which is tested again below.
  fs::path real = fs::canonical(p, ec);
  if (ec || !fs::is_directory(real, ec))
    return i18n::Errorf("ctx.exec 的 cwd 不是目录：%s", "ctx.exec's cwd isn't a directory: %s", cwd);
  std::vector<fs::path> roots = {root};
  if (!copyOf.empty()) roots.push_back(copyOf);
  if (!base::ResolveInside(roots, real).ok()) return outside();  // a link that leads out
  return real.string();
}

std::string valueText(const Value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return "";
}

}  // namespace

base::Result<Value> execCall(runner& r, const base::Context& ctx, const Value& args) {
  std::string command = textAt(args, 0);
  const Value& list = argAt(args, 1);
  const Value& badArgs = argAt(args, 2);
  const Value& opts = argAt(args, 3);
  const Value& badOpts = argAt(args, 4);
  // The script side can flag an argument list as bad in a value of its own. Either that flag or a
  // wrong type rejects; null means no arguments.
  if ((badArgs.is_bool() && badArgs.get_bool()) || !(list.is_null() || list.is_array()))
    return i18n::Errorf("ctx.exec 的第二个参数是参数数组：ctx.exec('命令', ['参数1', '参数2'], { … })",
                        "The second argument of ctx.exec is the argument array: ctx.exec('cmd', ['arg1', 'arg2'], "
                        "{ … })");
  std::vector<std::string> argv;
  if (list.is_array())
    for (const Value& a : list.get_array()) {
      if (!a.is_string())
        return i18n::Errorf("ctx.exec 的参数里有 null / undefined", "ctx.exec arguments contain null / undefined");
      argv.emplace_back(a.get_string());
    }
  if ((badOpts.is_bool() && badOpts.get_bool()) || !(opts.is_null() || opts.is_object()))
    return i18n::Errorf("ctx.exec 的第三个参数要是对象：{ cwd, input, timeout, env }",
                        "The third argument of ctx.exec must be an object: { cwd, input, timeout, env }");
  static const bj::object none;
  const bj::object& o = opts.is_object() ? opts.get_object() : none;

  std::string cwd;
  if (const Value* c = o.if_contains("cwd")) cwd = valueText(*c);
  PELMAR_ASSIGN(std::string dir, workingDir(r.h.WorkDir, r.h.CopyOf, cwd));

  std::string program;
  // A bare name is looked up by localcmd. One with a slash or backslash is a path, and a relative
  // one starts from the working folder, not the project root: cwd "tools" and "./gen" run gen in
  // tools.
  if (command.find('/') == std::string::npos && command.find('\\') == std::string::npos) {
    program = localcmd::Find(command);
    if (program.empty())
      return i18n::Errorf("找不到命令 %s：这台电脑没装，或者不在 PATH 里",
                          "Command not found: %s (not installed on this computer, or not on PATH)", command);
  } else {
    program = fs::path(command).is_absolute() ? command : (fs::path(dir) / command).string();
  }

  std::chrono::milliseconds limit = kDefaultLimit;
  if (const Value* t = o.if_contains("timeout"); t && t->is_number()) {
    double ms = t->to_number<double>();
    // Values below 1, and NaN, keep the 30-second default. Comparing as doubles before the cast
    // keeps huge numbers from overflowing: 1e30 becomes 10 minutes.
    if (ms >= 1)
      limit = ms >= static_cast<double>(kMaxLimit.count()) ? kMaxLimit
                                                           : std::chrono::milliseconds(static_cast<int64_t>(ms));
  }

  std::vector<std::string> extra;
  if (const Value* e = o.if_contains("env"); e && e->is_object())
    for (const auto& kv : e->get_object())
      if (kv.value().is_string()) extra.push_back(std::string(kv.key()) + "=" + std::string(kv.value().get_string()));

  std::optional<std::string> input;
  if (const Value* in = o.if_contains("input"); in && in->is_string()) input = std::string(in->get_string());

  platform::Command cmd(program, argv);
  cmd.env = localcmd::Env(extra);
  cmd.dir = dir;
  platform::RunLimits lim;
  lim.maxOut = lim.maxErr = kOutputCap + 1;  // one byte more tells that a stream was cut
  lim.drain = kDrain;
  lim.wholeTree = true;  // what the command started ends with it at its limit, setsid or not
  base::Context limited = base::Context::WithTimeout(ctx, limit);
  auto ran = platform::RunLimited(limited, platform::RealLauncher(), cmd, input.value_or(""), lim);
  // The limit's context derives from ctx, so a cancelled call must be told apart first, or it
  // would be reported as a timeout.
  if (ctx.Done()) return ctx.Err().error();
  if (limited.Done())
    return i18n::KindErrorf(base::Kind::kTimeout,
                            "ctx.exec %s 超过 %s 没结束，已停止（要等更久传 timeout，单位毫秒，最多 10 分钟）",
                            "ctx.exec %s didn't finish within %s and was stopped (pass a longer timeout in ms, up to "
                            "10 minutes)",
                            command, base::DurationText(limit));
  if (!ran.ok()) return i18n::Errorf("ctx.exec %s 失败：%w", "ctx.exec %s failed: %w", command, ran.error());
  bool cut = false;
  for (std::string* o : {&ran->out, &ran->err})
    if (o->size() > kOutputCap) {
      // Exactly 10 MiB stays whole; the extra byte is dropped here and sets truncated. One flag
      // serves both streams.
      o->resize(kOutputCap);
      cut = true;
    }
  bj::object res;
  res["code"] = ran->status.code;
  // The cut may fall inside a character, and programs may print any bytes, so both streams are
  // made valid UTF-8.
  res["stdout"] = validUTF8(ran->out);
  res["stderr"] = validUTF8(ran->err);
  res["truncated"] = cut;
  return Value(std::move(res));
}

}  // namespace pelmar::localfn::run
