// Test fixture of the account store: a data folder of its own (made by the
// store), English texts, a manual clock, and helpers that make accounts and
// drive sign-ins through their waits.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "accounts/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "i18n/i18n.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

namespace pelmar::accounts::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr const char* kPassword = "correct horse";

// The error of a result, or a failure naming what was got instead.
template <typename R>
::testing::AssertionResult failsWith(const R& r, const base::Error& want) {
  if (r.ok()) return ::testing::AssertionFailure() << "succeeded; wanted " << want.Message();
  if (!base::Is(r.error(), want))
    return ::testing::AssertionFailure() << "failed with " << r.error().Message() << "; wanted " << want.Message();
  return ::testing::AssertionSuccess();
}

// The mode bits of a file or folder.
inline unsigned modeOf(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions() & fs::perms::mask);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    i18n::SetLocale([] { return std::string("en"); });
    store = open();
    ASSERT_TRUE(store);
  }
  void TearDown() override {
    i18n::SetLocale([] { return std::string("zh"); });
  }

  std::unique_ptr<Store> open() {
    auto s = Store::Open(dir, Options{&clock});
    EXPECT_TRUE(s.ok()) << s.error().Message();
    return s.ok() ? std::move(*s) : nullptr;
  }

  std::string file(const std::string& name) const { return testkit::ReadFile(dir / name); }

  // The first account, an admin.
  Store::Signin setup(const std::string& name = "root") {
    auto r = store->Setup(name, kPassword);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : Store::Signin{};
  }

  // A further account through an invite.
  Store::Signin join(const std::string& name, std::string_view role = kMember) {
    auto secret = store->CreateInvite(role, "");
    EXPECT_TRUE(secret.ok());
    auto r = store->AcceptInvite(secret.ok() ? *secret : "", name, kPassword);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : Store::Signin{};
  }

  // Signs in on a thread of its own and moves the manual clock through the
  // waits expected of it: first the brake of repeated failures (when above
  // zero), then, for a failure, the 300 ms every failure waits. Each wait
  // must last exactly as long: it has not ended a millisecond before.
  base::Result<Store::Signin> login(const std::string& name, const std::string& password, bool fails,
                                    base::Clock::Duration brake = {}, const std::string& client = "") {
    std::optional<base::Result<Store::Signin>> out;
    testkit::Signal done;
    std::thread t([&] {
      out.emplace(store->Login(base::Context::Background(), name, password, client));
      done.Set();
    });
    auto wait = [&](base::Clock::Duration d, const char* what) {
      EXPECT_TRUE(testkit::Eventually([&] { return clock.Pending() == 1; })) << what << " never began";
      clock.Advance(d - 1ms);
      EXPECT_EQ(clock.Pending(), 1u) << what << " ended early";
      clock.Advance(1ms);
    };
    if (brake > base::Clock::Duration::zero()) wait(brake, "the brake");
    if (fails) wait(300ms, "the failure's wait");
    if (!done.Wait()) {
      ADD_FAILURE() << "the sign-in did not end";
      while (!done.Wait(10ms)) clock.Advance(10s);
    }
    t.join();
    return std::move(*out);
  }

  testkit::TempDir tmp{"pelmar-accounts"};
  const fs::path dir = tmp.path() / "data";
  base::ManualClock clock;
  std::unique_ptr<Store> store;
};

}  // namespace pelmar::accounts::testing
