// A session without a connection: appends, queued turns and rewind, the
// context note, pasted images, and the context kept entry by entry.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include <condition_variable>
#include <fstream>
#include <future>
#include <regex>
#include <set>

#include "base/env.h"
#include "base/format.h"
#include "base/json.h"
#include "hoxel/acp/conn.h"
#include "hoxel/fakellm/fakellm.h"
#include "hoxel/jsonrpc/peer.h"
#include "hoxel/jsonrpc/test_peer.h"
#include "hoxel/native/compact.h"
#include "hoxel/native/engine_fixture.h"
#include "hoxel/native/internal.h"
#include "hoxel/native/session.h"
#include "hoxel/native/shown_texts.h"
#include "testkit/temp_dir.h"

namespace hoxel::native {
namespace {

sessionMeta metaAt(std::string cwd) {
  sessionMeta m;
  m.Cwd = std::move(cwd);
  return m;
}

TEST(Session, FailedAppendsAreRetriedInHistoryOrder) {
  pelmar::testkit::TempDir dir("native-session");
  Options opt;
  opt.Dir = dir.str();
  Agent a(std::move(opt));
  auto s = std::make_shared<session>(&a, "s1", std::vector<entry>{}, metaAt("/w"));
  s->saveMeta();
  const std::string path = a.store().path("s1");
  // The file's place is taken by a folder: appends fail, even for root.
  ASSERT_EQ(::rename(path.c_str(), (path + ".away").c_str()), 0);
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  llm::Message call;
  call.Role = "assistant";
  call.ToolCalls.push_back(llm::ToolCall{"c1", "read", "{}"});
  s->addMsg("", std::nullopt, call);
  llm::Message result;
  result.Role = "tool";
  result.CallID = "c1";
  result.Content.push_back(llm::TextPart("ok"));
  s->addMsg("", std::nullopt, result);
  EXPECT_EQ(s->unsaved.size(), 2u);
  ASSERT_EQ(::rmdir(path.c_str()), 0);
  ASSERT_EQ(::rename((path + ".away").c_str(), path.c_str()), 0);
  s->saveMeta();
  EXPECT_TRUE(s->unsaved.empty());
  loaded l = a.store().load("s1");
  ASSERT_EQ(l.entries.size(), 4u);
  EXPECT_EQ(l.entries[1].Msg->Role, "assistant");
  EXPECT_EQ(l.entries[2].Msg->Role, "tool");
  EXPECT_EQ(l.entries[3].T, "meta");
}

TEST(Session, QueueTurnsAndRewind) {
  pelmar::testkit::TempDir dir("native-session");
  Options opt;
  opt.Dir = dir.str();
  Agent a(std::move(opt));
  auto s = std::make_shared<session>(&a, "s1", std::vector<entry>{}, metaAt("/w"));
  EXPECT_FALSE(s->enqueue("x", {acp::ContentBlock::Text("t")}, false));  // idle: nothing queued
  auto t = s->begin();
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(s->begin().ok());
  EXPECT_TRUE(s->enqueue("u1", {acp::ContentBlock::Text("a")}, true));
  EXPECT_TRUE(s->enqueue("u2", {acp::ContentBlock::Text("b")}, true));
  EXPECT_TRUE(s->isUrgent());
  EXPECT_TRUE(s->urgentWait().Done());
  EXPECT_EQ(s->withdraw({"u2", "zz"}), (std::vector<std::string>{"u2"}));
  EXPECT_TRUE(s->isUrgent());
  EXPECT_EQ(s->withdraw({"u1"}), (std::vector<std::string>{"u1"}));
  EXPECT_FALSE(s->isUrgent());
  EXPECT_FALSE(s->urgentWait().Done());
  EXPECT_TRUE(s->enqueue("u3", {acp::ContentBlock::Text("c")}, false));
  EXPECT_FALSE(s->endIfIdle(t->second));
  EXPECT_TRUE(s->isBusy());
  s->drainQueue();
  EXPECT_TRUE(s->endIfIdle(t->second));
  t->second();  // a second finish changes nothing
  EXPECT_FALSE(s->isBusy());
  llm::Message u;
  u.Role = "user";
  u.Content.push_back(llm::TextPart("first"));
  s->addMsg("p1", std::nullopt, u);
  EXPECT_FALSE(s->rewind("nope").ok());
  EXPECT_TRUE(s->rewind("p1").ok());
  loaded l = a.store().load("s1");
  ASSERT_FALSE(l.entries.empty());
  EXPECT_EQ(l.entries.back().T, "meta");
  EXPECT_EQ(l.entries.size(), 2u);  // the steered message, then the fresh meta
}

TEST(Session, ContextNoteOncePerCompaction) {
  pelmar::testkit::TempDir dir("native-session");
  Options opt;
  opt.Dir = dir.str();
  Agent a(std::move(opt));
  auto s = std::make_shared<session>(&a, "s1", std::vector<entry>{}, metaAt("/w"));
  run r;
  r.s = s;
  resolved m;
  m.Model.Window = 200000;  // compaction at 180000, the note from 144000
  r.model = m;
  auto notes = [&] {
    std::lock_guard l(s->mu);
    return std::count_if(s->entries.begin(), s->entries.end(), [](const entry& e) { return e.ContextNote; });
  };
  r.maybeNoteContext();
  EXPECT_EQ(notes(), 0);  // nothing measured yet
  s->setLastInput(180000, 1);
  r.maybeNoteContext();
  EXPECT_EQ(notes(), 0);  // at the compaction point itself
  s->setLastInput(150000, 1);
  r.maybeNoteContext();
  r.maybeNoteContext();
  EXPECT_EQ(notes(), 1);
  entry c;
  c.T = "compact";
  s->addEntry(c);
  r.maybeNoteContext();
  EXPECT_EQ(notes(), 2);
  std::lock_guard l(s->mu);
  EXPECT_EQ(
      s->entries.back().Msg->Content[0].Text.rfind("<system-reminder>Context usage: about 150000 of 200000 tokens.", 0),
      0u);
}

TEST(Session, PastedImagesGoToAPrivateFolder) {
  pelmar::testkit::TempDir dir("native-session");
  Options opt;
  opt.Dir = dir.str();
  Agent a(std::move(opt));
  const std::string path = a.saveImage("aGk=", "image/svg+xml");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.substr(path.size() - 4), ".png");
  struct stat sb {};
  ASSERT_EQ(::stat(a.imagesDir().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  // A folder opened to others, or a link put in its place, is not used.
  ASSERT_EQ(::chmod(a.imagesDir().c_str(), 0777), 0);
  EXPECT_TRUE(a.saveImage("aGk=", "image/png").empty());
  pelmar::testkit::TempDir dir2("native-session");
  ::mkdir((dir2.str() + "/elsewhere").c_str(), 0700);
  ASSERT_EQ(::symlink((dir2.str() + "/elsewhere").c_str(), (dir2.str() + "/hoxel-native-images").c_str()), 0);
  Options opt2;
  opt2.Dir = dir2.str();
  Agent b(std::move(opt2));
  EXPECT_TRUE(b.saveImage("aGk=", "image/png").empty());
  EXPECT_TRUE(a.saveImage("not base64", "image/png").empty());
}

// The context kept up to date entry by entry, and the fingerprints kept
// with its messages, must be, byte for byte, the ones built afresh from the
// whole history, through every way the history
// changes: tool calls and results, steering, compactions that keep some
// messages, a history rewritten by rewind or by answered calls, a clear,
// and entries added while the context is lent to a model call.
TEST(Session, KeptContextMatchesRebuiltOne) {
  pelmar::testkit::TempDir dir("native-index");
  Options opt;
  opt.Dir = dir.str();
  Agent a(std::move(opt));
  auto s = std::make_shared<session>(&a, "s1", std::vector<entry>{}, sessionMeta{});
  auto text = [](const std::string& role, const std::string& t, const std::string& id = "") {
    entry e;
    e.T = "msg";
    e.ID = id;
    llm::Message m;
    m.Role = role;
    if (role == "assistant")
      m.Text = t;
    else
      m.Content.push_back(llm::TextPart(t));
    e.Msg = std::move(m);
    return e;
  };
  auto call = [](const std::string& id) {
    entry e;
    e.T = "msg";
    llm::Message m;
    m.Role = "assistant";
    m.ToolCalls.push_back(llm::ToolCall{id, "read", "{}"});
    e.Msg = std::move(m);
    return e;
  };
  auto result = [](const std::string& id) {
    entry e;
    e.T = "msg";
    llm::Message m;
    m.Role = "tool";
    m.CallID = id;
    m.Content.push_back(llm::TextPart("contents of " + id));
    e.Msg = std::move(m);
    return e;
  };
  auto compaction = [](const std::string& summary, int64_t keep) {
    entry e;
    e.T = "compact";
    e.Summary = summary;
    e.Keep = keep;
    return e;
  };
  auto encode = [](const std::vector<llm::Message>& ms) {
    bj::array out;
    for (const llm::Message& m : ms) out.push_back(llm::ToJSON(m));
    return pelmar::base::json::Write(out);
  };
  auto check = [&](const std::string& step) {
    SCOPED_TRACE(step);
    std::vector<entry> hist;
    {
      std::lock_guard l(s->mu);
      hist = s->entries;
    }
    const std::vector<llm::Message> want = buildContext(hist);
    int64_t wantChars = 0;
    for (const llm::Message& m : want) wantChars += msgSize(m);
    // The fingerprints kept with the messages are those of the messages as
    // they stand: a model call's body is written from them.
    std::vector<uint64_t> wantKeys;
    for (const llm::Message& m : want) wantKeys.push_back(llm::MessageKey(m));
    EXPECT_EQ(encode(s->contextMessages()), encode(want));
    session::lent lent = s->lendContext();
    EXPECT_EQ(encode(lent.msgs), encode(want));
    EXPECT_EQ(lent.keys, wantKeys);
    EXPECT_EQ(lent.chars, wantChars);
    s->returnContext(std::move(lent));
  };

  s->addEntry(text("user", "first", "m1"));
  check("one message");
  s->addEntry(call("c1"));
  s->addEntry(result("c1"));
  s->addEntry(call("c2"));
  EXPECT_EQ(s->takenCallIDs({{"c1", "read", ""}, {"c9", "read", ""}}), (std::set<std::string>{"c1"}));
  check("tool calls, one unanswered");
  s->answerUnanswered();
  check("the unanswered call answered at the end");
  entry steer = text("user", "also this", "m2");
  steer.Steer = true;
  s->addEntry(steer);
  s->saveMeta();
  check("a steering message and a meta entry");
  s->addEntry(compaction("so far: read c1", 2));
  check("a compaction keeping two messages");
  s->addEntry(text("assistant", "done"));
  s->addEntry(compaction("", 1));
  check("a compaction without a summary");
  s->addEntry(compaction("again", 99));
  check("a compaction keeping more than there is");

  // Entries added while the context is out with a model call.
  session::lent lent = s->lendContext();
  s->addEntry(call("c3"));
  s->addEntry(result("c3"));
  EXPECT_EQ(encode(s->contextMessages()), [&] {
    std::lock_guard l(s->mu);
    return encode(buildContext(s->entries));
  }());
  s->returnContext(std::move(lent));
  check("entries added while lent");

  // A session opened from a history with a call in its middle left without
  // a result: the rewrite puts the result right after it.
  {
    std::vector<entry> hist;
    {
      std::lock_guard l(s->mu);
      hist = s->entries;
    }
    hist.insert(hist.end() - 1, call("c4"));
    s = std::make_shared<session>(&a, "s1", std::move(hist), sessionMeta{});
  }
  check("opened from a file");
  s->answerUnanswered();
  check("a result inserted inside the history");
  EXPECT_FALSE(s->notedSinceCompact());
  entry note = text("user", "context note");
  note.ContextNote = true;
  s->addEntry(note);
  EXPECT_TRUE(s->notedSinceCompact());
  s->addEntry(text("user", "later", "m3"));
  s->addEntry(text("assistant", "ok"));
  check("after a context note");
  ASSERT_TRUE(s->rewind("m3").ok());
  check("rewound to m3");
  EXPECT_TRUE(s->notedSinceCompact());
  {
    // As a clear does: a new id over a new history of the same length.
    std::lock_guard l(s->mu);
    const size_t n = s->entries.size();
    s->id = "s2";
    s->entries.clear();
    for (size_t i = 0; i < n; ++i) s->entries.push_back(text("user", "new " + std::to_string(i)));
  }
  check("cleared under a new id");
  EXPECT_FALSE(s->notedSinceCompact());
  EXPECT_TRUE(s->takenCallIDs({{"c1", "read", ""}}).empty());
}

}  // namespace
}  // namespace hoxel::native
