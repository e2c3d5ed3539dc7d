// The renderer's per-draw board lookups: the part matrices into a board
// draw's palette (all slots checked before any is written) and the board
// root, each from the calling thread's own board record only.

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "render_board_fixture.h"
#include "vr/body/board/render_board_lookup.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/body_state.h"
#include "vr/body/body_thread_state.h"
#include "vr/body/bone_remap.h"

namespace sorvane::vr::body_ik {
namespace {

using test::kBoardCtx;
using test::kBoardMesh;
using test::MaxDifference;
using test::SameMatrix;
using test::YawAt;

// PlaceBoard caches its mapping under this mesh only, so the same context with kBoardMesh serves
// as the draw that has no mapping.
constexpr std::uint32_t kFiveMesh = 0x40080000;
// Fill value that no placed part can produce: rotation terms stay within -1 and 1 and positions
// within 0 and 6. A float still equal to it was not written.
constexpr float kUntouched = -7.0f;

class RenderBoardLookupTest : public test::RenderBoardTest {
 protected:
  // The rendered board with part k at its own pose, `invalid` parts not
  // drawable, and a cached mapping of the five-slot draw.
  static void PlaceBoard(const std::vector<std::uint32_t>& invalid,
                         const std::vector<std::uint8_t>& parts) {
    RenderBoardState& board = Board();
    for (std::uint32_t k = 0; k < kBoardParts; ++k) {
      // Turn and x both grow with k (part 4 is turned 0.8 and stands at x 4), so a slot that
      // receives the wrong part shows up in the comparison.
      board.part_matrix[k] = YawAt(0.2f * static_cast<float>(k), static_cast<float>(k), 1.0f, 0.0f);
      board.part_valid[k] = true;
    }
    // Runs after the loop has made every part valid, so an invalid part from an earlier call does
    // not carry over into the next table row.
    for (std::uint32_t k : invalid) board.part_valid[k] = false;
    BoardMapping mapping;
    mapping.entity = kBoardCtx;
    std::uint32_t j = 0;
    for (std::uint8_t part : parts) mapping.part[j++] = part;
    // An empty part list still stores a mapping, with a slot count of zero. That is a different
    // case from a draw without any mapping.
    mapping.slot_count = j;
    board.mapping_cache[RemapKey(kBoardCtx, kFiveMesh)] = mapping;
  }
};

// In the failing rows for slot 2, slots 0 and 1 name drawable parts. A writer that checked each
// slot just before writing it would leave those two changed, which the per-bone comparison
// catches.
TEST_F(RenderBoardLookupTest, PaletteIsWrittenWhollyOrNotAtAll) {
  const struct {
    const char* name;
    std::vector<std::uint8_t> parts;
    std::vector<std::uint32_t> invalid;
    std::uint32_t bones;
    bool result;
    bool written;
  } rows[] = {
      {"five slots, four bones", {0, 1, 4, 2, 3}, {}, 4, false, false},
      {"no slots", {}, {}, 4, true, false},
      {"slot 2 names an invalid part 4", {0, 1, 4, 2, 3}, {4}, 5, false, false},
      {"a slot without part", {0, 1, 0xFF, 2, 3}, {}, 5, false, false},
      {"five slots, six bones", {0, 1, 4, 2, 3}, {5, 6}, 6, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PlaceBoard(row.invalid, row.parts);
    // Twelve floats per bone, so bone j starts at 12 * j.
    std::vector<float> palette(12 * row.bones, kUntouched);
    EXPECT_EQ(WriteRenderBoardPartsToPalette(kBoardCtx, kFiveMesh, palette.data(), row.bones),
              row.result);
    const std::vector<std::uint8_t>& parts = row.parts;
    for (std::uint32_t j = 0; j < row.bones; ++j) {
      SCOPED_TRACE(j);
      const Matrix got = PaletteRowsToMatrix(palette.data() + 12 * j);
      // Slots are looked up through the mapping, not by number: in the last row slot 2 must hold
      // part 4. Its sixth bone has no slot and must keep the fill value, although the call
      // succeeds.
      if (row.written && j < parts.size()) {
        EXPECT_LT(MaxDifference(got, Board().part_matrix[parts[j]]), 1e-6f);
      } else {
        for (std::uint32_t i = 0; i < 12; ++i) EXPECT_EQ(palette[12 * j + i], kUntouched);
      }
    }
  }
  // Stays uninitialised because the call is expected to fail and nothing reads it afterwards.
  float rows_out[12];
  EXPECT_FALSE(WriteRenderBoardPartsToPalette(kBoardCtx, kBoardMesh, rows_out, 1))
      << "no mapping for this draw";
  EXPECT_FALSE(WriteRenderBoardPartsToPalette(kBoardCtx, kFiveMesh, nullptr, 5));
}

TEST_F(RenderBoardLookupTest, RootNeedsPartZeroAndTheDrawsMapping) {
  PlaceBoard({}, {0, 1, 2, 3, 4});
  Matrix root = kIdentityMatrix;
  ASSERT_TRUE(GetRenderBoardRootMatrix(kBoardCtx, kFiveMesh, &root));
  EXPECT_TRUE(SameMatrix(root, Board().part_matrix[0]));
  EXPECT_FALSE(GetRenderBoardRootMatrix(kBoardCtx, kBoardMesh, &root));
  EXPECT_FALSE(GetRenderBoardRootMatrix(kBoardCtx, kFiveMesh, nullptr));
  // The mapping is the same as before; only part 0 is no longer drawable, so the failure below
  // comes from the part alone.
  PlaceBoard({0}, {0, 1, 2, 3, 4});
  EXPECT_FALSE(GetRenderBoardRootMatrix(kBoardCtx, kFiveMesh, &root));
}

TEST_F(RenderBoardLookupTest, AnotherThreadSeesNoBoard) {
  PlaceBoard({}, {0, 1, 2, 3, 4});
  std::vector<float> palette(12 * 5, kUntouched);
  Matrix root;
  // Both lookups must succeed here first, or the failures on the other thread could come from a
  // bad placement instead of the thread.
  ASSERT_TRUE(GetRenderBoardRootMatrix(kBoardCtx, kFiveMesh, &root));
  ASSERT_TRUE(WriteRenderBoardPartsToPalette(kBoardCtx, kFiveMesh, palette.data(), 5));

  // Both start as true, so the expectations below hold only if the thread really stored a false.
  bool root_found = true;
  bool written = true;
  std::vector<float> other(12 * 5, kUntouched);
  // Joined in the same statement: the lambda writes to locals by reference, and they are read
  // right after it.
  std::thread([&] {
    Matrix m;
    root_found = GetRenderBoardRootMatrix(kBoardCtx, kFiveMesh, &m);
    written = WriteRenderBoardPartsToPalette(kBoardCtx, kFiveMesh, other.data(), 5);
  }).join();
  EXPECT_FALSE(root_found);
  EXPECT_FALSE(written);
  for (float v : other) EXPECT_EQ(v, kUntouched);
}

// The mapping cache comes from the scene's board draws: a prepared frame
// serves its own board draw.
TEST_F(RenderBoardLookupTest, PreparedFrameServesItsBoardDraw) {
  CaptureNativeBoard();
  const Matrix root = YawAt(0.8f, -1.0f, 0.2f, 3.0f);
  // PlaceBoard is not used here, so the mapping under kBoardMesh can only come from this frame's
  // draw.
  Frame60(SceneWith({BoardDraw(root)}), true, true);
  std::vector<float> palette(12 * 7, kUntouched);
  ASSERT_TRUE(WriteRenderBoardPartsToPalette(kBoardCtx, kBoardMesh, palette.data(), 7));
  // For this draw slot k is expected to hold part k, seven slots of twelve floats.
  for (std::uint32_t k = 0; k < kBoardParts; ++k) {
    EXPECT_LT(MaxDifference(PaletteRowsToMatrix(palette.data() + 12 * k), Board().part_matrix[k]),
              1e-6f);
  }
  Matrix drawn;
  ASSERT_TRUE(GetRenderBoardRootMatrix(kBoardCtx, kBoardMesh, &drawn));
  EXPECT_LT(MaxDifference(drawn, root), 1e-5f);
}

}  // namespace
}  // namespace sorvane::vr::body_ik
