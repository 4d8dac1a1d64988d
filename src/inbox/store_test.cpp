/*
 * Tests a file-backed event store against real temporary directories, checking both what its calls
 * return and which files they leave behind. An event goes in through Put, is changed through
 * Update or Change, is read back through Get, Pending, List and Stats, and leaves through Prune.
 * The tests look at the event files and the status index separately, because the listings follow
 * the index while the event file decides whether an event exists. A restart is played by opening
 * another FileStore on the same folder, since the index is read and corrected at a store's first
 * use. Several tests edit files directly to make the two disagree.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/file.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "inbox/inbox.h"
#include "testkit/temp_dir.h"

namespace pelmar::inbox {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Leaves the id, status and receive time unset, so a test can either preset them or let Put fill
// them in. The name ends up in the payload and has no part in the id, which lets a test tell which
// of two events with one key was kept.
Event event(const std::string& inbox, const std::string& key, std::string name = "A") {
  Event e;
  e.Inbox = inbox;
  e.Source = {"hook", "webhook"};
  e.DedupeKey = key;
  e.Payload = bj::object{{"json", bj::object{{"name", name}}}};
  return e;
}

// Sorted because directory iteration has no defined order and callers compare with exact lists. A
// missing directory gives an empty list. Names starting with a dot are included, so a leftover
// temporary file would show up in a comparison.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& ent : fs::directory_iterator(dir)) out.push_back(ent.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The order of the members matters: tmp is built before store, which takes its path from it, and
// is destroyed after it. Googletest makes a new fixture for each test, so no events carry over
// between tests.
class Store : public ::testing::Test {
 protected:
  // Several tests compare error messages as English text, so the locale is set again before each
  // test.
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
  testkit::TempDir tmp{"pelmar-inbox"};
  FileStore store{tmp.str("inbox")};
};

TEST_F(Store, IDs) {
  // The id is "e" plus the first 20 hex digits of a SHA-256 over inbox, a zero byte and key, 21
  // characters in all. The explicit length 9 (5 + 1 + 3) is needed because a string built from the
  // bare literal would end at the zero byte.
  EXPECT_EQ(EventID("leads", "abc"), "e" + base::SHA256Hex(std::string("leads\0abc", 9)).substr(0, 20));
  EXPECT_EQ(EventID("leads", "abc").size(), 21u);
  EXPECT_NE(EventID("leads", "abc"), EventID("orders", "abc"));
  // Joined without a separator, both pairs would read "leadsabc" and share one id; the zero byte
  // keeps them apart.
  EXPECT_NE(EventID("lead", "sabc"), EventID("leads", "abc"));
}

TEST_F(Store, PutOncePerKey) {
  Event first = event("leads", "abc", "first");
  auto dup = store.Put(first);
  ASSERT_TRUE(dup.ok()) << dup.error().Message();
  // Two answers are nested here: ok() says whether Put worked, and the bool inside says whether
  // the event was a duplicate. False means it was newly stored.
  EXPECT_FALSE(*dup);
  // Put fills in the caller's own object, so later steps can use first.ID without reading the
  // event back.
  EXPECT_EQ(first.ID, EventID("leads", "abc"));
  EXPECT_EQ(first.Status, "pending");
  EXPECT_FALSE(first.ReceivedAt.unset());

  Event second = event("leads", "abc", "second");
  dup = store.Put(second);
  ASSERT_TRUE(dup.ok());
  EXPECT_TRUE(*dup);
  auto got = store.Get("leads", first.ID);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The second payload was dropped: a duplicate is reported as success but doesn't overwrite the
  // stored event.
  EXPECT_EQ(got->Payload.at("json").at("name"), "first");

  // One compact file, no temporary left, private.
  const fs::path events = tmp.path() / "inbox/leads/events";
  EXPECT_EQ(filesIn(events), std::vector<std::string>{first.ID + ".json"});
  auto text = base::ReadFile(events / (first.ID + ".json"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find('\n'), std::string::npos);
  // rfind with position 0 can match at the start alone, so this is a prefix test. It also pins the
  // order of the members in the file: id, inbox, source, received_at.
  EXPECT_EQ(
      text->rfind(
          R"({"id":")" + first.ID + R"(","inbox":"leads","source":{"id":"hook","type":"webhook"},"received_at":")", 0),
      0u)
      << *text;
  struct stat st {};
  ASSERT_EQ(::stat((events / (first.ID + ".json")).c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(events.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The same key in another inbox is another event.
  Event other = event("orders", "abc");
  EXPECT_FALSE(*store.Put(other));
  EXPECT_NE(other.ID, first.ID);
}

TEST_F(Store, SixteenWritersOfOneKey) {
  // Atomic because all the threads count at once. The three outcomes must add up to 16: one fresh,
  // 15 duplicates, no errors.
  std::atomic<int> dups{0}, fresh{0}, errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] {
      // Each writer has its own Event, as Put writes into it, and a different payload, so the key
      // alone must make them duplicates.
      Event e = event("leads", "same", "writer " + std::to_string(i));
      auto r = store.Put(e);
      if (!r.ok())
        errors++;
      else if (*r)
        dups++;
      else
        fresh++;
    });
  // Joined before the counters are read, and before the locals the threads hold by reference go
  // away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(fresh.load(), 1);
  EXPECT_EQ(dups.load(), 15);
  EXPECT_EQ(filesIn(tmp.path() / "inbox/leads/events").size(), 1u);
}

TEST_F(Store, GetAndUpdate) {
  Event e = event("leads", "k");
  ASSERT_TRUE(store.Put(e).ok());
  // Ids that are empty, hold a path separator or otherwise don't have the form of an id get the
  // same answer as an absent event, so they can't be used to reach other paths.
  for (const std::string id : {"../x", "e1.json", "", "a/b", "a\\b", "."}) {
    auto r = store.Get("leads", id);
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_EQ(r.error().Message(), "event not found") << id;
    EXPECT_TRUE(base::Is(r.error(), ErrEventNotFound()));
  }
  EXPECT_EQ(store.Get("leads", "e0000").error().Message(), "event not found");

  e.Status = std::string(kDone);
  e.Attempts = 2;
  e.HandledAt = Stamp{std::chrono::system_clock::now()};
  ASSERT_TRUE(store.Update(e).ok());
  auto got = store.Get("leads", e.ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Status, "done");
  EXPECT_EQ(got->Attempts, 2);
  ASSERT_TRUE(got->HandledAt.has_value());
  // Both times are cut to microseconds, so the check doesn't depend on finer digits surviving the
  // trip through the file.
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(got->HandledAt->at),
            std::chrono::floor<std::chrono::microseconds>(e.HandledAt->at));

  // A pruned event is not brought back.
  const fs::path file = tmp.path() / "inbox/leads/events" / (e.ID + ".json");
  fs::remove(file);
  // Update replaces an existing event and doesn't create one. Otherwise a handler finishing late
  // would restore an event that pruning had already removed.
  auto st = store.Update(e);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "event not found");
  EXPECT_FALSE(fs::exists(file));
  Event bad = e;
  bad.ID = "../escape";
  EXPECT_EQ(store.Update(bad).error().Message(), "event not found");

  // A file that does not decode: Get says why, listings don't see it.
  std::ofstream(tmp.path() / "inbox/leads/events/ebroken.json") << "{not json";
  EXPECT_FALSE(store.Get("leads", "ebroken").ok());
  EXPECT_NE(store.Get("leads", "ebroken").error().Message(), "event not found");
  // The list is empty because the one good event was removed above and the broken file is skipped
  // without failing the listing.
  EXPECT_TRUE(store.List("leads", 0)->empty());
}

// Changes are read and written as one step: concurrent writers of the same
// event lose none of each other's changes.
TEST_F(Store, ChangeIsOneStep) {
  Event e = event("leads", "k");
  ASSERT_TRUE(store.Put(e).ok());
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Eight threads make 50 changes each, so the count must end at 400. If reading and writing
      // were separate steps, two threads could both read 7 and both write 8, losing one change.
      for (int n = 0; n < 50; ++n)
        ASSERT_TRUE(store
                        .Change("leads", e.ID,
                                [&](Event& now) {
                                  now.Attempts++;
                                  // One thread sets this field while the others touch just the
                                  // counter. A writer saving a stale copy of the event would wipe
                                  // it out.
                                  if (i == 0) now.NotifyError = "kept";
                                })
                        .ok());
    });
  for (auto& t : threads) t.join();
  auto got = store.Get("leads", e.ID);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->Attempts, 400);
  EXPECT_EQ(got->NotifyError, "kept");
  EXPECT_EQ(got->Payload.at("json").at("name"), "A");

  // A missing event is not made.
  auto missing = store.Change("leads", "e0000", [](Event&) {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(base::Is(missing.error(), ErrEventNotFound()));
  EXPECT_FALSE(fs::exists(tmp.path() / "inbox/leads/events/e0000.json"));
  // A malformed id gives the same error as a missing event, as with Get and Update.
  EXPECT_TRUE(base::Is(store.Change("leads", "../x", [](Event&) {}).error(), ErrEventNotFound()));
}

TEST_F(Store, ListsAndPrune) {
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 60; ++i) {
    Event e = event("leads", "k" + std::to_string(i));
    // Put keeps a receive time that is already set. The times run from 60 minutes ago for k0 to
    // one minute ago for k59, which fixes the order the listings must give.
    e.ReceivedAt.at = now - std::chrono::minutes(60 - i);  // k0 is the oldest
    ASSERT_TRUE(store.Put(e).ok());
  }
  Event done = event("leads", "done");
  done.ReceivedAt.at = now - 24h;
  done.Status = std::string(kDone);
  ASSERT_TRUE(store.Put(done).ok());

  // Pending returns the oldest first, so a limit of 50 takes k0 to k49 and leaves the newest ten
  // for a later batch. A limit of 0 means no limit.
  auto pending = store.Pending("leads", 50);
  ASSERT_TRUE(pending.ok());
  ASSERT_EQ(pending->size(), 50u);
  EXPECT_EQ((*pending)[0].DedupeKey, "k0");
  EXPECT_EQ((*pending)[49].DedupeKey, "k49");
  EXPECT_EQ(store.Pending("leads", 0)->size(), 60u);

  // List runs the other way, newest first, and includes handled events: 60 pending plus one done
  // make 61.
  auto all = store.List("leads", 0);
  ASSERT_EQ(all->size(), 61u);
  EXPECT_EQ(all->front().DedupeKey, "k59");
  EXPECT_EQ(all->back().DedupeKey, "done");
  EXPECT_EQ(store.List("leads", 3)->size(), 3u);
  // An inbox that was never written lists as empty and is not an error.
  EXPECT_TRUE(store.List("nothing-yet", 0)->empty());

  // Stray entries are ignored by every listing.
  const fs::path events = tmp.path() / "inbox/leads/events";
  std::ofstream(events / "notes.txt") << "x";
  // This file holds an event that decodes, so it is the leading dot in its name that must keep it
  // out. The folder below has the right ending but isn't a file.
  std::ofstream(events / ".hidden.json") << base::json::Write(base::json::ToValue(event("leads", "h")));
  fs::create_directory(events / "folder.json");
  EXPECT_EQ(store.List("leads", 0)->size(), 61u);

  // Pruning: done 8 days ago goes, pending 30 days ago stays.
  testkit::TempDir other("pelmar-inbox");
  // A separate folder keeps the 61 events above out of the pruning check.
  FileStore s(other.str());
  Event old = event("leads", "old");
  old.ReceivedAt.at = now - 8 * 24h;
  old.Status = std::string(kDone);
  Event failed = event("leads", "failed");
  failed.ReceivedAt.at = now - 8 * 24h;
  failed.Status = std::string(kFailed);
  Event recent = event("leads", "recent");
  recent.ReceivedAt.at = now - 6 * 24h;
  recent.Status = std::string(kDone);
  Event waiting = event("leads", "waiting");
  waiting.ReceivedAt.at = now - 30 * 24h;
  for (Event* e : {&old, &failed, &recent, &waiting}) ASSERT_TRUE(s.Put(*e).ok());
  // With a limit of 7 days, the done and failed events of 8 days ago go and the done one of 6 days
  // ago stays. Age alone never removes the pending one, as its work is still to be done.
  ASSERT_TRUE(s.Prune("leads", 7 * 24h).ok());
  std::vector<std::string> left;
  auto listed = s.List("leads", 0);
  ASSERT_TRUE(listed.ok());
  for (const auto& e : *listed) left.push_back(e.DedupeKey);
  EXPECT_EQ(left, (std::vector<std::string>{"recent", "waiting"}));
  EXPECT_TRUE(s.Prune("never-written", 7 * 24h).ok());
}

// A failed result also gives an empty list. The callers expect at least one key, so a failure
// shows up there as a mismatch.
std::vector<std::string> keysOf(const base::Result<std::vector<Event>>& events) {
  std::vector<std::string> out;
  if (events.ok())
    for (const Event& e : *events) out.push_back(e.DedupeKey);
  return out;
}

// The index follows every write and is what a later store (the next start)
// reads: one file per event, named after its time, id and status.
TEST_F(Store, IndexFollowsWritesAndRestarts) {
  const auto now = std::chrono::system_clock::now();
  std::vector<Event> events;
  for (int i = 0; i < 5; ++i) {
    Event e = event("leads", "k" + std::to_string(i));
    e.ReceivedAt.at = now - std::chrono::minutes(10 - i);
    ASSERT_TRUE(store.Put(e).ok());
    // Copied after Put, so the copies carry the ids that the Change calls below need.
    events.push_back(e);
  }
  ASSERT_TRUE(store.Change("leads", events[1].ID, [](Event& e) { e.Status = std::string(kDone); }).ok());
  ASSERT_TRUE(store.Change("leads", events[3].ID, [](Event& e) { e.Status = std::string(kFailed); }).ok());
  EXPECT_EQ(keysOf(store.Pending("leads", 0)), (std::vector<std::string>{"k0", "k2", "k4"}));
  EXPECT_EQ(keysOf(store.Pending("leads", 2)), (std::vector<std::string>{"k0", "k2"}));
  // A retry makes a failed event pending again, in its place by time.
  ASSERT_TRUE(store.Change("leads", events[3].ID, [](Event& e) { e.Status = std::string(kPending); }).ok());
  EXPECT_EQ(keysOf(store.Pending("leads", 0)), (std::vector<std::string>{"k0", "k2", "k3", "k4"}));

  std::vector<std::string> want;
  for (const Event& e : events) {
    // k3 went to failed and back to pending, so k1 is the one event whose index name ends
    // differently. The exact comparison below also proves that a status change removes the file
    // with the old status.
    const char* word = e.DedupeKey == "k1" ? "done" : "pending";
    want.push_back(
        std::to_string(
            std::chrono::duration_cast<std::chrono::nanoseconds>(e.ReceivedAt.at.time_since_epoch()).count()) +
        "-" + e.ID + "." + word);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(filesIn(tmp.path() / "inbox/leads/index"), want);

  FileStore again(tmp.str("inbox"));
  EXPECT_EQ(keysOf(again.Pending("leads", 0)), (std::vector<std::string>{"k0", "k2", "k3", "k4"}));
  // Newest first and limited to two, this gives k4 and then k3, in the order of the times read
  // back from the index.
  EXPECT_EQ(keysOf(again.List("leads", 2)), (std::vector<std::string>{"k4", "k3"}));
  EXPECT_TRUE(*again.Put(events[0]));  // still a duplicate
}

// A store written without index files gets them at its first use; index
// files that no longer match their events (a crash between the two writes,
// a file removed by hand) are corrected.
TEST_F(Store, IndexIsMadeAndCorrected) {
  const auto now = std::chrono::system_clock::now();
  std::vector<Event> events;
  for (int i = 0; i < 4; ++i) {
    Event e = event("leads", "k" + std::to_string(i));
    e.ReceivedAt.at = now - std::chrono::minutes(10 - i);
    if (i == 1) e.Status = std::string(kDone);
    ASSERT_TRUE(store.Put(e).ok());
    events.push_back(e);
  }
  const fs::path index = tmp.path() / "inbox/leads/index";
  {
    // As an older version left it: no index at all.
    fs::remove_all(index);
    // A new store is needed because the running one has already read its index; the missing files
    // are made on first use.
    FileStore older(tmp.str("inbox"));
    EXPECT_EQ(keysOf(older.Pending("leads", 0)), (std::vector<std::string>{"k0", "k2", "k3"}));
    // Four files, not three: the handled k1 is indexed too, although Pending leaves it out.
    EXPECT_EQ(filesIn(index).size(), 4u);
  }
  // k0 was handled but its index file still says pending; k2's event file
  // is gone; a stray index file names an event that never was.
  Event handled = events[0];
  handled.Status = std::string(kDone);
  // Written past the store on purpose, so the index file for k0 keeps saying pending while the
  // event itself says done.
  std::ofstream(tmp.path() / "inbox/leads/events" / (handled.ID + ".json"), std::ios::trunc)
      << base::json::Write(base::json::ToValue(handled));
  fs::remove(tmp.path() / "inbox/leads/events" / (events[2].ID + ".json"));
  std::ofstream(index / "0000000000000000001-e00000000000000000000.pending");
  FileStore later(tmp.str("inbox"));
  // k0 and k1 are done and k2 has no event file, which leaves k3. Where the two disagree, the
  // event file wins over the index.
  EXPECT_EQ(keysOf(later.Pending("leads", 0)), (std::vector<std::string>{"k3"}));
  EXPECT_EQ(keysOf(later.List("leads", 0)), (std::vector<std::string>{"k3", "k1", "k0"}));
  std::vector<std::string> words;
  // Takes the status after the last dot. The names start with the time, so they sort oldest first:
  // k0 done, k1 done, k3 pending. The stray file and the one for k2 are gone.
  for (const std::string& name : filesIn(index)) words.push_back(name.substr(name.rfind('.') + 1));
  EXPECT_EQ(words, (std::vector<std::string>{"done", "done", "pending"}));

  // An event removed behind a running store's back leaves its batches.
  fs::remove(tmp.path() / "inbox/leads/events" / (events[3].ID + ".json"));
  EXPECT_TRUE(later.Pending("leads", 50)->empty());
  Event again = events[3];
  EXPECT_FALSE(*later.Put(again));  // and may be stored anew
}

// The counts of the inbox list, from the index.
TEST_F(Store, Stats) {
  const auto now = std::chrono::system_clock::now();
  struct Row {
    const char* key;
    std::chrono::hours age;
    std::string_view status;
  } rows[] = {{"a", 30h, kDone}, {"b", 20h, kFailed}, {"c", 2h, kPending}, {"d", 1h, kPending}};
  int64_t bytes = 0;
  for (const Row& r : rows) {
    Event e = event("leads", r.key);
    e.ReceivedAt.at = now - r.age;
    e.Status = std::string(r.status);
    if (std::string(r.key) == "d") e.NotifyError = "bot down";
    ASSERT_TRUE(store.Put(e).ok());
    // Measured after Put, when the id is filled in, so the sum matches the compact text that is
    // stored.
    bytes += static_cast<int64_t>(base::json::Write(base::json::ToValue(e)).size());
  }
  auto st = store.Stats("leads", now - 24h);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_EQ(st->events, 4);
  EXPECT_EQ(st->bytes, bytes);
  EXPECT_EQ(st->pending, 2);
  EXPECT_EQ(st->failed, 1);
  // Events b, c and d are 20, 2 and 1 hours old and fall within the last 24 hours; a, at 30 hours,
  // doesn't.
  EXPECT_EQ(st->since, 3);
  ASSERT_TRUE(st->newest.has_value());
  EXPECT_EQ(st->newest->DedupeKey, "d");
  EXPECT_EQ(st->newest->NotifyError, "bot down");
  EXPECT_EQ(st->refused, 0);
  // The count since the same time follows later writes and removals.
  Event later = event("leads", "e");
  later.ReceivedAt.at = now - 10min;
  ASSERT_TRUE(store.Put(later).ok());
  // Marked done so that the pruning below may take it; a pending event would stay whatever its
  // age.
  ASSERT_TRUE(store.Change("leads", EventID("leads", "c"), [](Event& e) { e.Status = std::string(kDone); }).ok());
  ASSERT_TRUE(store.Prune("leads", 90min).ok());  // a, b and c (2 h old, done now) go
  st = store.Stats("leads", now - 24h);
  ASSERT_TRUE(st.ok());
  // What remains is d, one hour old, and e, ten minutes old. From 30 minutes ago on, e alone
  // counts.
  EXPECT_EQ(st->since, 2);
  EXPECT_EQ(st->events, 2);
  EXPECT_EQ(store.Stats("leads", now - 30min)->since, 1);
  auto none = store.Stats("quiet", now);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->events, 0);
  EXPECT_FALSE(none->newest.has_value());
}

// Past a limit an event is refused (ErrFull) and counted; what is stored
// already is still a duplicate, and room made by pruning takes new events.
TEST_F(Store, Limits) {
  const auto now = std::chrono::system_clock::now();
  // The size of one event below, as stored.
  Event sample = event("leads", "k0");
  sample.ID = EventID("leads", "k0");
  sample.ReceivedAt.at = now;
  sample.Status = std::string(kDone);
  // The limit for the bytes case is three and a half times this size. If one event took 200 bytes,
  // the limit would be 700: three events use 600, and a fourth doesn't fit in the remaining 100.
  const int64_t one = static_cast<int64_t>(base::json::Write(base::json::ToValue(sample)).size());
  struct Case {
    std::string name;
    Limits limits;
    int fit;  // events that fit
    std::string message;
  } cases[] = {
      {"events", {.events = 3}, 3, "Inbox leads already holds 3 events, its limit, so this event was refused"},
      {"bytes", {.bytes = 3 * one + one / 2}, 3, "Inbox leads's events take "},
      {"disk", {.diskReserve = int64_t(1) << 60}, 0, "The disk has "},
  };
  for (const Case& c : cases) {
    testkit::TempDir dir("pelmar-inbox");
    FileStore s(dir.str());
    s.SetLimits(c.limits);
    std::vector<Event> stored;
    for (int i = 0; i < c.fit; ++i) {
      Event e = event("leads", "k" + std::to_string(i));
      // Old and done, so that the pruning at the end of the case can remove these events and make
      // room.
      e.ReceivedAt.at = now - 48h;
      e.Status = std::string(kDone);
      auto put = s.Put(e);
      ASSERT_TRUE(put.ok()) << c.name << " " << i << ": " << put.error().Message();
      ASSERT_FALSE(*put) << c.name;
      stored.push_back(e);
    }
    Event over = event("leads", "over");
    auto r = s.Put(over);
    ASSERT_FALSE(r.ok()) << c.name;
    // The refusal matches both the store's own error and the general kind, so callers can test for
    // either.
    EXPECT_TRUE(base::Is(r.error(), ErrFull())) << c.name;
    EXPECT_TRUE(base::Is(r.error(), base::Kind::kTooLarge)) << c.name;
    // Just the start of the message is compared, because the bytes and disk messages go on with
    // measured figures.
    EXPECT_EQ(r.error().Message().rfind(c.message, 0), 0u) << c.name << ": " << r.error().Message();
    EXPECT_FALSE(fs::exists(dir.path() / "leads/events" / (over.ID + ".json"))) << c.name;
    auto st = s.Stats("leads", now);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->refused, 1) << c.name;
    ASSERT_TRUE(st->refusedWhy.has_value());
    const std::string english = r.error().Message();
    EXPECT_EQ(st->refusedWhy->Message(), english);
    // The kept refusal is put into words when Message is called, not when the event was refused,
    // so a change of locale changes its text. English is restored before the next case compares
    // messages.
    i18n::SetLocale([] { return std::string("zh"); });
    EXPECT_NE(st->refusedWhy->Message(), english) << c.name << ": the refusal keeps both texts";
    i18n::SetLocale([] { return std::string("en"); });
    // In the disk case nothing was stored, so there is no duplicate to send and nothing to prune.
    if (stored.empty()) continue;
    // The store is still full here, so the duplicate must be recognised before the limit is
    // applied.
    auto dup = s.Put(stored[0]);
    ASSERT_TRUE(dup.ok()) << c.name << ": " << dup.error().Message();
    EXPECT_TRUE(*dup) << c.name;  // a duplicate is answered as one
    ASSERT_TRUE(s.Prune("leads", 24h).ok());
    auto room = s.Put(over);
    ASSERT_TRUE(room.ok()) << c.name << ": " << room.error().Message();
    EXPECT_FALSE(*room) << c.name;
  }
}

TEST_F(Store, PluginInboxFolders) {
  Event e = event("crm/leads", "k");
  ASSERT_TRUE(store.Put(e).ok());
  // The slash in the inbox id is written as %2F, which keeps the inbox in one folder instead of a
  // nested pair.
  EXPECT_TRUE(fs::exists(tmp.path() / "inbox/crm%2Fleads/events" / (e.ID + ".json")));
  EXPECT_EQ(store.List("crm/leads", 0)->size(), 1u);
  // Inbox ids that would leave the folder are refused.
  for (const std::string bad : {"", ".", ".."}) {
    Event x = event(bad, "k");
    // These ids give an error even from List, unlike an unknown but valid inbox, which lists as
    // empty.
    EXPECT_FALSE(store.Put(x).ok()) << bad;
    EXPECT_FALSE(store.List(bad, 0).ok()) << bad;
  }
  // Cursors.
  EXPECT_EQ(*store.Cursor("crm/leads", "hook"), "");
  ASSERT_TRUE(store.SetCursor("crm/leads", "hook", "42").ok());
  EXPECT_EQ(*store.Cursor("crm/leads", "hook"), "42");
  EXPECT_TRUE(fs::exists(tmp.path() / "inbox/crm%2Fleads/cursors/hook"));
}

// A file system without hard links fails the first Put clearly, whether it
// refuses links or answers success without making one.
TEST_F(Store, NoHardLinks) {
  struct Case {
    std::string name;
    // Stands in for the system's link call and follows its convention: 0 for success, or -1 with
    // the reason in errno.
    FileStore::LinkFn link;
  } cases[] = {
      {"refused",
       [](const char*, const char*) {
         errno = EPERM;
         return -1;
       }},
      {"silent", [](const char*, const char*) { return 0; }},
  };
  for (const auto& c : cases) {
    testkit::TempDir dir("pelmar-inbox");
    FileStore s(dir.str(), nullptr, c.link);
    Event e = event("leads", "k");
    auto r = s.Put(e);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(base::Is(r.error(), base::Kind::kUnsupported)) << c.name;
    EXPECT_NE(r.error().Message().find("doesn't support hard links"), std::string::npos) << r.error().Message();
    // Nothing may stay behind after the failure, including a temporary file.
    EXPECT_TRUE(filesIn(dir.path() / "leads/events").empty()) << c.name;
  }
}

TEST_F(Store, EventData) {
  Event e = event("leads", "k");
  // 17 is parsed as an integer, which makes the check below meaningful: EventData has to turn
  // numbers into doubles, also deep inside the payload.
  e.Payload = *base::json::Parse(R"({"json":{"n":17,"b":[1,2]},"method":"POST"})");
  ASSERT_TRUE(store.Put(e).ok());
  const bj::value d = EventData(e);
  EXPECT_TRUE(d.at("attempts").is_double());
  EXPECT_TRUE(d.at("payload").at("json").at("n").is_double());
  EXPECT_TRUE(d.at("received_at").is_string());
  EXPECT_EQ(d.at("source").at("type"), "webhook");
  // Fields without a value are left out of the object altogether, not set to null.
  EXPECT_FALSE(d.as_object().contains("error"));
  EXPECT_FALSE(d.as_object().contains("handled_at"));
  EXPECT_FALSE(d.as_object().contains("test"));
  auto back = base::ParseRFC3339(std::string(d.at("received_at").as_string()));
  ASSERT_TRUE(back.ok());
  // Exact equality, so the text form of the time must keep the full precision of the clock.
  EXPECT_EQ(*back, e.ReceivedAt.at);
}

}  // namespace
}  // namespace pelmar::inbox
