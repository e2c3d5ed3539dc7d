#pragma once

// A primitive-processor backend for tests: the built-in index buffer's bytes
// are kept, converted-index buffers are handed out with the asked
// co-alignment and kept until EndFrame, and either can be made to fail.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "qel/graphics/primitive_processor.h"

namespace qel::test {

class FakePrimitiveProcessor : public graphics::PrimitiveProcessor {
 public:
  // What the host draws natively; false asks for the conversion or
  // expansion.
  struct Capabilities {
    bool full_32bit_vertex_indices = true;
    bool triangle_fans = true;
    bool line_loops = true;
    bool quad_lists = true;
    bool point_sprites = true;
    bool rectangle_lists = true;
  };
  // A host with none of the features: every conversion and expansion on.
  static constexpr Capabilities kNothingNative = {false, false, false, false, false, false};

  struct HostBuffer {
    graphics::xenos::IndexFormat format;
    std::uint32_t index_count;
    bool coaligned;
    std::uint32_t coalignment_address;
    std::vector<std::uint8_t> storage;
    std::uint8_t* data;
  };

  FakePrimitiveProcessor(const graphics::RegisterFile& register_file, memory::Memory& memory,
                         graphics::TraceWriter& trace_writer, graphics::SharedMemory& shared_memory)
      : PrimitiveProcessor(register_file, memory, trace_writer, shared_memory) {}
  ~FakePrimitiveProcessor() override { ShutdownCommon(); }

  bool Initialize(const Capabilities& capabilities);
  void Shutdown() { ShutdownCommon(); }
  // The end of a frame: the cache empties and the frame's buffers go.
  void EndFrame();

  // The built-in buffer's contents and the number of creation calls.
  std::vector<std::uint8_t> builtin_buffer;
  int builtin_buffer_creations = 0;
  bool fail_builtin_buffer = false;
  // Buffers of the current frame; the handle is the index.
  std::vector<HostBuffer> host_buffers;
  bool fail_host_buffers = false;
  // Runs inside each host buffer request, before it is answered.
  std::function<void()> on_host_buffer_request;

  // A converted buffer's indices, widened to 32 bits.
  std::vector<std::uint32_t> HostIndices(std::size_t handle) const;
  // Built-in buffer values of the given width from a byte offset.
  std::vector<std::uint32_t> BuiltinIndices(std::size_t offset, bool is_32bit,
                                            std::size_t count) const;

 protected:
  bool InitializeBuiltinIndexBuffer(std::size_t size_bytes,
                                    std::function<void(void*)> fill_callback) override;
  void* RequestHostConvertedIndexBufferForCurrentFrame(graphics::xenos::IndexFormat format,
                                                       std::uint32_t index_count,
                                                       bool coalign_for_simd,
                                                       std::uint32_t coalignment_original_address,
                                                       std::size_t& backend_handle_out) override;
};

}  // namespace qel::test
