/*
 * Derives routes from page file paths and writes the JavaScript module that mounts them. A route's
 * position in the list becomes the number in its import name, P0, P1 and so on, so the import loop
 * and the row loop in entrySource must walk the same list. The fixed text kEntryMiddle ends inside
 * an open array, the rows follow, and kEntryEnd closes it, which fixes the order of the pieces.
 */
#include "localsite/compile/routes.h"

#include <algorithm>

#include "base/format.h"

namespace pelmar::localsite::compile {
namespace {

// The extension comes with its dot and must match exactly, so .mjs, .cjs and .TSX files make no
// route.
bool pageExtension(const std::string& ext) { return ext == ".tsx" || ext == ".ts" || ext == ".jsx" || ext == ".js"; }

// Everything the entry module defines between its page imports and its route
// list.
constexpr const char* kEntryMiddle = R"JS(
const h = React.createElement;

function report(e, source) {
  try {
    const list = window.__QUENDOR_RENDER_ERRORS__ || (window.__QUENDOR_RENDER_ERRORS__ = []);
    list.push({
      level: "error",
      source,
      message: String(e && e.message ? e.message : e),
      detail: String(e && e.stack ? e.stack : ""),
    });
  } catch (_) {}
}

function RouteError() {
  const err = useRouteError();
  const raw = String((err && (err.stack || err.message)) || err);
  const [text, setText] = React.useState(raw);
  React.useEffect(() => {
    window.__VELMONT_ROUTE_ERRORS__ = (window.__VELMONT_ROUTE_ERRORS__ || 0) + 1;
    return () => {
      window.__VELMONT_ROUTE_ERRORS__ = (window.__VELMONT_ROUTE_ERRORS__ || 1) - 1;
    };
  }, []);
  React.useEffect(() => {
    report(err, "render");
    setText(raw);
    let live = true;
    fetch("/_velmont/api/ui/symbolicate", {
      method: "POST",
      headers: { "content-type": "application/json", "X-Velmont": "1" },
      body: JSON.stringify({ text: raw }),
    })
      .then((r) => (r.ok ? r.json() : null))
      .then((j) => {
        if (live && j && j.text) setText(String(j.text));
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [raw]);
  const en = window.QuendorConfig && window.QuendorConfig.i18n && window.QuendorConfig.i18n.locale === "en";
  return h(
    "div",
    { style: { padding: "80px 24px 24px", font: "12px/1.6 ui-monospace, monospace" } },
    h("pre", { style: { margin: 0, whiteSpace: "pre-wrap", color: "#e5484d" } }, text),
    h(
      "p",
      { style: { marginTop: 16, opacity: 0.6, fontFamily: "system-ui, sans-serif" } },
      en ? "The page will reload once the code is fixed." : "改好代码后页面会自动刷新。"
    )
  );
}

function NotFound() {
  return h("div", { style: { padding: 24, font: "14px system-ui", opacity: 0.6 } }, "404 · " + window.location.pathname);
}

function page(C) {
  return function Page() {
    const params = useParams();
    return h(C, { params });
  };
}

const routes = [
)JS";

// Closes the array that kEntryMiddle opens and gives every row, the catch-all included, the same
// error page.
constexpr const char* kEntryEnd = R"JS(].map((r) => ({ ...r, ErrorBoundary: RouteError }));

export function createApp(basename) {
  return h(RouterProvider, { router: createBrowserRouter(routes, { basename: basename || "/" }) });
}
)JS";

}  // namespace

std::vector<Route> buildRoutes(const std::vector<std::string>& files) {
  std::vector<Route> out;
  // Declared outside the folder loop, so a path taken under pages/ also blocks the same path under
  // page/.
  std::vector<std::string> seen;  // lower-cased paths
  // The trailing slash keeps "pagesx/y.tsx" out and stops "page/" from matching files of "pages/".
  for (const std::string prefix : {"pages/", "page/"}) {
    std::vector<std::string> under;
    for (const auto& f : files)
      if (base::HasPrefix(f, prefix)) under.push_back(f);
    // Sorting decides who wins a shared path, whatever the input order: About.tsx comes before
    // about.tsx, and about.tsx before about/index.tsx because '.' sorts before '/'.
    std::sort(under.begin(), under.end());
    for (const auto& file : under) {
      std::string rest = file.substr(prefix.size());
      size_t slash = rest.rfind('/');
      size_t dot = rest.rfind('.');
      // A dot before the last slash belongs to a folder: "v1.0/readme" has no extension and is
      // skipped.
      if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) continue;
      if (!pageExtension(rest.substr(dot))) continue;
      // Declaration files end in .ts and so pass the extension test; they need this one of their
      // own.
      if (base::HasSuffix(rest, ".d.ts") || rest.find(".canvas.") != std::string::npos) continue;
      std::vector<std::string> segs = base::Split(rest.substr(0, dot), "/");
      // Brackets must enclose the whole segment: "[slug]" becomes ":slug", while "[a]-b" stays as
      // it is.
      for (auto& s : segs)
        if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = ":" + s.substr(1, s.size() - 2);
      // Runs after the bracket step, so "[index]" is already ":index" and is kept. Only the last
      // segment can go: "docs/index" gives "/docs", and a lone "index" gives "/".
      if (!segs.empty() && base::EqualFold(segs.back(), "index")) segs.pop_back();
      std::string path = "/" + base::Join(segs, "/");
      // Only the key is lower-cased; the route keeps the file's own spelling.
      std::string key = base::ToLower(path);
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      out.push_back(Route{file, path});
    }
  }
  return out;
}

std::string entrySource(const std::vector<Route>& routes,
                        const std::function<std::string(const std::string& file)>& moduleURL) {
  std::string s =
      "import React from \"react\";\n"
      "import { createBrowserRouter, RouterProvider, useParams, useRouteError } from \"react-router\";\n";
  // Quoting with %q keeps a quote character in an address from ending the string literal.
  for (size_t i = 0; i < routes.size(); i++) s += base::Format("import P%d from %q;\n", i, moduleURL(routes[i].File));
  s += kEntryMiddle;
  std::string notFound = "NotFound";
  for (size_t i = 0; i < routes.size(); i++) {
    s += base::Format("  { path: %q, Component: page(P%d) },\n", routes[i].Path, i);
    // The catch-all row reuses the import of the "/404" page: if that is route 1, both rows say
    // page(P1). The second test keeps the first such route.
    if (routes[i].Path == "/404" && notFound == "NotFound") notFound = base::Format("page(P%d)", i);
  }
  // Written even when there are no routes, so an empty project still gets a table that shows the
  // not-found page.
  s += base::Format("  { path: %q, Component: %s },\n", "*", notFound);
  s += kEntryEnd;
  return s;
}

}  // namespace pelmar::localsite::compile
