// Inside the records store: cached rows and their compact bodies, the
// id-ordered table lists, database connections, the value rules of matching
// and ordering, and helpers of aggregation. Only this package and its tests
// include this header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <date/tz.h>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "localdb/localdb.h"
#include "records/records.h"

namespace pelmar::localdb {

namespace bj = boost::json;

// --- compact values --------------------------------------------------------

// The kinds of a compact value. Numbers are 64-bit floats, as the matching
// rules want them.
enum class VKind : uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
// Set in a string's kind byte when every byte is printable ASCII other than
// `"`, `\`, `<`, `>` and `&`.
constexpr uint8_t kPlainBit = 0x80;

// A view of one value in compact form, or of nothing (a missing value).
//
// The form, built once per record by encodeValue: a kind byte, then for a
// number its 8 bytes; for a string a varint length and the bytes (unescaped
// UTF-8), the kind byte carrying kPlainBit when no byte needs an escape in
// JSON text (the text is then rebuilt by copying); for a list a varint count,
// a varint byte length of the elements and the elements; for an object a
// varint count, a varint byte length and the members, each a varint key
// length, the key bytes and the value. The byte lengths let a lookup step
// over a value without reading it.
class Val {
 public:
  Val() = default;
  explicit Val(const uint8_t* p) : p_(p) {}

  bool found() const { return p_ != nullptr; }
  // Not found, or found null: what the matching rules call missing.
  bool missing() const { return !p_ || VKind(*p_) == VKind::kNull; }
  VKind kind() const { return p_ ? VKind(*p_ & ~kPlainBit) : VKind::kNull; }
  bool isNumber() const { return kind() == VKind::kNumber; }
  bool isString() const { return kind() == VKind::kString; }
  // A string whose JSON text is its bytes in quotes.
  bool plain() const { return p_ && (*p_ & kPlainBit); }
  bool isBool() const { return kind() == VKind::kTrue || kind() == VKind::kFalse; }
  double num() const;
  std::string_view str() const;
  bool boolean() const { return kind() == VKind::kTrue; }

  // Lists and objects: the number of elements and the first one. Step with next().
  size_t count() const;
  Val first() const;
  // The value after this one in its list (for members: the next key).
  const uint8_t* end() const;
  // An object's member; not found for other kinds.
  Val get(std::string_view key) const;
  // Walks the members of an object: f(key, value) returns false to stop.
  template <typename F>
  void members(F f) const;

  // The value as a JSON value (normalised: numbers are doubles).
  bj::value json() const;
  // The encoded bytes of this value.
  std::string_view bytes() const;

 private:
  const uint8_t* p_ = nullptr;
};

// Reads a varint at p; advances p.
inline uint64_t readVarint(const uint8_t*& p) {
  uint64_t v = 0;
  int shift = 0;
  for (;;) {
    uint8_t b = *p++;
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
    shift += 7;
  }
}

template <typename F>
void Val::members(F f) const {
  if (kind() != VKind::kObject) return;
  const uint8_t* p = p_ + 1;
  uint64_t n = readVarint(p);
  (void)readVarint(p);
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t klen = readVarint(p);
    std::string_view key(reinterpret_cast<const char*>(p), klen);
    p += klen;
    Val v(p);
    if (!f(key, v)) return;
    p = v.end();
  }
}

// The compact form of a JSON value (numbers become doubles).
void encodeValue(std::string& out, const bj::value& v);
// The compact form of a normalised value without a JSON tree: for keys of groups.
void encodeString(std::string& out, std::string_view s);
void encodeNull(std::string& out);

// --- cached rows -------------------------------------------------------------

// How a row's body text is rebuilt from its compact form, when it is not kept.
enum class TextForm : uint8_t {
  kKept,      // the text is kept as it came
  kCompact,   // this program's JSON writer: no blanks, <, > and & escaped
  kPostgres,  // PostgreSQL's rendering of JSONB: ", " and ": " between items
};

// One cached record in one allocation: id, times, the body in compact form
// and the body text where it cannot be rebuilt exactly from that form. Never
// changed after it is built; shared by reference count between the table
// lists and snapshots that hold it. Thread-safe to read.
class Row {
 public:
  // A body parsed into its compact form, ready to become rows. A body that is
  // not a JSON object gives an empty body for matching; its text is kept and
  // answered unchanged.
  struct Body {
    std::string compact;
    std::string text;     // kept only where the compact form cannot rebuild it
    size_t textSize = 0;  // the length of the body text, kept or rebuilt
    TextForm form = TextForm::kKept;
    bool object = false;
    bool plainKeys = false;  // no key at any depth needs an escape
  };
  static Body Parse(std::string_view raw);
  static const Row* Make(std::string_view id, std::string_view createdAt, std::string_view updatedAt, const Body& body);
  static const Row* Make(std::string_view id, std::string_view raw, std::string_view createdAt,
                         std::string_view updatedAt) {
    return Make(id, createdAt, updatedAt, Parse(raw));
  }

  std::string_view id() const { return {data(), idLen_}; }
  std::string_view createdAt() const { return {data() + idLen_, createdLen_}; }
  std::string_view updatedAt() const { return {data() + idLen_ + createdLen_, updatedLen_}; }
  // The body object, or a missing value when the body is not an object.
  Val body() const;
  // Appends the body's JSON text as stored or read back.
  void appendText(std::string& out) const;
  std::string text() const;
  // Bytes of memory the row takes.
  size_t bytes() const { return sizeof(Row) + size_; }

  void ref() const { refs_.fetch_add(1, std::memory_order_relaxed); }
  void unref() const;

 private:
  Row() = default;
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }

  mutable std::atomic<uint32_t> refs_{1};
  uint32_t size_ = 0;  // bytes after the header
  uint32_t idLen_ = 0, createdLen_ = 0, updatedLen_ = 0, bodyLen_ = 0;
  uint32_t textLen_ = 0;  // the body text's length; the text itself is kept only in form kKept
  TextForm form_ = TextForm::kKept;
  bool object_ = false;
  bool plainKeys_ = false;
  // Followed by: id, created, updated, compact body, kept text.
};

// A counted reference to a row.
class RowPtr {
 public:
  RowPtr() = default;
  // Takes over the reference that Row::Make gave.
  static RowPtr Adopt(const Row* r) {
    RowPtr p;
    p.p_ = r;
    return p;
  }
  RowPtr(const RowPtr& o) : p_(o.p_) {
    if (p_) p_->ref();
  }
  RowPtr(RowPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  RowPtr& operator=(RowPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~RowPtr() {
    if (p_) p_->unref();
  }
  const Row* get() const { return p_; }
  const Row& operator*() const { return *p_; }
  const Row* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  const Row* p_ = nullptr;
};

RowPtr makeRow(std::string_view id, std::string_view raw, std::string_view createdAt, std::string_view updatedAt);
RowPtr makeRow(std::string_view id, std::string_view createdAt, std::string_view updatedAt, const Row::Body& body);
records::Record toRecord(const Row& r);

// --- table lists ---------------------------------------------------------------

// The cached rows of one table in ascending byte order of id: an immutable
// list of chunks shared between versions. A snapshot is a reference to one
// version; a write builds the next version with Edit, copying only the chunk
// it changes and the list of chunk references. Positions count from 0 in id
// order. Thread-safe to read.
class RowList {
 public:
  RowList() = default;
  // A list of rows already in ascending id order.
  static std::shared_ptr<const RowList> FromSorted(std::vector<RowPtr> rows);

  size_t size() const { return ends_.empty() ? 0 : ends_.back(); }
  const Row& at(size_t pos) const;
  // The place of the first row whose id is not below `id`.
  size_t lowerBound(std::string_view id) const;
  // The place of the first row whose id is above `id`.
  size_t upperBound(std::string_view id) const;
  // The row of an id, or null.
  const Row* find(std::string_view id) const;
  RowPtr ptr(size_t pos) const;

  // Calls f(row) for the rows from position `from`, in id order, until f
  // returns false.
  template <typename F>
  void scan(size_t from, F f) const;
  // The same backwards, from position `from` down to 0.
  template <typename F>
  void scanBack(size_t from, F f) const;

  // Builds the next version: puts (adds or replaces by id) and removes rows.
  // Given the only reference to `base` (nobody else holds that version), the
  // edit takes its chunks over and changes in place those that no other
  // version shares; otherwise it copies each chunk it changes.
  class Edit {
   public:
    explicit Edit(std::shared_ptr<const RowList> base);
    void put(RowPtr row);
    void remove(std::string_view id);
    std::shared_ptr<const RowList> finish();

   private:
    size_t chunkFor(std::string_view id) const;
    std::vector<RowPtr>& own(size_t chunk);
    std::vector<std::shared_ptr<const std::vector<RowPtr>>> chunks_;
    std::vector<std::shared_ptr<std::vector<RowPtr>>> owned_;  // the chunks this edit may change
  };

 private:
  using Chunk = std::vector<RowPtr>;
  // The chunk holding a position, and the position's place in it.
  std::pair<size_t, size_t> locate(size_t pos) const;
  std::vector<std::shared_ptr<const Chunk>> chunks_;  // none empty
  std::vector<size_t> ends_;                          // rows up to the end of each chunk
};

using TablePtr = std::shared_ptr<const RowList>;

template <typename F>
void RowList::scan(size_t from, F f) const {
  if (from >= size()) return;
  auto [c, i] = locate(from);
  for (; c < chunks_.size(); ++c, i = 0) {
    const Chunk& ch = *chunks_[c];
    for (; i < ch.size(); ++i) {
      // Rows live apart in memory: ask for the ones a few steps ahead.
      if (i + 6 < ch.size()) {
        const char* ahead = reinterpret_cast<const char*>(ch[i + 6].get());
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + 64);
        __builtin_prefetch(ahead + 128);
        __builtin_prefetch(ahead + 192);
      }
      if (!f(*ch[i])) return;
    }
  }
}

template <typename F>
void RowList::scanBack(size_t from, F f) const {
  if (size() == 0) return;
  if (from >= size()) from = size() - 1;
  auto [c, i] = locate(from);
  for (size_t k = c + 1; k-- > 0;) {
    const Chunk& ch = *chunks_[k];
    for (size_t j = (k == c ? i : ch.size() - 1) + 1; j-- > 0;)
      if (!f(*ch[j])) return;
  }
}

// --- waiting awake ---------------------------------------------------------

// A short pause of a thread waiting awake for another.
inline void spinPause() {
  for (int i = 0; i < 16; ++i) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
}

// How long a thread waiting awake spins before it yields the CPU at each turn.
// Spinning keeps the CPU, and a short wait ends soonest so; a longer one
// yields, so that on a busy machine the threads doing the work (writers
// making their rows, the database server) get a CPU.
constexpr std::chrono::microseconds kSpin{30};

// Waits awake until done() or `until`; gives done(). Spins for the first
// kSpin and while spin(now) holds, and yields the CPU at the other turns.
template <typename F, typename S>
bool waitAwake(std::chrono::steady_clock::time_point until, F done, S spin) {
  const auto spinUntil = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    if (done()) return true;
    const auto t = std::chrono::steady_clock::now();
    if (t >= until) return done();
    if (t < spinUntil || spin(t))
      spinPause();
    else
      std::this_thread::yield();
  }
}

// --- connections -------------------------------------------------------------

// One statement of a write and its bound parameters: its own, or those that
// the write it belongs to keeps (and keeps for a retry on its own).
struct Statement {
  const std::string* sql;
  std::vector<std::string> args;
  const std::vector<std::string>* kept = nullptr;  // when set, the parameters, not `args`
  const std::vector<std::string>& values() const { return kept ? *kept : args; }
};

// One database connection (SQLite) or pool plus lock session (PostgreSQL).
// Arguments are bound parameters, never spliced into the text. Thread-safe.
class Conn {
 public:
  virtual ~Conn() = default;
  // Makes sure this store may write (the PostgreSQL project lock) and gives
  // the lock's epoch: a number that changes whenever the lock had to be taken
  // again, after which the cached tables may be stale. SQLite gives 0.
  virtual base::Result<uint64_t> Acquire() = 0;
  // Runs the statements in one transaction and gives the number of rows each
  // changed. On failure nothing of them is kept, unless it sets `unsure`: the
  // connection broke after they went out, and the database may have
  // committed them before its answer was lost. Whatever it committed of
  // them, the next statement of this connection sees (or fails while that
  // is not yet known: PostgreSQL ends the session that had them first, which
  // may still have been running them). A database server's answer is
  // waited for awake (see waitAwake) for up to `awake`, then asleep.
  virtual base::Result<std::vector<int64_t>> Transact(const std::vector<Statement>& stmts, bool& unsure,
                                                      std::chrono::nanoseconds awake) = 0;
  // A transaction run statement by statement, where one round trip per
  // statement costs nothing (SQLite): Begin takes the connection and opens
  // the transaction, Step runs one statement in it and gives the rows it
  // changed, End commits it (or undoes it) and lets the connection go. In
  // between nothing else uses the connection, and the caller must not use it
  // otherwise. Without Stepwise(), only Transact.
  virtual bool Stepwise() const { return false; }
  virtual base::Status Begin() { return base::Invalid("sql: no stepwise transactions"); }
  virtual base::Result<int64_t> Step(const Statement&) { return base::Invalid("sql: no stepwise transactions"); }
  virtual base::Status End(bool keep) {
    (void)keep;
    return base::Invalid("sql: no stepwise transactions");
  }
  virtual base::Status Exec(const std::string& sql, const std::vector<std::string>& args) = 0;
  virtual base::Result<std::vector<std::vector<std::string>>> Query(const std::string& sql,
                                                                    const std::vector<std::string>& args) = 0;
  // Query, handing each row's columns to `row` as they are read (views valid
  // during that call only) until it answers false. SQLite reads them straight
  // off its statement; others go through Query.
  using RowVisitor = std::function<bool(const std::vector<std::string_view>& columns)>;
  virtual base::Status QueryEach(const std::string& sql, const std::vector<std::string>& args, const RowVisitor& row) {
    PELMAR_ASSIGN(auto rows, Query(sql, args));
    std::vector<std::string_view> columns;
    for (const auto& r : rows) {
      columns.assign(r.begin(), r.end());
      if (!row(columns)) break;
    }
    return base::Ok();
  }
  // Query, handing every row of the answer at once to `rows`: their columns
  // one after the other, `columns` a row (views valid during that call
  // only). PostgreSQL reads them straight off its answer; others go
  // through Query.
  using RowsVisitor = std::function<void(const std::vector<std::string_view>& cells, size_t columns)>;
  virtual base::Status QueryAll(const std::string& sql, const std::vector<std::string>& args, const RowsVisitor& rows) {
    PELMAR_ASSIGN(auto got, Query(sql, args));
    std::vector<std::string_view> cells;
    const size_t columns = got.empty() ? 0 : got.front().size();
    cells.reserve(got.size() * columns);
    for (const auto& r : got) cells.insert(cells.end(), r.begin(), r.end());
    rows(cells, columns);
    return base::Ok();
  }
  virtual base::Status Close() = 0;
  // How many transactions of the store may be on the server at once, on
  // connections of their own (PostgreSQL: see store.cpp).
  virtual int Flights() const { return 1; }
};

// SQLite: opens the file with WAL, busy timeout 5000 ms, synchronous NORMAL,
// holding an exclusive lock on the file against other processes. `schema`
// (statements that make the file's tables if they are missing) runs as the
// file is opened; an error of it ends the opening.
base::Result<std::shared_ptr<Conn>> openSQLite(const std::string& path, const std::string& schema = "");
// PostgreSQL: the store connection of a project on the address's pool
// (creating pool and table when needed), holding the project's advisory lock.
base::Result<std::shared_ptr<Conn>> openPostgresConn(const std::string& address, const std::string& project);
// The connections that the pool of an address holds open (for tests).
int openConnections(const std::string& address);

// What the write queue of a store holds and has done (for tests).
struct writeQueue {
  // Writes queued or in a commit.
  static size_t Waiting(DB& db);
  // PostgreSQL: writes in a commit being run, and writes queued for one.
  static size_t InFlight(DB& db);
  static size_t Queued(DB& db);
  static uint64_t Commits(DB& db) { return db.commits_.load(); }
  // Counts n more writers (or fewer, when negative) as making their rows:
  // commits wait for them a short while, and a SQLite commit runs the
  // statements of those queued meanwhile in its open transaction.
  static void Preparing(DB& db, int n) { db.preparing_.fetch_add(n); }
  // PostgreSQL: while held, no commit takes queued writes (so that a test
  // can make up the next commit); taken writes go on.
  static void Hold(DB& db, bool hold);
  // PostgreSQL: how many commits may be in flight at once (1 or 2).
  static void SetFlights(DB& db, int n);
  // PostgreSQL: called by a writer whose wait awake for its commit ended
  // with no word, before it takes the queue's lock again (empty: none). Set
  // while no writer waits awake.
  static void OnAwakeWaitEnd(DB& db, std::function<void()> f);
};

// --- ids and times -------------------------------------------------------

// "r" + microseconds since 1970 as at least 12 hex digits + 4 hex digits of
// two random bytes; strictly increasing within the process.
std::string newID();
// The current time in UTC, RFC 3339 with trailing fraction zeros dropped.
std::string now();

// --- values, matching and ordering ---------------------------------------

// Numbers become doubles, recursively; everything else is kept.
bj::value norm(const bj::value& v);
bool contains(const bj::value& have, const bj::value& want);
// contains of a compact value and a normalised one.
bool containsVal(Val have, const bj::value& want);
// compare of a compact value and a normalised one.
std::optional<int> compareVal(Val a, const bj::value& b);
// -1, 0 or 1 when comparable (two numbers, two strings, two booleans).
std::optional<int> compare(const bj::value& a, const bj::value& b);
int orderValue(const bj::value& a, const bj::value& b, bool aFound, bool bFound);

// A field path resolved once: trimmed, `body.` dropped, split at dots.
struct Path {
  std::vector<std::string> parts;
  bool isID = false;  // the path `id`
  int time = 0;       // 1: created_at, 2: updated_at, after `body.` is dropped
  int sysTime = 0;    // the same for the trimmed path as written
  explicit Path(std::string_view path);
};

// One value decoded for ordering: missing, a scalar, or a list or object.
struct Scalar {
  bool found = false;
  VKind kind = VKind::kNull;
  double num = 0;
  std::string_view str;
  Val v;  // lists and objects
};
Scalar scalarOf(Val v);
Scalar scalarOf(std::string_view s);
// orderValue over decoded values.
int orderScalar(const Scalar& a, const Scalar& b);
// The value of a path for ordering (systemField); views point into the row.
Scalar sortValue(const Row& r, const Path& p);

// A field value of a row: the body field (`body.` dropped) or `id`; the
// record's own time for created_at / updated_at only when the body has no
// such field. The view points into the row or into `scratch` (a compact
// string for the id and times), which must outlive it.
Val field(const Row& r, const Path& p, std::string& scratch);
// As field, but created_at / updated_at are always the record's own times.
Val systemField(const Row& r, const Path& p, std::string& scratch);

// The operators of a condition, each spelling read once.
enum class Op : uint8_t { kEq, kNeq, kIn, kBetween, kGt, kGte, kLt, kLte };

struct cond {
  Path path;
  Op op = Op::kEq;
  bj::value want;  // the value, normalised once
};

class matcher {
 public:
  bool match(const Row& r) const;
  bool empty() const { return conds.empty(); }
  std::vector<cond> conds;
};

base::Result<matcher> newMatcher(const std::map<std::string, bj::value>& where,
                                 const std::optional<records::RecordFilter>& filter);

// --- aggregation -----------------------------------------------------------

std::string defaultAlias(std::string_view field);
// The date (YYYY-MM-DD) of `value` in `zone`, cut to day/week/month/year; null
// for anything that is not such a date or time.
bj::value truncTime(const bj::value& value, std::string_view trunc, const date::time_zone* zone, bool systemTime);
std::optional<std::string> truncText(std::string_view s, std::string_view trunc, const date::time_zone* zone,
                                     bool systemTime);

}  // namespace pelmar::localdb
