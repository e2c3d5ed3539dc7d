#pragma once

// Render-target ownership transfers on Direct3D 12: the key of a transfer
// pixel shader, the modes and root signatures the shaders and draws share,
// and the generator of one key's shader container. The generator is pure
// (it reads only the options given), so every key can be built and checked
// without a device.
//
// A transfer draw covers destination samples; its pixel shader finds the
// source sample holding the same EDRAM bits, turns the host value back into
// the guest's 32-bit words and those into the destination's host value.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qel::graphics::d3d12 {

enum class TransferOutput : std::uint32_t {
  kColor = 0,
  kDepth = 1,
  // One stencil bit per draw, written by the stencil state; the shader only
  // discards.
  kStencilBit = 2,
};

enum class TransferMode : std::uint32_t {
  kColorToDepth = 0,
  kColorToColor = 1,
  kDepthToDepth = 2,
  kDepthToColor = 3,
  kColorToStencilBit = 4,
  kDepthToStencilBit = 5,
  kColorHostDepthToDepth = 6,
  kDepthHostDepthToDepth = 7,
};
inline constexpr std::uint32_t kTransferModeCount = 8;

struct TransferModeInfo {
  TransferOutput output;
  // The transfer root signature without and with stencil-reference output.
  std::uint32_t root_signature_no_stencil_ref;
  std::uint32_t root_signature_with_stencil_ref;
};
inline constexpr TransferModeInfo kTransferModes[kTransferModeCount] = {
    {TransferOutput::kDepth, 0, 0},      {TransferOutput::kColor, 0, 0},
    {TransferOutput::kDepth, 1, 2},      {TransferOutput::kColor, 2, 2},
    {TransferOutput::kStencilBit, 3, 3}, {TransferOutput::kStencilBit, 4, 4},
    {TransferOutput::kDepth, 5, 5},      {TransferOutput::kDepth, 6, 7},
};

// Root parameter bits of the transfer root signatures (the order of
// D3D12RenderTargetCache::TransferUsedRootParameter).
inline constexpr std::uint32_t kTransferUsedStencilMaskConstant = 1u << 0;
inline constexpr std::uint32_t kTransferUsedColorSRV = 1u << 1;
inline constexpr std::uint32_t kTransferUsedDepthSRV = 1u << 2;
inline constexpr std::uint32_t kTransferUsedStencilSRV = 1u << 3;
inline constexpr std::uint32_t kTransferUsedAddressConstant = 1u << 4;
inline constexpr std::uint32_t kTransferUsedHostDepthSRV = 1u << 5;
inline constexpr std::uint32_t kTransferUsedHostDepthAddressConstant = 1u << 6;
inline constexpr std::uint32_t kTransferRootSignatureParameters[8] = {0x12, 0x14, 0x1C, 0x13,
                                                                      0x19, 0x72, 0x74, 0x7C};

// The pixel shader of a transfer; the hash-map key of the pipeline caches.
union TransferShaderKey {
  struct {
    std::uint32_t dest_msaa_samples : 2;  // xenos::MsaaSamples
    // xenos::ColorRenderTargetFormat or xenos::DepthRenderTargetFormat.
    std::uint32_t dest_format : 4;
    std::uint32_t source_msaa_samples : 2;
    // 0 also when there is none or it is the destination itself.
    std::uint32_t host_depth_msaa_samples : 2;
    std::uint32_t source_format : 4;
    // The host depth is the destination's own, stored in the EDRAM buffer.
    std::uint32_t host_depth_is_dest_copy : 1;
    std::uint32_t mode : 3;  // TransferMode
    std::uint32_t : 14;
  };
  std::uint32_t key = 0;

  TransferMode transfer_mode() const { return TransferMode(mode); }
  bool operator==(const TransferShaderKey& other) const { return key == other.key; }
  struct Hasher {
    std::size_t operator()(const TransferShaderKey& value) const {
      return std::hash<std::uint32_t>()(value.key);
    }
  };
};
static_assert(sizeof(TransferShaderKey) == 4);

// What the generator reads of the render-target cache.
struct TransferShaderOptions {
  std::uint32_t draw_resolution_scale_x = 1;
  std::uint32_t draw_resolution_scale_y = 1;
  bool stencil_reference_output = false;
  bool depth_float24_round = false;
  bool depth_float24_convert_in_pixel_shader = false;
  bool native_2x_msaa = true;
  // k_8_8_8_8_GAMMA is stored in a 16-bit unorm host format holding linear
  // values; otherwise its 8-bit host target holds the gamma-encoded bytes.
  bool gamma_render_target_as_unorm16 = false;
};

// The transfer root signature a key's shader binds.
std::uint32_t GetTransferRootSignatureIndex(TransferShaderKey key, bool stencil_reference_output);

// Whether the key names a mode, formats and sample counts that a transfer
// can have.
bool IsTransferShaderKeyValid(TransferShaderKey key);

// Whether the container of `key` writes SV_StencilRef.
bool TransferShaderWritesStencilReference(const TransferShaderOptions& options,
                                          TransferShaderKey key);

// Writes the whole container (resource definitions, signatures, program,
// feature flags when the stencil reference is written, statistics and the
// checksum) of the pixel shader of `key` into `words`, reusing its storage.
// False, with `words` emptied, for an invalid key.
bool BuildTransferPixelShader(const TransferShaderOptions& options, TransferShaderKey key,
                              std::vector<std::uint32_t>& words);

// The host depth of a 24-bit unorm guest depth, bit for bit the float the
// transfer shaders write for it: a host storing unorm24 depth turns it back
// into `depth24` whether it rounds d * 16777215 to nearest or truncates it,
// and roundEven(d * 16777215) in single precision gives it back too.
// 0xFFFFFF is exactly 1.0.
float Unorm24ToHostDepth(std::uint32_t depth24);

}  // namespace qel::graphics::d3d12
