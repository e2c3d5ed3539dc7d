#pragma once

// Fault-safe reads of the game's objects, the rule for following a pointer
// found in game data, and the geometry helpers that decode and skin vertices
// of a captured draw.
//
// The capture reads game objects from inside guest hooks and at the guest
// frame end while guest threads keep running: an object may be half-written,
// freed, or lie on a guest page that was never committed. Every such read
// goes through GuardedGuestRead, which turns a memory fault in its source
// into a false result, and every address read out of game data passes
// IsGuestDataPointer before it is followed.
//
// The guarded read needs its fault handler, installed once per process by
// InstallGuardedReadHandler (the application's post-setup step, after guest
// memory's own handler, which so keeps the first claim on every fault). A
// guarded read without it ends the process: it could not keep its promise.
//
// Threads: every function is reentrant, takes no lock and allocates nothing;
// guarded reads run on any number of threads at once. Install and Uninstall
// run while no guarded read is in progress (set-up, tests).

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "capture/draw_item.h"
#include "qel/memory/address_layout.h"

namespace sorvane::native_scene {

// --- The guarded copy.

// Copies `size` bytes from host address `source` to `destination`; true
// when all were copied, false when reading the source faulted (the
// destination may then hold part of the bytes). 0 bytes is true. A fault
// anywhere else, in the destination included, is not caught.
bool GuardedGuestRead(void* destination, const void* source, std::size_t size);

// One copy of a gathered guarded copy.
struct GuardedSpan {
  void* destination;
  const void* source;
  std::size_t size;
};
// Copies every span in order under one guard, which costs one jump target
// in place of one a span: true when all were copied, false when reading
// any span's source faulted (the destinations may then hold part of the
// bytes). A fault outside the spans' sources is not caught.
bool GuardedGuestGather(const GuardedSpan* spans, std::size_t count);

// Runs `body(context)` under one guard that covers every read of the host
// range [begin, begin + size): true when it ran to its end, false when
// such a read faulted (the body then stopped where it faulted). For a
// chain of reads whose every address comes out of the one before, which
// would otherwise take a guard a link. The body may not take a lock,
// allocate, or start another guarded copy; a fault outside the range is
// not caught.
bool GuardedGuestRegion(const void* begin, std::size_t size, void (*body)(void*), void* context);

// Adds the fault handler after the handlers installed so far; a second call
// does nothing.
void InstallGuardedReadHandler();
// Removes it again (tests).
void UninstallGuardedReadHandler();
bool IsGuardedReadHandlerInstalled();

// --- Guest addresses.

// Fields below this guest address are never read (a pointer below it counts
// as null).
inline constexpr std::uint32_t kGuestReadFloor = 0x10000;

// Whether a value read out of game data may be followed as an object
// address: 0x10000 <= value < 0x84A10000 and a multiple of 4.
constexpr bool IsGuestDataPointer(std::uint32_t value) {
  return value - kGuestReadFloor < 0x84A00000u && (value & 3u) == 0;
}

// Copies `size` bytes at guest address `address` through the guarded copy:
// false, nothing copied, for an address below the read floor or a range that
// runs past the end of the 32-bit space; false when the copy faults.
// Addresses translate as translated code does (0x1000 further for those at
// or above 0xE0000000).
bool ReadGuestBytes(const std::uint8_t* base, std::uint32_t address, void* destination,
                    std::size_t size);

// Runs `body(context)` under one guard over all of guest memory (the
// GuardedGuestRegion above), inside which the body reads guest bytes with
// ReadGuestBytesInRegion.
bool GuardedGuestChain(const std::uint8_t* base, void (*body)(void*), void* context);
// Inside a GuardedGuestChain body only: the bytes at `address` copied
// without a guard of their own; false, nothing copied, for an address
// below the read floor or a range past the end of the 32-bit space.
// Inline, so that a chain's small reads are a load each.
inline bool ReadGuestBytesInRegion(const std::uint8_t* base, std::uint32_t address,
                                   void* destination, std::size_t size) {
  if (address < kGuestReadFloor || std::uint64_t{address} + size > (std::uint64_t{1} << 32)) {
    return false;
  }
  std::memcpy(destination, base + address + qel::GuestAddressHostOffset(address), size);
  return true;
}

// One read of ReadGuestGather.
struct GuestSpan {
  std::uint32_t address;
  void* destination;
  std::size_t size;
};
// ReadGuestBytes of every span, under as few guards as the gathered copy
// allows: false, nothing copied, when any span is below the read floor or
// runs past the end of the 32-bit space; false when a copy faults.
bool ReadGuestGather(const std::uint8_t* base, const GuestSpan* spans, std::size_t count);

// Asks the cache for the lines of `size` bytes at guest address `address`,
// ahead of a guarded read of them: a hint that reads nothing and never
// faults, so it takes any address (those the guarded reads refuse are
// skipped).
void PrefetchGuestBytes(const std::uint8_t* base, std::uint32_t address, std::size_t size);

// --- Geometry of a captured draw.

// One decoded vertex.
struct VertexSample {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
  std::uint8_t weights[4] = {};  // blend weights, in memory order
  std::uint8_t indices[4] = {};  // blend indices, in memory order
  std::uint8_t valid = 0;        // 1 when |x|, |y| and |z| are each below 1e7
};

// The length of the item's bounding-box diagonal.
float MeshBoundsDiagonal(const CapturedItem& item);

// Decodes vertex `index` of the item's vertex buffer into `sample`: the
// position (formats 57, 32 and 26, first three components), and the blend
// bytes when the item has both blend offsets (else zeros). False, the sample
// untouched, for any other format or when a read faults; true otherwise,
// whether or not the position is valid.
bool DecodeVertexPosition(const std::uint8_t* base, const CapturedItem& item, std::uint32_t index,
                          VertexSample& sample);

// Decodes `count` vertices evenly spaced over the buffer, the first and the
// last included. False for a zero stride, fewer than two vertices or fewer
// than two samples, or at the first sample that does not decode (the later
// ones are then left as they were).
bool SampleVertexPositions(const std::uint8_t* base, const CapturedItem& item, std::uint32_t count,
                           VertexSample* samples);

// Skins `sample` with the guest constant-row palette at guest address
// `palette` (rows of four big-endian floats; bone i of a palette whose first
// row is `first_row` in rows first_row + 3i .. + 2, used only when that
// first row is at most 253). `position` gets the weighted mean; `plausible`,
// which the caller sets to true, turns false when a used row's axis has a
// squared length outside [0.04, 25] or cannot be read (its influence is
// then left out). Returns the sum of the weights used; 0 leaves the
// position (0, 0, 0).
std::uint32_t SkinPositionGuest(const std::uint8_t* base, std::uint32_t palette,
                                std::uint32_t first_row, const VertexSample& sample,
                                float (&position)[3], bool& plausible);

// Skins the samples with a host palette (12 floats a bone, bones past its
// end ignored) and measures the diagonal of the skinned positions' box.
// Invalid samples are skipped, or end the call with -1 when `strict`
// (nothing written). Writes `skinned_count` when given; returns 0 when fewer
// than `min_skinned` samples (or none) skinned, else writes `extent` and
// returns 1.
int SkinnedSampleExtent(const VertexSample* samples, std::uint32_t count, const float* palette,
                        std::size_t palette_floats, int min_skinned, bool strict, float& extent,
                        int* skinned_count = nullptr);

}  // namespace sorvane::native_scene
