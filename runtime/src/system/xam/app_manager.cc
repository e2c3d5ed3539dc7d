/*
 * Keeps the registered applications and routes each message to the one with the matching id. The
 * manager owns them in one container and finds them through raw pointers in a second, so an
 * application must stay owned as long as it can be looked up.
 */
#include "qel/system/xam/app_manager.h"

#include <utility>

#include "qel/system/kernel_state.h"

namespace qel::system::xam {

App::App(KernelState* kernel_state, std::uint32_t app_id)
    : kernel_state_(kernel_state),
      memory_(kernel_state ? kernel_state->memory() : nullptr),
      app_id_(app_id) {}

App::~App() = default;

AppManager::AppManager() = default;

// Delayed work may still reach the applications and the kernel state: it
// ends before either goes.
AppManager::~AppManager() { delayed_tasks_.Stop(); }

void AppManager::RegisterApp(std::unique_ptr<App> app) {
  if (!app) return;
  // The first application registered under an id keeps receiving its messages. The pointer is
  // taken before the move below empties `app`.
  app_lookup_.try_emplace(app->app_id(), app.get());
  apps_.push_back(std::move(app));
}

std::uint32_t AppManager::DispatchMessageSync(std::uint32_t app_id, std::uint32_t message,
                                              std::uint32_t buffer_ptr,
                                              std::uint32_t buffer_length) {
  auto it = app_lookup_.find(app_id);
  if (it == app_lookup_.end()) return kAppResultNoSuchApp;
  return it->second->DispatchMessageSync(message, buffer_ptr, buffer_length);
}

std::uint32_t AppManager::DispatchMessageAsync(std::uint32_t app_id, std::uint32_t message,
                                               std::uint32_t buffer_ptr,
                                               std::uint32_t buffer_length) {
  // Runs the handler to its end before returning, with the same result.
  return DispatchMessageSync(app_id, message, buffer_ptr, buffer_length);
}

}  // namespace qel::system::xam
