// Local files through the request chain, their pruning into the trash, and
// the references read from a project's tables.
#include "server/project/local_files.h"
#include "server/work/local_files.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "localdb/localdb.h"
#include "server/project/tables.h"
#include "server/test_util.h"
#include "server/work/bodyio.h"
#include "server/work/work_api.h"
#include "testkit/file.h"

namespace pelmar::server::work {
namespace {

using namespace std::chrono_literals;
using testing::apiRequest;
using testing::localRequest;
using testing::TestServer;
namespace fs = std::filesystem;
using testkit::WriteFile;

// Checks both the answers and the files left on disk. The fixture's tests send requests through a
// TestServer for the project "shop", while the others call copyBody, localFileNamesIn and
// pruneLocalFiles directly. Files are planted under fixed names and given an age through their
// modification time, because pruning goes by age and then by the references it is handed. An
// upload starts pruning in the background, so waitPruned has to come before looking at what was
// moved and before the database is closed.
const std::string kA = std::string(32, 'a') + ".png";
const std::string kB = std::string(32, 'b');
// Still 32 hexadecimal digits before the extension: 31 times c and one 0.
const std::string kC = std::string(31, 'c') + "0.jpg";

// Sets a file's modification time to that many days ago.
void age(const fs::path& p, int days) {
  // Access and modification time are both set; 31 days, for example, is 2678400 seconds back.
  struct timeval t[2] = {{::time(nullptr) - days * 86400L, 0}, {::time(nullptr) - days * 86400L, 0}};
  // A failed ASSERT returns from this helper only; the calling test is marked as failed but runs
  // on.
  ASSERT_EQ(::utimes(p.c_str(), t), 0) << p;
}

// Sorted, because directory order is unspecified. Subdirectories such as ".trash" are listed too,
// and a directory that cannot be opened gives an empty list instead of an exception.
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A ready project "shop" with a folder of its own and every handler.
class LocalFiles : public ::testing::Test {
 protected:
  LocalFiles()
      : ts([](Registry& reg) {
          registerCore(reg);
          registerProjectSteps(reg);
          registerWorkFolder(reg);
        }) {
    view = ts.readyProject("shop");
    fs::create_directories(view.P().ws.Dir);
    // Only the path is set here; an upload creates the directory itself.
    folder = ts.dir / "files" / "shop";
  }
  ~LocalFiles() override {
    // A pruning task may still be reading the project's tables, so it gets the chance to end
    // before the database is closed.
    waitPruned();
    (void)localdb::Close((ts.dir / "workspaces" / "shop" / "data.db").string());
  }

  // An empty filename or type leaves its header out altogether.
  http::Recorder upload(const std::string& filename, const std::string& type, const std::string& body) {
    http::Request r = apiRequest("POST", "/_velmont/api/local/files", body);
    r.header.Set("X-Pelmar-Project", "shop");
    if (!filename.empty()) r.header.Set("X-Filename", filename);
    if (!type.empty()) r.header.Set("Content-Type", type);
    return ts.serve(r);
  }
  http::Recorder call(const std::string& method, const std::string& target) {
    // API addresses and file addresses need different request builders; the target's prefix picks
    // one.
    http::Request r = (base::HasPrefix(target, "/_velmont/api/") ? apiRequest : localRequest)(method, target, "");
    r.header.Set("X-Pelmar-Project", "shop");
    return ts.serve(r);
  }
  // Waits for a running pruning task of the project to end.
  bool waitPruned() {
    // The deadline makes a stuck task show up as false after 10 seconds instead of hanging the
    // run.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pruningLocalFiles(view)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Declared first, so it is built before view and folder, which are set from it, and destroyed
  // after them.
  TestServer ts;
  Server view;
  fs::path folder;
};

// A body that is not JSON becomes null, which errorOf then answers with the raw text.
boost::json::value bodyOf(const http::Recorder& w) { return base::json::Parse(w.body()).value_or(nullptr); }
std::string errorOf(const http::Recorder& w) {
  auto v = bodyOf(w);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string()) : w.body();
}

TEST_F(LocalFiles, UploadNamesTypesAndAnswer) {
  struct Case {
    std::string filename, type;
    std::string ext;          // of the stored name
    std::string answered;     // filename in the answer
    std::string contentType;  // content_type in the answer
  };
  // The name's extension is tried first, then the content type's. ".longextension" is refused, so
  // "video/mp4" supplies ".mp4"; with no type either, the stored name has no extension.
  // "a.b%2Freadme" decodes to "a.b/readme" and is cut to "readme" before the dot is searched, so
  // ".b" never counts. A missing name becomes ".", whose lone dot is no extension.
  const Case cases[] = {
      {"Photo%201.JPG", "image/jpeg", ".jpg", "Photo 1.JPG", "image/jpeg"},
      {"archive.tar.gz", "", ".gz", "archive.tar.gz", "application/gzip"},
      {"clip.longextension", "video/mp4", ".mp4", "clip.longextension", "video/mp4"},
      {"clip.longextension", "", "", "clip.longextension", ""},
      {"dir%2Fsub%5Cnotes.txt", "application/octet-stream", ".txt", "notes.txt", "text/plain; charset=utf-8"},
      {"", "", "", ".", ""},
      {"bad%zzname.png", "", "", ".", ""},  // an undecodable name counts as none
      {"a.b%2Freadme", "text/plain; charset=utf-8", ".txt", "readme", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filename + " / " + c.type);
    auto w = upload(c.filename, c.type, "bytes!");
    ASSERT_EQ(w.code(), 200) << w.body();
    auto v = bodyOf(w).as_object();
    std::string name(v.at("name").as_string());
    // The 16 random bytes give 32 hexadecimal digits. regex_match must cover the whole name, so an
    // unexpected extension fails, and the dot is escaped to match only itself.
    EXPECT_TRUE(
        std::regex_match(name, std::regex("[0-9a-f]{32}" + std::regex_replace(c.ext, std::regex("\\."), "\\."))))
        << name;
    EXPECT_EQ(v.at("ref").as_string(), "local:" + name);
    EXPECT_EQ(v.at("url").as_string(), "/_velmont/files/" + name);
    EXPECT_EQ(v.at("filename").as_string(), c.answered);
    EXPECT_EQ(v.at("size").as_int64(), 6);
    EXPECT_EQ(v.at("content_type").as_string(), c.contentType);
    EXPECT_EQ(base::ReadFile(folder / name).value_or(""), "bytes!");
    struct stat st;
    ASSERT_EQ(::stat((folder / name).c_str(), &st), 0);
    // The mask drops the file-type bits and leaves the permissions: the owner alone may read and
    // write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The handler creates its file before it reads the body, so an empty upload has to remove that
// file again.
TEST_F(LocalFiles, EmptyBodyLeavesNothing) {
  auto w = upload("a.png", "image/png", "");
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(errorOf(w), "The file is empty");
  EXPECT_TRUE(names(folder).empty());
}

TEST(CopyBody, StopsAtTheLimitAndTellsWhetherMoreCame) {
  struct Case {
    std::string body;
    int64_t max;
    int64_t bytes;
    bool more;
  };
  // The limit is inclusive: five bytes with a limit of 5 fit exactly and more stays false, while a
  // sixth byte sets more and is not written.
  const Case cases[] = {{"12345", 5, 5, false}, {"123456", 5, 5, true}, {"", 5, 0, false}, {"12", 5, 2, false}};
  for (const Case& c : cases) {
    http::Request r = http::NewRequest("POST", "/", c.body);
    // mkstemp writes the chosen name over the X's, so this must be a writable array, made afresh
    // for each case.
    char tmpl[] = "/tmp/pelmar-copybody-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    bodyCopy got;
    ASSERT_TRUE(copyBody(r, fd, c.max, &got).ok());
    ::close(fd);
    EXPECT_EQ(got.bytes, c.bytes) << c.body;
    EXPECT_EQ(got.more, c.more) << c.body;
    // The "?" tells an unreadable file from an empty one, which the third case expects.
    EXPECT_EQ(base::ReadFile(tmpl).value_or("?"), c.body.substr(0, static_cast<size_t>(c.bytes)));
    ::unlink(tmpl);
  }
}

TEST_F(LocalFiles, Delete) {
  WriteFile(folder / kA, "x");
  WriteFile(folder / ".trash" / kA, "old");
  struct Case {
    std::string name;
    int status;
    std::string answer;
  };
  // The refused names are one digit short, have a capital extension, or have an extension of seven
  // letters.
  const Case cases[] = {
      {kA, 200, "{\"ok\":true}\n"},
      {kB, 200, "{\"ok\":true}\n"},  // not there: counts as removed
      {std::string(31, 'a'), 400, "Invalid file name"},
      {std::string(32, 'a') + ".PNG", 400, "Invalid file name"},
      {std::string(32, 'a') + ".toolong", 400, "Invalid file name"},
  };
  for (const Case& c : cases) {
    auto w = call("DELETE", "/_velmont/api/local/files/" + c.name);
    EXPECT_EQ(w.code(), c.status) << c.name;
    // Success is compared as the exact body, a refusal by its error text.
    EXPECT_EQ(c.status == 200 ? w.body() : errorOf(w), c.answer) << c.name;
  }
  EXPECT_FALSE(fs::exists(folder / kA));
  EXPECT_FALSE(fs::exists(folder / ".trash" / kA));
}

TEST_F(LocalFiles, ServedAsSandboxedStaticFiles) {
  // Nine bytes: the escape ends at P, which is no hexadecimal digit, and eight characters follow
  // it. The range and length checks below rely on this.
  WriteFile(folder / kA, "\x89PNG-data");
  WriteFile(folder / kB, "<html><script>alert(1)</script>");

  auto w = call("GET", "/_velmont/files/" + kA);
  ASSERT_EQ(w.code(), 200) << w.body();
  EXPECT_EQ(w.body(), "\x89PNG-data");
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), "image/png");
  EXPECT_EQ(w.sentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.sentHeader().Get("Cache-Control"), "private, max-age=31536000, immutable");
  EXPECT_EQ(w.sentHeader().Get("Content-Security-Policy"),
            "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads");

  // Without an extension the type comes from the bytes, and the page still
  // runs only in the sandbox.
  auto html = call("GET", "/_velmont/files/" + kB);
  EXPECT_EQ(html.sentHeader().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(html.sentHeader().Get("Content-Security-Policy").empty());

  http::Request ranged = localRequest("GET", "/_velmont/files/" + kA);
  ranged.header.Set("X-Pelmar-Project", "shop");
  // Offsets count from 0 and include both ends, so 1-3 skips the first byte and gives "PNG".
  ranged.header.Set("Range", "bytes=1-3");
  auto part = ts.serve(ranged);
  EXPECT_EQ(part.code(), 206);
  EXPECT_EQ(part.body(), "PNG");
  EXPECT_EQ(part.sentHeader().Get("Content-Range"), "bytes 1-3/9");

  http::Request cond = localRequest("GET", "/_velmont/files/" + kA);
  cond.header.Set("X-Pelmar-Project", "shop");
  // Sends back the first answer's own timestamp; the file has not changed since, hence 304 without
  // a new copy.
  cond.header.Set("If-Modified-Since", w.sentHeader().Get("Last-Modified"));
  EXPECT_EQ(ts.serve(cond).code(), 304);

  auto head = call("HEAD", "/_velmont/files/" + kA);
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.sentHeader().Get("Content-Length"), "9");

  // A wrong method, an absent file and invalid names all get the same 404. ".trash" is no valid
  // name, so the trash directory cannot be requested.
  for (auto [method, name] : std::vector<std::pair<std::string, std::string>>{
           {"POST", kA}, {"GET", kC}, {"GET", std::string(32, 'a') + ".PNG"}, {"GET", ".trash"}}) {
    auto miss = call(method, "/_velmont/files/" + name);
    EXPECT_EQ(miss.code(), 404) << method << " " << name;
    EXPECT_EQ(miss.body(), "404 page not found\n") << method << " " << name;
  }
}

TEST(LocalFileNames, ReferencesInText) {
  struct Case {
    std::string text;
    std::set<std::string> want;
  };
  const std::string h = std::string(32, 'd');
  // A name counts only after "local:" or "/files/" and needs 32 lowercase hexadecimal digits.
  // Thirty-one digits, capitals, or "files/" without its leading slash give nothing, and a lone
  // dot at the end is left out. In "local:local:" the first prefix leads nowhere, but the second
  // must still be found.
  const Case cases[] = {
      {"local:" + h, {h}},
      {"{\"img\":\"local:" + h + ".webp\"}", {h + ".webp"}},
      {"http://x.localhost:7799/_velmont/files/" + h + ".jpg?x=1", {h + ".jpg"}},
      {"local:" + h + ".abcdefgh", {h + ".abcdef"}},  // the extension stops after six
      {"local:" + h + ".", {h}},
      {"local:" + std::string(31, 'd'), {}},
      {"local:" + std::string(32, 'D'), {}},
      {"files/" + h, {}},
      {"local:local:" + h + " /files/" + kB, {h, kB}},
  };
  for (const Case& c : cases) {
    std::set<std::string> got;
    localFileNamesIn(c.text, &got);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(PruneLocalFiles, OldUnreferencedFilesGoToTheTrashThenAway) {
  // The process id keeps simultaneous runs apart; remove_all clears what an earlier run with the
  // same id left behind.
  fs::path dir = fs::temp_directory_path() / ("pelmar-prune-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string oldUsed = std::string(32, '1') + ".png", oldUnused = std::string(32, '2'),
                    young = std::string(32, '3'), longTrashed = std::string(32, '4'),
                    newlyTrashed = std::string(32, '5');
  for (const auto& n : {oldUsed, oldUnused, young}) WriteFile(dir / n, n);
  WriteFile(dir / ".trash" / longTrashed, "x");
  WriteFile(dir / ".trash" / newlyTrashed, "x");
  // At 100 days both files are past the age limit, so only the reference decides between them; 10
  // days is within it. In the trash, 31 days is past the period and 10 days is not.
  age(dir / oldUsed, 100);
  age(dir / oldUnused, 100);
  age(dir / young, 10);
  age(dir / ".trash" / longTrashed, 31);
  age(dir / ".trash" / newlyTrashed, 10);

  int asked = 0;
  pruneLocalFiles(dir.string(), kLocalFileMaxAge, [&]() -> base::Result<std::set<std::string>> {
    // Counts how often the references are asked for, since reading them means going through the
    // tables.
    asked++;
    return std::set<std::string>{oldUsed};
  });
  EXPECT_EQ(asked, 1);
  // The dot sorts before the digits, so ".trash" comes first.
  EXPECT_EQ(names(dir), (std::vector<std::string>{".trash", oldUsed, young}));
  EXPECT_EQ(names(dir / ".trash"), (std::vector<std::string>{oldUnused, newlyTrashed}));

  // The grace period counts from the move into the trash.
  struct stat st;
  ASSERT_EQ(::stat((dir / ".trash" / oldUnused).c_str(), &st), 0);
  // Had the file kept its 100-day age, the next pass would take it for one long in the trash and
  // delete it.
  EXPECT_GT(st.st_mtime, ::time(nullptr) - 3600);

  // Nothing old enough: no table is read.
  pruneLocalFiles(dir.string(), std::chrono::hours(24 * 365), [&]() -> base::Result<std::set<std::string>> {
    asked++;
    return std::set<std::string>{};
  });
  EXPECT_EQ(asked, 1);
  fs::remove_all(dir);
}

TEST(PruneLocalFiles, UnreadableTablesPruneNothing) {
  fs::path dir = fs::temp_directory_path() / ("pelmar-prune-fail-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  WriteFile(dir / kB, "x");
  age(dir / kB, 100);
  testing::LogCapture log;
  // The file is old enough to go, so only the failed read holds it back: without the references,
  // nobody can tell whether it is still in use.
  pruneLocalFiles(dir.string(), kLocalFileMaxAge,
                  []() -> base::Result<std::set<std::string>> { return base::IOError("disk I/O error"); });
  EXPECT_TRUE(fs::exists(dir / kB));
  EXPECT_NE(log.text().find("清理本机文件：读业务表失败，这次不清：disk I/O error"), std::string::npos) << log.text();
  fs::remove_all(dir);
}

// Pruning may have moved a file that a page still shows. The request renames it back before
// serving, so the copy in the trash must be gone afterwards.
TEST_F(LocalFiles, ATrashedFileAskedForComesBack) {
  WriteFile(folder / ".trash" / kA, "still used");
  auto w = call("GET", "/_velmont/files/" + kA);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "still used");
  EXPECT_TRUE(fs::exists(folder / kA));
  EXPECT_FALSE(fs::exists(folder / ".trash" / kA));
}

TEST_F(LocalFiles, UploadPrunesByTheRecordsOfTheProjectsTables) {
  // Two tables; the second names a file only in its 501st record, so the
  // references are read across pages.
  WriteFile(fs::path(view.P().ws.Dir) / "tables" / "notes.json", R"({"name":"notes","json_schema":{"type":"object"}})");
  WriteFile(fs::path(view.P().ws.Dir) / "tables" / "photos.json",
            R"({"name":"photos","json_schema":{"type":"object"}})");
  base::Context ctx = base::Context::Background();
  ASSERT_TRUE(dbCreate(view, ctx, "notes", row{{"body", "see local:" + kA}}).ok());
  for (int i = 0; i < 500; i++) ASSERT_TRUE(dbCreate(view, ctx, "photos", row{{"n", i}}).ok());
  ASSERT_TRUE(dbCreate(view, ctx, "photos", row{{"img", "/_velmont/files/" + kC}}).ok());

  auto refs = localFileRefs(view, ctx);
  ASSERT_TRUE(refs.ok()) << refs.error().Message();
  // Checked before any pruning, so a wrong set of references shows here and not only as a wrongly
  // moved file.
  EXPECT_EQ(*refs, (std::set<std::string>{kA, kC}));

  for (const auto& n : {kA, kB, kC}) {
    WriteFile(folder / n, n);
    // All three are equally old, which leaves the references to decide: kA and kC are named in
    // records, kB is not.
    age(folder / n, 100);
  }
  auto w = upload("new.txt", "text/plain", "hello");
  ASSERT_EQ(w.code(), 200) << w.body();
  // The upload answers without waiting for pruning; checking the files earlier would race with the
  // task.
  ASSERT_TRUE(waitPruned());
  EXPECT_TRUE(fs::exists(folder / kA));
  EXPECT_TRUE(fs::exists(folder / kC));
  EXPECT_FALSE(fs::exists(folder / kB));
  EXPECT_TRUE(fs::exists(folder / ".trash" / kB));
  // The new upload is named in no record either, but it is too young to be pruned.
  EXPECT_TRUE(fs::exists(folder / std::string(bodyOf(w).at("name").as_string())));
}

TEST_F(LocalFiles, AClosedProjectsReferencesAreNotRead) {
  view.P().ready = false;
  auto refs = localFileRefs(view, base::Context::Background());
  // It must be an error and not an empty set, which pruning would read as no file being in use.
  EXPECT_FALSE(refs.ok());
  // Put back before the fixture's destructor runs.
  view.P().ready = true;
}

}  // namespace
}  // namespace pelmar::server::work
