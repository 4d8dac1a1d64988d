// The work-folder API, the artifact-folder API and the work-file addresses
// through the request chain, on a disk work folder in a temporary home folder
// and, where the store matters, on the fake object store.
#include "server/work/work_api.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "auth/user.h"
#include "base/file.h"
#include "base/json.h"
#include "server/project/tables.h"
#include "server/project/workfolder.h"
#include "server/test_util.h"
#include "server/work/chunks.h"
#include "server/work/work_api.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"
#include "workfs/folders.h"
#include "workfs/testdata/fake_s3.h"

namespace pelmar::server::work {
namespace {

using testing::apiRequest;
using testing::localRequest;
using testing::TestServer;
namespace fs = std::filesystem;
namespace bj = boost::json;

// A body that isn't valid JSON comes back as JSON null, so errorOf can test for an object and fall
// back to the raw text.
bj::value bodyOf(const http::Recorder& w) { return base::json::Parse(w.body()).value_or(nullptr); }
// Covers both kinds of failure answer: the JSON routes wrap the message in an "error" member, the
// address routes send plain text. Any other body comes back whole, so a failed comparison prints
// what the server really sent.
std::string errorOf(const http::Recorder& w) {
  auto v = bodyOf(w);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string()) : w.body();
}

// Each test gets its own server, an open project "shop" and an empty work folder on disk. Tests
// change files either through the API or directly under root with put(), which is how a change
// made beside the server is imitated.
class Work : public ::testing::Test {
 protected:
  Work()
      : ts([](Registry& reg) {
          registerCore(reg);
          registerProjectSteps(reg);
          registerWorkFolder(reg);
        }) {
    // HOME has to point into the temporary folder before the project is opened, or paths worked
    // out from it during the opening would lead to the real home folder.
    homeEnv.Set("HOME", (ts.dir / "home").string());
    view = ts.readyProject("shop");
    fs::create_directories(view.P().ws.Dir);
    root = workFilesDir(view);
    fs::create_directories(root);
  }
  // Declared before ts, so it is constructed first and destroyed last: the override stays in force
  // for the server's whole life.
  testkit::ScopedEnv homeEnv;

  // Chooses the request form by the target: API addresses go through apiRequest, the work-ref and
  // work-files addresses through localRequest. The project header is what gets a request past the
  // gate; a request without it is answered 409, as WithoutAProjectNothingAnswers shows.
  http::Request req(const std::string& method, const std::string& target, const std::string& body = "") {
    bool api = base::HasPrefix(target, "/_velmont/api/");
    http::Request r = api ? apiRequest(method, target, body) : localRequest(method, target, body);
    r.header.Set("X-Pelmar-Project", "shop");
    return r;
  }
  http::Recorder api(const std::string& method, const std::string& path, const std::string& body = "") {
    return ts.serve(req(method, "/_velmont/api/" + path, body));
  }
  // Writes straight to disk without telling the server. An existing file is truncated and
  // rewritten in place, so it stays the same file under the same name. The stream is a temporary,
  // closed at the end of the statement, so the bytes are written before the next request runs.
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((fs::path(root) / rel).parent_path());
    std::ofstream(fs::path(root) / rel) << text;
  }

  TestServer ts;
  // The server as the opened project sees it, for tests that call a handler directly instead of
  // going through ts.serve.
  Server view;
  fs::path root;
};

// --- work/ ------------------------------------------------------------------------

// A file read again after it changed, through the API or beside it, answers
// its new bytes and version, whatever the change kept of its size.
TEST_F(Work, AFileReadAgainAfterAChangeAnswersItsNewBytes) {
  put("notes/n.txt", "first");
  // This read comes before any change on purpose: every later read is then a repeated one, and an
  // answer kept from an earlier read would show up as old bytes.
  ASSERT_EQ(api("GET", "work/file?path=notes/n.txt").body(), "first");
  struct Case {
    const char* how;
    std::function<void()> change;
    const char* want;
  };
  // The cases run in order on the same file, each replacing what the one before left. "first" and
  // "again" are both 5 bytes, so a size comparison alone would miss that change; the later ones go
  // from 5 to 10 bytes, back to 5, and to 10 again.
  const Case cases[] = {
      {"put through the API, same size", [&] { api("PUT", "work/file?path=notes/n.txt", "again"); }, "again"},
      {"put through the API, longer", [&] { api("PUT", "work/file?path=notes/n.txt", "longer now"); }, "longer now"},
      {"written in place beside it", [&] { put("notes/n.txt", "short"); }, "short"},
      {"replaced by a rename beside it",
       [&] {
         // The rename puts a different file under the old name, where put() alone would rewrite
         // the existing one. Both ways of changing a file have to be noticed.
         put("notes/n.tmp", "renamed in");
         fs::rename(fs::path(root) / "notes/n.tmp", fs::path(root) / "notes/n.txt");
       },
       "renamed in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    c.change();
    auto get = api("GET", "work/file?path=notes/n.txt");
    EXPECT_EQ(get.code(), 200);
    EXPECT_EQ(get.body(), c.want);
    EXPECT_EQ(get.sentHeader().Get("Content-Length"), std::to_string(std::string(c.want).size()));
    // The header is the entry's etag in double quotes. The two must agree, since a client may take
    // the version from either answer and send it back as a write condition.
    auto st = api("GET", "work/stat?path=notes/n.txt");
    EXPECT_EQ(get.sentHeader().Get("ETag"), "\"" + std::string(bodyOf(st).at("etag").as_string()) + "\"");
  }
  // Gone: a miss as before.
  fs::remove(fs::path(root) / "notes/n.txt");
  auto gone = api("GET", "work/file?path=notes/n.txt");
  EXPECT_EQ(gone.code(), 404);
  EXPECT_EQ(errorOf(gone), "No such file: notes/n.txt");
}

TEST_F(Work, WriteAnswersTheWholeEntryAndConditionsHold) {
  auto w = api("PUT", "work/file?path=a.txt", "hello");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto e = bodyOf(w).as_object();
  ASSERT_EQ(e.size(), 5u) << w.body();
  EXPECT_EQ(e.at("path").as_string(), "a.txt");
  EXPECT_EQ(e.at("dir"), false);
  EXPECT_EQ(e.at("size").as_int64(), 5);
  // The bound also checks the unit: a present-day Unix time in seconds has ten digits and would
  // fall far below this thirteen-digit number.
  EXPECT_GT(e.at("mtime").as_int64(), 1500000000000);
  std::string etag(e.at("etag").as_string());
  EXPECT_FALSE(etag.empty());
  // Members in name order.
  EXPECT_TRUE(base::HasPrefix(w.body(), "{\"dir\":false,\"etag\":")) << w.body();
  EXPECT_EQ(base::ReadFile(root / "a.txt").value_or(""), "hello");

  const std::string changed = "a.txt was changed by someone else (it isn't the version you read)";
  struct Case {
    const char* name;
    const char* header;
    std::string value;
    int status;
  };
  // The header values are fixed before the loop starts, and the order matters: the first two cases
  // are refused and leave "hello" in place, so the etag from the first write is still current when
  // the third case sends it. That case shows that surplus quotes around a version are stripped.
  const Case cases[] = {
      {"must be new", "If-None-Match", "*", 412},
      {"stale version", "If-Match", "\"0-0\"", 412},
      {"doubly quoted current version", "If-Match", "\"\"" + etag + "\"\"", 200},
      {"weak tag is not unwrapped", "If-Match", "W/\"" + etag + "\"", 412},
      {"not a lone asterisk: no condition", "If-None-Match", "\"x\"", 200},
  };
  for (const Case& c : cases) {
    // Built by hand because api() has no way to add a header.
    http::Request r = req("PUT", "/_velmont/api/work/file?path=a.txt", "again");
    r.header.Set(c.header, c.value);
    auto got = ts.serve(r);
    EXPECT_EQ(got.code(), c.status) << c.name << ": " << got.body();
    if (c.status == 412) {
      EXPECT_EQ(errorOf(got), changed) << c.name;
    }
    if (got.code() == 200) etag = std::string(bodyOf(got).at("etag").as_string());
  }

  // DELETE takes the same conditions.
  http::Request del = req("DELETE", "/_velmont/api/work/file?path=a.txt");
  // The refused delete must leave the file there, since the unconditional delete that follows has
  // to succeed; the one after that finds nothing and answers 404.
  del.header.Set("If-Match", "nope");
  EXPECT_EQ(ts.serve(del).code(), 412);
  EXPECT_EQ(api("DELETE", "work/file?path=a.txt").body(), "{\"ok\":true}\n");
  auto gone = api("DELETE", "work/file?path=a.txt");
  EXPECT_EQ(gone.code(), 404);
  EXPECT_EQ(errorOf(gone), "No such file: a.txt");
}

TEST_F(Work, ListStatAndRead) {
  put("reports/q3.pdf", "pdf!");
  put("b.txt", "bb");
  auto w = api("GET", "work/list");
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = bodyOf(w).as_object();
  EXPECT_EQ(v.at("kind").as_string(), "disk");
  EXPECT_EQ(v.at("where").as_string(), root.string());
  std::map<std::string, bj::object> byPath;
  // Keyed by path, so the test doesn't depend on the order in which the list is sent.
  for (const auto& e : v.at("list").as_array()) byPath[std::string(e.at("path").as_string())] = e.as_object();
  // Three entries from two files: b.txt, reports/q3.pdf and the folder reports itself. The listing
  // goes down into subfolders, and the root is not an entry.
  ASSERT_EQ(byPath.size(), 3u) << w.body();
  EXPECT_EQ(byPath.at("reports").at("dir"), true);
  EXPECT_EQ(byPath.at("reports").at("etag").as_string(), "");  // always present
  EXPECT_EQ(byPath.at("reports").size(), 5u);
  EXPECT_EQ(byPath.at("reports/q3.pdf").at("size").as_int64(), 4);

  // Listed paths are relative to the folder asked for, so the file is "q3.pdf" here, while stat
  // answers it as "reports/q3.pdf". A client has to join the two before using a listed path in
  // another route.
  auto sub = api("GET", "work/list?dir=reports");
  ASSERT_EQ(bodyOf(sub).at("list").as_array().size(), 1u);
  EXPECT_EQ(bodyOf(sub).at("list").at(0).at("path").as_string(), "q3.pdf");

  auto st = api("GET", "work/stat?path=reports/q3.pdf");
  EXPECT_EQ(bodyOf(st).at("path").as_string(), "reports/q3.pdf");

  auto get = api("GET", "work/file?path=b.txt");
  EXPECT_EQ(get.code(), 200);
  EXPECT_EQ(get.body(), "bb");
  // This route sends plain bytes whatever the file's name; a type chosen by extension is the
  // business of the work-files address.
  EXPECT_EQ(get.sentHeader().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(get.sentHeader().Get("Content-Length"), "2");
  EXPECT_EQ(get.sentHeader().Get("X-Content-Type-Options"), "nosniff");
  std::string etag = get.sentHeader().Get("ETag");
  EXPECT_TRUE(base::HasPrefix(etag, "\"") && base::HasSuffix(etag, "\"")) << etag;

  // HEAD answers the same version as GET with an empty body, so a client can learn the etag
  // without fetching the file.
  auto head = api("HEAD", "work/file?path=b.txt");
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head.sentHeader().Get("ETag"), etag);

  struct Case {
    const char* path;
    int status;
    const char* message;
  };
  const Case misses[] = {
      {"work/stat?path=nope.txt", 404, "No such file: nope.txt"},
      {"work/file?path=nope.txt", 404, "No such file: nope.txt"},
  };
  for (const Case& c : misses) {
    auto m = api("GET", c.path);
    EXPECT_EQ(m.code(), c.status) << c.path;
    EXPECT_EQ(errorOf(m), c.message) << c.path;
  }
  // A path that climbs out is refused, and nothing is written outside.
  auto out = api("PUT", "work/file?path=../escape.txt", "x");
  EXPECT_EQ(out.code(), 400);
  // From the work folder, "../escape.txt" would land in its parent, so that is where the test
  // looks.
  EXPECT_FALSE(fs::exists(root.parent_path() / "escape.txt"));
}

TEST_F(Work, BodyRoutes) {
  put("a.txt", "a");
  put("b.txt", "b");
  struct Case {
    const char* route;
    std::string body;
    int status;
    std::string answer;  // the body, or the error for a failure
  };
  // The cases share one folder and build on each other. The refused move leaves a.txt and b.txt
  // alone; the first copy creates sub/c.txt, which the second then runs into; b.txt becomes d.txt,
  // is trashed, and is missing the second time. Member names match in any letter case ("From",
  // "TO"), and a member of the wrong type is answered like broken JSON. On disk, upload-url
  // succeeds with an empty url, and link looks for the file before it reports that there is no
  // store.
  const Case cases[] = {
      {"move", R"({"from":"a.txt","to":"b.txt"})", 409, "b.txt already exists"},
      {"move", R"({"from":"none.txt","to":"c.txt"})", 404, "No such file: none.txt"},
      {"copy", R"({"From":"a.txt","TO":"sub/c.txt"})", 200, "{\"ok\":true}\n"},
      {"copy", R"({"from":"a.txt","to":"sub/c.txt"})", 409, "sub/c.txt already exists"},
      {"move", R"({"from":"b.txt","to":"d.txt"})", 200, "{\"ok\":true}\n"},
      {"mkdir", R"({"path":"new/deep"})", 200, "{\"ok\":true}\n"},
      {"trash", R"({"path":"d.txt"})", 200, "{\"ok\":true}\n"},
      {"trash", R"({"path":"d.txt"})", 404, "No such file: d.txt"},
      {"mkdir", "not json", 400, "The request body isn't valid JSON"},
      {"move", R"({"from":1})", 400, "The request body isn't valid JSON"},
      {"upload-url", R"({"path":"x.bin"})", 200, "{\"url\":\"\"}\n"},
      {"link", R"({"path":"a.txt","days":1})", 400,
       "The work folder is on disk, so there's no address outsiders can open: connect object storage (S3) in "
       "Settings → Storage first"},
      {"link", R"({"path":"none.txt"})", 404, "No such file: none.txt"},
  };
  for (const Case& c : cases) {
    auto w = api("POST", std::string("work/") + c.route, c.body);
    EXPECT_EQ(w.code(), c.status) << c.route << " " << c.body;
    // A success is compared as the whole body, with its closing newline; a failure is compared by
    // its message.
    EXPECT_EQ(c.status == 200 ? w.body() : errorOf(w), c.answer) << c.route << " " << c.body;
  }
  EXPECT_TRUE(fs::exists(root / "sub" / "c.txt"));
  EXPECT_TRUE(fs::is_directory(root / "new" / "deep"));
  EXPECT_FALSE(fs::exists(root / "d.txt"));
}

// A control character in a path is refused with 400 by every route, never cut
// at (a NUL would make "keep.txt\0.bak" name keep.txt), and nothing changes.
TEST_F(Work, ControlCharactersInPathsAreRefused) {
  put("keep.txt", "keep");
  put("page.html", "<html>");
  struct Case {
    const char* method;
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {"DELETE", "/_velmont/api/work/file?path=keep.txt%00.bak", ""},
      {"PUT", "/_velmont/api/work/file?path=sub%00/other/name.txt", "x"},
      {"GET", "/_velmont/api/work/file?path=keep.txt%00.bak", ""},
      {"GET", "/_velmont/api/work/stat?path=keep.txt%0a", ""},
      {"GET", "/_velmont/api/work/list?dir=%00", ""},
      {"POST", "/_velmont/api/work/move", R"({"from":"keep.txt","to":"moved\u0000.txt"})"},
      {"POST", "/_velmont/api/work/copy", R"({"from":"keep.txt\u0000.bak","to":"c.txt"})"},
      {"POST", "/_velmont/api/work/mkdir", R"({"path":"a\u0000b"})"},
      {"POST", "/_velmont/api/work/trash", R"({"path":"keep.txt\u0000.bak"})"},
      {"POST", "/_velmont/api/folders", R"({"path":"\u0000x"})"},
      {"GET", "/_velmont/api/folders/by-path?path=out%00", ""},
      {"GET", "/_velmont/work-files/page.html%00.pdf", ""},
  };
  for (const Case& c : cases) {
    auto w = ts.serve(req(c.method, c.target, c.body));
    EXPECT_EQ(w.code(), 400) << c.method << " " << c.target << " " << c.body << ": " << w.body();
  }
  // Cut at the NUL, "keep.txt\0.bak" would be "keep.txt", and the DELETE and trash cases would
  // have taken this file away.
  EXPECT_EQ(base::ReadFile(root / "keep.txt").value_or(""), "keep");
  // These are the names that cut paths would have left behind: "sub" from the PUT, "a" from mkdir,
  // "moved" from the move, and folders.json from registering an artifact folder.
  EXPECT_FALSE(fs::exists(root / "sub"));
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_FALSE(fs::exists(root / "moved"));
  EXPECT_FALSE(fs::exists(root / ".pelmar" / "folders.json"));
}

// A name that is not UTF-8 is listed in its escaped form, which the other
// routes accept: the user can read and delete the file.
TEST_F(Work, NamesThatAreNotUTF8CanBeDeleted) {
  // The bytes FF and FE never occur in valid UTF-8, so this name can't be put into a JSON answer
  // as it is.
  put("bad\xff\xfe.txt", "bytes");
  auto list = api("GET", "work/list");
  ASSERT_EQ(list.code(), 200);
  EXPECT_NE(list.body().find("\"path\":\"bad%FF%FE.txt\""), std::string::npos) << list.body();
  // The percent signs are themselves escaped: "%25FF" decodes once to the text "%FF", which is the
  // listed form. The route then turns that form back into the single byte FF to find the file.
  auto read = api("GET", "work/file?path=bad%25FF%25FE.txt");
  EXPECT_EQ(read.code(), 200);
  EXPECT_EQ(read.body(), "bytes");
  auto del = api("DELETE", "work/file?path=bad%25FF%25FE.txt");
  EXPECT_EQ(del.code(), 200) << del.body();
  EXPECT_FALSE(fs::exists(root / "bad\xff\xfe.txt"));
}

TEST_F(Work, UnknownRoutesAndMethods) {
  // A known route with the wrong method is answered exactly like an unknown one, with 404 and not
  // 405. What follows "work/" is compared whole, so "list/" and "stat/x" are not taken for list
  // and stat.
  for (auto [method, route] : std::vector<std::pair<std::string, std::string>>{{"DELETE", "list"},
                                                                               {"GET", "move"},
                                                                               {"GET", "list/"},
                                                                               {"GET", "stat/x"},
                                                                               {"POST", "file"},
                                                                               {"GET", "nope"}}) {
    auto w = api(method, "work/" + route);
    EXPECT_EQ(w.code(), 404) << method << " " << route;
    EXPECT_EQ(errorOf(w), "No such endpoint: work/" + route + " (the API is described in docs/api.md)")
        << method << " " << route;
  }
}

TEST_F(Work, WithoutAProjectNothingAnswers) {
  // Through the chain with no project chosen, the gate answers.
  http::Request r = apiRequest("GET", "/_velmont/api/work/list");
  // The request was made without req(), so it carries no project header.
  auto gate = ts.serve(r);
  EXPECT_EQ(gate.code(), 409);

  // A ready record without a project id has no work folder: every route,
  // even one that does not exist, answers the same.
  auto p = std::make_shared<project>();
  p->ready = true;
  // Shares the core of the fixture's server but has the bare project in place of "shop".
  Server bare(view.CorePtr(), p);
  for (auto [method, route] : std::vector<std::pair<std::string, std::string>>{{"GET", "list"},
                                                                               {"GET", "stat?path=a"},
                                                                               {"GET", "file?path=a"},
                                                                               {"PUT", "file?path=a"},
                                                                               {"DELETE", "file?path=a"},
                                                                               {"POST", "from-chunk"},
                                                                               {"POST", "upload-url"},
                                                                               {"POST", "mkdir"},
                                                                               {"POST", "trash"},
                                                                               {"POST", "copy"},
                                                                               {"POST", "move"},
                                                                               {"POST", "link"},
                                                                               {"GET", "nope"}}) {
    http::Request q = apiRequest(method, "/_velmont/api/work/" + route, "{}");
    http::Recorder w;
    // Called directly, because the request chain would choose the project itself and never hand
    // over this record. The project is checked before the route is looked up, so "nope" gets 409
    // here where it gets 404 in an open project.
    handleAPI(bare, w, q);
    EXPECT_EQ(w.code(), 409) << route;
    EXPECT_EQ(errorOf(w), "No project is open") << route;
  }
  for (const char* route : {"", "/by-path?path=x", "/f0123456789ab/status"}) {
    http::Request q = apiRequest("GET", std::string("/_velmont/api/folders") + route);
    http::Recorder w;
    handleAPI(bare, w, q);
    EXPECT_EQ(w.code(), 409) << route;
    EXPECT_EQ(errorOf(w), "No project is open") << route;
  }
}

TEST_F(Work, FromChunkPlacesAFinishedUploadAndAlwaysConsumesIt) {
  auth::User user;
  user.id = "u1";
  user.name = "Ann";
  // Uploads are tied to a user, so each step of an upload has to carry the same one; this puts it
  // into the request's context under the key the handlers read.
  auto as = [&](http::Request r) {
    r.ctx = base::Context::WithValue(r.ctx, auth::kUserKey, user);
    return ts.serve(r);
  };
  // Makes a finished upload: it announces the exact size and then sends all the bytes in one piece
  // from offset 0. It returns the upload's id, which from-chunk takes as "chunk".
  auto start = [&](const std::string& data) {
    auto w = as(req("POST", "/_velmont/api/chunks", "{\"size\":" + std::to_string(data.size()) + "}"));
    std::string id(bodyOf(w).at("id").as_string());
    EXPECT_EQ(as(req("PUT", "/_velmont/api/chunks/" + id + "?offset=0", data)).code(), 200);
    return id;
  };

  std::string id = start("from chunks");
  auto placed = as(req("POST", "/_velmont/api/work/from-chunk", R"({"chunk":")" + id + R"(","path":"up/big.bin"})"));
  ASSERT_EQ(placed.code(), 200) << placed.body();
  EXPECT_EQ(bodyOf(placed).at("path").as_string(), "up/big.bin");
  EXPECT_EQ(base::ReadFile(root / "up" / "big.bin").value_or(""), "from chunks");
  // The partial file is named after the upload's id and must be gone once the content is in its
  // place.
  EXPECT_FALSE(fs::exists(ts.dir / "chunks" / (id + ".part")));

  // A failed condition still consumes the upload.
  std::string second = start("other");
  auto refused = as(
      req("POST", "/_velmont/api/work/from-chunk", R"({"chunk":")" + second + R"(","path":"up/big.bin","new":true})"));
  EXPECT_EQ(refused.code(), 412);
  EXPECT_EQ(errorOf(refused), "up/big.bin was changed by someone else (it isn't the version you read)");
  // The same upload is tried again with a free path and no condition, so the one thing left to
  // refuse is the upload itself: the 412 has already used it up. A client has to send the bytes
  // again after a failed condition.
  auto again = as(req("POST", "/_velmont/api/work/from-chunk", R"({"chunk":")" + second + R"(","path":"x.bin"})"));
  EXPECT_EQ(again.code(), 400);
  EXPECT_EQ(errorOf(again), "No such upload (expired? upload again)");
  EXPECT_EQ(base::ReadFile(root / "up" / "big.bin").value_or(""), "from chunks");

  // Without a user there is no upload to take.
  auto nobody = api("POST", "work/from-chunk", R"({"chunk":")" + id + R"(","path":"y.bin"})");
  EXPECT_EQ(nobody.code(), 400);
}

// --- folders ----------------------------------------------------------------------

TEST_F(Work, ArtifactFolders) {
  // With nothing registered, the member is still there as an empty array.
  EXPECT_EQ(api("GET", "folders").body(), "{\"folders\":[]}\n");

  fs::create_directories(root / "out" / "video");
  auto first = api("POST", "folders", R"({"path":"out/video"})");
  ASSERT_EQ(first.code(), 200) << first.body();
  auto f = bodyOf(first).as_object();
  std::string id(f.at("id").as_string());
  EXPECT_TRUE(workfs::ValidFolderID(id)) << id;
  EXPECT_FALSE(f.contains("created_by")) << first.body();
  // Registering a folder that is already registered answers the existing id and makes no second
  // record, even with another name in the body.
  auto second = api("POST", "folders", R"({"PATH":"out/video","name":"other"})");
  EXPECT_EQ(bodyOf(second).at("id").as_string(), id);

  put("out/video/a/b.png", "png");
  put("out/video/.pelmarignore", "*.tmp\n");
  auto got = api("GET", "folders/" + id);
  ASSERT_EQ(got.code(), 200) << got.body();
  auto v = bodyOf(got).as_object();
  EXPECT_EQ(v.at("folder").at("path").as_string(), "out/video");
  EXPECT_EQ(v.at("kind").as_string(), "disk");
  std::set<std::string> paths;
  for (const auto& file : v.at("files").as_array()) {
    paths.insert(std::string(file.at("path").as_string()));
    // Files here have four members, one fewer than the entries of work/list.
    EXPECT_EQ(file.as_object().size(), 4u);
  }
  EXPECT_TRUE(paths.count("a/b.png")) << got.body();
  EXPECT_TRUE(paths.count(".pelmarignore")) << got.body();
  // Files are listed at any depth by their path inside the folder; the subfolders that hold them
  // are left out.
  EXPECT_FALSE(paths.count("a")) << got.body();
  EXPECT_EQ(bodyOf(api("GET", "folders/by-path?path=out/video")).at("folder").at("id").as_string(), id);

  put("plain.txt", "x");
  fs::create_directories(root / "taken");
  put("taken/x.txt", "x");
  struct Case {
    const char* method;
    std::string path;
    std::string body;
    int status;
    std::string message;
  };
  // None of these requests may change the folder, since the steps below go on using its id. A
  // machine name of blanks counts as missing. The copy with the body "{" names an unknown folder
  // and still gets 400, so the body is parsed before the folder is looked up. A GET below a
  // folder's id that fits nothing is "No such artifact folder", while a method that has no route
  // is "No such endpoint".
  const Case cases[] = {
      {"GET", "folders/by-path?path=x", "", 404, "No such artifact folder"},
      {"GET", "folders/f000000000000", "", 404, "No such artifact folder"},
      {"GET", "folders/" + id + "/copy", "", 404, "No such artifact folder"},
      {"POST", "folders", R"({"path":"plain.txt"})", 400, "plain.txt is a file, not a folder"},
      {"POST", "folders/" + id + "/copy", R"({"machine":"  "})", 400, "Missing the computer's name"},
      {"POST", "folders/f000000000000/copy", "{", 400, "The request body isn't valid JSON"},
      {"POST", "folders/" + id + "/move", R"({"to":"taken"})", 409, "Something already exists at the destination"},
      {"DELETE", "folders", "", 404, "No such endpoint: folders/ (the API is described in docs/api.md)"},
      {"PUT", "folders/" + id, "", 404, "No such endpoint: folders/" + id + " (the API is described in docs/api.md)"},
  };
  for (const Case& c : cases) {
    auto w = api(c.method, c.path, c.body);
    EXPECT_EQ(w.code(), c.status) << c.method << " " << c.path;
    EXPECT_EQ(errorOf(w), c.message) << c.method << " " << c.path;
  }

  // A copy report keeps no user name the body gives (none on a single computer).
  auto report = api("POST", "folders/" + id + "/copy",
                    R"({"user":"someone","machine":"laptop","files":[{"path":"a/b.png","size":3,"mtime":1}]})");
  ASSERT_EQ(report.code(), 200) << report.body();
  auto status = api("GET", "folders/" + id + "/status");
  ASSERT_EQ(status.code(), 200) << status.body();
  auto elsewhere = bodyOf(status).at("elsewhere").as_array();
  ASSERT_EQ(elsewhere.size(), 1u) << status.body();
  EXPECT_FALSE(elsewhere.at(0).as_object().contains("user")) << status.body();
  EXPECT_EQ(elsewhere.at(0).at("machine").as_string(), "laptop");

  // The parent "archive" doesn't exist yet and is made by the move. The id stays the same while
  // the path changes, so references that name the folder by id go on working.
  auto moved = api("POST", "folders/" + id + "/move", R"({"to":"archive/video"})");
  ASSERT_EQ(moved.code(), 200) << moved.body();
  EXPECT_EQ(bodyOf(moved).at("path").as_string(), "archive/video");
  EXPECT_EQ(bodyOf(moved).at("id").as_string(), id);
}

// --- work-ref/ and work-files/ ----------------------------------------------------------

TEST_F(Work, ReferencesLeadToFileAddresses) {
  put("reports/q3.pdf", "pdf");
  put("out/my clip/a b.mp4", "mp4");
  fs::create_directories(root / "out" / "my clip");
  auto folder = api("POST", "folders", R"({"path":"out/my clip"})");
  std::string id(bodyOf(folder).at("id").as_string());

  struct Case {
    std::string target;
    int status;
    std::string location;
  };
  // A reference is "work:" with a path, or "folder:" with an id and a path inside that folder. Its
  // slashes are sent as %2F, which keeps it one segment of the address. Whatever follows a "#"
  // (%23) is dropped. The Location is encoded anew: real slashes between the segments, %20 for the
  // spaces. A missing prefix, an unknown folder and a malformed escape all give the same 404.
  const Case cases[] = {
      {"/_velmont/work-ref/work:reports%2Fq3.pdf", 302, "/_velmont/work-files/reports/q3.pdf"},
      {"/_velmont/work-ref/work:reports%2Fq3.pdf%23abc", 302, "/_velmont/work-files/reports/q3.pdf"},
      {"/_velmont/work-ref/folder:" + id + "%2Fa%20b.mp4", 302, "/_velmont/work-files/out/my%20clip/a%20b.mp4"},
      {"/_velmont/work-ref/reports%2Fq3.pdf", 404, ""},
      {"/_velmont/work-ref/folder:f000000000000%2Fx", 404, ""},
      {"/_velmont/work-ref/work:%zz", 404, ""},
  };
  for (const Case& c : cases) {
    auto w = ts.serve(req("GET", c.target));
    EXPECT_EQ(w.code(), c.status) << c.target << " " << w.body();
    if (c.status == 302) {
      EXPECT_EQ(w.sentHeader().Get("Location"), c.location) << c.target;
      // An artifact folder can move and keep its id, so a stored redirect could go on leading to
      // the old path.
      EXPECT_EQ(w.sentHeader().Get("Cache-Control"), "no-store") << c.target;
    } else {
      EXPECT_EQ(w.body(), "404 page not found\n") << c.target;
    }
  }
}

TEST_F(Work, WorkFilesAreServedSandboxedAndConfined) {
  put("page.html", "<html><script>1</script>");
  // The capital letters check that the extension is recognised in any case; the request below
  // expects the PDF treatment for it.
  put("doc.PDF", "%PDF-1.4");
  put(".pelmar/folders.json", "{}");
  put("dir/.hidden/x.txt", "x");
  fs::path outside = ts.dir / "secret.txt";
  std::ofstream(outside) << "secret";
  // The link's name lies inside the work folder and its target outside, so looking at the
  // requested path alone would not reveal it.
  fs::create_symlink(outside, root / "link.txt");
  fs::create_directories(root / "folder");

  auto html = ts.serve(req("GET", "/_velmont/work-files/page.html"));
  ASSERT_EQ(html.code(), 200) << html.body();
  EXPECT_EQ(html.body(), "<html><script>1</script>");
  EXPECT_EQ(html.sentHeader().Get("Content-Type"), "text/html; charset=utf-8");
  // The list has no allow-same-origin, so the browser gives the page an origin of its own: its
  // scripts run, but without access to the cookies and storage of the application that serves it.
  EXPECT_EQ(html.sentHeader().Get("Content-Security-Policy"),
            "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads");
  EXPECT_EQ(html.sentHeader().Get("X-Content-Type-Options"), "nosniff");
  // no-cache lets the browser keep a copy but makes it ask again before each use, so a changed
  // file is noticed.
  EXPECT_EQ(html.sentHeader().Get("Cache-Control"), "no-cache");

  auto pdf = ts.serve(req("GET", "/_velmont/work-files/doc.PDF"));
  EXPECT_EQ(pdf.code(), 200);
  EXPECT_FALSE(pdf.sentHeader().Has("Content-Security-Policy"));
  EXPECT_EQ(pdf.sentHeader().Get("X-Content-Type-Options"), "nosniff");

  http::Request ranged = req("GET", "/_velmont/work-files/page.html");
  // Both ends of a byte range are included, so 0-5 is six bytes, exactly "<html>".
  ranged.header.Set("Range", "bytes=0-5");
  auto part = ts.serve(ranged);
  EXPECT_EQ(part.code(), 206);
  EXPECT_EQ(part.body(), "<html>");

  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // There are two different 404 texts. Hidden names at any depth, links that lead outside and an
  // empty path get the general "404 page not found"; a missing file and a folder get "No such
  // file".
  const Case cases[] = {
      {"/_velmont/work-files/.pelmar/folders.json", 404, "404 page not found\n"},
      {"/_velmont/work-files/dir/.hidden/x.txt", 404, "404 page not found\n"},
      {"/_velmont/work-files/link.txt", 404, "404 page not found\n"},
      {"/_velmont/work-files/missing.txt", 404, "No such file\n"},
      {"/_velmont/work-files/folder", 404, "No such file\n"},
      {"/_velmont/work-files/", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    auto w = ts.serve(req("GET", c.target));
    EXPECT_EQ(w.code(), c.status) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }
  auto post = ts.serve(req("POST", "/_velmont/work-files/page.html"));
  EXPECT_EQ(post.code(), 405);
  EXPECT_EQ(post.body(), "method not allowed\n");
}

// A path that is not in its clean form answers as its clean form does, and
// a hidden name is refused however its segments are separated.
TEST_F(Work, WorkFilePathsAnswerAsTheirCleanForm) {
  put("dir/page.html", "<p>");
  put("dir/.hidden/x.txt", "x");
  put("dir/.gitignore", "*.log");
  std::string deep;
  // With the final "x" the path has 257 levels, above the limit of 255, but just 513 bytes, so the
  // depth is what refuses it and not the length.
  for (int i = 0; i < 256; i++) deep += "d/";
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // %5C is a backslash, which counts as a separator: doubled ones and "." segments fall away, and
  // a hidden name behind one is still found. A leading separator and ".." are errors even when the
  // result would stay inside the folder, as "dir\..\dir" would. Those messages repeat the path as
  // it was sent, not its clean form. A suffix such as ":x" belongs to the name, so it doesn't lead
  // to page.html.
  const Case cases[] = {
      {"/_velmont/work-files/dir/page.html", 200, "<p>"},
      {"/_velmont/work-files/dir%5Cpage.html", 200, "<p>"},
      {"/_velmont/work-files/dir%5C%5Cpage.html", 200, "<p>"},
      {"/_velmont/work-files/dir%5C.%5Cpage.html", 200, "<p>"},
      {"/_velmont/work-files/dir/.hidden/x.txt", 404, "404 page not found\n"},
      {"/_velmont/work-files/dir%5C.hidden%5Cx.txt", 404, "404 page not found\n"},
      {"/_velmont/work-files/dir%5C.gitignore", 404, "404 page not found\n"},
      {"/_velmont/work-files/%5Cdir/page.html", 400, "Use a path relative to the work folder: \\dir/page.html\n"},
      {"/_velmont/work-files/dir%5C..%5Cdir/page.html", 400, "Paths can't contain ..: dir\\..\\dir/page.html\n"},
      {"/_velmont/work-files/" + deep + "x", 400,
       "The path is too deep or too long (at most 255 levels and 4096 bytes)\n"},
      {"/_velmont/work-files/dir/page.html:x", 404, "No such file\n"},
  };
  for (const Case& c : cases) {
    auto w = ts.serve(req("GET", c.target));
    EXPECT_EQ(w.code(), c.status) << c.target;
    EXPECT_EQ(w.body(), c.body) << c.target;
  }
}

// A work file served again and again: each change, through the API or on
// disk, is what the very next request answers, with the same headers.
TEST_F(Work, WorkFilesServedAgainAnswerEachChange) {
  put("files/small.bin", "one");
  fs::path outside = ts.dir / "secret.bin";
  std::ofstream(outside) << "secret";
  auto get = [&] { return ts.serve(req("GET", "/_velmont/work-files/files/small.bin")); };
  // Two reads before the first change, so that anything the server keeps from one request to the
  // next is already in use when the changes begin.
  ASSERT_EQ(get().body(), "one");
  ASSERT_EQ(get().body(), "one");

  struct Case {
    const char* name;
    std::function<void()> change;
    int status;
    std::string body;
  };
  // Each case starts from what the one before left on disk, so the order can't be changed. An
  // ASSERT inside a change leaves that lambda and not the test; the checks in the loop still run.
  const Case cases[] = {
      {"written through the API", [&] { ASSERT_EQ(api("PUT", "work/file?path=files/small.bin", "two").code(), 200); },
       200, "two"},
      {"rewritten in place", [&] { put("files/small.bin", "three"); }, 200, "three"},
      {"replaced by a link outside",
       [&] {
         // The file has to go first, because a link can't be created under a name that exists.
         fs::remove(root / "files/small.bin");
         fs::create_symlink(outside, root / "files/small.bin");
       },
       404, "404 page not found\n"},
      {"put back",
       [&] {
         // Removing the link comes first for a reason: put() would otherwise follow it and write
         // "four" into the file outside, and the link would stay.
         fs::remove(root / "files/small.bin");
         put("files/small.bin", "four");
       },
       200, "four"},
      {"its folder replaced",
       [&] {
         // The whole folder moves away and put() makes a new one under the old name. The file's
         // address is unchanged and "five" is as long as "four", so neither the path nor the size
         // gives the change away.
         fs::rename(root / "files", root / "old");
         put("files/small.bin", "five");
       },
       200, "five"},
      {"removed through the API", [&] { ASSERT_EQ(api("DELETE", "work/file?path=files/small.bin").code(), 200); }, 404,
       "No such file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto w = get();
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.body(), c.body);
    if (c.status == 200) {
      EXPECT_EQ(w.sentHeader().Get("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(w.sentHeader().Get("Content-Type"), "application/octet-stream");
      EXPECT_EQ(w.sentHeader().Get("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(w.sentHeader().Get("Cache-Control"), "no-cache");
    }
  }
}

// --- on the object store ----------------------------------------------------------

std::string fakeScript() { return testkit::SourcePath("src/workfs/testdata/fake_s3.py"); }

// Repeats the disk setup and then connects a fake object store. One store with one bucket and
// prefix serves the whole suite, while the server and the disk folder are new for each test, so
// tests here do best to use different paths.
class WorkS3 : public Work {
 protected:
  // Runs once before the first test of the suite. The bucket name and the two keys must be the
  // ones that the constructor below sends as storage settings.
  static void SetUpTestSuite() { fake = new workfs::testing::FakeS3(fakeScript(), "AK", "SK", {"b"}); }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  // The base constructor has already opened the project, so the store can be connected through the
  // ordinary settings route. Path-style addressing puts the bucket into the path instead of the
  // host name, so the endpoint's own host serves as it is.
  WorkS3() {
    std::string body = R"({"s3":{"endpoint":")" + fake->Endpoint() +
                       R"(","bucket":"b","prefix":"work-api","access_key":"AK","secret_key":"SK","path_style":true}})";
    auto w = api("PUT", "settings/storage", body);
    // EXPECT and not ASSERT, because googletest's fatal checks can't be used in a constructor.
    EXPECT_EQ(w.code(), 200) << w.body();
  }
  // The handler of a server deployment (whose requests the guard of this
  // build refuses), with the object store as the whole work folder.
  http::Recorder server(const std::string& method, const std::string& target, const std::string& body = "") {
    // Set for the length of one handler call and put back before returning, so requests sent
    // through the chain afterwards are treated as a single computer's again.
    view.C().cfg->Server = true;
    http::Request r = req(method, target, body);
    auth::User member;
    member.id = "u1";
    member.role = "member";
    r.ctx = base::Context::WithValue(r.ctx, auth::kUserKey, member);
    http::Recorder w;
    if (base::HasPrefix(target, "/_velmont/api/work/")) {
      // apiWork expects the route without its prefix, for instance "file"; the query is read from
      // the request itself.
      apiWork(view, w, r, r.path.substr(std::string("/_velmont/api/work/").size()));
    } else {
      handleWorkFile(view, w, r);
    }
    view.C().cfg->Server = false;
    return w;
  }
  static workfs::testing::FakeS3* fake;
};
// A static data member that isn't inline needs this one definition outside the class; the store
// itself is created in SetUpTestSuite.
workfs::testing::FakeS3* WorkS3::fake = nullptr;

TEST_F(WorkS3, ShareLinksLastTheClampedDays) {
  put("a.txt", "share me");
  struct Case {
    const char* days;
    double answered;
    const char* expires;  // X-Amz-Expires of the address
  };
  // Zero, negative and longer values all become 7 days, the longest life a signed S3 address can
  // have: 7 x 86400 = 604800 seconds. Half a day is 43200. For 0.01 the product is 864 seconds,
  // which is raised to 3600, while the answer still reports the 0.01 that was asked for.
  const Case cases[] = {
      {"0", 7, "X-Amz-Expires=604800"},
      {"-1", 7, "X-Amz-Expires=604800"},
      {"30", 7, "X-Amz-Expires=604800"},
      {"0.5", 0.5, "X-Amz-Expires=43200"},
      {"2", 2, "X-Amz-Expires=172800"},
      // Less than an hour still lasts one, not the longest.
      {"0.01", 0.01, "X-Amz-Expires=3600"},
  };
  for (const Case& c : cases) {
    // The number is pasted in as text, so it reaches the handler as a JSON number exactly as
    // written in the table.
    auto w = api("POST", "work/link", std::string(R"({"path":"a.txt","days":)") + c.days + "}");
    ASSERT_EQ(w.code(), 200) << c.days << " " << w.body();
    auto v = bodyOf(w).as_object();
    // Converted because the JSON parser reads "7" as an integer and "0.5" as a double; the
    // conversion accepts both.
    EXPECT_EQ(v.at("expires_in_days").to_number<double>(), c.answered) << c.days;
    EXPECT_NE(std::string(v.at("url").as_string()).find(c.expires), std::string::npos) << v.at("url");
  }
  // A folder has no object to lead to.
  put("docs/b.txt", "inside");
  auto w = api("POST", "work/link", R"({"path":"docs"})");
  EXPECT_EQ(w.code(), 400) << w.body();
  EXPECT_EQ(bodyOf(w).at("error"), "docs is a directory");
}

TEST_F(WorkS3, AServerDeploymentReadsThroughTheStore) {
  auto w = server("PUT", "/_velmont/api/work/file?path=docs/r.txt", "in the store");
  ASSERT_EQ(w.code(), 200) << w.body();
  // In a server deployment the write goes to the store and leaves no copy in the folder on disk.
  EXPECT_FALSE(fs::exists(root / "docs"));

  auto redirect = server("GET", "/_velmont/api/work/file?path=docs/r.txt");
  // The bytes don't pass through the server: the client is sent to a signed address that lasts an
  // hour. The redirect carries the ETag itself, so the client still learns the version to use in a
  // later write condition.
  EXPECT_EQ(redirect.code(), 302);
  EXPECT_NE(redirect.sentHeader().Get("Location").find("X-Amz-Expires=3600"), std::string::npos);
  EXPECT_EQ(redirect.sentHeader().Get("ETag"), "\"" + std::string(bodyOf(w).at("etag").as_string()) + "\"");

  // With proxy=1 the server fetches the bytes and answers them itself, with the same plain content
  // type as on disk.
  auto proxied = server("GET", "/_velmont/api/work/file?path=docs/r.txt&proxy=1");
  EXPECT_EQ(proxied.code(), 200);
  EXPECT_EQ(proxied.body(), "in the store");
  EXPECT_EQ(proxied.sentHeader().Get("Content-Type"), "application/octet-stream");

  auto url = server("POST", "/_velmont/api/work/upload-url", R"({"path":"docs/n.txt","new":true})");
  ASSERT_EQ(url.code(), 200) << url.body();
  EXPECT_FALSE(std::string(bodyOf(url).at("url").as_string()).empty());
  // The upload goes straight to the store, so the store has to check the condition. The uploader
  // must send this header along with its request.
  EXPECT_EQ(bodyOf(url).at("headers").at("If-None-Match").as_string(), "*");

  auto file = server("GET", "/_velmont/work-files/docs/r.txt");
  EXPECT_EQ(file.code(), 302);
  // The signed address in the Location runs out after an hour, so the browser has to ask again
  // before it reuses the redirect.
  EXPECT_EQ(file.sentHeader().Get("Cache-Control"), "no-cache");
  EXPECT_NE(file.sentHeader().Get("Location").find("X-Amz-Expires=3600"), std::string::npos);
  // The file is looked up before any redirect is made, so a missing one gets the server's own 404
  // and not an error from the store.
  auto missing = server("GET", "/_velmont/work-files/docs/none.txt");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(missing.body(), "No such file\n");

  // Previews of a server deployment are for signed-in members only.
  view.C().cfg->Server = true;
  http::Recorder anonymous;
  // Unlike the requests that server() makes, this one has no user in its context, and that alone
  // turns the redirect above into a 403.
  http::Request r = req("GET", "/_velmont/work-files/docs/r.txt");
  handleWorkFile(view, anonymous, r);
  view.C().cfg->Server = false;
  EXPECT_EQ(anonymous.code(), 403);
  EXPECT_EQ(anonymous.body(), "Your role doesn't allow this; ask an admin\n");
}

}  // namespace
}  // namespace pelmar::server::work
