/*
 * Holds node tokens, the default node and the profile bindings in memory and writes them all to
 * nodes.json when one changes. Open fills them from that file, CreateFor hands out a token's text
 * once, and Auth later finds the node by hashing the text it is shown. SetPending and TakePending
 * pass a rebinding from one call to another without touching the file. Both data_ and pending_ are
 * used under mu_, which saveLocked expects to be held already.
 */
#include "nodes/registry.h"

#include <algorithm>

#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "nodes/aside.h"

namespace pelmar::nodes {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxName = 40;
constexpr auto kPendingFor = std::chrono::minutes(10);

base::Error badName() {
  return i18n::New("给节点起个名字（最多 40 个字），比如「办公室的 Mac mini」",
                   "Name the node (at most 40 characters), e.g. \"Office Mac mini\"", base::Kind::kInvalid);
}

// Project "shop" and profile "main" give "shop|main". The key indexes pending_ and also the
// bindings in nodes.json, so another format would no longer find bindings already saved.
std::string bindingKey(std::string_view project, std::string_view profile) {
  std::string k(project);
  k += '|';
  k += profile;
  return k;
}

}  // namespace

// Moves a file that cannot be used out of the way, so that the next write
// does not replace it (nor an earlier one kept aside).
void KeepAside(const fs::path& file, std::chrono::system_clock::time_point now, const base::Error& why) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  fs::path aside = file.string() + ".broken-" + std::to_string(nanos);
  // A rename can replace an existing file, so a taken name gets -1, then -2 and so on until one is
  // free.
  for (int n = 1; fs::exists(aside); ++n)
    aside = file.string() + ".broken-" + std::to_string(nanos) + "-" + std::to_string(n);
  // With an error code the rename does not throw. A failure is logged and the caller carries on
  // with empty data.
  std::error_code ec;
  fs::rename(file, aside, ec);
  if (ec)
    base::Logf("节点文件 %s 读不了，也挪不开（%s）：%v", file.string(), ec.message(), why);
  else
    base::Logf("节点文件 %s 读不了，原文件留在 %s：%v", file.string(), aside.string(), why);
}

std::unique_ptr<Registry> Registry::Open(const fs::path& dataDir, Options opts) {
  base::Clock& clock = opts.clock ? *opts.clock : base::SystemClock();
  std::unique_ptr<Registry> r(new Registry(dataDir / "nodes.json", clock));
  auto text = base::ReadFile(r->path_);
  if (!text.ok()) {
    // A missing file is the normal first start. After any other read error the file may still hold
    // data that the next save would replace.
    if (!base::Is(text.error(), base::Kind::kNotExist)) KeepAside(r->path_, clock.Now(), text.error());
    return r;
  }
  file f;
  if (auto st = base::json::Decode(*text, f); !st.ok()) {
    KeepAside(r->path_, clock.Now(), st.error());
    return r;
  }
  r->data_ = std::move(f);
  return r;
}

std::string Registry::Sha(std::string_view text) { return base::SHA256Hex(text); }

std::optional<std::string> Registry::Auth(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  const std::string sum = Sha(token);
  std::lock_guard<std::mutex> l(mu_);
  if (!data_.tokens) return std::nullopt;
  // A record without a hash cannot match, because sum has 64 digits and the sizes must agree
  // before the bytes are compared.
  for (const Token& t : *data_.tokens)
    if (t.hash.size() == sum.size() && base::ConstantTimeEqual(t.hash, sum)) return t.id;
  return std::nullopt;
}

std::optional<Token> Registry::Get(std::string_view id) const {
  std::lock_guard<std::mutex> l(mu_);
  if (!data_.tokens) return std::nullopt;
  for (const Token& t : *data_.tokens)
    if (t.id == id) return t;
  return std::nullopt;
}

base::Result<Created> Registry::CreateFor(std::string_view name, std::string_view owner) {
  const std::string trimmed = base::TrimSpace(name);
  // Only the flag matters here: a name that is too long is refused, not shortened.
  bool tooLong = false;
  (void)base::FirstChars(trimmed, kMaxName, &tooLong);
  if (trimmed.empty() || tooLong) return badName();
  Created c;
  // RandomHex counts bytes, two digits each: 24 give the 48 digits of the token and 6 the 12 of
  // the id.
  c.token = "pelmar_node_" + base::RandomHex(24);
  c.record.id = "n" + base::RandomHex(6);
  c.record.name = trimmed;
  c.record.hash = Sha(c.token);
  c.record.created_at = base::RFC3339(clock_.Now(), /*utc=*/false);
  c.record.owner = std::string(owner);
  std::lock_guard<std::mutex> l(mu_);
  if (!data_.tokens) data_.tokens.emplace();
  data_.tokens->push_back(c.record);
  PELMAR_TRY(saveLocked());
  return c;
}

base::Status Registry::Remove(std::string_view id) {
  std::lock_guard<std::mutex> l(mu_);
  auto noSuch = [] { return i18n::New("没有这个节点", "No such node", base::Kind::kNotExist); };
  if (!data_.tokens) return noSuch();
  auto it = std::find_if(data_.tokens->begin(), data_.tokens->end(), [&](const Token& t) { return t.id == id; });
  if (it == data_.tokens->end()) return noSuch();
  data_.tokens->erase(it);
  // The default and the bindings go in the same save as the token, so the file does not keep
  // references to a removed node. Engine choices are left as they are, since ChatEngine looks the
  // node up each time.
  if (data_.defaultNode == id) data_.defaultNode.clear();
  std::erase_if(data_.profiles, [&](const auto& kv) { return kv.second == id; });
  return saveLocked();
}

Listing Registry::List() const {
  std::lock_guard<std::mutex> l(mu_);
  Listing out;
  if (data_.tokens) out.tokens = *data_.tokens;
  // Clears the hashes in the copy only. Auth still needs the stored ones.
  for (Token& t : out.tokens) t.hash.clear();
  out.defaultNode = data_.defaultNode;
  return out;
}

base::Status Registry::SetDefault(std::string_view id) {
  std::lock_guard<std::mutex> l(mu_);
  data_.defaultNode = std::string(id);
  return saveLocked();
}

std::string Registry::ProfileNode(std::string_view project, std::string_view profile) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = data_.profiles.find(bindingKey(project, profile));
  return it == data_.profiles.end() ? "" : it->second;
}

base::Status Registry::BindProfile(std::string_view project, std::string_view profile, std::string_view node) {
  std::lock_guard<std::mutex> l(mu_);
  const std::string key = bindingKey(project, profile);
  // Binding a profile again to the node it already has costs no disk write.
  if (auto it = data_.profiles.find(key); it != data_.profiles.end() && it->second == node) return base::Ok();
  data_.profiles.insert_or_assign(key, std::string(node));
  return saveLocked();
}

void Registry::SetPending(std::string_view project, std::string_view profile, Pending p) {
  std::lock_guard<std::mutex> l(mu_);
  // Monotonic time, so that setting the system clock neither extends nor shortens the 10 minutes.
  pending_.insert_or_assign(bindingKey(project, profile), pendingEntry{std::move(p), clock_.Monotonic()});
}

std::string Registry::TakePending(std::string_view project, std::string_view profile, std::string_view user,
                                  const void* run) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = pending_.find(bindingKey(project, profile));
  if (it == pending_.end() || user.empty()) return "";
  const pendingEntry& e = it->second;
  // An entry exactly 10 minutes old is still taken. Refusals here and below return before the
  // erase, so a call by the wrong user or run does not use up the entry for the right one.
  if (e.p.user != user || clock_.Monotonic() - e.at > kPendingFor) return "";
  if (!e.p.login && e.p.run != run) return "";
  // Copied before the erase, which destroys the entry that e refers to.
  std::string node = e.p.node;
  pending_.erase(it);
  return node;
}

// Writes all of data_ but nothing of pending_. Callers hold mu_ from the change through the write,
// so files land in the order of the changes. After a failed write the change is still in data_ and
// goes out with the next save that succeeds.
base::Status Registry::saveLocked() const {
  return base::WriteFileAtomic(path_, base::json::WriteFile(base::json::ToValue(data_)), 0600);
}

}  // namespace pelmar::nodes
