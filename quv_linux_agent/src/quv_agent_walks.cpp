// The registry of walks and the resources they name.
#include "quv_agent_walks.h"

#include <utility>
#include <vector>

#include "quv_agent_task_entry.h"
#include "quv_message.h"

namespace quv {

namespace {

// The resources of one kind: the list a request or a report carries under
// `key`, read by the reader that the kind's manager reads its requests with,
// each named as the manager names its task entries.
template <typename Record>
std::vector<Record> ListOf(QuvMessage& msg, int (QuvMessage::*read)(std::vector<Record>&)) {
  std::vector<Record> list;
  if ((msg.*read)(list) != 0) list.clear();
  return list;
}

template <typename Record>
void NameAll(QuvMessage& msg, int (QuvMessage::*read)(std::vector<Record>&), std::set<std::string>* names) {
  for (const Record& record : ListOf(msg, read)) names->insert(QuvResourceKey(record));
}

// Drops from `report` the findings of the list `key` that `names` names, as
// `written` (the report read back) lists them.
template <typename Record>
size_t DropNamed(QuvMessage& written, int (QuvMessage::*read)(std::vector<Record>&), const char* key,
                 const std::set<std::string>& names, QuvMessage* report, size_t* left) {
  const std::vector<Record> findings = ListOf(written, read);
  std::vector<size_t> named;
  for (size_t i = 0; i < findings.size(); ++i) {
    if (names.count(QuvResourceKey(findings[i])) != 0) named.push_back(i);
  }
  *left += named.empty() ? findings.size() : report->dropWritten(key, named);
  return named.size();
}

bool NoneNamed(const QuvResourceNames& names) {
  for (const std::set<std::string>& kind : names) {
    if (!kind.empty()) return false;
  }
  return true;
}

}  // namespace

QuvResourceNames QuvResourcesNamedBy(void* msg, bool storage_only) {
  QuvMessage& request = *static_cast<QuvMessage*>(msg);
  QuvResourceNames names;
  NameAll(request, &QuvMessage::praseStorageInfo, &names[QUV_AGENT_RES_TYPE_STORAGE]);
  if (storage_only) return names;
  NameAll(request, &QuvMessage::praseNicInfo, &names[QUV_AGENT_RES_TYPE_NIC]);
  NameAll(request, &QuvMessage::praseServiceInfo, &names[QUV_AGENT_RES_TYPE_SERVICE]);
  NameAll(request, &QuvMessage::praseIscsiInfo, &names[QUV_AGENT_RES_TYPE_ISCSI]);
  return names;
}

size_t QuvDropFindingsOf(const QuvResourceNames& names, QuvMessage* report, size_t* left) {
  *left = 0;
  if (NoneNamed(names)) return 0;
  // Read back as the server reads it, so that a finding is named by the very
  // reader and rule that name a request's resources.
  QuvMessage written;
  written.pushMessage(report->quvagentGetWriteString());
  return DropNamed(written, &QuvMessage::praseNicInfo, "net", names[QUV_AGENT_RES_TYPE_NIC], report, left) +
         DropNamed(written, &QuvMessage::praseServiceInfo, "service", names[QUV_AGENT_RES_TYPE_SERVICE], report,
                   left) +
         DropNamed(written, &QuvMessage::praseStorageInfo, "storage", names[QUV_AGENT_RES_TYPE_STORAGE], report,
                   left) +
         DropNamed(written, &QuvMessage::praseIscsiInfo, "iscsi_info", names[QUV_AGENT_RES_TYPE_ISCSI], report,
                   left);
}

QuvWalkRegistry::Walk::Walk(QuvWalkRegistry* registry, void* msg, Kind kind)
    : _registry(registry),
      _id(registry->Begin(QuvResourcesNamedBy(msg, kind == kVolume))),
      _pauses(kind == kStartOrStop) {
  if (_pauses) ++_registry->_pausing;
}

QuvWalkRegistry::Walk::~Walk() {
  if (_pauses) --_registry->_pausing;
  _registry->End(_id);
}

uint64_t QuvWalkRegistry::Begin(QuvResourceNames names) {
  std::lock_guard<std::mutex> hold(_lock);
  const uint64_t id = ++_clock;
  _walks[id].names = std::move(names);
  ++_running;
  return id;
}

void QuvWalkRegistry::End(uint64_t id) {
  std::lock_guard<std::mutex> hold(_lock);
  --_running;
  _walks[id].ended = ++_clock;
  Prune();
}

uint64_t QuvWalkRegistry::OpenPass() {
  std::lock_guard<std::mutex> hold(_lock);
  const uint64_t opened = ++_clock;
  _passes.insert(opened);
  return opened;
}

QuvResourceNames QuvWalkRegistry::ClosePass(uint64_t pass) {
  std::lock_guard<std::mutex> hold(_lock);
  QuvResourceNames overlapped;
  for (const auto& walk : _walks) {
    if (walk.second.ended != 0 && walk.second.ended < pass) continue;
    for (size_t kind = 0; kind < overlapped.size(); ++kind) {
      overlapped[kind].insert(walk.second.names[kind].begin(), walk.second.names[kind].end());
    }
  }
  auto open = _passes.find(pass);
  if (open != _passes.end()) _passes.erase(open);
  Prune();
  return overlapped;
}

void QuvWalkRegistry::Prune() {
  for (auto it = _walks.begin(); it != _walks.end();) {
    const uint64_t ended = it->second.ended;
    if (ended != 0 && (_passes.empty() || ended < *_passes.begin())) {
      it = _walks.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quv
