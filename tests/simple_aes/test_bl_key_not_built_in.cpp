// The link key and the cipher helpers' pass phrase are settings: no program or
// library of the build may carry their text.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "quv_test_link_key.h"

namespace fs = std::filesystem;

namespace {

bool IsBinary(const std::string& head) {
  return head.compare(0, 4, "\x7f" "ELF") == 0 || head.compare(0, 8, "!<arch>\n") == 0;
}

TEST(KeyNotBuiltIn, NoBuiltBinaryHoldsTheKeyText) {
  const std::string key = QuvTestKeyText();
  ASSERT_EQ(32u, key.size());
  std::string pass;
  {
    std::ifstream in(QUV_SOURCE_DIR "/conf/quvagent_cipher.pass");
    std::getline(in, pass);
  }
  ASSERT_EQ(18u, pass.size());
  int scanned = 0;
  bool saw_base_library = false;
  for (const auto& entry : fs::recursive_directory_iterator(QUV_BINARY_DIR, fs::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content(8, '\0');
    in.read(&content[0], static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<size_t>(in.gcount()));
    if (!IsBinary(content)) continue;
    // Read in one piece: a byte-wise read of every program is slow in the sanitizer build.
    std::error_code size_error;
    const auto size = entry.file_size(size_error);
    if (size_error) continue;
    content.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(&content[0], static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<size_t>(in.gcount()));
    ++scanned;
    if (entry.path().filename() == "libbl.a") saw_base_library = true;
    EXPECT_EQ(std::string::npos, content.find(key)) << entry.path();
    EXPECT_EQ(std::string::npos, content.find(pass)) << entry.path();
  }
  EXPECT_TRUE(saw_base_library);
  EXPECT_GT(scanned, 1);
}

}  // namespace
