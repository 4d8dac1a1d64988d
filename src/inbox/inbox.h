// Inboxes: a project's declaration that outside systems may send it events
// (today: webhooks). One JSON file per inbox, `inboxes/<key>.json` of the
// project or `plugins/<plugin>/inboxes/<key>.json` of an installed plugin,
// names its sources, the local function that handles each event and the chat
// bots to tell. This package reads those files, holds the registry of source
// types (the one `webhook` type: signature checks, handshakes, payloads and
// deduplication keys), stores events one file each (FileStore) and renders
// and sends the bot notifications.
//
// Used by the automation family (the webhook endpoint, processing, the inbox
// API and the cloud relay). Definitions are read again at every use, nothing
// is cached; every function may be called from any thread. FileStore is
// shared by every task of the service for one project: see its comment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json_members.h"

namespace pelmar::http {
struct Request;
}

namespace pelmar::inbox {

using Time = std::chrono::system_clock::time_point;

// The value of a named secret, none when it is not set. An empty lookup
// function finds nothing.
using SecretLookup = std::function<std::optional<std::string>(const std::string& name)>;

// --- Definitions ------------------------------------------------------------

// One source object of an inbox file. Raw is the whole object exactly as the
// file spells it, the type's own keys included; it is written back unchanged.
struct SourceDef {
  std::string ID;    // "id"
  std::string Type;  // "type"
  std::string Raw;
};

// A chat-bot notification rule.
struct NotifyDef {
  std::string When;  // "when": only "received"
  std::string To;    // "to": secret:<name>, the secret holding the bot's address
  std::string Text;  // "text": the message template
  std::string Body;  // "body": a JSON body sent instead of {"text": ...}, as compact text; empty when none
};
constexpr auto JSONMembers(const NotifyDef*) {
  using namespace pelmar::base::json;
  return Members(Member("when", &NotifyDef::When), Member("to", &NotifyDef::To), Member("text", &NotifyDef::Text),
                 Member("body", &NotifyDef::Body, kRawText | kOmitEmpty));
}

// One inbox file.
struct Def {
  std::string ID;  // the file's key, or "<plugin>/<key>"; never read from the file
  std::string Name;
  std::vector<SourceDef> Sources;
  std::string Handler;  // file.function
  std::vector<NotifyDef> Notify;
  int64_t KeepDays = 0;

  // How long handled and failed events stay: KeepDays days, 7 when not above 0.
  std::chrono::hours Keep() const;
  // The source with that id, none when there is none.
  const SourceDef* Source(std::string_view id) const;
};

// Reads one inbox file: id becomes Def::ID; rel (the path relative to the
// project, "inboxes/leads.json") leads every message. Checks stop at the
// first failure, with its bilingual message in the current language.
base::Result<Def> Parse(const std::string& id, const std::string& rel, std::string_view data);

// The project's inboxes and its plugins', in file order. error joins the
// messages of the files that did not parse, one a line (none when all did);
// a folder that cannot be listed gives no definitions and its error.
struct Inboxes {
  std::vector<Def> defs;
  std::optional<base::Error> error;
};
Inboxes parseInboxes(const std::string& projectDir);

// --- Events ----------------------------------------------------------------

// When something happened; unset is the zero time point. Written as RFC 3339
// with up to nine fractional digits and the local zone's offset.
struct Stamp {
  Time at{};
  bool unset() const { return at == Time{}; }
};
base::Status FromJSON(const boost::json::value& v, Stamp& out);
boost::json::value ToJSON(const Stamp& s);

struct SourceRef {
  std::string ID;    // "id"
  std::string Type;  // "type"
};
constexpr auto JSONMembers(const SourceRef*) {
  using namespace pelmar::base::json;
  return Members(Member("id", &SourceRef::ID), Member("type", &SourceRef::Type));
}

inline constexpr std::string_view kPending = "pending", kDone = "done", kFailed = "failed";

// One stored event.
struct Event {
  std::string ID;  // EventID of the inbox and key
  std::string Inbox;
  SourceRef Source;
  Stamp ReceivedAt;
  std::string DedupeKey;
  boost::json::value Payload;  // what the source delivered
  std::string Status;          // kPending, kDone or kFailed
  int64_t Attempts = 0;        // handler runs made
  std::string Error;           // the last handler error
  std::optional<Stamp> HandledAt;
  std::string NotifyError;  // why notifications failed, one message a line
  bool Test = false;        // made by the API's test action
  std::string Via;          // "cloud" for events fetched from the relay
};
constexpr auto JSONMembers(const Event*) {
  using namespace pelmar::base::json;
  return Members(Member("id", &Event::ID), Member("inbox", &Event::Inbox), Member("source", &Event::Source),
                 Member("received_at", &Event::ReceivedAt), Member("dedupe_key", &Event::DedupeKey),
                 Member("payload", &Event::Payload), Member("status", &Event::Status),
                 Member("attempts", &Event::Attempts), Member("error", &Event::Error, kOmitEmpty),
                 Member("handled_at", &Event::HandledAt, kOmitEmpty),
                 Member("notify_error", &Event::NotifyError, kOmitEmpty), Member("test", &Event::Test, kOmitEmpty),
                 Member("via", &Event::Via, kOmitEmpty));
}

// --- Source types ----------------------------------------------------------

// What the service lends a source type while it handles a request.
struct Env {
  SecretLookup Secret;
};

// A direct answer to a request (a subscription handshake).
struct Response {
  int Status = 200;
  std::string ContentType;
  std::string Body;
};

// A registered kind of source.
class SourceType {
 public:
  virtual ~SourceType() = default;
  // The delivery mode's code (webhook: 0) and the runner kinds it supports.
  virtual int Mode() const = 0;
  virtual std::vector<std::string> Runners() const = 0;
  // The name sources give as "type".
  virtual std::string Type() const = 0;
  // Checks the type's own keys of a source object.
  virtual base::Status Validate(std::string_view raw) const = 0;
};

// What Handle makes of a request: an event holding only its deduplication
// key and payload, or a direct answer.
struct Handled {
  std::optional<Event> event;
  std::optional<Response> response;
};

// A source type that receives requests at the inbox endpoint.
class PushSource : public SourceType {
 public:
  // Turns one request (body already read, at most the endpoint's limit) into
  // an event or a direct answer. A failed signature check is ErrSignature().
  virtual base::Result<Handled> Handle(const http::Request& request, std::string_view body, std::string_view raw,
                                       const Env& env) const = 0;
};

// The registered type of that name (exact), none when unknown.
const SourceType* LookupType(std::string_view name);
// The type as a push source, none when it is not one (or is none).
const PushSource* AsPush(const SourceType* type);
// The registered names, ascending.
std::vector<std::string> TypeNames();

// "签名验证没过" / "Signature check failed": recognised with base::Is.
const base::Error& ErrSignature();

// The payload of a test event of that type.
base::Result<std::string> TestEvent(const std::string& type);
// Checks an event the platform received for a webhook source (its signature,
// when the source wants one) and gives its deduplication key, empty when the
// source names none that the payload holds.
base::Result<std::string> CheckRelayed(std::string_view raw, const boost::json::value& payload,
                                       const SecretLookup& lookup);

// The value at a dotted path ("data.items.0.id"): object members by name,
// array elements by decimal index. Null when the path ends on a null; none
// when it leads nowhere.
const boost::json::value* Lookup(const boost::json::value& value, std::string_view path);
// A value as template text: null and nothing are empty, texts as they are,
// numbers without exponent (3, 2.5, 1000000), objects and arrays as compact
// JSON with sorted keys.
std::string stringify(const boost::json::value* value);

// --- Event store -------------------------------------------------------------

// "e" and the first 20 hexadecimal digits of SHA-256(inbox, NUL, key).
std::string EventID(std::string_view inbox, std::string_view key);
// The event as plain values (numbers as doubles, times as texts): what
// handler functions receive and templates read.
boost::json::value EventData(const Event& e);

// "event not found" (English only): recognised with base::Is.
const base::Error& ErrEventNotFound();

// "收件箱满了" / "The inbox is full": the cause of every refusal of Put for a
// limit (Limits), recognised with base::Is; the refusal's own message says
// which limit and how to raise it.
const base::Error& ErrFull();

// What one inbox of a store may hold; 0 is no limit.
struct Limits {
  int64_t events = 0;       // stored events, whatever their status
  int64_t bytes = 0;        // the sizes of their files together
  int64_t diskReserve = 0;  // free bytes the disk keeps: an event that would leave less is refused
};

// An inbox's counts, from the store's index.
struct InboxStats {
  int64_t events = 0, bytes = 0, pending = 0, failed = 0;
  int64_t since = 0;            // events received at or after the time asked about
  std::optional<Event> newest;  // the newest event, as stored
  int64_t refused = 0;          // events refused for the limits since the store was made
  std::optional<Time> refusedAt;
  std::optional<base::Error> refusedWhy;  // the last refusal
};

// Where a project's events live.
class Store {
 public:
  virtual ~Store() = default;
  // The cursor of a source that fetches by position; empty when none.
  virtual base::Result<std::string> Cursor(const std::string& inbox, const std::string& source) = 0;
  virtual base::Result<Event> Get(const std::string& inbox, const std::string& id) = 0;
  // Newest first; limit 0 or less: all.
  virtual base::Result<std::vector<Event>> List(const std::string& inbox, int limit) = 0;
  // Pending events only, oldest first; limit 0 or less: all.
  virtual base::Result<std::vector<Event>> Pending(const std::string& inbox, int limit) = 0;
  // Removes the events that are not pending and older than keep.
  virtual base::Status Prune(const std::string& inbox, std::chrono::nanoseconds keep) = 0;
  // Completes e (id, pending status, receiving time when unset) and stores
  // it unless an event with its id is stored: then the answer is true
  // (a duplicate) and the stored one stays as it was.
  virtual base::Result<bool> Put(Event& e) = 0;
  virtual base::Status SetCursor(const std::string& inbox, const std::string& source, std::string_view data) = 0;
  // Replaces the stored file of an existing event; ErrEventNotFound when
  // there is none.
  virtual base::Status Update(const Event& e) = 0;
  // Changes some fields of a stored event: change gets the event as stored
  // now, and what it leaves is stored, with no other Update or Change of the
  // store in between (so two writers of different fields never undo each
  // other). Gives the stored event; ErrEventNotFound when there is none.
  // change must not call the store.
  virtual base::Result<Event> Change(const std::string& inbox, const std::string& id,
                                     const std::function<void(Event&)>& change) = 0;
  // The inbox's counts; since counts the events received at or after it.
  virtual base::Result<InboxStats> Stats(const std::string& inbox, Time since) = 0;
};

// Events as files: <dir>/<inbox, path-escaped>/events/<id>.json, compact JSON
// (0600 in 0700 folders). Put stores a new file through a temporary file and
// a hard link, so of two writers of one id exactly one wins, without a lock;
// Update and Change replace a file whole (a temporary file renamed over it)
// under the store's lock (Change reads it under that lock too); readers take
// no lock and see a file's old content or its new. The folder's file system
// must make hard links: the first Put checks, and fails clearly when it does
// not.
//
// Beside the events, <inbox>/index/ holds one empty file per event, named
// after its receiving time, its id and its status ("<19-digit nanoseconds
// since 1970>-<id>.pending", ".done", ".failed"), kept with every write of the
// store. From those names and the event files' sizes the store keeps an index
// of each inbox in memory (read once, at the inbox's first use): Pending,
// List and Prune read only the files of the events they give or remove, never
// the whole inbox. Events of a store that has no index files (written by an
// older version) get theirs at that first use, once. The index follows this
// store's own writes: one FileStore per folder and process.
class FileStore : public Store {
 public:
  // link(2) by default; tests give a stand-in.
  using LinkFn = std::function<int(const char* from, const char* to)>;
  explicit FileStore(std::string dir, base::Clock* clock = nullptr, LinkFn link = nullptr);
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  base::Result<std::string> Cursor(const std::string& inbox, const std::string& source) override;
  base::Result<Event> Get(const std::string& inbox, const std::string& id) override;
  base::Result<std::vector<Event>> List(const std::string& inbox, int limit) override;
  base::Result<std::vector<Event>> Pending(const std::string& inbox, int limit) override;
  base::Status Prune(const std::string& inbox, std::chrono::nanoseconds keep) override;
  base::Result<bool> Put(Event& e) override;
  base::Status SetCursor(const std::string& inbox, const std::string& source, std::string_view data) override;
  base::Status Update(const Event& e) override;
  base::Result<Event> Change(const std::string& inbox, const std::string& id,
                             const std::function<void(Event&)>& change) override;
  base::Result<InboxStats> Stats(const std::string& inbox, Time since) override;

  // The limits of each inbox from now on (none until set). Put refuses an
  // event past them with an error caused by ErrFull.
  void SetLimits(Limits limits);

  const std::string& dir() const { return dir_; }

 private:
  // One event in the index.
  struct entry {
    std::string key;  // "<nanoseconds>-<id>": the index file's name without its status
    char status;      // 'p' pending, 'f' failed, 'd' any other
    int64_t bytes;    // the event file's size
  };
  struct inboxIndex {
    std::map<std::string, entry> byID;
    std::set<std::string> byTime;   // every event's key, oldest first
    std::set<std::string> pending;  // the keys of pending events
    int64_t bytes = 0;
    int64_t failed = 0;
    int64_t reservedEvents = 0, reservedBytes = 0;  // Puts under way
    // The count of the events at or after sinceKey, kept with every change
    // once a Stats call asked for it (the list asks for the same midnight
    // all day long).
    std::optional<std::string> sinceKey;
    int64_t sinceCount = 0;
    int64_t refused = 0;
    std::optional<Time> refusedAt;
    std::optional<base::Error> refusedWhy;
  };

  base::Result<std::string> inboxDir(const std::string& inbox) const;
  base::Status checkLinks(const std::string& folder);
  // The inbox's index, read from its folder at the first call; the caller
  // holds indexMu_.
  base::Result<inboxIndex*> indexOf(const std::string& inbox);
  // Records in the index (the caller holds indexMu_) that the event's file
  // now holds status and bytes, or (bytes < 0) that it is gone.
  void noteLocked(inboxIndex& idx, const std::string& id, const std::string& key, char status, int64_t bytes);
  // Replaces an event's file by e and renames its index file to e's
  // status; the caller holds mu_ and has seen the file.
  base::Status replaceLocked(const std::string& inbox, const Event& e);
  // Reads the events of these index keys, oldest first as given; a file
  // that is gone or no longer what the index says is corrected in the index.
  std::vector<Event> readKeys(const std::string& inbox, const std::vector<std::string>& keys, char want);

  const std::string dir_;
  base::Clock* clock_;
  LinkFn link_;
  std::mutex mu_;         // serialises Update, Change, the renames of index files and Prune's removals
  std::mutex probeMu_;    // guards linksOK_
  bool linksOK_ = false;  // guarded by probeMu_: hard links were seen to work here
  std::mutex indexMu_;    // taken after mu_ when both are held; no file is written under it
  std::map<std::string, inboxIndex> indexes_;  // guarded by indexMu_: inbox id → its index
  Limits limits_;                              // guarded by indexMu_
};

// --- Notifications ------------------------------------------------------------

// The request body of a rule for an event: {"text": <text>} or the rule's
// body with every text rendered; compact, keys sorted.
base::Result<std::string> RenderNotify(const NotifyDef& rule, const Event& e);
// Posts the rendered rule to the address held in its secret (15 s, and
// within ctx). Messages name the secret, never its value.
base::Status SendNotify(const base::Context& ctx, const SecretLookup& lookup, const NotifyDef& rule, const Event& e);

}  // namespace pelmar::inbox
