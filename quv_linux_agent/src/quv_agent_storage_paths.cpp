/*
 * Resolves task access paths to kernel names and compares them with mount table entries. _Wanted
 * picks, under the mutex, the paths that need a lookup and marks them busy. Name then calls the
 * lookup without the mutex and records each answer or failure. Same, Listed and Of read the stored
 * names, falling back to the path's canonical text.
 */
#include "quv_agent_storage_paths.h"

#include <algorithm>
#include <set>
#include <utility>

#include "bl_fs.h"

namespace quv {

namespace {

// Finds a ".." part: the whole path, a middle "/../", a trailing "/.." or a leading "../". Names
// such as "..a" or "a.." do not count.
bool HasParentPart(const std::string& path) {
  return path == ".." || path.find("/../") != std::string::npos ||
         (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) || path.compare(0, 3, "../") == 0;
}

}  // namespace

bool QuvNameIsMountDir(const std::string& name, const std::string& mounted) {
  if (name == mounted) return true;
  return HasParentPart(name) && bl::FsOp::CanonicalText(name, true) == mounted;
}

bool QuvNameListed(const std::string& name, const std::vector<std::string>& mounted) {
  for (const std::string& m : mounted) {
    if (QuvNameIsMountDir(name, m)) return true;
  }
  return false;
}

std::vector<std::vector<std::string>> QuvPathNames::_Wanted(const std::vector<std::vector<std::string>>& groups,
                                                            const std::vector<std::string>& listed,
                                                            uint64_t generation) {
  const std::set<std::string> table(listed.begin(), listed.end());
  std::vector<std::vector<std::string>> fresh, retried;
  std::lock_guard<std::mutex> hold(_lock);
  for (const std::vector<std::string>& paths : groups) {
    std::vector<std::string> group;
    bool retry = false;
    for (const std::string& path : paths) {
      const std::string text = bl::FsOp::CanonicalText(path);
      // Nothing to resolve: no ".." and the table lists it, so no link led there.
      if (!HasParentPart(text) && table.count(text) != 0) continue;
      // The entry is created here on first sight. A path that is already busy, or that was named
      // at this generation with no failure since, is not looked up again.
      Entry& entry = _names[path];
      if (entry.busy || (!entry.failed && !entry.name.empty() && entry.generation == generation)) continue;
      entry.busy = true;
      retry = retry || entry.failed;
      group.push_back(path);
    }
    // A group counts as retried when any of its chosen paths failed last time. For example, groups
    // [a] and [b] come back as [a], [b] when b failed before, and as [b], [a] when a failed.
    if (!group.empty()) (retry ? retried : fresh).push_back(std::move(group));
  }
  // A file system that stopped answering under one task's paths holds up no
  // lookup of another's.
  fresh.insert(fresh.end(), retried.begin(), retried.end());
  return fresh;
}

void QuvPathNames::Name(const std::vector<std::vector<std::string>>& groups, const std::vector<std::string>& listed,
                        uint64_t generation, const LookUp& look_up) {
  const std::vector<std::vector<std::string>> wanted = _Wanted(groups, listed, generation);
  if (wanted.empty()) return;
  std::vector<std::vector<bool>> looked_up;
  const std::vector<std::vector<std::string>> names = look_up(wanted, &looked_up);
  std::lock_guard<std::mutex> hold(_lock);
  for (size_t g = 0; g < wanted.size(); ++g) {
    for (size_t i = 0; i < wanted[g].size(); ++i) {
      Entry& entry = _names[wanted[g][i]];
      entry.busy = false;
      // A path counts as answered only when a name exists at its position and looked_up either
      // lacks that position or says true. On failure the old name and generation stay, and busy is
      // cleared either way.
      const bool answered = g < names.size() && i < names[g].size() &&
                            (g >= looked_up.size() || i >= looked_up[g].size() || looked_up[g][i]);
      entry.failed = !answered;
      if (!answered) continue;
      entry.name = names[g][i];
      entry.generation = generation;
    }
  }
}

bool QuvPathNames::Same(const std::string& path, const std::string& mounted) const {
  if (path == mounted || bl::FsOp::CanonicalText(path) == mounted) return true;
  return QuvNameIsMountDir(Of(path), mounted);
}

bool QuvPathNames::Listed(const std::string& path, const std::vector<std::string>& mounted) const {
  for (const std::string& m : mounted) {
    if (Same(path, m)) return true;
  }
  return false;
}

std::string QuvPathNames::Of(const std::string& path) const {
  std::lock_guard<std::mutex> hold(_lock);
  auto it = _names.find(path);
  return it != _names.end() && !it->second.name.empty() ? it->second.name : bl::FsOp::CanonicalText(path);
}

}  // namespace quv
