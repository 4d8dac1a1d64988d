/*
 * Sends requests to the chat media handlers and checks the status, body and headers that come
 * back. The fixture prepares a project named shop, a folder outside it and a temporary folder of
 * its own, and puts in an opener that records calls. Its tests write real files, then go through
 * api for the JSON endpoints and get for the served paths, so the dispatcher and the path routes
 * take part. The server deployment test sets its mode by hand and calls the handlers straight from
 * the registry.
 */
#include "server/agent/media.h"
#include "server/project/media.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "media/uploads.h"
#include "server/agent/routes.h"
#include "server/handler_names.h"
#include "server/project/local_files.h"
#include "server/project/tables.h"
#include "server/project/workfolder.h"
#include "server/test_util.h"
#include "testkit/env.h"
#include "testkit/temp_dir.h"

namespace pelmar::server::agent {
namespace {

namespace fs = std::filesystem;
using testing::apiRequest;
using testing::localRequest;
using testing::TestServer;

// The eight bytes of the PNG signature followed by plain text. Its upload is accepted as
// image/png, so the check goes by the leading bytes and does not need a picture that can be
// decoded.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "a png";
// A well-formed stem of a stored file's name, 32 hexadecimal characters; the tests add the
// extension.
const std::string kLocal = "0123456789abcdef0123456789abcdef";

// The stream is a temporary that closes at the end of its statement, so the text is written out
// before the caller sends a request for the file.
void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

// A body that is not JSON gives a null value, which errorOf relies on to fall back to the raw
// text.
boost::json::value json(const http::Recorder& w) {
  auto v = base::json::Parse(w.body());
  return v.ok() ? *v : boost::json::value();
}

// Returning the whole body when there is no error member makes a failed comparison show what was
// really answered.
std::string errorOf(const http::Recorder& w) {
  boost::json::value v = json(w);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string()) : w.body();
}

// A ready project of a service with the assistant's and the tables' handlers,
// and an opener that opens nothing.
class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    view = ts.readyProject("shop");
    // The folder must exist before a test puts a link straight into it, since create_symlink makes
    // no parent folders.
    fs::create_directories(view.P().ws.Dir);
    setOpener(view, opener);
  }

  // The target is given without the API prefix, as in the route table, and the header names the
  // project that the request is for.
  http::Recorder api(const std::string& method, const std::string& target, const std::string& body = "") {
    http::Request r = apiRequest(method, "/_velmont/api/" + target, body);
    r.header.Set("X-Pelmar-Project", "shop");
    return ts.serve(r);
  }
  http::Recorder get(const std::string& target, const std::string& fetchSite = "", const std::string& method = "GET") {
    http::Request r = localRequest(method, target);
    r.header.Set("X-Pelmar-Project", "shop");
    // An empty fetchSite leaves the header out altogether, which is how the tests send a request
    // that says nothing of its origin.
    if (!fetchSite.empty()) r.header.Set("Sec-Fetch-Site", fetchSite);
    return ts.serve(r);
  }
  // reveal is written only when true, so the other requests also test that a body without it means
  // opening.
  std::string body(const std::string& key, const std::string& value, bool reveal = false) {
    boost::json::object o{{key, value}};
    if (reveal) o["reveal"] = true;
    return base::json::Write(o);
  }

  TestServer ts{[](Registry& r) {
    registerProjectSteps(r);
    registerAgent(r);
  }};
  Server view;
  // Held by the fixture as well as given to the view, so that a test can read the recorded calls
  // and set up a failure.
  std::shared_ptr<media::FakeOpener> opener = std::make_shared<media::FakeOpener>();
  testkit::TempDir elsewhere{"media-elsewhere"};
  // The system's temporary folder of these tests, so that elsewhere lies
  // outside it.
  testkit::TempDir temp{"media-temp"};
  // Members are built in the order they are declared: elsewhere is made before TMPDIR changes, and
  // temp exists when its path is read here. They are destroyed in reverse, so the variable's scope
  // ends before the folder goes. Keep this order when adding members.
  testkit::ScopedEnv tmpdir{"TMPDIR", temp.str()};
};

// The same bytes sent twice must give the same name and URL, because the name is the SHA-256 of
// the content with the extension of the detected type.
TEST_F(Media, Uploads) {
  auto first = api("POST", "agent/uploads", kPNG);
  auto second = api("POST", "agent/uploads", kPNG);
  ASSERT_EQ(first.code(), 200) << first.body();
  std::string name = media::Sha256Hex(kPNG) + ".png";
  EXPECT_EQ(json(first).as_object(), (boost::json::object{{"url", "/_velmont/uploads/" + name}, {"name", name}}));
  EXPECT_EQ(json(second), json(first));

  // Pads the image to one byte over the limit: kPNG has 13 bytes, so the filler is kMaxUploadBytes
  // - 12 and the sum kMaxUploadBytes + 1.
  std::string large = kPNG + std::string(media::kMaxUploadBytes + 1 - kPNG.size(), 'x');
  auto over = api("POST", "agent/uploads", large);
  EXPECT_EQ(over.code(), 400);
  EXPECT_EQ(errorOf(over), "The image is larger than 20 MB");
  // Taking off one byte lands exactly on the limit, which is still accepted.
  large.pop_back();
  EXPECT_EQ(api("POST", "agent/uploads", large).code(), 200);

  auto text = api("POST", "agent/uploads", "just some text");
  EXPECT_EQ(text.code(), 400);
  EXPECT_EQ(errorOf(text), "Only PNG, JPEG, GIF and WebP images are supported");

  auto served = get("/_velmont/uploads/" + name);
  EXPECT_EQ(served.code(), 200);
  EXPECT_EQ(served.body(), kPNG);
  EXPECT_EQ(served.sentHeader().Get("Content-Type"), "image/png");
  EXPECT_EQ(served.sentHeader().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(served.sentHeader().Get("Cache-Control"), "private, max-age=31536000, immutable");
  // HEAD takes the same way through the handler as GET, but its answer must have no body.
  auto head = get("/_velmont/uploads/" + name, "", "HEAD");
  EXPECT_EQ(head.code(), 200);
  EXPECT_EQ(head.body(), "");

  // A method other than GET or HEAD, a well-formed name without a file, a name lacking its first
  // character and a name with more path behind it must all look alike from outside.
  for (const auto& [target, method] : std::vector<std::pair<std::string, std::string>>{
           {"/_velmont/uploads/" + name, "POST"},
           {"/_velmont/uploads/" + media::Sha256Hex("none") + ".png", "GET"},
           {"/_velmont/uploads/" + name.substr(1), "GET"},
           {"/_velmont/uploads/" + name + "/x", "GET"}}) {
    SCOPED_TRACE(method + " " + target);
    auto w = get(target, "", method);
    EXPECT_EQ(w.code(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
  }
}

// Tries both roads to a file, the token URL from local/media and the path form, with files in the
// project, in its work folder and outside them.
TEST_F(Media, MediaOfTheProjectOnly) {
  const std::string inProject = view.P().ws.Dir + "/out/a b.mp4";
  write(inProject, "0123456789");
  write(view.P().ws.Dir + "/doc.pdf", "%PDF");
  const std::string work = workFilesDir(view) + "/video/w.png";
  write(work, "png");
  write(elsewhere.str("secret.png"), "secret");

  auto made = api("POST", "local/media", body("path", inProject));
  ASSERT_EQ(made.code(), 200) << made.body();
  boost::json::object m = json(made).as_object();
  std::string url(m.at("url").as_string());
  EXPECT_TRUE(url.starts_with("/_velmont/media/")) << url;
  // The space is escaped in the URL only; the name in the JSON keeps it.
  EXPECT_TRUE(url.ends_with("/a%20b.mp4")) << url;
  EXPECT_EQ(m.at("name"), "a b.mp4");
  EXPECT_EQ(m.at("kind"), "video");
  // The ten characters written above, counted in bytes.
  EXPECT_EQ(m.at("size"), 10);
  EXPECT_EQ(m.at("path").as_string(), inProject);
  // Asking again for the same path gives the identical answer, token included.
  EXPECT_EQ(json(api("POST", "local/media", body("path", inProject))), json(made));

  auto served = get(url);
  EXPECT_EQ(served.code(), 200);
  EXPECT_EQ(served.body(), "0123456789");
  EXPECT_EQ(served.sentHeader().Get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(served.sentHeader().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(served.sentHeader().Get("X-Content-Type-Options"), "nosniff");

  EXPECT_EQ(api("POST", "local/media", body("path", work)).code(), 200);

  // The path form only for the service's own pages; a PDF is not sandboxed.
  const std::string pdf = "/_velmont/media/path?p=" + view.P().ws.Dir + "/doc.pdf";
  // The empty entry sends no header at all. same-site is refused too, since another host of the
  // same site is not the service itself.
  for (const char* site : {"", "cross-site", "same-site"}) {
    auto w = get(pdf, site);
    EXPECT_EQ(w.code(), 403) << site;
    EXPECT_EQ(w.body(), "forbidden\n");
  }
  auto same = get(pdf, "same-origin");
  EXPECT_EQ(same.code(), 200);
  EXPECT_FALSE(same.sentHeader().Has("Content-Security-Policy"));
  EXPECT_EQ(get(pdf, "none").code(), 200);

  // Nothing outside the project's folders and the temporary folder, by
  // either road.
  auto outside = api("POST", "local/media", body("path", elsewhere.str("secret.png")));
  EXPECT_EQ(outside.code(), 400);
  EXPECT_EQ(errorOf(outside),
            "Only files in this project's folders, its work folder and the temporary folder can be used: " +
                elsewhere.str("secret.png"));
  // The same file gives 400 with a reason at local/media, but a bare 404 when it is asked for as
  // media.
  EXPECT_EQ(get("/_velmont/media/path?p=" + elsewhere.str("secret.png"), "same-origin").code(), 404);
  // A path that begins in the project and climbs out with ".." must not get further than one that
  // names the file directly.
  EXPECT_EQ(get("/_velmont/media/path?p=" + view.P().ws.Dir + "/../../../" + elsewhere.str("secret.png"), "same-origin")
                .code(),
            404);
  // The link lies in the project and its target does not, so comparing the text of the path alone
  // would let it through.
  fs::create_symlink(elsewhere.str("secret.png"), view.P().ws.Dir + "/link.png");
  EXPECT_EQ(api("POST", "local/media", body("path", view.P().ws.Dir + "/link.png")).code(), 400);
  EXPECT_EQ(get("/_velmont/media/path?p=" + view.P().ws.Dir + "/link.png", "same-origin").code(), 404);

  // One case for each message: a relative path, a type that is not media, a missing file. x.docx
  // is never written and still gets the message about its type, so the type is checked before the
  // file is looked for.
  struct {
    std::string path, error;
  } refused[] = {
      {"out/a b.mp4", "Need an absolute local file path: out/a b.mp4"},
      {view.P().ws.Dir + "/x.docx", "Only images, videos, audio and PDFs can be shown: x.docx"},
      {view.P().ws.Dir + "/none.png", "File not found: " + view.P().ws.Dir + "/none.png"},
  };
  for (const auto& c : refused) {
    auto w = api("POST", "local/media", body("path", c.path));
    EXPECT_EQ(w.code(), 400);
    EXPECT_EQ(errorOf(w), c.error);
  }
  EXPECT_EQ(api("POST", "local/media", "{not json").code(), 400);
  // The token has a plausible form but was never handed out.
  EXPECT_EQ(get("/_velmont/media/0123456789abcdef0123456789abcdef/x.png").code(), 404);
  EXPECT_EQ(get(url, "", "POST").code(), 404);
  // A token does not outlive its file: the URL that worked above answers 404 once the file is
  // removed, because handleMedia checks the path on each request.
  fs::remove(inProject);
  EXPECT_EQ(get(url).code(), 404);
}

// The assistant's throwaway files lie in the system's temporary folder, and
// the chat shows them.
TEST_F(Media, MediaOfTheTemporaryFolder) {
  const std::string scratch = temp.str("render/frame.png");
  write(scratch, "frame");
  write(elsewhere.str("secret.png"), "secret");

  auto made = api("POST", "local/media", body("path", scratch));
  ASSERT_EQ(made.code(), 200) << made.body();
  EXPECT_EQ(json(made).at("kind"), "image");
  // Follows the URL from the answer, as a chat page would, so the token is tested together with
  // the folder.
  auto served = get(std::string(json(made).at("url").as_string()));
  EXPECT_EQ(served.code(), 200);
  EXPECT_EQ(served.body(), "frame");
  EXPECT_EQ(get("/_velmont/media/path?p=" + scratch, "same-origin").body(), "frame");

  // Only the temporary folder itself: a link out of it and a folder beside it
  // stay refused.
  fs::create_symlink(elsewhere.str("secret.png"), temp.str("link.png"));
  EXPECT_EQ(api("POST", "local/media", body("path", temp.str("link.png"))).code(), 400);
  EXPECT_EQ(get("/_velmont/media/path?p=" + temp.str("link.png"), "same-origin").code(), 404);
  EXPECT_EQ(api("POST", "local/media", body("path", elsewhere.str("secret.png"))).code(), 400);
}

TEST_F(Media, Opening) {
  const std::string doc = view.P().ws.Dir + "/notes.docx";
  write(doc, "doc");
  write(view.P().ws.Dir + "/a.png", "png");
  const std::string files = localFilesDir(view);
  write(files + "/" + kLocal + ".png", "png");
  // The file is really there, so the refusal to open it further down is about its kind, and
  // revealing it can succeed.
  write(files + "/" + kLocal + ".exe", "exe");

  EXPECT_EQ(json(api("POST", "local/open", body("path", view.P().ws.Dir + "/a.png"))),
            (boost::json::object{{"ok", true}}));
  EXPECT_EQ(api("POST", "local/open", body("path", doc, true)).code(), 200);
  EXPECT_EQ(api("POST", "local/open", body("path", "local:" + kLocal + ".png")).code(), 200);
  EXPECT_EQ(api("POST", "local/open", body("path", "local:" + kLocal + ".exe", true)).code(), 200);
  EXPECT_EQ(api("POST", "local/open_url", body("url", "https://example.com/a?b=1")).code(), 200);
  using Call = media::FakeOpener::Call;
  // Each call is the reveal flag and the target, in the order of the requests. The "local:" names
  // must arrive as full paths in the files folder, and the web address unchanged.
  EXPECT_EQ(opener->Calls(), (std::vector<Call>{{false, view.P().ws.Dir + "/a.png"},
                                                {true, doc},
                                                {false, files + "/" + kLocal + ".png"},
                                                {true, files + "/" + kLocal + ".exe"},
                                                {false, "https://example.com/a?b=1"}}));

  // The .mp4 name is well formed but has no file, hence 404, while "../" already fails the check
  // of the name with 400. The four addresses fail by scheme, user information, empty host and
  // syntax, and share one message.
  struct {
    std::string route, body;
    int status;
    std::string error;
  } refused[] = {
      {"local/open", body("path", doc), 400, "Only images, videos, audio and PDFs can be shown: notes.docx"},
      {"local/open", body("path", "local:" + kLocal + ".exe"), 400,
       "This kind of file can't be opened directly: " + kLocal + ".exe"},
      {"local/open", body("path", "local:../" + kLocal + ".png"), 400, "Invalid file name"},
      {"local/open", body("path", "local:" + kLocal + ".mp4"), 404, "File not found: " + kLocal + ".mp4"},
      {"local/open_url", body("url", "ftp://example.com/a"), 400, "Only http(s) addresses can be opened"},
      {"local/open_url", body("url", "https://me:pw@example.com/"), 400, "Only http(s) addresses can be opened"},
      {"local/open_url", body("url", "https:///path"), 400, "Only http(s) addresses can be opened"},
      {"local/open_url", body("url", "not a url"), 400, "Only http(s) addresses can be opened"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    auto w = api("POST", c.route, c.body);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(errorOf(w), c.error);
  }
  // Still the five calls from above: no refused request reached the opener.
  EXPECT_EQ(opener->Calls().size(), 5u);

  // A failure to start the program is no fault of the request, so it comes back as 500 with the
  // opener's own message.
  opener->FailNext(base::NotExist("exec: \"xdg-open\": not found"));
  auto failed = api("POST", "local/open", body("path", view.P().ws.Dir + "/a.png"));
  EXPECT_EQ(failed.code(), 500);
  EXPECT_EQ(errorOf(failed), "exec: \"xdg-open\": not found");
}

// A server deployment's machine is not the user's: nothing is opened there.
TEST(MediaServerDeployment, OpensNothing) {
  TestServer ts([](Registry& r) { registerAgent(r); });
  Server view = ts.readyProject("shop");
  // The deployment mode of the core that the handlers read (a core built in
  // server mode needs the sign-in machinery these handlers do not use).
  ts.cfg->Server = true;
  auto opener = std::make_shared<media::FakeOpener>();
  setOpener(view, opener);
  write(view.P().ws.Dir + "/a.png", "png");
  // The file has to exist, because openLocalFile looks for it before it answers with an open_url.
  write(localFilesDir(view) + "/" + kLocal + ".png", "png");
  // Takes the handler from the registry and calls it directly, so the role check, the project gate
  // and the route table of handleAPI play no part; the path in the request matches no row.
  auto call = [&](const char* name, const std::string& body) {
    http::Recorder w;
    http::Request r = apiRequest("POST", "/_velmont/api/x", body);
    (*ts.reg.API(name))(view, w, r, "");
    return w;
  };
  auto path = call(kApiChatMediaOpen, R"({"path":")" + view.P().ws.Dir + R"(/a.png"})");
  EXPECT_EQ(path.code(), 400);
  EXPECT_EQ(errorOf(path), "A server deployment doesn't open files on this machine");
  auto local = call(kApiChatMediaOpen, R"({"path":"local:)" + kLocal + R"(.png"})");
  // A stored file is not refused like the path above: the answer names the address where the page
  // can open it itself.
  EXPECT_EQ(local.code(), 200);
  EXPECT_EQ(json(local).as_object(), (boost::json::object{{"open_url", "/_velmont/files/" + kLocal + ".png"}}));
  auto url = call(kApiOpenURL, R"({"url":"https://example.com/"})");
  EXPECT_EQ(url.code(), 400);
  EXPECT_EQ(errorOf(url), "A server deployment doesn't open a browser on this machine");
  EXPECT_TRUE(opener->Calls().empty());
}

TEST_F(Media, ReferencesOfTheProjectsTables) {
  // title_field makes code the title that a resolved reference shows, which is why "A-12" is
  // expected as the title below.
  write(view.P().ws.Dir + "/tables/orders.json",
        R"({"name":"Orders","title_field":"code",)"
        R"("json_schema":{"type":"object","properties":{"code":{"type":"string"}}}})");
  // The files member is not in the table's schema, yet its first entry supplies the type and the
  // thumbnail of the reference.
  auto made =
      dbCreate(view, base::Context::Background(), "orders",
               boost::json::object{{"code", "A-12"}, {"files", boost::json::array{"local:" + kLocal + ".png"}}});
  ASSERT_TRUE(made.ok()) << made.error().Message();
  std::string id(made->at("id").as_string());

  // A record that exists, a reference without the leading "@" and an id the table does not have.
  auto w = api("POST", "refs/resolve", R"({"refs":["@orders:)" + id + R"(","orders:A12","@orders:nope"]})");
  ASSERT_EQ(w.code(), 200) << w.body();
  boost::json::array list = json(w).at("list").as_array();
  // References that lead nowhere get an entry too, so the list keeps step with the request by
  // position.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].as_object(), (boost::json::object{{"ref", "@orders:" + id},
                                                      {"table", "orders"},
                                                      {"table_name", "Orders"},
                                                      {"id", id},
                                                      {"title", "A-12"},
                                                      {"mime", "image/png"},
                                                      {"thumb", "/_velmont/files/" + kLocal + ".png"}}));
  EXPECT_EQ(list[1].at("missing"), true);
  EXPECT_EQ(list[2].at("missing"), true);
  // The table was found though the record was not, so the entry can still give the table's name.
  EXPECT_EQ(list[2].at("table_name"), "Orders");

  // The acceptance form.
  auto check = api("POST", "refs/resolve", R"({"refs":["@orders:A12","orders:A12"]})");
  ASSERT_EQ(check.code(), 200);
  EXPECT_EQ(json(check).at("list").as_array()[1].at("missing"), true);
  // A string where the array belongs is refused while the body is read, before anything is looked
  // up.
  EXPECT_EQ(api("POST", "refs/resolve", R"({"refs":"x"})").code(), 400);

  // The block the chat will send, over the same view.
  auto block = refs::ResolveBlock(base::Context::Background(), *refsProject(view), "see @orders:" + id);
  // The text shows the table's name and the record's title, where the message itself has only the
  // id.
  EXPECT_NE(block.text.find("Orders「A-12」"), std::string::npos) << block.text;
}

}  // namespace
}  // namespace pelmar::server::agent
