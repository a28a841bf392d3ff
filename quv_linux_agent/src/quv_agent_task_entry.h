// A task-list entry stamped with its last change, and the one periodic pass of
// every resource manager: its tools, scripts and probes run on a copy of the
// task list outside the metadata lock, so that a stop-all or a task change
// never waits for them. The pass's findings go back into the list by one rule:
// - an entry that still carries the stamp the pass copied (nothing changed it
//   meanwhile) takes the record as the pass judged it;
// - a finding is reported while its entry is still in the list and still
//   expects what the pass judged it against; what a change made moot (an
//   entry removed, or now expecting another state) is not.
// An add that changes nothing keeps an entry's stamp, so a server that sends
// its tasks again and again loses no finding. A pass whose write-back finds
// the list busy reports nothing; the next pass finds again what is still wrong.
//
// Plain values and functions. The manager that owns the list hands out the
// stamps and changes entries and stamps under its metadata lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "quv_agent_res_manager.h"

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

// Gives `entry` a fresh stamp when its record differs from `before` by
// `same` (what the checks read of it); true when it did.
template <typename Record, typename Same>
bool QuvStampIfChanged(QuvTaskEntry<Record>& entry, const Record& before, Same same, QuvRevisions& revisions) {
  if (same(before, entry.record)) return false;
  entry.revision = revisions.Next();
  return true;
}

// The write-back of a pass over the copy `pass`, whose records came out as
// `checked` (same order) with the findings `findings` (by the rule above).
// `key` names an entry (unique in the list); `still(finding, entry)` narrows a
// finding to what its entry still expects, false when nothing is left.
// Returns how many findings were dropped. Caller holds the metadata lock.
template <typename Record, typename Key, typename Still>
size_t QuvWriteBack(std::vector<QuvTaskEntry<Record>>& list, const std::vector<QuvTaskEntry<Record>>& pass,
                    const std::vector<Record>& checked, Key key, Still still, std::vector<Record>* findings) {
  std::unordered_map<uint64_t, Record*> by_stamp;
  std::unordered_map<std::string, const Record*> by_key;
  for (QuvTaskEntry<Record>& entry : list) {
    by_stamp.emplace(entry.revision, &entry.record);
    by_key.emplace(key(entry.record), &entry.record);
  }
  for (size_t i = 0; i < pass.size() && i < checked.size(); ++i) {
    auto found = by_stamp.find(pass[i].revision);
    if (found != by_stamp.end()) *found->second = checked[i];
  }
  std::vector<Record> kept;
  for (Record& finding : *findings) {
    auto entry = by_key.find(key(finding));
    if (entry != by_key.end() && still(finding, *entry->second)) kept.push_back(finding);
  }
  const size_t dropped = findings->size() - kept.size();
  findings->swap(kept);
  return dropped;
}

// One periodic pass of `mgr` over its task list `list`: a copy taken under a
// try of the metadata lock (none when the list is busy or empty), judged by
// `check(records)` without the lock (it returns the findings and leaves the
// judged records in place), then written back by QuvWriteBack under a second
// try. `dropped` gets how many findings a change during the pass made moot (all
// of them when the write-back found the list busy).
template <typename Record, typename Check, typename Key, typename Still>
std::vector<Record> QuvCheckPass(QuvAgentResMgr& mgr, std::vector<QuvTaskEntry<Record>>& list, Check check, Key key,
                                 Still still, size_t* dropped) {
  *dropped = 0;
  std::vector<QuvTaskEntry<Record>> pass;
  if (!mgr.TryLockMetaData()) return {};
  pass = list;
  mgr.UnLockMetaData();
  if (pass.empty()) return {};
  std::vector<Record> checked = QuvRecordsOf(pass);
  std::vector<Record> findings = check(checked);
  if (!mgr.TryLockMetaData()) {
    *dropped = findings.size();
    return {};
  }
  *dropped = QuvWriteBack(list, pass, checked, key, still, &findings);
  mgr.UnLockMetaData();
  return findings;
}

}  // namespace quv
