#pragma once

// The Direct3D 12 side of the GPU copy of guest physical memory. The page
// tracking, watches and invalidation are the base's; this class holds what
// the command processor drives through its lifecycle: set-up over guest
// memory, the upload pool that carries guest bytes to the GPU and its
// reclamation by submission. The 512 MiB buffer, its views and the uploads
// into it are not made yet: until they are, no range becomes resident.
//
// Owned by the D3D12CommandProcessor; "GPU Commands" thread only.

#include <cstdint>
#include <memory>
#include <vector>

#include "graphics/shared_memory.h"
#include "qel/graphics/trace_writer.h"

namespace qel::ui::d3d12 {
class D3D12UploadBufferPool;
}  // namespace qel::ui::d3d12

namespace qel::graphics::d3d12 {

class D3D12CommandProcessor;

class D3D12SharedMemory : public SharedMemory {
 public:
  // Upload pages are this size, rounded up to the guest page size.
  static constexpr std::uint32_t kUploadPageSize = 0x200000;

  D3D12SharedMemory(D3D12CommandProcessor& command_processor, memory::Memory& memory,
                    TraceWriter& trace_writer);
  ~D3D12SharedMemory() override;

  // False after an error line, with everything released.
  bool Initialize();
  void Shutdown(bool from_destructor = false);

  void ClearCache() override;
  // Upload pages of completed submissions become writable again.
  void CompletedSubmissionUpdated();

  TraceWriter& trace_writer() const { return trace_writer_; }
  ui::d3d12::D3D12UploadBufferPool* upload_buffer_pool() const {
    return upload_buffer_pool_.get();
  }

 protected:
  bool UploadRanges(const std::vector<Range>& upload_page_ranges) override;

 private:
  D3D12CommandProcessor& command_processor_;
  TraceWriter& trace_writer_;
  std::unique_ptr<ui::d3d12::D3D12UploadBufferPool> upload_buffer_pool_;
};

}  // namespace qel::graphics::d3d12
