/*
 * Turns what the child reports about its models, together with fixed tables and settings files,
 * into the mode and option lists a client shows. The raw model list is first read into plain
 * records, which then become a model choice and, where the current model supports it, an effort
 * choice. The effort that applies when none is set comes through a callback, and the settings
 * lookup here can supply that value. Nothing is kept between calls; texts are picked by language
 * as each list is built.
 */
#include "hoxel/claude/modes.h"

#include <boost/json.hpp>
#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "hoxel/i18n/i18n.h"

namespace hoxel::claude {

namespace fs = std::filesystem;
namespace base = pelmar::base;

// Each row holds the id, the name, and the description in Chinese and in English. Clients get the
// modes in this order, and isMode accepts just these ids. The count in the type has to change
// together with the rows.
const std::array<modeInfo, 5> kModeTable = {{
    {"default", "Default", "改文件、跑命令前都问你", "Asks before editing files or running commands"},
    {"acceptEdits", "Accept edits", "改文件不问，跑命令照样问",
     "Edits files without asking; still asks before running commands"},
    {"plan", "Plan", "只读，先出计划给你批", "Read-only: drafts a plan for you to approve first"},
    {"auto", "Auto", "由分类器判断哪些要问", "A classifier decides what needs asking"},
    {"bypassPermissions", "Bypass", "什么都不问", "Never asks"},
}};

bool isMode(std::string_view id) {
  for (const auto& m : kModeTable)
    if (m.id == id) return true;
  return false;
}

// The current id is passed on unchecked, so a caller that needs one of the listed modes has to
// test it with isMode first.
acp::SessionModeState modeStateFor(std::string_view current) {
  acp::SessionModeState st;
  st.currentModeId = std::string(current);
  for (const auto& m : kModeTable) {
    acp::SessionMode mode;
    mode.id = std::string(m.id);
    mode.name = std::string(m.name);
    mode.description = std::string(i18n::T(m.zh, m.en));
    st.availableModes.push_back(std::move(mode));
  }
  return st;
}

// Yields one record per element in the same order. An element that is no object still gives a
// record, with empty fields, so the result is as long as the input.
std::vector<cliModel> cliModels(const bj::array& raw) {
  std::vector<cliModel> out;
  for (const auto& v : raw) {
    cliModel m;
    if (v.is_object()) {
      const auto& o = v.as_object();
      m.value = base::json::StringAt(o, "value");
      m.resolvedModel = base::json::StringAt(o, "resolvedModel");
      m.displayName = base::json::StringAt(o, "displayName");
      m.description = base::json::StringAt(o, "description");
      if (auto* b = o.if_contains("supportsEffort"); b && b->is_bool()) m.supportsEffort = b->as_bool();
      if (auto* l = o.if_contains("supportedEffortLevels"); l && l->is_array())
        for (const auto& e : l->as_array())
          if (e.is_string()) m.supportedEffortLevels.emplace_back(e.as_string());
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<acp::SessionConfigOption> buildConfigOptions(
    const std::vector<cliModel>& models, const std::string& model, const std::string& effort,
    const std::function<std::string(const std::string& resolvedModel)>& effortDefault) {
  // Without models there is nothing to choose, and configOptionsChanged sends no update for an
  // empty list.
  if (models.empty()) return {};
  const std::string cur = model.empty() ? "default" : model;
  // The model behind the "default" entry, used below to spot entries that would offer the same
  // model twice. It stays empty when the child lists no such entry, and then nothing is left out.
  std::string resolvedDefault;
  for (const auto& m : models)
    if (m.value == "default") {
      resolvedDefault = m.resolvedModel;
      break;
    }

  auto choice = [](std::string value, std::string name, std::string description) {
    acp::ConfigSelectOption c;
    c.value = std::move(value);
    c.name = std::move(name);
    if (!description.empty()) c.description = std::move(description);
    return c;
  };
  std::vector<acp::ConfigSelectOption> choices;
  const cliModel* current = nullptr;
  for (const auto& m : models) {
    std::string name = m.displayName, description = m.description;
    if (m.value == "default") {
      constexpr std::string_view kSep = " · ";
      // A description such as "Fast · Short tasks" gives the name "Fast" and the description
      // "Default · Short tasks". A separator at the very start would leave an empty name, so the
      // entry then keeps its own texts.
      size_t at = m.description.find(kSep);
      if (at != std::string::npos && at > 0) {
        name = m.description.substr(0, at);
        description = std::string(i18n::T("默认 · ", "Default · ")) + m.description.substr(at + kSep.size());
      }
    } else if (!resolvedDefault.empty() && m.resolvedModel == resolvedDefault && m.value != cur) {
      // The selected model is exempt from this, since the current value must be found among the
      // choices.
      continue;  // the same model as the default entry
    }
    choices.push_back(choice(m.value, std::move(name), std::move(description)));
    if (m.value == cur) current = &m;
  }
  // A selected model that the child does not list is still offered under its bare id. Because
  // current stays null, no effort option follows for it.
  if (!current) choices.push_back(choice(cur, cur, ""));

  std::vector<acp::SessionConfigOption> out;
  acp::SessionConfigOption opt;
  opt.id = "model";
  opt.name = "Model";
  opt.category = "model";
  opt.currentValue = cur;
  opt.options = std::move(choices);
  out.push_back(std::move(opt));

  if (!current || !current->supportsEffort || current->supportedEffortLevels.empty()) return out;
  const auto& levels = current->supportedEffortLevels;
  std::string def = effortDefault ? effortDefault(current->resolvedModel) : std::string();
  // A default that this model does not offer is treated as unknown, so the first choice does not
  // promise a level the model lacks.
  if (std::find(levels.begin(), levels.end(), def) == levels.end()) def.clear();
  std::vector<acp::ConfigSelectOption> efforts;
  if (!def.empty())
    efforts.push_back(choice(
        "", def,
        std::string(i18n::T("默认 · 跟着 settings 里的 effortLevel", "Default · follows effortLevel in settings"))));
  else
    efforts.push_back(choice("", std::string(i18n::T("默认", "Default")),
                             std::string(i18n::T("不指定，由 Claude Code 决定", "Not set; Claude Code decides"))));
  // With levels low, medium and high and the default medium, an unset effort gives the choices
  // medium (empty value), low and high. If medium was picked explicitly it is listed again under
  // its own value, because the current value has to match a choice.
  for (const auto& l : levels) {
    if (l == def && l != effort) continue;  // offered through the first choice
    efforts.push_back(choice(l, l, ""));
  }
  acp::SessionConfigOption eff;
  eff.id = "effort";
  eff.name = "Effort";
  eff.category = "thought_level";
  eff.currentValue = effort;
  eff.options = std::move(efforts);
  out.push_back(std::move(eff));
  return out;
}

// Reads the user's settings, then the project's, then the project's local ones, so a later file
// overrides an earlier one. A level set for the model beats a general level from whichever file:
// "high" for the model in the user's file wins over a general "low" in the local one.
std::string defaultEffort(const std::string& configDir, const std::string& folder, std::string model) {
  // Cuts a bracketed suffix, so "name[x]" is looked up as "name". A bracket at the very start is
  // left alone, as cutting there would empty the name.
  if (size_t at = model.find('['); at != std::string::npos && at > 0) model.resize(at);
  std::vector<fs::path> files = {fs::path(configDir) / "settings.json"};
  if (!folder.empty()) {
    files.push_back(fs::path(folder) / ".claude" / "settings.json");
    files.push_back(fs::path(folder) / ".claude" / "settings.local.json");
  }
  std::string general, forModel;
  for (const auto& f : files) {
    auto text = base::ReadFile(f);
    if (!text.ok()) continue;  // a missing or unreadable file is skipped
    // With an error code the parser reports malformed text instead of throwing, so one broken file
    // is skipped and the others still count.
    boost::system::error_code ec;
    bj::value v = bj::parse(*text, ec);
    if (ec || !v.is_object()) continue;
    const auto& o = v.as_object();
    if (auto e = base::json::StringAt(o, "effortLevel"); !e.empty()) general = e;
    if (model.empty()) continue;
    if (auto* ms = o.if_contains("modelSettings"); ms && ms->is_object())
      if (auto* m = ms->as_object().if_contains(model); m && m->is_object())
        if (auto e = base::json::StringAt(m->as_object(), "effortLevel"); !e.empty()) forModel = e;
  }
  return !forModel.empty() ? forModel : general;
}

}  // namespace hoxel::claude
