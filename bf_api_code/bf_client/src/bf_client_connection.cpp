#include "bf_client_connection.h"

#include <chrono>
#include <cstdint>
#include <ctime>

namespace fw {

namespace {

int64_t MonotonicMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void BfClientConnection::MarkFailed() {
  error_time.store(static_cast<uint32_t>(std::time(nullptr)));
  error_mono_ms.store(MonotonicMillis());
}

int64_t BfClientConnection::MillisSinceFailure() const {
  int64_t failed = error_mono_ms.load();
  if (failed == kNeverFailed) return INT64_MAX;
  return MonotonicMillis() - failed;
}

void BfClientConnection::FailFromLinkThread() {
  // A link being connected again belongs to the client thread; the failure seen here
  // was on the old connection, which is already gone.
  if (link_state.load() != BF_LINK_UP) return;
  net_handle.NetShutdown();
  MarkFailed();
}

}  // namespace fw
