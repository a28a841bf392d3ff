// The names of task access paths as the kernel names a mount made there, kept
// so that a path is looked up once and not on every status pass.
//
// Owns: a map from an access path as written to its name, and whether the
// lookup answered. A path written as the mount table writes it, or that
// differs only in "//", "." or a trailing "/", is compared as text and never
// looked up; the others (a link or ".." on the way) are looked up once, all
// of one call together (the caller's lookup, one bounded process on the real
// host). A lookup that failed (a file system on the way stopped answering)
// keeps the text form and is not made again until Retry (the task added again).
// Threads: any; a mutex of its own guards the map, and it is never held across
// a lookup. Failure: none; a path not known reads as its text form.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quv {

class QuvPathNames {
 public:
  // Names `paths` (one name each, in order); `looked_up` gets false for each
  // that could not be looked up.
  using LookUp = std::function<std::vector<std::string>(const std::vector<std::string>& paths,
                                                        std::vector<bool>* looked_up)>;

  // Looks up, with one call of `look_up`, the paths of `paths` that are not
  // known yet and whose text form is not one of `listed` (the mount
  // directories the caller's scan lists).
  void Name(const std::vector<std::string>& paths, const std::vector<std::string>& listed, const LookUp& look_up);
  // True when the mount directory `mounted` (as the table writes it) is
  // `path`: its text form, else its known name, else, when that name still
  // holds a ".." (the part before it was missing at the lookup, as a directory
  // on the volume mounted there now is), its text with ".." folded.
  bool Same(const std::string& path, const std::string& mounted) const;
  // True when one of `mounted` is `path` (Same).
  bool Listed(const std::string& path, const std::vector<std::string>& mounted) const;
  // The known name of `path`, else its text form.
  std::string Of(const std::string& path) const;
  // Forgets the failed lookups of `paths`: the next Name looks them up again.
  void Retry(const std::vector<std::string>& paths);

 private:
  struct Entry {
    std::string name;
    bool looked_up = false;
  };
  mutable std::mutex _lock;
  std::map<std::string, Entry> _names;
};

}  // namespace quv
