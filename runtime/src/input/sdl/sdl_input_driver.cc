// The SDL game-controller driver: SDL's subsystems on the UI thread, the
// event watch and queue, four controller slots, rumble pulses and the pad
// keystrokes.

#include "input/sdl/sdl_input_driver.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "input/sdl/sdl_pad_mapping.h"
#include "qel/core/clock.h"
#include "qel/core/cvar.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context.h"

QEL_DEFINE_STRING(hid_mappings_file, "gamecontrollerdb.txt", "Input",
                  "Path to SDL gamecontroller mappings file");
// Read at each nonzero SetState and clamped to 1 to 1000 ms, so 0 gives a 1 ms pulse and 5000
// gives 1000 ms.
QEL_DEFINE_UINT32(hid_sdl_rumble_duration_ms, 100, "Input",
                  "SDL rumble pulse duration for nonzero XInput vibration");
QEL_DECLARE_BOOL(guide_button);

namespace qel::input::sdl {
namespace {

// Every joystick and controller event; SDL's own queue is flushed of them
// every kEventsBeforeFlush events, since the driver keeps its own copies.
constexpr std::uint32_t kFirstJoystickEvent = 0x600;
constexpr std::uint32_t kLastJoystickEvent = 0x6FF;
// The pump tests for more than this number, so 64 counted events leave SDL's queue alone and 65
// get it flushed.
constexpr std::uint32_t kEventsBeforeFlush = 64;
constexpr std::uint32_t kMaxRumblePulseMs = 1000;

bool IsJoystickEvent(std::uint32_t type) {
  return type >= kFirstJoystickEvent && type <= kLastJoystickEvent;
}

// Slots are matched by instance id because it stays with a pad while it is connected, whereas a
// device index shifts as other pads come and go.
SDL_JoystickID InstanceOf(SDL_GameController* gamepad) {
  return SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(gamepad));
}

}  // namespace

// Key repeat runs on guest uptime by default; the other constructor takes any millisecond clock,
// which GetKeystroke calls while holding the state lock.
SDLInputDriver::SDLInputDriver(ui::Window* window, std::size_t window_z_order)
    : SDLInputDriver(window, window_z_order, &chrono::Clock::QueryGuestUptimeMillis) {}

SDLInputDriver::SDLInputDriver(ui::Window* window, std::size_t window_z_order, GuestClock clock)
    : InputDriver(window, window_z_order), clock_(std::move(clock)) {}

SDLInputDriver::~SDLInputDriver() {
  // A driver destroyed without OnClosing must not stay in SDL's watch list.
  if (watch_registered_) SDL_DelEventWatch(&SDLInputDriver::EventWatch, this);
}

std::uint32_t SDLInputDriver::Setup() {
  SDL_version version;
  // This macro fills in the version from the SDL headers, so it works before any subsystem is
  // started. The real start waits for OnWindowAvailable.
  SDL_VERSION(&version);
  QEL_LOG_INFO(log::core(), "SDL: Using version {}.{}.{}", version.major, version.minor,
               version.patch);
  return 0;
}

void SDLInputDriver::OnWindowAvailable(ui::Window* window) {
  // A null window or a second one is ignored, which keeps the listener and the SDL start to one
  // each until OnClosing clears the pointer.
  if (!window || window_.load()) return;
  window_.store(window);
  window->AddListener(this);
  window->app_context().CallInUIThreadSynchronous([this] { InitializeOnUIThread(); });
}

void SDLInputDriver::InitializeOnUIThread() {
  // 0 keeps SDL from changing the host timer resolution.
  SDL_SetHintWithPriority(SDL_HINT_TIMER_RESOLUTION, "0", SDL_HINT_OVERRIDE);
  // Each start sets its own flag only on success, so a failure part way leaves OnClosing to undo
  // just what was started. Without events there is no watch, the slots stay empty and queries for
  // a user report no device.
  if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) {
    QEL_LOG_ERROR(log::core(), "SDL: Failed to init events subsystem: {}", SDL_GetError());
    return;
  }
  events_up_ = true;
  {
    std::lock_guard lock(queue_mutex_);
    event_queue_.reserve(64);
  }
  // The watch goes in before the game-controller subsystem starts, because that start announces
  // the pads already plugged in. Registered later, it would miss those added events and the pads
  // would get no slot.
  SDL_AddEventWatch(&SDLInputDriver::EventWatch, this);
  watch_registered_ = true;
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
    QEL_LOG_ERROR(log::core(), "SDL: Failed to init gamecontroller subsystem: {}",
                  SDL_GetError());
    return;
  }
  gamepads_up_ = true;

  const std::string mappings = QEL_FLAG(hid_mappings_file).get();
  // An empty setting skips the file. The mappings are optional: whatever goes wrong below is
  // logged and the driver carries on with the mappings SDL already has.
  if (!mappings.empty()) {
    std::filesystem::path path = to_path(mappings);
    if (path.is_relative()) path = filesystem::GetAppRootFolder() / path;
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
      // The result is the number of mappings added, or negative on failure.
      const int result = SDL_GameControllerAddMappingsFromFile(path_to_utf8(path).c_str());
      if (result < 0) {
        QEL_LOG_ERROR(log::core(), "SDL GameControllerDB: error loading file '{}': {}.",
                      path_to_utf8(path), result);
      } else {
        QEL_LOG_INFO(log::core(), "SDL GameControllerDB: loaded {} mappings.", result);
      }
    } else if (error) {
      // Not the same as a missing file: say why it could not be checked.
      QEL_LOG_WARN(log::core(), "SDL GameControllerDB: file '{}' could not be checked: {}.",
                   path_to_utf8(path), error.message());
    } else {
      QEL_LOG_WARN(log::core(), "SDL GameControllerDB: file '{}' does not exist.",
                   path_to_utf8(path));
    }
  }
  QEL_LOG_INFO(log::core(), "SDL input driver initialized successfully");
}

// The userdata is the driver passed at registration. SDL ignores what a watch returns, so 0 does
// not filter the event out of SDL's own queue; that is why the pump has to flush it.
int SDLInputDriver::EventWatch(void* userdata, SDL_Event* event) {
  if (!userdata || !event || !IsJoystickEvent(event->type)) return 0;
  static_cast<SDLInputDriver*>(userdata)->HandleEvent(*event);
  return 0;
}

void SDLInputDriver::HandleEvent(const SDL_Event& event) {
  // SDL calls the watch holding its event-watch lock, for pad input with
  // its joystick lock taken before that: a device query here would take the
  // joystick lock inside the watch lock, the other order. The event is only
  // recorded; the pump flushes SDL's copies and the poll applies it.
  pump_request_->events_seen.fetch_add(1, std::memory_order_relaxed);
  // The lock covers one append here and one swap in DrainAndLock, so the thread sending events
  // does not wait while a poll applies a batch.
  std::lock_guard lock(queue_mutex_);
  event_queue_.push_back(event);
}

// Called by the queries before they drain the queue. Without a window there is no UI thread to
// ask, and the query goes on with the state it has.
void SDLInputDriver::QueueControllerUpdate() {
  ui::Window* window = window_.load();
  if (!window) return;
  bool expected = false;
  // The exchange lets one caller through; polls that find a pump outstanding return at once, so
  // fast polling cannot pile up tasks on the UI thread.
  if (!pump_request_->queued.compare_exchange_strong(expected, true)) return;
  // The task holds the request, not the driver: it may run after the
  // driver is gone.
  window->app_context().CallInUIThread([request = pump_request_] {
    // Pumping runs the event watch, which fills the driver's queue. The flush below drops only
    // SDL's copies, so no pad change is lost by it.
    SDL_PumpEvents();
    // The watch keeps its own copies: SDL's queue must not fill up with them.
    if (request->events_seen.load(std::memory_order_relaxed) > kEventsBeforeFlush) {
      request->events_seen.store(0, std::memory_order_relaxed);
      SDL_FlushEvents(kFirstJoystickEvent, kLastJoystickEvent);
    }
    // Cleared last: until the pump and flush are done, further polls add no task.
    request->queued.store(false);
  });
}

// Swapping the queue out first means the queue lock is released before the state lock is taken.
// The returned lock moves to the caller, whose slot pointers are valid only while it is held.
std::unique_lock<std::mutex> SDLInputDriver::DrainAndLock() {
  std::vector<SDL_Event> events;
  {
    std::lock_guard lock(queue_mutex_);
    events.swap(event_queue_);
  }
  std::unique_lock lock(state_mutex_);
  for (const SDL_Event& event : events) ProcessEventLocked(event);
  return lock;
}

void SDLInputDriver::ProcessEventLocked(const SDL_Event& event) {
  switch (event.type) {
    case SDL_CONTROLLERAXISMOTION:
      OnControllerDeviceAxisMotionLocked(event.caxis);
      break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
      OnControllerDeviceButtonChangedLocked(event.cbutton);
      break;
    case SDL_CONTROLLERDEVICEADDED:
      OnControllerDeviceAddedLocked();
      break;
    case SDL_CONTROLLERDEVICEREMOVED:
      // For a removed event SDL puts the instance id in this field, while for an added event it
      // holds a device index, which is why the added handler is not given it.
      OnControllerDeviceRemovedLocked(event.cdevice.which);
      break;
    // Other recorded events, such as raw joystick motion, are dropped here; the controller events
    // carry the mapped input.
    default:
      break;
  }
}

void SDLInputDriver::OnControllerDeviceAddedLocked() {
  // The event's device index was right when SDL sent it; pads plugged or
  // unplugged since may have moved it. Every pad present and not yet taken
  // up is opened instead, in device order.
  const int count = SDL_NumJoysticks();
  for (int device_index = 0; device_index < count; ++device_index) {
    // Joysticks without a controller mapping are skipped, as their buttons and axes have no known
    // layout.
    if (!SDL_IsGameController(device_index)) continue;
    const SDL_JoystickID instance_id = SDL_JoystickGetDeviceInstanceID(device_index);
    // A negative id means the index no longer names a device. A pad already in a slot is left
    // alone, so one added event can safely rescan them all.
    if (instance_id < 0 || GetControllerIndexFromInstanceID(instance_id)) continue;
    // Without this list a refused pad would be opened, closed and logged again at every later
    // added event.
    if (std::find(passed_over_.begin(), passed_over_.end(), instance_id) != passed_over_.end()) {
      continue;
    }
    OpenControllerLocked(device_index);
  }
}

void SDLInputDriver::OpenControllerLocked(int device_index) {
  // The open takes a reference that each path below must either store in a slot or close.
  SDL_GameController* gamepad = SDL_GameControllerOpen(device_index);
  if (!gamepad) return;
  QEL_LOG_INFO(log::core(),
               "SDL OnControllerDeviceAdded: \"{}\", JoystickType({}), GameControllerType({}), "
               "VendorID(0x{:04X}), ProductID(0x{:04X})",
               SDL_GameControllerName(gamepad) ? SDL_GameControllerName(gamepad) : "",
               static_cast<int>(SDL_JoystickGetType(SDL_GameControllerGetJoystick(gamepad))),
               static_cast<int>(SDL_GameControllerGetType(gamepad)),
               SDL_GameControllerGetVendor(gamepad), SDL_GameControllerGetProduct(gamepad));

  // A pad that is already open (a repeated added event) keeps its slot.
  if (GetControllerIndexFromInstanceID(InstanceOf(gamepad))) {
    // SDL counts opens of the same pad, so this close gives back only the extra reference and the
    // slot's handle stays valid.
    SDL_GameControllerClose(gamepad);
    return;
  }
  const int player_index = SDL_GameControllerGetPlayerIndex(gamepad);
  std::optional<std::size_t> slot;
  // A player index already set on the pad is honoured if that slot is free: index 2 goes to slot
  // 2. With slot 2 taken, or with -1 for unset, the lowest free slot is used.
  if (player_index >= 0 && player_index < 4 && !controllers_[player_index].gamepad) {
    slot = static_cast<std::size_t>(player_index);
  } else {
    for (std::size_t i = 0; i < controllers_.size(); ++i) {
      if (!controllers_[i].gamepad) {
        slot = i;
        break;
      }
    }
    if (!slot) {
      // A pad turned away has had its one added event.
      passed_over_.push_back(InstanceOf(gamepad));
      SDL_GameControllerClose(gamepad);
      QEL_LOG_WARN(log::core(), "SDL OnControllerDeviceAdded: Ignored. No free slots.");
      return;
    }
    // Only this path needs to tell SDL, since in the other the player index already equals the
    // slot.
    SDL_GameControllerSetPlayerIndex(gamepad, static_cast<int>(*slot));
  }
  ControllerState& controller = controllers_[*slot];
  controller = {};
  controller.gamepad = gamepad;
  // Marks the new pad as unreported, so the first active GetState steps the packet number even if
  // no button has moved.
  controller.changed = true;
  controller.was_active = false;
  UpdateXCapabilities(controller);
  QEL_LOG_INFO(log::core(), "SDL OnControllerDeviceAdded: Added at index {}.", *slot);
}

void SDLInputDriver::OnControllerDeviceRemovedLocked(std::int32_t instance_id) {
  // A refused pad is forgotten once unplugged, so plugging it in again gives it a fresh chance at
  // a slot. It holds no slot, so its removal ends at the warning below.
  std::erase(passed_over_, instance_id);
  const std::optional<std::size_t> slot = GetControllerIndexFromInstanceID(instance_id);
  if (!slot) {
    QEL_LOG_WARN(log::core(), "SDL OnControllerDeviceRemoved: Ignored. Unused device.");
    return;
  }
  ControllerState& controller = controllers_[*slot];
  // The rumble has to stop while the handle is still open; after the close it must not be used.
  StopRumbleLocked(controller);
  SDL_GameControllerClose(controller.gamepad);
  controller = {};
  // Held keys and repeat go with the pad, so the next pad in this slot does not start by releasing
  // keys it never pressed.
  keystrokes_[*slot] = {};
  QEL_LOG_INFO(log::core(), "SDL OnControllerDeviceRemoved: Removed at player index {}.", *slot);
}

void SDLInputDriver::OnControllerDeviceAxisMotionLocked(const SDL_ControllerAxisEvent& event) {
  const std::optional<std::size_t> slot = GetControllerIndexFromInstanceID(event.which);
  if (!slot) return;
  ControllerState& controller = controllers_[*slot];
  ApplySdlAxis(controller.state.gamepad, event.axis, event.value);
  // Only the flag is set here. The packet number moves in GetState, so any number of motions
  // between two polls counts as one change.
  controller.changed = true;
}

void SDLInputDriver::OnControllerDeviceButtonChangedLocked(const SDL_ControllerButtonEvent& event) {
  const std::optional<std::size_t> slot = GetControllerIndexFromInstanceID(event.which);
  if (!slot) return;
  // Checked before the lookup, so SdlButtonBit is given only buttons up to the last known one.
  if (event.button > kLastSdlButton) {
    QEL_LOG_INFO(log::core(), "SDL HID: Unknown button was pressed: {}.", event.button);
    return;
  }
  ControllerState& controller = controllers_[*slot];
  const std::uint16_t bit = SdlButtonBit(event.button);
  if (event.state == SDL_PRESSED) {
    // Without guide pass-through the press does not exist for the guest.
    if (bit == kButtonGuide && !QEL_FLAG(guide_button)) return;
    controller.state.gamepad.buttons |= bit;
  } else {
    // Releases skip the guide check, so a guide press taken while the flag was on is still cleared
    // if the flag is turned off before the release.
    controller.state.gamepad.buttons &= static_cast<std::uint16_t>(~bit);
  }
  controller.changed = true;
}

std::optional<std::size_t> SDLInputDriver::GetControllerIndexFromInstanceID(
    std::int32_t instance_id) const {
  for (std::size_t i = 0; i < controllers_.size(); ++i) {
    // The null check comes first, as an empty slot has no handle to ask for an id. Callers hold
    // the state lock.
    if (controllers_[i].gamepad && InstanceOf(controllers_[i].gamepad) == instance_id) return i;
  }
  return std::nullopt;
}

SDLInputDriver::ControllerState* SDLInputDriver::GetControllerState(std::uint32_t user_index) {
  if (user_index >= controllers_.size() || !controllers_[user_index].gamepad) return nullptr;
  return &controllers_[user_index];
}

void SDLInputDriver::UpdateXCapabilities(ControllerState& controller) {
  // Refilled on opening and on every capabilities query, so a changed guide_button setting shows
  // up without replugging the pad.
  FillSdlCapabilities(controller.gamepad, QEL_FLAG(guide_button), controller.capabilities);
}

void SDLInputDriver::StopRumbleLocked(ControllerState& controller) {
  if (controller.gamepad) SDL_GameControllerRumble(controller.gamepad, 0, 0, 0);
}

std::uint32_t SDLInputDriver::GetCapabilities(std::uint32_t user_index, std::uint32_t /*flags*/,
                                              X_INPUT_CAPABILITIES* out_caps) {
  if (user_index > 3 || !out_caps) return X_ERROR_BAD_ARGUMENTS;
  QueueControllerUpdate();
  std::unique_lock lock = DrainAndLock();
  ControllerState* controller = GetControllerState(user_index);
  if (!controller) return X_ERROR_DEVICE_NOT_CONNECTED;
  UpdateXCapabilities(*controller);
  *out_caps = controller->capabilities;
  return 0;
}

std::uint32_t SDLInputDriver::GetState(std::uint32_t user_index, X_INPUT_STATE* out_state) {
  if (user_index > 3) return X_ERROR_BAD_ARGUMENTS;
  // Read once, so the whole query acts on a single answer. While inactive no pump is requested,
  // but events already queued are still applied.
  const bool active = is_active();
  if (active) QueueControllerUpdate();
  std::unique_lock lock = DrainAndLock();
  ControllerState* controller = GetControllerState(user_index);
  if (!controller) return X_ERROR_DEVICE_NOT_CONNECTED;
  X_INPUT_STATE result = controller->state;
  // A new packet is due when activity flips or when an active pad has changed. Losing activity
  // steps the number once and returns an idle pad; later inactive polls repeat that number even if
  // buttons move. Becoming active again steps it and shows the real pad.
  if (active == controller->was_active && !(active && controller->changed)) {
    // Nothing new: the same packet, an idle pad while inactive.
    if (!active) result.gamepad = {};
  } else {
    // Stepped in the stored state before the copy, so the caller gets the new number and later
    // polls continue from it.
    IncrementPacketNumber(controller->state);
    controller->was_active = active;
    controller->changed = false;
    result = controller->state;
    if (!active) result.gamepad = {};
  }
  // A null record still counts as a report: the change has been consumed and the packet number
  // moved.
  if (out_state) *out_state = result;
  return 0;
}

std::uint32_t SDLInputDriver::GetStateUi(std::uint32_t user_index, X_INPUT_STATE* out_state) {
  if (user_index > 3) return X_ERROR_BAD_ARGUMENTS;
  QueueControllerUpdate();
  std::unique_lock lock = DrainAndLock();
  ControllerState* controller = GetControllerState(user_index);
  if (!controller) return X_ERROR_DEVICE_NOT_CONNECTED;
  // Copies without touching the changed flag or the packet number, so UI polling does not hide a
  // change from the guest's GetState.
  if (out_state) *out_state = controller->state;
  return 0;
}

std::uint32_t SDLInputDriver::SetState(std::uint32_t user_index, X_INPUT_VIBRATION* vibration) {
  if (user_index > 3 || !vibration) return X_ERROR_BAD_ARGUMENTS;
  QueueControllerUpdate();
  std::unique_lock lock = DrainAndLock();
  ControllerState* controller = GetControllerState(user_index);
  if (!controller) return X_ERROR_DEVICE_NOT_CONNECTED;
  const std::uint16_t left = vibration->left_motor_speed;
  const std::uint16_t right = vibration->right_motor_speed;
  int result;
  // Both speeds at zero cancel the running pulse at once; one nonzero motor is enough for a new
  // pulse.
  if (left == 0 && right == 0) {
    result = SDL_GameControllerRumble(controller->gamepad, 0, 0, 0);
  } else {
    // Each call is a pulse: the pad stops by itself unless the guest keeps
    // calling within the pulse.
    const std::uint32_t duration =
        std::clamp<std::uint32_t>(QEL_FLAG(hid_sdl_rumble_duration_ms), 1, kMaxRumblePulseMs);
    result = SDL_GameControllerRumble(controller->gamepad, left, right, duration);
  }
  // SDL returns nonzero when it could not rumble, for example on a pad without motors, and the
  // guest sees that as a failed function.
  return result == 0 ? 0 : X_ERROR_FUNCTION_FAILED;
}

std::uint32_t SDLInputDriver::GetKeystroke(std::uint32_t user_index, std::uint32_t /*flags*/,
                                           X_INPUT_KEYSTROKE* out_keystroke) {
  // With 255 the slots are searched from 0 to 3 and empty ones skipped, so having no pad at all
  // gives X_ERROR_EMPTY, whereas naming an empty slot gives X_ERROR_DEVICE_NOT_CONNECTED.
  constexpr std::uint32_t kAnyUser = 255;
  if (!out_keystroke || (user_index != kAnyUser && user_index > 3)) {
    return X_ERROR_BAD_ARGUMENTS;
  }
  const bool active = is_active();
  if (active) QueueControllerUpdate();
  std::unique_lock lock = DrainAndLock();
  std::size_t first = user_index;
  std::size_t last = user_index;
  if (user_index == kAnyUser) {
    first = 0;
    last = controllers_.size() - 1;
  } else if (!controllers_[user_index].gamepad) {
    return X_ERROR_DEVICE_NOT_CONNECTED;
  }
  for (std::size_t slot = first; slot <= last; ++slot) {
    const ControllerState& controller = controllers_[slot];
    if (!controller.gamepad) continue;
    // Going inactive releases every held key, one per call.
    const std::uint64_t mask = active ? internal::PadKeyMask(controller.state.gamepad) : 0;
    const std::optional<internal::PadKeystroke> key =
        internal::NextPadKeystroke(keystrokes_[slot], mask, clock_());
    // The search stops at the first slot with a stroke. Later slots are not advanced, so their
    // changes wait for a later call.
    if (!key) continue;
    out_keystroke->virtual_key = key->virtual_key;
    out_keystroke->unicode = 0;
    out_keystroke->flags = key->flags;
    // Gives the slot that produced the stroke, which is how a caller asking for any user learns
    // whose key it was.
    out_keystroke->user_index = static_cast<std::uint8_t>(slot);
    out_keystroke->hid_code = 0;
    return 0;
  }
  return X_ERROR_EMPTY;
}

// The caller holds the state lock, and the game-controller subsystem must still be running because
// the rumble stop and the close both use it.
void SDLInputDriver::CloseControllersLocked() {
  for (ControllerState& controller : controllers_) {
    if (!controller.gamepad) continue;
    StopRumbleLocked(controller);
    SDL_GameControllerClose(controller.gamepad);
    controller = {};
  }
  passed_over_.clear();
}

void SDLInputDriver::OnClosing(ui::UIEvent& /*e*/) {
  ui::Window* window = window_.load();
  // A second call, or one before any window came, ends here.
  if (!window) return;
  ui::WindowedAppContext& context = window->app_context();
  // A pump still waiting on the UI thread runs before SDL goes down.
  if (pump_request_->queued.load()) {
    context.CallInUIThreadSynchronous([&context] { context.ExecutePendingFunctionsFromUIThread(); });
  }
  auto shut_down = [this, window] {
    window->RemoveListener(this);
    {
      std::lock_guard lock(state_mutex_);
      // The pads are closed before the subsystem that owns them is stopped. The state lock ends
      // with this block and is not held while the watch is removed.
      CloseControllersLocked();
    }
    if (watch_registered_) {
      // SDL finds the watch by function and userdata together, so both must match the
      // registration. Clearing the flag keeps the destructor from removing it again.
      SDL_DelEventWatch(&SDLInputDriver::EventWatch, this);
      watch_registered_ = false;
    }
    // The subsystems stop in the reverse of their start order, each only if this driver started
    // it.
    if (gamepads_up_) {
      SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
      gamepads_up_ = false;
    }
    if (events_up_) {
      SDL_QuitSubSystem(SDL_INIT_EVENTS);
      events_up_ = false;
    }
  };
  // SDL's subsystems were started on the UI thread and end there, as the
  // window's listeners are changed there.
  if (context.IsInUIThread()) {
    shut_down();
  } else {
    context.CallInUIThreadSynchronous(shut_down);
  }
  {
    std::lock_guard lock(queue_mutex_);
    // Done after the watch is gone, so events recorded during shutdown are discarded too and not
    // applied to slots that have been emptied.
    event_queue_.clear();
  }
  // Cleared last, since the steps above still need the window. From here polls request no pump,
  // and OnWindowAvailable would accept a window again.
  window_.store(nullptr);
}

}  // namespace qel::input::sdl
