// The web application's files under "/_velmont/", the address at "/" that
// shows the same screen, and the web app manifest.
#include <sys/stat.h>

#include <filesystem>

#include "auth/user.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "brand/brand.h"
#include "http/content.h"
#include "i18n/i18n.h"
#include "server/core.h"
#include "webui/webui.h"

namespace pelmar::server {

namespace {

constexpr std::string_view kWebPrefix = "/_velmont/";

// The last "/"-separated segment of a path.
std::string_view lastSegment(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool hasExtension(std::string_view path) { return lastSegment(path).find('.') != std::string_view::npos; }

// A path the application routes itself.
bool isPagePath(std::string_view path) { return !hasExtension(path) || path == "index.html"; }

// Serves a file of the edition folder from disk; false when there is none.
bool serveEditionFile(http::ResponseWriter& w, const http::Request& r, const std::string& path) {
  std::string file = brand::EditionFile("web/" + path);
  if (file.empty()) return false;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto data = base::ReadFile(file);
  if (!data.ok()) return false;
  auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  w.header().Set("Cache-Control", "no-cache");
  http::serveContent(w, r, path, mtime, *data);
  return true;
}

void notFound(http::ResponseWriter& w) { http::Error(w, "404 page not found", 404); }

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

}  // namespace

// A path of this origin: it starts with one "/", and neither it nor its
// decoded form holds a control character or a backslash or starts with "//".
// Browsers drop tabs and line breaks from a Location and read "\\" as "/", so
// "/<TAB>/host" would leave the origin.
bool sameOriginPath(std::string_view p) {
  auto plain = [](std::string_view t) {
    if (t.empty() || t[0] != '/' || (t.size() > 1 && t[1] == '/')) return false;
    for (unsigned char c : t)
      if (c < 0x20 || c == 0x7f || c == '\\') return false;
    return true;
  };
  if (!plain(p)) return false;
  auto decoded = http::PathUnescape(p.substr(0, p.find_first_of("?#")));
  return decoded.ok() && plain(*decoded);
}

std::string rootShellURL(const http::Request& r) {
  http::Values q = r.Query();
  // A page of this origin given as `path`.
  if (q.Has("path")) {
    std::string p = q.Get("path");
    if (sameOriginPath(p)) return p;
  }
  // The screen as a query parameter.
  std::string_view path = r.path;
  if (base::HasPrefix(path, "/_velmont")) path.remove_prefix(9);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path == "index.html") path = "";
  if (!path.empty()) q.Add(std::string(path), "");
  std::string enc = q.Encode();
  if (enc.empty()) return "/";
  return "/?" + replaceAll(enc, "settings=", "settings");
}

void handleStatic(const Server& s, http::ResponseWriter& w, http::Request& r) {
  core& c = s.C();
  // No web files.
  if (!c.web) {
    http::Error(w,
                i18n::T("前端没有构建：先运行 make web，或用 --web 指定目录",
                        "The frontend isn't built: run make web first, or pass a directory with --web"),
                503);
    return;
  }
  // The tree path.
  std::string path = r.path;
  if (base::HasPrefix(path, kWebPrefix)) path = path.substr(kWebPrefix.size());
  if (path.empty()) path = "index.html";

  const bool navigation = r.header.Get("Sec-Fetch-Dest") == "document";
  const std::string* shell = r.ctx.Get<std::string>(kShellHereKey);
  if (navigation && isPagePath(path)) {
    // A navigation straight to a page of the application: show it at "/".
    if (!shell) return http::Redirect(w, r, rootShellURL(r), 302);
    // A navigation on the shared address moves to the project's own origin.
    if (s.P().ready && !auth::RemoteOf(r) && hostProject(r.host).empty()) {
      std::string origin = projectURL(s, s.P().ws.ProjectID);
      if (!origin.empty()) {
        origin.pop_back();
        return http::Redirect(w, r, origin + (shell->empty() ? r.target : *shell), 302);
      }
    }
  }

  // The edition's own copy of a file.
  if (path != "index.html" && path.find("..") == std::string::npos && serveEditionFile(w, r, path)) return;

  // The file, else the application's page for a page path.
  auto f = c.web->Open(path);
  if (!f.ok()) {
    if (hasExtension(path)) return notFound(w);
    path = "index.html";
    f = c.web->Open(path);
    if (!f.ok()) return notFound(w);
  }
  // Folders are not served.
  if (f->dir) return notFound(w);

  // The page, renamed for an edition.
  if (path == "index.html") {
    w.header().Set("Cache-Control", "no-cache");
    std::string product = brand::Product();
    if (product != "Pelmar") {
      std::string page(f->data);
      std::string name = http::HTMLEscape(product);
      constexpr std::string_view kTitle = "<title>Pelmar</title>";
      if (size_t at = page.find(kTitle); at != std::string::npos)
        page.replace(at, kTitle.size(),
                     "<title>" + name + "</title><meta name=\"pelmar-product\" content=\"" + name + "\">");
      w.header().Set("Content-Type", "text/html; charset=utf-8");
      w.Write(page);  // a failed write means the client is gone
      return;
    }
  }
  // Content-named files.
  if (base::HasPrefix(path, "assets/")) w.header().Set("Cache-Control", "public, max-age=31536000, immutable");
  // The file.
  http::serveContent(w, r, path, f->modTime, f->data);
}

void handleManifest(const Server& s, http::ResponseWriter& w, http::Request&) {
  std::string name = s.P().ready ? projectName(s, s.P().ws.ProjectID, s.P().ws.Dir) : brand::Product();
  auto icon = [](const char* src, const char* sizes) {
    boost::json::object o;
    o["src"] = src;
    o["sizes"] = sizes;
    o["type"] = "image/png";
    return o;
  };
  boost::json::object m;
  m["id"] = "/";
  m["name"] = name;
  m["short_name"] = name;
  m["description"] = brand::Product();
  m["start_url"] = "/";
  m["scope"] = "/";
  m["display"] = "standalone";
  m["background_color"] = "#0a0a0a";
  m["theme_color"] = "#0a0a0a";
  boost::json::object maskable = icon("/_velmont/icon-maskable-512.png", "512x512");
  maskable["purpose"] = "maskable";
  m["icons"] = boost::json::array{icon("/_velmont/icon-192.png", "192x192"), icon("/_velmont/icon-512.png", "512x512"),
                                  maskable};
  w.header().Set("Content-Type", "application/manifest+json; charset=utf-8");
  w.header().Set("Cache-Control", "no-cache");
  w.Write(base::json::Write(m) + "\n");  // a failed write means the client is gone
}

}  // namespace pelmar::server
