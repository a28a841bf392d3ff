// Reading the hand-written fixtures under tests/fixtures. Header-only: the source
// directory is known to the test programs, not to the support library.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quvtest {

// The whole text of tests/fixtures/<name>; fails the current test when it is missing.
inline std::string ReadFixture(const std::string& name) {
    const std::string path = std::string(QUV_SOURCE_DIR) + "/tests/fixtures/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "fixture missing: " << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quvtest
