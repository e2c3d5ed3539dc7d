/*
 * Connects to the bHaptics Player through a library loaded at run time and plays motor patterns on
 * the vest. Tick drives the connection: EnsureSdk loads the library, registers, rechecks the
 * socket and lets ProbeVestLayout learn the vest's position and motor layout, after which a test
 * pulse may follow. PlayDotPattern goes through the same gate before it sends. The library's
 * function pointers, timers and vest layout live in one shared record, read and changed without a
 * lock. All times are seconds on the caller's clock, passed in as `now`.
 */
#include "vr/bhaptics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "qel/core/dynamic_library.h"
#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "vr/vr_state_owner.h"

// The settings, in the order the settings list shows them; all apply at once.
QEL_DEFINE_BOOL(sorvane_vr_bhaptics, true, "Sorvane VR",
                "Enable bHaptics TactSuit skating feedback");
QEL_DEFINE_BOOL(sorvane_vr_bhaptics_test_on_connect, true, "Sorvane VR",
                "Send one full-vest diagnostic pulse after bHaptics connects");
QEL_DEFINE_DOUBLE(sorvane_vr_bhaptics_landing_intensity, 1.0, "Sorvane VR",
                  "Overall bHaptics landing intensity multiplier")
    .range(0.0, 2.0);
QEL_DEFINE_DOUBLE(sorvane_vr_bhaptics_landing_min_speed, 0.6, "Sorvane VR",
                  "Minimum downward deck speed (m/s) that can produce a landing pulse")
    .range(0.1, 5.0);
// The ranges overlap: the minimum speed can be set to 5.0 and this one to 1.0, so code that scales
// between the two cannot assume that this one is larger.
QEL_DEFINE_DOUBLE(sorvane_vr_bhaptics_landing_full_speed, 4.0, "Sorvane VR",
                  "Downward deck speed (m/s) that maps to a full-strength landing pulse")
    .range(1.0, 15.0);
QEL_DEFINE_DOUBLE(sorvane_vr_bhaptics_landing_min_drop, 0.03, "Sorvane VR",
                  "Minimum vertical descent (m) before a landing pulse is allowed")
    .range(0.0, 0.5);
QEL_DEFINE_DOUBLE(sorvane_vr_bhaptics_landing_min_air_time, 0.1, "Sorvane VR",
                  "Minimum airborne/descent interval before a landing pulse is allowed")
    .range(0.03, 1.0);
QEL_DEFINE_DOUBLE(sorvane_vr_bhaptics_landing_cooldown, 0.32, "Sorvane VR",
                  "Minimum seconds between bHaptics landing pulses")
    .range(0.05, 2.0);
QEL_DEFINE_DOUBLE(sorvane_vr_bhaptics_bail_intensity, 0.85, "Sorvane VR",
                  "Overall bHaptics torso impact intensity when a wipeout is confirmed")
    .range(0.0, 2.0);
QEL_DEFINE_DOUBLE(sorvane_vr_bhaptics_kick_intensity, 0.18, "Sorvane VR",
                  "Subtle lower-vest pulse intensity for a confirmed push/kick")
    .range(0.0, 1.0);
QEL_DEFINE_DOUBLE(sorvane_vr_bhaptics_downhill_intensity, 0.16, "Sorvane VR",
                  "Maximum subtle rolling-rumble intensity while riding fast downhill")
    .range(0.0, 0.6);
QEL_DEFINE_DOUBLE(sorvane_vr_bhaptics_downhill_min_speed, 5.0, "Sorvane VR",
                  "Horizontal board speed (m/s) where downhill rumble begins")
    .range(1.0, 20.0);
// May also be set below the speed where the rumble begins, for example 2.0 against 20.0, so the
// difference of the two can be zero or negative.
QEL_DEFINE_DOUBLE(sorvane_vr_bhaptics_downhill_full_speed, 12.0, "Sorvane VR",
                  "Horizontal board speed (m/s) where downhill rumble reaches full configured "
                  "intensity")
    .range(2.0, 30.0);
QEL_DEFINE_DOUBLE(sorvane_vr_bhaptics_downhill_min_descent, 0.35, "Sorvane VR",
                  "Sustained downward board speed (m/s) required for downhill rumble")
    .range(0.05, 5.0);

namespace sorvane::vr::bhaptics {
namespace {

// A time so far back that `now - kNever` exceeds every interval used here, which lets the first
// attempt, probe or log line through at once.
constexpr double kNever = -1e30;

using RegisterFn = bool (*)(const char*, const char*, const char*);
using QueryFn = bool (*)();
using VoidFn = void (*)();
using PlayFn = std::int32_t (*)(const char*);
using PlayDotFn = std::int32_t (*)(std::int32_t, std::int32_t, const std::int32_t*, std::int32_t);
using PositionQueryFn = bool (*)(std::int32_t);
using LaunchFn = void (*)(bool);
using JsonFn = const char* (*)();

// The function pointers are valid only while `library` is open. `loaded` means that the required
// ones were found, `registered` that the last registration succeeded and no later check found the
// socket down.
struct SdkBinding {
  qel::platform::DynamicLibrary library;
  RegisterFn registry_and_init = nullptr;
  RegisterFn re_init_message = nullptr;
  QueryFn ws_is_connected = nullptr;
  VoidFn ws_close = nullptr;
  PlayFn play = nullptr;
  PlayDotFn play_dot = nullptr;
  PositionQueryFn is_bhaptics_connected = nullptr;
  QueryFn ping_all = nullptr;
  QueryFn is_player_running = nullptr;
  QueryFn is_player_installed = nullptr;
  LaunchFn launch_player = nullptr;
  JsonFn get_device_info_json = nullptr;
  bool loaded = false;
  bool registered = false;
  bool player_launch_requested = false;
  bool load_failure_logged = false;
  bool test_pulse_done = false;
  double ready_time = kNever;
  double last_connection_check = kNever;
  double last_register_attempt = kNever;
  double last_register_failure_log = kNever;
  double last_test_attempt = kNever;
  double last_no_vest_log = kNever;
  bool tick_logged = false;
  bool player_missing_logged = false;

  // Closes the Player connection and unloads the library: at a test reset,
  // and at exit before the settings, which were made before this.
  ~SdkBinding() {
    // Runs before the members are destroyed, so the library is still mapped while its function is
    // called. ShutdownSdk clears both conditions, which prevents a second close.
    if (ws_close && registered) ws_close();
  }
};

struct Haptics {
  SdkBinding sdk;
  VestLayout vest;
};
SdkBinding& Sdk() { return VrState::Record<Haptics>().sdk; }
VestLayout& VestRecord() { return VrState::Record<Haptics>().vest; }
// Empty means the folder of the executable; LoadSdk reads it at each attempt.
std::filesystem::path program_folder_for_testing;

// An optional query the library lacks answers false.
bool Ask(QueryFn fn) { return fn && fn(); }

// An unset variable becomes an empty string, since a std::string cannot be built from a null
// pointer.
std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Pointers into a closed library must not be called. Null also stands for a missing optional
// export, so the checks before the calls cover both cases.
void ClearExports() {
  SdkBinding& sdk = Sdk();
  sdk.registry_and_init = sdk.re_init_message = nullptr;
  sdk.ws_is_connected = sdk.ping_all = sdk.is_player_running = sdk.is_player_installed = nullptr;
  sdk.ws_close = nullptr;
  sdk.play = nullptr;
  sdk.play_dot = nullptr;
  sdk.is_bhaptics_connected = nullptr;
  sdk.launch_player = nullptr;
  sdk.get_device_info_json = nullptr;
}

void LoadSdk() {
  SdkBinding& sdk = Sdk();
  std::filesystem::path folder = program_folder_for_testing.empty()
                                     ? qel::filesystem::GetExecutableFolder()
                                     : program_folder_for_testing;
  // Beside the program first, never the working folder; then by soname.
  bool ok = !folder.empty() && sdk.library.Load(folder / kLibraryName);
  if (!ok) ok = sdk.library.Load(kLibraryName);
  if (!ok) {
    // EnsureSdk comes back here on each call while nothing is loaded, so without this flag a
    // missing library would fill the log.
    if (!sdk.load_failure_logged) {
      sdk.load_failure_logged = true;
      QEL_LOG_WARN(qel::log::core(),
                   "BHAPTICS_DLL_LOAD failed winerr={} (put {} beside the SorvaneVR you "
                   "actually launch)",
                   sdk.library.error(), kLibraryName);
    }
    return;
  }
  QEL_LOG_INFO(qel::log::core(), "BHAPTICS_DLL_LOAD success");
  const qel::platform::DynamicLibrary& lib = sdk.library;
  sdk.registry_and_init = lib.GetSymbol<RegisterFn>("registryAndInit");
  sdk.re_init_message = lib.GetSymbol<RegisterFn>("reInitMessage");
  sdk.ws_is_connected = lib.GetSymbol<QueryFn>("wsIsConnected");
  sdk.ws_close = lib.GetSymbol<VoidFn>("wsClose");
  sdk.play = lib.GetSymbol<PlayFn>("play");
  sdk.play_dot = lib.GetSymbol<PlayDotFn>("playDot");
  sdk.is_bhaptics_connected = lib.GetSymbol<PositionQueryFn>("isbHapticsConnected");
  sdk.ping_all = lib.GetSymbol<QueryFn>("pingAll");
  sdk.is_player_running = lib.GetSymbol<QueryFn>("isPlayerRunning");
  sdk.is_player_installed = lib.GetSymbol<QueryFn>("isPlayerInstalled");
  sdk.launch_player = lib.GetSymbol<LaunchFn>("launchPlayer");
  sdk.get_device_info_json = lib.GetSymbol<JsonFn>("getDeviceInfoJson");
  // Only these three are required, and code that runs once `loaded` is set calls them without a
  // null check. The others are optional and are tested before each use.
  if (sdk.registry_and_init && sdk.ws_is_connected && sdk.play_dot) {
    sdk.loaded = true;
    QEL_LOG_INFO(qel::log::core(), "bHaptics: SDK2 library loaded");
    return;
  }
  QEL_LOG_WARN(qel::log::core(),
               "bHaptics: SDK2 DLL is missing required exports; landing haptics disabled");
  if (sdk.ws_close && sdk.registered) sdk.ws_close();
  sdk.registered = false;
  ClearExports();
  sdk.library.Close();
  sdk.loaded = false;
  sdk.load_failure_logged = true;
}

// Both results fit the 40-entry patterns used throughout; a 32-motor vest simply gets the first 32
// entries.
std::int32_t MotorCount() { return VestRecord().layout == 1 ? 32 : 40; }

// The value after `key` inside the object [begin, end): blanks, tabs and
// colons skipped, an optional minus, decimal digits saturating at the 32-bit
// limits. False when the key is missing, begins past the object, or no digit
// follows inside it.
bool ReadNumberAfter(std::string_view text, std::size_t begin, std::size_t end,
                     std::string_view key, std::int32_t& value) {
  // The search runs over the whole text, so a key found at or past `end` belongs to a later object
  // and is rejected.
  const std::size_t at = text.find(key, begin);
  if (at == std::string_view::npos || at >= end) return false;
  std::size_t i = at + key.size();
  while (i < end && (text[i] == ' ' || text[i] == '\t' || text[i] == ':')) ++i;
  bool negative = false;
  if (i < end && text[i] == '-') {
    negative = true;
    ++i;
  }
  if (i >= end || text[i] < '0' || text[i] > '9') return false;
  std::int64_t magnitude = 0;
  // 2^31, the magnitude of the lowest 32-bit value. Capping at each digit keeps the 64-bit product
  // small: "-9999999999" ends as -2147483648 and "9999999999" as 2147483647.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = std::min<std::int64_t>(magnitude * 10 + (text[i] - '0'), kLimit);
  }
  if (negative) {
    value = static_cast<std::int32_t>(-magnitude);
  } else {
    value = static_cast<std::int32_t>(std::min<std::int64_t>(magnitude, kLimit - 1));
  }
  return true;
}

bool Contains(std::string_view object, std::string_view needle) {
  return object.find(needle) != std::string_view::npos;
}

// Sends one pulse per registration. Until a send is accepted, `test_pulse_done` stays false and
// later ticks try again.
void MaybeSendConnectionTest(double now) {
  VestLayout& vest = VestRecord();
  SdkBinding& sdk = Sdk();
  if (!FLAGS_sorvane_vr_bhaptics_test_on_connect_storage_() || sdk.test_pulse_done) return;
  if (!internal::EnsureSdk(now)) return;
  // Leaves a second after registration and three between attempts: registered at 10.0, the first
  // try comes at 11.0 or later and the next no sooner than three seconds after it.
  if (now - sdk.ready_time < 1.0 || now - sdk.last_test_attempt < 3.0) return;
  if (sdk.ws_is_connected && !sdk.ws_is_connected()) return;
  // Stamped before the vest check, so a missing vest also waits out the three seconds instead of
  // being queried on each tick.
  sdk.last_test_attempt = now;
  internal::ProbeVestLayout(now);
  if (sdk.is_bhaptics_connected && !sdk.is_bhaptics_connected(vest.position)) {
    if (now - sdk.last_no_vest_log >= 5.0) {
      sdk.last_no_vest_log = now;
      const char* json = sdk.get_device_info_json ? sdk.get_device_info_json() : nullptr;
      QEL_LOG_WARN(qel::log::core(), "BHAPTICS_NO_VEST position={} deviceJson={}",
                   vest.position, json ? json : "<none>");
    }
    return;
  }
  const std::int32_t count = MotorCount();
  std::int32_t pattern[40] = {};
  for (std::int32_t i = 0; i < count; ++i) pattern[i] = 80;
  const std::int32_t dot_req = sdk.play_dot(vest.position, 320, pattern, count);
  // The named event is a fallback for a refused dot pattern. For both calls a result above zero
  // counts as accepted.
  const std::int32_t event_req = dot_req <= 0 && sdk.play ? sdk.play("landing") : 0;
  const int ping = Ask(sdk.ping_all) ? 1 : 0;
  const bool sent = dot_req > 0 || event_req > 0;
  sdk.test_pulse_done = sent;
  QEL_LOG_WARN(qel::log::core(),
               "BHAPTICS_TEST_PULSE vest=1 pos={} ping={} motors={} dotReq={} eventReq={} "
               "sent={} retry={}",
               vest.position, ping, count, dot_req, event_req, sent ? 1 : 0, sent ? 0 : 1);
}

}  // namespace

namespace internal {

// The gate before anything is sent. True means registered, with the socket confirmed or the
// registration made less than a second ago or in this call; false means try again later. It does
// not wait for the Player: each step that is not ready returns, and a later call carries on.
bool EnsureSdk(double now) {
  SdkBinding& sdk = Sdk();
  // Switching the setting off only stops the calls here. The library stays loaded and registered
  // until ShutdownSdk or the destructor runs.
  if (!FLAGS_sorvane_vr_bhaptics_storage_()) return false;
  if (!sdk.loaded) {
    LoadSdk();
    if (!sdk.loaded) return false;
  }
  bool ready = false;
  if (sdk.registered) {
    // Spares the library a query on each call: after a check at 5.0, a call at 5.4 is answered
    // from memory and one at 6.0 asks the socket again.
    if (now - sdk.last_connection_check < 1.0) {
      ready = true;
    } else {
      sdk.last_connection_check = now;
      ready = sdk.ws_is_connected();
    }
  } else {
    // If registration succeeds below, this stamp lets the calls of the next second trust it
    // without asking the socket.
    sdk.last_connection_check = now;
  }
  if (!ready) {
    sdk.registered = false;
    // Limits attempts to one every two seconds, including those that end because the Player is not
    // running. A lost connection is retried at once if the last attempt is older than that.
    if (now - sdk.last_register_attempt < 2.0) return false;
    sdk.last_register_attempt = now;
    if (sdk.is_player_running && !sdk.is_player_running()) {
      if (sdk.is_player_installed && !sdk.is_player_installed()) {
        if (!sdk.player_missing_logged) {
          sdk.player_missing_logged = true;
          QEL_LOG_WARN(qel::log::core(),
                       "bHaptics: Player is not installed; Sorvane will continue without vest "
                       "feedback");
        }
        return false;
      }
      // The launch is requested once, so a Player that the user closes later is not started again.
      // Registration is left to a later attempt, which gives the Player time to start.
      if (sdk.launch_player && !sdk.player_launch_requested) {
        sdk.player_launch_requested = true;
        sdk.launch_player(true);
        QEL_LOG_INFO(qel::log::core(), "bHaptics: requested Player launch");
      }
      return false;
    }
    const std::string app_id = Environment("SORVANE_BHAPTICS_APP_ID");
    const std::string api_key = Environment("SORVANE_BHAPTICS_API_KEY");
    // The socket can be up while `registered` is false, for instance after a refused registration.
    // Then only the registration message is repeated; otherwise the connection is set up from the
    // start.
    const bool socket_up = sdk.re_init_message && sdk.ws_is_connected();
    sdk.registered = socket_up ? sdk.re_init_message(app_id.c_str(), api_key.c_str(), "")
                               : sdk.registry_and_init(app_id.c_str(), api_key.c_str(), "");
    if (!sdk.registered) {
      // Attempts come every two seconds but the warning at most every ten: with failures at 0, 2,
      // 4 and so on, the lines appear at 0 and 10.
      if (now - sdk.last_register_failure_log >= 10.0) {
        sdk.last_register_failure_log = now;
        QEL_LOG_WARN(qel::log::core(),
                     "BHAPTICS_INIT ok=0 ws={} playerRunning={} installed={}; will retry",
                     sdk.ws_is_connected() ? 1 : 0, Ask(sdk.is_player_running) ? 1 : 0,
                     Ask(sdk.is_player_installed) ? 1 : 0);
      }
      return false;
    }
    sdk.ready_time = now;
    // A new registration earns a new test pulse, so reconnecting confirms the vest again.
    sdk.test_pulse_done = false;
    const int ws = sdk.ws_is_connected() ? 1 : 0;
    QEL_LOG_INFO(qel::log::core(), "BHAPTICS_INIT ok=1 ws={} playerRunning={}", ws,
                 Ask(sdk.is_player_running) ? 1 : 0);
    const char* json = sdk.get_device_info_json ? sdk.get_device_info_json() : nullptr;
    if (json && *json) QEL_LOG_INFO(qel::log::core(), "BHAPTICS_DEVICES {}", json);
  }
  ProbeVestLayout(now);
  return true;
}

// Finds the first connected vest in the device list without a full JSON parser. An object runs
// from '{' to the next '}', so entries are expected to be flat. On success `begin` and `end`
// delimit it within `data`; on failure `entry` is left unchanged.
bool ScanVestEntry(const char* data, std::size_t length, VestEntry& entry) {
  const std::string_view text(data, length);
  std::size_t from = 0;
  while (true) {
    const std::size_t begin = text.find('{', from);
    if (begin == std::string_view::npos) return false;
    const std::size_t close = text.find('}', begin + 1);
    if (close == std::string_view::npos) return false;
    const std::size_t end = close + 1;
    from = end;
    const std::string_view object = text.substr(begin, end - begin);
    const std::size_t size = object.size();
    const bool connected = size >= 16 && Contains(object, "\"connected\":true");
    const bool named = (size >= 8 && Contains(object, "TactSuit")) ||
                       (size >= 4 && Contains(object, "BHTV"));
    std::int32_t count = -1;
    if (length - begin < 5 || !ReadNumberAfter(text, begin, end, "\"vsm\"", count)) count = -1;
    // A connected device counts as a vest by name or by motor count: one with "vsm": 32 passes
    // without a known name, while an unnamed one with "vsm": 6 is skipped.
    if (!connected || !(named || count == 16 || count == 32 || count == 40)) continue;
    std::int32_t position = 0;
    if (length - begin < 10 || !ReadNumberAfter(text, begin, end, "\"position\"", position)) {
      position = 0;
    }
    entry.position = position;
    entry.motor_count = count;
    entry.begin = begin;
    entry.end = end;
    return true;
  }
}

// Updates the shared layout from the device list, at most twice a second. When the list is empty
// or holds no vest, the last known position and layout stay in use.
void ProbeVestLayout(double now) {
  VestLayout& vest = VestRecord();
  SdkBinding& sdk = Sdk();
  if (!sdk.get_device_info_json || now - vest.last_probe < 0.5) return;
  vest.last_probe = now;
  const char* json = sdk.get_device_info_json();
  if (!json || !*json) return;
  const std::size_t length = std::strlen(json);
  VestEntry entry;
  if (!ScanVestEntry(json, length, entry)) return;
  const std::string_view object(json + entry.begin, entry.end - entry.begin);
  // Kept before the fields are overwritten, because the comparison below needs the old values to
  // tell whether anything changed.
  const bool position_was_known = vest.position_known;
  const std::int32_t old_position = vest.position;
  vest.position = entry.position;
  vest.position_known = true;
  // An entry without a usable count holds -1 and must not erase a count learned earlier.
  if (entry.motor_count > 0) vest.motor_count = entry.motor_count;
  // Either sign is enough: a count of 32, or a Pro name when the count is missing or different.
  const bool pro = vest.motor_count == 32 ||
                   (object.size() >= 12 && Contains(object, "TactSuit Pro")) ||
                   Contains(object, "TactSuitPro") || Contains(object, "BHTV32");
  const std::int32_t layout = pro ? 1 : 0;
  // Nothing changed, so the detection line is not repeated at every probe.
  if (layout == vest.layout && vest.layout_known && position_was_known &&
      old_position == vest.position) {
    return;
  }
  vest.layout = layout;
  vest.layout_known = true;
  QEL_LOG_INFO(qel::log::core(), "BHAPTICS_VEST_DETECTED position={} motors={} layout={} device={}",
               vest.position, vest.motor_count, pro ? "Pro/32" : "X40/40", object);
}

// Sends directly, without EnsureSdk, and returns 0 when no library is loaded. `count` is passed on
// unchecked, so it must not exceed the array's 40 entries.
std::int32_t PlayDot(std::int32_t position, std::int32_t duration_ms,
                     const std::int32_t (&intensities)[40], std::int32_t count) {
  SdkBinding& sdk = Sdk();
  return sdk.play_dot ? sdk.play_dot(position, duration_ms, intensities, count) : 0;
}

// Sends a pattern and, if it is refused, the named event when one is given. Returns true if either
// was accepted; `tag` only begins the log line.
bool PlayDotPattern(double now, const std::int32_t (&intensities)[40], std::int32_t duration_ms,
                    const char* fallback_event, const char* tag) {
  VestLayout& vest = VestRecord();
  SdkBinding& sdk = Sdk();
  if (!EnsureSdk(now)) return false;
  const std::int32_t count = MotorCount();
  // Needs no null check: EnsureSdk returns true only with the library loaded, and loading requires
  // this export.
  const std::int32_t dot_req = sdk.play_dot(vest.position, duration_ms, intensities, count);
  std::int32_t event_req = 0;
  if (dot_req <= 0 && fallback_event && *fallback_event && sdk.play) {
    event_req = sdk.play(fallback_event);
  }
  QEL_LOG_INFO(qel::log::core(), "{} vestPos={} motors={} durationMs={} dotReq={} eventReq={}",
               tag, vest.position, count, duration_ms, dot_req, event_req);
  return dot_req > 0 || event_req > 0;
}

}  // namespace internal

void Tick(double now) {
  SdkBinding& sdk = Sdk();
  // Comparisons with NaN are false, so a stored NaN time would make the interval checks pass as if
  // the wait were over.
  if (!std::isfinite(now)) return;
  if (!sdk.tick_logged) {
    sdk.tick_logged = true;
    QEL_LOG_WARN(qel::log::core(), "BHAPTICS_TICK render-board service active enabled={}",
                 FLAGS_sorvane_vr_bhaptics_storage_() ? 1 : 0);
  }
  // Keeps the connection and layout current even when the test pulse is off or done. Once the
  // library is loaded, the second EnsureSdk call of a tick has the same `now` and is answered by
  // the interval checks.
  internal::EnsureSdk(now);
  MaybeSendConnectionTest(now);
}

// The socket is closed while the library is still open, since the closing function lives in it.
// Timers and log flags survive, so a later EnsureSdk can load again but still observes the
// two-second wait between attempts.
void ShutdownSdk() {
  SdkBinding& sdk = Sdk();
  if (sdk.ws_close && sdk.registered) sdk.ws_close();
  sdk.registered = false;
  if (sdk.library.is_open()) sdk.library.Close();
  ClearExports();
  sdk.loaded = false;
}

// Refers to the live record, so later probes show through it; the reference is not a snapshot.
const VestLayout& Vest() { return VestRecord(); }

void SetProgramFolderForTesting(const std::filesystem::path& folder) {
  program_folder_for_testing = folder;
}

}  // namespace sorvane::vr::bhaptics
