// Planning and writing a project's move bundle.
#include "server/move/export.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "i18n/i18n.h"
#include "localdb/localdb.h"
#include "lumbra/workdir.h"
#include "media/uploads.h"
#include "records/records.h"
#include "server/family.h"
#include "server/project/tables.h"

namespace pelmar::server::move {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

constexpr int64_t kSearchLimit = 2097152;  // text files this big or bigger travel unsearched

// Lower case only, so a name written with A to F is not recognised by hexNameAt or
// findAttachments.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of a stored-file name at s: 32 hex digits and, when it follows,
// "." and 1 to maxExt of [a-z0-9] (as many as there are, up to maxExt); 0
// when s does not begin with 32 hex digits.
size_t hexNameAt(std::string_view s, size_t maxExt) {
  if (s.size() < 32) return 0;
  for (size_t i = 0; i < 32; i++)
    if (!isHex(s[i])) return 0;
  size_t n = 32;
  if (n < s.size() && s[n] == '.') {
    size_t k = 0;
    while (k < maxExt && n + 1 + k < s.size() && isLowerAlnum(s[n + 1 + k])) k++;
    // A dot with no letter or digit after it stays outside the name, so a full stop ending a
    // sentence isn't taken in. With maxExt 8, 32 digits followed by ".png)" give 36.
    if (k > 0) n += 1 + k;
  }
  return n;
}

// Where an address of this computer's service (http(s)://127.0.0.1:<port> or
// localhost:<port>) ends right at `end` of text, its start; else end.
size_t localOriginBefore(std::string_view text, size_t end) {
  size_t i = end;
  while (i > 0 && isDigit(text[i - 1])) i--;
  // Without a port there is no match, and a relative address comes back as end, so its start is
  // simply where the path begins.
  if (i == end || i == 0 || text[i - 1] != ':') return end;
  const size_t hostEnd = i - 1;
  for (std::string_view host : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
    if (hostEnd < host.size() || text.substr(hostEnd - host.size(), host.size()) != host) continue;
    const size_t h = hostEnd - host.size();
    for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")})
      if (h >= scheme.size() && text.substr(h - scheme.size(), scheme.size()) == scheme) return h - scheme.size();
  }
  return end;
}

// Each uploaded-asset address in text: (start, end, asset name).
struct assetRef {
  // name is a view into the searched text, so it must be copied if it is to outlive that text.
  size_t start, end;
  std::string_view name;
};
// Calls f for the references from left to right, an order rewriteAssets depends on when it copies
// the stretches between them.
template <typename F>
void eachAssetRef(std::string_view text, F&& f) {
  for (size_t at = 0; (at = text.find("/_", at)) != std::string_view::npos;) {
    size_t p = at + 2;
    std::string_view rest = text.substr(p);
    size_t prefix = 0;
    // Two spellings of the path are accepted, and rewriteAssets turns both into one. substr
    // shortens itself near the end of the text, so the comparison fails there without reading past
    // it.
    if (rest.substr(0, 17) == "velmont/uploaded/")
      prefix = 17;
    else if (rest.substr(0, 16) == "pelmar/uploaded/")
      prefix = 16;
    if (prefix == 0) {
      at += 2;
      continue;
    }
    p += prefix;
    const size_t n = hexNameAt(text.substr(p), 8);
    if (n == 0) {
      // No name follows the prefix, so the search resumes right behind it; at must grow on each
      // turn or the loop would not end.
      at = p;
      continue;
    }
    f(assetRef{localOriginBefore(text, at), p + n, text.substr(p, n)});
    at = p + n;
  }
}

// R: the asset and local-file names a text refers to.
void findRefs(std::string_view text, std::set<std::string>& assets, std::set<std::string>& locals) {
  // The sets drop repeats, so a file mentioned in many places is planned once.
  eachAssetRef(text, [&](const assetRef& r) { assets.emplace(r.name); });
  for (std::string_view lead : {std::string_view("local:"), std::string_view("/files/")}) {
    for (size_t at = 0; (at = text.find(lead, at)) != std::string_view::npos;) {
      at += lead.size();
      // Names here take at most 6 characters of extension, against 8 for assets. When no name
      // follows, at has already passed the lead, so the search moves on.
      if (const size_t n = hexNameAt(text.substr(at), 6)) {
        locals.emplace(text.substr(at, n));
        at += n;
      }
    }
  }
}

// Chat-attachment names anywhere in text: 64 hex digits, ".", png/jpg/gif/webp.
void findAttachments(std::string_view text, std::set<std::string>& out) {
  // Looks for the dots and checks the 64 characters before each one, which is cheaper than testing
  // every position for a run of hex digits.
  for (size_t dot = 0; (dot = text.find('.', dot)) != std::string_view::npos; dot++) {
    // Also keeps dot - 64 from wrapping round, as size_t has no negative values.
    if (dot < 64) continue;
    bool hex = true;
    for (size_t i = dot - 64; i < dot && hex; i++) hex = isHex(text[i]);
    if (!hex) continue;
    std::string_view ext = text.substr(dot + 1);
    for (std::string_view e : {"png", "jpg", "gif", "webp"}) {
      // Only the start of the extension is compared, and the name is cut to the known part: "png"
      // followed by a quote or any other character yields a name of 64 + 1 + 3 = 68 characters.
      if (ext.substr(0, e.size()) == e) {
        out.emplace(text.substr(dot - 64, 64 + 1 + e.size()));
        break;
      }
    }
  }
}

// The body with every uploaded-asset address made relative:
// "/_pelmar/uploaded/<name>".
std::string rewriteAssets(std::string_view body) {
  // Copies the text before each reference, then the uniform address, and goes on from the
  // reference's end. Only an origin on this computer is dropped; with another host in front, just
  // the path part is replaced.
  std::string out;
  size_t from = 0;
  eachAssetRef(body, [&](const assetRef& r) {
    out.append(body.substr(from, r.start - from));
    out += "/_pelmar/uploaded/";
    out.append(r.name);
    from = r.end;
  });
  // A reference never ends at 0, so from still being 0 means none was found and the body goes back
  // unchanged.
  if (from == 0) return std::string(body);
  out.append(body.substr(from));
  return out;
}

// Leaves out alone on failure. An unreadable file is then merely not searched for references.
bool readText(const std::string& path, std::string& out) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return false;
  out = std::move(*text);
  return true;
}

bool endsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// rel is relative to the project folder, so only the .git at its top is excluded here. A file that
// isn't searchable still goes into the bundle.
bool searchable(const std::string& rel, int64_t size) {
  if (rel.rfind(".git/", 0) == 0 || size >= kSearchLimit) return false;
  return endsWith(rel, ".md") || endsWith(rel, ".json") || endsWith(rel, ".ts") || endsWith(rel, ".tsx");
}

// Folder entries by name, in byte order.
std::vector<std::string> sortedNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable folder gives an empty list, not an error, and a failure halfway keeps
  // the names read so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Gathers names while the code, tables and chats are searched; newExport then turns the sets into
// files. x is a reference, so the planner must not outlive the export it fills.
struct planner {
  projectExport& x;
  std::set<std::string> assets, locals, attachments;

  void add(const std::string& name, const std::string& path, int64_t size) {
    x.files.push_back({name, path});
    // total carries an allowance of 1024 per file, while parts counts the bare size:
    // "workspace/chats/a.jsonl" of 500 bytes adds 1524 to total and 500 to parts["chats"].
    x.total += size + 1024;
    std::string part = name.substr(0, name.find('/'));
    // The schedule and task files also sit under "workspace", so they count as chats; attachments
    // count as assets.
    if (part == "workspace") part = "chats";
    if (part == "uploads") part = "assets";
    x.parts[part] += size;
  }

  // Step 1: the project folder in lexical walk order.
  void code(const std::string& root, const std::string& rel) {
    for (const std::string& n : sortedNames(rel.empty() ? root : root + "/" + rel)) {
      if (n == "node_modules" || n == ".DS_Store") continue;
      // These two are left out only at the top of the project, whereas node_modules is skipped at
      // any depth.
      if (rel.empty() && (n == ".lumbra" || n == ".claude")) continue;
      const std::string r = rel.empty() ? n : rel + "/" + n;
      const std::string path = root + "/" + r;
      // lstat doesn't follow links, so a link to a folder can't send the walk round in circles or
      // out of the project. An entry that vanished since the listing is passed over.
      struct stat info {};
      if (::lstat(path.c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        code(root, r);
        continue;
      }
      if (!S_ISREG(info.st_mode)) continue;  // links and the rest stay behind
      add("code/" + r, path, info.st_size);
      std::string text;
      if (searchable(r, info.st_size) && readText(path, text)) findRefs(text, assets, locals);
    }
  }
};

// -1 means missing or not a regular file, which keeps an empty file, size 0, distinct; callers
// must test for >= 0. stat follows links, so a link counts with its target's size.
int64_t regularSize(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
  return info.st_size;
}

// True for the path itself and for what lies below it. The check for "/" keeps "docs" from
// covering "docs2/a.md" while it does cover "docs/a.md"; one trailing slash on p is ignored.
bool under(const std::string& twin, std::string p) {
  if (!p.empty() && p.back() == '/') p.pop_back();
  return twin == p || (twin.size() > p.size() && twin.compare(0, p.size(), p) == 0 && twin[p.size()] == '/');
}

std::string hostName() {
  // The buffer starts as zeros and its last byte is never offered to gethostname, so a name cut to
  // fit still ends properly.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

timespec now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// A list with a search, not a set, so labels stay in the order they were first met.
void addLabel(std::vector<std::string>& labels, const std::string& label) {
  if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
}

}  // namespace

std::string tableName(const std::string& dir, const std::string& table) {
  std::vector<std::string> candidates = {dir + "/tables/" + table + ".json"};
  // Splits at the first underscore, so "crm_sales_leads" is looked up as
  // plugins/crm/tables/sales_leads.json.
  if (const size_t u = table.find('_'); u != std::string::npos)
    candidates.push_back(dir + "/plugins/" + table.substr(0, u) + "/tables/" + table.substr(u + 1) + ".json");
  const std::string lang = i18n::En() ? "en" : "zh";
  for (const std::string& path : candidates) {
    std::string text;
    // A candidate that can't be read or parsed, or that has no usable name, is no error: the next
    // one gets its turn, and in the end the table's own name.
    if (!readText(path, text)) continue;
    auto v = base::json::Parse(text);
    if (!v.ok() || !v->is_object()) continue;
    const bj::value* name = v->get_object().if_contains("name");
    if (name == nullptr) continue;
    if (name->is_string() && !name->get_string().empty()) return std::string(name->get_string());
    if (name->is_object()) {
      const bj::value* t = name->get_object().if_contains(lang);
      if (t != nullptr && t->is_string() && !t->get_string().empty()) return std::string(t->get_string());
    }
  }
  return table;
}

std::string recordLabel(std::string_view body, const std::string& id) {
  auto v = base::json::Parse(body);
  if (!v.ok() || !v->is_object()) return id;
  // The order is the preference: a record with a blank title and a name is labelled by its name.
  for (const char* key : {"title", "name", "text", "content", "caption", "body"}) {
    const bj::value* x = v->get_object().if_contains(key);
    if (x == nullptr || !x->is_string()) continue;
    // White space collapsed, at most 40 code points and "…".
    std::string text = base::OneLine(std::string_view(x->get_string()), 40);
    if (text.empty()) continue;
    return text;
  }
  return id;
}

twinLookup workTwins(const std::string& folder) {
  // Shared because the returned function outlives this call; its copies use the one index.
  auto bySize = std::make_shared<std::multimap<int64_t, std::string>>();
  // A std::function, since a lambda held in auto could not call itself by name. It captures by
  // reference, so it must stay within this call, unlike the lookup returned below.
  std::function<void(const std::string&)> walk = [&](const std::string& rel) {
    for (const std::string& n : sortedNames(rel.empty() ? folder : folder + "/" + rel)) {
      const std::string r = rel.empty() ? n : rel + "/" + n;
      struct stat info {};
      if (::lstat((folder + "/" + r).c_str(), &info) != 0) continue;
      if (S_ISDIR(info.st_mode)) {
        if (n != ".trash" && n != "node_modules") walk(r);
      } else if (S_ISREG(info.st_mode) && info.st_size > 0) {
        bySize->emplace(info.st_size, r);
      }
    }
  };
  if (!folder.empty()) walk("");
  // The size only narrows the candidates; the same device and inode prove a hard link, as inode
  // numbers repeat across devices. Each candidate is examined again at lookup time, so one deleted
  // since the walk isn't returned.
  return [bySize, folder](const struct stat& info) -> std::string {
    auto [lo, hi] = bySize->equal_range(info.st_size);
    for (auto it = lo; it != hi; ++it) {
      struct stat other {};
      if (::stat((folder + "/" + it->second).c_str(), &other) == 0 && other.st_dev == info.st_dev &&
          other.st_ino == info.st_ino)
        return it->second;
    }
    return "";
  };
}

// The order of the steps matters: the code, tables and chats must be searched before steps 5 to 7,
// which plan the files those searches found. It also sets the order of x.files.
base::Result<projectExport> newExport(const Server& s, const lumbra::ProjectMeta& meta, const std::string& dir,
                                      const std::set<std::string>& chosen, const std::vector<std::string>& paths,
                                      const std::vector<std::string>& skip) {
  projectExport x;
  x.meta = meta;
  planner p{x, {}, {}, {}};
  const std::string data = s.Cfg().Dir;
  const std::string id = meta.project_id;

  // Step 1: the code.
  p.code(dir, "");

  // Step 2: the tables, their bodies with this computer's asset addresses
  // made relative.
  PELMAR_ASSIGN(std::shared_ptr<localdb::DB> db, openLocalData(s, id));
  PELMAR_ASSIGN(std::vector<std::string> tables, db->Tables());
  const std::string sep = i18n::En() ? ": " : "：";
  for (const std::string& table : tables) {
    auto dump = db->Dump(table);
    if (!dump.ok()) return i18n::Errorf("读表 %s 失败：%w", "Failed to read table %s: %w", table, dump.error());
    const std::string display = tableName(dir, table);
    std::vector<bundle::moveRow>& rows = x.tables[table];
    rows.reserve(dump->size());
    for (records::Record& r : *dump) {
      // The references are searched in the rewritten body, whose relative addresses still match,
      // and the sizes below count that same text, the one the bundle carries.
      std::string body = rewriteAssets(r.body);
      // Collected per record and not straight into p.locals, so that each name can be labelled
      // with the record it came from. Names found in the code get no label.
      std::set<std::string> found;
      findRefs(body, p.assets, found);
      for (const std::string& name : found) {
        p.locals.insert(name);
        addLabel(x.localRefs[name], display + sep + recordLabel(body, r.id));
      }
      x.total += static_cast<int64_t>(body.size()) + 100;
      x.parts["tables"] += static_cast<int64_t>(body.size());
      // The record is emptied by these moves, so this has to stay after recordLabel, which needs
      // r.id.
      rows.push_back({std::move(r.id), std::move(body), std::move(r.created_at), std::move(r.updated_at)});
    }
  }

  // Step 3: the schedule and task state.
  const std::string ws = data + "/workspaces/" + id;
  for (const char* f : {"schedules.json", "tasks.json"})
    if (const int64_t size = regularSize(ws + "/" + f); size >= 0)
      p.add(std::string("workspace/") + f, ws + "/" + f, size);

  // Step 4: the chats, without their subfolders.
  const std::string chatLabel = i18n::T("对话", "Conversation");
  for (const std::string& n : sortedNames(ws + "/chats")) {
    const std::string path = ws + "/chats/" + n;
    struct stat info {};
    // lstat leaves out links as well as folders, even ones named like a chat.
    if (!endsWith(n, ".jsonl") || ::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    p.add("workspace/chats/" + n, path, info.st_size);
    std::string text;
    if (!readText(path, text)) continue;
    std::set<std::string> found;
    // Chats travel as files, so unlike table rows their asset addresses are searched but not
    // rewritten.
    findRefs(text, p.assets, found);
    for (const std::string& name : found) {
      p.locals.insert(name);
      addLabel(x.localRefs[name], chatLabel);
    }
    findAttachments(text, p.attachments);
  }

  // Step 5: the local files, and which of them follow a moved work folder.
  const twinLookup twins = workTwins(lumbra::WorkFilesDir(data, false, meta.name, id));
  for (const std::string& name : p.locals) {
    const std::string path = data + "/files/" + id + "/" + name;
    struct stat info {};
    // A name whose file is gone drops out of locals and localSize, though any labels in localRefs
    // remain.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    x.locals.push_back({"files/" + name, path});
    x.localSize += info.st_size;
    const std::string twin = twins(info);
    if (!twin.empty()) x.localTwin[name] = twin;
    // From here on only chosen files count. The others are already in locals with their size and
    // twin, so they can be shown without travelling.
    if (!chosen.count(name)) continue;
    // The twin must lie under a moving path and under no skipped one. With twin "docs/a.png" and
    // paths "docs" the file is linked later; if skip holds "docs/a.png" too, it is added to the
    // bundle instead.
    const bool moves = !twin.empty() &&
                       std::any_of(paths.begin(), paths.end(), [&](const std::string& q) { return under(twin, q); }) &&
                       std::none_of(skip.begin(), skip.end(), [&](const std::string& q) { return under(twin, q); });
    if (moves)
      x.linkLater.emplace_back(name, twin);
    else
      p.add("files/" + name, path, info.st_size);
  }

  // Step 6: the assets.
  for (const std::string& name : p.assets)
    if (const int64_t size = regularSize(data + "/assets/" + name); size >= 0)
      p.add("assets/" + name, data + "/assets/" + name, size);

  // Step 7: the chat attachments.
  for (const std::string& name : p.attachments) {
    const std::string path = media::UploadPath(data, name);
    // An empty path means there is nowhere to look for this name, so the attachment is passed
    // over.
    if (path.empty()) continue;
    if (const int64_t size = regularSize(path); size >= 0) p.add("uploads/" + name, path, size);
  }
  return x;
}

base::Status projectExport::write(const base::Context& ctx, const bundle::Sink& out) const {
  PELMAR_ASSIGN(std::unique_ptr<bundle::Writer> w, bundle::Writer::Open(out));
  // Taken once, so the manifest and all the tables bear the same time.
  const timespec t = now();
  bundle::moveManifest m{1, meta.project_id, meta.name, meta.templ, meta.created_at, bundle::FromHost(hostName())};
  PELMAR_TRY(w->AddBytes("manifest.json", bundle::ManifestText(m), 0644, t));
  for (const auto& [table, rows] : tables) {
    // Each table is built whole in memory before it is added, so the largest table sets how much
    // memory this needs.
    std::string text;
    for (const bundle::moveRow& r : rows) bundle::AppendRow(text, r);
    PELMAR_TRY(w->AddBytes("tables/" + table + ".jsonl", text, 0644, t));
  }
  for (const exportFile& f : files) {
    PELMAR_TRY(ctx.Err());
    // The plan holds paths and not contents, so a file changed since planning may differ from the
    // size counted in total.
    PELMAR_TRY(w->AddFile(f.name, f.path));
  }
  // The result of closing is the result of the whole write; a caller must not take the bundle as
  // complete before seeing it.
  return w->Close();
}

}  // namespace pelmar::server::move
