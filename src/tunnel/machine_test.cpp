/*
 * Tests where a folder's machine id comes from, how it is stored and cached, and how a host name
 * is shortened. MachineOf caches by folder path for the whole process, so each case uses a path of
 * its own; otherwise it would get an earlier case's record.
 */
#include "tunnel/machine.h"

#include <sys/stat.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::tunnel {
namespace {

bool isID(const std::string& s) {
  return s.size() == 24 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Machine, TheIDIsTheFilesTrimmedText) {
  testkit::TempDir dir;
  dir.Write("machine-id", "  0123456789abcdef01234567 \n");
  EXPECT_EQ(MachineOf(dir.str()).id, "0123456789abcdef01234567");
}

TEST(Machine, AMissingOrBlankFileGetsANewIDWrittenPrivately) {
  for (const char* content : {"", " \n\t"}) {
    testkit::TempDir dir;
    if (*content) dir.Write("machine-id", content);
    Machine m = MachineOf(dir.str());
    EXPECT_TRUE(isID(m.id)) << m.id;
    auto text = base::ReadFile(dir.path() / "machine-id");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, m.id + "\n");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "machine-id").c_str(), &st), 0);
    // st_mode also holds the file type, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST(Machine, EveryCallerOfAFolderGetsTheFirstRecord) {
  testkit::TempDir dir;
  std::vector<std::string> ids(8);
  std::vector<std::thread> callers;
  // ids has its full size already, so each thread writes to its own element without a lock.
  for (auto& id : ids) callers.emplace_back([&] { id = MachineOf(dir.str()).id; });
  for (auto& t : callers) t.join();
  // Callers that all miss the cache may each make an id, but the first one stored is returned to
  // all.
  for (const auto& id : ids) EXPECT_EQ(id, ids.front());
  // Kept for the process even when the file changes.
  dir.Write("machine-id", "ffffffffffffffffffffffff\n");
  EXPECT_EQ(MachineOf(dir.str()).id, ids.front());
  EXPECT_EQ(MachineOf(dir.str()).name, ComputerName());
}

TEST(Machine, AWriteFailureKeepsTheIDForTheProcess) {
  // Nothing can be created under /proc, so the second call can match only through the cache.
  Machine m = MachineOf("/proc/no-such-folder-for-machine-ids");
  EXPECT_TRUE(isID(m.id));
  EXPECT_EQ(MachineOf("/proc/no-such-folder-for-machine-ids").id, m.id);
}

TEST(Machine, TheComputersNameLosesOneTrailingLocal) {
  // "mac.local.local" is cut once, from 15 characters to 9; ".local" is all suffix, so nothing
  // remains.
  struct {
    const char* host;
    const char* name;
  } cases[] = {
      {"mac.local", "mac"}, {"mac.local.local", "mac.local"}, {"mac.LOCAL", "mac.LOCAL"},        {"box", "box"},
      {".local", ""},       {"localhost", "localhost"},       {"mac.localhost", "mac.localhost"}};
  for (const auto& c : cases) EXPECT_EQ(NameOfHost(c.host), c.name) << c.host;
}

}  // namespace
}  // namespace pelmar::tunnel
