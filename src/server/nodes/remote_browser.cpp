// The browser host of a server deployment's runs: the server has no browser
// of its own, so every page opens on a node (a user's computer) and every
// step of a page is one "browser" call to that node through the hub. It
// also keeps each project browser profile on the computer where its login
// lives (the registry's profile bindings).
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "accounts/store.h"
#include "base/codec.h"
#include "base/file.h"
#include "base/format.h"
#include "base/log.h"
#include "i18n/i18n.h"
#include "localfn/localfn.h"
#include "nodes/choice.h"
#include "nodes/registry.h"
#include "relay/hub.h"
#include "server/nodes/internal.h"

namespace pelmar::server::nodes {

namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr auto kOwnLimit = 30s;
// What one file sent through a node may hold.
constexpr uintmax_t kMaxNodeUpload = 40u << 20;

bool userProfile(const std::string& name) { return name == "@user" || name.rfind("@user/", 0) == 0; }

bj::object optionsJSON(const localfn::BrowserOptions& o) {
  return bj::object{{"Profile", o.Profile},     {"URL", o.URL},           {"Show", o.Show},
                    {"Offscreen", o.Offscreen}, {"KeepOpen", o.KeepOpen}, {"Login", o.Login}};
}

int64_t millis(localfn::BrowserPage::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class remoteBrowser;

class remotePage : public localfn::BrowserPage {
 public:
  remotePage(std::shared_ptr<remoteBrowser> b, std::string node, std::string id)
      : b_(std::move(b)), node_(std::move(node)), id_(std::move(id)) {}

  base::Status Click(const base::Context& ctx, const std::string& sel, const std::string& text,
                     Duration timeout) override {
    return done(ctx, "click", bj::object{{"sel", sel}, {"text", text}, {"timeout_ms", millis(timeout)}});
  }
  base::Status Close() override {
    return done(base::Context::WithTimeout(base::Context::Background(), kOwnLimit), "close", nullptr);
  }
  base::Result<localfn::Value> Eval(const base::Context& ctx, const std::string& expr) override {
    return do_(ctx, "eval", bj::object{{"expr", expr}});
  }
  base::Result<bool> Exists(const base::Context& ctx, const std::string& sel) override {
    PELMAR_ASSIGN(bj::value v, do_(ctx, "exists", bj::object{{"sel", sel}}));
    if (v.is_null()) return false;
    if (!v.is_bool()) return badAnswer("exists");
    return v.as_bool();
  }
  base::Status Goto(const base::Context& ctx, const std::string& url, const std::string& wait,
                    Duration timeout) override {
    return done(ctx, "goto", bj::object{{"url", url}, {"wait", wait}, {"timeout_ms", millis(timeout)}});
  }
  base::Result<std::string> HTML(const base::Context& ctx, const std::string& sel) override {
    return text(ctx, "html", bj::object{{"sel", sel}});
  }
  void Listen(const std::string& pattern) override {
    (void)do_(base::Context::WithTimeout(base::Context::Background(), kOwnLimit), "listen",
              bj::object{{"pattern", pattern}});
  }
  base::Status Press(const base::Context& ctx, const std::string& key) override {
    return done(ctx, "press", bj::object{{"key", key}});
  }
  base::Result<std::vector<localfn::Record>> Responses(const base::Context& ctx, const std::string& pattern, int min,
                                                       Duration timeout) override {
    PELMAR_ASSIGN(bj::value v, do_(ctx, "responses",
                                   bj::object{{"pattern", pattern}, {"min", min}, {"timeout_ms", millis(timeout)}}));
    std::vector<localfn::Record> out;
    if (v.is_null()) return out;
    if (!v.is_array()) return badAnswer("responses");
    for (const bj::value& e : v.as_array()) {
      if (!e.is_object()) return badAnswer("responses");
      out.push_back(e.as_object());
    }
    return out;
  }
  base::Result<std::string> Screenshot(const base::Context& ctx, const std::string& sel, bool full) override {
    PELMAR_ASSIGN(std::string b64, text(ctx, "screenshot", bj::object{{"sel", sel}, {"full", full}}));
    std::optional<std::string> bytes = base::Base64Decode(b64);
    if (!bytes) return badAnswer("screenshot");
    return std::move(*bytes);
  }
  base::Status SetContent(const base::Context& ctx, const std::string& html) override {
    return done(ctx, "set_content", bj::object{{"html", html}});
  }
  base::Result<std::string> Text(const base::Context& ctx, const std::string& sel) override {
    return text(ctx, "text", bj::object{{"sel", sel}});
  }
  base::Status Type(const base::Context& ctx, const std::string& sel, const std::string& text, bool clear,
                    Duration timeout) override {
    return done(ctx, "type",
                bj::object{{"sel", sel}, {"text", text}, {"clear", clear}, {"timeout_ms", millis(timeout)}});
  }
  base::Result<std::string> URL(const base::Context& ctx) override { return text(ctx, "url", nullptr); }
  base::Status Upload(const base::Context& ctx, const std::string& sel, const std::vector<std::string>& paths,
                      Duration timeout) override;
  base::Status WaitFor(const base::Context& ctx, const std::string& sel, bool visible, Duration timeout) override {
    return done(ctx, "wait_for", bj::object{{"sel", sel}, {"visible", visible}, {"timeout_ms", millis(timeout)}});
  }

 private:
  // One call for this page: its id added to the arguments.
  base::Result<bj::value> do_(const base::Context& ctx, const char* op, bj::value args);
  base::Status done(const base::Context& ctx, const char* op, bj::value args) {
    auto v = do_(ctx, op, std::move(args));
    return v.ok() ? base::Ok() : base::Status(v.error());
  }
  base::Result<std::string> text(const base::Context& ctx, const char* op, bj::value args) {
    PELMAR_ASSIGN(bj::value v, do_(ctx, op, std::move(args)));
    if (v.is_null()) return std::string();
    if (!v.is_string()) return badAnswer(op);
    return std::string(v.as_string());
  }
  static base::Error badAnswer(const char* op) {
    return i18n::Errorf("节点对 %s 的回答不对", "The node's answer to %s is malformed", op);
  }

  const std::shared_ptr<remoteBrowser> b_;
  const std::string node_;
  const std::string id_;
};

class remoteBrowser : public localfn::BrowserHost, public std::enable_shared_from_this<remoteBrowser> {
 public:
  remoteBrowser(const Server& s, std::string project, std::string user)
      : s_(s), project_(std::move(project)), user_(std::move(user)) {}

  base::Result<std::shared_ptr<localfn::BrowserPage>> Open(const base::Context& ctx,
                                                           const localfn::BrowserOptions& opts) override {
    PELMAR_ASSIGN(std::string node, nodeFor(opts.Profile, opts.Show));
    PELMAR_ASSIGN(bj::value answer,
                  call(ctx, node, "open", bj::object{{"project", project_}, {"options", optionsJSON(opts)}}));
    const bj::value* page = answer.is_object() ? answer.as_object().if_contains("page") : nullptr;
    if (!page || !page->is_string() || page->as_string().empty())
      return i18n::New("节点没有给出页面", "The node gave no page", base::Kind::kOther);
    remember(opts.Profile, node);

    pelmar::nodes::Registry* reg = nodeRegistryOf(s_).get();
    const std::string bound = reg ? reg->ProfileNode(project_, opts.Profile) : "";
    const bool exists = !bound.empty() && reg->Get(bound).has_value();
    if (!exists)
      bind(opts.Profile, node);
    else if (bound != node && opts.Show && !user_.empty())
      reg->SetPending(project_, opts.Profile, pelmar::nodes::Pending{node, user_, opts.Login, &opened_});
    return std::shared_ptr<localfn::BrowserPage>(
        std::make_shared<remotePage>(shared_from_this(), node, std::string(page->as_string())));
  }

  base::Result<std::string> ProfileID(const std::string& profile) override {
    if (pelmar::nodes::Registry* reg = nodeRegistryOf(s_).get()) {
      std::string moved = reg->TakePending(project_, profile, user_, &opened_);
      if (!moved.empty()) {
        bind(profile, moved);
        remember(profile, moved);
      }
    }
    auto node = nodeFor(profile, false);
    if (!node.ok()) return std::string();
    auto answer = call(base::Context::WithTimeout(base::Context::Background(), kOwnLimit), *node, "profile_id",
                       bj::object{{"project", project_}, {"profile", profile}});
    if (!answer.ok()) return answer.error();
    const bj::value* id = answer->is_object() ? answer->as_object().if_contains("id") : nullptr;
    return id && id->is_string() ? std::string(id->as_string()) : std::string();
  }

  std::optional<localfn::Value> UserBrowsers() override {
    pelmar::nodes::Snapshot snap = snapshot();
    std::string node;
    if (!user_.empty()) {
      node = pelmar::nodes::Mine(snap, "browser", user_);
    } else if (auto any = pelmar::nodes::Fallback(snap, "browser"); any.ok()) {
      node = *any;
    }
    if (node.empty()) return bj::value(bj::array());
    auto answer = call(base::Context::WithTimeout(base::Context::Background(), kOwnLimit), node, "user", nullptr);
    if (!answer.ok() || !answer->is_array()) return bj::value(bj::array());
    return std::move(*answer);
  }

  // One browser call to node: the hub's ErrNoNode becomes the message that
  // there is no browser on the server; any other error is returned as it is.
  base::Result<bj::value> call(const base::Context& ctx, const std::string& node, const char* op,
                               const bj::value& args) const {
    const std::shared_ptr<relay::Hub>& hub = nodeHubOf(s_);
    if (!hub) return pelmar::nodes::ErrNoBrowser();
    auto answer = hub->CallWith(ctx, node, "browser", op, args, {});
    if (!answer.ok() && base::Is(answer.error(), relay::ErrNoNode())) return pelmar::nodes::ErrNoBrowser();
    return answer;
  }

 private:
  pelmar::nodes::Snapshot snapshot() const {
    pelmar::nodes::Snapshot snap;
    if (const auto& hub = nodeHubOf(s_))
      for (const relay::Node& n : hub->Nodes()) snap.nodes.push_back({n.ID, n.Capabilities});
    if (const auto& reg = nodeRegistryOf(s_)) {
      pelmar::nodes::Registry* r = reg.get();
      snap.get = [r](std::string_view id) { return r->Get(id); };
      snap.defaultNode = r->List().defaultNode;
    }
    if (const auto& accounts = accountsOf(s_)) {
      pelmar::accounts::Store* a = accounts.get();
      snap.name = [a](std::string_view id) {
        auto u = a->User(std::string(id));
        return u ? u->name : std::string();
      };
    }
    return snap;
  }

  // Where a step for this profile goes: where the run opened it already,
  // else node choice. The computer's own Chrome ("@user", with every login
  // of its owner) is only ever the run's user's own computer.
  base::Result<std::string> nodeFor(const std::string& profile, bool show) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = opened_.find(profile); it != opened_.end()) return it->second;
    }
    pelmar::nodes::Snapshot snap = snapshot();
    if (userProfile(profile)) {
      std::string mine = pelmar::nodes::Mine(snap, "browser", user_);
      if (mine.empty())
        return i18n::New("@user 是电脑主人自己的 Chrome：只有电脑主人自己的运行能用它，这次运行的用户没有连着的电脑",
                         "@user is the own Chrome of a computer's owner: only a run of that owner can use it, and "
                         "this run's user has no computer connected",
                         base::Kind::kRefused);
      return mine;
    }
    pelmar::nodes::Registry* reg = nodeRegistryOf(s_).get();
    return pelmar::nodes::Browser(snap, user_, reg ? reg->ProfileNode(project_, profile) : "", show);
  }

  void remember(const std::string& profile, const std::string& node) {
    std::lock_guard<std::mutex> lock(mu_);
    opened_[profile] = node;
  }

  void bind(const std::string& profile, const std::string& node) {
    pelmar::nodes::Registry* reg = nodeRegistryOf(s_).get();
    if (!reg) return;
    if (auto st = reg->BindProfile(project_, profile, node); !st.ok())
      base::Logf("记下 profile %s 在哪台电脑失败：%v", profile, st.error());
  }

  const Server s_;
  const std::string project_;
  const std::string user_;
  std::mutex mu_;
  std::map<std::string, std::string> opened_;  // guarded by mu_: profile -> node, for this run
};

base::Result<bj::value> remotePage::do_(const base::Context& ctx, const char* op, bj::value args) {
  if (!args.is_object()) args = bj::object();
  args.as_object()["page"] = id_;
  return b_->call(ctx, node_, op, args);
}

base::Status remotePage::Upload(const base::Context& ctx, const std::string& sel, const std::vector<std::string>& paths,
                                Duration timeout) {
  bj::array files;
  for (const std::string& path : paths) {
    const std::string name = std::filesystem::path(path).filename().string();
    // The size is looked at before the file is read, so that a huge file is
    // refused without being loaded.
    std::error_code ec;
    uintmax_t size = std::filesystem::file_size(path, ec);
    std::string bytes;
    if (ec || size <= kMaxNodeUpload) {
      PELMAR_ASSIGN(bytes, base::ReadFile(path));
      size = bytes.size();
    }
    if (size > kMaxNodeUpload) {
      const uintmax_t mb = size >> 20;
      return i18n::New(base::Format("%s 太大（%d MB）：经节点上传最多 40 MB", name, mb),
                       base::Format("%s is too large (%d MB): uploads through a node are limited to 40 MB", name, mb),
                       base::Kind::kTooLarge);
    }
    files.push_back(bj::object{{"name", name}, {"data", base::Base64Encode(bytes)}});
  }
  return done(ctx, "upload", bj::object{{"sel", sel}, {"files", std::move(files)}, {"timeout_ms", millis(timeout)}});
}

}  // namespace

std::shared_ptr<localfn::BrowserHost> newRemoteBrowser(const Server& s, const std::string& project,
                                                       const std::string& user) {
  return std::make_shared<remoteBrowser>(s, project, user);
}

}  // namespace pelmar::server::nodes
