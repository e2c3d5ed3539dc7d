// The rotation timing CSV in the fake host's log folder (header once and
// again after emptying, rows only for tracked sides, the spine fallback,
// nothing while off or without a map) and the roomscale offset's lean
// zone, follow clamp and length limit.

#include "vr/body/rotation_timing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_host.h"
#include "qel_test/host_process.h"
#include "qel_test/scoped_setting.h"
#include "vr/body/body_settings.h"

namespace sorvane::vr::body_ik {
namespace {

// Checks the text that the timing writer appends to its CSV and the vector that the roomscale
// offset computes. The CSV tests share a fixture holding one set of inputs; each pass hands them
// to the writer, and the file is then read back and split into fields. Tests change a tracked
// hand, the map or the flag between passes to see which rows appear. The offset test needs no
// file: it runs a table of head positions, then one case with a turned anchor and a scaled model.
std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, ',')) fields.push_back(field);
  // getline yields nothing after a final comma, so the empty last field is added here; "a,b,"
  // gives three fields, and the column count stays right when a row ends empty.
  if (!line.empty() && line.back() == ',') fields.emplace_back();
  return fields;
}

class RotationTimingCsvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::int32_t s : {13, 9}) {
      table_.palette[s] = kIdentityMatrix;
      table_.palette[s].m[1] = 0.5f;  // r01
      table_.palette_valid[s] = 1;
      table_.bones[s].valid = 1;
      // The centroid's x is the bone's own index, so the row shows which shoulder was read: 13 for
      // side 0, 9 for side 1.
      table_.bones[s].world_centroid[0] = static_cast<float>(s);
    }
    map_.valid = true;
    map_.sides[0].chain[0] = 13;
    map_.sides[1].chain[0] = 9;
    map_.sides[0].valid = map_.sides[1].valid = true;
    snapshot_.leftHandValid = true;
    snapshot_.rightHandValid = true;
    // The hand is offset on x and the anchor on y, so their product (0.25, 2, 0) shows that both
    // went into the target.
    snapshot_.leftHandPose.m[12] = 0.25f;
    snapshot_.trackingSequence = 42;
    snapshot_.headAgeMicros = -3;
    anchor_.m[13] = 2.0f;
  }

  std::filesystem::path File() const { return host_.log_folder() / kRotationTimingCsvName; }

  std::vector<std::string> Lines() const {
    // Binary mode with a split on '\n' alone keeps any '\r' in the line, where the first test
    // looks for it.
    std::ifstream in(File(), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  void Pass() { WriteRotationTimingCsv(table_, snapshot_, anchor_, map_, 0x40E00000); }

  test::FakeHost host_;
  qel::test::ScopedScalar<bool> on_{FLAGS_sorvane_vr_rotation_timing_diag_storage_(), true};
  BoneSampleTable table_;
  ArmChainMap map_;
  TrackingSnapshot snapshot_;
  Matrix anchor_ = kIdentityMatrix;
};

TEST_F(RotationTimingCsvTest, HeaderOnceAndRowsForTrackedSides) {
  Pass();
  snapshot_.rightHandValid = false;
  Pass();
  std::vector<std::string> lines = Lines();
  // The header, two rows from the first pass and one from the second, whose right hand is
  // untracked.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], kRotationTimingCsvHeader);
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(Split(line).size(), 55u);
    EXPECT_EQ(line.find('"'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
  const std::vector<std::string> left = Split(lines[1]);
  // The fake host's clock is in nanoseconds and the column in microseconds.
  EXPECT_EQ(left[0], std::to_string(test::FakeHost::kStartNs / 1000));
  EXPECT_EQ(left[1], std::to_string(0x40E00000u));
  EXPECT_EQ(left[2], "0");
  EXPECT_EQ(left[3], "42");
  EXPECT_EQ(left[4], "-3");
  EXPECT_EQ(left[7], "0.25");
  EXPECT_EQ(left[10], "0.25");  // target = controller · anchor
  EXPECT_EQ(left[11], "2");
  EXPECT_EQ(left[14], "2");  // anchor_y
  // spine3 without bone 5 is the identity; the shoulder's r01 and centroid.
  const std::vector<std::string> spine(left.begin() + 34, left.begin() + 43);
  EXPECT_EQ(spine, (std::vector<std::string>{"1", "0", "0", "0", "1", "0", "0", "0", "1"}));
  EXPECT_EQ(left[44], "0.5");
  EXPECT_EQ(left[52], "13");
  EXPECT_EQ(Split(lines[2])[2], "1");
  EXPECT_EQ(Split(lines[2])[52], "9");
  EXPECT_EQ(Split(lines[3])[2], "0");

  // Python's csv module reads 55 fields in every row.
  const qel::test::ProcessResult read = qel::test::RunProcess(
      "/usr/bin/python3", {"-c",
                           "import csv, sys\n"
                           "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
                           "print(len(rows), sorted(set(len(r) for r in rows)))\n",
                           File().string()});
  EXPECT_EQ(read.exit_code, 0) << read.output;
  // Four rows, and a set of row lengths with 55 as its single member.
  EXPECT_EQ(read.output, "4 [55]\n");

  // Emptied between passes: the header again.
  std::ofstream(File(), std::ios::trunc).close();
  Pass();
  lines = Lines();
  // The right hand is still untracked, so one row follows the header.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kRotationTimingCsvHeader);
}

TEST_F(RotationTimingCsvTest, NothingWhileOffOrWithoutAMap) {
  {
    // The override ends with this block, so the next pass runs with the flag on and is stopped by
    // the invalid map alone.
    qel::test::ScopedScalar<bool> off(FLAGS_sorvane_vr_rotation_timing_diag_storage_(), false);
    Pass();
  }
  map_.valid = false;
  Pass();
  EXPECT_FALSE(std::filesystem::exists(File()));

  // Both hands untracked: the header only.
  map_.valid = true;
  snapshot_.leftHandValid = snapshot_.rightHandValid = false;
  Pass();
  EXPECT_EQ(Lines(), std::vector<std::string>{kRotationTimingCsvHeader});
}

TEST(RoomscaleOffsetTest, LeanZoneFollowAndLimit) {
  BoneSampleTable table;
  table.height = 1.0f;
  Matrix anchor = kIdentityMatrix;
  TrackingSnapshot snapshot;
  snapshot.worldScale = 1.0f;
  qel::test::ScopedScalar<bool> body(FLAGS_sorvane_vr_roomscale_body_storage_(), true);
  qel::test::ScopedScalar<double> radius(FLAGS_sorvane_vr_roomscale_lean_radius_storage_(), 0.11);

  struct Row {
    const char* name;
    float head_x, head_z;
    double follow;
    bool ok;
    // The distance past the 0.11 radius times the follow, which is capped at 1.5, then cut to the
    // limit: (0.21 - 0.11) * 1.5 = 0.15, while 3.0 - 0.11 = 2.89 becomes 1.25.
    float want_length;  // along the head's direction
  };
  const Row rows[] = {
      {"0.21 m out moves 0.1", 0.21f, 0.0f, 1.0, true, 0.1f},
      {"diagonal 0.21 m out", 0.21f * 0.6f, 0.21f * 0.8f, 1.0, true, 0.1f},
      {"follow 2.0 acts as 1.5", 0.21f, 0.0f, 2.0, true, 0.15f},
      {"follow 0 gives none", 0.21f, 0.0f, 0.0, false, 0.0f},
      {"on the radius gives none", 0.11f, 0.0f, 1.0, false, 0.0f},
      {"beyond the limit is shortened", 3.0f, 0.0f, 1.0, true, 1.25f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::ScopedScalar<double> follow(FLAGS_sorvane_vr_roomscale_follow_storage_(),
                                           row.follow);
    snapshot.headPose.m[12] = row.head_x;
    snapshot.headPose.m[14] = row.head_z;
    // Filled with 7 so that a component the call leaves unwritten, such as the zero y, fails the
    // checks below.
    float offset[3] = {7, 7, 7};
    ASSERT_EQ(ComputeRoomscaleOffset(table, snapshot, anchor, offset), row.ok);
    if (!row.ok) continue;
    const float d = std::hypot(row.head_x, row.head_z);
    // The head's unit direction times the length: the diagonal row gives 0.6 * 0.1 = 0.06 on x and
    // 0.08 on z.
    EXPECT_NEAR(offset[0], row.head_x / d * row.want_length, 1e-5f);
    EXPECT_NEAR(offset[1], 0.0f, 1e-6f);
    EXPECT_NEAR(offset[2], row.head_z / d * row.want_length, 1e-5f);
  }

  // The anchor turns the move into the world, the world inverse into the
  // model: a quarter turn about y, and a model scaled by 2.
  qel::test::ScopedScalar<double> follow(FLAGS_sorvane_vr_roomscale_follow_storage_(), 1.0);
  // The x row is (0, 0, -1), so a move of 0.1 along x becomes -0.1 along z, and the inverse scale
  // of 0.5 makes it -0.05. The translation of 5 must not show in the result, since the offset is a
  // direction and not a point.
  anchor = {{0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 5, 5, 5, 1}};
  table.world_inverse = {{0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1}};
  snapshot.headPose.m[12] = 0.21f;
  snapshot.headPose.m[14] = 0.0f;
  float offset[3];
  ASSERT_TRUE(ComputeRoomscaleOffset(table, snapshot, anchor, offset));
  EXPECT_NEAR(offset[0], 0.0f, 1e-6f);
  EXPECT_NEAR(offset[2], -0.05f, 1e-6f);

  // The same inputs succeeded just above, so the flag alone makes this call return false.
  qel::test::ScopedScalar<bool> off(FLAGS_sorvane_vr_roomscale_body_storage_(), false);
  EXPECT_FALSE(ComputeRoomscaleOffset(table, snapshot, anchor, offset));
}

}  // namespace
}  // namespace sorvane::vr::body_ik
