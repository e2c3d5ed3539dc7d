// The prewarm commit and workers over a recording device and stand-in
// decoders: the batch budget, stale and duplicate meshes, the texture
// decisions, retry spacing and failure logging, the mesh history bounds,
// the worker count and queue order, and the paired-lock commit against
// busy workers.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include "capture/hooks/scene_switch.h"
#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/recording_nrhi_device.h"
#include "qel_test/scoped_setting.h"
#include "renderer/gpu_state.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/prewarm.h"

namespace sorvane::native_scene {
namespace {

namespace nrhi = qel::graphics::nrhi;
using qel::test::RecordingNrhiDevice;

// Guest memory the stand-in decoders never read; only its address counts.
std::uint8_t guest_memory[16];

// Meshes decoded, in order (the decoding tests run on one thread).
std::vector<std::uint32_t> decoded_meshes;
// The mesh is recorded before the outcome is known, so a failed decode also appears in
// decoded_meshes. The two buffers are created for 0xBAD too, and the return value alone marks that
// mesh as failed.
bool FakeMeshDecode(nrhi::Device* device, const std::uint8_t*, const DrawItem& item,
                    MeshEntry& mesh, const std::uint8_t*, const std::uint8_t*) {
  decoded_meshes.push_back(item.mesh);
  nrhi::BufferDesc desc;
  desc.size = 56;
  desc.memory = nrhi::MemoryKind::kUpload;
  mesh.vertex_buffer = device->CreateBuffer(desc);
  mesh.index_buffer = device->CreateBuffer(desc);
  return item.mesh != 0xBAD;
}
// Fails without touching the device or any global, so it can run on several worker threads at
// once, as the deadlock test needs.
bool FakeTextureDecode(const qel::graphics::NativeGuestOutputRenderContext&, const std::uint8_t*,
                       const std::uint32_t*, std::uint8_t, TextureEntry&, DeferredUpload*) {
  return false;
}
bool FakeCubeDecode(const qel::graphics::NativeGuestOutputRenderContext&, const std::uint8_t*,
                    std::uint32_t, TextureEntry&, DeferredUpload*) {
  return false;
}
// Echoes the fingerprint the entry already carries, so a check of the payload at commit finds no
// change. The verify test swaps in a function that disagrees.
std::uint64_t FakeFingerprint(const std::uint8_t*, const TextureEntry& entry) {
  return entry.fingerprint;
}
// The item is filled in even when the read is refused. The fingerprint is derived from the key, so
// a test can tell which mesh was read: 0x21 gives 0x63.
bool FakeReadMeshItem(const std::uint8_t*, std::uint32_t mesh, DrawItem& item) {
  item.mesh = mesh;
  item.fp = mesh * 3;
  // Records that never read: 0xDEAD and the keys from 0xD0000000.
  return mesh != 0xDEAD && mesh < 0xD0000000u;
}
// Refuses each guest read, so tests on this table get nothing out of draw records or texture
// objects. DrawRecordJobTest uses BlockRead instead.
bool FakeReadGuest(const std::uint8_t*, std::uint32_t, void*, std::size_t) { return false; }

// The initialisers are positional and must follow the member order of ResourceDecoders. The table
// has static lifetime because its address is what gets installed.
const ResourceDecoders kFakeDecoders = {FakeMeshDecode,  FakeTextureDecode, FakeCubeDecode,
                                        FakeFingerprint, FakeReadMeshItem,  FakeReadGuest};

// Base fixture for the commit and worker tests. Tests either append hand-made results and commit
// them, or queue requests and step a worker on the test's own thread, then inspect the stores, the
// counters and the recorded device calls.
class PrewarmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Renderer state is global and outlives a test, so it is emptied before the decoders and
    // memory base are installed.
    ResetRendererStateForTesting();
    SetResourceDecoders(&kFakeDecoders);
    SetPrewarmMemoryBaseForTesting(guest_memory);
    context_.api = qel::graphics::NativeGuestOutputRenderContext::kApiVulkan;
    context_.device = &device_;
    context_.cmd = &device_.cmd();
    decoded_meshes.clear();
  }
  void TearDown() override {
    // Runs while device_ still exists, because fixture members are destroyed after TearDown.
    // Stored entries hold raw pointers to that device's resources.
    ResetRendererStateForTesting();
    SetResourceDecoders(nullptr);
    // Single tests install a worker start and a clock. Undoing both here covers tests that leave
    // early through a failed ASSERT, since TearDown still runs then.
    SetPrewarmWorkerStartForTesting(0, nullptr);
    SetStoreClockForTesting(nullptr);
    ResetRendererStateForTesting();
  }

  nrhi::Buffer* Buffer() {
    nrhi::BufferDesc desc;
    desc.size = 64;
    desc.memory = nrhi::MemoryKind::kUpload;
    return device_.CreateBuffer(desc);
  }
  // The sequence goes into source_stamp, which the commit weighs against the stored mesh when the
  // fingerprints differ. The two buffers are distinct for each call, so a test can tell by pointer
  // which result was kept.
  PrewarmResult MeshResult(std::uint32_t mesh, std::uint64_t fingerprint, std::uint64_t sequence,
                           bool urgent = false) {
    PrewarmResult result;
    result.item.mesh = mesh;
    result.mesh.vertex_buffer = Buffer();
    result.mesh.index_buffer = Buffer();
    result.mesh.fingerprint = fingerprint;
    result.mesh.source_stamp = sequence;
    result.mesh_decoded = 1;
    result.urgent = urgent ? 1 : 0;
    return result;
  }
  // A 2D texture result; a decoded one carries a texture, staging buffer
  // and one copy.
  PrewarmResult TextureResult(std::uint64_t key, bool decoded, std::uint64_t fingerprint = 1) {
    PrewarmResult result;
    TextureWarm warm;
    warm.texture_key = key;
    warm.decoded = decoded ? 1 : 0;
    warm.texture.fingerprint = fingerprint;
    // A recognisable second word; the failure log prints it as 00001234 among the fetch words.
    warm.texture.words[1] = 0x1234;
    if (decoded) {
      nrhi::TextureDesc desc;
      desc.width = 4;
      desc.height = 4;
      desc.format = nrhi::Format::RGBA8_UNORM;
      warm.texture.texture = device_.CreateTexture(desc);
      warm.texture.upload_buffers[0] = Buffer();
      warm.upload.format = static_cast<std::uint32_t>(nrhi::Format::RGBA8_UNORM);
      // With one subresource, a committed result records one CopyBufferToTexture, which the
      // decision test counts.
      warm.upload.subresource_count = 1;
      warm.upload.subresources[0] = {0, 256, 4, 4};
    }
    result.textures.push_back(std::move(warm));
    return result;
  }
  // The frame number is chosen by the caller. It ends up in last_used_frame and upload_frame and
  // is the base for retry_frame, so tests pick values they can recognise.
  void Commit(std::uint64_t frame, bool loading = false) {
    PrewarmCommit(context_, frame, loading);
  }

  // context_ keeps pointers to this device and its command list, set in SetUp, so both must live
  // equally long.
  RecordingNrhiDevice device_;
  qel::graphics::NativeGuestOutputRenderContext context_;
};

// Urgent results do not use up the budget. The first commit takes 40 urgent and 32 others, 72 of
// 140, and leaves 68.
TEST_F(PrewarmTest, CommitTakesEveryUrgentResultAnd32OthersInOrder) {
  // Urgent results 1000.. interleaved with others 1.. (one urgent after
  // every two others until the 40 are placed).
  std::uint32_t urgent = 0;
  for (std::uint32_t other = 1; other <= 100; ++other) {
    AppendPrewarmResult(MeshResult(other, 7, 1));
    // Urgent key 1000 + k is queued right after other 2(k + 1). Key 1016 therefore sits behind
    // other 34, past the point where the budget of 32 is spent, and must still be taken. The last
    // urgent one follows other 80.
    if (other % 2 == 0 && urgent < 40) AppendPrewarmResult(MeshResult(1000 + urgent++, 7, 1, true));
  }
  ASSERT_EQ(urgent, 40u);
  Commit(10);
  EXPECT_EQ(GpuState().mesh_store.size(), 72u);
  for (std::uint32_t i = 0; i < 40; ++i) EXPECT_TRUE(GpuState().mesh_store.count(1000 + i)) << i;
  for (std::uint32_t other = 1; other <= 100; ++other) {
    EXPECT_EQ(GpuState().mesh_store.count(other) == 1, other <= 32) << other;
  }
  EXPECT_EQ(PendingPrewarmResults(), 68u);
  // The rest keep their order: the next call takes 33..64.
  Commit(11);
  for (std::uint32_t other = 1; other <= 100; ++other) {
    EXPECT_EQ(GpuState().mesh_store.count(other) == 1, other <= 64) << other;
  }
  EXPECT_EQ(PendingPrewarmResults(), 36u);
  // While loading the budget is 256.
  Commit(12, true);
  // The 36 results left would need two ordinary commits but fit in one loading commit. The total
  // is 72 + 32 + 36 = 140 over three calls.
  EXPECT_EQ(PendingPrewarmResults(), 0u);
  EXPECT_EQ(ReadPrewarmCounters().committed, 140u);
  EXPECT_EQ(ReadPrewarmCounters().commit_count, 3u);
}

// Two results for one mesh meet in a single commit. An equal fingerprint keeps the first. A
// different one replaces it unless its sequence is lower, so a late result from older data cannot
// overwrite newer data.
TEST_F(PrewarmTest, DuplicateAndStaleMeshResultsAreRetired) {
  struct Case {
    const char* name;
    std::uint64_t second_fingerprint;
    std::uint64_t second_sequence;
    bool second_wins;
  };
  // The first result has fingerprint 7 and sequence 5 in each case, and the rows vary the second.
  // The last row shows that a tie in sequence goes to the later result.
  const Case cases[] = {
      {"same fingerprint", 7, 5, false},
      {"lower sequence, new fingerprint", 8, 4, false},
      {"equal sequence, new fingerprint", 8, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpuState().mesh_store.clear();
    // Also empties the pool of retired buffers, so the count of 2 below belongs to this case
    // alone.
    ResetRendererStateForTesting();
    PrewarmResult first = MeshResult(0x100, 7, 5);
    PrewarmResult second = MeshResult(0x100, c.second_fingerprint, c.second_sequence);
    // Copies of the handles are taken now because the results are moved into the queue below.
    const MeshEntry first_mesh = first.mesh;
    const MeshEntry second_mesh = second.mesh;
    AppendPrewarmResult(std::move(first));
    AppendPrewarmResult(std::move(second));
    Commit(20);
    ASSERT_EQ(GpuState().mesh_store.count(0x100), 1u);
    const MeshEntry& entry = GpuState().mesh_store[0x100];
    const MeshEntry& kept = c.second_wins ? second_mesh : first_mesh;
    EXPECT_EQ(entry.vertex_buffer, kept.vertex_buffer);
    EXPECT_EQ(entry.index_buffer, kept.index_buffer);
    EXPECT_EQ(entry.last_used_frame, 20u);
    // The loser's buffers go to the pool, not to the device.
    EXPECT_EQ(RetiredBufferCount(), 2u);
    // The device records are not cleared between cases, so this also covers the cases before it.
    EXPECT_TRUE(device_.destroyed().empty());
  }
}

// A decoded result replaces the stored entry if that entry is invalid, has another fingerprint or
// is incomplete. A failed decode replaces only an invalid entry, so a bad read cannot take away a
// usable texture.
TEST_F(PrewarmTest, TextureDecisionsAgainstTheStoredEntry) {
  struct Case {
    const char* name;
    bool entry_valid;
    std::uint64_t entry_fingerprint;
    bool entry_incomplete;
    bool result_decoded;
    std::uint64_t result_fingerprint;
    bool replaced;
  };
  const Case cases[] = {
      {"decoded over invalid", false, 1, false, true, 1, true},
      {"heal: new fingerprint", true, 1, false, true, 2, true},
      {"upgrade of an incomplete entry", true, 1, true, true, 1, true},
      {"same content", true, 1, false, true, 1, false},
      {"failed over invalid", false, 1, false, false, 1, true},
      {"failed over valid", true, 1, false, false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GpuState().tex_store.clear();
    // The device and command records pile up across cases, so they are emptied to let the exact
    // counts below hold for one case.
    device_.ClearRecords();
    device_.cmd().Clear();
    TextureEntry stored;
    stored.valid = c.entry_valid ? 1 : 0;
    stored.fingerprint = c.entry_fingerprint;
    stored.incomplete = c.entry_incomplete ? 1 : 0;
    // Three earlier failures make a failed result the fourth. The waits run 8, 16, 32, 64, so the
    // retry lands on frame 30 + 64 = 94.
    stored.decode_failures = 3;
    stored.last_used_frame = 9;
    stored.view = reinterpret_cast<nrhi::TextureView*>(0x10);  // identifies the entry
    GpuState().tex_store[0x55] = stored;
    PrewarmResult result = TextureResult(0x55, c.result_decoded, c.result_fingerprint);
    // Read before the result is moved away. It is null for a failed decode, and the destruction
    // check is skipped then.
    nrhi::Texture* result_texture = result.textures[0].texture.texture;
    AppendPrewarmResult(std::move(result));
    Commit(30);

    ASSERT_EQ(GpuState().tex_store.count(0x55), 1u);
    const TextureEntry& entry = GpuState().tex_store[0x55];
    // When the stored entry wins, the unused texture of the result has to be destroyed, or it
    // would leak. No barrier flush may be recorded, since nothing is uploaded.
    if (!c.replaced) {
      EXPECT_EQ(entry.view, stored.view);
      EXPECT_EQ(entry.valid, stored.valid);
      if (result_texture) {
        EXPECT_NE(std::find(device_.destroyed().begin(), device_.destroyed().end(), result_texture),
                  device_.destroyed().end());
      }
      EXPECT_TRUE(device_.cmd().Of("FlushBarriers").empty());
      continue;
    }
    // The old entry's view was destroyed and the result took its place.
    EXPECT_NE(entry.view, stored.view);
    // The last use is carried over from the old entry. A commit at frame 30 does not count as a
    // use, so a replaced texture does not look fresher than it is.
    EXPECT_EQ(entry.last_used_frame, 9u);
    EXPECT_EQ(entry.valid, c.result_decoded ? 1 : 0);
    if (c.result_decoded) {
      EXPECT_EQ(entry.texture, result_texture);
      EXPECT_EQ(entry.upload_frame, 30u);
      EXPECT_EQ(device_.cmd().Of("CopyBufferToTexture").size(), 1u);
      EXPECT_EQ(device_.cmd().Of("FlushBarriers").size(), 1u);
    } else {
      // The failure count continues from the replaced entry, 3 + 1. Starting again at zero would
      // undo the growing wait.
      EXPECT_EQ(entry.decode_failures, 4);
      EXPECT_EQ(entry.retry_frame, 30u + 64u);
    }
  }
}

std::int64_t clock_now = 0;
std::int64_t FakeClock() { return clock_now; }

TEST_F(PrewarmTest, HealLinesAreLimitedTo8InEachFiveSecondWindow) {
  qel::test::LogCapture log;
  SetStoreClockForTesting(&FakeClock);
  TextureEntry stored;
  stored.valid = 1;
  stored.fingerprint = 1;
  GpuState().tex_store[0x44] = stored;
  std::uint64_t fingerprint = 1;
  // Each round raises the fingerprint first, so each result is new content for a valid entry and
  // counts as a heal. The same number serves as the frame, which keeps frames rising.
  auto heal = [&](int times) {
    for (int i = 0; i < times; ++i) {
      AppendPrewarmResult(TextureResult(0x44, true, ++fingerprint));
      Commit(fingerprint);
    }
  };
  struct Step {
    std::int64_t seconds;
    int heals;
    int lines_after;
  };
  // The window opens at second 100 and logs 8 of 10 heals. Second 104 is still inside it, so the
  // count stays at 8. Second 105 opens a new window and adds 8 more, giving 16.
  const Step steps[] = {{100, 10, 8}, {104, 3, 8}, {105, 10, 16}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.seconds);
    clock_now = step.seconds * 1'000'000'000;
    heal(step.heals);
    EXPECT_EQ(log.Count(spdlog::level::debug, "native-scene: texture heal commit key="),
              step.lines_after);
  }
  EXPECT_EQ(log.Count("fp 0000000000000001 -> 0000000000000002"), 1);
  // The limit applies to the log lines alone. After 10 + 3 + 10 heals the fingerprint is 24, and
  // the stored entry must have it although 7 heals went unlogged.
  EXPECT_EQ(GpuState().tex_store[0x44].fingerprint, fingerprint);
  SetStoreClockForTesting(nullptr);
}

TEST_F(PrewarmTest, TracedKeysLogTheirCommits) {
  qel::test::LogCapture log;
  // Key 0x5B is committed as well but not traced, so the total of two trace lines proves that the
  // filter works by key.
  TraceTextureKey(0x5A);
  AppendPrewarmResult(TextureResult(0x5A, true, 0xF00));
  AppendPrewarmResult(TextureResult(0x5B, true));
  // Taken in the same commit as the good result for this key. Its trace line says cached=valid
  // because it already sees the entry stored a moment earlier.
  AppendPrewarmResult(TextureResult(0x5A, false));
  Commit(7);
  EXPECT_EQ(log.Count("tex-trace: f7 COMMIT key=000000000000005A valid=1 vfail=0 "
                      "fp=0000000000000F00 inc=0 nb=0 cached=none"),
            1);
  EXPECT_EQ(log.Count("tex-trace: f7 COMMIT key=000000000000005A valid=0 vfail=0 "
                      "fp=0000000000000001 inc=0 nb=0 cached=valid"),
            1);
  EXPECT_EQ(log.Count("tex-trace:"), 2);
}

// The fingerprints match, so the stored entry stays and only its count grows. It goes from 254 to
// 255 on the first commit and stays at 255 on the second, so the count saturates instead of
// wrapping.
TEST_F(PrewarmTest, NearBlankRepeatsAreCountedOnTheEntry) {
  TextureEntry stored;
  stored.valid = 1;
  stored.fingerprint = 1;
  stored.near_black = 1;
  stored.near_black_commits = 254;
  GpuState().tex_store[0x66] = stored;
  for (int i = 0; i < 2; ++i) {
    PrewarmResult result = TextureResult(0x66, true, 1);
    result.textures[0].texture.near_black = 1;
    AppendPrewarmResult(std::move(result));
    Commit(40 + i);
  }
  EXPECT_EQ(GpuState().tex_store[0x66].near_black_commits, 255);
}

TEST_F(PrewarmTest, FailedDecodesBackOffAndAreLoggedOncePerKeyFor64Keys) {
  qel::test::LogCapture log;
  std::uint64_t frame = 100;
  // The wait doubles from 8 to 64 frames, then stops at 120, where doubling would give 128.
  const std::uint64_t delays[] = {8, 16, 32, 64, 120, 120, 120};
  for (std::uint64_t delay : delays) {
    SCOPED_TRACE(delay);
    AppendPrewarmResult(TextureResult(0x77, false));
    Commit(frame);
    EXPECT_EQ(GpuState().tex_store[0x77].retry_frame, frame + delay);
    // A step of 200 frames exceeds the longest wait of 120, so each new failure arrives after the
    // previous retry frame.
    frame += 200;
  }
  EXPECT_EQ(GpuState().tex_store[0x77].decode_failures, 7);
  EXPECT_EQ(log.Count("texture decode FAILED key=0000000000000077"), 1);
  for (std::uint64_t key = 1; key <= 64; ++key) {
    AppendPrewarmResult(TextureResult(0x1000 + key, false));
  }
  // The 64 queued failures exceed the ordinary budget of 32, so the larger loading budget is used
  // to take them in one call.
  Commit(frame, true);
  // Key 0x77 and 63 new ones fill the 64; the 64th new key is not logged.
  EXPECT_EQ(log.Count("texture decode FAILED"), 64);
  // Key 0x1040 is 0x1000 + 64, the last one queued, and 0x103F is the one before it. Together they
  // pin the cut-off to the exact key.
  EXPECT_EQ(log.Count("key=0000000000001040"), 0);
  EXPECT_EQ(log.Count("key=000000000000103F"), 1);
  EXPECT_EQ(log.Count("fetch=[00000000 00001234 00000000"), 64);
}

// The decode saw fingerprint 5 but the payload gives 6 at commit, as when guest memory changes in
// between. The result must then be handled like a failed decode: texture destroyed, nothing
// copied, and a first retry after 8 frames, 50 + 8 = 58.
TEST_F(PrewarmTest, VerifyFailureTurnsADecodedResultIntoAFailure) {
  PrewarmResult result = TextureResult(0x88, true, 5);
  result.textures[0].texture.guest_base = 0xA0001000;
  // The payload now fingerprints differently from the decode.
  static const ResourceDecoders changed = [] {
    // Copies the shared table and changes one function. The table is static because TearDown runs
    // after the test body has returned, and a local one would leave a dangling pointer installed
    // until then.
    ResourceDecoders decoders = kFakeDecoders;
    decoders.fingerprint_payload = [](const std::uint8_t*, const TextureEntry&) -> std::uint64_t {
      return 6;
    };
    return decoders;
  }();
  SetResourceDecoders(&changed);
  nrhi::Texture* texture = result.textures[0].texture.texture;
  AppendPrewarmResult(std::move(result));
  Commit(50);
  const TextureEntry& entry = GpuState().tex_store[0x88];
  EXPECT_EQ(entry.valid, 0);
  EXPECT_EQ(entry.texture, nullptr);
  EXPECT_EQ(entry.retry_frame, 58u);
  EXPECT_EQ(ReadPrewarmCounters().verify_failures, 1u);
  EXPECT_NE(std::find(device_.destroyed().begin(), device_.destroyed().end(), texture),
            device_.destroyed().end());
  EXPECT_TRUE(device_.cmd().Of("CopyBufferToTexture").empty());
}

// The stored cube is valid but has no texture, so a null texture after the commit shows it was not
// replaced. The losing result's texture must be destroyed.
TEST_F(PrewarmTest, CubeResultsKeepAValidEntry) {
  TextureEntry valid;
  valid.valid = 1;
  GpuState().cube_store[0x900] = valid;
  PrewarmResult result = TextureResult(0, true);
  result.textures[0].is_cube = 1;
  result.textures[0].cube_key = 0x900;
  nrhi::Texture* texture = result.textures[0].texture.texture;
  AppendPrewarmResult(std::move(result));
  Commit(60);
  EXPECT_EQ(GpuState().cube_store[0x900].texture, nullptr);
  EXPECT_NE(std::find(device_.destroyed().begin(), device_.destroyed().end(), texture),
            device_.destroyed().end());
}

TEST_F(PrewarmTest, MeshHistoryKeeps48RecordsAndClearsAt65Keys) {
  // The fingerprint equals the sequence, so repeated results for one mesh are never duplicates and
  // each can add a record to the history.
  auto garment = [&](std::uint32_t mesh, std::uint64_t sequence) {
    PrewarmResult result = MeshResult(mesh, sequence, sequence);
    result.item.ropa = 1;
    result.mesh.cpu_vertices.assign(14, 1.0f);
    return result;
  };
  // With 50 results and room for 48, the two oldest fall out and stamps 3 to 50 remain. The commit
  // runs as loading because 50 is over the ordinary budget.
  for (std::uint64_t s = 1; s <= 50; ++s) AppendPrewarmResult(garment(0x10, s));
  Commit(70, true);
  ASSERT_EQ(GpuState().mesh_history.count(0x10), 1u);
  // This refers into the history map, so it must not be used after the commit below that clears
  // the map.
  const auto& ring = GpuState().mesh_history[0x10];
  ASSERT_EQ(ring.size(), 48u);
  EXPECT_EQ(ring.front().stamp, 3u);
  EXPECT_EQ(ring.back().stamp, 50u);
  EXPECT_EQ(ring.back().vertices.size(), 14u);
  // The vertices are kept in the history ring; the stored mesh does not hold a second copy.
  EXPECT_TRUE(GpuState().mesh_store[0x10].cpu_vertices.empty());

  // Together with 0x10 these make 64 keys, the most the history holds.
  for (std::uint32_t key = 1; key <= 63; ++key) AppendPrewarmResult(garment(0x1000 + key, 1));
  Commit(71, true);
  EXPECT_EQ(GpuState().mesh_history.size(), 64u);
  // The 65th key empties the whole history, its own record included, rather than evicting one old
  // key.
  AppendPrewarmResult(garment(0x2000, 1));
  Commit(72, true);
  EXPECT_TRUE(GpuState().mesh_history.empty());
}

std::vector<std::uint32_t> started_workers;
// Notes the index instead of starting a thread, so worker counts can be tested without any
// concurrency.
void RecordWorker(std::uint32_t index) { started_workers.push_back(index); }

TEST_F(PrewarmTest, WorkerCountFollowsTheProcessorAndIsLoggedOnce) {
  struct Case {
    std::uint32_t hardware_threads;
    std::uint32_t workers;
  };
  // Small processors still get 2 workers and large ones stop at 8: 1 and 4 threads both give 2, 30
  // and 64 both give 8, and 12 lies between with 4.
  const Case cases[] = {{4, 2}, {12, 4}, {30, 8}, {1, 2}, {64, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hardware_threads);
    // Drops the device kept by the previous case and the fact that workers were started. Without
    // it the check that nothing starts before a device is known would fail from the second case
    // on.
    ResetRendererStateForTesting();
    started_workers.clear();
    SetPrewarmWorkerStartForTesting(c.hardware_threads, &RecordWorker);
    qel::test::LogCapture log;
    EnsurePrewarmWorkers();
    EXPECT_TRUE(started_workers.empty()) << "no device kept yet";
    SetPrewarmDevice(&device_);
    EnsurePrewarmWorkers();
    // A repeated call must start nothing and log nothing, since rendering makes this call frame
    // after frame.
    EnsurePrewarmWorkers();
    EXPECT_EQ(started_workers.size(), c.workers);
    EXPECT_EQ(log.Count("prewarm decode workers started"), 1);
    EXPECT_EQ(log.Count(std::to_string(c.workers) + " prewarm decode workers started"), 1);
  }
}

// Fills the three queues in the reverse of their priority, so the order of service cannot come
// from the order of arrival. Nothing is served until the queues are full.
TEST_F(PrewarmTest, WorkersTakeItemsThenUrgentThenNewestRegistration) {
  SetPrewarmDevice(&device_);
  PrewarmQueue& queue = GetPrewarmQueue();
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    for (std::uint32_t mesh : {0x11u, 0x12u}) {
      PrewarmRequest request;
      request.mesh = mesh;
      queue.registration_requests.push_back(request);
    }
  }
  EnqueueMeshDecode(0x21);
  EnqueueMeshDecode(0x22);
  EnqueueMeshDecode(0x21);  // in flight already
  {
    std::lock_guard<std::mutex> lock(queue.mutex);
    for (std::uint32_t mesh : {0x31u, 0x32u}) {
      ItemSnapshot snapshot;
      snapshot.item.mesh = mesh;
      snapshot.item.fp = 4;
      // The sequence of a snapshot becomes the mesh's source_stamp, which the check after the
      // commit reads back as 0x31.
      snapshot.sequence = mesh;
      queue.item_queue.push_back(std::move(snapshot));
    }
  }
  // With no wait time, a step returns false as soon as there is nothing to serve, so the loop
  // drains the queues on this thread.
  while (PrewarmWorkerStep(std::chrono::milliseconds(0))) {
  }
  // Items and urgent requests come out oldest first. Registrations come out newest first, so 0x12
  // precedes 0x11. Mesh 0x21 appears once although it was enqueued twice.
  const std::vector<std::uint32_t> expected = {0x31, 0x32, 0x21, 0x22, 0x12, 0x11};
  EXPECT_EQ(decoded_meshes, expected);
  ASSERT_EQ(PendingPrewarmResults(), 6u);
  Commit(1);
  EXPECT_EQ(GpuState().mesh_store[0x31].source_stamp, 0x31u);
  EXPECT_EQ(GpuState().mesh_store[0x21].fingerprint, 0x21u * 3);
  std::lock_guard<std::mutex> lock(queue.mutex);
  EXPECT_TRUE(queue.meshes_in_flight.empty());
}

// One first try plus kDrawPathRetries repeats are served. Each failure but the last leaves the
// request on the deferred list with one retry fewer, and the last one drops it.
TEST_F(PrewarmTest, UnreadableMeshRequestsRetryThroughTheDeferredListThenDrop) {
  SetPrewarmDevice(&device_);
  EnqueueMeshDecode(0xDEAD);
  for (int attempt = 0; attempt <= kDrawPathRetries; ++attempt) {
    SCOPED_TRACE(attempt);
    // A request that fails still counts as work done, so the step returns true.
    ASSERT_TRUE(PrewarmWorkerStep(std::chrono::milliseconds(0)));
    const auto deferred = DeferredPrewarmRequests();
    if (attempt < kDrawPathRetries) {
      ASSERT_EQ(deferred.size(), 1u);
      EXPECT_EQ(deferred[0].retries_left, kDrawPathRetries - attempt - 1);
    } else {
      EXPECT_TRUE(deferred.empty());
    }
    Commit(attempt);  // moves the deferred request back to the registration queue
  }
  EXPECT_FALSE(PrewarmWorkerStep(std::chrono::milliseconds(0)));
  EXPECT_EQ(ReadPrewarmCounters().dropped, 1u);
  std::lock_guard<std::mutex> lock(GetPrewarmQueue().mutex);
  // A dropped mesh must also leave the in-flight set, since a mesh listed there is ignored when it
  // is enqueued again.
  EXPECT_TRUE(GetPrewarmQueue().meshes_in_flight.empty());
}

TEST_F(PrewarmTest, PairedLockCommitNeverDeadlocksAgainstBusyWorkers) {
  SetPrewarmDevice(&device_);
  // The recording device serves one thread; the workers decode nothing that
  // touches it (texture requests that fail), while the commit defers and
  // takes results under both locks.
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    // The threads use the local stop flag by reference, so they must be joined before this test
    // returns. The short wait makes them come back to check the flag.
    workers.emplace_back([&] {
      while (!stop.load()) PrewarmWorkerStep(std::chrono::milliseconds(1));
    });
  }
  // Texture requests, empty results and unreadable meshes that go round
  // the deferred list until their retries are used up.
  std::thread producer([&] {
    // The key is written into the third word, so no two requests carry the same words.
    std::uint32_t words[6] = {0, 1, 0, 0, 0, 0};
    for (std::uint32_t key = 1; key <= 2000; ++key) {
      words[2] = key;
      EnqueueTextureDecode(key, words, 0);
      AppendPrewarmResult({});
      // Keys from 0xD0000000 are refused by FakeReadMeshItem, so FakeMeshDecode, which uses the
      // device and an unlocked vector, is not reached from the worker threads. One key in 20 gives
      // 2000 / 20 = 100 such meshes.
      if (key % 20 == 0) EnqueueMeshDecode(0xD0000000u + key);
    }
  });
  for (std::uint64_t frame = 1; frame <= 500; ++frame) Commit(frame);
  // The producer is joined first so that everything has been queued before the workers are told to
  // stop.
  producer.join();
  stop = true;
  for (std::thread& worker : workers) worker.join();
  // Drain on this thread: serve, commit (which re-queues the deferred).
  for (std::uint64_t frame = 600;; ++frame) {
    // A pass that served something cannot end the drain, because the commit after it may have put
    // deferred requests back in the queue.
    bool worked = false;
    while (PrewarmWorkerStep(std::chrono::milliseconds(0))) worked = true;
    Commit(frame, true);
    if (!worked && PendingPrewarmResults() == 0 && DeferredPrewarmRequests().empty()) break;
  }
  // The 2000 empty results and the 2000 failed textures add up to 4000. The 100 unreadable meshes
  // are counted as dropped instead, so no request is lost or counted twice.
  EXPECT_EQ(ReadPrewarmCounters().committed, 4000u);
  EXPECT_EQ(ReadPrewarmCounters().dropped, 100u);
  EXPECT_EQ(GpuState().tex_store.size(), 2000u);
}

}  // namespace
}  // namespace sorvane::native_scene

namespace sorvane::native_scene::test {
namespace {

// A native frame serves the flush requests, starts the workers once the
// device is kept, and commits what they finished.
TEST_F(NativeFrameTest, ANativeFrameFlushesStartsWorkersAndCommits) {
  qel::test::ScopedSetting scene("sorvane_native_render_scene", "true");
  KeepGuestMemoryBase();
  PublishScene(2);
  // The vector is a global shared with the worker count test and may still hold its entries.
  native_scene::started_workers.clear();
  SetPrewarmWorkerStartForTesting(6, &native_scene::RecordWorker);
  // An entry for the requested flush to remove. The mesh result queued below must survive that
  // flush and be committed in the same frame.
  GpuState().tex_store[0x99] = TextureEntry{};
  RequestTextureCacheFlush();
  PrewarmResult result;
  result.item.mesh = 0x42;
  result.mesh_decoded = 1;
  result.mesh.fingerprint = 3;
  AppendPrewarmResult(std::move(result));

  ASSERT_TRUE(RenderScene(Context(), nullptr));
  EXPECT_TRUE(GpuState().tex_store.empty());
  // Six hardware threads give 2 workers. The second frame below must leave that number unchanged.
  EXPECT_EQ(native_scene::started_workers.size(), 2u);
  ASSERT_EQ(GpuState().mesh_store.count(0x42), 1u);
  EXPECT_EQ(GpuState().mesh_store[0x42].last_used_frame, 0u);
  EXPECT_EQ(PendingPrewarmResults(), 0u);
  ASSERT_TRUE(RenderScene(Context(), nullptr));
  EXPECT_EQ(native_scene::started_workers.size(), 2u);
}

}  // namespace
}  // namespace sorvane::native_scene::test

namespace sorvane::native_scene {
namespace {

// Draw-record jobs over stand-in guest memory: byte blocks by address,
// items made by a table, texture decodes counted by the address their
// words name.
std::unordered_map<std::uint32_t, std::vector<std::uint8_t>> guest_blocks;
std::unordered_map<std::uint32_t, DrawItem> record_items;
// Filled in decode order, so tests can check the order of prewarming as well as the set of
// textures.
std::vector<std::uint32_t> decoded_texture_addresses;

// A read succeeds only if its whole range lies inside one block. The 4-byte block at 0x200000
// serves 4 bytes from its start but not 8. On failure the destination is left untouched.
bool BlockRead(const std::uint8_t*, std::uint32_t address, void* destination, std::size_t size) {
  for (const auto& [start, bytes] : guest_blocks) {
    if (address >= start && address + size <= start + bytes.size()) {
      std::memcpy(destination, bytes.data() + (address - start), size);
      return true;
    }
  }
  return false;
}
// A mesh that is not in the table cannot be read, which is how the retry test gets a record that
// never parses.
bool TableItem(const std::uint8_t*, std::uint32_t mesh, DrawItem& item) {
  auto found = record_items.find(mesh);
  if (found == record_items.end()) return false;
  item = found->second;
  return true;
}
// Notes the address held in the second fetch word and then fails, so the tests see what was asked
// for without creating textures.
bool CountedTextureDecode(const qel::graphics::NativeGuestOutputRenderContext&, const std::uint8_t*,
                          const std::uint32_t* words, std::uint8_t, TextureEntry&,
                          DeferredUpload*) {
  decoded_texture_addresses.push_back(words[1]);
  return false;
}
// The mesh itself always fails to decode here, which shows that sub-draws and textures are still
// worked out for such a result.
bool NoMeshDecode(nrhi::Device*, const std::uint8_t*, const DrawItem&, MeshEntry&,
                  const std::uint8_t*, const std::uint8_t*) {
  return false;
}

const ResourceDecoders kRecordDecoders = {
    NoMeshDecode, CountedTextureDecode, FakeCubeDecode, FakeFingerprint, TableItem, BlockRead};

// Writes the most significant byte first, the order guest words are read in: 0x200000 becomes 00
// 20 00 00. The caller must leave room for four bytes, as the index is not checked.
void PutWord(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}
// A texture object whose fetch words name `address`.
void PutTextureObject(std::uint32_t object, std::uint32_t address) {
  // The fetch words start at byte 28, so the address at byte 32 is the second word, the one
  // CountedTextureDecode notes. Calling this again for the same object replaces its block, which
  // lets a test change the words.
  std::vector<std::uint8_t> bytes(64);
  PutWord(bytes, 28, 2);
  PutWord(bytes, 32, address);
  PutWord(bytes, 36, 63 | (63 << 13));
  guest_blocks[object] = std::move(bytes);
}

class DrawRecordJobTest : public PrewarmTest {
 protected:
  void SetUp() override {
    PrewarmTest::SetUp();
    SetResourceDecoders(&kRecordDecoders);
    SetPrewarmDevice(&device_);
    guest_blocks.clear();
    record_items.clear();
    decoded_texture_addresses.clear();
  }
  // Empty queues, sets and results, with the decoders, device and memory
  // kept.
  void Restart() {
    // The reset comes first because it drops the device. The guest blocks and the item table are
    // not touched, so objects laid out once stay readable.
    ResetRendererStateForTesting();
    SetResourceDecoders(&kRecordDecoders);
    SetPrewarmDevice(&device_);
    SetPrewarmMemoryBaseForTesting(guest_memory);
  }
  // Serves one mesh request for `item` and hands back its result.
  PrewarmResult Run(const DrawItem& item) {
    // The table entry must exist before the step, because the worker reads the item through
    // TableItem.
    record_items[item.mesh] = item;
    EnqueueMeshDecode(item.mesh);
    EXPECT_TRUE(PrewarmWorkerStep(std::chrono::milliseconds(0)));
    std::vector<PrewarmResult> results = TakePrewarmResultsForTesting();
    EXPECT_EQ(results.size(), 1u);
    std::lock_guard<std::mutex> lock(GetPrewarmQueue().mutex);
    // The result was taken without a commit, so the set is emptied by hand. That lets a test run
    // the same mesh several times.
    GetPrewarmQueue().meshes_in_flight.clear();
    // The size check above does not stop the test, so an empty list must not be indexed here.
    return results.empty() ? PrewarmResult{} : std::move(results[0]);
  }
};

TEST_F(DrawRecordJobTest, RecordCountAtByte56AddsOneSubDrawOfThePointedType) {
  struct Case {
    std::uint32_t count;
    bool type_readable;
    bool drawn;
  };
  // Counts from 1 to 4095 are accepted, with both ends and their neighbours 0 and 4096 tested. A
  // count in range still adds nothing when the type cannot be read, because 0x300000 has no block.
  const Case cases[] = {{1, true, true},
                        {4095, true, true},
                        {0, true, false},
                        {4096, true, false},
                        {3, false, false}};
  std::vector<std::uint8_t> type(4);
  PutWord(type, 0, 6);
  guest_blocks[0x200000] = type;
  std::uint32_t mesh = 0x100000;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " " << c.type_readable);
    // A fresh address for each case keeps earlier requests from interfering. The blocks are 96
    // bytes long and 0x1000 apart, so they cannot overlap.
    mesh += 0x1000;
    std::vector<std::uint8_t> record(96);
    PutWord(record, 56, c.count);
    PutWord(record, 68, c.type_readable ? 0x200000u : 0x300000u);
    guest_blocks[mesh] = record;
    DrawItem item;
    item.mesh = mesh;
    item.ib_count = 36;
    const PrewarmResult result = Run(item);
    EXPECT_EQ(result.item.mesh, mesh);
    EXPECT_EQ(result.mesh_decoded, 0u);
    if (c.drawn) {
      ASSERT_EQ(result.item.draws.size(), 1u);
      const DrawRange& range = result.item.draws[0];
      EXPECT_EQ(range.prim, 6u);
      EXPECT_EQ(range.base_vertex, 0u);
      EXPECT_EQ(range.first_index, 0u);
      // The index count comes from the item's ib_count, not from the record's count, which is 1 or
      // 4095 in the drawn cases.
      EXPECT_EQ(range.index_count, 36u);
    } else {
      EXPECT_TRUE(result.item.draws.empty());
    }
  }
}

TEST_F(DrawRecordJobTest, ItemTexturesArePrewarmedByKindAndOncePerWords) {
  // Objects at 0x1000 x n name textures at 0x10000 x n.
  for (std::uint32_t n = 1; n <= 9; ++n) PutTextureObject(0x1000 * n, 0x10000 * n);
  // Sets all nine texture fields, so whatever a kind does not use has to be left out by the code
  // under test and not for want of an object.
  auto textured = [](std::uint32_t mesh) {
    DrawItem item;
    item.mesh = mesh;
    item.diffuse = 0x1000;
    item.lightmap = 0x2000;
    item.macro = 0x3000;
    item.normal_tex = 0x4000;
    item.normal2_tex = 0x5000;
    item.detail_tex = 0x6000;
    item.decal_art = 0x7000;
    item.alpha_tex = 0x8000;
    item.specular_tex = 0x9000;
    return item;
  };
  struct Case {
    const char* kind;
    void (*shape)(DrawItem&);
    std::vector<std::uint32_t> objects;  // in prewarm order
  };
  // Diffuse, lightmap and macro come first for each kind, and the kind adds its own after them.
  // The tree row shows that not each nonzero env_kind adds the environment textures: 1 does and 10
  // does not.
  const Case cases[] = {
      {"plain", [](DrawItem&) {}, {1, 2, 3}},
      {"water", [](DrawItem& i) { i.water = 1; }, {1, 2, 3, 4}},
      {"vehicle", [](DrawItem& i) { i.fam = 6; }, {1, 2, 3, 4}},
      {"ocean", [](DrawItem& i) { i.ocean_kind = 1; }, {1, 2, 3, 5}},
      {"environment", [](DrawItem& i) { i.env_kind = 1; }, {1, 2, 3, 4, 6, 9}},
      {"tree", [](DrawItem& i) { i.env_kind = 10; }, {1, 2, 3}},
      {"decal", [](DrawItem& i) { i.decal = 1; }, {1, 2, 3, 7}},
      {"hair", [](DrawItem& i) { i.fam = 4; }, {1, 2, 3, 8}},
      {"sky", [](DrawItem& i) { i.sky = 1; }, {1, 2, 3, 9}},
      {"dynamic", [](DrawItem& i) { i.dynobj_kind = 1; }, {1, 2, 3, 4, 6, 9}},
  };
  std::uint32_t mesh = 0x800000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Words met before are not decoded again, and the cases share their objects, so the memory of
    // earlier cases has to be emptied.
    Restart();
    decoded_texture_addresses.clear();
    DrawItem item = textured(mesh += 0x1000);
    c.shape(item);
    const PrewarmResult result = Run(item);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t n : c.objects) expected.push_back(0x10000 * n);
    EXPECT_EQ(decoded_texture_addresses, expected);
    ASSERT_EQ(result.textures.size(), expected.size());
    EXPECT_EQ(result.textures[0].texture.words[1], 0x10000u);  // a failure keeps its words
  }
  {
    // With these three settings off, the lightmap, macro and decal objects are skipped and the
    // diffuse one is left. The settings return to their old values at the end of this block,
    // before the steps below.
    qel::test::ScopedSetting lightmaps("sorvane_native_render_scene_lightmaps", "false");
    qel::test::ScopedSetting macro("sorvane_native_render_scene_macro", "false");
    qel::test::ScopedSetting decals("sorvane_native_render_scene_decals", "false");
    Restart();
    decoded_texture_addresses.clear();
    DrawItem item = textured(mesh += 0x1000);
    item.decal = 1;
    Run(item);
    EXPECT_EQ(decoded_texture_addresses, std::vector<std::uint32_t>{0x10000});
  }
  // Met again with unchanged words: nothing decoded; changed words: again.
  decoded_texture_addresses.clear();
  DrawItem again = textured(mesh += 0x1000);
  // The diffuse words were already met in the block above, but the lightmap and macro were skipped
  // there. They are cleared here because they would now be decoded as new.
  again.lightmap = again.macro = 0;
  Run(again);
  Run(again);
  EXPECT_TRUE(decoded_texture_addresses.empty());
  PutTextureObject(0x1000, 0xAA0000);
  Run(again);
  EXPECT_EQ(decoded_texture_addresses, std::vector<std::uint32_t>{0xAA0000});
}

TEST_F(DrawRecordJobTest, RecordsThatNeverParseArePutBackByTheirKindThenDropped) {
  struct Case {
    bool registration;
    std::uint16_t retries;
  };
  for (const Case& c : {Case{true, kRegistrationRetries}, Case{false, kDrawPathRetries}}) {
    SCOPED_TRACE(c.retries);
    Restart();
    PrewarmQueue& queue = GetPrewarmQueue();
    if (c.registration) {
      std::lock_guard<std::mutex> lock(queue.mutex);
      PrewarmRequest request;
      request.mesh = 0xDEAD0;
      // The request goes straight into the queue, so its retry count and its in-flight mark must
      // be set by hand. EnqueueMeshDecode does this in the other case.
      request.retries_left = kRegistrationRetries;
      queue.registration_requests.push_back(request);
      queue.meshes_in_flight.insert(0xDEAD0);
    } else {
      EnqueueMeshDecode(0xDEAD0);
    }
    int served = 0;
    // Each commit moves the deferred request back to a queue, so the loop ends once the request
    // has been dropped and a step finds nothing.
    for (std::uint64_t frame = 1; PrewarmWorkerStep(std::chrono::milliseconds(0)); ++frame) {
      ++served;
      Commit(frame);
    }
    // The first try is not a retry, hence the extra one.
    EXPECT_EQ(served, c.retries + 1);
    EXPECT_EQ(ReadPrewarmCounters().dropped, 1u);
    std::lock_guard<std::mutex> lock(queue.mutex);
    EXPECT_TRUE(queue.meshes_in_flight.empty());
  }
}

}  // namespace
}  // namespace sorvane::native_scene
