// The event store: one compact JSON file per event, stored once per key
// through a hard link.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

base::Result<std::string> FileStore::eventsDir(const std::string& inbox) const {
  PELMAR_ASSIGN(std::string seg, segment(inbox));
  return dir_ + "/" + seg + "/events";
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

base::Result<bool> FileStore::Put(Event& e) {
  // The id, the status and the time.
  e.ID = EventID(e.Inbox, e.DedupeKey);
  if (e.Status.empty()) e.Status = std::string(kPending);
  if (e.ReceivedAt.unset()) e.ReceivedAt.at = clock_->Now();
  PELMAR_ASSIGN(const std::string folder, eventsDir(e.Inbox));
  PELMAR_TRY(base::MkdirAll(folder, 0700));
  PELMAR_TRY(checkLinks(folder));
  // A temporary file.
  PELMAR_ASSIGN(const std::string tmp, writeTemp(folder, base::json::Write(base::json::ToValue(e))));
  // Its second name: taken already means a duplicate, and the first event
  // with a key stays as it was.
  const std::string target = folder + "/" + e.ID + ".json";
  const int rc = link_(tmp.c_str(), target.c_str());
  const int err = rc == 0 ? 0 : errno;
  // The temporary name goes in every case.
  ::unlink(tmp.c_str());
  if (rc == 0) return false;
  if (err == EEXIST) return true;
  if (err == EPERM || err == EOPNOTSUPP || err == ENOSYS) return noLinks(folder, std::strerror(err));
  return base::FromErrno(err, "link " + target);
}

base::Result<Event> FileStore::Get(const std::string& inbox, const std::string& id) {
  if (!plainID(id)) return ErrEventNotFound();
  PELMAR_ASSIGN(const std::string folder, eventsDir(inbox));
  auto data = base::ReadFile(folder + "/" + id + ".json");
  if (!data.ok()) {
    if (base::Is(data.error(), base::Kind::kNotExist)) return ErrEventNotFound();
    return data.error();
  }
  Event e;
  PELMAR_TRY(base::json::Decode(*data, e));
  return e;
}

base::Status FileStore::Update(const Event& e) {
  if (!plainID(e.ID)) return ErrEventNotFound();
  PELMAR_ASSIGN(const std::string folder, eventsDir(e.Inbox));
  const std::string path = folder + "/" + e.ID + ".json";
  std::lock_guard<std::mutex> lock(mu_);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ErrEventNotFound();
  return base::WriteFileAtomic(path, base::json::Write(base::json::ToValue(e)), 0600);
}

base::Result<Event> FileStore::Change(const std::string& inbox, const std::string& id,
                                      const std::function<void(Event&)>& change) {
  if (!plainID(id)) return ErrEventNotFound();
  PELMAR_ASSIGN(const std::string folder, eventsDir(inbox));
  const std::string path = folder + "/" + id + ".json";
  std::lock_guard<std::mutex> lock(mu_);
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    if (base::Is(data.error(), base::Kind::kNotExist)) return ErrEventNotFound();
    return data.error();
  }
  Event e;
  PELMAR_TRY(base::json::Decode(*data, e));
  change(e);
  PELMAR_TRY(base::WriteFileAtomic(path, base::json::Write(base::json::ToValue(e)), 0600));
  return e;
}

base::Result<std::vector<Event>> FileStore::all(const std::string& inbox, std::vector<std::string>* files) const {
  PELMAR_ASSIGN(const std::string folder, eventsDir(inbox));
  std::vector<Event> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return base::FromErrno(errno, "open " + folder);
  }
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    const std::string_view name = ent->d_name;
    if (name.empty() || name[0] == '.' || !base::HasSuffix(name, ".json")) continue;
    if (ent->d_type == DT_DIR) continue;
    names.emplace_back(name);
  }
  ::closedir(d);
  out.reserve(names.size());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto data = base::ReadFile(path);
    if (!data.ok()) continue;  // unreadable files are invisible to listings
    Event e;
    if (!base::json::Decode(*data, e).ok()) continue;  // and so are those that do not decode
    out.push_back(std::move(e));
    if (files) files->push_back(path);
  }
  return out;
}

base::Result<std::vector<Event>> FileStore::List(const std::string& inbox, int limit) {
  PELMAR_ASSIGN(std::vector<Event> events, all(inbox));
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.ReceivedAt.at > b.ReceivedAt.at; });
  if (limit > 0 && events.size() > static_cast<size_t>(limit)) events.resize(static_cast<size_t>(limit));
  return events;
}

base::Result<std::vector<Event>> FileStore::Pending(const std::string& inbox, int limit) {
  PELMAR_ASSIGN(std::vector<Event> events, all(inbox));
  std::erase_if(events, [](const Event& e) { return e.Status != kPending; });
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.ReceivedAt.at < b.ReceivedAt.at; });
  if (limit > 0 && events.size() > static_cast<size_t>(limit)) events.resize(static_cast<size_t>(limit));
  return events;
}

base::Status FileStore::Prune(const std::string& inbox, std::chrono::nanoseconds keep) {
  std::vector<std::string> files;
  PELMAR_ASSIGN(const std::vector<Event> events, all(inbox, &files));
  const Time cutoff = clock_->Now() - std::chrono::duration_cast<Time::duration>(keep);
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].Status == kPending || !(events[i].ReceivedAt.at < cutoff)) continue;
    ::unlink(files[i].c_str());  // a removal that fails is tried again at the next pass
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
