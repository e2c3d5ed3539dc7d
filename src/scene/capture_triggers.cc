/*
 * Turns hotkeys, pad combinations, a trigger file, a mesh count and cvars into diagnostic
 * captures, and writes those captures to disk. OnCaptureFrameEnd runs once per frame: it lets
 * triggers arm a capture, advances the A/B and post-effect sequences, collects frame events and at
 * last calls WriteSnapshot for the metadata, guest memory and scene recording. The scene recording
 * is filled between BeginRecording and WriteRecording through a shared, mutex-guarded
 * RecordingState. Camera and bone signals are a separate path: samples gather in memory for a time
 * window, then a detached thread writes them under "logs". Most state lives in SceneState records,
 * and several hooks can be swapped by tests.
 */
#include "scene/native_diagnostics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "capture/capture_store.h"
#include "capture/demo_path.h"
#include "capture/draw_recording.h"
#include "capture/guarded_guest_read.h"
#include "capture/native_scene_settings.h"
#include "capture/post_effect_constants.h"
#include "capture/recording_state.h"
#include "capture/scene_switch.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/input/input_records.h"
#include "qel/input/input_system.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/ui/window.h"
#include "scene/scene_clock.h"
#include "scene/scene_state_owner.h"

// Compared with the number of frame events, not with a count of distinct meshes. Once a snapshot
// has been written by any trigger in this run, this one no longer fires.
QEL_DEFINE_INT32(sorvane_native_render_snapshot_min_meshes, 0, "Sorvane",
                 "One-shot guest memory snapshot: trigger on the first frame with at least this "
                 "many RenderMesh submissions (0 = disabled)")
    .range(0, 100000);
// Counts kept frames, not elapsed ones: 4 frames at a stride of 12 span 48 frames. A single-shot
// capture ignores it and keeps one.
QEL_DEFINE_INT32(sorvane_native_render_snapshot_frames, 4, "Sorvane",
                 "Number of frames of RenderMesh records to collect before writing the snapshot")
    .range(1, 600);
QEL_DEFINE_BOOL(sorvane_native_render_photo_compose_trace, false, "Sorvane",
                "Auto-capture an F10-style diagnostic recording (all draws, ~360 frames + memory "
                "snapshot) the first time a photo display card comes up in a session. Captures "
                "the game's one-shot framed-card compose pass: its draws, source textures (frame "
                "art / logo / caption) and geometry, for offline analysis. Writes ~100 MB into "
                "native_render_snapshots once per session.");
// Read on two paths that must agree: Arm passes it to the scene recording, and OnCaptureFrameEnd
// uses it to pick the frames whose events are kept. A single-shot capture ignores it.
QEL_DEFINE_INT32(sorvane_native_render_snapshot_stride, 1, "Sorvane",
                 "Record every Nth frame while collecting (long viewer recordings: e.g. 12 = ~12 "
                 "recorded frames/sec at 144fps)")
    .range(1, 32);
// RestorePostSweep sets this back to false at the end. Clearing it by hand during a sweep cancels
// the sweep and puts the saved values back.
QEL_DEFINE_BOOL(sorvane_native_render_post_sweep, false, "Sorvane",
                "One-shot HDR post-effect comparison sweep: once gameplay is on screen, steps "
                "through baseline (bloom/shafts/haze off), each effect alone, everything on, and "
                "the hdr_debug views (shaft plane / haze term / sky gate), settling between steps "
                "and writing one tagged screenshot per step (shot_<ts>_sweep_<step>.png), then "
                "restores the previous cvar values and turns itself off. Arm via config for a "
                "hands-off capture run, or from the debug dialog mid-session.");
// A relative path is resolved under the diagnostics root, an absolute one is used unchanged, and
// an empty one falls back to kDefaultSnapshotDir.
QEL_DEFINE_STRING(sorvane_native_render_snapshot_dir, "native_render_snapshots", "Sorvane",
                  "Directory for native-render guest memory snapshots and metadata");
// Gates the key and pad polling and the trigger file. An A/B capture already under way still runs
// to its end after this is turned off, because its later states depend on frame numbers and not on
// the key.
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

// Handed out by SyntheticPanMutex because the accessors and SyntheticPanView take no lock
// themselves. Code that touches the basis while another thread may write it has to hold this.
std::mutex synthetic_pan_mutex;
SyntheticPanBasis synthetic_pan_basis;  // guarded by synthetic_pan_mutex

constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr float kDegreesPerRadian = 57.29578f;

// Changing either constant changes the identity hashes, so values kept from before would no longer
// match.
constexpr std::uint64_t kIdentityHashBasis = 0x14650FB0739D0383ull;
constexpr std::uint64_t kIdentityHashPrime = 0x100000001B3ull;

}  // namespace

std::mutex& SyntheticPanMutex() { return synthetic_pan_mutex; }

// Returns the shared object itself, not a copy, so the caller must hold SyntheticPanMutex for as
// long as it uses the reference.
SyntheticPanBasis& GetSyntheticPanBasis() { return synthetic_pan_basis; }

// Folds a steadily growing x into a back-and-forth sweep between -amplitude and +amplitude, with a
// slope of 1 or -1 and a period of four amplitudes. With amplitude 10, x = 5 gives 5, 15 gives 5,
// 25 gives -5 and 35 gives -5.
double TriangleWave(double x, double amplitude) {
  // Written as a negated comparison so that NaN is caught along with zero and negative amplitudes.
  // Such a call gets x back unfolded, and fmod never sees a zero period.
  if (!(amplitude > 0.0)) return x;
  const double period = 4.0 * amplitude;
  double r = std::fmod(x, period);
  // fmod keeps the sign of x, so a negative remainder is moved up one period: with amplitude 10, x
  // = -5 becomes 35, and the last branch returns -5.
  if (r < 0.0) r += period;
  if (r < amplitude) return r;
  if (r < 3.0 * amplitude) return 2.0 * amplitude - r;
  return r - period;
}

// Builds a row-vector view matrix by turning the basis rows right and forward about up. At yaw 0
// the upper 3x3 part is the basis itself; at 90 degrees row 0 becomes -forward and row 2 becomes
// right. The basis is read without a lock, so the caller holds SyntheticPanMutex.
void SyntheticPanView(double yaw_deg, float (&out)[16]) {
  const double theta = yaw_deg * kRadiansPerDegree;
  const float c = static_cast<float>(std::cos(theta));
  const float s = static_cast<float>(std::sin(theta));
  const SyntheticPanBasis& basis = synthetic_pan_basis;
  for (int j = 0; j < 3; ++j) {
    out[j] = basis.right[j] * c - basis.forward[j] * s;
    out[4 + j] = basis.up[j];
    out[8 + j] = basis.right[j] * s + basis.forward[j] * c;
  }
  out[3] = out[7] = out[11] = 0.0f;
  // The translation is the negated point multiplied by the finished rotation, so basis.point
  // always lands on the view-space origin and the pan turns around it. The rotation rows above
  // must therefore be filled in first.
  const float* p = basis.point;
  for (int j = 0; j < 3; ++j)
    out[12 + j] = -(p[0] * out[j] + p[1] * out[4 + j] + p[2] * out[8 + j]);
  out[15] = 1.0f;
}

// Reads the yaw from the third column of rows 0 and 2, so translation has no effect. For a
// SyntheticPanView matrix with an identity basis, yaw 30 gives view[2] = -0.5 and view[10] =
// 0.866, hence -30. The result wraps at 180 degrees, which matters when successive values are
// subtracted.
float ViewYawDegrees(const float (&view)[16]) {
  return std::atan2(view[2], view[10]) * kDegreesPerRadian;
}

// Identifies an item by its mesh, its two buffer objects and its world translation. The
// translation goes in as raw bits, so the smallest movement gives another hash, and 0.0 differs
// from -0.0. Rotation and scale do not take part.
std::uint64_t ItemIdentityHash(const DrawItem& item) {
  const std::uint32_t values[6] = {item.mesh,
                                   item.vb_obj,
                                   item.ib_obj,
                                   std::bit_cast<std::uint32_t>(item.world[12]),
                                   std::bit_cast<std::uint32_t>(item.world[13]),
                                   std::bit_cast<std::uint32_t>(item.world[14])};
  std::uint64_t h = kIdentityHashBasis;
  // Mixes in one 32-bit word at a time and relies on unsigned wrap-around. The order of the values
  // is part of the result.
  for (std::uint32_t value : values) h = (h ^ value) * kIdentityHashPrime;
  return h;
}

// ===== Shared pieces: the root folder, files, seams.

namespace {

// The path needs a mutex because it is read both by the frame-end code and by the detached signal
// writers, through UnderRoot.
struct RootRecord {
  std::mutex mutex;
  fs::path for_testing;  // guarded by mutex
};
RootRecord& root_record() { return SceneState::Record<RootRecord>(); }

// Snapshots and signal files go where the player started the program from,
// not beside the program: a run from a build folder or an installed copy
// keeps its diagnostics with the session that made them.
fs::path DiagnosticsRoot() {
  {
    std::lock_guard lock(root_record().mutex);
    if (!root_record().for_testing.empty()) return root_record().for_testing;
  }
  // The error_code overload keeps an unresolvable working folder from throwing into the frame-end
  // path.
  std::error_code error;
  fs::path working = fs::current_path(error);
  if (error) {
    QEL_LOG_WARN(qel::log::core(), "native-scene: the working folder cannot be resolved ({})",
                 error.message());
    // An empty root leaves the path relative: joined with "logs" it is just "logs".
    return {};
  }
  return working;
}

fs::path UnderRoot(const fs::path& path) {
  return path.is_absolute() ? path : DiagnosticsRoot() / path;
}

bool DefaultKeyReader(std::uint32_t key) {
  return qel::ui::IsHostKeyDown(static_cast<qel::ui::VirtualKey>(key));
}
// key_reader is called without a null check. That holds because it starts at the default and its
// setter replaces null with the default. screenshot_taker may be null, which means screenshots are
// skipped.
struct HostHooks {
  std::atomic<bool (*)(std::uint32_t)> key_reader{&DefaultKeyReader};
  std::atomic<ScreenshotTaker> screenshot_taker{nullptr};
};
HostHooks& host_hooks() { return SceneState::Record<HostHooks>(); }

// The pointer is loaded once and that copy is both tested and called, so a change to null in
// between cannot cause a null call. Some callers pass the c_str of a temporary string, so the tag
// is valid only until the taker returns.
void Screenshot(const char* tag) {
  if (ScreenshotTaker taker = host_hooks().screenshot_taker.load(std::memory_order_acquire)) taker(tag);
}

bool KeyDown(std::uint32_t key) { return host_hooks().key_reader.load(std::memory_order_relaxed)(key); }

// Seconds since 1970-01-01 UTC: the names of snapshots and signal files.
long long SystemUnixSeconds() { return static_cast<long long>(std::time(nullptr)); }
// Supplies the seconds used in snapshot and signal file names. Like the key reader, the pointer is
// called unchecked, and SetWallClockForTesting keeps it from being null.
struct WallClock {
  std::atomic<long long (*)()> unix_seconds{&SystemUnixSeconds};
};
WallClock& wall_clock() { return SceneState::Record<WallClock>(); }
long long UnixSeconds() { return wall_clock().unix_seconds.load(std::memory_order_relaxed)(); }

// "hhmmss" in local time. Only the frame-end thread asks.
std::string LocalTimeTag() {
  const std::time_t now = std::time(nullptr);
  // localtime returns a pointer to storage shared across the process, which is why the one-thread
  // rule above matters. If it fails, the tag stays "000000".
  const std::tm* local = std::localtime(&now);
  char text[16] = "000000";
  if (local)
    std::snprintf(text, sizeof(text), "%02d%02d%02d", local->tm_hour, local->tm_min, local->tm_sec);
  return text;
}

}  // namespace

// The release store pairs with the acquire load in Screenshot, so whatever the taker relies on
// must be set up before this call. Null turns screenshots off.
void SetScreenshotTaker(ScreenshotTaker taker) {
  host_hooks().screenshot_taker.store(taker, std::memory_order_release);
}

// Null puts the real key reader back rather than clearing the hook.
void SetHostKeyReaderForTesting(bool (*is_down)(std::uint32_t virtual_key)) {
  host_hooks().key_reader.store(is_down ? is_down : &DefaultKeyReader, std::memory_order_relaxed);
}

void SetWallClockForTesting(long long (*seconds)()) {
  wall_clock().unix_seconds.store(seconds ? seconds : &SystemUnixSeconds, std::memory_order_relaxed);
}

std::filesystem::path DiagnosticsPath(const std::filesystem::path& path) { return UnderRoot(path); }

// An empty path ends the override, and DiagnosticsRoot goes back to the working folder.
void SetDiagnosticsRootForTesting(const fs::path& root) {
  std::lock_guard lock(root_record().mutex);
  root_record().for_testing = root;
}

// ===== Scene recordings.

namespace {

// These arrays have no terminating zero, so they are written by their size and must not be used as
// C strings.
constexpr char kDrawsMagic[8] = {'V', 'N', 'T', 'D', 'R', 'A', 'W', '7'};
constexpr char kBuffersMagic[8] = {'V', 'N', 'T', 'B', 'U', 'F', 'S', '1'};
constexpr std::uint64_t kMiB = 1024 * 1024;

static_assert(std::endian::native == std::endian::little,
              "records and files are written as host little-endian images");

// Copies the value's memory image, which is little-endian only because of the assertion above. T
// must be trivially copyable and of fixed width, since its size becomes part of the file format.
template <typename T> void PutLittle(std::string& out, T value) {
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// Emits the value as a quoted string of lower-case hex digits without a prefix: key "mesh" with
// 0x1A2B gives "mesh":"1a2b". The buffer holds keys of up to 18 characters with a full 64-bit
// value; snprintf would cut a longer one short and break the JSON.
void AppendHex(std::string& out, const char* key, std::uint64_t value) {
  char text[40];
  std::snprintf(text, sizeof(text), "\"%s\":\"%llx\"", key, static_cast<unsigned long long>(value));
  out += text;
}

// Emits a bare JSON number. With the 20 digits of the largest 64-bit value, there is room for a
// key of up to 24 characters.
void AppendDecimal(std::string& out, const char* key, std::uint64_t value) {
  char text[48];
  std::snprintf(text, sizeof(text), "\"%s\":%llu", key, static_cast<unsigned long long>(value));
  out += text;
}

// %g keeps six significant digits, so the text is rounded: 1234.5678 is written as 1234.57.
void AppendFloat(std::string& out, float value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%g", static_cast<double>(value));
  out += text;
}

void AppendFloats(std::string& out, const float* values, std::size_t count) {
  out += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    AppendFloat(out, values[i]);
  }
  out += ']';
}

// Writes `bytes` to `path` (replacing it); false, after an error line
// naming the file, when it cannot be opened or written.
bool WriteWholeFile(const fs::path& path, const std::string& bytes, const char* what) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing before the last test flushes the buffered bytes, so a disk that fills up at the end is
  // reported as a failure too.
  if (out) out.close();
  if (!out) {
    QEL_LOG_ERROR(qel::log::core(), "{}: cannot write {}", what, path.string());
    return false;
  }
  return true;
}

// The caller holds r.mutex. The byte total is reset together with the buffers, since it is the
// figure checked against kMaxRecordedBytes.
void ClearCollections(RecordingState& r) {
  r.draws.clear();
  r.frames.clear();
  r.buffers.clear();
  r.mesh_buffer_keys.clear();
  r.surface_buffer_index.clear();
  r.pending_ranges.clear();
  r.total_bytes = 0;
}

}  // namespace

// Starts a fresh recording and throws away what an earlier one had collected but not written. A
// stride below 1 is taken as 1.
void BeginRecording(std::int32_t stride) {
  RecordingState& r = GetRecordingState();
  std::lock_guard lock(r.mutex);
  ClearCollections(r);
  r.frame_counter = 0;
  r.recorded_frame = 0;
  r.stride = stride < 1 ? 1u : static_cast<std::uint32_t>(stride);
  // Set last and with release order, so a thread that sees active as true through its acquire load
  // also sees the cleared collections and the new stride.
  r.active.store(true, std::memory_order_release);
}

// Builds one JSON object in a string and hands it to the stream in a single write. It adds no
// comma or newline, because WriteRecording places those between items and at the end of the
// frame's line. Addresses and handles are hex strings; counts and flags are numbers.
void WriteDrawJson(std::ostream& out, const DrawItem& item) {
  std::string text;
  text.reserve(512 + 16 * item.bones.size());
  text += '{';
  AppendHex(text, "mesh", item.mesh);
  text += ',';
  AppendHex(text, "ib_obj", item.ib_obj);
  text += ',';
  AppendHex(text, "vb_obj", item.vb_obj);
  text += ',';
  AppendHex(text, "vb_addr", item.vb_addr);
  text += ',';
  AppendHex(text, "ib_addr", item.ib_addr);
  text += ',';
  AppendHex(text, "diffuse", item.diffuse);
  text += ',';
  AppendHex(text, "diffuse_fetch", item.diffuse_fetch[1]);
  text += ',';
  AppendHex(text, "lightmap", item.lightmap);
  text += ',';
  AppendHex(text, "macro", item.macro);
  text += ',';
  AppendHex(text, "decal_art", item.decal_art);
  text += ',';
  AppendHex(text, "decal_fetch", item.decal_fetch[1]);
  text += ',';
  AppendHex(text, "fp", item.fp);
  const std::pair<const char*, std::uint64_t> numbers[] = {
      {"vb_bytes", item.vb_bytes}, {"ib_count", item.ib_count},       {"stride", item.stride},
      {"pos_fmt", item.pos_fmt},   {"pos_off", item.pos_off},         {"bw_off", item.bw_off},
      {"bi_off", item.bi_off},     {"skinned", item.skinned},         {"pending", item.pending},
      {"decal", item.decal},       {"transparent", item.transparent}, {"selected", item.selected},
  };
  for (const auto& [key, value] : numbers) {
    text += ',';
    AppendDecimal(text, key, value);
  }
  text += ',';
  AppendHex(text, "ctx", item.ctx);
  const std::pair<const char*, std::uint64_t> flags[] = {
      {"dbg_src", item.dbg_src}, {"ropa", item.ropa},         {"fam", item.fam},
      {"caster", item.caster},   {"retained", item.retained},
  };
  for (const auto& [key, value] : flags) {
    text += ',';
    AppendDecimal(text, key, value);
  }
  text += ",\"world\":";
  AppendFloats(text, item.world, 16);
  text += ",\"draws\":[";
  for (std::size_t i = 0; i < item.draws.size(); ++i) {
    const DrawRange& d = item.draws[i];
    // The longest entry is a comma, two brackets, three commas and four ten-digit numbers, 46
    // characters in all, so 64 is enough.
    char entry[64];
    std::snprintf(entry, sizeof(entry), "%s[%u,%u,%u,%u]", i ? "," : "", d.prim, d.base_vertex,
                  d.first_index, d.index_count);
    text += entry;
  }
  text += "],\"bones\":";
  AppendFloats(text, item.bones.data(), item.bones.size());
  text += '}';
  out << text;
}

// Stops the recording and writes up to three files that share one base name. They are independent:
// if one fails, an error is logged and the others are still tried. The collections are emptied in
// either case, so a failed write cannot be repeated.
void WriteRecording(const fs::path& dir, const std::string& base) {
  RecordingState& r = GetRecordingState();
  // Cleared before the lock is taken, so recording calls that arrive from now on leave at once
  // instead of waiting behind the file writes, which run with the mutex held.
  r.active.store(false, std::memory_order_release);
  std::lock_guard lock(r.mutex);
  const fs::path base_path = dir / base;
  const std::string base_text = base_path.string();
  constexpr const char* kWhat = "native-scene: recording";

  std::string written;  // the suffixes written, "/"-joined
  auto note = [&](bool ok, const char* suffix) {
    if (!ok) return;
    if (!written.empty()) written += '/';
    written += suffix;
  };

  {
    // The draws file is the 8 magic bytes followed by raw DrawRecord images. The struct's layout
    // is therefore the file format: adding or moving a field changes what a reader must expect.
    std::string bytes(kDrawsMagic, sizeof(kDrawsMagic));
    bytes.reserve(sizeof(kDrawsMagic) + r.draws.size() * sizeof(DrawRecord));
    for (const auto& record : r.draws) {
      bytes.append(reinterpret_cast<const char*>(record.get()), sizeof(DrawRecord));
    }
    note(WriteWholeFile(base_text + ".draws.bin", bytes, kWhat), ".draws.bin");
  }
  {
    // One line per recorded frame, streamed rather than built whole in memory, since each frame
    // holds full copies of its item lists.
    std::ofstream out(base_text + ".scene.jsonl", std::ios::binary | std::ios::trunc);
    for (const RecordedFrame& f : r.frames) {
      if (!out) break;
      std::string head = "{";
      AppendDecimal(head, "generation", f.generation);
      head += ",\"cam\":";
      AppendFloats(head, f.cam, 3);
      head += ",\"view_proj\":";
      AppendFloats(head, f.view_proj, 16);
      head += ",\"dynitems\":[";
      out << head;
      for (std::size_t i = 0; i < f.dynitems.size(); ++i) {
        if (i) out << ',';
        WriteDrawJson(out, f.dynitems[i]);
      }
      out << "],\"items\":[";
      for (std::size_t i = 0; i < f.items.size(); ++i) {
        if (i) out << ',';
        WriteDrawJson(out, f.items[i]);
      }
      out << "]}\n";
    }
    if (out) out.close();
    if (!out) {
      QEL_LOG_ERROR(qel::log::core(), "{}: cannot write {}.scene.jsonl", kWhat, base_text);
    }
    note(bool(out), ".scene.jsonl");
  }
  {
    // After the magic, each buffer is two addresses, the tag and two 32-bit sizes, then the bytes
    // of first and second back to back. No count is stored, so a reader goes on to the end of the
    // file. Buffers from CopyRecordingPendingRanges have an empty second part.
    std::ofstream out(base_text + ".buffers.bin", std::ios::binary | std::ios::trunc);
    if (out) out.write(kBuffersMagic, sizeof(kBuffersMagic));
    for (const RecordedBuffer& b : r.buffers) {
      if (!out) break;
      std::string head;
      PutLittle(head, b.first_address);
      PutLittle(head, b.second_address);
      PutLittle(head, b.tag);
      PutLittle(head, static_cast<std::uint32_t>(b.first.size()));
      PutLittle(head, static_cast<std::uint32_t>(b.second.size()));
      out.write(head.data(), static_cast<std::streamsize>(head.size()));
      out.write(reinterpret_cast<const char*>(b.first.data()),
                static_cast<std::streamsize>(b.first.size()));
      out.write(reinterpret_cast<const char*>(b.second.data()),
                static_cast<std::streamsize>(b.second.size()));
    }
    if (out) out.close();
    if (!out) {
      QEL_LOG_ERROR(qel::log::core(), "{}: cannot write {}.buffers.bin", kWhat, base_text);
    }
    note(bool(out), ".buffers.bin");
  }

  // The joined suffixes show in the log which files succeeded, for example
  // base.draws.bin/.scene.jsonl when only the buffers failed.
  if (written.empty()) {
    QEL_LOG_ERROR(qel::log::core(),
                  "native-scene: recording not written ({} draws, {} frames, {} buffers {} MiB) "
                  "-> {}",
                  r.draws.size(), r.frames.size(), r.buffers.size(), r.total_bytes / kMiB,
                  base_text);
  } else {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: recording written ({} draws, {} frames, {} buffers {} MiB) -> {}{}",
                 r.draws.size(), r.frames.size(), r.buffers.size(), r.total_bytes / kMiB, base_text,
                 written);
  }
  // Done after the log lines, which still read the counts from these collections.
  ClearCollections(r);
}

// Copies the guest memory of queued ranges into the recording and links each copy to its draw. The
// queue is emptied at the end, so a range that was skipped is not tried again and its draw keeps
// the first_buffer value it had.
void CopyRecordingPendingRanges(const std::uint8_t* base) {
  RecordingState& r = GetRecordingState();
  if (!r.active.load(std::memory_order_acquire)) return;
  std::lock_guard lock(r.mutex);
  qel::memory::Memory* memory = RecordingMemory();
  for (const PendingRange& range : r.pending_ranges) {
    if (range.draw_index >= r.draws.size()) continue;
    // Skips this range instead of stopping, because a smaller one later in the queue may still fit
    // under the limit.
    if (r.total_bytes + range.size > kMaxRecordedBytes) continue;
    if (memory == nullptr || !GuestRangeReadable(*memory, range.address, range.size)) continue;
    DrawRecord& record = *r.draws[range.draw_index];
    RecordedBuffer buffer;
    buffer.first_address = range.address;
    // The recorded frame goes in the upper half and the guest address in the lower: frame 3 at
    // 0x40001000 gives 0x0000000340001000. The same address copied in two frames thus gets two
    // tags.
    buffer.tag = (std::uint64_t{record.frame} << 32) | range.address;
    buffer.first.resize(range.size);
    if (!ReadGuestBytes(base, range.address, buffer.first.data(), range.size)) continue;
    // The index is taken before push_back, so it is the position the new buffer is about to fill:
    // 0 for the first one.
    record.first_buffer = static_cast<std::int32_t>(r.buffers.size());
    r.total_bytes += range.size;
    r.buffers.push_back(std::move(buffer));
  }
  r.pending_ranges.clear();
}

// Called once per frame while recording. It keeps a full copy of the camera and both item lists,
// because the text is produced only later, in WriteRecording.
void AdvanceRecordingFrame(std::uint64_t generation, const float (&view_proj)[16],
                           const float (&cam)[3], const std::vector<DrawItem>& dynitems,
                           const std::vector<DrawItem>& items) {
  RecordingState& r = GetRecordingState();
  if (!r.active.load(std::memory_order_acquire)) return;
  std::lock_guard lock(r.mutex);
  ++r.frame_counter;
  const std::uint64_t stride = r.stride == 0 ? 1 : r.stride;
  // The counter goes up before this test, so a stride of 3 keeps frames 3, 6 and 9 after the
  // start, not the first one.
  if (r.frame_counter % stride != 0) return;
  RecordedFrame frame;
  frame.generation = generation;
  std::memcpy(frame.view_proj, view_proj, sizeof(frame.view_proj));
  std::memcpy(frame.cam, cam, sizeof(frame.cam));
  frame.dynitems = dynitems;
  frame.items = items;
  r.frames.push_back(std::move(frame));
  // Counts kept frames only, while frame_counter also counts those the stride skipped.
  ++r.recorded_frame;
}

// ===== Capture triggers and the guest memory snapshot.

namespace {

constexpr std::uint32_t kKeyF8 = 0x77;
constexpr std::uint32_t kKeyF9 = 0x78;
constexpr std::uint32_t kKeyF10 = 0x79;
constexpr std::uint32_t kKeyF11 = 0x7A;
constexpr std::uint16_t kPadRightShoulder = 0x0200;
constexpr std::uint16_t kPadA = 0x1000;
constexpr std::uint16_t kPadX = 0x4000;
// While no pad answers, the pad is asked only on every 240th poll, so a newly connected one may
// take that long to be noticed.
constexpr std::uint32_t kAbsentPadPollCalls = 240;
constexpr std::uint64_t kAbFrames = 60;
// These must be consecutive frames: a single frame that fails the test in RunPostSweep starts the
// count again from zero.
constexpr std::uint32_t kSweepQualifyingFrames = 240;
constexpr std::size_t kSweepMinMeshes = 300;
// A step's cvars are in force for 48 frames before its screenshot and for 12 more after it. The
// second wait keeps the next step's values from being set right after the screenshot request.
constexpr std::uint64_t kSweepSettleFrames = 48;
constexpr std::uint64_t kSweepShotFrames = 12;
constexpr std::uint64_t kTriggerFileFrames = 32;
constexpr std::int32_t kPhotoTraceFrames = 360;
constexpr const char* kDefaultSnapshotDir = "native_render_snapshots";

struct CollectedFrame {
  std::uint64_t frame = 0;
  std::vector<FrameEvent> events;
};

struct PostSweepStep {
  const char* name;
  bool bloom, shafts, haze;
  std::int32_t hdr_debug;
};
// Steps run in table order, and the name becomes the end of the screenshot tag. New entries are
// picked up by kSweepStepCount without further changes.
constexpr PostSweepStep kSweepSteps[] = {
    {"base", false, false, false, 0},      {"bloom", true, false, false, 0},
    {"shafts", false, true, false, 0},     {"haze", false, false, true, 0},
    {"all", true, true, true, 0},          {"dbg_shaftplane", true, true, true, 4},
    {"dbg_hazeterm", true, true, true, 5},
};
constexpr int kSweepStepCount = static_cast<int>(std::size(kSweepSteps));

enum class SweepState { kIdle, kArmed, kRunning };

// Touched only by the frame-end thread; `written` is also read by the
// frame-end hook's frame line, on that thread.
struct SnapshotState {
  // Never goes back to false, which is what limits the mesh-count trigger to one capture per run.
  std::atomic<bool> written{false};
  bool armed = false;
  // Marks a one-frame capture. WriteSnapshot clears it, so that a later Arm collects the
  // configured number of frames again.
  bool single = false;
  std::uint64_t frames_seen = 0;
  std::vector<CollectedFrame> collected;
  // The key states seen at the last poll. They turn a held key into one event.
  bool f8 = false, f9 = false, f10 = false, f11 = false;
  bool pad_disconnected = false;
  std::uint32_t pad_poll_counter = 0;
  bool rbx = false, rba = false;
  // 0 is idle, 1 waits for the native screenshot, 2 for the emulated one and 3 for the final
  // single-frame capture. ab_next is the frame at which the current wait ends.
  int ab_state = 0;
  std::uint64_t ab_next = 0;
  std::string ab_tag;
  SweepState sweep = SweepState::kIdle;
  std::uint32_t sweep_qualifying = 0;
  int sweep_step = 0;
  bool sweep_shot = false;
  std::uint64_t sweep_next = 0;
  std::string sweep_tag;
  // Holds the user's settings from the start of a sweep until RestorePostSweep. They have meaning
  // only once a sweep has started running.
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
  // A captured_ns below zero means that the pass holds no capture yet; zero counts as a valid
  // time.
  for (int pass = 0; pass < kPfxPassCount; ++pass) {
    if (PfxConstants(pass).captured_ns >= 0) return true;
  }
  return false;
}
struct WorldSceneProbe {
  std::atomic<bool (*)()> world_scene_captured{&PostConstantsCaptured};
};
WorldSceneProbe& world_scene() { return SceneState::Record<WorldSceneProbe>(); }

// Starts a multi-frame capture together with its scene recording. It resets neither collected nor
// single, because WriteSnapshot does that, so it relies on the previous capture having been
// written out.
void Arm(std::int32_t stride) {
  snapshot().snap.armed = true;
  snapshot().snap.frames_seen = 0;
  BeginRecording(stride);
}

// The snapshot is written at the end of the frame after the one that armed it. The arming frame
// counts as 1 and is skipped by the every-second-frame rule, so the frame that is kept was
// recorded from its start.
void ArmSingle() {
  snapshot().snap.armed = true;
  snapshot().snap.single = true;
  snapshot().snap.frames_seen = 0;
  BeginRecording(1);
}

// Sets all four values on each step, so no step depends on what the one before it left behind.
void ApplySweepStep(const PostSweepStep& step) {
  QEL_FLAG(sorvane_native_render_scene_bloom).store(step.bloom);
  QEL_FLAG(sorvane_native_render_scene_shafts).store(step.shafts);
  QEL_FLAG(sorvane_native_render_scene_haze).store(step.haze);
  QEL_FLAG(sorvane_native_render_scene_hdr_debug).store(step.hdr_debug);
}

// Called only with the hotkeys on and no capture armed, so a key press cannot restart a capture
// that is still collecting.
void PollKeysAndPad(std::uint64_t frame, std::size_t meshes) {
  // Fires on the change from up to down and remembers the state. F9 held for 100 polls arms once,
  // and if it is still held when the capture ends it does not arm again until it has been
  // released.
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
    // A pad that answered last time is read on each call; a missing one is read only when the
    // counter reaches the limit.
    poll = ++snapshot().snap.pad_poll_counter >= kAbsentPadPollCalls;
  }
  if (!poll) return;
  snapshot().snap.pad_poll_counter = 0;
  qel::input::X_INPUT_GAMEPAD pad{};
  qel::input::InputSystem* input = demo_path::CurrentInputSystem();
  // Having no input system is treated like having no pad. Both latches are cleared, so a
  // combination already held when the pad comes back counts as a new press.
  if (input == nullptr || !input->GetUiGamepadState(&pad)) {
    snapshot().snap.pad_disconnected = true;
    snapshot().snap.rbx = snapshot().snap.rba = false;
    return;
  }
  snapshot().snap.pad_disconnected = false;
  const std::uint16_t buttons = pad.buttons;
  // Both bits must be set and other buttons are ignored: right shoulder and X give 0x4200, while X
  // alone gives 0x4000 and does not match.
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

// Takes the same view with the native scene on, then off, then arms a single-frame capture. F11 at
// frame 1000 gives the native screenshot at 1060, the emulated one at 1120 and the capture at 1180
// or later.
void RunAbCapture(std::uint64_t frame, bool f11_down) {
  switch (snapshot().snap.ab_state) {
    case 0:
      if (f11_down && !snapshot().snap.f11 && !snapshot().snap.armed) {
        snapshot().snap.ab_tag = LocalTimeTag();
        // The two later toggles switch the scene off and on again, so the sequence has to begin
        // with it on for the tags to match the pictures.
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
      // Waits past its time if another capture is armed, since arming now would discard that
      // capture's scene recording.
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
  // Updated in each state, so an F11 press during the sequence is used up and does not start
  // another one afterwards.
  snapshot().snap.f11 = f11_down;
}

// Advances the sweep by at most one transition per frame. Each step takes 48 frames to settle and
// 12 after its screenshot, so the seven steps run for 420 frames from the start to the restore
// when it is called on consecutive frames.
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
      // Nothing has been saved or changed yet in this state, so going back to idle is enough and
      // the effect cvars must not be restored.
      if (!on) {
        snapshot().snap.sweep = SweepState::kIdle;
        return;
      }
      if (meshes >= kSweepMinMeshes && world_scene().world_scene_captured.load(std::memory_order_relaxed)()) {
        ++snapshot().snap.sweep_qualifying;
      } else {
        snapshot().snap.sweep_qualifying = 0;
      }
      if (snapshot().snap.sweep_qualifying >= kSweepQualifyingFrames) {
        // The settings are saved before ApplySweepStep overwrites them. In the other order, the
        // restore would bring back the values of step 0.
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
      if (!on) {
        RestorePostSweep();
        QEL_LOG_INFO(qel::log::core(), "native-render post sweep: cancelled, cvars restored");
        return;
      }
      // Each step has two phases: until sweep_shot is set, sweep_next is the screenshot's frame;
      // after that it is the frame on which the next step begins.
      if (!snapshot().snap.sweep_shot) {
        if (frame >= snapshot().snap.sweep_next) {
          const std::string tag = snapshot().snap.sweep_tag + "_sweep_" + kSweepSteps[snapshot().snap.sweep_step].name;
          Screenshot(tag.c_str());
          QEL_LOG_INFO(qel::log::core(), "native-render post sweep: captured {} ({}/{})", tag,
                       snapshot().snap.sweep_step + 1, kSweepStepCount);
          snapshot().snap.sweep_shot = true;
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
  // Looks at the disk only on every 32nd frame number, which spares the frame-end path a file
  // query per frame.
  if (frame % kTriggerFileFrames != 0) return;
  const fs::path trigger = GetSnapshotDir() / "trigger";
  std::error_code error;
  // exists also returns false when the query itself fails, so an unreadable folder counts as
  // having no trigger. Once the file is gone, a stuck trigger is forgotten and a new file works
  // again.
  if (!fs::exists(trigger, error)) {
    snapshot().snap.trigger_stuck = false;
    return;
  }
  if (snapshot().snap.trigger_stuck) return;
  // The file is deleted before anything is armed, so one file gives one capture. remove also
  // returns false without an error when the file has vanished in the meantime, which is why the
  // log has its own "not removed" text.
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

// Always eight upper-case digits: 0x1A2B becomes 00001A2B.
std::string Hex8(std::uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof(text), "%08X", value);
  return text;
}

// Describes the record layout to readers of the file, so its field order and kind numbers must be
// changed together with WriteMetadata and the code that fills FrameEvent.
constexpr const char* kMetadataHeader =
    "{\"type\":\"header\",\"image_base\":\"0x82000000\",\"phys_mirror_note\":\"guest addr A -> "
    "file offset A, plus 0x1000 for A >= 0xE0000000\",\"record_fields\":[\"kind\",\"a\",\"b\","
    "\"c\"],\"kinds\":{\"0\":\"RenderMesh a=ctx b=vps c=dyn\",\"1\":\"SceneDrawList a=ctx "
    "b=list_offset c=view\",\"2\":\"WorldPathCapture a=ctx b=view c=dyn\",\"3\":\"QuadListDraw "
    "a=key c=dyn\"}}";

// Writes the header line and then one line per collected frame. The index is the frame number
// given to OnCaptureFrameEnd, so with a stride above 1 there are gaps between lines.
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
      line += '[' + std::to_string(e.kind) + ",\"" + Hex8(e.a) + "\",\"" + Hex8(e.b) + "\",\"" +
              Hex8(e.c) + "\"]";
    }
    line += "]}\n";
    out << line;
  }
  out.close();
  // A failed stream stays failed, so this one test also covers the writes made in the loop.
  return bool(out);
}

// File offsets are host offsets from the guest memory base: the guest
// address, plus 0x1000 at and above 0xE0000000, as translated code
// addresses that window.
constexpr std::uint64_t kPhysicalMirror = 0xE0000000;
constexpr std::uint64_t kPhysicalMirrorShift = 0x1000;
constexpr std::uint64_t kSpaceEnd = 0x100000000ull;
constexpr std::size_t kCopyChunk = 1 << 20;

// 0xDFFFFFFF stays as it is, while 0xE0000000 becomes 0xE0001000. Near the top the result goes
// beyond 32 bits, 0xFFFFFFFF giving 0x100000FFF, so it must not be narrowed.
std::uint64_t HostOffset(std::uint64_t guest) {
  return guest >= kPhysicalMirror ? guest + kPhysicalMirrorShift : guest;
}

// Walks the 4 GiB guest space in address order and copies each committed, accessible region. The
// file is 8 magic bytes, then for each region its host offset, length and data, and finally an end
// mark. Returns false when the file cannot be opened or written in full.
bool WriteMemorySnapshot(const std::uint8_t* membase, const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    QEL_LOG_ERROR(qel::log::core(), "native-render snapshot: cannot open {}", path.string());
    return false;
  }
  out.write("VNTGSNP1", 8);
  qel::memory::Memory* memory = RecordingMemory();
  std::uint64_t regions = 0, total = 0, unreadable = 0;
  std::vector<std::uint8_t> chunk(kCopyChunk);
  // Kept in 64 bits so that it can reach kSpaceEnd; a 32-bit address would wrap to 0 and the walk
  // would never end.
  std::uint64_t at = 0;
  while (memory != nullptr && at < kSpaceEnd && out) {
    qel::memory::BaseHeap* heap = memory->LookupHeap(static_cast<std::uint32_t>(at));
    if (heap == nullptr) {
      // No heap: the I/O window, or the end of the space. Not committed.
      std::uint64_t next = kSpaceEnd;
      // Moves to the next 1 MiB boundary and tries one address per MiB from there. From 0x7FC12345
      // the first probe is 0x7FD00000.
      for (std::uint64_t probe = (at | 0xFFFFF) + 1; probe < kSpaceEnd; probe += 0x100000) {
        if (memory->LookupHeap(static_cast<std::uint32_t>(probe))) {
          next = probe;
          break;
        }
      }
      at = next;
      continue;
    }
    qel::memory::HeapAllocationInfo info{};
    // A failed query or a region of size 0 gives no distance to move on by, so the walk stops here
    // instead of looping at the same address. The end mark is still written.
    if (!heap->QueryRegionInfo(static_cast<std::uint32_t>(at), &info) || info.region_size == 0) {
      break;
    }
    const std::uint64_t heap_end = std::uint64_t{heap->heap_base()} + heap->heap_size();
    // A region is cut at its heap's end, so the next round looks up whichever heap owns the
    // following address.
    const std::uint64_t length = std::min<std::uint64_t>(info.region_size, heap_end - at);
    const std::uint32_t last = static_cast<std::uint32_t>(at + length - 1);
    if (info.state == qel::memory::kPageStateCommitted &&
        heap->QueryRangeAccess(static_cast<std::uint32_t>(at), last) !=
            qel::memory::PageAccess::kNoAccess) {
      std::string head;
      PutLittle(head, HostOffset(at));
      // The length is on disk before the data is read. The loop below must therefore write exactly
      // that many bytes, which is why an unreadable chunk is replaced by zeros and not left out.
      PutLittle(head, length);
      out.write(head.data(), static_cast<std::streamsize>(head.size()));
      const std::uint8_t* source = membase + HostOffset(at);
      for (std::uint64_t done = 0; done < length && out; done += kCopyChunk) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, length - done));
        // Other guest threads keep running: a page freed meanwhile reads
        // as zeros rather than ending the process.
        if (!GuardedGuestRead(chunk.data(), source + done, n)) {
          std::memset(chunk.data(), 0, n);
          ++unreadable;
        }
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
      }
      ++regions;
      total += length;
    }
    at += length;
  }
  {
    std::string tail;
    // An offset with all bits set and a length of 0 marks the end, so a reader can tell a complete
    // file from one that was cut off.
    PutLittle(tail, ~std::uint64_t{0});
    PutLittle(tail, std::uint64_t{0});
    out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
  }
  out.close();
  if (!out) {
    QEL_LOG_ERROR(qel::log::core(), "native-render snapshot: write failed for {}", path.string());
    return false;
  }
  if (unreadable > 0) {
    QEL_LOG_WARN(qel::log::core(),
                 "native-render snapshot: {} chunks were freed while copied, written as zeros",
                 unreadable);
  }
  QEL_LOG_INFO(qel::log::core(), "native-render snapshot: {} regions, {} MiB -> {}", regions,
               total / kMiB, path.string());
  return true;
}

// Ends the armed capture and writes its files one after another on the calling thread, so the
// frame end waits for the disk. They share one base name, which ties the metadata, memory image
// and scene recording together.
void WriteSnapshot(const std::uint8_t* membase) {
  snapshot().snap.armed = false;
  snapshot().snap.single = false;
  const fs::path dir = GetSnapshotDir();
  std::error_code error;
  // An existing folder is not an error. If the folder cannot be created, the file writes that
  // follow fail and log it.
  fs::create_directories(dir, error);
  char base[40];
  std::snprintf(base, sizeof(base), "snapshot_%lld", UnixSeconds());
  const bool meta_ok = WriteMetadata(dir / (std::string(base) + ".meta.jsonl"));
  const bool snap_ok = WriteMemorySnapshot(membase, dir / (std::string(base) + ".gsnap"));
  WriteRecording(dir, base);
  QEL_LOG_INFO(qel::log::core(),
               "native-render snapshot: {} ({} frames of records, meta_ok={} snap_ok={})", base,
               snapshot().snap.collected.size(), meta_ok, snap_ok);
  snapshot().snap.collected.clear();
  // Set whether or not the files could be written, so the mesh-count trigger makes one attempt per
  // run.
  snapshot().snap.written.store(true, std::memory_order_relaxed);
}

}  // namespace

fs::path GetSnapshotDir() {
  std::string dir = QEL_FLAG(sorvane_native_render_snapshot_dir).get();
  if (dir.empty()) dir = kDefaultSnapshotDir;
  return UnderRoot(fs::path(dir));
}

bool IsGuestSnapshotWritten() { return snapshot().snap.written.load(std::memory_order_relaxed); }

// Writes back the values saved when the sweep started, so it must not be called before one has
// started running.
void RestorePostSweep() {
  QEL_FLAG(sorvane_native_render_scene_bloom).store(snapshot().snap.saved_bloom);
  QEL_FLAG(sorvane_native_render_scene_shafts).store(snapshot().snap.saved_shafts);
  QEL_FLAG(sorvane_native_render_scene_haze).store(snapshot().snap.saved_haze);
  QEL_FLAG(sorvane_native_render_scene_hdr_debug).store(snapshot().snap.saved_hdr_debug);
  // The request has to be cleared along with the state: if it stayed on, the idle state would arm
  // another sweep on the next frame.
  QEL_FLAG(sorvane_native_render_post_sweep).store(false);
  snapshot().snap.sweep = SweepState::kIdle;
}

// Runs once at the end of each frame. The triggers come first, then the frame's events are counted
// towards the armed capture, so the arming frame is frame 1 of that capture. The events vector is
// emptied only when its content is kept; otherwise it is left as it was.
void OnCaptureFrameEnd(std::uint8_t* membase, std::uint64_t frame,
                       std::vector<FrameEvent>& events) {
  // Taken now because events may be moved away further down.
  const std::size_t meshes = events.size();
  // Arms itself once per run, on the first frame that draws enough meshes.
  const std::int32_t min_meshes = QEL_FLAG(sorvane_native_render_snapshot_min_meshes);
  if (!snapshot().snap.written.load(std::memory_order_relaxed) && !snapshot().snap.armed && min_meshes > 0 &&
      meshes >= static_cast<std::size_t>(min_meshes)) {
    Arm(QEL_FLAG(sorvane_native_render_snapshot_stride));
    QEL_LOG_INFO(qel::log::core(), "native-render snapshot: armed at frame {} ({} meshes)", frame,
                 meshes);
  }
  // The capture hotkeys and pad combination.
  const bool hotkeys = QEL_FLAG(sorvane_native_render_capture_hotkeys);
  if (hotkeys && !snapshot().snap.armed) PollKeysAndPad(frame, meshes);
  // Read outside PollKeysAndPad, which is skipped while a capture is armed; the A/B sequence needs
  // the key's state on each frame to keep its latch right.
  const bool f11 = hotkeys && KeyDown(kKeyF11);
  // The F11 A/B capture and the post-effect sweep run over many frames,
  // advanced here once per frame.
  RunAbCapture(frame, f11);
  RunPostSweep(frame, meshes);
  if (!snapshot().snap.armed) {
    // The trigger file is watched while the hotkeys are on.
    if (hotkeys) CheckTriggerFile(frame, meshes);
    // The photo compose trace arms once, when the photo card comes up.
    if (!snapshot().snap.armed && QEL_FLAG(sorvane_native_render_photo_compose_trace) &&
        !snapshot().snap.photo_trace_done && IsGameplayFresh()) {
      // Set before arming and not reset here, so this trace runs at most once.
      snapshot().snap.photo_trace_done = true;
      // These cvars are overwritten rather than passed along, because the collecting code below
      // reads the frame count and stride from them again on each frame.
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
  // For a capture with stride 4, the events of the 4th, 8th and 12th frames are kept. max keeps
  // the divisor at 1 or more.
  const std::uint64_t every = snapshot().snap.single ? 2 : static_cast<std::uint64_t>(std::max(1, stride));
  if (snapshot().snap.frames_seen % every != 0) return;
  snapshot().snap.collected.push_back({frame, std::move(events)});
  // A moved-from vector has no guaranteed content, so it is cleared explicitly before the caller
  // fills it again.
  events.clear();
  const std::size_t wanted = snapshot().snap.single
                                 ? 1
                                 : static_cast<std::size_t>(std::max(
                                       1, QEL_FLAG(sorvane_native_render_snapshot_frames).load()));
  // The wanted count is read anew on each kept frame, so lowering the cvar during a capture makes
  // it finish earlier.
  if (snapshot().snap.collected.size() >= wanted) WriteSnapshot(membase);
}

// ===== Camera and bone signal recordings.

namespace {

constexpr std::size_t kMaxCamSamples = 200000;
// Used only to size the first allocation: 5 seconds reserve 7000 samples, and from about 143
// seconds the limit of 200000 applies instead.
constexpr double kCamSamplesPerSecond = 1400.0;
// 200 MiB. The reserve below is 16 MiB, so longer recordings grow the buffer as they go.
constexpr std::size_t kMaxBoneBytes = 0xC800000;
constexpr std::size_t kBoneReserve = 0x1000000;
// The fixed part of a bone record: 1 byte of kind, 8 of key, twice 8 of time and 4 of count. It
// must match the offsets in AppendBoneSignalRecord.
constexpr std::size_t kBoneRecordHead = 29;

// Kind 2 is the guest's own view and kind 1 the presented one when CamSigFrameTick adds the
// sample. Other callers pass their own kind.
struct CamSignalSample {
  double t;
  double play_t;
  float yaw_deg;
  std::uint8_t kind;
};

struct AutoArm {
  // 0 means that no window has been scheduled yet, not that one is due.
  std::atomic<double> next{0.0};
  std::atomic<int> count{0};
};
// The camera samples may come from several threads and are guarded by the mutex. The bone buffer
// has no lock: one thread owns it, and others only leave a request in the atomic.
struct SignalRecords {
  std::mutex cam_mutex;
  std::vector<CamSignalSample> cam_samples;  // guarded by cam_mutex
  // The time at which the recording ends, in scene clock seconds; 0 means that none is running or
  // waiting to be written.
  std::atomic<double> cam_end{0.0};

  std::atomic<double> bone_request{0.0};
  std::vector<std::uint8_t> bone_buffer;  // the interpolation thread's
  double bone_end = 0.0;                  // the interpolation thread's

  AutoArm auto_arm;
};
SignalRecords& signals() { return SceneState::Record<SignalRecords>(); }

std::atomic<int> writers_running{0};

double NowSeconds() { return static_cast<double>(SceneClockNs()) / 1e9; }

// Creates "logs/<stem>_<seconds><ext>" under the root exclusively, with
// "_1", "_2", ... when a writer of the same second has the name; null
// (and the path tried) when it cannot.
std::FILE* CreateSignalFile(const char* stem, const char* ext, fs::path& path) {
  const fs::path logs = UnderRoot("logs");
  std::error_code error;
  fs::create_directories(logs, error);
  const long long seconds = UnixSeconds();
  // Tries the plain name and then the suffixes _1 to _99. The "x" mode makes fopen fail if the
  // file exists, so two writers in the same second cannot share or overwrite a file.
  for (int n = 0; n < 100; ++n) {
    char name[96];
    if (n == 0) {
      std::snprintf(name, sizeof(name), "%s_%lld%s", stem, seconds, ext);
    } else {
      std::snprintf(name, sizeof(name), "%s_%lld_%d%s", stem, seconds, n, ext);
    }
    path = logs / name;
    if (std::FILE* file = std::fopen(path.string().c_str(), "wbx")) return file;
    // If fopen failed although no such file exists, the cause is something else, such as a missing
    // folder, and further names would not help.
    if (!fs::exists(path, error)) break;
  }
  return nullptr;
}

// Hands data to body on a detached thread, and body has to free it. If the thread cannot be
// started, body does not run and drop frees the data instead, so it is released once in either
// case.
void StartWriter(void (*body)(void*), void* data, void (*drop)(void*)) {
  // Counted before the thread starts, so a test that waits for zero cannot slip through between
  // the launch and the writer's first step.
  writers_running.fetch_add(1);
  try {
    std::thread([body, data] {
      body(data);
      writers_running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    writers_running.fetch_sub(1);
    QEL_LOG_ERROR(qel::log::core(), "native-scene: signal writer could not start ({}); dropped",
                  e.what());
    drop(data);
  }
}

void WriteCamSignal(void* data) {
  // Takes ownership at once, so the early returns below free the samples too.
  std::unique_ptr<std::vector<CamSignalSample>> samples(
      static_cast<std::vector<CamSignalSample>*>(data));
  fs::path path;
  std::FILE* file = CreateSignalFile("cam_signal", ".csv", path);
  if (file == nullptr) {
    QEL_LOG_ERROR(qel::log::core(), "native-scene cam-signal: cannot create {}", path.string());
    return;
  }
  bool ok = std::fputs("kind,t,play_t,yaw_deg\n", file) >= 0;
  for (const CamSignalSample& s : *samples) {
    if (!ok) break;
    ok = std::fprintf(file, "%d,%.6f,%.6f,%.5f\n", s.kind, s.t, s.play_t,
                      static_cast<double>(s.yaw_deg)) > 0;
  }
  // fclose stands first so that it runs even after a failed write; with ok first, the
  // short-circuit would leave the file open.
  ok = (std::fclose(file) == 0) && ok;
  if (!ok) {
    QEL_LOG_ERROR(qel::log::core(), "native-scene cam-signal: cannot write {}", path.string());
    return;
  }
  QEL_LOG_INFO(qel::log::core(), "native-scene cam-signal: wrote {} entries -> {}", samples->size(),
               path.string());
}

// Writes a 6-byte signature and then the records exactly as AppendBoneSignalRecord packed them. It
// owns the buffer and frees it on return.
void WriteBoneSignal(void* data) {
  std::unique_ptr<std::vector<std::uint8_t>> buffer(static_cast<std::vector<std::uint8_t>*>(data));
  fs::path path;
  std::FILE* file = CreateSignalFile("bone_signal", ".bin", path);
  if (file == nullptr) {
    QEL_LOG_ERROR(qel::log::core(), "native-scene bone-signal: cannot create {}", path.string());
    return;
  }
  bool ok = std::fwrite("BSIG1\n", 1, 6, file) == 6;
  if (ok && !buffer->empty())
    ok = std::fwrite(buffer->data(), 1, buffer->size(), file) == buffer->size();
  ok = (std::fclose(file) == 0) && ok;
  if (!ok) {
    QEL_LOG_ERROR(qel::log::core(), "native-scene bone-signal: cannot write {}", path.string());
    return;
  }
  QEL_LOG_INFO(qel::log::core(), "native-scene bone-signal: wrote {} bytes -> {}",
               buffer->size() + 6, path.string());
}

}  // namespace

// Starts a camera recording, dropping samples not yet written. The file appears only when
// CamSigFrameTick is called at or after the end time.
void RecordCameraSignal(double seconds) {
  {
    std::lock_guard lock(signals().cam_mutex);
    signals().cam_samples.clear();
    // No more than the samples a recording keeps.
    const double wanted = std::min(kCamSamplesPerSecond * seconds, double(kMaxCamSamples));
    if (wanted > 0 && signals().cam_samples.capacity() < static_cast<std::size_t>(wanted)) {
      signals().cam_samples.reserve(static_cast<std::size_t>(wanted));
    }
  }
  // Stored after the buffer has been cleared and sized, so the new window opens with the old
  // samples gone.
  signals().cam_end.store(NowSeconds() + seconds, std::memory_order_relaxed);
  QEL_LOG_INFO(qel::log::core(),
               "native-scene cam-signal: recording {} s; pan the camera with the stick at a steady "
               "rate NOW",
               seconds);
}

// The end time itself is outside the window. At that moment this returns false and CamSigFrameTick
// starts the writer.
bool CamSignalRunningAt(double t) {
  const double end = signals().cam_end.load(std::memory_order_relaxed);
  return end > 0.0 && t < end;
}

// Does not check whether a recording is running; CamSignalRunningAt answers that. Samples beyond
// the limit are dropped silently.
void AddCamSignalSample(double t, double play_t, float yaw_deg, std::uint8_t kind) {
  std::lock_guard lock(signals().cam_mutex);
  if (signals().cam_samples.size() >= kMaxCamSamples) return;
  signals().cam_samples.push_back({t, play_t, yaw_deg, kind});
}

// Adds the frame's views while the window is open, and on the first call at or past its end hands
// the samples to a writer thread. Later calls do nothing until another recording starts.
void CamSigFrameTick(double t, const float (&guest_view)[16], const float* presented_view,
                     double play_t) {
  const double end = signals().cam_end.load(std::memory_order_relaxed);
  if (!(end > 0.0)) return;
  if (t < end) {
    std::lock_guard lock(signals().cam_mutex);
    if (signals().cam_samples.size() >= kMaxCamSamples) return;
    signals().cam_samples.push_back({t, 0.0, ViewYawDegrees(guest_view), 2});
    if (presented_view != nullptr) {
      float presented[16];
      // ViewYawDegrees takes a reference to an array of 16 floats, which a plain pointer cannot be
      // bound to, hence the copy.
      std::memcpy(presented, presented_view, sizeof(presented));
      signals().cam_samples.push_back({t, play_t, ViewYawDegrees(presented), 1});
    }
    return;
  }
  auto taken = std::make_unique<std::vector<CamSignalSample>>();
  {
    std::lock_guard lock(signals().cam_mutex);
    // Swapping takes constant time, so samplers are held up only briefly and the file is written
    // without the lock. Setting the end time to 0 under the same lock marks the recording as
    // handed over.
    taken->swap(signals().cam_samples);
    signals().cam_end.store(0.0, std::memory_order_relaxed);
  }
  StartWriter(&WriteCamSignal, taken.release(),
              [](void* data) { delete static_cast<std::vector<CamSignalSample>*>(data); });
}

// Only leaves the length for BoneSigTick to pick up, since the buffer belongs to the interpolation
// thread. A second request before that tick replaces the first.
void RecordBoneSignal(double seconds) {
  signals().bone_request.store(seconds, std::memory_order_release);
  QEL_LOG_INFO(qel::log::core(),
               "native-scene bone-signal: recording {} s; dozor past the camera at a steady speed "
               "NOW",
               seconds);
}

// Called by the interpolation thread, and returns true while records should be appended. It picks
// up a waiting request, and on the first call past the end it passes the buffer to a writer
// thread.
bool BoneSigTick(double now) {
  // Reading and clearing in one step means that a request is acted on once and one arriving at the
  // same moment is not lost. During an open window, a new request discards the records so far and
  // starts again.
  const double request = signals().bone_request.exchange(0.0, std::memory_order_acq_rel);
  if (request > 0.0) {
    signals().bone_buffer.clear();
    if (signals().bone_buffer.capacity() < kBoneReserve) signals().bone_buffer.reserve(kBoneReserve);
    signals().bone_end = now + request;
  }
  if (!(signals().bone_end > 0.0)) return false;
  if (now < signals().bone_end) return true;
  auto taken = std::make_unique<std::vector<std::uint8_t>>();
  // Leaves an empty vector without its old storage, so the next request reserves memory again.
  taken->swap(signals().bone_buffer);
  signals().bone_end = 0.0;
  StartWriter(&WriteBoneSignal, taken.release(),
              [](void* data) { delete static_cast<std::vector<std::uint8_t>*>(data); });
  return false;
}

// Packs one record without padding: kind at offset 0, key at 1, t at 9, t2 at 17, count at 25 and
// the floats from 29. Three values make 29 + 12 = 41 bytes. Only the thread that calls BoneSigTick
// may use it, as the buffer has no lock.
void AppendBoneSignalRecord(std::uint8_t kind, std::uint64_t key, double t, double t2,
                            const float* values, std::uint32_t count) {
  // Tests the size before the record is added, so the last one may go over the limit by its own
  // length.
  if (signals().bone_buffer.size() > kMaxBoneBytes) return;
  // With no values the count is stored as 0, so the record's length still matches its count field.
  if (values == nullptr) count = 0;
  const std::size_t at = signals().bone_buffer.size();
  signals().bone_buffer.resize(at + kBoneRecordHead + 4 * std::size_t{count});
  std::uint8_t* p = signals().bone_buffer.data() + at;
  p[0] = kind;
  // The fields after the first byte are not aligned, so they are copied bytewise instead of being
  // written through typed pointers.
  std::memcpy(p + 1, &key, 8);
  std::memcpy(p + 9, &t, 8);
  std::memcpy(p + 17, &t2, 8);
  std::memcpy(p + 25, &count, 4);
  if (count) std::memcpy(p + kBoneRecordHead, values, 4 * std::size_t{count});
}

// Starts up to three bone recordings on its own. If the first call is at 100 s, they begin at
// about 130, 220 and 310 s, the 90 s being measured from start to start. A setting of 45 s is cut
// to 30 s.
void MaybeAutoArmBoneSignal(double now_s) {
  const double seconds = QEL_FLAG(sorvane_native_render_scene_bonesig_auto);
  if (!(seconds > 0.0)) return;
  constexpr double kFirstDelay = 30.0, kRepeatDelay = 90.0, kMaxWindow = 30.0;
  constexpr int kMaxWindows = 3;
  // The first call with the setting on only fixes the schedule, so the 30 s delay counts from then
  // and not from program start.
  if (signals().auto_arm.next.load(std::memory_order_relaxed) == 0.0) {
    signals().auto_arm.next.store(now_s + kFirstDelay, std::memory_order_relaxed);
  }
  if (now_s < signals().auto_arm.next.load(std::memory_order_relaxed)) return;
  if (signals().auto_arm.count.load(std::memory_order_relaxed) >= kMaxWindows) return;
  const int n = signals().auto_arm.count.fetch_add(1, std::memory_order_relaxed) + 1;
  signals().auto_arm.next.store(now_s + kRepeatDelay, std::memory_order_relaxed);
  QEL_LOG_INFO(qel::log::core(), "native-scene: auto bone-signal recording {} ({} s)", n, seconds);
  RecordBoneSignal(std::min(kMaxWindow, seconds));
}

// Lets a test wait until the detached writers are done, as there is no thread handle to join.
int SignalWritersRunningForTesting() { return writers_running.load(); }

// Replaces the test for a captured world scene that an armed sweep uses; null puts
// PostConstantsCaptured back.
void SetWorldSceneCapturedForTesting(bool (*captured)()) {
  world_scene().world_scene_captured.store(captured ? captured : &PostConstantsCaptured);
}

}  // namespace sorvane::native_scene
