// Texture fingerprints over a guest address space: the range walk and its
// sampled form, sample placement, the near-black test and the stable read
// of a texture object's fetch words.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/texture_fetch_builder.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/texture_fingerprint.h"

namespace sorvane::native_scene {
namespace {

namespace xenos = qel::graphics::xenos;
using qel::graphics::TextureInfo;
using qel::test::TextureFetchBuilder;

// Samples computed from kPhysical come back as kMirror addresses. The two share no set bits, so
// the OR acts as an addition: 0xA0000000 | 0x00100000 is 0xA0100000.
constexpr std::uint32_t kPhysical = 0x00100000;
constexpr std::uint32_t kMirror = 0xA0000000u | kPhysical;
// 128 KiB, enough for the 65537-byte walk below. Tests treat the first byte past it as unreadable,
// so nothing may be committed directly behind the arena.
constexpr std::uint32_t kArena = 0x20000;

// gtest builds a new fixture for each test, so a test may flip or overwrite arena bytes without
// disturbing the next one. Edits do stay in place until that test ends.
class FingerprintTest : public testing::Test {
 protected:
  void SetUp() override {
    // Installed before the first read because several cases read beyond the arena on purpose and
    // expect 0 or false back.
    InstallGuardedReadHandler();
    space_.Commit(kMirror, kArena);
    std::uint8_t* bytes = space_.at(kMirror);
    // Byte 0 is 3, byte 1 is 10, and byte 37 wraps from 262 to 6. The pattern repeats every 256
    // bytes, so 8-byte values at offsets 256 apart are equal.
    for (std::uint32_t i = 0; i < kArena; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  }
  void TearDown() override { UninstallGuardedReadHandler(); }

  // The fold of every 8-byte value at the given offsets, in order.
  std::uint64_t Reference(const std::vector<std::uint32_t>& offsets) {
    // Xor comes before the multiply, with wraparound at 64 bits, so the result depends on the
    // order of the offsets. It reads the arena as it is now, including earlier edits. Every offset
    // needs 8 committed bytes behind it.
    std::uint64_t hash = kFingerprintSeed;
    for (std::uint32_t offset : offsets) {
      std::uint64_t value;
      std::memcpy(&value, space_.at(kMirror + offset), 8);  // little-endian host
      hash = (hash ^ value) * kFingerprintPrime;
    }
    return hash;
  }

  qel::test::GuestAddressSpace space_;
};

TEST_F(FingerprintTest, RangeWalksWholeOrSampled) {
  std::vector<std::uint32_t> whole;
  // The last offset is 65528, which makes 8192 values without overlap.
  for (std::uint32_t at = 0; at + 8 <= 65536; at += 8) whole.push_back(at);
  std::vector<std::uint32_t> sampled;
  // 64 offsets spread from 0 to the last place where 8 bytes fit, rounded down to a multiple of 8.
  // For k = 63 that is 65529, rounded to 65528, so the byte at 65536 is never sampled.
  for (std::uint32_t k = 0; k < 64; ++k) sampled.push_back((k * (65537u - 8) / 63) & ~7u);
  EXPECT_EQ(sampled.back(), 65528u);

  struct Case {
    const char* name;
    std::uint32_t address;
    std::uint32_t bytes;
    std::vector<std::uint32_t> offsets;  // empty: expect 0
  } cases[] = {
      {"seven bytes", kMirror, 7, {}},
      {"address 0", 0, 64, {}},
      {"twelve bytes: one value", kMirror, 12, {0}},
      {"65536 bytes whole", kMirror, 65536, whole},
      {"65537 bytes sampled", kMirror, 65537, sampled},
      {"unreadable tail", kMirror + kArena - 4096, 8192, {}},
  };
  // Seven bytes hold no whole value, and twelve hold one because the second would need bytes 8 to
  // 15. 65536 is the largest size tested as a whole walk; one byte more gives samples. The tail
  // case starts 4096 bytes before the arena's end, and its readable half must not yield a partial
  // hash.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t got = FingerprintGuestRange(space_.base(), c.address, c.bytes);
    // An empty list has to mean 0 explicitly, since Reference of no offsets would return the seed.
    EXPECT_EQ(got, c.offsets.empty() ? 0 : Reference(c.offsets));
  }

  // The bytes outside the walk do not count; a byte inside it does.
  const std::uint64_t twelve = FingerprintGuestRange(space_.base(), kMirror, 12);
  // Byte 9 lies in the four bytes left over after the only whole value, 0 to 7.
  space_.at(kMirror)[9] ^= 0xFF;
  EXPECT_EQ(FingerprintGuestRange(space_.base(), kMirror, 12), twelve);
  // The baseline is taken after the previous flip because that edit stays in memory.
  const std::uint64_t big = FingerprintGuestRange(space_.base(), kMirror, 65537);
  // Byte 65525 falls after the sample at 64488 and before the one at 65528.
  space_.at(kMirror)[65528 - 3] ^= 0xFF;  // between two samples
  EXPECT_EQ(FingerprintGuestRange(space_.base(), kMirror, 65537), big);
  // Byte 65530 is inside the last sample, which covers 65528 to 65535.
  space_.at(kMirror)[65528 + 2] ^= 0xFF;
  EXPECT_NE(FingerprintGuestRange(space_.base(), kMirror, 65537), big);
}

TEST_F(FingerprintTest, SamplesSpreadOverBlocksAndFingerprintThem) {
  struct Case {
    xenos::TextureFormat format;
    std::uint32_t block_bytes;
    // Distance from the block's start to its sample. A DXT4/5 block holds 8 bytes of alpha and
    // then 8 of colour, so the colour half is read; a DXT1 block is only 8 bytes and is read
    // whole.
    std::uint32_t adjust;
  } cases[] = {
      {xenos::TextureFormat::k_DXT1, 8, 0},
      {xenos::TextureFormat::k_DXT4_5, 16, 8},
  };
  // Eight positions over four blocks: j * 3 / 7 rounded down, so j = 3 gives 9 / 7 = 1 and j = 7
  // gives 3. The same table serves columns and rows.
  const std::uint32_t expected_index[8] = {0, 0, 0, 1, 1, 2, 2, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    // 16 x 16 texels: 4 x 4 blocks, linear, 32 blocks a row.
    TextureInfo info;
    ASSERT_TRUE(TextureInfo::Prepare(
        TextureFetchBuilder().Format(c.format).Size2D(16, 16).Pitch(1).BaseAddress(kPhysical),
        &info));
    TextureEntry entry;
    const std::uint32_t pitch = 32;
    ComputeFingerprintSamples(info, kPhysical, 0, 0, pitch, kArena, entry);
    // Repeated positions are kept: block 0,0 alone is sampled nine times, and the count is still 8
    // x 8.
    ASSERT_EQ(entry.sample_count, 64);
    std::vector<std::uint32_t> offsets;
    for (std::uint32_t i = 0; i < 8; ++i) {
      for (std::uint32_t j = 0; j < 8; ++j) {
        // Rows advance by the pitch of 32 blocks, not by the 4 blocks the texture is wide. For
        // DXT4/5 with i = 3 and j = 7 this is (3 + 1 * 32) * 16 + 8 = 568.
        const std::uint32_t offset =
            (expected_index[j] + expected_index[i] * pitch) * c.block_bytes + c.adjust;
        EXPECT_EQ(entry.sample_addrs[i * 8 + j], kMirror + offset) << i << "," << j;
        // Gathered row by row, the order of sample_addrs, because the fold depends on order.
        offsets.push_back(offset);
      }
    }
    EXPECT_EQ(FingerprintGuestPayload(space_.base(), entry), Reference(offsets));

    // A payload that ends inside the first block row keeps only its samples.
    ComputeFingerprintSamples(info, kPhysical, 0, 0, pitch, pitch * c.block_bytes, entry);
    // For DXT1 the payload is 256 bytes and block row 1 starts at exactly 256, so the rows for i =
    // 3 and up drop out.
    EXPECT_EQ(entry.sample_count, 24);  // three sample rows lie at block row 0
    // A base of 0 gives no samples. The entry still held 24 from the call before, so this also
    // shows that the count is replaced, not added to.
    ComputeFingerprintSamples(info, 0, 0, 0, pitch, kArena, entry);
    EXPECT_EQ(entry.sample_count, 0);
  }

  // Samples of 4-byte blocks read 8 bytes: none reaches past the payload,
  // which here ends where memory stops being readable.
  TextureInfo rgba;
  ASSERT_TRUE(TextureInfo::Prepare(TextureFetchBuilder()
                                       .Format(xenos::TextureFormat::k_8_8_8_8)
                                       .Size2D(32, 32)
                                       .Pitch(1)
                                       .BaseAddress(kPhysical),
                                   &rgba));
  TextureEntry tail;
  // 4096 bytes. The last 4-byte block starts at 4092, where an 8-byte read would run 4 bytes past
  // the end.
  const std::uint32_t payload = 32 * 32 * 4;
  ComputeFingerprintSamples(rgba, kPhysical + kArena - payload, 0, 0, 32, payload, tail);
  // Without this check an empty sample list would pass the loop below unnoticed.
  ASSERT_GT(tail.sample_count, 0);
  for (std::uint32_t i = 0; i < tail.sample_count; ++i) {
    EXPECT_LE(tail.sample_addrs[i] + 8, kMirror + kArena) << i;
  }
  // One unreadable sample would turn the result into 0, so a nonzero value confirms that the
  // samples near the end could be read.
  EXPECT_NE(FingerprintGuestPayload(space_.base(), tail), 0u);

  // Without samples the payload is the byte range; unreadable samples give 0.
  TextureEntry range;
  range.guest_base = kMirror;
  range.payload_bytes = 4096;
  EXPECT_EQ(FingerprintGuestPayload(space_.base(), range),
            FingerprintGuestRange(space_.base(), kMirror, 4096));
  // The byte range is still set and readable, so a result of 0 shows that samples take precedence
  // over it and that one bad sample voids the good one.
  range.sample_count = 2;
  range.sample_addrs[0] = kMirror;
  range.sample_addrs[1] = kMirror + kArena + 0x10000;
  EXPECT_EQ(FingerprintGuestPayload(space_.base(), range), 0u);
}

TEST_F(FingerprintTest, NearBlackNeedsSixteenSamplesOfAtMostTwoValues) {
  // Three 8-byte values: 0 at +0, 0x11.. at +8, 0x22.. at +16.
  std::memset(space_.at(kMirror), 0, 8);
  std::memset(space_.at(kMirror + 8), 0x11, 8);
  std::memset(space_.at(kMirror + 16), 0x22, 8);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> offsets;
    bool near_black;
  } cases[] = {
      {"sixteen zeros", std::vector<std::uint32_t>(16, 0), true},
      {"fifteen zeros", std::vector<std::uint32_t>(15, 0), false},
      {"zeros and one value", {0, 8, 0, 8, 8, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 8}, true},
      {"a third value", {0, 8, 0, 8, 8, 0, 0, 0, 8, 0, 0, 0, 0, 0, 16, 8}, false},
      {"an unreadable sample", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kArena}, false},
  };
  // The test counts distinct values, not how often they occur: a single read of the third value
  // among sixteen is enough to fail. Fifteen equal readable samples do not make up for one that
  // cannot be read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TextureEntry entry;
    for (std::uint32_t offset : c.offsets) {
      // The count starts at 0 in a new entry and doubles as the write index. Repeated addresses
      // count as separate samples.
      entry.sample_addrs[entry.sample_count++] = kMirror + offset;
    }
    EXPECT_EQ(IsNearBlackPayload(space_.base(), entry), c.near_black);
  }
}

// Scripted copies of the words: read n returns copy n.
std::vector<std::uint32_t> scripted_reads;
// Both the position in the script and the number of reads that succeeded; each case sets it back
// to 0.
std::size_t next_read = 0;
// Fills all six words with the same scripted value and ignores the address. Once the script runs
// out it fails without advancing next_read or touching the destination.
bool ScriptedRead(const std::uint8_t*, std::uint32_t, void* destination, std::size_t size) {
  if (next_read >= scripted_reads.size()) return false;
  std::uint32_t words[6];
  for (std::uint32_t& w : words) w = scripted_reads[next_read];
  ++next_read;
  std::memcpy(destination, words, size < sizeof(words) ? size : sizeof(words));
  return true;
}

TEST(StableWordsTest, FourUnequalPairsAreUnstable) {
  // Starts from the current table so that only the guest read is replaced.
  ResourceDecoders decoders = GetResourceDecoders();
  decoders.read_guest = ScriptedRead;
  SetResourceDecoders(&decoders);
  struct Case {
    const char* name;
    std::vector<std::uint32_t> reads;
    TextureWordsRead result;
    // Reads attempted, counting one that fails.
    std::size_t reads_taken;
  } cases[] = {
      {"first pair equal", {5, 5}, TextureWordsRead::kOk, 2},
      // Unequal pairs whose halves would match across pairs still fail.
      {"four unequal pairs", {1, 2, 2, 3, 3, 4, 4, 5, 5, 5}, TextureWordsRead::kUnstable, 8},
      {"equal in the fourth pair",
       {1, 2, 2, 3, 3, 4, 0x01000000, 0x01000000},
       TextureWordsRead::kOk,
       8},
      {"a failed read", {1, 2, 2}, TextureWordsRead::kFault, 4},
  };
  // In the unstable case the pairs are 1,2 then 2,3 then 3,4 then 4,5. A fifth pair, 5,5, would
  // match, but the count of 8 shows it is never read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_reads = c.reads;
    next_read = 0;
    std::uint32_t words[6] = {};
    EXPECT_EQ(ReadTextureWordsStable(nullptr, 0x1000, words), c.result);
    // The failed case attempts four reads with only three copies scripted, so next_read stops at
    // 3.
    EXPECT_EQ(next_read, std::min(c.reads_taken, c.reads.size()));
    if (c.result == TextureWordsRead::kOk) {
      // Host order of the big-endian copy.
      const std::uint32_t v = c.reads[c.reads_taken - 1];
      // A copy of 0x01000000 must come out as 1. Checking the last word shows that the conversion
      // reaches the end of the six.
      EXPECT_EQ(words[5], __builtin_bswap32(v));
    }
  }
  // The table is local to this test, so the setting has to be undone before it goes out of scope.
  SetResourceDecoders(nullptr);
}

}  // namespace
}  // namespace sorvane::native_scene
