// bl_lsblk: the block-device listing installed as /usr/bin/bl_lsblk. It runs
// util-linux lsblk with the same arguments and, for JSON output ("-J"), adds
// what the agent's readers expect of every device: a "mountpoint" text (newer
// lsblk prints only the "mountpoints" list) and an "fstype" probed with blkid
// where lsblk has none (it reads only the udev database). Any other output
// passes through unchanged. The exit status is lsblk's.
//
// The agent runs this tool as a process group of its own and ends that group at
// its limit or its stop, so lsblk and blkid run in this tool's group (they end
// with it), and all of them share one deadline well inside the agent's limit:
// a device whose probe does not finish in time keeps its null "fstype".
#include <json/json.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "bl_child.h"
#include "bl_function.h"

namespace {

const char* const kLsblkPaths[] = {"/usr/bin/lsblk", "/bin/lsblk"};

// What is left of the deadline of all children; 0 once it has passed.
int LeftMs(const bl::BlChildDeadline& deadline) {
  const int left = deadline.PollTimeout();
  return deadline.Passed() || left < 1 ? 0 : left;
}

// Runs one child in this tool's group within what is left of `deadline`.
bool RunChild(const std::vector<std::string>& argv, bl::BlExecResult* run, bool with_error,
              const bl::BlChildDeadline& deadline) {
  const int left = LeftMs(deadline);
  if (left == 0) return false;
  return bl::BlFunction::ExeArgv(argv, run, with_error, left, bl::BL_SPAWN_CALLER_GROUP);
}

std::string Lsblk() {
  for (const char* path : kLsblkPaths) {
    if (access(path, X_OK) == 0) return path;
  }
  return "lsblk";
}

// The TYPE of the device as blkid probes it; empty when none is found (or the
// deadline has passed).
std::string ProbeType(const std::string& path, const bl::BlChildDeadline& deadline) {
  bl::BlExecResult run;
  RunChild({"blkid", "-p", "-o", "export", path}, &run, true, deadline);
  for (const std::string& line : run.lines) {
    if (line.compare(0, 5, "TYPE=") == 0) return line.substr(5);
  }
  return std::string();
}

// `given` is the path the caller named when it names exactly this device.
void Complete(Json::Value& device, const std::string& given, const bl::BlChildDeadline& deadline) {
  if (!device.isObject()) return;
  if (device.isMember("mountpoints") && !device.isMember("mountpoint")) {
    Json::Value first(Json::nullValue);
    const Json::Value& list = device["mountpoints"];
    if (list.isArray()) {
      for (const Json::Value& m : list) {
        if (m.isString()) {
          first = m;
          break;
        }
      }
    }
    device["mountpoint"] = first;
  }
  if (device.isMember("fstype") && device["fstype"].isNull()) {
    std::string path = given;
    if (path.empty() && device["name"].isString()) {
      const std::string name = device["name"].asString();
      path = name.compare(0, 1, "/") == 0 ? name : "/dev/" + name;
    }
    if (!path.empty()) {
      const std::string type = ProbeType(path, deadline);
      if (!type.empty()) device["fstype"] = type;
    }
  }
  if (device.isMember("children") && device["children"].isArray()) {
    for (Json::Value& child : device["children"]) Complete(child, std::string(), deadline);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bl::BlRestoreChildSignal();
  std::vector<std::string> args{Lsblk()};
  std::vector<std::string> devices;
  for (int i = 1; i < argc; ++i) {
    args.push_back(argv[i]);
    if (argv[i][0] == '/') devices.push_back(argv[i]);
  }
  const bl::BlChildDeadline deadline(bl::kBL_LSBLK_INNER_LIMIT_MS);
  bl::BlExecResult run;
  RunChild(args, &run, false, deadline);
  if (run.timed_out) {
    std::fprintf(stderr, "bl_lsblk: %s did not finish within %d s\n", args[0].c_str(),
                 bl::kBL_LSBLK_INNER_LIMIT_MS / 1000);
  }
  if (!run.started) {
    std::fprintf(stderr, "bl_lsblk: cannot run %s\n", args[0].c_str());
    return 127;
  }
  Json::Value root;
  Json::CharReaderBuilder reader_builder;
  std::unique_ptr<Json::CharReader> reader(reader_builder.newCharReader());
  std::string errors;
  bool is_json = false;
  try {
    is_json = reader->parse(run.output.data(), run.output.data() + run.output.size(), &root, &errors) &&
              root.isObject() && root["blockdevices"].isArray();
    if (is_json) {
      Json::Value& list = root["blockdevices"];
      const std::string given = devices.size() == 1 && list.size() == 1 ? devices[0] : std::string();
      for (Json::Value& device : list) Complete(device, given, deadline);
    }
  } catch (const std::exception&) {
    is_json = false;
  }
  if (!is_json) {
    std::fwrite(run.output.data(), 1, run.output.size(), stdout);
  } else {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "   ";
    std::cout << Json::writeString(writer, root) << "\n";
  }
  return run.term_signal != 0 ? 128 + run.term_signal : run.exit_code;
}
