// Game-information blobs built by the test-support builder, read from
// exact-size copies so that a read past the end is caught under the address
// sanitizer.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel/system/game_info_utils.h"
#include "qel_test/exact_bytes.h"
#include "qel_test/log_capture.h"
#include "qel_test/title_data_builder.h"

namespace {

using qel::system::util::GameInfo;
using qel::test::ExactBytes;
using qel::test::GameInfoBuilder;

// An invalid blob must give neutral values from every accessor used here, not whatever was parsed
// before the fault was found. Callers can then read them without asking is_valid() first.
void ExpectInvalid(const GameInfo& info) {
  EXPECT_FALSE(info.is_valid());
  EXPECT_EQ(info.title_id(), 0u);
  EXPECT_EQ(info.virtual_title_id(), "");
  EXPECT_EQ(info.module_name(), "");
}

TEST(GameInfo, ReadsTitleIdAndExecTexts) {
  GameInfoBuilder builder;
  builder.AddComm(0x4D5307E6, 12)
      .AddTitl({'T', 'i', 't', 'l', 'e'})
      .AddExec("4D5307E6", "default.xex", "release build");
  ExactBytes bytes(builder.Build());
  GameInfo info(bytes.data(), bytes.size());
  ASSERT_TRUE(info.is_valid());
  EXPECT_EQ(info.title_id(), 0x4D5307E6u);
  EXPECT_EQ(info.virtual_title_id(), "4D5307E6");
  EXPECT_EQ(info.module_name(), "default.xex");
}

TEST(GameInfo, ChunksMayComeInAnyOrder) {
  GameInfoBuilder builder;
  // The title id sits in the last chunk here, so a reader that took COMM from a fixed place at the
  // front would fail.
  builder.AddExec("V", "m.xex", "").AddTitl().AddComm(0x12345678);
  ExactBytes bytes(builder.Build());
  GameInfo info(bytes.data(), bytes.size());
  ASSERT_TRUE(info.is_valid());
  EXPECT_EQ(info.title_id(), 0x12345678u);
  EXPECT_EQ(info.module_name(), "m.xex");
}

TEST(GameInfo, ExecAlwaysSpans149BytesWhateverItsLengthSays) {
  // Each length would mislead a reader that trusted it: 200 and the largest value lead past the
  // blob, and 0 leads into the chunk's own texts.
  struct Case {
    const char* name;
    std::uint32_t length_field;
  } cases[] = {
      {"length 200", 200},
      {"length 0", 0},
      {"largest length", 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GameInfoBuilder builder;
    builder.AddComm(1).AddExec("virtual", "module.xex", "build", c.length_field);
    // COMM takes 12 bytes, an 8-byte header and the 4-byte title id. The rest is EXEC, whose size
    // does not follow the length field.
    ASSERT_EQ(builder.size(), 12u + 149);
    builder.AddTitl({1, 2, 3});  // read at chunk start + 149
    ExactBytes bytes(builder.Build());
    GameInfo info(bytes.data(), bytes.size());
    // A blob without TITL is invalid, so this also shows that the chunk after EXEC was found at
    // the right place.
    EXPECT_TRUE(info.is_valid());
    EXPECT_EQ(info.virtual_title_id(), "virtual");
    EXPECT_EQ(info.module_name(), "module.xex");
  }
}

TEST(GameInfo, ExecTextsEndAtTheirWidth) {
  std::string long_virtual(40, 'v');
  std::string long_module(50, 'm');
  GameInfoBuilder builder;
  builder.AddComm(1).AddTitl().AddExec(long_virtual, long_module, std::string(70, 'b'));
  std::vector<std::uint8_t> bytes = builder.Build();
  // Fill the NULs after the texts too: each text is still cut at its width.
  std::size_t exec = 12 + 8;
  // EXEC is an 8-byte header followed by texts of 32, 42 and 64 characters, each with one NUL. The
  // NULs are therefore at 8 + 32 = 40, 41 + 42 = 83 and 84 + 64 = 148, the last byte of the 149.
  bytes[exec + 40] = 'x';
  bytes[exec + 83] = 'y';
  bytes[exec + 148] = 'z';
  ExactBytes exact(bytes);
  GameInfo info(exact.data(), exact.size());
  ASSERT_TRUE(info.is_valid());
  EXPECT_EQ(info.virtual_title_id(), std::string(32, 'v'));
  EXPECT_EQ(info.module_name(), std::string(42, 'm'));
}

TEST(GameInfo, BlobsLackingAChunkOrWithAnUnknownOneAreInvalid) {
  struct Case {
    const char* name;
    GameInfoBuilder builder;
  } cases[] = {
      {"empty", GameInfoBuilder()},
      {"no TITL", GameInfoBuilder().AddComm(1).AddExec("v", "m", "b")},
      {"no COMM", GameInfoBuilder().AddTitl().AddExec("v", "m", "b")},
      {"no EXEC", GameInfoBuilder().AddComm(1).AddTitl()},
      {"unknown tag first",
       GameInfoBuilder().AddChunk("DATA", {1, 2}).AddComm(1).AddTitl().AddExec("v", "m", "b")},
      {"unknown tag last",
       GameInfoBuilder().AddComm(1).AddTitl().AddExec("v", "m", "b").AddChunk("comm", {})},
  };
  // Tags match by case, so "comm" counts as unknown. In both unknown-tag cases the three required
  // chunks are present, which leaves the extra chunk as the sole reason for refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBytes bytes(c.builder.Build());
    GameInfo info(bytes.data(), bytes.size());
    ExpectInvalid(info);
  }
  // The size claims 100 bytes, so the null pointer has to be checked before anything is read.
  GameInfo null_info(nullptr, 100);
  ExpectInvalid(null_info);
}

TEST(GameInfo, ChunksRunningPastTheDataMakeItInvalid) {
  GameInfoBuilder valid;
  valid.AddComm(1).AddTitl({1, 2, 3, 4}).AddExec("v", "m", "b");
  std::vector<std::uint8_t> good = valid.Build();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"TITL length past the end", good},
      {"TITL length wraps", good},
      {"COMM without a title id", GameInfoBuilder().AddChunk("COMM", {0, 1}).AddTitl()
                                      .AddExec("v", "m", "b").Build()},
      {"EXEC cut short", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"chunk header cut short",
       GameInfoBuilder(valid).AddRaw({'T', 'I', 'T', 'L', 0, 0}).Build()},
  };
  // TITL starts at 12, after COMM, and its length field is 4 bytes in. A length of 200 ends at 20
  // + 200 = 220, past the 173-byte blob.
  qel::test::PutBig32(cases[0].bytes, 12 + 4, 200);
  // In 32-bit arithmetic 20 + 0xFFFFFFFF wraps to 19, which looks as if it were inside the blob.
  // The bound has to be checked in a way that cannot wrap.
  qel::test::PutBig32(cases[1].bytes, 12 + 4, 0xFFFFFFFF);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactBytes bytes(c.bytes);
    qel::test::LogCapture capture;
    GameInfo info(bytes.data(), bytes.size());
    ExpectInvalid(info);
    // One error line per bad blob, no matter which chunk overran.
    EXPECT_EQ(capture.Count(spdlog::level::err, "Game info:", "core"), 1);
  }
}

}  // namespace
