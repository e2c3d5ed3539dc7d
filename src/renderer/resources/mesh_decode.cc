/*
 * Decodes a guest draw's vertices and indices into two device buffers, one of 56-byte native
 * vertices and one of 16-bit indices. DecodeMesh works in a fixed order: size limits, guest reads,
 * index bounding, buffer acquisition, the vertex loop, then the index copy and the sheet test. The
 * small readers give zeros for an element that is absent or passes the stride, but a missing
 * position fails the whole mesh. The entry receives its buffers and views at the very end, so a
 * failed decode leaves them null. Scratch vectors are per thread, and the log counters shared
 * between threads are atomic.
 */
#include "renderer/resources/mesh_decode.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <span>
#include <vector>

#include "capture/guest/guarded_guest_read.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/graphics/xenos.h"
#include "renderer/resources/mesh_index_bounds.h"
#include "renderer/resources/texture_lifetime.h"
#include "scene/skinned_samples.h"

namespace sorvane::native_scene {

namespace nrhi = qel::graphics::nrhi;

using qel::graphics::xenos::PrimitiveType;

namespace {

// 2/32767 as the float the positions are scaled by.
constexpr float kPositionScale = 6.1037019e-05f;
constexpr float kPositionLift = 0.8f;
constexpr float kBoundsMargin = 2.0f;
// The sheet test compares each triangle with the later ones, so its cost grows with the square of
// the count. 8192 indices hold 2730 whole triangles.
constexpr std::uint32_t kTwinMaxIndices = 8192;
constexpr std::uint32_t kDynobjLogLimit = 8;
constexpr std::uint32_t kSheetLogLimit = 16;

constexpr std::uint32_t kOversizeLogLimit = 8;
// Used as a mask after subtracting one, so it must stay a power of two. Refusals 0 to 7 are
// logged, then 1024, 2048 and so on.
constexpr std::uint32_t kOversizeLogEvery = 1024;

// These counters just thin out log lines and order no other data, so relaxed increments are
// enough.
std::atomic<std::uint32_t> dynobj_logs{0};
std::atomic<std::uint32_t> oversize_logs{0};
std::atomic<std::uint32_t> unbounded_logs{0};
std::atomic<std::uint32_t> sheet_logs{0};

// Bytes of one element of a guest vertex format; 0 for formats not read here.
std::uint32_t ElementSize(std::uint8_t format) {
  switch (format) {
    case 6:   // four unsigned bytes
    case 16:  // 11:11:10
    case 25:
    case 31:
      return 4;
    case 26:
    case 32:
    case 37:
      return 8;
    case 57:
      return 12;
    case 38:
      return 16;
    default:
      return 0;
  }
}

// The element at `offset` when `size` bytes of it lie inside the stride.
const std::uint8_t* Element(const std::uint8_t* vertex, std::uint32_t stride, std::uint32_t offset,
                            std::uint32_t size) {
  // A size of 0, which ElementSize gives for a format it doesn't know, is refused as well, so
  // callers need a single null test. The sum is 64-bit so a large offset can't wrap. Offset 20
  // with 8 bytes in a stride of 24 ends at 28 and gives null.
  if (size == 0 || std::uint64_t{offset} + size > stride) return nullptr;
  return vertex + offset;
}

// index counts components, not bytes: index 2 reads bytes 4 and 5.
float S16(const std::uint8_t* p, int index) {
  return static_cast<float>(qel::LoadBigEndian<std::int16_t>(p + 2 * index));
}
float Half(const std::uint8_t* p, int index) {
  return HalfToFloat(qel::LoadBigEndian<std::uint16_t>(p + 2 * index));
}
float F32(const std::uint8_t* p, int index) {
  return std::bit_cast<float>(qel::LoadBigEndian<std::uint32_t>(p + 4 * index));
}

// A packed direction element, (0, 0, 0) when absent.
void ReadDirection(const std::uint8_t* vertex, std::uint32_t stride, std::uint16_t offset,
                   float out[3]) {
  const std::uint8_t* p = Element(vertex, stride, offset, 4);
  if (!p) {
    out[0] = out[1] = out[2] = 0.0f;
    return;
  }
  UnpackDirection16(qel::LoadBigEndian<std::uint32_t>(p), out);
}

// A four-byte blend element as one word, the first byte in the high bits;
// 0 when absent.
std::uint32_t ReadBlendWord(const std::uint8_t* vertex, std::uint32_t stride,
                            std::uint16_t offset) {
  const std::uint8_t* p = Element(vertex, stride, offset, 4);
  return p ? qel::LoadBigEndian<std::uint32_t>(p) : 0u;
}

void Cross(const float a[3], const float b[3], float out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}
float Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// One candidate for pairing. normal has unit length, since triangles too thin to have a direction
// are skipped before they are stored.
struct Triangle {
  float centroid[3];
  float normal[3];
  float reach;  // the longest edge
};

// Whether the triangles of the item's index ranges pair up as the two faces
// of a sheet; `twins_out` and `triangles_out` for the log line.
bool IsTwoSidedSheet(const DrawItem& item, const std::uint16_t* indices,
                     const std::vector<float>& positions, std::uint32_t vertex_count,
                     std::uint32_t& twins_out, std::uint32_t& triangles_out) {
  std::vector<Triangle> triangles;
  for (const DrawRange& range : item.draws) {
    // A range that runs past the index buffer is left out whole, so the reads below stay inside
    // indices.
    if (std::uint64_t{range.first_index} + range.index_count > item.ib_count) continue;
    for (std::uint32_t k = 0; k < range.index_count / 3; ++k) {
      const std::uint32_t at = range.first_index + 3 * k;
      const float* p[3];
      bool inside = true;
      for (int corner = 0; corner < 3; ++corner) {
        const std::uint64_t vertex = std::uint64_t{range.base_vertex} + indices[at + corner];
        if (vertex >= vertex_count) {
          inside = false;
          break;
        }
        p[corner] = &positions[3 * vertex];
      }
      if (!inside) continue;
      const float e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
      const float e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
      const float e3[3] = {p[2][0] - p[1][0], p[2][1] - p[1][1], p[2][2] - p[1][2]};
      float c[3];
      Cross(e1, e2, c);
      const float length = std::sqrt(Dot(c, c));
      // The length is twice the triangle's area. The negated comparison also skips a NaN length,
      // which a plain "less than" would let through.
      if (!(length >= 1e-8f)) continue;
      Triangle t;
      for (int axis = 0; axis < 3; ++axis) {
        t.centroid[axis] = (p[0][axis] + p[1][axis] + p[2][axis]) / 3.0f;
        t.normal[axis] = c[axis] / length;
      }
      t.reach = std::sqrt(std::max({Dot(e1, e1), Dot(e2, e2), Dot(e3, e3)}));
      triangles.push_back(t);
    }
  }
  const std::uint32_t count = static_cast<std::uint32_t>(triangles.size());
  triangles_out = count;
  twins_out = 0;
  // No triangle to pair: nothing says the mesh is a sheet.
  if (count < 2) return false;
  std::vector<std::uint8_t> paired(count, 0);
  std::uint32_t twins = 0;
  // Greedy pairing: a triangle takes the first later partner that fits, and both are then marked
  // so that neither counts twice.
  for (std::uint32_t j = 0; j < count; ++j) {
    if (paired[j]) continue;
    const Triangle& a = triangles[j];
    for (std::uint32_t k = j + 1; k < count; ++k) {
      if (paired[k]) continue;
      const Triangle& b = triangles[k];
      const float d[3] = {a.centroid[0] - b.centroid[0], a.centroid[1] - b.centroid[1],
                          a.centroid[2] - b.centroid[2]};
      // Splits the offset between the centroids into a part along a's normal and a part in its
      // plane. With d = (3, 0, 0.04) and a normal along z, the parts are 0.04 and 3. Reaches of 4
      // and 4 allow 4 in the plane, so the pair fits if the normals are also nearly opposite, more
      // than about 154 degrees apart.
      const float along = std::fabs(Dot(d, a.normal));
      const float half_reach = (a.reach + b.reach) / 2.0f;
      if (along <= 0.05f && Dot(d, d) - along * along <= half_reach * half_reach &&
          Dot(a.normal, b.normal) < -0.9f) {
        paired[j] = paired[k] = 1;
        twins += 2;
        break;
      }
    }
  }
  twins_out = twins;
  // At least 60 percent of the triangles must be paired, in integers: 6 of 10 gives 60 >= 60 and
  // passes.
  if (twins * 10 >= count * 6) return true;
  // Opaque meshes of the listed kinds pass with far fewer pairs, at least 12 and about 3 percent:
  // 12 twins suffice for 396 triangles but not for 397.
  return !item.transparent && item.dynobj_kind != kDynamicObjectAlphaTest &&
         IsSheetFamily(item.env_kind) && twins >= 12 && twins * 33 >= count;
}

// Retires what was acquired (a null one is skipped) and fails.
bool GiveBack(nrhi::Device* device, nrhi::Buffer* vertices, nrhi::Buffer* indices) {
  RetireBuffer(device, vertices);
  RetireBuffer(device, indices);
  return false;
}

}  // namespace

float HalfToFloat(std::uint16_t half) {
  const std::uint32_t sign = std::uint32_t{half & 0x8000u} << 16;
  std::uint32_t exponent = (half >> 10) & 0x1Fu;
  std::uint32_t mantissa = half & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0x1F) {
    // Infinity and NaN keep their mantissa, so a NaN stays a NaN.
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent != 0) {
    // 112 is the difference between the exponent biases, 127 and 15. 0x3C00 has exponent 15, which
    // becomes 127, and the result is 1.0.
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // A denormal: shift the mantissa up until its leading one is implicit.
    exponent = 113;
    // Ends because the mantissa isn't zero here. For 0x0200 one shift is needed, leaving exponent
    // 112 and the value 2^-15.
    while ((mantissa & 0x400u) == 0) {
      mantissa <<= 1;
      --exponent;
    }
    bits = sign | (exponent << 23) | ((mantissa & 0x3FFu) << 13);
  }
  return std::bit_cast<float>(bits);
}

void UnpackDirection16(std::uint32_t word, float out[3]) {
  // Sign-extend each field by moving its top bit to bit 31.
  const std::int32_t x = static_cast<std::int32_t>(word << 21) >> 21;
  // y lies in bits 11 to 21: the left shift pushes z out at the top, and the arithmetic right
  // shift drops x while it copies the sign.
  const std::int32_t y = static_cast<std::int32_t>(word << 10) >> 21;
  const std::int32_t z = static_cast<std::int32_t>(word) >> 22;
  // x and y have 11 bits and z has 10, hence the two divisors. The most negative field value comes
  // out slightly below -1, for example -1024 / 1023.
  out[0] = static_cast<float>(x) / 1023.0f;
  out[1] = static_cast<float>(y) / 1023.0f;
  out[2] = static_cast<float>(z) / 511.0f;
}

// Maps each axis from -1..1 to a byte, x lowest, with the tag in the top byte. -1 gives 0, 0 gives
// 128 and 1 gives 255; the clamp catches directions longer than a unit.
std::uint32_t PackTangentFrame(const float direction[3], std::uint32_t tag) {
  std::uint32_t word = tag << 24;
  for (int axis = 0; axis < 3; ++axis) {
    const long value = std::lround((direction[axis] * 0.5f + 0.5f) * 255.0f);
    word |= static_cast<std::uint32_t>(std::clamp(value, 0L, 255L)) << (8 * axis);
  }
  return word;
}

void ReadTexcoord2(const std::uint8_t* vertex, std::uint32_t stride, std::uint8_t format,
                   std::uint16_t offset, float out[2]) {
  out[0] = out[1] = 0.0f;
  // The whole element must fit, not just the two components used: format 26 with 4 bytes left in
  // the stride gives (0, 0).
  const std::uint8_t* p = Element(vertex, stride, offset, ElementSize(format));
  if (!p) return;
  switch (format) {
    case 25:
    case 26:
      out[0] = S16(p, 0) / 32767.0f;
      out[1] = S16(p, 1) / 32767.0f;
      break;
    case 31:
    case 32:
      out[0] = Half(p, 0);
      out[1] = Half(p, 1);
      break;
    case 37:
    case 38:
      out[0] = F32(p, 0);
      out[1] = F32(p, 1);
      break;
    default:
      break;
  }
}

// A null vertex_bytes or index_bytes means the data is read from guest memory through base.
// Otherwise they must hold item.vb_bytes bytes and two bytes per index. The entry's fingerprint,
// stamp and last-used frame are left as they were.
bool DecodeMesh(nrhi::Device* device, const std::uint8_t* base, const DrawItem& item,
                MeshEntry& entry, const std::uint8_t* vertex_bytes,
                const std::uint8_t* index_bytes) {
  // Cleared before the first check so that each failure leaves no stale pointers. Nothing is
  // released here, so an entry that still owns buffers must have given them up before.
  entry.vertex_buffer = nullptr;
  entry.index_buffer = nullptr;
  entry.vertex_view = {};
  entry.index_view = {};
  entry.cull_back = false;
  entry.cpu_vertices.clear();

  const std::uint32_t stride = item.stride;
  if (!device || stride == 0 || item.vb_bytes < stride || item.ib_count == 0) return false;
  // Bytes past the last whole vertex are ignored: 100 bytes at stride 24 give 4 vertices.
  const std::uint32_t n = item.vb_bytes / stride;
  // Checked apart from the guest size because vertices can grow: a stride of 12 becomes 56.
  const std::uint64_t native_bytes = std::uint64_t{n} * kMeshVertexStride;
  const std::uint64_t index_size = std::uint64_t{item.ib_count} * 2;
  // A garbage record would otherwise ask for gigabytes.
  if (item.vb_bytes > kMaxMeshDecodeBytes || native_bytes > kMaxMeshDecodeBytes ||
      index_size > kMaxMeshDecodeBytes) {
    const std::uint32_t c = oversize_logs.fetch_add(1, std::memory_order_relaxed);
    if (c < kOversizeLogLimit || (c & (kOversizeLogEvery - 1)) == 0) {
      QEL_LOG_ERROR(qel::log::core(),
                    "native-scene: mesh {:08X} refused: {} vertex bytes (stride {}) and {} "
                    "indices pass the 64 MiB bound (n={})",
                    item.mesh, item.vb_bytes, stride, item.ib_count, c);
    }
    return false;
  }
  // When set, the guest's indices are not read at all; quad indices are generated below instead.
  const bool decode_now = IsCaptureExcluded(item);

  thread_local std::vector<std::uint8_t> vertex_scratch;
  thread_local std::vector<std::uint8_t> index_scratch;
  const std::uint8_t* vertices = vertex_bytes;
  if (!vertices) {
    if (!base) return false;
    // The scratch grows but doesn't shrink, so its size says nothing about this mesh; the item's
    // byte count does.
    if (vertex_scratch.size() < item.vb_bytes) vertex_scratch.resize(item.vb_bytes);
    if (!ReadGuestBytes(base, item.vb_addr, vertex_scratch.data(), item.vb_bytes)) return false;
    vertices = vertex_scratch.data();
  }
  const std::uint8_t* guest_indices = index_bytes;
  if (!guest_indices && !decode_now) {
    if (!base) return false;
    if (index_scratch.size() < index_size) index_scratch.resize(index_size);
    if (!ReadGuestBytes(base, item.ib_addr, index_scratch.data(), index_size)) return false;
    guest_indices = index_scratch.data();
  }

  // The draw's indices in host order, bounded by the vertex count before
  // anything is made: a refused mesh leaves no buffers and no samples.
  thread_local std::vector<std::uint16_t> host_index_scratch;
  if (host_index_scratch.size() < item.ib_count) host_index_scratch.resize(item.ib_count);
  // Limits the view to this draw's indices, as the scratch may be longer from an earlier mesh.
  const std::span<std::uint16_t> host_indices(host_index_scratch.data(), item.ib_count);
  if (decode_now) {
    // Quads of four vertices as two triangles; the tail past the last whole
    // quad stays zero.
    std::fill(host_indices.begin(), host_indices.end(), std::uint16_t{0});
    for (std::uint32_t q = 0; q < item.ib_count / 6; ++q) {
      // Quad 1 starts at vertex 4 and gives 4, 5, 6 and 4, 6, 7.
      const std::uint32_t first = 4 * q;
      const std::uint16_t quad[6] = {
          static_cast<std::uint16_t>(first),     static_cast<std::uint16_t>(first + 1),
          static_cast<std::uint16_t>(first + 2), static_cast<std::uint16_t>(first),
          static_cast<std::uint16_t>(first + 2), static_cast<std::uint16_t>(first + 3)};
      std::memcpy(&host_indices[6 * q], quad, sizeof(quad));
    }
  } else {
    for (std::uint32_t j = 0; j < item.ib_count; ++j) {
      host_indices[j] = qel::LoadBigEndian<std::uint16_t>(guest_indices + 2 * j);
    }
  }
  // Triangles that name missing vertices are made degenerate in host_indices here, so the copy to
  // the index buffer and the sheet test must both come later.
  const IndexBoundsResult index_bounds = BoundIndicesToVertices(item.draws, n, host_indices);
  if (!index_bounds.usable) {
    const std::uint32_t c = unbounded_logs.fetch_add(1, std::memory_order_relaxed);
    if (c < kOversizeLogLimit || (c & (kOversizeLogEvery - 1)) == 0) {
      QEL_LOG_WARN(qel::log::core(),
                   "native-scene: mesh {:08X} refused: its sub-draws cannot be kept inside its "
                   "{} vertices (n={})",
                   item.mesh, n, c);
    }
    return false;
  }

  nrhi::Buffer* vertex_buffer = AcquireMeshBuffer(device, native_bytes);
  nrhi::Buffer* index_buffer = AcquireMeshBuffer(device, index_size);
  if (!vertex_buffer || !index_buffer) return GiveBack(device, vertex_buffer, index_buffer);

  const bool skinned = item.skinned != 0;
  // A pair needs two triangles, hence at least 6 indices. Skinned meshes and generated quads are
  // left out.
  bool twins_apply =
      !skinned && !decode_now && item.ib_count >= 6 && item.ib_count <= kTwinMaxIndices;
  for (const DrawRange& range : item.draws) {
    // The sheet test reads indices in threes, so a single range of another primitive type turns it
    // off for the mesh.
    if (range.prim != static_cast<std::uint32_t>(PrimitiveType::kTriangleList)) twins_apply = false;
  }
  std::vector<float> positions;
  if (twins_apply) positions.resize(std::size_t{n} * 3);

  // Offset 0 counts as absent, and both blend elements are needed.
  const bool blend = item.bw_off != 0 && item.bi_off != 0;
  const bool ropa = item.ropa != 0;
  std::vector<std::uint32_t> ropa_weights;
  std::vector<std::uint32_t> ropa_indices;
  // Kept aside because slots 7 and 8 of an unskinned vertex can hold a tangent frame instead; they
  // are put into the CPU copy after the loop.
  if (ropa && blend) {
    ropa_weights.assign(n, 0);
    ropa_indices.assign(n, 0);
  }
  if (ropa) entry.cpu_vertices.resize(std::size_t{n} * kMeshVertexSlots);

  auto* out = static_cast<std::uint8_t*>(device->MapBuffer(vertex_buffer));
  if (!out) return GiveBack(device, vertex_buffer, index_buffer);

  // Any other format gives 0, so Element returns null for the first vertex and the decode fails
  // there.
  const std::uint32_t pos_size = item.pos_fmt == 26 || item.pos_fmt == 32 ? 8u
                                 : item.pos_fmt == 57                     ? 12u
                                                                          : 0u;
  const bool abs_uv1 = item.fam <= kCharacterVorozeRerev && item.ocean_kind == kNotOcean;
  // Start values that any real index replaces; max_blend stays -1 if no weighted bone is seen, and
  // the palette check is then skipped.
  std::int32_t min_blend = 255;
  std::int32_t max_blend = -1;
  std::uint32_t outside = 0;

  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* v = vertices + std::size_t{i} * stride;
    float slots[kMeshVertexSlots] = {};
    std::uint32_t slot7 = 0;
    std::uint32_t slot8 = 0;

    // Position; an unsupported format or one passing the stride fails the
    // whole decode, and the buffers it would have filled are not reused.
    const std::uint8_t* p = Element(v, stride, item.pos_off, pos_size);
    if (!p) {
      device->UnmapBuffer(vertex_buffer);
      device->DestroyBuffer(vertex_buffer);
      device->DestroyBuffer(index_buffer);
      entry.cpu_vertices.clear();
      return false;
    }
    float position[3];
    if (item.pos_fmt == 26) {
      // A raw 32767 becomes about 2.0, and about 2.8 on the y axis after the lift.
      for (int axis = 0; axis < 3; ++axis) position[axis] = S16(p, axis) * kPositionScale;
      position[1] += kPositionLift;
    } else if (item.pos_fmt == 32) {
      for (int axis = 0; axis < 3; ++axis) position[axis] = Half(p, axis);
    } else {
      for (int axis = 0; axis < 3; ++axis) position[axis] = F32(p, axis);
    }
    bool out_of_box = false;
    for (int axis = 0; axis < 3; ++axis) {
      const float c = position[axis];
      // NaN needs its own test, as both comparisons are false for it. Vertices outside the box are
      // still decoded and are counted just for the warning.
      if (std::isnan(c) || c < item.bounds_min[axis] - kBoundsMargin ||
          c > item.bounds_max[axis] + kBoundsMargin) {
        out_of_box = true;
      }
    }
    if (out_of_box) ++outside;

    ReadTexcoord2(v, stride, item.tc0_fmt, item.tc0_off, &slots[3]);
    ReadTexcoord2(v, stride, item.tc1_fmt, item.tc1_off, &slots[5]);
    if (abs_uv1) {
      slots[5] = std::fabs(slots[5]);
      slots[6] = std::fabs(slots[6]);
    }

    if ((skinned || ropa) && blend) {
      const std::uint32_t weights = ReadBlendWord(v, stride, item.bw_off);
      const std::uint32_t indices = ReadBlendWord(v, stride, item.bi_off);
      if (ropa) {
        ropa_weights[i] = weights;
        ropa_indices[i] = indices;
      }
      if (skinned) {
        slot7 = weights;
        slot8 = indices;
        for (int k = 0; k < 4; ++k) {
          const int shift = 24 - 8 * k;
          // Bones with zero weight are skipped, so a stray index there can't widen the range. With
          // weights 0xFF000000 and indices 0x05630000, only bone 5 counts.
          if (((weights >> shift) & 0xFF) == 0) continue;
          const std::int32_t index = static_cast<std::int32_t>((indices >> shift) & 0xFF);
          min_blend = std::min(min_blend, index);
          max_blend = std::max(max_blend, index);
        }
      }
    }

    // Format 32 holds four halves, and its last two fill slots 12 and 13. Other formats repeat the
    // first texture coordinate there.
    if (item.tc0_fmt == 32) {
      const std::uint8_t* t = Element(v, stride, item.tc0_off, 8);
      slots[12] = t ? Half(t, 2) : 0.0f;
      slots[13] = t ? Half(t, 3) : 0.0f;
    } else {
      slots[12] = slots[3];
      slots[13] = slots[4];
    }

    // Normal and tangent frame, first matching rule.
    float* normal = &slots[9];
    const std::uint8_t* uv1 = item.tc1_fmt == 26 ? Element(v, stride, item.tc1_off, 8) : nullptr;
    const bool env_normal =
        (item.env_kind >= kEnvironmentDefault && item.env_kind <= kEnvironmentReflectiveSimple) ||
        item.env_kind == kEnvironmentReflectiveTrans;
    // The second texture element carries the normal here: components 2 and 3 are its x and y, the
    // sign of component 1 picks the side of z, and the sign of component 0 picks the tangent tag.
    // They are read again from the raw bytes because slots 5 and 6 may have lost their signs
    // above.
    if (item.water_flowing && !skinned && item.tc1_fmt == 26 && item.tangent_fmt == 16) {
      float s[4] = {};
      if (uv1) {
        for (int k = 0; k < 4; ++k) s[k] = S16(uv1, k);
      }
      normal[0] = s[2] / 32767.0f;
      normal[1] = s[3] / 32767.0f;
      // The cap keeps z at about 0.032 or more in size: x = y = 0.8 sums to 1.28, which is cut to
      // 0.999 and so avoids the root of a negative number.
      normal[2] = std::sqrt(1.0f - std::min(normal[0] * normal[0] + normal[1] * normal[1], 0.999f));
      if (s[1] <= 0.0f) normal[2] = -normal[2];
      float tangent[3];
      ReadDirection(v, stride, item.tangent_off, tangent);
      slot7 = PackTangentFrame(tangent, s[0] > 0.0f ? kTangentTagPositive : kTangentTagNegative);
    } else if (env_normal && item.tc1_fmt == 26) {
      float s[4] = {};
      if (uv1) {
        for (int k = 0; k < 4; ++k) s[k] = S16(uv1, k);
      }
      normal[0] = s[2] / 32767.0f;
      normal[1] = s[3] / 32767.0f;
      // Rebuilds z from unit length: x = 0.6 and y = 0 give 0.8. Unlike the water rule, z may
      // reach zero. With the element absent, s stays zero and the normal is (0, 0, -1).
      normal[2] = std::sqrt(std::max(0.0f, 1.0f - normal[0] * normal[0] - normal[1] * normal[1]));
      if (s[1] <= 0.0f) normal[2] = -normal[2];
      if (!skinned && item.normal_fmt == 16) {
        float direction[3];
        ReadDirection(v, stride, item.normal_off, direction);
        slot7 =
            PackTangentFrame(direction, s[0] > 0.0f ? kTangentTagPositive : kTangentTagNegative);
      }
    } else if (item.normal_fmt == 16) {
      ReadDirection(v, stride, item.normal_off, normal);
      if (!skinned && item.dynobj_kind != kNotDynamicObject && item.binormal_fmt == 16) {
        float tangent[3];
        float binormal[3];
        float bxn[3];
        ReadDirection(v, stride, item.tangent_off, tangent);
        ReadDirection(v, stride, item.binormal_off, binormal);
        // Finds the handedness of the frame. With tangent x, binormal y and normal z, binormal x
        // normal is x again, the dot product is 1 and the tag is positive; a mirrored tangent
        // gives the negative tag.
        Cross(binormal, normal, bxn);
        slot7 = PackTangentFrame(
            binormal, Dot(tangent, bxn) >= 0.0f ? kTangentTagPositive : kTangentTagNegative);
      }
    } else if (item.binormal_fmt == 16) {
      float tangent[3];
      float binormal[3];
      ReadDirection(v, stride, item.tangent_off, tangent);
      ReadDirection(v, stride, item.binormal_off, binormal);
      // Without a stored normal it is built from the other two axes. Such a frame can't be
      // mirrored, so the tag below is always the positive one.
      Cross(tangent, binormal, normal);
      if (!skinned && item.dynobj_kind != kNotDynamicObject) {
        slot7 = PackTangentFrame(binormal, kTangentTagPositive);
      }
    }

    slots[0] = position[0];
    slots[1] = position[1];
    slots[2] = position[2];
    // The packed words travel as raw bits inside float slots; a numeric conversion would change
    // them.
    slots[7] = std::bit_cast<float>(slot7);
    slots[8] = std::bit_cast<float>(slot8);
    if (twins_apply) std::memcpy(&positions[std::size_t{i} * 3], position, sizeof(position));
    std::memcpy(out + std::size_t{i} * kMeshVertexStride, slots, sizeof(slots));
    if (ropa) {
      std::memcpy(&entry.cpu_vertices[std::size_t{i} * kMeshVertexSlots], slots, sizeof(slots));
    }
  }

  if (item.dynobj_kind != kNotDynamicObject &&
      dynobj_logs.fetch_add(1, std::memory_order_relaxed) < kDynobjLogLimit) {
    QEL_LOG_INFO(qel::log::core(),
                 "native-scene: dynobj mesh {:08X} layout normal_fmt={} tb_fmt={} skinned={}",
                 item.mesh, item.normal_fmt, item.binormal_fmt, item.skinned);
  }

  if (skinned) {
    SkinnedSampleRecord record;
    const std::uint32_t count = std::min<std::uint32_t>(n, kMaxSkinnedSampleVertices);
    // With fewer vertices than the limit the divisor makes sample j vertex j, so each is taken
    // once, and a lone vertex avoids a division by zero. Otherwise the samples are spread out: n -
    // 1 = 310 gives a step of 10.
    const std::uint64_t divisor = n < kMaxSkinnedSampleVertices ? n - 1 : 31;
    for (std::uint32_t j = 0; j < count; ++j) {
      const std::uint64_t index = divisor == 0 ? 0 : std::uint64_t{j} * (n - 1) / divisor;
      float slots[kMeshVertexSlots];
      // Reads back from the mapped vertex buffer, so this block has to run before the unmap below.
      std::memcpy(slots, out + index * kMeshVertexStride, sizeof(slots));
      SkinnedSampleVertex& sample = record.samples[j];
      sample.x = slots[0];
      sample.y = slots[1];
      sample.z = slots[2];
      sample.weights = std::bit_cast<std::uint32_t>(slots[7]);
      sample.indices = std::bit_cast<std::uint32_t>(slots[8]);
    }
    record.count = count;
    record.fp = item.fp;
    StoreSkinnedSamples(item.mesh, record);
  }

  // Just the CPU copy gets the blend words in slots 7 and 8; the device vertices keep what the
  // loop wrote. The size tests fail when the mesh has no blend elements.
  if (ropa && n > 0 && ropa_weights.size() == n && ropa_indices.size() == n) {
    for (std::uint32_t i = 0; i < n; ++i) {
      float* copy = &entry.cpu_vertices[std::size_t{i} * kMeshVertexSlots];
      copy[7] = std::bit_cast<float>(ropa_weights[i]);
      copy[8] = std::bit_cast<float>(ropa_indices[i]);
    }
  }
  device->UnmapBuffer(vertex_buffer);

  if (skinned && max_blend >= 0 && !item.bones.empty()) {
    // A bone takes 12 values, so 36 values make 3 bones and index 3 is already too high. This only
    // warns; the mesh is still produced.
    const std::size_t bone_count = item.bones.size() / 12;
    if (static_cast<std::size_t>(max_blend) >= bone_count) {
      QEL_LOG_WARN(qel::log::core(),
                   "native-scene: skinned mesh {:08X} blend index range {}..{} exceeds captured "
                   "palette of {} bones",
                   item.mesh, min_blend, max_blend, bone_count);
    }
  }
  if (outside > 0) {
    QEL_LOG_WARN(qel::log::core(),
                 "native-scene: mesh {:08X} decoded {} of {} verts outside bbox "
                 "({:.1f},{:.1f},{:.1f})..({:.1f},{:.1f},{:.1f}) fmt {} stride {} vb {:08X}",
                 item.mesh, outside, n, item.bounds_min[0], item.bounds_min[1], item.bounds_min[2],
                 item.bounds_max[0], item.bounds_max[1], item.bounds_max[2], item.pos_fmt,
                 item.stride, item.vb_addr);
  }

  if (index_bounds.dropped_triangles > 0) {
    QEL_LOG_WARN(qel::log::core(),
                 "native-scene: mesh {:08X} dropped {} triangles naming vertices outside its {} "
                 "(up to vertex {}) ib {:08X}",
                 item.mesh, index_bounds.dropped_triangles, n, index_bounds.worst_vertex,
                 item.ib_addr);
  }

  auto* index_out = static_cast<std::uint16_t*>(device->MapBuffer(index_buffer));
  // The vertex buffer is already unmapped at this point, so both buffers can be retired.
  if (!index_out) {
    entry.cpu_vertices.clear();
    return GiveBack(device, vertex_buffer, index_buffer);
  }
  std::memcpy(index_out, host_indices.data(), index_size);

  bool cull_back = false;
  if (twins_apply) {
    std::uint32_t twins = 0;
    std::uint32_t triangles = 0;
    // Dropped triangles are degenerate by now, and skipped as such.
    cull_back = IsTwoSidedSheet(item, host_indices.data(), positions, n, twins, triangles);
    if (cull_back && sheet_logs.fetch_add(1, std::memory_order_relaxed) < kSheetLogLimit) {
      QEL_LOG_INFO(qel::log::core(),
                   "native-scene: two-sided sheet mesh {:08X} ({} indices, {}/{} twins) -> "
                   "cull-back",
                   item.mesh, item.ib_count, twins, triangles);
    }
  }
  device->UnmapBuffer(index_buffer);

  // From here on the entry owns both buffers. No failure can follow, so it is never left half
  // filled.
  entry.vertex_buffer = vertex_buffer;
  entry.index_buffer = index_buffer;
  entry.vertex_view = {vertex_buffer, 0, static_cast<std::uint32_t>(native_bytes),
                       kMeshVertexStride};
  entry.index_view = {index_buffer, 0, static_cast<std::uint32_t>(index_size)};
  entry.cull_back = cull_back;
  return true;
}

// Chooses the kinds that may pass the sheet test with few pairs. Besides the listed ones, every
// kind numbered from kEnvironmentBacklitScroll upward counts, so a new kind added after it is
// included without a change here.
bool IsSheetFamily(std::uint8_t env_kind) {
  switch (env_kind) {
    case kEnvironmentDefault:
    case kEnvironmentSimpleDefault:
    case kEnvironmentDecal:
    case kEnvironmentDecalTileable:
    case kEnvironmentReflective:
    case kEnvironmentReflectiveSimple:
    case kEnvironmentSimpleDiffuse:
    case kEnvironmentProxyWorld:
    case kEnvironmentIncandescent:
      return true;
    default:
      return env_kind >= kEnvironmentBacklitScroll;
  }
}

}  // namespace sorvane::native_scene
