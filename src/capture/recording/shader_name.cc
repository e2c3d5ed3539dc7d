/*
 * Copies shader names out of guest memory in two ways: as a string cut at a limit, or as a fixed
 * block that is read whole or not at all.
 */
#include "capture/recording/shader_name.h"

#include <algorithm>
#include <cstring>

#include "capture/guest/guarded_guest_read.h"
#include "capture/guest/guest_string.h"

namespace sorvane::native_scene {

ShaderName::ShaderName(const std::uint8_t* base, std::uint32_t shader_object,
                       std::size_t limit) {
  // Leaves room for the NUL: at most 119 + 1 bytes are asked for, the size of buffer_.
  limit = std::min(limit, kMaxShaderNameChars);
  buffer_[0] = 0;
  // An object so near 4 GiB that +0x54 wraps lands below the read floor.
  if (shader_object >= kGuestReadFloor) {
    ReadGuestString(base, shader_object + kShaderNameOffset, buffer_, limit + 1);
  }
  length_ = std::strlen(buffer_);
}

std::optional<ShaderNameBlock> ReadShaderNameBlock(const std::uint8_t* base,
                                                   std::uint32_t shader_object) {
  if (shader_object < kGuestReadFloor) return std::nullopt;
  ShaderNameBlock block;
  if (!ReadGuestBytes(base, shader_object + kShaderNameOffset, block.bytes,
                      kShaderNameBlockBytes)) {
    return std::nullopt;
  }
  const void* nul = std::memchr(block.bytes, 0, kShaderNameBlockBytes);
  // A block without a NUL is not terminated, so use text() and not `bytes` as a C string.
  block.length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - block.bytes)
                     : kShaderNameBlockBytes;
  return block;
}

}  // namespace sorvane::native_scene
