// The 2D texture resolver over a recording device and stand-in decoders:
// the white fallback, which textures may go to the workers and when the
// frame's inline budget sends them there, rechecks and heals, the retries of
// failed decodes, and the movie-plane resolve.

#include "renderer/overlay/overlay_textures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "capture/stores/prewarm_queue.h"
#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/texture_lifetime.h"

namespace sorvane::native_scene::test {
namespace {

// Drives the 2D texture resolver and the movie-plane resolver with decoders that only note their
// calls and charge a chosen cost. The decoders and hooks are plain function pointers, so their
// state lives in globals: the fake pointer, which the fixture aims at its own FakeTextures, and a
// clock that moves when a decode adds its cost. Arrange has to come before Begin, and Begin before
// Resolve, because Begin names the frame and refills its inline budget. The tests then compare the
// entry returned, the calls noted, the keys queued for the workers and the lines logged.
std::uint8_t guest_memory[16];
std::int64_t now_ns = 0;
std::int64_t FakeClock() { return now_ns; }

// What the stand-in decoders do and saw, by fetch word 1.
struct FakeTextures {
  nrhi::Device* device = nullptr;
  // Charged to the fake clock during the decode, which is how a test spends an exact part of the
  // budget.
  std::map<std::uint32_t, std::int64_t> cost_ns;   // default 0
  // Stands for the guest memory's present content. Setting a value that differs from the entry's
  // fingerprint simulates a change.
  std::map<std::uint32_t, std::uint64_t> live_fp;  // default: the decoded one
  std::map<std::uint32_t, bool> fails;
  std::vector<std::uint32_t> decoded;
  // Holds accepted updates only; a refused one leaves no trace here.
  std::vector<std::uint32_t> updated;
  bool refuse_updates = false;
};
FakeTextures* fake = nullptr;

bool FakeDecode(const NativeGuestOutputRenderContext&, const std::uint8_t*,
                const std::uint32_t* words, std::uint8_t, TextureEntry& entry, DeferredUpload*) {
  // Noted and charged before the failure check, so a failing decode is counted and costs time like
  // a good one.
  fake->decoded.push_back(words[1]);
  now_ns += fake->cost_ns[words[1]];
  std::memcpy(entry.words, words, sizeof(entry.words));
  // Derived from the address, so 0x8000 gets 32868, well away from the small values that the tests
  // set as changed content.
  entry.fingerprint = 100 + words[1];
  entry.guest_base = words[1];
  // Leaves before a texture exists and before valid is set, while the words and fingerprint are
  // already filled in.
  if (fake->fails[words[1]]) return false;
  nrhi::TextureDesc desc;
  desc.width = desc.height = 4;
  desc.format = nrhi::Format::RGBA8_UNORM;
  entry.texture = fake->device->CreateTexture(desc);
  entry.view = fake->device->CreateTextureView(entry.texture, nrhi::TextureViewDesc{});
  entry.valid = 1;
  return true;
}
std::uint64_t FakeFingerprint(const std::uint8_t*, const TextureEntry& entry) {
  auto it = fake->live_fp.find(entry.words[1]);
  // Without a set value the entry's own fingerprint comes back, so an untouched texture never
  // looks changed.
  return it == fake->live_fp.end() ? entry.fingerprint : it->second;
}
bool FakeUpdate(const NativeGuestOutputRenderContext&, const std::uint8_t*, TextureEntry& entry) {
  if (fake->refuse_updates) return false;
  fake->updated.push_back(entry.words[1]);
  // Takes over the live fingerprint, so the next recheck finds no change until a test sets another
  // value.
  entry.fingerprint = FakeFingerprint(nullptr, entry);
  return true;
}

const ResourceDecoders kDecoders = {nullptr,         FakeDecode, nullptr,
                                    FakeFingerprint, nullptr,    nullptr};
DecodeTimes NoDecodeTimes() { return {}; }
Overlay2dTextureHooks FakeHooks() {
  Overlay2dTextureHooks hooks;
  hooks.update_in_place = &FakeUpdate;
  hooks.last_decode_phases = &NoDecodeTimes;
  return hooks;
}

// A type-2 fetch constant of a w x h texture at word 1 `address`.
std::array<std::uint32_t, 6> Fetch(std::uint32_t address, std::uint32_t w, std::uint32_t h,
                                   std::uint32_t type = 2) {
  // Sizes are stored less one, the width from bit 0 and the height from bit 13. A 64 x 64 texture
  // gives 63 + 63 * 8192 = 516159.
  return {type, address, (w - 1) | ((h - 1) << 13), 0, 0, 0};
}
const TextureEntry* Resolve(const std::array<std::uint32_t, 6>& fetch, bool forced = false,
                            bool must_inline = false) {
  std::uint32_t words[6];
  std::memcpy(words, fetch.data(), sizeof(words));
  return Resolve2dTexture(words, forced, must_inline);
}
// Copies the keys under the queue's own lock and leaves the requests in place, in the order they
// were queued. The tests compare that order too.
std::vector<std::uint64_t> QueuedKeys() {
  PrewarmQueue& queue = GetPrewarmQueue();
  std::lock_guard<std::mutex> lock(queue.mutex);
  std::vector<std::uint64_t> keys;
  for (const PrewarmRequest& request : queue.urgent_requests) keys.push_back(request.texture_key);
  return keys;
}
std::uint64_t Key(const std::array<std::uint32_t, 6>& fetch) { return TextureKey(fetch.data()); }

class OverlayTexturesTest : public NativeFrameTest {
 protected:
  void SetUp() override {
    NativeFrameTest::SetUp();
    fake_ = FakeTextures{};
    now_ns = 1'000'000'000;
    Arrange();
  }
  // The renderer's state from its start, with the fake decoders, hooks and
  // clock, the white texture and frame 0 begun.
  void Arrange() {
    // Comes first, so that it can't undo the decoders, hooks and clock set after it.
    ResetRendererStores();
    fake_.device = &device_;
    fake = &fake_;
    SetResourceDecoders(&kDecoders);
    SetOverlay2dTextureHooks(FakeHooks());
    SetStoreClockForTesting(&FakeClock);
    context_ = Context();
    nrhi::TextureDesc white;
    white.width = white.height = 1;
    // The tests tell the fallback by the address of this entry, not by its content.
    GpuState().white_texture.texture = device_.CreateTexture(white);
    GpuState().white_texture.view =
        device_.CreateTextureView(GpuState().white_texture.texture, nrhi::TextureViewDesc{});
    GpuState().white_texture_ready = true;
    Begin(0);
  }
  // The stores are emptied while the fake decoders and the device are still there; the base class
  // takes its part down last.
  void TearDown() override {
    ResetRendererStores();
    SetResourceDecoders(nullptr);
    SetStoreClockForTesting(nullptr);
    fake = nullptr;
    NativeFrameTest::TearDown();
  }
  void Begin(std::uint64_t frame, bool menu = false, std::uint32_t traced = 0) {
    Resolve2dFrame resolve;
    resolve.context = &context_;
    resolve.base = guest_memory;
    resolve.native_frame = frame;
    resolve.menu_context = menu;
    resolve.traced_word1 = traced;
    BeginResolve2dFrame(resolve);
  }
  // Spends the frame's whole budget on one inline decode.
  void SpendBudget(std::uint32_t address = 0x5000) {
    // The decode costs the whole budget, so exactly 0 is left. Call it after Begin, which would
    // refill the budget. It works once per address while the store holds the entry, since a
    // texture already served isn't decoded again. The extra decode shows up in fake_.decoded,
    // which is why callers often clear that list afterwards.
    fake_.cost_ns[address] = kFrameInlineBudgetNs;
    ASSERT_NE(Resolve(Fetch(address, 8, 8)), nullptr);
    ASSERT_EQ(Resolve2dBudgetNs(), 0);
  }
  const TextureEntry* White() const { return &GpuState().white_texture; }

  FakeTextures fake_;
  NativeGuestOutputRenderContext context_;
};

TEST_F(OverlayTexturesTest, FallbackAndAsyncRouteForNewTextures) {
  struct Row {
    const char* name;
    std::array<std::uint32_t, 6> fetch;
    // "0" closes the worker route, so a new texture is decoded inline even with nothing left of
    // the budget. With "1" a single-pixel texture still stays inline, and two pixels are enough to
    // be queued.
    const char* async_px;
    bool budget_spent;
    bool forced;
    bool must_inline;
    // White stands for a fetch that can't be decoded, and skipped for a null result whose key has
    // gone to the workers.
    enum { kWhite, kDecoded, kSkipped } expect;
  };
  const Row rows[] = {
      {"type 1", Fetch(0x1000, 64, 64, 1), "1", false, false, false, Row::kWhite},
      {"word 1 of 0", Fetch(0, 64, 64), "1", false, false, false, Row::kWhite},
      {"budget left", Fetch(0x1000, 64, 64), "1", false, false, false, Row::kDecoded},
      {"async off", Fetch(0x1000, 64, 64), "0", true, false, false, Row::kDecoded},
      {"1x1 never async", Fetch(0x1000, 1, 1), "1", true, false, false, Row::kDecoded},
      {"2x1 may go async", Fetch(0x1000, 2, 1), "1", true, false, false, Row::kSkipped},
      {"64x64 spent", Fetch(0x1000, 64, 64), "1", true, false, false, Row::kSkipped},
      {"forced", Fetch(0x1000, 64, 64), "1", true, true, false, Row::kDecoded},
      {"must inline", Fetch(0x1000, 64, 64), "1", true, false, true, Row::kDecoded},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows reuse address 0x1000, which has to be unknown again for each of them, because the route
    // under test is that of a first sighting.
    GpuState().tex_store.clear();
    Arrange();
    fake_.decoded.clear();
    qel::test::ScopedSetting async("sorvane_native_render_scene_2d_async_px", row.async_px);
    Begin(3);
    if (row.budget_spent) SpendBudget();
    // Drops the decode made by SpendBudget, so the list shows only what this row's fetch caused.
    fake_.decoded.clear();
    const TextureEntry* entry = Resolve(row.fetch, row.forced, row.must_inline);
    switch (row.expect) {
      case Row::kWhite:
        EXPECT_EQ(entry, White());
        EXPECT_TRUE(fake_.decoded.empty());
        break;
      case Row::kDecoded:
        ASSERT_NE(entry, nullptr);
        EXPECT_NE(entry, White());
        // Decoded inline means once and without a request left for the workers.
        EXPECT_EQ(fake_.decoded, std::vector<std::uint32_t>{0x1000});
        EXPECT_TRUE(QueuedKeys().empty());
        break;
      case Row::kSkipped:
        // Null rather than white: the caller can tell a texture still on its way from one that has
        // no usable content.
        EXPECT_EQ(entry, nullptr);
        EXPECT_TRUE(fake_.decoded.empty());
        EXPECT_EQ(QueuedKeys(), std::vector<std::uint64_t>{Key(row.fetch)});
        break;
    }
  }
}

TEST_F(OverlayTexturesTest, FullScreenArtOverdrawsTheBudgetByUpTo4Ms) {
  // The budget is 0 from here. That already stops a small texture, while a full-screen one may
  // still go into debt.
  SpendBudget();
  // 1280 x 720 is decoded while the budget is at least -3,999,999 ns.
  fake_.cost_ns[0x2000] = 3'999'999;
  EXPECT_NE(Resolve(Fetch(0x2000, 1280, 720)), nullptr);
  // One nanosecond on top of -3,999,999 reaches -4,000,000 exactly, the first value at which even
  // full-screen art has to wait.
  fake_.cost_ns[0x3000] = 1;
  EXPECT_NE(Resolve(Fetch(0x3000, 1280, 720)), nullptr);
  EXPECT_EQ(Resolve2dBudgetNs(), -4'000'000);
  // Now below: the next big one and a small one are skipped and queued.
  EXPECT_EQ(Resolve(Fetch(0x4000, 1280, 720)), nullptr);
  EXPECT_EQ(Resolve(Fetch(0x6000, 64, 64)), nullptr);
  EXPECT_EQ(fake_.decoded, (std::vector<std::uint32_t>{0x5000, 0x2000, 0x3000}));
  EXPECT_EQ(QueuedKeys(), (std::vector<std::uint64_t>{Key(Fetch(0x4000, 1280, 720)),
                                                      Key(Fetch(0x6000, 64, 64))}));
  const Resolve2dCounters counters = ReadResolve2dCounters();
  // Only the two skipped textures count as first sightings for the workers; the three decoded ones
  // are in inline_count.
  EXPECT_EQ(counters.async_first_sightings, 2u);
  EXPECT_EQ(counters.inline_count, 3u);
  // The frame's own budget of 4,000,000 ns and the 4,000,000 ns of overdraft.
  EXPECT_EQ(counters.inline_ns_sum, 8'000'000u);
  // A new frame has its budget back.
  Begin(1);
  // The request queued in the last frame doesn't hold it back: with budget in hand the texture is
  // decoded inline.
  EXPECT_NE(Resolve(Fetch(0x6000, 64, 64)), nullptr);
}

TEST_F(OverlayTexturesTest, ServedTexturesAreRecheckedAndHealed) {
  struct Row {
    const char* name;
    bool menu;
    bool budget_spent;
    bool refuse;
    // Menus look again after 2 frames and gameplay after 16, so a change in a menu shows much
    // sooner.
    std::uint64_t recheck;  // frames until the change is seen
    enum { kInPlace, kRedecoded, kQueued } route;
  };
  const Row rows[] = {
      {"gameplay in place", false, false, false, 16, Row::kInPlace},
      {"menu in place", true, false, false, 2, Row::kInPlace},
      {"refused update", false, false, true, 16, Row::kRedecoded},
      {"budget spent", false, true, false, 16, Row::kQueued},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GpuState().tex_store.clear();
    Arrange();
    fake_ = FakeTextures{};
    // The assignment above also cleared the device pointer, which FakeDecode needs to create
    // textures.
    fake_.device = &device_;
    fake_.refuse_updates = row.refuse;
    const auto fetch = Fetch(0x8000, 256, 256);
    Begin(10, row.menu);
    const TextureEntry* first = Resolve(fetch);
    ASSERT_NE(first, nullptr);
    // Kept apart from the entry, because a heal changes the entry itself and first->texture would
    // then show the new texture.
    nrhi::Texture* old_texture = first->texture;
    fake_.live_fp[0x8000] = 7;  // the guest content changes
    // Frames 11 to 25 in gameplay, or frame 11 alone in a menu. The changed content must go
    // unnoticed until the recheck is due.
    for (std::uint64_t f = 11; f < 10 + row.recheck; ++f) {
      Begin(f, row.menu);
      EXPECT_EQ(Resolve(fetch), first);
    }
    EXPECT_TRUE(fake_.updated.empty());
    Begin(10 + row.recheck, row.menu);
    // After Begin, so the recheck at frame 26 finds nothing left and hands the heal to a worker.
    if (row.budget_spent) SpendBudget();
    const TextureEntry* healed = Resolve(fetch);
    ASSERT_NE(healed, nullptr);
    switch (row.route) {
      case Row::kInPlace:
        EXPECT_EQ(fake_.updated, std::vector<std::uint32_t>{0x8000});
        EXPECT_EQ(healed->fingerprint, 7u);
        EXPECT_EQ(healed->texture, old_texture);
        break;
      case Row::kRedecoded:
        // The first decode and the one that replaces it once the update in place was refused.
        EXPECT_EQ(fake_.decoded.size(), 2u);
        EXPECT_NE(healed->texture, old_texture);
        // The replaced texture has to be handed back to the device as well, not just dropped from
        // the entry.
        EXPECT_NE(std::find(device_.destroyed().begin(), device_.destroyed().end(), old_texture),
                  device_.destroyed().end());
        break;
      case Row::kQueued:
        // Served with its old content until a worker commits; rechecked
        // again two frames on.
        EXPECT_EQ(healed->texture, old_texture);
        EXPECT_EQ(QueuedKeys(), std::vector<std::uint64_t>{Key(fetch)});
        // For this row frame 10 + 16 + 2 = 28, a shorter wait than the usual 16 frames.
        EXPECT_EQ(healed->next_poll_frame, 10 + row.recheck + 2);
        EXPECT_EQ(ReadResolve2dCounters().async_heals, 1u);
        break;
    }
    Arrange();
    SetOverlay2dTextureHooks(FakeHooks());
  }
}

TEST_F(OverlayTexturesTest, HealLineNeedsSizeAndStopsAfter64) {
  struct Row {
    std::uint32_t w, h;
    int lines;
  };
  // 256 x 128 is 32768 pixels and earns a line, while 255 x 128 is 32640 and stays silent. Seventy
  // heals against 64 lines show that the log stops before the healing does.
  const Row rows[] = {{256, 128, 64}, {255, 128, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.w);
    Arrange();
    SetOverlay2dTextureHooks(FakeHooks());
    GpuState().tex_store.clear();
    qel::test::LogCapture log;
    const auto fetch = Fetch(0x9000, row.w, row.h);
    std::uint64_t frame = 0;
    Begin(frame);
    ASSERT_NE(Resolve(fetch), nullptr);
    for (int heal = 0; heal < 70; ++heal) {
      // A new value each round. FakeUpdate takes over the last one, so repeating it would look
      // like unchanged content.
      fake_.live_fp[0x9000] = 1000 + heal;
      // The gameplay recheck interval; a smaller step would skip heals and lower the count.
      frame += 16;
      Begin(frame);
      ASSERT_NE(Resolve(fetch), nullptr);
    }
    EXPECT_EQ(log.Count("native-scene: 2D content heal"), row.lines);
  }
}

TEST_F(OverlayTexturesTest, FailedDecodesAreRetriedWithBackoff) {
  qel::test::LogCapture log;
  const auto fetch = Fetch(0xA000, 32, 32);
  fake_.fails[0xA000] = true;
  std::vector<std::uint64_t> decode_frames;
  for (std::uint64_t frame = 10; frame <= 400; ++frame) {
    Begin(frame);
    const std::size_t before = fake_.decoded.size();
    // A failed texture shows white on each frame, also on those where no decode is tried.
    EXPECT_EQ(Resolve(fetch), White());
    if (fake_.decoded.size() != before) decode_frames.push_back(frame);
  }
  // 8, 16, 32, 64, then every 120 frames.
  EXPECT_EQ(decode_frames, (std::vector<std::uint64_t>{10, 18, 34, 66, 130, 250, 370}));
  // One line for seven failed decodes: the retries don't log again.
  EXPECT_EQ(log.Count("native-scene: 2D texture decode FAILED fetch=[00000002 0000A000"), 1);

  // With the budget spent a due retry goes to the workers and waits its
  // backoff again.
  Begin(490);
  // Frame 490 is 370 + 120, so the retry is due just when no budget is left for it.
  SpendBudget();
  fake_.decoded.clear();
  EXPECT_EQ(Resolve(fetch), White());
  EXPECT_TRUE(fake_.decoded.empty());
  EXPECT_EQ(QueuedKeys(), std::vector<std::uint64_t>{Key(fetch)});
  // One frame later the entry is still waiting. The queued retry counts as an attempt, so the next
  // is due at 490 + 120 = 610.
  Begin(491);
  EXPECT_EQ(Resolve(fetch), White());
  EXPECT_TRUE(fake_.decoded.empty());

  // A retry that succeeds serves the texture.
  fake_.fails[0xA000] = false;
  Begin(610);
  const TextureEntry* entry = Resolve(fetch);
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry, White());
  EXPECT_TRUE(entry->valid);
}

TEST_F(OverlayTexturesTest, MoviePlanesComeFromTheNewestFreshSlot) {
  const std::int64_t now = 5'000'000'000;
  // Builds a slot from the Y plane's address, with U 0x1000 and V 0x2000 above it. Passing 1 as
  // u_type makes the U fetch one that resolves to white.
  auto slot = [](std::uint32_t y, std::int64_t published, std::uint32_t u_type = 2) {
    MovieFrameSlot s;
    s.key = y;
    const std::array<std::uint32_t, 6> planes[3] = {
        Fetch(y, 64, 64), Fetch(y + 0x1000, 32, 32, u_type), Fetch(y + 0x2000, 32, 32)};
    // Six fetch words of four bytes each.
    for (int p = 0; p < 3; ++p) std::memcpy(s.planes[p], planes[p].data(), 24);
    s.published_ns = published;
    return s;
  };
  struct Row {
    const char* name;
    std::array<MovieFrameSlot, kMovieFrameSlotCount> slots;
    // In the second row both slots are fresh enough, so the later publication time decides and not
    // the order in the array.
    std::uint32_t expect_y;  // 0: none
  };
  const Row rows[] = {
      {"0.6 s old", {slot(0x10000, now - 600'000'000), {}, {}, {}}, 0},
      {"newer of two",
       {slot(0x20000, now - 100'000'000), slot(0x30000, now - 50'000'000), {}, {}},
       0x30000},
      {"U plane white", {slot(0x40000, now - 10'000'000, 1), {}, {}, {}}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    GpuState().tex_store.clear();
    fake_.decoded.clear();
    // Starts at 0, not tried yet. The call leaves 1 when all three planes resolved and -1 when
    // none can be shown, and the caller keeps it for the frame.
    int state = 0;
    MoviePlaneViews planes;
    const bool resolved = ResolveMoviePlanes(state, row.slots, now, planes);
    EXPECT_EQ(resolved, row.expect_y != 0);
    EXPECT_EQ(state, row.expect_y != 0 ? 1 : -1);
    if (row.expect_y) {
      // Three decodes mean that the older slot wasn't touched, and Y comes first.
      ASSERT_EQ(fake_.decoded.size(), 3u);
      EXPECT_EQ(fake_.decoded[0], row.expect_y);
      const auto y = GpuState().tex_store.find(Key(Fetch(row.expect_y, 64, 64)));
      ASSERT_NE(y, GpuState().tex_store.end());
      EXPECT_EQ(planes.y, y->second.view);
      EXPECT_NE(planes.u, nullptr);
      EXPECT_NE(planes.v, nullptr);
    }
    // The state holds for the rest of the frame: nothing is tried again.
    const std::size_t decodes = fake_.decoded.size();
    // Holds for failure too: a state of -1 answers false without another decode.
    EXPECT_EQ(ResolveMoviePlanes(state, row.slots, now, planes), row.expect_y != 0);
    EXPECT_EQ(fake_.decoded.size(), decodes);
  }
}

TEST_F(OverlayTexturesTest, TracedTextureLogsItsRouteAndThumbnails) {
  struct Row {
    const char* setting;
    std::uint32_t word;
  };
  // The setting is read as hexadecimal, with or without 0x. Text that isn't one whole number gives
  // 0, the same as no setting.
  const Row rows[] = {{"", 0}, {"B000", 0xB000}, {"0xb000", 0xB000}, {"zz", 0}, {"1 2", 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    qel::test::ScopedSetting trace("sorvane_native_render_scene_trace_2d", row.setting);
    EXPECT_EQ(Traced2dWord(), row.word);
  }

  qel::test::LogCapture log;
  const auto traced = Fetch(0xB000, 64, 64);
  Begin(7, false, 0xB000);
  // Pushes the traced texture onto the worker route first; frame 8 then shows the inline route for
  // the same key.
  SpendBudget();
  EXPECT_EQ(Resolve(traced), nullptr);
  EXPECT_TRUE(Is2dTraceKey(Key(traced)));
  // The texture that spent the budget went through the resolver in the same frame, yet only the
  // traced address is marked.
  EXPECT_FALSE(Is2dTraceKey(Key(Fetch(0x5000, 8, 8))));
  EXPECT_EQ(log.Count("2d-trace: f7 key="), 1);
  EXPECT_EQ(log.Count("SKIP (async first sight)"), 1);
  Begin(8, false, 0xB000);
  EXPECT_NE(Resolve(traced), nullptr);
  EXPECT_EQ(log.Count("INLINE decode valid=1"), 1);
  // One thumbnail line per served state: not again while it holds.
  EXPECT_EQ(log.Count("2d-thumb: f8 w1=0000B000 64x64"), 1);
  Begin(9, false, 0xB000);
  EXPECT_NE(Resolve(traced), nullptr);
  // Still one in total, since frame 9 serves the same content as frame 8.
  EXPECT_EQ(log.Count("2d-thumb:"), 1);
  // Frame 10 comes two frames after the decode, long before the 16-frame recheck of gameplay, and
  // the trace reports the change all the same.
  fake_.live_fp[0xB000] = 55;
  Begin(10, false, 0xB000);
  EXPECT_NE(Resolve(traced), nullptr);
  EXPECT_EQ(log.Count("STALE"), 1);
}

// The resolver calls its hooks unguarded: a default table holds the guest
// texture decoder's own.
TEST(Overlay2dTextureHooks, DefaultTableHoldsTheGuestTextureDecoders) {
  const Overlay2dTextureHooks defaults;
  // The fixture replaces both hooks, so the tests above would pass even if these defaults were
  // lost.
  EXPECT_EQ(defaults.update_in_place, &UpdateGuestTextureInPlace);
  EXPECT_EQ(defaults.last_decode_phases, &LastDecodeTimes);
}

}  // namespace
}  // namespace sorvane::native_scene::test
