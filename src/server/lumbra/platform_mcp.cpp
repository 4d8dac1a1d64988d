// The platform's MCP servers as built-in servers of the MCP hub.
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/log.h"
#include "brand/endpoints.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/host.h"
#include "lumbra/lumbra.h"
#include "lumbra/regions.h"
#include "lumbra/token.h"
#include "mcphub/hub.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/lumbra/platform_family.h"

namespace pelmar::server::lumbra {

namespace {

constexpr size_t kMaxServerName = 32;

// The hub asks for the host's token before each request; an ended sign-in
// says where to renew it.
std::function<base::Result<std::string>(const base::Context&)> tokenOf(const std::string& host) {
  return [host](const base::Context&) -> base::Result<std::string> {
    auto token = pelmar::lumbra::ReadToken(host);
    if (!token.ok() && (base::Is(token.error(), pelmar::lumbra::ErrNotConnected()) ||
                        base::Is(token.error(), pelmar::lumbra::ErrReconnectRequired())))
      return i18n::KindErrorf(base::Kind::kNotConnected, "lumbra 的授权失效了：到 设置 → 连接 里重新连接 %s",
                              "The lumbra connection has expired: reconnect %s in Settings → Connections", host);
    return token;
  };
}

bool offersMCP(const std::string& host) {
  return !host.empty() && pelmar::lumbra::Connected(host) && pelmar::lumbra::Has(host, "mcp");
}

void setLumbraMCP(const Server& s, const std::string& name, const std::string& host, const std::string& primary) {
  std::shared_ptr<mcphub::Managed> record;
  if (offersMCP(host)) {
    record = std::make_shared<mcphub::Managed>();
    record->URL = host + "/api/mcp";
    record->Token = tokenOf(host);
    record->FuncsOnly = !primary.empty();
    record->Primary = primary;
    record->Region = host;
  }
  if (auto st = mcpHubOf(s)->SetManaged(name, record); !st.ok())
    base::Logf("设置 %s MCP 失败：%v", name, st.error().Message());
}

// The text with every byte that a server name may not hold (anything but an
// ASCII letter, digit, _ or -) turned into "-".
std::string nameChars(std::string s) {
  for (char& c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '-';
  return s;
}

// The host of "host:port" or "[v6]:port", without the port.
std::string withoutPort(const std::string& hostPort) {
  if (!hostPort.empty() && hostPort.front() == '[') return hostPort.substr(0, hostPort.find(']') + 1);
  return hostPort.substr(0, hostPort.find(':'));
}

}  // namespace

std::string lumbraMCPName(const std::string& host) {
  const std::string norm = pelmar::lumbra::NormHost(host);
  const std::string bare = brand::WithoutScheme(norm);
  const std::vector<pelmar::lumbra::Cluster> rows = pelmar::lumbra::AllClusters();
  std::string name = "lumbra-" + nameChars(bare);
  for (size_t i = 0; i < rows.size() && i < 3; ++i) {
    if (rows[i].Custom || pelmar::lumbra::NormHost(rows[i].Host) != norm) continue;
    if (i == 2) return "quendor";
    name = nameChars(withoutPort(bare));
    break;
  }
  // The hub refuses a name that breaks its rule (longer than 32, say), which
  // would leave the region without its server and every later save of
  // mcp.json refused.
  if (name.empty() || name.size() > kMaxServerName) name = "lumbra-" + base::SHA256Hex(norm).substr(0, 16);
  return name;
}

void ensureLumbraMCP(const Server& s) {
  // The configured host first, then every region in its order.
  std::string configured = pelmar::lumbra::NormHost(configOf(s)->Current()->Lumbra);
  if (configured.empty()) configured = pelmar::lumbra::DefaultHost();
  const std::vector<pelmar::lumbra::Cluster> rows = pelmar::lumbra::AllClusters();
  std::string primary;
  if (offersMCP(configured)) {
    primary = configured;
  } else {
    for (const pelmar::lumbra::Cluster& c : rows)
      if (offersMCP(c.Host)) {
        primary = c.Host;
        break;
      }
  }
  setLumbraMCP(s, "lumbra", primary, "");
  for (const pelmar::lumbra::Cluster& c : rows) setLumbraMCP(s, lumbraMCPName(c.Host), c.Host, "lumbra");
}

void registerLumbra(Registry& r) {
  r.attach[kEnsureLumbraMCP] = [](const Server& s) -> base::Status {
    ensureLumbraMCP(s);
    return base::Ok();
  };
  registerLogin(r);
  registerFeedback(r);
  registerMainView(r);
}

}  // namespace pelmar::server::lumbra
