// login, logout, whoami and projects: sign-in to server deployments and
// what the stored tokens reach.
#include <arpa/inet.h>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "base/format.h"
#include "base/io.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/store.h"
#include "cli/target.h"
#include "i18n/i18n.h"
#include "platform/console.h"

namespace pelmar::cli {

namespace bj = boost::json;

namespace {

// Lines of a descriptor through one buffer, so that what a pipe delivers
// beyond the name's line is still there for the password.
class lineReader {
 public:
  // The descriptor is borrowed: it is read here but not closed, so it stays the caller's to close.
  explicit lineReader(int fd) : fd_(fd) {}
  // The next line without its line end; at the end of input what is left
  // (possibly empty).
  base::Result<std::string> Line() {
    // The buffer is searched before each read, so one chunk can serve several calls: if
    // "admin\n12345678\n" arrives at once, the first call returns "admin" and the second finds
    // "12345678" without reading again.
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // Checked only after the newline search, so complete lines still buffered come out first.
      // The exchange empties the buffer, and later calls then return an empty string, not an
      // error.
      if (eof_) return std::exchange(buf_, std::string());
      char chunk[4096];
      PELMAR_ASSIGN(size_t n, base::ReadSome(fd_, chunk, sizeof chunk, "read standard input"));
      // End of input does not return yet: the loop goes round once more so that an unterminated
      // last line is handed out.
      if (n == 0) eof_ = true;
      buf_.append(chunk, n);
    }
  }

 private:
  int fd_;
  std::string buf_;
  bool eof_ = false;
};

// Whether host names this computer (a loopback address or localhost).
bool loopbackHost(std::string host) {
  // inet_pton takes no brackets, so "[::1]" has to become "::1" before the IPv6 check below.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  host = base::ToLower(host);
  // The leading dot matters: "api.localhost" counts as this computer, "notlocalhost" does not.
  if (host == "localhost" || base::HasSuffix(host, ".localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Plain HTTP to another computer carries the password and the token in the
// clear: said before anything is sent.
void warnPlainHTTP(const std::string& address) {
  auto u = boost::urls::parse_uri(address);
  if (!u || u->scheme() != "http" || loopbackHost(std::string(u->host()))) return;
  PrintErr(i18n::T("  ! 这是 http:// 地址：密码和令牌会明文经过网络，能用 https:// 就用 https://\n",
                   "  ! This is an http:// address: the password and the token cross the network unencrypted; use "
                   "https:// where you can\n"));
}

// POST auth/token with the name and password: a new access token. The body
// is sent once: a redirect that would send it again is not followed.
base::Result<std::string> signIn(const std::string& address, const std::string& name, const std::string& password) {
  Target t;
  // Token stays unset, since this request is what obtains one; the target supplies the route and
  // the common headers.
  t.Server = address;
  httpc::Request req;
  req.method = "POST";
  req.url = t.api("auth/token");
  req.header.Set("X-Pelmar", "1");
  req.header.Set("Content-Type", "application/json");
  t.decorate(req.header);
  const std::string body = base::json::Write(
      bj::object{{"name", name}, {"password", password}, {"label", "pelmar login · " + platform::HostName()}});
  req.bodyReader = std::shared_ptr<base::Reader>(base::NewStringReader(body));
  req.bodySize = static_cast<int64_t>(body.size());
  PELMAR_ASSIGN(httpc::Opened answer, t.Send(req));
  PELMAR_ASSIGN(std::string text, ReadBody(answer));
  PELMAR_ASSIGN(bj::value v, base::json::Parse(text));
  // An answer that is valid JSON but not an object ends in the same error as one with an empty
  // token.
  std::string token = v.is_object() ? base::json::StringAt(v.as_object(), "token") : "";
  if (token.empty()) return base::Invalid("auth/token: the answer holds no token");
  return token;
}

}  // namespace

base::Status Login(const LoginOptions& o) {
  // The normalised address is also the key in the store. Logout normalises its argument the same
  // way, so both reach the same entry.
  PELMAR_ASSIGN(std::string address, NormServer(o.server));
  warnPlainHTTP(address);
  std::string token = o.token;
  if (token.empty()) {
    // One reader has to serve both prompts: a second one would miss password bytes already
    // buffered while reading the name.
    lineReader in(o.in);
    std::string name = o.name;
    if (name.empty()) {
      PrintErr(i18n::T("名字：", "Name: "));
      PELMAR_ASSIGN(std::string line, in.Line());
      name = base::TrimSpace(line);
    }
    PrintErr(i18n::T("密码：", "Password: "));
    std::string password;
    // A password typed at a console is kept exactly as Line returns it, while one from a pipe is
    // trimmed at both ends.
    if (platform::IsConsole(o.in)) {
      PELMAR_ASSIGN(password, platform::WithoutEcho(o.in, [&] { return in.Line(); }));
      // With echo off the user's Enter does not show, so the line is ended here.
      PrintErr("\n");
    } else {
      PELMAR_ASSIGN(std::string line, in.Line());
      password = base::TrimSpace(line);
    }
    PELMAR_ASSIGN(token, signIn(address, name, password));
  }
  Target t;
  t.Server = address;
  t.Token = token;
  // Proves the token, given or just issued, before anything is stored: a refusal returns here and
  // leaves the store as it was.
  PELMAR_ASSIGN(meInfo who, t.me());
  // Saving writes the whole map, so the store is loaded first to keep the sign-ins to other
  // servers. A repeated login replaces the token for that address.
  RemoteStore store = LoadRemoteStore();
  store.servers[address] = token;
  store.defaultServer = address;
  PELMAR_TRY(store.save());
  PrintErr(
      i18n::Tf("  ✓ 已登录 %s（%s，%s）\n", "  ✓ Signed in to %s (%s, %s)\n", address, who.user.name, who.user.role));
  PrintErr(i18n::T("  下一步：pelmar projects 看有哪些项目，pelmar clone <项目> 把代码拉到这台电脑\n",
                   "  Next: pelmar projects lists the projects; pelmar clone <project> brings one's code to this "
                   "computer\n"));
  return base::Ok();
}

base::Status Logout(const std::string& server) {
  RemoteStore store = LoadRemoteStore();
  std::string address = store.defaultServer;
  if (!server.empty()) {
    PELMAR_ASSIGN(address, NormServer(server));
  }
  // With no argument and no default, address is empty and no such key is expected, so this reports
  // an error instead of saving an unchanged store.
  if (!store.servers.contains(address))
    return i18n::KindErrorf(base::Kind::kNotExist, "没有登录过 %s", "Not signed in to %s", address);
  store.servers.erase(address);
  // Signing out of the default server leaves no default, even if other servers remain; signing out
  // of another one keeps it.
  if (store.defaultServer == address) store.defaultServer.clear();
  PELMAR_TRY(store.save());
  PrintErr(i18n::Tf("  ✓ 已退出 %s（服务器上这个令牌还在，要作废去 设置 → 账号 删掉）\n",
                    "  ✓ Signed out of %s (the token still exists on the server; delete it in Settings → Account to "
                    "revoke it)\n",
                    address));
  return base::Ok();
}

base::Status Whoami() {
  PELMAR_ASSIGN(Target t, ResolveTarget());
  // The local case is answered from the resolved target alone, without asking who the user is.
  if (!t.remote()) {
    Print(i18n::Tf("本机的 Pelmar（%s）\n", "Pelmar on this computer (%s)\n", t.local));
    return base::Ok();
  }
  PELMAR_ASSIGN(meInfo who, t.me());
  Print(base::Format("%s · %s（%s，%s）\n", t.Server, who.user.name, who.user.role,
                     who.backend ? i18n::T("能改后台", "can change the back office")
                                 : i18n::T("不能改后台", "can't change the back office")));
  if (!t.Project.empty()) Print(i18n::Tf("项目：%s\n", "Project: %s\n", t.Project));
  return base::Ok();
}

base::Status Projects() {
  PELMAR_ASSIGN(Target t, DefaultServer());
  PELMAR_ASSIGN(std::vector<remoteProject> list, t.projects());
  for (const remoteProject& p : list) {
    std::string id = p.id;
    // Short ids are padded to 28 bytes so the names line up: "p-orders" gets 20 spaces plus the
    // separator. A longer id is printed whole and just pushes its name to the right.
    if (id.size() < 28) id.append(28 - id.size(), ' ');
    Print(id + " " + p.name + "\n");
  }
  return base::Ok();
}

}  // namespace pelmar::cli
