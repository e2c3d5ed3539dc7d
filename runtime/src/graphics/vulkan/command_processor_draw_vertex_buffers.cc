// The vertex buffers a draw's vertex shader fetches, made resident in the
// shared memory before the draw reads them.

#include <bit>
#include <cstdint>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/shared_memory.h"
#include "qel/core/logging.h"
#include "qel/graphics/flags.h"
#include "qel/graphics/register_file.h"

namespace qel::graphics::vulkan {

bool VulkanCommandProcessor::RequestVertexBuffers(const std::uint32_t used_vertex_fetch_bitmap[3]) {
  const RegisterFile& regs = *register_file_;
  // Before any request: a guest store landing after it moves the count
  // again, and the next draw requests once more.
  if (shared_memory_) ExpireVertexBufferResidency(shared_memory_->page_invalidation_count());
  for (std::uint32_t word = 0; word < 3; ++word) {
    for (std::uint32_t bits = used_vertex_fetch_bitmap[word]; bits; bits &= bits - 1) {
      const std::uint32_t slot = word * 32 + std::uint32_t(std::countr_zero(bits));
      std::uint64_t& resident = vertex_buffers_resident_[slot >> 6];
      const std::uint64_t slot_bit = std::uint64_t(1) << (slot & 63);
      if (resident & slot_bit) continue;
      const std::uint32_t word_0 = regs[SHADER_CONSTANT_FETCH_00_0 + slot * 2];
      const std::uint32_t word_1 = regs[SHADER_CONSTANT_FETCH_00_0 + slot * 2 + 1];
      switch (word_0 & 0b11) {
        case 3:
          break;
        case 1:
          if (QEL_FLAG(gpu_allow_invalid_fetch_constants)) break;
          QEL_LOG_WARN(
              log::gpu(),
              "Vertex fetch constant {} ({:08X} {:08X}) has \"invalid\" type! This is incorrect "
              "behavior, but you can try bypassing this by launching Pellin with "
              "--gpu_allow_invalid_fetch_constants=true.",
              slot, word_0, word_1);
          return false;
        default:
          QEL_LOG_WARN(log::gpu(),
                       "Vertex fetch constant {} ({:08X} {:08X}) is completely invalid!", slot,
                       word_0, word_1);
          return false;
      }
      const std::uint32_t address_dwords = word_0 >> 2;
      const std::uint32_t size_dwords = (word_1 >> 2) & 0xFFFFFF;
      // Requested even when the range is the cached one: the bit was cleared
      // by a fetch constant write, a swap or a page invalidation, and the
      // guest may have rewritten the buffer in place since; the request
      // uploads only invalid pages. What lies outside the shared memory
      // the shaders read as zero.
      const SharedMemory::Range range =
          SharedMemory::ClampToBuffer(address_dwords << 2, size_dwords << 2);
      if (!shared_memory_ || !shared_memory_->RequestRange(range.first, range.second)) {
        QEL_LOG_ERROR(log::gpu(),
                      "Failed to request vertex buffer at 0x{:08X} (size {}) in the shared memory",
                      address_dwords << 2, size_dwords << 2);
        return false;
      }
      vertex_buffers_resident_ranges_[slot] = {address_dwords, size_dwords};
      resident |= slot_bit;
    }
  }
  return true;
}

}  // namespace qel::graphics::vulkan
