#pragma once

// Render-target ownership transfers: the keys of the transfer fragment
// shaders and pipelines, the kind and layout tables that the shaders, the
// pipeline layouts and the draws share, and the generator of the fragment
// shaders (pure: it reads only the options given, so tests can build every
// key without a device).
//
// A transfer draw covers destination samples; its fragment shader finds the
// source sample holding the same EDRAM bits, converts the host value back to
// the guest's 32-bit words and those into the destination's host value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "qel/graphics/xenos.h"

namespace qel::graphics::vulkan {

enum class TransferOutputKind : std::uint32_t {
  kColor = 0,
  // Depth, and stencil where the device can export it.
  kDepth = 1,
  // One stencil bit per draw, written by the stencil state; the shader only
  // discards.
  kStencilBit = 2,
};

enum class TransferLayoutKind : std::uint32_t {
  kColorSource = 0,
  kDepthSource = 1,
  kColorSourceStencilBit = 2,
  kDepthSourceStencilBit = 3,
  kColorSourceHostDepthImage = 4,
  kColorSourceHostDepthBuffer = 5,
  kDepthSourceHostDepthImage = 6,
  kDepthSourceHostDepthBuffer = 7,
  kCount = 8,
};

enum class TransferKind : std::uint32_t {
  kColorIntoDepth = 0,
  kColorIntoColor = 1,
  kDepthIntoDepth = 2,
  kDepthIntoColor = 3,
  kColorIntoStencilBit = 4,
  kDepthIntoStencilBit = 5,
  kColorWithHostDepthIntoDepth = 6,
  kDepthWithHostDepthIntoDepth = 7,
  kColorWithHostDepthCopyIntoDepth = 8,
  kDepthWithHostDepthCopyIntoDepth = 9,
  kCount = 10,
};

struct TransferKindInfo {
  TransferOutputKind output;
  TransferLayoutKind layout;
};
inline constexpr TransferKindInfo kTransferKindInfos[std::size_t(TransferKind::kCount)] = {
    {TransferOutputKind::kDepth, TransferLayoutKind::kColorSource},
    {TransferOutputKind::kColor, TransferLayoutKind::kColorSource},
    {TransferOutputKind::kDepth, TransferLayoutKind::kDepthSource},
    {TransferOutputKind::kColor, TransferLayoutKind::kDepthSource},
    {TransferOutputKind::kStencilBit, TransferLayoutKind::kColorSourceStencilBit},
    {TransferOutputKind::kStencilBit, TransferLayoutKind::kDepthSourceStencilBit},
    {TransferOutputKind::kDepth, TransferLayoutKind::kColorSourceHostDepthImage},
    {TransferOutputKind::kDepth, TransferLayoutKind::kDepthSourceHostDepthImage},
    {TransferOutputKind::kDepth, TransferLayoutKind::kColorSourceHostDepthBuffer},
    {TransferOutputKind::kDepth, TransferLayoutKind::kDepthSourceHostDepthBuffer},
};

// Descriptor sets a layout binds. A set's index in the pipeline layout is
// the number of used bits below its own.
inline constexpr std::uint32_t kTransferUsedDescriptorSetHostDepthBuffer = 1;
inline constexpr std::uint32_t kTransferUsedDescriptorSetHostDepthImages = 2;
inline constexpr std::uint32_t kTransferUsedDescriptorSetDepthStencilImages = 4;
inline constexpr std::uint32_t kTransferUsedDescriptorSetColorImage = 8;
// Push-constant dwords; a dword's offset / 4 is the number of used bits
// below its own.
inline constexpr std::uint32_t kTransferUsedPushConstantDwordHostDepthAddress = 1;
inline constexpr std::uint32_t kTransferUsedPushConstantDwordAddress = 2;
inline constexpr std::uint32_t kTransferUsedPushConstantDwordStencilMask = 4;

struct TransferLayoutInfo {
  std::uint32_t used_descriptor_sets;
  std::uint32_t used_push_constant_dwords;
};
inline constexpr TransferLayoutInfo
    kTransferLayoutInfos[std::size_t(TransferLayoutKind::kCount)] = {
        {8, 2}, {4, 2}, {8, 6}, {4, 6}, {10, 3}, {9, 3}, {6, 3}, {5, 3},
};

// The fragment shader of a transfer; the hash-map key of the shader cache.
union TransferShaderKey {
  struct {
    std::uint32_t dest_samples : 2;  // xenos::MsaaSamples
    std::uint32_t dest_color_slot : 2;
    // xenos::ColorRenderTargetFormat or xenos::DepthRenderTargetFormat.
    std::uint32_t dest_format : 4;
    std::uint32_t source_samples : 2;
    // 0 also when there is no host-depth image.
    std::uint32_t host_depth_samples : 2;
    std::uint32_t source_format : 4;
    std::uint32_t kind : 4;  // TransferKind
    std::uint32_t : 12;
  };
  std::uint32_t key = 0;

  TransferKind transfer_kind() const { return TransferKind(kind); }
  bool operator==(const TransferShaderKey& other) const { return key == other.key; }
  struct Hasher {
    std::size_t operator()(const TransferShaderKey& value) const {
      return std::hash<std::uint32_t>()(value.key);
    }
  };
};
static_assert(sizeof(TransferShaderKey) == 4);

// A transfer pipeline: the destination's render pass key and the shader.
struct TransferPipelineKey {
  std::uint32_t render_pass = 0;  // VulkanRenderTargetCache::RenderPassKey
  TransferShaderKey shader;

  bool operator==(const TransferPipelineKey& other) const {
    return render_pass == other.render_pass && shader == other.shader;
  }
  // XXH3-64 of the 8 bytes, render pass key first.
  struct Hasher {
    std::size_t operator()(const TransferPipelineKey& value) const;
  };
};
static_assert(sizeof(TransferPipelineKey) == 8);

// What the shader generator reads of the cache and the device.
struct TransferShaderOptions {
  std::uint32_t draw_resolution_scale_x = 1;
  std::uint32_t draw_resolution_scale_y = 1;
  bool native_2x_msaa = true;
  bool sample_rate_shading = true;
  bool stencil_export = false;
  bool depth_float24_round = false;
  // k_8_8_8_8_GAMMA keeps linear values in storage of its own.
  bool gamma_separate = false;
  // Whether the transfer view of a colour format is unsigned integer.
  std::function<bool(xenos::ColorRenderTargetFormat, xenos::MsaaSamples)>
      color_transfer_is_integer;
  // Whether a 16-bit colour format's host format is a float one.
  std::function<bool(xenos::ColorRenderTargetFormat)> color16_float_like;
};

// The SPIR-V words of the fragment shader of `key`.
std::vector<std::uint32_t> BuildTransferShader(const TransferShaderOptions& options,
                                               TransferShaderKey key);

// The colour formats the transfer shaders know: the components of the
// transfer view, 64 bits per sample, the size of the output vector (1 is a
// scalar). False for other values.
struct TransferColorFormatInfo {
  std::uint32_t components;
  bool is_64bpp;
  std::uint32_t output_size;
};
bool GetTransferColorFormatInfo(std::uint32_t format, TransferColorFormatInfo& info_out);

// The host depth of a 24-bit unorm guest depth: the float that the
// transfer shaders write for it, which a host storing unorm24 depth turns
// back into `depth24` whether it rounds d * 16777215 to nearest or
// truncates it, and which roundEven(d * 16777215) in single precision
// gives back too. 0xFFFFFF is exactly 1.0.
float Unorm24ToHostDepth(std::uint32_t depth24);

}  // namespace qel::graphics::vulkan

namespace qel::graphics::vulkan {

// What the transfer pipelines of a key depend on besides the key.
struct TransferPipelineFacts {
  bool sample_rate_shading = true;
  bool native_2x_msaa = true;
  bool stencil_export = false;
  bool depth_transfer_not_equal_test = true;
};

// The state of the transfer pipelines of one key, element k for pipeline
// index k (per-sample pipelines when the device lacks sample-rate shading).
struct TransferPipelineState {
  std::uint32_t pipeline_count = 1;
  // The specialisation value and sample mask of each pipeline.
  std::array<std::uint32_t, 4> samples = {};
  std::array<std::uint32_t, 4> sample_masks = {};
  bool specialized = false;
  std::uint32_t rasterization_samples = 1;
  bool sample_shading = false;
  bool depth_test = false;
  bool depth_write = false;
  bool depth_compare_not_equal = false;
  bool stencil_test = false;
  bool stencil_bit = false;
  std::uint32_t color_attachment_count = 0;
  // The attachment written with mask RGBA; all ones when none.
  std::uint32_t color_write_attachment = UINT32_MAX;
};
TransferPipelineState DescribeTransferPipelines(const TransferPipelineFacts& facts,
                                                TransferPipelineKey key);

}  // namespace qel::graphics::vulkan
