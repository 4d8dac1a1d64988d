// The one OAuth return page of the service, /_velmont/oauth/callback: the
// state's prefix chooses the sign-in it finishes (the platform's, an account
// connection's or an MCP server's), and a small page tells the result.
#include <string>

#include "base/format.h"
#include "base/json.h"
#include "brand/brand.h"
#include "connect/store.h"
#include "i18n/i18n.h"
#include "lumbra/token.h"
#include "mcphub/hub.h"
#include "server/core.h"
#include "server/handler_names.h"

namespace pelmar::server {

namespace {

// Goes unescaped into the page's style element, so it must stay plain CSS. The a.button rule
// serves only the in-app link; the other links have no class.
constexpr const char* kPageStyle =
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#fafafa;"
    "font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif}"
    ".card{background:#fff;border:1px solid #e4e4e7;border-radius:12px;padding:32px 40px;max-width:420px;"
    "text-align:center}"
    "h1{font-size:20px;margin:0 0 12px}p{color:#71717a;margin:0 0 20px;line-height:1.5}"
    "a{color:#2563eb}"
    "a.button{display:inline-block;background:#2563eb;color:#fff;padding:8px 18px;border-radius:8px;"
    "text-decoration:none}";

// The return path with the connection's outcome in its query (keys sorted).
std::string withOutcome(const std::string& returnTo, const connect::CallbackResult& res, bool ok) {
  // The fragment has to come off before the query is looked for, since a '?' after '#' belongs to
  // the fragment. "/?view=x#top" splits into path "/", query "view=x" and fragment "#top".
  std::string path = returnTo, fragment;
  if (size_t hash = path.find('#'); hash != std::string::npos) {
    fragment = path.substr(hash);
    path.resize(hash);
  }
  std::string query;
  if (size_t q = path.find('?'); q != std::string::npos) {
    query = path.substr(q + 1);
    path.resize(q);
  }
  http::Values v = http::Values::Parse(query);
  v.Set("connection_provider", res.Provider);
  v.Set("connection_status", ok ? "connected" : "failed");
  if (ok) {
    v.Set("connection_account", res.Account);
  } else {
    // Drops an account left in the path by an earlier sign-in, so a failure never shows an old
    // account beside the status "failed".
    v.Del("connection_account");
  }
  // The '?' needs no condition: provider and status are set on both outcomes, so the query is
  // never empty.
  return path + "?" + v.Encode() + fragment;
}

}  // namespace

std::string scriptString(std::string_view text) {
  std::string out;
  base::json::WriteString(out, text, true);
  return out;
}

// The state's prefix picks who finishes the sign-in; that branch leaves a status, a way back and
// perhaps a name in the locals, from which the page is built. A failed sign-in also answers 200
// and is told in the page's text.
void handleOAuthCallback(const Server& s, http::ResponseWriter& w, http::Request& r) {
  const http::Values q = r.Query();
  const std::string state = q.Get("state"), code = q.Get("code"), errorParam = q.Get("error");
  const std::string description = q.Get("error_description");
  // The description wins over the short error code. The connection branch doesn't use this text
  // and passes on the bare error parameter.
  const std::string errorText = description.empty() ? errorParam : description;

  std::string title = i18n::T("授权完成", "Authorization complete");
  std::string message = i18n::T("可以关掉这个页面，回到 Pelmar 的设置页查看连接状态。",
                                "You can close this page and check the connection in Pelmar's Settings.");
  // Stands for the platform's sign-in and for a connection without a return path; the other cases
  // replace it.
  std::string back = "/_velmont/settings#connections";
  bool returnLink = false;
  std::string connected;
  base::Status result = base::Ok();

  if (base::HasPrefix(state, "lumbra.")) {
    // The platform family, which started the sign-in, is told by its pending
    // entry (lumbra::StartOAuth's finish).
    result = lumbra::FinishOAuth(r.ctx, state, code, errorText).second;
    if (result.ok()) {
      message = i18n::T("已经连上 lumbra。可以关掉这个页面，回到 Pelmar。",
                        "Connected to lumbra. You can close this page and return to Pelmar.");
      connected = "lumbra";
    }
  } else if (base::HasPrefix(state, "conn_")) {
    auto [res, st] = connectionsOf(s)->CallbackReturn(r.ctx, state, code, errorParam);
    result = st;
    // Tested before the status, so a failed connection also leads back to its project, with
    // connection_status=failed.
    if (!res.ReturnTo.empty()) {
      http::Values open;
      // The whole path becomes one query value, so it is encoded a second time: its
      // "connection_status=failed" appears as "connection_status%3Dfailed".
      open.Set("path", withOutcome(res.ReturnTo, res, result.ok()));
      open.Set("project", res.Project);
      back = "/_velmont/open?" + open.Encode();
      returnLink = true;
    }
    if (result.ok()) {
      message = i18n::Tf("已经连上 %s。可以关掉这个页面，回到 Pelmar。",
                         "Connected to %s. You can close this page and return to Pelmar.", res.Name);
      connected = res.Name;
    }
  } else {
    // This branch has no prefix test, so an empty or unrecognised state also ends here, and the
    // hub's status decides the page.
    result = mcpHubOf(s)->Callback(state, code, q.Get("iss"), errorText);
    back = "/_velmont/settings#mcp";
  }

  if (!result.ok()) {
    message = result.error().Message();
    // The stale case is recognised by its wording in either language. Rewording that message where
    // it is made, without changing these phrases, would bring back the general title.
    const bool stale = message.find("授权链接已经用过或者过期") != std::string::npos ||
                       message.find("already used or has expired") != std::string::npos;
    title = stale ? i18n::T("这个授权链接失效了", "This authorization link has expired")
                  : i18n::T("授权没有完成", "Authorization didn't complete");
  }

  std::string link, script;
  if (returnLink) {
    link = "<a href=\"" + http::HTMLEscape(back) + "\">" + http::HTMLEscape(i18n::T("回到项目", "Back to project")) +
           "</a>";
    // Only success moves on by itself; a failure stays on screen to be read. location.replace
    // keeps the callback address, with its used code, out of the browser's history.
    if (result.ok()) script = "location.replace(" + scriptString(back) + ");";
  } else {
    link = "<a href=\"" + http::HTMLEscape(back) + "\">" + http::HTMLEscape(i18n::T("打开设置页", "Open Settings")) +
           "</a>";
  }
  // Inside the app, a deep link replaces whichever link was built above, and on success the script
  // too.
  if (brand::Env("IN_APP") == "1") {
    std::string rest = back;
    // 10 is the length of "/_velmont/", so "/_velmont/settings#mcp" becomes "settings#mcp" behind
    // the app's scheme.
    if (base::HasPrefix(rest, "/_velmont/")) rest = rest.substr(10);
    const std::string deep = brand::Scheme() + "://" + rest;
    link = "<a class=\"button\" href=\"" + http::HTMLEscape(deep) + "\">" +
           http::HTMLEscape(i18n::T("回到 Pelmar", "Back to Pelmar")) + "</a>";
    if (result.ok()) {
      script = "location.href = " + scriptString(deep) + ";";
      // The MCP branch leaves connected empty, so it gets the message without a name.
      message = connected.empty()
                    ? i18n::T("正在回到 Pelmar…", "Returning to Pelmar…")
                    : i18n::Tf("已经连上 %s。正在回到 Pelmar…", "Connected to %s. Returning to Pelmar…", connected);
    }
  }

  // Title and message are escaped because the message can carry a provider's error text; link is
  // already markup with its parts escaped, so escaping it again would show the tags.
  std::string page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
      http::HTMLEscape(title) + "</title><style>" + kPageStyle + "</style></head><body>" + "<div class=\"card\"><h1>" +
      http::HTMLEscape(title) + "</h1><p>" + http::HTMLEscape(message) + "</p>" + link + "</div>";
  if (!script.empty()) page += "<script>" + script + "</script>";
  page += "</body></html>\n";
  // Headers have to be set before WriteHeader sends them.
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(page);
}

void registerOAuthPage(Registry& reg) {
  // The stored handler keeps only a weak view, so it doesn't hold the server alive. Each request
  // locks it for its own duration and answers through failGone once the server is gone.
  reg.paths[kHandleOAuthCallback] = [](const Server& s) -> http::Handler {
    const WeakServer view(s);
    return [view](http::ResponseWriter& w, http::Request& r) {
      std::optional<Server> v = view.Lock();
      if (!v) return failGone(w);
      handleOAuthCallback(*v, w, r);
    };
  };
}

}  // namespace pelmar::server
