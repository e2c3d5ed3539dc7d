#include "capture/hooks/field_of_view.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <string_view>

#include "capture/hooks/hook_sites.h"
#include "qel/core/cvar.h"

// Registered with the override that reads it, so that the capture folder
// links on its own.
QEL_DEFINE_DOUBLE(sorvane_field_of_view, 60.0, "Sorvane",
                  "Gameplay camera field of view in degrees")
    .range(40, 120);

namespace sorvane {

namespace {

constexpr double kDefaultDegrees = 60.0;
constexpr double kRadiansPerDegree = 0.017453292519943295;

// The gameplay camera's own range: narrower or wider values belong to zoomed
// and special cameras, which keep theirs.
constexpr float kMinimumCameraRadians = 0.5f;
constexpr float kMaximumCameraRadians = 2.4f;

// Bits of a float in radians; 0: no override.
std::atomic<std::uint32_t> stored_override{0};

}  // namespace

std::uint32_t SorvaneComputeFieldOfViewOverride(double degrees) {
  std::uint32_t result = 0;
  if (std::isfinite(degrees) && std::fabs(degrees - kDefaultDegrees) > 0.001) {
    const double clamped = std::fmin(std::fmax(degrees, 40.0), 120.0);
    const auto radians = static_cast<float>(clamped * kRadiansPerDegree);
    if (std::isfinite(radians) && radians > 0.0f) result = std::bit_cast<std::uint32_t>(radians);
  }
  stored_override.store(result, std::memory_order_relaxed);
  return result;
}

void SorvaneInitializeFieldOfViewOverride() {
  SorvaneComputeFieldOfViewOverride(QEL_FLAG(sorvane_field_of_view));
  qel::cvar::UnregisterChangeCallbacks("sorvane_field_of_view");
  qel::cvar::RegisterChangeCallback(
      "sorvane_field_of_view", [](std::string_view, std::string_view value) {
        // Text that is not wholly a number leaves the override as it was.
        double degrees = 0.0;
        if (qel::cvar::ParseDouble(value, degrees)) SorvaneComputeFieldOfViewOverride(degrees);
      });
}

float SorvaneFieldOfViewOverrideValue(float field_of_view) {
  const std::uint32_t bits = stored_override.load(std::memory_order_relaxed);
  if (bits == 0) return field_of_view;
  // Also false for NaN.
  if (!(field_of_view >= kMinimumCameraRadians && field_of_view <= kMaximumCameraRadians)) {
    return field_of_view;
  }
  return std::bit_cast<float>(bits);
}

}  // namespace sorvane
