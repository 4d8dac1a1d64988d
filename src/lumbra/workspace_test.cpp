/*
 * Exercises the reading and writing of project metadata and sync state against real files. The
 * fixture makes a fresh temporary folder before a test and removes it afterwards, and put lays
 * down the files a case needs. The tests then call ReadProject, WriteProject, ReadRemote or
 * OpenWorkspaceOn on that folder and compare fields, error text or bytes on disk. Several tests
 * change one folder step by step, so their later expectations rest on what earlier steps left
 * behind.
 */
#include "lumbra/workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "i18n/i18n.h"
#include "lumbra/host.h"

namespace pelmar::lumbra {
namespace {

namespace fs = std::filesystem;

class ProjectFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Error text is compared literally below, so the language must be fixed before a message is
    // produced.
    i18n::SetLocale([] { return std::string("en"); });
    // The process id keeps parallel test processes apart and the counter keeps the tests of one
    // process apart: the second fixture of process 41 gets a folder ending in 41-2.
    static int seq = 0;
    dir = fs::temp_directory_path() / ("pelmar-ws-" + std::to_string(getpid()) + "-" + std::to_string(++seq));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  void put(const std::string& rel, const std::string& text) {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader opens the file. An existing file is truncated.
    std::ofstream(p) << text;
  }

  fs::path dir;
};

TEST_F(ProjectFolder, ReadsPelmarBeforeVelmont) {
  put(".pelmar/project.json", R"({"project_id":"shop","name":"Shop","template":"crm","created_at":"2024-01-02"})");
  put(".velmont/project.json", R"({"project_id":"old","name":"Old"})");
  auto m = ReadProject(dir.string());
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->project_id, "shop");
  EXPECT_EQ(m->name, "Shop");
  EXPECT_EQ(m->templ, "crm");
  EXPECT_EQ(m->created_at, "2024-01-02");

  // The writer writes the file the reader reads, so the next reading sees
  // what was written; the .velmont/ file is left alone.
  ASSERT_TRUE(WriteProject(dir.string(), "shop", "New name", "", "").ok());
  EXPECT_EQ(ReadProject(dir.string())->name, "New name");
  auto text = base::ReadFile(dir / ".pelmar" / "project.json");
  // The template and date were passed empty and their keys are absent, so the write replaces the
  // record instead of merging it with the earlier crm and 2024-01-02.
  EXPECT_EQ(*text, "{\n  \"project_id\": \"shop\",\n  \"name\": \"New name\"\n}\n");
  EXPECT_EQ(*base::ReadFile(dir / ".velmont" / "project.json"), R"({"project_id":"old","name":"Old"})");
}

TEST_F(ProjectFolder, ReadFailures) {
  struct Case {
    const char* name;
    const char* pelmar;   // null: no file
    const char* velmont;  // null: no file
    const char* want;     // part of the error text
  };
  const Case cases[] = {
      {"neither file", nullptr, nullptr, ".velmont/project.json"},
      {"empty id under .pelmar wins over a valid .velmont", R"({"name":"x"})", R"({"project_id":"ok"})",
       ".velmont/project.json has no project_id (the file read is .pelmar/project.json)"},
      {"empty id under .velmont", nullptr, R"({"name":"x"})", ".velmont/project.json has no project_id"},
      {"malformed json", "{nope", nullptr, ""},
      {"not an object", "[1]", nullptr, ""},
      {"id of the wrong type", R"({"project_id":7})", nullptr, "project_id"},
  };
  for (const Case& c : cases) {
    // Both folders go first, since a .pelmar file left by the previous row would be read ahead of
    // this row's .velmont file.
    fs::remove_all(dir / ".pelmar");
    fs::remove_all(dir / ".velmont");
    if (c.pelmar) put(".pelmar/project.json", c.pelmar);
    if (c.velmont) put(".velmont/project.json", c.velmont);
    auto m = ReadProject(dir.string());
    ASSERT_FALSE(m.ok()) << c.name;
    // An empty want is found at position 0 of whatever the message says, so those rows require no
    // more than a failed reading.
    EXPECT_NE(m.error().Message().find(c.want), std::string::npos) << c.name << ": " << m.error().Message();
  }
}

// With no project file present the new one lands under .velmont, whereas the first test's folder,
// which had a .pelmar file, was rewritten there.
TEST_F(ProjectFolder, WriteIsWholeAndReadable) {
  ASSERT_TRUE(WriteProject(dir.string(), "a-1", "A", "blank", "2024-05-06T07:08:09Z").ok());
  auto m = ReadProject(dir.string());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->templ, "blank");
  struct stat st;
  ASSERT_EQ(::stat((dir / ".velmont" / "project.json").c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file is left beside it.
  int files = 0;
  for (auto& e : fs::directory_iterator(dir / ".velmont")) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST_F(ProjectFolder, RemoteState) {
  struct Case {
    const char* state;
    bool ok;
    const char* site;
    const char* host;
  };
  // The table below keeps a pointer into this string, so it must outlive cases.
  const std::string def = DefaultHost();
  const Case cases[] = {
      {R"({"site_id":"a/b","api_host":"HTTPS://Example.COM/x"})", true, "a/b", "https://example.com"},
      {R"({"site_id":"a/b"})", true, "a/b", def.c_str()},
      {R"({"site_id":"abc"})", false, "", ""},
      {"garbage", false, "", ""},
  };
  for (const Case& c : cases) {
    put(".lumbra/state.json", c.state);
    auto r = ReadRemote(dir.string());
    ASSERT_EQ(r.ok(), c.ok) << c.state;
    if (!c.ok) continue;
    EXPECT_EQ(r->first, c.site);
    EXPECT_EQ(r->second, c.host);
  }
  put(".lumbra/state.json", R"({"site_id":"abc"})");
  EXPECT_EQ(ReadRemote(dir.string()).error().Message(), "site_id \"abc\" in state.json is malformed");
}

TEST_F(ProjectFolder, OpenWorkspace) {
  // Neither file: the error of the second reading.
  auto none = OpenWorkspaceOn(dir.string(), "");
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), base::Kind::kNotExist));
  EXPECT_FALSE(IsLegacyDir(dir.string()));

  // Only the sync state: a legacy platform-only folder.
  put(".lumbra/state.json", R"({"site_id":"p/s","api_host":"https://h.example"})");
  auto legacy = OpenWorkspaceOn(dir.string(), "");
  ASSERT_FALSE(legacy.ok());
  EXPECT_TRUE(base::Is(legacy.error(), ErrLegacyOnlineProject()));
  EXPECT_TRUE(IsLegacyDir(dir.string()));

  // With project.json it is a current project that keeps its remote.
  put(".pelmar/project.json", R"({"project_id":"shop","name":"Shop"})");
  EXPECT_FALSE(IsLegacyDir(dir.string()));
  auto w = OpenWorkspaceOn(dir.string(), "HTTP://Self.Example:8080/");
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->Dir, dir.string());
  EXPECT_EQ(w->ProjectID, "shop");
  // The host passed in is normalised too: lower case, trailing slash gone, port 8080 kept. It does
  // not touch RemoteHost, which comes from state.json.
  EXPECT_EQ(w->APIHost, "http://self.example:8080");
  EXPECT_EQ(w->Remote, "p/s");
  EXPECT_EQ(w->RemoteHost, "https://h.example");

  // An empty host and OpenWorkspace give the same workspace.
  auto a = OpenWorkspaceOn(dir.string(), "");
  auto b = OpenWorkspace(dir.string());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->APIHost, DefaultHost());
  EXPECT_EQ(a->APIHost, b->APIHost);

  // A malformed sync state leaves the remote empty without failing.
  put(".lumbra/state.json", R"({"site_id":"nope"})");
  auto plain = OpenWorkspace(dir.string());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Remote, "");
  EXPECT_EQ(plain->RemoteHost, "");
}

}  // namespace
}  // namespace pelmar::lumbra
