/*
 * Runs one service record's scripts, one run per sub-service, and writes scripts. Each run builds
 * the path from the script directory and the record's service name and passes the operation,
 * sub-service name and poll limit to quvagent_exec2. Start, stop and check turn the answer into a
 * result code or a state. createScript checks the name, logs only the text's size and SHA-256, and
 * replaces the file with mode 0500.
 */
#include "quv_agent_service_res_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "bl_file.h"
#include "quv_agent_svc_log.h"

namespace quv {

namespace {

// Hex SHA-256 of the script text: what the log may show of it.
std::string Sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // On digest failure the log shows "?"; otherwise each byte becomes two lowercase hex digits,
    // 64 characters for SHA-256, e.g. byte 0xa7 gives "a7".
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return "?";
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0xf]);
    }
    return out;
}

std::string ErrText(int err) {
    char buf[256];
    // The GNU strerror_r returns a pointer, to buf or to a static text; it is copied into the
    // string before buf goes away.
    return strerror_r(err, buf, sizeof(buf));
}

}  // namespace

QuvAgentServiceRes::QuvAgentServiceRes(const std::string& script_dir, int max_polls)
    : _script_dir(script_dir), _max_polls(max_polls) {
    // Keeps _script_dir ending in "/": "" becomes "/", "/opt/s" becomes "/opt/s/".
    if (_script_dir.empty() || _script_dir.back() != '/') _script_dir += "/";
}

int QuvAgentServiceRes::scanService(bl::BlServiceInfo& /*service*/) { return 0; }

int QuvAgentServiceRes::runScript(const std::string& service_name, int op, const std::string& sub_service_name) {
    // A rejected name runs nothing, and its 0 counts as a failed start or stop and as not
    // available in a check.
    if (!QuvIsValidScriptName(service_name)) return 0;
    std::string path = getFullName(_script_dir, service_name);
    return quvagent_exec2(path.c_str(), op, sub_service_name.c_str(), _max_polls);
}

int QuvAgentServiceRes::startService(QuvServiceInfo& service) {
    // An empty sub-service list runs no script and returns 0.
    for (const auto& sub : service.sub_service_list) {
        if (runScript(service.service_name, QUV_SERVICE_OP_START, sub.sub_service_name) != 1) {
            return ZQ_ERROR_HA_CLIENT_START_SERVICE_FAIL;
        }
    }
    return 0;
}

int QuvAgentServiceRes::stopService(QuvServiceInfo& service) {
    for (const auto& sub : service.sub_service_list) {
        if (runScript(service.service_name, QUV_SERVICE_OP_STOP, sub.sub_service_name) != 2) {
            return ZQ_ERROR_HA_CLIENT_STOP_SERVICE_FAIL;
        }
    }
    return 0;
}

int QuvAgentServiceRes::checkService(QuvServiceInfo& service) {
    for (auto& sub : service.sub_service_list) {
        int rc = runScript(service.service_name, QUV_SERVICE_OP_MONITOR, sub.sub_service_name);
        // The result is always 0; the state travels in cur_status.
        sub.cur_status = (rc == 1 || rc == 2) ? static_cast<uint32_t>(rc) : static_cast<uint32_t>(HA_RES_STATUS_NOT_AVAILABLE);
    }
    return 0;
}

int QuvAgentServiceRes::createScript(std::string& file_name, std::string& script) {
    if (!QuvIsValidScriptName(file_name)) {
        QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "Error: rejected script name of %zu bytes\n", file_name.size());
        return -1;
    }
    const std::string path = getFullName(_script_dir, file_name);
    QUV_SVC_LOG(bl::BL_LOG_LEVEL_INFO, "write the script(%s): %zu bytes, sha256 %s\n", path.c_str(), script.size(),
                Sha256Hex(script).c_str());

    // Written beside the old script and renamed over it: a script running now
    // keeps its text, a failed write leaves the old one, and whatever lies at the
    // path (a link among others) is replaced, never followed.
    bl::BlFile::BlReplaceOptions options;
    // With 0500 the owner may read and run the script and nobody may write it; keep_mode false
    // means the old file's mode is not carried over.
    options.mode = 0500;
    options.keep_mode = false;
    options.follow_link = false;
    bl::BlFile::BlReplaceStep step = bl::BlFile::BL_REPLACE_DONE;
    if (!bl::BlFile::BlFileReplace(path, script, options, &step)) {
        // errno is saved at once, before the logging calls can change it.
        const int err = errno;
        // step tells a failed chmod apart from a failure in the other steps.
        if (step == bl::BlFile::BL_REPLACE_MODE) {
            QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "failed to chmod the file(%s),error:%s\n", path.c_str(),
                        ErrText(err).c_str());
        } else {
            QUV_SVC_LOG(bl::BL_LOG_LEVEL_ERROR, "failed to replace the file(%s),error:%s\n", path.c_str(),
                        ErrText(err).c_str());
        }
        return -1;
    }
    return 0;
}

}  // namespace quv
