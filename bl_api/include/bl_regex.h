// Regular-expression match. Stateless and reentrant.
#pragma once

#include <string>

namespace bl {

class BlRegex {
 public:
  // POSIX extended expression, matched anywhere unless anchored; false when the
  // pattern does not compile.
  static bool MatchConent(const std::string& content, const std::string& pattern);
};

}  // namespace bl
