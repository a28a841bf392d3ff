// The quorum disk in the end-to-end tests, as the simulated HA server sees it:
// assigning a fixture disk to the running agent, and freezing it (its last
// path lost: the agent's heartbeat write blocks in the kernel until the thaw),
// and waiting for the agent's quorum-disk-abnormal report. Used on the test's
// own thread, inside the end-to-end machine (quv_test_e2e.h).
//
// A test that freezes a disk declares a ThawOnExit (quv_test_disks.h) after its
// AgentRun, so the disk is thawed before the run is killed and reaped.
#ifndef QUV_TEST_QDISK_E2E_H_
#define QUV_TEST_QDISK_E2E_H_

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "quv_hasim_qdisk.h"
#include "quv_hasim_server.h"
#include "quv_test_disks.h"
#include "quv_test_e2e.h"

namespace quvtest {

struct E2EQdisk {
  std::string name = "sdq";  // the fixture disk's kernel name
  std::string serial = "QD-E2E-FROZEN";
  uint64_t offset = 1024 * 1024;  // the quorum area's start on the disk, in bytes
  uint64_t sectors = 4096;
};

// Adds `qd` as a freezable fixture disk, assigns it to the agent (add quorum
// disk, request number `seq`, answered 0) and waits until its heartbeat has been
// written.
inline ::testing::AssertionResult AssignQdisk(DiskFixtures& disks, quv::QuvHaSimServer& server,
                                              const E2EQdisk& qd, uint64_t seq) {
  FixtureDisk disk = ScsiDisk(qd.name, qd.serial, "", qd.sectors);
  disk.freezable = true;
  if (!disks.Add(disk)) return ::testing::AssertionFailure() << "cannot add the fixture disk " << qd.name;
  const std::string add = ControlRequest(4, 3, ",\"serial_id\":\"" + qd.serial + "\",\"offset\":\"" +
                                                   std::to_string(qd.offset) + "\"");
  quv::QuvHaSimPacket reply;
  if (!server.Request(add, seq, std::chrono::seconds(30), &reply)) {
    return ::testing::AssertionFailure() << "no answer to " << add;
  }
  if (ParseJson(reply.Text())["error_code"].asInt() != 0) {
    return ::testing::AssertionFailure() << add << " -> " << reply.Text();
  }
  // Read through the disk's own image, which the freeze holds too: only before it.
  quv::QuvHaSimQdisk sectors(disks.ImageOf(qd.name), qd.offset);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  uint64_t counter = 0;
  while (!sectors.ReadHeartbeat(&counter) || counter < 1) {
    if (std::chrono::steady_clock::now() > until) {
      return ::testing::AssertionFailure() << "no heartbeat on " << qd.name << ": " << sectors.LastError();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ::testing::AssertionSuccess();
}

// AssignQdisk, then the disk is frozen.
inline ::testing::AssertionResult AssignFrozenQdisk(DiskFixtures& disks, quv::QuvHaSimServer& server,
                                                    const E2EQdisk& qd, uint64_t seq) {
  ::testing::AssertionResult assigned = AssignQdisk(disks, server, qd, seq);
  if (!assigned) return assigned;
  if (!disks.Freeze(qd.name)) return ::testing::AssertionFailure() << "cannot freeze " << qd.name;
  return ::testing::AssertionSuccess();
}

// The server's stop-all during a total outage: `server` stops (the agent's
// link goes down), the command with sequence `seq` is written on the quorum
// disk `qd` (assigned already), and the agent's answer to it is awaited for up
// to `limit_ms`; `result` gets it.
inline ::testing::AssertionResult StopAllThroughQdisk(DiskFixtures& disks, quv::QuvHaSimServer& server,
                                                      const E2EQdisk& qd, uint32_t seq, uint32_t* result,
                                                      int limit_ms = 60 * 1000) {
  quv::QuvHaSimQdisk qdisk(disks.ImageOf(qd.name), qd.offset);
  server.Stop();
  if (!qdisk.WriteCommand(seq, quv::kQuvHaSimQdiskStopAll)) {
    return ::testing::AssertionFailure() << "cannot write the stop-all: " << qdisk.LastError();
  }
  uint32_t answered = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  while (!qdisk.ReadAnswer(&answered, result) || answered != seq) {
    if (std::chrono::steady_clock::now() > until) {
      return ::testing::AssertionFailure() << "no answer to the stop-all " << seq;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ::testing::AssertionSuccess();
}

// The first quorum-disk-abnormal report (data message, control type 3) at
// record index `from` or later, parsed into *report.
inline bool WaitForQdiskReport(quv::QuvHaSimServer& server, std::chrono::milliseconds timeout, Json::Value* report,
                               size_t from = 0, size_t* index = nullptr) {
  quv::QuvHaSimPacket packet;
  const bool seen = server.WaitForPacket(
      [](const quv::QuvHaSimPacket& p) {
        if (!p.from_agent || p.MsgType() != 4) return false;
        const Json::Value v = ParseJson(p.Text());
        return v.isObject() && v["control_type"].asInt() == 3;
      },
      timeout, &packet, from);
  if (seen && report != nullptr) *report = ParseJson(packet.Text());
  if (seen && index != nullptr) *index = packet.index;
  return seen;
}

}  // namespace quvtest

#endif  // QUV_TEST_QDISK_E2E_H_
