// The registry through which the program's native renderer, post-processor
// and submission callback meet the graphics backends, the wide output
// aspect, the emulated-draw suppression policy and its settings, and the
// native shader bytecode cache folder.

#include "qel/graphics/native_guest_output.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/cvar.h"
#include "qel_test/expect_settings.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"

namespace {

namespace graphics = qel::graphics;
using graphics::NativeGuestOutputRenderContext;
using qel::graphics::nrhi::GetShaderBytecodeCacheDirectory;
using qel::graphics::nrhi::SetShaderBytecodeCacheDirectory;
using qel::test::ScopedSetting;

// What one callback saw in one call.
struct Call {
  // Kept as an address to compare and not read through later, since some contexts live for a
  // single loop pass.
  const NativeGuestOutputRenderContext* context;
  void* user;
  // Meaningful for submission records; the renderer and post-processor callbacks store false here.
  bool submitted;
};

// Recording callbacks; the user pointer of the renderer and post-processor
// is the Recorder itself, so a call with the wrong user pointer cannot
// record anything.
struct Recorder {
  // What Render returns, set by the test before a frame: true for drew, false for declined.
  bool answer = true;
  std::vector<Call> renders;
  std::vector<Call> post_processes;

  // Static, because the registry takes a plain function and a user pointer. The call is recorded
  // before the answer is returned, so declined frames count as calls too.
  static bool Render(const NativeGuestOutputRenderContext& context, void* user) {
    auto* self = static_cast<Recorder*>(user);
    self->renders.push_back({&context, user, false});
    return self->answer;
  }
  static void PostProcess(const NativeGuestOutputRenderContext& context, void* user) {
    static_cast<Recorder*>(user)->post_processes.push_back({&context, user, false});
  }
};

// The submission callback has no user pointer.
std::vector<Call>& Submissions() {
  // Lives as long as the process and is shared by all tests, so ResetRegistry has to empty it.
  static std::vector<Call> calls;
  return calls;
}
void RecordSubmission(const NativeGuestOutputRenderContext& context, bool submitted) {
  Submissions().push_back({&context, nullptr, submitted});
}

// Process-wide state back to what it is at load.
void ResetRegistry() {
  // The renderer must be gone before the attempt below. Otherwise that attempt would call a
  // recorder from the test and could leave the active flag set instead of clearing it.
  graphics::SetNativeGuestOutputRenderer(nullptr, nullptr);
  graphics::SetNativeGuestOutputPostProcessor(nullptr, nullptr);
  graphics::SetNativeGuestOutputSubmissionCallback(nullptr);
  // With no renderer the attempt clears the active flag.
  graphics::TryRenderNativeGuestOutput(NativeGuestOutputRenderContext{});
  graphics::RequestNativeGuestOutputPostProcess(false);
  graphics::SetNativeGuestOutputWideAspect(0.0);
  Submissions().clear();
}

// Starts and ends each test with an empty registry, because the registered functions, flags and
// aspect outlive a fixture object.
class NativeGuestOutput : public ::testing::Test {
 protected:
  NativeGuestOutput() { ResetRegistry(); }
  // The destructor body runs before the members are destroyed, so the registry lets go of
  // recorder_ while it still exists. The same step drops renderers whose user pointer was a local
  // of the finished test, without calling them.
  ~NativeGuestOutput() override { ResetRegistry(); }

  // Registers the recorder's renderer and has it draw (or decline) a frame.
  void RenderFrame(bool drew) {
    // The answer has to be in place before the attempt, which calls the renderer at once. A
    // declining renderer stays registered, which is a different state from having none.
    recorder_.answer = drew;
    graphics::SetNativeGuestOutputRenderer(&Recorder::Render, &recorder_);
    ASSERT_EQ(graphics::TryRenderNativeGuestOutput(context_), drew);
  }

  Recorder recorder_;
  // Its contents do not matter to these tests; its address is what the callbacks are expected to
  // receive.
  NativeGuestOutputRenderContext context_{};
};

TEST_F(NativeGuestOutput, RendererGetsTheContextAndUserAndItsAnswerIsTheActiveFlag) {
  EXPECT_FALSE(graphics::HasNativeGuestOutputRenderer());
  EXPECT_FALSE(graphics::TryRenderNativeGuestOutput(context_));
  EXPECT_FALSE(graphics::IsNativeGuestOutputActive());

  graphics::SetNativeGuestOutputRenderer(&Recorder::Render, &recorder_);
  EXPECT_TRUE(graphics::HasNativeGuestOutputRenderer());
  // Each answer becomes the flag, whatever the previous frame said.
  for (bool answer : {true, true, false, true}) {
    SCOPED_TRACE(answer);
    recorder_.answer = answer;
    // A new context in each pass, so the address check below shows that the caller's own object
    // reaches the renderer and not a copy or an earlier frame's.
    NativeGuestOutputRenderContext frame{};
    frame.api = NativeGuestOutputRenderContext::kApiVulkan;
    frame.output_width = 1280;
    EXPECT_EQ(graphics::TryRenderNativeGuestOutput(frame), answer);
    EXPECT_EQ(graphics::IsNativeGuestOutputActive(), answer);
    ASSERT_FALSE(recorder_.renders.empty());
    EXPECT_EQ(recorder_.renders.back().context, &frame);
    EXPECT_EQ(recorder_.renders.back().user, &recorder_);
  }
  EXPECT_EQ(recorder_.renders.size(), 4u);

  // A null function unregisters, and the next attempt clears the flag that
  // the last frame set.
  ASSERT_TRUE(graphics::IsNativeGuestOutputActive());
  // The user pointer is still set here: registration is decided by the function alone.
  graphics::SetNativeGuestOutputRenderer(nullptr, &recorder_);
  EXPECT_FALSE(graphics::HasNativeGuestOutputRenderer());
  EXPECT_FALSE(graphics::TryRenderNativeGuestOutput(context_));
  EXPECT_FALSE(graphics::IsNativeGuestOutputActive());
  // Still the four calls from the loop; neither the query nor the attempt after unregistering
  // reached the recorder.
  EXPECT_EQ(recorder_.renders.size(), 4u);
}

TEST_F(NativeGuestOutput, PostProcessorAndSubmissionCallbackRunOnlyWhenRegistered) {
  EXPECT_FALSE(graphics::HasNativeGuestOutputPostProcessor());
  // Invoking with nothing registered has to be harmless, as no caller here checks first.
  graphics::InvokeNativeGuestOutputPostProcessor(context_);
  graphics::InvokeNativeGuestOutputSubmissionCallback(context_, true);
  EXPECT_TRUE(Submissions().empty());

  graphics::SetNativeGuestOutputPostProcessor(&Recorder::PostProcess, &recorder_);
  EXPECT_TRUE(graphics::HasNativeGuestOutputPostProcessor());
  graphics::InvokeNativeGuestOutputPostProcessor(context_);
  ASSERT_EQ(recorder_.post_processes.size(), 1u);
  EXPECT_EQ(recorder_.post_processes[0].context, &context_);
  EXPECT_EQ(recorder_.post_processes[0].user, &recorder_);
  // The post-processor is not the renderer: neither one runs the other.
  EXPECT_TRUE(recorder_.renders.empty());
  EXPECT_FALSE(graphics::HasNativeGuestOutputRenderer());

  graphics::SetNativeGuestOutputSubmissionCallback(&RecordSubmission);
  // The submitted value is handed through in both directions, so the callback also runs for a
  // submission reported as false.
  for (bool submitted : {true, false}) {
    SCOPED_TRACE(submitted);
    graphics::InvokeNativeGuestOutputSubmissionCallback(context_, submitted);
    ASSERT_FALSE(Submissions().empty());
    EXPECT_EQ(Submissions().back().context, &context_);
    EXPECT_EQ(Submissions().back().submitted, submitted);
  }

  graphics::SetNativeGuestOutputPostProcessor(nullptr, &recorder_);
  graphics::SetNativeGuestOutputSubmissionCallback(nullptr);
  EXPECT_FALSE(graphics::HasNativeGuestOutputPostProcessor());
  graphics::InvokeNativeGuestOutputPostProcessor(context_);
  graphics::InvokeNativeGuestOutputSubmissionCallback(context_, true);
  EXPECT_EQ(recorder_.post_processes.size(), 1u);
  // Two from the loop above; the calls before registration and after unregistering added none.
  EXPECT_EQ(Submissions().size(), 2u);
}

TEST_F(NativeGuestOutput, PostProcessRequestRoundTrips) {
  EXPECT_FALSE(graphics::IsNativeGuestOutputPostProcessRequested());
  // The repeated true shows that the request is stored and not toggled.
  for (bool requested : {true, true, false, true, false}) {
    SCOPED_TRACE(requested);
    graphics::RequestNativeGuestOutputPostProcess(requested);
    EXPECT_EQ(graphics::IsNativeGuestOutputPostProcessRequested(), requested);
  }
  // The request is its own flag, not the renderer's.
  graphics::RequestNativeGuestOutputPostProcess(true);
  EXPECT_FALSE(graphics::IsNativeGuestOutputActive());
}

// Anything that is not greater than zero is stored as 0, NaN included. NaN fails every ordered
// comparison, so a test written as "aspect > 0" turns it away while one written as "aspect <= 0"
// would let it through.
TEST_F(NativeGuestOutput, WideAspectStoresOnlyPositiveValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double aspect;
    double stored;
  } cases[] = {
      {2.0, 2.0},   {1.7, 1.7},  {0.0001, 0.0001}, {-2.0, 0.0},
      {-0.0, 0.0},  {0.0, 0.0},  {nan, 0.0},       {-nan, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aspect);
    // A valid aspect goes in first, so a stored 0.0 shows that the bad value replaced it. Had the
    // call merely ignored the bad value, 3.0 would still be there.
    graphics::SetNativeGuestOutputWideAspect(3.0);
    graphics::SetNativeGuestOutputWideAspect(c.aspect);
    const double stored = graphics::GetNativeGuestOutputWideAspect();
    EXPECT_FALSE(std::isnan(stored));
    EXPECT_EQ(stored, c.stored);
  }
}

// The new width is aspect x height + 0.5, clamped to 1 to 16384, truncated and then made even by
// clearing the lowest bit. It is applied only when it exceeds the current output width, both sizes
// are nonzero, and the last frame was drawn by the renderer.
TEST_F(NativeGuestOutput, WideAspectWidensOnlyWhileTheRendererDraws) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // No renderer and a renderer that declined are separate cases, since both leave the active flag
  // clear but by different routes.
  enum class Renderer { kNone, kDrew, kDeclined };
  struct Case {
    const char* name;
    double aspect;
    Renderer renderer;
    std::uint32_t output_width, output_height;
    bool widened;
    std::uint32_t width;  // output and display width after the call
  } cases[] = {
      // 2.0 x 720 + 0.5 = 1440.5, truncated to 1440.
      {"double width", 2.0, Renderer::kDrew, 1280, 720, true, 1440},
      // 1.7 x 721 + 0.5 = 1226.2: narrower than the output, nothing changes.
      {"narrower", 1.7, Renderer::kDrew, 1280, 721, false, 0},
      // 1.7 x 721 + 0.5 = 1226.2, even already.
      {"narrow output", 1.7, Renderer::kDrew, 1000, 721, true, 1226},
      // 16/9 x 721 + 0.5 = 1282.3: 1282.
      {"odd height", 16.0 / 9.0, Renderer::kDrew, 1280, 721, true, 1282},
      // 1.5 x 723 + 0.5 = 1085: 1084, the lowest bit cleared.
      {"odd result", 1.5, Renderer::kDrew, 1000, 723, true, 1084},
      // 1.8 x 720 + 0.5 = 1296.5: 1296; 1.8 x 721 + 0.5 = 1298.3: 1298.
      {"equal after rounding", 1.8, Renderer::kDrew, 1296, 720, false, 0},
      {"two wider", 1.8, Renderer::kDrew, 1296, 721, true, 1298},
      // 100 x 720 clamps to 16384.
      {"clamped high", 100.0, Renderer::kDrew, 1280, 720, true, 16384},
      // 0.0001 x 1 + 0.5 clamps to 1, which is 0 once made even.
      {"clamped low", 0.0001, Renderer::kDrew, 1, 1, false, 0},
      {"aspect off", 0.0, Renderer::kDrew, 1280, 720, false, 0},
      {"negative aspect", -2.0, Renderer::kDrew, 1280, 720, false, 0},
      {"NaN aspect", nan, Renderer::kDrew, 1280, 720, false, 0},
      {"zero height", 2.0, Renderer::kDrew, 1280, 0, false, 0},
      {"zero width", 2.0, Renderer::kDrew, 0, 720, false, 0},
      {"no renderer", 2.0, Renderer::kNone, 1280, 720, false, 0},
      {"renderer declined", 2.0, Renderer::kDeclined, 1280, 720, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty registry; otherwise the active flag and aspect of the row
    // before would carry over into the rows without a renderer.
    ResetRegistry();
    if (c.renderer != Renderer::kNone) {
      RenderFrame(c.renderer == Renderer::kDrew);
    }
    graphics::SetNativeGuestOutputWideAspect(c.aspect);
    std::uint32_t output_width = c.output_width;
    // Sentinels, so that a change of a size that should stay is visible.
    std::uint32_t display_width = 1111;
    std::uint32_t display_height = 2222;
    // The output width and both display sizes are passed as variables the call may change. The
    // output height is input only and becomes the display height when the frame is widened.
    EXPECT_EQ(graphics::ApplyNativeGuestOutputWideAspect(output_width, c.output_height,
                                                         display_width, display_height),
              c.widened);
    if (c.widened) {
      EXPECT_EQ(output_width, c.width);
      EXPECT_EQ(display_width, c.width);
      EXPECT_EQ(display_height, c.output_height);
    } else {
      EXPECT_EQ(output_width, c.output_width);
      EXPECT_EQ(display_width, 1111u);
      EXPECT_EQ(display_height, 2222u);
    }
  }
}

TEST_F(NativeGuestOutput, WideAspectRevertsTheFrameAfterTheRendererDeclines) {
  graphics::SetNativeGuestOutputWideAspect(2.0);
  struct Frame {
    bool drew;
    bool widened;
  } frames[] = {{true, true}, {false, false}, {true, true}};
  for (const Frame& f : frames) {
    SCOPED_TRACE(f.drew);
    RenderFrame(f.drew);
    // The sizes start from 1280 x 720 again for each frame, as nothing narrows a widened value.
    // Reverting means that the call leaves these fresh values alone after a declined frame.
    std::uint32_t output_width = 1280, display_width = 1280, display_height = 720;
    EXPECT_EQ(graphics::ApplyNativeGuestOutputWideAspect(output_width, 720, display_width,
                                                         display_height),
              f.widened);
    EXPECT_EQ(output_width, f.widened ? 1440u : 1280u);
  }
}

// No renderer is registered here, so the answer depends on the mode and the pitch alone. Whether
// the renderer is active is a separate question, put to ShouldSuppressEmulatedDraws.
TEST_F(NativeGuestOutput, PassSuppressionFollowsTheModeBySurfacePitch) {
  // Chosen around the limits: 512 and 513 on both sides of the small-composite bound, the exempt
  // 1024, the 1152 band with 1200 just outside it, and 1280 where framebuffer size begins.
  const std::uint32_t pitches[] = {512, 513, 560, 1024, 1152, 1200, 1280};
  struct Case {
    const char* mode;
    bool suppressed[7];  // by the pitches above
  } cases[] = {
      // Framebuffer-sized passes only.
      {"0", {false, false, false, false, false, false, true}},
      // Everything.
      {"1", {true, true, true, true, true, true, true}},
      // All but small composites (<= 512) and lightmap pages (1024).
      {"2", {false, true, true, false, true, true, true}},
      // Framebuffer-sized passes and the 1152 band.
      {"3", {false, false, false, false, true, false, true}},
  };
  for (const Case& c : cases) {
    ScopedSetting mode("native_render_suppress_mode", c.mode);
    for (std::size_t i = 0; i < std::size(pitches); ++i) {
      SCOPED_TRACE(std::string("mode ") + c.mode + " pitch " + std::to_string(pitches[i]));
      EXPECT_EQ(graphics::ShouldSuppressPassAtPitch(pitches[i]), c.suppressed[i]);
    }
  }
  // A value the setting's range would refuse, stored directly, acts as 2.
  QEL_FLAG(native_render_suppress_mode) = 7;
  // cases[2] is the row for mode 2, so its position in the table matters to this loop.
  for (std::size_t i = 0; i < std::size(pitches); ++i) {
    SCOPED_TRACE("mode 7 pitch " + std::to_string(pitches[i]));
    EXPECT_EQ(graphics::ShouldSuppressPassAtPitch(pitches[i]), cases[2].suppressed[i]);
  }
  // The 7 was written past the registry and is not covered by a scoped setting, so it is put back
  // by hand. Left alone it would leak into later tests in the process.
  qel::cvar::ResetToDefault("native_render_suppress_mode");
  // The default mode is 2.
  EXPECT_FALSE(graphics::ShouldSuppressPassAtPitch(1024));
  EXPECT_TRUE(graphics::ShouldSuppressPassAtPitch(1152));
}

TEST_F(NativeGuestOutput, EmulatedDrawsAreSuppressedOnlyWhileTheRendererDrawsAndTheSwitchIsOn) {
  struct Case {
    const char* master;
    bool drew;
    bool suppressed;
  } cases[] = {
      {"true", true, true},
      {"true", false, false},
      {"false", true, false},
      {"false", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.master) + (c.drew ? " drew" : " declined"));
    ScopedSetting master("native_render_suppress_emulated_draws", c.master);
    // Registers the renderer and runs one attempt, so the active flag holds this row's answer
    // before the policy is asked.
    RenderFrame(c.drew);
    EXPECT_EQ(graphics::ShouldSuppressEmulatedDraws(), c.suppressed);
  }
  // No renderer at all: never suppressed, whatever the setting says.
  ResetRegistry();
  // Asserts the switch is on, so that the false below can come only from the missing renderer.
  EXPECT_TRUE(QEL_FLAG(native_render_suppress_emulated_draws));
  EXPECT_FALSE(graphics::ShouldSuppressEmulatedDraws());
}

TEST_F(NativeGuestOutput, DepthOnlyAnswerIsItsSetting) {
  // A depth-only draw at a pitch that mode 2 exempts is skipped exactly when
  // the setting says so, active renderer or not.
  RenderFrame(true);
  ASSERT_FALSE(graphics::ShouldSuppressPassAtPitch(1024));
  for (const char* value : {"false", "true", "false"}) {
    SCOPED_TRACE(value);
    ScopedSetting exempt("native_render_suppress_exempt_depth_only", value);
    EXPECT_EQ(graphics::ShouldSuppressExemptDepthOnlyDraws(), std::string(value) == "true");
  }
  // With no scoped value in force the default, true, applies again.
  EXPECT_TRUE(graphics::ShouldSuppressExemptDepthOnlyDraws());
}

TEST(NativeGuestOutputSettings, RegisterWithTheirTextsDefaultsAndRange) {
  using qel::cvar::FlagType;
  using qel::cvar::Lifecycle;
  // Each row gives name, type, category, default, lifecycle, range and help text. The switches
  // have no range; the mode's 0 to 3 is given as doubles although the setting is an integer.
  // Changing a setting's text or default means changing its row here as well.
  qel::test::ExpectSettings({
      {"native_render_suppress_emulated_draws", FlagType::kBool, "GPU", "true",
       Lifecycle::kHotReload, std::nullopt, {},
       "While the registered native guest-output renderer is actively replacing frames, skip "
       "emulated draw and resolve execution in the command processor (PM4 parsing, fences, "
       "queries and memexport draws still run). Menus/pause yield to the emulated path and "
       "execute normally."},
      {"native_render_suppress_mode", FlagType::kInt32, "GPU", "2", Lifecycle::kHotReload,
       std::pair{0.0, 3.0}, {},
       "Which emulated passes to suppress while the native guest-output renderer is active. 0 = "
       "framebuffer-sized passes only (surface pitch >= 1280); the game's whole postfx chain "
       "then still executes at 1152x640 x resolution scale EVERY frame and paces the pipeline "
       "(~half the achievable frame rate). 1 = suppress everything (perf probing; mid-gameplay "
       "lightmap page composition breaks). 2 = suppress everything EXCEPT the "
       "memory-composition passes whose outputs the native renderer samples from guest "
       "memory: lightmap page composition (pitch 1024) and small composite surfaces (pitch <= "
       "512, CAS outfit pieces). Menus/pause/loading always render fully (the native renderer "
       "yields there), so shop/outfit composition is unaffected by any mode. 3 = "
       "portrait-window mode: like 0 the sub-framebuffer RTT passes execute (one-shot "
       "frontend portrait renders, census pitches 560-1200), but the 1152-wide main scene + "
       "postfx band stays suppressed; that band is the whole-pipeline cost at scaled "
       "resolutions and portraits never need it."},
      {"native_render_suppress_exempt_depth_only", FlagType::kBool, "GPU", "true",
       Lifecycle::kHotReload, std::nullopt, {},
       "Within the suppression-EXEMPT passes (see native_render_suppress_mode), also skip draws "
       "with no pixel shader (depth/stencil-only: shadow-map casters, z-prepasses). Their "
       "output feeds only the suppressed scene passes; the native renderer builds its own "
       "shadows, and on Vulkan this stream is the dominant remaining emulated GPU cost (2-12 "
       "ms/frame at 3x, the bimodal-FPS slow state). Disable if lightmap-page or CAS "
       "composition content regresses (a composition pass depth/stencil-testing against its "
       "own no-PS lay-down would need this off)."},
  });
}

// The rows run in order and build on each other: an accepted value stays in force for the next
// row. When 4 is refused the mode still reads 3 from the row before.
TEST(NativeGuestOutputSettings, StorageFollowsChangesAndTheModeRangeIsEnforced) {
  struct Case {
    const char* name;
    const char* value;
    bool accepted;
    const char* refusal;  // the registry's line, when refused
  } cases[] = {
      {"native_render_suppress_emulated_draws", "false", true, nullptr},
      {"native_render_suppress_exempt_depth_only", "false", true, nullptr},
      {"native_render_suppress_mode", "0", true, nullptr},
      {"native_render_suppress_mode", "3", true, nullptr},
      {"native_render_suppress_mode", "4", false,
       "Flag 'native_render_suppress_mode': value 4 exceeds max (3)"},
      {"native_render_suppress_mode", "-1", false,
       "Flag 'native_render_suppress_mode': value -1 below min (0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " = " + c.value);
    // Created before the change so that it catches the refusal, and anew for each row so that a
    // count of 1 means this row's warning.
    qel::test::LogCapture log;
    const std::string before = qel::cvar::GetFlagByName(c.name);
    EXPECT_EQ(qel::cvar::SetFlagByName(c.name, c.value), c.accepted);
    const std::string after = qel::cvar::GetFlagByName(c.name);
    EXPECT_EQ(after, c.accepted ? std::string(c.value) : before);
    if (c.refusal != nullptr) {
      EXPECT_EQ(log.Count(spdlog::level::warn, c.refusal), 1);
    }
    // The storage accessors hold what the registry reports.
    EXPECT_EQ(QEL_FLAG(native_render_suppress_emulated_draws) ? "true" : "false",
              qel::cvar::GetFlagByName("native_render_suppress_emulated_draws"));
    EXPECT_EQ(QEL_FLAG(native_render_suppress_exempt_depth_only) ? "true" : "false",
              qel::cvar::GetFlagByName("native_render_suppress_exempt_depth_only"));
    // The direct storage and the registry's text must agree after refused changes too, or code
    // reading the flag would act on a value the registry does not report.
    EXPECT_EQ(std::to_string(QEL_FLAG(native_render_suppress_mode)),
              qel::cvar::GetFlagByName("native_render_suppress_mode"));
  }
  // The accepted rows left non-default values behind, which later tests would otherwise inherit.
  for (const char* name : {"native_render_suppress_emulated_draws",
                           "native_render_suppress_exempt_depth_only",
                           "native_render_suppress_mode"}) {
    qel::cvar::ResetToDefault(name);
  }
  EXPECT_TRUE(QEL_FLAG(native_render_suppress_emulated_draws));
  EXPECT_TRUE(QEL_FLAG(native_render_suppress_exempt_depth_only));
  EXPECT_EQ(QEL_FLAG(native_render_suppress_mode), 2);
}

// The active flag and the post-process request are written on one thread and
// read on others (guest threads, the UI thread); under the thread sanitizer
// this shows the accesses do not race, and a reader eventually sees the
// writer's last value.
TEST_F(NativeGuestOutput, FlagsAreSharedAcrossThreads) {
  std::atomic<int> flips{0};
  // The lambda captures nothing so that it can convert to a plain function pointer; the counter
  // travels through the user pointer instead.
  graphics::SetNativeGuestOutputRenderer(
      [](const NativeGuestOutputRenderContext&, void* user) {
        auto* flip = static_cast<std::atomic<int>*>(user);
        // fetch_add returns the old value: call 0 answers true, call 1 false, and call 1999 false.
        // Relaxed order is enough because the counter guards no other data.
        return flip->fetch_add(1, std::memory_order_relaxed) % 2 == 0;
      },
      &flips);
  std::atomic<bool> writers_done{false};
  std::thread gpu([&] {
    for (int i = 0; i < 2000; ++i) {
      graphics::TryRenderNativeGuestOutput(context_);
    }
    // 2000 frames alternate from true: the last one declined.
  });
  std::thread ui([&] {
    for (int i = 0; i < 2000; ++i) {
      graphics::RequestNativeGuestOutputPostProcess(i % 2 == 0);
    }
    // The loop ends on i = 1999, which stores false. This last write makes the final value true,
    // so the end state differs from the loop's.
    graphics::RequestNativeGuestOutputPostProcess(true);
  });
  std::thread guest([&] {
    int reads = 0;
    // Keeps reading for as long as either writer may still be running, which is what gives the
    // thread sanitizer overlapping accesses to examine.
    while (!writers_done.load(std::memory_order_acquire)) {
      reads += graphics::IsNativeGuestOutputActive() + graphics::ShouldSuppressEmulatedDraws() +
               graphics::IsNativeGuestOutputPostProcessRequested();
    }
    (void)reads;
  });
  // Both writers are joined before the stop flag is raised, and the reader is joined last. Raising
  // it earlier would end the reads while writes were still going on.
  gpu.join();
  ui.join();
  writers_done.store(true, std::memory_order_release);
  guest.join();
  EXPECT_EQ(flips.load(), 2000);
  EXPECT_FALSE(graphics::IsNativeGuestOutputActive());
  EXPECT_TRUE(graphics::IsNativeGuestOutputPostProcessRequested());
  // Seen from a thread that did not write them.
  bool active = true, requested = false;
  // Both locals start as the opposite of the expected values, so the thread must have stored what
  // it saw. Joining before the checks makes those stores visible here.
  std::thread([&] {
    active = graphics::IsNativeGuestOutputActive();
    requested = graphics::IsNativeGuestOutputPostProcessRequested();
  }).join();
  EXPECT_FALSE(active);
  EXPECT_TRUE(requested);
}

TEST(ShaderBytecodeCacheDirectory, IsACopyAndNullTurnsItOff) {
  EXPECT_STREQ(GetShaderBytecodeCacheDirectory(), "");
  std::string folder = "/cache/nrhi_shaders";
  SetShaderBytecodeCacheDirectory(folder.c_str());
  // The caller's buffer is changed after the call. If the setter had kept the pointer, the getter
  // would now return the altered path.
  folder[1] = 'X';
  EXPECT_STREQ(GetShaderBytecodeCacheDirectory(), "/cache/nrhi_shaders");
  SetShaderBytecodeCacheDirectory(nullptr);
  // Turning the folder off must still give the caller a string it can read, so the pointer is
  // checked before its contents.
  ASSERT_NE(GetShaderBytecodeCacheDirectory(), nullptr);
  EXPECT_STREQ(GetShaderBytecodeCacheDirectory(), "");
}

}  // namespace
