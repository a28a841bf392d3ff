// The control-message envelope inside a link packet body: a 24-byte module
// header, an 8-byte message header and the text with its NUL. Stateless
// functions, callable from any thread.
#ifndef QUV_AGENT_ENVELOPE_H
#define QUV_AGENT_ENVELOPE_H

#include <cstddef>
#include <string>
#include <vector>

namespace quv {

// Size of the module header and the message header together.
constexpr size_t QUV_ENVELOPE_HEAD_LEN = 32;

// Frames data_len bytes of data (the NUL already counted) as a message of the
// given type from the HA agent. False, with *out empty, when data_len is below 0
// or data is null with a positive length.
bool QuvFrameEnvelope(int type, const void* data, int data_len, std::vector<char>* out);

// Reads a received body: the message type, the header's len, and the text from
// offset 32 up to the first NUL or the body's end. False for a body shorter than
// the two headers (nothing is read then).
bool QuvOpenEnvelope(const void* body, int body_len, int* type, int* len, std::string* text);

// The same without a copy: *text points into the body, *text_len is its length
// and *terminated tells whether a NUL follows it inside the body.
bool QuvViewEnvelope(const void* body, int body_len, int* type, int* len, const char** text, size_t* text_len,
                     bool* terminated);

}  // namespace quv

#endif  // QUV_AGENT_ENVELOPE_H
