/*
 * Checks the transcript readers against small files written to a temporary directory. The decoding
 * tests feed single JSON lines through decoded into userText and userImages; the others let
 * Projects::Write lay out a projects root and then call the listing, title, parent and lookup
 * functions on it. Write sets modification times itself, so the order of a listing depends on the
 * ages given and not on how fast the test runs. findTranscript and projectDirFor, declared outside
 * history.h, are covered here as well because they work on the same layout.
 */
#include "hoxel/claude/history.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "hoxel/claude/transcript.h"
#include "hoxel/jsonrpc/peer.h"
#include "testkit/temp_dir.h"

namespace hoxel::claude {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Uses EXPECT because ASSERT can't be used in a function that returns a value. On a failure the
// test goes on with a default entry.
entry decoded(const std::string& line) {
  entry e;
  EXPECT_TRUE(decodeEntry(line, e)) << line;
  return e;
}

// The bad lines cover the ways to fail: no JSON, JSON that is no object, a wrong type at the top
// or in a nested object, and text after the object.
TEST(History, DecodingSkipsLinesOfAnotherShape) {
  entry e;
  for (std::string bad :
       {"", "not json", "[1]", R"({"type":5})", R"({"uuid":true})", R"({"isMeta":"yes"})", R"({"attachment":"x"})",
        R"({"compactMetadata":{"preTokens":"many"}})", R"({"type":"user"} trailing)"})
    EXPECT_FALSE(decodeEntry(bad, e)) << bad;
  // A null parent reads as empty and an unknown member is ignored; neither makes the line
  // undecodable.
  auto ok = decoded(R"({"type":"system","subtype":"compact_boundary","uuid":"u1","parentUuid":null,)"
                    R"("compactMetadata":{"preTokens":1200,"postTokens":300},"extra":{"x":1}})");
  EXPECT_EQ(ok.type, "system");
  EXPECT_EQ(ok.parentUuid, "");
  EXPECT_EQ(ok.preTokens, 1200);
  EXPECT_EQ(ok.postTokens, 300);
}

// The rows fix three rules: white space around a text is kept, one tool_result or malformed block
// empties the whole line, and command markers count only at the start, after trimming.
TEST(History, UserTextTable) {
  struct Case {
    std::string line, want;
  } cases[] = {
      {R"({"type":"user","message":{"role":"user","content":"  hello  "}})", "  hello  "},
      {R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}]}})",
       "ab"},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"a"},{"type":"tool_result","content":"x"}]}})",
       ""},
      {R"({"type":"user","isSidechain":true,"message":{"content":"side"}})", ""},
      {R"({"type":"user","isMeta":true,"message":{"content":"meta"}})", ""},
      {R"({"type":"user","isCompactSummary":true,"message":{"content":"summary"}})", ""},
      {R"({"type":"assistant","message":{"content":"no"}})", ""},
      {R"({"type":"user","message":{"content":"  <command-name>/clear</command-name>"}})", ""},
      {R"({"type":"user","message":{"content":"<local-command-stdout>x"}})", ""},
      {R"({"type":"user","message":{"content":"\n<system-reminder>x"}})", ""},
      {R"({"type":"user","message":{"content":"Caveat: the messages below"}})", ""},
      {R"({"type":"user","message":{"content":"see <command-x> later"}})", "see <command-x> later"},
      {R"({"type":"user","message":{"content":[{"type":"text","text":7}]}})", ""},
      {R"({"type":"user","message":"text"})", ""},
  };
  // decoded expects every row to be a valid record, even the one whose message is a plain string:
  // decodeEntry keeps message raw, so its shape matters only to userText.
  for (const auto& c : cases) EXPECT_EQ(userText(decoded(c.line)), c.want) << c.line;
}

TEST(History, UserImages) {
  auto e = decoded(R"({"type":"user","message":{"role":"user","content":[{"type":"text","text":"look"},)"
                   R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO"}},)"
                   R"({"type":"image","source":{"type":"url","media_type":"image/png","data":"http://x"}},)"
                   R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":""}},)"
                   R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"/9j/"}}]}})");
  auto imgs = userImages(e);
  // Of the five blocks, the text, the URL source and the empty data drop out, which leaves the PNG
  // and the JPEG in their order.
  ASSERT_EQ(imgs.size(), 2u);
  EXPECT_EQ(imgs[0].type, "image");
  EXPECT_EQ(imgs[0].data, "iVBO");
  EXPECT_EQ(imgs[0].mimeType, "image/png");
  EXPECT_EQ(imgs[1].mimeType, "image/jpeg");
  // The image comes before the tool_result on purpose: it has already been collected when the line
  // is rejected, and must still not be returned.
  EXPECT_TRUE(userImages(decoded(R"({"type":"user","message":{"content":[)"
                                 R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"x"}},)"
                                 R"({"type":"tool_result","content":"r"}]}})"))
                  .empty());
  EXPECT_TRUE(userImages(decoded(R"({"type":"user","message":{"content":"text only"}})")).empty());
}

// A projects root with transcripts written by the test.
struct Projects {
  pelmar::testkit::TempDir dir{"projects"};
  // Built from dir, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  std::string root = dir.str("projects");
  // A fixed point in the past. With an age of 0 s a file is dated 23 hours ago, and a larger age
  // makes it older.
  fs::file_time_type base = fs::file_time_type::clock::now() - 24h;

  // Writes <root>/<folder of cwd>/<id>.jsonl, modified `age` before base+1h.
  std::string Write(const std::string& cwd, const std::string& id, const std::vector<std::string>& lines,
                    std::chrono::seconds age = 0s) {
    std::string text;
    // Each line ends in a line feed, and an empty list gives a file of size 0.
    for (const auto& l : lines) text += l + "\n";
    // The directory comes from projectDirFor, the mapping the listing uses too, so a file lands
    // where a search for cwd will look.
    fs::path p = fs::path(projectDirFor(root, cwd)) / (id + ".jsonl");
    std::string rel = fs::relative(p, dir.path()).string();
    dir.Write(rel, text);
    // Has to come after the write, which sets the modification time to the present.
    fs::last_write_time(p, base + 1h - age);
    return p.string();
  }
};

// Serialising through Boost.JSON escapes line feeds and tabs in text, so the record stays on one
// line. Without a cwd the member is left out altogether.
std::string userLine(const std::string& text, const std::string& cwd = "") {
  boost::json::object o{{"type", "user"}, {"message", boost::json::object{{"role", "user"}, {"content", text}}}};
  if (!cwd.empty()) o["cwd"] = cwd;
  return boost::json::serialize(o);
}

// The ages put the files in the order in which they are expected, apart from those meant to be
// missing, which are given small ages so that they would show near the top.
TEST(History, ListingTitlesFoldersAndOrder) {
  Projects pr;
  const std::string cwd = "/home/ann/my site";
  // Runs of mixed white space shrink to one blank and the ends are trimmed: "fix the bug".
  pr.Write(cwd, "aaaaaaaa-0001", {userLine("  fix\n\n the \t  bug ", cwd)}, 10s);
  // 121 characters, one over the limit: cut to 120 and marked with "…".
  pr.Write(cwd, "aaaaaaaa-0002", {userLine(std::string(121, 'x'), cwd)}, 20s);
  // 120 characters in 121 bytes, so a limit counted in bytes would wrongly cut it.
  pr.Write(cwd, "aaaaaaaa-0003", {userLine(std::string(119, 'y') + "é", cwd)}, 30s);
  pr.Write(cwd, "aaaaaaaa-0004", {}, 0s);  // size 0
  pr.Write(
      cwd, "aaaaaaaa-0005",
      {R"({"type":"assistant","message":{"id":"m","content":[]}})", R"({"type":"custom-title","customTitle":"T"})"},
      5s);  // no user text nor summary
  // The blank and the dash map to the same directory, so this file is found in the search for cwd
  // and is turned down by its recorded folder alone.
  pr.Write("/home/ann/my-site", "aaaaaaaa-0006", {userLine("theirs", "/home/ann/my-site")}, 1s);  // same folder name
  // Nothing contradicts the search here, so it is listed and shows the folder asked for.
  pr.Write(cwd, "aaaaaaaa-0007", {userLine("no folder recorded")}, 40s);
  pr.Write(
      cwd, "aaaaaaaa-0008",
      {userLine("first", cwd), R"({"type":"summary","summary":"A summary"})", R"({"type":"ai-title","aiTitle":"AI"})"},
      50s);
  // The summary gives a title but no folder, so the scan goes on to the second line. The custom
  // title then wins over the AI title.
  pr.Write(cwd, "aaaaaaaa-0009",
           {R"({"type":"summary","summary":"S"})", userLine("later", cwd), R"({"type":"ai-title","aiTitle":"AI"})",
            R"({"type":"custom-title","customTitle":"Named"})"},
           60s);
  // The slash at the end becomes one more dash in the directory name, so this transcript lies in
  // another directory and shows up only when all of them are listed.
  pr.Write(cwd + "/", "aaaaaaaa-000a", {userLine("trailing slash", cwd + "/./")}, 70s);

  auto list = listTranscripts(pr.root, cwd, 50);
  std::vector<std::string> got;
  for (const auto& s : list) got.push_back(s.sessionId + " " + s.cwd + " " + s.title.value_or("-"));
  EXPECT_EQ(got, (std::vector<std::string>{
                     "aaaaaaaa-0001 /home/ann/my site fix the bug",
                     "aaaaaaaa-0002 /home/ann/my site " + std::string(120, 'x') + "…",
                     "aaaaaaaa-0003 /home/ann/my site " + std::string(119, 'y') + "é",
                     "aaaaaaaa-0007 /home/ann/my site no folder recorded",
                     "aaaaaaaa-0008 /home/ann/my site AI",  // the first line gives a title; the AI title replaces it
                     "aaaaaaaa-0009 /home/ann/my site Named",
                 }));
  ASSERT_FALSE(list.empty());
  // The time of aaaaaaaa-0001, the newest one listed: Write dated it base + 1h less its age of 10
  // s. Rounded down to seconds, as the listing does.
  auto mod = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(pr.base + 1h - 10s));
  time_t t = std::chrono::system_clock::to_time_t(mod);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char want[32];
  strftime(want, sizeof want, "%Y-%m-%dT%H:%M:%SZ", &tm);
  EXPECT_EQ(list[0].updatedAt, want);

  // Without a folder every project folder is listed, each with its own.
  auto all = listTranscripts(pr.root, "", 50);
  bool theirs = false;
  for (const auto& s : all) theirs |= s.sessionId == "aaaaaaaa-0006" && s.cwd == "/home/ann/my-site";
  EXPECT_TRUE(theirs);
  // Ten files were written; the empty one and the one without a user text or summary are missing.
  EXPECT_EQ(all.size(), 8u);
  // A root that doesn't exist gives an empty list, not an error.
  EXPECT_TRUE(listTranscripts(pr.dir.str("none"), "", 50).empty());
}

// File i is i seconds old, so with a limit of 50 the numbers 0 to 49 are expected and the ten
// oldest fall away.
TEST(History, ListingStopsAtTheLimitNewestFirst) {
  Projects pr;
  for (int i = 0; i < 60; ++i) {
    char id[16];
    snprintf(id, sizeof id, "bbbbbbbb-%04d", i);
    pr.Write("/w", id, {userLine("t" + std::to_string(i), "/w")}, std::chrono::seconds(i));
  }
  // If files without a title used up the limit, the list would end at 0048.
  pr.Write("/w", "bbbbbbbb-9999", {R"({"type":"assistant"})"}, 0s);  // newest, not listed, not counted
  auto list = listTranscripts(pr.root, "/w", 50);
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list.front().sessionId, "bbbbbbbb-0000");
  EXPECT_EQ(list.back().sessionId, "bbbbbbbb-0049");
}

// One file serves three readers: its opening lines are for inheritedTitle, its last ones for
// titles, and the user lines between them for userTextsFrom.
TEST(History, TitlesInheritedTitleAndUserTexts) {
  Projects pr;
  // 600 KiB of padding is more than the 512 KiB window of titles, so everything before it is out
  // of reach.
  std::string big(600 << 10, 'z');
  auto path = pr.Write("/w", "cccccccc",
                       {
                           R"({"type":"custom-title","customTitle":"From the source"})",
                           R"({"type":"agent-name","name":"x"})",
                           R"({"type":"custom-title","customTitle":"Source, renamed"})",
                           R"({"type":"ai-title","aiTitle":"Early AI"})",
                           userLine("hello"),
                           R"({"type":"user","message":{"content":"pad )" + big + R"("}})",
                           R"({"type":"user","message":{"role":"user","content":"  [Request interrupted by user]"}})",
                           R"({"type":"user","message":{"role":"user","content":"<task-notification>x"}})",
                           R"({"type":"user","message":{"role":"user","content":"  again  "}})",
                           R"({"type": "user","message":{"role":"user","content":"spaced, not seen"}})",
                           R"({"type":"ai-title","aiTitle":"Late AI"})",
                           R"({"type":"custom-title","customTitle":""})",
                       });
  // Only the last 512 KiB count: the early AI title lies before them.
  EXPECT_EQ(titles(path), (std::pair<std::string, std::string>{"", "Late AI"}));
  // Reading passes over the agent-name line, takes the second custom title and stops at the AI
  // title.
  EXPECT_EQ(inheritedTitle(path), "Source, renamed");
  EXPECT_EQ(titles(pr.dir.str("missing")), (std::pair<std::string, std::string>{}));

  auto texts = userTextsFrom(path, 0);
  // "hello", the padded line and "  again  ". The interruption, the task notification and the line
  // with a blank after "type": are left out.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "hello");
  EXPECT_EQ(texts[2], "  again  ");
  EXPECT_EQ(userTextsFrom(path, 1 << 30).size(), 3u);  // beyond the end: the whole file
  auto size = static_cast<int64_t>(fs::file_size(path));
  // An offset at the very end is not beyond it: nothing new, rather than the whole file again.
  EXPECT_TRUE(userTextsFrom(path, size).empty());
  EXPECT_TRUE(userTextsFrom(pr.dir.str("missing"), 0).empty());

  // The title comes after a user line, so it isn't part of the head and is not inherited.
  auto plain = pr.Write("/w", "cccccccd", {userLine("x"), R"({"type":"custom-title","customTitle":"late"})"});
  EXPECT_EQ(inheritedTitle(plain), "");
}

TEST(History, ParentOfAndLongLines) {
  Projects pr;
  // Longer than the buffer readLines starts with, so the buffer has to grow and the lines after
  // this one must still come out whole.
  std::string long3MiB(3 << 20, 'q');
  auto path = pr.Write(
      "/w", "dddddddd",
      {
          R"({"type":"user","uuid":"u1","parentUuid":null,"message":{"content":"first"}})",
          R"({"type":"assistant","uuid":"a1","parentUuid":"u1","message":{"content":")" + long3MiB + R"("}})",
          R"({"type":"attachment","uuid":"x9","parentUuid":"a1","attachment":{"type":"queued_command","source_uuid":"q1"}})",
          R"({"type":"user","uuid":"u2","parentUuid":"a1"})",
      });
  // u1 and nope both have an empty parent and differ only in found. q1 is the source id of a
  // queued command, so its answer is the parent of the attachment line.
  struct Case {
    std::string id, parent;
    bool found;
  } cases[] = {{"u1", "", true}, {"u2", "a1", true}, {"q1", "a1", true}, {"nope", "", false}};
  for (const auto& c : cases) {
    auto r = parentOf(path, c.id);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->found, c.found) << c.id;
    EXPECT_EQ(r->parent, c.parent) << c.id;
  }
  // A file that can't be opened is an error, unlike an id that isn't in the file.
  EXPECT_FALSE(parentOf(pr.dir.str("missing"), "u1").ok());
  int lines = 0;
  // An early stop counts as success. The callback counts the long line before it answers false,
  // hence two lines.
  ASSERT_TRUE(scan(path, [&](const entry&, std::string_view raw) {
                ++lines;
                return raw.size() < (1u << 20);  // stops at the long line
              }).ok());
  EXPECT_EQ(lines, 2);
}

// The folder recorded in a transcript decides who may find it: one that still exists and is not
// the folder asked for hides it, while one that is gone doesn't.
TEST(History, TranscriptsOfAnotherLiveProjectAreNotFoundThoseOfAMovedOneAre) {
  Projects pr;
  // Project folders that exist, and one that moved away.
  const std::string theirs = pr.dir.str("work/theirs"), dashed = pr.dir.str("work/a-b"), mine = pr.dir.str("work/mine");
  // Creates three of the folders; gone is left out, which is what makes its project count as
  // moved.
  for (const auto& d : {theirs, dashed, mine}) fs::create_directories(d);
  const std::string gone = pr.dir.str("work/moved-away");
  pr.Write(theirs, "eeeeeeee", {userLine("secret", theirs)});
  // Stored in the directory of "a b" but recorded in "a-b", which exists, so a search from "a b"
  // must not find it.
  pr.Write(pr.dir.str("work/a b"), "eeeeeeef", {userLine("x", dashed)});  // same folder name, other project
  pr.Write("/work/old", "eeeeeee0", {R"({"type":"summary","summary":"no folder"})"});
  // The recorded path has a slash at the end and must still count as the same folder as mine.
  pr.Write(mine, "eeeeeee1", {userLine("mine", mine + "/")});
  pr.Write(gone, "eeeeeee2", {userLine("before the move", gone)});
  struct Case {
    std::string id, cwd;
    bool found;
  } cases[] = {
      {"eeeeeeee", mine, false},  {"eeeeeeee", "", true},
      {"eeeeeeee", theirs, true}, {"eeeeeeef", pr.dir.str("work/a b"), false},
      {"eeeeeee0", mine, true},                              // records no folder
      {"eeeeeee1", mine, true},   {"eeeeeee2", mine, true},  // recorded where the project was before it moved here
  };
  // Searching with an empty cwd finds eeeeeeee although the search from mine doesn't.
  for (const auto& c : cases) {
    auto r = findTranscript(pr.root, c.id, c.cwd);
    EXPECT_EQ(r.ok(), c.found) << c.id << " " << c.cwd;
    // The second condition keeps an unexpected failure, already reported above, from being checked
    // as if it were the expected error.
    if (!r.ok() && !c.found) {
      auto* rpc = jsonrpc::AsRpcError(r.error());
      ASSERT_NE(rpc, nullptr);
      EXPECT_EQ(*rpc->data,
                (boost::json::value(boost::json::object{{"sessionId", c.id}, {"error", "transcript not found"}})));
    }
  }
  // Path characters, 7 characters and 65 characters: all are turned down as invalid before the
  // question of whether a file exists. The ids of 8 characters above pass.
  for (const std::string& id : {std::string("abc/../x"), std::string("abcdef1"), std::string(65, 'a')})
    EXPECT_EQ(findTranscript(pr.root, id, mine).error().Message(), "invalid session id") << id;
  // The slashes and blanks become a dash each, and "é" becomes one dash although it has two bytes,
  // hence two dashes at the end.
  EXPECT_EQ(projectDirFor("/r", "/home/ann/my site é"), "/r/-home-ann-my-site--");
}

TEST(History, SameFolder) {
  pelmar::testkit::TempDir dir("same");
  fs::create_directory(dir.path() / "real");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // Equal after cleaning the text alone, so these folders need not exist.
  EXPECT_TRUE(sameFolder("/a/b/", "/a//b/."));
  // The texts differ here, so this passes only if the symbolic link is resolved.
  EXPECT_TRUE(sameFolder(dir.str("link"), dir.str("real")));
  EXPECT_FALSE(sameFolder("/a/b", "/a/c"));
}

}  // namespace
}  // namespace hoxel::claude
