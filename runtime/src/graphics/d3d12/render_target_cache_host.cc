// Host render targets of the Direct3D 12 render-target cache: the host
// formats of the guest's colour and depth formats, the textures and views
// of a render-target key, the descriptor pools and null RTVs behind them,
// and binding the draw's render targets to the command list.

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "d3d12_shaders.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel/ui/d3d12/d3d12_upload_buffer_pool.h"
#include "qel/ui/d3d12/d3d12_util.h"

namespace qel::graphics::d3d12 {

using xenos::ColorRenderTargetFormat;
using xenos::DepthRenderTargetFormat;

namespace {

using ui::d3d12::util::OneDescriptorRange;
using ui::d3d12::util::RootConstants;
using ui::d3d12::util::RootTable;

// Takes the pointer by reference so it can be nulled once the COM reference is dropped. A second
// call, or a call for an object that was never made, then does nothing, and the shutdown code can
// run over arrays that are only partly filled.
template <typename T>
void Release(T*& object) {
  if (object) {
    object->Release();
    object = nullptr;
  }
}

// Widens the name one char at a time, so only ASCII comes through right: a multi-byte UTF-8
// character would become several unrelated wide characters.
void SetAsciiName(ID3D12Object* object, const std::string& name) {
  // WCHAR is 16 bits on this host.
  std::vector<WCHAR> wide(name.begin(), name.end());
  // SetName reads up to a terminating zero, which the copied range does not include.
  wide.push_back(0);
  object->SetName(wide.data());
}

}  // namespace

// Takes a reference of its own on the resource, apart from the one the caller holds, and takes
// over the descriptors by move. resource_state must be the state the texture is really in, because
// the first transition barrier uses it as its starting state.
D3D12RenderTargetCache::D3D12RenderTarget::D3D12RenderTarget(
    RenderTargetKey key, ID3D12Resource* resource, Descriptor&& descriptor_draw,
    Descriptor&& descriptor_transfer_separate, Descriptor&& descriptor_srv,
    Descriptor&& descriptor_srv_stencil, D3D12_RESOURCE_STATES resource_state)
    : RenderTarget(key),
      resource_(resource),
      descriptor_draw_(std::move(descriptor_draw)),
      descriptor_transfer_separate_(std::move(descriptor_transfer_separate)),
      descriptor_srv_(std::move(descriptor_srv)),
      descriptor_srv_stencil_(std::move(descriptor_srv_stencil)),
      resource_state_(resource_state) {
  resource_->AddRef();
}

// Balances the AddRef in the constructor. Direct3D 12 does not keep a resource alive for the
// command lists that use it, so a target may be destroyed only after the GPU has finished with it.
D3D12RenderTargetCache::D3D12RenderTarget::~D3D12RenderTarget() { resource_->Release(); }

// Picks the format the texture itself is created with; the draw and transfer getters pick views
// that must be castable from it. For k_16_16_FLOAT the three are R16G16_TYPELESS here,
// R16G16_FLOAT for drawing and R16G16_UINT for transfers. DXGI_FORMAT_UNKNOWN makes
// CreateRenderTarget log an error and return null.
DXGI_FORMAT D3D12RenderTargetCache::GetColorResourceDXGIFormat(
    ColorRenderTargetFormat format) const {
  switch (format) {
    case ColorRenderTargetFormat::k_8_8_8_8:
      return DXGI_FORMAT_R8G8B8A8_UNORM;
    // The flag is consulted only here. The draw and transfer getters fall back to this function
    // for gamma targets, so texture and views agree on 8 or 16 bits per channel.
    case ColorRenderTargetFormat::k_8_8_8_8_GAMMA:
      return gamma_render_target_as_unorm16_ ? DXGI_FORMAT_R16G16B16A16_UNORM
                                             : DXGI_FORMAT_R8G8B8A8_UNORM;
    case ColorRenderTargetFormat::k_2_10_10_10:
    case ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10:
      return DXGI_FORMAT_R10G10B10A2_UNORM;
    // Standard DXGI has no format with 10-bit float colour and 2-bit alpha, so all four channels
    // are widened to float16. A host pixel takes 64 bits where the guest's takes 32.
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT:
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16:
      return DXGI_FORMAT_R16G16B16A16_FLOAT;
    // Typeless where transfers read the bits as integers: snorm16 and
    // float16 values must survive a copy bit for bit.
    case ColorRenderTargetFormat::k_16_16:
    case ColorRenderTargetFormat::k_16_16_FLOAT:
      return DXGI_FORMAT_R16G16_TYPELESS;
    case ColorRenderTargetFormat::k_16_16_16_16:
    case ColorRenderTargetFormat::k_16_16_16_16_FLOAT:
      return DXGI_FORMAT_R16G16B16A16_TYPELESS;
    case ColorRenderTargetFormat::k_32_FLOAT:
      return DXGI_FORMAT_R32_TYPELESS;
    case ColorRenderTargetFormat::k_32_32_FLOAT:
      return DXGI_FORMAT_R32G32_TYPELESS;
    default:
      return DXGI_FORMAT_UNKNOWN;
  }
}

// Gives the typed format for the view that draws write through, since a render target view needs a
// concrete type even when its resource is typeless. CreateRenderTarget also uses it for the
// optimized clear value, which may not be typeless either.
DXGI_FORMAT D3D12RenderTargetCache::GetColorDrawDXGIFormat(ColorRenderTargetFormat format) const {
  switch (format) {
    case ColorRenderTargetFormat::k_16_16:
      return DXGI_FORMAT_R16G16_SNORM;
    case ColorRenderTargetFormat::k_16_16_16_16:
      return DXGI_FORMAT_R16G16B16A16_SNORM;
    case ColorRenderTargetFormat::k_16_16_FLOAT:
      return DXGI_FORMAT_R16G16_FLOAT;
    case ColorRenderTargetFormat::k_16_16_16_16_FLOAT:
      return DXGI_FORMAT_R16G16B16A16_FLOAT;
    case ColorRenderTargetFormat::k_32_FLOAT:
      return DXGI_FORMAT_R32_FLOAT;
    case ColorRenderTargetFormat::k_32_32_FLOAT:
      return DXGI_FORMAT_R32G32_FLOAT;
    // The remaining formats have typed resources, so the same format serves for the view. A format
    // made typeless in GetColorResourceDXGIFormat needs its own case here and in the transfer
    // getter, or the view would be typeless.
    default:
      return GetColorResourceDXGIFormat(format);
  }
}

// Gives the format in which transfers read and write a target. Integers are needed where going
// through a number would lose bits: as snorm16, both 0x8000 and 0x8001 read as -1.0, so one would
// come back as the other, while R16G16_UINT keeps them apart. is_integer_out may be null when the
// caller needs only the format.
DXGI_FORMAT D3D12RenderTargetCache::GetColorOwnershipTransferDXGIFormat(
    ColorRenderTargetFormat format, bool* is_integer_out) const {
  DXGI_FORMAT transfer_format;
  bool is_integer = true;
  switch (format) {
    case ColorRenderTargetFormat::k_16_16:
    case ColorRenderTargetFormat::k_16_16_FLOAT:
      transfer_format = DXGI_FORMAT_R16G16_UINT;
      break;
    case ColorRenderTargetFormat::k_16_16_16_16:
    case ColorRenderTargetFormat::k_16_16_16_16_FLOAT:
      transfer_format = DXGI_FORMAT_R16G16B16A16_UINT;
      break;
    case ColorRenderTargetFormat::k_32_FLOAT:
      transfer_format = DXGI_FORMAT_R32_UINT;
      break;
    case ColorRenderTargetFormat::k_32_32_FLOAT:
      transfer_format = DXGI_FORMAT_R32G32_UINT;
      break;
    // These formats are transferred as ordinary unorm or float values in the resource's own
    // format. That equals the draw format, so such targets need no second view. An unknown format
    // also lands here and comes back as DXGI_FORMAT_UNKNOWN with is_integer false.
    default:
      transfer_format = GetColorResourceDXGIFormat(format);
      is_integer = false;
      break;
  }
  if (is_integer_out) *is_integer_out = is_integer;
  return transfer_format;
}

// The formats are typeless so that one texture can carry a depth-stencil view and two shader
// views, one for depth and one for stencil. DXGI has no 24-bit float depth, so kD24FS8 is kept in
// 32-bit float, which can hold every 20e4 value exactly but takes 64 bits per pixel with its
// stencil.
DXGI_FORMAT D3D12RenderTargetCache::GetDepthResourceDXGIFormat(DepthRenderTargetFormat format) {
  switch (format) {
    case DepthRenderTargetFormat::kD24S8:
      return DXGI_FORMAT_R24G8_TYPELESS;
    case DepthRenderTargetFormat::kD24FS8:
      return DXGI_FORMAT_R32G8X24_TYPELESS;
    default:
      return DXGI_FORMAT_UNKNOWN;
  }
}

DXGI_FORMAT D3D12RenderTargetCache::GetDepthDSVDXGIFormat(DepthRenderTargetFormat format) {
  switch (format) {
    case DepthRenderTargetFormat::kD24S8:
      return DXGI_FORMAT_D24_UNORM_S8_UINT;
    case DepthRenderTargetFormat::kD24FS8:
      return DXGI_FORMAT_D32_FLOAT_S8X24_UINT;
    default:
      return DXGI_FORMAT_UNKNOWN;
  }
}

// Selects the depth plane for reading. The format must belong to the same typeless family as
// GetDepthResourceDXGIFormat returns, or the view cannot be created on that resource.
DXGI_FORMAT D3D12RenderTargetCache::GetDepthSRVDepthDXGIFormat(DepthRenderTargetFormat format) {
  switch (format) {
    case DepthRenderTargetFormat::kD24S8:
      return DXGI_FORMAT_R24_UNORM_X8_TYPELESS;
    case DepthRenderTargetFormat::kD24FS8:
      return DXGI_FORMAT_R32_FLOAT_X8X24_TYPELESS;
    default:
      return DXGI_FORMAT_UNKNOWN;
  }
}

// Selects the stencil plane. In both formats the stencil value is in the green component, with red
// unused, so a shader has to read the second component of this view.
DXGI_FORMAT D3D12RenderTargetCache::GetDepthSRVStencilDXGIFormat(DepthRenderTargetFormat format) {
  switch (format) {
    case DepthRenderTargetFormat::kD24S8:
      return DXGI_FORMAT_X24_TYPELESS_G8_UINT;
    case DepthRenderTargetFormat::kD24FS8:
      return DXGI_FORMAT_X32_TYPELESS_G8X24_UINT;
    default:
      return DXGI_FORMAT_UNKNOWN;
  }
}

// For kD24S8 the answer is false whatever the flag says, because its host format stores depth in
// the same 24-bit unorm form.
bool D3D12RenderTargetCache::IsHostDepthEncodingDifferent(DepthRenderTargetFormat format) const {
  // 20e4 depth kept as 32-bit float differs from what a unorm24 target of
  // the same tiles holds, unless the pixel shader converts it.
  return format == DepthRenderTargetFormat::kD24FS8 && !depth_float24_convert_in_pixel_shader_;
}

// Makes the three CPU descriptor pools, whose presence is also how CreateRenderTarget knows that
// host render targets are in use, and the two null RTVs that fill gaps between bound colour
// targets. If a null RTV can't be allocated the result is false, and the pools stay set until
// ShutdownHostDescriptors resets them.
bool D3D12RenderTargetCache::InitializeHostDescriptors() {
  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  descriptor_pool_color_ = std::make_shared<ui::d3d12::D3D12CpuDescriptorPool>(
      provider, D3D12_DESCRIPTOR_HEAP_TYPE_RTV, kDescriptorPoolPageSizeLog2);
  descriptor_pool_depth_ = std::make_shared<ui::d3d12::D3D12CpuDescriptorPool>(
      provider, D3D12_DESCRIPTOR_HEAP_TYPE_DSV, kDescriptorPoolPageSizeLog2);
  descriptor_pool_view_ = std::make_shared<ui::d3d12::D3D12CpuDescriptorPool>(
      provider, D3D12_DESCRIPTOR_HEAP_TYPE_CBV_SRV_UAV, kDescriptorPoolPageSizeLog2);
  // The pool logs its own failure.
  null_rtv_descriptor_ss_ = descriptor_pool_color_->AllocateDescriptor();
  null_rtv_descriptor_ms_ = descriptor_pool_color_->AllocateDescriptor();
  if (null_rtv_descriptor_ss_.empty() || null_rtv_descriptor_ms_.empty()) return false;
  ID3D12Device* device = provider.GetDevice();
  D3D12_RENDER_TARGET_VIEW_DESC null_rtv = {};
  // With no resource to take a format or dimension from, a null view must state both. Writes
  // through it are discarded.
  null_rtv.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  null_rtv.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2D;
  device->CreateRenderTargetView(nullptr, &null_rtv, null_rtv_descriptor_ss_.GetHandle());
  // A second null view is needed because the targets bound together must agree in sample count,
  // and a single-sampled view can't stand between multisampled ones.
  null_rtv.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2DMS;
  device->CreateRenderTargetView(nullptr, &null_rtv, null_rtv_descriptor_ms_.GetHandle());
  return true;
}

void D3D12RenderTargetCache::ShutdownHostDescriptors() {
  // The null RTVs go back before their pool; render targets still alive
  // keep the pools they took descriptors from.
  null_rtv_descriptor_ms_ = Descriptor();
  null_rtv_descriptor_ss_ = Descriptor();
  descriptor_pool_view_.reset();
  descriptor_pool_depth_.reset();
  descriptor_pool_color_.reset();
}

// Creates the fixed root signatures and pipelines for storing host depth, transferring ownership,
// dumping and clearing. The first failure is logged and returns false, leaving what was already
// made in the members; ShutdownHostObjects skips null pointers, so it can release such a partial
// set.
bool D3D12RenderTargetCache::InitializeHostObjects() {
  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  constexpr D3D12_SHADER_VISIBILITY kAll = D3D12_SHADER_VISIBILITY_ALL;
  constexpr D3D12_SHADER_VISIBILITY kPixel = D3D12_SHADER_VISIBILITY_PIXEL;
  {
    const D3D12_DESCRIPTOR_RANGE srv = OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0);
    const D3D12_DESCRIPTOR_RANGE uav = OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 0);
    // Root parameters are set by their position in this array, so the code that records the
    // dispatch depends on the order: 0 is two constants at b0, 1 the source texture at t0, 2 the
    // destination at u0.
    const D3D12_ROOT_PARAMETER parameters[] = {RootConstants(0, 2, kAll), RootTable(&srv, kAll),
                                               RootTable(&uav, kAll)};
    D3D12_ROOT_SIGNATURE_DESC desc = {};
    desc.NumParameters = UINT(std::size(parameters));
    desc.pParameters = parameters;
    host_depth_store_root_signature_ = ui::d3d12::util::CreateRootSignature(provider, desc);
    if (!host_depth_store_root_signature_) {
      QEL_LOG_ERROR(log::gpu(),
                    "D3D12RenderTargetCache: Failed to create the host depth storing root "
                    "signature");
      return false;
    }
    namespace shaders = ui::d3d12::shaders;
    struct Store {
      const std::uint32_t* bytecode;
      std::size_t size;
    };
    // The order matters: the index is the base-2 logarithm of the sample count, so entries 0, 1
    // and 2 serve 1, 2 and 4 samples, and the messages and names below derive the count as 1 << i.
    const Store stores[] = {
        {shaders::host_depth_store_1xmsaa_cs, sizeof(shaders::host_depth_store_1xmsaa_cs)},
        {shaders::host_depth_store_2xmsaa_cs, sizeof(shaders::host_depth_store_2xmsaa_cs)},
        {shaders::host_depth_store_4xmsaa_cs, sizeof(shaders::host_depth_store_4xmsaa_cs)},
    };
    for (std::uint32_t i = 0; i < 3; ++i) {
      host_depth_store_pipelines_[i] = ui::d3d12::util::CreateComputePipeline(
          provider.GetDevice(), stores[i].bytecode, stores[i].size,
          host_depth_store_root_signature_);
      if (!host_depth_store_pipelines_[i]) {
        QEL_LOG_ERROR(log::gpu(),
                      "D3D12RenderTargetCache: Failed to create the {}-sample host depth storing "
                      "pipeline",
                      1u << i);
        return false;
      }
      SetAsciiName(host_depth_store_pipelines_[i],
                   "Host Depth Store " + std::to_string(1u << i) + "xMSAA");
    }
  }

  // Builds one root signature per entry of kTransferUsedRootParameters, a mask of the parameters
  // that kind of transfer needs. Set bits are packed into consecutive root indices while shader
  // registers stay fixed. With bits 1 and 2 set, colour gets index 0 and t0, depth index 1 and t1;
  // with bit 2 alone, depth moves to index 0 but stays at t1. Code that sets these parameters must
  // count the lower set bits in the same way.
  for (std::uint32_t i = 0; i < kTransferRootSignatureCount; ++i) {
    const std::uint32_t used = kTransferUsedRootParameters[i];
    D3D12_DESCRIPTOR_RANGE ranges[7];
    D3D12_ROOT_PARAMETER parameters[7];
    UINT count = 0;
    for (std::uint32_t bit = 0; bit < 7; ++bit) {
      if (!(used & (1u << bit))) continue;
      switch (TransferUsedRootParameter(bit)) {
        case kTransferUsedRootParameterStencilMaskConstant:
          parameters[count] = RootConstants(0, 1, kPixel);
          break;
        case kTransferUsedRootParameterAddressConstant:
          parameters[count] = RootConstants(1, 1, kPixel);
          break;
        case kTransferUsedRootParameterHostDepthAddressConstant:
          parameters[count] = RootConstants(2, 1, kPixel);
          break;
        default: {
          // Colour t0, depth t1, stencil t2, host depth t3.
          const std::uint32_t shader_register =
              bit == kTransferUsedRootParameterHostDepthSRV ? 3 : bit - 1;
          ranges[count] = OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, shader_register);
          // The parameter keeps the address of the range, not a copy, so ranges is a fixed array
          // declared outside the bit loop and lives until the signature has been created.
          parameters[count] = RootTable(&ranges[count], kPixel);
          break;
        }
      }
      ++count;
    }
    D3D12_ROOT_SIGNATURE_DESC desc = {};
    desc.NumParameters = count;
    desc.pParameters = parameters;
    // Transfers draw from a vertex buffer, and a pipeline with an input layout can't be created
    // against a root signature that lacks this flag.
    desc.Flags = D3D12_ROOT_SIGNATURE_FLAG_ALLOW_INPUT_ASSEMBLER_INPUT_LAYOUT;
    transfer_root_signatures_[i] = ui::d3d12::util::CreateRootSignature(provider, desc);
    if (!transfer_root_signatures_[i]) {
      QEL_LOG_ERROR(log::gpu(),
                    "D3D12RenderTargetCache: Failed to create the render target ownership "
                    "transfer root signature {:X}",
                    used);
      return false;
    }
  }

  {
    const D3D12_DESCRIPTOR_RANGE srv_0 = OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 0);
    const D3D12_DESCRIPTOR_RANGE srv_1 = OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_SRV, 1);
    const D3D12_DESCRIPTOR_RANGE uav = OneDescriptorRange(D3D12_DESCRIPTOR_RANGE_TYPE_UAV, 0);
    const D3D12_ROOT_PARAMETER color[] = {RootConstants(0, 1, kAll), RootTable(&srv_0, kAll),
                                          RootConstants(1, 1, kAll), RootTable(&uav, kAll)};
    D3D12_ROOT_SIGNATURE_DESC desc = {};
    desc.NumParameters = UINT(std::size(color));
    desc.pParameters = color;
    dump_root_signature_color_ = ui::d3d12::util::CreateRootSignature(provider, desc);
    if (!dump_root_signature_color_) {
      QEL_LOG_ERROR(log::gpu(),
                    "D3D12RenderTargetCache: Failed to create the color render target dumping "
                    "root signature");
      return false;
    }
    // The second texture sits at index 2, which pushes the b1 constant and the UAV from indices 2
    // and 3 in the colour signature to 3 and 4 here. Code that sets them must know which of the
    // two signatures is bound.
    const D3D12_ROOT_PARAMETER depth[] = {RootConstants(0, 1, kAll), RootTable(&srv_0, kAll),
                                          RootTable(&srv_1, kAll), RootConstants(1, 1, kAll),
                                          RootTable(&uav, kAll)};
    desc.NumParameters = UINT(std::size(depth));
    desc.pParameters = depth;
    dump_root_signature_depth_ = ui::d3d12::util::CreateRootSignature(provider, desc);
    if (!dump_root_signature_depth_) {
      QEL_LOG_ERROR(log::gpu(),
                    "D3D12RenderTargetCache: Failed to create the depth render target dumping "
                    "root signature");
      return false;
    }
  }

  {
    // Two 32-bit constants are enough for the widest target cleared this way, k_32_32_FLOAT, with
    // one raw value per channel.
    const D3D12_ROOT_PARAMETER parameters[] = {RootConstants(0, 2, kPixel)};
    D3D12_ROOT_SIGNATURE_DESC desc = {};
    desc.NumParameters = 1;
    desc.pParameters = parameters;
    uint32_rtv_clear_root_signature_ = ui::d3d12::util::CreateRootSignature(provider, desc);
    if (!uint32_rtv_clear_root_signature_) {
      QEL_LOG_ERROR(log::gpu(),
                    "D3D12RenderTargetCache: Failed to create the k_32_FLOAT / k_32_32_FLOAT "
                    "render target clearing root signature");
      return false;
    }
  }
  namespace shaders = ui::d3d12::shaders;
  // One description is reused for all six clear pipelines, and only the RTV format, sample count
  // and sample mask change between them. Zero initialization leaves depth testing, blending and
  // the input layout off, so no vertex buffer is needed.
  D3D12_GRAPHICS_PIPELINE_STATE_DESC pipeline = {};
  pipeline.pRootSignature = uint32_rtv_clear_root_signature_;
  pipeline.VS.pShaderBytecode = shaders::render_target_clear_vs;
  pipeline.VS.BytecodeLength = sizeof(shaders::render_target_clear_vs);
  pipeline.PS.pShaderBytecode = shaders::render_target_clear_ps;
  pipeline.PS.BytecodeLength = sizeof(shaders::render_target_clear_ps);
  pipeline.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
  pipeline.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  pipeline.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  pipeline.RasterizerState.DepthClipEnable = TRUE;
  pipeline.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  pipeline.NumRenderTargets = 1;
  const ColorRenderTargetFormat formats[] = {ColorRenderTargetFormat::k_32_FLOAT,
                                             ColorRenderTargetFormat::k_32_32_FLOAT};
  for (std::uint32_t i = 0; i < 2; ++i) {
    // The clear goes through the UINT view so that the guest's exact bits are stored.
    // ClearRenderTargetView takes its colour as floats, which can't carry every 32-bit integer:
    // 16777217 would become 16777216.
    pipeline.RTVFormats[0] = GetColorOwnershipTransferDXGIFormat(formats[i]);
    for (std::uint32_t samples_log2 = 0; samples_log2 < 3; ++samples_log2) {
      const std::uint32_t samples = 1u << samples_log2;
      // Without native two-sample targets, samples 0 and 3 of four.
      if (samples == 2 && !msaa_2x_supported_) {
        pipeline.SampleDesc.Count = 4;
        // Bits 0 and 3 let the clear write only the two samples that hold guest data, leaving
        // samples 1 and 2 alone. The pipeline is still stored and named as the two-sample one.
        pipeline.SampleMask = 0b1001;
      } else {
        pipeline.SampleDesc.Count = samples;
        // The mask must be set again here because the description is shared: the four-sample pass
        // follows the two-sample one, and with 0b1001 left over it would clear only half of its
        // samples.
        pipeline.SampleMask = UINT_MAX;
      }
      ID3D12PipelineState*& made = uint32_rtv_clear_pipelines_[i][samples_log2];
      if (FAILED(provider.GetDevice()->CreateGraphicsPipelineState(
              &pipeline, __uuidof(ID3D12PipelineState), reinterpret_cast<void**>(&made))) ||
          !made) {
        // Keeps the member null after a failure, so that ShutdownHostObjects does not call Release
        // through a pointer that was never given an object.
        made = nullptr;
        QEL_LOG_ERROR(log::gpu(),
                      "D3D12RenderTargetCache: Failed to create the {} {}-sample render target "
                      "clearing pipeline",
                      xenos::GetColorRenderTargetFormatName(formats[i]), samples);
        return false;
      }
      SetAsciiName(made, std::string("Resolve Clear ") +
                             xenos::GetColorRenderTargetFormatName(formats[i]) + " " +
                             std::to_string(samples) + "xMSAA");
    }
  }
  return true;
}

// Releases pipelines ahead of the root signatures they were created with, roughly in reverse order
// of creation. The GPU must be done with all of them, as command lists hold no references to them.
void D3D12RenderTargetCache::ShutdownHostObjects() {
  ShutdownTransferPipelines();
  ShutdownDumpPipelines();
  for (auto& format_pipelines : uint32_rtv_clear_pipelines_) {
    for (ID3D12PipelineState*& pipeline : format_pipelines) Release(pipeline);
  }
  Release(uint32_rtv_clear_root_signature_);
  Release(dump_root_signature_depth_);
  Release(dump_root_signature_color_);
  for (ID3D12RootSignature*& signature : transfer_root_signatures_) Release(signature);
  transfer_vertex_buffer_pool_.reset();
  for (ID3D12PipelineState*& pipeline : host_depth_store_pipelines_) Release(pipeline);
  Release(host_depth_store_root_signature_);
}

// Creates the texture for a key together with the views that drawing, transfers and shader reads
// need. It returns a new object, or null when the host path is off, the format is unknown, the
// size is zero, or a resource or descriptor can't be had.
RenderTargetCache::RenderTarget* D3D12RenderTargetCache::CreateRenderTarget(RenderTargetKey key) {
  if (!descriptor_pool_color_ || !descriptor_pool_depth_ || !descriptor_pool_view_) {
    // Only the host path has host render targets.
    return nullptr;
  }
  const xenos::MsaaSamples msaa_samples = xenos::MsaaSamples(key.msaa_samples);
  D3D12_RESOURCE_DESC desc = {};
  desc.Dimension = D3D12_RESOURCE_DIMENSION_TEXTURE2D;
  // Only four samples halve a tile's width; two-sample rows are stacked.
  desc.Width = std::uint64_t(key.pitch_tiles_at_32bpp) *
               (msaa_samples >= xenos::MsaaSamples::k4X ? 40 : 80) * draw_resolution_scale_x();
  desc.Height = GetRenderTargetHeight(key.pitch_tiles_at_32bpp, msaa_samples) *
                draw_resolution_scale_y();
  desc.DepthOrArraySize = 1;
  desc.MipLevels = 1;
  desc.Layout = D3D12_TEXTURE_LAYOUT_UNKNOWN;
  // The same field holds either a depth or a colour format. Both casts are made up front, but only
  // the one that matches is_depth means anything.
  const auto depth_format = DepthRenderTargetFormat(key.resource_format);
  const auto color_format = ColorRenderTargetFormat(key.resource_format);
  desc.Format = key.is_depth ? GetDepthResourceDXGIFormat(depth_format)
                             : GetColorResourceDXGIFormat(color_format);
  if (desc.Format == DXGI_FORMAT_UNKNOWN) {
    QEL_LOG_ERROR(log::gpu(), "D3D12RenderTargetCache: Unknown {} render target format {}",
                  key.is_depth ? "depth" : "color", std::uint32_t(key.resource_format));
    return nullptr;
  }
  if (!desc.Width || !desc.Height) return nullptr;
  // Without native two-sample targets, samples 0 and 3 of four stand in.
  if (msaa_samples == xenos::MsaaSamples::k2X && !msaa_2x_supported_) {
    desc.SampleDesc.Count = 4;
  } else {
    // The key holds the logarithm of the sample count: 0, 1 and 2 give 1, 2 and 4 samples. The
    // clamp turns a value of 3 into 4 samples, not 8.
    desc.SampleDesc.Count = UINT(1) << std::min(std::uint32_t(key.msaa_samples), 2u);
  }
  desc.SampleDesc.Quality = 0;
  const bool multisampled = desc.SampleDesc.Count > 1;
  D3D12_CLEAR_VALUE clear_value = {};
  // The state is both the one the texture is created in and the one given to D3D12RenderTarget, so
  // that tracking starts out matching the real resource.
  D3D12_RESOURCE_STATES state;
  if (key.is_depth) {
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_DEPTH_STENCIL;
    state = D3D12_RESOURCE_STATE_DEPTH_WRITE;
    clear_value.Format = GetDepthDSVDXGIFormat(depth_format);
    // The clears the guest makes most: the far plane of each depth mode
    // (20e4 depth is usually reversed).
    clear_value.DepthStencil.Depth =
        depth_format == DepthRenderTargetFormat::kD24FS8 ? 0.0f : 1.0f;
    clear_value.DepthStencil.Stencil = 0;
  } else {
    desc.Flags = D3D12_RESOURCE_FLAG_ALLOW_RENDER_TARGET;
    state = D3D12_RESOURCE_STATE_RENDER_TARGET;
    // The colour stays at zero from the initialization above, so clears to zero are the ones the
    // driver can speed up. Other clear colours still work, only more slowly.
    clear_value.Format = GetColorDrawDXGIFormat(color_format);
  }
  const ui::d3d12::D3D12Provider& provider = *command_processor_.GetD3D12Provider();
  ID3D12Device* device = provider.GetDevice();
  D3D12_HEAP_PROPERTIES heap = {};
  heap.Type = D3D12_HEAP_TYPE_DEFAULT;
  ID3D12Resource* resource = nullptr;
  if (FAILED(device->CreateCommittedResource(&heap, D3D12_HEAP_FLAG_NONE, &desc, state,
                                             &clear_value, __uuidof(ID3D12Resource),
                                             reinterpret_cast<void**>(&resource))) ||
      !resource) {
    return nullptr;
  }
  SetAsciiName(resource, key.GetDebugName());
  // Every return below drops the local reference; a render target holds its
  // own.
  struct LocalReference {
    ID3D12Resource* resource;
    // On success the count goes from 1 to 2 in the D3D12RenderTarget constructor and back to 1
    // here. On an early return it goes from 1 to 0 and the texture is destroyed.
    ~LocalReference() { resource->Release(); }
  } local_reference{resource};

  Descriptor descriptor_draw = key.is_depth ? descriptor_pool_depth_->AllocateDescriptor()
                                            : descriptor_pool_color_->AllocateDescriptor();
  Descriptor descriptor_srv = descriptor_pool_view_->AllocateDescriptor();
  if (descriptor_draw.empty() || descriptor_srv.empty()) return nullptr;
  Descriptor descriptor_transfer_separate;
  Descriptor descriptor_srv_stencil;
  D3D12_SHADER_RESOURCE_VIEW_DESC srv = {};
  srv.Shader4ComponentMapping = D3D12_DEFAULT_SHADER_4_COMPONENT_MAPPING;
  if (multisampled) {
    srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2DMS;
  } else {
    srv.ViewDimension = D3D12_SRV_DIMENSION_TEXTURE2D;
    srv.Texture2D.MostDetailedMip = 0;
    srv.Texture2D.MipLevels = 1;
  }
  if (key.is_depth) {
    descriptor_srv_stencil = descriptor_pool_view_->AllocateDescriptor();
    if (descriptor_srv_stencil.empty()) return nullptr;
    D3D12_DEPTH_STENCIL_VIEW_DESC dsv = {};
    dsv.Format = GetDepthDSVDXGIFormat(depth_format);
    dsv.ViewDimension =
        multisampled ? D3D12_DSV_DIMENSION_TEXTURE2DMS : D3D12_DSV_DIMENSION_TEXTURE2D;
    dsv.Flags = D3D12_DSV_FLAG_NONE;
    device->CreateDepthStencilView(resource, &dsv, descriptor_draw.GetHandle());
    srv.Format = GetDepthSRVStencilDXGIFormat(depth_format);
    // The stencil is plane 1 and depth plane 0 of the same texture. A multisampled view has no
    // plane field and shares its storage with Texture2D in a union, so there the format alone
    // selects the plane and this field must not be written.
    if (!multisampled) srv.Texture2D.PlaneSlice = 1;
    device->CreateShaderResourceView(resource, &srv, descriptor_srv_stencil.GetHandle());
    srv.Format = GetDepthSRVDepthDXGIFormat(depth_format);
    // The description is reused from the stencil view, so the plane has to be put back to depth.
    if (!multisampled) srv.Texture2D.PlaneSlice = 0;
    device->CreateShaderResourceView(resource, &srv, descriptor_srv.GetHandle());
  } else {
    D3D12_RENDER_TARGET_VIEW_DESC rtv = {};
    rtv.Format = GetColorDrawDXGIFormat(color_format);
    if (multisampled) {
      rtv.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2DMS;
    } else {
      rtv.ViewDimension = D3D12_RTV_DIMENSION_TEXTURE2D;
      rtv.Texture2D.MipSlice = 0;
      rtv.Texture2D.PlaneSlice = 0;
    }
    device->CreateRenderTargetView(resource, &rtv, descriptor_draw.GetHandle());
    const DXGI_FORMAT transfer_format = GetColorOwnershipTransferDXGIFormat(color_format);
    // A second RTV is made only where the bits must be written as integers. For k_16_16, SNORM and
    // UINT differ, so it is allocated; for k_8_8_8_8 both are R8G8B8A8_UNORM, the descriptor stays
    // empty, and transfers have to use the draw view instead.
    if (transfer_format != rtv.Format) {
      descriptor_transfer_separate = descriptor_pool_color_->AllocateDescriptor();
      if (descriptor_transfer_separate.empty()) return nullptr;
      rtv.Format = transfer_format;
      device->CreateRenderTargetView(resource, &rtv, descriptor_transfer_separate.GetHandle());
    }
    // Shaders therefore see integers for the formats that GetColorOwnershipTransferDXGIFormat
    // reports as integer, and must declare the texture to match.
    srv.Format = transfer_format;
    device->CreateShaderResourceView(resource, &srv, descriptor_srv.GetHandle());
  }
  return new D3D12RenderTarget(key, resource, std::move(descriptor_draw),
                               std::move(descriptor_transfer_separate), std::move(descriptor_srv),
                               std::move(descriptor_srv_stencil), state);
}

// Forgets the binding before the base class frees the targets, which makes the next
// SetCommandListRenderTargets record its command even if the pointers happen to compare equal.
void D3D12RenderTargetCache::ClearCache() {
  // The targets bound may be destroyed here, and a new one may later take
  // the same address: the remembered binding cannot be trusted past this.
  are_current_command_list_render_targets_valid_ = false;
  std::fill(std::begin(current_command_list_render_targets_),
            std::end(current_command_list_render_targets_), nullptr);
  RenderTargetCache::ClearCache();
}

bool D3D12RenderTargetCache::Update(bool is_rasterization_done,
                                    std::uint32_t normalized_depth_control,
                                    std::uint32_t normalized_color_mask,
                                    const Shader& vertex_shader) {
  // The base class works out which targets the draw uses and which tiles change owner. The
  // last_update results read below are taken only after it succeeds; on failure nothing is
  // recorded here.
  if (!RenderTargetCache::Update(is_rasterization_done, normalized_depth_control,
                                 normalized_color_mask, vertex_shader)) {
    return false;
  }
  // On this path the pixel shader writes the EDRAM buffer itself, so there are no targets to bind.
  // Earlier unordered writes are committed before the buffer is marked as modified by the coming
  // draw.
  if (path_ == Path::kPixelShaderInterlock) {
    TransitionEdramBuffer(D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
    CommitEdramBufferUAVWrites(EdramBufferModificationStatus::kAsUnordered);
    MarkEdramBufferModified(EdramBufferModificationStatus::kAsROV);
    return true;
  }
  // Targets taking over tiles get their contents from the old owners first.
  RenderTarget* const* bound = last_update_render_targets();
  PerformTransfersAndResolveClears(kSlotCount, bound, last_update_transfers(), nullptr, nullptr);
  // Binding comes after the transfers because they render into targets too, and the command list
  // must end up with the ones the guest's draw needs.
  SetCommandListRenderTargets(bound);
  return true;
}

// Moves the draw's targets into their writable states and binds them, skipping the bind when the
// same set is already current. Slot 0 is depth and the later slots are colour. The barriers come
// before that check, since a target that stayed bound may have been put in another state for
// reading in the meantime.
void D3D12RenderTargetCache::SetCommandListRenderTargets(RenderTarget* const* render_targets) {
  for (std::uint32_t i = 0; i < kSlotCount; ++i) {
    if (!render_targets[i]) continue;
    auto& render_target = *static_cast<D3D12RenderTarget*>(render_targets[i]);
    const D3D12_RESOURCE_STATES state =
        i ? D3D12_RESOURCE_STATE_RENDER_TARGET : D3D12_RESOURCE_STATE_DEPTH_WRITE;
    command_processor_.PushTransitionBarrier(render_target.resource(),
                                             render_target.SetResourceState(state), state);
  }
  if (are_current_command_list_render_targets_valid_ &&
      std::equal(render_targets, render_targets + kSlotCount,
                 current_command_list_render_targets_)) {
    return;
  }
  std::copy(render_targets, render_targets + kSlotCount, current_command_list_render_targets_);
  // The flag stays false until the command has been written, so the early return below can't leave
  // a remembered binding that was never recorded.
  are_current_command_list_render_targets_valid_ = false;

  DeferredCommandList::OMSetRenderTargetsArguments arguments = {};
  // The bound array can't have holes, so a gap before a used colour target is filled with null
  // RTVs. With colours 0 and 2 in use, j = 0 fills entry 0, j = 1 is skipped, and j = 2 first puts
  // a null view in entry 1 and then its own in entry 2, for a count of 3. Unused slots after the
  // last target are left out, and a depth-only draw has a count of 0.
  for (std::uint32_t j = 0; j + 1 < kSlotCount; ++j) {
    const auto* render_target = static_cast<const D3D12RenderTarget*>(render_targets[1 + j]);
    if (!render_target) continue;
    // The null view follows the sample count of the target after the gap. Any nonzero value means
    // multisampled, including two samples emulated with four.
    const Descriptor& null_rtv = render_target->key().msaa_samples != 0
                                     ? null_rtv_descriptor_ms_
                                     : null_rtv_descriptor_ss_;
    while (arguments.render_target_count < j) {
      // Host render targets exist only with the null RTVs made.
      if (null_rtv.empty()) return;
      arguments.render_targets[arguments.render_target_count++] = null_rtv.GetHandle().ptr;
    }
    // Only the handle is stored in the deferred command, so the descriptor must remain allocated
    // and unchanged until that command is replayed into the real command list.
    arguments.render_targets[arguments.render_target_count++] =
        render_target->descriptor_draw().GetHandle().ptr;
  }
  // Without a depth target the zero-initialized arguments already say that no depth-stencil view
  // is bound.
  if (const auto* depth = static_cast<const D3D12RenderTarget*>(render_targets[0])) {
    arguments.depth_stencil = 1;
    arguments.depth_stencil_view = depth->descriptor_draw().GetHandle().ptr;
  }
  *static_cast<DeferredCommandList::OMSetRenderTargetsArguments*>(
      command_processor_.GetDeferredCommandList().WriteCommand(
          DeferredCommandList::Command::kOMSetRenderTargets, sizeof(arguments))) = arguments;
  // From here on an identical set is skipped. Code that binds other targets to the command list
  // must clear this flag, or the next draw with the remembered set would render into the wrong
  // ones.
  are_current_command_list_render_targets_valid_ = true;
}

}  // namespace qel::graphics::d3d12
