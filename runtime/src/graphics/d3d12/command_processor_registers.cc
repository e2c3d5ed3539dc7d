// Register writes, vertex-buffer residency, the fixed-function state caches
// and debug markers of the Direct3D 12 command processor.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "graphics/constant_registers.h"
#include "graphics/d3d12/command_processor.h"
#include "qel/core/memory.h"
#include "qel/graphics/flags.h"
#include "qel/graphics/register_file.h"

namespace qel::graphics::d3d12 {

using constant_registers::AnyConstantUsed;
using constant_registers::ClassOf;
using constant_registers::kFetchConstantsFirst;
using constant_registers::kFloatConstantsFirst;
using constant_registers::kPixelFloatConstantsFirst;
using constant_registers::RegisterClass;

namespace {

// Compared as the floats they are: a NaN never equals the cached value, so
// it is always recorded.
bool ViewportEquals(const D3D12_VIEWPORT& a, const D3D12_VIEWPORT& b) {
  return a.TopLeftX == b.TopLeftX && a.TopLeftY == b.TopLeftY && a.Width == b.Width &&
         a.Height == b.Height && a.MinDepth == b.MinDepth && a.MaxDepth == b.MaxDepth;
}

}  // namespace

void D3D12CommandProcessor::WriteRegister(std::uint32_t index, std::uint32_t value) {
  CommandProcessor::WriteRegister(index, value);
  switch (ClassOf(index)) {
    case RegisterClass::kFloatConstants:
      // Between frames the maps are empty: the next frame's draws upload
      // what they read anyway.
      if (frame_open_) {
        if (index < kPixelFloatConstantsFirst) {
          const std::uint32_t constant = (index - kFloatConstantsFirst) >> 2;
          if ((current_float_constant_map_vertex_[constant >> 6] >> (constant & 63)) & 1) {
            current_constant_buffers_up_to_date_ &= ~kVertexFloatConstantsUpToDate;
          }
        } else {
          const std::uint32_t constant = (index - kPixelFloatConstantsFirst) >> 2;
          if ((current_float_constant_map_pixel_[constant >> 6] >> (constant & 63)) & 1) {
            current_constant_buffers_up_to_date_ &= ~kPixelFloatConstantsUpToDate;
          }
        }
      }
      break;
    case RegisterClass::kFetchConstants:
      current_constant_buffers_up_to_date_ &= ~kFetchConstantsUpToDate;
      if (texture_cache_) {
        texture_cache_->TextureFetchConstantWritten((index - kFetchConstantsFirst) / 6);
      }
      InvalidateVertexBufferResidency((index - kFetchConstantsFirst) >> 1);
      break;
    case RegisterClass::kBoolLoopConstants:
      current_constant_buffers_up_to_date_ &= ~kBoolLoopConstantsUpToDate;
      break;
    case RegisterClass::kOther:
      break;
  }
}

void D3D12CommandProcessor::WriteRegistersFromMem(std::uint32_t start_index,
                                                  const std::uint32_t* base,
                                                  std::uint32_t num_registers) {
  if (!num_registers) return;
  const std::uint32_t last_index = start_index + num_registers - 1;
  const RegisterClass register_class = ClassOf(start_index);
  // A run within one range is copied in one pass; a run across ranges (or
  // outside them) goes register by register with the same reactions.
  if (register_class == RegisterClass::kOther || last_index < start_index ||
      ClassOf(last_index) != register_class) {
    CommandProcessor::WriteRegistersFromMem(start_index, base, num_registers);
    return;
  }
  memory::copy_and_swap_32_unaligned(register_file_->values().data() + start_index, base,
                                     num_registers);
  switch (register_class) {
    case RegisterClass::kFloatConstants:
      if (frame_open_) {
        if (start_index < kPixelFloatConstantsFirst) {
          const std::uint32_t vertex_last = std::min(last_index, kPixelFloatConstantsFirst - 1);
          if (AnyConstantUsed(current_float_constant_map_vertex_,
                              (start_index - kFloatConstantsFirst) >> 2,
                              (vertex_last - kFloatConstantsFirst) >> 2)) {
            current_constant_buffers_up_to_date_ &= ~kVertexFloatConstantsUpToDate;
          }
        }
        if (last_index >= kPixelFloatConstantsFirst) {
          const std::uint32_t pixel_first = std::max(start_index, kPixelFloatConstantsFirst);
          if (AnyConstantUsed(current_float_constant_map_pixel_,
                              (pixel_first - kPixelFloatConstantsFirst) >> 2,
                              (last_index - kPixelFloatConstantsFirst) >> 2)) {
            current_constant_buffers_up_to_date_ &= ~kPixelFloatConstantsUpToDate;
          }
        }
      }
      break;
    case RegisterClass::kFetchConstants:
      current_constant_buffers_up_to_date_ &= ~kFetchConstantsUpToDate;
      if (texture_cache_) {
        for (std::uint32_t fetch = (start_index - kFetchConstantsFirst) / 6;
             fetch <= std::min<std::uint32_t>((last_index - kFetchConstantsFirst) / 6, 31);
             ++fetch) {
          texture_cache_->TextureFetchConstantWritten(fetch);
        }
      }
      InvalidateVertexBufferResidencyRange((start_index - kFetchConstantsFirst) >> 1,
                                           (last_index - kFetchConstantsFirst) >> 1);
      break;
    case RegisterClass::kBoolLoopConstants:
      current_constant_buffers_up_to_date_ &= ~kBoolLoopConstantsUpToDate;
      break;
    case RegisterClass::kOther:
      break;
  }
}

void D3D12CommandProcessor::OnGammaRamp256EntryTableValueWritten() {
  gamma_ramp_256_entry_table_up_to_date_ = false;
}

void D3D12CommandProcessor::OnGammaRampPWLValueWritten() { gamma_ramp_pwl_up_to_date_ = false; }

void D3D12CommandProcessor::InvalidateAllVertexBufferResidency() {
  vertex_buffers_resident_[0] = 0;
  vertex_buffers_resident_[1] = 0;
  vertex_buffers_resident_ranges_.fill({UINT32_MAX, UINT32_MAX});
}

void D3D12CommandProcessor::InvalidateVertexBufferResidency(std::uint32_t slot) {
  if (slot >= kVertexBufferCount) return;
  vertex_buffers_resident_[slot >> 6] &= ~(std::uint64_t(1) << (slot & 63));
}

void D3D12CommandProcessor::InvalidateVertexBufferResidencyRange(std::uint32_t first,
                                                                 std::uint32_t last) {
  const std::uint32_t low = std::min(first, last);
  if (low >= kVertexBufferCount) return;
  const std::uint32_t high = std::min(std::max(first, last), kVertexBufferCount - 1);
  for (std::uint32_t slot = low; slot <= high; ++slot) InvalidateVertexBufferResidency(slot);
}

void D3D12CommandProcessor::SetViewport(const D3D12_VIEWPORT& viewport) {
  if (!ff_viewport_update_needed_ && ViewportEquals(ff_viewport_, viewport)) return;
  ff_viewport_ = viewport;
  ff_viewport_update_needed_ = false;
  *static_cast<D3D12_VIEWPORT*>(deferred_command_list_.WriteCommand(
      DeferredCommandList::Command::kRSSetViewport, sizeof(D3D12_VIEWPORT))) = viewport;
}

void D3D12CommandProcessor::SetScissorRect(const D3D12_RECT& scissor) {
  if (!ff_scissor_update_needed_ && ff_scissor_.left == scissor.left &&
      ff_scissor_.top == scissor.top && ff_scissor_.right == scissor.right &&
      ff_scissor_.bottom == scissor.bottom) {
    return;
  }
  ff_scissor_ = scissor;
  ff_scissor_update_needed_ = false;
  *static_cast<D3D12_RECT*>(deferred_command_list_.WriteCommand(
      DeferredCommandList::Command::kRSSetScissorRect, sizeof(D3D12_RECT))) = scissor;
}

void D3D12CommandProcessor::SetStencilReference(std::uint32_t stencil_reference) {
  if (!ff_stencil_ref_update_needed_ && ff_stencil_ref_ == stencil_reference) return;
  ff_stencil_ref_ = stencil_reference;
  ff_stencil_ref_update_needed_ = false;
  *static_cast<std::uint32_t*>(deferred_command_list_.WriteCommand(
      DeferredCommandList::Command::kOMSetStencilRef, sizeof(std::uint32_t))) = stencil_reference;
}

void D3D12CommandProcessor::SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY primitive_topology) {
  if (primitive_topology_ == primitive_topology) return;
  primitive_topology_ = primitive_topology;
  *static_cast<std::uint32_t*>(deferred_command_list_.WriteCommand(
      DeferredCommandList::Command::kIASetPrimitiveTopology, sizeof(std::uint32_t))) =
      std::uint32_t(primitive_topology);
}

void D3D12CommandProcessor::SetExternalPipeline(ID3D12PipelineState* pipeline) {
  if (current_external_pipeline_ == pipeline) return;
  current_external_pipeline_ = pipeline;
  current_cached_pipeline_ = nullptr;
  deferred_command_list_.D3DSetPipelineState(pipeline);
}

void D3D12CommandProcessor::SetExternalGraphicsRootSignature(
    ID3D12RootSignature* root_signature) {
  if (current_graphics_root_signature_ != root_signature) {
    current_graphics_root_signature_ = root_signature;
    deferred_command_list_.D3DSetGraphicsRootSignature(root_signature);
  }
  // Whoever set it has bound its own parameters.
  current_graphics_root_up_to_date_ = 0;
}

void D3D12CommandProcessor::UpdateDebugMarkersEnabled() {
  debug_markers_enabled_ = IsGpuDebugMarkersEnabled();
}

void D3D12CommandProcessor::WriteDebugMarker(DeferredCommandList::Command command,
                                             const char* format, std::va_list arguments) {
  char text[kDebugMarkerMaxLength + 1];
  const int written = std::vsnprintf(text, sizeof(text), format, arguments);
  if (written < 0) return;
  const std::uint32_t length = std::min<std::uint32_t>(std::uint32_t(written), kDebugMarkerMaxLength);
  auto* event = static_cast<DeferredCommandList::EventArguments*>(deferred_command_list_.WriteCommand(
      command, sizeof(DeferredCommandList::EventArguments) + length + 1));
  event->length = length;
  char* trailing = reinterpret_cast<char*>(event + 1);
  std::memcpy(trailing, text, length);
  trailing[length] = '\0';
}

void D3D12CommandProcessor::PushDebugMarker(const char* format, ...) {
  if (!debug_markers_enabled_) return;
  std::va_list arguments;
  va_start(arguments, format);
  WriteDebugMarker(DeferredCommandList::Command::kBeginEvent, format, arguments);
  va_end(arguments);
}

void D3D12CommandProcessor::PopDebugMarker() {
  if (!debug_markers_enabled_) return;
  deferred_command_list_.WriteCommand(DeferredCommandList::Command::kEndEvent, 0);
}

void D3D12CommandProcessor::InsertDebugMarker(const char* format, ...) {
  if (!debug_markers_enabled_) return;
  std::va_list arguments;
  va_start(arguments, format);
  WriteDebugMarker(DeferredCommandList::Command::kSetMarker, format, arguments);
  va_end(arguments);
}

}  // namespace qel::graphics::d3d12
