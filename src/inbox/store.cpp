// The event store: one compact JSON file per event, stored once per key
// through a hard link, and the index of each inbox (one empty file per event
// named after its time, id and status, and the in-memory index read from
// those names).

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/json.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "inbox/inbox.h"
#include "inbox/internal.h"

namespace pelmar::inbox {

namespace bj = boost::json;

namespace {

// An event id as Get and Update accept it: no separator, no point.
bool plainID(std::string_view id) { return !id.empty() && id.find_first_of("/\\.") == std::string_view::npos; }

// One path segment for an id: escaped as a URL path segment, never "." or
// "..", never empty.
base::Result<std::string> segment(const std::string& id) {
  std::string s = http::PathEscape(id);
  if (s.empty() || s == "." || s == "..") return base::Invalid("invalid inbox or source id " + base::Quote(id));
  return s;
}

// Writes data to a new ".tmp-…" file of folder and gives its path; on a
// failure nothing is left behind.
base::Result<std::string> writeTemp(const std::string& folder, std::string_view data) {
  const std::string tmp = folder + "/.tmp-" + base::RandomHex(8);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::FromErrno(errno, "create " + tmp);
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::FromErrno(e, "write " + tmp);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::FromErrno(e, "close " + tmp);
  }
  return tmp;
}

// The index key of an event: its receiving time in nanoseconds since 1970
// (none before), 19 digits, so that names sort by time; then its id.
std::string indexKey(Time at, std::string_view id) {
  const int64_t ns =
      std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
  char buf[24];
  std::snprintf(buf, sizeof buf, "%019" PRId64 "-", ns);
  return std::string(buf).append(id);
}
std::string_view idOfKey(std::string_view key) { return key.substr(20); }

char statusChar(std::string_view status) {
  if (status == kPending) return 'p';
  if (status == kFailed) return 'f';
  return 'd';
}
const char* statusWord(char c) { return c == 'p' ? "pending" : (c == 'f' ? "failed" : "done"); }

std::string markerName(const std::string& key, char status) { return key + "." + statusWord(status); }

// An index file's key and status; false for any other name.
bool parseMarker(std::string_view name, std::string* key, char* status) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < 21 || name[19] != '-') return false;
  for (size_t i = 0; i < 19; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  const std::string_view word = name.substr(dot + 1);
  if (word == "pending")
    *status = 'p';
  else if (word == "failed")
    *status = 'f';
  else if (word == "done")
    *status = 'd';
  else
    return false;
  const std::string_view id = name.substr(20, dot - 20);
  if (!plainID(id)) return false;
  *key = std::string(name.substr(0, dot));
  return true;
}

// Makes an empty file; 0 or the errno of the failure (EEXIST when it is there).
int makeEmpty(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

// The names in a folder that do not begin with a point; none when it is
// missing.
base::Result<std::vector<std::pair<std::string, unsigned char>>> names(const std::string& folder) {
  std::vector<std::pair<std::string, unsigned char>> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return base::FromErrno(errno, "open " + folder);
  }
  while (dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name.empty() || name[0] == '.') continue;
    out.emplace_back(std::string(name), ent->d_type);
  }
  ::closedir(d);
  return out;
}

// Writes data over path through a temporary file of its folder and a
// rename (as Put writes, not synced: a reader or a crash sees the old
// content or the new).
base::Status replaceFile(const std::string& path, std::string_view data) {
  PELMAR_ASSIGN(const std::string tmp, writeTemp(path.substr(0, path.rfind('/')), data));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return base::FromErrno(e, "rename " + path);
  }
  return {};
}

// A size for messages: "300 B", "512 KiB", "1.5 MiB", "2 GiB".
std::string sizeText(int64_t bytes) {
  const double kib = 1024.0, mib = kib * 1024, gib = mib * 1024;
  const double b = static_cast<double>(bytes);
  auto shown = [](double v, const char* unit) {
    return v >= 10 || v == static_cast<double>(static_cast<int64_t>(v))
               ? base::Format("%d %s", static_cast<int64_t>(v), unit)
               : base::Format("%.1f %s", v, unit);
  };
  if (b >= gib) return shown(b / gib, "GiB");
  if (b >= mib) return shown(b / mib, "MiB");
  if (b >= kib) return shown(b / kib, "KiB");
  return base::Format("%d B", bytes);
}

// A refusal for a limit: its own message, ErrFull as its cause.
base::Error full(std::string zh, std::string en) {
  return base::Error(base::Kind::kTooLarge, base::Text::Pair(std::move(zh), std::move(en)), ErrFull());
}

base::Error noLinks(const std::string& folder, const std::string& why) {
  return i18n::KindErrorf(base::Kind::kUnsupported, "存放收件箱事件的文件夹 %s 不支持硬链接（%s），事件存不下",
                          "The folder for inbox events (%s) doesn't support hard links (%s), so events can't be stored",
                          folder, why);
}

}  // namespace

base::Status FromJSON(const bj::value& v, Stamp& out) {
  if (v.is_null()) {
    out.at = Time{};
    return {};
  }
  if (!v.is_string()) return base::Invalid("a time must be an RFC 3339 text");
  PELMAR_ASSIGN(out.at, base::ParseRFC3339(std::string_view(v.get_string())));
  return {};
}

bj::value ToJSON(const Stamp& s) { return bj::value(base::RFC3339Nano(s.at, false)); }

std::string EventID(std::string_view inbox, std::string_view key) {
  std::string all(inbox);
  all.push_back('\0');
  all.append(key);
  return "e" + base::HexEncode(base::SHA256(all).substr(0, 10));
}

bj::value EventData(const Event& e) { return internal::plain(base::json::ToValue(e)); }

const base::Error& ErrFull() {
  static const base::SentinelTag tag{"inbox.full"};
  static const base::Error err =
      base::Error::Sentinel(&tag, base::Kind::kTooLarge, base::Text::Pair("收件箱满了", "The inbox is full"));
  return err;
}

const base::Error& ErrEventNotFound() {
  static const base::SentinelTag tag{"inbox.event_not_found"};
  static const base::Error err =
      base::Error::Sentinel(&tag, base::Kind::kNotExist, base::Text::Plain("event not found"));
  return err;
}

FileStore::FileStore(std::string dir, base::Clock* clock, LinkFn link)
    : dir_(std::move(dir)), clock_(clock ? clock : &base::SystemClock()), link_(std::move(link)) {
  if (!link_) link_ = [](const char* from, const char* to) { return ::link(from, to); };
}

base::Result<std::string> FileStore::inboxDir(const std::string& inbox) const {
  PELMAR_ASSIGN(std::string seg, segment(inbox));
  return dir_ + "/" + seg;
}

// Makes sure a hard link here gives a second name of the same file: some
// file systems have none (vfat) and some FUSE ones answer success without
// making one, which would store nothing.
base::Status FileStore::checkLinks(const std::string& folder) {
  std::lock_guard<std::mutex> lock(probeMu_);
  if (linksOK_) return {};
  PELMAR_ASSIGN(std::string probe, writeTemp(folder, "probe"));
  const std::string second = probe + "-link";
  std::string why;
  if (link_(probe.c_str(), second.c_str()) != 0) {
    why = std::strerror(errno);
  } else {
    struct stat a {
    }, b{};
    if (::stat(probe.c_str(), &a) != 0 || ::stat(second.c_str(), &b) != 0 || a.st_ino != b.st_ino ||
        a.st_dev != b.st_dev || a.st_nlink != 2)
      why = "the link made no second name of the file";
  }
  ::unlink(second.c_str());
  ::unlink(probe.c_str());
  if (!why.empty()) return noLinks(folder, why);
  linksOK_ = true;
  return {};
}

void FileStore::noteLocked(inboxIndex& idx, const std::string& id, const std::string& key, char status, int64_t bytes) {
  if (auto it = idx.byID.find(id); it != idx.byID.end()) {
    const entry& old = it->second;
    idx.bytes -= old.bytes;
    if (old.status == 'f') idx.failed--;
    if (old.status == 'p') idx.pending.erase(old.key);
    if (idx.sinceKey && !(old.key < *idx.sinceKey)) idx.sinceCount--;
    idx.byTime.erase(old.key);
    idx.byID.erase(it);
  }
  if (bytes < 0) return;
  idx.byID[id] = entry{key, status, bytes};
  if (idx.sinceKey && !(key < *idx.sinceKey)) idx.sinceCount++;
  idx.byTime.insert(key);
  idx.bytes += bytes;
  if (status == 'f') idx.failed++;
  if (status == 'p') idx.pending.insert(key);
}

// The first use of an inbox reads the names of its event and index files
// and the event files' sizes. An event without an index file (stored by an
// older version) is read once to make it one; an index file without its
// event is removed; of two index files of one event the one that matches
// the event stays.
base::Result<FileStore::inboxIndex*> FileStore::indexOf(const std::string& inbox) {
  if (auto it = indexes_.find(inbox); it != indexes_.end()) return &it->second;
  PELMAR_ASSIGN(const std::string root, inboxDir(inbox));
  const std::string events = root + "/events", markers = root + "/index";
  PELMAR_ASSIGN(const auto eventNames, names(events));
  PELMAR_ASSIGN(const auto markerNames, names(markers));
  std::map<std::string, std::vector<std::pair<std::string, char>>> marked;  // id → (key, status)
  for (const auto& [name, type] : markerNames) {
    std::string key;
    char status;
    if (parseMarker(name, &key, &status)) marked[std::string(idOfKey(key))].emplace_back(key, status);
  }
  inboxIndex idx;
  for (const auto& [name, type] : eventNames) {
    if (type == DT_DIR || !base::HasSuffix(name, ".json")) continue;
    const std::string id = name.substr(0, name.size() - 5);
    if (!plainID(id)) continue;
    const std::string path = events + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto m = marked.find(id);
    if (m != marked.end() && m->second.size() == 1) {
      noteLocked(idx, id, m->second[0].first, m->second[0].second, st.st_size);
      marked.erase(m);
      continue;
    }
    // No index file, or more than one: the event says.
    auto data = base::ReadFile(path);
    Event e;
    if (!data.ok() || !base::json::Decode(*data, e).ok()) continue;  // invisible, as to every listing
    const std::string key = indexKey(e.ReceivedAt.at, id);
    const char status = statusChar(e.Status);
    bool have = false;
    if (m != marked.end()) {
      for (const auto& [k, c] : m->second) {
        if (k == key && c == status && !have)
          have = true;
        else
          ::unlink((markers + "/" + markerName(k, c)).c_str());
      }
      marked.erase(m);
    }
    if (!have) {
      PELMAR_TRY(base::MkdirAll(markers, 0700));
      const int err = makeEmpty(markers + "/" + markerName(key, status));
      if (err != 0 && err != EEXIST) return base::FromErrno(err, "create " + markers + "/" + markerName(key, status));
    }
    noteLocked(idx, id, key, status, st.st_size);
  }
  // Index files whose event is gone.
  for (const auto& [id, list] : marked)
    for (const auto& [k, c] : list) ::unlink((markers + "/" + markerName(k, c)).c_str());
  return &indexes_.emplace(inbox, std::move(idx)).first->second;
}

base::Result<bool> FileStore::Put(Event& e) {
  // The id, the status and the time.
  e.ID = EventID(e.Inbox, e.DedupeKey);
  if (e.Status.empty()) e.Status = std::string(kPending);
  if (e.ReceivedAt.unset()) e.ReceivedAt.at = clock_->Now();
  PELMAR_ASSIGN(const std::string root, inboxDir(e.Inbox));
  const std::string folder = root + "/events", markers = root + "/index";
  const std::string target = folder + "/" + e.ID + ".json";
  const std::string data = base::json::Write(base::json::ToValue(e));
  const int64_t size = static_cast<int64_t>(data.size());
  Limits limits;
  {
    // A key stored already is a duplicate at once; a new one must fit the
    // inbox's limits, with the Puts under way counted in.
    std::lock_guard<std::mutex> lock(indexMu_);
    PELMAR_ASSIGN(inboxIndex * idx, indexOf(e.Inbox));
    if (auto it = idx->byID.find(e.ID); it != idx->byID.end()) {
      struct stat st {};
      if (::stat(target.c_str(), &st) == 0) return true;
      // Removed behind the store's back.
      ::unlink((markers + "/" + markerName(it->second.key, it->second.status)).c_str());
      noteLocked(*idx, e.ID, "", 'd', -1);
    }
    limits = limits_;
    std::optional<base::Error> refused;
    const int64_t events = static_cast<int64_t>(idx->byID.size()) + idx->reservedEvents;
    const int64_t bytes = idx->bytes + idx->reservedBytes;
    if (limits.events > 0 && events >= limits.events)
      refused =
          full(base::Format("收件箱 %s 已经存了 %d 个事件，到上限了，这个事件没收下（处理过的事件过了保留天数会清掉；"
                            "上限用 PELMAR_INBOX_MAX_EVENTS 调）",
                            e.Inbox, events),
               base::Format("Inbox %s already holds %d events, its limit, so this event was refused (handled "
                            "events are removed after the inbox's keep_days; PELMAR_INBOX_MAX_EVENTS raises the "
                            "limit)",
                            e.Inbox, events));
    else if (limits.bytes > 0 && bytes + size > limits.bytes)
      refused = full(base::Format("收件箱 %s 的事件已经占了 %s，再收这个（%s）就超过上限 %s 了，没收下（上限用 "
                                  "PELMAR_INBOX_MAX_MB 调）",
                                  e.Inbox, sizeText(bytes), sizeText(size), sizeText(limits.bytes)),
                     base::Format("Inbox %s's events take %s, and this one (%s) would pass its limit of %s, so it was "
                                  "refused (PELMAR_INBOX_MAX_MB raises the limit)",
                                  e.Inbox, sizeText(bytes), sizeText(size), sizeText(limits.bytes)));
    if (refused) {
      idx->refused++;
      idx->refusedAt = clock_->Now();
      idx->refusedWhy = *refused;
      return *refused;
    }
    idx->reservedEvents++;
    idx->reservedBytes += size;
  }
  // The reservation ends with this call, whatever its outcome.
  struct reserved {
    FileStore* store;
    const std::string& inbox;
    int64_t size;
    ~reserved() {
      std::lock_guard<std::mutex> lock(store->indexMu_);
      if (auto it = store->indexes_.find(inbox); it != store->indexes_.end()) {
        it->second.reservedEvents--;
        it->second.reservedBytes -= size;
      }
    }
  } held{this, e.Inbox, size};
  PELMAR_TRY(base::MkdirAll(folder, 0700));
  // The disk keeps its reserve.
  if (limits.diskReserve > 0) {
    struct statvfs fsInfo {};
    if (::statvfs(folder.c_str(), &fsInfo) == 0) {
      const int64_t free = static_cast<int64_t>(fsInfo.f_bavail) * static_cast<int64_t>(fsInfo.f_frsize);
      if (free - size < limits.diskReserve) {
        base::Error refused =
            full(base::Format(
                     "磁盘只剩 %s 可用，要留出 %s，这个事件（%s）没收下（留多少用 PELMAR_INBOX_DISK_RESERVE_MB 调）",
                     sizeText(free), sizeText(limits.diskReserve), sizeText(size)),
                 base::Format("The disk has %s free and keeps %s in reserve, so this event (%s) was refused "
                              "(PELMAR_INBOX_DISK_RESERVE_MB sets the reserve)",
                              sizeText(free), sizeText(limits.diskReserve), sizeText(size)));
        std::lock_guard<std::mutex> lock(indexMu_);
        PELMAR_ASSIGN(inboxIndex * idx, indexOf(e.Inbox));
        idx->refused++;
        idx->refusedAt = clock_->Now();
        idx->refusedWhy = refused;
        return refused;
      }
    }
  }
  PELMAR_TRY(checkLinks(folder));
  // A temporary file.
  PELMAR_ASSIGN(const std::string tmp, writeTemp(folder, data));
  // Its second name: taken already means a duplicate, and the first event
  // with a key stays as it was.
  const int rc = link_(tmp.c_str(), target.c_str());
  const int err = rc == 0 ? 0 : errno;
  // The temporary name goes in every case.
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) return true;
    if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) return noLinks(folder, std::strerror(err));
    return base::FromErrno(err, "link " + target);
  }
  // Its index file. One that cannot be made now is made at the inbox's
  // first use in the next process, from the event itself.
  const std::string key = indexKey(e.ReceivedAt.at, e.ID);
  const char status = statusChar(e.Status);
  if (base::MkdirAll(markers, 0700).ok()) (void)makeEmpty(markers + "/" + markerName(key, status));
  std::lock_guard<std::mutex> lock(indexMu_);
  PELMAR_ASSIGN(inboxIndex * idx, indexOf(e.Inbox));
  noteLocked(*idx, e.ID, key, status, size);
  return false;
}

base::Result<Event> FileStore::Get(const std::string& inbox, const std::string& id) {
  if (!plainID(id)) return ErrEventNotFound();
  PELMAR_ASSIGN(const std::string root, inboxDir(inbox));
  auto data = base::ReadFile(root + "/events/" + id + ".json");
  if (!data.ok()) {
    if (base::Is(data.error(), base::Kind::kNotExist)) return ErrEventNotFound();
    return data.error();
  }
  Event e;
  PELMAR_TRY(base::json::Decode(*data, e));
  return e;
}

base::Status FileStore::replaceLocked(const std::string& inbox, const Event& e) {
  PELMAR_ASSIGN(const std::string root, inboxDir(inbox));
  const std::string path = root + "/events/" + e.ID + ".json", markers = root + "/index";
  const std::string data = base::json::Write(base::json::ToValue(e));
  const char status = statusChar(e.Status);
  std::string key = indexKey(e.ReceivedAt.at, e.ID);
  std::optional<entry> was;
  {
    std::lock_guard<std::mutex> lock(indexMu_);
    PELMAR_ASSIGN(inboxIndex * idx, indexOf(inbox));
    if (auto it = idx->byID.find(e.ID); it != idx->byID.end()) was = it->second;
  }
  // The index file moves to the new status: before the event's file when
  // the event becomes pending (a crash then leaves a pending index file of
  // an event already handled, which the next pass corrects), after it
  // otherwise, so that a pending event is never without its pending name.
  auto rename = [&]() -> base::Status {
    const std::string to = markers + "/" + markerName(key, status);
    if (was && was->key == key && was->status == status) return {};
    PELMAR_TRY(base::MkdirAll(markers, 0700));
    if (was && ::rename((markers + "/" + markerName(was->key, was->status)).c_str(), to.c_str()) == 0) return {};
    const int err = makeEmpty(to);
    if (err != 0 && err != EEXIST) return base::FromErrno(err, "create " + to);
    return {};
  };
  if (status == 'p') PELMAR_TRY(rename());
  PELMAR_TRY(replaceFile(path, data));
  if (status != 'p') PELMAR_TRY(rename());
  std::lock_guard<std::mutex> lock(indexMu_);
  PELMAR_ASSIGN(inboxIndex * idx, indexOf(inbox));
  noteLocked(*idx, e.ID, key, status, static_cast<int64_t>(data.size()));
  return {};
}

base::Status FileStore::Update(const Event& e) {
  if (!plainID(e.ID)) return ErrEventNotFound();
  PELMAR_ASSIGN(const std::string root, inboxDir(e.Inbox));
  const std::string path = root + "/events/" + e.ID + ".json";
  std::lock_guard<std::mutex> lock(mu_);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrEventNotFound();
  return replaceLocked(e.Inbox, e);
}

base::Result<Event> FileStore::Change(const std::string& inbox, const std::string& id,
                                      const std::function<void(Event&)>& change) {
  if (!plainID(id)) return ErrEventNotFound();
  std::lock_guard<std::mutex> lock(mu_);
  PELMAR_ASSIGN(Event e, Get(inbox, id));
  change(e);
  e.ID = id;
  e.Inbox = inbox;
  PELMAR_TRY(replaceLocked(inbox, e));
  return e;
}

std::vector<Event> FileStore::readKeys(const std::string& inbox, const std::vector<std::string>& keys, char want) {
  std::vector<Event> out;
  out.reserve(keys.size());
  for (const std::string& key : keys) {
    const std::string id(idOfKey(key));
    auto e = Get(inbox, id);
    if (e.ok() && (want == 0 || statusChar(e->Status) == want)) {
      out.push_back(std::move(*e));
      continue;
    }
    // Gone, unreadable, or not what the index said (a crash between a
    // file and its index file): the index takes what the file says.
    std::lock_guard<std::mutex> lock(mu_);
    auto now = Get(inbox, id);
    if (!now.ok() && !base::Is(now.error(), ErrEventNotFound())) continue;  // unreadable: tried again next time
    if (now.ok()) {
      (void)replaceLocked(inbox, *now);  // renames the index file; a failure is tried again next time
      if (want == 0 || statusChar(now->Status) == want) out.push_back(std::move(*now));
      continue;
    }
    auto root = inboxDir(inbox);
    std::lock_guard<std::mutex> ilock(indexMu_);
    auto idx = indexOf(inbox);
    if (!idx.ok()) continue;
    if (auto it = (*idx)->byID.find(id); it != (*idx)->byID.end()) {
      if (root.ok()) ::unlink((*root + "/index/" + markerName(it->second.key, it->second.status)).c_str());
      noteLocked(**idx, id, "", 'd', -1);
    }
  }
  return out;
}

base::Result<std::vector<Event>> FileStore::List(const std::string& inbox, int limit) {
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(indexMu_);
    PELMAR_ASSIGN(inboxIndex * idx, indexOf(inbox));
    for (auto it = idx->byTime.rbegin(); it != idx->byTime.rend(); ++it) {
      if (limit > 0 && keys.size() >= static_cast<size_t>(limit)) break;
      keys.push_back(*it);
    }
  }
  return readKeys(inbox, keys, 0);
}

base::Result<std::vector<Event>> FileStore::Pending(const std::string& inbox, int limit) {
  std::vector<Event> out;
  // Index entries that turn out stale are corrected by readKeys: look on
  // past them until the batch is full or the index has no more.
  std::optional<std::string> after;
  for (;;) {
    std::vector<std::string> keys;
    {
      std::lock_guard<std::mutex> lock(indexMu_);
      PELMAR_ASSIGN(inboxIndex * idx, indexOf(inbox));
      auto it = after ? idx->pending.upper_bound(*after) : idx->pending.begin();
      for (; it != idx->pending.end(); ++it) {
        if (limit > 0 && out.size() + keys.size() >= static_cast<size_t>(limit)) break;
        keys.push_back(*it);
      }
    }
    if (keys.empty()) return out;
    after = keys.back();
    std::vector<Event> got = readKeys(inbox, keys, 'p');
    const bool whole = got.size() == keys.size();
    for (Event& e : got) out.push_back(std::move(e));
    if (whole) return out;
  }
}

base::Result<InboxStats> FileStore::Stats(const std::string& inbox, Time since) {
  InboxStats out;
  std::string newest;
  {
    std::lock_guard<std::mutex> lock(indexMu_);
    PELMAR_ASSIGN(inboxIndex * idx, indexOf(inbox));
    out.events = static_cast<int64_t>(idx->byID.size());
    out.bytes = idx->bytes;
    out.pending = static_cast<int64_t>(idx->pending.size());
    out.failed = idx->failed;
    const std::string sinceKey = indexKey(since, "");
    if (idx->sinceKey != sinceKey) {
      idx->sinceKey = sinceKey;
      idx->sinceCount = static_cast<int64_t>(std::distance(idx->byTime.lower_bound(sinceKey), idx->byTime.end()));
    }
    out.since = idx->sinceCount;
    out.refused = idx->refused;
    out.refusedAt = idx->refusedAt;
    out.refusedWhy = idx->refusedWhy;
    if (!idx->byTime.empty()) newest = *idx->byTime.rbegin();
  }
  if (!newest.empty()) {
    std::vector<Event> got = readKeys(inbox, {newest}, 0);
    if (!got.empty()) out.newest = std::move(got.front());
  }
  return out;
}

void FileStore::SetLimits(Limits limits) {
  std::lock_guard<std::mutex> lock(indexMu_);
  limits_ = limits;
}

base::Status FileStore::Prune(const std::string& inbox, std::chrono::nanoseconds keep) {
  PELMAR_ASSIGN(const std::string root, inboxDir(inbox));
  const std::string cutoff = indexKey(clock_->Now() - std::chrono::duration_cast<Time::duration>(keep), "");
  // The handled and failed events received before the cut-off, oldest first.
  std::vector<std::pair<std::string, entry>> old;
  {
    std::lock_guard<std::mutex> lock(indexMu_);
    PELMAR_ASSIGN(inboxIndex * idx, indexOf(inbox));
    for (auto it = idx->byTime.begin(); it != idx->byTime.end() && *it < cutoff; ++it) {
      const std::string id(idOfKey(*it));
      const entry& en = idx->byID.at(id);
      if (en.status != 'p') old.emplace_back(id, en);
    }
  }
  for (const auto& [id, seen] : old) {
    std::lock_guard<std::mutex> lock(mu_);
    entry en = seen;
    {
      // Still not pending (a retry may have made it pending meanwhile).
      std::lock_guard<std::mutex> ilock(indexMu_);
      PELMAR_ASSIGN(inboxIndex * idx, indexOf(inbox));
      auto it = idx->byID.find(id);
      if (it == idx->byID.end() || it->second.status == 'p') continue;
      en = it->second;
    }
    const std::string file = root + "/events/" + id + ".json";
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) continue;  // a removal that fails is tried again next pass
    ::unlink((root + "/index/" + markerName(en.key, en.status)).c_str());
    std::lock_guard<std::mutex> ilock(indexMu_);
    PELMAR_ASSIGN(inboxIndex * idx, indexOf(inbox));
    noteLocked(*idx, id, "", 'd', -1);
  }
  return {};
}

base::Result<std::string> FileStore::Cursor(const std::string& inbox, const std::string& source) {
  PELMAR_ASSIGN(const std::string in, segment(inbox));
  PELMAR_ASSIGN(const std::string src, segment(source));
  auto data = base::ReadFile(dir_ + "/" + in + "/cursors/" + src);
  if (!data.ok() && base::Is(data.error(), base::Kind::kNotExist)) return std::string();
  return data;
}

base::Status FileStore::SetCursor(const std::string& inbox, const std::string& source, std::string_view data) {
  PELMAR_ASSIGN(const std::string in, segment(inbox));
  PELMAR_ASSIGN(const std::string src, segment(source));
  const std::string folder = dir_ + "/" + in + "/cursors";
  PELMAR_TRY(base::MkdirAll(folder, 0700));
  return base::WriteFileAtomic(folder + "/" + src, data, 0600);
}

}  // namespace pelmar::inbox
