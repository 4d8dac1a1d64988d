// The remote-access routes: the tunnel's switch and state, and the devices.
#include "server/remote/remote.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <boost/json.hpp>

#include "base/format.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "lumbra/regions.h"
#include "lumbra/token.h"
#include "lumbra/workspace.h"
#include "projects/projects.h"
#include "remoteaccess/remoteaccess.h"
#include "server/handler_names.h"
#include "tunnel/client.h"
#include "tunnel/machine.h"

namespace pelmar::server::remote {

namespace bj = boost::json;
using namespace std::chrono_literals;

namespace {

// After switching on, how long the answer waits for the first attempt.
constexpr int kSwitchPolls = 30;
// With kSwitchPolls this makes 30 waits of 100 ms, about 3 seconds at the longest.
constexpr auto kSwitchPoll = 100ms;
// A device counts as active this long after its last request.
constexpr int64_t kActiveFor = 90;

struct switchBody {
  bool enabled = false;
};
// The argument is unnamed and unread; its type alone ties this member list to switchBody.
constexpr auto JSONMembers(const switchBody*) {
  using namespace base::json;
  return Members(Member("enabled", &switchBody::enabled));
}

// This computer's projects that have a remote address: the view's project
// first, then by name.
bj::array remoteProjects(const Server& s, const std::string& host) {
  struct row {
    std::string id, name, url;
    bool current = false;
  };
  const config::Config& cfg = *configOf(s);
  // Without a ready project the id stays empty, and no listed project is marked current.
  const std::string currentID = projectReady(s) ? projectWS(s).ProjectID : std::string();
  std::vector<row> rows;
  for (const auto& [id, url] : *remoteaccess::URLs(cfg.Dir).Get()) {
    const std::string dir = cfg.DirFor(id);
    // An address can outlast its folder. A project that does not open as a workspace on this host
    // is left out of the answer.
    if (!lumbra::OpenWorkspaceOn(dir, host).ok()) continue;
    rows.push_back(row{id, projectName(s, id, dir), remoteaccess::URLs(cfg.Dir).ProjectURL(id), id == currentID});
  }
  std::sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
    // When exactly one of the two is current it goes first; otherwise the names decide. With "Zoo"
    // current the order is Zoo, Bar, Shop. Projects of equal name come in no fixed order.
    if (a.current != b.current) return a.current;
    return a.name < b.name;
  });
  bj::array out;
  for (const row& r : rows)
    out.push_back(bj::object{{"project_id", r.id}, {"name", r.name}, {"url", r.url}, {"current", r.current}});
  return out;
}

// Answers both the read and the switch, so a PUT returns the state as it stands after the change.
void writeTunnelState(const Server& s, http::ResponseWriter& w, const base::Context& ctx) {
  const config::Config& cfg = *configOf(s);
  const tunnel::Client::State st = tunnelOf(s)->Status();
  const std::string host = remoteaccess::PlatformHost(cfg.Current()->Lumbra);
  const bool available = lumbra::Declares(host, "remote_tunnel");
  const bool loggedIn = lumbra::ReadToken(host).ok();
  bj::object out;
  out["enabled"] = cfg.Current()->RemoteTunnel;
  out["online"] = st.online;
  out["available"] = available;
  out["logged_in"] = loggedIn;
  out["region"] = projects::regionName(host);
  if (st.lastErr) {
    // A refusal by the platform carries its own text and a code, and "code" is present even when
    // empty. Any other error gives its message alone.
    if (const tunnel::Error* refused = base::DetailOf<tunnel::Error>(*st.lastErr)) {
      out["error"] = refused->Text();
      out["code"] = refused->Code;
    } else {
      out["error"] = st.lastErr->Message();
    }
  }
  // The platform is asked only when it offers the tunnel, the user is signed in and the tunnel is
  // online. This comes before the project list is built, so that addresses that arrive in time are
  // in this answer.
  if (available && loggedIn && st.online)
    remoteaccess::URLs(cfg.Dir).RefreshSoon(ctx, host, tunnel::MachineOf(cfg.Dir).id);
  out["projects"] = remoteProjects(s, host);
  writeJSON(w, out);
}

// Any method other than PUT just reads the state.
void apiRemoteTunnel(const Server& s, http::ResponseWriter& w, http::Request& r) {
  if (r.method == "PUT") {
    switchBody body;
    if (auto st = readJSONObject(r, body); !st.ok()) return fail(w, 400, st.error());
    config::Config& cfg = *configOf(s);
    // A failed save changes nothing, in memory or on disk, and the tunnel
    // is not woken.
    base::Status saved = cfg.Update([&](config::Settings& set) -> base::Status {
      // Runs on the settings that Update is about to save, so the other settings keep their
      // values.
      set.RemoteTunnel = body.enabled;
      return base::Ok();
    });
    if (!saved.ok()) return fail(w, 500, saved.error());
    const std::shared_ptr<tunnel::Client>& t = tunnelOf(s);
    // Comes after the save, so the woken tunnel finds the new value. It is needed for switching
    // off as well, which then answers without waiting.
    t->Reconnect();
    if (body.enabled) {
      for (int i = 0; i < kSwitchPolls && !r.ctx.Done(); ++i) {
        tunnel::Client::State st = t->Status();
        // Either outcome of the first attempt ends the wait, as does a cancelled request. If
        // neither comes in time, the answer shows the tunnel as not yet online.
        if (st.online || st.lastErr) break;
        std::this_thread::sleep_for(kSwitchPoll);
      }
    }
  }
  writeTunnelState(s, w, r.ctx);
}

// rest is what follows "remote/devices/": empty for the list, "d1" for one device, "d1/approve"
// for its approval.
void apiRemoteDevices(const Server& s, http::ResponseWriter& w, http::Request& r, const std::string& rest) {
  const config::Config& cfg = *configOf(s);
  remoteaccess::DeviceStore& store = remoteaccess::Devices(cfg.Dir);
  // The list.
  if (r.method == "GET" && rest.empty()) {
    // Read once, so every device in the list is measured against the same moment.
    const int64_t now = store.Now();
    bj::array list;
    for (const remoteaccess::Device& d : store.All()) {
      list.push_back(bj::object{{"id", d.ID},
                                {"name", d.Name},
                                {"user", d.User},
                                {"status", d.Status},
                                {"created", d.Created},
                                {"last_seen", d.LastSeen},
                                {"active", d.Status == remoteaccess::kApproved && now - d.LastSeen < kActiveFor}});
    }
    return writeJSON(w, bj::object{{"enabled", cfg.Current()->RemoteTunnel}, {"list", std::move(list)}});
  }
  // Approval.
  constexpr std::string_view kApprove = "/approve";
  // The length test demands an id in front of the suffix: a bare "/approve" falls through to the
  // 404 at the end.
  if (r.method == "POST" && base::HasSuffix(rest, kApprove) && rest.size() > kApprove.size()) {
    const std::string id = rest.substr(0, rest.size() - kApprove.size());
    // An id holds no slash, so "a/b/approve" is not taken as device "a/b" but ends in the 404 too.
    if (id.find('/') == std::string::npos) {
      if (!store.Approve(id)) return fail(w, 404, i18n::New("没有这台设备", "No such device", base::Kind::kNotExist));
      return writeJSON(w, bj::object{{"ok", true}});
    }
  }
  // Removal, whether or not the device is known.
  if (r.method == "DELETE" && !rest.empty() && rest.find('/') == std::string::npos) {
    store.Remove(rest);
    return writeJSON(w, bj::object{{"ok", true}});
  }
  // Anything else.
  fail(w, 404,
       i18n::KindErrorf(base::Kind::kNotExist, "没有这个接口：%s remote/devices/%s",
                        "No such endpoint: %s remote/devices/%s", r.method, rest));
}

}  // namespace

void registerRemote(Registry& r) {
  // The tunnel route has no use for the rest of the path and drops it here.
  r.api[kApiRemoteTunnel] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string&) {
    apiRemoteTunnel(s, w, req);
  };
  r.api[kApiRemoteDevices] = [](const Server& s, http::ResponseWriter& w, http::Request& req, const std::string& rest) {
    apiRemoteDevices(s, w, req, rest);
  };
}

}  // namespace pelmar::server::remote
