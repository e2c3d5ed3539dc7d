// Guest memory in translated shaders, run as memory-export compute shaders
// on lavapipe: loads through one, two and four bindings (the split ones
// bound as small blocks of the test's memory), out-of-range addresses,
// plain and masked stores, and the byte-order swaps of words and 128-bit
// vectors against C++ references.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qel/graphics/texture_format.h"
#include "qel_test/spirv_check.h"
#include "qel_test/spirv_shader_runner.h"
#include "qel_test/vulkan_environment.h"
#include "spirv_translator_test_util.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using graphics::Shader;

// Words of each block of a split binding in the runs.
constexpr std::uint32_t kBlockWords = 64;
// Results go to the first words of block 0; inputs sit above them.
constexpr std::uint32_t kInputWord = 16;

// Reference for the word swap. Modes outside 1 to 3 return the value untouched, so 0, 4 and 7 act
// as no swap, which is also what the shader is expected to do with them.
std::uint32_t Swap32(std::uint32_t value, std::uint32_t endian) {
  return endian >= 1 && endian <= 3 ? xenos::GpuSwap(value, xenos::Endian(endian)) : value;
}

// Reference for the 128-bit swap, done in two steps: reorder the words, then swap bytes inside
// each. Mode 4 exchanges the words of each 64-bit half and mode 5 reverses all four; other modes
// keep the order. With mode 4, the pair 0x44332211, 0x88776655 becomes 0x55667788, 0x11223344, a
// byte reversal across 64 bits.
std::array<std::uint32_t, 4> Swap128(std::array<std::uint32_t, 4> v, std::uint32_t endian) {
  if (endian == 4) {
    v = {v[1], v[0], v[3], v[2]};
  } else if (endian == 5) {
    v = {v[3], v[2], v[1], v[0]};
  }
  // Swap32 leaves modes 4 and 5 alone, so they are mapped to 2, the full byte reversal of a word.
  // Without this the words would move but keep their byte order.
  std::uint32_t mode = endian == 4 || endian == 5 ? 2 : endian;
  for (std::uint32_t& word : v) {
    word = Swap32(word, mode);
  }
  return v;
}

// Works on a copy, so the range is the one feature that differs from the device's. The tests steer
// the number of bindings with it: 512 MiB divided by the range, so 0x08000000 gives four.
SpirvFeatures FeaturesWithRange(const SpirvFeatures& base, std::uint32_t range) {
  SpirvFeatures features = base;
  features.max_storage_buffer_range = range;
  return features;
}

class SpirvTranslatorSharedMemory : public VulkanTest {
 protected:
  using Body = std::function<void(SpirvProbeTranslator&)>;

  void SetUp() override {
    VulkanTest::SetUp();
    runner_ = SpirvShaderRunner::Create();
  }
  void TearDown() override {
    // Released before the base class tears down, the reverse of the order in SetUp.
    runner_.reset();
    VulkanTest::TearDown();
  }

  // Dereferences runner_, so a test must have returned on an empty runner before calling this.
  SpirvFeatures DeviceFeatures() const { return SpirvFeatures(&runner_->device()); }

  // Translates a memory-export compute shader whose one register write
  // runs `body`, checks the module and runs one invocation; guest memory
  // is `memory`, split in blocks of kBlockWords for several bindings.
  SpirvTranslated Run(const SpirvFeatures& features, const Body& body,
                      std::vector<std::uint32_t>& memory) {
    SpirvCfProgram program;
    program.Exec({}, {SpirvWriteRegister(0)});
    ucode::Alu address;
    address.vector_opcode = 11;
    address.is_export = true;
    address.vector_dest = 32;
    address.vector_mask = 0b1111;
    address.src = {ucode::AluOperand::Register(0), ucode::AluOperand::Register(1),
                   ucode::AluOperand::Constant(12)};
    // Starts as a plain register write and is turned into an export to 33, which pairs it with the
    // address export to 32. Only the first Exec is left writing a real register.
    ucode::Alu data = SpirvWriteRegister(33);
    data.is_export = true;
    program.Add(ucode::Alloc(3, 1));
    program.Exec({.end = true}, {address, data});

    // The same program around a body that emits nothing: the lines the
    // checks below count are those of the body.
    {
      // Uses the same features as the real translation. Otherwise the two modules could differ
      // outside the body and the subtraction in CountBodyLines would be meaningless.
      SpirvProbeTranslator baseline_translator(features);
      baseline_translator.on_alu = [](SpirvProbeTranslator&, const graphics::ParsedAluInstruction&) {
      };
      baseline_disassembly_ =
          TranslateSpirv(
              baseline_translator, xenos::ShaderType::kVertex, program.program(),
              SpirvVertexKey{.host_type = Shader::HostVertexShaderType::kMemExportCompute}.value())
              .disassembly;
    }
    SpirvProbeTranslator translator(features);
    translator.on_alu = [&](SpirvProbeTranslator& t, const graphics::ParsedAluInstruction& instr) {
      // The hook also sees the address and data export instructions. Without this filter the body
      // would be emitted for them too, and its stores, adds and counted lines would be repeated.
      if (instr.vector_and_constant_result.storage_target == graphics::ResultTarget::kRegister) {
        body(t);
      }
    };
    SpirvTranslated shader = TranslateSpirv(
        translator, xenos::ShaderType::kVertex, program.program(),
        SpirvVertexKey{.host_type = Shader::HostVertexShaderType::kMemExportCompute}.value());
    EXPECT_TRUE(shader.valid);
    EXPECT_EQ(shader.validation, "");
    SpirvShaderInputs inputs;
    std::uint32_t blocks = translator.shared_memory_block_count();
    // Grows memory to cover each block but never shrinks it; added words are 0. The tests already
    // pass 256 words, enough for four blocks of 64.
    memory.resize(std::max<std::size_t>(memory.size(), kBlockWords * blocks));
    inputs.shared_memory = memory;
    // With small blocks, word n of block b lives at b * 64 + n in the test's memory, however far
    // apart the blocks are in guest addresses.
    if (blocks > 1) {
      inputs.shared_memory_block_words = kBlockWords;
    }
    std::string error;
    // An expectation does not stop the function, so after a failed dispatch the copy back below
    // still runs and the caller's own checks follow.
    EXPECT_TRUE(runner_->Dispatch(shader.words, blocks, inputs, 1, error)) << error;
    // The runner binds at least its minimum of words.
    memory.assign(inputs.shared_memory.begin(),
                  inputs.shared_memory.begin() + std::ptrdiff_t(memory.size()));
    return shader;
  }

  // Lines of `text` in the last Run's module beyond those of its baseline.
  std::size_t CountBodyLines(const SpirvTranslated& shader, const std::string& text) const {
    // The counts are unsigned: if the baseline had more matches than the shader, the result would
    // wrap to a huge number and fail the comparison.
    return CountSpirvLines(shader.disassembly, text) -
           CountSpirvLines(baseline_disassembly_, text);
  }

  std::unique_ptr<SpirvShaderRunner> runner_;
  // Replaced by each Run, so lines must be counted before the next one.
  std::string baseline_disassembly_;
};

TEST_F(SpirvTranslatorSharedMemory, LoadsPickTheirBlockAndReadZeroOutOfRange) {
  if (!runner_) {
    return;
  }
  constexpr std::int32_t kMiB128 = 1 << 25;  // in dwords
  // Addresses are in dwords, while range is in bytes. A range of 0x10000000 holds 1 << 26 dwords,
  // so address (1 << 26) + 5 is word 5 of block 1, found at 64 + 5 = 69 in the test's memory. The
  // guest space ends at 1 << 27 dwords.
  struct Case {
    const char* name;
    std::uint32_t range;
    std::uint32_t blocks;
    std::int32_t address;
    // Index into the test's memory, or -1 for a read of 0.
    std::int32_t word;
  } cases[] = {
      {"one buffer, low", 0x20000000, 1, 20, 20},
      {"one buffer, at 512 MiB", 0x20000000, 1, 1 << 27, -1},
      {"one buffer, negative", 0x20000000, 1, -1, -1},
      {"two buffers, first", 0x10000000, 2, 21, 21},
      {"two buffers, second", 0x10000000, 2, (1 << 26) + 5, kBlockWords + 5},
      {"two buffers, at 512 MiB", 0x10000000, 2, 1 << 27, -1},
      {"four buffers, first", 0x08000000, 4, 22, 22},
      {"four buffers, just above 128 MiB", 0x08000000, 4, kMiB128 + 1, kBlockWords + 1},
      {"four buffers, fourth", 0x08000000, 4, 3 * kMiB128 + 7, 3 * kBlockWords + 7},
      {"four buffers, at 512 MiB", 0x08000000, 4, 1 << 27, -1},
      {"four buffers, negative", 0x08000000, 4, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpirvFeatures features = FeaturesWithRange(DeviceFeatures(), c.range);
    std::vector<std::uint32_t> memory(kBlockWords * 4);
    // Each word carries its own index, so a load from the wrong block or offset shows up by value:
    // word 69 holds 0xC0DE0045. Words below kInputWord stay 0 because word 0 is compared directly
    // with the loaded value.
    for (std::uint32_t i = kInputWord; i < memory.size(); ++i) {
      memory[i] = 0xC0DE0000u | i;
    }
    SpirvTranslated shader = Run(
        features,
        [&](SpirvProbeTranslator& t) {
          graphics::SpirvBuilder& b = t.builder();
          t.AddToSharedMemoryWord(
              0, t.LoadUint32FromSharedMemory(b.makeIntConstant(c.address)));
        },
        memory);
    EXPECT_EQ(memory[0], c.word < 0 ? 0u : 0xC0DE0000u | std::uint32_t(c.word));
    // Only split bindings branch on the block.
    EXPECT_EQ(CountBodyLines(shader, "DontFlatten"), c.blocks > 1 ? 1u : 0u);
  }
}

TEST_F(SpirvTranslatorSharedMemory, StoresAndMaskedStores) {
  if (!runner_) {
    return;
  }
  struct Case {
    const char* name;
    std::uint32_t range;
    std::int32_t address;
    // The word of the test's memory written, -1 for none.
    std::int32_t word;
    // Bits to replace; 0 selects the plain store, by passing 0 instead of a mask id.
    std::uint32_t mask;
  } cases[] = {
      {"one buffer", 0x20000000, 20, 20, 0},
      {"one buffer, masked", 0x20000000, 20, 20, 0x0000FFFF},
      {"one buffer, out of range", 0x20000000, 1 << 27, -1, 0},
      {"one buffer, out of range, masked", 0x20000000, -4, -1, 0xFF},
      {"two buffers, second, masked", 0x10000000, (1 << 26) + 3, kBlockWords + 3, 0xF0F0F0F0},
      {"four buffers, third", 0x08000000, (2 << 25) + 9, 2 * kBlockWords + 9, 0},
      {"four buffers, masked", 0x08000000, (1 << 25) + 2, kBlockWords + 2, 0xFF00FF00},
      {"four buffers, out of range", 0x08000000, 1 << 27, -1, 0},
  };
  constexpr std::uint32_t kOld = 0xAAAAAAAA;
  constexpr std::uint32_t kValue = 0x12345678;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpirvFeatures features = FeaturesWithRange(DeviceFeatures(), c.range);
    // Filling all of memory with the old value lets the full comparison after the run catch a
    // write to any wrong word, including one from an out-of-range address.
    std::vector<std::uint32_t> memory(kBlockWords * 4, kOld);
    std::vector<std::uint32_t> expected = memory;
    if (c.word >= 0) {
      // The mask keeps old bits where it is 0 and takes new ones where it is 1. For 0x0000FFFF,
      // 0xAAAA0000 | 0x00005678 gives 0xAAAA5678.
      expected[std::size_t(c.word)] = c.mask ? (kOld & ~c.mask) | (kValue & c.mask) : kValue;
    }
    SpirvTranslated shader = Run(
        features,
        [&](SpirvProbeTranslator& t) {
          graphics::SpirvBuilder& b = t.builder();
          t.StoreUint32ToSharedMemory(b.makeUintConstant(kValue), b.makeIntConstant(c.address),
                                      c.mask ? b.makeUintConstant(c.mask) : 0);
        },
        memory);
    EXPECT_EQ(memory, expected);
    // One pair of atomics per block's case.
    std::size_t blocks = 0x20000000 / c.range;
    // A masked store clears bits with one atomic and sets them with another. The count follows the
    // number of blocks and not the address, so a masked store that ends up writing nothing still
    // has its atomics in the module.
    EXPECT_EQ(CountBodyLines(shader, "OpAtomicAnd"), c.mask ? blocks : 0u);
    EXPECT_EQ(CountBodyLines(shader, "OpAtomicOr"), c.mask ? blocks : 0u);
  }
}

TEST_F(SpirvTranslatorSharedMemory, WordSwapsFollowTheRunTimeMode) {
  if (!runner_) {
    return;
  }
  // Bytes 11 22 33 44 in memory order, and three more words for vectors.
  const std::array<std::uint32_t, 4> words = {0x44332211, 0x01020304, 0xA0B0C0D0, 0xFFFE0100};
  // The expected first word is written out by hand, not computed by Swap32, so the shader and the
  // C++ reference cannot agree on a shared mistake.
  struct Case {
    std::uint32_t endian;
    // The first word after the swap, from its bytes.
    std::uint32_t first;
  } cases[] = {{0, 0x44332211}, {1, 0x33441122}, {2, 0x11223344},
               {3, 0x22114433}, {4, 0x44332211}, {7, 0x44332211}};
  // All words used here lie below 64, inside block 0, so the same addresses work for either
  // feature set; memory is still sized for four blocks.
  for (bool four_blocks : {false, true}) {
    SpirvFeatures features = four_blocks ? SpirvFeatures(false) : DeviceFeatures();
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "endian " << c.endian << (four_blocks ? ", 1.0" : ""));
      std::vector<std::uint32_t> memory(kBlockWords * 4);
      for (std::uint32_t i = 0; i < 4; ++i) {
        memory[kInputWord + i] = words[i];
      }
      memory[kInputWord + 4] = c.endian;
      Run(
          features,
          [&](SpirvProbeTranslator& t) {
            graphics::SpirvBuilder& b = t.builder();
            auto load = [&](std::uint32_t word) {
              return t.LoadUint32FromSharedMemory(b.makeIntConstant(int(word)));
            };
            // The mode is loaded from memory, not made a constant, so the module has to choose the
            // swap while running.
            spv::Id endian = load(kInputWord + 4);
            t.AddToSharedMemoryWord(0, t.EndianSwap32Uint(load(kInputWord), endian));
            std::vector<spv::Id> parts;
            for (std::uint32_t i = 0; i < 4; ++i) {
              parts.push_back(load(kInputWord + i));
            }
            // Same function as above, now given a four-component vector. Its results go to words 1
            // to 4, clear of the scalar result in word 0 and of the inputs from word 16.
            spv::Id vector = t.EndianSwap32Uint(b.createCompositeConstruct(t.type_uint4_, parts),
                                                endian);
            for (std::uint32_t i = 0; i < 4; ++i) {
              t.AddToSharedMemoryWord(
                  1 + i, b.createCompositeExtract(vector, t.type_uint_, i));
            }
          },
          memory);
      EXPECT_EQ(memory[0], c.first);
      for (std::uint32_t i = 0; i < 4; ++i) {
        // Component 0 swaps the same input as the scalar result, which ties Swap32 to the
        // handwritten table.
        EXPECT_EQ(memory[1 + i], Swap32(words[i], c.endian)) << "component " << i;
      }
    }
  }
}

TEST_F(SpirvTranslatorSharedMemory, VectorSwapsReorderWordsForModes4And5) {
  if (!runner_) {
    return;
  }
  // In memory order the bytes run 11, 22, 33 up to FF, 00. All sixteen differ, so any misplaced
  // byte changes the result.
  const std::array<std::uint32_t, 4> words = {0x44332211, 0x88776655, 0xCCBBAA99, 0x00FFEEDD};
  for (bool old_version : {false, true}) {
    SpirvFeatures features = old_version ? SpirvFeatures(false) : DeviceFeatures();
    // Modes 0 to 3 check that the vector swap falls back to swapping each word in place, and 6
    // that an unhandled mode changes nothing.
    for (std::uint32_t endian = 0; endian <= 6; ++endian) {
      SCOPED_TRACE(testing::Message() << "endian " << endian << (old_version ? ", 1.0" : ""));
      std::vector<std::uint32_t> memory(kBlockWords * 4);
      for (std::uint32_t i = 0; i < 4; ++i) {
        memory[kInputWord + i] = words[i];
      }
      memory[kInputWord + 4] = endian;
      Run(
          features,
          [&](SpirvProbeTranslator& t) {
            graphics::SpirvBuilder& b = t.builder();
            std::vector<spv::Id> parts;
            for (std::uint32_t i = 0; i < 4; ++i) {
              parts.push_back(t.LoadUint32FromSharedMemory(b.makeIntConstant(int(kInputWord + i))));
            }
            spv::Id endian_id =
                t.LoadUint32FromSharedMemory(b.makeIntConstant(int(kInputWord + 4)));
            // The swap needs all four words at once, since modes 4 and 5 move data between
            // components. For mode 4 the results are 0x55667788, 0x11223344, 0xDDEEFF00 and
            // 0x99AABBCC.
            spv::Id vector = t.EndianSwap128Uint4(
                b.createCompositeConstruct(t.type_uint4_, parts), endian_id);
            for (std::uint32_t i = 0; i < 4; ++i) {
              t.AddToSharedMemoryWord(i, b.createCompositeExtract(vector, t.type_uint_, i));
            }
          },
          memory);
      std::array<std::uint32_t, 4> expected = Swap128(words, endian);
      for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(memory[i], expected[i]) << "word " << i;
      }
    }
  }
  // Mode 5 reverses the words and their bytes: the last byte comes first.
  EXPECT_EQ(Swap128(words, 5)[0], 0xDDEEFF00u);
}

}  // namespace
}  // namespace qel::test
