#include "bl_unkown.h"

#include <errno.h>

#include <cstdio>
#include <cstdlib>

namespace bl {

namespace {

// A count that is not positive here means a reference was given back twice; the
// process stops with the standard assertion message even when NDEBUG is set.
void CheckPositive(int32_t count, int line, const char* function) {
  if (count > 0) return;
  fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", program_invocation_short_name, __FILE__,
          line, function, "_ref_count > 0");
  abort();
}

}  // namespace

BlUnkown::BlUnkown() : _ref_count(0) { BlUnkown::AddRef(); }

BlUnkown::~BlUnkown() = default;

int BlUnkown::AddRef() {
  BlAutoLocker locker(&_mutex);
  ++_ref_count;
  CheckPositive(_ref_count, __LINE__, __func__);
  return _ref_count;
}

int BlUnkown::Release() {
  int32_t count;
  {
    BlAutoLocker locker(&_mutex);
    // Checked under the lock: the count is only ever read while guarded.
    CheckPositive(_ref_count, __LINE__, __func__);
    count = --_ref_count;
  }
  if (count == 0) delete this;
  return count;
}

bool BlUnkown::Init(void*) { return true; }

bool BlUnkown::UnInit(void*) { return true; }

}  // namespace bl
