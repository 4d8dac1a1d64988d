// Failure snapshots: what a page showed when a step of a function failed
// (its outline, markup, a screenshot and what was asked), saved into a folder
// of Host.SnapshotDir that the step's error names, so that the user or the
// assistant can see where the step got stuck. Only the newest folders stay.
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>

#include <boost/json/object.hpp>

#include "base/file.h"
#include "base/json_write.h"
#include "i18n/i18n.h"
#include "localfn/js/engine.h"
#include "localfn/run/ctx_members.h"

namespace pelmar::localfn::run {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr int kFailureSnapshots = 3;
constexpr size_t kKeep = 50;
constexpr size_t kMaxHTML = 2 << 20;
constexpr auto kPageLimit = std::chrono::seconds(15);

// The page's outline: address, title, an empty line, then one line for each
// of the first 400 visible elements a step could aim at.
constexpr const char* kOutline = R"JS((() => {
  const sel = 'a[href],button,input,textarea,select,[role],[contenteditable]:not([contenteditable="false"]),' +
    '[aria-label],[aria-labelledby],[data-testid],[data-view-name],[data-control-name],h1,h2,h3,' +
    'dialog[open],[aria-modal="true"]';
  const attrs = ["role", "aria-label", "name", "type", "placeholder", "contenteditable", "aria-modal",
    "aria-disabled", "disabled"];
  const cut = (s, n) => (s.length > n ? s.slice(0, n) : s);
  const out = [String(location.href), String(document.title), ""];
  let n = 0;
  for (const el of document.querySelectorAll(sel)) {
    if (n >= 400) break;
    const box = el.getBoundingClientRect();
    if (box.width < 2 || box.height < 2) continue;
    const style = getComputedStyle(el);
    if (style.display === "none" || style.visibility === "hidden") continue;
    const parts = [el.tagName.toLowerCase() + (el.id ? "#" + el.id : "")];
    for (const a of attrs) {
      const v = el.getAttribute(a);
      if (v !== null && v !== "") parts.push(a + '="' + cut(v, 60) + '"');
    }
    for (const a of el.attributes)
      if (a.name.startsWith("data-") && a.value.length < 80) parts.push(a.name + '="' + a.value + '"');
    const text = cut(String(el.innerText || el.value || "").replace(/\s+/g, " ").trim(), 60);
    if (text) parts.push('"' + text + '"');
    out.push(parts.join(" "));
    n++;
  }
  return out.join("\n");
})())JS";

// The local time as the folder name's "YYYYMMDD-HHMMSS" and as RFC 3339.
struct stamp {
  std::string name, rfc3339;
};
stamp now() {
  time_t t = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char name[32], at[40];
  std::strftime(name, sizeof name, "%Y%m%d-%H%M%S", &tm);
  std::strftime(at, sizeof at, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string zone = "Z";
  if (long off = tm.tm_gmtoff; off != 0) {
    char z[24];
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    zone = z;
  }
  return {name, std::string(at) + zone};
}

void save(const fs::path& file, std::string_view data) {
  (void)base::WriteFileAtomic(file, data, 0600);  // a file that cannot be written is only left out
}

}  // namespace

std::string safeName(const std::string& profile) {
  std::string out;
  int follow = 0;  // continuation bytes of the character being skipped
  for (unsigned char c : profile) {
    if (c >= 0x80 && (c & 0xC0) == 0x80 && follow > 0) {
      follow--;
      continue;
    }
    follow = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    out += c < 0x80 && (std::isalnum(c) || c == '-' || c == '_') ? static_cast<char>(c) : '_';
  }
  return out.empty() ? "page" : out;
}

void pruneSnapshots(const std::string& folder, size_t keep) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_directory(ec)) names.push_back(it->path().filename().string());
  if (ec || names.size() <= keep) return;  // an unreadable folder is left as it is
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i + keep < names.size(); i++) fs::remove_all(fs::path(folder) / names[i], ec);
}

std::string snapshot(runner& r, BrowserPage& page, const std::string& profile, const std::string& op,
                     const std::string& target, const base::Error* err) {
  if (r.h.SnapshotDir.empty()) return "";
  r.nsnap++;
  stamp at = now();
  fs::path dir = fs::path(r.h.SnapshotDir) / (at.name + "-" + safeName(profile) + "-" + std::to_string(r.nsnap));
  if (!base::MkdirAll(dir, 0700).ok()) return "";
  // Each request has its own limit, whatever is left of the run's.
  auto limited = [] { return base::Context::WithTimeout(base::Context::Background(), kPageLimit); };
  std::string url;
  if (auto u = page.URL(limited()); u.ok()) url = *u;
  if (auto o = page.Eval(limited(), kOutline); o.ok() && o->is_string()) save(dir / "outline.txt", o->get_string());
  if (auto h = page.HTML(limited(), ""); h.ok()) {
    std::string_view markup = *h;
    save(dir / "page.html", markup.substr(0, kMaxHTML));
  }
  if (auto png = page.Screenshot(limited(), "", false); png.ok()) save(dir / "shot.png", *png);
  bj::object meta{{"url", url}, {"op", op}, {"target", target}, {"profile", profile}, {"at", at.rfc3339}};
  if (err) meta["error"] = err->Message();
  base::json::WriteOptions o;
  o.sort_keys = true;
  o.indent = 2;
  save(dir / "meta.json", base::json::Write(meta, o));
  pruneSnapshots(r.h.SnapshotDir, kKeep);
  return dir.string();
}

base::Error failed(runner& r, const base::Context& ctx, BrowserPage& page, const std::string& profile,
                   const std::string& op, const std::string& target, const base::Error& err) {
  if (r.nsnap >= kFailureSnapshots || base::Is(err, base::Kind::kCanceled) || !ctx.Err().ok()) return err;
  std::string dir = snapshot(r, page, profile, op, target, &err);
  if (dir.empty()) return err;
  return i18n::Errorf("%w（现场：%s）", "%w (snapshot: %s)", err, dir)
      .WithDetail(js::ErrorProps{bj::object{{"snapshot", dir}}});
}

}  // namespace pelmar::localfn::run
