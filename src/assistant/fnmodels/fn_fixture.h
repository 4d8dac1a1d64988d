// Test fixture of the package: the models package's own (a configuration in a
// temporary data folder, a fake platform signed in to a loopback model list,
// a registry over them, command-line agents installed where a test says).
#pragma once

#include "assistant/models/models_fixture.h"

namespace pelmar::assistant::fnmodels::testing {

using FnTest = assistant::testing::ModelsTest;

}  // namespace pelmar::assistant::fnmodels::testing
