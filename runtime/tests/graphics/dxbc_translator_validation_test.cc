// Translated shaders through this host's Direct3D 12 shader layer: every
// container is converted to SPIR-V by vkd3d-compiler and validated by
// spirv-val, in both control-flow forms.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "dxbc_translator_test_util.h"
#include "qel/graphics/dxbc_container.h"
#include "qel_test/dxbc_tools.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using Type = graphics::Shader::HostVertexShaderType;
using Mode = DxbcShaderTranslator::DepthStencilMode;
namespace dxbc = graphics::dxbc;

// Reads r[aL + 0]: the shader indexes its registers dynamically.
ucode::Alu ReadRelative(std::uint32_t dest) {
  // Only operand 0 is made relative; the destination is left as WriteRegister set it up, so this
  // instruction mixes static and dynamic addressing. OnlyRelative covers the form where nothing is
  // static.
  ucode::Alu alu = WriteRegister(dest);
  alu.src[0].relative = true;
  return alu;
}

// r[aL + 5] = r[aL + 1] + r[aL + 2]: no register is addressed statically, so
// without a register count in the key the shader has none of its own.
ucode::Alu OnlyRelative() {
  // The numbers given here act as offsets from aL rather than as plain register indices, because
  // the destination and, further down, each operand are switched to relative addressing.
  ucode::Alu alu = WriteRegister(5);
  alu.vector_dest_relative = true;
  alu.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Register(2),
             ucode::AluOperand::Register(3)};
  // The third operand is made relative too, although the sum doesn't use it. Left static, it would
  // name r3 directly and the shader would again address a register statically.
  for (ucode::AluOperand& operand : alu.src) operand.relative = true;
  return alu;
}

// An aggregate filled by position, so the order of the fields matters to the case tables below.
// The first four are given by every case. One that needs a later field must spell out those before
// it, as the "dynamic register indexing only" case does with {}, nullptr, true.
struct ValidationCase {
  std::string name;
  xenos::ShaderType type;
  std::vector<ucode::Alu> alus;
  std::uint64_t key;
  DxbcTranslatorOptions options = {};
  // Called with the translator and a parsed ALU instruction, so a case can emit code of its own
  // through the translator. Left null, it is still assigned to the translator, which then has no
  // hook.
  std::function<void(ProbeTranslator&, const graphics::ParsedAluInstruction&)> on_alu = nullptr;
  // The translator's own ALU translation (without on_alu).
  bool translate_alu = false;
};

// Translates each case twice, since the vendor option is what picks the control-flow form: kAMD is
// traced as the switch form and kIntel as the if chain. The checks are EXPECT, so one failing case
// doesn't keep the later ones from running, and the trace tells which case and form failed.
void ExpectValidInBothForms(const std::vector<ValidationCase>& cases) {
  for (const ValidationCase& c : cases) {
    for (Vendor vendor : {Vendor::kAMD, Vendor::kIntel}) {
      SCOPED_TRACE(c.name + (vendor == Vendor::kIntel ? ", if chain" : ", switch"));
      // The copy keeps the case's other options, such as rov or the scale, and replaces just the
      // vendor; a vendor set in a case would have no effect.
      DxbcTranslatorOptions options = c.options;
      options.vendor = vendor;
      // A new translator for each run, so no state from one case or form can carry over into the
      // next.
      ProbeTranslator t(options);
      t.on_alu = c.on_alu;
      t.translate_alu = c.translate_alu;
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
  // The mask 0b101 selects interpolators 0 and 2, while the shared outputs export to 0, 62 and 63,
  // so the shader must also stay valid when a selected interpolator is not written. The dynamic
  // indexing case passes a register count because relative accesses don't reveal how many
  // registers are needed.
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
    // The type enters the name as its numeric value, which is what a failure trace will show.
    std::string name = "type " + std::to_string(std::uint32_t(type));
    cases.push_back({name + ", no registers", xenos::ShaderType::kVertex, {},
                     VertexKey{.host_type = type}.value()});
    cases.push_back({name + ", r0", xenos::ShaderType::kVertex, {WriteRegister(0)},
                     VertexKey{.host_type = type}.value()});
    // The case writes r1 alone: the highest static index is 1, which takes a register file of two,
    // r0 and r1. Together with the two cases before it, this covers files of zero, one and two
    // registers.
    cases.push_back({name + ", r0 and r1", xenos::ShaderType::kVertex,
                     {WriteRegister(1), WriteExport(62)}, VertexKey{.host_type = type}.value()});
    cases.push_back({name + ", dynamic indexing", xenos::ShaderType::kVertex,
                     {ReadRelative(1)},
                     VertexKey{.register_count = 4, .host_type = type}.value()});
  }
  // Four types with four cases each, in two forms, make 32 translated shaders.
  ExpectValidInBothForms(cases);
}

TEST(DxbcTranslatorValidation, PixelShaders) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // In the second case the mask 0b10011 selects interpolators 0, 1 and 4, and the centroid mask
  // 0b10 picks out number 1 of these. The float24 case exports no depth, so its depth has to come
  // from the position. The "dynamic register indexing only" case leaves the key without a register
  // count and turns on the translator's own ALU translation, so that its relative operands are
  // really translated.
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
      {"dynamic register indexing only", xenos::ShaderType::kPixel, {OnlyRelative()},
       PixelKey{}.value(), {}, nullptr, true},
      {"memory export per sample, scaled 2x2", xenos::ShaderType::kPixel, MemExport(0),
       PixelKey{.depth_stencil = Mode::kFloat24Rounding}.value(),
       {.scale_x = 2, .scale_y = 2}},
      {"PWL gamma both ways", xenos::ShaderType::kPixel, {WriteExport(0)}, PixelKey{}.value(),
       {},
       [](ProbeTranslator& p, const graphics::ParsedAluInstruction&) {
         // Two temporaries are reserved in one call, which is why t + 1 may be used below as well
         // as t.
         std::uint32_t t = p.PushSystemTemp(0b1111, 2);
         // The two conversions keep to separate components: this one uses 0 and 1 of both
         // temporaries, the next one 2 and 3. Neither touches values that belong to the other.
         DxbcShaderTranslator::PWLGammaToLinear(p.code_assembler(), t, 0, t, 1, false, t + 1, 0,
                                                t + 1, 1);
         DxbcShaderTranslator::PreSaturatedLinearToPWLGamma(p.code_assembler(), t, 2, t, 3,
                                                            t + 1, 2, t + 1, 3);
         // The count must match the push above, or the translator's temporaries would be out of
         // balance for the code that follows.
         p.PopSystemTemp(2);
       }},
  });
}

TEST(DxbcTranslatorValidation, RasterizerOrderedPixelShaders) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // Only rov is set here; ExpectValidInBothForms adds the vendor to it, so these cases also run in
  // both forms.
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
    // One translator serves the whole iteration on purpose: the ordinary translation further down
    // has to follow the depth-only one on the same object to show that no state is left behind.
    ProbeTranslator t({.rov = rov});
    std::vector<std::uint8_t> bytes = t.CreateDepthOnlyPixelShader();
    ASSERT_FALSE(bytes.empty());
    // Has to stop the test on failure: the division below rounds down, so 10 bytes would give 2
    // words, and the copy would then write 2 bytes past the end of the vector.
    ASSERT_EQ(bytes.size() % 4, 0u);
    std::vector<std::uint32_t> words(bytes.size() / 4);
    // Copied rather than cast, since a byte vector may not be read through a pointer to 32-bit
    // words.
    std::memcpy(words.data(), bytes.data(), bytes.size());
    EXPECT_TRUE(DxbcConvertsToValidSpirv(words));
    // The flag is off again: a shader translated next has its main loop.
    DxbcTranslated next = TranslateDxbc(t, xenos::ShaderType::kPixel, ProgramOf({}),
                                        PixelKey{}.value());
    std::vector<std::uint32_t> opcodes = OpcodesOf(next.Code());
    EXPECT_NE(std::find(opcodes.begin(), opcodes.end(), 48u), opcodes.end()) << "loop";
    // A result put together by hand around the words, with null for the first two members, so that
    // Code() can be used on a container that didn't come from TranslateDxbc.
    DxbcTranslated depth_only{nullptr, nullptr, true, words};
    std::vector<std::uint32_t> depth_only_opcodes = OpcodesOf(depth_only.Code());
    // The reverse of the check above: the depth-only shader must have no loop opcode, 48, at all.
    EXPECT_EQ(std::find(depth_only_opcodes.begin(), depth_only_opcodes.end(), 48u),
              depth_only_opcodes.end());
  }
}

// Every kind of guest control flow in one program: a predicate written and
// used by execs and instructions, a counted loop with a predicated break, a
// bool-conditional exec, a jump with code after it, an alloc, and the end.
ucode::Program ControlFlowProgram(bool dynamic, bool memexport,
                                  const std::vector<ucode::Alu>& outputs) {
  using Kind = CfProgram::Kind;
  // The instruction that writes the predicate. With dynamic set, it also reads its first operand
  // relative to aL, which brings dynamic register indexing into the whole program.
  ucode::Alu setp = dynamic ? ReadRelative(1) : WriteRegister(1);
  setp.scalar_opcode = 27;
  ucode::Alu predicated = WriteRegister(2);
  predicated.predicated = true;
  // The opposite of the condition on exec 2, where this instruction is used: the exec is entered
  // when the predicate is true, and the instruction runs when it is false. The translator has to
  // keep the two tests apart. The setp after it then changes the predicate in the middle of the
  // same exec.
  predicated.predicate_condition = false;
  std::vector<ucode::Alu> body = {WriteRegister(3)};
  if (memexport) {
    std::vector<ucode::Alu> exports = MemExport(0);
    // The memory exports go into exec 5, so they sit inside the loop and behind the jump instead
    // of in straight-line code.
    body.insert(body.end(), exports.begin(), exports.end());
  }
  CfProgram p;
  // The trailing numbers are the addresses that the loop and jump clauses refer to, so adding or
  // removing a clause means updating them. LoopStart names 7, the clause after the loop's end;
  // LoopEnd at 6 names 2, the first clause of the body; the jump at 4 goes to 6 and so passes over
  // exec 5 when bool constant 5 is false.
  p.Exec({}, {setp})                                                              // 0
      .Add(ucode::LoopStart(7, 1))                                                // 1
      .Exec({.kind = Kind::kPredExec, .condition = true}, {predicated, setp})    // 2
      .Exec({.kind = Kind::kCondExec, .bool_constant = 5}, {WriteRegister(2)})    // 3
      .Add(ucode::Jump({.target = 6, .condition_kind = ucode::Condition::kBoolConstant,
                        .bool_constant = 5, .condition = false}))                 // 4
      .Exec({}, body)                                                             // 5
      .Add(ucode::LoopEnd(2, 1, true, true))                                      // 6
      .Add(ucode::Alloc(memexport ? 3 : 2, 1))                                    // 7
      .Exec({.end = true}, outputs);                                              // 8
  return p.program();
}

TEST(DxbcTranslatorValidation, GuestControlFlowOperandsAndResults) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  const std::vector<ucode::Alu> vertex_outputs = {WriteExport(62), WriteExport(0),
                                                  WriteExport(63, 0b0001)};
  const std::vector<ucode::Alu> pixel_outputs = {WriteExport(0), WriteExport(61, 0b0001)};
  // Unlike ValidationCase, this holds the switches for ControlFlowProgram instead of a list of
  // instructions, as the program has the same shape in every case.
  struct Case {
    std::string name;
    xenos::ShaderType type;
    bool dynamic;
    bool memexport;
    std::uint64_t key;
    DxbcTranslatorOptions options = {};
  };
  std::vector<Case> cases = {
      {"vertex", xenos::ShaderType::kVertex, false, false,
       VertexKey{.interpolator_mask = 1, .point_size = true}.value()},
      {"vertex, dynamic indexing", xenos::ShaderType::kVertex, true, false,
       VertexKey{.interpolator_mask = 1, .register_count = 8}.value()},
      {"vertex, memory export", xenos::ShaderType::kVertex, false, true, VertexKey{}.value()},
      {"triangle domain", xenos::ShaderType::kVertex, false, false,
       VertexKey{.host_type = Type::kTriangleDomainCPIndexed}.value()},
      {"quad domain, dynamic indexing", xenos::ShaderType::kVertex, true, false,
       VertexKey{.register_count = 6, .host_type = Type::kQuadDomainPatchIndexed}.value()},
      {"pixel", xenos::ShaderType::kPixel, false, false, PixelKey{}.value()},
      {"pixel, dynamic indexing", xenos::ShaderType::kPixel, true, false,
       PixelKey{.register_count = 8}.value()},
      {"pixel, memory export", xenos::ShaderType::kPixel, false, true, PixelKey{}.value()},
      {"pixel, rasterizer-ordered", xenos::ShaderType::kPixel, false, true, PixelKey{}.value(),
       {.rov = true}},
  };
  for (const Case& c : cases) {
    // Nine cases, each with and without a source map and in both control-flow forms, make 36
    // translations.
    for (bool source_map : {false, true}) {
      for (Vendor vendor : {Vendor::kAMD, Vendor::kIntel}) {
        SCOPED_TRACE(c.name + (source_map ? ", source map" : "") +
                     (vendor == Vendor::kIntel ? ", if chain" : ", switch"));
        DxbcTranslatorOptions options = c.options;
        options.vendor = vendor;
        options.source_map = source_map;
        ProbeTranslator t(options);
        t.on_alu = StandInAlu;
        // The domain shader cases have the vertex type as well, so they take the vertex outputs;
        // the pixel list is for kPixel alone.
        ucode::Program program = ControlFlowProgram(
            c.dynamic, c.memexport,
            c.type == xenos::ShaderType::kVertex ? vertex_outputs : pixel_outputs);
        DxbcTranslated shader = TranslateDxbc(t, c.type, program, c.key);
        EXPECT_TRUE(shader.valid);
        // The program really has the loop's step, the guest's register
        // file and the comments.
        std::vector<std::uint32_t> opcodes = OpcodesOf(shader.Code());
        auto has = [&](std::uint32_t opcode) {
          return std::find(opcodes.begin(), opcodes.end(), opcode) != opcodes.end();
        };
        // ibfe extracts a bit field with sign extension, so a loop step taken out this way can be
        // negative.
        EXPECT_TRUE(has(139)) << "ibfe";
        // Checked for equality, so it works both ways: comments must be there with a source map
        // and absent without one. Immediate constant buffers use the same opcode, so a program
        // that brought one in would fail the second half.
        EXPECT_EQ(has(53), source_map) << "customdata";
        EXPECT_TRUE(DxbcConvertsToValidSpirv(shader.container));
      }
    }
  }
}

// Every rasterizer-ordered form declares the EDRAM view at u1, sets the ROV
// feature bit and converts to valid SPIR-V.
TEST(DxbcTranslatorValidation, RasterizerOrderedFormsDeclareTheEdramView) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  constexpr std::uint64_t kROVsFeature = 0x1000;
  struct Case {
    std::string name;
    std::vector<ucode::Alu> alus;
    DxbcTranslatorOptions options;
  };
  const std::vector<Case> cases = {
      {"four colour targets", {WriteExport(0), WriteExport(1), WriteExport(2), WriteExport(3)},
       {.rov = true}},
      {"depth written: late test", {WriteExport(0), WriteExport(61, 0b0001)}, {.rov = true}},
      {"memory export: late test", MemExport(1), {.rov = true}},
      {"no colour: depth only addressing", {WriteRegister(0)}, {.rov = true}},
      {"scaled 2x2", {WriteExport(0)}, {.rov = true, .scale_x = 2, .scale_y = 2}},
      {"scaled 3x3", {WriteExport(0), WriteExport(1)}, {.rov = true, .scale_x = 3, .scale_y = 3}},
  };
  for (const Case& c : cases) {
    for (Vendor vendor : {Vendor::kAMD, Vendor::kIntel}) {
      SCOPED_TRACE(c.name + (vendor == Vendor::kIntel ? ", if chain" : ", switch"));
      DxbcTranslatorOptions options = c.options;
      options.vendor = vendor;
      ProbeTranslator t(options);
      // These cases set no hook and use the translator's own ALU translation, so the exports in
      // the tables are really translated.
      t.translate_alu = true;
      DxbcTranslated shader =
          TranslateDxbc(t, xenos::ShaderType::kPixel, ProgramOf(c.alus), PixelKey{}.value());
      // ASSERT here ends the whole test, not just this case, because the checks below read from
      // the container.
      ASSERT_TRUE(shader.valid);
      std::span<const std::uint32_t> sfi0 = shader.Chunk(dxbc::kChunkSFI0);
      // The feature flags are one 64-bit value, hence two words. The size is settled before
      // sfi0[0] is read, and the ROV bit lies in the low word.
      ASSERT_EQ(sfi0.size(), 2u);
      // Masked instead of compared, as a shader may need other features at the same time.
      EXPECT_NE(sfi0[0] & kROVsFeature, 0u);
      std::vector<DxbcScannedDescriptor> descriptors;
      ASSERT_TRUE(ScanDxbcDescriptors(shader.container, descriptors));
      bool edram = false;
      for (const DxbcScannedDescriptor& d : descriptors) {
        // Gathered over all descriptors, so the position of the view in the list doesn't matter;
        // index 1 in space 0 is u1.
        edram |= d.type == 1 && d.register_space == 0 && d.register_index == 1;
      }
      EXPECT_TRUE(edram);
      EXPECT_TRUE(DxbcConvertsToValidSpirv(shader.container));
    }
  }
  // The depth-only shader is made by its own call and not through TranslateDxbc, so the loop above
  // doesn't reach it and its feature bit is checked separately.
  ProbeTranslator t({.rov = true});
  std::vector<std::uint8_t> bytes = t.CreateDepthOnlyPixelShader();
  ASSERT_EQ(bytes.size() % 4, 0u);
  std::vector<std::uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), bytes.size());
  // The span doesn't own its data, so words has to stay alive and unchanged while sfi0 is in use.
  std::span<const std::uint32_t> sfi0 = FindDxbcChunk(words, dxbc::kChunkSFI0);
  ASSERT_EQ(sfi0.size(), 2u);
  EXPECT_NE(sfi0[0] & kROVsFeature, 0u);
}

}  // namespace
}  // namespace qel::test
