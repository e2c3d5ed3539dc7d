// The translator's render-target number formats (7e3, 20e4) and its
// piecewise-linear gamma, each wrapped in a compute module that converts
// guest memory words in place on lavapipe: whole code sweeps against the
// CPU conversions, the documented values, and gamma against a single
// precision reference of the curve's steps.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <glslang/SPIRV/GLSL.std.450.h>

#include "graphics/spirv/builder.h"
#include "graphics/spirv/shader_translator.h"
#include "qel/graphics/xenos.h"
#include "qel_test/spirv_check.h"
#include "qel_test/spirv_shader_runner.h"
#include "qel_test/vulkan_environment.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using graphics::SpirvBuilder;
using graphics::SpirvShaderTranslator;

// WordsModule declares this as the work group size in x and Run divides the buffer by it. The two
// must agree: a larger value in Run would leave words unconverted, and a smaller one would send
// invocations past the end of the buffer.
constexpr std::uint32_t kLocalSize = 64;

// Emits the conversion of `count` words (uint ids) into as many uint ids.
using WordsBody = std::function<std::vector<spv::Id>(SpirvBuilder& b, spv::Id glsl,
                                                     const std::vector<spv::Id>& words)>;

// A compute module in which each invocation replaces `words_per_invocation`
// consecutive guest memory words with what `body` makes of them. The
// validator must accept it.
std::vector<std::uint32_t> WordsModule(std::uint32_t words_per_invocation, const WordsBody& body,
                                       std::string* disassembly = nullptr) {
  // SPIR-V 1.3 has the StorageBuffer storage class in core, so the buffer below needs no extension
  // and is decorated Block.
  SpirvBuilder b(0x00010300);
  b.addCapability(spv::CapabilityShader);
  b.setMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
  spv::Id glsl = b.import("GLSL.std.450");
  spv::Id type_uint = b.makeUintType(32);
  spv::Id type_words = b.makeRuntimeArray(type_uint);
  // The stride of 4 packs the uints tightly, so array element i is guest word i of the buffer that
  // the runner uploads.
  b.addDecoration(type_words, spv::DecorationArrayStride, 4);
  spv::Id type_block = b.makeStructType({type_words}, "Words");
  b.addMemberDecoration(type_block, 0, spv::DecorationOffset, 0);
  b.addDecoration(type_block, spv::DecorationBlock);
  spv::Id buffer =
      b.createVariable(spv::NoPrecision, spv::StorageClassStorageBuffer, type_block, "words");
  b.addDecoration(buffer, spv::DecorationDescriptorSet, 0);
  b.addDecoration(buffer, spv::DecorationBinding, 0);
  spv::Id invocation = b.createVariable(spv::NoPrecision, spv::StorageClassInput,
                                        b.makeVectorType(type_uint, 3), "invocation");
  b.addDecoration(invocation, spv::DecorationBuiltIn, spv::BuiltInGlobalInvocationId);

  spv::Block* entry;
  spv::Function* function =
      b.makeFunctionEntry(spv::NoPrecision, b.makeVoidType(), "main", {}, {}, {}, &entry);
  // Each invocation owns its own run of words: with 4 words per invocation, invocation 3 starts at
  // 12 and handles 12 to 15. The runs don't overlap, so converting in place needs no barriers or
  // atomics.
  spv::Id first = b.createBinOp(
      spv::OpIMul, type_uint,
      b.createCompositeExtract(b.createLoad(invocation, spv::NoPrecision), type_uint, 0),
      b.makeUintConstant(words_per_invocation));
  std::vector<spv::Id> pointers, words;
  for (std::uint32_t i = 0; i < words_per_invocation; ++i) {
    spv::Id index = b.createBinOp(spv::OpIAdd, type_uint, first, b.makeUintConstant(i));
    pointers.push_back(
        b.createAccessChain(spv::StorageClassStorageBuffer, buffer, {b.makeIntConstant(0), index}));
    words.push_back(b.createLoad(pointers.back(), spv::NoPrecision));
  }
  // The loads are emitted above and the stores below, so a body that combines several words, such
  // as a gamma vector, sees them as they were before any result is written.
  std::vector<spv::Id> results = body(b, glsl, words);
  // A wrong count fails the test without stopping it, because a fatal assertion can't be used in a
  // function that returns a value. The loop below is therefore bounded by both sizes.
  EXPECT_EQ(results.size(), words.size());
  for (std::size_t i = 0; i < results.size() && i < pointers.size(); ++i) {
    b.createStore(results[i], pointers[i]);
  }
  b.makeReturn(true);
  spv::Instruction* entry_point = b.addEntryPoint(spv::ExecutionModelGLCompute, function, "main");
  // The entry point interface has to list the Input variable. Before SPIR-V 1.4 it lists just
  // Input and Output variables, which is why the storage buffer isn't added.
  entry_point->addIdOperand(invocation);
  b.addExecutionMode(function, spv::ExecutionModeLocalSize, kLocalSize, 1, 1);
  std::vector<unsigned int> raw;
  b.dump(raw);
  std::vector<std::uint32_t> module(raw.begin(), raw.end());
  // An empty string from the validator means that it accepted the module. A rejection is recorded
  // as a failure, but the module is still returned.
  EXPECT_EQ(ValidateSpirv(module), "");
  if (disassembly) {
    *disassembly = DisassembleSpirv(module);
  }
  return module;
}

// The same conversion of every word.
WordsBody EachWord(std::function<spv::Id(SpirvBuilder&, spv::Id, spv::Id)> convert) {
  // The converter is captured by value, since the returned body outlives this call and runs later,
  // when WordsModule builds the module.
  return [convert](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& words) {
    std::vector<spv::Id> results;
    for (spv::Id word : words) {
      results.push_back(convert(b, glsl, word));
    }
    return results;
  };
}

// Reinterprets the 32 bits without changing them. A numeric conversion here would turn the word
// 0x3F800000 into about 1.07e9 instead of 1.0.
spv::Id AsFloat(SpirvBuilder& b, spv::Id word) {
  return b.createUnaryOp(spv::OpBitcast, b.makeFloatType(32), word);
}
spv::Id AsUint(SpirvBuilder& b, spv::Id value) {
  return b.createUnaryOp(spv::OpBitcast, b.makeUintType(32), value);
}

// Comparing bits is stricter than comparing floats: it tells -0.0 from +0.0 and lets a NaN pattern
// be compared at all.
std::uint32_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Owns the shader runner for one test. Tests call Run with a body and their input words, and check
// the size of the result before indexing it, because Run returns an empty vector when there is no
// runner.
class SpirvFloatEncodings : public VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    runner_ = SpirvShaderRunner::Create();
  }
  void TearDown() override {
    // The runner goes before the base class tears down, the reverse of the order in SetUp.
    runner_.reset();
    VulkanTest::TearDown();
  }

  // The words after one dispatch of the module over them (padded to whole
  // work groups).
  std::vector<std::uint32_t> Run(std::uint32_t words_per_invocation, const WordsBody& body,
                                 std::vector<std::uint32_t> words) {
    if (!runner_) {
      return {};
    }
    // The count is taken before the words are moved away. It is needed again at the end to cut off
    // the padding.
    std::size_t count = words.size();
    std::uint32_t group_words = kLocalSize * words_per_invocation;
    SpirvShaderInputs inputs;
    inputs.shared_memory = std::move(words);
    // Rounds up to whole work groups, filling with zeros. For example, 17 words at 1 per
    // invocation become 64, and 1300 words at 4 per invocation become 1536, which is 6 groups of
    // 256. The padding is converted too, and then dropped by the last resize.
    inputs.shared_memory.resize((count + group_words - 1) / group_words * group_words);
    std::string error;
    EXPECT_TRUE(runner_->Dispatch(WordsModule(words_per_invocation, body), 1, inputs,
                                  std::uint32_t(inputs.shared_memory.size() / group_words), error))
        << error;
    inputs.shared_memory.resize(count);
    return inputs.shared_memory;
  }

  std::unique_ptr<SpirvShaderRunner> runner_;
};

// Marks a code whose conversions disagree with each other.
constexpr std::uint32_t kMismatch = 0xFFFFFFFFu;

// Sweeps the whole 10-bit code space. The shader checks that its own forms agree and folds the
// outcome into one word per code, so that the CPU side needs a single comparison to cover the
// round trip, the two result types and the CPU conversion.
TEST_F(SpirvFloatEncodings, Every7e3CodeDecodesAndReencodesToItself) {
  std::vector<std::uint32_t> codes(1024);
  for (std::uint32_t i = 0; i < 1024; ++i) {
    codes[i] = i;
  }
  // The decoded bits when re-encoding gives the code back and the uint
  // form gives the same bits as the float one.
  WordsBody body = EachWord([](SpirvBuilder& b, spv::Id glsl, spv::Id code) {
    spv::Id as_float = SpirvShaderTranslator::Float7e3To32(b, code, 0, false, glsl);
    spv::Id as_uint = SpirvShaderTranslator::Float7e3To32(b, code, 0, true, glsl);
    spv::Id bool_type = b.makeBoolType();
    // The pre-clamped encoder gets the float and the unclamped one the uint, so both encoders and
    // both operand types are exercised. A decoded code is already in range, so clamping must not
    // alter it.
    spv::Id same = b.createBinOp(
        spv::OpLogicalAnd, bool_type,
        b.createBinOp(spv::OpIEqual, bool_type,
                      SpirvShaderTranslator::PreClampedFloat32To7e3(b, as_float, glsl), code),
        b.createBinOp(spv::OpIEqual, bool_type,
                      SpirvShaderTranslator::UnclampedFloat32To7e3(b, as_uint, glsl), code));
    same = b.createBinOp(spv::OpLogicalAnd, bool_type, same,
                         b.createBinOp(spv::OpIEqual, bool_type, AsUint(b, as_float), as_uint));
    // The mismatch marker is a NaN pattern, which no finite decoded value has, so a code that
    // fails in the shader also fails the comparison with the CPU value.
    return b.createTriOp(spv::OpSelect, b.makeUintType(32), same, as_uint,
                         b.makeUintConstant(kMismatch));
  });
  std::vector<std::uint32_t> out = Run(1, body, codes);
  ASSERT_EQ(out.size(), codes.size());
  std::uint32_t wrong = 0;
  for (std::uint32_t code = 0; code < 1024; ++code) {
    // The counter is incremented for each mismatch, since the left side is tested first, but just
    // the first 8 are printed. The total is checked after the loop.
    if (out[code] != Bits(xenos::Float7e3To32(code)) && wrong++ < 8) {
      ADD_FAILURE() << "code 0x" << std::hex << code << ": 0x" << out[code];
    }
  }
  EXPECT_EQ(wrong, 0u);
  // Fixed values guard against the shader and the CPU being wrong in the same way. With 3 exponent
  // bits biased by 3 and 7 mantissa bits, 0x180 is exponent 3 and mantissa 0, or 1.0; 0x3FF is 16
  // * (1 + 127/128) = 31.875; 0x001 is denormal, 2^-2 / 128 = 2^-9.
  EXPECT_EQ(out[0], 0u);
  EXPECT_EQ(out[0x180], 0x3F800000u);
  EXPECT_EQ(out[0x3FF], Bits(31.875f));
  EXPECT_EQ(out[0x001], Bits(std::ldexp(1.0f, -9)));
}

TEST_F(SpirvFloatEncodings, A7e3FieldAtOffset10IgnoresTheOtherBits) {
  std::vector<std::uint32_t> words;
  std::vector<std::uint32_t> codes = {0x000, 0x001, 0x040, 0x180, 0x3FF, 0x2AB};
  for (std::uint32_t code : codes) {
    // The mask sets bits 0 to 9 and 20 to 31, which is everything outside the field at 10 to 19.
    // Each code goes in once with ones around it and once with zeros, so results 2i and 2i + 1
    // must be equal.
    words.push_back((code << 10) | 0xFFF003FFu);
    words.push_back(code << 10);
  }
  std::vector<std::uint32_t> out =
      Run(1, EachWord([](SpirvBuilder& b, spv::Id glsl, spv::Id word) {
            return AsUint(b, SpirvShaderTranslator::Float7e3To32(b, word, 10, false, glsl));
          }),
          words);
  ASSERT_EQ(out.size(), words.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    SCOPED_TRACE(codes[i]);
    EXPECT_EQ(out[2 * i], Bits(xenos::Float7e3To32(codes[i])));
    EXPECT_EQ(out[2 * i + 1], Bits(xenos::Float7e3To32(codes[i])));
  }
}

TEST_F(SpirvFloatEncodings, Float32To7e3) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  // Negative values and NaN give 0, and values above 31.875 give 0x3FF. Ties go to the even code:
  // the step above 1.0 is 2^-7, so 1 + 2^-8 is half a step and stays at 0x180, while 1 + 3 * 2^-8
  // is one and a half steps and becomes 0x182. Denormals follow the same rule: 2^-10 gives 0 and 3
  // * 2^-10 gives 2.
  struct Case {
    float value;
    std::uint32_t code;
  } cases[] = {{0.0f, 0x000},
               {-1.0f, 0x000},
               {kNaN, 0x000},
               {-0.0f, 0x000},
               {1.0f, 0x180},
               {0.5f, 0x100},
               {0.25f, 0x080},
               {0.125f, 0x040},
               {std::ldexp(1.0f, -9), 0x001},
               {std::ldexp(1.0f, -10), 0x000},
               {std::ldexp(3.0f, -10), 0x002},
               {1.0f + std::ldexp(1.0f, -8), 0x180},
               {1.0f + std::ldexp(3.0f, -8), 0x182},
               {16.0f, 0x380},
               {31.875f, 0x3FF},
               {100.0f, 0x3FF},
               {std::numeric_limits<float>::infinity(), 0x3FF}};
  std::vector<std::uint32_t> words;
  for (const Case& c : cases) {
    words.push_back(Bits(c.value));
  }
  // From the float's bits (a uint) and from the float itself.
  std::vector<std::uint32_t> from_bits =
      Run(1, EachWord([](SpirvBuilder& b, spv::Id glsl, spv::Id word) {
            return SpirvShaderTranslator::UnclampedFloat32To7e3(b, word, glsl);
          }),
          words);
  // This repeats the conversion with a float operand. The encoder accepts either type, and the
  // same bits must give the same code.
  std::vector<std::uint32_t> from_float =
      Run(1, EachWord([](SpirvBuilder& b, spv::Id glsl, spv::Id word) {
            return SpirvShaderTranslator::UnclampedFloat32To7e3(b, AsFloat(b, word), glsl);
          }),
          words);
  ASSERT_EQ(from_bits.size(), words.size());
  ASSERT_EQ(from_float.size(), words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    SCOPED_TRACE(cases[i].value);
    EXPECT_EQ(from_bits[i], cases[i].code);
    EXPECT_EQ(from_float[i], cases[i].code);
  }
}

TEST_F(SpirvFloatEncodings, Every20e4CodeDecodesAndReencodesToItself) {
  // The format has 4 exponent and 20 mantissa bits, so the sweep takes 2^24 words, or 64 MiB.
  constexpr std::uint32_t kCodes = 1u << 24;
  std::vector<std::uint32_t> codes(kCodes);
  for (std::uint32_t i = 0; i < kCodes; ++i) {
    codes[i] = i;
  }
  WordsBody body = EachWord([](SpirvBuilder& b, spv::Id glsl, spv::Id code) {
    spv::Id as_float = SpirvShaderTranslator::Depth20e4To32(b, code, 0, false, false, glsl);
    spv::Id as_uint = SpirvShaderTranslator::Depth20e4To32(b, code, 0, false, true, glsl);
    spv::Id bool_type = b.makeBoolType();
    auto equal = [&](spv::Id x, spv::Id y) { return b.createBinOp(spv::OpIEqual, bool_type, x, y); };
    auto both = [&](spv::Id x, spv::Id y) {
      return b.createBinOp(spv::OpLogicalAnd, bool_type, x, y);
    };
    // The float form is re-encoded with rounding and the uint form with truncation. A decoded code
    // has no bits below the 20-bit mantissa, so both modes must return it unchanged.
    spv::Id same = both(
        equal(SpirvShaderTranslator::PreClampedDepthTo20e4(b, as_float, true, false, glsl), code),
        equal(SpirvShaderTranslator::PreClampedDepthTo20e4(b, as_uint, false, false, glsl), code));
    same = both(same, equal(AsUint(b, as_float), as_uint));
    return b.createTriOp(spv::OpSelect, b.makeUintType(32), same, as_uint,
                         b.makeUintConstant(kMismatch));
  });
  // Eight words per invocation make 2^24 / (64 * 8) = 32768 work groups, which is within the 65535
  // per dimension that Vulkan guarantees. One word per invocation would need 262144. The codes are
  // moved out to avoid a copy, so the checks below rely on kCodes and the index.
  std::vector<std::uint32_t> out = Run(8, body, std::move(codes));
  ASSERT_EQ(out.size(), kCodes);
  std::uint32_t wrong = 0;
  for (std::uint32_t code = 0; code < kCodes; ++code) {
    if (out[code] != Bits(xenos::Float20e4To32(code)) && wrong++ < 8) {
      ADD_FAILURE() << "code 0x" << std::hex << code << ": 0x" << out[code];
    }
  }
  EXPECT_EQ(wrong, 0u);
}

TEST_F(SpirvFloatEncodings, DepthTo20e4) {
  const float half = 0.5f;
  // One row gives the expected codes for both rounding modes. A 20e4 step is 8 float ulps here, as
  // 23 mantissa bits are cut to 20: 12 ulps are 1.5 steps, rounded to the even 2 and truncated to
  // 1; 4 ulps are half a step and give 0 either way; 20 ulps are 2.5 steps and give 2 either way.
  // Remapping doubles the depth before encoding, so 0.5 gets the code of 1.0.
  struct Case {
    const char* name;
    float value;
    bool remap;
    std::uint32_t rounded;
    std::uint32_t truncated;
  } cases[] = {
      {"0", 0.0f, false, 0x000000, 0x000000},
      {"1", 1.0f, false, 0xF00000, 0xF00000},
      {"0.5", 0.5f, false, 0xE00000, 0xE00000},
      {"2^-14", std::ldexp(1.0f, -14), false, 0x100000, 0x100000},
      {"2^-15", std::ldexp(1.0f, -15), false, 0x080000, 0x080000},
      {"2^-34", std::ldexp(1.0f, -34), false, 0x000001, 0x000001},
      {"2^-35", std::ldexp(1.0f, -35), false, 0x000000, 0x000000},
      {"0.5 + 12 ulp", std::bit_cast<float>(Bits(half) + 12), false, 0xE00002, 0xE00001},
      {"0.5 + 4 ulp", std::bit_cast<float>(Bits(half) + 4), false, 0xE00000, 0xE00000},
      {"0.5 + 20 ulp", std::bit_cast<float>(Bits(half) + 20), false, 0xE00002, 0xE00002},
      {"remapped 0.5", 0.5f, true, 0xF00000, 0xF00000},
      {"remapped 0.25", 0.25f, true, 0xE00000, 0xE00000},
      {"remapped 0", 0.0f, true, 0x000000, 0x000000},
      {"remapped 2^-15", std::ldexp(1.0f, -15), true, 0x100000, 0x100000},
      {"remapped 2^-35", std::ldexp(1.0f, -35), true, 0x000001, 0x000001},
  };
  for (bool round : {true, false}) {
    for (bool remap : {false, true}) {
      SCOPED_TRACE(std::string(round ? "rounded" : "truncated") + (remap ? ", remapped" : ""));
      std::vector<std::uint32_t> words;
      // Results come back by position in the filtered list, not in the table, so the matching
      // cases are remembered alongside the words.
      std::vector<const Case*> used;
      for (const Case& c : cases) {
        if (c.remap == remap) {
          words.push_back(Bits(c.value));
          used.push_back(&c);
        }
      }
      // Rounding and remapping are choices made while the code is emitted, not shader inputs, so
      // each of the four combinations builds its own module.
      std::vector<std::uint32_t> out =
          Run(1, EachWord([round, remap](SpirvBuilder& b, spv::Id glsl, spv::Id word) {
                return SpirvShaderTranslator::PreClampedDepthTo20e4(b, AsFloat(b, word), round,
                                                                     remap, glsl);
              }),
              words);
      ASSERT_EQ(out.size(), words.size());
      for (std::size_t i = 0; i < used.size(); ++i) {
        SCOPED_TRACE(used[i]->name);
        EXPECT_EQ(out[i], round ? used[i]->rounded : used[i]->truncated);
        // The CPU function has no remapping parameter, so remapped cases are checked against the
        // table alone.
        if (!remap) {
          EXPECT_EQ(out[i], xenos::Float32To20e4(used[i]->value, round));
        }
      }
    }
  }
}

TEST_F(SpirvFloatEncodings, Depth20e4To32) {
  // An offset of 0 reads the low 24 bits, so the 0xAB in the high byte must not matter: 0x800000
  // is exponent 8, or 2^(8 - 15) = 2^-7. An offset of 8 reads depth stored above 8 stencil bits.
  // Remapping halves the decoded value, the inverse of the doubling in the encoder, so 0xE00000
  // gives 0.25 instead of 0.5.
  struct Case {
    const char* name;
    std::uint32_t word;
    std::uint32_t offset;
    bool remap;
    float value;
  } cases[] = {
      {"1", 0xF00000, 0, false, 1.0f},
      {"2^-34", 0x000001, 0, false, std::ldexp(1.0f, -34)},
      {"0", 0x000000, 0, false, 0.0f},
      {"high byte ignored", 0xAB800000, 0, false, std::ldexp(1.0f, -7)},
      {"remapped 1", 0xF00000, 0, true, 0.5f},
      {"remapped 0x800000", 0x800000, 0, true, std::ldexp(1.0f, -8)},
      {"remapped 0", 0x000000, 0, true, 0.0f},
      {"remapped 2^-34", 0x000001, 0, true, std::ldexp(1.0f, -35)},
      {"depth and stencil", (0xF00000u << 8) | 0xA5, 8, false, 1.0f},
      {"depth and stencil 2^-34", (0x000001u << 8) | 0xFF, 8, false, std::ldexp(1.0f, -34)},
      {"depth and stencil remapped", (0xE00000u << 8) | 0x5A, 8, true, 0.25f},
  };
  for (bool as_uint : {false, true}) {
    SCOPED_TRACE(as_uint ? "as uint" : "as float");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The offset, remapping and result type are fixed at emission, so each case needs its own
      // module and dispatch. Run pads the single word to a work group and returns just the first
      // result.
      std::vector<std::uint32_t> out =
          Run(1, EachWord([&c, as_uint](SpirvBuilder& b, spv::Id glsl, spv::Id word) {
                spv::Id value =
                    SpirvShaderTranslator::Depth20e4To32(b, word, c.offset, c.remap, as_uint, glsl);
                return as_uint ? value : AsUint(b, value);
              }),
              {c.word});
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], Bits(c.value));
    }
  }
}

// The gamma curve's steps in single precision, as the module computes
// them (no contraction).
struct PwlReference {
  // Boundaries are held as float bits, so that they are exact and the tests can take the next
  // lower float by subtracting 1. They must ascend, because Segment keeps the last one reached.
  std::uint32_t boundaries[3];
  float scale[4];
  float offset[4];

  // Returns 0 to 3. A value equal to a boundary belongs to the segment above it, and NaN fails the
  // comparisons and lands in segment 0.
  int Segment(float value) const {
    int segment = 0;
    for (int i = 0; i < 3; ++i) {
      if (value >= std::bit_cast<float>(boundaries[i])) {
        segment = i + 1;
      }
    }
    return segment;
  }
};
const PwlReference kDecode = {{0x3E808081u, 0x3EC0C0C1u, 0x3F40C0C1u},
                              {1.0f / 1024.0f, 1.0f / 512.0f, 1.0f / 256.0f, 1.0f / 128.0f},
                              {0.0f, -64.0f, -256.0f, -1024.0f}};
const PwlReference kEncode = {
    {0x3D802008u, 0x3E002008u, 0x3F002008u},
    {1023.0f, 511.5f, 255.75f, 127.875f},
    {0.0f, std::bit_cast<float>(0x3E008081u), std::bit_cast<float>(0x3E808081u),
     std::bit_cast<float>(0x3F008081u)}};

float Saturate(float value) {
  // NaN to 0.
  return value >= 0.0f ? (value <= 1.0f ? value : 1.0f) : 0.0f;
}

// Scales the input, applies the segment's slope and offset, then adds a truncated correction that
// fills the steeper segments' missing low bits. For code 254, x is 260096, then 260096 / 128 =
// 2032, then 1008 after the offset; t is 7.875, so 7 is added and the result is 1015 / 1023. The
// results are compared bit for bit, so the order of these operations must stay as it is.
float ReferenceGammaToLinear(float gamma, bool saturated) {
  if (!saturated) gamma = Saturate(gamma);
  int s = kDecode.Segment(gamma);
  float x = gamma * 261120.0f;
  x = x * kDecode.scale[s];
  x = x + kDecode.offset[s];
  float t = x * kDecode.scale[s];
  x = x + std::trunc(t);
  return x * std::bit_cast<float>(0x3A802008u);
}

// The inverse direction: truncates to a whole step within the segment, then adds the segment's
// start. For 0.25 the segment is 2, t is 63.9375 and g is 63; 63 / 255 plus the start at 64 / 255
// gives 127 / 255.
float ReferenceLinearToGamma(float linear, bool saturated) {
  if (!saturated) linear = Saturate(linear);
  int s = kEncode.Segment(linear);
  float t = linear * kEncode.scale[s];
  float g = std::trunc(t);
  g = g * std::bit_cast<float>(0x3B808081u);
  // The addition matters in segment 0 as well: adding 0.0 turns a -0.0 input into +0.0, which a
  // comparison of bits would notice.
  return g + kEncode.offset[s];
}

enum class GammaWidth { kScalar, kVec3, kVec4 };

// The gamma conversion of each float word, as scalars or as vectors of
// consecutive words (kVec3: three of four words in a vector, the fourth as
// a scalar).
WordsBody GammaBody(bool to_linear, bool pre_saturated, GammaWidth width) {
  // Captures by value, because the parameters are gone by the time the body runs. The vector
  // widths need at least 3 or 4 words per invocation, while the scalar width works with any count.
  return [=](SpirvBuilder& b, spv::Id glsl, const std::vector<spv::Id>& words) {
    auto convert = [&](spv::Id value) {
      return to_linear ? SpirvShaderTranslator::PWLGammaToLinear(b, value, pre_saturated, glsl)
                       : SpirvShaderTranslator::LinearToPWLGamma(b, value, pre_saturated, glsl);
    };
    spv::Id type_float = b.makeFloatType(32);
    std::vector<spv::Id> results;
    if (width == GammaWidth::kScalar) {
      for (spv::Id word : words) {
        results.push_back(AsUint(b, convert(AsFloat(b, word))));
      }
      return results;
    }
    std::uint32_t n = width == GammaWidth::kVec3 ? 3 : 4;
    std::vector<spv::Id> components;
    for (std::uint32_t i = 0; i < n; ++i) {
      components.push_back(AsFloat(b, words[i]));
    }
    // A single call converts the whole vector, so components that fall in different segments must
    // each get their own scale and offset.
    spv::Id vector =
        convert(b.createCompositeConstruct(b.makeVectorType(type_float, int(n)), components));
    for (std::uint32_t i = 0; i < n; ++i) {
      results.push_back(AsUint(b, b.createCompositeExtract(vector, type_float, i)));
    }
    // Handles the words left over from the vector. With 4 words, kVec3 converts the last one here
    // as a scalar, and kVec4 leaves nothing to do.
    for (std::uint32_t i = n; i < words.size(); ++i) {
      results.push_back(AsUint(b, convert(AsFloat(b, words[i]))));
    }
    return results;
  };
}

TEST_F(SpirvFloatEncodings, GammaMatchesTheReference) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  // All 256 codes; 10-bit linear codes; the segment boundaries; values
  // outside [0, 1].
  std::vector<float> values;
  for (std::uint32_t c = 0; c < 256; ++c) values.push_back(float(c) / 255.0f);
  for (std::uint32_t c = 0; c < 1024; ++c) values.push_back(float(c) / 1023.0f);
  for (float v : {kNaN, 2.0f, -1.0f, 1.5f, -0.0f, 0.25f, 0.5f}) values.push_back(v);
  // The boundaries of both curves go through both directions. For a positive float, subtracting 1
  // from the bits gives the next value below, so each boundary is tested on both of its sides.
  for (std::uint32_t boundary : {0x3E808081u, 0x3EC0C0C1u, 0x3F40C0C1u, 0x3D802008u, 0x3E002008u,
                                 0x3F002008u}) {
    values.push_back(std::bit_cast<float>(boundary));
    values.push_back(std::bit_cast<float>(boundary - 1));
  }
  while (values.size() % 4) values.push_back(0.75f);
  std::vector<std::uint32_t> words;
  for (float v : values) words.push_back(Bits(v));

  for (bool to_linear : {true, false}) {
    for (bool pre_saturated : {false, true}) {
      for (GammaWidth width : {GammaWidth::kScalar, GammaWidth::kVec3, GammaWidth::kVec4}) {
        SCOPED_TRACE(std::string(to_linear ? "to linear" : "to gamma") +
                     (pre_saturated ? ", pre-saturated" : "") + ", width " +
                     std::to_string(int(width)));
        // Four words per invocation suit each width, and the results stay in input order, so index
        // i refers to the same value in each run.
        std::vector<std::uint32_t> out =
            Run(4, GammaBody(to_linear, pre_saturated, width), words);
        ASSERT_EQ(out.size(), words.size());
        std::uint32_t wrong = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
          // Outside [0, 1] the pre-saturated forms are not defined to be
          // anything, NaN (which may go either way in a comparison) aside.
          if (pre_saturated && !(values[i] >= 0.0f && values[i] <= 1.0f)) {
            continue;
          }
          float expected = to_linear ? ReferenceGammaToLinear(values[i], pre_saturated)
                                     : ReferenceLinearToGamma(values[i], pre_saturated);
          // The match must be exact to the bit. A fused multiply-add or a reordered step in the
          // shader would show up here as a difference in the last bits.
          if (out[i] != Bits(expected) && wrong++ < 8) {
            ADD_FAILURE() << values[i] << " (0x" << std::hex << words[i] << "): 0x" << out[i]
                          << ", expected 0x" << Bits(expected);
          }
        }
        EXPECT_EQ(wrong, 0u);
      }
    }
  }
}

TEST_F(SpirvFloatEncodings, GammaEdges) {
  const float kNaN = std::numeric_limits<float>::quiet_NaN();
  // The ends of the range must come out exact, since the check compares bits: 1.0 has to return as
  // 0x3F800000 and the zeros as +0.0. Out-of-range values clamp to the nearer end and NaN becomes
  // 0.
  struct Case {
    const char* name;
    bool to_linear;
    float value;
    float expected;
  } cases[] = {
      {"decode 0", true, 0.0f, 0.0f},
      {"decode 1", true, 1.0f, 1.0f},
      {"decode NaN", true, kNaN, 0.0f},
      {"decode 2", true, 2.0f, 1.0f},
      {"decode -1", true, -1.0f, 0.0f},
      {"encode 0", false, 0.0f, 0.0f},
      {"encode 1", false, 1.0f, 1.0f},
      {"encode NaN", false, kNaN, 0.0f},
      {"encode 2", false, 2.0f, 1.0f},
  };
  std::vector<std::uint32_t> words;
  for (const Case& c : cases) words.push_back(Bits(c.value));
  for (bool to_linear : {true, false}) {
    std::vector<std::uint32_t> out = Run(1, GammaBody(to_linear, false, GammaWidth::kScalar), words);
    ASSERT_EQ(out.size(), words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      // Each run converts the whole table in one direction, which keeps the indices aligned, and
      // the rows meant for the other direction are skipped.
      if (cases[i].to_linear != to_linear) continue;
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(out[i], Bits(cases[i].expected));
    }
  }
  // Codes land near their 10-bit linear codes and back.
  struct Code {
    std::uint32_t gamma;
    // These pairs sit on both sides of the segment changes. Code 95 gives 95 * 2 - 64 = 126, while
    // 96 gives 96 * 4 - 256 = 128; code 191 gives 508 plus a correction of 1, and 192 gives 512
    // plus 4.
    std::uint32_t linear;
  } codes[] = {{63, 63}, {64, 64}, {95, 126}, {96, 128}, {191, 509}, {192, 516}, {254, 1015}};
  std::vector<std::uint32_t> gamma_words;
  for (const Code& c : codes) gamma_words.push_back(Bits(float(c.gamma) / 255.0f));
  std::vector<std::uint32_t> linear =
      Run(1, GammaBody(true, false, GammaWidth::kScalar), gamma_words);
  ASSERT_EQ(linear.size(), gamma_words.size());
  for (std::size_t i = 0; i < gamma_words.size(); ++i) {
    SCOPED_TRACE(codes[i].gamma);
    // The tolerance of a hundredth of a code absorbs single precision rounding but still rejects a
    // result that is off by one code.
    EXPECT_NEAR(std::bit_cast<float>(linear[i]) * 1023.0f, float(codes[i].linear), 0.01f);
  }
  // The boundaries belong to the upper segments.
  for (std::uint32_t boundary : kDecode.boundaries) {
    EXPECT_EQ(kDecode.Segment(std::bit_cast<float>(boundary)),
              kDecode.Segment(std::bit_cast<float>(boundary - 1)) + 1);
  }
  for (std::uint32_t boundary : kEncode.boundaries) {
    EXPECT_EQ(kEncode.Segment(std::bit_cast<float>(boundary)),
              kEncode.Segment(std::bit_cast<float>(boundary - 1)) + 1);
  }
  // The first three inputs are segment starts, where truncation is most delicate: 64 / 1023 *
  // 511.5 has to reach 32, because a product just below it would truncate to 31 and yield code 63
  // instead of 64. 0.5 is still in segment 2: 127.875 truncates to 127, plus 64 is 191.
  std::vector<std::uint32_t> encoded =
      Run(1, GammaBody(false, false, GammaWidth::kScalar),
          {Bits(64.0f / 1023.0f), Bits(128.0f / 1023.0f), Bits(512.0f / 1023.0f), Bits(0.25f),
           Bits(0.5f)});
  ASSERT_EQ(encoded.size(), 5u);
  const float expected_codes[] = {64.0f, 96.0f, 192.0f, 127.0f, 191.0f};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(std::bit_cast<float>(encoded[i]) * 255.0f, expected_codes[i], 0.01f);
  }
}

// Inspects the generated code without running it, so it needs neither the fixture nor a Vulkan
// device.
TEST(SpirvFloatEncodingsCode, PreSaturatedGammaEmitsNoClamp) {
  for (bool to_linear : {true, false}) {
    for (GammaWidth width : {GammaWidth::kScalar, GammaWidth::kVec3}) {
      SCOPED_TRACE(std::string(to_linear ? "to linear" : "to gamma") + ", width " +
                   std::to_string(int(width)));
      std::string saturated, unsaturated;
      WordsModule(4, GammaBody(to_linear, true, width), &saturated);
      WordsModule(4, GammaBody(to_linear, false, width), &unsaturated);
      EXPECT_EQ(CountSpirvLines(saturated, "NClamp"), 0u);
      // One clamp is emitted per conversion call, not per component. The scalar width makes 4
      // calls for 4 words; kVec3 makes 2, one for the vector and one for the remaining word.
      EXPECT_EQ(CountSpirvLines(unsaturated, "NClamp"), width == GammaWidth::kScalar ? 4u : 2u);
      // Segments are selected without branches.
      EXPECT_EQ(CountSpirvLines(saturated, "OpBranchConditional"), 0u);
      // The text before the first space is the result id, so a line starting with "%42 = OpFMul"
      // requires "OpDecorate %42 NoContraction". Without the decoration a driver may fuse the
      // multiplication with a following addition, skip a rounding and lose the exact match with
      // the reference.
      for (const std::string& line : SpirvLinesWith(saturated, "= OpFMul ")) {
        EXPECT_NE(saturated.find("OpDecorate " + line.substr(0, line.find(' ')) + " NoContraction"),
                  std::string::npos)
            << line;
      }
    }
  }
}

// Chains encode and decode for 7e3 and then for 20e4 in one module, so that a single disassembly
// covers the four conversions. Working on integer bits keeps the results independent of how a
// driver rounds or flushes denormals in float operations.
TEST(SpirvFloatEncodingsCode, NumberFormatsUseNoFloatArithmetic) {
  std::string disassembly;
  WordsModule(1, EachWord([](SpirvBuilder& b, spv::Id glsl, spv::Id word) {
                spv::Id x = SpirvShaderTranslator::PreClampedFloat32To7e3(b, word, glsl);
                x = AsUint(b, SpirvShaderTranslator::Float7e3To32(b, x, 0, false, glsl));
                x = SpirvShaderTranslator::PreClampedDepthTo20e4(b, x, true, true, glsl);
                return SpirvShaderTranslator::Depth20e4To32(b, x, 0, true, true, glsl);
              }),
              &disassembly);
  // OpConvert is a prefix shared by the numeric conversion opcodes. Bitcasts have another name and
  // remain allowed.
  for (const char* op : {"OpFAdd", "OpFSub", "OpFMul", "OpFDiv", "OpConvert", "NClamp"}) {
    EXPECT_EQ(CountSpirvLines(disassembly, op), 0u) << op;
  }
  EXPECT_GT(CountSpirvLines(disassembly, "OpBitFieldInsert"), 3u);
  // The chain holds two decodes. A denormal code has no implicit leading one, so finding its
  // highest set bit gives the shift and exponent for a normal float, as when 0x001 becomes 2^-9 in
  // 7e3.
  EXPECT_EQ(CountSpirvLines(disassembly, "FindUMsb"), 2u);
}

}  // namespace
}  // namespace qel::test
