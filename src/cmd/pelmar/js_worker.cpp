// The program `pelmar-js-worker`: the function runtime's JavaScript worker,
// started by the service beside its own program. It takes the arguments of
// the worker mode (localfn::js::WorkerMain). A program of its own, so that
// only a worker loads the JavaScript engine's library.
#include <string>
#include <vector>

#include "localfn/js/engine.h"

int main(int argc, char** argv) {
  return pelmar::localfn::js::WorkerMain(std::vector<std::string>(argv + 1, argv + argc));
}
