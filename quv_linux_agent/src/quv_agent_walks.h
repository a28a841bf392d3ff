// The requests that change what the periodic checks judge (task starts and
// stops, volume mounts and unmounts), each with the resources it names, and
// the periodic passes they overlap. A pass judged the resources that such a
// request named before the request changed them: their findings are not sent.
// Start and stop walks also pause the checks while they run.
//
// Owns: the record of every running walk and of every ended one that an open
// pass still needs. Threads: walks begin and end on task-pool workers, passes
// open and close on the monitor thread; one mutex guards the records and is
// held only to change or copy them. Nothing here fails.
#ifndef QUV_AGENT_WALKS_H
#define QUV_AGENT_WALKS_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "quv_agent_res_manager.h"

class QuvMessage;

namespace quv {

// Resources by manager kind (index eQUV_AGENT_RES_TYPE), each by its name
// (QuvResourceKey).
typedef std::array<std::set<std::string>, QUV_AGENT_RES_TYPE_BUTT> QuvResourceNames;

// The resources that the request `msg` (a QuvMessage) names in its "net",
// "service", "storage" and "iscsi_info" lists (only "storage" when
// `storage_only`); a list that cannot be read names nothing, as its manager
// then acts on nothing.
QuvResourceNames QuvResourcesNamedBy(void* msg, bool storage_only);

// Removes from the resource-abnormal report `report` the findings of the
// resources in `names` and returns how many it removed; when it removed any,
// *left is the number of findings the report still holds.
size_t QuvDropFindingsOf(const QuvResourceNames& names, QuvMessage* report, size_t* left);

class QuvWalkRegistry {
 public:
  QuvWalkRegistry() = default;
  QuvWalkRegistry(const QuvWalkRegistry&) = delete;
  QuvWalkRegistry& operator=(const QuvWalkRegistry&) = delete;

  // A task start or stop acts on the resources of all four lists and pauses
  // the periodic checks; a volume mount or unmount acts on its disks alone.
  enum Kind { kStartOrStop, kVolume };

  // One walk for the request `msg` (a QuvMessage), from construction to
  // destruction.
  class Walk {
   public:
    Walk(QuvWalkRegistry* registry, void* msg, Kind kind);
    ~Walk();
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

   private:
    QuvWalkRegistry* _registry;
    uint64_t _id;
    bool _pauses;
  };

  // Walks running now: all of them, and those that pause the checks.
  int Running() const { return _running.load(); }
  int Pausing() const { return _pausing.load(); }

  // A periodic pass begins; the result names it to ClosePass.
  uint64_t OpenPass();
  // The pass ends: the resources named by every walk that ran at any time
  // since it opened (running then, begun since, or still running now).
  QuvResourceNames ClosePass(uint64_t pass);

 private:
  struct Record {
    QuvResourceNames names;
    uint64_t ended = 0;  // 0 while it runs
  };

  uint64_t Begin(QuvResourceNames names);
  void End(uint64_t id);
  // Forgets the ended walks that no open pass began before. Caller holds _lock.
  void Prune();

  std::mutex _lock;
  uint64_t _clock = 0;                 // orders beginnings, ends and openings
  std::map<uint64_t, Record> _walks;   // by the time each began
  std::multiset<uint64_t> _passes;     // the times the open passes opened
  std::atomic<int> _running{0};
  std::atomic<int> _pausing{0};
};

}  // namespace quv

#endif  // QUV_AGENT_WALKS_H
