// Framework client settings: loading the agent configuration file with each required
// key missing and each invalid value, and checking a ready record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>

#include "bf_client_config.h"

namespace {

using fw::BfClientConfig;
using Entries = std::map<std::string, std::string>;

Entries BaseEntries() {
  return {{"ServerIP", "10.0.0.1"},     {"ServerPort", "9000"},   {"ConnectionType", "1"},
          {"HeartBeatPeriod", "7"},     {"ConnectTimeout", "10"}, {"ReadTimeout", "6000"},
          {"WriteTimeout", "7000"},     {"ReadQueueSize", "100"}, {"WriteQueueSize", "200"},
          {"SendLimit", "5000"},        {"WorkThreadNum", "8"},   {"EnableCrypto", "1"},
          {"DoubleLinkFlag", "0"},      {"MasterIP", "192.168.1.5"}, {"MasterPort", "0"}};
}

// Turns the base into a double link by setting the flag and adding a slave address that differs
// from MasterIP. The other double-link cases start from here and break one field.
Entries DoubleLinkEntries() {
  Entries e = BaseEntries();
  e["DoubleLinkFlag"] = "1";
  e["SlaveIP"] = "192.168.2.5";
  e["SlavePort"] = "0";
  return e;
}

class ClientConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X characters in place, so the template must be a writable array.
    // Each test gets its own directory and never sees another test's file.
    char tmpl[] = "/tmp/quv_bfconf_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    _dir = tmpl;
  }
  // Removes the directory together with the configuration file written into it; the shell's result
  // is ignored.
  void TearDown() override { std::system(("rm -rf " + _dir).c_str()); }

  // Writes the entries and loads them; the captured standard error goes to *err.
  bool Load(const Entries& entries, BfClientConfig* conf, std::string* err) {
    // Truncates on every call, so a test that loads twice sees only its latest entries. The
    // entries come out in std::map order, sorted by key, not in the order BaseEntries lists them.
    std::ofstream out(_dir + "/quvagent.conf", std::ios::trunc);
    for (const auto& kv : entries) out << kv.first << " = " << kv.second << "\n";
    out.close();
    // Standard error is captured only around the load, so each message compared belongs to this
    // load alone.
    testing::internal::CaptureStderr();
    // Called without the reason argument; the form that also hands back the failure line is
    // exercised in NumbersOutsideTheirRangeFailNamingKeyAndFile.
    bool ok = fw::BfLoadClientConfig(_dir, "quvagent.conf", conf);
    *err = testing::internal::GetCapturedStderr();
    return ok;
  }

  std::string _dir;
};

TEST_F(ClientConfigTest, FullFileLoadsEveryField) {
  BfClientConfig conf;
  std::string err;
  ASSERT_TRUE(Load(BaseEntries(), &conf, &err)) << err;
  // A fully valid file prints nothing, not even the default-value notice that a missing SendLimit
  // produces.
  EXPECT_EQ("", err);
  EXPECT_EQ("10.0.0.1", conf.server_ip);
  EXPECT_EQ(9000, conf.server_port);
  // ConnectionType 1 in the file maps to the long connection type.
  EXPECT_EQ(fw::BF_CONN_TYPE_LONG, conf.conn_type);
  EXPECT_EQ(7, conf.heartbeat_period);
  EXPECT_EQ(10, conf.conn_timeout);
  EXPECT_EQ(6000, conf.read_timeout);
  EXPECT_EQ(7000, conf.write_timeout);
  EXPECT_EQ(100, conf.read_queue_size);
  EXPECT_EQ(200, conf.write_queue_size);
  EXPECT_EQ(5000u, conf.send_limit);
  EXPECT_EQ(8, conf.work_thread_num);
  EXPECT_EQ(1, conf.enable_crypto);
  EXPECT_EQ(0, conf.double_link_flag);
  EXPECT_EQ("192.168.1.5", conf.master_ip);
  EXPECT_EQ(0, conf.master_port);
  EXPECT_EQ("0.0.0.0", conf.slave_ip);
}

TEST_F(ClientConfigTest, EachRequiredKeyMissing) {
  const std::pair<const char*, const char*> required[] = {
      {"ServerIP", "load server ip failed"},
      {"ServerPort", "load server port failed"},
      {"ConnectionType", "load connection type failed"},
      {"HeartBeatPeriod", "load heartbeat period failed"},
      {"ConnectTimeout", "load connect timeout failed"},
      {"ReadTimeout", "load read timeout failed"},
      {"WriteTimeout", "load write timeout failed"},
      {"ReadQueueSize", "load read queue size failed"},
      {"WriteQueueSize", "load write queue size failed"},
      {"WorkThreadNum", "load working thread number failed"},
  };
  for (const auto& r : required) {
    SCOPED_TRACE(r.first);
    Entries e = BaseEntries();
    e.erase(r.first);
    BfClientConfig conf;
    std::string err;
    EXPECT_FALSE(Load(e, &conf, &err));
    // The message is searched for, not compared whole. The trailing newline keeps it from matching
    // as the start of a longer message.
    EXPECT_NE(std::string::npos, err.find(std::string("[BfClient::_LoadConf] ") + r.second + "\n")) << err;
  }
  // What was read before the failure stays in the record.
  Entries e = BaseEntries();
  // ServerPort and ConnectTimeout keep the file's values after the failure. read_timeout holds
  // 5000, which is not in the file, so the missing key leaves that field as the record held it.
  e.erase("ReadTimeout");
  BfClientConfig conf;
  std::string err;
  ASSERT_FALSE(Load(e, &conf, &err));
  EXPECT_EQ(9000, conf.server_port);
  EXPECT_EQ(10, conf.conn_timeout);
  EXPECT_EQ(5000, conf.read_timeout);
}

// Every case must load. check inspects the field the change touched, and message must equal the
// whole captured standard error, so only the missing SendLimit case may print anything.
TEST_F(ClientConfigTest, OptionalKeysFallBack) {
  struct Case {
    const char* name;
    std::function<void(Entries&)> change;
    std::function<void(const BfClientConfig&)> check;
    const char* message;  // printed on standard error, or empty
  } cases[] = {
      {"no SendLimit", [](Entries& e) { e.erase("SendLimit"); },
       [](const BfClientConfig& c) { EXPECT_EQ(0u, c.send_limit); },
       "[BfClient::_LoadConf] load sending limitation failed, set default value\n"},
      {"no EnableCrypto", [](Entries& e) { e.erase("EnableCrypto"); },
       [](const BfClientConfig& c) { EXPECT_EQ(0, c.enable_crypto); }, ""},
      {"no DoubleLinkFlag", [](Entries& e) { e.erase("DoubleLinkFlag"); },
       [](const BfClientConfig& c) { EXPECT_EQ(0, c.double_link_flag); }, ""},
      {"DoubleLinkFlag without a number is a single link", [](Entries& e) { e["DoubleLinkFlag"] = "abc"; },
       [](const BfClientConfig& c) { EXPECT_EQ(0, c.double_link_flag); }, ""},
      {"DoubleLinkFlag read up to its first non-digit", [](Entries& e) { e["DoubleLinkFlag"] = "0x1"; },
       [](const BfClientConfig& c) { EXPECT_EQ(0, c.double_link_flag); }, ""},
      {"no MasterIP", [](Entries& e) { e.erase("MasterIP"); },
       [](const BfClientConfig& c) { EXPECT_EQ("0.0.0.0", c.master_ip); }, ""},
      {"empty MasterIP", [](Entries& e) { e["MasterIP"] = ""; },
       [](const BfClientConfig& c) { EXPECT_EQ("0.0.0.0", c.master_ip); }, ""},
      {"no MasterPort", [](Entries& e) { e.erase("MasterPort"); },
       [](const BfClientConfig& c) { EXPECT_EQ(0, c.master_port); }, ""},
      {"negative SlavePort without double link is never read", [](Entries& e) { e["SlavePort"] = "-1"; },
       [](const BfClientConfig& c) { EXPECT_EQ(0, c.slave_port); }, ""},
      {"number with blanks around it", [](Entries& e) { e["WorkThreadNum"] = " 12 "; },
       [](const BfClientConfig& c) { EXPECT_EQ(12, c.work_thread_num); }, ""},
      {"double link, no SlavePort", [](Entries& e) {
         // Assigning replaces the whole map, so the copy of BaseEntries made by the loop is
         // discarded for this case.
         e = DoubleLinkEntries();
         e.erase("SlavePort");
       },
       [](const BfClientConfig& c) {
         // SlavePort falls back to 0 when missing, while SlaveIP stays required, as InvalidValues
         // shows.
         EXPECT_EQ(1, c.double_link_flag);
         EXPECT_EQ("192.168.2.5", c.slave_ip);
         EXPECT_EQ(0, c.slave_port);
       },
       ""},
      // Equal addresses load; creating the links refuses them later.
      {"double link, slave equal to master", [](Entries& e) {
         e = DoubleLinkEntries();
         e["SlaveIP"] = "192.168.1.5";
       },
       [](const BfClientConfig& c) { EXPECT_EQ(c.master_ip, c.slave_ip); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entries e = BaseEntries();
    // change receives the copy by reference, so it can edit one entry or replace the map whole.
    c.change(e);
    BfClientConfig conf;
    std::string err;
    // ASSERT ends the test at the first case that fails to load, so the later cases then go
    // unchecked.
    ASSERT_TRUE(Load(e, &conf, &err)) << err;
    c.check(conf);
    // Compares the full captured text; an empty message means nothing at all was printed.
    EXPECT_EQ(c.message, err);
  }
}

// Each case must fail the load; the expected text is searched for after the shared function
// prefix.
TEST_F(ClientConfigTest, InvalidValues) {
  struct Case {
    const char* name;
    std::function<void(Entries&)> change;
    const char* message;
  } cases[] = {
      {"negative MasterPort", [](Entries& e) { e["MasterPort"] = "-1"; }, "invalid master port:-1"},
      {"double link without MasterIP", [](Entries& e) {
         e = DoubleLinkEntries();
         e.erase("MasterIP");
       },
       "invalid master ip:0.0.0.0"},
      {"double link with MasterIP 0.0.0.0", [](Entries& e) {
         e = DoubleLinkEntries();
         e["MasterIP"] = "0.0.0.0";
       },
       "invalid master ip:0.0.0.0"},
      {"double link without SlaveIP", [](Entries& e) {
         e = DoubleLinkEntries();
         e.erase("SlaveIP");
       },
       "load slave ip failed"},
      {"double link with SlaveIP 0.0.0.0", [](Entries& e) {
         e = DoubleLinkEntries();
         e["SlaveIP"] = "0.0.0.0";
       },
       "invalid slave ip:0.0.0.0"},
      {"double link with empty SlaveIP", [](Entries& e) {
         // The expected text ends in a newline, which proves the reported address is empty rather
         // than the start of a longer one.
         e = DoubleLinkEntries();
         e["SlaveIP"] = "";
       },
       "invalid slave ip:\n"},
      {"double link with negative SlavePort", [](Entries& e) {
         e = DoubleLinkEntries();
         e["SlavePort"] = "-3";
       },
       "invalid slave port:-3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Entries e = BaseEntries();
    c.change(e);
    BfClientConfig conf;
    std::string err;
    EXPECT_FALSE(Load(e, &conf, &err));
    EXPECT_NE(std::string::npos, err.find(std::string("[BfClient::_LoadConf] ") + c.message)) << err;
  }
}

// A number setting that is not a whole number in its range fails the load with a
// line naming the key and the file (an agent with ServerPort=abc could never
// connect); the same line is handed to the caller for its log.
TEST_F(ClientConfigTest, NumbersOutsideTheirRangeFailNamingKeyAndFile) {
  // range is the accepted range quoted in the failure line. SendLimit's entry gives only its
  // start, which still works because the line is checked as a prefix.
  const struct {
    const char* key;
    const char* value;
    const char* range;
  } cases[] = {
      {"ServerPort", "abc", "1 to 65535"},         {"ServerPort", "0", "1 to 65535"},
      {"ServerPort", "70000", "1 to 65535"},       {"ServerPort", "90a", "1 to 65535"},
      {"ServerPort", "", "1 to 65535"},            {"ConnectionType", "2", "0 to 1"},
      {"HeartBeatPeriod", "0", "1 to 2147483647"}, {"ReadTimeout", "-5", "0 to 2147483647"},
      {"ReadQueueSize", "0", "1 to 10000"},        {"WriteQueueSize", "10001", "1 to 10000"},
      {"SendLimit", "fast", "0 to "},              {"WorkThreadNum", "many", "-2147483648 to 2147483647"},
      {"WorkThreadNum", "99999999999", "-2147483648 to 2147483647"},
      {"EnableCrypto", "yes", "-2147483648 to 2147483647"},
      {"MasterPort", "65536", "-2147483648 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    Entries e = BaseEntries();
    e[c.key] = c.value;
    BfClientConfig conf;
    std::string err;
    EXPECT_FALSE(Load(e, &conf, &err));
    // The line names the key, the full path built from the directory and file name, and the value
    // in quotes as written, including an empty value.
    const std::string line = std::string("[BfClient::_LoadConf] invalid ") + c.key + " in " + _dir +
                             "/quvagent.conf: \"" + c.value + "\" is not a number from " + c.range;
    // find returning 0 means standard error begins with this line; nothing may come before it,
    // though more text may follow.
    EXPECT_EQ(0u, err.find(line)) << err;
    std::string reason;
    testing::internal::CaptureStderr();
    // The same file is loaded again through the form that takes a reason, which must begin with
    // the same line. Its standard error is captured only to keep it out of the test output.
    EXPECT_FALSE(fw::BfLoadClientConfig(_dir, "quvagent.conf", &conf, &reason));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, reason.find(line)) << reason;
  }
  // A present, good file leaves no reason behind.
  BfClientConfig conf;
  std::string err;
  ASSERT_TRUE(Load(BaseEntries(), &conf, &err));
  // reason starts non-empty to prove that a successful load clears it rather than leaving it
  // untouched.
  std::string reason = "old";
  EXPECT_TRUE(fw::BfLoadClientConfig(_dir, "quvagent.conf", &conf, &reason));
  EXPECT_EQ("", reason);
}

TEST_F(ClientConfigTest, MissingFileNamesThePath) {
  BfClientConfig conf;
  testing::internal::CaptureStderr();
  // The directory is given with a trailing slash, so the expected path shows two slashes.
  EXPECT_FALSE(fw::BfLoadClientConfig(_dir + "/", "absent.conf", &conf));
  std::string err = testing::internal::GetCapturedStderr();
  // The separator is always inserted.
  EXPECT_EQ("[BfClient::_LoadConf] load conf failed:" + _dir + "//absent.conf\n", err);
}

// BfCheckClientConfig checks a record already in memory and fills the second record from it; its
// failure messages carry the same prefix as the file loader's.
TEST(ClientConfigCheck, ReadyRecords) {
  struct Case {
    const char* name;
    std::function<void(BfClientConfig&)> change;
    bool ok;
    const char* message;
  } cases[] = {
      {"defaults with a port", [](BfClientConfig&) {}, true, ""},
      {"empty server ip", [](BfClientConfig& c) { c.server_ip = ""; }, false, "invalid server ip:\n"},
      {"negative server port", [](BfClientConfig& c) { c.server_port = -1; }, false, "invalid server port:-1"},
      {"double link, master 0.0.0.0", [](BfClientConfig& c) { c.double_link_flag = 1; }, false,
       "invalid master ip:0.0.0.0"},
      {"double link, negative master port", [](BfClientConfig& c) {
         c.double_link_flag = 1;
         c.master_ip = "10.0.0.2";
         c.master_port = -1;
       },
       false, "invalid master port:-1"},
      {"double link, empty slave", [](BfClientConfig& c) {
         c.double_link_flag = 1;
         c.master_ip = "10.0.0.2";
         c.slave_ip = "";
       },
       false, "invalid slave ip:"},
      {"double link, negative slave port", [](BfClientConfig& c) {
         c.double_link_flag = 1;
         c.master_ip = "10.0.0.2";
         c.slave_ip = "10.0.0.3";
         c.slave_port = -2;
       },
       false, "invalid slave port:-2"},
      {"double link, good", [](BfClientConfig& c) {
         c.double_link_flag = 1;
         c.master_ip = "10.0.0.2";
         c.slave_ip = "10.0.0.3";
       },
       true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BfClientConfig given;
    // A default record with only a port set passes, as the first case shows; each case then breaks
    // one field.
    given.server_port = 9000;
    c.change(given);
    BfClientConfig conf;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.ok, fw::BfCheckClientConfig(given, &conf));
    std::string err = testing::internal::GetCapturedStderr();
    if (c.ok) {
      EXPECT_EQ("", err);
    } else {
      EXPECT_NE(std::string::npos, err.find(std::string("[BfClient::_LoadConf] ") + c.message)) << err;
    }
  }
  // The heartbeat period of a ready record is bounded to 1..60, else 5.
  for (int period : {0, -4, 61}) {
    // Periods 0, -4 and 61 each fall outside 1 to 60 and are replaced by 5.
    BfClientConfig given, conf;
    given.server_port = 1;
    given.heartbeat_period = period;
    ASSERT_TRUE(fw::BfCheckClientConfig(given, &conf));
    EXPECT_EQ(5, conf.heartbeat_period);
  }
  BfClientConfig given, conf;
  given.server_port = 1;
  // 60 is the top of the range and is kept as given.
  given.heartbeat_period = 60;
  ASSERT_TRUE(fw::BfCheckClientConfig(given, &conf));
  EXPECT_EQ(60, conf.heartbeat_period);
}

}  // namespace
