#include "capture/guest/guest_value_reads.h"

#include "capture/guest/guarded_guest_read.h"
#include "capture/guest/vertex_constants.h"
#include "qel/core/byte_order.h"

namespace sorvane::native_scene {

namespace {
// MeshContext +0x30: the world-matrix holder; the matrix at holder +0xA0.
constexpr std::uint32_t kWorldHolderOffset = 0x30;
constexpr std::uint32_t kHolderWorldOffset = 0xA0;
}  // namespace

bool ReadGuestU32(const std::uint8_t* base, std::uint32_t address, std::uint32_t& out) {
  std::uint8_t raw[4];
  if (!ReadGuestBytes(base, address, raw, sizeof(raw))) return false;
  out = qel::LoadBigEndian<std::uint32_t>(raw);
  return true;
}

bool ReadMeshContextWorld(const std::uint8_t* base, std::uint32_t context, float (&out)[16]) {
  if (context == 0) return false;
  std::uint32_t holder = 0;
  if (!ReadGuestU32(base, context + kWorldHolderOffset, holder)) return false;
  if (holder < kGuestReadFloor) return false;
  return ReadPlausibleGuestMatrix(base, holder + kHolderWorldOffset, 0, out);
}

}  // namespace sorvane::native_scene
