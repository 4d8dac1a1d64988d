// The model catalog roles of fake_child.
//
// Claude catalog role (arguments hold --input-format stream-json,
// --no-session-persistence and an empty --tools, as the service's catalog
// reader starts Claude Code): reads lines
// until a control request of subtype "initialize", answers it with a
// control_response whose response lists the scenario's "claude_models" (a
// default model "(currently Opus X)", "sonnet" and "opus[1m]" when absent),
// then reads to the end of input and exits 0.
// Codex catalog role (arguments start "debug", "models"): writes the
// scenario's "codex_models" (any JSON value, a default list when absent) as
// one line and exits 0.
// In both roles the scenario's "catalog_before" steps run first (an exit, a
// sleep, garbage lines).
#include <boost/json.hpp>

#include "hoxel/fakechild/fake.h"

namespace fakechild {
namespace {

bj::value claudeDefault() {
  return bj::array{
      bj::object{{"value", "default"},
                 {"displayName", "Default (recommended)"},
                 {"description", "Use the default model (currently Opus X) · $5/$25 per Mtok"}},
      bj::object{
          {"value", "sonnet"}, {"displayName", "Sonnet"}, {"description", "Sonnet 4.6 · Best for everyday tasks"}},
      bj::object{{"value", "opus[1m]"},
                 {"resolvedModel", "claude-opus-4-7[1m]"},
                 {"displayName", "Opus (1M context)"},
                 {"description", "Opus X for long sessions"}},
  };
}

bj::value codexDefault() {
  return bj::array{
      bj::object{{"slug", "gpt-5.5"},
                 {"display_name", "GPT-5.5"},
                 {"visibility", "list"},
                 {"context_window", 400000},
                 {"priority", 2}},
      bj::object{{"slug", "gpt-5.4-mini"}, {"display_name", "GPT-5.4 mini"}, {"visibility", "list"}, {"priority", 1}},
      bj::object{
          {"slug", "codex-auto-review"}, {"display_name", "Auto review"}, {"visibility", "hide"}, {"priority", 0}},
  };
}

const bj::value* member(const Fake& f, const char* key) { return f.scenario.if_contains(key); }

}  // namespace

int ClaudeCatalog(Fake& f) {
  if (auto* before = member(f, "catalog_before"))
    if (auto code = f.Run(*before)) return *code;
  while (auto line = f.ReadLine()) {
    boost::system::error_code ec;
    bj::value v = bj::parse(*line, ec);
    if (ec || !v.is_object()) continue;
    const auto& msg = v.as_object();
    const bj::value* type = msg.if_contains("type");
    const bj::value* req = msg.if_contains("request");
    if (!type || *type != "control_request" || !req || !req->is_object()) continue;
    const bj::value* sub = req->as_object().if_contains("subtype");
    if (!sub || *sub != "initialize") continue;
    const bj::value* models = member(f, "claude_models");
    bj::object resp{{"subtype", "success"},
                    {"request_id", msg.contains("request_id") ? msg.at("request_id") : bj::value("")},
                    {"response", bj::object{{"models", models ? *models : claudeDefault()},
                                            {"commands", bj::array{}},
                                            {"current_permission_mode", "default"}}}};
    f.WriteLine(bj::object{{"type", "system"}, {"subtype", "init"}});
    f.WriteLine(bj::object{{"type", "control_response"}, {"response", resp}});
  }
  return 0;
}

int CodexCatalog(Fake& f) {
  if (auto* before = member(f, "catalog_before"))
    if (auto code = f.Run(*before)) return *code;
  const bj::value* models = member(f, "codex_models");
  f.WriteLine(models ? *models : codexDefault());
  return 0;
}

}  // namespace fakechild
