// The fragment stage around the guest program: the interpolator inputs and
// pixel parameters at entry, and at exit on the host render-target path the
// render back end's work the host pipeline does not do (kill, alpha test,
// alpha to mask, exponent bias, gamma and the 20e4 depth). The interlock
// path's back end is in shader_translator_fsi.cc.

#include <array>
#include <cstdint>
#include <memory>

#include <glslang/SPIRV/GLSL.std.450.h>
#include <fmt/format.h>

#include "graphics/spirv/shader_translator.h"

namespace qel::graphics {

// Emits the SPIR-V around the translated guest pixel program in three ordered steps.
// StartFragmentShaderBeforeMain declares inputs and outputs, StartFragmentShaderInMain fills the
// guest registers from them, and CompleteFragmentShaderInMain turns the guest's results into what
// the host attachments take. The steps share member ids such as input_fragment_coordinates_ and
// output_fragment_sample_mask_, where zero means not declared, so the condition that declares a
// variable must cover the code that later loads it. On the interlock path no outputs are declared
// and the exit step hands over to CompleteFragmentShaderFsi; otherwise it runs kill, alpha, colour
// and depth in that order.
std::uint32_t SpirvShaderTranslator::GetPsParamGenInterpolator() const {
  Modification modification = GetSpirvShaderModification();
  // A register index at or past register_count() would address outside the register array, so it
  // counts as no parameter register. Callers compare against the all-ones result.
  if (!modification.pixel.param_gen_used ||
      modification.pixel.param_gen_register >= register_count()) {
    return 0xFFFFFFFFu;
  }
  return std::uint32_t(modification.pixel.param_gen_register);
}

// Decides, while translating, whether the exit code carries the alpha test and alpha to mask. Both
// read the alpha of colour target 0, so a shader without that target, or the depth-only one, gets
// neither. The declarations ask the same question, so they agree with the exit code about the
// fragment coordinates and the sample mask.
bool SpirvShaderTranslator::IsAlphaConditionMet() const {
  if (translating_depth_only_fragment_shader_ || !(current_shader().writes_color_targets() & 1)) {
    return false;
  }
  // Under the early hint on the host path the alpha code is dropped, since an OpKill or a sample
  // mask output would get in the way of testing depth before the shader. The hint loses its force
  // once the shader kills pixels, writes depth or exports memory.
  return !(GetSpirvShaderModification().depth_stencil_mode() ==
               Modification::DepthStencilMode::kEarlyHint &&
           !edram_fragment_shader_interlock_ && !current_shader().kills_pixels() &&
           !current_shader().writes_depth() && !current_shader().is_valid_memexport_used());
}

// The two-bit field holds the base-2 logarithm of the sample count: 0, 1 and 2 stand for 1, 2 and
// 4 samples, which is how the switches and comparisons on it read it.
spv::Id SpirvShaderTranslator::LoadMsaaSamplesFromFlags() {
  SpirvBuilder& b = *builder_;
  return b.createTriOp(spv::OpBitFieldUExtract, type_uint_, main_system_constant_flags_,
                       b.makeUintConstant(sys_flag_msaa_samples_shift), b.makeUintConstant(2));
}

// Narrows the condition for memory export through AndMemExportCondition, so that a guest pixel
// drawn by several host invocations exports once. It has to run after the inputs are declared and
// before the guest code that exports.
void SpirvShaderTranslator::StartFragmentShaderMemExportTerms() {
  SpirvBuilder& b = *builder_;
  // A guest pixel covers several host pixels at a scaled resolution: only
  // the one in its middle exports.
  const std::uint32_t scales[2] = {draw_resolution_scale_x_, draw_resolution_scale_y_};
  if (scales[0] > 1 || scales[1] > 1) {
    spv::Id frag_coord = b.createLoad(input_fragment_coordinates_, spv::NoPrecision);
    spv::Id middle = 0;
    for (std::uint32_t axis = 0; axis < 2; ++axis) {
      if (scales[axis] <= 1) {
        continue;
      }
      spv::Id coordinate = b.createUnaryOp(
          spv::OpConvertFToU, type_uint_, b.createCompositeExtract(frag_coord, type_float_, axis));
      // The middle is the host pixel whose remainder equals half the scale, rounded down: at a
      // scale of 3, x = 7 gives 7 mod 3 = 1 = 3 >> 1 and exports, while 6 and 8 do not. An axis
      // with scale 1 adds no term.
      spv::Id term = b.createBinOp(
          spv::OpIEqual, type_bool_,
          b.createBinOp(spv::OpUMod, type_uint_, coordinate, b.makeUintConstant(scales[axis])),
          b.makeUintConstant(scales[axis] >> 1));
      middle = middle ? b.createBinOp(spv::OpLogicalAnd, type_bool_, middle, term) : term;
    }
    AndMemExportCondition(middle);
  }
  // A shader that runs once per sample exports from one of them: the last
  // host sample, or at 2x with native two-sample attachments host sample 1.
  if (!edram_fragment_shader_interlock_ && input_sample_id_) {
    spv::Id samples = LoadMsaaSamplesFromFlags();
    // At 2x without native two-sample attachments the guest samples sit in host samples 0 and 3 of
    // four, hence 3 for that case as for 4x. At 1x it is sample 0.
    spv::Id sample = b.createTriOp(
        spv::OpSelect, type_int_,
        b.createBinOp(spv::OpUGreaterThanEqual, type_bool_, samples, b.makeUintConstant(2)),
        b.makeIntConstant(3),
        b.createTriOp(
            spv::OpSelect, type_int_,
            b.createBinOp(spv::OpUGreaterThanEqual, type_bool_, samples, b.makeUintConstant(1)),
            b.makeIntConstant(msaa_2x_native_with_attachments_ ? 1 : 3), const_int_0_));
    AndMemExportCondition(b.createBinOp(spv::OpIEqual, type_bool_,
                                        b.createLoad(input_sample_id_, spv::NoPrecision),
                                        sample));
  }
}

void SpirvShaderTranslator::StartFragmentShaderBeforeMain() {
  SpirvBuilder& b = *builder_;
  Modification modification = GetSpirvShaderModification();
  bool depth_only = translating_depth_only_fragment_shader_;
  bool writes_depth = !depth_only && current_shader().writes_depth();
  bool float24 = modification.depth_stencil_mode() ==
                     Modification::DepthStencilMode::kFloat24Truncating ||
                 modification.depth_stencil_mode() ==
                     Modification::DepthStencilMode::kFloat24Rounding;
  std::uint32_t param_gen = depth_only ? 0xFFFFFFFFu : GetPsParamGenInterpolator();
  bool alpha_condition = IsAlphaConditionMet();

  if (edram_fragment_shader_interlock_) {
    StartFragmentShaderFsiDeclarations();
  }
  int location = 0;
  if (!depth_only) {
    for (std::uint32_t n = 0; n < 16; ++n) {
      if (!(modification.pixel.interpolator_mask & (1u << n))) {
        continue;
      }
      spv::Id input = b.createVariable(spv::NoPrecision, spv::StorageClassInput, type_float4_,
                                       fmt::format("pl_in_interpolator_{}", n).c_str());
      // Locations are handed out densely in ascending interpolator order, not by interpolator
      // number: a mask of 0b1010 puts interpolator 1 at location 0 and interpolator 3 at location
      // 1. Point coordinates take the next free one, and the stage before has to number its
      // outputs the same way.
      b.addDecoration(input, spv::DecorationLocation, location++);
      if (modification.pixel.centroid_interpolator_mask & (1u << n)) {
        b.addDecoration(input, spv::DecorationCentroid);
      }
      main_interface_.push_back(input);
      input_interpolators_[n] = input;
    }
    if (param_gen != 0xFFFFFFFFu && modification.pixel.param_gen_is_point) {
      input_point_coordinates_ = b.createVariable(spv::NoPrecision, spv::StorageClassInput,
                                                  type_float2_, "pl_in_point_coordinates");
      b.addDecoration(input_point_coordinates_, spv::DecorationLocation, location);
      main_interface_.push_back(input_point_coordinates_);
    }
  }

  bool memexport_scaled = !depth_only && current_shader().is_valid_memexport_used() &&
                          (draw_resolution_scale_x_ > 1 || draw_resolution_scale_y_ > 1);
  // The terms name the later readers: the 20e4 conversion needs z, scaled memory export the pixel
  // position, alpha to mask the place in the quad, the interlock path the EDRAM address, and the
  // pixel parameters x and y.
  if ((float24 && !writes_depth) || memexport_scaled || alpha_condition ||
      edram_fragment_shader_interlock_ || param_gen != 0xFFFFFFFFu) {
    input_fragment_coordinates_ = b.createVariable(spv::NoPrecision, spv::StorageClassInput,
                                                   type_float4_, "gl_FragCoord");
    b.addDecoration(input_fragment_coordinates_, spv::DecorationBuiltIn, spv::BuiltInFragCoord);
    main_interface_.push_back(input_fragment_coordinates_);
  }
  if (edram_fragment_shader_interlock_ ||
      (param_gen != 0xFFFFFFFFu && !modification.pixel.param_gen_is_point)) {
    input_front_facing_ = b.createVariable(spv::NoPrecision, spv::StorageClassInput, type_bool_,
                                           "gl_FrontFacing");
    b.addDecoration(input_front_facing_, spv::DecorationBuiltIn, spv::BuiltInFrontFacing);
    main_interface_.push_back(input_front_facing_);
  }
  if (edram_fragment_shader_interlock_ || (float24 && !writes_depth) ||
      (alpha_condition && features_.sample_rate_shading)) {
    b.addCapability(spv::CapabilitySampleRateShading);
  }
  // Using the sample index makes the host run the shader per sample, so gl_FragCoord.z is the
  // depth of that sample rather than one value for the pixel. A shader that writes its own depth
  // does not need the interpolated one and skips this. An integer fragment input has to be Flat.
  if (!edram_fragment_shader_interlock_ && float24 && !writes_depth) {
    input_sample_id_ =
        b.createVariable(spv::NoPrecision, spv::StorageClassInput, type_int_, "gl_SampleID");
    b.addDecoration(input_sample_id_, spv::DecorationFlat);
    b.addDecoration(input_sample_id_, spv::DecorationBuiltIn, spv::BuiltInSampleId);
    main_interface_.push_back(input_sample_id_);
  }

  if (edram_fragment_shader_interlock_) {
    // The host coverage; the shader does the rest of the back end itself.
    input_sample_mask_ =
        b.createVariable(spv::NoPrecision, spv::StorageClassInput,
                         b.makeArrayType(type_int_, b.makeUintConstant(1), 0), "gl_SampleMaskIn");
    b.addDecoration(input_sample_mask_, spv::DecorationFlat);
    b.addDecoration(input_sample_mask_, spv::DecorationBuiltIn, spv::BuiltInSampleMask);
    main_interface_.push_back(input_sample_mask_);
    return;
  }
  if (!depth_only) {
    std::uint32_t color_targets = current_shader().writes_color_targets();
    for (std::uint32_t i = 0; i < 4; ++i) {
      if (!(color_targets & (1u << i))) {
        continue;
      }
      spv::Id output = b.createVariable(spv::NoPrecision, spv::StorageClassOutput, type_float4_,
                                        fmt::format("pl_out_fragment_data_{}", i).c_str());
      b.addDecoration(output, spv::DecorationLocation, int(i));
      b.addDecoration(output, spv::DecorationInvariant);
      main_interface_.push_back(output);
      output_fragment_data_[i] = output;
    }
  }
  if (float24 || writes_depth) {
    output_fragment_depth_ =
        b.createVariable(spv::NoPrecision, spv::StorageClassOutput, type_float_, "gl_FragDepth");
    b.addDecoration(output_fragment_depth_, spv::DecorationBuiltIn, spv::BuiltInFragDepth);
    main_interface_.push_back(output_fragment_depth_);
  }
  if (alpha_condition && features_.sample_rate_shading) {
    output_fragment_sample_mask_ =
        b.createVariable(spv::NoPrecision, spv::StorageClassOutput,
                         b.makeArrayType(type_int_, b.makeUintConstant(1), 0), "gl_SampleMask");
    b.addDecoration(output_fragment_sample_mask_, spv::DecorationBuiltIn, spv::BuiltInSampleMask);
    main_interface_.push_back(output_fragment_sample_mask_);
  }
}

// Sets up function-level state ahead of the guest code. The interlock branch may open the
// interlock and a selection that stays open until CompleteFragmentShaderFsi, in which case the
// register loads and the guest code land inside it.
void SpirvShaderTranslator::StartFragmentShaderInMain() {
  SpirvBuilder& b = *builder_;
  Modification modification = GetSpirvShaderModification();
  bool depth_only = translating_depth_only_fragment_shader_;

  if (!depth_only && current_shader().kills_pixels()) {
    // With demotion a guest kill needs no state here. Without it a flag is kept, which the exit
    // code of either path acts on after the guest code, so the invocation still serves its quad's
    // derivatives until then.
    if (features_.demote_to_helper_invocation) {
      b.addExtension("SPV_EXT_demote_to_helper_invocation");
      b.addCapability(spv::CapabilityDemoteToHelperInvocationEXT);
    } else {
      var_main_kill_pixel_ = b.createVariable(spv::NoPrecision, spv::StorageClassFunction,
                                              type_bool_, "pl_var_kill_pixel",
                                              b.makeBoolConstant(false));
    }
  }
  if (edram_fragment_shader_interlock_) {
    StartFragmentShaderFsiInMain();
  }
  if (depth_only) {
    return;
  }
  if (IsSharedMemoryWritable()) {
    StartFragmentShaderMemExportTerms();
  }

  std::uint32_t param_gen = GetPsParamGenInterpolator();
  if (var_main_registers_) {
    // Registers without an enabled interpolator start as zero, so the guest code does not read
    // undefined values. The parameter register is skipped because it is filled below; the all-ones
    // value for no such register matches no index.
    for (std::uint32_t i = 0; i < register_count(); ++i) {
      if (i == param_gen) {
        continue;
      }
      spv::Id value = const_float4_0_;
      if (i < 16 && input_interpolators_[i]) {
        value = b.createLoad(input_interpolators_[i], spv::NoPrecision);
      }
      id_vector_temp_ = {b.makeIntConstant(int(i))};
      b.createStore(value, b.createAccessChain(spv::StorageClassFunction, var_main_registers_,
                                               id_vector_temp_));
    }
  }

  if (param_gen != 0xFFFFFFFFu && var_main_registers_) {
    spv::Id frag_coord = b.createLoad(input_fragment_coordinates_, spv::NoPrecision);
    std::array<spv::Id, 4> components;
    const std::uint32_t scales[2] = {draw_resolution_scale_x_, draw_resolution_scale_y_};
    for (std::uint32_t axis = 0; axis < 2; ++axis) {
      spv::Id coordinate = b.createCompositeExtract(frag_coord, type_float_, axis);
      // Flooring comes before the scale is taken out, so a scaled position keeps its fraction:
      // host x 7.5 at scale 2 floors to 7 and becomes 3.5. The absolute value then clears the sign
      // bit, which the code below uses as a flag.
      coordinate =
          b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450Floor, coordinate);
      if (scales[axis] > 1) {
        coordinate = b.createBinOp(spv::OpFMul, type_float_, coordinate,
                                   b.makeFloatConstant(1.0f / float(scales[axis])));
        b.addDecoration(coordinate, spv::DecorationNoContraction);
      }
      components[axis] =
          b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450FAbs, coordinate);
    }
    spv::Id sign_bit = b.makeUintConstant(0x80000000u);
    // Flips the sign bit of a value already made non-negative. The integer XOR turns 0.0 into a
    // distinct -0.0, so column or row 0 can carry the flag too. A zero condition id means flipping
    // without a select.
    auto set_sign = [&](spv::Id value, spv::Id condition) {
      spv::Id bits = b.createUnaryOp(spv::OpBitcast, type_uint_, value);
      spv::Id negated = b.createBinOp(spv::OpBitwiseXor, type_uint_, bits, sign_bit);
      if (condition) {
        negated = b.createTriOp(spv::OpSelect, type_uint_, condition, negated, bits);
      }
      return b.createUnaryOp(spv::OpBitcast, type_float_, negated);
    };
    // A set sign on y marks a point, whose coordinates go into z and w clamped to 0..1, with
    // NClamp turning NaN into 0. Otherwise the sign of x marks the back face of a polygonal
    // primitive and a negative zero in z marks a line.
    if (modification.pixel.param_gen_is_point) {
      components[1] = set_sign(components[1], 0);
      id_vector_temp_ = {b.createLoad(input_point_coordinates_, spv::NoPrecision),
                         const_float_vectors_0_[1], const_float_vectors_1_[1]};
      spv::Id clamped =
          b.createBuiltinCall(type_float2_, ext_inst_glsl_std_450_, GLSLstd450NClamp,
                              id_vector_temp_);
      components[2] = b.createCompositeExtract(clamped, type_float_, 0);
      components[3] = b.createCompositeExtract(clamped, type_float_, 1);
    } else {
      spv::Id back_face = b.createBinOp(
          spv::OpLogicalAnd, type_bool_, SystemFlagSet(sys_flag_primitive_polygonal),
          b.createUnaryOp(spv::OpLogicalNot, type_bool_,
                          b.createLoad(input_front_facing_, spv::NoPrecision)));
      components[0] = set_sign(components[0], back_face);
      components[2] = b.createTriOp(spv::OpSelect, type_float_,
                                    SystemFlagSet(sys_flag_primitive_line),
                                    b.makeFloatConstant(-0.0f), const_float_0_);
      components[3] = const_float_0_;
    }
    id_vector_temp_.assign(components.begin(), components.end());
    spv::Id value = b.createCompositeConstruct(type_float4_, id_vector_temp_);
    id_vector_temp_ = {b.makeIntConstant(int(param_gen))};
    b.createStore(value, b.createAccessChain(spv::StorageClassFunction, var_main_registers_,
                                             id_vector_temp_));
  }

  if (!edram_fragment_shader_interlock_) {
    // An output that is not stored on some path through the guest code would be undefined, so the
    // declared ones start as zero. The interlock path gives its function variables initializers
    // instead.
    for (spv::Id output : output_fragment_data_) {
      if (output) {
        b.createStore(const_float4_0_, output);
      }
    }
    if (output_fragment_depth_) {
      b.createStore(const_float_0_, output_fragment_depth_);
    }
  }
}

// Emits the alpha test and, where a sample mask output exists, alpha to mask. Both read target 0
// from its output variable, so this must run before the exponent bias loop rewrites it.
// IsAlphaConditionMet being true implies that the variable was declared.
void SpirvShaderTranslator::CompleteFragmentAlphaTestAndToMask() {
  SpirvBuilder& b = *builder_;
  if (output_fragment_sample_mask_) {
    id_vector_temp_ = {const_int_0_};
    // Full coverage is the starting value: with alpha to mask off at run time nothing else stores
    // the mask, and an unwritten output would leave the coverage undefined.
    b.createStore(b.makeIntConstant(-1),
                  b.createAccessChain(spv::StorageClassOutput, output_fragment_sample_mask_,
                                      id_vector_temp_));
  }
  auto load_alpha = [&]() {
    return b.createCompositeExtract(b.createLoad(output_fragment_data_[0], spv::NoPrecision),
                                    type_float_, 3);
  };

  // Alpha test.
  spv::Id func = b.createTriOp(spv::OpBitFieldUExtract, type_uint_, main_system_constant_flags_,
                               b.makeUintConstant(sys_flag_alpha_test_function_shift),
                               b.makeUintConstant(3));
  {
    // The function is a set of accept bits: 1 for less, 2 for equal, 4 for greater. Value 7 skips
    // the test, so even NaN passes. With 3 and reference 0.5, alpha 0.5 passes through bit 2,
    // while 0.75 matches no enabled bit and the pixel is killed. Value 0 passes nothing.
    SpirvBuilder::IfBuilder test_if(
        b.createBinOp(spv::OpINotEqual, type_bool_, func, b.makeUintConstant(7)),
        spv::SelectionControlDontFlattenMask, b);
    spv::Id alpha = load_alpha();
    spv::Id reference = LoadSystemConstant(kSystemConstantAlphaTestReference, type_float_);
    SpirvBuilder::IfBuilder not_equal_if(
        b.createBinOp(spv::OpIEqual, type_bool_, func, b.makeUintConstant(5)),
        spv::SelectionControlDontFlattenMask, b, 1, 2);
    // A NaN alpha passes only the not-equal function.
    spv::Id pass_not_equal = b.createBinOp(spv::OpFUnordNotEqual, type_bool_, alpha, reference);
    not_equal_if.makeBeginElse();
    auto func_bit = [&](std::uint32_t bit, spv::Op compare) {
      return b.createBinOp(
          spv::OpLogicalAnd, type_bool_,
          b.createBinOp(spv::OpINotEqual, type_bool_,
                        b.createBinOp(spv::OpBitwiseAnd, type_uint_, func, b.makeUintConstant(bit)),
                        const_uint_0_),
          b.createBinOp(compare, type_bool_, alpha, reference));
    };
    spv::Id pass_other = b.createBinOp(
        spv::OpLogicalOr, type_bool_,
        b.createBinOp(spv::OpLogicalOr, type_bool_, func_bit(1, spv::OpFOrdLessThan),
                      func_bit(2, spv::OpFOrdEqual)),
        func_bit(4, spv::OpFOrdGreaterThan));
    not_equal_if.makeEndIf();
    spv::Id pass = not_equal_if.createMergePhi(pass_not_equal, pass_other);
    SpirvBuilder::IfBuilder kill_if(b.createUnaryOp(spv::OpLogicalNot, type_bool_, pass),
                                    spv::SelectionControlMaskNone, b);
    b.createNoResultOp(spv::OpKill);
    // OpKill terminates its block, so the selection is closed with false to put no branch after
    // it.
    kill_if.makeEndIf(false);
    test_if.makeEndIf();
  }

  if (!output_fragment_sample_mask_) {
    return;
  }
  // Alpha to mask: four 2-bit offsets, one per pixel of a quad.
  spv::Id alpha_to_mask = LoadSystemConstant(kSystemConstantAlphaToMask, type_uint_);
  SpirvBuilder::IfBuilder mask_if(
      b.createBinOp(spv::OpINotEqual, type_bool_, alpha_to_mask, const_uint_0_),
      spv::SelectionControlDontFlattenMask, b);
  spv::Id alpha = load_alpha();
  spv::Id frag_coord = b.createLoad(input_fragment_coordinates_, spv::NoPrecision);
  spv::Id one = b.makeUintConstant(1);
  spv::Id x = b.createUnaryOp(spv::OpConvertFToU, type_uint_,
                              b.createCompositeExtract(frag_coord, type_float_, 0));
  spv::Id y = b.createUnaryOp(spv::OpConvertFToU, type_uint_,
                              b.createCompositeExtract(frag_coord, type_float_, 1));
  // The pixel at x = 5, y = 3 has quad index 1 | 1 << 1 = 3 and takes bits 6 and 7 of the word, so
  // neighbouring pixels can have different limits for the same alpha.
  spv::Id quad_index = b.createBinOp(
      spv::OpBitwiseOr, type_uint_, b.createBinOp(spv::OpBitwiseAnd, type_uint_, x, one),
      b.createBinOp(spv::OpShiftLeftLogical, type_uint_,
                    b.createBinOp(spv::OpBitwiseAnd, type_uint_, y, one), one));
  spv::Id offset = b.createUnaryOp(
      spv::OpConvertUToF, type_float_,
      b.createTriOp(spv::OpBitFieldUExtract, type_uint_, alpha_to_mask,
                    b.createBinOp(spv::OpShiftLeftLogical, type_uint_, quad_index, one),
                    b.makeUintConstant(2)));
  spv::Id samples = LoadMsaaSamplesFromFlags();
  // A sample is covered from alpha = base - offset * step upwards. Four steps equal the spacing of
  // the bases, so the offsets spread the limits evenly between two coverage levels across the
  // quad.
  struct SampleThreshold {
    float base;
    float step;
    std::uint32_t host_sample;
  };
  bool native_2x = msaa_2x_native_with_attachments_;
  const SampleThreshold one_sample[] = {{1.0f, 0.25f, 0}};
  // Rows are in guest sample order. Guest sample 0 of two is host sample 1 with native 2x,
  // otherwise the pair lives in host samples 0 and 3 of four; at 4x guest samples 1 and 2 trade
  // places on the host. The smallest limit the tables can give is 0.0625, so alpha 0 covers
  // nothing.
  const SampleThreshold two_samples[] = {{0.5f, 0.125f, native_2x ? 1u : 0u},
                                         {1.0f, 0.125f, native_2x ? 0u : 3u}};
  const SampleThreshold four_samples[] = {
      {0.75f, 0.0625f, 0}, {0.25f, 0.0625f, 2}, {0.5f, 0.0625f, 1}, {1.0f, 0.0625f, 3}};
  // At 4x with alpha 0.5 and offset 2 the limits are 0.625, 0.125, 0.375 and 0.875. The second and
  // third pass, which sets host bits 2 and 1 and gives mask 6. The ordered comparison makes a NaN
  // alpha cover no sample.
  auto apply = [&](const SampleThreshold* thresholds, std::size_t count) {
    spv::Id mask = const_uint_0_;
    for (std::size_t s = 0; s < count; ++s) {
      spv::Id threshold = b.createBinOp(
          spv::OpFSub, type_float_, b.makeFloatConstant(thresholds[s].base),
          b.createBinOp(spv::OpFMul, type_float_, offset,
                        b.makeFloatConstant(thresholds[s].step)));
      spv::Id covered = b.createBinOp(spv::OpFOrdGreaterThanEqual, type_bool_, alpha, threshold);
      mask = b.createTriOp(
          spv::OpSelect, type_uint_, covered,
          b.createBinOp(spv::OpBitwiseOr, type_uint_, mask,
                        b.makeUintConstant(1u << thresholds[s].host_sample)),
          mask);
    }
    return mask;
  };
  auto phi = std::make_unique<spv::Instruction>(b.getUniqueId(), type_uint_, spv::OpPhi);
  {
    SpirvBuilder::SwitchBuilder samples_switch(samples, spv::SelectionControlDontFlattenMask, b);
    samples_switch.makeBeginDefault();
    phi->addIdOperand(apply(one_sample, 1));
    phi->addIdOperand(b.getBuildPoint()->getId());
    samples_switch.makeBeginCase(1);
    phi->addIdOperand(apply(two_samples, 2));
    phi->addIdOperand(b.getBuildPoint()->getId());
    samples_switch.makeBeginCase(2);
    phi->addIdOperand(apply(four_samples, 4));
    phi->addIdOperand(b.getBuildPoint()->getId());
    samples_switch.makeEndSwitch();
  }
  // The phi joins the three case results and has to head the merge block, so it is added right
  // after the switch ends. Its id is read before std::move empties the pointer. A field value of 3
  // falls to the default and counts as one sample.
  spv::Id mask = phi->getResultId();
  b.getBuildPoint()->addInstruction(std::move(phi));
  SpirvBuilder::IfBuilder kill_if(
      b.createBinOp(spv::OpIEqual, type_bool_, mask, const_uint_0_),
      spv::SelectionControlMaskNone, b);
  b.createNoResultOp(spv::OpKill);
  kill_if.makeEndIf(false);
  id_vector_temp_ = {const_int_0_};
  b.createStore(b.createUnaryOp(spv::OpBitcast, type_int_, mask),
                b.createAccessChain(spv::StorageClassOutput, output_fragment_sample_mask_,
                                    id_vector_temp_));
  mask_if.makeEndIf();
}

// Replaces the depth with its value after a trip through the 20e4 format, so that host depth has
// the guest format's precision. In other modes a depth written by the guest stays as stored.
void SpirvShaderTranslator::CompleteFragmentDepth() {
  SpirvBuilder& b = *builder_;
  Modification::DepthStencilMode mode = GetSpirvShaderModification().depth_stencil_mode();
  if (!output_fragment_depth_ || (mode != Modification::DepthStencilMode::kFloat24Truncating &&
                                  mode != Modification::DepthStencilMode::kFloat24Rounding)) {
    return;
  }
  spv::Id depth;
  if (!translating_depth_only_fragment_shader_ && current_shader().writes_depth()) {
    depth = b.createLoad(output_fragment_depth_, spv::NoPrecision);
  } else {
    // Loaded for its effect only: the shader runs once per sample.
    b.createLoad(input_sample_id_, spv::NoPrecision);
    // The rasterizer's z is doubled and then clamped to 0..1, so a host z of 0.25 enters the
    // conversion as 0.5, and 0.5 or more as 1.0.
    spv::Id z = b.createBinOp(
        spv::OpFMul, type_float_,
        b.createCompositeExtract(b.createLoad(input_fragment_coordinates_, spv::NoPrecision),
                                 type_float_, 2),
        b.makeFloatConstant(2.0f));
    b.addDecoration(z, spv::DecorationNoContraction);
    id_vector_temp_ = {z, const_float_0_, const_float_1_};
    depth = b.createBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450NClamp,
                                id_vector_temp_);
  }
  spv::Id f24 = PreClampedDepthTo20e4(b, depth,
                                      mode == Modification::DepthStencilMode::kFloat24Rounding,
                                      false, ext_inst_glsl_std_450_);
  b.createStore(Depth20e4To32(b, f24, 0, true, false, ext_inst_glsl_std_450_),
                output_fragment_depth_);
}

// Runs after the guest code and needs an open block to append to, which is made sure of first. The
// kill flag comes before the other steps so that a dead pixel does none of their work.
void SpirvShaderTranslator::CompleteFragmentShaderInMain() {
  SpirvBuilder& b = *builder_;
  EnsureBuildPointAvailable();
  if (edram_fragment_shader_interlock_) {
    CompleteFragmentShaderFsi();
    return;
  }
  bool depth_only = translating_depth_only_fragment_shader_;
  if (!depth_only && current_shader().kills_pixels() && var_main_kill_pixel_) {
    SpirvBuilder::IfBuilder kill_if(b.createLoad(var_main_kill_pixel_, spv::NoPrecision),
                                    spv::SelectionControlMaskNone, b);
    b.createNoResultOp(spv::OpKill);
    kill_if.makeEndIf(false);
  }
  if (IsAlphaConditionMet()) {
    CompleteFragmentAlphaTestAndToMask();
  }
  if (!depth_only) {
    std::uint32_t color_targets = current_shader().writes_color_targets();
    for (std::uint32_t rt = 0; rt < 4; ++rt) {
      if (!(color_targets & (1u << rt)) || !output_fragment_data_[rt]) {
        continue;
      }
      spv::Id color = b.createLoad(output_fragment_data_[rt], spv::NoPrecision);
      id_vector_temp_ = {b.makeIntConstant(int(kSystemConstantColorExpBias)),
                         b.makeIntConstant(int(rt))};
      spv::Id bias = b.createLoad(
          b.createAccessChain(spv::StorageClassUniform, uniform_system_constants_,
                              id_vector_temp_),
          spv::NoPrecision);
      color = b.createBinOp(spv::OpVectorTimesScalar, type_float4_, color, bias);
      b.addDecoration(color, spv::DecorationNoContraction);
      uint_vector_temp_ = {0, 1, 2};
      spv::Id rgb = b.createRvalueSwizzle(spv::NoPrecision, type_float3_, color, uint_vector_temp_);
      SpirvBuilder::IfBuilder gamma_if(
          SystemFlagSet(1u << (sys_flag_color_target_gamma_shift + rt)),
          spv::SelectionControlDontFlattenMask, b);
      spv::Id rgb_gamma = LinearToPWLGamma(rgb, false);
      gamma_if.makeEndIf();
      rgb = gamma_if.createMergePhi(rgb_gamma, rgb);
      id_vector_temp_ = {rgb, color};
      // A shuffle numbers the components of its two operands in a row: 0 to 2 are rgb and 3 to 6
      // the scaled colour, so index 6 is its alpha, which does not go through gamma.
      uint_vector_temp_ = {0, 1, 2, 6};
      auto shuffle = std::make_unique<spv::Instruction>(b.getUniqueId(), type_float4_,
                                                        spv::OpVectorShuffle);
      shuffle->addIdOperand(rgb);
      shuffle->addIdOperand(color);
      for (unsigned int component : uint_vector_temp_) {
        shuffle->addImmediateOperand(component);
      }
      spv::Id result = shuffle->getResultId();
      b.getBuildPoint()->addInstruction(std::move(shuffle));
      b.createStore(result, output_fragment_data_[rt]);
    }
  }
  CompleteFragmentDepth();
}

}  // namespace qel::graphics
