#pragma once

// The process-wide object that owns the emulated console: guest memory, the
// export resolver, the function dispatcher, the virtual file system, the
// kernel state and the graphics, audio and input systems. Every other part
// of the runtime reaches it through Runtime::instance().
//
// The application constructs it with its four folders, sets its window
// context, window and ImGui drawer, and calls Setup with the description of
// the translated executable and a RuntimeConfig. Setup creates and starts
// everything in a fixed order (the kernel's initialisation and the three host
// systems come from the configuration) and mounts the game's folders: the
// game folder as "\Device\Harddisk0\Partition1" with the links "game:" and
// "d:", the update folder (when there is one) as "update:", and empty
// placeholders for the other hard-disk partitions. Shutdown stops and
// destroys everything in a fixed order; destroying the runtime shuts it down.
//
// Only one runtime is set up at a time: a second Setup while instance() is
// set is refused. A failing Setup leaves what it created (and the
// configuration's graphics system) in place, still the instance, for its
// owner's Shutdown or destruction: the owner first releases what draws
// through the graphics system's presenter, in the same order as after a
// run. Input and audio that fail to start are dropped and set-up goes on
// without them. File-system errors while checking the configuration file or
// the folders propagate as exceptions (after the runtime has shut down
// again).
//
// Threads: Setup and Shutdown run on the application's start-up thread,
// before guest threads run or after they stopped; instance() and the owned
// parts are read without locks by every other thread once Setup succeeded.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "qel/core/status.h"

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::runtime {
class ExportResolver;
class FunctionDispatcher;
}  // namespace qel::runtime

namespace qel::filesystem {
class VirtualFileSystem;
}  // namespace qel::filesystem

namespace qel::system {
class IAudioSystem;
class IGraphicsSystem;
class IInputSystem;
class KernelState;
class XThread;
template <typename T>
class object_ref;
}  // namespace qel::system

namespace qel::ui {
class ImGuiDrawer;
class Window;
class WindowedAppContext;
}  // namespace qel::ui

namespace qel {

struct PPCImageInfo;
struct RuntimeConfig;

class Runtime {
 public:
  // The mount path of the game folder and of the update folder.
  static constexpr const char* kGameDevicePath = "\\Device\\Harddisk0\\Partition1";
  static constexpr const char* kUpdateDevicePath = "\\Device\\Harddisk0\\PartitionUpdate";

  // Stores the four folders; an empty user data root becomes the game data
  // root. Nothing else is created.
  Runtime(std::filesystem::path game_data_root, std::filesystem::path user_data_root,
          std::filesystem::path update_data_root, std::filesystem::path cache_root);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The runtime that is set up (or being set up), else null.
  static Runtime* instance() { return instance_; }

  // Creates and starts everything; 0 on success, X_STATUS_UNSUCCESSFUL for an
  // existing instance, guest memory or the file system's mounts, the graphics
  // system's own status when it fails to start.
  X_STATUS Setup(RuntimeConfig config);
  // The same, then the executable's function table and its translated
  // functions; X_STATUS_UNSUCCESSFUL when the table cannot be made or a
  // function row is refused.
  X_STATUS Setup(const PPCImageInfo& image_info, RuntimeConfig config);
  // Stops and destroys everything; harmless when there is nothing to stop.
  void Shutdown();

  // Loads the title's executable from a guest path ("game:\default.xex") as
  // a user module, with its title update, and makes it the executable
  // module. 0, or the loader's status.
  X_STATUS LoadXexImage(std::string_view path);
  // Creates the title's "Main XThread" suspended; empty (logged) without an
  // executable module or when the thread cannot be made. Callers include
  // qel/system/xthread.h to use the result.
  system::object_ref<system::XThread> PrepareModuleLaunch();
  // PrepareModuleLaunch, then resumes the thread.
  system::object_ref<system::XThread> LaunchModule();

  bool initialized() const { return initialized_; }
  bool tool_mode() const { return tool_mode_; }
  // Guest memory's virtual base; null before guest memory exists.
  std::uint8_t* virtual_membase() const;

  const std::filesystem::path& game_data_root() const { return game_data_root_; }
  const std::filesystem::path& user_data_root() const { return user_data_root_; }
  const std::filesystem::path& update_data_root() const { return update_data_root_; }
  const std::filesystem::path& cache_root() const { return cache_root_; }

  // Set by the application before Setup; not owned.
  ui::WindowedAppContext* app_context() const { return app_context_; }
  void set_app_context(ui::WindowedAppContext* app_context) { app_context_ = app_context; }
  ui::Window* window() const { return window_; }
  void set_window(ui::Window* window) { window_ = window; }
  ui::ImGuiDrawer* imgui_drawer() const { return imgui_drawer_; }
  void set_imgui_drawer(ui::ImGuiDrawer* imgui_drawer) { imgui_drawer_ = imgui_drawer; }

  // The owned parts; null until created and after Shutdown.
  memory::Memory* memory() const { return memory_.get(); }
  runtime::FunctionDispatcher* function_dispatcher() const { return function_dispatcher_.get(); }
  filesystem::VirtualFileSystem* file_system() const { return file_system_.get(); }
  system::KernelState* kernel_state() const { return kernel_state_.get(); }
  system::IGraphicsSystem* graphics_system() const { return graphics_system_.get(); }
  system::IAudioSystem* audio_system() const { return audio_system_.get(); }
  system::IInputSystem* input_system() const { return input_system_.get(); }
  runtime::ExportResolver* export_resolver() const { return export_resolver_.get(); }

 private:
  X_STATUS SetupSystems(RuntimeConfig& config);
  X_STATUS SetupFunctions(const PPCImageInfo& image_info);
  X_STATUS FailSetup(const char* reason, X_STATUS status);
  // Mounts the game's folders; false when the game folder cannot be mounted.
  bool SetupVfs();

  static Runtime* instance_;

  std::filesystem::path game_data_root_;
  std::filesystem::path user_data_root_;
  std::filesystem::path update_data_root_;
  std::filesystem::path cache_root_;

  ui::WindowedAppContext* app_context_ = nullptr;
  ui::Window* window_ = nullptr;
  ui::ImGuiDrawer* imgui_drawer_ = nullptr;

  bool tool_mode_ = false;
  bool initialized_ = false;

  std::unique_ptr<memory::Memory> memory_;
  std::unique_ptr<runtime::FunctionDispatcher> function_dispatcher_;
  std::unique_ptr<filesystem::VirtualFileSystem> file_system_;
  std::unique_ptr<system::KernelState> kernel_state_;
  std::unique_ptr<system::IGraphicsSystem> graphics_system_;
  std::unique_ptr<system::IAudioSystem> audio_system_;
  std::unique_ptr<system::IInputSystem> input_system_;
  std::unique_ptr<runtime::ExportResolver> export_resolver_;
};

}  // namespace qel
