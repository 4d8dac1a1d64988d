// Inbox files, the registry of source types and the JSON helpers the
// package shares.

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "inbox/inbox.h"
#include "inbox/internal.h"
#include "jsondir/json_dir.h"

namespace pelmar::inbox {

namespace bj = boost::json;

namespace {

// What an inbox file holds; the sources' raw text is taken from the file
// itself afterwards.
struct sourceForm {
  std::string ID, Type;
};
// The pointer only selects the overload for its type; its value is never read.
constexpr auto JSONMembers(const sourceForm*) {
  using namespace pelmar::base::json;
  return Members(Member("id", &sourceForm::ID), Member("type", &sourceForm::Type));
}
struct fileForm {
  std::string Name;
  std::vector<sourceForm> Sources;
  std::string Handler;
  std::vector<NotifyDef> Notify;
  // Stays 0 when the file gives no keep_days, which Def::Keep turns into 7 days.
  int64_t KeepDays = 0;
};
constexpr auto JSONMembers(const fileForm*) {
  using namespace pelmar::base::json;
  return Members(Member("name", &fileForm::Name), Member("sources", &fileForm::Sources),
                 Member("handler", &fileForm::Handler), Member("notify", &fileForm::Notify),
                 Member("keep_days", &fileForm::KeepDays));
}

bool idChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// ^[A-Za-z0-9_-]{1,40}$
bool validSourceID(std::string_view id) {
  // all_of is true for an empty text, so emptiness needs its own test.
  return !id.empty() && id.size() <= 40 && std::all_of(id.begin(), id.end(), idChar);
}

// ^[A-Za-z0-9_./-]+\.[A-Za-z_$][A-Za-z0-9_$]*$: the function is what follows
// the last point, since it holds none.
bool validHandler(std::string_view h) {
  // "sub/leads.beta.receive" splits into "sub/leads.beta" and "receive". A last point at either
  // end leaves no file or no function and is refused, which also makes fn[0] below valid.
  const size_t dot = h.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == h.size()) return false;
  for (char c : h.substr(0, dot))
    if (!idChar(c) && c != '.' && c != '/') return false;
  const std::string_view fn = h.substr(dot + 1);
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; };
  if (!letter(fn[0])) return false;
  return std::all_of(fn.begin(), fn.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

const std::map<std::string, const SourceType*, std::less<>>& registry() {
  // Built at the first call and never freed, so it can still be read while other statics are
  // destroyed. std::less<> lets find take a string_view without building a string.
  static const auto* types = new std::map<std::string, const SourceType*, std::less<>>{
      {internal::webhookType().Type(), &internal::webhookType()}};
  return *types;
}

// --- A scanner over JSON text that has already parsed ----------------------

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  return i;
}

// Starts on the opening quote and gives the index just past the closing one. A backslash takes the
// next character with it, so an escaped quote doesn't end the string.
size_t skipString(std::string_view t, size_t i) {
  for (++i; i < t.size() && t[i] != '"'; ++i)
    if (t[i] == '\\') ++i;
  return i + 1;
}

size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    // One counter serves both kinds of bracket: text that has parsed has them properly paired.
    int depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      // Strings are jumped whole, so brackets inside them don't count: [ "]}" ] ends at its last
      // bracket.
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  // A number, true, false or null has no end mark of its own; it runs up to the delimiter, which
  // is left for the caller.
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']' && t[i] != ' ' && t[i] != '\t' && t[i] != '\n' &&
         t[i] != '\r')
    ++i;
  return i;
}

}  // namespace

namespace internal {

// Rebuilds the value recursively with integers as doubles and object keys ascending. Integers
// beyond 2^53 may be rounded by this.
bj::value plain(const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64:
    case bj::kind::uint64:
      return bj::value(v.to_number<double>());
    case bj::kind::array: {
      bj::array out;
      out.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) out.push_back(plain(e));
      return out;
    }
    case bj::kind::object: {
      std::vector<const bj::key_value_pair*> members;
      for (const auto& kv : v.get_object()) members.push_back(&kv);
      // A boost::json object keeps insertion order, so adding the members sorted is what orders
      // the result.
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      bj::object out;
      out.reserve(members.size());
      for (const auto* kv : members) out.emplace(kv->key(), plain(kv->value()));
      return out;
    }
    default:
      return v;
  }
}

// Gives one span per element of the array under key in the outermost object, or nothing when there
// is no such object, key or array. The spans point into text, which must outlive them. The text
// must have parsed already, since the scanner doesn't check syntax.
std::vector<std::string_view> arrayElementSpans(std::string_view text, std::string_view key) {
  size_t i = skipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return {};
  std::string_view exact, folded;
  bool haveExact = false, haveFolded = false;
  i = skipSpace(text, i + 1);
  while (i < text.size() && text[i] == '"') {
    // keyEnd is past the closing quote, so the length below drops both quotes: "id" at 0 gives
    // keyEnd 4 and 2 characters.
    const size_t keyEnd = skipString(text, i);
    // Keys in these files are plain names; an escaped key never matches.
    const std::string_view k = text.substr(i + 1, keyEnd - i - 2);
    i = skipSpace(text, keyEnd);
    if (i < text.size() && text[i] == ':') i = skipSpace(text, i + 1);
    const size_t valueEnd = skipValue(text, i);
    const std::string_view value = text.substr(i, valueEnd - i);
    if (k == key) {
      exact = value;
      haveExact = true;
    } else if (base::EqualFold(k, key)) {
      folded = value;
      haveFolded = true;
    }
    i = skipSpace(text, valueEnd);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  if (!haveExact && !haveFolded) return {};
  // The exact spelling wins over one that differs in case, whichever comes first; among equal
  // spellings the last one counts.
  const std::string_view arr = haveExact ? exact : folded;
  if (arr.empty() || arr[0] != '[') return {};
  std::vector<std::string_view> out;
  size_t j = skipSpace(arr, 1);
  while (j < arr.size() && arr[j] != ']') {
    const size_t end = skipValue(arr, j);
    out.push_back(arr.substr(j, end - j));
    j = skipSpace(arr, end);
    if (j < arr.size() && arr[j] == ',') j = skipSpace(arr, j + 1);
  }
  return out;
}

}  // namespace internal

// KeepDays 0 gives 168 hours, 30 gives 720, and 40000 is cut to 36500 days.
std::chrono::hours Def::Keep() const {
  // A century at most: a longer period would overflow the time arithmetic.
  return std::chrono::hours(24 * (KeepDays > 0 ? std::min<int64_t>(KeepDays, 36500) : 7));
}

// The pointer leads into Sources and is good only while that vector is unchanged. Ids compare with
// case.
const SourceDef* Def::Source(std::string_view id) const {
  for (const auto& s : Sources)
    if (s.ID == id) return &s;
  return nullptr;
}

const SourceType* LookupType(std::string_view name) {
  const auto& r = registry();
  auto it = r.find(name);
  return it == r.end() ? nullptr : it->second;
}

// dynamic_cast of null is null, so a result of LookupType can be passed on unchecked.
const PushSource* AsPush(const SourceType* type) { return dynamic_cast<const PushSource*>(type); }

std::vector<std::string> TypeNames() {
  std::vector<std::string> out;
  for (const auto& [name, type] : registry()) out.push_back(name);
  return out;
}

base::Result<Def> Parse(const std::string& id, const std::string& rel, std::string_view data) {
  // Gives each failure the kind kInvalid with its text unchanged, whatever kind the inner error
  // had.
  auto invalid = [](base::Error e) { return base::Error(base::Kind::kInvalid, e.text(), e); };
  // The object.
  fileForm f;
  auto parsed = base::json::Parse(data);
  // Bind runs only on text that parsed; a syntax error and a wrong member type end in the same
  // "malformed" message.
  base::Status st = parsed.ok() ? base::json::Bind(*parsed, f) : base::Status(parsed.error());
  if (!st.ok()) return invalid(i18n::Errorf("%s 格式不对：%w", "%s is malformed: %w", rel, st.error()));
  Def def;
  def.ID = id;  // 2.
  def.Name = f.Name;
  def.Handler = f.Handler;
  def.Notify = f.Notify;
  def.KeepDays = f.KeepDays;
  // fileForm keeps only id and type of a source, so its full text is cut from data and paired by
  // position. The spans are copied into strings because data belongs to the caller. A source
  // without a span gets "{}".
  const auto spans = internal::arrayElementSpans(data, "sources");
  for (size_t i = 0; i < f.Sources.size(); ++i)
    def.Sources.push_back({f.Sources[i].ID, f.Sources[i].Type, i < spans.size() ? std::string(spans[i]) : "{}"});

  // The handler.
  if (!validHandler(def.Handler))
    return invalid(i18n::Errorf("%s：handler 要写成 文件.函数（比如 leads.receive）",
                                "%s: handler must be file.function (e.g. leads.receive)", rel));
  // At least one source.
  if (def.Sources.empty())
    return invalid(i18n::Errorf("%s：sources 至少要有一个来源", "%s: sources needs at least one source", rel));
  // Each source.
  std::set<std::string> seen;
  for (const auto& s : def.Sources) {
    if (!validSourceID(s.ID))
      return invalid(i18n::Errorf("%s：来源的 id 只能用字母、数字、- 和 _（%q）",
                                  "%s: a source id may only use letters, digits, - and _ (%q)", rel, s.ID));
    // insert reports false for an id already seen. The comparison is by case, so "A" and "a" are
    // two sources.
    if (!seen.insert(s.ID).second)
      return invalid(i18n::Errorf("%s：来源 id %q 重复了", "%s: source id %q is used twice", rel, s.ID));
    const SourceType* type = LookupType(s.Type);
    if (!type)
      return invalid(i18n::Errorf("%s：这版 Pelmar 不认识来源类型 %q（现在支持：%s）",
                                  "%s: this Pelmar doesn't know source type %q (supported: %s)", rel, s.Type,
                                  base::Join(TypeNames(), ", ")));
    // The type checks its own keys in the raw text, so a new source type needs no change here.
    if (auto v = type->Validate(s.Raw); !v.ok())
      return invalid(i18n::Errorf("%s：来源 %s：%w", "%s: source %s: %w", rel, s.ID, v.error()));
  }
  // Each notify rule.
  for (size_t i = 0; i < def.Notify.size(); ++i) {
    const NotifyDef& n = def.Notify[i];
    const int no = static_cast<int>(i + 1);
    if (n.When != "received")
      return invalid(i18n::Errorf("%s：notify 第 %d 条的 when 现在只能是 received",
                                  "%s: notify #%d: when can only be received for now", rel, no));
    // The prefix is 7 characters long, so "secret:" alone is refused and "secret:B" passes.
    if (!base::HasPrefix(n.To, "secret:") || n.To.size() <= 7)
      return invalid(i18n::Errorf("%s：notify 第 %d 条的 to 要写 secret:<密钥名>（密钥里存机器人的 webhook 地址）",
                                  "%s: notify #%d: to must be secret:<name> (a secret holding the bot's webhook URL)",
                                  rel, no));
    if (base::TrimSpace(n.Text).empty())
      return invalid(i18n::Errorf("%s：notify 第 %d 条缺 text", "%s: notify #%d is missing text", rel, no));
    if (!n.Body.empty() && !base::json::Parse(n.Body).ok())
      return invalid(i18n::Errorf("%s：notify 第 %d 条的 body 不是 JSON", "%s: notify #%d: body isn't JSON", rel, no));
  }
  return def;
}

// One bad file doesn't stop the others: the result can hold definitions and an error together, so
// callers must look at both.
Inboxes parseInboxes(const std::string& projectDir) {
  Inboxes out;
  auto files = jsondir::readJSONDir(projectDir, "inboxes");
  if (!files.ok()) {
    out.error = files.error();
    return out;
  }
  std::vector<std::string> messages;
  for (const auto& f : *files) {
    // Key "leads" of plugin "crm" becomes "crm/leads", which keeps it apart from the project's own
    // "leads".
    const std::string id = f.Plugin.empty() ? f.Key : f.Plugin + "/" + f.Key;
    auto def = Parse(id, f.Rel, f.Data);
    if (def.ok())
      out.defs.push_back(std::move(*def));
    else
      messages.push_back(def.error().Message());
  }
  if (!messages.empty()) out.error = base::Error(base::Kind::kInvalid, base::Join(messages, "\n"));
  return out;
}

}  // namespace pelmar::inbox
