#include "capture/body_pass_link.h"

#include "capture/link_slot.h"

namespace sorvane::vr::body_ik {

namespace {

LinkSlot<BodyPassLink> slot;

}  // namespace

void BeginNoBoneTransforms(BoneTransformPatchList& /*list*/, std::uint8_t* /*base*/,
                           std::uint32_t /*instances*/, std::uint32_t /*count*/,
                           std::uint32_t /*palette*/, std::uint32_t /*source_tables*/,
                           std::uint32_t /*current_instance*/) {}

void ApplyNoBoneTransformPatches(std::uint8_t* /*base*/, const BoneTransformPatchList& /*list*/) {}

void RegisterBodyPassLink(const BodyPassLink& link) { slot.Set(link); }

BodyPassLink CurrentBodyPassLink() { return slot.Get(); }

}  // namespace sorvane::vr::body_ik
