/*
 * Merges a texture fetch constant with the overrides in the fetch instruction into one sampler
 * description, whose raw bytes are then the input of its hash.
 */
#include "qel/graphics/sampler_info.h"

#include <cstring>

#include <xxhash.h>

#include "qel/graphics/parsed_ucode.h"

namespace qel::graphics {

bool SamplerInfo::Prepare(const xenos::pl_gpu_texture_fetch_t& fetch,
                          const ParsedTextureFetchInstruction& fetch_instr,
                          SamplerInfo* out_info) {
  // Clears padding as well as fields. hash() reads the object's raw bytes, so leftovers from an
  // earlier use of out_info could give two samplers with equal settings different hashes.
  std::memset(out_info, 0, sizeof(*out_info));
  SamplerInfo& info = *out_info;
  const auto& attributes = fetch_instr.attributes;
  // The instruction's filters win unless they defer to the fetch constant.
  auto filter = [](xenos::TextureFilter from_instruction, std::uint32_t from_fetch) {
    return from_instruction == xenos::TextureFilter::kUseFetchConst
               ? xenos::TextureFilter(from_fetch)
               : from_instruction;
  };
  info.min_filter = filter(attributes.min_filter, fetch.min_filter());
  info.mag_filter = filter(attributes.mag_filter, fetch.mag_filter());
  info.mip_filter = filter(attributes.mip_filter, fetch.mip_filter());
  // All three axes for every dimension; the backends drop what a dimension
  // does not use.
  info.clamp_u = fetch.clamp_x();
  info.clamp_v = fetch.clamp_y();
  info.clamp_w = fetch.clamp_z();
  info.aniso_filter = attributes.aniso_filter == xenos::AnisoFilter::kUseFetchConst
                          ? xenos::AnisoFilter(fetch.aniso_filter())
                          : attributes.aniso_filter;
  info.border_color = fetch.border_color();
  // The constant holds the bias in steps of 1/32, so a raw value of 48 becomes 1.5.
  info.lod_bias = float(fetch.lod_bias()) / 32.0f;
  info.mip_min_level = fetch.mip_min_level();
  info.mip_max_level = fetch.mip_max_level();
  return true;
}

std::uint64_t SamplerInfo::hash() const { return XXH3_64bits(this, sizeof(*this)); }

}  // namespace qel::graphics
