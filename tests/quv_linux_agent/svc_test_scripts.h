// Real /bin/sh service scripts for the service tests, written into a private
// scripts directory: each records "<op> <sub>" in a call log and exits by a table.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bl_test_support.h"

namespace quvtest {

// A temporary scripts directory ("<tmp>/scripts/") with a call log beside it.
class ScriptDir {
 public:
    ScriptDir() {
        _dir = _tmp / "scripts/";
        mkdir(_dir.c_str(), 0700);
        _log = _tmp / "calls.log";
    }
    const std::string& dir() const { return _dir; }
    const std::string& log() const { return _log; }
    std::string tmp(const std::string& name) const { return _tmp / name; }

    // Writes <name>.sh: logs "<name> <op> <sub>", then runs `body` (shell text
    // that may read $1 and $2) and exits with the status of `body`.
    std::string Write(const std::string& name, const std::string& body, mode_t mode = 0700) const {
        std::string path = _dir + name + ".sh";
        WriteFile(path, "#!/bin/sh\necho \"" + name + " $1 $2\" >> '" + _log + "'\n" + body + "\n");
        chmod(path.c_str(), mode);
        return path;
    }
    // Writes a script whose exit code is chosen per operation and sub-service by
    // a shell `case` on "$1 $2", e.g. {"start A", "1"}; any other call exits `other`.
    std::string WriteTable(const std::string& name, const std::vector<std::pair<std::string, std::string>>& table,
                           const std::string& other = "0") const {
        std::string body = "case \"$1 $2\" in\n";
        for (const auto& row : table) body += "  \"" + row.first + "\") exit " + row.second + ";;\n";
        body += "esac\nexit " + other;
        return Write(name, body);
    }
    // The calls recorded so far, one "<name> <op> <sub>" per entry.
    std::vector<std::string> Calls() const {
        std::vector<std::string> calls;
        std::string text = ReadFile(_log);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            calls.push_back(text.substr(pos, end - pos));
            pos = end + 1;
        }
        return calls;
    }
    void ClearCalls() const { unlink(_log.c_str()); }

 private:
    TempDir _tmp;
    std::string _dir;
    std::string _log;
};

}  // namespace quvtest
