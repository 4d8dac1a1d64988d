#include "media/opener.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/context.h"
#include "base/log.h"
#include "media/paths.h"

namespace pelmar::media {

namespace {

using namespace std::chrono_literals;

// How long the file manager may take to answer before the folder is opened
// instead.
constexpr auto kRevealWait = 10s;

// Starts cmd and leaves it to be waited for in the background.
base::Status startDetached(platform::Launcher& l, platform::Command cmd) {
  auto p = l.Start(cmd);
  if (!p.ok()) return p.error();
  (*p)->Detach();
  return base::Ok();
}

class systemOpener : public Opener {
 public:
  explicit systemOpener(platform::Launcher& l) : l_(l) {}

  base::Status Open(const std::string& target) override {
    return startDetached(l_, platform::Command("xdg-open", {target}));
  }

  base::Status Reveal(const std::string& path) override {
    auto p = l_.Start(
        platform::Command("gdbus", {"call", "--session", "--timeout", "8", "--dest", "org.freedesktop.FileManager1",
                                    "--object-path", "/org/freedesktop/FileManager1", "--method",
                                    "org.freedesktop.FileManager1.ShowItems", "['" + FileURI(path) + "']", ""}));
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (!p.ok()) return Open(folder);
    platform::Launcher* l = &l_;
    // The answer of the file manager is awaited off the request; without one
    // the folder is opened.
    std::thread([l, proc = std::move(*p), folder]() mutable {
      auto ctx = base::Context::WithTimeout(base::Context::Background(), kRevealWait);
      auto st = proc->Wait(ctx);
      if (st.ok() && st->Success()) return;
      // A file manager that does not answer in time is ended; its failure
      // to end changes nothing for the fall-back.
      if (!st.ok()) (void)proc->KillTree();
      if (auto opened = startDetached(*l, platform::Command("xdg-open", {folder})); !opened.ok())
        base::Logf("打开文件夹失败：%v", opened.error());
    }).detach();
    return base::Ok();
  }

 private:
  platform::Launcher& l_;
};

}  // namespace

std::shared_ptr<Opener> SystemOpener(platform::Launcher& launcher) { return std::make_shared<systemOpener>(launcher); }

std::string FileURI(const std::string& path) { return "file://" + PercentEscape(path, "/"); }

base::Status FakeOpener::Open(const std::string& target) { return record({false, target}); }
base::Status FakeOpener::Reveal(const std::string& path) { return record({true, path}); }

void FakeOpener::FailNext(base::Error err) {
  std::lock_guard<std::mutex> lock(mu_);
  fails_.push_back(std::move(err));
}

std::vector<FakeOpener::Call> FakeOpener::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

base::Status FakeOpener::record(Call c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!fails_.empty()) {
    base::Error err = fails_.front();
    fails_.pop_front();
    return err;
  }
  calls_.push_back(std::move(c));
  return base::Ok();
}

}  // namespace pelmar::media
