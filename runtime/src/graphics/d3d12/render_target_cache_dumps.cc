// Dumps of host render targets into the EDRAM buffer, before a resolve or an
// EDRAM snapshot reads it: one compute dispatch per piece of a target's
// share of the range, with pipelines generated per dump key on first use.

#include <algorithm>
#include <cstring>
#include <tuple>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel/core/logging.h"
#include "qel/graphics/xenos.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_util.h"

namespace qel::graphics::d3d12 {

namespace {

// WCHAR is 16 bits on this host: names are spelled out from ASCII.
void SetPipelineName(ID3D12PipelineState* pipeline, const std::string& name) {
  // Holds 63 characters and the terminator; a longer name is cut rather than overrun, because the
  // loop stops while one element is still free for the zero.
  WCHAR wide[64];
  std::size_t i = 0;
  for (; i < name.size() && i + 1 < std::size(wide); ++i) wide[i] = WCHAR(name[i]);
  wide[i] = 0;
  pipeline->SetName(wide);
}

// The same format number means different things for colour and depth, so the depth bit has to pick
// the name table first.
const char* DumpFormatName(DumpPipelineKey key) {
  return key.is_depth ? xenos::GetDepthRenderTargetFormatName(
                            xenos::DepthRenderTargetFormat(key.resource_format))
                      : xenos::GetColorRenderTargetFormatName(
                            xenos::ColorRenderTargetFormat(key.resource_format));
}

}  // namespace

// Orders by pipeline first, then target, then position, so that neighbours share as much bound
// state as possible. The depth flag is the key's top used bit: a colour key is at most 63, while
// 4x depth of format 1 is 64 + 4 + 2 = 70. Colour therefore sorts before depth, and the root
// signature changes at most once after the first. Both targets need their temporary sort index
// assigned before any comparison.
bool D3D12RenderTargetCache::DumpInvocation::operator<(const DumpInvocation& other) const {
  const auto* target = static_cast<const D3D12RenderTarget*>(rectangle.render_target);
  const auto* other_target = static_cast<const D3D12RenderTarget*>(other.rectangle.render_target);
  return std::make_tuple(pipeline_key.key, target->temporary_sort_index(), rectangle.first_row,
                         rectangle.first_row_start) <
         std::make_tuple(other.pipeline_key.key, other_target->temporary_sort_index(),
                         other.rectangle.first_row, other.rectangle.first_row_start);
}

// These values shape the generated program but are not part of DumpPipelineKey. They must stay
// constant while dump_pipelines_ has entries, or a lookup would return a shader built for other
// settings; ShutdownDumpPipelines empties the cache.
DumpShaderOptions D3D12RenderTargetCache::GetDumpShaderOptions() const {
  DumpShaderOptions options;
  options.draw_resolution_scale_x = draw_resolution_scale_x();
  options.draw_resolution_scale_y = draw_resolution_scale_y();
  options.native_2x_msaa = msaa_2x_supported_;
  options.depth_float24_round = depth_float24_round_;
  options.gamma_render_target_as_unorm16 = gamma_render_target_as_unorm16_;
  return options;
}

// Looks the key up, and generates and compiles the shader only on a miss. The result may be null.
// The map keeps the reference, so callers must not release the pointer.
ID3D12PipelineState* D3D12RenderTargetCache::GetOrCreateDumpPipeline(DumpPipelineKey key) {
  auto found = dump_pipelines_.find(key);
  // A stored null is returned here as well: a key that failed once is neither rebuilt nor logged
  // again.
  if (found != dump_pipelines_.end()) return found->second;
  // Indexed by the two-bit sample field; the fourth entry only keeps the value 3 within the array,
  // as key validation rejects it before a shader is built.
  static constexpr std::uint32_t kSamples[] = {1, 2, 4, 4};
  ID3D12PipelineState* pipeline = nullptr;
  // Must be the same choice that DumpRenderTargets makes when recording, since the pipeline is
  // created against this root signature.
  ID3D12RootSignature* root_signature =
      key.is_depth ? dump_root_signature_depth_ : dump_root_signature_color_;
  const ui::d3d12::D3D12Provider* provider = command_processor_.GetD3D12Provider();
  if (root_signature && provider &&
      BuildDumpComputeShader(GetDumpShaderOptions(), key, dump_shader_words_)) {
    pipeline = ui::d3d12::util::CreateComputePipeline(
        provider->GetDevice(), dump_shader_words_.data(),
        dump_shader_words_.size() * sizeof(std::uint32_t), root_signature);
  }
  if (pipeline) {
    SetPipelineName(pipeline, std::string("RT Dump ") + DumpFormatName(key) + " " +
                                  std::to_string(kSamples[key.msaa_samples]) + "xMSAA");
  } else {
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12RenderTargetCache: Failed to create a render target dumping pipeline "
                  "for {}-sample render targets with format {}",
                  kSamples[key.msaa_samples], DumpFormatName(key));
  }
  // Stores failures too, which is what limits each bad key to one attempt.
  dump_pipelines_.emplace(key, pipeline);
  return pipeline;
}

// Direct3D 12 does not keep a pipeline alive for the command lists using it, so the GPU must have
// finished with these dumps before this runs.
void D3D12RenderTargetCache::ShutdownDumpPipelines() {
  for (auto& [key, pipeline] : dump_pipelines_) {
    if (pipeline) pipeline->Release();
  }
  dump_pipelines_.clear();
  // Entries are resolve copy pipelines owned elsewhere.
  direct_resolve_pipelines_.clear();
}

// Works in three stages: number the targets and collect their views, copy the views into one-use
// descriptors, then record the sorted dispatches. An empty range is a success. False means either
// that no descriptors were available and nothing was dispatched, or that some pipelines were
// missing while the other pieces were still recorded.
bool D3D12RenderTargetCache::DumpRenderTargets(std::uint32_t dump_base,
                                               std::uint32_t dump_row_length_used,
                                               std::uint32_t dump_rows, std::uint32_t dump_pitch) {
  GetResolveCopyRectanglesToDump(dump_base, dump_row_length_used, dump_rows, dump_pitch,
                                 dump_rectangles_);
  if (dump_rectangles_.empty()) return true;

  // The indices live in the targets and may remain from an earlier dump. Clearing them needs its
  // own pass: one target can own several rectangles, and a reset inside the next loop would
  // discard the index given at its first one.
  for (const ResolveCopyDumpRectangle& rectangle : dump_rectangles_) {
    auto* target = static_cast<D3D12RenderTarget*>(rectangle.render_target);
    target->set_temporary_sort_index(D3D12RenderTarget::kNoTemporaryIndex);
    target->set_temporary_srv_index(D3D12RenderTarget::kNoTemporaryIndex);
    target->set_temporary_stencil_srv_index(D3D12RenderTarget::kNoTemporaryIndex);
  }

  TransitionEdramBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);

  dump_invocations_.clear();
  dump_invocations_.reserve(dump_rectangles_.size());
  dump_descriptors_.clear();
  std::uint32_t next_sort_index = 0;
  bool edram_32bpp_used = false, edram_64bpp_used = false;
  for (const ResolveCopyDumpRectangle& rectangle : dump_rectangles_) {
    auto* target = static_cast<D3D12RenderTarget*>(rectangle.render_target);
    // Only queued here; SubmitBarriers before the dispatches puts the transitions ahead of the
    // first read.
    command_processor_.PushTransitionBarrier(
        target->resource(),
        target->SetResourceState(D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE),
        D3D12_RESOURCE_STATE_NON_PIXEL_SHADER_RESOURCE);
    // Numbered by first appearance: rectangles of targets A, B, A yield 0, 1, 0.
    if (target->temporary_sort_index() == D3D12RenderTarget::kNoTemporaryIndex) {
      target->set_temporary_sort_index(next_sort_index++);
    }
    if (target->temporary_srv_index() == D3D12RenderTarget::kNoTemporaryIndex) {
      // The index is the position in dump_descriptors_, and the copy below keeps that order. A
      // depth target coming first takes 0 for depth and 1 for stencil, and a colour target after
      // it takes 2.
      target->set_temporary_srv_index(std::uint32_t(dump_descriptors_.size()));
      dump_descriptors_.push_back(target->descriptor_srv().GetHandle());
    }
    const RenderTargetKey key = target->key();
    if (key.is_depth &&
        target->temporary_stencil_srv_index() == D3D12RenderTarget::kNoTemporaryIndex) {
      target->set_temporary_stencil_srv_index(std::uint32_t(dump_descriptors_.size()));
      dump_descriptors_.push_back(target->descriptor_srv_stencil().GetHandle());
    }
    if (key.is_64bpp()) {
      edram_64bpp_used = true;
    } else {
      edram_32bpp_used = true;
    }
    dump_invocations_.emplace_back(rectangle, DumpPipelineKey::FromRenderTargetKey(key.key));
  }

  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  std::uint32_t edram_uav_index_32bpp = UINT32_MAX, edram_uav_index_64bpp = UINT32_MAX;
  // With bindless resources the EDRAM views already have their own handles, fetched below.
  // Otherwise they are appended after the source views, and only for the sample sizes this dump
  // uses.
  if (!bindless_resources_used_) {
    auto edram_view = [&](EdramBufferDescriptorIndex index) {
      D3D12_CPU_DESCRIPTOR_HANDLE handle = edram_buffer_descriptor_heap_start_;
      handle.ptr += SIZE_T(std::uint32_t(index)) * provider.GetViewDescriptorSize();
      return handle;
    };
    if (edram_32bpp_used) {
      edram_uav_index_32bpp = std::uint32_t(dump_descriptors_.size());
      dump_descriptors_.push_back(edram_view(EdramBufferDescriptorIndex::kR32UintUAV));
    }
    if (edram_64bpp_used) {
      edram_uav_index_64bpp = std::uint32_t(dump_descriptors_.size());
      dump_descriptors_.push_back(edram_view(EdramBufferDescriptorIndex::kR32G32UintUAV));
    }
  }

  std::vector<D3D12CommandProcessor::DescriptorHandlePair> descriptors(dump_descriptors_.size());
  // Failing here leaves before any dispatch is recorded; the transitions requested above are not
  // undone.
  if (!command_processor_.RequestOneUseSingleViewDescriptors(
          std::uint32_t(dump_descriptors_.size()), descriptors.data())) {
    return false;
  }
  ID3D12Device* device = provider.GetDevice();
  for (std::size_t i = 0; i < dump_descriptors_.size(); ++i) {
    // Copied one at a time because the destinations are separate single-view allocations. The
    // first handle of a pair is the CPU destination, the second the GPU address bound later.
    device->CopyDescriptorsSimple(1, descriptors[i].first, dump_descriptors_[i],
                                  D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
  }
  D3D12_GPU_DESCRIPTOR_HANDLE edram_uav_32bpp = {}, edram_uav_64bpp = {};
  if (bindless_resources_used_) {
    // The arguments are the base-two logarithms of the element size: 4 bytes for R32_UINT, 8 for
    // R32G32_UINT.
    edram_uav_32bpp = command_processor_.GetEdramUintPow2BindlessUAVHandlePair(2).second;
    edram_uav_64bpp = command_processor_.GetEdramUintPow2BindlessUAVHandlePair(3).second;
  } else {
    if (edram_uav_index_32bpp != UINT32_MAX) {
      edram_uav_32bpp = descriptors[edram_uav_index_32bpp].second;
    }
    if (edram_uav_index_64bpp != UINT32_MAX) {
      edram_uav_64bpp = descriptors[edram_uav_index_64bpp].second;
    }
  }

  // Valid only now that every target has its sort index. Sorting reorders the writes, so the
  // rectangles must not share EDRAM samples.
  std::sort(dump_invocations_.begin(), dump_invocations_.end());

  DeferredCommandList& list = command_processor_.GetDeferredCommandList();
  auto set_table = [&](std::uint32_t parameter, D3D12_GPU_DESCRIPTOR_HANDLE handle) {
    auto* arguments = static_cast<DeferredCommandList::RootAddressArguments*>(
        list.WriteCommand(DeferredCommandList::Command::kSetComputeRootDescriptorTable,
                          sizeof(DeferredCommandList::RootAddressArguments)));
    arguments->parameter = parameter;
    arguments->address = handle.ptr;
  };
  auto set_constant = [&](std::uint32_t parameter, std::uint32_t value) {
    auto* arguments =
        static_cast<DeferredCommandList::Root32BitConstantsArguments*>(list.WriteCommand(
            DeferredCommandList::Command::kSetComputeRoot32BitConstants,
            sizeof(DeferredCommandList::Root32BitConstantsArguments) + sizeof(std::uint32_t)));
    // The value follows the header directly, hence the extra four bytes in the requested size.
    arguments->parameter = parameter;
    arguments->count = 1;
    arguments->destination_offset = 0;
    std::memcpy(arguments + 1, &value, sizeof(value));
  };

  // What this dump last recorded; a new root signature forgets the rest.
  ID3D12RootSignature* current_root_signature = nullptr;
  // All ones stands for nothing recorded yet.
  std::uint64_t current_edram_uav = UINT64_MAX, current_source = UINT64_MAX,
                current_stencil = UINT64_MAX;
  std::uint32_t current_pitches = UINT32_MAX, current_offsets = UINT32_MAX;
  ResolveCopyDumpRectangle::Dispatch dispatches[ResolveCopyDumpRectangle::kMaxDispatches];
  bool result = true;
  for (const DumpInvocation& invocation : dump_invocations_) {
    ID3D12PipelineState* pipeline = GetOrCreateDumpPipeline(invocation.pipeline_key);
    if (!pipeline) {
      // The remaining invocations still run, so a failed dump can leave part of the range updated.
      result = false;
      continue;
    }
    command_processor_.SetExternalPipeline(pipeline);
    const DumpPipelineKey key = invocation.pipeline_key;
    auto* target = static_cast<D3D12RenderTarget*>(invocation.rectangle.render_target);
    const RenderTargetKey target_key = target->key();
    ID3D12RootSignature* root_signature =
        key.is_depth ? dump_root_signature_depth_ : dump_root_signature_color_;
    if (root_signature != current_root_signature) {
      *static_cast<ID3D12RootSignature**>(list.WriteCommand(
          DeferredCommandList::Command::kSetComputeRootSignature, sizeof(ID3D12RootSignature*))) =
          root_signature;
      current_root_signature = root_signature;
      current_edram_uav = current_source = current_stencil = UINT64_MAX;
      current_pitches = current_offsets = UINT32_MAX;
    }
    // Parameters 0 and 1 are the offsets and the source in both signatures. Depth inserts its
    // stencil table at 2, which moves the pitches and the EDRAM view up by one.
    const std::uint32_t parameter_pitches = key.is_depth ? 3 : 2;
    const std::uint32_t parameter_edram = key.is_depth ? 4 : 3;
    const D3D12_GPU_DESCRIPTOR_HANDLE edram_uav =
        key.is_64bpp() ? edram_uav_64bpp : edram_uav_32bpp;
    if (edram_uav.ptr != current_edram_uav) {
      set_table(parameter_edram, edram_uav);
      current_edram_uav = edram_uav.ptr;
    }
    // A 64bpp tile is 40 samples wide instead of 80, so the same target spans twice as many tiles.
    // With a dump pitch of 10 and a 64bpp target of 20 tiles at 32bpp, the word is (40 << 10) | 10
    // = 40970.
    const std::uint32_t pitches =
        (dump_pitch & 0x3FF) |
        ((target_key.pitch_tiles_at_32bpp << (key.is_64bpp() ? 1 : 0)) << 10);
    if (pitches != current_pitches) {
      set_constant(parameter_pitches, pitches);
      current_pitches = pitches;
    }
    if (key.is_depth) {
      const D3D12_GPU_DESCRIPTOR_HANDLE stencil =
          descriptors[target->temporary_stencil_srv_index()].second;
      if (stencil.ptr != current_stencil) {
        set_table(2, stencil);
        current_stencil = stencil.ptr;
      }
    }
    const D3D12_GPU_DESCRIPTOR_HANDLE source = descriptors[target->temporary_srv_index()].second;
    if (source.ptr != current_source) {
      set_table(1, source);
      current_source = source.ptr;
    }
    const std::uint32_t dispatch_count =
        invocation.rectangle.GetDispatches(dump_pitch, dump_row_length_used, dispatches);
    for (std::uint32_t i = 0; i < dispatch_count; ++i) {
      const ResolveCopyDumpRectangle::Dispatch& dispatch = dispatches[i];
      // Twelve bits keep a tile past the end of the 2048-tile EDRAM unwrapped. For base 2040 and
      // offset 16 this passes 2056: the shader writes to tile 8, but subtracts a target base of,
      // say, 2000 from 2056 to find source tile 56. Wrapping here would make that difference
      // negative.
      const std::uint32_t offsets =
          ((dispatch.offset_tiles + dump_base) & 0xFFF) | (target_key.base_tiles << 12);
      if (offsets != current_offsets) {
        set_constant(0, offsets);
        current_offsets = offsets;
      }
      command_processor_.SubmitBarriers();
      auto* arguments = static_cast<DeferredCommandList::DispatchArguments*>(list.WriteCommand(
          DeferredCommandList::Command::kDispatch, sizeof(DeferredCommandList::DispatchArguments)));
      // A group is 40 threads wide, one per sample, so a 32bpp tile of 80 samples needs two and a
      // 64bpp tile one. Five 32bpp tiles at scale 2 give 2 * 5 * 2 = 20 groups, or 800 threads for
      // 5 * 160 samples. The sample count does not enter, as tiles are measured in samples.
      arguments->groups_x =
          draw_resolution_scale_x() * dispatch.width_tiles * (key.is_64bpp() ? 1 : 2);
      // A tile row is 16 samples high before scaling, exactly one group.
      arguments->groups_y = draw_resolution_scale_y() * dispatch.height_rows;
      arguments->groups_z = 1;
    }
    // Invocations without a pipeline never get here, so a dump in which all of them failed does
    // not mark the buffer.
    if (edram_buffer_state_ == D3D12_RESOURCE_STATE_UNORDERED_ACCESS) {
      MarkEdramBufferModified(EdramBufferModificationStatus::kAsUnordered);
    }
  }
  return result;
}

}  // namespace qel::graphics::d3d12
