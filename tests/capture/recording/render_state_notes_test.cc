// Render-state notes and the special-pass counters.

#include "capture/recording/render_state_notes.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "capture/stores/native_scene_settings.h"
#include "capture_state_fixture.h"
#include "qel/core/cvar.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace sorvane::native_scene {
namespace {

// NotePfxBank picks the slot to fill by these bank values; 0x4800, used in the table below, fills
// neither.
constexpr std::uint32_t kVertexBank = 0x4000;
constexpr std::uint32_t kPixelBank = 0x4400;

using RenderStateNotesTest = test::CaptureStateTest;

TEST_F(RenderStateNotesTest, ConstantNotesFollowTheSceneSwitchButTheDeviceAlwaysCounts) {
  {
    qel::test::ScopedScalar<bool> scene_off(QEL_FLAG(sorvane_native_render_scene), false);
    NotePfxBank(base(), 0, kVertexBank, 0x40001000, 0x40002000);
    NotePfxBank(base(), 0, kPixelBank, 0x40003000, 0);
    EXPECT_EQ(CurrentVertexConstantBlock(), 0u);
    EXPECT_EQ(CurrentPixelConstantBlock(), 0u);
    EXPECT_EQ(VertexConstantBankCount(), 0u);
    EXPECT_EQ(CurrentFetchStateBlock(), 0x40002000u);
  }
  qel::test::ScopedScalar<bool> scene_on(QEL_FLAG(sorvane_native_render_scene), true);
  // The rows build on each other: nothing is reset between them, and the first row's fetch block
  // 0x40002000 was noted above with the scene switch off. Reordering or dropping a row changes
  // what the later ones must expect.
  struct Case {
    std::uint32_t bank;
    std::uint32_t value;
    std::uint32_t device;
    std::uint32_t vertex, pixel, fetch;
    // Counts notes of the vertex bank with a value other than 0: row four leaves it at 1, row five
    // makes it 2.
    std::uint64_t vertex_notes;
  } cases[] = {
      {kVertexBank, 0x40001000, 0, 0x40001000, 0, 0x40002000, 1},  // device 0 keeps the block
      {kPixelBank, 0x40003000, 0x40004000, 0x40001000, 0x40003000, 0x40004000, 1},
      {0x4800, 0x40005000, 0, 0x40001000, 0x40003000, 0x40004000, 1},  // another bank
      {kVertexBank, 0, 0x40006000, 0x40001000, 0x40003000, 0x40006000, 1},  // value 0
      {kVertexBank, 0x40007000, 0, 0x40007000, 0x40003000, 0x40006000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.bank << " " << c.value << " " << c.device);
    NotePfxBank(base(), 0, c.bank, c.value, c.device);
    EXPECT_EQ(CurrentVertexConstantBlock(), c.vertex);
    EXPECT_EQ(CurrentPixelConstantBlock(), c.pixel);
    EXPECT_EQ(CurrentFetchStateBlock(), c.fetch);
    EXPECT_EQ(VertexConstantBankCount(), c.vertex_notes);
  }
}

TEST_F(RenderStateNotesTest, ShaderBindsFillTheirSlots) {
  // Two different addresses, so that swapped slots would show.
  SetShaderObject(ShaderStage::kVertex, 0x40010000);
  SetShaderObject(ShaderStage::kPixel, 0x40020000);
  EXPECT_EQ(CurrentVertexShader(), 0x40010000u);
  EXPECT_EQ(CurrentPixelShader(), 0x40020000u);
}

TEST_F(RenderStateNotesTest, EightBankIdsAreLoggedOnceAndANinthNever) {
  qel::test::LogCapture log;
  for (std::uint32_t id = 1; id <= 9; ++id) {
    OnRenderStateUpload(0, id, 0x40000000 + 0x10 * id);
    // The second address is 4 higher, which shows that a known id still moves the last block
    // although it logs nothing.
    OnRenderStateUpload(0, id, 0x40000004 + 0x10 * id);  // seen again
    EXPECT_EQ(LastRenderStateBankBlock(), 0x40000004 + 0x10 * id) << id;
  }
  OnRenderStateUpload(0, 2, 0);  // block 0 is ignored
  // 0x40000000 + 0x10 * 9 + 4: the ninth id moved the last block too, though it has no place among
  // the logged ids.
  EXPECT_EQ(LastRenderStateBankBlock(), 0x40000094u);
  EXPECT_EQ(log.Count("native-scene: render-state bank id="), 8);
  EXPECT_EQ(log.Count(spdlog::level::info, "native-scene: render-state bank id=0x1 ptr=40000010",
                      "core"),
            1);
  EXPECT_EQ(log.Count("id=0x8 ptr=40000080"), 1);
  EXPECT_EQ(log.Count("id=0x9"), 0);
}

TEST_F(RenderStateNotesTest, PassCountersNestAndAnUnmatchedEndStillMarks) {
  CountPass(2, PassEdge::kBegin);
  CountPass(2, PassEdge::kBegin);
  CountPass(2, PassEdge::kEnd);
  // An end without a begin takes the nesting to -1, and the later begin brings it back to 0.
  CountPass(4, PassEdge::kEnd);
  CountPass(6, PassEdge::kBegin);  // no such pass
  EXPECT_EQ(PassNesting(2), 1);
  EXPECT_EQ(PassNesting(4), -1);
  // A bit is set while the nesting is anything but 0, so pass 2 at 1 and pass 4 at -1 both count:
  // 0x4 | 0x10 = 0x14. Pass 6 sets no bit.
  EXPECT_EQ(CurrentPassMask(), (1u << 2) | (1u << 4));
  CountPass(2, PassEdge::kEnd);
  CountPass(4, PassEdge::kBegin);
  EXPECT_EQ(CurrentPassMask(), 0u);
}

TEST_F(RenderStateNotesTest, StateBlocksKeepHostOrderWords) {
  constexpr std::uint32_t kBlock = 0x40030000;
  space_.Commit(kBlock, 0x1000);
  for (std::uint32_t i = 0; i < 6; ++i) space_.Write32(kBlock + 4 * i, 0xA0B0C000 + i);
  CaptureStateBlockA(base(), kBlock);
  // Starts two words in, so block B's four words are words 2 to 5 of the six and overlap block
  // A's.
  CaptureStateBlockB(base(), kBlock + 8);
  const std::array<std::uint32_t, 6> a = {0xA0B0C000, 0xA0B0C001, 0xA0B0C002,
                                          0xA0B0C003, 0xA0B0C004, 0xA0B0C005};
  const std::array<std::uint32_t, 4> b = {0xA0B0C002, 0xA0B0C003, 0xA0B0C004, 0xA0B0C005};
  EXPECT_EQ(StateBlockA(), a);
  EXPECT_EQ(StateBlockB(), b);
  // Block 0 and a block that cannot be read leave them.
  CaptureStateBlockA(base(), 0);
  // Only two of the six words fit before the end of the page, and that readable part is not taken
  // either.
  CaptureStateBlockA(base(), kBlock + 0x1000 - 8);
  CaptureStateBlockB(base(), 0x50000000);
  EXPECT_EQ(StateBlockA(), a);
  EXPECT_EQ(StateBlockB(), b);
}

}  // namespace
}  // namespace sorvane::native_scene
