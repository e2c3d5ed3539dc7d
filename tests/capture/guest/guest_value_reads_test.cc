// Single guest values through the guarded copy: the word reader's address
// translation and the MeshContext world matrix with its plausibility checks.

#include "capture/guest/guest_value_reads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "guest_space_fixture.h"
#include "qel/core/byte_order.h"

namespace sorvane::native_scene {
namespace {

// The pointer chain the matrix tests follow: the word at kContext + 0x30 holds kHolder, and the
// matrix starts at kHolder + 0xA0. Its last float is at 0x400101DC, so the one page committed in
// SetUp holds the whole chain.
constexpr std::uint32_t kContext = 0x40010000;
constexpr std::uint32_t kHolder = 0x40010100;

class GuestValueReadsTest : public test::GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    space_.Commit(kContext, 0x1000);
    space_.Write32(kContext + 0x30, kHolder);
  }
  void WriteMatrix(const float (&m)[16]) {
    for (int i = 0; i < 16; ++i) WriteFloat(kHolder + 0xA0 + 4 * i, m[i]);
  }
};

TEST_F(GuestValueReadsTest, WordsAreReadBigEndianAtTheTranslatedAddress) {
  space_.Commit(0x10000, 0x1000);
  space_.Write32(0x10000, 0x0A0B0C0D);
  // Host bytes at base + 0xDFFFF000 .. base + 0xE0001000: the last word below
  // the physical window, a decoy where 0xE0000000 would lie untranslated,
  // and the word that 0xE0000000 names.
  space_.Commit(0xDFFFF000, 0x2000);
  qel::StoreBigEndian<std::uint32_t>(base() + 0xDFFFFFFC, 0xDFDFDFDF);
  qel::StoreBigEndian<std::uint32_t>(base() + 0xE0000000, 0xBADBAD00);
  space_.Commit(0xE0000000, 0x1000);
  // Guest 0xE0000000 is expected one page further on the host, at base + 0xE0001000, while
  // 0xDFFFFFFC is expected at its own offset. A reader that left out the shift would return the
  // decoy 0xBADBAD00.
  qel::StoreBigEndian<std::uint32_t>(base() + 0xE0001000, 0xE0E0E0E0);

  struct Case {
    std::uint32_t address;
    bool read;
    std::uint32_t value;
  } cases[] = {
      {0x0000FFFF, false, 0},         {0x00010000, true, 0x0A0B0C0D},
      {0xDFFFFFFC, true, 0xDFDFDFDF}, {0xE0000000, true, 0xE0E0E0E0},
      {0x50000000, false, 0},  // never committed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    // A pattern that matches no expected value, so a failed read that still wrote to `out` shows
    // up.
    std::uint32_t out = 0x5A5A5A5A;
    EXPECT_EQ(ReadGuestU32(base(), c.address, out), c.read);
    EXPECT_EQ(out, c.read ? c.value : 0x5A5A5A5Au);
  }
}

TEST_F(GuestValueReadsTest, TheWorldIsReadOnlyWhenPlausible) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  const float good[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
  struct Case {
    const char* name;
    int index;  // the element changed from `good`, or -1
    float value;
    bool read;
    // For a case that needs two changed elements: 0.03 and 0.04 in the first row give an axis of
    // length 0.05, since 0.0009 + 0.0016 = 0.0025. That length is refused and 0.06 is accepted.
    int index2 = -1;
    float value2 = 0.0f;
  } cases[] = {
      {"plausible", -1, 0.0f, true},
      {"m[15] 0.5", 15, 0.5f, false},
      {"m[3] 0.001", 3, 0.001f, false},
      {"negative zero in the last column", 7, -0.0f, true},
      {"an axis of length 0.05", 0, 0.03f, false, 1, 0.04f},
      {"an axis of length 0.06", 0, 0.06f, true},
      {"an axis of length 20", 5, 20.0f, false},
      {"translation x 19999", 12, 19999.0f, true},
      {"translation x 20000", 12, 20000.0f, false},
      {"translation z -20000", 14, -20000.0f, false},
      {"a NaN", 9, kNaN, false},
      {"a magnitude of 1e7", 2, 1e7f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float m[16];
    // Each case starts again from `good`, so changes don't add up from case to case.
    std::memcpy(m, good, sizeof(m));
    if (c.index >= 0) m[c.index] = c.value;
    if (c.index2 >= 0) m[c.index2] = c.value2;
    WriteMatrix(m);
    float out[16];
    std::memset(out, 0x5A, sizeof(out));
    ASSERT_EQ(ReadMeshContextWorld(base(), kContext, out), c.read);
    if (c.read) {
      // Compares bits, not values: the -0.0f case must come back with its sign bit, which a float
      // comparison would not notice.
      EXPECT_EQ(std::memcmp(out, m, sizeof(m)), 0);
    } else {
      EXPECT_EQ(qel::LoadBigEndian<std::uint32_t>(out), 0x5A5A5A5Au);
    }
  }
}

TEST_F(GuestValueReadsTest, ABrokenPointerChainFailsBeforeTheMatrix) {
  const float good[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1};
  WriteMatrix(good);
  float out[16] = {};
  // Shows that the intact chain reads, so the failures below come from the pointer changed in each
  // step and not from the matrix.
  ASSERT_TRUE(ReadMeshContextWorld(base(), kContext, out));
  EXPECT_FALSE(ReadMeshContextWorld(base(), 0, out));
  space_.Write32(kContext + 0x30, 0x0000FFFF);
  EXPECT_FALSE(ReadMeshContextWorld(base(), kContext, out));
  space_.Write32(kContext + 0x30, 0x50000000);  // a holder on no committed page
  EXPECT_FALSE(ReadMeshContextWorld(base(), kContext, out));
  // Here the context itself is on an uncommitted page, so the read of its holder pointer already
  // fails.
  EXPECT_FALSE(ReadMeshContextWorld(base(), 0x50000000, out));
}

}  // namespace
}  // namespace sorvane::native_scene
