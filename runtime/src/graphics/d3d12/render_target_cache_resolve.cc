// Guest resolves on Direct3D 12: the EDRAM buffer brought up to date (host
// render targets dumped into it), one resolve copy compute dispatch into
// shared memory or the scaled resolve memory, then the clears of the copy
// control (of the EDRAM buffer with the pixel-shader interlock, of the host
// render targets otherwise).

#include <cstring>
#include <utility>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "graphics/d3d12/shared_memory.h"
#include "graphics/d3d12/texture_cache.h"
#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::graphics::d3d12 {

namespace {

// WriteCommand reserves room in the deferred list and returns a pointer to the command's
// arguments, which here are just the root signature pointer. No reference is added, so the root
// signature has to outlive the recorded list. Record this before the tables and constants of the
// same pass, because Direct3D 12 drops existing root bindings when a different root signature is
// set.
void SetComputeRootSignature(DeferredCommandList& list, ID3D12RootSignature* root_signature) {
  *static_cast<ID3D12RootSignature**>(list.WriteCommand(
      DeferredCommandList::Command::kSetComputeRootSignature, sizeof(ID3D12RootSignature*))) =
      root_signature;
}

// Stores the GPU address of the table's first descriptor, not the descriptor itself, so the view
// must be written before the GPU runs the dispatch.
void SetComputeRootTable(DeferredCommandList& list, std::uint32_t parameter,
                         D3D12_GPU_DESCRIPTOR_HANDLE handle) {
  auto* arguments = static_cast<DeferredCommandList::RootAddressArguments*>(
      list.WriteCommand(DeferredCommandList::Command::kSetComputeRootDescriptorTable,
                        sizeof(DeferredCommandList::RootAddressArguments)));
  arguments->parameter = parameter;
  arguments->address = handle.ptr;
}

// The command is a fixed header with the values right behind it, so four constants take the header
// plus 16 bytes. The values are copied, which lets callers pass arrays from their own stack.
void SetComputeRootConstants(DeferredCommandList& list, std::uint32_t parameter,
                             const std::uint32_t* values, std::uint32_t count) {
  auto* arguments = static_cast<DeferredCommandList::Root32BitConstantsArguments*>(
      list.WriteCommand(DeferredCommandList::Command::kSetComputeRoot32BitConstants,
                        sizeof(DeferredCommandList::Root32BitConstantsArguments) +
                            sizeof(std::uint32_t) * count));
  arguments->parameter = parameter;
  arguments->count = count;
  // Writing starts at the first constant, so a call with a smaller count replaces the leading ones
  // and leaves the later ones as they were. The color clear in Resolve relies on this.
  arguments->destination_offset = 0;
  std::memcpy(arguments + 1, values, sizeof(std::uint32_t) * count);
}

// Submits the queued barriers before recording the dispatch, so callers can request their
// transitions in any order and still have them take effect ahead of the shader's accesses. The
// pipeline, root signature and root arguments must already be recorded.
void Dispatch(D3D12CommandProcessor& command_processor, std::uint32_t x, std::uint32_t y) {
  command_processor.SubmitBarriers();
  auto* arguments = static_cast<DeferredCommandList::DispatchArguments*>(
      command_processor.GetDeferredCommandList().WriteCommand(
          DeferredCommandList::Command::kDispatch, sizeof(DeferredCommandList::DispatchArguments)));
  arguments->groups_x = x;
  arguments->groups_y = y;
  arguments->groups_z = 1;
}

}  // namespace

// Runs the copy first and the clears second, because the clears overwrite the EDRAM contents that
// the copy reads. Most copy failures just set the result to false and still let the clears run.
// The two outputs describe the guest range written by the copy and stay zero when no copy was
// recorded, even if a clear was.
bool D3D12RenderTargetCache::Resolve(const memory::Memory& memory, D3D12SharedMemory& shared_memory,
                                     D3D12TextureCache& texture_cache,
                                     std::uint32_t& written_address_out,
                                     std::uint32_t& written_length_out) {
  written_address_out = 0;
  written_length_out = 0;
  const std::uint32_t scale_x = draw_resolution_scale_x();
  const std::uint32_t scale_y = draw_resolution_scale_y();
  const bool host_path = path_ == Path::kHostRenderTargets;
  // True just for host render targets with the full-range flag off. The interlock path passes
  // false for both arguments whatever the flag says.
  const bool truncated = host_path && !QEL_FLAG(snorm16_render_target_full_range);
  draw_util::ResolveInfo resolve_info;
  if (!draw_util::GetResolveInfo(register_file_, memory, trace_writer_, scale_x, scale_y, truncated,
                                 truncated, resolve_info)) {
    return false;
  }
  // An empty rectangle counts as success: there is nothing to copy or clear, and the outputs stay
  // zero.
  if (!resolve_info.coordinate_info.width_div_8 || !resolve_info.height_div_8) return true;

  DeferredCommandList& list = command_processor_.GetDeferredCommandList();
  bool result = true;

  // A zero destination extent means that there is no copy to make, but the clears below may still
  // be requested.
  if (resolve_info.copy_dest_extent_length) {
    draw_util::ResolveCopyShaderConstants constants;
    std::uint32_t group_count_x = 0, group_count_y = 0;
    // The choice of shader also fills in its constants and group counts, which all belong together
    // and are used unchanged in the dispatch below.
    const draw_util::ResolveCopyShaderIndex copy_shader =
        resolve_info.GetCopyShader(scale_x, scale_y, constants, group_count_x, group_count_y);
    const bool scaled = scale_x > 1 || scale_y > 1;
    // No shader fits this combination of formats and scale. The copy is reported as failed, and
    // control goes on to the clears.
    if (copy_shader == draw_util::ResolveCopyShaderIndex::kUnknown) {
      result = false;
    } else {
      if (host_path) {
        // Despite the name of the callee, true means that the render targets were dumped into the
        // EDRAM buffer, not that the copy was made; the dispatch below is still needed. False for
        // whatever reason, a failed dump included, leads to the plain dump.
        const bool dumped =
            QEL_FLAG(direct_host_resolve) &&
            TryResolveCopyDirectly(resolve_info, std::uint32_t(copy_shader), scaled);
        if (!dumped) {
          // The span is counted in EDRAM tiles and covers the resolve rectangle in the source
          // surface, so just that part is dumped rather than the whole EDRAM.
          const draw_util::ResolveEdramInfo& edram_info = resolve_info.source_edram_info();
          std::uint32_t dump_base, dump_row_length_used, dump_rows;
          draw_util::GetResolveEdramTileSpan(edram_info, resolve_info.coordinate_info,
                                             resolve_info.height_div_8, dump_base,
                                             dump_row_length_used, dump_rows);
          if (!DumpRenderTargets(dump_base, dump_row_length_used, dump_rows,
                                 edram_info.pitch_tiles)) {
            // Leaves the method at once, so the clears are skipped too, unlike after the copy
            // failures that only set the result.
            QEL_LOG_ERROR(log::gpu(),
                          "D3D12RenderTargetCache: Failed to dump host render targets for "
                          "resolve");
            return false;
          }
        }
      }

      // The table is indexed by the shader enumerator, which is a usable index here because
      // kUnknown was handled above.
      const draw_util::ResolveCopyShaderInfo& shader_info =
          draw_util::kResolveCopyShaderInfo[std::size_t(copy_shader)];
      bool copy_possible;
      if (scaled) {
        // Memory is committed for the written extent alone, but the range made current starts at
        // the copy base, since the view created below starts there. With a base of 0x1000, an
        // extent start of 0x1800 and a length of 0x400, the length passed is 0x1800 + 0x400 -
        // 0x1000 = 0xC00. The extent must not start below the base, or the unsigned subtraction
        // would wrap.
        copy_possible =
            texture_cache.EnsureScaledResolveMemoryCommitted(
                resolve_info.copy_dest_extent_start, resolve_info.copy_dest_extent_length, 0) &&
            texture_cache.MakeScaledResolveRangeCurrent(resolve_info.copy_dest_base,
                                                        resolve_info.copy_dest_extent_start +
                                                            resolve_info.copy_dest_extent_length -
                                                            resolve_info.copy_dest_base,
                                                        0);
      } else {
        // Without scaling, the destination is the shared memory itself, and the written pages have
        // to be available before the GPU writes to them.
        copy_possible = shared_memory.RequestRange(resolve_info.copy_dest_extent_start,
                                                   resolve_info.copy_dest_extent_length);
      }
      if (!copy_possible) {
        QEL_LOG_ERROR(log::gpu(),
                      "D3D12RenderTargetCache: Failed to obtain the resolve destination memory "
                      "region");
        result = false;
      } else {
        D3D12CommandProcessor::DescriptorHandlePair descriptors[2];
        // Without bindless resources two views are needed, the destination in slot 0 and the
        // source in slot 1. With bindless resources the source is a persistent view, and so is an
        // unscaled destination, which leaves one view for a scaled destination and none otherwise.
        const std::uint32_t descriptor_count = bindless_resources_used_ ? (scaled ? 1 : 0) : 2;
        if (!command_processor_.RequestOneUseSingleViewDescriptors(descriptor_count, descriptors)) {
          result = false;
        } else {
          D3D12CommandProcessor::DescriptorHandlePair dest;
          if (bindless_resources_used_ && !scaled) {
            dest = command_processor_.GetSharedMemoryUintPow2BindlessUAVHandlePair(
                shader_info.dest_bpe_log2);
          } else {
            dest = descriptors[0];
            // The scaled view is made for the range set current above, so nothing may make another
            // range current between that call and this one.
            if (scaled) {
              texture_cache.CreateCurrentScaledResolveRangeUintPow2UAV(dest.first,
                                                                       shader_info.dest_bpe_log2);
            } else {
              shared_memory.WriteUintPow2UAVDescriptor(dest.first, shader_info.dest_bpe_log2);
            }
          }
          // The full conversions read EDRAM bytes, the fast copies whole
          // samples.
          const bool source_raw = shader_info.is_full_conversion;
          // Source and destination handles are pairs: the first is the CPU handle where a view is
          // written, the second the GPU handle bound to the root table.
          D3D12CommandProcessor::DescriptorHandlePair source;
          if (bindless_resources_used_) {
            source = source_raw ? command_processor_.GetSystemBindlessViewHandlePair(
                                      D3D12CommandProcessor::SystemBindlessView::kEdramRawSRV)
                                : command_processor_.GetEdramUintPow2BindlessSRVHandlePair(
                                      shader_info.source_bpe_log2);
          } else {
            source = descriptors[1];
            if (source_raw) {
              WriteEdramRawSRVDescriptor(source.first);
            } else {
              WriteEdramUintPow2SRVDescriptor(source.first, shader_info.source_bpe_log2);
            }
          }
          // The destination becomes writable and the EDRAM buffer readable by compute. Dispatch
          // submits whatever barriers these transitions queue.
          if (scaled) {
            texture_cache.TransitionCurrentScaledResolveRange(
                D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
          } else {
            shared_memory.TransitionToWriteState();
          }
          TransitionEdramBuffer(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);

          SetComputeRootSignature(list, resolve_copy_root_signature_);
          SetComputeRootTable(list, 2, source.second);
          SetComputeRootTable(list, 1, dest.second);
          // Copies the leading words of the constants structure. The count is fixed when the root
          // signature is made, so the structure and the signature have to be changed together.
          SetComputeRootConstants(list, 0, reinterpret_cast<const std::uint32_t*>(&constants),
                                  resolve_copy_root_constant_count_);
          command_processor_.SetExternalPipeline(resolve_copy_pipelines_[std::size_t(copy_shader)]);
          Dispatch(command_processor_, group_count_x, group_count_y);

          // Records that the dispatch wrote through an unordered access view, so that later users
          // of the same memory can be ordered after it.
          if (scaled) {
            texture_cache.MarkScaledResolveUAVWritesPending();
          } else {
            shared_memory.MarkPendingUAVWrites();
          }
          // Tells the texture cache about the new contents of the extent. The outputs are set just
          // after, once the copy has been recorded, so a caller can take a nonzero length as a
          // sign of a recorded copy.
          texture_cache.MarkRangeAsResolved(resolve_info.copy_dest_extent_start,
                                            resolve_info.copy_dest_extent_length);
          written_address_out = resolve_info.copy_dest_extent_start;
          written_length_out = resolve_info.copy_dest_extent_length;
        }
      }
    }
  }

  const bool clear_depth = resolve_info.is_depth_clear_enabled();
  // Bit 8 of the copy control asks for the color clear: 0x100 gives (0x100 >> 8) & 1 = 1. It is
  // ignored when the copy source is depth, where only the depth clear can apply.
  const bool clear_color =
      ((resolve_info.rb_copy_control >> 8) & 1) && !resolve_info.IsCopyingDepth();
  if (!clear_depth && !clear_color) return result;

  // With the interlock the EDRAM buffer itself holds the current contents, so the clears are
  // compute dispatches writing straight into it.
  if (path_ == Path::kPixelShaderInterlock) {
    D3D12CommandProcessor::DescriptorHandlePair uav;
    if (bindless_resources_used_) {
      uav = command_processor_.GetSystemBindlessViewHandlePair(
          D3D12CommandProcessor::SystemBindlessView::kEdramR32G32B32A32UintUAV);
    } else {
      if (!command_processor_.RequestOneUseSingleViewDescriptors(1, &uav)) return false;
      WriteEdramView(uav.first, EdramBufferDescriptorIndex::kR32G32B32A32UintUAV);
    }
    // The buffer may still be in the read state left by the copy. The commit orders the clears
    // after earlier unordered writes, for which a transition alone may not be recorded if the
    // state is unchanged.
    TransitionEdramBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    CommitEdramBufferUAVWrites(EdramBufferModificationStatus::kAsROV);
    SetComputeRootSignature(list, resolve_rov_clear_root_signature_);
    SetComputeRootTable(list, 1, uav.second);
    // The group counts depend on the rectangle and the scale, not on the format, so both clears
    // share them.
    const std::pair<std::uint32_t, std::uint32_t> groups =
        resolve_info.GetClearShaderGroupCount(scale_x, scale_y);
    if (clear_depth) {
      // The 32-bit clear shader serves depth and color alike and takes two value words. Depth has
      // one, so it is given twice.
      const std::uint32_t values[4] = {resolve_info.rb_depth_clear, resolve_info.rb_depth_clear,
                                       resolve_info.depth_edram_info.packed,
                                       resolve_info.coordinate_info.packed};
      SetComputeRootConstants(list, 0, values, 4);
      command_processor_.SetExternalPipeline(resolve_rov_clear_32bpp_pipeline_);
      Dispatch(command_processor_, groups.first, groups.second);
    }
    if (clear_color) {
      const std::uint32_t values[4] = {resolve_info.rb_color_clear, resolve_info.rb_color_clear_lo,
                                       resolve_info.color_edram_info.packed,
                                       resolve_info.coordinate_info.packed};
      // The coordinate info of the depth clear still holds.
      SetComputeRootConstants(list, 0, values, clear_depth ? 3 : 4);
      // The 64-bit pipeline is for color formats with two words per sample, where the low clear
      // register matters as well. Both pipelines are used with the root signature and the table
      // bound above.
      command_processor_.SetExternalPipeline(resolve_info.color_edram_info.format_is_64bpp
                                                 ? resolve_rov_clear_64bpp_pipeline_
                                                 : resolve_rov_clear_32bpp_pipeline_);
      Dispatch(command_processor_, groups.first, groups.second);
    }
    MarkEdramBufferModified(EdramBufferModificationStatus::kAsUnordered);
    return result;
  }

  // Host render targets: the tiles of the clear rectangle are first given to
  // the targets being cleared (transfers from their old owners outside the
  // rectangle), then the targets are cleared there.
  Transfer::Rectangle clear_rectangle;
  // Either target may stay null, for instance when just one of the two clears is requested.
  RenderTarget* depth_target = nullptr;
  RenderTarget* color_target = nullptr;
  std::vector<Transfer> depth_transfers, color_transfers;
  // When there is nothing to clear this way, the result of the copy is still what the caller gets.
  if (!PrepareHostRenderTargetsResolveClear(resolve_info, clear_rectangle, depth_target,
                                            depth_transfers, color_target, color_transfers)) {
    return result;
  }
  // The three arrays run in parallel, with depth at index 0 and color at index 1, so their order
  // must be changed together.
  RenderTarget* const targets[] = {depth_target, color_target};
  const std::vector<Transfer> transfers[] = {std::move(depth_transfers),
                                             std::move(color_transfers)};
  // The color value packs both clear registers into 64 bits: 0x11111111 with a low register of
  // 0x22222222 becomes 0x2222222211111111.
  const std::uint64_t values[] = {resolve_info.rb_depth_clear,
                                  std::uint64_t(resolve_info.rb_color_clear) |
                                      (std::uint64_t(resolve_info.rb_color_clear_lo) << 32)};
  PerformTransfersAndResolveClears(2, targets, transfers, values, &clear_rectangle);
  return result;
}

// Checks that every rectangle of the span has a render target with the needed pipelines, then
// dumps the span. The checks come before the dump, so a refusal by them has recorded no dump, and
// the caller can start over with the ordinary one.
bool D3D12RenderTargetCache::TryResolveCopyDirectly(const draw_util::ResolveInfo& resolve_info,
                                                    std::uint32_t copy_shader_index, bool scaled) {
  if (!dump_root_signature_color_ || !dump_root_signature_depth_) return false;
  const draw_util::ResolveEdramInfo& edram_info = resolve_info.source_edram_info();
  std::uint32_t dump_base, dump_row_length_used, dump_rows;
  draw_util::GetResolveEdramTileSpan(edram_info, resolve_info.coordinate_info,
                                     resolve_info.height_div_8, dump_base, dump_row_length_used,
                                     dump_rows);
  // Fills two member lists that are reused between resolves. The rectangles are checked below; of
  // the dispatches, just their presence is tested.
  GetResolveCopyDispatchesToDump(dump_base, dump_row_length_used, dump_rows, edram_info.pitch_tiles,
                                 dump_rectangles_, direct_resolve_dispatches_);
  if (direct_resolve_dispatches_.empty()) return false;
  for (const ResolveCopyDumpRectangle& rectangle : dump_rectangles_) {
    if (!rectangle.render_target) return false;
    // Different rectangles may belong to targets of different formats or sample counts, so the
    // pipelines are looked up for each target's own key.
    const DumpPipelineKey dump_key =
        DumpPipelineKey::FromRenderTargetKey(rectangle.render_target->key().key);
    if (!GetOrCreateDumpPipeline(dump_key)) return false;
    if (!GetOrCreateDirectResolvePipeline({dump_key, copy_shader_index, scaled})) return false;
  }
  return DumpRenderTargets(dump_base, dump_row_length_used, dump_rows, edram_info.pitch_tiles);
}

// Maps the key to one of the existing resolve copy pipelines and remembers the answer, a null one
// included. No reference is added, so the entries must not be released through this map.
ID3D12PipelineState* D3D12RenderTargetCache::GetOrCreateDirectResolvePipeline(
    DirectResolvePipelineKey key) {
  auto found = direct_resolve_pipelines_.find(key);
  if (found != direct_resolve_pipelines_.end()) return found->second;
  ID3D12PipelineState* pipeline = resolve_copy_pipeline(key.copy_shader_index);
  direct_resolve_pipelines_.emplace(key, pipeline);
  return pipeline;
}

}  // namespace qel::graphics::d3d12
