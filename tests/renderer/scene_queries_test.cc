// The renderer's queries: the photo-mode test over the game's front-end
// state stack and the replay heartbeat, the covered-draw set's age, and the
// steady clock's conversion.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "capture/capture_state.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/scene_switch.h"
#include "qel_test/guest_address_space.h"
#include "renderer/renderer_state.h"
#include "renderer/scene_queries.h"

namespace sorvane::native_scene {
namespace {

// The guest address at which the query looks for the front-end object's pointer; the two addresses
// below are places the test chose for the object and its stack.
constexpr std::uint32_t kFrontEndPointer = 0x830CFE14;
constexpr std::uint32_t kFrontEnd = 0x40000000;
constexpr std::uint32_t kStack = 0x40010000;

class PhotoModeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Needed for the case that points the stack at uncommitted pages, where the query's read has
    // to fail without ending the test.
    InstallGuardedReadHandler();
    space_.Commit(kFrontEndPointer, 4);
    space_.Commit(kFrontEnd, 0x1000);
    space_.Commit(kStack, 0x1000);
  }
  void TearDown() override { UninstallGuardedReadHandler(); }

  // A stack of `bytes` bytes whose entry `match` (if any) is a PhotoSelect
  // push-state; the other entries are push-states of another screen.
  void WriteStack(std::uint32_t bytes, int match, std::uint32_t second_word = 11) {
    space_.Write32(kFrontEndPointer, kFrontEnd);
    // The object holds the stack's begin at offset 528 and its end, exclusive, at 532. The query
    // gets the size from the difference of the two.
    space_.Write32(kFrontEnd + 528, kStack);
    space_.Write32(kFrontEnd + 532, kStack + bytes);
    // Fills the page with 20-byte entries whatever `bytes` says, so entries past the end hold
    // valid data too and a scan that runs over would find them.
    for (std::uint32_t entry = 0; entry * 20 < 0x1000 - 20; ++entry) {
      // A match of -1 equals no entry index, which leaves the stack without a hit.
      const bool hit = static_cast<int>(entry) == match;
      space_.Write32(kStack + entry * 20, 1);
      space_.Write32(kStack + entry * 20 + 4, hit ? second_word : 56);
    }
  }

  qel::test::GuestAddressSpace space_;
};

TEST_F(PhotoModeTest, ScansOnlyStacksOfOneToSixteenEntries) {
  constexpr const char* kPush = "FE PhotoSelect push-state";
  struct Row {
    const char* name;
    // Entries take 20 bytes: 39 bytes hold one whole entry, so a hit in entry 1 is out of reach,
    // and 320 bytes hold sixteen. At 340 bytes, seventeen entries, the stack is refused as a
    // whole, although its first entry would match.
    std::uint32_t bytes;
    int match;
    std::uint32_t second_word;
    const char* reason;
  } rows[] = {
      {"19 bytes", 19, 0, 11, nullptr},
      {"20 bytes, one entry", 20, 0, 11, kPush},
      {"39 bytes: the second entry is not whole", 39, 1, 11, nullptr},
      {"320 bytes, last entry", 320, 15, 11, kPush},
      {"340 bytes", 340, 0, 11, nullptr},
      {"another screen", 100, 2, 12, nullptr},
      {"empty stack", 0, 0, 11, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriteStack(row.bytes, row.match, row.second_word);
    // The stamp of -1 contributes no heartbeat, so the result comes from the stack alone.
    // EXPECT_STREQ takes a null reason as equal to null only.
    EXPECT_STREQ(PhotoModeActiveReasonAt(space_.base(), 1'000'000'000, -1), row.reason);
  }

  // Begin after end, and no front-end object.
  WriteStack(40, 0);
  space_.Write32(kFrontEnd + 528, kStack + 60);
  EXPECT_EQ(PhotoModeActiveReasonAt(space_.base(), 1'000'000'000, -1), nullptr);
  WriteStack(40, 0);
  space_.Write32(kFrontEndPointer, 0);
  EXPECT_EQ(PhotoModeActiveReasonAt(space_.base(), 1'000'000'000, -1), nullptr);
  // A stack on pages never committed is no match.
  WriteStack(40, 0);
  // The size is a plausible 40 bytes, so the range check passes and the read itself has to fail.
  space_.Write32(kFrontEnd + 528, 0x50000000);
  space_.Write32(kFrontEnd + 532, 0x50000000 + 40);
  EXPECT_EQ(PhotoModeActiveReasonAt(space_.base(), 1'000'000'000, -1), nullptr);
}

TEST_F(PhotoModeTest, TheReplayHeartbeatCountsForLessThanAQuarterSecond) {
  constexpr const char* kBeat = "PhotoReplayController heartbeat";
  constexpr std::int64_t kNow = 5'000'000'000;
  struct Row {
    // The limit is exclusive: an age of 249,999,999 ns counts, 250,000,000 ns does not.
    std::int64_t stamp;
    const char* reason;
  } rows[] = {
      {kNow - 249'999'999, kBeat},
      {kNow - 250'000'000, nullptr},
      {kNow, kBeat},
      {-1, nullptr},
  };
  // An empty stack, so a reason can come from the stamp alone.
  WriteStack(0, -1);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.stamp);
    EXPECT_STREQ(PhotoModeActiveReasonAt(space_.base(), kNow, row.stamp), row.reason);
  }
  // The public query reads the replay controller's stamp.
  ResetCaptureStateForTesting();
  EXPECT_EQ(PhotoModeActiveReason(space_.base()), nullptr);
  StampPhotoReplayHeartbeat();
  EXPECT_STREQ(PhotoModeActiveReason(space_.base()), kBeat);
  ResetCaptureStateForTesting();
}

TEST(CoveredDraws, ASetOlderThanAQuarterSecondCopiesEmpty) {
  // Times here are in milliseconds. The limit is inclusive, unlike the heartbeat's: age 250 still
  // copies, age 251 does not.
  PublishNativeCoveredDraws({3, 8, 21}, 10'000);
  // The 99 shows that the call replaces the caller's vector instead of appending to it.
  std::vector<std::uint32_t> out = {99};
  EXPECT_TRUE(GetNativeCoveredDrawsAt(out, 10'250));
  EXPECT_EQ(out, (std::vector<std::uint32_t>{3, 8, 21}));
  EXPECT_FALSE(GetNativeCoveredDrawsAt(out, 10'251));
  EXPECT_TRUE(out.empty());

  // An empty set reports false even at age zero, and still clears the output.
  PublishNativeCoveredDraws({}, 20'000);
  out = {99};
  EXPECT_FALSE(GetNativeCoveredDrawsAt(out, 20'000));
  EXPECT_TRUE(out.empty());
  ResetRendererStateForTesting();
}

// Multiplying first would overflow in the second row: about 2.4e12 counts times 1e9 is 2.4e21,
// beyond 64 bits. Its 12 spare counts at 24 MHz must still give 500 ns. In the third row a whole
// number of nanoseconds per count would round down to zero.
TEST(SteadyClock, CountsConvertToNanosecondsWithoutOverflow) {
  struct Row {
    std::uint64_t count;
    std::uint64_t frequency;
    std::int64_t ns;
  } rows[] = {
      {12'345, 10'000'000, 1'234'500},
      {24'000'000ull * 100'000 + 12, 24'000'000, 100'000'000'000'000 + 500},
      {1'000'000'007ull * 3, 1'000'000'007, 3'000'000'000},
      {0, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frequency);
    EXPECT_EQ(CounterNanoseconds(row.count, row.frequency), row.ns);
  }
}

}  // namespace
}  // namespace sorvane::native_scene
