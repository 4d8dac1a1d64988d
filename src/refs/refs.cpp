/*
 * Finds record references in text, looks them up through the Project and describes them, as JSON
 * for chips or as a text block with images. Resolve is the centre: it parses, gathers the table's
 * metadata, reads the row, then derives title and files from both. ResolveList and ResolveBlock
 * are built on it. A failed lookup travels as Info::missing, not as an error, so one bad reference
 * does not stop the others. Naming a file in the text and attaching it are separate decisions;
 * attachable makes the second.
 */
#include "refs/refs.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <set>

#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "media/paths.h"
#include "media/uploads.h"

namespace pelmar::refs {

namespace fs = std::filesystem;
namespace bj = boost::json;

namespace {

// Plain ASCII ranges: the answer does not depend on the locale, and bytes of multi-byte characters
// simply fail the test.
bool lower(char c) { return c >= 'a' && c <= 'z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool idChar(char c) { return lower(c) || digit(c) || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'; }

// The reference that begins at text[i] ("@" there), or none.
std::optional<Ref> matchAt(std::string_view text, size_t i) {
  size_t j = i + 1;
  // A table name starts with a lower-case letter, so "@Orders:A12" and a lone "@" are no
  // references.
  if (j >= text.size() || !lower(text[j])) return std::nullopt;
  while (j < text.size() && (lower(text[j]) || digit(text[j]) || text[j] == '_')) ++j;
  Ref r;
  r.table = std::string(text.substr(i + 1, j - i - 1));
  if (j >= text.size() || text[j] != ':') return std::nullopt;
  // The id ends at the first character idChar refuses, so in "@orders:A12, next" it is "A12". An
  // empty id means no reference.
  size_t idStart = ++j;
  while (j < text.size() && idChar(text[j])) ++j;
  if (j == idStart) return std::nullopt;
  r.id = std::string(text.substr(idStart, j - idStart));
  // "#" belongs to the reference just when a digit follows. "@orders:A12#" matches as
  // "@orders:A12" with n left at 0.
  if (j + 1 < text.size() && text[j] == '#' && digit(text[j + 1])) {
    size_t k = j + 1;
    while (k < text.size() && digit(text[k])) {
      // A number too large for 64 bits counts as the largest one.
      int d = text[k] - '0';
      // Tested before multiplying, because signed overflow is undefined. Once n is the maximum
      // this test holds for whatever digit follows, so n stays there while the remaining digits
      // are still consumed.
      if (r.n > (std::numeric_limits<int64_t>::max() - d) / 10)
        r.n = std::numeric_limits<int64_t>::max();
      else if (r.n != std::numeric_limits<int64_t>::max())
        r.n = r.n * 10 + d;
      ++k;
    }
    j = k;
  }
  r.text = std::string(text.substr(i, j - i));
  return r;
}

// Counts UTF-8 code points.
size_t chars(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes counts characters,
  // so the two bytes of "é" add one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// s cut to its first n code points followed by "…" when it is longer.
std::string cut(std::string_view s, size_t n) {
  if (chars(s) <= n) return std::string(s);
  size_t i = 0;
  // One pass steps over a lead byte and its continuation bytes, so the cut never falls inside a
  // character.
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i)) + "…";
}

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The words of s joined by single spaces.
std::string oneSpace(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (space(c)) {
      // The space is remembered, not written, until another word comes. Leading and trailing
      // blanks therefore vanish: "  A   B  " gives "A B".
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

// The trimmed value of a string member that is not blank, or none.
std::optional<std::string> strField(const bj::object& row, std::string_view key) {
  auto it = row.find(key);
  if (it == row.end() || !it->value().is_string()) return std::nullopt;
  std::string v = base::TrimSpace(std::string_view(it->value().get_string()));
  // A blank string counts as absent, which lets refTitle go on to its next candidate.
  if (v.empty()) return std::nullopt;
  return v;
}

// What refTitle and refFiles need to know of a table. An empty titleField or filesField sends them
// to their built-in member names.
struct tableMeta {
  std::string name;
  std::string titleField;
  std::string filesField;
  bj::value schema;
};

// The table's declared name and schema, and the title and files fields of
// its first readable declaration file.
tableMeta tableMetaOf(const Project& p, const std::string& key) {
  tableMeta m;
  if (auto t = p.FindTable(key)) {
    m.name = t->name;
    m.schema = t->schema;
  }
  std::vector<fs::path> files = {fs::path(p.Dir()) / "tables" / (key + ".json")};
  // A plugin's table key is split at its first underscore: "shop_items" leads to
  // plugins/shop/tables/items.json. A key that starts with an underscore has no plugin part.
  if (size_t u = key.find('_'); u != std::string::npos && u > 0)
    files.push_back(fs::path(p.Dir()) / "plugins" / key.substr(0, u) / "tables" / (key.substr(u + 1) + ".json"));
  for (const fs::path& f : files) {
    auto data = base::ReadFile(f);
    if (!data.ok()) continue;  // unreadable: the next file
    auto v = base::json::Parse(*data);
    if (v.ok() && v->is_object()) {
      const bj::object& o = v->get_object();
      auto str = [&](std::string_view k) -> std::optional<std::string> {
        auto it = o.find(k);
        // Absent or null is an empty string; none is kept for a value of the wrong type.
        if (it == o.end() || it->value().is_null()) return std::string();
        if (!it->value().is_string()) return std::nullopt;
        return std::string(it->value().get_string());
      };
      // A member of the wrong type fails the whole decoding: both stay empty.
      auto title = str("title_field"), filesField = str("files_field");
      // Read just for its type. The name shown comes from FindTable.
      auto name = str("name");
      if (title && filesField && name) {
        m.titleField = *title;
        m.filesField = *filesField;
      }
    }
    // The first file that can be read settles the matter, even if its JSON is broken; the plugin's
    // file is not tried after it.
    break;
  }
  // An undeclared table gets its key as name too, so a missing "@nope:1" can still show "nope".
  if (m.name.empty()) m.name = key;
  return m;
}

// Tries the declared title field, then four common names, then the string members listed in the
// schema's properties, in that order. The result is at most 60 characters plus "…", or empty.
std::string refTitle(const bj::object& row, const tableMeta& m) {
  auto done = [](const std::string& t) { return cut(t, 60); };
  if (!m.titleField.empty())
    if (auto t = strField(row, m.titleField)) return done(*t);
  for (const char* k : {"title", "name", "subject", "label"})
    if (auto t = strField(row, k)) return done(*t);
  if (m.schema.is_object()) {
    auto props = m.schema.get_object().find("properties");
    if (props != m.schema.get_object().end() && props->value().is_object()) {
      for (const auto& prop : props->value().get_object()) {
        auto it = row.find(prop.key());
        if (it == row.end() || !it->value().is_string()) continue;
        std::string v = base::TrimSpace(std::string_view(it->value().get_string()));
        // Passes over values that make poor titles: a single byte such as "x", addresses and local
        // file names.
        if (v.size() <= 1 || v.find("://") != std::string::npos || base::HasPrefix(v, "local:")) continue;
        return done(oneSpace(v));
      }
    }
  }
  return "";
}

// The files of a list value, or of a string holding a JSON list.
std::vector<File> parseFiles(const bj::value& v) {
  const bj::array* list = v.if_array();
  // Declared out here because list may point into it; it has to live until the loop below is done.
  bj::value decoded;
  if (!list && v.is_string()) {
    auto d = base::json::Parse(std::string_view(v.get_string()));
    // A string that is not JSON yields no files, so refFiles moves on to the next field.
    if (!d.ok()) return {};
    decoded = std::move(*d);
    list = decoded.if_array();
  }
  std::vector<File> out;
  if (!list) return out;
  for (const bj::value& item : *list) {
    // Empty strings and objects without a usable url are dropped and take no number: in ["",
    // "a.png"] the file "#1" is a.png.
    if (item.is_string() && !item.get_string().empty()) {
      out.push_back({std::string(item.get_string()), "", ""});
    } else if (const bj::object* o = item.if_object()) {
      auto url = o->find("url");
      if (url == o->end() || !url->value().is_string() || url->value().get_string().empty()) continue;
      File f{std::string(url->value().get_string()), "", ""};
      if (auto mime = o->find("mime"); mime != o->end() && mime->value().is_string())
        f.mime = std::string(mime->value().get_string());
      if (auto name = o->find("name"); name != o->end() && name->value().is_string())
        f.name = std::string(name->value().get_string());
      out.push_back(std::move(f));
    }
  }
  return out;
}

// The media type registered for the extension of the URL's path.
std::string typeOfURL(const std::string& url) {
  std::string_view path = url;
  if (size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    if (path.empty()) path = url;
  }
  path = path.substr(0, path.find_first_of("?#"));
  return media::TypeOf(path);
}

std::vector<File> refFiles(const bj::object& row, const tableMeta& m) {
  std::vector<std::string> fields;
  // A declared files field replaces the two defaults; "files" is not consulted when the declared
  // one turns out empty.
  if (!m.filesField.empty())
    fields = {m.filesField};
  else
    fields = {"files", "images"};
  std::vector<File> files;
  for (const std::string& f : fields) {
    auto it = row.find(f);
    if (it == row.end()) continue;
    files = parseFiles(it->value());
    if (!files.empty()) break;
  }
  // With no list found, a single "url" or "video" member stands as the one file, and the row's own
  // "mime" describes it.
  if (files.empty()) {
    for (const char* f : {"url", "video"}) {
      if (strField(row, f)) {
        auto it = row.find(f);
        File one{std::string(it->value().get_string()), "", ""};
        if (auto mime = row.find("mime"); mime != row.end() && mime->value().is_string())
          one.mime = std::string(mime->value().get_string());
        files.push_back(std::move(one));
        break;
      }
    }
  }
  // A type given by the record wins; the extension is used where there is none.
  for (File& f : files)
    if (f.mime.empty()) f.mime = typeOfURL(f.url);
  return files;
}

// Local files and web addresses are turned into routes, the address escaped as a query value.
// Other URLs, such as plain paths, pass unchanged.
std::string refThumb(const std::string& url) {
  if (base::HasPrefix(url, "local:")) return "/_velmont/files/" + url.substr(6);
  if (base::HasPrefix(url, "http://") || base::HasPrefix(url, "https://"))
    return "/_velmont/img?url=" + media::PercentEscape(url, "", true);
  return url;
}

// Accepts 32 lower-case hex digits, alone or followed by a dot and one to six lower-case letters
// or digits. No separator can pass, so localPath joins the name to a direct child of the folder.
bool validLocalName(std::string_view name) {
  if (name.size() < 32) return false;
  for (char c : name.substr(0, 32))
    if (!(digit(c) || (c >= 'a' && c <= 'f'))) return false;
  std::string_view ext = name.substr(32);
  if (ext.empty()) return true;
  if (ext[0] != '.' || ext.size() < 2 || ext.size() > 7) return false;
  for (char c : ext.substr(1))
    if (!(lower(c) || digit(c))) return false;
  return true;
}

// The local files folder joined with a valid "local:<name>"; empty otherwise.
std::string localPath(const Project& p, const std::string& url) {
  if (!base::HasPrefix(url, "local:")) return "";
  std::string name = url.substr(6);
  std::string dir = p.LocalFilesDir();
  // Without the check for an empty folder the join would give a path relative to the working
  // directory.
  if (dir.empty() || !validLocalName(name)) return "";
  return (fs::path(dir) / name).string();
}

std::string refPath(const Project& p, const std::string& url) {
  std::string local = localPath(p, url);
  return local.empty() ? url : local;
}

std::string refFields(const bj::object& row) {
  std::vector<std::string> names;
  for (const auto& m : row) names.emplace_back(m.key());
  // Sorting makes the lines independent of the row's own order; when there are more than 12, the
  // alphabetically first ones are kept.
  std::sort(names.begin(), names.end());
  std::vector<std::string> lines;
  for (const std::string& name : names) {
    // Counts lines written, so members skipped below do not use up the limit.
    if (lines.size() >= 12) break;
    if (name == "id" || name.ends_with("_at") || name.ends_with("_id")) continue;
    // Serves as a filter: numbers, lists and blank strings get no line. The text itself is taken
    // from the row.
    auto v = strField(row, name);
    if (!v) continue;
    std::string plain;
    bool inTag = false;
    std::string_view raw = row.at(name).get_string();
    // "<…>" (at least one character inside) becomes a space.
    for (size_t i = 0; i < raw.size(); ++i) {
      if (!inTag && raw[i] == '<') {
        size_t close = raw.find('>', i + 1);
        // A tag turns into a space so that the words around it do not run together; oneSpace folds
        // the extra ones later. "<>" and a "<" that is never closed stay as text.
        if (close != std::string_view::npos && close > i + 1) {
          plain.push_back(' ');
          i = close;
          continue;
        }
      }
      plain.push_back(raw[i]);
    }
    // Counted in characters after tags and blanks are folded. The three long-text names get the
    // larger share.
    size_t limit = (name == "body" || name == "draft" || name == "text") ? 2000 : 300;
    lines.push_back(base::Format("  %s: %s", name, cut(oneSpace(plain), limit)));
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

// Whether a file of a record may be attached as an image: the project's own
// local file or a file inside its work folder, of an image kind, at most
// 20 MiB.
bool attachable(const Project& p, const File& f, std::string* path) {
  std::string local = localPath(p, f.url);
  if (local.empty()) {
    // Not a local file, so it must be an absolute path within the work folder. Web addresses and
    // relative paths stop here.
    if (!fs::path(f.url).is_absolute() || !media::Inside(f.url, {p.WorkDir()})) return false;
    local = f.url;
  }
  // Lower-cased so that "A.PNG" qualifies. The record's mime is not consulted.
  std::string ext = base::ToLower(fs::path(local).extension().string());
  if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".gif" && ext != ".webp") return false;
  struct stat st;
  // Folders and other non-regular files are refused. The caller's path is written after this last
  // check, so it stays untouched on false.
  if (::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > media::kMaxUploadBytes) return false;
  *path = local;
  return true;
}

std::string fileName(const File& f) { return f.name.empty() ? "" : "「" + f.name + "」"; }

}  // namespace

std::optional<Ref> Parse(std::string_view text) {
  for (size_t i = text.find('@'); i != std::string_view::npos; i = text.find('@', i + 1))
    if (auto r = matchAt(text, i)) return r;
  return std::nullopt;
}

std::vector<Ref> FindAll(std::string_view text, size_t max) {
  std::vector<Ref> out;
  std::set<std::string> seen;
  // Repeats count as well, so max bounds the matches examined and the result can be shorter.
  size_t matches = 0;
  size_t i = text.find('@');
  while (i != std::string_view::npos && matches < max) {
    auto r = matchAt(text, i);
    if (!r) {
      // Moves on by one character, since a reference may begin inside the failed text, as in
      // "@a@b:1".
      i = text.find('@', i + 1);
      continue;
    }
    ++matches;
    // Worked out first because the next line may move the text away.
    size_t next = i + r->text.size();
    if (seen.insert(r->text).second) out.push_back(std::move(*r));
    i = text.find('@', next);
  }
  return out;
}

bj::object ToJSON(const Info& info) {
  bj::object o;
  o["ref"] = info.ref;
  o["table"] = info.table;
  o["table_name"] = info.table_name;
  o["id"] = info.id;
  if (info.n) o["n"] = info.n;
  o["title"] = info.title;
  if (!info.mime.empty()) o["mime"] = info.mime;
  if (!info.file.empty()) o["file"] = info.file;
  if (!info.thumb.empty()) o["thumb"] = info.thumb;
  if (info.missing) o["missing"] = true;
  return o;
}

// Fills Info step by step and returns early with missing set, keeping what was learnt so far for
// the caller to show.
Info Resolve(const base::Context& ctx, const Project& p, std::string_view text) {
  Info info;
  auto r = Parse(text);
  if (!r) {
    info.ref = std::string(text);
    info.missing = true;
    return info;
  }
  info.ref = r->text;
  info.table = r->table;
  info.id = r->id;
  info.n = r->n;
  // Comes before the check for a declared table so that table_name is set even when that fails.
  tableMeta m = tableMetaOf(p, r->table);
  info.table_name = m.name;
  if (!p.FindTable(r->table)) {
    info.missing = true;
    return info;
  }
  auto row = p.Get(ctx, r->table, r->id);
  // A read error and an absent record end the same way, as missing.
  if (!row.ok() || !*row) {
    info.missing = true;
    return info;
  }
  info.row = std::move(**row);
  info.title = refTitle(info.row, m);
  info.files = refFiles(info.row, m);
  if (info.n >= 1) {
    // The size is cast to the signed type because n can be as large as the 64-bit maximum.
    if (static_cast<int64_t>(info.files.size()) < info.n) {
      info.missing = true;
      return info;
    }
    // n counts from 1. With the list cut to the chosen file, ResolveBlock attaches that one alone.
    info.files = {info.files[static_cast<size_t>(info.n - 1)]};
  }
  if (info.files.empty()) return info;
  info.mime = info.files[0].mime;
  if (info.n >= 1) info.file = info.files[0].url;
  // Other types, such as application/pdf, keep their mime but get no thumb.
  if (base::HasPrefix(info.mime, "image/") || base::HasPrefix(info.mime, "video/"))
    info.thumb = refThumb(info.files[0].url);
  return info;
}

bj::object ResolveList(const base::Context& ctx, const Project& p, const std::vector<std::string>& refs) {
  bj::array list;
  // Missing references get an entry too, so positions in the list match those in refs. Those past
  // the limit are dropped.
  for (size_t i = 0; i < refs.size() && i < kMaxResolve; ++i) list.push_back(ToJSON(Resolve(ctx, p, refs[i])));
  return {{"list", std::move(list)}};
}

Block ResolveBlock(const base::Context& ctx, const Project& p, std::string_view message) {
  Block b;
  std::vector<std::string> entries;
  for (const Ref& r : FindAll(message)) {
    Info info = Resolve(ctx, p, r.text);
    if (info.missing) {
      entries.push_back(base::Format("%s  %s", info.ref,
                                     i18n::T("找不到这条记录（可能删了）", "Not found (it may have been deleted)")));
      continue;
    }
    std::string entry = base::Format("%s  %s「%s」", info.ref, info.table_name, info.title);
    // files[0] exists here: Resolve marks the reference missing when there are fewer than n files.
    if (info.n >= 1) {
      const File& f = info.files[0];
      entry += base::Format(" 第 %d 个文件%s：%s  %s", info.n, fileName(f), f.mime, refPath(p, f.url));
    } else {
      entry += "\n" + refFields(info.row);
      // Numbered from 1, the same number that "#n" selects.
      for (size_t i = 0; i < info.files.size(); ++i) {
        const File& f = info.files[i];
        entry += base::Format("\n  文件 #%d%s：%s  %s", i + 1, fileName(f), f.mime, refPath(p, f.url));
      }
    }
    entries.push_back(std::move(entry));
    for (const File& f : info.files) {
      std::string path;
      // The cap is shared by all references of the message. Testing it first spares the disk
      // checks once it is reached.
      if (b.images.size() < kMaxImages && attachable(p, f, &path)) b.images.push_back(path);
    }
  }
  // No references means empty text, without the surrounding tags.
  if (entries.empty()) return b;
  b.text = "<references>";
  for (const std::string& e : entries) b.text += "\n" + e;
  b.text += "\n</references>";
  return b;
}

}  // namespace pelmar::refs
