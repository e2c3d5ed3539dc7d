#include "scene/body_query_link.h"

namespace sorvane::native_scene {

void PublishNoBodyAnchor(double /*play_time_s*/, double /*window_ms*/) {}

bool IsNoSkaterSampleSource(std::uint32_t /*ctx*/) { return false; }

bool FindNoRemappedBoneSlot(std::uint32_t /*ctx*/, std::uint32_t /*mesh*/,
                            std::uint32_t /*source_bone*/, std::uint16_t* /*slot*/) {
  return false;
}

bool HasNoBoardMapping(std::uint32_t /*ctx*/, std::uint32_t /*mesh*/) { return false; }

bool GetNoBoardHeadingYaw(float* /*yaw*/) { return false; }

bool IsNoSkaterBodyPalette(std::uint32_t /*ctx*/, std::uint32_t /*mesh*/) { return false; }

}  // namespace sorvane::native_scene
