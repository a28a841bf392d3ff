// A task-list entry stamped with its last change, the name by which each
// manager tells its entries apart, and the one periodic pass of every resource
// manager: its tools, scripts and probes run on a copy of the task list outside
// the metadata lock, so that a stop-all or a task change never waits for them.
// The pass's findings go back into the list by one rule:
// - an entry that still carries the stamp the pass copied (nothing changed it
//   meanwhile) takes the record as the pass judged it;
// - a finding is reported while its entry is still in the list and still
//   expects what the pass judged it against; what a change made moot (an
//   entry removed, or now expecting another state) is not.
// An add that changes nothing keeps an entry's stamp, so a server that sends
// its tasks again and again loses no finding. A list busy when the pass
// begins is left out of that pass; one busy when the findings go back is
// waited for, up to kWriteBackWaitMs, and only past that bound are they dropped.
//
// Plain values and functions. The manager that owns the list hands out the
// stamps and changes entries and stamps under its metadata lock; the pass logs
// to the resource managers' log module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "quv_agent_res_manager.h"
#include "quv_common_define.h"

namespace quv {

// How long the write-back of a pass waits for a task change that holds the
// list; far below the monitor's 5 s tick.
const unsigned int kWriteBackWaitMs = 1000;

// The name of a task entry, unique in its manager's list: a finding of the
// periodic check and a resource that a request names are one resource when
// their names are equal.
inline const std::string& QuvResourceKey(const QuvNetInfo& nic) { return nic.ip; }
inline const std::string& QuvResourceKey(const QuvServiceInfo& service) { return service.service_name; }
inline const std::string& QuvResourceKey(const QuvStorageInfo& disk) { return disk.serial_id; }
inline const std::string& QuvResourceKey(const QuvIScsiTgtInfo& target) { return target.targetIQN; }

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

// The narrowing of a finding whose record is one resource with one expected
// state: it stands while its entry still expects that state.
template <typename Record>
bool QuvStillExpected(Record& finding, const Record& entry) {
  return finding.expected_status == entry.expected_status;
}

// The write-back of a pass over the copy `pass`, whose records came out as
// `checked` (same order) with the findings `findings` (by the rule above).
// `still(finding, entry)` narrows a finding to what its entry still expects,
// false when nothing is left. Returns how many findings were dropped. Caller
// holds the metadata lock.
template <typename Record, typename Still>
size_t QuvWriteBack(std::vector<QuvTaskEntry<Record>>& list, const std::vector<QuvTaskEntry<Record>>& pass,
                    const std::vector<Record>& checked, Still still, std::vector<Record>* findings) {
  std::unordered_map<uint64_t, Record*> by_stamp;
  std::unordered_map<std::string, const Record*> by_key;
  for (QuvTaskEntry<Record>& entry : list) {
    by_stamp.emplace(entry.revision, &entry.record);
    by_key.emplace(QuvResourceKey(entry.record), &entry.record);
  }
  for (size_t i = 0; i < pass.size() && i < checked.size(); ++i) {
    auto found = by_stamp.find(pass[i].revision);
    if (found != by_stamp.end()) *found->second = checked[i];
  }
  std::vector<Record> kept;
  for (Record& finding : *findings) {
    auto entry = by_key.find(QuvResourceKey(finding));
    if (entry != by_key.end() && still(finding, *entry->second)) kept.push_back(finding);
  }
  const size_t dropped = findings->size() - kept.size();
  findings->swap(kept);
  return dropped;
}

// What became of one pass besides the findings it returned.
struct QuvPassOutcome {
  bool busy = false;     // a task change held the list when the pass began: not checked
  size_t moot = 0;       // findings that a change during the pass made moot
  size_t unwritten = 0;  // findings dropped: the list stayed busy past kWriteBackWaitMs
};

// Logs what `outcome` says of the pass over the list that the reports carry
// under `list_key` ("net", "service", "storage", "iscsi_info").
void QuvLogCheckOutcome(const char* list_key, const QuvPassOutcome& outcome);

// One periodic pass of `mgr` over its task list `list`: a copy taken under a
// try of the metadata lock (none when the list is busy or empty), judged by
// `check(records)` without the lock (it returns the findings and leaves the
// judged records in place), then written back by QuvWriteBack once the lock
// is had again within kWriteBackWaitMs. The outcome is logged under
// `list_key`.
template <typename Record, typename Check, typename Still>
std::vector<Record> QuvCheckPass(QuvAgentResMgr& mgr, std::vector<QuvTaskEntry<Record>>& list, Check check,
                                 Still still, const char* list_key) {
  QuvPassOutcome outcome;
  std::vector<QuvTaskEntry<Record>> pass;
  if (!mgr.TryLockMetaData()) {
    outcome.busy = true;
    QuvLogCheckOutcome(list_key, outcome);
    return {};
  }
  pass = list;
  mgr.UnLockMetaData();
  if (pass.empty()) return {};
  std::vector<Record> checked = QuvRecordsOf(pass);
  std::vector<Record> findings = check(checked);
  if (!mgr.LockMetaDataWithin(kWriteBackWaitMs)) {
    outcome.unwritten = findings.size();
    QuvLogCheckOutcome(list_key, outcome);
    return {};
  }
  outcome.moot = QuvWriteBack(list, pass, checked, still, &findings);
  mgr.UnLockMetaData();
  QuvLogCheckOutcome(list_key, outcome);
  return findings;
}

}  // namespace quv
