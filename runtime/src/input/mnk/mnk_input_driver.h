#pragma once

// One emulated controller from the game window's keyboard and mouse.
//
// Keys and mouse buttons named by the key-binding settings press pad
// buttons, pull the triggers fully or push the left stick fully one way;
// mouse motion since the previous poll deflects the right stick. The driver
// does nothing until mnk_mode is on, then answers only for mnk_user_index
// (1167 for the others, so other drivers keep those slots). It can capture
// and hide the pointer and put it back to one point of the window at each
// poll. It has no vibration, no keystrokes (4306 while it answers) and never
// drives the program's UI pad.
//
// Threads: the window's events and notifications arrive on the UI thread;
// guest threads poll. One lock guards the key states, motion, reference
// point, flags, packet number and the window metrics the centring uses
// (copied from the window on the UI thread). The active callback is called
// before the lock is taken. Window operations (capture, pointer visibility,
// pointer position) are never called under the lock: they go to the UI
// thread in the order the driver decided them, and run there at once when
// the caller is the UI thread. OnClosing and destruction change the window's
// listeners on the UI thread, waiting for it when called elsewhere: not from
// a thread the UI thread waits for.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "input/mnk/pointer_control.h"
#include "qel/input/input_driver.h"
#include "qel/ui/window_listener.h"

namespace qel::input::mnk {

class MnkInputDriver final : public InputDriver,
                             public ui::WindowInputListener,
                             public ui::WindowListener {
 public:
  MnkInputDriver(ui::Window* window, std::size_t window_z_order);
  MnkInputDriver(ui::Window* window, std::size_t window_z_order,
                 std::unique_ptr<PointerControl> pointer);
  ~MnkInputDriver() override;

  // Logs that the driver is there; never fails.
  std::uint32_t Setup() override;
  std::uint32_t GetCapabilities(std::uint32_t user_index, std::uint32_t flags,
                                X_INPUT_CAPABILITIES* out_caps) override;
  std::uint32_t GetState(std::uint32_t user_index, X_INPUT_STATE* out_state) override;
  // Always 1167: the keyboard and mouse never drive the program's UI.
  std::uint32_t GetStateUi(std::uint32_t user_index, X_INPUT_STATE* out_state) override;
  std::uint32_t SetState(std::uint32_t user_index, X_INPUT_VIBRATION* vibration) override;
  std::uint32_t GetKeystroke(std::uint32_t user_index, std::uint32_t flags,
                             X_INPUT_KEYSTROKE* out_keystroke) override;
  // UI thread: listens to the window from now on.
  void OnWindowAvailable(ui::Window* window) override;

  // The driver never marks an event handled.
  void OnKeyDown(ui::KeyEvent& e) override;
  void OnKeyUp(ui::KeyEvent& e) override;
  void OnMouseDown(ui::MouseEvent& e) override;
  void OnMouseMove(ui::MouseEvent& e) override;
  void OnMouseUp(ui::MouseEvent& e) override;

  void OnClosing(ui::UIEvent& e) override;
  void OnGotFocus(ui::UISetupEvent& e) override;
  void OnLostFocus(ui::UISetupEvent& e) override;
  // Keep the copy of the window's size and DPI that polls centre with.
  void OnOpened(ui::UISetupEvent& e) override;
  void OnDpiChanged(ui::UISetupEvent& e) override;
  void OnResize(ui::UISetupEvent& e) override;

 private:
  // What the driver asks of the window, in order, on the UI thread. Shared
  // with the tasks that run it, which may outlive the driver.
  struct WindowLink {
    std::mutex mutex;
    // Guarded by mutex.
    ui::Window* window = nullptr;
    std::deque<std::function<void(ui::Window&)>> operations;
    bool drain_queued = false;
  };

  static void DrainWindowOperations(const std::shared_ptr<WindowLink>& link);
  // Queues an operation for the attached window (none without one), in the
  // order of the driver's decisions; the caller holds mutex_.
  void QueueWindowOperationLocked(std::function<void(ui::Window&)> operation);
  // Runs the queued operations now on the UI thread, or has the UI thread
  // run them; never under mutex_.
  void FlushWindowOperations(ui::Window* window);
  void UpdateMouseCapture();
  // The caller holds mutex_.
  void CenterCursorLocked();
  void ReleaseCaptureLocked();
  void ClearStateLocked();
  void SetKeyStateLocked(std::uint32_t virtual_key, bool down);
  void RepairStuckButtonsLocked();
  void RefreshWindowMetrics(ui::Window& window);
  void Detach(bool release_capture);
  // Enabled, its user.
  static bool IsEnabled();
  static std::uint32_t UserIndex();

  std::unique_ptr<PointerControl> pointer_;
  std::shared_ptr<WindowLink> link_ = std::make_shared<WindowLink>();

  std::mutex mutex_;
  // Everything below is guarded by mutex_.
  ui::Window* window_ = nullptr;
  std::array<std::uint8_t, 256> key_states_{};  // by virtual key; mouse buttons at 1, 2, 4
  std::int64_t motion_x_ = 0;
  std::int64_t motion_y_ = 0;
  std::int32_t reference_x_ = 0;
  std::int32_t reference_y_ = 0;
  bool captured_ = false;
  bool focused_ = true;
  std::uint32_t packet_number_ = 0;
  // The window's client size in physical pixels and its DPI (0 unknown).
  std::uint32_t window_width_ = 0;
  std::uint32_t window_height_ = 0;
  std::uint32_t window_dpi_ = 0;
  std::uint32_t window_medium_dpi_ = 96;
};

}  // namespace qel::input::mnk
