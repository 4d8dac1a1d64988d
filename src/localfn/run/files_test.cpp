// ctx.fs, ctx.folders, ctx.file and ctx.upload in the real engine, over a
// disk work folder in a temporary folder and, for downloads, a loopback peer.
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "base/json.h"
#include "httpc/client.h"
#include "httpc/policy_fetch.h"
#include "localfn/run/ctx_fixture.h"
#include "localfn/run/ctx_members.h"
#include "testkit/file.h"
#include "testkit/http_peer.h"
#include "testkit/temp_dir.h"
#include "workfs/disk.h"

namespace pelmar::localfn::run {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Gives lower-case hex, the form ctx.file uses for sha256. EVP_Digest sets n to the digest's real
// length, 32 bytes here, so the result has 64 characters.
std::string sha256Hex(std::string_view s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; i++) {
    // Two digits and the terminating zero. The format pads small values, so a byte of 10 gives
    // "0a" and not "a".
    char b[3];
    std::snprintf(b, sizeof b, "%02x", d[i]);
    out += b;
  }
  return out;
}

// A disk work folder whose presigned links are recorded instead of refused.
class Presigning : public workfs::Disk {
 public:
  using Disk::Disk;
  base::Result<std::string> PresignGet(const base::Context&, std::string_view path, std::chrono::seconds ttl) override {
    // The cast drops the part below a whole hour, so a link of some minutes is recorded as 0.
    ttls.push_back(std::chrono::duration_cast<std::chrono::hours>(ttl).count());
    return "https://store.example/" + std::string(path);
  }
  std::vector<int64_t> ttls;
};

// Works in one temporary folder with a work folder and a local-files folder inside it. The host h
// and the helpers run and text come from the base; the expectations rely on text giving strings
// without quotes, other values as JSON and errors as "caught: " and the message.
class Files : public RunFixture {
 protected:
  void SetUp() override {
    RunFixture::SetUp();
    h.WorkDir = dir.path().string();
    work = dir.path() / "work";
    local = dir.path() / "files";
    // Just the work folder is made here; the local-files folder appears when a test first puts a
    // file there.
    fs::create_directories(work);
    h.WorkFiles = work.string();
    h.FilesDir = local.string();
  }
  // A Download hook over the loopback peer: the answer's body into the file,
  // its content type back; every target path is recorded.
  void downloads() {
    h.Download = [this](const base::Context& ctx, const std::string& url,
                        const std::string& dest) -> base::Result<std::string> {
      // Recorded before the request is sent, so failed downloads are in the list as well.
      targets.push_back(dest);
      std::ofstream f(dest, std::ios::binary);
      std::string type;
      // The first function sees the status before the body is written. Its error ends the transfer
      // and becomes the hook's error, which is where "status 404" in a later test comes from.
      httpc::BodySink sink{[&](const httpc::Response& r) -> base::Status {
                             if (r.status < 200 || r.status > 299)
                               return base::Other("status " + std::to_string(r.status));
                             type = r.header.Get("Content-Type");
                             return base::Ok();
                           },
                           [&](std::string_view piece) -> base::Status {
                             f.write(piece.data(), static_cast<std::streamsize>(piece.size()));
                             return base::Ok();
                           }};
      httpc::Request q;
      q.url = url;
      // A failure leaves the hook here. Otherwise the file is closed as the hook returns, so the
      // caller finds all its bytes on disk.
      PELMAR_TRY(httpc::NewClient(std::chrono::seconds(10)).Stream(ctx, q, sink));
      return type;
    };
  }
  // Uploads are recorded and answered with a small record.
  void uploads() {
    h.Upload = [this](const base::Context&, const std::string& name, const std::string& type,
                      const std::string& bytes) -> base::Result<Record> {
      // Keeps the name, type and bytes as the hook received them, after ctx.upload has settled
      // them; the tests check these rather than the answer.
      uploaded.push_back({name, type, bytes});
      return Record{{"url", "/_pelmar/uploaded/x"}, {"size", static_cast<int64_t>(bytes.size())}};
    };
  }

  testkit::TempDir dir;
  fs::path work, local;
  std::vector<std::string> targets;
  struct upload {
    std::string name, type, bytes;
  };
  std::vector<upload> uploaded;
};

const char* kChanged =
    "caught: a.txt was changed by someone else (it isn't the version you read): read it again, then change it";

TEST_F(Files, ReadAndWriteWithVersions) {
  EXPECT_EQ(text("ctx.fs.write('a.txt', 'one').etag.length > 0"), "true");
  // The version read is the version written against: the first write wins,
  // the second, with the same old version, is refused.
  EXPECT_EQ(text("(() => { const old = ctx.fs.stat('a.txt').etag; ctx.fs.write('a.txt', 'two', {etag: old}); "
                 "ctx.fs.write('a.txt', 'three', {etag: old}); })()"),
            kChanged);
  // The refused third write must leave the content of the second untouched.
  EXPECT_EQ(testkit::ReadFile(work / "a.txt"), "two");
  // The etag the last write gave is good for the next one.
  EXPECT_EQ(text("(() => { const w = ctx.fs.write('a.txt', 'four', {etag: ctx.fs.stat('a.txt').etag}); "
                 "return ctx.fs.write('a.txt', 'five', {etag: w.etag}).etag !== w.etag; })()"),
            "true");
  // stat answers null for a missing file, so scripts can use it to ask whether one exists; read
  // throws instead.
  EXPECT_EQ(text("ctx.fs.stat('nope/missing.txt')"), "null");
  EXPECT_EQ(text("ctx.fs.read('missing.txt')"), "caught: No such file: missing.txt");
  EXPECT_EQ(text("ctx.fs.read('../x')"), "caught: Paths can't contain ..: ../x");

  // The read limit: one byte over fails with the storage's message, exactly
  // the limit comes back whole.
  for (auto [name, size] : {std::pair{"big.bin", 10485761}, std::pair{"edge.txt", 10485760}}) {
    testkit::WriteFile(work / name, "");
    // The file is made empty and then stretched, which gives the exact size without building 10 MB
    // of text in memory.
    fs::resize_file(work / name, size);
  }
  EXPECT_EQ(text("ctx.fs.read('big.bin')"), "caught: big.bin is too large (10 MB max)");
  // 10485760 is 10 times 1048576. The stretched file holds zero bytes, and each one counts as a
  // character.
  EXPECT_EQ(text("ctx.fs.read('edge.txt').length"), "10485760");

  // Entries: a file with its version, a folder without.
  testkit::WriteFile(work / "d" / "e.txt", "12345");
  auto r = run("return [ctx.fs.stat('d/e.txt'), ctx.fs.stat('d'), ctx.fs.list('d'), ctx.fs.kind, ctx.fs.root];");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // A reference into the result, so r must stay alive for the checks below.
  const bj::array& a = r->as_array();
  EXPECT_EQ(a[0].at("size"), Value(5));
  EXPECT_EQ(a[0].at("dir"), Value(false));
  // A bound this high holds for milliseconds since 1970; a time in seconds would be about a
  // thousand times smaller and fail.
  EXPECT_GT(a[0].at("mtime").to_number<int64_t>(), 1'600'000'000'000);
  EXPECT_TRUE(a[0].as_object().contains("etag"));
  EXPECT_FALSE(a[1].as_object().contains("etag"));
  EXPECT_EQ(a[2].as_array().size(), 1u);
  EXPECT_EQ(a[3], Value("disk"));
  EXPECT_EQ(a[4], Value(work.string()));
}

TEST_F(Files, MoveCopyAndLocalNames) {
  testkit::WriteFile(work / "a.txt", "a");
  testkit::WriteFile(work / "b.txt", "b");
  testkit::WriteFile(local / "pic.png", "png bytes");
  // Neither move nor copy overwrites: an existing target is an error, and the script has to remove
  // it first.
  EXPECT_EQ(text("ctx.fs.move('a.txt', 'b.txt')"), "caught: b.txt already exists");
  EXPECT_EQ(text("ctx.fs.move('gone.txt', 'c.txt')"), "caught: No such file: gone.txt");
  EXPECT_EQ(text("ctx.fs.copy('local:pic.png', 'b.txt')"), "caught: b.txt already exists");
  // The file named here exists, so the refusal is about the form of the name: a local name can't
  // lead out of its folder. The next line shows that two dots without a slash are refused as well.
  EXPECT_EQ(text("ctx.fs.copy('local:../work/a.txt', 'x.txt')"), "caught: Invalid local file: local:../work/a.txt");
  EXPECT_EQ(text("ctx.fs.copy('local:..', 'x.txt')"), "caught: Invalid local file: local:..");
  EXPECT_EQ(text("ctx.fs.copy('local:none.png', 'x.txt')"), "caught: No such file: local:none.png");
  // The folder img doesn't exist yet, so the copy has to create it. The call returns undefined,
  // which text shows as null.
  EXPECT_EQ(text("ctx.fs.copy('local:pic.png', 'img/pic.png')"), "null");
  EXPECT_EQ(testkit::ReadFile(work / "img" / "pic.png"), "png bytes");
  EXPECT_EQ(text("[ctx.fs.mkdir('new/deep'), ctx.fs.trash('a.txt')]"), "[null,null]");
  EXPECT_TRUE(fs::is_directory(work / "new" / "deep"));
  EXPECT_FALSE(fs::exists(work / "a.txt"));
  EXPECT_EQ(text("ctx.fs.trash('a.txt')"), "caught: No such file: a.txt");

  // One local name per version of a file; its extension when it is short.
  testkit::WriteFile(work / "shot.PNG", "v1");
  // Both calls are made in one run and must give the same name, so asking again makes no second
  // copy for an unchanged file.
  const std::string twice = "[ctx.fs.toLocal('shot.PNG'), ctx.fs.toLocal('shot.PNG')]";
  auto r = run("return " + twice + ";");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string first(r->as_array()[0].as_string());
  EXPECT_EQ(r->as_array()[1], Value(first));
  // The extension is part of the name in lower case, so shot.PNG ends in .png.
  EXPECT_TRUE(std::regex_match(first, std::regex("local:[0-9a-f]{32}\\.png"))) << first;
  // Drops the six characters of "local:" to get the file's name on disk.
  EXPECT_EQ(testkit::ReadFile(local / first.substr(6)), "v1");
  // The new text has another length too, so the two versions differ even if both writes fall on
  // the same time stamp.
  testkit::WriteFile(work / "shot.PNG", "version two");
  auto again = run("return ctx.fs.toLocal('shot.PNG');");
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, Value(first));
  // Just the last extension counts, so r.tar.gz gives .gz. It is dropped when it is too long, as
  // with the seven letters of abcdefg, or contains a dash.
  struct {
    const char* file;
    const char* ext;  // the pattern of the name's end
  } exts[] = {{"r.JPEG", "\\.jpeg"}, {"r.abcdefg", ""}, {"r.tar.gz", "\\.gz"}, {"noext", ""}, {"r.a-b", ""}};
  for (const auto& c : exts) {
    testkit::WriteFile(work / c.file, "x");
    std::string got = text("ctx.fs.toLocal('" + std::string(c.file) + "')");
    // The whole name must match, so an empty pattern means that nothing may follow the 32 digits.
    EXPECT_TRUE(std::regex_match(got, std::regex(std::string("local:[0-9a-f]{32}") + c.ext))) << c.file << ": " << got;
  }
  EXPECT_EQ(text("ctx.fs.toLocal('img')"), "caught: img is a directory");

  // A disk work folder has no address for outsiders.
  EXPECT_EQ(text("ctx.fs.url('b.txt', {days: 30})"),
            "caught: The work folder is on this computer's disk, so there's no address outsiders can open: connect "
            "object storage (S3) in Settings → Storage first");
  // Without a local-files folder there are no local names.
  h.FilesDir.clear();
  EXPECT_EQ(text("ctx.fs.toLocal('b.txt')"), "caught: Local files aren't available here");
  // pic.png is still on disk, but with no local-files folder set the name can't be resolved, and
  // the copy is refused.
  EXPECT_EQ(text("ctx.fs.copy('local:pic.png', 'y.png')"), "caught: Invalid local file: local:pic.png");
}

TEST_F(Files, LinkLifetimesAndOpening) {
  // Stands in for the disk folder over the same files. It gives a link for whatever path it is
  // asked for, so refusals in this test come from the code in front of it.
  auto store = std::make_shared<Presigning>(work.string());
  h.WorkFS = store;
  testkit::WriteFile(work / "r.pdf", "%PDF-");
  for (const char* days : {"{days: 30}", "{days: 0.5}", "{days: -1}", "undefined", "{days: 0.01}", "{days: 'x'}"})
    EXPECT_EQ(text("ctx.fs.url('r.pdf', " + std::string(days) + ")"), "https://store.example/r.pdf") << days;
  // In hours: 30 days is cut to the limit of 7, half a day is 12, and a negative, missing or
  // non-numeric value gives the full 168. 0.01 days is about 14 minutes, which is 0 whole hours
  // here; it isn't raised to the default.
  EXPECT_EQ(store->ttls, (std::vector<int64_t>{168, 12, 168, 168, 0, 168}));
  EXPECT_EQ(text("ctx.fs.url('missing.pdf')"), "caught: No such file: missing.pdf");

  // Opening needs the hook and a disk work folder.
  EXPECT_EQ(text("ctx.fs.canOpen"), "false");
  EXPECT_EQ(text("ctx.fs.open('r.pdf')"), "caught: Opening files with system apps isn't available here");
  std::vector<std::pair<std::string, bool>> opened;
  h.Open = [&](const std::string& path, bool reveal) -> base::Status {
    opened.emplace_back(path, reveal);
    return base::Ok();
  };
  // The same host without the hook answered false just above, so canOpen follows the hook on each
  // run.
  EXPECT_EQ(text("[ctx.fs.canOpen, ctx.fs.open('r.pdf'), ctx.fs.open('r.pdf', {reveal: true})]"), "[true,null,null]");
  ASSERT_EQ(opened.size(), 2u);
  // The hook gets the full path on disk, not the script's relative one, and reveal is false unless
  // asked for.
  EXPECT_EQ(opened[0], std::make_pair((work / "r.pdf").string(), false));
  EXPECT_TRUE(opened[1].second);
  // A run without commands opens nothing: a file written by the run could be
  // a program.
  h.NoExec = true;
  EXPECT_EQ(text("ctx.fs.canOpen"), "false");
  EXPECT_EQ(text("ctx.fs.open('r.pdf', {reveal: true})"),
            "caught: Opening files with system apps isn't available here");
  // Still two: the refusal came before the hook was called.
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(Files, WithoutAWorkFolder) {
  h.WorkFiles.clear();
  // Plain properties and the uploading query answer with empty values instead of throwing, so a
  // script can look at them first and avoid the calls below that fail.
  EXPECT_EQ(text("[ctx.fs.kind, ctx.fs.root, ctx.fs.canOpen, ctx.folders.canUpload, ctx.folders.uploading('a')]"),
            R"(["","",false,false,null])");
  EXPECT_EQ(text("ctx.fs.list()"), "caught: ctx.fs isn't available here");
  EXPECT_EQ(text("ctx.folders.list()"), "caught: ctx.folders isn't available here");
  EXPECT_EQ(text("ctx.folders.upload('a')"),
            "caught: Can't ask a computer to upload here: only on a team server page, when someone clicks");
  EXPECT_EQ(text("ctx.file('work:a.txt')"), "caught: Can't get work-folder files here: work:a.txt");
}

TEST_F(Files, ArtifactFolders) {
  // The name of this user is what ends up in created_by.
  h.User = Record{{"id", "u1"}, {"name", "Ada"}};
  fs::create_directories(work / "shots");
  // Stays an ordinary folder for the whole test. It shows that being in the work folder isn't
  // enough: at and status give null for it.
  fs::create_directories(work / "taken");
  auto r =
      run("const a = ctx.folders.create('shots', {name: 'Shots'}); const b = ctx.folders.create('shots');"
          "return [a, b, ctx.folders.get(a.id), ctx.folders.at('shots'), ctx.folders.at('taken'),"
          "        ctx.folders.get('f000000000000'), ctx.folders.status('taken'), ctx.folders.list().length];");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const bj::array& a = r->as_array();
  std::string id(a[0].at("id").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("f[0-9a-f]{12}"))) << id;
  // Creating the same path twice gives back the first record; the list length of 1 below confirms
  // that no second one was added.
  EXPECT_EQ(a[1].at("id"), Value(id));
  EXPECT_EQ(a[0].at("name"), Value("Shots"));
  EXPECT_EQ(a[0].at("created_by"), Value("Ada"));
  EXPECT_EQ(a[0].at("path"), Value("shots"));
  EXPECT_EQ(a[2].at("id"), Value(id));
  EXPECT_EQ(a[3].at("id"), Value(id));
  EXPECT_EQ(a[4], Value());
  EXPECT_EQ(a[5], Value());
  EXPECT_EQ(a[6], Value());
  EXPECT_EQ(a[7], Value(1));

  // A status by id, a move by id only, and the refusals of a move.
  auto st = run("return ctx.folders.status('" + id + "');");
  ASSERT_TRUE(st.ok()) << st.error().Message();
  EXPECT_TRUE(st->as_object().contains("ignore"));
  EXPECT_TRUE(st->as_object().contains("elsewhere"));
  // The path is valid, but move takes the id alone, so it is treated as an unknown folder.
  EXPECT_EQ(text("ctx.folders.move('shots', 'elsewhere')"), "caught: No such artifact folder");
  EXPECT_EQ(text("ctx.folders.move('" + id + "', 'taken')"), "caught: taken already exists");
  // The parent folder kept is created on the way. The id stays the same, and the references below
  // depend on that.
  EXPECT_EQ(text("ctx.folders.move('" + id + "', 'kept/shots').path"), "kept/shots");
  EXPECT_EQ(text("ctx.fs.ref('kept/shots/none.png')"), "caught: No such file: kept/shots/none.png");
  testkit::WriteFile(work / "kept" / "shots" / "a.png", "png");
  std::string ref = text("ctx.fs.ref('kept/shots/a.png')");
  // The reference holds the folder's id and the path inside it, not the folder's own path, so it
  // doesn't depend on where the folder lies. What follows the # lets resolve notice a later
  // change.
  EXPECT_TRUE(base::HasPrefix(ref, "folder:" + id + "/a.png#")) << ref;
  EXPECT_EQ(text("ctx.fs.resolve('" + ref + "')"), R"({"path":"kept/shots/a.png","missing":false,"changed":false})");
  testkit::WriteFile(work / "kept" / "shots" / "a.png", "other png");
  // The file was rewritten in place, so the path still resolves and just the version differs.
  EXPECT_EQ(text("ctx.fs.resolve('" + ref + "').changed"), "true");

  // The upload hooks are the caller's.
  h.UploadFolder = [](const std::string& folder) -> base::Result<Record> {
    return Record{{"state", "running"}, {"folder", folder}};
  };
  h.UploadState = [](const std::string&) -> std::optional<Record> { return std::nullopt; };
  EXPECT_EQ(text("[ctx.folders.canUpload, ctx.folders.upload('kept'), ctx.folders.uploading('kept')]"),
            R"([true,{"state":"running","folder":"kept"},null])");
}

TEST_F(Files, FileOfAddressesReferencesAndLocalNames) {
  // Begins with the PNG signature, so code that looks at the bytes sees an image as well.
  const std::string png = "\x89PNG\r\n\x1a\n-image-bytes";
  // The target includes the query, so /doc.PDF answers only together with ?x=1; other targets get
  // 404.
  testkit::TestServer peer([&](const testkit::TestRequest& q, testkit::TestConn& c) {
    if (q.target == "/img") return c.Respond(200, {{"Content-Type", "image/png"}}, png);
    if (q.target == "/doc.PDF?x=1") return c.Respond(200, {{"Content-Type", "application/pdf"}}, "%PDF-1.4");
    c.Respond(404, {}, "no");
  });
  downloads();
  uploads();
  std::vector<FetchRequest> sent;
  h.Fetch = [&](const base::Context&, const FetchRequest& q) -> base::Result<FetchResponse> {
    sent.push_back(q);
    FetchResponse a;
    a.Status = 200;
    return a;
  };
  // One run makes three downloads, with an upload as the last, so the numbering of the temporary
  // files can be followed. The second address has spaces around it, which are trimmed.
  auto r = run("const f = ctx.file('" + peer.URL("/img") +
               "');"
               "const d = ctx.file('  " +
               peer.URL("/doc.PDF?x=1") +
               "  ');"
               "await ctx.upload({url: '" +
               peer.URL("/img") +
               "'});"
               "await fetch('https://api.example/up', {method: 'POST', body: f});"
               "return [f, d.name, d.type, Object.keys(f)];");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const bj::array& a = r->as_array();
  EXPECT_EQ(a[0].at("type"), Value("image/png"));
  EXPECT_EQ(a[0].at("name"), Value("img"));
  EXPECT_EQ(a[0].at("size"), Value(static_cast<int64_t>(png.size())));
  EXPECT_EQ(a[0].at("sha256"), Value(sha256Hex(png)));
  // The query isn't part of the name, and the capitals of the extension are kept.
  EXPECT_EQ(a[1], Value("doc.PDF"));
  EXPECT_EQ(a[2], Value("application/pdf"));
  // The path on disk isn't among the object's keys; it is left to the host to find the file again
  // when the object is sent.
  EXPECT_EQ(base::json::Write(a[3]), R"(["name","size","type","sha256"])");
  // Temporary names count across prefixes; the folder goes with the run.
  ASSERT_EQ(targets.size(), 3u);
  // The type isn't known when the target is chosen, so the download starts as .bin. The request
  // further down shows the same file as file-1.png, renamed once the type had arrived.
  EXPECT_EQ(fs::path(targets[0]).filename(), "file-1.bin");
  EXPECT_EQ(fs::path(targets[1]).filename(), "file-2.bin");
  EXPECT_EQ(fs::path(targets[2]).filename(), "upload-3.bin");
  fs::path tmp = fs::path(targets[0]).parent_path();
  EXPECT_TRUE(base::HasPrefix(tmp.filename().string(), "velmont-run-")) << tmp;
  // The test looks after the run has ended, when the folder with all its files must be gone.
  EXPECT_FALSE(fs::exists(tmp));
  // The file object as a request body sends the file's bytes.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].BodyFile, (tmp / "file-1.png").string());
  EXPECT_EQ(sent[0].BodySize, static_cast<int64_t>(png.size()));
  // The bytes go by path and size, so the text body stays empty and the file needn't be loaded for
  // the request.
  EXPECT_TRUE(sent[0].Body.empty());

  // Failed and stopped runs leave no temporary folder either.
  targets.clear();
  // The download succeeds first and the script throws afterwards, so there is a folder to clean
  // up.
  EXPECT_FALSE(run("ctx.file('" + peer.URL("/img") + "'); throw new Error('late');").ok());
  auto stop = base::Context::WithCancel(base::Context::Background());
  // A copy of the working hook, taken before it is replaced; the wrapper calls it, and it is put
  // back afterwards.
  auto inner = h.Download;
  h.Download = [&](const base::Context& c, const std::string& url, const std::string& dest) {
    auto got = inner(c, url, dest);
    // Cancels after the file is on disk, so the run is stopped with its temporary folder in use.
    // The long sleep in the script keeps it from ending by itself first.
    stop.Cancel();
    return got;
  };
  EXPECT_FALSE(run("ctx.file('" + peer.URL("/img") + "'); await ctx.sleep(60000);", stop).ok());
  h.Download = inner;
  ASSERT_EQ(targets.size(), 2u);
  for (const auto& t : targets) EXPECT_FALSE(fs::exists(fs::path(t).parent_path())) << t;

  // References of the work folder and of local files.
  testkit::WriteFile(work / "notes" / "n.txt", "some notes");
  testkit::WriteFile(local / "abc.csv", "a,b");
  // A missing file, a malformed reference and a folder each have their own message, so a script's
  // user can tell a deleted file from a mistyped one. The types here come with a charset for text.
  struct {
    std::string ref, want;  // the file's name and type, or the error
  } cases[] = {
      {"work:notes/n.txt", "n.txt text/plain; charset=utf-8"},
      {"work:notes/gone.txt", "caught: notes/gone.txt isn't in the work folder (deleted or moved?)"},
      {"work:../x", "caught: Invalid file reference: work:../x"},
      {"local:abc.csv", "abc.csv text/csv; charset=utf-8"},
      {"local:old.csv",
       "caught: This local file is gone (it may have been cleaned up after 90 days; pick it again): old.csv"},
      {"local:../work/notes/n.txt", "caught: Invalid local file for upload: \"local:../work/notes/n.txt\""},
      {"ftp://x/y.png",
       "caught: upload only accepts image / video URLs (http / https, or /_pelmar/uploaded/… "
       "uploaded on this computer), local files (local:…), work-folder file references (folder:… / "
       "work:… from ctx.fs.ref) or the { file } returned by screenshot: \"ftp://x/y.png\""},
      {"", "caught: ctx.file needs a file address"},
      {"work:notes", "caught: work:notes is a folder, not a file"},
      {peer.URL("/missing"), "caught: Failed to download " + peer.URL("/missing") + ": status 404"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text("(() => { const f = ctx.file('" + c.ref + "'); return f.name + ' ' + f.type; })()"), c.want)
        << c.ref;
}

// A run away from the project's files (on a node) fetches them through LocalFile.
TEST_F(Files, RunsAwayFromTheFilesFetchThemFromTheServer) {
  // With neither folder set, references can't be opened in place, so the run has to ask LocalFile
  // for the bytes.
  h.WorkFiles.clear();
  h.FilesDir.clear();
  std::vector<std::pair<std::string, std::string>> asked;  // reference, target file name
  h.LocalFile = [&](const base::Context&, const std::string& ref, const std::string& dest) -> base::Status {
    // Just the file's name is kept, as the temporary folder in front of it is new for each run.
    asked.emplace_back(ref, fs::path(dest).filename().string());
    if (ref.find("gone") != std::string::npos) return base::NotExist("404 not found");
    // All the fetched files begin as a PDF. The name r has no extension and so gets its type from
    // these bytes, while abc.png stays image/png: the extension goes before the content.
    testkit::WriteFile(dest, "%PDF-1.4 data");
    return base::Ok();
  };
  // Work and folder references are passed on whole, with the part after the #, but a local one
  // loses its prefix and arrives as a bare file name.
  struct {
    std::string ref, want, asked, ext;  // the file's name and type, or the error; what LocalFile got
  } cases[] = {
      {"work:docs/a.PDF#e1", "a.PDF application/pdf", "work:docs/a.PDF#e1", ".PDF"},
      {"folder:f0123456789ab/r#e2", "r application/pdf", "folder:f0123456789ab/r#e2", ""},
      {"local:abc.png", "abc.png image/png", "abc.png", ".png"},
      {"work:gone.txt#e3", "caught: Failed to fetch work:gone.txt from the server: 404 not found", "work:gone.txt#e3",
       ".txt"},
      {"local:gone.csv", "caught: Failed to fetch local file gone.csv from the server: 404 not found", "gone.csv",
       ".csv"},
      {"local:../x", "caught: Invalid local file for upload: \"local:../x\"", "", ""},
  };
  for (const auto& c : cases) {
    // Each case is checked by itself, so calls from the one before must not count.
    asked.clear();
    EXPECT_EQ(text("(() => { const f = ctx.file('" + c.ref + "'); return f.name + ' ' + f.type; })()"), c.want)
        << c.ref;
    // An empty entry means that the reference is refused before the hook is asked.
    if (c.asked.empty()) {
      EXPECT_TRUE(asked.empty()) << c.ref;
      continue;
    }
    ASSERT_EQ(asked.size(), 1u) << c.ref;
    EXPECT_EQ(asked[0].first, c.asked);
    // Each case is a run of its own: its first temporary file.
    EXPECT_EQ(asked[0].second, "file-1" + c.ext) << c.ref;
  }
}

TEST_F(Files, NamesAndExtensions) {
  // A known type decides first, without its parameters and in either case, so image/jpeg beats
  // .png in the address. Then the address's own extension is used, in lower case if it is short,
  // and .bin is the last resort. A dot in a folder name doesn't count, but an address without a
  // path gives the end of its host: .com.
  struct {
    const char *type, *address, *want;
  } exts[] = {
      {"image/jpeg; charset=x", "https://h/a.png", ".jpg"},
      {"application/pdf", "https://h/r/Report.PDF?v=2", ".pdf"},
      {"", "https://h/r/readme", ".bin"},
      {"", "https://h/r/a.abcdefg", ".bin"},
      {"", "https://example.com", ".com"},
      {"text/html", "https://h/dir.v2/page", ".bin"},
      {"VIDEO/MP4", "https://h/x", ".mp4"},
  };
  for (const auto& c : exts) EXPECT_EQ(fileExt(c.type, c.address), c.want) << c.type << " " << c.address;
  struct {
    const char *ref, *local, *want;
  } names[] = {
      {"https://h/p/cat.png?size=2#top", "/t/file-1.png", "cat.png"},
      {"https://h/p/", "/t/file-1.bin", "p"},
      {"work:a.txt", "/w/a.txt", "a.txt"},
      {"local:abc.png", "/f/abc.png", "abc.png"},
      {"folder:f0123456789ab/sub/b.jpg#e1", "/w/x/sub/b.jpg", "b.jpg"},
  };
  for (const auto& c : names) EXPECT_EQ(fileName(c.ref, c.local), c.want) << c.ref;
}

TEST_F(Files, UploadNamesTypesAndLimits) {
  // The length is given because the text contains zero bytes, at which a plain C string would end:
  // 4 for RIFF, 4 for the size, 4 for WEBP and 4 for "VP8 " make 16.
  const std::string webp = std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16) + "pixels";
  const std::string png = "\x89PNG\r\n\x1a\n-bytes";
  testkit::TestServer peer([&](const testkit::TestRequest& q, testkit::TestConn& c) {
    if (q.target == "/photos/cat" || q.target == "/") return c.Respond(200, {{"Content-Type", "image/webp"}}, webp);
    if (q.target == "/raw/blob") return c.Respond(200, {{"Content-Type", "application/octet-stream"}}, png);
    if (q.target == "/empty") return c.Respond(200, {{"Content-Type", "image/png"}}, "");
    // The server sees the escaped form, while the upload's name is expected in decoded form as
    // café.
    if (q.target == "/caf%C3%A9") return c.Respond(200, {{"Content-Type", "image/gif; x=1"}}, "GIF89a");
    c.Respond(404, {}, "");
  });
  // Made before the hooks are set: without an Upload hook the call is refused, whatever the
  // address.
  EXPECT_EQ(text("ctx.upload({url: 'https://x/a.png'})"), "caught: ctx.upload isn't available here");
  downloads();
  uploads();
  // A given name loses its spaces and folders, with either kind of slash, and keeps its own
  // extension: My.Pic.jpeg stays although the type is image/webp. Without one, the extension comes
  // from the type. For a general type such as octet-stream the name's extension decides first, so
  // x.jpg is image/jpeg, and then the bytes do. An address without a path is called "file".
  struct {
    std::string options, name, type;  // the upload's name and type, or the rejection
  } cases[] = {
      {"{url: '" + peer.URL("/photos/cat") + "'}", "cat.webp", "image/webp"},
      {"{url: '" + peer.URL("/photos/cat") + "', name: ' shots/My.Pic.jpeg '}", "My.Pic.jpeg", "image/webp"},
      {"{url: '" + peer.URL("/photos/cat") + "', name: 'C:\\\\x\\\\ready'}", "ready.webp", "image/webp"},
      {"{url: '" + peer.URL("") + "'}", "file.webp", "image/webp"},
      {"{url: '" + peer.URL("/raw/blob") + "'}", "blob.png", "image/png"},
      {"{url: '" + peer.URL("/raw/blob") + "', name: 'x.jpg'}", "x.jpg", "image/jpeg"},
      {"{url: '" + peer.URL("/caf%C3%A9") + "'}", "café.gif", "image/gif; x=1"},
      {"{url: '" + peer.URL("/empty") + "'}", "caught: Downloading " + peer.URL("/empty") + " gave an empty file", ""},
      {"{url: 'ftp://x/a.png'}", "caught: ctx.upload only takes http / https URLs: \"ftp://x/a.png\"", ""},
      {"{url: 'https:///a.png'}", "caught: ctx.upload only takes http / https URLs: \"https:///a.png\"", ""},
      {"{name: 'a.png'}", "caught: ctx.upload takes an object: ctx.upload({ url, name })", ""},
      {"'https://x/a.png'", "caught: ctx.upload takes an object: ctx.upload({ url, name })", ""},
  };
  for (const auto& c : cases) {
    uploaded.clear();
    std::string got = text("ctx.upload(" + c.options + ").then((r) => r.url)");
    // The name column doubles as the expected error, and such a case must also have uploaded
    // nothing.
    if (base::HasPrefix(c.name, "caught: ")) {
      EXPECT_EQ(got, c.name) << c.options;
      EXPECT_TRUE(uploaded.empty()) << c.options;
      continue;
    }
    EXPECT_EQ(got, "/_pelmar/uploaded/x") << c.options;
    ASSERT_EQ(uploaded.size(), 1u) << c.options;
    EXPECT_EQ(uploaded[0].name, c.name) << c.options;
    EXPECT_EQ(uploaded[0].type, c.type) << c.options;
  }

  // A download over the limit is refused and its file is gone at once, before
  // the run ends (the secret lookup that follows looks for it).
  std::string big;
  h.Download = [&](const base::Context&, const std::string&, const std::string& dest) -> base::Result<std::string> {
    big = dest;
    testkit::WriteFile(dest, "");
    // 209715201 is 200 times 1048576 plus 1, the first size over the limit. Stretching an empty
    // file avoids writing that much.
    fs::resize_file(dest, 209715201);
    return std::string("video/mp4");
  };
  // Starts as true, so the test fails if the secret hook is never called and nothing was looked
  // at.
  bool leftDuringRun = true;
  // Used as a probe: the script asks for a secret while handling the error, and this code then
  // looks at the disk in the middle of the run.
  h.Secret = [&](const std::string&) -> std::optional<std::string> {
    leftDuringRun = fs::exists(big);
    return std::nullopt;
  };
  uploaded.clear();
  // The handler throws the error again after the probe, so the message still reaches the check.
  EXPECT_EQ(text("ctx.upload({url: 'https://x/big.mp4'}).catch((e) => { ctx.secrets.get('x'); throw e; })"),
            "caught: File too large: at most 200 MB each");
  EXPECT_FALSE(leftDuringRun);
  EXPECT_TRUE(uploaded.empty());
  EXPECT_FALSE(fs::exists(fs::path(big).parent_path()));

  // Without a Download hook the Fetch hook serves, status and all.
  h.Download = nullptr;
  h.Fetch = [&](const base::Context&, const FetchRequest& q) -> base::Result<FetchResponse> {
    FetchResponse a;
    // A 503 is a successful call of the hook, so the status has to be checked by the code that
    // downloads; it becomes the reason in the message.
    a.Status = q.URL == "https://x/ok" ? 200 : 503;
    a.Headers = {{"Content-Type", "image/png"}};
    a.Body = png;
    return a;
  };
  uploaded.clear();
  EXPECT_EQ(text("ctx.upload({url: 'https://x/ok'}).then((r) => r.url)"), "/_pelmar/uploaded/x");
  ASSERT_EQ(uploaded.size(), 1u);
  // The address gives "ok" and the header's type adds .png, just as with the Download hook.
  EXPECT_EQ(uploaded[0].name, "ok.png");
  EXPECT_EQ(text("ctx.upload({url: 'https://x/busy'})"), "caught: Failed to download https://x/busy: 503");
  // ctx.file uses the same fallback as ctx.upload, with the same message on failure.
  EXPECT_EQ(text("ctx.file('https://x/busy')"), "caught: Failed to download https://x/busy: 503");
  EXPECT_EQ(text("ctx.file('https://x/ok').type"), "image/png");
}

}  // namespace
}  // namespace pelmar::localfn::run
