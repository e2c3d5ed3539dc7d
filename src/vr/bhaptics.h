#pragma once

// The haptic vest: the binding to the vest maker's SDK library, loaded at
// run time when it is present (`libbhaptics_library.so` beside the program,
// else by soname through the system's library search), the registration
// with the maker's Player program, the vest's motor layout read from the
// SDK's device list, a test pulse after each registration, and the playing
// of one motor-intensity pattern. A missing library, Player or vest never
// stops the game: the component logs, says "not ready" and retries later.
//
// The registration credentials are deployment configuration, read from the
// environment at each registration (SORVANE_BHAPTICS_APP_ID and
// SORVANE_BHAPTICS_API_KEY, empty when unset) and never logged.
//
// Threads: one caller, the thread that runs the native scene's frame
// callback (the VR body's skateboard preparation calls Tick), plus the
// process exit. No lock. Times are steady-clock seconds.

#include <cstdint>
#include <filesystem>

#include "qel/core/cvar.h"

QEL_DECLARE_BOOL(sorvane_vr_bhaptics);
QEL_DECLARE_BOOL(sorvane_vr_bhaptics_test_on_connect);
QEL_DECLARE_DOUBLE(sorvane_vr_bhaptics_landing_intensity);
QEL_DECLARE_DOUBLE(sorvane_vr_bhaptics_landing_min_speed);
QEL_DECLARE_DOUBLE(sorvane_vr_bhaptics_landing_full_speed);
QEL_DECLARE_DOUBLE(sorvane_vr_bhaptics_landing_min_drop);
QEL_DECLARE_DOUBLE(sorvane_vr_bhaptics_landing_min_air_time);
QEL_DECLARE_DOUBLE(sorvane_vr_bhaptics_landing_cooldown);
QEL_DECLARE_DOUBLE(sorvane_vr_bhaptics_bail_intensity);
QEL_DECLARE_DOUBLE(sorvane_vr_bhaptics_kick_intensity);
QEL_DECLARE_DOUBLE(sorvane_vr_bhaptics_downhill_intensity);
QEL_DECLARE_DOUBLE(sorvane_vr_bhaptics_downhill_min_speed);
QEL_DECLARE_DOUBLE(sorvane_vr_bhaptics_downhill_full_speed);
QEL_DECLARE_DOUBLE(sorvane_vr_bhaptics_downhill_min_descent);

namespace sorvane::vr::bhaptics {

// The file name looked for beside the program and, bare, by soname.
inline constexpr const char* kLibraryName = "libbhaptics_library.so";

// Services the binding: the one-time service line, the load and the
// registration, the connection test pulse. A non-finite `now` does nothing.
void Tick(double now);

// Closes the Player connection when registered and unloads the library; the
// binding does the same itself at process exit.
void ShutdownSdk();

// Ride feedback from the board's motion, once per drawn frame with a valid
// deck pose (after Tick, which it runs itself): a pulse on the lower vest for
// each push, a rolling rumble while riding fast downhill and an impact when
// the board lands after air. `ctx_id`/`mesh_id` name the board; x, y, z is
// the deck position in metres, y up; `support20`/`support24` say whether
// foot bone 20 / 24 rests on the deck. A non-finite sample, or the component
// off, resets the state instead.
void UpdateBoardMotion(double now, std::uint32_t ctx_id, std::uint32_t mesh_id, float x, float y,
                       float z, bool riding, bool support20, bool support24);
// No board to report this frame: both trackers start afresh (their
// cooldowns live on).
void ResetBoardMotion();
// A confirmed wipeout: resets the trackers and plays the torso impact, at
// most once every 0.65 s. Reads the scene clock itself.
void NotifyWipeout(bool confirmed);

// The vest as last read from the SDK's device list.
struct VestLayout {
  std::int32_t layout = 0;  // 1 = 32 motors, 0 = 40 motors
  std::int32_t position = 0;
  std::int32_t motor_count = 40;
  bool position_known = false;
  bool layout_known = false;
  double last_probe = -1e30;
};
const VestLayout& Vest();

// For the ride feedback beside this file.
namespace internal {

// Loads, registers and keeps the registration alive; true when ready.
bool EnsureSdk(double now);
// Plays `intensities` (40 entries, 0..100) for `duration_ms` on the vest,
// falling back to the event `fallback_event` (null: none) when the dot
// pattern is refused; `tag` leads the log line. True when either was taken.
bool PlayDotPattern(double now, const std::int32_t (&intensities)[40], std::int32_t duration_ms,
                    const char* fallback_event, const char* tag);
// Reads the device list (at most every 0.5 s) for the vest's position and
// layout.
void ProbeVestLayout(double now);
// The device-list scanner on its own: the chosen object, or false when no
// connected vest is named. Reads nothing outside `text` (its `length` bytes;
// no terminator needed).
struct VestEntry {
  std::int32_t position = 0;
  std::int32_t motor_count = -1;  // -1: not given
  std::size_t begin = 0;          // the object's "{" ...
  std::size_t end = 0;            // ... and one past its "}"
};
bool ScanVestEntry(const char* text, std::size_t length, VestEntry& entry);
// The raw dot call (the downhill rumble plays without the fallback);
// 0 when the library has no playDot.
std::int32_t PlayDot(std::int32_t position, std::int32_t duration_ms,
                     const std::int32_t (&intensities)[40], std::int32_t count);

}  // namespace internal

// Where the library is looked for first (the program's folder; tests point
// it elsewhere; empty restores the program's folder).
void SetProgramFolderForTesting(const std::filesystem::path& folder);

}  // namespace sorvane::vr::bhaptics
