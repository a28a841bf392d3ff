// A block device's page cache held in memory, for the tests of a disk that stops
// answering (quv_test_freeze.h): a reader that needs only what was read before
// the freeze (the agent's probes of a disk it has scanned) is then served from
// memory whatever else the machine does, instead of waiting on the frozen disk
// when the kernel happened to reclaim those pages.
//
// Owns shared read-only mappings of the device, locked in memory (every page is
// read once, so the device must answer at construction), and the descriptor
// behind them; all go with the object. A range can be left out: its pages are
// never mapped, so direct writes there (the agent's quorum-disk sectors), which
// must drop whatever the page cache holds of them, are not refused. One thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace quvtest {

class PinnedPages {
 public:
  // Every page of `device` but those holding [skip_begin, skip_begin + skip_bytes).
  explicit PinnedPages(const std::string& device, uint64_t skip_begin = 0, uint64_t skip_bytes = 0);
  ~PinnedPages();
  PinnedPages(const PinnedPages&) = delete;
  PinnedPages& operator=(const PinnedPages&) = delete;

  // False, with the reason on standard error, when the pages are not held.
  bool ok() const { return _locked; }

 private:
  struct Range {
    void* map = nullptr;
    size_t size = 0;
  };
  bool Pin(Range* range, uint64_t begin, uint64_t end);

  std::string _device;
  int _fd = -1;
  Range _ranges[2];
  bool _locked = false;
};

}  // namespace quvtest
