/*
 * Runs the lumbra client against a fake platform and checks the results as well as the requests
 * the fake received. The fixture signs in with a static token before each of its tests; a test
 * then sets the fake's answers with State or Fault, calls through a new Client, and reads the
 * requests back with Last, Count or Requests. Order matters within a test, since sign-in, faults
 * and the request log carry over from one step to the next. The hash test needs no platform and
 * runs without the fixture.
 */
#include <gtest/gtest.h>

#include "base/reader.h"
#include "lumbra/client.h"
#include "lumbra/lumbra.h"
#include "lumbra/platform_fixture_test.h"

namespace pelmar::lumbra {
namespace {

using namespace testing;  // the fixture, deadline, bj and the time literals

// A fake platform signed in to with a static token it knows.
class Operations : public PlatformTest {
 protected:
  // The base SetUp goes first: the platform calls below then run with the test's clock, locale and
  // brand already in place.
  void SetUp() override {
    PlatformTest::SetUp();
    PELMAR_NEED_PART(testkit::NodePeersMissing());
    fake = startFake();
    // The fake and the client must hold the same token. One that the fake doesn't know ends in
    // ErrNotConnected, as the SelfWith call with "wrong" shows further down.
    fake->State({{"tokens", bj::array{bj::object{{"access", "pat-ops"}}}}});
    ASSERT_TRUE(StoreStaticToken(fake->url(), "pat-ops").ok());
  }
  // Gives a new Client on each call, so a limit changed on one doesn't reach the next. The sign-in
  // belongs to the host and not to the Client: after Disconnect, later clients are signed out too.
  Client client() const { return NewClient(fake->url()); }
  // The parsed body of the last request to path, or a null value when there was none, so that a
  // missing request fails the comparison. The request must have carried JSON: bj::parse throws on
  // an empty body.
  bj::value lastBody(const std::string& path) {
    bj::value r = fake->Last(path);
    return r.is_object() ? bj::parse(std::string(r.at("body").as_string())) : bj::value();
  }
  // Made anew in SetUp for each test, so answers and requests of one test can't leak into another.
  std::unique_ptr<testkit::FakeLumbra> fake;
};

// Follows CopyProject through its second look-up and its failure, then the order in which LiveURL
// chooses an address.
TEST_F(Operations, CopiesAndAddresses) {
  // A copy answered with only a numeric project id asks for the project once more.
  fake->State({{"copy_answer", {{"id", 123}}},
               {"project_details", {{"123", {{"id", 123}, {"sites", bj::array{bj::object{{"id", 77}}}}}}}}});
  std::string project, site;
  ASSERT_TRUE(client().CopyProject(deadline(), "tpl", "Shop", &project, &site).ok());
  // Both ids were JSON numbers and come back as plain text. The copy's answer held 123 but no
  // sites, so 77 can only come from the project's details.
  EXPECT_EQ(project, "123");
  EXPECT_EQ(site, "77");
  // The copy itself went to /api/p/project; the one request counted here is the look-up for the
  // site id.
  EXPECT_EQ(fake->Count("/api/p/project/123"), 1);
  EXPECT_EQ(lastBody("/api/p/project"), (bj::object{{"name", "Shop"}, {"from_id", "tpl"}}));

  // No id at all: the first 300 characters of the answer.
  const std::string filler(400, 'x');
  // The answer is 411 characters of JSON: 9 before the filler, 400 of filler and 2 to close. The
  // message keeps 300 of them, the 9 and 291 x's.
  fake->State({{"copy_answer", {{"note", filler}}}});
  base::Status st = client().CopyProject(deadline(), "tpl", "Shop", &project, &site);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "Copied the project but got no project or site id; the API returned: " +
                                      (R"({"note":")" + filler).substr(0, 300));
  // The results are written on failure too: the "123" of the first call is replaced by an empty
  // text.
  EXPECT_EQ(project, "");

  // Live addresses.
  struct Case {
    const char* name;
    bj::value state;
    // Empty means that the call succeeds but the site has no live address, which is not an error.
    const char* want;
  };
  // The first case lists the system domain ahead of the custom one, so taking the first entry
  // would fail. The last has a system domain but version 0, which must win over it.
  const Case cases[] = {
      {"custom domain",
       bj::object{{"current_version_id", 5},
                  {"system_domain", "s.example"},
                  {"domains", bj::array{bj::object{{"domain", "s.example"}, {"system", true}},
                                        bj::object{{"domain", "c.example"}, {"system", false}}}}},
       "https://c.example"},
      {"system domain only", bj::object{{"current_version_id", 5}, {"system_domain", "s.example"}},
       "https://s.example"},
      {"nothing published", bj::object{{"current_version_id", 0}, {"system_domain", "s.example"}}, ""},
  };
  for (const Case& c : cases) {
    // All cases use the same p/s. The second gives the system domain only if the custom domain of
    // the first is gone.
    fake->State({{"publish", {{"p/s", c.state}}}});
    auto url = client().LiveURL(deadline(), "p", "s");
    ASSERT_TRUE(url.ok()) << c.name << ": " << url.error().Message();
    EXPECT_EQ(*url, c.want) << c.name;
  }
  // The site and "preview" go in front of the host name, and scheme and port stay. An address
  // without a scheme gives an empty text.
  EXPECT_EQ(PreviewURL("https://x.example:8443", "s1"), "https://s1.preview.x.example:8443");
  EXPECT_EQ(PreviewURL("x.example", "s1"), "");
}

// Lists sites while signed in, then reads versions and files signed out. Disconnect splits the
// test, so a check that needs the sign-in belongs above it.
TEST_F(Operations, SitesVersionsAndFiles) {
  fake->State(
      {{"projects",
        bj::array{bj::object{{"id", "p1"},
                             {"name", "P1"},
                             {"site_list", bj::array{bj::object{{"id", "s1"}, {"name", "S1"}},
                                                     bj::object{{"id", "s2"}, {"name", "S2"}}}}},
                  bj::object{{"id", "p2"}, {"name", "P2"}, {"site_list", bj::array{}}},
                  bj::object{{"id", "p3"}, {"name", "P3"}, {"site_list", bj::array{bj::object{{"id", "s3"}}}}}}}});
  auto sites = client().Sites(deadline());
  ASSERT_TRUE(sites.ok()) << sites.error().Message();
  std::vector<std::string> keys;
  for (const Site& s : *sites) keys.push_back(s.Key());
  // p2 has no sites and adds nothing; the others keep the platform's order.
  EXPECT_EQ(keys, (std::vector<std::string>{"p1/s1", "p1/s2", "p3/s3"}));
  // Index 1 is p1/s2: the site's name comes from its own entry, the project's from the entry
  // around it.
  EXPECT_EQ((*sites)[1].SiteName, "S2");
  EXPECT_EQ((*sites)[1].ProjectName, "P1");
  EXPECT_EQ(fake->Last("/api/u/project_list").at("query").as_string(), "limit=500");

  // Signed out from here: the version reads work anonymously.
  ASSERT_TRUE(Disconnect(fake->url()).ok());
  // Version 2 mixes two plain files with a directory and a read-only file, both of which
  // SiteFilesAt leaves out. Version 3 holds just a directory, so nothing is left of it.
  fake->State({{"site_files",
                {{"p/s/2", bj::array{bj::object{{"path", "/a.txt"}, {"body", "A"}},
                                     bj::object{{"path", "//b/c.txt"}, {"body", "C"}},
                                     bj::object{{"path", "/dir"}, {"is_dir", true}},
                                     bj::object{{"path", "/ro.txt"}, {"body", "R"}, {"readonly", true}}}},
                 {"p/s/3", bj::array{bj::object{{"path", "/dir"}, {"is_dir", true}}}}}},
               {"publish",
                {{"p/s",
                  {{"current_version_id", 2},
                   {"versions", bj::array{bj::object{{"id", 9}, {"version_no", 2}, {"tag", "v2"}}}}}}}}});
  auto files = client().SiteFilesAt(deadline(), "p", "s", 2);
  ASSERT_TRUE(files.ok()) << files.error().Message();
  // The keys have lost their leading slashes, however many there were: "//b/c.txt" became
  // "b/c.txt".
  EXPECT_EQ(*files, (std::map<std::string, std::string>{{"a.txt", "A"}, {"b/c.txt", "C"}}));
  // Signed out, the request must go without the header altogether.
  EXPECT_FALSE(fake->Last("/api/u/project/p/site/s/file_list").at("headers").as_object().contains("authorization"));
  auto none = client().SiteFilesAt(deadline(), "p", "s", 3);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "version 3 of p/s has no files");
  // Both spellings must ask for "/a.txt", which the query carries as %2Fa.txt. The client passes
  // version before path; the query has them sorted by key.
  for (const char* path : {"a.txt", "//a.txt"}) {
    auto body = client().SiteFileAt(deadline(), "p", "s", 2, path);
    ASSERT_TRUE(body.ok()) << path << ": " << body.error().Message();
    EXPECT_EQ(*body, "A");
    EXPECT_EQ(fake->Last("/api/u/project/p/site/s/file").at("query").as_string(), "path=%2Fa.txt&version=2") << path;
  }
  auto versions = client().SiteVersions(deadline(), "p", "s");
  ASSERT_TRUE(versions.ok()) << versions.error().Message();
  ASSERT_EQ(versions->size(), 1u);
  // The id (9) and version_no (2) differ on purpose of the check: mixing up the two members would
  // show here.
  EXPECT_EQ((*versions)[0].id, 9);
  EXPECT_EQ((*versions)[0].tag, "v2");
  // Signed-in calls fail signed out, without a request.
  EXPECT_TRUE(base::Is(client().Sites(deadline()).error(), ErrNotConnected()));
}

// Covers the time window of the visit figures, the account calls, feedback, and the calls that
// change a project.
TEST_F(Operations, VisitsAccountFeedbackAndNames) {
  // days 1 starts at today's 00:00 UTC.
  auto got = client().VisitOverview(deadline(), "p", "s", 1);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The fixture's clock is a manual one and nothing here moves it, so reading it after the call
  // gives the same now that the client used.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
  http::Values q = http::Values::Parse(
      std::string(fake->Last("/api/u/project/p/site/s/visit_stat/overview").at("query").as_string()));
  // Cuts the time of day off. With now = 100000 the remainder is 13600 and the start is 86400, a
  // midnight UTC.
  EXPECT_EQ(q.Get("start_at"), std::to_string(now - now % 86400));
  EXPECT_EQ(q.Get("end_at"), std::to_string(now));
  EXPECT_EQ(q.Get("limit"), "20");
  ASSERT_TRUE(client().VisitOverview(deadline(), "p", "s", 7).ok());
  q = http::Values::Parse(
      std::string(fake->Last("/api/u/project/p/site/s/visit_stat/overview").at("query").as_string()));
  // Seven days are today and the six before it, so the start moves back by 6 * 86400 = 518400
  // seconds.
  EXPECT_EQ(q.Get("start_at"), std::to_string(now - now % 86400 - 6 * 86400));

  // The account and its credit; SelfWith sends the typed token instead.
  auto self = client().Self(deadline());
  ASSERT_TRUE(self.ok()) << self.error().Message();
  // This name and the credit of 4200 are the fake's own defaults; the test sets neither.
  EXPECT_EQ(self->username, "fake-user");
  EXPECT_EQ(*client().AICredit(deadline()), 4200);
  fake->State({{"tokens", bj::array{bj::object{{"access", "typed-pat"}}}}});
  // The typed token is used for this one request and isn't stored: the calls further down still
  // sign in with pat-ops.
  ASSERT_TRUE(client().SelfWith(deadline(), "typed-pat").ok());
  EXPECT_EQ(fake->Last("/api/p/self").at("headers").at("authorization").as_string(), "Bearer typed-pat");
  EXPECT_TRUE(base::Is(client().SelfWith(deadline(), "wrong").error(), ErrNotConnected()));

  // Feedback is posted as given.
  bj::value payload = bj::object{{"rating", "down"}, {"context", {{"os", "linux"}}}, {"n", 1.5}};
  ASSERT_TRUE(client().SendAIFeedback(deadline(), payload).ok());
  // The nested object and the fraction 1.5 would show a payload that was flattened or rounded on
  // its way.
  EXPECT_EQ(lastBody("/api/p/ai/feedback"), payload);

  // Rename, origin and delete.
  fake->State({{"projects", bj::array{bj::object{{"id", "a b"}, {"name", "Old"}}}}});
  // The id holds a space, so the paths below match only if the client escapes it to a%20b.
  ASSERT_TRUE(client().RenameProject(deadline(), "a b", "New").ok());
  EXPECT_EQ(fake->Count("/api/p/project/a%20b"), 1);
  ASSERT_TRUE(client().SetFromProject(deadline(), "a b", "tpl-1").ok());
  EXPECT_EQ(lastBody("/api/u/project/a%20b/from_project"), (bj::object{{"from_project_id", "tpl-1"}}));
  ASSERT_TRUE(client().DeleteProject(deadline(), "a b").ok());
  // The method needs its own check, since the path alone doesn't say that this was a delete.
  EXPECT_EQ(fake->Last("/api/u/project/a%20b").at("method").as_string(), "DELETE");
}

// Checks the limit on how much one listing reads, with pages small enough to count by hand.
TEST_F(Operations, ListRecordsGivesEveryRecordOrFails) {
  // Pages of 2, at most 3 of them: a table the pages hold exactly needs one
  // more look to tell its end; one record more fails rather than cutting.
  struct Case {
    int records;
    // How many page requests the listing may make, the last look included.
    size_t asked;
    const char* error;  // null: every record
  } cases[] = {
      {5, 3, nullptr},
      {6, 4, nullptr},
      {7, 4, "the table has more than 6 records, more than one listing reads"},
  };
  // 5 records come as 2, 2 and 1, and the short page ends the listing after 3 requests. 6 come as
  // three full pages, so a fourth request has to find nothing. With 7 that fourth request finds a
  // record, and the listing fails.
  for (const Case& c : cases) {
    bj::array records;
    for (int i = 0; i < c.records; i++)
      records.push_back(bj::object{{"id", "r" + std::to_string(i)}, {"body", bj::object{}}});
    fake->State({{"records", {{"p/t1", records}}}});
    // Empties the request log so that each case counts from zero; the records set just before
    // stay.
    fake->Reset();
    // The limits are fields of the Client, so they need a named one: client() would give a new one
    // with the defaults.
    Client small = client();
    small.RecordPageSize = 2;
    small.MaxRecordPages = 3;
    auto list = small.ListRecords(deadline(), "p", "t1", {});
    // Checked ahead of the outcome, so that it holds for the failing case as well.
    EXPECT_EQ(fake->Requests("/api/p/project/p/table/t1/record_list").size(), c.asked) << c.records;
    if (c.error) {
      ASSERT_FALSE(list.ok()) << c.records;
      EXPECT_EQ(list.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(list.ok()) << list.error().Message();
    ASSERT_EQ(list->size(), static_cast<size_t>(c.records));
    // The size alone wouldn't show a page read twice in place of the last one; the last id does.
    EXPECT_EQ(list->back().id, "r" + std::to_string(c.records - 1));
  }
}

// Covers table look-up, page limits, the cursor of a long listing and the life of a single record.
TEST_F(Operations, TablesAndRecords) {
  // 201 tables: the last one is beyond the first 200.
  bj::array tables;
  for (int i = 0; i < 200; i++)
    tables.push_back(bj::object{{"id", "t" + std::to_string(i)}, {"key", "k" + std::to_string(i)}});
  tables.push_back(bj::object{{"id", "t-orders"}, {"key", "orders"}});
  bj::array records;
  // 1005 records are one full page of 1000 and 5 more; the offset of 5 further down leaves exactly
  // one full page.
  for (int i = 0; i < 1005; i++) {
    char id[16];
    // Zeros pad the ids so that text order is number order. The listing sorts by id and goes on
    // from the last one, and unpadded "r10" would come before "r9".
    std::snprintf(id, sizeof id, "r%05d", i);
    records.push_back(bj::object{{"id", id}, {"body", {{"n", i}}}});
  }
  fake->State({{"tables", {{"p", tables}}}, {"records", {{"p/t1", records}}}});
  auto id = client().TableID(deadline(), "p", "k7");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "t7");
  // The table exists, but as number 201 it is not looked at, so it is reported as missing.
  auto missing = client().TableID(deadline(), "p", "orders");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "The back-office project has no orders table");
  EXPECT_EQ(client().TableKeys(deadline(), "p")->size(), 200u);

  // Page sizes and totals.
  for (int64_t limit : {0, 1000, 1001}) {
    records::RecordQuery q;
    q.limit = limit;
    auto page = client().QueryRecords(deadline(), "p", "t1", q);
    ASSERT_TRUE(page.ok()) << page.error().Message();
    EXPECT_EQ(lastBody("/api/p/project/p/table/t1/record_list").at("limit"), 1000) << limit;
    EXPECT_EQ(page->total, 1005);
  }
  records::RecordQuery skip;
  skip.limit = 10;
  skip.skip_total = true;
  // -1 marks a total that wasn't asked for and can't be mistaken for an empty table.
  EXPECT_EQ(client().QueryRecords(deadline(), "p", "t1", skip)->total, -1);

  // Over exactly 1000 records (1005 less an offset of 5) a second page is asked.
  records::RecordQuery all;
  // The where, filter and offset must reach the platform unchanged. The limit of 3 and the
  // descending order must not: ListRecords sets its own, as the second request shows.
  all.where["kind"] = "a";
  all.filter = records::RecordFilter{{records::RecordCondition{"n", "gte", 0}}};
  all.offset = 5;
  all.limit = 3;
  all.order_by = "n desc";
  fake->Reset();
  auto list = client().ListRecords(deadline(), "p", "t1", all);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  // The limit of 3 doesn't cut the list. 1005 less 5 is 1000, from r00005 to r01004.
  EXPECT_EQ(list->size(), 1000u);
  EXPECT_EQ(list->front().id, "r00005");
  bj::array asked = fake->Requests("/api/p/project/p/table/t1/record_list");
  // A full first page doesn't tell whether more follows, hence the second request.
  ASSERT_EQ(asked.size(), 2u);
  bj::value second = bj::parse(std::string(asked[1].at("body").as_string()));
  // The cursor is the last id of the first page, which works only with the order "id asc". This
  // page also leaves the total out.
  EXPECT_EQ(second,
            (bj::object{{"where", {{"kind", "a"}}},
                        {"filter",
                         {{"conditions", bj::array{bj::object{{"fieldId", "n"}, {"operator", "gte"}, {"value", 0}}}}}},
                        {"order_by", "id asc"},
                        {"limit", 1000},
                        {"offset", 5},
                        {"cursor", "r01004"},
                        {"skip_total", true}}));
  // A failing second page: the error and no records.
  fake->Fault({{"path", "/api/p/project/p/table/t1/record_list"},
               {"after", 1},
               {"status", 500},
               {"body", {{"message", "page two"}}}});
  // The first page was read without trouble, yet the call gives just the error, so a caller can't
  // take half a table for the whole.
  auto failed = client().ListRecords(deadline(), "p", "t1", all);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "lumbra /api/p/project/p/table/t1/record_list: page two");

  // One record: create, read, change, delete (the id in a DELETE's body).
  auto created = client().CreateRecord(deadline(), "p", "t2", bj::object{{"title", "hi"}});
  ASSERT_TRUE(created.ok()) << created.error().Message();
  auto rec = client().GetRecord(deadline(), "p", "t2", *created);
  ASSERT_TRUE(rec.ok()) << rec.error().Message();
  // The record's body is held as JSON text; parsing it keeps the comparison free of spacing.
  EXPECT_EQ(bj::parse(rec->body), (bj::object{{"title", "hi"}}));
  ASSERT_TRUE(client().UpdateRecord(deadline(), "p", "t2", *created, bj::object{{"title", "ho"}}).ok());
  // The path ends in "record" without an id; the id travels in the body next to the new content.
  EXPECT_EQ(lastBody("/api/p/project/p/table/t2/record"), (bj::object{{"id", *created}, {"body", {{"title", "ho"}}}}));
  ASSERT_TRUE(client().DeleteRecord(deadline(), "p", "t2", *created).ok());
  // Update and delete share this path, so the method has to tell them apart. The empty query shows
  // that the id isn't in the address either.
  bj::value del = fake->Last("/api/p/project/p/table/t2/record");
  EXPECT_EQ(del.at("method").as_string(), "DELETE");
  EXPECT_EQ(del.at("query").as_string(), "");
  EXPECT_EQ(bj::parse(std::string(del.at("body").as_string())), (bj::object{{"id", *created}}));
}

// Checks both forms of the hash around the block size of 4 MiB.
TEST(QetagHash, BlockForms) {
  struct Case {
    const char* name;
    std::string data;
    const char* want;
  };
  // 4u << 20 is 4194304 bytes, the most that one block holds. The last case has one byte more and
  // so a second block, which changes how the hash is formed. Empty data has a short value of its
  // own.
  const Case cases[] = {
      {"empty", "", "Fg=="},
      {"one block", "hello", "Fqr0xh3cxeii2r7eDztILNmuqUNN"},
      {"exactly 4 MiB", std::string(4u << 20, 'a'), "FuwQ-vpd56Izwiom1JHzCIdrQa4_"},
      {"one byte more", std::string((4u << 20) + 1, 'a'), "lieGn00gWdbfwEIHaUpzu4drHeun"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QetagHash(c.data), c.want) << c.name;
    // The overload that reads from a stream must agree with the one above. Reading can fail, so it
    // gives a Result.
    auto r = base::NewStringReader(c.data);
    auto streamed = QetagHash(*r);
    ASSERT_TRUE(streamed.ok()) << c.name;
    EXPECT_EQ(*streamed, c.want) << c.name;
  }
}

// Follows an upload through its steps: pre-upload, PUT, acknowledgement. The contents must differ
// from step to step, since content the platform knows is not sent again.
TEST_F(Operations, UploadsOnlyNewContent) {
  const std::string data = "png bytes";
  // The platform finds content by this hash and not by file name: x.png below is answered with the
  // stored old.png.
  const std::string hash = QetagHash(data);
  // Content the platform has: only the pre-upload.
  fake->State({{"assets", {{hash, {{"file_path", "/assets/old.png"}, {"file_url", "https://cdn.example/old"}}}}}});
  auto a = client().UploadAsset(deadline(), "p", "s", "x.png", "image/png", data);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  EXPECT_TRUE(a->existed);
  EXPECT_EQ(a->path, "/assets/old.png");
  EXPECT_EQ(a->url, "https://cdn.example/old");
  // With the content known, neither the PUT nor the acknowledgement may happen.
  EXPECT_EQ(fake->Count("/_fake/s3"), 0);
  EXPECT_EQ(fake->Count("/api/u/file/ack_s3_upload"), 0);
  EXPECT_EQ(
      lastBody("/api/u/project/p/site/s/file/s3_pre_upload"),
      (bj::object{{"file_name", "x.png"}, {"hash", hash}, {"mimetype", "image/png"}, {"size", 9}, {"from", "user"}}));

  // New content: a PUT with only its type, then the acknowledgement.
  const std::string fresh = "new bytes";
  auto b = client().UploadAsset(deadline(), "p", "s", "y.png", "image/png", fresh);
  ASSERT_TRUE(b.ok()) << b.error().Message();
  EXPECT_FALSE(b->existed);
  // Also 9 bytes, like the first content, so size can't be what tells new from known.
  EXPECT_EQ(b->size, 9);
  EXPECT_EQ(b->content_type, "image/png");
  bj::value put = fake->Last("/_fake/s3");
  ASSERT_TRUE(put.is_object());
  EXPECT_EQ(put.at("method").as_string(), "PUT");
  EXPECT_EQ(put.at("body").as_string(), fresh);
  EXPECT_EQ(put.at("headers").at("content-type").as_string(), "image/png");
  // The PUT goes to the upload address it was given, and the platform's token must not go along.
  EXPECT_FALSE(put.at("headers").as_object().contains("authorization"));
  bj::value ack = lastBody("/api/u/file/ack_s3_upload");
  // Boost.JSON holds a whole number as either kind; an id sent as text would fail here.
  EXPECT_TRUE(ack.at("id").is_int64() || ack.at("id").is_uint64());

  // A PUT answered 204, and no upload address.
  fake->State({{"presign_status", 204}});
  // 204 counts as a failure although HTTP has it among the success statuses.
  auto c = client().UploadAsset(deadline(), "p", "s", "z.png", "image/png", "third");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "Uploading the file: HTTP 204");
  fake->State({{"presign_url", " "}});
  // A blank address counts as none and is caught before a PUT: the error speaks of the address and
  // not of a status.
  auto d = client().UploadAsset(deadline(), "p", "s", "z.png", "image/png", "fourth");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "lumbra returned no upload URL");
}

// First the private-preview answer of three relay calls, then a source from its creation to its
// deletion.
TEST_F(Operations, InboxRelay) {
  struct Case {
    const char* path;
    int status;
    bool preview;
  };
  // 403 and 404 both mean private preview; 500 on the same path must stay an ordinary StatusError.
  const Case cases[] = {
      {"/api/u/inbox_relay/source", 403, true},
      {"/api/u/inbox_relay/sources", 404, true},
      {"/api/u/inbox_relay/events", 403, true},
      {"/api/u/inbox_relay/events", 500, false},
  };
  for (const Case& c : cases) {
    // Used up by one call, so the fault can't reach the next case, which may use the same path.
    fake->Fault({{"path", c.path}, {"status", c.status}, {"times", 1}});
    // The three calls give Results of different types; this brings them down to one Status, so
    // that the checks are written once.
    auto status = [](const auto& r) -> base::Status {
      if (r.ok()) return base::Ok();
      return r.error();
    };
    base::Status st;
    if (std::string(c.path) == "/api/u/inbox_relay/source")
      st = status(client().PutRelaySource(deadline(), {"p", "i", "s", "", {}}));
    else if (std::string(c.path) == "/api/u/inbox_relay/sources")
      st = status(client().RelaySources(deadline(), "p"));
    else
      st = status(client().PullRelayEvents(deadline(), "p", 10));
    ASSERT_FALSE(st.ok()) << c.path;
    EXPECT_EQ(base::Is(st.error(), ErrPrivatePreview()), c.preview) << c.path << " " << c.status;
    if (c.preview)
      EXPECT_EQ(st.error().Message(), "This cloud service is in private preview");
    else
      EXPECT_EQ(AsStatusError(st.error())->Status, c.status);
  }

  // A source, its listing, events and their acknowledgement.
  RelaySourceIn in{"p", "inbox-1", "stripe", "", {RelayVerify{"challenge"}, {RelayNotify{"ops", "got one", nullptr}}}};
  auto src = client().PutRelaySource(deadline(), in);
  ASSERT_TRUE(src.ok()) << src.error().Message();
  // The members left empty or null in the source and its notify entry have no key in the body.
  EXPECT_EQ(lastBody("/api/u/inbox_relay/source"),
            (bj::object{{"project", "p"},
                        {"inbox", "inbox-1"},
                        {"source", "stripe"},
                        {"verify", {{"echo_query", "challenge"}}},
                        {"notify", bj::array{bj::object{{"to", "ops"}, {"text", "got one"}}}}}));
  EXPECT_EQ(client().RelaySources(deadline(), "p")->size(), 1u);
  // The event names the id of the source just created, so the step above has to succeed first.
  fake->State({{"relay_events", bj::array{bj::object{{"id", "e1"},
                                                     {"project", "p"},
                                                     {"inbox", "inbox-1"},
                                                     {"source", {{"id", src->id}, {"type", "webhook"}}},
                                                     {"payload", {{"x", 1}}}}}}});
  auto events = client().PullRelayEvents(deadline(), "p", 10);
  ASSERT_TRUE(events.ok()) << events.error().Message();
  ASSERT_EQ(events->list.size(), 1u);
  EXPECT_EQ(events->list[0].payload, (bj::object{{"x", 1}}));
  EXPECT_EQ(fake->Last("/api/u/inbox_relay/events").at("query").as_string(), "limit=10&project=p");
  // The error text is sent for the failed event and left out for the good one.
  ASSERT_TRUE(client().AckRelayEvents(deadline(), {{"e1", true, ""}, {"e2", false, "bad"}}).ok());
  EXPECT_EQ(lastBody("/api/u/inbox_relay/events/ack"),
            (bj::object{{"results", bj::array{bj::object{{"id", "e1"}, {"ok", true}},
                                              bj::object{{"id", "e2"}, {"ok", false}, {"error", "bad"}}}}}));

  // A delete names the source only when given; a 404 stays a StatusError.
  ASSERT_TRUE(client().DeleteRelaySource(deadline(), "p", "inbox-1", "").ok());
  EXPECT_EQ(fake->Last("/api/u/inbox_relay/source").at("query").as_string(), "inbox=inbox-1&project=p");
  // The delete above already took the inbox's source, so this one finds nothing. Here 404 means
  // not found, unlike in the calls at the top of the test.
  base::Status gone = client().DeleteRelaySource(deadline(), "p", "inbox-1", "stripe");
  ASSERT_FALSE(gone.ok());
  ASSERT_NE(AsStatusError(gone.error()), nullptr);
  EXPECT_EQ(AsStatusError(gone.error())->Status, 404);
  EXPECT_FALSE(base::Is(gone.error(), ErrPrivatePreview()));
}

}  // namespace
}  // namespace pelmar::lumbra
