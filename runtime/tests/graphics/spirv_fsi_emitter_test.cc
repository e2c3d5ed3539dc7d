// The interlock render back end's arithmetic (SpirvFsiEmitter), wrapped in
// compute modules that turn rows of guest memory words into results on
// lavapipe, against the CPU EDRAM model of the test support: sample masks,
// EDRAM addressing, the depth/stencil decision, and colour unpacking,
// packing and blending. Lavapipe has no fragment shader interlock, so the
// pixel shaders themselves are only validated (spirv_translator_fsi_test).

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "graphics/spirv/builder.h"
#include "graphics/spirv/fsi_emitter.h"
#include "qel_test/edram_model.h"
#include "qel_test/spirv_check.h"
#include "qel_test/spirv_shader_runner.h"
#include "qel_test/vulkan_environment.h"

namespace qel::test {
namespace {

using graphics::SpirvBuilder;
using graphics::SpirvFsiEmitter;

// Workgroup width shared by the two halves of the harness. RowModule declares it as the shader's
// LocalSize and Run rounds the row count up to a multiple of it. If the two disagreed, some rows
// would stay unprocessed or invocations would index past the buffer.
constexpr std::uint32_t kLocalSize = 16;

// Turns one row of input words into result words (at most as many).
using RowBody = std::function<std::vector<spv::Id>(SpirvBuilder& b, SpirvFsiEmitter& fsi,
                                                   const std::vector<spv::Id>& words)>;

// Builds a compute module in which the invocation with global id x owns the words from x *
// row_words up to the next row. It loads the whole row, lets `body` emit code on the loaded
// values, then stores the results over the start of the same row. The generated code has no bounds
// check, so the buffer must cover the full dispatch, which Run arranges.
std::vector<std::uint32_t> RowModule(std::uint32_t row_words, const RowBody& body) {
  // This is the SPIR-V version word for 1.3, where the StorageBuffer storage class used below is
  // core and needs no extension.
  SpirvBuilder b(0x00010300);
  b.addCapability(spv::CapabilityShader);
  b.setMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
  spv::Id glsl = b.import("GLSL.std.450");
  spv::Id type_uint = b.makeUintType(32);
  spv::Id type_words = b.makeRuntimeArray(type_uint);
  // A stride of 4 packs the words tightly, so array index i is dword i of the memory the test
  // filled.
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
  // Start of this invocation's row: with 5 words per row, invocation 3 begins at word 15.
  spv::Id first = b.createBinOp(
      spv::OpIMul, type_uint,
      b.createCompositeExtract(b.createLoad(invocation, spv::NoPrecision), type_uint, 0),
      b.makeUintConstant(row_words));
  std::vector<spv::Id> pointers, words;
  for (std::uint32_t i = 0; i < row_words; ++i) {
    spv::Id index = b.createBinOp(spv::OpIAdd, type_uint, first, b.makeUintConstant(i));
    // The pointers are kept because the results are stored through them later. Loading the row
    // before `body` runs means that overwriting it cannot disturb an input still in use.
    pointers.push_back(
        b.createAccessChain(spv::StorageClassStorageBuffer, buffer, {b.makeIntConstant(0), index}));
    words.push_back(b.createLoad(pointers.back(), spv::NoPrecision));
  }
  SpirvFsiEmitter fsi(b, glsl);
  std::vector<spv::Id> results = body(b, fsi, words);
  // A body with more results than row words fails here, and the loop below also stops at the row's
  // end so that surplus results do not spill into the next invocation's row.
  EXPECT_LE(results.size(), words.size());
  for (std::size_t i = 0; i < results.size() && i < pointers.size(); ++i) {
    spv::Id result = results[i];
    // Bodies may return floats, but the buffer holds uints and OpStore needs matching types. The
    // bitcast keeps the exact bits, so NaN and infinity reach the test. It cannot take a bool,
    // which is why such results go through BoolToUint first.
    if (b.getTypeId(result) != type_uint) {
      result = b.createUnaryOp(spv::OpBitcast, type_uint, result);
    }
    b.createStore(result, pointers[i]);
  }
  b.makeReturn(true);
  spv::Instruction* entry_point = b.addEntryPoint(spv::ExecutionModelGLCompute, function, "main");
  // SPIR-V requires an entry point to list the Input variables it uses in its interface. The
  // storage buffer need not be listed in version 1.3.
  entry_point->addIdOperand(invocation);
  b.addExecutionMode(function, spv::ExecutionModeLocalSize, kLocalSize, 1, 1);
  std::vector<unsigned int> raw;
  b.dump(raw);
  std::vector<std::uint32_t> module(raw.begin(), raw.end());
  // A validation error is printed as the mismatching string. The check is non-fatal because a
  // function that returns a value cannot use the ASSERT macros, so the module is still returned.
  EXPECT_EQ(ValidateSpirv(module), "");
  return module;
}

std::uint32_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }
float Float(std::uint32_t bits) { return std::bit_cast<float>(bits); }

spv::Id AsFloat(SpirvBuilder& b, spv::Id word) {
  return b.createUnaryOp(spv::OpBitcast, b.makeFloatType(32), word);
}
// Row words carry flags as integers, since the buffer has no bool type. Any nonzero word counts as
// true, so a masked bit such as 16 works as well as 1.
spv::Id IsSet(SpirvBuilder& b, spv::Id word) {
  return b.createBinOp(spv::OpINotEqual, b.makeBoolType(), word, b.makeUintConstant(0));
}
// Select is the conversion here because a SPIR-V bool has no defined bit pattern to cast. True
// becomes 1 and false 0, matching std::uint32_t(bool) on the CPU side.
spv::Id BoolToUint(SpirvBuilder& b, spv::Id value) {
  return b.createTriOp(spv::OpSelect, b.makeUintType(32), value, b.makeUintConstant(1),
                       b.makeUintConstant(0));
}

// Fixture that owns the shader runner and turns a row body plus input rows into output rows. The
// runner is created after the base class has set up and released before the base class tears down,
// so its lifetime lies inside that of the Vulkan environment.
class SpirvFsiEmitterTest : public VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    runner_ = SpirvShaderRunner::Create();
  }
  void TearDown() override {
    runner_.reset();
    VulkanTest::TearDown();
  }

  // The rows after one dispatch: each row `row_words` words, results
  // replacing its first words.
  std::vector<std::vector<std::uint32_t>> Run(const RowBody& body,
                                              const std::vector<std::vector<std::uint32_t>>& rows,
                                              std::uint32_t row_words) {
    std::vector<std::vector<std::uint32_t>> out;
    // Without a runner the result is empty. Callers must therefore assert the number of rows
    // before indexing, and the tests below do so.
    if (!runner_) {
      return out;
    }
    // Rounds up to whole workgroups: 24 rows give (24 + 15) / 16 = 2 groups, or 32 invocations.
    // The last 8 then work on zero-filled rows.
    std::uint32_t groups = std::uint32_t((rows.size() + kLocalSize - 1) / kLocalSize);
    SpirvShaderInputs inputs;
    // Sized by invocations and not by rows, so the padding invocations of the last group also have
    // memory to read and write. Zero fill also covers rows given with fewer words than row_words,
    // which leaves room for bodies with more results than inputs.
    inputs.shared_memory.assign(std::size_t(groups) * kLocalSize * row_words, 0);
    for (std::size_t r = 0; r < rows.size(); ++r) {
      EXPECT_LE(rows[r].size(), row_words);
      for (std::size_t i = 0; i < rows[r].size() && i < row_words; ++i) {
        inputs.shared_memory[r * row_words + i] = rows[r][i];
      }
    }
    std::string error;
    // The dispatch works on inputs.shared_memory, so the results are read from the same vector
    // that held the inputs.
    EXPECT_TRUE(runner_->Dispatch(RowModule(row_words, body), 1, inputs, groups, error)) << error;
    // Copies back the caller's rows and drops the padding ones. Each returned row has row_words
    // entries, and those after the body's last result are not written by the shader.
    for (std::size_t r = 0; r < rows.size(); ++r) {
      out.emplace_back(inputs.shared_memory.begin() + std::ptrdiff_t(r * row_words),
                       inputs.shared_memory.begin() + std::ptrdiff_t((r + 1) * row_words));
    }
    return out;
  }

  // May be null if creation failed; Run checks for that.
  std::unique_ptr<SpirvShaderRunner> runner_;
};

// Sample mask ------------------------------------------------------------

TEST_F(SpirvFsiEmitterTest, GuestSampleMaskMapsHostSamples) {
  // `msaa` is 0, 1 or 2 for one, two or four samples. `native` says whether two guest samples run
  // on two host samples or on four.
  struct Row {
    std::uint32_t host;
    std::uint32_t msaa;
    bool native;
    std::uint32_t expected;
  };
  // In the non-native two-sample rows guest 0 is host 0 and guest 1 is host 3, so 0b1000 becomes
  // 0b10, while 0b0110 touches neither and gives 0.
  const Row rows[] = {
      // One sample: as is.
      {0b1, 0, true, 0b1},
      {0b0, 0, false, 0b0},
      // Two samples, native: host 1 is guest 0, host 0 is guest 1.
      {0b01, 1, true, 0b10},
      {0b10, 1, true, 0b01},
      {0b11, 1, true, 0b11},
      // Two samples over four host ones: guest 1 is host 3.
      {0b1000, 1, false, 0b10},
      {0b0001, 1, false, 0b01},
      {0b0110, 1, false, 0b00},
      {0b1111, 1, false, 0b11},
      // Four samples: guest 1 and 2 swapped.
      {0b0010, 2, true, 0b0100},
      {0b0100, 2, false, 0b0010},
      {0b1001, 2, true, 0b1001},
      {0b1111, 2, true, 0b1111},
  };
  // `native` is a C++ argument fixed while the module is built, not a word the shader reads, so
  // each value needs its own module and dispatch.
  for (bool native : {false, true}) {
    std::vector<std::vector<std::uint32_t>> inputs;
    std::vector<const Row*> picked;
    for (const Row& row : rows) {
      // The flag changes the mapping at two samples alone. Rows with one or four samples therefore
      // run in both passes, whatever their own `native` says, and must give the same mask in both.
      if (row.native == native || row.msaa != 1) {
        inputs.push_back({row.host, row.msaa});
        // Filtering breaks the link between the output index and `rows`, so the pointers record
        // which row produced output i.
        picked.push_back(&row);
      }
    }
    auto out = Run(
        [native](SpirvBuilder& b, SpirvFsiEmitter& fsi, const std::vector<spv::Id>& w) {
          return std::vector<spv::Id>{fsi.GuestSampleMask(
              b.createUnaryOp(spv::OpBitcast, b.makeIntType(32), w[0]), w[1], native)};
        },
        inputs, 2);
    ASSERT_EQ(out.size(), picked.size());
    for (std::size_t i = 0; i < picked.size(); ++i) {
      const Row& row = *picked[i];
      SCOPED_TRACE(testing::Message() << "host " << row.host << " msaa " << row.msaa
                                      << " native " << native);
      // The CPU model is held to the literal expectation as well, so a mistake shared by model and
      // shader does not pass as agreement.
      EXPECT_EQ(EdramGuestSampleMask(row.host, row.msaa, native), row.expected);
      EXPECT_EQ(out[i][0], row.expected);
    }
  }
}

// Addressing -------------------------------------------------------------

struct AddressRow {
  // x and y are pixels after resolution scaling. pitch is the dwords in one row of tiles, such as
  // 8 * 1280 for eight unscaled tiles, and depth_base is also in dwords.
  std::uint32_t x, y, msaa, pitch, depth_base;
};

// Depth address, colour offsets, then the 32bpp and 64bpp sample offsets
// of samples 1-3 from the depth address and the colour offsets.
RowBody AddressBody(std::uint32_t scale_x, std::uint32_t scale_y) {
  // The scale is captured when the module is built, so each scale needs its own dispatch. The body
  // takes 5 words and returns 3 + 3 + 3 = 9, so callers must ask for rows of 9.
  return [=](SpirvBuilder& b, SpirvFsiEmitter& fsi, const std::vector<spv::Id>& w) {
    spv::Id type_float = b.makeFloatType(32);
    // Only x and y differ between rows; the constant z and w just complete the four-component
    // fragment coordinate.
    spv::Id frag_coord = b.createCompositeConstruct(
        b.makeVectorType(type_float, 4),
        {AsFloat(b, w[0]), AsFloat(b, w[1]), b.makeFloatConstant(0.5f),
         b.makeFloatConstant(1.0f)});
    SpirvFsiEmitter::EdramOffsets offsets =
        fsi.LoadEdramOffsets(frag_coord, w[2], w[3], w[4], scale_x, scale_y, true);
    std::vector<spv::Id> results = {offsets.depth_address, offsets.color_offset_32bpp,
                                    offsets.color_offset_64bpp};
    spv::Id is_64bpp = b.makeBoolConstant(true);
    for (std::uint32_t i = 1; i < 4; ++i) {
      // The 0 is a null id in place of a 64bpp condition and gives the 32bpp layout, one dword per
      // sample. CheckAddresses compares these results with the model's `false` case.
      results.push_back(fsi.AddSampleOffset(offsets.depth_address, i, 0, scale_x));
    }
    for (std::uint32_t i = 1; i < 4; ++i) {
      results.push_back(fsi.AddSampleOffset(offsets.color_offset_64bpp, i, is_64bpp, scale_x));
    }
    return results;
  };
}

// Compares the shader's addresses with the CPU model, which gets integer pixel coordinates while
// the shader gets pixel centres. The scales passed here must be the ones given to AddressBody.
void CheckAddresses(const std::vector<AddressRow>& rows,
                    const std::vector<std::vector<std::uint32_t>>& out, std::uint32_t scale_x,
                    std::uint32_t scale_y) {
  // A fatal assertion leaves this helper but not the test that called it, so both callers assert
  // the size again before indexing `out` themselves.
  ASSERT_EQ(out.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const AddressRow& row = rows[i];
    SCOPED_TRACE(testing::Message() << "pixel (" << row.x << ", " << row.y << ") msaa "
                                    << row.msaa << " base " << row.depth_base << " scale "
                                    << scale_x << "x" << scale_y);
    EdramPixelOffsets model = EdramPixelOffsetsOf(row.x, row.y, row.msaa, row.pitch,
                                                  row.depth_base, scale_x, scale_y);
    EXPECT_EQ(out[i][0], model.depth_address);
    EXPECT_EQ(out[i][1], model.color_offset_32bpp);
    EXPECT_EQ(out[i][2], model.color_offset_64bpp);
    // Words 3 to 5 hold 32bpp samples 1 to 3 and words 6 to 8 the 64bpp ones, hence the bases 2
    // and 5 with s starting at 1.
    for (std::uint32_t s = 1; s < 4; ++s) {
      EXPECT_EQ(out[i][2 + s], model.depth_address + EdramSampleOffset(s, false, scale_x));
      EXPECT_EQ(out[i][5 + s], model.color_offset_64bpp + EdramSampleOffset(s, true, scale_x));
    }
  }
}

TEST_F(SpirvFsiEmitterTest, EdramOffsetsFollowTheTileLayout) {
  // 640-pixel-wide surfaces: 8 tiles of 80 samples per row at one sample.
  const std::vector<AddressRow> rows = {
      {0, 0, 0, 8 * 1280, 0},      {40, 0, 0, 8 * 1280, 0},  {39, 15, 0, 8 * 1280, 0},
      {81, 17, 0, 8 * 1280, 0},    {5, 3, 1, 8 * 1280, 0},   {45, 9, 2, 16 * 1280, 1280},
      {639, 479, 0, 8 * 1280, 0},  {0, 0, 0, 8 * 1280, kEdramModelDwords - 10},
      {50, 20, 2, 16 * 1280, kEdramModelDwords - 1280},
  };
  std::vector<std::vector<std::uint32_t>> inputs;
  for (const AddressRow& row : rows) {
    // Adding 0.5 gives the pixel centre, the form in which a fragment coordinate reaches a pixel
    // shader.
    inputs.push_back({Bits(float(row.x) + 0.5f), Bits(float(row.y) + 0.5f), row.msaa, row.pitch,
                      row.depth_base});
  }
  auto out = Run(AddressBody(1, 1), inputs, 9);
  CheckAddresses(rows, out, 1, 1);
  ASSERT_EQ(out.size(), rows.size());
  // Pixel (0, 0): depth in the right half of tile 0, colour at 0.
  EXPECT_EQ(out[0][0], 40u);
  EXPECT_EQ(out[0][1], 0u);
  EXPECT_EQ(out[0][2], 0u);
  // Pixel (40, 0): depth in the left half, 64bpp in the next tile.
  EXPECT_EQ(out[1][0], 0u);
  EXPECT_EQ(out[1][1], 40u);
  // At 64bpp a pixel takes two dwords, so pixel 40 starts at 80, which is the tile width. It
  // therefore moves to the start of the next tile, 1280 dwords on.
  EXPECT_EQ(out[1][2], 1280u);
  // Sample offsets: a row of 80 below, then 1 or 2 to the right.
  EXPECT_EQ(out[0][3], 40u + 80u);
  EXPECT_EQ(out[0][4], 41u);
  EXPECT_EQ(out[0][5], 40u + 81u);
  // Word 7 is 64bpp sample 2, one sample to the right and so two dwords. Word 8 is sample 3, which
  // adds the row of 80 to that.
  EXPECT_EQ(out[0][7], 2u);
  EXPECT_EQ(out[0][8], 82u);
  // A depth base near the end wraps to the start.
  EXPECT_EQ(out[7][0], 30u);
}

TEST_F(SpirvFsiEmitterTest, EdramOffsetsScaleWithTheResolution) {
  // Scaled 2 x 2, a tile is 160 by 32 samples, or 5120 dwords, so pitches and bases grow by four.
  // Pixel 80 here plays the part that pixel 40 plays unscaled.
  const std::vector<AddressRow> rows = {
      {0, 0, 0, 16 * 5120, 0},    {80, 0, 0, 16 * 5120, 0},   {79, 31, 0, 16 * 5120, 0},
      {100, 40, 2, 32 * 5120, 0}, {0, 0, 0, 16 * 5120, 4 * kEdramModelDwords - 5},
  };
  std::vector<std::vector<std::uint32_t>> inputs;
  for (const AddressRow& row : rows) {
    inputs.push_back({Bits(float(row.x) + 0.5f), Bits(float(row.y) + 0.5f), row.msaa, row.pitch,
                      row.depth_base});
  }
  auto out = Run(AddressBody(2, 2), inputs, 9);
  CheckAddresses(rows, out, 2, 2);
  ASSERT_EQ(out.size(), rows.size());
  // At 2 x 2 half a tile is 80 samples and a tile 5120 dwords.
  EXPECT_EQ(out[0][0], 80u);
  EXPECT_EQ(out[1][2], 5120u);
  // The buffer is 10485760 dwords: a base 5 short of it wraps.
  EXPECT_EQ(4 * kEdramModelDwords, 10485760u);
  EXPECT_EQ(out[4][0], 75u);
  // Sample 1 is a scaled row (160 dwords) below.
  EXPECT_EQ(out[0][3], 80u + 160u);
}

// Depth and stencil ------------------------------------------------------

TEST_F(SpirvFsiEmitterTest, StoredDepthRoundsToTheFormat) {
  const float depths[] = {0.0f, 1.0f, 0.5f, 0.25f, 1.0f / 3.0f, 0.999999f, 1e-7f};
  std::vector<std::vector<std::uint32_t>> inputs;
  for (float depth : depths) {
    // Each depth yields two rows, fixed point first and float24 second, so the fixed-point result
    // of depths[k] is at index 2k.
    inputs.push_back({Bits(depth), 0});
    inputs.push_back({Bits(depth), 1});
  }
  auto out = Run(
      [](SpirvBuilder& b, SpirvFsiEmitter& fsi, const std::vector<spv::Id>& w) {
        return std::vector<spv::Id>{fsi.StoredDepth(AsFloat(b, w[0]), IsSet(b, w[1]))};
      },
      inputs, 2);
  ASSERT_EQ(out.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "depth " << Float(inputs[i][0]) << " float24 "
                                    << inputs[i][1]);
    EXPECT_EQ(out[i][0], EdramStoredDepth(Float(inputs[i][0]), inputs[i][1] != 0));
  }
  // Index 2 is depth 1.0 in fixed point, which must reach the largest 24-bit code.
  EXPECT_EQ(out[2][0], 16777215u);
  // 8388607.5 rounds to even.
  EXPECT_EQ(out[4][0], 8388608u);
}

TEST_F(SpirvFsiEmitterTest, DepthStencilFunctionsAndOperations) {
  // `old` is the stored word, with depth in the upper 24 bits and stencil in the low 8.
  // `new_depth` is a bare 24-bit depth, not shifted.
  struct Row {
    const char* name;
    EdramDepthStencilState state;
    std::uint32_t old;
    std::uint32_t new_depth;
  };
  // Builds a state for the depth comparison alone: the stencil fields keep their defaults.
  auto depth = [](bool less, bool equal, bool greater, bool write) {
    EdramDepthStencilState state;
    state.pass_if_less = less;
    state.pass_if_equal = equal;
    state.pass_if_greater = greater;
    state.depth_write = write;
    return state;
  };
  // Depth passes for any value by default, so the outcome hangs on the stencil function. With
  // depth_passes false the depth-fail operation is reached instead. As the rows use them,
  // functions 1, 2, 4 and 7 are less, equal, greater and pass, and operations 1 to 7 are zero,
  // replace, increment clamp, decrement clamp, invert, increment wrap and decrement wrap.
  auto stencil = [](std::uint32_t function, std::uint32_t fail, std::uint32_t pass,
                    std::uint32_t depth_fail, std::uint32_t reference,
                    std::uint32_t write_mask = 0xFF, std::uint32_t read_mask = 0xFF,
                    bool depth_passes = true) {
    EdramDepthStencilState state;
    state.pass_if_less = state.pass_if_equal = state.pass_if_greater = depth_passes;
    state.stencil_test = true;
    state.stencil_function = function;
    state.stencil_fail_op = fail;
    state.depth_pass_op = pass;
    state.depth_fail_op = depth_fail;
    state.stencil_reference = reference;
    state.stencil_write_mask = write_mask;
    state.stencil_read_mask = read_mask;
    return state;
  };
  // A depth well inside the range, so d - 1 and d + 1 are valid neighbours and test that less and
  // greater are strict.
  const std::uint32_t d = 0x123456;
  // The stencil comparison has the reference on its left: less passes for reference 0x10 against
  // stored 0x20 and fails for 0x30. In the read mask row both sides are masked, 0x1F and 0xAF to
  // 0x0F, so they compare equal. The write mask merges: replacing 0x05 with 0xAB under 0xF0 gives
  // 0xA0 | 0x05 = 0xA5.
  const Row rows[] = {
      {"less passes", depth(true, false, false, true), (d << 8) | 7, d - 1},
      {"less fails on equal", depth(true, false, false, true), (d << 8) | 7, d},
      {"less or equal", depth(true, true, false, true), (d << 8) | 7, d},
      {"greater", depth(false, false, true, true), (d << 8) | 7, d + 1},
      {"never", depth(false, false, false, true), (d << 8) | 7, d},
      {"always without write", depth(true, true, true, false), (d << 8) | 7, 5},
      {"write keeps stencil", depth(true, true, true, true), (d << 8) | 0xA5, 0xFFFFFF},
      {"never with depth-fail replace", stencil(7, 0, 0, 2, 0x3C, 0xFF, 0xFF, false),
       (d << 8) | 1, d},
      {"increment clamp at 255", stencil(7, 0, 3, 0, 0), (d << 8) | 255, d},
      {"increment clamp", stencil(7, 0, 3, 0, 0), (d << 8) | 9, d},
      {"decrement clamp at 0", stencil(7, 0, 4, 0, 0), d << 8, d},
      {"increment wrap at 255", stencil(7, 0, 6, 0, 0), (d << 8) | 255, d},
      {"decrement wrap at 0", stencil(7, 0, 7, 0, 0), d << 8, d},
      {"invert", stencil(7, 0, 5, 0, 0), (d << 8) | 0x0F, d},
      {"invert through mask", stencil(7, 0, 5, 0, 0, 0x0F), (d << 8) | 0x5A, d},
      {"zero", stencil(7, 0, 1, 0, 0), (d << 8) | 0x77, d},
      {"replace through mask", stencil(7, 0, 2, 0, 0xAB, 0xF0), (d << 8) | 0x05, d},
      {"write mask 0", stencil(7, 0, 1, 0, 0, 0x00), (d << 8) | 0x77, d},
      {"equal passes", stencil(2, 1, 6, 0, 0x10), (d << 8) | 0x10, d},
      {"equal fails to zero", stencil(2, 1, 6, 0, 0x10), (d << 8) | 0x11, d},
      {"read mask", stencil(2, 1, 6, 0, 0x1F, 0xFF, 0x0F), (d << 8) | 0xAF, d},
      {"less on reference", stencil(1, 5, 0, 0, 0x10), (d << 8) | 0x20, d},
      {"less fails", stencil(1, 5, 0, 0, 0x30), (d << 8) | 0x20, d},
      {"greater", stencil(4, 0, 2, 0, 0x30), (d << 8) | 0x20, d},
  };
  std::vector<std::vector<std::uint32_t>> inputs;
  for (const Row& row : rows) {
    const EdramDepthStencilState& s = row.state;
    // Packs the five booleans into one word. The bit order must match the masks 1, 2, 4, 8 and 16
    // that the shader body tests below.
    std::uint32_t flags = std::uint32_t(s.pass_if_less) | std::uint32_t(s.pass_if_equal) << 1 |
                          std::uint32_t(s.pass_if_greater) << 2 |
                          std::uint32_t(s.depth_write) << 3 | std::uint32_t(s.stencil_test) << 4;
    inputs.push_back({row.old, row.new_depth, flags, s.word_0(), s.word_1()});
  }
  auto out = Run(
      [](SpirvBuilder& b, SpirvFsiEmitter& fsi, const std::vector<spv::Id>& w) {
        // Emits a test of one bit of the flag word. `bit` is a mask, not a bit position.
        auto flag = [&](std::uint32_t bit) {
          return IsSet(b, b.createBinOp(spv::OpBitwiseAnd, b.makeUintType(32), w[2],
                                        b.makeUintConstant(bit)));
        };
        SpirvFsiEmitter::DepthStencilState state;
        state.pass_if_less = flag(1);
        state.pass_if_equal = flag(2);
        state.pass_if_greater = flag(4);
        state.depth_write = flag(8);
        state.stencil_test = flag(16);
        state.stencil_word_0 = w[3];
        state.stencil_word_1 = w[4];
        SpirvFsiEmitter::DepthStencilResult result = fsi.DepthStencilSample(state, w[0], w[1]);
        // The body returns two words; the other three words of each row still hold inputs and are
        // not compared.
        return std::vector<spv::Id>{BoolToUint(b, result.pass), result.result};
      },
      inputs, 5);
  ASSERT_EQ(out.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EdramDepthStencilResult model =
        EdramDepthStencilSample(rows[i].state, rows[i].old, rows[i].new_depth);
    EXPECT_EQ(out[i][0], std::uint32_t(model.pass));
    EXPECT_EQ(out[i][1], model.result) << std::hex << out[i][1] << " vs " << model.result;
  }
  // Facts the model must also hold.
  EXPECT_EQ(out[8][1] & 0xFF, 255u);
  EXPECT_EQ(out[10][1] & 0xFF, 0u);
  EXPECT_EQ(out[11][1] & 0xFF, 0u);
  EXPECT_EQ(out[12][1] & 0xFF, 255u);
  EXPECT_EQ(out[12][1] >> 8, d);
  EXPECT_EQ(out[16][1] & 0xFF, 0xA5u);
  EXPECT_EQ(out[17][1], (d << 8) | 0x77);
  // The depth test fails in this row, yet the stencil is still replaced by the reference: a
  // failing sample can change the stored word.
  EXPECT_EQ(out[7][0], 0u);
  EXPECT_EQ(out[7][1] & 0xFF, 0x3Cu);
}

// Colour -----------------------------------------------------------------

constexpr std::uint32_t k8888 = 0x60, k8888Gamma = 0x61, k2101010 = 0x62, k2101010As = 0x6A,
                        k2101010Float = 0x43, k2101010FloatAs = 0x4C, k1616 = 0x64,
                        k16161616 = 0x75, k1616Float = 0x06, k16161616Float = 0x17,
                        k32Float = 0x0E, k3232Float = 0x1F;

// Treats any two NaNs as equal, since their payload may differ between GPU and CPU. All other
// values must match bit for bit, so +0 and -0 count as different.
bool SameFloat(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || Bits(a) == Bits(b);
}

TEST_F(SpirvFsiEmitterTest, UnpackColorByFormat) {
  struct Row {
    std::uint32_t format, low, high;
  };
  // Components start at the low bits: 0xFF804000 holds red 0x00, green 0x40, blue 0x80 and alpha
  // 0xFF. In the first 10-bit float row red is 0x180, exponent 3 with no mantissa, which reads as
  // 1.0.
  const Row rows[] = {
      {k8888, 0xFF804000, 0},
      {k8888, 0x01FF7F00, 0},
      {k8888Gamma, 0xFF00FF00, 0},
      {k2101010, 0x7FF003FF, 0},
      {k2101010As, 0x40000001, 0},
      {k2101010Float, 0xC0060180, 0},
      {k2101010FloatAs, 0x3FFFFFFF, 0},
      {k1616, 0x80008001, 0},
      {k1616, 0x7FFF4000, 0},
      {k16161616, 0x00017FFF, 0xC0008000},
      {k1616Float, 0x3C00C500, 0},
      {k16161616Float, 0x7BFF0001, 0xFC003555},
      {k32Float, 0x7FC00000, 0x12345678},
      {k3232Float, 0xFF800000, 0x7F800000},
      {0x0B, 0x3F800000, 0x40000000},
  };
  std::vector<std::vector<std::uint32_t>> inputs;
  for (const Row& row : rows) {
    // The last word is padding. The body reads three words but returns four components, so the row
    // needs four.
    inputs.push_back({row.low, row.high, row.format, 0});
  }
  auto out = Run(
      [](SpirvBuilder&, SpirvFsiEmitter& fsi, const std::vector<spv::Id>& w) {
        std::array<spv::Id, 4> c = fsi.UnpackColor({w[0], w[1]}, w[2]);
        return std::vector<spv::Id>(c.begin(), c.end());
      },
      inputs, 4);
  ASSERT_EQ(out.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "format 0x" << std::hex << rows[i].format << " 0x"
                                    << rows[i].low << " 0x" << rows[i].high);
    EdramColor model = EdramUnpackColor(rows[i].low, rows[i].high, rows[i].format);
    for (std::uint32_t c = 0; c < 4; ++c) {
      EXPECT_TRUE(SameFloat(Float(out[i][c]), model[c]))
          << "component " << c << ": " << Float(out[i][c]) << " vs " << model[c];
    }
  }
  // 255 is 1.0; alpha code 1 of 2 bits is 1/3; -32768 and -32767 are -32.
  EXPECT_EQ(Float(out[0][3]), 1.0f);
  EXPECT_EQ(Float(out[4][3]), 1.0f / 3.0f);
  EXPECT_EQ(Float(out[7][0]), -32.0f);
  EXPECT_EQ(Float(out[7][1]), -32.0f);
  // Code 0x4000 is 16384, and 16384 * 32 / 32767 is slightly above 16, hence the tolerance.
  EXPECT_NEAR(Float(out[8][0]), 16.0005f, 1e-4f);
  EXPECT_EQ(Float(out[5][0]), 1.0f);
  EXPECT_TRUE(std::isnan(Float(out[12][0])));
  EXPECT_EQ(Float(out[13][0]), -std::numeric_limits<float>::infinity());
  // An unknown word reads as k_32_FLOAT.
  EXPECT_EQ(Float(out[14][0]), 1.0f);
  // The high word of this row is 2.0 as a float, so a green of 0 shows that it was not read.
  EXPECT_EQ(Float(out[14][1]), 0.0f);
}

TEST_F(SpirvFsiEmitterTest, ClampAndPackColorByFormat) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    std::uint32_t format;
    EdramColor color;
  };
  // The inputs mix in-range values, values beyond both limits, NaN and infinities. The alpha 0.5 /
  // 1023.96875 is deliberate: the 16-bit scale is 32767 / 32 = 1023.96875, so it lands halfway
  // between codes 0 and 1 and tests the rounding of ties.
  const Row rows[] = {
      {k8888, {1.0f, 0.5f, nan, 255.0f}},
      {k8888, {-1.0f, 0.25f, 0.75f, 0.0f}},
      {k8888Gamma, {0.0f, 1.0f, 2.0f, 0.5f}},
      {k2101010, {1.0f, 0.5f, 0.0f, 0.5f}},
      {k2101010As, {0.1f, 0.9f, nan, 1.0f}},
      {k2101010Float, {1.0f, 31.875f, 100.0f, 0.25f}},
      {k2101010FloatAs, {0.0f, 0.5f, 3.0f, 1.0f}},
      {k1616, {32.0f, -32.0f, 1.0f, nan}},
      {k16161616, {1.0f, nan, -100.0f, 0.5f / 1023.96875f}},
      {k1616Float, {1.0f, -2.5f, 0.0f, 0.0f}},
      {k16161616Float, {70000.0f, -inf, nan, 65504.0f}},
      {k32Float, {nan, inf, 0.0f, 0.0f}},
      {k3232Float, {-inf, nan, 0.0f, 0.0f}},
  };
  std::vector<std::vector<std::uint32_t>> inputs;
  for (const Row& row : rows) {
    inputs.push_back({Bits(row.color[0]), Bits(row.color[1]), Bits(row.color[2]),
                      Bits(row.color[3]), row.format});
  }
  auto out = Run(
      [](SpirvBuilder& b, SpirvFsiEmitter& fsi, const std::vector<spv::Id>& w) {
        spv::Id color = b.createCompositeConstruct(
            b.makeVectorType(b.makeFloatType(32), 4),
            {AsFloat(b, w[0]), AsFloat(b, w[1]), AsFloat(b, w[2]), AsFloat(b, w[3])});
        std::array<spv::Id, 2> packed = fsi.ClampAndPackColor(color, w[4]);
        return std::vector<spv::Id>{packed[0], packed[1]};
      },
      inputs, 5);
  ASSERT_EQ(out.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << " format 0x" << std::hex
                                    << rows[i].format);
    std::array<std::uint32_t, 2> model = EdramPackColor(rows[i].color, rows[i].format);
    EXPECT_EQ(out[i][0], model[0]) << std::hex << out[i][0];
    // Among the formats listed here, bit 0x10 is set in exactly those that fill two words. For
    // k1616 the second word is compared too, and for the remaining formats it is left unchecked.
    if (rows[i].format & 0x10 || rows[i].format == k1616) {
      EXPECT_EQ(out[i][1], model[1]) << std::hex << out[i][1];
    }
  }
  // 1.0 is 255, 0.5 is 128, NaN is 0, 255 saturates.
  EXPECT_EQ(out[0][0], 0xFF0080FFu);
  // Alpha 0.5 of 2 bits packs to 2.
  EXPECT_EQ(out[3][0] >> 30, 2u);
  // 32 is 32767, -32 is -32767, NaN is 0.
  EXPECT_EQ(out[7][0], 0x80017FFFu);
  // The mask picks the upper half, where the NaN alpha of this row must pack to 0.
  EXPECT_EQ(out[7][1] & 0xFFFF0000u, 0u);
  // The upper half of the first word is green, which is NaN in this row.
  EXPECT_EQ(out[8][0] >> 16, 0u);
  // 1.0 as a half, then -2.5.
  EXPECT_EQ(out[9][0], 0xC1003C00u);
  // Halves clamp at +-65504 and flush NaN.
  EXPECT_EQ(out[10][0], 0xFBFF7BFFu);
  EXPECT_EQ(out[10][1], 0x7BFF0000u);
  // 32-bit floats pass NaN and infinities.
  EXPECT_EQ(out[11][0], Bits(nan));
  // Green is returned in the second word even for the one-component k32Float, and its infinity is
  // not clamped.
  EXPECT_EQ(out[11][1], Bits(inf));
  EXPECT_EQ(out[12][0], Bits(-inf));
}

TEST_F(SpirvFsiEmitterTest, BlendMatchesTheModel) {
  const float inf = std::numeric_limits<float>::infinity();
  // Lays out the blend word: colour source factor in bits 0 to 4, operation in 5 to 7 and
  // destination factor in 8 to 12, with the same three for alpha starting at bit 16. The shader's
  // field() calls rely on these offsets.
  auto word = [](std::uint32_t src, std::uint32_t op, std::uint32_t dst, std::uint32_t src_a,
                 std::uint32_t op_a, std::uint32_t dst_a) {
    return src | op << 5 | dst << 8 | src_a << 16 | op_a << 21 | dst_a << 24;
  };
  struct Row {
    const char* name;
    std::uint32_t blend;
    std::uint32_t format;
    EdramColor source, destination, constant;
    // The limits matter only where the format word carries the clamp flags. The k32Float rows keep
    // the 0 to 1 default and still blend unclamped.
    EdramClamp color_limits{0.0f, 1.0f}, alpha_limits{0.0f, 1.0f};
  };
  const EdramColor src = {0.5f, 0.25f, 2.0f, 0.75f};
  const EdramColor dst = {0.125f, 1.0f, 0.5f, 0.5f};
  const EdramColor con = {0.2f, 0.4f, 0.6f, 0.8f};
  // In the first row factor 6 is source alpha and 7 is one minus it, so red is 0.5 * 0.75 + 0.125
  // * 0.25 = 0.40625. Its alpha uses factors one and zero and stays 0.75.
  const Row rows[] = {
      {"source alpha over", word(6, 0, 7, 1, 0, 0), k32Float, src, dst, con},
      {"min ignores factors", word(6, 2, 9, 6, 2, 9), k32Float, src, dst, con},
      {"max ignores factors", word(13, 3, 4, 13, 3, 4), k32Float, src, dst, con},
      {"subtract", word(1, 1, 1, 1, 1, 1), k32Float, src, dst, con},
      {"reverse subtract", word(1, 4, 8, 10, 4, 11), k32Float, src, dst, con},
      {"constant factors", word(12, 0, 13, 14, 0, 15), k32Float, src, dst, con},
      {"factors 2 and 3 are one", word(2, 0, 3, 3, 0, 2), k32Float, src, dst, con},
      {"factors 17 and 31 are one", word(17, 0, 31, 31, 0, 17), k32Float, src, dst, con},
      {"operations 5-7 add", word(1, 5, 1, 1, 7, 1), k32Float, src, dst, con},
      {"alpha saturate", word(16, 0, 0, 16, 0, 0), k32Float, src, dst, con},
      {"zero factor against infinity", word(0, 0, 1, 0, 0, 1), k32Float,
       {inf, -inf, inf, inf}, dst, con},
      {"unclamped add", word(1, 0, 1, 1, 0, 1), k32Float, src, dst, con},
      {"fixed point clamps each product", word(1, 0, 1, 1, 0, 1), 0x60, src, dst, con},
      {"destination colour factors", word(8, 0, 9, 8, 0, 9), 0x60, src, dst, con},
      {"source colour factors", word(4, 0, 5, 5, 0, 4), 0x43, src, dst, con,
       {0.0f, 31.875f}, {0.0f, 1.0f}},
      {"16-bit limits", word(1, 0, 1, 1, 1, 1), 0x64, {40.0f, -40.0f, 1.0f, 30.0f},
       {20.0f, -20.0f, 1.0f, 10.0f}, con, {-32.0f, 32.0f}, {-32.0f, 32.0f}},
  };
  std::vector<std::vector<std::uint32_t>> inputs;
  for (const Row& row : rows) {
    std::vector<std::uint32_t> words;
    // Fixes the word layout the shader reads: source in 0 to 3, destination in 4 to 7, constant in
    // 8 to 11, then the blend word, the format word and four limits, 18 in all.
    for (const EdramColor* color : {&row.source, &row.destination, &row.constant}) {
      for (float value : *color) {
        words.push_back(Bits(value));
      }
    }
    words.insert(words.end(), {row.blend, row.format, Bits(row.color_limits.low),
                               Bits(row.color_limits.high), Bits(row.alpha_limits.low),
                               Bits(row.alpha_limits.high)});
    inputs.push_back(words);
  }
  // The blended write's arithmetic: clamp flags from the format word,
  // source and constant flushed, then colour and alpha blended.
  auto out = Run(
      [](SpirvBuilder& b, SpirvFsiEmitter& fsi, const std::vector<spv::Id>& w) {
        spv::Id type_uint = b.makeUintType(32);
        spv::Id type_float = b.makeFloatType(32);
        spv::Id type_float3 = b.makeVectorType(type_float, 3);
        auto vec3 = [&](std::uint32_t first) {
          return b.createCompositeConstruct(
              type_float3,
              {AsFloat(b, w[first]), AsFloat(b, w[first + 1]), AsFloat(b, w[first + 2])});
        };
        auto field = [&](std::uint32_t offset, std::uint32_t count) {
          return b.createTriOp(spv::OpBitFieldUExtract, type_uint, w[12],
                               b.makeUintConstant(offset), b.makeUintConstant(count));
        };
        auto flag = [&](std::uint32_t bit) {
          return IsSet(b, b.createBinOp(spv::OpBitwiseAnd, type_uint, w[13],
                                        b.makeUintConstant(bit)));
        };
        spv::Id clamp_color = flag(SpirvFsiEmitter::kFormatFlagClampColor);
        spv::Id clamp_alpha = flag(SpirvFsiEmitter::kFormatFlagClampAlpha);
        // The colour limits are single floats in the row, but the colour path clamps three
        // components at once and so needs vectors.
        auto splat = [&](spv::Id value) {
          return b.createCompositeConstruct(type_float3, {value, value, value});
        };
        spv::Id color_low = splat(AsFloat(b, w[14])), color_high = splat(AsFloat(b, w[15]));
        spv::Id alpha_low = AsFloat(b, w[16]), alpha_high = AsFloat(b, w[17]);
        spv::Id source_rgb =
            fsi.FlushNaNClampAndInBlending(vec3(0), clamp_color, color_low, color_high);
        spv::Id source_alpha =
            fsi.FlushNaNClampAndInBlending(AsFloat(b, w[3]), clamp_alpha, alpha_low, alpha_high);
        spv::Id constant_rgb =
            fsi.FlushNaNClampAndInBlending(vec3(8), clamp_color, color_low, color_high);
        spv::Id constant_alpha =
            fsi.FlushNaNClampAndInBlending(AsFloat(b, w[11]), clamp_alpha, alpha_low, alpha_high);
        // The destination goes in as it is, without the NaN flush and clamp that source and
        // constant receive.
        spv::Id destination_rgb = vec3(4);
        spv::Id destination_alpha = AsFloat(b, w[7]);
        spv::Id rgb = fsi.BlendColorOrAlphaWithUnclampedResult(
            clamp_color, color_low, color_high, source_rgb, source_alpha, destination_rgb,
            destination_alpha, constant_rgb, constant_alpha, field(5, 3), field(0, 5),
            field(8, 5));
        // The same function blends alpha as a scalar. The three colour operands are passed as null
        // ids, the limits are scalars, and the operation and factors come from the upper half of
        // the blend word.
        spv::Id alpha = fsi.BlendColorOrAlphaWithUnclampedResult(
            clamp_alpha, alpha_low, alpha_high, 0, source_alpha, 0, destination_alpha, 0,
            constant_alpha, field(21, 3), field(16, 5), field(24, 5));
        std::vector<spv::Id> results;
        for (std::uint32_t i = 0; i < 3; ++i) {
          // RowModule stores one word per result, so the colour vector has to be split into
          // scalars.
          results.push_back(b.createCompositeExtract(rgb, type_float, i));
        }
        results.push_back(alpha);
        return results;
      },
      inputs, 18);
  ASSERT_EQ(out.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // The model gets the packed blend and format words and decodes them itself, so the field
    // extraction in the shader is tested along with the arithmetic.
    EdramColor model = EdramBlend(row.blend, row.format, row.color_limits, row.alpha_limits,
                                  row.source, row.destination, row.constant);
    for (std::uint32_t c = 0; c < 4; ++c) {
      EXPECT_TRUE(SameFloat(Float(out[i][c]), model[c]))
          << "component " << c << ": " << Float(out[i][c]) << " vs " << model[c];
    }
  }
  // Source alpha saturate: alpha x min(0.75, 1 - 0.5).
  EXPECT_EQ(Float(out[9][3]), 0.75f * 0.5f);
  // The factor is min(0.75, 1 - 0.5) = 0.5 for colour and alpha alike, unlike Vulkan's saturate
  // factor, which is 1 for alpha.
  EXPECT_EQ(Float(out[9][0]), 0.5f * 0.5f);
  // A zero factor is an exact zero, not NaN.
  EXPECT_EQ(Float(out[10][0]), 0.125f);
  // Infinity times zero is NaN in IEEE arithmetic, so a plain multiply would spoil the sum. The
  // destination, with factor one, must come through unchanged.
  EXPECT_EQ(Float(out[10][3]), 0.5f);
  // Min ignores the factors.
  EXPECT_EQ(Float(out[1][0]), 0.125f);
  // With clamping, 2.0 + 0.5 is 1.0 + 0.5: each product is clamped first.
  EXPECT_EQ(Float(out[12][2]), 1.5f);
  // The same sum in k32Float has no clamping, so blue keeps 2.0 + 0.5.
  EXPECT_EQ(Float(out[11][2]), 2.5f);
}

}  // namespace
}  // namespace qel::test
