// What the files of the template store share among themselves.
#pragma once

#include <memory>
#include <vector>

#include "base/clock.h"
#include "templates/templates.h"

namespace pelmar::templates {

// The clock of catalogs, display texts and newest versions
// (UseTemplatesClockForTest).
base::Clock& templatesClock();

// The platform template lists the catalogue cache holds from good reads, in
// no fixed order of hosts.
std::vector<std::shared_ptr<const std::vector<templateDef>>> cachedLists();

}  // namespace pelmar::templates
