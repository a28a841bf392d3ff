// /etc/fstab as a list of whole lines: fields octal-escaped and unescaped as the
// format wants ("\040" for a blank), lines found by their exact mount-point field,
// and the file replaced through a temporary file in /etc (bl::BlFile::BlFileRewrite:
// same mode and owner, flushed, renamed), never truncated in place.
//
// Free functions without state. An edit holds the file's lock from its read to its
// rename (bl::BlFile::BlFileRewrite), so two editors never lose each other's line.
// Failures are false with errno set; only the rewrite's refusals are logged.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace bl {
namespace BlFstab {

extern const char* const kFstabPath;  // "/etc/fstab"
// Mode of an /etc/fstab that did not exist before.
const mode_t kNewFstabMode = 0644;

// Blank, tab and backslash as "\040", "\011" and "\134".
std::string EscapeField(const std::string& field);
// Every backslash followed by three octal digits becomes that character.
std::string UnescapeField(const std::string& field);
// The second field of a line, unescaped; empty for comments, blank lines and
// lines with fewer than two fields.
std::string MountPointOf(const std::string& line);
// The lines of /etc/fstab without their line ends (a last line without one
// included); a missing file has none. False when it exists but cannot be read.
bool ReadLines(std::vector<std::string>* lines);
// Hands the lines of /etc/fstab (as ReadLines gives them) to `edit` and writes
// back what it leaves, each line ended by a line feed, all under the file's lock.
// False from the edit leaves the file as it is (errno as the edit leaves it);
// lines given back unchanged are not written.
bool EditLines(const std::function<bool(std::vector<std::string>* lines)>& edit);

}  // namespace BlFstab
}  // namespace bl
