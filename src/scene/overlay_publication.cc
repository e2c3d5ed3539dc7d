/*
 * Converts the draws gathered over a guest frame into lists that readers can copy, along one path
 * for 2D draws and one for splines. Publish2dDraws runs each record through Convert2d, which
 * filters by pass flags, reads and word-swaps the guest bytes, unifies layout and primitive type,
 * and then feeds two diagnostics that only log. PublishSplines runs each record through
 * EvaluateSpline instead. A record that fails a step is counted and left out while the rest go on.
 * Each new list is built without the lock and exchanged for the old one under published_mutex.
 * Lists, counters and log throttles live in OverlayRecords, while the conversion buffers are per
 * thread.
 */
#include "scene/overlay_publication.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/scene_switch.h"
#include "capture/renderer_link.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "scene/scene_clock.h"
#include "scene/scene_state_owner.h"

namespace sorvane::native_scene {

namespace {

constexpr std::uint32_t kTriangleList = 4;
constexpr std::uint32_t kTriangleStrip = 5;
constexpr std::uint32_t kQuadList = 13;
constexpr std::uint32_t kPublishedStride = sizeof(Overlay2dVertex);
// A non-zero pass mask needs one of these four bits to go through without the editor latch: 0x21
// passes, 0x20 does not. A mask of zero passes too.
constexpr std::uint32_t kOnScreenPasses = 0x0F;
// Tells the two 20-byte layouts apart: with this bit words 3 and 4 are the uv, without it word 4
// is the colour.
constexpr std::uint32_t kUvPass = 0x10;
constexpr std::uint32_t kComposePass = 0x20;
// Low 26 bits of the size word of a 504 x 640 texture: the photo display card.
constexpr std::uint32_t kPhotoCardSizeWord = 0x4FE1F7;
// Keeps two 13-bit fields that hold each size less one: (639 << 13) | 503 is 0x4FE1F7. The upper
// six bits of the word are ignored in the comparison.
constexpr std::uint32_t kSizeWordMask = 0x3FFFFFF;
// 8 percent of the 1280 x 720 movie space, just below 73,728.
constexpr float kBigQuadMinArea = 73727.99f;
constexpr float kBigQuadMaxArea = 100'000'000.0f;
// Tested with `>` before the insertion, so a window logs up to 24 distinct keys.
constexpr std::size_t kMaxBigQuadKeys = 23;
constexpr std::int64_t kBigQuadWindowSeconds = 5;
constexpr int kMaxFadeLines = 6;
constexpr std::int64_t kFadeWindowSeconds = 2;

struct OverlayRecords {
  std::mutex published_mutex;
  std::vector<Draw2dRecord> published_2d;       // guarded by published_mutex
  std::vector<SplineRecord> published_splines;  // guarded by published_mutex

  std::atomic<std::int64_t> photo_card_stamp{-1};

  // The two event counters number the log lines for ThinnedLine. They advance for unlogged events
  // too, so the printed n shows how many were skipped.
  std::atomic<std::uint64_t> editor_events{0};
  std::atomic<std::uint64_t> offscreen_events{0};
  std::atomic<std::uint64_t> kept_for_editor{0};
  std::atomic<std::uint64_t> unreadable{0};
  std::atomic<std::uint64_t> bad_quads{0};
  std::atomic<std::uint64_t> dropped_splines{0};

  // Big-quad window; the guest render thread only.
  std::int64_t big_quad_window_s = -1;
  std::unordered_set<std::uint32_t> big_quad_keys;
  std::uint64_t big_quad_lines = 0;

  std::atomic<std::int64_t> fade_window_s{-1};
  std::atomic<int> fade_lines{0};
};
OverlayRecords& records() { return SceneState::Record<OverlayRecords>(); }

// Per thread, reused between draws.
thread_local std::vector<std::uint8_t> raw_bytes;
// Overwritten by the next draw on this thread, so a result has to be copied out before another
// conversion starts.
thread_local std::vector<Overlay2dVertex> converted;

// With first 8 and every 2048, events 0 to 7 are logged, then 2048, 4096 and so on.
bool ThinnedLine(std::uint64_t n, std::uint64_t first, std::uint64_t every) {
  return n < first || n % every == 0;
}

// Expects bytes already swapped to host order. The memcpy lets `vertex` have any alignment.
float Word(const std::uint8_t* vertex, int i) {
  std::uint32_t w;
  std::memcpy(&w, vertex + 4 * i, 4);
  return std::bit_cast<float>(w);
}

// Colour bytes 16..19 of a word-swapped vertex, back in guest memory order.
void SwappedColor(const std::uint8_t* vertex, std::uint8_t (&color)[4]) {
  // The word swap reversed these four bytes along with the floats, so reading them backwards from
  // 19 to 16 undoes it.
  for (int i = 0; i < 4; ++i) color[i] = vertex[19 - i];
}

// Converts `count` vertices of `stride` bytes; false when the layout is not
// one the publication knows for these pass flags.
bool ConvertVertices(const std::uint8_t* raw, std::uint32_t count, std::uint32_t stride,
                     std::uint32_t flags, std::vector<Overlay2dVertex>& out) {
  const bool compose = (flags & kComposePass) != 0;
  switch (stride) {
    case 16:
    case 28:
      // Strides 16 and 28 are taken for compose draws or a mask of zero only; a 16-byte draw with
      // flags 0x01 is refused.
      if (!compose && flags != 0) return false;
      break;
    case 20:
      if ((flags & kUvPass) == 0 && !compose) return false;
      break;
    case 24:
      break;
    default:
      return false;
  }
  // Resets every element, as the vector still holds the previous draw. Layouts without uv or
  // colour rely on it to get uv 0 and colour 0xFF.
  out.assign(count, Overlay2dVertex{});
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* v = raw + std::size_t(i) * stride;
    Overlay2dVertex& o = out[i];
    for (int k = 0; k < 4; ++k) o.position[k] = Word(v, k);
    switch (stride) {
      case 20:
        if (flags & kUvPass) {
          // In this layout word 3 is u, and the loop above has just stored it as the fourth
          // position component; it has to become 1 before the position meets a matrix.
          o.position[3] = 1.0f;
          o.uv[0] = Word(v, 3);
          o.uv[1] = Word(v, 4);
        } else {
          SwappedColor(v, o.color);
        }
        break;
      case 24:
        o.uv[0] = Word(v, 4);
        o.uv[1] = Word(v, 5);
        break;
      case 28:
        o.uv[0] = Word(v, 5);
        o.uv[1] = Word(v, 6);
        SwappedColor(v, o.color);
        break;
      default:
        break;
    }
  }
  return true;
}

// Logs textured draws that cover a large part of the movie space, at most once per texture word in
// each window. It transforms the positions itself, because the published vertices are still
// untransformed. The window fields it touches are plain, not atomic, so it must stay on one
// thread.
void BigQuadDiagnostic(const Draw2dRecord& r, const std::vector<Overlay2dVertex>& vertices,
                       std::int64_t now_ns) {
  // Draws with a source stride of 16 end here, because Convert2d has cleared their fetch words.
  if (r.fetch[0] == 0 || vertices.empty()) return;
  float c[36];
  std::memcpy(c, r.constants, sizeof(c));
  float lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
  for (const Overlay2dVertex& v : vertices) {
    for (int axis = 0; axis < 2; ++axis) {
      float t = 0.0f;
      // Multiplies the position as a row vector by constant rows c4 to c7, so x comes from c[16],
      // c[20], c[24] and c[28].
      for (int k = 0; k < 4; ++k) t += v.position[k] * c[4 * (4 + k) + axis];
      lo[axis] = std::min(lo[axis], t);
      hi[axis] = std::max(hi[axis], t);
    }
  }
  const float w = hi[0] - lo[0], h = hi[1] - lo[1];
  // Written as a negated test so that a NaN extent is refused as well as an empty one.
  if (!(w > 0.0f && h > 0.0f)) return;
  const float area = w * h;
  if (!(area >= kBigQuadMinArea && area < kBigQuadMaxArea)) return;
  const std::int64_t now_s = now_ns / 1'000'000'000;
  if (records().big_quad_window_s < 0 || now_s - records().big_quad_window_s >= kBigQuadWindowSeconds) {
    records().big_quad_window_s = now_s;
    // Forgetting the keys lets a texture that is still on screen be logged again in the new
    // window.
    records().big_quad_keys.clear();
  }
  if (records().big_quad_keys.size() > kMaxBigQuadKeys) return;
  if (!records().big_quad_keys.insert(r.fetch[1]).second) return;
  const std::uint64_t n = records().big_quad_lines++;
  QEL_LOG_DEBUG(qel::log::core(),
                "native-scene: BIG 2D quad tex=({:08x},{:08x},{:08x}) flags={:02x} src_stride={} "
                "count={} bbox=({:.0f},{:.0f})-({:.0f},{:.0f}) c8=({:.2f},{:.2f},{:.2f},{:.2f}) "
                "(n={})",
                r.fetch[0], r.fetch[1], r.fetch[2], r.pass_mask, r.zero, r.primitives, lo[0], lo[1],
                hi[0], hi[1], c[32], c[33], c[34], c[35], n);
}

// Logs untextured fills that cover nearly the whole movie space while partly transparent.
// Positions are compared before the element transform, and the alpha is the fourth component of
// c8.
void FadeDiagnostic(const Draw2dRecord& r, const std::vector<Overlay2dVertex>& vertices,
                    std::int64_t now_ns) {
  float c[36];
  std::memcpy(c, r.constants, sizeof(c));
  const float alpha = c[35];
  // `zero` holds the source stride by now; testing `stride` would fail for every draw, since that
  // is already 28. The size test protects the access to vertices[2] below.
  if (r.zero != 16 || vertices.size() < 4 || !(alpha > 0.02f && alpha < 0.98f)) return;
  if (!(std::fabs(vertices[2].position[0] - vertices[0].position[0]) >= 1200.0f &&
        std::fabs(vertices[2].position[1] - vertices[0].position[1]) >= 680.0f)) {
    return;
  }
  const std::int64_t now_s = now_ns / 1'000'000'000;
  std::int64_t start = records().fade_window_s.load(std::memory_order_relaxed);
  if (start < 0 || now_s - start >= kFadeWindowSeconds) {
    // Only the caller whose exchange wins resets the count.
    if (records().fade_window_s.compare_exchange_strong(start, now_s, std::memory_order_relaxed)) {
      records().fade_lines.store(0, std::memory_order_relaxed);
    }
  }
  // fetch_add returns the old count, so calls that see 0 to 5 log and later ones in the window do
  // not.
  if (records().fade_lines.fetch_add(1, std::memory_order_relaxed) >= kMaxFadeLines) return;
  QEL_LOG_DEBUG(qel::log::core(),
                "native-scene: transition fade fill alpha={:.2f} rgb=({:.2f},{:.2f},{:.2f}) "
                "flags={:02x}",
                alpha, c[32], c[33], c[34], r.pass_mask);
}

// One record to its published form; false drops it.
bool Convert2d(const std::uint8_t* base, Draw2dRecord& r, bool editor_latched, bool photo_flow,
               std::int64_t now_ns) {
  const std::uint32_t flags = r.pass_mask;
  // Off-screen compositions: some flag is set but none of the on-screen ones. They survive only
  // while the park editor latch is on.
  if (flags != 0 && (flags & kOnScreenPasses) == 0) {
    if (!editor_latched) {
      draw_completion_stats().dropped_2d.fetch_add(1, std::memory_order_relaxed);
      const std::uint64_t n = records().offscreen_events.fetch_add(1, std::memory_order_relaxed);
      if (ThinnedLine(n, 8, 2048)) {
        QEL_LOG_INFO(qel::log::core(),
                     "native-scene: offscreen 2D compose draw dropped (flags={:02x} tex={:08x} "
                     "count={}) (n={})",
                     flags, r.fetch[1], r.primitives, n);
      }
      return false;
    }
    records().kept_for_editor.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t n = records().editor_events.fetch_add(1, std::memory_order_relaxed);
    if (ThinnedLine(n, 12, 1024)) {
      QEL_LOG_INFO(qel::log::core(),
                   "VRPARK_UI keeping editor composition draw flags={:02x} tex={:08x} count={} "
                   "stride={} (n={})",
                   flags, r.fetch[1], r.primitives, r.stride, n);
    }
  }

  // The capture bounds the count (1..65536) and the stride (8..256); the
  // product is taken in 64 bits anyway. A record of no vertices reads no
  // bytes, which succeeds: it is published as an empty draw.
  const std::uint64_t bytes = std::uint64_t(r.primitives) * r.stride;
  // At the capture's limits the product is 65536 x 256 = 2^24 bytes, well below this cap of 2^26.
  if (bytes > (std::uint64_t{1} << 26)) {
    records().unreadable.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  raw_bytes.resize(bytes);
  if (!ReadGuestBytes(base, r.vertex_data, raw_bytes.data(), raw_bytes.size())) {
    records().unreadable.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Swaps the whole buffer as 32-bit words, whatever the fields are. Bytes left over by a stride
  // that is no multiple of 4 stay unswapped, but ConvertVertices refuses such strides.
  for (std::size_t i = 0; i + 4 <= raw_bytes.size(); i += 4) {
    std::uint32_t w;
    std::memcpy(&w, raw_bytes.data() + i, 4);
    w = qel::ByteSwap(w);
    std::memcpy(raw_bytes.data() + i, &w, 4);
  }
  if (!ConvertVertices(raw_bytes.data(), r.primitives, r.stride, flags, converted)) {
    draw_completion_stats().non_2d_in_2d_pass.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // These vertices carry no uv, so the texture words are cleared. This and the line after need the
  // source stride and must run before `stride` is overwritten.
  if (r.stride == 16) std::memset(r.fetch, 0, sizeof(r.fetch));
  r.zero = r.stride;
  r.stride = kPublishedStride;

  std::vector<Overlay2dVertex>* final_vertices = &converted;
  thread_local std::vector<Overlay2dVertex> triangles;
  if (r.a1 == kQuadList) {
    // One incomplete quad drops the whole record, not just its last vertices.
    if (r.primitives % 4 != 0) {
      records().bad_quads.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    triangles.clear();
    triangles.reserve(std::size_t(r.primitives) / 4 * 6);
    for (std::size_t q = 0; q + 4 <= converted.size(); q += 4) {
      const Overlay2dVertex* p = converted.data() + q;
      // Splits corners 0 1 2 3 along the diagonal 0-2 into two triangles with the same winding.
      // Eight vertices, two quads, become twelve.
      for (int k : {0, 1, 2, 0, 2, 3}) triangles.push_back(p[k]);
    }
    r.a1 = kTriangleList;
    r.primitives = r.primitives / 4 * 6;
    final_vertices = &triangles;
  } else if (r.a1 != kTriangleList && r.a1 != kTriangleStrip) {
    records().bad_quads.fetch_add(1, std::memory_order_relaxed);
    return false;
  }

  BigQuadDiagnostic(r, *final_vertices, now_ns);
  FadeDiagnostic(r, *final_vertices, now_ns);
  // Tests the source stride in `zero`, and only while the photo flow runs, so another texture of
  // the same size outside it leaves the stamp alone.
  if (photo_flow && r.zero == 24 && (r.fetch[2] & kSizeWordMask) == kPhotoCardSizeWord) {
    records().photo_card_stamp.store(now_ns, std::memory_order_relaxed);
    // The capture's copy, on its own clock, for IsGameplayFresh.
    StampPhotoCard();
  }
  const auto* bytes_begin = reinterpret_cast<const std::uint8_t*>(final_vertices->data());
  // Copies the vertices into the record, because final_vertices points at a per-thread buffer that
  // the next draw reuses.
  r.vertex_bytes.assign(bytes_begin, bytes_begin + final_vertices->size() * kPublishedStride);
  return true;
}

// Fade of a clamped ramp, or a step at `start` when the range is ~0.
float Ramp(float d, float start, float range) {
  // With start 100 and range 50, d = 125 gives 0.5. A negative range works too and makes the ramp
  // fall as d grows.
  if (std::fabs(range) > 1e-20f) return std::clamp((d - start) / range, 0.0f, 1.0f);
  return start < d ? 1.0f : 0.0f;
}

float Dot4(const float* a, const float* b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

// Evaluates the record's vertices; false when one lies outside the curve.
bool EvaluateSpline(SplineRecord& r, std::vector<SplineVertex>& out) {
  // Rows 0 to 152 of four floats each, as far as this function reads.
  float c[612];
  std::memcpy(c, r.constants, sizeof(c));
  const auto row = [c](std::size_t n) { return c + 4 * n; };
  const std::size_t count = r.vertex_count;
  out.clear();
  // Bytes short of the count: a record the capture did not finish.
  if (r.vertices.size() < 12 * count) return false;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    float in[3];
    for (int k = 0; k < 3; ++k) {
      in[k] = std::bit_cast<float>(
          qel::LoadBigEndian<std::uint32_t>(r.vertices.data() + 12 * i + 4 * k));
    }
    const float e = in[0];
    // Also refuses NaN. The bound keeps the row index below in range: s is at most 141, so the
    // last control row is 7 + 141 + 3 = 151.
    if (!(e >= 0.0f && e < kSplineSegmentLimit)) return false;
    const int s = int(e);
    const float t = e - float(s);
    const float t2 = t * t, t3 = t2 * t;
    // Uniform cubic B-spline weights scaled by 6: t = 0 gives 1, 4, 1, 0 and t = 0.5 gives 0.125,
    // 2.875, 2.875, 0.125. Both sum to 6, which is divided out when the position is formed.
    const float b[4] = {(1.0f - t) * (1.0f - t) * (1.0f - t), 3.0f * t3 - 6.0f * t2 + 4.0f,
                        -3.0f * t3 + 3.0f * t2 + 3.0f * t + 1.0f, t3};
    float w[3] = {};
    for (int k = 0; k < 4; ++k) {
      const float* p = row(7 + s + k);
      w[0] += b[k] * Dot4(row(4), p);
      w[1] += b[k] * Dot4(row(5), p);
      w[2] += b[k] * Dot4(row(6), p);
    }
    // The second uv coordinate picks one of two offsets, so vertices with the same parameter can
    // land on two sides of the curve.
    const float* o = in[2] >= 0.5f ? row(152) : row(151);
    const float offset[3] = {Dot4(row(4), o), Dot4(row(5), o), Dot4(row(6), o)};
    SplineVertex v;
    for (int k = 0; k < 3; ++k) v.position[k] = w[k] / 6.0f + offset[k];
    v.position[3] = 1.0f;
    v.uv[0] = in[1];
    v.uv[1] = in[2];
    const float* f = row(150);
    const float* fd = row(2);
    const float d = fd[0] * v.position[0] + fd[1] * v.position[1] + fd[2] * v.position[2] + fd[3];
    // The smaller of a fade-in and a fade-out wins. With f = (10, 10, 100, 50), d = 15 gives 0.5
    // on the way in and d = 125 gives 0.5 on the way out.
    v.fade = std::min(1.0f - Ramp(d, f[2], f[3]), Ramp(d, f[0], f[1]));
    out.push_back(v);
  }
  return true;
}

}  // namespace

void Publish2dDraws(const std::uint8_t* base) {
  std::vector<Draw2dRecord> taken = Take2dList();
  std::vector<Draw2dRecord> output;
  output.reserve(taken.size());
  // Latch, photo flow and time are read once, so all records of a frame are judged alike and share
  // one stamp.
  const bool editor_latched = CurrentRendererLink().is_park_editor_ui_latched();
  const bool photo_flow = PhotoFlowActive();
  const std::int64_t now_ns = SceneClockNs();
  for (Draw2dRecord& r : taken) {
    if (Convert2d(base, r, editor_latched, photo_flow, now_ns)) output.push_back(std::move(r));
  }
  // Declared outside the locked scope so that the old list is freed after the mutex is released,
  // and readers do not wait for it.
  std::vector<Draw2dRecord> previous;
  {
    std::lock_guard lock(records().published_mutex);
    previous = std::exchange(records().published_2d, std::move(output));
  }
}

void PublishSplines() {
  std::vector<SplineRecord> taken = TakeSplineList();
  std::vector<SplineRecord> output;
  output.reserve(taken.size());
  thread_local std::vector<SplineVertex> evaluated;
  for (SplineRecord& r : taken) {
    if (!EvaluateSpline(r, evaluated)) {
      // Counts records with too few vertex bytes as well as those with a parameter out of range.
      records().dropped_splines.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(evaluated.data());
    // Replaces the 12-byte guest vertices with 28-byte SplineVertex values, so a record must not
    // be evaluated twice.
    r.vertices.assign(bytes, bytes + evaluated.size() * sizeof(SplineVertex));
    r.vertex_count = std::uint32_t(evaluated.size());
    output.push_back(std::move(r));
  }
  std::vector<SplineRecord> previous;
  {
    std::lock_guard lock(records().published_mutex);
    previous = std::exchange(records().published_splines, std::move(output));
  }
}

std::vector<Draw2dRecord> Published2dDraws() {
  std::lock_guard lock(records().published_mutex);
  // The copy is complete before the lock is released, so the caller's list is independent of later
  // publications.
  return records().published_2d;
}

std::vector<SplineRecord> PublishedSplines() {
  std::lock_guard lock(records().published_mutex);
  return records().published_splines;
}

// The stamp is stored during conversion, before the list is exchanged, so a reader may see it
// ahead of the draw itself.
std::int64_t PhotoDisplayCardStamp() { return records().photo_card_stamp.load(std::memory_order_relaxed); }

// Leaves the counters and the photo card stamp as they are.
void Drop2dLists() {
  (void)Take2dList();
  (void)TakeSplineList();
  // Declared before the lock and so destroyed after it: the old records are freed with the mutex
  // already released.
  std::vector<Draw2dRecord> previous_2d;
  std::vector<SplineRecord> previous_splines;
  std::lock_guard lock(records().published_mutex);
  previous_2d.swap(records().published_2d);
  previous_splines.swap(records().published_splines);
}

OverlayStats CurrentOverlayStats() {
  // The values fill OverlayStats by position, so their order must follow its fields. Each is
  // loaded on its own, so they need not belong to the same instant.
  return {records().kept_for_editor.load(std::memory_order_relaxed),
          records().unreadable.load(std::memory_order_relaxed), records().bad_quads.load(std::memory_order_relaxed),
          records().dropped_splines.load(std::memory_order_relaxed)};
}

}  // namespace sorvane::native_scene
