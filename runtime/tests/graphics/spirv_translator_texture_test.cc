// Texture fetch: the image and sampler bindings a shader declares and hands
// to its shader object, every fetch opcode's module checked, and fetches
// drawn on lavapipe against values worked out here from the uploaded texels.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qel/core/string_buffer.h"
#include "qel/graphics/command_processor.h"
#include "qel/graphics/xenos.h"
#include "qel_test/spirv_check.h"
#include "qel_test/spirv_shader_runner.h"
#include "qel_test/texture_fetch_builder.h"
#include "qel_test/vulkan_environment.h"
#include "spirv_translator_test_util.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using Modification = SpirvShaderTranslator::Modification;
using SystemConstants = SpirvShaderTranslator::SystemConstants;
using graphics::SpirvShader;

// SPIR-V 1.0, 1.3, 1.4 and 1.5, with the major version in bits 16 to 23 and the minor in bits 8 to
// 15.
constexpr std::uint32_t kVersions[] = {0x00010000, 0x00010300, 0x00010400, 0x00010500};
// The shift, in texels, that a translated fetch adds to its coordinates: 0.00146484375. Expected
// values below either include it or, for layers, cancel it beforehand.
constexpr float kBias = 3.0f / 2048.0f;

ucode::AluOperand R(std::uint32_t index) { return ucode::AluOperand::Register(index); }

// oC0 = r<reg>.
ucode::Alu ExportColor(std::uint32_t reg) {
  ucode::Alu alu;
  alu.vector_opcode = 2;
  alu.is_export = true;
  alu.vector_dest = 0;
  alu.vector_mask = 0b1111;
  // All sources are the same register, so whichever operand the opcode selects, the register's
  // value reaches the export unchanged.
  alu.src = {R(reg), R(reg), R(reg)};
  return alu;
}

// One exec_end of fetches and ALU instructions in order.
class StepProgram {
 public:
  StepProgram& Fetch(const ucode::TextureFetch& fetch) {
    // The fetch is encoded at once, so a later change to the caller's object does not reach the
    // program.
    steps_.push_back({fetch.Encode(), ucode::Slot::kFetch});
    return *this;
  }
  StepProgram& Alu(const ucode::Alu& alu) {
    steps_.push_back({alu.Encode(), ucode::Slot::kAlu});
    return *this;
  }
  ucode::Program Build() const {
    ucode::Program program;
    std::uint32_t sequence = 0;
    for (std::size_t i = 0; i < steps_.size(); ++i) {
      // Each step has two bits that tell the exec which kind of instruction it is. A fetch
      // followed by an ALU instruction puts kFetch in bits 0-1 and kAlu in bits 2-3; 16 steps fill
      // the word.
      sequence |= std::uint32_t(steps_[i].slot) << (2 * i);
    }
    program.Add(ucode::Exec(
        {.first_instruction = 0, .count = std::uint32_t(steps_.size()), .sequence = sequence},
        true));
    // Instructions go in after the exec and in step order, because the exec starts at instruction
    // 0 and pairs entry i of the sequence with instruction i.
    for (const Step& step : steps_) {
      program.AddInstruction(step.words);
    }
    return program;
  }

 private:
  struct Step {
    ucode::Words words;
    ucode::Slot slot;
  };
  std::vector<Step> steps_;
};

// The default mask passes interpolators 0 to 2, which arrive in r0 to r2. Another mask gives
// another key, and so a second translation of the same shader. Eight registers cover the highest
// one used here, r3.
std::uint64_t PixelKey(std::uint32_t interpolators = 0b111) {
  Modification m;
  m.pixel.interpolator_mask = interpolators;
  m.pixel.dynamic_register_count = 8;
  return m.value;
}
std::uint64_t VertexKey() {
  Modification m;
  m.vertex.dynamic_register_count = 8;
  return m.value;
}

// Overrides two features of Features(true). Without view_swizzle the host view cannot reorder
// components, so the shader has to do it from the texture_swizzles system constant.
SpirvFeatures FeaturesAt(std::uint32_t version, bool view_swizzle = true) {
  SpirvFeatures features(true);
  features.spirv_version = version;
  features.image_view_format_swizzle = view_swizzle;
  return features;
}

// A 2D sample of fetch constant `fc` from r0 into r1.
ucode::TextureFetch Sample2D(std::uint32_t fc = 0) {
  ucode::TextureFetch fetch;
  fetch.src = 0;
  fetch.dest = 1;
  fetch.fetch_constant = fc;
  // Dimension codes in these tests: 0 is 1D, 1 is 2D, 2 is 3D or stacked 2D, 3 is cube. The
  // filters stay at their defaults, which leave the choice to the fetch constant.
  fetch.dimension = 1;
  return fetch;
}

std::string BindingNames(const SpirvTranslated& shader) {
  std::string names;
  for (const std::string& line : SpirvLinesWith(shader.disassembly, "OpName %pl_")) {
    if (line.find("pl_texture") != std::string::npos ||
        line.find("pl_sampler") != std::string::npos) {
      // Each name keeps its quotes and gets a trailing space, which is why the expected strings
      // below end in a space.
      names += line.substr(line.find('"')) + " ";
    }
  }
  return names;
}

TEST(SpirvTranslatorTexture, BindingsAreSharedNamedAndNumbered) {
  ucode::TextureFetch fetch_1d = Sample2D();
  fetch_1d.dimension = 0;
  ucode::TextureFetch fetch_5 = Sample2D(5);
  ucode::TextureFetch fetch_3_llp = Sample2D(3);
  // Filter code 1 is linear (l in a sampler name), 0 is point (p) and 3 comes from the fetch
  // constant (f); the letters stand for magnification, minification and mip. Anisotropy code 5 is
  // 16x, hence llp_a16.
  fetch_3_llp.mag_filter = 1;
  fetch_3_llp.min_filter = 1;
  fetch_3_llp.mip_filter = 0;
  fetch_3_llp.aniso_filter = 5;
  ucode::TextureFetch fetch_3_aniso_6 = fetch_3_llp;
  // Code 6 is treated like 5, so this fetch shares the first one's sampler and adds no name.
  fetch_3_aniso_6.aniso_filter = 6;
  ucode::TextureFetch fetch_3_mip_linear = fetch_3_llp;
  fetch_3_mip_linear.mip_filter = 1;
  ucode::TextureFetch fetch_cube = Sample2D(2);
  fetch_cube.dimension = 3;
  ucode::TextureFetch fetch_3d = Sample2D(4);
  // Dimension 2 can mean a stacked 2D texture or a 3D one, which the fetch constant settles at run
  // time, so the shader declares views for both: four textures instead of two.
  fetch_3d.dimension = 2;
  fetch_3d.aniso_filter = 0;
  struct Case {
    const char* name;
    std::vector<ucode::TextureFetch> fetches;
    // Names in the order of declaration, in a pixel and in a vertex shader
    // (which samples without gradients, so without anisotropy).
    std::string pixel_names;
    std::string vertex_names;
    // Textures are numbered before samplers, whatever the order of declaration. The cube and 3D
    // case has six textures at 0 to 5, so its samplers take 6 and 7.
    std::vector<std::string> decorations;
  } cases[] = {
      {"1D and 2D share one binding per signedness",
       {fetch_1d, Sample2D()},
       "\"pl_sampler0_fff\" \"pl_texture0_2d_u\" \"pl_texture0_2d_s\" ",
       "\"pl_sampler0_fff_a0\" \"pl_texture0_2d_u\" \"pl_texture0_2d_s\" ",
       {"OpDecorate %pl_texture0_2d_u Binding 0", "OpDecorate %pl_texture0_2d_s Binding 1",
        "OpDecorate %pl_sampler0_fff Binding 2"}},
      {"fetch constant 5",
       {fetch_5},
       "\"pl_sampler5_fff\" \"pl_texture5_2d_u\" \"pl_texture5_2d_s\" ",
       "\"pl_sampler5_fff_a0\" \"pl_texture5_2d_u\" \"pl_texture5_2d_s\" ",
       {"OpDecorate %pl_sampler5_fff Binding 2"}},
      {"anisotropy 6 is 5, another mip filter another sampler",
       {fetch_3_llp, fetch_3_aniso_6, fetch_3_mip_linear},
       "\"pl_sampler3_llp_a16\" \"pl_texture3_2d_u\" \"pl_texture3_2d_s\" "
       "\"pl_sampler3_lll_a16\" ",
       "\"pl_sampler3_llp_a0\" \"pl_texture3_2d_u\" \"pl_texture3_2d_s\" "
       "\"pl_sampler3_lll_a0\" ",
       {"OpDecorate %pl_sampler3_llp_a16 Binding 2", "OpDecorate %pl_sampler3_lll_a16 Binding 3"}},
      {"cube and 3D",
       {fetch_cube, fetch_3d},
       "\"pl_sampler2_fff\" \"pl_texture2_cube_u\" \"pl_texture2_cube_s\" "
       "\"pl_sampler4_fff_a0\" \"pl_texture4_2d_u\" \"pl_texture4_2d_s\" "
       "\"pl_texture4_3d_u\" \"pl_texture4_3d_s\" ",
       "\"pl_sampler2_fff_a0\" \"pl_texture2_cube_u\" \"pl_texture2_cube_s\" "
       "\"pl_sampler4_fff_a0\" \"pl_texture4_2d_u\" \"pl_texture4_2d_s\" "
       "\"pl_texture4_3d_u\" \"pl_texture4_3d_s\" ",
       {"OpDecorate %pl_texture4_3d_s Binding 5", "OpDecorate %pl_sampler2_fff Binding 6",
        "OpDecorate %pl_sampler4_fff_a0 Binding 7", "OpTypeImage %float Cube 0 0 0 1 Unknown",
        "OpTypeImage %float 3D 0 0 0 1 Unknown", "OpTypeImage %float 2D 0 1 0 1 Unknown"}},
  };
  for (const Case& c : cases) {
    for (bool pixel : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (pixel ? ", pixel" : ", vertex"));
      StepProgram program;
      for (const ucode::TextureFetch& fetch : c.fetches) {
        program.Fetch(fetch);
      }
      SpirvShaderTranslator translator(FeaturesAt(0x00010500), true, true, false);
      SpirvTranslated shader = TranslateSpirv(
          translator, pixel ? xenos::ShaderType::kPixel : xenos::ShaderType::kVertex,
          program.Build(), pixel ? PixelKey() : VertexKey());
      ASSERT_TRUE(shader.valid);
      EXPECT_EQ(shader.validation, "");
      EXPECT_EQ(BindingNames(shader), pixel ? c.pixel_names : c.vertex_names);
      // The decorations name the pixel shader's samplers; in a vertex shader the same samplers end
      // in _a0 and would not match.
      if (pixel) {
        for (const std::string& decoration : c.decorations) {
          EXPECT_EQ(CountSpirvLines(shader.disassembly, decoration), 1u) << decoration;
        }
      }
      // Pixel bindings live in descriptor set 3 and vertex bindings in set 2, so 5 - set is the
      // other stage's set. Each UniformConstant variable must be decorated with its own stage's
      // set and none with the other.
      std::uint32_t set = pixel ? 3 : 2;
      std::size_t variables = SpirvLinesWith(shader.disassembly, "OpVariable %_ptr_UniformConstant")
                                  .size();
      EXPECT_EQ(CountSpirvLines(shader.disassembly, "DescriptorSet " + std::to_string(set)),
                variables);
      EXPECT_EQ(CountSpirvLines(shader.disassembly, "DescriptorSet " + std::to_string(5 - set)),
                0u);
    }
  }
}

TEST(SpirvTranslatorTexture, FirstValidTranslationPublishesTheLists) {
  ucode::TextureFetch fetch_cube = Sample2D(7);
  fetch_cube.dimension = 3;
  fetch_cube.mag_filter = 0;
  fetch_cube.min_filter = 1;
  fetch_cube.mip_filter = 2;
  fetch_cube.aniso_filter = 3;
  ucode::Program program = StepProgram().Fetch(Sample2D(1)).Fetch(fetch_cube).Build();
  std::vector<std::uint32_t> words = program.Build();
  // Made by hand rather than through TranslateSpirv, because the same shader object is translated
  // a second time further down.
  SpirvShader shader(xenos::ShaderType::kPixel, 1, words.data(), words.size(),
                     std::endian::little);
  string::StringBuffer buffer;
  shader.AnalyzeUcode(buffer);
  SpirvShaderTranslator translator(FeaturesAt(0x00010000), true, true, false);
  ASSERT_TRUE(translator.TranslateAnalyzedShader(*shader.GetOrCreateTranslation(PixelKey())));
  ASSERT_TRUE(shader.bindings_published());
  struct TextureRow {
    std::uint32_t fetch_constant, dimension, is_signed;
  };
  // Textures appear in order of first use, the unsigned view of a pair before the signed one.
  const TextureRow textures[] = {{1, 1, 0}, {1, 1, 1}, {7, 3, 0}, {7, 3, 1}};
  const std::vector<SpirvShader::TextureBinding>& texture_bindings =
      shader.GetTextureBindingsAfterTranslation();
  ASSERT_EQ(texture_bindings.size(), std::size(textures));
  for (std::size_t i = 0; i < std::size(textures); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(texture_bindings[i].fetch_constant, textures[i].fetch_constant);
    EXPECT_EQ(texture_bindings[i].dimension, textures[i].dimension);
    EXPECT_EQ(texture_bindings[i].is_signed, textures[i].is_signed);
  }
  const std::vector<SpirvShader::SamplerBinding>& sampler_bindings =
      shader.GetSamplerBindingsAfterTranslation();
  ASSERT_EQ(sampler_bindings.size(), 2u);
  EXPECT_EQ(sampler_bindings[0].fetch_constant, 1u);
  // 3 for a filter and 7 for anisotropy are the defaults of Sample2D, published as they are so
  // that the fetch constant can decide later.
  EXPECT_EQ(sampler_bindings[0].mag_filter, 3u);
  EXPECT_EQ(sampler_bindings[0].aniso_filter, 7u);
  EXPECT_EQ(sampler_bindings[1].fetch_constant, 7u);
  EXPECT_EQ(sampler_bindings[1].mag_filter, 0u);
  EXPECT_EQ(sampler_bindings[1].min_filter, 1u);
  EXPECT_EQ(sampler_bindings[1].mip_filter, 2u);
  EXPECT_EQ(sampler_bindings[1].aniso_filter, 3u);
  // One bit per fetch constant, however many views it has: constants 1 and 7 give 0x82.
  EXPECT_EQ(shader.GetUsedTextureMaskAfterTranslation(), (1u << 1) | (1u << 7));

  // A later translation of another key changes nothing.
  ASSERT_TRUE(
      translator.TranslateAnalyzedShader(*shader.GetOrCreateTranslation(PixelKey(0b1))));
  // Had the second translation appended its bindings, there would be 8 textures and 4 samplers.
  EXPECT_EQ(shader.GetTextureBindingsAfterTranslation().size(), 4u);
  EXPECT_EQ(shader.GetSamplerBindingsAfterTranslation().size(), 2u);

  // An invalid translation publishes nothing.
  ucode::TextureFetch unknown = Sample2D(2);
  // The unknown opcode follows a valid fetch, so bindings have already been requested when the
  // translation fails; that makes the empty lists below a real check.
  unknown.opcode = 5;
  std::vector<std::uint32_t> bad_words =
      StepProgram().Fetch(Sample2D(2)).Fetch(unknown).Build().Build();
  SpirvShader bad(xenos::ShaderType::kPixel, 2, bad_words.data(), bad_words.size(),
                  std::endian::little);
  bad.AnalyzeUcode(buffer);
  graphics::Shader::Translation& bad_translation = *bad.GetOrCreateTranslation(PixelKey());
  EXPECT_FALSE(translator.TranslateAnalyzedShader(bad_translation));
  EXPECT_FALSE(bad.bindings_published());
  EXPECT_TRUE(bad.GetTextureBindingsAfterTranslation().empty());
}

TEST(SpirvTranslatorTexture, EntryPointListsBindingsFromVersion14) {
  for (std::uint32_t version : kVersions) {
    SCOPED_TRACE(version);
    SpirvShaderTranslator translator(FeaturesAt(version), true, true, false);
    SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                            StepProgram().Fetch(Sample2D()).Build(), PixelKey());
    ASSERT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    // From SPIR-V 1.4 the entry point's interface names every global variable it uses; before that
    // it is limited to inputs and outputs, so a listed texture would be invalid.
    std::vector<std::string> entry = SpirvLinesWith(shader.disassembly, "OpEntryPoint");
    ASSERT_EQ(entry.size(), 1u);
    bool listed = entry[0].find("%pl_texture0_2d_u") != std::string::npos &&
                  entry[0].find("%pl_sampler0_fff") != std::string::npos;
    EXPECT_EQ(listed, version >= 0x00010400);
  }
}

TEST(SpirvTranslatorTexture, ErrorsStoreZeroAndOnlyUnknownOpcodesAreFatal) {
  // getCompTexLOD needs a pixel shader, a computed LOD and no register gradients. Each of the
  // first three rows breaks exactly one of these conditions, so each check is exercised by itself.
  struct Case {
    const char* name;
    std::uint32_t opcode;
    bool pixel;
    bool use_computed_lod;
    bool register_gradients;
    const char* message;
    bool fatal;
  } cases[] = {
      {"getCompTexLOD in a vertex shader", 17, false, true, false,
       "getCompTexLOD used with explicit LOD or gradients - contradicts MSDN", false},
      {"getCompTexLOD without computed LOD", 17, true, false, false,
       "getCompTexLOD used with explicit LOD or gradients - contradicts MSDN", false},
      {"getCompTexLOD with register gradients", 17, true, true, true,
       "getCompTexLOD used with explicit LOD or gradients - contradicts MSDN", false},
      {"getBCF", 16, true, true, false, "getBCF is unimplemented", false},
      {"opcode 2", 2, true, true, false, "Unknown texture fetch operation", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ucode::TextureFetch fetch = Sample2D();
    fetch.opcode = c.opcode;
    fetch.use_computed_lod = c.use_computed_lod;
    fetch.use_register_gradients = c.register_gradients;
    SpirvShaderTranslator translator(FeaturesAt(0x00010000), true, true, false);
    // The ALU instruction after the fetch makes the translator carry on past the error, so the
    // validator also sees code emitted behind it.
    SpirvTranslated shader = TranslateSpirv(
        translator, c.pixel ? xenos::ShaderType::kPixel : xenos::ShaderType::kVertex,
        StepProgram().Fetch(fetch).Alu(SpirvWriteRegister(2)).Build(),
        c.pixel ? PixelKey() : VertexKey());
    EXPECT_EQ(shader.valid, !c.fatal);
    // Even a fatal error has to leave a well-formed module; the failure is reported through valid
    // and the error list alone.
    EXPECT_EQ(shader.validation, "");
    std::size_t found = 0;
    for (const graphics::Shader::Error& error : shader.translation->errors()) {
      if (error.message == c.message) {
        ++found;
        EXPECT_EQ(error.is_fatal, c.fatal);
      } else {
        // The walk itself reports an opcode it cannot decode, not fatally.
        EXPECT_FALSE(error.is_fatal) << error.message;
      }
    }
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpImageQueryLod"), 0u);
    // A rejected fetch must stop before it asks for a view, or the shader would declare a binding
    // it does not sample.
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "pl_texture"), 0u);
  }
}

TEST(SpirvTranslatorTexture, EveryOpcodeAndDimensionValidatesInBothStages) {
  // Sampling is 1, getBCF 16, getCompTexLOD 17, gradients 18 and weights 19; 24 to 26 set the LOD
  // and the horizontal and vertical gradients. getBCF stays in the list because its error is not
  // fatal.
  const std::uint32_t opcodes[] = {1, 16, 17, 18, 19, 24, 25, 26};
  struct Variant {
    const char* name;
    std::function<void(ucode::TextureFetch&)> apply;
  } variants[] = {
      {"defaults", [](ucode::TextureFetch&) {}},
      {"unnormalised with offsets",
       [](ucode::TextureFetch& f) {
         f.unnormalized = true;
         // Offsets are in half texels: 3 is 1.5 texels and -2 is one texel back.
         f.offset_x_halves = 3;
         f.offset_y_halves = -2;
         f.offset_z_halves = 1;
       }},
      {"explicit LOD from the register with bias",
       [](ucode::TextureFetch& f) {
         f.use_computed_lod = false;
         f.use_register_lod = true;
         // In sixteenths of a level, so -8 is a bias of -0.5.
         f.lod_bias_sixteenths = -8;
       }},
      {"register gradients, volume filters from the fetch constant",
       [](ucode::TextureFetch& f) {
         f.use_register_gradients = true;
         f.unnormalized = true;
         // Magnification is left to the fetch constant while minification is fixed to linear, so
         // the layer filter cannot be settled during translation.
         f.vol_mag_filter = 3;
         f.vol_min_filter = 1;
       }},
      {"static linear layers, point mips, partial result",
       [](ucode::TextureFetch& f) {
         // Both layer filters are equal and given by the instruction, so no choice between them is
         // left for run time.
         f.vol_mag_filter = 1;
         f.vol_min_filter = 1;
         f.mip_filter = 0;
         // One character per destination component: x takes the result's w, y the constant 1, z
         // keeps the register's old value and w takes the result's x.
         f.dest_swizzle = ucode::FetchDestSwizzle("w1_x");
       }},
  };
  // The loops build 4 x 2 x 2 x 2 x 5 x 8 x 4 = 5120 modules, none of them drawn. A variant added
  // to the list costs 1024 more.
  for (std::uint32_t version : kVersions) {
    for (bool pixel : {true, false}) {
      for (bool view_swizzle : {true, false}) {
        for (std::uint32_t scale : {1u, 2u}) {
          for (const Variant& variant : variants) {
            for (std::uint32_t opcode : opcodes) {
              for (std::uint32_t dimension = 0; dimension < 4; ++dimension) {
                SCOPED_TRACE(std::string(variant.name) + ", opcode " + std::to_string(opcode) +
                             ", dimension " + std::to_string(dimension) +
                             (pixel ? ", pixel" : ", vertex") + ", version " +
                             std::to_string(version >> 8 & 0xFF) + ", scale " +
                             std::to_string(scale) + (view_swizzle ? "" : ", shader swizzle"));
                ucode::TextureFetch fetch = Sample2D(9);
                fetch.opcode = opcode;
                fetch.dimension = dimension;
                variant.apply(fetch);
                SpirvShaderTranslator translator(FeaturesAt(version, view_swizzle), true, true,
                                                 false, scale, scale);
                SpirvTranslated shader = TranslateSpirv(
                    translator, pixel ? xenos::ShaderType::kPixel : xenos::ShaderType::kVertex,
                    StepProgram().Fetch(fetch).Build(), pixel ? PixelKey() : VertexKey());
                // EXPECT rather than ASSERT, so one bad combination does not hide the others in
                // the sweep.
                EXPECT_TRUE(shader.valid);
                EXPECT_EQ(shader.validation, "");
              }
            }
          }
        }
      }
    }
  }
}

TEST(SpirvTranslatorTexture, GradientsAndWeightsSampleNothing) {
  ucode::TextureFetch gradients = Sample2D();
  gradients.opcode = 18;
  ucode::TextureFetch weights = Sample2D();
  weights.opcode = 19;
  // Both opcodes work from the coordinates and declare no view. Derivatives are expected for the
  // gradients alone, since the weights need just the texel position.
  for (const ucode::TextureFetch& fetch : {gradients, weights}) {
    SpirvShaderTranslator translator(FeaturesAt(0x00010000), true, true, false);
    SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                            StepProgram().Fetch(fetch).Build(), PixelKey());
    ASSERT_TRUE(shader.valid);
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpImageSample"), 0u);
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "pl_texture"), 0u);
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpDPdxCoarse"), fetch.opcode == 18 ? 2u : 0u);
  }
  // A sample: one image sample per view, each behind its own condition.
  SpirvShaderTranslator translator(FeaturesAt(0x00010000), true, true, false);
  SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                          StepProgram().Fetch(Sample2D()).Build(), PixelKey());
  // The sample takes an explicit LOD or gradients even in a pixel shader, because implicit
  // derivatives are undefined inside a branch that pixels of a quad may take differently.
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpImageSampleExplicitLod %v4float"), 2u);
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpSampledImage"), 2u);
}

// Fetches drawn over the runner's 2x2 quad: r0-r2 are interpolators 0-2
// (constant over the quad), the fetch result goes to oC0.
class SpirvTranslatorTextureRun : public VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    runner_ = SpirvShaderRunner::Create();
  }
  void TearDown() override {
    // The runner holds Vulkan objects, so it goes before the base class tears its part down, the
    // reverse of SetUp.
    runner_.reset();
    VulkanTest::TearDown();
  }

  // What one draw binds and reads.
  struct Setup {
    // With the device's other features.
    bool view_swizzle = true;
    std::uint32_t scale_x = 1;
    // Values for r0 to r2, the same at every pixel, so a shader has no useful screen-space
    // derivatives and level tests pass explicit LODs or gradients.
    std::array<std::array<float, 4>, 3> r = {};
    // Fetch constants 0 and 1; a drawn program should use no others.
    std::array<xenos::pl_gpu_texture_fetch_t, 2> fetch_constants = {};
    SystemConstants system = {};
    // The image of a binding (fetch constant, FetchOpDimension, signed).
    std::function<SpirvRunnerTexture(std::uint32_t, std::uint32_t, bool)> texture;
    // Used where the instruction leaves a filter to the fetch constant, and for whatever else a
    // sampler needs.
    SpirvRunnerSampler sampler;
  };

  // The colour of pixel 0, or NaNs after a failure.
  std::array<float, 4> Draw(const ucode::Program& program, const Setup& setup) {
    // NaN equals nothing, itself included, so a comparison by the caller fails as well and a
    // failed draw cannot pass for a result.
    std::array<float, 4> failed = {NAN, NAN, NAN, NAN};
    // Unlike FeaturesAt, this asks the real device, because the module has to run on it and not
    // just validate.
    SpirvFeatures features(&runner_->device());
    features.image_view_format_swizzle = setup.view_swizzle;
    SpirvShaderTranslator translator(features, true, true, false, setup.scale_x, 1);
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kPixel, program, PixelKey());
    EXPECT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    // ASSERT macros need a void function, so the checks above are EXPECTs and the early return is
    // written out.
    if (!shader.valid || !shader.validation.empty() || !shader.shader->bindings_published()) {
      return failed;
    }
    SpirvShaderInputs inputs;
    SystemConstants system = setup.system;
    // The alpha test always passes, colours are written unscaled.
    system.flags |= SpirvShaderTranslator::sys_flag_alpha_test_function;
    for (float& bias : system.color_exp_bias) {
      bias = 1.0f;
    }
    inputs.system_constants.resize(sizeof(system));
    std::memcpy(inputs.system_constants.data(), &system, sizeof(system));
    // Four vectors of zeros, the first three then replaced by the register values: r1 lands in
    // floats 4 to 7. This is how the values reach the interpolators.
    inputs.float_constants.assign(16, 0.0f);
    for (std::uint32_t i = 0; i < 3; ++i) {
      std::memcpy(inputs.float_constants.data() + 4 * i, setup.r[i].data(), 16);
    }
    // Copies just the two constants of the setup, to the start of the array; the rest stay as
    // SpirvShaderInputs made them.
    std::memcpy(inputs.fetch_constants.data(), setup.fetch_constants.data(),
                sizeof(setup.fetch_constants));
    // Textures and samplers are pushed in the order of the published lists, which is the order of
    // their binding numbers; sorting either would attach images to the wrong bindings.
    for (const SpirvShader::TextureBinding& binding :
         shader.shader->GetTextureBindingsAfterTranslation()) {
      inputs.textures.push_back(
          setup.texture(binding.fetch_constant, binding.dimension, binding.is_signed != 0));
    }
    // Host samplers as the backend derives them: the instruction's point or
    // linear filters, the test's where the fetch constant decides.
    for (const SpirvShader::SamplerBinding& binding :
         shader.shader->GetSamplerBindingsAfterTranslation()) {
      SpirvRunnerSampler sampler = setup.sampler;
      auto filter = [](std::uint32_t code, VkFilter fallback) {
        return code == 0 ? VK_FILTER_NEAREST : code == 1 ? VK_FILTER_LINEAR : fallback;
      };
      sampler.mag_filter = filter(binding.mag_filter, sampler.mag_filter);
      sampler.min_filter = filter(binding.min_filter, sampler.min_filter);
      // Codes 0 and 1 fix the mip mode; a higher one keeps the mode of the setup's sampler.
      if (binding.mip_filter <= 1) {
        sampler.mip_mode = binding.mip_filter ? VK_SAMPLER_MIPMAP_MODE_LINEAR
                                              : VK_SAMPLER_MIPMAP_MODE_NEAREST;
      }
      inputs.samplers.push_back(sampler);
    }
    std::array<std::array<float, 4>, SpirvShaderRunner::kQuadPixels> colors;
    std::array<float, SpirvShaderRunner::kQuadPixels> depths;
    std::string error;
    bool drawn = runner_->DrawQuad(shader.words, inputs, colors, depths, error);
    EXPECT_TRUE(drawn) << error;
    if (!drawn) {
      return failed;
    }
    // The inputs are constant over the quad, so all pixels must agree exactly and returning pixel
    // 0 loses nothing.
    for (std::uint32_t p = 1; p < SpirvShaderRunner::kQuadPixels; ++p) {
      EXPECT_EQ(colors[p], colors[0]) << "pixel " << p;
    }
    return colors[0];
  }

  std::unique_ptr<SpirvShaderRunner> runner_;
};

// Texel (x, y) of layer (or face, or slice) l at level m of a view: a
// value naming all of them, exactly representable.
std::array<float, 4> Texel(std::uint32_t view, std::uint32_t m, std::uint32_t l, std::uint32_t y,
                           std::uint32_t x) {
  // For view 1, level 0, layer 2, row 3, column 1 this gives 102030.0625. The steps stay apart at
  // the sizes used: column 127 adds 7.9375, less than a row's 10, and row 63 adds 630, less than a
  // layer's 1000. Mind the parameter order, with y before x.
  float base = float(view * 100000 + m * 10000 + l * 1000 + y * 10) + float(x) * 0.0625f;
  return {base, base + 0.25f, base + 0.5f, base + 0.75f};
}

SpirvRunnerTexture MakeTexture(SpirvRunnerTexture::Type type, std::uint32_t width,
                               std::uint32_t height, std::uint32_t depth_or_layers,
                               std::uint32_t view, std::uint32_t mip_levels = 1) {
  SpirvRunnerTexture texture;
  texture.type = type;
  texture.width = width;
  texture.height = height;
  // A cube has six faces whatever count the caller passes.
  texture.depth_or_layers = type == SpirvRunnerTexture::Type::kCube ? 6 : depth_or_layers;
  texture.mip_levels = mip_levels;
  std::uint32_t w = width, h = height, d = texture.depth_or_layers;
  for (std::uint32_t m = 0; m < mip_levels; ++m) {
    // Only a 3D image loses slices from level to level; array layers and cube faces keep their
    // number.
    std::uint32_t slices = type == SpirvRunnerTexture::Type::k3D ? d : texture.depth_or_layers;
    for (std::uint32_t l = 0; l < slices; ++l) {
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          std::array<float, 4> texel = Texel(view, m, l, y, x);
          // Texels are stored level by level, then by slice, row and column, four floats each,
          // with no padding.
          texture.texels.insert(texture.texels.end(), texel.begin(), texel.end());
        }
      }
    }
    // Sizes halve but stop at 1, so 8x8 with four levels gives 8, 4, 2 and 1.
    w = std::max(w / 2, 1u);
    h = std::max(h / 2, 1u);
    d = std::max(d / 2, 1u);
  }
  return texture;
}

// Views 0 (unsigned) and 1 (signed) of a 2D array, a cube or a 3D image
// (view 2 and 3 for the 3D images of a stacked fetch constant).
std::function<SpirvRunnerTexture(std::uint32_t, std::uint32_t, bool)> Images(
    std::uint32_t width, std::uint32_t height, std::uint32_t layers, std::uint32_t mips = 1) {
  // Captures by copy, because Draw calls the function long after Images has returned. The fetch
  // constant is ignored: all of them see the same images.
  return [=](std::uint32_t, std::uint32_t dimension, bool is_signed) {
    std::uint32_t view = is_signed ? 1 : 0;
    switch (dimension) {
      case 2:
        // Different view numbers for 3D images let a test tell from the colour alone whether the
        // stacked or the 3D view was sampled.
        return MakeTexture(SpirvRunnerTexture::Type::k3D, width, height, layers, view + 2, mips);
      case 3:
        return MakeTexture(SpirvRunnerTexture::Type::kCube, width, height, 6, view, mips);
      default:
        return MakeTexture(SpirvRunnerTexture::Type::k2DArray, width, height, layers, view,
                           mips);
    }
  };
}

TEST_F(SpirvTranslatorTextureRun, TwoDimensionalCoordinatesCarryTheOffsetBias) {
  // The sampled texel is the floor of coordinate plus offset plus bias. 63.999 + 0.00146 passes 64
  // and gives texel 64, while 63.998 + 0.00146 stays in 63. With offsets, 10 + 1.5 gives 11 and 10
  // - 1 gives 9.
  struct Case {
    const char* name;
    bool unnormalized;
    float x, y;
    std::int32_t offset_x_halves, offset_y_halves;
    std::uint32_t texel_x, texel_y;
  } cases[] = {
      // Just below texel 64 and 32: the bias moves the sample over.
      {"normalised, offset 0", false, (64.0f - 0.001f) / 128.0f, (32.0f - 0.001f) / 64.0f, 0, 0,
       64, 32},
      {"normalised, no bias needed", false, (64.0f - 0.002f) / 128.0f, 0.25f, 0, 0, 63, 16},
      {"unnormalised (64, 32)", true, 64.0f, 32.0f, 0, 0, 64, 32},
      {"unnormalised just below", true, 63.999f, 31.999f, 0, 0, 64, 32},
      {"unnormalised with offsets", true, 10.0f, 10.0f, 3, -2, 11, 9},
      {"normalised with offsets", false, 10.25f / 128.0f, 40.5f / 64.0f, -1, 1, 9, 41},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ucode::TextureFetch fetch = Sample2D();
    fetch.unnormalized = c.unnormalized;
    fetch.offset_x_halves = c.offset_x_halves;
    fetch.offset_y_halves = c.offset_y_halves;
    // Point filtering returns one texel unblended, so its value identifies the coordinates and can
    // be compared exactly.
    fetch.mag_filter = 0;
    fetch.min_filter = 0;
    Setup setup;
    setup.r[0] = {c.x, c.y, 0.0f, 0.0f};
    setup.fetch_constants[0] = TextureFetchBuilder().Size2D(128, 64);
    setup.texture = Images(128, 64, 1);
    std::array<float, 4> color =
        Draw(StepProgram().Fetch(fetch).Alu(ExportColor(1)).Build(), setup);
    // View 0 is expected because the setup's sign codes stay zero, which selects the unsigned view
    // for all components.
    EXPECT_EQ(color, Texel(0, 0, 0, c.texel_y, c.texel_x));
  }
}

TEST_F(SpirvTranslatorTextureRun, CubeFacesPickTheirDirections) {
  // Face coordinates run from 1 to 2: x 1.25 on a face 4 texels wide is (1.25 - 1) * 4 = texel 1,
  // and y 1.75 is texel 3. The face number is cut to an integer and clamped, so 7.3 gives face 5
  // and -2 gives face 0.
  struct Case {
    float x, y, face;
    std::uint32_t expected_face, texel_x, texel_y;
  } cases[] = {
      {1.5f, 1.5f, 5.0f, 5, 2, 2},   {1.25f, 1.75f, 0.0f, 0, 1, 3}, {1.25f, 1.75f, 1.0f, 1, 1, 3},
      {1.25f, 1.75f, 2.0f, 2, 1, 3}, {1.25f, 1.75f, 3.0f, 3, 1, 3}, {1.25f, 1.75f, 4.0f, 4, 1, 3},
      {1.25f, 1.75f, 5.0f, 5, 1, 3}, {1.8f, 1.1f, 7.3f, 5, 3, 0},   {1.8f, 1.1f, -2.0f, 0, 3, 0},
  };
  // Texel (1, 3) is tried on all six faces because swapping or mirroring an axis would move it, so
  // a wrong direction for one face cannot go unnoticed.
  for (const Case& c : cases) {
    SCOPED_TRACE("face " + std::to_string(c.face) + " at " + std::to_string(c.x) + ", " +
                 std::to_string(c.y));
    ucode::TextureFetch fetch = Sample2D();
    fetch.dimension = 3;
    fetch.mag_filter = 0;
    fetch.min_filter = 0;
    Setup setup;
    setup.r[0] = {c.x, c.y, c.face, 0.0f};
    setup.fetch_constants[0] = TextureFetchBuilder().SizeCube(4, 4);
    setup.texture = Images(4, 4, 6);
    std::array<float, 4> color =
        Draw(StepProgram().Fetch(fetch).Alu(ExportColor(1)).Build(), setup);
    EXPECT_EQ(color, Texel(0, 0, c.expected_face, c.texel_y, c.texel_x));
  }
}

TEST_F(SpirvTranslatorTextureRun, StackedLayersAndThreeDimensionalImages) {
  auto mean = [](std::array<float, 4> a, std::array<float, 4> b) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      // Halfway between layers 2 and 3 at texel (1, 1), the first component is 2010.0625 + 1000 *
      // 0.5 = 2510.0625.
      a[i] = a[i] + (b[i] - a[i]) * 0.5f;
    }
    return a;
  };
  // Layer centres lie at half positions: 2.5 hits layer 2 exactly, while 3.0 is midway between 2
  // and 3. A point filter takes the floor, so 2.9 is layer 2 and 3.0 is layer 3. In the 3D row the
  // instruction's linear layer filter does not blend slices; the host's point sampler picks slice
  // 3.
  struct Case {
    const char* name;
    // Layer coordinate after the offset bias.
    float layer;
    std::uint32_t vol_filter;
    // Fetch dword 4 bits 0 and 1.
    std::uint32_t fetch_vol_bits;
    bool is_3d;
    std::array<float, 4> expected;
  } cases[] = {
      {"linear 2.5 is layer 2", 2.5f, 1, 0, false, Texel(0, 0, 2, 1, 1)},
      {"linear 3.0 is the mean of 2 and 3", 3.0f, 1, 0, false,
       mean(Texel(0, 0, 2, 1, 1), Texel(0, 0, 3, 1, 1))},
      {"point 2.9 is layer 2", 2.9f, 0, 0, false, Texel(0, 0, 2, 1, 1)},
      {"fetch-constant filters: minification linear", 3.0f, 3, 0b10, false,
       mean(Texel(0, 0, 2, 1, 1), Texel(0, 0, 3, 1, 1))},
      {"fetch-constant filters: minification point", 3.0f, 3, 0b01, false, Texel(0, 0, 3, 1, 1)},
      {"dimension field 2 samples the 3D image", 3.0f, 1, 0, true, Texel(2, 0, 3, 1, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ucode::TextureFetch fetch = Sample2D();
    fetch.dimension = 2;
    fetch.unnormalized = true;
    fetch.mag_filter = 0;
    fetch.min_filter = 0;
    fetch.vol_mag_filter = c.vol_filter;
    fetch.vol_min_filter = c.vol_filter;
    Setup setup;
    // Takes off the bias the shader will add, so the layer coordinate ends up at the case's value
    // and the blend is an exact half. x and y need no such care, as 1.00146 still lies in texel 1.
    setup.r[0] = {1.0f, 1.0f, c.layer - kBias, 0.0f};
    TextureFetchBuilder builder;
    if (c.is_3d) {
      builder.Size3D(4, 4, 4);
    } else {
      builder.Size2D(4, 4, 4);
    }
    setup.fetch_constants[0] = builder;
    // Has to follow the assignment, which replaces the whole constant. Bit 0 is the magnification
    // filter and bit 1 the minification filter, used when the instruction's code is 3.
    setup.fetch_constants[0].dword_4 |= c.fetch_vol_bits;
    setup.texture = Images(4, 4, 4);
    std::array<float, 4> color =
        Draw(StepProgram().Fetch(fetch).Alu(ExportColor(1)).Build(), setup);
    EXPECT_EQ(color, c.expected);
  }
}

// Sign codes (2 bits per component) of fetch constant 0 in the system
// constants.
void SetSigns(SystemConstants& system, std::array<std::uint32_t, 4> codes) {
  // Component x is in the lowest two bits: codes 0, 1, 2, 3 give 0xE4. The whole word is replaced.
  system.texture_swizzled_signs[0] =
      codes[0] | (codes[1] << 2) | (codes[2] << 4) | (codes[3] << 6);
}

TEST_F(SpirvTranslatorTextureRun, SignsGammaSwizzlesAndExponentBias) {
  // Unsigned view texels (0.25, 0.5, 0.75, 0.5), signed (-0.5, -0.25, 0.25, -1).
  auto images = [](std::uint32_t, std::uint32_t, bool is_signed) {
    SpirvRunnerTexture texture;
    texture.width = 2;
    texture.height = 2;
    std::array<float, 4> texel = is_signed ? std::array<float, 4>{-0.5f, -0.25f, 0.25f, -1.0f}
                                           : std::array<float, 4>{0.25f, 0.5f, 0.75f, 0.5f};
    // All four texels are equal, so neither the coordinates nor the filter can affect the result.
    for (std::uint32_t i = 0; i < 4; ++i) {
      texture.texels.insert(texture.texels.end(), texel.begin(), texel.end());
    }
    return texture;
  };
  // Code 0 reads the unsigned view, 1 the signed view, 2 expands unsigned to signed (0.75 * 2 - 1
  // = 0.5) and 3 converts from gamma. Codes belong to the component after the swizzle: with w z 1
  // 0 and y signed, y is the signed view's z, 0.25.
  struct Case {
    const char* name;
    std::array<std::uint32_t, 4> signs;
    // Selectors of x, y, z, w: 0-3 components, 4 zero, 5 one.
    std::array<std::uint32_t, 4> swizzle;
    bool view_swizzle;
    std::uint32_t exponent_bits;
    std::array<float, 4> expected;
  } cases[] = {
      {"codes 0 1 2 3",
       {0, 1, 2, 3},
       {0, 1, 2, 3},
       true,
       0,
       {0.25f, -0.25f, 0.5f, xenos::PWLGammaToLinear(0.5f)}},
      {"all signed", {1, 1, 1, 1}, {0, 1, 2, 3}, true, 0, {-0.5f, -0.25f, 0.25f, -1.0f}},
      {"codes 0 1 2 3, in-shader identity swizzle",
       {0, 1, 2, 3},
       {0, 1, 2, 3},
       false,
       0,
       {0.25f, -0.25f, 0.5f, xenos::PWLGammaToLinear(0.5f)}},
      {"in-shader swizzle w z 1 0, y signed", {0, 1, 0, 0}, {3, 2, 5, 4}, false, 0,
       {0.5f, 0.25f, 1.0f, 0.0f}},
      {"exponent adjust -1 halves", {0, 1, 0, 0}, {0, 1, 2, 3}, true, 0x3F,
       {0.125f, -0.125f, 0.375f, 0.25f}},
      {"exponent adjust 2 quadruples", {1, 0, 0, 1}, {0, 1, 2, 3}, true, 2,
       {-2.0f, 2.0f, 3.0f, -4.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Setup setup;
    setup.view_swizzle = c.view_swizzle;
    setup.r[0] = {0.5f, 0.5f, 0.0f, 0.0f};
    setup.fetch_constants[0] = TextureFetchBuilder().Size2D(2, 2);
    // A signed six-bit field from bit 13, a power of two applied to the result: 0x3F is -1 and
    // halves 0.25 to 0.125, 2 multiplies -0.5 by 4 to -2.
    setup.fetch_constants[0].dword_3 |= c.exponent_bits << 13;
    SetSigns(setup.system, c.signs);
    // Three bits per selector, x lowest; the identity 0, 1, 2, 3 packs to 0x688. The rows that
    // rely on the view swizzle keep this identity.
    setup.system.texture_swizzles[0] =
        c.swizzle[0] | (c.swizzle[1] << 3) | (c.swizzle[2] << 6) | (c.swizzle[3] << 9);
    setup.texture = images;
    std::array<float, 4> color =
        Draw(StepProgram().Fetch(Sample2D()).Alu(ExportColor(1)).Build(), setup);
    for (std::uint32_t i = 0; i < 4; ++i) {
      // The gamma conversion is not exact in floats, hence a tolerance instead of equality.
      EXPECT_NEAR(color[i], c.expected[i], 1e-6f) << "component " << i;
    }
  }
}

TEST_F(SpirvTranslatorTextureRun, InShaderSwizzleMatchesTheViewSwizzle) {
  // The same selection of components once by the host view, once in the
  // shader from texture_swizzles.
  const std::array<std::uint32_t, 4> selectors = {3, 0, 5, 4};
  const VkComponentSwizzle host[] = {VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_G,
                                     VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_A,
                                     VK_COMPONENT_SWIZZLE_ZERO, VK_COMPONENT_SWIZZLE_ONE};
  std::array<std::array<float, 4>, 2> colors;
  for (bool view_swizzle : {true, false}) {
    SCOPED_TRACE(view_swizzle ? "view swizzle" : "shader swizzle");
    Setup setup;
    setup.view_swizzle = view_swizzle;
    // On a 4x4 image these are 2.8 and 0.8, which is texel (2, 0).
    setup.r[0] = {0.7f, 0.2f, 0.0f, 0.0f};
    setup.fetch_constants[0] = TextureFetchBuilder().Size2D(4, 4);
    SetSigns(setup.system, {0, 1, 0, 0});
    setup.system.texture_swizzles[0] =
        selectors[0] | (selectors[1] << 3) | (selectors[2] << 6) | (selectors[3] << 9);
    std::function<SpirvRunnerTexture(std::uint32_t, std::uint32_t, bool)> images =
        Images(4, 4, 1);
    setup.texture = [=](std::uint32_t fc, std::uint32_t dimension, bool is_signed) {
      SpirvRunnerTexture texture = images(fc, dimension, is_signed);
      // The view is swizzled in just one of the two runs; in the other the shader selects the
      // components, and doing both would apply the selection twice.
      if (view_swizzle) {
        texture.swizzle = {host[selectors[0]], host[selectors[1]], host[selectors[2]],
                           host[selectors[3]]};
      }
      return texture;
    };
    colors[view_swizzle ? 0 : 1] =
        Draw(StepProgram().Fetch(Sample2D()).Alu(ExportColor(1)).Build(), setup);
  }
  EXPECT_EQ(colors[0], colors[1]);
  std::array<float, 4> unsigned_texel = Texel(0, 0, 0, 0, 2);
  std::array<float, 4> signed_texel = Texel(1, 0, 0, 0, 2);
  // Comparing the two runs alone would miss an error they share, so the result is also checked by
  // itself: w of the unsigned view, x of the signed view, one and zero.
  EXPECT_EQ(colors[0], (std::array<float, 4>{unsigned_texel[3], signed_texel[0], 1.0f, 0.0f}));
}

TEST_F(SpirvTranslatorTextureRun, LevelOfDetailAndGradients) {
  // setTexLOD r1.x, setGradientH r1, setGradientV r2, then the sample of r0.
  struct Case {
    const char* name;
    bool use_computed_lod;
    bool register_lod;
    bool register_gradients;
    float register_value;
    std::int32_t instruction_bias_sixteenths;
    // A signed ten-bit field in steps of 1/32 level: 32 is +1 and 0x3E0 is -1. It adds to the
    // register and instruction values, so register 2 with -1 gives level 1. With gradients it
    // scales them: 2/8 of a width of 8 is two texels, level 1, and doubled it is four texels,
    // level 2.
    std::uint32_t fetch_lod_bias_bits;
    std::uint32_t expected_level;
  } cases[] = {
      {"explicit LOD 0", false, false, false, 0.0f, 0, 0, 0},
      {"explicit LOD, fetch bias field 32", false, false, false, 0.0f, 0, 32, 1},
      {"explicit LOD, register 1 and bias field 32", false, true, false, 1.0f, 0, 32, 2},
      {"explicit LOD, instruction bias 1", false, false, false, 0.0f, 16, 0, 1},
      {"explicit LOD, fetch bias -1 cancels register 2", false, true, false, 2.0f, 0, 0x3E0, 1},
      {"register gradients of one texel", true, false, true, 1.0f / 8.0f, 0, 0, 0},
      {"register gradients of two texels", true, false, true, 2.0f / 8.0f, 0, 0, 1},
      {"bias field 32 doubles the gradients", true, false, true, 2.0f / 8.0f, 0, 32, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ucode::TextureFetch set_lod;
    set_lod.opcode = 24;
    // The LOD setter reads r1.x and the horizontal gradient setter all of r1, so one value serves
    // both; the flags on the sample decide which of them takes effect.
    set_lod.src = 1;
    ucode::TextureFetch set_h = set_lod;
    set_h.opcode = 25;
    ucode::TextureFetch set_v = set_lod;
    set_v.opcode = 26;
    set_v.src = 2;
    ucode::TextureFetch fetch = Sample2D();
    fetch.dest = 3;
    fetch.mag_filter = 0;
    fetch.min_filter = 0;
    fetch.use_computed_lod = c.use_computed_lod;
    fetch.use_register_lod = c.register_lod;
    fetch.use_register_gradients = c.register_gradients;
    fetch.lod_bias_sixteenths = c.instruction_bias_sixteenths;
    Setup setup;
    setup.r[0] = {0.3f, 0.6f, 0.0f, 0.0f};
    // Horizontal gradient along x, vertical along y, both of the value.
    setup.r[1] = {c.register_value, 0.0f, 0.0f, 0.0f};
    setup.r[2] = {0.0f, c.register_value, 0.0f, 0.0f};
    setup.fetch_constants[0] = TextureFetchBuilder().Size2D(8, 8).LodBiasBits(c.fetch_lod_bias_bits);
    // Four levels reach down to 1x1. The LODs in the table are whole numbers, so linear and
    // nearest mip modes would both return a single level.
    setup.texture = Images(8, 8, 1, 4);
    std::array<float, 4> color = Draw(
        StepProgram().Fetch(set_lod).Fetch(set_h).Fetch(set_v).Fetch(fetch).Alu(ExportColor(3))
            .Build(),
        setup);
    std::uint32_t size = 8 >> c.expected_level;
    // At level 1 the size is 4, so 0.3 and 0.6 fall in texel (1, 2). No product lies close enough
    // below a texel edge for the bias to matter.
    std::uint32_t x = std::uint32_t(0.3f * float(size)), y = std::uint32_t(0.6f * float(size));
    EXPECT_EQ(color, Texel(0, c.expected_level, 0, y, x));
  }
}

TEST_F(SpirvTranslatorTextureRun, WeightsAreFractionsOfTexelPositions) {
  // The weight is the fraction of position - 0.5, with the bias included: x 0.5 on width 4 is 2.0,
  // and 2.0 + 0.00146484375 - 0.5 leaves 0.50146484375. The unnormalised 2.75 leaves
  // 0.25146484375.
  struct Case {
    const char* name;
    bool unnormalized;
    std::uint32_t mip_filter;
    std::array<float, 4> r0;
    std::array<float, 4> expected;
  } cases[] = {
      {"x 0.5 on width 4", false, 1, {0.5f, 0.25f, 0.0f, 0.0f},
       {0.50146484375f, 0.50146484375f, 0.0f, 0.0f}},
      {"unnormalised", true, 0, {2.75f, 1.0f, 0.0f, 0.0f},
       {0.25146484375f, 0.50146484375f, 0.0f, 0.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ucode::TextureFetch fetch = Sample2D();
    fetch.opcode = 19;
    fetch.unnormalized = c.unnormalized;
    fetch.mip_filter = c.mip_filter;
    Setup setup;
    setup.r[0] = c.r0;
    setup.fetch_constants[0] = TextureFetchBuilder().Size2D(4, 4);
    setup.texture = Images(4, 4, 1);
    std::array<float, 4> color =
        Draw(StepProgram().Fetch(fetch).Alu(ExportColor(1)).Build(), setup);
    EXPECT_EQ(color, c.expected);
  }
}

TEST_F(SpirvTranslatorTextureRun, ResolutionScaledTexturesHaveScaledOffsets) {
  // The offset of two halves is one texel: 10.4 + 1 gives texel 11. On a scaled texture at scale 2
  // it shrinks to half a texel, 10.9, which stays in texel 10. Scale, setting and texture state
  // must all apply for that.
  struct Case {
    const char* name;
    bool setting;
    std::uint32_t scale;
    bool texture_scaled;
    std::uint32_t texel_x;
  } cases[] = {
      {"scale 2, scaled texture", true, 2, true, 10},
      {"scale 2, texture not scaled", true, 2, false, 11},
      {"scale 2, setting off", false, 2, true, 11},
      {"scale 1", true, 1, true, 11},
  };
  // The flag is global and restored on the last line, so keep ASSERT macros out of this body:
  // their early return would leave the setting changed for later tests.
  bool saved = QEL_FLAG(draw_resolution_scaled_texture_offsets).load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before Draw, which translates the program anew each time, because the setting affects
    // the module that is generated.
    QEL_FLAG(draw_resolution_scaled_texture_offsets) = c.setting;
    ucode::TextureFetch fetch = Sample2D();
    fetch.unnormalized = true;
    fetch.offset_x_halves = 2;
    fetch.mag_filter = 0;
    fetch.min_filter = 0;
    Setup setup;
    setup.scale_x = c.scale;
    setup.r[0] = {10.4f, 2.0f, 0.0f, 0.0f};
    setup.fetch_constants[0] = TextureFetchBuilder().Size2D(16, 4);
    setup.system.textures_resolution_scaled = c.texture_scaled ? 1 : 0;
    setup.texture = Images(16, 4, 1);
    std::array<float, 4> color =
        Draw(StepProgram().Fetch(fetch).Alu(ExportColor(1)).Build(), setup);
    EXPECT_EQ(color, Texel(0, 0, 0, 2, c.texel_x));
  }
  // With the setting off the module is the one of scale 1: no run-time test.
  std::vector<std::uint32_t> modules[2];
  for (std::uint32_t i = 0; i < 2; ++i) {
    // Module 0 has the setting on at scale 1, module 1 has it off at scale 2; both must come out
    // word for word the same.
    QEL_FLAG(draw_resolution_scaled_texture_offsets) = i == 0;
    ucode::TextureFetch fetch = Sample2D();
    fetch.offset_x_halves = 2;
    SpirvShaderTranslator translator(FeaturesAt(0x00010000), true, true, false, i ? 2 : 1, 1);
    modules[i] = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                StepProgram().Fetch(fetch).Build(), PixelKey())
                     .words;
  }
  EXPECT_EQ(modules[0], modules[1]);
  QEL_FLAG(draw_resolution_scaled_texture_offsets) = saved;
}

TEST_F(SpirvTranslatorTextureRun, LinearFilteringBlendsNeighbouringTexels) {
  // Two texels in a row; x at their shared edge plus the bias of a
  // fifth-of-a-texel offset, blended by the host sampler.
  struct Case {
    const char* name;
    std::uint32_t filter;
    float x;
    std::int32_t offset_x_halves;
  } cases[] = {
      {"linear between the texels", 1, 0.5f, 0},
      {"linear a quarter in", 1, 0.375f, 0},
      {"linear with an offset of half a texel", 1, 0.25f, 1},
      {"point", 0, 0.5f, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ucode::TextureFetch fetch = Sample2D();
    fetch.mag_filter = c.filter;
    fetch.min_filter = c.filter;
    fetch.offset_x_halves = c.offset_x_halves;
    Setup setup;
    setup.r[0] = {c.x, 0.5f, 0.0f, 0.0f};
    setup.fetch_constants[0] = TextureFetchBuilder().Size2D(2, 1);
    setup.texture = Images(2, 1, 1);
    std::array<float, 4> color =
        Draw(StepProgram().Fetch(fetch).Alu(ExportColor(1)).Build(), setup);
    // Texel space: the centres are at 0.5 and 1.5.
    float position = c.x * 2.0f + float(c.offset_x_halves) * 0.5f + kBias;
    std::array<float, 4> left = Texel(0, 0, 0, 0, 0), right = Texel(0, 0, 0, 0, 1);
    for (std::uint32_t i = 0; i < 4; ++i) {
      float expected;
      if (c.filter) {
        float weight = std::clamp(position - 0.5f, 0.0f, 1.0f);
        expected = left[i] + (right[i] - left[i]) * weight;
      } else {
        expected = position < 1.0f ? left[i] : right[i];
      }
      // The host's filter weights have 8 fractional bits at least.
      EXPECT_NEAR(color[i], expected, c.filter ? (right[i] - left[i]) / 256.0f : 0.0f)
          << "component " << i;
    }
  }
}

TEST_F(SpirvTranslatorTextureRun, UnsupportedQueriesStoreZero) {
  // r1 holds interpolator 1 before the fetch overwrites it.
  struct Case {
    const char* name;
    std::uint32_t opcode;
    bool use_computed_lod;
  } cases[] = {
      {"getBCF", 16, true},
      {"getCompTexLOD without computed LOD", 17, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ucode::TextureFetch fetch = Sample2D();
    fetch.opcode = c.opcode;
    fetch.use_computed_lod = c.use_computed_lod;
    // x and y take the fetch result, z the constant 1, and w is left alone, which shows that the
    // zero result still passes through the swizzle and the write mask.
    fetch.dest_swizzle = ucode::FetchDestSwizzle("xy1_");
    Setup setup;
    setup.r[0] = {0.5f, 0.5f, 0.0f, 0.0f};
    // Distinct non-zero values, so a component the fetch failed to write would show up; r1.w
    // should survive as 10.
    setup.r[1] = {7.0f, 8.0f, 9.0f, 10.0f};
    setup.fetch_constants[0] = TextureFetchBuilder().Size2D(2, 2);
    setup.texture = Images(2, 2, 1);
    std::array<float, 4> color =
        Draw(StepProgram().Fetch(fetch).Alu(ExportColor(1)).Build(), setup);
    EXPECT_EQ(color, (std::array<float, 4>{0.0f, 0.0f, 1.0f, 10.0f}));
  }
}

}  // namespace
}  // namespace qel::test
