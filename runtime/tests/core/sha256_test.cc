/*
 * Compares the SHA-256 text digests of three entry points with known values and with each other:
 * the function over a string, a reusable hasher object and the function over a file. Known digests
 * anchor the in-memory form, which then serves as the reference for file contents that have no
 * listed digest.
 */
#include "qel/core/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "qel_test/temp_dir.h"

namespace {

using qel::crypto::sha256;
using qel::crypto::sha256_file;

constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256, Fips180Examples) {
  struct Case {
    const char* name;
    std::string message;
    const char* digest;
  } cases[] = {
      {"empty", "", kEmptyDigest},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448-bit", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896-bit",
       "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopq"
       "klmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"one million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sha256(c.message), c.digest);
  }
}

// One hasher object over several buffers: each digest starts from a fresh
// state and covers exactly the bytes given, zeros included.
TEST(Sha256, HasherObjectDigestsEachBufferAfresh) {
  // The explicit length keeps both zeros; built from the bare literal, the string would end after
  // "a".
  const std::string with_zeros("a\0b\0", 4);
  struct Case {
    const char* name;
    std::string message;
    const char* digest;
  } cases[] = {
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448-bit", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abc again", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"empty", "", kEmptyDigest},
  };
  sha256::SHA256 hasher;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasher(c.message.data(), c.message.size()), c.digest);
  }
  // A null pointer is accepted together with a length of 0.
  EXPECT_EQ(hasher(nullptr, 0), kEmptyDigest);
  EXPECT_EQ(hasher(with_zeros.data(), with_zeros.size()), sha256(with_zeros));
  // Guards against a digest that stops at the first zero byte, which would make these two equal.
  EXPECT_NE(sha256(with_zeros), sha256("a"));
}

// Each content is written to disk and hashed in both forms. The sizes include an empty file, a
// full 64-byte block and the two sides of the padding edge at 55 and 56 bytes.
TEST(Sha256, FileAndTextFormsAgree) {
  qel::test::TempDir temp;
  // Carriage returns, line feeds and 0x1A are bytes that a text-mode read may change on some
  // hosts, so they show that the file is read as binary.
  std::string binary("\0\r\n\x1A\xFF\r\r\n", 8);
  for (int i = 0; i < 70000; ++i) {
    // 31 is odd, so the low byte runs through all 256 values before it repeats. The total of 70008
    // bytes is not a multiple of 64 and leaves a partial last block.
    binary.push_back(static_cast<char>(i * 31));
  }
  struct Case {
    const char* name;
    std::string contents;
  } cases[] = {
      {"empty", ""},
      {"binary", binary},
      {"one block", std::string(64, 'x')},
      {"55 bytes", std::string(55, 'y')},
      {"56 bytes", std::string(56, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path path = temp.WriteFile(c.name, c.contents);
    EXPECT_EQ(sha256_file(path), sha256(c.contents));
  }
  // The loop shows only that both forms agree; this ties the empty file to the known digest.
  EXPECT_EQ(sha256_file(temp.WriteFile("e", "")), kEmptyDigest);
}

// A failed read must stay distinct from an empty file, which does have a digest.
TEST(Sha256, UnreadableFilesGiveNoDigest) {
  qel::test::TempDir temp;
  EXPECT_EQ(sha256_file(temp / "missing.bin"), "");
  // A folder opens on this host but every read fails: no digest of the
  // nothing read so far.
  EXPECT_EQ(sha256_file(temp.path()), "");
}

// The system's own tool as the reference, over inputs that cross every
// padding boundary.

}  // namespace
