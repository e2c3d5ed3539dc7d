/*
 * Checks what the texture cache logs and remembers for debugging. The tests record resolves and
 * readbacks with the cache, write fetch constants, request textures, then count the captured
 * warnings or query the cache's state. How many lines appear depends on budgets, some held in
 * settings and one in the cache itself, so an added request can change the counts that follow it.
 * Ranges are recorded before the request whose lines are meant to name them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "graphics/pipeline/texture/cache.h"
#include "qel/core/cvar.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "texture_cache_test_util.h"

namespace {

using namespace qel::test::texture_cache;
using qel::test::LogCapture;
using qel::test::ScopedSetting;
using spdlog::level::warn;

// The background's key: 2D, 128 x 256, k_DXT4_5.
TextureFetchBuilder BackgroundCandidate(std::uint32_t base) {
  // The size comes to 32 x 64 blocks of 16 bytes, 0x8000 bytes, and the pitch of 4 units of 32
  // texels to 128. Returning the builder lets a test change one property and see whether the key
  // still counts as the background's.
  TextureFetchBuilder fetch;
  fetch.Size2D(128, 256).Format(TextureFormat::k_DXT4_5).Tiled(true).Pitch(4).BaseAddress(base);
  return fetch;
}

// Sums both line prefixes, so a total of 0 means that neither kind was logged.
int DiagnosticLines(const LogCapture& log) {
  return log.Count(warn, "Vulkan debug", "gpu") + log.Count(warn, "Team profile", "gpu");
}

class TextureCacheDiagnosticsTest : public TextureCacheTest {
 protected:
  // Scale 2 x 2 with scaled resolves supported, as the Vulkan backend runs.
  void MakeScaledCache() {
    // The marks and records a test needs are made after this, on the cache it sets up.
    FakeTextureCache::Options options;
    options.draw_resolution_scale_x = 2;
    options.draw_resolution_scale_y = 2;
    options.scaled_resolve_supported = true;
    MakeCache(options);
  }
};

TEST_F(TextureCacheDiagnosticsTest, WithTheDebugSettingsAtZeroNothingIsLogged) {
  MakeScaledCache();
  LogCapture log;
  cache_->MarkRangeAsResolved(0x300000, 0x4000);
  cache_->DebugRecordResolveReadback(0x100000, 0x1000, true);
  SetFetch(0, BackgroundCandidate(0x100000));
  SetFetch(1, SmallTexture(0x300000, 0));
  cache_->RequestTextures(0b11);
  // Makes sure that a scaled key was really bound. Otherwise the silence checked below could come
  // from there being nothing to report.
  ASSERT_TRUE(TextureOf(1)->key().scaled_resolve);
  // Outdates the base of fetch 0, so the second request has a reload to do and passes the logging
  // paths once more.
  GuestStore32(0x100000, 1);
  cache_->RequestTextures(0b11);
  EXPECT_EQ(DiagnosticLines(log), 0);
  // 0x100800 lies inside the readback of 0x1000 bytes recorded at 0x100000. The record is kept
  // even while logging is off.
  EXPECT_TRUE(cache_->DebugRangeOverlapsRecentScaledResolveReadback(0x100800, 4))
      << "the ring still records";
}

// Whether a binding line appears depends on the remaining count being a multiple of the interval.
// 60 is one of 30, while 45 leaves 15. 3600 leaves 2 against 7, so that row passes only through
// the rule that 3600 always logs.
TEST_F(TextureCacheDiagnosticsTest, BindingLinesFollowTheFrameSummaryBudget) {
  struct Row {
    const char* remaining;
    const char* interval;
    // Lines per binding: a background resolve, a readback, a scaled key,
    // nothing.
    int expected[4];
  };
  // 45 is no multiple of 30: only the background resolve logs. 3600 logs
  // whatever the interval.
  const Row rows[] = {
      {"45", "30", {1, 0, 0, 0}}, {"60", "30", {1, 1, 1, 0}}, {"3600", "7", {1, 1, 1, 0}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.remaining);
    ScopedSetting remaining("vulkan_debug_log_frame_summaries_remaining", row.remaining);
    ScopedSetting interval("vulkan_debug_frame_summary_interval_frames", row.interval);
    MakeScaledCache();
    // Each of the first three fetches below starts in one kind of range, in the order of the
    // expected columns. The fourth, at 0x380000, lies outside them all and so must stay silent
    // under every setting.
    cache_->DebugRecordTeamProfileBackgroundResolveRange(0x100000, 0x1000, true, 0x400000,
                                                         0x4000);
    cache_->DebugRecordResolveReadback(0x200000, 0x1000, false);
    cache_->MarkRangeAsResolved(0x300000, 0x4000);
    SetFetch(0, SmallTexture(0x100000, 0));
    SetFetch(1, SmallTexture(0x200000, 0));
    SetFetch(2, SmallTexture(0x300000, 0));
    SetFetch(3, SmallTexture(0x380000, 0));
    LogCapture log;
    cache_->RequestTextures(0b1111);
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(testing::Message() << "fetch " << i);
      EXPECT_EQ(log.Count(warn, "Vulkan debug texture binding: remaining=" +
                                    std::string(row.remaining) + ", fetch=" + std::to_string(i) +
                                    ", view=unsigned"),
                row.expected[i]);
    }
  }
  // Asks the cache of the last row again with the same fetch constants. The lines still come, so
  // they belong to the request and not to a change of binding.
  ScopedSetting remaining("vulkan_debug_log_frame_summaries_remaining", "60");
  LogCapture log;
  cache_->RequestTextures(0b1111);
  EXPECT_EQ(log.Count(warn,
                      "readback_base=#1 1x, readback_mips=#0 none, team_profile_base=#0 none 0+0"),
            1);
  EXPECT_EQ(log.Count(warn, "team_profile_base=#1 scaled 400000+4000"), 1);
  // The 64 x 64 texture takes 0x4000 bytes in guest memory, 4 for each texel, and its host size is
  // doubled to 128 x 128 by the scale.
  EXPECT_EQ(log.Count(warn, "scaled=true, tiled 64x64x1 k_8_8_8_8, base=00300000+4000, mips="
                            "00000000+0, pitch=64, host=128x128"),
            1);
}

// The budget is the cache's own and works while the setting stands at 0, as "remaining=0" in the
// lines shows. Of 40 requests the first 32 log one line each and the other 8 find the budget
// empty.
TEST_F(TextureCacheDiagnosticsTest, ABackgroundResolveGivesTheBindingLinesABudgetOf32) {
  cache_->DebugRecordTeamProfileBackgroundResolveRange(0x100000, 0x1000, false, 0, 0);
  EXPECT_EQ(cache_->debug_team_profile_binding_log_budget(), 32u);
  SetFetch(0, SmallTexture(0x100000, 0));
  LogCapture log;
  for (int i = 0; i < 40; ++i) {
    cache_->RequestTextures(0b1);
  }
  EXPECT_EQ(log.Count(warn, "Vulkan debug texture binding: remaining=0, fetch=0"), 32);
  EXPECT_EQ(cache_->debug_team_profile_binding_log_budget(), 0u);
  // With the budget at 0 this fills it to 32 again, and the next request takes one. The third
  // record, made at 31, adds nothing.
  cache_->DebugRecordTeamProfileBackgroundResolveRange(0x100000, 0x1000, false, 0, 0);
  cache_->RequestTextures(0b1);
  EXPECT_EQ(cache_->debug_team_profile_binding_log_budget(), 31u);
  cache_->DebugRecordTeamProfileBackgroundResolveRange(0x100000, 0x1000, false, 0, 0);
  EXPECT_EQ(cache_->debug_team_profile_binding_log_budget(), 31u) << "only an empty budget refills";
}

TEST_F(TextureCacheDiagnosticsTest, TheReadbackRingKeepsTheLast32) {
  // Records 0x10000 to 0x210000, one more than the ring holds, so the 33rd drops the first.
  for (std::uint32_t i = 1; i <= 33; ++i) {
    cache_->DebugRecordResolveReadback(i * 0x10000, 0x100, true);
  }
  // A readback of length 0 takes no place. If it did, the next record would push out 0x30000 too,
  // and the check at 0x300FF, the last byte of that range, would fail.
  cache_->DebugRecordResolveReadback(0x400000, 0, true);
  cache_->DebugRecordResolveReadback(0x500000, 0x100, false);
  EXPECT_EQ(cache_->debug_recent_resolve_readback_count(), 32u);
  EXPECT_FALSE(cache_->DebugRangeOverlapsRecentScaledResolveReadback(0x10000, 0x100));
  EXPECT_FALSE(cache_->DebugRangeOverlapsRecentScaledResolveReadback(0x20000, 0x100))
      << "pushed out by the last, unscaled one";
  EXPECT_TRUE(cache_->DebugRangeOverlapsRecentScaledResolveReadback(0x300FF, 1));
  EXPECT_TRUE(cache_->DebugRangeOverlapsRecentScaledResolveReadback(0x210000, 0x100));
  // This range is in the ring but was recorded as unscaled, so it does not count as an overlap.
  EXPECT_FALSE(cache_->DebugRangeOverlapsRecentScaledResolveReadback(0x500000, 0x100));
  EXPECT_FALSE(cache_->DebugRangeOverlapsRecentScaledResolveReadback(0x210000, 0));

  cache_->DebugClearRecentResolveReadbacks();
  EXPECT_EQ(cache_->debug_recent_resolve_readback_count(), 0u);
  EXPECT_FALSE(cache_->DebugRangeOverlapsRecentScaledResolveReadback(0x210000, 0x100));
}

TEST_F(TextureCacheDiagnosticsTest, ActiveBindingsDescribeTheirKeyAndTexture) {
  SetFetch(5, SmallTexture(0x100000, 0x110000));
  cache_->RequestTextures(1u << 5);
  TextureCache::DebugActiveTextureBinding binding;
  // 32 is past the last fetch constant and 4 has nothing bound. Both return false, and only then
  // is the filled slot read.
  EXPECT_FALSE(cache_->DebugGetActiveTextureBinding(32, binding));
  EXPECT_FALSE(cache_->DebugGetActiveTextureBinding(4, binding));
  ASSERT_TRUE(cache_->DebugGetActiveTextureBinding(5, binding));
  EXPECT_EQ(binding.fetch_index, 5u);
  EXPECT_EQ(binding.base_address, 0x100000u);
  EXPECT_EQ(binding.base_size, TextureOf(5)->GetGuestBaseSize());
  EXPECT_EQ(binding.mip_address, 0x110000u);
  EXPECT_NE(binding.mips_size, 0u);
  EXPECT_EQ(binding.width, 64u);
  EXPECT_EQ(binding.format, std::uint32_t(TextureFormat::k_8_8_8_8));
  EXPECT_FALSE(binding.scaled);
  TextureCache::DebugActiveTextureBinding other;
  // Differs from fetch 5 in the base address alone, which must be enough to change the key's hash.
  SetFetch(6, SmallTexture(0x120000, 0x110000));
  cache_->RequestTextures(1u << 6);
  ASSERT_TRUE(cache_->DebugGetActiveTextureBinding(6, other));
  EXPECT_NE(other.key_hash, binding.key_hash);
}

TEST_F(TextureCacheDiagnosticsTest, CandidateLinesSampleTheBaseUnderTheirBudgets) {
  // Neither the addresses nor the presence of mips matter for a candidate. The size and the format
  // do, and each is changed alone in the two checks that follow.
  EXPECT_TRUE(TextureCache::DebugIsTeamProfileBackgroundCandidateKey(
      KeyOf(BackgroundCandidate(0x1F0000).MipAddress(0x200000).MipLevels(0, 8))));
  EXPECT_FALSE(TextureCache::DebugIsTeamProfileBackgroundCandidateKey(
      KeyOf(BackgroundCandidate(0x100000).Size2D(128, 128))));
  EXPECT_FALSE(TextureCache::DebugIsTeamProfileBackgroundCandidateKey(
      KeyOf(BackgroundCandidate(0x100000).Format(TextureFormat::k_DXT1))));

  // Eight non-zero bytes at the start of the base give the lines below their "nonzero=8" and their
  // head.
  const std::uint8_t head[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memcpy(guest_->TranslatePhysical(0x100000), head, sizeof(head));
  ScopedSetting candidates("vulkan_debug_log_team_profile_background_candidates_remaining", "2");
  ScopedSetting bindings("vulkan_debug_log_team_profile_background_bindings_remaining", "1");
  SetFetch(0, BackgroundCandidate(0x100000));
  LogCapture log;
  cache_->RequestTextures(0b1);
  cache_->RequestTextures(0b1);
  // "create" and "commit-load" take the two candidate lines, the first
  // "bind" the one binding line; "loaded" and the second "bind" find no
  // budget.
  EXPECT_EQ(log.Count(warn, "Team profile BG texture candidate: action="), 3);
  EXPECT_EQ(log.Count(warn,
                      "action=create, fetch=4294967295, scaled=false, tiled 128x256x1 k_DXT4_5, "
                      "base=00100000+8000, mips=00000000+0, pitch=128, mip_max=0, "
                      "packed_mips=false, sample_len=8000, nonzero=8, "),
            1);
  EXPECT_EQ(log.Count(warn, "head=0102030405060708"), 2);
  EXPECT_EQ(log.Count(warn, "action=bind, fetch=0, "), 1);
  EXPECT_EQ(
      log.Count(warn, "sample_len=0, nonzero=0, hash=CBF29CE484222325, head=0000000000000000"), 1);
  // The budget is counted down in the setting itself, from 2 to 0.
  EXPECT_EQ(qel::cvar::Query<int>(
                "vulkan_debug_log_team_profile_background_candidates_remaining"),
            0);

  // Not the background, budgets or not: its data lacks the fingerprint.
  ScopedSetting more_candidates("vulkan_debug_log_team_profile_background_candidates_remaining",
                                "5");
  // Starts at a value the search would not give for slot 0, so the last check can tell that a
  // failed search left it alone.
  std::uint32_t fetch_index = 99;
  bool is_signed = true;
  EXPECT_FALSE(cache_->DebugIsTeamProfileBackgroundTexture(TextureOf(0)));
  EXPECT_FALSE(cache_->DebugFindTeamProfileBackgroundBinding(0b1, fetch_index, is_signed));
  EXPECT_EQ(fetch_index, 99u);
}

}  // namespace
