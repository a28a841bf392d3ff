// The order in which the storage requests unmount and mount access paths that
// may nest (one volume at /u01, another at /u01/oradata), across a request's
// disks and within one: an unmount goes after the unmounts of the paths inside
// it, a mount after the mounts of the paths that contain it, and where nothing
// nests the message's order stays. Paths compare as the kernel resolves them
// ("//", ".", a trailing "/", ".." and links of the parts that exist).
//
// Plain functions that only compare; the caller names the paths first
// (bl::FsOp::CanonicalPaths). Any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "bl_storage.h"
#include "quv_common_define.h"

namespace quv {

// By disk, volume and path of a request: each access path as the kernel names it.
using StorageForms = std::vector<std::vector<std::vector<std::string>>>;

// True when `inner` lies strictly inside `outer` (both as the kernel names them).
bool PathWithin(const std::string& inner, const std::string& outer);

// Indices 0..n-1 in an order where `before(a, b)` puts a before b, otherwise
// as they come (a cycle, which the callers' rules never make, is cut).
std::vector<size_t> NestOrder(size_t n, const std::function<bool(size_t, size_t)>& before);

// One step of a request: the unmount or the mount of one access path of a
// task volume. A volume without paths, and a disk without volumes, have a
// step of each kind too (kNoStep), so that each disk still gets its calls.
const size_t kNoStep = static_cast<size_t>(-1);
struct StorageStep {
  size_t disk;
  size_t vol;
  size_t path;
  bool mount;
};

// The steps of the request in the order they run: per disk in message order,
// the unmounts of its paths, then its mounts (`unmounts` and `mounts` choose
// which kinds there are), except that an unmount first takes the unmounts of
// the request's paths inside it along, and a mount first the mounts (with
// their unmounts) of the paths that contain it.
std::vector<StorageStep> StepOrder(const std::vector<QuvStorageInfo>& disks, const StorageForms& forms,
                                   bool unmounts, bool mounts);

// The end of the run of steps that starts at `from`: the steps of one disk and
// one kind that follow each other, which make one host call.
size_t RunEnd(const std::vector<StorageStep>& steps, size_t from);
// The volumes of the steps from `from` to `to` (one run), each with its name,
// its offset and its paths of the run, in order: the record of one call.
std::vector<bl::BlSanVolumeInfo> RunVolumes(const std::vector<StorageStep>& steps, size_t from, size_t to,
                                            const QuvStorageInfo& disk);

// The first path given to two different volumes (another disk or another
// offset) of the request, as the kernel names it; empty when none is.
std::string SharedPath(const std::vector<QuvStorageInfo>& disks, const StorageForms& forms);

}  // namespace quv
