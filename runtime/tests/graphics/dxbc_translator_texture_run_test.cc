// Translated texture fetches drawn through the DXBC runner on vkd3d and
// lavapipe against values computed here from the uploaded texels: the
// texel-centre bias, 1D fetches of the 2D-array view, cube faces,
// unnormalised coordinates, sign modes with the exponent adjust, and
// stacked textures blended between layers.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "dxbc_translator_test_util.h"
#include "qel/graphics/xenos.h"
#include "qel_test/alu_cases.h"
#include "qel_test/dxbc_runner.h"
#include "qel_test/dxbc_shaders.h"
#include "qel_test/dxbc_tools.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/texture_fetch_builder.h"

namespace qel::test {
namespace {

namespace xenos = graphics::xenos;
using Texture = DxbcRunner::Texture;
using Rgba = std::array<float, 4>;

// Everything that depends on the constant's number is derived from this value: the fetch
// instruction, the sign byte's position, the resolution-scaled bit and the offset of the six
// dwords in the fetch buffer.
constexpr std::uint32_t kFetchConstant = 3;

// Guest texel (x, y, layer) of a texture, distinct for every texel.
Rgba TexelValue(std::uint32_t x, std::uint32_t y, std::uint32_t layer, float scale = 1.0f) {
  // Column, row and layer each go to a channel of their own, so a mismatch shows which axis was
  // picked wrongly. Texel (1, 2, 0) is {0.25, 0.375, 0.125, 0.5}. The values are exact in binary,
  // and a scale of -1 negates all four.
  return {scale * float(x + 1) / 8.0f, scale * float(y + 1) / 8.0f,
          scale * float(layer + 1) / 8.0f, scale * 0.5f};
}

// Fills a texture with TexelValue, four floats per texel. Tests pass a negative scale to build a
// view whose values cannot be mistaken for those of the plain one.
Texture MakeTexture(Texture::Dimension dimension, std::uint32_t width, std::uint32_t height,
                    std::uint32_t depth, float scale = 1.0f) {
  Texture texture;
  texture.dimension = dimension;
  texture.width = width;
  texture.height = height;
  texture.depth = depth;
  // Cube callers pass a depth of 1, but the texel data needs six faces; the face number then takes
  // the layer's place in TexelValue.
  const std::uint32_t layers = dimension == Texture::Dimension::kCube ? 6 : depth;
  for (std::uint32_t l = 0; l < layers; ++l) {
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        Rgba v = TexelValue(x, y, l, scale);
        // Appending in this loop order makes x the fastest index, then y, then the layer: texel
        // (x, y, l) starts at float 4 * ((l * height + y) * width + x).
        texture.texels.insert(texture.texels.end(), v.begin(), v.end());
      }
    }
  }
  return texture;
}

// The inputs of one draw and the binding counts its translation must yield. The defaults describe
// a fetch with an unsigned and a signed 2D-array view and one point sampler; tests may change a
// run and draw it again.
struct FetchRun {
  ucode::TextureFetch fetch;
  Rgba coordinates = {};
  xenos::pl_gpu_texture_fetch_t fetch_constant = {};
  // Two bits per component, x in the lowest pair. Zero makes all four components unsigned, so the
  // signed view then has no influence on the result.
  std::uint32_t sign_byte = 0;
  // Unsigned view, then signed (the translator's binding order).
  Texture unsigned_view;
  Texture signed_view;
  // A 3D fetch binds the 3D views first; the 2D ones above come after.
  std::vector<Texture> views_3d;
  bool linear = false;
  DxbcTranslatorOptions options;
  // pl_textures_resolution_scaled.
  std::uint32_t resolution_scaled = 0;
  // Bindings the translation is expected to make.
  std::uint32_t texture_bindings = 2;
  // The number for 2D and cube views above leaves out views_3d, whose size Draw adds itself.
  // Fetches that sample nothing set both counts to 0.
  std::uint32_t sampler_bindings = 1;
};

class DxbcTextureFetchRun : public DxbcRunnerTest {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the base class sets itself up, and the test body is then
    // not run, so runner_ is not touched without the tools.
    if (std::string missing = MissingDxbcTools(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    DxbcRunnerTest::SetUp();
  }

  // A pixel shader: r0 = c0, r1 = the fetch of r0, colour 0 = r1.
  bool Draw(const FetchRun& run, Rgba& color) {
    // Builds the microcode, translates it, fills the constant buffers the translated shader reads
    // and draws a single pixel. A false return means that a failure has already been recorded and
    // that color was not written.
    ucode::Program program;
    // The slot kinds must match the order of the AddInstruction calls below: ALU, fetch, ALU. The
    // count covers all three.
    program.Add(ucode::Exec(
        {.first_instruction = 0,
         .count = 3,
         .sequence = ucode::Sequence({ucode::Slot::kAlu, ucode::Slot::kFetch, ucode::Slot::kAlu})},
        true));
    ucode::Alu load;
    // With the same operand in all three places this opcode hands the value through unchanged, so
    // it serves as a move here and in the export.
    load.vector_opcode = 2;
    load.vector_dest = 0;
    load.vector_mask = 0b1111;
    load.src = {ucode::AluOperand::Constant(0), ucode::AluOperand::Constant(0),
                ucode::AluOperand::Constant(0)};
    program.AddInstruction(load.Encode());
    program.AddInstruction(run.fetch.Encode());
    ucode::Alu out;
    out.vector_opcode = 2;
    out.is_export = true;
    out.vector_dest = 0;
    out.vector_mask = 0b1111;
    out.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Register(1),
               ucode::AluOperand::Register(1)};
    program.AddInstruction(out.Encode());

    ProbeTranslator translator(run.options);
    // Must be set before translating. Without it and without on_alu the probe drops ALU
    // instructions, so r0 would not receive the coordinates and r1 would not be exported.
    translator.translate_alu = true;
    DxbcTranslated ps = TranslateDxbc(translator, xenos::ShaderType::kPixel, program,
                                      PixelKey{.interpolator_mask = 0}.value());
    EXPECT_TRUE(ps.valid);
    // ASSERT macros return void and cannot be used in a function returning bool, hence the EXPECT
    // followed by an explicit return.
    if (!ps.valid) {
      return false;
    }
    // The textures are handed over by position further down, so a different number of bindings
    // would shift views into the wrong slots.
    EXPECT_EQ(ps.shader->GetTextureBindingsAfterTranslation().size(),
              run.texture_bindings + run.views_3d.size());
    EXPECT_EQ(ps.shader->GetSamplerBindingsAfterTranslation().size(), run.sampler_bindings);
    std::vector<std::uint32_t> vs = BuildDxbcContainer(InterpolatorVertexShader({}, 0.5f));

    DxbcShaderTranslator::SystemConstants constants = {};
    constants.flags = DxbcShaderTranslator::kSysFlag_WNotReciprocal |
                      (7u << DxbcShaderTranslator::kSysFlag_AlphaTestFunction_Shift);
    for (int i = 0; i < 3; ++i) {
      constants.ndc_scale[i] = 1.0f;
    }
    // Zero-initialisation would leave these factors at 0; with 1 the drawn colour can be compared
    // directly with the fetched value.
    for (int i = 0; i < 4; ++i) {
      constants.color_exp_bias[i] = 1.0f;
    }
    constants.textures_resolution_scaled = run.resolution_scaled;
    // Four sign bytes share a word. Constant 3 uses word 0, bits 24-31, so a sign byte of 0xE1 is
    // stored as 0xE1000000.
    constants.texture_swizzled_signs[kFetchConstant / 4] = run.sign_byte
                                                           << (8 * (kFetchConstant % 4));
    DxbcRunner::Draw draw;
    draw.vertex_shader = vs;
    draw.pixel_shader = ps.container;
    draw.width = 1;
    draw.height = 1;
    // The buffer is counted in 32-bit words while the copy below is in bytes, so the struct's size
    // has to be a multiple of 4.
    draw.constant_buffers[0].resize(sizeof(constants) / 4);
    std::memcpy(draw.constant_buffers[0].data(), &constants, sizeof(constants));
    AluCase constants_case;
    constants_case.constants.push_back({0, run.coordinates});
    // The coordinates are c0 of the guest. Packing needs the constant map of the translated
    // shader, so it can happen only after the translation.
    for (float v : PackAluCaseConstants(constants_case, ps.shader->constant_register_map())) {
      draw.pixel_float_constants.push_back(std::bit_cast<std::uint32_t>(v));
    }
    std::vector<std::uint32_t>& fetch_words = draw.constant_buffers[3];
    // Room for 32 fetch constants of six dwords each. Constant 3 starts at dword 18 and takes 24
    // bytes; the others stay zero.
    fetch_words.assign(6 * 32, 0);
    std::memcpy(&fetch_words[6 * kFetchConstant], &run.fetch_constant, 24);
    draw.textures = run.views_3d;
    draw.textures.push_back(run.unsigned_view);
    draw.textures.push_back(run.signed_view);
    draw.samplers = {DxbcRunner::Sampler{.linear = run.linear}};
    if (!runner_->RunDraw(draw)) {
      ADD_FAILURE() << "draw failed";
      return false;
    }
    std::memcpy(color.data(), draw.color.data(), 16);
    return true;
  }

  // Draws the run and compares channel by channel. When Draw fails it has already reported why, so
  // comparing the zeroed colour would only add noise.
  void ExpectColor(const FetchRun& run, const Rgba& expected, float tolerance = 1e-5f) {
    Rgba color = {};
    if (!Draw(run, color)) {
      return;
    }
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(color[c], expected[c], tolerance) << "xyzw"[c];
    }
  }
};

// Reads r0 and writes r1, the registers that Draw's fixed program loads and exports. The volume
// filters are not set here; the stacked test chooses them itself.
ucode::TextureFetch PointFetch(std::uint32_t dimension) {
  ucode::TextureFetch fetch;
  fetch.dimension = dimension;
  fetch.dest = 1;
  fetch.src = 0;
  fetch.dest_swizzle = ucode::FetchDestSwizzle("xyzw");
  fetch.fetch_constant = kFetchConstant;
  fetch.mag_filter = 0;
  fetch.min_filter = 0;
  fetch.mip_filter = 0;
  fetch.aniso_filter = 0;
  return fetch;
}

TEST_F(DxbcTextureFetchRun, TwoDimensionalFetchesSampleJustPastTheTexelEdge) {
  // Just below a texel edge (by less than 3/2048 of a texel) the fetch
  // lands in the next texel; normalised and unnormalised alike.
  struct Case {
    const char* label;
    bool unnormalized;
    std::uint32_t x, y;
    // Distance in texels subtracted from both axes; a negative value moves past the edge instead.
    float below;
    std::uint32_t expected_x, expected_y;
  };
  // First row: 1 - 1/1024 is about 0.99902, and adding 3/2048 (about 0.00146) gives 1.00049, so
  // texel 1 is read. A quarter below the edge at 2 is 1.75, which the bias cannot lift to 2, so
  // texel 1 stays.
  const Case cases[] = {
      {"edge 1,2 minus 1/1024", false, 1, 2, 1.0f / 1024.0f, 1, 2},
      {"edge 3,1 minus 1/1024", false, 3, 1, 1.0f / 1024.0f, 3, 1},
      {"edge 2,2 minus a quarter", false, 2, 2, 0.25f, 1, 1},
      {"unnormalised 2,3 minus 1/1024", true, 2, 3, 1.0f / 1024.0f, 2, 3},
      {"unnormalised 1,0 plus 0.4", true, 1, 0, -0.4f, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FetchRun run;
    run.fetch = PointFetch(1);
    run.fetch.unnormalized = c.unnormalized;
    run.fetch_constant = TextureFetchBuilder().Size2D(4, 4).fetch();
    // The positions are in texels of a 4x4 texture, so normalised coordinates are a quarter of
    // them.
    const float scale = c.unnormalized ? 1.0f : 0.25f;
    run.coordinates = {(float(c.x) - c.below) * scale, (float(c.y) - c.below) * scale, 0, 0};
    run.unsigned_view = MakeTexture(Texture::Dimension::k2DArray, 4, 4, 1);
    run.signed_view = run.unsigned_view;
    ExpectColor(run, TexelValue(c.expected_x, c.expected_y, 0));
  }
}

TEST_F(DxbcTextureFetchRun, OneDimensionalFetchReadsRowZeroOfLayerZero) {
  FetchRun run;
  run.fetch = PointFetch(0);
  run.fetch_constant = TextureFetchBuilder().Size1D(4).fetch();
  // The guest's y and z would pick row 1 and layer 1.
  run.coordinates = {0.6f, 0.9f, 0.9f, 0};
  // Bound as a 2D array, with a second row and layer that hold other values, so using y or z would
  // change the colour. In x, 0.6 * 4 = 2.4 selects texel 2.
  run.unsigned_view = MakeTexture(Texture::Dimension::k2DArray, 4, 2, 2);
  run.signed_view = run.unsigned_view;
  ExpectColor(run, TexelValue(2, 0, 0));
}

TEST_F(DxbcTextureFetchRun, CubeFacesAndFaceCoordinates) {
  // Guest face coordinates 1..2 address the face's texels as 0..1.
  struct Case {
    std::uint32_t face;
    float s, t;
    std::uint32_t expected_x, expected_y;
  };
  // Subtract 1, multiply by the three texels and round down: for face 0, s = 1.95 gives 2.85,
  // texel 2, and t = 1.05 gives 0.15, texel 0.
  const Case cases[] = {
      {5, 1.5f, 1.5f, 1, 1}, {0, 1.95f, 1.05f, 2, 0}, {1, 1.1f, 1.9f, 0, 2},
      {2, 1.5f, 1.1f, 1, 0}, {3, 1.9f, 1.5f, 2, 1}, {4, 1.1f, 1.5f, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "face " << c.face << " at " << c.s << ", " << c.t);
    FetchRun run;
    run.fetch = PointFetch(3);
    run.fetch_constant = TextureFetchBuilder().SizeCube(3, 3).fetch();
    run.coordinates = {c.s, c.t, float(c.face), 0};
    run.unsigned_view = MakeTexture(Texture::Dimension::kCube, 3, 3, 1);
    run.signed_view = run.unsigned_view;
    ExpectColor(run, TexelValue(c.expected_x, c.expected_y, c.face));
  }
}

TEST_F(DxbcTextureFetchRun, SignModesAndExponentAdjust) {
  // Modes x signed, y unsigned, z biased, w gamma; exponent adjust 2 (x4).
  FetchRun run;
  run.fetch = PointFetch(1);
  run.fetch_constant = TextureFetchBuilder().Size2D(2, 2).fetch();
  // The exponent is a six-bit field starting at bit 13. OR-ing works because the builder's
  // constant has nothing set there.
  run.fetch_constant.dword_3 |= 2u << 13;
  run.sign_byte = 1 | (0 << 2) | (2 << 4) | (3 << 6);
  run.coordinates = {0.75f, 0.25f, 0, 0};
  run.unsigned_view = MakeTexture(Texture::Dimension::k2DArray, 2, 2, 1);
  // Negated values tell the views apart: x must come out as 4 * -0.25 = -1, while y, from the
  // unsigned view, is 4 * 0.125 = 0.5 and z is 4 * (0.25 - 1) = -3.
  run.signed_view = MakeTexture(Texture::Dimension::k2DArray, 2, 2, 1, -1.0f);
  const Rgba u = TexelValue(1, 0, 0);
  const Rgba s = TexelValue(1, 0, 0, -1.0f);
  ExpectColor(run, {4.0f * s[0], 4.0f * u[1], 4.0f * (u[2] * 2.0f - 1.0f),
                    4.0f * xenos::PWLGammaToLinear(u[3])},
              1e-4f);
  // Without signed components the signed view is not read: a signed view
  // of other values changes nothing.
  run.sign_byte = 0;
  run.fetch_constant.dword_3 &= ~(0x3Fu << 13);
  ExpectColor(run, u);
}

TEST_F(DxbcTextureFetchRun, StackedTexturesBlendLayersAndTrue3DDoesNot) {
  // Four layers fetched as 3D with a linear volume filter at z = 1.75 of 4
  // layers (plus the texel-centre bias): layers 1 and 2 blended about 1/4
  // of the way.
  FetchRun run;
  run.fetch = PointFetch(2);
  run.fetch.vol_mag_filter = 1;
  run.fetch.vol_min_filter = 1;
  run.fetch_constant = TextureFetchBuilder().Size2D(1, 1, 4).fetch();
  // Bits 9-10 of dword 5 hold the dimension and must be cleared before a new value is OR-ed in.
  // The value 1 selects the stacked path here.
  run.fetch_constant.dword_5 &= ~(3u << 9);
  run.fetch_constant.dword_5 |= 1u << 9;
  run.coordinates = {0.5f, 0.5f, 1.75f / 4.0f, 0};
  run.unsigned_view = MakeTexture(Texture::Dimension::k2DArray, 1, 1, 4);
  run.signed_view = run.unsigned_view;
  const Texture view_3d = MakeTexture(Texture::Dimension::k3D, 1, 1, 2, -1.0f);
  // The translation does not see the fetch constant, so the shader binds both kinds of views and
  // chooses while running. The negative texels would show if the stacked case read the 3D pair.
  run.views_3d = {view_3d, view_3d};
  const Rgba layer_1 = TexelValue(0, 0, 1), layer_2 = TexelValue(0, 0, 2);
  Rgba expected;
  for (int c = 0; c < 4; ++c) {
    // Linear filtering measures from layer centres: 1.75 - 0.5 = 1.25, so layer 1 is the base and
    // 0.25 plus the bias is the weight of layer 2.
    expected[c] = layer_1[c] + (layer_2[c] - layer_1[c]) * (0.25f + 3.0f / 2048.0f);
  }
  ExpectColor(run, expected, 1e-4f);
  // Point volume filtering: layer floor(1.75).
  run.fetch.vol_mag_filter = 0;
  run.fetch.vol_min_filter = 0;
  ExpectColor(run, layer_1);

  // A true 3D texture (dimension 2): z divided by nothing, sampled in 3D.
  run.fetch_constant = TextureFetchBuilder().Size3D(1, 1, 2).fetch();
  run.fetch_constant.dword_5 &= ~(3u << 9);
  run.fetch_constant.dword_5 |= 2u << 9;
  // Two slices: 0.8 * 2 = 1.6 falls in slice 1. The unsigned 3D view now has positive texels, and
  // the signed one keeps its negative ones.
  run.coordinates = {0.5f, 0.5f, 0.8f, 0};
  run.views_3d = {MakeTexture(Texture::Dimension::k3D, 1, 1, 2), view_3d};
  ExpectColor(run, TexelValue(0, 0, 1));
}

TEST_F(DxbcTextureFetchRun, OffsetsOfResolutionScaledTexturesAreDividedByTheScale) {
  // Unnormalised x 1.3 with an offset of one texel: texel 2, or with the
  // offset halved at a scale of 2, texel 1.
  struct Case {
    const char* label;
    const char* setting;
    std::uint32_t scale;
    std::uint32_t scaled_bits;
    std::uint32_t expected_x;
  };
  // The scaled bits hold one bit per fetch constant. In x, 1.3 + 1 = 2.3 reads texel 2 and 1.3 +
  // 0.5 = 1.8 reads texel 1; only the first row meets all three conditions for dividing.
  const Case cases[] = {
      {"scaled texture", "true", 2, 1u << kFetchConstant, 1},
      {"texture not scaled", "true", 2, 1u << (kFetchConstant + 1), 2},
      {"setting off", "false", 2, 1u << kFetchConstant, 2},
      {"no scale", "true", 1, 1u << kFetchConstant, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Has to be in place before ExpectColor, which constructs the translator, translates and draws
    // within this iteration.
    ScopedSetting setting("draw_resolution_scaled_texture_offsets", c.setting);
    FetchRun run;
    run.options.scale_x = c.scale;
    run.options.scale_y = c.scale;
    run.resolution_scaled = c.scaled_bits;
    run.fetch = PointFetch(1);
    run.fetch.unnormalized = true;
    run.fetch.offset_x_halves = 2;
    run.fetch_constant = TextureFetchBuilder().Size2D(4, 4).fetch();
    run.coordinates = {1.3f, 2.5f, 0, 0};
    run.unsigned_view = MakeTexture(Texture::Dimension::k2DArray, 4, 4, 1);
    run.signed_view = run.unsigned_view;
    ExpectColor(run, TexelValue(c.expected_x, 2, 0));
  }
}

TEST_F(DxbcTextureFetchRun, WeightsAreTheFractionsOfTheTexelPosition) {
  struct Case {
    const char* label;
    std::uint32_t dimension;
    bool unnormalized;
    Rgba coordinates;
    Rgba expected;
  };
  constexpr float kBias = 3.0f / 2048.0f;
  // Half a texel is subtracted before the fraction is taken: 0.3 * 4 - 0.5 = 0.7, and 0.6 * 4 -
  // 0.5 = 1.9 leaves 0.9, written as minus 1.5. The 1D row expects 0 for y although a y coordinate
  // is given.
  const Case cases[] = {
      {"2D", 1, false, {0.3f, 0.6f, 0, 0},
       {0.3f * 4 - 0.5f + kBias, 0.6f * 4 - 1.5f + kBias, 0, 0}},
      {"2D unnormalised", 1, true, {1.25f, 3.875f, 0, 0},
       {0.75f + kBias, 0.375f + kBias, 0, 0}},
      {"1D", 0, false, {0.3f, 0.6f, 0, 0}, {0.3f * 4 - 0.5f + kBias, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FetchRun run;
    run.fetch = PointFetch(c.dimension);
    run.fetch.opcode = 19;
    run.fetch.unnormalized = c.unnormalized;
    run.fetch_constant = c.dimension == 0 ? TextureFetchBuilder().Size1D(4).fetch()
                                          : TextureFetchBuilder().Size2D(4, 4).fetch();
    run.coordinates = c.coordinates;
    // This fetch computes from coordinates and size alone, so no texture or sampler may be bound.
    // Draw still passes two views, hence the 1x1 placeholders.
    run.texture_bindings = 0;
    run.sampler_bindings = 0;
    run.unsigned_view = MakeTexture(Texture::Dimension::k2DArray, 1, 1, 1);
    run.signed_view = run.unsigned_view;
    ExpectColor(run, c.expected, 1e-5f);
  }
}

}  // namespace
}  // namespace qel::test
