// The photo flow over a recording device and a stand-in guest address
// space: how long a flow lasts, what the forced-readback window and the
// shutter burst change and restore, the watchdog's fallback, and the native
// grab's crop, readback slots, target validation and tiled guest write.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "capture/capture_state.h"
#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/scene_switch.h"
#include "capture/renderer_link.h"
#include "native_frame_fixture.h"
#include "qel/graphics/command_processor.h"
#include "qel/graphics/texture_util.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/frame/photo_grab.h"
#include "renderer/frame/setting_hold.h"
#include "renderer/renderer_state.h"

namespace sorvane::native_scene::test {
namespace {

// Drives the photo flow on a hand-set clock and a hand-set card state, both file globals. A test
// stamps an event with StampAt, which only records it, and then calls At, which runs the window
// update that reacts to it; the settings, the query functions and the log then show the result.
// The native grab tests add a small guest memory image with an object pointer, its size fields and
// the target, and call GrabNativePhoto directly. Since the recording device copies no pixels, they
// fill the readback buffers themselves and move the submission numbers by hand to make a copy
// finish.
constexpr std::int64_t kMs = 1'000'000;

// Nanoseconds on the capture clock. It is a global because the clock is installed as a plain
// function, which can carry no state of its own.
std::int64_t fake_now_ns = 0;
std::int64_t FakeClock() { return fake_now_ns; }

// Tests set the yielded flag and the resume time here; ResetAll clears both, so a table row must
// set them after its reset.
PhotoCardState card_state;
PhotoCardState FakeCard() { return card_state; }

bool Ready(const NativeGuestOutputRenderContext&) { return true; }
// With each step reporting ready, EnsurePipeline succeeds without building real pipelines, so
// Prepare has to supply the pipeline and the target that the grab needs. It has static storage
// because its address is handed to the renderer.
const PipelineSteps kReadySteps = {{Ready, Ready, Ready, Ready, Ready, Ready, Ready},
                                   Ready, Ready, Ready, Ready, Ready, Ready};

class PhotoFlowTest : public NativeFrameTest {
 protected:
  void SetUp() override {
    NativeFrameTest::SetUp();
    ResetAll();
    SetCaptureClockForTesting(&FakeClock);
    SetPhotoCardQuery(&FakeCard);
  }
  // The order matters: ResetAll installs FakeCard again, so the query must be cleared after it or
  // the fake would stay registered once the test ends.
  void TearDown() override {
    ResetAll();
    SetCaptureClockForTesting(nullptr);
    SetPhotoCardQuery(nullptr);
    NativeFrameTest::TearDown();
  }
  // Static and free of fixture members, so table tests can call it before each row and start from
  // time zero with no flow, burst or card yield left over from the row before.
  static void ResetAll() {
    ResetRendererStores();
    SetPhotoCardQuery(&FakeCard);
    ResetCaptureStateForTesting();
    fake_now_ns = 0;
    card_state = {};
  }

  // Runs the window at `ms` on the capture clock.
  static void At(std::int64_t ms) {
    fake_now_ns = ms * kMs;
    UpdatePhotoGrabWindow(fake_now_ns);
  }
  // Moves the clock first, so the event is stamped at `ms`, and leaves the window alone. The
  // settings are checked after a later At.
  static void StampAt(std::int64_t ms, void (*stamp)()) {
    fake_now_ns = ms * kMs;
    stamp();
  }

  // Reads the live value of the setting. The fixture starts it at 0, and the window raises it to
  // 0x2D0000, which is 2,949,120 or 1152 x 640 x 4.
  static std::int32_t ReadbackLength() {
    return FLAGS_native_render_force_resolve_readback_max_length_storage_().load();
  }
  static bool HalfPixel() { return FLAGS_readback_resolve_half_pixel_offset_storage_().load(); }
  static bool Suppression() {
    return FLAGS_native_render_suppress_emulated_draws_storage_().load();
  }
  static bool AsyncCompilation() { return FLAGS_async_shader_compilation_storage_().load(); }

  // Every setting the flow touches, back to its default afterwards.
  qel::test::ScopedSetting length_{"native_render_force_resolve_readback_max_length", "0"};
  qel::test::ScopedSetting half_pixel_{"readback_resolve_half_pixel_offset", "false"};
  // Starts on, so that a window or burst lifting the suppression shows up as a change, and so does
  // its return.
  qel::test::ScopedSetting suppression_{"native_render_suppress_emulated_draws", "true"};
  // Starts on for the same reason: the flow must switch it off and put it back.
  qel::test::ScopedSetting async_{"async_shader_compilation", "true"};
  // On for the fixture; tests of the plain window turn it off with a local ScopedSetting, which is
  // destroyed before this member.
  qel::test::ScopedSetting grab_native_{"sorvane_native_render_scene_photo_grab_native", "true"};
  qel::test::ScopedSetting readback_{"sorvane_native_render_scene_photo_readback", "true"};
};

// The end is exclusive: a stamp at 1000 holds the flow through 3999, and at 4000, exactly 3000 ms
// later, it is over.
TEST_F(PhotoFlowTest, APhotoStampKeepsTheFlowThreeSecondsWithSynchronousCompilation) {
  StampAt(1000, &StampPhotoActivity);
  struct Row {
    std::int64_t ms;
    bool active;
  } rows[] = {{1000, true}, {2500, true}, {3999, true}, {4000, false}, {4100, false}};
  // The rows share one flow with no reset between them, so their times must ascend. The native
  // grab stays armed well past 700 ms because the jumps from 1000 to 2500 and from 2500 to 3999
  // exceed the 300 ms pause that restarts the watchdog.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ms);
    At(row.ms);
    EXPECT_EQ(PhotoFlowActive(), row.active);
    // Compilation is synchronous exactly while the flow is active, so the two values are opposites
    // in each row.
    EXPECT_EQ(AsyncCompilation(), !row.active);
    EXPECT_EQ(NativeGrabArmed(), row.active);
  }
}

// With this setting off the photo stamp has no effect at all: compilation stays asynchronous too.
TEST_F(PhotoFlowTest, TheReadbackSettingOffKeepsTheFlowOff) {
  qel::test::ScopedSetting off("sorvane_native_render_scene_photo_readback", "false");
  StampAt(1000, &StampPhotoActivity);
  At(1000);
  EXPECT_FALSE(PhotoFlowActive());
  EXPECT_TRUE(AsyncCompilation());
}

// Without the native grab there is nothing to wait for, so the first update already forces the
// readback, turns the half-pixel offset on and lifts the suppression.
TEST_F(PhotoFlowTest, WithoutTheNativeGrabTheWindowArmsAtOnceAndNoBurstOpens) {
  qel::test::ScopedSetting off("sorvane_native_render_scene_photo_grab_native", "false");
  qel::test::LogCapture log;
  StampAt(1000, &StampPhotoActivity);
  At(1000);
  EXPECT_TRUE(PhotoWindowArmed());
  EXPECT_FALSE(NativeGrabArmed());
  EXPECT_EQ(ReadbackLength(), 0x2D0000);
  EXPECT_TRUE(HalfPixel());
  EXPECT_FALSE(Suppression());
  EXPECT_EQ(log.Count(" + emulated draw suppression OFF"), 1);

  StampAt(1100, &StampPhotoCaptureBegin);
  At(1200);
  // The window already holds everything a burst would change, so a capture request opens none and
  // logs none.
  EXPECT_FALSE(ShutterBurstOpen());
  EXPECT_EQ(log.Count("shutter burst OPEN"), 0);

  // The end is counted from the photo stamp at 1000. The capture request at 1100 does not push it
  // to 4100.
  At(4000);
  EXPECT_FALSE(PhotoWindowArmed());
  EXPECT_EQ(ReadbackLength(), 0);
  EXPECT_FALSE(HalfPixel());
  EXPECT_TRUE(Suppression());
  EXPECT_TRUE(AsyncCompilation());
  EXPECT_EQ(log.Count("photo flow ended - resolve readback + suppression restored"), 1);
}

// A nonzero length counts as the user's choice and is neither raised on arming nor cleared at the
// end.
TEST_F(PhotoFlowTest, TheWindowKeepsAUserReadbackLengthAndAnOffsetAlreadyOn) {
  qel::test::ScopedSetting off("sorvane_native_render_scene_photo_grab_native", "false");
  FLAGS_native_render_force_resolve_readback_max_length_storage_().store(0x1000);
  // The offset is on before the flow, so the window must remember that it was not the one to turn
  // it on; otherwise the restore would switch off a user's setting.
  FLAGS_readback_resolve_half_pixel_offset_storage_().store(true);
  StampAt(1000, &StampPhotoActivity);
  At(1000);
  EXPECT_EQ(ReadbackLength(), 0x1000);
  At(4000);
  EXPECT_EQ(ReadbackLength(), 0x1000);
  EXPECT_TRUE(HalfPixel());
}

// The two limits treat their last millisecond differently. A completed grab keeps the burst open
// through 150 ms after completion, so 1450 is open and 1451 closed. The cap closes it at exactly
// 1500 ms after the request, so 2599 is open and 2600 closed.
TEST_F(PhotoFlowTest, TheBurstClosesAfterCompletionOrAtItsCap) {
  struct Row {
    const char* name;
    bool completes;
    std::int64_t last_open_ms;  // the burst is open up to here, closed 1 ms later
    const char* reason;
  } rows[] = {
      {"completed 200 ms after the request", true, 1100 + 200 + 150, "(grab completed)"},
      {"never completed", false, 1100 + 1499, "(1.5 s cap)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetAll();
    // The card yield keeps the watchdog out of the way.
    card_state.yielded = true;
    qel::test::LogCapture log;
    StampAt(1000, &StampPhotoActivity);
    At(1000);
    ASSERT_TRUE(NativeGrabArmed());
    // An armed native grab leaves the suppression on; the burst is what lifts it.
    EXPECT_TRUE(Suppression());
    StampAt(1100, &StampPhotoCaptureBegin);
    At(1100);
    EXPECT_TRUE(ShutterBurstOpen());
    EXPECT_FALSE(Suppression());
    EXPECT_EQ(ReadbackLength(), 0x2D0000);
    // The completion is stamped without an update, so the window first sees it at the next At, 150
    // ms later in the completed row.
    if (row.completes) StampAt(1300, &StampPhotoCaptureEnd);
    At(row.last_open_ms);
    EXPECT_TRUE(ShutterBurstOpen());
    // Both closing times, 1451 and 2600, lie before the flow's end at 4000, so the settings come
    // back through the burst's own closing and not through the end of the flow.
    At(row.last_open_ms + 1);
    EXPECT_FALSE(ShutterBurstOpen());
    EXPECT_TRUE(Suppression());
    EXPECT_EQ(ReadbackLength(), 0);
    EXPECT_FALSE(HalfPixel());
    // The closing line names its cause, which tells the completion from the cap.
    EXPECT_EQ(log.Count(row.reason), 1);
    EXPECT_EQ(log.Count("shutter burst OPEN"), 1);
  }
}

// The limit is inclusive: exactly 700 ms after the base the native grab is still armed, and 701 ms
// after it the window takes over. The rows differ in what that base is: the first frame, the first
// frame after a pause, or the moment the card goes away. No grab runs here, so no photo frame
// reaches the guest.
TEST_F(PhotoFlowTest, TheWatchdogFallsBackAfter700MsAndTheCardPausesIt) {
  struct Row {
    const char* name;
    bool card;
    std::int64_t last_armed_ms;
    std::int64_t frames_resume_ms = 0;  // no frames from 1000 to here
  } rows[] = {
      {"no card", false, 1000 + 700},
      // More than 300 ms without a frame restarts the watchdog's clock.
      {"a pause in native frames", false, 1500 + 700, 1500},
      // Yielded from 1300 to 1900 (past the first 700 ms): the card's end
      // is the new base.
      {"card up from 1300 to 1900", true, 1900 + 700},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetAll();
    qel::test::LogCapture log;
    // A frame every 100 ms, the photo stamp renewed so that the flow lasts.
    for (std::int64_t ms = 1000; ms <= row.last_armed_ms; ms += 100) {
      // Keeps the frame at 1000 and drops those from 1100 to 1400. The 500 ms gap makes 1500 the
      // new base, so the fallback comes at 2201 instead of 1701.
      if (ms > 1000 && ms < row.frames_resume_ms) continue;
      if (row.card) {
        // Yielded at the updates from 1300 to 1800. At 1900 the yield ends and the resume time is
        // set in the same step, which moves the limit to 2600.
        card_state.yielded = ms >= 1300 && ms < 1900;
        if (ms == 1900) card_state.resume_ns = ms * kMs;
      }
      StampAt(ms, &StampPhotoActivity);
      At(ms);
      EXPECT_TRUE(NativeGrabArmed()) << ms;
    }
    // Repeats the loop's last time, so a second update at the limit must change nothing either.
    At(row.last_armed_ms);
    EXPECT_TRUE(NativeGrabArmed());
    EXPECT_FALSE(PhotoWindowArmed());
    At(row.last_armed_ms + 1);
    EXPECT_FALSE(NativeGrabArmed());
    EXPECT_TRUE(PhotoWindowArmed());
    EXPECT_FALSE(Suppression());
    EXPECT_EQ(log.Count(spdlog::level::warn, "no frames for 700 ms; falling back to the "
                                             "forced-readback window + suppression lifted"),
              1);
  }
}

// --- The native grab.

// Packs 8-bit channels as RGB10A2 words do (the low two bits set, so that
// the conversion must drop them).
std::uint32_t Rgb10(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  // Red takes bits 0 to 9, green 10 to 19, blue 20 to 29 and alpha the top two. For example, 0x80
  // becomes 0x203, and dropping its low two bits gives 0x80 again.
  return (std::uint32_t{r} << 2 | 3) | (std::uint32_t{g} << 2 | 3) << 10 |
         (std::uint32_t{b} << 2 | 3) << 20 | 3u << 30;
}
// The recorder keeps arguments as 64-bit values, with a root constant's bits in the low half.
// Copying the bytes reinterprets them as a float; a cast would convert the number instead.
float Float(std::uint64_t bits) {
  const auto word = static_cast<std::uint32_t>(bits);
  float value;
  std::memcpy(&value, &word, sizeof(value));
  return value;
}

// The three channels use different formulas of x and y, so swapped channels, swapped axes or a
// wrong row pitch give wrong colours. Values wrap at 256: x = 40, y = 0 gives 280, stored as 24.
std::uint8_t PatternRed(std::uint32_t x, std::uint32_t y) { return std::uint8_t(x * 7 + y); }
std::uint8_t PatternGreen(std::uint32_t x, std::uint32_t y) { return std::uint8_t(y * 3 + x / 5); }
std::uint8_t PatternBlue(std::uint32_t x, std::uint32_t y) { return std::uint8_t(x ^ y); }

// Plays the part of the GPU copy: tight rows of kGrabWidth pixels at 4 bytes each. The shift
// changes red alone and marks which buffer a written frame came from.
void FillPattern(std::uint8_t* pixels, nrhi::Format format, std::uint8_t shift) {
  for (std::uint32_t y = 0; y < kGrabHeight; ++y) {
    for (std::uint32_t x = 0; x < kGrabWidth; ++x) {
      std::uint8_t* p = pixels + (y * kGrabWidth + x) * 4;
      const std::uint8_t r = PatternRed(x, y) + shift, g = PatternGreen(x, y), b = PatternBlue(x, y);
      if (format == nrhi::Format::RGB10A2_UNORM) {
        const std::uint32_t word = Rgb10(r, g, b);
        // Stores the word low byte first, independent of the host's byte order.
        for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(word >> (8 * i));
      } else {
        p[0] = r;
        p[1] = g;
        p[2] = b;
        // An alpha other than 0xFF, so the opaque alpha expected in the guest can't have been
        // copied from the source.
        p[3] = 0x55;
      }
    }
  }
}

class NativeGrabTest : public PhotoFlowTest {
 protected:
  void SetUp() override {
    PhotoFlowTest::SetUp();
    InstallGuardedReadHandler();
    // The mask rounds the pointer's address down to its 4 KiB page, so that the commit covers a
    // whole page.
    space_.Commit(kGrabObjectPointer & ~0xFFFu, 0x1000);
    space_.Commit(kObject, 0x1000);
    space_.Commit(kGrabTargetAddress, kGrabBytes);
    // The grab finds the size through this pointer: the object's address is stored here, and the
    // width and height lie at fixed offsets inside the object.
    space_.Write32(kGrabObjectPointer, kObject);
    SetDims(kGrabWidth, kGrabHeight);
    SetPipelineStepsForTesting(&kReadySteps);
  }
  void TearDown() override {
    UninstallGuardedReadHandler();
    PhotoFlowTest::TearDown();
  }

  // Sets the size that the guest object claims. The target passes validation at 1152 x 640;
  // another size makes the grab refuse the write.
  void SetDims(std::uint32_t width, std::uint32_t height) {
    space_.Write32(kObject + kGrabObjectWidthOffset, width);
    space_.Write32(kObject + kGrabObjectHeightOffset, height);
  }

  // Pipelines and targets as EnsurePipeline leaves them, with the grab
  // target in `format`, and the flow armed with the native grab.
  void Prepare(const NativeGuestOutputRenderContext& context, nrhi::Format format) {
    ASSERT_TRUE(EnsurePipeline(context));
    nrhi::GraphicsPipelineDesc pipeline;
    // Read after EnsurePipeline has run, since the layout comes from the renderer's own state.
    pipeline.binding_layout = GpuState().scene_layout;
    pipeline.vertex_shader = device_.CreateShader({});
    pipeline.pixel_shader = device_.CreateShader({});
    GpuState().pso_down = device_.CreateGraphicsPipeline(pipeline);
    ASSERT_NE(GpuState().pso_down, nullptr);
    nrhi::TextureDesc desc;
    desc.width = kGrabWidth;
    desc.height = kGrabHeight;
    desc.format = format;
    // The grab draws into this texture and copies it to a readback buffer; its format decides how
    // the pixels are converted or whether they are refused.
    GpuState().blur_outline.popup[0] = device_.CreateTexture(desc);
    // Leaves the clock at 1000 ms, which is the time later Grab calls pass on.
    StampAt(1000, &StampPhotoActivity);
    At(1000);
    ASSERT_TRUE(NativeGrabArmed());
  }

  // The state goes in by reference. The grab may change it while recording but must hand it back
  // as a render target for the work that follows.
  void Grab(const NativeGuestOutputRenderContext& context) {
    nrhi::ResourceState state = nrhi::ResourceState::kRenderTarget;
    GrabNativePhoto(context, space_.base(), state, fake_now_ns);
    EXPECT_EQ(state, nrhi::ResourceState::kRenderTarget);
  }

  // The readback buffers in the order the copies were recorded.
  std::vector<std::uint8_t*> CopiedBuffers() {
    std::vector<std::uint8_t*> buffers;
    for (const auto& copy : device_.cmd().Of("CopyTextureToBuffer")) {
      // A recorded copy lists its destination buffer first and its source texture second. Mapping
      // the destination gives the test the memory that the grab will later read.
      auto* buffer = static_cast<nrhi::Buffer*>(const_cast<void*>(copy.objects[0]));
      buffers.push_back(static_cast<std::uint8_t*>(device_.MapBuffer(buffer)));
    }
    return buffers;
  }

  // Whether the guest target holds the pattern (shifted in red) as
  // big-endian 0xFFRRGGBB words in the tiled layout; checks a lattice of
  // pixels that crosses every tile edge.
  ::testing::AssertionResult GuestHoldsPattern(std::uint8_t shift) {
    // The steps 13 and 7 are odd, so they share no factor with power-of-two tile sizes and the
    // samples land on varied positions inside the tiles.
    for (std::uint32_t y = 0; y < kGrabHeight; y += 13) {
      for (std::uint32_t x = 0; x < kGrabWidth; x += 7) {
        // The pitch is 1152 pixels, and 2 is the base-2 logarithm of the 4 bytes per pixel.
        const std::int32_t offset =
            qel::graphics::texture_util::GetTiledOffset2D(std::int32_t(x), std::int32_t(y), 1152, 2);
        // At pixel (7, 13) without a shift, red is 49 + 13 = 0x3E, green 39 + 1 = 0x28 and blue 7
        // ^ 13 = 0x0A, so the word is 0xFF3E280A.
        const std::uint32_t want = 0xFF000000u |
                                   std::uint32_t(std::uint8_t(PatternRed(x, y) + shift)) << 16 |
                                   std::uint32_t(PatternGreen(x, y)) << 8 | PatternBlue(x, y);
        const std::uint32_t got = space_.Read32(kGrabTargetAddress + std::uint32_t(offset));
        if (got != want) {
          return ::testing::AssertionFailure()
                 << "pixel (" << x << ", " << y << "): " << std::hex << got << " != " << want;
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  static constexpr std::uint32_t kObject = 0x40200000;
  qel::test::GuestAddressSpace space_;
};

// At 2560 x 1080 the 16:9 part is 1920 wide: the scale is 1920 / 2560 = 0.75 and the offset (1 -
// 0.75) / 2 = 0.125. An output narrower than 16:9, such as 1280 x 1024, is not cropped.
TEST_F(NativeGrabTest, AWideOutputIsCroppedToItsCentred16By9Part) {
  struct Row {
    std::uint32_t width, height;
    float scale, offset;
  } rows[] = {{2560, 1080, 0.75f, 0.125f}, {1920, 1080, 1.0f, 0.0f}, {1280, 1024, 1.0f, 0.0f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.width << "x" << row.height);
    ResetAll();
    NativeGuestOutputRenderContext context = Context();
    context.output_width = row.width;
    context.output_height = row.height;
    Prepare(context, nrhi::Format::RGB10A2_UNORM);
    // Drops what the setup recorded, so the counts below belong to the grab alone.
    device_.cmd().Clear();
    Grab(context);
    const auto constants = device_.cmd().Of("SetRootConstants");
    ASSERT_EQ(constants.size(), 1u);
    const auto draws = device_.cmd().Of("Draw");
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].args[0], 3u);
    // (1/w, 1/h, 0, 0, scale x, 1, offset x, 0) after parameter, count, first.
    const auto& args = constants[0].args;
    // Three leading words plus eight constants. Constant k is therefore at index 3 + k, which puts
    // the x scale at 7 and the x offset at 9.
    ASSERT_EQ(args.size(), 11u);
    EXPECT_EQ(args[0], 0u);
    EXPECT_FLOAT_EQ(Float(args[3]), 1.0f / row.width);
    EXPECT_FLOAT_EQ(Float(args[4]), 1.0f / row.height);
    EXPECT_FLOAT_EQ(Float(args[7]), row.scale);
    EXPECT_FLOAT_EQ(Float(args[8]), 1.0f);
    EXPECT_FLOAT_EQ(Float(args[9]), row.offset);
    const auto views = device_.cmd().Of("SetTextureView");
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].args[0], 1u);
    EXPECT_EQ(views[0].objects[0], OutputView());
    const auto viewports = device_.cmd().Of("SetViewport");
    ASSERT_EQ(viewports.size(), 2u);
    const auto copies = device_.cmd().Of("CopyTextureToBuffer");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].objects[1], GpuState().blur_outline.popup[0]);
  }
}

// Each refused row differs from the valid first one in a single property, so the refusal has one
// cause. The refusal comes when a finished copy is written out, not when it is recorded, which is
// why the copies are counted the same in all rows.
TEST_F(NativeGrabTest, OnlyAValidTargetIsWrittenInTheTiledLayout) {
  struct Row {
    const char* name;
    nrhi::Format format;
    std::uint32_t width, height;
    bool written;
  } rows[] = {
      {"RGB10A2", nrhi::Format::RGB10A2_UNORM, 1152, 640, true},
      {"RGBA8 reads bytes 0 to 2", nrhi::Format::RGBA8_UNORM, 1152, 640, true},
      {"another format", nrhi::Format::RGBA16_FLOAT, 1152, 640, false},
      {"another width", nrhi::Format::RGB10A2_UNORM, 1280, 640, false},
      {"another height", nrhi::Format::RGB10A2_UNORM, 1152, 720, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ResetAll();
    // The guest space outlives the row, so the pattern of an earlier row must be wiped or it could
    // pass for this row's write.
    std::memset(space_.at(kGrabTargetAddress), 0, kGrabBytes);
    SetDims(row.width, row.height);
    qel::test::LogCapture log;
    const NativeGuestOutputRenderContext context = Context();
    Prepare(context, row.format);
    device_.cmd().Clear();
    device_.SetCurrentSubmission(5);
    device_.SetCompletedSubmission(0);
    Grab(context);
    const auto buffers = CopiedBuffers();
    ASSERT_EQ(buffers.size(), 1u);
    FillPattern(buffers[0], row.format, 0);
    // Not finished yet: nothing is written, and the second slot takes the
    // next copy.
    device_.SetCurrentSubmission(6);
    Grab(context);
    EXPECT_EQ(device_.cmd().Of("CopyTextureToBuffer").size(), 2u);
    EXPECT_EQ(NativeGrabFrames(), 0u);
    // The first slot's submission is done, the second's not yet.
    device_.SetCompletedSubmission(6);
    // Completed number 6 finishes the copy recorded under 5 but not the one under 6, so a copy is
    // ready once the completed number has passed its own. If the second slot counted too, its
    // unfilled buffer would win as the newest.
    Grab(context);
    EXPECT_EQ(NativeGrabFrames(), row.written ? 1u : 0u);
    if (row.written) {
      EXPECT_TRUE(GuestHoldsPattern(0));
      EXPECT_EQ(log.Count("first native frame written to guest 0x04911000"), 1);
    } else {
      // The target was zeroed before, so a zero first word shows that the refused frame left it
      // alone.
      EXPECT_EQ(space_.Read32(kGrabTargetAddress), 0u);
      EXPECT_EQ(log.Count(spdlog::level::warn, "guest target validation/write FAILED"), 1);
    }
  }
}

// Both copies, recorded under 3 and 4, are finished at 5. The older one is dropped, so a late
// frame can't overwrite a newer one and the counter rises by one, not two.
TEST_F(NativeGrabTest, OnlyTheNewestReadySlotIsWritten) {
  const NativeGuestOutputRenderContext context = Context();
  Prepare(context, nrhi::Format::RGB10A2_UNORM);
  device_.SetCompletedSubmission(0);
  device_.SetCurrentSubmission(3);
  Grab(context);
  device_.SetCurrentSubmission(4);
  Grab(context);
  const auto buffers = CopiedBuffers();
  ASSERT_EQ(buffers.size(), 2u);
  FillPattern(buffers[0], nrhi::Format::RGB10A2_UNORM, 0);
  // A red shift of 40 marks the newer buffer: pixel (0, 0) has red 40 there and 0 in the older
  // one.
  FillPattern(buffers[1], nrhi::Format::RGB10A2_UNORM, 40);
  device_.SetCompletedSubmission(5);
  Grab(context);
  EXPECT_EQ(NativeGrabFrames(), 1u);
  EXPECT_TRUE(GuestHoldsPattern(40));
  // Both slots were freed: the next frame records into one of them again.
  EXPECT_EQ(device_.cmd().Of("CopyTextureToBuffer").size(), 3u);
}

// The object and its size are valid here, so the missing page is the one reason for the failure.
// Later frames find finished copies too, yet the warning is logged once.
TEST_F(NativeGrabTest, AnUnmappedTargetPageFailsTheWriteOnce) {
  const NativeGuestOutputRenderContext context = Context();
  Prepare(context, nrhi::Format::RGB10A2_UNORM);
  qel::test::LogCapture log;
  // A fresh space whose target's last page was never committed.
  qel::test::GuestAddressSpace space;
  space.Commit(kGrabObjectPointer & ~0xFFFu, 0x1000);
  space.Commit(kObject, 0x1000);
  space.Commit(kGrabTargetAddress, kGrabBytes - 0x1000);
  space.Write32(kGrabObjectPointer, kObject);
  space.Write32(kObject + kGrabObjectWidthOffset, kGrabWidth);
  space.Write32(kObject + kGrabObjectHeightOffset, kGrabHeight);
  for (int frame = 0; frame < 4; ++frame) {
    device_.SetCurrentSubmission(std::uint64_t(frame) + 1);
    device_.SetCompletedSubmission(std::uint64_t(frame));
    nrhi::ResourceState state = nrhi::ResourceState::kRenderTarget;
    // Called directly because the Grab helper passes the fixture's space, whose target is fully
    // committed.
    GrabNativePhoto(context, space.base(), state, fake_now_ns);
  }
  EXPECT_EQ(NativeGrabFrames(), 0u);
  // The first page is committed and could have been written, so a zero here means that the failure
  // left no partial frame at the start of the target.
  EXPECT_EQ(space.Read32(kGrabTargetAddress), 0u);
  EXPECT_EQ(log.Count(spdlog::level::warn, "guest target validation/write FAILED"), 1);
}

TEST_F(NativeGrabTest, FailedReadbackBuffersEndTheNativeGrabForTheProcess) {
  device_.FailCreation(qel::test::NrhiObject::kBuffer, 1);
  const NativeGuestOutputRenderContext context = Context();
  Prepare(context, nrhi::Format::RGB10A2_UNORM);
  qel::test::LogCapture log;
  device_.cmd().Clear();
  Grab(context);
  EXPECT_TRUE(NativeGrabDisabled());
  EXPECT_TRUE(device_.cmd().Of("Draw").empty());
  EXPECT_EQ(log.Count(spdlog::level::err, "photo grab readback creation failed"), 1);
  // The buffer that was created before the failure is released, so a half-built set of slots
  // doesn't stay behind.
  EXPECT_EQ(device_.CallCount("DestroyBuffer"), 1u);
  // The watchdog falls back; the next flow uses the window at once.
  for (std::int64_t ms = 1100; ms <= 1700; ms += 100) At(ms);
  // Updates 100 ms apart never reach the 300 ms pause, so the watchdog's base stays at 1000: still
  // waiting at 1700, fallen back at 1701.
  EXPECT_FALSE(PhotoWindowArmed());
  At(1701);
  EXPECT_TRUE(PhotoWindowArmed());
  At(4500);
  EXPECT_FALSE(PhotoFlowActive());
  StampAt(5000, &StampPhotoActivity);
  At(5000);
  // The disabled state outlives the flow. A new flow arms the window on its first update instead
  // of waiting another 700 ms for a grab that can't come.
  EXPECT_TRUE(PhotoWindowArmed());
  EXPECT_FALSE(NativeGrabArmed());
}

}  // namespace
}  // namespace sorvane::native_scene::test
