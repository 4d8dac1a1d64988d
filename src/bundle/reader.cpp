// The bundle reader: libarchive's tar reader over the source, entry by entry;
// the manifest and the table rows on top of it.
#include <archive.h>
#include <archive_entry.h>

#include <boost/json.hpp>
#include <vector>

#include "base/json.h"
#include "bundle/bundle.h"
#include "i18n/i18n.h"
#include "lazylib/lazylib.h"

namespace pelmar::bundle {

namespace bj = boost::json;

namespace {
// Size of one read from the source, and of one read of table data in ReadRows.
constexpr size_t kPiece = 1 << 20;
// Reading of a manifest stops at this size; JSON cut off there does not decode and is reported as
// a wrong format.
constexpr size_t kManifestLimit = 1 << 20;
constexpr size_t kLineStart = 1 << 20;
constexpr size_t kLineLimit = 64 << 20;
}  // namespace

// libarchive keeps a plain pointer to this state and reads straight from buf until it asks for the
// next piece. The state is therefore on the heap, where its address stays the same when ownership
// moves into the Reader.
struct Reader::sourceState {
  Source source;
  std::vector<char> buf;
  base::Status err;  // the source's first failure
};

namespace {

la_ssize_t readSource(struct archive*, void* client, const void** out) {
  auto* st = static_cast<Reader::sourceState*>(client);
  // After one failure the source is not called again.
  if (!st->err.ok()) return -1;
  auto n = st->source(st->buf.data(), st->buf.size());
  if (!n.ok()) {
    st->err = n.error();
    return -1;
  }
  *out = st->buf.data();
  // A count of 0 tells libarchive that the input has ended.
  return static_cast<la_ssize_t>(*n);
}

}  // namespace

base::Result<std::unique_ptr<Reader>> Reader::Open(Source source) {
  PELMAR_TRY(lazylib::Archive());
  auto st = std::make_unique<sourceState>();
  st->source = std::move(source);
  st->buf.resize(kPiece);
  archive* a = archive_read_new();
  if (a == nullptr) return base::Other("archive: out of memory");
  // The Reader owns the archive from here on, so the failure return below frees it through the
  // destructor.
  std::unique_ptr<Reader> r(new Reader(std::move(st), a));
  if (archive_read_support_format_tar(a) != ARCHIVE_OK ||
      archive_read_open(a, r->st_.get(), nullptr, readSource, nullptr) != ARCHIVE_OK)
    return r->failed();
  return r;
}

Reader::Reader(std::unique_ptr<sourceState> st, archive* a) : st_(std::move(st)), a_(a) {}

// The body runs before the members are destroyed, so st_ still exists while libarchive shuts down.
Reader::~Reader() { archive_read_free(a_); }

base::Error Reader::failed() {
  // libarchive learns just -1 from readSource, so the source's own error is the more exact one and
  // goes first.
  if (!st_->err.ok()) return st_->err.error();
  const char* e = archive_error_string(a_);
  return base::IOError(e != nullptr ? e : "broken archive");
}

base::Result<std::optional<Entry>> Reader::Next() {
  struct archive_entry* e = nullptr;
  // Data of the previous entry that was not read is skipped by this call. A warning still yields a
  // usable entry and is let through below.
  const int r = archive_read_next_header(a_, &e);
  if (r == ARCHIVE_EOF) return std::optional<Entry>();
  if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return failed();
  Entry out;
  const char* name = archive_entry_pathname_utf8(e);
  // The UTF-8 form is null when the stored name cannot be converted; the bytes are then taken as
  // they are.
  if (name == nullptr) name = archive_entry_pathname(e);
  out.name = name != nullptr ? name : "";
  out.regular = archive_entry_filetype(e) == AE_IFREG;
  out.size = archive_entry_size(e);
  out.mode = archive_entry_perm(e);
  out.mtime = timespec{archive_entry_mtime(e), archive_entry_mtime_nsec(e)};
  return std::optional<Entry>(std::move(out));
}

base::Result<size_t> Reader::Read(char* buf, size_t n) {
  // Returns 0 at the end of the current entry, not of the archive.
  const la_ssize_t got = archive_read_data(a_, buf, n);
  if (got < 0) return failed();
  return static_cast<size_t>(got);
}

base::Error NotBundle() {
  return i18n::New("不是 Pelmar 的项目包", "Not an Pelmar project bundle", base::Kind::kInvalid);
}

namespace {

base::Error wrongFormat() {
  return i18n::New("项目包的格式不对（两边的 Pelmar 版本不一样？先都更新到最新）",
                   "The project bundle's format is wrong (different Pelmar versions? update both)",
                   base::Kind::kInvalid);
}

bool validID(const std::string& id) {
  // With the character check below, slashes and dots are ruled out, so an ID such as "ab/../cd"
  // fails.
  if (id.size() < 4 || id.size() > 64) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

base::Result<moveManifest> ReadManifest(Reader& r) {
  auto e = r.Next();
  // The manifest has to be the very first entry; the archive is read forward once and not
  // searched.
  if (!e.ok() || !e->has_value() || (*e)->name != "manifest.json") return NotBundle();
  std::string text;
  char buf[64 << 10];
  while (text.size() < kManifestLimit) {
    auto n = r.Read(buf, std::min(sizeof buf, kManifestLimit - text.size()));
    if (!n.ok() || *n == 0) break;  // a broken manifest does not decode below
    text.append(buf, *n);
  }
  moveManifest m;
  // Cleared before decoding, so that text without a version cannot pass the check for 1.
  m.version = 0;
  if (!base::json::Decode(text, m).ok() || m.version != 1 || !validID(m.project_id)) return wrongFormat();
  return m;
}

std::optional<moveRow> ParseRow(std::string_view line) {
  bj::error_code ec;
  bj::value v = bj::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const bj::object& o = v.get_object();
  moveRow r;
  // A value that is missing or not a string leaves the field empty, so a row with a number as its
  // id is passed over.
  auto str = [&](const char* key, std::string& out) {
    if (const bj::value* x = o.if_contains(key); x != nullptr && x->is_string()) out = x->get_string();
  };
  str("id", r.id);
  if (r.id.empty()) return std::nullopt;
  str("created_at", r.created_at);
  str("updated_at", r.updated_at);
  const bj::value* body = o.if_contains("body");
  r.body = body != nullptr ? base::json::Write(*body) : "null";
  return r;
}

namespace {

base::Error tooLong() { return base::IOError("a table line is longer than 64 MiB"); }

}  // namespace

// Splits the current entry into lines and hands each good row to the callback as it is found. An
// error from the callback ends the reading and is returned; rows handed over before an error are
// not undone.
base::Status ReadRows(Reader& r, const std::function<base::Status(moveRow&)>& each) {
  // The line buffer starts at 1 MiB and grows while a line does not fit, up
  // to 64 MiB; `line` holds the start of an unfinished line.
  std::string line;
  line.reserve(kLineStart);
  std::vector<char> buf(kPiece);
  auto emit = [&](std::string_view text) -> base::Status {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (auto row = ParseRow(text)) return each(*row);
    return base::Ok();
  };
  for (;;) {
    PELMAR_ASSIGN(size_t n, r.Read(buf.data(), buf.size()));
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    // With "x" left in line and a chunk "ab\ncd", this emits "xab" and leaves "cd" for the append
    // below.
    for (size_t nl; (nl = chunk.find('\n')) != std::string_view::npos;) {
      // The line feed is not counted, so a line of exactly 64 MiB still passes.
      if (line.size() + nl > kLineLimit) return tooLong();
      // A line that lies whole within the chunk is parsed in place, without a copy.
      if (line.empty()) {
        PELMAR_TRY(emit(chunk.substr(0, nl)));
      } else {
        line.append(chunk.substr(0, nl));
        PELMAR_TRY(emit(line));
        line.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    // Checked before the append, so an endless line stops here instead of filling memory.
    if (line.size() + chunk.size() > kLineLimit) return tooLong();
    line.append(chunk);
  }
  // The last line may lack its line feed.
  if (!line.empty()) PELMAR_TRY(emit(line));
  return base::Ok();
}

}  // namespace pelmar::bundle
