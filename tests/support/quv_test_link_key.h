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
// Lower-case hexadecimal SHA-256 of a byte string, straight from OpenSSL.
std::string QuvTestSha256Hex(const std::string& bytes);
// Lower-case hexadecimal of a byte string, and back.
std::string QuvTestHex(const std::string& bytes);
std::string QuvTestFromHex(const std::string& hex);

// The test's own AES-ECB (no padding) of whole blocks under `key`'s bytes, straight
// from OpenSSL, so that a mistake in the product's cipher use is not mirrored.
std::string QuvTestAesEcb(const std::string& key, const std::string& data, bool encrypt);
