#pragma once

// Test-only copies of translated pixel shaders without their ordering
// guarantee, for the drivers here that lack it: lavapipe has no fragment
// shader interlock and vkd3d 1.2 no rasterizer-ordered views. With one
// rasterizer thread (LP_NUM_THREADS=1) lavapipe shades the fragments of
// each pixel in primitive order, so the copy leaves in EDRAM what the
// ordered shader leaves on a device with the feature.
//
// The SPIR-V pass is also compiled into the stand-in Vulkan loader, which
// applies it to every shader module of a real device that it presents with
// the interlock (qel_test/vulkan_stand_in.h); it depends on nothing else of
// the test support. Pure functions; any thread.

#include <cstdint>
#include <span>
#include <vector>

namespace qel::test {

// The module without OpBeginInvocationInterlockEXT and
// OpEndInvocationInterlockEXT, the interlock execution modes, the three
// interlock capabilities and the SPV_EXT_fragment_shader_interlock
// extension; every other instruction as it was. A module without them comes
// back unchanged; a malformed one (bad magic, an instruction of zero words
// or one running past the end) comes back empty.
std::vector<std::uint32_t> StripSpirvInterlock(std::span<const std::uint32_t> words);

// The container with the rasterizer-ordered flag cleared from every UAV
// declaration of its program chunk (SHEX or SHDR) and the ROVs bit from
// its SFI0 feature flags, the checksum recomputed. Empty when the container
// or its program chunk is malformed.
std::vector<std::uint32_t> ClearDxbcRasterizerOrdered(std::span<const std::uint32_t> container);

}  // namespace qel::test
