// The link key for tests: read at run time from the fixture key file, so that no
// test program carries the key text.
#pragma once

#include <string>

std::string QuvTestSourceDir();
std::string QuvTestKeyFile();
// The key text without its line end.
std::string QuvTestKeyText();
// Replaces whatever key is installed by the fixture key.
bool QuvTestInstallKey();
// Lower-case hexadecimal of a byte string, and back.
std::string QuvTestHex(const std::string& bytes);
std::string QuvTestFromHex(const std::string& hex);
