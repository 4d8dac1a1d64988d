/*
 * Checks the path rules on literal strings and the folder operations on real temporary folders.
 * The path tests run tables of inputs and compare exact error messages, so a changed wording fails
 * them too. The folder tests write files, run a walk, a pull write or a backup, then read
 * contents, modes and absences back from disk. The walk helper turns visited files into site
 * paths, which keeps expectations free of the temporary folder's name.
 */
#include "sitesync/workspace/paths.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/codec.h"
#include "base/format.h"
#include "sitesync/workspace/files.h"
#include "sitesync/workspace/records.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::sitesync::workspace {
namespace {

namespace fs = std::filesystem;

// The permission bits, setuid, setgid and sticky included, with the file type masked off. A path
// that can't be read leaves the zeroed struct, so no expected mode matches.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(SitePaths, RemoteToLocal) {
  const std::string dir = "/work/site";
  struct Case {
    std::string site;
    std::string local;  // empty: an error
    std::string error;
  };
  // Cleaning decides what escapes: "/a/../b" stays inside as "b", while "/a/../../x" climbs out.
  // Errors quote the path with its backslashes but with outer blanks trimmed, so three spaces
  // report "". The NUL case gives explicit lengths, 4 and 20 + 4 = 24, because a plain literal
  // would end at the NUL.
  const Case cases[] = {
      {" /a/b.txt ", "/work/site/a/b.txt", ""},
      {"/a//b/./c", "/work/site/a/b/c", ""},
      {"/a/../b", "/work/site/b", ""},
      {"//x", "/work/site/x", ""},
      {"a/b", "/work/site/a/b", ""},
      {"/a\\b", "/work/site/a/b", ""},
      {"/.env", "/work/site/.env", ""},
      {"/.github/workflows/x.yml", "/work/site/.github/workflows/x.yml", ""},
      {"", "", "invalid remote path: \"\""},
      {"   ", "", "invalid remote path: \"\""},
      {"/", "", "invalid remote path: \"/\""},
      {"/..", "", "unsafe remote path: /.."},
      {"/../x", "", "unsafe remote path: /../x"},
      {"/a/../../x", "", "unsafe remote path: /a/../../x"},
      {"/.", "", "unsafe remote path: /."},
      {"/..notes", "", "unsafe remote path: /..notes"},
      {"/a\\..\\..\\x", "", "unsafe remote path: /a\\..\\..\\x"},
      // Paths into the repository or the engine's own state are refused.
      {"/.git/hooks/pre-commit", "", "unsafe remote path: /.git/hooks/pre-commit"},
      {"/x/.LUMBRA/y", "", "unsafe remote path: /x/.LUMBRA/y"},
      {"/.lumbra/state.json", "", "unsafe remote path: /.lumbra/state.json"},
      {"/.Pelmar/project.json", "", "unsafe remote path: /.Pelmar/project.json"},
      {"/sub/.velmont/project.json", "", "unsafe remote path: /sub/.velmont/project.json"},
      {"/a/x/../.git", "", "unsafe remote path: /a/x/../.git"},
      {"/.git\\config", "", "unsafe remote path: /.git\\config"},
      {std::string("/a\0b", 4), "", std::string("unsafe remote path: /a\0b", 24)},
  };
  for (const Case& c : cases) {
    auto r = RemotePathToLocal(dir, c.site);
    if (c.local.empty()) {
      ASSERT_FALSE(r.ok()) << c.site << " -> " << *r;
      EXPECT_EQ(r.error().Message(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.site << ": " << r.error().Message();
      EXPECT_EQ(*r, c.local) << c.site;
    }
  }
  // A backslash path maps back to its normal site form.
  auto back = LocalPathToRemote(dir, *RemotePathToLocal(dir, "/a\\b"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, NormalizeSitePath("/a\\b"));
  EXPECT_EQ(*back, "/a/b");
}

TEST(SitePaths, LocalToRemoteAndSkips) {
  const std::string dir = "/work/site";
  auto self = LocalPathToRemote(dir, dir);
  ASSERT_FALSE(self.ok());
  EXPECT_EQ(self.error().Message(), "path is outside sync dir: /work/site");
  auto outside = LocalPathToRemote(dir, "/work/other/x");
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().Message(), "path is outside sync dir: /work/other/x");
  auto rel = LocalPathToRemote(dir, "relative/x");
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error().Message().rfind("relative path: ", 0), 0u);
  EXPECT_EQ(*LocalPathToRemote(dir, "/work/site/page\\Index.tsx"), "/page/Index.tsx");
  EXPECT_EQ(*LocalPathToRemote(dir + "/", "/work/site/a/b.txt"), "/a/b.txt");

  struct Skip {
    const char* rel;
    bool skipped;
  };
  // Names match by whole segment at any depth: "builds" and "distribution.txt" only begin like a
  // skipped name and stay, while "a\.hidden" is split at the backslash and its second segment
  // begins with a dot.
  for (const Skip& s : {Skip{"src/.env", true}, Skip{"build", true}, Skip{"a/node_modules/x.js", true},
                        Skip{"bower_components/x", true}, Skip{"dist/app.js", true}, Skip{"vendor/x", true},
                        Skip{"coverage/lcov", true}, Skip{".lumbra/state.json", true}, Skip{".lumbraignore", true},
                        Skip{"builds/x", false}, Skip{"distribution.txt", false}, Skip{"page/Index.tsx", false},
                        Skip{"a\\.hidden", true}}) {
    EXPECT_EQ(ShouldSkipLocalPath(dir, dir + "/" + s.rel), s.skipped) << s.rel;
    // The site path of the same file, as a push sees it.
    EXPECT_EQ(SkippedSitePath("/" + std::string(s.rel)), s.skipped) << s.rel;
  }
  EXPECT_FALSE(ShouldSkipLocalPath(dir, dir));

  // "C:\a\..\b" becomes "/C:/a/../b" and then "/C:/b"; the drive is an ordinary segment. A ".." at
  // the root is dropped here, where RemotePathToLocal refuses it.
  for (auto [in, want] : {std::pair{"C:\\a\\..\\b", "/C:/b"}, std::pair{"a", "/a"}, std::pair{"/../x", "/x"},
                          std::pair{"", "/"}, std::pair{"/a//b/", "/a/b"}})
    EXPECT_EQ(NormalizeSitePath(in), want) << in;

  // Only the scheme and host are lowered; the path keeps its case, as "/API" shows, and the port
  // stays. Without a scheme and host the letters stay as typed, though the last case still loses
  // its trailing "/".
  for (auto [in, want] :
       {std::pair{" HTTPS://Host.Example/ ", "https://host.example"},
        std::pair{"HTTP://Host.Example:8080/API/?q=1#f", "http://host.example:8080/API"},
        std::pair{"Host.example", "Host.example"}, std::pair{"  ", ""}, std::pair{"localhost:8080/", "localhost:8080"}})
    EXPECT_EQ(CanonicalAPIHost(in), want) << in;
  EXPECT_EQ(recordHost("HTTPS://A.example/", "https://b.example"), "https://a.example");
  EXPECT_EQ(recordHost("", "HTTPS://B.example"), "https://b.example");
}

// Returns the site paths in visit order. With err the caller judges the outcome, "" meaning
// success; without it a failed walk fails the test, but the paths seen so far still come back.
std::vector<std::string> walk(const std::string& dir, std::string* err = nullptr) {
  std::vector<std::string> seen;
  auto st = WalkWorkspaceFiles(dir, [&](const std::string& p) {
    seen.push_back(*LocalPathToRemote(dir, p));
    return base::Ok();
  });
  if (err)
    *err = st.ok() ? "" : st.error().Message();
  else
    EXPECT_TRUE(st.ok()) << st.error().Message();
  return seen;
}

TEST(SiteFolder, Walk) {
  testkit::TempDir d("walk");
  EXPECT_TRUE(walk(d.str("missing")).empty());
  for (const char* f : {"b.txt", "a/z.txt", "a/b/c.txt", "node_modules/x.js", ".git/config", "logs/x.log",
                        "logs/keep.log", "A.txt", "dist/app.js", ".lumbraignore"})
    d.Write(f, "x");
  // The negated line brings keep.log back, so the walk has to enter logs although the first
  // pattern matches it.
  d.Write(".lumbraignore", "logs\n!logs/keep.log\n");
  // Byte order puts "A.txt" (0x41) before "a" (0x61). Folder a is finished before b.txt, and its
  // subfolder b before z.txt. The ignore file is left out because its name begins with a dot.
  EXPECT_EQ(walk(d.str()), (std::vector<std::string>{"/A.txt", "/a/b/c.txt", "/a/z.txt", "/b.txt", "/logs/keep.log"}));

  // A callback error ends the walk with it.
  int calls = 0;
  auto st = WalkWorkspaceFiles(d.str(), [&](const std::string&) -> base::Status {
    ++calls;
    return base::Errorf("stop here");
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "stop here");
  EXPECT_EQ(calls, 1);

  // A broken ignore file stops the walk.
  d.Write(".lumbraignore", "/\n");
  std::string err;
  walk(d.str(), &err);
  EXPECT_EQ(err, "parse .lumbraignore line 1: empty pattern");
}

TEST(SiteFolder, LegacyLayout) {
  const std::string legacy =
      " uses the legacy frontend/ layout; local paths now mirror remote site paths exactly. Move files out of "
      "frontend/ to the workspace root (frontend/page/Index.tsx -> page/Index.tsx) or re-pull into a fresh directory";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool emptyFrontend;
    bool refused;
  };
  const Case cases[] = {
      {"no frontend", {{"a.txt", "x"}}, false, false},
      {"empty frontend", {}, true, true},
      {"a visible file", {{"frontend/page/Index.tsx", "x"}}, false, true},
      {"only skipped files", {{"frontend/.DS_Store", "x"}}, false, true},
      {"every file ignored",
       {{"frontend/a.txt", "x"}, {"frontend/b/c.txt", "x"}, {".lumbraignore", "frontend/*\nfrontend/b/\n"}},
       false,
       false},
      {"one file still visible",
       {{"frontend/a.txt", "x"}, {"frontend/b.txt", "x"}, {".lumbraignore", "frontend/a.txt\n"}},
       false,
       true},
      {"the folder ignored", {{".lumbraignore", "/frontend\n"}}, true, false},
      {"everything beneath ignored", {{".lumbraignore", "frontend/**\n"}}, true, false},
  };
  for (const Case& c : cases) {
    testkit::TempDir d("legacy");
    for (const auto& [rel, text] : c.files) d.Write(rel, text);
    if (c.emptyFrontend) fs::create_directories(d.path() / "frontend");
    std::string err;
    walk(d.str(), &err);
    EXPECT_EQ(err, c.refused ? "workspace " + d.str() + legacy : "") << c.name;
  }
}

// The hash is base64 in the URL alphabet, and its first byte tells one block from several. A text
// of exactly 4194304 bytes still yields 0x16, one byte more yields 0x96. The empty text has the
// lead byte alone: "Fg==" decodes to just 0x16.
TEST(SiteFolder, HashForms) {
  // Maps "-" and "_" back to the standard alphabet before decoding. Text that doesn't decode gives
  // 0, which matches neither expected lead byte.
  auto firstByte = [](const std::string& hash) {
    std::string std = hash;
    for (char& c : std) c = c == '-' ? '+' : c == '_' ? '/' : c;
    auto raw = base::Base64Decode(std);
    return raw && !raw->empty() ? static_cast<unsigned char>((*raw)[0]) : 0;
  };
  EXPECT_EQ(QetagHash(""), "Fg==");
  const std::string block(4194304, 'a');
  EXPECT_EQ(firstByte(QetagHash(block)), 0x16);
  EXPECT_EQ(QetagHash(block).size(), 28u);
  EXPECT_EQ(firstByte(QetagHash(block + "a")), 0x96);
}

TEST(SiteFolder, WriteRemoteFiles) {
  testkit::TempDir d("write");
  d.Write("site/.lumbraignore", "secret.txt\n");
  std::vector<site::File> files = {
      {"1", "/dist/app.js", "js", "", false, false}, {"2", "/secret.txt", "s", "", false, false},
      {"3", "/ro.txt", "ro", "", true, false},       {"4", "/folder", "", "", false, true},
      {"5", "/a/b/c.txt", "", "", false, false},
  };
  ASSERT_TRUE(WriteRemoteFilesToWorkspace(d.str("site"), files).ok());
  // Walks skip dist/, but a pull still writes it; it is the ignore file that keeps secret.txt out
  // below.
  EXPECT_EQ(testkit::ReadFile(d.path() / "site/dist/app.js"), "js");
  EXPECT_EQ(testkit::ReadFile(d.path() / "site/ro.txt"), "ro");
  EXPECT_TRUE(fs::exists(d.path() / "site/a/b/c.txt"));
  EXPECT_FALSE(fs::exists(d.path() / "site/secret.txt"));
  EXPECT_FALSE(fs::exists(d.path() / "site/folder"));
  EXPECT_EQ(modeOf(d.str("site/ro.txt")), 0644u);
  EXPECT_EQ(modeOf(d.str("site/a/b")), 0755u);

  // A site path into .git is refused before anything of it is written.
  std::vector<site::File> hook = {{"9", "/.git/hooks/pre-commit", "#!/bin/sh\necho owned\n", "", false, false}};
  auto st = WriteRemoteFilesToWorkspace(d.str("site"), hook);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "unsafe remote path: /.git/hooks/pre-commit");
  // Even the parent folder must be absent, so the path check has to come before any folder is
  // created.
  EXPECT_FALSE(fs::exists(d.path() / "site/.git"));
}

TEST(SiteFolder, AgentNotes) {
  testkit::TempDir d("agents");
  // The value tells whether this call wrote the file, not whether it exists.
  auto w = EnsurePulledAgentsFile(d.str(), {});
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(*w);
  const std::string text = testkit::ReadFile(d.path() / "AGENTS.md");
  EXPECT_EQ(text.rfind("# Lumbra Project Agent Notes", 0), 0u);
  EXPECT_GT(text.size(), 1000u);
  EXPECT_LT(text.size(), 2500u);
  EXPECT_EQ(modeOf(d.str("AGENTS.md")), 0644u);

  // An existing file stays as it is.
  d.Write("AGENTS.md", "mine");
  EXPECT_FALSE(*EnsurePulledAgentsFile(d.str(), {}));
  EXPECT_EQ(testkit::ReadFile(d.path() / "AGENTS.md"), "mine");

  testkit::TempDir ign("agents");
  ign.Write(".lumbraignore", "AGENTS.md\n");
  EXPECT_FALSE(*EnsurePulledAgentsFile(ign.str(), {}));
  EXPECT_FALSE(fs::exists(ign.path() / "AGENTS.md"));

  testkit::TempDir own("agents");
  // The site's list holds its own AGENTS.md, recognised despite the blanks around the path. The
  // function then writes nothing, not even the site's text.
  EXPECT_FALSE(*EnsurePulledAgentsFile(own.str(), {{"1", " /AGENTS.md ", "site's", "", false, false}}));
  EXPECT_FALSE(fs::exists(own.path() / "AGENTS.md"));
  // A folder entry of that name does not count as the site's own file.
  EXPECT_TRUE(*EnsurePulledAgentsFile(own.str(), {{"1", "/AGENTS.md", "", "", false, true}}));
}

TEST(SiteFolder, Backups) {
  testkit::TempDir d("backup");
  // Two backups in quick succession with the same label and path need separate folders, or "B"
  // would replace "A".
  auto a = WriteBackupFiles(d.str(), "local", {{"/x/a.txt", "A"}});
  auto b = WriteBackupFiles(d.str(), "local", {{"/x/a.txt", "B"}});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  for (const std::string& f : {*a, *b}) {
    EXPECT_EQ(fs::path(f).parent_path(), d.path() / ".lumbra/backup");
    EXPECT_EQ(modeOf(f), 0700u);
    EXPECT_NE(fs::path(f).filename().string().find("-local-"), std::string::npos) << f;
  }
  EXPECT_EQ(testkit::ReadFile(*a + "/x/a.txt"), "A");
  EXPECT_EQ(testkit::ReadFile(*b + "/x/a.txt"), "B");
  // Backups map paths as the folder does: nothing escapes the backup folder.
  auto bad = WriteBackupFiles(d.str(), "remote", {{"/../../escape.txt", "x"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unsafe remote path: /../../escape.txt");

  // What an overwrite keeps.
  testkit::TempDir s("backup");
  // "/same" equals the incoming text, so nothing is lost. "/synced" still has its recorded hash,
  // so it holds no local edit. "/edited" differs from both its record and the incoming text and
  // needs a copy. "/absent" has no local file.
  Snapshot local = {{"/same", {"", "/same", QetagHash("s"), "s", false}},
                    {"/synced", {"", "/synced", QetagHash("old"), "old", false}},
                    {"/edited", {"", "/edited", QetagHash("mine"), "mine", false}}};
  WorkspaceState state;
  state.Files = {{"/synced", {QetagHash("old"), false}}, {"/edited", {QetagHash("base"), false}}};
  std::map<std::string, std::string> incoming = {
      {"/same", "s"}, {"/synced", "new"}, {"/edited", "new"}, {"/absent", "n"}};
  auto kept = BackupOverwrittenLocalFiles(s.str(), true, local, incoming, state);
  ASSERT_TRUE(kept.ok());
  ASSERT_FALSE(kept->empty());
  EXPECT_EQ(testkit::ReadFile(*kept + "/edited"), "mine");
  EXPECT_FALSE(fs::exists(*kept + "/synced"));
  EXPECT_FALSE(fs::exists(*kept + "/same"));
  // Without the state, the unchanged file is kept too.
  auto all = BackupOverwrittenLocalFiles(s.str(), false, local, incoming, state);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(testkit::ReadFile(*all + "/synced"), "old");
  // Nothing to keep: no folder at all.
  testkit::TempDir n("backup");
  auto none = BackupOverwrittenLocalFiles(n.str(), true, local, {{"/same", "s"}}, state);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(n.path() / ".lumbra"));
}

}  // namespace
}  // namespace pelmar::sitesync::workspace
