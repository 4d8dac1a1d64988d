/*
 * Follows one token file from missing, through two writes, to malformed, checking reading and
 * matching at each stage.
 */
#include "extbridge/host_token.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/file.h"
#include "testkit/temp_dir.h"

namespace pelmar::extbridge {
namespace {

TEST(HostToken, WrittenPrivatelyReadAndMatched) {
  testkit::TempDir dir;
  EXPECT_FALSE(ReadHostToken(dir.path()));
  EXPECT_FALSE(HostTokenMatches(dir.path(), "x"));

  auto first = WriteHostToken(dir.path());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->size(), 64u);
  struct stat st {};
  ASSERT_EQ(::stat(HostTokenFile(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second write takes the place of the first, so from here the first token must be refused.
  auto again = WriteHostToken(dir.path());
  ASSERT_TRUE(again);
  EXPECT_NE(*first, *again);
  auto read = ReadHostToken(dir.path());
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *again);

  EXPECT_TRUE(HostTokenMatches(dir.path(), *again));
  // The replaced token, an empty one, one a digit short and one a digit too long: a partial match
  // is not enough.
  for (std::string bad : {*first, std::string(), again->substr(1), *again + "0"})
    EXPECT_FALSE(HostTokenMatches(dir.path(), bad)) << bad;

  // A file that is not a token matches nothing, not even itself.
  ASSERT_TRUE(base::WriteFileAtomic(HostTokenFile(dir.path()), "short\n", 0600));
  // "short" is what the file holds once trimmed, but it fails the format check before any
  // comparison.
  EXPECT_FALSE(ReadHostToken(dir.path()));
  EXPECT_FALSE(HostTokenMatches(dir.path(), "short"));
}

}  // namespace
}  // namespace pelmar::extbridge
