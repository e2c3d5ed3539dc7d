#pragma once

// The resolution-scaled layout of resolved textures, kept once for every
// writer and reader model (the resolve copies of both backends, the
// texture loaders, the downscale), so they cannot drift apart.
//
// Each 16-byte group of the guest texture at byte G becomes sx * sy host
// groups from G * sx * sy; host group (rx, ry) sits at + (rx * sy + ry) * 16.
// A guest group holds runs of n = min(16 / texel bytes, 8) texels along x:
// one run of 16 bytes, or at 8 bits per texel two runs of 8 texels from two
// rows. Host group (rx, ry) holds the host texels of each of the group's
// runs scaled sx times across (the rx-th n of them) and sy times down (row
// ry), each run at the same byte of the host group as in the guest group.

#include <algorithm>
#include <cstdint>

namespace qel::test {

// Guest texels per run at 2^bpb_log2 bytes a texel (0 to 4).
constexpr std::uint32_t ScaledResolveRunTexels(std::uint32_t bpb_log2) {
  return std::min(16u >> bpb_log2, 8u);
}

// The byte of host texel (x, y) in the scaled layout, 2^bpb_log2 bytes a
// texel; `tiled(gx, gy)` gives the guest byte offset of guest texel
// (gx, gy) (z, a slice, or a base offset are the caller's to bind).
template <typename Tiled>
std::uint64_t ScaledResolveTexelAddress(std::uint32_t x, std::uint32_t y, std::uint32_t sx,
                                        std::uint32_t sy, std::uint32_t bpb_log2,
                                        const Tiled& tiled) {
  const std::uint32_t run_texels = ScaledResolveRunTexels(bpb_log2);
  const std::uint32_t run = x / run_texels;
  const std::uint64_t guest = std::uint64_t(tiled((run / sx) * run_texels, y / sy));
  return (guest & ~std::uint64_t(15)) * sx * sy + std::uint64_t((run % sx) * sy + y % sy) * 16 +
         (guest & 15) + (std::uint64_t(x % run_texels) << bpb_log2);
}

}  // namespace qel::test
