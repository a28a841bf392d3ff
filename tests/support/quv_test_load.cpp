#include "quv_test_load.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quvtest {
namespace {

double Now(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall time over this thread's CPU time for about 5 ms of CPU work.
double ContentionOnce() {
  const double wall0 = Now(CLOCK_MONOTONIC), cpu0 = Now(CLOCK_THREAD_CPUTIME_ID);
  volatile unsigned long sink = 0;
  while (Now(CLOCK_THREAD_CPUTIME_ID) - cpu0 < 0.005) {
    for (unsigned long i = 0; i < 10000; ++i) sink = sink + i * 2654435761u;
  }
  const double cpu = Now(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  const double wall = Now(CLOCK_MONOTONIC) - wall0;
  return cpu > 0 ? wall / cpu : 1.0;
}

double LoadPerCore() {
  double avg[1] = {0};
  const long cores = sysconf(_SC_NPROCESSORS_ONLN);
  if (getloadavg(avg, 1) != 1 || cores <= 0) return 1.0;
  return avg[0] / static_cast<double>(cores);
}

}  // namespace

double LoadFactor() {
  // The middle of three, so that one slice lost to a single burst does not count.
  double runs[3] = {ContentionOnce(), ContentionOnce(), ContentionOnce()};
  std::sort(runs, runs + 3);
  const double factor = std::max(runs[1], LoadPerCore());
  return std::min(kMaxLoadFactor, std::max(1.0, factor));
}

std::chrono::milliseconds Allowed(std::chrono::milliseconds quiet) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(quiet.count()) * LoadFactor()));
}

double AllowedSeconds(double quiet) { return quiet * LoadFactor(); }

int AllowedMs(int quiet) { return static_cast<int>(quiet * LoadFactor()); }

}  // namespace quvtest
