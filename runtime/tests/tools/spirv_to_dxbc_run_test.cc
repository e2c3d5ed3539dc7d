// The lowering's rows, one small HLSL shader per construct, compiled by
// qel_add_hlsl_shader: each pixel row draws an 8 x 8 target on lavapipe from
// its SPIR-V and on vkd3d from its DXBC with the same inputs at each
// runner's registers, each compute row dispatches on both, and the results
// must agree (within 1/255 for float rows, exactly for integer ones) with
// the validation layer silent.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "qel_test/dxbc_runner.h"
#include "qel_test/spirv_shader_runner.h"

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

namespace {

using qel::test::DxbcRunner;
using qel::test::SpirvRunnerSampler;
using qel::test::SpirvRunnerTexture;
using qel::test::SpirvShaderInputs;
using qel::test::SpirvShaderRunner;
using Words = std::span<const std::uint32_t>;

constexpr std::uint32_t kSize = 8;

// Both spans point into the word arrays of the generated headers, so copying a Shader copies no
// words and the arrays must outlive it.
struct Shader {
  Words spirv;
  Words dxbc;
};
// Pastes the suffixes on: QEL_SHADER(While_ps) needs While_ps_spirv and While_ps_dxbc, so a new
// row also needs its header included above.
#define QEL_SHADER(name) \
  Shader { Words(name##_spirv), Words(name##_dxbc) }

// The constants at b1, as common.hlsli lays them out: words, floats
// unless said otherwise.
std::vector<std::uint32_t> ConstantWords() {
  // 96 words make 24 four-word registers. Words that are not set below, such as 23, stay zero as
  // padding.
  std::vector<std::uint32_t> words(96, 0);
  auto set = [&](std::uint32_t word, float value) {
    words[word] = std::bit_cast<std::uint32_t>(value);
  };
  // Runs from -1.0 in word 0 through 0.0 in word 4 to 2.75 in word 15, so no two elements are
  // equal and a transposed or shifted read shows.
  for (std::uint32_t i = 0; i < 16; ++i) set(i, 0.25f * float(i) - 1.0f);           // rows
  set(16, 0.5f), set(17, -0.75f), set(18, 1.5f);                                    // v3
  set(19, 2.0f);                                                                    // f1
  set(20, 0.125f);                                                                  // lead
  set(21, 3.0f), set(22, -2.0f);                                                    // at4
  // Each element of a scalar array in a constant buffer starts a new register, hence the step of
  // four: words 24, 28, 32 and 36 hold 0.5, 1.5, 2.5 and 3.5.
  for (std::uint32_t i = 0; i < 4; ++i) set(24 + 4 * i, 0.5f + float(i));           // scalars
  // The cycle of five values does not fit rows of four: the first row is -0.25, 0.25, 0.75, 1.25
  // and the next one starts at 1.75, so rows and columns differ.
  for (std::uint32_t i = 0; i < 16; ++i) set(40 + i, float(i % 5) * 0.5f - 0.25f);  // rm
  for (std::uint32_t i = 0; i < 16; ++i) set(56 + i, float(i % 3) - 0.5f * float(i % 2));
  // Integers are stored as their own bits, not converted to float: -7 becomes 0xFFFFFFF9.
  const std::int32_t ints[4] = {-7, 3, 100, -1};
  for (std::uint32_t i = 0; i < 4; ++i) words[72 + i] = std::uint32_t(ints[i]);
  const std::uint32_t uints[4] = {1000, 77777, 12345, 9};
  for (std::uint32_t i = 0; i < 4; ++i) words[76 + i] = uints[i];
  words[80] = 1;  // dynamic_row
  return words;
}

// 64 Items of common.hlsli (float3 a, float b, uint2 c; 32 bytes each).
std::vector<std::uint32_t> ItemWords() {
  std::vector<std::uint32_t> words(64 * 8, 0);
  for (std::uint32_t i = 0; i < 64; ++i) {
    for (std::uint32_t c = 0; c < 4; ++c) {
      // Item 8, for example, gets 0.5, 1.0, 1.5 and 2.0 in its four float words.
      words[i * 8 + c] = std::bit_cast<std::uint32_t>(float(i) * 0.0625f + float(c) * 0.5f);
    }
    // One value rises from 1 to 190 and the other falls from 64 to 1, so reading the wrong item or
    // component changes the result. Words 6 and 7 of an item stay zero and fill it up to 32 bytes.
    words[i * 8 + 4] = i * 3 + 1;
    words[i * 8 + 5] = 64 - i;
  }
  return words;
}

// A texel pattern of n RGBA texels (or n depths) that differs by texel and
// channel.
std::vector<float> Texels(std::size_t count, std::uint32_t channels, float scale) {
  std::vector<float> texels(count * channels);
  for (std::size_t i = 0; i < texels.size(); ++i) {
    // 7 and 17 have no common factor, so 17 values in a row all differ: 3, 10, 0, 7, 14 and so on,
    // times the scale.
    texels[i] = float((i * 7 + 3) % 17) * scale;
  }
  return texels;
}

// The textures at t1-t4: a 4 x 4 2D array of 2 layers and 2 levels, a cube
// of 2 x 2 faces, a 2 x 2 x 2 volume, a 4 x 4 depth array of 1 layer.
struct Textures {
  // The first level has 4 x 4 x 2 = 32 texels and the second 2 x 2 x 2 = 8, so the vector holds 40
  // texels or 160 floats.
  std::vector<float> layers = Texels(4 * 4 * 2 + 2 * 2 * 2, 4, 1.0f / 16);
  std::vector<float> cube = Texels(2 * 2 * 6, 4, 1.0f / 8);
  std::vector<float> volume = Texels(2 * 2 * 2, 4, 1.0f / 4);
  // The pattern ends at 16, so this scale keeps the depths from 0 to 16/17, inside the range of a
  // depth format.
  std::vector<float> shadow = Texels(4 * 4, 1, 1.0f / 17);
};

// Describes the textures and samplers to the Vulkan runner. AddDxbcTextures must describe the same
// ones in the same order, or a row would compare draws with different inputs.
void AddSpirvTextures(const Textures& t, SpirvShaderInputs& inputs) {
  using Type = SpirvRunnerTexture::Type;
  SpirvRunnerTexture layers;
  layers.width = layers.height = 4;
  layers.depth_or_layers = 2;
  layers.mip_levels = 2;
  layers.texels = t.layers;
  SpirvRunnerTexture cube;
  cube.type = Type::kCube;
  cube.width = cube.height = 2;
  cube.texels = t.cube;
  SpirvRunnerTexture volume;
  volume.type = Type::k3D;
  volume.width = volume.height = volume.depth_or_layers = 2;
  volume.texels = t.volume;
  SpirvRunnerTexture shadow;
  shadow.width = shadow.height = 4;
  shadow.depth_format = true;
  shadow.texels = t.shadow;
  inputs.textures = {layers, cube, volume, shadow};
  SpirvRunnerSampler point, linear, compare;
  linear.mag_filter = linear.min_filter = VK_FILTER_LINEAR;
  linear.mip_mode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  compare.compare_less_equal = true;
  inputs.samplers = {point, linear, compare};
}

// The counterpart of AddSpirvTextures. The layer count goes in `depth` here, and the single
// `linear` flag stands for the two filters and the mip mode set there.
void AddDxbcTextures(const Textures& t, DxbcRunner::Draw& draw) {
  using Dimension = DxbcRunner::Texture::Dimension;
  DxbcRunner::Texture layers;
  layers.width = layers.height = 4;
  layers.depth = 2;
  layers.mip_levels = 2;
  layers.texels = t.layers;
  DxbcRunner::Texture cube;
  cube.dimension = Dimension::kCube;
  cube.width = cube.height = 2;
  cube.texels = t.cube;
  DxbcRunner::Texture volume;
  volume.dimension = Dimension::k3D;
  volume.width = volume.height = volume.depth = 2;
  volume.texels = t.volume;
  DxbcRunner::Texture shadow;
  shadow.width = shadow.height = 4;
  shadow.depth_format = true;
  shadow.texels = t.shadow;
  draw.textures = {layers, cube, volume, shadow};
  DxbcRunner::Sampler point, linear, compare;
  linear.linear = true;
  compare.compare_less_equal = true;
  draw.samplers = {point, linear, compare};
}

class SpirvToDxbcRun : public qel::test::DxbcRunnerTest {
 protected:
  // A fatal failure in SetUp keeps gtest from running the test body, so the tests use
  // spirv_runner_ without checking it again.
  void SetUp() override {
    DxbcRunnerTest::SetUp();
    spirv_runner_ = SpirvShaderRunner::Create();
    ASSERT_NE(spirv_runner_, nullptr);
  }
  void TearDown() override {
    spirv_runner_.reset();
    DxbcRunnerTest::TearDown();
  }

  std::unique_ptr<SpirvShaderRunner> spirv_runner_;
};

// Inputs are built once and shared by the rows. A failed ASSERT ends the whole test, so later rows
// do not run, while pixel mismatches are recorded and the loop goes on.
TEST_F(SpirvToDxbcRun, PixelRowsAgreeOnBothBackends) {
  struct Row {
    const char* name;
    Shader shader;
    // Integer results: exactly equal.
    bool exact = false;
    // When not negative: what every pixel's blue must be.
    float blue = -1;
  };
  const Row rows[] = {
      {"Scalars", QEL_SHADER(Scalars_ps)},
      {"Matrices", QEL_SHADER(Matrices_ps)},
      {"ArraysStructs", QEL_SHADER(ArraysStructs_ps)},
      {"ConstantLayout", QEL_SHADER(ConstantLayout_ps)},
      {"Structured", QEL_SHADER(Structured_ps)},
      {"Sample", QEL_SHADER(Sample_ps)},
      {"SampleLevelBias", QEL_SHADER(SampleLevelBias_ps)},
      {"SampleCmp", QEL_SHADER(SampleCmp_ps)},
      {"LoadGatherDimensions", QEL_SHADER(LoadGatherDimensions_ps)},
      {"IfElse", QEL_SHADER(IfElse_ps)},
      {"ForBreakContinue", QEL_SHADER(ForBreakContinue_ps)},
      {"While", QEL_SHADER(While_ps), true},
      {"SwitchDefault", QEL_SHADER(SwitchDefault_ps)},
      {"SwitchInLoop", QEL_SHADER(SwitchInLoop_ps)},
      {"EarlyReturn", QEL_SHADER(EarlyReturn_ps)},
      {"Discard", QEL_SHADER(Discard_ps)},
      {"PhiSwap", QEL_SHADER(PhiSwap_ps)},
      {"FloatAlu", QEL_SHADER(FloatAlu_ps)},
      {"IntAlu", QEL_SHADER(IntAlu_ps), true},
      {"UintAlu", QEL_SHADER(UintAlu_ps), true},
      {"BitOps", QEL_SHADER(BitOps_ps), true},
      {"CompareSelect", QEL_SHADER(CompareSelect_ps), true},
      {"Conversions", QEL_SHADER(Conversions_ps)},
      {"Derivatives", QEL_SHADER(Derivatives_ps)},
      {"Defines", QEL_SHADER(Defines_ps), false, 0.75f},
  };
  const Shader vertex = QEL_SHADER(draw_vs);
  const std::vector<std::uint32_t> constants = ConstantWords();
  // The SPIR-V runner takes its constants as floats, 256 registers of four. The 96 words fill the
  // start and the rest stay zero.
  std::vector<float> constant_floats(256 * 4, 0.0f);
  for (std::size_t i = 0; i < constants.size(); ++i) {
    // The bits are copied, not the value: the word for -7 is a NaN when seen as a float, and a
    // numeric conversion would lose the integer the shader reads.
    constant_floats[i] = std::bit_cast<float>(constants[i]);
  }
  const std::vector<std::uint32_t> items = ItemWords();
  const Textures textures;

  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SpirvShaderInputs inputs;
    inputs.float_constants = constant_floats;
    inputs.shared_memory = items;
    AddSpirvTextures(textures, inputs);
    SpirvShaderRunner::Stages stages;
    stages.vertex.assign(vertex.spirv.begin(), vertex.spirv.end());
    stages.fragment.assign(row.shader.spirv.begin(), row.shader.spirv.end());
    stages.vertex_count = 3;
    stages.width = stages.height = kSize;
    // D3D clip space has y pointing up and Vulkan has it pointing down. Without this the two
    // images would be mirrored and pixels of different rows compared.
    stages.y_up = true;
    std::vector<std::array<float, 4>> spirv_pixels;
    std::string error;
    ASSERT_TRUE(spirv_runner_->DrawStages(stages, inputs, spirv_pixels, error)) << error;

    DxbcRunner::Draw draw;
    draw.vertex_shader = vertex.dxbc;
    draw.pixel_shader = row.shader.dxbc;
    draw.width = draw.height = kSize;
    // Both targets start from the same colour, so a pixel that both shaders discard compares
    // equal.
    for (float& c : draw.clear_color) c = SpirvShaderRunner::kDrawClearValue;
    draw.constant_buffers[1] = constants;
    draw.pixel_float_constants = constants;
    draw.shared_memory = items;
    AddDxbcTextures(textures, draw);
    ASSERT_TRUE(runner_->RunDraw(draw));

    // These are ASSERTs because the loop below indexes both results by these sizes.
    ASSERT_EQ(spirv_pixels.size(), kSize * kSize);
    ASSERT_EQ(draw.color.size(), kSize * kSize * 4);
    int mismatches = 0;
    for (std::uint32_t p = 0; p < kSize * kSize; ++p) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        // One result is an array per pixel and the other is flat: channel 2 of pixel 10, at (2,
        // 1), is spirv_pixels[10][2] and draw.color[42].
        const float spirv = spirv_pixels[p][c], dxbc = draw.color[p * 4 + c];
        // A NaN on either side fails both forms of the comparison and so counts as a mismatch.
        const bool agree = row.exact ? spirv == dxbc : std::fabs(spirv - dxbc) <= 1.0f / 255;
        // The counter moves only on a mismatch, and the first eight are printed. A completely
        // wrong row thus gives 8 messages instead of 256.
        if (!agree && mismatches++ < 8) {
          ADD_FAILURE() << "pixel (" << p % kSize << ", " << p / kSize << ") channel " << c
                        << ": SPIR-V " << spirv << ", DXBC " << dxbc;
        }
      }
    }
    // A row that drew nothing would agree trivially.
    bool drawn = false;
    // One pixel whose red left the clear value is enough, since a row such as Discard may leave
    // others untouched. A new pixel shader must therefore write some other red somewhere.
    for (const auto& pixel : spirv_pixels) {
      drawn = drawn || pixel[0] != SpirvShaderRunner::kDrawClearValue;
    }
    EXPECT_TRUE(drawn);
    if (row.blue >= 0) {
      for (const auto& pixel : spirv_pixels) EXPECT_EQ(pixel[2], row.blue);
    }
  }
}

TEST_F(SpirvToDxbcRun, ComputeRowsAgreeOnBothBackends) {
  struct Row {
    const char* name;
    Shader shader;
    std::uint32_t groups;
  };
  const Row rows[] = {
      {"Ids", QEL_SHADER(Ids_cs), 4},
      {"IntegerAlu", QEL_SHADER(IntegerAlu_cs), 2},
      {"LoadModifyStore", QEL_SHADER(LoadModifyStore_cs), 1},
  };
  // Words the rows may read back: a different value in each.
  std::vector<std::uint32_t> initial(1024);
  // The factor is odd, so the products stay distinct even after they wrap at 32 bits: word 1 is
  // 0x01010108 and word 256 is 0x01010107.
  for (std::uint32_t i = 0; i < initial.size(); ++i) initial[i] = i * 0x01010101u + 7;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SpirvShaderInputs inputs;
    inputs.shared_memory = initial;
    std::string error;
    // The dispatch works on inputs.shared_memory in place, so that vector holds the SPIR-V result
    // afterwards. The DXBC run gets its own copy of the initial words below.
    ASSERT_TRUE(spirv_runner_->Dispatch(
        std::vector<std::uint32_t>(row.shader.spirv.begin(), row.shader.spirv.end()), 1, inputs,
        row.groups, error))
        << error;
    std::vector<std::uint32_t> words = initial;
    ASSERT_TRUE(runner_->RunCompute(row.shader.dxbc, row.groups, words));
    // The whole buffer is compared, so a stray write outside the words a shader means to change
    // fails too.
    EXPECT_EQ(inputs.shared_memory, words);
    // Two shaders that wrote nothing would also be equal, so the result must differ from the
    // start.
    EXPECT_NE(words, initial);
  }
}

}  // namespace
