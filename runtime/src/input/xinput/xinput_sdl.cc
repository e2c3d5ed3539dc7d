// This host's XInput library: a small layer over SDL's game controllers.
//
// Slot n is the open controller whose player index is n (SDL hands out
// player indexes to controllers as they arrive). Each call brings SDL's
// controllers up to date, opens controllers that arrived and closes those
// that left, then answers from the controller's current state, mapped as the
// SDL driver maps SDL (sdl_pad_mapping.h). The guide button shows only
// through the extended state function. Vibration is held until the next
// call; keystrokes come from the pad keystroke generator the SDL driver
// uses. One lock serialises the layer; SDL's game-controller subsystem is
// taken through its counted init while the library is loaded.

#include <SDL2/SDL.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "input/pad_keystrokes.h"
#include "input/sdl/sdl_pad_mapping.h"
#include "input/xinput/xinput_library.h"
#include "qel/core/clock.h"
#include "qel/input/input_records.h"

namespace qel::input::xinput {
namespace {

constexpr std::uint32_t kAnyUser = 255;
// SDL ends a rumble after at most this long; a held vibration is renewed
// before then.
constexpr std::uint32_t kRumbleHoldMs = 0xFFFF;
constexpr std::uint64_t kRumbleRenewMs = 30000;

XInputGamepad ToHost(const X_INPUT_GAMEPAD& pad) {
  return {pad.buttons,  pad.left_trigger, pad.right_trigger, pad.thumb_lx,
          pad.thumb_ly, pad.thumb_rx,     pad.thumb_ry};
}

bool SamePad(const X_INPUT_GAMEPAD& a, const X_INPUT_GAMEPAD& b) {
  return a.buttons == b.buttons && a.left_trigger == b.left_trigger &&
         a.right_trigger == b.right_trigger && a.thumb_lx == b.thumb_lx &&
         a.thumb_ly == b.thumb_ly && a.thumb_rx == b.thumb_rx && a.thumb_ry == b.thumb_ry;
}

class SdlXInput {
 public:
  static std::shared_ptr<SdlXInput> Open() {
    if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return nullptr;
    return std::shared_ptr<SdlXInput>(new SdlXInput());
  }

  ~SdlXInput() {
    {
      std::lock_guard lock(mutex_);
      for (SDL_GameController* pad : open_) SDL_GameControllerClose(pad);
      open_.clear();
    }
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }

  std::uint32_t GetCapabilities(std::uint32_t user_index, XInputCapabilities* out) {
    std::lock_guard lock(mutex_);
    SDL_GameController* pad = RefreshAndFindLocked(user_index);
    if (!pad) return user_index > 3 ? X_ERROR_BAD_ARGUMENTS : X_ERROR_DEVICE_NOT_CONNECTED;
    X_INPUT_CAPABILITIES caps{};
    // XInput describes the guide button through no capability.
    sdl::FillSdlCapabilities(pad, false, caps);
    if (out) {
      *out = {caps.type,
              caps.sub_type,
              caps.flags,
              ToHost(caps.gamepad),
              {caps.vibration.left_motor_speed, caps.vibration.right_motor_speed}};
    }
    return 0;
  }

  std::uint32_t GetState(std::uint32_t user_index, XInputState* out, bool with_guide) {
    std::lock_guard lock(mutex_);
    SDL_GameController* pad = RefreshAndFindLocked(user_index);
    if (!pad) return user_index > 3 ? X_ERROR_BAD_ARGUMENTS : X_ERROR_DEVICE_NOT_CONNECTED;
    Slot& slot = slots_[user_index];
    UpdateSlotLocked(slot, pad);
    X_INPUT_GAMEPAD seen = slot.pad;
    if (!with_guide) seen.buttons &= static_cast<std::uint16_t>(~kButtonGuide);
    if (out) *out = {slot.packet_number, ToHost(seen)};
    return 0;
  }

  std::uint32_t SetState(std::uint32_t user_index, const XInputVibration* vibration) {
    std::lock_guard lock(mutex_);
    SDL_GameController* pad = RefreshAndFindLocked(user_index);
    if (!pad) return user_index > 3 ? X_ERROR_BAD_ARGUMENTS : X_ERROR_DEVICE_NOT_CONNECTED;
    Slot& slot = slots_[user_index];
    slot.left_motor = vibration ? vibration->left_motor_speed : 0;
    slot.right_motor = vibration ? vibration->right_motor_speed : 0;
    RumbleLocked(slot, pad);
    // A pad without motors still takes the call, as XInput's do.
    return 0;
  }

  std::uint32_t GetKeystroke(std::uint32_t user_index, XInputKeystroke* out) {
    std::lock_guard lock(mutex_);
    if (user_index != kAnyUser && user_index > 3) return X_ERROR_BAD_ARGUMENTS;
    RefreshLocked();
    const std::uint32_t first = user_index == kAnyUser ? 0 : user_index;
    const std::uint32_t last = user_index == kAnyUser ? 3 : user_index;
    bool any_pad = false;
    const auto now = static_cast<std::uint32_t>(chrono::Clock::QueryHostUptimeMillis());
    for (std::uint32_t index = first; index <= last; ++index) {
      SDL_GameController* pad = FindLocked(index);
      if (!pad) continue;
      any_pad = true;
      Slot& slot = slots_[index];
      UpdateSlotLocked(slot, pad);
      const std::optional<internal::PadKeystroke> key =
          internal::NextPadKeystroke(slot.keys, internal::PadKeyMask(slot.pad), now);
      if (!key) continue;
      if (out) *out = {key->virtual_key, 0, key->flags, static_cast<std::uint8_t>(index), 0};
      return 0;
    }
    return any_pad || user_index == kAnyUser ? X_ERROR_EMPTY : X_ERROR_DEVICE_NOT_CONNECTED;
  }

 private:
  struct Slot {
    SDL_JoystickID instance_id = -1;
    X_INPUT_GAMEPAD pad{};  // with the guide bit
    std::uint32_t packet_number = 0;
    internal::PadKeystrokeState keys;
    std::uint16_t left_motor = 0;
    std::uint16_t right_motor = 0;
    std::uint64_t rumble_since = 0;  // host milliseconds of the last rumble request
  };

  SdlXInput() = default;

  // Brings SDL's controllers up to date and the open list with them.
  void RefreshLocked() {
    SDL_GameControllerUpdate();
    for (auto it = open_.begin(); it != open_.end();) {
      if (SDL_GameControllerGetAttached(*it)) {
        ++it;
      } else {
        SDL_GameControllerClose(*it);
        it = open_.erase(it);
      }
    }
    const int count = SDL_NumJoysticks();
    for (int device = 0; device < count; ++device) {
      if (!SDL_IsGameController(device)) continue;
      const SDL_JoystickID instance_id = SDL_JoystickGetDeviceInstanceID(device);
      if (IsOpenLocked(instance_id)) continue;
      if (SDL_GameController* pad = SDL_GameControllerOpen(device)) open_.push_back(pad);
    }
    const std::uint64_t now = chrono::Clock::QueryHostUptimeMillis();
    for (std::uint32_t index = 0; index < slots_.size(); ++index) {
      Slot& slot = slots_[index];
      if ((slot.left_motor || slot.right_motor) && now - slot.rumble_since >= kRumbleRenewMs) {
        if (SDL_GameController* pad = FindLocked(index)) RumbleLocked(slot, pad);
      }
    }
  }

  bool IsOpenLocked(SDL_JoystickID instance_id) const {
    for (SDL_GameController* pad : open_) {
      if (SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad)) == instance_id) return true;
    }
    return false;
  }

  SDL_GameController* FindLocked(std::uint32_t user_index) {
    for (SDL_GameController* pad : open_) {
      if (SDL_GameControllerGetPlayerIndex(pad) == static_cast<int>(user_index)) return pad;
    }
    return nullptr;
  }

  SDL_GameController* RefreshAndFindLocked(std::uint32_t user_index) {
    if (user_index > 3) return nullptr;
    RefreshLocked();
    return FindLocked(user_index);
  }

  // Reads the pad; a changed pad (or another controller in the slot) is a
  // new packet.
  void UpdateSlotLocked(Slot& slot, SDL_GameController* pad) {
    const SDL_JoystickID instance_id =
        SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad));
    const X_INPUT_GAMEPAD now = sdl::ReadSdlPad(pad, true);
    if (instance_id != slot.instance_id) {
      slot.instance_id = instance_id;
      slot.keys = {};
      slot.left_motor = slot.right_motor = 0;
      slot.pad = now;
      ++slot.packet_number;
    } else if (!SamePad(now, slot.pad)) {
      slot.pad = now;
      ++slot.packet_number;
    }
  }

  void RumbleLocked(Slot& slot, SDL_GameController* pad) {
    const bool on = slot.left_motor || slot.right_motor;
    SDL_GameControllerRumble(pad, slot.left_motor, slot.right_motor, on ? kRumbleHoldMs : 0);
    slot.rumble_since = chrono::Clock::QueryHostUptimeMillis();
  }

  std::mutex mutex_;
  // Guarded by mutex_.
  std::vector<SDL_GameController*> open_;
  std::array<Slot, 4> slots_{};
};

}  // namespace

std::optional<XInputLibrary> LoadXInputLibrary() {
  std::shared_ptr<SdlXInput> layer = SdlXInput::Open();
  if (!layer) return std::nullopt;
  XInputLibrary library;
  library.get_capabilities = [layer](std::uint32_t user_index, std::uint32_t /*flags*/,
                                     XInputCapabilities* caps) {
    return layer->GetCapabilities(user_index, caps);
  };
  library.get_state = [layer](std::uint32_t user_index, XInputState* state) {
    return layer->GetState(user_index, state, false);
  };
  library.get_state_ex = [layer](std::uint32_t user_index, XInputState* state) {
    return layer->GetState(user_index, state, true);
  };
  library.get_keystroke = [layer](std::uint32_t user_index, std::uint32_t /*reserved*/,
                                  XInputKeystroke* keystroke) {
    return layer->GetKeystroke(user_index, keystroke);
  };
  library.set_state = [layer](std::uint32_t user_index, XInputVibration* vibration) {
    return layer->SetState(user_index, vibration);
  };
  library.enable = [](bool) {};
  return library;
}

}  // namespace qel::input::xinput
