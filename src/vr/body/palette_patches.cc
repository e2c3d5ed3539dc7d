// The guest palette entry writer, the patch rule, the composing patch of
// the arm solvers and the restore after the game's routine.
//
// The palette lives in guest memory the game may free or remap at any time:
// every write goes to an entry of a valid palette address, of a bone the
// palette can hold, that was read through the guarded read in the same pass
// (the bone table's palette_valid, or a read here), so a write never lands
// on a page the pass did not see.

#include "vr/body/palette_patches.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "capture/guest/guarded_guest_read.h"
#include "qel/core/byte_order.h"
#include "qel/memory/address_layout.h"
#include "vr/body/body.h"
#include "vr/body/body_math.h"
#include "vr/body/bone_sample_table.h"

namespace sorvane::vr::body_ik {

namespace {

constexpr std::uint32_t kEntryBytes = 64;
// Guest data ends here; no entry may reach past it.
constexpr std::uint64_t kGuestDataEnd = 0x84A10000ull;
// A guest palette value beyond this is not a bone matrix.
constexpr float kMaxGuestMagnitude = 1e7f;

// The listed entry of `bone`, or -1.
int FindPatch(const BoneTransformPatchList& list, std::uint32_t bone) {
  const std::uint32_t n = list.count < kMaxBonePatches ? list.count : kMaxBonePatches;
  for (std::uint32_t i = 0; i < n; ++i) {
    if (list.entries[i].bone == bone) return static_cast<int>(i);
  }
  return -1;
}

// The entry at `address` through the guarded read; false when the read
// faults or a value is not finite or beyond 1e7.
bool ReadGuestPaletteEntry(const std::uint8_t* membase, std::uint32_t address, Matrix* out) {
  std::uint8_t bytes[kEntryBytes];
  if (!native_scene::ReadGuestBytes(membase, address, bytes, sizeof(bytes))) return false;
  for (int i = 0; i < 16; ++i) {
    const float v = std::bit_cast<float>(qel::LoadBigEndian<std::uint32_t>(bytes + 4 * i));
    if (!std::isfinite(v) || std::fabs(v) > kMaxGuestMagnitude) return false;
    out->m[i] = v;
  }
  return true;
}

// Whether the entry at `address` can be read now (it was not freed since).
bool EntryReadable(const std::uint8_t* membase, std::uint32_t address) {
  std::uint8_t bytes[kEntryBytes];
  return native_scene::ReadGuestBytes(membase, address, bytes, sizeof(bytes));
}

void Append(BoneTransformPatchList* list, std::uint32_t bone, const Matrix& saved) {
  BoneTransformPatchList::Entry& entry = list->entries[list->count++];
  entry.bone = bone;
  std::memcpy(entry.saved.m, saved.m, sizeof(entry.saved.m));
}

}  // namespace

bool PaletteEntryAddress(std::uint32_t palette, std::uint32_t bone, std::uint32_t* address) {
  if (bone >= kMaxSourceBones || !native_scene::IsGuestDataPointer(palette)) return false;
  const std::uint64_t at = std::uint64_t{palette} + std::uint64_t{kEntryBytes} * bone;
  if (at + kEntryBytes > kGuestDataEnd) return false;
  *address = static_cast<std::uint32_t>(at);
  return true;
}

void WriteGuestPaletteEntry(std::uint8_t* membase, std::uint32_t address, const Matrix& value) {
  if (!membase) return;
  // An entry whose first and last word translate alike is contiguous on
  // the host: one translation.
  const std::uint32_t last = address + (kEntryBytes - 4);
  if (last >= address && qel::GuestAddressHostOffset(address) == qel::GuestAddressHostOffset(last)) {
    std::uint8_t* host = qel::TranslateGuestAddress(membase, address);
    for (std::uint32_t k = 0; k < 16; ++k) {
      qel::StoreBigEndian<std::uint32_t>(host + 4 * k, std::bit_cast<std::uint32_t>(value.m[k]));
    }
    return;
  }
  // Word by word: each guest address is translated on its own, as a word
  // at or above 0xE0000000 lies one page further on the host.
  for (std::uint32_t k = 0; k < 16; ++k) {
    qel::StoreBigEndian<std::uint32_t>(qel::TranslateGuestAddress(membase, address + 4 * k),
                                       std::bit_cast<std::uint32_t>(value.m[k]));
  }
}

bool PatchPaletteBone(std::uint8_t* membase, BoneTransformPatchList* list,
                      const BoneSampleTable& table, std::uint32_t bone, const Matrix& value) {
  std::uint32_t address = 0;
  if (!membase || !list || !PaletteEntryAddress(list->palette, bone, &address) ||
      !table.palette_valid[bone] || !IsAffineMatrix(value)) {
    return false;
  }
  if (FindPatch(*list, bone) < 0) {
    if (list->count >= kMaxBonePatches) return false;
    Append(list, bone, table.palette[bone]);
  }
  WriteGuestPaletteEntry(membase, address, value);
  return true;
}

void AppendPalettePatch(std::uint8_t* membase, BoneTransformPatchList* list, std::uint32_t bone,
                        const Matrix* sampled, const Matrix& delta) {
  std::uint32_t address = 0;
  if (!membase || !list || !sampled || !PaletteEntryAddress(list->palette, bone, &address)) {
    return;
  }
  const bool listed = FindPatch(*list, bone) >= 0;
  Matrix base = *sampled;
  if (listed) {
    // An earlier patch of this pass wrote the bone: compose on what it wrote.
    if (!ReadGuestPaletteEntry(membase, address, &base)) return;
  } else if (list->count >= kMaxBonePatches || !EntryReadable(membase, address)) {
    return;
  }
  const Matrix value = native_scene::MulMatrix4x4(base, delta);
  if (!IsAffineMatrix(value)) return;
  if (!listed) Append(list, bone, *sampled);
  WriteGuestPaletteEntry(membase, address, value);
}

void ApplyBoneTransformPatches(std::uint8_t* membase, const BoneTransformPatchList& list) {
  if (!membase || !native_scene::IsGuestDataPointer(list.palette)) return;
  const std::uint32_t n = list.count < kMaxBonePatches ? list.count : kMaxBonePatches;
  for (std::uint32_t i = 0; i < n; ++i) {
    const BoneTransformPatchList::Entry& entry = list.entries[i];
    std::uint32_t address = 0;
    // The game's routine ran since the pass: the entry must still be there.
    if (!PaletteEntryAddress(list.palette, entry.bone, &address) ||
        !EntryReadable(membase, address)) {
      continue;
    }
    Matrix saved;
    std::memcpy(saved.m, entry.saved.m, sizeof(saved.m));
    WriteGuestPaletteEntry(membase, address, saved);
  }
}

}  // namespace sorvane::vr::body_ik
