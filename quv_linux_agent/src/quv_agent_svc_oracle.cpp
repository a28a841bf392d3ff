/*
 * Lists the Oracle instances of an oratab file, with each one's running state and the device that
 * holds its control file. For each instance, getOracleDataVol runs getOracleBase.sh and reads
 * control_files from the first init file of the instance's pfile directory. getDataVolByCtlFile
 * then maps that path to a mount device. Running state comes from scanning ps output for an
 * ora_smon_ process of that exact name.
 */
#include "quv_agent_svc_oracle.h"

#include <dirent.h>
#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>

#include "bl_function.h"
#include "quv_agent_shell_linux.h"
#include "quv_agent_svc_log.h"

namespace quv {

namespace {

const char kPS_SMON[] = "ps -ef | grep smon";
const char kSMON_PREFIX[] = "ora_smon_";
const size_t kLINE_BUFFER = 1024;

// The GNU strerror_r may return a static message instead of buf; either way the text is copied out
// before buf goes away.
std::string ErrText(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof(buf));
}

// Owns a stdio stream.
class FileCloser {
 public:
    // Closes the stream when the scope ends, so the readers' early returns and breaks still close
    // it; with copying deleted it closes once.
    explicit FileCloser(FILE* f) : _f(f) {}
    ~FileCloser() {
        if (_f != nullptr) fclose(_f);
    }
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;

 private:
    FILE* _f;
};

}  // namespace

QuvAgnetSvcOracle::QuvAgnetSvcOracle(const std::string& script_dir, int max_polls, const std::string& oratab)
    : QuvAgentServiceRes(script_dir, max_polls), _oratab(oratab) {}

int QuvAgnetSvcOracle::scanService(bl::BlServiceInfo& service) {
    // The glibc "e" mode flag sets close-on-exec, so the scripts and ps spawned below do not
    // inherit the stream.
    FILE* file = fopen(_oratab.c_str(), "re");
    if (file == nullptr) {
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, "Error: can not out the the file /etc/oratab\n");
        return -1;
    }
    service.ServiceName = "ORACLE";
    {
        FileCloser closer(file);
        char buf[kLINE_BUFFER];
        while (fgets(buf, sizeof(buf), file) != nullptr) {
            // The SID is the text before the first ':', so ORCL:/u01/app:N gives ORCL. A line
            // without ':' keeps its whole text as the SID, newline included.
            if (buf[0] == '\0' || buf[0] == '#' || buf[0] == ' ' || buf[0] == '\n') continue;
            std::string line(buf);
            std::string sid = line.substr(0, line.find(':'));
            bl::BlSubServiceInfo sub;
            sub.ServiceName = sid;
            sub.DisplayName = "OracleService" + sid;
            sub.status = bl::SERVICE_STATUS_STOP;
            getOracleDataVol(sid, sub.dataDir);
            service.subservice_list.push_back(sub);
        }
    }
    std::string out;
    if (!bl::BlFunction::ExeSystem(kPS_SMON, &out)) {
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: faile to exce %s\n", kPS_SMON);
        return -1;
    }
    for (auto& sub : service.subservice_list) {
        // Each instance starts as stopped and gets its status only here, after all of oratab is
        // read. getOracleInstanceStatus runs ps once per instance and returns 1 or 2, which is
        // cast straight to the enum.
        sub.status = static_cast<bl::BlServiceStatus>(getOracleInstanceStatus(sub.ServiceName));
    }
    return 0;
}

int getLineFromString(const std::string& in_str, std::string& out_str, size_t& pos) {
    // A final line with no trailing newline is never returned.
    if (pos >= in_str.size()) return -1;
    size_t end = in_str.find('\n', pos);
    if (end == std::string::npos) return -1;
    out_str = in_str.substr(pos, end - pos + 1);
    pos = end + 1;
    std::cout << "find str: " << out_str;
    return 0;
}

int getOracleInstanceStatus(const std::string& orcl_name) {
    std::string out;
    if (!bl::BlFunction::ExeSystem(kPS_SMON, &out)) {
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: faile to exce %s", kPS_SMON);
        return 2;
    }
    QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, "cmd_out_put : %s\n", out.c_str());
    size_t pos = 0;
    std::string line;
    while (getLineFromString(out, line, pos) == 0) {
        size_t at = line.find(kSMON_PREFIX);
        if (at == std::string::npos) continue;
        // "... ora_smon_ORCL\n" gives ORCL once the newline is popped. The grep line holds no
        // ora_smon_ and is skipped.
        std::string name = line.substr(at + strlen(kSMON_PREFIX));
        name.pop_back();  // the line's newline
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, "find oraInst: %s\n", name.c_str());
        if (name == orcl_name) return 1;
    }
    return 2;
}

std::string QuvAgnetSvcOracle::getOracleBase() {
    bl::BlExecResult result;
    // The handshake runs this script: it gets a monitor script's bound.
    const int limit_ms = QuvScriptPollCap::Apply(kQUV_SCRIPT_MONITOR_POLLS) * kQUV_SCRIPT_POLL_MS;
    bl::BlFunction::ExeArgv({scriptDir() + "getOracleBase.sh"}, &result, false, limit_ms);
    // On timeout or stop the output is dropped, and the empty base makes getOracleDataVol give up.
    if (result.timed_out || result.stopped) {
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "getOracleBase.sh did not end within %d ms\n", limit_ms);
        return std::string();
    }
    std::string base = result.output;
    // A script that printed nothing gives no base rather than a broken path.
    if (!base.empty() && base.back() == '\n') base.pop_back();
    return base;
}

bool QuvAgnetSvcOracle::getOraclePfileValueByKey(std::string s_key, std::string& s_value, const std::string& pfile) {
    FILE* file = fopen(pfile.c_str(), "re");
    if (file == nullptr) return false;
    FileCloser closer(file);
    char buf[kLINE_BUFFER];
    for (;;) {
        memset(buf, 0, sizeof(buf));
        if (fgets(buf, sizeof(buf), file) == nullptr) break;
        std::string line(buf);
        if (line.empty() || line[0] == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // The key must equal all the text before the first '=', so spaces around it prevent a
        // match.
        if (line.substr(0, eq) != s_key) continue;
        size_t hash = line.find('#');
        // The value ends at a '#' after the '=', or else at the line's end, newline included. True
        // is returned whenever the file opened; s_value is unchanged when no line matched.
        size_t end = (hash == std::string::npos || hash < eq) ? line.size() : hash;
        s_value = line.substr(eq + 1, end - eq - 1);
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, "get the value: %s\n", s_value.c_str());
        break;
    }
    return true;
}

void QuvAgnetSvcOracle::getDataVolByCtlFile(const std::string& ctl_file, std::string& dataVol) {
    // Takes the text between the first two double quotes: "/u01/c1.ctl" gives /u01/c1.ctl. With no
    // quote the whole value is used.
    size_t first = ctl_file.find('"');
    if (first == std::string::npos) {
        dataVol = ctl_file;
    } else {
        size_t second = ctl_file.find('"', first + 1);
        dataVol = ctl_file.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
    }
    FILE* mounts = setmntent("/proc/mounts", "re");
    if (mounts == nullptr) {
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "setmntent failed: %s\n", ErrText(errno).c_str());
        return;
    }
    std::string best_dir;
    std::string best_dev;
    struct mntent entry;
    char buf[4096];
    while (getmntent_r(mounts, &entry, buf, sizeof(buf)) != nullptr) {
        std::string dir = entry.mnt_dir;
        // A mount point counts when it occurs anywhere in the path, and the longest one wins. For
        // /u01/c1.ctl with / and /u01 mounted, /u01 and its device are chosen.
        if (dataVol.find(dir) == std::string::npos || dir.size() <= best_dir.size()) continue;
        best_dir = dir;
        best_dev = entry.mnt_fsname;
    }
    endmntent(mounts);
    if (best_dir.empty()) return;

    struct stat st;
    if (lstat(best_dev.c_str(), &st) != 0) {
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: failed to get dev(%s) the stat \n", best_dev.c_str());
        return;
    }
    std::string target = best_dev;
    // A linked device such as /dev/mapper/vg-lv is replaced by its link target, e.g. ../dm-2. Only
    // the last component is kept, giving dm-2 or, for /dev/sdb1, sdb1.
    if (S_ISLNK(st.st_mode)) {
        char link[100];
        ssize_t n = readlink(best_dev.c_str(), link, sizeof(link));
        if (n < 0) {
            QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: failed to get dev(%s) the stat \n", best_dev.c_str());
            return;
        }
        target.assign(link, static_cast<size_t>(n));
    }
    size_t slash = target.rfind('/');
    dataVol = slash == std::string::npos ? target : target.substr(slash + 1);
    QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, "gagagaga: get the dev(%s)\n", dataVol.c_str());
}

int QuvAgnetSvcOracle::getOracleDataVol(const std::string& service_name, std::string& DataVol) {
    std::string base = getOracleBase();
    if (base.empty()) {
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: failed to get oracle base\n");
        return 0;
    }
    std::string dir = base + "/admin/" + service_name + "/pfile/";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "failed to open dir(%s), error=%d\n", dir.c_str(), errno);
        return 0;
    }
    std::string pfile;
    // Takes the first entry in readdir order that is a regular file, link, socket or of unknown
    // type and whose name contains init.
    while (struct dirent* ent = readdir(d)) {
        unsigned char t = ent->d_type;
        if (t != DT_REG && t != DT_LNK && t != DT_SOCK && t != DT_UNKNOWN) continue;
        if (strstr(ent->d_name, "init") == nullptr) continue;
        pfile = dir + ent->d_name;
        break;
    }
    closedir(d);
    if (pfile.empty()) {
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "dir(%s) can not find init.ora file.\n", dir.c_str());
        return 0;
    }
    std::string value;
    getOraclePfileValueByKey("control_files", value, pfile);
    getDataVolByCtlFile(value, DataVol);
    // Returns 0 on every path; DataVol changes only once a pfile was found.
    return 0;
}

}  // namespace quv
