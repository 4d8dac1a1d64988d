// The template panel's API and what project setup asks of templates: the
// templates offered on a platform host (the platform's own when the user is
// signed in there, then the git templates), the template of a site text, and
// the newest version of a template, cached for 60 s.
//
// Threads: any. Handlers take no lock of their own (repository changes take
// the repository lock inside wsgit); templateLatest holds one process-wide
// mutex across its lookup (at most 15 s), so concurrent callers wait in turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "server/versions/templates.h"

namespace pelmar::server {

struct Registry;

std::vector<templateDef> templatesOn(const std::string& host);
// The template whose site text is site among those offered on hosts (in
// order); a "git:" text no list holds is looked up as a git template source.
std::optional<templateDef> templateBySite(const std::vector<std::string>& hosts, const std::string& site);
// The newest version number of def (0 when unknown), looked up at most once
// a minute per template key, also when the lookup fails.
int64_t templateLatest(const base::Context& ctx, const std::string& dataDir, const templateDef& def);

// GET template and POST template/upgrade, switch, restore, restore/undo and
// take-incoming; the count of templatesOn for the region list.
void registerTemplateAPI(Registry& r);

}  // namespace pelmar::server
