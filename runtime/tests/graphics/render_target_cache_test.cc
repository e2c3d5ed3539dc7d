/*
 * Checks a render target cache, through a fake backend, for how it divides 2048 tiles of EDRAM
 * among render targets. A typical test writes draw state into a shared register file, calls
 * Update, then reads back what the cache recorded: bound targets by slot, a map from tile ranges
 * to owner keys, and the transfers that copy tiles from previous owners. Some tests skip the
 * registers and move ownership directly, or exercise resolve clears, dumps and snapshot
 * restoration. The last group runs two caches on the same registers, one allowed to reuse the
 * result of an unchanged Update and one forced to recompute, and demands equal results after each
 * draw. Update must follow the register writes it is meant to see.
 */
#include "graphics/pipeline/render_target/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "qel/graphics/register_file.h"
#include "qel_test/analyzed_shader.h"
#include "qel_test/fake_render_target_cache.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ucode_builder.h"

namespace {

namespace graphics = qel::graphics;
using graphics::RenderTargetCache;
using qel::test::FakeRenderTargetCache;
using Key = RenderTargetCache::RenderTargetKey;
using Path = RenderTargetCache::Path;
using Rectangle = RenderTargetCache::Transfer::Rectangle;
using Transfer = RenderTargetCache::Transfer;

// Passed as the depth argument of Update to bring the depth target, slot 0, into the draw. With 0
// there, slot 0 stays out of the bound set.
constexpr std::uint32_t kDepthUsed = 0b10;

// Builds the key the cache is expected to derive from the registers. The pitch is in tiles, not
// pixels: a surface pitch of 800 at 1x MSAA gives 10. Format comes before depth in the arguments,
// so a depth key has to spell out its format.
Key MakeKey(std::uint32_t base, std::uint32_t pitch, std::uint32_t format = 0, bool depth = false,
            std::uint32_t msaa = 0) {
  Key key;
  key.base_tiles = base;
  key.pitch_tiles_at_32bpp = pitch;
  key.msaa_samples = msaa;
  key.is_depth = depth;
  key.resource_format = format;
  return key;
}

// The map covers 0-2047 in contiguous, non-empty ranges; equal neighbours
// are merged.
::testing::AssertionResult OwnershipIsWellFormed(const RenderTargetCache& cache) {
  // Walks the map with the tile at which the next range has to start. A gap, an overlap or an
  // empty range shows up as a start that differs or an end not past its start.
  std::uint32_t expected_start = 0;
  const RenderTargetCache::OwnershipRange* previous = nullptr;
  for (const auto& [start, range] : cache.ownership_ranges()) {
    if (start != expected_start || range.end_tile <= start) {
      return ::testing::AssertionFailure() << "range at " << start << " to " << range.end_tile
                                           << ", expected a start of " << expected_start;
    }
    // Equal neighbours would not give a wrong owner, but they would split transfers and let the
    // map grow, so the missing merge counts as a failure.
    if (previous && previous->AreOwnersEqual(range)) {
      return ::testing::AssertionFailure() << "unmerged neighbours at " << start;
    }
    previous = &range;
    expected_start = range.end_tile;
  }
  // The loop only compares starts, so a map that stops early is caught here. An empty map is too,
  // as the expected start is then still 0.
  if (expected_start != 2048) {
    return ::testing::AssertionFailure() << "the ranges end at " << expected_start;
  }
  return ::testing::AssertionSuccess();
}

// The owner of one tile.
std::uint32_t OwnerOf(const RenderTargetCache& cache, std::uint32_t tile) {
  // upper_bound finds the first range starting after the tile, so the one before it holds the
  // tile. With ranges starting at 0 and 100, tile 99 finds 100 and steps back to 0. This relies on
  // a range starting at tile 0.
  auto it = std::prev(cache.ownership_ranges().upper_bound(tile));
  // An unowned tile gives 0, which the tests compare against directly.
  return it->second.owner.key;
}

// Holds the register file and shader shared by the tests, with setters that write the registers as
// the guest would. SetUp leaves a 10-tile pitch and rows enough to cover more than the whole
// EDRAM, so a test only sets what it varies.
class RenderTargetCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no cache is built on guest
    // memory that failed to set up.
    ASSERT_TRUE(guest_.ok());
    shader_ = qel::test::MakeAnalyzedShader(qel::test::ucode::Program().Build());
    // The draw's rows come from the viewport: y offset 0 plus |y scale|.
    regs_[graphics::PA_SU_VTX_CNTL] = 1;
    // Enables the y scale and y offset of the viewport. Without them SetRows would not control the
    // height of the draw.
    regs_[graphics::PA_CL_VTE_CNTL] = (1u << 2) | (1u << 3);
    regs_[graphics::PA_SC_WINDOW_SCISSOR_TL] = 1u << 31;
    // Both scissors extend to 8192 in x and y, the largest height the tests pass to SetRows, so
    // the viewport and not a scissor limits the rows.
    regs_[graphics::PA_SC_WINDOW_SCISSOR_BR] = 8192 | (8192u << 16);
    regs_[graphics::PA_SC_SCREEN_SCISSOR_BR] = 8192 | (8192u << 16);
    SetRows(8192);
    SetSurface(800);  // 10 tiles per row
  }
  std::unique_ptr<FakeRenderTargetCache> Make(FakeRenderTargetCache::Options options = {}) {
    // Each cache reads the fixture's own registers, so a later register change reaches the caches
    // already made at their next Update. A cache must not outlive the fixture.
    return std::make_unique<FakeRenderTargetCache>(regs_, guest_.memory(), options);
  }
  // The height is in pixels. At 1x MSAA a tile is 80 by 16 pixels, so 160 rows with a pitch of 800
  // make 10 by 10 tiles.
  void SetRows(float rows) { regs_.set_f32(graphics::PA_CL_VPORT_YSCALE, rows); }
  // The MSAA field is an encoded value, not a sample count: 0 is 1x, 1 is 2x, 2 is 4x, and 3 is
  // the 8x that Update refuses. Leaving it out puts the surface back to 1x.
  void SetSurface(std::uint32_t pitch, std::uint32_t msaa = 0) {
    regs_[graphics::RB_SURFACE_INFO] = pitch | (msaa << 16);
  }
  // Colour target n is bound to slot n + 1, because slot 0 belongs to depth. The base is in tiles.
  // The table spares the caller any assumption about the order of the register numbers.
  void SetColor(std::uint32_t target, std::uint32_t base, std::uint32_t format = 0) {
    static const graphics::Register kInfo[4] = {graphics::RB_COLOR_INFO, graphics::RB_COLOR1_INFO,
                                                graphics::RB_COLOR2_INFO, graphics::RB_COLOR3_INFO};
    regs_[kInfo[target]] = base | (format << 16);
  }
  // The colour mask has four bits per target: 0xF writes target 0, 0xF0 target 1 and 0x0F00 target
  // 2. A target with no bits set takes no part in the draw.
  bool Update(RenderTargetCache& cache, std::uint32_t color_mask, std::uint32_t depth = 0) {
    return cache.Update(true, depth, color_mask, *shader_);
  }

  // The caches are locals of a test or members of a derived fixture, so they are destroyed before
  // the memory, registers and shader they use.
  qel::test::GuestMemory guest_;
  graphics::RegisterFile regs_;
  std::unique_ptr<graphics::Shader> shader_;
};

TEST_F(RenderTargetCacheTest, UpdateChecksTheSurface) {
  auto cache = Make({.max_width = 4000});
  qel::test::LogCapture log;
  SetColor(0, 0);
  SetSurface(1280, 3);
  EXPECT_FALSE(Update(*cache, 0xF));
  EXPECT_EQ(
      log.Count(spdlog::level::err, "8x MSAA requested by the guest, Xenos only supports up to 4x"),
      1);
  // A zero pitch is not an error: Update succeeds, yet nothing is created. This differs from the
  // refused surfaces around it, which return false.
  SetSurface(0);
  EXPECT_TRUE(Update(*cache, 0xF));
  EXPECT_TRUE(cache->created.empty()) << "a zero pitch binds nothing";
  // One past the guest limit. The error quotes the guest pitch, which shows that this check comes
  // before the one for the host width.
  SetSurface(8193);
  EXPECT_FALSE(Update(*cache, 0xF));
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "Surface pitch 8193 larger than the maximum texture width 8192 specified "
                      "by the guest"),
            1);
  SetSurface(4000);  // 50 tiles: 4000 host pixels
  EXPECT_TRUE(Update(*cache, 0xF));
  // One more pixel starts a 51st tile: 51 * 80 = 4080, over the 4000 limit. The host check
  // therefore works on the pitch rounded up to tiles, not on the raw 4001.
  SetSurface(4001);
  EXPECT_FALSE(Update(*cache, 0xF));
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "Surface pitch aligned to EDRAM tiles and resolution-scaled 4080 larger "
                      "than the maximum host render target width 4000"),
            1);

  auto wide = Make();
  // 1280 pixels are 16 tiles at 1x. At 4x each pixel is two samples wide, so the same surface
  // needs 32 tiles per row, and the key has to carry the doubled pitch.
  for (auto [msaa, tiles] : {std::pair{0u, 16u}, {2u, 32u}}) {
    SetSurface(1280, msaa);
    ASSERT_TRUE(Update(*wide, 0xF));
    EXPECT_EQ(wide->created.back().pitch_tiles_at_32bpp, tiles);
  }
  // The guest limit is inclusive: 8192 passes where 8193 was refused.
  SetSurface(8192);
  EXPECT_TRUE(Update(*wide, 0xF));
  auto scaled = Make({.max_width = 4000, .draw_resolution_scale_x = 3});
  SetSurface(1280);  // 3840 host pixels
  EXPECT_TRUE(Update(*scaled, 0xF));
  // Rounding to tiles comes before scaling: 1400 becomes 18 tiles, or 1440 pixels, and times 3
  // that is 4320. Scaling x alone is enough to exceed the width limit.
  SetSurface(1400);  // 18 tiles: 4320
  EXPECT_FALSE(Update(*scaled, 0xF));
}

TEST_F(RenderTargetCacheTest, SlotsAtOneBaseBindOnlyOne) {
  auto cache = Make();
  SetColor(0, 100);
  SetColor(2, 100);
  // Targets 0 and 2 are both written and share base 100. The lower slot keeps the tiles and the
  // higher one is left unbound, while Update still succeeds.
  ASSERT_TRUE(Update(*cache, 0x0F0F));
  EXPECT_NE(cache->last_update_render_targets()[1], nullptr);
  EXPECT_EQ(cache->last_update_render_targets()[3], nullptr);

  // Depth at the same base as a written colour target is the one that gives way, although its slot
  // number is lower.
  regs_[graphics::RB_DEPTH_INFO] = 300;
  SetColor(1, 300);
  ASSERT_TRUE(Update(*cache, 0x00F0, kDepthUsed));
  EXPECT_EQ(cache->last_update_render_targets()[0], nullptr);
  EXPECT_NE(cache->last_update_render_targets()[2], nullptr);
  std::uint32_t formats[5];
  // One bit per slot, so only slot 2 is set. Slot 1 of the earlier draw must not linger, since
  // this draw replaced it with an incompatible set.
  EXPECT_EQ(cache->GetLastUpdateBoundRenderTargets(formats), 0b00100u);
}

TEST_F(RenderTargetCacheTest, TargetsOwnTheTilesTheDrawCanReach) {
  auto cache = Make();
  SetColor(0, 2000);
  SetRows(160);  // 10 rows of tiles: 100 tiles
  ASSERT_TRUE(Update(*cache, 0xF));
  const std::uint32_t key = MakeKey(2000, 10).key;
  // The 100 tiles run past the end of EDRAM: 48 of them are 2000-2047, and the other 52 wrap round
  // to 0-51. The checks sit on both sides of each boundary.
  EXPECT_EQ(OwnerOf(*cache, 2000), key);
  EXPECT_EQ(OwnerOf(*cache, 2047), key);
  EXPECT_EQ(OwnerOf(*cache, 51), key);
  EXPECT_EQ(OwnerOf(*cache, 52), 0u);
  EXPECT_EQ(OwnerOf(*cache, 1999), 0u);

  // Two targets at bases 0 and 100.
  struct Case {
    bool clamp;
    std::uint32_t second_end;
  };
  // The rows would cover 512 * 10 tiles, so only the other base limits a target. Clamped, both get
  // the smallest gap between the bases, 100 tiles, and the second ends at 200. Unclamped, the
  // second runs to 2048, where the range of the first begins again at tile 0.
  for (const Case& c : {Case{true, 200}, Case{false, 2048}}) {
    SCOPED_TRACE(c.clamp);
    // The setting has to be in force when Update runs. It lasts for one pass of the loop, so the
    // cases do not affect each other.
    qel::test::ScopedSetting clamp("mrt_edram_used_range_clamp_to_min", c.clamp ? "1" : "0");
    auto two = Make();
    SetColor(0, 0);
    SetColor(1, 100);
    SetRows(8192);
    ASSERT_TRUE(Update(*two, 0xFF));
    EXPECT_EQ(OwnerOf(*two, 99), MakeKey(0, 10).key);
    EXPECT_EQ(OwnerOf(*two, 100), MakeKey(100, 10).key);
    EXPECT_EQ(OwnerOf(*two, c.second_end - 1), MakeKey(100, 10).key);
    // Tile 2048 does not exist, so the tile after the end is only looked up when the range stops
    // short of it.
    if (c.second_end < 2048) {
      EXPECT_EQ(OwnerOf(*two, c.second_end), 0u);
    }
  }

  // A draw of no rows binds its target without taking tiles.
  auto empty = Make();
  SetColor(0, 500);
  SetRows(0);
  ASSERT_TRUE(Update(*empty, 0xF));
  EXPECT_EQ(empty->created.size(), 1u);
  EXPECT_NE(empty->last_update_render_targets()[1], nullptr);
  // A single range means that the map is still undivided, with no owner anywhere.
  EXPECT_EQ(empty->ownership_ranges().size(), 1u);
  EXPECT_EQ(OwnerOf(*empty, 500), 0u);
}

TEST_F(RenderTargetCacheTest, AFailedKeyIsNotCreatedAgainUntilClearCache) {
  auto cache = Make();
  SetColor(0, 0);
  // The fake refuses to create this one key, which is what base 0 and the 800-pixel pitch of SetUp
  // lead to.
  cache->failing_keys.insert(MakeKey(0, 10).key);
  qel::test::LogCapture log;
  EXPECT_FALSE(Update(*cache, 0xF));
  EXPECT_FALSE(Update(*cache, 0xF));
  // The fake records attempts, failed ones too. Two failing Updates with one attempt and one
  // message show that the failure is remembered and not retried or logged at each draw.
  EXPECT_EQ(cache->created.size(), 1u);
  // The height is what it takes to reach all 2048 tiles with a 10-tile pitch: 204.8 rounds up to
  // 205 tile rows, and 205 * 16 = 3280.
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "Failed to create a 800x3280 1xMSAA color render target with guest format 0 "
                      "at EDRAM base 0"),
            1);
  EXPECT_EQ(OwnerOf(*cache, 0), 0u) << "ownership is not changed";
  cache->failing_keys.clear();
  // Drops the remembered failure. The next Update then makes a second attempt, which the fake now
  // lets through.
  cache->ClearCache();
  EXPECT_TRUE(Update(*cache, 0xF));
  EXPECT_EQ(cache->created.size(), 2u);
}

TEST_F(RenderTargetCacheTest, OwnershipStaysWellFormedOverRandomDraws) {
  // The fixed seed makes a failing step repeatable with the same build. The order in which
  // arguments are evaluated is up to the compiler, so another one may draw other values.
  std::mt19937 random(0xED4A);
  for (bool host_depth : {false, true}) {
    SCOPED_TRACE(host_depth);
    auto cache = Make({.host_depth_encoding_different = host_depth});
    for (int step = 0; step < 400; ++step) {
      // Pitches stay between 80 and 1600 pixels and MSAA below the refused 8x, so Update is
      // expected to succeed at each step.
      SetSurface(80 * (1 + random() % 20), random() % 3);
      SetColor(0, random() % 2048, random() % 16);
      SetColor(1, random() % 2048, random() % 16);
      regs_[graphics::RB_DEPTH_INFO] = (random() % 2048) | ((random() % 2) << 16);
      SetRows(float(random() % 800));
      if (random() % 4 == 0) {
        graphics::draw_util::ResolveInfo resolve{};
        // Bit 8 asks for a colour clear and bit 9 for a depth clear. Colour is always asked for,
        // depth about half the time.
        resolve.rb_copy_control = (random() % 2 ? 1u << 9 : 0) | (1u << 8);
        resolve.depth_target_base = random() % 2048;
        resolve.color_target_base = random() % 2048;
        resolve.depth_edram_info.pitch_tiles = 1 + random() % 32;
        // The cleared area starts up to 63 tiles past the base of the target, so clears that do
        // not start at the first tile are covered too.
        resolve.depth_edram_info.base_tiles = resolve.depth_target_base + random() % 64;
        resolve.depth_edram_info.format = random() % 2;
        resolve.color_edram_info = resolve.depth_edram_info;
        resolve.color_edram_info.base_tiles = resolve.color_target_base + random() % 64;
        resolve.coordinate_info.width_div_8 = random() % 100;
        resolve.height_div_8 = random() % 100;
        Rectangle clear;
        RenderTargetCache::RenderTarget *depth, *color;
        std::vector<Transfer> depth_transfers, color_transfers;
        // The result is ignored on purpose of the check below: a clear may be refused, for
        // instance when both targets start at one tile, and the map must be well formed either
        // way.
        cache->PrepareHostRenderTargetsResolveClear(resolve, clear, depth, depth_transfers, color,
                                                    color_transfers);
      } else {
        ASSERT_TRUE(Update(*cache, random() % 0x100, random() % 4));
      }
      ASSERT_TRUE(OwnershipIsWellFormed(*cache)) << "step " << step;
      // Clearing now and then mixes destroyed and recreated targets into the sequence. It follows
      // the check, so the next step tests the map it leaves.
      if (step % 50 == 49) cache->ClearCache();
    }
  }
}

TEST_F(RenderTargetCacheTest, TransfersComeFromOtherOwnersMergedPerSource) {
  auto cache = Make({.host_depth_encoding_different = true});
  const Key a = MakeKey(0, 10), b = MakeKey(0, 10, 6);
  // A transfer points to the target object of its source, so the targets are created before
  // ownership is given to their keys.
  ASSERT_TRUE(cache->GetOrCreateRenderTarget(a));
  ASSERT_TRUE(cache->GetOrCreateRenderTarget(b));
  std::vector<Transfer> transfers;
  // The start is relative to the base of the key and is followed by a count, not an end. Base 0
  // hides this here; with the base of 100 used further down, 0 and 10 mean tiles 100-109.
  cache->ChangeOwnership(a, 0, 10, &transfers);
  EXPECT_TRUE(transfers.empty()) << "no owner before";
  cache->ChangeOwnership(a, 0, 10, &transfers);
  EXPECT_TRUE(transfers.empty()) << "already its own";
  EXPECT_TRUE(cache->IsOwnershipConfinedToRange(a, 0, 10));
  // The key owns tiles 0-9, so it also holds tiles outside the first five.
  EXPECT_FALSE(cache->IsOwnershipConfinedToRange(a, 0, 5));
  EXPECT_TRUE(cache->WouldOwnershipChangeRequireTransfers(b, 3, 1));
  EXPECT_FALSE(cache->WouldOwnershipChangeRequireTransfers(a, 3, 1));

  cache->ChangeOwnership(b, 3, 2, &transfers);
  ASSERT_EQ(transfers.size(), 1u);
  // The end is exclusive: two tiles from 3 are 3 and 4, given as 3 to 5.
  EXPECT_EQ(transfers[0].start_tiles, 3u);
  EXPECT_EQ(transfers[0].end_tiles, 5u);
  EXPECT_EQ(transfers[0].source->key(), a);

  // Two depth formats leave adjacent ranges of one owner that differ in the
  // host depth they hold; a colour target takes both in one transfer.
  const Key unorm = MakeKey(100, 10, 0, true), float24 = MakeKey(100, 10, 1, true);
  const Key color = MakeKey(100, 10, 2);
  for (Key key : {unorm, float24, color}) ASSERT_TRUE(cache->GetOrCreateRenderTarget(key));
  // The unorm key takes tiles 100-109, then float24 takes the upper five. Handing those back makes
  // unorm the sole owner again, but with a different depth history in each half.
  cache->ChangeOwnership(unorm, 0, 10, nullptr);
  cache->ChangeOwnership(float24, 5, 5, nullptr);
  transfers.clear();
  cache->ChangeOwnership(unorm, 5, 5, &transfers);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].source->key(), float24);
  // The current contents come from float24, the owner just replaced. The host depth that unorm
  // wrote earlier is still on record, so it is named as a second source.
  EXPECT_EQ(transfers[0].host_depth_source->key(), unorm) << "its own host depth is older";
  EXPECT_TRUE(OwnershipIsWellFormed(*cache));
  transfers.clear();
  cache->ChangeOwnership(color, 0, 10, &transfers);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].start_tiles, 100u);
  EXPECT_EQ(transfers[0].end_tiles, 110u);
  EXPECT_EQ(transfers[0].source->key(), unorm);
  // A colour target has no use for host depth, so no second source is given. Without it the two
  // halves have the same source and can be joined.
  EXPECT_EQ(transfers[0].host_depth_source, nullptr);

  // Tiles inside a resolve clear's cutout need no copy.
  transfers.clear();
  // Tiles 100-109 of a target at base 0 with a 10-tile pitch: row 10.
  const Rectangle whole{0, 160, 800, 16};
  cache->ChangeOwnership(a, 100, 10, &transfers, &whole);
  EXPECT_TRUE(transfers.empty());
  // Covers tiles 100-104 only. Tiles 105-109 lie outside the cutout, so a transfer is still
  // needed.
  const Rectangle half{0, 160, 400, 16};
  cache->ChangeOwnership(b, 100, 10, &transfers, &half);
  ASSERT_EQ(transfers.size(), 1u);
}

TEST(RenderTargetCacheTransfer, RangeRectangles) {
  // An empty range returns 0 before anything is written, which is why a null output is acceptable
  // here.
  EXPECT_EQ(
      Transfer::GetRangeRectangles(7, 7, 0, 10, graphics::xenos::MsaaSamples::k1X, false, nullptr),
      0u);
  Rectangle rectangles[Transfer::kMaxRectanglesWithCutout];
  // From the middle of row 2 to the middle of row 5 of a 10-tile pitch.
  ASSERT_EQ(Transfer::GetRangeRectangles(25, 53, 0, 10, graphics::xenos::MsaaSamples::k1X, false,
                                         rectangles),
            3u);
  // Tile 25 is column 5 of row 2, so the first part starts at x 400, y 32 and is 400 wide. Rows 3
  // and 4 are whole and form one block of 800 by 32. Row 5 ends before tile 53, leaving three
  // tiles, 240 pixels.
  const Rectangle expected[3] = {{400, 32, 400, 16}, {0, 48, 800, 32}, {0, 80, 240, 16}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rectangles[i].x_pixels, expected[i].x_pixels);
    EXPECT_EQ(rectangles[i].y_pixels, expected[i].y_pixels);
    EXPECT_EQ(rectangles[i].width_pixels, expected[i].width_pixels);
    EXPECT_EQ(rectangles[i].height_pixels, expected[i].height_pixels);
  }
  // Wrapping past tile 2047, 4x MSAA and 64 bits per sample: half-width
  // tiles twice over.
  ASSERT_EQ(Transfer::GetRangeRectangles(2, 4, 2046, 8, graphics::xenos::MsaaSamples::k4X, true,
                                         rectangles),
            1u);
  // Counting from base 2046, tile 2 is at offset 4 (2046, 2047, 0, 1, 2). A tile is 80 pixels wide
  // at 1x and 32 bits, 40 at 4x, and 20 with 64 bits as well. So x is 4 * 20 = 80 and two tiles
  // are 40 wide.
  EXPECT_EQ(rectangles[0].x_pixels, 80u);
  EXPECT_EQ(rectangles[0].width_pixels, 40u);
  // A cutout in the middle of a row splits it in two.
  const Rectangle cutout{100, 0, 50, 16};
  // The cutout is as high as the row, so nothing is left above or below it: the pieces are x 0-100
  // and x 150-800.
  EXPECT_EQ(Transfer::GetRangeRectangles(0, 10, 0, 10, graphics::xenos::MsaaSamples::k1X, false,
                                         rectangles, &cutout),
            2u);
}

TEST_F(RenderTargetCacheTest, TheInterlockPathBindsNoHostTargets) {
  auto cache = Make({.path = Path::kPixelShaderInterlock});
  SetColor(0, 0);
  ASSERT_TRUE(Update(*cache, 0xF));
  // Nonzero fill values show that the query overwrites the formats even when it reports no bound
  // targets.
  std::uint32_t formats[5] = {9, 9, 9, 9, 9};
  EXPECT_EQ(cache->GetLastUpdateBoundRenderTargets(formats), 0u);
  EXPECT_EQ(formats[0] + formats[1] + formats[4], 0u);
  EXPECT_TRUE(cache->created.empty());
  // Tiles nobody has written need no barrier, so the first draw asks for none.
  EXPECT_EQ(cache->barriers, 0);
  SetColor(0, 0, 6);  // another format over the same tiles
  ASSERT_TRUE(Update(*cache, 0xF));
  EXPECT_EQ(cache->barriers, 0) << "both are 32-bit: one interlock format";
  // Format 7 is not stored the way format 6 is. The tiles were last written in the other layout,
  // so this draw has to wait for those writes and one barrier is counted.
  SetColor(0, 0, 7);
  ASSERT_TRUE(Update(*cache, 0xF));
  EXPECT_EQ(cache->barriers, 1);
  // After a barrier over the whole EDRAM no earlier write is left to wait for, so ownership falls
  // back to one unowned range.
  cache->PixelShaderInterlockFullEdramBarrierPlaced();
  EXPECT_EQ(cache->ownership_ranges().size(), 1u);
  EXPECT_EQ(OwnerOf(*cache, 0), 0u);
}

TEST(RenderTargetCachePsi, ColorFormatInfo) {
  using F = graphics::xenos::ColorRenderTargetFormat;
  struct Case {
    std::uint32_t format;
    std::uint32_t write_mask;
    std::uint32_t keep_low, keep_high;
    float rgb_low, rgb_high;
  };
  const float nan = std::nanf("");
  // The keep masks mark the bits a write must preserve. For format 0, writing red and blue keeps
  // the green and alpha bytes, 0xFF00FF00. For format 5, red and green fill the low word, so the
  // high word is kept whole. For format 3, only the two alpha bits at the top stay.
  const Case cases[] = {
      {0, 0b0101, 0xFF00FF00, 0, 0, 1},
      {5, 0b0011, 0, 0xFFFFFFFF, -32, 32},
      {5, 0, 0xFFFFFFFF, 0xFFFFFFFF, -32, 32},
      {14, 0, 0xFFFFFFFF, 0xFFFFFFFF, nan, nan},
      {15, 0b0001, 0, 0xFFFFFFFF, nan, nan},
      {3, 0b0111, 0xC0000000, 0, 0, 31.875f},
      {9, 0b1111, 0xFFFFFFFF, 0xFFFFFFFF, 123, 123},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.format << " mask " << c.write_mask);
    // Fill values that reveal which outputs are written. The format 9 row expects 123 to survive
    // in the colour limits, while both keep masks must still become all ones.
    float rgb_low = 123, alpha_low = 123, rgb_high = 123, alpha_high = 123;
    std::uint32_t keep_low = 7, keep_high = 7;
    RenderTargetCache::GetPSIColorFormatInfo(F(c.format), c.write_mask, rgb_low, alpha_low,
                                             rgb_high, alpha_high, keep_low, keep_high);
    EXPECT_EQ(keep_low, c.keep_low);
    EXPECT_EQ(keep_high, c.keep_high);
    // NaN never compares equal, not even to itself, so the low limit is compared by its bits with
    // the standard quiet NaN.
    EXPECT_TRUE(std::isnan(c.rgb_low) ? std::bit_cast<std::uint32_t>(rgb_low) == 0x7FC00000
                                      : rgb_low == c.rgb_low);
    EXPECT_TRUE(std::isnan(c.rgb_high) ? std::isnan(alpha_high) : rgb_high == c.rgb_high);
  }
}

TEST_F(RenderTargetCacheTest, ResolveClearsPrepareTheirTargets) {
  auto cache = Make();
  graphics::draw_util::ResolveInfo resolve{};
  resolve.rb_copy_control = (1u << 8) | (1u << 9);
  // Giving both targets the same base makes the clear ambiguous. It is refused before any target
  // is created.
  resolve.depth_target_base = resolve.color_target_base = 100;
  resolve.depth_edram_info.pitch_tiles = 16;
  resolve.depth_edram_info.base_tiles = 100;
  resolve.color_edram_info = resolve.depth_edram_info;
  resolve.coordinate_info.width_div_8 = 160;  // 1280 pixels
  resolve.height_div_8 = 4;
  Rectangle clear;
  RenderTargetCache::RenderTarget *depth = nullptr, *color = nullptr;
  std::vector<Transfer> depth_transfers, color_transfers;
  EXPECT_FALSE(cache->PrepareHostRenderTargetsResolveClear(resolve, clear, depth, depth_transfers,
                                                           color, color_transfers))
      << "depth and colour starting at one tile clear neither";
  EXPECT_TRUE(cache->created.empty());

  // Colour alone, 600 pixels wide, over a previous owner: the clear does not
  // cover all of tile 7, so the tiles come from it.
  resolve.rb_copy_control = 1u << 8;
  resolve.height_div_8 = 2;
  resolve.coordinate_info.width_div_8 = 75;
  const Key previous = MakeKey(100, 16, 6);
  ASSERT_TRUE(cache->GetOrCreateRenderTarget(previous));
  // The earlier owner gets the 16 tiles of the first row, 100-115, more than the clear will touch.
  cache->ChangeOwnership(previous, 0, 16, nullptr);
  ASSERT_TRUE(cache->PrepareHostRenderTargetsResolveClear(resolve, clear, depth, depth_transfers,
                                                          color, color_transfers));
  EXPECT_EQ(depth, nullptr);
  ASSERT_NE(color, nullptr);
  EXPECT_EQ(color->key(), MakeKey(100, 16));
  EXPECT_EQ(clear.width_pixels, 600u);
  EXPECT_EQ(clear.height_pixels, 16u);
  // 600 pixels reach into the eighth tile, so tiles 100-107 change owner. One transfer spans the
  // eight of them, although seven are wholly inside the clear.
  ASSERT_EQ(color_transfers.size(), 1u);
  EXPECT_EQ(color_transfers[0].start_tiles, 100u);
  EXPECT_EQ(color_transfers[0].end_tiles, 108u);
  EXPECT_EQ(color_transfers[0].source->key(), previous);
  // The same clear 640 pixels wide covers its tiles: nothing to copy.
  resolve.coordinate_info.width_div_8 = 80;
  ASSERT_TRUE(cache->GetOrCreateRenderTarget(previous));
  // The clear above took these tiles. They go back to the previous owner first; otherwise the
  // colour target would already own them and the empty transfer list would prove nothing about the
  // clear.
  cache->ChangeOwnership(previous, 0, 16, nullptr);
  ASSERT_TRUE(cache->PrepareHostRenderTargetsResolveClear(resolve, clear, depth, depth_transfers,
                                                          color, color_transfers));
  EXPECT_TRUE(color_transfers.empty());
}

TEST_F(RenderTargetCacheTest, DumpsAndDispatches) {
  auto cache = Make();
  const Key a = MakeKey(0, 16);
  ASSERT_TRUE(cache->GetOrCreateRenderTarget(a));
  // One target owns the whole EDRAM, so the split found below comes only from wrapping and not
  // from a change of owner.
  cache->ChangeOwnership(a, 0, 2048, nullptr);
  std::vector<RenderTargetCache::ResolveCopyDumpRectangle> rectangles;
  cache->GetResolveCopyRectanglesToDump(2040, 16, 1, 16, rectangles);
  ASSERT_EQ(rectangles.size(), 2u);  // tiles 2040-2047, then 0-7
  // The columns count from the start of the dump, not from tile 0. The wrapped part therefore
  // begins at column 8, although its first tile is 0.
  EXPECT_EQ(rectangles[0].first_row_start, 0u);
  EXPECT_EQ(rectangles[0].last_row_end, 8u);
  EXPECT_EQ(rectangles[1].first_row_start, 8u);
  EXPECT_EQ(rectangles[1].last_row_end, 16u);

  using Dispatch = RenderTargetCache::ResolveCopyDumpRectangle::Dispatch;
  struct Case {
    const char* name;
    RenderTargetCache::ResolveCopyDumpRectangle rectangle;
    std::vector<std::array<std::uint32_t, 3>> dispatches;
  };
  // Each rectangle gives its first row, row count, start column in the first row and end column in
  // the last. The pitch is 16 with 10 tiles used per row. In the last case row 2 runs from column
  // 5 to 10, rows 3 and 4 are whole, and row 5 stops at column 3, hence offsets 37, 48 and 80.
  const Case cases[] = {
      {"one row", {nullptr, 4, 1, 3, 7}, {{3 + 16 * 4, 4, 1}}},
      {"whole rows", {nullptr, 1, 3, 0, 10}, {{16, 10, 3}}},
      {"three parts", {nullptr, 2, 4, 5, 3}, {{5 + 32, 5, 1}, {48, 10, 2}, {80, 3, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatch dispatches[3];
    const std::uint32_t count = c.rectangle.GetDispatches(16, 10, dispatches);
    ASSERT_EQ(count, c.dispatches.size());
    for (std::uint32_t i = 0; i < count; ++i) {
      EXPECT_EQ((std::array{dispatches[i].offset_tiles, dispatches[i].width_tiles,
                            dispatches[i].height_rows}),
                c.dispatches[i]);
    }
  }
  std::vector<RenderTargetCache::ResolveCopyDispatch> dispatches;
  cache->GetResolveCopyDispatchesToDump(2040, 16, 1, 16, rectangles, dispatches);
  ASSERT_EQ(dispatches.size(), 2u);
  // The index leads from a dispatch back to its rectangle, and so to the target it reads.
  EXPECT_EQ(dispatches[1].rectangle_index, 1u);

  RenderTargetCache::HostDepthStoreRectangleConstant constant;
  std::uint32_t groups_x, groups_y;
  cache->GetHostDepthStoreRectangleInfo({8, 16, 64, 32}, graphics::xenos::MsaaSamples::k1X,
                                        constant, groups_x, groups_y);
  // The rectangle is packed in units of 8 pixels, with the width stored less one: x 8 is 1, y 16
  // is 2, and width 64 is 8, stored as 7. The height is not in the constant; it shows only in the
  // group count.
  EXPECT_EQ(constant.constant, 1u | (2u << 10) | (7u << 20));
  EXPECT_EQ(groups_x, 1u);
  EXPECT_EQ(groups_y, 4u);
}

TEST_F(RenderTargetCacheTest, TheSnapshotTargetNeedsRoomForAllOfEdram) {
  struct Case {
    std::uint32_t max_width, max_height, scale;
    bool made;
  };
  // 2048 tiles at 16 per row are 128 rows of 16 pixels, so 1280 by 2048 is the least that works,
  // and twice that each way at scale 2. The failing cases miss a limit by one pixel.
  const Case cases[] = {{1279, 4096, 1, false},
                        {1280, 2047, 1, false},
                        {1280, 2048, 1, true},
                        {2559, 4096, 2, false},
                        {2560, 4096, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max_width << "x" << c.max_height << " at " << c.scale);
    auto cache = Make({.max_width = c.max_width,
                       .max_height = c.max_height,
                       .draw_resolution_scale_x = c.scale,
                       .draw_resolution_scale_y = c.scale});
    RenderTargetCache::RenderTarget* target =
        cache->PrepareFullEdram1280xRenderTargetForSnapshotRestoration(
            graphics::xenos::ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10);
    EXPECT_EQ(target != nullptr, c.made);
    if (target) {
      // The key holds format 2 for the AS variant that was requested, so the two share one target.
      EXPECT_EQ(target->key(), MakeKey(0, 16, 2));
      // The restored contents fill the whole EDRAM, so the target takes over ownership of each
      // tile in a single range.
      EXPECT_EQ(cache->ownership_ranges().size(), 1u);
      EXPECT_EQ(OwnerOf(*cache, 2047), target->key().key);
    }
  }
}

TEST_F(RenderTargetCacheTest, DestroyedTargetsLeaveTheBoundSets) {
  auto cache = Make();
  SetColor(0, 500);
  SetRows(0);  // bound, owning nothing
  ASSERT_TRUE(Update(*cache, 0xF));
  ASSERT_EQ(cache->GetLastUpdateBoundRenderTargets(), 0b10u);
  // ClearCache destroys this target because it owns no tiles. The bound set has to drop it as
  // well, or it would keep a pointer to a destroyed object.
  cache->ClearCache();
  EXPECT_EQ(cache->live_render_targets, 0);
  EXPECT_EQ(cache->GetLastUpdateBoundRenderTargets(), 0u);
  EXPECT_EQ(cache->last_update_render_targets()[1], nullptr);

  SetRows(160);
  ASSERT_TRUE(Update(*cache, 0xF));
  ASSERT_EQ(cache->GetLastUpdateBoundRenderTargets(), 0b10u);
  // The target now owns 100 tiles, and DestroyAll destroys it regardless. Its key must leave the
  // bound set and the map must remain whole.
  cache->DestroyAll();
  EXPECT_EQ(cache->live_render_targets, 0);
  EXPECT_EQ(cache->GetLastUpdateBoundRenderTargets(), 0u);
  EXPECT_TRUE(OwnershipIsWellFormed(*cache));
  // The same draw has to bind a new target. Taking it for an unchanged repeat would leave the slot
  // empty.
  ASSERT_TRUE(Update(*cache, 0xF));
  EXPECT_EQ(cache->GetLastUpdateBoundRenderTargets(), 0b10u);
}

// Two caches fed the same draws, one reusing unchanged Updates and one
// always recomputing, must agree on everything a backend reads.
::testing::AssertionResult SameUpdateResult(const FakeRenderTargetCache& reusing,
                                            const FakeRenderTargetCache& reference) {
  // The two caches have their own target objects, so pointers cannot be compared. Keys can, with 0
  // standing for a null target.
  auto key_of = [](const RenderTargetCache::RenderTarget* target) {
    return target ? target->key().key : 0u;
  };
  const auto& a = reusing.ownership_ranges();
  const auto& b = reference.ownership_ranges();
  // Equal sizes are checked first, because the loop below advances both iterators and tests only
  // one for its end.
  if (a.size() != b.size()) {
    return ::testing::AssertionFailure() << a.size() << " ownership ranges, expected " << b.size();
  }
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.end_tile != j->second.end_tile ||
        !i->second.AreOwnersEqual(j->second)) {
      return ::testing::AssertionFailure() << "ownership differs at tile " << j->first;
    }
  }
  for (std::uint32_t slot = 0; slot < RenderTargetCache::kSlotCount; ++slot) {
    if (key_of(reusing.last_update_render_targets()[slot]) !=
        key_of(reference.last_update_render_targets()[slot])) {
      return ::testing::AssertionFailure() << "bound target of slot " << slot << " differs";
    }
    const std::vector<Transfer>& x = reusing.last_update_transfers()[slot];
    const std::vector<Transfer>& y = reference.last_update_transfers()[slot];
    if (x.size() != y.size()) {
      return ::testing::AssertionFailure()
             << x.size() << " transfers into slot " << slot << ", expected " << y.size();
    }
    for (std::size_t t = 0; t < x.size(); ++t) {
      if (x[t].start_tiles != y[t].start_tiles || x[t].end_tiles != y[t].end_tiles ||
          key_of(x[t].source) != key_of(y[t].source) ||
          key_of(x[t].host_depth_source) != key_of(y[t].host_depth_source)) {
        return ::testing::AssertionFailure()
               << "transfer " << t << " of slot " << slot << " differs";
      }
    }
  }
  std::uint32_t formats_a[5], formats_b[5];
  // Both the slot mask and the formats have to match; the queries fill the two arrays before they
  // are compared.
  if (reusing.GetLastUpdateBoundRenderTargets(formats_a) !=
          reference.GetLastUpdateBoundRenderTargets(formats_b) ||
      !std::equal(formats_a, formats_a + 5, formats_b)) {
    return ::testing::AssertionFailure() << "the accumulated targets differ";
  }
  // The created keys are compared in order, so a target made late or made twice is found even if
  // the final bindings agree.
  if (reusing.created != reference.created || reusing.barriers != reference.barriers ||
      reusing.live_render_targets != reference.live_render_targets) {
    auto message = ::testing::AssertionFailure();
    message << "creations or barriers differ:";
    for (Key key : reusing.created) message << " " << key.key;
    message << " /";
    for (Key key : reference.created) message << " " << key.key;
    message << "; live " << reusing.live_render_targets << " / " << reference.live_render_targets;
    return message;
  }
  return ::testing::AssertionSuccess();
}

// Sums the transfers over the slots, to tell a draw that copies from one that merely changes
// owner.
std::size_t TransferCount(const RenderTargetCache& cache) {
  std::size_t count = 0;
  for (std::uint32_t slot = 0; slot < RenderTargetCache::kSlotCount; ++slot) {
    count += cache.last_update_transfers()[slot].size();
  }
  return count;
}

// Runs each draw on two caches that differ only in whether an unchanged Update may be reused. The
// using-declarations open the protected members of the base to the plain functions in the case
// table.
class RenderTargetCacheReuseTest : public RenderTargetCacheTest {
 public:
  // For the changes of a case table.
  using RenderTargetCacheTest::regs_;
  using RenderTargetCacheTest::SetColor;
  using RenderTargetCacheTest::SetRows;
  using RenderTargetCacheTest::SetSurface;
  // Kept in the fixture so that a setting made by a table function stays in force after it
  // returns. Resetting the pointer ends it.
  std::unique_ptr<qel::test::ScopedSetting> setting_;

 protected:
  // One draw on both caches; both must give the same result.
  void Draw(bool expect_reuse, std::uint32_t color_mask, std::uint32_t depth = 0,
            bool rasterization = true) {
    // Taken before the draw, so that the check below counts this Update alone.
    const std::uint64_t reused = reusing_->update_reuse_count();
    const bool a = reusing_->Update(rasterization, depth, color_mask, *shader_);
    const bool b = reference_->Update(rasterization, depth, color_mask, *shader_);
    EXPECT_EQ(a, b);
    EXPECT_EQ(reusing_->update_reuse_count() - reused, expect_reuse ? 1u : 0u);
    // The reference must never reuse, or agreement between the two would prove nothing.
    EXPECT_EQ(reference_->update_reuse_count(), 0u);
    EXPECT_TRUE(SameUpdateResult(*reusing_, *reference_));
    EXPECT_TRUE(OwnershipIsWellFormed(*reusing_));
  }
  void MakeBoth(FakeRenderTargetCache::Options options = {}) {
    reusing_ = Make(options);
    reference_ = Make(options);
    // Only the reference has reuse turned off; the other cache keeps its default.
    reference_->set_update_reuse_enabled(false);
  }

  std::unique_ptr<FakeRenderTargetCache> reusing_;
  std::unique_ptr<FakeRenderTargetCache> reference_;
};

TEST_F(RenderTargetCacheReuseTest, AnIdenticalDrawKeepsTheResultWithoutTransfers) {
  for (Path path : {Path::kHostRenderTargets, Path::kPixelShaderInterlock}) {
    SCOPED_TRACE(int(path));
    MakeBoth({.path = path, .host_depth_encoding_different = true});
    // A previous owner of the tiles: the first draw copies from it.
    SetColor(0, 0, 6);
    SetRows(160);
    Draw(false, 0xF);
    SetColor(0, 0);
    // Colour covers tiles 0-99, so depth at 100 lies right behind it and both are bound without
    // overlapping.
    regs_[graphics::RB_DEPTH_INFO] = 100;
    Draw(false, 0xF, kDepthUsed);
    // On the interlock path there are no host targets to copy between, so transfers are only
    // expected on the other one.
    if (path == Path::kHostRenderTargets) {
      ASSERT_GT(TransferCount(*reference_), 0u);
    }
    const RenderTargetCache::RenderTarget* bound = reusing_->last_update_render_targets()[1];
    Draw(true, 0xF, kDepthUsed);
    Draw(true, 0xF, kDepthUsed);
    // The transfers of the first draw must be gone from the reused result. Otherwise a backend
    // would repeat the copies and overwrite what has been drawn since.
    EXPECT_EQ(TransferCount(*reusing_), 0u);
    EXPECT_EQ(reusing_->last_update_render_targets()[1], bound);
    // A draw that binds nothing is kept as well.
    Draw(false, 0);
    Draw(true, 0);
  }
}

TEST_F(RenderTargetCacheReuseTest, EachKindOfChangeIsSeen) {
  using Cache = FakeRenderTargetCache;
  using Fixture = RenderTargetCacheReuseTest;
  // A change to registers is seen by both caches at once, whereas a change to a cache must be made
  // to each of them.
  struct Change {
    // The registers are shared by both caches: changed once.
    void (*registers)(Fixture&) = nullptr;
    void (*cache)(Cache&) = nullptr;
  };
  struct Case {
    const char* name;
    Path path;
    // Applied once before the first draw.
    void (*setup)(Fixture&) = nullptr;
    // Between the repeated draw and the next.
    Change change;
    std::uint32_t first_color_mask = 0xF;
    std::uint32_t next_color_mask = 0xF;
    std::uint32_t next_depth = 0;
    bool next_rasterization = true;
    // The change must leave tiles to copy, or ask for an interlock barrier.
    bool transfers = false;
    bool barrier = false;
    // Applied to each cache before the first draw.
    void (*prepare)(Cache&) = nullptr;
  };
  // Captures nothing, so it converts to the plain function pointers of the table and can serve
  // both as a change and as a preparation.
  auto snapshot = [](Cache& cache) {
    ASSERT_TRUE(cache.PrepareFullEdram1280xRenderTargetForSnapshotRestoration(
        graphics::xenos::ColorRenderTargetFormat::k_8_8_8_8));
  };
  // The values after the change are, in order: first mask, next mask, next depth, rasterization,
  // transfers expected, barrier expected, and the preparation.
  const Case cases[] = {
      {"colour base", Path::kHostRenderTargets, nullptr,
       Change{[](Fixture& t) { t.SetColor(0, 200); }}},
      {"colour format", Path::kHostRenderTargets, nullptr,
       Change{[](Fixture& t) { t.SetColor(0, 0, 6); }}, 0xF, 0xF, 0, true, true},
      {"colour mask",
       Path::kHostRenderTargets,
       [](Fixture& t) { t.SetColor(1, 100); },
       {},
       0xF,
       0xFF},
      {"depth used",
       Path::kHostRenderTargets,
       [](Fixture& t) { t.regs_[graphics::RB_DEPTH_INFO] = 300; },
       {},
       0xF,
       0xF,
       kDepthUsed},
      {"depth format", Path::kHostRenderTargets, nullptr,
       Change{[](Fixture& t) { t.regs_[graphics::RB_DEPTH_INFO] = 1u << 16; }}, 0xF, 0xF,
       kDepthUsed},
      {"surface pitch", Path::kHostRenderTargets, nullptr,
       Change{[](Fixture& t) { t.SetSurface(1280); }}},
      {"msaa", Path::kHostRenderTargets, nullptr, Change{[](Fixture& t) { t.SetSurface(800, 1); }}},
      {"larger estimate", Path::kHostRenderTargets, nullptr,
       Change{[](Fixture& t) { t.SetRows(480); }}},
      {"smaller estimate", Path::kHostRenderTargets, nullptr,
       Change{[](Fixture& t) { t.SetRows(16); }}},
      {"rasterization off", Path::kHostRenderTargets, nullptr, {}, 0xF, 0xF, 0, false},
      {"used-range clamp setting", Path::kHostRenderTargets, [](Fixture& t) { t.SetColor(1, 20); },
       Change{[](Fixture& t) {
         // Targets at bases 0 and 20 are clamped to 20 tiles each. With the clamp off the second
         // grows to 100 tiles, 20-119, although no register has changed.
         t.setting_ =
             std::make_unique<qel::test::ScopedSetting>("mrt_edram_used_range_clamp_to_min", "0");
       }},
       0xFF, 0xFF},
      {"ownership by another key", Path::kHostRenderTargets, nullptr,
       Change{nullptr,
              [](Cache& cache) {
                const Key other = MakeKey(0, 10, 6);
                ASSERT_TRUE(cache.GetOrCreateRenderTarget(other));
                // Takes tiles 5-24 out of the 100 that the draw owns. A reused result would skip
                // copying them back.
                cache.ChangeOwnership(other, 5, 20, nullptr);
              }},
       0xF, 0xF, 0, true, true},
      {"resolve clear by another key", Path::kHostRenderTargets, nullptr,
       Change{nullptr,
              [](Cache& cache) {
                graphics::draw_util::ResolveInfo resolve{};
                resolve.rb_copy_control = 1u << 8;
                resolve.color_edram_info.pitch_tiles = 10;
                resolve.color_edram_info.format = 6;
                // 800 by 32 pixels are two rows of ten tiles, so the clear moves tiles 0-19 to a
                // key of another format.
                resolve.coordinate_info.width_div_8 = 100;
                resolve.height_div_8 = 4;
                Rectangle clear;
                RenderTargetCache::RenderTarget *depth, *color;
                std::vector<Transfer> depth_transfers, color_transfers;
                ASSERT_TRUE(cache.PrepareHostRenderTargetsResolveClear(
                    resolve, clear, depth, depth_transfers, color, color_transfers));
              }},
       0xF, 0xF, 0, true, true},
      {"snapshot restoration", Path::kHostRenderTargets, nullptr, Change{nullptr, snapshot}, 0xF,
       0xF, 0, true, true},
      {"snapshot restoration into its existing target", Path::kHostRenderTargets, nullptr,
       Change{nullptr, snapshot}, 0xF, 0xF, 0, true, true, false, snapshot},
      {"clear cache", Path::kHostRenderTargets, nullptr,
       Change{nullptr, [](Cache& cache) { cache.ClearCache(); }}},
      {"destroy all", Path::kHostRenderTargets, nullptr,
       Change{nullptr, [](Cache& cache) { cache.DestroyAll(); }}},
      {"new frame", Path::kHostRenderTargets, nullptr,
       Change{nullptr, [](Cache& cache) { cache.BeginFrame(); }}},
      {"interlock format", Path::kPixelShaderInterlock, nullptr,
       Change{[](Fixture& t) { t.SetColor(0, 0, 7); }}, 0xF, 0xF, 0, true, false, true},
      {"interlock barrier over one owner of all tiles", Path::kPixelShaderInterlock,
       [](Fixture& t) { t.SetRows(8192); },
       Change{nullptr,
              [](Cache& cache) {
                // The map is one range before the barrier and one after it; only the owner
                // differs. Reuse must not be decided by the number of ranges.
                ASSERT_EQ(cache.ownership_ranges().size(), 1u);
                cache.PixelShaderInterlockFullEdramBarrierPlaced();
              }}},
      {"interlock barrier placed", Path::kPixelShaderInterlock, nullptr,
       Change{nullptr, [](Cache& cache) { cache.PixelShaderInterlockFullEdramBarrierPlaced(); }}},
      {"interlock other owner", Path::kPixelShaderInterlock, nullptr,
       Change{nullptr,
              [](Cache& cache) { cache.ChangeOwnership(MakeKey(0, 10, 5), 0, 30, nullptr); }},
       0xF, 0xF, 0, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends a setting left by the previous case before the new caches see their first draw.
    setting_.reset();
    MakeBoth({.path = c.path});
    // The registers carry over from one case to the next, so each one the cases alter is put back
    // here.
    SetSurface(800);
    SetColor(0, 0);
    SetColor(1, 0);
    regs_[graphics::RB_DEPTH_INFO] = 0;
    SetRows(160);
    if (c.setup) c.setup(*this);
    // With the target already made, the later restoration creates nothing, and the change of
    // ownership alone has to prevent the reuse.
    if (c.prepare) {
      c.prepare(*reusing_);
      c.prepare(*reference_);
    }
    Draw(false, c.first_color_mask);
    // Proves that a repeat is reused in this state, so that a miss in the next draw can only come
    // from the change.
    Draw(true, c.first_color_mask);
    // Counted after the repeated draw, so that only a barrier caused by the change is seen.
    const int barriers = reference_->barriers;
    if (c.change.registers) c.change.registers(*this);
    if (c.change.cache) {
      c.change.cache(*reusing_);
      c.change.cache(*reference_);
    }
    Draw(false, c.next_color_mask, c.next_depth, c.next_rasterization);
    if (c.transfers) {
      EXPECT_GT(TransferCount(*reference_), 0u) << "the change leaves tiles to copy";
    }
    // Checked in both directions: a case that expects no barrier fails if one is asked for.
    EXPECT_EQ(reference_->barriers > barriers, c.barrier);
    // And the changed draw is kept in turn.
    Draw(true, c.next_color_mask, c.next_depth, c.next_rasterization);
  }
}

TEST_F(RenderTargetCacheReuseTest, RandomDrawsAgreeWithRecomputing) {
  std::mt19937 random(0x5EED);
  struct Variant {
    Path path;
    bool host_depth;
  };
  for (Variant variant :
       {Variant{Path::kHostRenderTargets, false}, Variant{Path::kHostRenderTargets, true},
        Variant{Path::kPixelShaderInterlock, false}}) {
    SCOPED_TRACE(testing::Message()
                 << "path " << int(variant.path) << " host depth " << variant.host_depth);
    MakeBoth({.path = variant.path, .host_depth_encoding_different = variant.host_depth});
    std::uint32_t color_mask = 0xF, depth = 0;
    for (int step = 0; step < 600; ++step) {
      SCOPED_TRACE(step);
      // Values 0 to 6 change something and the other nine of sixteen leave the state alone, so
      // about 337 of the 600 steps are plain repeats. The limit of 200 at the end leaves room for
      // chance.
      const std::uint32_t what = random() % 16;
      if (what == 0) {
        SetSurface(80 * (1 + random() % 20), random() % 3);
      } else if (what == 1) {
        SetColor(random() % 2, random() % 2048, random() % 16);
      } else if (what == 2) {
        regs_[graphics::RB_DEPTH_INFO] = (random() % 2048) | ((random() % 2) << 16);
      } else if (what == 3) {
        SetRows(float(random() % 800));
      } else if (what == 4) {
        color_mask = random() % 0x100;
        depth = random() % 4;
      } else if (what == 5) {
        // The key and range are drawn before the loop over the caches, so both receive the same
        // ones. Drawing inside it would make them diverge.
        const Key other = MakeKey(random() % 2048, 1 + random() % 20, random() % 16);
        const std::uint32_t start = random() % 64, count = random() % 200;
        for (FakeRenderTargetCache* cache : {reusing_.get(), reference_.get()}) {
          ASSERT_TRUE(cache->GetOrCreateRenderTarget(other));
          cache->ChangeOwnership(other, start, count, nullptr);
        }
      } else if (what == 6) {
        // Chosen once for both caches, for the same reason.
        const std::uint32_t which = random() % 3;
        for (FakeRenderTargetCache* cache : {reusing_.get(), reference_.get()}) {
          if (which == 0) {
            cache->ClearCache();
          } else if (which == 1) {
            cache->BeginFrame();
          } else {
            cache->PixelShaderInterlockFullEdramBarrierPlaced();
          }
        }
      }
      // Repeats (the rest) are the common case, as in a real frame.
      const bool a = reusing_->Update(true, depth, color_mask, *shader_);
      // Draw is not used here, because it needs to know beforehand whether the result will be
      // reused, and a random change may or may not matter to the draw.
      const bool b = reference_->Update(true, depth, color_mask, *shader_);
      ASSERT_EQ(a, b);
      // Stops at the first difference, since later steps would only carry it on. The trace gives
      // the step number.
      ASSERT_TRUE(SameUpdateResult(*reusing_, *reference_));
    }
    EXPECT_GT(reusing_->update_reuse_count(), 200u) << "most draws repeat the previous one";
  }
}

}  // namespace
