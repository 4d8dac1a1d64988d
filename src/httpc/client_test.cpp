#include "httpc/client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "base/format.h"
#include "httpc/internal.h"
#include "httpc/policy.h"
#include "i18n/i18n.h"
#include "testkit/env.h"
#include "testkit/http_peer.h"

namespace pelmar::httpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ScopedEnv = testkit::NetEnv;
using testkit::TestConn;
using testkit::TestRequest;
using testkit::TestServer;

base::Context bg() { return base::Context::Background(); }

// A port on 127.0.0.1 where nothing listens.
int closedPort() { return testkit::FreePort(); }

std::string messageIn(const char* lang, const base::Error& err) {
  std::string l = lang;
  i18n::SetLocale([l] { return l; });
  std::string m = err.Message();
  i18n::SetLocale(nullptr);
  return m;
}

// A body reader over a text, handing out at most `piece` bytes per read.
class TextReader : public base::Reader {
 public:
  explicit TextReader(std::string s, size_t piece = 3) : s_(std::move(s)), piece_(piece) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, piece_, s_.size() - pos_});
    std::memcpy(buf, s_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t piece_;
  size_t pos_ = 0;
};

class FailingReader : public base::Reader {
 public:
  base::Result<size_t> Read(char*, size_t) override { return base::IOError("disk went away"); }
};

// Answers with what it received: method, body and a few request fields.
void echo(const TestRequest& r, TestConn& c) {
  auto field = [&](const char* name) {
    auto it = r.header.find(name);
    return it == r.header.end() ? std::string("-") : it->second;
  };
  std::string out = r.method + "|" + r.body + "|ct=" + field("content-type") + "|expect=" + field("expect") +
                    "|len=" + field("content-length") + "|te=" + field("transfer-encoding") + "|x=" + field("x-test") +
                    "|auth=" + field("authorization");
  c.Respond(201, {{"X-Reply", "yes"}, {"X-Multi", "a"}, {"X-Multi", "b"}}, out);
}

TEST(Client, SendsMethodsHeadersAndBodies) {
  ScopedEnv env;
  TestServer srv(echo);
  Client client = NewClient(milliseconds(0));
  auto reader = [](std::string s, int64_t size) {
    Request r;
    r.method = "POST";
    r.bodyReader = std::make_shared<TextReader>(std::move(s));
    r.bodySize = size;
    return r;
  };
  struct Case {
    const char* name;
    Request req;
    std::string want;
  } cases[] = {
      {"GET", Request{}, "GET||ct=-|expect=-|len=-|te=-|x=1|auth=-"},
      {"POST text",
       [] {
         Request r;
         r.method = "POST";
         r.body = "a=b";
         r.header.Set("Content-Type", "text/plain");
         return r;
       }(),
       "POST|a=b|ct=text/plain|expect=-|len=3|te=-|x=1|auth=-"},
      {"POST text without type",
       [] {
         Request r;
         r.method = "POST";
         r.body = "{}";
         return r;
       }(),
       "POST|{}|ct=-|expect=-|len=2|te=-|x=1|auth=-"},
      {"PUT empty",
       [] {
         Request r;
         r.method = "PUT";
         return r;
       }(),
       "PUT||ct=-|expect=-|len=0|te=-|x=1|auth=-"},
      {"reader, known size", reader("hello reader", 12), "POST|hello reader|ct=-|expect=-|len=12|te=-|x=1|auth=-"},
      {"reader, unknown size", reader("chunked body", -1),
       "POST|chunked body|ct=-|expect=-|len=-|te=chunked|x=1|auth=-"},
      {"DELETE",
       [] {
         Request r;
         r.method = "DELETE";
         return r;
       }(),
       "DELETE||ct=-|expect=-|len=-|te=-|x=1|auth=-"},
      {"PATCH reader",
       [&] {
         Request r = reader("p", 1);
         r.method = "PATCH";
         return r;
       }(),
       "PATCH|p|ct=-|expect=-|len=1|te=-|x=1|auth=-"},
  };
  for (auto& c : cases) {
    c.req.url = srv.URL("/echo");
    c.req.header.Set("X-Test", "1");
    auto res = client.Do(bg(), c.req);
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->status, 201) << c.name;
    EXPECT_EQ(res->body, c.want) << c.name;
    EXPECT_EQ(res->header.Get("x-reply"), "yes") << c.name;
    EXPECT_EQ(res->header.Values("X-Multi"), (std::vector<std::string>{"a", "b"})) << c.name;
    EXPECT_EQ(res->url, srv.URL("/echo")) << c.name;
  }

  Request head;
  head.method = "HEAD";
  head.url = srv.URL("/echo");
  auto res = client.Do(bg(), head);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, "");
}

TEST(Client, Failures) {
  ScopedEnv env;
  TestServer srv(echo);
  Client client = NewClient(milliseconds(0));
  int port = closedPort();
  struct Case {
    const char* name;
    Request req;
    base::Kind kind;
    std::string prefix;  // of the message
  } cases[] = {
      {"scheme",
       [] {
         Request r;
         r.url = "ftp://127.0.0.1/x";
         return r;
       }(),
       base::Kind::kUnsupported, "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"file scheme",
       [] {
         Request r;
         r.url = "file:///etc/passwd";
         return r;
       }(),
       base::Kind::kUnsupported, "Get "},
      {"not a URL",
       [] {
         Request r;
         r.url = "::nonsense";
         return r;
       }(),
       base::Kind::kInvalid, "Get "},
      {"refused connection",
       [&] {
         Request r;
         r.url = "http://127.0.0.1:" + std::to_string(port) + "/x";
         return r;
       }(),
       base::Kind::kIO, "Get \"http://127.0.0.1:" + std::to_string(port) + "/x\": "},
      {"password kept out of messages",
       [&] {
         Request r;
         r.method = "POST";
         r.url = "http://u:hunter2@127.0.0.1:" + std::to_string(port) + "/";
         return r;
       }(),
       base::Kind::kIO, "Post \"http://u:***@127.0.0.1:" + std::to_string(port) + "/\": "},
      {"header injection",
       [&] {
         Request r;
         r.url = srv.URL("/");
         r.header.Set("X-A", "1\r\nX-Evil: 2");
         return r;
       }(),
       base::Kind::kInvalid, "net/http: invalid header field value for \"X-A\""},
      {"bad method",
       [&] {
         Request r;
         r.method = "GET /x";
         r.url = srv.URL("/");
         return r;
       }(),
       base::Kind::kInvalid, "net/http: invalid method"},
      {"body reader fails",
       [&] {
         Request r;
         r.method = "PUT";
         r.url = srv.URL("/");
         r.bodyReader = std::make_shared<FailingReader>();
         return r;
       }(),
       base::Kind::kIO, "Put \"" + srv.URL("/") + "\": disk went away"},
  };
  for (const auto& c : cases) {
    auto res = client.Do(bg(), c.req);
    ASSERT_FALSE(res.ok()) << c.name;
    EXPECT_TRUE(base::Is(res.error(), c.kind)) << c.name << ": " << res.error().Message();
    EXPECT_TRUE(base::HasPrefix(res.error().Message(), c.prefix)) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res.error().Message().find("hunter2"), std::string::npos) << c.name;
  }
  EXPECT_EQ(srv.requests(), 0) << "a refused request reached the server";
}

TEST(Client, BodyLimit) {
  ScopedEnv env;
  TestServer srv([](const TestRequest&, TestConn& c) { c.Respond(200, {}, std::string(100, 'x')); });
  Client client = NewClient(milliseconds(0));
  auto big = client.Get(bg(), srv.URL("/"), 99);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(base::Is(big.error(), base::Kind::kTooLarge)) << big.error().Message();
  auto fits = client.Get(bg(), srv.URL("/"), 100);
  ASSERT_TRUE(fits.ok()) << fits.error().Message();
  EXPECT_EQ(fits->body.size(), 100u);
}

// A name that passes checkTarget (it does not resolve for the system) but that
// the client resolves to 127.0.0.1 when it connects: the dial check must catch
// it, as it would catch a name whose answer changed in between.
TEST(FetchClient, DialCheckRefusesLoopbackAtConnectionTime) {
  TestServer srv([](const TestRequest&, TestConn& c) { c.Respond(200, {}, "inside"); });
  std::string host = "rebind.test";
  std::string url = "http://" + host + ":" + std::to_string(srv.port()) + "/";
  struct Case {
    const char* name;
    bool allowPrivate;
    bool refused;
  } cases[] = {
      {"policy on", false, true},
      {"private addresses allowed", true, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    ASSERT_TRUE(checkTarget(host, false).ok()) << c.name;
    Client client = WithResolveForTest(newFetchClient(seconds(30), c.allowPrivate),
                                       {host + ":" + std::to_string(srv.port()) + ":127.0.0.1"});
    int before = srv.requests();
    auto res = client.Get(bg(), url);
    if (c.refused) {
      ASSERT_FALSE(res.ok()) << c.name;
      EXPECT_TRUE(base::Is(res.error(), ErrPrivateAddress())) << c.name << ": " << res.error().Message();
      EXPECT_EQ(srv.requests(), before) << c.name;
    } else {
      ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().Message();
      EXPECT_EQ(res->body, "inside") << c.name;
    }
    // The plain client has no dial check.
    auto plain =
        WithResolveForTest(NewClient(milliseconds(0)), {host + ":" + std::to_string(srv.port()) + ":127.0.0.1"})
            .Get(bg(), url);
    EXPECT_TRUE(plain.ok()) << c.name;
  }

  ScopedEnv env;
  auto direct = newFetchClient(seconds(30), false).Get(bg(), srv.URL("/"));
  ASSERT_FALSE(direct.ok());
  EXPECT_TRUE(base::Is(direct.error(), ErrPrivateAddress()));
  EXPECT_TRUE(base::HasPrefix(messageIn("en", direct.error()),
                              "Get \"" + srv.URL("/") + "\": dial tcp 127.0.0.1:" + std::to_string(srv.port()) +
                                  ": Access to localhost or private network addresses isn't allowed"))
      << messageIn("en", direct.error());
  EXPECT_NE(messageIn("zh", direct.error()).find("不允许访问本机或内网地址"), std::string::npos);
}

// /r/<n>/<total> redirects to /r/<n+1>/<total> until n reaches total.
void chain(const TestRequest& r, TestConn& c) {
  auto parts = base::Split(r.target, "/");  // "", "r", n, total
  int n = std::stoi(parts[2]), total = std::stoi(parts[3]);
  if (n < total) {
    c.Respond(302, {{"Location", "/r/" + std::to_string(n + 1) + "/" + std::to_string(total)}}, "moved");
  } else {
    c.Respond(200, {}, "done " + std::to_string(n));
  }
}

TEST(Client, RedirectLimit) {
  ScopedEnv env;
  TestServer srv(chain);
  struct Named {
    const char* name;
    Client client;
  } clients[] = {{"fetch client", newFetchClient(seconds(30), true)}, {"plain client", NewClient(milliseconds(0))}};
  for (const auto& c : clients) {
    auto nine = c.client.Get(bg(), srv.URL("/r/0/9"));
    ASSERT_TRUE(nine.ok()) << c.name << ": " << nine.error().Message();
    EXPECT_EQ(nine->status, 200);
    EXPECT_EQ(nine->body, "done 9");
    EXPECT_EQ(nine->url, srv.URL("/r/9/9"));

    int before = srv.requests();
    auto ten = c.client.Get(bg(), srv.URL("/r/0/10"));
    ASSERT_FALSE(ten.ok()) << c.name;
    EXPECT_EQ(srv.requests() - before, 10) << c.name;
    EXPECT_TRUE(base::HasSuffix(messageIn("en", ten.error()), ": Too many redirects")) << messageIn("en", ten.error());
    EXPECT_TRUE(base::HasSuffix(messageIn("zh", ten.error()), ": 跳转次数太多")) << messageIn("zh", ten.error());
  }
}

TEST(Client, RedirectMethodsBodiesAndCredentials) {
  ScopedEnv env;
  // /go/<code>?to=<host> answers <code> towards http://<host>:<port>/end.
  std::atomic<int> port{0};
  TestServer srv([&](const TestRequest& r, TestConn& c) {
    if (base::HasPrefix(r.target, "/go/")) {
      std::string code = r.target.substr(4, 3);
      std::string host = r.target.find("to=localhost") != std::string::npos ? "localhost" : "127.0.0.1";
      c.Respond(std::stoi(code), {{"Location", "http://" + host + ":" + std::to_string(port) + "/end"}}, "");
      return;
    }
    echo(r, c);
  });
  port = srv.port();
  Client client = NewClient(milliseconds(0));
  auto post = [&](const char* code) {
    Request r;
    r.method = "POST";
    r.url = srv.URL(std::string("/go/") + code);
    r.body = "data";
    r.header.Set("Content-Type", "text/plain");
    return r;
  };
  auto readerPost = [&](const char* code, bool reopen) {
    Request r;
    r.method = "POST";
    r.url = srv.URL(std::string("/go/") + code);
    r.bodyReader = std::make_shared<TextReader>("streamed");
    r.bodySize = 8;
    if (reopen) r.reopenBody = [] { return std::make_shared<TextReader>("streamed"); };
    return r;
  };
  struct Case {
    const char* name;
    Request req;
    int status;
    std::string body;
  } cases[] = {
      {"301 POST becomes GET", post("301"), 201, "GET||ct=-|expect=-|len=-|te=-|x=-|auth=-"},
      {"302 POST becomes GET", post("302"), 201, "GET||ct=-|expect=-|len=-|te=-|x=-|auth=-"},
      {"303 POST becomes GET", post("303"), 201, "GET||ct=-|expect=-|len=-|te=-|x=-|auth=-"},
      {"307 keeps POST and body", post("307"), 201, "POST|data|ct=text/plain|expect=-|len=4|te=-|x=-|auth=-"},
      {"308 keeps POST and body", post("308"), 201, "POST|data|ct=text/plain|expect=-|len=4|te=-|x=-|auth=-"},
      {"303 keeps HEAD",
       [&] {
         Request r;
         r.method = "HEAD";
         r.url = srv.URL("/go/303");
         return r;
       }(),
       201, ""},
      {"307 replays a reopenable reader", readerPost("307", true), 201,
       "POST|streamed|ct=-|expect=-|len=8|te=-|x=-|auth=-"},
      {"307 with a one-time reader is the answer", readerPost("307", false), 307, ""},
      {"same host keeps credentials",
       [&] {
         Request r;
         r.url = srv.URL("/go/302");
         r.header.Set("Authorization", "Bearer t");
         return r;
       }(),
       201, "GET||ct=-|expect=-|len=-|te=-|x=-|auth=Bearer t"},
      {"another host gets no credentials",
       [&] {
         Request r;
         r.url = srv.URL("/go/302?to=localhost");
         r.header.Set("Authorization", "Bearer t");
         return r;
       }(),
       201, "GET||ct=-|expect=-|len=-|te=-|x=-|auth=-"},
  };
  for (const auto& c : cases) {
    auto res = client.Do(bg(), c.req);
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().Message();
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, c.body) << c.name;
  }
}

// A proxy at 127.0.0.1 named by HTTP_PROXY: the fetch client made while it is
// set may reach it, and a redirect it sends towards 127.0.0.1 is refused.
TEST(FetchClient, ProxyExemptionAndRedirectToLoopback) {
  std::atomic<int> inner{0};
  TestServer secret([&](const TestRequest&, TestConn& c) {
    inner++;
    c.Respond(200, {}, "secret");
  });
  std::vector<std::string> seen;
  std::mutex mu;
  TestServer proxy([&](const TestRequest& r, TestConn& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(r.target);
    }
    if (base::HasSuffix(r.target, "/jump")) {
      c.Respond(302, {{"Location", secret.URL("/")}}, "");
    } else {
      c.Respond(200, {}, "via proxy");
    }
  });

  Client before = newFetchClient(seconds(30), false);  // made without the proxy setting
  ScopedEnv env(ScopedEnv::Vars{{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())}});
  Client client = newFetchClient(seconds(30), false);

  auto ok = client.Get(bg(), "http://203.0.113.7/page");
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(ok->body, "via proxy");

  auto jump = client.Get(bg(), "http://203.0.113.7/jump");
  ASSERT_FALSE(jump.ok());
  EXPECT_TRUE(base::Is(jump.error(), ErrPrivateAddress())) << jump.error().Message();
  EXPECT_EQ(inner.load(), 0);

  auto stale = before.Get(bg(), "http://203.0.113.7/page");
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(base::Is(stale.error(), ErrPrivateAddress())) << stale.error().Message();

  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"http://203.0.113.7/page", "http://203.0.113.7/jump"}));
}

TEST(Client, LoopbackIsNeverProxied) {
  ScopedEnv env(ScopedEnv::Vars{{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(closedPort())},
                                {"ALL_PROXY", "http://127.0.0.1:" + std::to_string(closedPort())}});
  TestServer srv([](const TestRequest&, TestConn& c) { c.Respond(200, {}, "direct"); });
  Client client = NewClient(milliseconds(0));
  for (std::string url : {srv.URL("/"), "http://localhost:" + std::to_string(srv.port()) + "/"}) {
    auto res = client.Get(bg(), url);
    ASSERT_TRUE(res.ok()) << url << ": " << res.error().Message();
    EXPECT_EQ(res->body, "direct");
  }
}

// A server that sends the head and a first piece, then holds the body until
// released or stopped.
class SlowServer {
 public:
  SlowServer()
      : srv_([this](const TestRequest&, TestConn& c) {
          c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst");
          std::unique_lock<std::mutex> lock(mu_);
          cv_.wait_for(lock, seconds(60), [&] { return released_ || c.Stopping(); });
        }) {}
  ~SlowServer() { Release(); }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::string URL() const { return srv_.URL("/slow"); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;  // guarded by mu_
  TestServer srv_;
};

TEST(Client, CancelStopsASlowDownload) {
  ScopedEnv env;
  SlowServer slow;
  base::Context ctx = base::Context::WithCancel(bg());
  std::promise<void> firstData;
  std::thread canceller([&] {
    firstData.get_future().wait();
    ctx.Cancel();
  });
  bool signalled = false;
  BodySink sink;
  sink.onData = [&](std::string_view) {
    if (!signalled) firstData.set_value();
    signalled = true;
    return base::Ok();
  };
  Request req;
  req.url = slow.URL();
  auto res = NewClient(milliseconds(0)).Stream(ctx, req, sink);
  if (!signalled) firstData.set_value();
  canceller.join();
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), base::Kind::kCanceled)) << res.error().Message();

  // Already cancelled: nothing is sent.
  auto again = NewClient(milliseconds(0)).Get(ctx, slow.URL());
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(base::Is(again.error(), base::Kind::kCanceled));
}

TEST(Client, TimeLimits) {
  ScopedEnv env;
  SlowServer slow;
  auto byClient = NewClient(milliseconds(200)).Get(bg(), slow.URL());
  ASSERT_FALSE(byClient.ok());
  EXPECT_TRUE(base::Is(byClient.error(), base::Kind::kTimeout)) << byClient.error().Message();

  auto byContext = NewClient(milliseconds(0)).Get(base::Context::WithTimeout(bg(), milliseconds(200)), slow.URL());
  ASSERT_FALSE(byContext.ok());
  EXPECT_TRUE(base::Is(byContext.error(), base::Kind::kTimeout)) << byContext.error().Message();
}

TEST(Client, VeryLongTimeLimitsHold) {
  // A limit far beyond any request's time is as good as none: it neither
  // overflows the clock into a limit that has passed nor fails at once.
  ScopedEnv env;
  TestServer srv(echo);
  using std::chrono::hours;
  struct Case {
    const char* name;
    milliseconds timeout, headerTimeout;
  };
  const Case cases[] = {
      {"timeout, a millennium", hours(24 * 365 * 1000), milliseconds(0)},
      {"timeout, the most", milliseconds::max(), milliseconds(0)},
      {"head, a millennium", milliseconds(0), hours(24 * 365 * 1000)},
      {"head, the most", milliseconds(0), milliseconds::max()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClientOptions o;
    o.timeout = tc.timeout;
    o.headerTimeout = tc.headerTimeout;
    auto res = Client(o).Get(bg(), srv.URL("/"));
    EXPECT_TRUE(res.ok() && res->status == 201) << (res.ok() ? std::to_string(res->status) : res.error().Message());
  }
}

TEST(Client, SinkErrorsStopTheTransfer) {
  ScopedEnv env;
  SlowServer slow;
  static const base::SentinelTag tag{"test.sink"};
  const base::Error mine = base::Error::Sentinel(&tag, base::Kind::kOther, base::Text::Plain("client went away"));
  Request req;
  req.url = slow.URL();

  BodySink onData;
  onData.onData = [&](std::string_view) -> base::Status { return mine; };
  auto res = NewClient(milliseconds(0)).Stream(bg(), req, onData);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), mine)) << res.error().Message();

  BodySink onHead;
  int status = 0;
  onHead.onHead = [&](const Response& r) -> base::Status {
    status = r.status;
    return mine;
  };
  res = NewClient(milliseconds(0)).Stream(bg(), req, onHead);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), mine));
  EXPECT_EQ(status, 200);
}

// 100 MB streamed: the body reaches the sink while the server is still sending
// (so it is not gathered first), in pieces of bounded size.
TEST(Client, StreamsLargeBodiesThroughTheSink) {
  ScopedEnv env;
  constexpr size_t kTotal = 100u << 20, kPiece = 64u << 10;
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;  // guarded by mu
  bool flowedWhileSending = false;
  TestServer srv([&](const TestRequest&, TestConn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
    std::string piece(kPiece, 'z');
    for (size_t sent = 0; sent < kTotal; sent += kPiece) {
      if (sent == 60u << 20) {
        std::unique_lock<std::mutex> lock(mu);
        flowedWhileSending = cv.wait_for(lock, seconds(30), [&] { return received >= (30u << 20); });
      }
      if (!c.Write(piece)) return;
    }
  });
  size_t largest = 0;
  BodySink sink;
  int heads = 0;
  sink.onHead = [&](const Response& r) {
    heads++;
    EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(kTotal));
    return base::Ok();
  };
  sink.onData = [&](std::string_view piece) {
    largest = std::max(largest, piece.size());
    {
      std::lock_guard<std::mutex> lock(mu);
      received += piece.size();
    }
    cv.notify_all();
    return base::Ok();
  };
  Request req;
  req.url = srv.URL("/big");
  auto res = NewClient(milliseconds(0)).Stream(bg(), req, sink);
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_EQ(res->status, 200);
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(received, kTotal);
  EXPECT_TRUE(flowedWhileSending);
  EXPECT_LE(largest, size_t{1} << 20);

  // Collected, the same body is refused at the default limit.
  auto collected = NewClient(milliseconds(0)).Get(bg(), srv.URL("/big"));
  ASSERT_FALSE(collected.ok());
  EXPECT_TRUE(base::Is(collected.error(), base::Kind::kTooLarge));
}

// Sequential requests to one origin share one connection, across clients; a
// client with a dial check never takes over a kept connection its check would
// have refused.
TEST(Client, KeepsConnectionsForReuse) {
  ScopedEnv env;
  TestServer srv([](const TestRequest& r, TestConn& c) { c.Respond(200, {}, "ok " + r.target); }, true);
  for (int i = 0; i < 3; i++) {
    auto res = NewClient(milliseconds(0)).Get(bg(), srv.URL("/n" + std::to_string(i)));
    ASSERT_TRUE(res.ok()) << res.error().Message();
    EXPECT_EQ(res->body, "ok /n" + std::to_string(i));
  }
  Request post;
  post.method = "POST";
  post.url = srv.URL("/p");
  post.body = "payload";
  ASSERT_TRUE(NewClient(milliseconds(0)).Do(bg(), post).ok());
  EXPECT_EQ(srv.requests(), 4);
  EXPECT_EQ(srv.connections(), 1);

  ClientOptions checked;
  std::vector<std::string> dialled;
  checked.dialCheck = [&](const std::string& addr) -> base::Status {
    dialled.push_back(addr);
    return base::Refused("no loopback here");
  };
  auto refused = Client(checked).Get(bg(), srv.URL("/x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("no loopback here"), std::string::npos) << refused.error().Message();
  // Asked once for the kept connection (refused: it is closed), once for the new one.
  const std::string addr = "127.0.0.1:" + std::to_string(srv.port());
  EXPECT_EQ(dialled, (std::vector<std::string>{addr, addr}));
  EXPECT_EQ(srv.requests(), 4);
}

// Open hands back the head before the body is sent, and the body is read at
// the caller's pace.
TEST(Client, OpenReadsTheBodyAsItArrives) {
  ScopedEnv env;
  std::mutex mu;
  std::condition_variable cv;
  bool headSeen = false;  // guarded by mu
  TestServer srv([&](const TestRequest&, TestConn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nX-Kind: slow\r\n\r\n");
    std::unique_lock<std::mutex> lock(mu);
    if (!cv.wait_for(lock, seconds(10), [&] { return headSeen; })) return;
    lock.unlock();
    c.Write("0123456789");
  });
  Request req;
  req.url = srv.URL("/o");
  auto opened = NewClient(milliseconds(0)).Open(bg(), req);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->response.status, 200);
  EXPECT_EQ(opened->response.reason, "OK");
  EXPECT_EQ(opened->response.header.Get("x-kind"), "slow");
  {
    std::lock_guard<std::mutex> lock(mu);
    headSeen = true;
  }
  cv.notify_all();
  std::string body;
  char buf[3];
  for (;;) {
    auto n = opened->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    if (*n == 0) break;
    EXPECT_LE(*n, sizeof buf);
    body.append(buf, *n);
  }
  EXPECT_EQ(body, "0123456789");
}

// The head must come within headerTimeout of the request; a body that then
// trickles for longer is fine (a stream of events).
TEST(Client, HeaderTimeout) {
  ScopedEnv env;
  TestServer silent([](const TestRequest&, TestConn& c) {
    while (!c.Stopping()) std::this_thread::sleep_for(milliseconds(5));
  });
  ClientOptions o;
  o.headerTimeout = milliseconds(200);
  Request req;
  req.method = "POST";
  req.url = silent.URL("/never");
  req.body = "question";
  auto res = Client(o).Do(bg(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), base::Kind::kTimeout)) << res.error().Message();
  EXPECT_NE(res.error().Message().find("awaiting response headers"), std::string::npos) << res.error().Message();

  TestServer events([](const TestRequest&, TestConn& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 5 && !c.Stopping(); i++) {
      std::this_thread::sleep_for(milliseconds(100));
      c.Write("data: " + std::to_string(i) + "\n\n");
    }
  });
  std::string got;
  BodySink sink;
  sink.onData = [&](std::string_view piece) {
    got.append(piece);
    return base::Ok();
  };
  req.url = events.URL("/events");
  auto streamed = Client(o).Stream(bg(), req, sink);
  ASSERT_TRUE(streamed.ok()) << streamed.error().Message();
  EXPECT_EQ(got, "data: 0\n\ndata: 1\n\ndata: 2\n\ndata: 3\n\ndata: 4\n\n");
}

TEST(Client, ReaderShorterThanItsSizeFails) {
  ScopedEnv env;
  TestServer srv(echo);
  Request req;
  req.method = "PUT";
  req.url = srv.URL("/short");
  req.bodyReader = std::make_shared<TextReader>("12345");
  req.bodySize = 10;
  auto res = NewClient(milliseconds(0)).Do(bg(), req);
  ASSERT_FALSE(res.ok());
  EXPECT_NE(res.error().Message().find("ended 5 bytes early"), std::string::npos) << res.error().Message();
}

}  // namespace
}  // namespace pelmar::httpc
