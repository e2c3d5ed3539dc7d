// Store eviction and flushing over a recording device: the LRU phase and
// its lines, pauses, the budget floor, how many a pass evicts with and
// without pressure and which, the idle guards, the frame-rate estimate, the
// cube store's single eviction, byte sizes, and what each flush keeps.

#include <gtest/gtest.h>

#include <vector>

#include "capture/hooks/scene_switch.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel_test/log_capture.h"
#include "qel_test/recording_nrhi_device.h"
#include "qel_test/scoped_setting.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/store_eviction.h"
#include "renderer/resources/texture_lifetime.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::RecordingNrhiDevice;

// In nanoseconds, as the rate test's steps show. A restart does not set it back, so a test that
// depends on the time sets it itself.
std::int64_t clock_now = 0;
std::int64_t FakeClock() { return clock_now; }

class StoreEvictionTest : public ::testing::Test {
 protected:
  void SetUp() override { Restart(); }
  // The renderer's state from its start, on the fake clock and the test
  // device.
  void Restart() {
    // Also called inside tests, so that each case of a table starts with empty stores and without
    // an LRU phase carried over.
    ResetRendererStateForTesting();
    SetStoreClockForTesting(&FakeClock);
    GpuState().device = &device_;
  }
  // The global state points at this fixture's device, so it is reset before the device goes away
  // with the fixture.
  void TearDown() override {
    SetStoreClockForTesting(nullptr);
    ResetRendererStateForTesting();
  }

  // `count` textures with keys 1.., last used at `last_used`, each
  // `cached_bytes` big (no GPU objects, so the size is what they say).
  void FillTextures(std::uint64_t count, std::uint64_t last_used, std::uint64_t cached_bytes = 1) {
    for (std::uint64_t key = 1; key <= count; ++key) {
      TextureEntry entry;
      entry.last_used_frame = last_used;
      entry.cached_bytes = cached_bytes;
      GpuState().tex_store[key] = entry;
    }
  }

  RecordingNrhiDevice device_;
};

TEST_F(StoreEvictionTest, OverTheCountCapStartsThePhaseAndPausesWithoutIdleEntries) {
  qel::test::LogCapture log;
  SetFrameRateEstimateForTesting(60.0);
  // One entry over the cap of 12,288, all last used in the current frame. The phase must start,
  // but nothing has been idle for the 2,700 frames needed.
  FillTextures(12289, 1000);
  EvictTexStore(1000);
  EXPECT_TRUE(TexStoreLru().active);
  EXPECT_EQ(log.Count("native-scene: tex store LRU start (size=12289 cap=12288 mb=0 "
                      "cap_mb=1280 min_idle=2700f @ 60fps)"),
            1);
  EXPECT_EQ(GpuState().tex_store.size(), 12289u);
  // A pass without candidates pauses the store for 120 frames, so 1000 gives 1120. The 119 calls
  // in between must not move it, and the pass at 1120 pauses again until 1240.
  EXPECT_EQ(TexStoreLru().next_pass, 1120u);
  for (std::uint64_t frame = 1001; frame < 1120; ++frame) EvictTexStore(frame);
  EXPECT_EQ(TexStoreLru().next_pass, 1120u);
  EvictTexStore(1120);
  EXPECT_EQ(TexStoreLru().next_pass, 1240u);
  EXPECT_EQ(log.Count("LRU start"), 1);
  EXPECT_EQ(GpuState().tex_store.size(), 12289u);
  EXPECT_EQ(TextureEvictions(), 0u);
}

// The floor is 10,752 entries, seven eighths of the cap of 12,288. A phase starts above the cap
// but runs down to the floor, so it does not start again with the next few textures.
TEST_F(StoreEvictionTest, PassesEvictTowardsTheFloorAndEndThePhase) {
  qel::test::LogCapture log;
  FillTextures(12289, 1);
  // Entries idle for 99,999 frames pass the idle guard with room to spare, so only the limit of 64
  // a pass holds eviction back.
  EvictTexStore(100000);  // phase on; 64 of the 1,537 over the floor
  EXPECT_EQ(GpuState().tex_store.size(), 12289u - 64u);
  // Keys 1..64 went first (all equally old: ordered by key).
  for (std::uint64_t key = 1; key <= 64; ++key) EXPECT_EQ(GpuState().tex_store.count(key), 0u);
  EXPECT_EQ(GpuState().tex_store.count(65), 1u);

  // At 10,800 entries without pressure a pass takes min(candidates, 48, 64).
  while (GpuState().tex_store.size() > 10800)
    GpuState().tex_store.erase(GpuState().tex_store.begin());
  EvictTexStore(100001);
  // 10,800 less the floor of 10,752 leaves 48, which is below the limit of 64 and so decides this
  // pass.
  EXPECT_EQ(GpuState().tex_store.size(), 10752u);
  EXPECT_TRUE(TexStoreLru().active);
  // Reaching the floor does not end the phase in the same call; the next call finds nothing over
  // and closes it.
  EvictTexStore(100002);
  EXPECT_FALSE(TexStoreLru().active);
  // 112 is 64 from the first pass and 48 from the second. The entries the test erased by hand are
  // not counted.
  EXPECT_EQ(log.Count("native-scene: tex store LRU done (size=10752 mb=0 evicted=112)"), 1);
  EXPECT_EQ(TextureEvictions(), 112u);
}

TEST_F(StoreEvictionTest, PressureEvictsByBytesAtMost64APass) {
  qel::test::ScopedSetting budget("sorvane_native_render_scene_mesh_store_mb", "1024");
  // 1,000 meshes of 1,200 MiB in all: the integer average is 1,258,291 bytes,
  // need = 318,767,104 / 1,258,291 + 1 = 254.
  const std::uint64_t total = 1200ull << 20;
  for (std::uint32_t key = 1; key <= 1000; ++key) {
    MeshEntry entry;
    // Spreads the remainder of 200 bytes over the first 200 keys, so the sizes add up to exactly
    // 1,200 MiB.
    const std::uint64_t share = total / 1000 + (key <= total % 1000 ? 1 : 0);
    // The size comes from the view alone, so no buffers are needed to put the store over its
    // budget.
    entry.vertex_view.size = static_cast<std::uint32_t>(share);
    entry.last_used_frame = key;  // oldest first
    GpuState().mesh_store[key] = entry;
    // Creates a history record for each mesh; evicting a mesh must remove its record too.
    GpuState().mesh_history[key];
  }
  EvictMeshStore(100000);
  EXPECT_TRUE(MeshStoreLru().active);
  EXPECT_EQ(GpuState().mesh_store.size(), 936u);
  EXPECT_EQ(GpuState().mesh_store.count(64), 0u);
  EXPECT_EQ(GpuState().mesh_store.count(65), 1u);
  EXPECT_EQ(GpuState().mesh_history.count(64), 0u);
  EXPECT_EQ(GpuState().mesh_history.count(65), 1u);
  // 254 in all: three more passes of 64, then the 62 left.
  for (std::uint64_t frame = 100001; frame <= 100004; ++frame) EvictMeshStore(frame);
  // The target is 896 MiB, seven eighths of the budget. Frames 100001 to 100003 take 64, 64 and
  // 62, which with the first 64 makes 254 and leaves 746 meshes.
  EXPECT_EQ(GpuState().mesh_store.size(), 1000u - 254u);
  EXPECT_FALSE(MeshStoreLru().active);
}

TEST_F(StoreEvictionTest, ASmallBudgetActsAs256MiB) {
  // Below the setting's range, as a stored value may still be.
  qel::test::ScopedScalar<std::int32_t> budget(
      FLAGS_sorvane_native_render_scene_tex_store_mb_storage_(), 100);
  struct Case {
    std::uint64_t mib;
    bool active;
  };
  // Above 256 MiB is over; 100 MiB would be far over.
  const Case cases[] = {{200, false}, {250, false}, {257, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mib);
    Restart();
    GpuState().tex_store.clear();
    // A single texture is far below the count cap, so only its bytes can start the phase. It was
    // used in the current frame, so it is not evicted.
    FillTextures(1, 1, c.mib << 20);
    EvictTexStore(1);
    EXPECT_EQ(TexStoreLru().active, c.active);
  }
}

// Guards are seconds times the rate: 45 for textures, 90 for meshes and 5 under pressure, so 60
// fps gives 2,700, 5,400 and 300. At 0.05 fps the products fall below the minimums, which are 4
// for textures, and 1,800 or 240 under pressure for meshes.
TEST_F(StoreEvictionTest, IdleGuardsFollowTheEstimate) {
  struct Case {
    double fps;
    std::uint64_t texture, texture_pressure, mesh, mesh_pressure;
  };
  const Case cases[] = {
      {60, 2700, 300, 5400, 300}, {240, 10800, 1200, 21600, 1200}, {0.05, 4, 4, 1800, 240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fps);
    SetFrameRateEstimateForTesting(c.fps);
    EXPECT_EQ(TextureIdleFrames(false), c.texture);
    EXPECT_EQ(TextureIdleFrames(true), c.texture_pressure);
    EXPECT_EQ(MeshIdleFrames(false), c.mesh);
    EXPECT_EQ(MeshIdleFrames(true), c.mesh_pressure);
  }
}

TEST_F(StoreEvictionTest, RateSamplesOutsideOneTo2000AreIgnored) {
  struct Case {
    double rate;
    double estimate;
  };
  // The estimate starts at 240. A rate of 100 is blended in as 168 + 30 = 198, while 0.5 and 5000
  // leave it as it was.
  const Case cases[] = {{0.5, 240.0}, {5000.0, 240.0}, {100.0, 0.7 * 240.0 + 0.3 * 100.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    Restart();
    clock_now = 10'000'000'000;
    UpdateFrameRateEstimate(1000);
    // Samples closer than half a second are not taken.
    clock_now += 400'000'000;
    UpdateFrameRateEstimate(1000 + static_cast<std::uint64_t>(c.rate));
    EXPECT_DOUBLE_EQ(FrameRateEstimate(), 240.0);
    clock_now += 1'600'000'000;  // two seconds after the first sample
    // The early sample must not replace the first. At a rate of 100, 200 frames in two seconds
    // give 100, but measured from the early sample it would be 100 frames in 1.6 seconds, or 62.5.
    UpdateFrameRateEstimate(1000 + static_cast<std::uint64_t>(c.rate * 2));
    EXPECT_DOUBLE_EQ(FrameRateEstimate(), c.estimate);
  }
}

TEST_F(StoreEvictionTest, TheCubeStoreLosesItsOldestIdleEntryOnceItHolds49) {
  for (std::uint32_t key = 1; key <= 48; ++key) {
    TextureEntry entry;
    entry.last_used_frame = 100 + key;
    GpuState().cube_store[key] = entry;
  }
  // 48 entries are still allowed, so even long-idle cubes stay.
  EvictCubeStore(1'000'000);
  EXPECT_EQ(GpuState().cube_store.size(), 48u);
  TextureEntry oldest;
  oldest.last_used_frame = 50;
  // Added last but with the oldest frame, 50 against 101 to 148, so its loss shows that age
  // decides and not the order of insertion.
  GpuState().cube_store[99] = oldest;
  EvictCubeStore(1'000'000);
  EXPECT_EQ(GpuState().cube_store.size(), 48u);
  EXPECT_EQ(GpuState().cube_store.count(99), 0u);
  // Cube evictions go into the same counter as those of textures.
  EXPECT_EQ(TextureEvictions(), 1u);
}

// Block formats round up to whole 4x4 blocks, so 6x6 in BC1 is 2x2 blocks of 8 bytes, or 32. A mip
// chain is taken as four thirds of the top level: 1,024 gives 1,365, not the exact sum of 1,364.
TEST_F(StoreEvictionTest, TextureBytesByFormatAndMips) {
  struct Case {
    nrhi::Format format;
    std::uint32_t width, height, levels;
    std::uint32_t bytes;
  };
  const Case cases[] = {
      {nrhi::Format::R8_UNORM, 16, 16, 1, 256},     {nrhi::Format::B5G6R5_UNORM, 16, 16, 1, 512},
      {nrhi::Format::BC1_UNORM, 6, 6, 1, 32},       {nrhi::Format::BC3_UNORM, 8, 8, 1, 64},
      {nrhi::Format::RGBA8_UNORM, 16, 16, 5, 1365},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    nrhi::TextureDesc desc;
    desc.width = c.width;
    desc.height = c.height;
    desc.format = c.format;
    TextureEntry entry;
    entry.texture = device_.CreateTexture(desc);
    entry.level_count = c.levels;
    EXPECT_EQ(TextureEntryBytes(entry), c.bytes);
  }
  EXPECT_EQ(TextureEntryBytes(TextureEntry{}), 0u);
}

TEST_F(StoreEvictionTest, FlushesKeepWhatTheyDoNotName) {
  qel::test::LogCapture log;
  qel::graphics::NativeGuestOutputRenderContext context;
  context.device = &device_;
  nrhi::BufferDesc desc;
  desc.size = 32;
  // Puts one buffer in each store and one on the retired list, so the counts below show which of
  // them a flush touched.
  auto fill = [&] {
    GpuState().tex_store[1].upload_buffers[1] = device_.CreateBuffer(desc);
    GpuState().cube_store[2].upload_buffers[1] = device_.CreateBuffer(desc);
    GpuState().mesh_store[3].vertex_buffer = device_.CreateBuffer(desc);
    GpuState().mesh_history[3];
    RetireBuffer(&device_, device_.CreateBuffer(desc));
  };
  fill();
  RequestTextureCacheFlush();
  ReleaseRetiredAndFlushCaches(context);
  EXPECT_TRUE(GpuState().tex_store.empty());
  EXPECT_EQ(GpuState().cube_store.size(), 1u);
  EXPECT_EQ(GpuState().mesh_store.size(), 1u);
  // The buffer retired by fill is destroyed first, then the flushed texture's buffer takes its
  // place on the list, so one is destroyed and one is waiting.
  EXPECT_EQ(RetiredBufferCount(), 1u);
  EXPECT_EQ(device_.destroyed().size(), 1u);
  EXPECT_EQ(log.Count("native-scene: texture cache flushed (debug dialog)"), 1);

  RequestMeshCacheFlush();
  ReleaseRetiredAndFlushCaches(context);
  EXPECT_TRUE(GpuState().mesh_store.empty());
  // This call destroys the waiting texture buffer and the mesh's own buffer as well, which brings
  // the total to three and leaves the list empty.
  EXPECT_EQ(RetiredBufferCount(), 0u);
  EXPECT_EQ(GpuState().cube_store.size(), 1u);
  // A flush keeps the mesh history, unlike an eviction, which removes the record together with the
  // mesh.
  EXPECT_EQ(GpuState().mesh_history.size(), 1u);
  EXPECT_EQ(device_.destroyed().size(), 3u);
  EXPECT_EQ(log.Count("native-scene: mesh cache flushed (debug dialog)"), 1);

  // Nothing requested: nothing flushed.
  fill();
  // Both requests were used up by the calls above, so the refilled stores must survive this one.
  ReleaseRetiredAndFlushCaches(context);
  EXPECT_EQ(GpuState().tex_store.size(), 1u);
  EXPECT_EQ(GpuState().mesh_store.size(), 1u);
}

}  // namespace
}  // namespace sorvane::native_scene
