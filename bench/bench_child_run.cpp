// One short run of a tool ("true") through the argument-vector runner, with a
// pidfd to tell the end of the child and as on a kernel without pidfd_open
// (before 5.3), where the wait looks at the child by itself.
#include <benchmark/benchmark.h>

#include "bl_child.h"
#include "bl_function.h"

namespace {

void BM_ShortRun(benchmark::State& state) {
  bl::BlChildUsePidFd(state.range(0) != 0);
  for (auto _ : state) {
    bl::BlExecResult run;
    if (!bl::BlFunction::ExeArgv({"true"}, &run)) {
      state.SkipWithError("true did not run");
      break;
    }
  }
  bl::BlChildUsePidFd(true);
}
BENCHMARK(BM_ShortRun)->ArgName("pidfd")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
