// The upload client against a small in-memory chunk server on 127.0.0.1 that
// can refuse, fail or lose the answers of pieces on request.
#include "chunkup/chunkup.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/json.h"
#include "http/http.h"

namespace pelmar::chunkup {
namespace {

using namespace std::chrono_literals;

// What the fake server does with the next PUT.
enum class Put { kStore, kFail503, kStoreAndFail500, kRefuse403, kFail500Empty };

// Keeps a single upload under a fixed id and serves it from its own thread. Every request is
// recorded before it is judged, so refused ones show in the log too.
class FakeServer {
 public:
  FakeServer() : srv_([this](http::ResponseWriter& w, http::Request& r) { serve(w, r); }) {
    // Port 0 lets the system pick a free one, which is read back for base().
    auto l = http::Listen("127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    port_ = (*l)->Port();
    // The listener is moved into the thread's function and from there into Serve, hence the
    // mutable lambda.
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)srv_.Serve(std::move(l)); });
  }
  ~FakeServer() {
    // Serve has to return before the join can finish.
    srv_.Shutdown(3000ms);
    thread_.join();
  }

  // Ends with a slash because Do appends the path as it is.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/_velmont/api/"; }

  // Held by serve while it records and answers a request, but not while it reads the body.
  std::mutex mu;
  std::string data;                  // the upload's bytes
  std::vector<Put> script;           // what the next PUTs do; kStore when empty
  std::vector<std::string> log;      // "METHOD target" of every request
  std::vector<std::string> headers;  // X-Pelmar and X-Token of every request
  std::string startBody;
  bool startChunked = false;

 private:
  void answer(http::ResponseWriter& w, int status, const std::string& body) {
    w.header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body);
  }

  void serve(http::ResponseWriter& w, http::Request& r) {
    // The limit of 67108864 bytes is well above the 8388608 of a full piece.
    std::string body = r.ReadBody(1 << 26).value_or("");
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(r.method + " " + r.target);
    headers.push_back(r.header.Get("X-Pelmar") + "|" + r.header.Get("X-Token"));
    const std::string id = "c0123456789abcdef01234567";
    if (r.method == "POST" && r.path == "/_velmont/api/chunks") {
      startBody = body;
      // A negative contentLength marks a body sent without a declared length.
      startChunked = r.contentLength < 0;
      return answer(w, 200, "{\"id\":\"" + id + "\",\"chunk\":8388608}");
    }
    if (r.path != "/_velmont/api/chunks/" + id) return answer(w, 404, "{\"error\":\"No such upload\"}");
    if (r.method == "GET") return answer(w, 200, "{\"size\":" + std::to_string(data.size()) + ",\"total\":0}");
    Put what = Put::kStore;
    // Each PUT uses up one entry, even one that is then refused for its offset.
    if (!script.empty()) {
      what = script.front();
      script.erase(script.begin());
    }
    // A piece is taken only where the stored bytes end. Sending a stored piece again therefore
    // gives 409, which the client does not retry, so it has to ask with GET first.
    if (std::to_string(data.size()) != r.Query().Get("offset"))
      return answer(w, 409, "{\"error\":\"Offset mismatch\"}");
    switch (what) {
      case Put::kStore:
        data += body;
        return answer(w, 200, "{\"size\":" + std::to_string(data.size()) + "}");
      // The bytes are kept although the client sees a failure, as when an answer is lost on its
      // way.
      case Put::kStoreAndFail500:
        data += body;
        return answer(w, 500, "{\"error\":\"lost\"}");
      case Put::kFail503:
        return answer(w, 503, "{\"error\":\"busy\"}");
      case Put::kRefuse403:
        return answer(w, 403, "{\"error\":\"Your role doesn't allow this; ask an admin\"}");
      // No body at all, so the client has to make its message from the status.
      case Put::kFail500Empty:
        w.WriteHeader(500);
        return;
    }
  }

  http::Server srv_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Delivers n bytes of a fixed pattern.
class PatternReader : public Reader {
 public:
  explicit PatternReader(int64_t n) : left_(n) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Gives 0 once all n bytes are out, which the client takes as the end.
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    for (size_t i = 0; i < k; i++) buf[i] = pattern(pos_ + static_cast<int64_t>(i));
    pos_ += static_cast<int64_t>(k);
    left_ -= static_cast<int64_t>(k);
    return k;
  }
  // The byte depends on its position alone, so tests can check any stored byte without keeping a
  // copy. i * 7 alone would repeat every 26 bytes; i / 1000 shifts the pattern at each thousand,
  // so that 0 gives 'a' while 1 and 1000 both give 'h'.
  static char pattern(int64_t i) { return static_cast<char>('a' + (i * 7 + i / 1000) % 26); }

 private:
  int64_t left_;
  int64_t pos_ = 0;
};

// Notes the seconds asked for instead of sleeping, so the retry tests finish at once. The function
// holds this object's address, so the object must outlive the client that uses it.
struct Waits {
  std::vector<int> seconds;
  std::function<bool(const base::Context&, std::chrono::seconds)> fn() {
    return [this](const base::Context& ctx, std::chrono::seconds d) {
      seconds.push_back(static_cast<int>(d.count()));
      return !ctx.Done();
    };
  }
};

TEST(Upload, SendsConsecutivePiecesAndReportsProgress) {
  FakeServer fake;
  Waits waits;
  Client c{fake.base(), [](httpc::Request& r) { r.header.Set("X-Token", "t1"); }, waits.fn()};
  // 16777221 bytes: two full pieces and a last one of 5, at offsets 0, 8388608 and 16777216.
  const int64_t size = 2 * kChunkSize + 5;
  PatternReader r(size);
  std::vector<int64_t> progress;
  auto id = c.Upload(base::Context::Background(), r, size, [&](int64_t n) { progress.push_back(n); });
  ASSERT_TRUE(id.ok()) << id.error().Message();
  EXPECT_EQ(*id, "c0123456789abcdef01234567");

  EXPECT_EQ(fake.startBody, "{\"size\":16777221}");
  EXPECT_TRUE(fake.startChunked);  // the start is sent without a declared length
  const std::vector<std::string> want = {
      "POST /_velmont/api/chunks",
      "PUT /_velmont/api/chunks/c0123456789abcdef01234567?offset=0",
      "PUT /_velmont/api/chunks/c0123456789abcdef01234567?offset=8388608",
      "PUT /_velmont/api/chunks/c0123456789abcdef01234567?offset=16777216",
  };
  EXPECT_EQ(fake.log, want);
  // "1" is set by Do itself and "t1" by Decorate; both must be on the start request as well as on
  // the pieces.
  for (const std::string& h : fake.headers) EXPECT_EQ(h, "1|t1");
  EXPECT_EQ(progress, (std::vector<int64_t>{kChunkSize, 2 * kChunkSize, size}));
  ASSERT_EQ(static_cast<int64_t>(fake.data.size()), size);
  // The first byte, both sides of the first piece boundary and the last byte, where a wrong offset
  // or a stale buffer would show.
  for (int64_t i : {int64_t{0}, kChunkSize - 1, kChunkSize, size - 1})
    EXPECT_EQ(fake.data[static_cast<size_t>(i)], PatternReader::pattern(i)) << i;
  EXPECT_TRUE(waits.seconds.empty());
}

// The size is announced, but with nothing to send the piece loop never runs and the id is returned
// straight away.
TEST(Upload, EmptyFileSendsNoPiece) {
  FakeServer fake;
  PatternReader r(0);
  auto id = Client{fake.base(), {}, {}}.Upload(base::Context::Background(), r, 0);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(fake.log, std::vector<std::string>{"POST /_velmont/api/chunks"});
}

TEST(Upload, RetriesAndRefusals) {
  const std::string put0 = "PUT /_velmont/api/chunks/c0123456789abcdef01234567?offset=0";
  const std::string get = "GET /_velmont/api/chunks/c0123456789abcdef01234567";
  struct Case {
    const char* name;
    std::vector<Put> script;
    bool ok;
    std::string message;                // of the failure
    std::vector<int> waits;             // seconds waited
    std::vector<std::string> requests;  // after the start
  };
  // Each wait is the square of the attempt number, and each is followed by a GET. While the server
  // holds 0 of the 100 bytes the PUT is repeated, up to six in all. In the lost-answer case the
  // GET reports 100, so one PUT is enough. A 403 ends the upload with no wait and no GET.
  const Case cases[] = {
      {"busy five times, then stored",
       {Put::kFail503, Put::kFail503, Put::kFail503, Put::kFail503, Put::kFail503},
       true,
       "",
       {1, 4, 9, 16, 25},
       {put0, get, put0, get, put0, get, put0, get, put0, get, put0}},
      {"busy six times",
       std::vector<Put>(6, Put::kFail503),
       false,
       "busy",
       {1, 4, 9, 16, 25},
       {put0, get, put0, get, put0, get, put0, get, put0, get, put0}},
      {"stored but the answer lost", {Put::kStoreAndFail500}, true, "", {1}, {put0, get}},
      {"refused", {Put::kRefuse403}, false, "Your role doesn't allow this; ask an admin", {}, {put0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    fake.script = c.script;
    Waits waits;
    PatternReader r(100);
    auto id = Client{fake.base(), {}, waits.fn()}.Upload(base::Context::Background(), r, 100);
    // The id check comes first because only a failed result has an error to compare.
    EXPECT_EQ(id.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(id.error().Message(), c.message);
    }
    EXPECT_EQ(waits.seconds, c.waits);
    // The first entry is the POST that starts the upload, the same in every case.
    std::vector<std::string> got(fake.log.begin() + 1, fake.log.end());
    EXPECT_EQ(got, c.requests);
    if (c.ok) {
      // Exactly 100, so a piece whose answer was lost has not been stored twice.
      EXPECT_EQ(fake.data.size(), 100u);
    }
  }
}

TEST(Do, StatusLineWhenTheAnswerHasNoMessage) {
  FakeServer fake;
  fake.script = {Put::kFail500Empty};
  Client c{fake.base(), {}, {}};
  // Calls Do directly to see a single answer without retries. Offset 0 matches the empty store, so
  // the scripted 500 is reached.
  auto st = c.Do(base::Context::Background(), "PUT", "chunks/c0123456789abcdef01234567?offset=0", nullptr, 0, nullptr);
  ASSERT_FALSE(st.ok());
  auto se = AsStatusError(st.error());
  ASSERT_TRUE(se.has_value());
  EXPECT_EQ(se->Code, 500);
  EXPECT_EQ(se->Msg, "500 Internal Server Error");
  // The error's text is the message alone; the code shows only through AsStatusError.
  EXPECT_EQ(st.error().Message(), "500 Internal Server Error");
}

TEST(Upload, ShortReaderAndEndedContext) {
  FakeServer fake;
  {
    PatternReader r(10);  // promises 20
    // Fails while filling the buffer, before any PUT. The store stays empty, so the next upload
    // can start at offset 0 on the same server.
    auto id = Client{fake.base(), {}, {}}.Upload(base::Context::Background(), r, 20);
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error().Message(), "read: unexpected EOF");
  }
  {
    fake.script = {Put::kFail503};
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    // The 503 leads to a first wait, during which the context is cancelled. The result must be the
    // cancellation and not the server's "busy".
    Client c{fake.base(), {}, [&](const base::Context& c2, std::chrono::seconds) {
               ctx.Cancel();
               return !c2.Done();
             }};
    PatternReader r(10);
    auto id = c.Upload(ctx, r, 10);
    ASSERT_FALSE(id.ok());
    EXPECT_TRUE(base::Is(id.error(), base::Kind::kCanceled));
  }
}

TEST(Protocol, RetryableAndIDs) {
  struct Case {
    base::Error err;
    bool want;
  };
  // Refusals are retried only for 408, 429 and 500 upwards, and a wrapped 403 must still be
  // recognised as a refusal. An I/O error carries no status and so may be retried.
  const Case cases[] = {
      {StatusError{500, "x"}.Err(), true},         {StatusError{503, "x"}.Err(), true},
      {StatusError{408, "x"}.Err(), true},         {StatusError{429, "x"}.Err(), true},
      {StatusError{400, "x"}.Err(), false},        {StatusError{404, "x"}.Err(), false},
      {StatusError{409, "x"}.Err(), false},        {base::Error::Wrap("put: ", StatusError{403, "x"}.Err()), false},
      {base::IOError("connection refused"), true},
  };
  for (const Case& c : cases) EXPECT_EQ(retryable(c.err), c.want) << c.err.Message();

  // The "upload: " prefix must not end up in Msg, which is the server's text alone.
  auto wrapped = AsStatusError(base::Error::Wrap("upload: ", StatusError{409, "Offset mismatch"}.Err()));
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->Code, 409);
  EXPECT_EQ(wrapped->Msg, "Offset mismatch");

  std::string id = NewID();
  EXPECT_TRUE(ValidID(id)) << id;
  EXPECT_NE(NewID(), id);
  // In turn: empty, one character short, one too many, a capital "C", capital digits, a wrong
  // first letter, and the right length with a last character that is no digit.
  for (const char* bad : {"", "c0123456789abcdef0123456", "c0123456789abcdef012345678", "C0123456789abcdef01234567",
                          "c0123456789ABCDEF01234567", "x0123456789abcdef01234567", "c0123456789abcdef0123456/"})
    EXPECT_FALSE(ValidID(bad)) << bad;
}

}  // namespace
}  // namespace pelmar::chunkup
