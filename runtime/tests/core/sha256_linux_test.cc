// SHA-256 on Linux: the digests of the coreutils tool.
#include "qel/core/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "qel_test/temp_dir.h"

namespace {

using qel::crypto::sha256;
using qel::crypto::sha256_file;

// Padding takes at least 9 bytes of a 64-byte block, so 55 is the longest message that fits one
// block and 56 needs a second. 119 and 120 are the same edge one block later.
TEST(Sha256, MatchesTheSha256sumTool) {
  qel::test::TempDir temp;
  // The fixed seed gives the same data on every run.
  std::mt19937 random(99);
  for (std::size_t size : {1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u, 65537u}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (char& c : data) {
      c = static_cast<char>(random());
    }
    std::filesystem::path path = temp.WriteFile("data" + std::to_string(size), data);
    std::string command = "sha256sum '" + path.string() + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), pipe), nullptr);
    ASSERT_EQ(pclose(pipe), 0);
    // The tool prints 64 hex digits before the file name.
    std::string expected(line, 64);
    EXPECT_EQ(sha256(data), expected);
    EXPECT_EQ(sha256_file(path), expected);
  }
}

}  // namespace
