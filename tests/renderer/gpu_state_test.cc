// The GPU state's shared rules: the texture key of a fetch constant, the
// upload rings' per-frame slices and write steps, the sticky failure of a
// ring that cannot be made, and the head-mesh setting's text form.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "map_failing_device.h"
#include "qel/core/cvar.h"
#include "qel_test/recording_nrhi_device.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/render_targets.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/prewarm.h"

namespace sorvane::native_scene::test {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::graphics::NativeGuestOutputRenderContext;

class GpuStateTest : public ::testing::Test {
 protected:
  // The renderer state is global to the process, so it is reset on both sides of a test: no ring,
  // cursor or failure flag passes from one test to the next.
  void SetUp() override { ResetRendererStateForTesting(); }
  void TearDown() override { ResetRendererStateForTesting(); }
  static NativeGuestOutputRenderContext ContextOn(nrhi::Device& device) {
    NativeGuestOutputRenderContext context;
    context.api = NativeGuestOutputRenderContext::kApiVulkan;
    context.device = &device;
    return context;
  }
};

TEST_F(GpuStateTest, TextureKeyIgnoresWordZeroBits10To18) {
  const std::uint32_t base[6] = {0x12345678, 0x1F000000, 0x00AB00CD, 0x1, 0x2, 0x3};
  const std::uint64_t key = TextureKey(base);
  ASSERT_NE(key, 0u);
  struct Row {
    const char* name;
    int word;
    std::uint32_t flip;
    bool same;
  } rows[] = {
      {"bit 10", 0, 1u << 10, true},     {"bit 18", 0, 1u << 18, true},
      {"bits 10-18", 0, 0x7FC00, true},  {"bit 9", 0, 1u << 9, false},
      {"bit 19", 0, 1u << 19, false},    {"word 1", 1, 1, false},
      {"word 5", 5, 0x80000000u, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::uint32_t words[6];
    std::memcpy(words, base, sizeof(words));
    // XOR inverts the chosen bits whatever the base holds, so each row really changes the word.
    // The mask 0x7FC00 covers bits 10 to 18 at once.
    words[row.word] ^= row.flip;
    EXPECT_EQ(TextureKey(words) == key, row.same);
  }
  std::uint32_t none[6];
  std::memcpy(none, base, sizeof(none));
  // Key 0 is what words with a zero word 1 give, which is why the base key is first asserted to be
  // nonzero.
  none[1] = 0;
  EXPECT_EQ(TextureKey(none), 0u);
}

TEST_F(GpuStateTest, RingWritesStayInTheFrameSlice) {
  qel::test::RecordingNrhiDevice device;
  ASSERT_TRUE(EnsureUploadRings(ContextOn(device)));
  const std::vector<std::uint8_t> bytes(512, 0xA5);
  // Frames 8 and 13 wrap round to slots 0 and 5, so frame 13 must write from 5 << 20, which is
  // 5242880.
  for (std::uint32_t frame : {0u, 3u, 7u, 8u, 13u}) {
    SCOPED_TRACE(frame);
    GpuState().frame_slot = frame & 7;
    // The cursors are rewound by hand, so the first write of each ring lands exactly on the start
    // of the slice.
    GpuState().constant_ring_used = 0;
    GpuState().vertex_ring_used = 0;
    GpuState().overlay_ring_used = 0;
    const std::int64_t slice = std::int64_t{frame % 8} << 20;
    struct Row {
      const char* name;
      std::int64_t (*write)(const void*, std::uint32_t);
      UploadRing* ring;
      // Constant and vertex writes start on 256-byte steps, so after 300 bytes the next one begins
      // at 512. Overlay writes are packed and continue at 300.
      std::int64_t second;  // where a 300-byte write after a first one starts
    } rows[] = {
        {"constants", &WriteConstantRing, &GpuState().constant_ring, 512},
        {"vertices", &WriteVertexRing, &GpuState().vertex_ring, 512},
        {"overlay", &WriteOverlayRing, &GpuState().overlay_ring, 300},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      EXPECT_EQ(row.write(bytes.data(), 300), slice);
      const std::int64_t second = row.write(bytes.data(), 300);
      EXPECT_EQ(second, slice + row.second);
      // A skipped write returns -1, so this must stop the test before the offset is added to the
      // mapped pointer.
      ASSERT_GE(second, 0);
      EXPECT_EQ(std::memcmp(row.ring->mapped + second, bytes.data(), 300), 0);
    }
  }

  // A write passing the end of the slice is skipped and moves nothing; one
  // that just fits still goes in.
  GpuState().frame_slot = 2;
  const std::uint32_t last_step = UploadRing::kSliceSize - 256;
  GpuState().constant_ring_used = last_step - 1;  // the next write starts at last_step
  // The cursor rounds up to last_step, which leaves 256 bytes: 257 would end one byte past the
  // slice, while 256 ends exactly on it.
  EXPECT_EQ(WriteConstantRing(bytes.data(), 257), -1);
  EXPECT_EQ(GpuState().constant_ring_used, last_step - 1);
  EXPECT_EQ(WriteConstantRing(bytes.data(), 256), (2 << 20) + std::int64_t{last_step});
  GpuState().overlay_ring_used = UploadRing::kSliceSize - 300;
  EXPECT_EQ(WriteOverlayRing(bytes.data(), 301), -1);
  EXPECT_EQ(WriteOverlayRing(bytes.data(), 300),
            (2 << 20) + std::int64_t{UploadRing::kSliceSize} - 300);
}

TEST_F(GpuStateTest, ARingThatCannotBeMappedSetsTheStickyFailure) {
  for (std::uint32_t failing_map : {0u, 2u}) {
    SCOPED_TRACE(failing_map);
    // The rings of the previous pass belong to a device that no longer exists, so the state must
    // be reset before a new device is used.
    ResetRendererStateForTesting();
    MapFailingDevice device;
    device.FailMap(failing_map);
    EXPECT_FALSE(EnsureUploadRings(ContextOn(device)));
    EXPECT_TRUE(HasSceneFailure());
    // The buffer that could not be mapped is not kept.
    EXPECT_EQ(device.inner().CallCount("DestroyBuffer"), 1u);
    const UploadRing* rings[] = {&GpuState().constant_ring, &GpuState().vertex_ring,
                                 &GpuState().overlay_ring};
    EXPECT_EQ(rings[failing_map]->buffer, nullptr);
    // The failure stays set until it is cleared here; the second attempt on the same device then
    // completes all three rings.
    ResetSceneFailure();
    EXPECT_TRUE(EnsureUploadRings(ContextOn(device)));
    for (const UploadRing* ring : rings) EXPECT_NE(ring->mapped, nullptr);
  }
}

TEST_F(GpuStateTest, HeadMeshSettingParsesOnlyItsTrueWords) {
  struct Row {
    const char* text;
    const char* stored;
  } rows[] = {{"true", "true"},  {"1", "true"},   {"yes", "true"},
              {"TRUE", "false"}, {"on", "false"}, {"", "false"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Setting an unknown word still succeeds; it is stored as false, and the match is
    // case-sensitive.
    EXPECT_TRUE(qel::cvar::SetFlagByName("sorvane_vr_hide_head_mesh", row.text));
    EXPECT_EQ(qel::cvar::GetFlagByName("sorvane_vr_hide_head_mesh"), row.stored);
  }
  // The flag is global too and the fixture does not restore it, so the test does. The check after
  // it pins the default to true.
  qel::cvar::ResetToDefault("sorvane_vr_hide_head_mesh");
  EXPECT_TRUE(QEL_FLAG(sorvane_vr_hide_head_mesh));
}

}  // namespace
}  // namespace sorvane::native_scene::test
