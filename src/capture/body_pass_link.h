#pragma once

// What the hook layer asks of the VR body pass, which sits above the
// capture: the two calls around the game's bone-transform function. The
// body registers its side at install; the default table does the least:
// no body pass (the patch list stays empty, nothing is applied).
//
// The patch list is the body pass's scratch record: the bone-transform
// override keeps the one the begin call returns on its stack for the
// duration of the guest call, the apply call reads it after the guest
// returned.
//
// Threads: the link is registered during start-up (and by tests); the calls
// come from the guest thread that runs the bone transforms. Registration and
// reads take one mutex for a copy of the link; the body's functions run
// after it is released.

#include <cstdint>

namespace sorvane::vr::body_ik {

// A 4x4 matrix as the guest palette holds it, row-major.
struct PatchMatrix {
  float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
};

inline constexpr std::uint32_t kMaxBonePatches = 192;

struct BoneTransformPatchList {
  std::uint32_t palette = 0;  // guest address of the palette being patched
  struct Entry {
    std::uint32_t bone = 0;  // source palette index
    PatchMatrix saved;       // the palette's value before the first patch
  };
  Entry entries[kMaxBonePatches];
  std::uint32_t count = 0;  // entries in use, 0 to kMaxBonePatches
};

// The least forms, the default table's members.
BoneTransformPatchList BeginNoBoneTransforms(std::uint8_t* membase, std::uint32_t instances,
                                             std::uint32_t count, std::uint32_t palette,
                                             std::uint32_t source_tables,
                                             std::uint32_t current_instance);
void ApplyNoBoneTransformPatches(std::uint8_t* membase, const BoneTransformPatchList& list);

struct BodyPassLink {
  // Starts the body pass for one bone-transform call (r3 first instance,
  // r4 count, r5 palette, r6 source tables) and returns the patches to
  // apply; runs whatever the hook-layer setting says.
  BoneTransformPatchList (*begin_bone_transforms)(
      std::uint8_t* membase, std::uint32_t instances, std::uint32_t count, std::uint32_t palette,
      std::uint32_t source_tables, std::uint32_t current_instance) = BeginNoBoneTransforms;
  // Applies the queued patches once the guest function returned.
  void (*apply_bone_transform_patches)(std::uint8_t* membase, const BoneTransformPatchList& list) =
      ApplyNoBoneTransformPatches;
};

// Replaces the registered link (a default BodyPassLink unregisters).
void RegisterBodyPassLink(const BodyPassLink& link);

// A copy of the registered link.
BodyPassLink CurrentBodyPassLink();

}  // namespace sorvane::vr::body_ik
