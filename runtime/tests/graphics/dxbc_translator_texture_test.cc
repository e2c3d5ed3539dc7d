// The DXBC texture fetch translation's bindings (keys, names, limits, the
// bindless descriptor indices), its error cases, and containers of every
// fetch opcode in both layouts and every dimension checked by vkd3d-compiler
// and spirv-val. The sampled values are checked on lavapipe
// (dxbc_translator_texture_run_test.cc).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dxbc_translator_test_util.h"
#include "qel_test/dxbc_tools.h"

namespace qel::test {
namespace {

namespace xenos = graphics::xenos;
using Dim = xenos::FetchOpDimension;
using Filter = xenos::TextureFilter;
using Aniso = xenos::AnisoFilter;

constexpr std::uint32_t kOpSampleL = 72, kOpSampleD = 73, kOpLod = 108, kOpDerivRtxCoarse = 122;

// Exposes the binding lookups outside a translation.
class BindingTranslator : public ProbeTranslator {
 public:
  using ProbeTranslator::ProbeTranslator;
  using DxbcShaderTranslator::FindOrAddSamplerBinding;
  using DxbcShaderTranslator::FindOrAddTextureBinding;
  using DxbcShaderTranslator::sampler_bindings;
  using DxbcShaderTranslator::texture_bindings;
};

TEST(DxbcTranslatorTextureBindings, TextureKeysAreFoundAgainWithTheirNames) {
  BindingTranslator t;
  struct Case {
    std::uint32_t fetch_constant;
    Dim dimension;
    bool is_signed;
    std::uint32_t expected_index;
    const char* name;
  };
  const Case cases[] = {
      {3, Dim::k2D, false, 0, "pl_texture3_2d_u"},
      // 1D is stored as 2D: the same binding.
      {3, Dim::k1D, false, 0, "pl_texture3_2d_u"},
      {3, Dim::k2D, true, 1, "pl_texture3_2d_s"},
      {31, Dim::kCube, true, 2, "pl_texture31_cube_s"},
      {0, Dim::k3DOrStacked, false, 3, "pl_texture0_3d_u"},
      {3, Dim::k2D, true, 1, "pl_texture3_2d_s"},
      {4, Dim::k2D, false, 4, "pl_texture4_2d_u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.FindOrAddTextureBinding(c.fetch_constant, c.dimension, c.is_signed),
              c.expected_index);
    const auto& binding = t.texture_bindings().at(c.expected_index);
    EXPECT_EQ(binding.name, c.name);
    EXPECT_EQ(binding.fetch_constant, c.fetch_constant);
    EXPECT_EQ(binding.dimension, c.dimension == Dim::k1D ? Dim::k2D : c.dimension);
    EXPECT_EQ(binding.is_signed, c.is_signed);
    // Each binding its own shader-resource slot, in order of first use.
    EXPECT_EQ(binding.bindful_srv_index, c.expected_index);
  }
  EXPECT_EQ(t.texture_bindings().size(), 5u);
}

TEST(DxbcTranslatorTextureBindings, SamplerKeysNamesAndAnisotropy) {
  BindingTranslator t;
  struct Case {
    const char* label;
    Filter mag, min, mip;
    Aniso aniso;
    std::uint32_t expected_index;
    const char* name;
    Filter stored_mag;
    Aniso stored_aniso;
  };
  const Case cases[] = {
      {"filters, anisotropy off", Filter::kLinear, Filter::kPoint, Filter::kBaseMap,
       Aniso::kDisabled, 0, "pl_sampler2_lpb_a0", Filter::kLinear, Aniso::kDisabled},
      {"filters kept from the fetch constant", Filter::kUseFetchConst, Filter::kUseFetchConst,
       Filter::kUseFetchConst, Aniso::kUseFetchConst, 1, "pl_sampler2_fff", Filter::kUseFetchConst,
       Aniso::kUseFetchConst},
      {"4:1 forces linear filters", Filter::kPoint, Filter::kPoint, Filter::kPoint,
       Aniso::kMax_4_1, 2, "pl_sampler2_a4", Filter::kLinear, Aniso::kMax_4_1},
      {"4:1 with other filters is the same sampler", Filter::kBaseMap, Filter::kLinear,
       Filter::kPoint, Aniso::kMax_4_1, 2, "pl_sampler2_a4", Filter::kLinear, Aniso::kMax_4_1},
      {"beyond 16:1 clamped to it", Filter::kPoint, Filter::kPoint, Filter::kPoint, Aniso(6), 3,
       "pl_sampler2_a16", Filter::kLinear, Aniso::kMax_16_1},
      {"16:1 itself", Filter::kLinear, Filter::kLinear, Filter::kLinear, Aniso::kMax_16_1, 3,
       "pl_sampler2_a16", Filter::kLinear, Aniso::kMax_16_1},
      {"1:1", Filter::kPoint, Filter::kPoint, Filter::kPoint, Aniso::kMax_1_1, 4,
       "pl_sampler2_a1", Filter::kLinear, Aniso::kMax_1_1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(t.FindOrAddSamplerBinding(2, c.mag, c.min, c.mip, c.aniso), c.expected_index);
    const auto& binding = t.sampler_bindings().at(c.expected_index);
    EXPECT_EQ(binding.name, c.name);
    EXPECT_EQ(binding.mag_filter, c.stored_mag);
    EXPECT_EQ(binding.aniso_filter, c.stored_aniso);
  }
  // Another fetch constant is another sampler.
  EXPECT_EQ(t.FindOrAddSamplerBinding(3, Filter::kLinear, Filter::kPoint, Filter::kBaseMap,
                                      Aniso::kDisabled),
            5u);
}

TEST(DxbcTranslatorTextureBindings, FullListsReuseTheLastBinding) {
  BindingTranslator t;
  // Only 192 keys exist for fetch constants 0-31; the lists are bounded
  // whatever the caller passes.
  for (std::uint32_t i = 0; i < DxbcShaderTranslator::kMaxTextureBindings; ++i) {
    ASSERT_EQ(t.FindOrAddTextureBinding(i, Dim::k2D, false), i);
  }
  EXPECT_EQ(t.FindOrAddTextureBinding(31, Dim::kCube, true), 254u);
  EXPECT_EQ(t.texture_bindings().size(), 255u);
  // An existing key is still found.
  EXPECT_EQ(t.FindOrAddTextureBinding(5, Dim::k2D, false), 5u);

  for (std::uint32_t i = 0; i < DxbcShaderTranslator::kMaxSamplerBindings; ++i) {
    ASSERT_EQ(t.FindOrAddSamplerBinding(i, Filter::kPoint, Filter::kPoint, Filter::kPoint,
                                        Aniso::kDisabled),
              i);
  }
  EXPECT_EQ(t.FindOrAddSamplerBinding(0, Filter::kLinear, Filter::kLinear, Filter::kLinear,
                                      Aniso::kMax_8_1),
            126u);
  EXPECT_EQ(t.sampler_bindings().size(), 127u);
}

TEST(DxbcTranslatorTextureBindings, BindlessIndicesCountTexturesAndSamplersTogether) {
  BindingTranslator t(DxbcTranslatorOptions{.bindless = true});
  EXPECT_EQ(t.FindOrAddTextureBinding(0, Dim::k2D, false), 0u);
  EXPECT_EQ(t.FindOrAddTextureBinding(0, Dim::k2D, true), 1u);
  EXPECT_EQ(t.FindOrAddTextureBinding(1, Dim::kCube, false), 2u);
  EXPECT_EQ(t.FindOrAddSamplerBinding(0, Filter::kPoint, Filter::kPoint, Filter::kPoint,
                                      Aniso::kDisabled),
            0u);
  EXPECT_EQ(t.FindOrAddTextureBinding(2, Dim::k3DOrStacked, false), 3u);
  EXPECT_EQ(t.FindOrAddSamplerBinding(1, Filter::kPoint, Filter::kPoint, Filter::kPoint,
                                      Aniso::kDisabled),
            1u);
  const std::uint32_t texture_indices[] = {0, 1, 2, 4};
  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& binding = t.texture_bindings()[i];
    EXPECT_EQ(binding.bindless_descriptor_index, texture_indices[i]);
    EXPECT_EQ(binding.bindful_srv_index, DxbcShaderTranslator::kUnassigned);
    EXPECT_TRUE(binding.name.empty());
  }
  // The first sampler came after three textures.
  EXPECT_EQ(t.sampler_bindings()[0].bindless_descriptor_index, 3u);
  EXPECT_EQ(t.sampler_bindings()[1].bindless_descriptor_index, 5u);
  EXPECT_TRUE(t.sampler_bindings()[0].name.empty());
}

// One exec: the fetches, then r1 exported (colour 0 of a pixel shader,
// interpolator 0 of a vertex shader).
ucode::Program TextureProgram(const std::vector<ucode::TextureFetch>& fetches) {
  ucode::Program program;
  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    sequence |= std::uint32_t(ucode::Slot::kFetch) << (2 * i);
  }
  program.Add(ucode::Exec({.first_instruction = 0,
                           .count = std::uint32_t(fetches.size() + 1),
                           .sequence = sequence},
                          true));
  for (const ucode::TextureFetch& fetch : fetches) {
    program.AddInstruction(fetch.Encode());
  }
  ucode::Alu pass;
  pass.vector_opcode = 2;
  pass.is_export = true;
  pass.vector_dest = 0;
  pass.vector_mask = 0b1111;
  pass.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Register(1),
              ucode::AluOperand::Register(1)};
  program.AddInstruction(pass.Encode());
  return program;
}

ucode::TextureFetch Fetch(std::uint32_t opcode, std::uint32_t dimension,
                          const char* swizzle = "xyzw") {
  ucode::TextureFetch fetch;
  fetch.opcode = opcode;
  fetch.dimension = dimension;
  fetch.dest = 1;
  fetch.dest_swizzle = ucode::FetchDestSwizzle(swizzle);
  fetch.fetch_constant = 5;
  return fetch;
}

DxbcTranslated Translate(const std::vector<ucode::TextureFetch>& fetches, bool pixel,
                         bool bindless = false) {
  ProbeTranslator t({.bindless = bindless});
  t.translate_alu = true;
  return TranslateDxbc(t, pixel ? xenos::ShaderType::kPixel : xenos::ShaderType::kVertex,
                       TextureProgram(fetches),
                       pixel ? PixelKey{.interpolator_mask = 0}.value()
                             : VertexKey{.interpolator_mask = 0x1}.value());
}

std::size_t CountOf(const DxbcTranslated& shader, std::uint32_t opcode) {
  std::size_t count = 0;
  for (const DxbcInstruction& i : shader.Code()) {
    count += i.opcode == opcode;
  }
  return count;
}

TEST(DxbcTranslatorTextureFetch, ErrorsLeaveZerosAndAValidTranslation) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // getCompTexLOD needs a pixel shader computing its LOD.
  DxbcTranslated vs_lod = Translate({Fetch(17, 1)}, false);
  EXPECT_TRUE(vs_lod.valid);
  EXPECT_TRUE(vs_lod.HasError(
      "getCompTexLOD used with explicit LOD or gradients - contradicts MSDN", false));
  EXPECT_EQ(CountOf(vs_lod, kOpLod), 0u);
  ucode::TextureFetch register_gradients = Fetch(17, 1);
  register_gradients.use_register_gradients = true;
  DxbcTranslated ps_lod_gradients = Translate({register_gradients}, true);
  EXPECT_TRUE(ps_lod_gradients.HasError(
      "getCompTexLOD used with explicit LOD or gradients - contradicts MSDN", false));
  DxbcTranslated ps_lod = Translate({Fetch(17, 1)}, true);
  EXPECT_TRUE(ps_lod.valid);
  EXPECT_TRUE(ps_lod.translation->errors().empty());
  // Signed and unsigned views.
  EXPECT_EQ(CountOf(ps_lod, kOpLod), 2u);

  DxbcTranslated bcf = Translate({Fetch(16, 1)}, true);
  EXPECT_TRUE(bcf.valid);
  EXPECT_TRUE(bcf.HasError("getBCF is unimplemented", false));
  EXPECT_TRUE(bcf.shader->GetTextureBindingsAfterTranslation().empty());

  // An opcode the decoder does not know.
  DxbcTranslated unknown = Translate({Fetch(21, 1)}, true);
  EXPECT_FALSE(unknown.valid);
  EXPECT_TRUE(unknown.HasError("Unknown texture fetch operation", true));

  for (const DxbcTranslated* shader : {&vs_lod, &ps_lod_gradients, &ps_lod, &bcf}) {
    EXPECT_TRUE(DxbcConvertsToValidSpirv(shader->container));
  }
}

TEST(DxbcTranslatorTextureFetch, SampleInstructionsFollowTheGradientMode) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  struct Case {
    const char* label;
    bool pixel;
    bool computed_lod;
    bool register_gradients;
    std::uint32_t mip_filter;
    bool expect_gradients;
  };
  const Case cases[] = {
      {"pixel shader, computed LOD", true, true, false, 3, true},
      {"pixel shader, explicit LOD", true, false, false, 3, false},
      {"vertex shader, computed LOD", false, true, false, 3, false},
      {"vertex shader, register gradients", false, true, true, 3, true},
      {"pixel shader, base map", true, true, false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ucode::TextureFetch fetch = Fetch(1, 1);
    fetch.use_computed_lod = c.computed_lod;
    fetch.use_register_gradients = c.register_gradients;
    fetch.mip_filter = c.mip_filter;
    fetch.aniso_filter = 3;
    DxbcTranslated shader = Translate({fetch}, c.pixel);
    ASSERT_TRUE(shader.valid);
    EXPECT_EQ(CountOf(shader, kOpSampleD), c.expect_gradients ? 2u : 0u);
    EXPECT_EQ(CountOf(shader, kOpLod), 0u);
    EXPECT_EQ(CountOf(shader, kOpSampleL), c.expect_gradients ? 0u : 2u);
    EXPECT_EQ(CountOf(shader, kOpDerivRtxCoarse) != 0, c.expect_gradients && !c.register_gradients);
    // Anisotropy only with gradients.
    const auto& samplers = shader.shader->GetSamplerBindingsAfterTranslation();
    ASSERT_EQ(samplers.size(), 1u);
    EXPECT_EQ(samplers[0].aniso_filter, c.expect_gradients ? Aniso::kMax_4_1 : Aniso::kDisabled);
  }
}

TEST(DxbcTranslatorTextureFetch, BindingsReachTheShaderOnce) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // Three fetches of one constant and one of another: the views and
  // samplers deduplicated.
  ucode::TextureFetch other = Fetch(1, 3);
  other.fetch_constant = 7;
  DxbcTranslated shader = Translate({Fetch(1, 1), Fetch(1, 0), Fetch(1, 1, "xy__"), other}, true);
  ASSERT_TRUE(shader.valid);
  const auto& textures = shader.shader->GetTextureBindingsAfterTranslation();
  ASSERT_EQ(textures.size(), 4u);
  const struct {
    std::uint32_t fetch_constant;
    Dim dimension;
    bool is_signed;
  } expected[] = {{5, Dim::k2D, false}, {5, Dim::k2D, true}, {7, Dim::kCube, false},
                  {7, Dim::kCube, true}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(textures[i].fetch_constant, expected[i].fetch_constant);
    EXPECT_EQ(textures[i].dimension, expected[i].dimension);
    EXPECT_EQ(textures[i].is_signed, expected[i].is_signed);
  }
  EXPECT_EQ(shader.shader->GetSamplerBindingsAfterTranslation().size(), 2u);
  EXPECT_EQ(shader.shader->GetUsedTextureMaskAfterTranslation(), (1u << 5) | (1u << 7));
  EXPECT_TRUE(DxbcConvertsToValidSpirv(shader.container));
}

// Every fetch opcode, every dimension, both layouts, both stages, with and
// without the attributes that take other paths.
TEST(DxbcTranslatorTextureFetch, EveryOpcodeDimensionAndLayoutConverts) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  struct Variant {
    const char* label;
    bool unnormalized;
    std::int32_t offset_halves;
    bool register_lod;
    bool register_gradients;
    std::uint32_t vol_filter;
    std::int32_t lod_bias;
  };
  const Variant variants[] = {
      {"plain", false, 0, false, false, 3, 0},
      {"unnormalised with offsets", true, -3, false, false, 1, 0},
      {"register LOD, bias and offsets", false, 5, true, false, 0, 9},
      {"register gradients", true, 0, false, true, 1, -4},
  };
  const std::uint32_t opcodes[] = {1, 16, 17, 18, 19};
  std::size_t checked = 0;
  for (bool bindless : {false, true}) {
    for (bool pixel : {false, true}) {
      for (std::uint32_t opcode : opcodes) {
        for (std::uint32_t dimension = 0; dimension < 4; ++dimension) {
          for (const Variant& v : variants) {
            if (&v != &variants[0] && opcode != 1 && opcode != 19) {
              continue;
            }
            SCOPED_TRACE(testing::Message() << (bindless ? "bindless" : "bindful") << ", "
                                            << (pixel ? "pixel" : "vertex") << ", opcode "
                                            << opcode << ", dimension " << dimension << ", "
                                            << v.label);
            ucode::TextureFetch fetch = Fetch(opcode, dimension);
            fetch.unnormalized = v.unnormalized;
            fetch.offset_x_halves = v.offset_halves;
            fetch.offset_y_halves = -v.offset_halves;
            fetch.offset_z_halves = v.offset_halves;
            fetch.use_register_lod = v.register_lod;
            fetch.use_register_gradients = v.register_gradients;
            fetch.vol_mag_filter = v.vol_filter;
            fetch.vol_min_filter = v.vol_filter == 1 ? 3 : v.vol_filter;
            fetch.lod_bias_sixteenths = v.lod_bias;
            fetch.mip_filter = 1;
            std::vector<ucode::TextureFetch> fetches;
            // The setters before a fetch that reads them.
            ucode::TextureFetch set_lod = Fetch(24, dimension, "____");
            ucode::TextureFetch set_h = Fetch(25, dimension, "____");
            ucode::TextureFetch set_v = Fetch(26, dimension, "____");
            fetches = {set_lod, set_h, set_v, fetch};
            DxbcTranslated shader = Translate(fetches, pixel, bindless);
            ASSERT_TRUE(shader.valid);
            ASSERT_TRUE(DxbcConvertsToValidSpirv(shader.container));
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_EQ(checked, 2u * 2u * 4u * (2u * 4u + 3u));
}

}  // namespace
}  // namespace qel::test
