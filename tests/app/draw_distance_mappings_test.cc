// The draw-distance overrides in the image description: each takes its
// guest function's row and keeps the translated body in its slot.

#include <gtest/gtest.h>

#include <vector>

#include "app/image_mappings.h"
#include "capture/hooks/draw_distance.h"
#include "qel/system/ppc_context.h"

namespace {

int body_calls = 0;
void StandInBody(PPCContext& ctx, std::uint8_t*) {
  ++body_calls;
  ctx.r3 = 0x77;
}

TEST(DrawDistanceMappings, EachOverrideRunsTheTranslatedBodyOfItsRow) {
  namespace draw_distance = sorvane::draw_distance;
  const qel::PPCFuncMapping translated[] = {{0x8247AA88, nullptr},
                                            {0x8247B3A0, &StandInBody},
                                            {0x8288DC58, &StandInBody},
                                            {0x8288DC5C, &StandInBody},
                                            {0, nullptr}};
  const std::vector<qel::PPCFuncMapping> rows = sorvane::BuildImageMappings(translated);
  ASSERT_EQ(rows.size(), 5u);
  // A row without a translated function stays without one.
  EXPECT_EQ(rows[0].host, nullptr);
  EXPECT_EQ(rows[1].host, &draw_distance::sub_8247B3A0);
  EXPECT_EQ(rows[2].host, &draw_distance::sub_8288DC58);
  EXPECT_EQ(rows[3].host, &StandInBody);
  // Null objects: the overrides run their bodies and touch no memory.
  for (const std::size_t row : {1u, 2u}) {
    SCOPED_TRACE(row);
    body_calls = 0;
    PPCContext ctx{};
    rows[row].host(ctx, nullptr);
    EXPECT_EQ(body_calls, 1);
    EXPECT_EQ(ctx.r3, 0x77u);
  }
  for (const sorvane::OverrideRow& row : draw_distance::OverrideRows()) row.body->store(nullptr);
}

}  // namespace
