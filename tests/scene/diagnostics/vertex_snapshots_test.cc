// Vertex snapshots of items whose vertex and index bytes live in a guest
// address space, queued for the decode workers.

#include "scene/diagnostics/vertex_snapshots.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "capture/stores/prewarm_queue.h"
#include "guest_space_fixture.h"
#include "qel_test/scoped_setting.h"

namespace sorvane::native_scene {
namespace {

constexpr std::uint32_t kVertices = 0x40020000;
constexpr std::uint32_t kIndices = 0x40021000;

// Commits one small vertex and index block that the items share. The worker queue and the memory
// of keys already taken outlive a test, so both are cleared before and after each one.
class VertexSnapshotsTest : public test::GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    // 0x2000 bytes reach from kVertices over kIndices, which starts 0x1000 higher.
    space_.Commit(kVertices, 0x2000);
    // Guest words are big-endian: the first vertex byte is 0x11, and the index word ends in 0x02.
    space_.Write32(kVertices, 0x11223344);
    space_.Write32(kIndices, 0x00010002);
    ResetVertexSnapshots();
    ClearQueue();
  }
  void TearDown() override {
    ResetVertexSnapshots();
    ClearQueue();
    GuestSpaceTest::TearDown();
  }
  static void ClearQueue() {
    PrewarmQueue& queue = GetPrewarmQueue();
    std::lock_guard lock(queue.mutex);
    queue.item_queue.clear();
  }
  // Empties the queue as it reads, so a call returns only what arrived since the last one, in
  // queue order.
  static std::vector<std::uint64_t> TakeSequences() {
    PrewarmQueue& queue = GetPrewarmQueue();
    std::lock_guard lock(queue.mutex);
    std::vector<std::uint64_t> out;
    for (const ItemSnapshot& s : queue.item_queue) out.push_back(s.sequence);
    queue.item_queue.clear();
    return out;
  }
  static DrawItem Item(std::uint32_t mesh, std::uint64_t fp, bool garment = false) {
    DrawItem item;
    item.mesh = mesh;
    item.fp = fp;
    item.skinned = garment ? 0 : 1;
    item.ropa = garment ? 1 : 0;
    item.vb_addr = kVertices;
    item.vb_bytes = 8;
    item.ib_addr = kIndices;
    item.ib_count = 2;
    return item;
  }
};

TEST_F(VertexSnapshotsTest, ChangedPayloadsAreSnapshottedOnceWithTheirBytes) {
  // Of the five items only the first two are queued. The others drop out for a vertex address
  // outside the committed block, a zero index address, and a garment with dbg_src 4.
  DrawItem unreadable = Item(0x300, 1);
  unreadable.vb_addr = 0x50000000;
  DrawItem no_indices = Item(0x400, 1);
  no_indices.ib_addr = 0;
  DrawItem rescued = Item(0x500, 1, true);
  rescued.dbg_src = 4;
  SnapshotVertices(base(), {Item(0x100, 7), Item(0x200, 7, true), unreadable, no_indices, rescued});
  {
    // The inner block gives the lock back before ClearQueue takes the same mutex.
    PrewarmQueue& queue = GetPrewarmQueue();
    std::lock_guard lock(queue.mutex);
    ASSERT_EQ(queue.item_queue.size(), 2u);
    const ItemSnapshot& first = queue.item_queue[0];
    EXPECT_EQ(first.item.mesh, 0x100u);
    ASSERT_EQ(first.vertex_bytes.size(), 8u);
    EXPECT_EQ(first.vertex_bytes[0], 0x11);
    // Two indices of two bytes each.
    ASSERT_EQ(first.index_bytes.size(), 4u);
    EXPECT_EQ(first.index_bytes[3], 0x02);
    EXPECT_LT(first.sequence, queue.item_queue[1].sequence);
  }
  ClearQueue();
  // Unchanged keys are not taken again; a new fingerprint or a garment that
  // became skinned with bones is.
  DrawItem skinned_garment = Item(0x200, 7, true);
  skinned_garment.skinned = 1;
  // Twelve floats make one bone.
  skinned_garment.bones = std::vector<float>(12, 1.0f);
  SnapshotVertices(base(), {Item(0x100, 7), Item(0x200, 7, true)});
  EXPECT_TRUE(TakeSequences().empty());
  SnapshotVertices(base(), {Item(0x100, 8), skinned_garment});
  EXPECT_EQ(TakeSequences().size(), 2u);

  // With this setting on, a garment is not queued even though its mesh is new.
  qel::test::ScopedSetting inline_garments("sorvane_native_render_scene_ropa_inline", "true");
  SnapshotVertices(base(), {Item(0x600, 1, true)});
  EXPECT_TRUE(TakeSequences().empty());
}

TEST_F(VertexSnapshotsTest, TheWorkerQueueNeverPassesThirtyTwo) {
  std::vector<DrawItem> items;
  for (std::uint32_t i = 0; i < 40; ++i) items.push_back(Item(0x1000 + 16 * i, 1));
  SnapshotVertices(base(), items);
  // A new fingerprint makes all 40 items count as changed again, so 80 snapshots are offered in
  // total and the queue still holds 32.
  for (auto& item : items) item.fp = 2;
  SnapshotVertices(base(), items);
  EXPECT_EQ(TakeSequences().size(), 32u);
}

TEST_F(VertexSnapshotsTest, ADelayedGarmentSnapshotArrivesTwoFramesLater) {
  qel::test::ScopedSetting delay("sorvane_native_render_scene_ropa_delay", "2");
  std::vector<std::vector<std::uint64_t>> arrivals;
  for (std::uint64_t frame = 1; frame <= 4; ++frame) {
    // A skinned item goes straight through; the garment changes each frame.
    SnapshotVertices(base(), {Item(0x100, frame, true), Item(0x200, frame)});
    arrivals.push_back(TakeSequences());
  }
  // Sequences: frame f takes 2f - 1 (garment) and 2f (skinned).
  const std::vector<std::vector<std::uint64_t>> expected = {{2}, {4}, {6, 1}, {8, 3}};
  // A snapshot gets its sequence when it is taken, not when it is queued. So garment 1 of frame 1
  // arrives in frame 3 behind the newer 6, and garment 3 in frame 4 behind 8. Garments 5 and 7 are
  // still held back when the loop ends.
  EXPECT_EQ(arrivals, expected);
}

}  // namespace
}  // namespace sorvane::native_scene
