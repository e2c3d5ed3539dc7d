// Pieces of draw issuing: the host topology of a processed primitive and
// the vertex buffers a vertex shader fetches from.

#include "graphics/d3d12/command_processor.h"
#include "graphics/shared_memory.h"
#include "qel/core/logging.h"
#include "qel/graphics/flags.h"
#include "qel/graphics/register_file.h"

namespace qel::graphics::d3d12 {

bool D3D12CommandProcessor::GetHostPrimitiveTopology(
    xenos::PrimitiveType host_primitive_type, Shader::HostVertexShaderType host_vertex_shader_type,
    D3D_PRIMITIVE_TOPOLOGY& topology_out) const {
  const std::uint32_t vertex_shader_type = std::uint32_t(host_vertex_shader_type);
  const std::uint32_t type = std::uint32_t(host_primitive_type);
  if (vertex_shader_type >= 1 && vertex_shader_type <= 6) {
    // Adaptive tessellation takes the edge factors from the index buffer.
    const bool adaptive = ((*register_file_)[VGT_HOS_CNTL] & 3) == 2;
    switch (type) {
      case 0x04:
        topology_out = D3D_PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST;
        return true;
      case 0x0D:
        topology_out = D3D_PRIMITIVE_TOPOLOGY_4_CONTROL_POINT_PATCHLIST;
        return true;
      case 0x11:
        topology_out = adaptive ? D3D_PRIMITIVE_TOPOLOGY_3_CONTROL_POINT_PATCHLIST
                                : D3D_PRIMITIVE_TOPOLOGY_1_CONTROL_POINT_PATCHLIST;
        return true;
      case 0x12:
        topology_out = adaptive ? D3D_PRIMITIVE_TOPOLOGY_4_CONTROL_POINT_PATCHLIST
                                : D3D_PRIMITIVE_TOPOLOGY_1_CONTROL_POINT_PATCHLIST;
        return true;
      default:
        QEL_LOG_ERROR(log::gpu(),
                      "Host tessellated primitive type {} returned by the primitive processor is "
                      "not supported by the Direct3D 12 command processor",
                      type);
        return false;
    }
  }
  switch (type) {
    case 1:
      topology_out = D3D_PRIMITIVE_TOPOLOGY_POINTLIST;
      return true;
    case 2:
      topology_out = D3D_PRIMITIVE_TOPOLOGY_LINELIST;
      return true;
    case 3:
      topology_out = D3D_PRIMITIVE_TOPOLOGY_LINESTRIP;
      return true;
    case 4:
    case 8:  // rectangle lists are expanded by the geometry stage
      topology_out = D3D_PRIMITIVE_TOPOLOGY_TRIANGLELIST;
      return true;
    case 6:
      topology_out = D3D_PRIMITIVE_TOPOLOGY_TRIANGLESTRIP;
      return true;
    case 13:  // quad lists reach the geometry stage as lines with adjacency
      topology_out = D3D_PRIMITIVE_TOPOLOGY_LINELIST_ADJ;
      return true;
    default:
      QEL_LOG_ERROR(log::gpu(),
                    "Host primitive type {} returned by the primitive processor is not supported "
                    "by the Direct3D 12 command processor",
                    type);
      return false;
  }
}

bool D3D12CommandProcessor::RequestVertexBuffers(const Shader& vertex_shader) {
  const RegisterFile& regs = *register_file_;
  const std::uint32_t* used = vertex_shader.constant_register_map().vertex_fetch_bitmap;
  // Before any request: a guest store landing after it moves the count
  // again, and the next draw requests once more.
  if (shared_memory_) ExpireVertexBufferResidency(shared_memory_->page_invalidation_count());
  for (std::uint32_t word = 0; word < 3; ++word) {
    for (std::uint32_t bits = used[word]; bits; bits &= bits - 1) {
      const std::uint32_t slot = 32 * word + std::uint32_t(__builtin_ctz(bits));
      std::uint64_t& resident = vertex_buffers_resident_[slot >> 6];
      const std::uint64_t resident_bit = std::uint64_t(1) << (slot & 63);
      if (resident & resident_bit) continue;
      const std::uint32_t dword_0 = regs[SHADER_CONSTANT_FETCH_00_0 + 2 * slot];
      const std::uint32_t dword_1 = regs[SHADER_CONSTANT_FETCH_00_0 + 2 * slot + 1];
      switch (dword_0 & 3) {
        case 3:
          break;
        case 1:
          if (QEL_FLAG(gpu_allow_invalid_fetch_constants)) break;
          QEL_LOG_WARN(log::gpu(),
                       "Vertex fetch constant {} ({:08X} {:08X}) has \"invalid\" type! This is "
                       "incorrect behavior, but you can try bypassing this by launching Pellin "
                       "with --gpu_allow_invalid_fetch_constants=true.",
                       slot, dword_0, dword_1);
          return false;
        default:
          QEL_LOG_WARN(log::gpu(), "Vertex fetch constant {} ({:08X} {:08X}) is completely invalid!",
                       slot, dword_0, dword_1);
          return false;
      }
      // The residency bit clears whenever the guest may have written the
      // buffer (its fetch constant written, every swap, any page of the
      // shared memory invalidated), so the range is requested again even
      // when it is the cached one: the request uploads only pages the guest
      // invalidated. What lies outside the shared memory the shaders read
      // as zero.
      const std::uint32_t address = dword_0 & ~std::uint32_t(3);
      const std::uint32_t size = dword_1 & 0x3FFFFFC;
      const SharedMemory::Range range = SharedMemory::ClampToBuffer(address, size);
      if (!shared_memory_->RequestRange(range.first, range.second)) {
        QEL_LOG_ERROR(log::gpu(),
                      "Failed to request vertex buffer at 0x{:08X} (size {}) in the shared memory",
                      address, size);
        return false;
      }
      vertex_buffers_resident_ranges_[slot] = {dword_0 >> 2, (dword_1 >> 2) & 0xFFFFFF};
      resident |= resident_bit;
    }
  }
  return true;
}

}  // namespace qel::graphics::d3d12
