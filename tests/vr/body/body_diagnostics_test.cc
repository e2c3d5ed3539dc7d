// The body's diagnostics files in the fake host's folder: the health line's
// rate, fields and formats, appended across runs and raced by two threads;
// the rig file's gates, role and bone lines, neighbour ranking and strong
// edges; the arm IK file's rate, chain lines and part slots; a folder that
// cannot be made; and both files of the synthetic rig against their golden
// texts.

#include "vr/body/body_diagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "fake_host.h"
#include "guest_matrices.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/scoped_working_folder.h"
#include "qel_test/temp_dir.h"
#include "skater_rig.h"
#include "vr/body/body_state.h"
#include "vr/body/bone_sample_table.h"
#include "vr/body/guest_pass.h"
#include "vr/body/skater_samples.h"

namespace sorvane::vr::body_ik {
namespace {

constexpr std::uint32_t kEntity = 0x40E00000;
constexpr std::int64_t kMs = 1'000'000;

// Binary mode keeps the line ends as they were written, so golden texts compare byte for byte. A
// missing file reads as an empty string, which ExpectGolden counts on to notice a file that was
// never written.
std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// getline drops the line feed and adds no entry for the one that ends the file, so the size is the
// number of lines written. A missing file gives an empty list, and tests that index the result
// assert its size first.
std::vector<std::string> Lines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The lines from the one equal to `first` up to the next empty one.
std::vector<std::string> Section(const std::vector<std::string>& lines, const std::string& first) {
  std::vector<std::string> out;
  // Once set, this stays set until the empty line ends the loop, so the heading itself is the
  // first entry of the result. A heading that is not found gives an empty list, and a section at
  // the end of the file needs no empty line after it.
  bool in = false;
  for (const std::string& line : lines) {
    if (line == first) in = true;
    if (!in) continue;
    if (line.empty()) break;
    out.push_back(line);
  }
  return out;
}

// The line that starts with `prefix`, empty when none does.
std::string LineStarting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    // Searching backwards from position 0 can only match at the start of the line. Callers pass a
    // bone index with a trailing space, so "9 " does not match a line for bone 90.
    if (line.rfind(prefix, 0) == 0) return line;
  }
  return {};
}

// Compares `file` with the golden text `name` kept beside the tests;
// SORVANE_UPDATE_GOLDEN=1 rewrites the golden text instead.
void ExpectGolden(const std::filesystem::path& file, const std::string& name) {
  const std::filesystem::path golden = std::filesystem::path(SORVANE_VR_BODY_GOLDEN_DIR) / name;
  const std::string actual = ReadText(file);
  // Checked before the update branch, so a file that was not written can never replace a golden
  // text with nothing.
  ASSERT_FALSE(actual.empty()) << file;
  // Only the first character is looked at: "1" rewrites, while "0", an empty value or an unset
  // variable goes on to the comparison.
  if (const char* update = std::getenv("SORVANE_UPDATE_GOLDEN"); update && *update == '1') {
    // The temporary stream is flushed and closed at the end of this statement. An update run then
    // returns without comparing.
    std::ofstream(golden, std::ios::binary | std::ios::trunc) << actual;
    return;
  }
  EXPECT_EQ(actual, ReadText(golden)) << "golden " << name;
}

// A sample on two bones. With one weight at 255 the smaller of the two is the other one, so
// Shared(3, 255, 5, 80) adds exactly 80 to the score of the pair 3 and 5.
SkinSample Shared(std::int16_t a, std::uint8_t wa, std::int16_t b, std::uint8_t wb) {
  SkinSample s;
  s.bone[0] = a;
  s.weight[0] = wa;
  s.bone[1] = b;
  s.weight[1] = wb;
  return s;
}

// Installs `calls` (a changed copy of the fake host's table) for its
// lifetime, then puts the fake host's table back.
class ScopedHostCalls {
 public:
  // The tests declare their changed table before this object, so the table is destroyed only after
  // the destructor has put the old one back. Keep that order when adding a test.
  explicit ScopedHostCalls(const HostCalls* calls) { SetHostCallsForTesting(calls); }
  ~ScopedHostCalls() { SetHostCallsForTesting(fake_); }
  // A copy would put the fake table back when it was destroyed, while the first object still
  // counts on its own table being installed.
  ScopedHostCalls(const ScopedHostCalls&) = delete;
  ScopedHostCalls& operator=(const ScopedHostCalls&) = delete;

 private:
  // Member initialisers run before the constructor body, so this takes the address of the table in
  // force before the swap. Set after SetHostCallsForTesting, it would name the changed table and
  // the destructor would restore nothing.
  const HostCalls* fake_ = &Host();
};

// Base of the file tests. The counters and the writers' gates outlive a single test, so they are
// reset on both sides of each one; tests also call the same reset midway to stand for a new run of
// the program.
class BodyDiagnosticsTest : public testing::Test {
 protected:
  void SetUp() override { ResetBodyStateForTesting(); }
  void TearDown() override { ResetBodyStateForTesting(); }

  std::filesystem::path File(const char* name) const { return host_.log_folder() / name; }

  test::FakeHost host_;
};

// --- The health line.

TEST_F(BodyDiagnosticsTest, HealthLineHoldsTheCountersInOrderAndTheSnapshot) {
  GuestPassCounters& c = GuestCounters();
  std::uint64_t n = 0;
  // Each counter gets its own multiple of 11, from 11 for hooks to 165 for patched_bones, in the
  // order the line prints them. Two swapped or repeated fields therefore change the text.
  for (auto* counter :
       {&c.hooks, &c.invalid, &c.tracking_inactive, &c.owner_direct, &c.owner_fallback,
        &c.owner_fail, &c.selection_fail, &c.sample_fail, &c.frame_fail, &c.anchor_fail,
        &c.published, &c.ik_attempts, &c.left_hand, &c.right_hand, &c.patched_bones}) {
    counter->store(++n * 11);
  }
  GuestPassDiagnostics& d = GuestDiagnostics();
  // Both ids are printed in lower-case hex without padding: 0x40E0ABC0 becomes 0x40e0abc0 and 0xA
  // becomes 0xa.
  d.owner = 0x40E0ABC0;
  d.entity = 0xA;
  d.tracking = 1;
  d.authored = 0;
  d.fp = 1;
  d.ik = 0;

  const struct {
    std::int32_t millimetres;
    const char* shown;
  } kHeights[] = {{1700, "1.7"}, {1234, "1.234"}, {0, "0"}, {1, "0.001"}, {100000000, "100000"}};
  std::vector<std::string> heights;
  for (const auto& h : kHeights) {
    // The height is kept in whole millimetres and shown in metres without trailing zeros: 1700
    // gives 1.7, 1 gives 0.001, and 100000000 gives 100000 rather than an exponent form.
    d.height = h.millimetres;
    WriteFirstPersonDiagLine();
    // Without a full second between calls the rate gate would hold back all heights after the
    // first.
    host_.AdvanceNs(1000 * kMs);
    heights.push_back(h.shown);
  }
  const std::vector<std::string> lines = Lines(File(kFirstPersonDiagName));
  ASSERT_EQ(lines.size(), std::size(kHeights));
  EXPECT_EQ(lines[0],
            "[BODY] hooks=11 invalid=22 tracking_inactive=33 owner_direct=44 owner_fallback=55 "
            "owner_fail=66 selection_fail=77 sample_fail=88 frame_fail=99 anchor_fail=110 "
            "published=121 ik_attempts=132 left_hand=143 right_hand=154 patched_bones=165 "
            "owner=0x40e0abc0 entity=0xa tracking=1 authored=0 fp=1 ik=0 height=1.7");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    // The field name is part of the suffix, so the whole value has to match and not just its last
    // digits.
    EXPECT_TRUE(lines[i].ends_with(" height=" + heights[i])) << lines[i];
  }
}

TEST_F(BodyDiagnosticsTest, HealthLineAtMostOncePerSecondAppendedAcrossRuns) {
  const std::filesystem::path file = File(kFirstPersonDiagName);
  WriteFirstPersonDiagLine();
  // One millisecond short of the interval, so the next call must write nothing.
  host_.AdvanceNs(999 * kMs);
  WriteFirstPersonDiagLine();
  EXPECT_EQ(Lines(file).size(), 1u);
  host_.AdvanceNs(1 * kMs);  // 1000 ms after the first
  WriteFirstPersonDiagLine();
  EXPECT_EQ(Lines(file).size(), 2u);
  // The second line has started a new interval, so a call at the same instant is held back again.
  WriteFirstPersonDiagLine();
  EXPECT_EQ(Lines(file).size(), 2u);

  // A new run appends to the lines of the last.
  ResetBodyStateForTesting();
  // The clock has not moved since the last line, so a third line can appear only because the reset
  // cleared the gate. The value 7 tells the new run's line from the older ones, which show 0.
  GuestCounters().hooks = 7;
  WriteFirstPersonDiagLine();
  const std::vector<std::string> lines = Lines(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("[BODY] hooks=0 "));
  EXPECT_TRUE(lines[2].starts_with("[BODY] hooks=7 "));
}

// Both threads read the clock together, so both test the last line's time
// before either replaces it: only one may win.
std::atomic<int> clock_arrivals{0};
// At namespace scope because the clock function in the test is a lambda without captures. It
// stands still during a round, so both threads see the same time.
std::atomic<std::int64_t> race_now_ns{test::FakeHost::kStartNs};

TEST_F(BodyDiagnosticsTest, TwoThreadsRacingInOneSecondWriteOneLine) {
  HostCalls calls = Host();
  calls.steady_clock_ns = [] {
    // A meeting point: the first thread to read the clock spins until the second arrives. It
    // counts reads, not threads, and it would spin forever if one of the two calls never read the
    // clock.
    clock_arrivals.fetch_add(1);
    while (clock_arrivals.load() < 2) std::this_thread::yield();
    return race_now_ns.load();
  };
  const ScopedHostCalls installed(&calls);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    // Cleared while no thread is running. Left at 2 from the round before, it would let the first
    // thread through without waiting.
    clock_arrivals.store(0);
    std::thread a(WriteFirstPersonDiagLine);
    std::thread b(WriteFirstPersonDiagLine);
    a.join();
    b.join();
    // The file is appended to, so after round 0 it holds 1 line and after round 49 it holds 50.
    // One more means both threads won a round, one fewer means neither did.
    EXPECT_EQ(Lines(File(kFirstPersonDiagName)).size(), static_cast<std::size_t>(round + 1));
    // Moves a full second on so that the gate is open again for the next round.
    race_now_ns.fetch_add(1000 * kMs);
  }
}

// --- The rig file over a hand-made table and store.

class RigFileTest : public BodyDiagnosticsTest {
 protected:
  // Source bones in list order; 9 has no valid centroid, 7 a refused
  // palette entry.
  static constexpr std::int32_t kList[] = {3, 7, 5, 9, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

  void SetUp() override {
    BodyDiagnosticsTest::SetUp();
    // These values set the normalised positions: the centroid less (median_x, min_y, median_z),
    // divided by the height. Bone 3 at (0.75, 1.5, 0.5) gives (0.5/2, 1/2, 1/2) = (0.25, 0.5,
    // 0.5), exact in binary, so the printed text is exact too.
    table_->height = 2.0f;
    table_->min_y = 0.5f;
    table_->median_x = 0.25f;
    table_->median_z = -0.5f;
    table_->median_valid = 1;
    for (const std::int32_t b : kList) {
      BoneStats& s = table_->bones[b];
      s.valid = b != 9;
      s.mass = 100.0f + static_cast<float>(b);
      s.model_centroid[0] = 0.01f * static_cast<float>(b);
      s.model_centroid[1] = 1.0f;
      s.model_centroid[2] = 0.0f;
      table_->palette[b] = kIdentityMatrix;
      // Translations of (b, 2b, -b) tell the three printed columns apart: bone 3 shows 3 6 -3.
      table_->palette[b].m[12] = static_cast<float>(b);
      table_->palette[b].m[13] = 2.0f * static_cast<float>(b);
      table_->palette[b].m[14] = -static_cast<float>(b);
      table_->palette_valid[b] = b != 7;
    }
    table_->bones[3].model_centroid[0] = 0.75f;
    table_->bones[3].model_centroid[1] = 1.5f;
    table_->bones[3].model_centroid[2] = 0.5f;
    // The order of this list is the order of the bone lines and settles ties between neighbours.
    // It is deliberately not sorted: 7 comes before 5.
    for (std::size_t i = 0; i < std::size(kList); ++i) {
      store_->source_bones[i] = static_cast<std::uint16_t>(kList[i]);
    }
    store_->source_bone_count = static_cast<std::uint32_t>(std::size(kList));
    // Bone 3 shares with ten bones (ties among 5, 11, 16 and 7, 14), 12
    // just below the edge weight and 13 at it; 9 shares too but is not a
    // valid bone; 19 and 20 share more than the clamp.
    const struct {
      std::int16_t other;
      std::uint8_t weight;
    } kHub[] = {{7, 50},  {5, 80},   {11, 80}, {12, 63}, {13, 64}, {14, 50},
                {15, 200}, {16, 80}, {17, 10}, {18, 5},  {9, 255}};
    // Bone 3 always weighs 255 here, so each pair's score is simply the weight in the table.
    for (const auto& h : kHub) store_->samples.push_back(Shared(3, 255, h.other, h.weight));
    // 300 samples of 255 sum to 76500, above the 65535 the file shows at most. With the eleven
    // samples before them they make the 311 in the header.
    for (int i = 0; i < 300; ++i) store_->samples.push_back(Shared(19, 255, 20, 255));
    detected_.bone[0] = 3;
    detected_.bone[1] = 13;
    resolved_.bone[0] = 3;
    resolved_.bone[1] = -1;
    resolved_.bone[2] = 600;  // beyond the table
    resolved_.bone[3] = 9;    // no valid centroid
  }

  void Write(std::uint32_t votes, std::uint32_t entity = kEntity) {
    WriteRigHierarchyDiagnosticFrom(*table_, detected_, resolved_, entity, *store_, votes);
  }

  std::unique_ptr<BoneSampleTable> table_ = std::make_unique<BoneSampleTable>();
  std::unique_ptr<SkaterSampleStore> store_ = std::make_unique<SkaterSampleStore>();
  BodyRoleMap detected_;
  BodyRoleMap resolved_;
};

TEST_F(RigFileTest, WrittenFromTheTenthVoteFrameWithMediansOncePerProcess) {
  const std::filesystem::path file = File(kRigHierarchyName);
  // Nine vote frames are one too few. Neither this refusal nor the one for missing medians uses up
  // the single write per process, since the third call still produces the file.
  Write(9);
  EXPECT_FALSE(std::filesystem::exists(file));
  table_->median_valid = 0;
  Write(10);
  EXPECT_FALSE(std::filesystem::exists(file));
  table_->median_valid = 1;
  Write(10);
  ASSERT_TRUE(std::filesystem::exists(file));
  const std::string first = ReadText(file);
  EXPECT_TRUE(first.starts_with("Sorvane VR skater rig graph diagnostic\n"
                                "entity=0x40e00000 source_bones=14 samples=311 height=2 "
                                "center_x=0.25 center_z=-0.5\n\n"))
      << first;
  EXPECT_TRUE(first.ends_with("\nThis file is diagnostic only. Send it back so the VR arm solver "
                              "can be hard-bound to the real deforming chains.\n"));

  // Once per process: a later pass leaves it.
  Write(50, 0xBEEF);
  // The later call passed another entity, so a rewrite would have changed the header.
  EXPECT_EQ(ReadText(file), first);

  // The next run overwrites it.
  ResetBodyStateForTesting();
  // Only the first listed bone, 3, is left, which makes the second file shorter than the first and
  // shows that nothing of the old text remains.
  store_->source_bone_count = 1;
  Write(10, 0xBEEF);
  const std::string second = ReadText(file);
  EXPECT_TRUE(second.starts_with("Sorvane VR skater rig graph diagnostic\nentity=0xbeef "
                                 "source_bones=1 "))
      << second;
  EXPECT_EQ(second.find("0x40e00000"), std::string::npos);
  EXPECT_EQ(Section(Lines(file), "BONES").size(), 3u);  // the heading, its legend, bone 3
}

TEST_F(RigFileTest, RoleLinesPrintTheCentroidOnlyForAValidResolvedBone) {
  Write(10);
  const std::vector<std::string> roles =
      Section(Lines(File(kRigHierarchyName)), "ROLE_GUESSES (diagnostic only; these are NOT trusted)");
  // The heading and nine role slots, so slot i is at roles[i + 1].
  ASSERT_EQ(roles.size(), 10u);
  EXPECT_EQ(roles[1], "neck: detected=3 resolved=3 norm=(0.25,0.5,0.5) mass=103");
  EXPECT_EQ(roles[2], "left_shoulder: detected=13 resolved=-1");
  // An index beyond the bone table is printed as it stands, but no centroid or mass may be looked
  // up for it.
  EXPECT_EQ(roles[3], "left_upperarm: detected=-1 resolved=600");
  EXPECT_EQ(roles[4], "left_forearm: detected=-1 resolved=9");
  EXPECT_EQ(roles[9], "right_hand: detected=-1 resolved=-1");
}

TEST_F(RigFileTest, BoneLinesRankAtMostEightNeighboursWithTiesInListOrder) {
  Write(10);
  const std::vector<std::string> lines = Lines(File(kRigHierarchyName));
  const std::vector<std::string> bones = Section(lines, "BONES");
  // Every valid listed bone but 9, in list order.
  ASSERT_EQ(bones.size(), 2u + std::size(kList) - 1);
  EXPECT_EQ(bones[1],
            "# index local_x local_y local_z norm_x norm_y norm_z mass matrix_tx matrix_ty "
            "matrix_tz | strongest_skin_neighbors(index:score)");
  // The three ties at 80 keep their list order 5, 11, 16, and 7 comes before 14 at 50. The limit
  // of eight drops 17:10 and 18:5, and bone 9 is left out in spite of its 255.
  EXPECT_EQ(bones[2],
            "3 0.75 1.5 0.5 0.25 0.5 0.5 103 3 6 -3 | 15:200 5:80 11:80 16:80 13:64 12:63 7:50 "
            "14:50");
  // The refused palette entry shows no translation; its one neighbour is 3.
  EXPECT_TRUE(bones[3].starts_with("7 0.07 1 0 ")) << bones[3];
  EXPECT_TRUE(bones[3].ends_with(" 107 0 0 0 | 3:50")) << bones[3];
  EXPECT_TRUE(bones[4].starts_with("5 ")) << bones[4];
  EXPECT_EQ(LineStarting(bones, "9 "), "");
  // Scores are clamped; bones without shared skin list none.
  EXPECT_TRUE(LineStarting(bones, "19 ").ends_with(" | 20:65535"));
  // Each bone ranks its own neighbours, so 17 still names 3 although the limit cut 17 from the
  // line of bone 3.
  EXPECT_TRUE(LineStarting(bones, "17 ").ends_with(" | 3:10"));

  const std::vector<std::string> edges = Section(lines, "STRONG_EDGES");
  // Pair 3 and 12 misses the limit by one at 63, while 13 at 64 is in. Each pair appears once,
  // with the bone that is listed first in front.
  EXPECT_EQ(edges, (std::vector<std::string>{
                       "STRONG_EDGES",
                       "# bone_a bone_b shared_skin_score (unique pairs, score >= 64)",
                       "3 5 80", "3 11 80", "3 13 64", "3 15 200", "3 16 80", "19 20 65535"}));
}

// --- Shared skin and the arm IK file.

TEST(PairSkinWeightTest, SumsTheSmallerOfEachSamplesLargestWeights) {
  SkinSample twice = Shared(3, 100, 7, 90);
  twice.bone[2] = 3;
  twice.weight[2] = 200;  // bone 3's weight in this sample is 200
  // Worked for 3 and 7: the first sample gives min(255, 40) = 40, the second min(200, 90) = 90,
  // and the other two lack one of the bones, which makes 130.
  const std::vector<SkinSample> samples = {Shared(3, 255, 7, 40), twice, Shared(7, 255, 9, 255),
                                           Shared(3, 10, 4, 255)};
  const struct {
    std::int32_t a, b;
    std::uint32_t want;
  } kCases[] = {{3, 7, 130}, {7, 3, 130}, {7, 9, 255}, {3, 4, 10}, {3, 3, 0},
                {-1, 7, 0},  {7, -1, 0},  {4, 9, 0},   {600, 3, 0}};
  // The order of the two bones does not matter. A bone paired with itself, a negative index, an
  // index found in no sample and two bones that never share a sample all give 0.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.a << "," << c.b);
    EXPECT_EQ(PairSkinWeight(samples, c.a, c.b), c.want);
  }
  // 400 times 255 is 102000. The limit of 65535 belongs to the writers of the files, not to this
  // sum.
  const std::vector<SkinSample> many(400, Shared(1, 255, 2, 255));
  EXPECT_EQ(PairSkinWeight(many, 1, 2), 102000u);  // unclamped
}

TEST_F(BodyDiagnosticsTest, ArmChainLinesBracketOnlyTableBonesAndLinkNoneToMinusOne) {
  auto table = std::make_unique<BoneSampleTable>();
  table->palette_valid[3] = 1;
  table->bones[3].valid = 1;
  table->bones[3].mass = 120.5f;
  table->palette_valid[7] = 1;
  table->bones[7].mass = 40.0f;
  std::vector<SkinSample> samples(300, Shared(7, 255, 3, 255));
  // Bones 5 and 3 do share skin but are not next to each other in the chain, so this sample must
  // not show up in the links.
  samples.push_back(Shared(5, 255, 3, 255));
  // Seven joints make six links, one per neighbouring pair. Those that touch -1 or 600 are 0, as
  // is 7 with itself, and the last, 7 to 3, is 300 * 255 cut to 65535. In the brackets, m is
  // palette_valid and c is the bone's valid flag.
  const std::int32_t joints[kArmChainBones] = {3, -1, 5, 600, 7, 7, 3};
  std::ostringstream out;
  WriteArmChainDiagLines(out, *table, samples, "CHAIN", joints);
  EXPECT_EQ(out.str(),
            "CHAIN joints: 3[m=1,c=1,mass=120.5] -1 5[m=0,c=0,mass=0] 600 7[m=1,c=0,mass=40] "
            "7[m=1,c=0,mass=40] 3[m=1,c=1,mass=120.5]\n"
            "CHAIN links: 0 0 0 0 0 65535\n");
}

class ArmIkFileTest : public BodyDiagnosticsTest {
 protected:
  void SetUp() override {
    BodyDiagnosticsTest::SetUp();
    SkeletonRecord part;
    part.bone_count = 80;
    part.used_count = 80;
    for (std::uint32_t j = 0; j < 80; ++j) {
      part.used[j] = 1;
      part.source[j] = static_cast<std::int16_t>(200 + j);
    }
    // used_count stays at 80, so the part line prints seen=80 as stored while slot 1 is missing
    // from its slots.
    part.used[1] = 0;
    store_->skeletons.push_back(part);
    SkeletonRecord small;
    small.bone_count = 2;
    small.used_count = 1;
    small.used[1] = 1;
    small.source[1] = 9;
    store_->skeletons.push_back(small);
    store_->source_bone_count = 81;
    // Five samples of 255 on bones 13 and 75, the first two joints of the expected left chain,
    // make its first link 1275 and leave the right chain's links at 0.
    store_->samples.assign(5, Shared(13, 255, 75, 255));
  }
  void Write() { WriteArmIkDiagnosticFrom(*table_, named_, direct_, chosen_, snapshot_, list_, *store_); }

  std::unique_ptr<BoneSampleTable> table_ = std::make_unique<BoneSampleTable>();
  std::unique_ptr<SkaterSampleStore> store_ = std::make_unique<SkaterSampleStore>();
  ArmChainMap named_, direct_, chosen_;
  TrackingSnapshot snapshot_;
  BoneTransformPatchList list_;
};

TEST_F(ArmIkFileTest, WithoutValidMapsOnlyTheExpectedChainsAndPartsFollowTheSummary) {
  snapshot_.rightHandValid = true;
  list_.count = 4;
  direct_.valid = true;  // the direct map has no block of its own
  direct_.score = 2.5f;
  Write();
  const std::vector<std::string> lines = Lines(File(kArmIkDiagName));
  // Title, summary, two lines for each expected chain and one for each of the two parts. The maps
  // left at their defaults print a score of -inf.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "Sorvane VR arm IK resolver diagnostic");
  EXPECT_EQ(lines[1],
            "rx2_named_valid=0 rx2_score=-inf direct_valid=1 direct_score=2.5 chosen_valid=0 "
            "chosen_score=-inf hand_tracking_L=0 hand_tracking_R=1 patch_saved=4 part_remaps=2 "
            "used_bones=81 samples=5");
  EXPECT_TRUE(lines[2].starts_with("EXPECTED_LEFT joints: 13[m=0,c=0,mass=0] 75[")) << lines[2];
  EXPECT_EQ(lines[3], "EXPECTED_LEFT links: 1275 0 0 0 0 0");
  EXPECT_TRUE(lines[4].starts_with("EXPECTED_RIGHT joints: 9[")) << lines[4];
  EXPECT_EQ(lines[5], "EXPECTED_RIGHT links: 0 0 0 0 0 0");
  // Slots 0..63 of the 80-bone part, but the unused slot 1.
  std::string slots = "PART 0 bone_count=80 seen=80 slots=0:200,";
  // The part has 80 slots but the line stops after slot 63. Slot 2 prints as 2:202, because source
  // is 200 plus the slot.
  for (int j = 2; j < 64; ++j) slots += std::to_string(j) + ":" + std::to_string(200 + j) + ",";
  EXPECT_EQ(lines[6], slots);
  EXPECT_EQ(lines[7], "PART 1 bone_count=2 seen=1 slots=1:9,");
}

TEST_F(ArmIkFileTest, NamedAndChosenBlocksFollowTheExpectedOnesWhenValid) {
  for (int side = 0; side < 2; ++side) {
    for (int k = 0; k < kArmChainBones; ++k) {
      // The ranges do not overlap: named chains use 100 to 106 and 110 to 116, chosen ones 300 to
      // 306 and 310 to 316, so a block built from the wrong map or side would show.
      named_.sides[side].chain[k] = 100 + 10 * side + k;
      chosen_.sides[side].chain[k] = 300 + 10 * side + k;
    }
  }
  named_.sides[0].chain[1] = -1;
  named_.valid = chosen_.valid = true;
  named_.score = 0.125f;
  chosen_.score = 1.0f;
  Write();
  const std::vector<std::string> lines = Lines(File(kArmIkDiagName));
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_TRUE(lines[1].starts_with("rx2_named_valid=1 rx2_score=0.125 direct_valid=0 "
                                   "direct_score=-inf chosen_valid=1 chosen_score=1 "));
  const char* kLabels[] = {"RX2_LEFT", "RX2_RIGHT", "CHOSEN_LEFT", "CHOSEN_RIGHT"};
  for (int b = 0; b < 4; ++b) {
    EXPECT_TRUE(lines[6 + 2 * b].starts_with(std::string(kLabels[b]) + " joints: ")) << b;
    EXPECT_TRUE(lines[7 + 2 * b].starts_with(std::string(kLabels[b]) + " links: ")) << b;
  }
  EXPECT_TRUE(lines[6].starts_with("RX2_LEFT joints: 100[m=0,c=0,mass=0] -1 102[")) << lines[6];
}

TEST_F(ArmIkFileTest, RewrittenAtMostOncePerSecond) {
  const std::filesystem::path file = File(kArmIkDiagName);
  list_.count = 1;
  Write();
  host_.AdvanceNs(999 * kMs);
  list_.count = 2;
  Write();
  // The call at 999 ms carried a count of 2 and was held back, so the first text is still there.
  // The spaces around the field keep 1 from matching a longer number.
  EXPECT_NE(ReadText(file).find(" patch_saved=1 "), std::string::npos);
  host_.AdvanceNs(1 * kMs);
  list_.count = 3;
  // One part fewer makes the new text a line shorter, so writing over the old file without
  // truncating it would leave a tail behind.
  store_->skeletons.pop_back();
  Write();
  // Replaced whole: the new summary and one part line.
  const std::vector<std::string> lines = Lines(file);
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_NE(lines[1].find(" patch_saved=3 "), std::string::npos);
  EXPECT_EQ(ReadText(file).find("patch_saved=1"), std::string::npos);
}

// --- A diagnostics folder that cannot be made.

TEST_F(BodyDiagnosticsTest, AFileInPlaceOfTheFolderCostsTheLinesAndTheRigFileWaits) {
  // The folder the host names is a plain file.
  static std::filesystem::path blocked;
  // Assigned here and not in the static's initialiser, which would run only once and keep the
  // first host's folder if the test were repeated in one process. It is static so that the lambda
  // below can name it without a capture.
  blocked = host_.log_folder() / "logs";
  std::ofstream(blocked) << "not a folder";
  HostCalls calls = Host();
  calls.diagnostics_folder = [] { return blocked; };
  const ScopedHostCalls installed(&calls);

  auto table = std::make_unique<BoneSampleTable>();
  // With medians valid and ten votes passed below, the rig file's own gates are open, and only the
  // folder can stop it.
  table->median_valid = 1;
  auto store = std::make_unique<SkaterSampleStore>();
  const BodyRoleMap roles;
  const ArmChainMap none;
  const TrackingSnapshot snapshot;
  const BoneTransformPatchList list;
  auto pass = [&] {
    WriteFirstPersonDiagLine();
    WriteRigHierarchyDiagnosticFrom(*table, roles, roles, kEntity, *store, 10);
    WriteArmIkDiagnosticFrom(*table, none, none, none, snapshot, list, *store);
  };
  pass();
  EXPECT_TRUE(std::filesystem::is_regular_file(blocked));
  EXPECT_EQ(ReadText(blocked), "not a folder");

  // Once the folder can be made, the next second's pass writes all three.
  std::filesystem::remove(blocked);
  // A full second opens the two rate gates whether or not the failed pass took their turn. The rig
  // file has no such gate; it appears because a failed attempt does not count as its one write.
  host_.AdvanceNs(1000 * kMs);
  pass();
  EXPECT_EQ(Lines(blocked / kFirstPersonDiagName).size(), 1u);
  EXPECT_TRUE(ReadText(blocked / kRigHierarchyName).starts_with("Sorvane VR skater rig graph"));
  EXPECT_TRUE(ReadText(blocked / kArmIkDiagName).starts_with("Sorvane VR arm IK resolver"));
}

// --- The program's own folder.

TEST_F(BodyDiagnosticsTest, TheProgramsFolderIsLogsUnderTheWorkingFolder) {
  HostCalls calls = Host();
  // Only the folder function is the program's own; the clock and all other calls stay with the
  // fake host.
  calls.diagnostics_folder = RealHostCalls().diagnostics_folder;
  const ScopedHostCalls installed(&calls);
  // Declared before in_working and so destroyed after it. The test does not create the logs
  // folder, so the writer has to.
  qel::test::TempDir working;
  const qel::test::ScopedWorkingFolder in_working(working.path());
  WriteFirstPersonDiagLine();
  const std::vector<std::string> lines = Lines(working.path() / "logs" / kFirstPersonDiagName);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[BODY] hooks=")) << lines[0];
}

// --- The synthetic rig's two files against their golden texts.

class RigGoldenTest : public BodyDiagnosticsTest {
 protected:
  void SetUp() override {
    // Installed before the builders below read the rig's guest memory, and removed last in
    // TearDown.
    native_scene::InstallGuardedReadHandler();
    BodyDiagnosticsTest::SetUp();
    rig_.AddStandardSkater();
    rig_.Finish();
    std::vector<Matrix> palette(131, kIdentityMatrix);
    for (std::uint32_t b = 0; b < 131; ++b) {
      // A different x for each bone, 0.013 for bone 13, ties each translation in the golden text
      // to its palette entry.
      palette[b].m[12] = 0.001f * static_cast<float>(b);
      palette[b].m[13] = 0.25f;
    }
    // A palette entry the table refuses.
    palette[5].m[15] = 1.5f;
    rig_.WritePalette(palette);
    Matrix world = kIdentityMatrix;
    world.m[12] = 4.0f;
    // Held from emptying the store until the table is built, so that samples and table belong
    // together. It is released when SetUp returns, and the tests lock it again for themselves.
    std::lock_guard lock(SampleMutex());
    EmptySampleStore();
    ASSERT_TRUE(BuildSamples(rig_.base(), rig_.instances(), rig_.count(), rig_.source_tables()));
    ASSERT_TRUE(BuildBoneSampleTable(rig_.base(), SkaterRig::kPalette, world, table_.get()));
    // Without medians the rig file would not be written at all. A failed assertion in SetUp keeps
    // the test body from running.
    ASSERT_TRUE(table_->median_valid);
  }
  void TearDown() override {
    BodyDiagnosticsTest::TearDown();
    native_scene::UninstallGuardedReadHandler();
  }

  using SkaterRig = test::SkaterRig;
  qel::test::GuestAddressSpace guest_;
  // Built on guest_, so it has to stay declared after it: members are constructed in the order of
  // declaration and destroyed in reverse.
  SkaterRig rig_{guest_};
  std::unique_ptr<BoneSampleTable> table_ = std::make_unique<BoneSampleTable>();
};

// The standard skeleton's chains, shoulder to hand.
ArmChainMap StandardChains(float score) {
  ArmChainMap map;
  // Row 0 is the left side and row 1 the right, matching the order of sides in the map.
  const std::int32_t chains[2][kArmChainBones] = {{13, 75, 14, 76, 77, 15, 16},
                                                  {9, 71, 10, 72, 73, 11, 12}};
  for (int side = 0; side < 2; ++side) {
    for (int k = 0; k < kArmChainBones; ++k) map.sides[side].chain[k] = chains[side][k];
    map.sides[side].valid = true;
  }
  map.score = score;
  map.valid = true;
  return map;
}

TEST_F(RigGoldenTest, TheRigsGraphFileEqualsItsGoldenText) {
  BodyRoleMap detected, resolved;
  const std::int32_t roles[kBodyRoleSlots] = {6, 13, 75, 76, 16, 9, 71, 72, 12};
  for (int i = 0; i < kBodyRoleSlots; ++i) detected.bone[i] = resolved.bone[i] = roles[i];
  // Slot 0 lacks only the detected bone and slot 8 only the resolved one, so the golden text
  // covers both one-sided cases: the neck still has a resolved bone to describe, the right hand
  // does not.
  detected.bone[0] = -1;
  resolved.bone[8] = -1;
  // The shared store is handed over by reference, so the lock has to cover the whole call.
  std::lock_guard lock(SampleMutex());
  WriteRigHierarchyDiagnosticFrom(*table_, detected, resolved, SkaterRig::kOwner, SampleStore(), 10);
  ExpectGolden(File(kRigHierarchyName), "vr_rig_hierarchy.txt");
}

TEST_F(RigGoldenTest, TheRigsArmIkFileEqualsItsGoldenText) {
  const ArmChainMap named = StandardChains(0.75f);
  ArmChainMap direct = StandardChains(1.5f);
  // A gap in the middle of the right chain, where bone 10 was. The map is passed as both direct
  // and chosen, so the gap reaches the chosen block, while the named block stays complete.
  direct.sides[1].chain[2] = -1;
  TrackingSnapshot snapshot;
  snapshot.leftHandValid = true;
  BoneTransformPatchList list;
  list.count = 3;
  std::lock_guard lock(SampleMutex());
  // This form takes no store argument, unlike the one the hand-made tests call, and is called with
  // SampleMutex already held.
  WriteArmIkDiagnostic(*table_, named, direct, direct, snapshot, list);
  ExpectGolden(File(kArmIkDiagName), "vr_arm_ik_diag.txt");
}

}  // namespace
}  // namespace sorvane::vr::body_ik
