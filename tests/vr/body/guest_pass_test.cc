// The entry of the guest frame pass: call checks, the tracking snapshot, the
// XR origin change and the owner search, on a guest address space with the
// fake host; and passes on two guest threads at once.

#include "vr/body/body_state.h"
#include "vr/body/guest_pass.h"
#include "vr/body/local_skater.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "capture/guest/guarded_guest_read.h"
#include "fake_host.h"
#include "guest_matrices.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/log_capture.h"

namespace sorvane::vr::body_ik {
namespace {

using test::FakeHost;
using test::WriteGuestMatrix;

constexpr std::uint32_t kInstances = 0x40010000;  // three 40-byte records
constexpr std::uint32_t kCount = 3;
constexpr std::uint32_t kSources = 0x40011000;
constexpr std::uint32_t kPalette = 0x40020000;
constexpr std::uint32_t kCurrent = 0x40030000;    // the current instance
constexpr std::uint32_t kEntity = 0x40040000;     // the fallback owner
constexpr std::uint32_t kBadEntity = 0x40050000;  // an owner without a usable matrix
constexpr std::uint32_t kContextA = 0x40060000;   // first MeshContext of instance 0
constexpr std::uint32_t kContextC = 0x40060100;   // of instance 2
constexpr std::uint32_t kUnknownContext = 0x40060200;
constexpr std::uint32_t kUncommitted = 0x40700000;  // never committed
constexpr std::uint32_t kWorldOffset = 352;

Matrix Translation(float x, float y, float z) {
  Matrix m = kIdentityMatrix;
  m.m[12] = x;
  m.m[13] = y;
  m.m[14] = z;
  return m;
}

std::uint64_t EarlyEnds() {
  const GuestPassCounters& c = GuestCounters();
  return c.invalid + c.tracking_inactive + c.owner_fail + c.selection_fail + c.sample_fail +
         c.frame_fail;
}

void ExpectUntouchedList(const BoneTransformPatchList& list, std::uint32_t palette) {
  EXPECT_EQ(list.palette, palette);
  EXPECT_EQ(list.count, 0u);
  for (std::uint32_t i = 0; i < kMaxBonePatches; ++i) {
    EXPECT_EQ(list.entries[i].bone, 0u) << i;
    EXPECT_EQ(std::memcmp(list.entries[i].saved.m, kIdentityMatrix.m, 64), 0) << i;
  }
}

std::string OriginLine(std::uint64_t generation) {
  return fmt::format(
      "Sorvane VR body: XR origin changed to generation {}; rebuilt guest tracking calibrations",
      generation);
}

class GuestPassTest : public testing::Test {
 protected:
  void SetUp() override {
    native_scene::InstallGuardedReadHandler();
    ResetBodyStateForTesting();
    guest_.Commit(kInstances, kCount * 40);
    guest_.Commit(kSources, 4 * kCount);
    guest_.Commit(kPalette, 64);
    guest_.Write32(kInstances + 0 * 40 + 4, kContextA);
    guest_.Write32(kInstances + 1 * 40 + 4, kUnknownContext);
    guest_.Write32(kInstances + 2 * 40 + 4, kContextC);
    WriteGuestMatrix(guest_, kEntity + kWorldOffset, Translation(10, 0, -20));
    Matrix bad = kIdentityMatrix;
    bad.m[15] = 1.002f;
    WriteGuestMatrix(guest_, kBadEntity + kWorldOffset, bad);
    fake_.owners[kContextA] = kBadEntity;
    fake_.owners[kContextC] = kEntity;
    fake_.snapshot.headValid = true;
    fake_.snapshot.gameCameraFresh = true;
  }
  void TearDown() override {
    ResetBodyStateForTesting();
    native_scene::UninstallGuardedReadHandler();
  }

  BoneTransformPatchList Pass(std::uint32_t current = kCurrent) {
    return BeginBoneTransforms(guest_.base(), kInstances, kCount, kPalette, kSources, current);
  }
  int HostCalls(const std::string& name) {
    auto lock = fake_.Lock();
    int n = 0;
    for (const std::string& call : fake_.calls) n += call == name;
    return n;
  }

  FakeHost fake_;
  qel::test::GuestAddressSpace guest_;
};

TEST_F(GuestPassTest, AnInvalidCallCountsOneInvalidAndReturnsTheUntouchedList) {
  const struct {
    const char* name;
    bool membase;
    std::uint32_t instances, count, palette, sources;
  } kCases[] = {
      {"count 0", true, kInstances, 0, kPalette, kSources},
      {"count 65", true, kInstances, 65, kPalette, kSources},
      {"palette at the end of guest data", true, kInstances, kCount, 0x84A10000, kSources},
      {"instances null", true, 0, kCount, kPalette, kSources},
      {"source tables misaligned", true, kInstances, kCount, kPalette, kSources + 2},
      {"no membase", false, kInstances, kCount, kPalette, kSources},
  };
  std::uint64_t n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ++n;
    const BoneTransformPatchList list = BeginBoneTransforms(
        c.membase ? guest_.base() : nullptr, c.instances, c.count, c.palette, c.sources, kCurrent);
    ExpectUntouchedList(list, c.palette);
    EXPECT_EQ(GuestCounters().hooks, n);
    EXPECT_EQ(GuestCounters().invalid, n);
    EXPECT_EQ(EarlyEnds(), n);
    EXPECT_EQ(GuestDiagnostics().owner, kCurrent);
  }
  EXPECT_EQ(HostCalls("read_tracking_snapshot"), 0);
  EXPECT_EQ(GuestCounters().owner_direct + GuestCounters().owner_fallback, 0u);

  // The accepted bounds: 1 and 64 instances pass the check.
  for (std::uint32_t count : {1u, 64u}) {
    guest_.Commit(kInstances, count * 40);
    BeginBoneTransforms(guest_.base(), kInstances, count, kPalette, kSources, kCurrent);
  }
  EXPECT_EQ(GuestCounters().invalid, n);
  EXPECT_EQ(HostCalls("read_tracking_snapshot"), 2);
}

TEST_F(GuestPassTest, InactiveTrackingEndsEveryPassBeforeTheOwnerSearch) {
  WriteGuestMatrix(guest_, kCurrent + kWorldOffset, kIdentityMatrix);
  fake_.snapshot.headValid = false;
  for (std::uint64_t n = 1; n <= 3; ++n) {
    ExpectUntouchedList(Pass(), kPalette);
    EXPECT_EQ(GuestCounters().tracking_inactive, n);
    EXPECT_EQ(EarlyEnds(), n);
  }
  EXPECT_EQ(GuestCounters().owner_direct + GuestCounters().owner_fallback, 0u);
  EXPECT_EQ(HostCalls("lookup_owner"), 0);
  EXPECT_EQ(GuestDiagnostics().tracking, 0u);
  EXPECT_EQ(GuestDiagnostics().authored, 0u);

  // Valid again: the snapshot's flags are recorded and the search runs.
  fake_.snapshot.headValid = true;
  Pass();
  EXPECT_EQ(GuestDiagnostics().tracking, 1u);
  EXPECT_EQ(GuestDiagnostics().authored, 1u);
  EXPECT_EQ(GuestCounters().owner_direct, 1u);
}

TEST_F(GuestPassTest, TheCurrentInstanceWithAUsableMatrixIsTheOwner) {
  WriteGuestMatrix(guest_, kCurrent + kWorldOffset, Translation(-19999, 20000, 5));
  ExpectUntouchedList(Pass(), kPalette);
  EXPECT_EQ(GuestCounters().owner_direct, 1u);
  EXPECT_EQ(GuestCounters().owner_fallback, 0u);
  EXPECT_EQ(HostCalls("lookup_owner"), 0);
  EXPECT_EQ(GuestDiagnostics().entity, kCurrent);
  // Selection is the next step; it does not accept yet.
  EXPECT_EQ(GuestCounters().selection_fail, 1u);
  EXPECT_EQ(EarlyEnds(), 1u);
}

TEST_F(GuestPassTest, AnUnusableCurrentInstanceFallsBackToTheInstancesOwners) {
  Matrix m33 = kIdentityMatrix;
  m33.m[15] = 1.002f;
  Matrix column = kIdentityMatrix;
  column.m[7] = 0.002f;
  Matrix nan = kIdentityMatrix;
  nan.m[5] = std::bit_cast<float>(0x7FC00000u);
  Matrix huge = kIdentityMatrix;
  huge.m[0] = 2e7f;
  const Matrix x_out = Translation(25000, 0, 0);
  const Matrix y_out = Translation(0, -25000, 0);
  const Matrix z_out = Translation(0, 0, 25000);
  const struct {
    const char* name;
    std::uint32_t current;
    const Matrix* world;  // written at current + 352 when given
  } kCases[] = {
      {"m33 1.002", kCurrent, &m33},
      {"column 3 off", kCurrent, &column},
      {"a NaN", kCurrent, &nan},
      {"magnitude above 1e7", kCurrent, &huge},
      {"x 25000", kCurrent, &x_out},
      {"y -25000", kCurrent, &y_out},
      {"z 25000", kCurrent, &z_out},
      {"misaligned", kEntity + 2, nullptr},
      {"uncommitted page", kUncommitted, nullptr},
      {"below the read floor", 0x8000, nullptr},
      {"null", 0, nullptr},
  };
  std::uint64_t n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.world) WriteGuestMatrix(guest_, c.current + kWorldOffset, *c.world);
    Matrix out;
    EXPECT_FALSE(ReadOwnerWorldMatrix(guest_.base(), c.current, &out));
    ++n;
    Pass(c.current);
    // Instance 0's owner has no usable matrix, instance 1's context is
    // unknown: the third instance's owner is taken.
    EXPECT_EQ(GuestCounters().owner_fallback, n);
    EXPECT_EQ(GuestCounters().owner_direct, 0u);
    EXPECT_EQ(GuestDiagnostics().entity, kEntity);
    EXPECT_EQ(GuestDiagnostics().owner, c.current);
  }
  EXPECT_EQ(GuestCounters().owner_fail, 0u);
  EXPECT_EQ(EarlyEnds(), n);

  // With the third instance's owner unusable too there is none.
  WriteGuestMatrix(guest_, kEntity + kWorldOffset, m33);
  Pass(0);
  EXPECT_EQ(GuestCounters().owner_fail, 1u);
  EXPECT_EQ(GuestCounters().owner_fallback, n);
  EXPECT_EQ(EarlyEnds(), n + 1);

  // Or when the instance records themselves cannot be read.
  WriteGuestMatrix(guest_, kEntity + kWorldOffset, kIdentityMatrix);
  BeginBoneTransforms(guest_.base(), kUncommitted, kCount, kPalette, kSources, 0);
  EXPECT_EQ(GuestCounters().owner_fail, 2u);
}

TEST_F(GuestPassTest, ANewXrOriginGenerationResetsTheGuestCalibrationsOnce) {
  qel::test::LogCapture log;
  auto set_calibrated = [](std::uint32_t entity) {
    std::lock_guard lock(SampleMutex());
    GuestState().last_calibrated_entity = entity;
  };
  auto calibrated = [] {
    std::lock_guard lock(SampleMutex());
    return GuestState().last_calibrated_entity;
  };
  set_calibrated(kEntity);
  // The selection refuses every owner, so no pass reaches its own
  // calibration step.
  fake_.snapshot.gameCameraFresh = false;

  // Generation 0 never acts.
  Pass();
  EXPECT_EQ(calibrated(), kEntity);
  EXPECT_EQ(log.Count("XR origin changed"), 0);

  const struct {
    std::uint64_t generation;
    bool acts;
  } kSteps[] = {{5, true}, {5, false}, {0, false}, {6, true}, {9, true}, {9, false}};
  int lines = 0;
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.generation);
    set_calibrated(kEntity);
    fake_.snapshot.recenterGeneration = step.generation;
    Pass(0);  // the change comes before the owner search and the selection
    lines += step.acts;
    EXPECT_EQ(calibrated(), step.acts ? 0u : kEntity);
    // Once for each generation acted on, however often it is seen.
    EXPECT_EQ(log.Count(spdlog::level::info, OriginLine(step.generation), "core"),
              step.generation == 0 ? 0 : 1);
  }
  EXPECT_EQ(log.Count("XR origin changed"), lines);
  std::lock_guard lock(SampleMutex());
  EXPECT_EQ(GuestState().last_origin_generation, 9u);
}

// Two guest threads run passes while the XR origin generation moves: each
// generation is acted on exactly once, every pass ends in exactly one
// counter, and the shared records are race-free.
TEST_F(GuestPassTest, PassesOnTwoGuestThreadsWithMovingOriginGenerations) {
  qel::test::LogCapture log;
  WriteGuestMatrix(guest_, kCurrent + kWorldOffset, kIdentityMatrix);
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> passes{0};
  auto run = [&](std::uint32_t current) {
    while (!stop.load()) {
      const BoneTransformPatchList list =
          BeginBoneTransforms(guest_.base(), kInstances, kCount, kPalette, kSources, current);
      EXPECT_EQ(list.count, 0u);
      passes.fetch_add(1);
    }
  };
  std::thread a(run, kCurrent);
  std::thread b(run, 0);  // the fallback owner

  constexpr std::uint64_t kGenerations = 20;
  for (std::uint64_t g = 1; g <= kGenerations; ++g) {
    {
      auto lock = fake_.Lock();
      fake_.snapshot.recenterGeneration = g;
    }
    // Until one of the threads acted on it.
    for (;;) {
      {
        std::lock_guard lock(SampleMutex());
        if (GuestState().last_origin_generation == g) break;
      }
      std::this_thread::yield();
    }
  }
  stop.store(true);
  a.join();
  b.join();

  for (std::uint64_t g = 1; g <= kGenerations; ++g) {
    EXPECT_EQ(log.Count(OriginLine(g)), 1) << g;
  }
  const GuestPassCounters& c = GuestCounters();
  EXPECT_EQ(c.hooks, passes.load());
  EXPECT_EQ(c.owner_direct + c.owner_fallback, passes.load());
  EXPECT_EQ(EarlyEnds(), passes.load());
  // Without a rig the accepted passes end at the samples or, reusing the
  // empty samples of the same layout, at the bone table.
  EXPECT_EQ(c.selection_fail + c.sample_fail + c.frame_fail, passes.load());
}

}  // namespace
}  // namespace sorvane::vr::body_ik
