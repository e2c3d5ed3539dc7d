/*
 * Supplies the Direct3D 12 side of primitive conversion: a built-in index buffer in GPU memory and
 * upload memory for indices converted during a frame. The built-in buffer is filled through a
 * mapped upload copy, which BeginSubmission records for transfer and CompletedSubmissionUpdated
 * releases once the GPU is past it. Converted indices come from a pool tagged with frame numbers,
 * and callers get back a handle that is a position in the frame's address list. Initialize must
 * succeed before BeginFrame or an index request, since both use the pool unchecked.
 */
#include "graphics/d3d12/primitive_processor.h"

#include "graphics/d3d12/command_processor.h"
#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"

namespace qel::graphics::d3d12 {

D3D12PrimitiveProcessor::D3D12PrimitiveProcessor(const RegisterFile& register_file,
                                                 memory::Memory& memory,
                                                 TraceWriter& trace_writer,
                                                 SharedMemory& shared_memory,
                                                 D3D12CommandProcessor& command_processor)
    : PrimitiveProcessor(register_file, memory, trace_writer, shared_memory),
      command_processor_(command_processor) {}

// Passing true leaves out ShutdownCommon, while the buffers and the pool held here are still
// released.
D3D12PrimitiveProcessor::~D3D12PrimitiveProcessor() { Shutdown(true); }

bool D3D12PrimitiveProcessor::Initialize() {
  // Fans and loops have no host topology; quad lists go to the geometry
  // stage as lines with adjacency unless the base's setting forces their
  // conversion, or the device draws nothing with that topology.
  const bool quad_lists = command_processor_.GetD3D12Provider()->AreLinesWithAdjacencyDrawn();
  if (!quad_lists) {
    QEL_LOG_INFO(log::gpu(),
                 "D3D12 primitive processor: quad lists are converted to triangle lists, as the "
                 "device draws nothing with the lines with adjacency their geometry shader "
                 "expands");
  }
  if (!InitializeCommon(true, false, false, quad_lists, true, true)) {
    // Works on a half-built object, because Shutdown tests each buffer pointer before releasing
    // it.
    Shutdown();
    return false;
  }
  frame_index_buffer_pool_ = std::make_unique<ui::d3d12::D3D12UploadBufferPool>(
      *command_processor_.GetD3D12Provider(), kFrameIndexBufferPoolPageSize);
  return true;
}

void D3D12PrimitiveProcessor::Shutdown(bool from_destructor) {
  frame_index_buffers_.clear();
  frame_index_buffer_pool_.reset();
  if (builtin_index_buffer_upload_) builtin_index_buffer_upload_->Release();
  builtin_index_buffer_upload_ = nullptr;
  builtin_index_buffer_gpu_address_ = 0;
  if (builtin_index_buffer_) builtin_index_buffer_->Release();
  builtin_index_buffer_ = nullptr;
  if (!from_destructor) ShutdownCommon();
}

void D3D12PrimitiveProcessor::CompletedSubmissionUpdated() {
  // Unsigned: a copy not recorded yet (all ones) is never complete.
  if (builtin_index_buffer_upload_ &&
      command_processor_.GetCompletedSubmission() >= builtin_index_buffer_upload_submission_) {
    // The GPU reads this memory during the copy, so it has to outlive that submission. With the
    // copy recorded in submission 7, a completed count of 6 keeps the buffer and 7 releases it.
    builtin_index_buffer_upload_->Release();
    builtin_index_buffer_upload_ = nullptr;
  }
}

void D3D12PrimitiveProcessor::BeginSubmission() {
  // Recording replaces kUploadNotRecorded with a real number, so later submissions return here
  // until InitializeBuiltinIndexBuffer supplies a new upload.
  if (!builtin_index_buffer_upload_ ||
      builtin_index_buffer_upload_submission_ != kUploadNotRecorded) {
    return;
  }
  DeferredCommandList& list = command_processor_.GetDeferredCommandList();
  auto* arguments = static_cast<DeferredCommandList::CopyResourceArguments*>(
      list.WriteCommand(DeferredCommandList::Command::kCopyResource,
                        sizeof(DeferredCommandList::CopyResourceArguments)));
  arguments->destination = builtin_index_buffer_;
  arguments->source = builtin_index_buffer_upload_;
  // The buffer has not been used before, so nothing pending comes first.
  command_processor_.PushTransitionBarrier(builtin_index_buffer_, D3D12_RESOURCE_STATE_COPY_DEST,
                                           D3D12_RESOURCE_STATE_INDEX_BUFFER);
  // CompletedSubmissionUpdated compares against this number to decide when the upload buffer may
  // go.
  builtin_index_buffer_upload_submission_ = command_processor_.GetCurrentSubmission();
}

void D3D12PrimitiveProcessor::BeginFrame() {
  // The pool is keyed by frame number here, matching the GetCurrentFrame value given to Request,
  // and not by submission number.
  frame_index_buffer_pool_->Reclaim(command_processor_.GetCompletedFrame());
}

void D3D12PrimitiveProcessor::EndFrame() {
  // The base's per-frame cache and the address list are emptied together, because handles are
  // positions in that list and start again from 0.
  ClearPerFrameCache();
  frame_index_buffers_.clear();
}

// Builds and fills a complete new pair of buffers in locals, and touches the members only when
// nothing can fail any more. Each failure path releases what was created up to that point.
bool D3D12PrimitiveProcessor::InitializeBuiltinIndexBuffer(
    std::size_t size_bytes, std::function<void(void*)> fill_callback) {
  ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  desc.Width = size_bytes;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  desc.Flags = D3D12_RESOURCE_FLAG_NONE;

  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  ID3D12Resource* buffer = nullptr;
  // Starting as a copy destination lets BeginSubmission record the copy first and transition to
  // the index buffer state afterwards.
  if (FAILED(device->CreateCommittedResource(&heap, provider.GetHeapFlagCreateNotZeroed(), &desc,
                                             D3D12_RESOURCE_STATE_COPY_DEST, nullptr,
                                             __uuidof(ID3D12Resource),
                                             reinterpret_cast<void**>(&buffer))) ||
      !buffer) {
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12 primitive processor: Failed to create the built-in index buffer GPU "
                  "resource with {} bytes",
                  size_bytes);
    return false;
  }
  heap.Type = D3D12_HEAP_TYPE_UPLOAD;
  ID3D12Resource* upload = nullptr;
  // The same description serves both buffers, so the whole-resource copy has matching sizes.
  // Upload heap resources have to be created in the generic read state.
  if (FAILED(device->CreateCommittedResource(&heap, provider.GetHeapFlagCreateNotZeroed(), &desc,
                                             D3D12_RESOURCE_STATE_GENERIC_READ, nullptr,
                                             __uuidof(ID3D12Resource),
                                             reinterpret_cast<void**>(&upload))) ||
      !upload) {
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12 primitive processor: Failed to create the built-in index buffer upload "
                  "resource with {} bytes",
                  size_bytes);
    buffer->Release();
    return false;
  }
  // An empty range declares that the CPU will not read the mapping, only write it.
  const D3D12_RANGE read_range = {};
  void* mapping = nullptr;
  if (FAILED(upload->Map(0, &read_range, &mapping)) || !mapping) {
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12 primitive processor: Failed to map the built-in index buffer upload "
                  "resource with {} bytes",
                  size_bytes);
    upload->Release();
    buffer->Release();
    return false;
  }
  fill_callback(mapping);
  upload->Unmap(0, nullptr);

  // Only now: a failure above leaves the earlier buffers in place.
  if (builtin_index_buffer_) builtin_index_buffer_->Release();
  builtin_index_buffer_ = buffer;
  builtin_index_buffer_gpu_address_ = buffer->GetGPUVirtualAddress();
  if (builtin_index_buffer_upload_) builtin_index_buffer_upload_->Release();
  builtin_index_buffer_upload_ = upload;
  builtin_index_buffer_upload_submission_ = kUploadNotRecorded;
  return true;
}

void* D3D12PrimitiveProcessor::RequestHostConvertedIndexBufferForCurrentFrame(
    xenos::IndexFormat format, std::uint32_t index_count, bool coalign_for_simd,
    std::uint32_t coalignment_original_address, std::size_t& backend_handle_out) {
  const std::size_t index_size = format == xenos::IndexFormat::kInt16 ? 2 : 4;
  D3D12_GPU_VIRTUAL_ADDRESS gpu_address = 0;
  // The 16 spare bytes leave room for the alignment shift below, which is at most 15. For 100
  // 16-bit indices the request is 200 bytes, or 216 with coalignment.
  std::uint8_t* mapping = frame_index_buffer_pool_->Request(
      command_processor_.GetCurrentFrame(),
      index_size * index_count + (coalign_for_simd ? 16 : 0), index_size, nullptr, nullptr,
      &gpu_address);
  // On failure the handle output stays unwritten, so callers must test the pointer first.
  if (!mapping) return nullptr;
  if (coalign_for_simd) {
    // The same place within 16 bytes as the guest indices, so that the
    // base's vector conversion reads and writes in step.
    const std::uintptr_t offset =
        (std::uintptr_t(coalignment_original_address) - reinterpret_cast<std::uintptr_t>(mapping)) &
        15;
    // If the guest address ends in 0x6 and the mapping in 0xA, the offset is (6 - 10) & 15 = 12,
    // and 0xA + 12 = 0x16 ends in 6 again. Both addresses move by the same amount, so they still
    // name the same bytes.
    mapping += offset;
    gpu_address += offset;
  }
  // Taken before the push, so the first buffer of a frame gets handle 0 and the size then equals
  // the next handle.
  backend_handle_out = frame_index_buffers_.size();
  frame_index_buffers_.push_back(gpu_address);
  return mapping;
}

}  // namespace qel::graphics::d3d12
