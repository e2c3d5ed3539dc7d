// The compute shaders of EDRAM dumps, built with the translator's SPIR-V
// builder: the guest words of host render-target samples, with the 7e3,
// 20e4 and gamma conversions the translator itself uses, so that a dump
// writes the same bits a draw on the guest would have.

#include "graphics/vulkan/render_target_cache_dump_shaders.h"

#include <glslang/SPIRV/GLSL.std.450.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "graphics/spirv/builder.h"
#include "graphics/spirv/shader_translator.h"
#include "graphics/vulkan/render_target_cache_shader_generator.h"

namespace qel::graphics::vulkan {

namespace {

using xenos::ColorRenderTargetFormat;
using xenos::MsaaSamples;

// Emits a SPIR-V compute shader that copies a host render target into the EDRAM buffer, one guest
// sample per invocation. Generate() declares the buffer, the source images and the push constants,
// turns the invocation position into a destination element and a source texel, then hands the
// fetched value to ColorWords() or DepthWord(), which pack it into guest bits. Format, sample
// count and options are settled while generating, so the emitted code doesn't branch on them.
// Bindings, push constant layout and workgroup size have to agree with what DumpRenderTargets()
// binds, pushes and dispatches.
class DumpShaderGenerator : public RenderTargetShaderGenerator {
 public:
  DumpShaderGenerator(const DumpShaderOptions& options, MsaaSamples msaa_samples,
                      std::uint32_t resource_format, bool is_depth)
      : options_(options),
        msaa_samples_(msaa_samples),
        resource_format_(resource_format),
        is_depth_(is_depth) {}

  // Builds the whole module in the one builder b_, so a generator object serves for a single call.
  std::vector<std::uint32_t> Generate();

 private:
  spv::Id ToInt(spv::Id u) { return b_.createUnaryOp(spv::OpBitcast, type_int_, u); }
  spv::Id Component(spv::Id vector, spv::Id type, std::uint32_t index) {
    return b_.createCompositeExtract(vector, type, index);
  }
  // value > 0 ? min(value, high) : 0, so NaN, negative values and -0 give
  // +0.
  spv::Id ClampPositive(spv::Id f, float high) {
    spv::Id positive = b_.createBinOp(spv::OpFOrdGreaterThan, type_bool_, f, F(0.0f));
    spv::Id limited = b_.createBinBuiltinCall(type_float_, glsl_, GLSLstd450FMin, f, F(high));
    return b_.createTriOp(spv::OpSelect, type_float_, positive, limited, F(0.0f));
  }
  // Packs a float as 16-bit two's complement. NaN fails the ordered comparison and becomes -1.
  // Ties round to even: 0.5 scales to 16383.5 and gives 0x4000, while -1 gives -32767, stored as
  // 0x8001. The mask drops the sign extension, so another half word can be ORed in above.
  spv::Id Snorm16(spv::Id f) {
    spv::Id at_least = b_.createBinOp(spv::OpFOrdGreaterThanEqual, type_bool_, f, F(-1.0f));
    spv::Id clamped = b_.createTriOp(
        spv::OpSelect, type_float_, at_least,
        b_.createBinBuiltinCall(type_float_, glsl_, GLSLstd450FMin, f, F(1.0f)), F(-1.0f));
    spv::Id scaled = b_.createNoContractionBinOp(spv::OpFMul, type_float_, clamped, F(32767.0f));
    scaled = b_.createUnaryBuiltinCall(type_float_, glsl_, GLSLstd450RoundEven, scaled);
    return And(BitsOf(b_.createUnaryOp(spv::OpConvertFToS, type_int_, scaled)), 0xFFFF);
  }
  // The second half of the packed pair is 0, which leaves bits 16-31 clear for another component.
  // 1.0 becomes 0x3C00.
  spv::Id Half(spv::Id f) {
    spv::Id pair = b_.createCompositeConstruct(b_.makeVectorType(type_float_, 2), {f, F(0.0f)});
    return b_.createUnaryBuiltinCall(type_uint_, glsl_, GLSLstd450PackHalf2x16, pair);
  }
  spv::Id Fetch(spv::Id image_variable, spv::Id result_type, spv::Id pixel, spv::Id sample);
  // The guest word(s) of a colour texel: a uint, or a uint2 for 64 bpp.
  spv::Id ColorWords(spv::Id texel, bool source_is_uint);
  spv::Id DepthWord(spv::Id depth, spv::Id stencil);

  // Held by reference, so the options have to outlive the generator.
  const DumpShaderOptions& options_;
  MsaaSamples msaa_samples_;
  // A colour or a depth format number; is_depth_ decides which enumeration it is cast to.
  std::uint32_t resource_format_;
  bool is_depth_;
};

// SPIR-V requires a Sample operand when fetching from a multisampled image and doesn't allow Lod
// there, so a single-sampled source takes Lod 0 instead and `sample` is ignored. The bool in an
// operand pair tells an id from a literal.
spv::Id DumpShaderGenerator::Fetch(spv::Id image_variable, spv::Id result_type, spv::Id pixel,
                                   spv::Id sample) {
  spv::Id image = b_.createLoad(image_variable, spv::NoPrecision);
  std::vector<spv::IdImmediate> operands = {{true, image}, {true, pixel}};
  if (msaa_samples_ != MsaaSamples::k1X) {
    operands.push_back({false, spv::ImageOperandsSampleMask});
    operands.push_back({true, sample});
  } else {
    operands.push_back({false, spv::ImageOperandsLodMask});
    operands.push_back({true, b_.makeIntConstant(0)});
  }
  return b_.createOp(spv::OpImageFetch, result_type, operands);
}

// The format switch runs while generating, so just the chosen packing ends up in the shader.
// `source_is_uint` has to match the component type the texel was fetched with; it matters for the
// 16-bit and 32-bit formats, whose integer views deliver raw bits.
spv::Id DumpShaderGenerator::ColorWords(spv::Id texel, bool source_is_uint) {
  const auto format = ColorRenderTargetFormat(resource_format_);
  const spv::Id component_type = source_is_uint ? type_uint_ : type_float_;
  std::vector<spv::Id> c;
  for (std::uint32_t i = 0; i < 4; ++i) c.push_back(Component(texel, component_type, i));
  switch (format) {
    case ColorRenderTargetFormat::k_8_8_8_8_GAMMA:
    case ColorRenderTargetFormat::k_8_8_8_8: {
      if (format == ColorRenderTargetFormat::k_8_8_8_8_GAMMA && options_.gamma_as_unorm16) {
        // Encoded from one unorm16 step above the stored linear value: the
        // host stored the nearest step, up to half a step below a code's
        // point on the curve, and the truncating encode of even an exact
        // point can land one code low; this gives every code written from
        // 8 bits back and moves other values by under 0.016 of a code.
        for (std::uint32_t i = 0; i < 3; ++i) {
          // Alpha stays linear, so the loop stops after three components.
          c[i] = b_.createNoContractionBinOp(spv::OpFAdd, type_float_, c[i],
                                             F(1.0f / 65535.0f));
          c[i] = SpirvShaderTranslator::LinearToPWLGamma(b_, c[i], false, glsl_);
        }
      }
      // Red lands in bits 0-7, green in 8-15, blue in 16-23 and alpha in 24-31.
      spv::Id word = Unorm(c[0], 255.0f);
      for (std::uint32_t i = 1; i < 4; ++i) word = Or(word, Shl(Unorm(c[i], 255.0f), 8 * i));
      return word;
    }
    case ColorRenderTargetFormat::k_2_10_10_10:
    case ColorRenderTargetFormat::k_2_10_10_10_AS_10_10_10_10: {
      spv::Id word = Unorm(c[0], 1023.0f);
      for (std::uint32_t i = 1; i < 3; ++i) word = Or(word, Shl(Unorm(c[i], 1023.0f), 10 * i));
      return Or(word, Shl(Unorm(c[3], 3.0f), 30));
    }
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT:
    case ColorRenderTargetFormat::k_2_10_10_10_FLOAT_AS_16_16_16_16: {
      spv::Id word = spv::NoResult;
      for (std::uint32_t i = 0; i < 3; ++i) {
        // The conversion expects its input already clamped. 31.875 is the largest 7e3 number, (1 +
        // 127/128) * 16, with code 0x3FF; 1.0 has code 0x180.
        spv::Id code =
            SpirvShaderTranslator::PreClampedFloat32To7e3(b_, ClampPositive(c[i], 31.875f), glsl_);
        word = i ? Or(word, Shl(code, 10 * i)) : code;
      }
      // The host image for this format is half-float, so alpha can lie outside 0 to 1 and is
      // clamped before scaling to two bits.
      return Or(word, Shl(Unorm(ClampPositive(c[3], 1.0f), 3.0f), 30));
    }
    case ColorRenderTargetFormat::k_16_16:
    case ColorRenderTargetFormat::k_16_16_16_16:
    case ColorRenderTargetFormat::k_16_16_FLOAT:
    case ColorRenderTargetFormat::k_16_16_16_16_FLOAT: {
      // A 16-bit fixed-point format counts as float-like when the callback says its host image is
      // a float one. An unset callback means it isn't.
      const bool float_like = format == ColorRenderTargetFormat::k_16_16_FLOAT ||
                              format == ColorRenderTargetFormat::k_16_16_16_16_FLOAT ||
                              (options_.color16_float_like && options_.color16_float_like(format));
      auto half_word = [&](spv::Id component) {
        // An integer view already holds the stored 16 bits, so no conversion can alter them.
        if (source_is_uint) return And(component, 0xFFFF);
        return float_like ? Half(component) : Snorm16(component);
      };
      auto pair = [&](std::uint32_t first) {
        return Or(half_word(c[first]), Shl(half_word(c[first + 1]), 16));
      };
      if (format == ColorRenderTargetFormat::k_16_16 ||
          format == ColorRenderTargetFormat::k_16_16_FLOAT) {
        return pair(0);
      }
      // Red and green form the first word, blue and alpha the second.
      return b_.createCompositeConstruct(type_uint2_, {pair(0), pair(2)});
    }
    case ColorRenderTargetFormat::k_32_FLOAT:
      return source_is_uint ? c[0] : BitsOf(c[0]);
    case ColorRenderTargetFormat::k_32_32_FLOAT:
      return b_.createCompositeConstruct(
          type_uint2_, {source_is_uint ? c[0] : BitsOf(c[0]), source_is_uint ? c[1] : BitsOf(c[1])});
    default:
      return U(0);
  }
}

// Depth goes to bits 8-31 and stencil to bits 0-7: a unorm depth of 1.0 with stencil 0x12 gives
// 0xFFFFFF12.
spv::Id DumpShaderGenerator::DepthWord(spv::Id depth, spv::Id stencil) {
  spv::Id depth24;
  // The bound 0x3F7FFFF8 is 1 - 2^-21, half of the largest 20e4 number, 2 - 2^-20.
  if (xenos::DepthRenderTargetFormat(resource_format_) ==
      xenos::DepthRenderTargetFormat::kD24FS8) {
    // Float24 host depth is kept halved, in [0, 0.5]: the largest value
    // below 1 whose doubled 20e4 code is 0xFFFFFF bounds it.
    depth24 = SpirvShaderTranslator::PreClampedDepthTo20e4(
        b_, ClampPositive(depth, std::bit_cast<float>(0x3F7FFFF8u)),
        options_.depth_float24_round, true, glsl_);
  } else {
    // Expects depth in 0 to 1. 0.5 scales to 8388607.5 and rounds to the even 0x800000.
    spv::Id scaled = b_.createNoContractionBinOp(spv::OpFMul, type_float_, depth, F(16777215.0f));
    scaled = b_.createUnaryBuiltinCall(type_float_, glsl_, GLSLstd450RoundEven, scaled);
    depth24 = b_.createUnaryOp(spv::OpConvertFToU, type_uint_, scaled);
  }
  return Or(And(stencil, 0xFF), Shl(depth24, 8));
}

std::vector<std::uint32_t> DumpShaderGenerator::Generate() {
  const auto color_format = ColorRenderTargetFormat(resource_format_);
  const bool is_64bpp =
      !is_depth_ && (color_format == ColorRenderTargetFormat::k_16_16_16_16 ||
                     color_format == ColorRenderTargetFormat::k_16_16_16_16_FLOAT ||
                     color_format == ColorRenderTargetFormat::k_32_32_FLOAT);
  const bool source_is_uint = !is_depth_ && options_.color_is_uint &&
                              options_.color_is_uint(color_format, msaa_samples_);
  const bool multisampled = msaa_samples_ != MsaaSamples::k1X;
  // A tile is 5120 bytes at scale 1 either way: 80 x 16 elements of 4 bytes, or 40 x 16 of 8. Tile
  // numbers therefore address the same memory for both element sizes.
  const std::uint32_t tile_width = (is_64bpp ? 40 : 80) * options_.draw_resolution_scale_x;
  const std::uint32_t tile_height = 16 * options_.draw_resolution_scale_y;

  DeclareCommonTypes(UnsignedPairType::kDeclared);
  const spv::Id type_element = is_64bpp ? type_uint2_ : type_uint_;

  spv::Id invocation_id =
      b_.createVariable(spv::NoPrecision, spv::StorageClassInput, b_.makeVectorType(type_uint_, 3),
                        "gl_GlobalInvocationID");
  b_.addDecoration(invocation_id, spv::DecorationBuiltIn, spv::BuiltInGlobalInvocationId);

  spv::Id type_array = b_.makeRuntimeArray(type_element);
  // The stride has to equal the element size, as the index computed below counts elements, not
  // bytes.
  b_.addDecoration(type_array, spv::DecorationArrayStride, is_64bpp ? 8 : 4);
  spv::Id type_edram = b_.makeStructType({type_array}, "PlEdram");
  b_.addMemberName(type_edram, 0, "edram");
  b_.addMemberDecoration(type_edram, 0, spv::DecorationOffset, 0);
  b_.addMemberDecoration(type_edram, 0, spv::DecorationNonReadable);
  // BufferBlock with the Uniform storage class is the older SPIR-V spelling of a storage buffer,
  // which is why the access chain for the store names Uniform too.
  b_.addDecoration(type_edram, spv::DecorationBufferBlock);
  spv::Id edram =
      b_.createVariable(spv::NoPrecision, spv::StorageClassUniform, type_edram, "pl_edram");
  b_.addDecoration(edram, spv::DecorationDescriptorSet, 0);
  b_.addDecoration(edram, spv::DecorationBinding, 0);

  // Set 1 holds depth or colour at binding 0 and stencil at binding 1, the order in which
  // CreateRenderTarget() writes the descriptors.
  auto image_variable = [&](spv::Id sampled_type, const char* name, std::uint32_t binding) {
    spv::Id type = b_.makeImageType(sampled_type, spv::Dim2D, false, false, multisampled, 1,
                                    spv::ImageFormatUnknown);
    spv::Id variable =
        b_.createVariable(spv::NoPrecision, spv::StorageClassUniformConstant, type, name);
    b_.addDecoration(variable, spv::DecorationDescriptorSet, 1);
    b_.addDecoration(variable, spv::DecorationBinding, int(binding));
    return variable;
  };
  const spv::Id source_type = source_is_uint ? type_uint_ : type_float_;
  spv::Id source = image_variable(source_type, "pl_edram_dump_source", 0);
  spv::Id stencil_source = is_depth_
                               ? image_variable(type_uint_, "pl_edram_dump_stencil", 1)
                               : spv::NoResult;

  spv::Id type_push_constants =
      b_.makeStructType({type_uint_, type_uint_}, "PlEdramDumpPushConstants");
  b_.addMemberName(type_push_constants, 0, "pitches");
  b_.addMemberName(type_push_constants, 1, "offsets");
  // These byte offsets are part of the contract with DumpRenderTargets(), which pushes the two
  // words separately.
  b_.addMemberDecoration(type_push_constants, 0, spv::DecorationOffset, 0);
  b_.addMemberDecoration(type_push_constants, 1, spv::DecorationOffset, 4);
  b_.addDecoration(type_push_constants, spv::DecorationBlock);
  spv::Id push_constants = b_.createVariable(spv::NoPrecision, spv::StorageClassPushConstant,
                                             type_push_constants, "pl_edram_dump_push_constants");

  spv::Block* entry_block;
  spv::Function* function =
      b_.makeFunctionEntry(spv::NoPrecision, b_.makeVoidType(), "main", {}, {}, {}, &entry_block);
  auto push_constant = [&](int member) {
    return b_.createLoad(b_.createAccessChain(spv::StorageClassPushConstant, push_constants,
                                              {b_.makeIntConstant(member)}),
                         spv::NoPrecision);
  };
  spv::Id pitches = push_constant(0);
  spv::Id offsets = push_constant(1);
  spv::Id id = b_.createLoad(invocation_id, spv::NoPrecision);
  spv::Id id_x = Component(id, type_uint_, 0);
  spv::Id id_y = Component(id, type_uint_, 1);
  // At scale 1 and 32 bpp, invocation (100, 20) is in tile column 1, row 1, at x = 20, y = 4
  // within the tile.
  spv::Id tile_column = UOp(spv::OpUDiv, id_x, U(tile_width));
  spv::Id x = UOp(spv::OpUMod, id_x, U(tile_width));
  spv::Id tile_row = UOp(spv::OpUDiv, id_y, U(tile_height));
  spv::Id y = UOp(spv::OpUMod, id_y, U(tile_height));
  // With first tile 100 and dump pitch 8, that invocation writes tile 100 + 8 + 1 = 109.
  spv::Id dest_tile = Add(Add(And(offsets, 0xFFF), Mul(tile_row, And(pitches, 0x3FF))), tile_column);
  spv::Id dest_x = x;
  if (is_depth_) {
    // Depth keeps the halves of every tile row exchanged.
    const std::uint32_t half = tile_width / 2;
    // x = 20 is written at 60 and x = 60 at 20. Just the destination is exchanged; the source
    // position below keeps the plain x.
    dest_x = b_.createTriOp(spv::OpSelect, type_uint_,
                            b_.createBinOp(spv::OpULessThan, type_bool_, x, U(half)),
                            Add(x, U(half)), UOp(spv::OpISub, x, U(half)));
  }
  // The mask wraps the tile number at 2048. In tile 109 the colour element is 109 * 1280 + 4 * 80
  // + 20 = 139860, and the depth element 139900.
  spv::Id element = Add(Add(Mul(And(dest_tile, 2047), U(tile_width * tile_height)),
                            Mul(y, U(tile_width))),
                        dest_x);
  // Relative to the target's base within EDRAM, so a range that wrapped past
  // tile 2047 reads the target's own tiles.
  spv::Id source_tile = And(UOp(spv::OpISub, dest_tile, And(Shr(offsets, 12), 0x7FF)), 2047);
  // Used as a divisor below, so the packed source pitch has to be nonzero.
  spv::Id source_pitch = And(Shr(pitches, 10), 0x3FF);
  // Destination tile 109 with target base 100 is source tile 9; at a source pitch of 8 that is
  // column 1, row 1, so the sample is (100, 20). With base 2040, wrapped tile 5 is source tile 13.
  spv::Id sample_x = Add(Mul(UOp(spv::OpUMod, source_tile, source_pitch), U(tile_width)), x);
  spv::Id sample_y = Add(Mul(UOp(spv::OpUDiv, source_tile, source_pitch), U(tile_height)), y);
  spv::Id pixel_x = sample_x, pixel_y = sample_y;
  spv::Id sample = b_.makeIntConstant(0);
  switch (msaa_samples_) {
    case MsaaSamples::k1X:
      break;
    case MsaaSamples::k2X: {
      // Two guest samples are native samples 1 and 0, or samples 0 and 3 of
      // a 4-sample image.
      const bool native = options_.native_2x_msaa;
      // At 2X the two samples of a pixel are stacked vertically, so just the row is halved.
      pixel_y = Shr(sample_y, 1);
      spv::Id odd_row = b_.createBinOp(spv::OpINotEqual, type_bool_, And(sample_y, 1), U(0));
      sample = b_.createTriOp(spv::OpSelect, type_int_, odd_row,
                              b_.makeIntConstant(native ? 0 : 3),
                              b_.makeIntConstant(native ? 1 : 0));
      break;
    }
    default:
      // At 4X a pixel covers 2 x 2 samples: sample (101, 21) is sample 3 of pixel (50, 10).
      pixel_x = Shr(sample_x, 1);
      pixel_y = Shr(sample_y, 1);
      sample = ToInt(Or(And(sample_x, 1), Shl(And(sample_y, 1), 1)));
      break;
  }
  spv::Id pixel = b_.createCompositeConstruct(type_int2_, {ToInt(pixel_x), ToInt(pixel_y)});
  spv::Id texel = Fetch(source, b_.makeVectorType(source_type, 4), pixel, sample);
  spv::Id words;
  if (is_depth_) {
    spv::Id stencil =
        Component(Fetch(stencil_source, b_.makeVectorType(type_uint_, 4), pixel, sample),
                  type_uint_, 0);
    words = DepthWord(Component(texel, type_float_, 0), stencil);
  } else {
    words = ColorWords(texel, source_is_uint);
    if (is_64bpp && b_.getTypeId(words) != type_uint2_) {
      words = b_.createCompositeConstruct(type_uint2_, {words, words});
    }
  }
  b_.createStore(words, b_.createAccessChain(spv::StorageClassUniform, edram,
                                             {b_.makeIntConstant(0), element}));
  b_.makeReturn(false);
  b_.leaveFunction();

  spv::Instruction* entry_point = b_.addEntryPoint(spv::ExecutionModelGLCompute, function, "main");
  // The input variable has to be listed in the entry point's interface.
  entry_point->addIdOperand(invocation_id);
  // A workgroup is 40 x 16 samples: one unscaled 64 bpp tile or half of a 32 bpp one. The dispatch
  // size is computed from these numbers.
  b_.addExecutionMode(function, spv::ExecutionModeLocalSize, 40, 16, 1);
  b_.RemoveDecorationsOfUnemittedResults();
  std::vector<unsigned int> raw;
  b_.dump(raw);
  return std::vector<std::uint32_t>(raw.begin(), raw.end());
}

}  // namespace

std::vector<std::uint32_t> BuildDumpShader(const DumpShaderOptions& options,
                                           MsaaSamples msaa_samples, std::uint32_t resource_format,
                                           bool is_depth) {
  // The generator is a temporary, so its reference to `options` ends with this statement.
  return DumpShaderGenerator(options, msaa_samples, resource_format, is_depth).Generate();
}

}  // namespace qel::graphics::vulkan
