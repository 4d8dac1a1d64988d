// The session store of the built-in engine: one JSON Lines file per session
// under <Dir>/sessions, read back on resume and load, listed for
// session/list, and the context builder that turns a session's entries into
// the messages of the next model call.
//
// The store keeps no state beyond its folder; every method may be called from
// any thread. Appends to one file must not be issued concurrently (the
// session serialises them under its file lock), rewrites replace the file by
// rename, so a reader sees the old file or the new one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "base/error.h"
#include "base/json_members.h"
#include "hoxel/llm/llm.h"

namespace hoxel::native {

namespace base = pelmar::base;
namespace bj = boost::json;

// Session settings as a "meta" entry holds them.
struct sessionMeta {
  std::string Cwd;
  std::string Model;
  std::string Effort;
  std::string Mode;
  int64_t Created = 0;
  std::vector<std::string> Allow;
  std::string Title;
};
constexpr auto JSONMembers(const sessionMeta*) {
  using namespace pelmar::base::json;
  return Members(Member("cwd", &sessionMeta::Cwd), Member("model", &sessionMeta::Model, kOmitEmpty),
                 Member("effort", &sessionMeta::Effort, kOmitEmpty), Member("mode", &sessionMeta::Mode, kOmitEmpty),
                 Member("created", &sessionMeta::Created, kOmitEmpty), Member("allow", &sessionMeta::Allow, kOmitEmpty),
                 Member("title", &sessionMeta::Title, kOmitEmpty));
}

// A tool card as last shown.
struct toolUI {
  std::string Title;
  std::string Kind;
  bj::value Input;
  std::string Status;
  bj::array Content;
  bj::array Locs;
};
constexpr auto JSONMembers(const toolUI*) {
  using namespace pelmar::base::json;
  return Members(Member("title", &toolUI::Title), Member("kind", &toolUI::Kind),
                 Member("input", &toolUI::Input, kOmitEmpty), Member("status", &toolUI::Status),
                 Member("content", &toolUI::Content, kOmitEmpty), Member("locs", &toolUI::Locs, kOmitEmpty));
}

// One line of a session file: "meta", "msg" or "compact".
struct entry {
  std::string T;
  int64_t At = 0;
  std::string ID;
  std::optional<sessionMeta> Meta;
  std::optional<llm::Message> Msg;
  std::optional<toolUI> UI;
  std::string Summary;
  int64_t Keep = 0;
  bool Steer = false;
  bool ContextNote = false;
};
constexpr auto JSONMembers(const entry*) {
  using namespace pelmar::base::json;
  return Members(Member("t", &entry::T), Member("at", &entry::At), Member("id", &entry::ID, kOmitEmpty),
                 Member("meta", &entry::Meta, kOmitEmpty), Member("msg", &entry::Msg, kOmitEmpty),
                 Member("ui", &entry::UI, kOmitEmpty), Member("summary", &entry::Summary, kOmitEmpty),
                 Member("keep", &entry::Keep, kOmitEmpty), Member("steer", &entry::Steer, kOmitEmpty),
                 Member("contextNote", &entry::ContextNote, kOmitEmpty));
}

// One stored session as list gives it.
struct listed {
  std::string ID;
  std::string Cwd;
  std::string Title;
  std::chrono::system_clock::time_point Updated;
};

// What load read: the entries up to the end or up to a failure, and that failure.
struct loaded {
  std::vector<entry> entries;
  std::optional<base::Error> err;  // kNotExist for a missing file
  int skipped = 0;                 // lines over the reading limit, passed over
};

// How long a line may be. Every line the store writes is at most maxStored
// bytes (entries beyond it are stored cut, with a note), well under maxLine,
// the longest line reading holds; a longer line is passed over on reading.
struct StoreLimits {
  size_t maxLine = size_t{256} << 20;
  size_t maxStored = size_t{64} << 20;
};

// The longest session id whose files fit a file name of 255 bytes, the
// rewrite's "<id>.jsonl.tmp" included.
inline constexpr size_t kMaxIDBytes = 255 - std::string_view(".jsonl.tmp").size();

// Refuses an id that could leave the sessions folder or be cut short as a
// file name: empty, holding "/", "\" or NUL, or longer than kMaxIDBytes.
base::Status validID(const std::string& id);

class Store {
 public:
  explicit Store(std::string dir, StoreLimits limits = {});

  // The entries of a session file. A line the reader cannot hold is passed
  // over (counted in skipped) like a line that does not decode.
  loaded load(const std::string& id) const;
  // Entries too large to store go in cut (see StoreLimits); one that still
  // does not fit fails the call, with the entries before it written.
  base::Status append(const std::string& id, const std::vector<entry>& entries) const;
  base::Status rewrite(const std::string& id, const std::vector<entry>& entries) const;
  // Every titled session (one with a user prompt), newest first.
  std::vector<listed> list() const;
  std::string path(const std::string& id) const;

 private:
  std::string dir_;  // <Dir>/sessions
  StoreLimits lim_;
};

// The opening of the message that stands for the conversation before a
// compaction, up to and with the two line feeds before the summary.
extern const std::string_view kSummaryOpening;

// The result text given to a tool call that never got one.
extern const std::string_view kInterruptedResult;

// A failed "interrupted" tool result for every tool call in the entries that
// has none (the engine was killed while the call ran, or its tool failed),
// each with the index it belongs before: right after the results its batch
// has. Providers refuse a conversation with an unanswered call. at stamps
// the new entries.
std::vector<std::pair<size_t, entry>> interruptedResults(const std::vector<entry>& entries, int64_t at);

// Gives every tool call of an answer whose id is empty or already taken (by
// an earlier call of the conversation or of the same answer) a new id from
// fresh, in the replayed blocks too. Some providers send no ids, or the
// same "call_0" in every answer; results are matched to calls by id.
void uniqueCallIDs(llm::Message& m, std::set<std::string> taken, const std::function<std::string()>& fresh);

// The messages for the next model call, built one entry at a time: after
// add has seen a history's entries in order, msgs is buildContext of them.
struct contextBuilder {
  std::vector<llm::Message> msgs;  // led by the summary message when there is one
  std::vector<uint64_t> keys;      // llm::MessageKey of each of msgs, made as it is added
  bool summarised = false;
  void add(const entry& e);
};

// The messages for the next model call, from a session's entries.
std::vector<llm::Message> buildContext(const std::vector<entry>& entries);

// The JSON line of one entry, without the line feed.
std::string encodeEntry(const entry& e);

}  // namespace hoxel::native
