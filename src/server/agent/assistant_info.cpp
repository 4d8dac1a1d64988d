#include "server/agent/assistant_info.h"

#include <map>
#include <mutex>
#include <optional>

#include "base/file.h"
#include "base/json.h"
#include "base/json_same.h"
#include "brand/brand.h"
#include "i18n/i18n.h"
#include "platform/changes.h"
#include "server/family.h"
#include "server/handler_names.h"

namespace pelmar::server::agent {

namespace bj = boost::json;

assistantInfo defaultAssistant() {
  assistantInfo a;
  a.Intro = i18n::T(
      "告诉我你想要什么工具，我在这个项目里把它做出来：页面、数据表、脚本、定时任务。做好的东西都留在这里，按钮点了直接"
      "跑。",
      "Tell me what tool you need and I'll build it in this project: pages, tables, scripts, schedules. "
      "What I build stays here, and its buttons run right away.");
  a.Suggestions = {
      i18n::T("这个项目现在有什么？", "What's in this project right now?"),
      i18n::T("做一个记录客户跟进的页面，能按状态筛选",
              "Make a page for tracking customer follow-ups, filterable by status"),
      i18n::T("每天早上 9 点，检查几个网站的 SSL 证书到期时间",
              "Every morning at 9, check when the SSL certificates of a few sites expire"),
  };
  return a;
}

namespace {

// The interface language's code, then the other one.
std::pair<const char*, const char*> languageOrder() {
  return i18n::En() ? std::pair{"en", "zh"} : std::pair{"zh", "en"};
}

// A JSON array of strings as a list; none for any other value.
std::optional<std::vector<std::string>> stringList(const bj::value* v) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const bj::value& item : v->get_array()) {
    if (!item.is_string()) return std::nullopt;
    out.emplace_back(item.get_string());
  }
  return out;
}

}  // namespace

std::string localizedText(const bj::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  const bj::object* o = v.if_object();
  if (!o) return "";
  // An object whose entries are not all texts does not read as one.
  for (const auto& kv : *o)
    if (!kv.value().is_string()) return "";
  const auto [first, second] = languageOrder();
  for (const char* code : {first, second, "zh-CN"})
    if (const bj::value* e = o->if_contains(code); e && !e->get_string().empty()) return std::string(e->get_string());
  return "";
}

std::optional<std::vector<std::string>> localizedList(const bj::value& v) {
  if (v.is_array()) return stringList(&v);
  const bj::object* o = v.if_object();
  if (!o) return std::nullopt;
  std::map<std::string, std::vector<std::string>> lists;
  for (const auto& kv : *o) {
    auto list = stringList(&kv.value());
    if (!list) return std::nullopt;  // not an object from language code to list
    lists[std::string(kv.key())] = std::move(*list);
  }
  const auto [first, second] = languageOrder();
  for (const char* code : {first, second})
    if (auto it = lists.find(code); it != lists.end() && !it->second.empty()) return it->second;
  return std::nullopt;
}

void applyAssistant(assistantInfo& info, const bj::value& override_) {
  const bj::object* o = override_.if_object();
  if (!o) return;
  if (const bj::value* v = o->if_contains("name"))
    if (std::string t = localizedText(*v); !t.empty()) info.Name = std::move(t);
  if (const bj::value* v = o->if_contains("intro"))
    if (std::string t = localizedText(*v); !t.empty()) info.Intro = std::move(t);
  if (const bj::value* v = o->if_contains("suggestions"))
    if (auto list = localizedList(*v); list && !list->empty()) info.Suggestions = std::move(*list);
}

namespace {

// The "assistant" member of the first of the folder's settings files that has
// one; none when neither has.
std::optional<bj::value> assistantMember(const std::string& projectDir) {
  for (const char* name : {"pelmar.json", "velmont.json"}) {
    auto text = base::ReadFile(projectDir + "/" + name);
    if (!text.ok()) continue;
    auto doc = base::json::Parse(*text);
    if (!doc.ok() || !doc->is_object()) continue;
    const bj::value* a = doc->get_object().if_contains("assistant");
    if (!a || a->is_null()) continue;  // a value of another form stops here and changes nothing
    return *a;
  }
  return std::nullopt;
}

// The member as last read per folder. Every status answer asks for it, so the
// files are read again only when the folder changed since
// (platform::Changes): an edit is seen at the next answer.
struct keptMember {
  uint64_t generation = 0;
  std::optional<bj::value> member;
};
constexpr size_t kKeptFolders = 256;  // a bound for servers with many projects
std::mutex keptMu;
std::map<std::string, keptMember>& kept() {  // by folder; guarded by keptMu
  static auto* folders = new std::map<std::string, keptMember>;
  return *folders;
}

// The member; *validAt is a generation at which it was the files' content
// (0: none, without watching).
std::optional<bj::value> currentMember(const std::string& projectDir, uint64_t* validAt) {
  platform::Changes& changes = platform::Changes::Shared();
  if (const uint64_t now = changes.Current(); now != 0) {
    std::lock_guard<std::mutex> lock(keptMu);
    auto it = kept().find(projectDir);
    if (it != kept().end() && it->second.generation == now) {
      *validAt = now;
      return it->second.member;
    }
  }
  const uint64_t generation = changes.Watch(projectDir + "/pelmar.json");
  std::optional<bj::value> member = assistantMember(projectDir);
  if (generation != 0) {
    std::lock_guard<std::mutex> lock(keptMu);
    if (kept().size() >= kKeptFolders) kept().clear();
    kept()[projectDir] = keptMember{generation, member};
  }
  *validAt = generation;
  return member;
}

assistantInfo makeAssistant(const std::string& projectDir, const std::optional<bj::value>& edition, uint64_t* validAt) {
  assistantInfo info = defaultAssistant();
  if (auto member = currentMember(projectDir, validAt)) applyAssistant(info, *member);
  if (edition) applyAssistant(info, *edition);
  return info;
}

bool sameEdition(const std::optional<bj::value>& a, const std::optional<bj::value>& b) {
  return a.has_value() == b.has_value() && (!a || base::json::SameJSON(*a, *b));
}

// The status answer's member as this thread made it last. It is made again
// when the folder's settings files may have changed since (their
// generation), or the folder, the interface language or the edition's value
// is another; the built-in texts have no brand name for a rename to change.
struct madeStatus {
  std::string dir;
  uint64_t generation = 0;  // 0: never made
  bool english = false;
  std::optional<bj::value> edition;
  bj::value value;
  uint64_t serial = 0;  // moves with every value this thread makes
};

}  // namespace

const bj::value& keptAssistantStatus(const std::string& projectDir, const std::optional<bj::value>& edition,
                                     uint64_t* serial) {
  thread_local madeStatus made;
  const bool english = i18n::En();
  const uint64_t now = platform::Changes::Shared().Current();
  if (!(now != 0 && made.generation == now && made.english == english && made.dir == projectDir &&
        sameEdition(made.edition, edition))) {
    uint64_t validAt = 0;
    bj::value v = base::json::ToValue(makeAssistant(projectDir, edition, &validAt));
    made = madeStatus{projectDir, validAt, english, edition, std::move(v), made.serial + 1};
  }
  if (serial) *serial = made.serial;
  return made.value;
}

bj::value assistantStatus(const std::string& projectDir, const std::optional<bj::value>& edition) {
  return keptAssistantStatus(projectDir, edition);
}

assistantInfo projectAssistant(const std::string& projectDir, const std::optional<bj::value>& edition) {
  uint64_t validAt = 0;
  return makeAssistant(projectDir, edition, &validAt);
}

assistantInfo projectAssistant(const std::string& projectDir) {
  return projectAssistant(projectDir, brand::CurrentEdition().Assistant);
}

void registerAssistantInfo(Registry& r) {
  r.keptStatus[kProjectAssistant] = [](const Server& s, const http::Request&) -> KeptStatusValue {
    uint64_t serial = 0;
    const bj::value& v = keptAssistantStatus(projectWS(s).Dir, brand::CurrentEdition().Assistant, &serial);
    return KeptStatusValue{&v, serial};
  };
}

}  // namespace pelmar::server::agent
