// Local skater selection: the owner's world matrix as the guest holds it.

#include <bit>
#include <cmath>
#include <cstdint>

#include "capture/guarded_guest_read.h"
#include "qel/core/byte_order.h"
#include "vr/body/body.h"

namespace sorvane::vr::body_ik {

namespace {
// The entity's world matrix: 16 big-endian floats, row by row.
constexpr std::uint32_t kEntityWorldMatrixOffset = 352;
constexpr float kMaxGuestMagnitude = 1e7f;
constexpr float kWorldBox = 20000.0f;
}  // namespace

bool ReadOwnerWorldMatrix(const std::uint8_t* membase, std::uint32_t entity, Matrix* out) {
  if (!membase || !out || !native_scene::IsGuestDataPointer(entity)) return false;
  std::uint8_t bytes[64];
  if (!native_scene::ReadGuestBytes(membase, entity + kEntityWorldMatrixOffset, bytes,
                                    sizeof(bytes))) {
    return false;
  }
  for (int i = 0; i < 16; ++i) {
    const float v = std::bit_cast<float>(qel::LoadBigEndian<std::uint32_t>(bytes + 4 * i));
    out->m[i] = v;
    if (!std::isfinite(v) || std::fabs(v) > kMaxGuestMagnitude) return false;
  }
  const float* m = out->m;
  if (!(std::fabs(m[3]) < 0.001f && std::fabs(m[7]) < 0.001f && std::fabs(m[11]) < 0.001f &&
        std::fabs(m[15] - 1.0f) < 0.001f)) {
    return false;
  }
  return std::fabs(m[12]) <= kWorldBox && std::fabs(m[13]) <= kWorldBox &&
         std::fabs(m[14]) <= kWorldBox;
}

}  // namespace sorvane::vr::body_ik
