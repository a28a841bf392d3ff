/*
 * Runs the process-wide keeper: a singleton list of stopped thread objects whose threads may still
 * be running. Reap frees the ones whose thread has ended.
 */
#include "quv_agent_qdisk_thread.h"

namespace quv {

QuvQdiskKeeper& QuvQdiskKeeper::Instance() {
  // Allocated with new and never deleted, so a thread still running at exit never finds its keeper
  // destroyed.
  static QuvQdiskKeeper& keeper = *new QuvQdiskKeeper();
  return keeper;
}

void QuvQdiskKeeper::Keep(std::unique_ptr<QuvQdiskThread> thread) {
  bl::BlAutoLocker guard(&_lock);
  if (thread) _kept.push_back(std::move(thread));
}

size_t QuvQdiskKeeper::Reap() {
  std::vector<std::unique_ptr<QuvQdiskThread>> ended;
  size_t left;
  {
    bl::BlAutoLocker guard(&_lock);
    for (auto it = _kept.begin(); it != _kept.end();) {
      if ((*it)->Ended()) {
        ended.push_back(std::move(*it));
        it = _kept.erase(it);
      } else {
        ++it;
      }
    }
    left = _kept.size();
  }
  // Joined and freed outside the lock; each thread has already returned.
  for (auto& thread : ended) thread->WaitEnded(0);
  return left;
}

}  // namespace quv
