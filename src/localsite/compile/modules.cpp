/*
 * Compiles a project's modules, follows their local imports into a graph and gives each module a
 * version for its URL. buildGraph runs compileFile on several threads, which takes a module from
 * the cache or has compileSource make it, with local imports rewritten to placeholders. Once all
 * modules are there, computeVersions hashes each one together with what it imports. link then
 * swaps the placeholders for versioned URLs. Cached code holds no versions, so an edit to one file
 * leaves the cached modules of its importers usable.
 */
#include "localsite/compile/modules.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <thread>

#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/inside.h"
#include "base/io.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "localsite/compile/resolve.h"

namespace pelmar::localsite::compile {
namespace {

// The memory map is emptied as a whole when an insert finds more than this many entries, so it
// holds 4001 at most. Entries on disk are read again when asked for.
constexpr size_t kMemLimit = 4000;
constexpr size_t kParallel = 8;
// Written by compileSource and searched for by link. It is also inside cached code, so a changed
// prefix needs a changed moduleKey, or old entries would keep placeholders that link does not
// find.
constexpr const char* kDepPrefix = "/@velmont-dep/";

// Feeds texts into one SHA-256 and gives the digest as hexadecimal.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  // The destructor frees the context, so a copy would free it twice.
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  // Adds bytes without their length: "ab" then "c" hashes like "a" then "bc". Callers put a
  // separator between parts for that reason.
  Digest& add(std::string_view s) {
    EVP_DigestUpdate(ctx_, s.data(), s.size());
    return *this;
  }
  // The length is given because a view made from the literal alone would be empty.
  Digest& zero() { return add(std::string_view("\0", 1)); }
  // Finishes the hash, so call it once and add nothing after it. SHA-256 gives 64 digits, of which
  // the first `digits` are kept.
  std::string hex(size_t digits) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; i++) {
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 15];
    }
    return out.substr(0, digits);
  }

 private:
  EVP_MD_CTX* ctx_;
};

bool identChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The word that ends just before `end` (after white space is skipped back).
std::string_view wordBefore(std::string_view code, size_t end) {
  // For `from "x"` with end at the quote this gives "from"; it is empty when the character there
  // cannot be part of a word.
  while (end > 0 && (code[end - 1] == ' ' || code[end - 1] == '\t' || code[end - 1] == '\n' || code[end - 1] == '\r'))
    end--;
  size_t start = end;
  while (start > 0 && identChar(code[start - 1])) start--;
  return code.substr(start, end - start);
}

// The last character before `end` that is not white space, or 0.
char significantBefore(std::string_view code, size_t end) {
  while (end > 0) {
    char c = code[end - 1];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
    end--;
  }
  return 0;
}

// The value of a JavaScript string literal's body (escapes decoded as far as
// import paths use them: \\ \" \' \xHH \uHHHH \u{H...}).
std::string unescapeJS(std::string_view lit) {
  std::string out;
  for (size_t i = 0; i < lit.size(); i++) {
    if (lit[i] != '\\' || i + 1 >= lit.size()) {
      out += lit[i];
      continue;
    }
    char e = lit[++i];
    // Reads without moving i; the caller steps over the digits only when they were all good.
    auto readHex = [&](size_t from, size_t count, uint32_t& v) {
      v = 0;
      if (from + count > lit.size()) return false;
      for (size_t k = 0; k < count; k++) {
        int h = base::HexValue(lit[from + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      return true;
    };
    uint32_t v = 0;
    if (e == 'x' && readHex(i + 1, 2, v)) {
      base::AppendUTF8(out, v);
      i += 2;
    } else if (e == 'u' && i + 1 < lit.size() && lit[i + 1] == '{') {
      size_t close = lit.find('}', i + 2);
      if (close == std::string_view::npos || !readHex(i + 2, close - i - 2, v)) return std::string(lit);
      base::AppendUTF8(out, v);
      i = close;
    } else if (e == 'u' && readHex(i + 1, 4, v)) {
      // A surrogate pair arrives as two escapes.
      if (v >= 0xD800 && v < 0xDC00 && i + 10 < lit.size() && lit.substr(i + 5, 2) == "\\u") {
        uint32_t lo = 0;
        if (readHex(i + 7, 4, lo) && lo >= 0xDC00 && lo < 0xE000) {
          v = 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
      }
      base::AppendUTF8(out, v);
      i += 4;
    } else {
      out += e;
    }
  }
  return out;
}

// Rewrites the module specifiers of import statements (`from "x"`,
// `import "x"`) and import() calls (`import("x")`) found in `to`, leaving
// every other string, template, comment and regular expression as it is.
std::string rewriteSpecifiers(std::string_view code, const std::map<std::string, std::string>& to) {
  std::string out;
  out.reserve(code.size());
  // copied is the end of the source already in out; text between replacements is appended in one
  // piece.
  size_t i = 0, copied = 0;
  const size_t n = code.size();
  auto skipQuoted = [&](char q) {  // i at the opening quote; ends after the closing one
    // A newline also ends a quoted string, but not a template, so a stray quote cannot swallow the
    // rest of the code.
    for (i++; i < n; i++) {
      if (code[i] == '\\') {
        i++;
      } else if (code[i] == q || (q != '`' && code[i] == '\n')) {
        i++;
        return;
      }
    }
  };
  while (i < n) {
    char c = code[i];
    if (c == '/' && i + 1 < n && code[i + 1] == '/') {
      size_t e = code.find('\n', i);
      i = e == std::string_view::npos ? n : e;
    } else if (c == '/' && i + 1 < n && code[i + 1] == '*') {
      size_t e = code.find("*/", i + 2);
      i = e == std::string_view::npos ? n : e + 2;
    } else if (c == '/') {
      // A slash opens a regular expression where a value is expected, and
      // divides after one.
      char p = significantBefore(code, i);
      std::string_view w = wordBefore(code, i);
      // After `=` or `return`, or at the start of the code, a slash opens a regular expression; in
      // `a / b` the word before is "a", so it divides. Taking /"/ for a division would make its
      // quote open a string and throw off all that follows.
      bool regex = p == 0 || std::string_view("(,=:[!&|?{};+-*%<>~^").find(p) != std::string_view::npos ||
                   w == "return" || w == "typeof" || w == "case" || w == "in" || w == "of" || w == "void" ||
                   w == "delete" || w == "throw" || w == "new";
      if (!regex) {
        i++;
        continue;
      }
      // Inside a class such as [/] a slash does not end the expression.
      bool cls = false;
      for (i++; i < n && code[i] != '\n'; i++) {
        if (code[i] == '\\') {
          i++;
        } else if (code[i] == '[') {
          cls = true;
        } else if (code[i] == ']') {
          cls = false;
        } else if (code[i] == '/' && !cls) {
          i++;
          break;
        }
      }
    } else if (c == '`' || c == '\'') {
      // Skipped unread, so specifiers are rewritten in double quotes only.
      skipQuoted(c);
    } else if (c == '"') {
      size_t start = i;
      skipQuoted('"');
      // The text between the quotes: for "ab" at 10, i is 14 and the length 2. The test keeps the
      // length from going below zero when the code ends at the quote.
      std::string_view lit = code.substr(start + 1, i >= start + 2 ? i - start - 2 : 0);
      std::string_view w = wordBefore(code, start);
      bool statement = w == "from" || w == "import";
      bool call = false;
      if (!statement && significantBefore(code, start) == '(') {
        // Only white space lies between the parenthesis and the quote, so this stops just after
        // the parenthesis and the word before it is the called name.
        size_t paren = start;
        while (paren > 0 && code[paren - 1] != '(') paren--;
        call = wordBefore(code, paren - 1) == "import";
      }
      if (!statement && !call) continue;
      // The map is keyed by the path's value, while the literal may spell it with escapes.
      auto it = to.find(unescapeJS(lit));
      if (it == to.end()) continue;
      // Copies up to the opening quote, since WriteString adds quotes of its own; copied then
      // moves past the closing one.
      out.append(code.substr(copied, start - copied));
      base::json::WriteString(out, it->second, false);
      copied = i;
    } else {
      i++;
    }
  }
  out.append(code.substr(copied));
  return out;
}

}  // namespace

std::string formatMessage(const Message& m) {
  if (m.file.empty()) return m.text;
  // The source line is shown trimmed, but the column still counts from its untrimmed start.
  return base::Format("%s:%d:%d: %s\n    %s", m.file, m.line, m.column, m.text, base::TrimSpace(m.lineText));
}

std::vector<std::string> uniq(std::vector<std::string> list) {
  // Sorting comes first because std::unique drops only equal neighbours. computeVersions also
  // relies on the order for a stable hash.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

// Every failure ends up in Error, with Code left empty: the transformer's own, the source's
// faults, or imports that do not resolve.
Compiled compileSource(Transformer& tr, const std::string& root, const std::string& file, const std::string& source) {
  Compiled c;
  base::Result<Transformed> t = tr.Transform(root, file, source);
  if (!t.ok()) {
    c.Error = file + ": " + t.error().Message();
    return c;
  }
  if (!t->errors.empty()) {
    std::vector<std::string> texts;
    for (const auto& m : t->errors) texts.push_back(formatMessage(m));
    c.Error = base::Join(texts, "\n\n");
    return c;
  }
  std::vector<std::string> failures;
  std::map<std::string, std::string> to;
  for (const auto& imp : t->imports) {
    // Other specifiers, such as "react", stay in the code as they are.
    if (!isLocalSpecifier(imp.path)) continue;
    base::Result<std::string> r = resolveLocal(root, file, imp.path);
    // Goes on after a bad import, so that one build reports all of them.
    if (!r.ok()) {
      failures.push_back(r.error().Message());
      continue;
    }
    (imp.dynamic ? c.Lazy : c.Deps).push_back(*r);
    to[imp.path] = kDepPrefix + *r;
  }
  // Deps and Lazy keep what did resolve, so buildGraph still visits those files and reports their
  // errors too.
  if (!failures.empty()) {
    c.Error = base::Join(failures, "\n");
    return c;
  }
  c.Code = to.empty() ? t->code : rewriteSpecifiers(t->code, to);
  c.Map = t->map;
  c.Deps = uniq(std::move(c.Deps));
  c.Lazy = uniq(std::move(c.Lazy));
  c.Exports = t->exports;
  // Looks in the source for a line that starts with `export *`; boundary turns such a module down.
  // (?m) lets ^ match at each line, not just at the start of the text.
  static const RE2 star(R"((?m)^\s*export\s*\*)");
  c.ExportStar = RE2::PartialMatch(source, star);
  return c;
}

std::string moduleKey(const std::string& transformerVersion, const std::string& file, const std::string& source) {
  Digest d;
  // The zero bytes keep a file name and a source from running into each other. The file is part of
  // the key because relative imports depend on where it lies. A new leading "3" would make every
  // stored entry miss.
  d.add("3").zero().add(transformerVersion).zero().add(file).zero().add(source);
  return d.hex(32);
}

std::string ModuleCache::path(const std::string& key) const {
  // Key ab12... lies at ab/ab12....json under the cache folder.
  return (std::filesystem::path(dir_) / key.substr(0, 2) / (key + ".json")).string();
}

bool ModuleCache::get(const std::string& key, Compiled& out) {
  {
    // Held for the lookup only, so other threads need not wait while this one reads from disk. Two
    // threads may load the same entry; they store equal values.
    std::lock_guard<std::mutex> lock(mu);
    auto it = mem.find(key);
    if (it != mem.end()) {
      out = it->second;
      return true;
    }
  }
  base::Result<std::string> text = base::ReadFile(path(key));
  if (!text.ok()) return false;
  Compiled c;
  // An undecodable file counts as missing; the next compile overwrites it.
  if (!base::json::Decode(*text, c).ok() || !c.Error.empty()) return false;
  std::lock_guard<std::mutex> lock(mu);
  if (mem.size() > kMemLimit) mem.clear();
  mem[key] = c;
  out = std::move(c);
  return true;
}

void ModuleCache::put(const std::string& key, const Compiled& c, bool persist) {
  // A failed compile is not kept, so the file is compiled anew at the next build.
  if (!c.Error.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (mem.size() > kMemLimit) mem.clear();
    mem[key] = c;
  }
  if (!persist) return;
  const std::filesystem::path p(path(key));
  // A cache file that cannot be written leaves the entry in memory only.
  if (!base::MkdirAll(p.parent_path(), 0755).ok()) return;
  // Written whole and renamed into place, without waiting for the disk: a
  // file cut short by a crash does not decode and is compiled again.
  const std::string tmp = p.string() + ".tmp";
  const std::string data = base::json::Write(base::json::ToValue(c));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  bool ok = base::WriteAll(fd, data).ok();
  // close stands first so that it runs even when the write failed.
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  if (ok) std::filesystem::rename(tmp, p, ec);
  // Leaves no temporary file when writing or renaming failed.
  if (!ok || ec) std::filesystem::remove(tmp, ec);
}

void ModuleCache::drop() {
  std::lock_guard<std::mutex> lock(mu);
  // Clears memory only; files on disk still answer the next get.
  mem.clear();
}

base::Result<Compiled> compileFile(ModuleCache& cache, Transformer& tr, const std::string& root,
                                   const std::string& file) {
  // Only a file that lies, links followed, inside the project is read.
  base::Result<std::string> real = base::ResolveInside(root, std::filesystem::path(root) / file);
  if (!real.ok() && base::Is(real.error(), base::Kind::kRefused))
    return i18n::KindErrorf(base::Kind::kRefused, "%s 指到了项目目录外面", "%s points outside the project", file);
  if (!real.ok()) return real.error();
  PELMAR_ASSIGN(std::string source, base::ReadFile(*real));
  // The source is read and hashed before the lookup, so an edited file gets another key and cannot
  // be answered with its old module.
  const std::string key = moduleKey(tr.Version(), file, source);
  Compiled c;
  if (cache.get(key, c)) return c;
  c = compileSource(tr, root, file, source);
  cache.put(key, c, true);
  // The source's own faults come back in Compiled::Error inside a successful result; a failed
  // result means the file could not be read.
  return c;
}

Graph buildGraph(ModuleCache& cache, Transformer& tr, const std::string& root, const std::vector<std::string>& routes) {
  Graph g;
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> seen;                  // guarded by mu
  std::deque<std::string> queue;               // guarded by mu
  size_t running = 0;                          // guarded by mu
  auto visit = [&](const std::string& file) {  // with mu held
    // Queues each file once, however many import it, which is also what ends the walk on a cycle.
    if (!seen.insert(file).second) return;
    queue.push_back(file);
    cv.notify_one();
  };
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& r : routes) visit(r);
  }
  auto worker = [&] {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      // An empty queue is not the end while another worker is compiling, as its file may bring new
      // imports.
      cv.wait(lock, [&] { return !queue.empty() || running == 0; });
      if (queue.empty()) {
        // Wakes the other idle workers so that they see the end as well.
        cv.notify_all();
        return;
      }
      std::string file = std::move(queue.front());
      queue.pop_front();
      // Counted under the same lock as the pop. Otherwise another worker could see an empty queue
      // with nothing running and leave too early.
      running++;
      lock.unlock();
      base::Result<Compiled> r = compileFile(cache, tr, root, file);
      Compiled c;
      if (r.ok()) {
        c = std::move(*r);
      } else {
        c.Error = file + ": " + r.error().Message();
      }
      // From here the lock also guards g. Lowering running before the visits is harmless, because
      // no worker can look until the lock is released or waited on.
      lock.lock();
      running--;
      if (!c.Error.empty()) g.errs.push_back(c.Error);
      for (const auto& d : c.Deps) visit(d);
      for (const auto& d : c.Lazy) visit(d);
      // Comes after the visits, since it moves c away. Failed files are stored too, with their
      // Error.
      g.mods[file] = std::move(c);
      cv.notify_all();
    }
  };
  // Files are found as their importers compile, so every worker is started
  // at once; idle ones wait until there is work or nothing is left.
  std::vector<std::thread> workers;
  for (size_t i = 0; i < kParallel; i++) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
  // Workers finish in any order; sorting makes the list the same for each build.
  std::sort(g.errs.begin(), g.errs.end());
  for (const auto& [file, c] : g.mods) {
    for (const auto& d : c.Deps) g.importers[d].push_back(file);
    for (const auto& d : c.Lazy) g.importers[d].push_back(file);
  }
  // A file that imports another both statically and lazily was added twice.
  for (auto& [_, list] : g.importers) list = uniq(std::move(list));
  computeVersions(g);
  return g;
}

// Finds groups of files that import each other in a cycle (Tarjan's algorithm) and gives each
// group one version. A group is finished after the groups it imports, so their versions are ready
// to be hashed into its own. A change therefore alters the version of every file that reaches it.
void computeVersions(Graph& g) {
  std::map<std::string, int> index, low;
  std::set<std::string> onStack;
  std::vector<std::string> stack;
  int next = 0;
  auto edges = [&](const std::string& f) {
    std::vector<std::string> e;
    auto it = g.mods.find(f);
    if (it == g.mods.end()) return e;
    e = it->second.Deps;
    e.insert(e.end(), it->second.Lazy.begin(), it->second.Lazy.end());
    return e;
  };
  std::function<void(const std::string&)> strong = [&](const std::string& v) {
    // low is the earliest file on the stack that v is known to reach. With index importing a, and
    // a and b importing each other, they get 0, 1 and 2; b sees a and drops to 1, so a closes the
    // group {a, b} and index follows alone.
    index[v] = low[v] = next++;
    stack.push_back(v);
    onStack.insert(v);
    for (const auto& w : edges(v)) {
      if (!g.mods.count(w)) continue;
      if (!index.count(w)) {
        strong(w);
        low[v] = std::min(low[v], low[w]);
      } else if (onStack.count(w)) {
        low[v] = std::min(low[v], index[w]);
      }
    }
    // v is part of a group that began earlier and stays on the stack until that first file takes
    // it off.
    if (low[v] != index[v]) return;
    std::vector<std::string> members;
    for (;;) {
      std::string w = stack.back();
      stack.pop_back();
      onStack.erase(w);
      members.push_back(w);
      if (w == v) break;
    }
    // Sorted so that the hash does not depend on which member was reached first.
    std::sort(members.begin(), members.end());
    const std::set<std::string> inside(members.begin(), members.end());
    Digest d;
    std::vector<std::string> outside;
    for (const auto& m : members) {
      d.add(m).zero().add(g.mods[m].Code).zero();
      // Imports inside the group are left out, as their version is the one being made; their code
      // is in the hash already.
      for (const auto& e : edges(m))
        if (!inside.count(e) && g.version.count(e)) outside.push_back(e + "@" + g.version[e]);
    }
    for (const auto& o : uniq(std::move(outside))) d.add(o).add("\n");
    const std::string ver = d.hex(12);
    for (const auto& m : members) g.version[m] = ver;
  };
  for (const auto& [file, _] : g.mods)
    if (!index.count(file)) strong(file);
}

std::string link(const Graph& g, const std::string& file) {
  auto it = g.mods.find(file);
  if (it == g.mods.end()) return "";
  const Compiled& c = it->second;
  auto versionOf = [&](const std::string& f) {
    auto v = g.version.find(f);
    // A file without a version gives an empty one, so its URL ends in "?v=".
    return v == g.version.end() ? std::string() : v->second;
  };
  std::string code = c.Code;
  auto replaceAll = [&](const std::string& dep) {
    std::string from, to;
    // Written with its quotes, exactly as rewriteSpecifiers wrote it, so the name a.ts cannot
    // match the start of a.tsx.
    base::json::WriteString(from, kDepPrefix + dep, false);
    base::json::WriteString(to, "/_client/m/" + dep + "?v=" + versionOf(dep), false);
    // Searches on after the inserted URL, so replaced text is not scanned again.
    for (size_t at = code.find(from); at != std::string::npos; at = code.find(from, at + to.size()))
      code.replace(at, from.size(), to);
  };
  for (const auto& d : c.Deps) replaceAll(d);
  for (const auto& d : c.Lazy) replaceAll(d);
  size_t slash = file.rfind('/');
  std::string baseName = slash == std::string::npos ? file : file.substr(slash + 1);
  // The map is named relative to the module's own URL, so the folder is cut off: pages/a.tsx names
  // a.tsx.map.
  code += "\n//# sourceMappingURL=" + baseName + ".map?v=" + versionOf(file) + "\n";
  return code;
}

// True when the file is .tsx or .jsx and each export is the default or starts with a capital
// letter. Button and default pass; adding shout fails. A module with no exports fails too, and so
// does one with `export *`.
bool boundary(const Compiled& c, const std::string& file) {
  if (!base::HasSuffix(file, ".tsx") && !base::HasSuffix(file, ".jsx")) return false;
  if (c.ExportStar || c.Exports.empty()) return false;
  for (const auto& e : c.Exports)
    if (e != "default" && !(e[0] >= 'A' && e[0] <= 'Z')) return false;
  return true;
}

}  // namespace pelmar::localsite::compile
