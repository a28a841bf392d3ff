// The names of task access paths as the kernel names a mount made there, each
// kept only as long as what it was made from, and the one rule by which an
// access path is compared with the mount table.
//
// Owns: per access path as written, its last good name with the mount table's
// generation it was made at (bl::FsOp::MountTableGeneration), and whether its
// last lookup failed or is under way. A path written as the mount table writes
// it, or that differs only in "//", "." or a trailing "/", is compared as text
// and never looked up. Any other path (a link or ".." on the way) is looked up
// when it has no name made at the table's present generation, or its last
// lookup failed; never while another thread's lookup of it is under way. The
// lookups of one call are made together, a task's paths to a group (each group
// within a bound of its own, so one task's hang spoils no other's names), the
// groups whose last lookup failed last. While a lookup is under way or has
// failed, a path is judged by its last good name, else by its text: a failure
// is never kept as a fact.
// Threads: any; a mutex of its own guards the map, and it is never held across
// a lookup. Failure: none; a path not known reads as its text form.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quv {

// True when an access path whose name (as the kernel names a mount made there,
// else its text without "//", "." and a trailing "/") is `name` is the mount
// directory `mounted` as the mount table writes it: the same text, or, where
// the name still holds a ".." (a part before it was missing at the lookup, as
// a folder of the volume mounted there now is), its text with ".." folded.
bool QuvNameIsMountDir(const std::string& name, const std::string& mounted);
// True when one of `mounted` is the mount directory of `name` (as above).
bool QuvNameListed(const std::string& name, const std::vector<std::string>& mounted);

class QuvPathNames {
 public:
  // Names the groups of `groups` (one name per path, in order); `looked_up`
  // gets false for each that could not be looked up.
  using LookUp = std::function<std::vector<std::vector<std::string>>(const std::vector<std::vector<std::string>>& groups,
                                                                     std::vector<std::vector<bool>>* looked_up)>;

  // Looks up, with one call of `look_up`, the paths of `groups` (a task's
  // paths to a group) that need a name (above) and whose text form is not one
  // of `listed` (the mount directories the caller's scan lists);
  // `generation` is the mount table's, taken before that scan.
  void Name(const std::vector<std::vector<std::string>>& groups, const std::vector<std::string>& listed,
            uint64_t generation, const LookUp& look_up);
  // True when the mount directory `mounted` (as the table writes it) is
  // `path`: its text form or its name (QuvNameIsMountDir).
  bool Same(const std::string& path, const std::string& mounted) const;
  // True when one of `mounted` is `path` (Same).
  bool Listed(const std::string& path, const std::vector<std::string>& mounted) const;
  // The last good name of `path`, else its text form.
  std::string Of(const std::string& path) const;

 private:
  struct Entry {
    std::string name;  // the last good name, empty when none was made
    uint64_t generation = 0;
    bool failed = false;  // the last lookup failed
    bool busy = false;    // a lookup is under way
  };
  // The paths of `groups` to look up now, marked busy, grouped as given, the
  // groups with a path whose last lookup failed last.
  std::vector<std::vector<std::string>> _Wanted(const std::vector<std::vector<std::string>>& groups,
                                                const std::vector<std::string>& listed, uint64_t generation);
  mutable std::mutex _lock;
  std::map<std::string, Entry> _names;
};

}  // namespace quv
