// The captured draw record's fresh state and its draw key (its layout is
// pinned by the header's static assertions).

#include "capture/draw_item.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <new>

namespace sorvane::native_scene {
namespace {

// The bytes [begin, end) of the item that are not zero.
std::size_t NonZeroBytes(const DrawItem& item, std::size_t begin, std::size_t end) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&item);
  std::size_t count = 0;
  for (std::size_t i = begin; i < end; ++i) count += bytes[i] != 0;
  return count;
}

TEST(DrawItem, AFreshItemHasNoContextNoFadeAndEverythingElseZero) {
  // Built in zeroed storage: construction leaves the padding bytes between
  // fields alone, and on the stack they would hold whatever was there.
  alignas(DrawItem) unsigned char storage[sizeof(DrawItem)] = {};
  DrawItem& item = *new (storage) DrawItem{};
  EXPECT_EQ(item.ctx, 0u);
  EXPECT_EQ(item.fade, -1.0f);
  EXPECT_TRUE(item.bones.empty());
  EXPECT_TRUE(item.draws.empty());
  item.fade = 0.0f;
  // The fixed block before the palette, and the values between the two lists.
  EXPECT_EQ(NonZeroBytes(item, 0, offsetof(DrawItem, bones)), 0u);
  EXPECT_EQ(NonZeroBytes(item, offsetof(DrawItem, fp), offsetof(DrawItem, draws)), 0u);
  item.~DrawItem();
}

TEST(DrawItem, TheKeyHoldsTheVertexBufferLowAndTheIndexBufferHigh) {
  DrawItem item;
  item.vb_obj = 0x40001230;
  item.ib_obj = 0x4000ABC0;
  EXPECT_EQ(ItemDrawKey(item), 0x4000ABC0'40001230ull);
  EXPECT_EQ(MakeDrawKey(0x40001230, 0x4000ABC0), ItemDrawKey(item));
  EXPECT_NE(MakeDrawKey(0x4000ABC0, 0x40001230), ItemDrawKey(item));
}

}  // namespace
}  // namespace sorvane::native_scene
