/*
 * Watches renderer state for values that flicker from frame to frame, and writes debug lines about
 * them at a limited rate. Shadow rows and hair bones are reduced to content keys and compared with
 * the two keys before them, while hair routes are compared with the last one; each check tests
 * first and records afterwards. Repeated events are counted in the shared frame counters, whereas
 * board pitch and photo effect lines are held back by time or frame number. The trace keys change
 * only when ReadTraceSettings runs. Nothing here locks the maps, sets and remembered keys in the
 * store, so calls that touch them must not overlap.
 */
#include "renderer/frame_diagnostics.h"

#include <charconv>
#include <string>
#include <unordered_map>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/frame_stats.h"
#include "renderer/renderer_state_owner.h"

namespace sorvane::native_scene {

namespace {

constexpr std::uint64_t kFnvStart = 0x14650fb0739d0383ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::size_t kMaxItemRecords = 4096;
constexpr std::int64_t kBoardPitchIntervalNs = 100'000'000;
constexpr std::uint64_t kPhotoRowsFrames = 120;

// A count, kept with the frame line's totals, and the number of lines
// written for it.
struct RateCounter {
  // Selects the shared frame counter that holds the count, so events that get no line still show
  // up in the totals.
  const FrameCounter total;
  std::atomic<std::uint64_t> lines{0};

  std::atomic<std::uint64_t>& count() const { return FrameCount(total); }
  // Counts one event: its number, and whether it gets a line (the first
  // `first`, then every `every`th).
  std::uint64_t Count(std::uint64_t first, std::uint64_t every, bool& log) {
    // fetch_add returns the old value, so the first event is number 1. With first 24 and every
    // 1024, events 1 to 24 get a line, then 1024, 2048 and so on.
    const std::uint64_t n = count().fetch_add(1, std::memory_order_relaxed) + 1;
    log = n <= first || n % every == 0;
    if (log) lines.fetch_add(1, std::memory_order_relaxed);
    return n;
  }
};

// The last two content keys of something watched: A-B-A is an alternation.
struct KeyPair {
  std::uint64_t last = 0;
  std::uint64_t before = 0;
  std::uint32_t seen = 0;  // keys shifted in, capped at 2

  // For keys A, B, A the third call finds last = B and before = A and reports it; A, A, A does
  // not, because the key equals last. Until two keys are in, before is still its initial 0, and a
  // real key of 0 would match it falsely, hence the test of seen.
  bool Alternates(std::uint64_t key) const { return seen >= 2 && key != last && key == before; }
  void Shift(std::uint64_t key) {
    before = last;
    last = key;
    if (seen < 2) ++seen;
  }
};

struct ItemRecord {
  // 0 means no route noted yet; NoteHairItem stores 1 or 2.
  std::uint32_t route = 0;
  KeyPair bones;
};

struct ItemKey {
  std::uint32_t context;
  std::uint32_t mesh;
  bool operator==(const ItemKey&) const = default;
};
struct ItemKeyHash {
  std::size_t operator()(const ItemKey& key) const {
    // The context is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // Context 1 and mesh 2 give 0x0000000100000002, so different pairs never share the value being
    // hashed.
    return std::hash<std::uint64_t>()(std::uint64_t{key.context} << 32 | key.mesh);
  }
};

struct DiagnosticsState {
  std::uint32_t mesh_trace = 0;
  std::uint32_t trace_2d = 0;
  std::unordered_set<std::uint64_t> mesh_states;
  std::unordered_set<std::uint64_t> states_2d;
  KeyPair shadow;
  std::unordered_map<ItemKey, ItemRecord, ItemKeyHash> items;
  // Marks that last_board_ns holds a real time, so the first sample is due whatever the clock
  // reads.
  bool board_logged = false;
  std::int64_t last_board_ns = 0;
  bool photo_rows_logged = false;
  std::uint64_t last_photo_rows_frame = 0;
};
// The traces' state and the counters' line counts, a renderer store.
struct FrameDiagnosticsStore {
  DiagnosticsState state;
  // In DiagnosticCounter order.
  RateCounter counters[3] = {
      {FrameCounter::kAltShadow}, {FrameCounter::kFlips}, {FrameCounter::kAltBones}};
};

FrameDiagnosticsStore& Store() { return RendererStore<FrameDiagnosticsStore>(); }

RateCounter& Counter(DiagnosticCounter counter) {
  // The enum value is the array index, so a new counter needs its entry at the same position.
  return Store().counters[static_cast<std::size_t>(counter)];
}

std::uint32_t ParseHexKey(const std::string& text) {
  std::string_view view = text;
  while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
  while (!view.empty() && (view.back() == ' ' || view.back() == '\t')) view.remove_suffix(1);
  // from_chars does not accept a 0x prefix in base 16 and would stop after the 0, giving 0 for
  // every prefixed key.
  if (view.size() > 2 && view[0] == '0' && (view[1] == 'x' || view[1] == 'X')) {
    view.remove_prefix(2);
  }
  std::uint32_t value = 0;
  const auto result = std::from_chars(view.data(), view.data() + view.size(), value, 16);
  // Empty text, text without a leading hex digit and values over 32 bits all give 0, which means
  // tracing is off. Parsing stops at the first other character, so "12G" gives 0x12.
  return result.ec == std::errc() ? value : 0;
}

}  // namespace

// Hashes raw bytes in FNV-1a order, xor before multiply. Equality is therefore bitwise: 0.0f and
// -0.0f give different keys, and padding in the data would count too.
std::uint64_t ContentKey(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint64_t key = kFnvStart;
  for (std::size_t i = 0; i < size; ++i) {
    key ^= bytes[i];
    key *= kFnvPrime;
  }
  return key;
}

void ReadTraceSettings() {
  const std::uint32_t mesh =
      ParseHexKey(FLAGS_sorvane_native_render_scene_trace_mesh_storage_().get());
  // Acts only on a change, so a steady setting logs nothing however often this runs.
  if (mesh != Store().state.mesh_trace) {
    Store().state.mesh_trace = mesh;
    Store().state.mesh_states.clear();
    Store().state.states_2d.clear();
    QEL_LOG_INFO(qel::log::core(), "tex-trace: mesh={:08X} {}", mesh, mesh ? "TRACING" : "off");
  }
  const std::uint32_t key_2d =
      ParseHexKey(FLAGS_sorvane_native_render_scene_trace_2d_storage_().get());
  if (key_2d != Store().state.trace_2d) {
    Store().state.trace_2d = key_2d;
    QEL_LOG_INFO(qel::log::core(), "2d-trace: w1={:08X} {}", key_2d, key_2d ? "TRACING" : "off");
  }
}

std::uint32_t MeshTraceKey() { return Store().state.mesh_trace; }
std::uint32_t Trace2dKey() { return Store().state.trace_2d; }
std::unordered_set<std::uint64_t>& MeshTraceStates() { return Store().state.mesh_states; }
std::unordered_set<std::uint64_t>& Trace2dStates() { return Store().state.states_2d; }

void CheckShadowAlternation(const FrameScene& scene, bool atlas_drawn, std::uint32_t shadow_draws) {
  // The flags are mixed into the key so that a frame with the same rows but no drawn atlas still
  // differs from its neighbours. The draw count is only logged; a change in it alone is not an
  // alternation.
  const std::uint64_t key = ContentKey(scene.shadow_rows, sizeof(scene.shadow_rows)) ^
                            (2u * scene.shadow_rows_valid + 4u * atlas_drawn);
  if (Store().state.shadow.Alternates(key)) {
    bool log = false;
    const std::uint64_t n = Counter(DiagnosticCounter::kShadowAlternations).Count(24, 1024, log);
    if (log) {
      const float* row = scene.shadow_rows[0];
      QEL_LOG_DEBUG(qel::log::core(),
                    "native-scene: SHADOW ALTERNATION valid={} ready={} draws={} "
                    "row0=({:.3f},{:.3f},{:.3f},{:.3f}) (n={})",
                    scene.shadow_rows_valid ? 1 : 0, atlas_drawn ? 1 : 0, shadow_draws, row[0],
                    row[1], row[2], row[3], n);
    }
  }
  // Runs on every call, after the test: shifted earlier, the key would equal last and Alternates
  // could never be true.
  Store().state.shadow.Shift(key);
}

void NoteHairItem(const HairItemSample& item) {
  const bool faded = item.fade_input > 0.0f;
  // Route 2 needs a fade input above 0, plus either one of the two hair families or a non-zero
  // alpha with a second fade above 0. With fade input 0.5 and alpha 0, kCharacterHair takes route
  // 2 and a family outside those two takes route 1.
  const std::uint32_t route =
      ((item.family == kCharacterHair || item.family == kCharacterDefaultHair) && faded) ||
              (faded && item.alpha != 0 && item.second_fade > 0.0f)
          ? 2
          : 1;
  const bool has_bones = item.bones && item.bone_floats > 0;
  const std::uint64_t bone_key =
      has_bones ? ContentKey(item.bones, item.bone_floats * sizeof(float)) : 0;
  // Bounds the map by dropping all history at once; items then count as new and report nothing on
  // their next note. It must come before try_emplace, because clearing later would leave record
  // dangling.
  if (Store().state.items.size() > kMaxItemRecords) Store().state.items.clear();
  const auto [it, inserted] = Store().state.items.try_emplace({item.context, item.mesh});
  ItemRecord& record = it->second;
  // A new record still has route 0, which would otherwise count as a flip.
  if (!inserted && record.route != route) {
    bool log = false;
    const std::uint64_t n = Counter(DiagnosticCounter::kRouteFlips).Count(24, 512, log);
    if (log) {
      QEL_LOG_DEBUG(qel::log::core(),
                    "native-scene: hair ROUTE FLIP mesh={:08X} ctx={:08X} fam={} alpha={} -> "
                    "route {} rows14=({:.3f},{:.3f},{:.3f}) (n={})",
                    item.mesh, item.context, item.family, item.alpha, route, item.fade_rows[0],
                    item.fade_rows[1], item.fade_rows[2], n);
    }
  }
  // An item without bones is never reported itself, but its key 0 is shifted in below. Bones B,
  // then none, then B again therefore counts as an alternation.
  if (!inserted && has_bones && record.bones.Alternates(bone_key)) {
    bool log = false;
    const std::uint64_t n = Counter(DiagnosticCounter::kBoneAlternations).Count(24, 1024, log);
    if (log) {
      QEL_LOG_DEBUG(qel::log::core(),
                    "native-scene: hair BONES ALTERNATION mesh={:08X} ctx={:08X} fam={} bones={} "
                    "src={} caster_bank={} (n={})",
                    item.mesh, item.context, item.family, item.bone_floats / 12, item.debug_source,
                    item.caster, n);
    }
  }
  record.route = route;
  record.bones.Shift(bone_key);
}

std::uint64_t DiagnosticCount(DiagnosticCounter counter) {
  return Counter(counter).count().load(std::memory_order_relaxed);
}

bool BoardPitchDue(std::int64_t now_ns) {
  // A true result also restarts the interval, so ask once for a whole set of lines. After a true
  // at 0 ms, 60 ms gives false and leaves the time alone, and exactly 100 ms gives true.
  if (Store().state.board_logged && now_ns - Store().state.last_board_ns < kBoardPitchIntervalNs)
    return false;
  Store().state.board_logged = true;
  Store().state.last_board_ns = now_ns;
  return true;
}

// The header, part and foot lines repeat frame_ms so that one sample can be put together from the
// log. None of them checks the interval itself.
void LogBoardPitchHeader(std::int64_t frame_ms, bool support20, bool support24, bool root_valid,
                         float root_y) {
  QEL_LOG_INFO(qel::log::core(),
               "VRBOARD_PITCH_V1 frame={} support20={} support24={} rootValid={} rootY={:.5f}",
               frame_ms, support20 ? 1 : 0, support24 ? 1 : 0, root_valid ? 1 : 0, root_y);
}

void LogBoardPitchPart(std::int64_t frame_ms, std::uint32_t context, std::uint32_t mesh,
                       std::uint32_t joint, bool skinned, const float pos[3], const float up[3],
                       const float forward[3]) {
  QEL_LOG_INFO(qel::log::core(),
               "VRBOARD_PITCH_PART frame={} ctx={:08X} mesh={:08X} joint={} skinned={} "
               "pos=({:.5f},{:.5f},{:.5f}) up=({:.5f},{:.5f},{:.5f}) "
               "forward=({:.5f},{:.5f},{:.5f})",
               frame_ms, context, mesh, joint, skinned ? 1 : 0, pos[0], pos[1], pos[2], up[0],
               up[1], up[2], forward[0], forward[1], forward[2]);
}

void LogBoardPitchFoot(std::int64_t frame_ms, std::string_view source, const float native[3],
                       const float corrected[3]) {
  QEL_LOG_INFO(qel::log::core(),
               "VRBOARD_PITCH_FOOT frame={} source={} native=({:.5f},{:.5f},{:.5f}) "
               "corrected=({:.5f},{:.5f},{:.5f})",
               frame_ms, source, native[0], native[1], native[2], corrected[0], corrected[1],
               corrected[2]);
}

void MaybeLogPhotoFxRows(std::uint64_t native_frame, const FrameScene& scene) {
  // After a line at frame 10 the next can come at frame 131. The subtraction is unsigned, so a
  // frame number lower than the last one wraps to a huge gap and logs at once.
  if (Store().state.photo_rows_logged &&
      native_frame - Store().state.last_photo_rows_frame <= kPhotoRowsFrames) {
    return;
  }
  Store().state.photo_rows_logged = true;
  Store().state.last_photo_rows_frame = native_frame;
  // Indexed by pass, constant row and component: ps[2][2][0] is printed as dofmb c2.x.
  const auto& ps = scene.photo_fx_ps;
  const float* vs3 = scene.photo_fx_vs[0][3];
  // Passes in chain order: 0 visualfx, 2 dof_mb, 3 dof, 4 uber.
  QEL_LOG_DEBUG(qel::log::core(),
                "native-scene: pfx live rows: visualfx c2=({:.3f},{:.3f}) c4.x={:.5f} "
                "c7=({:.4f},{:.4f},{:.4f},{:.4f}) | dofmb c2.x={:.3f} | dof c0.x={:.3f} | uber "
                "c0.x={:.3f} c2.x={:.4f} c5.x={:.3f} | vfx vs c3=({:.6f},{:.6f})",
                ps[0][2][0], ps[0][2][1], ps[0][4][0], ps[0][7][0], ps[0][7][1], ps[0][7][2],
                ps[0][7][3], ps[2][2][0], ps[3][0][0], ps[4][0][0], ps[4][2][0], ps[4][5][0],
                vs3[0], vs3[1]);
}

}  // namespace sorvane::native_scene
