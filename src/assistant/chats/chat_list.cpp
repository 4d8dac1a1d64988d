#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "assistant/chats/chats.h"
#include "base/fd.h"
#include "base/io.h"

namespace pelmar::assistant {

namespace {

// The byte patterns of the events that count as messages. The chat log
// writes its events as compact JSON, so no parsing is needed.
constexpr std::string_view kUserPattern = "\"kind\":\"user\"";
constexpr std::string_view kTurnEndPattern = "\"kind\":\"turn_end\"";

// Counts the non-overlapping occurrences of each pattern in the file, read in
// blocks; -1 when the file cannot be opened or read.
int64_t countMessages(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  base::Fd owned(fd);
  constexpr size_t kBlock = size_t{1} << 20;
  constexpr size_t kKeep = std::max(kUserPattern.size(), kTurnEndPattern.size()) - 1;
  struct Counter {
    std::string_view pattern;
    size_t from = 0;  // where the next match may start, in buf
    int64_t n = 0;
  } counters[] = {{kUserPattern}, {kTurnEndPattern}};
  std::string buf(kKeep + kBlock, '\0');
  size_t have = 0;  // bytes of buf in use: the kept tail of the previous block, then this one
  for (;;) {
    auto got = base::ReadSome(fd, buf.data() + have, kBlock);
    if (!got.ok()) return -1;
    if (*got == 0) break;
    have += *got;
    for (Counter& c : counters) {
      size_t pos = c.from;
      while (pos + c.pattern.size() <= have) {
        const void* hit = ::memmem(buf.data() + pos, have - pos, c.pattern.data(), c.pattern.size());
        if (!hit) break;
        ++c.n;
        pos = static_cast<size_t>(static_cast<const char*>(hit) - buf.data()) + c.pattern.size();
      }
      c.from = pos;
    }
    // Keep the tail that may hold the start of a match crossing into the next block.
    const size_t keep = std::min(have, kKeep);
    const size_t shift = have - keep;
    std::memmove(buf.data(), buf.data() + shift, keep);
    have = keep;
    for (Counter& c : counters) c.from = c.from > shift ? c.from - shift : 0;
  }
  return counters[0].n + counters[1].n;
}

}  // namespace

int64_t ChatFiles::acpMessageCount(std::string_view id) const {
  if (!ValidChatID(id)) return 0;
  return std::max<int64_t>(0, countMessages(EventsPath(id)));
}

base::Result<std::vector<ChatSummary>> ChatFiles::ListChats(const StatusFn& status) {
  std::vector<ChatSummary> out;
  DIR* dir = ::opendir(o_.Dir.c_str());
  if (!dir) {
    if (errno == ENOENT) return out;
    return base::FromErrno(errno, "open " + o_.Dir);
  }
  std::vector<std::string> ids;
  for (errno = 0; dirent* e = ::readdir(dir); errno = 0) {
    std::string_view name(e->d_name);
    if (name.size() <= 6 || name.substr(name.size() - 6) != ".jsonl") continue;
    std::string_view id = name.substr(0, name.size() - 6);
    if (ValidChatID(id)) ids.emplace_back(id);  // "<id>.events" and other names are skipped
  }
  const int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return base::FromErrno(readErr, "read " + o_.Dir);

  auto keyOf = [](const std::string& path, FileKey& key) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    key = FileKey{st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size),
                  static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                  static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec};
    return true;
  };

  std::unordered_map<std::string, Listed> seen;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    std::optional<Listed> cached;
    {
      std::lock_guard<std::mutex> l(cacheMu_);
      if (auto it = cache_.find(id); it != cache_.end()) cached = it->second;
    }
    // The key is taken before the file is read: what is read is at least as
    // new as the key, so a later change always shows as a new key.
    FileKey chatKey;
    if (!keyOf(ChatPath(id), chatKey)) continue;
    Listed entry;
    if (cached && cached->chat == chatKey) {
      entry = *cached;
    } else {
      auto chat = LoadChat(id);
      if (!chat.ok()) continue;  // unreadable chats are left out of the list
      entry.chat = chatKey;
      entry.title = chat->Title;
      entry.updatedAt = chat->UpdatedAt;
      entry.messages = static_cast<int64_t>(chat->Messages.size());
      entry.session = !chat->ACPEngine.empty();
      if (cached) {
        entry.events = cached->events;
        entry.eventsCount = cached->eventsCount;
      }
    }
    int64_t messages = entry.messages;
    if (entry.session) {
      FileKey eventsKey;
      if (!keyOf(EventsPath(id), eventsKey)) {
        entry.events = FileKey{};
        entry.eventsCount = 0;
      } else if (!(entry.events == eventsKey)) {
        const int64_t n = countMessages(EventsPath(id));
        entry.events = n < 0 ? FileKey{} : eventsKey;  // an unreadable log counts 0 and is read again
        entry.eventsCount = std::max<int64_t>(0, n);
      }
      messages += entry.eventsCount;
    }
    out.push_back(ChatSummary{id, entry.title, entry.updatedAt, messages, ""});
    seen.emplace(id, std::move(entry));
  }
  {
    // Chats that are gone leave the cache with this listing.
    std::lock_guard<std::mutex> l(cacheMu_);
    cache_ = std::move(seen);
  }
  if (status)
    for (ChatSummary& s : out) s.Status = status(s.ID);
  std::sort(out.begin(), out.end(), [](const ChatSummary& a, const ChatSummary& b) {
    return a.UpdatedAt != b.UpdatedAt ? a.UpdatedAt > b.UpdatedAt : a.ID < b.ID;
  });
  return out;
}

}  // namespace pelmar::assistant
