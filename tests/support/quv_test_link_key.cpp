#include "quv_test_link_key.h"

#include <fstream>

#include "bl_aes_encrypt.h"

std::string QuvTestSourceDir() {
  // This file lies in <source>/tests/support/.
  std::string path = __FILE__;
  for (int i = 0; i < 3; ++i) path = path.substr(0, path.rfind('/'));
  return path;
}

std::string QuvTestKeyFile() { return QuvTestSourceDir() + "/tests/fixtures/quvagent.key"; }

std::string QuvTestKeyText() {
  std::ifstream in(QuvTestKeyFile());
  std::string line;
  std::getline(in, line);
  return line;
}

bool QuvTestInstallKey() {
  BlAesUnInit();
  std::string error;
  return BlAesLoadKeyFile(QuvTestKeyFile(), &error) && BlAesDefaultInit();
}

std::string QuvTestHex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string QuvTestFromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}
