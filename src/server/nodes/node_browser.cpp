// The node side of the remote browser: the pages that team servers open on
// this computer's Chrome, kept in one table by page id ("p1", "p2", ...,
// never reused), each step of a server one "browser" call; and the server's
// side, which makes every run's browser host a remote one (remote_browser.cpp).
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/scope.h"
#include "i18n/i18n.h"
#include "localfn/localfn.h"
#include "relay/client.h"
#include "server/nodes/internal.h"
#include "server/project/functions.h"
#include "server/project/run_list.h"

namespace pelmar::server::nodes {

namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

// The pages servers opened here, and the end of each one's run record.
struct nodePages {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<localfn::BrowserPage>> pages;  // guarded by mu
  uint64_t counter = 0;                                                // guarded by mu
  // The folders of a page's uploaded files: the page reads them when its
  // script or a form submission does, so they last as long as the page.
  std::map<std::string, std::vector<fs::path>> folders;  // guarded by mu

  std::mutex runsMu;
  std::map<std::string, std::function<void()>> runs;  // guarded by runsMu: page id -> end of its run record
};

nodePages& pagesOf(const Server& s) { return coreState(s).Get<nodePages>(); }

void removeFolders(const std::vector<fs::path>& folders) {
  for (const fs::path& f : folders) {
    std::error_code ec;
    fs::remove_all(f, ec);
  }
}

// Takes a page's upload folders out of the table (mu held).
std::vector<fs::path> takeFoldersLocked(nodePages& t, const std::string& id) {
  std::vector<fs::path> out;
  if (auto it = t.folders.find(id); it != t.folders.end()) {
    out = std::move(it->second);
    t.folders.erase(it);
  }
  return out;
}

// A browser call's arguments; keys are matched without regard to case and
// what is missing is empty.
class callArgs {
 public:
  explicit callArgs(const bj::object* o) : o_(o) {}
  const bj::value* at(std::string_view key) const {
    if (!o_) return nullptr;
    for (const auto& kv : *o_) {
      std::string_view k = kv.key();
      if (k.size() == key.size() &&
          std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) { return std::tolower(a) == b; }))
        return &kv.value();
    }
    return nullptr;
  }
  std::string text(std::string_view key) const {
    const bj::value* v = at(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  bool flag(std::string_view key) const {
    const bj::value* v = at(key);
    return v && v->is_bool() && v->as_bool();
  }
  int64_t number(std::string_view key) const {
    const bj::value* v = at(key);
    if (!v) return 0;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v->as_uint64(), INT64_MAX));
    if (v->is_double()) return static_cast<int64_t>(v->as_double());
    return 0;
  }
  callArgs object(std::string_view key) const {
    const bj::value* v = at(key);
    return callArgs(v && v->is_object() ? &v->as_object() : nullptr);
  }

 private:
  const bj::object* o_;
};

localfn::BrowserOptions optionsOf(const callArgs& o) {
  localfn::BrowserOptions opts;
  opts.Profile = o.text("profile");
  opts.URL = o.text("url");
  opts.Show = o.flag("show");
  opts.Offscreen = o.flag("offscreen");
  opts.KeepOpen = o.flag("keepopen");
  opts.Login = o.flag("login");
  return opts;
}

base::Error errClosed() {
  return i18n::New("这个浏览器已经关了", "This browser has already been closed", base::Kind::kNotExist);
}

std::shared_ptr<localfn::BrowserHost> localHostFor(const Server& s, const std::string& project) {
  return newBrowserHost(s.Browser(), std::nullopt, false, project, i18n::T("服务器的浏览器", "Server's browser"),
                        extOf(s));
}

// Takes the page out of the table (when it is still there) and closes it.
void stopPage(const Server& s, const std::string& id) {
  nodePages& t = pagesOf(s);
  std::shared_ptr<localfn::BrowserPage> page;
  std::vector<fs::path> folders;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    if (auto it = t.pages.find(id); it != t.pages.end()) {
      page = std::move(it->second);
      t.pages.erase(it);
    }
    folders = takeFoldersLocked(t, id);
  }
  if (page) (void)page->Close();
  removeFolders(folders);
}

base::Result<bj::value> openPage(const Server& s, const std::string& project, const localfn::BrowserOptions& opts) {
  // The page outlives the call: it is opened under the service's own context.
  PELMAR_ASSIGN(std::shared_ptr<localfn::BrowserPage> page, localHostFor(s, project)->Open(loopsOf(s), opts));
  nodePages& t = pagesOf(s);
  std::string id;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    id = "p" + std::to_string(++t.counter);
    t.pages[id] = page;
  }
  std::function<void()> end = enterNodePageRun(s, project, page, opts.Profile, [s, id] { stopPage(s, id); });
  {
    std::lock_guard<std::mutex> lock(t.runsMu);
    t.runs[id] = std::move(end);
  }
  return bj::value(bj::object{{"page", id}});
}

// Writes the call's files into a fresh folder of their own (each under its
// base name, mode 0600) and uploads them. The folder goes when the upload
// fails, else with the page: the page reads the files only when its script
// or a form submission asks for them.
base::Status upload(const Server& s, const base::Context& ctx, const std::string& id, localfn::BrowserPage& page,
                    const callArgs& a, localfn::BrowserPage::Duration timeout) {
  const bj::value* files = a.at("files");
  const char* tmp = getenv("TMPDIR");
  std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "pelmar-node-upload-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return base::IOError(base::Format("mkdtemp %s: %s", pattern, strerror(errno)));
  const fs::path dir = pattern;
  bool kept = false;
  auto removeDir = base::Defer([&] {
    if (!kept) removeFolders({dir});
  });
  std::vector<std::string> paths;
  if (files && files->is_array()) {
    for (const bj::value& f : files->as_array()) {
      callArgs file(f.is_object() ? &f.as_object() : nullptr);
      const std::string name = fs::path(file.text("name")).filename().string();
      if (name.empty() || name == "." || name == "..")
        return i18n::New(base::Format("上传的文件名不对：%s", base::Quote(file.text("name"))),
                         base::Format("Invalid upload file name: %s", base::Quote(file.text("name"))),
                         base::Kind::kInvalid);
      std::optional<std::string> bytes = base::Base64Decode(file.text("data"));
      if (!bytes)
        return i18n::New(base::Format("%s 的内容不是 Base64", name), base::Format("The data of %s isn't Base64", name),
                         base::Kind::kInvalid);
      const fs::path path = dir / name;
      PELMAR_TRY(base::WriteFileAtomic(path, *bytes, 0600));
      paths.push_back(path.string());
    }
  }
  PELMAR_TRY(page.Upload(ctx, a.text("sel"), paths, timeout));
  nodePages& t = pagesOf(s);
  std::lock_guard<std::mutex> lock(t.mu);
  // A page closed meanwhile has nobody left to read them.
  if (t.pages.count(id)) {
    t.folders[id].push_back(dir);
    kept = true;
  }
  return base::Ok();
}

base::Result<bj::value> none(const base::Status& st) {
  if (!st.ok()) return st.error();
  return bj::value();
}
template <class T>
base::Result<bj::value> value(base::Result<T> r) {
  if (!r.ok()) return r.error();
  return bj::value_from(std::move(*r));
}

base::Result<bj::value> pageStep(const Server& s, const base::Context& ctx, const std::string& id,
                                 localfn::BrowserPage& page, const std::string& op, const callArgs& a) {
  const auto timeout = std::chrono::duration_cast<localfn::BrowserPage::Duration>(
      std::chrono::milliseconds(std::max<int64_t>(a.number("timeout_ms"), 0)));
  if (op == "url") return value(page.URL(ctx));
  if (op == "html") return value(page.HTML(ctx, a.text("sel")));
  if (op == "text") return value(page.Text(ctx, a.text("sel")));
  if (op == "type") return none(page.Type(ctx, a.text("sel"), a.text("text"), a.flag("clear"), timeout));
  if (op == "eval") return page.Eval(ctx, a.text("expr"));
  if (op == "goto") return none(page.Goto(ctx, a.text("url"), a.text("wait"), timeout));
  if (op == "click") return none(page.Click(ctx, a.text("sel"), a.text("text"), timeout));
  if (op == "press") return none(page.Press(ctx, a.text("key")));
  if (op == "exists") return value(page.Exists(ctx, a.text("sel")));
  if (op == "listen") {
    page.Listen(a.text("pattern"));
    return bj::value();
  }
  if (op == "upload") return none(upload(s, ctx, id, page, a, timeout));
  if (op == "wait_for") return none(page.WaitFor(ctx, a.text("sel"), a.flag("visible"), timeout));
  if (op == "responses") {
    PELMAR_ASSIGN(std::vector<localfn::Record> list,
                  page.Responses(ctx, a.text("pattern"), static_cast<int>(a.number("min")), timeout));
    bj::array out;
    for (localfn::Record& r : list) out.emplace_back(std::move(r));
    return bj::value(std::move(out));
  }
  if (op == "screenshot") {
    PELMAR_ASSIGN(std::string png, page.Screenshot(ctx, a.text("sel"), a.flag("full")));
    return bj::value(base::Base64Encode(png));
  }
  if (op == "set_content") return none(page.SetContent(ctx, a.text("html")));
  return i18n::New(base::Format("不认识的浏览器操作：%s", op), base::Format("Unknown browser operation: %s", op),
                   base::Kind::kInvalid);
}

base::Result<bj::value> browserCall(const Server& s, const base::Context& ctx, const relay::Call& call) {
  const bj::object* o = nullptr;
  if (!call.Args.is_null()) {
    if (!call.Args.is_object())
      return i18n::New("浏览器调用的参数不是对象", "A browser call's arguments aren't an object", base::Kind::kInvalid);
    o = &call.Args.as_object();
  }
  callArgs a(o);
  const std::string project = a.text("project");
  if (!project.empty() && !validProjectID(project))
    return i18n::New(base::Format("项目 id 不对：%s", base::Quote(project)),
                     base::Format("Invalid project id: %s", base::Quote(project)), base::Kind::kInvalid);

  if (call.Op == "open") return openPage(s, project, optionsOf(a.object("options")));
  if (call.Op == "user") {
    std::optional<localfn::Value> list = localHostFor(s, project)->UserBrowsers();
    return list && list->is_array() ? std::move(*list) : bj::value(bj::array());
  }
  if (call.Op == "profile_id") {
    PELMAR_ASSIGN(std::string id, localHostFor(s, project)->ProfileID(a.text("profile")));
    return bj::value(bj::object{{"id", id}});
  }

  const std::string id = a.text("page");
  nodePages& t = pagesOf(s);
  std::shared_ptr<localfn::BrowserPage> page;
  std::vector<fs::path> folders;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    auto it = t.pages.find(id);
    if (it == t.pages.end()) return errClosed();
    page = it->second;
    if (call.Op == "close") {
      t.pages.erase(it);
      folders = takeFoldersLocked(t, id);
    }
  }
  if (call.Op == "close") {
    base::Status st = page->Close();
    removeFolders(folders);
    endNodeRun(s, id);
    return none(st);
  }
  return pageStep(s, ctx, id, *page, call.Op, a);
}

}  // namespace

void endNodeRun(const Server& s, const std::string& page) {
  nodePages& t = pagesOf(s);
  std::function<void()> end;
  {
    std::lock_guard<std::mutex> lock(t.runsMu);
    auto it = t.runs.find(page);
    if (it == t.runs.end()) return;
    end = std::move(it->second);
    t.runs.erase(it);
  }
  if (end) end();
}

void closeNodePages(const Server& s) {
  nodePages& t = pagesOf(s);
  std::map<std::string, std::shared_ptr<localfn::BrowserPage>> all;
  std::map<std::string, std::vector<fs::path>> folders;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    all.swap(t.pages);
    folders.swap(t.folders);
  }
  for (auto& [id, page] : all) {
    (void)page->Close();
    endNodeRun(s, id);
  }
  for (const auto& [id, list] : folders) removeFolders(list);
}

void registerBrowsers(Registry& r) {
  NodeCap& cap = r.nodeCaps["browser"];
  cap.Handle = [](const Server& s, const base::Context& ctx, const relay::Call& call, const std::string&) {
    return browserCall(s, ctx, call);
  };
  cap.Closed = closeNodePages;
  r.remoteBrowser = newRemoteBrowser;
}

}  // namespace pelmar::server::nodes
