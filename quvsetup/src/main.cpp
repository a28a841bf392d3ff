// quvsetup: the administrator's console tool for the agent's link settings.
// Arguments are ignored; the exit status is always 0.
#include "quv_config_tool.h"

int main() {
  {
    QUVConfigTool tool;
    tool.PrintUsage();
  }
  return 0;
}
