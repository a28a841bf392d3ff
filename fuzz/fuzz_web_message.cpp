// The message readers that the agent itself does not call, on any text: the
// readers of the web console's requests (task definitions, clusters, quorum
// disks, switching, recovery), the host-record readers and both spellings of
// the control head; and the server's framing of a text. A reader that fails
// must leave the caller's records as they were; the list readers keep their
// documented shapes (names, priorities, access paths); the whole-task reader
// must read what its five part readers read on their own; and a framed text
// must come back byte for byte behind its headers.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "fuzz_support.h"
#include "quv_message.h"

namespace {

// Placed in the first record of every list and in the text values handed to the readers, so a
// check can tell whether a reader touched what the caller already held.
const char kMark[] = "quvfuzz-sentinel";

// Records as text, for comparing lists.
std::string Text(const QuvStorageInfo& d) {
  // Fields are joined with 0x1f and volumes with 0x1e, so two disk texts are equal only when every
  // listed field matches in the same order, volumes and access paths included.
  std::string t = d.disk_name + '\x1f' + d.serial_id + '\x1f' + std::to_string(d.mirror_flag) + '\x1f' +
                  std::to_string(d.is_mirror_iscsi);
  for (const QuvVolumeInfo& v : d.vol_list) {
    t += '\x1e' + std::to_string(v.vol_id) + '\x1f' + std::to_string(v.offset) + '\x1f' + v.vol_name;
    for (const std::string& p : v.access_path) t += '\x1f' + p;
  }
  return t;
}
// Sub-services follow their service in list order, so two services compare equal only with the
// same sub-services in the same order.
std::string Text(const QuvServiceInfo& s) {
  std::string t = s.service_name + '\x1f' + s.script + '\x1f' + std::to_string(s.is_selfdefine) + '\x1f' +
                  std::to_string(s.priority);
  for (const QuvSubServiceInfo& sub : s.sub_service_list) {
    t += '\x1e' + sub.sub_service_name + '\x1f' + std::to_string(sub.priority);
  }
  return t;
}
std::string Text(const QuvNetInfo& n) { return n.mac + '\x1f' + n.ip + '\x1f' + n.mask + '\x1f' + n.gateway; }
std::string Text(const QUVTaskClientInfo& c) {
  return c.uuid + '\x1f' + c.mac + '\x1f' + std::to_string(c.priority) + '\x1f' + std::to_string(c.is_main) + '\x1f' +
         std::to_string(c.status) + '\x1f' + std::to_string(c.mirror_flag);
}

// Turning a list into texts lets two lists be compared with one vector comparison, which also
// checks length and order.
template <typename Record>
std::vector<std::string> Texts(const std::vector<Record>& list) {
  std::vector<std::string> out;
  for (const Record& r : list) out.push_back(Text(r));
  return out;
}

// A list that holds only the caller's own first record.
template <typename Record>
bool OnlyMark(const std::vector<Record>& list, const std::string& mark_text) {
  // True only for a one-record list whose record still reads as the mark, that is, when a reader
  // appended nothing.
  return list.size() == 1 && Text(list[0]) == mark_text;
}

template <typename Record>
void CheckKeptOnFailure(const std::vector<Record>& list, const Record& mark, bool failed) {
  // Whatever the result, the first record must still read as the mark; a reader may only append
  // behind it, and on failure it may not even do that.
  if (list.empty() || Text(list[0]) != Text(mark)) quvfuzz::Contradiction("a reader changed the caller's record");
  if (failed && !OnlyMark(list, Text(mark))) quvfuzz::Contradiction("a failed reader appended records");
}

// Results and outputs of the five part readers, kept together so the whole-task reader can be
// compared with them field by field.
struct WebLists {
  int storage_rc = 0, config_rc = 0, service_rc = 0, nic_rc = 0, client_rc = 0;
  std::vector<QuvStorageInfo> storage;
  QuvTaskConfigInfo config;
  std::vector<QuvServiceInfo> services;
  std::vector<QuvNetInfo> nics;
  std::vector<QUVTaskClientInfo> clients;
};

// The five parts of a task definition, each read on its own.
WebLists ReadParts(QuvMessage& m) {
  WebLists w;
  w.storage_rc = m.praseWebStorageInfo(w.storage);
  w.config_rc = m.praseWebTaskConfigInfo(w.config);
  w.service_rc = m.praseWebServiceInfo(w.services);
  w.nic_rc = m.praseWebNicInfo(w.nics);
  // The member reader takes the mirror flag that the configuration reader has just read, so the
  // configuration must be read first; if that read fails, the flag keeps whatever a fresh
  // configuration record holds.
  w.client_rc = m.praseWebTaskClientInfo(w.config.mirror_flag != 0, w.clients);
  return w;
}

void CheckWebLists(QuvMessage& m) {
  // Each list reader is called on a list that already holds a marked record; the check covers the
  // result code, the mark's survival and the shape of each appended record.
  QuvStorageInfo disk_mark;
  disk_mark.disk_name = kMark;
  std::vector<QuvStorageInfo> disks = {disk_mark};
  const int storage_rc = m.praseWebStorageInfo(disks);
  // The storage reader may also answer 1; only 250 is treated as failure, so a result of 1 may
  // append records just as 0 does.
  if (storage_rc != 0 && storage_rc != 1 && storage_rc != 250) quvfuzz::Contradiction("storage reader result");
  CheckKeptOnFailure(disks, disk_mark, storage_rc == 250);
  // Index 0 is the mark, so only records appended from index 1 on are checked.
  for (size_t i = 1; i < disks.size(); ++i) {
    if (disks[i].is_mirror_iscsi != 0) quvfuzz::Contradiction("a web disk marked as mirrored over iSCSI");
    for (const QuvVolumeInfo& v : disks[i].vol_list) {
      if (v.access_path.empty()) quvfuzz::Contradiction("a web volume without an access path was kept");
    }
  }

  QuvServiceInfo svc_mark;
  svc_mark.service_name = kMark;
  std::vector<QuvServiceInfo> services = {svc_mark};
  const int service_rc = m.praseWebServiceInfo(services);
  if (service_rc != 0 && service_rc != 250) quvfuzz::Contradiction("service reader result");
  CheckKeptOnFailure(services, svc_mark, service_rc == 250);
  for (size_t i = 1; i < services.size(); ++i) {
    const QuvServiceInfo& s = services[i];
    // Priorities must be at least 1 and strictly rising in list order. The first appended service
    // (index 1) is not compared with the mark, so priorities 1, 3, 4 pass while 2, 2 fail.
    if (s.service_name.empty() || s.priority < 1 || (i > 1 && s.priority <= services[i - 1].priority)) {
      quvfuzz::Contradiction("a web service without a name or out of order");
    }
    // The loop starts at the mark, so a service named like the mark also counts as listed twice.
    for (size_t j = 0; j < i; ++j) {
      if (services[j].service_name == s.service_name) quvfuzz::Contradiction("a web service listed twice");
    }
    // Sub-services of each service follow the same rule: a name, a priority of 1 or more, strictly
    // rising.
    for (size_t k = 0; k < s.sub_service_list.size(); ++k) {
      const QuvSubServiceInfo& sub = s.sub_service_list[k];
      if (sub.sub_service_name.empty() || sub.priority < 1 ||
          (k > 0 && sub.priority <= s.sub_service_list[k - 1].priority)) {
        quvfuzz::Contradiction("a web sub-service without a name or out of order");
      }
    }
  }

  QuvNetInfo nic_mark;
  nic_mark.ip = kMark;
  std::vector<QuvNetInfo> nics = {nic_mark};
  const int nic_rc = m.praseWebNicInfo(nics);
  if (nic_rc != 0 && nic_rc != 250) quvfuzz::Contradiction("address reader result");
  CheckKeptOnFailure(nics, nic_mark, nic_rc == 250);

  // The member reader runs once without and once with mirroring, so both values of the flag it
  // copies onto the main member are checked.
  for (bool mirror : {false, true}) {
    QUVTaskClientInfo client_mark;
    client_mark.uuid = kMark;
    std::vector<QUVTaskClientInfo> clients = {client_mark};
    const int rc = m.praseWebTaskClientInfo(mirror, clients);
    if (rc != 0 && rc != 250) quvfuzz::Contradiction("member reader result");
    CheckKeptOnFailure(clients, client_mark, rc == 250);
    // Non-main members are numbered 2, 3 and so on in list order, while the main member holds 1
    // and the given flag. next advances only on a non-main member, because the conditional
    // evaluates just one branch. With mirroring, main, other, other must read as priorities 1, 2,
    // 3 and flags 1, 0, 0.
    int next = 2;
    for (size_t i = 1; i < clients.size(); ++i) {
      const QUVTaskClientInfo& c = clients[i];
      const bool ok = c.status == 0 && (c.is_main ? c.priority == 1 && c.mirror_flag == (mirror ? 1 : 0)
                                                  : c.priority == next++ && c.mirror_flag == 0);
      if (!ok) quvfuzz::Contradiction("a task member's priority or mirror flag breaks the numbering");
    }
  }
  QUVTaskClientInfo slave_mark;
  slave_mark.uuid = kMark;
  std::vector<QUVTaskClientInfo> slaves = {slave_mark};
  const bool slave_ok = m.QUVCHATaskSlaveClientPrase(slaves);
  CheckKeptOnFailure(slaves, slave_mark, !slave_ok);
  for (size_t i = 1; i < slaves.size(); ++i) {
    // With the mark at index 0, the record at index i must have priority i + 1: the first slave
    // gets 2 and the next 3, and none may be main or mirrored.
    if (slaves[i].priority != static_cast<int32_t>(i) + 1 || slaves[i].is_main || slaves[i].mirror_flag != 0) {
      quvfuzz::Contradiction("a slave member out of its numbering");
    }
  }
}

// Any exception the JSON reader throws counts as unparsable text, like a false result; error
// messages are not collected.
bool Parse(const std::string& text, Json::Value* root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  try {
    return reader->parse(text.data(), text.data() + text.size(), root, nullptr);
  } catch (const std::exception&) {
    return false;
  }
}

// A member that reads as text: missing, or a scalar.
bool Readable(const Json::Value& root, const char* key) {
  // A text that is not an object has no members, so only a null root counts as readable. Indexing
  // a const object with a missing key yields a null value, which is neither array nor object, so a
  // missing member passes.
  if (!root.isObject()) return root.isNull();
  const Json::Value& v = root[key];
  return !v.isArray() && !v.isObject();
}

// The whole-task reader against its parts read on their own, on a fresh object.
void CheckWholeTask(const std::string& text) {
  // Separate message objects keep the part readers and the whole-task reader from seeing each
  // other's state, while both start from the same text.
  QuvMessage parts_msg;
  parts_msg.pushMessage(text);
  const WebLists parts = ReadParts(parts_msg);
  QUVTaskInfo head_only;
  QUVTaskUserInfo user_only;
  const bool head_ok = parts_msg.QUVCHATaskBasicMsgParase(head_only, user_only);

  QuvMessage m;
  m.pushMessage(text);
  QUVTaskInfo task;
  task.task_name = kMark;
  QUVTaskUserInfo user;
  QuvTaskDetailInfo detail;
  std::vector<QUVTaskClientInfo> clients;
  const bool ok = m.QUVCHATaskMsgParase(task, user, detail, clients);
  const bool parts_ok = parts.storage_rc == 0 && parts.config_rc == 0 && parts.service_rc == 0 &&
                        parts.nic_rc == 0 && parts.client_rc == 0;
  // Its head also holds two values that the basic reader does not read.
  Json::Value root;
  // The whole reader must succeed exactly when the basic head reads, the text parses as JSON with
  // both extra members readable, and all five part readers returned 0.
  const bool head_read = head_ok && Parse(text, &root) && Readable(root, "fault_switch_mode") &&
                         Readable(root, "storage_uuid");
  if (ok != (head_read && parts_ok)) quvfuzz::Contradiction("the whole task reads otherwise than its parts");
  if (!head_read) {
    // When the head cannot be read, the task name set before the call must survive whether or not
    // the whole reader reported success.
    if (task.task_name != kMark) quvfuzz::Contradiction("an unreadable task definition changed the task record");
    return;
  }
  // Once the head reads, the task name and cluster id must match the basic reader's, and the
  // detail must carry the same name and the stopped status, even if a part failed.
  if (task.task_name != head_only.task_name || task.cluster_id != head_only.cluster_id ||
      detail.task_name != task.task_name || detail.status != QUV_TASK_STOPED) {
    quvfuzz::Contradiction("the task head reads otherwise than on its own");
  }
  if (!ok) return;
  // Only on full success must every list equal the one its part reader produced alone; the
  // configuration is compared only by its mirror flag.
  if (Texts(detail.storageinfo_list) != Texts(parts.storage) ||
      detail.config_info.mirror_flag != parts.config.mirror_flag ||
      Texts(detail.serviceinfo_list) != Texts(parts.services) || Texts(detail.nicinfo_list) != Texts(parts.nics) ||
      Texts(clients) != Texts(parts.clients)) {
    quvfuzz::Contradiction("a part of the whole task reads otherwise than on its own");
  }
}

// The single-value readers: a false result leaves the caller's values alone.
void CheckValueReaders(QuvMessage& m) {
  // A value no reader is expected to produce; any other value after a false result means the
  // reader wrote before failing.
  const int kUnset = -12345;
  int n = kUnset;
  std::string a = kMark, b = kMark;
  std::vector<std::string> uuids = {kMark};
  if (!m.QUVCHATaskSwitchModeMsgParase(n) && n != kUnset) quvfuzz::Contradiction("switch mode changed on failure");
  n = kUnset;
  if (!m.QUVTaskMsgParaseTaskID(n) && n != kUnset) quvfuzz::Contradiction("task id changed on failure");
  n = kUnset;
  if (!m.QUVManualSwitchMsgParase(&n, a, b) && (n != kUnset || a != kMark || b != kMark)) {
    quvfuzz::Contradiction("a manual switch changed its values on failure");
  }
  a = kMark;
  n = kUnset;
  const bool created = m.QUVCreateClusterMsgParase(a, uuids, b, n);
  // The uuid list starts with the mark. On success a reader may append behind it; on failure the
  // list, name and number must all be unchanged, and b is not checked.
  if (uuids.empty() || uuids[0] != kMark || (!created && (uuids.size() != 1 || a != kMark || n != kUnset))) {
    quvfuzz::Contradiction("a cluster creation changed its values on failure");
  }
  uuids = {kMark};
  n = kUnset;
  const bool added = m.QUVAddHostsToClusterMsgParase(n, uuids, b);
  if (uuids.empty() || uuids[0] != kMark || (!added && (uuids.size() != 1 || n != kUnset))) {
    quvfuzz::Contradiction("adding hosts changed its values on failure");
  }
  // A fresh marked list lets removal be compared with adding on the same text: the same result and
  // the same uuid list.
  std::vector<std::string> again = {kMark};
  n = kUnset;
  if (m.QUVDelHostsFromClusterMsgParase(n, again, b) != added || again != uuids) {
    quvfuzz::Contradiction("removing hosts reads otherwise than adding them");
  }
  QuvTaskRecoveryCdpInfo recovery;
  recovery.task_name = kMark;
  const int rc = m.QUVMsgPraseRecoverTaskMsg(recovery);
  // The recovery reader answers 0 or 250; on 250 the task name must still be the mark and no
  // volumes may have been added.
  if ((rc != 0 && rc != 250) || (rc == 250 && (recovery.task_name != kMark || !recovery.vol_list.empty()))) {
    quvfuzz::Contradiction("a recovery request changed its record on failure");
  }
  QUVTaskUserInfo user;
  user.user_name = kMark;
  if (!m.QUVMsgUserInfoParase(user) && user.user_name != kMark) quvfuzz::Contradiction("user changed on failure");
  n = kUnset;
  // The remaining readers only run on the text; their results and outputs are not checked.
  m.QUVRefreshClusterMsgParase(&n);
  m.QUVGetClusterid(n);
  m.QuvGetMsgUserUUID(a);
  m.QuvGetClusterName(a);
  m.QUVSTaskStartMsgParase(&n);
  m.QUVSTaskStopMsgParase(&n);
  m.QUVSetQDiskMsgParase(a, b);
  m.QUVDeleteClusterMsgParase(n, b);
}

// The readers of host records and heads.
void CheckHostReaders(QuvMessage& m) {
  QuvCtrlMessageHead head;
  // Each reader starts from a marked record: a nonzero result must leave the mark in place, and a
  // failing list reader may not append.
  head.ctrl_type = -7;
  if (m.praseMsgHead(&head) != 0 && head.ctrl_type != -7) quvfuzz::Contradiction("head changed on failure");
  head.ctrl_type = -7;
  if (m.praseWebMsgHead(&head) != 0 && head.ctrl_type != -7) quvfuzz::Contradiction("web head changed on failure");
  std::vector<bl::BlServiceInfo> services(1);
  services[0].ServiceName = kMark;
  if (m.praseCtrlServiceInfo(services) != 0 && services.size() != 1) {
    quvfuzz::Contradiction("a failed service reader appended records");
  }
  // mount 0 runs the unmount reader and mount 1 the mount reader, under the same check: the first
  // disk's serial must survive any result.
  for (int mount = 0; mount < 2; ++mount) {
    std::vector<bl::BlSanDiskInfo> disks(1);
    disks[0].serial_id = kMark;
    const int rc = mount ? m.praseMountDiskInfo(&disks) : m.praseUmountDiskInfo(&disks);
    if (disks[0].serial_id != kMark || (rc != 0 && disks.size() != 1)) {
      quvfuzz::Contradiction("a failed disk reader changed the caller's list");
    }
  }
  bl::IPInfo ip;
  bl::GatewayInfo gateway;
  std::string mac = kMark;
  // A failing address reader must leave the mac text as the mark and the ip text empty.
  if (m.praseAddIpInfo(&ip, &gateway, mac) != 0 && (mac != kMark || !ip.ip.empty())) {
    quvfuzz::Contradiction("a failed address reader changed its values");
  }
  std::vector<QuvTaskNetFsClientInfo> shares(1);
  shares[0].host_ip = kMark;
  if (m.praseNetFsInfo(shares) != 0 && shares.size() != 1) quvfuzz::Contradiction("a failed share reader appended");
}

void CheckFraming(const uint8_t* data, size_t size) {
  char* framed = nullptr;
  int framed_len = -1;
  // Framing must succeed for any bytes, including none.
  if (!QuvMessage::QUVSerMsgHeadFormat(&framed, &framed_len, reinterpret_cast<const char*>(data),
                                       static_cast<int>(size))) {
    quvfuzz::Contradiction("a text could not be framed");
  }
  char* text = nullptr;
  QuvMessage::QUVSerMsgHeadTruncate(framed, &text);
  int32_t body_len = 0, type = 0, len = 0;
  // The header fields are copied out at fixed offsets, so the buffer's alignment does not matter;
  // values are compared in the machine's byte order.
  std::memcpy(&body_len, framed + 20, 4);
  std::memcpy(&type, framed + 24, 4);
  std::memcpy(&len, framed + 28, 4);
  // For a body of n bytes the frame must be n + 32 long, with the body starting at offset 32 and
  // the three fields reading n + 8, 2 and n; for 5 bytes that gives 37, 13, 2 and 5. memcmp is
  // skipped when size is 0, since data may then be a null pointer.
  if (framed_len != static_cast<int>(size) + 32 || text != framed + 32 || (size && std::memcmp(text, data, size)) ||
      body_len != static_cast<int32_t>(size) + 8 || type != 2 || len != static_cast<int32_t>(size)) {
    quvfuzz::Contradiction("a framed text does not come back behind its headers");
  }
  std::free(framed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is copied into a string because the bytes carry no terminator.
  const std::string text(reinterpret_cast<const char*>(data), size);
  // The list, value and host checks share this one message object; the whole-task check builds its
  // own.
  QuvMessage m;
  m.pushMessage(text);
  CheckWebLists(m);
  CheckWholeTask(text);
  CheckValueReaders(m);
  CheckHostReaders(m);
  CheckFraming(data, size);
  // Always returns 0; a broken rule is signalled only through quvfuzz::Contradiction.
  return 0;
}
