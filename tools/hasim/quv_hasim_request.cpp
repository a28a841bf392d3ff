/*
 * Loads a request file and checks that it holds exactly one JSON value, using jsoncpp only to
 * validate. The text handed back is the file's own bytes, not a re-serialized value, so its
 * spacing and key order reach the agent as written.
 */
#include "quv_hasim_request.h"

#include <json/json.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace quv {

bool QuvHaSimLoadRequest(const std::string& path, std::string* text, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) {
    *error = "cannot read " + path;
    return false;
  }
  std::string content = buffer.str();
  Json::CharReaderBuilder builder;
  // failIfExtra makes anything after the first value, such as a second object, a parse error.
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // Any std::exception thrown while parsing is reported the same way as a failed parse.
  try {
    if (!reader->parse(content.data(), content.data() + content.size(), &root, &errors)) {
      *error = path + " is not JSON: " + errors;
      return false;
    }
  } catch (const std::exception& e) {
    *error = path + " is not JSON: " + e.what();
    return false;
  }
  *text = std::move(content);
  return true;
}

}  // namespace quv
