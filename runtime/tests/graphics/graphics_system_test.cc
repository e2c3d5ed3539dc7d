// The graphics system: set-up and its failures, the settings, the register
// window as guest loads and stores reach it, interrupt delivery, and the
// loss of the host device.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gpu_fixture.h"
#include "graphics/null/null_graphics_provider.h"
#include "qel/core/cvar.h"
#include "qel/core/status.h"
#include "qel/graphics/d3d12/d3d12_graphics_system.h"
#include "qel/graphics/null/null_command_processor.h"
#include "qel/graphics/null/null_graphics_system.h"
#include "qel/ui/presenter.h"
#include "qel_test/expect_settings.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ui_fakes.h"

namespace {

using qel::graphics::CommandProcessor;
using qel::graphics::GraphicsSystem;
using qel::test::GuestRuntime;
using qel::test::LogCapture;

// A provider whose presenter cannot be made.
class PresenterlessProvider : public qel::graphics::null::NullGraphicsProvider {
 public:
  // The provider itself exists, so set-up gets past its check for one and fails at the presenter
  // alone.
  std::unique_ptr<qel::ui::Presenter> CreatePresenter(
      qel::ui::Presenter::HostGpuLossCallback) override {
    return nullptr;
  }
};

// The null backend with scripted failures.
class ScriptedGraphicsSystem : public qel::graphics::null::NullGraphicsSystem {
 public:
  // Each value other than kNone picks the one creation step that fails; with kNone both overrides
  // below hand over to the null backend unchanged.
  enum class Failure { kNone, kProvider, kPresenter, kCommandProcessor };
  explicit ScriptedGraphicsSystem(Failure failure) : failure_(failure) {}

  // Counts calls, not successes: it goes up before the scripted failure is looked at, so a test
  // can tell whether a set-up call got as far as making a provider.
  int providers_created = 0;

 protected:
  void CreateProvider(bool with_presentation) override {
    ++providers_created;
    // There is no return value to fail with. Leaving provider_ unset is the failure, and
    // SetupPresentation or SetupGuestGpu must report it from that.
    if (failure_ == Failure::kProvider) return;
    if (failure_ == Failure::kPresenter) {
      provider_ = std::make_unique<PresenterlessProvider>();
      return;
    }
    NullGraphicsSystem::CreateProvider(with_presentation);
  }
  std::unique_ptr<CommandProcessor> CreateCommandProcessor() override {
    // A null pointer is how this step fails; SetupGuestGpu is expected to turn it into
    // X_STATUS_UNSUCCESSFUL.
    if (failure_ == Failure::kCommandProcessor) return nullptr;
    return NullGraphicsSystem::CreateCommandProcessor();
  }

 private:
  Failure failure_;
};

// Runs set-up once per row, with and without presentation, and checks the status, the one logged
// error and that Shutdown leaves nothing behind whatever step failed.
TEST(GraphicsSystemSetup, StatusesAndMessages) {
  using Failure = ScriptedGraphicsSystem::Failure;
  struct Row {
    const char* name;
    Failure failure;
    bool presentation;  // SetupPresentation, then SetupGuestGpu
    std::uint32_t presentation_status;
    // Compared only when SetupGuestGpu runs. In the rows whose presentation fails, the 0 here goes
    // unchecked.
    std::uint32_t guest_status;
    // Null for a row that succeeds: no set-up error may be logged then, and a command processor
    // must exist.
    const char* message;
  };
  const Row rows[] = {
      {"presentation, then the guest GPU", Failure::kNone, true, 0, 0, nullptr},
      {"headless", Failure::kNone, false, 0, 0, nullptr},
      {"no provider for presentation", Failure::kProvider, true, qel::X_STATUS_UNSUCCESSFUL, 0,
       "Unable to create graphics provider"},
      {"no headless provider", Failure::kProvider, false, 0, qel::X_STATUS_UNSUCCESSFUL,
       "Unable to create headless graphics provider"},
      {"no presenter", Failure::kPresenter, true, qel::X_STATUS_UNSUCCESSFUL, 0,
       "Unable to create presenter"},
      {"no command processor", Failure::kCommandProcessor, false, 0, qel::X_STATUS_UNSUCCESSFUL,
       "Unable to initialize command processor"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, so that the count of 1 below cannot include an error from an
    // earlier row. The graphics system is declared last and so goes first, before the runtime
    // whose dispatcher and kernel state it was given.
    LogCapture log;
    GuestRuntime guest;
    ASSERT_TRUE(guest.ok());
    ScriptedGraphicsSystem gpu(row.failure);
    if (row.presentation) {
      EXPECT_EQ(gpu.SetupPresentation(nullptr), row.presentation_status);
      EXPECT_EQ(gpu.has_presentation(), row.presentation_status == 0);
    }
    // The guest GPU is set up after a presentation that worked, or with none at all. The "no
    // presenter" row, for example, has presentation set and a failing status, so it skips this
    // call, while "headless" comes in through the first condition.
    if (!row.presentation || row.presentation_status == 0) {
      EXPECT_EQ(gpu.SetupGuestGpu(guest.runtime().function_dispatcher(), guest.kernel_state()),
                row.guest_status);
    }
    if (row.message) {
      EXPECT_EQ(log.Count(spdlog::level::err, row.message, "gpu"), 1);
    } else {
      // All four failure messages in the table begin with these words, so one count rules out each
      // of them.
      EXPECT_EQ(log.Count(spdlog::level::err, "Unable to", "gpu"), 0);
      EXPECT_NE(gpu.command_processor(), nullptr);
    }
    // Also called after a failed set-up, so Shutdown has to cope with a system that has no
    // provider, or a provider but no presenter or command processor.
    gpu.Shutdown();
    EXPECT_EQ(gpu.provider(), nullptr);
    EXPECT_FALSE(gpu.has_presentation());
  }
}

// A second SetupPresentation must succeed and keep the first presenter. The provider count is
// checked too, as it would show a provider made again behind an unchanged presenter pointer.
TEST(GraphicsSystemSetup, RepeatedPresentationCreatesNothing) {
  ScriptedGraphicsSystem gpu(ScriptedGraphicsSystem::Failure::kNone);
  ASSERT_EQ(gpu.SetupPresentation(nullptr), 0u);
  qel::ui::Presenter* presenter = gpu.presenter();
  EXPECT_EQ(gpu.SetupPresentation(nullptr), 0u);
  EXPECT_EQ(gpu.presenter(), presenter);
  EXPECT_EQ(gpu.providers_created, 1);
  gpu.Shutdown();
}

TEST(GraphicsSystemSetup, PresentationAfterAHeadlessStartIsRefused) {
  LogCapture log;
  GuestRuntime guest;
  ASSERT_TRUE(guest.ok());
  ScriptedGraphicsSystem gpu(ScriptedGraphicsSystem::Failure::kNone);
  ASSERT_EQ(gpu.SetupGuestGpu(guest.runtime().function_dispatcher(), guest.kernel_state()), 0u);
  // Drops what the headless start logged, so that the count below is about the refused call alone.
  log.Clear();
  EXPECT_EQ(gpu.SetupPresentation(nullptr), qel::X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "SetupPresentation called after headless SetupGuestGpu; call order is "
                      "reversed",
                      "gpu"),
            1);
  EXPECT_FALSE(gpu.has_presentation());
  // The one provider is that of the headless start: the refusal comes before CreateProvider is
  // called again.
  EXPECT_EQ(gpu.providers_created, 1);
  gpu.Shutdown();
}

// Leaves Shutdown out on purpose, so that the destructor alone has to stop the threads. The
// runtime is declared first and is still there while they end.
TEST(GraphicsSystemSetup, DestructionWithoutShutdownStopsTheThreads) {
  GuestRuntime guest;
  ASSERT_TRUE(guest.ok());
  auto gpu = std::make_unique<qel::test::RecordingGraphicsSystem>();
  ASSERT_EQ(gpu->SetupGuestGpu(guest.runtime().function_dispatcher(), guest.kernel_state()), 0u);
  qel::test::RecordingCommandProcessor* cp = gpu->recording_command_processor();
  // An empty job, to have the worker thread take part before the system is destroyed; otherwise
  // the test could pass without a running thread to join.
  cp->RunOnWorker([] {});
  EXPECT_TRUE(cp->worker_running());
  gpu.reset();  // joins "GPU Commands" and "GPU VSync" before its members go
}

TEST(GraphicsSystemSetup, SwapPostEffectFromTheSetting) {
  struct Row {
    const char* text;
    CommandProcessor::SwapPostEffect effect;
  };
  // The first three texts are the listed ones. The next two show that case, a hyphen and a short
  // form are accepted for the extreme effect, and the last that an unknown text falls back to no
  // effect.
  const Row rows[] = {
      {"none", CommandProcessor::SwapPostEffect::kNone},
      {"fxaa", CommandProcessor::SwapPostEffect::kFxaa},
      {"fxaa_extreme", CommandProcessor::SwapPostEffect::kFxaaExtreme},
      {"FXAA-Extreme", CommandProcessor::SwapPostEffect::kFxaaExtreme},
      {"extreme", CommandProcessor::SwapPostEffect::kFxaaExtreme},
      {"smaa", CommandProcessor::SwapPostEffect::kNone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Texts the setting's list refuses still reach it from an edited file.
    QEL_FLAG(swap_post_effect).set(row.text);
    auto gpu = std::make_unique<qel::test::RecordingGraphicsSystem>();
    // The runtime takes ownership below, so a plain pointer is kept to reach the system
    // afterwards. It is valid until the runtime ends with this iteration, as is the command
    // processor got from it.
    qel::test::RecordingGraphicsSystem* system = gpu.get();
    GuestRuntime guest(GuestRuntime::Kernel::kBare, std::move(gpu));
    ASSERT_TRUE(guest.ok());
    qel::test::RecordingCommandProcessor* cp = system->recording_command_processor();
    EXPECT_EQ(cp->desired_swap_post_effect(), row.effect);
    // The wanted effect is compared straight away, but the actual one only after a job has gone
    // through the worker thread.
    cp->RunOnWorker([] {});
    EXPECT_EQ(cp->GetActualSwapPostEffect(), row.effect);
  }
  // The setting is shared by the whole process and would carry the last row's "smaa" into later
  // tests.
  qel::cvar::ResetToDefault("swap_post_effect");
}

TEST(GraphicsSettings, GraphicsSystemSettingsRegisterAsGiven) {
  using qel::cvar::FlagType;
  using qel::cvar::Lifecycle;
  // Each row gives name, type, category, default as text, lifecycle, numeric range, permitted
  // texts and description. Empty braces stand where a setting has no range or no list.
  qel::test::ExpectSettings({
      {"trace_gpu_prefix", FlagType::kString, "GPU", "", Lifecycle::kHotReload, {}, {},
       "GPU trace file prefix"},
      {"trace_gpu_stream", FlagType::kBool, "GPU", "false", Lifecycle::kHotReload, {}, {},
       "Enable GPU trace streaming"},
      {"swap_post_effect", FlagType::kString, "GPU", "none", Lifecycle::kRequiresRestart, {},
       {"none", "fxaa", "fxaa_extreme"}, "Swap post effect: none, fxaa, fxaa_extreme"},
      {"store_shaders", FlagType::kBool, "GPU", "true", Lifecycle::kHotReload, {}, {},
       "Store shaders persistently and load them when loading games to avoid runtime spikes "
       "and freezes when playing the game not for the first time."},
      {"vblank_host_clock_pacing", FlagType::kBool, "GPU", "false", Lifecycle::kHotReload, {},
       {},
       "Pace guest vblank from an absolute host-clock schedule instead of repeatedly polling "
       "the guest clock"},
      {"vblank_precise_sleep_margin_us", FlagType::kInt32, "GPU", "1000", Lifecycle::kHotReload,
       std::pair{0.0, 5000.0}, {},
       "How early the vblank worker should wake before the target for precise wait"},
      {"vblank_precise_spin_us", FlagType::kInt32, "GPU", "150", Lifecycle::kHotReload,
       std::pair{0.0, 1000.0}, {},
       "Final vblank wait window that should busy-spin for tighter pacing"},
      {"vblank_no_vsync_use_present_limiter", FlagType::kBool, "GPU", "false",
       Lifecycle::kHotReload, {}, {},
       "Use the host present limiter FPS as the guest no-vsync vblank cadence"},
  });
}

TEST(GraphicsSettings, CommandProcessorSettingsRegisterAsGiven) {
  using qel::cvar::FlagType;
  using qel::cvar::Lifecycle;
  // Ranges are pairs of doubles even for kInt32 settings, while defaults stay text, as in "33". A
  // changed default, range or description in the program has to be changed here as well.
  qel::test::ExpectSettings({
      {"vsync", FlagType::kBool, "GPU", "false", Lifecycle::kHotReload, {}, {},
       "Enable vertical sync"},
      {"clear_memory_page_state", FlagType::kBool, "GPU", "false", Lifecycle::kHotReload, {}, {},
       "Refresh page-valid state from GPU-written memory at frame end. Disable for minor CPU "
       "overhead reduction, but may break memory coherency."},
      {"draw_resolution_scaled_texture_offsets", FlagType::kBool, "GPU/Shader", "true",
       Lifecycle::kHotReload, {}, {}, "Scale texture offsets with draw resolution"},
      {"occlusion_query_enable", FlagType::kBool, "GPU", "true", Lifecycle::kHotReload, {}, {},
       "Enable host occlusion query handling"},
      {"readback_resolve", FlagType::kString, "GPU", "none", Lifecycle::kHotReload, {},
       {"none", "fast", "some", "full", "auto"},
       "Controls CPU readback of render-to-texture resolve results.\n"
       " none: Disable readback (default)\n"
       " fast: Read previous frame (delayed, copy every frame)\n"
       " some: Read previous frame (delayed, copy on cache miss)\n"
       " full: Immediate sync readback (accurate but stalls)\n"
       " auto: Backend-specific adaptive policy"},
      {"readback_resolve_half_pixel_offset", FlagType::kBool, "GPU", "false",
       Lifecycle::kHotReload, {}, {},
       "When draw resolution scaling is active, sample from the center of each scaled block "
       "during resolve readback downscale"},
      {"native_render_force_resolve_readback_max_length", FlagType::kInt32, "GPU", "0",
       Lifecycle::kHotReload, std::pair{0.0, 16777216.0}, {}, nullptr},
      {"native_render_targeted_readback_min_interval_ms", FlagType::kInt32, "GPU", "33",
       Lifecycle::kHotReload, std::pair{0.0, 1000.0}, {}, nullptr},
      {"native_render_force_resolve_readback_min_length", FlagType::kInt32, "GPU", "0",
       Lifecycle::kHotReload, std::pair{0.0, 16777216.0}, {}, nullptr},
      {"readback_memexport", FlagType::kBool, "GPU", "false", Lifecycle::kHotReload, {}, {},
       "Enable CPU readback of shader memexport writes for guest memory coherency (can reduce "
       "correctness issues, but may add GPU/CPU sync cost)"},
      {"readback_memexport_fast", FlagType::kBool, "GPU", "true", Lifecycle::kHotReload, {}, {},
       "Use fast double-buffered memexport readback when possible, with automatic fallback to "
       "full synchronous readback"},
      {"query_occlusion_fake_sample_count", FlagType::kInt32, "GPU", "1000",
       Lifecycle::kHotReload, std::pair{1.0, 100000.0}, {},
       "Fake sample count for occlusion queries"},
      {"async_shader_compilation", FlagType::kBool, "GPU", "true", Lifecycle::kHotReload, {}, {},
       "Compile shaders and create pipelines asynchronously in background threads. This "
       "reduces stutter but may cause brief visual artifacts while pipelines are being "
       "prepared."},
  });
}

TEST(GraphicsSettings, NvidiaSettingRegistersAsGiven) {
  // The adjacent literals join into one string, so the spaces at the line ends belong to the
  // expected text.
  qel::test::ExpectSettings({
      {"nvidia_prefer_max_performance", qel::cvar::FlagType::kBool, "GPU", "true",
       qel::cvar::Lifecycle::kHotReload, {}, {},
       "Write 'Power management mode = Prefer maximum performance' into the NVIDIA driver's "
       "application profile for this executable at startup, preventing the driver from parking "
       "the GPU in a low P-state after load-screen lulls (the sticky low-fps state). Setting "
       "this to false only skips the write; it does not remove an already-written profile"},
  });
}

using RegisterWindow = qel::test::GpuFixture;

TEST_F(RegisterWindow, GuestLoadsOfTheDisplayRegisters) {
  struct Row {
    const char* name;
    std::uint32_t index;
    std::uint32_t value;
  };
  // These two values go straight into the register file, so loading them through the window shows
  // that other registers are read from there. The display registers in the table are never set by
  // this test.
  gpu().register_file()->set_u32(qel::graphics::SCRATCH_REG6, 0x12345678);
  gpu().register_file()->set_u32(0x1000, 0xCAFE);  // a number without a name
  const Row rows[] = {
      {"0x0F00", 0x0F00, 0x08100748},
      {"RB_BC_CONTROL", 0x0F01, 0x0000200E},
      {"D1MODE_V_COUNTER", 0x194C, 720},
      {"D1MODE_VBLANK_VLINE_STATUS", 0x1951, 1},
      {"AVIVO_D1MODE_VIEWPORT_SIZE", 0x1961, 0x050002D0},
      {"a named register", qel::graphics::SCRATCH_REG6, 0x12345678},
      {"an unnamed register", 0x1000, 0xCAFE},
  };
  // The viewport size packs width above height: 0x0500 is 1280 and 0x02D0 is 720, which agrees
  // with the 720 of the V counter row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(GuestLoadRegister(row.index), row.value);
  }
  // Changed while the runtime is already running: the load below must follow the current settings,
  // not those at start-up. It expects 1920 in the upper half and 1080 in the lower, 0x07800438.
  qel::test::ScopedSetting width("video_mode_width", "1920");
  qel::test::ScopedSetting height("video_mode_height", "1080");
  EXPECT_EQ(GuestLoadRegister(0x1961), (1920u << 16) | 1080u);
}

TEST_F(RegisterWindow, GuestStoresAreStoredAndTheWritePointerWakesTheWorker) {
  // The ring has to be handed over before the write pointer is published further down, as the
  // worker reads its batch from it.
  SetUpRing();
  // The member call needs "this->", because the new local name already hides the member function
  // in its own initializer.
  LogCapture& log = this->log();
  log.Clear();
  GuestStoreRegister(qel::graphics::D1GRPH_PRIMARY_SURFACE_ADDRESS, 0x1000);
  GuestStoreRegister(qel::graphics::SCRATCH_REG6, 0xABCD);
  EXPECT_EQ(gpu().register_file()->u32(qel::graphics::D1GRPH_PRIMARY_SURFACE_ADDRESS), 0x1000u);
  EXPECT_EQ(gpu().register_file()->u32(qel::graphics::SCRATCH_REG6), 0xABCDu);
  // Two stores were made but one warning is expected, and the next check ties it to SCRATCH_REG6,
  // index 057E. The surface address store is therefore silent, and the warned store still reaches
  // the register file.
  EXPECT_EQ(log.Count(spdlog::level::warn, "Unknown GPU register", "gpu"), 1);
  EXPECT_EQ(log.Count(spdlog::level::warn, "Unknown GPU register 057E write: 0000ABCD", "gpu"),
            1);

  // 0x7FC80714: CP_RB_WPTR.
  PublishAndWait(8);
  // The worker has caught up by now, so its state can be compared: the raw register value, the
  // write index the command processor took from it, and a single finished batch for the single
  // store.
  EXPECT_EQ(gpu().register_file()->u32(qel::graphics::CP_RB_WPTR), 8u);
  EXPECT_EQ(cp().write_ptr_index(), 8u);
  EXPECT_EQ(cp().primary_buffer_ends(), 1);
}

using Interrupts = qel::test::GpuFixture;

TEST_F(Interrupts, DispatchRunsTheRoutineOnTheGivenCpu) {
  SetInterruptRoutine(0xDA7A);
  // Dispatched from the worker, so that the recorded calls carry its thread name and can be picked
  // out below.
  cp().RunOnWorker([&] {
    gpu().DispatchInterruptCallback(1, 5);
    gpu().DispatchInterruptCallback(1, 0xFFFFFFFF);
  });
  std::vector<qel::test::GuestInterruptRoutine::Call> calls;
  // The routine may be called from other threads as well, so only the worker's calls are kept; the
  // exact count of two would not hold otherwise.
  for (const auto& call : routine().calls()) {
    if (call.thread_name.starts_with("GPU Commands")) calls.push_back(call);
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].source, 1u);
  EXPECT_EQ(calls[0].data, 0xDA7Au);
  EXPECT_EQ(calls[0].cpu, 5u);
  // The second dispatch passed 0xFFFFFFFF, which names no particular CPU; the routine then runs on
  // CPU 2.
  EXPECT_EQ(calls[1].cpu, 2u);
}

TEST_F(Interrupts, NoneWithoutACallback) {
  // The routine is bound but not registered, so a wrongly delivered interrupt would be recorded
  // and not go unnoticed.
  BindInterruptRoutine();
  auto dispatch = [&] { cp().RunOnWorker([&] { gpu().DispatchInterruptCallback(1, 0); }); };
  dispatch();
  EXPECT_EQ(routine().count(), 0u);
  gpu().SetInterruptCallback(qel::test::GuestInterruptRoutine::kAddress, 7);
  dispatch();
  // At least one call, not exactly one: once the callback is set, another thread may deliver an
  // interrupt too. Whichever call came first, its data must be 7.
  ASSERT_GE(routine().count(), 1u);
  EXPECT_EQ(routine().calls().front().data, 7u);
}

// Body of the death test, run in the child process. The first report to win ends the process, so
// the joins are not expected to complete.
void LoseTheDeviceFromTwoThreads() {
  qel::graphics::null::NullGraphicsSystem gpu;
  std::atomic<bool> go{false};
  auto report = [&] {
    // Both threads spin on the flag so that their reports start as close together as possible;
    // without it the first could end the process before the second had begun.
    while (!go.load()) {
    }
    gpu.OnHostGpuLossFromAnyThread(false);
  };
  std::thread first(report);
  std::thread second(report);
  go.store(true);
  first.join();
  second.join();
}

// The end of the pattern allows an F only when no A follows it, up to the end of the output. A
// second "FATAL ERROR" would contain "FA" and so break the match.
TEST(GraphicsSystemDeathTest, TwoDeviceLossReportsEndTheProcessOnce) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which matters because threads are in use.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message once, and nothing of a second one after it.
  EXPECT_DEATH(LoseTheDeviceFromTwoThreads(),
               "FATAL ERROR: Graphics device lost \\(probably due to an internal error\\)\n"
               "([^F]|F[^A])*$");
}

}  // namespace
