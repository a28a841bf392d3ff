// Time bounds that hold on a busy machine. A test whose point is a product's
// time bound (a refusal within 1 s, a stop within 10 s) states the bound as it
// holds on a quiet machine and checks it against Allowed(bound): the bound times
// how much slower than quiet this process runs right now, measured on the spot.
//
// The measure: a fixed piece of work on this thread, timed on the wall clock
// and on the thread's own CPU clock. On a quiet machine the two agree; when
// other processes take the cores, the wall clock runs ahead by the share they
// take. The load average per core counts too, for what ran between two
// measures. The factor is at least 1 and at most kMaxLoadFactor, so a bound
// still fails a product that hangs. Any thread; no state.
#pragma once

#include <chrono>

namespace quvtest {

constexpr double kMaxLoadFactor = 12.0;

// How many times slower than quiet this process runs now (1 when quiet).
double LoadFactor();

// `quiet` scaled by LoadFactor(), measured at this call.
std::chrono::milliseconds Allowed(std::chrono::milliseconds quiet);
double AllowedSeconds(double quiet);
int AllowedMs(int quiet);

}  // namespace quvtest
