#include "desktop/mainview.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "base/clock_sleep.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "desktop/capped.h"

namespace pelmar::desktop {

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr auto kTick = 1500ms;
constexpr auto kReportLimit = 12s;
constexpr size_t kAnswerLimit = 1 << 20;

// The web application's pages. Nothing in a frame: the docked panel is a page
// of the service too, and knows from these objects' absence that it is docked.
constexpr std::string_view kCompatScript = R"js((function () {
  if (window.top !== window) return;
  var HOME = __HOME_URL__;
  var pathOf = window[__PATH_OF__];
  window.velmontDesktop = {
    pathOf: function (file) {
      try {
        var p = typeof pathOf === 'function' ? pathOf(file) : '';
        return typeof p === 'string' ? p : '';
      } catch (e) {
        return '';
      }
    },
    retry: function () { location.reload(); },
    copyDiagnostics: function () {},
    openLogs: function () {},
  };
  if (!HOME) return;
  var homeOrigin = '';
  try { homeOrigin = new URL(HOME).origin; } catch (e) {}
  var gone = false;
  function goHome() {
    if (gone) return;
    gone = true;
    location.replace(HOME);
  }
  function nothing() {}
  window.pelmarMainView = {
    state: function () { return Promise.resolve({url: '', title: '', home: HOME}); },
    setBounds: function (r) { if (r && r.visible === true && r.width > 0) goHome(); },
    open: function () { return Promise.resolve({ok: false, error: 'not supported yet'}); },
    forget: function () { return Promise.resolve(false); },
    nav: nothing,
    locale: nothing,
    theme: nothing,
    onChange: function () { return nothing; },
    onUIAction: function () { return nothing; },
  };
  // The platform's sign-in pages on the site open in this window.
  var open = window.open;
  window.open = function (url) {
    try {
      var u = new URL(String(url), location.href);
      if (homeOrigin && u.origin === homeOrigin) {
        location.href = u.href;
        return null;
      }
    } catch (e) {}
    return open.apply(window, arguments);
  };
  if (location.pathname === '/_velmont/oauth/callback') setTimeout(goHome, 800);
})();)js";

// Every page and frame; it acts only in the top frame of the site's origin.
constexpr std::string_view kDockScript = R"js((function () {
  var HOME = __HOME__, PANEL = __PANEL__;
  if (window.top !== window || location.origin !== HOME) return;
  var panelOrigin = new URL(PANEL).origin;
  var WIDTH_KEY = 'pelmar:panel-width';
  function clamp(v) {
    var n = Number(v);
    if (isNaN(n) || n === 0) n = 380;
    return Math.min(560, Math.max(300, Math.round(n)));
  }
  var width = 380;
  try { width = clamp(localStorage.getItem(WIDTH_KEY)); } catch (e) {}
  var layout = {top: null, panel: true};
  var hidden = false, expanded = false;
  var frame = null, style = null;

  function post(msg) {
    try { frame.contentWindow.postMessage(msg, panelOrigin); } catch (e) {}
  }
  function shown() { return layout.panel !== false && !hidden; }
  function apply() {
    var w = shown() ? width : 0;
    if (style) {
      style.textContent = w > 0 ?
        'html{overflow:hidden!important}' +
        'body{transform:translateZ(0)!important;width:calc(100vw - ' + w + 'px)!important;' +
        'height:100vh!important;overflow:auto!important;margin:0!important}' : '';
    }
    if (frame) {
      frame.style.setProperty('display', shown() ? 'block' : 'none', 'important');
      frame.style.setProperty('width', expanded ? '100vw' : w + 'px', 'important');
    }
    post({type: 'pelmar:rect', width: w, height: window.innerHeight, top: layout.top});
  }
  // Beside the body, which is narrowed and transformed.
  function mount() {
    var root = document.documentElement;
    if (!root) return;
    if (!style) style = document.createElement('style');
    if (!frame) {
      frame = document.createElement('iframe');
      frame.id = '__pelmar_dock';
      frame.src = PANEL;
      frame.setAttribute('allow', 'clipboard-read; clipboard-write');
      var css = {position: 'fixed', top: '0', right: '0', height: '100vh', border: '0', margin: '0',
                 padding: '0', 'z-index': '2147483647', background: 'transparent',
                 'color-scheme': 'normal', display: 'block'};
      for (var k in css) frame.style.setProperty(k, css[k], 'important');
    }
    if (style.parentNode !== root || frame.parentNode !== root) {
      if (style.parentNode !== root) root.appendChild(style);
      if (frame.parentNode !== root) root.appendChild(frame);
      apply();
    }
  }
  new MutationObserver(mount).observe(document, {childList: true});
  document.addEventListener('readystatechange', mount, {once: true});
  document.addEventListener('DOMContentLoaded', function () {
    mount();
    new MutationObserver(mount).observe(document.documentElement, {childList: true});
  });
  mount();
  window.addEventListener('resize', apply);

  var lastURL = null, lastTitle = null;
  function postState() {
    lastURL = location.href;
    lastTitle = document.title;
    post({type: 'pelmar:state', url: lastURL, title: lastTitle, home: HOME});
  }
  setInterval(function () {
    if (location.href !== lastURL || document.title !== lastTitle) postState();
  }, 1000);

  window.addEventListener('message', function (ev) {
    if (!frame || ev.source !== frame.contentWindow || ev.origin !== panelOrigin) return;
    var m = ev.data;
    if (!m || typeof m !== 'object') return;
    switch (m.type) {
      case 'pelmar:hello': apply(); postState(); break;
      case 'pelmar:width':
        width = clamp(m.width);
        try { localStorage.setItem(WIDTH_KEY, String(width)); } catch (e) {}
        apply();
        break;
      case 'pelmar:hidden': hidden = !!m.on; apply(); break;
      case 'pelmar:expand': expanded = !!m.on; apply(); break;
      case 'pelmar:navigate':
        try {
          var u = new URL(String(m.url));
          if (u.origin === HOME) location.href = u.href;
        } catch (e) {}
        break;
      case 'pelmar:theme':
        if (m.theme === 'light' || m.theme === 'dark') document.documentElement.dataset.pelmarTheme = m.theme;
        break;
      case 'pelmar:turn-end': window.dispatchEvent(new Event('pelmar:assistant-done')); break;
    }
  });

  function cut(v, max) {
    v = v == null ? '' : String(v);
    return v.length > max ? v.slice(0, max) : v;
  }
  var api = Object.freeze({
    compose: function (t) { post({type: 'pelmar:compose', text: cut(t, 8000)}); },
    attach: function (item) {
      item = item || {};
      post({type: 'pelmar:attach', label: cut(item.label, 120), text: cut(item.text, 8000),
            note: cut(item.note, 2000)});
    },
    setLayout: function (l) {
      l = l || {};
      layout = {top: l.top == null ? null : Number(l.top), panel: l.panel !== false};
      apply();
    },
  });
  try {
    Object.defineProperty(window, 'pelmar', {value: api, configurable: false, writable: false});
  } catch (e) {}
})();)js";

std::string replaced(std::string_view text, std::string_view placeholder, const std::string& value) {
  std::string out(text);
  for (size_t at = out.find(placeholder); at != std::string::npos; at = out.find(placeholder, at + value.size()))
    out.replace(at, placeholder.size(), value);
  return out;
}

// The value a "Runtime.evaluate" with returnByValue gave; none on a failure.
std::optional<bj::value> evaluated(webview::App& app, const std::string& window, const std::string& expr) {
  auto r = app.Call(window, "Runtime.evaluate", {{"expression", expr}, {"returnByValue", true}});
  if (!r.ok() || !r->is_object()) return std::nullopt;
  const bj::object* result = base::json::ObjectAt(r->as_object(), "result");
  if (!result) return std::nullopt;
  const bj::value* v = result->if_contains("value");
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

std::string JSString(std::string_view text) { return base::json::Write(bj::value(text)); }

std::string HomeOrigin(const Edition& ed) {
  if (!ed.MainView) return "";
  auto u = boost::urls::parse_uri(ed.MainView->URL);
  if (!u || u->encoded_host().empty()) return "";
  const std::string scheme = base::ToLower(u->scheme());
  std::string origin = scheme + "://" + base::ToLower(std::string(u->encoded_host()));
  const std::string port(u->port());
  if (!port.empty() && !(scheme == "http" && port == "80") && !(scheme == "https" && port == "443"))
    origin += ":" + port;
  return origin;
}

MainView::MainView(const Backend& backend, const Edition& ed, base::Clock& clock)
    : backend_(backend),
      ed_(ed),
      clock_(clock),
      home_(ed.MainView ? ed.MainView->URL : ""),
      homeOrigin_(HomeOrigin(ed)),
      panel_("http://127.0.0.1:" + std::to_string(backend.Port()) + "/_velmont/?pelmar-side=1"),
      client_(httpc::NewClient(kReportLimit)) {}

std::string MainView::CompatScript() const {
  std::string s = replaced(kCompatScript, "__HOME_URL__", JSString(home_));
  return replaced(s, "__PATH_OF__", JSString(webview::kPathOfFunction));
}

std::string MainView::DockScript() const {
  if (!ed_.MainView) return "";
  return replaced(replaced(kDockScript, "__HOME__", JSString(homeOrigin_)), "__PANEL__", JSString(panel_));
}

void MainView::Watch(webview::App& app, const base::Context& ctx) {
  while (base::SleepFor(clock_, ctx, kTick)) Tick(app, ctx);
}

void MainView::syncTheme(webview::App& app) {
  for (const std::string& w : app.Windows()) {
    auto v = evaluated(app, w, "document.documentElement.dataset.pelmarTheme || ''");
    if (!v || !v->is_string() || v->as_string().empty()) continue;
    const std::string theme(v->as_string());
    if (themes_[w] == theme) continue;
    bj::object feature{{"name", "prefers-color-scheme"}, {"value", theme}};
    if (app.Call(w, "Emulation.setEmulatedMedia", {{"features", bj::array{feature}}}).ok()) themes_[w] = theme;
  }
}

std::optional<MainView::sitePage> MainView::page(webview::App& app) const {
  for (const std::string& w : app.Windows()) {
    auto v = evaluated(app, w, "[location.href, document.title]");
    if (!v || !v->is_array()) continue;
    const bj::array& a = v->as_array();
    if (a.size() != 2 || !a[0].is_string() || !a[1].is_string()) continue;
    std::string url(a[0].as_string());
    if (!base::HasPrefix(url, homeOrigin_ + "/")) continue;
    return sitePage{w, std::move(url), std::string(a[1].as_string())};
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> MainView::cookies(webview::App& app, const sitePage& p) const {
  std::vector<std::pair<std::string, std::string>> out;
  auto r = app.Call(p.window, "Network.getCookies", {{"urls", bj::array{bj::value(p.url)}}});
  if (!r.ok() || !r->is_object()) return out;
  const bj::value* list = r->as_object().if_contains("cookies");
  if (!list || !list->is_array()) return out;
  for (const bj::value& c : list->as_array()) {
    if (!c.is_object()) continue;
    out.emplace_back(base::json::StringAt(c.as_object(), "name"), base::json::StringAt(c.as_object(), "value"));
  }
  return out;
}

base::Result<bool> MainView::report(const base::Context& ctx, const std::string& body) const {
  httpc::Request req;
  req.method = "POST";
  req.url = backend_.Origin() + "/_velmont/api/settings/main_view";
  req.header.Set("X-Pelmar", "1");
  req.header.Set("X-Velmont", "1");
  req.header.Set("Content-Type", "application/json");
  req.body = body;
  // Whatever the status, the answer's flag counts; a body beyond the limit
  // is read in part, which then isn't JSON.
  std::string answer;
  auto sent = client_.Stream(ctx, req, CappedBody(answer, kAnswerLimit));
  if (!sent.ok() && answer.size() < kAnswerLimit) return sent.error();
  auto v = base::json::Parse(answer);
  if (!v.ok() || !v->is_object()) return false;
  const bj::value* switched = v->as_object().if_contains("account_switched");
  return switched && switched->is_bool() && switched->as_bool();
}

void MainView::Tick(webview::App& app, const base::Context& ctx) {
  if (!ed_.MainView) return;
  const brand::MainView& mv = *ed_.MainView;
  std::vector<std::string> names = mv.MCP ? mv.MCP->Cookies : std::vector<std::string>{};
  if (!mv.AccountCookie.empty()) names.push_back(mv.AccountCookie);

  syncTheme(app);
  std::optional<sitePage> p = page(app);
  if (!p) return;

  std::map<std::string, std::string> kept;
  if (!names.empty()) {
    for (auto& [name, value] : cookies(app, *p))
      if (std::find(names.begin(), names.end(), name) != names.end()) kept[name] = value;
  }
  bool logout = false;
  if (!mv.AccountCookie.empty()) {
    auto it = kept.find(mv.AccountCookie);
    const bool has = it != kept.end() && !it->second.empty();
    logout = signedIn_ && !has;
    signedIn_ = has;
  }

  bj::object body{{"cookies", bj::object()}, {"title", p->title}, {"url", p->url}};
  for (auto& [name, value] : kept) body["cookies"].as_object()[name] = value;
  if (logout) body["account_logout"] = true;
  base::json::WriteOptions sorted;
  sorted.sort_keys = true;
  const std::string text = base::json::Write(body, sorted);
  if (last_ && *last_ == text) return;

  auto switched = report(ctx, text);
  if (!switched.ok()) {
    base::Logf("报主区域：%v", switched.error());
    last_.reset();
    return;
  }
  if (*switched) {
    base::Logf("网页版换了账号或退出了：回到登录页");
    const std::string back = "location.replace(" + JSString(backend_.AppURL()) + ")";
    for (const std::string& w : app.Windows()) (void)app.Evaluate(w, back);  // a window that fails stays where it is
  }
  last_ = text;
}

}  // namespace pelmar::desktop
