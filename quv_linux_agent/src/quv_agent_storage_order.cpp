/*
 * Orders the unmount and mount steps of a storage request so that nested access paths come in a
 * workable sequence, and splits that sequence into per-disk runs of one host call each. StepOrder
 * states nesting as a before test over the kernel-named forms and hands it to NestOrder.
 * SharedPath separately finds a path claimed by two distinct volumes.
 */
#include "quv_agent_storage_order.h"

namespace quv {

// Prefix test on whole parts: "/u01/oradata" is within "/u01" (size 12 > 5, prefix matches, char 4
// is '/'), but "/u011" is not (char 4 is '1'), and "/u01/" is not (size 5 is not above 5). Root
// contains any longer absolute path.
bool PathWithin(const std::string& inner, const std::string& outer) {
  if (outer == "/") return inner.size() > 1 && inner[0] == '/';
  return inner.size() > outer.size() + 1 && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

std::vector<size_t> NestOrder(size_t n, const std::function<bool(size_t, size_t)>& before) {
  std::vector<size_t> order;
  std::vector<char> state(n, 0);  // 1 being placed, 2 placed
  // Depth-first: each index first places every index that must precede it, then itself, so each of
  // 0..n-1 lands exactly once. Meeting a state of 1 again means a cycle, and that step is skipped.
  // before is called n times (n - 1) in all.
  std::function<void(size_t)> place = [&](size_t b) {
    if (state[b] != 0) return;
    state[b] = 1;
    for (size_t a = 0; a < n; ++a) {
      if (a != b && before(a, b)) place(a);
    }
    state[b] = 2;
    order.push_back(b);
  };
  for (size_t b = 0; b < n; ++b) place(b);
  return order;
}

std::vector<StorageStep> StepOrder(const std::vector<QuvStorageInfo>& disks, const StorageForms& forms,
                                   bool unmounts, bool mounts) {
  std::vector<StorageStep> steps;
  std::vector<std::string> at;  // by step: its path, empty for a placeholder
  for (size_t d = 0; d < disks.size(); ++d) {
    for (bool mount : {false, true}) {
      if (mount ? !mounts : !unmounts) continue;
      if (disks[d].vol_list.empty()) {
        steps.push_back({d, kNoStep, kNoStep, mount});
        at.emplace_back();
      }
      for (size_t v = 0; v < disks[d].vol_list.size(); ++v) {
        const std::vector<std::string>& paths = disks[d].vol_list[v].access_path;
        if (paths.empty()) {
          steps.push_back({d, v, kNoStep, mount});
          at.emplace_back();
        }
        for (size_t p = 0; p < paths.size(); ++p) {
          steps.push_back({d, v, p, mount});
          at.push_back(forms[d][v][p]);
        }
      }
    }
  }
  // Unmounts go from the inside out, mounts from the outside in, and a path's
  // unmount comes before its mount.
  auto before = [&](size_t a, size_t b) {
    const StorageStep &sa = steps[a], &sb = steps[b];
    // Placeholders carry no path, so they keep their listed position and never move another step.
    if (at[a].empty() || at[b].empty()) return false;
    if (!sa.mount && sb.mount) return sa.disk == sb.disk && sa.vol == sb.vol && sa.path == sb.path;
    // Example, mounts only: step 0 is at /u01/oradata and step 1 at /u01. Placing 0 asks before(1,
    // 0), which is true, so the order is 1, 0.
    if (sa.mount && sb.mount) return PathWithin(at[b], at[a]);
    if (!sa.mount && !sb.mount) return PathWithin(at[a], at[b]);
    return false;
  };
  std::vector<StorageStep> order;
  for (size_t i : NestOrder(steps.size(), before)) order.push_back(steps[i]);
  return order;
}

size_t RunEnd(const std::vector<StorageStep>& steps, size_t from) {
  size_t end = from;
  while (end < steps.size() && steps[end].disk == steps[from].disk && steps[end].mount == steps[from].mount) ++end;
  return end;
}

std::vector<bl::BlSanVolumeInfo> RunVolumes(const std::vector<StorageStep>& steps, size_t from, size_t to,
                                            const QuvStorageInfo& disk) {
  std::vector<bl::BlSanVolumeInfo> vols;
  size_t last_vol = kNoStep;
  for (size_t k = from; k < to; ++k) {
    const StorageStep& step = steps[k];
    if (step.vol == kNoStep) continue;
    const QuvVolumeInfo& vol = disk.vol_list[step.vol];
    // A new record starts whenever the volume index changes from the previous step, so one volume
    // whose paths are not adjacent in the run yields two records.
    if (vols.empty() || last_vol != step.vol) {
      bl::BlSanVolumeInfo v;
      v.name = vol.vol_name;
      v.disk_offset = vol.offset;
      vols.push_back(std::move(v));
      last_vol = step.vol;
    }
    if (step.path != kNoStep) vols.back().accessPath.push_back(vol.access_path[step.path]);
  }
  return vols;
}

std::string SharedPath(const std::vector<QuvStorageInfo>& disks, const StorageForms& forms) {
  struct Owner {
    size_t disk;
    size_t vol;
  };
  std::vector<std::pair<std::string, Owner>> seen;
  for (size_t d = 0; d < disks.size(); ++d) {
    for (size_t v = 0; v < disks[d].vol_list.size(); ++v) {
      for (const std::string& form : forms[d][v]) {
        for (const auto& s : seen) {
          if (s.first != form) continue;
          const QuvStorageInfo& other = disks[s.second.disk];
          // The same volume named twice is still one volume.
          if (other.serial_id != disks[d].serial_id || other.disk_name != disks[d].disk_name ||
              other.vol_list[s.second.vol].offset != disks[d].vol_list[v].offset) {
            return form;
          }
        }
        seen.push_back({form, {d, v}});
      }
    }
  }
  return std::string();
}

}  // namespace quv
