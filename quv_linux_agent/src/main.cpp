// Entry of the agent daemon: memory bounds, single-instance check, core-file
// limit, then the daemon shell.
#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

#include "bf_application.h"
#include "bl_process.h"

namespace {
// Memory the agent keeps is bounded before any thread exists: a few malloc
// arenas instead of one per thread, and blocks from 1 MiB up (a large
// received body among them) mapped on their own, so freeing them gives the
// memory back at once.
const int kMallocArenas = 2;
const int kMmapThreshold = 1 << 20;
}  // namespace

int main(int argc, char** argv) {
  mallopt(M_ARENA_MAX, kMallocArenas);
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  bl::BlInstanceLock lock = bl::BlProcess::IsAlreadyRunning();
  if (lock == bl::BL_INSTANCE_HELD) {
    std::printf("the program:%s is already running ,so exit ", bl::BlProcess::GetCurrentName().c_str());
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (lock == bl::BL_INSTANCE_ERROR) {
    std::fprintf(stderr, "the pid file of %s cannot be opened or locked\n", bl::BlProcess::GetCurrentName().c_str());
    std::fflush(stderr);
    std::_Exit(255);
  }
  std::printf("the program is not running ,so run it\n");
  std::fflush(stdout);
  if (!OpenCoreDump()) return -1;
  // libcrypto registers its exit-time clean-up on first use; doing that here,
  // before the service object exists, makes it run after the link threads are
  // joined, so their per-thread crypto state is released with them.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  BfApplication app;
  return app.bf_main(argc, argv);
}
