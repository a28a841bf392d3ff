// The database probes. Oracle, MySQL and DM do not run here, so their traces are
// stand-ins: a fixture oratab, pfile tree and init.d directory, a stand-in
// getOracleBase.sh, processes renamed ora_smon_<SID> with `exec -a`, stand-in
// `sudo`, `lsb_release` and `uname` on PATH, and stand-in mysql.sh/DmService.sh.
// The data-volume lookup reads the mount table of a private mount namespace in
// which a real loop device is mounted.
// QUV_TEST_LABELS(root)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "bl_function.h"
#include "bl_test_support.h"
#include "quv_agent_svc_dm.h"
#include "quv_agent_svc_mysql.h"
#include "quv_agent_svc_oracle.h"
#include "quv_agent_svc_sqlserver.h"
#include "quv_test_loop.h"
#include "svc_test_scripts.h"

using quvtest::ScriptDir;

namespace {

// A stand-in Oracle background process: `cat` renamed ora_smon_<sid>, kept alive
// by the pipe on its standard input until the object goes.
class SmonStandIn {
 public:
    // Forks a child that runs bash, which replaces itself with `cat` under the name ora_smon_<sid>
    // via `exec -a`. The child reads the pipe as standard input, so it blocks until the write end
    // closes or the destructor kills it.
    explicit SmonStandIn(const std::string& sid) {
        int fds[2];
        // If the pipe cannot be made, _pid stays -1 and no process exists, so a probe sees the
        // instance as stopped and the destructor does nothing.
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        _pid = fork();
        if (_pid == 0) {
            // The copy made by dup2 on descriptor 0 does not inherit close-on-exec, so only the
            // read end survives the exec as stdin, while both original pipe descriptors close.
            dup2(fds[0], 0);
            std::string cmd = "exec -a ora_smon_" + sid + " cat";
            execl("/bin/bash", "bash", "-c", cmd.c_str(), static_cast<char*>(nullptr));
            // Reached only if exec fails; _exit keeps the forked copy of the test program from
            // running its exit handlers or flushing its buffers.
            _exit(127);
        }
        // The parent drops its read end so that the child holds the only one.
        close(fds[0]);
        // Keeping the write end open is what keeps `cat` blocked; closing it gives the child end
        // of file.
        _feed = fds[1];
        // Ready once ps shows the new name.
        for (int i = 0; i < 200; ++i) {
            std::string cmdline = quvtest::ReadFile("/proc/" + std::to_string(_pid) + "/cmdline");
            // /proc cmdline holds the arguments separated and ended by NUL bytes; `cat` gets no
            // further arguments, so the whole content is the new name plus one NUL.
            if (cmdline == "ora_smon_" + sid + std::string(1, '\0')) break;
            usleep(10000);
        }
    }
    // The process is killed and then reaped, so it has left the process table before the next
    // probe scans it.
    ~SmonStandIn() {
        if (_feed >= 0) close(_feed);
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
    }

 private:
    // -1 in both fields means nothing was started or opened.
    pid_t _pid = -1;
    int _feed = -1;
};

using quvtest::PathShim;

// A unique instance name, so parallel test programs never see each other's stand-ins.
std::string UniqueSid(const char* stem) { return std::string(stem) + std::to_string(getpid()); }

}  // namespace

TEST(QuvOracleProbeTest, InstancesFromTheOratabStandIn) {
    ScriptDir dir;
    std::string sid = UniqueSid("ORCL");
    std::string oratab = dir.tmp("oratab");
    quvtest::WriteFile(oratab, "# comment line\n\n other:/u01/app:N\n" + sid + ":/u01/app:N\n");
    // The arguments are the script directory, the poll limit and the oratab path to read.
    quv::QuvAgnetSvcOracle probe(dir.dir(), quv::kQUV_SCRIPT_MAX_POLLS, oratab);
    bl::BlServiceInfo record;
    // With no ora_smon_<sid> process, the single instance is reported as stopped. The comment
    // line, the blank line and the line that starts with a space yield no instance.
    EXPECT_EQ(probe.scanService(record), 0);
    EXPECT_EQ(record.ServiceName, "ORACLE");
    ASSERT_EQ(record.subservice_list.size(), 1u);
    EXPECT_EQ(record.subservice_list[0].ServiceName, sid);
    EXPECT_EQ(record.subservice_list[0].DisplayName, "OracleService" + sid);
    EXPECT_EQ(record.subservice_list[0].status, bl::SERVICE_STATUS_STOP);
    EXPECT_EQ(record.subservice_list[0].dataDir, "");  // no getOracleBase.sh

    {
        // While this process lives the same instance reads as running; leaving the block kills it
        // again.
        SmonStandIn smon(sid);
        bl::BlServiceInfo running;
        EXPECT_EQ(probe.scanService(running), 0);
        ASSERT_EQ(running.subservice_list.size(), 1u);
        EXPECT_EQ(running.subservice_list[0].status, bl::SERVICE_STATUS_RUNNING);
    }

    // A line without a colon keeps its newline in the name.
    quvtest::WriteFile(oratab, "NOCOLON\n");
    bl::BlServiceInfo odd;
    EXPECT_EQ(probe.scanService(odd), 0);
    ASSERT_EQ(odd.subservice_list.size(), 1u);
    EXPECT_EQ(odd.subservice_list[0].ServiceName, "NOCOLON\n");

    quv::QuvAgnetSvcOracle missing(dir.dir(), quv::kQUV_SCRIPT_MAX_POLLS, dir.tmp("no-oratab"));
    bl::BlServiceInfo none;
    // An unreadable oratab makes the scan return -1 and leaves the list empty.
    EXPECT_EQ(missing.scanService(none), -1);
    EXPECT_TRUE(none.subservice_list.empty());
}

TEST(QuvOracleProbeTest, InstanceStatusNeedsTheWholeName) {
    std::string sid = UniqueSid("ORA");
    // Status 2 means no matching process and 1 means one runs. A process named <sid>2, for example
    // ORA12342 for ORA1234, does not count for ORA1234, so the match is on the whole name.
    EXPECT_EQ(quv::getOracleInstanceStatus(sid), 2);
    {
        SmonStandIn other(sid + "2");
        EXPECT_EQ(quv::getOracleInstanceStatus(sid), 2);
        EXPECT_EQ(quv::getOracleInstanceStatus(sid + "2"), 1);
    }
    SmonStandIn smon(sid);
    EXPECT_EQ(quv::getOracleInstanceStatus(sid), 1);

    // Table for getLineFromString. On success it returns 0, gives the line with its newline and
    // moves pos past it; "a\nbc\n" from 0 gives "a\n" and pos 2, and from 2 gives "bc\n" and pos
    // 5. At the end of the input, on a tail without newline, on empty input, or with pos beyond
    // the length, it returns -1, leaves out empty and does not move pos.
    struct Case {
        const char* in;
        size_t pos;
        int rc;
        const char* line;
        size_t next;
    } cases[] = {
        {"a\nbc\n", 0, 0, "a\n", 2}, {"a\nbc\n", 2, 0, "bc\n", 5}, {"a\nbc\n", 5, -1, "", 5},
        {"a\ntail", 2, -1, "", 2},   {"", 0, -1, "", 0},           {"x\n", 9, -1, "", 9},
    };
    for (const auto& c : cases) {
        std::string out;
        size_t pos = c.pos;
        EXPECT_EQ(quv::getLineFromString(c.in, out, pos), c.rc) << c.in << "@" << c.pos;
        EXPECT_EQ(out, c.line) << c.in << "@" << c.pos;
        EXPECT_EQ(pos, c.next) << c.in << "@" << c.pos;
    }
}

TEST(QuvOracleProbeTest, ParameterFileValueTable) {
    ScriptDir dir;
    quv::QuvAgnetSvcOracle probe(dir.dir());
    // The value is the text after "=" up to and including the newline, with a trailing "#" comment
    // cut off (leaving "'/y' "). Commented lines are skipped, the key must match exactly up to
    // "=", and the first match wins ("/z" over "/later").
    struct Case {
        const char* text;
        const char* value;  // nullptr: not found
    } cases[] = {
        {"control_files=\"/u01/a.ctl\", \"/u02/b.ctl\"\n", "\"/u01/a.ctl\", \"/u02/b.ctl\"\n"},
        {"# control_files=\"/x\"\ncontrol_files='/y' # note\n", "'/y' "},
        {"control_files =\"/x\"\n", nullptr},   // a space before "=" is part of the key
        {"*.control_files=\"/x\"\n", nullptr},  // so is a prefix
        {"db_name=ORCL\n\nno equals here\ncontrol_files=\"/z\"\ncontrol_files=\"/later\"\n", "\"/z\"\n"},
        {"a#b=c\ncontrol_files=v\n", "v\n"},
    };
    for (const auto& c : cases) {
        std::string pfile = dir.tmp("init.ora");
        quvtest::WriteFile(pfile, c.text);
        // The "unset" sentinel shows whether the function wrote value at all; an absent key still
        // returns true but leaves value untouched.
        std::string value = "unset";
        EXPECT_TRUE(probe.getOraclePfileValueByKey("control_files", value, pfile)) << c.text;
        EXPECT_EQ(value, c.value == nullptr ? "unset" : c.value) << c.text;
    }
    std::string value = "unset";
    // Only an unreadable file makes the lookup return false.
    EXPECT_FALSE(probe.getOraclePfileValueByKey("control_files", value, dir.tmp("none")));
    EXPECT_EQ(value, "unset");
}

TEST(QuvOracleProbeTest, OracleBaseFromTheStandInScript) {
    ScriptDir dir;
    quv::QuvAgnetSvcOracle probe(dir.dir());
    // Without getOracleBase.sh the base is empty, and getOracleDataVol still returns 0 with an
    // empty result.
    EXPECT_EQ(probe.getOracleBase(), "");  // no script
    std::string data;
    EXPECT_EQ(probe.getOracleDataVol("ORCL", data), 0);
    EXPECT_EQ(data, "");

    quvtest::WriteFile(dir.dir() + "getOracleBase.sh", "#!/bin/sh\n");  // prints nothing
    // The script must be executable for the probe to run it.
    chmod((dir.dir() + "getOracleBase.sh").c_str(), 0700);
    EXPECT_EQ(probe.getOracleBase(), "");
    EXPECT_EQ(probe.getOracleDataVol("ORCL", data), 0);
    EXPECT_EQ(data, "");

    std::string base = dir.tmp("oracle");
    quvtest::WriteFile(dir.dir() + "getOracleBase.sh", "#!/bin/sh\necho '" + base + "'\n");
    // The trailing newline from echo does not appear in the returned base.
    EXPECT_EQ(probe.getOracleBase(), base);
    // No pfile directory, then no init file in it: the data volume stays empty.
    EXPECT_EQ(probe.getOracleDataVol("ORCL", data), 0);
    EXPECT_EQ(data, "");
    // Neither a directory whose name starts with "init" nor a file with another name is taken as
    // the instance's parameter file, so the data volume stays empty.
    std::string pfile_dir = base + "/admin/ORCL/pfile";
    ASSERT_TRUE(bl::BlFunction::ExeArgv({"mkdir", "-p", pfile_dir + "/initdir"}, nullptr));
    quvtest::WriteFile(pfile_dir + "/spfile.bak", "control_files=\"/x\"\n");
    EXPECT_EQ(probe.getOracleDataVol("ORCL", data), 0);
    EXPECT_EQ(data, "");
}

// Runs in a private mount namespace: the stand-in pfile tree points at control
// files on a real loop device mounted under the temporary directory.
TEST(QuvOracleProbeTest, DataVolumeFromTheMountTable) {
    ScriptDir dir;
    std::string root = dir.tmp("mnt");
    std::string image = dir.tmp("disk.img");
    std::string result = dir.tmp("result");
    std::string loop_name = dir.tmp("loop");
    // The 16 MiB ext4 image is built outside the namespace; only the loop attachment and mounts
    // happen inside.
    ASSERT_TRUE(bl::BlFunction::ExeArgv({"truncate", "-s", "16M", image}, nullptr));
    ASSERT_TRUE(bl::BlFunction::ExeArgv({"mkfs.ext4", "-q", "-F", image}, nullptr));

    // The lambda runs in another process, so its findings go back through files and its return
    // value becomes rc. The distinct codes 10 to 15 show which setup step failed.
    int rc = quvtest::RunInPrivateMountNamespace([&]() -> int {
        // Freed by the kernel once this process and its mounts are gone.
        int loop_fd = -1;
        // With auto-clear, the kernel detaches the loop device once the last descriptor and mount
        // using it are gone.
        const std::string loop = quvtest::AttachLoopFile(image, LO_FLAGS_AUTOCLEAR, &loop_fd);
        if (loop.empty()) return 10;
        // The parent needs the device name to build the expected output; e.g. "/dev/loop7" has the
        // base "loop7".
        quvtest::WriteFile(loop_name, loop);
        std::string loop_base = loop.substr(loop.rfind('/') + 1);
        int code = 0;
        std::string out;
        if (mkdir(root.c_str(), 0700) != 0 || mkdir((root + "/u0").c_str(), 0700) != 0 ||
            mkdir((root + "/u01").c_str(), 0700) != 0 || mkdir((root + "/u02").c_str(), 0700) != 0 ||
            mkdir((root + "/mapper").c_str(), 0700) != 0) {
            code = 11;
        }
        // The mount table names the second mount by a link, as a device-mapper name would be.
        std::string link = root + "/mapper/vg-lv";
        if (code == 0 && symlink(("../../../.." + loop).c_str(), link.c_str()) != 0) code = 12;
        if (code == 0 && mount("none", (root + "/u0").c_str(), "tmpfs", 0, nullptr) != 0) code = 13;
        if (code == 0 && mount(loop.c_str(), (root + "/u01").c_str(), "ext4", 0, nullptr) != 0) code = 14;
        // The kernel records the source string passed to mount, so the mount table lists the
        // symlink path rather than the loop device; the probe must resolve the link to report the
        // loop base name.
        if (code == 0 && mount(link.c_str(), (root + "/u02").c_str(), "ext4", 0, nullptr) != 0) code = 15;
        if (code == 0) {
            quv::QuvAgnetSvcOracle probe(dir.dir());
            std::string vol;
            // /u0 is a substring of /u01 too; the longer mount wins.
            probe.getDataVolByCtlFile("\"" + root + "/u01/oradata/ORCL/control01.ctl\", \"/u02/x.ctl\"\n", vol);
            out += "u01=" + vol + "|";
            probe.getDataVolByCtlFile("\"" + root + "/u02/ctl\"", vol);
            out += "u02=" + vol + "|";
            // A tmpfs has no backing device, so vol ends up as the control file path itself, here
            // <root>/u0/ctl.
            probe.getDataVolByCtlFile("\"" + root + "/u0/ctl\"", vol);  // tmpfs: no device to name
            out += "u0=" + vol + "|";
            out += "loop=" + loop_base + "|";

            // The whole walk from the oratab through the pfile tree.
            std::string base = root + "/u01/app";
            std::string pfile_dir = base + "/admin/ORCL/pfile/";
            bl::BlFunction::ExeArgv({"mkdir", "-p", pfile_dir}, nullptr);
            quvtest::WriteFile(pfile_dir + "initORCL.ora",
                               "control_files=\"" + root + "/u01/oradata/control01.ctl\" # first\n");
            quvtest::WriteFile(dir.dir() + "getOracleBase.sh", "#!/bin/sh\necho '" + base + "'\n");
            chmod((dir.dir() + "getOracleBase.sh").c_str(), 0700);
            quvtest::WriteFile(root + "/oratab", "ORCL:" + base + ":N\n");
            quv::QuvAgnetSvcOracle scan(dir.dir(), quv::kQUV_SCRIPT_MAX_POLLS, root + "/oratab");
            bl::BlServiceInfo record;
            scan.scanService(record);
            out += "scan=" + (record.subservice_list.empty() ? "none" : record.subservice_list[0].dataDir) + "|";
            // Unmounting drops the mounts' hold on the loop device so auto-clear can release it.
            umount((root + "/u02").c_str());
            umount((root + "/u01").c_str());
        }
        // The result file is written even when setup failed; the parent checks rc before comparing
        // it.
        quvtest::WriteFile(result, out);
        return code;
    });
    std::string loop = quvtest::ReadFile(loop_name);
    ASSERT_EQ(rc, 0);
    std::string loop_base = loop.substr(loop.rfind('/') + 1);
    // Expected trace: both the direct mount and the linked mount name the loop base, the tmpfs
    // case falls back to the path, and the oratab walk reaches the same loop base.
    EXPECT_EQ(quvtest::ReadFile(result), "u01=" + loop_base + "|u02=" + loop_base + "|u0=" + root + "/u0/ctl|loop=" + loop_base + "|scan=" + loop_base + "|");
}

TEST(QuvMysqlProbeTest, CandidatesDependOnTheReleaseAndTheScript) {
    // Each case sets the release and architecture the probe reads and the body of the mysql
    // script. Exit 1 gives running and 2 gives stopped. The candidate names come from the release:
    // Ubuntu 16.04 tries mysql and mariadb, 14.04 mysql, 16.10 mysqld, CentOS 7 mysqld and
    // mariadb. With no script the list is empty but the scan still returns 0.
    struct Case {
        const char* release;
        const char* arch;
        const char* script;  // stand-in mysql.sh body; nullptr: none
        std::vector<std::pair<std::string, bl::BlServiceStatus>> found;
    } cases[] = {
        {"Ubuntu 16.04.6 LTS", "x86_64", "case $2 in mysql) exit 1;; mariadb) exit 2;; esac; exit 1",
         {{"mysql", bl::SERVICE_STATUS_RUNNING}, {"mariadb", bl::SERVICE_STATUS_STOP}}},
        {"Ubuntu 14.04.5 LTS", "i686", "case $2 in mysql) exit 2;; esac; exit 3", {{"mysql", bl::SERVICE_STATUS_STOP}}},
        {"Ubuntu 16.10", "x86_64", "case $2 in mysqld) exit 1;; esac; exit 0", {{"mysqld", bl::SERVICE_STATUS_RUNNING}}},
        {"CentOS Linux release 7.6.1810 (Core)", "x86_64", "case $2 in mysqld) exit 2;; mariadb) exit 1;; esac",
         {{"mysqld", bl::SERVICE_STATUS_STOP}, {"mariadb", bl::SERVICE_STATUS_RUNNING}}},
        {"Ubuntu 16.04.6 LTS", "x86_64", nullptr, {}},
    };
    for (const auto& c : cases) {
        PathShim shim;
        // The sudo on PATH just runs its arguments, so privileged calls reach the other PATH
        // scripts and the mysql script directly.
        shim.Script("sudo", "exec \"$@\"");
        shim.Script("lsb_release", std::string("printf 'Description:\\t%s\\n' '") + c.release + "'");
        shim.Script("uname", std::string("echo 'Linux host 4.4.0 #1 SMP ") + c.arch + " GNU/Linux'");
        ScriptDir dir;
        // The script reads the service name from its second argument ($2).
        if (c.script != nullptr) dir.Write("mysql", c.script);
        quv::QuvAgnetSvcMysql probe(dir.dir());
        bl::BlServiceInfo record;
        EXPECT_EQ(probe.scanService(record), 0) << c.release;
        EXPECT_EQ(record.ServiceName, "mysql");
        std::vector<std::pair<std::string, bl::BlServiceStatus>> found;
        for (const auto& sub : record.subservice_list) {
            found.emplace_back(sub.ServiceName, sub.status);
            EXPECT_EQ(sub.DisplayName, "");
            EXPECT_EQ(sub.dataDir, "");
        }
        EXPECT_EQ(found, c.found) << c.release;
        EXPECT_EQ(probe.convertServiceName("mariadb"), "mariadb");
    }
}

TEST(QuvDmProbeTest, InstancesFromTheInitDirectoryStandIn) {
    ScriptDir dir;
    std::string init_d = dir.tmp("init.d/");
    mkdir(init_d.c_str(), 0700);
    // Only DmServiceDMSERVER, dmservice_bak, DmserviceX and dmServiceY are offered to the script.
    // sshd, the bare DMSERVICE and the DmServiceDir directory are not.
    for (const char* f : {"DmServiceDMSERVER", "dmservice_bak", "DmserviceX", "dmServiceY", "sshd", "DMSERVICE"}) {
        quvtest::WriteFile(init_d + f, "");
    }
    mkdir((init_d + "DmServiceDir").c_str(), 0700);
    // The script answers "monitor <name>" with the listed exit code: 1 gives running, 2 stopped,
    // and 3 leaves the instance out, so DmserviceX is missing from the result.
    dir.WriteTable("DmService", {{"monitor DmServiceDMSERVER", "1"}, {"monitor dmservice_bak", "2"},
                                 {"monitor DmserviceX", "3"}, {"monitor dmServiceY", "1"}},
                   "1");
    quv::QuvAgnetSvcDm probe(dir.dir(), quv::kQUV_SCRIPT_MAX_POLLS, init_d);
    bl::BlServiceInfo record;
    EXPECT_EQ(probe.scanService(record), 0);
    EXPECT_EQ(record.ServiceName, "DmService");
    std::map<std::string, bl::BlServiceStatus> found;
    for (const auto& sub : record.subservice_list) found[sub.ServiceName] = sub.status;
    EXPECT_EQ(found, (std::map<std::string, bl::BlServiceStatus>{{"DmServiceDMSERVER", bl::SERVICE_STATUS_RUNNING},
                                                                 {"dmservice_bak", bl::SERVICE_STATUS_STOP},
                                                                 {"dmServiceY", bl::SERVICE_STATUS_RUNNING}}));
    // Only DM files were offered to the script.
    EXPECT_EQ(dir.Calls().size(), 4u);

    quv::QuvAgnetSvcDm unreadable(dir.dir(), quv::kQUV_SCRIPT_MAX_POLLS, dir.tmp("no-init.d/"));
    bl::BlServiceInfo none;
    // A missing init directory makes the scan return -1.
    EXPECT_EQ(unreadable.scanService(none), -1);

    quv::QuvAgnetSvcSqlserver sqlserver(dir.dir());
    bl::BlServiceInfo nothing;
    // The SQL Server probe finds nothing here: it returns 0 with an empty service name and no
    // instances.
    EXPECT_EQ(sqlserver.scanService(nothing), 0);
    EXPECT_EQ(nothing.ServiceName, "");
    EXPECT_TRUE(nothing.subservice_list.empty());
}
