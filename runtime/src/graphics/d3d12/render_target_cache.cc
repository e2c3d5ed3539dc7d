/*
 * Holds the GPU buffer that stands for the guest's EDRAM, with its views, the resolve pipelines
 * and the tracking of its barriers. Initialize settles the render path first, because the
 * remaining settings and objects depend on it, and a failing step runs Shutdown on whatever exists
 * by then. Afterwards TransitionEdramBuffer moves the buffer between states,
 * MarkEdramBufferModified notes shader writes, and CommitEdramBufferUAVWrites or
 * RequestPixelShaderInterlockBarrier orders them. These methods share one resource state and one
 * modification status, which lets needless UAV barriers be left out. Submission events clear the
 * status and give pool memory back.
 */
#include "graphics/d3d12/render_target_cache.h"

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "d3d12_shaders.h"
#include "graphics/d3d12/command_processor.h"
#include "qel/core/logging.h"
#include "qel/graphics/flags.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"
#include "qel/ui/d3d12/d3d12_util.h"

QEL_DEFINE_STRING(render_target_path_d3d12, "", "GPU/D3D12",
                  "D3D12 render target implementation path")
    .lifecycle(qel::cvar::Lifecycle::kInitOnly);
QEL_DEFINE_BOOL(native_stencil_value_output, true, "GPU", "Enable native stencil value output");
QEL_DEFINE_BOOL(native_stencil_value_output_d3d12_intel, false, "GPU/D3D12",
                "Native stencil value output for Intel D3D12");

namespace qel::graphics::d3d12 {

namespace {

constexpr std::uint32_t kIntelVendorId = 0x8086;

// The host formats guest render targets may use; native 2x needs them all.
constexpr DXGI_FORMAT kNative2xMsaaFormats[] = {
    DXGI_FORMAT_R16G16B16A16_FLOAT, DXGI_FORMAT_R16G16B16A16_SNORM,
    DXGI_FORMAT_R32G32_FLOAT,       DXGI_FORMAT_D32_FLOAT_S8X24_UINT,
    DXGI_FORMAT_R10G10B10A2_UNORM,  DXGI_FORMAT_R8G8B8A8_UNORM,
    DXGI_FORMAT_R16G16_FLOAT,       DXGI_FORMAT_R16G16_SNORM,
    DXGI_FORMAT_R32_FLOAT,          DXGI_FORMAT_D24_UNORM_S8_UINT,
    DXGI_FORMAT_R16G16B16A16_UINT,  DXGI_FORMAT_R32G32_UINT,
    DXGI_FORMAT_R16G16_UINT,        DXGI_FORMAT_R32_UINT,
};

// Holds both builds of one resolve shader. The sizes are in bytes, although the code pointers are
// to 32-bit words.
struct ResolveCopyShader {
  const char* name;
  const std::uint32_t* unscaled;
  std::size_t unscaled_size;
  const std::uint32_t* scaled;
  std::size_t scaled_size;
};
// Token pasting derives both array names from one stem: resolve_full_8bpp becomes
// resolve_full_8bpp_cs and resolve_full_8bpp_scaled_cs. The arrays must be visible here as arrays,
// or sizeof would measure a pointer.
#define QEL_RESOLVE_COPY_SHADER(name, shader)                                             \
  {                                                                                        \
    name, ui::d3d12::shaders::shader##_cs, sizeof(ui::d3d12::shaders::shader##_cs),        \
        ui::d3d12::shaders::shader##_scaled_cs, sizeof(ui::d3d12::shaders::shader##_scaled_cs) \
  }
// In copy shader index order.
const ResolveCopyShader kResolveCopyShaders[D3D12RenderTargetCache::kResolveCopyPipelineCount] = {
    QEL_RESOLVE_COPY_SHADER("Resolve Copy Fast 32bpp 1x/2xMSAA", resolve_fast_32bpp_1x2xmsaa),
    QEL_RESOLVE_COPY_SHADER("Resolve Copy Fast 32bpp 4xMSAA", resolve_fast_32bpp_4xmsaa),
    QEL_RESOLVE_COPY_SHADER("Resolve Copy Fast 64bpp 1x/2xMSAA", resolve_fast_64bpp_1x2xmsaa),
    QEL_RESOLVE_COPY_SHADER("Resolve Copy Fast 64bpp 4xMSAA", resolve_fast_64bpp_4xmsaa),
    QEL_RESOLVE_COPY_SHADER("Resolve Copy Full 8bpp", resolve_full_8bpp),
    QEL_RESOLVE_COPY_SHADER("Resolve Copy Full 16bpp", resolve_full_16bpp),
    QEL_RESOLVE_COPY_SHADER("Resolve Copy Full 32bpp", resolve_full_32bpp),
    QEL_RESOLVE_COPY_SHADER("Resolve Copy Full 64bpp", resolve_full_64bpp),
    QEL_RESOLVE_COPY_SHADER("Resolve Copy Full 128bpp", resolve_full_128bpp),
};
#undef QEL_RESOLVE_COPY_SHADER

// WCHAR is 16 bits on this host: names are spelled out from ASCII.
void SetDebugName(ID3D12Object* object, const char* name) {
  WCHAR wide[64];
  std::size_t i = 0;
  // Stops one short of the array so that the terminator fits, which cuts names longer than 63
  // characters.
  for (; name[i] && i + 1 < std::size(wide); ++i) wide[i] = WCHAR(name[i]);
  wide[i] = 0;
  object->SetName(wide);
}

// Takes the pointer by reference to null the caller's member, which makes a second release of the
// same member do nothing.
template <typename T>
void Release(T*& object) {
  if (object) {
    object->Release();
    object = nullptr;
  }
}

}  // namespace

D3D12RenderTargetCache::D3D12RenderTargetCache(
    const RegisterFile& register_file, const memory::Memory& memory, TraceWriter& trace_writer,
    std::uint32_t draw_resolution_scale_x, std::uint32_t draw_resolution_scale_y,
    D3D12CommandProcessor& command_processor, bool bindless_resources_used)
    : RenderTargetCache(register_file, memory, &trace_writer, draw_resolution_scale_x,
                        draw_resolution_scale_y),
      command_processor_(command_processor),
      trace_writer_(trace_writer),
      bindless_resources_used_(bindless_resources_used) {}

D3D12RenderTargetCache::~D3D12RenderTargetCache() { Shutdown(true); }

bool D3D12RenderTargetCache::Initialize() {
  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  const std::string path = QEL_FLAG(render_target_path_d3d12).get();
  // Exact, case-sensitive texts; anything else is the automatic choice,
  // which takes the interlock path on the adapters whose host render
  // targets serve the guest's formats worst.
  if (path == "rtv") {
    path_ = Path::kHostRenderTargets;
  } else {
    // The || binds tighter than the conditional, so either test selects interlock: "rov" does on
    // any adapter, and an empty text does on Intel. An empty text elsewhere gives host render
    // targets.
    path_ = path == "rov" || provider.GetAdapterVendorID() == kIntelVendorId
                ? Path::kPixelShaderInterlock
                : Path::kHostRenderTargets;
    // The device has the last word, even over an explicit "rov": without rasterizer ordered views
    // the path becomes host render targets.
    if (path_ == Path::kPixelShaderInterlock && !provider.AreRasterizerOrderedViewsSupported()) {
      path_ = Path::kHostRenderTargets;
    }
  }
  // Set ahead of the first step that can fail, so Shutdown goes on to the base's ShutdownCommon
  // after any failure below.
  initialized_ = true;

  // The guest's EDRAM, scaled like the draws; 32-bit arithmetic as the
  // shaders address it.
  edram_buffer_size_ =
      kEdramSizeBytes * draw_resolution_scale_x() * draw_resolution_scale_y();
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_BUFFER;
  // A 2x3 draw scale makes the buffer six times the unscaled size.
  desc.Width = edram_buffer_size_;
  desc.Height = 1;
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Format = DXGI_FORMAT_UNKNOWN;
  desc.SampleDesc.Count = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_ROW_MAJOR;
  // The initial state and the UAVs created below both depend on this flag.
  desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_UNORDERED_ACCESS;
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  if (FAILED(device->CreateCommittedResource(
          &heap, D3D12_HEAP_FLAG_NONE, &desc, D3D12_RESOURCE_STATE_UNORDERED_ACCESS, nullptr,
          __uuidof(ID3D12Resource), reinterpret_cast<void**>(&edram_buffer_))) ||
      !edram_buffer_) {
    edram_buffer_ = nullptr;
    QEL_LOG_ERROR(log::gpu(), "D3D12RenderTargetCache: Failed to create the EDRAM buffer");
    Shutdown();
    return false;
  }
  SetDebugName(edram_buffer_, "EDRAM Buffer");
  // Must match the state given at creation, because later barriers use this member as their
  // "before" state.
  edram_buffer_state_ = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  edram_buffer_modification_status_ = EdramBufferModificationStatus::kUnmodified;

  D3D12_DESCRIPTOR_HEAP_DESC heap_desc = {};
  heap_desc.Type = D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV;
  heap_desc.NumDescriptors = std::uint32_t(EdramBufferDescriptorIndex::kCount);
  // The heap is not shader-visible. It is a CPU-side store of finished views that WriteEdramView
  // copies from, and copy sources may not lie in a shader-visible heap.
  heap_desc.Flags = D3D12_DESCRIPTOR_HEAP_FLAG_NONE;
  if (FAILED(device->CreateDescriptorHeap(
          &heap_desc, __uuidof(ID3D12DescriptorHeap),
          reinterpret_cast<void**>(&edram_buffer_descriptor_heap_))) ||
      !edram_buffer_descriptor_heap_) {
    edram_buffer_descriptor_heap_ = nullptr;
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12RenderTargetCache: Failed to create the descriptor heap for EDRAM buffer "
                  "views");
    Shutdown();
    return false;
  }
  edram_buffer_descriptor_heap_->GetCPUDescriptorHandleForHeapStart(
      &edram_buffer_descriptor_heap_start_);
  const std::uint32_t increment = provider.GetViewDescriptorSize();
  // The distance between descriptors depends on the device, so slots are found by multiplying.
  // With an increment of 32, index 3 lies 96 bytes after the start.
  auto at = [&](EdramBufferDescriptorIndex index) {
    D3D12_CPU_DESCRIPTOR_HANDLE handle = edram_buffer_descriptor_heap_start_;
    handle.ptr += SIZE_T(std::uint32_t(index)) * increment;
    return handle;
  };
  namespace util = ui::d3d12::util;
  util::CreateBufferRawSRV(device, at(EdramBufferDescriptorIndex::kRawSRV), edram_buffer_,
                           edram_buffer_size_);
  // Raw views get the size in bytes, typed views a count of elements of 4, 8 or 16 bytes. For 4096
  // bytes the shifts give 1024, 512 and 256 elements.
  util::CreateBufferTypedSRV(device, at(EdramBufferDescriptorIndex::kR32UintSRV), edram_buffer_,
                             DXGI_FORMAT_R32_UINT, edram_buffer_size_ >> 2);
  util::CreateBufferTypedSRV(device, at(EdramBufferDescriptorIndex::kR32G32UintSRV),
                             edram_buffer_, DXGI_FORMAT_R32G32_UINT, edram_buffer_size_ >> 3);
  util::CreateBufferTypedSRV(device, at(EdramBufferDescriptorIndex::kR32G32B32A32UintSRV),
                             edram_buffer_, DXGI_FORMAT_R32G32B32A32_UINT,
                             edram_buffer_size_ >> 4);
  util::CreateBufferRawUAV(device, at(EdramBufferDescriptorIndex::kRawUAV), edram_buffer_,
                           edram_buffer_size_);
  util::CreateBufferTypedUAV(device, at(EdramBufferDescriptorIndex::kR32UintUAV), edram_buffer_,
                             DXGI_FORMAT_R32_UINT, edram_buffer_size_ >> 2);
  util::CreateBufferTypedUAV(device, at(EdramBufferDescriptorIndex::kR32G32UintUAV),
                             edram_buffer_, DXGI_FORMAT_R32G32_UINT, edram_buffer_size_ >> 3);
  util::CreateBufferTypedUAV(device, at(EdramBufferDescriptorIndex::kR32G32B32A32UintUAV),
                             edram_buffer_, DXGI_FORMAT_R32G32B32A32_UINT,
                             edram_buffer_size_ >> 4);

  // Scaled resolves compute the destination base themselves.
  const bool draw_resolution_scaled =
      draw_resolution_scale_x() > 1 || draw_resolution_scale_y() > 1;
  // Has to be set before the next call, since CreateResolveCopyRootSignature reads the member for
  // the size of its constant block.
  resolve_copy_root_constant_count_ = draw_resolution_scaled ? 4 : 5;
  resolve_copy_root_signature_ = CreateResolveCopyRootSignature();
  if (!resolve_copy_root_signature_) {
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12RenderTargetCache: Failed to create the resolve copy root signature");
    Shutdown();
    return false;
  }

  for (std::uint32_t i = 0; i < kResolveCopyPipelineCount; ++i) {
    const ResolveCopyShader& shader = kResolveCopyShaders[i];
    // The build is picked by the same condition as the root constant count, so shader and root
    // signature agree on the constants. The loop index is also the position in
    // kResolveCopyShaders, so the order of that table decides which pipeline a copy shader index
    // selects.
    resolve_copy_pipelines_[i] = ui::d3d12::util::CreateComputePipeline(
        device, draw_resolution_scaled ? shader.scaled : shader.unscaled,
        draw_resolution_scaled ? shader.scaled_size : shader.unscaled_size,
        resolve_copy_root_signature_);
    if (!resolve_copy_pipelines_[i]) {
      QEL_LOG_ERROR(log::gpu(), "D3D12RenderTargetCache: Failed to create {} resolve copy pipeline",
                    shader.name);
      Shutdown();
      return false;
    }
    SetDebugName(resolve_copy_pipelines_[i], shader.name);
  }

  // Needs the flag and the device's support, and on Intel the second flag as well. With both flags
  // at their defaults this is therefore false on Intel adapters, whatever the device reports.
  stencil_reference_output_ =
      QEL_FLAG(native_stencil_value_output) && provider.IsPSSpecifiedStencilReferenceSupported() &&
      (QEL_FLAG(native_stencil_value_output_d3d12_intel) ||
       provider.GetAdapterVendorID() != kIntelVendorId);

  // On this path the four settings are constants and the matching flags are not read. Host
  // descriptors, the transfer vertex pool and the host objects are not created either.
  if (path_ == Path::kPixelShaderInterlock) {
    gamma_render_target_as_unorm16_ = false;
    depth_float24_round_ = true;
    depth_float24_convert_in_pixel_shader_ = true;
    msaa_2x_supported_ = false;
    if (!InitializePixelShaderInterlockClears(draw_resolution_scaled)) {
      Shutdown();
      return false;
    }
  } else {
    // Comes before the 2x MSAA check, which reads this member to decide whether one more format
    // has to be tested.
    gamma_render_target_as_unorm16_ = QEL_FLAG(gamma_render_target_as_unorm16);
    depth_float24_round_ = QEL_FLAG(depth_float24_round);
    depth_float24_convert_in_pixel_shader_ = QEL_FLAG(depth_float24_convert_in_pixel_shader);
    // With the flag off the device is not queried at all, and the warning below is logged in that
    // case too.
    msaa_2x_supported_ = QEL_FLAG(native_2x_msaa) && CheckNative2xMsaa();
    if (!msaa_2x_supported_) {
      QEL_LOG_WARN(log::gpu(),
                   "2x MSAA is not supported, emulated via top-left and bottom-right samples of "
                   "4x MSAA");
    }
    if (!InitializeHostDescriptors()) {
      Shutdown();
      return false;
    }
    // CompletedSubmissionUpdated reclaims this pool by submission number. It stays null on the
    // interlock path.
    transfer_vertex_buffer_pool_ = std::make_unique<ui::d3d12::D3D12UploadBufferPool>(
        provider, kTransferVertexBufferPoolPageSize);
    if (!InitializeHostObjects()) {
      Shutdown();
      return false;
    }
  }

  // Runs after every step that can fail, when the path, the settings and the GPU objects are in
  // place.
  InitializeCommon();
  return true;
}

// Gives one answer for all formats: a single one without 2x support turns native 2x off
// everywhere, so the result does not vary from one render target to the next.
bool D3D12RenderTargetCache::CheckNative2xMsaa() const {
  ID3D12Device* device = command_processor_.GetD3D12Provider()->GetDevice();
  auto supports = [&](DXGI_FORMAT format) {
    D3D12_FEATURE_DATA_MULTISAMPLE_QUALITY_LEVELS levels = {};
    levels.Format = format;
    levels.SampleCount = 2;
    levels.Flags = D3D12_MULTISAMPLE_QUALITY_LEVELS_FLAG_NONE;
    // The query can succeed and still report zero quality levels, which means that the format has
    // no support for this sample count.
    return SUCCEEDED(device->CheckFeatureSupport(D3D12_FEATURE_MULTISAMPLE_QUALITY_LEVELS,
                                                 &levels, sizeof(levels))) &&
           levels.NumQualityLevels != 0;
  };
  for (DXGI_FORMAT format : kNative2xMsaaFormats) {
    if (!supports(format)) return false;
  }
  // The 16-bit unorm format is missing from the list because it matters only when gamma targets
  // use it. Without that setting, passing the list is enough.
  return !gamma_render_target_as_unorm16_ || supports(DXGI_FORMAT_R16G16B16A16_UNORM);
}

// Parameter 0 holds the constants, 1 the destination UAV table and 2 the source SRV table. Code
// that binds a resolve copy must use these indices.
ID3D12RootSignature* D3D12RenderTargetCache::CreateResolveCopyRootSignature() {
  namespace util = ui::d3d12::util;
  // The tables point at these local ranges, so the ranges must stay alive until the root signature
  // has been created.
  const D3D12_DESCRIPTOR_RANGE dest = util::OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 0);
  const D3D12_DESCRIPTOR_RANGE source =
      util::OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0);
  const D3D12_ROOT_PARAMETER parameters[] = {
      util::RootConstants(0, resolve_copy_root_constant_count_, D3D12_SHADER_VISIBILITY_ALL),
      util::RootTable(&dest, D3D12_SHADER_VISIBILITY_ALL),
      util::RootTable(&source, D3D12_SHADER_VISIBILITY_ALL)};
  D3D12_ROOT_SIGNATURE_DESC desc = {};
  // Has to equal the length of the parameter array, as does the count of 2 in the clear signature.
  desc.NumParameters = 3;
  desc.pParameters = parameters;
  desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_NONE;
  return util::CreateRootSignature(*command_processor_.GetD3D12Provider(), desc);
}

// Creates one root signature and two pipelines that share it, for 32 and 64 bits per pixel. There
// is no source table as in the resolve copy, only four constants and a UAV. On failure the objects
// already made stay in their members, and Initialize releases them through Shutdown.
bool D3D12RenderTargetCache::InitializePixelShaderInterlockClears(bool draw_resolution_scaled) {
  ID3D12Device* device = command_processor_.GetD3D12Provider()->GetDevice();
  const D3D12_DESCRIPTOR_RANGE range =
      ui::d3d12::util::OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 0);
  const D3D12_ROOT_PARAMETER parameters[] = {
      ui::d3d12::util::RootConstants(0, 4, D3D12_SHADER_VISIBILITY_ALL),
      ui::d3d12::util::RootTable(&range, D3D12_SHADER_VISIBILITY_ALL)};
  D3D12_ROOT_SIGNATURE_DESC desc = {};
  desc.NumParameters = 2;
  desc.pParameters = parameters;
  resolve_rov_clear_root_signature_ =
      ui::d3d12::util::CreateRootSignature(*command_processor_.GetD3D12Provider(), desc);
  if (!resolve_rov_clear_root_signature_) {
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12RenderTargetCache: Failed to create the resolve EDRAM buffer clear root "
                  "signature");
    return false;
  }
  namespace shaders = ui::d3d12::shaders;
  resolve_rov_clear_32bpp_pipeline_ =
      draw_resolution_scaled
          ? ui::d3d12::util::CreateComputePipeline(device, shaders::resolve_clear_32bpp_scaled_cs,
                                                   sizeof(shaders::resolve_clear_32bpp_scaled_cs),
                                                   resolve_rov_clear_root_signature_)
          : ui::d3d12::util::CreateComputePipeline(device, shaders::resolve_clear_32bpp_cs,
                                                   sizeof(shaders::resolve_clear_32bpp_cs),
                                                   resolve_rov_clear_root_signature_);
  if (!resolve_rov_clear_32bpp_pipeline_) {
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12RenderTargetCache: Failed to create the 32bpp resolve EDRAM buffer clear "
                  "pipeline");
    return false;
  }
  SetDebugName(resolve_rov_clear_32bpp_pipeline_, "Resolve Clear 32bpp");
  resolve_rov_clear_64bpp_pipeline_ =
      draw_resolution_scaled
          ? ui::d3d12::util::CreateComputePipeline(device, shaders::resolve_clear_64bpp_scaled_cs,
                                                   sizeof(shaders::resolve_clear_64bpp_scaled_cs),
                                                   resolve_rov_clear_root_signature_)
          : ui::d3d12::util::CreateComputePipeline(device, shaders::resolve_clear_64bpp_cs,
                                                   sizeof(shaders::resolve_clear_64bpp_cs),
                                                   resolve_rov_clear_root_signature_);
  if (!resolve_rov_clear_64bpp_pipeline_) {
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12RenderTargetCache: Failed to create the 64bpp resolve EDRAM buffer clear "
                  "pipeline");
    return false;
  }
  SetDebugName(resolve_rov_clear_64bpp_pipeline_, "Resolve Clear 64bpp");
  return true;
}

// Can run after a partial Initialize and more than once, because each released member is nulled.
// The scalar members go back to starting values, so a later Initialize does not see old state.
void D3D12RenderTargetCache::Shutdown(bool from_destructor) {
  Release(resolve_rov_clear_64bpp_pipeline_);
  Release(resolve_rov_clear_32bpp_pipeline_);
  Release(resolve_rov_clear_root_signature_);
  ShutdownHostObjects();
  ShutdownHostDescriptors();
  are_current_command_list_render_targets_valid_ = false;
  // These entries are only cleared, not released.
  std::fill(std::begin(current_command_list_render_targets_),
            std::end(current_command_list_render_targets_), nullptr);
  for (ID3D12PipelineState*& pipeline : resolve_copy_pipelines_) Release(pipeline);
  Release(resolve_copy_root_signature_);
  resolve_copy_root_constant_count_ = 0;
  edram_snapshot_restore_pool_.reset();
  Release(edram_snapshot_download_buffer_);
  Release(edram_buffer_descriptor_heap_);
  edram_buffer_descriptor_heap_start_ = {};
  Release(edram_buffer_);
  edram_buffer_size_ = 0;
  edram_buffer_state_ = D3D12_RESOURCE_STATE_UNORDERED_ACCESS;
  edram_buffer_modification_status_ = EdramBufferModificationStatus::kUnmodified;
  // Lets ShutdownCommon run at most once for each Initialize, for instance when the destructor
  // follows an explicit Shutdown. From the destructor it is left out.
  if (!initialized_) return;
  initialized_ = false;
  if (!from_destructor) ShutdownCommon();
}

// Copies a finished view into the caller's descriptor slot instead of creating a new one. Without
// the heap, before Initialize or after Shutdown, the slot keeps its old content.
void D3D12RenderTargetCache::WriteEdramView(D3D12_CPU_DESCRIPTOR_HANDLE handle,
                                            EdramBufferDescriptorIndex index) {
  if (!edram_buffer_descriptor_heap_) return;
  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  D3D12_CPU_DESCRIPTOR_HANDLE source = edram_buffer_descriptor_heap_start_;
  source.ptr += SIZE_T(std::uint32_t(index)) * provider.GetViewDescriptorSize();
  provider.GetDevice()->CopyDescriptorsSimple(1, handle, source,
                                              D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV);
}

void D3D12RenderTargetCache::WriteEdramRawSRVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) {
  WriteEdramView(handle, EdramBufferDescriptorIndex::kRawSRV);
}

void D3D12RenderTargetCache::WriteEdramRawUAVDescriptor(D3D12_CPU_DESCRIPTOR_HANDLE handle) {
  WriteEdramView(handle, EdramBufferDescriptorIndex::kRawUAV);
}

void D3D12RenderTargetCache::WriteEdramUintPow2SRVDescriptor(
    D3D12_CPU_DESCRIPTOR_HANDLE handle, std::uint32_t element_size_bytes_pow2) {
  if (element_size_bytes_pow2 < 2 || element_size_bytes_pow2 > 4) return;
  // Exponents 2, 3 and 4 map to indices 1, 2 and 3, so the R32, R32G32 and R32G32B32A32 SRVs must
  // keep those places in the enum. Other exponents return above and leave the slot unwritten.
  WriteEdramView(handle, EdramBufferDescriptorIndex(element_size_bytes_pow2 - 1));
}

void D3D12RenderTargetCache::WriteEdramUintPow2UAVDescriptor(
    D3D12_CPU_DESCRIPTOR_HANDLE handle, std::uint32_t element_size_bytes_pow2) {
  if (element_size_bytes_pow2 < 2 || element_size_bytes_pow2 > 4) return;
  // The UAVs follow the same pattern four places later: exponents 2, 3 and 4 give indices 5, 6 and
  // 7. Reordering the enum would break both mappings without a compile error.
  WriteEdramView(handle, EdramBufferDescriptorIndex(element_size_bytes_pow2 + 3));
}

void D3D12RenderTargetCache::TransitionEdramBuffer(D3D12_RESOURCE_STATES new_state) {
  // A pushed transition also orders the earlier UAV writes, so nothing is left pending for a
  // separate UAV barrier.
  if (edram_buffer_ &&
      command_processor_.PushTransitionBarrier(edram_buffer_, edram_buffer_state_, new_state)) {
    edram_buffer_modification_status_ = EdramBufferModificationStatus::kUnmodified;
  }
  // Recorded even if no barrier was pushed, so the member follows the latest request.
  edram_buffer_state_ = new_state;
}

// Places a barrier if the pending status is at least as high as the one asked for. A lower status
// stays pending, so the enum's order is part of this contract.
void D3D12RenderTargetCache::CommitEdramBufferUAVWrites(
    EdramBufferModificationStatus commit_status) {
  if (edram_buffer_modification_status_ < commit_status) return;
  // A UAV barrier concerns only writes made in the unordered access state. In another state the
  // status is cleared without one.
  if (edram_buffer_ && edram_buffer_state_ == D3D12_RESOURCE_STATE_UNORDERED_ACCESS) {
    command_processor_.PushUAVBarrier(edram_buffer_);
  }
  edram_buffer_modification_status_ = EdramBufferModificationStatus::kUnmodified;
  // Tells the base that earlier EDRAM writes are now ordered, so its interlock tracking can start
  // afresh.
  PixelShaderInterlockFullEdramBarrierPlaced();
}

void D3D12RenderTargetCache::MarkEdramBufferModified(
    EdramBufferModificationStatus modification_status) {
  // Shaders can write the buffer through a UAV only in this state, so a mark in another state has
  // nothing to track.
  if (edram_buffer_state_ != D3D12_RESOURCE_STATE_UNORDERED_ACCESS) return;
  // The maximum keeps the strongest pending status: a weaker mark after a stronger one must not
  // lower it, or a later commit could skip its barrier.
  edram_buffer_modification_status_ =
      std::max(edram_buffer_modification_status_, modification_status);
}

void D3D12RenderTargetCache::RequestPixelShaderInterlockBarrier() {
  // Unlike CommitEdramBufferUAVWrites, this takes no threshold: any pending modification gets the
  // barrier, and none means there is nothing to order.
  if (edram_buffer_modification_status_ == EdramBufferModificationStatus::kUnmodified) return;
  if (edram_buffer_ && edram_buffer_state_ == D3D12_RESOURCE_STATE_UNORDERED_ACCESS) {
    command_processor_.PushUAVBarrier(edram_buffer_);
  }
  edram_buffer_modification_status_ = EdramBufferModificationStatus::kUnmodified;
  PixelShaderInterlockFullEdramBarrierPlaced();
}

void D3D12RenderTargetCache::CompletedSubmissionUpdated() {
  const std::uint64_t completed = command_processor_.GetCompletedSubmission();
  // Both pools are optional, so each is tested. The submission number passed here tells the pool
  // which pages the GPU has finished reading.
  if (edram_snapshot_restore_pool_) edram_snapshot_restore_pool_->Reclaim(completed);
  if (transfer_vertex_buffer_pool_) transfer_vertex_buffer_pool_->Reclaim(completed);
}

void D3D12RenderTargetCache::BeginSubmission() {
  // A new command list starts with no render targets bound, so the remembered bindings no longer
  // hold and must be set again.
  are_current_command_list_render_targets_valid_ = false;
  // Executing a command list orders every earlier write; no barrier needed.
  if (edram_buffer_modification_status_ != EdramBufferModificationStatus::kUnmodified) {
    edram_buffer_modification_status_ = EdramBufferModificationStatus::kUnmodified;
    // The base is told only if writes were pending, just as if a barrier had been placed.
    PixelShaderInterlockFullEdramBarrierPlaced();
  }
}

}  // namespace qel::graphics::d3d12
