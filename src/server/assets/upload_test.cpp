/*
 * Drives POST local/upload through a test server and checks the answer together with what lies in
 * the store's directory afterwards. The fixture builds multipart requests around the boundary
 * B0und: small ones as a string, large ones from a reader that makes its bytes on demand. Refusals
 * and failures are followed by a listing of the directory, since a leftover temporary file would
 * not show in the answer.
 */
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "base/codec.h"
#include "base/file.h"
#include "server/assets/uploaded.h"
#include "server/test_util.h"

namespace pelmar::server::assets {
namespace {

namespace fs = std::filesystem;
using testing::TestServer;

// 200 * 1024 * 1024, the same as kMaxFileBytes in upload.cpp. That constant sits in an unnamed
// namespace, out of reach from here, so a new limit has to be set in both places.
constexpr int64_t kMax = 209715200;

// A form body made as it is read: a head, size bytes of a pattern, a tail,
// so that uploads of hundreds of megabytes need no memory in the test.
class formBody : public base::Reader {
 public:
  formBody(std::string head, int64_t size, std::string tail)
      : head_(std::move(head)), size_(size), tail_(std::move(tail)) {}
  // Fills buf across the borders of the three pieces and returns 0 once off_ reaches the total,
  // which the upload takes as the end. With a head of 100 bytes, a size of 1000, a tail of 13 and
  // n = 512, the calls return 512 (100 of head, 412 of pattern), 512, 89 (76 of pattern, 13 of
  // tail) and 0.
  base::Result<size_t> Read(char* buf, size_t n) override {
    const int64_t total = static_cast<int64_t>(head_.size()) + size_ + static_cast<int64_t>(tail_.size());
    size_t got = 0;
    while (got < n && off_ < total) {
      const int64_t h = static_cast<int64_t>(head_.size());
      if (off_ < h) {
        buf[got++] = head_[off_++];
      } else if (off_ < h + size_) {
        const size_t c = static_cast<size_t>(std::min<int64_t>(n - got, h + size_ - off_));
        // A run of one letter cannot hold the line break and dashes of a boundary, so the part
        // ends where the tail begins.
        std::memset(buf + got, 'z', c);
        got += c;
        off_ += static_cast<int64_t>(c);
      } else {
        buf[got++] = tail_[off_ - h - size_];
        ++off_;
      }
    }
    return got;
  }

 private:
  std::string head_;
  int64_t size_;
  std::string tail_;
  int64_t off_ = 0;
};

// Without a type the Content-Type line is left out, which makes the handler work the type out. The
// file name goes in unescaped, so it must hold no quote. The first 9 characters are the boundary
// line, which a case below cuts off with substr(9).
std::string fileHead(const std::string& filename, const std::string& type = "") {
  std::string h = "--B0und\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n";
  if (!type.empty()) h += "Content-Type: " + type + "\r\n";
  return h + "\r\n";
}
// The leading line break belongs to the boundary and not to the file, so it does not count towards
// the stored size.
const std::string kTail = "\r\n--B0und--\r\n";
const std::string kFormType = "multipart/form-data; boundary=B0und";

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    view = ts.readyProject("shop");
    fs::create_directories(view.P().ws.Dir);
  }

  http::Request request(std::string body, const std::string& type = kFormType, const std::string& project = "shop") {
    http::Request r = testing::apiRequest("POST", "/_velmont/api/local/upload", std::move(body));
    if (!type.empty()) r.header.Set("Content-Type", type);
    if (!project.empty()) r.header.Set("X-Pelmar-Project", project);
    return r;
  }
  http::Recorder upload(const std::string& filename, const std::string& type, const std::string& content) {
    return ts.serve(request(fileHead(filename, type) + content + kTail));
  }
  // The handler takes r.body when there is one and the text otherwise. No length is declared here,
  // so a file that is too big is noticed while its bytes are counted.
  http::Recorder stream(std::string head, int64_t size, std::string tail) {
    http::Request r = request("");
    r.bodyText.reset();
    r.body = std::make_shared<formBody>(std::move(head), size, std::move(tail));
    return ts.serve(r);
  }
  static boost::json::object answer(const http::Recorder& w) {
    boost::json::value v = boost::json::parse(w.body());
    return v.is_object() ? v.as_object() : boost::json::object{};
  }
  static std::string errorOf(const http::Recorder& w) {
    auto o = answer(w);
    return o.contains("error") ? std::string(o.at("error").as_string()) : w.body();
  }
  // Asset files in the store (temporary files included).
  std::vector<std::string> stored() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ts.dir / "assets", ec)) names.push_back(e.path().filename().string());
    return names;
  }

  TestServer ts{[](Registry& r) { registerAssets(r); }};
  Server view;
};

TEST_F(Upload, StoresTheFileByItsContent) {
  // The content holds a line break and then --B0und, the start of a real boundary line, followed
  // by more letters. The reader has to keep it as data; the comparison with the file on disk below
  // shows that nothing was cut.
  const std::string png = "\x89PNG\r\n\x1a\n-- a picture\r\n--B0undary-ish";
  const std::string digits = base::SHA256Hex(png).substr(0, 32);

  auto first = upload("Shot.PNG", "image/png", png);
  ASSERT_EQ(first.code(), 200) << first.body();
  auto a = answer(first);
  EXPECT_EQ(a.at("url").as_string(), "/_pelmar/uploaded/" + digits + ".png");
  EXPECT_EQ(a.at("path"), a.at("url"));
  EXPECT_EQ(a.at("size"), static_cast<int64_t>(png.size()));
  EXPECT_EQ(a.at("content_type").as_string(), "image/png");
  EXPECT_EQ(a.at("existed"), false);
  EXPECT_EQ(*base::ReadFile(ts.dir / "assets" / (digits + ".png")), png);

  auto again = upload("other.png", "image/png", png);
  ASSERT_EQ(again.code(), 200) << again.body();
  EXPECT_EQ(answer(again).at("url"), a.at("url"));
  EXPECT_EQ(answer(again).at("existed"), true);

  // The recorded type: the part's own, else the name's, else the content's;
  // only the last element of the name counts, and only for its extension.
  struct Case {
    const char *filename, *type, *content, *ext, *recorded;
  } cases[] = {
      {"photo.jpg", "application/octet-stream", "\xff\xd8\xff\xe0 jpeg", ".jpg", "image/jpeg"},
      {"photo.JPG", "", "\xff\xd8\xff\xe0 jpeg 2", ".jpg", "image/jpeg"},
      {"../../x.png", "image/png", "climbing", ".png", "image/png"},
      {"blob", "", "GIF89a...", ".gif", "image/gif"},
      {"notes", "text/x-unknown-type", "plain", "", "text/x-unknown-type"},
  };
  // blob has neither a type nor an extension, so the sniffed image/gif supplies both the type and
  // .gif. application/octet-stream counts as no type, which lets photo.jpg fall back to its name.
  for (const Case& c : cases) {
    auto w = upload(c.filename, c.type, c.content);
    ASSERT_EQ(w.code(), 200) << c.filename << ": " << w.body();
    auto got = answer(w);
    EXPECT_EQ(got.at("url").as_string(), "/_pelmar/uploaded/" + base::SHA256Hex(c.content).substr(0, 32) + c.ext)
        << c.filename;
    EXPECT_EQ(got.at("content_type").as_string(), c.recorded) << c.filename;
  }
  EXPECT_FALSE(fs::exists(ts.dir / "x.png"));
  EXPECT_FALSE(fs::exists(ts.dir.parent_path() / "x.png"));

  // What is stored is served back as the address says.
  auto served =
      ts.serve(testing::localRequest("GET", "/_velmont/uploaded/" + std::string(a.at("url").as_string()).substr(18)));
  EXPECT_EQ(served.code(), 200);
  EXPECT_EQ(served.body(), png);
}

TEST_F(Upload, RefusesWhatIsNoUpload) {
  std::string manyParts;
  // A part here is 13 bytes with no headers and no content, 130,000 bytes in all, far below the
  // body limit. The 400 thus comes from the multipart reader giving up, not from the size.
  for (int i = 0; i < 10000; ++i) manyParts += "--B0und\r\n\r\n\r\n";
  struct Case {
    const char* what;
    std::string body, type;
    int status;
    std::string error;
  } cases[] = {
      {"not multipart", "{\"file\":1}", "application/json", 400, "Upload as multipart with the field name file"},
      {"no boundary", fileHead("a.png") + "x" + kTail, "multipart/form-data", 400,
       "Upload as multipart with the field name file"},
      {"no file field",
       "--B0und\r\nContent-Disposition: form-data; name=\"other\"; filename=\"a.png\"\r\n\r\nx" + kTail, kFormType, 400,
       "Upload as multipart with the field name file"},
      {"a file field that is no file", "--B0und\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx" + kTail,
       kFormType, 400, "Upload as multipart with the field name file"},
      {"a 1 MiB part head",
       "--B0und\r\nX-Pad: " + std::string(1 << 20, 'p') + "\r\n" + fileHead("a.png").substr(9) + "x" + kTail, kFormType,
       400, "Upload as multipart with the field name file"},
      {"10,000 empty parts before the file", manyParts + fileHead("a.png") + "x" + kTail, kFormType, 400,
       "Upload as multipart with the field name file"},
      {"an empty file", fileHead("a.png") + kTail, kFormType, 400, "The file is empty"},
      {"cut inside the file", fileHead("a.png") + "half a picture", kFormType, 400,
       "multipart: the body ends inside a part"},
      {"the boundary without its line break", fileHead("a.png") + "x--B0und--\r\n", kFormType, 400,
       "multipart: the body ends inside a part"},
  };
  // The two broken bodies at the end reach failRead, which passes on the reader's own message. In
  // "x--B0und--" the line break before the dashes is missing, so it is read as content and the
  // part stays open.
  for (const Case& c : cases) {
    auto w = ts.serve(request(c.body, c.type));
    EXPECT_EQ(w.code(), c.status) << c.what;
    EXPECT_EQ(errorOf(w), c.error) << c.what;
  }
  EXPECT_TRUE(stored().empty());

  // Without a project there is nowhere to upload to.
  auto none = ts.serve(request(fileHead("a.png") + "x" + kTail, kFormType, ""));
  // The project is checked before the form is read, so even a well-formed upload gets the 409.
  EXPECT_EQ(none.code(), 409);
  EXPECT_EQ(errorOf(none), "No project is open, so there's nowhere to upload to");
  EXPECT_TRUE(stored().empty());
}

TEST_F(Upload, AtMost200MBEach) {
  // Head and tail push the body over 200 MiB, which the extra 1 MiB of the body limit allows for.
  auto exact = stream(fileHead("big.bin"), kMax, kTail);
  ASSERT_EQ(exact.code(), 200) << exact.body();
  EXPECT_EQ(answer(exact).at("size"), kMax);
  // The 18 characters cut off are /_pelmar/uploaded/, which leaves the file name.
  EXPECT_EQ(fs::file_size(ts.dir / "assets" / (std::string(answer(exact).at("url").as_string()).substr(18))),
            static_cast<uintmax_t>(kMax));

  // One byte more; a body past the form's limit; a body that says it is.
  auto over = stream(fileHead("big.bin"), kMax + 1, kTail);
  // This body still fits the form's limit, so it is the store's limit per file that refuses it.
  EXPECT_EQ(over.code(), 413);
  EXPECT_EQ(errorOf(over), "File too large: at most 200 MB each");
  auto body = stream(fileHead("big.bin"), 2 * kMax, "");
  EXPECT_EQ(body.code(), 413);
  EXPECT_EQ(errorOf(body), "File too large: at most 200 MB each");
  http::Request said = request(fileHead("a.png") + "x" + kTail);
  // The real body is a few bytes; the declared length alone is refused, before reading starts.
  said.contentLength = 2 * kMax;
  auto lying = ts.serve(said);
  EXPECT_EQ(lying.code(), 413);
  EXPECT_EQ(errorOf(lying), "File too large: at most 200 MB each");
  EXPECT_EQ(stored().size(), 1u);  // only the first, and no temporary file
}

// The store fills up part-way through a file (the process may write files
// of at most 4 MiB, as a full disk would stop it): the upload answers the
// write's failure and leaves neither the file nor a piece of it behind.
TEST_F(Upload, AStoreThatFillsUpKeepsNothing) {
  struct fileSizeLimit {
    rlimit saved{};
    void (*savedSignal)(int) = SIG_DFL;
    explicit fileSizeLimit(rlim_t bytes) {
      ::getrlimit(RLIMIT_FSIZE, &saved);
      savedSignal = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the process
      rlimit lower = saved;
      // Just the soft limit goes down: an unprivileged process cannot raise a lowered hard limit
      // again.
      lower.rlim_cur = bytes;
      ::setrlimit(RLIMIT_FSIZE, &lower);
    }
    ~fileSizeLimit() {
      ::setrlimit(RLIMIT_FSIZE, &saved);
      // Restored after the limit, so that no write meets the low limit while the signal's default
      // action, which ends the process, is back in force.
      std::signal(SIGXFSZ, savedSignal);
    }
  };
  {
    fileSizeLimit limit(4 << 20);
    auto full = stream(fileHead("big.bin"), 6 << 20, kTail);
    // 6 MiB against a limit of 4 MiB. The part itself reads without failure and the error is not
    // kTooLarge, so the handler's last branch answers 500 with the store's message.
    EXPECT_EQ(full.code(), 500) << full.body();
    EXPECT_NE(errorOf(full).find("write "), std::string::npos) << full.body();
  }
  EXPECT_EQ(stored(), std::vector<std::string>{});
  // With room again, the same file is stored.
  auto again = stream(fileHead("big.bin"), 6 << 20, kTail);
  ASSERT_EQ(again.code(), 200) << again.body();
  EXPECT_EQ(answer(again).at("size"), 6 << 20);
  EXPECT_EQ(stored().size(), 1u);
}

}  // namespace
}  // namespace pelmar::server::assets
