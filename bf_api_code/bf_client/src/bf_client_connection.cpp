#include "bf_client_connection.h"

#include <cerrno>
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

void BfClientConnection::FailFromLinkThread(int fault, int detail) {
  // A link being connected again belongs to the client thread; the failure seen here
  // was on the old connection, which is already gone.
  if (link_state.load() != BF_LINK_UP) return;
  // The sender and the receiver may both fail on one loss: the first reason stays.
  int64_t none = 0;
  const int64_t packed = (static_cast<int64_t>(fault) << 32) | static_cast<uint32_t>(detail);
  if (fault != 0) loss.compare_exchange_strong(none, packed);
  net_handle.NetShutdown();
  MarkFailed();
}

void BfClientConnection::FailWithNetReason(int otherwise) {
  int fault = otherwise;
  int detail = 0;
  switch (net_handle.GetNetError()) {
    case bl::BlNetwork::NET_ERR_PEER_CLOSE:
      fault = BF_LINK_FAULT_CLOSED;
      break;
    case bl::BlNetwork::NET_ERR_TIMEOUT:
      fault = BF_LINK_FAULT_IO;
      detail = ETIMEDOUT;
      break;
    case bl::BlNetwork::NET_ERR_FAIL:
      fault = BF_LINK_FAULT_IO;
      detail = net_handle.GetNetErrno();
      break;
    default:
      break;
  }
  FailFromLinkThread(fault, detail);
}

void BfClientConnection::TakeLoss(int* fault, int* detail) {
  const int64_t packed = loss.exchange(0);
  *fault = static_cast<int>(packed >> 32);
  *detail = static_cast<int>(static_cast<uint32_t>(packed & 0xffffffff));
}

}  // namespace fw
