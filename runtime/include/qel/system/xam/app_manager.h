#pragma once

// XAM system applications and the manager that routes guest app messages to
// them. A guest names a numbered system application, a 32-bit message, the
// guest address of a message buffer and its length, and receives a 32-bit
// result; each application is an App, and the AppManager owned by the kernel
// state finds it by id.
//
// The message contract every application follows: the buffer address and
// every address inside the buffer are guest addresses, the buffer's fields
// are big-endian, the length is only logged, and the result is 0 for success
// and 0x80004005 for a message the application does not know (logged at
// error level in the "krnl" category).
//
// Ownership: the kernel state owns the manager, the manager every registered
// application and the delayed host work of the system interface, which it
// stops before anything else goes.
//
// Threads: no lock. Applications are registered only during kernel
// initialisation, before guest threads run; afterwards both dispatch
// operations only read the map and may run on any guest thread at once. An
// application that keeps state guards it itself.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "qel/core/status.h"
#include "qel/system/xam/delayed_tasks.h"

namespace qel::memory {
class Memory;
}  // namespace qel::memory

namespace qel::system {
class KernelState;
}  // namespace qel::system

namespace qel::system::xam {

// The result of a message the application does not know.
inline constexpr std::uint32_t kAppResultUnknownMessage = X_E_FAIL;
// The result of a message to an id without application.
inline constexpr std::uint32_t kAppResultNoSuchApp = X_E_NOT_FOUND;

class App {
 public:
  virtual std::uint32_t DispatchMessageSync(std::uint32_t message, std::uint32_t buffer_ptr,
                                            std::uint32_t buffer_length) = 0;
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::uint32_t app_id() const { return app_id_; }

 protected:
  App(KernelState* kernel_state, std::uint32_t app_id);

  KernelState* kernel_state_;  // not owned
  memory::Memory* memory_;     // the kernel state's; not owned
  std::uint32_t app_id_;
};

class AppManager {
 public:
  AppManager();
  ~AppManager();
  AppManager(const AppManager&) = delete;
  AppManager& operator=(const AppManager&) = delete;

  // Owns the application from now on; an id registered before keeps the
  // application it had.
  void RegisterApp(std::unique_ptr<App> app);

  // The application's answer, or kAppResultNoSuchApp for an unknown id.
  std::uint32_t DispatchMessageSync(std::uint32_t app_id, std::uint32_t message,
                                    std::uint32_t buffer_ptr, std::uint32_t buffer_length);
  // The same, on the calling thread: nothing is queued. Exports that take an
  // overlapped record complete it with the result themselves.
  std::uint32_t DispatchMessageAsync(std::uint32_t app_id, std::uint32_t message,
                                     std::uint32_t buffer_ptr, std::uint32_t buffer_length);

  // Host work that runs a while after a guest call (closing a system
  // dialog); stopped when the manager goes.
  DelayedTasks& delayed_tasks() { return delayed_tasks_; }

 private:
  DelayedTasks delayed_tasks_;
  std::vector<std::unique_ptr<App>> apps_;  // in registration order
  std::unordered_map<std::uint32_t, App*> app_lookup_;
};

}  // namespace qel::system::xam
