#include <gtest/gtest.h>

#include <string>

#include "connect/store.h"

namespace pelmar::connect {
namespace {

TEST(ValidReturnPath, Table) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"/", true},
      {"/orders?id=7", true},
      {"/a/b.c/d#top", true},
      {"/orders?next=/../x", true},  // the query is not a path
      {"//x.com", false},
      {"/\\x.com", false},
      {"orders", false},
      {"https://x.com/", false},
      {"/a/../b", false},
      {"/a/./b", false},
      {"/a/..", false},
      {"/%2e%2e/b", false},
      {"/%2Fx.com", false},
      {"/a\\b", false},
      {"/a\nb", false},
      {"/a%0ab", false},
      {"/a%zz", false},
      {"/_velmont", false},
      {"/_velmont/settings", false},
      {"/_pelmar/api/x", false},
      {"/_velmontish", false},  // plain prefix tests
      {"/_pelmarx", false},
      {"/x?q=%0a", false},  // the whole text is decoded, the query too
      {"/x?q=%5c", false},
      {"/a%5cb", false},
      {"/?view=x", true},
      {"/caf%C3%A9?q=%E4%B8%AD", true},  // beyond ASCII is fine
      {"/" + std::string(2047, 'a'), true},
      {"/" + std::string(2048, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidReturnPath(c.path), c.ok) << c.path;
}

}  // namespace
}  // namespace pelmar::connect
