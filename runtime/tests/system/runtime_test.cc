/*
 * Drives a Runtime through Setup and Shutdown with fake systems, and checks the returned status,
 * the log lines and the process-wide instance and kernel state. The fixture supplies temporary
 * folders and one call log; the fakes write to that log, so comparing it with a list proves the
 * order of calls as well as their presence. One runtime at a time can be the instance, so a test
 * that sets up several in turn lets the earlier one go first. Later tests look up guest paths in
 * the mounted folders, and register function tables whose entries are then found through the
 * dispatcher and the indirect call look-up.
 */
#include "qel/system/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/cvar.h"
#include "qel/core/status.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_resolver.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_state.h"
#include "qel/system/ppc_image_info.h"
#include "qel/system/runtime_config.h"
#include "qel_test/guest_functions.h"
#include "qel_test/log_capture.h"
#include "qel_test/runtime_fakes.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/temp_dir.h"
#include "qel_test/ui_fakes.h"

namespace {

using qel::Runtime;
using qel::RuntimeConfig;
using qel::test::CallLog;
using qel::test::FakeAudioSystem;
using qel::test::FakeGraphicsSystem;
using qel::test::FakeInputSystem;
using qel::test::LogCapture;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// A game folder with an executable and its patch beside it, and an update
// folder.
class RuntimeTest : public testing::Test {
 protected:
  void SetUp() override {
    // The two files have different names and lie in different folders, so a path look-up shows
    // which mount answered it. Their content is a bare marker, as these tests resolve the files
    // without loading them.
    game_.WriteFile("default.xex", "XEX2");
    update_.WriteFile("default.xexp", "XEX2");
  }

  // A configuration with fakes that note their calls in log_.
  RuntimeConfig FullConfig(std::uint32_t input_status = 0, std::uint32_t audio_status = 0) {
    RuntimeConfig config;
    auto graphics = std::make_unique<FakeGraphicsSystem>(&log_);
    // Taken before the move, which leaves graphics null. The pointer does not own the fake: it is
    // good only while the configuration or the runtime keeps the fake alive, and the next
    // FullConfig call replaces it.
    graphics_ = graphics.get();
    config.graphics_system = std::move(graphics);
    // The lambda holds this, so the configuration must not outlive the fixture. The status is
    // copied because the parameter is gone by the time Setup calls the factory.
    config.input_factory = [this, input_status](bool tool_mode) {
      log_.push_back(tool_mode ? "input.factory(tool)" : "input.factory");
      return std::make_unique<FakeInputSystem>(&log_, input_status);
    };
    config.audio_factory = [this, audio_status](qel::runtime::FunctionDispatcher* dispatcher) {
      log_.push_back("audio.factory");
      // Noted here and compared after Setup, to show that the dispatcher existed before the audio
      // system was made.
      seen_audio_dispatcher_ = dispatcher;
      return std::make_unique<FakeAudioSystem>(&log_, audio_status);
    };
    config.kernel_init = [this](Runtime* runtime, qel::system::KernelState* kernel_state) {
      log_.push_back("kernel_init");
      seen_kernel_runtime_ = runtime;
      seen_kernel_state_ = kernel_state;
      // Read during the call itself, because a look after Setup could not tell whether the
      // instance was set before or after this step.
      instance_during_kernel_init_ = Runtime::instance();
    };
    return config;
  }

  // Creates the runtime without setting it up, so a test can still give it an application context
  // first. Runtimes made in one test share the fixture's folders.
  std::unique_ptr<Runtime> MakeRuntime(bool with_update = true) {
    return std::make_unique<Runtime>(game_.path(), "", with_update ? update_.path() : "",
                                     cache_.path());
  }

  qel::test::TempDir game_;
  qel::test::TempDir update_;
  qel::test::TempDir cache_;
  // The fakes write here even from their destructors, so the log must outlive them. Runtimes and
  // configurations are locals of the test bodies and are gone before the fixture's members.
  CallLog log_;
  FakeGraphicsSystem* graphics_ = nullptr;
  qel::runtime::FunctionDispatcher* seen_audio_dispatcher_ = nullptr;
  Runtime* seen_kernel_runtime_ = nullptr;
  qel::system::KernelState* seen_kernel_state_ = nullptr;
  Runtime* instance_during_kernel_init_ = nullptr;
};

TEST_F(RuntimeTest, SetupCreatesThePartsAndStartsTheSystemsInOrder) {
  LogCapture capture;
  auto runtime = MakeRuntime();
  ASSERT_EQ(runtime->Setup(FullConfig()), 0u);

  EXPECT_TRUE(runtime->initialized());
  EXPECT_EQ(Runtime::instance(), runtime.get());
  ASSERT_NE(runtime->memory(), nullptr);
  EXPECT_EQ(runtime->virtual_membase(), runtime->memory()->virtual_membase());
  ASSERT_NE(runtime->function_dispatcher(), nullptr);
  EXPECT_EQ(runtime->function_dispatcher()->memory(), runtime->memory());
  EXPECT_EQ(runtime->function_dispatcher()->export_resolver(), runtime->export_resolver());
  EXPECT_NE(runtime->file_system(), nullptr);
  EXPECT_NE(runtime->input_system(), nullptr);
  EXPECT_NE(runtime->audio_system(), nullptr);
  EXPECT_EQ(runtime->graphics_system(), graphics_);
  EXPECT_EQ(qel::system::kernel_state(), runtime->kernel_state());

  // The whole list is compared, so an extra call fails the test too. No application context was
  // set, hence no graphics.SetupPresentation. Input starts before the kernel's initialisation,
  // audio after it, and the GPU last.
  const CallLog expected = {"input.factory", "input.Setup", "kernel_init",
                            "audio.factory", "audio.Setup", "graphics.SetupGuestGpu"};
  EXPECT_EQ(log_, expected);
  // The kernel's initialisation sees the runtime as the instance already.
  EXPECT_EQ(seen_kernel_runtime_, runtime.get());
  EXPECT_EQ(seen_kernel_state_, runtime->kernel_state());
  EXPECT_EQ(instance_during_kernel_init_, runtime.get());
  EXPECT_EQ(seen_audio_dispatcher_, runtime->function_dispatcher());
  EXPECT_EQ(graphics_->seen_dispatcher, runtime->function_dispatcher());
  EXPECT_EQ(graphics_->seen_kernel_state, runtime->kernel_state());

  EXPECT_EQ(capture.Count(info, "FunctionDispatcher initialized", "sys"), 1);
  EXPECT_EQ(capture.Count(info, "Input system initialized", "sys"), 1);
  EXPECT_EQ(capture.Count(info, "Audio system initialized", "sys"), 1);
  EXPECT_EQ(capture.Count(info, "GPU system initialized (presentation=false)", "sys"), 1);
  EXPECT_EQ(capture.Count(info, "Runtime initialized successfully", "sys"), 1);
}

TEST_F(RuntimeTest, AWindowContextSetsUpPresentationFirst) {
  // Declared outside the loop because the runtimes are given its address; it outlives both of
  // them.
  qel::test::HeadlessAppContext app_context;
  struct Case {
    const char* label;
    bool has_presentation;
    CallLog graphics_calls;
  } cases[] = {
      {"presentation to set up", false, {"graphics.SetupPresentation", "graphics.SetupGuestGpu"}},
      {"presentation already there", true, {"graphics.SetupGuestGpu"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The runtime of the previous round was destroyed at the end of that round, and its graphics
    // fake logged this. Without clearing, those entries would come before the ones expected here.
    log_.clear();
    LogCapture capture;
    auto runtime = MakeRuntime();
    runtime->set_app_context(&app_context);
    RuntimeConfig config;
    auto graphics = std::make_unique<FakeGraphicsSystem>(&log_);
    graphics->has_presentation_ = c.has_presentation;
    config.graphics_system = std::move(graphics);
    ASSERT_EQ(runtime->Setup(std::move(config)), 0u);
    EXPECT_EQ(log_, c.graphics_calls);
    // The line says true in both cases, whether Setup had to create the presentation or found it
    // there.
    EXPECT_EQ(capture.Count(info, "GPU system initialized (presentation=true)", "sys"), 1);
  }
}

TEST_F(RuntimeTest, AFailingGraphicsSystemFailsSetupWithItsStatus) {
  qel::test::HeadlessAppContext app_context;
  // One step fails in each case. The two codes differ, so the expected value also shows which step
  // the status came from.
  struct Case {
    const char* label;
    std::uint32_t presentation_status;
    std::uint32_t guest_gpu_status;
    std::uint32_t expected;
  } cases[] = {
      {"presentation", 0xC0000017, 0, 0xC0000017},
      {"guest GPU", 0, 0x80000005, 0x80000005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    LogCapture capture;
    auto runtime = MakeRuntime();
    runtime->set_app_context(&app_context);
    RuntimeConfig config;
    auto graphics = std::make_unique<FakeGraphicsSystem>(&log_);
    graphics->presentation_status = c.presentation_status;
    graphics->guest_gpu_status = c.guest_gpu_status;
    config.graphics_system = std::move(graphics);
    // The system's own code is handed through: 0x80000005 from the guest GPU step comes back as
    // 0x80000005, not as a general failure code.
    EXPECT_EQ(runtime->Setup(std::move(config)), c.expected);
    EXPECT_EQ(capture.Count(err, "Runtime::Setup failed: GPU setup failed", "sys"), 1);
    // After this failure the runtime is not initialized and yet still is the instance, so
    // initialized() alone does not tell an owner whether Shutdown is due.
    EXPECT_FALSE(runtime->initialized());
    EXPECT_EQ(capture.Count("Runtime initialized successfully"), 0);
    // The graphics system stays for the owner's shutdown, which may still
    // have to let go of its presenter.
    EXPECT_EQ(Runtime::instance(), runtime.get());
    EXPECT_NE(runtime->graphics_system(), nullptr);
    EXPECT_NE(runtime->memory(), nullptr);
    // Drops the set-up calls, so the comparison below covers the shutdown alone.
    log_.clear();
    runtime->Shutdown();
    // Then nothing is left and the instance is free.
    EXPECT_EQ(log_, (CallLog{"graphics.Shutdown", "graphics.~"}));
    EXPECT_EQ(Runtime::instance(), nullptr);
    EXPECT_EQ(runtime->memory(), nullptr);
    EXPECT_EQ(runtime->kernel_state(), nullptr);
    EXPECT_EQ(runtime->graphics_system(), nullptr);
    EXPECT_EQ(qel::system::kernel_state(), nullptr);
  }
}

TEST_F(RuntimeTest, ToolModeSetsUpNoGpu) {
  LogCapture capture;
  auto runtime = MakeRuntime();
  RuntimeConfig config = FullConfig();
  // The flag reaches the input factory as its argument, which is why the log below starts with
  // input.factory(tool).
  config.tool_mode = true;
  ASSERT_EQ(runtime->Setup(std::move(config)), 0u);
  EXPECT_TRUE(runtime->tool_mode());
  EXPECT_EQ(runtime->graphics_system(), nullptr);
  // The graphics system went with the configuration, never started.
  const CallLog expected = {"input.factory(tool)", "input.Setup", "kernel_init",
                            "audio.factory",       "audio.Setup", "graphics.~"};
  // The runtime is still alive at this point, so graphics.~ cannot come from its shutdown. No
  // graphics.Shutdown goes before it, because the runtime did not take the system over.
  EXPECT_EQ(log_, expected);
  EXPECT_EQ(capture.Count(info, "Runtime initialized in tool mode (no GPU)", "sys"), 1);
  EXPECT_EQ(capture.Count("Runtime initialized successfully"), 0);
}

TEST_F(RuntimeTest, WithoutAGraphicsSystemTheRuntimeRendersNatively) {
  LogCapture capture;
  auto runtime = MakeRuntime();
  // Calling an empty std::function throws, so this also shows that Setup tests the two factories
  // and kernel_init before it uses them.
  ASSERT_EQ(runtime->Setup(RuntimeConfig()), 0u);
  EXPECT_EQ(runtime->graphics_system(), nullptr);
  EXPECT_EQ(runtime->input_system(), nullptr);
  EXPECT_EQ(runtime->audio_system(), nullptr);
  EXPECT_EQ(
      capture.Count(info, "Runtime initialized without graphics system (native rendering mode)"),
      1);
  EXPECT_EQ(capture.Count(info, "Runtime initialized successfully"), 1);
}

TEST_F(RuntimeTest, FailingInputOrAudioIsDroppedAndSetupGoesOn) {
  // The limit lies at the top two bits of the status. 0x3FFFFFFF has both clear and is the highest
  // value kept; 0x40000000 is the lowest one dropped. The last two rows cover the other patterns
  // of those bits.
  struct Case {
    std::uint32_t status;
    bool kept;
  } cases[] = {
      {0x00000000, true},  {0x3FFFFFFF, true},  {0x40000000, false},
      {0x80000001, false}, {0xC0000001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "status 0x" << std::hex << c.status);
    for (bool input : {true, false}) {
      SCOPED_TRACE(input ? "input" : "audio");
      log_.clear();
      LogCapture capture;
      auto runtime = MakeRuntime();
      // Only one of the two systems gets the status under test. The other reports 0, so a warning
      // or a missing system can be traced to one cause.
      RuntimeConfig config = input ? FullConfig(c.status, 0) : FullConfig(0, c.status);
      // Setup returns 0 even when a system is dropped, unlike a failing graphics system, whose
      // status ends the set-up.
      ASSERT_EQ(runtime->Setup(std::move(config)), 0u);
      EXPECT_TRUE(runtime->initialized());
      const bool present =
          input ? runtime->input_system() != nullptr : runtime->audio_system() != nullptr;
      EXPECT_EQ(present, c.kept);
      const std::string line =
          input ? fmt::format("Failed to initialize input system (status {:08X}) - input disabled",
                              c.status)
                : fmt::format("Failed to initialize audio system (status {:08X}) - audio disabled",
                              c.status);
      EXPECT_EQ(capture.Count(warn, line, "sys"), c.kept ? 0 : 1);
      // A dropped system is destroyed without being shut down.
      const std::string name = input ? "input" : "audio";
      // Counted before Shutdown, because Shutdown destroys a kept system as well and would add the
      // same entry.
      const int destroyed = static_cast<int>(std::count(log_.begin(), log_.end(), name + ".~"));
      EXPECT_EQ(destroyed, c.kept ? 0 : 1);
      runtime->Shutdown();
      // A kept system is stopped once. A dropped one was already gone, so the runtime must hold no
      // pointer to it by now.
      EXPECT_EQ(std::count(log_.begin(), log_.end(), name + ".Shutdown"), c.kept ? 1 : 0);
    }
  }
}

TEST_F(RuntimeTest, FactoriesThatMakeNoSystemLeaveItOut) {
  auto runtime = MakeRuntime();
  RuntimeConfig config;
  // A null result is a different case from a failing status: there is no object to call Setup on,
  // so the runtime has to check the pointer first.
  config.input_factory = [](bool) { return std::unique_ptr<qel::system::IInputSystem>(); };
  config.audio_factory = [](qel::runtime::FunctionDispatcher*) {
    return std::unique_ptr<qel::system::IAudioSystem>();
  };
  ASSERT_EQ(runtime->Setup(std::move(config)), 0u);
  EXPECT_EQ(runtime->input_system(), nullptr);
  EXPECT_EQ(runtime->audio_system(), nullptr);
}

TEST_F(RuntimeTest, ASecondSetupIsRefused) {
  LogCapture capture;
  auto runtime = MakeRuntime();
  ASSERT_EQ(runtime->Setup(RuntimeConfig()), 0u);
  // Remembered so that the check below can tell the same kernel state from a new one made by a
  // refused call.
  qel::system::KernelState* kernel_state = runtime->kernel_state();

  // Again on the same runtime, and on another one.
  EXPECT_EQ(runtime->Setup(FullConfig()), qel::X_STATUS_UNSUCCESSFUL);
  auto other = MakeRuntime();
  // The other runtime is refused because of the process-wide instance, not because of its own
  // state. With the call above this makes the two error lines counted next.
  EXPECT_EQ(other->Setup(RuntimeConfig()), qel::X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(capture.Count(err, "Runtime::Setup() called but global instance already exists", "sys"),
            2);
  // Neither touched the runtime that is set up, nor started the fakes.
  EXPECT_EQ(Runtime::instance(), runtime.get());
  EXPECT_EQ(runtime->kernel_state(), kernel_state);
  EXPECT_EQ(other->memory(), nullptr);
  // FullConfig creates just the graphics fake directly. Input and audio fakes come from the
  // factories, which did not run, so there is nothing else to log.
  EXPECT_EQ(log_, (CallLog{"graphics.~"}));  // the refused configuration's own
  // Destroying a runtime that did not become the instance must not clear the instance held by the
  // first one.
  other.reset();
  EXPECT_EQ(Runtime::instance(), runtime.get());
}

TEST_F(RuntimeTest, ShutdownStopsInOrderAndTwiceIsHarmless) {
  auto runtime = MakeRuntime();
  ASSERT_EQ(runtime->Setup(FullConfig()), 0u);
  log_.clear();
  runtime->Shutdown();
  // Shutdown runs against the order of starting, graphics before audio before input, and destroys
  // one system before it stops the next.
  const CallLog expected = {"graphics.Shutdown", "graphics.~",     "audio.Shutdown",
                            "audio.~",           "input.Shutdown", "input.~"};
  EXPECT_EQ(log_, expected);
  EXPECT_EQ(Runtime::instance(), nullptr);
  EXPECT_FALSE(runtime->initialized());
  EXPECT_EQ(runtime->memory(), nullptr);
  EXPECT_EQ(runtime->virtual_membase(), nullptr);
  EXPECT_EQ(runtime->function_dispatcher(), nullptr);
  EXPECT_EQ(runtime->export_resolver(), nullptr);
  EXPECT_EQ(runtime->file_system(), nullptr);
  EXPECT_EQ(runtime->kernel_state(), nullptr);
  EXPECT_EQ(qel::system::kernel_state(), nullptr);

  // The log is not cleared in between, so an unchanged list shows that the second call reached no
  // system.
  runtime->Shutdown();
  EXPECT_EQ(log_, expected);
  // A fresh set-up works after a shutdown.
  ASSERT_EQ(runtime->Setup(RuntimeConfig()), 0u);
  EXPECT_EQ(Runtime::instance(), runtime.get());
}

TEST_F(RuntimeTest, DestroyingTheRuntimeShutsItDown) {
  auto runtime = MakeRuntime();
  ASSERT_EQ(runtime->Setup(FullConfig()), 0u);
  log_.clear();
  runtime.reset();
  // The first entry is enough to show that the destructor goes through Shutdown; the full order is
  // covered by the test above.
  EXPECT_EQ(log_.front(), "graphics.Shutdown");
  // Both process-wide pointers must be null now, or they would point to destroyed objects.
  EXPECT_EQ(Runtime::instance(), nullptr);
  EXPECT_EQ(qel::system::kernel_state(), nullptr);
}

TEST_F(RuntimeTest, AnExceptionDuringSetupLeavesNoInstanceBehind) {
  auto runtime = MakeRuntime();
  RuntimeConfig config = FullConfig();
  // Replaces the fixture's kernel_init. By then the input system has started and the audio system
  // has not been made.
  config.kernel_init = [](Runtime*, qel::system::KernelState*) {
    throw std::runtime_error("kernel initialisation failed");
  };
  EXPECT_THROW(runtime->Setup(std::move(config)), std::runtime_error);
  // An exception cleans up inside Setup, with no call to Shutdown by the owner. A failing status
  // differs: there the runtime stays the instance until the owner shuts it down.
  EXPECT_EQ(Runtime::instance(), nullptr);
  EXPECT_EQ(qel::system::kernel_state(), nullptr);
  EXPECT_EQ(runtime->memory(), nullptr);
  // The running input system must be stopped, not just destroyed, and no more than once.
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "input.Shutdown"), 1);
  // And the runtime can be set up again.
  EXPECT_EQ(runtime->Setup(RuntimeConfig()), 0u);
}

TEST_F(RuntimeTest, AConfigurationFileIsAppliedOnlyWhenItExists) {
  qel::test::TempDir config_dir;
  {
    LogCapture capture;
    auto runtime = MakeRuntime();
    RuntimeConfig config;
    // A path to a file that is not there is no error: Setup returns 0 and logs nothing about
    // applying it.
    config.config_path = config_dir / "missing.toml";
    ASSERT_EQ(runtime->Setup(std::move(config)), 0u);
    EXPECT_EQ(capture.Count("Runtime applying config"), 0);
  }
  {
    const auto path = config_dir.WriteFile("app.toml", "kernel_cert_monitor = true\n");
    LogCapture capture;
    auto runtime = MakeRuntime();
    RuntimeConfig config;
    config.config_path = path;
    ASSERT_EQ(runtime->Setup(std::move(config)), 0u);
    EXPECT_EQ(capture.Count(info, "Runtime applying config: " + path.string(), "sys"), 1);
    EXPECT_EQ(qel::cvar::GetFlagByName("kernel_cert_monitor"), "true");
    // The setting belongs to the process and not to the runtime, so the value from the file would
    // carry over into later tests.
    qel::cvar::ResetToDefault("kernel_cert_monitor");
  }
}

TEST_F(RuntimeTest, TheGameFoldersAreMountedForTheGuest) {
  LogCapture capture;
  auto runtime = MakeRuntime();
  ASSERT_EQ(runtime->Setup(RuntimeConfig()), 0u);
  qel::filesystem::VirtualFileSystem* vfs = runtime->file_system();
  // Each row gives a guest path and the device path its entry must report. game: and d: lead to
  // the same partition, and look-up ignores case but answers with the file's own spelling:
  // GAME:\DEFAULT.XEX gives default.xex. The patch is found under update: and not under game:, so
  // the update folder is not laid over the game folder.
  struct Case {
    const char* path;
    const char* absolute_path;  // null: must not resolve
  } cases[] = {
      {"game:\\default.xex", "\\Device\\Harddisk0\\Partition1\\default.xex"},
      {"d:\\default.xex", "\\Device\\Harddisk0\\Partition1\\default.xex"},
      {"GAME:\\DEFAULT.XEX", "\\Device\\Harddisk0\\Partition1\\default.xex"},
      {"\\Device\\Harddisk0\\Partition1\\default.xex",
       "\\Device\\Harddisk0\\Partition1\\default.xex"},
      {"update:\\default.xexp", "\\Device\\Harddisk0\\PartitionUpdate\\default.xexp"},
      {"game:\\default.xexp", nullptr},
      {"\\Device\\Harddisk0\\Partition0", "\\Device\\Harddisk0\\Partition0"},
      {"\\Device\\Harddisk0\\Cache0", "\\Device\\Harddisk0\\Cache0"},
      {"\\Device\\Harddisk0\\Cache1", "\\Device\\Harddisk0\\Cache1"},
      {"\\Device\\Harddisk0\\Cache2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    qel::filesystem::Entry* entry = vfs->ResolvePath(c.path);
    // Rows without an expected path end here, before entry would be dereferenced.
    if (!c.absolute_path) {
      EXPECT_EQ(entry, nullptr);
      continue;
    }
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->absolute_path(), c.absolute_path);
  }
  // The log names the folder by its absolute path, so the expected text is built the same way.
  const std::string game_folder = std::filesystem::absolute(game_.path()).string();
  EXPECT_EQ(capture.Count(info, "  Mounted " + game_folder + " at \\Device\\Harddisk0\\Partition1",
                          "sys"),
            1);
  EXPECT_EQ(capture.Count(debug, "  Registered symbolic links: game:, d:", "sys"), 1);
  EXPECT_EQ(
      capture.Count(
          info,
          "  Mounted " + std::filesystem::absolute(update_.path()).string() + " at update:", "sys"),
      1);
  EXPECT_EQ(
      capture.Count(debug,
                    "  Registered NullDevice for \\Device\\Harddisk0\\{Partition0,Cache0,Cache1}",
                    "sys"),
      1);
}

TEST_F(RuntimeTest, TheGameFolderIsReadOnlyUnlessRelativeWritesAreAllowed) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "not allowed");
    // Set before Setup, because that is where the game folder is mounted.
    qel::test::ScopedSetting setting("allow_game_relative_writes", allow ? "true" : "false");
    auto runtime = MakeRuntime();
    ASSERT_EQ(runtime->Setup(RuntimeConfig()), 0u);
    qel::filesystem::Entry* created = runtime->file_system()->CreatePath("game:\\save.bin", 0x80);
    EXPECT_EQ(created != nullptr, allow);
    // Looks at the host's disk as well, since an entry alone would not show that a file was really
    // made, nor a null one that nothing was left behind.
    EXPECT_EQ(std::filesystem::exists(game_ / "save.bin"), allow);
    // The update folder is read-only either way.
    EXPECT_EQ(runtime->file_system()->CreatePath("update:\\new.bin", 0x80), nullptr);
    // Keeps the folder as it was for a following round. In the round where no file was made,
    // remove just returns false.
    std::filesystem::remove(game_ / "save.bin");
  }
}

TEST_F(RuntimeTest, AMissingOrAbsentUpdateFolderMountsNoUpdate) {
  for (bool given : {false, true}) {
    SCOPED_TRACE(given ? "missing folder" : "no folder");
    LogCapture capture;
    Runtime runtime(game_.path(), "", given ? update_ / "nowhere" : "", "");
    ASSERT_EQ(runtime.Setup(RuntimeConfig()), 0u);
    std::string target;
    // Asks for the link itself. ResolvePath would also answer null for a link whose target lacks
    // the file, so it could not show that update: is unregistered.
    EXPECT_FALSE(runtime.file_system()->FindSymbolicLink("update:\\default.xexp", target));
    EXPECT_NE(runtime.file_system()->ResolvePath("game:\\default.xex"), nullptr);
    EXPECT_EQ(capture.Count("at update:"), 0);
    // A missing update folder is tolerated without an error line, while a missing game folder
    // makes Setup fail.
    EXPECT_EQ(capture.Count(err, "SetupVfs"), 0);
  }
}

TEST_F(RuntimeTest, AnEmptyGameFolderSkipsTheFileSystem) {
  LogCapture capture;
  Runtime runtime("", "", update_.path(), "");
  ASSERT_EQ(runtime.Setup(RuntimeConfig()), 0u);
  EXPECT_EQ(capture.Count(
                warn, "Runtime::SetupVfs: No game_data_root specified, skipping VFS setup", "sys"),
            1);
  // The update folder does exist, yet it is not mounted, and the null devices are absent too: the
  // whole file system step is skipped. file_system() itself must still return an object, as it is
  // used here.
  EXPECT_EQ(runtime.file_system()->ResolvePath("update:\\default.xexp"), nullptr);
  EXPECT_EQ(runtime.file_system()->ResolvePath("\\Device\\Harddisk0\\Partition0"), nullptr);
}

TEST_F(RuntimeTest, AGameFolderThatDoesNotExistFailsSetup) {
  LogCapture capture;
  const auto missing = game_ / "not there";
  Runtime runtime(missing, "", "", "");
  // Input and audio start before the folders are mounted, so both are running when this fails. The
  // shutdown list at the end of the test relies on that.
  EXPECT_EQ(runtime.Setup(FullConfig()), qel::X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(capture.Count(err,
                          "Runtime::SetupVfs: game_data_root does not exist: " +
                              std::filesystem::absolute(missing).string(),
                          "sys"),
            1);
  EXPECT_EQ(capture.Count(err, "Runtime::Setup failed: VFS setup failed", "sys"), 1);
  // Left for the owner's shutdown, with the configuration's graphics system.
  EXPECT_EQ(Runtime::instance(), &runtime);
  EXPECT_NE(runtime.memory(), nullptr);
  EXPECT_NE(runtime.graphics_system(), nullptr);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "input.Shutdown"), 0);
  log_.clear();
  runtime.Shutdown();
  EXPECT_EQ(Runtime::instance(), nullptr);
  EXPECT_EQ(runtime.memory(), nullptr);
  // The systems that had started stop in the one order; graphics never
  // started.
  const CallLog expected = {"graphics.Shutdown", "graphics.~",     "audio.Shutdown",
                            "audio.~",           "input.Shutdown", "input.~"};
  // graphics.Shutdown is called although the GPU step was not reached, so a graphics system must
  // cope with Shutdown without an earlier SetupGuestGpu.
  EXPECT_EQ(log_, expected);
  EXPECT_EQ(std::count(log_.begin(), log_.end(), "graphics.SetupGuestGpu"), 0);
}

// The executable's description: code at 0x82000000, the table after the image.
constexpr std::uint32_t kCodeBase = 0x82000000;
// Base and size give the end addresses in the set-up log line: 0x82000000 + 0x1000 = 0x82001000
// for the code, and 0x82000000 + 0x10000 = 0x82010000 for the image.
constexpr std::uint32_t kCodeSize = 0x1000;
constexpr std::uint32_t kImageBase = 0x82000000;
constexpr std::uint32_t kImageSize = 0x10000;

TEST_F(RuntimeTest, TheImageFormRegistersTheTranslatedFunctions) {
  // Address 0 ends the table. A null function with a real address does not, or the rows from
  // 0x82000030 on would be lost.
  const qel::PPCFuncMapping rows[] = {
      {0x82000010, &qel::test::ReturnOneGuestFunction},
      {0x82000020, nullptr},  // no function: skipped
      {0x82000030, &qel::test::ReturnOneGuestFunction},
      {0x82000030, &qel::test::ReturnTwoGuestFunction},  // duplicate: the later row wins
      {0, nullptr},
      {0x82000040, &qel::test::ReturnOneGuestFunction},  // after the end row: not read
  };
  const qel::PPCImageInfo image{kCodeBase, kCodeSize, kImageBase, kImageSize, rows};
  LogCapture capture;
  auto runtime = MakeRuntime();
  ASSERT_EQ(runtime->Setup(image, RuntimeConfig()), 0u);

  qel::runtime::FunctionDispatcher* dispatcher = runtime->function_dispatcher();
  EXPECT_EQ(dispatcher->GetFunction(0x82000010), &qel::test::ReturnOneGuestFunction);
  EXPECT_EQ(dispatcher->GetFunction(0x82000020), nullptr);
  EXPECT_EQ(dispatcher->GetFunction(0x82000030), &qel::test::ReturnTwoGuestFunction);
  EXPECT_EQ(dispatcher->GetFunction(0x82000040), nullptr);
  EXPECT_EQ(capture.Count(warn, "func_mappings: duplicate guest address 82000030", "sys"), 1);
  // The 3 counts accepted rows: 0x82000010 once and 0x82000030 twice. The duplicate is therefore
  // part of that figure, although the map ends up with two functions, and the row without a
  // function appears in none of the counts.
  EXPECT_EQ(
      capture.Count(debug, "Registered 3 recompiled functions (1 duplicates, 0 rejected)", "sys"),
      1);
  EXPECT_EQ(capture.Count(
                debug, "Runtime setup complete (code: 82000000-82001000, image: 82000000-82010000)",
                "sys"),
            1);

  // Translated code's slow path for indirect calls now reaches the map.
  EXPECT_EQ(qel::runtime::ResolveIndirectFunction(0x82000010), &qel::test::ReturnOneGuestFunction);
  EXPECT_EQ(qel::runtime::ResolveIndirectFunction(0x82000030), &qel::test::ReturnTwoGuestFunction);
  // GetFunction answers null for this address, but the indirect look-up gives the trap function,
  // so its caller gets something it can call. The next address lies beyond the image's end at
  // 0x82010000 and is answered the same way.
  EXPECT_EQ(qel::runtime::ResolveIndirectFunction(0x82000020), &qel::runtime::InvalidFunctionTrap);
  EXPECT_EQ(qel::runtime::ResolveIndirectFunction(0x90000000), &qel::runtime::InvalidFunctionTrap);
}

TEST_F(RuntimeTest, IndirectCallsResolveThroughTheRuntimeThatIsSetUpNow) {
  // The same address in two runtimes set up one after the other: a look-up
  // made in the first must not answer for the second.
  struct Case {
    const char* name;
    PPCFunc* function;
  } cases[] = {{"first", &qel::test::ReturnOneGuestFunction},
               {"second", &qel::test::ReturnTwoGuestFunction}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both rounds use the same address with a different function, so an answer left over from the
    // first runtime would show as the wrong pointer.
    const qel::PPCFuncMapping rows[] = {{0x82000010, c.function}, {0, nullptr}};
    const qel::PPCImageInfo image{kCodeBase, kCodeSize, kImageBase, kImageSize, rows};
    auto runtime = MakeRuntime();
    ASSERT_EQ(runtime->Setup(image, RuntimeConfig()), 0u);
    EXPECT_EQ(qel::runtime::ResolveIndirectFunction(0x82000010), c.function);
    // Asked twice on purpose: a repeated look-up must give the same answer as the first.
    EXPECT_EQ(qel::runtime::ResolveIndirectFunction(0x82000010), c.function);
    runtime.reset();
    // With no runtime set up, the address that resolved a moment ago must lead to the trap and not
    // to the function found before.
    EXPECT_EQ(qel::runtime::ResolveIndirectFunction(0x82000010),
              &qel::runtime::InvalidFunctionTrap);
  }
}

TEST_F(RuntimeTest, AnImageWithoutRowsRegistersNothing) {
  const qel::PPCFuncMapping end_only[] = {{0, nullptr}};
  // The casts give both elements one type, which a loop over a braced list needs; a bare nullptr
  // has a type of its own.
  for (const qel::PPCFuncMapping* rows : {static_cast<const qel::PPCFuncMapping*>(end_only),
                                          static_cast<const qel::PPCFuncMapping*>(nullptr)}) {
    SCOPED_TRACE(rows ? "end row only" : "no table");
    auto runtime = MakeRuntime();
    const qel::PPCImageInfo image{kCodeBase, kCodeSize, kImageBase, kImageSize, rows};
    ASSERT_EQ(runtime->Setup(image, RuntimeConfig()), 0u);
    // The module's table is made even though it has no functions to hold, so the image range is
    // known to the dispatcher.
    EXPECT_EQ(runtime->function_dispatcher()->module_tables().size(), 1u);
    EXPECT_EQ(runtime->function_dispatcher()->GetFunction(kCodeBase), nullptr);
  }
}

TEST_F(RuntimeTest, ARejectedRowFailsSetupAfterTheOthersAndShutsDown) {
  // The bad row stands between two good ones, to show whether registration goes on after it.
  // 0x70000000 lies below the image base of 0x82000000.
  const qel::PPCFuncMapping rows[] = {
      {0x82000010, &qel::test::ReturnOneGuestFunction},
      {0x70000000, &qel::test::ReturnOneGuestFunction},  // outside the module's range
      {0x82000030, &qel::test::ReturnTwoGuestFunction},
      {0, nullptr},
  };
  const qel::PPCImageInfo image{kCodeBase, kCodeSize, kImageBase, kImageSize, rows};
  LogCapture capture;
  auto runtime = MakeRuntime();
  EXPECT_EQ(runtime->Setup(image, RuntimeConfig()), qel::X_STATUS_UNSUCCESSFUL);
  // Two registered rows prove that the one after the rejected row was still read. Setup turns the
  // rejection into a failure after the whole table has been gone through.
  EXPECT_EQ(
      capture.Count(debug, "Registered 2 recompiled functions (0 duplicates, 1 rejected)", "sys"),
      1);
  EXPECT_EQ(
      capture.Count(err, "PPCImageInfo registration: 1 func_mappings entries rejected", "sys"), 1);
  // Left for the owner's shutdown.
  EXPECT_EQ(Runtime::instance(), runtime.get());
  EXPECT_NE(runtime->memory(), nullptr);
  runtime->Shutdown();
  EXPECT_EQ(Runtime::instance(), nullptr);
  EXPECT_EQ(runtime->memory(), nullptr);
  // This address was registered before the failure, so the trap shows that Shutdown took the
  // functions away with the rest.
  EXPECT_EQ(qel::runtime::ResolveIndirectFunction(0x82000010), &qel::runtime::InvalidFunctionTrap);
}

TEST_F(RuntimeTest, AFunctionTableThatCannotBeMadeFailsSetup) {
  // An image range that overlaps the memory-mapped I/O window has no table.
  const qel::PPCImageInfo image{0x7F000000, kCodeSize, 0x7F000000, kImageSize, nullptr};
  LogCapture capture;
  auto runtime = MakeRuntime();
  EXPECT_EQ(runtime->Setup(image, RuntimeConfig()), qel::X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(capture.Count(err, "Failed to initialize function table", "sys"), 1);
  // Left for the owner's shutdown.
  EXPECT_EQ(Runtime::instance(), runtime.get());
  EXPECT_NE(runtime->memory(), nullptr);
  // The owner ends this failure in the same way as a rejected row: Shutdown frees the instance and
  // the memory that the failed Setup left in place.
  runtime->Shutdown();
  EXPECT_EQ(Runtime::instance(), nullptr);
  EXPECT_EQ(runtime->memory(), nullptr);
}

}  // namespace
