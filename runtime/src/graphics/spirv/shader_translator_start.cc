// The module interface: header, common types and constants, the uniform
// blocks and guest memory buffer of sets 0 and 1, "main" and its variables.

#include <cstdint>

#include <glslang/SPIRV/GLSL.std.450.h>
#include <fmt/format.h>

#include "graphics/spirv/shader_translator.h"

namespace qel::graphics {

namespace {
// Member names for the system constant block, indexed by the same value as the type table and
// offset table in StartTranslation, so an entry's position is what ties a name to its type and
// offset. Each row has room for 39 characters and the terminator.
constexpr char kSystemConstantNames[][40] = {
    "flags",
    "vertex_index_load_address",
    "vertex_index_endian",
    "line_loop_closing_index",
    "vertex_base_index",
    "vertex_index_reset",
    "compute_memexport_vertex_count",
    "user_clip_planes",
    "vertex_index_min",
    "vertex_index_max",
    "ndc_scale",
    "point_vertex_diameter_min",
    "ndc_offset",
    "point_vertex_diameter_max",
    "point_constant_diameter",
    "point_screen_diameter_to_ndc_radius",
    "textures_resolution_scaled",
    "texture_swizzled_signs",
    "texture_swizzles",
    "alpha_test_reference",
    "alpha_to_mask",
    "edram_32bpp_tile_pitch_dwords_scaled",
    "edram_depth_base_dwords_scaled",
    "color_exp_bias",
    "edram_poly_offset_front_scale",
    "edram_poly_offset_back_scale",
    "edram_poly_offset_front_offset",
    "edram_poly_offset_back_offset",
    "edram_stencil_front",
    "edram_stencil_back",
    "edram_rt_base_dwords_scaled",
    "edram_rt_format_flags",
    "edram_rt_blend_factors_ops",
    "edram_rt_keep_mask",
    "edram_rt_clamp",
    "edram_blend_constant",
};
// This catches a missing or extra name, but not two names in the wrong order. A reorder has to be
// made by hand in the names, the types and the offsets together.
static_assert(std::size(kSystemConstantNames) == SpirvShaderTranslator::kSystemConstantCount);
}  // namespace

// Builds the module from the outside in: capabilities and shared types first, then uniform blocks
// and stage interfaces, then main with its variables. Module-scope declarations come before
// makeFunctionEntry, while function variables come after it, because they need a build point
// inside main. A depth-only fragment shader gets the system constants and the stage code, but none
// of the guest constants, guest registers or main loop.
void SpirvShaderTranslator::StartTranslation() {
  builder_ = std::make_unique<SpirvBuilder>(features_.spirv_version);
  SpirvBuilder& b = *builder_;
  // One capability is enough in either case, since Tessellation implies Shader in SPIR-V.
  b.addCapability(IsSpirvTessEvalShader() ? spv::CapabilityTessellation : spv::CapabilityShader);
  // The float controls became core in SPIR-V 1.4, so the extension is named only for older
  // targets, and only when the device offers at least one of the three controls tested here.
  if (features_.spirv_version < 0x00010400 &&
      (features_.signed_zero_inf_nan_preserve_float32 || features_.denorm_flush_to_zero_float32 ||
       features_.rounding_mode_rte_float32)) {
    b.addExtension("SPV_KHR_float_controls");
  }
  // This id is an operand of every GLSL.std.450 call emitted later, such as the Fract, Floor and
  // Exp2 calls of the texture fetches, so the import has to come before them.
  ext_inst_glsl_std_450_ = b.import("GLSL.std.450");
  b.setMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
  b.setSource(spv::SourceLanguageUnknown, 0);

  // Common types and constants.
  type_void_ = b.makeVoidType();
  type_bool_ = b.makeBoolType();
  // The vector type tables are indexed by component count minus one, with the scalar in slot 0.
  // Three floats are therefore type_float_vectors_[2]. The loops start at 2 because SPIR-V has no
  // one-component vectors.
  type_bool_vectors_[0] = type_bool_;
  for (int i = 2; i <= 4; ++i) {
    type_bool_vectors_[i - 1] = b.makeVectorType(type_bool_, i);
  }
  type_int_ = b.makeIntType(32);
  type_int_vectors_[0] = type_int_;
  for (int i = 2; i <= 4; ++i) {
    type_int_vectors_[i - 1] = b.makeVectorType(type_int_, i);
  }
  type_int4_ = type_int_vectors_[3];
  type_uint_ = b.makeUintType(32);
  type_uint_vectors_[0] = type_uint_;
  for (int i = 2; i <= 4; ++i) {
    type_uint_vectors_[i - 1] = b.makeVectorType(type_uint_, i);
  }
  type_uint3_ = type_uint_vectors_[2];
  type_uint4_ = type_uint_vectors_[3];
  type_float_ = b.makeFloatType(32);
  type_float_vectors_[0] = type_float_;
  for (int i = 2; i <= 4; ++i) {
    type_float_vectors_[i - 1] = b.makeVectorType(type_float_, i);
  }
  type_float2_ = type_float_vectors_[1];
  type_float3_ = type_float_vectors_[2];
  type_float4_ = type_float_vectors_[3];

  const_int_0_ = b.makeIntConstant(0);
  // id_vector_temp_ is a scratch operand list shared by the whole translator. Each use overwrites
  // it, so its contents must not be relied on after a call to another method that fills it, such
  // as LoadSystemConstant.
  id_vector_temp_.assign(4, const_int_0_);
  const_int4_0_ = b.makeCompositeConstant(type_int4_, id_vector_temp_);
  const_uint_0_ = b.makeUintConstant(0);
  id_vector_temp_.assign(4, const_uint_0_);
  const_uint4_0_ = b.makeCompositeConstant(type_uint4_, id_vector_temp_);
  const_float_0_ = b.makeFloatConstant(0.0f);
  // The zero and one tables follow the same count-minus-one indexing as the types, so
  // const_float_vectors_0_[2] is a float3 of zeros.
  const_float_vectors_0_[0] = const_float_0_;
  for (int i = 2; i <= 4; ++i) {
    id_vector_temp_.assign(std::size_t(i), const_float_0_);
    const_float_vectors_0_[i - 1] =
        b.makeCompositeConstant(type_float_vectors_[i - 1], id_vector_temp_);
  }
  const_float4_0_ = const_float_vectors_0_[3];
  const_float_1_ = b.makeFloatConstant(1.0f);
  const_float_vectors_1_[0] = const_float_1_;
  for (int i = 2; i <= 4; ++i) {
    id_vector_temp_.assign(std::size_t(i), const_float_1_);
    const_float_vectors_1_[i - 1] =
        b.makeCompositeConstant(type_float_vectors_[i - 1], id_vector_temp_);
  }
  id_vector_temp_ = {const_float_0_, const_float_1_};
  const_float2_0_1_ = b.makeCompositeConstant(type_float2_, id_vector_temp_);

  // System constants.
  spv::Id type_float4_array_4 = b.makeArrayType(type_float4_, b.makeUintConstant(4), 16);
  // Array elements in a uniform block are spaced 16 bytes apart, the stride passed here. The host
  // structure has to use the same spacing.
  spv::Id type_float4_array_6 = b.makeArrayType(type_float4_, b.makeUintConstant(6), 16);
  spv::Id type_uint4_array_2 = b.makeArrayType(type_uint4_, b.makeUintConstant(2), 16);
  spv::Id type_uint4_array_4 = b.makeArrayType(type_uint4_, b.makeUintConstant(4), 16);
  // Types in the order of SystemConstantIndex, parallel to kSystemConstantNames. The array has a
  // fixed size, so a surplus entry fails to compile, but a missing one would leave a zero id at
  // the end without any message.
  const spv::Id system_constant_types[kSystemConstantCount] = {
      type_uint_,           type_uint_,         type_uint_,         type_uint_,
      type_int_,            type_uint_,         type_uint_,         type_float4_array_6,
      type_uint_,           type_uint_,         type_float3_,       type_float_,
      type_float3_,         type_float_,        type_float2_,       type_float2_,
      type_uint_,           type_uint4_array_2, type_uint4_array_4, type_float_,
      type_uint_,           type_uint_,         type_uint_,         type_float4_,
      type_float_,          type_float_,        type_float_,        type_float_,
      type_uint_vectors_[1], type_uint_vectors_[1], type_uint4_,   type_uint4_,
      type_uint4_,          type_uint4_array_2, type_float4_array_4, type_float4_,
  };
  id_vector_temp_.assign(std::begin(system_constant_types), std::end(system_constant_types));
  spv::Id type_system_constants = b.makeStructType(id_vector_temp_, "PlSystemConstants");
  for (std::uint32_t i = 0; i < kSystemConstantCount; ++i) {
    b.addMemberName(type_system_constants, int(i), kSystemConstantNames[i]);
    // SPIR-V does not lay out blocks by itself, so each member needs an explicit offset. It comes
    // from kSystemConstantOffsets and has to agree with the type at the same index, or members
    // would overlap or be read from the wrong place.
    b.addMemberDecoration(type_system_constants, i, spv::DecorationOffset,
                          int(kSystemConstantOffsets[i]));
  }
  b.addDecoration(type_system_constants, spv::DecorationBlock);
  uniform_system_constants_ = b.createVariable(spv::NoPrecision, spv::StorageClassUniform,
                                               type_system_constants,
                                               "pl_uniform_system_constants");
  b.addDecoration(uniform_system_constants_, spv::DecorationDescriptorSet,
                  int(kDescriptorSetConstants));
  b.addDecoration(uniform_system_constants_, spv::DecorationBinding, int(kConstantBufferSystem));
  // From SPIR-V 1.4 the entry point must list every global variable it uses. Before that only
  // inputs and outputs may be listed, so uniforms are added to the interface conditionally here
  // and wherever else one is declared.
  if (features_.spirv_version >= 0x00010400) {
    main_interface_.push_back(uniform_system_constants_);
  }

  // Without guest code there is nothing to read guest constants or guest memory, so a depth-only
  // fragment shader leaves those variables undeclared. Code shared with it must not touch them.
  if (!translating_depth_only_fragment_shader_) {
    StartTranslationDeclareConstants();
  }

  // Stage inputs and outputs are module-scope variables, so they are declared before main is
  // opened. The matching InMain calls below emit the code that needs a function body.
  if (is_pixel_shader()) {
    StartFragmentShaderBeforeMain();
  } else if (is_vertex_shader()) {
    StartVertexOrTessEvalShaderBeforeMain();
  }

  spv::Block* function_main_entry;
  // Asking for the entry block also makes it the build point, so the instructions created from
  // here on go into main.
  function_main_ = b.makeFunctionEntry(spv::NoPrecision, type_void_, "main", {}, {}, {},
                                       &function_main_entry);
  // The flags are loaded once in the entry block. That block dominates the rest of main, so the
  // loaded id can be used at any later point without another load.
  id_vector_temp_ = {b.makeIntConstant(int(kSystemConstantFlags))};
  main_system_constant_flags_ = b.createLoad(
      b.createAccessChain(spv::StorageClassUniform, uniform_system_constants_, id_vector_temp_),
      spv::NoPrecision);

  // Declared before the stage's start code, so that code can already store to the guest registers
  // and the other state variables.
  if (!translating_depth_only_fragment_shader_) {
    StartTranslationDeclareMainVariables();
  }

  if (is_pixel_shader()) {
    StartFragmentShaderInMain();
  } else if (is_vertex_shader()) {
    StartVertexOrTessEvalShaderInMain();
  }

  // Called last, so that the setup emitted above stays ahead of the loop and runs once per
  // invocation instead of once per iteration.
  if (!translating_depth_only_fragment_shader_) {
    StartMainLoop();
  }
}

// Declares the guest-visible buffers: float constants, bool and loop constants, fetch constants
// and guest memory. Each one follows the same steps: build the block type, give its members
// offsets, create the variable, then decorate it with set and binding. The float constants are
// left out when the shader uses none.
void SpirvShaderTranslator::StartTranslationDeclareConstants() {
  SpirvBuilder& b = *builder_;
  const Shader::ConstantRegisterMap& constant_map = current_shader().constant_register_map();
  bool spirv_1_4 = features_.spirv_version >= 0x00010400;

  // With dynamic addressing the index is known only at run time, so all 256 constants are
  // declared. Otherwise the array holds just the constants counted in the map: a shader using 3
  // gets 3 elements, or 48 bytes, instead of 4096.
  std::uint32_t float_constant_count =
      constant_map.float_dynamic_addressing ? 256 : constant_map.float_count;
  // SPIR-V does not allow an array of length zero, so no block is declared for a shader without
  // float constants, and uniform_float_constants_ is not assigned here.
  if (float_constant_count) {
    spv::Id type_float_constants =
        b.makeArrayType(type_float4_, b.makeUintConstant(float_constant_count), 16);
    id_vector_temp_ = {type_float_constants};
    spv::Id type_block = b.makeStructType(id_vector_temp_, "PlFloatConstants");
    b.addMemberName(type_block, 0, "float_constants");
    b.addMemberDecoration(type_block, 0, spv::DecorationOffset, 0);
    b.addDecoration(type_block, spv::DecorationBlock);
    uniform_float_constants_ = b.createVariable(spv::NoPrecision, spv::StorageClassUniform,
                                                type_block, "pl_uniform_float_constants");
    b.addDecoration(uniform_float_constants_, spv::DecorationDescriptorSet,
                    int(kDescriptorSetConstants));
    // Pixel and vertex shaders read their float constants from different bindings of the same set,
    // so both stages' constants can be bound at once.
    b.addDecoration(uniform_float_constants_, spv::DecorationBinding,
                    int(is_pixel_shader() ? kConstantBufferFloatPixel
                                          : kConstantBufferFloatVertex));
    if (spirv_1_4) {
      main_interface_.push_back(uniform_float_constants_);
    }
  }

  {
    // Two uint4 take 32 bytes, which is why the second member is placed at offset 32 below. Its
    // eight uint4 hold 32 words, and the block is 160 bytes in total.
    id_vector_temp_ = {b.makeArrayType(type_uint4_, b.makeUintConstant(2), 16),
                       b.makeArrayType(type_uint4_, b.makeUintConstant(8), 16)};
    spv::Id type_block = b.makeStructType(id_vector_temp_, "PlBoolLoopConstants");
    b.addMemberName(type_block, 0, "bool_constants");
    b.addMemberDecoration(type_block, 0, spv::DecorationOffset, 0);
    b.addMemberName(type_block, 1, "loop_constants");
    b.addMemberDecoration(type_block, 1, spv::DecorationOffset, 32);
    b.addDecoration(type_block, spv::DecorationBlock);
    uniform_bool_loop_constants_ = b.createVariable(spv::NoPrecision, spv::StorageClassUniform,
                                                    type_block, "pl_uniform_bool_loop_constants");
    b.addDecoration(uniform_bool_loop_constants_, spv::DecorationDescriptorSet,
                    int(kDescriptorSetConstants));
    b.addDecoration(uniform_bool_loop_constants_, spv::DecorationBinding,
                    int(kConstantBufferBoolLoop));
    if (spirv_1_4) {
      main_interface_.push_back(uniform_bool_loop_constants_);
    }
  }

  {
    // 48 uint4 are 192 words, enough for 32 fetch constants of six words each. The last word the
    // texture code can ask for is 31 * 6 + 5 = 191.
    id_vector_temp_ = {b.makeArrayType(type_uint4_, b.makeUintConstant(48), 16)};
    spv::Id type_block = b.makeStructType(id_vector_temp_, "PlFetchConstants");
    b.addMemberName(type_block, 0, "fetch_constants");
    b.addMemberDecoration(type_block, 0, spv::DecorationOffset, 0);
    b.addDecoration(type_block, spv::DecorationBlock);
    uniform_fetch_constants_ = b.createVariable(spv::NoPrecision, spv::StorageClassUniform,
                                                type_block, "pl_uniform_fetch_constants");
    b.addDecoration(uniform_fetch_constants_, spv::DecorationDescriptorSet,
                    int(kDescriptorSetConstants));
    b.addDecoration(uniform_fetch_constants_, spv::DecorationBinding, int(kConstantBufferFetch));
    if (spirv_1_4) {
      main_interface_.push_back(uniform_fetch_constants_);
    }
  }

  {
    // Guest memory is an array of words with no fixed length. Its extent comes from the bound
    // buffer range, and the stride of 4 keeps the words tightly packed.
    spv::Id type_words = b.makeRuntimeArray(type_uint_);
    b.addDecoration(type_words, spv::DecorationArrayStride, 4);
    id_vector_temp_ = {type_words};
    spv::Id type_block = b.makeStructType(id_vector_temp_, "PlSharedMemory");
    b.addMemberName(type_block, 0, "shared_memory");
    b.addMemberDecoration(type_block, 0, spv::DecorationOffset, 0);
    b.addMemberDecoration(type_block, 0, spv::DecorationRestrict);
    // Vulkan requires storage buffers to be marked non-writable in stages where the device does
    // not support stores, so the decoration is dropped only for shaders that write to guest
    // memory.
    if (!IsSharedMemoryWritable()) {
      b.addMemberDecoration(type_block, 0, spv::DecorationNonWritable);
    }
    // The StorageBuffer class is core from SPIR-V 1.3. Older modules express the same thing as a
    // Uniform variable whose type is decorated BufferBlock, so the decoration here and the storage
    // class below have to change together.
    bool storage_buffer_class = features_.spirv_version >= 0x00010300;
    b.addDecoration(type_block,
                    storage_buffer_class ? spv::DecorationBlock : spv::DecorationBufferBlock);
    // A device whose storage buffer range is too small sees guest memory as several equal
    // bindings. The count is a power of two: a log2 of 2 gives an array of 4 blocks, while 0 gives
    // a plain block with no array around it. Code that accesses the buffer has to index it
    // according to this value.
    shared_memory_block_count_log2_ =
        GetSharedMemoryStorageBufferCountLog2(features_.max_storage_buffer_range);
    spv::Id type_variable = type_block;
    if (shared_memory_block_count_log2_) {
      // The stride is 0, meaning no stride decoration, because this is an array of descriptors and
      // not data laid out in memory.
      type_variable =
          b.makeArrayType(type_block, b.makeUintConstant(1u << shared_memory_block_count_log2_), 0);
    }
    buffers_shared_memory_ = b.createVariable(
        spv::NoPrecision,
        storage_buffer_class ? spv::StorageClassStorageBuffer : spv::StorageClassUniform,
        type_variable, "pl_shared_memory");
    b.addDecoration(buffers_shared_memory_, spv::DecorationDescriptorSet,
                    int(kDescriptorSetSharedMemoryAndEdram));
    b.addDecoration(buffers_shared_memory_, spv::DecorationBinding, 0);
    if (spirv_1_4) {
      main_interface_.push_back(buffers_shared_memory_);
    }
  }
}

// Declares the guest state that lives across instructions as function variables, which are private
// to one invocation. Variables needed only by some shaders are created under the same conditions
// that their users have to test, since otherwise their ids are not assigned here.
void SpirvShaderTranslator::StartTranslationDeclareMainVariables() {
  SpirvBuilder& b = *builder_;
  // The initial values define what the guest code sees before its first write: a false predicate,
  // and zeros for the counters, addresses and previous scalar.
  var_main_predicate_ = b.createVariable(spv::NoPrecision, spv::StorageClassFunction, type_bool_,
                                         "pl_var_predicate", b.makeBoolConstant(false));
  var_main_loop_count_ = b.createVariable(spv::NoPrecision, spv::StorageClassFunction,
                                          type_uint4_, "pl_var_loop_count", const_uint4_0_);
  var_main_address_register_ =
      b.createVariable(spv::NoPrecision, spv::StorageClassFunction, type_int_,
                       "pl_var_address_register", const_int_0_);
  var_main_loop_address_ = b.createVariable(spv::NoPrecision, spv::StorageClassFunction,
                                            type_int4_, "pl_var_loop_address", const_int4_0_);
  var_main_previous_scalar_ =
      b.createVariable(spv::NoPrecision, spv::StorageClassFunction, type_float_,
                       "pl_var_previous_scalar", const_float_0_);
  var_main_vfetch_address_ = b.createVariable(spv::NoPrecision, spv::StorageClassFunction,
                                              type_int_, "pl_var_vfetch_address", const_int_0_);
  // The LOD and gradients persist between texture instructions. A fetch that uses them before any
  // setter instruction has run reads zeros.
  var_main_tfetch_lod_ = b.createVariable(spv::NoPrecision, spv::StorageClassFunction,
                                          type_float_, "pl_var_tfetch_lod", const_float_0_);
  var_main_tfetch_gradients_h_ =
      b.createVariable(spv::NoPrecision, spv::StorageClassFunction, type_float3_,
                       "pl_var_tfetch_gradients_h", const_float_vectors_0_[2]);
  var_main_tfetch_gradients_v_ =
      b.createVariable(spv::NoPrecision, spv::StorageClassFunction, type_float3_,
                       "pl_var_tfetch_gradients_v", const_float_vectors_0_[2]);
  // A shader with no registers gets no array, since its length would be zero.
  if (register_count()) {
    // No initial value is given, so a register is undefined until something stores to it.
    var_main_registers_ = b.createVariable(
        spv::NoPrecision, spv::StorageClassFunction,
        b.makeArrayType(type_float4_, b.makeUintConstant(register_count()), 0),
        "pl_var_registers");
  }

  Modification modification = GetSpirvShaderModification();
  // In this mode the shader works on more than one guest vertex per host vertex, so the outputs of
  // three guest vertices have to be kept until all of them are known. Each array below has one
  // element per guest vertex for one output.
  if (is_vertex_shader() && modification.host_vertex_shader_type() ==
                                Shader::HostVertexShaderType::kRectangleListAsTriangleStrip) {
    var_main_rectangle_guest_vertex_index_ =
        b.createVariable(spv::NoPrecision, spv::StorageClassFunction, type_uint_,
                         "pl_var_rectangle_guest_vertex_index", const_uint_0_);
    var_main_rectangle_position_ = b.createVariable(
        spv::NoPrecision, spv::StorageClassFunction,
        b.makeArrayType(type_float4_, b.makeUintConstant(3), 16), "pl_var_rectangle_position");
    // The distances of the three vertices share one flat array: with 6 clip planes it has 18
    // floats. With a count of 0 the variable is skipped, as the array would be empty.
    if (std::uint32_t clip_count = ClipDistanceCount()) {
      var_main_rectangle_clip_distances_ = b.createVariable(
          spv::NoPrecision, spv::StorageClassFunction,
          b.makeArrayType(type_float_, b.makeUintConstant(3 * clip_count), 4),
          "pl_var_rectangle_clip_distances");
    }
    if (std::uint32_t cull_count = CullDistanceCount()) {
      var_main_rectangle_cull_distances_ = b.createVariable(
          spv::NoPrecision, spv::StorageClassFunction,
          b.makeArrayType(type_float_, b.makeUintConstant(3 * cull_count), 4),
          "pl_var_rectangle_cull_distances");
    }
    // Only interpolators present in the mask get storage. With a mask of 0b101, entries 0 and 2
    // are created and the others must not be used.
    for (std::uint32_t n = 0; n < 16; ++n) {
      if (modification.vertex.interpolator_mask & (1u << n)) {
        var_main_rectangle_interpolators_[n] = b.createVariable(
            spv::NoPrecision, spv::StorageClassFunction,
            b.makeArrayType(type_float4_, b.makeUintConstant(3), 16),
            fmt::format("pl_var_rectangle_interpolator_{}", n).c_str());
      }
    }
  }

  // Export state exists only in shaders that can write guest memory. The written mask starts at
  // zero, so elements that were never exported can be told apart from those holding the initial
  // zeros.
  if (IsSharedMemoryWritable()) {
    var_main_memexport_address_ =
        b.createVariable(spv::NoPrecision, spv::StorageClassFunction, type_float4_,
                         "pl_var_memexport_address", const_float4_0_);
    std::uint8_t eM_written = current_shader().memexport_eM_written();
    for (std::uint32_t n = 0; n < 5; ++n) {
      // One bit for each of the five data registers, taken from the shader's analysis, so
      // registers that are never written cost no variable.
      if (eM_written & (1u << n)) {
        var_main_memexport_data_[n] = b.createVariable(
            spv::NoPrecision, spv::StorageClassFunction, type_float4_,
            fmt::format("pl_var_memexport_data_{}", n).c_str(), const_float4_0_);
      }
    }
    var_main_memexport_data_written_ =
        b.createVariable(spv::NoPrecision, spv::StorageClassFunction, type_uint_,
                         "pl_var_memexport_data_written", const_uint_0_);
  }
}

// The user clip planes count either here or in CullDistanceCount, never in both. With 3 planes and
// the vertex kill enabled, the counts are 3 clip and 1 cull; if the planes are used as cull
// distances, they are 0 clip and 4 cull.
std::uint32_t SpirvShaderTranslator::ClipDistanceCount() const {
  Modification modification = GetSpirvShaderModification();
  return modification.vertex.user_clip_planes_as_cull
             ? 0
             : std::uint32_t(modification.vertex.user_clip_plane_count);
}

// Adds one distance for killing vertices when the modification asks for it, whichever way the user
// planes are handled.
std::uint32_t SpirvShaderTranslator::CullDistanceCount() const {
  Modification modification = GetSpirvShaderModification();
  return (modification.vertex.user_clip_planes_as_cull
              ? std::uint32_t(modification.vertex.user_clip_plane_count)
              : 0) +
         (modification.vertex.kill_vertex_cull_distance ? 1 : 0);
}

// Emits a load of a whole member at the current build point. The result has the type declared for
// that member in StartTranslation, and the type argument does not affect it. The call overwrites
// id_vector_temp_, so a caller must not be holding operands there.
spv::Id SpirvShaderTranslator::LoadSystemConstant(SystemConstantIndex index, spv::Id type) {
  (void)type;
  id_vector_temp_ = {builder_->makeIntConstant(int(index))};
  return builder_->createLoad(builder_->createAccessChain(spv::StorageClassUniform,
                                                          uniform_system_constants_,
                                                          id_vector_temp_),
                              spv::NoPrecision);
}

}  // namespace qel::graphics
