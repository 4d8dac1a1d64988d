#include "relay/ws/tasks.h"

#include "base/workers.h"

namespace pelmar::relay::internal {

void RunTask(std::function<void()> task) {
  static base::Workers* const tasks = new base::Workers("节点任务");
  tasks->Run(std::move(task));
}

}  // namespace pelmar::relay::internal
