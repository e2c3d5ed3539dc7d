// Completion of translated modules: execution models and modes by stage and
// key, float controls by features, and the module's header words.

#include <gtest/gtest.h>

#include <string>

#include "qel_test/spirv_check.h"
#include "spirv_translator_test_util.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using graphics::Shader;
using Type = Shader::HostVertexShaderType;

// Runs one trivial guest program under each host vertex shader type in the table and checks the
// execution model, the exact set of modes and the tessellation capability. Modes 1 and 2 both
// expect fractional even spacing, while 0 expects equal spacing. The value 7, which is no type the
// translator knows, must still give a valid plain vertex shader with no modes.
TEST(SpirvTranslatorCompletion, ModelsAndModesByHostType) {
  struct Case {
    const char* name;
    Type type;
    std::uint32_t tessellation_mode;
    const char* model;
    std::vector<std::string> modes;
  } cases[] = {
      {"vertex", Type::kVertex, 0, "Vertex", {}},
      {"isolines", Type::kLineDomainCPIndexed, 0, "TessellationEvaluation",
       {"Isolines", "SpacingEqual", "VertexOrderCw"}},
      {"isolines by patch", Type::kLineDomainPatchIndexed, 1, "TessellationEvaluation",
       {"Isolines", "SpacingFractionalEven", "VertexOrderCw"}},
      {"triangles", Type::kTriangleDomainCPIndexed, 2, "TessellationEvaluation",
       {"Triangles", "SpacingFractionalEven", "VertexOrderCw"}},
      {"triangles by patch", Type::kTriangleDomainPatchIndexed, 0, "TessellationEvaluation",
       {"Triangles", "SpacingEqual", "VertexOrderCw"}},
      {"quads", Type::kQuadDomainCPIndexed, 0, "TessellationEvaluation",
       {"Quads", "SpacingEqual", "VertexOrderCw"}},
      {"quads by patch", Type::kQuadDomainPatchIndexed, 2, "TessellationEvaluation",
       {"Quads", "SpacingFractionalEven", "VertexOrderCw"}},
      {"memory export", Type::kMemExportCompute, 0, "GLCompute", {"LocalSize 1 1 1"}},
      {"points", Type::kPointListAsTriangleStrip, 0, "Vertex", {}},
      {"rectangles", Type::kRectangleListAsTriangleStrip, 0, "Vertex", {}},
      {"unknown type 7", Type(7), 0, "Vertex", {}},
  };
  // With the features off, no float control modes are emitted. They are OpExecutionMode lines too
  // and would upset the exact count below.
  SpirvFeatures features(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpirvProbeTranslator translator(features);
    SpirvTranslated shader = TranslateSpirv(
        translator, xenos::ShaderType::kVertex, SpirvProgramOf({SpirvWriteRegister(0)}),
        SpirvVertexKey{.host_type = c.type, .tessellation_mode = c.tessellation_mode}.value());
    // A failed ASSERT returns from the whole test, so the rows after an invalid translation are
    // not run.
    ASSERT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    EXPECT_EQ(CountSpirvLines(shader.disassembly,
                              std::string("OpEntryPoint ") + c.model + " %main \"main\""),
              1u);
    // The total together with the search for each listed mode rules out extra modes. For the
    // vertex rows the list is empty and the loop does nothing, so this count of 0 is the whole
    // check.
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpExecutionMode"), c.modes.size());
    for (const std::string& mode : c.modes) {
      EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpExecutionMode %main " + mode), 1u)
          << mode;
    }
    // The model is a C string, so it is wrapped in std::string to compare the text and not the
    // pointers.
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpCapability Tessellation"),
              std::string(c.model) == "TessellationEvaluation" ? 1u : 0u);
  }
}

// The early hint gives EarlyFragmentTests only when the shader neither kills nor uses the
// interlock. OriginUpperLeft is expected in all four rows.
TEST(SpirvTranslatorCompletion, FragmentModes) {
  ucode::Alu kill = SpirvWriteRegister(0);
  kill.vector_opcode = 24;
  struct Case {
    const char* name;
    std::uint32_t depth_stencil_mode;
    bool kills;
    bool interlock;
    std::vector<std::string> modes;
  } cases[] = {
      {"normal", 0, false, false, {"OriginUpperLeft"}},
      {"early hint", 1, false, false, {"OriginUpperLeft", "EarlyFragmentTests"}},
      {"early hint with kill", 1, true, false, {"OriginUpperLeft"}},
      {"early hint with interlock", 1, false, true,
       {"OriginUpperLeft", "SampleInterlockOrderedEXT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpirvFeatures features(false);
    // The feature is on in all rows, so only the translator's second argument tells them apart.
    // The "early hint" row shows that the feature alone does not add the interlock mode.
    features.fragment_shader_sample_interlock = true;
    SpirvProbeTranslator translator(features, c.interlock);
    SpirvTranslated shader = TranslateSpirv(
        translator, xenos::ShaderType::kPixel,
        SpirvProgramOf({c.kills ? kill : SpirvWriteRegister(0)}),
        SpirvPixelKey{.depth_stencil_mode = c.depth_stencil_mode}.value());
    ASSERT_TRUE(shader.valid);
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpEntryPoint Fragment %main \"main\""), 1u);
    // This count also proves absence. For "early hint with kill" it must be 1, so a leftover
    // EarlyFragmentTests would make it 2 and fail.
    EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpExecutionMode"), c.modes.size());
    for (const std::string& mode : c.modes) {
      EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpExecutionMode %main " + mode), 1u)
          << mode;
    }
    EXPECT_EQ(shader.validation, "");
  }
}

// The three float control modes follow their own flags at every version in the table, while the
// extension also depends on the SPIR-V version.
TEST(SpirvTranslatorCompletion, FloatControlsFollowTheFeatures) {
  struct Case {
    const char* name;
    std::uint32_t version;
    bool denorm_flush, signed_zero, rte;
  } cases[] = {
      {"none, 1.0", 0x00010000, false, false, false},
      {"all, 1.0", 0x00010000, true, true, true},
      {"signed zero, 1.3", 0x00010300, false, true, false},
      {"flush and rte, 1.4", 0x00010400, true, false, true},
      {"all, 1.5", 0x00010500, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpirvFeatures features(false);
    // The features are filled in before the translator is constructed from them.
    features.spirv_version = c.version;
    features.denorm_flush_to_zero_float32 = c.denorm_flush;
    features.signed_zero_inf_nan_preserve_float32 = c.signed_zero;
    features.rounding_mode_rte_float32 = c.rte;
    SpirvProbeTranslator translator(features);
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kVertex,
                       SpirvProgramOf({SpirvWriteRegister(0)}), SpirvVertexKey{}.value());
    ASSERT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    const std::string& text = shader.disassembly;
    bool any = c.denorm_flush || c.signed_zero || c.rte;
    // Float controls are core from SPIR-V 1.4 on, so the extension is declared only below that.
    // "all, 1.0" expects 1, "flush and rte, 1.4" expects 0, and "none, 1.0" expects 0 because no
    // mode needs it.
    EXPECT_EQ(CountSpirvLines(text, "OpExtension \"SPV_KHR_float_controls\""),
              any && c.version < 0x00010400 ? 1u : 0u);
    // The trailing 32 is the float width the mode applies to, so a mode set for another width
    // would not match.
    EXPECT_EQ(CountSpirvLines(text, "OpExecutionMode %main DenormFlushToZero 32"),
              c.denorm_flush ? 1u : 0u);
    EXPECT_EQ(CountSpirvLines(text, "OpCapability DenormFlushToZero"), c.denorm_flush ? 1u : 0u);
    EXPECT_EQ(CountSpirvLines(text, "OpExecutionMode %main SignedZeroInfNanPreserve 32"),
              c.signed_zero ? 1u : 0u);
    EXPECT_EQ(CountSpirvLines(text, "OpExecutionMode %main RoundingModeRTE 32"),
              c.rte ? 1u : 0u);
  }
}

TEST(SpirvTranslatorCompletion, ModuleHeaderWords) {
  SpirvProbeTranslator translator(SpirvFeatures(false));
  SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kVertex,
                                          SpirvProgramOf({SpirvWriteRegister(0)}),
                                          SpirvVertexKey{}.value());
  // The SPIR-V header is five words long. Stopping here on a shorter module keeps the indexed
  // reads below in bounds.
  ASSERT_GE(shader.words.size(), 5u);
  EXPECT_EQ(shader.words[0], 0x07230203u);
  // The version word has the major number in bits 16 to 23 and the minor in bits 8 to 15, so this
  // is 1.0, the version that goes with all features off.
  EXPECT_EQ(shader.words[1], 0x00010000u);
  EXPECT_EQ(shader.words[2], 0x001A0001u);
  // The id bound is greater than every id in the module, and ids start at 1, so a module with any
  // id has a bound above 1.
  EXPECT_GT(shader.words[3], 1u);
  EXPECT_EQ(shader.words[4], 0u);
  // The translation stores bytes and the test helper words, hence the factor of 4.
  EXPECT_EQ(shader.translation->translated_binary().size(), shader.words.size() * 4);
  EXPECT_TRUE(shader.translation->is_translated());
}

}  // namespace
}  // namespace qel::test
