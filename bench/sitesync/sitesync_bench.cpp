// Benchmarks of the site sync engine; see CMakeLists.txt. Each figure is
// printed beside its peer's from the same run, with the machine's load.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "httpc/client.h"
#include "lumbra/client.h"
#include "sitesync/sitesync.h"
#include "sitesync/workspace/files.h"
#include "sitesync/workspace/merge.h"
#include "sitesync/workspace/plan.h"
#include "sitesync/workspace/state.h"
#include "sitesync/workspace/udiff.h"
#include "testkit/fake_lumbra.h"
#include "testkit/file.h"
#include "testkit/temp_dir.h"

extern char** environ;

namespace ws = pelmar::sitesync::workspace;
namespace testkit = pelmar::testkit;
namespace fs = std::filesystem;
namespace bj = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string load() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

struct Run {
  double ms = 0;      // median wall time of one run
  long maxrssKB = 0;  // peak resident size of the process that ran it
};

// Runs fn `rounds` times in a child process of its own, so its peak memory is
// its own: the child writes the median time to a pipe.
template <typename F>
Run inChild(int rounds, F fn) {
  int p[2];
  if (::pipe(p) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
      auto s = Clock::now();
      fn();
      t.push_back(msSince(s));
    }
    std::sort(t.begin(), t.end());
    double med = t[t.size() / 2];
    (void)!::write(p[1], &med, sizeof med);
    ::_exit(0);
  }
  ::close(p[1]);
  Run r;
  (void)!::read(p[0], &r.ms, sizeof r.ms);
  ::close(p[0]);
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  r.maxrssKB = u.ru_maxrss;
  return r;
}

// One run of a program with its output to /dev/null: wall time and peak memory.
Run program(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto s = Clock::now();
  pid_t pid = 0;
  Run r;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return r;
  int status = 0;
  rusage u{};
  ::wait4(pid, &status, 0, &u);
  r.ms = msSince(s);
  r.maxrssKB = u.ru_maxrss;
  posix_spawn_file_actions_destroy(&fa);
  return r;
}

Run median(int rounds, const std::vector<std::string>& args) {
  std::vector<Run> runs;
  for (int i = 0; i < rounds; ++i) runs.push_back(program(args));
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.ms < b.ms; });
  return runs[runs.size() / 2];
}

// A middle of n lines: the first and last lines change on one side each, so
// no common prefix or suffix shortens it; both sides change lines apart.
void mergeCase(int n) {
  std::string base, local, remote;
  for (int i = 0; i < n; ++i) {
    std::string line = "const value" + std::to_string(i) + " = compute(" + std::to_string(i * 7) + ");\n";
    base += line;
    local += (i == 0 || i % 10 == 3) ? "// local " + line : line;
    remote += (i == n - 1 || i % 10 == 7) ? "// remote " + line : line;
  }
  testkit::TempDir d("bench-merge");
  testkit::WriteFile(d.path() / "base", base);
  testkit::WriteFile(d.path() / "local", local);
  testkit::WriteFile(d.path() / "remote", remote);
  bool clean = false;
  const int rounds = n > 5000 ? 5 : 11;
  Run ours = inChild(rounds, [&] { clean = ws::Merge3(base, local, remote).clean; });
  Run git = median(rounds, {"git", "merge-file", "-p", d.str("local"), d.str("base"), d.str("remote")});
  clean = ws::Merge3(base, local, remote).clean;
  std::printf(
      "merge %5d-line middles (%s, table %s): Merge3 %.2f ms, %ld KiB peak | git merge-file %.2f ms, %ld KiB peak\n", n,
      clean ? "clean" : "one conflict block", size_t(n) * n <= ws::kMaxMatchCells ? "built" : "over the cap", ours.ms,
      ours.maxrssKB, git.ms, git.maxrssKB);
}

// 20,000 paths: a quarter unchanged, a quarter changed locally, a quarter
// on the site, a quarter on both sides (half of those mergeable).
void planCase() {
  const int n = 20000;
  ws::WorkspaceState st;
  ws::Snapshot local, remote;
  for (int i = 0; i < n; ++i) {
    std::string p = "/src/dir" + std::to_string(i % 97) + "/file" + std::to_string(i) + ".ts";
    std::string b = "line a\nline b " + std::to_string(i) + "\nline c\nline d\nline e\n";
    std::string l = b, r = b;
    switch (i % 4) {
      case 1:
        l = "local\n" + b;
        break;
      case 2:
        r = b + "remote\n";
        break;
      case 3:
        l = "local\n" + b;
        r = i % 8 == 3 ? b + "remote\n" : "remote\n" + b;
        break;
    }
    st.Files[p] = ws::StateEntry{ws::QetagHash(b), false};
    local[p] = ws::SnapshotEntry{"", p, ws::QetagHash(l), l, false};
    remote[p] = ws::SnapshotEntry{"id" + std::to_string(i), p, ws::QetagHash(r), r, false};
  }
  std::map<std::string, std::string> bases;
  for (const auto& [p, e] : st.Files) bases[e.Hash] = "";  // filled below
  for (int i = 0; i < n; ++i) {
    std::string b = "line a\nline b " + std::to_string(i) + "\nline c\nline d\nline e\n";
    bases[ws::QetagHash(b)] = b;
  }
  auto s = Clock::now();
  ws::SyncPlan sp = ws::BuildSyncPlan(st, local, remote, true);
  double syncMs = msSince(s);
  int reads = 0;
  s = Clock::now();
  ws::PullEntryPlan pp = ws::BuildPullEntryPlan(st.Files, true, local, remote, [&](const std::string& h) {
    ++reads;
    return std::optional<std::string>(bases[h]);
  });
  double pullMs = msSince(s);
  std::printf(
      "plans over %d paths: sync plan %.1f ms (%zu actions, %zu conflicts, 0 base reads); pull plan %.1f ms "
      "(%zu updates, %zu merged, %zu conflicted, %d base reads for %d two-sided changes)\n",
      n, syncMs, sp.Actions.size(), sp.Conflicts.size(), pullMs, pp.Updates.size(), pp.Merged.size(),
      pp.Conflicted.size(), reads, n / 4);
}

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void saveCase() {
  const int n = 5000;
  testkit::TempDir d("bench-save");
  ws::Snapshot snap;
  for (int i = 0; i < n; ++i) {
    std::string p = "/page/f" + std::to_string(i) + ".tsx";
    std::string body = "export default function F" + std::to_string(i) + "() { return null; }\n";
    snap[p] = ws::SnapshotEntry{"", p, ws::QetagHash(body), body, false};
  }
  auto s = Clock::now();
  if (!ws::SaveWorkspaceState(d.str(), "p/s", "https://host.example", snap).ok()) std::printf("save failed\n");
  double first = msSince(s);
  auto before = names(d.path() / ".lumbra/base");
  std::string& body = snap["/page/f42.tsx"].Body;
  body += "// changed\n";
  snap["/page/f42.tsx"].Hash = ws::QetagHash(body);
  s = Clock::now();
  if (!ws::SaveWorkspaceState(d.str(), "p/s", "https://host.example", snap).ok()) std::printf("save failed\n");
  double second = msSince(s);
  auto after = names(d.path() / ".lumbra/base");
  int added = 0, removed = 0;
  for (const auto& x : after) added += !before.count(x);
  for (const auto& x : before) removed += !after.count(x);
  std::printf(
      "SaveWorkspaceState of %d files: first %.1f ms (%zu base files); after one change %.1f ms, %d base file "
      "written, %d removed\n",
      n, first, before.size(), second, added, removed);
}

// A first pull of a 2,000-file site from the fake platform, then a pull with
// nothing changed.
void pullCase() {
  testkit::FakeLumbra fake("127.0.0.4");
  if (fake.url().empty()) {
    std::printf("pull: the fake platform did not start: %s\n", fake.error().c_str());
    return;
  }
  const int n = 2000;
  bj::array files;
  for (int i = 0; i < n; ++i)
    files.push_back(bj::object{{"path", "/src/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".tsx"},
                               {"body", "export const v" + std::to_string(i) + " = " + std::to_string(i) + ";\n" +
                                            std::string(600, 'x') + "\n"}});
  fake.State({{"sites", {{"p/s", {{"files", files}}}}}});
  auto client = pelmar::sitesync::Client::New(fake.url());
  testkit::TempDir d("bench-pull");
  auto ctx = pelmar::base::Context::WithTimeout(pelmar::base::Context::Background(), std::chrono::seconds(120));
  const char* list = "/api/u/project/p/site/s/file_list";
  for (const char* which : {"first pull", "no-change pull"}) {
    const int before = fake.Count(list);
    pelmar::sitesync::SitePullResult r;
    auto s = Clock::now();
    auto st = client->Pull(ctx, d.str(), "p", "s", 0, {}, &r);
    const double ms = msSince(s);
    if (!st.ok()) {
      std::printf("pull failed: %s\n", st.error().Message().c_str());
      return;
    }
    std::printf("%s of %d files: %.1f ms, %d file list request(s), %lld files written\n", which, n, ms,
                fake.Count(list) - before, static_cast<long long>(r.Changed));
  }
}

// The unified diff of a 10,000-line file with 100 changes spread through it.
void diffCase() {
  std::string a, b;
  for (int i = 0; i < 10000; ++i) {
    std::string line = "row " + std::to_string(i) + ": " + std::string(40, char('a' + i % 26)) + "\n";
    a += line;
    b += i % 100 == 50 ? "changed " + line : line;
  }
  testkit::TempDir d("bench-diff");
  testkit::WriteFile(d.path() / "a", a);
  testkit::WriteFile(d.path() / "b", b);
  size_t bytes = 0;
  std::vector<double> t;
  for (int i = 0; i < 21; ++i) {
    auto s = Clock::now();
    bytes = ws::UnifiedDiff(a, b, "base:/x", "local:/x").size();
    t.push_back(msSince(s));
  }
  std::sort(t.begin(), t.end());
  Run peer = median(21, {"diff", "-u", d.str("a"), d.str("b")});
  std::printf(
      "unified diff of 10000 lines, 100 changes: ours %.2f ms (%zu bytes) | diff -u %.2f ms (process included)\n",
      t[t.size() / 2], bytes, peer.ms);
}

// --- a push of 1,000 changed files --------------------------------------------------

// A site of n files of about 600 bytes, as the pull case has it.
bj::array siteFiles(int n) {
  bj::array files;
  for (int i = 0; i < n; ++i)
    files.push_back(bj::object{{"path", "/src/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".tsx"},
                               {"body", "export const v" + std::to_string(i) + " = " + std::to_string(i) + ";\n" +
                                            std::string(600, 'x') + "\n"}});
  return files;
}

// Changes `changed` files of the folder for round r, as an editor would.
void editFolder(const fs::path& dir, int n, int changed, int r) {
  const int step = n / changed;
  for (int i = 0; i < n && changed > 0; i += step, --changed) {
    fs::path f = dir / ("src/d" + std::to_string(i % 40)) / ("f" + std::to_string(i) + ".tsx");
    std::ofstream(f, std::ios::app) << "// round " << r << "\n";
  }
}

// The peer: a minimal client doing the same exchange with the platform as
// the service's push (a file list for the plan; a file list, the site action
// and a file list for the push) and leaving the same folder behind (state
// file, one base copy per content), with the least local work: it reads the
// state, reads and hashes every file once, sends the changed ones in one site
// action and writes the state and the new base copies.
class MinimalClient {
 public:
  MinimalClient(std::string url, std::string dir) : url_(std::move(url)), dir_(std::move(dir)) {}

  // The number of changes sent; -1 on a failure (printed).
  int Push(const std::string& project, const std::string& site) {
    const std::string api = url_ + "/api/u/project/" + project + "/site/" + site;
    // The base.
    std::map<std::string, std::string> base;
    {
      std::ifstream f(dir_ + "/.lumbra/state.json");
      std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      bj::value v = bj::parse(text);
      for (const auto& [p, e] : v.at("files").as_object()) base[std::string(p)] = std::string(e.at("hash").as_string());
    }
    // The plan: the site's list and the local files that differ from their
    // base.
    bj::array list;
    if (!getList(api, list)) return -1;
    std::vector<std::pair<std::string, std::string>> changed;  // path, body
    const fs::path root(dir_);
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (name[0] == '.' || name == "AGENTS.md") {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      std::string path = it->path().string().substr(dir_.size());
      std::ifstream f(it->path(), std::ios::binary);
      std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      auto b = base.find(path);
      if (b == base.end() || b->second != pelmar::lumbra::QetagHash(body))
        changed.emplace_back(std::move(path), std::move(body));
    }
    // The push: the site's ids as they now stand, the changes in one action.
    if (!getList(api, list)) return -1;
    std::map<std::string, std::string> ids;
    for (const auto& f : list) ids[std::string(f.at("path").as_string())] = std::string(f.at("id").as_string());
    bj::array changes;
    for (auto& [path, body] : changed) {
      auto id = ids.find(path);
      if (id != ids.end())
        changes.push_back(bj::object{{"action", "file_update"}, {"file", {{"id", id->second}, {"body", body}}}});
      else
        changes.push_back(bj::object{{"action", "file_create"}, {"file", {{"path", path}, {"body", body}}}});
    }
    const int sent = static_cast<int>(changes.size());
    pelmar::httpc::Request req;
    req.method = "POST";
    req.url = api + "/site_action";
    req.header.Set("Content-Type", "application/json");
    req.body = pelmar::base::json::Write(bj::object{{"client_id", "bench-peer"}, {"changes", std::move(changes)}});
    auto res = http_.Do(pelmar::base::Context::Background(), req);
    if (!res.ok() || res->status >= 400) {
      std::printf("peer: site action failed\n");
      return -1;
    }
    // The next base: the site as it now stands.
    if (!getList(api, list)) return -1;
    bj::object files;
    std::set<std::string> keep;
    std::vector<std::pair<std::string, std::string>> bodies;
    for (const auto& f : list) {
      const auto& o = f.as_object();
      bj::object e{{"hash", o.at("hash")}};
      if (o.at("readonly").as_bool()) e["readonly"] = true;
      files[o.at("path").as_string()] = std::move(e);
      keep.insert(std::string(o.at("hash").as_string()));
      bodies.emplace_back(std::string(o.at("hash").as_string()), std::string(o.at("body").as_string()));
    }
    bj::object state{{"site_id", project + "/" + site},
                     {"api_host", url_},
                     {"updated_at", "2025-01-01T00:00:00Z"},
                     {"files", std::move(files)}};
    const std::string stateFile = dir_ + "/.lumbra/state.json";
    {
      std::ofstream f(stateFile + ".tmp");
      f << pelmar::base::json::WriteFile(state);
    }
    fs::rename(stateFile + ".tmp", stateFile);
    const fs::path baseDir = root / ".lumbra/base";
    for (const auto& [hash, body] : bodies) {
      std::error_code ec;
      if (fs::exists(baseDir / hash, ec)) continue;
      std::ofstream(baseDir / hash, std::ios::binary) << body;
    }
    for (const auto& e : fs::directory_iterator(baseDir))
      if (!keep.count(e.path().filename().string())) fs::remove(e.path());
    return sent;
  }

 private:
  bool getList(const std::string& api, bj::array& out) {
    pelmar::httpc::Request req;
    req.url = api + "/file_list";
    req.header.Set("Accept", "application/json");
    auto res = http_.Do(pelmar::base::Context::Background(), req);
    if (!res.ok() || res->status >= 400) {
      std::printf("peer: file list failed\n");
      return false;
    }
    out = bj::parse(res->body).at("list").as_array();
    return true;
  }

  std::string url_, dir_;
  pelmar::httpc::Client http_;
};

// A push of 1,000 changed files of a 2,000-file site, the way the service
// pushes a project (its plan first, then the safe push, deletions allowed
// when the plan has one), beside the minimal client, in alternating rounds.
// side "ours" or "peer" runs one side only (to count its system calls with
// strace -c over two round counts).
void pushCase(int rounds, const std::string& side) {
  testkit::FakeLumbra fake("127.0.0.4");
  if (fake.url().empty()) {
    std::printf("push: the fake platform did not start: %s\n", fake.error().c_str());
    return;
  }
  const int n = 2000, changed = 1000;
  fake.State({{"sites", {{"p/s", {{"files", siteFiles(n)}}}, {"p/m", {{"files", siteFiles(n)}}}}}});
  auto client = pelmar::sitesync::Client::New(fake.url());
  auto ctx = pelmar::base::Context::WithTimeout(pelmar::base::Context::Background(), std::chrono::seconds(600));
  testkit::TempDir ours("bench-push"), theirs("bench-push-peer");
  for (auto [dir, site] : {std::pair{&ours, "s"}, std::pair{&theirs, "m"}}) {
    pelmar::sitesync::SitePullResult r;
    if (auto st = client->Pull(ctx, dir->str(), "p", site, 0, {}, &r); !st.ok()) {
      std::printf("push: the first pull failed: %s\n", st.error().Message().c_str());
      return;
    }
    // As the service leaves a pulled project folder.
    testkit::WriteFile(dir->path() / ".lumbraignore", "AGENTS.md\n");
  }
  MinimalClient peer(fake.url(), theirs.str());
  std::vector<double> a, b;
  size_t sent = 0;
  int peerSent = 0;
  // One round of ours: the plan, then the safe push; false on a failure.
  auto oursRound = [&](int r) {
    editFolder(ours.path(), n, changed, r);
    auto s = Clock::now();
    auto plan = client->Diff(ctx, ours.str(), true);
    bool deletes = false;
    if (plan.ok())
      for (const auto& e : plan->Entries) deletes = deletes || e.Action == "file_delete";
    pelmar::sitesync::PushOutcome out;
    auto st = plan.ok() ? client->Push(ctx, ours.str(), deletes, false, false, &out) : plan.error();
    a.push_back(msSince(s));
    if (!st.ok()) std::printf("push failed: %s\n", st.error().Message().c_str());
    sent = out.Changes.size();
    return st.ok();
  };
  auto peerRound = [&](int r) {
    editFolder(theirs.path(), n, changed, r);
    auto s = Clock::now();
    peerSent = peer.Push("p", "m");
    b.push_back(msSince(s));
    return peerSent >= 0;
  };
  // The exchange of each side with the platform, per push.
  const char* kLists[] = {"/api/u/project/p/site/s/file_list", "/api/u/project/p/site/m/file_list"};
  const char* kActions[] = {"/api/u/project/p/site/s/site_action", "/api/u/project/p/site/m/site_action"};
  int before[4];
  for (int i = 0; i < 2; ++i) before[i] = fake.Count(kLists[i]), before[2 + i] = fake.Count(kActions[i]);
  for (int r = 0; r < rounds; ++r) {
    if (side != "peer" && !oursRound(r)) return;
    if (side != "ours" && !peerRound(r)) return;
  }
  auto perPush = [&](int i) {
    return pelmar::base::Format("%d file lists + %d site action", (fake.Count(kLists[i]) - before[i]) / rounds,
                                (fake.Count(kActions[i]) - before[2 + i]) / rounds);
  };
  auto med = [](std::vector<double>& t) {
    std::sort(t.begin(), t.end());
    return t.empty() ? 0.0 : t[t.size() / 2];
  };
  const double ms = med(a), peerMs = med(b);
  std::printf(
      "push of %d changed files of %d (median of %d alternating rounds): ours %.1f ms (%zu changes sent; %s) | "
      "minimal client %.1f ms (%d changes sent; %s) | ratio %.2fx | load average %s\n",
      changed, n, rounds, ms, sent, perPush(0).c_str(), peerMs, peerSent, perPush(1).c_str(),
      peerMs > 0 ? ms / peerMs : 0.0, load().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> want(argv + 1, argv + argc);
  auto on = [&](const char* w) { return want.empty() || want.count(w); };
  std::printf("load average: %s, %u cores\n", load().c_str(), std::thread::hardware_concurrency());
  if (on("merge")) {
    mergeCase(2000);
    mergeCase(10000);
  }
  if (on("plan")) planCase();
  if (on("save")) saveCase();
  if (on("pull")) pullCase();
  if (on("diff")) diffCase();
  if (on("push")) {
    // push [rounds=N] [side=ours|peer]
    int rounds = 7;
    std::string side;
    for (const std::string& w : want) {
      if (w.rfind("rounds=", 0) == 0) rounds = std::max(1, std::atoi(w.c_str() + 7));
      if (w.rfind("side=", 0) == 0) side = w.substr(5);
    }
    pushCase(rounds, side);
  }
  return 0;
}
