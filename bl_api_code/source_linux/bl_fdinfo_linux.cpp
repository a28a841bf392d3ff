#include "bl_fdinfo_linux.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

namespace bl {

namespace {

// The line end of the line that begins at `at`, null when the text ends first.
const char* LineEnd(const char* at, const char* end) {
  while (at < end && *at != '\n') ++at;
  return at < end ? at : nullptr;
}

bool StartsWith(const char* at, const char* line_end, const char* key, size_t key_len) {
  return static_cast<size_t>(line_end - at) >= key_len && memcmp(at, key, key_len) == 0;
}

// The decimal number that fills the rest of a line after blanks, -1 when the
// rest is anything else.
long long Number(const char* at, const char* line_end) {
  while (at < line_end && (*at == ' ' || *at == '\t')) ++at;
  if (at == line_end || line_end - at > 18) return -1;
  long long value = 0;
  for (; at < line_end; ++at) {
    if (*at < '0' || *at > '9') return -1;
    value = value * 10 + (*at - '0');
  }
  return value;
}

// The value of the line "`key` value" of `text`, null when there is none.
const char* Field(const char* text, size_t len, const char* key, const char** line_end) {
  const size_t key_len = strlen(key);
  const char* end = text + len;
  for (const char* at = text; at < end;) {
    const char* nl = LineEnd(at, end);
    if (nl == nullptr) return nullptr;
    if (StartsWith(at, nl, key, key_len)) {
      *line_end = nl;
      return at + key_len;
    }
    at = nl + 1;
  }
  return nullptr;
}

// The name of a slot line ("%5u: name"), null when the line is no slot's.
const char* SlotName(const char* at, const char* line_end) {
  while (at < line_end && *at == ' ') ++at;
  const char* digits = at;
  while (at < line_end && *at >= '0' && *at <= '9') ++at;
  if (at == digits || line_end - at < 2 || at[0] != ':' || at[1] != ' ') return nullptr;
  return at + 2;
}

}  // namespace

long long BlFdinfoMountId(const char* text, size_t len) {
  const char* line_end = nullptr;
  const char* value = Field(text, len, "mnt_id:", &line_end);
  return value != nullptr ? Number(value, line_end) : -1;
}

long long BlFdinfoMountIdAt(int dir, const char* name) {
  const int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[kBlFdinfoHead];
  ssize_t got;
  do {
    got = read(fd, text, sizeof(text));
  } while (got < 0 && errno == EINTR);
  close(fd);
  return got > 0 ? BlFdinfoMountId(text, static_cast<size_t>(got)) : -1;
}

long long BlOwnMountId(int fd, int infos) {
  if (fd < 0) return -1;
  char path[48] = "/proc/self/fdinfo/";
  size_t at = infos == AT_FDCWD ? strlen(path) : 0;
  char digits[12];
  size_t count = 0;
  for (unsigned int n = static_cast<unsigned int>(fd); count == 0 || n != 0; n /= 10) digits[count++] = '0' + n % 10;
  while (count > 0) path[at++] = digits[--count];
  path[at] = '\0';
  return BlFdinfoMountIdAt(infos, path);
}

BlRingFiles BlFdinfoRingFiles(const char* text, size_t len, bool complete) {
  const char* end = text + len;
  const char* line_end = nullptr;
  const char* value = Field(text, len, "UserFiles:", &line_end);
  if (value == nullptr) {
    // Either not read that far, or left out whole: newer kernels write none of
    // a ring's lines while its lock is busy.
    return complete ? BL_RING_FILES_UNTOLD : BL_RING_FILES_MORE;
  }
  const long long slots = Number(value, line_end);
  if (slots == 0) return BL_RING_FILES_NONE;
  if (slots < 0) return BL_RING_FILES_UNTOLD;
  bool listed = false;
  for (const char* at = line_end + 1; at < end || !complete;) {
    const char* nl = LineEnd(at, end);
    if (nl == nullptr) {
      if (!complete) return BL_RING_FILES_MORE;
      break;
    }
    const char* name = SlotName(at, nl);
    if (name == nullptr) break;
    listed = true;
    if (nl - name != 6 || memcmp(name, "<none>", 6) != 0) return BL_RING_FILES_SOME;
    at = nl + 1;
  }
  // Slots counted and none listed: older kernels list none while the lock is
  // busy, and which kernel wrote it cannot be told.
  return listed ? BL_RING_FILES_NONE : BL_RING_FILES_UNTOLD;
}

}  // namespace bl
