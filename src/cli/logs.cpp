// logs and lumbra token: two requests that always go to the service on this
// computer, and the printing of every command.
#include "base/io.h"
#include "base/json.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/target.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "lumbra/token.h"

namespace pelmar::cli {

void Print(std::string_view text) {
  (void)base::WriteAllErrno(1, text.data(), text.size());  // nowhere left to say it failed
}
void PrintErr(std::string_view text) {
  (void)base::WriteAllErrno(2, text.data(), text.size());  // nowhere left to say it failed
}

base::Status Logs(const LogsOptions& o) {
  PELMAR_ASSIGN(std::string base, LocalAPI());
  http::Values q;
  q.Set("fn", o.fn);
  q.Set("id", o.id);
  q.Set("limit", std::to_string(o.limit));
  PELMAR_ASSIGN(httpc::Opened answer, VelmontReq("GET", base + "local/logs?" + q.Encode()));
  // The answer goes out unchanged, as it arrives.
  char buf[64 * 1024];
  for (;;) {
    PELMAR_ASSIGN(size_t n, answer.body->Read(buf, sizeof buf));
    if (n == 0) return base::Ok();
    PELMAR_TRY(base::WriteAll(1, std::string_view(buf, n), "write standard output"));
  }
}

base::Status LumbraToken(const std::string& host) {
  PELMAR_ASSIGN(std::string base, LocalAPI());
  httpc::Request req;
  req.url = base + "login/token?host=" + http::QueryEscape(host);
  req.header.Set("X-Velmont", "1");
  SetProjectHeader(req.header);
  auto r = Client().Open(base::Context::Background(), req);
  // A stopped service, or one too old to know the route: with a host named,
  // the token this computer stores for it.
  if (!r.ok() || r->response.status == 404) {
    if (host.empty())
      return i18n::KindErrorf(base::Kind::kNotConnected, "Pelmar 没在运行：要写 --host",
                              "Pelmar isn't running: pass --host");
    auto token = lumbra::ReadToken(host);
    if (!token.ok())
      return i18n::KindErrorf(base::Kind::kNotConnected, "没连接 lumbra 的 %s：打开 Pelmar，在 设置 → 连接 里连上它",
                              "Not connected to lumbra at %s: open Pelmar and connect it in Settings → Connections",
                              host);
    Print(*token + "\n");
    return base::Ok();
  }
  if (r->response.status != 200) return AnswerError(*r);
  PELMAR_ASSIGN(std::string text, ReadBody(*r));
  PELMAR_ASSIGN(boost::json::value v, base::json::Parse(text));
  const std::string token = v.is_object() ? base::json::StringAt(v.as_object(), "token") : "";
  if (token.empty()) return base::Invalid("login/token: the answer holds no token");
  Print(token + "\n");
  return base::Ok();
}

}  // namespace pelmar::cli
