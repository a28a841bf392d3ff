// A block device's page cache held in memory, for the tests of a disk that stops
// answering (quv_test_freeze.h): a reader that needs only what was read before
// the freeze (the agent's probes of a disk it has scanned) is then served from
// memory whatever else the machine does, instead of waiting on the frozen disk
// when the kernel happened to reclaim those pages.
//
// Owns a shared read-only mapping of the whole device, locked in memory (every
// page is read once, so the device must answer at construction), and the
// descriptor behind it; both go with the object. One thread at a time.
#pragma once

#include <cstddef>
#include <string>

namespace quvtest {

class PinnedPages {
 public:
  explicit PinnedPages(const std::string& device);
  ~PinnedPages();
  PinnedPages(const PinnedPages&) = delete;
  PinnedPages& operator=(const PinnedPages&) = delete;

  // False, with the reason on standard error, when the pages are not held.
  bool ok() const { return _locked; }

 private:
  int _fd = -1;
  void* _map = nullptr;
  size_t _size = 0;
  bool _locked = false;
};

}  // namespace quvtest
