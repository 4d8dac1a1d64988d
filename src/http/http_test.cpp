// Header, values, escaping, path cleaning, the multiplexer, Error, Redirect and
// the recorder: the pure parts of the HTTP layer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/http.h"
#include "http/views.h"

namespace pelmar::http {
namespace {

TEST(HeaderTest, CaseInsensitiveKeepsFirstSpelling) {
  Header h;
  h.Add("X-Velmont", "1");
  h.Add("x-velmont", "2");
  h.Add("Content-Type", "text/plain");
  EXPECT_EQ(h.Get("X-VELMONT"), "1");
  EXPECT_THAT(h.Values("x-Velmont"), testing::ElementsAre("1", "2"));
  EXPECT_TRUE(h.Has("content-type"));
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.Get("Accept"), "");
  // Both fields keep the first spelling, in the order added.
  ASSERT_EQ(h.Fields().size(), 3u);
  EXPECT_EQ(h.Fields()[1].first, "X-Velmont");

  // Set leaves one field of the name where there were two. It takes the first one's place and
  // spelling, so the three fields become two and X-Velmont still stands at index 0.
  h.Set("X-VELMONT", "3");
  EXPECT_THAT(h.Values("x-velmont"), testing::ElementsAre("3"));
  EXPECT_EQ(h.Fields()[0].first, "X-Velmont");
  EXPECT_EQ(h.Fields().size(), 2u);

  h.Del("CONTENT-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  // Setting an absent name appends it. After the Del only X-Velmont is left, so the new field must
  // come last.
  h.Set("Cache-Control", "no-store");
  EXPECT_EQ(h.Fields().back().first, "Cache-Control");
}

TEST(EscapeTest, MatchesGo) {
  // One input and its three escaped forms. In the query form a space becomes "+"; in the two path
  // forms it becomes "%20" and a literal "+" stays. The segment form also escapes "/", "," and
  // ";", which the whole-path form keeps: "a/b?c" gives "a%2Fb%3Fc" as a segment and "a/b%3Fc" as
  // a path.
  struct Case {
    std::string in, query, segment, path;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {"abc", "abc", "abc", "abc"},
      {"one two", "one+two", "one%20two", "one%20two"},
      {"10%", "10%25", "10%25", "10%25"},
      {"a/b?c", "a%2Fb%3Fc", "a%2Fb%3Fc", "a/b%3Fc"},
      {" ?&=#+%!<>#\"{}|\\^[]`☺\t:/@$'()*,;",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:/@$%27%28%29%2A,;"},
      {"-_.~", "-_.~", "-_.~", "-_.~"},
  };
  // The query and segment forms must also decode back to the input, so an escape that loses a byte
  // fails here even if its text looks right.
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.segment) << c.in;
    EXPECT_EQ(PathEscape(c.in, true), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
    EXPECT_EQ(PathUnescape(c.segment).value(), c.in);
  }
}

// "+" means a space only in a query; PathUnescape leaves it alone. Hex digits are read in either
// case, even mixed within one string.
TEST(EscapeTest, UnescapeRules) {
  EXPECT_EQ(QueryUnescape("a+b%20c").value(), "a b c");
  EXPECT_EQ(PathUnescape("a+b%20c").value(), "a+b c");
  EXPECT_EQ(QueryUnescape("%e4%B8%ad").value(), "中");
  // Each of these has a percent sign without two hex digits after it, because the text ends too
  // soon or because other characters follow. Both decoders must refuse them instead of passing the
  // text through.
  for (const char* bad : {"%", "%1", "x%zz", "%%", "abc%4"}) {
    auto r = QueryUnescape(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind(), base::Kind::kInvalid);
    EXPECT_THAT(r.error().Message(), testing::StartsWith("invalid URL escape \"%"));
    EXPECT_FALSE(PathUnescape(bad).ok()) << bad;
  }
  // The message quotes from the percent sign on, so the "x" before it does not appear.
  EXPECT_EQ(QueryUnescape("x%zz").error().Message(), "invalid URL escape \"%zz\"");
}

TEST(ValuesTest, ParseLikeGo) {
  // One query that mixes good and bad pairs: a pair that cannot be decoded is dropped by itself,
  // and those around it are kept. "a" comes twice with "b" in between, and its values must still
  // be in order.
  Values v = Values::Parse("a=1&b=x+y&a=2&c=%41%42&bad=%zz&&=empty&k&semi=1;x=2&last=");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_THAT(v.All().at("a"), testing::ElementsAre("1", "2"));
  EXPECT_EQ(v.Get("b"), "x y");
  EXPECT_EQ(v.Get("c"), "AB");
  EXPECT_FALSE(v.Has("bad"));  // bad escape skipped
  EXPECT_TRUE(v.Has(""));      // "=empty" has an empty key
  EXPECT_TRUE(v.Has("k"));     // no "=": empty value
  EXPECT_EQ(v.Get("k"), "");
  EXPECT_FALSE(v.Has("semi"));  // a semicolon makes the pair invalid
  EXPECT_TRUE(v.Has("last"));
  EXPECT_FALSE(v.Has("missing"));
  // The second argument of Parse reports whether no pair was dropped. A bad escape in a key or a
  // value, or a semicolon, makes it false; an empty pair, as in "&&", does not.
  for (auto [query, clean] : std::vector<std::pair<std::string, bool>>{
           {"a=1&b=x+y&&k", true}, {"", true}, {"bad=%zz", false}, {"a=1;b=2", false}, {"%zz=1", false}}) {
    // Starts as the opposite of the expected answer, so the check fails if Parse leaves the flag
    // unwritten in either case.
    bool got = !clean;
    Values::Parse(query, &got);
    EXPECT_EQ(got, clean) << query;
  }
}

TEST(HeaderKeyTest, CanonicalLikeGo) {
  // The first letter and each letter after a hyphen become upper case, the others lower. An
  // underscore starts no new word, so "x_custom" becomes "X_custom". A name with a space or a
  // non-ASCII letter comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {{"content-type", "Content-Type"},
                                                       {"X-SIGNATURE", "X-Signature"},
                                                       {"x-hub-signature-256", "X-Hub-Signature-256"},
                                                       {"x_custom", "X_custom"},
                                                       {"", ""},
                                                       {"bad name", "bad name"},
                                                       {"-a", "-A"},
                                                       {"é-x", "é-x"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(CanonicalHeaderKey(in), out) << in;
}

TEST(ValuesTest, EditAndEncode) {
  Values v;
  v.Set("z", "last one");
  v.Add("a", "1&2");
  v.Add("a", "x=y");
  v.Set("m", "中");
  // Keys come out sorted, not in the order set: "z" went in first and is written last. Values of
  // one key keep their order, and the "&" and "=" inside them are escaped so that they cannot
  // split a pair.
  EXPECT_EQ(v.Encode(), "a=1%262&a=x%3Dy&m=%E4%B8%AD&z=last+one");
  // Set replaces both values of "a", where Add would have made a third.
  v.Set("a", "only");
  v.Del("m");
  EXPECT_EQ(v.Encode(), "a=only&z=last+one");
  EXPECT_EQ(Values::Parse(v.Encode()).Get("z"), "last one");
}

TEST(CleanPathTest, GoCleanKeepingTrailingSlash) {
  // The trailing slash is kept only if the input itself ends in one: "/a/b/../" gives "/a/", but
  // "/a/b/.." gives "/a". A ".." at the root is dropped, so "/../../x" gives "/x". Names such as
  // "..." and "..b" only look like dot segments and are kept.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/a//b", "/a/b"},
      {"//x", "/x"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../../x", "/x"},
      {"/..", "/"},
      {"/a/b/c/./../../g", "/a/g"},
      {"/abc/def/../../..", "/"},
      {"/a//", "/a/"},
      {"/./", "/"},
      {"/...", "/..."},
      {"//", "/"},
      {"/a/.", "/a"},
      {"/a/..", "/"},
      {"/.hidden/x", "/.hidden/x"},
      {"/a/..b/.c", "/a/..b/.c"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
    // The view gives the same path; a clean one is the input itself.
    std::string storage;
    // A rewritten path cannot be a view of the input, so storage is declared first and outlives
    // the view.
    const std::string_view input = in, view = CleanPathView(input, storage);
    EXPECT_EQ(view, want) << in;
    if (input == want) {
      // Compares addresses, not text: a path that is already clean must come back without a copy.
      EXPECT_EQ(view.data(), input.data()) << in;
    }
  }
}

// Makes a handler that writes its own name, so the body of an answer tells which pattern the mux
// chose. The name is captured by copy because the handler outlives this call.
Handler named(std::string name) {
  return [name](ResponseWriter& w, Request&) { w.Write(name); };
}

// One request and the answer it must get. A null body means the body is not checked. An empty
// location means there must be no redirect target, since Get gives "" for a field that is absent.
struct MuxCase {
  const char* method;
  const char* target;
  const char* host;
  int code;
  const char* body;      // the handler name, or the answer body
  const char* location;  // for redirects
};

// A pattern ending in "/" covers everything below it, any other only its own path, and the longest
// match wins. A pattern that starts with a host is preferred to one without.
TEST(ServeMuxTest, GoRules) {
  ServeMux mux;
  mux.Handle("/", named("root"));
  mux.Handle("/exact", named("exact"));
  mux.Handle("/tree/", named("tree"));
  mux.Handle("/tree/deeper/", named("deeper"));
  mux.Handle("/tree/deeper/file", named("deeper-file"));
  mux.Handle("/only/", named("only"));
  mux.Handle("/both", named("both-exact"));
  mux.Handle("/both/", named("both-tree"));
  mux.Handle("example.com/host/", named("host-tree"));
  mux.Handle("other.test/", named("other-root"));

  // Some rows combine two rules. "/a/../only" is cleaned to "/only" and gets its slash in the same
  // step, so the client is redirected once, to "/only/". "//%3F" has the decoded path "/?", which
  // must be escaped again in Location or the "?" would begin a query.
  const MuxCase cases[] = {
      {"GET", "/", "example.com", 200, "root", ""},
      {"GET", "/nothing/here", "example.com", 200, "root", ""},
      {"GET", "/exact", "example.com", 200, "exact", ""},
      {"GET", "/exact/", "example.com", 200, "root", ""},  // an exact pattern is no subtree
      {"GET", "/tree/", "example.com", 200, "tree", ""},
      {"GET", "/tree/a/b", "example.com", 200, "tree", ""},
      {"GET", "/tree/deeper/x", "example.com", 200, "deeper", ""},  // longest wins
      {"GET", "/tree/deeper/file", "example.com", 200, "deeper-file", ""},
      {"GET", "/both", "example.com", 200, "both-exact", ""},  // no slash redirect when exact exists
      {"GET", "/both/x", "example.com", 200, "both-tree", ""},
      // The subtree root without its slash.
      {"GET", "/only", "example.com", 301, "<a href=\"/only/\">Moved Permanently</a>.\n\n", "/only/"},
      {"GET", "/only?x=1&y=2", "example.com", 301, nullptr, "/only/?x=1&y=2"},
      {"GET", "/tree/deeper", "example.com", 301, nullptr, "/tree/deeper/"},  // beats the shorter subtree
      {"POST", "/only", "example.com", 301, "", "/only/"},
      // Unclean paths.
      {"GET", "/a/../exact", "example.com", 301, nullptr, "/exact"},
      {"GET", "/tree//x?q=1", "example.com", 301, nullptr, "/tree/x?q=1"},
      {"GET", "/tree/./x/", "example.com", 301, nullptr, "/tree/x/"},
      {"GET", "/a/../only", "example.com", 301, nullptr, "/only/"},
      {"CONNECT", "/tree//x", "example.com", 200, "tree", ""},  // CONNECT is not cleaned
      // Host patterns.
      {"GET", "/host/x", "example.com", 200, "host-tree", ""},
      {"GET", "/host/x", "example.com:8080", 200, "host-tree", ""},
      {"GET", "/host/x", "elsewhere.test", 200, "root", ""},
      {"GET", "/exact", "other.test", 200, "other-root", ""},  // host pattern beats a plain exact one
      {"GET", "/host", "example.com", 301, nullptr, "/host/"},
      // Escaped paths redirect in escaped form.
      {"GET", "/a%20b/../only", "example.com", 301, nullptr, "/only/"},
      {"GET", "//%3F", "example.com", 301, nullptr, "/%3F"},
  };
  // The same patterns without the host ones take the mux's own path for
  // clean paths: the answers are the same.
  ServeMux plain;
  for (const auto& [p, name] : std::vector<std::pair<const char*, const char*>>{{"/", "root"},
                                                                                {"/exact", "exact"},
                                                                                {"/tree/", "tree"},
                                                                                {"/tree/deeper/", "deeper"},
                                                                                {"/tree/deeper/file", "deeper-file"},
                                                                                {"/only/", "only"},
                                                                                {"/both", "both-exact"},
                                                                                {"/both/", "both-tree"}})
    plain.Handle(p, named(name));
  for (const ServeMux* m : {&mux, &plain}) {
    for (const auto& c : cases) {
      // The plain mux has no host patterns, so rows that depend on them would get another answer
      // there, such as "root" for "/host/x". The test skips each row whose target begins with
      // "/host" or whose host is not example.com.
      const bool hostCase = std::string_view(c.target).substr(0, 5) == "/host" || std::string(c.host) != "example.com";
      if (m == &plain && hostCase) continue;
      Request r = NewRequest(c.method, c.target);
      // Set after NewRequest, which fills in example.com for a target without a host. The row with
      // port 8080 shows that the port plays no part in matching a host pattern.
      r.host = c.host;
      Recorder w;
      m->Serve(w, r);
      SCOPED_TRACE(std::string(m == &plain ? "plain " : "") + c.method + " " + c.target + " host " + c.host);
      EXPECT_EQ(w.code(), c.code);
      if (c.body) {
        EXPECT_EQ(w.body(), c.body);
      }
      // Checked for each row, so a 200 answer with a stray Location fails too.
      EXPECT_EQ(w.sentHeader().Get("Location"), c.location);
    }
  }

  // With no patterns at all, not even "/", a request must end in the plain 404 answer.
  ServeMux empty;
  Request r = NewRequest("GET", "/x");
  Recorder w;
  empty.Serve(w, r);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body(), "404 page not found\n");
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeader().Get("X-Content-Type-Options"), "nosniff");
}

// Match names the pattern behind the answer even when that answer is a redirect: "/api" reports
// "/api/". When nothing matches, the pattern is empty.
TEST(ServeMuxTest, MatchReportsPattern) {
  ServeMux mux;
  mux.Handle("/api/", named("api"));
  mux.Handle("/api/status", named("status"));
  EXPECT_EQ(mux.Match(NewRequest("GET", "/api/x")).second, "/api/");
  EXPECT_EQ(mux.Match(NewRequest("GET", "/api/status")).second, "/api/status");
  EXPECT_EQ(mux.Match(NewRequest("GET", "/api")).second, "/api/");         // the redirect
  EXPECT_EQ(mux.Match(NewRequest("GET", "/x/../api/y")).second, "/api/");  // the clean redirect
  EXPECT_EQ(mux.Match(NewRequest("GET", "/nope")).second, "");
  // The wrapped mux must route just as Serve does: the exact "/api/status" wins over the "/api/"
  // subtree.
  auto h = mux.AsHandler();
  Request r = NewRequest("GET", "/api/status");
  Recorder w;
  h(w, r);
  EXPECT_EQ(w.body(), "status");
}

TEST(ServeMuxDeathTest, DuplicatePatternIsAProgramError) {
  ServeMux mux;
  mux.Handle("/x", named("x"));
  // EXPECT_DEATH runs the statement in a child process and matches what it prints to stderr, so
  // the second Handle does not end the test program.
  EXPECT_DEATH(mux.Handle("/x", named("y")), "multiple registrations for /x");
}

TEST(ErrorTest, GoForm) {
  Recorder w;
  // A length set for some other body must not survive: Error writes 10 bytes here, and a client
  // told to expect 99 would wait for the rest.
  w.header().Set("Content-Length", "99");
  Error(w, "bad thing", 400);
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(), "bad thing\n");
  EXPECT_EQ(w.sentHeader().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.sentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.sentHeader().Has("Content-Length"));
}

TEST(RedirectTest, GoForm) {
  struct Case {
    const char* method;
    const char* path;
    const char* url;
    const char* location;
    const char* body;
  };
  // A relative URL is resolved against the directory of the request path: "c" from "/a/b" gives
  // "/a/c", and "../c" from "/a/b/" gives the same. A URL with its own scheme or host is left
  // alone, ".." included. The link in the body is HTML-escaped, while the Location field keeps its
  // plain "&" and "<". POST and HEAD get no body.
  const Case cases[] = {
      {"GET", "/a/b", "c", "/a/c", "<a href=\"/a/c\">Found</a>.\n\n"},
      {"GET", "/a/b/", "../c?x=1&y=<", "/a/c?x=1&y=<", "<a href=\"/a/c?x=1&amp;y=&lt;\">Found</a>.\n\n"},
      {"GET", "/a", "/x/./y/", "/x/y/", nullptr},
      {"GET", "/a", "https://other.test/p/../q", "https://other.test/p/../q", nullptr},
      {"GET", "/a", "//other.test/x", "//other.test/x", nullptr},
      {"GET", "/a", "/ü", "/%C3%BC", nullptr},
      {"POST", "/a", "/b", "/b", ""},
      {"HEAD", "/a", "/b", "/b", ""},
  };
  for (const auto& c : cases) {
    Request r = NewRequest(c.method, c.path);
    Recorder w;
    Redirect(w, r, c.url, 302);
    SCOPED_TRACE(c.url);
    EXPECT_EQ(w.code(), 302);
    EXPECT_EQ(w.sentHeader().Get("Location"), c.location);
    if (c.body) {
      EXPECT_EQ(w.body(), c.body);
    }
  }
  // Content-Type goes with the HTML body, so the POST redirect must not have one and the GET
  // redirect must.
  Request r = NewRequest("POST", "/a");
  Recorder w;
  Redirect(w, r, "/b", 303);
  EXPECT_FALSE(w.sentHeader().Has("Content-Type"));
  Request g = NewRequest("GET", "/a");
  Recorder w2;
  Redirect(w2, g, "/b", 301);
  EXPECT_EQ(w2.sentHeader().Get("Content-Type"), "text/html; charset=utf-8");
}

TEST(RequestTest, NewRequestAndBody) {
  Request r = NewRequest("POST", "/a%20b/c?x=1&y=two+words", "hello world");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.rawPath, "/a%20b/c");
  EXPECT_EQ(r.rawQuery, "x=1&y=two+words");
  EXPECT_EQ(r.Query().Get("y"), "two words");
  EXPECT_EQ(r.host, "example.com");
  EXPECT_EQ(r.remoteAddr, "192.0.2.1:1234");
  EXPECT_EQ(r.contentLength, 11);
  // Starts as true so that ReadBody has to clear it for a body within the limit.
  bool truncated = true;
  EXPECT_EQ(r.ReadBody(100, &truncated).value(), "hello world");
  EXPECT_FALSE(truncated);
  // A second read starts from the beginning again, because bodyText still holds the whole body.
  // Five of the 11 bytes fit, so the cut must be reported.
  EXPECT_EQ(r.ReadBody(5, &truncated).value(), "hello");
  EXPECT_TRUE(truncated);

  // Through the reader only (as the server fills it).
  r.bodyText.reset();
  EXPECT_EQ(r.ReadBody(5, &truncated).value(), "hello");
  EXPECT_TRUE(truncated);
  // A body exactly as long as the limit is not truncated. With only the reader to go by, ReadBody
  // must tell "ends at 5 bytes" from "goes on after 5 bytes".
  Request r2 = NewRequest("POST", "/", "exact");
  r2.bodyText.reset();
  EXPECT_EQ(r2.ReadBody(5, &truncated).value(), "exact");
  EXPECT_FALSE(truncated);

  // An absolute target brings its own host, port included, in place of the default example.com.
  Request abs = NewRequest("GET", "http://other.test:81/p?q");
  EXPECT_EQ(abs.host, "other.test:81");
  EXPECT_EQ(abs.path, "/p");
  EXPECT_EQ(abs.rawQuery, "q");
}

// The first value of a field, its name matched without regard to case.
TEST(RequestTest, FieldViewReadsTheFirstValue) {
  Request r = NewRequest("GET", "/");
  r.header.Add("X-Pelmar-Token", "first");
  r.header.Add("x-pelmar-token", "second");
  r.header.Add("Empty", "");
  const std::pair<const char*, const char*> cases[] = {
      {"X-Pelmar-Token", "first"}, {"X-PELMAR-TOKEN", "first"}, {"Empty", ""}, {"Missing", ""}, {"", ""}};
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(FieldView(r.header, name), want) << name;
    // FieldView must agree with Get in each row. Neither tells an empty field from a missing one:
    // both give "".
    EXPECT_EQ(FieldView(r.header, name), r.header.Get(name)) << name;
  }
}

TEST(RequestTest, CookieAndContext) {
  Request r = NewRequest("GET", "/");
  // Quotes around a value are stripped, and a name with a space in it is not accepted. The second
  // Cookie field is read as well, and its pairs are split at ";" without a space.
  r.header.Add("Cookie", "a=1; pelmar_project=\"p1\"; bad name=x");
  r.header.Add("Cookie", "b=2;c=");
  EXPECT_EQ(r.Cookie("a"), "1");
  EXPECT_EQ(r.Cookie("pelmar_project"), "p1");
  EXPECT_EQ(r.Cookie("b"), "2");
  EXPECT_EQ(r.Cookie("c"), "");
  EXPECT_EQ(r.Cookie("bad name"), "");
  EXPECT_EQ(r.Cookie("missing"), "");
  for (const char* name : {"a", "pelmar_project", "b", "c", "bad name", "missing", ""})
    EXPECT_EQ(CookieView(r, name), r.Cookie(name)) << name;

  // WithContext gives a new request with the same path and leaves r's context as it was: looking
  // up "user" there still yields a null pointer.
  auto ctx = base::Context::WithValue(r.ctx, "user", std::string("ann"));
  Request r2 = r.WithContext(ctx);
  EXPECT_EQ(*r2.ctx.Get<std::string>("user"), "ann");
  EXPECT_EQ(r.ctx.Get<std::string>("user"), nullptr);
  EXPECT_EQ(r2.path, "/");
}

TEST(RequestTest, BearerToken) {
  // Only the exact prefix "Bearer " with one space is removed. The match is case-sensitive, and a
  // field without the prefix comes back whole, so "bearer abc" is returned as it stands and
  // "Bearer  abc" keeps its second space.
  struct Case {
    const char* field;  // null: no Authorization field
    const char* token;
  } cases[] = {
      {"Bearer abc", "abc"},   {"abc", "abc"},  {"bearer abc", "bearer abc"},
      {"Bearer  abc", " abc"}, {"Bearer ", ""}, {nullptr, ""},
  };
  for (const Case& c : cases) {
    Request r = NewRequest("GET", "/");
    if (c.field) r.header.Set("Authorization", c.field);
    EXPECT_EQ(BearerToken(r), c.token) << (c.field ? c.field : "none");
  }
}

TEST(RecorderTest, RecordsAnswer) {
  Recorder w;
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.wroteHeader());
  w.header().Set("X-A", "1");
  // The first Write sends the header with status 200, which is why the WriteHeader after it
  // changes nothing.
  w.Write("ab");
  w.WriteHeader(500);  // too late
  w.Flush();
  w.Write("c");
  EXPECT_EQ(w.code(), 200);
  EXPECT_TRUE(w.wroteHeader());
  EXPECT_EQ(w.body(), "abc");
  EXPECT_EQ(w.flushes(), 1);
  EXPECT_EQ(w.sentHeader().Get("X-A"), "1");
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(599), "");
}

// QueryValue finds what the whole parse gives for one key: the first value
// of its pairs that decode, whatever the escapes, separators and repeats.
TEST(QueryValue, AgreesWithTheWholeParse) {
  // Keys are compared after decoding, so "pa%74h" counts as "path" and its value comes first.
  // "p%61th%3D" decodes to "path=", which is another key. An empty first value still wins:
  // "path=&path=later" gives "". Pairs with a bad escape or a semicolon are passed over.
  const char* queries[] = {
      "",
      "path=a.txt",
      "path=a%20b&path=c",
      "x=1&path=two+words",
      "pa%74h=escaped-key&path=plain",
      "path=bad%zz&path=good",
      "path;x=1&path=after-semicolon",
      "&&path=&path=later",
      "path",
      "path=a=b",
      "p%61th%3D=odd&path=%e4%B8%ad",
      "q=1&proxy=&proxy=1",
      "path+=spaced-key&path =x",
  };
  for (const char* q : queries) {
    // "path " with its trailing space is matched by both "path+" and "path " in the last query,
    // and the first of them must win.
    for (const char* key : {"path", "proxy", "path ", "q"}) {
      SCOPED_TRACE(std::string(q) + " / " + key);
      EXPECT_EQ(QueryValue(q, key), Values::Parse(q).Get(key));
    }
  }
}

}  // namespace
}  // namespace pelmar::http
