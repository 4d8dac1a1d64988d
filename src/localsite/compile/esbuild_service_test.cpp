/*
 * Checks EsbuildService's process handling and framing, once against the real esbuild and
 * otherwise against a fake launcher whose child the test plays itself. The real test sends many
 * compiles through one process at once and looks for mixed-up answers. The fake tests write raw
 * packets to the child's output from a second thread while Build blocks the first. They then look
 * at how Build failed, whether the child was ended and whether a later Build starts another.
 */
#include "localsite/compile/esbuild_service.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "localfn/esbuild/esbuild.h"
#include "platform/process.h"
#include "testkit/need.h"
#include "testkit/temp_dir.h"

namespace pelmar::localsite::compile {
namespace {

using namespace std::chrono_literals;

// The limit starts to run at this call, so each Build makes its own context instead of sharing
// one.
base::Context within(std::chrono::milliseconds d) { return base::Context::WithTimeout(base::Context::Background(), d); }

TEST(EsbuildServiceReal, ParallelCompilesEachGetTheirOwnAnswerFromOneProcess) {
  // The text is empty when esbuild gives a version, which is what the test needs to run.
  PELMAR_NEED_PART(localfn::esbuild::Version().empty() ? "esbuild is not installed (tools/install-deps.sh installs it)"
                                                       : "");
  testkit::TempDir dir;
  EsbuildService svc(localfn::esbuild::Program(), localfn::esbuild::Version());
  // All requests name the same out.js, so an answer that reached the wrong Build shows by the
  // constant's name in it, not by its path.
  auto request = [&](const std::string& source) {
    return EsbuildService::Request{{"--bundle", "--external:*", "--loader=ts", "--format=esm", "--metafile",
                                    "--outfile=" + dir.str("out.js"), "--sourcefile=a.ts", "--log-level=silent"},
                                   source,
                                   dir.str(),
                                   dir.str()};
  };
  constexpr int kThreads = 12, kEach = 8;
  // Each thread writes to its own slot only, so no lock is needed; the slots are read after the
  // joins.
  std::vector<std::string> faults[kThreads];
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        // Unique across threads and rounds, such as v3_5 for thread 3, round 5.
        const std::string name = "v" + std::to_string(t) + "_" + std::to_string(i);
        // Every third compile is broken, so answers with errors interleave with outputs.
        const bool broken = i % 3 == 2;
        auto r = svc.Build(within(30s),
                           request(broken ? "export const " + name + ": number = ;\n"
                                          : "export const " + name + ": number = " + std::to_string(i) + ";\n"));
        if (!r.ok()) {
          faults[t].push_back(name + ": " + r.error().Message());
        } else if (broken) {
          // The column counts bytes from 0 up to the semicolon: 13 for "export const ", the name,
          // then 11 for ": number = ". For v0_2 that is 13 + 4 + 11 = 28, the name's size plus 24.
          if (r->errors.size() != 1 || r->errors[0].line != 1 ||
              r->errors[0].column != static_cast<int>(name.size()) + 24 || r->errors[0].file != "a.ts" ||
              r->errors[0].text != "Unexpected \";\"")
            faults[t].push_back(name + ": wrong errors: " +
                                (r->errors.empty()
                                     ? "none"
                                     : r->errors[0].file + ":" + std::to_string(r->errors[0].line) + ":" +
                                           std::to_string(r->errors[0].column) + " " + r->errors[0].text));
        } else if (r->outputs.size() != 1 || r->outputs[0].path != dir.str("out.js") ||
                   r->outputs[0].contents.find(name + " = " + std::to_string(i) + ";") == std::string::npos ||
                   r->metafile.find("\"" + name + "\"") == std::string::npos) {
          faults[t].push_back(name + ": wrong output: " + (r->outputs.empty() ? "none" : r->outputs[0].contents));
        }
      }
    });
  for (auto& th : threads) th.join();
  // f[0] is evaluated only when the check fails, so an empty list is not indexed.
  for (const auto& f : faults) EXPECT_TRUE(f.empty()) << f[0];
  // 12 threads of 8 rounds make 96 compiles, 24 of them broken, and a failed compile must not cost
  // a new process.
  EXPECT_EQ(svc.starts(), 1u);
  // Nothing was written: the outputs came back in memory.
  EXPECT_FALSE(std::filesystem::exists(dir / "out.js"));
}

// Bytes as the service frames a packet: a 32-bit little-endian length first.
std::string u32(uint32_t n) { return std::string{char(n), char(n >> 8), char(n >> 16), char(n >> 24)}; }
// The length counts the body without its own four bytes: "0.28.2" is sent as 06 00 00 00 and then
// six bytes.
std::string frame(const std::string& body) { return u32(static_cast<uint32_t>(body.size())) + body; }

TEST(EsbuildServiceFake, AFaultyServiceFailsItsBuildAndIsReplaced) {
  // The greeting that passes the version check, so that the cases built on it reach the packet
  // after it.
  const std::string version = frame("0.28.2");
  const std::string answer = u32(1);  // the answer to the first request, id 0
  struct Case {
    const char* name;
    std::string out;  // what the service writes; its output then closes
    const char* want;
  };
  // The lengths lie on purpose: a list claims 1000000 items and holds none, a text claims 50 bytes
  // and holds 3. The two zero bytes are given with their length, since a plain literal would end
  // at the first one. 0x7fffffff is the 2147483647 that the message must name.
  const Case cases[] = {
      {"ends at once", "", "the service ended"},
      {"another version", frame("0.1.0"), "is version \"0.1.0\", not \"0.28.2\""},
      {"a packet too large", version + u32(0x7fffffff), "a packet of 2147483647 bytes"},
      {"an unknown kind of value", version + frame(answer + "\x09"), "does not decode"},
      {"a list longer than its packet", version + frame(answer + "\x05" + u32(1000000)), "does not decode"},
      {"a text longer than its packet", version + frame(answer + "\x03" + u32(50) + "abc"), "does not decode"},
      {"bytes after the value", version + frame(answer + std::string("\0\0", 2)), "does not decode"},
      {"an error for an answer",
       version + frame(answer + "\x06" + u32(1) + frame("error") + "\x03" + frame("bad flag")), "esbuild: bad flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last case keeps its service: esbuild refused the one compile.
    const bool refused = std::string(c.want) == "esbuild: bad flag";
    platform::FakeLauncher launcher;
    EsbuildService svc("esbuild", "0.28.2", &launcher);
    // The service's side needs its own thread, because Build does not return until it has an
    // answer or a failure.
    std::thread service([&] {
      std::shared_ptr<platform::FakeChild> child = launcher.Nth(0);
      ASSERT_NE(child, nullptr);
      EXPECT_EQ(child->command().args, std::vector<std::string>{"--service=0.28.2"});
      // An answer has to wait for its request, as esbuild's would.
      if (refused) {
        // Becomes readable once Build has written to the child's input; the wait ends after 10 s,
        // so a request that does not come fails the test instead of hanging it.
        pollfd p{child->stdinRead.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1);
      }
      ASSERT_TRUE(platform::WriteToChild(child->stdoutWrite.get(), c.out).ok());
      // Closing the output is what makes the service look ended. The refused case keeps it open,
      // because its process must still be running afterwards.
      if (!refused) child->stdoutWrite.reset();
    });
    auto r = svc.Build(within(10s), EsbuildService::Request{{"--bundle"}, "x", "/", "/"});
    // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
    // that was not joined ends the whole program.
    service.join();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
    if (refused) {
      // An error packet that decodes is a proper answer, so the process stays and the replacement
      // half below does not apply.
      EXPECT_FALSE(launcher.Nth(0)->Exited().has_value());
      continue;
    }
    // The process is ended, and the next Build starts another.
    EXPECT_TRUE(launcher.Nth(0)->Exited().has_value());
    // The second child closes its output without a greeting, so this Build fails too; what counts
    // is that a second process was started for it.
    std::thread again([&] {
      std::shared_ptr<platform::FakeChild> child = launcher.Nth(1);
      ASSERT_NE(child, nullptr);
      child->stdoutWrite.reset();
    });
    auto r2 = svc.Build(within(10s), EsbuildService::Request{{"--bundle"}, "x", "/", "/"});
    again.join();
    EXPECT_FALSE(r2.ok());
    EXPECT_EQ(svc.starts(), 2u);
  }
}

TEST(EsbuildServiceFake, AServiceThatDoesNotAnswerIsEndedAtTheDeadline) {
  platform::FakeLauncher launcher;
  EsbuildService svc("esbuild", "0.28.2", &launcher);
  std::thread service([&] {
    std::shared_ptr<platform::FakeChild> child = launcher.Nth(0);
    ASSERT_NE(child, nullptr);
    // A good greeting and then silence, with the output left open, so the deadline is the one
    // thing that can end the Build.
    ASSERT_TRUE(platform::WriteToChild(child->stdoutWrite.get(), frame("0.28.2")).ok());
  });
  auto r = svc.Build(within(300ms), EsbuildService::Request{{"--bundle"}, "x", "/", "/"});
  service.join();
  ASSERT_FALSE(r.ok());
  // The kind tells a missed deadline from a service that ended by itself.
  EXPECT_TRUE(base::Is(r.error(), base::Kind::kTimeout)) << r.error().Message();
  std::shared_ptr<platform::FakeChild> child = launcher.Nth(0);
  EXPECT_TRUE(child->Exited().has_value());
  // Exactly one signal: a child that ends on SIGTERM gets nothing stronger after it.
  EXPECT_EQ(child->Signals(), std::vector<int>{SIGTERM});
}

}  // namespace
}  // namespace pelmar::localsite::compile
