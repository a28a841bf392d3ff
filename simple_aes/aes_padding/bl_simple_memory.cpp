/*
 * Thin wrappers over the C allocation and memory calls. A zero length or a null pointer makes them
 * do nothing (or return null) instead of being passed on to the library.
 */
#include "bl_simple_memory.h"

#include <cstdlib>
#include <cstring>

uint8_t* BlSimpleMalloc(size_t size) {
  // malloc(0) may return a unique pointer; a zero-byte buffer is never useful here.
  if (size == 0) return nullptr;
  return static_cast<uint8_t*>(std::malloc(size));
}

void BlSimpleFreeBuf(uint8_t* mem) { std::free(mem); }

void BlSimpleCopyBuf(uint8_t* target_buf, uint8_t* source_buf, size_t len) {
  if (len == 0 || target_buf == nullptr || source_buf == nullptr) return;
  // memmove rather than memcpy, so overlapping source and target ranges are still copied
  // correctly.
  std::memmove(target_buf, source_buf, len);
}

void BlSimpleZeroBuf(uint8_t* mem, size_t len) {
  if (len == 0 || mem == nullptr) return;
  std::memset(mem, 0, len);
}

void BlSimpleSetBuf(uint8_t* mem, uint8_t fill_byte, size_t len) {
  if (len == 0 || mem == nullptr) return;
  std::memset(mem, fill_byte, len);
}
