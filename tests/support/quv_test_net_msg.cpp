/*
 * Builds and reads the JSON "net" lists of virtual-IP control messages with JsonCpp: NetEntry
 * makes a record, NetRequest renders records into a request, and ReplyNet parses a reply back into
 * records, so a test can round-trip a list.
 */
#include "quv_test_net_msg.h"

#include <json/json.h>

#include <memory>
#include <sstream>

namespace quvtest {

QuvNetInfo NetEntry(const std::string& mac, const std::string& ip, const std::string& mask,
                    const std::string& gateway, uint32_t expected_status) {
  QuvNetInfo nic;
  nic.mac = mac;
  nic.ip = ip;
  nic.mask = mask;
  nic.gateway = gateway;
  nic.expected_status = expected_status;
  // Starts as unknown; ReplyNet overwrites it from the reply after building the record.
  nic.cur_status = HA_RES_STATUS_UNKOWN;
  return nic;
}

std::string NetRequest(int control_code, const std::vector<QuvNetInfo>& list) {
  Json::Value root(Json::objectValue);
  root["control_type"] = 4;
  root["control_code"] = control_code;
  Json::Value net(Json::arrayValue);
  for (const QuvNetInfo& nic : list) {
    Json::Value e(Json::objectValue);
    e["mac"] = nic.mac;
    e["ip"] = nic.ip;
    e["mask"] = nic.mask;
    e["gateway"] = nic.gateway;
    e["expected_status"] = static_cast<int>(nic.expected_status);
    e["cur_status"] = static_cast<int>(nic.cur_status);
    net.append(e);
  }
  root["net"] = net;
  Json::StreamWriterBuilder builder;
  return Json::writeString(builder, root);
}

bool ReplyNet(const std::string& reply, std::vector<QuvNetInfo>& list, bool& is_null) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(reply.data(), reply.data() + reply.size(), &root, &errors)) return false;
  const Json::Value& net = root["net"];
  // A missing "net" key reads as null too.
  is_null = net.isNull();
  list.clear();
  // Any other non-array value, such as an object or a string, gives false; a null gives true with
  // an empty list.
  if (!net.isArray()) return is_null;
  for (const Json::Value& e : net) {
    QuvNetInfo nic = NetEntry(e["mac"].asString(), e["ip"].asString(), e["mask"].asString(),
                              e["gateway"].asString(), e["expected_status"].asUInt());
    nic.cur_status = e["cur_status"].asUInt();
    list.push_back(nic);
  }
  return true;
}

}  // namespace quvtest
