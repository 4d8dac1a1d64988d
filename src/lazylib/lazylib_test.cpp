#include <gtest/gtest.h>

#include <string>

#include "lazylib/lazylib.h"

namespace pelmar::lazylib {
namespace {

// The libraries this program calls are installed with it: each loads with
// every function the program uses (a missing name would fail here, not at a
// user's first request).
TEST(LazyLib, InstalledLibrariesLoadWithEveryFunction) {
  for (const base::Status* s : {&Curl(), &Postgres(), &Archive(), &Icu()}) {
    EXPECT_TRUE(s->ok()) << s->error().Message();
  }
}

// A library that cannot be loaded, or lacks a function, is an error value
// naming it; no slot is filled and nothing crashes.
TEST(LazyLib, OpenFailuresAreErrors) {
  struct Case {
    const char* soname;
    const char* symbol;
    const char* named;  // what the message names
  } cases[] = {
      {"libpelmar-no-such-library.so.1", "strlen", "libpelmar-no-such-library.so.1"},
      {"libc.so.6", "pelmar_no_such_function", "pelmar_no_such_function"},
  };
  for (const Case& c : cases) {
    void* strlenSlot = nullptr;
    void* slot = nullptr;
    const Symbol symbols[] = {{"strlen", &strlenSlot}, {c.symbol, &slot}};
    base::Status s = Open(c.soname, symbols);
    ASSERT_FALSE(s.ok()) << c.soname;
    EXPECT_TRUE(base::Is(s.error(), base::Kind::kUnsupported)) << c.soname;
    EXPECT_NE(s.error().Message().find(c.named), std::string::npos) << s.error().Message();
    EXPECT_EQ(strlenSlot, nullptr) << c.soname;
    EXPECT_EQ(slot, nullptr) << c.soname;
  }
}

TEST(LazyLib, OpenFillsEverySlot) {
  using Strlen = size_t (*)(const char*);
  Strlen f = nullptr;
  const Symbol symbols[] = {{"strlen", reinterpret_cast<void**>(&f)}};
  ASSERT_TRUE(Open("libc.so.6", symbols).ok());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f("four"), 4u);
}

}  // namespace
}  // namespace pelmar::lazylib
