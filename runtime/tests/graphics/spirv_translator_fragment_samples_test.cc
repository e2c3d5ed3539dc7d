// Pixel shaders drawn at four samples on lavapipe: alpha to mask's host
// sample bits for four and two guest samples (each sample's invocation
// writes its own bit as colour, so the resolve shows the mask), and which
// host pixels and samples run memory exports at a scaled resolution or per
// sample, seen through a probe that writes the export condition to guest
// memory.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qel_test/spirv_check.h"
#include "qel_test/spirv_shader_runner.h"
#include "qel_test/vulkan_environment.h"
#include "spirv_translator_test_util.h"

namespace qel::test {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using SystemConstants = SpirvShaderTranslator::SystemConstants;
using Colors = std::array<std::array<float, 4>, SpirvShaderRunner::kQuadPixels>;
using Depths = std::array<float, SpirvShaderRunner::kQuadPixels>;

// A depth and stencil mode of the pixel shader key. The tests choose it because it makes the
// shader run once per sample, which is what gives each sample its own index.
constexpr std::uint32_t kFloat24Truncating = 2;
// The mode that requests early fragment tests. The last test checks when that request reaches the
// module.
constexpr std::uint32_t kEarlyHint = 1;
constexpr std::uint32_t kVersions[] = {0x00010000, 0x00010300, 0x00010400, 0x00010500};

// The messages of the validator for the translation at every SPIR-V
// version; empty when all pass.
std::string ValidationAtEveryVersion(
    SpirvFeatures features, bool native_2x, std::uint32_t scale_x, std::uint32_t scale_y,
    const std::function<void(SpirvProbeTranslator&, const graphics::ParsedAluInstruction&)>&
        on_alu,
    const std::vector<ucode::Alu>& program, std::uint64_t key) {
  std::string messages;
  for (std::uint32_t version : kVersions) {
    // The features are a by-value copy, so changing the version here does not reach the caller.
    features.spirv_version = version;
    // Each version gets a fresh translator with the same probe attached, so the probe's own
    // instructions are validated too.
    SpirvProbeTranslator translator(features, false, native_2x, scale_x, scale_y);
    translator.on_alu = on_alu;
    SpirvTranslated shader =
        TranslateSpirv(translator, xenos::ShaderType::kPixel, SpirvProgramOf(program), key);
    // A shader that is invalid without any validator message still adds its version to the text,
    // so the caller's comparison with an empty string fails as it should.
    if (!shader.valid || !shader.validation.empty()) {
      // The shift binds tighter than the mask: 0x00010300 becomes 3, the minor version.
      messages += "version " + std::to_string(version >> 8 & 0xFF) + ": " + shader.validation;
    }
  }
  return messages;
}

// oC0 = r0.
ucode::Alu ExportColor0() {
  ucode::Alu alu;
  // The maximum of r0 and itself, which copies the register unchanged.
  alu.vector_opcode = 2;
  alu.is_export = true;
  alu.vector_dest = 0;
  alu.vector_mask = 0b1111;
  alu.src = {ucode::AluOperand::Register(0), ucode::AluOperand::Register(0),
             ucode::AluOperand::Register(0)};
  return alu;
}

// Takes the guest sample count as a power: 0, 1 and 2 stand for one, two and four samples. The
// number of host samples is chosen separately at the draw.
SystemConstants ConstantsWithSamples(std::uint32_t msaa_samples_log2) {
  SystemConstants c = {};
  // With these flags the alpha test lets every alpha through, down to the 0 of the case without
  // alpha to mask, so samples are lost to alpha to mask alone.
  c.flags = SpirvShaderTranslator::sys_flag_alpha_test_function |
            (msaa_samples_log2 << SpirvShaderTranslator::sys_flag_msaa_samples_shift);
  // The zero left by the initialiser is replaced by 1 so that colours arrive unscaled. The tests
  // compare them exactly.
  for (float& bias : c.color_exp_bias) {
    bias = 1.0f;
  }
  return c;
}

// Copies the constants as bytes, so a caller has to finish changing them before this call.
SpirvShaderInputs InputsOf(const SystemConstants& constants) {
  SpirvShaderInputs inputs;
  inputs.system_constants.resize(sizeof(constants));
  std::memcpy(inputs.system_constants.data(), &constants, sizeof(constants));
  inputs.float_constants.assign(16, 0.0f);
  // Depth 0.5.
  inputs.float_constants[12] = 0.5f;
  // The zeros matter to the memory export test, where 0 means that no invocation wrote the word.
  inputs.shared_memory.assign(1024, 0);
  return inputs;
}

class SpirvTranslatorFragmentSamplesRun : public VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    // A null runner makes the tests return before they draw anything.
    runner_ = SpirvShaderRunner::Create();
  }
  void TearDown() override {
    // Released before the base fixture goes down, as it was created after it came up.
    runner_.reset();
    VulkanTest::TearDown();
  }
  std::unique_ptr<SpirvShaderRunner> runner_;
};

// The host samples alpha to mask covers for one pixel, from the table of
// thresholds per guest sample: base - offset * step.
std::uint32_t ReferenceAlphaToMask(float alpha, std::uint32_t alpha_to_mask,
                                   std::uint32_t pixel_x, std::uint32_t pixel_y,
                                   std::uint32_t msaa_samples_log2, bool native_2x) {
  // One guest sample: the alpha it needs at offset 0, how far each offset lowers that, and the
  // host sample whose bit it sets.
  struct Threshold {
    float base, step;
    std::uint32_t host_sample;
  };
  std::vector<Threshold> thresholds;
  // The step is a quarter of the distance between neighbouring bases, so the four offsets divide
  // that distance evenly: 0.25 / 4 is 0.0625 with four samples, and 0.5 / 4 is 0.125 with two.
  if (msaa_samples_log2 == 0) {
    thresholds = {{1.0f, 0.25f, 0}};
  } else if (msaa_samples_log2 == 1) {
    thresholds = {{0.5f, 0.125f, native_2x ? 1u : 0u}, {1.0f, 0.125f, native_2x ? 0u : 3u}};
  } else {
    thresholds = {{0.75f, 0.0625f, 0}, {0.25f, 0.0625f, 2}, {0.5f, 0.0625f, 1},
                  {1.0f, 0.0625f, 3}};
  }
  // Numbers the pixels of a 2x2 quad with x in bit 0 and y in bit 1.
  std::uint32_t quad_index = (pixel_x & 1) | ((pixel_y & 1) << 1);
  // Each pixel of the quad has a two-bit offset. 0xE4 holds 0, 1, 2 and 3 for the pixels (0,0),
  // (1,0), (0,1) and (1,1).
  float offset = float((alpha_to_mask >> (2 * quad_index)) & 3);
  std::uint32_t mask = 0;
  for (const Threshold& t : thresholds) {
    // For alpha 0.6 at pixel (1,1) with offset 3, the thresholds of host samples 0 to 3 are
    // 0.5625, 0.3125, 0.0625 and 0.8125. The first three pass, which gives 0b0111.
    if (alpha >= t.base - offset * t.step) {
      mask |= 1u << t.host_sample;
    }
  }
  return mask;
}

TEST_F(SpirvTranslatorFragmentSamplesRun, AlphaToMaskSetsTheHostSampleBits) {
  if (!runner_) {
    return;
  }
  SpirvFeatures features(&runner_->device());
  // The probe below reads the sample index, so the test cannot run without this feature.
  if (!features.sample_rate_shading) {
    GTEST_SKIP() << "no sample rate shading";
  }
  struct Case {
    const char* name;
    // Guest samples only. The draw uses four host samples in every case, and the translation maps
    // one onto the other.
    std::uint32_t msaa_samples_log2;
    bool native_2x;
    float alpha;
    std::uint32_t alpha_to_mask;
    // Host masks of the pixels (0,0), (1,0), (0,1), (1,1), checked against
    // the reference.
    std::array<std::uint32_t, 4> masks;
  } cases[] = {
      {"four samples, alpha 0.6", 2, false, 0.6f, 0xE4, {0b0110, 0b0110, 0b0110, 0b0111}},
      // Pixel (0,0) keeps no sample: the pixel is killed.
      {"four samples, alpha 0.2", 2, false, 0.2f, 0xE4, {0b0000, 0b0100, 0b0100, 0b0100}},
      {"four samples, alpha 1", 2, false, 1.0f, 0xE4, {0b1111, 0b1111, 0b1111, 0b1111}},
      {"four samples, no alpha to mask", 2, false, 0.0f, 0, {0b1111, 0b1111, 0b1111, 0b1111}},
      // Two guest samples drawn with four: guest sample 1 is host sample 3.
      {"two guest samples, alpha 0.9", 1, false, 0.9f, 0xE4, {0b0001, 0b1001, 0b1001, 0b1001}},
      {"two guest samples, alpha 0.4", 1, false, 0.4f, 0xE4, {0b0000, 0b0001, 0b0001, 0b0001}},
      // The translation for native two-sample attachments swaps the two,
      // drawn here with four host samples as lavapipe has no two.
      {"two guest samples, native, alpha 0.9", 1, true, 0.9f, 0xE4,
       {0b0010, 0b0011, 0b0011, 0b0011}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each invocation runs for one sample (float24 depth without a shader
    // depth) and writes 1 << its sample as red, 1 as green.
    SpirvProbeTranslator translator(features, false, c.native_2x);
    float alpha = c.alpha;
    // Runs while the export is being translated and stores the colour that the assertions look at.
    // The program has a single ALU instruction, so there is one such store.
    auto on_alu = [alpha](SpirvProbeTranslator& t, const graphics::ParsedAluInstruction&) {
      graphics::SpirvBuilder& b = t.builder();
      // SPIR-V instructions have to sit inside a block, so a build point must exist before the
      // probe adds its own.
      t.EnsureBuildPointAvailable();
      // Sample n writes 2^n, so no two sets of covered samples add up to the same red value.
      spv::Id bit = b.createUnaryOp(
          spv::OpConvertSToF, t.type_float_,
          b.createBinOp(spv::OpShiftLeftLogical, t.type_int_, b.makeIntConstant(1),
                        b.createLoad(t.input_sample_id_, spv::NoPrecision)));
      // Green counts the covered samples, and the fourth component carries the case's alpha, which
      // is what alpha to mask tests.
      std::vector<spv::Id> components = {bit, b.makeFloatConstant(1.0f),
                                         b.makeFloatConstant(0.0f), b.makeFloatConstant(alpha)};
      b.createStore(b.createCompositeConstruct(t.type_float4_, components),
                    t.output_fragment_data_[0]);
    };
    translator.on_alu = on_alu;
    std::uint64_t key =
        SpirvPixelKey{.register_count = 1, .depth_stencil_mode = kFloat24Truncating}.value();
    SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                            SpirvProgramOf({ExportColor0()}), key);
    EXPECT_TRUE(shader.valid);
    ASSERT_EQ(shader.validation, "");
    // The draw exercises one SPIR-V version only, so the same translation is validated separately
    // at the others.
    EXPECT_EQ(ValidationAtEveryVersion(features, c.native_2x, 1, 1, on_alu, {ExportColor0()}, key),
              "");
    SystemConstants constants = ConstantsWithSamples(c.msaa_samples_log2);
    // Has to be set before InputsOf copies the constants.
    constants.alpha_to_mask = c.alpha_to_mask;
    SpirvShaderInputs inputs = InputsOf(constants);
    Colors colors;
    Depths depths;
    std::string error;
    ASSERT_TRUE(runner_->DrawQuad(shader.words, inputs, colors, depths, error,
                                  VK_FRONT_FACE_CLOCKWISE, VK_SAMPLE_COUNT_4_BIT,
                                  translator.shared_memory_block_count()))
        << error;
    for (std::uint32_t pixel = 0; pixel < 4; ++pixel) {
      SCOPED_TRACE(testing::Message() << "pixel " << pixel);
      std::uint32_t mask = c.masks[pixel];
      // Checks the hand-written mask against the reference, so a mistake in either shows. With
      // alpha to mask off the reference does not apply, and all four samples are expected.
      EXPECT_EQ(mask, c.alpha_to_mask ? ReferenceAlphaToMask(c.alpha, c.alpha_to_mask, pixel & 1,
                                                             pixel >> 1, c.msaa_samples_log2,
                                                             c.native_2x)
                                      : 0b1111u);
      // The resolve averages the four samples, uncovered ones cleared to 0.
      EXPECT_EQ(colors[pixel][0], float(mask) / 4.0f);
      // For mask 0b0110 red is (2 + 4) / 4 = 1.5 and green 2 / 4 = 0.5. Quarters are exact in
      // floating point, so plain equality works, but red can exceed 1 and would be lost in a
      // target that clamps.
      EXPECT_EQ(colors[pixel][1], float(std::popcount(mask)) / 4.0f);
    }
  }
}

// Stream constant 12 into eA, then eM0, then oC0.
std::vector<ucode::Alu> ExportingProgram() {
  // The address export comes first because the data export that follows is placed by it.
  ucode::Alu address;
  address.vector_opcode = 11;
  address.is_export = true;
  address.vector_dest = 32;
  address.vector_mask = 0b1111;
  address.src = {ucode::AluOperand::Register(0), ucode::AluOperand::Register(0),
                 ucode::AluOperand::Constant(12)};
  // The helper builds a write to register 33. Marking it as an export turns the same number into
  // the export index.
  ucode::Alu data = SpirvWriteRegister(33);
  data.is_export = true;
  return {address, data, ExportColor0()};
}

TEST_F(SpirvTranslatorFragmentSamplesRun, MemExportRunsOncePerGuestPixelAndSample) {
  if (!runner_) {
    return;
  }
  SpirvFeatures features(&runner_->device());
  // Fragment stores are needed for the probe as well as for the exports, since it records its
  // result in guest memory.
  if (!features.fragment_stores_and_atomics || !features.sample_rate_shading) {
    GTEST_SKIP() << "no fragment stores or sample rate shading";
  }
  // The probe writes, for every invocation, 1 when its exports run and 2
  // when not into guest memory word (pixel * 4 + sample).
  constexpr std::uint32_t kRan = 1, kSkipped = 2;
  struct Case {
    const char* name;
    // With a scale, one host pixel out of each scaled block runs the exports: the one whose
    // remainder equals scale / 2. That is 1 for both 2 and 3, so scale 3x3 picks the centre of the
    // block, pixel (1,1) of the quad.
    std::uint32_t scale_x, scale_y;
    std::uint32_t depth_stencil_mode;
    VkSampleCountFlagBits host_samples;
    // The exports run on the host sample that stands for the last guest sample: 3 for four
    // samples, 3 for two drawn with four, and 1 for two in the native translation.
    std::uint32_t msaa_samples_log2;
    bool native_2x;
    // Pixel and sample whose exports run (others skip): -1 for any.
    int pixel_x, pixel_y, sample;
  } cases[] = {
      {"unscaled, one sample", 1, 1, 0, VK_SAMPLE_COUNT_1_BIT, 0, false, -1, -1, -1},
      {"scale 2x1", 2, 1, 0, VK_SAMPLE_COUNT_1_BIT, 0, false, 1, -1, -1},
      {"scale 1x2", 1, 2, 0, VK_SAMPLE_COUNT_1_BIT, 0, false, -1, 1, -1},
      {"scale 3x3", 3, 3, 0, VK_SAMPLE_COUNT_1_BIT, 0, false, 1, 1, -1},
      {"per sample, one guest sample", 1, 1, kFloat24Truncating, VK_SAMPLE_COUNT_1_BIT, 0,
       false, -1, -1, 0},
      {"per sample, four guest samples", 1, 1, kFloat24Truncating, VK_SAMPLE_COUNT_4_BIT, 2,
       false, -1, -1, 3},
      {"per sample, two guest samples drawn with four", 1, 1, kFloat24Truncating,
       VK_SAMPLE_COUNT_4_BIT, 1, false, -1, -1, 3},
      {"per sample, two guest samples, native translation", 1, 1, kFloat24Truncating,
       VK_SAMPLE_COUNT_4_BIT, 1, true, -1, -1, 1},
      {"per sample and scaled", 2, 1, kFloat24Truncating, VK_SAMPLE_COUNT_4_BIT, 2, false, 1,
       -1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpirvProbeTranslator translator(features, false, c.native_2x, c.scale_x, c.scale_y);
    // Set by the probe, because without it an untouched memory would be hard to tell from a draw
    // that ran no invocation.
    bool probed = false;
    // At every instruction: the same store each time.
    auto on_alu = [&probed](SpirvProbeTranslator& t, const graphics::ParsedAluInstruction&) {
      probed = true;
      graphics::SpirvBuilder& b = t.builder();
      t.EnsureBuildPointAvailable();
      // Fragment coordinates lie at pixel centres, such as 1.5, and the conversion to integer
      // truncates them to the pixel index.
      spv::Id frag_coord = b.createLoad(t.input_fragment_coordinates_, spv::NoPrecision);
      auto coordinate = [&](unsigned int axis) {
        return b.createUnaryOp(spv::OpConvertFToS, t.type_int_,
                               b.createCompositeExtract(frag_coord, t.type_float_, axis));
      };
      // The quad is two pixels wide, so pixel (1,1) becomes 1 + 1 * 2 = 3.
      spv::Id pixel = b.createBinOp(
          spv::OpIAdd, t.type_int_, coordinate(0),
          b.createBinOp(spv::OpIMul, t.type_int_, coordinate(1), b.makeIntConstant(2)));
      // Four words per pixel leave one for each possible host sample.
      spv::Id word = b.createBinOp(spv::OpIMul, t.type_int_, pixel, b.makeIntConstant(4));
      // The sample index exists only in shaders that read it. Without it the word for sample 0 is
      // used.
      if (t.input_sample_id_) {
        word = b.createBinOp(spv::OpIAdd, t.type_int_, word,
                             b.createLoad(t.input_sample_id_, spv::NoPrecision));
      }
      spv::Id value = b.makeUintConstant(kRan);
      // A zero id means the translator made no condition and the exports run unconditionally, so
      // the probe keeps kRan.
      if (t.main_memexport_allowed()) {
        value = b.createTriOp(spv::OpSelect, t.type_uint_, t.main_memexport_allowed(),
                              b.makeUintConstant(kRan), b.makeUintConstant(kSkipped));
      }
      std::vector<spv::Id> indices;
      // With several memory blocks the buffer is an array and the access chain needs a leading
      // element index. Block 0 is enough, since the probe writes only the first 16 words.
      if (t.shared_memory_block_count() > 1) {
        indices.push_back(b.makeIntConstant(0));
      }
      // Selects the word array inside the buffer structure; the word index follows it.
      indices.push_back(b.makeIntConstant(0));
      indices.push_back(word);
      // The pointer must have the same storage class as the buffer variable, and that differs by
      // version: StorageBuffer from 1.3, Uniform before.
      spv::StorageClass storage_class = t.features().spirv_version >= 0x00010300
                                            ? spv::StorageClassStorageBuffer
                                            : spv::StorageClassUniform;
      b.createStore(value, b.createAccessChain(storage_class, t.buffers_shared_memory(), indices));
    };
    translator.on_alu = on_alu;
    std::uint64_t key =
        SpirvPixelKey{.register_count = 1, .depth_stencil_mode = c.depth_stencil_mode}.value();
    SpirvTranslated shader = TranslateSpirv(translator, xenos::ShaderType::kPixel,
                                            SpirvProgramOf(ExportingProgram()), key);
    EXPECT_TRUE(shader.valid);
    ASSERT_EQ(shader.validation, "");
    // Checked ahead of the validation below, which runs the same probe and would set the flag by
    // itself.
    ASSERT_TRUE(probed);
    EXPECT_EQ(ValidationAtEveryVersion(features, c.native_2x, c.scale_x, c.scale_y, on_alu,
                                       ExportingProgram(), key),
              "");
    SpirvShaderInputs inputs = InputsOf(ConstantsWithSamples(c.msaa_samples_log2));
    Colors colors;
    Depths depths;
    std::string error;
    ASSERT_TRUE(runner_->DrawQuad(shader.words, inputs, colors, depths, error,
                                  VK_FRONT_FACE_CLOCKWISE, c.host_samples,
                                  translator.shared_memory_block_count()))
        << error;
    bool per_sample = c.depth_stencil_mode == kFloat24Truncating;
    // Vulkan's sample count flags have the value of the count they name, so the flag converts
    // directly. Without per-sample shading a pixel has a single invocation, whatever the host
    // sample count.
    std::uint32_t samples = per_sample ? std::uint32_t(c.host_samples) : 1;
    for (std::uint32_t pixel = 0; pixel < 4; ++pixel) {
      for (std::uint32_t sample = 0; sample < 4; ++sample) {
        SCOPED_TRACE(testing::Message() << "pixel " << pixel << ", sample " << sample);
        std::uint32_t expected = 0;
        if (sample < samples) {
          // A negative entry matches anything. In the last case only pixels 1 and 3 at sample 3
          // run, so words 7 and 15 hold kRan and the other 14 hold kSkipped.
          bool runs = (c.pixel_x < 0 || int(pixel & 1) == c.pixel_x) &&
                      (c.pixel_y < 0 || int(pixel >> 1) == c.pixel_y) &&
                      (c.sample < 0 || int(sample) == c.sample);
          expected = runs ? kRan : kSkipped;
        }
        // The draw writes the guest memory back into the inputs, where the result is read. Words
        // past the pixel's samples must still be 0.
        EXPECT_EQ(inputs.shared_memory[pixel * 4 + sample], expected);
      }
    }
  }
}

// Reads the disassembly without drawing, at every listed version. It guards against extra work in
// shaders that export nothing: no remainders of the position, no second load of the sample index
// and no condition.
TEST(SpirvTranslatorFragmentSamples, MemExportTermsOnlyForExportingShaders) {
  struct Case {
    const char* name;
    bool exports;
    // Applied to both axes, so a scale of 2 brings two remainders, one for x and one for y.
    std::uint32_t scale;
    std::uint32_t depth_stencil_mode;
    // Remainders of the pixel position; loads of the sample index (the
    // per-sample depth loads it once itself).
    std::size_t scale_terms, sample_index_loads;
    // Whether the translator made a condition around the exports. It takes either a scale or
    // per-sample shading, and an exporting shader that has neither exports without one.
    bool has_condition;
    // The early hint holds only without exports; the alpha test and alpha
    // to mask (the sample mask output) run otherwise.
    std::size_t early_tests = 0, sample_masks = 1;
  } cases[] = {
      {"not exporting, scaled, per sample", false, 2, kFloat24Truncating, 0, 1, false},
      {"exporting, unscaled", true, 1, 0, 0, 0, false},
      {"exporting, scaled on both axes", true, 2, 0, 2, 0, true},
      {"exporting, per sample", true, 1, kFloat24Truncating, 0, 2, true},
      {"not exporting, early hint", false, 1, kEarlyHint, 0, 0, false, 1, 0},
      {"exporting, early hint", true, 1, kEarlyHint, 0, 0, false, 0, 1},
      // The scaled position is read for the exports alone.
      {"exporting, scaled, early hint", true, 2, kEarlyHint, 2, 0, true, 0, 1},
  };
  for (const Case& c : cases) {
    for (std::uint32_t version : kVersions) {
      SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version >> 8 & 0xFF));
      // Built without a device, so the test runs where no Vulkan driver is present.
      SpirvFeatures features(true);
      features.spirv_version = version;
      SpirvProbeTranslator translator(features, false, true, c.scale, c.scale);
      // Both programs end by writing colour 0, so they differ only in the two exports to memory.
      std::vector<ucode::Alu> program =
          c.exports ? ExportingProgram() : std::vector<ucode::Alu>{ExportColor0()};
      SpirvTranslated shader = TranslateSpirv(
          translator, xenos::ShaderType::kPixel, SpirvProgramOf(program),
          SpirvPixelKey{.register_count = 1, .depth_stencil_mode = c.depth_stencil_mode}.value());
      EXPECT_TRUE(shader.valid);
      EXPECT_EQ(shader.validation, "");
      EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpUMod %uint"), c.scale_terms);
      // Two loads in the exporting per-sample case: one by the depth conversion and one by the
      // export condition.
      EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpLoad %int %gl_SampleID"),
                c.sample_index_loads);
      EXPECT_EQ(translator.main_memexport_allowed() != 0, c.has_condition);
      EXPECT_EQ(CountSpirvLines(shader.disassembly, "OpExecutionMode %main EarlyFragmentTests"),
                c.early_tests);
      // Matches the declaration, so the output is counted once however often it is stored to.
      EXPECT_EQ(CountSpirvLines(shader.disassembly, "%gl_SampleMask = OpVariable"),
                c.sample_masks);
    }
  }
}

}  // namespace
}  // namespace qel::test
