// Capture triggers and the guest memory snapshot: when each trigger arms,
// what a collection holds and when it is written, the A/B comparison and
// the post-effect sweep frame by frame, the trigger file and the pad poll,
// and the metadata and memory files as a reader sees them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "capture/capture_state.h"
#include "capture/hooks/demo_path_hooks.h"
#include "capture/hooks/scene_switch.h"
#include "capture/stores/native_scene_settings.h"
#include "diagnostics_fixture.h"
#include "qel/core/cvar.h"
#include "qel/input/input_records.h"
#include "qel/input/input_system.h"
#include "qel_test/log_capture.h"
#include "qel_test/scripted_input_driver.h"
#include "scene/frame/scene_state.h"

QEL_DECLARE_BOOL(sorvane_native_render_post_sweep);

namespace sorvane::native_scene::test {
namespace {

using native_render::FrameEvent;
using native_render::FrameEventKind;
using qel::test::ScopedSetting;

constexpr std::uint32_t kF7 = 0x76, kF8 = 0x77, kF10 = 0x79, kF11 = 0x7A;
constexpr std::uint16_t kRbA = 0x0200 | 0x1000;

// These live at file scope because the key reader and the screenshot taker are installed as plain
// functions, which cannot reach the fixture. SetUp clears the keys and the shots; Frame sets the
// frame number before a shot can read it.
std::set<std::uint32_t> keys_down;
std::uint64_t current_frame = 0;
std::vector<std::pair<std::uint64_t, std::string>> shots;

bool KeyReader(std::uint32_t key) { return keys_down.count(key) != 0; }
void TakeShot(const char* tag) { shots.emplace_back(current_frame, tag); }
bool Captured() { return true; }

class CaptureTriggersTest : public DiagnosticsTest {
 protected:
  void SetUp() override {
    DiagnosticsTest::SetUp();
    keys_down.clear();
    shots.clear();
    SetHostKeyReaderForTesting(&KeyReader);
    SetScreenshotTaker(&TakeShot);
    Set("sorvane_native_render_snapshot_dir", dir().string());
  }
  // The input provider goes first: it refers to an input system local to the test body, which is
  // already destroyed by now. The scoped settings are released next, and requests that a test did
  // not take are cleared so that they do not reach the next one.
  void TearDown() override {
    demo_path::SetInputSystemProvider(nullptr);
    settings_.clear();
    (void)TakeSceneRingDumpRequest();
    (void)TakeTextureCacheFlushRequest();
    (void)TakeMeshCacheFlushRequest();
    DiagnosticsTest::TearDown();
  }

  std::filesystem::path dir() const { return root_.path() / "snaps"; }
  std::string SnapshotBase() const { return (dir() / "snapshot_1700000000").string(); }
  void Set(const std::string& name, const std::string& value) {
    settings_.push_back(std::make_unique<ScopedSetting>(name, value));
  }

  // One guest frame as the frame-end hook runs it: the scene build (whose
  // recording call point advances the recording), then the diagnostics.
  // The events left in the caller's list.
  std::vector<FrameEvent> Frame(std::uint64_t frame, std::size_t meshes) {
    current_frame = frame;
    const float view_proj[16] = {};
    const float cam[3] = {};
    // The recording advances before the diagnostics run, so a trigger that arms in frame 50 starts
    // the recording with frame 51, while the metadata can already hold frame 50.
    AdvanceRecordingFrame(frame, view_proj, cam, {}, {});
    std::vector<FrameEvent> events(meshes);
    for (std::size_t i = 0; i < meshes; ++i) {
      events[i] = {FrameEventKind(i % 4), 0x82000000u + std::uint32_t(i), 0xABCDEF, 0};
    }
    // A collected frame has its events moved out, so the size of the returned list tells whether
    // the capture took them: 0 if it did, the full count if not.
    OnCaptureFrameEnd(membase(), frame, events);
    return events;
  }
  void Frames(std::uint64_t first, std::uint64_t last, std::size_t meshes) {
    for (std::uint64_t f = first; f <= last; ++f) Frame(f, meshes);
  }
  // The metadata's frame indexes, after its header line.
  std::vector<std::uint64_t> MetadataFrames() const {
    std::istringstream in(qel::test::TempDir::ReadFile(SnapshotBase() + ".meta.jsonl"));
    std::string line;
    std::vector<std::uint64_t> frames;
    std::getline(in, line);
    while (std::getline(in, line)) {
      const std::size_t at = line.find("\"index\":");
      // The key with its quotes and colon is 8 characters long, so the number starts 8 past the
      // match; stoull stops at the comma after it.
      if (at != std::string::npos) frames.push_back(std::stoull(line.substr(at + 8)));
    }
    return frames;
  }
  // The recording's generations (the frame numbers given to the build).
  std::vector<std::uint64_t> RecordedGenerations() const {
    // There is no header line to skip here. The number is read at column 14 of each line, so a
    // change to the text ahead of it in the recording breaks this reader.
    std::istringstream in(qel::test::TempDir::ReadFile(SnapshotBase() + ".scene.jsonl"));
    std::string line;
    std::vector<std::uint64_t> generations;
    while (std::getline(in, line)) generations.push_back(std::stoull(line.substr(14)));
    return generations;
  }

  std::vector<std::unique_ptr<ScopedSetting>> settings_;
};

TEST_F(CaptureTriggersTest, TheMeshCountArmsOnceAndCollectsItsFrames) {
  Set("sorvane_native_render_snapshot_min_meshes", "500");
  qel::test::LogCapture log;
  Frames(1, 49, 499);
  EXPECT_FALSE(log.Contains("armed at frame"));
  EXPECT_EQ(Frame(50, 600).size(), 0u);  // collected: moved out
  EXPECT_TRUE(log.Contains("native-render snapshot: armed at frame 50 (600 meshes)"));
  // Arming at 50 collects that frame as the first of four, so frame 53 is the last and the files
  // are written in that same call.
  Frames(51, 52, 600);
  EXPECT_FALSE(IsGuestSnapshotWritten());
  Frame(53, 600);
  EXPECT_TRUE(IsGuestSnapshotWritten());
  EXPECT_TRUE(
      log.Contains("native-render snapshot: snapshot_1700000000 (4 frames of records, "
                   "meta_ok=true snap_ok=true)"));
  EXPECT_EQ(MetadataFrames(), (std::vector<std::uint64_t>{50, 51, 52, 53}));
  EXPECT_EQ(RecordedGenerations(), (std::vector<std::uint64_t>{51, 52, 53}));
  // Never again in this run; the events stay with the caller.
  EXPECT_EQ(Frame(54, 600).size(), 600u);
  Frames(55, 120, 600);
  EXPECT_EQ(log.Count("armed at frame"), 1);
}

TEST_F(CaptureTriggersTest, F10CapturesTheNextFrameAlone) {
  Set("sorvane_native_render_capture_hotkeys", "true");
  qel::test::LogCapture log;
  Frames(98, 99, 3);
  keys_down = {kF10};
  // F10 arms for the next frame, unlike the mesh count, which collects the frame it arms in. So
  // frame 100 hands its 3 events back and 101 is the whole capture.
  EXPECT_EQ(Frame(100, 3).size(), 3u);  // counted, not collected
  EXPECT_EQ(shots, (std::vector<std::pair<std::uint64_t, std::string>>{{100, "f10"}}));
  EXPECT_TRUE(
      log.Contains("native-render snapshot: F10, immediate single-frame capture at frame 100"));
  EXPECT_FALSE(IsGuestSnapshotWritten());
  Frame(101, 2);
  EXPECT_TRUE(IsGuestSnapshotWritten());
  EXPECT_TRUE(log.Contains("snapshot_1700000000 (1 frames of records"));
  EXPECT_EQ(MetadataFrames(), (std::vector<std::uint64_t>{101}));
  EXPECT_EQ(RecordedGenerations(), (std::vector<std::uint64_t>{101}));
  // Held down: no second press.
  Frames(102, 110, 2);
  // F10 is still in keys_down through frame 110; only the change from up to down counts as a
  // press.
  EXPECT_EQ(shots.size(), 1u);
}

TEST_F(CaptureTriggersTest, F11TakesBothScreenshotsThenArms) {
  Set("sorvane_native_render_capture_hotkeys", "true");
  // Starting from the emulated picture shows that F11 turns the native scene on by itself.
  Set("sorvane_native_render_scene", "false");
  qel::test::LogCapture log;
  keys_down = {kF11};
  Frame(1000, 1);
  keys_down.clear();
  EXPECT_TRUE(IsSceneEnabled());  // the native scene first
  std::vector<bool> native;
  for (std::uint64_t f = 1001; f <= 1181; ++f) {
    Frame(f, 1);
    // Readings on both sides of each switch. Pressed at 1000, F11 takes the native shot 60 frames
    // later and leaves native mode in that same frame, takes the emulated shot at 1120 and returns
    // to native, then arms at 1180 to collect 1181.
    if (f == 1059 || f == 1060 || f == 1119 || f == 1120) native.push_back(IsSceneEnabled());
    if (f == 1179) {
      EXPECT_FALSE(log.Contains("immediate capture armed"));
    }
    if (f == 1180) {
      EXPECT_FALSE(IsGuestSnapshotWritten());
    }
  }
  EXPECT_EQ(native, (std::vector<bool>{true, false, false, true}));
  ASSERT_EQ(shots.size(), 2u);
  // The tag comes from the run, so it is read from the first shot; just its form, six digits, is
  // checked before the rest is compared against it.
  const std::string tag = shots[0].second.substr(0, 6);
  EXPECT_EQ(tag.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(shots, (std::vector<std::pair<std::uint64_t, std::string>>{{1060, tag + "_native"},
                                                                       {1120, tag + "_emulated"}}));
  EXPECT_TRUE(log.Contains("native-render A/B capture: F11, tag " + tag));
  EXPECT_TRUE(log.Contains("native-render A/B capture: screenshots tagged " + tag +
                           " done, immediate capture armed"));
  EXPECT_TRUE(IsGuestSnapshotWritten());
  EXPECT_EQ(MetadataFrames(), (std::vector<std::uint64_t>{1181}));
}

TEST_F(CaptureTriggersTest, ThePostSweepStepsThroughItsTableAndRestores) {
  SetWorldSceneCapturedForTesting(&Captured);
  // Not 0, which the sweep sets at its start, so a restore can be told from a plain reset to 0.
  Set("sorvane_native_render_scene_hdr_debug", "2");
  Set("sorvane_native_render_post_sweep", "true");
  qel::test::LogCapture log;
  // The first call only arms. The wait needs 240 frames after it with enough meshes, 2 to 241, so
  // the sweep starts at 241.
  Frame(1, 300);
  EXPECT_TRUE(log.Contains("native-render post sweep: armed, waiting for gameplay"));
  Frames(2, 240, 300);
  EXPECT_FALSE(log.Contains("post sweep: started"));
  EXPECT_TRUE(QEL_FLAG(sorvane_native_render_scene_bloom));
  Frame(241, 300);
  EXPECT_TRUE(log.Contains("post sweep: started, tag"));
  EXPECT_FALSE(QEL_FLAG(sorvane_native_render_scene_bloom));
  EXPECT_EQ(QEL_FLAG(sorvane_native_render_scene_hdr_debug), 0);
  Frames(242, 300, 300);
  EXPECT_FALSE(QEL_FLAG(sorvane_native_render_scene_bloom));
  Frame(301, 300);
  EXPECT_TRUE(QEL_FLAG(sorvane_native_render_scene_bloom));  // "bloom" applied
  EXPECT_FALSE(QEL_FLAG(sorvane_native_render_scene_shafts));
  Frames(302, 588, 300);
  EXPECT_EQ(QEL_FLAG(sorvane_native_render_scene_hdr_debug), 4);  // "dbg_shaftplane"
  Frames(589, 660, 300);
  EXPECT_FALSE(log.Contains("post sweep: done"));
  Frame(661, 300);
  ASSERT_EQ(shots.size(), 7u);
  const std::string tag = shots[0].second.substr(0, 6);
  // Each step lasts 60 frames and its shot falls 48 frames in: "base" runs from 241 and is taken
  // at 289, "bloom" from 301 at 349. Seven steps end at 241 + 7 * 60 = 661.
  const std::pair<std::uint64_t, std::string> expected[] = {
      {289, "base"}, {349, "bloom"},          {409, "shafts"},       {469, "haze"},
      {529, "all"},  {589, "dbg_shaftplane"}, {649, "dbg_hazeterm"},
  };
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shots[i].first, expected[i].first);
    EXPECT_EQ(shots[i].second, tag + "_sweep_" + expected[i].second);
  }
  EXPECT_TRUE(log.Contains("native-render post sweep: captured " + tag + "_sweep_base (1/7)"));
  EXPECT_TRUE(log.Contains("native-render post sweep: done, cvars restored (tag " + tag + ")"));
  EXPECT_TRUE(QEL_FLAG(sorvane_native_render_scene_bloom));
  EXPECT_TRUE(QEL_FLAG(sorvane_native_render_scene_shafts));
  EXPECT_TRUE(QEL_FLAG(sorvane_native_render_scene_haze));
  EXPECT_EQ(QEL_FLAG(sorvane_native_render_scene_hdr_debug), 2);
  EXPECT_FALSE(QEL_FLAG(sorvane_native_render_post_sweep));
  Frames(662, 800, 300);
  EXPECT_EQ(shots.size(), 7u);
}

TEST_F(CaptureTriggersTest, TurningTheSweepOffRestoresItsSettings) {
  SetWorldSceneCapturedForTesting(&Captured);
  Set("sorvane_native_render_scene_hdr_debug", "3");
  Set("sorvane_native_render_post_sweep", "true");
  qel::test::LogCapture log;
  Frames(1, 120, 300);
  // 299 falls just under the count that keeps the wait going. Without the restart the sweep would
  // begin at 241; with it, frames 122 to 361 make up the 240.
  Frame(121, 299);  // too few meshes: the 240 start over
  Frames(122, 360, 300);
  EXPECT_FALSE(log.Contains("post sweep: started"));
  Frame(361, 300);
  EXPECT_TRUE(log.Contains("post sweep: started"));
  Frames(362, 400, 300);
  QEL_FLAG(sorvane_native_render_post_sweep).store(false);
  Frame(401, 300);
  EXPECT_TRUE(log.Contains("native-render post sweep: cancelled, cvars restored"));
  EXPECT_TRUE(QEL_FLAG(sorvane_native_render_scene_bloom));
  EXPECT_TRUE(QEL_FLAG(sorvane_native_render_scene_haze));
  EXPECT_EQ(QEL_FLAG(sorvane_native_render_scene_hdr_debug), 3);
  EXPECT_FALSE(QEL_FLAG(sorvane_native_render_post_sweep));
  Frames(402, 500, 300);  // the "base" screenshot at 409 never comes
  EXPECT_TRUE(shots.empty());
}

TEST_F(CaptureTriggersTest, TheTriggerFileIsSeenEvery32FramesWithHotkeysOn) {
  struct Case {
    const char* hotkeys;
    bool arms;
  };
  const Case cases[] = {{"true", true}, {"false", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hotkeys);
    // Each case starts as a fresh run. The memory and the clock are set again after the two resets
    // and before a frame runs.
    ResetSceneStateForTesting();
    ResetCaptureStateForTesting();
    SetRecordingMemoryForTesting(&guest_.memory());
    SetWallClockForTesting(&FixedSeconds);
    ScopedSetting hotkeys("sorvane_native_render_capture_hotkeys", c.hotkeys);
    qel::test::LogCapture log;
    Frames(1, 32, 1);
    // The file appears after the check at frame 32, so the next one, at 64, is the first that can
    // see it.
    root_.WriteFile("snaps/trigger", "");
    Frames(33, 63, 1);
    EXPECT_FALSE(log.Contains("trigger file, armed"));
    Frame(64, 1);
    EXPECT_EQ(log.Contains("native-render snapshot: trigger file, armed at frame 64 (1 meshes)"),
              c.arms);
    // Arming uses up the file. With hotkeys off it is left alone, hence the removal at the end of
    // the loop body.
    EXPECT_EQ(std::filesystem::exists(dir() / "trigger"), !c.arms);
    Frames(65, 200, 1);
    EXPECT_EQ(IsGuestSnapshotWritten(), c.arms);
    std::filesystem::remove(dir() / "trigger");
  }
}

TEST_F(CaptureTriggersTest, ATriggerThatCannotBeDeletedArmsNothing) {
  Set("sorvane_native_render_capture_hotkeys", "true");
  qel::test::LogCapture log;
  root_.WriteFile("snaps/trigger/inside", "");  // a folder that remove() refuses
  Frames(1, 200, 1);
  // Frames 32 to 192 hold six checks that meet the folder, yet the error is logged once.
  EXPECT_EQ(log.Count(spdlog::level::err, "cannot delete trigger file"), 1);
  EXPECT_FALSE(log.Contains("trigger file, armed"));
  std::filesystem::remove_all(dir() / "trigger");
  Frames(201, 224, 1);
  root_.WriteFile("snaps/trigger", "");
  // The frame number decides, not the number of calls: 224 was the last check, and from 225 the
  // test jumps straight to 256, which is 8 * 32.
  Frame(225, 1);
  Frame(256, 1);
  EXPECT_TRUE(log.Contains("trigger file, armed at frame 256"));
}

TEST_F(CaptureTriggersTest, KeysAndChordsRequestTheirActions) {
  Set("sorvane_native_render_capture_hotkeys", "true");
  auto system = std::make_unique<qel::input::InputSystem>(nullptr);
  auto driver = std::make_unique<qel::test::ScriptedInputDriver>("pad");
  qel::test::ScriptedInputDriver* pad = driver.get();
  system->AddDriver(std::move(driver));
  demo_path::SetInputSystemProvider([&] { return system.get(); });
  pad->Connect(0, 1, {});

  keys_down = {kF7};
  Frame(1, 0);
  EXPECT_FALSE(TakeSceneRingDumpRequest());  // F7 belongs to the seated posture
  keys_down = {kF8};
  Frame(2, 0);
  EXPECT_TRUE(TakeTextureCacheFlushRequest());
  EXPECT_TRUE(TakeMeshCacheFlushRequest());
  keys_down.clear();
  pad->Connect(0, 2, {kRbA});
  Frame(3, 0);
  EXPECT_TRUE(TakeSceneRingDumpRequest());
  Frame(4, 0);
  EXPECT_FALSE(TakeSceneRingDumpRequest());  // held
  // RB stays down while X replaces A, so a chord counts as a new press although one of its buttons
  // was already held.
  pad->Connect(0, 3, {0x0200 | 0x4000});     // RB+X: as F10
  Frame(5, 0);
  EXPECT_EQ(shots, (std::vector<std::pair<std::uint64_t, std::string>>{{5, "rbx"}}));
}

TEST_F(CaptureTriggersTest, AnAbsentPadIsPolledEvery240Calls) {
  Set("sorvane_native_render_capture_hotkeys", "true");
  auto system = std::make_unique<qel::input::InputSystem>(nullptr);
  auto driver = std::make_unique<qel::test::ScriptedInputDriver>("pad");
  qel::test::ScriptedInputDriver* pad = driver.get();
  system->AddDriver(std::move(driver));
  // This call finds no input system and starts the wait of 240 calls, so the pad connected right
  // after it is first read at 1 + 240 = 241.
  Frame(1, 0);  // no input system: disconnected
  demo_path::SetInputSystemProvider([&] { return system.get(); });
  pad->Connect(0, 1, {kRbA});
  for (std::uint64_t f = 2; f <= 240; ++f) {
    Frame(f, 0);
    ASSERT_FALSE(TakeSceneRingDumpRequest()) << f;
  }
  Frame(241, 0);
  EXPECT_TRUE(TakeSceneRingDumpRequest());
  // Connected now: every call.
  pad->Connect(0, 2, {});
  // A frame with the buttons up has to come between, or the chord would still count as held from
  // frame 241 and request nothing.
  Frame(242, 0);
  pad->Connect(0, 3, {kRbA});
  Frame(243, 0);
  EXPECT_TRUE(TakeSceneRingDumpRequest());
}

TEST_F(CaptureTriggersTest, TheMetadataHoldsTheHeaderAndOneLinePerFrame) {
  Set("sorvane_native_render_snapshot_min_meshes", "1");
  Set("sorvane_native_render_snapshot_frames", "2");
  current_frame = 7;
  std::vector<FrameEvent> events = {{FrameEventKind::kRenderMesh, 0x82001000, 0xAB, 3},
                                    {FrameEventKind::kQuadListDraw, 0xDEADBEEF, 0, 0xFFFFFFFF}};
  // Calls the diagnostics directly, as Frame would make up its own events and this test needs
  // chosen values in the records.
  OnCaptureFrameEnd(membase(), 7, events);
  std::vector<FrameEvent> none;
  // A frame without events still counts towards the two asked for and gets a line with an empty
  // list.
  OnCaptureFrameEnd(membase(), 8, none);
  std::istringstream in(qel::test::TempDir::ReadFile(SnapshotBase() + ".meta.jsonl"));
  std::string header, first, second, rest;
  std::getline(in, header);
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_FALSE(std::getline(in, rest));
  EXPECT_EQ(header,
            "{\"type\":\"header\",\"image_base\":\"0x82000000\",\"phys_mirror_note\":\"guest addr "
            "A -> file offset A, plus 0x1000 for A >= 0xE0000000\",\"record_fields\":[\"kind\","
            "\"a\",\"b\",\"c\"],\"kinds\":{\"0\":\"RenderMesh a=ctx b=vps c=dyn\",\"1\":"
            "\"SceneDrawList a=ctx b=list_offset c=view\",\"2\":\"WorldPathCapture a=ctx b=view "
            "c=dyn\",\"3\":\"QuadListDraw a=key c=dyn\"}}");
  // The kind is a plain number; the other three fields are strings of eight upper-case hex digits
  // with leading zeros, so 3 reads "00000003".
  EXPECT_EQ(first,
            "{\"type\":\"frame\",\"index\":7,\"records\":[[0,\"82001000\",\"000000AB\","
            "\"00000003\"],[3,\"DEADBEEF\",\"00000000\",\"FFFFFFFF\"]]}");
  EXPECT_EQ(second, "{\"type\":\"frame\",\"index\":8,\"records\":[]}");
  // The lines above are compared as text; a JSON parser confirms that each one is well formed on
  // its own.
  Python("import json, sys\n[json.loads(l) for l in open(sys.argv[1])]\n",
         {SnapshotBase() + ".meta.jsonl"});
}

}  // namespace
}  // namespace sorvane::native_scene::test

namespace sorvane::native_scene::test {
namespace {

// Reads the memory file as an outside tool would: eight bytes of magic, then little-endian pairs
// of 64-bit offset and length, each followed by its data. An offset of all ones with length 0 must
// end the file exactly. For each range it prints offset, length and the first and last four bytes.
constexpr const char* kReadGsnap = R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
assert d[:8] == b'VNTGSNP1'
at = 8
while True:
    offset, length = struct.unpack_from('<QQ', d, at)
    at += 16
    if offset == 0xFFFFFFFFFFFFFFFF:
        assert length == 0 and at == len(d)
        break
    data = d[at:at + length]
    at += length
    print(hex(offset), hex(length), data[:4].hex(), data[-4:].hex())
)";

class MemorySnapshotTest : public CaptureTriggersTest {
 protected:
  void SetUp() override {
    CaptureTriggersTest::SetUp();
    // What the address space commits for itself, made unreadable: the
    // snapshot then holds what the tests commit.
    for (const auto& [address, size] : {std::pair<std::uint32_t, std::uint32_t>{0x0, 0x10000},
                                        {0x80000000, 0x40000},
                                        {0xC0000000, 0x1000000}}) {
      qel::memory::BaseHeap* heap = guest_->LookupHeap(address);
      ASSERT_NE(heap, nullptr);
      ASSERT_TRUE(heap->Protect(address, size, 0)) << std::hex << address;
    }
  }
  // A single-frame capture written at once: F10, then one frame.
  void Snapshot() {
    Set("sorvane_native_render_capture_hotkeys", "true");
    keys_down = {kF10};
    Frame(1, 0);
    keys_down.clear();
    Frame(2, 0);
    ASSERT_TRUE(IsGuestSnapshotWritten());
  }
  std::string Gsnap() const { return SnapshotBase() + ".gsnap"; }
};

TEST_F(MemorySnapshotTest, NothingCommittedIsTheMagicAndTheTerminator) {
  qel::test::LogCapture log;
  Snapshot();
  const std::string bytes = qel::test::TempDir::ReadFile(Gsnap());
  // 8 bytes of magic and one 16-byte terminator, with no range between them.
  ASSERT_EQ(bytes.size(), 24u);
  EXPECT_EQ(bytes.substr(0, 8), "VNTGSNP1");
  EXPECT_EQ(bytes.substr(8, 8), std::string(8, '\xFF'));
  EXPECT_EQ(bytes.substr(16), std::string(8, '\0'));
  EXPECT_TRUE(log.Contains("native-render snapshot: 0 regions, 0 MiB -> " + Gsnap()));
}

TEST_F(MemorySnapshotTest, OnlyCommittedReadableRangesAreWrittenAtHostOffsets) {
  qel::memory::BaseHeap* heap = guest_->LookupHeap(0x40000000);
  ASSERT_TRUE(Commit(0x40000000, 0x20000));
  ASSERT_TRUE(heap->AllocFixed(0x40100000, 0x10000, 0x10000, qel::memory::kAllocReserve,
                               qel::memory::kProtectRead));  // reserved only
  ASSERT_TRUE(Commit(0x40200000, 0x10000));
  ASSERT_TRUE(heap->Protect(0x40200000, 0x10000, 0));  // no access
  ASSERT_TRUE(Commit(0x00010000, 0x1000));
  ASSERT_TRUE(Commit(0xE0010000, 0x2000));
  guest_.Write32(0x40000000, 0x11223344);
  guest_.Write32(0x4001FFFC, 0x55667788);
  guest_.Write32(0x00010000, 0xCAFEF00D);
  // Addresses from 0xE0000000 up sit 0x1000 further on in the file, so this range is expected at
  // 0xE0011000.
  guest_.Write32(0xE0010000, 0xA1B2C3D4);
  guest_.Write32(0xE0011FFC, 0x0BADBEEF);
  Snapshot();
  // Three ranges come out in rising offset order; the reserved and the unreadable one are missing.
  // Just the first word of the range at 0x10000 was written, so its last four bytes read 0.
  EXPECT_EQ(Python(kReadGsnap, {Gsnap()}),
            "0x10000 0x1000 cafef00d 00000000\n"
            "0x40000000 0x20000 11223344 55667788\n"
            "0xe0011000 0x2000 a1b2c3d4 0badbeef\n");
}

}  // namespace
}  // namespace sorvane::native_scene::test
