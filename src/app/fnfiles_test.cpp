// The files a function run of the open project reaches through the running
// service: the project's work folder, its local files and artifact folders.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/service_fixture.h"
#include "base/format.h"
#include "testkit/env.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::app {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The data of the run's final event in the text of its stream.
bj::value finalEvent(const std::string& stream) {
  // Each data line overwrites the one before, so the last one wins. A stream without any leaves
  // this null, which the caller must check before reading members.
  bj::value last;
  for (const std::string& line : base::Split(stream, "\n"))
    if (base::HasPrefix(line, "data: ")) last = parseOr(line.substr(6));
  return last;
}

TEST(FnFiles, RunsReachTheProjectsWorkFolderAndLocalFiles) {
  testkit::TempDir dir{"fnfiles-service"};
  testkit::ScopedEnv env;
  // The configuration, project record and function source must all be on disk before the service
  // starts.
  dir.Write("config.json", R"({"backend":"demo","language":"en","lumbra":"http://127.0.0.1:9"})");
  dir.Write("backends/demo/.velmont/project.json",
            R"({"project_id":"demo","name":"Demo","template":"","created_at":"2026-01-01T00:00:00Z"})");
  // The file name and the exported function together give the name "files.check" used in the run
  // request. The second write carries an etag that doesn't match, so it must throw and leave
  // "hello" in place; the message is returned for checking.
  dir.Write("backends/demo/local/files.ts",
            "export async function check(input: any, ctx: any) {\n"
            "  ctx.fs.write('reports/a.txt', 'hello');\n"
            "  let stale = '';\n"
            "  try { ctx.fs.write('reports/a.txt', 'x', { etag: 'old' }); } catch (e: any) { stale = e.message; }\n"
            "  const name = ctx.fs.toLocal('reports/a.txt');\n"
            "  const f = ctx.file(name);\n"
            "  const folder = ctx.folders.create('reports');\n"
            "  return { kind: ctx.fs.kind, root: ctx.fs.root, canOpen: ctx.fs.canOpen, stale, name, size: f.size,\n"
            "           id: folder.id, again: ctx.folders.create('reports').id, canUpload: ctx.folders.canUpload };\n"
            "}\n");
  LiveService live;
  live.prepare(dir, env);
  auto st = live.start(30s);
  ASSERT_TRUE(st.ok()) << st.error().Message();
  Reply r = live.call("POST", "local/run", R"({"fn":"files.check","input":{}})", "", 30s);
  // Stopped before the assertions, since a failed one returns from the test at once.
  live.stop();
  ASSERT_EQ(r.status, 200) << r.text;
  bj::value end = finalEvent(r.text);
  // The object check comes first, because a stream without events yields null and has no "type" to
  // read.
  ASSERT_TRUE(end.is_object() && end.at("type") == "result") << r.text;
  const bj::value& v = end.at("data").at("value");
  EXPECT_EQ(v.at("kind"), "disk");
  EXPECT_EQ(v.at("canOpen"), true);
  EXPECT_EQ(v.at("canUpload"), false);
  EXPECT_EQ(v.at("stale"),
            "reports/a.txt was changed by someone else (it isn't the version you read): read it again, then change it");
  // "hello" is 5 bytes; had the refused write of "x" gone through, the size would be 1.
  EXPECT_EQ(v.at("size"), 5);
  // Creating a folder under a name already used gives back the existing one.
  EXPECT_EQ(v.at("again"), v.at("id"));
  const std::string root(v.at("root").as_string());
  // The root the function saw is a real directory, so the test can open the file from outside the
  // runtime.
  EXPECT_EQ(testkit::ReadFile(fs::path(root) / "reports" / "a.txt"), "hello");
  const std::string name(v.at("name").as_string());
  ASSERT_TRUE(base::HasPrefix(name, "local:")) << name;
  // Dropping the 6 characters of "local:" leaves the file's path inside the project's own folder
  // under files.
  EXPECT_EQ(testkit::ReadFile(fs::path(dir.str("files")) / "demo" / name.substr(6)), "hello");
}

}  // namespace
}  // namespace pelmar::app
