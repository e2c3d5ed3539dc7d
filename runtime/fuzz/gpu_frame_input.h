#pragma once

// The input of the GPU frame targets (vulkan_frame_fuzzer, d3d12_frame_fuzzer),
// shared with the seed writer: a PM4 ring and the guest memory it points to,
// as the sparse records of sparse_input.h.
//
//   file 0  the ring's bytes from its start: big-endian words as the guest
//           writes them. One batch runs from index 0 to the last whole word,
//           at most one dword less than the ring holds.
//   file 1  guest physical memory from address 0: shaders, fetch constants,
//           vertex and index data, indirect buffers, resolve rectangles.
//           What lies at or past 512 MiB is dropped; the ring is written over
//           it.
//
// All other guest memory is zero.
//
// Header-only and free of the runtime, so that the seed writer encodes what
// the targets decode.

#include <cstdint>

namespace qel::fuzz {

inline constexpr std::uint8_t kGpuFrameRingFile = 0;
inline constexpr std::uint8_t kGpuFrameMemoryFile = 1;
// The ring in guest physical memory: 64 KiB (CP_RB_CNTL size_log2 13).
inline constexpr std::uint32_t kGpuFrameRingAddress = 0x1F000000;
inline constexpr std::uint32_t kGpuFrameRingSizeLog2 = 13;
inline constexpr std::uint32_t kGpuFrameRingBytes = 8u << kGpuFrameRingSizeLog2;
inline constexpr std::uint32_t kGpuFrameMemoryEnd = 0x20000000;

}  // namespace qel::fuzz
