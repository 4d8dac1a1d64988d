// Tasks of the hub and the clients (calls, callbacks, connect loops) on the
// process's threads for them: a task goes to an idle thread, else to a new
// one, and a thread idle for a minute ends. A task may block as long as it
// needs; tasks never wait for one another here. Any thread.
#pragma once

#include <functional>

namespace pelmar::relay::internal {

void RunTask(std::function<void()> task);

}  // namespace pelmar::relay::internal
