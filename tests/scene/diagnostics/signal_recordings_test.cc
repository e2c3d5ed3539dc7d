// Camera and bone signal recordings: the CSV and BSIG files as a reader
// sees them, the windows that start, restart and end a recording, the
// automatic arming, and the writers' file names and failures.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/poll.h"
#include "qel_test/scoped_working_folder.h"
#include "scene/scene_clock.h"

namespace sorvane::native_scene::test {
namespace {

using qel::test::ScopedSetting;

// The fake scene clock: SetUp sets it to 100000 and declares 1000 ticks per second, so scene time
// stands still at 100 s unless a test moves it.
std::uint64_t ticks = 0;  // milliseconds
std::uint64_t Ticks() { return ticks; }

constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
// m[2] = 1, m[10] = 0: yaw 90.
constexpr float kQuarterTurn[16] = {0, 0, 1, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 1};

// A wall clock that the writers ask on their own threads: it notes the
// thread and holds the writer until the test lets it go.
std::atomic<bool> clock_released{true};
std::atomic<bool> clock_asked{false};
// Not atomic: the writer sets it before it stores clock_asked, and the test reads it only after it
// has seen clock_asked true, which orders the two accesses.
std::thread::id clock_thread;
long long HeldClock() {
  clock_thread = std::this_thread::get_id();
  clock_asked.store(true);
  qel::test::PollUntil([] { return clock_released.load(); });
  return FixedSeconds();
}

// Adds a scene clock that stands still and a wait for the writers to the diagnostics fixture. A
// test that closes a recording window must call WaitForWriters before it reads the file or counts
// the writers' log lines.
class SignalRecordingsTest : public DiagnosticsTest {
 protected:
  void SetUp() override {
    DiagnosticsTest::SetUp();
    ticks = 100000;
    SetSceneTickSourceForTesting(&Ticks, 1000);
  }
  void TearDown() override {
    // The writers run on threads of their own, so they have to end before the clock and the scene
    // state are reset under them.
    WaitForWriters();
    SetSceneTickSourceForTesting(nullptr, 0);
    DiagnosticsTest::TearDown();
  }
  static void WaitForWriters() {
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(qel::test::PollUntil([] { return SignalWritersRunningForTesting() == 0; }));
  }
  std::filesystem::path Log(const std::string& name) const { return root_.path() / "logs" / name; }
};

TEST_F(SignalRecordingsTest, CameraSamplesAreWrittenAsCsvInTheirOrder) {
  qel::test::LogCapture log;
  RecordCameraSignal(5);  // until 105 s
  // An added sample keeps its own time and is not checked against the window: 1.5 s lies far
  // before the start at 100 s, yet it becomes the first row.
  AddCamSignalSample(1.5, 0, -90.0f, 0);
  // One tick with both matrices gives two rows: kind 2 from the first matrix (yaw 0), then kind 1
  // from the second (yaw 90). Only the kind 1 row carries the play time 100.25.
  CamSigFrameTick(101.0, kIdentity, kQuarterTurn, 100.25);
  CamSigFrameTick(102.0, kQuarterTurn, nullptr, 0);  // no presented camera: guest only
  AddCamSignalSample(102.5, 0, 12.345678f, 0);
  CamSigFrameTick(104.999, kIdentity, nullptr, 0);
  // Up to the end the samples stay in memory; not even the folder exists.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "logs"));
  // The end is exclusive: this tick closes the window, and its own matrices give no row at 105 s.
  CamSigFrameTick(105.0, kIdentity, kQuarterTurn, 0);  // the end: handed to the writer
  WaitForWriters();
  const std::filesystem::path file = Log("cam_signal_1700000000.csv");
  EXPECT_EQ(qel::test::TempDir::ReadFile(file),
            "kind,t,play_t,yaw_deg\n"
            "0,1.500000,0.000000,-90.00000\n"
            "2,101.000000,0.000000,0.00000\n"
            "1,101.000000,100.250000,90.00000\n"
            "2,102.000000,0.000000,90.00000\n"
            "0,102.500000,0.000000,12.34568\n"
            "2,104.999000,0.000000,0.00000\n");
  // DictReader takes the first line as the header, so 6 counts the data rows alone.
  EXPECT_EQ(Python("import csv, sys\nprint(len(list(csv.DictReader(open(sys.argv[1])))))\n",
                   {file.string()}),
            "6\n");
  EXPECT_TRUE(log.Contains("native-scene cam-signal: wrote 6 entries -> " + file.string()));
  // Idle again: ticks add nothing.
  CamSigFrameTick(106.0, kIdentity, kIdentity, 0);
  AddCamSignalSample(106.0, 0, 1.0f, 0);
  // The clock still reads 100 s, so this window ends at 101 s and the tick at 200 s closes it
  // without a sample. The header-only file shows that nothing offered while idle was kept. The
  // wall clock gives the same second as before, so the name gets the suffix _1 and the first file
  // survives.
  RecordCameraSignal(1);
  CamSigFrameTick(200.0, kIdentity, nullptr, 0);
  WaitForWriters();
  EXPECT_EQ(qel::test::TempDir::ReadFile(Log("cam_signal_1700000000_1.csv")),
            "kind,t,play_t,yaw_deg\n");
}

TEST_F(SignalRecordingsTest, BoneRecordsArePackedAfterTheirMagic) {
  qel::test::LogCapture log;
  std::vector<float> rigid(16), skinned(240);
  for (std::size_t i = 0; i < rigid.size(); ++i) rigid[i] = float(i) + 0.5f;
  // The first value is -float(0), negative zero, which Python prints as -0.0; the sign has to
  // survive the file.
  for (std::size_t i = 0; i < skinned.size(); ++i) skinned[i] = -float(i);
  EXPECT_FALSE(BoneSigTick(10.0));  // nothing requested
  RecordBoneSignal(2);
  // The window begins at the first tick after the request, not at the request: 10 + 2 gives an end
  // at 12 s, so 11.999 is still inside and 12.0 is not.
  EXPECT_TRUE(BoneSigTick(10.0));
  AppendBoneSignalRecord(0, 0x1122334455667788ull, 9.75, 0, rigid.data(), 16);
  AppendBoneSignalRecord(1, 42, 10.5, 10.25, skinned.data(), 240);
  EXPECT_TRUE(BoneSigTick(11.999));
  EXPECT_FALSE(BoneSigTick(12.0));
  WaitForWriters();
  const std::filesystem::path file = Log("bone_signal_1700000000.bin");
  // The magic takes 6 bytes. A record has a packed head of 1 + 8 + 8 + 8 + 4 = 29 bytes and then
  // its floats: 29 + 4 * 16 = 93 and 29 + 4 * 240 = 989.
  ASSERT_EQ(std::filesystem::file_size(file), 6u + 93u + 989u);
  EXPECT_EQ(Python(R"(
import struct, sys
d = open(sys.argv[1], 'rb').read()
assert d[:6] == b'BSIG1\n'
at = 6
while at < len(d):
    kind, key, t, t2, n = struct.unpack_from('<BQddI', d, at)
    values = struct.unpack_from('<%df' % n, d, at + 29)
    print(kind, hex(key), t, t2, n, values[0], values[-1], 29 + 4 * n)
    at += 29 + 4 * n
)",
                   {file.string()}),
            "0 0x1122334455667788 9.75 0.0 16 0.5 15.5 93\n"
            "1 0x2a 10.5 10.25 240 -0.0 -239.0 989\n");
  EXPECT_TRUE(log.Contains("native-scene bone-signal: wrote 1088 bytes -> " + file.string()));
  EXPECT_FALSE(BoneSigTick(13.0));
}

TEST_F(SignalRecordingsTest, ARequestRestartsARunningBoneRecording) {
  const float values[16] = {};
  RecordBoneSignal(2);
  ASSERT_TRUE(BoneSigTick(10.0));
  AppendBoneSignalRecord(0, 1, 10.0, 0, values, 16);
  // Asked for while the first window still has a second to run; the next tick drops what was
  // collected and counts two seconds anew.
  RecordBoneSignal(2);
  EXPECT_TRUE(BoneSigTick(11.0));  // restarted: until 13 s, emptied
  AppendBoneSignalRecord(0, 2, 11.0, 0, values, 16);
  EXPECT_TRUE(BoneSigTick(12.5));
  EXPECT_FALSE(BoneSigTick(13.0));
  WaitForWriters();
  const std::string bytes = qel::test::TempDir::ReadFile(Log("bone_signal_1700000000.bin"));
  ASSERT_EQ(bytes.size(), 6u + 93u);
  // Byte 6, right after the magic, is the record's kind; byte 7 is the lowest byte of the
  // little-endian key.
  EXPECT_EQ(bytes[7], '\x02');  // the key of the second record
}

TEST_F(SignalRecordingsTest, AutomaticArmingWaitsThenRepeatsThreeTimes) {
  ScopedSetting automatic("sorvane_native_render_scene_bonesig_auto", "45");
  qel::test::LogCapture log;
  struct Step {
    double now;
    bool starts;  // the next pass starts a window
  };
  // The first pass only starts the wait. 30 s later, at 1030, the first window opens; the next
  // ones follow 90 s after the one before, at 1120 and 1210. After three, even 1400 starts
  // nothing.
  const Step steps[] = {{1000, false}, {1029.9, false}, {1030, true}, {1119, false},
                        {1120, true},  {1209, false},   {1210, true}, {1400, false}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.now);
    MaybeAutoArmBoneSignal(step.now);
    // Arming only places the request; the tick that follows opens the window, so the two must be
    // called in this order.
    EXPECT_EQ(BoneSigTick(step.now), step.starts);
    if (step.starts) {
      // A window of min(30, 45) s.
      EXPECT_TRUE(BoneSigTick(step.now + 29.9));
      EXPECT_FALSE(BoneSigTick(step.now + 30.0));
    }
  }
  EXPECT_TRUE(log.Contains("native-scene: auto bone-signal recording 1 (45 s)"));
  EXPECT_TRUE(log.Contains("native-scene: auto bone-signal recording 3 (45 s)"));
  EXPECT_EQ(log.Count("auto bone-signal recording"), 3);
}

TEST_F(SignalRecordingsTest, TheFilesAreWrittenOnAThreadOfTheirOwn) {
  clock_released = false;
  clock_asked = false;
  SetWallClockForTesting(&HeldClock);
  RecordBoneSignal(1);
  ASSERT_TRUE(BoneSigTick(10.0));
  // The window closes here and its writer stops inside HeldClock. Were the file written on the
  // calling thread, this call would hang in the clock's poll.
  EXPECT_FALSE(BoneSigTick(11.0));  // returns while its writer waits
  ASSERT_TRUE(qel::test::PollUntil([] { return clock_asked.load(); }));
  EXPECT_NE(clock_thread, std::this_thread::get_id());
  EXPECT_EQ(SignalWritersRunningForTesting(), 1);
  // The file name contains the wall clock's seconds, so no file can exist until the clock has
  // answered.
  EXPECT_FALSE(std::filesystem::exists(Log("bone_signal_1700000000.bin")));
  // Has to come before the wait, since the held writer cannot end without it.
  clock_released = true;
  WaitForWriters();
  // A window without records still leaves a file that holds just the magic.
  EXPECT_EQ(qel::test::TempDir::ReadFile(Log("bone_signal_1700000000.bin")), "BSIG1\n");
}

TEST_F(SignalRecordingsTest, AWriterThatCannotCreateItsFileSaysSo) {
  qel::test::LogCapture log;
  // A plain file takes the name of the folder, so neither writer can create anything below it.
  root_.WriteFile("logs", "not a folder");
  RecordCameraSignal(1);
  CamSigFrameTick(200.0, kIdentity, nullptr, 0);
  RecordBoneSignal(1);
  ASSERT_TRUE(BoneSigTick(10.0));
  BoneSigTick(20.0);
  WaitForWriters();
  EXPECT_EQ(log.Count(spdlog::level::err, "native-scene cam-signal: cannot create " +
                                              Log("cam_signal_1700000000.csv").string()),
            1);
  EXPECT_EQ(log.Count(spdlog::level::err, "native-scene bone-signal: cannot create " +
                                              Log("bone_signal_1700000000.bin").string()),
            1);
  EXPECT_FALSE(log.Contains("wrote"));
}

// Without a test root, relative diagnostics folders resolve against the
// working folder, which here is not the program's.
TEST_F(SignalRecordingsTest, SignalFilesAndTheSnapshotFolderLieUnderTheWorkingFolder) {
  SetDiagnosticsRootForTesting({});
  qel::test::TempDir working;
  // Declared after the folder it enters, so it is destroyed first, before that folder is removed.
  const qel::test::ScopedWorkingFolder in_working(working.path());
  EXPECT_EQ(GetSnapshotDir().filename(), "native_render_snapshots");
  // Compares the folders themselves and not their spelling, so a temporary path that runs through
  // a link still matches.
  EXPECT_TRUE(std::filesystem::equivalent(GetSnapshotDir().parent_path(), working.path()));
  EXPECT_TRUE(std::filesystem::equivalent(DiagnosticsPath("logs").parent_path(), working.path()));

  RecordCameraSignal(1);  // until 101 s
  CamSigFrameTick(100.5, kIdentity, nullptr, 0);
  CamSigFrameTick(101.0, kIdentity, nullptr, 0);
  RecordBoneSignal(1);
  ASSERT_TRUE(BoneSigTick(10.0));
  EXPECT_FALSE(BoneSigTick(11.0));
  WaitForWriters();
  const std::filesystem::path logs = working.path() / "logs";
  EXPECT_EQ(qel::test::TempDir::ReadFile(logs / "cam_signal_1700000000.csv"),
            "kind,t,play_t,yaw_deg\n2,100.500000,0.000000,0.00000\n");
  EXPECT_EQ(qel::test::TempDir::ReadFile(logs / "bone_signal_1700000000.bin"), "BSIG1\n");
  // The fixture's folder still exists but is no longer the root, so nothing may land there.
  EXPECT_FALSE(std::filesystem::exists(root_.path() / "logs"));
}

}  // namespace
}  // namespace sorvane::native_scene::test
