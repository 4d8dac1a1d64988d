// Past conversations: session/list and session/load from Claude Code's
// transcripts, and the replay that a load sends.
#include "hoxel/claude/history.h"
#include "hoxel/claude/replay.h"
#include "hoxel/claude/session.h"
#include "hoxel/claude/transcript.h"

namespace hoxel::claude {

namespace {

// Handed to listTranscripts as its limit on the sessions of one answer.
constexpr size_t kListLimit = 50;

// The compaction card of a compact_boundary line; _meta only with a positive
// token count before it.
bj::object compactionCard(const entry& e) {
  // Stays a JSON null unless there is a count to show. With preTokens 1200 and postTokens 0 it
  // becomes {"hoxel":{"compact":{"preTokens":1200}}}.
  bj::value meta;
  if (e.preTokens > 0) {
    bj::object compact{{"preTokens", e.preTokens}};
    if (e.postTokens > 0) compact["postTokens"] = e.postTokens;
    meta = bj::object{{"hoxel", bj::object{{"compact", std::move(compact)}}}};
  }
  return compactedCard("compact-" + e.uuid, meta);
}

}  // namespace

// Runs the transcript through the same translation as live output, using a session made only for
// this scan and not registered with the agent. One session serves the whole file, so state left by
// a tool call is still there when its result comes.
base::Status replayTranscriptUntil(Agent* owner, const std::string& path, const std::string& stopID,
                                   const std::function<void(const bj::object& update)>& emit) {
  auto s = std::make_shared<Agent::session>(owner);
  auto step = [&](const std::function<void()>& fn) { s->withEmit(emit, fn); };
  return scan(path, [&](const entry& e, std::string_view) {
    // Returns before the stop test at the end, so a stopID carried only by a side conversation
    // does not end the replay.
    if (e.isSidechain) return true;
    if (e.type == "system" && e.subtype == "compact_boundary") {
      emit(compactionCard(e));
    } else if (e.type == "assistant") {
      const bj::object* m = e.message.is_object() ? &e.message.as_object() : nullptr;
      const bj::value* id = m ? m->if_contains("id") : nullptr;
      const bj::value* content = m ? m->if_contains("content") : nullptr;
      // A missing or null message id is accepted and passed on as an empty string; an id of
      // another type drops the whole line.
      if (m && (!id || id->is_string() || id->is_null()) && content && content->is_array()) {
        std::string mid = id && id->is_string() ? std::string(id->as_string()) : "";
        for (const auto& block : content->as_array()) step([&] { s->onAssistantBlock(mid, "", block); });
      }
    } else if (e.type == "user") {
      std::string text = userText(e);
      auto images = userImages(e);
      // A line with text or images counts as a prompt: text first, then the images, all under the
      // line's uuid. Only a line with neither is searched for tool results.
      if (!text.empty() || !images.empty()) {
        if (!text.empty())
          emit(acp::SessionUpdate::Chunk("user_message_chunk", acp::ContentBlock::Text(text), e.uuid).Raw());
        for (const auto& img : images) emit(acp::SessionUpdate::Chunk("user_message_chunk", img, e.uuid).Raw());
      } else if (e.message.is_object()) {
        // Tool results: the blocks handed whole to the live translation.
        auto* content = e.message.as_object().if_contains("content");
        if (content && content->is_array()) {
          // The line has one toolUseResult, so each of its blocks gets the same pointer, or null
          // when there is none.
          const bj::value* result = e.toolUseResult.is_null() ? nullptr : &e.toolUseResult;
          for (const auto& block : content->as_array()) step([&] { s->onToolResult(block, result); });
        }
      }
    }
    // Tested after the line has been handled, so the stopping line itself is replayed. An empty
    // stopID reads to the end.
    return stopID.empty() || e.uuid != stopID;
  });
}

// Finds a session only by its current id. A map entry under an id the session has since given up
// yields null. The agent's lock is released before the session's is taken, so the two are not held
// together.
std::shared_ptr<Agent::session> Agent::own(const std::string& id) {
  std::shared_ptr<session> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return nullptr;
    s = it->second;
  }
  std::lock_guard lock(s->mu);
  return s->id == id ? s : nullptr;
}

base::Result<acp::ListSessionsResponse> Agent::ListSessions(const base::Context&, const acp::ListSessionsRequest& req) {
  acp::ListSessionsResponse r;
  r.sessions = listTranscripts(projectsDir(), req.cwd.value_or(""), kListLimit);
  return r;
}

// A fresh session or a pending fork is answered from memory, the fork after replaying its source
// up to the cut. Otherwise the transcript is looked up before newSession runs, so an unknown id
// fails without registering anything.
base::Result<acp::LoadSessionResponse> Agent::LoadSession(const base::Context&, const acp::LoadSessionRequest& req) {
  const bj::object* meta = req.Meta();
  bj::object metaObj = meta ? *meta : bj::object{};
  auto s = own(req.sessionId);
  if (!s && acpx::GetPendingFork(metaObj)) s = newSession(req.sessionId, req.cwd, metaObj);
  const std::string root = projectsDir();
  auto answer = [&](const std::shared_ptr<session>& rec, bool giveDefaultMode) {
    std::string def = defaultMode();
    {
      std::lock_guard lock(rec->mu);
      if (!req.mcpServers.empty()) rec->mcp = req.mcpServers;  // none given: the session keeps its own
      // Fills in the default only where no mode is set, so a mode chosen earlier survives a load.
      if (giveDefaultMode && rec->mode.empty()) rec->mode = def;
    }
    acp::LoadSessionResponse r;
    r.modes = modeState(*rec);
    r.configOptions = configOptions(*rec);
    return r;
  };
  // Replayed updates go out as the loaded session's own, whatever becomes of the request.
  auto emitTo = [](const std::shared_ptr<session>& rec) { return [rec](const bj::object& u) { rec->update(u); }; };

  if (s) {
    session::pending pend;
    std::string folder;
    {
      std::lock_guard lock(s->mu);
      // Copies what is needed under the lock; the file search and the replay then run without it.
      pend = s->pendingLocked();
      folder = s->cwd;
    }
    if (pend.fresh || !pend.forkFrom.empty()) {
      if (!pend.forkFrom.empty()) {
        auto src = findTranscript(root, pend.forkFrom, folder);
        if (!src.ok()) return src.error();
        if (auto st = replayTranscriptUntil(this, *src, pend.forkAt, emitTo(s)); !st.ok()) return st.error();
      }
      return answer(s, false);
    }
  }
  auto path = findTranscript(root, req.sessionId, req.cwd);
  if (!path.ok()) return path.error();
  if (!s) s = newSession(req.sessionId, req.cwd, metaObj);
  if (auto st = replayTranscriptUntil(this, *path, "", emitTo(s)); !st.ok()) return st.error();
  return answer(s, true);
}

}  // namespace hoxel::claude
