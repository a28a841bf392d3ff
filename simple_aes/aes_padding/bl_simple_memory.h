// Plain byte-buffer helpers used by the AES functions and the server link.
// Stateless; callable from any thread. Allocation failure gives a null pointer.
#pragma once

#include <cstddef>
#include <cstdint>

uint8_t* BlSimpleMalloc(size_t size);
void BlSimpleFreeBuf(uint8_t* mem);
void BlSimpleCopyBuf(uint8_t* target_buf, uint8_t* source_buf, size_t len);
void BlSimpleZeroBuf(uint8_t* mem, size_t len);
void BlSimpleSetBuf(uint8_t* mem, uint8_t fill_byte, size_t len);
