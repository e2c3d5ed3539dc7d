// The vertex stage around the guest program: its inputs and outputs, the
// cleared registers and outputs at entry, and at exit the console's
// position conventions (1/W, pre-divided coordinates), user clip planes,
// the kill-vertex export and the point size.

#include <array>
#include <bit>
#include <cstdint>

#include <glslang/SPIRV/GLSL.std.450.h>
#include <fmt/format.h>

#include "graphics/spirv/shader_translator.h"

namespace qel::graphics {

// Declares the stage's inputs and outputs and lists each one in main_interface_, before main
// exists. The ids stored here steer the later steps: StartVertexOrTessEvalShaderInMain clears the
// interpolators and seeds registers from the inputs, and CompleteVertexOrTessEvalShaderInMain
// reads back gl_Position and rewrites it. The Modification chosen for the shader decides which
// inputs, interpolators, point outputs and distance arrays exist, so declaration and completion
// must work from the same one.
void SpirvShaderTranslator::StartVertexOrTessEvalShaderBeforeMain() {
  SpirvBuilder& b = *builder_;
  Modification modification = GetSpirvShaderModification();
  Shader::HostVertexShaderType type = modification.host_vertex_shader_type();

  // A compute shader takes its index from the invocation ID and has no rasterizer outputs, so it
  // leaves before any are declared. That leaves output_per_vertex_ unset here, which the
  // completion step tests to skip all position work.
  if (IsSpirvComputeShader()) {
    input_vertex_index_ = b.createVariable(spv::NoPrecision, spv::StorageClassInput, type_uint3_,
                                           "gl_GlobalInvocationID");
    b.addDecoration(input_vertex_index_, spv::DecorationBuiltIn, spv::BuiltInGlobalInvocationId);
    main_interface_.push_back(input_vertex_index_);
    return;
  }
  if (IsSpirvTessEvalShader()) {
    input_primitive_id_ =
        b.createVariable(spv::NoPrecision, spv::StorageClassInput, type_int_, "gl_PrimitiveID");
    b.addDecoration(input_primitive_id_, spv::DecorationBuiltIn, spv::BuiltInPrimitiveId);
    main_interface_.push_back(input_primitive_id_);
    input_tess_coord_ =
        b.createVariable(spv::NoPrecision, spv::StorageClassInput, type_float3_, "gl_TessCoord");
    b.addDecoration(input_tess_coord_, spv::DecorationBuiltIn, spv::BuiltInTessCoord);
    main_interface_.push_back(input_tess_coord_);
    // A single per-patch float4 carries either control point indices or a patch index in its first
    // component. StartTessellationRegisters unpacks it according to the domain type.
    input_patch_control_point_indices_ =
        b.createVariable(spv::NoPrecision, spv::StorageClassInput, type_float4_,
                         "pl_in_patch_control_point_indices");
    b.addDecoration(input_patch_control_point_indices_, spv::DecorationLocation, 0);
    b.addDecoration(input_patch_control_point_indices_, spv::DecorationPatch);
    main_interface_.push_back(input_patch_control_point_indices_);
  } else {
    input_vertex_index_ =
        b.createVariable(spv::NoPrecision, spv::StorageClassInput, type_int_, "gl_VertexIndex");
    b.addDecoration(input_vertex_index_, spv::DecorationBuiltIn, spv::BuiltInVertexIndex);
    main_interface_.push_back(input_vertex_index_);
  }

  // Locations are packed, while output_interpolators_ stays indexed by the guest's interpolator
  // number. With mask 0b1010, interpolator 1 gets location 0 and interpolator 3 gets location 1,
  // so the consuming stage has to count the same mask bits in the same order.
  int location = 0;
  for (std::uint32_t n = 0; n < 16; ++n) {
    if (!(modification.vertex.interpolator_mask & (1u << n))) {
      continue;
    }
    spv::Id output = b.createVariable(spv::NoPrecision, spv::StorageClassOutput, type_float4_,
                                      fmt::format("pl_out_interpolator_{}", n).c_str());
    b.addDecoration(output, spv::DecorationLocation, location++);
    b.addDecoration(output, spv::DecorationInvariant);
    main_interface_.push_back(output);
    output_interpolators_[n] = output;
  }
  // The point output takes the location right after the last used interpolator. Points expanded to
  // triangle strips pass on a float2 coordinate within the sprite; the other types pass on the
  // float size.
  if (modification.vertex.export_point_parameters) {
    bool coordinates = type == Shader::HostVertexShaderType::kPointListAsTriangleStrip;
    spv::Id output = b.createVariable(spv::NoPrecision, spv::StorageClassOutput,
                                      coordinates ? type_float2_ : type_float_,
                                      coordinates ? "pl_out_point_coordinates"
                                                  : "pl_out_point_size");
    b.addDecoration(output, spv::DecorationLocation, location);
    b.addDecoration(output, spv::DecorationInvariant);
    main_interface_.push_back(output);
    (coordinates ? output_point_coordinates_ : output_point_size_) = output;
  }

  // Position must stay member 0, because completion addresses it by that constant. The distance
  // arrays follow only if they have elements, so cull distances are member 2 after clip distances
  // and member 1 without them.
  std::vector<spv::Id> members = {type_float4_};
  std::uint32_t clip_count = ClipDistanceCount();
  std::uint32_t cull_count = CullDistanceCount();
  if (clip_count) {
    output_per_vertex_member_clip_distance_ = int(members.size());
    members.push_back(b.makeArrayType(type_float_, b.makeUintConstant(clip_count), 4));
    b.addCapability(spv::CapabilityClipDistance);
  }
  if (cull_count) {
    output_per_vertex_member_cull_distance_ = int(members.size());
    members.push_back(b.makeArrayType(type_float_, b.makeUintConstant(cull_count), 4));
    b.addCapability(spv::CapabilityCullDistance);
  }
  spv::Id type_per_vertex = b.makeStructType(members, "gl_PerVertex");
  b.addMemberName(type_per_vertex, 0, "gl_Position");
  b.addMemberDecoration(type_per_vertex, 0, spv::DecorationBuiltIn, spv::BuiltInPosition);
  // A negative member index means the array was not added to the block. Position holds index 0, so
  // a present array has an index of at least 1.
  if (output_per_vertex_member_clip_distance_ >= 0) {
    b.addMemberName(type_per_vertex, output_per_vertex_member_clip_distance_, "gl_ClipDistance");
    b.addMemberDecoration(type_per_vertex, unsigned(output_per_vertex_member_clip_distance_),
                          spv::DecorationBuiltIn, spv::BuiltInClipDistance);
  }
  if (output_per_vertex_member_cull_distance_ >= 0) {
    b.addMemberName(type_per_vertex, output_per_vertex_member_cull_distance_, "gl_CullDistance");
    b.addMemberDecoration(type_per_vertex, unsigned(output_per_vertex_member_cull_distance_),
                          spv::DecorationBuiltIn, spv::BuiltInCullDistance);
  }
  b.addDecoration(type_per_vertex, spv::DecorationBlock);
  output_per_vertex_ =
      b.createVariable(spv::NoPrecision, spv::StorageClassOutput, type_per_vertex, "");
  b.addDecoration(output_per_vertex_, spv::DecorationInvariant);
  main_interface_.push_back(output_per_vertex_);
}

// Emits the start of main: the point size and kill defaults, cleared registers and interpolators,
// then the stage's own values in the first registers. Clearing must come before the seeding, or it
// would wipe out the vertex index or tessellation coordinates.
void SpirvShaderTranslator::StartVertexOrTessEvalShaderInMain() {
  SpirvBuilder& b = *builder_;
  // Bit 0 stands for the point size and bit 2 for the kill value; the edge flag alone, bit 1,
  // needs no variable. The defaults matter when the guest skips a write at run time: size -1 fails
  // the test for at least 0 and selects the constant diameter, and kill 0 keeps the vertex.
  if (current_shader().writes_point_size_edge_flag_kill_vertex() & 0b101) {
    id_vector_temp_ = {b.makeFloatConstant(-1.0f), const_float_0_, const_float_0_};
    var_main_point_size_edge_flag_kill_vertex_ =
        b.createVariable(spv::NoPrecision, spv::StorageClassFunction, type_float3_,
                         "pl_var_point_size_edge_flag_kill_vertex",
                         b.makeCompositeConstant(type_float3_, id_vector_temp_));
  }
  if (var_main_registers_) {
    for (std::uint32_t i = 0; i < register_count(); ++i) {
      id_vector_temp_ = {b.makeIntConstant(int(i))};
      b.createStore(const_float4_0_, b.createAccessChain(spv::StorageClassFunction,
                                                         var_main_registers_, id_vector_temp_));
    }
  }
  // Interpolators the guest never writes would otherwise be undefined in the next stage. Entries
  // with a zero id were left out by the mask and are skipped.
  if (!IsSpirvComputeShader()) {
    for (spv::Id output : output_interpolators_) {
      if (output) {
        b.createStore(const_float4_0_, output);
      }
    }
  }
  StartExpandedVertexMemExportCondition();
  if (IsSpirvComputeShader()) {
    StartMemExportComputeIndex();
    return;
  }
  // Without a register array there is nowhere to put the index or coordinates, and
  // StoreRegisterComponent relies on this check having been made.
  if (!var_main_registers_) {
    return;
  }
  if (IsSpirvTessEvalShader()) {
    StartTessellationRegisters();
    return;
  }
  // The guest finds its vertex index as a float in the first component of register 0.
  StoreRegisterComponent(0, 0, GuestVertexIndexValue(LoadGuestVertexIndex()));
}

// Writes one float into the register array through a constant access chain. The array variable
// must exist, reg must be below register_count(), and the value must already be a float.
void SpirvShaderTranslator::StoreRegisterComponent(std::uint32_t reg, std::uint32_t component,
                                                   spv::Id value_float) {
  SpirvBuilder& b = *builder_;
  id_vector_temp_ = {b.makeIntConstant(int(reg)), b.makeIntConstant(int(component))};
  b.createStore(value_float,
                b.createAccessChain(spv::StorageClassFunction, var_main_registers_, id_vector_temp_));
}

// Places tessellation coordinates and control point or patch indices where the guest's domain
// program reads them. Host types outside the four handled here return at once, leaving the
// registers at the zeros stored earlier.
void SpirvShaderTranslator::StartTessellationRegisters() {
  SpirvBuilder& b = *builder_;
  Shader::HostVertexShaderType type = GetSpirvShaderModification().host_vertex_shader_type();
  using Type = Shader::HostVertexShaderType;
  if (type != Type::kTriangleDomainCPIndexed && type != Type::kTriangleDomainPatchIndexed &&
      type != Type::kQuadDomainCPIndexed && type != Type::kQuadDomainPatchIndexed) {
    return;
  }
  spv::Id t = b.createLoad(input_tess_coord_, spv::NoPrecision);
  spv::Id p = b.createLoad(input_patch_control_point_indices_, spv::NoPrecision);
  auto tc = [&](std::uint32_t i) { return b.createCompositeExtract(t, type_float_, i); };
  auto pc = [&](std::uint32_t i) { return b.createCompositeExtract(p, type_float_, i); };
  // Per register component: the value, or 0 for one left as it is.
  std::array<spv::Id, 6> values = {};
  // The six entries are register 0 xyz followed by register 1 xyz. Triangle domains take the
  // coordinates in reverse order, z, y, x, while quad domains use only x and y. For a
  // patch-indexed quad, the patch index comes first and the coordinates move to y and z.
  switch (type) {
    case Type::kTriangleDomainCPIndexed:
      values = {tc(2), tc(1), tc(0), pc(0), pc(1), pc(2)};
      break;
    case Type::kTriangleDomainPatchIndexed:
      values = {tc(2), tc(1), tc(0), pc(0), const_float_0_, 0};
      break;
    case Type::kQuadDomainCPIndexed:
      values = {tc(0), tc(1), pc(0), pc(1), pc(2), pc(3)};
      break;
    default:
      values = {pc(0), tc(0), tc(1), const_float_0_, 0, 0};
      break;
  }
  // A program with a single register gets only the first three values, so no store goes past the
  // end of the array.
  std::uint32_t registers = register_count() >= 2 ? 2 : 1;
  // Entry 4, for example, goes to register 1, component 1. A zero id emits no store, unlike
  // const_float_0_, which is a real value. The w components are not touched.
  for (std::uint32_t i = 0; i < registers * 3; ++i) {
    if (values[i]) {
      StoreRegisterComponent(i / 3, i % 3, values[i]);
    }
  }
}

// Yields a bool id that is true if the masked flags are nonzero. The argument is a mask, not a bit
// position, and the flags must already be loaded into main_system_constant_flags_.
spv::Id SpirvShaderTranslator::SystemFlagSet(std::uint32_t bit) {
  SpirvBuilder& b = *builder_;
  return b.createBinOp(spv::OpINotEqual, type_bool_,
                       b.createBinOp(spv::OpBitwiseAnd, type_uint_, main_system_constant_flags_,
                                     b.makeUintConstant(bit)),
                       const_uint_0_);
}

// Fetches one index from the guest's index buffer in shared memory, at run time either 16 or 32
// bits wide. Memory is read as whole 32-bit words, so a 16-bit index is cut out of its word before
// the endian swap.
spv::Id SpirvShaderTranslator::LoadIndexFromGuestIndexBuffer(spv::Id position_uint) {
  SpirvBuilder& b = *builder_;
  spv::Id is_32bit = SystemFlagSet(sys_flag_vertex_index_load_32bit);
  // The position is scaled by 4 or 2 bytes. With a base of 0x1000, 16-bit position 3 gives byte
  // address 0x1006, which lies in word 0x401.
  spv::Id byte_address = b.createBinOp(
      spv::OpIAdd, type_uint_, LoadSystemConstant(kSystemConstantVertexIndexLoadAddress, type_uint_),
      b.createBinOp(spv::OpShiftLeftLogical, type_uint_, position_uint,
                    b.createTriOp(spv::OpSelect, type_uint_, is_32bit, b.makeUintConstant(2),
                                  b.makeUintConstant(1))));
  spv::Id word = LoadUint32FromSharedMemory(b.createUnaryOp(
      spv::OpBitcast, type_int_,
      b.createBinOp(spv::OpShiftRightLogical, type_uint_, byte_address, b.makeUintConstant(2))));
  // Address bit 1 tells which half of the word holds the index: (0x1006 & 2) << 3 is 16, the upper
  // half, and 0x1004 gives 0, the lower half. The result matters only for 16-bit indices, as the
  // select below takes the whole word for 32-bit ones.
  spv::Id half_offset = b.createBinOp(
      spv::OpShiftLeftLogical, type_uint_,
      b.createBinOp(spv::OpBitwiseAnd, type_uint_, byte_address, b.makeUintConstant(2)),
      b.makeUintConstant(3));
  spv::Id half = b.createTriOp(spv::OpBitFieldUExtract, type_uint_, word, half_offset,
                               b.makeUintConstant(16));
  spv::Id value = b.createTriOp(spv::OpSelect, type_uint_, is_32bit, word, half);
  return EndianSwap32Uint(value, LoadSystemConstant(kSystemConstantVertexIndexEndian, type_uint_));
}

// Turns the host's vertex index into the guest's, before the base offset and clamping done by
// GuestVertexIndexValue. Expanded points and rectangles first reduce it to a guest position and
// may then read the guest's index buffer; the other types use the host index or a value loaded
// with it.
spv::Id SpirvShaderTranslator::LoadGuestVertexIndex() {
  SpirvBuilder& b = *builder_;
  using Type = Shader::HostVertexShaderType;
  Type type = GetSpirvShaderModification().host_vertex_shader_type();
  spv::Id index = b.createUnaryOp(spv::OpBitcast, type_uint_,
                                  b.createLoad(input_vertex_index_, spv::NoPrecision));
  // The closing vertex of a line loop drawn as a strip goes back to vertex 0. With a closing index
  // of 5, vertices 0 to 4 pass unchanged and 5 becomes 0. A constant of 0 has no effect, since it
  // replaces 0 with 0.
  index = b.createTriOp(
      spv::OpSelect, type_uint_,
      b.createBinOp(spv::OpINotEqual, type_bool_, index,
                    LoadSystemConstant(kSystemConstantLineLoopClosingIndex, type_uint_)),
      index, const_uint_0_);
  // Strip expansion keeps the corner in the low two bits and the primitive number above them, so
  // host index 13 is corner 1 of primitive 3. For a point, 3 is the guest position itself. A
  // rectangle has three guest vertices, so primitive 3 starts at 9, and
  // var_main_rectangle_guest_vertex_index_, which must be set before this load, selects among
  // them.
  if (type == Type::kPointListAsTriangleStrip || type == Type::kRectangleListAsTriangleStrip) {
    spv::Id base = b.createBinOp(spv::OpShiftRightLogical, type_uint_, index,
                                 b.makeUintConstant(2));
    if (type == Type::kRectangleListAsTriangleStrip) {
      base = b.createBinOp(
          spv::OpIAdd, type_uint_,
          b.createBinOp(spv::OpIMul, type_uint_, base, b.makeUintConstant(3)),
          b.createLoad(var_main_rectangle_guest_vertex_index_, spv::NoPrecision));
    }
    // Only indexed draws read memory, which is why this is a branch and not a select. Without the
    // flag, the position serves directly as the index and gets no endian swap; a loaded index was
    // already swapped by the helper.
    SpirvBuilder::IfBuilder if_load(SystemFlagSet(sys_flag_vertex_index_load),
                                    spv::SelectionControlDontFlattenMask, b);
    spv::Id loaded = LoadIndexFromGuestIndexBuffer(base);
    if_load.makeEndIf();
    return if_load.createMergePhi(loaded, base);
  }
  // Without Vulkan's fullDrawIndexUint32, the device need not accept index values above 24 bits.
  // With the flag set, the host index is instead a position in the guest's 32-bit index buffer,
  // and the shader loads the real index itself.
  if (!features_.full_draw_index_uint32) {
    SpirvBuilder::IfBuilder if_load(SystemFlagSet(sys_flag_vertex_index_32bit_in_shader),
                                    spv::SelectionControlDontFlattenMask, b);
    // This is a word address: the byte address is divided by 4 and one word is added per index.
    spv::Id address = b.createBinOp(
        spv::OpIAdd, type_uint_,
        b.createBinOp(spv::OpShiftRightLogical, type_uint_,
                      LoadSystemConstant(kSystemConstantVertexIndexLoadAddress, type_uint_),
                      b.makeUintConstant(2)),
        index);
    spv::Id loaded =
        LoadUint32FromSharedMemory(b.createUnaryOp(spv::OpBitcast, type_int_, address));
    if_load.makeEndIf();
    index = if_load.createMergePhi(loaded, index);
  }
  // Also for an index the host took from the guest's buffer.
  return EndianSwap32Uint(index, LoadSystemConstant(kSystemConstantVertexIndexEndian, type_uint_));
}

// Adds the signed base, wraps to 24 bits, clamps to the allowed range and converts to float. The
// wrap must precede the clamp: index 2 with base -3 gives 0xFFFFFFFF, then 0xFFFFFF, which is then
// limited by the maximum. Values of 24 bits convert to a 32-bit float exactly.
spv::Id SpirvShaderTranslator::GuestVertexIndexValue(spv::Id index_uint) {
  SpirvBuilder& b = *builder_;
  spv::Id value = b.createBinOp(
      spv::OpBitwiseAnd, type_uint_,
      b.createBinOp(spv::OpIAdd, type_uint_, index_uint,
                    b.createUnaryOp(spv::OpBitcast, type_uint_,
                                    LoadSystemConstant(kSystemConstantVertexBaseIndex, type_int_))),
      b.makeUintConstant(0xFFFFFF));
  value = b.createTriBuiltinCall(type_uint_, ext_inst_glsl_std_450_, GLSLstd450UClamp, value,
                                 LoadSystemConstant(kSystemConstantVertexIndexMin, type_uint_),
                                 LoadSystemConstant(kSystemConstantVertexIndexMax, type_uint_));
  return b.createUnaryOp(spv::OpConvertUToF, type_float_, value);
}

// Rewrites the position the guest exported into what the host rasterizer expects. The order
// matters: recover W, undo any division of the coordinates, measure the user clip planes, apply
// the NDC transform, then handle kill and point expansion. Each step uses the values left by the
// one before.
void SpirvShaderTranslator::CompleteVertexOrTessEvalShaderInMain() {
  if (!output_per_vertex_) {
    return;
  }
  SpirvBuilder& b = *builder_;
  EnsureBuildPointAvailable();
  Modification modification = GetSpirvShaderModification();
  auto flag = [&](std::uint32_t bit) {
    return b.createBinOp(
        spv::OpINotEqual, type_bool_,
        b.createBinOp(spv::OpBitwiseAnd, type_uint_, main_system_constant_flags_,
                      b.makeUintConstant(bit)),
        const_uint_0_);
  };
  // NoContraction forbids fusing this multiply with a later add, so the position does not shift
  // with how a driver would optimize a particular shader.
  auto mul = [&](spv::Id type, spv::Id a, spv::Id c) {
    return b.createNoContractionBinOp(spv::OpFMul, type, a, c);
  };
  auto vector_times_scalar = [&](spv::Id type, spv::Id v, spv::Id s) {
    return b.createNoContractionBinOp(spv::OpVectorTimesScalar, type, v, s);
  };
  // Conditions of OpSelect on vectors are vectors below SPIR-V 1.4.
  auto select2 = [&](spv::Id condition, spv::Id if_true, spv::Id if_false) {
    // This overwrites id_vector_temp_, the scratch list shared by these methods. Callers that fill
    // it for an operand must have that operand built before the body runs, as the diameter select
    // below does in its argument list.
    id_vector_temp_ = {condition, condition};
    return b.createTriOp(spv::OpSelect, type_float2_,
                         b.createCompositeConstruct(type_bool_vectors_[1], id_vector_temp_),
                         if_true, if_false);
  };
  auto per_vertex_member = [&](int member, std::uint32_t element) {
    id_vector_temp_ = {b.makeIntConstant(member), b.makeIntConstant(int(element))};
    return b.createAccessChain(spv::StorageClassOutput, output_per_vertex_, id_vector_temp_);
  };

  id_vector_temp_ = {const_int_0_};
  spv::Id position_pointer =
      b.createAccessChain(spv::StorageClassOutput, output_per_vertex_, id_vector_temp_);
  spv::Id position = b.createLoad(position_pointer, spv::NoPrecision);
  spv::Id w = b.createCompositeExtract(position, type_float_, 3);
  // Without the flag, the guest exported 1/W, so an exported 0.25 becomes 4. From here on, w is
  // the true W.
  w = b.createTriOp(spv::OpSelect, type_float_, flag(sys_flag_w_not_reciprocal), w,
                    b.createNoContractionBinOp(spv::OpFDiv, type_float_, const_float_1_, w));
  spv::Id xy = b.createRvalueSwizzle(spv::NoPrecision, type_float2_, position, {0, 1});
  // The host divides by W after the shader, so coordinates already divided are multiplied back. An
  // x of 0.5 with W 4 becomes 2, and the host's division returns 0.5. Z has a flag of its own, as
  // it may follow a different convention from X and Y.
  xy = select2(flag(sys_flag_xy_divided_by_w), vector_times_scalar(type_float2_, xy, w), xy);
  spv::Id z = b.createCompositeExtract(position, type_float_, 2);
  z = b.createTriOp(spv::OpSelect, type_float_, flag(sys_flag_z_divided_by_w),
                    mul(type_float_, z, w), z);

  std::uint32_t plane_count = modification.vertex.user_clip_plane_count;
  bool planes_as_cull = modification.vertex.user_clip_planes_as_cull;
  int plane_member = planes_as_cull ? output_per_vertex_member_cull_distance_
                                    : output_per_vertex_member_clip_distance_;
  // Writes one signed distance per plane, the dot product of the point and the plane, to the cull
  // or clip array as the modification selects. The point must be in the guest's clip space, before
  // the NDC transform. It is a lambda because expanded points may need it again for their corners.
  auto store_plane_distances = [&](spv::Id point) {
    for (std::uint32_t i = 0; i < plane_count && plane_member >= 0; ++i) {
      id_vector_temp_ = {b.makeIntConstant(int(kSystemConstantUserClipPlanes)),
                         b.makeIntConstant(int(i))};
      spv::Id plane = b.createLoad(b.createAccessChain(spv::StorageClassUniform,
                                                       uniform_system_constants_, id_vector_temp_),
                                   spv::NoPrecision);
      b.createStore(b.createBinOp(spv::OpDot, type_float_, point, plane),
                    per_vertex_member(plane_member, i));
    }
  };
  if (plane_count) {
    id_vector_temp_ = {xy, z, w};
    store_plane_distances(b.createCompositeConstruct(type_float4_, id_vector_temp_));
  }

  // From here on, the coordinates are the host's; the plane distances had to be taken first.
  id_vector_temp_ = {xy, z};
  spv::Id xyz = b.createCompositeConstruct(type_float3_, id_vector_temp_);
  spv::Id ndc_scale = LoadSystemConstant(kSystemConstantNdcScale, type_float3_);
  spv::Id ndc_offset = LoadSystemConstant(kSystemConstantNdcOffset, type_float3_);
  // The offset is multiplied by W so that it survives the perspective division. With x 2, W 4,
  // scale 0.5 and offset 0.25, the result is 1 + 1 = 2, and 2 / 4 equals 0.5 * 0.5 + 0.25.
  xyz = b.createNoContractionBinOp(spv::OpFAdd, type_float3_, mul(type_float3_, xyz, ndc_scale),
                                   vector_times_scalar(type_float3_, ndc_offset, w));

  bool writes_kill = current_shader().writes_point_size_edge_flag_kill_vertex() & 0b100;
  if (writes_kill && var_main_point_size_edge_flag_kill_vertex_) {
    spv::Id kill = b.createCompositeExtract(
        b.createLoad(var_main_point_size_edge_flag_kill_vertex_, spv::NoPrecision), type_float_,
        2);
    // Any value but +0 and -0 kills, NaN included.
    spv::Id killed = b.createBinOp(
        spv::OpINotEqual, type_bool_,
        b.createBinOp(spv::OpBitwiseAnd, type_uint_,
                      b.createUnaryOp(spv::OpBitcast, type_uint_, kill),
                      b.makeUintConstant(0x7FFFFFFF)),
        const_uint_0_);
    // The two methods differ in reach. A cull distance discards a primitive only if it is negative
    // at all of its vertices, so -1 and 0 reject it when every vertex is killed. Its element
    // follows the user planes if those are cull distances too: two planes put it at element 2,
    // otherwise it is element 0. The other branch marks the single killed vertex with a NaN W.
    if (modification.vertex.kill_vertex_cull_distance &&
        output_per_vertex_member_cull_distance_ >= 0) {
      b.createStore(b.createTriOp(spv::OpSelect, type_float_, killed,
                                  b.makeFloatConstant(-1.0f), const_float_0_),
                    per_vertex_member(output_per_vertex_member_cull_distance_,
                                      planes_as_cull ? plane_count : 0));
    } else {
      w = b.createTriOp(spv::OpSelect, type_float_, killed,
                        b.makeFloatConstant(std::bit_cast<float>(0x7FC00000u)), w);
    }
  }

  bool writes_point_size = current_shader().writes_point_size_edge_flag_kill_vertex() & 0b001;
  // NoResult means the program has no point size export at all, while a run-time value of -1 means
  // the export was not reached. Both end up with the constant diameter.
  spv::Id point_size = spv::NoResult;
  if (writes_point_size && var_main_point_size_edge_flag_kill_vertex_) {
    point_size = b.createCompositeExtract(
        b.createLoad(var_main_point_size_edge_flag_kill_vertex_, spv::NoPrecision), type_float_,
        0);
  }
  // A negative size tells the next stage that this vertex has no size of its own.
  if (output_point_size_) {
    b.createStore(point_size != spv::NoResult ? point_size : b.makeFloatConstant(-1.0f),
                  output_point_size_);
  }

  // Each vertex of the strip computes the same guest point, then moves to its own corner of the
  // sprite. The raw host index is used, since LoadGuestVertexIndex shifts the corner bits away.
  if (modification.host_vertex_shader_type() ==
          Shader::HostVertexShaderType::kPointListAsTriangleStrip &&
      input_vertex_index_) {
    spv::Id index = b.createUnaryOp(spv::OpBitcast, type_uint_,
                                    b.createLoad(input_vertex_index_, spv::NoPrecision));
    id_vector_temp_ = {index, index};
    spv::Id index2 = b.createCompositeConstruct(type_uint_vectors_[1], id_vector_temp_);
    id_vector_temp_ = {b.makeUintConstant(2), b.makeUintConstant(1)};
    // Bit 1 selects the X side and bit 0 the Y side. Corners 0 to 3 are therefore (-,-), (-,+),
    // (+,-) and (+,+), which as a strip form two triangles covering the square.
    spv::Id corner = b.createBinOp(
        spv::OpINotEqual, type_bool_vectors_[1],
        b.createBinOp(spv::OpBitwiseAnd, type_uint_vectors_[1], index2,
                      b.makeCompositeConstant(type_uint_vectors_[1], id_vector_temp_)),
        b.makeCompositeConstant(type_uint_vectors_[1], {const_uint_0_, const_uint_0_}));
    spv::Id diameter = LoadSystemConstant(kSystemConstantPointConstantDiameter, type_float2_);
    if (point_size != spv::NoResult) {
      id_vector_temp_ = {point_size, point_size};
      // The ordered comparison is false for NaN, so NaN and negative sizes fall back to the
      // constant diameter. A size of 0 is kept.
      diameter = select2(
          b.createBinOp(spv::OpFOrdGreaterThanEqual, type_bool_, point_size, const_float_0_),
          b.createCompositeConstruct(type_float2_, id_vector_temp_), diameter);
    }
    // The constant turns a screen diameter into an NDC radius, and W cancels the later division.
    // Diameter 8 with a factor of 1/640 is 0.0125 in NDC; at W 4 the offset is 0.05.
    spv::Id radius = vector_times_scalar(
        type_float2_,
        mul(type_float2_, diameter,
            LoadSystemConstant(kSystemConstantPointScreenDiameterToNdcRadius, type_float2_)),
        w);
    spv::Id corner_xy = b.createNoContractionBinOp(
        spv::OpFAdd, type_float2_,
        b.createRvalueSwizzle(spv::NoPrecision, type_float2_, xyz, {0, 1}),
        b.createTriOp(spv::OpSelect, type_float2_, corner, radius,
                      b.createNoContractionUnaryOp(spv::OpFNegate, type_float2_, radius)));
    spv::Id corner_z = b.createCompositeExtract(xyz, type_float_, 2);
    id_vector_temp_ = {corner_xy, corner_z, w};
    b.createStore(b.createCompositeConstruct(type_float4_, id_vector_temp_), position_pointer);
    // The coordinates are 0 or 1 from the same corner bits, so corner 2 gets (1, 0), matching the
    // side it was moved to.
    if (output_point_coordinates_) {
      b.createStore(b.createTriOp(spv::OpSelect, type_float2_, corner, const_float_vectors_1_[1],
                                  const_float_vectors_0_[1]),
                    output_point_coordinates_);
    }
    std::uint32_t clip_mode = modification.vertex.clip_plane_mode_bits;
    // In these modes each corner is tested against the planes on its own, replacing the distances
    // stored above. In the others, all four corners keep the center's distances, so the sprite is
    // kept or rejected as a whole.
    if (plane_count && (planes_as_cull ? clip_mode == 3 : clip_mode >= 2)) {
      id_vector_temp_ = {corner_xy, corner_z};
      // Reverses the NDC transform to bring the corner back into the guest's clip space, where the
      // planes are defined. With the numbers used above, (2 - 0.25 * 4) / 0.5 is 2 again.
      spv::Id q = b.createNoContractionBinOp(
          spv::OpFDiv, type_float3_,
          b.createNoContractionBinOp(spv::OpFSub, type_float3_,
                                     b.createCompositeConstruct(type_float3_, id_vector_temp_),
                                     vector_times_scalar(type_float3_, ndc_offset, w)),
          ndc_scale);
      id_vector_temp_ = {q, w};
      store_plane_distances(b.createCompositeConstruct(type_float4_, id_vector_temp_));
    }
    // The expanded corner is already stored; going on would overwrite it with the point's center.
    return;
  }

  id_vector_temp_ = {xyz, w};
  b.createStore(b.createCompositeConstruct(type_float4_, id_vector_temp_), position_pointer);
}

}  // namespace qel::graphics
