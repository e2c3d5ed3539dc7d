// Scene recordings: the three files' byte layout as an outside reader sees
// it, the frame stride, the pending ranges' page test, the item JSON and the
// writer's failure reporting.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture_state.h"
#include "capture/recording/draw_completion.h"
#include "capture/recording/recording_notes.h"
#include "capture/recording/recording_state.h"
#include "capture/recording/render_state_notes.h"
#include "diagnostics_fixture.h"
#include "qel_test/log_capture.h"

namespace sorvane::native_scene::test {
namespace {

// The tests place the guest addresses they read inside this page, and only the tests that need
// guest memory commit it. The byte just past it, kData + kPage, stays uncommitted, which the
// pending-range test relies on.
constexpr std::uint32_t kData = 0x40000000;  // one committed 64 KiB page
constexpr std::uint32_t kPage = 0x10000;

class SceneRecordingTest : public DiagnosticsTest {
 protected:
  // The recording lives in shared state reached through GetRecordingState, so it is reset here
  // before the base fixture tears down. Otherwise one test's draws and buffers would still be
  // there for the next.
  void TearDown() override {
    ResetCaptureStateForTesting();
    DiagnosticsTest::TearDown();
  }
  static RecordingState& state() { return GetRecordingState(); }
  // The capture's records back to their start (the notes the draws read),
  // but for the recording under way, which is put back as it was.
  static void ResetNotesKeepingTheRecording() {
    // The lists are parked in a local state while the reset runs, then moved back. The mutex is
    // held for each move but not across the reset. The active flag travels separately, because
    // Move does not carry it, and is stored last, once the lists are in place again.
    RecordingState& r = state();
    RecordingState kept_lists;  // only its lists and counters are used
    bool active = false;
    {
      std::lock_guard lock(r.mutex);
      active = r.active.load();
      Move(r, kept_lists);
    }
    ResetCaptureStateForTesting();
    std::lock_guard lock(r.mutex);
    Move(kept_lists, r);
    r.active.store(active);
  }
  // Counters are copied and containers are moved, so the source keeps its old counts while its
  // lists are given up. It must not be used as a recording again until it is reset or refilled.
  // The mutex and the active flag are left out, and the caller has to hold the lock of the shared
  // state.
  static void Move(RecordingState& from, RecordingState& to) {
    to.stride = from.stride;
    to.frame_counter = from.frame_counter;
    to.recorded_frame = from.recorded_frame;
    to.draws = std::move(from.draws);
    to.frames = std::move(from.frames);
    to.buffers = std::move(from.buffers);
    to.total_bytes = from.total_bytes;
    to.mesh_buffer_keys = std::move(from.mesh_buffer_keys);
    to.surface_buffer_index = std::move(from.surface_buffer_index);
    to.pending_ranges = std::move(from.pending_ranges);
  }
  // The path the writer builds from the folder and the name "rec"; each test appends a file's
  // suffix to it.
  std::string Base() const { return (root_.path() / "rec").string(); }
  // Appends a record directly, bypassing the draw hooks, so no notes or guest memory are needed.
  // The buffer indexes are set to -1, meaning no buffer, because 0 would name the first one. It
  // locks the mutex itself, so tests call it outside their own locked scopes.
  static void AddDraw(std::uint32_t frame, std::uint32_t kind) {
    auto record = std::make_unique<DrawRecord>();
    record->frame = frame;
    record->kind = kind;
    record->first_buffer = -1;
    record->second_buffer = -1;
    std::lock_guard lock(state().mutex);
    state().draws.push_back(std::move(record));
  }
};

// Both binary files still get their 8-byte magic when nothing was recorded, while the frames file
// has no header and so is exactly 0 bytes long. Writing also ends the recording, which the active
// flag shows.
TEST_F(SceneRecordingTest, AnEmptyRecordingWritesTheMagicsAndAZeroSummary) {
  qel::test::LogCapture log;
  BeginRecording(1);
  WriteRecording(root_.path(), "rec");
  EXPECT_EQ(qel::test::TempDir::ReadFile(Base() + ".draws.bin"), "VNTDRAW7");
  EXPECT_EQ(qel::test::TempDir::ReadFile(Base() + ".buffers.bin"), "VNTBUFS1");
  EXPECT_TRUE(std::filesystem::exists(Base() + ".scene.jsonl"));
  EXPECT_EQ(std::filesystem::file_size(Base() + ".scene.jsonl"), 0u);
  EXPECT_TRUE(
      log.Contains("native-scene: recording written (0 draws, 0 frames, 0 buffers 0 MiB) "
                   "-> " +
                   Base() + ".draws.bin/.scene.jsonl/.buffers.bin"));
  EXPECT_FALSE(state().active.load());
}

TEST_F(SceneRecordingTest, RecordsAndBuffersReadBackAtTheirOffsets) {
  BeginRecording(1);
  AddDraw(7, 2);
  {
    // The scope ends before the next AddDraw and before WriteRecording, so the lock is not held
    // across either call.
    std::lock_guard lock(state().mutex);
    DrawRecord& r = *state().draws[0];
    r.pass_target = 0x80000001u;  // 8
    r.args[0] = 0x11223344u;      // 120: r4
    r.pass_mask = 0x21;           // 5256
    r.first_buffer = 1;           // 7100
    r.second_buffer = -1;
    // In the file a buffer is a 24-byte header (two addresses, the 64-bit tag, two lengths)
    // followed by both byte lists. This one takes 24 + 5 + 2 = 31 bytes after the 8-byte magic, so
    // the next header starts at the odd offset 39 and any padding would break the reader.
    RecordedBuffer b;
    b.first_address = 0x40001000;
    b.second_address = 0x40002000;
    b.tag = 0x0123456789ABCDEFull;
    b.first = {1, 2, 3, 4, 5};
    b.second = {9, 8};
    state().buffers.push_back(b);
    RecordedBuffer c;
    c.first_address = 0x40003000;
    // The shift binds tighter than the or, so this is 7 in the high word and the address in the
    // low one: 0x740003000. The second list stays empty to check that a length of 0 reads back.
    c.tag = 7ull << 32 | 0x40003000;
    c.first = {0xAA};
    state().buffers.push_back(c);
    // 5 + 2 + 1 bytes, set by hand because the buffers were pushed directly. A nonzero start makes
    // the check for 0 after writing meaningful.
    state().total_bytes = 8;
  }
  AddDraw(8, 1);
  WriteRecording(root_.path(), "rec");
  // The script knows the layout only as numbers: an 8-byte magic, then records of 7108 bytes,
  // little-endian and unpadded. A change to the C++ struct that shifts a field therefore fails
  // here instead of shifting both sides together.
  const std::string out = Python(R"(
import struct, sys
d = open(sys.argv[1] + '.draws.bin', 'rb').read()
assert d[:8] == b'VNTDRAW7' and (len(d) - 8) % 7108 == 0
for i in range((len(d) - 8) // 7108):
    r = 8 + 7108 * i
    print('draw', *struct.unpack_from('<II', d, r), hex(struct.unpack_from('<I', d, r + 8)[0]),
          hex(struct.unpack_from('<I', d, r + 120)[0]), struct.unpack_from('<I', d, r + 5256)[0],
          *struct.unpack_from('<ii', d, r + 7100))
b = open(sys.argv[1] + '.buffers.bin', 'rb').read()
assert b[:8] == b'VNTBUFS1'
at = 8
while at < len(b):
    first, second, key, la, lb = struct.unpack_from('<IIQII', b, at)
    at += 24
    print('buffer', hex(first), hex(second), hex(key), list(b[at:at + la]), list(b[at + la:at + la + lb]))
    at += la + lb
)",
                                 {Base()});
  EXPECT_EQ(out,
            "draw 7 2 0x80000001 0x11223344 33 1 -1\n"
            "draw 8 1 0x0 0x0 0 -1 -1\n"
            "buffer 0x40001000 0x40002000 0x123456789abcdef [1, 2, 3, 4, 5] [9, 8]\n"
            "buffer 0x40003000 0x0 0x740003000 [170] []\n");
  // Writing hands the recording over: both lists and the byte counter must be back at empty
  // afterwards.
  std::lock_guard lock(state().mutex);
  EXPECT_TRUE(state().draws.empty());
  EXPECT_TRUE(state().buffers.empty());
  EXPECT_EQ(state().total_bytes, 0u);
}

TEST_F(SceneRecordingTest, ADrawRecordReadsBackByTheByteTable) {
  // One committed page holds every guest source the record copies.
  constexpr std::uint32_t kVs = kData;             // bank 0x4000, 1024 words
  // The 1024 words before it fill 0x1000 bytes, so this bank starts right where the first one
  // ends.
  constexpr std::uint32_t kPs = kData + 0x1000;    // bank 0x4400, 256 words
  constexpr std::uint32_t kDevice = kData + 0x2000;  // words at +1152
  constexpr std::uint32_t kRenderState = kData + 0x3000;
  constexpr std::uint32_t kStateA = kData + 0x3800;
  constexpr std::uint32_t kStateB = kData + 0x3900;
  constexpr std::uint32_t kSurface = kData + 0x4000;     // the first slot-0 viewport value
  constexpr std::uint32_t kPassTarget = kData + 0x4100;  // its size word at +28
  constexpr std::uint32_t kSurfaceData = kData + 0x8000;
  constexpr std::uint32_t kPassData = kData + 0x9000;
  ASSERT_TRUE(Commit(kData, kPage));
  // Each source gets its own leading digit plus the word's index, so a value in the record tells
  // both where it came from and which word it is. For example 0x100003FF is word 1023 of the first
  // bank.
  for (std::uint32_t i = 0; i < 1024; ++i) guest_.Write32(kVs + 4 * i, 0x10000000 + i);
  for (std::uint32_t i = 0; i < 256; ++i) guest_.Write32(kPs + 4 * i, 0x20000000 + i);
  for (std::uint32_t i = 0; i < 192; ++i) guest_.Write32(kDevice + 1152 + 4 * i, 0x30000000 + i);
  for (std::uint32_t i = 0; i < 256; ++i) guest_.Write32(kRenderState + 4 * i, 0x50000000 + i);
  for (std::uint32_t i = 0; i < 6; ++i) guest_.Write32(kStateA + 4 * i, 0x60000000 + i);
  for (std::uint32_t i = 0; i < 4; ++i) guest_.Write32(kStateB + 4 * i, 0x70000000 + i);
  guest_.Write32(kSurface + 24, kSurfaceData | 3);  // the low two bits are not the address
  // The size of the surface's data, 256 bytes; the pass target's size word below gives 128. The
  // two copied buffers are expected with exactly these lengths.
  guest_.Write32(kSurface + 32, 0x100);
  guest_.Write32(kPassTarget + 24, kPassData);
  guest_.Write32(kPassTarget + 28, 0x80);

  BeginRecording(1);
  NotePfxBank(membase(), 0, 0x4000, kVs, kDevice);
  // This note passes 0 where the first passed kDevice, yet the table still expects the device
  // words in the first three records. A 0 must therefore leave the earlier address in place.
  NotePfxBank(membase(), 0, 0x4400, kPs, 0);
  OnRenderStateUpload(0, 7, kRenderState);
  CaptureStateBlockA(membase(), kStateA);
  CaptureStateBlockB(membase(), kStateB);
  SetPassTarget(kPassTarget);
  // Slot 0 appears twice in a record, at offset 12 and again at 24, where the four slots of 12
  // bytes begin. They end at 24 + 4 * 12 = 72, so a wrongly accepted slot 4 would overwrite the
  // device words that the table checks there.
  SetViewportRecord(0, kSurface, 0x11, 0x12);
  SetViewportRecord(1, 0x21, 0x22, 0x23);
  SetViewportRecord(2, 0x31, 0x32, 0x33);
  SetViewportRecord(3, 0x41, 0x42, 0x43);
  SetViewportRecord(4, 0x51, 0x52, 0x53);  // no such slot
  // The value given with index 1 is expected at offset 5260, ahead of the one given with index 0
  // at 5264.
  SetRenderTarget(1, 0x4A000001);
  SetRenderTarget(0, 0x4A000000);
  // Recorded frame 0 keeps every draw: a plain draw, a draw in pass 2 that
  // records both surfaces, a kind-1 draw outside the passes that stamps its
  // paired-surface entries (the 256-byte entry is too small to copy), and a
  // draw with nothing fed but the vertex constants.
  RecordDrawIfActive(membase(), kDrawIndexed, 0xA1, 0xA2, 0xA3, 0xA4, 0);
  // The last argument is a bit mask of passes: 0x4 is bit 2. This is the one draw whose record
  // points at buffers, 0 for the surface and 1 for the pass target.
  RecordDrawIfActive(membase(), kDrawIndexed, 0, 0, 0, 0, 0x4);
  RecordDrawIfActive(membase(), kDrawPrimitive, 0, 0, 0, 0, 0);
  // Clears what the earlier notes fed while keeping the three records already made. Without it the
  // fourth record would repeat their state and could not show what an unfed draw holds.
  ResetNotesKeepingTheRecording();
  NotePfxBank(membase(), 0, 0x4000, kVs, 0);
  RecordDrawIfActive(membase(), kDrawUser, 0xB1, 0, 0, 0, 0);
  WriteRecording(root_.path(), "rec");

  // Prints each record as 1777 hexadecimal words (7108 / 4) on one line, then one line for each
  // buffer.
  const std::string out = Python(R"(
import struct, sys
d = open(sys.argv[1] + '.draws.bin', 'rb').read()
assert d[:8] == b'VNTDRAW7' and (len(d) - 8) % 7108 == 0
for i in range((len(d) - 8) // 7108):
    words = struct.unpack_from('<1777I', d, 8 + 7108 * i)
    print(' '.join('%x' % w for w in words))
b = open(sys.argv[1] + '.buffers.bin', 'rb').read()
at = 8
while at < len(b):
    first, second, key, la, lb = struct.unpack_from('<IIQII', b, at)
    print('buffer %x %x %x %d %d' % (first, second, key, la, lb))
    at += 24 + la + lb
)",
                                 {Base()});
  std::istringstream lines(out);
  std::vector<std::vector<std::uint32_t>> records;
  std::vector<std::string> buffers;
  for (std::string line; std::getline(lines, line);) {
    // Record lines hold nothing but numbers, so the leading word is enough to tell buffer lines
    // apart.
    if (line.rfind("buffer ", 0) == 0) {
      buffers.push_back(line);
      continue;
    }
    std::istringstream words(line);
    std::vector<std::uint32_t>& record = records.emplace_back();
    for (std::uint32_t w; words >> std::hex >> w;) record.push_back(w);
    // Stops the test on a short record, since the table below indexes into it without a bounds
    // check.
    ASSERT_EQ(record.size(), 1777u);
  }
  ASSERT_EQ(records.size(), 4u);
  // The tag is the frame in the high word and the address in the low word. The frame is 0 here, so
  // the tag equals the address.
  EXPECT_EQ(buffers, (std::vector<std::string>{"buffer 40008000 0 40008000 256 0",
                                               "buffer 40009000 0 40009000 128 0"}));

  // One column for each of the four draws, in the order they were recorded.
  struct Word {
    std::uint32_t offset;  // in bytes
    std::uint32_t plain, pass, paired, unfed;
  };
  // Most blocks are checked at their first and last word, so a block that is shifted or cut short
  // shows up. The 192 device words, for instance, run from 6332 to 6332 + 4 * 191 = 7096.
  const Word table[] = {
      {0, 0, 0, 0, 0},
      {4, 0, 0, 1, 2},
      {8, kPassTarget, kPassTarget, 0x80000002u, 0},
      {12, kSurface, kSurface, kSurface, 0},
      {16, 0x11, 0x11, 0x11, 0},
      {20, 0x12, 0x12, 0x12, 0},
      {24, kSurface, kSurface, kSurface, 0},
      {28, 0x11, 0x11, 0x11, 0},
      {32, 0x12, 0x12, 0x12, 0},
      {36, 0x21, 0x21, 0x21, 0},
      {44, 0x23, 0x23, 0x23, 0},
      {48, 0x31, 0x31, 0x31, 0},
      {60, 0x41, 0x41, 0x41, 0},
      {68, 0x43, 0x43, 0x43, 0},
      {72, 0x30000000, 0x30000000, 0x30000000, 0},
      {116, 0x3000000B, 0x3000000B, 0x3000000B, 0},
      {120, 0xA1, 0, 0, 0xB1},
      {132, 0xA4, 0, 0, 0},
      {136, 0x10000000, 0x10000000, 0x10000000, 0x10000000},
      {4228, 0x100003FF, 0x100003FF, 0x100003FF, 0x100003FF},
      {4232, 0x20000000, 0x20000000, 0x20000000, 0},
      {5252, 0x200000FF, 0x200000FF, 0x200000FF, 0},
      {5256, 0, 0x4, 0, 0},
      {5260, 0x4A000001, 0x4A000001, 0x4A000001, 0},
      {5264, 0x4A000000, 0x4A000000, 0x4A000000, 0},
      {5268, 0x60000000, 0x60000000, 0x60000000, 0},
      {5288, 0x60000005, 0x60000005, 0x60000005, 0},
      {5292, 0x70000000, 0x70000000, 0x70000000, 0},
      {5304, 0x70000003, 0x70000003, 0x70000003, 0},
      {5308, 0x50000000, 0x50000000, 0x50000000, 0},
      {6328, 0x500000FF, 0x500000FF, 0x500000FF, 0},
      {6332, 0x30000000, 0x30000000, 0x30000000, 0},
      {6376, 0x3000000B, 0x3000000B, 0x3000000B, 0},
      {7096, 0x300000BF, 0x300000BF, 0x300000BF, 0},
      {7100, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0xFFFFFFFFu},
      {7104, 0xFFFFFFFFu, 1, 0xFFFFFFFFu, 0xFFFFFFFFu},
  };
  for (const Word& w : table) {
    SCOPED_TRACE(testing::Message() << "offset " << w.offset);
    const std::uint32_t expected[] = {w.plain, w.pass, w.paired, w.unfed};
    for (std::size_t r = 0; r < records.size(); ++r) {
      SCOPED_TRACE(testing::Message() << "record " << r);
      // Offsets are in bytes and the record is a list of 32-bit words, hence the division by 4.
      EXPECT_EQ(records[r][w.offset / 4], expected[r]);
    }
  }
  // The unfed record holds zeros wherever nothing fed it.
  for (std::uint32_t offset = 8; offset < 7100; offset += 4) {
    // Offset 120 is the draw's argument 0xB1 and 136 up to 4232 is the one bank noted after the
    // reset. The loop leaves out the frame and kind before offset 8 and the buffer indexes from
    // 7100, and covers the words the table skips.
    const bool fed = offset == 120 || (offset >= 136 && offset < 4232);
    if (!fed) {
      EXPECT_EQ(records[3][offset / 4], 0u) << "offset " << offset;
    }
  }
}

TEST_F(SceneRecordingTest, TheStrideChoosesTheRecordedFramesAndTheirIndexes) {
  ASSERT_TRUE(Commit(kData, kPage));
  NotePfxBank(membase(), 0, 0x4000, kData, kData + 0x8000);
  const float view_proj[16] = {};
  const float cam[3] = {};
  struct Case {
    // Zero and negative strides act like 1 and keep every frame. A stride of 3 keeps the third,
    // sixth and ninth frame, not the first.
    std::int32_t stride;
    std::vector<std::uint64_t> generations;  // of frames 1..9 (generation 100 + frame)
  };
  const Case cases[] = {
      {0, {101, 102, 103, 104, 105, 106, 107, 108, 109}},
      {-4, {101, 102, 103, 104, 105, 106, 107, 108, 109}},
      {3, {103, 106, 109}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "stride " << c.stride);
    // Starts the next case without writing the last one out, so it must drop the earlier frames
    // and draws and restart the indexes at 0.
    BeginRecording(c.stride);
    for (std::uint64_t frame = 1; frame <= 9; ++frame) {
      // One draw a frame inside a special pass; the capture keeps those of
      // recorded frames, stamped with the recorded-frame index.
      RecordDrawIfActive(membase(), kDrawIndexed, 0, 0, 0, 0, 1);
      // Closes the frame whose draw was just made. With stride 3 the draw of frame 3 is kept and
      // gets index 0, so whether a frame counts is already settled when its draws arrive, before
      // this call.
      AdvanceRecordingFrame(100 + frame, view_proj, cam, {}, {});
    }
    // Held only to the end of this pass of the loop, so it is released before the next
    // BeginRecording.
    std::lock_guard lock(state().mutex);
    std::vector<std::uint64_t> generations;
    for (const RecordedFrame& f : state().frames) generations.push_back(f.generation);
    EXPECT_EQ(generations, c.generations);
    std::vector<std::uint32_t> draw_frames, expected;
    for (const auto& record : state().draws) draw_frames.push_back(record->frame);
    // The indexes count recorded frames without gaps: stride 3 gives 0, 1, 2 and not 3, 6, 9.
    for (std::size_t i = 0; i < c.generations.size(); ++i) expected.push_back(std::uint32_t(i));
    EXPECT_EQ(draw_frames, expected);
  }
}

TEST_F(SceneRecordingTest, APendingRangeOverAnUncommittedPageIsNotCopied) {
  ASSERT_TRUE(Commit(kData, kPage));
  // Every word differs, so a copy taken from the wrong address would not compare equal.
  for (std::uint32_t i = 0; i < kPage; i += 4) guest_.Write32(kData + i, 0xC0DE0000 + i);
  BeginRecording(1);
  AddDraw(5, 2);
  AddDraw(5, 2);
  AddDraw(5, 2);
  {
    std::lock_guard lock(state().mutex);
    state().pending_ranges.push_back({kData + 0x100, 64, 0});
    // Starts 32 bytes before the end of the committed page, so its last 32 bytes fall on the next
    // one. The range is dropped whole, not shortened.
    state().pending_ranges.push_back({kData + kPage - 32, 64, 1});  // runs past the page
    state().pending_ranges.push_back({kData, 64, 9});               // no such draw
  }
  // The lock is released before this call and taken again to inspect the result.
  CopyRecordingPendingRanges(membase());
  std::lock_guard lock(state().mutex);
  ASSERT_EQ(state().buffers.size(), 1u);
  const RecordedBuffer& b = state().buffers[0];
  EXPECT_EQ(b.first_address, kData + 0x100);
  // Frame 5 from the draw record goes in the high word, which gives 0x540000100.
  EXPECT_EQ(b.tag, (5ull << 32) | (kData + 0x100));
  ASSERT_EQ(b.first.size(), 64u);
  EXPECT_EQ(std::memcmp(b.first.data(), membase() + kData + 0x100, 64), 0);
  EXPECT_EQ(state().draws[0]->first_buffer, 0);
  // A draw whose range was skipped keeps -1, and the skipped bytes do not count towards the total.
  EXPECT_EQ(state().draws[1]->first_buffer, -1);
  EXPECT_EQ(state().total_bytes, 64u);
  // Skipped ranges leave the queue as well, so they are not tried again later.
  EXPECT_TRUE(state().pending_ranges.empty());
}

TEST_F(SceneRecordingTest, FramesAndItemsAreJsonWithTheKeysInOrder) {
  DrawItem item;
  item.mesh = 0xABC;
  item.ctx = 0x82001230;
  item.fp = 0xFEDCBA9876543210ull;
  item.diffuse_fetch[1] = 0x1F00;
  item.stride = 32;
  item.fam = 3;
  // These three values show the number format: six significant digits, with an exponent where
  // needed. 1234567 becomes 1.23457e+06, 0.0000001 becomes 1e-07 and 0.5 stays as it is.
  item.world[0] = 1234567.0f;
  item.world[1] = 0.0000001f;
  item.world[2] = 0.5f;
  item.draws = {{4, 0, 6, 30}, {6, 1, 2, 3}};
  DrawItem bare;  // no palette, no draws
  float view_proj[16] = {};
  view_proj[0] = 1234567.0f;
  const float cam[3] = {1.5f, -2.0f, 3.0f};
  BeginRecording(1);
  // The first list is written under dynitems and the second under items; their different lengths,
  // 1 and 2, would reveal a swap.
  AdvanceRecordingFrame(42, view_proj, cam, {item}, {item, bare});
  WriteRecording(root_.path(), "rec");
  const std::string text = qel::test::TempDir::ReadFile(Base() + ".scene.jsonl");
  // Checked on the raw text, because parsing would turn the numbers into doubles and hide how they
  // were written.
  EXPECT_NE(text.find("{\"generation\":42,\"cam\":[1.5,-2,3],\"view_proj\":[1.23457e+06,0,"),
            std::string::npos);
  EXPECT_NE(text.find("\"world\":[1.23457e+06,1e-07,0.5,0"), std::string::npos);
  // The hook keeps each object as a list of pairs, so the key order can be compared and a repeated
  // key would show. The asserts require one line for the frame, ended by a newline and free of
  // spaces.
  const std::string out = Python(R"(
import json, sys
lines = open(sys.argv[1] + '.scene.jsonl', 'rb').read().split(b'\n')
assert lines[-1] == b'' and len(lines) == 2 and b' ' not in lines[0]
frame = json.loads(lines[0], object_pairs_hook=lambda pairs: pairs)
print(','.join(k for k, _ in frame))
items = dict(frame)['items']
print(','.join(k for k, _ in items[0]))
first, bare = dict(items[0]), dict(items[1])
print(first['mesh'], first['ctx'], first['fp'], first['diffuse_fetch'], first['stride'], first['fam'])
print(first['draws'], bare['draws'], bare['bones'], len(dict(frame)['dynitems']))
)",
                                 {Base()});
  // The mesh, ctx, fp and fetch values come out as hexadecimal without a prefix, while stride and
  // fam are plain decimal. An item without draws or bones still has both keys, with empty arrays.
  EXPECT_EQ(out,
            "generation,cam,view_proj,dynitems,items\n"
            "mesh,ib_obj,vb_obj,vb_addr,ib_addr,diffuse,diffuse_fetch,lightmap,macro,decal_art,"
            "decal_fetch,fp,vb_bytes,ib_count,stride,pos_fmt,pos_off,bw_off,bi_off,skinned,"
            "pending,decal,transparent,selected,ctx,dbg_src,ropa,fam,caster,retained,world,draws,"
            "bones\n"
            "abc 82001230 fedcba9876543210 1f00 32 3\n"
            "[[4, 0, 6, 30], [6, 1, 2, 3]] [] [] 1\n");
}

TEST_F(SceneRecordingTest, AFileThatCannotBeWrittenIsNamedAndLeftOutOfTheSummary) {
  qel::test::LogCapture log;
  // A folder where the frames file should go.
  std::filesystem::create_directories(Base() + ".scene.jsonl");
  // The folder now occupies the frames file's path, so opening that one file fails while the other
  // two can still be written.
  BeginRecording(1);
  AddDraw(0, 0);
  WriteRecording(root_.path(), "rec");
  EXPECT_EQ(log.Count(spdlog::level::err, "cannot write " + Base() + ".scene.jsonl"), 1);
  EXPECT_TRUE(
      log.Contains("native-scene: recording written (1 draws, 0 frames, 0 buffers 0 MiB) "
                   "-> " +
                   Base() + ".draws.bin/.buffers.bin"));
  // The failure of one file must not cost the others: the magic and the single record are
  // complete.
  EXPECT_EQ(std::filesystem::file_size(Base() + ".draws.bin"), 8u + 7108u);

  // No folder at all: every file is named, nothing claims success.
  log.Clear();
  BeginRecording(1);
  // The writer does not create the missing folder, so each of the three files fails with its own
  // error, followed by one closing error in place of the summary.
  WriteRecording(root_.path() / "missing", "rec");
  EXPECT_EQ(log.Count(spdlog::level::err, "cannot write"), 3);
  // The closing error reads "recording not written", which does not contain this text, so the
  // count of 0 really means that no summary was logged.
  EXPECT_EQ(log.Count("recording written"), 0);
  EXPECT_EQ(log.Count(spdlog::level::err, "native-scene: recording not written"), 1);
}

}  // namespace
}  // namespace sorvane::native_scene::test
