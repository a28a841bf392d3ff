// The registry of walks: which walks a periodic pass overlapped, the resources
// a request names, and the findings a report loses to them.
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quv_agent_walks.h"
#include "quv_message.h"

namespace {

using quv::QuvResourceNames;
using quv::QuvWalkRegistry;

std::unique_ptr<QuvMessage> Request(const std::string& text) {
  std::unique_ptr<QuvMessage> msg(new QuvMessage());
  msg->pushMessage(text);
  return msg;
}

// A start of one virtual IP.
std::unique_ptr<QuvMessage> StartOf(const std::string& ip) {
  return Request("{\"control_type\":4,\"control_code\":9,\"net\":[{\"ip\":\"" + ip + "\"}]}");
}

std::vector<std::string> NetsOf(const QuvResourceNames& names) {
  const std::set<std::string>& nets = names[quv::QUV_AGENT_RES_TYPE_NIC];
  return std::vector<std::string>(nets.begin(), nets.end());
}

// A walk begins and ends at these points of one pass.
enum When { kBeforeOpen, kWhileOpen, kAfterClose };

struct OverlapCase {
  const char* what;
  When begins;
  When ends;  // kAfterClose: still running when the pass closes
  bool named;
};

TEST(QuvWalkRegistry, APassNamesWhatEveryWalkThatRanDuringItNames) {
  const OverlapCase cases[] = {
      {"ended before the pass", kBeforeOpen, kBeforeOpen, false},
      {"running when it opened, ended during it", kBeforeOpen, kWhileOpen, true},
      {"running through the whole pass", kBeforeOpen, kAfterClose, true},
      {"begun and ended during it", kWhileOpen, kWhileOpen, true},
      {"begun during it, still running at its end", kWhileOpen, kAfterClose, true},
  };
  for (const OverlapCase& c : cases) {
    SCOPED_TRACE(c.what);
    QuvWalkRegistry registry;
    std::unique_ptr<QuvMessage> first = StartOf("192.0.2.1"), second = StartOf("192.0.2.2");
    std::unique_ptr<QuvWalkRegistry::Walk> walk;
    uint64_t pass = 0;
    for (When now : {kBeforeOpen, kWhileOpen}) {
      if (c.begins == now) walk.reset(new QuvWalkRegistry::Walk(&registry, first.get(), QuvWalkRegistry::kStartOrStop));
      if (c.ends == now) walk.reset();
      if (now == kBeforeOpen) pass = registry.OpenPass();
    }
    const QuvResourceNames named = registry.ClosePass(pass);
    EXPECT_EQ(c.named ? std::vector<std::string>{"192.0.2.1"} : std::vector<std::string>{}, NetsOf(named));
    walk.reset();
    // A walk after the pass belongs to no pass, and nothing is kept for one.
    QuvWalkRegistry::Walk later(&registry, second.get(), QuvWalkRegistry::kStartOrStop);
    const uint64_t next = registry.OpenPass();
    EXPECT_EQ(std::vector<std::string>{"192.0.2.2"}, NetsOf(registry.ClosePass(next)));
  }
}

TEST(QuvWalkRegistry, OnlyStartsAndStopsPauseTheChecks) {
  QuvWalkRegistry registry;
  std::unique_ptr<QuvMessage> msg = StartOf("192.0.2.1");
  {
    QuvWalkRegistry::Walk volume(&registry, msg.get(), QuvWalkRegistry::kVolume);
    EXPECT_EQ(1, registry.Running());
    EXPECT_EQ(0, registry.Pausing());
    {
      QuvWalkRegistry::Walk start(&registry, msg.get(), QuvWalkRegistry::kStartOrStop);
      QuvWalkRegistry::Walk stop(&registry, msg.get(), QuvWalkRegistry::kStartOrStop);
      EXPECT_EQ(3, registry.Running());
      EXPECT_EQ(2, registry.Pausing());
    }
    EXPECT_EQ(0, registry.Pausing());
  }
  EXPECT_EQ(0, registry.Running());
}

const char kStart[] =
    "{\"control_type\":4,\"control_code\":9,"
    "\"net\":[{\"ip\":\"192.0.2.1\",\"expected_status\":1},{\"ip\":\"192.0.2.2\",\"expected_status\":1}],"
    "\"service\":[{\"servicename\":\"web\",\"subservice\":[{\"sub_service_name\":\"a\"}]}],"
    "\"storage\":[{\"serial_id\":\"DISK-A\",\"disk_name\":\"sdq\",\"vol_list\":[]}],"
    "\"iscsi_info\":[{\"iqn\":\"iqn.t1\",\"socket\":3260}]}";

// The names are those the managers' task lists go by: address, service name,
// serial id, target name.
TEST(QuvWalkRegistry, ARequestNamesItsResourcesAsTheManagersNameTheirEntries) {
  std::unique_ptr<QuvMessage> start = Request(kStart);
  QuvResourceNames named = quv::QuvResourcesNamedBy(start.get(), false);
  EXPECT_EQ((std::set<std::string>{"192.0.2.1", "192.0.2.2"}), named[quv::QUV_AGENT_RES_TYPE_NIC]);
  EXPECT_EQ((std::set<std::string>{"web"}), named[quv::QUV_AGENT_RES_TYPE_SERVICE]);
  EXPECT_EQ((std::set<std::string>{"DISK-A"}), named[quv::QUV_AGENT_RES_TYPE_STORAGE]);
  EXPECT_EQ((std::set<std::string>{"iqn.t1"}), named[quv::QUV_AGENT_RES_TYPE_ISCSI]);
  // A volume request acts on its disks alone.
  QuvWalkRegistry registry;
  const uint64_t pass = registry.OpenPass();
  { QuvWalkRegistry::Walk volume(&registry, start.get(), QuvWalkRegistry::kVolume); }
  named = registry.ClosePass(pass);
  EXPECT_TRUE(named[quv::QUV_AGENT_RES_TYPE_NIC].empty());
  EXPECT_TRUE(named[quv::QUV_AGENT_RES_TYPE_SERVICE].empty());
  EXPECT_TRUE(named[quv::QUV_AGENT_RES_TYPE_ISCSI].empty());
  EXPECT_EQ((std::set<std::string>{"DISK-A"}), named[quv::QUV_AGENT_RES_TYPE_STORAGE]);
  // A list its manager cannot read names nothing; the others still do.
  std::unique_ptr<QuvMessage> bad = Request("{\"net\":[7],\"storage\":[{\"serial_id\":\"DISK-B\"}]}");
  named = quv::QuvResourcesNamedBy(bad.get(), false);
  EXPECT_TRUE(named[quv::QUV_AGENT_RES_TYPE_NIC].empty());
  EXPECT_EQ((std::set<std::string>{"DISK-B"}), named[quv::QUV_AGENT_RES_TYPE_STORAGE]);
}

// The findings of the named resources leave the report; every other finding
// stays exactly as its manager wrote it, and a list left empty is null.
TEST(QuvWalkRegistry, AReportLosesTheFindingsOfTheNamedResourcesOnly) {
  std::unique_ptr<QuvMessage> start = Request(kStart);
  QuvMessage report;
  report.quvagentInitMsg(2, 0);
  std::vector<QuvNetInfo> nets(3);
  nets[0].ip = "192.0.2.1";
  nets[1].ip = "192.0.2.3";
  nets[2].ip = "192.0.2.2";
  for (QuvNetInfo& nic : nets) nic.cur_status = 2;
  report.writeNicInfo(nets);
  std::vector<QuvStorageInfo> disks(1);
  disks[0].serial_id = "DISK-A";
  report.writeStorageInfo(disks);
  std::vector<QuvIScsiTgtInfo> targets(1);
  targets[0].targetIQN = "iqn.t2";
  report.writeIscsiInfo(targets);

  size_t left = 0;
  EXPECT_EQ(3u, quv::QuvDropFindingsOf(quv::QuvResourcesNamedBy(start.get(), false), &report, &left));
  EXPECT_EQ(2u, left);
  Json::Value sent;
  Json::Reader().parse(report.quvagentGetWriteString(), sent);
  ASSERT_EQ(1u, sent["net"].size()) << sent;
  EXPECT_EQ("192.0.2.3", sent["net"][0]["ip"].asString());
  EXPECT_EQ(2, sent["net"][0]["cur_status"].asInt());
  EXPECT_TRUE(sent.isMember("storage") && sent["storage"].isNull()) << sent;
  ASSERT_EQ(1u, sent["iscsi_info"].size()) << sent;
  EXPECT_EQ(2, sent["control_type"].asInt());

  // Nothing named: the report stays as it is.
  const std::string before = report.quvagentGetWriteString();
  EXPECT_EQ(0u, quv::QuvDropFindingsOf(QuvResourceNames(), &report, &left));
  EXPECT_EQ(before, report.quvagentGetWriteString());
}

}  // namespace
