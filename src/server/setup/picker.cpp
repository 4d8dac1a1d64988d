// The project picker's answer: this computer's projects merged with the
// signed-in platform's, the templates on offer, the regions a project can be
// made in and the setup state. Everything it asks of a platform waits at most
// 10 s in all, so a platform that hangs still gets an answer.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "auth/user.h"
#include "base/clock.h"
#include "base/json.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/host.h"
#include "lumbra/regions.h"
#include "lumbra/token.h"
#include "projects/projects.h"
#include "server/family.h"
#include "server/handler_names.h"
#include "server/reply.h"
#include "server/setup/internal.h"
#include "templates/templates.h"
#include "wsgit/template.h"

namespace pelmar::server::setup {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// The longest the picker waits for platforms, all asks together.
constexpr auto kPickerLimit = 10s;
// The longest a kept answer is given again.
constexpr auto kKeptFor = 1s;

// One region the user can make projects in.
struct region {
  std::string host;
  std::string name;
  bool main = false;
};
constexpr auto JSONMembers(const region*) {
  using namespace base::json;
  return Members(Member("host", &region::host), Member("name", &region::name),
                 Member("main", &region::main, kOmitEmpty));
}

// The regions of the platform where the user is signed in and that offer
// templates; the configured (or default) host first. None on a server.
std::vector<region> remoteRegions(const Server& s) {
  std::vector<region> out;
  if (configOf(s)->Server) return out;
  std::string main = lumbra::normHost(configOf(s)->Current()->Lumbra);
  if (main.empty()) main = lumbra::DefaultHost();
  for (const lumbra::Cluster& c : lumbra::AllClusters()) {
    if (!lumbra::Connected(c.Host) || !lumbra::Has(c.Host, "templates")) continue;
    region r{c.Host, projects::regionName(c.Host), c.Host == main};
    if (r.main)
      out.insert(out.begin(), std::move(r));
    else
      out.push_back(std::move(r));
  }
  return out;
}

// The platform listing's single answer, handed over from its task.
struct listing {
  std::mutex m;
  std::condition_variable cv;
  std::optional<base::Result<std::vector<projects::backendInfo>>> rows;  // guarded by m
};

// Waits for the listing until ctx ends; none when it did not answer in time.
std::optional<base::Result<std::vector<projects::backendInfo>>> await(const std::shared_ptr<listing>& l,
                                                                      const base::Context& ctx) {
  const uint64_t token = ctx.OnCancel([l] {
    std::lock_guard<std::mutex> lock(l->m);
    l->cv.notify_all();
  });
  std::optional<base::Result<std::vector<projects::backendInfo>>> out;
  {
    std::unique_lock<std::mutex> lock(l->m);
    l->cv.wait(lock, [&] { return l->rows.has_value() || ctx.Done(); });
    out = l->rows;
  }
  ctx.RemoveOnCancel(token);
  return out;
}

// Who asks, as far as the answer depends on it.
enum class asker { none, admin, other };

// What a kept answer was made from.
struct answerKey {
  uint64_t gen = 0;
  uint64_t templates = 0;
  uint64_t settings = 0;
  std::string language;
  std::string project;
  bool ready = false;
  asker user = asker::none;
  bool operator==(const answerKey&) const = default;
};

}  // namespace

struct keptAnswer {
  answerKey key;
  std::string text;
  std::chrono::steady_clock::time_point at;
};

struct madeAnswer {
  answerKey key;
  std::promise<std::string> promise;
  std::shared_future<std::string> text;
};

namespace {

// Builds the answer.
std::string buildAnswer(const Server& v, http::Request& r) {
  const config::Config& cfg = *configOf(v);
  const base::Context budget = base::Context::WithTimeout(r.ctx, kPickerLimit, *clockOf(v));
  setupState& st = setupOf(v);

  // The setup state.
  std::string step, error;
  {
    std::lock_guard<std::mutex> lock(st.mu);
    step = st.step;
    error = st.error;
  }

  // The platform's projects, listed beside the rest.
  const std::string host = loginHost(v);
  const bool loggedIn = lumbra::HasToken(host);
  std::shared_ptr<listing> platform;
  if (!cfg.Server && loggedIn) {
    platform = std::make_shared<listing>();
    startTask(v, [platform, budget](const Server& t, const base::Context&) {
      auto rows = listBackends(t, budget);
      std::lock_guard<std::mutex> lock(platform->m);
      platform->rows = std::move(rows);
      platform->cv.notify_all();
    });
  }

  // This computer's projects.
  const bool ready = projectReady(v);
  const std::string current = ready ? projectWS(v).ProjectID : "";
  std::vector<projects::backendInfo> rows = projects::offlineBackends(cfg, budget);
  for (projects::backendInfo& row : rows) row.Current = ready && row.ProjectID == current;

  // The templates on offer.
  const std::vector<templates::templateDef> offered = templates::templatesOn(host, budget);
  bj::array templateViews;
  std::map<std::string, const templates::templateDef*> byKey;
  for (const templates::templateDef& d : offered) {
    templateViews.push_back(d.view());
    byKey.emplace(d.Key, &d);
  }

  // The platform's rows merged in.
  if (platform) {
    auto got = await(platform, budget);
    // A listing the time limit ended is told as such, however it ended.
    if (!got || (!got->ok() && budget.Done()))
      error = i18n::T("读 lumbra 上的项目超时了", "Timed out reading the projects on lumbra");
    else if (!got->ok())
      error = got->error().Message();
    else
      rows = projects::withLumbra(std::move(rows), **got);
  }

  // The newest version of each local project's template.
  for (projects::backendInfo& row : rows) {
    if (!row.Local || row.Legacy) continue;
    auto it = byKey.find(row.Template);
    if (it == byKey.end()) continue;
    const templates::templateDef& def = *it->second;
    row.TemplateLatest = templates::templateLatest(budget, cfg.Dir, def);
    if (base::HasPrefix(def.Site(), "git:") && row.TemplateLatest > 0)
      row.TemplateLatestLabel = wsgit::VersionLabel(def.Site(), row.TemplateLatest);
  }

  bj::object out;
  out["ready"] = ready;
  out["step"] = step;
  out["error"] = error;
  out["logged_in"] = loggedIn;
  out["offline_mode"] = cfg.Current()->Offline;
  out["api_host"] = host;
  out["dir"] = (std::filesystem::path(cfg.Dir) / "backends").string();
  bj::array list;
  for (const projects::backendInfo& row : rows) list.push_back(base::json::ToValue(row));
  out["backends"] = std::move(list);
  out["server"] = cfg.Server;
  if (cfg.Server) {
    const auth::User* u = auth::UserOf(r);
    if (!u || u->role != "admin") out["can_create"] = false;
  }
  if (ready) {
    out["project_id"] = current;
    out["project_url"] = projectURLFor(v, r, current);
  }
  out["templates"] = std::move(templateViews);
  bj::array regions;
  for (const region& g : remoteRegions(v)) regions.push_back(base::json::ToValue(g));
  out["regions"] = std::move(regions);
  budget.Cancel();
  return base::json::Write(out) + "\n";
}

answerKey keyOf(const Server& v, const http::Request& r) {
  answerKey k;
  k.gen = setupOf(v).gen.load(std::memory_order_acquire);
  k.templates = templates::templateCacheGeneration();
  k.settings = configOf(v)->Generation();
  k.language = i18n::Locale();
  k.ready = projectReady(v);
  k.project = projectWS(v).ProjectID;
  if (configOf(v)->Server) {
    const auth::User* u = auth::UserOf(r);
    k.user = u && u->role == "admin" ? asker::admin : asker::other;
  }
  return k;
}

void apiSetupGet(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string&) {
  const bool refresh = r.Query().Get("refresh") == "1";
  if (refresh) {
    templates::resetTemplateCache();
    projects::resetOpsCache();
  }
  writeJSONText(w, setupAnswer(s, r, !refresh));
}

}  // namespace

std::string setupAnswer(const Server& v, http::Request& r, bool mayKeep) {
  setupState& st = setupOf(v);
  // A tunnelled request gets addresses of its own: never a kept answer.
  mayKeep = mayKeep && !auth::RemoteOf(r);
  if (!mayKeep) return buildAnswer(v, r);
  const answerKey key = keyOf(v, r);
  std::shared_ptr<madeAnswer> mine;
  std::shared_future<std::string> other;
  {
    std::lock_guard<std::mutex> lock(st.keptMu);
    if (st.kept && st.kept->key == key && clockOf(v)->Monotonic() - st.kept->at < kKeptFor) return st.kept->text;
    if (st.making && st.making->key == key) {
      other = st.making->text;
    } else {
      mine = std::make_shared<madeAnswer>();
      mine->key = key;
      mine->text = mine->promise.get_future().share();
      st.making = mine;
    }
  }
  // The same answer being made by another request (at most the picker's
  // time limit).
  if (other.valid()) return other.get();
  const auto at = clockOf(v)->Monotonic();
  std::string text;
  try {
    text = buildAnswer(v, r);
  } catch (...) {
    mine->promise.set_exception(std::current_exception());
    std::lock_guard<std::mutex> lock(st.keptMu);
    if (st.making == mine) st.making.reset();
    throw;
  }
  mine->promise.set_value(text);
  auto made = std::make_shared<const keptAnswer>(keptAnswer{key, text, at});
  std::lock_guard<std::mutex> lock(st.keptMu);
  if (st.making == mine) st.making.reset();
  st.kept = std::move(made);
  return text;
}

void registerPicker(Registry& r) { r.api[kApiSetupGet] = apiSetupGet; }

}  // namespace pelmar::server::setup
