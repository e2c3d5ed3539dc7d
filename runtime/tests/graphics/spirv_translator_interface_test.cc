// The module interface of translated shaders: versions, uniform blocks,
// guest memory buffers and main's variables, read from the disassembly of
// modules the validator accepts.

#include <gtest/gtest.h>

#include <string>

#include "qel_test/spirv_check.h"
#include "spirv_translator_test_util.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using graphics::Shader;

// Everything but the version word and the storage buffer range comes from SpirvFeatures(true). The
// word has the SPIR-V header's form, so 0x00010300 is 1.3. The default range is the largest a uint
// holds, which leaves guest memory in one block.
SpirvFeatures WithVersion(std::uint32_t version, std::uint32_t range = 0xFFFFFFFF) {
  SpirvFeatures features(true);
  features.spirv_version = version;
  features.max_storage_buffer_range = range;
  return features;
}

// Takes the register write SpirvWriteRegister builds and points both sources at the same constant,
// so the shader reads exactly one float constant. That single read is what makes the translator
// declare the float constants block.
ucode::Alu AddConstants(std::uint32_t dest, std::uint32_t constant) {
  ucode::Alu alu = SpirvWriteRegister(dest);
  alu.src = {ucode::AluOperand::Constant(constant), ucode::AluOperand::Constant(constant)};
  return alu;
}

// An exporting program: alloc export, eA from r0, r1 and c12, then eM0.
SpirvCfProgram ExportingProgram() {
  // Opcode 11 is the multiply-add, with the stream constant as its third source: the form of write
  // that sets eA. Modules built from this program are translated and validated but not run, so r0,
  // r1 and c12 need no meaningful values.
  ucode::Alu address;
  address.vector_opcode = 11;
  address.is_export = true;
  address.vector_dest = 32;
  address.vector_mask = 0b1111;
  address.src = {ucode::AluOperand::Register(0), ucode::AluOperand::Register(1),
                 ucode::AluOperand::Constant(12)};
  // is_export turns destination 33 from a general register into eM0. No other eM register is
  // written, which MainVariables relies on when it expects no second data variable.
  ucode::Alu data = SpirvWriteRegister(33);
  data.is_export = true;
  SpirvCfProgram program;
  program.Add(ucode::Alloc(3, 1));
  program.Exec({.end = true}, {address, data});
  return program;
}

// Two SPIR-V version rules meet here. Before 1.3 the storage buffer is a BufferBlock struct in the
// Uniform class, from 1.3 on a Block struct in StorageBuffer. Before 1.4 an entry point lists only
// its Input and Output variables, from 1.4 on every global it uses, so the buffer names must be
// absent in 1.0 and 1.3 and present in 1.4 and 1.5.
TEST(SpirvTranslatorInterface, SharedMemoryAndInterfaceByVersion) {
  struct Case {
    std::uint32_t version;
    const char* block_decoration;
    const char* storage_class;
    bool globals_in_entry_point;
  } cases[] = {
      {0x00010000, "BufferBlock", "Uniform", false},
      {0x00010300, "Block", "StorageBuffer", false},
      {0x00010400, "Block", "StorageBuffer", true},
      {0x00010500, "Block", "StorageBuffer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.version);
    SpirvProbeTranslator translator(WithVersion(c.version));
    // Reading c4 matters: without a constant read there would be no float constants block, and the
    // 1.4 and 1.5 rows would miss its name in the interface.
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kVertex,
                       SpirvProgramOf({AddConstants(0, 4)}), SpirvVertexKey{}.value());
    ASSERT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    const std::string& text = shader.disassembly;
    EXPECT_EQ(SpirvLinesWith(text, std::string("OpDecorate %PlSharedMemory ") +
                                       c.block_decoration)
                  .size(),
              1u);
    std::vector<std::string> variable = SpirvLinesWith(text, "%pl_shared_memory = OpVariable");
    ASSERT_EQ(variable.size(), 1u);
    EXPECT_NE(variable[0].find(std::string(" ") + c.storage_class), std::string::npos)
        << variable[0];
    std::vector<std::string> entry = SpirvLinesWith(text, "OpEntryPoint Vertex %main");
    ASSERT_EQ(entry.size(), 1u);
    for (const char* global : {"%pl_uniform_system_constants", "%pl_uniform_float_constants",
                               "%pl_uniform_bool_loop_constants", "%pl_uniform_fetch_constants",
                               "%pl_shared_memory"}) {
      SCOPED_TRACE(global);
      EXPECT_EQ(entry[0].find(global) != std::string::npos, c.globals_in_entry_point);
    }
    // Guest memory is read-only without exports.
    EXPECT_EQ(CountSpirvLines(text, "OpMemberDecorate %PlSharedMemory 0 NonWritable"), 1u);
    EXPECT_EQ(CountSpirvLines(text, "OpMemberDecorate %PlSharedMemory 0 Restrict"), 1u);
  }
}

// The block exists only in shaders that read a float constant, and each stage has its own binding
// in set 1. The array is sized by the constants used, not by the highest index: c7 alone gives
// length 1, not 8.
TEST(SpirvTranslatorInterface, FloatConstantsBlockOnlyWhenRead) {
  struct Case {
    const char* name;
    xenos::ShaderType type;
    bool reads_constant;
    const char* binding;
  } cases[] = {
      {"vertex without constants", xenos::ShaderType::kVertex, false, nullptr},
      {"pixel without constants", xenos::ShaderType::kPixel, false, nullptr},
      {"vertex", xenos::ShaderType::kVertex, true, "Binding 1"},
      {"pixel", xenos::ShaderType::kPixel, true, "Binding 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpirvProbeTranslator translator;
    ucode::Alu alu = c.reads_constant ? AddConstants(0, 7) : SpirvWriteRegister(0);
    std::uint64_t key = c.type == xenos::ShaderType::kPixel ? SpirvPixelKey{}.value()
                                                            : SpirvVertexKey{}.value();
    SpirvTranslated shader = TranslateSpirv(translator, c.type, SpirvProgramOf({alu}), key);
    ASSERT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    const std::string& text = shader.disassembly;
    // A null binding marks a row without constants: neither the variable's name nor either binding
    // may occur in any line.
    if (!c.binding) {
      EXPECT_EQ(CountSpirvLines(text, "pl_uniform_float_constants"), 0u);
      EXPECT_EQ(CountSpirvLines(text, "Binding 1"), 0u);
      EXPECT_EQ(CountSpirvLines(text, "Binding 2"), 0u);
      continue;
    }
    EXPECT_EQ(CountSpirvLines(text, std::string("OpDecorate %pl_uniform_float_constants ") +
                                        c.binding),
              1u);
    EXPECT_EQ(CountSpirvLines(text, "OpDecorate %pl_uniform_float_constants DescriptorSet 1"), 1u);
    // One used constant: an array of one float4.
    EXPECT_EQ(CountSpirvLines(text, "OpTypeArray %v4float %uint_1"), 1u);
  }
}

// Guest memory spans 0x20000000 bytes, so a range that large needs one block and 0x10000000 needs
// two. The count is a power of two: at 0x0FFFFFFF, one byte short, three blocks would cover the
// memory but four are declared, as many as for 0x08000000.
TEST(SpirvTranslatorInterface, SharedMemoryBlocksByStorageBufferRange) {
  struct Case {
    std::uint32_t range;
    const char* array;  // null: one block
  } cases[] = {
      {0xFFFFFFFF, nullptr},
      {0x20000000, nullptr},
      {0x10000000, "OpTypeArray %PlSharedMemory %uint_2"},
      {0x0FFFFFFF, "OpTypeArray %PlSharedMemory %uint_4"},
      {0x08000000, "OpTypeArray %PlSharedMemory %uint_4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.range);
    SpirvProbeTranslator translator(WithVersion(0x00010500, c.range));
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kVertex,
                       SpirvProgramOf({SpirvWriteRegister(0)}), SpirvVertexKey{}.value());
    ASSERT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    // With one block the variable is the struct itself, so not even an array of length 1 may be
    // declared.
    if (c.array) {
      EXPECT_EQ(CountSpirvLines(shader.disassembly, c.array), 1u);
    } else {
      EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpTypeArray %PlSharedMemory"), 0u);
    }
  }
}

TEST(SpirvTranslatorInterface, SystemConstantOffsetsAreLegal) {
  // The record's layout is what the modules decorate, and it validates.
  SpirvProbeTranslator translator(WithVersion(0x00010000));
  SpirvTranslated shader =
      TranslateSpirv(translator, xenos::ShaderType::kVertex,
                     SpirvProgramOf({SpirvWriteRegister(0)}), SpirvVertexKey{}.value());
  ASSERT_TRUE(shader.valid);
  EXPECT_EQ(shader.validation, "");
  // Offsets do not rise with the member index: member 16 sits at 28, between member 6 at 24 and
  // member 7 at 32, and members 8 and 9 lie past member 35. Moving a member means changing its
  // decoration, kSystemConstantOffsets and this table together. Members not listed are not
  // compared.
  struct Member {
    std::uint32_t index;
    std::uint32_t offset;
  } members[] = {{0, 0},     {6, 24},    {7, 32},    {8, 496},   {9, 500},   {10, 128},
                 {11, 140},  {12, 144},  {13, 156},  {14, 160},  {15, 168},  {16, 28},
                 {17, 176},  {18, 208},  {19, 272},  {23, 288},  {28, 320},  {33, 384},
                 {34, 416},  {35, 480}};
  for (const Member& m : members) {
    SCOPED_TRACE(m.index);
    EXPECT_EQ(CountSpirvLines(shader.disassembly,
                              "OpMemberDecorate %PlSystemConstants " + std::to_string(m.index) +
                                  " Offset " + std::to_string(m.offset)),
              1u);
    EXPECT_EQ(SpirvShaderTranslator::kSystemConstantOffsets[m.index], m.offset);
  }
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpMemberName %PlSystemConstants 16 "
                                                "\"textures_resolution_scaled\""),
            1u);
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpDecorate %pl_uniform_system_constants Binding 0"),
            1u);
}

// Bool constants are packed 32 to a uint and four uints to a vector. Constant 200 is bit 200 % 32
// = 8 of word 200 / 32 = 6, and word 6 is component 6 % 4 = 2 of element 6 / 4 = 1. The bit test
// therefore masks with 1 << 8 = 256.
TEST(SpirvTranslatorInterface, BoolConstantWordAndBit) {
  SpirvCfProgram program;
  program.Exec({.kind = SpirvCfProgram::Kind::kCondExec, .bool_constant = 200, .end = true},
               {SpirvWriteRegister(0)});
  SpirvProbeTranslator translator;
  SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                          program.program(), SpirvPixelKey{}.value());
  ASSERT_TRUE(shader.valid);
  EXPECT_EQ(shader.validation, "");
  // Element 1, component 2, bit 8.
  EXPECT_EQ(CountSpirvLines(shader.disassembly,
                            "OpAccessChain %_ptr_Uniform_uint %pl_uniform_bool_loop_constants "
                            "%int_0 %int_1 %int_2"),
            1u);
  std::size_t bit_tests = 0;
  for (const std::string& line : SpirvLinesWith(shader.disassembly, "OpBitwiseAnd %uint")) {
    bit_tests += line.find("%uint_256") != std::string::npos;
  }
  EXPECT_EQ(bit_tests, 1u);
}

// Whether exports are translated depends on the program and on the stage: the vertex form needs
// vertex_pipeline_stores_and_atomics, the compute form does not. When they are dropped, the export
// variables vanish and guest memory is NonWritable again, though the program still writes eA and
// eM0.
TEST(SpirvTranslatorInterface, MainVariables) {
  struct Case {
    const char* name;
    SpirvFeatures features;
    SpirvVertexKey key;
    bool exports;
    bool writable;
  } cases[] = {
      {"plain", SpirvFeatures(true), {}, false, false},
      {"exporting", SpirvFeatures(true), {}, true, true},
      {"exporting without vertex stores",
       [] {
         SpirvFeatures f(true);
         f.vertex_pipeline_stores_and_atomics = false;
         return f;
       }(),
       {},
       true,
       false},
      {"exporting compute without vertex stores",
       [] {
         SpirvFeatures f(true);
         f.vertex_pipeline_stores_and_atomics = false;
         return f;
       }(),
       {.host_type = Shader::HostVertexShaderType::kMemExportCompute},
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpirvProbeTranslator translator(c.features);
    ucode::Program program =
        c.exports ? ExportingProgram().program() : SpirvProgramOf({SpirvWriteRegister(3)});
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kVertex, program, c.key.value());
    ASSERT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    const std::string& text = shader.disassembly;
    // Declared in every row, exporting or not. The OpVariable suffix limits the count to the
    // declaration, as loads and stores name the same variable. The register array is among them
    // because both programs touch a register.
    for (const char* name :
         {"%pl_var_predicate = OpVariable", "%pl_var_loop_count = OpVariable",
          "%pl_var_address_register = OpVariable", "%pl_var_loop_address = OpVariable",
          "%pl_var_previous_scalar = OpVariable", "%pl_var_vfetch_address = OpVariable",
          "%pl_var_tfetch_lod = OpVariable", "%pl_var_tfetch_gradients_h = OpVariable",
          "%pl_var_tfetch_gradients_v = OpVariable", "%pl_var_registers = OpVariable"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(CountSpirvLines(text, name), 1u);
    }
    EXPECT_EQ(CountSpirvLines(text, "%pl_var_memexport_address = OpVariable"),
              c.writable ? 1u : 0u);
    EXPECT_EQ(CountSpirvLines(text, "%pl_var_memexport_data_0 = OpVariable"),
              c.writable ? 1u : 0u);
    EXPECT_EQ(CountSpirvLines(text, "%pl_var_memexport_data_1 = OpVariable"), 0u);
    EXPECT_EQ(CountSpirvLines(text, "OpMemberDecorate %PlSharedMemory 0 NonWritable"),
              c.writable ? 0u : 1u);
  }
}

TEST(SpirvTranslatorInterface, NoRegistersNoRegisterArray) {
  // A program that touches no register declares none.
  SpirvCfProgram program;
  program.Exec({.end = true}, {});
  SpirvProbeTranslator translator;
  SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                          program.program(), SpirvPixelKey{}.value());
  ASSERT_TRUE(shader.valid);
  EXPECT_EQ(shader.validation, "");
  EXPECT_EQ(translator.register_count(), 0u);
  // The bare name is searched, without OpVariable, so a leftover use or debug name would be found
  // as well.
  EXPECT_EQ(CountSpirvLines(shader.disassembly, "pl_var_registers"), 0u);
}

}  // namespace
}  // namespace qel::test
