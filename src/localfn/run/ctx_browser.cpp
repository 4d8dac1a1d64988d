// ctx.browser and its page objects on the service side: opening pages
// through the run's browser host, and every page member as one host call
// ("page": [page, member, target, options, extra]). The script side (key
// order, the closed guard, selector-or-text) is in ctxSource.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/file.h"
#include "base/json.h"
#include "base/json_text.h"
#include "i18n/i18n.h"
#include "localfn/run/act.h"
#include "localfn/run/ctx_members.h"

namespace pelmar::localfn::run {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// Carries out the browser calls of a script through the handler map at the end. Opening a page
// appends to three parallel lists in the runner (page, profile, closed flag), and the index it
// returns is the id that a later page call sends first. The page handler checks that id, then the
// closed flag, and turns the member name into one call on the page. Failures of the steps that act
// on elements, and some others, go through failed(), while plain reads return their error
// directly. Uploads are turned into local paths before the page is touched.
base::Error noBrowser() { return i18n::Errorf("这里不能用 ctx.browser", "ctx.browser isn't available here"); }

// Gives the options object at position i. Anything but an object reads as the shared empty one, so
// callers need no null check. The reference otherwise points into args and is valid only as long
// as args is.
const bj::object& optionsAt(const Value& args, size_t i) {
  static const bj::object none;
  const Value& v = argAt(args, i);
  return v.is_object() ? v.get_object() : none;
}

// Only a JSON true counts: a missing key, 1 or "true" all read as false.
bool flag(const bj::object& o, const char* k) {
  const Value* v = o.if_contains(k);
  return v && v->is_bool() && v->get_bool();
}

std::string field(const bj::object& o, const char* k) {
  const Value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// A number option cut toward zero; none when it is not a number.
std::optional<int64_t> whole(const bj::object& o, const char* k) {
  const Value* v = o.if_contains(k);
  if (!v || !v->is_number()) return std::nullopt;
  double d = std::trunc(v->to_number<double>());
  if (!std::isfinite(d)) return std::nullopt;
  // The clamp comes before the cast because casting a double outside the int64 range is undefined.
  // 2.9 gives 2, -2.9 gives -2 and 1e300 gives 1e15.
  return static_cast<int64_t>(std::clamp(d, -1e15, 1e15));
}

// `timeout` in milliseconds; zero (the page's own default) unless positive.
// A day at most, so that the nanoseconds cannot overflow.
BrowserPage::Duration timeoutOf(const bj::object& o) {
  auto ms = whole(o, "timeout");
  // A fraction below one millisecond was already cut to zero, so 0.5 also means the page's
  // default.
  if (!ms || *ms <= 0) return BrowserPage::Duration(0);
  return std::chrono::milliseconds(std::min<int64_t>(*ms, 86'400'000));
}

// Opens a page and returns its id. The option conflict is checked before the host is asked, so a
// refused call opens no window.
base::Result<Value> browserOpen(runner& r, const base::Context& ctx, const Value& args) {
  if (!r.h.Browser) return noBrowser();
  const bj::object& o = optionsAt(args, 0);
  BrowserOptions opts{field(o, "profile"),  field(o, "url"),      flag(o, "show"),
                      flag(o, "offscreen"), flag(o, "keep_open"), flag(o, "login")};
  if (opts.KeepOpen && !opts.Show)
    return i18n::Errorf("keep_open 只用于可见的浏览器窗口（show: true）",
                        "keep_open requires a visible browser window (show: true)");
  PELMAR_ASSIGN(std::shared_ptr<BrowserPage> page, r.h.Browser->Open(ctx, opts));
  // The three lists must grow together, since pageStep uses one id to index them all. A failed
  // open has returned above and leaves them unchanged. The first page gets id 0, the second id 1.
  r.pages.push_back(page);
  r.profiles.push_back(opts.Profile);
  r.closed.push_back(false);
  return Value(static_cast<int64_t>(r.pages.size() - 1));
}

base::Result<Value> browserProfile(runner& r, const base::Context&, const Value& args) {
  if (!r.h.Browser) return noBrowser();
  PELMAR_ASSIGN(std::string id, r.h.Browser->ProfileID(textAt(args, 0)));
  // An empty id becomes null for the script, not an error.
  if (id.empty()) return Value();
  return Value(bj::object{{"id", id}});
}

// Without a browser host this answers with an empty profile list, where open and profile reject.
base::Result<Value> browserUser(runner& r, const base::Context&, const Value&) {
  std::optional<Value> profiles;
  if (r.h.Browser) profiles = r.h.Browser->UserBrowsers();
  return Value(bj::object{{"profiles", profiles ? *profiles : Value(bj::array())}});
}

// Turns one upload entry into a local path. A string goes through fileOf; an object's file counts
// only by its last path component, looked up in the run's temp folder.
base::Result<std::string> uploadFile(runner& r, const base::Context& ctx, const Value& e) {
  if (e.is_string()) return fileOf(r, ctx, std::string(e.get_string()));
  if (e.is_object()) {
    std::string file = field(e.get_object(), "file");
    // With no separator find_last_of gives npos, and adding 1 wraps to 0, so the whole name is
    // kept: "shot.png" stays, "a/shot.png" becomes "shot.png".
    std::string base = file.substr(std::min(file.size(), file.find_last_of("/\\") + 1));
    // "." and ".." would name the temp folder itself or its parent once joined. An empty r.tmp
    // would leave a path relative to the process's working directory.
    if (base.empty() || base == "." || base == ".." || r.tmp.empty())
      return i18n::Errorf("upload 的文件不对：%v（要是图片地址，或 screenshot 返回的 { file }）",
                          "Invalid upload file: %v (use an image URL, or the { file } returned by screenshot)",
                          base::json::GoText(e));
    std::string path = (fs::path(r.tmp) / base).string();
    std::error_code ec;
    if (!fs::exists(path, ec)) return i18n::Errorf("没有这个截图文件：%s", "No such screenshot file: %s", file);
    return path;
  }
  return i18n::Errorf("upload 的文件不对：%v", "Invalid upload file: %v", base::json::GoText(e));
}

}  // namespace

// Resolves the files in order and stops at the first bad one, so the caller gets all paths or an
// error. A lone value is treated as a list of one; an empty array is refused.
base::Result<std::vector<std::string>> uploadFiles(runner& r, const base::Context& ctx, const Value& files) {
  std::vector<Value> list;
  if (files.is_array())
    list.assign(files.get_array().begin(), files.get_array().end());
  else
    list.push_back(files);
  if (list.empty())
    return i18n::Errorf("upload 要给出至少一个文件（图片地址，或 screenshot 返回的 { file }）",
                        "upload needs at least one file (an image URL, or the { file } returned by screenshot)");
  std::vector<std::string> paths;
  for (const Value& e : list) {
    PELMAR_ASSIGN(std::string p, uploadFile(r, ctx, e));
    paths.push_back(std::move(p));
  }
  return paths;
}

// Appends the closing parentheses that src lacks: "f((1)" ends at depth 1 and becomes "f((1))".
// Surplus closing ones are left alone. Strings and comments are skipped, so "f(')'" still counts
// as one open.
std::string balanceParens(const std::string& src) {
  int depth = 0;
  for (size_t i = 0; i < src.size(); i++) {
    const char c = src[i];
    if (c == '"' || c == '\'' || c == '`') {
      // A backslash skips the character after it, so an escaped quote doesn't end the string. The
      // loop stops on the closing quote and the outer i++ steps past it.
      for (i++; i < src.size() && src[i] != c; i++)
        if (src[i] == '\\') i++;
    } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      size_t end = src.find("*/", i + 2);
      if (end == std::string::npos) break;
      i = end + 1;
    } else if (c == '(') {
      depth++;
    } else if (c == ')') {
      depth--;
    }
  }
  return depth > 0 ? src + std::string(depth, ')') : src;
}

namespace {

// One member of an open page: [page, member, target, options, extra].
base::Result<Value> pageStep(runner& r, const base::Context& ctx, const Value& args) {
  const Value& idv = argAt(args, 0);
  // The negative test must come before the cast, which would turn -1 into a huge index.
  if (!idv.is_int64() || idv.get_int64() < 0 || static_cast<size_t>(idv.get_int64()) >= r.pages.size())
    return base::Invalid("no such page");
  const size_t id = static_cast<size_t>(idv.get_int64());
  std::shared_ptr<BrowserPage> p = r.pages[id];
  const std::string step = textAt(args, 1);
  const std::string a = textAt(args, 2);
  const bj::object& o = optionsAt(args, 3);
  const Value& extra = argAt(args, 4);
  const std::string& profile = r.profiles[id];
  // Handled before the closed guard, so closing twice reaches Close again and doesn't report an
  // ended session. The flag is set first, so the page counts as ended even when Close fails.
  if (step == "close") {
    r.closed[id] = true;
    PELMAR_TRY(p->Close());
    return Value();
  }
  if (r.closed[id])
    return i18n::Errorf("浏览器操作已结束，请重新打开后再操作",
                        "This browser session has ended. Open it again before operating.");

  auto done = [](const base::Status& s) -> base::Result<Value> {
    if (!s.ok()) return s.error();
    return Value();
  };
  // A failed step keeps a snapshot of the page (the first few of a run).
  auto kept = [&](const std::string& target, const base::Status& s) -> base::Result<Value> {
    if (!s.ok()) return failed(r, ctx, *p, profile, step, target, s.error());
    return Value();
  };
  auto value = [](auto res) -> base::Result<Value> {
    if (!res.ok()) return res.error();
    return Value(*res);
  };
  const BrowserPage::Duration timeout = timeoutOf(o);

  if (step == "goto") return kept(a, p->Goto(ctx, a, field(o, "wait"), timeout));
  if (step == "waitFor") {
    const Value* vis = o.if_contains("visible");
    // Waits for a visible element unless visible is exactly false.
    bool visible = !(vis && vis->is_bool() && !vis->get_bool());
    return kept(a, p->WaitFor(ctx, a, visible, timeout));
  }
  if (step == "exists") return value(p->Exists(ctx, a));
  if (step == "click") {
    std::string text = extra.is_string() ? std::string(extra.get_string()) : "";
    // A given text replaces the selector: the page gets an empty selector plus the text, and a
    // failure names its target as, say, "text=Save".
    return kept(text.empty() ? a : "text=" + text, p->Click(ctx, text.empty() ? a : "", text, timeout));
  }
  if (step == "type") {
    std::string text = extra.is_string() ? std::string(extra.get_string()) : "";
    return kept(a, p->Type(ctx, a, text, flag(o, "clear"), timeout));
  }
  if (step == "press") return done(p->Press(ctx, a));
  if (step == "act") {
    actOptions ao;
    ao.Until = field(o, "until");
    // Absent gives 0, 5000 gives 1000 and -7 gives -1. The clamp also makes the narrowing to int
    // lossless.
    ao.MaxSteps = static_cast<int>(std::clamp<int64_t>(whole(o, "maxSteps").value_or(0), -1, 1000));
    if (const Value* av = o.if_contains("avoid"); av && av->is_array())
      for (const Value& e : av->get_array())
        if (e.is_string()) ao.Avoid.emplace_back(e.get_string());
    auto got = act(r, ctx, *p, a, ao);
    if (!got.ok()) return failed(r, ctx, *p, profile, step, a, got.error());
    return got;
  }
  if (step == "show") {
    // Two layers: no status at all means this browser can't be raised, while a status that isn't
    // ok is a failed attempt.
    std::optional<base::Status> shown = p->Reveal(ctx);
    if (!shown) return i18n::Errorf("这个浏览器调不到前台", "This browser can't be brought to the front");
    return done(*shown);
  }
  if (step == "upload") {
    // A bad file is returned as it is, without going through failed(), since the page hasn't been
    // touched yet.
    PELMAR_ASSIGN(std::vector<std::string> paths, uploadFiles(r, ctx, extra));
    return kept(a, p->Upload(ctx, a, paths, timeout));
  }
  if (step == "eval") {
    // When extra is true, a is a function's source and is called: "() => 1" becomes "(() => 1)()".
    // Balancing comes first, or an open parenthesis in the source would take the one that closes
    // the wrapper.
    std::string script = extra.is_bool() && extra.get_bool() ? "(" + balanceParens(a) + ")()" : a;
    return p->Eval(ctx, script);
  }
  if (step == "text") return value(p->Text(ctx, a));
  if (step == "html") return value(p->HTML(ctx, a));
  if (step == "url") return value(p->URL(ctx));
  if (step == "listen") {
    p->Listen(a);
    return Value();
  }
  if (step == "responses") {
    int min = static_cast<int>(std::clamp<int64_t>(whole(o, "min").value_or(1), -1, 1'000'000));
    auto got = p->Responses(ctx, a, min, timeout);
    if (!got.ok()) return failed(r, ctx, *p, profile, step, a, got.error());
    bj::array out;
    for (auto& rec : *got) out.emplace_back(std::move(rec));
    return Value(std::move(out));
  }
  if (step == "snapshot") {
    std::string dir = snapshot(r, *p, profile, "snapshot", field(o, "label"), nullptr);
    if (dir.empty()) return i18n::Errorf("存不了现场", "Couldn't save a snapshot");
    return Value(bj::object{{"dir", dir}});
  }
  if (step == "screenshot") {
    // The picture is taken before a temp name is asked for, so a failed capture claims no file.
    // The script gets the name and not the path, and uploadFile accepts that form.
    PELMAR_ASSIGN(std::string png, p->Screenshot(ctx, field(o, "selector"), flag(o, "fullPage")));
    PELMAR_ASSIGN(tempName t, tempFile(r, "shot", ".png"));
    PELMAR_TRY(base::WriteFileAtomic(t.path, png, 0600));
    return Value(bj::object{{"file", t.name}, {"bytes", static_cast<int64_t>(png.size())}});
  }
  if (step == "setContent") return done(p->SetContent(ctx, a));
  return base::Unsupported("no such page member: " + step);
}

}  // namespace

const std::map<std::string, Handler>& browserHandlers() {
  static const std::map<std::string, Handler> h = {
      {"browser.open", browserOpen},
      {"browser.profile", browserProfile},
      {"browser.user", browserUser},
      {"page", pageStep},
  };
  return h;
}

}  // namespace pelmar::localfn::run
