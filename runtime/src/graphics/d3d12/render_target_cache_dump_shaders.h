#pragma once

// EDRAM dumps on Direct3D 12: the key of a dump compute shader and the
// generator of its container. The generator is pure (it reads only the
// options given), so every key can be built and checked without a device.
//
// One thread writes one EDRAM sample: groups of 40 x 16 threads cover tile
// rows of the dumped range. b0 `pl_edram_dump_offsets` holds the first
// destination tile (bits 0-11) and the render target's base tile (bits
// 12-22); b1 `pl_edram_dump_pitches` the dump pitch in tiles (bits 0-9) and
// the render target's pitch in tiles of its own samples (bits 10-19); t0 is
// the render target (t1 its stencil for depth) and u0 the EDRAM buffer as
// R32_UINT, or R32G32_UINT for 64 bits per sample.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace qel::graphics::d3d12 {

// The dump shader of a render target: compared and hashed as one value.
union DumpPipelineKey {
  struct {
    // xenos::MsaaSamples.
    std::uint32_t msaa_samples : 2;
    // xenos::ColorRenderTargetFormat, or xenos::DepthRenderTargetFormat
    // when is_depth.
    std::uint32_t resource_format : 4;
    std::uint32_t is_depth : 1;
    std::uint32_t : 25;
  };
  std::uint32_t key = 0;

  DumpPipelineKey() = default;
  // From a render-target key's word: samples in bits 19-20, depth in bit
  // 21, format in bits 22-25.
  static DumpPipelineKey FromRenderTargetKey(std::uint32_t render_target_key) {
    DumpPipelineKey result;
    result.msaa_samples = (render_target_key >> 19) & 3;
    result.resource_format = (render_target_key >> 22) & 0xF;
    result.is_depth = (render_target_key >> 21) & 1;
    return result;
  }
  // Colour formats of 64 bits per sample: k_16_16_16_16, its float form and
  // k_32_32_FLOAT.
  bool is_64bpp() const {
    return !is_depth && (resource_format == 5 || resource_format == 7 || resource_format == 15);
  }
  bool operator==(const DumpPipelineKey& other) const { return key == other.key; }
  bool operator<(const DumpPipelineKey& other) const { return key < other.key; }
  struct Hasher {
    std::size_t operator()(const DumpPipelineKey& value) const {
      return std::hash<std::uint32_t>()(value.key);
    }
  };
};
static_assert(sizeof(DumpPipelineKey) == 4);

// What the generator reads of the render-target cache.
struct DumpShaderOptions {
  std::uint32_t draw_resolution_scale_x = 1;
  std::uint32_t draw_resolution_scale_y = 1;
  // Two guest samples are native samples 1 (even rows) and 0 (odd rows);
  // otherwise samples 0 and 3 of a four-sample texture.
  bool native_2x_msaa = true;
  bool depth_float24_round = false;
  // k_8_8_8_8_GAMMA is stored in a 16-bit unorm host format holding linear
  // values; otherwise its 8-bit host target holds the gamma-encoded bytes.
  bool gamma_render_target_as_unorm16 = false;
};

// Whether the key names a sample count and a format a render target has.
bool IsDumpShaderKeyValid(DumpPipelineKey key);

// Writes the whole container (resource definitions, empty signatures, the
// program, statistics and the checksum) of the dump shader of `key` into
// `words`, reusing its storage. False, with `words` emptied, for an invalid
// key.
bool BuildDumpComputeShader(const DumpShaderOptions& options, DumpPipelineKey key,
                            std::vector<std::uint32_t>& words);

}  // namespace qel::graphics::d3d12
