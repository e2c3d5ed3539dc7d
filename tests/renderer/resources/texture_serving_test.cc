// Texture serving per draw over stand-in guest words and fingerprints: the
// route and its requests, the poll schedule, demotion, invalid entries,
// retained items, the near-black slots, the detail hold and the sticky
// fallback.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/texture_serving.h"

namespace sorvane::native_scene {
namespace {

using Words = std::array<std::uint32_t, 6>;

// Guest texture objects by address: their six fetch words (host order).
std::unordered_map<std::uint32_t, Words> objects;
// Counts every ReadWords call, including those that fail, so 0 proves that serving did not look at
// guest memory.
int guest_reads = 0;
// Fingerprints of the payloads by texture key; the frames of each call.
std::unordered_map<std::uint64_t, std::uint64_t> payload_fp;
std::vector<std::uint64_t> fingerprint_calls;
// The fingerprint callback receives no frame number, so Serve stores it here before resolving the
// slot.
std::uint64_t current_frame = 0;

// The words start 28 bytes into a texture object, so the object's key is the address less 28. An
// unknown object, or a size other than the 24 bytes of six words, is a failed read.
bool ReadWords(const std::uint8_t*, std::uint32_t address, void* destination, std::size_t size) {
  ++guest_reads;
  auto found = objects.find(address - 28);
  if (found == objects.end() || size != 24) return false;
  auto* out = static_cast<std::uint8_t*>(destination);
  for (int i = 0; i < 6; ++i) {
    const std::uint32_t v = found->second[i];
    // Written most significant byte first, as guest memory holds them, so the code under test has
    // to convert. 0x10000 becomes 00 01 00 00.
    out[4 * i] = static_cast<std::uint8_t>(v >> 24);
    out[4 * i + 1] = static_cast<std::uint8_t>(v >> 16);
    out[4 * i + 2] = static_cast<std::uint8_t>(v >> 8);
    out[4 * i + 3] = static_cast<std::uint8_t>(v);
  }
  return true;
}
// Records the frame before looking up the key, so polls that find nothing are counted too. A
// missing key gives 0, which serving takes as no change.
std::uint64_t Fingerprint(const std::uint8_t*, const TextureEntry& entry) {
  fingerprint_calls.push_back(current_frame);
  auto found = payload_fp.find(TextureKey(entry.words));
  return found == payload_fp.end() ? 0 : found->second;
}

// Filled by position: reordering the fields of ResourceDecoders would move these two functions to
// the wrong places.
const ResourceDecoders kDecoders = {nullptr, nullptr, nullptr, Fingerprint, nullptr, ReadWords};

// Only provides a non-null memory base; ReadWords and Fingerprint ignore it.
std::uint8_t guest_memory[16];

// A fetch constant of a w x h texture at `address`.
Words Fetch(std::uint32_t address, std::uint32_t w, std::uint32_t h) {
  // Word 2 holds the width less one in its low 13 bits and the height less one from bit 13 up. For
  // 64 x 64 that is 63 | (63 << 13) = 0x7E03F. A size of 0 would wrap, so both must be at least 1.
  return {2, address, (w - 1) | ((h - 1) << 13), 0, 0, 0};
}

// Objects, fingerprints and read counts live at namespace scope, so SetUp clears them along with
// the renderer state. Tests place entries straight into the store with Commit and then drive
// serving frame by frame through Serve.
class TextureServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRendererStateForTesting();
    SetResourceDecoders(&kDecoders);
    objects.clear();
    payload_fp.clear();
    fingerprint_calls.clear();
    guest_reads = 0;
  }
  void TearDown() override {
    SetResourceDecoders(nullptr);
    ResetRendererStateForTesting();
  }

  // A committed, valid entry for the words, with the payload's fingerprint.
  TextureEntry& Commit(const Words& words, std::uint64_t fp = 7) {
    // The key comes from the words alone, so two objects with equal words share one entry, and
    // committing the same words again overwrites it.
    const std::uint64_t key = TextureKey(words.data());
    TextureEntry& entry = GpuState().tex_store[key];
    std::memcpy(entry.words, words.data(), sizeof(entry.words));
    entry.valid = 1;
    entry.fingerprint = fp;
    // Not a real view: the value is only ever compared. Setting a bit keeps it from being null.
    entry.view = reinterpret_cast<qel::graphics::nrhi::TextureView*>(key | 8);
    // Entry and payload start with the same fingerprint, so a poll sees no change until a test
    // alters one of them.
    payload_fp[key] = fp;
    return entry;
  }
  const TextureEntry* Serve(std::uint32_t object, std::uint32_t slot, std::uint64_t frame,
                            std::uint32_t mesh = 0x100, bool retained = false) {
    current_frame = frame;
    SlotServing s{mesh, retained, guest_memory, frame, &pending_};
    return ResolveSlotTexture(s, object, slot);
  }
  std::size_t Requests() {
    // The queue is shared with the prewarm workers, so its lists are read and cleared under its
    // lock.
    std::lock_guard<std::mutex> lock(GetPrewarmQueue().mutex);
    return GetPrewarmQueue().urgent_requests.size();
  }
  void ClearRequests() {
    std::lock_guard<std::mutex> lock(GetPrewarmQueue().mutex);
    GetPrewarmQueue().urgent_requests.clear();
    // Cleared together with the requests, so that a texture already asked for can be asked for
    // again.
    GetPrewarmQueue().textures_in_flight.clear();
  }
  const TextureEntry* White() const { return &GpuState().white_texture; }

  // Starts as true so that the first check for false proves that serving writes the flag.
  bool pending_ = true;
};

TEST_F(TextureServingTest, ObjectZeroIsWhiteAndFirstSightAsksOnce) {
  // Object 0 means no texture: it is not pending and must cause neither a miss nor a request.
  EXPECT_EQ(Serve(0, 0, 1), White());
  EXPECT_FALSE(pending_);
  EXPECT_EQ(Requests(), 0u);

  objects[0x4000] = Fetch(0x10000, 64, 64);
  objects[0x5000] = Fetch(0x10000, 64, 64);  // another object, the same texture
  // Three slots times two objects make six misses, but the words are equal, so they share one
  // texture key and leave one request.
  for (std::uint32_t slot = 0; slot < 3; ++slot) {
    for (std::uint32_t object : {0x4000u, 0x5000u}) {
      SCOPED_TRACE(slot);
      EXPECT_EQ(Serve(object, slot, 1, 0x100 + slot), White());
      EXPECT_TRUE(pending_);
    }
  }
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(ReadTextureServingCounters().misses, 6u);

  Commit(objects[0x4000]);
  const TextureEntry* served = Serve(0x4000, 0, 2);
  EXPECT_NE(served, White());
  EXPECT_FALSE(pending_);
  EXPECT_EQ(served->last_used_frame, 2u);
  EXPECT_EQ(FindGuestTextureView(0x4000), served->view);
  // Object 0x6000 was never served, so no view is known for it.
  EXPECT_EQ(FindGuestTextureView(0x6000), nullptr);
  EXPECT_EQ(FindGuestTextureView(0), nullptr);
}

TEST_F(TextureServingTest, PollsFollowTheScheduleAndHealOnlyRealChanges) {
  struct Case {
    bool gameplay;
    std::vector<std::uint64_t> polls;
  };
  // Both schedules start with gaps of 2, 4 and 8 frames. In gameplay the gap then stays at 16 (24,
  // 40, 56); otherwise it drops back to 2 (24, 26, 28).
  const Case cases[] = {{true, {10, 12, 16, 24, 40, 56}}, {false, {10, 12, 16, 24, 26, 28}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gameplay);
    // gtest calls SetUp once per test, so the second case has to reset the state itself.
    SetUp();
    SetTextureServingGameplay(c.gameplay);
    objects[0x4000] = Fetch(0x10000, 64, 64);
    TextureEntry& entry = Commit(objects[0x4000]);
    // Serving every frame also shows that no poll happens between the listed frames.
    for (std::uint64_t frame = 10; frame <= c.polls.back(); ++frame) Serve(0x4000, 0, frame);
    EXPECT_EQ(fingerprint_calls, c.polls);
    // Six polls leave the count at 3, so it stops rising there.
    EXPECT_EQ(entry.poll_count, 3u);
    EXPECT_EQ(Requests(), 0u);
  }
  // An unreadable payload (0) is no change; a new one heals once, still
  // serving the old entry.
  const std::uint64_t key = TextureKey(objects[0x4000].data());
  // The entry left by the last case, with gameplay off. The poll at 100 is therefore followed by
  // one due at 102, which the second step relies on.
  TextureEntry& entry = GpuState().tex_store[key];
  payload_fp[key] = 0;
  Serve(0x4000, 0, 100);
  EXPECT_EQ(Requests(), 0u);
  payload_fp[key] = 99;
  qel::test::LogCapture log;
  EXPECT_EQ(Serve(0x4000, 0, 102), &entry);
  EXPECT_EQ(Requests(), 1u);
  EXPECT_EQ(log.Count("texture re-decode key="), 1);
  EXPECT_EQ(log.Count("reason=fp words="), 1);
}

TEST_F(TextureServingTest, DemotedInvalidAndRetainedAskNothingOrRarely) {
  objects[0x4000] = Fetch(0x10000, 64, 64);
  TextureEntry& entry = Commit(objects[0x4000]);
  Serve(0x4000, 0, 1);
  // Taken after the first serve, which sets the route that the demoted frames fall back on.
  const std::size_t polls = fingerprint_calls.size();
  // Word 1 below 4096: the last texture stays, unpolled, counted once.
  objects[0x4000][1] = 0x800;
  for (std::uint64_t frame = 2; frame < 80; ++frame) {
    EXPECT_EQ(Serve(0x4000, 0, frame), &entry);
  }
  EXPECT_EQ(fingerprint_calls.size(), polls);
  // The words stay bad for 78 frames, yet only the change into that state counts.
  EXPECT_EQ(ReadTextureServingCounters().demotions, 1u);
  EXPECT_EQ(GpuState().tex_routes[0x4000].demoted, 1u);
  objects[0x4000][1] = 0x10000;
  Serve(0x4000, 0, 80);
  EXPECT_EQ(GpuState().tex_routes[0x4000].demoted, 0u);

  // An invalid entry is asked again at most every 120 frames.
  objects[0x7000] = Fetch(0x20000, 32, 32);
  TextureEntry& failed = Commit(objects[0x7000]);
  // Marks a decode that failed: the entry exists but cannot be served. Mesh 0x200 has no earlier
  // texture to fall back on, so the result is white.
  failed.valid = 0;
  std::vector<std::uint64_t> asked;
  for (std::uint64_t frame = 100; frame < 400; ++frame) {
    const std::size_t before = Requests();
    EXPECT_EQ(Serve(0x7000, 0, frame, 0x200), White());
    EXPECT_TRUE(pending_);
    if (Requests() > before) {
      asked.push_back(frame);
      // Emptied after each request so that the next one shows up as growth from 0.
      ClearRequests();
    }
  }
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{100, 220, 340}));

  // A retained item reads, polls and asks nothing.
  guest_reads = 0;
  fingerprint_calls.clear();
  objects[0x9000] = Fetch(0x30000, 64, 64);
  EXPECT_EQ(Serve(0x9000, 0, 500, 0x300, true), White());
  EXPECT_TRUE(pending_);
  // The last request for this object was at frame 340, so by 500 another would be due; only the
  // retained flag holds it back.
  EXPECT_EQ(Serve(0x7000, 0, 500, 0x300, true), White());
  // The route from earlier serves is enough to find the entry. A poll is long overdue at frame 900
  // and still does not run.
  EXPECT_EQ(Serve(0x4000, 0, 900, 0x300, true), &entry);
  EXPECT_EQ(guest_reads, 0);
  EXPECT_TRUE(fingerprint_calls.empty());
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(TextureServingTest, NearBlackLightmapsAreWhiteUntilThreeCommitsAgree) {
  objects[0x4000] = Fetch(0x10000, 64, 64);
  TextureEntry& entry = Commit(objects[0x4000]);
  entry.near_black = 1;
  struct Row {
    std::uint8_t commits;
    std::uint32_t slot;
    bool white;
  };
  // Slot 0 shows a near-black texture straight away, while slots 1 and 2 get white with 0 or 2
  // commits and the texture itself from 3 on.
  const Row rows[] = {{0, 0, false}, {0, 1, true}, {2, 2, true}, {3, 1, false}, {3, 2, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int{row.commits} << " slot " << row.slot);
    entry.near_black_commits = row.commits;
    const TextureEntry* served = Serve(0x4000, row.slot, 1, 0x100 + row.slot);
    EXPECT_EQ(served == White(), row.white);
    // White is a choice here, not a gap: the texture is loaded, so the slot is not pending.
    EXPECT_FALSE(pending_);
  }
  // Its polls ask again only while the commits have not settled it.
  std::uint64_t frame = 10;
  ClearRequests();
  entry.near_black_commits = 2;
  // Makes the poll due at once. The fingerprint has not changed, so the request that follows comes
  // from the unsettled near-black state alone.
  entry.next_poll_frame = 0;
  Serve(0x4000, 0, frame);
  EXPECT_EQ(Requests(), 1u);
  ClearRequests();
  entry.near_black_commits = 3;
  entry.next_poll_frame = 0;
  Serve(0x4000, 0, frame + 1);
  EXPECT_EQ(Requests(), 0u);
}

TEST_F(TextureServingTest, DetailHoldKeepsTheLargerTextureWhileItIsCurrent) {
  qel::test::ScopedSetting hold("sorvane_native_render_scene_detail_hold", "240");
  const Words large = Fetch(0x10000, 512, 512);
  const Words small = Fetch(0x90000, 256, 256);
  TextureEntry& large_entry = Commit(large);
  TextureEntry& small_entry = Commit(small);
  objects[0x4000] = large;
  EXPECT_EQ(Serve(0x4000, 0, 1), &large_entry);

  // Downgrade at frame 10: the large one for 240 frames, then the small.
  objects[0x4000] = small;
  qel::test::LogCapture log;
  // Frames 10 to 249 are the 240 held frames, and 250 = 10 + 240 is the first to show the small
  // texture.
  for (std::uint64_t frame = 10; frame < 250; ++frame) {
    ASSERT_EQ(Serve(0x4000, 0, frame), &large_entry) << frame;
  }
  EXPECT_EQ(Serve(0x4000, 0, 250), &small_entry);
  // Logged when the hold begins, not on each held frame.
  EXPECT_EQ(log.Count("detail-downgrade HOLD mesh=00000100 slot=0"), 1);
  // Back to the larger one: adopted at once.
  objects[0x4000] = large;
  // The hold applies only when the size goes down, so an increase does not wait.
  EXPECT_EQ(Serve(0x4000, 0, 251), &large_entry);
  // A held texture whose content changed is no longer current.
  objects[0x4000] = small;
  payload_fp[TextureKey(large.data())] = 1234;
  // Forces a poll at frame 260. It finds 1234 instead of 7 for the large texture, so the small one
  // is adopted without a new 240-frame hold.
  large_entry.next_poll_frame = 0;
  EXPECT_EQ(Serve(0x4000, 0, 260), &small_entry);

  // A pending slot is served its held key.
  const Words missing = Fetch(0x70000, 256, 256);
  objects[0x4000] = missing;
  // No entry exists for these words, so the slot keeps the small texture it adopted at 260 and
  // stays pending while the new one is missing.
  EXPECT_EQ(Serve(0x4000, 0, 270), &small_entry);
  EXPECT_TRUE(pending_);
  EXPECT_EQ(ReadTextureServingCounters().sticky_serves, 1u);
  // What is held belongs to a mesh and slot together: slot 1 of the same mesh gets white.
  EXPECT_EQ(Serve(0x4000, 1, 270), White());  // another slot holds nothing

  // With the setting 0 every binding is adopted at once.
  qel::test::ScopedSetting off("sorvane_native_render_scene_detail_hold", "0");
  // A new object and mesh, so no hold from the steps above can affect the result.
  objects[0x5000] = large;
  EXPECT_EQ(Serve(0x5000, 0, 300, 0x400), &large_entry);
  objects[0x5000] = small;
  EXPECT_EQ(Serve(0x5000, 0, 301, 0x400), &small_entry);
}

TEST_F(TextureServingTest, AdoptingTheRealDiffuseEndsItsFirstRequest) {
  objects[0x4000] = Fetch(0x10000, 64, 64);
  // Two records, so the end of the test can show that adopting one object's texture leaves the
  // other's record alone.
  GpuState().tex_first_request[0x4000] = 3;
  GpuState().tex_first_request[0x5000] = 3;
  // Nothing is committed yet, so white is served, and that must not end the request.
  Serve(0x4000, 0, 4);
  EXPECT_EQ(GpuState().tex_first_request.count(0x4000), 1u);  // still white
  Commit(objects[0x4000]);
  Serve(0x4000, 0, 5);
  EXPECT_EQ(GpuState().tex_first_request.count(0x4000), 0u);
  EXPECT_EQ(GpuState().tex_first_request.count(0x5000), 1u);
}

}  // namespace
}  // namespace sorvane::native_scene
