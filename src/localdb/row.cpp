// Cached rows: the compact body form, rebuilding body texts from it, and the
// chunked id-ordered table lists.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include "base/json.h"
#include "localdb/internal.h"

namespace pelmar::localdb {

namespace {

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void putKind(std::string& out, VKind k) { out.push_back(static_cast<char>(k)); }

// A list or object: count, byte length, then what `body` writes.
template <typename F>
void putContainer(std::string& out, VKind k, size_t count, F body) {
  putKind(out, k);
  putVarint(out, count);
  std::string inner;
  body(inner);
  putVarint(out, inner.size());
  out += inner;
}

// --- rebuilding texts ----------------------------------------------------------

const char kHex[] = "0123456789abcdef";

// Bytes that stand for themselves in a JSON string of either form: printable
// ASCII other than the quote, the backslash and the three that this program's
// writer escapes.
struct plainTable {
  bool plain[256] = {};
  constexpr plainTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr plainTable kPlain;

bool isPlain(std::string_view s) {
  for (unsigned char c : s)
    if (!kPlain.plain[c]) return false;
  return true;
}

void quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  out.append(s);
  out.push_back('"');
}

// A string as this program's writer puts it.
void compactString(std::string& out, std::string_view s) {
  if (isPlain(s))
    quoted(out, s);
  else
    base::json::WriteString(out, s, true);
}

// A string as PostgreSQL renders it in JSONB text.
void postgresString(std::string& out, std::string_view s) {
  if (isPlain(s)) {
    quoted(out, s);
    return;
  }
  out.push_back('"');
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
}

// A number as JavaScript writes it; the common integers and fractions without
// the general path. Between 1e-6 and 2^53 JavaScript writes the shortest digits
// that read back as the number, without an exponent: what the shortest fixed
// form of to_chars gives.
void numberText(std::string& out, double d) {
  double mag = std::fabs(d);
  if (d == std::floor(d) && mag < 9007199254740992.0) {
    if (d == 0) {
      out.push_back('0');
      return;
    }
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(d));
    out.append(buf, r.ptr);
    return;
  }
  if (mag >= 1e-6 && mag < 9007199254740992.0) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    if (r.ec == std::errc()) {
      out.append(buf, r.ptr);
      return;
    }
  }
  out += base::json::NumberText(d);
}

// The JSON text of a value in a form. With plainKeys every key of the value
// is known to need no escape.
void writeText(std::string& out, Val v, TextForm form, bool plainKeys) {
  const bool pg = form == TextForm::kPostgres;
  auto separator = [&] {
    out.push_back(',');
    if (pg) out.push_back(' ');
  };
  switch (v.kind()) {
    case VKind::kNull:
      out += "null";
      return;
    case VKind::kFalse:
      out += "false";
      return;
    case VKind::kTrue:
      out += "true";
      return;
    case VKind::kNumber:
      numberText(out, v.num());
      return;
    case VKind::kString:
      if (v.plain())
        quoted(out, v.str());
      else if (pg)
        postgresString(out, v.str());
      else
        compactString(out, v.str());
      return;
    case VKind::kArray: {
      out.push_back('[');
      size_t n = v.count();
      Val x = v.first();
      for (size_t i = 0; i < n; ++i) {
        if (i) separator();
        writeText(out, x, form, plainKeys);
        x = Val(x.end());
      }
      out.push_back(']');
      return;
    }
    case VKind::kObject: {
      out.push_back('{');
      bool firstMember = true;
      v.members([&](std::string_view key, Val x) {
        if (!firstMember) separator();
        firstMember = false;
        if (plainKeys)
          quoted(out, key);
        else if (pg)
          postgresString(out, key);
        else
          compactString(out, key);
        out.push_back(':');
        if (pg) out.push_back(' ');
        writeText(out, x, form, plainKeys);
        return true;
      });
      out.push_back('}');
      return;
    }
  }
}

// True when no key of the value, at any depth, needs an escape.
bool keysPlain(const bj::value& v) {
  if (const bj::object* o = v.if_object()) {
    for (const auto& kv : *o)
      if (!isPlain(std::string_view(kv.key())) || !keysPlain(kv.value())) return false;
  } else if (const bj::array* a = v.if_array()) {
    for (const auto& x : *a)
      if (!keysPlain(x)) return false;
  }
  return true;
}

}  // namespace

// --- the compact form ------------------------------------------------------------

void encodeNull(std::string& out) { putKind(out, VKind::kNull); }

void encodeString(std::string& out, std::string_view s) {
  out.push_back(static_cast<char>(static_cast<uint8_t>(VKind::kString) | (isPlain(s) ? kPlainBit : 0)));
  putVarint(out, s.size());
  out.append(s);
}

void encodeValue(std::string& out, const bj::value& v) {
  auto number = [&](double d) {
    putKind(out, VKind::kNumber);
    char b[8];
    std::memcpy(b, &d, 8);
    out.append(b, 8);
  };
  switch (v.kind()) {
    case bj::kind::null:
      putKind(out, VKind::kNull);
      return;
    case bj::kind::bool_:
      putKind(out, v.get_bool() ? VKind::kTrue : VKind::kFalse);
      return;
    case bj::kind::int64:
      number(static_cast<double>(v.get_int64()));
      return;
    case bj::kind::uint64:
      number(static_cast<double>(v.get_uint64()));
      return;
    case bj::kind::double_:
      number(v.get_double());
      return;
    case bj::kind::string:
      encodeString(out, std::string_view(v.get_string()));
      return;
    case bj::kind::array: {
      const bj::array& a = v.get_array();
      putContainer(out, VKind::kArray, a.size(), [&](std::string& in) {
        for (const auto& x : a) encodeValue(in, x);
      });
      return;
    }
    case bj::kind::object: {
      const bj::object& o = v.get_object();
      putContainer(out, VKind::kObject, o.size(), [&](std::string& in) {
        for (const auto& kv : o) {
          putVarint(in, kv.key().size());
          in.append(kv.key().data(), kv.key().size());
          encodeValue(in, kv.value());
        }
      });
      return;
    }
  }
}

double Val::num() const {
  double d;
  std::memcpy(&d, p_ + 1, 8);
  return d;
}

std::string_view Val::str() const {
  const uint8_t* p = p_ + 1;
  uint64_t n = readVarint(p);
  return {reinterpret_cast<const char*>(p), n};
}

size_t Val::count() const {
  if (kind() != VKind::kArray && kind() != VKind::kObject) return 0;
  const uint8_t* p = p_ + 1;
  return readVarint(p);
}

Val Val::first() const {
  const uint8_t* p = p_ + 1;
  (void)readVarint(p);
  (void)readVarint(p);
  return Val(p);
}

const uint8_t* Val::end() const {
  const uint8_t* p = p_ + 1;
  switch (kind()) {
    case VKind::kNull:
    case VKind::kFalse:
    case VKind::kTrue:
      return p;
    case VKind::kNumber:
      return p + 8;
    case VKind::kString: {
      uint64_t n = readVarint(p);
      return p + n;
    }
    case VKind::kArray:
    case VKind::kObject: {
      (void)readVarint(p);
      uint64_t n = readVarint(p);
      return p + n;
    }
  }
  return p;
}

Val Val::get(std::string_view key) const {
  Val found;
  members([&](std::string_view k, Val v) {
    if (k != key) return true;
    found = v;  // keys are unique: the parser keeps the last of equal keys
    return false;
  });
  return found;
}

bj::value Val::json() const {
  switch (kind()) {
    case VKind::kNull:
      return nullptr;
    case VKind::kFalse:
      return false;
    case VKind::kTrue:
      return true;
    case VKind::kNumber:
      return num();
    case VKind::kString:
      return bj::string(str());
    case VKind::kArray: {
      bj::array a;
      size_t n = count();
      a.reserve(n);
      Val x = first();
      for (size_t i = 0; i < n; ++i, x = Val(x.end())) a.push_back(x.json());
      return a;
    }
    case VKind::kObject: {
      bj::object o;
      members([&](std::string_view k, Val v) {
        o[k] = v.json();
        return true;
      });
      return o;
    }
  }
  return nullptr;
}

std::string_view Val::bytes() const {
  if (!p_) return {};
  return {reinterpret_cast<const char*>(p_), static_cast<size_t>(end() - p_)};
}

// --- rows --------------------------------------------------------------------------

Row::Body Row::Parse(std::string_view raw) {
  Body b;
  {
    unsigned char buf[4096];
    bj::monotonic_resource mr(buf, sizeof buf);
    boost::system::error_code ec;
    bj::value v = bj::parse(bj::string_view(raw.data(), raw.size()), ec, &mr);
    if (!ec && v.is_object()) {
      b.object = true;
      b.plainKeys = keysPlain(v);
      encodeValue(b.compact, v);
    }
  }
  // Keep the text only when it cannot be rebuilt exactly.
  if (b.object) {
    std::string again;
    again.reserve(raw.size());
    Val v(reinterpret_cast<const uint8_t*>(b.compact.data()));
    writeText(again, v, TextForm::kCompact, b.plainKeys);
    if (again == raw) {
      b.form = TextForm::kCompact;
    } else {
      again.clear();
      writeText(again, v, TextForm::kPostgres, b.plainKeys);
      if (again == raw) b.form = TextForm::kPostgres;
    }
  }
  if (b.form == TextForm::kKept) b.text = raw;
  b.textSize = raw.size();
  return b;
}

const Row* Row::Make(std::string_view id, std::string_view createdAt, std::string_view updatedAt, const Body& b) {
  size_t size = id.size() + createdAt.size() + updatedAt.size() + b.compact.size() + b.text.size();
  void* mem = ::operator new(sizeof(Row) + size);
  Row* r = new (mem) Row();
  r->size_ = static_cast<uint32_t>(size);
  r->idLen_ = static_cast<uint32_t>(id.size());
  r->createdLen_ = static_cast<uint32_t>(createdAt.size());
  r->updatedLen_ = static_cast<uint32_t>(updatedAt.size());
  r->bodyLen_ = static_cast<uint32_t>(b.compact.size());
  r->textLen_ = static_cast<uint32_t>(b.textSize);
  r->form_ = b.form;
  r->object_ = b.object;
  r->plainKeys_ = b.plainKeys;
  char* p = reinterpret_cast<char*>(r + 1);
  for (std::string_view part : {id, createdAt, updatedAt, std::string_view(b.compact), std::string_view(b.text)}) {
    std::memcpy(p, part.data(), part.size());
    p += part.size();
  }
  return r;
}

void Row::unref() const {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    this->~Row();
    ::operator delete(const_cast<Row*>(this));
  }
}

Val Row::body() const {
  if (!object_) return Val();
  return Val(reinterpret_cast<const uint8_t*>(data() + idLen_ + createdLen_ + updatedLen_));
}

void Row::appendText(std::string& out) const {
  if (form_ == TextForm::kKept) {
    out.append(data() + idLen_ + createdLen_ + updatedLen_ + bodyLen_, textLen_);
    return;
  }
  writeText(out, body(), form_, plainKeys_);
}

std::string Row::text() const {
  std::string out;
  out.reserve(textLen_);
  appendText(out);
  return out;
}

RowPtr makeRow(std::string_view id, std::string_view raw, std::string_view createdAt, std::string_view updatedAt) {
  return RowPtr::Adopt(Row::Make(id, raw, createdAt, updatedAt));
}

RowPtr makeRow(std::string_view id, std::string_view createdAt, std::string_view updatedAt, const Row::Body& body) {
  return RowPtr::Adopt(Row::Make(id, createdAt, updatedAt, body));
}

records::Record toRecord(const Row& r) {
  return records::Record{std::string(r.id()), r.text(), std::string(r.createdAt()), std::string(r.updatedAt())};
}

// --- table lists -----------------------------------------------------------------

namespace {
constexpr size_t kChunk = 512;  // rows per chunk when a list is built; chunks split at twice that
// How many rows from the end a put looks at before it searches the list.
constexpr size_t kNearEnd = 8;
}  // namespace

std::shared_ptr<const RowList> RowList::FromSorted(std::vector<RowPtr> rows) {
  auto list = std::make_shared<RowList>();
  for (size_t i = 0; i < rows.size(); i += kChunk) {
    size_t n = std::min(kChunk, rows.size() - i);
    auto c = std::make_shared<Chunk>(std::make_move_iterator(rows.begin() + i),
                                     std::make_move_iterator(rows.begin() + i + n));
    list->chunks_.push_back(std::move(c));
    list->ends_.push_back(i + n);
  }
  return list;
}

std::pair<size_t, size_t> RowList::locate(size_t pos) const {
  size_t c = std::upper_bound(ends_.begin(), ends_.end(), pos) - ends_.begin();
  return {c, pos - (c ? ends_[c - 1] : 0)};
}

const Row& RowList::at(size_t pos) const {
  auto [c, i] = locate(pos);
  return *(*chunks_[c])[i];
}

RowPtr RowList::ptr(size_t pos) const {
  auto [c, i] = locate(pos);
  return (*chunks_[c])[i];
}

size_t RowList::lowerBound(std::string_view id) const {
  // The first chunk whose last id is not below id.
  auto it = std::lower_bound(
      chunks_.begin(), chunks_.end(), id,
      [](const std::shared_ptr<const Chunk>& c, std::string_view want) { return c->back()->id() < want; });
  if (it == chunks_.end()) return size();
  size_t c = it - chunks_.begin();
  const Chunk& ch = **it;
  size_t i = std::lower_bound(ch.begin(), ch.end(), id,
                              [](const RowPtr& r, std::string_view want) { return r->id() < want; }) -
             ch.begin();
  return (c ? ends_[c - 1] : 0) + i;
}

size_t RowList::upperBound(std::string_view id) const {
  size_t pos = lowerBound(id);
  if (pos < size() && at(pos).id() == id) ++pos;
  return pos;
}

const Row* RowList::find(std::string_view id) const {
  size_t pos = lowerBound(id);
  if (pos >= size()) return nullptr;
  const Row& r = at(pos);
  return r.id() == id ? &r : nullptr;
}

namespace {

// True when `p` is the only reference to its object. The copy is an atomic
// read-modify-write of the count (acquire and release): it follows every
// earlier release of a reference, so that what the threads that let go of the
// object did with it comes before what the caller does next.
template <typename T>
bool onlyReference(const std::shared_ptr<T>& p) {
  std::shared_ptr<T> probe = p;
  return probe.use_count() == 2;
}

}  // namespace

RowList::Edit::Edit(std::shared_ptr<const RowList> base) {
  if (base && onlyReference(base)) {
    // Whoever held this version before has let go of it. Every list is made
    // by make_shared of a RowList that is not const.
    chunks_ = std::move(const_cast<RowList&>(*base).chunks_);
  } else if (base) {
    chunks_ = base->chunks_;
  }
  owned_.resize(chunks_.size());
}

size_t RowList::Edit::chunkFor(std::string_view id) const {
  // The first chunk whose last id is not below id; past every chunk, the last.
  size_t lo = 0, hi = chunks_.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (chunks_[mid]->back()->id() < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return std::min(lo, chunks_.size() - 1);
}

std::vector<RowPtr>& RowList::Edit::own(size_t c) {
  if (!owned_[c]) {
    if (onlyReference(chunks_[c])) {
      // Only the version this edit took over had the chunk: change it in place.
      owned_[c] = std::const_pointer_cast<Chunk>(chunks_[c]);
    } else {
      owned_[c] = std::make_shared<Chunk>(*chunks_[c]);
      chunks_[c] = owned_[c];
    }
  }
  return *owned_[c];
}

void RowList::Edit::put(RowPtr row) {
  if (chunks_.empty()) {
    owned_.push_back(std::make_shared<Chunk>(1, std::move(row)));
    chunks_.push_back(owned_.back());
    return;
  }
  const std::string_view id = row->id();
  // A new record's id usually comes last, or a few places before the last
  // (the writers of one commit take their ids in another order than they
  // queue in): its place is then found from the end of the last chunk,
  // instead of a search that reads rows all over the list.
  size_t c = chunks_.size() - 1, at = chunks_[c]->size();
  for (size_t k = 0; k < kNearEnd && at > 0 && !(chunks_[c]->at(at - 1)->id() < id); ++k) --at;
  if (at == 0 || !(chunks_[c]->at(at - 1)->id() < id)) {
    c = chunkFor(id);
    const Chunk& view = *chunks_[c];
    at = static_cast<size_t>(std::lower_bound(view.begin(), view.end(), id,
                                              [](const RowPtr& r, std::string_view want) { return r->id() < want; }) -
                             view.begin());
  }
  Chunk& ch = own(c);
  if (at < ch.size() && ch[at]->id() == id) {
    ch[at] = std::move(row);
    return;
  }
  ch.insert(ch.begin() + static_cast<long>(at), std::move(row));
  if (ch.size() >= 2 * kChunk) {
    auto upper =
        std::make_shared<Chunk>(std::make_move_iterator(ch.begin() + kChunk), std::make_move_iterator(ch.end()));
    ch.resize(kChunk);
    chunks_.insert(chunks_.begin() + c + 1, upper);
    owned_.insert(owned_.begin() + c + 1, upper);
  }
}

void RowList::Edit::remove(std::string_view id) {
  if (chunks_.empty()) return;
  size_t c = chunkFor(id);
  const Chunk& view = *chunks_[c];
  auto found = std::lower_bound(view.begin(), view.end(), id,
                                [](const RowPtr& r, std::string_view want) { return r->id() < want; });
  if (found == view.end() || (*found)->id() != id) return;
  size_t at = found - view.begin();
  Chunk& ch = own(c);
  ch.erase(ch.begin() + at);
  if (ch.empty()) {
    chunks_.erase(chunks_.begin() + c);
    owned_.erase(owned_.begin() + c);
  }
}

std::shared_ptr<const RowList> RowList::Edit::finish() {
  auto list = std::make_shared<RowList>();
  list->ends_.reserve(chunks_.size());
  size_t n = 0;
  for (const auto& c : chunks_) {
    n += c->size();
    list->ends_.push_back(n);
  }
  list->chunks_ = std::move(chunks_);
  owned_.clear();
  return list;
}

}  // namespace pelmar::localdb
