// Every reader of the control messages from the HA server on one text: the
// head, the four resource lists, the script pairs, the quorum-disk fields,
// the server-side readers, then the reply writers on what was read and the
// log's rendering (which must hide every script text).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "quv_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  QuvMessage message;
  message.pushMessage(text);
  message.praseCtrlMsgHead();
  message.quvagentInitMsg();
  std::vector<QuvNetInfo> nets;
  std::vector<QuvServiceInfo> services;
  std::vector<QuvServiceInfo> scripts;
  std::vector<QuvStorageInfo> disks;
  std::vector<QuvIScsiTgtInfo> targets;
  QuvQdiskInfo qdisk;
  std::string serial;
  message.praseNicInfo(nets);
  message.praseServiceInfo(services);
  message.praseScriptInfo(scripts);
  message.praseStorageInfo(disks);
  message.praseIscsiInfo(targets);
  message.praseQdiskInfo(&qdisk);
  message.praseQdiskCheckInfo(serial);
  QUVClientInfo client;
  QuvHostBasicInfo host;
  int result = 0;
  std::string master, slave;
  std::vector<QuvServiceInfo> queried;
  message.QUVClientInfoMsgParase(&client);
  message.QUVCliResSerControlMsgParase(&result);
  message.QUVClientCommomInfoMsgParase(&host);
  message.QUVClientConnectIpInfoMsgParase(&master, &slave);
  message.QUVCliResSerQuerySDSSStatusMsgParase(queried);

  message.writeNicInfo(nets);
  message.writeServiceInfo(services);
  message.writeStorageInfo(disks);
  message.writeIscsiInfo(targets);
  message.quvagentAddErrorCode(0);
  message.quvagentGetWriteString();
  const std::string shown = message.getShowMessageText();
  for (const QuvServiceInfo& pair : scripts) {
    if (pair.script.size() >= 16 && shown.find(pair.script) != std::string::npos) {
      quvfuzz::Contradiction("a script text reached the log rendering");
    }
  }
  return 0;
}
