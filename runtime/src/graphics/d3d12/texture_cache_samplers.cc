// Samplers of the Direct3D 12 texture cache: guest sampler state of a
// shader's sampler binding and its fetch constant packed into 32 bits, and
// the Direct3D 12 sampler of such a value.

#include <algorithm>
#include <cstring>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/texture_cache.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/texture_util.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::graphics::d3d12 {

namespace {

// Turns guest sampler state into a host sampler in two separate steps. GetSamplerParameters copies
// the binding's fetch constant out of the registers, lets the shader's own filters take
// precedence, and packs the outcome into a SamplerParameters value. WriteSampler later expands
// such a value into a sampler description and creates the sampler at the given descriptor handle,
// without looking at the registers again. Whatever the host sampler depends on must therefore be
// in the packed value. Clamp modes pass through NormalizeClampMode before packing and through
// AddressModeOf when the sampler is written.
D3D12_TEXTURE_ADDRESS_MODE AddressModeOf(std::uint32_t clamp_mode) {
  switch (clamp_mode) {
    case 0:
      return D3D12_TEXTURE_ADDRESS_MODE_WRAP;
    case 1:
      return D3D12_TEXTURE_ADDRESS_MODE_MIRROR;
    case 2:
    case 4:
      return D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    case 6:
      return D3D12_TEXTURE_ADDRESS_MODE_BORDER;
    default:
      // 3, 5 and 7: mirrored once, then clamped.
      return D3D12_TEXTURE_ADDRESS_MODE_MIRROR_ONCE;
  }
}

}  // namespace

// Direct3D 12 has neither a halfway addressing mode nor one that mirrors once and then shows the
// border, so these fold into the edge modes. Folding before packing gives guest states with the
// same host result the same value.
xenos::ClampMode D3D12TextureCache::NormalizeClampMode(xenos::ClampMode clamp_mode) {
  switch (clamp_mode) {
    case xenos::ClampMode::kClampToHalfway:
      return xenos::ClampMode::kClampToEdge;
    case xenos::ClampMode::kMirrorClampToHalfway:
    case xenos::ClampMode::kMirrorClampToBorder:
      return xenos::ClampMode::kMirrorClampToEdge;
    default:
      return clamp_mode;
  }
}

D3D12TextureCache::SamplerParameters D3D12TextureCache::GetSamplerParameters(
    const DxbcShader::SamplerBinding& binding) const {
  xenos::pl_gpu_texture_fetch_t fetch;
  // A fetch constant takes six 32-bit registers, so constant 2 starts 12 registers after the
  // first. The modulo keeps the index inside the constants.
  std::memcpy(&fetch,
              &register_file().values()[SHADER_CONSTANT_FETCH_00_0 +
                                        6 * (binding.fetch_constant % kFetchConstantCount)],
              sizeof(fetch));

  SamplerParameters parameters;
  xenos::ClampMode clamp_x, clamp_y, clamp_z;
  texture_util::GetClampModesForDimension(fetch, &clamp_x, &clamp_y, &clamp_z);
  parameters.clamp_x = std::uint32_t(NormalizeClampMode(clamp_x));
  parameters.clamp_y = std::uint32_t(NormalizeClampMode(clamp_y));
  parameters.clamp_z = std::uint32_t(NormalizeClampMode(clamp_z));
  std::uint32_t mip_min_level = 0, mip_max_level = 0;
  texture_util::GetSubresourcesFromFetchConstant(fetch, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 &mip_min_level, &mip_max_level);

  constexpr std::uint32_t kFromFetch = std::uint32_t(xenos::TextureFilter::kUseFetchConst);
  // A filter given by the shader wins; kUseFetchConst defers to the fetch constant. The other
  // filters below are chosen in the same way.
  const std::uint32_t mag = std::uint32_t(binding.mag_filter) == kFromFetch
                                ? fetch.mag_filter()
                                : std::uint32_t(binding.mag_filter);
  const std::uint32_t min = std::uint32_t(binding.min_filter) == kFromFetch
                                ? fetch.min_filter()
                                : std::uint32_t(binding.min_filter);
  const std::uint32_t mip = std::uint32_t(binding.mip_filter) == kFromFetch
                                ? fetch.mip_filter()
                                : std::uint32_t(binding.mip_filter);
  std::uint32_t aniso = binding.aniso_filter == xenos::AnisoFilter::kUseFetchConst
                            ? fetch.aniso_filter()
                            : std::uint32_t(binding.aniso_filter);

  constexpr std::uint32_t kLinear = std::uint32_t(xenos::TextureFilter::kLinear);
  constexpr std::uint32_t kPoint = std::uint32_t(xenos::TextureFilter::kPoint);
  const std::int32_t aniso_override = QEL_FLAG(anisotropic_override).load();
  // An override outside 0 to 5 leaves the guest's choice alone, and 0 turns anisotropy off. It
  // applies only with several mip levels and linear filtering, so point-sampled and base-map
  // fetches keep their look.
  if (aniso_override >= 0 && aniso_override <= 5 && mip_max_level > mip_min_level &&
      mag == kLinear && min == kLinear && (mip == kPoint || mip == kLinear)) {
    aniso = std::uint32_t(aniso_override);
  }

  constexpr std::uint32_t kBorder = std::uint32_t(xenos::ClampMode::kClampToBorder);
  // The border color matters only if some axis can sample the border, so an unused one isn't
  // copied into the packed value.
  if (parameters.clamp_x == kBorder || parameters.clamp_y == kBorder ||
      parameters.clamp_z == kBorder) {
    parameters.border_color = fetch.border_color();
  }

  if (aniso) {
    // The value is a log2 plus one. Capping it at 5 gives 1 << 4 = 16 in WriteSampler, the highest
    // anisotropy Direct3D 12 accepts.
    parameters.aniso_filter = std::min(aniso, 5u);
    // The host anisotropic filter implies linear filtering, so the guest's separate filters are
    // dropped and don't tell equal samplers apart.
    parameters.mag_linear = 1;
    parameters.min_linear = 1;
    parameters.mip_linear = 1;
  } else {
    parameters.aniso_filter = 0;
    parameters.mag_linear = mag == kLinear;
    parameters.min_linear = min == kLinear;
    parameters.mip_linear = mip == kLinear;
  }
  parameters.mip_base_map = mip == std::uint32_t(xenos::TextureFilter::kBaseMap);
  parameters.mip_min_level = mip_min_level;
  return parameters;
}

void D3D12TextureCache::WriteSampler(SamplerParameters parameters,
                                     D3D12_CPU_DESCRIPTOR_HANDLE handle) const {
  D3D12_SAMPLER_DESC desc = {};
  if (parameters.aniso_filter) {
    desc.Filter = D3D12_FILTER_ANISOTROPIC;
    // 1 gives 1x, 3 gives 4x and 5 gives 16x. Zero never gets here, as it selects the other
    // branch.
    desc.MaxAnisotropy = 1u << (parameters.aniso_filter - 1);
  } else {
    // These are the bits of D3D12_FILTER: 0x10 for min, 0x4 for mag and 0x1 for mip. All three set
    // make 0x15, the trilinear filter.
    desc.Filter =
        D3D12_FILTER(D3D12_FILTER_MIN_MAG_MIP_POINT | (parameters.min_linear ? 0x10 : 0) |
                     (parameters.mag_linear ? 0x4 : 0) | (parameters.mip_linear ? 0x1 : 0));
    desc.MaxAnisotropy = 1;
  }
  desc.AddressU = AddressModeOf(parameters.clamp_x);
  desc.AddressV = AddressModeOf(parameters.clamp_y);
  desc.AddressW = AddressModeOf(parameters.clamp_z);
  desc.MipLODBias = 0.0f;
  desc.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
  // Values without a case keep the zeros from the initializer, transparent black.
  switch (parameters.border_color) {
    case 1:
      std::fill(std::begin(desc.BorderColor), std::end(desc.BorderColor), 1.0f);
      break;
    case 2:
      // Black in the two orders of YCbCr data.
      desc.BorderColor[0] = 0.5f;
      desc.BorderColor[2] = 0.5f;
      break;
    case 3:
      desc.BorderColor[1] = 0.5f;
      desc.BorderColor[2] = 0.5f;
      break;
    default:
      break;
  }
  desc.MinLOD = float(parameters.mip_min_level);
  // With a minimum level of 2, the range is 2 to 2 with anisotropy and 2 to 2.25 without it. In
  // the latter case mip_linear is 0, so 2.25 still selects level 2.
  if (parameters.mip_base_map) {
    // A quarter of a level keeps a non-anisotropic base-map fetch on the
    // minimum level with any rounding of the computed level.
    desc.MaxLOD = parameters.aniso_filter ? desc.MinLOD : desc.MinLOD + 0.25f;
  } else {
    desc.MaxLOD = D3D12_FLOAT32_MAX;
  }
  command_processor_.GetD3D12Provider()->GetDevice()->CreateSampler(&desc, handle);
}

}  // namespace qel::graphics::d3d12
