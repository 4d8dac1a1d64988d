// Chunked uploads through the whole request chain, with a signed-in user put
// into the request context as a server deployment's access check would.
#include "server/work/chunks.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "auth/user.h"
#include "base/file.h"
#include "base/json.h"
#include "chunkup/chunkup.h"
#include "server/project/tables.h"
#include "server/test_util.h"
#include "server/work/work_api.h"

namespace pelmar::server::work {
namespace {

using namespace std::chrono_literals;
using testing::apiRequest;
using testing::TestServer;
namespace fs = std::filesystem;

// Requests made with req and serve run the whole route chain, while view is the project's server
// state for the tests that call takeChunk directly.
class Chunks : public ::testing::Test {
 protected:
  Chunks()
      : ts([](Registry& reg) {
          registerCore(reg);
          registerProjectSteps(reg);
          registerWorkFolder(reg);
        }) {
    view = ts.readyProject("shop");
  }
  ~Chunks() override {
    // The hook is a function-level static shared by the whole process, so a fake left in place by
    // one test would decide the free space for the next.
    chunkFreeDisk() = [](const std::string& p) { return freeDisk(p); };
  }

  // A request of the user (none when user is empty) to the open project.
  http::Request req(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& user = "u1") {
    http::Request r = apiRequest(method, "/_velmont/api/" + path, body);
    r.header.Set("X-Pelmar-Project", "shop");
    // With an empty user the context carries no user at all, which is the case apiChunks answers
    // with 401.
    if (!user.empty()) {
      auth::User u;
      u.id = user;
      u.name = "Ann";
      u.role = "member";
      r.ctx = base::Context::WithValue(r.ctx, auth::kUserKey, u);
    }
    return r;
  }
  http::Recorder serve(http::Request r) { return ts.serve(std::move(r)); }

  // Starts an upload of total bytes for the user; its id.
  std::string start(int64_t total, const std::string& user = "u1") {
    auto w = serve(req("POST", "chunks", "{\"size\":" + std::to_string(total) + "}", user));
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value. After a failed start the test goes on.
    EXPECT_EQ(w.code(), 200) << w.body();
    auto v = base::json::Parse(w.body());
    return v.ok() ? std::string(v->at("id").as_string()) : "";
  }
  // The offset goes into the query as it is, so a caller must escape a character such as the plus
  // sign itself.
  http::Recorder put(const std::string& id, const std::string& offset, const std::string& body) {
    return serve(req("PUT", "chunks/" + id + "?offset=" + offset, body));
  }
  // Asks the disk rather than the GET route, so a check of what was stored doesn't lean on the
  // code under test.
  int64_t held(const std::string& id) {
    return static_cast<int64_t>(fs::file_size(ts.dir / "chunks" / (id + ".part")));
  }

  TestServer ts;
  Server view;
};

// An answer that isn't a JSON object with an error member comes back whole, so a failed comparison
// shows what the server really sent.
std::string errorOf(const http::Recorder& w) {
  auto v = base::json::Parse(w.body());
  return v.ok() && v->is_object() && v->as_object().contains("error") ? std::string(v->at("error").as_string())
                                                                      : w.body();
}

TEST_F(Chunks, WithoutAUserEveryRouteIsRefused) {
  // The upload is real and started by a signed-in user, so the refusals below can't come from a
  // missing upload. DELETE gets 401 and not 405 because the user is looked at before the id and
  // the method.
  std::string id = start(10);
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"POST", "chunks"},
                                                                              {"GET", "chunks/" + id},
                                                                              {"PUT", "chunks/" + id + "?offset=0"},
                                                                              {"DELETE", "chunks/" + id}}) {
    auto w = serve(req(method, path, "{\"size\":1}", ""));
    EXPECT_EQ(w.code(), 401) << method << " " << path;
    EXPECT_EQ(errorOf(w), "Your role doesn't allow this; ask an admin");
  }
}

TEST_F(Chunks, StartWritesPrivateFilesAndAnswersTheId) {
  // Zero is a valid size: startUpload refuses only negative ones.
  auto w = serve(req("POST", "chunks", "{\"Size\":0}"));
  ASSERT_EQ(w.code(), 200) << w.body();
  auto v = base::json::Parse(w.body());
  ASSERT_TRUE(v.ok());
  std::string id(v->at("id").as_string());
  EXPECT_TRUE(chunkup::ValidID(id)) << id;
  // Written as a number and not as kChunkSize, so that a change of the piece size told to clients
  // shows up here.
  EXPECT_EQ(v->at("chunk").as_int64(), 8388608);

  struct stat st;
  ASSERT_EQ(::stat((ts.dir / "chunks").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* ext : {".json", ".part"}) {
    ASSERT_EQ(::stat((ts.dir / "chunks" / (id + ext)).c_str(), &st), 0) << ext;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
  }
  auto meta = base::ReadFile(ts.dir / "chunks" / (id + ".json"));
  ASSERT_TRUE(meta.ok());
  // The creation time varies, so only the text around it is compared. The test thereby fixes the
  // order of the members and a time written in UTC.
  EXPECT_TRUE(base::HasPrefix(*meta, "{\"owner\":\"u1\",\"total\":0,\"created\":\"")) << *meta;
  EXPECT_TRUE(base::HasSuffix(*meta, "Z\"}")) << *meta;

  // An empty upload is finished at once.
  auto taken = takeChunk(view, req("POST", "work/from-chunk"), id);
  // The data file is created empty, so its 0 bytes already equal the total and no PUT is needed
  // before the take.
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  EXPECT_EQ(taken->total, 0);
}

TEST_F(Chunks, StartRefusals) {
  // With 1 GiB free and the margin of 536870912 taken off, 536870912 bytes may be announced.
  // 629145600 is over that, the exact limit passes, and the largest int64 is refused without
  // overflow because the margin is subtracted from the free space, not added to the size.
  chunkFreeDisk() = [](const std::string&) { return int64_t{1} << 30; };
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"{\"size\":-1}", 400, "A size is required"},
      {"not json", 400, "A size is required"},
      {"{\"size\":\"12\"}", 400, "A size is required"},
      {"{\"size\":629145600}", 507, "Not enough disk on the server: needs 600.0 MB, only 1.0 GB free"},
      {"{\"size\":536870912}", 200, ""},  // exactly the margin left over
      {"{\"size\":9223372036854775807}", 507, "Not enough disk on the server: needs 8589934592.0 GB, only 1.0 GB free"},
  };
  for (const Case& c : cases) {
    auto w = serve(req("POST", "chunks", c.body));
    EXPECT_EQ(w.code(), c.status) << c.body;
    if (c.status != 200) {
      EXPECT_EQ(errorOf(w), c.message) << c.body;
    }
  }
  // An unknown free space skips the test.
  chunkFreeDisk() = [](const std::string&) { return int64_t{-1}; };
  // The size is 1 TiB, which the free space test would refuse for any volume with less room; a
  // negative answer from the hook turns that test off.
  EXPECT_EQ(serve(req("POST", "chunks", "{\"size\":1099511627776}")).code(), 200);
}

TEST_F(Chunks, PiecesMustFollowOnAndFitTheUpload) {
  // After the first piece the upload holds 5 of 10 bytes, so each case below has offset 5 as the
  // right one and room for 5 more.
  std::string id = start(10);
  EXPECT_EQ(put(id, "0", "hello").body(), "{\"size\":5}\n");

  struct Case {
    const char* name;
    std::string offset;
    std::string body;
    int64_t declared;  // -2: the body's own length, -1: none
    int status;
    std::string message;
  };
  // Declared, "world!" is refused before the file is opened, as 5 + 6 exceeds 10. Undeclared, its
  // first 5 bytes are appended, one further byte is found, and the file is cut back to 5. "wo"
  // declared as 5 is appended as 2 bytes and cut back likewise.
  const Case cases[] = {
      {"offset behind", "3", "lo", -2, 409, "Offset mismatch: the server has 5"},
      {"offset ahead", "7", "lo", -2, 409, "Offset mismatch: the server has 5"},
      {"offset not a number", "5x", "lo", -2, 409, "Offset mismatch: the server has 5"},
      {"no offset", "", "lo", -2, 409, "Offset mismatch: the server has 5"},
      {"past the total", "5", "world!", -2, 400, "This chunk is too big"},
      {"over 64 MiB declared", "5", "x", 67108865, 400, "This chunk is too big"},
      {"body shorter than declared", "5", "wo", 5, 400, "This chunk was incomplete; send it again"},
      {"undeclared and past the total", "5", "world!", -1, 400, "This chunk is too big"},
  };
  for (const Case& c : cases) {
    // An empty offset leaves out the whole query, so the server sees no parameter.
    http::Request r = req("PUT", "chunks/" + id + (c.offset.empty() ? "" : "?offset=" + c.offset), c.body);
    if (c.declared != -2) r.contentLength = c.declared;
    auto w = serve(std::move(r));
    EXPECT_EQ(w.code(), c.status) << c.name;
    EXPECT_EQ(errorOf(w), c.message) << c.name;
    // This also keeps the cases independent: each one needs the upload to stand at 5 bytes again.
    EXPECT_EQ(held(id), 5) << c.name;  // the data file is as it was
  }

  auto g = serve(req("GET", "chunks/" + id));
  EXPECT_EQ(g.body(), "{\"size\":5,\"total\":10}\n");

  // %2B5 arrives as +5, since a bare plus in a query would be read as a space, and parseOffset
  // drops one leading plus. Without a declared length the piece is still accepted: it fills the
  // room of 5 exactly and the probe for one more byte finds the end.
  http::Request undeclared = req("PUT", "chunks/" + id + "?offset=%2B5", "world");
  undeclared.contentLength = -1;
  EXPECT_EQ(serve(std::move(undeclared)).body(), "{\"size\":10}\n");
  auto data = base::ReadFile(ts.dir / "chunks" / (id + ".part"));
  EXPECT_EQ(data.value_or(""), "helloworld");

  // The user owns this upload, so the request passes the 401 and 404 checks and reaches the method
  // test at the end of apiChunks.
  auto d = serve(req("DELETE", "chunks/" + id));
  EXPECT_EQ(d.code(), 405);
  EXPECT_EQ(errorOf(d), "Your role doesn't allow this; ask an admin");
}

TEST_F(Chunks, UploadsThatAreNotTheUsers) {
  std::string id = start(10);
  const std::string missing = "c" + std::string(24, '0');
  struct Case {
    std::string method, path, user;
  };
  const Case cases[] = {
      {"GET", "chunks/" + id, "u2"},      {"PUT", "chunks/" + id + "?offset=0", "u2"}, {"GET", "chunks", "u1"},
      {"GET", "chunks/" + missing, "u1"}, {"GET", "chunks/C" + id.substr(1), "u1"},
  };
  // Another user's upload, an empty id, an unknown id and an altered one must give the same status
  // and text, so that the answer doesn't tell whether an upload exists.
  for (const Case& c : cases) {
    auto w = serve(req(c.method, c.path, "x", c.user));
    EXPECT_EQ(w.code(), 404) << c.path;
    EXPECT_EQ(errorOf(w), "No such upload (expired? upload again)") << c.path;
  }
  // The PUT by u2 had a fitting offset and a body of one byte, so a size of 0 shows that the owner
  // check came before the append.
  EXPECT_EQ(held(id), 0);
  // Slashes around the id are dropped.
  EXPECT_EQ(serve(req("GET", "chunks/" + id + "/")).code(), 200);
}

TEST_F(Chunks, StaleUploadsGoWhenTheNextStarts) {
  std::string old = start(10);
  // 25 hours is past the limit of 24. Both files are set back because sweep judges each folder
  // entry by its own modification time.
  struct timeval times[2] = {{::time(nullptr) - 25 * 3600, 0}, {::time(nullptr) - 25 * 3600, 0}};
  for (const char* ext : {".json", ".part"}) ASSERT_EQ(::utimes((ts.dir / "chunks" / (old + ext)).c_str(), times), 0);
  // Starting an upload is what runs the sweep; it happens before the new files are made.
  std::string fresh = start(10);
  EXPECT_EQ(serve(req("GET", "chunks/" + old)).code(), 404);
  EXPECT_EQ(serve(req("GET", "chunks/" + fresh)).code(), 200);
  EXPECT_FALSE(fs::exists(ts.dir / "chunks" / (old + ".part")));
}

TEST_F(Chunks, TakeHandsOverOnlyAFinishedUploadOfTheUser) {
  std::string id = start(4);
  ASSERT_EQ(put(id, "0", "ab").code(), 200);

  auto early = takeChunk(view, req("POST", "work/from-chunk"), id);
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().Message(), "The upload isn't finished");
  // The refused take must leave the data in place, or the piece at offset 2 below would not fit.
  EXPECT_EQ(held(id), 2);  // nothing deleted

  ASSERT_EQ(put(id, "2", "cd").code(), 200);
  auto other = takeChunk(view, req("POST", "work/from-chunk", "", "u2"), id);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Message(), "No such upload (expired? upload again)");
  auto nobody = takeChunk(view, req("POST", "work/from-chunk", "", ""), id);
  EXPECT_FALSE(nobody.ok());

  auto taken = takeChunk(view, req("POST", "work/from-chunk"), id);
  ASSERT_TRUE(taken.ok()) << taken.error().Message();
  EXPECT_EQ(taken->total, 4);
  EXPECT_EQ(base::ReadFile(taken->path).value_or(""), "abcd");
  // Handed over once: a second consumer before the first is done gets nothing.
  auto twice = takeChunk(view, req("POST", "work/from-chunk"), id);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().Message(), "No such upload (expired? upload again)");
  // The refused second take must not disturb the file the first consumer is still reading.
  EXPECT_EQ(base::ReadFile(taken->path).value_or(""), "abcd");
  // Until cleanup runs the consumer may use taken->path; afterwards both the data and its
  // description are gone.
  taken->cleanup();
  EXPECT_FALSE(fs::exists(ts.dir / "chunks" / (id + ".part")));
  EXPECT_FALSE(fs::exists(ts.dir / "chunks" / (id + ".json")));
  auto again = takeChunk(view, req("POST", "work/from-chunk"), id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "No such upload (expired? upload again)");
}

// A body that tells when it is first read and then waits to be let go.
class HeldBody : public base::Reader {
 public:
  explicit HeldBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock<std::mutex> lock(mu_);
    // The flag is set before the wait below, so a test thread learns that the read has begun while
    // the read itself is still held.
    if (!reading_) {
      reading_ = true;
      cv_.notify_all();
    }
    // Waiting gives up the mutex, which lets waitReading and release in. released_ stays true, so
    // later reads, such as the probe for one more byte, pass straight through.
    cv_.wait(lock, [&] { return released_; });
    // Once the data is used up k is 0, which the reader takes as the end of the body.
    size_t k = std::min(n, data_.size() - off_);
    std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }
  bool waitReading(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns at once if the read has already begun, and false if the time runs out first.
    return cv_.wait_for(lock, d, [&] { return reading_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    // The flag is kept, so a release that comes before the first read isn't lost.
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  size_t off_ = 0;
  bool reading_ = false;
  bool released_ = false;
};

TEST_F(Chunks, TwoPiecesAtOnceNeverBothAppend) {
  std::string id = start(10);
  auto piece = [&](std::shared_ptr<HeldBody> body) {
    http::Request r = req("PUT", "chunks/" + id + "?offset=0", "");
    // requestBody prefers the text form, so it must be cleared for the held stream to be read at
    // all.
    r.bodyText.reset();
    r.body = body;
    r.contentLength = 5;
    return r;
  };
  auto first = std::make_shared<HeldBody>("aaaaa");
  auto second = std::make_shared<HeldBody>("bbbbb");
  // Each recorder is written by its own thread and may be looked at only after the joins.
  http::Recorder w1, w2;
  std::thread t1([&] { w1 = serve(piece(first)); });
  // A first read means that this request has passed the offset test and holds the upload's lock,
  // so the second request starts while the first is mid-piece.
  ASSERT_TRUE(first->waitReading(10s));
  std::thread t2([&] { w2 = serve(piece(second)); });
  // The second piece must wait for the first; had it passed the offset test
  // already it would start reading its body now.
  bool secondRead = second->waitReading(300ms);
  first->release();
  // Released too, though it should never be read: if the lock failed, its thread would otherwise
  // block forever and the join with it.
  second->release();
  t1.join();
  t2.join();
  EXPECT_FALSE(secondRead);
  EXPECT_EQ(w1.code(), 200);
  // By the time the second request gets the lock the file holds 5 bytes, so its offset 0 no longer
  // matches.
  EXPECT_EQ(w2.code(), 409);
  EXPECT_EQ(errorOf(w2), "Offset mismatch: the server has 5");
  EXPECT_EQ(base::ReadFile(ts.dir / "chunks" / (id + ".part")).value_or(""), "aaaaa");
}

TEST(FmtBytes, Units) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // KB are whole numbers cut off, so 1048575 gives 1023. MB and GB are rounded to one decimal
  // after the unit is chosen, which is why one byte below 1 GiB reads 1024.0 MB and not 1.0 GB.
  const Case cases[] = {
      {0, "0 KB"},
      {1023, "0 KB"},
      {1048575, "1023 KB"},
      {1048576, "1.0 MB"},
      {629145600, "600.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {1610612736, "1.5 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmtBytes(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace pelmar::server::work
