// A task-list entry stamped with its last change, for the periodic checks that
// run their tools, scripts and probes on a copy of the task list outside the
// metadata lock, so that a stop-all or a task change never waits for them. A
// check writes its findings back only into the entries whose stamp it copied:
// an entry that a task change changed or removed meanwhile never takes them.
//
// Plain values. The manager that owns the list hands out the stamps and
// changes entries and stamps under its metadata lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quv {

template <typename Record>
struct QuvTaskEntry {
  Record record;
  uint64_t revision = 0;
};

// Stamps unique within one manager's life: a fresh one for every change of an
// entry, so an entry removed and added again does not carry its old stamp.
class QuvRevisions {
 public:
  uint64_t Next() { return ++_last; }

 private:
  uint64_t _last = 0;
};

// The records of a task list, in order.
template <typename Record>
std::vector<Record> QuvRecordsOf(const std::vector<QuvTaskEntry<Record>>& list) {
  std::vector<Record> records;
  records.reserve(list.size());
  for (const QuvTaskEntry<Record>& entry : list) records.push_back(entry.record);
  return records;
}

// Writes each checked record of a pass into the entry that still carries the
// stamp the pass copied with it (`pass` and `checked` in the same order);
// true at the index of each record written. Caller holds the metadata lock.
template <typename Record>
std::vector<bool> QuvWriteBackUnchanged(std::vector<QuvTaskEntry<Record>>& list,
                                        const std::vector<QuvTaskEntry<Record>>& pass,
                                        const std::vector<Record>& checked) {
  std::unordered_map<uint64_t, Record*> current;
  current.reserve(list.size());
  for (QuvTaskEntry<Record>& entry : list) current.emplace(entry.revision, &entry.record);
  std::vector<bool> written(pass.size(), false);
  for (size_t i = 0; i < pass.size() && i < checked.size(); ++i) {
    auto found = current.find(pass[i].revision);
    if (found == current.end()) continue;
    *found->second = checked[i];
    written[i] = true;
  }
  return written;
}

// Keeps in `report` only the findings about entries that took their checked
// record (`written` as QuvWriteBackUnchanged gave it, all false when the
// write-back could not lock); `key` names an entry, unique in the list.
// Returns how many checked records were not written.
template <typename Record, typename Key>
size_t QuvKeepWritten(const std::vector<Record>& checked, const std::vector<bool>& written, Key key,
                      std::vector<Record>* report) {
  std::unordered_set<std::string> kept;
  for (size_t i = 0; i < checked.size() && i < written.size(); ++i) {
    if (written[i]) kept.insert(key(checked[i]));
  }
  std::vector<Record> still;
  for (const Record& finding : *report) {
    if (kept.count(key(finding)) != 0) still.push_back(finding);
  }
  report->swap(still);
  return checked.size() - kept.size();
}

}  // namespace quv
