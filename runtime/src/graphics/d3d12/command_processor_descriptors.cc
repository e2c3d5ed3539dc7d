// Descriptor heaps, root signatures and bindless views of the Direct3D 12
// command processor.

#include <algorithm>

#include "graphics/d3d12/command_processor.h"
#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_descriptor_heap_pool.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_util.h"

namespace qel::graphics::d3d12 {

namespace {

// Translated shaders read b0 system constants, b1 the stage's float
// constants, b2 bool and loop constants, b3 fetch constants and, bindless,
// b4 the stage's descriptor indices.
constexpr std::uint32_t kSystemConstantsRegister = 0;
constexpr std::uint32_t kFloatConstantsRegister = 1;
constexpr std::uint32_t kBoolLoopConstantsRegister = 2;
constexpr std::uint32_t kFetchConstantsRegister = 3;
constexpr std::uint32_t kDescriptorIndicesRegister = 4;

// A root CBV is bound by its GPU address straight in the root arguments, without a heap slot. It
// takes two of the 64 DWORDs a root signature may hold, where a table takes one.
D3D12_ROOT_PARAMETER RootCbv(std::uint32_t shader_register, D3D12_SHADER_VISIBILITY visibility) {
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
  parameter.Descriptor.ShaderRegister = shader_register;
  parameter.Descriptor.RegisterSpace = 0;
  parameter.ShaderVisibility = visibility;
  return parameter;
}

// Only the pointer to the ranges is kept, not a copy, so the array must stay alive and in place
// until the root signature has been created from the parameter.
D3D12_ROOT_PARAMETER RootTable(const D3D12_DESCRIPTOR_RANGE* ranges, std::uint32_t count,
                               D3D12_SHADER_VISIBILITY visibility) {
  D3D12_ROOT_PARAMETER parameter = {};
  parameter.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
  parameter.DescriptorTable.NumDescriptorRanges = count;
  parameter.DescriptorTable.pDescriptorRanges = ranges;
  parameter.ShaderVisibility = visibility;
  return parameter;
}

// The offset is always explicit instead of D3D12_DESCRIPTOR_RANGE_OFFSET_APPEND. That lets ranges
// overlap on the same heap slots, and lets one be left out of a table without moving the others.
D3D12_DESCRIPTOR_RANGE Range(D3D12_DESCRIPTOR_RANGE_TYPE type, std::uint32_t count,
                             std::uint32_t base_register, std::uint32_t space,
                             std::uint32_t offset) {
  D3D12_DESCRIPTOR_RANGE range = {};
  range.RangeType = type;
  range.NumDescriptors = count;
  range.BaseShaderRegister = base_register;
  range.RegisterSpace = space;
  range.OffsetInDescriptorsFromTableStart = offset;
  return range;
}

// The lists are complete only once published; before that another thread
// may be filling them, and they count as empty.
std::uint32_t TextureCount(const DxbcShader* shader) {
  return shader && shader->bindings_published()
             ? std::uint32_t(shader->GetTextureBindingsAfterTranslation().size())
             : 0;
}
// A null shader counts as zero, as in TextureCount, so a draw without a pixel shader gets a
// signature without pixel tables.
std::uint32_t SamplerCount(const DxbcShader* shader) {
  return shader && shader->bindings_published()
             ? std::uint32_t(shader->GetSamplerBindingsAfterTranslation().size())
             : 0;
}

}  // namespace

// Packs the counts into one integer: pixel textures in bits 0-7, pixel samplers in 8-14, vertex
// textures in 15-22, vertex samplers in 23-29 and tessellation in bit 30. With 3 pixel textures, 2
// pixel samplers, 1 vertex texture, 1 vertex sampler and no tessellation the key is 0x3 | 0x200 |
// 0x8000 | 0x800000 = 0x808203. Texture counts must stay within 255 and sampler counts within 127,
// since the masks drop higher bits. CreateBindfulRootSignature unpacks the same layout, so the two
// change together.
std::uint32_t D3D12CommandProcessor::GetRootBindfulSignatureKey(
    std::uint32_t pixel_texture_count, std::uint32_t pixel_sampler_count,
    std::uint32_t vertex_texture_count, std::uint32_t vertex_sampler_count, bool tessellated) {
  return (pixel_texture_count & 0xFF) | ((pixel_sampler_count & 0x7F) << 8) |
         ((vertex_texture_count & 0xFF) << 15) | ((vertex_sampler_count & 0x7F) << 23) |
         (std::uint32_t(tessellated) << 30);
}

// Tells where the optional tables ended up in the signature that CreateBindfulRootSignature builds
// for the same shaders, and returns the total parameter count. The order here must match the order
// in which that method appends them. With pixel textures, no pixel samplers, vertex textures and
// vertex samplers, the indices are 6, kUnavailable, 7 and 8, and the result is 9.
std::uint32_t D3D12CommandProcessor::GetRootBindfulExtraParameterIndices(
    const DxbcShader* vertex_shader, const DxbcShader* pixel_shader,
    RootBindfulExtraParameterIndices& indices_out) {
  // Parameters 0 to 5 are the five constant buffers and the shared memory table, present in every
  // bindful signature.
  std::uint32_t index = 6;
  // An absent table takes no index, so the tables after it move down by one.
  auto next = [&index](std::uint32_t count) {
    return count ? index++ : RootBindfulExtraParameterIndices::kUnavailable;
  };
  indices_out.textures_pixel = next(TextureCount(pixel_shader));
  indices_out.samplers_pixel = next(SamplerCount(pixel_shader));
  indices_out.textures_vertex = next(TextureCount(vertex_shader));
  indices_out.samplers_vertex = next(SamplerCount(vertex_shader));
  return index;
}

// With bindless resources the shaders' binding counts don't matter and one of two prebuilt
// signatures is returned. Otherwise signatures are shared by all shader pairs with equal counts.
// The map keeps the reference, so callers must not release the result; null means that creation
// failed.
ID3D12RootSignature* D3D12CommandProcessor::GetRootSignature(const DxbcShader* vertex_shader,
                                                             const DxbcShader* pixel_shader,
                                                             bool tessellated) {
  if (bindless_resources_used_) return root_signature_bindless(tessellated);
  const std::uint32_t key =
      GetRootBindfulSignatureKey(TextureCount(pixel_shader), SamplerCount(pixel_shader),
                                 TextureCount(vertex_shader), SamplerCount(vertex_shader),
                                 tessellated);
  // Held across the creation too, so that two threads asking for the same new key can't both
  // create a signature, one of which would never enter the map or be released.
  std::lock_guard<std::mutex> lock(root_signatures_bindful_mutex_);
  auto found = root_signatures_bindful_.find(key);
  if (found != root_signatures_bindful_.end()) return found->second;
  ID3D12RootSignature* root_signature = CreateBindfulRootSignature(key);
  // A failure is not cached: the next draw tries again.
  if (root_signature) root_signatures_bindful_.emplace(key, root_signature);
  return root_signature;
}

// Works from the key alone, so that equal keys give interchangeable signatures. The caller holds
// root_signatures_bindful_mutex_ and takes ownership of the returned reference.
ID3D12RootSignature* D3D12CommandProcessor::CreateBindfulRootSignature(std::uint32_t key) {
  const std::uint32_t pixel_textures = key & 0xFF;
  const std::uint32_t pixel_samplers = (key >> 8) & 0x7F;
  const std::uint32_t vertex_textures = (key >> 15) & 0xFF;
  const std::uint32_t vertex_samplers = (key >> 23) & 0x7F;
  const bool tessellated = (key >> 30) & 1;
  // With tessellation the vertex-side bindings are read in the domain stage, so a signature made
  // for one case would hide them from the shader in the other. This is why the flag is part of the
  // key.
  const D3D12_SHADER_VISIBILITY vertex_visibility =
      tessellated ? D3D12_SHADER_VISIBILITY_DOMAIN : D3D12_SHADER_VISIBILITY_VERTEX;

  // Room for the six fixed parameters and at most four optional tables.
  D3D12_ROOT_PARAMETER parameters[10];
  std::uint32_t count = 0;
  parameters[count++] = RootCbv(kFetchConstantsRegister, D3D12_SHADER_VISIBILITY_ALL);
  // The vertex and pixel float constants both use b1. Their separate visibilities keep the two
  // parameters from colliding, which root signature validation would reject.
  parameters[count++] = RootCbv(kFloatConstantsRegister, vertex_visibility);
  parameters[count++] = RootCbv(kFloatConstantsRegister, D3D12_SHADER_VISIBILITY_PIXEL);
  parameters[count++] = RootCbv(kSystemConstantsRegister, D3D12_SHADER_VISIBILITY_ALL);
  parameters[count++] = RootCbv(kBoolLoopConstantsRegister, D3D12_SHADER_VISIBILITY_ALL);
  // Shared memory, and the EDRAM where pixel shaders write it.
  const D3D12_DESCRIPTOR_RANGE shared_memory_ranges[] = {
      Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0),
      Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 1),
      Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 1, 0, 2),
  };
  // The table's descriptors are consecutive: SRV t0, UAV u0, then the EDRAM UAV u1 if present.
  // Whoever fills the table must therefore write three descriptors on the interlock path and two
  // otherwise.
  const bool edram_uav = render_target_cache_ && render_target_cache_->GetPath() ==
                                                     RenderTargetCache::Path::kPixelShaderInterlock;
  parameters[count++] =
      RootTable(shared_memory_ranges, edram_uav ? 3 : 2, D3D12_SHADER_VISIBILITY_ALL);
  // The four ranges are declared outside the conditions below because the parameters point to them
  // until the signature is created. Textures start at t1, as t0 is shared memory, and samplers at
  // s0. The pixel and vertex ranges reuse the same registers, told apart by visibility.
  const D3D12_DESCRIPTOR_RANGE pixel_textures_range =
      Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, pixel_textures, 1, 0, 0);
  const D3D12_DESCRIPTOR_RANGE pixel_samplers_range =
      Range(D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, pixel_samplers, 0, 0, 0);
  const D3D12_DESCRIPTOR_RANGE vertex_textures_range =
      Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, vertex_textures, 1, 0, 0);
  const D3D12_DESCRIPTOR_RANGE vertex_samplers_range =
      Range(D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, vertex_samplers, 0, 0, 0);
  // A table is added only when its count is not zero, as D3D12 rejects empty ranges. The order of
  // these four blocks is the one GetRootBindfulExtraParameterIndices assumes.
  if (pixel_textures) {
    parameters[count++] = RootTable(&pixel_textures_range, 1, D3D12_SHADER_VISIBILITY_PIXEL);
  }
  if (pixel_samplers) {
    parameters[count++] = RootTable(&pixel_samplers_range, 1, D3D12_SHADER_VISIBILITY_PIXEL);
  }
  if (vertex_textures) {
    parameters[count++] = RootTable(&vertex_textures_range, 1, vertex_visibility);
  }
  if (vertex_samplers) {
    parameters[count++] = RootTable(&vertex_samplers_range, 1, vertex_visibility);
  }

  D3D12_ROOT_SIGNATURE_DESC desc = {};
  desc.NumParameters = count;
  desc.pParameters = parameters;
  // Without the input assembler flag, pipelines using this signature can't declare an input
  // layout.
  desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
  ID3D12RootSignature* root_signature =
      ui::d3d12::util::CreateRootSignature(*GetD3D12Provider(), desc);
  if (!root_signature) {
    QEL_LOG_ERROR(log::gpu(),
                  "Failed to create a root signature with {} pixel textures, {} pixel samplers, "
                  "{} vertex textures and {} vertex samplers",
                  pixel_textures, pixel_samplers, vertex_textures, vertex_samplers);
  }
  return root_signature;
}

// Fills a layout whose desc points to its own parameters, which in turn point to its own ranges.
// The structure must not be copied or moved before the signature is created, or the copy would
// still refer to the original. Unlike the bindful signature, the parameter count and positions are
// the same for every draw.
void D3D12CommandProcessor::GetBindlessRootSignatureLayout(
    bool tessellated, bool edram_uav, BindlessRootSignatureLayout& layout_out) {
  // The two differ only in which stage reads the vertex float constants and
  // descriptor indices.
  const D3D12_SHADER_VISIBILITY vertex_visibility =
      tessellated ? D3D12_SHADER_VISIBILITY_DOMAIN : D3D12_SHADER_VISIBILITY_VERTEX;
  D3D12_ROOT_PARAMETER* parameters = layout_out.parameters;
  parameters[0] = RootCbv(kFetchConstantsRegister, D3D12_SHADER_VISIBILITY_ALL);
  parameters[1] = RootCbv(kFloatConstantsRegister, vertex_visibility);
  parameters[2] = RootCbv(kFloatConstantsRegister, D3D12_SHADER_VISIBILITY_PIXEL);
  // The descriptor indices at b4 are given once per stage, split by visibility like the float
  // constants at b1.
  parameters[3] = RootCbv(kDescriptorIndicesRegister, D3D12_SHADER_VISIBILITY_PIXEL);
  parameters[4] = RootCbv(kDescriptorIndicesRegister, vertex_visibility);
  parameters[5] = RootCbv(kSystemConstantsRegister, D3D12_SHADER_VISIBILITY_ALL);
  parameters[6] = RootCbv(kBoolLoopConstantsRegister, D3D12_SHADER_VISIBILITY_ALL);
  layout_out.shared_memory_ranges[0] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1, 0, 0, 0);
  // The EDRAM UAV is not in this table even on the interlock path; it comes through the view table
  // in parameter 9.
  layout_out.shared_memory_ranges[1] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 0, 0, 1);
  parameters[7] = RootTable(layout_out.shared_memory_ranges, 2, D3D12_SHADER_VISIBILITY_ALL);
  // UINT_MAX makes the range unbounded: the shader picks a sampler by its index in the heap. The
  // table must therefore start at the beginning of the current sampler heap, as given by
  // GetBindlessSamplerHeapGpuStart.
  layout_out.sampler_range = Range(D3D12_DESCRIPTOR_RANGE_TYPE_SAMPLER, UINT_MAX, 0, 0, 0);
  parameters[8] = RootTable(&layout_out.sampler_range, 1, D3D12_SHADER_VISIBILITY_ALL);
  // Bound at the heap start: the EDRAM UAV at its fixed slot, then the
  // 2D-array, 3D and cube texture ranges, one space each.
  const std::uint32_t textures_offset = std::uint32_t(SystemBindlessView::kNullTexture2DArray);
  layout_out.view_ranges[0] = Range(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 1, 1, 0,
                                    std::uint32_t(SystemBindlessView::kEdramR32UintUAV));
  for (std::uint32_t space = 1; space <= 3; ++space) {
    // The three unbounded ranges cover the same heap slots, and the register space selects how a
    // slot is viewed. Register 0 of each space is the kNullTexture2DArray slot, so the index a
    // shader uses is the heap index minus textures_offset: heap slot textures_offset + 5 is
    // register 5.
    layout_out.view_ranges[space] =
        Range(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, UINT_MAX, 0, space, textures_offset);
  }
  // Off the interlock path the first range, the EDRAM one, is skipped by starting one element
  // later. The texture ranges keep their places because their offsets are explicit, and the table
  // remains parameter 9 in both cases.
  parameters[9] = RootTable(edram_uav ? layout_out.view_ranges : layout_out.view_ranges + 1,
                            edram_uav ? 4 : 3, D3D12_SHADER_VISIBILITY_ALL);
  layout_out.desc = {};
  layout_out.desc.NumParameters = 10;
  layout_out.desc.pParameters = parameters;
  layout_out.desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
}

// Needs the render target cache to exist already, as its path decides the layout. If the
// tessellated version fails, the other one is already stored and stays there until
// ReleaseDescriptorObjects.
bool D3D12CommandProcessor::CreateBindlessRootSignatures() {
  const bool edram_uav =
      render_target_cache_->GetPath() == RenderTargetCache::Path::kPixelShaderInterlock;
  for (const bool tessellated : {false, true}) {
    // Must outlive the CreateRootSignature call, since the description points into it.
    BindlessRootSignatureLayout layout;
    GetBindlessRootSignatureLayout(tessellated, edram_uav, layout);
    ID3D12RootSignature* root_signature =
        ui::d3d12::util::CreateRootSignature(*GetD3D12Provider(), layout.desc);
    if (!root_signature) {
      if (tessellated) {
        QEL_LOG_ERROR(log::gpu(),
                      "Failed to create the global root signature for bindless resources, the "
                      "version for use with tessellation");
      } else {
        QEL_LOG_ERROR(log::gpu(),
                      "Failed to create the global root signature for bindless resources, the "
                      "version for use without tessellation");
      }
      return false;
    }
    (tessellated ? root_signature_bindless_ds_ : root_signature_bindless_vs_) = root_signature;
  }
  return true;
}

// Needs the bindless view heap and the texture cache in place. Null views give the shaders a valid
// descriptor where there is no resource: reads return zero and writes are dropped.
void D3D12CommandProcessor::WriteFixedBindlessViews() {
  ID3D12Device* device = GetD3D12Provider()->GetDevice();
  // Views of shared memory, the EDRAM and the gamma ramps come with their
  // owners; the null views are this processor's.
  ui::d3d12::util::CreateBufferRawSRV(
      device, GetSystemBindlessViewHandlePair(SystemBindlessView::kNullRawSRV).first, nullptr, 0);
  ui::d3d12::util::CreateBufferRawUAV(
      device, GetSystemBindlessViewHandlePair(SystemBindlessView::kNullRawUAV).first, nullptr, 0);
  texture_cache_->CreateNullSRV(
      D3D12_SRV_DIMENSION_TEXTURE2DARRAY,
      GetSystemBindlessViewHandlePair(SystemBindlessView::kNullTexture2DArray).first);
  texture_cache_->CreateNullSRV(
      D3D12_SRV_DIMENSION_TEXTURE3D,
      GetSystemBindlessViewHandlePair(SystemBindlessView::kNullTexture3D).first);
  texture_cache_->CreateNullSRV(
      D3D12_SRV_DIMENSION_TEXTURECUBE,
      GetSystemBindlessViewHandlePair(SystemBindlessView::kNullTextureCube).first);
  // Dynamic allocation starts right after the fixed slots, so
  // RequestPersistentViewBindlessDescriptor can't hand one of them out. Running this again later
  // would put live descriptors back into the unallocated range.
  view_bindless_heap_allocated_ = std::uint32_t(SystemBindlessView::kCount);
}

// Drops the references at once without waiting, so the GPU must have finished all work using these
// heaps and signatures. Handles and pointers are reset, which makes a second call find nothing to
// release here.
void D3D12CommandProcessor::ReleaseDescriptorObjects() {
  if (root_signature_bindless_ds_) root_signature_bindless_ds_->Release();
  root_signature_bindless_ds_ = nullptr;
  if (root_signature_bindless_vs_) root_signature_bindless_vs_->Release();
  root_signature_bindless_vs_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(root_signatures_bindful_mutex_);
    for (auto& [key, root_signature] : root_signatures_bindful_) root_signature->Release();
    root_signatures_bindful_.clear();
  }
  ReleaseBindlessSamplerHeaps(false);
  view_bindless_one_use_descriptors_.clear();
  view_bindless_heap_free_.clear();
  view_bindless_heap_allocated_ = 0;
  if (view_bindless_heap_) view_bindless_heap_->Release();
  view_bindless_heap_ = nullptr;
  view_bindless_heap_cpu_start_ = {};
  view_bindless_heap_gpu_start_ = {};
  // The current bindful heaps are borrowed from the pools, so they are just forgotten, not
  // released.
  view_bindful_heap_current_ = nullptr;
  sampler_bindful_heap_current_ = nullptr;
  sampler_bindful_heap_pool_.reset();
  view_bindful_heap_pool_.reset();
}

// Gets a run of consecutive view descriptors from the pool and turns its first index into CPU and
// GPU handles. On failure the handles are left as they were. The returned heap index is what a
// caller gives as previous_heap_index next time; kHeapIndexInvalid there means that it has no
// earlier descriptors to build on.
std::uint64_t D3D12CommandProcessor::RequestViewBindfulDescriptors(
    std::uint64_t previous_heap_index, std::uint32_t count_for_partial_update,
    std::uint32_t count_for_full_update, D3D12_CPU_DESCRIPTOR_HANDLE& cpu_handle_out,
    D3D12_GPU_DESCRIPTOR_HANDLE& gpu_handle_out) {
  std::uint32_t first = 0;
  const std::uint64_t heap_index = view_bindful_heap_pool_->Request(
      frame_current_, previous_heap_index, count_for_partial_update, count_for_full_update, first);
  if (heap_index == ui::d3d12::D3D12DescriptorHeapPool::kHeapIndexInvalid) {
    return kHeapIndexInvalid;
  }
  ID3D12DescriptorHeap* heap = view_bindful_heap_pool_->GetCurrentHeap();
  // Heaps are set only on a change, as switching them may be costly on some hardware. The command
  // goes into the deferred list here, ahead of the draws that will use the new descriptors.
  if (heap != view_bindful_heap_current_) {
    view_bindful_heap_current_ = heap;
    deferred_command_list_.D3DSetDescriptorHeaps(view_bindful_heap_current_,
                                                 sampler_bindful_heap_current_);
  }
  const std::uint32_t increment = GetD3D12Provider()->GetViewDescriptorSize();
  // Both handles use the same index and increment: with first = 10 and an increment of 32, each is
  // 320 bytes past its heap start.
  cpu_handle_out.ptr = view_bindful_heap_pool_->GetCurrentHeapCpuStart().ptr +
                       std::size_t(first) * increment;
  gpu_handle_out.ptr = view_bindful_heap_pool_->GetCurrentHeapGpuStart().ptr +
                       std::uint64_t(first) * increment;
  return heap_index;
}

// The sampler counterpart of RequestViewBindfulDescriptors, with its own pool, current heap and
// descriptor size.
std::uint64_t D3D12CommandProcessor::RequestSamplerBindfulDescriptors(
    std::uint64_t previous_heap_index, std::uint32_t count_for_partial_update,
    std::uint32_t count_for_full_update, D3D12_CPU_DESCRIPTOR_HANDLE& cpu_handle_out,
    D3D12_GPU_DESCRIPTOR_HANDLE& gpu_handle_out) {
  std::uint32_t first = 0;
  const std::uint64_t heap_index = sampler_bindful_heap_pool_->Request(
      frame_current_, previous_heap_index, count_for_partial_update, count_for_full_update, first);
  if (heap_index == ui::d3d12::D3D12DescriptorHeapPool::kHeapIndexInvalid) {
    return kHeapIndexInvalid;
  }
  ID3D12DescriptorHeap* heap = sampler_bindful_heap_pool_->GetCurrentHeap();
  if (heap != sampler_bindful_heap_current_) {
    sampler_bindful_heap_current_ = heap;
    // SetDescriptorHeaps replaces the whole set, so the unchanged view heap has to be passed again
    // or it would be unbound.
    deferred_command_list_.D3DSetDescriptorHeaps(view_bindful_heap_current_,
                                                 sampler_bindful_heap_current_);
  }
  const std::uint32_t increment = GetD3D12Provider()->GetSamplerDescriptorSize();
  cpu_handle_out.ptr = sampler_bindful_heap_pool_->GetCurrentHeapCpuStart().ptr +
                       std::size_t(first) * increment;
  gpu_handle_out.ptr = sampler_bindful_heap_pool_->GetCurrentHeapGpuStart().ptr +
                       std::uint64_t(first) * increment;
  return heap_index;
}

// Reuses the most recently freed slot first and only then takes a new one from the end of the
// heap. Returns kDescriptorIndexInvalid when both are exhausted. The slot belongs to the caller
// until it is given back.
std::uint32_t D3D12CommandProcessor::RequestPersistentViewBindlessDescriptor() {
  if (!view_bindless_heap_free_.empty()) {
    const std::uint32_t index = view_bindless_heap_free_.back();
    view_bindless_heap_free_.pop_back();
    return index;
  }
  if (view_bindless_heap_allocated_ >= kViewBindlessHeapSize) return kDescriptorIndexInvalid;
  return view_bindless_heap_allocated_++;
}

// The next request may return this very slot and overwrite it, so no GPU work may still read it.
// Releasing an index twice would give one slot to two owners.
void D3D12CommandProcessor::ReleaseViewBindlessDescriptorImmediately(std::uint32_t index) {
  view_bindless_heap_free_.push_back(index);
}

// Provides count separate single-descriptor handles for the current submission. They are scattered
// over the heap in the bindless case and consecutive in the bindful one, so callers must not rely
// on them being adjacent.
bool D3D12CommandProcessor::RequestOneUseSingleViewDescriptors(std::uint32_t count,
                                                               DescriptorHandlePair* handles_out) {
  if (!count) return true;
  const std::uint32_t increment = GetD3D12Provider()->GetViewDescriptorSize();
  if (bindless_resources_used_) {
    // Checked as a whole first, so that a failure takes nothing.
    if (view_bindless_heap_free_.size() + (kViewBindlessHeapSize - view_bindless_heap_allocated_) <
        count) {
      // Free and never used slots count together: with 2 freed and 1 left at the end, a request
      // for 3 succeeds and one for 4 fails.
      return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      // Can't fail, as the check above has found enough slots.
      const std::uint32_t index = RequestPersistentViewBindlessDescriptor();
      // Slots aren't put back in the free list here, because the GPU may read them until this
      // submission completes. The submission number stored with each one tells when that is.
      view_bindless_one_use_descriptors_.emplace_back(index, GetCurrentSubmission());
      handles_out[i] = {{view_bindless_heap_cpu_start_.ptr + std::size_t(index) * increment},
                        {view_bindless_heap_gpu_start_.ptr + std::uint64_t(index) * increment}};
    }
    return true;
  }
  D3D12_CPU_DESCRIPTOR_HANDLE cpu_start;
  D3D12_GPU_DESCRIPTOR_HANDLE gpu_start;
  // No previous heap and equal counts: nothing from an earlier request is reused.
  if (RequestViewBindfulDescriptors(kHeapIndexInvalid, count, count, cpu_start, gpu_start) ==
      kHeapIndexInvalid) {
    return false;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    handles_out[i] = {{cpu_start.ptr + std::size_t(i) * increment},
                      {gpu_start.ptr + std::uint64_t(i) * increment}};
  }
  return true;
}

// The enumerator is itself the slot's index in the heap, so the handles are valid only while the
// bindless heap exists and its starts are set.
D3D12CommandProcessor::DescriptorHandlePair D3D12CommandProcessor::GetSystemBindlessViewHandlePair(
    SystemBindlessView view) const {
  const std::uint64_t offset =
      std::uint64_t(view) * GetD3D12Provider()->GetViewDescriptorSize();
  return {{view_bindless_heap_cpu_start_.ptr + std::size_t(offset)},
          {view_bindless_heap_gpu_start_.ptr + offset}};
}

// Element sizes are powers of two in bytes: 3 is 8 bytes, viewed as R32G32, and 4 is 16 bytes,
// viewed as R32G32B32A32. Any other value, including 2 for 4 bytes, gets the R32 view.
D3D12CommandProcessor::DescriptorHandlePair
D3D12CommandProcessor::GetSharedMemoryUintPow2BindlessSRVHandlePair(
    std::uint32_t element_size_log2) const {
  switch (element_size_log2) {
    case 3:
      return GetSystemBindlessViewHandlePair(SystemBindlessView::kSharedMemoryR32G32UintSRV);
    case 4:
      return GetSystemBindlessViewHandlePair(SystemBindlessView::kSharedMemoryR32G32B32A32UintSRV);
    default:
      return GetSystemBindlessViewHandlePair(SystemBindlessView::kSharedMemoryR32UintSRV);
  }
}

D3D12CommandProcessor::DescriptorHandlePair
D3D12CommandProcessor::GetSharedMemoryUintPow2BindlessUAVHandlePair(
    std::uint32_t element_size_log2) const {
  switch (element_size_log2) {
    case 3:
      return GetSystemBindlessViewHandlePair(SystemBindlessView::kSharedMemoryR32G32UintUAV);
    case 4:
      return GetSystemBindlessViewHandlePair(SystemBindlessView::kSharedMemoryR32G32B32A32UintUAV);
    default:
      return GetSystemBindlessViewHandlePair(SystemBindlessView::kSharedMemoryR32UintUAV);
  }
}

D3D12CommandProcessor::DescriptorHandlePair
D3D12CommandProcessor::GetEdramUintPow2BindlessSRVHandlePair(
    std::uint32_t element_size_log2) const {
  switch (element_size_log2) {
    case 3:
      return GetSystemBindlessViewHandlePair(SystemBindlessView::kEdramR32G32UintSRV);
    case 4:
      return GetSystemBindlessViewHandlePair(SystemBindlessView::kEdramR32G32B32A32UintSRV);
    default:
      return GetSystemBindlessViewHandlePair(SystemBindlessView::kEdramR32UintSRV);
  }
}

// The R32 case is the same heap slot that the bindless root signature exposes as u1 on the
// interlock path.
D3D12CommandProcessor::DescriptorHandlePair
D3D12CommandProcessor::GetEdramUintPow2BindlessUAVHandlePair(
    std::uint32_t element_size_log2) const {
  switch (element_size_log2) {
    case 3:
      return GetSystemBindlessViewHandlePair(SystemBindlessView::kEdramR32G32UintUAV);
    case 4:
      return GetSystemBindlessViewHandlePair(SystemBindlessView::kEdramR32G32B32A32UintUAV);
    default:
      return GetSystemBindlessViewHandlePair(SystemBindlessView::kEdramR32UintUAV);
  }
}

// Looks the sampler up by its packed parameters, adding it to the current heap if it isn't there.
// When is_new_out is true, the caller must write the sampler at cpu_handle_out: the index is
// already in the map, and later calls will return it as existing. On failure the handle is
// untouched; for a full heap, OverflowBindlessSamplerHeap makes room for another try.
std::uint32_t D3D12CommandProcessor::RequestBindlessSamplerDescriptor(
    std::uint32_t parameters, bool& is_new_out, D3D12_CPU_DESCRIPTOR_HANDLE& cpu_handle_out) {
  is_new_out = false;
  if (!bindless_resources_used_ || !sampler_bindless_heap_current_) {
    return kDescriptorIndexInvalid;
  }
  const std::uint32_t increment = GetD3D12Provider()->GetSamplerDescriptorSize();
  const D3D12_CPU_DESCRIPTOR_HANDLE heap_start =
      sampler_bindless_heap_current_->GetCPUDescriptorHandleForHeapStart();
  auto found = texture_cache_bindless_sampler_map_.find(parameters);
  if (found != texture_cache_bindless_sampler_map_.end()) {
    cpu_handle_out.ptr = heap_start.ptr + std::size_t(found->second) * increment;
    return found->second;
  }
  // Samplers already in the heap stay usable when it is full.
  if (sampler_bindless_heap_allocated_ >= kSamplerHeapSize) return kDescriptorIndexInvalid;
  const std::uint32_t index = sampler_bindless_heap_allocated_++;
  texture_cache_bindless_sampler_map_.emplace(parameters, index);
  is_new_out = true;
  cpu_handle_out.ptr = heap_start.ptr + std::size_t(index) * increment;
  return index;
}

// Replaces the full sampler heap with an empty one, reusing a retired heap if the GPU is done with
// it. After success, indices obtained earlier refer to the old heap, so the samplers of the next
// draw must all be requested again. On failure nothing changes and the samplers in the current
// heap remain usable.
bool D3D12CommandProcessor::OverflowBindlessSamplerHeap() {
  if (!bindless_resources_used_ || !sampler_bindless_heap_current_) return false;
  ID3D12DescriptorHeap* heap = nullptr;
  // Retired in submission order: the front is the first to be free.
  if (!sampler_bindless_heaps_overflowed_.empty() &&
      sampler_bindless_heaps_overflowed_.front().second <= GetCompletedSubmission()) {
    heap = sampler_bindless_heaps_overflowed_.front().first;
    // Taken out of the retired list, as the heap is about to become the current one.
    sampler_bindless_heaps_overflowed_.pop_front();
  } else {
    D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
    heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_SAMPLER;
    heap_desc.NumDescriptors = kSamplerHeapSize;
    heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_SHADER_VISIBLE;
    if (FAILED(GetD3D12Provider()->GetDevice()->CreateDescriptorHeap(
            &heap_desc, __uuidof(ID3D12DescriptorHeap), reinterpret_cast<void**>(&heap))) ||
        !heap) {
      QEL_LOG_ERROR(log::gpu(),
                    "Failed to create a new bindless sampler descriptor heap after an overflow "
                    "of the previous one");
      return false;
    }
  }
  // The full heap may still be read by this submission's draws.
  sampler_bindless_heaps_overflowed_.emplace_back(sampler_bindless_heap_current_,
                                                  GetCurrentSubmission());
  sampler_bindless_heap_current_ = heap;
  sampler_bindless_heap_allocated_ = 0;
  // The map holds indices into the previous heap; in the new one those slots are unwritten or hold
  // stale samplers.
  texture_cache_bindless_sampler_map_.clear();
  // Without an open submission, opening the next one sets the heaps.
  if (submission_open_) {
    deferred_command_list_.D3DSetDescriptorHeaps(view_bindless_heap_,
                                                 sampler_bindless_heap_current_);
  }
  // The sampler table still points to the start of the old heap. Clearing its bit marks the root
  // parameter as out of date, so that it is bound again from the new heap.
  current_graphics_root_up_to_date_ &= ~(1u << kRootParameterBindlessSamplers);
  return true;
}

// Changes with every successful overflow, so it must not be kept across one. Without a heap the
// handle is zero.
D3D12_GPU_DESCRIPTOR_HANDLE D3D12CommandProcessor::GetBindlessSamplerHeapGpuStart() const {
  if (!sampler_bindless_heap_current_) return {};
  return sampler_bindless_heap_current_->GetGPUDescriptorHandleForHeapStart();
}

}  // namespace qel::graphics::d3d12
