// Memory export: guest programs write eA and eM from constants and r0, run
// as the memory-export compute form on lavapipe; the stream checks, element
// formats, byte swaps and the compute form's index are read back from guest
// memory and compared with values worked out here.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qel/graphics/xenos.h"
#include "qel_test/alu_cases.h"
#include "qel_test/spirv_check.h"
#include "qel_test/spirv_shader_runner.h"
#include "qel_test/vulkan_environment.h"
#include "spirv_translator_test_util.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using SystemConstants = SpirvShaderTranslator::SystemConstants;
using graphics::Shader;

// Factor 1 for ExportConstant. Run and Draw push its value themselves; a test that fills its own
// constants has to list it.
constexpr std::uint32_t kOneConstant = 20;
// Factor for r0 in StreamAddress. It has to read as 0, or r0 would leak into the stream constant.
constexpr std::uint32_t kZeroConstant = 21;
constexpr std::uint32_t kStreamBaseDwords = 256;
// No byte of the fill is 0, so a byte that was stored as 0 differs from one that was left alone.
constexpr std::uint32_t kFill = 0xAAAAAAAA;

ucode::AluOperand R(std::uint32_t index, std::string_view swizzle = "xyzw") {
  return ucode::AluOperand::Register(index, swizzle);
}
ucode::AluOperand C(std::uint32_t index, std::string_view swizzle = "xyzw") {
  return ucode::AluOperand::Constant(index, swizzle);
}

// Export register `dest` (32 eA, 33-37 eM0-eM4) = c<constant> * 1.
ucode::Alu ExportConstant(std::uint32_t dest, std::uint32_t constant) {
  ucode::Alu alu;
  alu.vector_opcode = 1;  // mul: NaNs pass through
  alu.is_export = true;
  alu.vector_dest = dest;
  alu.vector_mask = 0b1111;
  alu.src = {C(constant), C(kOneConstant)};
  return alu;
}
// r<dest> = a.xxxx * c<b> + c<c> (mad).
ucode::Alu Mad(std::uint32_t dest, bool is_export, ucode::AluOperand a, std::uint32_t b,
               ucode::AluOperand c) {
  ucode::Alu alu;
  alu.vector_opcode = 11;
  alu.is_export = is_export;
  alu.vector_dest = dest;
  alu.vector_mask = 0b1111;
  alu.src = {a, C(b), c};
  return alu;
}
// eA = r0 * 0 + c<constant>: the guest's form of a stream constant write,
// the only one that sets eA.
ucode::Alu StreamAddress(std::uint32_t constant) {
  return Mad(32, true, R(0), kZeroConstant, C(constant));
}
ucode::Alu ExportRegister(std::uint32_t dest, std::uint32_t reg) {
  ucode::Alu alu;
  alu.vector_opcode = 2;
  alu.is_export = true;
  alu.vector_dest = dest;
  alu.vector_mask = 0b1111;
  alu.src = {R(reg), R(reg)};
  return alu;
}


// Reinterprets the bits with no numeric conversion: 0x3F800000 becomes 1.0f, not 1065353216.0f.
float FloatOf(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// The stream constant eA as four floats.
AluVector Stream(std::uint32_t format, std::uint32_t index, std::uint32_t count,
                 std::uint32_t z_flags = 0, std::uint32_t base_dwords = kStreamBaseDwords) {
  // The exponent field 150 means 2^23, where neighbouring floats are 1 apart, so the low bits read
  // as an integer: index 4 makes y = 8388612.0. That lets a guest program step the index by adding
  // to y. Index and count must stay below 2^23, or they would spill into the exponent. x carries 1
  // in its top two bits above the base address, and z holds the format from bit 8. An export with
  // any of these four marks wrong stores nothing.
  return {FloatOf(0x40000000u | base_dwords), FloatOf((150u << 23) | index),
          FloatOf((150u << 23) | (format << 8) | z_flags), FloatOf((150u << 23) | count)};
}

// Flags for z, above the format bits: format 7 with kSigned gives 0x10700 in the low bits. The
// swap modes, 4 and 5 in the tests, go below the format.
constexpr std::uint32_t kSigned = 1u << 16;
constexpr std::uint32_t kInteger = 1u << 17;
constexpr std::uint32_t kSwapXZ = 1u << 19;

// Starts from zero, so flags, reset index and base index stay off unless a test sets them. The
// index limit has to be raised from that zero to the largest 24-bit value for the indices to
// arrive unchanged.
SystemConstants ComputeConstants(std::uint32_t vertex_count) {
  SystemConstants c = {};
  c.compute_memexport_vertex_count = vertex_count;
  c.vertex_index_max = 0xFFFFFF;
  c.line_loop_closing_index = 0xFFFFFFFF;
  return c;
}

// Holds the runner for the tests that execute shaders. It is created after the base fixture's
// set-up and destroyed before the base's tear-down, so it does not outlive what the base sets up.
// With a null runner_ a test returns before its first case.
class SpirvTranslatorMemExport : public VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    runner_ = SpirvShaderRunner::Create();
  }
  void TearDown() override {
    runner_.reset();
    VulkanTest::TearDown();
  }

  // Runs the memory-export compute form of `alus` (after an export
  // allocation) over the groups; guest memory starts as `memory`.
  bool Run(const std::vector<ucode::Alu>& alus,
           const std::vector<std::pair<std::uint32_t, AluVector>>& constants,
           const SystemConstants& system, std::vector<std::uint32_t>& memory,
           std::array<std::uint32_t, 3> groups = {1, 1, 1}, std::uint32_t registers = 2) {
    // The first exec writes the highest register, so the program uses as many registers as the key
    // declares. It runs before the exports, and that register loses whatever the compute form put
    // there: with the default 2 only r0 reaches the caller's instructions intact, and a test that
    // reads r1 has to pass 3.
    SpirvCfProgram program;
    program.Exec({}, {SpirvWriteRegister(registers - 1)});
    program.Add(ucode::Alloc(3, 1));
    program.Exec({.end = true}, alus);
    SpirvProbeTranslator translator(SpirvFeatures(&runner_->device()));
    SpirvTranslated shader = TranslateSpirv(
        translator, xenos::ShaderType::kVertex, program.program(),
        SpirvVertexKey{.register_count = registers,
                       .host_type = Shader::HostVertexShaderType::kMemExportCompute}
            .value());
    EXPECT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    if (!shader.valid || !shader.validation.empty()) {
      return false;
    }
    AluCase alu_case;
    alu_case.constants = constants;
    alu_case.constants.push_back({kOneConstant, {1.0f, 1.0f, 1.0f, 1.0f}});
    SpirvShaderInputs inputs;
    inputs.system_constants.resize(sizeof(system));
    std::memcpy(inputs.system_constants.data(), &system, sizeof(system));
    inputs.float_constants =
        PackAluCaseConstants(alu_case, shader.shader->constant_register_map());
    inputs.shared_memory = memory;
    std::string error;
    bool ran = runner_->Dispatch(shader.words, translator.shared_memory_block_count(), inputs,
                                 groups[0], error, groups[1], groups[2]);
    EXPECT_TRUE(ran) << error;
    // The runner hands guest memory back through the inputs. Only as many words as the caller
    // passed are kept, so the caller's comparison loops keep their size.
    memory.assign(inputs.shared_memory.begin(),
                  inputs.shared_memory.begin() + std::ptrdiff_t(memory.size()));
    return ran;
  }

  std::unique_ptr<SpirvShaderRunner> runner_;
};

// Example: 0x3F050607 becomes 0x0706053F. The wider swaps reverse the bytes of a whole unit, so
// their rows combine this with exchanged words: within 64 bits words 0 and 1 trade places, within
// 128 bits words 0 to 3 are reversed.
std::uint32_t Swap32(std::uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

// Each row exports through one stream constant in a single invocation, and the whole memory is
// compared, so an unexpected store fails just as a missing one does. The last rows break one
// condition each and expect no change. For x, 0x80000000 gives 2 instead of 1 after the shift;
// 100.0f in w has the exponent field 133, not 150.
TEST_F(SpirvTranslatorMemExport, StreamChecksFormatsAndPacking) {
  if (!runner_) {
    return;
  }
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Fixed-point values are clamped, then rounded: as k_8, 1.0, 0.5, 2.0 and -1.0 become FF, 80, FF
  // and 00, and index 4 places them in dword 1 as 0x00FF80FF. Signed 16-bit 0.5 is 16383.5 rounded
  // to 0x4000. Signed two-bit alpha stores -1 as binary 11, so the word is 0xC0000000. The half
  // floats 1.0 and -2.0 are 3C00 and C000, with the first component in the low half.
  struct Case {
    const char* name;
    AluVector stream;
    // eM0-eM3 from c1-c4; registers not listed are not written.
    std::vector<std::pair<std::uint32_t, AluVector>> data;
    // (dword from the stream base, value) of every changed word.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> changed;
  } cases[] = {
      {"unsigned 8-bit 1.0, 0.5, 2.0, -1.0",
       Stream(2, 4, 100),
       {{0, {1.0f, 0, 0, 0}}, {1, {0.5f, 0, 0, 0}}, {2, {2.0f, 0, 0, 0}}, {3, {-1.0f, 0, 0, 0}}},
       {{1, 0x00FF80FF}}},
      {"k_8 eM0 and eM1 keep the other bytes",
       Stream(2, 8, 100),
       {{0, {1.0f, 0, 0, 0}}, {1, {0.5f, 0, 0, 0}}},
       {{2, (kFill & 0xFFFF0000u) | 0x80FF}}},
      {"k_8 with x and z exchanged", Stream(2, 0, 100, kSwapXZ), {{0, {0.25f, 0.5f, 1.0f, 0}}},
       {{0, (kFill & ~0xFFu) | 0xFF}}},
      {"NaN is 0 in fixed point", Stream(2, 0, 100), {{0, {nan, 0, 0, 0}}},
       {{0, kFill & ~0xFFu}}},
      {"k_16 writes the low half only", Stream(24, 0, 100), {{0, {1.0f, 0, 0, 0}}},
       {{0, (kFill & 0xFFFF0000u) | 0xFFFF}}},
      {"signed k_16_16_16_16", Stream(26, 1, 100, kSigned), {{0, {1.0f, -1.0f, 0.0f, 0.5f}}},
       {{2, 0x80017FFF}, {3, 0x40000000}}},
      {"signed 2-bit alpha -1, 0, 1",
       Stream(7, 0, 100, kSigned),
       {{0, {0, 0, 0, -1.0f}}, {1, {0, 0, 0, 0.0f}}, {2, {0, 0, 0, 1.0f}}},
       {{0, 0xC0000000}, {1, 0}, {2, 0x40000000}}},
      {"integer 8_8_8_8", Stream(6, 0, 100, kInteger), {{0, {1.0f, 2.0f, 3.0f, 200.0f}}},
       {{0, 0xC8030201}}},
      {"half floats", Stream(32, 0, 100), {{0, {1.0f, -2.0f, 0.5f, 0.0f}}},
       {{0, 0xC0003C00}, {1, 0x00003800}}},
      {"eM2 of k_32_32_32_32_FLOAT at (index + 2) * 16",
       Stream(38, 1, 100),
       {{2, {1.0f, 2.0f, 3.0f, 4.0f}}},
       {{12, 0x3F800000}, {13, 0x40000000}, {14, 0x40400000}, {15, 0x40800000}}},
      {"8-in-64 swap",
       Stream(38, 0, 100, 4),
       {{0, {FloatOf(0x3F010203), FloatOf(0x3F050607), FloatOf(0x3F090A0B),
             FloatOf(0x3F0D0E0F)}}},
       {{0, Swap32(0x3F050607)},
        {1, Swap32(0x3F010203)},
        {2, Swap32(0x3F0D0E0F)},
        {3, Swap32(0x3F090A0B)}}},
      {"8-in-128 swap",
       Stream(38, 0, 100, 5),
       {{0, {FloatOf(0x3F010203), FloatOf(0x3F050607), FloatOf(0x3F090A0B),
             FloatOf(0x3F0D0E0F)}}},
       {{0, Swap32(0x3F0D0E0F)},
        {1, Swap32(0x3F090A0B)},
        {2, Swap32(0x3F050607)},
        {3, Swap32(0x3F010203)}}},
      {"count - index = 2 stores eM0 and eM1 only",
       Stream(36, 5, 7),
       {{0, {1.0f, 0, 0, 0}}, {1, {2.0f, 0, 0, 0}}, {2, {3.0f, 0, 0, 0}}, {3, {4.0f, 0, 0, 0}}},
       {{5, 0x3F800000}, {6, 0x40000000}}},
      {"eM1 alone lands at index + 1", Stream(36, 5, 100), {{1, {2.0f, 0, 0, 0}}},
       {{6, 0x40000000}}},
      {"count not above index", Stream(36, 5, 5), {{0, {1.0f, 0, 0, 0}}}, {}},
      {"format 0", Stream(0, 0, 100), {{0, {1.0f, 0, 0, 0}}}, {}},
      {"format 33", Stream(33, 0, 100), {{0, {1.0f, 0, 0, 0}}}, {}},
      {"x >> 30 is not 1",
       {FloatOf(0x80000000u | kStreamBaseDwords), Stream(36, 0, 100)[1], Stream(36, 0, 100)[2],
        Stream(36, 0, 100)[3]},
       {{0, {1.0f, 0, 0, 0}}},
       {}},
      {"y >> 23 is not 150",
       {Stream(36, 0, 100)[0], FloatOf(151u << 23), Stream(36, 0, 100)[2], Stream(36, 0, 100)[3]},
       {{0, {1.0f, 0, 0, 0}}},
       {}},
      {"z >> 23 is not 150",
       {Stream(36, 0, 100)[0], Stream(36, 0, 100)[1], FloatOf((149u << 23) | (36u << 8)),
        Stream(36, 0, 100)[3]},
       {{0, {1.0f, 0, 0, 0}}},
       {}},
      {"w >> 23 is not 150",
       {Stream(36, 0, 100)[0], Stream(36, 0, 100)[1], Stream(36, 0, 100)[2], 100.0f},
       {{0, {1.0f, 0, 0, 0}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ucode::Alu> alus = {StreamAddress(0)};
    std::vector<std::pair<std::uint32_t, AluVector>> constants = {{0, c.stream}};
    // c0 holds the stream, so eM0 takes its value from c1, eM1 from c2 and so on. Registers a row
    // leaves out are not written at all, which is how eM1 or eM2 alone is tested: eM2 with index 1
    // of a 16-byte format lands at (1 + 2) * 16 = 48 bytes, dword 12.
    for (const auto& [reg, value] : c.data) {
      alus.push_back(ExportConstant(33 + reg, 1 + reg));
      constants.push_back({1 + reg, value});
    }
    std::vector<std::uint32_t> memory(kStreamBaseDwords + 64, kFill);
    std::vector<std::uint32_t> expected = memory;
    for (const auto& [dword, value] : c.changed) {
      expected[kStreamBaseDwords + dword] = value;
    }
    if (!Run(alus, constants, ComputeConstants(1), memory)) {
      continue;
    }
    for (std::size_t i = 0; i < memory.size(); ++i) {
      EXPECT_EQ(memory[i], expected[i]) << "dword " << i;
    }
  }
}

// eA.y = 2^23 + r0.x: each invocation writes its own element, eM0 = r0.
std::vector<ucode::Alu> IndexedExport() {
  // c1 has to be (0, 1, 0, 0), so that the product adds r0.x to y alone and x, z and w keep the
  // stream's marks. Index 65536 gives y = 8388608 + 65536, whose low bits are again 65536.
  return {Mad(32, true, R(0, "xxxx"), 1, C(0)), ExportRegister(33, 0)};
}

// An invocation's index is x + 65535 y + 65535^2 z plus the base: 2 x 2 groups give 0, 1, 65535
// and 65536. The sum wraps: 65535^2 is 0xFFFE0001, and with the base 0x20000 its low 24 bits are
// 1. Each invocation stores r0.x at the element of its index, so both the place and the value show
// which index it had.
TEST_F(SpirvTranslatorMemExport, ComputeFormIndexAndConditions) {
  if (!runner_) {
    return;
  }
  // Index 2 is skipped as the reset index only while bit 3 of flags is set; without the bit the
  // same index is an ordinary one. An invocation past the vertex count still runs, as index 0, but
  // its export is dropped.
  struct Case {
    const char* name;
    std::array<std::uint32_t, 3> groups;
    std::uint32_t vertex_count;
    std::uint32_t flags;
    std::uint32_t reset;
    std::int32_t base;
    // (element, r0.x) of every element written.
    std::vector<std::pair<std::uint32_t, float>> written;
  } cases[] = {
      {"invocation (1, 1, 0) is index 65536",
       {2, 2, 1},
       0xFFFFFFFF,
       0,
       0,
       0,
       {{0, 0.0f}, {1, 1.0f}, {65535, 65535.0f}, {65536, 65536.0f}}},
      // 65535 squared plus the base is 1 in 24 bits.
      {"invocation (0, 0, 1) is index 65535 squared", {1, 1, 2}, 0xFFFFFFFF, 0, 0, 0x20000,
       {{0x20000, float(0x20000)}, {1, 1.0f}}},
      {"indices from the vertex count on run as 0 and export nothing", {5, 1, 1}, 3, 0, 0, 0,
       {{0, 0.0f}, {1, 1.0f}, {2, 2.0f}}},
      {"a reset index exports nothing", {4, 1, 1}, 4, 1u << 3, 2, 0,
       {{0, 0.0f}, {1, 1.0f}, {3, 3.0f}}},
      {"a reset index exports without the reset flag", {4, 1, 1}, 4, 0, 2, 0,
       {{0, 0.0f}, {1, 1.0f}, {2, 2.0f}, {3, 3.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemConstants system = ComputeConstants(c.vertex_count);
    system.flags = c.flags;
    system.vertex_index_reset = c.reset;
    system.vertex_base_index = c.base;
    std::vector<std::uint32_t> memory(0x20000 + 1024, kFill);
    std::vector<std::uint32_t> expected = memory;
    for (const auto& [element, value] : c.written) {
      expected[element] = std::bit_cast<std::uint32_t>(value);
    }
    // Format 36 is one 32-bit float per element and the base is 0, so the element number is also
    // the dword number. The count is the largest its 23 bits hold, which keeps the count check
    // from dropping any of these indices.
    if (!Run(IndexedExport(), {{0, Stream(36, 0, 0x7FFFFF, 0, 0)}, {1, {0, 1.0f, 0, 0}}}, system,
             memory, c.groups)) {
      continue;
    }
    for (std::size_t i = 0; i < memory.size(); ++i) {
      if (memory[i] != expected[i]) {
        ADD_FAILURE() << "element " << i << ": " << std::hex << memory[i] << ", expected "
                      << expected[i];
      }
    }
  }
}

// Two patches are run for each kind, so that the second shows a first index other than 0. The
// program adds twice r0.x + 2 r0.y + r1.x to the stream index, since each invocation fills two
// elements. For triangles the sums are 0, 2, 1 and 3, 5, 4, for quads 1, 2, 4, 3 and 5, 6, 8, 7,
// so no two invocations share an element.
TEST_F(SpirvTranslatorMemExport, ComputeFormPatchSetUp) {
  if (!runner_) {
    return;
  }
  // Element 2 (r0.x + 2 r0.y + r1.x) of the stream (distinct for every
  // invocation below) gets eM0 = r0, the next one eM1 = r1.
  std::vector<ucode::Alu> alus = {Mad(2, false, R(0, "yyyy"), 2, R(0, "xxxx")),
                                  Mad(2, false, R(1, "xxxx"), kOneConstant, R(2)),
                                  Mad(32, true, R(2, "xxxx"), 1, C(0)), ExportRegister(33, 0),
                                  ExportRegister(34, 1)};
  for (bool triangles : {true, false}) {
    SCOPED_TRACE(triangles ? "triangle patches" : "quad patches");
    std::uint32_t size = triangles ? 3 : 4;
    std::uint32_t invocations = 2 * size;
    SystemConstants system = ComputeConstants(invocations);
    system.flags = triangles ? 1u << 6 : 1u << 7;
    std::vector<std::uint32_t> memory(1024, kFill);
    // The register count 3 makes Run's opening write hit r2, which the program overwrites anyway,
    // and leaves r0 and r1 as the compute form set them. The 2 in c1.y doubles the element number.
    if (!Run(alus,
             {{0, Stream(38, 0, 100, 0, 0)}, {1, {0, 2.0f, 0, 0}}, {2, {2.0f, 2.0f, 2.0f, 2.0f}}},
             system, memory, {invocations, 1, 1}, 3)) {
      continue;
    }
    for (std::uint32_t index = 0; index < invocations; ++index) {
      std::uint32_t k = index % size, first = index - k;
      AluVector r0, r1;
      // Triangles get a single 1 in r0, in z for the first corner, y for the second and x for the
      // third, and the patch's three indices in r1. Quads get the corner's position in r0.xy,
      // walking (0,0), (1,0), (1,1), (0,1), with the first index in r0.z and the other three in
      // r1.
      if (triangles) {
        r0 = {k == 2 ? 1.0f : 0.0f, k == 1 ? 1.0f : 0.0f, k == 0 ? 1.0f : 0.0f, 0.0f};
        r1 = {float(first), float(first + 1), float(first + 2), 0.0f};
      } else {
        r0 = {k == 1 || k == 2 ? 1.0f : 0.0f, k == 2 || k == 3 ? 1.0f : 0.0f, float(first), 0.0f};
        r1 = {float(first + 1), float(first + 2), float(first + 3), 0.0f};
      }
      // The program's sum, doubled. Triangle invocation 4 has r0 = (0, 1, 0) and r1 = (3, 4, 5):
      // element 4 + 6 = 10, so r0 is at dwords 40 to 43 and r1 at 44 to 47.
      std::uint32_t element = std::uint32_t(2 * r0[0] + 4 * r0[1] + 2 * r1[0]);
      for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(FloatOf(memory[element * 4 + i]), r0[i]) << "invocation " << index << " r0." << i;
        EXPECT_EQ(FloatOf(memory[(element + 1) * 4 + i]), r1[i])
            << "invocation " << index << " r1." << i;
      }
    }
  }
}

// Nothing is run here. Each stage is governed by its own stores feature, so the rows in which the
// export must vanish have the other stage's feature on. The compute form exports with both off.
TEST(SpirvTranslatorMemExportModule, OnlyTranslationsThatCanStoreExport) {
  SpirvCfProgram program;
  ucode::Alu address = StreamAddress(0);
  ucode::Alu data = ExportConstant(33, 1);
  program.Add(ucode::Alloc(3, 1));
  program.Exec({.end = true}, {address, data});
  struct Case {
    const char* name;
    xenos::ShaderType type;
    Shader::HostVertexShaderType host_type;
    bool vertex_stores;
    bool fragment_stores;
    bool exports;
  } cases[] = {
      {"vertex with stores", xenos::ShaderType::kVertex, Shader::HostVertexShaderType::kVertex,
       true, false, true},
      {"vertex without stores", xenos::ShaderType::kVertex,
       Shader::HostVertexShaderType::kVertex, false, true, false},
      {"compute form without stores", xenos::ShaderType::kVertex,
       Shader::HostVertexShaderType::kMemExportCompute, false, false, true},
      {"point expansion with stores", xenos::ShaderType::kVertex,
       Shader::HostVertexShaderType::kPointListAsTriangleStrip, true, false, true},
      {"pixel with stores", xenos::ShaderType::kPixel, Shader::HostVertexShaderType::kVertex,
       false, true, true},
      {"pixel without stores", xenos::ShaderType::kPixel, Shader::HostVertexShaderType::kVertex,
       true, false, false},
  };
  for (std::uint32_t version : {0x00010000u, 0x00010300u, 0x00010400u, 0x00010500u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version >> 8 & 0xFF));
      SpirvFeatures features(true);
      features.spirv_version = version;
      features.vertex_pipeline_stores_and_atomics = c.vertex_stores;
      features.fragment_stores_and_atomics = c.fragment_stores;
      SpirvShaderTranslator translator(features, true, true, false);
      std::uint64_t key = c.type == xenos::ShaderType::kPixel
                              ? SpirvPixelKey{.register_count = 1}.value()
                              : SpirvVertexKey{.register_count = 1, .host_type = c.host_type}.value();
      SpirvTranslated shader = TranslateSpirv(translator, c.type, program.program(), key);
      EXPECT_TRUE(shader.valid);
      EXPECT_EQ(shader.validation, "");
      // The export's byte stores are the module's only atomics.
      EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpAtomicOr") != 0, c.exports);
    }
  }
}

// Pixel shaders over the runner's 2x2 quad: r0 is interpolator 0 (the
// first packed float constant), r1 the pixel parameters.
class SpirvTranslatorMemExportPixel : public SpirvTranslatorMemExport {
 protected:
  // Run's counterpart for pixel shaders. An ordinary pixel output of r0 follows the memory exports
  // and ends the program. The colours and depths the quad returns are not compared; only guest
  // memory goes back to the caller.
  bool Draw(const std::vector<ucode::Alu>& alus,
            const std::vector<std::pair<std::uint32_t, AluVector>>& constants,
            std::vector<std::uint32_t>& memory, std::uint32_t scale_x, bool demote) {
    SpirvCfProgram program;
    program.Add(ucode::Alloc(3, 1));
    program.Exec({}, alus);
    program.Add(ucode::Alloc(2, 1));
    program.Exec({.end = true}, {ExportRegister(0, 0)});
    SpirvFeatures features(&runner_->device());
    // The argument can only switch demotion off; a device without it stays without it.
    features.demote_to_helper_invocation = features.demote_to_helper_invocation && demote;
    SpirvShaderTranslator translator(features, true, true, false, scale_x, 1);
    SpirvShaderTranslator::Modification key;
    key.pixel.interpolator_mask = 1;
    key.pixel.dynamic_register_count = 4;
    key.pixel.param_gen_used = 1;
    key.pixel.param_gen_register = 1;
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kPixel, program.program(), key.value);
    EXPECT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    if (!shader.valid || !shader.validation.empty()) {
      return false;
    }
    AluCase alu_case;
    alu_case.constants = constants;
    alu_case.constants.push_back({kOneConstant, {1.0f, 1.0f, 1.0f, 1.0f}});
    SystemConstants system = {};
    system.flags = SpirvShaderTranslator::sys_flag_alpha_test_function;
    for (float& bias : system.color_exp_bias) {
      bias = 1.0f;
    }
    SpirvShaderInputs inputs;
    inputs.system_constants.resize(sizeof(system));
    std::memcpy(inputs.system_constants.data(), &system, sizeof(system));
    inputs.float_constants =
        PackAluCaseConstants(alu_case, shader.shader->constant_register_map());
    // The runner's vertex stage takes the depth (here 0 or 1) from the
    // fourth vector.
    inputs.float_constants.resize(std::max<std::size_t>(inputs.float_constants.size(), 16));
    inputs.shared_memory = memory;
    std::array<std::array<float, 4>, SpirvShaderRunner::kQuadPixels> colors;
    std::array<float, SpirvShaderRunner::kQuadPixels> depths;
    std::string error;
    // The block count is derived from the same buffer range the translator was given, so it
    // matches the array the module declares.
    bool drawn = runner_->DrawQuad(shader.words, inputs, colors, depths, error,
                                   VK_FRONT_FACE_CLOCKWISE, VK_SAMPLE_COUNT_1_BIT,
                                   1u << SpirvShaderTranslator::GetSharedMemoryStorageBufferCountLog2(
                                            features.max_storage_buffer_range));
    EXPECT_TRUE(drawn) << error;
    memory.assign(inputs.shared_memory.begin(),
                  inputs.shared_memory.begin() + std::ptrdiff_t(memory.size()));
    return drawn;
  }
};

ucode::Alu Mad(std::uint32_t dest, bool is_export, ucode::AluOperand a, ucode::AluOperand b,
               ucode::AluOperand c) {
  ucode::Alu alu = Mad(dest, is_export, a, 0, c);
  alu.src[1] = b;
  return alu;
}

// With the width scaled by s, only host pixels with x % s == s / 2 export, so a guest pixel stores
// once instead of s times. Scale 1 lets both columns through; scale 3 only x = 1, so pixels 1 and
// 3 of the quad write and 0 and 2 leave the fill.
TEST_F(SpirvTranslatorMemExportPixel, ScaledPixelsExportFromTheirMiddle) {
  if (!runner_) {
    return;
  }
  // Element x + 2y of the host pixel: r1 holds floor(position) / scale.
  ucode::AluOperand position = R(1, "xxxx");
  position.absolute = true;
  ucode::AluOperand position_y = R(1, "yyyy");
  position_y.absolute = true;
  for (std::uint32_t scale : {1u, 3u}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    // r2 = 2 y, r3 = x * scale + r2, then eA.y gains r3.x. c2.y undoes the division by the
    // horizontal scale; y needs no such factor, because Draw fixes the vertical scale at 1. The
    // exported value is c2 too, whose x of 2.0 is the 0x40000000 looked for below.
    std::vector<ucode::Alu> alus = {
        Mad(2, false, position_y, C(2, "xxxx"), C(1, "xxxx")),
        Mad(3, false, position, C(2, "yyyy"), R(2)),
        Mad(32, true, R(3, "xxxx"), C(1), C(0)),
        ExportConstant(33, 2),
    };
    std::vector<std::uint32_t> memory(kStreamBaseDwords + 16, kFill);
    if (!Draw(alus,
              {{0, Stream(36, 0, 100)}, {1, {0, 1.0f, 0, 0}}, {2, {2.0f, float(scale), 0, 0}}},
              memory, scale, true)) {
      continue;
    }
    for (std::uint32_t pixel = 0; pixel < 4; ++pixel) {
      std::uint32_t x = pixel & 1;
      bool exports = x % scale == scale / 2;
      EXPECT_EQ(memory[kStreamBaseDwords + pixel], exports ? 0x40000000u : kFill)
          << "pixel " << pixel;
    }
  }
}

// The program is built here and not through Draw because it needs two export allocations with the
// kill between them. What the first stored must survive the kill, and what the second would store
// must not appear. All four pixels write the same value to the same word, so their order does not
// matter.
TEST_F(SpirvTranslatorMemExportPixel, ExportsBeforeAKillAndNeverAfter) {
  if (!runner_) {
    return;
  }
  // r0 is the first packed float constant, here c0 with stream 0. Its x has the bits 0x40000100, a
  // little above 2.0, so all four pixels are killed.
  ucode::Alu kill;
  kill.scalar_opcode = 38;  // kill_ne r0.x, 0: interpolator 0 is not 0
  kill.scalar_dest = 1;
  kill.scalar_mask = 0b0001;
  kill.src = {R(0), R(0), R(0, "x")};
  ucode::Alu second_address = StreamAddress(1);
  // Without the kill both streams are written.
  for (int variant = 0; variant < 3; ++variant) {
    bool demote = variant == 0;
    bool kills = variant < 2;
    SCOPED_TRACE(!kills ? "no kill" : demote ? "demotion" : "kill flag");
    SpirvCfProgram program;
    std::vector<std::uint32_t> memory(kStreamBaseDwords + 16, kFill);
    // eM0 of stream 0 is flushed by the kill; the second allocation's
    // stream 1 comes after it.
    std::vector<ucode::Alu> alus = {StreamAddress(0), ExportConstant(33, 2),
                                    kills ? kill : ucode::Alu()};
    program.Add(ucode::Alloc(3, 1));
    program.Exec({}, alus);
    program.Add(ucode::Alloc(3, 1));
    program.Exec({}, {second_address, ExportConstant(33, 2)});
    program.Add(ucode::Alloc(2, 1));
    program.Exec({.end = true}, {ExportRegister(0, 0)});
    SpirvFeatures features(&runner_->device());
    if (!demote) {
      features.demote_to_helper_invocation = false;
    }
    SpirvShaderTranslator translator(features, true, true, false);
    SpirvShaderTranslator::Modification key;
    key.pixel.interpolator_mask = 1;
    key.pixel.dynamic_register_count = 4;
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kPixel, program.program(), key.value);
    ASSERT_TRUE(shader.valid);
    ASSERT_EQ(shader.validation, "");
    AluCase alu_case;
    // Both streams share the base and differ in the index, 0 and 1, so they store to neighbouring
    // words and each can be checked on its own.
    alu_case.constants = {{0, Stream(36, 0, 100)},
                          {1, Stream(36, 1, 100)},
                          {2, {2.0f, 0, 0, 0}},
                          {kOneConstant, {1.0f, 1.0f, 1.0f, 1.0f}}};
    SystemConstants system = {};
    system.flags = SpirvShaderTranslator::sys_flag_alpha_test_function;
    SpirvShaderInputs inputs;
    inputs.system_constants.resize(sizeof(system));
    std::memcpy(inputs.system_constants.data(), &system, sizeof(system));
    inputs.float_constants =
        PackAluCaseConstants(alu_case, shader.shader->constant_register_map());
    inputs.float_constants.resize(std::max<std::size_t>(inputs.float_constants.size(), 16));
    inputs.shared_memory = memory;
    std::array<std::array<float, 4>, SpirvShaderRunner::kQuadPixels> colors;
    std::array<float, SpirvShaderRunner::kQuadPixels> depths;
    std::string error;
    ASSERT_TRUE(runner_->DrawQuad(shader.words, inputs, colors, depths, error,
                                  VK_FRONT_FACE_CLOCKWISE, VK_SAMPLE_COUNT_1_BIT,
                                  1u << SpirvShaderTranslator::GetSharedMemoryStorageBufferCountLog2(
                                           features.max_storage_buffer_range)))
        << error;
    EXPECT_EQ(inputs.shared_memory[kStreamBaseDwords], 0x40000000u) << "before the kill";
    EXPECT_EQ(inputs.shared_memory[kStreamBaseDwords + 1], kills ? kFill : 0x40000000u)
        << "after the kill";
  }
}

// Lines ANDing gl_VertexIndex (as a uint) with 3.
std::size_t HostVertexIndexAnd3(const std::string& disassembly) {
  // Follows the value by result id through the load, the bitcast to uint and the AND. One pass is
  // enough because each definition stands before its use. Example: %5 is loaded, %6 = OpBitcast
  // %uint %5 and %7 = OpBitwiseAnd %uint %6 %uint_3 count once; an AND of another value with 3
  // does not count. The $ in the last pattern keeps out longer names such as %uint_31.
  std::set<std::string> loads, casts;
  std::size_t count = 0;
  std::istringstream lines(disassembly);
  std::string line;
  std::smatch match;
  static const std::regex kLoad(R"((%\w+) = OpLoad %int %gl_VertexIndex)");
  static const std::regex kCast(R"((%\w+) = OpBitcast %uint (%\w+))");
  static const std::regex kAnd(R"(%\w+ = OpBitwiseAnd %uint (%\w+) %uint_3$)");
  while (std::getline(lines, line)) {
    if (std::regex_search(line, match, kLoad)) {
      loads.insert(match[1]);
    } else if (std::regex_search(line, match, kCast) && loads.count(match[2])) {
      casts.insert(match[1]);
    } else if (std::regex_search(line, match, kAnd) && casts.count(match[1])) {
      ++count;
    }
  }
  return count;
}

// The conditions are counted in the text, not run. Comparing the two translations leaves out the
// reads a shader makes for other reasons, so one more read means that the export has its condition
// and has it once.
TEST(SpirvTranslatorMemExportModule, StageConditionsInTheModule) {
  // The same shaders translated with and without the stores feature: the
  // difference is the export and its condition.
  SpirvCfProgram program;
  program.Add(ucode::Alloc(3, 1));
  program.Exec({.end = true}, {StreamAddress(0), ExportConstant(33, 1)});
  for (std::uint32_t version : {0x00010000u, 0x00010500u}) {
    SCOPED_TRACE(version);
    std::array<std::string, 2> pixel, point, rectangle;
    for (bool stores : {false, true}) {
      SpirvFeatures features(true);
      features.spirv_version = version;
      features.fragment_stores_and_atomics = stores;
      features.vertex_pipeline_stores_and_atomics = stores;
      SpirvShaderTranslator pixel_translator(features, true, false, false);
      SpirvShaderTranslator::Modification key;
      key.pixel.dynamic_register_count = 1;
      // Selects the per-sample depth output. The shader then runs for each sample, and without a
      // condition each of them would export.
      key.pixel.depth_stencil_mode = 2;
      SpirvTranslated pixel_shader = TranslateSpirv(pixel_translator, xenos::ShaderType::kPixel,
                                                    program.program(), key.value);
      EXPECT_TRUE(pixel_shader.valid);
      EXPECT_EQ(pixel_shader.validation, "");
      pixel[stores] = pixel_shader.disassembly;
      SpirvShaderTranslator point_translator(features, true, true, false);
      SpirvTranslated point_shader = TranslateSpirv(
          point_translator, xenos::ShaderType::kVertex, program.program(),
          SpirvVertexKey{.register_count = 1,
                         .host_type = Shader::HostVertexShaderType::kPointListAsTriangleStrip}
              .value());
      EXPECT_TRUE(point_shader.valid);
      EXPECT_EQ(point_shader.validation, "");
      point[stores] = point_shader.disassembly;
      SpirvShaderTranslator rectangle_translator(features, true, true, false);
      SpirvTranslated rectangle_shader = TranslateSpirv(
          rectangle_translator, xenos::ShaderType::kVertex, program.program(),
          SpirvVertexKey{.register_count = 1,
                         .host_type = Shader::HostVertexShaderType::kRectangleListAsTriangleStrip}
              .value());
      EXPECT_TRUE(rectangle_shader.valid);
      EXPECT_EQ(rectangle_shader.validation, "");
      rectangle[stores] = rectangle_shader.disassembly;
    }
    // Per-sample float24 depth: one more read of the sample index, for the
    // exporting sample (3 at 4x, 3 at 2x without native 2x attachments).
    EXPECT_EQ(CountSpirvLines(pixel[1], "OpLoad %int %gl_SampleID"),
              CountSpirvLines(pixel[0], "OpLoad %int %gl_SampleID") + 1);
    // Point and rectangle expansion: the host vertex index AND 3, compared
    // with 0.
    EXPECT_EQ(HostVertexIndexAnd3(point[1]), HostVertexIndexAnd3(point[0]) + 1);
    EXPECT_EQ(HostVertexIndexAnd3(rectangle[1]), HostVertexIndexAnd3(rectangle[0]) + 1);
  }
}

}  // namespace
}  // namespace qel::test
