// The scene ring and its dump: the header-only file of an empty ring, one
// file for two requests, the newest 2400 frames, the F, S and I lines in
// their exact format, and an unopenable folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "capture/hooks/scene_switch.h"
#include "qel_test/host_process.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "renderer/renderer_state.h"
#include "renderer/scene/scene_ring.h"

namespace sorvane::native_scene {
namespace {

constexpr const char* kHeader =
    "kind,frame,ctx,mesh,diffuse,lightmap,vb,spec,macro,decal_art,wnormal,indices,drawn,env_fam,"
    "char_fam,flags,route,fp_diffuse,fp_lightmap,fp_macro,fp_decal";

// A test starts with a reset renderer, no pending dump request and the ring setting on, and gives
// MaybeDumpSceneRing a folder inside its own temporary directory.
class SceneRingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetRendererStateForTesting();
    // Called for its side effect: a request still pending here would make the test's first
    // MaybeDumpSceneRing write a file it did not ask for.
    TakeSceneRingDumpRequest();
  }
  void TearDown() override {
    ResetRendererStateForTesting();
    TakeSceneRingDumpRequest();
  }
  std::vector<std::filesystem::path> Files() const {
    std::vector<std::filesystem::path> files;
    // directory_iterator throws on a missing path, and the fixture itself does not create logs_.
    if (!std::filesystem::exists(logs_)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(logs_))
      files.push_back(entry.path());
    return files;
  }
  // Leaves the ring as it is but removes the file it has read, so the one-file check also holds
  // for a second call in the same test.
  std::vector<std::string> DumpLines() {
    RequestSceneRingDump();
    MaybeDumpSceneRing(logs_);
    const auto files = Files();
    EXPECT_EQ(files.size(), 1u);
    std::vector<std::string> lines;
    // EXPECT_EQ above does not stop the function, so files[0] needs this guard.
    if (files.empty()) return lines;
    std::istringstream in(qel::test::TempDir::ReadFile(files[0]));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::filesystem::remove(files[0]);
    return lines;
  }

  // Declared before logs_, whose initialiser reads it; members are initialised in declaration
  // order.
  qel::test::TempDir dir_;
  std::filesystem::path logs_ = dir_ / "logs";
  qel::test::ScopedSetting ring_{"sorvane_native_render_scene_ring", "true"};
};

TEST_F(SceneRingTest, AnEmptyRingWritesTheHeaderOnceForTwoRequests) {
  qel::test::LogCapture log;
  RequestSceneRingDump();
  // Both requests are raised before either is served and count as one: the first
  // MaybeDumpSceneRing writes the file, the second finds nothing to do.
  RequestSceneRingDump();
  MaybeDumpSceneRing(logs_);
  MaybeDumpSceneRing(logs_);
  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().rfind("scene_ring_", 0), 0u);
  EXPECT_EQ(files[0].extension(), ".csv");
  EXPECT_EQ(qel::test::TempDir::ReadFile(files[0]), std::string(kHeader) + "\n");
  EXPECT_EQ(log.Count("native-scene ring: wrote 0 frames -> "), 1);
}

TEST_F(SceneRingTest, TheRingKeepsTheNewest2400Frames) {
  FrameScene scene;
  // 3000 frames into 2400 places push out the first 600, so frame 601 becomes the oldest.
  for (std::uint64_t f = 1; f <= 3000; ++f) RecordSceneRingFrame(scene, f, false, 0, false);
  ASSERT_EQ(SceneRing().size(), kSceneRingFrames);
  EXPECT_EQ(SceneRing().front().frame, 601u);
  const std::vector<std::string> lines = DumpLines();
  // A frame without items takes an F and an S line: 1 + 2 * 2400 = 4801 lines, oldest frame first.
  ASSERT_EQ(lines.size(), 1u + 2u * 2400u);
  EXPECT_EQ(lines[1].rfind("F,601,", 0), 0u);
  EXPECT_EQ(lines.back().rfind("S,3000,", 0), 0u);
  // With the setting off nothing more is kept.
  qel::test::ScopedSetting off("sorvane_native_render_scene_ring", "false");
  RecordSceneRingFrame(scene, 3001, false, 0, false);
  EXPECT_EQ(SceneRing().back().frame, 3000u);
}

TEST_F(SceneRingTest, FrameBlockAndItemLinesHaveTheirExactFormat) {
  FrameScene empty;
  empty.cam[0] = 1.25f;
  empty.shadow_rows[0][1] = 0.5f;
  // 70000 is above what the field can show: the F line below expects 65535.
  RecordSceneRingFrame(empty, 7, true, 70000, true);
  FrameScene scene;
  DrawItem item;
  item.ctx = 0x4000;
  item.mesh = 0x82000010;
  item.diffuse = 0xAB;
  item.ib_count = 36;
  item.env_kind = 5;
  item.fam = 2;
  scene.items.push_back(item);
  RecordSceneRingFrame(scene, 8, false, 3, false);
  SceneRingItem* row = SceneRingRow(scene.items[0]);
  ASSERT_NE(row, nullptr);
  row->drawn = 2;
  row->fp_diffuse = 0x0123456789ABCDEFull;
  EXPECT_EQ(SceneRingRow(item), nullptr);  // a copy, not an item of the scene

  const std::vector<std::string> lines = DumpLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], kHeader);
  EXPECT_EQ(lines[1],
            "F,7,cam,1.25,0.00,0.00,items,0,fog,0.00000,0.0000,1.000,0.0000,0.0000,0.0000,fam,"
            "0.3435,0.0200,1.0000,0.4500,sky,165.0,shadow,0,atlas,1,65535,nsm,1");
  // The prefix holds the first two of the block's 48 values, 0 and shadow_rows[0][1]; the loop
  // adds the other 46.
  std::string block = "S,7,0,0.5";
  for (int i = 2; i < 48; ++i) block += ",0";
  EXPECT_EQ(lines[2], block);
  EXPECT_EQ(lines[3].rfind("F,8,", 0), 0u);
  EXPECT_NE(lines[3].find(",items,1,"), std::string::npos);
  EXPECT_EQ(lines[5],
            "I,8,00004000,82000010,000000AB,00000000,00000000,00000000,00000000,00000000,"
            "00000000,36,2,5,2,0,0,0123456789ABCDEF,0000000000000000,0000000000000000,"
            "0000000000000000");
}

// Python's csv module reads the dump back: the header and item lines of 21
// fields, the frame lines of 29 and the scene blocks of 50.
TEST_F(SceneRingTest, PythonsCsvReadsTheDumpBack) {
  FrameScene scene;
  DrawItem item;
  item.ctx = 0x4000;
  item.mesh = 0x82000010;
  scene.items.push_back(item);
  RecordSceneRingFrame(FrameScene{}, 7, true, 70000, true);
  RecordSceneRingFrame(scene, 8, false, 3, false);
  RequestSceneRingDump();
  MaybeDumpSceneRing(logs_);
  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  // Prints the first field and the field count of each row; csv.reader accepts rows of unequal
  // length.
  const std::string program = R"(
import csv, sys
rows = list(csv.reader(open(sys.argv[1], newline='')))
print(' '.join('%s:%d' % (r[0], len(r)) for r in rows))
)";
  const qel::test::ProcessResult result =
      qel::test::RunProcess("/usr/bin/python3", {"-c", program, files[0].string()});
  EXPECT_EQ(result.exit_code, 0) << result.output;
  EXPECT_EQ(result.output, "kind:21 F:29 S:50 F:29 S:50 I:21\n");
}

TEST_F(SceneRingTest, AnUnopenableFolderWarnsAndDropsTheRequest) {
  qel::test::LogCapture log;
  // A plain file takes the folder's name, so no dump file can be opened beneath it.
  dir_.WriteFile("logs", "not a folder");
  RequestSceneRingDump();
  MaybeDumpSceneRing(logs_);
  EXPECT_EQ(log.Count(spdlog::level::warn, "native-scene ring: cannot open "), 1);
  // The failed dump has used up the request, so later frames do not try again.
  EXPECT_FALSE(TakeSceneRingDumpRequest());
}

}  // namespace
}  // namespace sorvane::native_scene
