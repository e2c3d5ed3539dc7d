/*
 * Turns hotkeys, pad combos, a trigger file, a mesh-count threshold and two switches into
 * diagnostic captures. OnCaptureFrameEnd drives it all once per frame: it polls the triggers,
 * advances the A/B capture and the post-effect sweep, and, while armed, collects frame events
 * until WriteSnapshot puts them on disk with a guest memory image. Arming and writing share one
 * SnapshotState, so one snapshot is collected at a time and further triggers wait or are ignored
 * until it is written. The A/B capture and the sweep are small state machines whose waits are
 * counted in frame numbers passed in by the caller.
 */
#include "scene/diagnostics/capture_triggers.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "capture/hooks/demo_path_hooks.h"
#include "capture/hooks/scene_switch.h"
#include "capture/recording/capture_store.h"
#include "capture/recording/post_effect_constants.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/input/input_records.h"
#include "qel/input/input_system.h"
#include "qel/ui/window.h"
#include "scene/diagnostics/guest_memory_snapshot.h"
#include "scene/diagnostics/native_diagnostics.h"
#include "scene/diagnostics/scene_recording.h"
#include "scene/scene_state_owner.h"

QEL_DEFINE_INT32(sorvane_native_render_snapshot_min_meshes, 0, "Sorvane",
                 "One-shot guest memory snapshot: trigger on the first frame with at least this "
                 "many RenderMesh submissions (0 = disabled)")
    .range(0, 100000);
// Counts kept frames, not elapsed ones: 4 frames at stride 12 are the 12th, 24th, 36th and 48th
// after arming, so the collection spans 48 frames.
QEL_DEFINE_INT32(sorvane_native_render_snapshot_frames, 4, "Sorvane",
                 "Number of frames of RenderMesh records to collect before writing the snapshot")
    .range(1, 600);
QEL_DEFINE_BOOL(sorvane_native_render_photo_compose_trace, false, "Sorvane",
                "Auto-capture an F10-style diagnostic recording (all draws, ~360 frames + memory "
                "snapshot) the first time a photo display card comes up in a session. Captures "
                "the game's one-shot framed-card compose pass: its draws, source textures (frame "
                "art / logo / caption) and geometry, for offline analysis. Writes ~100 MB into "
                "native_render_snapshots once per session.");
QEL_DEFINE_INT32(sorvane_native_render_snapshot_stride, 1, "Sorvane",
                 "Record every Nth frame while collecting (long viewer recordings: e.g. 12 = ~12 "
                 "recorded frames/sec at 144fps)")
    .range(1, 32);
QEL_DEFINE_BOOL(sorvane_native_render_post_sweep, false, "Sorvane",
                "One-shot HDR post-effect comparison sweep: once gameplay is on screen, steps "
                "through baseline (bloom/shafts/haze off), each effect alone, everything on, and "
                "the hdr_debug views (shaft plane / haze term / sky gate), settling between steps "
                "and writing one tagged screenshot per step (shot_<ts>_sweep_<step>.png), then "
                "restores the previous cvar values and turns itself off. Arm via config for a "
                "hands-off capture run, or from the debug dialog mid-session.");
QEL_DEFINE_STRING(sorvane_native_render_snapshot_dir, "native_render_snapshots", "Sorvane",
                  "Directory for native-render guest memory snapshots and metadata");
QEL_DEFINE_BOOL(
    sorvane_native_render_capture_hotkeys, false, "Sorvane",
    "Enable the diagnostic capture triggers: F7 scene-ring dump, F8 cache flush, "
    "F9/F10 snapshot recording, F11 A/B parity capture, controller RB+X / RB+A combos, "
    "and the snapshot-dir trigger file. Off = no key/pad polling and no capture output.")
    .debug_only();

namespace sorvane::native_scene {

namespace {

namespace fs = std::filesystem;
using native_render::FrameEvent;

// The cast assumes the key numbers used here are the same as the window layer's VirtualKey values.
bool DefaultKeyReader(std::uint32_t key) {
  return qel::ui::IsHostKeyDown(static_cast<qel::ui::VirtualKey>(key));
}
// Replaceable entry points to the host. The key reader is never null, because its setter puts the
// default back, while the screenshot taker stays null until one is installed.
struct HostHooks {
  std::atomic<bool (*)(std::uint32_t)> key_reader{&DefaultKeyReader};
  std::atomic<ScreenshotTaker> screenshot_taker{nullptr};
};
HostHooks& host_hooks() { return SceneState::Record<HostHooks>(); }

// Does nothing while no taker is installed. The tag is often the c_str() of a temporary string, so
// it is valid only during the call and a taker that works later has to copy it.
void Screenshot(const char* tag) {
  if (ScreenshotTaker taker = host_hooks().screenshot_taker.load(std::memory_order_acquire)) taker(tag);
}

bool KeyDown(std::uint32_t key) { return host_hooks().key_reader.load(std::memory_order_relaxed)(key); }

// "hhmmss" in local time. Only the frame-end thread asks.
std::string LocalTimeTag() {
  const std::time_t now = std::time(nullptr);
  // localtime returns a pointer to storage shared by its callers, so the fields are formatted into
  // the local buffer at once.
  const std::tm* local = std::localtime(&now);
  char text[16] = "000000";
  // When the time cannot be converted, the tag stays "000000", so callers still get six digits.
  if (local)
    std::snprintf(text, sizeof(text), "%02d%02d%02d", local->tm_hour, local->tm_min, local->tm_sec);
  return text;
}

constexpr std::uint32_t kKeyF8 = 0x77;
constexpr std::uint32_t kKeyF9 = 0x78;
constexpr std::uint32_t kKeyF10 = 0x79;
constexpr std::uint32_t kKeyF11 = 0x7A;
constexpr std::uint16_t kPadRightShoulder = 0x0200;
constexpr std::uint16_t kPadA = 0x1000;
constexpr std::uint16_t kPadX = 0x4000;
// Measured in calls of PollKeysAndPad, which is skipped while a snapshot is armed, so the wait can
// last longer than 240 frames.
constexpr std::uint32_t kAbsentPadPollCalls = 240;
constexpr std::uint64_t kAbFrames = 60;
constexpr std::uint32_t kSweepQualifyingFrames = 240;
constexpr std::size_t kSweepMinMeshes = 300;
constexpr std::uint64_t kSweepSettleFrames = 48;
constexpr std::uint64_t kSweepShotFrames = 12;
constexpr std::uint64_t kTriggerFileFrames = 32;
constexpr std::int32_t kPhotoTraceFrames = 360;
// Repeats the default of the snapshot_dir cvar. The two should change together, or clearing the
// setting would lead to a different directory than leaving it alone.
constexpr const char* kDefaultSnapshotDir = "native_render_snapshots";

// One kept frame: its number, written as "index" in the metadata, and the events taken over from
// the caller.
struct CollectedFrame {
  std::uint64_t frame = 0;
  std::vector<FrameEvent> events;
};

// One stop of the sweep: the four settings to apply and the name that ends the screenshot's tag.
struct PostSweepStep {
  const char* name;
  bool bloom, shafts, haze;
  std::int32_t hdr_debug;
};
// The sweep runs the rows in order. The two debug views keep all three effects on, so their terms
// are being produced while they are shown.
constexpr PostSweepStep kSweepSteps[] = {
    {"base", false, false, false, 0},      {"bloom", true, false, false, 0},
    {"shafts", false, true, false, 0},     {"haze", false, false, true, 0},
    {"all", true, true, true, 0},          {"dbg_shaftplane", true, true, true, 4},
    {"dbg_hazeterm", true, true, true, 5},
};
constexpr int kSweepStepCount = static_cast<int>(std::size(kSweepSteps));

// kIdle goes to kArmed when the cvar turns on, and to kRunning after enough gameplay frames.
// RestorePostSweep leads back to kIdle from a finished or cancelled run.
enum class SweepState { kIdle, kArmed, kRunning };

// Touched only by the frame-end thread; `written` is also read by the
// frame-end hook's frame line, on that thread.
struct SnapshotState {
  std::atomic<bool> written{false};
  bool armed = false;
  // Asks for one kept frame instead of the configured number. Only WriteSnapshot clears it.
  bool single = false;
  // Frames since arming, counting the arming frame itself as 1. The stride test runs on this
  // number.
  std::uint64_t frames_seen = 0;
  std::vector<CollectedFrame> collected;
  // Last seen state of each key, so that a held key fires once.
  bool f8 = false, f9 = false, f10 = false, f11 = false;
  bool pad_disconnected = false;
  std::uint32_t pad_poll_counter = 0;
  bool rbx = false, rba = false;
  // 0 waits for F11, 1 for the native screenshot, 2 for the emulated one, 3 for the closing
  // snapshot. ab_next holds the frame at which the current wait ends.
  int ab_state = 0;
  std::uint64_t ab_next = 0;
  std::string ab_tag;
  SweepState sweep = SweepState::kIdle;
  std::uint32_t sweep_qualifying = 0;
  int sweep_step = 0;
  // False while the step settles before its screenshot, true during the shorter wait after it.
  // sweep_next is the deadline for both.
  bool sweep_shot = false;
  std::uint64_t sweep_next = 0;
  std::string sweep_tag;
  // The user's settings from before the sweep, filled at the moment it starts running.
  bool saved_bloom = false, saved_shafts = false, saved_haze = false;
  std::int32_t saved_hdr_debug = 0;
  bool photo_trace_done = false;
  bool trigger_stuck = false;  // a trigger file that could not be deleted
};
struct SnapshotRecord {
  SnapshotState snap;
};
SnapshotRecord& snapshot() { return SceneState::Record<SnapshotRecord>(); }

// The capture's flag for the world scene's post-effect constants: set once
// any pass record holds a capture.
bool PostConstantsCaptured() {
  for (int pass = 0; pass < kPfxPassCount; ++pass) {
    // A negative time marks a pass without a capture, so 0 already counts as captured.
    if (PfxConstants(pass).captured_ns >= 0) return true;
  }
  return false;
}
struct WorldSceneProbe {
  std::atomic<bool (*)()> world_scene_captured{&PostConstantsCaptured};
};
WorldSceneProbe& world_scene() { return SceneState::Record<WorldSceneProbe>(); }

// Starts a collection of several frames. It leaves `single` and the collected list alone and
// relies on WriteSnapshot having reset both after the previous snapshot.
void Arm(std::int32_t stride) {
  snapshot().snap.armed = true;
  snapshot().snap.frames_seen = 0;
  BeginRecording(stride);
}

// Starts a collection that ends after one kept frame, whatever the stride and frame count cvars
// say.
void ArmSingle() {
  snapshot().snap.armed = true;
  snapshot().snap.single = true;
  snapshot().snap.frames_seen = 0;
  BeginRecording(1);
}

void ApplySweepStep(const PostSweepStep& step) {
  QEL_FLAG(sorvane_native_render_scene_bloom).store(step.bloom);
  QEL_FLAG(sorvane_native_render_scene_shafts).store(step.shafts);
  QEL_FLAG(sorvane_native_render_scene_haze).store(step.haze);
  QEL_FLAG(sorvane_native_render_scene_hdr_debug).store(step.hdr_debug);
}

void PollKeysAndPad(std::uint64_t frame, std::size_t meshes) {
  // Fires on the change from up to down. The latches stand still while a snapshot is armed, so a
  // key first pressed then and still held fires once polling resumes.
  auto rising = [](bool& latch, bool down) {
    const bool fire = down && !latch;
    latch = down;
    return fire;
  };
  if (rising(snapshot().snap.f9, KeyDown(kKeyF9))) {
    Arm(QEL_FLAG(sorvane_native_render_snapshot_stride));
    QEL_LOG_INFO(qel::log::core(), "native-render snapshot: F9, armed at frame {} ({} meshes)",
                 frame, meshes);
  }
  if (rising(snapshot().snap.f8, KeyDown(kKeyF8))) {
    RequestTextureCacheFlush();
    RequestMeshCacheFlush();
    QEL_LOG_INFO(qel::log::core(), "native-render: F8, texture + mesh caches flushed");
  }
  // F7 is the seated-posture bind: the ring dump has RB+A.
  if (rising(snapshot().snap.f10, KeyDown(kKeyF10))) {
    ArmSingle();
    Screenshot("f10");
    QEL_LOG_INFO(qel::log::core(),
                 "native-render snapshot: F10, immediate single-frame capture at frame {}", frame);
  }
  bool poll = true;
  if (snapshot().snap.pad_disconnected) {
    // With no pad, the input system is asked again only on every 240th call. Once a pad answers,
    // it is read on each call.
    poll = ++snapshot().snap.pad_poll_counter >= kAbsentPadPollCalls;
  }
  if (!poll) return;
  snapshot().snap.pad_poll_counter = 0;
  qel::input::X_INPUT_GAMEPAD pad{};
  qel::input::InputSystem* input = demo_path::CurrentInputSystem();
  if (input == nullptr || !input->GetUiGamepadState(&pad)) {
    snapshot().snap.pad_disconnected = true;
    // Forgetting the combos lets one that is held when the pad comes back count as a new press.
    snapshot().snap.rbx = snapshot().snap.rba = false;
    return;
  }
  snapshot().snap.pad_disconnected = false;
  const std::uint16_t buttons = pad.buttons;
  // Both bits must be set, and other buttons may be down as well: 0x4200 matches, and so does
  // 0x5200, which satisfies RB+A too.
  const bool rbx = (buttons & (kPadRightShoulder | kPadX)) == (kPadRightShoulder | kPadX);
  const bool rba = (buttons & (kPadRightShoulder | kPadA)) == (kPadRightShoulder | kPadA);
  if (rising(snapshot().snap.rbx, rbx)) {
    ArmSingle();
    Screenshot("rbx");
    QEL_LOG_INFO(qel::log::core(),
                 "native-render snapshot: RB+X, immediate single-frame capture at frame {}", frame);
  }
  if (rising(snapshot().snap.rba, rba)) {
    RequestSceneRingDump();
    QEL_LOG_INFO(qel::log::core(), "native-render: RB+A, scene ring dump requested");
  }
}

// Takes a native and an emulated screenshot of the scene, then a snapshot. With F11 at frame 1000,
// the native shot comes at 1060, the emulated one at 1120 and the snapshot is armed at 1180. A run
// that has started continues even if the hotkeys are switched off.
void RunAbCapture(std::uint64_t frame, bool f11_down) {
  switch (snapshot().snap.ab_state) {
    case 0:
      if (f11_down && !snapshot().snap.f11 && !snapshot().snap.armed) {
        snapshot().snap.ab_tag = LocalTimeTag();
        // The first screenshot has to show the native scene. The two toggles that follow cancel
        // out, so the run ends with the scene enabled, even if it was off before F11.
        if (!IsSceneEnabled()) ToggleSceneEnabled();
        snapshot().snap.ab_state = 1;
        snapshot().snap.ab_next = frame + kAbFrames;
        QEL_LOG_INFO(qel::log::core(), "native-render A/B capture: F11, tag {}", snapshot().snap.ab_tag);
      }
      break;
    case 1:
      if (frame >= snapshot().snap.ab_next) {
        Screenshot((snapshot().snap.ab_tag + "_native").c_str());
        ToggleSceneEnabled();
        snapshot().snap.ab_state = 2;
        snapshot().snap.ab_next = frame + kAbFrames;
      }
      break;
    case 2:
      if (frame >= snapshot().snap.ab_next) {
        Screenshot((snapshot().snap.ab_tag + "_emulated").c_str());
        ToggleSceneEnabled();
        snapshot().snap.ab_state = 3;
        snapshot().snap.ab_next = frame + kAbFrames;
      }
      break;
    default:
      // An armed snapshot of another kind delays this step until it has been written. ab_state
      // stays at 3 meanwhile, so F11 cannot start a second run.
      if (frame >= snapshot().snap.ab_next && !snapshot().snap.armed) {
        ArmSingle();
        QEL_LOG_INFO(qel::log::core(),
                     "native-render A/B capture: screenshots tagged {} done, immediate capture "
                     "armed",
                     snapshot().snap.ab_tag);
        snapshot().snap.ab_state = 0;
      }
      break;
  }
  // Updated in every state, so F11 held through a whole run does not start another one.
  snapshot().snap.f11 = f11_down;
}

// Advances the sweep by at most one transition per call. Each step takes 48 frames to settle and
// 12 after its shot, so the seven steps take 420 frames when frame numbers rise by one.
void RunPostSweep(std::uint64_t frame, std::size_t meshes) {
  const bool on = QEL_FLAG(sorvane_native_render_post_sweep);
  switch (snapshot().snap.sweep) {
    case SweepState::kIdle:
      if (on) {
        snapshot().snap.sweep = SweepState::kArmed;
        snapshot().snap.sweep_qualifying = 0;
        QEL_LOG_INFO(qel::log::core(), "native-render post sweep: armed, waiting for gameplay");
      }
      return;
    case SweepState::kArmed:
      if (!on) {
        snapshot().snap.sweep = SweepState::kIdle;
        return;
      }
      // The frames must qualify in a row: one with fewer than 300 events, or without captured post
      // constants, starts the count of 240 again.
      if (meshes >= kSweepMinMeshes && world_scene().world_scene_captured.load(std::memory_order_relaxed)()) {
        ++snapshot().snap.sweep_qualifying;
      } else {
        snapshot().snap.sweep_qualifying = 0;
      }
      if (snapshot().snap.sweep_qualifying >= kSweepQualifyingFrames) {
        // The settings are saved before the first step overwrites them, since RestorePostSweep has
        // no other source for them.
        snapshot().snap.saved_bloom = QEL_FLAG(sorvane_native_render_scene_bloom);
        snapshot().snap.saved_shafts = QEL_FLAG(sorvane_native_render_scene_shafts);
        snapshot().snap.saved_haze = QEL_FLAG(sorvane_native_render_scene_haze);
        snapshot().snap.saved_hdr_debug = QEL_FLAG(sorvane_native_render_scene_hdr_debug);
        snapshot().snap.sweep_tag = LocalTimeTag();
        snapshot().snap.sweep_step = 0;
        snapshot().snap.sweep_shot = false;
        snapshot().snap.sweep_next = frame + kSweepSettleFrames;
        ApplySweepStep(kSweepSteps[0]);
        snapshot().snap.sweep = SweepState::kRunning;
        QEL_LOG_INFO(qel::log::core(), "native-render post sweep: started, tag {} ({} steps)",
                     snapshot().snap.sweep_tag, kSweepStepCount);
      }
      return;
    case SweepState::kRunning:
      // Switching the cvar off cancels at any step, and the saved settings return on the next
      // frame end.
      if (!on) {
        RestorePostSweep();
        QEL_LOG_INFO(qel::log::core(), "native-render post sweep: cancelled, cvars restored");
        return;
      }
      if (!snapshot().snap.sweep_shot) {
        if (frame >= snapshot().snap.sweep_next) {
          // For example "142305_sweep_bloom": the start time is shared by all shots of one sweep
          // and the step name tells them apart.
          const std::string tag = snapshot().snap.sweep_tag + "_sweep_" + kSweepSteps[snapshot().snap.sweep_step].name;
          Screenshot(tag.c_str());
          QEL_LOG_INFO(qel::log::core(), "native-render post sweep: captured {} ({}/{})", tag,
                       snapshot().snap.sweep_step + 1, kSweepStepCount);
          snapshot().snap.sweep_shot = true;
          // Keeps the step's settings in force for 12 more frames after the request, before the
          // next step changes them.
          snapshot().snap.sweep_next = frame + kSweepShotFrames;
        }
        return;
      }
      if (frame >= snapshot().snap.sweep_next) {
        ++snapshot().snap.sweep_step;
        if (snapshot().snap.sweep_step < kSweepStepCount) {
          ApplySweepStep(kSweepSteps[snapshot().snap.sweep_step]);
          snapshot().snap.sweep_shot = false;
          snapshot().snap.sweep_next = frame + kSweepSettleFrames;
        } else {
          RestorePostSweep();
          QEL_LOG_INFO(qel::log::core(), "native-render post sweep: done, cvars restored (tag {})",
                       snapshot().snap.sweep_tag);
        }
      }
      return;
  }
}

// The trigger file: seen on frames that are multiples of 32. One that
// cannot be deleted would arm a snapshot after every snapshot: it arms
// nothing while it stays.
void CheckTriggerFile(std::uint64_t frame, std::size_t meshes) {
  if (frame % kTriggerFileFrames != 0) return;
  const fs::path trigger = GetSnapshotDir() / "trigger";
  std::error_code error;
  if (!fs::exists(trigger, error)) {
    // Once the file is gone the block is lifted, so a trigger file created later works again.
    snapshot().snap.trigger_stuck = false;
    return;
  }
  if (snapshot().snap.trigger_stuck) return;
  // The file is deleted before arming, so each one arms a single snapshot. remove() also returns
  // false without an error when the file has vanished since the check, which is why the log has
  // its own text for that case.
  if (!fs::remove(trigger, error) || error) {
    snapshot().snap.trigger_stuck = true;
    QEL_LOG_ERROR(qel::log::core(),
                  "native-render snapshot: cannot delete trigger file {} ({}); not arming while "
                  "it stays",
                  trigger.string(), error ? error.message() : std::string("not removed"));
    return;
  }
  Arm(QEL_FLAG(sorvane_native_render_snapshot_stride));
  QEL_LOG_INFO(qel::log::core(),
               "native-render snapshot: trigger file, armed at frame {} ({} meshes)", frame,
               meshes);
}

std::string Hex8(std::uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof(text), "%08X", value);
  return text;
}

// Describes the lines that WriteMetadata writes. The kind numbers listed here must agree with
// RecordedNumber, and the meaning of a, b and c depends on the kind.
constexpr const char* kMetadataHeader =
    "{\"type\":\"header\",\"image_base\":\"0x82000000\",\"phys_mirror_note\":\"guest addr A -> "
    "file offset A, plus 0x1000 for A >= 0xE0000000\",\"record_fields\":[\"kind\",\"a\",\"b\","
    "\"c\"],\"kinds\":{\"0\":\"RenderMesh a=ctx b=vps c=dyn\",\"1\":\"SceneDrawList a=ctx "
    "b=list_offset c=view\",\"2\":\"WorldPathCapture a=ctx b=view c=dyn\",\"3\":\"QuadListDraw "
    "a=key c=dyn\"}}";

// Writes one JSON object per line: the header, then one per collected frame, with each event as
// [kind,"a","b","c"] and the last three as eight hex digits.
bool WriteMetadata(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    QEL_LOG_ERROR(qel::log::core(), "native-render snapshot: cannot open {}", path.string());
    return false;
  }
  out << kMetadataHeader << '\n';
  for (const CollectedFrame& f : snapshot().snap.collected) {
    std::string line =
        "{\"type\":\"frame\",\"index\":" + std::to_string(f.frame) + ",\"records\":[";
    for (std::size_t i = 0; i < f.events.size(); ++i) {
      const FrameEvent& e = f.events[i];
      if (i) line += ',';
      line += '[' + std::to_string(native_render::RecordedNumber(e.kind)) + ",\"" + Hex8(e.a) +
              "\",\"" + Hex8(e.b) + "\",\"" + Hex8(e.c) + "\"]";
    }
    line += "]}\n";
    out << line;
  }
  // Closing flushes the buffered data, so a write that fails only at this point still shows in the
  // returned state.
  out.close();
  return bool(out);
}

// Ends a collection. The memory image is taken now, at the last kept frame, while the records may
// reach back over earlier frames.
void WriteSnapshot(const std::uint8_t* membase) {
  snapshot().snap.armed = false;
  snapshot().snap.single = false;
  const fs::path dir = GetSnapshotDir();
  std::error_code error;
  // An error here is not reported by itself; it shows when the files below cannot be opened.
  fs::create_directories(dir, error);
  char base[40];
  std::snprintf(base, sizeof(base), "snapshot_%lld", DiagnosticsUnixSeconds());
  // The metadata, the memory image and the recording share one base name, which is how they are
  // matched up later.
  const bool meta_ok = WriteMetadata(dir / (std::string(base) + ".meta.jsonl"));
  const bool snap_ok = WriteGuestMemorySnapshot(membase, dir / (std::string(base) + ".gsnap"));
  WriteRecording(dir, base);
  QEL_LOG_INFO(qel::log::core(),
               "native-render snapshot: {} ({} frames of records, meta_ok={} snap_ok={})", base,
               snapshot().snap.collected.size(), meta_ok, snap_ok);
  snapshot().snap.collected.clear();
  // Set whether or not the files could be written, so the mesh-count trigger does not arm again in
  // this run.
  snapshot().snap.written.store(true, std::memory_order_relaxed);
}

}  // namespace

fs::path GetSnapshotDir() {
  std::string dir = QEL_FLAG(sorvane_native_render_snapshot_dir).get();
  if (dir.empty()) dir = kDefaultSnapshotDir;
  return DiagnosticsPath(fs::path(dir));
}

bool IsGuestSnapshotWritten() { return snapshot().snap.written.load(std::memory_order_relaxed); }

// Puts back the settings saved when the sweep started, so it belongs to a running sweep. It also
// turns the cvar off, since a cvar left on would arm the next sweep from kIdle.
void RestorePostSweep() {
  QEL_FLAG(sorvane_native_render_scene_bloom).store(snapshot().snap.saved_bloom);
  QEL_FLAG(sorvane_native_render_scene_shafts).store(snapshot().snap.saved_shafts);
  QEL_FLAG(sorvane_native_render_scene_haze).store(snapshot().snap.saved_haze);
  QEL_FLAG(sorvane_native_render_scene_hdr_debug).store(snapshot().snap.saved_hdr_debug);
  QEL_FLAG(sorvane_native_render_post_sweep).store(false);
  snapshot().snap.sweep = SweepState::kIdle;
}

// Call once per frame from the frame-end thread. When a frame is kept its events are moved out and
// the vector comes back empty; otherwise the vector is untouched. membase is used only on the
// frame that completes a snapshot.
void OnCaptureFrameEnd(std::uint8_t* membase, std::uint64_t frame,
                       std::vector<FrameEvent>& events) {
  // Taken before the events can be moved away. It counts all events in the vector, whatever their
  // kind.
  const std::size_t meshes = events.size();
  // Arms itself once per run, on the first frame that draws enough meshes.
  const std::int32_t min_meshes = QEL_FLAG(sorvane_native_render_snapshot_min_meshes);
  // A snapshot from any trigger sets `written`, so one made by hotkey also uses up this automatic
  // one.
  if (!snapshot().snap.written.load(std::memory_order_relaxed) && !snapshot().snap.armed && min_meshes > 0 &&
      meshes >= static_cast<std::size_t>(min_meshes)) {
    Arm(QEL_FLAG(sorvane_native_render_snapshot_stride));
    QEL_LOG_INFO(qel::log::core(), "native-render snapshot: armed at frame {} ({} meshes)", frame,
                 meshes);
  }
  // The capture hotkeys and pad combination.
  const bool hotkeys = QEL_FLAG(sorvane_native_render_capture_hotkeys);
  // Snapshot hotkeys are ignored while a collection runs. F11 is read separately below, so that
  // its latch keeps following the key.
  if (hotkeys && !snapshot().snap.armed) PollKeysAndPad(frame, meshes);
  const bool f11 = hotkeys && KeyDown(kKeyF11);
  // The F11 A/B capture and the post-effect sweep run over many frames,
  // advanced here once per frame.
  RunAbCapture(frame, f11);
  // Both run before the armed check, so they advance during a collection, and a snapshot armed by
  // the A/B capture counts this frame as its first.
  RunPostSweep(frame, meshes);
  if (!snapshot().snap.armed) {
    // The trigger file is watched while the hotkeys are on.
    if (hotkeys) CheckTriggerFile(frame, meshes);
    // The photo compose trace arms once, when the photo card comes up.
    if (!snapshot().snap.armed && QEL_FLAG(sorvane_native_render_photo_compose_trace) &&
        !snapshot().snap.photo_trace_done && IsGameplayFresh()) {
      snapshot().snap.photo_trace_done = true;
      // The frame count and stride are read again below on each call, so these values govern the
      // whole trace: 360 consecutive frames, starting with this one.
      QEL_FLAG(sorvane_native_render_snapshot_frames).store(kPhotoTraceFrames);
      QEL_FLAG(sorvane_native_render_snapshot_stride).store(1);
      QEL_FLAG(sorvane_native_render_snapshot_all_draws).store(true);
      Arm(1);
      QEL_LOG_INFO(qel::log::core(),
                   "native-render snapshot: photo display card up - compose trace armed at frame "
                   "{} (360 frames, all draws; snapshot cvars stay changed for this session)",
                   frame);
    }
    if (!snapshot().snap.armed) return;
  }
  // Every stride-th frame's events are kept (every other one for a single
  // shot) until enough are held for the snapshot.
  ++snapshot().snap.frames_seen;
  const std::int32_t stride = QEL_FLAG(sorvane_native_render_snapshot_stride);
  // A single shot skips the arming frame (count 1) and keeps the next one (count 2). At stride 1 a
  // normal collection keeps the arming frame itself. The lower bound of 1 rules out a division by
  // zero.
  const std::uint64_t every = snapshot().snap.single ? 2 : static_cast<std::uint64_t>(std::max(1, stride));
  if (snapshot().snap.frames_seen % every != 0) return;
  snapshot().snap.collected.push_back({frame, std::move(events)});
  // A moved-from vector has unspecified contents, so it is cleared before the caller uses it
  // again.
  events.clear();
  const std::size_t wanted = snapshot().snap.single
                                 ? 1
                                 : static_cast<std::size_t>(std::max(
                                       1, QEL_FLAG(sorvane_native_render_snapshot_frames).load()));
  if (snapshot().snap.collected.size() >= wanted) WriteSnapshot(membase);
}

// The release store pairs with the acquire load in Screenshot, so whatever the caller set up
// before installing the taker is visible to the thread that calls it. Null turns screenshots off.
void SetScreenshotTaker(ScreenshotTaker taker) {
  host_hooks().screenshot_taker.store(taker, std::memory_order_release);
}

// Null brings back the real keyboard reader, so KeyDown can call the pointer without a check.
void SetHostKeyReaderForTesting(bool (*is_down)(std::uint32_t virtual_key)) {
  host_hooks().key_reader.store(is_down ? is_down : &DefaultKeyReader, std::memory_order_relaxed);
}

// Replaces the sweep's test for a captured world scene; null brings back the check of the pass
// records.
void SetWorldSceneCapturedForTesting(bool (*captured)()) {
  world_scene().world_scene_captured.store(captured ? captured : &PostConstantsCaptured);
}

}  // namespace sorvane::native_scene
