// The lowering tool's containers and module: every row's container read by
// vkd3d, the vertex layout's semantics in the input signature, the register
// map's rewrite of the SPIR-V, the same bytes in two runs, and the modules
// the tool refuses (one CTest each), which must leave no output behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "qel_test/dxbc_tools.h"
#include "qel_test/host_process.h"
#include "qel_test/spirv_check.h"
#include "qel_test/temp_dir.h"
#include "spirv_to_dxbc/module.h"
#include "spirv_to_dxbc/spirv_to_dxbc.h"

#include "ArraysStructs_ps.h"
#include "BitOps_ps.h"
#include "CompareSelect_ps.h"
#include "ConstantLayout_ps.h"
#include "Conversions_ps.h"
#include "Defines_ps.h"
#include "Derivatives_ps.h"
#include "Discard_ps.h"
#include "EarlyReturn_ps.h"
#include "FloatAlu_ps.h"
#include "ForBreakContinue_ps.h"
#include "Ids_cs.h"
#include "IfElse_ps.h"
#include "IntAlu_ps.h"
#include "IntegerAlu_cs.h"
#include "LoadGatherDimensions_ps.h"
#include "LoadModifyStore_cs.h"
#include "Matrices_ps.h"
#include "PhiSwap_ps.h"
#include "PlainAndMultisampled_ps.h"
#include "SampleCmp_ps.h"
#include "SampleLevelBias_ps.h"
#include "Sample_ps.h"
#include "Scalars_ps.h"
#include "Structured_ps.h"
#include "SwitchDefault_ps.h"
#include "SwitchInLoop_ps.h"
#include "UintAlu_ps.h"
#include "While_ps.h"
#include "draw_vs.h"
#include "vertex_layout_vs.h"

namespace {

namespace s2d = qel::tools::spirv_to_dxbc;
using qel::test::TempDir;
using Words = std::span<const std::uint32_t>;

// Rounds down to whole words, so 10 bytes give 2 words and the last two bytes are dropped. The
// copy avoids reading the string's storage through a pointer of another type.
std::vector<std::uint32_t> ToWords(const std::string& bytes) {
  std::vector<std::uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// The words in host byte order, the inverse of ToWords for whole words.
std::string ToBytes(Words words) {
  return std::string(reinterpret_cast<const char*>(words.data()), words.size_bytes());
}

// HLSL compiled as the build compiles it: glslang, then spirv-opt's
// legalisation; unless `legalize` is false, which also keeps glslang from
// legalising (-Od). Empty when a tool failed.
std::vector<std::uint32_t> CompileHlsl(const TempDir& dir, const std::string& source,
                                       const std::string& entry, const std::string& stage,
                                       bool legalize = true) {
  // The file names are fixed, so a second call with the same directory overwrites the first one's
  // files.
  dir.WriteFile("shader.hlsl", source);
  std::vector<std::string> args = {"-D",
                                   "-V",
                                   "--quiet",
                                   "--target-env",
                                   "vulkan1.1",
                                   "-e",
                                   entry,
                                   "-S",
                                   stage,
                                   "-fhlsl_functionality1",
                                   "-o",
                                   (dir / "shader.spv").string(),
                                   (dir / "shader.hlsl").string()};
  if (!legalize) args.insert(args.begin(), "-Od");
  qel::test::ProcessResult compiled =
      qel::test::RunProcess(qel::test::FindExecutable("glslangValidator"), args);
  // An ASSERT cannot be used in a function that returns a value. The failure is recorded here and
  // the empty result lets the caller stop.
  EXPECT_EQ(compiled.exit_code, 0) << compiled.output;
  if (compiled.exit_code != 0) return {};
  // Skipping spirv-opt keeps function calls in the module, which the FunctionCallLeft refusal
  // depends on.
  if (!legalize) return ToWords(TempDir::ReadFile(dir / "shader.spv"));
  qel::test::ProcessResult legal = qel::test::RunProcess(
      qel::test::FindExecutable("spirv-opt"),
      {"--legalize-hlsl", (dir / "shader.spv").string(), "-o", (dir / "legal.spv").string()});
  EXPECT_EQ(legal.exit_code, 0) << legal.output;
  if (legal.exit_code != 0) return {};
  return ToWords(TempDir::ReadFile(dir / "legal.spv"));
}

// Runs the built tool as a process of its own, so the tests see its exit code, its messages and
// the files it leaves, unlike those that call s2d::LowerShader directly.
qel::test::ProcessResult RunTool(const std::vector<std::string>& args) {
  return qel::test::RunProcess(QEL_SPIRV_TO_DXBC_TOOL, args);
}

struct Container {
  const char* name;
  Words spirv;
  Words dxbc;
};
// The name serves twice: as text for the failure trace and as the prefix of the two arrays, so the
// matching header must be included.
#define QEL_CONTAINER(name) \
  Container { #name, Words(name##_spirv), Words(name##_dxbc) }

// Needs no device: the DXBC is converted back to SPIR-V and checked, and the SPIR-V stored beside
// it goes through the validator, where an empty string means no complaint.
TEST(SpirvToDxbc, EveryRowConvertsToValidSpirvOnBothSides) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  const Container rows[] = {
      QEL_CONTAINER(ArraysStructs_ps),
      QEL_CONTAINER(BitOps_ps),
      QEL_CONTAINER(CompareSelect_ps),
      QEL_CONTAINER(ConstantLayout_ps),
      QEL_CONTAINER(Defines_ps),
      QEL_CONTAINER(Conversions_ps),
      QEL_CONTAINER(Derivatives_ps),
      QEL_CONTAINER(Discard_ps),
      QEL_CONTAINER(EarlyReturn_ps),
      QEL_CONTAINER(FloatAlu_ps),
      QEL_CONTAINER(ForBreakContinue_ps),
      QEL_CONTAINER(Ids_cs),
      QEL_CONTAINER(IfElse_ps),
      QEL_CONTAINER(IntAlu_ps),
      QEL_CONTAINER(IntegerAlu_cs),
      QEL_CONTAINER(LoadGatherDimensions_ps),
      QEL_CONTAINER(LoadModifyStore_cs),
      QEL_CONTAINER(Matrices_ps),
      QEL_CONTAINER(PhiSwap_ps),
      QEL_CONTAINER(PlainAndMultisampled_ps),
      QEL_CONTAINER(Sample_ps),
      QEL_CONTAINER(SampleCmp_ps),
      QEL_CONTAINER(SampleLevelBias_ps),
      QEL_CONTAINER(Scalars_ps),
      QEL_CONTAINER(Structured_ps),
      QEL_CONTAINER(SwitchDefault_ps),
      QEL_CONTAINER(SwitchInLoop_ps),
      QEL_CONTAINER(UintAlu_ps),
      QEL_CONTAINER(While_ps),
      QEL_CONTAINER(draw_vs),
      QEL_CONTAINER(vertex_layout_vs),
  };
  for (const Container& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(qel::test::DxbcConvertsToValidSpirv(row.dxbc));
    EXPECT_EQ(
        qel::test::ValidateSpirv(std::vector<std::uint32_t>(row.spirv.begin(), row.spirv.end())),
        "");
  }
}

TEST(SpirvToDxbc, InputSignatureCarriesTheSceneVertexLayout) {
  std::vector<qel::test::DxbcScannedSignatureElement> elements;
  ASSERT_TRUE(qel::test::ParseDxbcInputSignature(Words(vertex_layout_vs_dxbc), elements));
  struct Expected {
    const char* name;
    std::uint32_t index;
    std::uint32_t component_type;  // 1 uint, 3 float
    // One bit per component from x up, so 0b0111 is a float3 and 0b0011 a float2.
    std::uint32_t mask;
  };
  const Expected expected[] = {
      {"POSITION", 0, 3, 0b0111}, {"TEXCOORD", 0, 3, 0b0011},    {"TEXCOORD", 1, 3, 0b0011},
      {"TEXCOORD", 2, 3, 0b1111}, {"BLENDWEIGHT", 0, 3, 0b1111}, {"BLENDINDICES", 0, 1, 0b1111},
      {"NORMAL", 0, 3, 0b0111},
  };
  // Must hold before the loop, which indexes `expected` by the position in `elements`.
  ASSERT_EQ(elements.size(), std::size(expected));
  for (std::size_t i = 0; i < elements.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(elements[i].semantic_name, expected[i].name);
    EXPECT_EQ(elements[i].semantic_index, expected[i].index);
    // Zero is D3D's value for an element with no system meaning, which is what an ordinary vertex
    // attribute has.
    EXPECT_EQ(elements[i].sysval_semantic, 0u);
    EXPECT_EQ(elements[i].component_type, expected[i].component_type);
    // Registers follow the order of the table with no gaps: BLENDINDICES, the sixth entry, is in
    // register 5.
    EXPECT_EQ(elements[i].register_index, i);
    EXPECT_EQ(elements[i].mask, expected[i].mask);
  }
}

// The main function uses all eight resources, so none can be dropped as unused before the remap.
// They cover the four register classes, and one buffer is in space 1.
constexpr char kResourceShader[] = R"(
cbuffer Constants : register(b2) { float4 scale; };
cbuffer Other : register(b0, space1) { float4 bias; };
Texture2D<float4> color : register(t3);
Texture2D<float> depth : register(t1);
StructuredBuffer<float4> table : register(t0);
RWByteAddressBuffer log : register(u2);
SamplerState linear_sampler : register(s4);
SamplerComparisonState compare : register(s0);
float4 main(float4 position : SV_Position, float2 uv : TEXCOORD0) : SV_Target {
  log.Store(uint(position.x) * 4, 1);
  return color.Sample(linear_sampler, uv) * scale + bias + table[uint(position.y)] +
         depth.SampleCmp(compare, uv, 0.5);
}
)";

// Three fields after the register mean that a space is given, two mean space 0. No resource keeps
// its own space and register number as set and binding, so one that was left unmapped would show.
// The blank first line and the comments exercise the parser too.
constexpr char kResourceMap[] = R"(
# register [space] set binding
b2 1 3
b0 1 4 0   # b0 in space 1
t3 2 0
t1 2 1
t0 0 5
u2 0 6
s4 2 7
s0 2 8
)";

TEST(SpirvToDxbc, RemapChangesOnlyDescriptorSetAndBinding) {
  TempDir dir;
  const std::vector<std::uint32_t> module = CompileHlsl(dir, kResourceShader, "main", "frag");
  ASSERT_FALSE(module.empty());
  const s2d::RegisterMap map = s2d::ParseRegisterMap(kResourceMap);
  const s2d::LoweredShader shader = s2d::LowerShader(module, "main", &map);
  // The remap replaces operands in place, and equal lengths let the loop below compare the modules
  // word by word.
  ASSERT_EQ(shader.spirv.size(), module.size());
  EXPECT_EQ(qel::test::ValidateSpirv(shader.spirv), "");

  // Every word that changed is a DescriptorSet or Binding operand.
  const s2d::Module input(module);
  std::vector<bool> descriptor_operand(module.size(), false);
  for (const s2d::Instruction& in : input.instructions()) {
    // The operands are the target, the decoration and its value. Decorations without a value have
    // fewer than three and must not be read at the third.
    if (in.opcode != spv::Op::OpDecorate || in.operand_count() < 3) continue;
    auto decoration = spv::Decoration(in.Operand(1));
    if (decoration == spv::Decoration::DescriptorSet || decoration == spv::Decoration::Binding) {
      // Turns the operand's address into its index in the module. This works because the
      // instruction's words lie in the same storage as input.words().
      descriptor_operand[size_t(&in.words[in.first_operand + 2] - input.words().data())] = true;
    }
  }
  // Only changes are tested against the marks, so a descriptor operand that keeps its old value is
  // no failure here. The lookup in the map below covers that.
  for (std::size_t i = 0; i < module.size(); ++i) {
    if (module[i] != shader.spirv[i]) {
      EXPECT_TRUE(descriptor_operand[i]) << "word " << i << " changed";
    }
  }
  // And each resource now sits where the map says.
  const s2d::Module output(shader.spirv);
  // Collected from the input, whose decorations still give the HLSL registers. Result ids are not
  // touched by the remap, so the same id finds the new decorations in `output`.
  const std::vector<s2d::ResourceVariable> before = s2d::CollectResources(input);
  ASSERT_EQ(before.size(), 8u);
  for (const s2d::ResourceVariable& resource : before) {
    SCOPED_TRACE(resource.reg.ToString());
    const s2d::Decorations& moved = output.GetDecorations(resource.variable->result);
    // Stops the test before map.at, which would throw for a register that the map does not have.
    ASSERT_TRUE(map.count(resource.reg));
    EXPECT_EQ(moved.descriptor_set, map.at(resource.reg).set);
    EXPECT_EQ(moved.binding, map.at(resource.reg).binding);
  }
  // The DXBC keeps glslang's registers.
  std::vector<qel::test::DxbcScannedDescriptor> descriptors;
  ASSERT_TRUE(qel::test::ScanDxbcDescriptors(shader.dxbc, descriptors));
  std::vector<std::string> registers;
  for (const auto& d : descriptors) {
    // Indexed by the descriptor type, in the order shader resource, unordered access, constant
    // buffer, sampler. Type 2 with register 0 in space 1 becomes "b0 space 1".
    const char* classes = "tubs";
    registers.push_back(classes[d.type] + std::to_string(d.register_index) + " space " +
                        std::to_string(d.register_space));
  }
  // Sorting makes the comparison independent of the order in which the scan reports descriptors,
  // so the expected list must be in sorted order as well.
  std::sort(registers.begin(), registers.end());
  EXPECT_EQ(registers,
            (std::vector<std::string>{"b0 space 1", "b2 space 0", "s0 space 0", "s4 space 0",
                                      "t0 space 0", "t1 space 0", "t3 space 0", "u2 space 0"}));
}

// Two separate processes are used so that output depending on addresses or other state of one run
// could differ and be noticed.
TEST(SpirvToDxbc, SameModuleLowersToTheSameBytesInTwoRuns) {
  TempDir dir;
  const std::string module = ToBytes(Words(While_ps_spirv));
  dir.WriteFile("module.spv", module);
  std::string outputs[2];
  for (int run = 0; run < 2; ++run) {
    std::string name = "run" + std::to_string(run) + ".dxbc";
    qel::test::ProcessResult result = RunTool(
        {"--entry", "main", "--dxbc", (dir / name).string(), (dir / "module.spv").string()});
    ASSERT_EQ(result.exit_code, 0) << result.output;
    outputs[run] = TempDir::ReadFile(dir / name);
  }
  // Two empty files would be equal as well.
  EXPECT_FALSE(outputs[0].empty());
  EXPECT_EQ(outputs[0], outputs[1]);
  // And what the build made from the same source.
  EXPECT_EQ(outputs[0], ToBytes(Words(While_ps_dxbc)));
}

// A module the tool must refuse: how it is made and what the tool says.
struct Refusal {
  const char* name;
  // The module's source, compiled with or without legalisation; empty for
  // `bytes` given as they are.
  const char* hlsl;
  // Has no effect when `hlsl` is empty.
  bool legalize;
  std::string bytes;
  const char* map;
  // The text expected right after the tool's prefix with the source and entry names. More output
  // may follow it.
  const char* message;
};

// Makes gtest print the row's name instead of the raw bytes of the struct. It is found through the
// type of its argument, so it has to stay in the namespace of Refusal.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

class SpirvToDxbcRefuses : public ::testing::TestWithParam<Refusal> {};

// Prepares the module from source or bytes, asks the tool for each kind of output at once, and
// then checks the exit code, the message and that none of the files exist.
TEST_P(SpirvToDxbcRefuses, WithTheReasonAndNoOutput) {
  const Refusal& refusal = GetParam();
  TempDir dir;
  std::string module = refusal.bytes;
  if (refusal.hlsl[0]) {
    module = ToBytes(CompileHlsl(dir, refusal.hlsl, "main", "frag", refusal.legalize));
    ASSERT_FALSE(module.empty());
  }
  dir.WriteFile("module.spv", module);
  // The message must name the file given by --source, not the module.spv that is actually read.
  std::vector<std::string> args = {"--entry",    "main",
                                   "--source",   "shaders/refused.hlsl",
                                   "--dxbc",     (dir / "out.dxbc").string(),
                                   "--spirv",    (dir / "out.spv").string(),
                                   "--header",   (dir / "out.h").string(),
                                   "--variable", "refused"};
  if (refusal.map[0]) {
    dir.WriteFile("registers.map", refusal.map);
    args.insert(args.end(), {"--map", (dir / "registers.map").string()});
  }
  args.push_back((dir / "module.spv").string());
  qel::test::ProcessResult result = RunTool(args);
  // A tool that crashed would normally end with another code, so this also tells a refusal from a
  // crash.
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.output.find(std::string("spirv-to-dxbc: shaders/refused.hlsl:main: ") +
                               refusal.message),
            std::string::npos)
      << result.output;
  // The .partial name covers output that was begun under a temporary name and not removed.
  for (const char* output : {"out.dxbc", "out.spv", "out.h", "out.dxbc.partial"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / output)) << output;
  }
}

// Half the module, rounded down to whole words: 1004 bytes would give 502 and then 500. The cut
// thus leaves a length divisible by four, and the refusal comes from the missing words.
std::string TruncatedModule() {
  std::string bytes = ToBytes(Words(IfElse_ps_spirv));
  return bytes.substr(0, bytes.size() / 2 / 4 * 4);
}

// Each row becomes a test named by the function at the end, so a name must be unique and made of
// letters, digits or underscores. Several rows depend on their map: the one for
// RegisterMissingFromTheMap lists s0 and leaves out t7, while an empty map means that --map is not
// passed.
INSTANTIATE_TEST_SUITE_P(
    Modules, SpirvToDxbcRefuses,
    ::testing::Values(
        Refusal{
            "Double",
            "cbuffer C : register(b0) { float4 v; };\n"
            "float4 main() : SV_Target { double d = v.x; return float4(float(d * 3.0), 0, 0, 1); }",
            true, "", "", "unsupported OpTypeFloat 64"},
        Refusal{"ImageQueryLevels",
                "Texture2D<float4> t : register(t0);\n"
                "float4 main() : SV_Target { uint w, h, levels; t.GetDimensions(0, w, h, levels);"
                " return float4(w, h, levels, 1); }",
                true, "", "t0 0 0\n", "unsupported OpImageQueryLevels"},
        Refusal{"FunctionCallLeft",
                "float4 Twice(float4 x) { return x * 2; }\n"
                "float4 main(float4 p : SV_Position) : SV_Target { return Twice(p); }",
                false, "", "", "unsupported OpFunctionCall"},
        Refusal{"RegisterMissingFromTheMap",
                "Texture2D<float4> t : register(t7);\nSamplerState s : register(s0);\n"
                "float4 main(float2 uv : TEXCOORD0) : SV_Target { return t.Sample(s, uv); }",
                true, "", "s0 0 0\n", "register t7 (t) is not in the map"},
        Refusal{"TruncatedModule", "", false, TruncatedModule(), "", "truncated module"},
        Refusal{"ForeignModule", "", false, ToBytes(Words(IfElse_ps_dxbc)), "",
                "not a SPIR-V module"}),
    [](const ::testing::TestParamInfo<Refusal>& row) { return std::string(row.param.name); });

// Every prefix of a module and every single-word corruption of it is either
// lowered or refused with a LoweringError: never read out of bounds (the
// sanitizer presets check) and never ended by anything else.
TEST(SpirvToDxbc, CutAndCorruptedModulesAreRefusedCleanly) {
  const std::vector<std::uint32_t> module(std::begin(SwitchDefault_ps_spirv),
                                          std::end(SwitchDefault_ps_spirv));
  // True if the words lowered, false if they were refused. Another kind of exception passes
  // through and fails the test.
  auto lower = [](std::vector<std::uint32_t> words) {
    try {
      s2d::LowerShader(std::move(words), "main", nullptr);
      return true;
    } catch (const s2d::LoweringError&) {
      return false;
    }
  };
  // The intact module must lower first, or the refusals below would prove nothing about the cuts.
  ASSERT_TRUE(lower(module));
  std::size_t refused = 0;
  // Starts with the empty module and stops one word short of the full one. A module of 400 words
  // gives 400 prefixes, and the count matches only if each of them was refused.
  for (std::size_t length = 0; length < module.size(); ++length) {
    refused += !lower(std::vector<std::uint32_t>(module.begin(), module.begin() + length));
  }
  EXPECT_EQ(refused, module.size()) << "a prefix of a module lowered";
  // The first five words are the SPIR-V header, so corruption starts at the first instruction.
  for (std::size_t i = 5; i < module.size(); ++i) {
    // The last pattern flips the lowest bit of the upper half, which in an instruction's first
    // word is its length: 0x0004003B, four words long, becomes 0x0005003B with five, and the next
    // instruction is then read from the wrong place.
    for (std::uint32_t pattern : {0u, 1u, 0xFFFFFFFFu, module[i] ^ 0x10000u}) {
      std::vector<std::uint32_t> corrupted = module;
      corrupted[i] = pattern;
      // The result is ignored on purpose, because a changed word can still leave a module that
      // lowers. The test is that nothing but a LoweringError comes out.
      lower(std::move(corrupted));
    }
  }
}

}  // namespace
