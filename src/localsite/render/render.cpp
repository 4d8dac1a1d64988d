#include "localsite/render/render.h"

#include <dirent.h>
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "base/format.h"
#include "base/inside.h"
#include "base/json.h"
#include "base/log.h"
#include "http/content.h"
#include "http/sse.h"
#include "i18n/i18n.h"
#include "localfn/js/engine.h"
#include "localsite/compile/css.h"
#include "localsite/compile/esbuild_transformer.h"
#include "localsite/compile/modules.h"
#include "localsite/compile/routes.h"
#include "localsite/siteconf/render_config.h"
#include "localsite/siteconf/system_config.h"
#include "localsite/sourcemap/sourcemap.h"
#include "platform/watcher.h"

namespace pelmar::localsite::render {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

std::string hex(const unsigned char* md, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    out += digits[md[i] >> 4];
    out += digits[md[i] & 15];
  }
  return out;
}

// SHA-256 through its own functions (marked deprecated by OpenSSL 3): EVP's
// would load the library's configuration and providers, milliseconds of the
// service's start, where a project's renderer is made.
class Sha256 {
 public:
  Sha256() { SHA256_Init(&ctx_); }
  void add(std::string_view s) { SHA256_Update(&ctx_, s.data(), s.size()); }
  std::string hexDigest() {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256_Final(md, &ctx_);
    return hex(md, sizeof md);
  }

 private:
  SHA256_CTX ctx_;
};

void writeSorted(std::string& out, const bj::value& v);

void writeString(std::string& out, std::string_view s) {
  std::string enc = base::json::Write(bj::value(bj::string_view(s.data(), s.size())));
  // Safe inside a script element.
  for (size_t i = 0; i < enc.size(); i++) {
    unsigned char c = enc[i];
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else if (c == 0xE2 && i + 2 < enc.size() && (unsigned char)enc[i + 1] == 0x80 &&
             ((unsigned char)enc[i + 2] == 0xA8 || (unsigned char)enc[i + 2] == 0xA9)) {
      out += (unsigned char)enc[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else
      out += enc[i];
  }
}

void writeSorted(std::string& out, const bj::value& v) {
  if (v.is_object()) {
    std::vector<std::pair<std::string_view, const bj::value*>> items;
    for (const auto& kv : v.get_object()) items.emplace_back(std::string_view(kv.key()), &kv.value());
    std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.first < b.first; });
    out += '{';
    for (size_t i = 0; i < items.size(); i++) {
      if (i) out += ',';
      writeString(out, items[i].first);
      out += ':';
      writeSorted(out, *items[i].second);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.get_array()) {
      if (!first) out += ',';
      first = false;
      writeSorted(out, e);
    }
    out += ']';
  } else if (v.is_string()) {
    writeString(out, std::string_view(v.get_string()));
  } else {
    out += base::json::Write(v);
  }
}

bj::value mapValue(const std::map<std::string, std::string>& m) {
  bj::object o;
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return s;
}

// The file at p, read only when it leads (links followed) to a file inside
// the project folder dir: a project's link never makes a page show what lies
// beyond it.
std::optional<std::string> readFile(const std::string& dir, const fs::path& p) {
  auto real = base::ResolveInside(dir, p);
  if (!real.ok()) return std::nullopt;
  std::ifstream in(*real, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::string firstLine(const std::string& s) {
  auto n = s.find('\n');
  return n == std::string::npos ? s : s.substr(0, n);
}

// ---- message catalogues ----

std::optional<bj::object> deepMerge(const std::optional<bj::object>& a, const std::optional<bj::object>& b) {
  if (!a && !b) return std::nullopt;
  bj::object out = a ? *a : bj::object();
  if (b) {
    for (const auto& kv : *b) {
      auto* cur = out.if_contains(kv.key());
      if (cur && cur->is_object() && kv.value().is_object()) {
        *cur = *deepMerge(cur->get_object(), kv.value().get_object());
      } else {
        out[kv.key()] = kv.value();
      }
    }
  }
  return out;
}

std::optional<bj::object> readMessages(const std::string& dir, const std::string& locale) {
  if (locale.empty()) return std::nullopt;
  auto text = readFile(dir, fs::path(dir) / "messages" / (locale + ".json"));
  if (!text) return std::nullopt;
  auto v = base::json::Parse(*text);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  return v->get_object();
}

std::map<std::string, std::string> loadMessages(const std::string& dir, const siteconf::I18nConfig& cfg) {
  std::string base = cfg.defaultLocaleOrFirst();
  std::vector<std::string> list = cfg.locales;
  if (list.empty()) list = {base};
  auto baseMsgs = readMessages(dir, base);
  std::map<std::string, std::string> out;
  for (const auto& loc : list) {
    auto merged = deepMerge(baseMsgs, loc == base ? std::nullopt : readMessages(dir, loc));
    if (merged) out[loc] = mustJSON(*merged);
  }
  return out;
}

// ---- builds ----

struct ModuleInfo {
  std::string url;
  bool lazy = false;
};

struct Served {
  std::string ver, code, sourcemap;
};

struct Build {
  std::string id, sig;
  siteconf::SiteConfig cfg;
  siteconf::ImportMap importMap;
  std::map<std::string, std::string> messages;
  std::string css, tailwind;
  std::vector<compile::Route> routes;
  compile::Graph graph;
  bool hasGraph = false;
  std::string entry;
  std::map<std::string, ModuleInfo> manifest;
  std::map<std::string, Served> served;
  std::set<std::string> inputs;
  std::string fatal;
  std::vector<bj::object> issues;
  // Encodings compared between builds.
  std::string importMapJSON, messagesJSON, pagesJSON, i18nJSON, routesJSON;
};

bj::value manifestValue(const std::map<std::string, ModuleInfo>& m) {
  bj::object o;
  for (const auto& [f, info] : m) {
    bj::object e;
    e["url"] = info.url;
    if (info.lazy) e["lazy"] = true;
    o[f] = std::move(e);
  }
  return o;
}

bj::object issue(const std::string& source, const std::string& message) {
  bj::object o;
  o["level"] = "error";
  o["source"] = source;
  o["message"] = message;
  return o;
}

const std::set<std::string>& skippedTop() {
  static const std::set<std::string> s{"local", "tables",  "schedules", "tasks", "prompts",      "skills",
                                       "docs",  "backend", "user",      "types", "node_modules", "plugins"};
  return s;
}

bool countedExt(const fs::path& p) {
  static const std::set<std::string> exts{".ts", ".tsx", ".js", ".jsx", ".mjs", ".cjs", ".css", ".json"};
  return exts.count(p.extension().string()) > 0;
}

// Whether an input of the build lies under the top folder top.
bool inputUnder(const std::set<std::string>* inputs, const std::string& top) {
  if (!inputs) return false;
  auto it = inputs->lower_bound(top + "/");
  return it != inputs->end() && it->compare(0, top.size() + 1, top + "/") == 0;
}

// Appends the signature line of every counted file under rel (relative to
// root, "" for the root itself), in name order. A link to a folder is not
// entered (what it leads to inside the project is walked where it stands, and
// a link back up would never end); a link to a file counts, with the file's
// own size and time, only when it leads to a file inside the project, the only
// kind the build reads.
void walk(const std::string& root, const std::string& rel, const std::set<std::string>* inputs,
          std::vector<std::pair<std::string, std::string>>& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    entries.emplace_back(std::string(name), e->d_type);
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end());
  const bool top = rel.empty();
  const bool skipped = !top && skippedTop().count(rel.substr(0, rel.find('/')));
  for (auto [name, type] : entries) {
    const std::string child = top ? name : rel + "/" + name;
    const std::string path = root + "/" + child;
    struct stat st {};
    bool statted = false;
    if (type == DT_UNKNOWN) {
      if (::lstat(path.c_str(), &st) != 0) continue;
      type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      statted = type != DT_LNK;
    }
    if (type == DT_DIR) {
      if (name[0] == '.' || name == "node_modules") continue;
      // A skipped top folder counts only for the files the build read in it.
      if (top && skippedTop().count(name) && !inputUnder(inputs, name)) continue;
      walk(root, child, inputs, out);
      continue;
    }
    if (!countedExt(fs::path(name))) continue;
    if (skipped && !(inputs && inputs->count(child))) continue;
    if (type == DT_LNK && !base::ResolveInside(root, path).ok()) continue;
    if (!statted && ::stat(path.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    std::string line = child;
    line += '\0';
    line += std::to_string(st.st_size);
    line += '\0';
    line += std::to_string(ns);
    line += '\n';
    out.emplace_back(child, std::move(line));
  }
}

struct Scan {
  std::vector<std::string> files;
  std::string sig;
};

Scan scan(const std::string& dir, const std::set<std::string>* inputs) {
  std::vector<std::pair<std::string, std::string>> found;
  walk(dir, "", inputs, found);
  Sha256 h;
  Scan s;
  for (auto& [rel, line] : found) {
    h.add(line);
    s.files.push_back(rel);
  }
  std::sort(s.files.begin(), s.files.end());
  s.sig = h.hexDigest();
  return s;
}

struct Update {
  std::string type, build, error, entry, css;
  bool hasCSS = false;
  bj::value modules;
  std::optional<std::vector<std::string>> boundaries;

  bj::value value() const {
    bj::object o;
    o["type"] = type;
    o["build"] = build;
    if (!error.empty()) o["error"] = error;
    if (!entry.empty()) o["entry"] = entry;
    if (modules.is_object() && !modules.get_object().empty()) o["modules"] = modules;
    if (boundaries) {
      bj::array a;
      for (const auto& b : *boundaries) a.push_back(bj::value(b));
      o["boundaries"] = std::move(a);
    } else {
      o["boundaries"] = nullptr;
    }
    if (hasCSS) o["css"] = css;
    return o;
  }
};

std::optional<Update> diff(const Build* old, const Build& nw) {
  if (!old || old->id == nw.id) return std::nullopt;
  Update u;
  u.build = nw.id;
  if (!nw.fatal.empty()) {
    u.type = "error";
    u.error = nw.fatal;
    return u;
  }
  if (old->importMapJSON != nw.importMapJSON || old->messagesJSON != nw.messagesJSON ||
      old->pagesJSON != nw.pagesJSON || old->i18nJSON != nw.i18nJSON) {
    u.type = "reload";
    return u;
  }
  u.type = "update";
  u.entry = nw.entry;
  u.modules = manifestValue(nw.manifest);
  if (nw.css != old->css) {
    u.hasCSS = true;
    u.css = nw.css;
  }
  if (!old->fatal.empty() || !old->hasGraph || old->routesJSON != nw.routesJSON) return u;
  std::deque<std::string> work;
  for (const auto& [f, c] : nw.graph.mods) {
    auto it = old->graph.mods.find(f);
    if (it == old->graph.mods.end() || it->second.Code != c.Code) work.push_back(f);
  }
  std::set<std::string> routeFiles;
  for (const auto& r : nw.routes) routeFiles.insert(r.File);
  std::set<std::string> seen;
  std::vector<std::string> bounds;
  while (!work.empty()) {
    std::string f = work.front();
    work.pop_front();
    if (!seen.insert(f).second) continue;
    auto mod = nw.graph.mods.find(f);
    if (mod != nw.graph.mods.end() && compile::boundary(mod->second, f)) {
      bounds.push_back(f);
      continue;
    }
    auto imp = nw.graph.importers.find(f);
    if (routeFiles.count(f) || imp == nw.graph.importers.end() || imp->second.empty()) return u;
    for (const auto& i : imp->second) work.push_back(i);
  }
  std::sort(bounds.begin(), bounds.end());
  u.boundaries = std::move(bounds);
  return u;
}

// ---- page events ----

// The page events go to every open page through one bounded queue; a page
// that falls behind is sent a reload instead of what it missed.
constexpr size_t kPageEvents = 256;

// What a page that missed events is told: reload (no build named, so every
// page reloads, whatever build it shows).
bool resyncPage(http::EventStream& es) { return es.SendValue("message", bj::object{{"type", "reload"}}); }

// ---- the watcher ----

// The notices of one save (truncate, write, close) come to the watcher as one
// notice, as soon as the files written are closed again; a file kept open
// while it is written is noticed after this time all the same.
constexpr auto kCoalesce = std::chrono::milliseconds(2);
// The build waits for two polls in a row that agree, and ensure scans again
// after its build, so a state caught in the middle of a write is never the
// one kept. After a notice the confirming poll follows the first at once (the
// save has ended); a poll that saw yet another state is followed by the next
// one this time later, or at the next notice, so that a save under way can
// finish.
constexpr auto kSettle = std::chrono::milliseconds(3);

// The interval poll while the kernel's notices come.
constexpr auto kNoticedPoll = std::chrono::seconds(2);

// Wakes the watcher's loop: change notices from the notice thread, the end of
// its context from whoever ends it, and the loop's own timer on its clock.
// Shared with the timer, which may still run while the loop ends.
class Kicks : public std::enable_shared_from_this<Kicks> {
 public:
  void kick() {
    std::lock_guard<std::mutex> l(mu_);
    kicked_ = true;
    cv_.notify_one();
  }
  void wake() {
    std::lock_guard<std::mutex> l(mu_);
    woken_ = true;
    cv_.notify_one();
  }
  // Waits until a notice, a wake or until d has passed on clock (no wait when
  // d is not positive); true when a notice came (it is taken).
  bool wait(base::Clock& clock, const base::Context& ctx, Clock::duration d) {
    base::Timer timer;
    if (d > Clock::duration::zero()) {
      uint64_t round;
      {
        std::lock_guard<std::mutex> l(mu_);
        round = ++round_;
      }
      timer = clock.AfterFunc(ctx, d, [self = shared_from_this(), round] { self->ring(round); });
    }
    std::unique_lock<std::mutex> l(mu_);
    if (d > Clock::duration::zero()) cv_.wait(l, [this] { return kicked_ || woken_ || rung_ == round_; });
    const bool k = kicked_;
    kicked_ = false;
    l.unlock();
    timer.Stop();
    return k;
  }

 private:
  // The timer of the wait `round` fell due; one of an earlier wait is late.
  void ring(uint64_t round) {
    std::lock_guard<std::mutex> l(mu_);
    rung_ = std::max(rung_, round);
    cv_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool kicked_ = false;  // guarded by mu_
  bool woken_ = false;   // guarded by mu_
  uint64_t round_ = 0;   // guarded by mu_: the latest wait's
  uint64_t rung_ = 0;    // guarded by mu_: the latest wait whose timer fell due
};

// ---- the shell's fixed texts ----

const char* kErrorCapture =
    R"JS(<script>(function(){var L=window.__QUENDOR_RENDER_ERRORS__=%s;var P=/hook|Should have a queue/i;function push(s,m,d){var it={level:"error",source:s,message:String(m),detail:d?String(d):""};var H=window.__VELMONT_HOLD__;if(H&&P.test(it.message+" "+it.detail)){H.push(it);return}L.push(it)}window.addEventListener("error",function(e){if(e.message&&e.message.indexOf("ResizeObserver loop ")===0)return;if(e.error||e.message)push("window.error",e.message||e.error,e.error&&e.error.stack)});window.addEventListener("unhandledrejection",function(e){var r=e.reason;push("unhandledrejection",r&&r.message?(r.name||"Error")+": "+r.message:r,r&&r.stack)});function txt(a){if(a&&a.stack)return String(a.stack);if(a&&typeof a==="object"){try{return JSON.stringify(a)}catch(_){}}return String(a)}var orig=console.error;console.error=function(){var a=Array.prototype.slice.call(arguments);try{var parts=[];if(typeof a[0]==="string"&&/%[sdifoOc]/.test(a[0])){var i=1;var f=a[0].replace(/%[sdifoOc]/g,function(p){if(i>=a.length)return p;var v=a[i++];return p==="%c"?"":txt(v)});parts.push(f);for(;i<a.length;i++)parts.push(txt(a[i]))}else{for(var j=0;j<a.length;j++)parts.push(txt(a[j]))}push("console.error",parts.join(" "),"")}catch(_){}return orig.apply(console,a)}})();</script>)JS";

const char* kLoading =
    R"(<div id="__velmont_loading" style="position:fixed;inset:0;display:flex;flex-direction:column;align-items:center;justify-content:center;gap:12px;font:13px/1.5 system-ui,-apple-system,sans-serif;color:CanvasText;background:Canvas"><style>@keyframes __velmont_spin{to{transform:rotate(360deg)}}</style><div style="width:22px;height:22px;border-radius:50%;border:2px solid color-mix(in srgb,CanvasText 15%,transparent);border-top-color:color-mix(in srgb,CanvasText 60%,transparent);animation:__velmont_spin .8s linear infinite"></div><div style="opacity:.6">%s</div><div id="__velmont_loading_slow" style="opacity:.45;max-width:320px;text-align:center;display:none">%s</div><script>setTimeout(function(){var e=document.getElementById("__velmont_loading_slow");if(e)e.style.display="block"},5000)</script></div>)";

std::string loadingHTML(const std::string& lang) {
  bool zh = lower(lang).rfind("zh", 0) == 0;
  std::string s = kLoading;
  auto a = s.find("%s");
  s.replace(a, 2, zh ? "加载中…" : "Loading…");
  auto b = s.find("%s", a);
  s.replace(b, 2,
            zh ? "第一次打开要下载页面用到的包，可能要一会儿"
               : "The first load downloads the page's packages and can take a while.");
  return s;
}

void writeAttrs(std::string& out, const std::map<std::string, std::string>& base,
                const std::optional<std::map<std::string, std::string>>& extra) {
  std::map<std::string, std::string> all = base;
  if (extra)
    for (const auto& [k, v] : *extra) all[k] = v;
  for (const auto& [k, v] : all) out += " " + http::HTMLEscape(k) + "=\"" + http::HTMLEscape(v) + "\"";
}

class LiveRenderer : public Renderer, public Poller {
 public:
  explicit LiveRenderer(RenderOptions o)
      : opts_(std::move(o.base)),
        poll_(o.poll),
        clock_(o.clock ? *o.clock : base::SystemClock()),
        loadSite_(o.loadSite ? std::move(o.loadSite) : NewSiteLoader()),
        sys_(opts_.APIHost, opts_.RenderCDN, siteconf::systemConfigPath(opts_.CacheDir, opts_.APIHost),
             [](const base::Context& ctx, const std::string& host) { return siteconf::fetchRenderConfig(ctx, host); }),
        modules_((fs::path(opts_.CacheDir) / "modules").string()) {}

  void Notify(const bj::value& msg) override { events_->PushValue("message", msg); }

  void Reset(const base::Context& ctx) override {
    modules_.drop();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cur_) cur_->sig.clear();
    }
    ensure(ctx);
  }

  void ServeEvents(http::ResponseWriter& w, http::Request& r) override {
    w.header().Set("Content-Type", "text/event-stream");
    w.header().Set("Cache-Control", "no-store");
    // Reading from here on, before the build is looked at: no event falls
    // between the greeting and the stream.
    http::EventStream es(w, r.ctx, events_);
    std::string id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (cur_) id = cur_->id;
    }
    const bool started = id.empty() ? w.Flush() : es.SendValue("message", bj::object{{"build", id}, {"type", "hello"}});
    if (!started) {
      if (!w.wroteHeader()) http::Error(w, "streaming unsupported", 500);
      return;
    }
    es.Run(resyncPage);
  }

  bool ServeModule(http::ResponseWriter& w, http::Request& r) override {
    const std::string prefix = "/_client/m/";
    if (r.path.rfind(prefix, 0) != 0) return false;
    std::string file = r.path.substr(prefix.size());
    if (file == "@runtime.js") {
      w.header().Set("Content-Type", "text/javascript; charset=utf-8");
      w.header().Set("Cache-Control", "public, max-age=31536000, immutable");
      w.Write(runtimeScript());
      return true;
    }
    bool map = file.size() > 4 && file.ends_with(".map");
    if (map) file.resize(file.size() - 4);
    std::string v = r.Query().Get("v");
    std::optional<Served> s = lookup(file, v);
    if (!s) return false;
    w.header().Set("Cache-Control", "public, max-age=31536000, immutable");
    if (map) {
      w.header().Set("Content-Type", "application/json");
      w.Write(s->sourcemap);
    } else {
      w.header().Set("Content-Type", "text/javascript; charset=utf-8");
      w.Write(s->code);
    }
    return true;
  }

  base::Status ServePage(http::ResponseWriter& w, http::Request& r) override {
    std::shared_ptr<const Build> b = ensure(r.ctx);
    const auto& i18n = b->cfg.I18n;
    std::string locale, basename = "/";
    if (i18n.enabled()) {
      std::string p = r.path.size() && r.path[0] == '/' ? r.path.substr(1) : r.path;
      std::string seg = p.substr(0, p.find('/'));
      bool matched = false;
      if (!seg.empty()) {
        for (const auto& l : i18n.locales) {
          if (lower(l) == lower(seg)) {
            locale = l;
            basename = "/" + seg;
            matched = true;
            break;
          }
        }
      }
      if (!matched) {
        locale = i18n.defaultLocaleOrFirst();
        if (i18n.detection()) {
          std::string d = detectLocale(r, i18n);
          if (!d.empty() && d != locale) {
            std::string path = r.path;
            if (path.size() > 1 && path.back() == '/') path.pop_back();
            if (path == "/") path.clear();
            std::string to = "/" + d + path;
            if (!r.rawQuery.empty()) to += "?" + r.rawQuery;
            w.header().Set("Location", to);
            w.WriteHeader(307);
            return {};
          }
        }
      }
    }
    std::string doc = shell(*b, locale, basename);
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.header().Set("Cache-Control", "no-store");
    w.WriteHeader(200);
    w.Write(doc);
    return {};
  }

  // Maps through the source maps of the current and the previous build.
  std::string Symbolicate(const std::string& text) override { return maps_.Symbolicate(text); }

  bool ServePublic(http::ResponseWriter& w, http::Request& r) override {
    std::string clean = http::CleanPath("/" + r.path);
    if (clean == "/") return false;
    fs::path p = fs::path(opts_.Dir) / "public" / clean.substr(1);
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
    auto data = readFile(opts_.Dir, p);
    if (!data) return false;
    auto mt = fs::last_write_time(p, ec);
    std::optional<std::chrono::system_clock::time_point> mod;
    if (!ec)
      mod = std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(mt));
    http::serveContent(w, r, p.filename().string(), mod, *data);
    return true;
  }

  void SetUILocale(std::function<std::string()> fn) override {
    std::lock_guard<std::mutex> lock(uiMu_);
    uiLocale_ = std::move(fn);
  }

  void Watch(const base::Context& ctx) override {
    // The kernel's change notices bring a poll as soon as a save ends, and
    // the one that confirms the new state right after it; the interval poll
    // goes on underneath, and is all there is where the notices cannot be had.
    auto kicks = std::make_shared<Kicks>();
    std::unique_ptr<platform::Watcher> notices;
    {
      platform::WatchOptions wo;
      wo.mode = platform::WatchMode::kNotify;
      wo.coalesce = kCoalesce;
      wo.endAtClose = true;
      wo.enter = [](const std::string& rel) {
        std::string_view name(rel);
        if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
        return !name.empty() && name[0] != '.' && name != "node_modules";
      };
      // Only a change the signature may see brings a poll: logs, images and
      // other files pages never read do not make it walk the project again.
      auto w = platform::Watcher::Start(opts_.Dir, std::move(wo), [kicks](const std::vector<std::string>& changed) {
        for (const std::string& path : changed) {
          const fs::path ext = fs::path(path).extension();
          if (path.empty() || ext.empty() || countedExt(fs::path(path))) {
            kicks->kick();
            return;
          }
        }
      });
      if (w.ok())
        notices = std::move(*w);
      else
        base::Logf("本地渲染：收不到文件变动通知，只按间隔检查：%v", w.error());
    }
    // The first build comes after the notices are set up: an edit made
    // while it runs, or just after it, is noticed and built then, instead of
    // waiting for the interval poll.
    ensure(ctx);
    // Leaves the context's cancel list whichever way the loop is left.
    struct Unregister {
      const base::Context& ctx;
      uint64_t token;
      ~Unregister() { ctx.RemoveOnCancel(token); }
    } unregister{ctx, ctx.OnCancel([kicks] { kicks->wake(); })};
    // While the notices come, the interval poll only catches what they
    // miss, and it walks the whole project: it runs less often.
    auto interval = [&]() -> Clock::duration {
      return notices ? std::max<Clock::duration>(poll_, kNoticedPoll) : Clock::duration(poll_);
    };
    auto next = clock_.Monotonic() + interval();
    while (!ctx.Done()) {
      bool kicked = kicks->wait(clock_, ctx, next - clock_.Monotonic());
      if (ctx.Done()) break;
      // A notice watcher that ran out of the kernel's watches walks the tree
      // itself: the interval poll does that already.
      if (notices && notices->mode() != platform::WatchMode::kNotify) notices.reset();
      auto now = clock_.Monotonic();
      const bool fresh = kicked && pending_.empty();
      poll(ctx, now);
      // A new state that a notice brought is confirmed at once: the notice
      // came at the end of a save.
      if (fresh && !pending_.empty()) {
        next = now;
        continue;
      }
      // Otherwise a state seen once waits for its confirming poll kSettle
      // later, also when that poll saw yet another state (a write still going
      // on): not for the interval, which may be long.
      const bool settling = kicked || !pending_.empty();
      next = now + (settling ? std::min<Clock::duration>(kSettle, interval()) : interval());
    }
  }

  bool poll(const base::Context& ctx, Clock::time_point now) override {
    if (ctx.Done()) return false;
    std::set<std::string> inputs;
    std::string sig;
    bool fatal = false, built = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (cur_) {
        built = true;
        inputs = cur_->inputs;
        sig = cur_->sig;
        fatal = !cur_->fatal.empty();
      }
      if (!fatal) {
        backoff_ = std::chrono::seconds(3);
      } else if (!lastReset_ || now - *lastReset_ > backoff_) {
        lock.unlock();
        lastReset_ = now;
        Reset(ctx);
        backoff_ = std::min<std::chrono::seconds>(backoff_ * 2, std::chrono::seconds(60));
        return true;
      }
    }
    std::string s = scan(opts_.Dir, built ? &inputs : nullptr).sig;
    if (s == sig) {
      pending_.clear();
    } else if (s == pending_) {
      pending_.clear();
      if (ctx.Done()) return false;
      ensure(ctx);
      return true;
    } else {
      pending_ = s;
    }
    return false;
  }

  std::string buildID() override {
    std::lock_guard<std::mutex> lock(mu_);
    return cur_ ? cur_->id : "";
  }
  int builds() override {
    std::lock_guard<std::mutex> lock(mu_);
    return builds_;
  }

 private:
  std::optional<Served> lookup(const std::string& file, const std::string& version) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto* b : {cur_.get(), prev_.get()}) {
      if (!b) continue;
      auto it = b->served.find(file);
      if (it != b->served.end() && it->second.ver == version) return it->second;
    }
    return std::nullopt;
  }

  std::string uiLocale() {
    std::lock_guard<std::mutex> lock(uiMu_);
    return uiLocale_ ? uiLocale_() : "";
  }

  std::string detectLocale(const http::Request& r, const siteconf::I18nConfig& i18n) {
    auto match = [&](std::string c) -> std::string {
      auto b = c.find_first_not_of(" \t");
      auto e = c.find_last_not_of(" \t");
      if (b == std::string::npos) return "";
      c = c.substr(b, e - b + 1);
      for (const auto& l : i18n.locales)
        if (lower(l) == lower(c)) return l;
      std::string head = c.substr(0, c.find('-'));
      for (const auto& l : i18n.locales)
        if (lower(l) == lower(head)) return l;
      return "";
    };
    std::string cookie = r.Cookie("LUMBRA_LOCALE");
    if (!cookie.empty())
      if (auto m = match(cookie); !m.empty()) return m;
    bool hasHook;
    {
      std::lock_guard<std::mutex> lock(uiMu_);
      hasHook = static_cast<bool>(uiLocale_);
    }
    if (hasHook)
      if (auto m = match(uiLocale()); !m.empty()) return m;
    std::string al = r.header.Get("Accept-Language");
    std::stringstream ss(al);
    std::string part;
    while (std::getline(ss, part, ',')) {
      if (auto m = match(part.substr(0, part.find(';'))); !m.empty()) return m;
    }
    return "";
  }

  std::string shell(const Build& b, const std::string& locale, const std::string& basename) {
    siteconf::PageMeta meta;
    if (auto it = b.cfg.pages.find(locale); it != b.cfg.pages.end()) meta = it->second;
    std::string out = "<!DOCTYPE html>\n<html";
    writeAttrs(out, {{"lang", locale.empty() ? "en" : locale}}, meta.HTMLAttrs);
    out +=
        ">\n<head>\n<meta charset=\"UTF-8\">\n<meta name=\"viewport\" content=\"width=device-width, "
        "initial-scale=1\">\n";
    if (!meta.Title.empty()) out += "<title>" + http::HTMLEscape(meta.Title) + "</title>\n";
    if (!meta.Description.empty())
      out += "<meta name=\"description\" content=\"" + http::HTMLEscape(meta.Description) + "\">\n";
    bj::array errs;
    if (!b.fatal.empty()) {
      auto it = issue("build", firstLine(b.fatal));
      it["detail"] = b.fatal;
      errs.push_back(std::move(it));
    }
    for (const auto& i : b.issues) errs.push_back(i);
    std::string capture = kErrorCapture;
    capture.replace(capture.find("%s"), 2, mustJSON(errs));
    out += capture + "\n";
    out += "<style type=\"text/tailwindcss\">" + replaceAll(compile::baseCSS(), "</", "<\\/") + "</style>\n";
    out += "<style type=\"text/tailwindcss\" id=\"__velmont_css__\">" + replaceAll(b.css, "</", "<\\/") + "</style>\n";
    out += "<script type=\"module\" src=\"" +
           http::HTMLEscape(b.tailwind.empty() ? siteconf::kTailwindBrowser : b.tailwind) + "\"></script>\n";
    out += meta.Head;
    out += "\n</head>\n<body";
    writeAttrs(out, {}, meta.BodyAttrs);
    out += ">\n<div id=\"root\">";
    std::string lang = !locale.empty() ? locale : uiLocale();
    out += loadingHTML(lang);
    out += "</div>\n<script>";
    bj::object g;
    g["build"] = b.id;
    g["entry"] = b.entry;
    g["modules"] = manifestValue(b.manifest);
    g["basename"] = basename;
    g["error"] = b.fatal;
    out += "window.__VELMONT__ = " + mustJSON(g) + ";\n";
    out += "window.QuendorConfig = { baseUrl: window.location.origin + '/api/'";
    const auto& i18n = b.cfg.I18n;
    if (i18n.enabled()) {
      bj::object o;
      o["locale"] = locale;
      bj::array ls;
      for (const auto& l : i18n.locales) ls.push_back(bj::value(l));
      o["locales"] = std::move(ls);
      o["defaultLocale"] = i18n.defaultLocaleOrFirst();
      o["routingDefaultLocale"] =
          i18n.routingDefaultLocale.empty() ? i18n.defaultLocaleOrFirst() : i18n.routingDefaultLocale;
      out += ", i18n: " + mustJSON(o);
    }
    if (auto it = b.messages.find(locale); it != b.messages.end()) out += ", messages: " + it->second;
    out += " };</script>\n";
    bj::object im;
    im["imports"] = mapValue(b.importMap);
    out += "<script type=\"importmap\">" + mustJSON(im) + "</script>\n";
    out += "<script type=\"module\" src=\"/_client/m/@runtime.js?v=" + runtimeVersion() + "\"></script>\n";
    out += meta.BodyEnd;
    out += "\n</body>\n</html>\n";
    return out;
  }

  std::shared_ptr<const Build> ensure(const base::Context& ctx) {
    std::optional<Update> up;
    std::shared_ptr<const Build> result;
    Clock::duration took;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const std::set<std::string>* inputs = cur_ ? &cur_->inputs : nullptr;
      Scan s = scan(opts_.Dir, inputs);
      if (cur_ && cur_->sig == s.sig) return cur_;
      auto start = Clock::now();
      auto nb = std::make_shared<Build>(make(ctx, s));
      Scan again = scan(opts_.Dir, inputs);
      nb->sig = again.sig == s.sig ? scan(opts_.Dir, &nb->inputs).sig : "";
      took = Clock::now() - start;
      up = diff(cur_.get(), *nb);
      prev_ = cur_;
      cur_ = nb;
      builds_++;
      result = nb;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    base::Logf("本地渲染：构建 %s，%d 个模块，用时 %sms%s", opts_.Dir, result->served.size(), std::to_string(ms),
               result->fatal.empty() ? std::string() : "，失败：" + firstLine(result->fatal));
    if (up) events_->PushValue("message", up->value());
    return result;
  }

  Build make(const base::Context& ctx, const Scan& s) {
    Build b;
    b.sig = s.sig;
    std::vector<std::string> fatal;
    auto site = loadSite_(ctx, opts_.Dir);
    if (site.ok()) {
      b.cfg = *site;
    } else {
      fatal.push_back(site.error().Message());
    }
    siteconf::RenderConfig rc = sys_.get(ctx);
    b.importMap = siteconf::mergeImportMap(&rc, b.cfg.ImportMap);
    b.tailwind = siteconf::cdnURL(siteconf::kTailwindBrowser, rc.CDN);
    b.messages = loadMessages(opts_.Dir, b.cfg.I18n);
    std::string raw = compile::indexCSS(s.files, [&](const std::string& f) -> std::optional<std::string> {
      auto t = readFile(opts_.Dir, fs::path(opts_.Dir) / f);
      return t ? *t : std::string();
    });
    compile::BrowserCSS css = compile::browserCSS(raw);
    b.css = css.css;
    for (const auto& sk : css.skipped) b.issues.push_back(issue("css", compile::skippedIssue(sk)));
    b.routes = compile::buildRoutes(s.files);
    static const std::regex gssp(R"(^\s*export\s+(async\s+)?(function|const|let)\s+getServerSideProps\b)",
                                 std::regex::ECMAScript | std::regex::multiline);
    std::vector<std::string> routeFiles;
    for (const auto& r : b.routes) {
      routeFiles.push_back(r.File);
      auto text = readFile(opts_.Dir, fs::path(opts_.Dir) / r.File).value_or("");
      if (std::regex_search(text, gssp))
        b.issues.push_back(issue(
            "build",
            base::Format(
                i18n::T("%s 导出了 getServerSideProps：本地渲染只在浏览器里跑页面，不执行它，页面拿不到它给的 props",
                        "%s exports getServerSideProps, which local rendering doesn't run (pages "
                        "render in the browser only); the page gets no props from it"),
                r.File)));
    }
    b.graph = compile::buildGraph(modules_, transformer_, opts_.Dir, routeFiles);
    b.hasGraph = true;
    for (const auto& e : b.graph.errs) fatal.push_back(e);
    std::set<std::string> marked;
    std::vector<std::string> stack(routeFiles.rbegin(), routeFiles.rend());
    while (!stack.empty()) {
      std::string f = stack.back();
      stack.pop_back();
      if (!marked.insert(f).second) continue;
      auto it = b.graph.mods.find(f);
      if (it == b.graph.mods.end()) continue;
      for (const auto& d : it->second.Deps) stack.push_back(d);
    }
    for (const auto& [f, c] : b.graph.mods) {
      b.inputs.insert(f);
      if (!c.Error.empty()) continue;
      std::string ver = b.graph.version[f];
      b.served[f] = Served{ver, compile::link(b.graph, f), c.Map};
      b.manifest[f] = ModuleInfo{"/_client/m/" + f + "?v=" + ver, !marked.count(f)};
    }
    std::string entryText = compile::entrySource(b.routes, [&](const std::string& f) {
      auto it = b.graph.version.find(f);
      return "/_client/m/" + f + "?v=" + (it == b.graph.version.end() ? "" : it->second);
    });
    std::string entryVer = shortHash({entryText});
    b.served["@entry.js"] = Served{entryVer, entryText, ""};
    b.entry = "/_client/m/@entry.js?v=" + entryVer;
    for (size_t i = 0; i < fatal.size(); i++) b.fatal += (i ? "\n\n" : "") + fatal[i];
    bj::object pages;
    for (const auto& [k, m] : b.cfg.pages) pages[k] = base::json::ToValue(m);
    bj::object msgs;
    for (const auto& [k, m] : b.messages) msgs[k] = m;
    b.pagesJSON = mustJSON(pages);
    b.importMapJSON = mustJSON(mapValue(b.importMap));
    b.messagesJSON = mustJSON(msgs);
    b.i18nJSON = mustJSON(base::json::ToValue(b.cfg.I18n));
    bj::array rs;
    for (const auto& r : b.routes) rs.push_back(bj::object{{"file", r.File}, {"path", r.Path}});
    b.routesJSON = mustJSON(rs);
    b.id = shortHash({entryVer, b.css, b.importMapJSON, b.messagesJSON, b.pagesJSON, b.fatal});
    return b;
  }

  const Options opts_;
  const std::chrono::milliseconds poll_;  // the watcher's interval
  base::Clock& clock_;                    // the watcher's
  const SiteLoader loadSite_;
  siteconf::SystemConfig sys_;
  compile::ModuleCache modules_;
  compile::EsbuildTransformer transformer_;
  std::shared_ptr<http::EventQueue> events_ = std::make_shared<http::EventQueue>(kPageEvents);

  std::mutex mu_;  // held for the whole of a build
  std::shared_ptr<Build> cur_, prev_;
  int builds_ = 0;

  std::mutex uiMu_;
  std::function<std::string()> uiLocale_;  // guarded by uiMu_

  // Parsed source maps of servable module versions (the entry module has none).
  sourcemap::MapCache maps_{[this](const std::string& file, const std::string& version) -> std::optional<std::string> {
    std::optional<Served> s = lookup(file, version);
    if (!s) return std::nullopt;
    return s->sourcemap;
  }};

  // The watcher's state (its own task only).
  std::string pending_;
  std::chrono::seconds backoff_{3};
  std::optional<Clock::time_point> lastReset_;
};

}  // namespace

SiteLoader NewSiteLoader() {
  // The engine of every copy of this loader, made on the first configuration
  // file to run.
  struct engineHolder {
    std::once_flag made;
    std::shared_ptr<localfn::js::Engine> engine;
  };
  auto holder = std::make_shared<engineHolder>();
  return [holder](const base::Context& ctx, const std::string& dir) -> base::Result<siteconf::SiteConfig> {
    siteconf::ConfigRunner run = [holder](const base::Context& c, const std::string& script) {
      std::call_once(holder->made, [&] {
        localfn::js::EngineOptions o;
        o.warm = 1;
        holder->engine = localfn::js::NewEngine(o);
      });
      return siteconf::engineConfigRunner(holder->engine)(c, script);
    };
    return siteconf::loadConfig(ctx, dir, siteconf::esbuildConfigCompiler(), run);
  };
}

std::string shortHash(const std::vector<std::string>& texts) {
  Sha256 h;
  for (const auto& t : texts) {
    h.add(t);
    h.add(std::string_view("\0", 1));
  }
  return h.hexDigest().substr(0, 12);
}

std::string mustJSON(const bj::value& v) {
  std::string out;
  writeSorted(out, v);
  return out;
}

std::shared_ptr<Renderer> NewRenderer(RenderOptions opts) {
  if (!opts.base.RenderCDN.empty()) siteconf::addConfiguredCDN(opts.base.RenderCDN);
  return std::make_shared<LiveRenderer>(std::move(opts));
}

Poller* pollerOf(Renderer& r) { return dynamic_cast<Poller*>(&r); }

const std::string& runtimeVersion() {
  static const std::string v = [] {
    Sha256 h;
    h.add(runtimeScript());
    return h.hexDigest().substr(0, 12);
  }();
  return v;
}

}  // namespace pelmar::localsite::render
