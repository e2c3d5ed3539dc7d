#pragma once

// The input layout of the storage targets of both backends (Vulkan and
// Direct3D 12), shared with the seed writer: a mode byte (bit 0: the
// backend's interlock render path), the length of the shader file as 4
// little-endian bytes (cut to what follows), then the shader file's bytes
// and the pipeline file's bytes.

#include <cstddef>
#include <cstdint>

namespace qel::fuzz {

inline constexpr std::uint8_t kStorageInterlockPath = 1;
inline constexpr std::size_t kStorageHeaderBytes = 1 + 4;

}  // namespace qel::fuzz
