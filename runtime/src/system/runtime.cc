/*
 * Builds the console's systems in the order they depend on each other, registers the recompiled
 * functions, loads the title's image and starts its first thread. Callers run Setup, then
 * LoadXexImage, then LaunchModule, and end with Shutdown, which the destructor also calls. Setup
 * claims the process-wide instance_, so one runtime at a time can be set up. A failed Setup leaves
 * what it built in place until Shutdown, which takes the systems down in an order that keeps each
 * one's dependencies alive.
 */
#include "qel/system/runtime.h"

#include <string>
#include <utility>

#include "qel/core/clock.h"
#include "qel/core/cvar.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "qel/core/seh.h"
#include "qel/core/thread.h"
#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/devices/null_device.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_resolver.h"
#include "qel/system/function_dispatcher.h"
#include "qel/system/kernel_state.h"
#include "qel/system/module_registrar.h"
#include "qel/system/ppc_image_info.h"
#include "qel/system/runtime_config.h"
#include "qel/system/system_interfaces.h"
#include "qel/system/user_module.h"
#include "qel/system/xthread.h"

// The application replaces its own folder choices with any of these that is
// not empty; the runtime itself receives its folders through its constructor.
QEL_DEFINE_STRING(game_data_root, "", "Runtime", "Override game data path");
QEL_DEFINE_STRING(user_data_root, "", "Runtime", "Override user data path");
QEL_DEFINE_STRING(update_data_root, "", "Runtime", "Override update data path");
QEL_DEFINE_STRING(cache_path, "", "Runtime", "Override shader cache path");

QEL_DECLARE_BOOL(allow_game_relative_writes);

namespace qel {

namespace {

// The console's time base.
constexpr std::uint64_t kGuestTickFrequency = 50'000'000;

constexpr const char* kHarddiskDevicePath = "\\Device\\Harddisk0";

}  // namespace

Runtime* Runtime::instance_ = nullptr;

Runtime::Runtime(std::filesystem::path game_data_root, std::filesystem::path user_data_root,
                 std::filesystem::path update_data_root, std::filesystem::path cache_root)
    : game_data_root_(std::move(game_data_root)),
      user_data_root_(std::move(user_data_root)),
      update_data_root_(std::move(update_data_root)),
      cache_root_(std::move(cache_root)) {
  // Reads the member, because the constructor's argument has been moved from by now.
  if (user_data_root_.empty()) user_data_root_ = game_data_root_;
}

// Goes through Shutdown because the order of release matters. After an explicit Shutdown this
// second call finds nothing left to release.
Runtime::~Runtime() { Shutdown(); }

// Null before Setup has created the memory, and again after Shutdown.
std::uint8_t* Runtime::virtual_membase() const {
  return memory_ ? memory_->virtual_membase() : nullptr;
}

// When this returns a failure of its own systems, instance_ still points here, so another Setup on
// any runtime is refused until Shutdown has run. An exception runs that Shutdown itself.
X_STATUS Runtime::Setup(RuntimeConfig config) {
  if (instance_) {
    QEL_LOG_ERROR(log::sys(), "Runtime::Setup() called but global instance already exists");
    return X_STATUS_UNSUCCESSFUL;
  }
  instance_ = this;
  // A file-system error propagates, but not with a half-built runtime left
  // as the process-wide instance.
  try {
    // Passed by reference, so that after a failure the configuration shows whether SetupSystems
    // had already taken the graphics system.
    const X_STATUS status = SetupSystems(config);
    // A graphics system not yet taken goes with the rest at the owner's
    // Shutdown, not with the configuration now: its presenter may already
    // draw the application's dialogs.
    if (status != X_STATUS_SUCCESS && !tool_mode_ && !graphics_system_) {
      graphics_system_ = std::move(config.graphics_system);
    }
    return status;
  } catch (...) {
    Shutdown();
    throw;
  }
}

// If the function table fails, the systems stay set up and initialized_ stays true; Shutdown is
// still left to the owner.
X_STATUS Runtime::Setup(const PPCImageInfo& image_info, RuntimeConfig config) {
  const X_STATUS status = Setup(std::move(config));
  if (status != X_STATUS_SUCCESS) return status;
  return SetupFunctions(image_info);
}

X_STATUS Runtime::FailSetup(const char* reason, X_STATUS status) {
  QEL_LOG_ERROR(log::sys(), "Runtime::Setup failed: {}", reason);
  // What was created stays for the owner's Shutdown: the application still
  // draws through the graphics system's presenter and must let go of it
  // first, in the same order as after a run.
  return status;
}

X_STATUS Runtime::SetupSystems(RuntimeConfig& config) {
  // Loaded before the other steps, so that flags read later, such as allow_game_relative_writes in
  // SetupVfs, can take their values from it. A path that does not exist is skipped without a
  // message.
  if (!config.config_path.empty() && std::filesystem::exists(config.config_path)) {
    const std::string config_path = path_to_utf8(config.config_path);
    QEL_LOG_INFO(log::sys(), "Runtime applying config: {}", config_path);
    cvar::LoadConfig(config_path);
  }

  platform::seh_initialize();

  // At this rate one guest millisecond is 50,000 ticks.
  chrono::Clock::set_guest_tick_frequency(kGuestTickFrequency);
  // Guest system time starts at the host's present time, and the scalar of 1.0 below lets it run
  // at the host's rate.
  chrono::Clock::set_guest_system_time_base(chrono::Clock::QueryHostSystemTime());
  chrono::Clock::set_guest_time_scalar(1.0);

  thread::EnableAffinityConfiguration();

  // Must be set before the input factory, which receives it; Setup also reads it after a failure.
  tool_mode_ = config.tool_mode;

  memory_ = std::make_unique<memory::Memory>();
  if (!memory_->Initialize()) return FailSetup("memory init failed", X_STATUS_UNSUCCESSFUL);

  export_resolver_ = std::make_unique<runtime::ExportResolver>();
  // The dispatcher gets plain pointers to the memory and the resolver, so both must exist first
  // and outlive it.
  function_dispatcher_ =
      std::make_unique<runtime::FunctionDispatcher>(memory_.get(), export_resolver_.get());
  QEL_LOG_INFO(log::sys(), "FunctionDispatcher initialized");

  file_system_ = std::make_unique<filesystem::VirtualFileSystem>();
  kernel_state_ = std::make_unique<system::KernelState>(this);

  // Input and audio are optional: the title runs without them.
  if (config.input_factory) {
    // A factory may return null, which leaves input off. A system whose Setup fails is dropped
    // here, so Shutdown does not call it; audio below follows the same pattern.
    input_system_ = config.input_factory(tool_mode_);
    if (input_system_) {
      const X_STATUS status = input_system_->Setup();
      if (!XSucceeded(status)) {
        QEL_LOG_WARN(log::sys(),
                     "Failed to initialize input system (status {:08X}) - input disabled", status);
        input_system_.reset();
      } else {
        QEL_LOG_INFO(log::sys(), "Input system initialized");
      }
    }
  }

  // Runs between input and audio: the memory, dispatcher, file system and kernel state exist, but
  // no device is mounted yet and audio_system_ and graphics_system_ are still empty.
  if (config.kernel_init) config.kernel_init(this, kernel_state_.get());

  if (config.audio_factory) {
    audio_system_ = config.audio_factory(function_dispatcher_.get());
    if (audio_system_) {
      const X_STATUS status = audio_system_->Setup(kernel_state_.get());
      if (!XSucceeded(status)) {
        QEL_LOG_WARN(log::sys(),
                     "Failed to initialize audio system (status {:08X}) - audio disabled", status);
        audio_system_.reset();
      } else {
        QEL_LOG_INFO(log::sys(), "Audio system initialized");
      }
    }
  }

  // Unlike input and audio, a game folder that cannot be mounted ends the setup.
  if (!SetupVfs()) return FailSetup("VFS setup failed", X_STATUS_UNSUCCESSFUL);

  if (tool_mode_) {
    // The configuration's graphics system goes with the configuration.
    QEL_LOG_INFO(log::sys(), "Runtime initialized in tool mode (no GPU)");
  } else {
    if (config.graphics_system) {
      // Ownership moves before either step below can fail, so that Shutdown also covers a graphics
      // system that came up only halfway.
      graphics_system_ = std::move(config.graphics_system);
      const bool presentation = app_context_ != nullptr;
      // Presentation needs the application's context, and a system that already has presentation
      // is not given it a second time.
      if (presentation && !graphics_system_->has_presentation()) {
        const X_STATUS status = graphics_system_->SetupPresentation(app_context_);
        if (!XSucceeded(status)) return FailSetup("GPU setup failed", status);
      }
      const X_STATUS status =
          graphics_system_->SetupGuestGpu(function_dispatcher_.get(), kernel_state_.get());
      if (!XSucceeded(status)) return FailSetup("GPU setup failed", status);
      QEL_LOG_INFO(log::sys(), "GPU system initialized (presentation={})", presentation);
    } else {
      QEL_LOG_INFO(log::sys(),
                   "Runtime initialized without graphics system (native rendering mode)");
    }
    QEL_LOG_INFO(log::sys(), "Runtime initialized successfully");
  }

  initialized_ = true;
  return X_STATUS_SUCCESS;
}

// Needs the dispatcher that SetupSystems creates, so Setup calls this only after that has
// succeeded.
X_STATUS Runtime::SetupFunctions(const PPCImageInfo& image_info) {
  if (!function_dispatcher_->InitializeFunctionTable(image_info.code_base, image_info.code_size,
                                                     image_info.image_base, image_info.image_size,
                                                     true)) {
    QEL_LOG_ERROR(log::sys(), "Failed to initialize function table");
    return X_STATUS_UNSUCCESSFUL;
  }

  // The mapping table is optional; without one only the address ranges above are set up.
  if (image_info.func_mappings) {
    // Through the registrar's virtual slot, as a recompiled module sets them.
    runtime::IModuleRegistrar* registrar = function_dispatcher_.get();
    std::uint32_t registered = 0;
    std::uint32_t duplicates = 0;
    std::uint32_t rejected = 0;
    // The table has no length: it ends at the first row whose guest address is 0, so it must carry
    // such a row.
    for (const PPCFuncMapping* row = image_info.func_mappings; row->guest != 0; ++row) {
      // A row without a host function is passed over and enters none of the counts.
      if (!row->host) continue;
      const auto address = static_cast<std::uint32_t>(row->guest);
      // A duplicate is only reported: it still goes to the registrar and is counted there too.
      // Four rows, one without a host function and one repeating an address, give 3 registered and
      // 1 duplicate if the registrar accepts them.
      if (function_dispatcher_->GetFunction(address)) {
        QEL_LOG_WARN(log::sys(), "func_mappings: duplicate guest address {:08X}", address);
        ++duplicates;
      }
      if (registrar->SetFunction(address, row->host)) {
        ++registered;
      } else {
        ++rejected;
      }
    }
    QEL_LOG_DEBUG(log::sys(), "Registered {} recompiled functions ({} duplicates, {} rejected)",
                  registered, duplicates, rejected);
    // Checked after the loop, so that the log gives the full number of rejected rows; a single one
    // is enough to fail.
    if (rejected != 0) {
      QEL_LOG_ERROR(log::sys(), "PPCImageInfo registration: {} func_mappings entries rejected",
                    rejected);
      return X_STATUS_UNSUCCESSFUL;
    }
  }

  // The ends printed are exclusive: base 82000000 and size 10000, both hexadecimal, print as
  // 82000000-82010000.
  QEL_LOG_DEBUG(log::sys(), "Runtime setup complete (code: {:08X}-{:08X}, image: {:08X}-{:08X})",
                image_info.code_base, image_info.code_base + image_info.code_size,
                image_info.image_base, image_info.image_base + image_info.image_size);
  return X_STATUS_SUCCESS;
}

bool Runtime::SetupVfs() {
  // Without a game folder nothing is mounted, not even the update folder or the null device, and
  // the setup still goes on.
  if (game_data_root_.empty()) {
    QEL_LOG_WARN(log::sys(), "Runtime::SetupVfs: No game_data_root specified, skipping VFS setup");
    return true;
  }
  // An absolute path keeps the mount on the same folder if the working directory changes later.
  const std::filesystem::path game_folder = std::filesystem::absolute(game_data_root_);
  if (!std::filesystem::exists(game_folder)) {
    QEL_LOG_ERROR(log::sys(), "Runtime::SetupVfs: game_data_root does not exist: {}",
                  path_to_utf8(game_folder));
    return false;
  }

  // The last argument is true unless allow_game_relative_writes is on; the update device below
  // passes true whatever the flag says.
  auto game_device = std::make_unique<filesystem::HostPathDevice>(
      kGameDevicePath, game_folder, !QEL_FLAG(allow_game_relative_writes).load());
  if (!game_device->Initialize()) {
    QEL_LOG_ERROR(log::sys(), "Runtime::SetupVfs: Failed to initialize host path device");
    return false;
  }
  // The move hands the device to the file system. The links come after this check, so a failure
  // leaves none that name a missing device.
  if (!file_system_->RegisterDevice(std::move(game_device))) {
    QEL_LOG_ERROR(log::sys(), "Runtime::SetupVfs: Failed to register host path device");
    return false;
  }
  QEL_LOG_INFO(log::sys(), "  Mounted {} at {}", path_to_utf8(game_folder), kGameDevicePath);
  file_system_->RegisterSymbolicLink("game:", kGameDevicePath);
  // Both names lead to the same device as each other, so the title can use either for its game
  // data.
  file_system_->RegisterSymbolicLink("d:", kGameDevicePath);
  QEL_LOG_DEBUG(log::sys(), "  Registered symbolic links: game:, d:");

  // The title update is optional: a folder that is missing or cannot be
  // mounted leaves the title without it.
  if (!update_data_root_.empty()) {
    const std::filesystem::path update_folder = std::filesystem::absolute(update_data_root_);
    if (std::filesystem::exists(update_folder)) {
      auto update_device =
          std::make_unique<filesystem::HostPathDevice>(kUpdateDevicePath, update_folder, true);
      // The link is made only when both steps worked; otherwise the title gets no update: name,
      // and nothing is logged here.
      if (update_device->Initialize() && file_system_->RegisterDevice(std::move(update_device))) {
        file_system_->RegisterSymbolicLink("update:", kUpdateDevicePath);
        QEL_LOG_INFO(log::sys(), "  Mounted {} at update:", path_to_utf8(update_folder));
      }
    }
  }

  auto null_device = std::make_unique<filesystem::NullDevice>(
      kHarddiskDevicePath,
      std::initializer_list<std::string>{"\\Partition0", "\\Cache0", "\\Cache1"});
  // A failure here does not fail the setup; only the message is left out.
  if (null_device->Initialize() && file_system_->RegisterDevice(std::move(null_device))) {
    // A line without arguments is not formatted: give the braces as an argument.
    QEL_LOG_DEBUG(log::sys(), "  Registered NullDevice for {}",
                  "\\Device\\Harddisk0\\{Partition0,Cache0,Cache1}");
  }
  return true;
}

void Runtime::Shutdown() {
  if (!instance_ && !initialized_ && !memory_) return;
  // A runtime whose Setup was refused must not clear the instance that belongs to another one.
  if (instance_ == this) instance_ = nullptr;

  // Graphics and audio were set up with pointers to the dispatcher and the kernel state, so they
  // have to go before both.
  if (graphics_system_) {
    graphics_system_->Shutdown();
    graphics_system_.reset();
  }
  if (audio_system_) {
    audio_system_->Shutdown();
    audio_system_.reset();
  }
  if (input_system_) {
    input_system_->Shutdown();
    input_system_.reset();
  }
  kernel_state_.reset();
  // Released before the resolver and the memory, whose plain pointers it was given.
  function_dispatcher_.reset();
  export_resolver_.reset();
  file_system_.reset();
  memory_.reset();

  initialized_ = false;
}

// A plain move may leave a value behind in a callable or a path. The exchange leaves them empty
// for certain, so a test on the old configuration finds no factory to call. The tool_mode value is
// simply copied.
RuntimeConfig::RuntimeConfig(RuntimeConfig&& other) noexcept
    : graphics_system(std::move(other.graphics_system)),
      audio_factory(std::exchange(other.audio_factory, nullptr)),
      input_factory(std::exchange(other.input_factory, nullptr)),
      kernel_init(std::exchange(other.kernel_init, nullptr)),
      config_path(std::exchange(other.config_path, {})),
      tool_mode(other.tool_mode) {}

// Leaves the source in the same state as the move constructor does.
RuntimeConfig& RuntimeConfig::operator=(RuntimeConfig&& other) noexcept {
  if (this != &other) {
    graphics_system = std::move(other.graphics_system);
    audio_factory = std::exchange(other.audio_factory, nullptr);
    input_factory = std::exchange(other.input_factory, nullptr);
    kernel_init = std::exchange(other.kernel_init, nullptr);
    config_path = std::exchange(other.config_path, {});
    tool_mode = other.tool_mode;
  }
  return *this;
}

X_STATUS Runtime::LoadXexImage(std::string_view path) {
  QEL_LOG_INFO(log::sys(), "Loading XEX image: {}", path);
  // The case before Setup and after Shutdown.
  if (!kernel_state_) {
    QEL_LOG_ERROR(log::sys(), "Runtime::LoadXexImage: the runtime is not set up");
    return X_STATUS_UNSUCCESSFUL;
  }
  system::object_ref<system::UserModule> module(new system::UserModule(kernel_state_.get()));
  const X_STATUS status = module->LoadFromFile(path);
  if (!XSucceeded(status)) {
    QEL_LOG_ERROR(log::sys(), "Runtime::LoadXexImage: Failed to load module, status {:08X}",
                  status);
    // A module that failed to load gives up its handle and does not become the executable one.
    module->ReleaseHandle();
    return status;
  }
  // This is the module that PrepareModuleLaunch asks the kernel state for, so a load must come
  // before a launch.
  kernel_state_->SetExecutableModule(module);
  QEL_LOG_DEBUG(log::sys(), "  XEX image loaded successfully");
  return X_STATUS_SUCCESS;
}

// Returns a null reference when no module is loaded or the kernel state cannot prepare it. A
// caller that uses this directly must call Resume itself, as LaunchModule does.
system::object_ref<system::XThread> Runtime::PrepareModuleLaunch() {
  system::object_ref<system::UserModule> module = kernel_state_
                                                      ? kernel_state_->GetExecutableModule()
                                                      : system::object_ref<system::UserModule>();
  if (!module) {
    QEL_LOG_ERROR(log::sys(), "Runtime::PrepareModuleLaunch: No executable module loaded");
    return system::object_ref<system::XThread>();
  }
  system::object_ref<system::XThread> thread = kernel_state_->PrepareModuleLaunch(module);
  if (!thread) {
    QEL_LOG_ERROR(log::sys(), "Runtime::PrepareModuleLaunch: Failed to prepare module");
    return thread;
  }
  QEL_LOG_DEBUG(log::sys(), "  Module prepared on thread '{}'", thread->name());
  return thread;
}

system::object_ref<system::XThread> Runtime::LaunchModule() {
  system::object_ref<system::XThread> thread = PrepareModuleLaunch();
  // PrepareModuleLaunch has already logged the reason, so the null reference is passed on without
  // another message.
  if (!thread) return thread;
  thread->Resume();
  QEL_LOG_DEBUG(log::sys(), "  Module launched on thread '{}'", thread->name());
  return thread;
}

}  // namespace qel
