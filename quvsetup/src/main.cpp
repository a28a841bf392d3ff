// quvsetup: the administrator's console tool for the agent's link settings.
// Arguments are ignored; the exit status is 0, or 1 when a set-up of the run
// could not write its settings.
#include "bl_child.h"
#include "quv_config_tool.h"

int main() {
  // The restart is a child the tool waits for; an inherited ignored SIGCHLD
  // would have the kernel reap it first.
  bl::BlRestoreChildSignal();
  QUVConfigTool tool;
  tool.PrintUsage();
  return tool.Failed() ? 1 : 0;
}
