/*
 * Reads and rewrites the fstab file as lines whose fields escape space, tab and backslash as three
 * octal digits. EditLines splits the current text, lets the caller's edit change the lines and
 * joins them back. MountPointOf gives a line's second field, unescaped.
 */
#include "bl_fstab.h"

#include <errno.h>

#include <sstream>

#include "bl_file.h"

namespace bl {
namespace BlFstab {

const char* const kFstabPath = "/etc/fstab";

std::string EscapeField(const std::string& field) {
  std::string out;
  for (char c : field) {
    if (c == ' ') {
      out += "\\040";
    } else if (c == '\t') {
      out += "\\011";
    } else if (c == '\\') {
      out += "\\134";
    } else {
      out += c;
    }
  }
  return out;
}

std::string UnescapeField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    const std::string digits = field.substr(i + 1, 3);
    // A backslash followed by three octal digits becomes one byte, as "\040" becomes a space; any
    // other backslash is kept as it is.
    if (field[i] == '\\' && digits.size() == 3 && digits.find_first_not_of("01234567") == std::string::npos) {
      out += static_cast<char>(std::stoi(digits, nullptr, 8));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::string MountPointOf(const std::string& line) {
  std::istringstream words(line);
  std::string source;
  std::string point;
  // Blank lines, comment lines and lines with a single field name no mount point.
  if (!(words >> source) || source[0] == '#' || !(words >> point)) return std::string();
  return UnescapeField(point);
}

namespace {

void Split(const std::string& text, std::vector<std::string>* lines) {
  std::istringstream split(text);
  for (std::string line; std::getline(split, line);) lines->push_back(line);
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace

bool ReadLines(std::vector<std::string>* lines) {
  std::string text;
  // A missing file reads as no lines; lines already in `lines` are kept.
  if (!BlFile::BlFileReadAll(kFstabPath, &text)) return errno == ENOENT;
  Split(text, lines);
  return true;
}

bool EditLines(const std::function<bool(std::vector<std::string>* lines)>& edit) {
  BlFile::BlReplaceOptions options;
  options.mode = kNewFstabMode;
  const BlFile::BlRewriteEdit rewrite = [&edit](const std::string& text, bool, std::string* new_text) {
    std::vector<std::string> lines;
    Split(text, &lines);
    const std::vector<std::string> before = lines;
    if (!edit(&lines)) return false;
    *new_text = lines == before ? text : Join(lines);
    return true;
  };
  return BlFile::BlFileRewrite(kFstabPath, rewrite, options);
}

}  // namespace BlFstab
}  // namespace bl
