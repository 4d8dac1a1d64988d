// The bundler: the esbuild binary run as a child process, one process per
// compile. Its arguments and standard input go in; its standard output and
// the error messages it printed (file, line, column, text) come out.
//
// The binary is the one pinned in tools/esbuild (installed by
// tools/install-deps.sh), or the program PELMAR_ESBUILD names. Run is safe
// for concurrent use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace pelmar::platform {
class Launcher;
}

namespace pelmar::localfn::esbuild {

// One error the bundler reported. line is 0 when it has no location; line
// and column are the bundler's (the column counts bytes from 0).
struct Message {
  std::string file;
  int line = 0;
  int column = 0;
  std::string text;
};

struct Output {
  std::string out;              // standard output
  std::vector<Message> errors;  // empty when the bundler succeeded
  bool ok = false;              // the bundler exited with status 0
};

// The bundler binary's path.
std::string Program();
// Runs the bundler with args (logging set to errors only, without colour or
// a limit) in dir, feeding it input. Fails only when it cannot be started or
// ctx ends; a compile error is an Output with errors.
base::Result<Output> Run(const base::Context& ctx, const std::vector<std::string>& args, const std::string& dir,
                         const std::string& input = "", platform::Launcher* launcher = nullptr);
// The errors of the bundler's log text.
std::vector<Message> ParseErrors(std::string_view log);
// The bundler's version ("0.28.2"); empty when it cannot be run.
std::string Version();

}  // namespace pelmar::localfn::esbuild
