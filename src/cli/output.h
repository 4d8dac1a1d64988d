// Where the commands print: results for scripts on standard output,
// progress, confirmations and prompts on standard error, each written at once
// and whole.
#pragma once

#include <string_view>

namespace pelmar::cli {

void Print(std::string_view text);
void PrintErr(std::string_view text);

}  // namespace pelmar::cli
