// The guest-address reads over the guarded copy, and the vertex decoding
// and skinning of captured draws. The guarded copy itself and its fault
// handler are the host's: guarded_guest_read_posix.cc.

#include "capture/guest/guarded_guest_read.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "qel/core/byte_order.h"
#include "qel/graphics/ucode.h"
#include "qel/memory/address_layout.h"

namespace sorvane::native_scene {

namespace {

// The position formats decoded here.
using qel::graphics::xenos::VertexFormat;
constexpr auto kFormat32_32_32Float = std::uint8_t(VertexFormat::k_32_32_32_FLOAT);
constexpr auto kFormat16_16_16_16Float = std::uint8_t(VertexFormat::k_16_16_16_16_FLOAT);
constexpr auto kFormat16_16_16_16Normalized = std::uint8_t(VertexFormat::k_16_16_16_16);
// Pins the enum to the numbers the header's contract for DecodeVertexPosition names, so a
// renumbered enum stops the build.
static_assert(kFormat32_32_32Float == 57 && kFormat16_16_16_16Float == 32 &&
              kFormat16_16_16_16Normalized == 26);

// The scale of normalized 16-bit positions: the float with bits 0x38800100,
// slightly above 1/16384.
const float kShortPositionScale = std::bit_cast<float>(0x38800100u);
// The game's normalized positions sit this much higher in y.
constexpr float kShortPositionYOffset = 0.8f;

// Constant rows of a palette end at row 255: a bone's first row is at most
// 253.
constexpr std::uint64_t kLastPaletteBoneRow = 253;

// Exclusive limit on each component's magnitude; exactly 1e7 is already invalid.
constexpr float kValidPositionLimit = 1e7f;

// A half float with the game's simplifications: subnormals become zero and
// every exponent-31 value an infinity.
float HalfToFloat(std::uint16_t half) {
  // Moves the sign from bit 15 to bit 31, where a float keeps it.
  const std::uint32_t sign = std::uint32_t(half & 0x8000u) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1Fu;
  const std::uint32_t mantissa = half & 0x3FFu;
  // The sign survives, so a negative subnormal becomes -0.
  if (exponent == 0) return std::bit_cast<float>(sign);
  // The mantissa is dropped, so a half NaN also ends up infinite, which IsValidPosition then
  // rejects.
  if (exponent == 31) return std::bit_cast<float>(sign | 0x7F800000u);
  // 112 is the difference of the exponent biases, 127 - 15, and 13 that of the mantissa widths, 23
  // - 10. For 0x3C00 the exponent 15 becomes 127 and the result is 1.0.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | (mantissa << 13));
}

// Comparisons with NaN are false, so NaN fails here just as infinities do.
bool IsValidPosition(float x, float y, float z) {
  return std::fabs(x) < kValidPositionLimit && std::fabs(y) < kValidPositionLimit &&
         std::fabs(z) < kValidPositionLimit;
}

}  // namespace

namespace {

// The end is exclusive and summed in 64 bits: 16 bytes at 0xFFFFFFF0 end exactly at 4 GiB and
// pass, 17 do not.
bool InGuestRange(std::uint32_t address, std::size_t size) {
  // A range past 4 GiB would leave the guest's reservation for whatever the
  // host keeps beyond it.
  return address >= kGuestReadFloor && std::uint64_t{address} + size <= (std::uint64_t{1} << 32);
}

const std::uint8_t* HostAddress(const std::uint8_t* base, std::uint32_t address) {
  return base + address + qel::GuestAddressHostOffset(address);
}

}  // namespace

bool ReadGuestBytes(const std::uint8_t* base, std::uint32_t address, void* destination,
                    std::size_t size) {
  if (!InGuestRange(address, size)) return false;
  return GuardedGuestRead(destination, HostAddress(base, address), size);
}

bool GuardedGuestChain(const std::uint8_t* base, void (*body)(void*), void* context) {
  // The whole reservation, the offset of the top addresses included.
  const std::uint8_t* end = HostAddress(base, 0xFFFFFFFFu) + 1;
  // The range starts at guest address 0, below the read floor; refusing those low addresses is
  // left to ReadGuestBytesInRegion.
  return GuardedGuestRegion(base, std::size_t(end - base), body, context);
}

bool ReadGuestGather(const std::uint8_t* base, const GuestSpan* spans, std::size_t count) {
  // All spans are checked before the first copy, so a refused span leaves every destination
  // untouched, even one in a later batch.
  for (std::size_t i = 0; i < count; ++i) {
    if (!InGuestRange(spans[i].address, spans[i].size)) return false;
  }
  // A fixed batch keeps the translated spans on the stack, since nothing here may allocate. 70
  // spans take three guards, of 32, 32 and 6; zero spans take none and succeed.
  constexpr std::size_t kBatch = 32;
  GuardedSpan host[kBatch];
  for (std::size_t first = 0; first < count; first += kBatch) {
    const std::size_t n = std::min(kBatch, count - first);
    for (std::size_t i = 0; i < n; ++i) {
      const GuestSpan& span = spans[first + i];
      host[i] = {span.destination, HostAddress(base, span.address), span.size};
    }
    // Batches before the faulting one have already been written by now.
    if (!GuardedGuestGather(host, n)) return false;
  }
  return true;
}

void PrefetchGuestBytes(const std::uint8_t* base, std::uint32_t address, std::size_t size) {
  // A size of 0 would put the last byte before the first.
  if (size == 0 || !InGuestRange(address, size)) return;
  constexpr std::uintptr_t kLine = 64;
  const auto first = reinterpret_cast<std::uintptr_t>(HostAddress(base, address));
  // The last byte itself, not one past it: 8 bytes starting 60 into a line end at offset 67, so
  // both lines are fetched.
  const std::uintptr_t last = first + size - 1;
  // A prefetch of a page that is not mapped is dropped, not a fault.
  for (std::uintptr_t line = first & ~(kLine - 1); line <= last; line += kLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

float MeshBoundsDiagonal(const CapturedItem& item) {
  float sum = 0.0f;
  for (int i = 0; i < 3; ++i) {
    const float d = item.bounds_max[i] - item.bounds_min[i];
    sum += d * d;
  }
  return std::sqrt(sum);
}

bool DecodeVertexPosition(const std::uint8_t* base, const CapturedItem& item, std::uint32_t index,
                          VertexSample& sample) {
  const std::uint32_t vertex = index * std::uint32_t{item.stride} + item.vb_addr;
  const std::uint32_t at = vertex + item.pos_off;
  float position[3];
  switch (item.pos_fmt) {
    case kFormat32_32_32Float: {
      std::uint8_t raw[12];
      if (!ReadGuestBytes(base, at, raw, sizeof(raw))) return false;
      for (int i = 0; i < 3; ++i) position[i] = qel::LoadBigEndian<float>(raw + 4 * i);
      break;
    }
    case kFormat16_16_16_16Float: {
      // The first three of the four 16-bit components; the fourth is never read.
      std::uint8_t raw[6];
      if (!ReadGuestBytes(base, at, raw, sizeof(raw))) return false;
      for (int i = 0; i < 3; ++i)
        position[i] = HalfToFloat(qel::LoadBigEndian<std::uint16_t>(raw + 2 * i));
      break;
    }
    case kFormat16_16_16_16Normalized: {
      std::uint8_t raw[6];
      if (!ReadGuestBytes(base, at, raw, sizeof(raw))) return false;
      for (int i = 0; i < 3; ++i) {
        // A raw 16384 gives about 1.00003, and the whole signed range spans roughly -2 to 2 before
        // y is shifted.
        position[i] = float(qel::LoadBigEndian<std::int16_t>(raw + 2 * i)) * kShortPositionScale;
      }
      position[1] += kShortPositionYOffset;
      break;
    }
    default:
      return false;
  }
  // An offset of 0 means the item lacks that stream. The weights then stay zero, and both skinning
  // functions treat the sample as having no influences.
  std::uint8_t weights[4] = {};
  std::uint8_t indices[4] = {};
  if (item.bw_off != 0 && item.bi_off != 0) {
    if (!ReadGuestBytes(base, vertex + item.bw_off, weights, sizeof(weights)) ||
        !ReadGuestBytes(base, vertex + item.bi_off, indices, sizeof(indices))) {
      return false;
    }
  }
  // Written only after every read has succeeded, which is what leaves the sample untouched on
  // failure.
  sample.x = position[0];
  sample.y = position[1];
  sample.z = position[2];
  for (int i = 0; i < 4; ++i) {
    sample.weights[i] = weights[i];
    sample.indices[i] = indices[i];
  }
  // An invalid position still counts as decoded; SkinnedSampleExtent looks at this flag,
  // SkinPositionGuest does not.
  sample.valid = IsValidPosition(position[0], position[1], position[2]) ? 1 : 0;
  return true;
}

bool SampleVertexPositions(const std::uint8_t* base, const CapturedItem& item, std::uint32_t count,
                           VertexSample* samples) {
  if (item.stride == 0) return false;
  // Rounds down, so a partial vertex at the end of the buffer is not sampled.
  const std::uint32_t vertices = item.vb_bytes / item.stride;
  // Also keeps the divisor count - 1 below from being zero.
  if (vertices < 2 || count < 2) return false;
  // With 101 vertices and 5 samples the indices are 0, 25, 50, 75 and 100. With fewer vertices
  // than samples some repeat: 3 vertices give 0, 0, 1, 1, 2.
  for (std::uint32_t k = 0; k < count; ++k) {
    // In 64 bits: a large buffer times the sample number would wrap in 32.
    const auto index = static_cast<std::uint32_t>(std::uint64_t{vertices - 1} * k / (count - 1));
    if (!DecodeVertexPosition(base, item, index, samples[k])) return false;
  }
  return true;
}

std::uint32_t SkinPositionGuest(const std::uint8_t* base, std::uint32_t palette,
                                std::uint32_t first_row, const VertexSample& sample,
                                float (&position)[3], bool& plausible) {
  position[0] = position[1] = position[2] = 0.0f;
  std::uint32_t weight_sum = 0;
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t weight = sample.weights[i];
    if (weight == 0) continue;
    // Summed in 64 bits so that a huge first row cannot wrap into the accepted range. First row 10
    // and index 5 give row 25, which is 400 bytes into the palette.
    const std::uint64_t row = std::uint64_t{first_row} + 3u * std::uint64_t{sample.indices[i]};
    // Dropped without clearing `plausible`, unlike a failed read.
    if (row > kLastPaletteBoneRow) continue;
    std::uint8_t raw[48];
    if (!ReadGuestBytes(base, palette + 16u * static_cast<std::uint32_t>(row), raw, sizeof(raw))) {
      plausible = false;
      continue;
    }
    for (int r = 0; r < 3; ++r) {
      const float ax = qel::LoadBigEndian<float>(raw + 16 * r);
      const float ay = qel::LoadBigEndian<float>(raw + 16 * r + 4);
      const float az = qel::LoadBigEndian<float>(raw + 16 * r + 8);
      const float t = qel::LoadBigEndian<float>(raw + 16 * r + 12);
      // The limits are squared, so an axis may be 0.2 to 5 long. A row outside them is still
      // blended in; only the flag records it.
      const float length2 = ax * ax + ay * ay + az * az;
      // Written so that a NaN row counts as implausible too.
      if (!(length2 >= 0.04f && length2 <= 25.0f)) plausible = false;
      position[r] += float(weight) * (ax * sample.x + ay * sample.y + az * sample.z + t);
    }
    weight_sum += weight;
  }
  // Dividing by the weights actually used makes up for dropped influences: with weights 200 and 55
  // and the second dropped, the sum is divided by 200.
  if (weight_sum != 0) {
    for (float& component : position) component /= float(weight_sum);
  }
  return weight_sum;
}

int SkinnedSampleExtent(const VertexSample* samples, std::uint32_t count, const float* palette,
                        std::size_t palette_floats, int min_skinned, bool strict, float& extent,
                        int* skinned_count) {
  float minimum[3] = {1e9f, 1e9f, 1e9f};
  float maximum[3] = {-1e9f, -1e9f, -1e9f};
  int skinned = 0;
  for (std::uint32_t s = 0; s < count; ++s) {
    const VertexSample& sample = samples[s];
    if (!sample.valid) {
      // Leaves before either output is written, even if earlier samples were skinned.
      if (strict) return -1;
      continue;
    }
    float position[3] = {0.0f, 0.0f, 0.0f};
    std::uint32_t weight_sum = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t weight = sample.weights[i];
      if (weight == 0) continue;
      const std::size_t bone = sample.indices[i];
      // The bone's whole 12 floats must fit: a palette of 24 floats holds bones 0 and 1.
      if (12 * bone + 12 > palette_floats) continue;
      const float* m = palette + 12 * bone;
      for (int r = 0; r < 3; ++r) {
        position[r] += float(weight) * (m[4 * r] * sample.x + m[4 * r + 1] * sample.y +
                                        m[4 * r + 2] * sample.z + m[4 * r + 3]);
      }
      weight_sum += weight;
    }
    // A sample with no usable influence neither counts as skinned nor widens the box.
    if (weight_sum == 0) continue;
    ++skinned;
    for (int r = 0; r < 3; ++r) {
      const float p = position[r] / float(weight_sum);
      // fmin and fmax return the other operand when one is NaN, so a NaN component leaves the box
      // as it was.
      minimum[r] = std::fmin(minimum[r], p);
      maximum[r] = std::fmax(maximum[r], p);
    }
  }
  // Reported even when the result is 0, while `extent` then keeps the caller's value.
  if (skinned_count) *skinned_count = skinned;
  // With nothing skinned the box is still the (1e9, -1e9) start.
  if (skinned == 0 || skinned < min_skinned) return 0;
  float sum = 0.0f;
  for (int r = 0; r < 3; ++r) {
    const float d = maximum[r] - minimum[r];
    sum += d * d;
  }
  // A single skinned sample gives an extent of 0 with a result of 1, if `min_skinned` allows it.
  extent = std::sqrt(sum);
  return 1;
}

}  // namespace sorvane::native_scene
