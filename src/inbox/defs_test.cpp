/*
 * Runs inbox files through the parser and compares messages and fields with literal expectations,
 * first from strings, then from project folders on disk. The fixture switches messages to English
 * before each test, and its helper reduces a parse to its message, so one table can hold accepted
 * and refused files. Further tests check the parsed fields, the registry of source types and the
 * collecting of errors over several files.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "i18n/i18n.h"
#include "inbox/inbox.h"
#include "testkit/temp_dir.h"

namespace pelmar::inbox {
namespace {

class Defs : public ::testing::Test {
 protected:
  // Runs before each test, so the Chinese set by ChineseMessages can't reach another test of this
  // fixture.
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
  // An empty answer means the file was accepted. The fixed path is the one each expected message
  // starts with.
  std::string errorOf(const std::string& json) {
    auto r = Parse("leads", "inboxes/leads.json", json);
    return r.ok() ? "" : r.error().Message();
  }
};

// Every check of an inbox file, in its order, with its exact message.
TEST_F(Defs, MessagesOfAFile) {
  const std::string p = "inboxes/leads.json";
  // A bare member without outer braces, to be spliced into the rows. Between braces on its own it
  // makes a file that has sources but no handler.
  const std::string src = R"("sources":[{"id":"a","type":"webhook"}])";
  const std::string handler = p + ": handler must be file.function (e.g. leads.receive)";
  // An empty error means the file must parse, except in the row "{". Several rows sit just past a
  // limit: an id of 41 characters where 40 are allowed, or a function name starting with a digit.
  struct Case {
    std::string json, error;
  } cases[] = {
      {"[1]", p + " is malformed: json: cannot unmarshal array into type object"},
      {"{", ""},  // only the prefix is compared below
      {R"({"handler":3})", p + " is malformed: json: cannot unmarshal number into field handler of type string"},
      {"{" + src + "}", handler},
      {R"({"handler":"receive"})", handler},  // refused before sources are looked at
      {R"({"handler":"leads."})", handler},
      {R"({"handler":".receive"})", handler},
      {R"({"handler":"leads.9x"})", handler},
      {R"({"handler":"le ads.receive"})", handler},
      {R"({"handler":"sub/leads.beta.receive",)" + src + "}", ""},
      {R"({"handler":"leads.$on_1",)" + src + "}", ""},
      {R"({"handler":"leads.receive"})", p + ": sources needs at least one source"},
      {R"({"handler":"leads.receive","sources":[]})", p + ": sources needs at least one source"},
      {R"({"handler":"leads.receive","sources":[{"id":"a b","type":"webhook"}]})",
       p + ": a source id may only use letters, digits, - and _ (\"a b\")"},
      {R"({"handler":"leads.receive","sources":[{"id":"","type":"webhook"}]})",
       p + ": a source id may only use letters, digits, - and _ (\"\")"},
      {R"({"handler":"leads.receive","sources":[{"id":")" + std::string(41, 'x') + R"(","type":"webhook"}]})",
       p + ": a source id may only use letters, digits, - and _ (\"" + std::string(41, 'x') + "\")"},
      {R"({"handler":"leads.receive","sources":[{"id":"a","type":"webhook"},{"id":"a","type":"webhook"}]})",
       p + ": source id \"a\" is used twice"},
      {R"({"handler":"leads.receive","sources":[{"id":"A","type":"webhook"},{"id":"a","type":"webhook"}]})", ""},
      {R"({"handler":"leads.receive","sources":[{"id":"a","type":"Webhook"}]})",
       p + ": this Pelmar doesn't know source type \"Webhook\" (supported: webhook)"},
      {R"({"handler":"leads.receive","sources":[{"id":"a","type":"webhook","auth":{"kind":"basic"}}]})",
       p + ": source a: Unknown auth.kind \"basic\" (url_token, hmac)"},
      {R"({"handler":"leads.receive","sources":[{"id":"a","type":"webhook","auth":"x"}]})",
       p + ": source a: json: cannot unmarshal string into field auth of type object"},
      {R"({"handler":"leads.receive",)" + src + R"(,"notify":[{"when":"handled","to":"secret:BOT","text":"x"}]})",
       p + ": notify #1: when can only be received for now"},
      {R"({"handler":"leads.receive",)" + src +
           R"(,"notify":[{"when":"received","to":"secret:BOT","text":"x"},{"when":"received","to":"secret:","text":"x"}]})",
       p + ": notify #2: to must be secret:<name> (a secret holding the bot's webhook URL)"},
      {R"({"handler":"leads.receive",)" + src + R"(,"notify":[{"when":"received","to":"BOT","text":"x"}]})",
       p + ": notify #1: to must be secret:<name> (a secret holding the bot's webhook URL)"},
      {R"({"handler":"leads.receive",)" + src + R"(,"notify":[{"when":"received","to":"secret:BOT","text":" \n"}]})",
       p + ": notify #1 is missing text"},
      {R"({"handler":"leads.receive",)" + src +
           R"(,"notify":[{"when":"received","to":"secret:BOT","text":"x","body":{"msg":"{{text}}"}}]})",
       ""},
  };
  for (const auto& c : cases) {
    const std::string got = errorOf(c.json);
    if (c.json == "{") {
      // rfind with position 0 matches only at the start, so this is a prefix test; the parser's
      // own wording after it is left open.
      EXPECT_EQ(got.rfind(p + " is malformed: ", 0), 0u) << got;
      continue;
    }
    EXPECT_EQ(got, c.error) << c.json;
  }
}

// The webhook type's own checks, each behind "source a: ".
TEST_F(Defs, WebhookChecks) {
  const std::string p = "inboxes/leads.json: source a: ";
  // source holds only the members that follow id and type; error leaves out the common prefix p.
  struct Case {
    std::string source, error;
  } cases[] = {
      {R"("auth":{"kind":"url_token"})", ""},
      {R"("auth":{"kind":"hmac","secret":"secret:K"})", "hmac needs header (which request header has the signature)"},
      {R"("auth":{"kind":"hmac","header":"X-Sig","secret":"K"})", "hmac secret must be secret:<name>"},
      {R"("auth":{"kind":"hmac","header":"X-Sig","secret":"secret:"})", ""},  // fails at each request instead
      {R"("auth":{"kind":"hmac","header":"X-Sig","secret":"secret:K","algo":"md5"})",
       "Unknown algo \"md5\" (sha256, sha1, sha512)"},
      {R"("auth":{"kind":"hmac","header":"X-Sig","secret":"secret:K","encoding":"b32"})",
       "Unknown encoding \"b32\" (hex, base64)"},
      {R"("auth":{"kind":"hmac","header":"X-Sig","secret":"secret:K","algo":"sha512","encoding":"base64"})", ""},
      {R"("dedupe":{"header":"X-Id","field":"id"})", "dedupe: use only one of header and field"},
      {R"("dedupe":{"field":"data.id"})", ""},
  };
  for (const auto& c : cases) {
    // Puts the row's members into an otherwise valid file, so a message can come only from the
    // webhook type's check. The comma before them means a row can't be empty.
    const std::string got =
        errorOf(R"({"handler":"leads.receive","sources":[{"id":"a","type":"webhook",)" + c.source + "}]}");
    // The prefix is added only when an error is expected, since success is an empty text without
    // it.
    EXPECT_EQ(got, c.error.empty() ? "" : p + c.error) << c.source;
  }
}

TEST_F(Defs, WhatAFileGives) {
  // Member names in odd case must still bind, and "unknown" must be ignored. The string "]}" would
  // end the first source early if the scanner counted brackets inside strings. The second source
  // has type before id, which its raw text must keep.
  const std::string text = R"({
    "Name": "Leads", "HANDLER": "leads.receive", "Keep_Days": 30, "unknown": [1, 2],
    "SOURCES": [ {"id": "hook", "type": "webhook", "auth": {"kind": "url_token"},  "x": [ "]}" ] },
                 {"type":"webhook","id":"b"} ],
    "notify": [{"when": "received", "to": "secret:BOT", "text": "New {{id}}", "body": {"b": 1, "a": [true]}}]
  })";
  auto r = Parse("leads", "inboxes/leads.json", text);
  // Stops the test here on failure, since the lines below read through r.
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->ID, "leads");
  EXPECT_EQ(r->Name, "Leads");
  EXPECT_EQ(r->Handler, "leads.receive");
  ASSERT_EQ(r->Sources.size(), 2u);
  EXPECT_EQ(r->Sources[0].ID, "hook");
  EXPECT_EQ(r->Sources[0].Type, "webhook");
  // The source object exactly as written, inner spacing included.
  EXPECT_EQ(r->Sources[0].Raw, R"({"id": "hook", "type": "webhook", "auth": {"kind": "url_token"},  "x": [ "]}" ] })");
  EXPECT_EQ(r->Sources[1].Raw, R"({"type":"webhook","id":"b"})");
  // Compares addresses: Source must point at the element inside Sources, not at a copy.
  EXPECT_EQ(r->Source("b"), &r->Sources[1]);
  EXPECT_EQ(r->Source("B"), nullptr);
  ASSERT_EQ(r->Notify.size(), 1u);
  // Unlike a source's Raw, the body loses its spacing, but its members keep their order, b before
  // a.
  EXPECT_EQ(r->Notify[0].Body, R"({"b":1,"a":[true]})");
  EXPECT_EQ(r->Keep(), std::chrono::hours(24 * 30));

  // 0 and -3 fall back to 7 days, while 1 is the smallest period taken as given.
  for (auto [days, want] : std::vector<std::pair<int, int>>{{0, 7}, {-3, 7}, {1, 1}, {30, 30}}) {
    Def d;
    d.KeepDays = days;
    EXPECT_EQ(d.Keep(), std::chrono::hours(24 * want)) << days;
  }
  EXPECT_EQ(TypeNames(), std::vector<std::string>{"webhook"});
  ASSERT_NE(LookupType("webhook"), nullptr);
  // Shows that the registered webhook object really is a PushSource, not just a SourceType.
  EXPECT_NE(AsPush(LookupType("webhook")), nullptr);
  EXPECT_EQ(LookupType("webhook")->Mode(), 0);
  EXPECT_EQ(LookupType("webhook")->Runners(), (std::vector<std::string>{"local", "server", "cloud"}));
  EXPECT_EQ(LookupType("Webhook"), nullptr);
  EXPECT_EQ(AsPush(nullptr), nullptr);
}

TEST_F(Defs, AProjectAndItsPlugins) {
  testkit::TempDir root("pelmar-inbox");
  const std::string good = R"({"handler":"leads.receive","sources":[{"id":"a","type":"webhook"}]})";
  root.Write("inboxes/leads.json", good);
  root.Write("inboxes/broken.json", R"({"handler":"receive"})");
  root.Write("inboxes/orders.json", good);
  // This isn't JSON, so reading it would add a second message and break the exact comparison of
  // the error below.
  root.Write("inboxes/.hidden.json", "not json");
  root.Write("plugins/crm/plugin.json", "{}");
  root.Write("plugins/crm/inboxes/leads.json", good);
  Inboxes got = parseInboxes(root.str());
  std::vector<std::string> ids;
  for (const auto& d : got.defs) ids.push_back(d.ID);
  // The project's files come first, by name, then the plugin's with its prefix. The broken file is
  // missing without holding back "orders" after it.
  EXPECT_EQ(ids, (std::vector<std::string>{"leads", "orders", "crm/leads"}));
  ASSERT_TRUE(got.error.has_value());
  EXPECT_EQ(got.error->Message(), "inboxes/broken.json: handler must be file.function (e.g. leads.receive)");

  // The handler "x.y" is valid, so the check gets as far as the empty sources. The new call must
  // see this file and join both messages in file order.
  root.Write("plugins/crm/inboxes/bad.json", R"({"handler":"x.y","sources":[]})");
  EXPECT_EQ(parseInboxes(root.str()).error->Message(),
            "inboxes/broken.json: handler must be file.function (e.g. leads.receive)\n"
            "plugins/crm/inboxes/bad.json: sources needs at least one source");

  // A project without an inboxes folder is not an error, just one with no definitions.
  testkit::TempDir empty("pelmar-inbox");
  Inboxes none = parseInboxes(empty.str());
  EXPECT_TRUE(none.defs.empty());
  EXPECT_FALSE(none.error.has_value());
}

// The messages follow the language current when the files are read.
TEST_F(Defs, ChineseMessages) {
  // Replaces the English set by SetUp; it has to come before errorOf, because the language is
  // chosen while the file is parsed.
  i18n::SetLocale([] { return std::string("zh"); });
  EXPECT_EQ(errorOf(R"({"handler":"leads.receive","sources":[{"id":"a","type":"Webhook"}]})"),
            "inboxes/leads.json：这版 Pelmar 不认识来源类型 \"Webhook\"（现在支持：webhook）");
}

}  // namespace
}  // namespace pelmar::inbox
