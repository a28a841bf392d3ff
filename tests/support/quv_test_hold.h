// For tests that act while the code under test is held up at one point (a
// check's script, tool or wait): a hold point where it stops until the test
// lets it go, and an operation run on a thread beside it.
//
// The hold point works through files, so a stand-in script or tool waits at
// it as well as a thread of the test: the waiter leaves a mark and waits for
// the release. The test arms the point, starts the code, waits for the mark,
// acts, then releases; the operations beside it release it on every way out
// too, so nothing waits past a failed assertion.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "bl_test_support.h"

namespace quvtest {

class HoldPoint {
 public:
  HoldPoint() : _reached(_dir / "reached"), _release(_dir / "release") {}
  ~HoldPoint() { Release(); }
  HoldPoint(const HoldPoint&) = delete;
  HoldPoint& operator=(const HoldPoint&) = delete;

  // Shell lines that wait at the point (for a stand-in script).
  std::string ShellWait() const {
    return "touch '" + _reached + "'\nwhile [ ! -e '" + _release + "' ]; do sleep 0.05; done\n";
  }
  // Waits at the point on the calling thread.
  void Wait() const {
    WriteFile(_reached, "");
    while (access(_release.c_str(), F_OK) != 0) usleep(20000);
  }
  // True once something waits or waited at the point, within `limit_ms`.
  bool Reached(int limit_ms) const {
    return WaitUntil([this] { return access(_reached.c_str(), F_OK) == 0; }, limit_ms);
  }
  void Release() { WriteFile(_release, ""); }
  // Holds again (once the last waiter has gone on).
  void Rearm() {
    unlink(_reached.c_str());
    unlink(_release.c_str());
  }

 private:
  TempDir _dir;
  std::string _reached;
  std::string _release;
};

// Runs `op` on a thread of its own from construction on. The destructor
// releases `hold` (when given), on which the operation may wait directly or
// through a lock, and then waits for the operation.
class RunBeside {
 public:
  explicit RunBeside(std::function<int()> op, HoldPoint* hold = nullptr)
      : _hold(hold), _thread([this, op] {
          const int result = op();
          std::lock_guard<std::mutex> lock(_mutex);
          _result = result;
          _ended = true;
          _cv.notify_all();
        }) {}
  ~RunBeside() {
    if (_hold != nullptr) _hold->Release();
    _thread.join();
  }
  RunBeside(const RunBeside&) = delete;
  RunBeside& operator=(const RunBeside&) = delete;

  // True when the operation ended within `limit_ms`.
  bool EndsWithin(int limit_ms) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _cv.wait_for(lock, std::chrono::milliseconds(limit_ms), [this] { return _ended; });
  }
  // The operation's result, once it has ended.
  int Result() {
    std::unique_lock<std::mutex> lock(_mutex);
    _cv.wait(lock, [this] { return _ended; });
    return _result;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _cv;
  bool _ended = false;
  int _result = 0;
  HoldPoint* _hold;
  std::thread _thread;  // last: starts once the rest is there
};

}  // namespace quvtest
