// Scene recordings: the three files' byte layout as an outside reader sees
// it, the frame stride, the pending ranges' page test, the item JSON and the
// writer's failure reporting.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "capture/draw_completion.h"
#include "capture/recording_state.h"
#include "capture/render_state_notes.h"
#include "diagnostics_fixture.h"
#include "qel_test/log_capture.h"

namespace sorvane::native_scene::test {
namespace {

// Drives the recorder from start to finished files: BeginRecording starts a run, draws and frames
// are added, and WriteRecording saves them under a base path. The tests reach the recorder's one
// shared RecordingState directly, filling or reading its draws, buffers, frames and pending ranges
// while holding its mutex. Small Python scripts then parse the saved files, so the expected layout
// is stated apart from the C++ types. Guest memory from the base fixture backs the tests that
// capture or copy from it.
constexpr std::uint32_t kData = 0x40000000;  // one committed 64 KiB page
constexpr std::uint32_t kPage = 0x10000;

class SceneRecordingTest : public DiagnosticsTest {
 protected:
  void TearDown() override {
    ResetRenderStateNotesForTesting();
    DiagnosticsTest::TearDown();
  }
  static RecordingState& state() { return GetRecordingState(); }
  std::string Base() const { return (root_.path() / "rec").string(); }
  // Appends a draw straight to the shared state, without the capture code. Word 1775 holds a
  // buffer index: all ones, read as -1, stands for none, while the zero left by fill would name
  // buffer 0. The mutex is taken here, so callers must not hold it.
  static void AddDraw(std::uint32_t frame, std::uint32_t kind) {
    auto record = std::make_unique<DrawRecord>();
    record->fill(0);
    (*record)[0] = frame;
    (*record)[1] = kind;
    (*record)[1775] = 0xFFFFFFFFu;
    (*record)[1776] = 0xFFFFFFFFu;
    std::lock_guard lock(state().mutex);
    state().draws.push_back(std::move(record));
  }
};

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
    std::lock_guard lock(state().mutex);
    DrawRecord& r = *state().draws[0];
    // Indexes count 32-bit words and the script reads byte offsets, so r[1314] is read at 5256. A
    // record takes 7108 bytes in the file, which is 1777 words, so 1776 is the last index.
    r[2] = 0x80000001u;   // 8: pass target
    r[30] = 0x11223344u;  // 120: r4
    r[1314] = 0x21;       // 5256: pass mask
    r[1775] = 1;          // 7100
    r[1776] = 0xFFFFFFFFu;
    RecordedBuffer b;
    b.first_address = 0x40001000;
    b.second_address = 0x40002000;
    b.tag = 0x0123456789ABCDEFull;
    b.first = {1, 2, 3, 4, 5};
    b.second = {9, 8};
    state().buffers.push_back(b);
    RecordedBuffer c;
    c.first_address = 0x40003000;
    c.tag = 7ull << 32 | 0x40003000;
    c.first = {0xAA};
    state().buffers.push_back(c);
    state().total_bytes = 8;
  }
  AddDraw(8, 1);
  WriteRecording(root_.path(), "rec");
  // A buffer entry starts with 24 bytes, two 4-byte addresses, the 8-byte tag and two 4-byte
  // lengths, followed by the first data and then the second. The file holds no entry count, so the
  // script walks by the lengths to the end: the first entry takes 24 + 5 + 2 = 31 bytes and the
  // next starts at 39.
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
  std::lock_guard lock(state().mutex);
  EXPECT_TRUE(state().draws.empty());
  EXPECT_TRUE(state().buffers.empty());
  EXPECT_EQ(state().total_bytes, 0u);
}

// A stride of zero or below records every frame. With stride 3, frames 3, 6 and 9 are kept:
// counting starts at 1 after BeginRecording, and a frame is kept when its number divides by the
// stride.
TEST_F(SceneRecordingTest, TheStrideChoosesTheRecordedFramesAndTheirIndexes) {
  ASSERT_TRUE(Commit(kData, kPage));
  NotePfxBank(membase(), 0, 0x4000, kData, kData + 0x8000);
  const float view_proj[16] = {};
  const float cam[3] = {};
  struct Case {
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
    // No WriteRecording runs between the cases, so BeginRecording itself has to clear the former
    // frames and draws and restart the count.
    BeginRecording(c.stride);
    for (std::uint64_t frame = 1; frame <= 9; ++frame) {
      // One draw a frame inside a special pass; the capture keeps those of
      // recorded frames, stamped with the recorded-frame index.
      RecordDrawIfActive(membase(), kDrawIndexed, 0, 0, 0, 0, 1);
      // Closes the frame that the draw above belongs to, so the order matters. With stride 3 the
      // draws of frames 1 and 2 are dropped and the one of frame 3 stays, with index 0.
      AdvanceRecordingFrame(100 + frame, view_proj, cam, {}, {});
    }
    std::lock_guard lock(state().mutex);
    std::vector<std::uint64_t> generations;
    for (const RecordedFrame& f : state().frames) generations.push_back(f.generation);
    EXPECT_EQ(generations, c.generations);
    std::vector<std::uint32_t> draw_frames, expected;
    for (const auto& record : state().draws) draw_frames.push_back((*record)[0]);
    for (std::size_t i = 0; i < c.generations.size(); ++i) expected.push_back(std::uint32_t(i));
    EXPECT_EQ(draw_frames, expected);
  }
}

TEST_F(SceneRecordingTest, APendingRangeOverAnUncommittedPageIsNotCopied) {
  ASSERT_TRUE(Commit(kData, kPage));
  // Gives each word its own value, so that a copy from a wrong offset fails the comparison below.
  for (std::uint32_t i = 0; i < kPage; i += 4) guest_.Write32(kData + i, 0xC0DE0000 + i);
  BeginRecording(1);
  AddDraw(5, 2);
  AddDraw(5, 2);
  AddDraw(5, 2);
  {
    std::lock_guard lock(state().mutex);
    state().vertex_refs_2d.push_back({kData + 0x100, 64, 0});
    // Starts 32 bytes before the end of the only committed page, so its other 32 bytes lie in the
    // next one. The whole range is dropped, not cut short, and its draw keeps the all-ones index.
    state().vertex_refs_2d.push_back({kData + kPage - 32, 64, 1});  // runs past the page
    state().vertex_refs_2d.push_back({kData, 64, 9});               // no such draw
  }
  CopyRecordingPendingRanges(membase());
  std::lock_guard lock(state().mutex);
  ASSERT_EQ(state().buffers.size(), 1u);
  const RecordedBuffer& b = state().buffers[0];
  EXPECT_EQ(b.first_address, kData + 0x100);
  // The tag carries the draw's frame above the range's address, here 0x540000100.
  EXPECT_EQ(b.tag, (5ull << 32) | (kData + 0x100));
  ASSERT_EQ(b.first.size(), 64u);
  EXPECT_EQ(std::memcmp(b.first.data(), membase() + kData + 0x100, 64), 0);
  EXPECT_EQ((*state().draws[0])[1775], 0u);
  EXPECT_EQ((*state().draws[1])[1775], 0xFFFFFFFFu);
  EXPECT_EQ(state().total_bytes, 64u);
  EXPECT_TRUE(state().vertex_refs_2d.empty());
}

TEST_F(SceneRecordingTest, FramesAndItemsAreJsonWithTheKeysInOrder) {
  DrawItem item;
  item.mesh = 0xABC;
  item.ctx = 0x82001230;
  item.fp = 0xFEDCBA9876543210ull;
  item.diffuse_fetch[1] = 0x1F00;
  item.stride = 32;
  item.fam = 3;
  // Floats are written with six significant digits and no trailing zeros: 1234567 becomes
  // 1.23457e+06 and -2.0 becomes -2. A reader may therefore not get the exact value back.
  item.world[0] = 1234567.0f;
  item.world[1] = 0.0000001f;
  item.world[2] = 0.5f;
  item.draws = {{4, 0, 6, 30}, {6, 1, 2, 3}};
  DrawItem bare;  // no palette, no draws
  float view_proj[16] = {};
  view_proj[0] = 1234567.0f;
  const float cam[3] = {1.5f, -2.0f, 3.0f};
  BeginRecording(1);
  // The first list lands in dynitems and the second in items; their lengths, one and two, would
  // reveal a swap.
  AdvanceRecordingFrame(42, view_proj, cam, {item}, {item, bare});
  WriteRecording(root_.path(), "rec");
  const std::string text = qel::test::TempDir::ReadFile(Base() + ".scene.jsonl");
  EXPECT_NE(text.find("{\"generation\":42,\"cam\":[1.5,-2,3],\"view_proj\":[1.23457e+06,0,"),
            std::string::npos);
  EXPECT_NE(text.find("\"world\":[1.23457e+06,1e-07,0.5,0"), std::string::npos);
  // object_pairs_hook turns JSON objects into lists of pairs, which keeps the key order visible
  // and makes dict() necessary before a lookup. One frame must be one line without spaces that
  // ends in a newline, hence two parts with an empty last one.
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
  BeginRecording(1);
  AddDraw(0, 0);
  WriteRecording(root_.path(), "rec");
  EXPECT_EQ(log.Count(spdlog::level::err, "cannot write " + Base() + ".scene.jsonl"), 1);
  EXPECT_TRUE(
      log.Contains("native-scene: recording written (1 draws, 0 frames, 0 buffers 0 MiB) "
                   "-> " +
                   Base() + ".draws.bin/.buffers.bin"));
  // One bad path does not stop the other files: this one is complete, with its magic and one
  // record.
  EXPECT_EQ(std::filesystem::file_size(Base() + ".draws.bin"), 8u + 7108u);

  // No folder at all: every file is named, nothing claims success.
  log.Clear();
  BeginRecording(1);
  WriteRecording(root_.path() / "missing", "rec");
  EXPECT_EQ(log.Count(spdlog::level::err, "cannot write"), 3);
  EXPECT_EQ(log.Count("recording written"), 0);
  EXPECT_EQ(log.Count(spdlog::level::err, "native-scene: recording not written"), 1);
}

}  // namespace
}  // namespace sorvane::native_scene::test
