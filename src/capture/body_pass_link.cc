/*
 * Supplies the do-nothing begin and apply functions that a default link points at, and passes
 * registration and reads through one file-local slot.
 */
#include "capture/body_pass_link.h"

#include "capture/link_slot.h"

namespace sorvane::vr::body_ik {

namespace {

LinkSlot<BodyPassLink> slot;

}  // namespace

BoneTransformPatchList BeginNoBoneTransforms(std::uint8_t* /*membase*/, std::uint32_t /*instances*/,
                                             std::uint32_t /*count*/, std::uint32_t /*palette*/,
                                             std::uint32_t /*source_tables*/,
                                             std::uint32_t /*current_instance*/) {
  // An empty list has `count` 0, so an apply function that walks the entries finds nothing to do.
  return {};
}

void ApplyNoBoneTransformPatches(std::uint8_t* /*membase*/,
                                 const BoneTransformPatchList& /*list*/) {}

void RegisterBodyPassLink(const BodyPassLink& link) { slot.Set(link); }

BodyPassLink CurrentBodyPassLink() { return slot.Get(); }

}  // namespace sorvane::vr::body_ik
