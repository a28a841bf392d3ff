#include "quv_agent_storage_paths.h"

#include <algorithm>
#include <utility>

#include "bl_fs.h"

namespace quv {

namespace {

bool HasParentPart(const std::string& path) {
  return path == ".." || path.find("/../") != std::string::npos ||
         (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) || path.compare(0, 3, "../") == 0;
}

}  // namespace

void QuvPathNames::Name(const std::vector<std::string>& paths, const std::vector<std::string>& listed,
                        const LookUp& look_up) {
  std::vector<std::string> wanted;
  {
    std::lock_guard<std::mutex> hold(_lock);
    for (const std::string& path : paths) {
      if (_names.count(path) != 0 || std::find(wanted.begin(), wanted.end(), path) != wanted.end()) continue;
      const std::string text = bl::FsOp::CanonicalText(path);
      // Nothing to resolve: no ".." and the table lists it, so no link led there.
      if (!HasParentPart(text) && std::find(listed.begin(), listed.end(), text) != listed.end()) continue;
      wanted.push_back(path);
    }
  }
  if (wanted.empty()) return;
  std::vector<bool> looked_up;
  std::vector<std::string> names = look_up(wanted, &looked_up);
  std::lock_guard<std::mutex> hold(_lock);
  for (size_t i = 0; i < wanted.size(); ++i) {
    Entry entry;
    entry.looked_up = i < names.size() && (i >= looked_up.size() || looked_up[i]);
    entry.name = entry.looked_up ? names[i] : bl::FsOp::CanonicalText(wanted[i]);
    _names[wanted[i]] = std::move(entry);
  }
}

bool QuvPathNames::Same(const std::string& path, const std::string& mounted) const {
  if (path == mounted) return true;
  const std::string text = bl::FsOp::CanonicalText(path);
  if (text == mounted) return true;
  const std::string name = Of(path);
  if (name == mounted) return true;
  return HasParentPart(name) && bl::FsOp::CanonicalText(name, true) == mounted;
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
  return it != _names.end() ? it->second.name : bl::FsOp::CanonicalText(path);
}

void QuvPathNames::Retry(const std::vector<std::string>& paths) {
  std::lock_guard<std::mutex> hold(_lock);
  for (const std::string& path : paths) {
    auto it = _names.find(path);
    if (it != _names.end() && !it->second.looked_up) _names.erase(it);
  }
}

}  // namespace quv
