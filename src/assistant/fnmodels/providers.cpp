#include "assistant/fnmodels/providers.h"

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include "assistant/models/cli_catalog.h"
#include "assistant/models/settings.h"
#include "base/clock.h"
#include "base/format.h"
#include "config/config.h"
#include "httpc/client.h"
#include "httpc/policy.h"
#include "i18n/i18n.h"

namespace pelmar::assistant::fnmodels {

namespace bj = boost::json;

namespace {

bool isCLI(std::string_view id) { return id == "claude-code" || id == "codex"; }

std::string cliName(const std::string& id) {
  const CLIAgent* a = FindCLIAgent(id);
  return a ? a->name : id;
}

bj::object modelEntry(const config::LLM& m, bool cli) {
  return bj::object{{"id", m.ID},
                    {"model", m.Model},
                    {"name", m.Name.empty() ? m.Model : m.Name},
                    {"api", m.Api},
                    {"web_search", cli || m.WebSearch}};
}

bj::object entry(const std::string& id, const std::string& name, const std::string& kind, const std::string& api,
                 const std::string& baseURL, bool builtin, bj::array models, const std::string& error,
                 const std::set<std::string>& disabled) {
  bool enabled = !disabled.count(id);
  return bj::object{{"id", id},
                    {"name", name},
                    {"kind", kind},
                    {"api", api},
                    {"base_url", baseURL},
                    {"builtin", builtin},
                    {"models", std::move(models)},
                    {"enabled", enabled},
                    {"ready", enabled && error.empty()},
                    {"error", error}};
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path with every %XX escape decoded, repeatedly, so that an escape that
// decodes to another escape cannot hide a "..".
std::string decoded(std::string s) {
  for (int round = 0; round < 4; ++round) {
    std::string out;
    bool changed = false;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) >= 0 &&
          hexDigit(s[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
        i += 2;
        changed = true;
      } else {
        out.push_back(s[i]);
      }
    }
    s = std::move(out);
    if (!changed) break;
  }
  return s;
}

bool badPath(const std::string& p) {
  return !base::HasPrefix(p, "/") || p.find("://") != std::string::npos || p.find("..") != std::string::npos ||
         p.find('\\') != std::string::npos;
}

}  // namespace

std::vector<bj::object> llmProviders(const base::Context& ctx, Registry& reg) {
  // The platform list, when stale; its error is the platform entry's.
  PlatformList refreshed = reg.RefreshLumbraModels(ctx, false);
  ModelSettings set = ModelSettingsOf(reg);
  auto disabledList = reg.DisabledProviders();
  std::set<std::string> disabled(disabledList.begin(), disabledList.end());

  // The models by provider, in the settings' order.
  std::map<std::string, bj::array> byProvider;
  std::vector<std::string> agents;
  for (const config::LLM& m : set.Models) {
    bool cli = isCLI(m.Provider);
    byProvider[m.Provider].push_back(modelEntry(m, cli));
    if (cli && std::find(agents.begin(), agents.end(), m.Provider) == agents.end()) agents.push_back(m.Provider);
  }
  auto modelsOf = [&](const std::string& id) {
    auto it = byProvider.find(id);
    return it == byProvider.end() ? bj::array{} : it->second;
  };

  std::vector<bj::object> out;
  // The platform, always first.
  {
    std::string error, base;
    auto ep = reg.ProviderEndpoint("lumbra");
    if (!ep.ok())
      error = ep.error().Message();
    else if (refreshed.err)
      error = refreshed.err->Message();
    if (ep.ok()) base = ep->BaseURL;
    out.push_back(entry("lumbra", i18n::T("lumbra 平台", "lumbra platform"), "api", "openai-completions", base, true,
                        modelsOf("lumbra"), error, disabled));
  }
  // The configured providers.
  for (const config::Provider& p : set.Providers) {
    std::string error;
    auto ep = reg.ProviderEndpoint(p.ID);
    if (!ep.ok())
      error = ep.error().Message();
    else if (ep->Key().empty())
      error = i18n::T("缺 API Key", "No API key");
    out.push_back(entry(p.ID, p.Name, "api", p.Api, p.BaseURL, false, modelsOf(p.ID), error, disabled));
  }
  // The command-line agents that offer models, claude-code before codex.
  for (const char* id : {"claude-code", "codex"})
    if (std::find(agents.begin(), agents.end(), id) != agents.end())
      out.push_back(entry(id, cliName(id), "cli", "", "", false, modelsOf(id), "", disabled));
  return out;
}

base::Status CheckFetchPath(const std::string& path) {
  if (!badPath(path) && !badPath(decoded(path))) return base::Ok();
  return i18n::KindErrorf(base::Kind::kInvalid,
                          "ctx.llm.fetch 的路径要以 / 开头，接在服务商地址后面（比如 '/responses'）：%q",
                          "ctx.llm.fetch's path must start with / and is appended to the provider's URL (e.g. "
                          "'/responses'): %q",
                          path);
}

base::Result<localfn::FetchResponse> llmFetch(const base::Context& ctx, Registry& reg, const std::string& provider,
                                             const localfn::FetchRequest& req, const Sender& send) {
  // A command-line agent has no address.
  if (isCLI(provider))
    return i18n::KindErrorf(base::Kind::kInvalid,
                            "「%s」是本机的 agent，没有接口地址，ctx.llm.fetch 用不了：换一个 kind 是 api 的服务商",
                            "\"%s\" is a local agent with no API endpoint, so ctx.llm.fetch can't use it: pick a "
                            "provider whose kind is api",
                            cliName(provider));
  PELMAR_ASSIGN(config::Provider ep, reg.ProviderEndpoint(provider));
  PELMAR_TRY(CheckFetchPath(req.URL));

  // The address and the key.
  std::string base = ep.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string key = ep.Key();
  if (key.empty())
    return i18n::KindErrorf(base::Kind::kInvalid, "服务商「%s」缺 API Key：到 设置 → 模型 里填",
                            "Provider \"%s\" has no API key: add it in Settings → Models", ep.Name);

  // The function's headers, never its credentials.
  localfn::FetchRequest out = req;
  out.URL = base + req.URL;
  out.Headers.clear();
  for (const auto& [name, value] : req.Headers) {
    std::string lower = base::ToLower(name);
    if (lower == "authorization" || lower == "x-api-key") continue;
    out.Headers[name] = value;
  }
  if (ep.Api == "anthropic-messages" && provider != "lumbra")
    out.Headers["x-api-key"] = key;
  else
    out.Headers["authorization"] = "Bearer " + key;
  return send(ctx, out);
}

// --- The service's sender ---------------------------------------------------------

namespace {

constexpr size_t kMaxBody = 10u << 20;
constexpr auto kWhole = std::chrono::seconds(90);
constexpr auto kHead = std::chrono::seconds(120);
constexpr auto kIdle = std::chrono::seconds(60);

// The host of an http or https address, without port or brackets; empty
// when the address is neither.
std::string hostOf(const std::string& url, bool* ok) {
  std::string lower = base::ToLower(url);
  size_t start;
  if (base::HasPrefix(lower, "http://"))
    start = 7;
  else if (base::HasPrefix(lower, "https://"))
    start = 8;
  else {
    *ok = false;
    return "";
  }
  *ok = true;
  size_t end = url.find_first_of("/?#", start);
  std::string auth = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (size_t at = auth.rfind('@'); at != std::string::npos) auth = auth.substr(at + 1);
  if (base::HasPrefix(auth, "[")) {
    size_t close = auth.find(']');
    return close == std::string::npos ? auth : auth.substr(1, close - 1);
  }
  if (size_t colon = auth.find(':'); colon != std::string::npos) auth = auth.substr(0, colon);
  return auth;
}

std::map<std::string, std::string> lowerHeaders(const httpc::Header& h) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : h.Fields()) {
    auto& slot = out[base::ToLower(k)];
    slot = slot.empty() ? v : slot + ", " + v;
  }
  return out;
}

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

const base::Error& errFull() {
  static const base::SentinelTag tag{"body full"};
  static const base::Error e = base::Error::Sentinel(&tag, base::Kind::kTooLarge, base::Text::Plain("full"));
  return e;
}

// The client of provider requests. The key goes only where the provider's
// address says: a redirect never carries "x-api-key" (the client itself drops
// Authorization when a redirect leaves the site).
httpc::Client providerClient(std::chrono::milliseconds limit, bool allowPrivate) {
  httpc::ClientOptions o;
  o.redirectDrop = {"x-api-key"};
  return httpc::newFetchClient(limit, allowPrivate, std::move(o));
}

// A streamed body that gives up after kIdle without data.
class idleReader : public base::Reader {
 public:
  idleReader(std::unique_ptr<base::Reader> in, base::Context child, base::Context parent)
      : in_(std::move(in)), child_(std::move(child)), parent_(std::move(parent)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto idle = std::make_shared<std::atomic<bool>>(false);
    base::Context child = child_;
    base::Timer t = base::SystemClock().AfterFunc(child_, kIdle, [child, idle] {
      idle->store(true);
      child.Cancel();
    });
    auto r = in_->Read(buf, n);
    t.Stop();
    if (!r.ok() && idle->load() && !parent_.Done())
      return i18n::KindErrorf(base::Kind::kTimeout, "连续 %d 秒没收到数据，断开了", "No data for %d seconds, gave up",
                              static_cast<int64_t>(kIdle.count()));
    return r;
  }

 private:
  std::unique_ptr<base::Reader> in_;
  base::Context child_, parent_;
};

}  // namespace

Sender FetchSender(bool allowPrivate) {
  return [allowPrivate](const base::Context& ctx, const localfn::FetchRequest& req)
             -> base::Result<localfn::FetchResponse> {
    bool ok = false;
    std::string host = hostOf(req.URL, &ok);
    if (!ok)
      return i18n::KindErrorf(base::Kind::kInvalid, "只能请求 http / https 地址：%q",
                              "Only http / https URLs can be requested: %q", req.URL);
    PELMAR_TRY(httpc::checkTarget(host, allowPrivate));

    httpc::Request hr;
    hr.method = req.Method.empty() ? "GET" : req.Method;
    hr.url = req.URL;
    bool agent = false;
    for (const auto& [k, v] : req.Headers) {
      hr.header.Set(k, v);
      if (base::ToLower(k) == "user-agent") agent = true;
    }
    if (!agent) hr.header.Set("user-agent", "Velmont-local-function");
    if (!req.BodyFile.empty()) {
      int fd = ::open(req.BodyFile.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return base::FromErrno(errno, "open " + req.BodyFile);
      hr.bodyReader = std::make_shared<base::FdReader>(base::Fd(fd));
      hr.bodySize = req.BodySize;
    } else {
      hr.body = req.Body;
    }

    localfn::FetchResponse res;
    const auto start = std::chrono::steady_clock::now();
    if (req.Stream) {
      // The head must come within its limit; the body then takes as long as
      // the caller reads it, as long as data keeps coming.
      base::Context child = base::Context::WithCancel(ctx);
      auto timedOut = std::make_shared<std::atomic<bool>>(false);
      base::Timer timer = base::SystemClock().AfterFunc(child, kHead, [child, timedOut] {
        timedOut->store(true);
        child.Cancel();
      });
      auto opened = providerClient(std::chrono::milliseconds(0), allowPrivate).Open(child, hr);
      timer.Stop();
      if (!opened.ok()) {
        if (timedOut->load() && !ctx.Done())
          return i18n::KindErrorf(base::Kind::kTimeout, "等了 %d 秒没有响应", "No response after %d seconds",
                                  static_cast<int64_t>(kHead.count()));
        return opened.error();
      }
      res.Status = opened->response.status;
      res.StatusText = opened->response.reason;
      res.URL = opened->response.url;
      res.Headers = lowerHeaders(opened->response.header);
      res.TTFBMs = msSince(start);
      res.Stream = std::make_shared<idleReader>(std::move(opened->body), child, ctx);
      return res;
    }
    httpc::Client c = providerClient(kWhole, allowPrivate);
    std::string body;
    bool truncated = false;
    httpc::BodySink sink;
    sink.onHead = [&](const httpc::Response& head) {
      res.TTFBMs = msSince(start);
      res.Status = head.status;
      res.StatusText = head.reason;
      res.URL = head.url.empty() ? req.URL : head.url;
      res.Headers = lowerHeaders(head.header);
      return base::Ok();
    };
    sink.onData = [&](std::string_view b) -> base::Status {
      if (body.size() + b.size() > kMaxBody) {
        body.append(b.substr(0, kMaxBody - body.size()));
        truncated = true;
        return errFull();
      }
      body.append(b);
      return base::Ok();
    };
    auto r = c.Stream(ctx, hr, sink);
    if (!r.ok() && !(truncated && base::Is(r.error(), errFull()))) return r.error();
    res.TotalMs = msSince(start);
    if (r.ok() && !r->url.empty()) res.URL = r->url;
    res.Body = std::move(body);
    res.Truncated = truncated;
    return res;
  };
}

}  // namespace pelmar::assistant::fnmodels
