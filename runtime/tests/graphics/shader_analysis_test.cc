// The one-time microcode analysis: control-flow bound, labels, disassembly,
// bindings, constants, registers, exports and memory-export propagation, and
// its behaviour on malformed microcode.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel/core/string_buffer.h"
#include "qel/graphics/shader.h"
#include "qel_test/log_capture.h"
#include "qel_test/ucode_builder.h"

namespace {

namespace xenos = qel::graphics::xenos;
namespace build = qel::test::ucode;
using build::Slot;
using qel::graphics::Shader;

// Builds a shader from words in little-endian order and analyses it straight away, so callers get
// finished results. The Program overload below passes a temporary vector that is gone once the
// call ends, so tests must not rely on the words afterwards.
std::unique_ptr<Shader> Analyze(const std::vector<std::uint32_t>& words,
                                xenos::ShaderType type = xenos::ShaderType::kVertex,
                                std::uint64_t hash = 0x1234) {
  auto shader =
      std::make_unique<Shader>(type, hash, words.data(), words.size(), std::endian::little);
  qel::string::StringBuffer buffer;
  shader->AnalyzeUcode(buffer);
  return shader;
}

std::unique_ptr<Shader> Analyze(const build::Program& program,
                                xenos::ShaderType type = xenos::ShaderType::kVertex) {
  return Analyze(program.Build(), type);
}

build::Alu Add(std::uint32_t dest, build::AluOperand a, build::AluOperand b) {
  build::Alu alu;
  alu.vector_opcode = 0;
  alu.vector_dest = dest;
  alu.vector_mask = 0b1111;
  alu.src[0] = a;
  alu.src[1] = b;
  return alu;
}

// max eM<index>, r0, r0 writing all components.
build::Alu WriteExportData(std::uint32_t index, std::uint32_t mask = 0b1111) {
  build::Alu alu;
  alu.is_export = true;
  // eM0 is export register 33; 32, just below it, is the address export written in
  // MemExportStreamConstants.
  alu.vector_dest = 33 + index;
  alu.vector_mask = mask;
  return alu;
}

// first counts from the first instruction after the control flow; Program adds the size of the
// control flow, which is why ExecOf(0, 2) behind three pairs is disassembled as instructions 3 and
// 4. Tests that need a fixed address set absolute_address instead. slots gives the kind of the
// instructions, ALU or fetch, in order.
build::ExecFields ExecOf(std::uint32_t first, std::uint32_t count,
                         std::initializer_list<Slot> slots = {}) {
  return build::ExecFields{.first_instruction = first,
                           .count = count,
                           .sequence = build::Sequence(slots)};
}

// The analysis takes the address of the first exec as the end of the control flow. A pair of
// control-flow instructions fills three words, as one ALU or fetch instruction does, so address 2
// means two pairs.
TEST(ShaderAnalysis, ControlFlowBoundIsTheFirstExecAddress) {
  build::Program program;
  program.Add(build::Exec({.first_instruction = 2, .absolute_address = true, .count = 1}));
  program.Add(build::Nop());
  program.Add(build::Nop());
  program.Add(build::Exec({.first_instruction = 3, .absolute_address = true, .count = 1}, true));
  program.AddInstruction(Add(1, build::AluOperand::Register(0), build::AluOperand::Register(0)).Encode());
  program.AddInstruction(Add(2, build::AluOperand::Register(1), build::AluOperand::Register(1)).Encode());
  // Words past the instructions that would read as jumps: never control flow.
  program.AddInstruction(build::PackCfPair(build::Jump({.target = 9}), build::Jump({.target = 11})));
  std::vector<std::uint32_t> words = program.Build();
  // Two control-flow pairs, two instructions and one packed pair of jumps, at three words apiece.
  ASSERT_EQ(words.size(), 15u);

  auto shader = Analyze(words);
  EXPECT_EQ(shader->cf_pair_index_bound(), 2u);
  EXPECT_TRUE(shader->label_addresses().empty());
  EXPECT_EQ(shader->ucode_disassembly().find("jmp"), std::string::npos);
  // r2 is the highest register used, and the bound is one past it.
  EXPECT_EQ(shader->register_static_address_bound(), 3u);
}

// The program is built with two pairs, but its exec starts at address 1, so the second pair counts
// as instructions. Its jumps must not leave labels behind.
TEST(ShaderAnalysis, ExecAddressInsideTheControlFlowShortensIt) {
  build::Program program;
  program.Add(build::Exec({.first_instruction = 1, .absolute_address = true, .count = 1}, true));
  program.Add(build::Nop());
  program.Add(build::Jump({.target = 3}));
  program.Add(build::Jump({.target = 5}));
  auto shader = Analyze(program);
  EXPECT_EQ(shader->cf_pair_index_bound(), 1u);
  EXPECT_TRUE(shader->label_addresses().empty());
}

TEST(ShaderAnalysis, DisassemblyTextOfAShader) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 2, {Slot::kFetchSerialize, Slot::kAlu})));  // 0
  // The loop start points past the loop, to 4, and the loop end back to the first instruction of
  // the body, 2; both name loop constant 1.
  program.Add(build::LoopStart(4, 1));                                           // 1
  program.Add(build::Exec(ExecOf(2, 1, {Slot::kAlu})));                          // 2
  program.Add(build::LoopEnd(2, 1));                                             // 3
  program.Add(build::Exec(ExecOf(3, 1, {Slot::kFetch}), true));                  // 4
  // No fetch constant is set, and constant 0 is printed as vf95: the text numbers vertex fetch
  // constants downwards from 95.
  build::VertexFetch vfetch;
  vfetch.dest = 1;
  vfetch.format = 38;
  vfetch.stride = 4;
  program.AddInstruction(vfetch.Encode());
  program.AddInstruction(Add(2, build::AluOperand::Register(1), build::AluOperand::Constant(0)).Encode());
  build::Alu mul = Add(2, build::AluOperand::Register(2), build::AluOperand::Constant(1));
  mul.vector_opcode = 1;
  program.AddInstruction(mul.Encode());
  build::TextureFetch tfetch;
  tfetch.dest = 3;
  tfetch.src = 2;
  program.AddInstruction(tfetch.Encode());

  auto shader = Analyze(program);
  // Control flow is numbered as pair.half and instructions by their address, which continues the
  // count of the pairs: three pairs, then 3 to 6. The fifth control-flow instruction leaves half a
  // pair over, which shows as the final cnop. A label line comes before the instruction it names,
  // L2 ahead of 1.0.
  const std::string expected = std::string() +
                               "/*    0.0 */       exec\n" +
                               "/*    3   */          serialize\n             " +
                               "         vfetch_full r1, r0.x, vf95, "
                               "DataFormat=FMT_32_32_32_32_FLOAT, Stride=4\n" +
                               "/*    4   */          add r2, r1, c0\n" +
                               "/*    0.1 */       loop i1, L4\n" +
                               "                label L2\n" +
                               "/*    1.0 */       exec\n" +
                               "/*    5   */          mul r2, r2, c1\n" +
                               "/*    1.1 */       endloop i1, L2\n" +
                               "                label L4\n" +
                               "/*    2.0 */       exece\n" +
                               "/*    6   */          tfetch2D r3, r2.xy, tf0\n" +
                               "/*    2.1 */       cnop\n";
  EXPECT_EQ(shader->ucode_disassembly(), expected);
  EXPECT_EQ(shader->label_addresses(), (std::set<std::uint32_t>{2, 4}));
  EXPECT_EQ(shader->cf_pair_index_bound(), 3u);
  // Start and end use the same loop constant, so one bit is set.
  EXPECT_EQ(shader->constant_register_map().loop_bitmap, 1u << 1);
}

TEST(ShaderAnalysis, TextureBindingsShareIndicesByFetchConstant) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 4, {Slot::kFetch, Slot::kFetch, Slot::kFetch, Slot::kFetch}),
                          true));
  // The fetches with constant 3 stand on both sides of the one with 5, so sharing an index cannot
  // depend on their being neighbours.
  for (std::uint32_t constant : {3u, 5u, 3u}) {
    build::TextureFetch fetch;
    fetch.fetch_constant = constant;
    fetch.dest = constant;
    program.AddInstruction(fetch.Encode());
  }
  // A fetch-type instruction that sets state instead of sampling; it names constant 9, which must
  // not turn into a binding.
  build::TextureFetch set_lod;
  set_lod.opcode = 24;
  set_lod.fetch_constant = 9;
  program.AddInstruction(set_lod.Encode());

  auto shader = Analyze(program, xenos::ShaderType::kPixel);
  const auto& bindings = shader->texture_bindings();
  ASSERT_EQ(bindings.size(), 3u);  // the setter binds nothing
  const std::uint32_t expected_constants[] = {3, 5, 3};
  const std::size_t expected_indices[] = {0, 1, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bindings[i].fetch_constant, expected_constants[i]);
    // The index counts distinct fetch constants in order of appearance, while the list keeps an
    // entry for each sampling instruction: 3, 5, 3 gives indices 0, 1, 0.
    EXPECT_EQ(bindings[i].binding_index, expected_indices[i]);
    EXPECT_EQ(bindings[i].fetch_instr.operands[1].storage_index, expected_constants[i]);
  }
  EXPECT_TRUE(shader->uses_texture_fetch_instruction_results());
  EXPECT_EQ(shader->register_static_address_bound(), 6u);
}

TEST(ShaderAnalysis, TextureFetchOfConstantsOnlyUsesNoResults) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 1, {Slot::kFetch}), true));
  build::TextureFetch fetch;
  // Two components get the constants 0 and 1 and the other two are not written, so nothing sampled
  // reaches a register. The binding is still listed.
  fetch.dest_swizzle = build::FetchDestSwizzle("01__");
  program.AddInstruction(fetch.Encode());
  auto shader = Analyze(program, xenos::ShaderType::kPixel);
  EXPECT_FALSE(shader->uses_texture_fetch_instruction_results());
  EXPECT_EQ(shader->texture_bindings().size(), 1u);
}

TEST(ShaderAnalysis, VertexBindingsGroupAttributesByFetchConstant) {
  build::Program program;
  program.Add(build::Exec(
      ExecOf(0, 4, {Slot::kFetch, Slot::kFetch, Slot::kFetch, Slot::kFetch}), true));
  build::VertexFetch full;
  full.fetch_constant = 2;
  // The constant's index is 3 x 2 + 1 = 7, as three vertex fetch constants fit in the space of one
  // texture fetch constant.
  full.fetch_constant_sub = 1;
  full.stride = 8;
  full.dest = 1;
  // A mini fetch takes over the stride of the full fetch before it, so its own stride 0 is
  // expected to come out as 8.
  build::VertexFetch mini = full;
  mini.mini = true;
  mini.dest = 2;
  mini.stride = 0;
  // A second full fetch of the same constant becomes one more attribute of the existing binding.
  build::VertexFetch again = full;
  again.dest = 3;
  again.offset = 2;
  // Writes only constants: no attribute, no binding; its registers count.
  build::VertexFetch constants_only;
  constants_only.fetch_constant = 4;
  constants_only.dest = 10;
  constants_only.dest_swizzle = build::FetchDestSwizzle("0001");
  for (const build::VertexFetch& fetch : {full, mini, again, constants_only}) {
    program.AddInstruction(fetch.Encode());
  }

  auto shader = Analyze(program);
  const auto& bindings = shader->vertex_bindings();
  ASSERT_EQ(bindings.size(), 1u);
  EXPECT_EQ(bindings[0].binding_index, 0);
  EXPECT_EQ(bindings[0].fetch_constant, 7u);
  EXPECT_EQ(bindings[0].stride_words, 8u);
  ASSERT_EQ(bindings[0].attributes.size(), 3u);
  EXPECT_FALSE(bindings[0].attributes[0].fetch_instr.is_mini_fetch);
  EXPECT_TRUE(bindings[0].attributes[1].fetch_instr.is_mini_fetch);
  EXPECT_EQ(bindings[0].attributes[1].fetch_instr.attributes.stride, 8u);
  EXPECT_EQ(bindings[0].attributes[2].fetch_instr.attributes.offset, 2);
  // r10, written by the fetch that has no binding, sets the bound.
  EXPECT_EQ(shader->register_static_address_bound(), 11u);
  const auto& constants = shader->constant_register_map();
  // Bit 12 is 3 x 4 + 0, the constant of that same fetch: it counts as used although nothing is
  // bound.
  EXPECT_EQ(constants.vertex_fetch_bitmap[0], (1u << 7) | (1u << 12));
  EXPECT_EQ(constants.vertex_fetch_bitmap[1], 0u);
  EXPECT_EQ(constants.vertex_fetch_bitmap[2], 0u);
}

TEST(ShaderAnalysis, VertexBindingsInOrderOfFirstUse) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 3, {Slot::kFetch, Slot::kFetch, Slot::kFetch}), true));
  // With sub-index 2 these are constants 3 x 31 + 2 = 95 and 3 x 0 + 2 = 2. The higher one is used
  // first and so gets binding 0; its second use adds an attribute.
  for (std::uint32_t constant : {31u, 0u, 31u}) {
    build::VertexFetch fetch;
    fetch.fetch_constant = constant;
    fetch.fetch_constant_sub = 2;
    fetch.stride = constant + 1;
    program.AddInstruction(fetch.Encode());
  }
  auto shader = Analyze(program);
  const auto& bindings = shader->vertex_bindings();
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_EQ(bindings[0].fetch_constant, 95u);
  EXPECT_EQ(bindings[0].stride_words, 32u);
  EXPECT_EQ(bindings[0].attributes.size(), 2u);
  EXPECT_EQ(bindings[1].binding_index, 1);
  EXPECT_EQ(bindings[1].fetch_constant, 2u);
  // 95 falls in the third word: 95 - 64 = 31.
  EXPECT_EQ(shader->constant_register_map().vertex_fetch_bitmap[2], 1u << 31);
}

TEST(ShaderAnalysis, FloatConstantsUsed) {
  struct Case {
    const char* name;
    bool relative;
    // For static reads this counts c3 and c200 of the first instruction; c7 of the second is added
    // in the check below, 3 in all. A relative read may reach any constant, so all 256 count.
    std::uint32_t expected_count;
  } cases[] = {{"static reads", false, 2}, {"a relative read", true, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build::Program program;
    program.Add(build::Exec(ExecOf(0, 2, {Slot::kAlu, Slot::kAlu}), true));
    program.AddInstruction(
        Add(0, build::AluOperand::Constant(3), build::AluOperand::Constant(200)).Encode());
    build::Alu relative = Add(1, build::AluOperand::Register(0), build::AluOperand::Constant(7));
    relative.const_0_relative = c.relative;
    // Picks the address register as the index, but has an effect only when the operand is marked
    // relative, which the static row leaves off.
    relative.const_relative_a0 = true;
    program.AddInstruction(relative.Encode());
    auto shader = Analyze(program, xenos::ShaderType::kPixel);
    const auto& constants = shader->constant_register_map();
    EXPECT_EQ(constants.float_count, c.expected_count + (c.relative ? 0 : 1));
    EXPECT_EQ(constants.float_dynamic_addressing, c.relative);
    if (c.relative) {
      for (std::uint64_t word : constants.float_bitmap) {
        EXPECT_EQ(word, ~std::uint64_t(0));
      }
    } else {
      EXPECT_EQ(constants.float_bitmap[0], (std::uint64_t(1) << 3) | (std::uint64_t(1) << 7));
      EXPECT_EQ(constants.float_bitmap[3], std::uint64_t(1) << (200 - 192));
    }
  }
}

TEST(ShaderAnalysis, RegistersAndVertexExports) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 5, {Slot::kAlu, Slot::kAlu, Slot::kAlu, Slot::kAlu, Slot::kAlu}),
                          true));
  // r5 = r3 + r[2+aL]
  build::AluOperand relative = build::AluOperand::Register(2);
  relative.relative = true;
  program.AddInstruction(Add(5, build::AluOperand::Register(3), relative).Encode());
  // o3 written, o4 with an empty mask (not written).
  build::Alu interpolator = Add(3, build::AluOperand::Register(0), build::AluOperand::Register(0));
  interpolator.is_export = true;
  program.AddInstruction(interpolator.Encode());
  build::Alu empty = interpolator;
  empty.vector_dest = 4;
  empty.vector_mask = 0;
  program.AddInstruction(empty.Encode());
  // oPts.xz, and w, which the point-size export does not have.
  build::Alu point_size = interpolator;
  point_size.vector_dest = 63;
  // Bits x, z and w; the analysis is expected to drop w, leaving 0b0101.
  point_size.vector_mask = 0b1101;
  program.AddInstruction(point_size.Encode());
  build::Alu position = interpolator;
  position.vector_dest = 62;
  program.AddInstruction(position.Encode());

  auto shader = Analyze(program, xenos::ShaderType::kVertex);
  // Export destinations such as 63 are not registers, so r5 sets the bound. The relative operand
  // raises the dynamic flag, because its real register depends on the loop index.
  EXPECT_EQ(shader->register_static_address_bound(), 6u);
  EXPECT_TRUE(shader->uses_register_dynamic_addressing());
  EXPECT_EQ(shader->writes_interpolators(), 1u << 3);
  EXPECT_EQ(shader->writes_point_size_edge_flag_kill_vertex(), 0b0101u);
  EXPECT_EQ(shader->writes_color_targets(), 0u);
  EXPECT_FALSE(shader->writes_depth());
  EXPECT_FALSE(shader->kills_pixels());
  EXPECT_TRUE(shader->cf_memexport_info().empty());
}

TEST(ShaderAnalysis, PixelExportsAndKills) {
  struct Case {
    const char* name;
    std::uint32_t vector_opcode;
    std::uint32_t scalar_opcode;
    bool kills;
  } cases[] = {
      {"no kill", 0, 50, false},
      {"vector kill_gt", 25, 50, true},
      {"scalar kills_one", 0, 39, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build::Program program;
    program.Add(build::Exec(ExecOf(0, 3, {Slot::kAlu, Slot::kAlu, Slot::kAlu}), true));
    // Export 61 is depth, while 0 and 2 are colour targets, with 1 left out so that the expected
    // mask has a gap.
    for (std::uint32_t target : {0u, 2u, 61u}) {
      build::Alu alu = Add(target, build::AluOperand::Register(1), build::AluOperand::Register(1));
      alu.is_export = true;
      alu.vector_mask = target == 61 ? 0b0001 : 0b1111;
      // The opcodes under test sit in the middle instruction. One that kills still exports, so the
      // expected target mask is the same in all rows.
      if (target == 2) {
        alu.vector_opcode = c.vector_opcode;
        alu.scalar_opcode = c.scalar_opcode;
      }
      program.AddInstruction(alu.Encode());
    }
    auto shader = Analyze(program, xenos::ShaderType::kPixel);
    EXPECT_EQ(shader->writes_color_targets(), 0b101u);
    EXPECT_TRUE(shader->writes_depth());
    EXPECT_EQ(shader->kills_pixels(), c.kills);
    EXPECT_EQ(shader->register_static_address_bound(), 2u);
  }
}

TEST(ShaderAnalysis, BooleanAndLoopConstantsAndLabels) {
  build::Program program;
  program.Add(build::CondExec(ExecOf(0, 1, {Slot::kAlu}), 9, true));                     // 0
  program.Add(build::Call({.target = 6, .condition_kind = build::Condition::kBoolConstant,
                           .bool_constant = 200}));                                        // 1
  program.Add(build::Jump({.target = 5, .condition_kind = build::Condition::kPredicated,
                           .bool_constant = 100}));                                        // 2
  program.Add(build::LoopStart(5, 3));                                                    // 3
  program.Add(build::LoopEnd(4, 7));                                                      // 4
  program.Add(build::Exec(ExecOf(0, 1, {Slot::kAlu}), true));                             // 5
  program.Add(build::Return());                                                           // 6
  program.AddInstruction(Add(0, build::AluOperand::Register(0), build::AluOperand::Register(1)).Encode());
  auto shader = Analyze(program);
  // Boolean constants are kept 32 to a word: 200 is bit 8 of word 6, and the jump's 100 would be
  // bit 4 of word 3.
  const auto& constants = shader->constant_register_map();
  EXPECT_EQ(constants.bool_bitmap[0], 1u << 9);
  EXPECT_EQ(constants.bool_bitmap[6], 1u << (200 - 192));
  // A predicated jump reads no boolean constant.
  EXPECT_EQ(constants.bool_bitmap[3], 0u);
  EXPECT_EQ(constants.loop_bitmap, (1u << 3) | (1u << 7));
  // Targets of the call, the jump, the loop start and the loop end; 5 is named twice but kept
  // once.
  EXPECT_EQ(shader->label_addresses(), (std::set<std::uint32_t>{4, 5, 6}));
}

TEST(ShaderAnalysis, AnalysisRunsOnce) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 1, {Slot::kFetch}), true));
  program.AddInstruction(build::TextureFetch{}.Encode());
  std::vector<std::uint32_t> words = program.Build();
  Shader shader(xenos::ShaderType::kPixel, 1, words.data(), words.size(), std::endian::little);
  qel::string::StringBuffer buffer;
  shader.AnalyzeUcode(buffer);
  std::string text = shader.ucode_disassembly();
  // Analysing again in earnest would add a second texture binding; the text and the binding count
  // must stay as they are.
  shader.AnalyzeUcode(buffer);
  EXPECT_EQ(shader.ucode_disassembly(), text);
  EXPECT_EQ(shader.texture_bindings().size(), 1u);
}

// ---------------------------------------------------------------------------
// Memory export.

struct MemExportCase {
  const char* name;
  // Control-flow instructions in order; the expected lists below also have an entry for the
  // padding that fills up the last pair.
  std::vector<build::Cf> cf;
  std::vector<build::Words> instructions;
  // Bit n stands for eMn. This list is what earlier instructions may have written since the last
  // alloc, the next one what the instruction's own exec writes. Both are empty when the shader
  // writes no eM at all.
  std::vector<std::uint8_t> expected_before;
  std::vector<std::uint8_t> expected_written;
  std::uint8_t expected_end;
};

void CheckMemExport(const MemExportCase& c) {
  SCOPED_TRACE(c.name);
  build::Program program;
  for (const build::Cf& cf : c.cf) program.Add(cf);
  for (const build::Words& words : c.instructions) program.AddInstruction(words);
  auto shader = Analyze(program);
  const auto& info = shader->cf_memexport_info();
  // Fatal, because the loop indexes the expected lists by the size of info.
  ASSERT_EQ(info.size(), c.expected_before.size());
  for (std::size_t k = 0; k < info.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(info[k].eM_potentially_written_before, c.expected_before[k]);
    EXPECT_EQ(info[k].eM_written, c.expected_written[k]);
  }
  EXPECT_EQ(shader->memexport_eM_potentially_written_before_end(), c.expected_end);
}

// The propagation errs towards "may have been written". After a call it assumes all the eM the
// shader writes, so in the self-call row the exec has 1 before it although it is the only writer.
TEST(ShaderAnalysis, MemExportPropagation) {
  build::Words eM0 = WriteExportData(0).Encode();
  build::Words eM1 = WriteExportData(1).Encode();
  build::Words eM2 = WriteExportData(2).Encode();
  build::Words eM3 = WriteExportData(3).Encode();
  build::Words plain = Add(0, build::AluOperand::Register(0), build::AluOperand::Register(0)).Encode();
  // After the unconditional jump, instruction 2 has no way in and its entry stays 0, while the
  // conditional jump also passes eM0 on to it. An alloc still sees the 2 written before it but
  // hands on 0. An unconditional exec_end hands nothing to the instruction after it; a conditional
  // one does.
  MemExportCase cases[] = {
      {"exec_end writing eM2 with nothing after it",
       {build::Exec(ExecOf(0, 1, {Slot::kAlu}), true)},
       {eM2},
       {0, 0},
       {0b100, 0},
       0b00100},
      {"an unconditional jump reaches only its target",
       {build::Exec(ExecOf(0, 1, {Slot::kAlu})), build::Jump({.target = 3}),
        build::Exec(ExecOf(1, 1, {Slot::kAlu})), build::Exec(ExecOf(1, 1, {Slot::kAlu}), true)},
       {eM0, plain},
       {0, 1, 0, 1},
       {1, 0, 0, 0},
       1},
      {"a conditional jump also falls through",
       {build::Exec(ExecOf(0, 1, {Slot::kAlu})),
        build::Jump({.target = 3, .condition_kind = build::Condition::kBoolConstant}),
        build::Exec(ExecOf(1, 1, {Slot::kAlu})), build::Exec(ExecOf(1, 1, {Slot::kAlu}), true)},
       {eM0, plain},
       {0, 1, 1, 1},
       {1, 0, 0, 0},
       1},
      {"alloc flushes the export",
       {build::Exec(ExecOf(0, 1, {Slot::kAlu})), build::Alloc(3, 1),
        build::Exec(ExecOf(1, 1, {Slot::kAlu}), true)},
       {eM1, plain},
       {0, 2, 0, 0},
       {2, 0, 0, 0},
       0},
      {"a loop carries the export around",
       {build::LoopStart(3, 0), build::Exec(ExecOf(0, 1, {Slot::kAlu})), build::LoopEnd(1, 0),
        build::Exec(ExecOf(1, 1, {Slot::kAlu}), true)},
       {eM0, plain},
       {0, 0, 1, 1},
       {0, 1, 0, 0},
       1},
      {"a call carries every eM the shader writes",
       {build::Call({.target = 2}), build::Exec(ExecOf(1, 1, {Slot::kAlu}), true),
        build::Exec(ExecOf(0, 1, {Slot::kAlu})), build::Return()},
       {eM3, plain},
       {0, 8, 8, 8},
       {0, 0, 8, 0},
       8},
      {"conditional end execs continue",
       {build::Exec(ExecOf(0, 1, {Slot::kAlu})),
        build::CondExec(ExecOf(1, 1, {Slot::kAlu}), 0, true, true),
        build::Exec(ExecOf(1, 1, {Slot::kAlu}), true)},
       {eM0, plain},
       {0, 1, 1, 0},
       {1, 0, 0, 0},
       1},
      {"the last instruction continues to the end",
       {build::Exec(ExecOf(0, 1, {Slot::kAlu}))},
       {eM1},
       {0, 2},
       {2, 0},
       2},
      {"a call to itself terminates",
       {build::Call({.target = 0}), build::Exec(ExecOf(0, 1, {Slot::kAlu}), true)},
       {eM0},
       {0, 1},
       {0, 1},
       1},
      {"an empty mask writes nothing",
       {build::Exec(ExecOf(0, 1, {Slot::kAlu}), true)},
       {WriteExportData(0, 0).Encode()},
       {},
       {},
       0},
  };
  for (const MemExportCase& c : cases) {
    CheckMemExport(c);
  }
}

TEST(ShaderAnalysis, MemExportStreamConstants) {
  build::Alu address;
  // This is a form the analysis can read: opcode 11 exporting to 32 with a constant as its third
  // operand, whose index 12 becomes the stream constant.
  address.vector_opcode = 11;
  address.is_export = true;
  address.vector_dest = 32;
  address.vector_mask = 0b1111;
  address.src = {build::AluOperand::Register(0), build::AluOperand::Register(1),
                 build::AluOperand::Constant(12)};
  build::Alu unusable = address;
  // With opcode 0 the stream constant cannot be extracted from the same operands; that is logged
  // once and does not undo the valid export.
  unusable.vector_opcode = 0;

  build::Program program;
  program.Add(build::Exec(ExecOf(0, 3, {Slot::kAlu, Slot::kAlu, Slot::kAlu}), true));
  program.AddInstruction(address.Encode());
  program.AddInstruction(unusable.Encode());
  program.AddInstruction(WriteExportData(4).Encode());
  qel::test::LogCapture capture;
  auto shader = Analyze(program);
  EXPECT_EQ(shader->memexport_stream_constants(), (std::set<std::uint32_t>{12}));
  EXPECT_EQ(shader->memexport_eM_written(), 1u << 4);
  EXPECT_TRUE(shader->is_valid_memexport_used());
  EXPECT_EQ(capture.Count(spdlog::level::err,
                          "ShaderTranslator::GatherAluInstructionInformation: Couldn't extract "
                          "memexport stream constant index",
                          "gpu"),
            1);
}

// ---------------------------------------------------------------------------
// Interpolators read by a pixel shader.

TEST(ShaderAnalysis, InterpolatorInputMask) {
  // Both shaders read r4, so their static count is 5 and the mask for it 0x1F; the second also
  // reads a register whose number depends on the loop index.
  build::AluOperand relative = build::AluOperand::Register(0);
  relative.relative = true;
  build::Program static_program;
  static_program.Add(build::Exec(ExecOf(0, 1, {Slot::kAlu}), true));
  static_program.AddInstruction(
      Add(0, build::AluOperand::Register(4), build::AluOperand::Register(0)).Encode());
  build::Program dynamic_program;
  dynamic_program.Add(build::Exec(ExecOf(0, 1, {Slot::kAlu}), true));
  dynamic_program.AddInstruction(Add(0, build::AluOperand::Register(4), relative).Encode());
  // The table below holds raw pointers, so these owners have to live until the end of the test.
  auto static_shader = Analyze(static_program, xenos::ShaderType::kPixel);
  auto dynamic_shader = Analyze(dynamic_program, xenos::ShaderType::kPixel);

  constexpr std::uint32_t kParamGen = 1u << 18;
  struct Case {
    const char* name;
    const Shader* shader;
    // PS_NUM_REG starts at bit 8 and holds the count less one: 9 gives ten registers, 0x3FF. It
    // matters only with dynamic addressing; 40 is capped at 16 interpolators, and 1 is raised to
    // the static 5.
    std::uint32_t program_cntl;
    // The position of the generated parameter starts at bit 8. Position 2 is taken out of the
    // mask, 0x1F less bit 2 being 0x1B; position 7 lies past the five registers and is ignored.
    std::uint32_t context_misc;
    std::uint32_t expected_mask;
    // 0xFFFFFFFF means that no register receives the generated parameter.
    std::uint32_t expected_param_gen;
  } cases[] = {
      {"static registers", static_shader.get(), 9u << 8, 0, 0x1F, 0xFFFFFFFF},
      {"dynamic: PS_NUM_REG + 1", dynamic_shader.get(), 9u << 8, 0, 0x3FF, 0xFFFFFFFF},
      {"dynamic: at most 16", dynamic_shader.get(), 40u << 8, 0, 0xFFFF, 0xFFFFFFFF},
      {"dynamic: never below the static count", dynamic_shader.get(), 1u << 8, 0, 0x1F,
       0xFFFFFFFF},
      {"parameter generation", static_shader.get(), kParamGen, 2u << 8, 0x1B, 2},
      {"parameter generation past the count", static_shader.get(), kParamGen, 7u << 8, 0x1F,
       0xFFFFFFFF},
      {"position without the enable bit", static_shader.get(), 0, 2u << 8, 0x1F, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A start value that no row expects, so a call that left param_gen untouched would fail.
    std::uint32_t param_gen = 0x12345678;
    EXPECT_EQ(c.shader->GetInterpolatorInputMask(c.program_cntl, c.context_misc, param_gen),
              c.expected_mask);
    EXPECT_EQ(param_gen, c.expected_param_gen);
  }
}

// ---------------------------------------------------------------------------
// Malformed microcode: reported, never read out of bounds.

TEST(ShaderAnalysisMalformed, ExecPastTheEndIsReportedAndCut) {
  build::Program program;
  // The exec asks for three instructions, but the microcode ends after one: the control-flow pair
  // is address 0, the instruction is 1, and 2 does not exist.
  program.Add(build::Exec(ExecOf(0, 3, {Slot::kAlu, Slot::kAlu, Slot::kAlu}), true));
  program.AddInstruction(Add(1, build::AluOperand::Register(0), build::AluOperand::Register(0)).Encode());
  qel::test::LogCapture capture;
  auto shader = Analyze(program);
  EXPECT_TRUE(shader->is_ucode_analyzed());
  EXPECT_EQ(capture.Count(spdlog::level::err, "reads instruction 2 past the end of the microcode",
                          "gpu"),
            1);
  // The instruction before the cut is still analysed and printed, and its r1 gives the bound 2.
  EXPECT_NE(shader->ucode_disassembly().find("/*    1   */"), std::string::npos);
  EXPECT_EQ(shader->ucode_disassembly().find("/*    2   */"), std::string::npos);
  EXPECT_EQ(shader->register_static_address_bound(), 2u);
}

TEST(ShaderAnalysisMalformed, TrailingPartialInstructionIsReported) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 1, {Slot::kAlu}), true));
  program.AddInstruction(Add(1, build::AluOperand::Register(0), build::AluOperand::Register(0)).Encode());
  std::vector<std::uint32_t> words = program.Build();
  // A seventh word after two complete groups of three; it must be reported without affecting what
  // comes before it.
  words.push_back(0xFFFFFFFF);
  qel::test::LogCapture capture;
  auto shader = Analyze(words);
  EXPECT_EQ(capture.Count(spdlog::level::err, "ends inside an instruction", "gpu"), 1);
  EXPECT_EQ(shader->cf_pair_index_bound(), 1u);
  EXPECT_EQ(shader->register_static_address_bound(), 2u);
}

TEST(ShaderAnalysisMalformed, TargetsOutsideTheControlFlowAreReported) {
  struct Case {
    const char* name;
    build::Cf cf;
    // Valid targets are 0 and 1, so the call's 2 is the nearest one outside.
    std::uint32_t target;
  } cases[] = {
      {"jump", build::Jump({.target = 40}), 40},
      {"call", build::Call({.target = 2}), 2},
      {"loop start", build::LoopStart(0x1FFF, 0), 0x1FFF},
      {"loop end", build::LoopEnd(9, 0), 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    build::Program program;
    program.Add(build::Exec(ExecOf(0, 1, {Slot::kAlu})));
    program.Add(c.cf);
    // Some eM has to be written, or cf_memexport_info would be empty and the last checks would
    // have nothing to look at.
    program.AddInstruction(WriteExportData(0).Encode());
    qel::test::LogCapture capture;
    auto shader = Analyze(program);
    EXPECT_EQ(capture.Count(spdlog::level::err,
                            fmt::format("control-flow instruction 1 targets {} outside the "
                                        "control flow (2 instructions)",
                                        c.target),
                            "gpu"),
              1);
    // The propagation does not follow the target.
    ASSERT_EQ(shader->cf_memexport_info().size(), 2u);
    EXPECT_EQ(shader->cf_memexport_info()[1].eM_potentially_written_before, 1u);
  }
}

TEST(ShaderAnalysisMalformed, UnknownFetchOpcodeIsReportedAndNotBound) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 1, {Slot::kFetch}), true));
  build::TextureFetch fetch;
  fetch.opcode = 20;
  // High enough to show in the register bound if the unknown instruction were counted; the bound
  // stays 0.
  fetch.dest = 30;
  program.AddInstruction(fetch.Encode());
  qel::test::LogCapture capture;
  auto shader = Analyze(program, xenos::ShaderType::kPixel);
  EXPECT_EQ(capture.Count(spdlog::level::err, "unknown fetch opcode 20 at instruction 1", "gpu"),
            1);
  EXPECT_TRUE(shader->texture_bindings().empty());
  EXPECT_EQ(shader->register_static_address_bound(), 0u);
  EXPECT_NE(shader->ucode_disassembly().find("fetch_unknown"), std::string::npos);
}

TEST(ShaderAnalysisMalformed, VertexFetchConstantPastTheTableIsReported) {
  build::Program program;
  program.Add(build::Exec(ExecOf(0, 1, {Slot::kFetch}), true));
  build::VertexFetch fetch;
  fetch.fetch_constant = 31;
  fetch.fetch_constant_sub = 3;  // 96: one past the last fetch constant
  program.AddInstruction(fetch.Encode());
  qel::test::LogCapture capture;
  auto shader = Analyze(program);
  EXPECT_EQ(capture.Count(spdlog::level::err, "vertex fetch constant 96 is out of range", "gpu"),
            1);
  EXPECT_TRUE(shader->vertex_bindings().empty());
  const auto& constants = shader->constant_register_map();
  // The bitmap's three words end at bit 95, so 96 would land in a fourth word; no bit may be set
  // for it.
  EXPECT_EQ(constants.vertex_fetch_bitmap[0] | constants.vertex_fetch_bitmap[1] |
                constants.vertex_fetch_bitmap[2],
            0u);
  // The printed number is 95 less the constant, here -1.
  EXPECT_NE(shader->ucode_disassembly().find("vf-1"), std::string::npos);
}

TEST(ShaderAnalysisMalformed, RandomMicrocodeIsAnalysedWithinBounds) {
  // The fixed seed gives the same sequence on each run, so the traced round number identifies a
  // failing program.
  std::mt19937 random(26);
  for (int round = 0; round < 3000; ++round) {
    // 0 to 63 words, which includes empty microcode and lengths that are no multiple of three.
    std::size_t count = random() % 64;
    std::vector<std::uint32_t> words(count);
    for (std::uint32_t& word : words) {
      word = random();
      // Keep some control flow plausible so that execs, loops and jumps occur.
      if (random() % 4 == 0) word &= 0xF000FFFF;
    }
    SCOPED_TRACE(round);
    auto shader = Analyze(words, round & 1 ? xenos::ShaderType::kPixel : xenos::ShaderType::kVertex);
    ASSERT_TRUE(shader->is_ucode_analyzed());
    // Three words hold one pair, so a bound above count / 3 would take in words past the end of
    // the vector.
    EXPECT_LE(shader->cf_pair_index_bound(), count / 3);
    EXPECT_LE(shader->register_static_address_bound(), 64u);
    for (const auto& binding : shader->vertex_bindings()) {
      EXPECT_LT(binding.fetch_constant, 96u);
    }
    for (const auto& binding : shader->texture_bindings()) {
      EXPECT_LT(binding.fetch_constant, 32u);
    }
    // Either no eM is written and the list is empty, or it has two entries per pair, padding
    // included.
    EXPECT_TRUE(shader->cf_memexport_info().empty() ||
                shader->cf_memexport_info().size() == 2 * shader->cf_pair_index_bound());
  }
}

}  // namespace
