// Ad and decal word textures: the shared key of words differing in the
// ignored bits, the site's previous texture while a new one decodes, the
// placeholder line budget, the content recheck schedule and the retry
// interval of a texture not yet valid.

#include <gtest/gtest.h>

#include "qel_test/log_capture.h"
#include "renderer/frame_stats.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/texture_serving.h"
#include "renderer/scene/scene_item_words.h"

namespace sorvane::native_scene {
namespace {

// The hash the fake decoder reports for every texture; a test changes it to pretend that the guest
// bytes changed.
std::uint64_t fingerprint_now = 0;
std::uint64_t Fingerprint(const std::uint8_t*, const TextureEntry&) { return fingerprint_now; }
const ResourceDecoders kDecoders = {nullptr, nullptr, nullptr, Fingerprint, nullptr, nullptr};

using Words = std::uint32_t[6];

class SceneItemWordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRendererStateForTesting();
    SetResourceDecoders(&kDecoders);
    fingerprint_now = 0;
    // Counters are read as differences from here, so the tests hold whatever the counts stood at
    // before.
    stale_ = FrameCount(FrameCounter::kServeAdStale).load();
    none_ = FrameCount(FrameCounter::kServeAdNone).load();
  }
  void TearDown() override {
    SetResourceDecoders(nullptr);
    ResetRendererStateForTesting();
  }
  // Puts a decoded texture in the store under its key. For a key that already has an entry it
  // marks that same entry valid and adds no second one.
  static TextureEntry& Ready(const Words& words) {
    TextureEntry& entry = GpuState().tex_store[TextureKey(words)];
    std::memcpy(entry.words, words, sizeof(entry.words));
    entry.valid = 1;
    entry.level_count = 1;
    return entry;
  }
  // Counts the urgent requests for the key under the queue's lock, so a double request shows as 2.
  static std::size_t Queued(std::uint64_t key) {
    PrewarmQueue& queue = GetPrewarmQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    std::size_t n = 0;
    for (const PrewarmRequest& request : queue.urgent_requests) n += request.texture_key == key;
    return n;
  }
  // Lets the workers' in-flight set forget the key, as a finished decode.
  static void Settle() {
    PrewarmQueue& queue = GetPrewarmQueue();
    std::lock_guard<std::mutex> lock(queue.mutex);
    // Both go: a leftover request would be counted by Queued, and a key still in flight would keep
    // a new request from being queued.
    queue.urgent_requests.clear();
    queue.textures_in_flight.clear();
  }
  std::uint64_t Stale() const { return FrameCount(FrameCounter::kServeAdStale).load() - stale_; }
  std::uint64_t None() const { return FrameCount(FrameCounter::kServeAdNone).load() - none_; }

  std::uint64_t stale_ = 0;
  std::uint64_t none_ = 0;
};

TEST_F(SceneItemWordsTest, TheIgnoredBitsShareOneTexture) {
  const Words a = {0x00000002u, 0x1A000052u, 3, 4, 5, 6};
  // Only bits 10 to 18 of the first word differ, and both sites must get the one entry stored
  // under a's key.
  const Words b = {0x00000002u | (0x1FFu << 10), 0x1A000052u, 3, 4, 5, 6};
  TextureEntry& entry = Ready(a);
  EXPECT_EQ(ServeWordTexture(a, 10, false, nullptr, 5), &entry);
  EXPECT_EQ(ServeWordTexture(b, 12, false, nullptr, 5), &entry);
  EXPECT_EQ(entry.last_used_frame, 5u);
  EXPECT_EQ(Queued(TextureKey(a)), 0u);
}

TEST_F(SceneItemWordsTest, ASiteKeepsItsLastTextureWhileTheNewOneDecodes) {
  const Words old_words = {2, 0x1A000052u, 1, 0, 0, 0};
  const Words new_words = {2, 0x1B000052u, 1, 0, 0, 0};
  TextureEntry& old_entry = Ready(old_words);
  // This first serve is what ties site 0x40 to the old texture; the next call falls back on it,
  // while site 0x41 has nothing to fall back on.
  ASSERT_EQ(ServeWordTexture(old_words, 0x40, false, nullptr, 1), &old_entry);
  EXPECT_EQ(ServeWordTexture(new_words, 0x40, false, nullptr, 2), &old_entry);
  EXPECT_EQ(Stale(), 1u);
  EXPECT_EQ(Queued(TextureKey(new_words)), 1u);
  // Another site never had one: nothing.
  EXPECT_EQ(ServeWordTexture(new_words, 0x41, false, nullptr, 2), nullptr);
  EXPECT_EQ(None(), 1u);
  // Once ready the site moves on.
  TextureEntry& new_entry = Ready(new_words);
  EXPECT_EQ(ServeWordTexture(new_words, 0x40, false, nullptr, 3), &new_entry);
  EXPECT_EQ(GpuState().decal_placeholders[0x40], TextureKey(new_words));
}

TEST_F(SceneItemWordsTest, APlaceholderIsLogged24TimesAndRetainedItemsQueueNothing) {
  qel::test::LogCapture log;
  const Words words = {2, 0x1C000052u, 0, 0, 0, 0};
  EXPECT_EQ(ServeWordTexture(words, 7, true, nullptr, 1), nullptr);
  EXPECT_EQ(Queued(TextureKey(words)), 0u);
  EXPECT_FALSE(log.Contains("-> placeholder"));
  // Thirty asks leave one request, because the key stays in flight after the first. With the
  // retained call before, 31 serves gave nothing.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(ServeWordTexture(words, 7, false, nullptr, 1), nullptr);
  EXPECT_EQ(log.Count("native-scene: ad/decal words site=7 fkey="), 24);
  EXPECT_EQ(None(), 31u);
  EXPECT_EQ(Queued(TextureKey(words)), 1u);
}

TEST_F(SceneItemWordsTest, ChangedBytesAreRecheckedByContextAndInvalidOnesRetried) {
  const Words words = {2, 0x1D000052u, 0, 0, 0, 0};
  const std::uint64_t key = TextureKey(words);
  for (const bool gameplay : {true, false}) {
    SCOPED_TRACE(gameplay ? "gameplay" : "menus");
    SetTextureServingGameplay(gameplay);
    Settle();
    TextureEntry& entry = Ready(words);
    // The second round finds the same entry, moved on by the first, so its poll frame is set back
    // to 100 along with the hash.
    entry.fingerprint = 11;
    entry.next_poll_frame = 100;
    fingerprint_now = 11;
    ServeWordTexture(words, 1, false, nullptr, 100);  // unchanged: nothing queued
    EXPECT_EQ(Queued(key), 0u);
    // Gameplay polls again at 116, menus at 102; a changed hash at 115 or 101 must go unnoticed
    // until that frame.
    const std::uint64_t next = 100 + (gameplay ? 16 : 2);
    EXPECT_EQ(entry.next_poll_frame, next);
    fingerprint_now = 12;
    ServeWordTexture(words, 1, false, nullptr, next - 1);
    EXPECT_EQ(Queued(key), 0u);
    ServeWordTexture(words, 1, false, nullptr, next);
    EXPECT_EQ(Queued(key), 1u);
  }
  // Requested, not valid yet: asked again only every 30 frames.
  Settle();
  TextureEntry& entry = GpuState().tex_store[key];
  entry.valid = 0;
  // Due at once: the ask at frame 200 queues and sets the next to 200 + 30 = 230, so 229 is too
  // early and 230 is not.
  entry.retry_frame = 0;
  ServeWordTexture(words, 1, false, nullptr, 200);
  EXPECT_EQ(entry.retry_frame, 230u);
  Settle();
  ServeWordTexture(words, 1, false, nullptr, 229);
  EXPECT_EQ(Queued(key), 0u);
  ServeWordTexture(words, 1, false, nullptr, 230);
  EXPECT_EQ(Queued(key), 1u);
}

}  // namespace
}  // namespace sorvane::native_scene
