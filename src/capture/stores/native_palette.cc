/*
 * Copies a guest model's bone matrices right after they are packed and later writes them over the
 * palettes of captured draw items. The snapshot calls check guest pointers and append rows to the
 * current generation under the palette mutex. Once a frame the serving pass matches skinned items
 * to snapshots by mesh context, owner, row count and distance, trying the current generation
 * before the previous one. MaybeLog has to follow it, because it rotates the generations and
 * advances the frame number that ages are measured in. A probe of early packs can switch serving
 * off, and votes settle how UpdateBoneTransforms rows are read.
 */
#include "capture/stores/native_palette.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "capture/capture_state_owner.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/stores/entity_identity.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"

QEL_DEFINE_BOOL(sorvane_native_render_scene_palette_serve, true, "Sorvane",
                "Serve character bone palettes from the game's own packed m_matrices snapshots "
                "(taken at pack-function exit: the exact bytes the game's VS constant upload "
                "consumes) instead of the draw-time bank captures. Per-instance and per-piece, "
                "one sim tick, coherent by construction. Items with no mapped snapshot keep the "
                "capture pipeline's palette unchanged.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_BOOL(sorvane_native_render_scene_palette_ident_primary, true, "Sorvane",
                "Entity-exact palette picks: for items the ctx -> entity identity store maps, a "
                "snapshot stamped with the SAME owning entity is identity-proven; it is exempt "
                "from the anchor/proximity caps (which exist only to reject other characters' "
                "packs) and wins over any unstamped candidate the content heuristics matched. "
                "Unmapped items and unstamped candidates keep the content matching unchanged.")
    .lifecycle(qel::cvar::Lifecycle::kHotReload);
QEL_DEFINE_INT32(sorvane_native_render_scene_palette_log_interval, 0, "Sorvane",
                 "Frames between palette-serve stats log lines (0 = off)")
    .range(0, 100000)
    .lifecycle(qel::cvar::Lifecycle::kHotReload);

namespace sorvane::native_palette {

namespace {

using native_scene::CapturedItem;
using native_scene::IsGuestDataPointer;

// cModelInstance header.
constexpr std::uint32_t kHeaderBytes = 40;
constexpr std::uint32_t kMeshContextBytes = 80;
// The range must also be a multiple of 80 bytes, so the longest one accepted is 20480 bytes, or
// 256 contexts; 257 would take 20560.
constexpr std::uint32_t kMaxExtent = 20559;
constexpr std::uint32_t kUbtFallbackExtent = 80;
constexpr std::uint32_t kPackFallbackExtent = 4000;
// Stack buffers for rows are sized from this constant, so a row count read from guest memory has
// to be held to 1..96 before it is used.
constexpr std::uint32_t kMaxRows = 96;
constexpr std::uint32_t kFallbackRows = 84;
// The model and its mesh sets.
constexpr std::uint32_t kMaxWordCount = 1024;
constexpr std::uint32_t kMaxInstances = 8;
constexpr std::uint32_t kMaxPieces = 16;
constexpr std::uint32_t kMaxBound = 0x50FFFF;
constexpr std::uint32_t kMaxUbtInstances = 64;

// A generation's bounds.
constexpr std::size_t kMaxSnapshots = 512;
// Tested before an append, not after it, so the pool can end up larger than this by the rows of
// one append.
constexpr std::size_t kMaxPoolFloats = 0x80000;

constexpr std::uint32_t kProbeCount = 16;
constexpr std::int32_t kProbeFailLimit = 5;
constexpr std::int32_t kVotesToDecide = 24;
constexpr std::uint32_t kSamples = 32;
constexpr std::size_t kMaxMeshCache = 2048;
constexpr std::size_t kMaxServedEntries = 4096;
constexpr std::uint64_t kServedEntryAgeFrames = 1201;
constexpr std::uint64_t kReferenceAgeFrames = 60;
constexpr float kContentRadius = 1.5f;
constexpr float kPickSlack = 0.05f;
constexpr std::size_t kCandidateSlots = 8;
constexpr std::uint64_t kHashStart = 0x14650FB0739D0383ull;
constexpr std::uint64_t kHashPrime = 0x100000001B3ull;

// For the statistics, which order nothing between threads. The votes, the layout and the serving
// switch use the default, stronger ordering.
constexpr auto kRelaxed = std::memory_order_relaxed;

// Snapshots refer to their rows by offset into the pool, because appending can move the vector's
// storage. Pointers into it are formed only while serving holds the mutex.
struct Generation {
  std::vector<PaletteSnapshot> snapshots;
  std::vector<float> rows;
};

struct PaletteState {
  // The palette mutex: guards every member.
  std::mutex mutex;
  Generation current;
  Generation previous;
  // Keyed by mesh address; the value is what NeededRows found, including 0 for a mesh that could
  // not be sampled.
  std::unordered_map<std::uint32_t, std::uint32_t> mesh_rows;
  // Keyed by the item's ctx. It remembers the last two distinct palettes served there, by hash,
  // and the last served position.
  std::unordered_map<std::uint32_t, ServedPaletteEntry> served;
  // Written by MaybeLog only, read by serving, both on the frame thread.
  std::uint64_t frame = 0;
};

PaletteState& state() {
  return native_scene::CaptureState::Record<PaletteState>();
}

// SnapshotPackedMatrices stamps this on its snapshots as the owner, so it has to be set on the
// same thread before the pack returns. 0 leaves a snapshot unstamped.
thread_local std::uint32_t current_instance = 0;

internal::PaletteCounters& counters() { return internal::palette_counters(); }
void Count(std::atomic<std::uint64_t>& counter) { counter.fetch_add(1, kRelaxed); }

bool ServeOn() { return QEL_FLAG(sorvane_native_render_scene_palette_serve).load(); }
// Snapshots and serving both ask this, so while it is false no new snapshots are collected either.
// After the cvar is turned back on, serving has nothing to use until a pack has run.
bool Serving() { return ServeOn() && counters().serving_enabled.load(); }

bool ReadU32(const std::uint8_t* base, std::uint32_t address, std::uint32_t& value) {
  std::uint8_t raw[4];
  if (!native_scene::ReadGuestBytes(base, address, raw, sizeof raw)) return false;
  value = qel::LoadBigEndian<std::uint32_t>(raw);
  return true;
}

bool ReadU32At(const std::uint8_t* base, std::uint32_t object, std::uint32_t offset,
               std::uint32_t& value) {
  // The sum is taken in 64 bits so that an address near the top of guest memory is refused instead
  // of wrapping: 0xFFFFFFF0 + 0x14 would otherwise read address 4.
  if (std::uint64_t{object} + offset > 0xFFFFFFFFu) return false;
  return ReadU32(base, object + offset, value);
}

// `floats` big-endian floats at guest address `address`, in host order.
bool ReadFloats(const std::uint8_t* base, std::uint32_t address, float* out, std::size_t floats) {
  // The raw bytes land in the output buffer first and are then swapped in place, so no second
  // buffer is needed.
  if (!native_scene::ReadGuestBytes(base, address, out, 4 * floats)) return false;
  for (std::size_t i = 0; i < floats; ++i) {
    out[i] = qel::LoadBigEndian<float>(reinterpret_cast<const std::uint8_t*>(out + i));
  }
  return true;
}

// In a 12-float row, floats 3, 7 and 11 are the translation and the other nine are rotation-scale.
bool IsRotationIndex(int i) { return (i & 3) != 3; }

float Distance(const float (&a)[3], float x, float y, float z) {
  const float dx = a[0] - x, dy = a[1] - y, dz = a[2] - z;
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Every 12-float row's nine rotation-scale floats have a squared sum in
// (0.0016, 2000).
bool RowsValid(const float* rows, std::uint32_t count) {
  for (std::uint32_t r = 0; r < count; ++r) {
    float sum = 0.0f;
    for (int i = 0; i < 12; ++i) {
      if (IsRotationIndex(i)) sum += rows[12 * r + i] * rows[12 * r + i];
    }
    // Written as a negated range so that a NaN sum fails too. An identity row sums to 3 and
    // passes; an all-zero row fails.
    if (!(sum > 0.0016f && sum < 2000.0f)) return false;
  }
  return true;
}

// Folds in one byte at a time by xor and multiply, so the order of bytes matters. Serving compares
// these hashes in place of whole palettes.
std::uint64_t HashBytes(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint64_t hash = kHashStart;
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= bytes[i];
    hash *= kHashPrime;
  }
  return hash;
}

// A pick or a candidate: rows in their generation's pool (stable while the
// palette mutex is held).
struct Pick {
  const float* rows = nullptr;
  std::uint32_t row_count = 0;
  std::uint32_t owner = 0;
  bool from_ubt = false;
  const PaletteSnapshot* snapshot = nullptr;
};

std::uint32_t RowFloats(bool from_ubt) { return from_ubt ? 16 : 12; }

// The w rows of a pick as served, 12 floats a row; false while the layout of
// an UpdateBoneTransforms pick is not 1 or 2.
bool RowsToServe(const Pick& pick, std::uint32_t w, std::int32_t layout, float* out) {
  if (!pick.from_ubt) {
    std::copy(pick.rows, pick.rows + 12 * w, out);
    return true;
  }
  if (layout == kLayout4x4Transposed) {
    internal::TransposeMatrix44Rows(pick.rows, w, out);
    return true;
  }
  if (layout != kLayoutPacked3x4) return false;
  // Drops the last four of the 16 floats; the first twelve already are a packed row.
  for (std::uint32_t r = 0; r < w; ++r) std::copy(pick.rows + 16 * r, pick.rows + 16 * r + 12, out + 12 * r);
  return true;
}

// Rows the mesh needs: 1 + its largest blend index with a non-zero weight,
// 0 when its vertices cannot be sampled. Cached per mesh.
std::uint32_t NeededRows(PaletteState& s, const std::uint8_t* base, const CapturedItem& item) {
  const auto found = s.mesh_rows.find(item.mesh);
  if (found != s.mesh_rows.end()) return found->second;
  native_scene::VertexSample samples[kSamples];
  std::uint32_t rows = 0;
  if (native_scene::SampleVertexPositions(base, item, kSamples, samples)) {
    // A mesh that could be sampled needs at least one row, even if its sampled weights are all
    // zero. This keeps 0 free to mean that sampling failed.
    rows = 1;
    for (const native_scene::VertexSample& sample : samples) {
      for (int k = 0; k < 4; ++k) {
        if (sample.weights[k] != 0) rows = std::max<std::uint32_t>(rows, sample.indices[k] + 1u);
      }
    }
  }
  // The whole cache is dropped when full; its entries can be worked out again from the meshes, so
  // this costs time but no state.
  if (s.mesh_rows.size() >= kMaxMeshCache) s.mesh_rows.clear();
  s.mesh_rows.emplace(item.mesh, rows);
  return rows;
}

void CopyIntoItem(CapturedItem& item, const float* rows, std::uint32_t w) {
  std::copy(rows, rows + 12 * w, item.bones.begin());
  // Rows past the served ones are zeroed so that nothing of the captured palette remains behind
  // the new one. The caller keeps 12 * w within the size of bones.
  std::fill(item.bones.begin() + 12 * w, item.bones.end(), 0.0f);
  item.dbg_src = 11;
  item.caster = 0;
}

void LogOverride(const CapturedItem& item, std::uint32_t owner, const Pick& content,
                 const Pick& exact) {
  const std::uint64_t line = counters().override_lines.fetch_add(1, kRelaxed);
  // Prints the first 8 overrides and after that one in 4096, counted from 0: numbers 0 to 7, 4096,
  // 8192 and so on.
  if (line >= 8 && line % 4096 != 0) return;
  const float* c = content.rows;
  const float* e = exact.rows;
  QEL_LOG_INFO(qel::log::core(),
               "native-palette: entity-exact pick OVERRODE content match mesh={:08X} ctx={:08X} "
               "ent={:08X} content(ent={:08X} rows={} ubt={} t=({:.2f},{:.2f},{:.2f})) "
               "exact(rows={} ubt={} t=({:.2f},{:.2f},{:.2f}))",
               item.mesh, item.ctx, owner, content.owner, content.row_count,
               int(content.from_ubt), c[3], c[7], c[11], exact.row_count, int(exact.from_ubt),
               e[3], e[7], e[11]);
}

bool PicksDiffer(const Pick& a, const Pick& b, std::uint32_t item_rows) {
  if (a.from_ubt != b.from_ubt || a.row_count != b.row_count) return true;
  // Rows beyond the item's own capacity would not be served, so a difference there does not count.
  const std::size_t rows = std::min(a.row_count, item_rows);
  return std::memcmp(a.rows, b.rows, rows * 4 * RowFloats(a.from_ubt)) != 0;
}

}  // namespace

const char* UbtMatrixLayoutText(std::int32_t layout) {
  switch (layout) {
    case kLayoutPacked3x4:
      return "confirmed packed 3x4; player pieces now served";
    case kLayout4x4Transposed:
      return "confirmed 4x4 Matrix44; player pieces now served via transpose";
    case kLayoutRefused:
      return "REFUSED (neither read matches); UBT serving disabled this session";
    default:
      return "undecided";
  }
}

namespace internal {

PaletteCounters& palette_counters() {
  return native_scene::CaptureState::Record<PaletteCounters>();
}

bool ProbeInstance(const float (&row)[12]) {
  bool good = true;
  // Measures the three columns of the rotation-scale part. An identity row gives lengths 1, 1, 1,
  // while unrelated data tends to give zero, huge or non-finite values.
  for (int column = 0; column < 3; ++column) {
    const float a = row[column], b = row[column + 4], c = row[column + 8];
    const float length = std::sqrt(a * a + b * b + c * c);
    if (!(std::isfinite(length) && length > 0.001f && length < 1000.0f)) good = false;
  }
  for (int i : {3, 7, 11}) {
    if (!(std::isfinite(row[i]) && std::fabs(row[i]) < 1'000'000.0f)) good = false;
  }
  internal::PaletteCounters& c = counters();
  // The failure is added before the probe itself is counted, so the thread that counts the 16th
  // probe sees the failures of all 16.
  if (!good) c.probes_failed.fetch_add(1);
  if (c.probes.fetch_add(1) + 1 == std::int32_t(kProbeCount)) {
    const std::int32_t failed = c.probes_failed.load();
    if (failed >= kProbeFailLimit) {
      // Four failures out of 16 leave serving on and five turn it off. Nothing here turns it on
      // again, and Serving then stops snapshots as well.
      c.serving_enabled.store(false);
      QEL_LOG_WARN(qel::log::core(),
                   "native-palette: cModelInstance layout FAILED validation ({}/16 bad first "
                   "rows); palette serve disabled (image drift?)",
                   failed);
    }
  }
  return good;
}

void ComparePaletteRows(const float* rows, std::uint32_t n, const CapturedItem& item,
                        RowCompareResult& result) {
  float rotation = 0.0f;
  float translation = 0.0f;
  const std::uint32_t item_rows = std::uint32_t(item.bones.size() / 12);
  n = std::min(n, item_rows);
  for (std::uint32_t r = 0; r < n; ++r) {
    for (int i = 0; i < 12; ++i) {
      float d = std::fabs(rows[12 * r + i] - item.bones[12 * r + i]);
      // std::max would keep the old value when compared with NaN, hiding the bad float. Infinity
      // makes both the exact and the close test fail.
      if (std::isnan(d)) d = std::numeric_limits<float>::infinity();
      float& largest = IsRotationIndex(i) ? rotation : translation;
      largest = std::max(largest, d);
    }
  }
  result.rotation = rotation;
  result.translation = translation;
  result.exact = std::max(rotation, translation) <= 0.0025f;
  result.close = translation <= 1.0f && rotation <= 0.25f;
}

void TransposeMatrix44Rows(const float* rows16, std::uint32_t n, float* rows12) {
  for (std::uint32_t k = 0; k < n; ++k) {
    const float* in = rows16 + 16 * k;
    float* out = rows12 + 12 * k;
    for (int r = 0; r < 3; ++r) {
      // Translation moves from floats 12, 13 and 14 of the 4x4 matrix to floats 3, 7 and 11 of the
      // row. The buffers must not overlap, since input is read after output has been written.
      for (int c = 0; c < 4; ++c) out[4 * r + c] = in[r + 4 * c];
    }
  }
}

void Vote(const float* rows16, std::uint32_t m, const CapturedItem& item) {
  // With no rows to compare, both differences would stay 0 and count as an exact packed match.
  if (m == 0) return;
  internal::PaletteCounters& c = counters();
  float rows[kMaxRows * 12];
  m = std::min(m, kMaxRows);
  for (std::uint32_t r = 0; r < m; ++r) std::copy(rows16 + 16 * r, rows16 + 16 * r + 12, rows + 12 * r);
  RowCompareResult packed;
  ComparePaletteRows(rows, m, item, packed);
  // The packed reading is tried first and wins if both would match. 2 is the vote for neither.
  int vote = 2;
  if (packed.exact || packed.close) {
    vote = 0;
  } else {
    TransposeMatrix44Rows(rows16, m, rows);
    RowCompareResult transposed;
    ComparePaletteRows(rows, m, item, transposed);
    if (transposed.exact || transposed.close) vote = 1;
  }
  c.votes[vote].fetch_add(1);
  const std::int32_t p = c.votes[0].load(), t = c.votes[1].load(), o = c.votes[2].load();
  const std::int32_t total = p + t + o;
  if (total < kVotesToDecide) return;
  // A layout needs three quarters of the votes. At 24 votes that is 18; with 17 packed, 4
  // transposed and 3 other, 68 is below 72 and the layout is refused.
  const std::int32_t layout = p * 4 >= total * 3   ? kLayoutPacked3x4
                              : t * 4 >= total * 3 ? kLayout4x4Transposed
                                                   : kLayoutRefused;
  std::int32_t undecided = kLayoutUndecided;
  // Only the first decision is stored and logged. Later votes still raise the counters but cannot
  // change the layout.
  if (!c.layout.compare_exchange_strong(undecided, layout)) return;
  QEL_LOG_INFO(qel::log::core(),
               "native-palette: UpdateBoneTransforms m_matrices layout {} (votes: packed-3x4 {} "
               "/ 4x4-transposed {} / other {})",
               UbtMatrixLayoutText(layout), p, t, o);
}

void SnapshotPackedMatrices(const std::uint8_t* base, std::uint32_t instance, bool from_ubt) {
  internal::PaletteCounters& c = counters();
  std::uint32_t header[kHeaderBytes / 4];
  {
    std::uint8_t raw[kHeaderBytes];
    if (!native_scene::ReadGuestBytes(base, instance, raw, sizeof raw)) return;
    for (std::uint32_t i = 0; i < kHeaderBytes / 4; ++i) {
      header[i] = qel::LoadBigEndian<std::uint32_t>(raw + 4 * i);
    }
  }
  const std::uint32_t first = header[1];
  const std::uint32_t end = header[2];
  const std::uint32_t matrices = header[5];
  if (!IsGuestDataPointer(header[0]) || !IsGuestDataPointer(first) ||
      !IsGuestDataPointer(matrices)) {
    if (from_ubt) Count(c.rej);
    return;
  }
  std::uint32_t extent = 0;
  if (end > first && end - first <= kMaxExtent && (end - first) % kMeshContextBytes == 0) {
    extent = end - first;
  } else if (from_ubt) {
    // An extent of a single context makes serving match this snapshot by address, without a
    // distance test, for the context at its start.
    extent = kUbtFallbackExtent;
    Count(c.arr);
  } else {
    // Stands for 50 contexts. Because that is a guess, serving also demands a matching row count
    // and either a near position or a proven owner.
    extent = kPackFallbackExtent;
  }
  // An implausible count is replaced, not rejected, so a snapshot of 84 rows is still attempted;
  // if they cannot be read, it is dropped below.
  const std::uint32_t row_count = header[6] >= 1 && header[6] <= kMaxRows ? header[6] : kFallbackRows;
  const std::uint32_t floats = row_count * RowFloats(from_ubt);
  float rows[kMaxRows * 16];
  if (!ReadFloats(base, matrices, rows, floats)) {
    Count(c.unread);
    return;
  }
  {
    // The mutex is taken only after the guest reads, so a slow or failing read does not hold up
    // other threads.
    PaletteState& s = state();
    std::lock_guard lock(s.mutex);
    Generation& g = s.current;
    if (g.snapshots.size() >= kMaxSnapshots || g.rows.size() > kMaxPoolFloats) return;
    g.snapshots.push_back({instance, current_instance, first, extent,
                           std::uint32_t(g.rows.size()), row_count, from_ubt});
    g.rows.insert(g.rows.end(), rows, rows + floats);
  }
  if (from_ubt) {
    Count(c.snap);
  } else if (c.probe_tickets.fetch_add(1) < std::int32_t(kProbeCount)) {
    float first_row[12];
    std::copy(rows, rows + 12, first_row);
    ProbeInstance(first_row);
  }
}

}  // namespace internal

std::uint32_t SetCurrentInstance(std::uint32_t instance) {
  // The caller can put the returned value back when a nested pack ends, so that the outer pack
  // keeps its own stamp.
  return std::exchange(current_instance, instance);
}

std::uint32_t GetCurrentInstance() { return current_instance; }

void SnapshotAtPackExit(const std::uint8_t* base, std::uint32_t instance) {
  if (instance == 0 || !Serving()) return;
  internal::SnapshotPackedMatrices(base, instance, false);
}

void SnapshotInstances(const std::uint8_t* base, std::uint32_t first_instance,
                       std::uint32_t count) {
  if (count < 1 || count > kMaxUbtInstances || first_instance == 0 || !Serving()) return;
  for (std::uint32_t i = 0; i < count; ++i) {
    // Stops before a header address would wrap past 32 bits; headers already handled keep their
    // snapshots.
    if (std::uint64_t{first_instance} + std::uint64_t{kHeaderBytes} * i > 0xFFFFFFFFu) return;
    internal::SnapshotPackedMatrices(base, first_instance + kHeaderBytes * i, true);
  }
}

void SnapshotModel(const std::uint8_t* base, std::uint32_t model) {
  if (model == 0 || std::uint64_t{model} + 0x10 < native_scene::kGuestReadFloor || !Serving()) {
    return;
  }
  std::uint32_t words = 0;
  std::uint32_t count = 0;
  std::uint32_t array = 0;
  // The fields behind the word array shift with its length: with 3 words, the count is at 0x14 +
  // 12 = 0x20 and the instance array at 0x20 + 12 = 0x2C.
  if (!ReadU32At(base, model, 0x10, words) || words > kMaxWordCount ||
      !ReadU32At(base, model, 0x14 + 4 * words, count) || count < 1 || count > kMaxInstances ||
      !ReadU32At(base, model, 0x20 + 4 * words, array) || !IsGuestDataPointer(array)) {
    return;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t instance = array + kHeaderBytes * i;
    std::uint32_t mesh_set = 0, first = 0, matrices = 0;
    if (!ReadU32At(base, instance, 0x00, mesh_set) || !ReadU32At(base, instance, 0x04, first) ||
        !ReadU32At(base, instance, 0x14, matrices) || !IsGuestDataPointer(mesh_set) ||
        !IsGuestDataPointer(first) || !IsGuestDataPointer(matrices)) {
      continue;
    }
    std::uint8_t raw_pieces[2];
    std::uint32_t bound = 0, list = 0;
    if (!native_scene::ReadGuestBytes(base, mesh_set + 0x32, raw_pieces, 2) ||
        !ReadU32At(base, mesh_set, 0x34, bound) || bound > kMaxBound ||
        !ReadU32At(base, mesh_set, 0x24, list) || !IsGuestDataPointer(list)) {
      continue;
    }
    const std::uint32_t pieces = qel::LoadBigEndian<std::uint16_t>(raw_pieces);
    if (pieces < 1 || pieces > kMaxPieces) continue;
    std::uint32_t piece_rows[kMaxPieces];
    std::uint32_t total = 0;
    bool good = true;
    // One unreadable or out-of-range piece rejects the whole instance, because the offsets of
    // later pieces depend on the row counts before them.
    for (std::uint32_t k = 0; k < pieces && good; ++k) {
      std::uint32_t piece = 0;
      good = ReadU32At(base, list, 4 * k, piece) && IsGuestDataPointer(piece) &&
             ReadU32At(base, piece, 0x48, piece_rows[k]) && piece_rows[k] >= 1 &&
             piece_rows[k] <= kMaxRows;
      if (good) total += piece_rows[k];
    }
    // The pieces' rows lie one after another in a single matrix block, so their sum must fit the
    // buffer as well.
    if (!good || total < 1 || total > kMaxRows) continue;
    float rows[kMaxRows * 12];
    if (!ReadFloats(base, matrices, rows, std::size_t{total} * 12)) continue;
    PaletteState& s = state();
    std::lock_guard lock(s.mutex);
    Generation& g = s.current;
    // Room is required for all the pieces, so an instance is stored whole or not at all. A full
    // generation ends the walk, whereas a bad instance is merely skipped.
    if (g.snapshots.size() + pieces > kMaxSnapshots || g.rows.size() > kMaxPoolFloats) return;
    const std::uint32_t pool = std::uint32_t(g.rows.size());
    g.rows.insert(g.rows.end(), rows, rows + 12 * total);
    std::uint32_t offset = 0;
    for (std::uint32_t k = 0; k < pieces; ++k) {
      // Piece k gets context first + 80 * k and its own part of the pool. With pieces of 20 and 30
      // rows, the second starts 240 floats in and covers the context at first + 80. The owner
      // stamped here is the model itself, not the thread's current instance.
      g.snapshots.push_back({instance, model, first + kMeshContextBytes * k, kMeshContextBytes,
                             pool + 12 * offset, piece_rows[k], false});
      offset += piece_rows[k];
    }
  }
}

std::uint32_t ServeAuthoritativePalettesImpl(const std::uint8_t* base,
                                             std::vector<CapturedItem>& items) {
  if (!Serving()) return 0;
  internal::PaletteCounters& c = counters();
  PaletteState& s = state();
  // Held to the end of the walk, because the picks below point straight into the row pools, which
  // a snapshot from another thread could reallocate.
  std::lock_guard lock(s.mutex);
  if (s.current.snapshots.empty() && s.previous.snapshots.empty()) return 0;
  const bool ident_primary = QEL_FLAG(sorvane_native_render_scene_palette_ident_primary).load();
  // Read once so that the whole walk uses one layout. A decision reached by a vote during this
  // walk takes effect at the next call.
  const std::int32_t layout = c.layout.load();
  const bool layout_known = layout == kLayoutPacked3x4 || layout == kLayout4x4Transposed;
  std::uint32_t served = 0;
  float serve_rows[kMaxRows * 12];
  float candidate_rows[kMaxRows * 12];

  for (CapturedItem& item : items) {
    // At least one full row is needed, since the item's position is read from floats 3, 7 and 11.
    if (item.skinned != 1 || item.ctx == 0 || item.bones.size() < 12 || item.pending != 0 ||
        item.dbg_src == 10) {
      continue;
    }
    const std::uint32_t item_rows = std::uint32_t(item.bones.size() / 12);
    const std::uint32_t f = NeededRows(s, base, item);
    native_entity::EntityIdentity identity;
    const bool mapped = native_entity::LookupOwner(item.ctx, &identity);
    const std::uint32_t owner = mapped ? identity.owner : 0;
    const bool exact_enabled = mapped && owner != 0 && ident_primary;

    float reference[3] = {item.bones[3], item.bones[7], item.bones[11]};
    // The position served last for this ctx replaces the item's own if it is at most 60 frames old
    // and not zero. For items with dbg_src up to 2 it must also lie within 3 units: a move of (2,
    // 2, 1) gives 9 and is still accepted.
    if (const auto held = s.served.find(item.ctx); held != s.served.end()) {
      const ServedPaletteEntry& entry = held->second;
      const float* t = entry.translation;
      const bool nonzero = t[0] != 0.0f || t[1] != 0.0f || t[2] != 0.0f;
      if (s.frame - entry.last_frame <= kReferenceAgeFrames && nonzero &&
          (item.dbg_src > 2 || [&] {
            const float dx = t[0] - reference[0], dy = t[1] - reference[1],
                        dz = t[2] - reference[2];
            return dx * dx + dy * dy + dz * dz <= 9.0f;
          }())) {
        std::copy(t, t + 3, reference);
      }
    }

    Pick exact;
    Pick content;
    Pick candidates[kCandidateSlots];
    std::size_t candidate_count = 0;
    // A ring of the latest 8 qualifying snapshots; the ninth overwrites slot 0. The hysteresis
    // step searches them for the palette served before.
    auto remember = [&](const Pick& pick) {
      candidates[candidate_count % kCandidateSlots] = pick;
      ++candidate_count;
    };
    for (int pass = 0; pass < 2; ++pass) {
      // The previous generation is searched only if the current one lacks the wanted kind of pick:
      // an exact one for items with a usable owner, otherwise a content match.
      if (pass == 1 && (exact_enabled ? exact.rows != nullptr : content.rows != nullptr)) break;
      const Generation& g = pass == 0 ? s.current : s.previous;
      // A content match from the current frame is kept while the older generation is searched for
      // an exact one.
      const bool carried = pass == 1 && content.rows != nullptr;
      float best_exact = 1e30f;
      float best_content = 1e30f;
      for (const PaletteSnapshot& snapshot : g.snapshots) {
        // Both sides name an owner and they disagree, so the snapshot belongs to another entity
        // however well its rows would fit. Unstamped snapshots go on to the content tests.
        if (mapped && snapshot.owner != 0 && snapshot.owner != owner) {
          Count(c.ident_skip);
          continue;
        }
        const std::uint64_t offset = std::uint64_t{item.ctx} - snapshot.first_context;
        // With an extent of 240, the contexts at first, first + 80 and first + 160 are covered;
        // first + 40 and first + 240 are not. The first comparison guards against the subtraction
        // wrapping.
        const bool covers = item.ctx >= snapshot.first_context && offset < snapshot.extent &&
                            offset % kMeshContextBytes == 0;
        const bool stamped = exact_enabled && snapshot.owner == owner;
        const Pick pick{g.rows.data() + snapshot.row_offset, snapshot.row_count, snapshot.owner,
                        snapshot.from_ubt, &snapshot};
        const float* first_row = pick.rows;
        if (covers && snapshot.extent == kMeshContextBytes) {
          // UpdateBoneTransforms rows skip this test, which expects rows of 12 floats while theirs
          // have 16.
          if (!snapshot.from_ubt && !RowsValid(pick.rows, pick.row_count)) {
            Count(c.bad_rows);
            continue;
          }
          if (!carried) {
            content = pick;
            best_content = 0.0f;
          }
          // While the layout is undecided, such a snapshot can be a content match only, which lets
          // it take part in the vote.
          if (stamped && (!snapshot.from_ubt || layout_known)) {
            exact = pick;
            best_exact = 0.0f;
          }
          remember(pick);
        } else if (covers) {
          // The range spans several contexts here, so the address alone cannot tell which piece
          // was packed. The row count has to equal what the mesh needs, and a mesh that could not
          // be sampled matches nothing.
          if (f == 0 || f != snapshot.row_count) continue;
          if (!RowsValid(pick.rows, pick.row_count)) {
            Count(c.bad_rows);
            continue;
          }
          const float d = Distance(reference, first_row[3], first_row[7], first_row[11]);
          if (!(d <= kContentRadius) && !stamped) continue;
          remember(pick);
          // The slack lets a later snapshot win a near tie, while the best distance only ever
          // falls. After 0.10, a snapshot at 0.13 replaces it, but the limit stays 0.15, so one at
          // 0.16 does not.
          if (stamped && d < best_exact + kPickSlack) {
            exact = pick;
            best_exact = std::min(best_exact, d);
          }
          if (!carried && d <= kContentRadius && d < best_content + kPickSlack) {
            content = pick;
            best_content = std::min(best_content, d);
          }
        } else if (snapshot.from_ubt) {
          if (f == 0 || f != snapshot.row_count) continue;
          // The translation sits in floats 12 to 14 of a 4x4 matrix or 3, 7 and 11 of a packed
          // row. Both places are tried and the nearer one counts, so this works before the layout
          // is known.
          const float d =
              std::min(Distance(reference, first_row[12], first_row[13], first_row[14]),
                       Distance(reference, first_row[3], first_row[7], first_row[11]));
          // A matching owner lifts the distance limit only once the rows can be decoded.
          const bool proven = stamped && layout_known;
          if (!(d <= kContentRadius) && !proven) continue;
          remember(pick);
          if (proven && d < best_exact + kPickSlack) {
            exact = pick;
            best_exact = std::min(best_exact, d);
          }
          if (!carried && d <= kContentRadius && d < best_content + kPickSlack) {
            content = pick;
            best_content = std::min(best_content, d);
          }
        }
      }
    }

    const bool is_exact = exact.rows != nullptr;
    const Pick& chosen = is_exact ? exact : content;
    if (chosen.rows == nullptr) {
      Count(c.miss);
      continue;
    }
    if (is_exact && content.rows != nullptr && content.snapshot != exact.snapshot &&
        PicksDiffer(exact, content, item_rows)) {
      Count(c.eprim[2]);
      LogOverride(item, owner, content, exact);
    }

    // Both counts are at least 1 and the snapshot's is at most 96, so w rows fit the local buffers
    // and the item.
    const std::uint32_t w = std::min(chosen.row_count, item_rows);
    if (chosen.from_ubt && layout == kLayoutUndecided) {
      // The vote needs a palette that came from the capture, so items with another source or a
      // caster mark do not take part. The item keeps its palette in either case.
      if (item.dbg_src <= 2 && item.caster == 0) {
        // If the mesh needs fewer rows than w, only those are compared: with w 60 and f 40, the
        // last 20 rows cannot sway the vote.
        internal::Vote(chosen.rows, f != 0 && f < w ? f : w, item);
      }
      continue;
    }
    if (!RowsToServe(chosen, w, layout, serve_rows)) continue;
    // Taken over the rows as they would be served, 48 bytes each, so equal palettes hash alike
    // whichever layout they came from.
    const std::uint64_t hash = HashBytes(serve_rows, std::size_t{w} * 48);

    // Runs before the entry is looked up, so the reference below cannot point to an erased one.
    // Entries served within the last 1200 frames stay, even if the map then remains above its
    // limit.
    if (s.served.size() > kMaxServedEntries) {
      std::erase_if(s.served, [&](const auto& pair) {
        return s.frame - pair.second.last_frame >= kServedEntryAgeFrames;
      });
    }
    ServedPaletteEntry& entry = s.served[item.ctx];
    // Catches a flip back to the palette before last. If A and then B were served and A is picked
    // again, B is served once more as long as a remembered candidate still hashes to it; otherwise
    // A is accepted. A hash of 0 marks a new entry.
    if (hash != entry.hash && entry.hash != 0 && hash == entry.previous_hash) {
      bool held = false;
      for (std::size_t k = 0; k < std::min(candidate_count, kCandidateSlots) && !held; ++k) {
        const Pick& candidate = candidates[k];
        // The hash covers w rows, so a candidate with another row count cannot be compared.
        if (std::min(candidate.row_count, item_rows) != w) continue;
        if (!RowsToServe(candidate, w, layout, candidate_rows)) continue;
        if (HashBytes(candidate_rows, std::size_t{w} * 48) != entry.hash) continue;
        CopyIntoItem(item, candidate_rows, w);
        // The two hashes stay as they are on this path, so the same flip is caught again in the
        // next frame.
        entry.last_frame = s.frame;
        entry.translation[0] = candidate_rows[3];
        entry.translation[1] = candidate_rows[7];
        entry.translation[2] = candidate_rows[11];
        held = true;
      }
      if (held) {
        Count(c.hyst);
        Count(c.hit);
        ++served;
        continue;
      }
    }
    // The previous hash moves only when the palette changes; repeating one palette must not erase
    // the memory of the one before it.
    if (hash != entry.hash) {
      entry.previous_hash = entry.hash;
      entry.hash = hash;
    }
    entry.last_frame = s.frame;
    entry.translation[0] = serve_rows[3];
    entry.translation[1] = serve_rows[7];
    entry.translation[2] = serve_rows[11];
    CopyIntoItem(item, serve_rows, w);
    Count(c.hit);
    ++served;
    // For items with a usable owner: slot 0 counts exact picks served, slot 1 content matches
    // served for lack of one.
    if (exact_enabled) Count(c.eprim[is_exact ? 0 : 1]);
  }
  return served;
}

void MaybeLog() {
  PaletteState& s = state();
  std::uint64_t frame = 0;
  {
    std::lock_guard lock(s.mutex);
    // Counted and rotated whether or not logging is on, since serving measures the ages of its
    // entries in these frames.
    frame = ++s.frame;
    s.previous = std::move(s.current);
    // A moved-from vector has no guaranteed contents, so the new generation is made empty
    // explicitly.
    s.current = Generation{};
  }
  const std::int32_t interval = QEL_FLAG(sorvane_native_render_scene_palette_log_interval).load();
  if (interval < 1 || frame % std::uint64_t(interval) != 0 ||
      !qel::ShouldLog(qel::log::core(), qel::LogLevel::info)) {
    return;
  }
  internal::PaletteCounters& c = counters();
  // Reads and clears in one atomic step, so a count added by a snapshot thread meanwhile goes into
  // the next line. Without a printed line nothing is cleared, and the numbers cover the time since
  // the last one.
  auto take = [](std::atomic<std::uint64_t>& counter) { return counter.exchange(0); };
  // Taken in the line's order: arguments' evaluation order is unspecified.
  const std::uint64_t hit = take(c.hit), miss = take(c.miss), hyst = take(c.hyst),
                      skip = take(c.ident_skip), bad = take(c.bad_rows),
                      e0 = take(c.eprim[0]), e1 = take(c.eprim[1]), e2 = take(c.eprim[2]),
                      unread = take(c.unread), snap = take(c.snap), arr = take(c.arr),
                      rej = take(c.rej);
  QEL_LOG_INFO(qel::log::core(),
               "native-palette: frame {} srv[hit={} miss={} hyst={} ident_skip={} bad_rows={} "
               "eprim={}/{}/{} unread={}] ubt[48={} 44={} o={} lay={} snap={} arr={} rej={}]",
               frame, hit, miss, hyst, skip, bad, e0, e1, e2, unread, c.votes[0].load(),
               c.votes[1].load(), c.votes[2].load(), c.layout.load(), snap, arr, rej);
}

void GenerationForTesting(bool current, std::vector<PaletteSnapshot>& snapshots,
                          std::vector<float>& rows) {
  PaletteState& s = state();
  std::lock_guard lock(s.mutex);
  const Generation& g = current ? s.current : s.previous;
  snapshots = g.snapshots;
  rows = g.rows;
}

bool ServingEnabledForTesting() { return counters().serving_enabled.load(); }

}  // namespace sorvane::native_palette
