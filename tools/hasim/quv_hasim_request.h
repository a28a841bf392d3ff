// Request files for the simulated HA server: hand-written JSON control
// messages, sent as the text they hold. Stateless; safe from any thread.
#pragma once

#include <string>

namespace quv {

// Reads `path` into `text` and checks that it is one JSON value. False with
// `error` naming the file when it cannot be read or does not parse.
bool QuvHaSimLoadRequest(const std::string& path, std::string* text, std::string* error);

}  // namespace quv
