// Chat-bot notifications: the template language and the post.

#include "base/format.h"
#include "base/json.h"
#include "httpc/client.h"
#include "i18n/i18n.h"
#include "inbox/inbox.h"
#include "inbox/internal.h"

namespace pelmar::inbox {

namespace bj = boost::json;

namespace {

constexpr size_t kErrorBodyBytes = 300;
constexpr auto kSendTimeout = std::chrono::seconds(15);

// White space as a regular expression's \s means it.
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Replaces every {{ path }} of tmpl (\{\{\s*([^{}\s]+)\s*\}\}) with the
// value at that path of data, or with text for the path "text" when text is
// given. Everything else stays as written.
std::string render(std::string_view tmpl, const bj::value& data, const std::string* text) {
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '{') {
      size_t j = i + 2;
      while (j < tmpl.size() && space(tmpl[j])) ++j;
      const size_t start = j;
      while (j < tmpl.size() && tmpl[j] != '{' && tmpl[j] != '}' && !space(tmpl[j])) ++j;
      const size_t end = j;
      while (j < tmpl.size() && space(tmpl[j])) ++j;
      if (end > start && j + 1 < tmpl.size() && tmpl[j] == '}' && tmpl[j + 1] == '}') {
        const std::string_view path = tmpl.substr(start, end - start);
        if (text && path == "text")
          out += *text;
        else
          out += stringify(Lookup(data, path));
        i = j + 2;
        continue;
      }
    }
    out += tmpl[i++];
  }
  return out;
}

void walk(bj::value& v, const bj::value& data, const std::string& text) {
  if (auto* s = v.if_string()) {
    *s = render(std::string_view(*s), data, &text);
  } else if (auto* a = v.if_array()) {
    for (auto& e : *a) walk(e, data, text);
  } else if (auto* o = v.if_object()) {
    for (auto& kv : *o) walk(kv.value(), data, text);
  }
}

}  // namespace

base::Result<std::string> RenderNotify(const NotifyDef& rule, const Event& e) {
  const bj::value data = EventData(e);
  const std::string text = render(rule.Text, data, nullptr);
  if (rule.Body.empty()) return base::json::Write(bj::object{{"text", text}});
  PELMAR_ASSIGN(bj::value body, base::json::Parse(rule.Body));
  walk(body, data, text);
  return base::json::Write(internal::plain(body), {.sort_keys = true});
}

base::Status SendNotify(const base::Context& ctx, const SecretLookup& lookup, const NotifyDef& rule, const Event& e) {
  // The address, from the secret.
  const std::string name = base::HasPrefix(rule.To, "secret:") ? rule.To.substr(7) : rule.To;
  std::optional<std::string> value = lookup ? lookup(name) : std::nullopt;
  const std::string addr = value ? base::TrimSpace(*value) : "";
  if (addr.empty())
    return i18n::Errorf("没有密钥 %s：到 设置 → 密钥 里加上机器人的 webhook 地址",
                        "Secret %s is missing: add the bot's webhook URL in Settings → Secrets", name);
  // The secret holds a web address.
  if (!base::HasPrefix(addr, "https://") && !base::HasPrefix(addr, "http://"))
    return i18n::Errorf("密钥 %s 不是一个网址", "Secret %s isn't a URL", name);
  // The message.
  PELMAR_ASSIGN(std::string body, RenderNotify(rule, e));
  // The post. The address is the secret itself (bots' addresses carry
  // their keys), so a failure names only what went wrong and the secret.
  httpc::Request req;
  req.method = "POST";
  req.url = addr;
  req.header.Set("Content-Type", "application/json");
  req.body = std::move(body);
  static const httpc::Client client = httpc::NewClient(kSendTimeout);
  auto opened = client.Open(ctx, req);
  if (!opened.ok()) {
    const base::Error& err = opened.error();
    const std::string why = err.cause() ? err.cause()->Message() : std::string("request failed");
    return base::Error(err.kind(), base::Text::Pair(base::Format("通知发送失败（密钥 %s）：%s", name, why),
                                                    base::Format("Notification failed (secret %s): %s", name, why)));
  }
  // Only a 2xx status is success.
  const int status = opened->response.status;
  if (status >= 200 && status <= 299) return {};
  std::string head(kErrorBodyBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = opened->body->Read(head.data() + got, head.size() - got);
    if (!n.ok() || *n == 0) break;
    got += *n;
  }
  head.resize(got);
  return i18n::Errorf("通知发送失败：HTTP %d %s", "Notification failed: HTTP %d %s", status, base::TrimSpace(head));
}

}  // namespace pelmar::inbox
