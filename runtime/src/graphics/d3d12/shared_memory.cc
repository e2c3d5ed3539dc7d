#include "graphics/d3d12/shared_memory.h"

#include "graphics/d3d12/command_processor.h"
#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"

namespace qel::graphics::d3d12 {

D3D12SharedMemory::D3D12SharedMemory(D3D12CommandProcessor& command_processor,
                                     memory::Memory& memory, TraceWriter& trace_writer)
    : SharedMemory(memory), command_processor_(command_processor), trace_writer_(trace_writer) {}

D3D12SharedMemory::~D3D12SharedMemory() { Shutdown(true); }

bool D3D12SharedMemory::Initialize() {
  if (!InitializeCommon()) {
    QEL_LOG_ERROR(log::gpu(), "Shared memory: Failed to register with guest memory");
    Shutdown();
    return false;
  }
  const std::uint32_t page_size = std::uint32_t(1) << page_size_log2();
  upload_buffer_pool_ = std::make_unique<ui::d3d12::D3D12UploadBufferPool>(
      *command_processor_.GetD3D12Provider(),
      (kUploadPageSize + page_size - 1) / page_size * page_size);
  return true;
}

void D3D12SharedMemory::Shutdown(bool from_destructor) {
  upload_buffer_pool_.reset();
  if (!from_destructor) ShutdownCommon();
}

void D3D12SharedMemory::ClearCache() {
  SharedMemory::ClearCache();
  if (upload_buffer_pool_) upload_buffer_pool_->ClearCache();
}

void D3D12SharedMemory::CompletedSubmissionUpdated() {
  if (upload_buffer_pool_) {
    upload_buffer_pool_->Reclaim(command_processor_.GetCompletedSubmission());
  }
}

bool D3D12SharedMemory::UploadRanges(const std::vector<Range>& upload_page_ranges) {
  if (upload_page_ranges.empty()) return true;
  // No GPU buffer to copy into yet: the base keeps the pages invalid.
  QEL_LOG_ERROR(log::gpu(), "Shared memory: No GPU buffer to upload {} page ranges into",
                upload_page_ranges.size());
  return false;
}

}  // namespace qel::graphics::d3d12
