/*
 * Finds a project's plugin folders, checks ids, splits item references and reads plugin.json.
 * ValidID is the shared gate: IDs applies it to folder names on disk and Split to the part before
 * the slash, while ReadMeta takes its id unchecked. Localized turns one JSON value into two texts,
 * and ReadMeta runs it for the name and the description.
 */
#include "plugin/plugin.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"

namespace pelmar::plugin {

namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }

// True when the path names an entry of any type (links are not followed).
bool present(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

bool ValidID(std::string_view id) {
  // The length test comes first, so id[0] is read only when there are at least two characters.
  if (id.size() < 2 || id.size() > 20 || !lower(id[0])) return false;
  for (char c : id.substr(1))
    if (!lower(c) && !digit(c)) return false;
  return true;
}

std::vector<std::string> IDs(const std::string& root) {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::path dir = fs::path(root) / "plugins";
  // A missing plugins folder sets ec at once and skips the loop; a failed increment ends it with
  // the ids gathered so far. The separate sec lets one entry that can't be examined be skipped
  // without stopping the walk.
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code sec;
    // A link to a folder is not a plugin folder: only real folders count.
    if (!it->is_directory(sec) || it->is_symlink(sec)) continue;
    if (!ValidID(name) || !present(it->path() / "plugin.json")) continue;
    ids.push_back(std::move(name));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

SplitName Split(std::string_view name) {
  size_t slash = name.find('/');
  if (slash == std::string_view::npos) return {"", std::string(name), true};
  std::string_view id = name.substr(0, slash);
  std::string_view rest = name.substr(slash + 1);
  if (ValidID(id) && !rest.empty() && rest.find('/') == std::string_view::npos)
    return {std::string(id), std::string(rest), true};
  return {"", "", false};
}

Texts Localized(const bj::value& raw) {
  if (raw.is_string()) {
    std::string t(raw.get_string());
    return {t, t};
  }
  if (!raw.is_object()) return {};
  std::string zh, en;
  for (const auto& kv : raw.get_object()) {
    // A non-text value voids the whole object even under a key other than zh and en, so
    // {"en":"Shop","x":1} gives two empty texts.
    if (!kv.value().is_string()) return {};
    if (kv.key() == "zh") zh = std::string(kv.value().get_string());
    if (kv.key() == "en") en = std::string(kv.value().get_string());
  }
  return {zh.empty() ? en : zh, en.empty() ? zh : en};
}

base::Status ReadMeta(const std::string& folder, const std::string& id, Meta* out) {
  *out = Meta{id, {id, id}, {}, 0};
  PELMAR_ASSIGN(std::string text, base::ReadFile(fs::path(folder) / "plugin.json"));
  PELMAR_ASSIGN(bj::value doc, base::json::Parse(text));
  if (doc.is_null()) return base::Ok();  // a null document sets nothing
  if (!doc.is_object())
    return base::Invalid(
        base::Format("plugin.json: the content must be a JSON object, not %s", std::string(bj::to_string(doc.kind()))));
  const bj::object& obj = doc.get_object();
  // Kept in a local until the checks are over: a bad min_pelmar_api returns before *out is touched
  // again, so a name given beside it is not taken over.
  int64_t minAPI = 0;
  if (const bj::value* v = obj.if_contains("min_pelmar_api"); v && !v->is_null()) {
    if (v->is_int64()) {
      minAPI = v->get_int64();
    } else if (v->is_uint64()) {
      minAPI = static_cast<int64_t>(v->get_uint64());
    } else if (v->is_double() && std::trunc(v->get_double()) == v->get_double()) {
      minAPI = static_cast<int64_t>(v->get_double());
    } else {
      return base::Invalid(
          base::Format("plugin.json: min_pelmar_api must be an integer, not %s", base::json::Write(*v)));
    }
  }
  const bj::value* name = obj.if_contains("name");
  const bj::value* desc = obj.if_contains("description");
  Texts n = Localized(name ? *name : bj::value());
  // Localized leaves zh empty only when en is empty too, so testing zh alone is enough to keep the
  // id as the name.
  if (!n.zh.empty()) out->Name = n;
  out->Description = Localized(desc ? *desc : bj::value());
  out->MinAPI = minAPI;
  return base::Ok();
}

}  // namespace pelmar::plugin
