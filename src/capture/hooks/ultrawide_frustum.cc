/*
 * Opens the angle between a camera's two side planes in guest memory so that culling covers a
 * wider image. The guard's constructor checks the settings and derives a factor, then Widen reads
 * both planes, recomputes them and writes them back. A per-thread slot remembers the exact bytes
 * written, which is how a later guard tells its own result from planes the game has since
 * rewritten.
 */
#include "capture/hooks/ultrawide_frustum.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "capture/guest/guarded_guest_read.h"
#include "capture/hooks/hook_sites.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/memory/address_layout.h"

// Registered beside the widening that reads them, so that the capture folder
// links on its own; the application shell sets the aspect at start-up.
QEL_DEFINE_BOOL(sorvane_ultrawide, false, "Sorvane",
                "Ultrawide display support: the native renderer draws true widescreen frames at "
                "the host display aspect (requires the native renderer; the emulated fallback "
                "presents 16:9 pillarboxed)")
    .lifecycle(qel::cvar::Lifecycle::kRequiresRestart);
QEL_DEFINE_BOOL(sorvane_ultrawide_widen_game_frustum, true, "Sorvane",
                "Widen the game-side main-world cull frustum to match the ultrawide view");
// The default 0 lies below kMinimumAspect, so nothing is widened until a real aspect is stored.
QEL_DEFINE_DOUBLE(sorvane_ultrawide_target_aspect, 0.0, "Sorvane",
                  "Ultrawide display aspect (0 = derive from the host display at boot)")
    .range(0, 8);

namespace sorvane {

namespace {

constexpr double kSixteenByNine = 1.7777777777777777;
// The factor for aspects beyond the setting's range: 16:9 against 8.
constexpr double kWidestFactor = 0.2222222222222222;
// Shorter normals are refused, since dividing by them would magnify rounding errors or overflow.
constexpr float kMinimumPlaneLength = 0.00001f;

struct Plane {
  float x, y, z, d;
};

// The bytes are swapped as integers and only then reinterpreted, so no float ever holds a swapped
// bit pattern.
Plane LoadPlane(const std::uint8_t* bytes) {
  return {std::bit_cast<float>(qel::LoadBigEndian<std::uint32_t>(bytes)),
          std::bit_cast<float>(qel::LoadBigEndian<std::uint32_t>(bytes + 4)),
          std::bit_cast<float>(qel::LoadBigEndian<std::uint32_t>(bytes + 8)),
          std::bit_cast<float>(qel::LoadBigEndian<std::uint32_t>(bytes + 12))};
}

void StorePlane(std::uint8_t* bytes, const Plane& plane) {
  qel::StoreBigEndian<std::uint32_t>(bytes, std::bit_cast<std::uint32_t>(plane.x));
  qel::StoreBigEndian<std::uint32_t>(bytes + 4, std::bit_cast<std::uint32_t>(plane.y));
  qel::StoreBigEndian<std::uint32_t>(bytes + 8, std::bit_cast<std::uint32_t>(plane.z));
  qel::StoreBigEndian<std::uint32_t>(bytes + 12, std::bit_cast<std::uint32_t>(plane.d));
}

// The plane of normal (x, y, z) and distance d scaled to unit length; false
// when the normal is too short or anything is not finite.
bool Normalize(float x, float y, float z, float d, Plane& out) {
  // Dividing d by the same length leaves the plane where it was. A NaN or infinite d does not show
  // in the length and is caught by the final test.
  const float length = std::sqrt(x * x + y * y + z * z);
  if (!std::isfinite(length) || !(length > kMinimumPlaneLength)) return false;
  out = {x / length, y / length, z / length, d / length};
  return std::isfinite(out.x) && std::isfinite(out.y) && std::isfinite(out.z) &&
         std::isfinite(out.d);
}

// Zeroed with each thread.
thread_local std::array<UltrawideFrustumSlot, UltrawideFrustumGuard::kSlotCount> slots{};

}  // namespace

float UltrawideFrustumGuard::WideningFactor(double aspect) {
  if (aspect > 8.0) return static_cast<float>(kWidestFactor);
  // fmax keeps the factor at 1 or below: an aspect of 4:3 gives 1, and 21:9 (2.3333) gives about
  // 0.762.
  return static_cast<float>(kSixteenByNine / std::fmax(kSixteenByNine, aspect));
}

UltrawideFrustumSlot& UltrawideFrustumGuard::FindSlot(std::uint32_t camera) {
  if (slots[0].valid && slots[0].camera == camera) return slots[0];
  for (std::size_t i = 1; i < kSlotCount; ++i) {
    if (slots[i].valid && slots[i].camera == camera) return slots[i];
  }
  // Used only when every slot is valid; otherwise the loop replaces it with the first free one.
  // The mask works as a remainder because kSlotCount is a power of two.
  UltrawideFrustumSlot* taken = &slots[camera & (kSlotCount - 1)];
  for (UltrawideFrustumSlot& slot : slots) {
    if (!slot.valid) {
      taken = &slot;
      break;
    }
  }
  *taken = {};
  // The slot stays not valid until Widen has written planes, so a failed widening leaves it free
  // for another camera.
  taken->camera = camera;
  taken->factor = 1.0f;
  return *taken;
}

UltrawideFrustumGuard::UltrawideFrustumGuard(PPCContext& ctx, std::uint8_t* base,
                                             std::uint32_t camera)
    : ctx_(ctx), base_(base), camera_(camera) {
  if (camera_ == 0) return;
  // The storage accessors, not the typed query by name: its text has six
  // decimals, which would lift 1.7877777777777777 over the threshold.
  if (!QEL_FLAG(sorvane_ultrawide) || !qel::graphics::IsNativeGuestOutputActive() ||
      !(QEL_FLAG(sorvane_ultrawide_target_aspect) > kMinimumAspect) ||
      !QEL_FLAG(sorvane_ultrawide_widen_game_frustum)) {
    return;
  }
  const float k = WideningFactor(QEL_FLAG(sorvane_ultrawide_target_aspect));
  if (!(k > 0.0f && k < 0.999f)) return;
  // Set before Widen, so factor() reports k even when Widen returns without writing.
  factor_ = k;
  Widen();
}

void UltrawideFrustumGuard::Widen() {
  const std::uint32_t planes_address = camera_ + kFirstPlaneOffset;
  if (planes_address < camera_) return;  // past the end of the address space
  // One read covers both planes, because the second starts 16 bytes after the first.
  std::uint8_t bytes[32];
  if (!native_scene::ReadGuestBytes(base_, planes_address, bytes, sizeof(bytes))) return;
  UltrawideFrustumSlot& slot = FindSlot(camera_);
  // Without this test a second guard on unchanged planes would apply k again: 0.75 would become
  // 0.5625.
  if (slot.valid && slot.factor == factor_ &&
      std::memcmp(bytes, slot.first_plane, sizeof(slot.first_plane)) == 0 &&
      std::memcmp(bytes + 16, slot.second_plane, sizeof(slot.second_plane)) == 0) {
    return;  // still as this thread widened them
  }

  const Plane a = LoadPlane(bytes);
  const Plane b = LoadPlane(bytes + 16);
  const float k = factor_;
  // The planes are split into mean and half difference, and only the latter is scaled. For normals
  // (0.8, 0, 0.6) and (-0.8, 0, 0.6) with k = 0.75, the mean (0, 0, 0.6) stays and the half
  // difference shrinks from 0.8 to 0.6. The first normal becomes (0.6, 0, 0.6), so its z to x
  // ratio grows from 0.75 to 1, which is by 1/k.
  const float mid_x = (a.x + b.x) * 0.5f;
  const float mid_y = (a.y + b.y) * 0.5f;
  const float mid_z = (a.z + b.z) * 0.5f;
  const float half_x = (a.x - b.x) * 0.5f * k;
  const float half_y = (a.y - b.y) * 0.5f * k;
  const float half_z = (a.z - b.z) * 0.5f * k;
  // The distances are combined just like the normals, so a point lying on both old planes also
  // lies on both new ones.
  const float g = (a.d + b.d) * 0.5f;
  const float h = (a.d - b.d) * 0.5f * k;
  Plane widened_a;
  Plane widened_b;
  // Both planes must succeed before anything is stored, so guest memory never gets one widened
  // plane beside an old one.
  if (!Normalize(mid_x + half_x, mid_y + half_y, mid_z + half_z, g + h, widened_a) ||
      !Normalize(mid_x - half_x, mid_y - half_y, mid_z - half_z, g - h, widened_b)) {
    return;
  }

  StorePlane(bytes, widened_a);
  StorePlane(bytes + 16, widened_b);
  std::memcpy(qel::TranslateGuestAddress(base_, planes_address), bytes, sizeof(bytes));
  // Keeps the final rounded bytes, since the next guard compares bit for bit.
  std::memcpy(slot.first_plane, bytes, sizeof(slot.first_plane));
  std::memcpy(slot.second_plane, bytes + 16, sizeof(slot.second_plane));
  slot.factor = k;
  slot.valid = true;
}

}  // namespace sorvane
