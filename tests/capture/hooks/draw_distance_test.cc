// The draw-distance overrides over guest objects in a guest address space:
// the cull threshold table, the LOD distances, the drone camera's cull
// reference, the dead-descriptor clean-up, the stream probe with a stand-in
// gather in its body slot and its caches, the debug marker (F6 on a fake
// window, LB+B on a scripted pad), the settings, and the cull and LOD
// overrides on two threads at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture/capture_state.h"
#include "capture/hooks/demo_path_hooks.h"
#include "capture/hooks/draw_distance.h"
#include "capture/hooks/scene_link.h"
#include "guest_space_fixture.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/input/input_system.h"
#include "qel/kernel/guest_presence.h"
#include "qel/ui/ui_event.h"
#include "qel_test/expect_settings.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/scripted_input_driver.h"
#include "qel_test/ui_fakes.h"

namespace sorvane::draw_distance {
namespace {

using qel::test::ScopedSetting;

// SetUp commits one megabyte from here, and the blocks below must stay apart inside it. Seventeen
// cull objects of 0x2000 end at 0x40022000, below kOwners; two owners of 0x8000 end exactly at
// kEntity; 24 × 24 descriptors of 0x80 run from 0x40050000 to 0x40062000. Enlarging a stride or
// adding an object means checking these sums again.
constexpr std::uint32_t kRegion = 0x40000000;
constexpr std::uint32_t kRegionBytes = 0x100000;
constexpr std::uint32_t kObjects = 0x40000000;  // cull objects, 0x2000 apart
constexpr std::uint32_t kObjectStride = 0x2000;
constexpr std::uint32_t kOwners = 0x40030000;  // LOD owners, 0x8000 apart
constexpr std::uint32_t kEntity = 0x40040000;
constexpr std::uint32_t kStreamer = 0x40041000;
constexpr std::uint32_t kStreamArray = 0x40042000;
constexpr std::uint32_t kFirstStreamObject = 0x40043000;
constexpr std::uint32_t kFocus = 0x40044000;
constexpr std::uint32_t kList = 0x40045000;
constexpr std::uint32_t kDescriptorList = 0x40046000;
constexpr std::uint32_t kDescriptors = 0x40050000;  // 0x80 apart
// Lies outside the committed region, so a read here faults and exercises the guarded-read handler
// that the base fixture installs.
constexpr std::uint32_t kUncommitted = 0x50000000;

constexpr std::uint32_t kThreshold = 0x17B0;
constexpr std::uint32_t kLodDistances = 0x5CD0;

// Stream cells of the stand-in gather: x and z cells from -8 to 15.
constexpr int kCellLow = -8;
constexpr int kCellsPerAxis = 24;

// The values index OverrideRows() directly, so their order must match the table's.
// NineOverridesEachWithItsOwnSlot pins that order by guest address; a row inserted in the middle
// has to be added in both places.
enum Row : std::size_t {
  kCullParams,
  kCullReference,
  kStreamLoad,
  kStreamUnload,
  kStreamGather,
  kDescriptorWalk,
  kLoadComplete,
  kUnloadComplete,
  kLodUpdate,
};

// What the stand-in gather lists: the cell that holds the focus it is
// called with, at the squared distance from `origin`, and at the origin
// itself `extra` further entries with falling distances.
struct GatherScript {
  std::uint8_t* base = nullptr;
  float cell = 64.0f;
  float origin_x = 0.0f;
  float origin_z = 0.0f;
  int extra = 0;
  int calls = 0;
  std::set<std::pair<int, int>> cells;  // cells of the calls away from the origin
};
// Plain shared state, because a PPCFunc is a bare function pointer and can carry nothing with it.
// SetUp resets it, and only tests that gather on a single thread touch it.
GatherScript gather;

// Rounds down rather than towards zero, so positions just below 0 get a cell of their own: -32 /
// 64 = -0.5 gives cell -1, where a plain cast would give 0.
int CellOf(float value) { return static_cast<int>(std::floor(value / gather.cell)); }

// The offset of 1000 keeps both halves non-negative for the cells in use: cell (-1, 0) becomes
// high word 999 and low word 1000. TheWrittenListHoldsTheKeptEntriesByDistance undoes it by
// subtracting 1000 again, so the two must change together.
std::uint64_t CellId(int cx, int cz) {
  return (std::uint64_t(std::uint32_t(cx + 1000)) << 32) | std::uint32_t(cz + 1000);
}
// Valid only for cells from -8 to 15 on both axes; there is no range check. Cell (0, 0) is number
// 8 × 24 + 8 = 200, so its descriptor is at 0x40050000 + 0x6400 = 0x40056400. A focus plus its
// three probe rings has to stay within that range.
std::uint32_t CellDescriptor(int cx, int cz) {
  return kDescriptors + 0x80 * ((cx - kCellLow) * kCellsPerAxis + (cz - kCellLow));
}

float GuestFloat(const std::uint8_t* base, std::uint32_t address) {
  return qel::LoadBigEndian<float>(base + address);
}

// Writes one 16-byte list entry: the id at 0, the descriptor address at 8 and the squared distance
// at 12, all big-endian.
void PutEntry(std::uint8_t* base, std::uint32_t address, std::uint64_t id, std::uint32_t descriptor,
              float distance) {
  qel::StoreBigEndian<std::uint64_t>(base + address, id);
  qel::StoreBigEndian<std::uint32_t>(base + address + 8, descriptor);
  qel::StoreBigEndian<float>(base + address + 12, distance);
}

// Takes the focus in r4 and the list in r5, as Gather passes them. Entries start at list + 8 and
// the count sits at 0x408, which is 8 + 64 × 16, so a 65th entry would overwrite the count. That
// limits `extra` to 63 beside the cell's own entry.
void StandInGather(PPCContext& ctx, std::uint8_t* base) {
  ++gather.calls;
  const auto focus = static_cast<std::uint32_t>(ctx.r4);
  const auto list = static_cast<std::uint32_t>(ctx.r5);
  const float x = GuestFloat(base, focus);
  const float z = GuestFloat(base, focus + 8);
  const int cx = CellOf(x);
  const int cz = CellOf(z);
  // Exact float comparison works here because MoveFocus stores the very same values in guest
  // memory and in the script. Any other position counts as a probe call.
  const bool at_origin = x == gather.origin_x && z == gather.origin_z;
  // Stored relative to the origin's cell, so a test can expect plain offsets such as (-1, 0)
  // wherever the focus stands.
  if (!at_origin) gather.cells.insert({cx - CellOf(gather.origin_x), cz - CellOf(gather.origin_z)});
  const float dx = x - gather.origin_x;
  const float dz = z - gather.origin_z;
  std::uint32_t count = 0;
  PutEntry(base, list + 8, CellId(cx, cz), CellDescriptor(cx, cz), dx * dx + dz * dz);
  ++count;
  if (at_origin) {
    for (int k = 0; k < gather.extra; ++k) {
      // The distances fall as k grows, so the list is deliberately out of order: with 63 extras,
      // the first has distance 63 and the last 1. A test can then see whether the written list was
      // sorted.
      PutEntry(base, list + 8 + 16 * count, 0xABCD0000u + k, 0, float(gather.extra - k));
      ++count;
    }
  }
  qel::StoreBigEndian<std::uint32_t>(base + list + 0x408, count);
}

std::atomic<int> lod_calls{0};
// The game rewrites the LOD distances before every call.
void StandInLodUpdate(PPCContext& ctx, std::uint8_t* base) {
  ++lod_calls;
  const auto owner = static_cast<std::uint32_t>(ctx.r3);
  for (int i = 0; i < 6; ++i) {
    qel::StoreBigEndian<float>(base + owner + kLodDistances + 4 * i, 100.0f * float(i + 1));
  }
  // Clobbers r3, as a return value would. An override that took the owner from r3 only after the
  // body had run would scale distances at address 0 instead.
  ctx.r3 = 0;
}

int walk_calls = 0;
void StandInWalk(PPCContext&, std::uint8_t*) { ++walk_calls; }

// The tests use 1 for gameplay, where the probe runs, and 0 for loading, where it must not run and
// its caches are emptied.
void SetPresence(std::uint32_t value) {
  qel::kernel::guest_presence::NotifyContext(0, qel::kernel::guest_presence::kPresenceContextId,
                                             value);
}

class DrawDistanceTest : public native_scene::test::GuestSpaceTest {
 protected:
  // The base set-up comes first because it installs the fault handler that guarded reads depend
  // on. The overrides' settings are left at their defaults, so a test that sets no scale runs with
  // 2.
  void SetUp() override {
    GuestSpaceTest::SetUp();
    space_.Commit(kRegion, kRegionBytes);
    native_scene::ResetCaptureStateForTesting();
    gather = {};
    gather.base = base();
    lod_calls = 0;
    walk_calls = 0;
    for (const OverrideRow& row : OverrideRows()) row.body->store(nullptr);
    // Every cell's descriptor is live.
    for (int cx = kCellLow; cx < kCellLow + kCellsPerAxis; ++cx) {
      for (int cz = kCellLow; cz < kCellLow + kCellsPerAxis; ++cz) {
        const std::uint64_t id = CellId(cx, cz);
        // A descriptor counts as live when the id at 0x40 and 0x44 equals the id of the entry
        // pointing at it. Tests kill a cell by writing 8 or 9 to its state word at 0x70.
        space_.Write32(CellDescriptor(cx, cz) + 0x40, std::uint32_t(id >> 32));
        space_.Write32(CellDescriptor(cx, cz) + 0x44, std::uint32_t(id));
      }
    }
  }
  // Undoes what a test may have left in process-wide state: body slots, the scene link, the input
  // provider, presence and settings. The base tear-down goes last, so the fault handler stays
  // installed while the rest is reset.
  void TearDown() override {
    for (const OverrideRow& row : OverrideRows()) row.body->store(nullptr);
    native_scene::ResetCaptureStateForTesting();
    native_scene::RegisterSceneLink({});
    demo_path::SetInputSystemProvider(nullptr);
    SetPresence(0);
    qel::cvar::ResetAllToDefaults();
    GuestSpaceTest::TearDown();
  }

  static void SetBody(Row row, PPCFunc* body) { OverrideRows()[row].body->store(body); }
  // Goes through the table's override, not the body, with a fresh context that holds only r3 to
  // r5. Registers changed by the call are discarded, so tests judge results by guest memory and
  // log lines.
  void Call(Row row, std::uint32_t r3, std::uint32_t r4 = 0, std::uint32_t r5 = 0) {
    PPCContext ctx{};
    ctx.r3 = r3;
    ctx.r4 = r4;
    ctx.r5 = r5;
    OverrideRows()[row].override_fn(ctx, base());
  }
  float ReadFloat(std::uint32_t address) { return std::bit_cast<float>(space_.Read32(address)); }

  // --- The stream set-up: the streamer's arrays of every type lead to one
  // first object with the cell size; the focus at (x, z) with its type.
  void SetStreams(std::uint32_t type, std::uint32_t cell, float x, float z) {
    for (std::uint32_t t = 0; t < 3; ++t) {
      // The two words bound an array of one element, from kStreamArray to kStreamArray + 4. All
      // three types share it, so the cell size written below applies whichever type the focus
      // carries.
      space_.Write32(kStreamer + 0x24 + 16 * t, kStreamArray);
      space_.Write32(kStreamer + 0x28 + 16 * t, kStreamArray + 4);
    }
    space_.Write32(kStreamArray, kFirstStreamObject);
    space_.Write32(kFirstStreamObject + 0x258, cell);
    gather.cell = float(cell == 0 ? 64 : cell);
    MoveFocus(x, z);
    space_.Write32(kFocus + 0x20, type);
    // Gives y and the fourth word non-zero values, so the byte comparison in the focus-restoring
    // test covers words the probe has no reason to change.
    WriteFloat(kFocus + 4, 7.0f);
    WriteFloat(kFocus + 12, 1.0f);
  }
  void MoveFocus(float x, float z) {
    WriteFloat(kFocus, x);
    WriteFloat(kFocus + 8, z);
    gather.origin_x = x;
    gather.origin_z = z;
  }
  // The counters at 0x150 and 0x154 allow a fresh probe or not.
  void SetCounters(bool fresh) {
    space_.Write32(kFocus + 0x150, fresh ? 1 : 0);
    space_.Write32(kFocus + 0x154, 1);
  }
  // Returns how often the body ran: once for the game's own gather, plus once per probed
  // neighbour. A result of 1 therefore means no probing, though cached entries may still have been
  // added; the list length tells those two apart. Only the counters are cleared, so `extra` and
  // the origin survive from the test's set-up.
  int Gather() {
    gather.calls = 0;
    gather.cells.clear();
    Call(kStreamGather, kStreamer, kFocus, kList);
    return gather.calls;
  }
  std::vector<std::uint64_t> ListIds() {
    std::vector<std::uint64_t> ids;
    const std::uint32_t count = space_.Read32(kList + 0x408);
    // The bound of 64 is the list's capacity. It keeps a bad count from sending the loop into the
    // count field and beyond.
    for (std::uint32_t i = 0; i < count && i < 64; ++i) {
      ids.push_back(qel::LoadBigEndian<std::uint64_t>(space_.at(kList + 8 + 16 * i)));
    }
    return ids;
  }

  qel::test::LogCapture log_;
};

// --- Cull thresholds.

TEST_F(DrawDistanceTest, ThresholdsRescaleFromTheGamesOwnValue) {
  // The steps build on one another, so their order matters. The threshold is the game's value
  // divided by the scale squared: 100 / 2² = 25, 100 / 0.5² = 400, 32 / 4² = 2. Where game_writes
  // is 0, memory still holds the previous scaled result, so the expected value only comes out if
  // the override remembers the game's original.
  struct Step {
    const char* name;
    const char* scale;
    float game_writes;  // 0: the game leaves the threshold alone
    float expected;
  } steps[] = {
      {"scale 2 quarters", "2", 100.0f, 25.0f},
      {"again, not from the scaled value", "2", 0.0f, 25.0f},
      {"0.5 makes it four times larger", "0.5", 0.0f, 400.0f},
      {"within 0.001 of 1 gives the game's value", "1.0009", 0.0f, 100.0f},
      {"just outside", "1.002", 0.0f, float(100.0 / (1.002 * 1.002))},
      {"a new object at the address takes over", "4", 32.0f, 2.0f},
      {"1 gives the new value back", "1", 0.0f, 32.0f},
  };
  SetBody(kCullParams, nullptr);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ScopedSetting scale("sorvane_draw_distance_scale", step.scale);
    if (step.game_writes != 0.0f) WriteFloat(kObjects + kThreshold, step.game_writes);
    Call(kCullParams, kObjects);
    EXPECT_EQ(ReadFloat(kObjects + kThreshold), step.expected);
  }
}

TEST_F(DrawDistanceTest, SixteenThresholdsAreFollowedAndTheSeventeenthIsLeft) {
  // With the default scale of 2 a followed threshold goes from 64 to 64 / 4 = 16, and the
  // seventeenth stays at 64. Under scale 4 below, the first object must reach 64 / 16 = 4, which
  // starts from its remembered 64 and not from 16.
  for (std::uint32_t i = 0; i < 17; ++i) WriteFloat(kObjects + kObjectStride * i + kThreshold, 64);
  for (std::uint32_t i = 0; i < 17; ++i) Call(kCullParams, kObjects + kObjectStride * i);
  for (std::uint32_t i = 0; i < 17; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ReadFloat(kObjects + kObjectStride * i + kThreshold), i < 16 ? 16.0f : 64.0f);
  }
  // The first sixteen keep working.
  ScopedSetting scale("sorvane_draw_distance_scale", "4");
  Call(kCullParams, kObjects);
  Call(kCullParams, kObjects + kObjectStride * 16);
  EXPECT_EQ(ReadFloat(kObjects + kThreshold), 4.0f);
  EXPECT_EQ(ReadFloat(kObjects + kObjectStride * 16 + kThreshold), 64.0f);
  // Below 0x10000 nothing is read.
  Call(kCullParams, 0x8000);
}

TEST_F(DrawDistanceTest, TheCullLineIsWrittenOnlyWithDebugOn) {
  space_.Write32(kObjects + 0x17AC, 0x12);
  WriteFloat(kObjects + 0x17B4, 3.0f);
  WriteRow(kObjects + 0x1730, 1.0f, 0.0f, -1.0f, 0.0f);
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    ScopedSetting setting("sorvane_draw_distance_debug", debug ? "true" : "false");
    log_.Clear();
    // Rewritten for each pass because the override leaves 8 / 2² = 2 behind. The expected line
    // shows threshold=8, so it reports the game's value and not the scaled one.
    WriteFloat(kObjects + kThreshold, 8.0f);
    Call(kCullParams, kObjects);
    EXPECT_EQ(log_.Count(spdlog::level::info,
                         "draw_distance: cull params obj=0x40000000 flags=0x00000012 "
                         "threshold=8 engage=3 axis=(1, 0, -1)",
                         "core"),
              debug ? 1 : 0);
    EXPECT_EQ(ReadFloat(kObjects + kThreshold), 2.0f);
  }
}

// --- LOD distances and the cull reference.

TEST_F(DrawDistanceTest, LodDistancesScaleFromWhatTheGameLeftEachCall) {
  SetBody(kLodUpdate, &StandInLodUpdate);
  const std::uint32_t owner = kOwners;
  space_.Write32(owner + 8, kObjects);
  WriteFloat(kObjects + kThreshold, 100.0f);
  struct Step {
    const char* scale;
    float factor;
  } steps[] = {{"2", 4.0f}, {"2", 4.0f}, {"0.5", 0.25f}, {"1.0005", 1.0f}, {"3", 9.0f}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.scale);
    ScopedSetting scale("sorvane_lod_distance_scale", step.scale);
    Call(kLodUpdate, owner);
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(ReadFloat(owner + kLodDistances + 4 * i), 100.0f * float(i + 1) * step.factor);
    }
  }
  EXPECT_EQ(lod_calls, 5);
  // The owner's cull object was rescaled too (by the default scale of 2).
  EXPECT_EQ(ReadFloat(kObjects + kThreshold), 25.0f);
}

// The height of 20 must never reach the reference; the expected y stays at the entity's own 2.
bool DroneAt(float out[3]) {
  out[0] = 10.0f;
  out[1] = 20.0f;
  out[2] = 30.0f;
  return true;
}

TEST_F(DrawDistanceTest, TheDroneCameraMovesTheReferenceInXAndZ) {
  struct Case {
    const char* name;
    bool (*focus)(float[3]);
    float expected[3];
  } cases[] = {
      {"no camera", nullptr, {1.0f, 2.0f, 3.0f}},
      {"engaged", &DroneAt, {10.0f, 2.0f, 30.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    native_scene::SceneLink link;
    link.get_freecam_focus = c.focus;
    native_scene::RegisterSceneLink(link);
    // Restored for each case because the override changes the reference in place.
    WriteRow(kEntity + 0x200, 1.0f, 2.0f, 3.0f, 0.0f);
    Call(kCullReference, kEntity);
    for (int axis = 0; axis < 3; ++axis) {
      EXPECT_EQ(ReadFloat(kEntity + 0x200 + 4 * axis), c.expected[axis]);
    }
  }
}

TEST_F(DrawDistanceTest, TheReferenceLineHasABudgetOf24) {
  ScopedSetting debug("sorvane_draw_distance_debug", "true");
  WriteRow(kEntity + 0x200, 1.5f, 2.0f, -3.0f, 0.0f);
  // Thirty identical calls, so the 24 counted lines can only come from the budget and not from a
  // filter on repeated values.
  for (int i = 0; i < 30; ++i) Call(kCullReference, kEntity);
  EXPECT_EQ(log_.Count(spdlog::level::info,
                       "draw_distance: optimesh ref entity=0x40040000 v=(1.5, 2, -3)", "core"),
            24);
}

// --- Dead descriptors.

TEST_F(DrawDistanceTest, DeadDescriptorsAreDroppedAndTheCountRewritten) {
  // An entry survives when its descriptor can be read, carries the entry's id and has a state
  // below 8: state 7 is kept and state 8 is dropped. The ids that differ by one, 0x2222 against
  // 0x2223, stand for a descriptor now used by another stream.
  struct Entry {
    std::uint64_t id;
    std::uint32_t descriptor;
    std::uint64_t descriptor_id;
    std::uint32_t state;
    bool live;
  } entries[] = {
      {0x1111, kDescriptors + 0x0000, 0x1111, 7, true},
      {0x2222, kDescriptors + 0x0100, 0x2223, 0, false},  // another stream's
      {0x3333, kDescriptors + 0x0200, 0x3333, 8, false},  // freed
      {0x4444, kUncommitted, 0, 0, false},                // a faulting read
      {0x5555, 0x8000, 0, 0, false},                      // below 0x10000
      {0x6666, kDescriptors + 0x0300, 0x6666, 0, true},
      {0x7777, kUncommitted - 0x48, 0, 0, false},  // its state faults
  };
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    ScopedSetting setting("sorvane_draw_distance_debug", debug ? "true" : "false");
    log_.Clear();
    // Commits the page just below kUncommitted for the last entry. Its descriptor at 0x4FFFFFB8
    // has its id at 0x4FFFFFF8, which is readable and matches, but its state at 0x50000028, which
    // is not. The fault must then count as dead even though the id was right.
    space_.Commit(kUncommitted - 0x1000, 0x1000);
    space_.Write32(kUncommitted - 0x8, 0);
    space_.Write32(kUncommitted - 0x4, 0x7777);
    std::uint32_t i = 0;
    for (const Entry& e : entries) {
      PutEntry(base(), kDescriptorList + 0x178 + 16 * i, e.id, e.descriptor, float(i + 1));
      ++i;
      // Skips the descriptors at addresses the test itself cannot write without faulting.
      if (e.descriptor >= kRegion && e.descriptor < kRegion + kRegionBytes) {
        space_.Write32(e.descriptor + 0x40, std::uint32_t(e.descriptor_id >> 32));
        space_.Write32(e.descriptor + 0x44, std::uint32_t(e.descriptor_id));
        space_.Write32(e.descriptor + 0x70, e.state);
      }
    }
    space_.Write32(kDescriptorList + 0x578, i);
    SetBody(kDescriptorWalk, &StandInWalk);
    walk_calls = 0;
    Call(kDescriptorWalk, kDescriptorList);
    EXPECT_EQ(walk_calls, 1);
    // Of seven entries the first and sixth remain, moved together at the front. Whole entries must
    // move: the second slot has to show id 0x6666 with its own descriptor and its distance of 6.
    ASSERT_EQ(space_.Read32(kDescriptorList + 0x578), 2u);
    EXPECT_EQ(space_.Read32(kDescriptorList + 0x178 + 4), 0x1111u);
    EXPECT_EQ(ReadFloat(kDescriptorList + 0x178 + 12), 1.0f);
    EXPECT_EQ(space_.Read32(kDescriptorList + 0x188 + 4), 0x6666u);
    EXPECT_EQ(space_.Read32(kDescriptorList + 0x188 + 8), kDescriptors + 0x300);
    EXPECT_EQ(ReadFloat(kDescriptorList + 0x188 + 12), 6.0f);
    EXPECT_EQ(
        log_.Count(spdlog::level::warn,
                   "draw_distance: dropped 5 dead stream descriptors (focus=0x40046000)", "core"),
        debug ? 1 : 0);
    // A clean list is left alone, and so is one with more than 64 entries.
    Call(kDescriptorWalk, kDescriptorList);
    EXPECT_EQ(space_.Read32(kDescriptorList + 0x578), 2u);
    space_.Write32(kDescriptorList + 0x578, 65);
    // 65 is beyond the list's capacity, so the count is not believed: nothing is dropped and the
    // count is not rewritten.
    EXPECT_EQ(DropDeadDescriptors(base(), kDescriptorList), 0u);
    EXPECT_EQ(space_.Read32(kDescriptorList + 0x578), 65u);
  }
}

// --- Stream probe.

TEST_F(DrawDistanceTest, TheProbeGathersTheNeighbourCellsAndRestoresTheFocus) {
  // The radius is rounded up to whole cells and capped at three rings, and r rings take (2r + 1)²
  // gathers including the game's own. At a cell size of 64, 50 and 64 give one ring and 9 gathers,
  // 65 gives two and 25, and 1000 stops at three and 49. A radius of 0.5 does not probe at all.
  struct Case {
    const char* probe;
    int gathers;
    int rings;
  } cases[] = {{"0.5", 1, 0}, {"50", 9, 1}, {"64", 9, 1}, {"65", 25, 2}, {"1000", 49, 3}};
  SetBody(kStreamGather, &StandInGather);
  SetPresence(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe);
    // The focus stays at the same place in every case, so without this reset later cases would
    // reuse the first ring's cache and gather only once.
    native_scene::ResetCaptureStateForTesting();
    ScopedSetting probe("sorvane_draw_distance_stream_probe", c.probe);
    // (32, -32) is the middle of cell (0, -1), so the probes also cover negative cells.
    SetStreams(0, 64, 32.0f, -32.0f);
    SetCounters(true);
    std::uint8_t focus_before[16];
    std::memcpy(focus_before, space_.at(kFocus), 16);
    EXPECT_EQ(Gather(), c.gathers);
    EXPECT_EQ(std::memcmp(focus_before, space_.at(kFocus), 16), 0);
    std::set<std::pair<int, int>> expected;
    for (int i = -c.rings; i <= c.rings; ++i) {
      for (int j = -c.rings; j <= c.rings; ++j) {
        if (i != 0 || j != 0) expected.insert({i, j});
      }
    }
    EXPECT_EQ(gather.cells, expected);
  }
}

TEST_F(DrawDistanceTest, TheWrittenListHoldsTheKeptEntriesByDistance) {
  // Edge neighbours lie 64 away and corners about 90.5. Type 0 keeps what is within the radius:
  // none at 50, the four edges at 64. Type 2 reaches further for the same setting, with all eight
  // kept at 50 and the edges at 1.
  struct Case {
    std::uint32_t type;
    const char* probe;
    int kept;  // neighbours: edges at 64² first, then corners at 2 × 64²
  } cases[] = {{0, "50", 0}, {0, "64", 4}, {2, "50", 8}, {2, "1", 4}};
  SetBody(kStreamGather, &StandInGather);
  SetPresence(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " probe " << c.probe);
    native_scene::ResetCaptureStateForTesting();
    ScopedSetting debug("sorvane_draw_distance_debug", "true");
    ScopedSetting probe("sorvane_draw_distance_stream_probe", c.probe);
    SetStreams(c.type, 64, 0.0f, 0.0f);
    SetCounters(true);
    log_.Clear();
    Gather();
    std::vector<std::uint64_t> expected = {CellId(0, 0)};
    // Both tables are listed by ascending CellId, x before z, because the ids read back are sorted
    // within each distance group before the comparison.
    const int edges[4][2] = {{-1, 0}, {0, -1}, {0, 1}, {1, 0}};
    const int corners[4][2] = {{-1, -1}, {-1, 1}, {1, -1}, {1, 1}};
    for (int k = 0; k < c.kept; ++k) {
      const int* cell = k < 4 ? edges[k] : corners[k - 4];
      expected.push_back(CellId(cell[0], cell[1]));
    }
    std::vector<std::uint64_t> ids = ListIds();
    ASSERT_EQ(ids.size(), expected.size());
    // Equal distances may come in any order.
    std::sort(ids.begin() + 1, ids.begin() + std::min<std::size_t>(ids.size(), 5));
    if (ids.size() > 5) std::sort(ids.begin() + 5, ids.end());
    EXPECT_EQ(ids, expected);
    // Each entry keeps the gather's bytes.
    for (std::size_t k = 0; k < ids.size(); ++k) {
      const std::uint32_t entry = kList + 8 + 16 * std::uint32_t(k);
      const std::uint64_t id = qel::LoadBigEndian<std::uint64_t>(space_.at(entry));
      const int cx = int(std::uint32_t(id >> 32)) - 1000;
      const int cz = int(std::uint32_t(id)) - 1000;
      EXPECT_EQ(space_.Read32(entry + 8), CellDescriptor(cx, cz));
      EXPECT_EQ(ReadFloat(entry + 12), 64.0f * 64.0f * float(cx * cx + cz * cz));
    }
    EXPECT_EQ(
        log_.Count(spdlog::level::info,
                   "draw_distance: stream gather focus=0x40044000 type=" + std::to_string(c.type) +
                       " list_mode=0 list_count=0 entries=1 cell_size=64",
                   "core"),
        1);
    // One ring has eight neighbours, so whatever is not kept is reported as dropped: "1", "64" and
    // type 0 read cells 1 -> 5 dropped=4.
    EXPECT_EQ(
        log_.Count("draw_distance: stream probe type=" + std::to_string(c.type) + " cells 1 -> " +
                   std::to_string(1 + c.kept) + " dropped=" + std::to_string(8 - c.kept)),
        1);
  }
}

TEST_F(DrawDistanceTest, AFullGameListGainsNothingAndReportsTheDrops) {
  SetBody(kStreamGather, &StandInGather);
  SetPresence(1);
  ScopedSetting debug("sorvane_draw_distance_debug", "true");
  ScopedSetting probe("sorvane_draw_distance_stream_probe", "200");
  SetStreams(0, 64, 0.0f, 0.0f);
  SetCounters(true);
  // With the cell's own entry this fills all 64 places. The nearest neighbour is at squared
  // distance 4096, far behind the extras at 1 to 63, so every neighbour is dropped: three rings
  // give 7 × 7 - 1 = 48.
  gather.extra = 63;
  Gather();
  const std::vector<std::uint64_t> ids = ListIds();
  ASSERT_EQ(ids.size(), 64u);
  // Re-sorted: the cell at 0, then the extra entries from the nearest.
  EXPECT_EQ(ids[0], CellId(0, 0));
  for (int k = 1; k < 64; ++k) EXPECT_EQ(ids[k], 0xABCD0000u + 63 - k) << k;
  EXPECT_EQ(log_.Count("draw_distance: stream probe type=0 cells 64 -> 64 dropped=48"), 1);
}

TEST_F(DrawDistanceTest, ListsTheProbeDoesNotServeStayAsTheGameMadeThem) {
  struct Case {
    const char* name;
    std::uint32_t type;
    std::uint32_t cell;
    std::uint8_t list_mode;
    std::uint32_t list_count;
  } cases[] = {
      {"type 1", 1, 64, 0, 0},
      {"cell above 4096", 0, 4097, 0, 0},
      {"list mode and count", 2, 64, 1, 3},
      {"cell size 0", 0, 0, 0, 0},
  };
  SetBody(kStreamGather, &StandInGather);
  SetPresence(1);
  ScopedSetting probe("sorvane_draw_distance_stream_probe", "100");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetStreams(c.type, c.cell, 0.0f, 0.0f);
    *space_.at(kFocus + 0x14) = c.list_mode;
    space_.Write32(kFocus + 0x28, c.list_count);
    SetCounters(true);
    EXPECT_EQ(Gather(), 1);
    EXPECT_EQ(ListIds(), std::vector<std::uint64_t>{CellId(0, 0)});
  }
  // Only mode, or only count, is served.
  for (const std::pair<std::uint8_t, std::uint32_t> half : {std::pair{1, 0}, std::pair{0, 3}}) {
    SetStreams(0, 64, 0.0f, 0.0f);
    *space_.at(kFocus + 0x14) = half.first;
    space_.Write32(kFocus + 0x28, half.second);
    // Both halves use the same focus; without the reset the second would reuse the first one's
    // cache and gather once instead of 25 times.
    native_scene::ResetCaptureStateForTesting();
    EXPECT_EQ(Gather(), 25);
  }
}

TEST_F(DrawDistanceTest, WhenTheProbeFindsNothingTheGamesListIsPutBack) {
  SetBody(kStreamGather, &StandInGather);
  SetPresence(1);
  ScopedSetting probe("sorvane_draw_distance_stream_probe", "64");
  SetStreams(0, 64, 0.0f, 0.0f);
  SetCounters(true);
  // Every neighbour's descriptor is freed: the gathers list only dead cells.
  for (int cx = -1; cx <= 1; ++cx) {
    for (int cz = -1; cz <= 1; ++cz) space_.Write32(CellDescriptor(cx, cz) + 0x70, 8);
  }
  // Nine calls show that the probe did run, even though every entry it gathered was dead. The
  // game's own entry returns although its descriptor is freed too.
  EXPECT_EQ(Gather(), 9);
  EXPECT_EQ(ListIds(), std::vector<std::uint64_t>{CellId(0, 0)});
  EXPECT_EQ(ReadFloat(kList + 8 + 12), 0.0f);
}

TEST_F(DrawDistanceTest, TheCacheIsReusedNearTheProbeAndDroppedWhenItCannotServe) {
  SetBody(kStreamGather, &StandInGather);
  ScopedSetting debug("sorvane_draw_distance_debug", "true");
  ScopedSetting probe("sorvane_draw_distance_stream_probe", "64");
  // Each step starts from the cache the previous one left, so steps cannot be reordered or removed
  // alone. Nine gathers mean a new probe; one gather with five entries means reuse, and one with
  // one entry means there was no cache. Distance is measured from the last probe and not the last
  // call: the jump to 288 is logged from 96, although the focus was at 192 in between.
  struct Step {
    const char* name;
    std::uint32_t presence;
    std::uint32_t cell;
    float x;
    bool fresh;  // the focus counters allow a fresh probe
    int gathers;
    std::size_t entries;   // in the written list
    const char* teleport;  // the teleport line's focus positions, if one
  } steps[] = {
      {"first probe", 1, 64, 0.0f, true, 9, 5, nullptr},
      {"near: reused", 1, 64, 10.0f, true, 1, 5, nullptr},
      {"1.5 cells: probed again", 1, 64, 96.0f, true, 9, 5, nullptr},
      {"1.5 cells on, no fresh probe: reused", 1, 64, 192.0f, false, 1, 5, nullptr},
      {"3 cells: dropped, then probed", 1, 64, 96.0f + 192.0f, true, 9, 5, "(96, 0) -> (288, 0)"},
      {"3 cells back, no fresh probe: nothing", 1, 64, 96.0f, false, 1, 1, "(288, 0) -> (96, 0)"},
      {"probe again", 1, 64, 96.0f, true, 9, 5, nullptr},
      {"loading empties the caches", 0, 64, 96.0f, false, 1, 1, nullptr},
      {"so nothing is reused", 1, 64, 96.0f, false, 1, 1, nullptr},
      {"probe again", 1, 64, 96.0f, true, 9, 5, nullptr},
      {"a cell size of 0 empties them", 1, 0, 96.0f, false, 1, 1, nullptr},
      {"so nothing is reused either", 1, 64, 96.0f, false, 1, 1, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    log_.Clear();
    SetPresence(step.presence);
    SetStreams(0, step.cell, step.x, 0.0f);
    SetCounters(step.fresh);
    EXPECT_EQ(Gather(), step.gathers);
    EXPECT_EQ(ListIds().size(), step.entries);
    EXPECT_EQ(log_.Count("focus teleported"), step.teleport ? 1 : 0);
    if (step.teleport) {
      EXPECT_EQ(log_.Count(std::string("draw_distance: stream probe type=0 focus teleported ") +
                           step.teleport + "; cache dropped"),
                1);
    }
  }
  // Fills the cache once more, so that the change to loading has something to drop and its line is
  // written.
  SetPresence(1);
  SetStreams(0, 64, 96.0f, 0.0f);
  SetCounters(true);
  Gather();
  log_.Clear();
  SetPresence(0);
  Gather();
  EXPECT_EQ(log_.Count("draw_distance: stream probe caches dropped (loading/frontend)"), 1);
}

TEST_F(DrawDistanceTest, LoadingAndAZeroCellSizeEmptyBothCaches) {
  SetBody(kStreamGather, &StandInGather);
  ScopedSetting probe("sorvane_draw_distance_stream_probe", "64");
  struct Case {
    const char* name;
    std::uint32_t presence;
    std::uint32_t cell;
  } cases[] = {{"loading", 0, 64}, {"cell size 0", 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Type 2 must also take nine gathers, although type 0 has just probed the same place: each
    // type has its own cache.
    for (const std::uint32_t type : {0u, 2u}) {
      SetPresence(1);
      SetStreams(type, 64, 0.0f, 0.0f);
      SetCounters(true);
      ASSERT_EQ(Gather(), 9);
    }
    // Either type's call empties both.
    SetPresence(c.presence);
    SetStreams(0, c.cell, 0.0f, 0.0f);
    Gather();
    for (const std::uint32_t type : {0u, 2u}) {
      SCOPED_TRACE(type);
      SetPresence(1);
      SetStreams(type, 64, 0.0f, 0.0f);
      // With no fresh probe allowed, a cache that survived would show up as extra entries in the
      // list.
      SetCounters(false);
      EXPECT_EQ(Gather(), 1);
      EXPECT_EQ(ListIds().size(), 1u);
    }
  }
}

TEST_F(DrawDistanceTest, ReusedEntriesMustStillBeLive) {
  SetBody(kStreamGather, &StandInGather);
  SetPresence(1);
  ScopedSetting probe("sorvane_draw_distance_stream_probe", "64");
  SetStreams(0, 64, 0.0f, 0.0f);
  SetCounters(true);
  Gather();
  ASSERT_EQ(ListIds().size(), 5u);
  // The game frees the descriptor of cell (1, 0); the near focus reuses the
  // other three.
  space_.Write32(CellDescriptor(1, 0) + 0x70, 9);
  // The focus has not moved, so this call reuses the cache. The list is the focus's own cell plus
  // three neighbours, which shows that liveness is checked at reuse and not only when probing.
  Gather();
  std::vector<std::uint64_t> ids = ListIds();
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), CellId(1, 0)), 0);
}

// --- The marker.

class DrawDistanceMarkerTest : public DrawDistanceTest {
 protected:
  void SetUp() override {
    DrawDistanceTest::SetUp();
    auto system = std::make_unique<qel::input::InputSystem>(nullptr);
    auto driver = std::make_unique<qel::test::ScriptedInputDriver>("pad");
    // Taken before the driver is moved into the system, which owns it from then on. The pointer
    // stays good as long as input_ does.
    driver_ = driver.get();
    system->AddDriver(std::move(driver));
    input_ = std::move(system);
    qel::input::InputSystem* input = input_.get();
    demo_path::SetInputSystemProvider([input] { return input; });
    driver_->Connect(0, 1, {});
    ASSERT_TRUE(window_.Open());
  }
  void TearDown() override {
    // The provider's lambda holds a plain pointer to input_, so it is removed before the fixture's
    // members are destroyed.
    demo_path::SetInputSystemProvider(nullptr);
    DrawDistanceTest::TearDown();
  }

  void Key(bool down) {
    qel::ui::KeyEvent e(&window_, 0x75, 1, !down, false, false, false, false);
    down ? window_.SendKeyDown(e) : window_.SendKeyUp(e);
  }
  void Pad(std::uint16_t buttons) {
    qel::test::Pad pad;
    pad.buttons = buttons;
    // The packet number rises with each change. It starts at 1 for the idle pad that SetUp
    // connects, so the first call here sends 2.
    driver_->Connect(0, ++packet_, pad);
  }
  int Markers() { return log_.Count(spdlog::level::warn, "(F6 / LB+B): pop-in observed", "core"); }

  qel::test::HeadlessAppContext context_;
  qel::test::FakeWindow window_{context_, "Sorvane", 320, 200};
  std::unique_ptr<qel::input::InputSystem> input_;
  qel::test::ScriptedInputDriver* driver_ = nullptr;
  std::uint32_t packet_ = 1;
};

TEST_F(DrawDistanceMarkerTest, OneMarkerPerPressOfF6OrLbB) {
  ScopedSetting debug("sorvane_draw_distance_debug", "true");
  // The marker counts are running totals. F6 and LB+B act as one switch, which counts only when it
  // goes from up to down: adding either while the other is held gives nothing. Extra buttons, as
  // in 0x2110, do not break the chord, but letting go of LB does, so the next LB+B counts again.
  struct Poll {
    const char* name;
    bool f6;
    std::uint16_t buttons;
    int markers;
  } polls[] = {
      {"nothing", false, 0, 0},
      {"F6 pressed", true, 0, 1},
      {"F6 held", true, 0, 1},
      {"F6 held with the pad", true, 0x2100, 1},
      {"released", false, 0, 1},
      {"LB alone", false, 0x0100, 1},
      {"LB+B", false, 0x2100, 2},
      {"LB+B held with more", false, 0x2110, 2},
      {"B alone", false, 0x2000, 2},
      {"LB+B again", false, 0x2100, 3},
      {"F6 while LB+B held", true, 0x2100, 3},
  };
  bool f6 = false;
  for (const Poll& poll : polls) {
    SCOPED_TRACE(poll.name);
    // A key event is sent only on a change, so a held F6 has to be remembered between polls by the
    // code under test.
    if (poll.f6 != f6) Key(poll.f6);
    f6 = poll.f6;
    Pad(poll.buttons);
    // The marker is polled from the LOD override. Owner 0 leaves no LOD work to do, and the empty
    // body slot keeps the game's part out of it.
    Call(kLodUpdate, 0);
    EXPECT_EQ(Markers(), poll.markers);
  }
  EXPECT_EQ(log_.Count("draw_distance: ======== USER MARKER 3 (F6 / LB+B): pop-in observed "
                       "========"),
            1);
}

TEST_F(DrawDistanceMarkerTest, WithDebugOffNothingIsPolled) {
  Pad(0x2100);
  for (int i = 0; i < 3; ++i) Call(kLodUpdate, 0);
  EXPECT_EQ(Markers(), 0);
  // Had the held pad been polled, turning debug on would not count it as a
  // press.
  ScopedSetting debug("sorvane_draw_distance_debug", "true");
  Call(kLodUpdate, 0);
  EXPECT_EQ(Markers(), 1);
}

// --- Debug lines of the stream requests.

TEST_F(DrawDistanceTest, StreamRequestsAreLoggedWithDebugOn) {
  struct Case {
    Row row;
    spdlog::level::level_enum level;
    const char* text;
  } cases[] = {
      {kStreamLoad, spdlog::level::info,
       "draw_distance: stream LOAD id=0x0123456789ABCDEF type=2 prio=0.5"},
      {kStreamUnload, spdlog::level::info,
       "draw_distance: stream UNLOAD id=0x0123456789ABCDEF type=2"},
      {kLoadComplete, spdlog::level::warn,
       "draw_distance: stream LOAD-COMPLETE id=0x00000000CAFEF00D"},
      {kUnloadComplete, spdlog::level::warn,
       "draw_distance: stream UNLOAD-COMPLETE id=0x00000000CAFEF00D"},
  };
  for (const bool debug : {false, true}) {
    ScopedSetting setting("sorvane_draw_distance_debug", debug ? "true" : "false");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      log_.Clear();
      int calls = 0;
      // The slot takes a plain function pointer, so the lambda cannot capture; a static pointer
      // gives it access to this round's counter. It points at a local and is valid only until the
      // round ends.
      static int* counter = nullptr;
      counter = &calls;
      SetBody(c.row, [](PPCContext&, std::uint8_t*) { ++*counter; });
      PPCContext ctx{};
      ctx.r4 = 0xCAFEF00D;
      ctx.r5 = 0x0123456789ABCDEF;
      ctx.r6 = 2;
      ctx.f[1] = 0.5;
      // Not made through Call, which has no way to pass the type in r6 or the priority in f1. The
      // load and unload lines take their id from all 64 bits of r5, the completion lines from r4.
      OverrideRows()[c.row].override_fn(ctx, base());
      // The body runs exactly once whether or not debug is on; logging must not swallow or repeat
      // the request.
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(log_.Count(c.level, c.text, "core"), debug ? 1 : 0);
    }
  }
}

// --- Settings and rows.

TEST(DrawDistanceSettings, FourSettingsInOrder) {
  using qel::cvar::FlagType;
  using qel::cvar::Lifecycle;
  // Other tests lean on these defaults. The scale of 2 is what turns 64 into 16 in the threshold
  // tests, so a new default would break them as well as this one.
  qel::test::ExpectSettings({
      {"sorvane_draw_distance_scale",
       FlagType::kDouble,
       "Sorvane",
       "2.000000",
       Lifecycle::kHotReload,
       std::pair{0.25, 16.0},
       {},
       "Scale the distance at which small world meshes (foliage, props, street furniture) stop "
       "being drawn. 1 = original console behavior. Larger values draw more of the world and "
       "cost proportionally more GPU/CPU."},
      {"sorvane_lod_distance_scale",
       FlagType::kDouble,
       "Sorvane",
       "2.000000",
       Lifecycle::kHotReload,
       std::pair{0.25, 16.0},
       {},
       "Scale the distances at which skaters, pedestrians and vehicles switch to lower-detail "
       "models. 1 = original console behavior."},
      {"sorvane_draw_distance_stream_probe",
       FlagType::kDouble,
       "Sorvane",
       "0.000000",
       Lifecycle::kHotReload,
       std::pair{0.0, 1000.0},
       {},
       "Pre-stream world detail cells this many metres ahead of the camera focus. The game's "
       "detail collections (foliage clusters, street furniture sets) are streamed per grid cell "
       "only once the focus enters the cell, so their content pops in at the cell boundary; "
       "probing neighbouring cells at this radius loads them before they are visible. 0 = "
       "original console behavior."},
      {"sorvane_draw_distance_debug",
       FlagType::kBool,
       "Sorvane",
       "false",
       Lifecycle::kHotReload,
       std::nullopt,
       {},
       "Log draw-distance diagnostics: programmed cull thresholds, world-mesh cull reference "
       "vectors, and asset-collection stream load/unload requests. Used to attribute a specific "
       "pop-in to the culling vs. streaming system."},
  });
}

TEST(DrawDistanceRows, NineOverridesEachWithItsOwnSlot) {
  const std::uint32_t guests[] = {0x8288DC58, 0x82792900, 0x8247AA88, 0x8247AC48, 0x8247B3A0,
                                  0x8247DCF0, 0x8247BB50, 0x8247BD28, 0x827E1AD8};
  PPCFunc* const overrides[] = {&sub_8288DC58, &sub_82792900, &sub_8247AA88,
                                &sub_8247AC48, &sub_8247B3A0, &sub_8247DCF0,
                                &sub_8247BB50, &sub_8247BD28, &sub_827E1AD8};
  const std::span<const OverrideRow> rows = OverrideRows();
  ASSERT_EQ(rows.size(), 9u);
  std::set<const void*> slots;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].guest, guests[i]);
    EXPECT_EQ(rows[i].override_fn, overrides[i]);
    // A set keeps each address once, so two rows sharing a body slot would leave fewer than nine
    // and one override would call the other's body.
    slots.insert(rows[i].body);
  }
  EXPECT_EQ(slots.size(), 9u);
}

// --- Two threads.

TEST_F(DrawDistanceTest, CullAndLodOverridesRunOnTwoThreadsAtOnce) {
  ScopedSetting debug("sorvane_draw_distance_debug", "true");
  SetBody(kLodUpdate, &StandInLodUpdate);
  // Each thread's own cull object, and one they share through their owners.
  const std::uint32_t shared = kObjects + 2 * kObjectStride;
  WriteFloat(shared + kThreshold, 80.0f);
  for (std::uint32_t t = 0; t < 2; ++t) {
    WriteFloat(kObjects + kObjectStride * t + kThreshold, 40.0f);
    space_.Write32(kOwners + 0x8000 * t + 8, shared);
  }
  // Fetched once on the test's thread, so the workers use only this pointer and not the fixture.
  std::uint8_t* memory = base();
  auto run = [memory](std::uint32_t t) {
    for (int i = 0; i < 200; ++i) {
      PPCContext ctx{};
      ctx.r3 = kObjects + kObjectStride * t;
      sub_8288DC58(ctx, memory);
      ctx.r3 = kOwners + 0x8000 * t;
      sub_827E1AD8(ctx, memory);
    }
  };
  std::thread a(run, 0);
  std::thread b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(lod_calls, 400);
  // 80 / 4 = 20 after 400 passes over the same object. If either thread ever took a scaled value
  // for the game's own, the result would be 5 or less. The reads are plain because both threads
  // have been joined.
  EXPECT_EQ(ReadFloat(shared + kThreshold), 20.0f);
  for (std::uint32_t t = 0; t < 2; ++t) {
    EXPECT_EQ(ReadFloat(kObjects + kObjectStride * t + kThreshold), 10.0f);
    EXPECT_EQ(ReadFloat(kOwners + 0x8000 * t + kLodDistances), 400.0f);
  }
}

}  // namespace
}  // namespace sorvane::draw_distance
