/*
 * Keeps named secret values in a table backed by one JSON file, with the process environment as
 * the fallback for names the table lacks. LoadSecrets makes a store, fills it with Read and
 * publishes it in an atomic shared pointer, through which Lookup and All then reach it. Set and
 * Delete change the table, write the whole file under the same lock and undo the change when the
 * write fails. Before the first load, Lookup reads the environment alone and All is empty.
 */
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "config/config.h"
#include "i18n/i18n.h"

namespace pelmar::config {
namespace bj = boost::json;

namespace {

// The store most recently loaded by LoadSecrets.
std::atomic<std::shared_ptr<Secrets>> g_current;

std::string envText(std::string_view name) { return base::Getenv(name); }

// An upper-case letter followed by 1 to 63 upper-case letters, digits or "_".
bool validName(std::string_view name) {
  if (name.size() < 2 || name.size() > 64) return false;
  // Plain ASCII ranges, so the locale has no effect on what counts as a letter.
  if (name[0] < 'A' || name[0] > 'Z') return false;
  for (char c : name.substr(1))
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

std::string hintOf(const std::string& value) {
  // Seven bytes or fewer show nothing; "12345678" becomes "…5678", so at least four bytes stay
  // hidden.
  if (value.size() <= 7) return "…";
  return "…" + value.substr(value.size() - 4);
}

}  // namespace

bj::value ToJSON(const SecretInfo& s) { return base::json::ToValue(s); }

Secrets::Secrets(std::string path) : path_(std::move(path)) {}

void Secrets::Read() {
  auto text = base::ReadFile(path_);
  if (!text.ok()) return;  // a missing or unreadable file leaves the table empty
  auto v = base::json::Parse(*text);
  if (!v.ok() || !v->is_object()) return;  // an undecodable file: likewise
  // Taken only after the file is read and parsed, so other callers do not wait for the disk.
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& kv : v->get_object())
    if (kv.value().is_string()) table_[std::string(kv.key())] = std::string(kv.value().get_string());
}

std::pair<std::string, bool> Secrets::Get(std::string_view name) const {
  {
    // An empty stored value counts as unset; the inner block releases the lock before the
    // environment is read.
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = table_.find(std::string(name)); it != table_.end() && !it->second.empty()) return {it->second, true};
  }
  std::string v = envText(name);
  return {v, !v.empty()};
}

std::vector<SecretInfo> Secrets::List(const std::vector<std::string>& envNames) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<SecretInfo> rows;
  std::set<std::string> seen;
  for (const auto& [name, value] : table_) {
    rows.push_back({name, hintOf(value), "velmont"});
    seen.insert(name);
  }
  for (const auto& name : envNames) {
    std::string v = envText(name);
    // Stored names are already in seen, so they win over the environment, and a name repeated in
    // envNames gives one row.
    if (v.empty() || seen.count(name)) continue;
    rows.push_back({name, hintOf(v), "env"});
    seen.insert(name);
  }
  std::sort(rows.begin(), rows.end(), [](const SecretInfo& a, const SecretInfo& b) { return a.Name < b.Name; });
  return rows;
}

base::Status Secrets::Set(std::string_view name, std::string_view value) {
  if (!validName(name))
    return i18n::New("名字用大写字母、数字和下划线，比如 PERPLEXITY_API_KEY",
                     "Use uppercase letters, digits and underscores, e.g. PERPLEXITY_API_KEY", base::Kind::kInvalid);
  if (value.empty()) return i18n::New("值是空的", "The value is empty", base::Kind::kInvalid);
  std::lock_guard<std::mutex> lock(mu_);
  std::string key(name);
  // Tells a replaced value from a new name, which the rollback must erase instead of restore.
  std::optional<std::string> before;
  if (auto it = table_.find(key); it != table_.end()) before = it->second;
  table_[key] = std::string(value);
  base::Status st = saveLocked();
  if (!st.ok()) {
    // The file kept its previous content; so does the table.
    if (before)
      table_[key] = std::move(*before);
    else
      table_.erase(key);
  }
  return st;
}

base::Status Secrets::Delete(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = table_.find(std::string(name));
  if (it == table_.end()) return i18n::KindErrorf(base::Kind::kNotExist, "没有这个密钥：%s", "No such key: %s", name);
  // Copied first, because erase destroys the entry that the iterator points to.
  std::string key = it->first;
  std::string value = std::move(it->second);
  table_.erase(it);
  base::Status st = saveLocked();
  if (!st.ok()) table_[key] = std::move(value);
  return st;
}

std::vector<std::string> Secrets::Entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.reserve(table_.size());
  for (const auto& [name, value] : table_) out.push_back(name + "=" + value);
  return out;
}

// The caller must hold mu_; locking it again here would be undefined for a std::mutex.
base::Status Secrets::saveLocked() const {
  bj::object o;
  for (const auto& [name, value] : table_) o[name] = value;  // name order
  return base::WriteFileAtomic(path_, base::json::WriteFile(o), 0600);
}

std::shared_ptr<Secrets> Config::LoadSecrets() const {
  auto s = std::make_shared<Secrets>((std::filesystem::path(Dir) / "secrets.json").string());
  // Filled before it is published, so Lookup cannot see a half-read store.
  s->Read();
  g_current.store(s);
  return s;
}

std::string Lookup(std::string_view name) {
  // The loaded pointer keeps this store alive during the call, even if another LoadSecrets
  // replaces it.
  if (auto s = g_current.load()) return s->Get(name).first;
  return envText(name);
}

std::vector<std::string> All() {
  if (auto s = g_current.load()) return s->Entries();
  return {};
}

}  // namespace pelmar::config
