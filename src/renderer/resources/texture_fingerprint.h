#pragma once

// Cheap evidence that a decoded guest texture's memory changed: a 64-bit
// content fingerprint of its payload (from up to 64 sampled blocks, or from
// a byte range) and the near-black test that flags payloads that are still
// blank or flat.
//
// Every guest byte is read with the guarded read: an unreadable byte makes a
// fingerprint 0 ("no evidence") and the near-black test false.
//
// Threads: any thread; no locks, no allocation. Guest threads may write the
// memory meanwhile: a torn read shows as a changed fingerprint.

#include <cstdint>

#include "qel/graphics/texture_info.h"
#include "renderer/resource_stores.h"

namespace sorvane::native_scene {

// Fingerprint seed and step factor: each whole 8-byte little-endian value
// is xor-ed in, then the hash is multiplied.
inline constexpr std::uint64_t kFingerprintSeed = 0x14650FB0739D0383ull;
inline constexpr std::uint64_t kFingerprintPrime = 0x100000001B3ull;

// Places up to 64 sample addresses (8 x 8 blocks spread over level 0) into
// the entry's `sample_addrs`; `sample_count` is 0 when the format has no
// whole power-of-two block or `level0_address` is 0. Blocks whose sample
// (the block, at least 8 bytes) ends beyond `payload_bytes` are skipped.
void ComputeFingerprintSamples(const qel::graphics::TextureInfo& info, std::uint32_t level0_address,
                               std::uint32_t x_offset_blocks, std::uint32_t y_offset_blocks,
                               std::uint32_t row_pitch_blocks, std::uint32_t payload_bytes,
                               TextureEntry& entry);

// Over the samples when there are any, else over `guest_base`,
// `payload_bytes`; 0 when a read fails.
std::uint64_t FingerprintGuestPayload(const std::uint8_t* base, const TextureEntry& entry);

// Up to 65,536 bytes: every whole 8-byte value, in 4 KiB chunks. Larger
// ranges: 64 values spread over the range. 0 for address 0, fewer than 8
// bytes, or a failed read.
std::uint64_t FingerprintGuestRange(const std::uint8_t* base, std::uint32_t address,
                                    std::uint32_t bytes);

// True when there are at least 16 samples, all readable, taking at most two
// distinct 8-byte values.
bool IsNearBlackPayload(const std::uint8_t* base, const TextureEntry& entry);

}  // namespace sorvane::native_scene
