#include "bl_hand_on_linux.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "bl_child.h"
#include "bl_file.h"
#include "bl_fs_bounds_linux.h"
#include "bl_scoped_linux.h"
#include "bl_spawn.h"

namespace bl {

namespace {

using Clock = std::chrono::steady_clock;

// An answer's size comes first, as 32 bits; one larger than this is no answer
// of any work here, and ends the reading of that worker.
const uint32_t kMaxAnswer = 1 << 16;

// Which worker owns each unit of a run (its id; 0: none), in memory that every
// worker shares: a worker takes up only units that are still its own.
class Owners {
 public:
  explicit Owners(size_t count) : _bytes(std::max<size_t>(count, 1) * sizeof(uint32_t)) {
    void* at = mmap(nullptr, _bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    _owners = at == MAP_FAILED ? nullptr : static_cast<uint32_t*>(at);
  }
  ~Owners() {
    if (_owners != nullptr) munmap(_owners, _bytes);
  }
  Owners(const Owners&) = delete;
  Owners& operator=(const Owners&) = delete;
  const uint32_t* get() const { return _owners; }
  void Set(size_t unit, uint32_t id) { __atomic_store_n(&_owners[unit], id, __ATOMIC_RELEASE); }

 private:
  const size_t _bytes;
  uint32_t* _owners;
};

// One worker of a run: its units in order, only those before `end` its own
// (the others went on in other workers).
struct Worker {
  uint32_t id = 0;
  pid_t leader = -1;
  std::unique_ptr<BlScopedFd> out{new BlScopedFd};
  std::vector<size_t> units;
  size_t at = 0;   // the place in `units` of the unit it is at
  size_t end = 0;  // after its own units
  size_t got = 0;  // answers of that unit so far
  Clock::time_point since;  // when it reached that unit
  std::string partial;      // bytes short of a whole answer
};

class Run {
 public:
  Run(const char* name, const std::vector<size_t>& answers, const BlHandOnBounds& bounds, BlHandOnWork* work)
      : _name(name), _answers(answers), _bounds(bounds), _work(work), _owners(answers.size()) {}

  ~Run() {
    for (Worker& w : _workers) Let(w);
  }

  int Go() {
    if (BlChildStop::IsRequested()) return ECANCELED;
    std::vector<size_t> all;
    for (size_t u = 0; u < _answers.size(); ++u) {
      if (_answers[u] > 0) all.push_back(u);
    }
    if (all.empty()) return 0;
    if (_owners.get() == nullptr) {
      _work->NotStarted(all.size(), ENOMEM);
      return ENOMEM;
    }
    Start(all);
    const BlChildDeadline deadline(_bounds.limit_ms);
    while (!_workers.empty()) {
      if (BlChildStop::IsRequested()) {
        for (Worker& w : _workers) Let(w);
        _workers.clear();
        return ECANCELED;
      }
      if (deadline.Passed()) {
        for (Worker& w : _workers) GiveUp(w);
        _workers.clear();
        return ETIMEDOUT;
      }
      Wait(deadline);
      const Clock::time_point now = Clock::now();
      for (auto it = _workers.begin(); it != _workers.end();) {
        it = Judge(*it, now) ? std::next(it) : _workers.erase(it);
      }
    }
    return _rc;
  }

 private:
  void Start(const std::vector<size_t>& units) {
    if (units.empty()) return;
    Worker w;
    w.id = ++_last_id;
    w.units = units;
    w.end = units.size();
    for (size_t u : units) _owners.Set(u, w.id);
    // Made before the fork: the worker only reads it.
    const size_t* const list = w.units.data();
    const size_t count = w.units.size();
    const uint32_t* const owners = _owners.get();
    const uint32_t id = w.id;
    const BlHandOnWork* const work = _work;
    const int rc = BlStartWorker(
        _name,
        [work, list, count, owners, id](int fd) {
          BlHandOnUnits mine(list, count, owners, id);
          return work->Work(fd, &mine);
        },
        &w.leader, w.out.get());
    if (rc != 0) {
      _work->NotStarted(units.size(), rc);
      _rc = rc;
      return;
    }
    w.since = Clock::now();
    _workers.push_back(std::move(w));
  }

  // The units after the one `w` is at, that it owns, go in two halves to two
  // new workers.
  void HandOn(Worker& w) {
    const size_t from = w.at + 1, half = from + (w.end - from + 1) / 2;
    const std::vector<size_t> first(w.units.begin() + from, w.units.begin() + half);
    const std::vector<size_t> second(w.units.begin() + half, w.units.begin() + w.end);
    w.end = from;
    Start(first);
    Start(second);
  }

  // Ends the leader of `w`: its worker is left to finish what it is at, and
  // takes up no unit after it.
  void Let(Worker& w) {
    for (size_t i = w.at; i < w.end; ++i) _owners.Set(w.units[i], 0);
    if (w.leader >= 0) BlEndChildGroup(w.leader, 0);
    w.leader = -1;
  }

  // `w` stays at its unit: the caller gets it, its pipe with it; its leader is
  // ended, and the worker left to finish in the kernel.
  void GiveUp(Worker& w) {
    Let(w);
    if (w.at < w.end && w.out->get() >= 0) {
      _work->GiveUp(w.units[w.at], w.got, std::move(w.out));
      _rc = ETIMEDOUT;
    }
  }

  // Until a worker has written, the next bound of one, or the time to hand on.
  void Wait(const BlChildDeadline& deadline) {
    Clock::time_point next = Clock::time_point::max();
    std::vector<struct pollfd> fds;
    for (const Worker& w : _workers) {
      if (w.at < w.end && _bounds.unit_limit_ms > 0) {
        next = std::min(next, w.since + std::chrono::milliseconds(_bounds.unit_limit_ms));
      }
      if (w.at + 1 < w.end) next = std::min(next, w.since + std::chrono::milliseconds(_bounds.stall_ms));
      fds.push_back({w.out->get(), POLLIN, 0});
    }
    const int stop_fd = BlChildStop::Fd();
    if (stop_fd >= 0) fds.push_back({stop_fd, POLLIN, 0});
    long long ms = deadline.PollTimeout();
    if (next != Clock::time_point::max()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
      const long long to_next = std::max<long long>(0, left.count() + 1);
      ms = ms < 0 ? to_next : std::min(ms, to_next);
    }
    if (stop_fd < 0) ms = ms < 0 ? _backoff.Next() : std::min<long long>(ms, _backoff.Next());
    if (poll(fds.data(), fds.size(), static_cast<int>(ms)) <= 0) return;
    size_t i = 0;
    for (Worker& w : _workers) {
      if ((fds[i++].revents & (POLLIN | POLLHUP | POLLERR)) != 0) Read(w);
    }
  }

  void Read(Worker& w) {
    char buf[4096];
    const ssize_t n = read(w.out->get(), buf, sizeof(buf));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n < 0) Let(w);
    if (n <= 0) {
      w.out->Close();
      return;
    }
    w.partial.append(buf, static_cast<size_t>(n));
    size_t used = 0;
    for (;;) {
      uint32_t size = 0;
      if (w.partial.size() - used < sizeof(size)) break;
      memcpy(&size, w.partial.data() + used, sizeof(size));
      if (size > kMaxAnswer) {
        // Not this run's framing: nothing more of it is taken.
        Let(w);
        w.out->Close();
        return;
      }
      if (w.partial.size() - used - sizeof(size) < size) break;
      Taken(w, w.partial.data() + used + sizeof(size), size);
      used += sizeof(size) + size;
    }
    w.partial.erase(0, used);
  }

  void Taken(Worker& w, const char* data, size_t size) {
    // Past its own units: those went on elsewhere.
    if (w.at >= w.end) return;
    const size_t unit = w.units[w.at];
    _work->Take(unit, w.got, data, size);
    if (++w.got < _answers[unit]) return;
    ++w.at;
    w.got = 0;
    w.since = Clock::now();
  }

  // False once the run is done with the worker: ended, given up, or its own
  // units answered.
  bool Judge(Worker& w, Clock::time_point now) {
    if (w.out->get() < 0) {
      // At end of file its worker has ended, and the leader with it.
      if (w.leader >= 0) BlWaitChild(w.leader);
      return false;
    }
    if (w.at >= w.end) {
      // The last of the units answered, it exits by itself (its end of file
      // reaps it); one whose later units went on elsewhere is ended.
      if (w.end == w.units.size()) return true;
      Let(w);
      return false;
    }
    if (_bounds.unit_limit_ms > 0 && now >= w.since + std::chrono::milliseconds(_bounds.unit_limit_ms)) {
      const bool owns_more = w.at + 1 < w.end;
      const std::vector<size_t> rest(w.units.begin() + w.at + 1, w.units.begin() + w.end);
      GiveUp(w);
      if (owns_more) Start(rest);
      return false;
    }
    if (w.at + 1 < w.end && now >= w.since + std::chrono::milliseconds(_bounds.stall_ms)) HandOn(w);
    return true;
  }

  const char* const _name;
  const std::vector<size_t>& _answers;
  const BlHandOnBounds _bounds;
  BlHandOnWork* const _work;
  Owners _owners;
  uint32_t _last_id = 0;
  std::list<Worker> _workers;
  BlChildBackoff _backoff;
  int _rc = 0;
};

}  // namespace

bool BlHandOnUnits::Next(size_t* unit) {
  if (_at >= _count) return false;
  const size_t next = _units[_at];
  if (__atomic_load_n(&_owners[next], __ATOMIC_ACQUIRE) != _self) {
    // Handed on, and so is every unit after it.
    _at = _count;
    return false;
  }
  ++_at;
  *unit = next;
  return true;
}

bool BlHandOnAnswer(int fd, const void* data, size_t size) {
  const uint32_t header = static_cast<uint32_t>(size);
  return size <= kMaxAnswer && BlFile::BlFileWriteAll(fd, reinterpret_cast<const char*>(&header), sizeof(header)) &&
         BlFile::BlFileWriteAll(fd, static_cast<const char*>(data), size);
}

int BlHandOnRun(const char* name, const std::vector<size_t>& answers, const BlHandOnBounds& bounds,
                BlHandOnWork* work) {
  return Run(name, answers, bounds, work).Go();
}

std::vector<bool> BlStuckWorkers::Held(const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> hold(_lock);
  for (auto it = _list.begin(); it != _list.end();) {
    if (BlPipeEnded(it->out->get())) {
      it = _list.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<bool> held(keys.size(), false);
  for (size_t i = 0; i < keys.size(); ++i) {
    for (const Stuck& s : _list) {
      held[i] = held[i] || std::find(s.keys.begin(), s.keys.end(), keys[i]) != s.keys.end();
    }
  }
  return held;
}

void BlStuckWorkers::Add(std::vector<std::string> keys, std::unique_ptr<BlScopedFd> out) {
  std::lock_guard<std::mutex> hold(_lock);
  if (_list.size() >= kMaxFollowed) _list.pop_front();
  _list.push_back(Stuck{std::move(keys), std::move(out)});
}

}  // namespace bl
