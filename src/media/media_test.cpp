/*
 * Runs the media code on files in a temporary folder: storing uploads, checking and opening paths,
 * serving over HTTP, capping the images of a message and starting the system opener. The fixture
 * switches messages to English, which lets the tests compare whole error texts. Replies are caught
 * by http::Recorder and commands by platform::FakeLauncher, so the tests look at what would be
 * sent or started.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "http/http.h"
#include "i18n/i18n.h"
#include "media/images.h"
#include "media/opener.h"
#include "media/paths.h"
#include "media/serve.h"
#include "media/uploads.h"
#include "testkit/temp_dir.h"

namespace pelmar::media {
namespace {

namespace fs = std::filesystem;

// Only the opening bytes are those of a real PNG and the rest is filler; the tests rely on
// SaveUpload judging by the signature without decoding the picture.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";
const std::string kJPEG = std::string("\xff\xd8\xff\xe0", 4) + "jfif";

class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
  // Clears the callback so that it does not outlive the test that set it.
  void TearDown() override { i18n::SetLocale(nullptr); }
  testkit::TempDir dir{"media"};
};

TEST_F(Media, UploadsAreStoredOnceByContent) {
  auto a = SaveUpload(dir.str(), kPNG);
  auto b = SaveUpload(dir.str(), kPNG);
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, Sha256Hex(kPNG) + ".png");
  EXPECT_TRUE(ValidUploadName(*a));
  // Saving twice must leave one file in all, which also rules out a temporary file left beside the
  // stored one.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.str("uploads"))) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  struct stat st;
  ASSERT_EQ(::stat(dir.str("uploads").c_str(), &st), 0);
  // Uploads are for the owner alone, folder and file; the mask drops the file type bits that
  // st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(UploadPath(dir.str(), *a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The bytes decide the kind, never a name.
  auto jpeg = SaveUpload(dir.str(), kJPEG);
  ASSERT_TRUE(jpeg.ok());
  EXPECT_TRUE(jpeg->ends_with(".jpg"));
  // A WebP file starts with RIFF, four size bytes and then WEBP. The WAVE sample in UploadRefusals
  // shares the RIFF part, so a check of the first four bytes alone would not pass both tests.
  for (const std::string& img : {std::string("GIF89a..."), std::string("RIFF\1\2\3\4WEBPVP8 ")}) {
    auto r = SaveUpload(dir.str(), img);
    ASSERT_TRUE(r.ok()) << img;
  }
}

TEST_F(Media, UploadRefusals) {
  // Exactly kMaxUploadBytes long and still accepted; the first case below adds one byte and must
  // fail.
  std::string exact = kPNG + std::string(kMaxUploadBytes - kPNG.size(), 'x');
  EXPECT_TRUE(SaveUpload(dir.str(), exact).ok());
  struct {
    std::string bytes, message;
  } cases[] = {
      {exact + "x", "The image is larger than 20 MB"},
      {"", "The image is empty"},
      {"hello, just text", "Only PNG, JPEG, GIF and WebP images are supported"},
      {"RIFF\1\2\3\4WAVEfmt ", "Only PNG, JPEG, GIF and WebP images are supported"},
  };
  for (const auto& c : cases) {
    auto r = SaveUpload(dir.str(), c.bytes);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // Names that are not upload names never give a path (no folder parts).
  std::string name = Sha256Hex("x") + ".png";
  EXPECT_EQ(UploadPath(dir.str(), name), dir.str("uploads/" + name));
  // Each name breaks one rule: a folder step in front, a slash behind, a kind that is not stored,
  // capital hex digits at the right length, and a stem that is no hash.
  for (const std::string& bad : {std::string("../") + name, name + "/", Sha256Hex("x") + ".svg",
                                 std::string("ABCDEF") + name.substr(6), std::string("x.png")})
    EXPECT_EQ(UploadPath(dir.str(), bad), "") << bad;
}

TEST_F(Media, CheckPath) {
  dir.Write("a b.png", "png");
  dir.Write("doc.docx", "doc");
  // The name ends like an image, so the refusal has to come from its being a folder and not from
  // its extension.
  fs::create_directory(dir.str("folder.png"));
  // The temporary folder doubles as the home folder, which makes "~/a b.png" name the file written
  // above.
  const std::string home = dir.str();
  // A row with an error text expects exactly that failure; the others compare path and kind. The
  // folder x in the third row does not exist, so ".." has to be resolved on the text of the path.
  // The document appears twice: refused as no media file, then accepted through anyFile with an
  // empty kind.
  struct {
    std::string value;
    bool anyFile;
    std::string path, kind, error;
  } cases[] = {
      {"  " + dir.str("a b.png") + " ", false, dir.str("a b.png"), "image", ""},
      {"file://" + dir.str("a%20b.png"), false, dir.str("a b.png"), "image", ""},
      {dir.str() + "/./x/../a b.png", false, dir.str("a b.png"), "image", ""},
      {"~/a b.png", false, dir.str("a b.png"), "image", ""},
      {"a b.png", false, "", "", "Need an absolute local file path: a b.png"},
      {"C:/x/a.png", false, "", "", "Need an absolute local file path: C:/x/a.png"},
      {dir.str("doc.docx"), false, "", "", "Only images, videos, audio and PDFs can be shown: doc.docx"},
      {dir.str("doc.docx"), true, dir.str("doc.docx"), "", ""},
      {dir.str("none.mp4"), false, "", "", "File not found: " + dir.str("none.mp4")},
      {dir.str("folder.png"), false, "", "", "Not a file: " + dir.str("folder.png")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto f = CheckPath(c.value, c.anyFile, home);
    if (!c.error.empty()) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_EQ(f->path, c.path);
    EXPECT_EQ(f->kind, c.kind);
  }
}

TEST_F(Media, KindsTypesAndOpenable) {
  EXPECT_EQ(MediaKind("/x/A.JPEG"), "image");
  EXPECT_EQ(MediaKind("/x/a.opus"), "audio");
  EXPECT_EQ(MediaKind("/x/a.pdf"), "pdf");
  // The dot belongs to a folder name here, so it must not count as the file's extension.
  EXPECT_EQ(MediaKind("/x.mp4/a"), "");
  EXPECT_TRUE(Openable("0123.csv"));
  // Having a media kind is not enough: .opus is audio above and still not openable.
  EXPECT_FALSE(Openable("0123.opus"));
  EXPECT_FALSE(Openable("0123.exe"));
  EXPECT_EQ(TypeOf("a.png"), "image/png");
  EXPECT_EQ(TypeOf("a.nothing-known"), "");
}

TEST_F(Media, TokensStandForPathsUnderTheirKey) {
  Tokens t("key one");
  std::string a = t.Remember("/a/b.png");
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(t.Remember("/a/b.png"), a);
  EXPECT_EQ(t.PathOf(a), "/a/b.png");
  // A well-formed token that was never handed out gives an empty path.
  EXPECT_EQ(t.PathOf("0123456789abcdef0123456789abcdef"), "");
  EXPECT_NE(MediaToken("key two", "/a/b.png"), a);
  // The free function gives the token that the Tokens object gave, so a token depends on key and
  // path alone and stays the same across objects with one key.
  EXPECT_EQ(MediaToken("key one", "/a/b.png"), a);
}

TEST_F(Media, OpenKeepsToItsFolders) {
  dir.Write("project/in.png", "in");
  dir.Write("elsewhere/secret.png", "secret");
  fs::create_symlink(dir.str("elsewhere/secret.png"), dir.str("project/link.png"));
  // The empty root must match nothing; if it matched every path, the refusals below would fail.
  std::vector<std::string> roots = {"", dir.str("project")};
  EXPECT_TRUE(Open(dir.str("project/in.png"), roots).ok());
  // Three ways out of the project: a direct path, a link that lies inside but points outside, and
  // a ".." step. The link shows that the check must follow the file's real place, not its
  // spelling.
  for (const std::string& outside :
       {dir.str("elsewhere/secret.png"), dir.str("project/link.png"), dir.str("project/../elsewhere/secret.png")}) {
    auto f = Open(outside, roots);
    ASSERT_FALSE(f.ok()) << outside;
    EXPECT_EQ(f.error().kind(), base::Kind::kRefused);
  }
  // Without roots no folder limit applies, and a missing file and a folder both count as not
  // existing.
  EXPECT_EQ(Open(dir.str("project/none.png")).error().kind(), base::Kind::kNotExist);
  EXPECT_EQ(Open(dir.str("project")).error().kind(), base::Kind::kNotExist);
  // The path begins with the same letters as the root, so a plain prefix match without the
  // separator would wrongly let it in.
  EXPECT_FALSE(Inside(dir.str("projectx/in.png"), roots));
}

TEST_F(Media, ServeRangesConditionsAndHead) {
  dir.Write("v.mp4", "0123456789");
  auto f = Open(dir.str("v.mp4"));
  ASSERT_TRUE(f.ok());

  http::Recorder whole;
  Serve(whole, http::NewRequest("GET", "/v.mp4"), *f);
  EXPECT_EQ(whole.code(), 200);
  EXPECT_EQ(whole.body(), "0123456789");
  EXPECT_EQ(whole.sentHeader().Get("Content-Type"), "video/mp4");
  std::string etag = whole.sentHeader().Get("ETag");
  ASSERT_FALSE(etag.empty());

  auto ranged = http::NewRequest("GET", "/v.mp4");
  // Both ends of a byte range are included, so 2-4 is the three bytes "234". The whole file was
  // served from the same open file just before, so Serve must not depend on where that read ended.
  ranged.header.Set("Range", "bytes=2-4");
  http::Recorder part;
  Serve(part, ranged, *f);
  EXPECT_EQ(part.code(), 206);
  EXPECT_EQ(part.body(), "234");

  auto again = http::NewRequest("GET", "/v.mp4");
  again.header.Set("If-None-Match", etag);
  http::Recorder same;
  Serve(same, again, *f);
  EXPECT_EQ(same.code(), 304);

  auto since = http::NewRequest("GET", "/v.mp4");
  // HTTP dates carry whole seconds, so a file time with a fraction must still count as unchanged
  // against its own date.
  since.header.Set("If-Modified-Since", whole.sentHeader().Get("Last-Modified"));
  http::Recorder unchanged;
  Serve(unchanged, since, *f);
  EXPECT_EQ(unchanged.code(), 304);

  http::Recorder head;
  Serve(head, http::NewRequest("HEAD", "/v.mp4"), *f);
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.body(), "");
}

TEST_F(Media, ImagesOfAMessageAreCapped) {
  auto name = SaveUpload(dir.str(), kPNG);
  ASSERT_TRUE(name.ok());
  const std::string url = UploadURL(*name);

  // One upload named again and again stops at the count.
  ImageBudget count;
  // The file is stored once, yet each mention takes a place in the count.
  for (int i = 0; i < kMaxMessageImages; ++i) ASSERT_TRUE(count.Addressed(dir.str(), url).ok()) << i;
  auto over = count.Addressed(dir.str(), url);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Message(), "A message can carry at most 20 images");

  // And at the bytes, inline images included.
  ImageBudget bytes(20, 2 * static_cast<int64_t>(kPNG.size()));
  ASSERT_TRUE(bytes.AddInline(static_cast<int64_t>(kPNG.size())).ok());
  auto block = bytes.Addressed(dir.str(), url);
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(block->path, UploadPath(dir.str(), *name));
  EXPECT_EQ(block->block.at("type"), "image");
  EXPECT_EQ(block->block.at("mimeType"), "image/png");
  EXPECT_EQ(std::string(block->block.at("data").as_string()), base::Base64Encode(kPNG));
  // The cap is printed in whole megabytes, and 42 bytes divided by 1024 * 1024 gives 0.
  EXPECT_EQ(bytes.Addressed(dir.str(), url).error().Message(), "The images of one message can't exceed 0 MB in all");
  EXPECT_FALSE(bytes.Optional(UploadPath(dir.str(), *name)));
  // Neither the refused address nor the refused Optional added to the count.
  EXPECT_EQ(bytes.Count(), 2);

  ImageBudget other;
  // The address has 111 characters, of which the message may repeat only the first 80.
  std::string longURL = "/elsewhere/" + std::string(100, 'a');
  EXPECT_EQ(other.Addressed(dir.str(), longURL).error().Message(),
            "Unrecognized attachment URL: " + longURL.substr(0, 80));
  // This one has the right prefix, so it is the name after it that must be turned down.
  EXPECT_FALSE(other.Addressed(dir.str(), "/_velmont/uploads/../secret.png").ok());
  EXPECT_FALSE(other.Optional(dir.str("missing.png")));
  EXPECT_EQ(other.Count(), 0);
  EXPECT_EQ(base::Base64Encode("ab"), "YWI=");
}

TEST_F(Media, SystemOpenerStartsAndReaps) {
  platform::FakeLauncher l;
  auto opener = SystemOpener(l);
  ASSERT_TRUE(opener->Open("https://example.com/a?b=c").ok());
  ASSERT_EQ(l.Count(), 1u);
  EXPECT_EQ(l.Nth(0)->command().program, "xdg-open");
  EXPECT_EQ(l.Nth(0)->command().args, (std::vector<std::string>{"https://example.com/a?b=c"}));

  // Revealing asks the file manager; when it fails, the folder is opened.
  ASSERT_TRUE(opener->Reveal("/tmp/a b/it's.png").ok());
  auto ask = l.Nth(1);
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->command().program, "gdbus");
  const auto& args = ask->command().args;
  // Stops the test before args.size() - 2 could wrap around, the size being unsigned.
  ASSERT_GE(args.size(), 2u);
  // The address stands inside single quotes in the argument, so the apostrophe has to become %27
  // or it would end the string early.
  EXPECT_EQ(args[args.size() - 2], "['file:///tmp/a%20b/it%27s.png']");
  // Ending the first command with 1 makes the opener start the next one, which gets the parent
  // folder as a plain path without escapes.
  ask->Exit({1, 0});
  auto folder = l.Nth(2);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->command().args, (std::vector<std::string>{"/tmp/a b"}));

  // A command that cannot be started must reach the caller as a failure.
  l.FailNext(base::NotExist("no xdg-open"));
  EXPECT_FALSE(opener->Open("/x.png").ok());
}

}  // namespace
}  // namespace pelmar::media
