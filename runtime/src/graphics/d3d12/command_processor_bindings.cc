// The last preparation of a draw: the root signature, the constant buffers
// that went stale, the textures and samplers of both shaders, and the root
// arguments that are out of date.

#include <algorithm>
#include <cstring>

#include "graphics/d3d12/command_processor.h"
#include "qel/core/logging.h"
#include "qel/graphics/register_file.h"
#include "qel/ui/d3d12/d3d12_descriptor_heap_pool.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"
#include "qel/ui/d3d12/d3d12_util.h"

namespace qel::graphics::d3d12 {

namespace {

// Root parameters shared by both modes.
constexpr std::uint32_t kRootFetchConstants = 0;
// These values also serve as bit numbers in current_graphics_root_up_to_date_, where a set bit
// means that the recorded argument still holds, so each must stay below 32.
constexpr std::uint32_t kRootVertexFloatConstants = 1;
constexpr std::uint32_t kRootPixelFloatConstants = 2;
// Bindful.
constexpr std::uint32_t kRootBindfulSystemConstants = 3;
constexpr std::uint32_t kRootBindfulBoolLoopConstants = 4;
constexpr std::uint32_t kRootBindfulSharedMemoryAndEdram = 5;
// Bindless.
constexpr std::uint32_t kRootBindlessDescriptorIndicesPixel = 3;
// Pixel comes before vertex here, while the two-element stage arrays below hold vertex at 0 and
// pixel at 1. Code that goes from a stage to its parameter therefore needs a lookup array such as
// index_roots.
constexpr std::uint32_t kRootBindlessDescriptorIndicesVertex = 4;
constexpr std::uint32_t kRootBindlessSystemConstants = 5;
constexpr std::uint32_t kRootBindlessBoolLoopConstants = 6;
constexpr std::uint32_t kRootBindlessSharedMemoryAndEdram = 7;
constexpr std::uint32_t kRootBindlessViewHeap = 9;

// The first view of the bindless heap's texture ranges.
constexpr std::uint32_t kBindlessTextureViewBase = 20;
// Direct3D 12 requires the address of a constant buffer view to be a multiple of 256 bytes.
constexpr std::size_t kConstantBufferAlignment = 256;

// Takes a bit number, such as a root parameter, and not a mask. The k...UpToDate flags of the
// constant buffers are masks already and must not be passed here.
void ClearBit(std::uint32_t& mask, std::uint32_t bit) { mask &= ~(1u << bit); }

// Float constant maps are four words; compared in line on the per-draw path.
bool SameFloatMap(const std::uint64_t* a, const std::uint64_t* b) {
  // Each XOR is zero only for equal words, so the OR of the four is zero only when the whole maps
  // match. There is no early exit and no call, and the answer is the one memcmp gives in
  // UpdateBindings.
  return ((a[0] ^ b[0]) | (a[1] ^ b[1]) | (a[2] ^ b[2]) | (a[3] ^ b[3])) == 0;
}

// Serves both root constant buffer views and descriptor tables, since each is a parameter number
// and a 64-bit GPU address. It neither tests nor sets the parameter's up-to-date bit; the callers
// do both around it.
void RecordRootAddress(DeferredCommandList& list, DeferredCommandList::Command command,
                       std::uint32_t parameter, std::uint64_t address) {
  auto* arguments = static_cast<DeferredCommandList::RootAddressArguments*>(
      list.WriteCommand(command, sizeof(DeferredCommandList::RootAddressArguments)));
  arguments->parameter = parameter;
  arguments->padding = 0;
  arguments->address = address;
}

}  // namespace

// Returns the pointer to write through and puts the GPU address of the same space in address_out.
// A null return means no space was had, and every caller here then gives up with false.
std::uint8_t* D3D12CommandProcessor::RequestConstantBuffer(std::size_t size,
                                                           D3D12_GPU_VIRTUAL_ADDRESS& address_out) {
  return constant_buffer_pool_->Request(frame_current_, size, kConstantBufferAlignment, nullptr,
                                        nullptr, &address_out);
}

// The constant buffers gone stale, in new space, their root arguments
// marked out of date. Float buffers are sized for the shader's count of
// constants (one when it reads none, the root signature has the parameter).
bool D3D12CommandProcessor::UploadStaleConstantBuffers(const std::uint32_t (&float_counts)[2],
                                                       std::uint32_t root_system,
                                                       std::uint32_t root_bool_loop) {
  const RegisterFile& regs = *register_file_;
  const std::uint64_t* maps[2] = {current_float_constant_map_vertex_,
                                  current_float_constant_map_pixel_};
  const std::uint32_t float_bits[2] = {kVertexFloatConstantsUpToDate,
                                       kPixelFloatConstantsUpToDate};
  // Two masks work together in this method: this one says that the data has been copied, and
  // current_graphics_root_up_to_date_ says that its address has been recorded. A failed request
  // returns before the data bit is set, so that buffer is still stale on the next call, while
  // those already copied are not copied again.
  if (!(current_constant_buffers_up_to_date_ & kSystemConstantsUpToDate)) {
    std::uint8_t* mapping = RequestConstantBuffer(sizeof(system_constants_),
                                                  constant_buffer_addresses_[kCbufferSystem]);
    if (!mapping) return false;
    std::memcpy(mapping, &system_constants_, sizeof(system_constants_));
    current_constant_buffers_up_to_date_ |= kSystemConstantsUpToDate;
    // The copy lies at a new address, so the root argument recorded earlier points to the old data
    // until RecordStaleConstantBufferRoots replaces it.
    ClearBit(current_graphics_root_up_to_date_, root_system);
  }
  const std::uint32_t float_first_register[2] = {SHADER_CONSTANT_000_X, SHADER_CONSTANT_256_X};
  const std::uint32_t float_cbuffers[2] = {kCbufferVertexFloat, kCbufferPixelFloat};
  const std::uint32_t float_roots[2] = {kRootVertexFloatConstants, kRootPixelFloatConstants};
  for (std::uint32_t s = 0; s < 2; ++s) {
    if (current_constant_buffers_up_to_date_ & float_bits[s]) continue;
    // Bound even when empty: the root signature has the parameter.
    std::uint8_t* mapping = RequestConstantBuffer(std::max(float_counts[s], 1u) * 16,
                                                  constant_buffer_addresses_[float_cbuffers[s]]);
    if (!mapping) return false;
    // The walk ends once the shader's count is copied, and never writes past
    // the buffer sized for it.
    const std::uint32_t* values = regs.values().data() + float_first_register[s];
    std::uint32_t written = 0;
    // Constants are packed in rising order, leaving out those the shader does not read. With bits
    // 0 and 3 set in word 0, bit 2 set in word 1 and a count of 3, constants 0, 3 and 66 go to
    // byte offsets 0, 16 and 32. Both loops test the count, because the inner one alone would not
    // stop the outer walk.
    for (std::uint32_t w = 0; w < 4 && written < float_counts[s]; ++w) {
      // The step clears the lowest set bit, so each pass handles one constant. Testing bits first
      // also matters for __builtin_ctzll, whose result is undefined for zero.
      for (std::uint64_t bits = maps[s][w]; bits && written < float_counts[s];
           bits &= bits - 1) {
        const std::uint32_t constant = 64 * w + std::uint32_t(__builtin_ctzll(bits));
        // The constant's number is relative to the stage's first register: bit 0 of the pixel map
        // is the constant at SHADER_CONSTANT_256_X. Four 32-bit registers make one constant, so
        // constant 66 starts 264 values in.
        std::memcpy(mapping + 16 * written, values + 4 * constant, 16);
        ++written;
      }
    }
    // With a count of zero the buffer still has one 16-byte slot, and this gives it a defined
    // content.
    if (!written) std::memset(mapping, 0, 16);
    current_constant_buffers_up_to_date_ |= float_bits[s];
    ClearBit(current_graphics_root_up_to_date_, float_roots[s]);
  }
  // For register ranges that are copied whole, without the packing of the float constants. It
  // returns true both when the data was still current and when it has just been copied, so false
  // means only that no space was had.
  auto upload_registers = [&](std::uint32_t first, std::uint32_t dwords, std::uint32_t cbuffer,
                              std::uint32_t up_to_date_bit, std::uint32_t root) {
    if (current_constant_buffers_up_to_date_ & up_to_date_bit) return true;
    std::uint8_t* mapping = RequestConstantBuffer(dwords * 4, constant_buffer_addresses_[cbuffer]);
    if (!mapping) return false;
    std::memcpy(mapping, regs.values().data() + first, std::size_t{dwords} * 4);
    current_constant_buffers_up_to_date_ |= up_to_date_bit;
    ClearBit(current_graphics_root_up_to_date_, root);
    return true;
  };
  // The sizes are in 32-bit registers: 40 of them take 160 bytes, and 32 * 6 = 192 take 768. If
  // the first upload fails, the second is not tried and its buffer stays stale.
  if (!upload_registers(SHADER_CONSTANT_BOOL_000_031, 40, kCbufferBoolLoop,
                        kBoolLoopConstantsUpToDate, root_bool_loop) ||
      !upload_registers(SHADER_CONSTANT_FETCH_00_0, 32 * 6, kCbufferFetch, kFetchConstantsUpToDate,
                        kRootFetchConstants)) {
    return false;
  }
  return true;
}

// Has to run after UploadStaleConstantBuffers, which sets the addresses read here and clears the
// bits of those that moved. It must also follow the recording of the root signature, since setting
// another one drops the arguments set before it.
void D3D12CommandProcessor::RecordStaleConstantBufferRoots(std::uint32_t root_system,
                                                           std::uint32_t root_bool_loop) {
  auto root_cbv = [&](std::uint32_t parameter, std::uint32_t cbuffer) {
    // An argument whose bit is set is already in the command list with this address, so recording
    // it again would only lengthen the list.
    if (current_graphics_root_up_to_date_ & (1u << parameter)) return;
    RecordRootAddress(deferred_command_list_,
                      DeferredCommandList::Command::kSetGraphicsRootConstantBufferView, parameter,
                      constant_buffer_addresses_[cbuffer]);
    current_graphics_root_up_to_date_ |= 1u << parameter;
  };
  root_cbv(kRootFetchConstants, kCbufferFetch);
  root_cbv(kRootVertexFloatConstants, kCbufferVertexFloat);
  root_cbv(kRootPixelFloatConstants, kCbufferPixelFloat);
  root_cbv(root_system, kCbufferSystem);
  root_cbv(root_bool_loop, kCbufferBoolLoop);
}

// Works by comparing the draw with the state kept from earlier draws and redoing only what
// differs. In each two-element array, index 0 is the vertex stage and 1 the pixel stage. When it
// returns false, step 10 has not run, so stale root arguments have not been recorded, while the
// parts already finished keep their up-to-date marks.
bool D3D12CommandProcessor::UpdateBindings(const DxbcShader* vertex_shader,
                                           const DxbcShader* pixel_shader,
                                           ID3D12RootSignature* root_signature,
                                           bool shared_memory_is_uav) {
  const bool rov = render_target_cache_->GetPath() == RenderTargetCache::Path::kPixelShaderInterlock;
  const DxbcShader* stage_shaders[2] = {vertex_shader, pixel_shader};
  // Empty lists stand in for a stage without a shader, so later steps can ask for size() and
  // empty() without a null check. They read stage_shaders[s] for layouts only after finding its
  // list non-empty, which a missing shader's list never is.
  static const std::vector<DxbcShader::TextureBinding> kNoTextures;
  static const std::vector<DxbcShader::SamplerBinding> kNoSamplers;
  const std::vector<DxbcShader::TextureBinding>* textures[2];
  const std::vector<DxbcShader::SamplerBinding>* samplers[2];
  for (std::uint32_t s = 0; s < 2; ++s) {
    textures[s] = stage_shaders[s] ? &stage_shaders[s]->GetTextureBindingsAfterTranslation()
                                   : &kNoTextures;
    samplers[s] = stage_shaders[s] ? &stage_shaders[s]->GetSamplerBindingsAfterTranslation()
                                   : &kNoSamplers;
  }

  // A new frame's pages and pools share nothing with the last frame's.
  if (bindings_frame_ != frame_current_) {
    bindings_frame_ = frame_current_;
    // An empty optional is equal to neither true nor false, so step 6 finds a change on the first
    // draw of the frame whichever way shared memory is bound.
    shared_memory_binding_is_uav_.reset();
    for (StageBindings& stage : stage_bindings_) {
      stage.textures_written = false;
      stage.samplers_written = false;
      stage.bindless_indices_up_to_date = false;
    }
    // An invalid index matches no page that is handed out, so the bindful path cannot take its
    // early exit and writes the shared-memory tables and the textures again.
    view_bindful_heap_index_ = kHeapIndexInvalid;
    sampler_bindful_heap_index_ = kHeapIndexInvalid;
  }

  // 1. The root signature.
  if (current_graphics_root_signature_ != root_signature) {
    current_graphics_root_signature_ = root_signature;
    if (!bindless_resources_used_) {
      // The texture and sampler tables have no fixed parameter numbers in bindful mode, so they
      // are worked out from the shader pair. This happens only when the signature changes, which
      // means that pairs sharing a signature must also share these numbers.
      GetRootBindfulExtraParameterIndices(vertex_shader, pixel_shader,
                                          current_graphics_root_bindful_extras_);
    }
    // Setting a different root signature makes all earlier root arguments undefined in Direct3D
    // 12, so each of them has to be recorded again, even where its address is unchanged.
    current_graphics_root_up_to_date_ = 0;
    deferred_command_list_.D3DSetGraphicsRootSignature(root_signature);
  }
  const std::uint32_t root_system =
      bindless_resources_used_ ? kRootBindlessSystemConstants : kRootBindfulSystemConstants;
  const std::uint32_t root_bool_loop =
      bindless_resources_used_ ? kRootBindlessBoolLoopConstants : kRootBindfulBoolLoopConstants;
  const std::uint32_t root_shared_memory = bindless_resources_used_
                                               ? kRootBindlessSharedMemoryAndEdram
                                               : kRootBindfulSharedMemoryAndEdram;

  // 2. Float constant maps: a new layout needs a new upload only when the
  // shader reads constants at all.
  std::uint64_t* maps[2] = {current_float_constant_map_vertex_, current_float_constant_map_pixel_};
  const std::uint32_t float_bits[2] = {kVertexFloatConstantsUpToDate,
                                       kPixelFloatConstantsUpToDate};
  std::uint32_t float_counts[2] = {};
  static constexpr std::uint64_t kNoFloatConstants[4] = {};
  for (std::uint32_t s = 0; s < 2; ++s) {
    const Shader::ConstantRegisterMap* map =
        stage_shaders[s] ? &stage_shaders[s]->constant_register_map() : nullptr;
    float_counts[s] = map ? map->float_count : 0;
    const std::uint64_t* bitmap = map ? map->float_bitmap : kNoFloatConstants;
    // Only the layout is compared here, not the register values. A change from constants 0 and 1
    // to 0 and 3 needs a new upload even if no register was written, because the second packed
    // slot now takes its data from another constant.
    if (!std::memcmp(maps[s], bitmap, sizeof(kNoFloatConstants))) continue;
    // Has to be stored before UploadStaleConstantBuffers runs, since that method packs by these
    // maps. It is stored even for a count of zero, so that a later shader that does read constants
    // is seen as a change.
    std::memcpy(maps[s], bitmap, sizeof(kNoFloatConstants));
    if (float_counts[s]) current_constant_buffers_up_to_date_ &= ~float_bits[s];
  }

  // 3-5. Stale constant buffers.
  if (!UploadStaleConstantBuffers(float_counts, root_system, root_bool_loop)) return false;

  // 6. Memory export binds shared memory as a UAV; only its table changes.
  if (shared_memory_binding_is_uav_ != shared_memory_is_uav) {
    // Both variants of the table already exist in the heap, so switching means recording another
    // address and writes no descriptors.
    shared_memory_binding_is_uav_ = shared_memory_is_uav;
    ClearBit(current_graphics_root_up_to_date_, root_shared_memory);
  }

  // 7. Sampler parameters of each stage.
  for (std::uint32_t s = 0; s < 2; ++s) {
    StageBindings& stage = stage_bindings_[s];
    // A stage without samplers keeps its old parameters and layout, so they can still match when a
    // later shader uses samplers again.
    if (samplers[s]->empty()) continue;
    const D3D12Shader* d3d12_shader = static_cast<const D3D12Shader*>(stage_shaders[s]);
    const std::size_t layout = d3d12_shader->GetSamplerBindingLayoutUserUID();
    // A new layout counts as a change even if all the parameter values match. The loop below does
    // not stop at the first difference, because the descriptors are later written from
    // sampler_parameters and each entry has to be current.
    bool changed = stage.sampler_layout_uid != layout;
    stage.sampler_layout_uid = layout;
    stage.sampler_parameters.resize(samplers[s]->size());
    for (std::size_t i = 0; i < samplers[s]->size(); ++i) {
      const D3D12TextureCache::SamplerParameters parameters =
          texture_cache_->GetSamplerParameters((*samplers[s])[i]);
      if (stage.sampler_parameters[i].value != parameters.value) {
        stage.sampler_parameters[i] = parameters;
        changed = true;
      }
    }
    if (changed) {
      // Each mode reads only one of these two flags: samplers_written belongs to the bindful
      // tables, bindless_indices_up_to_date to the bindless index buffers.
      stage.samplers_written = false;
      stage.bindless_indices_up_to_date = false;
    }
  }

  // Both paths depend on step 7 for the sampler parameters and their flags. They clear the root
  // bits of whatever they move, so they have to run before step 10 reads those bits.
  if (bindless_resources_used_) {
    if (!UpdateBindlessDescriptorIndices(stage_shaders, textures, samplers)) return false;
  } else if (!UpdateBindfulDescriptorTables(stage_shaders, textures, samplers, rov)) {
    return false;
  }

  // 10. Root arguments out of date, in root parameter order of each mode.
  auto root_table = [&](std::uint32_t parameter, D3D12_GPU_DESCRIPTOR_HANDLE handle) {
    if (parameter == RootBindfulExtraParameterIndices::kUnavailable ||
        (current_graphics_root_up_to_date_ & (1u << parameter))) {
      return;
    }
    RecordRootAddress(deferred_command_list_,
                      DeferredCommandList::Command::kSetGraphicsRootDescriptorTable, parameter,
                      handle.ptr);
    current_graphics_root_up_to_date_ |= 1u << parameter;
  };
  RecordStaleConstantBufferRoots(root_system, root_bool_loop);
  if (bindless_resources_used_) {
    // The bindless heap starts with the table for reading shared memory, and the one for writing
    // follows two descriptors later. With a descriptor size of 32 bytes, the second table is at
    // the start plus 64.
    D3D12_GPU_DESCRIPTOR_HANDLE shared_memory_table = view_bindless_heap_gpu_start_;
    if (shared_memory_is_uav) {
      shared_memory_table.ptr += 2 * std::uint64_t(GetD3D12Provider()->GetViewDescriptorSize());
    }
    root_table(root_shared_memory, shared_memory_table);
    const std::uint32_t index_roots[2] = {kRootBindlessDescriptorIndicesVertex,
                                          kRootBindlessDescriptorIndicesPixel};
    // Pixel goes first because its parameter is 3 and the vertex one is 4, which keeps the
    // recording in parameter order.
    for (std::uint32_t s : {1u, 0u}) {
      if (current_graphics_root_up_to_date_ & (1u << index_roots[s])) continue;
      RecordRootAddress(deferred_command_list_,
                        DeferredCommandList::Command::kSetGraphicsRootConstantBufferView,
                        index_roots[s], stage_bindings_[s].bindless_indices_address);
      current_graphics_root_up_to_date_ |= 1u << index_roots[s];
    }
    // Both tables start at the beginning of their heap and do not depend on the draw's textures or
    // samplers. The index buffers recorded above select the descriptors, so these arguments are
    // repeated only when their bits have been cleared.
    root_table(kRootParameterBindlessSamplers, GetBindlessSamplerHeapGpuStart());
    root_table(kRootBindlessViewHeap, view_bindless_heap_gpu_start_);
  } else {
    // Index 0 is the table with the real read view, index 1 the one with the real write view, as
    // step 9.4 fills them.
    root_table(root_shared_memory, shared_memory_tables_gpu_[shared_memory_is_uav ? 1 : 0]);
    const RootBindfulExtraParameterIndices& extras = current_graphics_root_bindful_extras_;
    root_table(extras.textures_pixel, stage_bindings_[1].textures_gpu);
    root_table(extras.samplers_pixel, stage_bindings_[1].samplers_gpu);
    root_table(extras.textures_vertex, stage_bindings_[0].textures_gpu);
    root_table(extras.samplers_vertex, stage_bindings_[0].samplers_gpu);
  }
  // This copy lets UpdateRepeatedBindings find out which arguments have gone stale since the last
  // completed update.
  bindings_root_up_to_date_ = current_graphics_root_up_to_date_;
  return true;
}

bool D3D12CommandProcessor::UpdateRepeatedBindings(const DxbcShader* vertex_shader,
                                                   const DxbcShader* pixel_shader,
                                                   ID3D12RootSignature* root_signature) {
  // Without textures and samplers, in the frame, root signature and bindful
  // pages the last full update left, with every root argument but the
  // constant buffers still as it left them, what that update would do is
  // upload the stale constant buffers and record their roots. Anything else
  // goes the whole way.
  constexpr std::uint32_t kConstantBufferRoots =
      (1u << kRootFetchConstants) | (1u << kRootVertexFloatConstants) |
      (1u << kRootPixelFloatConstants) | (1u << kRootBindfulSystemConstants) |
      (1u << kRootBindfulBoolLoopConstants);
  static constexpr std::uint64_t kNoFloatConstants[4] = {};
  const DxbcShader* stage_shaders[2] = {vertex_shader, pixel_shader};
  const std::uint64_t* maps[2] = {current_float_constant_map_vertex_,
                                  current_float_constant_map_pixel_};
  std::uint32_t float_counts[2] = {};
  // The masks pick out the bits that were set after the last update and are clear now, leaving out
  // the constant buffer roots, bits 0 to 4. If 0x3F has become 0x2F, only bit 4 was lost and the
  // short way is open; 0x1F has lost bit 5, the shared-memory table, and needs the full update. An
  // empty shared_memory_binding_is_uav_ is not equal to false, so it fails the test too.
  bool repeatable = vertex_shader && !bindless_resources_used_ &&
                    current_graphics_root_signature_ == root_signature &&
                    bindings_frame_ == frame_current_ && shared_memory_binding_is_uav_ == false &&
                    !(bindings_root_up_to_date_ & ~current_graphics_root_up_to_date_ &
                      ~kConstantBufferRoots) &&
                    view_bindful_heap_index_ != kHeapIndexInvalid &&
                    view_bindful_heap_index_ == view_bindful_heap_pool_->current_heap_index() &&
                    view_bindful_heap_current_ &&
                    view_bindful_heap_current_ == view_bindful_heap_pool_->GetCurrentHeap();
  for (std::uint32_t s = 0; repeatable && s < 2; ++s) {
    const DxbcShader* shader = stage_shaders[s];
    if (!shader) {
      // The full update would store an empty map for a missing shader, so any other map is a
      // change of layout that has to go through it.
      repeatable = SameFloatMap(maps[s], kNoFloatConstants);
      continue;
    }
    const Shader::ConstantRegisterMap& map = shader->constant_register_map();
    float_counts[s] = map.float_count;
    // Equal maps matter because the short way does not update them: UploadStaleConstantBuffers
    // would otherwise pack this shader's constants by another shader's layout.
    repeatable = shader->GetTextureBindingsAfterTranslation().empty() &&
                 shader->GetSamplerBindingsAfterTranslation().empty() &&
                 SameFloatMap(maps[s], map.float_bitmap);
  }
  // The full update gets false for shared_memory_is_uav, so a draw that writes shared memory has
  // to call UpdateBindings directly.
  if (!repeatable) return UpdateBindings(vertex_shader, pixel_shader, root_signature, false);
  if (!UploadStaleConstantBuffers(float_counts, kRootBindfulSystemConstants,
                                  kRootBindfulBoolLoopConstants)) {
    return false;
  }
  // As the full update counts the pages it keeps.
  ++bindful_tables_kept_count_;
  RecordStaleConstantBufferRoots(kRootBindfulSystemConstants, kRootBindfulBoolLoopConstants);
  // Without this, an argument recorded just now could be missing from the copy, and its next loss
  // would go unnoticed in the comparison above.
  bindings_root_up_to_date_ = current_graphics_root_up_to_date_;
  return true;
}

// In this mode the descriptors stay where they are in large heaps, and each stage gets a small
// constant buffer with their indices. A changed texture or sampler therefore costs a new index
// buffer and not a new descriptor table.
bool D3D12CommandProcessor::UpdateBindlessDescriptorIndices(
    const DxbcShader* const (&stage_shaders)[2],
    const std::vector<DxbcShader::TextureBinding>* const (&textures)[2],
    const std::vector<DxbcShader::SamplerBinding>* const (&samplers)[2]) {
  // 8.1. Textures changed under an unchanged sampler set.
  for (std::uint32_t s = 0; s < 2; ++s) {
    StageBindings& stage = stage_bindings_[s];
    if (textures[s]->empty() || !stage.bindless_indices_up_to_date) continue;
    const auto* d3d12_shader = static_cast<const D3D12Shader*>(stage_shaders[s]);
    // The layout and the number of keys are checked first, so the key comparison runs only with as
    // many stored keys as there are bindings.
    if (stage.texture_layout_uid != d3d12_shader->GetTextureBindingLayoutUserUID() ||
        stage.texture_keys.size() != textures[s]->size() ||
        !texture_cache_->AreActiveTextureSRVKeysUpToDate(stage.texture_keys.data(),
                                                         textures[s]->data(),
                                                         textures[s]->size())) {
      stage.bindless_indices_up_to_date = false;
    }
  }

  // 8.2. Sampler descriptors, shared through the parameters map; a full
  // heap is replaced once per call, and both stages start over in the new
  // one.
  auto place_samplers = [&](std::uint32_t s) {
    StageBindings& stage = stage_bindings_[s];
    stage.bindless_sampler_indices.resize(stage.sampler_parameters.size());
    for (std::size_t i = 0; i < stage.sampler_parameters.size(); ++i) {
      bool is_new = false;
      D3D12_CPU_DESCRIPTOR_HANDLE handle;
      const std::uint32_t index = RequestBindlessSamplerDescriptor(
          stage.sampler_parameters[i].value, is_new, handle);
      if (index == kDescriptorIndexInvalid) return false;
      // When is_new is false, the heap already has a descriptor for the same parameter value, and
      // its index is shared without writing it again.
      if (is_new) texture_cache_->WriteSampler(stage.sampler_parameters[i], handle);
      stage.bindless_sampler_indices[i] = index;
    }
    return true;
  };
  bool overflowed = false;
  for (std::uint32_t s = 0; s < 2; ++s) {
    if (samplers[s]->empty() || stage_bindings_[s].bindless_indices_up_to_date) continue;
    if (place_samplers(s)) continue;
    if (overflowed) continue;  // a second overflow keeps the indices it has
    if (!OverflowBindlessSamplerHeap()) return false;
    overflowed = true;
    for (std::uint32_t t = 0; t < 2; ++t) {
      // Indices into the replaced heap mean nothing in the new one. A stage that was up to date
      // before the overflow therefore has to be marked stale as well, or 8.3 would skip it and
      // leave its old indices bound.
      stage_bindings_[t].bindless_indices_up_to_date = false;
      if (!samplers[t]->empty()) place_samplers(t);
    }
    break;
  }

  // 8.3. The index buffers of the stale stages.
  const std::uint32_t index_roots[2] = {kRootBindlessDescriptorIndicesVertex,
                                        kRootBindlessDescriptorIndicesPixel};
  for (std::uint32_t s = 0; s < 2; ++s) {
    StageBindings& stage = stage_bindings_[s];
    if (stage.bindless_indices_up_to_date) continue;
    // At least one entry, because the root signature has the parameter even for a stage without
    // bindings. Three textures and two samplers make five entries, or 20 bytes.
    const std::size_t count = std::max<std::size_t>(textures[s]->size() + samplers[s]->size(), 1);
    std::uint8_t* mapping = RequestConstantBuffer(count * 4, stage.bindless_indices_address);
    if (!mapping) return false;
    // The entries are filled by the position each binding names, not in sequence, so a position
    // that no binding names reads as zero.
    std::memset(mapping, 0, count * 4);
    auto write_index = [&](std::uint32_t entry, std::uint32_t value) {
      // A position outside the buffer is dropped, so the write stays within the space requested
      // for count entries.
      if (entry < count) std::memcpy(mapping + 4 * std::size_t(entry), &value, 4);
    };
    for (const DxbcShader::TextureBinding& binding : *textures[s]) {
      // The shader's texture ranges begin at view 20 of the heap, so its indices count from there:
      // heap index 27 is written as 7.
      write_index(binding.bindless_descriptor_index,
                  texture_cache_->GetActiveTextureBindlessSRVIndex(binding) -
                      kBindlessTextureViewBase);
    }
    if (!textures[s]->empty()) {
      const auto* d3d12_shader = static_cast<const D3D12Shader*>(stage_shaders[s]);
      // The layout and keys are saved together with the buffer built from them; 8.1 compares the
      // next draw with them.
      stage.texture_layout_uid = d3d12_shader->GetTextureBindingLayoutUserUID();
      stage.texture_keys.resize(textures[s]->size());
      texture_cache_->WriteActiveTextureSRVKeys(stage.texture_keys.data(), textures[s]->data(),
                                                textures[s]->size());
    }
    for (std::size_t i = 0; i < samplers[s]->size() && i < stage.bindless_sampler_indices.size();
         ++i) {
      write_index((*samplers[s])[i].bindless_descriptor_index, stage.bindless_sampler_indices[i]);
    }
    stage.bindless_indices_up_to_date = true;
    ClearBit(current_graphics_root_up_to_date_, index_roots[s]);
  }
  return true;
}

bool D3D12CommandProcessor::UpdateBindfulDescriptorTables(
    const DxbcShader* const (&stage_shaders)[2],
    const std::vector<DxbcShader::TextureBinding>* const (&textures)[2],
    const std::vector<DxbcShader::SamplerBinding>* const (&samplers)[2], bool rov) {
  // 9.1. What each stage needs written.
  bool write_textures[2] = {}, write_samplers[2] = {};
  for (std::uint32_t s = 0; s < 2; ++s) {
    const StageBindings& stage = stage_bindings_[s];
    if (!textures[s]->empty()) {
      const auto* d3d12_shader = static_cast<const D3D12Shader*>(stage_shaders[s]);
      // The tests run from cheap to costly, and the size test ensures that the key comparison has
      // a stored key for each binding.
      write_textures[s] =
          !stage.textures_written ||
          stage.texture_layout_uid != d3d12_shader->GetTextureBindingLayoutUserUID() ||
          stage.texture_keys.size() != textures[s]->size() ||
          !texture_cache_->AreActiveTextureSRVKeysUpToDate(stage.texture_keys.data(),
                                                           textures[s]->data(),
                                                           textures[s]->size());
    }
    write_samplers[s] = !samplers[s]->empty() && !stage.samplers_written;
  }

  // 9.2. Views: the two shared-memory tables lead a run in a new page.
  const std::uint32_t shared_memory_table_size = rov ? 3 : 2;
  const std::uint32_t texture_total = std::uint32_t(textures[0]->size() + textures[1]->size());
  const std::uint32_t sampler_total = std::uint32_t(samplers[0]->size() + samplers[1]->size());
  std::uint32_t partial_views = 0;
  std::uint32_t partial_samplers = 0;
  for (std::uint32_t s = 0; s < 2; ++s) {
    if (write_textures[s]) partial_views += std::uint32_t(textures[s]->size());
    if (write_samplers[s]) partial_samplers += std::uint32_t(samplers[s]->size());
  }
  // Nothing to write into pages that are still current and bound: an empty
  // run there would change nothing (this frame's first draw stamped them).
  if (!partial_views && !partial_samplers && view_bindful_heap_index_ != kHeapIndexInvalid &&
      view_bindful_heap_index_ == view_bindful_heap_pool_->current_heap_index() &&
      view_bindful_heap_current_ &&
      view_bindful_heap_current_ == view_bindful_heap_pool_->GetCurrentHeap() &&
      (!sampler_total ||
       (sampler_bindful_heap_index_ != kHeapIndexInvalid &&
        sampler_bindful_heap_index_ == sampler_bindful_heap_pool_->current_heap_index() &&
        sampler_bindful_heap_current_ &&
        sampler_bindful_heap_current_ == sampler_bindful_heap_pool_->GetCurrentHeap()))) {
    ++bindful_tables_kept_count_;
    return true;
  }
  ID3D12Device* device = GetD3D12Provider()->GetDevice();
  const std::uint32_t view_size = GetD3D12Provider()->GetViewDescriptorSize();
  const std::uint32_t sampler_size = GetD3D12Provider()->GetSamplerDescriptorSize();
  const RootBindfulExtraParameterIndices& extras = current_graphics_root_bindful_extras_;
  const std::uint32_t texture_roots[2] = {extras.textures_vertex, extras.textures_pixel};
  const std::uint32_t sampler_roots[2] = {extras.samplers_vertex, extras.samplers_pixel};
  D3D12_CPU_DESCRIPTOR_HANDLE view_cpu;
  D3D12_GPU_DESCRIPTOR_HANDLE view_gpu;
  // Two sizes are given, since a run in the current page needs only what changed, while a new page
  // needs everything. With interlock, two unchanged vertex textures and three changed pixel
  // textures, that is 3 views against 5 + 2 * 3 = 11.
  const std::uint64_t view_heap_index =
      RequestViewBindfulDescriptors(view_bindful_heap_index_, partial_views,
                                    texture_total + 2 * shared_memory_table_size, view_cpu,
                                    view_gpu);
  if (view_heap_index == kHeapIndexInvalid) {
    QEL_LOG_ERROR(log::gpu(), "Failed to allocate view descriptors");
    return false;
  }

  // 9.3. Samplers.
  std::uint64_t sampler_heap_index = sampler_bindful_heap_index_;
  D3D12_CPU_DESCRIPTOR_HANDLE sampler_cpu = {};
  D3D12_GPU_DESCRIPTOR_HANDLE sampler_gpu = {};
  if (sampler_total) {
    sampler_heap_index = RequestSamplerBindfulDescriptors(
        sampler_bindful_heap_index_, partial_samplers, sampler_total, sampler_cpu, sampler_gpu);
    if (sampler_heap_index == kHeapIndexInvalid) {
      QEL_LOG_ERROR(log::gpu(), "Failed to allocate sampler descriptors");
      return false;
    }
  }

  // 9.4. A new page: the shared-memory tables, and every stage again.
  if (view_heap_index != view_bindful_heap_index_) {
    // Each variant has one real view and one null view. The tables thus have the same shape for
    // the root signature, and shared memory is never described as readable and writable in the
    // same table, which would call for two conflicting resource states.
    for (std::uint32_t variant = 0; variant < 2; ++variant) {
      D3D12_CPU_DESCRIPTOR_HANDLE srv = view_cpu, uav = view_cpu;
      uav.ptr += view_size;
      if (variant == 0) {
        shared_memory_->WriteRawSRVDescriptor(srv);
        ui::d3d12::util::CreateBufferRawUAV(device, uav, nullptr, 0);
      } else {
        ui::d3d12::util::CreateBufferRawSRV(device, srv, nullptr, 0);
        shared_memory_->WriteRawUAVDescriptor(uav);
      }
      if (rov) {
        D3D12_CPU_DESCRIPTOR_HANDLE edram = view_cpu;
        edram.ptr += 2 * std::size_t(view_size);
        render_target_cache_->WriteEdramUintPow2UAVDescriptor(edram, 2);
      }
      // The address is saved before the handles move on. With two views per table, the tables
      // start at descriptors 0 and 2 and the textures at 4; with three, they start at 0 and 3 and
      // the textures at 6.
      shared_memory_tables_gpu_[variant] = view_gpu;
      view_cpu.ptr += std::size_t(shared_memory_table_size) * view_size;
      view_gpu.ptr += std::uint64_t(shared_memory_table_size) * view_size;
    }
    // This overrides the choice made in 9.1: tables written to the earlier page cannot be used
    // along with the new one, so unchanged textures are written again too.
    for (std::uint32_t s = 0; s < 2; ++s) write_textures[s] = !textures[s]->empty();
    ClearBit(current_graphics_root_up_to_date_, kRootBindfulSharedMemoryAndEdram);
  }
  // Samplers have pages of their own, so a new view page alone does not force them to be
  // rewritten.
  if (sampler_total && sampler_heap_index != sampler_bindful_heap_index_) {
    for (std::uint32_t s = 0; s < 2; ++s) write_samplers[s] = !samplers[s]->empty();
  }

  // 9.5. Vertex stage first, then pixel.
  for (std::uint32_t s = 0; s < 2; ++s) {
    StageBindings& stage = stage_bindings_[s];
    if (write_textures[s]) {
      // Saved before the loop, which moves the handle past the stage's last view. The CPU handle
      // is where descriptors are written, and the GPU handle, moved in step with it, is what the
      // root argument needs.
      stage.textures_gpu = view_gpu;
      for (const DxbcShader::TextureBinding& binding : *textures[s]) {
        texture_cache_->WriteActiveTextureBindfulSRV(binding, view_cpu);
        view_cpu.ptr += view_size;
        view_gpu.ptr += view_size;
      }
      const auto* d3d12_shader = static_cast<const D3D12Shader*>(stage_shaders[s]);
      stage.texture_layout_uid = d3d12_shader->GetTextureBindingLayoutUserUID();
      stage.texture_keys.resize(textures[s]->size());
      texture_cache_->WriteActiveTextureSRVKeys(stage.texture_keys.data(), textures[s]->data(),
                                                textures[s]->size());
      stage.textures_written = true;
      // The unavailable value is not a parameter number, so it must not reach the shift in
      // ClearBit.
      if (texture_roots[s] != RootBindfulExtraParameterIndices::kUnavailable) {
        ClearBit(current_graphics_root_up_to_date_, texture_roots[s]);
      }
    }
    if (write_samplers[s]) {
      stage.samplers_gpu = sampler_gpu;
      // Step 7 gave this list the size of the stage's sampler bindings, so the loop fills exactly
      // the run counted for the stage.
      for (const D3D12TextureCache::SamplerParameters& parameters : stage.sampler_parameters) {
        texture_cache_->WriteSampler(parameters, sampler_cpu);
        sampler_cpu.ptr += sampler_size;
        sampler_gpu.ptr += sampler_size;
      }
      stage.samplers_written = true;
      if (sampler_roots[s] != RootBindfulExtraParameterIndices::kUnavailable) {
        ClearBit(current_graphics_root_up_to_date_, sampler_roots[s]);
      }
    }
  }
  // Stored only now because 9.4 compares the new pages with the old ones. A failed request returns
  // earlier and leaves the old indices in place.
  view_bindful_heap_index_ = view_heap_index;
  sampler_bindful_heap_index_ = sampler_heap_index;
  return true;
}

}  // namespace qel::graphics::d3d12
