#pragma once

// Up to four game controllers through SDL's game-controller layer.
//
// SDL runs on the UI thread: when the game window becomes available the
// driver starts SDL's event and game-controller subsystems there (through
// SDL's counted init), loads the mapping database and registers an event
// watch that copies every joystick and controller event into the driver's
// queue. Guest threads never pump SDL: each poll asks the UI thread for a
// pump (at most one request outstanding) and applies the events queued so
// far to four slots, so a poll sees the events up to the previous pump.
// Vibration goes out as timed rumble pulses, and pad changes become
// keystrokes with key repeat.
//
// Threads: initialisation, shutdown and pumping on the UI thread; the event
// watch runs wherever SDL sends an event (the pumping thread, or a thread
// plugging a pad) inside SDL's own locks, so it calls no SDL function and
// touches only the counter and the queue under the queue lock. Queries on
// guest threads move the queue out under the queue lock and then hold the
// state lock for the rest of the query, applying device changes there, so
// the two locks are never held together. Lock order: state lock, then
// SDL's. OnClosing must not be called by a thread the UI thread waits for.

#include <SDL2/SDL_events.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "input/pad_keystrokes.h"
#include "qel/input/input_driver.h"
#include "qel/ui/window_listener.h"

struct _SDL_GameController;

namespace qel::input::sdl {

class SDLInputDriver final : public InputDriver, public ui::WindowListener {
 public:
  // Guest milliseconds, for key repeat.
  using GuestClock = std::function<std::uint32_t()>;

  SDLInputDriver(ui::Window* window, std::size_t window_z_order);
  SDLInputDriver(ui::Window* window, std::size_t window_z_order, GuestClock clock);
  ~SDLInputDriver() override;

  // Logs the SDL version built against; never fails.
  std::uint32_t Setup() override;
  std::uint32_t GetCapabilities(std::uint32_t user_index, std::uint32_t flags,
                                X_INPUT_CAPABILITIES* out_caps) override;
  std::uint32_t GetState(std::uint32_t user_index, X_INPUT_STATE* out_state) override;
  // The raw pad, whatever the active callback says.
  std::uint32_t GetStateUi(std::uint32_t user_index, X_INPUT_STATE* out_state) override;
  std::uint32_t SetState(std::uint32_t user_index, X_INPUT_VIBRATION* vibration) override;
  std::uint32_t GetKeystroke(std::uint32_t user_index, std::uint32_t flags,
                             X_INPUT_KEYSTROKE* out_keystroke) override;
  // UI thread; the first window only.
  void OnWindowAvailable(ui::Window* window) override;

  // Closes every controller and stops the subsystems this driver started.
  void OnClosing(ui::UIEvent& e) override;
  void OnGotFocus(ui::UISetupEvent& /*e*/) override {}
  void OnLostFocus(ui::UISetupEvent& /*e*/) override {}

 private:
  struct ControllerState {
    _SDL_GameController* gamepad = nullptr;  // null while the slot is empty
    X_INPUT_CAPABILITIES capabilities{};
    // The pad as the applied events left it; the packet number counts the
    // changes GetState reported.
    X_INPUT_STATE state{};
    bool changed = false;     // since GetState last reported
    bool was_active = false;  // the active callback at that report
  };

  // Shared with queued pump tasks, which may run after the driver is gone.
  struct PumpRequest {
    std::atomic<bool> queued{false};
    // Events the watch saw since the pump last flushed SDL's copies.
    std::atomic<std::uint32_t> events_seen{0};
  };

  void InitializeOnUIThread();
  static int EventWatch(void* userdata, SDL_Event* event);
  void HandleEvent(const SDL_Event& event);
  void QueueControllerUpdate();
  // Applies the queued events; returns holding the state lock.
  std::unique_lock<std::mutex> DrainAndLock();
  void ProcessEventLocked(const SDL_Event& event);
  // Opens every pad present and not yet in a slot or passed over.
  void OnControllerDeviceAddedLocked();
  void OpenControllerLocked(int device_index);
  void OnControllerDeviceRemovedLocked(std::int32_t instance_id);
  void OnControllerDeviceAxisMotionLocked(const SDL_ControllerAxisEvent& event);
  void OnControllerDeviceButtonChangedLocked(const SDL_ControllerButtonEvent& event);
  std::optional<std::size_t> GetControllerIndexFromInstanceID(std::int32_t instance_id) const;
  // The slot of a user index, or null for an index above 3 or an empty slot.
  ControllerState* GetControllerState(std::uint32_t user_index);
  void UpdateXCapabilities(ControllerState& controller);
  void StopRumbleLocked(ControllerState& controller);
  void CloseControllersLocked();

  GuestClock clock_;
  // Written on the UI thread; read by polls to reach its context.
  std::atomic<ui::Window*> window_{nullptr};
  // UI thread only.
  bool events_up_ = false;
  bool gamepads_up_ = false;
  bool watch_registered_ = false;

  std::shared_ptr<PumpRequest> pump_request_ = std::make_shared<PumpRequest>();

  std::mutex state_mutex_;
  // Guarded by state_mutex_.
  std::array<ControllerState, 4> controllers_{};
  std::array<internal::PadKeystrokeState, 4> keystrokes_{};
  // Instance ids of pads turned away for want of a free slot, until removed.
  std::vector<std::int32_t> passed_over_;

  std::mutex queue_mutex_;
  // Guarded by queue_mutex_.
  std::vector<SDL_Event> event_queue_;
};

}  // namespace qel::input::sdl
