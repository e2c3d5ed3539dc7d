// Register writes (their constant bookkeeping is the base's), the gamma
// ramp hooks, the fixed-function state caches and debug markers of the
// Direct3D 12 command processor.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "graphics/d3d12/command_processor.h"
#include "qel/graphics/flags.h"

namespace qel::graphics::d3d12 {

namespace {

// Compared as the floats they are: a NaN never equals the cached value, so
// it is always recorded.
bool ViewportEquals(const D3D12_VIEWPORT& a, const D3D12_VIEWPORT& b) {
  return a.TopLeftX == b.TopLeftX && a.TopLeftY == b.TopLeftY && a.Width == b.Width &&
         a.Height == b.Height && a.MinDepth == b.MinDepth && a.MaxDepth == b.MaxDepth;
}

}  // namespace

// The base stores the value first, so the constant hook runs with the register already updated.
void D3D12CommandProcessor::WriteRegister(std::uint32_t index, std::uint32_t value) {
  CommandProcessor::WriteRegister(index, value);
  OnShaderConstantWritten(index, texture_cache_.get());
}

void D3D12CommandProcessor::WriteRegistersFromMem(std::uint32_t start_index,
                                                  const std::uint32_t* base,
                                                  std::uint32_t num_registers) {
  // The bulk path returns false when it has not taken the block, and the base then handles the
  // whole range.
  if (!WriteShaderConstantsFromMem(start_index, base, num_registers, texture_cache_.get())) {
    CommandProcessor::WriteRegistersFromMem(start_index, base, num_registers);
  }
}

// Only marks the table stale, so a title writing many entries in a row costs one flag store each.
void D3D12CommandProcessor::OnGammaRamp256EntryTableValueWritten() {
  gamma_ramp_256_entry_table_up_to_date_ = false;
}

void D3D12CommandProcessor::OnGammaRampPWLValueWritten() { gamma_ramp_pwl_up_to_date_ = false; }

void D3D12CommandProcessor::SetViewport(const D3D12_VIEWPORT& viewport) {
  // The flag overrides the comparison. While it is set the cached value says nothing about the
  // command list, so the viewport is recorded even if it is equal.
  if (!ff_viewport_update_needed_ && ViewportEquals(ff_viewport_, viewport)) return;
  ff_viewport_ = viewport;
  // From here the cache and the recorded state agree, and equal calls are dropped until the flag
  // is set again.
  ff_viewport_update_needed_ = false;
  *static_cast<D3D12_VIEWPORT*>(deferred_command_list_.WriteCommand(
      DeferredCommandList::Command::kRSSetViewport, sizeof(D3D12_VIEWPORT))) = viewport;
}

void D3D12CommandProcessor::SetScissorRect(const D3D12_RECT& scissor) {
  // As with the viewport, an equal rectangle is skipped only while no update is pending.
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
  // The cached reference is likewise ignored while an update is pending.
  if (!ff_stencil_ref_update_needed_ && ff_stencil_ref_ == stencil_reference) return;
  ff_stencil_ref_ = stencil_reference;
  ff_stencil_ref_update_needed_ = false;
  *static_cast<std::uint32_t*>(deferred_command_list_.WriteCommand(
      DeferredCommandList::Command::kOMSetStencilRef, sizeof(std::uint32_t))) = stencil_reference;
}

void D3D12CommandProcessor::SetPrimitiveTopology(D3D_PRIMITIVE_TOPOLOGY primitive_topology) {
  // There is no separate update flag here, so the cached value alone decides. Code that makes the
  // bound topology unknown has to change this value too.
  if (primitive_topology_ == primitive_topology) return;
  primitive_topology_ = primitive_topology;
  *static_cast<std::uint32_t*>(deferred_command_list_.WriteCommand(
      DeferredCommandList::Command::kIASetPrimitiveTopology, sizeof(std::uint32_t))) =
      std::uint32_t(primitive_topology);
}

void D3D12CommandProcessor::SetExternalPipeline(ID3D12PipelineState* pipeline) {
  if (current_external_pipeline_ == pipeline) return;
  current_external_pipeline_ = pipeline;
  // An external pipeline replaces the guest one on the command list. Without this reset, a later
  // draw with the same guest pipeline could take it as still bound.
  current_cached_pipeline_ = nullptr;
  deferred_command_list_.D3DSetPipelineState(pipeline);
}

void D3D12CommandProcessor::SetExternalGraphicsRootSignature(
    ID3D12RootSignature* root_signature) {
  // The signature is recorded only when it changes, but the parameter state below is reset in
  // either case. The next guest draw must then bind all its root parameters again.
  if (current_graphics_root_signature_ != root_signature) {
    current_graphics_root_signature_ = root_signature;
    deferred_command_list_.D3DSetGraphicsRootSignature(root_signature);
  }
  // Whoever set it has bound its own parameters.
  current_graphics_root_up_to_date_ = 0;
}

// Copies the global setting into a member that each marker call tests. Call it while no marker is
// open, since a change between a push and its pop would record only one of the two.
void D3D12CommandProcessor::UpdateDebugMarkersEnabled() {
  debug_markers_enabled_ = IsGpuDebugMarkersEnabled();
}

void D3D12CommandProcessor::WriteDebugMarker(DeferredCommandList::Command command,
                                             const char* format, std::va_list arguments) {
  char text[kDebugMarkerMaxLength + 1];
  // The return value is the length the full text would have had, which can exceed the buffer. It
  // is therefore clamped below, and a negative value, a formatting error, records nothing.
  const int written = std::vsnprintf(text, sizeof(text), format, arguments);
  if (written < 0) return;
  const std::uint32_t length = std::min<std::uint32_t>(std::uint32_t(written), kDebugMarkerMaxLength);
  // The text is stored in the command stream behind its header, because the local buffer is gone
  // by the time the list is executed. The extra byte holds the terminator, which the stored length
  // does not count.
  auto* event = static_cast<DeferredCommandList::EventArguments*>(deferred_command_list_.WriteCommand(
      command, sizeof(DeferredCommandList::EventArguments) + length + 1));
  event->length = length;
  char* trailing = reinterpret_cast<char*>(event + 1);
  std::memcpy(trailing, text, length);
  trailing[length] = '\0';
}

void D3D12CommandProcessor::PushDebugMarker(const char* format, ...) {
  // Tested before any formatting, so disabled markers cost only this branch.
  if (!debug_markers_enabled_) return;
  std::va_list arguments;
  va_start(arguments, format);
  WriteDebugMarker(DeferredCommandList::Command::kBeginEvent, format, arguments);
  va_end(arguments);
}

void D3D12CommandProcessor::PopDebugMarker() {
  if (!debug_markers_enabled_) return;
  // The end command has no payload and closes the most recently opened marker, so pushes and pops
  // must be paired.
  deferred_command_list_.WriteCommand(DeferredCommandList::Command::kEndEvent, 0);
}

void D3D12CommandProcessor::InsertDebugMarker(const char* format, ...) {
  if (!debug_markers_enabled_) return;
  std::va_list arguments;
  va_start(arguments, format);
  // Records a single point in the command stream, so unlike a push it needs no matching pop.
  WriteDebugMarker(DeferredCommandList::Command::kSetMarker, format, arguments);
  va_end(arguments);
}

}  // namespace qel::graphics::d3d12
