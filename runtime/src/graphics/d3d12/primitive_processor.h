#pragma once

// The Direct3D 12 form of the guest primitive and index converter: it tells
// the base which primitive types the device draws natively and supplies the
// two kinds of GPU index memory the base asks for, the built-in index
// buffer (filled once, copied to the GPU in the first submission) and
// per-frame upload memory for indices converted on the CPU, found again by
// handle until the frame ends.
//
// Owned by the D3D12CommandProcessor, which forwards its submission and
// frame events; "GPU Commands" thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "qel/graphics/primitive_processor.h"
#include "qel/ui/d3d12/d3d12_api.h"

namespace qel::ui::d3d12 {
class D3D12UploadBufferPool;
}  // namespace qel::ui::d3d12

namespace qel::graphics::d3d12 {

class D3D12CommandProcessor;

class D3D12PrimitiveProcessor final : public PrimitiveProcessor {
 public:
  // 576 bytes short of 12 MiB: the largest conversion the base makes in one
  // request fits a page.
  static constexpr std::size_t kFrameIndexBufferPoolPageSize = 0xBFFDC0;

  D3D12PrimitiveProcessor(const RegisterFile& register_file, memory::Memory& memory,
                          TraceWriter& trace_writer, SharedMemory& shared_memory,
                          D3D12CommandProcessor& command_processor);
  ~D3D12PrimitiveProcessor() override;

  // False after an error line, with everything released.
  bool Initialize();
  void Shutdown(bool from_destructor = false);

  // The upload copy of the built-in indices goes once its copy completed.
  void CompletedSubmissionUpdated();
  // Records the built-in buffer's upload in the first submission.
  void BeginSubmission();
  void BeginFrame();
  // Converted index buffers of the ending frame lose their handles.
  void EndFrame();

  D3D12_GPU_VIRTUAL_ADDRESS GetBuiltinIndexBufferAddress() const {
    return builtin_index_buffer_gpu_address_;
  }
  D3D12_GPU_VIRTUAL_ADDRESS GetFrameIndexBufferAddress(std::size_t handle) const {
    return frame_index_buffers_[handle];
  }
  ID3D12Resource* builtin_index_buffer() const { return builtin_index_buffer_; }
  bool builtin_index_buffer_upload_alive() const { return builtin_index_buffer_upload_; }
  std::size_t frame_index_buffer_count() const { return frame_index_buffers_.size(); }
  ui::d3d12::D3D12UploadBufferPool* frame_index_buffer_pool() const {
    return frame_index_buffer_pool_.get();
  }

 protected:
  bool InitializeBuiltinIndexBuffer(std::size_t size_bytes,
                                    std::function<void(void*)> fill_callback) override;
  void* RequestHostConvertedIndexBufferForCurrentFrame(
      xenos::IndexFormat format, std::uint32_t index_count, bool coalign_for_simd,
      std::uint32_t coalignment_original_address, std::size_t& backend_handle_out) override;

 private:
  // Not recorded yet: no submission has this number.
  static constexpr std::uint64_t kUploadNotRecorded = UINT64_MAX;

  D3D12CommandProcessor& command_processor_;
  ID3D12Resource* builtin_index_buffer_ = nullptr;
  D3D12_GPU_VIRTUAL_ADDRESS builtin_index_buffer_gpu_address_ = 0;
  // Held until the submission that copies it completes.
  ID3D12Resource* builtin_index_buffer_upload_ = nullptr;
  std::uint64_t builtin_index_buffer_upload_submission_ = kUploadNotRecorded;
  std::unique_ptr<ui::d3d12::D3D12UploadBufferPool> frame_index_buffer_pool_;
  // GPU addresses of this frame's converted buffers; the position is the
  // handle.
  std::deque<std::uint64_t> frame_index_buffers_;
};

}  // namespace qel::graphics::d3d12
