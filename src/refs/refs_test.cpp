/*
 * Runs the reference functions against fakeProject, which keeps tables and rows in memory and its
 * folders in a temporary directory. The fixture declares three tables and one full record; tests
 * then add rows and files for their own cases, and GoogleTest builds a new fixture for each test,
 * so these do not carry over. Chips are compared as JSON objects, the engine's block as exact
 * text.
 */
#include "refs/refs.h"

#include <map>

#include <gtest/gtest.h>

#include "base/json.h"
#include "i18n/i18n.h"
#include "testkit/temp_dir.h"

namespace pelmar::refs {
namespace {

namespace bj = boost::json;

// Thirty-two lower-case hex digits, the form validLocalName demands.
const std::string kLocal = "0123456789abcdef0123456789abcdef";

// A project of declared tables held in memory, with its folders on disk.
class fakeProject : public Project {
 public:
  explicit fakeProject(const testkit::TempDir& dir) : dir_(dir) {}
  std::optional<Table> FindTable(std::string_view key) const override {
    auto it = tables.find(std::string(key));
    if (it == tables.end()) return std::nullopt;
    return it->second;
  }
  base::Result<std::optional<bj::object>> Get(const base::Context&, const std::string& key,
                                              const std::string& id) const override {
    // Counted before the failure below, so a failed read is included. It is mutable because Get is
    // const.
    ++reads;
    // Gives Resolve a declared table whose read returns an error, as distinct from a record that
    // is not there.
    if (key == "broken") return base::IOError("disk on fire");
    auto it = rows.find(key + "/" + id);
    if (it == rows.end()) return std::optional<bj::object>();
    // A copy, so the id is added to the answer and not to the stored row.
    bj::object row = it->second;
    row["id"] = id;
    return std::optional<bj::object>(row);
  }
  std::string Dir() const override { return dir_.str("project"); }
  std::string LocalFilesDir() const override { return dir_.str("files"); }
  std::string WorkDir() const override { return dir_.str("work"); }

  std::map<std::string, Table> tables;
  std::map<std::string, bj::object> rows;
  mutable int reads = 0;

 private:
  const testkit::TempDir& dir_;
};

// The text must hold a JSON object; as_object throws for another kind.
bj::object obj(std::string_view json) { return base::json::Parse(json)->as_object(); }

class Refs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the language, because the not-found words in the block are compared literally.
    i18n::SetLocale([] { return std::string("en"); });
    // The properties name "note" before "code", the order in which the fallback title looks at
    // them.
    p.tables["orders"] = {"orders", "Orders", base::json::Parse(R"({"properties":{"note":{},"code":{}}})").value()};
    p.tables["broken"] = {"broken", "", bj::value()};
    p.tables["shop_items"] = {"shop_items", "", bj::value()};
    // The row covers what refFields leaves out: a number, an "_id" and an "_at" member. Its files
    // come in both forms, an object without a mime and a bare address.
    p.rows["orders/A12"] = obj(R"({"title":"First order","owner_id":"u1","created_at":"x","qty":3,
        "files":[{"url":"local:)" +
                               kLocal + R"(.png","name":"front"},"https://example.com/b.jpg"]})");
    // The content is no real picture; attaching looks at extension, file kind and size.
    dir.Write("files/" + kLocal + ".png", "png");
  }
  void TearDown() override { i18n::SetLocale(nullptr); }

  // Must stay above p, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  testkit::TempDir dir{"refs"};
  fakeProject p{dir};
  base::Context ctx = base::Context::Background();
};

TEST_F(Refs, Parse) {
  // Covers where a match ends (a dot, a "#" without digits), what is refused (a capital first
  // letter, an empty id, no "@") and a file number too large for 64 bits.
  struct {
    std::string text;
    std::optional<Ref> want;
  } cases[] = {
      {"see @orders:A12 now", Ref{"@orders:A12", "orders", "A12", 0}},
      {"@orders:A-1_2#2.", Ref{"@orders:A-1_2#2", "orders", "A-1_2", 2}},
      {"@orders:A12#", Ref{"@orders:A12", "orders", "A12", 0}},
      {"@Orders:A12 @x:", std::nullopt},
      {"mail a@b.c then @shop_items:9", Ref{"@shop_items:9", "shop_items", "9", 0}},
      {"@orders:A1#99999999999999999999", Ref{"@orders:A1#99999999999999999999", "orders", "A1", INT64_MAX}},
      {"orders:A12", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Parse(c.text);
    ASSERT_EQ(r.has_value(), c.want.has_value());
    if (!r) continue;
    EXPECT_EQ(r->text, c.want->text);
    EXPECT_EQ(r->table, c.want->table);
    EXPECT_EQ(r->id, c.want->id);
    EXPECT_EQ(r->n, c.want->n);
  }
  std::string many;
  // Every round adds a new id and then id 0 again. The first 20 matches are rounds 0 to 9, which
  // hold the ten ids 0 to 9.
  for (int i = 0; i < 30; ++i) many += "@t:" + std::to_string(i) + " @t:0 ";
  EXPECT_EQ(FindAll(many).size(), 10u);  // 20 matches, half of them repeats
}

TEST_F(Refs, ResolveForChips) {
  // In order: a whole record, text that is no reference, a second file, a third file that does not
  // exist, an undeclared table, an absent record and a failing read.
  auto list = ResolveList(
      ctx, p, {"@orders:A12", "orders:A12", "@orders:A12#2", "@orders:A12#3", "@nope:1", "@orders:B1", "@broken:1"});
  auto entries = list.at("list").as_array();
  ASSERT_EQ(entries.size(), 7u);
  // The reference names no file, so neither "n" nor "file" appears, though the first file still
  // supplies mime and thumb.
  EXPECT_EQ(entries[0].as_object(),
            obj(R"({"ref":"@orders:A12","table":"orders","table_name":"Orders","id":"A12","title":"First order",
                    "mime":"image/png","thumb":"/_velmont/files/)" +
                kLocal + R"(.png"})"));
  EXPECT_EQ(entries[1].as_object(),
            obj(R"({"ref":"orders:A12","table":"","table_name":"","id":"","title":"","missing":true})"));
  EXPECT_EQ(entries[2].as_object(),
            obj(R"({"ref":"@orders:A12#2","table":"orders","table_name":"Orders","id":"A12","n":2,
                    "title":"First order","mime":"image/jpeg","file":"https://example.com/b.jpg",
                    "thumb":"/_velmont/img?url=https%3A%2F%2Fexample.com%2Fb.jpg"})"));
  // Fewer files than asked for: missing, with the title and the name kept.
  EXPECT_EQ(entries[3].as_object(),
            obj(R"({"ref":"@orders:A12#3","table":"orders","table_name":"Orders","id":"A12","n":3,
                    "title":"First order","missing":true})"));
  // Three different causes, an undeclared table, no record and a read error, look alike to the
  // chip.
  for (size_t i : {4, 5, 6}) EXPECT_EQ(entries[i].at("missing"), true) << i;
  EXPECT_EQ(entries[4].at("table_name"), "nope");

  std::vector<std::string> sixty(60, "@orders:A12");
  EXPECT_EQ(ResolveList(ctx, p, sixty).at("list").as_array().size(), 50u);
}

TEST_F(Refs, TitlesAndFiles) {
  // Exactly the title limit: 60 characters stay whole, and one more brings the "…".
  std::string sixty(60, 'x');
  struct {
    // The later rows test fallbacks. A numeric title and a note holding an address are passed over
    // for "code"; "local:abc" and the one-letter "x" leave no title; a files string may hold a
    // JSON list, and one that does not gives way to "video".
    std::string row, title, mime;
  } cases[] = {
      {R"({"title":")" + sixty + R"("})", sixty, ""},
      {R"({"title":")" + sixty + R"(y"})", sixty + "…", ""},
      {R"({"title":"  ","name":" Bob "})", "Bob", ""},
      {R"({"title":7,"note":"https://x.y/z","code":"  A   B  "})", "A B", ""},
      {R"({"note":"local:abc","code":"x"})", "", ""},
      {R"({"files":"[\"a/b.webp\"]"})", "", "image/webp"},
      {R"({"files":"not a list","video":"https://v.example/clip.mp4?x=1","mime":""})", "", "video/mp4"},
      {R"({"images":[{"url":""},{"url":"c.gif","mime":"image/x-mine"}]})", "", "image/x-mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    p.rows["orders/T"] = obj(c.row);
    Info info = Resolve(ctx, p, "@orders:T");
    EXPECT_FALSE(info.missing);
    EXPECT_EQ(info.title, c.title);
    EXPECT_EQ(info.mime, c.mime);
  }
  // The declaration file names the title and files fields.
  dir.Write("project/tables/orders.json", R"({"title_field":"code","files_field":"att"})");
  // The ordinary "title" and "files" are filled as decoys; the declared "code" and "att" must win.
  p.rows["orders/T"] = obj(R"({"title":"no","code":"yes","att":["d.pdf"],"files":["e.png"]})");
  Info info = Resolve(ctx, p, "@orders:T");
  EXPECT_EQ(info.title, "yes");
  EXPECT_EQ(info.mime, "application/pdf");
  // A plugin table's declaration sits in its plugin.
  dir.Write("project/plugins/shop/tables/items.json", R"({"title_field":"sku"})");
  // There is no project/tables/shop_items.json here, so the lookup goes on to the plugin's file.
  p.rows["shop_items/1"] = obj(R"({"sku":"S-1","title":"no"})");
  EXPECT_EQ(Resolve(ctx, p, "@shop_items:1").title, "S-1");
}

TEST_F(Refs, BlockForTheEngine) {
  dir.Write("work/video/cover.jpg", "jpg");
  // A real file with an image extension, so its place outside both folders is what keeps it from
  // being attached.
  dir.Write("secret/key.png", "secret");
  // After folding, "Hello " takes 6 of the 2000 characters, which leaves 1994 for the b's expected
  // below.
  p.rows["orders/A12"]["body"] = "<p>Hello</p>\n\n" + std::string(2100, 'b');
  // An ordinary member, so it is cut at 300.
  p.rows["orders/A12"]["zeta"] = std::string(400, 'z');
  p.rows["orders/A13"] = obj(R"({"name":"Other","files":[")" + dir.str("work/video/cover.jpg") + R"(",")" +
                             dir.str("secret/key.png") + R"(","https://example.com/c.png"]})");
  p.reads = 0;
  Block b = ResolveBlock(ctx, p, "look at @orders:A12 and @orders:A12 and @orders:A12#2, @orders:A13, @orders:Z9");
  // Four distinct references, one read each: the repeated "@orders:A12" costs nothing, while
  // "@orders:A12#2" reads the same record again.
  EXPECT_EQ(p.reads, 4);
  std::string want =
      "<references>\n"
      "@orders:A12  Orders「First order」\n"
      "  body: Hello " +
      std::string(1994, 'b') +
      "…\n"
      "  title: First order\n"
      "  zeta: " +
      std::string(300, 'z') +
      "…\n"
      "  文件 #1「front」：image/png  " +
      dir.str("files/" + kLocal + ".png") +
      "\n"
      "  文件 #2：image/jpeg  https://example.com/b.jpg\n"
      "@orders:A12#2  Orders「First order」 第 2 个文件：image/jpeg  https://example.com/b.jpg\n"
      "@orders:A13  Orders「Other」\n"
      "  name: Other\n"
      "  文件 #1：image/jpeg  " +
      dir.str("work/video/cover.jpg") +
      "\n"
      "  文件 #2：image/png  " +
      dir.str("secret/key.png") +
      "\n"
      "  文件 #3：image/png  https://example.com/c.png\n"
      "@orders:Z9  Not found (it may have been deleted)\n"
      "</references>";
  EXPECT_EQ(b.text, want);
  // Only the project's own files are attached: the local file and the work
  // file, never the path elsewhere that a record names, nor an address.
  EXPECT_EQ(b.images, (std::vector<std::string>{dir.str("files/" + kLocal + ".png"), dir.str("work/video/cover.jpg")}));

  EXPECT_EQ(ResolveBlock(ctx, p, "no references here").text, "");
}

TEST_F(Refs, BlockImagesAreCapped) {
  bj::array files;
  for (int i = 0; i < 10; ++i) {
    // Replacing the last digit keeps the names at 32 hex digits, so the ten files all qualify and
    // just the cap can hold the count at eight.
    std::string name = kLocal.substr(0, 31) + std::to_string(i) + ".png";
    dir.Write("files/" + name, "png");
    files.push_back(bj::value("local:" + name));
  }
  p.rows["orders/M"] = bj::object{{"files", files}};
  EXPECT_EQ(ResolveBlock(ctx, p, "@orders:M").images.size(), kMaxImages);
}

}  // namespace
}  // namespace pelmar::refs
