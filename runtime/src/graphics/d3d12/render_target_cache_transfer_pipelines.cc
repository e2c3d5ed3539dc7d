// The pipelines of render-target ownership transfers: made on the first
// request for a key from its generated pixel shader and the fixed vertex
// shader, and cached, failures included, until the cache shuts down.

#include <algorithm>
#include <climits>
#include <string>

#include "d3d12_shaders.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel/core/logging.h"
#include "qel/graphics/flags.h"
#include "qel/graphics/xenos.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::graphics::d3d12 {

namespace {

// Sample counts for the log messages, indexed by the sample field of a key. The fourth entry keeps
// a raw value of 3 within the table.
constexpr std::uint32_t kSamples[] = {1, 2, 4, 4};

// Tells which family of format names the source format belongs to, since color and depth formats
// are separate enumerations sharing one key field. The mode that reads color together with host
// depth counts as color.
bool ModeReadsColorSource(TransferMode mode) {
  return mode == TransferMode::kColorToDepth || mode == TransferMode::kColorToColor ||
         mode == TransferMode::kColorToStencilBit || mode == TransferMode::kColorHostDepthToDepth;
}

// Describes a failed key in readable terms. Root signature indices from 5 up select the message
// with the host depth source, so this limit has to follow the order used by
// GetTransferRootSignatureIndex.
void LogTransferPipelineFailure(TransferShaderKey key, std::uint32_t root_signature) {
  const TransferMode mode = key.transfer_mode();
  const char* source_name =
      ModeReadsColorSource(mode)
          ? xenos::GetColorRenderTargetFormatName(xenos::ColorRenderTargetFormat(key.source_format))
          : xenos::GetDepthRenderTargetFormatName(
                xenos::DepthRenderTargetFormat(key.source_format));
  const char* dest_name =
      kTransferModes[key.mode].output == TransferOutput::kColor
          ? xenos::GetColorRenderTargetFormatName(xenos::ColorRenderTargetFormat(key.dest_format))
          : xenos::GetDepthRenderTargetFormatName(xenos::DepthRenderTargetFormat(key.dest_format));
  if (root_signature >= 5) {
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12RenderTargetCache: Failed to create a render target ownership transfer "
                  "pipeline for {}-sample {} + {}-sample host depth{} -> {}-sample {} for mode {}",
                  kSamples[key.source_msaa_samples], source_name,
                  kSamples[key.host_depth_msaa_samples], key.host_depth_is_dest_copy ? " copy" : "",
                  kSamples[key.dest_msaa_samples], dest_name, std::uint32_t(key.mode));
  } else {
    QEL_LOG_ERROR(log::gpu(),
                  "D3D12RenderTargetCache: Failed to create a render target ownership transfer "
                  "pipeline for {}-sample {} -> {}-sample {} for mode {}",
                  kSamples[key.source_msaa_samples], source_name, kSamples[key.dest_msaa_samples],
                  dest_name, std::uint32_t(key.mode));
  }
}

}  // namespace

// Gathers the settings that shape the generated shader and parts of the pipeline state. They are
// not part of the cache key, so they must stay the same while pipelines are cached, or old entries
// would no longer match.
TransferShaderOptions D3D12RenderTargetCache::GetTransferShaderOptions() const {
  TransferShaderOptions options;
  options.draw_resolution_scale_x = draw_resolution_scale_x();
  options.draw_resolution_scale_y = draw_resolution_scale_y();
  options.stencil_reference_output = stencil_reference_output_;
  options.depth_float24_round = depth_float24_round_;
  options.depth_float24_convert_in_pixel_shader = depth_float24_convert_in_pixel_shader_;
  options.native_2x_msaa = msaa_2x_supported_;
  options.gamma_render_target_as_unorm16 = gamma_render_target_as_unorm16_;
  return options;
}

// Returns a pointer into the cache: to eight pipelines, one per stencil bit, for the stencil-bit
// output, and to a single pipeline otherwise. Null means that creation failed, now or on an
// earlier request. The cache keeps ownership, so callers must not release the pipelines or keep
// the pointer past ShutdownTransferPipelines.
ID3D12PipelineState* const* D3D12RenderTargetCache::GetOrCreateTransferPipelines(
    TransferShaderKey key) {
  const bool stencil_bit = key.mode < kTransferModeCount &&
                           kTransferModes[key.mode].output == TransferOutput::kStencilBit;
  if (stencil_bit) {
    auto found = transfer_stencil_bit_pipelines_.find(key);
    if (found != transfer_stencil_bit_pipelines_.end()) {
      // A failed entry has all eight pointers null, so looking at the first is enough. Failures
      // are found here as well, which avoids building and logging the same one for every transfer.
      return found->second[0] ? found->second.data() : nullptr;
    }
  } else {
    auto found = transfer_pipelines_.find(key);
    if (found != transfer_pipelines_.end()) {
      return found->second ? &found->second : nullptr;
    }
  }

  const TransferShaderOptions options = GetTransferShaderOptions();
  // The words go into a member buffer that the description below points to, so it must not be
  // refilled before the pipelines are created. A failed build does not return here: the creation
  // step refuses it, which puts the failure through the usual logging and caching.
  const bool shader_built = BuildTransferPixelShader(options, key, transfer_shader_words_);
  const std::uint32_t root_signature_index =
      key.mode < kTransferModeCount
          ? GetTransferRootSignatureIndex(key, options.stencil_reference_output)
          : 0;
  ID3D12RootSignature* root_signature = transfer_root_signature(root_signature_index);
  ID3D12Device* device = command_processor_.GetD3D12Provider()->GetDevice();

  // Starts from zeros, so depth, stencil, blending and the target formats are off unless the
  // output case below sets them.
  D3D12_GRAPHICS_PIPELINE_STATE_DESC desc = {};
  desc.pRootSignature = root_signature;
  namespace shaders = ui::d3d12::shaders;
  desc.VS.pShaderBytecode = shaders::render_target_transfer_vs;
  desc.VS.BytecodeLength = sizeof(shaders::render_target_transfer_vs);
  desc.PS.pShaderBytecode = transfer_shader_words_.data();
  desc.PS.BytecodeLength = transfer_shader_words_.size() * sizeof(std::uint32_t);
  static const D3D12_INPUT_ELEMENT_DESC kInputElement = {
      "POSITION", 0, DXGI_FORMAT_R32G32_FLOAT, 0, 0, D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA, 0};
  desc.InputLayout.pInputElementDescs = &kInputElement;
  desc.InputLayout.NumElements = 1;
  desc.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  desc.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  // Without culling, the winding of the transfer geometry does not matter.
  desc.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
  desc.RasterizerState.DepthClipEnable = TRUE;
  if (key.dest_msaa_samples == std::uint32_t(xenos::MsaaSamples::k2X) && !msaa_2x_supported_) {
    // Emulated two-sample targets: samples 0 and 3 of four.
    desc.SampleDesc.Count = 4;
    desc.SampleMask = 0b1001;
  } else {
    // The field is a power of two exponent, capped at four samples: 0 gives 1, 1 gives 2, and both
    // 2 and 3 give 4.
    desc.SampleDesc.Count = 1u << std::min(key.dest_msaa_samples, 2u);
    desc.SampleMask = UINT_MAX;
  }
  const TransferOutput output =
      key.mode < kTransferModeCount ? kTransferModes[key.mode].output : TransferOutput::kColor;
  // With the flag set, the depth test passes only where the new depth differs, so equal depths are
  // not written again. Otherwise all samples pass and are written.
  const bool not_equal = QEL_FLAG(depth_transfer_not_equal_test);
  switch (output) {
    case TransferOutput::kColor:
      desc.NumRenderTargets = 1;
      desc.RTVFormats[0] =
          GetColorOwnershipTransferDXGIFormat(xenos::ColorRenderTargetFormat(key.dest_format));
      desc.BlendState.RenderTarget[0].RenderTargetWriteMask = D3D12_COLOR_WRITE_ENABLE_ALL;
      break;
    case TransferOutput::kDepth:
      desc.DSVFormat = GetDepthDSVDXGIFormat(xenos::DepthRenderTargetFormat(key.dest_format));
      desc.DepthStencilState.DepthEnable = TRUE;
      desc.DepthStencilState.DepthWriteMask = D3D12_DEPTH_WRITE_MASK_ALL;
      desc.DepthStencilState.DepthFunc =
          not_equal ? D3D12_COMPARISON_FUNC_NOT_EQUAL : D3D12_COMPARISON_FUNC_ALWAYS;
      // The shader supplies the stencil reference itself, so depth and all eight stencil bits are
      // transferred in one draw. The comparison always passes, and so the read mask can be zero.
      if (options.stencil_reference_output) {
        desc.DepthStencilState.StencilEnable = TRUE;
        desc.DepthStencilState.StencilReadMask = 0;
        desc.DepthStencilState.StencilWriteMask = 0xFF;
        D3D12_DEPTH_STENCILOP_DESC face = {};
        face.StencilFailOp = D3D12_STENCIL_OP_KEEP;
        // With the not-equal test, failing means that the depth is already right, but the stencil
        // may still differ and must be replaced. With the always-passing test this case does not
        // arise.
        face.StencilDepthFailOp = not_equal ? D3D12_STENCIL_OP_REPLACE : D3D12_STENCIL_OP_KEEP;
        face.StencilPassOp = D3D12_STENCIL_OP_REPLACE;
        face.StencilFunc = D3D12_COMPARISON_FUNC_ALWAYS;
        desc.DepthStencilState.FrontFace = face;
        desc.DepthStencilState.BackFace = face;
      }
      break;
    // Depth testing stays disabled, so the pass operation applies to every covered sample and
    // writes the stencil reference through the write mask. That mask is left for the creation
    // loop, where it differs from pipeline to pipeline.
    case TransferOutput::kStencilBit: {
      desc.DSVFormat = GetDepthDSVDXGIFormat(xenos::DepthRenderTargetFormat(key.dest_format));
      desc.DepthStencilState.StencilEnable = TRUE;
      desc.DepthStencilState.StencilReadMask = 0;
      D3D12_DEPTH_STENCILOP_DESC face = {};
      face.StencilFailOp = D3D12_STENCIL_OP_KEEP;
      face.StencilDepthFailOp = D3D12_STENCIL_OP_KEEP;
      face.StencilPassOp = D3D12_STENCIL_OP_REPLACE;
      face.StencilFunc = D3D12_COMPARISON_FUNC_ALWAYS;
      desc.DepthStencilState.FrontFace = face;
      desc.DepthStencilState.BackFace = face;
      break;
    }
  }

  // Captures the description by reference, so a change made to it between calls affects the next
  // pipeline. On failure the output is null, which is also how the cache marks a failed entry.
  auto create = [&](ID3D12PipelineState*& made) {
    made = nullptr;
    if (!shader_built || !root_signature || !device) return false;
    if (FAILED(device->CreateGraphicsPipelineState(&desc, __uuidof(ID3D12PipelineState),
                                                   reinterpret_cast<void**>(&made))) ||
        !made) {
      made = nullptr;
      return false;
    }
    return true;
  };

  if (stencil_bit) {
    // The entry is inserted before creation, so it stays in the cache whatever happens next.
    std::array<ID3D12PipelineState*, 8>& entry = transfer_stencil_bit_pipelines_[key];
    entry.fill(nullptr);
    for (std::uint32_t bit = 0; bit < 8; ++bit) {
      // Limits each pipeline to its own bit: bit 3, for example, gets the mask 0x08 and leaves the
      // other seven bits of the stencil alone.
      desc.DepthStencilState.StencilWriteMask = UINT8(1u << bit);
      if (!create(entry[bit])) {
        // A partial set is of no use, as some stencil bits would not be transferred. The pipelines
        // already made are released, and all the pointers are cleared so that the lookup above
        // sees a failure.
        for (std::uint32_t i = 0; i < bit; ++i) {
          entry[i]->Release();
        }
        entry.fill(nullptr);
        LogTransferPipelineFailure(key, root_signature_index);
        return nullptr;
      }
    }
    return entry.data();
  }
  ID3D12PipelineState* pipeline = nullptr;
  // The returned value is not needed, because the pointer is null after a failure. It is stored
  // either way, so the failure is remembered.
  create(pipeline);
  ID3D12PipelineState*& entry = transfer_pipelines_[key];
  entry = pipeline;
  if (!entry) {
    LogTransferPipelineFailure(key, root_signature_index);
    return nullptr;
  }
  return &entry;
}

// Releases what the cache owns and empties both maps, so that a later request would build its
// pipeline again. The null checks are needed because failed keys remain in the maps. Direct3D 12
// does not keep pipelines alive for submitted work, so the GPU must have finished using them.
void D3D12RenderTargetCache::ShutdownTransferPipelines() {
  for (auto& [key, pipelines] : transfer_stencil_bit_pipelines_) {
    for (ID3D12PipelineState* pipeline : pipelines) {
      if (pipeline) pipeline->Release();
    }
  }
  transfer_stencil_bit_pipelines_.clear();
  for (auto& [key, pipeline] : transfer_pipelines_) {
    if (pipeline) pipeline->Release();
  }
  transfer_pipelines_.clear();
}

}  // namespace qel::graphics::d3d12
