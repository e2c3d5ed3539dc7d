// The render back end of the fragment-shader-interlock path: the pixel
// shader reads and writes the emulated EDRAM itself, testing depth and
// stencil per guest sample and blending and packing its colours, inside the
// interlock so that fragments of one pixel (or sample) take their turns in
// primitive order. The arithmetic is SpirvFsiEmitter's; this file wires it
// to the module's inputs, system constants and control flow.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <glslang/SPIRV/GLSL.std.450.h>
#include <fmt/format.h>

#include "graphics/spirv/shader_translator.h"

namespace qel::graphics {

namespace {
// Emits the back-end work on the emulated EDRAM, split between entry and exit of the guest
// program. StartFragmentShaderFsiInMain tests depth and stencil up front when
// IsFsiDepthStencilEarly allows it, leaving the interlock and a selection open;
// CompleteFragmentShaderFsi applies kill and alpha, tests late otherwise, writes the colours and
// closes both. The thread through it is fsi_sample_mask_: bits 0 to 3 are guest samples still
// covered, bits 4 to 7 samples whose depth/stencil write is pending. Addresses from
// FSI_LoadEdramOffsets must exist before the test, and EDRAM accesses stay between the interlock's
// begin and end.
constexpr std::uint32_t kDontFlatten = spv::SelectionControlDontFlattenMask;
}  // namespace

// True when depth and stencil can be tested before the guest program. A shader that computes its
// own depth has no value to test yet, and one that exports memory must not be skipped for
// uncovered pixels, which the early path does. Pixel kills do not prevent it; FSI_DepthStencilTest
// defers the writes for them.
bool SpirvShaderTranslator::IsFsiDepthStencilEarly() const {
  return !translating_depth_only_fragment_shader_ && !current_shader().writes_depth() &&
         !current_shader().is_valid_memexport_used();
}

// Addresses one element of a system constant that is an array, such as a per-target value. Like
// EdramPointer it overwrites the shared id_vector_temp_, so a list built there has to be consumed
// before either is called.
spv::Id SpirvShaderTranslator::LoadSystemConstantElement(SystemConstantIndex index,
                                                         std::uint32_t element, spv::Id type) {
  (void)type;
  id_vector_temp_ = {builder_->makeIntConstant(int(index)),
                     builder_->makeIntConstant(int(element))};
  return builder_->createLoad(
      builder_->createAccessChain(spv::StorageClassUniform, uniform_system_constants_,
                                  id_vector_temp_),
      spv::NoPrecision);
}

// Makes a pointer to one word of the EDRAM buffer from a dword index, not a byte offset; an index
// of another type is bitcast to int. The storage class must be the one
// StartFragmentShaderFsiDeclarations gave the variable, which is why both test for SPIR-V 1.3.
spv::Id SpirvShaderTranslator::EdramPointer(spv::Id address_int) {
  SpirvBuilder& b = *builder_;
  if (b.getTypeId(address_int) != type_int_) {
    address_int = b.createUnaryOp(spv::OpBitcast, type_int_, address_int);
  }
  id_vector_temp_ = {const_int_0_, address_int};
  return b.createAccessChain(features_.spirv_version >= 0x00010300
                                 ? spv::StorageClassStorageBuffer
                                 : spv::StorageClassUniform,
                             buffer_edram_, id_vector_temp_);
}

void SpirvShaderTranslator::StartFragmentShaderFsiDeclarations() {
  SpirvBuilder& b = *builder_;
  b.addExtension("SPV_EXT_fragment_shader_interlock");
  spv::Id type_words = b.makeRuntimeArray(type_uint_);
  b.addDecoration(type_words, spv::DecorationArrayStride, 4);
  id_vector_temp_ = {type_words};
  spv::Id type_block = b.makeStructType(id_vector_temp_, "PlEdram");
  b.addMemberName(type_block, 0, "edram");
  // Coherent lets a fragment see what an earlier one stored under the interlock. Without it the
  // ordering alone would not guarantee that a read-modify-write works on current data.
  b.addMemberDecoration(type_block, 0, spv::DecorationCoherent);
  b.addMemberDecoration(type_block, 0, spv::DecorationRestrict);
  b.addMemberDecoration(type_block, 0, spv::DecorationOffset, 0);
  bool storage_buffer_class = features_.spirv_version >= 0x00010300;
  // StorageBuffer with Block is core from SPIR-V 1.3; before that a writable buffer is a Uniform
  // variable with BufferBlock. Mixing halves of the two forms makes an invalid module.
  b.addDecoration(type_block,
                  storage_buffer_class ? spv::DecorationBlock : spv::DecorationBufferBlock);
  buffer_edram_ = b.createVariable(
      spv::NoPrecision,
      storage_buffer_class ? spv::StorageClassStorageBuffer : spv::StorageClassUniform,
      type_block, "pl_edram");
  b.addDecoration(buffer_edram_, spv::DecorationDescriptorSet,
                  int(kDescriptorSetSharedMemoryAndEdram));
  b.addDecoration(buffer_edram_, spv::DecorationBinding, 1);
  // From SPIR-V 1.4 the entry point has to list the buffers it uses as well, before that just
  // inputs and outputs.
  if (features_.spirv_version >= 0x00010400) {
    main_interface_.push_back(buffer_edram_);
  }
}

// Creates the variables that stand in for the output attachments and, on the early path, runs the
// test before the guest code. The colours start as zero; a bit per target in
// var_main_fsi_color_written_ tells the exit code whether the target was written at run time, so
// an untouched one is not overwritten with that zero.
void SpirvShaderTranslator::StartFragmentShaderFsiInMain() {
  SpirvBuilder& b = *builder_;
  if (translating_depth_only_fragment_shader_) {
    // Only the late depth/stencil test, in the exit code.
    return;
  }
  if (current_shader().writes_depth()) {
    var_main_fragment_depth_ = b.createVariable(spv::NoPrecision, spv::StorageClassFunction,
                                                type_float_, "pl_var_fragment_depth",
                                                const_float_0_);
  }
  std::uint32_t color_targets = current_shader().writes_color_targets();
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (color_targets & (1u << i)) {
      var_main_fragment_data_[i] = b.createVariable(
          spv::NoPrecision, spv::StorageClassFunction, type_float4_,
          fmt::format("pl_var_fragment_data_{}", i).c_str(), const_float4_0_);
    }
  }
  if (color_targets) {
    var_main_fsi_color_written_ = b.createVariable(spv::NoPrecision, spv::StorageClassFunction,
                                                   type_uint_, "pl_var_fsi_color_written",
                                                   const_uint_0_);
  }

  if (!IsFsiDepthStencilEarly()) {
    return;
  }
  // Coverage and addresses come from inputs and constants, so they can be worked out before the
  // interlock begins. The test is the first EDRAM access and must come after it.
  spv::Id msaa = LoadMsaaSamplesFromFlags();
  FSI_LoadSampleMask(msaa);
  FSI_LoadEdramOffsets(msaa);
  b.createNoResultOp(spv::OpBeginInvocationInterlockEXT);
  FSI_DepthStencilTest(msaa, false);
  // The rest of the shader runs only for quads with a covered sample; the
  // quad's other pixels stay alive for derivatives.
  spv::Id alive = b.createBinOp(spv::OpINotEqual, type_bool_, fsi_sample_mask_, const_uint_0_);
  b.addCapability(spv::CapabilityDerivativeControl);
  // Turns the flag into 1.0 or 0.0 and looks for a difference within the quad. With just the top
  // left pixel covered, the fine x derivative wakes the top right one; the rows then differ, so
  // the y derivative wakes the lower two. Both columns agree after the first step, which is why a
  // coarse derivative is enough for the second.
  auto neighbour_alive = [&](spv::Op derivative) {
    spv::Id as_float =
        b.createTriOp(spv::OpSelect, type_float_, alive, const_float_1_, const_float_0_);
    return b.createBinOp(spv::OpFOrdNotEqual, type_bool_,
                         b.createUnaryOp(derivative, type_float_, as_float), const_float_0_);
  };
  alive = b.createBinOp(spv::OpLogicalOr, type_bool_, alive, neighbour_alive(spv::OpDPdxFine));
  alive = b.createBinOp(spv::OpLogicalOr, type_bool_, alive, neighbour_alive(spv::OpDPdyCoarse));
  spv::Block& alive_block = b.makeNewBlock();
  // The merge block is created now so that the branch has a target, but joins the function in
  // CompleteFragmentShaderFsi, after the blocks of the guest code. Until then the member holds it.
  fsi_early_test_merge_block_ = new spv::Block(b.getUniqueId(), *function_main_);
  b.createSelectionMerge(fsi_early_test_merge_block_, kDontFlatten);
  b.createConditionalBranch(alive, &alive_block, fsi_early_test_merge_block_);
  b.setBuildPoint(&alive_block);
}

// Reads the host coverage and turns it into guest sample bits. The native 2x setting is the one
// for rendering without attachments, as this path declares no outputs; the host alpha-to-mask code
// uses the other. The result replaces the whole mask, pending bits included, so this must come
// before the test and the discards.
void SpirvShaderTranslator::FSI_LoadSampleMask(spv::Id msaa_samples) {
  SpirvBuilder& b = *builder_;
  id_vector_temp_ = {const_int_0_};
  spv::Id host = b.createLoad(
      b.createAccessChain(spv::StorageClassInput, input_sample_mask_, id_vector_temp_),
      spv::NoPrecision);
  fsi_sample_mask_ =
      FsiEmitter().GuestSampleMask(host, msaa_samples, msaa_2x_native_without_attachments_);
}

// Stores the addresses for sample 0. The depth address already includes its base, while the colour
// offsets lack the target's base, which CompleteFragmentFsiColorTarget adds. Without colour
// targets the offsets are not requested and must not be used.
void SpirvShaderTranslator::FSI_LoadEdramOffsets(spv::Id msaa_samples) {
  SpirvBuilder& b = *builder_;
  bool color_offsets =
      !translating_depth_only_fragment_shader_ && current_shader().writes_color_targets() != 0;
  SpirvFsiEmitter::EdramOffsets offsets = FsiEmitter().LoadEdramOffsets(
      b.createLoad(input_fragment_coordinates_, spv::NoPrecision), msaa_samples,
      LoadSystemConstant(kSystemConstantEdram32bppTilePitchDwordsScaled, type_uint_),
      LoadSystemConstant(kSystemConstantEdramDepthBaseDwordsScaled, type_uint_),
      draw_resolution_scale_x_, draw_resolution_scale_y_, color_offsets);
  fsi_depth_sample_address_ = offsets.depth_address;
  fsi_color_offset_32bpp_ = offsets.color_offset_32bpp;
  fsi_color_offset_64bpp_ = offsets.color_offset_64bpp;
}

spv::Id SpirvShaderTranslator::FSI_AddSampleOffset(spv::Id sample_0_address,
                                                   std::uint32_t sample_index,
                                                   spv::Id is_64bpp) {
  return FsiEmitter().AddSampleOffset(sample_0_address, sample_index, is_64bpp,
                                      draw_resolution_scale_x_);
}

// Tests the samples in fsi_sample_mask_ and clears the bits that fail. A changed depth/stencil
// word is stored at once in a late test, kept for the exit code when the shader can kill pixels,
// and otherwise handled one way or the other by a run-time flag. sample_mask_potentially_narrowed
// says the mask may already be zero; the loop then gets a selection of its own. The mask, the
// EDRAM offsets and an open interlock are preconditions.
void SpirvShaderTranslator::FSI_DepthStencilTest(spv::Id msaa_samples,
                                                 bool sample_mask_potentially_narrowed) {
  SpirvBuilder& b = *builder_;
  SpirvFsiEmitter fsi = FsiEmitter();
  bool early = IsFsiDepthStencilEarly();
  bool can_write_early = early && !current_shader().kills_pixels();
  bool shader_writes_depth =
      !translating_depth_only_fragment_shader_ && current_shader().writes_depth();
  spv::Id mask_before = fsi_sample_mask_;
  std::array<spv::Id, 4> deferred;
  deferred.fill(const_uint_0_);

  SpirvBuilder::IfBuilder test_if(SystemFlagSet(sys_flag_fsi_depth_stencil), kDontFlatten, b);
  spv::Id z, dzdx = const_float_0_, dzdy = const_float_0_;
  if (shader_writes_depth) {
    z = b.createLoad(var_main_fragment_depth_, spv::NoPrecision);
  } else {
    z = b.createCompositeExtract(b.createLoad(input_fragment_coordinates_, spv::NoPrecision),
                                 type_float_, 2);
    b.addCapability(spv::CapabilityDerivativeControl);
    // The slopes are taken before the selection on the mask, because a derivative needs the whole
    // quad to execute it. The selection already open depends on a system constant, which is the
    // same for the whole draw.
    dzdx = b.createUnaryOp(spv::OpDPdxCoarse, type_float_, z);
    dzdy = b.createUnaryOp(spv::OpDPdyCoarse, type_float_, z);
  }
  spv::Id mask = fsi_sample_mask_;
  std::unique_ptr<SpirvBuilder::IfBuilder> narrowed_if;
  spv::Id mask_before_narrowed = mask;
  if (sample_mask_potentially_narrowed) {
    narrowed_if = std::make_unique<SpirvBuilder::IfBuilder>(
        b.createBinOp(spv::OpINotEqual, type_bool_, mask, const_uint_0_), kDontFlatten, b);
  }

  spv::Id ge2 = b.createBinOp(spv::OpUGreaterThanEqual, type_bool_, msaa_samples,
                              b.makeUintConstant(1));
  spv::Id ge4 = b.createBinOp(spv::OpUGreaterThanEqual, type_bool_, msaa_samples,
                              b.makeUintConstant(2));
  SpirvFsiEmitter::DepthStencilState state;
  state.pass_if_less = SystemFlagSet(sys_flag_fsi_depth_pass_if_less);
  state.pass_if_equal = SystemFlagSet(sys_flag_fsi_depth_pass_if_equal);
  state.pass_if_greater = SystemFlagSet(sys_flag_fsi_depth_pass_if_greater);
  state.depth_write = SystemFlagSet(sys_flag_fsi_depth_write);
  state.stencil_test = SystemFlagSet(sys_flag_fsi_stencil_test);
  spv::Id is_float24 = SystemFlagSet(sys_flag_depth_float24);
  spv::Id write_now = 0, defer = 0;
  if (can_write_early) {
    write_now = SystemFlagSet(sys_flag_fsi_depth_stencil_early);
    defer = b.createUnaryOp(spv::OpLogicalNot, type_bool_, write_now);
  }
  spv::Id front = b.createLoad(input_front_facing_, spv::NoPrecision);
  auto by_face = [&](spv::Id type, SystemConstantIndex front_index,
                     SystemConstantIndex back_index, spv::Id condition) {
    return b.createTriOp(spv::OpSelect, type, condition, LoadSystemConstant(front_index, type),
                         LoadSystemConstant(back_index, type));
  };
  spv::Id poly_scale = by_face(type_float_, kSystemConstantEdramPolyOffsetFrontScale,
                               kSystemConstantEdramPolyOffsetBackScale, front);
  spv::Id poly_offset = by_face(type_float_, kSystemConstantEdramPolyOffsetFrontOffset,
                                kSystemConstantEdramPolyOffsetBackOffset, front);
  id_vector_temp_ = {front, front};
  spv::Id stencil_words =
      by_face(type_uint_vectors_[1], kSystemConstantEdramStencilFront,
              kSystemConstantEdramStencilBack,
              b.createCompositeConstruct(type_bool_vectors_[1], id_vector_temp_));
  state.stencil_word_0 = b.createCompositeExtract(stencil_words, type_uint_, 0);
  state.stencil_word_1 = b.createCompositeExtract(stencil_words, type_uint_, 1);

  if (!shader_writes_depth) {
    // Polygon offset is scale times the steeper slope plus a constant: slopes 0.001 and -0.003
    // with scale 2 and offset 0.0001 move z by 0.0061. Depth written by the shader gets neither
    // this nor the move to the sample position. NoContraction keeps a fused multiply-add from
    // rounding the depth differently in another pipeline.
    spv::Id slope = b.createBinBuiltinCall(
        type_float_, ext_inst_glsl_std_450_, GLSLstd450FMax,
        b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450FAbs, dzdx),
        b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450FAbs, dzdy));
    spv::Id offset = b.createNoContractionBinOp(
        spv::OpFAdd, type_float_,
        b.createNoContractionBinOp(spv::OpFMul, type_float_, poly_scale, slope), poly_offset);
    z = b.createNoContractionBinOp(spv::OpFAdd, type_float_, z, offset);
  }

  // Guest sample positions in sixteenths of a pixel, in guest sample order.
  bool native_2x = msaa_2x_native_without_attachments_;
  auto position = [&](float x, float y) {
    id_vector_temp_ = {b.makeFloatConstant(x / 16.0f), b.makeFloatConstant(y / 16.0f)};
    return b.makeCompositeConstant(type_float2_, id_vector_temp_);
  };
  // A vector select takes a vector condition before SPIR-V 1.4.
  id_vector_temp_ = {ge2, ge2};
  spv::Id ge2_2 = b.createCompositeConstruct(type_bool_vectors_[1], id_vector_temp_);
  id_vector_temp_ = {ge4, ge4};
  spv::Id ge4_2 = b.createCompositeConstruct(type_bool_vectors_[1], id_vector_temp_);
  auto select2 = [&](spv::Id condition, spv::Id a, spv::Id c) {
    return b.createTriOp(spv::OpSelect, type_float2_, condition == ge2 ? ge2_2 : ge4_2, a, c);
  };
  std::array<spv::Id, 4> positions;
  // Guest sample 0 sits at (-2, -6) at 4x, at (-4, -4) with native 2x and in the pixel centre at
  // 1x. Without native 2x, guest samples 0 and 1 use the places of host samples 0 and 3 of the
  // standard four-sample pattern, (-2, -6) and (2, 6).
  positions[0] = select2(
      ge2, native_2x ? select2(ge4, position(-2, -6), position(-4, -4)) : position(-2, -6),
      position(0, 0));
  positions[1] =
      select2(ge4, position(-6, 2), native_2x ? position(4, 4) : position(2, 6));
  positions[2] = position(6, -2);
  positions[3] = position(2, 6);

  for (std::uint32_t i = 0; i < 4; ++i) {
    // An iteration changes just bits i and 4 + i, so the mask carried over from the one before
    // still has this sample's original coverage.
    SpirvBuilder::IfBuilder sample_if(
        b.createBinOp(spv::OpINotEqual, type_bool_,
                      b.createBinOp(spv::OpBitwiseAnd, type_uint_, mask,
                                    b.makeUintConstant(1u << i)),
                      const_uint_0_),
        kDontFlatten, b);
    spv::Id pointer = EdramPointer(FSI_AddSampleOffset(fsi_depth_sample_address_, i));
    spv::Id old = b.createLoad(pointer, spv::NoPrecision);
    spv::Id depth = z;
    if (!shader_writes_depth) {
      spv::Id x_offset = b.createCompositeExtract(positions[i], type_float_, 0);
      spv::Id y_offset = b.createCompositeExtract(positions[i], type_float_, 1);
      // Moves z from the pixel centre to the sample along the slopes. For guest sample 0 at 4x
      // with dzdx 0.016 and dzdy 0.032 the change is -0.125 * 0.016 - 0.375 * 0.032 = -0.014.
      spv::Id delta = b.createNoContractionBinOp(
          spv::OpFAdd, type_float_,
          b.createNoContractionBinOp(spv::OpFMul, type_float_, x_offset, dzdx),
          b.createNoContractionBinOp(spv::OpFMul, type_float_, y_offset, dzdy));
      depth = b.createNoContractionBinOp(spv::OpFAdd, type_float_, z, delta);
    }
    // The offsets can push depth out of range, so it is clamped before conversion to the stored
    // format; NClamp also makes NaN 0.
    depth = b.createTriBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450NClamp, depth,
                                   const_float_0_, const_float_1_);
    spv::Id new_depth = fsi.StoredDepth(depth, is_float24);
    SpirvFsiEmitter::DepthStencilResult result = fsi.DepthStencilSample(state, old, new_depth);
    spv::Id new_mask = b.createTriOp(
        spv::OpSelect, type_uint_, result.pass, mask,
        b.createBinOp(spv::OpBitwiseAnd, type_uint_, mask, b.makeUintConstant(~(1u << i))));
    spv::Id changed = b.createBinOp(spv::OpINotEqual, type_bool_, result.result, old);
    // For sample 2 the coverage bit is 4 and the pending bit 0x40. They are independent: a failed
    // test clears the first and may still leave a changed stencil value to write.
    spv::Id pending = b.makeUintConstant(16u << i);
    auto store_if = [&](spv::Id condition) {
      SpirvBuilder::IfBuilder store(condition, kDontFlatten, b);
      b.createStore(result.result, pointer);
      store.makeEndIf();
    };
    if (!early) {
      store_if(changed);
    } else if (!can_write_early) {
      // Deferred to the end of the shader, for samples still alive then.
      new_mask = b.createBinOp(
          spv::OpBitwiseOr, type_uint_, new_mask,
          b.createTriOp(spv::OpSelect, type_uint_, changed, pending, const_uint_0_));
    } else {
      // Exactly one of write_now and defer holds, so a changed word is either marked pending here
      // or stored below, not both.
      new_mask = b.createBinOp(
          spv::OpBitwiseOr, type_uint_, new_mask,
          b.createTriOp(spv::OpSelect, type_uint_,
                        b.createBinOp(spv::OpLogicalAnd, type_bool_, changed, defer), pending,
                        const_uint_0_));
      store_if(b.createBinOp(spv::OpLogicalAnd, type_bool_, changed, write_now));
    }
    sample_if.makeEndIf();
    mask = sample_if.createMergePhi(new_mask, mask);
    if (early) {
      deferred[i] = sample_if.createMergePhi(result.result, const_uint_0_);
    }
  }

  // The inner selection has to end before the outer one. Where it was skipped, the mask is the one
  // from before it and the deferred values are zero.
  if (narrowed_if) {
    narrowed_if->makeEndIf();
    mask = narrowed_if->createMergePhi(mask, mask_before_narrowed);
    if (early) {
      for (spv::Id& value : deferred) {
        value = narrowed_if->createMergePhi(value, const_uint_0_);
      }
    }
    narrowed_if.reset();
  }
  test_if.makeEndIf();
  // With the depth/stencil flag clear the samples pass untested: the mask is the one that came in,
  // and no deferred value is kept.
  fsi_sample_mask_ = test_if.createMergePhi(mask, mask_before);
  for (std::uint32_t i = 0; i < 4; ++i) {
    fsi_deferred_depth_stencil_[i] =
        early ? test_if.createMergePhi(deferred[i], const_uint_0_) : const_uint_0_;
  }
}

// Clears bits of fsi_sample_mask_ by the alpha of target 0, where the host version kills the pixel
// or writes gl_SampleMask. If the guest did not write target 0 at run time there is no alpha to
// judge and the mask passes through. The alpha is read without the exponent bias, which
// CompleteFragmentFsiColorTarget applies later.
void SpirvShaderTranslator::CompleteFragmentFsiAlphaTestAndToMask(spv::Id& msaa_samples) {
  SpirvBuilder& b = *builder_;
  spv::Id mask_before = fsi_sample_mask_;
  SpirvBuilder::IfBuilder written_if(
      b.createBinOp(spv::OpINotEqual, type_bool_,
                    b.createBinOp(spv::OpBitwiseAnd, type_uint_,
                                  b.createLoad(var_main_fsi_color_written_, spv::NoPrecision),
                                  b.makeUintConstant(1)),
                    const_uint_0_),
      kDontFlatten, b, 2, 1);
  auto load_alpha = [&]() {
    return b.createCompositeExtract(b.createLoad(var_main_fragment_data_[0], spv::NoPrecision),
                                    type_float_, 3);
  };
  spv::Id mask = fsi_sample_mask_;

  // Alpha test.
  spv::Id func = b.createTriOp(spv::OpBitFieldUExtract, type_uint_, main_system_constant_flags_,
                               b.makeUintConstant(sys_flag_alpha_test_function_shift),
                               b.makeUintConstant(3));
  {
    spv::Id mask_before_test = mask;
    // Function bits are 1 for less, 2 for equal and 4 for greater, and 7 skips the test. Value 5,
    // less plus greater, would reject NaN with ordered comparisons, so it goes through one
    // unordered not-equal instead.
    SpirvBuilder::IfBuilder test_if(
        b.createBinOp(spv::OpINotEqual, type_bool_, func, b.makeUintConstant(7)), kDontFlatten,
        b);
    spv::Id alpha = load_alpha();
    spv::Id reference = LoadSystemConstant(kSystemConstantAlphaTestReference, type_float_);
    SpirvBuilder::IfBuilder not_equal_if(
        b.createBinOp(spv::OpIEqual, type_bool_, func, b.makeUintConstant(5)), kDontFlatten, b,
        1, 2);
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
    if (features_.demote_to_helper_invocation) {
      b.addExtension("SPV_EXT_demote_to_helper_invocation");
      b.addCapability(spv::CapabilityDemoteToHelperInvocationEXT);
      SpirvBuilder::IfBuilder demote_if(b.createUnaryOp(spv::OpLogicalNot, type_bool_, pass),
                                        kDontFlatten, b);
      // Demotion does not end the block, so this selection closes with a branch, unlike one around
      // OpKill. The mask is left alone: CompleteFragmentShaderFsi clears it from the helper state
      // afterwards.
      b.createNoResultOp(spv::OpDemoteToHelperInvocationEXT);
      demote_if.makeEndIf();
    } else {
      // Clearing the whole word also drops pending depth/stencil writes. OpKill is not used,
      // because the invocation still has to leave the interlock.
      mask = b.createTriOp(spv::OpSelect, type_uint_, pass, mask, const_uint_0_);
    }
    test_if.makeEndIf();
    mask = test_if.createMergePhi(mask, mask_before_test);
  }

  // Alpha to mask: four 2-bit offsets, one per pixel of a quad.
  spv::Id alpha_to_mask = LoadSystemConstant(kSystemConstantAlphaToMask, type_uint_);
  // On the early path the caller has no sample count id and passes zero. The one loaded here is
  // defined inside the written_if selection, so it must not be used in blocks after it.
  if (!msaa_samples) {
    msaa_samples = LoadMsaaSamplesFromFlags();
  }
  spv::Id mask_before_to_mask = mask;
  SpirvBuilder::IfBuilder mask_if(
      b.createBinOp(spv::OpINotEqual, type_bool_, alpha_to_mask, const_uint_0_), kDontFlatten,
      b);
  spv::Id alpha = load_alpha();
  spv::Id frag_coord = b.createLoad(input_fragment_coordinates_, spv::NoPrecision);
  spv::Id one = b.makeUintConstant(1);
  spv::Id x = b.createUnaryOp(spv::OpConvertFToU, type_uint_,
                              b.createCompositeExtract(frag_coord, type_float_, 0));
  spv::Id y = b.createUnaryOp(spv::OpConvertFToU, type_uint_,
                              b.createCompositeExtract(frag_coord, type_float_, 1));
  spv::Id quad_index = b.createBinOp(
      spv::OpBitwiseOr, type_uint_, b.createBinOp(spv::OpBitwiseAnd, type_uint_, x, one),
      b.createBinOp(spv::OpShiftLeftLogical, type_uint_,
                    b.createBinOp(spv::OpBitwiseAnd, type_uint_, y, one), one));
  spv::Id offset = b.createUnaryOp(
      spv::OpConvertUToF, type_float_,
      b.createTriOp(spv::OpBitFieldUExtract, type_uint_, alpha_to_mask,
                    b.createBinOp(spv::OpShiftLeftLogical, type_uint_, quad_index, one),
                    b.makeUintConstant(2)));
  struct SampleThreshold {
    float base;
    float step;
  };
  // The limits equal those of the host path, but the row number is the mask bit itself, because
  // this mask is already in guest sample order.
  const SampleThreshold one_sample[] = {{1.0f, 0.25f}};
  const SampleThreshold two_samples[] = {{0.5f, 0.125f}, {1.0f, 0.125f}};
  const SampleThreshold four_samples[] = {
      {0.75f, 0.0625f}, {0.25f, 0.0625f}, {0.5f, 0.0625f}, {1.0f, 0.0625f}};
  // Starts from the current mask and only removes bits, so earlier discards hold. At 2x with alpha
  // 0.6 and offset 1 the limits are 0.375 and 0.875; sample 1 fails, and a mask of 0x33 & ~0x22
  // leaves 0x11.
  auto apply = [&](const SampleThreshold* thresholds, std::uint32_t count) {
    spv::Id result = mask;
    for (std::uint32_t s = 0; s < count; ++s) {
      spv::Id threshold = b.createNoContractionBinOp(
          spv::OpFSub, type_float_, b.makeFloatConstant(thresholds[s].base),
          b.createNoContractionBinOp(spv::OpFMul, type_float_, offset,
                                     b.makeFloatConstant(thresholds[s].step)));
      spv::Id covered = b.createBinOp(spv::OpFOrdGreaterThanEqual, type_bool_, alpha, threshold);
      // An uncovered sample also drops its pending depth/stencil write.
      result = b.createTriOp(
          spv::OpSelect, type_uint_, covered, result,
          b.createBinOp(spv::OpBitwiseAnd, type_uint_, result,
                        b.makeUintConstant(~(0x11u << s))));
    }
    return result;
  };
  auto phi = std::make_unique<spv::Instruction>(b.getUniqueId(), type_uint_, spv::OpPhi);
  {
    SpirvBuilder::SwitchBuilder samples_switch(msaa_samples, kDontFlatten, b);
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
  spv::Id masked = phi->getResultId();
  b.getBuildPoint()->addInstruction(std::move(phi));
  mask_if.makeEndIf();
  mask = mask_if.createMergePhi(masked, mask_before_to_mask);

  written_if.makeEndIf();
  fsi_sample_mask_ = written_if.createMergePhi(mask, mask_before);
}

// Writes one colour target for the covered samples, blended or plain. It belongs inside the
// interlock, after the depth/stencil test has settled sample_covered. The nested selections ask in
// turn whether the target was written at run time, whether its keep mask leaves a bit to change,
// and whether it blends.
void SpirvShaderTranslator::CompleteFragmentFsiColorTarget(
    std::uint32_t rt, spv::Id color_written, const std::array<spv::Id, 4>& sample_covered,
    spv::Id edram_size) {
  SpirvBuilder& b = *builder_;
  SpirvFsiEmitter fsi = FsiEmitter();
  spv::Id color = b.createLoad(var_main_fragment_data_[rt], spv::NoPrecision);
  color = b.createNoContractionBinOp(
      spv::OpVectorTimesScalar, type_float4_, color,
      LoadSystemConstantElement(kSystemConstantColorExpBias, rt, type_float_));

  // A target not written at run time keeps its EDRAM contents.
  SpirvBuilder::IfBuilder written_if(
      b.createBinOp(spv::OpINotEqual, type_bool_,
                    b.createBinOp(spv::OpBitwiseAnd, type_uint_, color_written,
                                  b.makeUintConstant(1u << rt)),
                    const_uint_0_),
      kDontFlatten, b, 2, 1);
  // Keep masks are packed two targets to a vector, with a low and a high word for each: target 3
  // is in element 1, components 2 and 3. A set bit preserves the EDRAM's bit, so all ones in both
  // words means there is nothing to write.
  spv::Id keep_words = LoadSystemConstantElement(kSystemConstantEdramRTKeepMask, rt >> 1,
                                                 type_uint4_);
  spv::Id keep_low = b.createCompositeExtract(keep_words, type_uint_, (rt & 1) * 2);
  spv::Id keep_high = b.createCompositeExtract(keep_words, type_uint_, (rt & 1) * 2 + 1);
  spv::Id all_ones = b.makeUintConstant(0xFFFFFFFFu);
  SpirvBuilder::IfBuilder not_kept_if(
      b.createBinOp(spv::OpLogicalOr, type_bool_,
                    b.createBinOp(spv::OpINotEqual, type_bool_, keep_low, all_ones),
                    b.createBinOp(spv::OpINotEqual, type_bool_, keep_high, all_ones)),
      kDontFlatten, b);
  spv::Id format = LoadSystemConstantElement(kSystemConstantEdramRTFormatFlags, rt, type_uint_);
  spv::Id is_64bpp = b.createBinOp(
      spv::OpINotEqual, type_bool_,
      b.createBinOp(spv::OpBitwiseAnd, type_uint_, format,
                    b.makeUintConstant(SpirvFsiEmitter::kFormatFlag64bpp)),
      const_uint_0_);
  spv::Id base = LoadSystemConstantElement(kSystemConstantEdramRTBaseDwordsScaled, rt, type_uint_);
  // The sum of base and offset wraps at the EDRAM size, which grows with the resolution scale on
  // both axes. The 32 and 64 bits per pixel layouts have offsets of their own, chosen by the
  // format at run time.
  spv::Id address_0 = b.createUnaryOp(
      spv::OpBitcast, type_int_,
      b.createBinOp(spv::OpUMod, type_uint_,
                    b.createBinOp(spv::OpIAdd, type_uint_, base,
                                  b.createTriOp(spv::OpSelect, type_uint_, is_64bpp,
                                                fsi_color_offset_64bpp_,
                                                fsi_color_offset_32bpp_)),
                    edram_size));
  spv::Id blend = LoadSystemConstantElement(kSystemConstantEdramRTBlendFactorsOps, rt,
                                            type_uint_);
  auto for_each_covered_sample = [&](const std::function<void(spv::Id, spv::Id)>& body) {
    for (std::uint32_t i = 0; i < 4; ++i) {
      SpirvBuilder::IfBuilder covered_if(sample_covered[i], kDontFlatten, b);
      spv::Id address = FSI_AddSampleOffset(address_0, i, is_64bpp);
      spv::Id low = EdramPointer(address);
      // The second pointer is formed for either format but dereferenced under is_64bpp alone,
      // since in a 32-bit format the next dword is not part of this sample's colour.
      spv::Id high =
          EdramPointer(b.createBinOp(spv::OpIAdd, type_int_, address, b.makeIntConstant(1)));
      body(low, high);
      covered_if.makeEndIf();
    }
  };
  auto store_high_if_64bpp = [&](spv::Id value, spv::Id high) {
    SpirvBuilder::IfBuilder high_if(is_64bpp, kDontFlatten, b);
    b.createStore(value, high);
    high_if.makeEndIf();
  };

  // A blend word equal to kBlendOneZero needs nothing from the destination, so it takes the
  // cheaper else branch.
  SpirvBuilder::IfBuilder blend_if(
      b.createBinOp(spv::OpINotEqual, type_bool_, blend,
                    b.makeUintConstant(SpirvFsiEmitter::kBlendOneZero)),
      kDontFlatten, b);
  {
    // Blended write.
    auto format_flag = [&](std::uint32_t flag) {
      return b.createBinOp(
          spv::OpINotEqual, type_bool_,
          b.createBinOp(spv::OpBitwiseAnd, type_uint_, format, b.makeUintConstant(flag)),
          const_uint_0_);
    };
    spv::Id clamp_color = format_flag(SpirvFsiEmitter::kFormatFlagClampColor);
    spv::Id clamp_alpha = format_flag(SpirvFsiEmitter::kFormatFlagClampAlpha);
    // The vector holds colour low, alpha low, colour high and alpha high, in that order. The
    // colour limits are repeated to three components to match the rgb operands.
    spv::Id limits = LoadSystemConstantElement(kSystemConstantEdramRTClamp, rt, type_float4_);
    auto smear = [&](std::uint32_t component) {
      spv::Id value = b.createCompositeExtract(limits, type_float_, component);
      id_vector_temp_ = {value, value, value};
      return b.createCompositeConstruct(type_float3_, id_vector_temp_);
    };
    spv::Id color_low = smear(0), color_high = smear(2);
    spv::Id alpha_low = b.createCompositeExtract(limits, type_float_, 1);
    spv::Id alpha_high = b.createCompositeExtract(limits, type_float_, 3);
    auto field = [&](std::uint32_t offset, std::uint32_t count) {
      return b.createTriOp(spv::OpBitFieldUExtract, type_uint_, blend,
                           b.makeUintConstant(offset), b.makeUintConstant(count));
    };
    // Factors are five bits wide and operations three. A word of 0x00010001, for example, gives
    // source factor 1, operation 0 and destination factor 0 for both colour and alpha.
    spv::Id source_color_factor = field(0, 5), color_op = field(5, 3),
            destination_color_factor = field(8, 5), source_alpha_factor = field(16, 5),
            alpha_op = field(21, 3), destination_alpha_factor = field(24, 5);
    spv::Id constant = LoadSystemConstant(kSystemConstantEdramBlendConstant, type_float4_);
    uint_vector_temp_ = {0, 1, 2};
    // The blend constant and the source colour are the same for the pixel's samples, so they are
    // prepared once ahead of the loop; the destination has to be unpacked inside it.
    spv::Id constant_rgb = FSI_FlushNaNClampAndInBlending(
        b.createRvalueSwizzle(spv::NoPrecision, type_float3_, constant, uint_vector_temp_),
        clamp_color, color_low, color_high);
    spv::Id constant_alpha = FSI_FlushNaNClampAndInBlending(
        b.createCompositeExtract(constant, type_float_, 3), clamp_alpha, alpha_low, alpha_high);
    uint_vector_temp_ = {0, 1, 2};
    spv::Id source_rgb = FSI_FlushNaNClampAndInBlending(
        b.createRvalueSwizzle(spv::NoPrecision, type_float3_, color, uint_vector_temp_),
        clamp_color, color_low, color_high);
    spv::Id source_alpha = FSI_FlushNaNClampAndInBlending(
        b.createCompositeExtract(color, type_float_, 3), clamp_alpha, alpha_low, alpha_high);
    spv::Id not_keep_low = b.createUnaryOp(spv::OpNot, type_uint_, keep_low);
    spv::Id not_keep_high = b.createUnaryOp(spv::OpNot, type_uint_, keep_high);
    for_each_covered_sample([&](spv::Id low, spv::Id high) {
      spv::Id old_low = b.createLoad(low, spv::NoPrecision);
      SpirvBuilder::IfBuilder high_if(is_64bpp, kDontFlatten, b);
      spv::Id loaded_high = b.createLoad(high, spv::NoPrecision);
      high_if.makeEndIf();
      // The phi supplies zero as the high word of a 32-bit format, so the unpacking code gets a
      // defined pair without a read of the neighbouring dword.
      spv::Id old_high = high_if.createMergePhi(loaded_high, const_uint_0_);
      std::array<spv::Id, 4> destination = FSI_UnpackColor({old_low, old_high}, format);
      id_vector_temp_ = {destination[0], destination[1], destination[2]};
      spv::Id destination_rgb = b.createCompositeConstruct(type_float3_, id_vector_temp_);
      spv::Id rgb = fsi.BlendColorOrAlphaWithUnclampedResult(
          clamp_color, color_low, color_high, source_rgb, source_alpha, destination_rgb,
          destination[3], constant_rgb, constant_alpha, color_op, source_color_factor,
          destination_color_factor);
      // Alpha goes through the same blend routine with zero ids in the rgb places, and its result
      // is used as a scalar.
      spv::Id alpha = fsi.BlendColorOrAlphaWithUnclampedResult(
          clamp_alpha, alpha_low, alpha_high, 0, source_alpha, 0, destination[3], 0,
          constant_alpha, alpha_op, source_alpha_factor, destination_alpha_factor);
      id_vector_temp_ = {b.createCompositeExtract(rgb, type_float_, 0),
                         b.createCompositeExtract(rgb, type_float_, 1),
                         b.createCompositeExtract(rgb, type_float_, 2), alpha};
      std::array<spv::Id, 2> packed = FSI_ClampAndPackColor(
          b.createCompositeConstruct(type_float4_, id_vector_temp_), format);
      // Takes new bits where keep is 0 and old bits where it is 1: with keep 0xFF000000, new
      // 0x11223344 and old 0xAABBCCDD the stored word is 0xAA223344.
      auto merge = [&](spv::Id new_value, spv::Id not_keep, spv::Id old, spv::Id keep) {
        return b.createBinOp(spv::OpBitwiseOr, type_uint_,
                             b.createBinOp(spv::OpBitwiseAnd, type_uint_, new_value, not_keep),
                             b.createBinOp(spv::OpBitwiseAnd, type_uint_, old, keep));
      };
      b.createStore(merge(packed[0], not_keep_low, old_low, keep_low), low);
      store_high_if_64bpp(merge(packed[1], not_keep_high, old_high, keep_high), high);
    });
  }
  blend_if.makeBeginElse();
  {
    // Plain write: the destination is read only for kept bits.
    std::array<spv::Id, 2> packed = FSI_ClampAndPackColor(color, format);
    // A kept bit in either word forces a read-modify-write, for which the packed colour is masked
    // once outside the sample loop. With both words zero the else branch stores the packed colour
    // without a read.
    SpirvBuilder::IfBuilder keep_if(
        b.createBinOp(spv::OpLogicalOr, type_bool_,
                      b.createBinOp(spv::OpINotEqual, type_bool_, keep_low, const_uint_0_),
                      b.createBinOp(spv::OpINotEqual, type_bool_, keep_high, const_uint_0_)),
        kDontFlatten, b);
    {
      spv::Id masked_low = b.createBinOp(spv::OpBitwiseAnd, type_uint_, packed[0],
                                         b.createUnaryOp(spv::OpNot, type_uint_, keep_low));
      spv::Id masked_high = b.createBinOp(spv::OpBitwiseAnd, type_uint_, packed[1],
                                          b.createUnaryOp(spv::OpNot, type_uint_, keep_high));
      for_each_covered_sample([&](spv::Id low, spv::Id high) {
        b.createStore(
            b.createBinOp(spv::OpBitwiseOr, type_uint_,
                          b.createBinOp(spv::OpBitwiseAnd, type_uint_,
                                        b.createLoad(low, spv::NoPrecision), keep_low),
                          masked_low),
            low);
        SpirvBuilder::IfBuilder high_if(is_64bpp, kDontFlatten, b);
        b.createStore(
            b.createBinOp(spv::OpBitwiseOr, type_uint_,
                          b.createBinOp(spv::OpBitwiseAnd, type_uint_,
                                        b.createLoad(high, spv::NoPrecision), keep_high),
                          masked_high),
            high);
        high_if.makeEndIf();
      });
    }
    keep_if.makeBeginElse();
    for_each_covered_sample([&](spv::Id low, spv::Id high) {
      b.createStore(packed[0], low);
      store_high_if_64bpp(packed[1], high);
    });
    keep_if.makeEndIf();
  }
  blend_if.makeEndIf();
  not_kept_if.makeEndIf();
  written_if.makeEndIf();
}

// Finishes an interlock-path shader: narrows the mask by kill and alpha, completes depth and
// stencil, writes the colours and leaves the interlock. On the early path the interlock has been
// held since entry, and the code here is still inside the selection opened there.
void SpirvShaderTranslator::CompleteFragmentShaderFsi() {
  SpirvBuilder& b = *builder_;
  bool depth_only = translating_depth_only_fragment_shader_;
  bool early = IsFsiDepthStencilEarly();
  std::uint32_t color_targets = depth_only ? 0 : current_shader().writes_color_targets();

  spv::Id msaa = 0;
  if (!early) {
    msaa = LoadMsaaSamplesFromFlags();
    FSI_LoadSampleMask(msaa);
  }
  bool narrowed = false;
  if (!depth_only && current_shader().kills_pixels()) {
    narrowed = true;
    if (var_main_kill_pixel_) {
      // Zeroing the word drops coverage and pending writes together, so a killed pixel leaves
      // depth and stencil untouched.
      fsi_sample_mask_ =
          b.createTriOp(spv::OpSelect, type_uint_, b.createLoad(var_main_kill_pixel_,
                                                                 spv::NoPrecision),
                        const_uint_0_, fsi_sample_mask_);
    }
  }
  if (IsAlphaConditionMet()) {
    CompleteFragmentFsiAlphaTestAndToMask(msaa);
    narrowed = true;
  }

  if (!early) {
    // Every invocation enters and leaves the interlock exactly once, also
    // one whose samples all died before the test.
    b.createNoResultOp(spv::OpBeginInvocationInterlockEXT);
  }
  std::unique_ptr<SpirvBuilder::IfBuilder> alive_if;
  if (narrowed) {
    if (features_.demote_to_helper_invocation) {
      // A guest kill or the alpha test may have demoted this invocation. The query instruction
      // sees that, whereas the HelperInvocation built-in input need not. The mask is cleared so
      // that a helper writes nothing.
      fsi_sample_mask_ = b.createTriOp(
          spv::OpSelect, type_uint_, b.createOp(spv::OpIsHelperInvocationEXT, type_bool_, std::vector<spv::Id>()),
          const_uint_0_, fsi_sample_mask_);
    }
    // The late test opens its own selection on the mask after taking the
    // depth slopes, whose derivatives need the whole quad: one around it
    // would put them in non-uniform control flow.
    if (early) {
      alive_if = std::make_unique<SpirvBuilder::IfBuilder>(
          b.createBinOp(spv::OpINotEqual, type_bool_, fsi_sample_mask_, const_uint_0_),
          kDontFlatten, b);
    }
  }

  spv::Id any_covered = 0;
  if (!early) {
    if (!msaa) {
      msaa = LoadMsaaSamplesFromFlags();
    }
    FSI_LoadEdramOffsets(msaa);
    FSI_DepthStencilTest(msaa, narrowed || (color_targets & 1));
    if (color_targets) {
      // A late test sets no pending bits, so the whole word is coverage and a comparison with zero
      // will do.
      any_covered =
          b.createBinOp(spv::OpINotEqual, type_bool_, fsi_sample_mask_, const_uint_0_);
    }
  } else {
    // The deferred depth/stencil writes of samples that survived.
    for (std::uint32_t i = 0; i < 4; ++i) {
      // The pending bits have come through kill and alpha by now. A mask of 0x21 writes the
      // depth/stencil word of sample 1 here and leaves sample 0 for the colour code, with no
      // depth/stencil write outstanding.
      SpirvBuilder::IfBuilder pending_if(
          b.createBinOp(spv::OpINotEqual, type_bool_,
                        b.createBinOp(spv::OpBitwiseAnd, type_uint_, fsi_sample_mask_,
                                      b.makeUintConstant(16u << i)),
                        const_uint_0_),
          kDontFlatten, b);
      b.createStore(fsi_deferred_depth_stencil_[i],
                    EdramPointer(FSI_AddSampleOffset(fsi_depth_sample_address_, i)));
      pending_if.makeEndIf();
    }
    if (color_targets) {
      // Pending bits are masked off, or a pixel whose samples failed with a stencil change would
      // enter the colour code.
      any_covered = b.createBinOp(
          spv::OpINotEqual, type_bool_,
          b.createBinOp(spv::OpBitwiseAnd, type_uint_, fsi_sample_mask_, b.makeUintConstant(0xF)),
          const_uint_0_);
    }
  }

  if (any_covered) {
    SpirvBuilder::IfBuilder covered_if(any_covered, kDontFlatten, b);
    spv::Id color_written = b.createLoad(var_main_fsi_color_written_, spv::NoPrecision);
    std::array<spv::Id, 4> sample_covered;
    for (std::uint32_t i = 0; i < 4; ++i) {
      sample_covered[i] = b.createBinOp(
          spv::OpINotEqual, type_bool_,
          b.createBinOp(spv::OpBitwiseAnd, type_uint_, fsi_sample_mask_,
                        b.makeUintConstant(1u << i)),
          const_uint_0_);
    }
    spv::Id edram_size = b.makeUintConstant(SpirvFsiEmitter::kEdramDwords *
                                            draw_resolution_scale_x_ * draw_resolution_scale_y_);
    for (std::uint32_t rt = 0; rt < 4; ++rt) {
      if ((color_targets & (1u << rt)) && var_main_fragment_data_[rt]) {
        CompleteFragmentFsiColorTarget(rt, color_written, sample_covered, edram_size);
      }
    }
    covered_if.makeEndIf();
  }
  if (alive_if) {
    alive_if->makeEndIf();
    alive_if.reset();
  }
  // Ends the selection opened at entry around the guest code. alive_if has to be closed first;
  // then the block made there joins the function and becomes the build point. Clearing the member
  // keeps it from being added again.
  if (fsi_early_test_merge_block_) {
    b.createBranch(fsi_early_test_merge_block_);
    function_main_->addBlock(fsi_early_test_merge_block_);
    b.setBuildPoint(fsi_early_test_merge_block_);
    fsi_early_test_merge_block_ = nullptr;
  }
  // Placed after the merge, so quads that skipped the guest code leave the interlock as well as
  // those that ran it.
  b.createNoResultOp(spv::OpEndInvocationInterlockEXT);
}

}  // namespace qel::graphics
