/*
 * Serves index buffer requests from plain host memory, so tests can read back the indices that
 * were written. Each successful request appends one buffer to host_buffers and hands out its list
 * position as the handle, which HostIndices takes later. The builtin buffer is created once filled
 * by a callback, and BuiltinIndices decodes it from a byte offset. EndFrame empties the list, so
 * indices have to be read before it.
 */
#include "qel_test/fake_primitive_processor.h"

#include <cstring>

namespace qel::test {

bool FakePrimitiveProcessor::Initialize(const Capabilities& capabilities) {
  return InitializeCommon(capabilities.full_32bit_vertex_indices, capabilities.triangle_fans,
                          capabilities.line_loops, capabilities.quad_lists,
                          capabilities.point_sprites, capabilities.rectangle_lists);
}

// Handles restart at 0 afterwards, so one kept from the ended frame names another buffer or none.
void FakePrimitiveProcessor::EndFrame() {
  ClearPerFrameCache();
  host_buffers.clear();
}

std::vector<std::uint32_t> FakePrimitiveProcessor::HostIndices(std::size_t handle) const {
  std::vector<std::uint32_t> indices;
  if (handle >= host_buffers.size()) return indices;
  const HostBuffer& buffer = host_buffers[handle];
  const bool is_32bit = buffer.format == graphics::xenos::IndexFormat::kInt32;
  for (std::uint32_t i = 0; i < buffer.index_count; ++i) {
    if (is_32bit) {
      std::uint32_t value;
      // Copied bytewise because coaligned data need not sit on a multiple of the index size.
      std::memcpy(&value, buffer.data + 4 * i, 4);
      indices.push_back(value);
    } else {
      std::uint16_t value;
      std::memcpy(&value, buffer.data + 2 * i, 2);
      indices.push_back(value);
    }
  }
  return indices;
}

std::vector<std::uint32_t> FakePrimitiveProcessor::BuiltinIndices(std::size_t offset, bool is_32bit,
                                                                  std::size_t count) const {
  std::vector<std::uint32_t> indices;
  const std::size_t size = is_32bit ? 4 : 2;
  // Stops at the last index that fits whole: a 10-byte buffer read from offset 4 as 16-bit gives
  // at most three.
  for (std::size_t i = 0; i < count && offset + (i + 1) * size <= builtin_buffer.size(); ++i) {
    std::uint32_t value = 0;
    std::memcpy(&value, builtin_buffer.data() + offset + i * size, size);
    indices.push_back(value);
  }
  return indices;
}

bool FakePrimitiveProcessor::InitializeBuiltinIndexBuffer(
    std::size_t size_bytes, std::function<void(void*)> fill_callback) {
  ++builtin_buffer_creations;
  if (fail_builtin_buffer) {
    return false;
  }
  // Poisoned, so that bytes the callback leaves alone show.
  builtin_buffer.assign(size_bytes, 0xCD);
  fill_callback(builtin_buffer.data());
  return true;
}

void* FakePrimitiveProcessor::RequestHostConvertedIndexBufferForCurrentFrame(
    graphics::xenos::IndexFormat format, std::uint32_t index_count, bool coalign_for_simd,
    std::uint32_t coalignment_original_address, std::size_t& backend_handle_out) {
  // The hook runs before the failure check, so it can still decide the outcome of this request.
  if (on_host_buffer_request) {
    on_host_buffer_request();
  }
  if (fail_host_buffers) {
    return nullptr;
  }
  const std::size_t index_size = format == graphics::xenos::IndexFormat::kInt32 ? 4 : 2;
  HostBuffer buffer{format, index_count, coalign_for_simd, coalignment_original_address,
                    {},     nullptr};
  // The 32 spare bytes cover up to 15 for alignment and up to 15 for coalignment.
  buffer.storage.assign(index_count * index_size + 32, 0xCD);
  auto address = reinterpret_cast<std::uintptr_t>(buffer.storage.data());
  std::uintptr_t aligned = (address + 15) & ~std::uintptr_t(15);
  if (coalign_for_simd) {
    // Repeats the original address's low four bits: an address ending in 6 gives data 6 bytes past
    // a 16-byte boundary.
    aligned += coalignment_original_address & 15;
  }
  buffer.data = reinterpret_cast<std::uint8_t*>(aligned);
  backend_handle_out = host_buffers.size();
  // Moving the vector keeps its heap block, so the data pointer taken above stays valid in the
  // list.
  host_buffers.push_back(std::move(buffer));
  return host_buffers.back().data;
}

}  // namespace qel::test
