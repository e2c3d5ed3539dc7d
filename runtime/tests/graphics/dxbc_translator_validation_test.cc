// Translated shaders through this host's Direct3D 12 shader layer: every
// container is converted to SPIR-V by vkd3d-compiler and validated by
// spirv-val, in both control-flow forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dxbc_translator_test_util.h"
#include "qel_test/dxbc_tools.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using Type = graphics::Shader::HostVertexShaderType;
using Mode = DxbcShaderTranslator::DepthStencilMode;

// Reads r[aL + 0]: the shader indexes its registers dynamically.
ucode::Alu ReadRelative(std::uint32_t dest) {
  ucode::Alu alu = WriteRegister(dest);
  alu.src[0].relative = true;
  return alu;
}

struct ValidationCase {
  std::string name;
  xenos::ShaderType type;
  std::vector<ucode::Alu> alus;
  std::uint64_t key;
  DxbcTranslatorOptions options = {};
  std::function<void(ProbeTranslator&, const graphics::ParsedAluInstruction&)> on_alu = nullptr;
};

void ExpectValidInBothForms(const std::vector<ValidationCase>& cases) {
  for (const ValidationCase& c : cases) {
    for (Vendor vendor : {Vendor::kAMD, Vendor::kIntel}) {
      SCOPED_TRACE(c.name + (vendor == Vendor::kIntel ? ", if chain" : ", switch"));
      DxbcTranslatorOptions options = c.options;
      options.vendor = vendor;
      ProbeTranslator t(options);
      t.on_alu = c.on_alu;
      DxbcTranslated shader = TranslateDxbc(t, c.type, ProgramOf(c.alus), c.key);
      EXPECT_TRUE(shader.valid);
      EXPECT_TRUE(DxbcConvertsToValidSpirv(shader.container));
    }
  }
}

TEST(DxbcTranslatorValidation, VertexShaders) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  const std::vector<ucode::Alu> outputs = {WriteRegister(3), WriteExport(62), WriteExport(0),
                                           WriteExport(63, 0b0101)};
  ExpectValidInBothForms({
      {"no registers", xenos::ShaderType::kVertex, {}, VertexKey{}.value()},
      {"no interpolators", xenos::ShaderType::kVertex, {WriteRegister(0)},
       VertexKey{.interpolator_mask = 0}.value()},
      {"outputs, clip planes, kill as cull and point size", xenos::ShaderType::kVertex, outputs,
       VertexKey{.interpolator_mask = 0b101, .clip_planes = 2, .kill_as_cull = true,
                 .point_size = true}
           .value()},
      {"kill through W, six cull planes", xenos::ShaderType::kVertex, outputs,
       VertexKey{.interpolator_mask = 1, .clip_planes = 6, .clip_planes_cull = true}.value()},
      {"dynamic register indexing", xenos::ShaderType::kVertex,
       {ReadRelative(2), WriteExport(62)}, VertexKey{.register_count = 8}.value()},
      {"memory export", xenos::ShaderType::kVertex, MemExport(2), VertexKey{}.value()},
  });
}

TEST(DxbcTranslatorValidation, DomainShaders) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  std::vector<ValidationCase> cases;
  for (Type type : {Type::kTriangleDomainCPIndexed, Type::kTriangleDomainPatchIndexed,
                    Type::kQuadDomainCPIndexed, Type::kQuadDomainPatchIndexed}) {
    std::string name = "type " + std::to_string(std::uint32_t(type));
    cases.push_back({name + ", no registers", xenos::ShaderType::kVertex, {},
                     VertexKey{.host_type = type}.value()});
    cases.push_back({name + ", r0", xenos::ShaderType::kVertex, {WriteRegister(0)},
                     VertexKey{.host_type = type}.value()});
    cases.push_back({name + ", r0 and r1", xenos::ShaderType::kVertex,
                     {WriteRegister(1), WriteExport(62)}, VertexKey{.host_type = type}.value()});
    cases.push_back({name + ", dynamic indexing", xenos::ShaderType::kVertex,
                     {ReadRelative(1)},
                     VertexKey{.register_count = 4, .host_type = type}.value()});
  }
  ExpectValidInBothForms(cases);
}

TEST(DxbcTranslatorValidation, PixelShaders) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  ExpectValidInBothForms({
      {"empty", xenos::ShaderType::kPixel, {}, PixelKey{}.value()},
      {"interpolators, centroid, colours and depth", xenos::ShaderType::kPixel,
       {WriteRegister(4), WriteExport(0), WriteExport(3), WriteExport(61, 0b0001)},
       PixelKey{.interpolator_mask = 0b10011, .centroid_mask = 0b10}.value()},
      {"early depth/stencil", xenos::ShaderType::kPixel, {WriteRegister(1), WriteExport(0)},
       PixelKey{.depth_stencil = Mode::kEarlyHint}.value()},
      {"float24 depth from the position", xenos::ShaderType::kPixel, {WriteExport(0)},
       PixelKey{.depth_stencil = Mode::kFloat24Truncating}.value()},
      {"parameters of polygons and lines, scaled 3x1", xenos::ShaderType::kPixel,
       {WriteRegister(2)}, PixelKey{.param_gen = true, .param_gen_interpolator = 1}.value(),
       {.scale_x = 3}},
      {"point parameters", xenos::ShaderType::kPixel, {WriteRegister(2)},
       PixelKey{.param_gen = true, .param_gen_interpolator = 2, .point = true}.value()},
      {"parameters with dynamic indexing", xenos::ShaderType::kPixel, {ReadRelative(2)},
       PixelKey{.param_gen = true, .param_gen_interpolator = 1, .register_count = 6}.value()},
      {"memory export per sample, scaled 2x2", xenos::ShaderType::kPixel, MemExport(0),
       PixelKey{.depth_stencil = Mode::kFloat24Rounding}.value(),
       {.scale_x = 2, .scale_y = 2}},
      {"PWL gamma both ways", xenos::ShaderType::kPixel, {WriteExport(0)}, PixelKey{}.value(),
       {},
       [](ProbeTranslator& p, const graphics::ParsedAluInstruction&) {
         std::uint32_t t = p.PushSystemTemp(0b1111, 2);
         DxbcShaderTranslator::PWLGammaToLinear(p.code_assembler(), t, 0, t, 1, false, t + 1, 0,
                                                t + 1, 1);
         DxbcShaderTranslator::PreSaturatedLinearToPWLGamma(p.code_assembler(), t, 2, t, 3,
                                                            t + 1, 2, t + 1, 3);
         p.PopSystemTemp(2);
       }},
  });
}

TEST(DxbcTranslatorValidation, RasterizerOrderedPixelShaders) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  ExpectValidInBothForms({
      {"colour", xenos::ShaderType::kPixel, {WriteRegister(1), WriteExport(1)},
       PixelKey{}.value(), {.rov = true}},
      {"depth", xenos::ShaderType::kPixel, {WriteExport(0), WriteExport(61, 0b0001)},
       PixelKey{}.value(), {.rov = true}},
      {"memory export", xenos::ShaderType::kPixel, MemExport(1), PixelKey{}.value(),
       {.rov = true}},
  });
}

TEST(DxbcTranslatorValidation, DepthOnlyPixelShader) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  for (bool rov : {false, true}) {
    SCOPED_TRACE(rov ? "rasterizer-ordered" : "render targets");
    ProbeTranslator t({.rov = rov});
    std::vector<std::uint8_t> bytes = t.CreateDepthOnlyPixelShader();
    ASSERT_FALSE(bytes.empty());
    ASSERT_EQ(bytes.size() % 4, 0u);
    std::vector<std::uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), bytes.size());
    EXPECT_TRUE(DxbcConvertsToValidSpirv(words));
    // The flag is off again: a shader translated next has its main loop.
    DxbcTranslated next = TranslateDxbc(t, xenos::ShaderType::kPixel, ProgramOf({}),
                                        PixelKey{}.value());
    std::vector<std::uint32_t> opcodes = OpcodesOf(next.Code());
    EXPECT_NE(std::find(opcodes.begin(), opcodes.end(), 48u), opcodes.end()) << "loop";
    DxbcTranslated depth_only{nullptr, nullptr, true, words};
    std::vector<std::uint32_t> depth_only_opcodes = OpcodesOf(depth_only.Code());
    EXPECT_EQ(std::find(depth_only_opcodes.begin(), depth_only_opcodes.end(), 48u),
              depth_only_opcodes.end());
  }
}

}  // namespace
}  // namespace qel::test
