// The guest float encodings and the PWL gamma emitters, run as compute
// shaders on vkd3d and lavapipe and compared with C++ references.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "graphics/dxbc/shader_translator.h"
#include "qel/graphics/dxbc.h"
#include "qel/graphics/xenos.h"
#include "qel_test/dxbc_runner.h"
#include "qel_test/dxbc_shaders.h"
#include "qel_test/dxbc_tools.h"

namespace {

using qel::graphics::DxbcShaderTranslator;
namespace dxbc = qel::graphics::dxbc;
using dxbc::Dest;
using dxbc::Src;

// Every 20e4 code in one dispatch stays within 65535 groups.
constexpr std::uint32_t kGroupThreads = 512;

// Runs shader code emitted by the translator over arrays of 32-bit words and compares the results
// bit for bit with C++ references or known codes. A test supplies a lambda that emits the
// conversion; PerWordShader wraps it in a load and a store, and the fixture's Run pads the words
// to whole thread groups, dispatches and returns the results in the same order. Floats travel as
// their bit patterns, which Bits and Float convert, so negative zero and NaN pass through
// unchanged. Several tests feed the output of one run into a second one to check the way back.
std::uint32_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }
float Float(std::uint32_t bits) { return std::bit_cast<float>(bits); }

// Word i of u0 is loaded into r1.x for the emitted code, which leaves its
// result in r2.x; r0.x holds the address, r1.yzw, r2.yzw and r3 are free.
using Emit = std::function<void(dxbc::Assembler&)>;

// Declarations come before instructions, and the emitted code is placed between a load and a store
// that use the same address. One thread handles one word, so the words never depend on each other.
std::vector<std::uint32_t> PerWordShader(const Emit& emit) {
  qel::test::DxbcShaderParts parts;
  parts.type = dxbc::ProgramType::kCompute;
  dxbc::Assembler a(parts.code, parts.stat);
  a.OpDclUnorderedAccessViewRaw(0, Src::Range(dxbc::OperandType::kUnorderedAccessView, 0, 0, 0));
  a.OpDclInput(Dest::VThreadID(0b0001));
  // Four temporaries, r0 to r3, are all the emitted code may use; a test that needs another
  // register has to raise this count.
  a.OpDclTemps(4);
  a.OpDclThreadGroup(kGroupThreads, 1, 1);
  // A raw buffer is addressed in bytes, so thread 3 works on byte 12.
  a.OpIShL(Dest::R(0, 0b0001), Src::VThreadID(dxbc::kSwizzleXXXX), Src::LU(2));
  a.OpLdRaw(Dest::R(1, 0b0001), Src::R(0, dxbc::kSwizzleXXXX),
            Src::U(0, 0, dxbc::kSwizzleXXXX));
  emit(a);
  // r0.x is read again here, so emitted code that overwrites it would store its result in the
  // wrong place.
  a.OpStoreRaw(Dest::U(0, 0, 0b0001), Src::R(0, dxbc::kSwizzleXXXX),
               Src::R(2, dxbc::kSwizzleXXXX));
  a.OpRet();
  return qel::test::BuildDxbcContainer(parts);
}

class DxbcFloatEncodingsTest : public qel::test::DxbcRunnerTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the base class does not set up a runner when the tools are
    // missing.
    if (std::string missing = qel::test::MissingDxbcTools(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    DxbcRunnerTest::SetUp();
  }

  // Runs the emitted code over the words; empty after a failure.
  std::vector<std::uint32_t> Run(const Emit& emit, std::vector<std::uint32_t> words) {
    const std::size_t count = words.size();
    // A dispatch counts groups, not threads, so the words are padded with zeros to a multiple of
    // 512: 13 words become 512 in one group, and 1024 stay as they are in two. The padding is
    // converted too and cut off again below.
    words.resize((count + kGroupThreads - 1) / kGroupThreads * kGroupThreads);
    std::vector<std::uint32_t> shader = PerWordShader(emit);
    ::testing::AssertionResult ran =
        runner_->RunCompute(shader, std::uint32_t(words.size() / kGroupThreads), words);
    // An ASSERT macro can't be used in a function that returns a value. The empty vector makes the
    // callers' size check fail, which stops them before they index the results.
    EXPECT_TRUE(ran);
    if (!ran) return {};
    words.resize(count);
    return words;
  }
};

// The code nearest to a value in [0, 31.875], the even one of two as near.
std::uint32_t NearestEven7e3(float value) {
  // Code 0 is the first candidate, so the search starts at 1. The distances are taken in double to
  // keep the subtraction from rounding away a tie.
  std::uint32_t best = 0;
  double best_distance = std::abs(double(value));
  for (std::uint32_t code = 1; code < 1024; ++code) {
    double distance = std::abs(double(value) - qel::graphics::xenos::Float7e3To32(code));
    // Codes are tried in ascending order, and on a tie the later one wins only if it is even. 1 +
    // 1/256 is as far from 0x180 as from 0x181, so 0x180 stays; 1 + 3/256 is between 0x181 and
    // 0x182, so 0x182 takes over.
    if (distance < best_distance || (distance == best_distance && !(code & 1))) {
      best = code;
      best_distance = distance;
    }
  }
  return best;
}

struct EncodeCase {
  float value;
  std::uint32_t expected;
};

// The denormal codes are steps of 2^-9 up to 0x07F, and 0x080 is the first normal, 0.25. So 0.2 is
// 102.4 steps and becomes 102, or 0x066, while 3 * 2^-10 is 1.5 steps and goes to the even 2. The
// values just below 0.25 have to round up into the normals without a gap.
TEST_F(DxbcFloatEncodingsTest, Float32To7e3) {
  const EncodeCase cases[] = {
      {0.0f, 0x000},        {0.25f, 0x080},          {0.125f, 0x040},
      {1.0f, 0x180},        {31.875f, 0x3FF},        {std::ldexp(1.0f, -9), 0x001},
      {3.0f * std::ldexp(1.0f, -10), 0x002},         {0.2f, 0x066},
      // Ties to even at the top of the denormals and between normals.
      {std::ldexp(1.0f, -10), 0x000},                {0.25f - std::ldexp(1.0f, -11), 0x080},
      {1.0f + 1.0f / 256.0f, 0x180},                 {1.0f + 3.0f / 256.0f, 0x182},
  };
  std::vector<std::uint32_t> words;
  for (const EncodeCase& c : cases) words.push_back(Bits(c.value));
  // All these values are in range, so clamping must not change them and both emitters share one
  // table.
  for (bool unclamped : {false, true}) {
    SCOPED_TRACE(unclamped ? "unclamped" : "pre-clamped");
    std::vector<std::uint32_t> result = Run(
        [unclamped](dxbc::Assembler& a) {
          if (unclamped) {
            // The numbers are pairs of register and component: the result in r2.x, the source in
            // r1.x and a scratch in r3.z. The other emitters called here use the same pairs, with
            // further scratch pairs where they need them.
            DxbcShaderTranslator::UnclampedFloat32To7e3(a, 2, 0, 1, 0, 3, 2);
          } else {
            DxbcShaderTranslator::PreClampedFloat32To7e3(a, 2, 0, 1, 0, 3, 2);
          }
        },
        words);
    ASSERT_EQ(result.size(), words.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].value);
      EXPECT_EQ(result[i], cases[i].expected);
    }
  }
}

// Negative numbers, negative zero and NaN must all give code 0; for negative zero this means the
// sign bit may not leak into the result. Anything above 31.875, the value of 0x3FF, must stop at
// that code rather than overflow the 10 bits.
TEST_F(DxbcFloatEncodingsTest, UnclampedFloat32To7e3Clamps) {
  const EncodeCase cases[] = {
      {-1.0f, 0},
      {-0.0f, 0},
      {-std::numeric_limits<float>::infinity(), 0},
      {std::numeric_limits<float>::quiet_NaN(), 0},
      {100.0f, 0x3FF},
      {32.0f, 0x3FF},
      {std::numeric_limits<float>::infinity(), 0x3FF},
      {31.875f, 0x3FF},
  };
  std::vector<std::uint32_t> words;
  for (const EncodeCase& c : cases) words.push_back(Bits(c.value));
  std::vector<std::uint32_t> result = Run(
      [](dxbc::Assembler& a) {
        DxbcShaderTranslator::UnclampedFloat32To7e3(a, 2, 0, 1, 0, 3, 0);
      },
      words);
  ASSERT_EQ(result.size(), words.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].value);
    EXPECT_EQ(result[i], cases[i].expected);
  }
}

TEST_F(DxbcFloatEncodingsTest, Float7e3To32EveryCodeAndBack) {
  std::vector<std::uint32_t> codes(1024);
  for (std::uint32_t i = 0; i < 1024; ++i) codes[i] = i;
  std::vector<std::uint32_t> floats = Run(
      [](dxbc::Assembler& a) {
        DxbcShaderTranslator::Float7e3To32(a, Dest::R(2, 0b0001), 1, 0, 0, 3, 1, 3, 2);
      },
      codes);
  // The loops below index by code, so a failed run has to end the test here.
  ASSERT_EQ(floats.size(), codes.size());
  const struct {
    // These values are written out so that the decoder is also checked without the C++ reference:
    // 0x001 is 2^-9, 0x07F is 127 of those steps and 0x080 starts the normals.
    std::uint32_t code;
    float value;
  } named[] = {{0x001, 0.001953125f}, {0x07F, 0.248046875f}, {0x080, 0.25f},
               {0x3FF, 31.875f},      {0x000, 0.0f}};
  for (const auto& c : named) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(floats[c.code], Bits(c.value));
  }
  for (std::uint32_t i = 0; i < 1024; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(floats[i], Bits(qel::graphics::xenos::Float7e3To32(i)));
  }
  // Decoded values lie exactly on codes, so encoding them rounds nothing and must return the codes
  // in their original order.
  std::vector<std::uint32_t> back = Run(
      [](dxbc::Assembler& a) {
        DxbcShaderTranslator::PreClampedFloat32To7e3(a, 2, 0, 1, 0, 3, 3);
      },
      floats);
  ASSERT_EQ(back, codes);
}

struct DepthMode {
  bool round;
  bool remap;
};
constexpr DepthMode kDepthModes[] = {
    {false, false}, {true, false}, {false, true}, {true, true}};

TEST_F(DxbcFloatEncodingsTest, DepthTo20e4) {
  struct Case {
    float value;
    bool remap;
    std::uint32_t rounded;
    std::uint32_t truncated;
  };
  // Normals have 20 fraction bits and start at 2^-14, code 0x100000; the denormals below are steps
  // of 2^-34. Just under 1.0 the step is 2^-21, so 1 - 2^-22 is half a step away: rounding goes to
  // the even 0xF00000 and truncation to 0xEFFFFF.
  const Case cases[] = {
      {1.0f, false, 0xF00000, 0xF00000},
      {0.5f, false, 0xE00000, 0xE00000},
      {std::ldexp(1.0f, -14), false, 0x100000, 0x100000},
      {std::ldexp(1.0f, -34), false, 0x000001, 0x000001},
      // Halfway between 0 and the smallest denormal: the even one.
      {std::ldexp(1.0f, -35), false, 0, 0},
      {1.0f / 3.0f, false, 0xD55555, 0xD55555},
      {0.0f, false, 0, 0},
      // Halfway below 1.0 from the largest code under it (which is odd).
      {1.0f - std::ldexp(1.0f, -22), false, 0xF00000, 0xEFFFFF},
      {0.5f, true, 0xF00000, 0xF00000},
      {std::ldexp(1.0f, -15), true, 0x100000, 0x100000},
      {std::ldexp(1.0f, -35), true, 0x000001, 0x000001},
      {1.0f / 6.0f, true, 0xD55555, 0xD55555},
      {0.0f, true, 0, 0},
  };
  for (const DepthMode& mode : kDepthModes) {
    SCOPED_TRACE(::testing::Message() << "round " << mode.round << " remap " << mode.remap);
    std::vector<std::uint32_t> words;
    for (const Case& c : cases) words.push_back(Bits(c.value));
    std::vector<std::uint32_t> result = Run(
        [mode](dxbc::Assembler& a) {
          DxbcShaderTranslator::PreClampedDepthTo20e4(a, 2, 0, 1, 0, 3, 1, mode.round,
                                                      mode.remap);
        },
        words);
    ASSERT_EQ(result.size(), words.size());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      // The whole table is run in each mode, but a row only holds for its own remap setting. 1.0
      // under remap, for example, would stand for 2.0, which is beyond the largest code.
      if (cases[i].remap != mode.remap) continue;
      SCOPED_TRACE(cases[i].value);
      EXPECT_EQ(result[i], mode.round ? cases[i].rounded : cases[i].truncated);
    }
  }
}

TEST_F(DxbcFloatEncodingsTest, Depth20e4To32EveryCodeAndBack) {
  // Input is 2^24 words, which at 512 threads per group makes 32768 groups.
  constexpr std::uint32_t kCodes = 1u << 24;
  std::vector<std::uint32_t> codes(kCodes);
  for (std::uint32_t i = 0; i < kCodes; ++i) codes[i] = i;
  for (bool remap : {false, true}) {
    SCOPED_TRACE(remap ? "remapped" : "not remapped");
    std::vector<std::uint32_t> floats = Run(
        [remap](dxbc::Assembler& a) {
          DxbcShaderTranslator::Depth20e4To32(a, Dest::R(2, 0b0001), 1, 0, 0, 3, 0, 3, 1,
                                              remap);
        },
        codes);
    ASSERT_EQ(floats.size(), codes.size());
    if (!remap) {
      EXPECT_EQ(floats[0x000001], Bits(std::ldexp(1.0f, -34)));
      // The largest denormal is one step of 2^-34 below the first normal, 2^-14.
      EXPECT_EQ(floats[0x0FFFFF], Bits(std::ldexp(1.0f, -14) - std::ldexp(1.0f, -34)));
      // The largest code is nearly 2, not 1: the top exponent starts at 1.0 with 0xF00000 and its
      // fraction bits go on from there.
      EXPECT_EQ(floats[0xFFFFFF], Bits(1.9999990463256836f));
    } else {
      EXPECT_EQ(floats[0xF00000], Bits(0.5f));
    }
    // Failures are counted and the loop ends after eight, since a broken conversion could
    // otherwise report millions of them. The plain comparison also avoids an assertion for each of
    // the 2^24 codes.
    std::size_t mismatches = 0;
    for (std::uint32_t i = 0; i < kCodes && mismatches < 8; ++i) {
      // Halving is exact: even the smallest denormal stays a float32 normal.
      float expected = qel::graphics::xenos::Float20e4To32(i) * (remap ? 0.5f : 1.0f);
      if (floats[i] != Bits(expected)) {
        ADD_FAILURE() << "code " << i << ": " << Float(floats[i]) << ", expected " << expected;
        ++mismatches;
      }
    }
    // The decoded depths need no rounding, so both modes must return the original code; truncation
    // would show up as one less if the decoder or encoder lost even the lowest bit.
    for (bool round : {false, true}) {
      SCOPED_TRACE(round ? "rounded" : "truncated");
      std::vector<std::uint32_t> back = Run(
          [remap, round](dxbc::Assembler& a) {
            DxbcShaderTranslator::PreClampedDepthTo20e4(a, 2, 0, 1, 0, 3, 2, round, remap);
          },
          floats);
      ASSERT_EQ(back.size(), codes.size());
      // The count is shared with the decoding check above, so it starts again for each way back.
      mismatches = 0;
      for (std::uint32_t i = 0; i < kCodes && mismatches < 8; ++i) {
        if (back[i] != i) {
          ADD_FAILURE() << "code " << i << " came back as " << back[i];
          ++mismatches;
        }
      }
    }
  }
}

// The field inside a packed word: the other bits, whatever they hold, do
// not change the value.
TEST_F(DxbcFloatEncodingsTest, FieldsAtBitOffsets) {
  // Zeros, ones and two alternating patterns surround the field, so a neighbouring bit that leaks
  // into the value shows up in at least one of them.
  const std::uint32_t others[] = {0x00000000, 0xFFFFFFFF, 0xA5A5A5A5, 0x5A5A5A5A};
  const std::uint32_t codes_7e3[] = {0x000, 0x001, 0x07F, 0x080, 0x1AB, 0x3FF};
  const std::uint32_t codes_20e4[] = {0x000000, 0x000001, 0x0FFFFF, 0x100000, 0xD55555,
                                      0xFFFFFF};
  struct Field {
    const char* name;
    std::uint32_t offset;
    std::uint32_t width;
    const std::uint32_t* codes;
    std::size_t code_count;
    bool depth;
  };
  const Field fields[] = {
      {"7e3 at 10", 10, 10, codes_7e3, std::size(codes_7e3), false},
      {"7e3 at 22", 22, 10, codes_7e3, std::size(codes_7e3), false},
      {"20e4 at 8", 8, 24, codes_20e4, std::size(codes_20e4), true},
      {"20e4 at 5", 5, 24, codes_20e4, std::size(codes_20e4), true},
  };
  for (const Field& field : fields) {
    SCOPED_TRACE(field.name);
    // For 10 bits at offset 10 this is 0x3FF shifted to 0x000FFC00. The field at offset 5 leaves
    // foreign bits on both sides, the others at offsets 8 and 22 only below.
    const std::uint32_t mask = ((field.width == 32 ? 0 : (1u << field.width)) - 1)
                               << field.offset;
    std::vector<std::uint32_t> words;
    std::vector<float> expected;
    for (std::size_t c = 0; c < field.code_count; ++c) {
      for (std::uint32_t other : others) {
        // The field is cleared in the pattern before the code is put in. Code 0x001 at offset 10
        // within all ones gives 0xFFF007FF.
        words.push_back((other & ~mask) | (field.codes[c] << field.offset));
        expected.push_back(field.depth ? qel::graphics::xenos::Float20e4To32(field.codes[c])
                                       : qel::graphics::xenos::Float7e3To32(field.codes[c]));
      }
    }
    std::vector<std::uint32_t> result = Run(
        [&field](dxbc::Assembler& a) {
          // The source in r1.z, so its other components say nothing.
          a.OpMov(Dest::R(1, 0b0100), Src::R(1, dxbc::kSwizzleXXXX));
          // This has to follow the copy to r1.z, because it overwrites the loaded word in r1.x. A
          // decoder that reads the wrong component then gets all ones instead of the right value
          // by luck.
          a.OpMov(Dest::R(1, 0b0011), Src::LU(0xFFFFFFFF));
          if (field.depth) {
            DxbcShaderTranslator::Depth20e4To32(a, Dest::R(2, 0b0001), 1, 2, field.offset, 3, 3,
                                                3, 1, false);
          } else {
            DxbcShaderTranslator::Float7e3To32(a, Dest::R(2, 0b0001), 1, 2, field.offset, 3, 3,
                                               3, 1);
          }
        },
        words);
    ASSERT_EQ(result.size(), words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "word 0x" << std::hex << words[i]);
      EXPECT_EQ(result[i], Bits(expected[i]));
    }
  }
}

// Registers shared between operands: the result must be as with distinct
// ones.
TEST_F(DxbcFloatEncodingsTest, AliasedRegisters) {
  // Each case pairs the emitted code with a C++ function from input word to expected word, so
  // decoders and encoders go through the same loop.
  struct Case {
    const char* name;
    Emit emit;
    std::function<std::uint32_t(std::uint32_t)> reference;
    std::vector<std::uint32_t> words;
  };
  std::vector<std::uint32_t> codes_7e3;
  // The bits above the 10-bit code are set, so a decoder has to mask the field even at offset 0.
  // The depth codes below get the same treatment above bit 23.
  for (std::uint32_t i = 0; i < 1024; i += 7) codes_7e3.push_back(i | 0xFFFFFC00u);
  std::vector<std::uint32_t> codes_20e4;
  // A step of 0x10101 gives 256 codes, from 0 to exactly 0xFFFFFF.
  for (std::uint32_t i = 0; i < (1u << 24); i += 0x10101) codes_20e4.push_back(i | 0xFF000000u);
  std::vector<std::uint32_t> floats_7e3, depths;
  for (std::uint32_t i = 0; i <= 255; ++i) {
    // 31.875 / 255 is 0.125, which is also the spacing of the codes from 16 up, so the last value
    // is exactly 0x3FF.
    floats_7e3.push_back(Bits(float(i) * (31.875f / 255.0f)));
    depths.push_back(Bits(float(i) / 255.0f));
  }
  auto f7e3 = [](std::uint32_t w) { return Bits(qel::graphics::xenos::Float7e3To32(w)); };
  auto f20e4 = [](std::uint32_t w) { return Bits(qel::graphics::xenos::Float20e4To32(w)); };
  auto to_7e3 = [](std::uint32_t w) { return NearestEven7e3(Float(w)); };
  auto to_20e4 = [](std::uint32_t w) {
    return qel::graphics::xenos::Float32To20e4(Float(w), true);
  };
  const Case cases[] = {
      {"7e3 decode, scratch 1 is the source",
       [](dxbc::Assembler& a) {
         // The first scratch is r1.x, the source itself, so the emitter must have finished reading
         // the source by the time it overwrites that scratch.
         DxbcShaderTranslator::Float7e3To32(a, Dest::R(2, 0b0001), 1, 0, 0, 1, 0, 3, 0);
       },
       f7e3, codes_7e3},
      {"7e3 decode into the source",
       [](dxbc::Assembler& a) {
         DxbcShaderTranslator::Float7e3To32(a, Dest::R(1, 0b0001), 1, 0, 0, 3, 0, 3, 1);
         // PerWordShader stores r2.x, so a result left in r1.x has to be moved there; the other
         // in-place cases do the same.
         a.OpMov(Dest::R(2, 0b0001), Src::R(1, dxbc::kSwizzleXXXX));
       },
       f7e3, codes_7e3},
      {"20e4 decode, scratch 1 is the source",
       [](dxbc::Assembler& a) {
         DxbcShaderTranslator::Depth20e4To32(a, Dest::R(2, 0b0001), 1, 0, 0, 1, 0, 3, 0, false);
       },
       f20e4, codes_20e4},
      {"20e4 decode into the source",
       [](dxbc::Assembler& a) {
         DxbcShaderTranslator::Depth20e4To32(a, Dest::R(1, 0b0001), 1, 0, 0, 3, 2, 3, 3, false);
         a.OpMov(Dest::R(2, 0b0001), Src::R(1, dxbc::kSwizzleXXXX));
       },
       f20e4, codes_20e4},
      {"7e3 encode in place",
       [](dxbc::Assembler& a) {
         DxbcShaderTranslator::PreClampedFloat32To7e3(a, 1, 0, 1, 0, 3, 0);
         a.OpMov(Dest::R(2, 0b0001), Src::R(1, dxbc::kSwizzleXXXX));
       },
       to_7e3, floats_7e3},
      {"7e3 unclamped encode in place",
       [](dxbc::Assembler& a) {
         // Result, source and scratch are all in r1, with only the scratch in another component,
         // so a write with too wide a mask would destroy the value being converted.
         DxbcShaderTranslator::UnclampedFloat32To7e3(a, 1, 0, 1, 0, 1, 1);
         a.OpMov(Dest::R(2, 0b0001), Src::R(1, dxbc::kSwizzleXXXX));
       },
       to_7e3, floats_7e3},
      {"20e4 encode in place",
       [](dxbc::Assembler& a) {
         DxbcShaderTranslator::PreClampedDepthTo20e4(a, 1, 0, 1, 0, 1, 3, true, false);
         a.OpMov(Dest::R(2, 0b0001), Src::R(1, dxbc::kSwizzleXXXX));
       },
       to_20e4, depths},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> result = Run(c.emit, c.words);
    ASSERT_EQ(result.size(), c.words.size());
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "word 0x" << std::hex << c.words[i]);
      EXPECT_EQ(result[i], c.reference(c.words[i]));
    }
  }
}

// The gamma emitters' steps in single precision.
float PWLGammaToLinearReference(float s) {
  // The curve has four linear pieces, split at 64, 96 and 192 of 255; p1 is the slope and p2 the
  // offset of the piece. For 128/255, t is 131072, scaled by 1/256 to 512 and shifted by -256 to
  // 256; the truncated fraction adds 1, and the result is 257/1023.
  float p1, p2;
  if (s >= 96.0f / 255.0f) {
    bool high = s >= 192.0f / 255.0f;
    p1 = high ? 1.0f / 128.0f : 1.0f / 256.0f;
    p2 = high ? -1024.0f : -256.0f;
  } else {
    bool high = s >= 64.0f / 255.0f;
    p1 = high ? 1.0f / 512.0f : 1.0f / 1024.0f;
    p2 = high ? -64.0f : 0.0f;
  }
  // 261120 is 255 * 1024. Inputs that are already saturated pass the clamp unchanged, so the same
  // reference serves the saturating and the pre-saturated emitter.
  float t = std::fmin(std::fmax(s, 0.0f), 1.0f) * 261120.0f;
  // Fused as vkd3d compiles mad; p1 is a power of two, so exactly.
  t = std::fma(t, p1, p2);
  // Adding the truncated part stretches the piece to reach full scale: for 1.0, t is 1016, t / 128
  // truncates to 7, and the sum is 1023.
  float fraction = std::trunc(t * p1);
  t = t + fraction;
  return t * (1.0f / 1023.0f);
}

float PreSaturatedLinearToPWLGammaReference(float s) {
  // The pieces split at 64, 128 and 512 of 1023 and meet there: 512/1023 gives 128 + 64 with the
  // lower piece and 64 + 128 with the upper one, 192/255 either way.
  float p1, p2;
  if (s >= 128.0f / 1023.0f) {
    bool high = s >= 512.0f / 1023.0f;
    p1 = high ? 1023.0f / 8.0f : 1023.0f / 4.0f;
    p2 = high ? 128.0f / 255.0f : 64.0f / 255.0f;
  } else {
    bool high = s >= 64.0f / 1023.0f;
    p1 = high ? 1023.0f / 2.0f : 1023.0f;
    p2 = high ? 32.0f / 255.0f : 0.0f;
  }
  // Truncation makes whole gamma steps before the offset is added: for 1.0, 1023 / 8 is 127.875
  // and becomes 127, which with 128/255 gives full scale.
  float t = std::trunc(s * p1);
  // Unlike the other mad steps this one's product is inexact, and lavapipe
  // rounds it before the add although vkd3d emits Fma (which Vulkan lets an
  // implementation split): volatile keeps the compiler from fusing it here.
  volatile float product = t * (1.0f / 255.0f);
  return product + p2;
}

TEST_F(DxbcFloatEncodingsTest, PWLGammaOverAllCodes) {
  std::vector<std::uint32_t> words;
  // The 256 inputs are exact gamma codes for one direction; for the other they are just evenly
  // spaced samples from 0 to 1.
  for (std::uint32_t i = 0; i <= 255; ++i) words.push_back(Bits(float(i) / 255.0f));
  struct Case {
    const char* name;
    Emit emit;
    float (*reference)(float);
  };
  const Case cases[] = {
      {"gamma to linear, saturated in the shader",
       [](dxbc::Assembler& a) {
         // The flag tells the emitter whether the source is already saturated; false makes it
         // clamp the value itself.
         DxbcShaderTranslator::PWLGammaToLinear(a, 2, 0, 1, 0, false, 3, 0, 3, 1);
       },
       PWLGammaToLinearReference},
      {"gamma to linear, pre-saturated, in place",
       [](dxbc::Assembler& a) {
         DxbcShaderTranslator::PWLGammaToLinear(a, 1, 0, 1, 0, true, 3, 2, 3, 3);
         a.OpMov(Dest::R(2, 0b0001), Src::R(1, dxbc::kSwizzleXXXX));
       },
       PWLGammaToLinearReference},
      {"linear to gamma",
       [](dxbc::Assembler& a) {
         DxbcShaderTranslator::PreSaturatedLinearToPWLGamma(a, 2, 0, 1, 0, 3, 0, 3, 1);
       },
       PreSaturatedLinearToPWLGammaReference},
      {"linear to gamma in place",
       [](dxbc::Assembler& a) {
         // Both scratches are in r1 next to the value, in z and w, so the conversion runs within a
         // single register.
         DxbcShaderTranslator::PreSaturatedLinearToPWLGamma(a, 1, 0, 1, 0, 1, 2, 1, 3);
         a.OpMov(Dest::R(2, 0b0001), Src::R(1, dxbc::kSwizzleXXXX));
       },
       PreSaturatedLinearToPWLGammaReference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint32_t> result = Run(c.emit, words);
    ASSERT_EQ(result.size(), words.size());
    for (std::uint32_t i = 0; i <= 255; ++i) {
      SCOPED_TRACE(i);
      // The bits must match, not just the values within a tolerance, so the references have to
      // keep the shader's order of operations: regrouping a product or a sum could change the last
      // bit.
      EXPECT_EQ(result[i], Bits(c.reference(Float(words[i]))));
    }
  }
}

}  // namespace
