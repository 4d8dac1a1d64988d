// The server over real sockets on 127.0.0.1, with a small blocking client.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/clock.h"
#include "base/format.h"
#include "http/hijack_asio.h"
#include "http/http.h"
#include "http/internal.h"
#include "http/server_fixture.h"
#include "testkit/wait.h"

namespace pelmar::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace server_testing;

TEST(ServerTest, RequestFields) {
  TestServer s([](ResponseWriter& w, Request& r) {
    auto body = r.ReadBody(1000);
    w.header().Set("Content-Type", "text/plain");
    w.Write(r.method + "|" + r.target + "|" + r.path + "|" + r.rawPath + "|" + r.rawQuery + "|" + r.host + "|" +
            r.remoteAddr + "|" + r.proto + "|" + r.header.Get("x-test") + "|" + std::to_string(r.contentLength) + "|" +
            body.value_or("ERR"));
  });
  Client c(s.port());
  c.Send(
      "POST /a%20b/c%2Fd?x=1&y=2 HTTP/1.1\r\nHost: t.test:99\r\nX-Test: yes\r\n"
      "Content-Length: 4\r\n\r\nbody");
  auto r = c.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_THAT(r.body,
              testing::MatchesRegex(R"(POST\|/a%20b/c%2Fd\?x=1&y=2\|/a b/c/d\|/a%20b/c%2Fd\|x=1&y=2\|t\.test:99\|)"
                                    R"(127\.0\.0\.1:[0-9]+\|HTTP/1\.1\|yes\|4\|body)"));

  c.Send("GET /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  r = c.Read();
  EXPECT_THAT(r.body, testing::EndsWith("|-1|abcde"));

  // An absolute target names the host.
  c.Send("GET http://other.test/p?q=1 HTTP/1.1\r\nHost: ignored\r\n\r\n");
  r = c.Read();
  EXPECT_THAT(r.body, testing::StartsWith("GET|http://other.test/p?q=1|/p|/p|q=1|other.test|"));
}

TEST(ServerTest, BadRequestsAreRefused) {
  ServerOptions o;
  o.maxHeaderBytes = 1000;
  TestServer s([](ResponseWriter& w, Request&) { w.Write("ok"); }, o);
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"NOT AN HTTP REQUEST\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\n\r\n", 400},                        // no Host
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},  // two Hosts
      {"GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400},          // bad escape
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(8000, 'x') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n", 417},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 400},
  };
  for (const auto& k : cases) {
    Client c(s.port());
    c.Send(k.request);
    auto r = c.Read();
    SCOPED_TRACE(k.request.substr(0, 40));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.header["connection"], "close");
    EXPECT_TRUE(c.ReadUntilClosed());
  }
}

TEST(ServerTest, LengthOrChunked) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/small") {
      w.Write("hello");
    } else if (r.path == "/exact4k") {
      w.Write(std::string(4096, 'a'));
    } else if (r.path == "/large") {
      for (int i = 0; i < 100; ++i) w.Write(std::string(100, static_cast<char>('a' + i % 26)));
    } else if (r.path == "/flushed") {
      w.Write("x");
      w.Flush();
      w.Write("y");
    } else if (r.path == "/declared") {
      w.header().Set("Content-Length", "10000");
      w.Write(std::string(10000, 'd'));
    } else if (r.path == "/status") {
      w.WriteHeader(201);
    } else if (r.path == "/nocontent") {
      w.WriteHeader(204);
      EXPECT_FALSE(w.Write("no body allowed"));
    } else if (r.path == "/late-header") {
      w.Write("a");
      w.header().Set("X-Late", "1");  // after the first write: not sent
    }
    // "/empty" writes nothing.
  });
  std::string large;
  for (int i = 0; i < 100; ++i) large += std::string(100, static_cast<char>('a' + i % 26));
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* length;  // expected Content-Length, "" for none
    bool chunked;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/small", 200, "5", false, "hello"},
      {"GET", "/exact4k", 200, "4096", false, std::string(4096, 'a')},
      {"GET", "/large", 200, "", true, large},
      {"GET", "/flushed", 200, "", true, "xy"},
      {"GET", "/declared", 200, "10000", false, std::string(10000, 'd')},
      {"GET", "/empty", 200, "0", false, ""},
      {"GET", "/status", 201, "0", false, ""},
      {"GET", "/nocontent", 204, "", false, ""},
      {"GET", "/late-header", 200, "1", false, "a"},
      {"HEAD", "/small", 200, "5", false, ""},
      {"HEAD", "/empty", 200, "", false, ""},
      {"HEAD", "/large", 200, "", false, ""},
  };
  Client c(s.port());  // all on one keep-alive connection
  for (const auto& k : cases) {
    c.Send(std::string(k.method) + " " + k.path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    auto r = c.Read(std::string(k.method) == "HEAD");
    SCOPED_TRACE(std::string(k.method) + " " + k.path);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.header.count("content-length") ? r.header["content-length"] : "", k.length);
    EXPECT_EQ(r.chunked, k.chunked);
    EXPECT_EQ(r.body, k.body);
    EXPECT_EQ(r.header.count("x-late"), 0u);
    EXPECT_EQ(r.header.count("connection"), 0u);
    EXPECT_TRUE(r.header.count("date"));
  }
}

TEST(ServerTest, TheHeadIsTheHandlersFieldsInOrderWithTheFramingApplied) {
  // The head is written from the handler's header as it stood at
  // WriteHeader: the framing's fields are appended, replaced or dropped in
  // the order the framing decides them, and later changes never reach it.
  TestServer s([](ResponseWriter& w, Request& r) {
    Header& h = w.header();
    h.Set("A", "1");
    if (r.path == "/bad-length") h.Set("Content-Length", "abc");
    if (r.path == "/own-close") h.Set("Connection", "close");
    if (r.path == "/own-keep") h.Set("Connection", "keep-alive");
    if (r.path == "/own-date") h.Set("Date", "then");
    if (r.path == "/breaks") h.Set("C", " \tx\r\ny\nz \r\n");
    h.Set("B", "2");
    if (r.path == "/late") {
      w.WriteHeader(200);
      w.header().Set("A", "changed");
      w.header().Set("X-Late", "1");
      EXPECT_FALSE(w.header().Has("Content-Length"));
    }
    w.Write("hi");
    // The handler's own header never shows the framing's fields.
    if (r.path != "/bad-length") {
      EXPECT_FALSE(w.header().Has("Content-Length"));
    }
  });
  struct Case {
    std::string request;
    std::string head;  // "Date: *" stands for the server's date
    bool closes;
  };
  const Case cases[] = {
      {get("/plain"), "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nContent-Length: 2\r\nDate: *\r\n\r\n", false},
      {get("/bad-length"), "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nContent-Length: 2\r\nDate: *\r\n\r\n", false},
      {get("/late"), "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nContent-Length: 2\r\nDate: *\r\n\r\n", false},
      {get("/own-date"), "HTTP/1.1 200 OK\r\nA: 1\r\nDate: then\r\nB: 2\r\nContent-Length: 2\r\n\r\n", false},
      // A value's outer blanks go, and its line breaks become spaces.
      {get("/breaks"), "HTTP/1.1 200 OK\r\nA: 1\r\nC: x  y z\r\nB: 2\r\nContent-Length: 2\r\nDate: *\r\n\r\n", false},
      {get("/own-close"),
       "HTTP/1.1 200 OK\r\nA: 1\r\nConnection: close\r\nB: 2\r\nContent-Length: 2\r\nDate: *\r\n\r\n", true},
      // The client's close moves the handler's Connection behind the length.
      {get("/own-keep", "Connection: close\r\n"),
       "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nContent-Length: 2\r\nConnection: close\r\nDate: *\r\n\r\n", true},
      {get("/plain", "Connection: close\r\n"),
       "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nContent-Length: 2\r\nConnection: close\r\nDate: *\r\n\r\n", true},
      {"GET /plain HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nA: 1\r\nB: 2\r\nContent-Length: 2\r\nConnection: keep-alive\r\nDate: *\r\n\r\n", false},
      {"GET /bad-length HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nA: 1\r\nB: 2\r\nContent-Length: 2\r\nConnection: keep-alive\r\nDate: *\r\n\r\n", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request.substr(0, k.request.find('\r')));
    Client c(s.port());
    c.Send(k.request);
    ASSERT_TRUE(c.ReadUntil("\r\n\r\nhi"));
    std::string head = c.raw().substr(0, c.raw().find("\r\n\r\n") + 4);
    // The server's date is the only field that varies.
    size_t d = head.find("\r\nDate: ");
    if (k.head.find("Date: *") != std::string::npos) {
      ASSERT_NE(d, std::string::npos) << head;
      size_t end = head.find("\r\n", d + 2);
      head.replace(d + 8, end - (d + 8), "*");
    }
    EXPECT_EQ(head, k.head);
    if (k.closes) {
      EXPECT_TRUE(c.ReadUntilClosed());
    }
  }
}

TEST(ServerTest, KeepAliveAndPipelining) {
  std::atomic<int> conns{0};
  std::mutex mu;
  std::set<std::string> remotes;
  TestServer s([&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard<std::mutex> lk(mu);
      remotes.insert(r.remoteAddr);
    }
    auto body = r.ReadBody(1 << 20);
    w.Write(r.path + ":" + body.value_or("ERR"));
  });
  Client c(s.port());
  c.Send(get("/one"));
  EXPECT_EQ(c.Read().body, "/one:");
  c.Send(get("/two"));
  EXPECT_EQ(c.Read().body, "/two:");
  // Each next request sent the moment the answer is read, many times over:
  // some arrive while the server is still finishing the one before.
  for (int i = 0; i < 2000; ++i) {
    c.Send(get("/n"));
    ASSERT_EQ(c.Read().body, "/n:") << "request " << i;
  }

  // Several requests in one send, with bodies (one chunked, one the handler
  // never reads), answered in order.
  std::string big(100000, 'b');
  c.Send(
      "POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"
      "POST /b HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n" +
      get("/c") + "POST /d HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big +
      get("/e"));
  EXPECT_EQ(c.Read().body, "/a:abc");
  EXPECT_EQ(c.Read().body, "/b:xy");
  EXPECT_EQ(c.Read().body, "/c:");
  EXPECT_EQ(c.Read().body, "/d:" + big);
  EXPECT_EQ(c.Read().body, "/e:");
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(remotes.size(), 1u);  // one connection throughout
}

TEST(ServerTest, UnreadBodyIsSkippedOrConnectionClosed) {
  TestServer s([](ResponseWriter& w, Request&) { w.Write("ignored body"); });
  Client c(s.port());
  // A small unread body is discarded and the connection stays usable.
  c.Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\n12345" + get("/b"));
  auto r = c.Read();
  EXPECT_EQ(r.header.count("connection"), 0u);
  EXPECT_EQ(c.Read().body, "ignored body");
  // A large one is not read: the answer says the connection closes.
  Client c2(s.port());
  c2.Send("POST /a HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\n\r\npartial");
  r = c2.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header["connection"], "close");
  EXPECT_TRUE(c2.ReadUntilClosed());
}

TEST(ServerTest, ExpectContinue) {
  TestServer s([](ResponseWriter& w, Request& r) { w.Write(r.ReadBody(100).value_or("ERR")); });
  Client c(s.port());
  c.Send("PUT /x HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("HTTP/1.1 100 Continue\r\n\r\n"));
  c.Send("data");
  ASSERT_TRUE(c.ReadUntil("\r\n\r\ndata"));
}

TEST(ServerTest, Http10ClosesUnlessKeepAlive) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/list") w.header().Set("Connection", r.Query().Get("c"));
    w.Write(r.proto);
  });
  Client c(s.port());
  c.Send("GET / HTTP/1.0\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.version, "HTTP/1.0");
  EXPECT_EQ(r.body, "HTTP/1.0");
  EXPECT_TRUE(c.ReadUntilClosed());

  Client k(s.port());
  k.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  r = k.Read();
  EXPECT_EQ(r.header["connection"], "keep-alive");
  k.Send("GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  r = k.Read();
  EXPECT_EQ(r.body, "HTTP/1.1");
  EXPECT_EQ(r.header["connection"], "close");
  EXPECT_TRUE(k.ReadUntilClosed());

  // A handler's own Connection field: a list holding "close" (in any case,
  // with blanks around it) ends the connection, others keep it.
  Client l(s.port());
  l.Send(get("/list?c=foo,%20keep-alive%20"));
  r = l.Read();
  EXPECT_EQ(r.header["connection"], "foo, keep-alive");
  l.Send(get("/list?c=Upgrade%20,%20%20Close%20"));
  r = l.Read();
  EXPECT_EQ(r.header["connection"], "Upgrade ,  Close");
  EXPECT_TRUE(l.ReadUntilClosed());
}

TEST(ServerTest, EachFlushReachesTheClient) {
  Signal got1, got2;
  std::atomic<bool> secondWriteOk{false};
  TestServer s([&](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.Write("data: 1\n\n");
    w.Flush();
    if (!got1.Wait()) return;  // the client has event 1 before the handler goes on
    w.Write("data: 2\n\n");
    secondWriteOk = w.Flush();
    got2.Wait();
  });
  Client c(s.port());
  c.Send(get("/events"));
  ASSERT_TRUE(c.ReadUntil("data: 1\n\n"));
  EXPECT_THAT(c.raw(), testing::HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_THAT(c.raw(), testing::HasSubstr("Content-Type: text/event-stream"));
  EXPECT_THAT(c.raw(), testing::Not(testing::HasSubstr("data: 2")));
  got1.Set();
  ASSERT_TRUE(c.ReadUntil("data: 2\n\n"));
  got2.Set();
  ASSERT_TRUE(c.ReadUntil("0\r\n\r\n"));
  EXPECT_TRUE(secondWriteOk);
}

TEST(ServerTest, HeaderTimeoutDropsStalledClientOnly) {
  ServerOptions o;
  o.readHeaderTimeout = 200ms;
  Signal slowStarted, stalledDropped, slowBodyStarted;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/slow") {
          slowStarted.Set();
          stalledDropped.Wait();
          w.Write("slow done");
        } else if (r.path == "/slowbody") {
          slowBodyStarted.Set();
          w.Write(r.ReadBody(100).value_or("ERR"));
        }
      },
      o);
  // A slow handler and a slow body, both begun before the stalled client.
  Client slow(s.port());
  slow.Send(get("/slow"));
  ASSERT_TRUE(slowStarted.Wait());
  Client slowBody(s.port());
  slowBody.Send("POST /slowbody HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\nhalf");
  ASSERT_TRUE(slowBodyStarted.Wait());

  Client stalled(s.port());
  stalled.Send("GET / HTTP/1.1\r\nHo");
  EXPECT_TRUE(stalled.ReadUntilClosed());
  EXPECT_EQ(stalled.raw(), "");  // dropped without an answer
  // So is a head left unfinished behind a request, once that is answered.
  Client behind(s.port());
  behind.Send(get("/") + "GET / HTTP/1.1\r\nHo");
  EXPECT_TRUE(behind.ReadUntilClosed());
  EXPECT_THAT(behind.raw(), testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_EQ(behind.raw().find("HTTP/1.1", 1), std::string::npos) << behind.raw();
  stalledDropped.Set();

  EXPECT_EQ(slow.Read().body, "slow done");
  slowBody.Send("done");
  EXPECT_EQ(slowBody.Read().body, "halfdone");

  // An idle keep-alive connection is not cut by the head limit: it may send
  // its next request later, and only then does the limit start.
  Client idle(s.port());
  idle.Send(get("/"));
  ASSERT_TRUE(idle.Read().ok);
  Client other(s.port());  // outlives the limit with a head in parts
  other.Send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(other.ReadUntilClosed());
  idle.Send(get("/"));
  EXPECT_TRUE(idle.Read().ok);
}

TEST(ServerTest, ClientLeavingCancelsContext) {
  // Without a body, and after the handler has read its whole body; and a
  // client that closes right after sending, before the handler begins (its
  // close may come with the request's bytes).
  Signal started[3], cancelled[3];
  TestServer s([&](ResponseWriter&, Request& r) {
    int i = r.path == "/wait0" ? 0 : r.path == "/wait1" ? 1 : 2;
    (void)r.ReadBody(100);
    started[i].Set();
    // A long poll: waits on its context only.
    if (!r.ctx.Wait(kPatience)) cancelled[i].Set();
  });
  const std::string reqs[3] = {get("/wait0"), "POST /wait1 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc",
                               get("/wait2")};
  for (int i = 0; i < 3; ++i) {
    Client c(s.port());
    c.Send(reqs[i]);
    if (i < 2) {
      ASSERT_TRUE(started[i].Wait());
    }
    c.Close();
    ASSERT_TRUE(started[i].Wait());
    EXPECT_TRUE(cancelled[i].Wait()) << reqs[i];
  }
}

// Requests one after another on one connection: what a request left holding
// its context (a copy, a callback, a child) sees it end with the request,
// while every request begins with a context that has not ended; and a client
// leaving cancels a later request's context as it does the first one's.
TEST(ServerTest, EachRequestsContextEndsWithIt) {
  std::mutex mu;
  std::vector<base::Context> kept;
  std::atomic<int> callbacks{0}, liveAtStart{0};
  Signal waiting, cancelled;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (!r.ctx.Done()) ++liveAtStart;
    if (r.path == "/copy") {
      std::lock_guard<std::mutex> l(mu);
      kept.push_back(r.ctx);
    } else if (r.path == "/child") {
      std::lock_guard<std::mutex> l(mu);
      kept.push_back(base::Context::WithCancel(r.ctx));
    } else if (r.path == "/callback") {
      (void)r.ctx.OnCancel([&] { ++callbacks; });
    } else if (r.path == "/wait") {
      waiting.Set();
      if (!r.ctx.Wait(kPatience)) cancelled.Set();
      return;
    }
    w.Write(r.path);
  });
  Client c(s.port());
  const std::vector<std::string> paths = {"/plain", "/copy", "/plain", "/callback", "/plain", "/child", "/plain"};
  for (const std::string& p : paths) {
    c.Send(get(p));
    EXPECT_EQ(c.Read().body, p);
  }
  EXPECT_EQ(liveAtStart.load(), static_cast<int>(paths.size()));
  EXPECT_TRUE(testkit::Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return callbacks == 1 && kept.size() == 2 && kept[0].Done() && kept[1].Done();
  }));
  c.Send(get("/wait"));
  ASSERT_TRUE(waiting.Wait());
  c.Close();
  EXPECT_TRUE(cancelled.Wait());
}

TEST(ServerTest, ClientLeavingAfterABodySentInPiecesCancelsContext) {
  // The body's pieces arrive while the handler runs and has not read them:
  // the loop stops listening to the connection meanwhile, and must listen
  // again for the watch once the body is read.
  constexpr int kPieces = 50;
  Signal running, sent, started, cancelled;
  TestServer s([&](ResponseWriter&, Request& r) {
    running.Set();
    sent.Wait();
    auto body = r.ReadBody(1000);
    EXPECT_TRUE(body.ok() && *body == std::string(kPieces, 'x'));
    started.Set();
    if (!r.ctx.Wait(kPatience)) cancelled.Set();
  });
  Client c(s.port());
  c.Send("POST /pieces HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kPieces) + "\r\n\r\n");
  ASSERT_TRUE(running.Wait());
  for (int k = 0; k < kPieces; ++k) c.Send("x");
  sent.Set();
  ASSERT_TRUE(started.Wait());
  c.Close();
  EXPECT_TRUE(cancelled.Wait());
}

TEST(ServerTest, WriteFailsAfterClientLeft) {
  Signal started, ended;
  std::atomic<bool> writeFailed{false};
  TestServer s([&](ResponseWriter& w, Request&) {
    started.Set();
    for (int i = 0; i < 1000000 && !writeFailed; ++i) {
      if (!w.Write(std::string(1000, 'x')) || !w.Flush()) writeFailed = true;
    }
    ended.Set();
  });
  Client c(s.port());
  c.Send(get("/stream"));
  ASSERT_TRUE(started.Wait());
  c.Close();
  ASSERT_TRUE(ended.Wait());
  EXPECT_TRUE(writeFailed);
}

TEST(ServerTest, PipelinedRequestIsNotTakenForAClose) {
  // The watcher peeks at the socket while the first handler runs; the second
  // request must reach the reader intact and the first context stays alive.
  Signal firstRunning, secondSent;
  std::atomic<bool> firstCancelled{false};
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/first") {
      firstRunning.Set();
      secondSent.Wait();
      // Gives the watcher time to see the waiting bytes: the context must
      // stay alive through it.
      firstCancelled = !r.ctx.Wait(200ms);
    }
    w.Write(r.method + " " + r.path);
  });
  Client c(s.port());
  c.Send(get("/first"));
  ASSERT_TRUE(firstRunning.Wait());
  c.Send(get("/second"));
  secondSent.Set();
  EXPECT_EQ(c.Read().body, "GET /first");
  EXPECT_EQ(c.Read().body, "GET /second");
  EXPECT_FALSE(firstCancelled);
}

TEST(ServerTest, LargeBodyStreamsToHandler) {
  constexpr size_t kFirst = 1 << 20;
  constexpr size_t kTotal = 64 << 20;
  std::atomic<size_t> seen{0};
  std::atomic<size_t> biggestRead{0};
  std::mutex mu;
  std::condition_variable cv;
  TestServer s([&](ResponseWriter& w, Request& r) {
    std::vector<char> piece(64 << 10);
    uint64_t sum = 0;
    for (;;) {
      auto n = r.body->Read(piece.data(), piece.size());
      if (!n.ok()) {
        w.WriteHeader(500);
        return;
      }
      if (*n == 0) break;
      biggestRead = std::max<size_t>(biggestRead, *n);
      for (size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(piece[i]);
      {
        std::lock_guard<std::mutex> lk(mu);
        seen += *n;
      }
      cv.notify_all();
    }
    w.Write(std::to_string(seen) + " " + std::to_string(sum));
  });
  Client c(s.port());
  c.Send("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
  std::string block(kFirst, '\x01');
  c.Send(block);
  {
    // The handler has the first megabyte while most of the body is unsent.
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, kPatience, [&] { return seen >= kFirst; }));
  }
  for (size_t sent = kFirst; sent < kTotal; sent += kFirst) c.Send(block);
  auto r = c.Read();
  EXPECT_EQ(r.body, std::to_string(kTotal) + " " + std::to_string(kTotal));
  EXPECT_LE(biggestRead, size_t{64} << 10);
}

// Reads the whole body in reads of `n` bytes: the body, or "ERR " and the error.
std::string readInReadsOf(Request& r, size_t n) {
  std::string out;
  std::vector<char> buf(n);
  for (;;) {
    auto got = r.body->Read(buf.data(), n);
    if (!got.ok()) return "ERR " + got.error().Message();
    if (*got == 0) return out;
    out.append(buf.data(), *got);
  }
}

// The bytes of a body: different at every place, so that a piece repeated,
// left out or out of order shows.
std::string bodyOf(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// A body in either framing arrives whole, whether it comes with the head, in
// tiny or odd pieces, or at once, and whether the handler reads it in reads
// smaller or larger than what has arrived; a request sent right behind it
// is served next.
TEST(ServerTest, BodiesArriveWholeHoweverTheyAreSentAndRead) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/after") return (void)w.Write("after");
    w.Write(readInReadsOf(r, std::stoul(r.Query().Get("read"))));
  });
  struct Case {
    bool chunked;
    size_t size, piece, read;
  };
  const Case cases[] = {
      {false, 0, 1, 65536},
      {false, 1, 1, 1},
      {false, 5000, 1, 3},
      {false, 65537, 4096, 65536},
      {false, 300000, 65537, 1 << 20},
      {false, (1 << 20) + 1, 1 << 21, 7},
      {false, (3 << 20) + 5, 100000, 1 << 20},
      {true, 3, 1, 1},
      {true, 70000, 4097, 65536},
      {true, 300000, 65537, 1 << 20},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(base::Format("%s body of %d in pieces of %d, reads of %d", k.chunked ? "chunked" : "length", k.size,
                              k.piece, k.read));
    const std::string body = bodyOf(k.size);
    std::vector<std::string> sends;
    for (size_t at = 0; at < body.size(); at += k.piece) {
      std::string p = body.substr(at, k.piece);
      sends.push_back(k.chunked ? base::Format("%x\r\n", p.size()) + p + "\r\n" : p);
    }
    if (k.chunked) sends.push_back("0\r\n\r\n");
    if (sends.empty()) sends.emplace_back();
    // The head comes with the first piece, the next request with the last.
    sends.front() = "PUT /body?read=" + std::to_string(k.read) + " HTTP/1.1\r\nHost: t\r\n" +
                    (k.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                               : "Content-Length: " + std::to_string(k.size) + "\r\n") +
                    "\r\n" + sends.front();
    sends.back() += get("/after");
    Client c(s.port());
    for (const std::string& p : sends) c.Send(p);
    auto r = c.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body.size(), body.size());
    EXPECT_TRUE(r.body == body) << r.body.substr(0, 100);
    EXPECT_EQ(c.Read().body, "after");
  }
}

// A body whose client goes away before its end fails the handler's reads,
// never ends as if it were whole: at once, in what came with the head, or
// after the handler read a part.
TEST(ServerTest, ABodyCutOffFailsItsReads) {
  constexpr int kCases = 5;
  std::mutex mu;
  std::string result[kCases];
  Signal readPart[kCases], done[kCases];
  TestServer s([&](ResponseWriter&, Request& r) {
    const int i = std::stoi(r.Query().Get("i"));
    std::string out;
    char buf[4];
    for (;;) {
      auto got = r.body->Read(buf, sizeof buf);
      if (!got.ok()) {
        out = "ERR " + got.error().Message();
        break;
      }
      if (*got == 0) break;
      out.append(buf, *got);
      if (out.size() >= 8) readPart[i].Set();
    }
    std::lock_guard<std::mutex> lk(mu);
    result[i] = out;
    done[i].Set();
  });
  struct Case {
    const char* head;
    const char* withHead;
    const char* afterARead;  // sent once the handler has read 8 bytes; null: none
  };
  const Case cases[kCases] = {
      {"Content-Length: 1000", "", nullptr},
      {"Content-Length: 1000", "0123456789", nullptr},
      {"Content-Length: 1000", "0123456789", "abc"},
      {"Transfer-Encoding: chunked", "a\r\n0123456789\r\n64\r\nabc", nullptr},
      {"Transfer-Encoding: chunked", "a\r\n0123456789\r\n", "64\r\nabc"},
  };
  for (int i = 0; i < kCases; ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(base::Format("%s, %q then %q", k.head, k.withHead, k.afterARead ? k.afterARead : "-"));
    {
      Client c(s.port());
      c.Send("PUT /cut?i=" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n" + k.head + "\r\n\r\n" + k.withHead);
      if (k.afterARead) {
        ASSERT_TRUE(readPart[i].Wait());
        c.Send(k.afterARead);
      }
    }
    ASSERT_TRUE(done[i].Wait());
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_EQ(result[i], "ERR unexpected EOF");
  }
}

TEST(ServerTest, ShutdownEndsStreamsAndIdleConnections) {
  Signal streaming, streamEnded;
  TestServer s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/stream") {
      // A never-ending event stream that stops when its context does.
      w.Write("data: hello\n\n");
      w.Flush();
      streaming.Set();
      while (r.ctx.Wait(20ms)) {
        w.Write(": keep-alive\n\n");
        w.Flush();
      }
      streamEnded.Set();
      return;
    }
    w.Write("ok");
  });
  Client idle(s.port());
  idle.Send(get("/"));
  ASSERT_TRUE(idle.Read().ok);
  Client stream(s.port());
  stream.Send(get("/stream"));
  ASSERT_TRUE(streaming.Wait());

  s.Stop(3000ms);
  // Shutdown waited for the stream handler, which ended by its context.
  EXPECT_TRUE(streamEnded.IsSet());
  EXPECT_TRUE(s.servedOk());
  EXPECT_TRUE(idle.ReadUntilClosed());
  EXPECT_TRUE(stream.ReadUntilClosed());
  EXPECT_THAT(stream.raw(), testing::HasSubstr("data: hello"));
  EXPECT_THAT(stream.raw(), testing::EndsWith("0\r\n\r\n"));  // the stream ended cleanly

  // No new connections after Shutdown.
  Client late(s.port());
  EXPECT_FALSE(late.connected());
}

TEST(ServerTest, ShutdownClosesConnectionsOfStuckHandlers) {
  // The handler outlives Shutdown, so what it uses is shared with it.
  auto started = std::make_shared<Signal>();
  auto release = std::make_shared<Signal>();
  TestServer s([started, release](ResponseWriter& w, Request&) {
    w.Write("partial");
    w.Flush();
    started->Set();
    release->Wait();  // ignores its context
  });
  Client c(s.port());
  c.Send(get("/"));
  ASSERT_TRUE(started->Wait());
  s.Stop(100ms);
  EXPECT_TRUE(c.ReadUntilClosed());
  EXPECT_THAT(c.raw(), testing::HasSubstr("partial"));
  EXPECT_THAT(c.raw(), testing::Not(testing::HasSubstr("0\r\n\r\n")));
  release->Set();
}

// A handler waiting for body bytes that never come (its client sent the head
// and stopped) does not hold up Shutdown past its limit: the read fails, in
// either framing, whether or not part of the body came with the head.
TEST(ServerTest, ShutdownEndsBodyReadsThatWaitForTheClient) {
  struct Case {
    const char* head;
    const char* withHead;
  };
  const Case cases[] = {
      {"Content-Length: 1000000000", ""},
      {"Content-Length: 1000000000", "0123456789"},
      {"Transfer-Encoding: chunked", ""},
      {"Transfer-Encoding: chunked", "100000\r\n0123456789"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(base::Format("%s, %q with the head", k.head, k.withHead));
    // The handler may outlive a Stop that fails, so what it uses is shared.
    auto reading = std::make_shared<Signal>();
    auto result = std::make_shared<std::string>();
    auto done = std::make_shared<Signal>();
    auto s = std::make_unique<TestServer>([=](ResponseWriter&, Request& r) {
      reading->Set();
      *result = readInReadsOf(r, 1 << 20);
      done->Set();
    });
    Client c(s->port());
    c.Send("PUT /wait HTTP/1.1\r\nHost: t\r\n" + std::string(k.head) + "\r\n\r\n" + k.withHead);
    ASSERT_TRUE(reading->Wait());
    auto stop = std::async(std::launch::async, [&] { s->Stop(100ms); });
    if (stop.wait_for(kPatience) != std::future_status::ready) {
      ADD_FAILURE() << "Shutdown hangs while a handler waits for its body";
      std::fflush(nullptr);
      std::_Exit(1);
    }
    ASSERT_TRUE(done->Wait());
    EXPECT_THAT(*result, testing::StartsWith("ERR ")) << result->substr(0, 100);
  }
}

// A body whose client stops sending fails the handler's read once that read
// has waited the idle limit on the server's clock, in either framing and
// whatever came before; the answer is then 408, whatever the handler writes,
// and the connection closes. A wait just short of the limit fails nothing.
TEST(ServerTest, ABodyThatStopsComingIsAnswered408AtTheIdleLimit) {
  base::ManualClock clock;
  ServerOptions o;
  o.bodyIdleTimeout = 60s;
  o.clock = &clock;
  std::mutex mu;
  std::string result;
  Signal* done = nullptr;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        std::string got = readInReadsOf(r, 1 << 20);
        // One handler answers the failed read as handlers do, one not at all.
        if (r.path == "/answers") Error(w, "the body could not be read", 400);
        std::lock_guard<std::mutex> lk(mu);
        result = got;
        done->Set();
      },
      o);
  struct Case {
    const char* head;
    const char* withHead;
    const char* path;
  };
  const Case cases[] = {
      {"Content-Length: 1000", "", "/answers"},
      {"Content-Length: 100", "123456789", "/silent"},
      {"Transfer-Encoding: chunked", "", "/silent"},
      {"Transfer-Encoding: chunked", "a\r\n0123456789\r\n64\r\nabc", "/answers"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(base::Format("%s, %q with the head, %s", k.head, k.withHead, k.path));
    Signal handled;
    done = &handled;
    Client c(s.port());
    c.Send("PUT " + std::string(k.path) + " HTTP/1.1\r\nHost: t\r\n" + k.head + "\r\n\r\n" + k.withHead);
    // The handler's read waits, and its wait is timed.
    ASSERT_TRUE(testkit::Eventually([&] { return clock.Pending() > 0; }));
    clock.Advance(59s);
    EXPECT_FALSE(handled.IsSet());
    clock.Advance(1s);
    auto r = c.Read();
    EXPECT_EQ(r.status, 408);
    EXPECT_EQ(r.body, "408 Request Timeout");
    EXPECT_EQ(r.header["connection"], "close");
    EXPECT_TRUE(c.ReadUntilClosed());
    ASSERT_TRUE(handled.Wait());
    std::lock_guard<std::mutex> lk(mu);
    EXPECT_THAT(result, testing::StartsWith("ERR "));
  }
  // The server serves on.
  Client c(s.port());
  Signal handled;
  done = &handled;
  c.Send("PUT /silent HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(c.Read().status, 200);
  ASSERT_TRUE(handled.Wait());
  EXPECT_EQ(result, "ok");
  EXPECT_EQ(clock.Pending(), 0u);
}

// A body that keeps coming never meets the idle limit, however long it takes
// in all: 200 MiB in pieces of 1 MiB, each after a pause just short of the
// limit, is read whole. Nor does the time the handler spends between its
// reads count, however long.
TEST(ServerTest, ABodyThatKeepsComingIsReadWholeHoweverSlowly) {
  constexpr size_t kPiece = 1 << 20;
  constexpr size_t kTotal = 200 << 20;
  constexpr auto kLimit = 10s;
  base::ManualClock clock;
  ServerOptions o;
  o.bodyIdleTimeout = kLimit;
  o.clock = &clock;
  std::mutex mu;
  std::condition_variable cv;
  size_t seen = 0;  // guarded by mu
  Signal paused, resume;
  TestServer s(
      [&](ResponseWriter& w, Request& r) {
        std::vector<char> buf(64 << 10);
        uint64_t sum = 0;
        for (;;) {
          auto n = r.body->Read(buf.data(), buf.size());
          if (!n.ok()) return Error(w, n.error().Message(), 500);
          if (*n == 0) break;
          for (size_t i = 0; i < *n; ++i) sum += static_cast<unsigned char>(buf[i]);
          std::lock_guard<std::mutex> lk(mu);
          seen += *n;
          cv.notify_all();
          if (seen == kPiece) {
            paused.Set();
            resume.Wait();
          }
        }
        w.Write(std::to_string(seen) + " " + std::to_string(sum));
      },
      o);
  const std::string piece = bodyOf(kPiece);
  uint64_t pieceSum = 0;
  for (unsigned char ch : piece) pieceSum += ch;
  Client c(s.port());
  c.Send("PUT /upload HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n");
  c.Send(piece);
  ASSERT_TRUE(paused.Wait());
  clock.Advance(10 * kLimit);
  resume.Set();
  for (size_t sent = kPiece; sent < kTotal; sent += kPiece) {
    {
      // Everything sent so far has been read: any wait from here on began
      // after the last pause.
      std::unique_lock<std::mutex> lk(mu);
      ASSERT_TRUE(cv.wait_for(lk, kPatience, [&] { return seen == sent; })) << sent;
    }
    clock.Advance(kLimit - 1ms);
    c.Send(piece);
  }
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(kTotal) + " " + std::to_string(pieceSum * (kTotal / kPiece)));
}

TEST(ServerTest, ServeReturnsOkWhenShutDownFirst) {
  Server srv([](ResponseWriter&, Request&) {});
  srv.Shutdown(0ms);
  auto l = Listen("127.0.0.1", 0);
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(srv.Serve(std::move(*l)).ok());
}

TEST(ServerTest, HijackHandsOverTheSocket) {
  TestServer s([](ResponseWriter& w, Request& r) {
    auto h = w.Hijack();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(w.Hijack(), nullptr);
    EXPECT_FALSE(w.Write("after hijack"));
    std::string early = h->Buffered();
    if (r.path == "/asio") {
      asio::io_context ioc;
      auto sock = TakeSocket(*h, ioc.get_executor());
      ASSERT_TRUE(sock.has_value());
      EXPECT_FALSE(TakeSocket(*h, ioc.get_executor()).has_value());
      asio::write(*sock, asio::buffer("HTTP/1.1 101 Switching Protocols\r\n\r\nasio:" + early));
      return;
    }
    ASSERT_TRUE(h->WriteAll("HTTP/1.1 101 Switching Protocols\r\n\r\n" + early).ok());
    char buf[16];
    auto n = h->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    ASSERT_TRUE(h->WriteAll("echo:" + std::string(buf, *n)).ok());
    h->Close();
  });
  Client c(s.port());
  c.Send(get("/raw", "Upgrade: x\r\nConnection: Upgrade\r\n") + "early");
  ASSERT_TRUE(c.ReadUntil("\r\n\r\nearly"));
  c.Send("ping");
  ASSERT_TRUE(c.ReadUntil("echo:ping"));
  EXPECT_TRUE(c.ReadUntilClosed());

  Client a(s.port());
  a.Send(get("/asio") + "more");
  EXPECT_TRUE(a.ReadUntilClosed());
  EXPECT_EQ(a.raw(), "HTTP/1.1 101 Switching Protocols\r\n\r\nasio:more");
}

TEST(ServerTest, HandlerExceptionClosesConnection) {
  TestServer s([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.Write("fine");
  });
  Client c(s.port());
  c.Send(get("/throw"));
  EXPECT_TRUE(c.ReadUntilClosed());
  Client d(s.port());
  d.Send(get("/"));
  EXPECT_EQ(d.Read().body, "fine");
}

TEST(ServerTest, OversizedHeadersAnswer431AndServingGoesOn) {
  TestServer s([](ResponseWriter& w, Request& r) {
    std::string names;
    for (const auto& [k, v] : r.header.Fields()) names += k + ",";
    w.Write(names);
  });
  const std::string big(65534, 'x');
  const std::string mib(1 << 20, 'y');
  struct Case {
    std::string name;
    std::string head;
  };
  const Case cases[] = {
      {"value of 64 KiB", "Cookie: " + big + "\r\n"},
      {"name of 64 KiB", big + ": 1\r\n"},
      {"value of 1 MiB", "User-Agent: " + mib + "\r\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(s.port());
    c.Send(get("/", k.head));
    auto r = c.Read();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(c.ReadUntilClosed());
  }
  // Still serving; each name keeps the spelling of its first field.
  Client d(s.port());
  d.Send(get("/", "X-A: 1\r\nx-a: 2\r\nX-b: 3\r\n"));
  EXPECT_EQ(d.Read().body, "Host,X-A,X-A,X-b,");
}

TEST(ServerTest, FieldValuesReachTheHandlerAsSent) {
  // Values folded over lines (each joined with a space) stay whole beside
  // one another, outer blanks are trimmed, and repeated names keep every
  // value in order.
  TestServer s([](ResponseWriter& w, Request& r) {
    std::string out;
    for (const auto& [k, v] : r.header.Fields()) out += k + "=" + v + ";";
    w.Write(out);
  });
  Client c(s.port());
  c.Send(get("/", "X-One: a\r\n b\r\nX-Two: c\r\n\td\r\nX-Three: \t e f \r\nx-one: g\r\n"));
  EXPECT_EQ(c.Read().body, "Host=t.test;X-One=a b;X-Two=c d;X-Three=e f;X-One=g;");
}

TEST(ServerTest, TooManyHeaderFieldsAnswer431) {
  TestServer s([](ResponseWriter& w, Request&) { w.Write("ok"); });
  // 70,000 small fields within the head's byte limit: refused, and quickly
  // (a search per field made this take many seconds).
  std::string fields;
  for (int i = 0; i < 70000; ++i) fields += "X" + std::to_string(i) + ": v\r\n";
  ASSERT_LT(fields.size(), size_t{1} << 20);
  Client c(s.port());
  c.Send(get("/", fields));
  auto r = c.Read();
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 431);

  std::string allowed;
  for (int i = 0; i < 900; ++i) allowed += "X" + std::to_string(i) + ": v\r\n";
  Client d(s.port());
  d.Send(get("/", allowed));
  EXPECT_EQ(d.Read().status, 200);
}

}  // namespace
}  // namespace pelmar::http
