// The video exports as the guest calls them: the video mode from the
// settings, the display records, the swap block, the hand-off of the ring
// buffer, write-back and interrupt callback to the graphics system, and the
// stubs.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/graphics/null/null_graphics_system.h"
#include "qel/memory/xmemory.h"
#include "qel/ui/window_settings.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "runtime_export_call.h"

namespace {

using qel::test::CallGuestExport;
using qel::test::GuestRuntime;
using qel::test::ScopedSetting;

// Calls the video exports with addresses in a guest scratch area and compares the words left
// there. The fixture paints that area with kFill before each test, so a surviving pattern shows
// where a record ends or that nothing was written. Settings outlive a table row, so they are
// changed through scoped objects or reset by name before the next one. The hand-off tests build
// their own runtime instead, with a graphics system that records its calls, one of another kind,
// or none.
constexpr std::uint32_t kFill = 0xCDCDCDCD;

// The program's ultrawide settings, registered only by the tests that need
// them: elsewhere the names are unknown, as in a runtime without the program.
qel::cvar::Scalar<bool>& UltrawideStorage() {
  // Created on first use and kept until the process ends. The registered entry holds this accessor
  // function, so the storage must outlive any registration.
  static qel::cvar::Scalar<bool> storage(false);
  return storage;
}
qel::cvar::Scalar<double>& UltrawideAspectStorage() {
  static qel::cvar::Scalar<double> storage(0.0);
  return storage;
}

// Makes the two settings exist for the lifetime of the object. Two of these must not overlap, as
// both would register the same names.
class ScopedUltrawideSettings {
 public:
  ScopedUltrawideSettings(bool enabled, double aspect) {
    qel::cvar::RegisterFlag(qel::cvar::internal::MakeBoolEntry(
        "sorvane_ultrawide", "Sorvane", "Ultrawide", &UltrawideStorage));
    qel::cvar::RegisterFlag(qel::cvar::internal::MakeDoubleEntry(
        "sorvane_ultrawide_target_aspect", "Sorvane", "Ultrawide aspect",
        &UltrawideAspectStorage));
    // The static storage keeps the previous row's values after unregistering, so both are written
    // on every construction, also when `enabled` is false.
    UltrawideStorage().store(enabled);
    UltrawideAspectStorage().store(aspect);
  }
  // Without this the next table row would register the names a second time, and later tests would
  // find settings that they expect to be unknown.
  ~ScopedUltrawideSettings() {
    qel::cvar::UnregisterFlag("sorvane_ultrawide");
    qel::cvar::UnregisterFlag("sorvane_ultrawide_target_aspect");
  }
};

// What the graphics system is handed, in call order.
struct GpuCall {
  // The name of the graphics system's method, which differs from the export's:
  // VdEnableRingBufferRPtrWriteBack arrives as EnableReadPointerWriteBack.
  std::string name;
  std::uint32_t first;
  std::uint32_t second;
  // Lets one comparison of two vectors check names, arguments and call order together.
  bool operator==(const GpuCall&) const = default;
};

// The null backend's graphics system, recording what the exports hand it
// instead of starting the GPU.
class RecordingGraphicsSystem : public qel::graphics::null::NullGraphicsSystem {
 public:
  // `calls` is borrowed and must outlive the runtime that owns this object.
  explicit RecordingGraphicsSystem(std::vector<GpuCall>* calls) : calls_(calls) {}

  // Zero is the success status, so the runtime's set-up goes on as if a GPU had been started.
  std::uint32_t SetupGuestGpu(qel::runtime::FunctionDispatcher*,
                              qel::system::KernelState*) override {
    return 0;
  }

  void InitializeRingBuffer(std::uint32_t ptr, std::uint32_t size_log2) override {
    calls_->push_back({"InitializeRingBuffer", ptr, size_log2});
  }
  void EnableReadPointerWriteBack(std::uint32_t ptr, std::uint32_t block_size_log2) override {
    calls_->push_back({"EnableReadPointerWriteBack", ptr, block_size_log2});
  }
  void SetInterruptCallback(std::uint32_t callback, std::uint32_t user_data) override {
    calls_->push_back({"SetInterruptCallback", callback, user_data});
  }

 private:
  std::vector<GpuCall>* calls_;
};

// A graphics system of another kind than the emulated GPU.
class OtherGraphicsSystem : public qel::system::IGraphicsSystem {
 public:
  // Both set-up calls report success, so the runtime comes up with this system installed and the
  // test exercises the exports rather than a failed start.
  std::uint32_t SetupPresentation(qel::ui::WindowedAppContext*) override { return 0; }
  std::uint32_t SetupGuestGpu(qel::runtime::FunctionDispatcher*,
                              qel::system::KernelState*) override {
    return 0;
  }
  bool has_presentation() const override { return false; }
  void Shutdown() override {}
};

// Each test gets a new fixture object, and with it its own runtime and a newly painted scratch
// area.
class VideoExports : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use scratch_
    // without checking it.
    ASSERT_TRUE(guest_.ok());
    scratch_ = memory().SystemHeapAlloc(kScratchSize);
    ASSERT_NE(scratch_, 0u);
    for (std::uint32_t i = 0; i < kScratchSize; i += 4) guest_.Write32(scratch_ + i, kFill);
  }

  qel::memory::Memory& memory() { return guest_.memory(); }
  // Turns a word index into a guest address: word(2) is scratch_ + 8. The index is not checked;
  // the area holds 1024 words, and the tests here go up to word 111.
  std::uint32_t word(std::uint32_t index) const { return scratch_ + 4 * index; }
  std::uint32_t Read32(std::uint32_t address) { return guest_.Read32(address); }

  // The words of the scratch area from `first`, `count` of them.
  std::vector<std::uint32_t> Words(std::uint32_t first, std::uint32_t count) {
    std::vector<std::uint32_t> words;
    for (std::uint32_t i = 0; i < count; ++i) words.push_back(Read32(word(first + i)));
    return words;
  }

  static constexpr std::uint32_t kScratchSize = 0x1000;
  GuestRuntime guest_;
  std::uint32_t scratch_ = 0;
};

// One row of inputs followed by the expected answers. `settings` go in as text through
// ScopedSetting; the storage values are written afterwards and replace them where both name the
// same setting.
struct VideoModeRow {
  const char* name;
  std::vector<std::pair<const char*, const char*>> settings;
  // Values the settings' ranges refuse, stored directly.
  std::optional<std::int32_t> width_storage;
  std::optional<std::int32_t> height_storage;
  std::optional<double> refresh_storage;
  // Empty leaves both names unregistered, which is a different case from a registered setting that
  // is switched off.
  std::optional<std::pair<bool, double>> ultrawide;
  std::uint32_t width;
  std::uint32_t height;
  std::uint32_t widescreen;
  std::uint32_t high_definition;
  float refresh_rate;
  // Expected r3 of VdQueryVideoFlags. It is 0 for a mode that is not widescreen even if
  // high_definition is 1, as in the row with width 100; 1280x720 gives 3 and 1920x1080 gives 7.
  std::uint32_t flags;
};

TEST_F(VideoExports, VideoModeAndFlagsFollowTheSettings) {
  // About 1.787778. The rows with 1.7877 and 1.78779 lie on either side of it, and this exact
  // value shows that the comparison is strict: equal does not count as ultrawide.
  const double exact_threshold = 16.0 / 9.0 + 0.01;
  // The braces after the settings are width, height and refresh storage and the ultrawide pair, {}
  // meaning not set. Widescreen turns at 4:3: 640/480 = 1.3333 gives 1, while 640/481 = 1.3306
  // gives 0. High definition needs only one large dimension: both 640x720 and 4095x480 report 1.
  const VideoModeRow rows[] = {
      {"defaults", {}, {}, {}, {}, {}, 1280, 720, 1, 1, 60.0f, 3},
      {"1080p preset", {{"resolution", "1080p"}}, {}, {}, {}, {}, 1920, 1080, 1, 1, 60.0f, 7},
      {"window width wins over the preset for the width only",
       {{"resolution", "1080p"}, {"window_width", "2560"}}, {}, {}, {}, {}, 2560, 1080, 1, 1,
       60.0f, 7},
      {"ultrawide pins the video-mode settings",
       {{"resolution", "1080p"}, {"window_width", "2560"}, {"window_height", "1440"}}, {}, {}, {},
       std::pair{true, 21.0 / 9.0}, 1280, 720, 1, 1, 60.0f, 3},
      {"an aspect of exactly 16/9 + 0.01 is not ultrawide", {{"resolution", "1080p"}}, {}, {}, {},
       std::pair{true, exact_threshold}, 1920, 1080, 1, 1, 60.0f, 7},
      {"an aspect just under the threshold is not ultrawide", {{"resolution", "1080p"}}, {}, {},
       {}, std::pair{true, 1.7877}, 1920, 1080, 1, 1, 60.0f, 7},
      {"an aspect just over it is", {{"resolution", "1080p"}}, {}, {}, {},
       std::pair{true, 1.78779}, 1280, 720, 1, 1, 60.0f, 3},
      {"ultrawide off", {{"resolution", "1080p"}}, {}, {}, {}, std::pair{false, 21.0 / 9.0},
       1920, 1080, 1, 1, 60.0f, 7},
      {"width 100 reports 640", {}, 100, {}, {}, {}, 640, 720, 0, 1, 60.0f, 0},
      {"width 5000 reports 4095, high definition from the width", {}, 5000, 480, {}, {}, 4095,
       480, 1, 1, 60.0f, 7},
      {"640x480 is widescreen", {{"video_mode_width", "640"}, {"video_mode_height", "480"}}, {},
       {}, {}, {}, 640, 480, 1, 0, 60.0f, 1},
      {"640x481 is not", {{"video_mode_width", "640"}, {"video_mode_height", "481"}}, {}, {}, {},
       {}, 640, 481, 0, 0, 60.0f, 0},
      {"refresh 300 reports 240", {}, {}, {}, 300.0, {}, 1280, 720, 1, 1, 240.0f, 3},
      {"refresh 10 reports 24", {}, {}, {}, 10.0, {}, 1280, 720, 1, 1, 24.0f, 3},
  };
  for (const VideoModeRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<ScopedSetting>> settings;
    // The objects are kept in the vector so that all of the row's settings hold while the exports
    // run; they end with the iteration.
    for (const auto& [name, value] : row.settings) {
      settings.push_back(std::make_unique<ScopedSetting>(name, value));
    }
    if (row.width_storage) QEL_FLAG(video_mode_width).store(*row.width_storage);
    if (row.height_storage) QEL_FLAG(video_mode_height).store(*row.height_storage);
    if (row.refresh_storage) QEL_FLAG(video_mode_refresh_rate).store(*row.refresh_storage);
    // Constructed only for rows that have the pair. It is destroyed before `settings`, at the end
    // of each iteration, which frees the names for the next row.
    std::optional<ScopedUltrawideSettings> ultrawide;
    if (row.ultrawide) ultrawide.emplace(row.ultrawide->first, row.ultrawide->second);

    CallGuestExport(memory(), "VdQueryVideoMode", {word(0)});
    EXPECT_EQ(Read32(word(0)), row.width);
    EXPECT_EQ(Read32(word(1)), row.height);
    EXPECT_EQ(Read32(word(2)), 0u);
    EXPECT_EQ(Read32(word(3)), row.widescreen);
    EXPECT_EQ(Read32(word(4)), row.high_definition);
    // The rate is stored as the bits of a 32-bit float. 24, 60 and 240 have exact representations,
    // so plain equality is enough.
    EXPECT_EQ(std::bit_cast<float>(Read32(word(5))), row.refresh_rate);
    EXPECT_EQ(CallGuestExport(memory(), "VdQueryVideoFlags", {}), row.flags);

    // The direct stores above have no scoped object to undo them. Without these resets a width of
    // 100 would carry over into the following rows and tests.
    for (const char* name : {"video_mode_width", "video_mode_height", "video_mode_refresh_rate"}) {
      qel::cvar::ResetToDefault(name);
    }
  }
}

TEST_F(VideoExports, VideoModeRecordIsBigEndianAsLaidOut) {
  CallGuestExport(memory(), "VdQueryVideoMode", {word(0)});
  // The record is 12 words, or 48 bytes. The thirteenth entry is the paint, which fails the
  // comparison if the export writes past the end.
  const std::vector<std::uint32_t> expected = {
      1280, 720, 0, 1, 1, std::bit_cast<std::uint32_t>(60.0f), 1, 0x4A, 1, 0, 0, 0, kFill};
  EXPECT_EQ(Words(0, 13), expected);
  EXPECT_EQ(guest_.Read8(word(0) + 2), 0x05);  // 1280 = 0x00000500, most significant first
}

TEST_F(VideoExports, DisplayInformationComesFromAFreshVideoMode) {
  ScopedSetting width("video_mode_width", "1920");
  ScopedSetting height("video_mode_height", "1080");
  CallGuestExport(memory(), "VdGetCurrentDisplayInformation", {word(0)});
  const std::uint32_t refresh = std::bit_cast<std::uint32_t>(60.0f);
  // Neighbouring 16-bit fields read as one big-endian word: 1920 and 1080 give 0x07800438. For the
  // same reason the six zero bytes and the 16-bit width at the end read as the words 0 and 1920.
  // The record is 22 words, 88 bytes, followed by the paint.
  const std::vector<std::uint32_t> expected = {
      (1920u << 16) | 1080, 0, 0, 0,       // sizes in 16 bits, then 12 bytes of zero
      1920, 1080, 1920, 1080, 1, 0, 0, 0,  // twice the size in 32 bits, 1
      1, 0, 0, 0,                          // 1
      (480u << 16) | 270, (480u << 16) | 270,  // a quarter of the size, twice
      (1920u << 16) | 1080, refresh,
      0, 1920,  // 6 bytes of zero, then the width
      kFill};
  EXPECT_EQ(Words(0, 23), expected);

  // No record: nothing is written.
  CallGuestExport(memory(), "VdGetCurrentDisplayInformation", {0});
}

TEST_F(VideoExports, GammaAndSystemCommandBuffer) {
  CallGuestExport(memory(), "VdGetCurrentDisplayGamma", {word(0), word(1)});
  EXPECT_EQ(Read32(word(0)), 2u);
  EXPECT_EQ(Read32(word(1)), 0x400E38E4u);

  // The block starts at word 4 and covers words 4 to 40, so it cannot overwrite the separate
  // result in word 2.
  CallGuestExport(memory(), "VdGetSystemCommandBuffer", {word(4), word(2)});
  EXPECT_EQ(Read32(word(2)), 0xBEEF0001u);
  std::vector<std::uint32_t> expected(37, 0);  // 148 bytes
  // The 36 words after the first must be zero although the area was painted, so the export has to
  // clear the whole block. The entry pushed last is word 41, just past it.
  expected[0] = 0xBEEF0000;
  expected.push_back(kFill);
  EXPECT_EQ(Words(4, 38), expected);
}

TEST_F(VideoExports, ScalerCommandBufferIsFilledWithNoOps) {
  // Arguments 11 and 12 are the buffer and the count, on the guest stack.
  auto call = [&](std::uint32_t count) {
    // The ten leading values are small and distinct, so taking the buffer or count from a wrong
    // position would not give the expected result.
    return CallGuestExport(memory(), "VdInitializeScalerCommandBuffer",
                           {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, word(0), count});
  };
  // The count is also the return value. A count of 0 must leave even the first word alone.
  EXPECT_EQ(call(0), 0u);
  EXPECT_EQ(Words(0, 1), std::vector<std::uint32_t>{kFill});
  EXPECT_EQ(call(3), 3u);
  EXPECT_EQ(Words(0, 4),
            (std::vector<std::uint32_t>{0x80000000, 0x80000000, 0x80000000, kFill}));
}

TEST_F(VideoExports, FixedResults) {
  struct Row {
    const char* name;
    // With this braced initialisation of `rows` the arrays behind the lists live as long as `rows`
    // does. A Row assembled elsewhere and returned would refer to an array that is gone.
    std::initializer_list<std::uint64_t> args;
    std::optional<std::uint32_t> result;  // empty: r3 as the guest left it
  };
  // Rows that pass arguments and expect a result start with 7, which is none of the results, so a
  // stub that forgot to write r3 would fail.
  const Row rows[] = {
      {"VdInitializeEngines", {7, 1, 2, 3, 4}, 1},
      {"VdIsHSIOTrainingSucceeded", {}, 1},
      {"VdGetGraphicsAsicID", {}, 0x11},
      {"VdSetDisplayMode", {7}, 0},
      {"VdSetDisplayModeOverride", {7, 1, 2, 3, 4}, 0},
      {"VdEnableDisableClockGating", {7}, 0},
      {"VdCallGraphicsNotificationRoutines", {7, 1}, 0},
      {"VdRetrainEDRAMWorker", {7}, 0},
      {"VdRetrainEDRAM", {7, 1, 2, 3, 4, 5}, 0},
      {"VdShutdownEngines", {}, std::nullopt},
      {"VdSetSystemCommandBufferGpuIdentifierAddress", {0x1234}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PPCContext before = qel::test::ExportCallContext(row.args);
    const PPCContext after = qel::test::CallRuntimeExport(guest_, row.name, row.args);
    // Compares all 64 bits of r3, so a 32-bit result must also leave the upper half zero.
    EXPECT_EQ(after.r3, row.result ? std::uint64_t{*row.result} : before.r3);
  }
}

TEST_F(VideoExports, PersistDisplayAllocatesInTheSixteenKilobytePageWindow) {
  EXPECT_EQ(CallGuestExport(memory(), "VdPersistDisplay", {0, word(0)}), 1u);
  const std::uint32_t address = Read32(word(0));
  EXPECT_GE(address, 0xA0000000u);
  EXPECT_LT(address, 0xC0000000u);
  EXPECT_EQ(address % 32, 0u);
  // The address pointer is optional: with null the call still answers 1.
  EXPECT_EQ(CallGuestExport(memory(), "VdPersistDisplay", {0, 0}), 1u);
}

TEST_F(VideoExports, SwapWritesTheSwapBlock) {
  // The 0x1000 alignment leaves the low 12 bits of the address zero, so 0xABC can be combined with
  // it below without changing the page.
  const std::uint32_t front_buffer = memory().SystemHeapAlloc(0x10000, 0x1000,
                                                              qel::memory::kSystemHeapPhysical);
  ASSERT_NE(front_buffer, 0u);
  const std::uint32_t physical = memory().GetPhysicalAddress(front_buffer);
  // 0xFFFFFFFF is the answer for an address that has no physical counterpart.
  ASSERT_NE(physical, 0xFFFFFFFFu);
  // The second word carries a page address in its upper 20 bits and other data in the lower 12.
  // The export must translate the page and keep the rest: with a physical address of 0x1F000000
  // the word would become 0x1F000ABC.
  const std::uint32_t fetch[6] = {0x11111111, front_buffer | 0xABC, 0x33333333,
                                  0x44444444, 0x55555555, 0x66666666};
  for (std::uint32_t i = 0; i < 6; ++i) guest_.Write32(word(100 + i), fetch[i]);
  guest_.Write32(word(110), 1280);
  guest_.Write32(word(111), 720);

  CallGuestExport(memory(), "VdSwap",
                  {word(0), word(100), 3, 4, 5, 6, 7, 8, word(110), word(111)});

  std::vector<std::uint32_t> expected = {0x00054800, 0x11111111, (physical & 0xFFFFF000) | 0xABC,
                                         0x33333333, 0x44444444, 0x55555555,
                                         0x66666666, 0xC0036400, 0x53574150,
                                         physical,   1280,       720};
  // The 12 words above are padded with 52 no-ops to a block of 64 words, 256 bytes; the paint
  // after it must survive.
  expected.resize(64, 0x80000000);
  expected.push_back(kFill);
  EXPECT_EQ(Words(0, 65), expected);
}

TEST_F(VideoExports, SwapWithAnUnmappedFrontBufferWritesNothing) {
  // Dropping the low 12 bits of 0x40001ABC gives 0x40001000, the address in the expected message.
  // Nothing has been allocated there.
  const std::uint32_t fetch[6] = {0, 0x40001ABC, 0, 0, 0, 0};
  for (std::uint32_t i = 0; i < 6; ++i) guest_.Write32(word(100 + i), fetch[i]);
  qel::test::LogCapture log;
  CallGuestExport(memory(), "VdSwap",
                  {word(0), word(100), 3, 4, 5, 6, 7, 8, word(110), word(111)});
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "VdSwap: Invalid front buffer virtual address 0x40001000", "krnl"),
            1);
  // Not even the no-op padding may appear, so the address has to be checked before the first write
  // to the block.
  EXPECT_EQ(Words(0, 64), std::vector<std::uint32_t>(64, kFill));
}

TEST(VideoExportsGraphicsHandOff, ReachTheGraphicsSystemWithTheirArguments) {
  // Declared before `guest` so that it is destroyed after the runtime whose graphics system points
  // to it.
  std::vector<GpuCall> calls;
  GuestRuntime guest(GuestRuntime::Kernel::kBare,
                     std::make_unique<RecordingGraphicsSystem>(&calls));
  ASSERT_TRUE(guest.ok());
  CallGuestExport(guest.memory(), "VdInitializeRingBuffer", {0x1000, 12});
  CallGuestExport(guest.memory(), "VdEnableRingBufferRPtrWriteBack", {0x2000, 6});
  CallGuestExport(guest.memory(), "VdSetGraphicsInterruptCallback", {0x82000000, 0xDA7A});
  // The two arguments differ in every call, so swapping them would show up, as would a changed
  // order of calls.
  const std::vector<GpuCall> expected = {
      {"InitializeRingBuffer", 0x1000, 12},
      {"EnableReadPointerWriteBack", 0x2000, 6},
      {"SetInterruptCallback", 0x82000000, 0xDA7A},
  };
  EXPECT_EQ(calls, expected);
}

TEST(VideoExportsGraphicsHandOff, DoNothingWithoutTheEmulatedGpu) {
  for (bool other_kind : {false, true}) {
    SCOPED_TRACE(other_kind ? "another kind of graphics system" : "no graphics system");
    GuestRuntime guest(GuestRuntime::Kernel::kBare,
                       other_kind ? std::make_unique<OtherGraphicsSystem>() : nullptr);
    ASSERT_TRUE(guest.ok());
    for (const char* name : {"VdInitializeRingBuffer", "VdEnableRingBufferRPtrWriteBack",
                             "VdSetGraphicsInterruptCallback"}) {
      // r3 starts as the first argument, 0x1000. Finding it unchanged shows that the export
      // returned without writing a result.
      const PPCContext before = qel::test::ExportCallContext({0x1000, 12});
      EXPECT_EQ(qel::test::CallRuntimeExport(guest, name, {0x1000, 12}).r3, before.r3) << name;
    }
  }
}

}  // namespace
