/*
 * Splits and builds node engine strings and keeps a table of each account's choice, mirrored in a
 * JSON file. Get and Set take the mutex and load the table on first use, and Set then writes the
 * whole table back. ChatEngine checks the stored string against the registry at each call, so a
 * choice stops counting once its node is gone, without a change to the table.
 */
#include "nodes/engine.h"

#include <boost/json/object.hpp>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_write.h"
#include "nodes/aside.h"
#include "nodes/registry.h"

namespace pelmar::nodes {

namespace bj = boost::json;

namespace {

bool validLevel(const std::string& l) { return l == "low" || l == "medium" || l == "high"; }

}  // namespace

// Cuts at the first "#", then at the first two "/" after the prefix. "node:n1/codex/a/b#high"
// gives node n1, engine codex and model a/b. The level is dropped unchecked, since
// NodeEngineThinking reads it. The parts gather in a local, so a refused string leaves out as it
// was.
bool ParseNodeEngine(const std::string& s, NodeEngine* out) {
  std::string head = s.substr(0, s.find('#'));
  if (!base::HasPrefix(head, "node:")) return false;
  std::string rest = head.substr(5);
  size_t a = rest.find('/');
  if (a == std::string::npos) return false;
  NodeEngine n;
  n.node = rest.substr(0, a);
  std::string tail = rest.substr(a + 1);
  size_t b = tail.find('/');
  n.engine = tail.substr(0, b);
  if (b != std::string::npos) n.model = tail.substr(b + 1);
  if (n.node.empty() || (n.engine != "claude-code" && n.engine != "codex")) return false;
  *out = std::move(n);
  return true;
}

std::string NodeEngineThinking(const std::string& s) {
  size_t hash = s.find('#');
  if (hash == std::string::npos) return "";
  std::string level = s.substr(hash + 1);
  return validLevel(level) ? level : "";
}

std::string NodeEngineString(const std::string& node, const std::string& engine, const std::string& model,
                             const std::string& level) {
  std::string out = "node:" + node + "/" + engine;
  if (!model.empty() && model.find_first_of("/#") == std::string::npos) out += "/" + model;
  if (validLevel(level)) out += "#" + level;
  return out;
}

void EnginePrefs::loadLocked() {
  if (table_) return;
  // The table exists from here on, even if reading fails below. A bad file is therefore set aside
  // once, and later calls work on the empty table. The caller holds mu_.
  table_.emplace();
  auto text = base::ReadFile(path_);
  if (!text.ok()) {
    if (!base::Is(text.error(), base::Kind::kNotExist)) KeepAside(path_, base::SystemClock().Now(), text.error());
    return;
  }
  // Decoded into a map of its own, so that a text failing halfway leaves no entries in table_.
  std::map<std::string, std::string> read;
  if (auto st = base::json::Decode(*text, read); !st.ok()) {
    KeepAside(path_, base::SystemClock().Now(), st.error());
    return;
  }
  table_->insert(read.begin(), read.end());
}

std::string EnginePrefs::Get(std::string_view account) {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  auto it = table_->find(account);
  return it == table_->end() ? "" : it->second;
}

base::Status EnginePrefs::Set(std::string_view account, std::string_view engine) {
  std::lock_guard<std::mutex> lock(mu_);
  loadLocked();
  if (engine.empty()) {
    if (auto it = table_->find(account); it != table_->end()) table_->erase(it);
  } else {
    (*table_)[std::string(account)] = std::string(engine);
  }
  bj::object o;
  for (const auto& [k, v] : *table_) o[k] = v;
  base::json::WriteOptions opts;
  opts.sort_keys = true;
  opts.indent = 2;
  return base::WriteFileAtomic(path_, base::json::Write(o, opts), 0600);
}

std::string ChatEngine(EnginePrefs& prefs, const Registry& reg, std::string_view account) {
  if (account.empty()) return "";
  const std::string stored = prefs.Get(account);
  NodeEngine n;
  if (!ParseNodeEngine(stored, &n)) return "";
  auto rec = reg.Get(n.node);
  if (!rec || rec->owner.empty() || rec->owner != account) return "";
  return stored;
}

}  // namespace pelmar::nodes
