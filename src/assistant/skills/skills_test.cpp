/*
 * Runs the skill functions on real folder trees: each test builds files under a temporary folder,
 * makes its calls, then checks the returned values and what is left on disk. The names() helpers
 * cut skill lists down to short strings, so one comparison covers membership, order and, for
 * listings, the on/off state. The Roots_ tests share a tree with colliding names in data, project
 * and home, while the others set up their own. Many tests are sequences in which a later step
 * relies on files or switches left by an earlier one, so their steps can't be reordered freely.
 */
#include "assistant/skills/skills.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "i18n/i18n.h"
#include "testkit/capture.h"
#include "testkit/temp_dir.h"

namespace pelmar::assistant::skills {
namespace {

namespace fs = std::filesystem;

// Remove compares whole error messages in English, so the locale has to be fixed before any test
// runs; a global environment does that once for the program.
class English : public ::testing::Environment {
 public:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
  }
};
// Initialising this constant registers the environment during static initialisation, ahead of the
// tests. GoogleTest owns the object from then on, so it must not be deleted here.
const auto* const kEnglish = ::testing::AddGlobalTestEnvironment(new English);

// An empty name leaves the name line out altogether, which lets a test reach the fallback to the
// folder's name: skillMD("", "Deep") in a folder er loads as the skill er. The description goes in
// unquoted, so it must be text that YAML reads as a plain value.
std::string skillMD(const std::string& name, const std::string& description) {
  std::string front = "---\n";
  if (!name.empty()) front += "name: " + name + "\n";
  return front + "description: " + description + "\n---\nBody\n";
}

std::vector<std::string> names(const std::vector<Skill>& list) {
  std::vector<std::string> out;
  for (const Skill& s : list) out.push_back(s.Name);
  return out;
}
// The suffix carries the switch: an enabled dup becomes "dup+", a disabled one "dup-".
std::vector<std::string> names(const std::vector<agent::SkillInfo>& list) {
  std::vector<std::string> out;
  for (const agent::SkillInfo& s : list) out.push_back(s.name + (s.enabled ? "+" : "-"));
  return out;
}

TEST(SkillFile, FrontMatter) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> name;  // none: not a skill
    // Compared only where a name is expected; the loop moves on before that for a text that is no
    // skill.
    std::string description;
  };
  const Case cases[] = {
      {"name and description", "---\nname: alpha\ndescription: '  Does A.  '\n---\nbody", "alpha", "Does A."},
      {"byte-order mark", "\xEF\xBB\xBF---\nname: alpha\ndescription: Does A\n---\n", "alpha", "Does A"},
      {"only a description names it after its folder", "---\ndescription: Does B\n---\n", "folder", "Does B"},
      {"blank description", "---\nname: alpha\ndescription: '   '\n---\n", std::nullopt, ""},
      {"no description", "---\nname: alpha\n---\n", std::nullopt, ""},
      {"broken YAML", "---\nname: [alpha\ndescription: Does A\n---\n", std::nullopt, ""},
      {"no closing line", "---\nname: alpha\ndescription: Does A\n", std::nullopt, ""},
      {"no front matter", "# Title\ndescription: Does A\n", std::nullopt, ""},
      {"block scalar", "---\nname: alpha\ndescription: >\n  Two\n  lines\n---\n", "alpha", "Two lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempDir dir("skill-file");
    // The folder's own name matters: the case without a name line expects the skill to be called
    // "folder".
    dir.Write("folder/SKILL.md", c.text);
    auto s = loadSkillFile(dir / "folder/SKILL.md");
    // An assertion rather than an expectation, because both optionals are dereferenced below; past
    // this line they are either both set or both empty.
    ASSERT_EQ(s.has_value(), c.name.has_value());
    if (!s) continue;
    EXPECT_EQ(s->Name, *c.name);
    EXPECT_EQ(s->Description, c.description);
    EXPECT_EQ(s->BaseDir, dir / "folder");
  }
}

// Skills sit at any depth; the first SKILL.md on a path ends the descent,
// dot folders and node_modules are skipped and link cycles are cut.
TEST(SkillScan, DepthOrderAndCycles) {
  testkit::TempDir dir("skill-scan");
  dir.Write("root/b/SKILL.md", skillMD("bee", "B"));
  dir.Write("root/b/inner/SKILL.md", skillMD("inner", "I"));
  dir.Write("root/a/deep/er/SKILL.md", skillMD("", "Deep"));
  dir.Write("root/.hidden/SKILL.md", skillMD("hidden", "H"));
  dir.Write("root/node_modules/x/SKILL.md", skillMD("mod", "M"));
  // The link points back at its own parent, so a walk that followed it unchecked would meet a and
  // b again under c-loop without end.
  fs::create_directory_symlink(dir / "root", dir / "root/c-loop");
  // The order follows the folders, not the skill names: er lies under a and bee under b, although
  // "bee" sorts before "er". inner is absent because b/SKILL.md already ended the descent there.
  EXPECT_EQ(names(loadSkills(dir / "root")), (std::vector<std::string>{"er", "bee"}));
}

// The tree has deliberate collisions: dup is both in the project and among the installed skills,
// good both installed and in the home folder. Descriptions differ between the copies, so a test
// can tell which one was taken.
class Roots_ : public ::testing::Test {
 protected:
  Roots roots() { return {dir / "data", dir / "project", dir / "home"}; }
  void SetUp() override {
    // Puts the built-in pelmar in place, which the expected lists of these tests have at their
    // head.
    ASSERT_TRUE(InstallBuiltin(dir / "data", {}).ok());
    dir.Write("project/skills/dup/SKILL.md", skillMD("dup", "project copy"));
    dir.Write("project/plugins/shop/plugin.json", "{}");
    dir.Write("project/plugins/shop/skills/cart/SKILL.md", skillMD("cart", "plugin"));
    // The skill below this plugin is well formed in itself; nope staying out of the lists
    // therefore comes from the plugin folder and not from its SKILL.md.
    dir.Write("project/plugins/Bad/plugin.json", "{}");
    dir.Write("project/plugins/Bad/skills/nope/SKILL.md", skillMD("nope", "bad plugin id"));
    dir.Write("data/skills/dup/SKILL.md", skillMD("dup", "installed copy"));
    dir.Write("data/skills/good/SKILL.md", skillMD("good", "installed"));
    // The spaces and the line end are there to be trimmed: the listing must give "/src/good" as
    // the origin.
    dir.Write("data/skills/good/.velmont-origin", "  /src/good \n");
    dir.Write("home/.claude/skills/x/SKILL.md", skillMD("x", "user's own"));
    dir.Write("home/.agents/skills/good/SKILL.md", skillMD("good", "hidden by the installed one"));
  }
  // GoogleTest makes a new fixture object for each test, so switches and removals made by one test
  // are not seen by the next.
  testkit::TempDir dir{"skill-roots"};
};

TEST_F(Roots_, FirstOfANameWinsAndSwitchedOffNamesStayOut) {
  // The order is built-in, project, plugin, installed. x lies only in the home folder and is not
  // given to sessions.
  EXPECT_EQ(names(sessionSkills(roots())), (std::vector<std::string>{"pelmar", "dup", "cart", "good"}));
  // Names alone can't show which dup won, so the description is checked as well.
  EXPECT_EQ(sessionSkills(roots())[1].Description, "project copy");

  // dup is switched off before pelmar on purpose: the file compared below must hold the names in
  // that order, which here is also the alphabetical one.
  ASSERT_TRUE(SetSkillEnabled(dir / "data", "dup", false).ok());
  ASSERT_TRUE(SetSkillEnabled(dir / "data", "pelmar", false).ok());
  // Both copies of dup are gone from sessions; the built-in skill stays.
  EXPECT_EQ(names(sessionSkills(roots())), (std::vector<std::string>{"pelmar", "cart", "good"}));

  agent::SkillLists lists = ListSkills(roots());
  // Unlike the session list, this one keeps dup and shows it as off. pelmar is shown as on even
  // though its name was just stored as disabled.
  EXPECT_EQ(names(lists.usable), (std::vector<std::string>{"pelmar+", "dup-", "cart+", "good+"}));
  EXPECT_EQ(lists.usable[0].source, "builtin");
  EXPECT_EQ(lists.usable[1].source, "workspace");
  EXPECT_EQ(lists.usable[3].source, "installed");
  EXPECT_EQ(lists.usable[3].origin, "/src/good");
  EXPECT_FALSE(lists.usable[3].linked);
  // The home folder's good is missing here because the installed skill already has that name.
  EXPECT_EQ(names(lists.local), (std::vector<std::string>{"x-"}));
  EXPECT_EQ(lists.local[0].source, "local");

  // Written whole through a temporary file, private, in switching order.
  EXPECT_EQ(*base::ReadFile(dir / "data/skills.json"), "{\n  \"disabled\": [\n    \"dup\",\n    \"pelmar\"\n  ]\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/skills.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir / "data/skills.json.tmp"));
  // Switching one name on takes out that entry alone; pelmar was stored second and must still be
  // there.
  ASSERT_TRUE(SetSkillEnabled(dir / "data", "dup", true).ok());
  EXPECT_EQ(readDisabled(dir / "data"), (std::vector<std::string>{"pelmar"}));
}

// A damaged skills.json does not switch everything back on: it is logged,
// the optional skills count as off, and a switch refuses to overwrite it.
TEST_F(Roots_, DamagedStateIsLoggedAndKept) {
  // The text ends before the list and the object are closed, so it can't be parsed, although a
  // name is already readable in it.
  dir.Write("data/skills.json", "{\"disabled\": [\"dup\"");
  // Made before the first read of the damaged file, so that the messages of the calls below are
  // caught.
  testkit::LogCapture logs;
  EXPECT_EQ(names(sessionSkills(roots())), (std::vector<std::string>{"pelmar"}));
  // cart and good are off too, though the broken text names only dup: nothing is taken from the
  // part that could be read.
  EXPECT_EQ(names(ListSkills(roots()).usable), (std::vector<std::string>{"pelmar+", "dup-", "cart-", "good-"}));
  auto st = SetSkillEnabled(dir / "data", "good", false);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Message().find("skills.json"), std::string::npos);
  EXPECT_EQ(*base::ReadFile(dir / "data/skills.json"), "{\"disabled\": [\"dup\"");
  EXPECT_NE(logs.text().find("skills.json"), std::string::npos);
}

TEST_F(Roots_, Remove) {
  struct Case {
    const char* name;
    const char* error;
  };
  // The first three names are refused for their form, the last because nothing of that name is
  // installed. "../data" contains a separator and, used as a path, would lead out of the skills
  // folder.
  const Case refused[] = {
      {"Bad_1", "Invalid skill name \"Bad_1\""},
      {"../data", "Invalid skill name \"../data\""},
      {"", "Invalid skill name \"\""},
      {"absent", "absent isn't installed"},
  };
  for (const Case& c : refused) {
    auto st = RemoveSkill(dir / "data", c.name);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Message(), c.error);
  }
  // A linked skill loses its link; its target stays. A link to a missing
  // folder is installed too, so it can be removed.
  dir.Write("elsewhere/linked/SKILL.md", skillMD("linked", "L"));
  fs::create_directory_symlink(dir / "elsewhere/linked", dir / "data/skills/linked");
  // The target is never created, so a check that follows links would find nothing at this path.
  fs::create_directory_symlink(dir / "gone", dir / "data/skills/dangling");
  // Gives the removal an entry to clear: the disabled list must be empty at the end, so removing a
  // skill also forgets its switch.
  ASSERT_TRUE(SetSkillEnabled(dir / "data", "linked", false).ok());
  ASSERT_TRUE(RemoveSkill(dir / "data", "linked").ok());
  ASSERT_TRUE(RemoveSkill(dir / "data", "dangling").ok());
  // symlink_status looks at the link itself. A plain exists follows it and would also answer false
  // for a link that is still there but has lost its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "data/skills/linked")));
  EXPECT_TRUE(fs::exists(dir / "elsewhere/linked/SKILL.md"));
  EXPECT_TRUE(readDisabled(dir / "data").empty());
}

TEST(Builtin, WrittenAtStartAndPiOnlyWhenOurs) {
  testkit::TempDir dir("skill-start");
  dir.Write("data/builtin-skills/stale/SKILL.md", skillMD("stale", "S"));
  dir.Write("mine/.pi/notes.txt", "the user's");
  // This marker is what sets the two projects apart: ours loses its whole .pi folder, cache
  // included, while mine has no marker and keeps its notes.
  dir.Write("ours/.pi/.pelmar-made", "");
  dir.Write("ours/.pi/cache", "x");
  ASSERT_TRUE(InstallBuiltin(dir / "data", {.writeBuiltin = true, .editionSkills = "", .project = dir / "mine"}).ok());
  ASSERT_TRUE(InstallBuiltin(dir / "data", {.writeBuiltin = true, .editionSkills = "", .project = dir / "ours"}).ok());
  EXPECT_TRUE(fs::exists(dir / "mine/.pi/notes.txt"));
  EXPECT_FALSE(fs::exists(dir / "ours/.pi"));
  EXPECT_FALSE(fs::exists(dir / "data/builtin-skills/stale"));
  EXPECT_TRUE(fs::is_directory(dir / "data/skills"));
  for (const char* f : {"SKILL.md", "functions.md", "browser.md", "pages.md", "tasks.md", "git.md", "extend.md"})
    EXPECT_TRUE(fs::is_regular_file(dir / (std::string("data/builtin-skills/pelmar/") + f))) << f;
  auto s = loadSkillFile(dir / "data/builtin-skills/pelmar/SKILL.md");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Name, "pelmar");

  // An edition's skills join them; a file that is already there is an error.
  dir.Write("edition/skills/house/SKILL.md", skillMD("house", "H"));
  // The pelmar files written by the calls above must be gone afterwards, so the folder holds what
  // the latest call asked for and doesn't add up over calls.
  ASSERT_TRUE(
      InstallBuiltin(dir / "data", {.writeBuiltin = false, .editionSkills = dir / "edition/skills", .project = ""})
          .ok());
  EXPECT_EQ(names(loadSkills(dir / "data/builtin-skills")), (std::vector<std::string>{"house"}));
  // With writeBuiltin on, pelmar/SKILL.md now comes from both sides, and the call has to fail
  // instead of choosing one.
  dir.Write("edition/skills/pelmar/SKILL.md", skillMD("pelmar", "clash"));
  EXPECT_FALSE(
      InstallBuiltin(dir / "data", {.writeBuiltin = true, .editionSkills = dir / "edition/skills", .project = ""})
          .ok());
}

TEST(Builtin, AStartWritesOnlyWhatDiffers) {
  // A second start finds every file as the first left it and writes none; a
  // file changed, cut short, narrowed, made a link or a folder is written
  // back (through no link), and what no skill names goes.
  testkit::TempDir dir("skill-restart");
  const fs::path all = dir / "data/builtin-skills";
  const fs::path root = all / "pelmar";
  ASSERT_TRUE(InstallBuiltin(dir / "data", {}).ok());
  // Identifies a file by inode and modification time: writing in place moves the time, replacing
  // by rename changes the inode, so either is noticed. The time is joined into nanoseconds, 2 s
  // and 5 ns giving 2000000005. lstat keeps a link from passing for its target.
  auto idOf = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return std::make_pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL);
  };
  std::map<std::string, std::pair<ino_t, long long>> first;
  // Paths are relative to the built-in folder and begin with the skill's folder, as in
  // "pelmar/functions.md".
  for (const auto& [path, content] : builtinFiles()) first[std::string(path)] = idOf(all / path);
  ASSERT_TRUE(InstallBuiltin(dir / "data", {}).ok());
  for (const auto& [path, content] : builtinFiles())
    EXPECT_EQ(idOf(all / path), first[std::string(path)]) << path << " was written again";

  dir.Write("outside.md", "not ours");
  struct Case {
    const char* what;
    const char* file;
    // Gets the full path of the installed file and damages it in one way. dir.Write takes paths
    // relative to the temporary folder, hence the lexically_relative calls in the cases.
    std::function<void(const fs::path&)> spoil;
  };
  const Case cases[] = {
      {"changed", "SKILL.md", [&](const fs::path& p) { dir.Write(p.lexically_relative(dir.path()), "old text"); }},
      {"cut short", "pages.md", [](const fs::path& p) { fs::resize_file(p, 10); }},
      {"narrowed", "git.md", [](const fs::path& p) { fs::permissions(p, fs::perms::owner_read); }},
      {"a link", "tasks.md",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(dir / "outside.md", p);
       }},
      {"a folder", "browser.md",
       [&](const fs::path& p) {
         // The file has to go first, since writing p/inner needs a folder at p.
         fs::remove(p);
         dir.Write((p / "inner").lexically_relative(dir.path()), "x");
       }},
  };
  // All the damage is done before a single install, so one start must repair every kind together.
  for (const Case& c : cases) c.spoil(root / c.file);
  dir.Write("data/builtin-skills/stale/SKILL.md", skillMD("stale", "S"));
  dir.Write("data/builtin-skills/pelmar/extra.md", "x");
  ASSERT_TRUE(InstallBuiltin(dir / "data", {}).ok());
  std::map<std::string, std::string_view> want;
  for (const auto& [path, content] : builtinFiles()) want[std::string(path)] = content;
  for (const Case& c : cases) {
    fs::path p = root / c.file;
    // The link is not followed here; fs::status would report a leftover link to outside.md as a
    // regular file.
    EXPECT_EQ(fs::symlink_status(p).type(), fs::file_type::regular) << c.what;
    EXPECT_EQ(*base::ReadFile(p), want[std::string("pelmar/") + c.file]) << c.what;
    // That is mode 0644, which also shows that the narrowed file got its write bit back.
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
        << c.what;
  }
  // tasks.md was a link to this file, so an install writing through it would have changed this
  // text.
  EXPECT_EQ(*base::ReadFile(dir / "outside.md"), "not ours");
  EXPECT_FALSE(fs::exists(dir / "data/builtin-skills/stale"));
  EXPECT_FALSE(fs::exists(dir / "data/builtin-skills/pelmar/extra.md"));
  // functions.md is in none of the cases, so even a start that repairs its neighbours must leave
  // its inode and time alone.
  EXPECT_EQ(idOf(root / "functions.md"), first["pelmar/functions.md"]);

  // Without files of its own the folder goes.
  ASSERT_TRUE(InstallBuiltin(dir / "data", {.writeBuiltin = false, .editionSkills = "", .project = ""}).ok());
  EXPECT_FALSE(fs::exists(dir / "data/builtin-skills"));
}

// Runs fn as an ordinary user in a child process and answers whether it
// returned true. Run by root, the child takes the id of "nobody" and the
// folder `own` is given to it first, as a service's own data folder is.
bool asOrdinaryUser(const fs::path& own, const std::function<bool()>& fn) {
  // Without root there is no identity to give up, so fn runs in this process.
  if (::geteuid() != 0) return fn();
  constexpr uid_t kNobody = 65534;
  std::error_code ec;
  EXPECT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
  // Walks with an error code instead of exceptions. lchown changes a link itself, so no file
  // outside the folder is given away through one.
  for (fs::recursive_directory_iterator it(own, ec), end; !ec && it != end; it.increment(ec))
    EXPECT_EQ(::lchown(it->path().c_str(), kNobody, kNobody), 0) << it->path();
  // The child works on a copy of this memory: whatever fn changes or records there is lost, and
  // only the exit status comes back.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Groups must go before the user id, because after setuid the process may no longer change
    // them. _exit ends the child without running exit handlers or flushing output buffers copied
    // from the parent.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit status and counts as false, just like the codes 1 and 2.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(Builtin, ReadOnlyFilesAndFoldersAreReplacedByAnOrdinaryUser) {
  // A user (or a copy tool) made the built-in folder read-only: a start as
  // an ordinary user still writes every file back, with its usual modes.
  testkit::TempDir dir("skill-readonly");
  const fs::path all = dir / "data/builtin-skills";
  ASSERT_TRUE(InstallBuiltin(dir / "data", {}).ok());
  // Gives the install a file whose content differs, besides those whose modes alone are wrong.
  dir.Write("data/builtin-skills/pelmar/SKILL.md", "old text");
  // Folders keep read and execute, without which the walk could not enter them after their modes
  // change.
  for (auto it = fs::recursive_directory_iterator(all); it != fs::recursive_directory_iterator(); ++it)
    fs::permissions(it->path(), fs::is_directory(it->status()) ? fs::perms::owner_read | fs::perms::owner_exec
                                                               : fs::perms::owner_read);
  // The recursive walk doesn't visit its starting folder, so that one is narrowed separately.
  // Without the write bit an ordinary user can't create, rename or remove entries in a folder.
  fs::permissions(all, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_TRUE(asOrdinaryUser(dir.path(), [&] {
    auto st = InstallBuiltin(dir / "data", {});
    // The message is printed here because it can't leave the child process otherwise.
    if (!st.ok()) std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return st.ok();
  }));
  for (const auto& [path, content] : builtinFiles()) {
    EXPECT_EQ(*base::ReadFile(all / path), content) << path;
    EXPECT_EQ(fs::status(all / path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read)
        << path;
  }
  // That is mode 0755: the folder must get its write bit back too.
  EXPECT_EQ(fs::status(all / "pelmar").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
  // No copy is left beside the files.
  size_t entries = 0;
  // A leftover temporary file would push the count above the number of built-in files. The
  // comparison holds only while all of these lie directly in pelmar.
  for (const auto& e : fs::directory_iterator(all / "pelmar")) entries += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(entries, builtinFiles().size());
}

TEST(Linking, LinksExcludesAndLeavesUserFoldersAlone) {
  testkit::TempDir dir("skill-link");
  dir.Write("skills/a/SKILL.md", skillMD("a", "A"));
  dir.Write("skills/b/SKILL.md", skillMD("b", "B"));
  dir.Write("p/.git/info/exclude", "# git ls-files --others --exclude-from=.git/info/exclude\n  /.claude/  ");
  // A real folder, not a link, already has the name of a skill to be linked; it must be reported
  // as kept and its text left alone.
  dir.Write("p/.claude/skills/b/SKILL.md", "the user's own");
  dir.Write("p/.lumbra/x", "");
  std::vector<SkillLink> links = {{"a", dir / "skills/a"}, {"b", dir / "skills/b"}};
  LinkReport r = linkSkills(dir / "p", "claude-code", links);
  EXPECT_EQ(r.keptUserFolders, (std::vector<std::string>{"b"}));
  EXPECT_EQ(fs::read_symlink(dir / "p/.claude/skills/a"), dir / "skills/a");
  EXPECT_EQ(*base::ReadFile(dir / "p/.claude/skills/b/SKILL.md"), "the user's own");
  // The exclude line was there already (with spaces); .lumbraignore gets one.
  EXPECT_EQ(*base::ReadFile(dir / "p/.git/info/exclude"),
            "# git ls-files --others --exclude-from=.git/info/exclude\n  /.claude/  ");
  EXPECT_EQ(*base::ReadFile(dir / "p/.lumbraignore"), ".claude/\n");

  // A second pass changes nothing; a dropped skill loses its link.
  auto before = fs::symlink_status(dir / "p/.claude/skills/a").type();
  linkSkills(dir / "p", "claude-code", links);
  EXPECT_EQ(fs::symlink_status(dir / "p/.claude/skills/a").type(), before);
  EXPECT_EQ(*base::ReadFile(dir / "p/.lumbraignore"), ".claude/\n");
  // Only b is passed now, so the link made for a has no skill behind it any more and must go.
  linkSkills(dir / "p", "claude-code", {{"b", dir / "skills/b"}});
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "p/.claude/skills/a")));

  // Other engines use .agents; without .git/info no exclude file is made.
  testkit::TempDir bare("skill-link-bare");
  linkSkills(bare.str(), "codex", links);
  EXPECT_TRUE(fs::is_symlink(bare.path() / ".agents/skills/a"));
  EXPECT_FALSE(fs::exists(bare.path() / ".git"));
  // The last line has no line end, so one must be added first; otherwise the two patterns would
  // run together as "*.log/.agents/".
  dir.Write("q/.git/info/exclude", "*.log");
  linkSkills(dir / "q", "codex", links);
  EXPECT_EQ(*base::ReadFile(dir / "q/.git/info/exclude"), "*.log\n/.agents/\n");
}

TEST(CopyDir, SkipsGitModulesAndLinks) {
  testkit::TempDir dir("skill-copy");
  dir.Write("s/SKILL.md", "x");
  dir.Write("s/sub/a.md", "a");
  dir.Write("s/.git/HEAD", "h");
  dir.Write("s/node_modules/m/i.js", "m");
  // The target lies outside the source folder: a copy that followed the link would leave its
  // content in t/pw.
  fs::create_symlink("/etc/passwd", dir / "s/pw");
  ASSERT_TRUE(copyDir(dir / "s", dir / "t").ok());
  EXPECT_EQ(*base::ReadFile(dir / "t/sub/a.md"), "a");
  EXPECT_FALSE(fs::exists(dir / "t/.git"));
  EXPECT_FALSE(fs::exists(dir / "t/node_modules"));
  // Looking at the entry itself rules out both a copied file and a copied link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "t/pw")));
}

}  // namespace
}  // namespace pelmar::assistant::skills
