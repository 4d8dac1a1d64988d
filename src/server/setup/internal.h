// What the files of the project setup family share among themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "http/http.h"
#include "lumbra/workspace.h"
#include "server/server.h"

namespace pelmar::server::setup {

// Request bodies of these routes are read up to this many bytes; a body that
// does not decode counts as an empty one.
inline constexpr size_t kSetupBody = 4096;

template <typename T>
T readSetupBody(http::Request& r) {
  T decoded;
  auto body = r.ReadBody(kSetupBody);
  if (!body.ok()) return decoded;  // an unreadable body counts as an empty one
  auto v = base::json::ParseFirst(*body);
  if (!v.ok() || !v->is_object() || !base::json::Bind(*v, decoded).ok()) return T{};
  return decoded;
}

struct keptAnswer;
struct madeAnswer;

// The setup state of the core, and what the picker answered last.
struct setupState {
  std::mutex mu;
  std::string step;   // guarded by mu: "", "copying", "pulling", "moving" or "done"
  std::string error;  // guarded by mu: the last failed run's message
  // Moves with every change of what the picker shows that the routes make
  // (the step and error, projects made, renamed or deleted, the offline
  // setting), so that a kept answer is never given after one.
  std::atomic<uint64_t> gen{1};
  std::mutex keptMu;
  std::shared_ptr<const keptAnswer> kept;  // guarded by keptMu
  // The answer that may be kept being made now, if any (guarded by keptMu):
  // requests that find the kept one too old and ask what it is made from
  // wait for it instead of each making their own.
  std::shared_ptr<const madeAnswer> making;
};
setupState& setupOf(const Server& s);
// Marks a change the picker shows.
void changed(const Server& s);

// The picker's answer (GET setup) for view v and the request r, with its
// final line feed. mayKeep lets it give the answer it made last for the same
// view and settings, for at most a second and only while nothing it shows
// changed through these routes.
std::string setupAnswer(const Server& v, http::Request& r, bool mayKeep);

// Opens project id (pulling it from the platform when it is not on this
// computer); progress reports the steps "pulling" and "moving".
base::Result<lumbra::Workspace> useBackend(const Server& s, const base::Context& ctx, const std::string& id,
                                           const std::function<void(const std::string&)>& progress);

// The routes of each file: GET setup; setup/rename, setup/delete and
// settings/offline.
void registerPicker(Registry& r);
void registerProjectManagement(Registry& r);
// POST setup/remote.
void registerCodeRemote(Registry& r);

}  // namespace pelmar::server::setup
