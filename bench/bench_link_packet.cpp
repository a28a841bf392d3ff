// Framing a reply (envelope, then link packet) with and without the partial
// encryption of its first 48 body bytes.
#include <benchmark/benchmark.h>
#include <sys/random.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "bf_packet.h"
#include "bl_aes_encrypt.h"
#include "quv_agent_envelope.h"

namespace {

// Installs one random 32-byte AES key per process; the static flag makes the later benchmark cases
// reuse it. A short getrandom read aborts, since the key would then be partly unset.
void InstallRandomKey() {
  static bool done = false;
  if (done) return;
  uint8_t key[32];
  if (getrandom(key, sizeof(key), 0) != static_cast<ssize_t>(sizeof(key))) std::abort();
  BlAesInit(key, sizeof(key));
  done = true;
}

// range(0) is the reply text's length and range(1) is nonzero to encrypt; each iteration frames
// the reply, then builds and frees its packet.
void BM_FrameAndPacket(benchmark::State& state) {
  InstallRandomKey();
  const std::string text(static_cast<size_t>(state.range(0)), 'x');
  const bool encrypt = state.range(1) != 0;
  std::vector<char> framed;
  for (auto _ : state) {
    // The length includes the terminating NUL that c_str() supplies.
    quv::QuvFrameEnvelope(3, text.c_str(), static_cast<int>(text.size()) + 1, &framed);
    void* packet = fw::FwPacketCreate("uuid-bench", 1, framed.data(), static_cast<int>(framed.size()), encrypt);
    benchmark::DoNotOptimize(packet);
    fw::FwPacketFree(packet);
  }
  // Throughput counts text bytes only, e.g. 64 per iteration in the first case, not the framed or
  // packet size.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
// Each pair is {text length, encrypt}.
BENCHMARK(BM_FrameAndPacket)->Args({64, 0})->Args({64, 1})->Args({4096, 0})->Args({4096, 1})->Args({65536, 1});

}  // namespace
