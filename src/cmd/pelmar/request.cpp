// Requests of the command line to the service on this computer.
#include "cmd/pelmar/request.h"

#include <filesystem>
#include <string>

#include "app/app.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_write.h"
#include "config/config.h"
#include "http/http.h"
#include "httpc/client.h"
#include "i18n/i18n.h"
#include "lumbra/workspace.h"

namespace pelmar::cmd {

namespace bj = boost::json;

// The configured local address ("127.0.0.1:0" when the configuration cannot
// be read).
std::string localAddr() {
  auto cfg = config::Load();
  return cfg.ok() ? (*cfg)->LocalAddr() : "127.0.0.1:0";
}

// The project of the folder the command runs in (or one around it), or empty.
std::string currentProject() {
  std::error_code ec;
  for (std::filesystem::path dir = std::filesystem::current_path(ec); !ec && !dir.empty(); dir = dir.parent_path()) {
    if (auto meta = lumbra::ReadProject(dir.string()); meta.ok() && !meta->project_id.empty()) return meta->project_id;
    if (dir == dir.root_path()) break;
  }
  return "";
}

// The local command-line token, when the data folder has one.
std::string cliToken() {
  auto cfg = config::Load();
  if (!cfg.ok()) return "";
  auto text = base::ReadFile(std::filesystem::path((*cfg)->Dir) / "cli-token");
  return text.ok() ? base::TrimSpace(*text) : "";
}

base::Error localUnreachable(const std::string& addr) {
  return i18n::KindErrorf(base::Kind::kNotConnected, "连不上本机的 Pelmar（%s）：先打开 Pelmar App 或运行 pelmar",
                          "Can't reach Pelmar on this machine (%s): open the Pelmar app or run pelmar first", addr);
}

// One request of the command line to the local service: the answer's body
// of a 200, else the answer's error text or its status line.
base::Result<std::string> velmontReq(const std::string& method, const std::string& url,
                                     const std::optional<bj::value>& body) {
  httpc::Request req;
  req.method = method;
  req.url = url;
  req.header.Set("X-Velmont", "1");
  req.header.Set("Content-Type", "application/json");
  if (std::string p = currentProject(); !p.empty()) req.header.Set("X-Pelmar-Project", p);
  if (std::string t = cliToken(); !t.empty()) req.header.Set("X-Pelmar-Token", t);
  if (body) req.body = base::json::Write(*body);
  httpc::Client client;
  auto r = client.Do(base::Context::WithTimeout(base::Context::Background(), kLocalRequestLimit), req);
  if (!r.ok()) {
    if (base::Is(r.error(), base::Kind::kCanceled) || base::Is(r.error(), base::Kind::kTimeout)) return r.error();
    return base::Error(localUnreachable(url));
  }
  if (r->status == 200) return r->body;
  if (auto v = base::json::Parse(r->body); v.ok() && v->is_object())
    if (const bj::value* e = v->as_object().if_contains("error"); e && e->is_string() && !e->as_string().empty())
      return base::Other(std::string(e->as_string()));
  return base::Other(base::Format("%d %s", r->status, http::StatusText(r->status)));
}

base::Status lumbraToken() {
  PELMAR_ASSIGN(std::string body,
                velmontReq("GET", "http://" + localAddr() + "/_velmont/api/login/token", std::nullopt));
  auto v = base::json::Parse(body);
  if (!v.ok() || !v->is_object() || !v->as_object().contains("token") || !v->at("token").is_string())
    return base::Other("login/token: the answer holds no token");
  app::Print(1, std::string(v->at("token").as_string()) + "\n");
  return base::Ok();
}

}  // namespace pelmar::cmd
