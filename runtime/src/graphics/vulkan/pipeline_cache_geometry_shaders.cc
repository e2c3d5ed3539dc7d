// The geometry shaders that draw the guest's point sprites, rectangle lists
// and quad lists, which have no host primitive type: each primitive becomes
// a four-vertex triangle strip.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <vector>

#include <fmt/format.h>
#include <glslang/SPIRV/GLSL.std.450.h>

#include "graphics/spirv/builder.h"
#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/pipeline_cache.h"
#include "graphics/vulkan/pipeline_cache_builtin_shaders.h"
#include "qel/core/logging.h"
#include "qel/ui/vulkan/vulkan_device.h"

namespace qel::graphics::vulkan {

namespace internal {

namespace {

using SystemConstants = SpirvShaderTranslator::SystemConstants;

// The arithmetic of one module, on the builder's current block.
class GeometryShaderBuilder {
 public:
  // Sorts the key into counts and flags that the later steps read instead of the key. `features`
  // is kept by reference, so it must outlive the builder.
  GeometryShaderBuilder(VulkanPipelineCache::GeometryShaderKey key,
                        const SpirvShaderTranslator::Features& features)
      : key_(key), features_(features), b_(features.spirv_version) {
    kind_ = PipelineGeometryShader(key.kind);
    const bool is_point = kind_ == PipelineGeometryShader::kPointList;
    const std::uint32_t plane_count = key.user_clip_plane_count;
    // User planes are either clip or cull planes, so at most one of clip_count_ and
    // cull_plane_count_ is above zero. With 3 planes, culling off and a vertex kill, clip_count_
    // is 3, cull_plane_count_ is 0 and cull_count_ is 1.
    clip_count_ = key.user_clip_plane_cull ? 0 : plane_count;
    // The vertex shader writes cull planes before the vertex kill whatever
    // the primitive: without points' per-corner test they are checked per
    // primitive with it, as the output has no cull distances to carry them.
    cull_plane_count_ = key.user_clip_plane_cull ? plane_count : 0;
    // The vertex kill takes the last cull distance, at index cull_plane_count_, right after the
    // planes. Build() relies on this position to reach it alone.
    cull_count_ = cull_plane_count_ + key.has_vertex_kill_and;
    // Clip planes go per corner in modes 2 and 3, where bit 1 is set, while cull planes need mode
    // 3 exactly. In mode 2, cull planes are still tested on the point's own distances.
    per_corner_clip_ = is_point && clip_count_ && (key.point_clip_mode & 0b10);
    per_corner_cull_ = is_point && cull_plane_count_ && key.point_clip_mode == 0b11;
    // The vertex count sizes the input arrays and must agree with the input execution mode that
    // Build() sets: points 1, triangles 3, lines with adjacency 4.
    switch (kind_) {
      case PipelineGeometryShader::kPointList:
        input_count_ = 1;
        break;
      case PipelineGeometryShader::kRectangleList:
        input_count_ = 3;
        break;
      default:
        input_count_ = 4;
        break;
    }
  }

  std::vector<std::uint32_t> Build();

 private:
  spv::Id Uint(std::uint32_t value) { return b_.makeUintConstant(value); }
  spv::Id Int(std::int32_t value) { return b_.makeIntConstant(value); }
  spv::Id Float(float value) { return b_.makeFloatConstant(value); }
  // Emits a fresh access chain and load into the current block on every call. The loaded id can be
  // used later only where that block dominates, so values needed across a branch are loaded before
  // it.
  spv::Id Load(spv::StorageClass storage_class, spv::Id base, const std::vector<spv::Id>& chain) {
    return b_.createLoad(b_.createAccessChain(storage_class, base, chain), spv::NoPrecision);
  }
  // The result type is fixed to a 32-bit float, so `composite` must be a float vector.
  spv::Id Extract(spv::Id composite, unsigned index) {
    return b_.createCompositeExtract(composite, type_float_, index);
  }
  // The decoration stops the driver from fusing this operation with a neighbour, for example a
  // multiply and an add, which would round differently and could move edges by a tiny amount.
  spv::Id NoContraction(spv::Op op, spv::Id type, spv::Id a, spv::Id b) {
    return b_.createNoContractionBinOp(op, type, a, b);
  }
  // Leaves main, emitting nothing, where `condition` holds.
  void ReturnIf(spv::Id condition) {
    // Later code is emitted after the merge point, so ids made before the test remain usable
    // there.
    SpirvBuilder::IfBuilder return_if(condition, spv::SelectionControlDontFlattenMask, b_);
    b_.createNoResultOp(spv::OpReturn);
    // The taken block already ends in OpReturn, and a SPIR-V block has just one terminator, so no
    // branch to the merge block is asked for.
    return_if.makeEndIf(false);
  }
  // Position is member 0 of gl_in whichever distances follow it, so the index is fixed here.
  spv::Id InputPosition(spv::Id vertex) {
    return Load(spv::StorageClassInput, in_per_vertex_, {vertex, Int(0)});
  }
  // Copies the interpolators, coordinates (0, 0), the position and the clip
  // distances of input vertex `vertex` (an int id) and emits it.
  void EmitInputVertex(spv::Id vertex);
  void DeclareInterface();
  void BuildPoint();
  void BuildRectangle();
  void BuildQuad();

  // Declared before b_ and the derived values, as members are initialized in declaration order.
  VulkanPipelineCache::GeometryShaderKey key_;
  const SpirvShaderTranslator::Features& features_;
  SpirvBuilder b_;
  PipelineGeometryShader kind_;
  std::uint32_t input_count_;
  std::uint32_t clip_count_;
  std::uint32_t cull_plane_count_;
  std::uint32_t cull_count_;
  bool per_corner_clip_;
  bool per_corner_cull_;

  // Zero is not a valid SPIR-V id, so a zero in these fields means "not made" and is tested that
  // way for the optional variables.
  spv::Id ext_glsl_ = 0;
  spv::Id type_void_ = 0;
  spv::Id type_bool_ = 0;
  spv::Id type_bool2_ = 0;
  spv::Id type_bool4_ = 0;
  spv::Id type_int_ = 0;
  spv::Id type_uint_ = 0;
  spv::Id type_float_ = 0;
  spv::Id type_float2_ = 0;
  spv::Id type_float3_ = 0;
  spv::Id type_float4_ = 0;
  spv::Id type_clip_distances_ = 0;

  spv::Id uniform_system_constants_ = 0;
  spv::Id in_per_vertex_ = 0;
  // Member indices inside the gl_in block, or -1 where that array is not declared. Cull distances
  // sit at 1 without clip distances and at 2 with them, so the index has to be looked up.
  int in_member_clip_ = -1;
  int in_member_cull_ = -1;
  std::vector<spv::Id> in_interpolators_;
  spv::Id in_point_size_ = 0;
  std::vector<spv::Id> out_interpolators_;
  spv::Id out_point_coordinates_ = 0;
  spv::Id out_per_vertex_ = 0;
  // Ids of the global variables to list on the entry point, gathered as they are declared and
  // consumed at the end of Build().
  std::vector<spv::Id> interface_;
};

// Members of the point shader's system constant block, in its order.
enum PointConstant : std::int32_t {
  // These values index the struct built in DeclareInterface(), so the enum, the member type list
  // and the offset table must keep the same order.
  kUserClipPlanes,
  kNdcScale,
  kNdcOffset,
  kPointConstantDiameter,
  kPointScreenDiameterToNdcRadius,
};

// Declares the global variables and fills interface_. The scalar, vector and clip distance types
// must exist first, and the main body reads the ids stored here.
void GeometryShaderBuilder::DeclareInterface() {
  const std::uint32_t interpolator_count = key_.interpolator_count;
  if (kind_ == PipelineGeometryShader::kPointList) {
    // Six plane vectors at a stride of 16 bytes take 96 bytes. The other members get their places
    // from the offsets below, not from their order.
    std::vector<spv::Id> members = {b_.makeArrayType(type_float4_, Uint(6), 16), type_float3_,
                                    type_float3_, type_float2_, type_float2_};
    spv::Id type = b_.makeStructType(members, "PlSystemConstants");
    const struct {
      const char* name;
      std::size_t offset;
    } kMembers[] = {
        {"user_clip_planes", offsetof(SystemConstants, user_clip_planes)},
        {"ndc_scale", offsetof(SystemConstants, ndc_scale)},
        {"ndc_offset", offsetof(SystemConstants, ndc_offset)},
        {"point_constant_diameter", offsetof(SystemConstants, point_constant_diameter)},
        {"point_screen_diameter_to_ndc_radius",
         offsetof(SystemConstants, point_screen_diameter_to_ndc_radius)},
    };
    // Offsets come from the C++ structure, so the shader reads the same bytes the CPU side writes
    // even if fields between these are added or moved.
    for (unsigned i = 0; i < std::size(kMembers); ++i) {
      b_.addMemberName(type, int(i), kMembers[i].name);
      b_.addMemberDecoration(type, i, spv::DecorationOffset, int(kMembers[i].offset));
    }
    b_.addDecoration(type, spv::DecorationBlock);
    uniform_system_constants_ = b_.createVariable(spv::NoPrecision, spv::StorageClassUniform,
                                                  type, "pl_uniform_system_constants");
    b_.addDecoration(uniform_system_constants_, spv::DecorationDescriptorSet,
                     int(SpirvShaderTranslator::kDescriptorSetConstants));
    b_.addDecoration(uniform_system_constants_, spv::DecorationBinding,
                     int(SpirvShaderTranslator::kConstantBufferSystem));
    // From SPIR-V 1.4 the entry point must list every global variable it uses; earlier versions
    // allow only inputs and outputs there, so the uniform block must stay out.
    if (features_.spirv_version >= 0x00010400) {
      interface_.push_back(uniform_system_constants_);
    }
  }

  // gl_in.
  std::vector<spv::Id> in_members = {type_float4_};
  // Optional arrays are appended, and their index is taken from the size just before the push,
  // which keeps the index right whichever arrays are present.
  if (clip_count_) {
    in_member_clip_ = int(in_members.size());
    in_members.push_back(type_clip_distances_);
  }
  if (cull_count_) {
    in_member_cull_ = int(in_members.size());
    // Built-in arrays have no memory layout, so the stride is 0, unlike the uniform array of
    // planes.
    in_members.push_back(b_.makeArrayType(type_float_, Uint(cull_count_), 0));
  }
  spv::Id type_in_per_vertex = b_.makeStructType(in_members, "gl_PerVertex");
  b_.addMemberName(type_in_per_vertex, 0, "gl_Position");
  b_.addMemberDecoration(type_in_per_vertex, 0, spv::DecorationBuiltIn, spv::BuiltInPosition);
  if (in_member_clip_ >= 0) {
    b_.addMemberName(type_in_per_vertex, in_member_clip_, "gl_ClipDistance");
    b_.addMemberDecoration(type_in_per_vertex, unsigned(in_member_clip_), spv::DecorationBuiltIn,
                           spv::BuiltInClipDistance);
  }
  if (in_member_cull_ >= 0) {
    b_.addMemberName(type_in_per_vertex, in_member_cull_, "gl_CullDistance");
    b_.addMemberDecoration(type_in_per_vertex, unsigned(in_member_cull_), spv::DecorationBuiltIn,
                           spv::BuiltInCullDistance);
  }
  b_.addDecoration(type_in_per_vertex, spv::DecorationBlock);
  // One block per input vertex, so access chains start with the vertex index, then the member.
  in_per_vertex_ = b_.createVariable(
      spv::NoPrecision, spv::StorageClassInput,
      b_.makeArrayType(type_in_per_vertex, Uint(input_count_), 0), "gl_in");
  interface_.push_back(in_per_vertex_);

  // Outputs, all invariant like the guest vertex shader's.
  for (std::uint32_t i = 0; i < interpolator_count; ++i) {
    spv::Id output = b_.createVariable(spv::NoPrecision, spv::StorageClassOutput, type_float4_,
                                       fmt::format("pl_out_interpolator_{}", i).c_str());
    // Interpolators are packed at locations 0 to count - 1. Location numbers must match the stages
    // on both sides.
    b_.addDecoration(output, spv::DecorationLocation, int(i));
    b_.addDecoration(output, spv::DecorationInvariant);
    out_interpolators_.push_back(output);
    interface_.push_back(output);
  }
  if (key_.has_point_coordinates) {
    // Takes the first location after the interpolators. With 3 interpolators it is location 3, the
    // same number the point size input uses, which does not clash because inputs and outputs are
    // numbered separately.
    out_point_coordinates_ = b_.createVariable(spv::NoPrecision, spv::StorageClassOutput,
                                               type_float2_, "pl_out_point_coordinates");
    b_.addDecoration(out_point_coordinates_, spv::DecorationLocation, int(interpolator_count));
    b_.addDecoration(out_point_coordinates_, spv::DecorationInvariant);
    interface_.push_back(out_point_coordinates_);
  }
  // The output block carries position and, if used, clip distances at member 1. Cull distances are
  // consumed by the tests in main and are not passed on.
  std::vector<spv::Id> out_members = {type_float4_};
  if (clip_count_) out_members.push_back(type_clip_distances_);
  spv::Id type_out_per_vertex = b_.makeStructType(out_members, "gl_PerVertex");
  b_.addMemberName(type_out_per_vertex, 0, "gl_Position");
  b_.addMemberDecoration(type_out_per_vertex, 0, spv::DecorationBuiltIn, spv::BuiltInPosition);
  if (clip_count_) {
    b_.addMemberName(type_out_per_vertex, 1, "gl_ClipDistance");
    b_.addMemberDecoration(type_out_per_vertex, 1, spv::DecorationBuiltIn,
                           spv::BuiltInClipDistance);
  }
  b_.addDecoration(type_out_per_vertex, spv::DecorationBlock);
  out_per_vertex_ =
      b_.createVariable(spv::NoPrecision, spv::StorageClassOutput, type_out_per_vertex, "");
  b_.addDecoration(out_per_vertex_, spv::DecorationInvariant);
  interface_.push_back(out_per_vertex_);

  // Inputs.
  spv::Id type_in_interpolators = b_.makeArrayType(type_float4_, Uint(input_count_), 0);
  for (std::uint32_t i = 0; i < interpolator_count; ++i) {
    // Geometry shader inputs are arrays over the vertices of the primitive, while the matching
    // outputs are single vectors.
    spv::Id input = b_.createVariable(spv::NoPrecision, spv::StorageClassInput,
                                      type_in_interpolators,
                                      fmt::format("pl_in_interpolator_{}", i).c_str());
    b_.addDecoration(input, spv::DecorationLocation, int(i));
    in_interpolators_.push_back(input);
    interface_.push_back(input);
  }
  if (key_.has_point_size) {
    in_point_size_ = b_.createVariable(spv::NoPrecision, spv::StorageClassInput,
                                       b_.makeArrayType(type_float_, Uint(input_count_), 0),
                                       "pl_in_point_size");
    // Shares the first free input location after the interpolators, so the vertex shader has to
    // export the size there.
    b_.addDecoration(in_point_size_, spv::DecorationLocation, int(interpolator_count));
    interface_.push_back(in_point_size_);
  }
}

// OpEmitVertex leaves the outputs undefined afterwards, so each call stores all of them again,
// even values that do not change. `vertex` may be a constant or an index computed in the shader.
void GeometryShaderBuilder::EmitInputVertex(spv::Id vertex) {
  for (std::size_t i = 0; i < in_interpolators_.size(); ++i) {
    b_.createStore(Load(spv::StorageClassInput, in_interpolators_[i], {vertex}),
                   out_interpolators_[i]);
  }
  if (out_point_coordinates_) {
    b_.createStore(b_.makeCompositeConstant(type_float2_, {Float(0.0f), Float(0.0f)}),
                   out_point_coordinates_);
  }
  b_.createStore(InputPosition(vertex),
                 b_.createAccessChain(spv::StorageClassOutput, out_per_vertex_, {Int(0)}));
  if (clip_count_) {
    // The input and output members use the same array type, so the distances are copied whole
    // rather than one by one.
    b_.createStore(Load(spv::StorageClassInput, in_per_vertex_, {vertex, Int(in_member_clip_)}),
                   b_.createAccessChain(spv::StorageClassOutput, out_per_vertex_, {Int(1)}));
  }
  b_.createNoResultOp(spv::OpEmitVertex);
}

// Expands one point to a screen-aligned strip: choose the diameter, drop empty points, find the
// corners, apply per-corner planes, then emit four vertices. The tests come before the first emit
// so that a dropped point produces no vertices.
void GeometryShaderBuilder::BuildPoint() {
  const spv::Id vertex = Int(0);
  const spv::Id position = InputPosition(vertex);
  const spv::Id position_w = Extract(position, 3);
  const spv::Id position_z = Extract(position, 2);

  // The vertex's own size where it exports one that is not negative.
  spv::Id diameter =
      Load(spv::StorageClassUniform, uniform_system_constants_, {Int(kPointConstantDiameter)});
  if (in_point_size_) {
    spv::Id size = Load(spv::StorageClassInput, in_point_size_, {vertex});
    // The ordered comparison is false for NaN, so both NaN and negative sizes fall back to the
    // constant diameter. A size of 0 is accepted here and then dropped by the test for a positive
    // diameter.
    spv::Id use_size = b_.createBinOp(spv::OpFOrdGreaterThanEqual, type_bool_, size, Float(0.0f));
    // The condition is widened to two components because OpSelect on vectors takes a scalar
    // condition only from SPIR-V 1.4 on.
    diameter = b_.createTriOp(spv::OpSelect, type_float2_,
                              b_.createCompositeConstruct(type_bool2_, {use_size, use_size}),
                              b_.createCompositeConstruct(type_float2_, {size, size}), diameter);
  }
  // Zero, negative or NaN in either direction: nothing to draw.
  spv::Id positive =
      b_.createBinOp(spv::OpFOrdGreaterThan, type_bool2_, diameter,
                     b_.makeCompositeConstant(type_float2_, {Float(0.0f), Float(0.0f)}));
  // Written as "not all above zero" and not "any at or below zero": an ordered comparison with NaN
  // is false, so only this form catches NaN.
  ReturnIf(b_.createUnaryOp(spv::OpLogicalNot, type_bool_,
                            b_.createUnaryOp(spv::OpAll, type_bool_, positive)));

  // Multiplying by W cancels the later perspective division, which keeps the size constant on
  // screen. A diameter of 8, a scale of 0.00625 / 8 and W of 2 give a clip space radius of 0.0125,
  // which divides back to 0.00625.
  spv::Id radius = NoContraction(
      spv::OpVectorTimesScalar, type_float2_,
      NoContraction(spv::OpFMul, type_float2_, diameter,
                    Load(spv::StorageClassUniform, uniform_system_constants_,
                         {Int(kPointScreenDiameterToNdcRadius)})),
      position_w);
  // Corner V: x - r for V < 2, y - r for even V.
  spv::Id corner_x[2], corner_y[2];
  // Index 0 holds the minus side and index 1 the plus side. Vertex 2 picks x[1] and y[0], so it is
  // at x + r, y - r; the four vertices run in an order that forms a strip.
  for (unsigned i = 0; i < 2; ++i) {
    const spv::Op op = i ? spv::OpFAdd : spv::OpFSub;
    corner_x[i] = NoContraction(op, type_float_, Extract(position, 0), Extract(radius, 0));
    corner_y[i] = NoContraction(op, type_float_, Extract(position, 1), Extract(radius, 1));
  }

  // The corners in guest clip space, for planes tested per corner.
  const bool per_corner = per_corner_clip_ || per_corner_cull_;
  spv::Id guest_x[2] = {}, guest_y[2] = {}, guest_z = 0;
  std::vector<spv::Id> planes;
  // The plane loads and guest coordinates are skipped where no test needs them; guest_corner and
  // plane_distance may be called only if a per-corner flag is set.
  if (per_corner) {
    // Undoes host = guest * scale + offset * W. With scale 0.5, offset 0.25 and W 2, guest 3 maps
    // to host 2, and (2 - 0.5) / 0.5 gives 3 again.
    spv::Id ndc_scale = Load(spv::StorageClassUniform, uniform_system_constants_, {Int(kNdcScale)});
    spv::Id ndc_offset_w = NoContraction(
        spv::OpVectorTimesScalar, type_float3_,
        Load(spv::StorageClassUniform, uniform_system_constants_, {Int(kNdcOffset)}), position_w);
    auto to_guest = [&](spv::Id value, unsigned component) {
      return NoContraction(
          spv::OpFDiv, type_float_,
          NoContraction(spv::OpFSub, type_float_, value, Extract(ndc_offset_w, component)),
          Extract(ndc_scale, component));
    };
    for (unsigned i = 0; i < 2; ++i) {
      guest_x[i] = to_guest(corner_x[i], 0);
      guest_y[i] = to_guest(corner_y[i], 1);
    }
    // The sprite faces the screen, so one depth and one W serve all four corners.
    guest_z = to_guest(position_z, 2);
    // At most one of the two counts is above zero, so the maximum simply picks the one in use.
    const std::uint32_t plane_count = std::max(per_corner_clip_ ? clip_count_ : 0u,
                                               per_corner_cull_ ? cull_plane_count_ : 0u);
    // Loaded before the cull branch so that both the cull test and the clip distances of every
    // corner can use them.
    for (std::uint32_t i = 0; i < plane_count; ++i) {
      planes.push_back(Load(spv::StorageClassUniform, uniform_system_constants_,
                            {Int(kUserClipPlanes), Int(std::int32_t(i))}));
    }
  }
  auto guest_corner = [&](unsigned v) {
    return b_.createCompositeConstruct(type_float4_,
                                       {guest_x[v >> 1], guest_y[v & 1], guest_z, position_w});
  };
  auto plane_distance = [&](unsigned v, std::uint32_t plane) {
    return NoContraction(spv::OpDot, type_float_, guest_corner(v), planes[plane]);
  };

  // A point is dropped if some single plane has all four corners outside. For corner distances -1,
  // -1, 3, 3 it stays, even if its centre is outside. A distance of exactly 0 counts as inside.
  if (per_corner_cull_) {
    spv::Id culled = 0;
    for (std::uint32_t plane = 0; plane < cull_plane_count_; ++plane) {
      spv::Id all_outside = 0;
      for (unsigned v = 0; v < 4; ++v) {
        spv::Id outside =
            b_.createBinOp(spv::OpFOrdLessThan, type_bool_, plane_distance(v, plane), Float(0.0f));
        // The first corner starts the chain, as there is no earlier id to combine with. The same
        // pattern joins the planes below.
        all_outside =
            all_outside ? b_.createBinOp(spv::OpLogicalAnd, type_bool_, all_outside, outside)
                        : outside;
      }
      culled = culled ? b_.createBinOp(spv::OpLogicalOr, type_bool_, culled, all_outside)
                      : all_outside;
    }
    // The flag requires at least one cull plane, so `culled` holds a real id here.
    ReturnIf(culled);
  }

  spv::Id clip_distances_of_vertex = 0;
  // Without the per-corner test, all corners get the point's own distances. They are then constant
  // over the sprite, so a plane keeps or removes it as a whole by its centre.
  if (clip_count_ && !per_corner_clip_) {
    clip_distances_of_vertex =
        Load(spv::StorageClassInput, in_per_vertex_, {vertex, Int(in_member_clip_)});
  }
  // Read once ahead of the loop, since all four corners share the values of the single input
  // vertex.
  std::vector<spv::Id> interpolators;
  for (spv::Id input : in_interpolators_) {
    interpolators.push_back(Load(spv::StorageClassInput, input, {vertex}));
  }
  for (unsigned v = 0; v < 4; ++v) {
    for (std::size_t i = 0; i < interpolators.size(); ++i) {
      b_.createStore(interpolators[i], out_interpolators_[i]);
    }
    if (out_point_coordinates_) {
      // Vertices 0 to 3 get (0, 0), (0, 1), (1, 0) and (1, 1), matching the minus and plus sides
      // chosen for their positions.
      b_.createStore(b_.makeCompositeConstant(type_float2_, {Float(float(v >> 1)),
                                                             Float(float(v & 1))}),
                     out_point_coordinates_);
    }
    b_.createStore(
        b_.createCompositeConstruct(type_float4_,
                                    {corner_x[v >> 1], corner_y[v & 1], position_z, position_w}),
        b_.createAccessChain(spv::StorageClassOutput, out_per_vertex_, {Int(0)}));
    if (per_corner_clip_) {
      for (std::uint32_t plane = 0; plane < clip_count_; ++plane) {
        // Each corner has its own distance, so the rasterizer can cut the sprite along the plane.
        b_.createStore(plane_distance(v, plane),
                       b_.createAccessChain(spv::StorageClassOutput, out_per_vertex_,
                                            {Int(1), Int(std::int32_t(plane))}));
      }
    } else if (clip_distances_of_vertex) {
      b_.createStore(clip_distances_of_vertex,
                     b_.createAccessChain(spv::StorageClassOutput, out_per_vertex_, {Int(1)}));
    }
    b_.createNoResultOp(spv::OpEmitVertex);
  }
  // Ends the strip after the fourth vertex; the two triangles are 0, 1, 2 and 1, 2, 3.
  b_.createNoResultOp(spv::OpEndPrimitive);
}

// Finds the corner between the two sides, emits the three given vertices starting from it, then
// computes the fourth. For (0, 0), (4, 0), (0, 3) the squared edges are 25, 9 and 16, so vertex 0
// is that corner and the fourth is (4, 3).
void GeometryShaderBuilder::BuildRectangle() {
  // The squared length of the edge opposite each vertex.
  spv::Id xy[3];
  for (unsigned l = 0; l < 3; ++l) {
    spv::Id position = InputPosition(Int(std::int32_t(l)));
    // X and Y are used as they are in clip space, with no division by W.
    xy[l] = b_.createCompositeConstruct(type_float2_, {Extract(position, 0), Extract(position, 1)});
  }
  spv::Id edge[3];
  for (unsigned l = 0; l < 3; ++l) {
    // For vertex l the other two are l + 1 and l + 2 modulo 3. The length stays squared because
    // only the order of the three matters.
    spv::Id difference =
        b_.createBinOp(spv::OpFSub, type_float2_, xy[(l + 2) % 3], xy[(l + 1) % 3]);
    edge[l] = b_.createBinOp(spv::OpDot, type_float_, difference, difference);
  }
  // The shared corner is opposite the longest edge; ties go to the higher
  // index.
  spv::Id is_0 = b_.createBinOp(
      spv::OpLogicalAnd, type_bool_,
      b_.createBinOp(spv::OpFOrdGreaterThan, type_bool_, edge[0], edge[1]),
      b_.createBinOp(spv::OpFOrdGreaterThan, type_bool_, edge[0], edge[2]));
  // This is consulted only when is_0 is false, so comparing edges 1 and 2 is enough to settle the
  // rest. Equal edges 0 and 1 above edge 2 give vertex 1.
  spv::Id is_1 = b_.createBinOp(spv::OpFOrdGreaterThan, type_bool_, edge[1], edge[2]);
  spv::Id k0 = b_.createTriOp(spv::OpSelect, type_int_, is_0, Int(0),
                              b_.createTriOp(spv::OpSelect, type_int_, is_1, Int(1), Int(2)));
  // The modulo wraps the index: for k0 = 2, k1 is 0 and k2 is 1. The result is a rotation of 0, 1,
  // 2, so the winding of the given triangle is kept.
  spv::Id k1 = b_.createBinOp(spv::OpSMod, type_int_,
                              b_.createBinOp(spv::OpIAdd, type_int_, k0, Int(1)), Int(3));
  spv::Id k2 = b_.createBinOp(spv::OpSMod, type_int_,
                              b_.createBinOp(spv::OpIAdd, type_int_, k0, Int(2)), Int(3));
  spv::Id corners[3] = {k0, k1, k2};
  // These go out first, so that the second triangle of the strip is k1, k2 and the new vertex,
  // sharing the diagonal opposite k0.
  for (spv::Id corner : corners) EmitInputVertex(corner);

  // The fourth vertex completes the parallelogram: k1 - k0 + k2.
  auto complete = [&](spv::Id type, auto load) {
    // Takes a loader so that the same formula serves interpolators, position and clip distances.
    // It works per component, so Z and W are completed as well as X and Y.
    return NoContraction(spv::OpFAdd, type,
                         NoContraction(spv::OpFSub, type, load(k1), load(k0)), load(k2));
  };
  for (std::size_t i = 0; i < in_interpolators_.size(); ++i) {
    b_.createStore(complete(type_float4_,
                            [&](spv::Id k) {
                              return Load(spv::StorageClassInput, in_interpolators_[i], {k});
                            }),
                   out_interpolators_[i]);
  }
  if (out_point_coordinates_) {
    b_.createStore(b_.makeCompositeConstant(type_float2_, {Float(0.0f), Float(0.0f)}),
                   out_point_coordinates_);
  }
  b_.createStore(complete(type_float4_, [&](spv::Id k) { return InputPosition(k); }),
                 b_.createAccessChain(spv::StorageClassOutput, out_per_vertex_, {Int(0)}));
  // Arithmetic is not defined on arrays, so the distances are completed one element at a time.
  // With no clip planes the loop is empty and the -1 member index is not used.
  for (std::uint32_t i = 0; i < clip_count_; ++i) {
    b_.createStore(complete(type_float_,
                            [&](spv::Id k) {
                              return Load(spv::StorageClassInput, in_per_vertex_,
                                          {k, Int(in_member_clip_), Int(std::int32_t(i))});
                            }),
                   b_.createAccessChain(spv::StorageClassOutput, out_per_vertex_,
                                        {Int(1), Int(std::int32_t(i))}));
  }
  b_.createNoResultOp(spv::OpEmitVertex);
  b_.createNoResultOp(spv::OpEndPrimitive);
}

// The index l ^ (l >> 1) turns 0, 1, 2, 3 into 0, 1, 3, 2. The triangles are then 0, 1, 3 and 1,
// 3, 2, which meet along the diagonal from 1 to 3.
void GeometryShaderBuilder::BuildQuad() {
  // A strip of 0, 1, 3, 2 covers the quad whose corners go round in order.
  for (std::int32_t l = 0; l < 4; ++l) EmitInputVertex(Int(l ^ (l >> 1)));
  b_.createNoResultOp(spv::OpEndPrimitive);
}

// Assembles the whole module: types, interface, main with its early exits, the body for the kind,
// then modes and entry point. It adds to the builder and interface_, so it may run once per
// object.
std::vector<std::uint32_t> GeometryShaderBuilder::Build() {
  b_.addCapability(spv::CapabilityGeometry);
  // Each capability is declared only if the matching built-in array is, so a device without the
  // feature can still use shaders that do not need it.
  if (clip_count_) b_.addCapability(spv::CapabilityClipDistance);
  if (cull_count_) b_.addCapability(spv::CapabilityCullDistance);
  const bool float_controls = features_.signed_zero_inf_nan_preserve_float32 ||
                              features_.denorm_flush_to_zero_float32 ||
                              features_.rounding_mode_rte_float32;
  // Float controls are part of SPIR-V from 1.4; before that their modes need the extension.
  if (features_.spirv_version < 0x00010400 && float_controls) {
    b_.addExtension("SPV_KHR_float_controls");
  }
  ext_glsl_ = b_.import("GLSL.std.450");
  b_.setMemoryModel(spv::AddressingModelLogical, spv::MemoryModelGLSL450);
  b_.setSource(spv::SourceLanguageUnknown, 0);

  type_void_ = b_.makeVoidType();
  type_bool_ = b_.makeBoolType();
  type_bool2_ = b_.makeVectorType(type_bool_, 2);
  type_bool4_ = b_.makeVectorType(type_bool_, 4);
  type_int_ = b_.makeIntType(32);
  type_uint_ = b_.makeUintType(32);
  type_float_ = b_.makeFloatType(32);
  type_float2_ = b_.makeVectorType(type_float_, 2);
  type_float3_ = b_.makeVectorType(type_float_, 3);
  type_float4_ = b_.makeVectorType(type_float_, 4);
  // Made only for a non-zero count, because SPIR-V does not allow arrays of length zero.
  if (clip_count_) type_clip_distances_ = b_.makeArrayType(type_float_, Uint(clip_count_), 0);

  // Has to follow the types above and precede main, whose first instructions already read gl_in.
  DeclareInterface();

  spv::Block* entry;
  spv::Function* main = b_.makeFunctionEntry(spv::NoPrecision, type_void_, "main", {}, {}, {},
                                             &entry);

  // A NaN in any position drops the primitive.
  spv::Id any_nan = 0;
  // All four components count, W included. Infinite values are not NaN and pass.
  for (std::uint32_t v = 0; v < input_count_; ++v) {
    spv::Id nan = b_.createUnaryOp(
        spv::OpAny, type_bool_,
        b_.createUnaryOp(spv::OpIsNan, type_bool4_, InputPosition(Int(std::int32_t(v)))));
    any_nan = any_nan ? b_.createBinOp(spv::OpLogicalOr, type_bool_, any_nan, nan) : nan;
  }
  ReturnIf(any_nan);
  // A cull distance negative at every vertex drops it too; with planes
  // culled per corner only the vertex kill is left for here.
  if (cull_count_) {
    spv::Id culled = 0;
    // With 2 planes culled per corner and a vertex kill, cull_count_ is 3 and the loop covers
    // index 2 alone. Otherwise it starts at 0 and covers planes and kill together.
    for (std::uint32_t i = per_corner_cull_ ? cull_plane_count_ : 0; i < cull_count_; ++i) {
      spv::Id all_outside = 0;
      for (std::uint32_t v = 0; v < input_count_; ++v) {
        spv::Id distance = Load(spv::StorageClassInput, in_per_vertex_,
                                {Int(std::int32_t(v)), Int(in_member_cull_), Int(std::int32_t(i))});
        // An ordered comparison, so a NaN distance counts as inside and does not drop the
        // primitive.
        spv::Id outside = b_.createBinOp(spv::OpFOrdLessThan, type_bool_, distance, Float(0.0f));
        all_outside =
            all_outside ? b_.createBinOp(spv::OpLogicalAnd, type_bool_, all_outside, outside)
                        : outside;
      }
      culled = culled ? b_.createBinOp(spv::OpLogicalOr, type_bool_, culled, all_outside)
                      : all_outside;
    }
    // The loop may have had nothing to do, with per-corner planes and no vertex kill; `culled` is
    // then 0 and must not be used as a condition.
    if (culled) ReturnIf(culled);
  }

  // The bodies run in the block left by the early returns and emit exactly four vertices each.
  switch (kind_) {
    case PipelineGeometryShader::kPointList:
      BuildPoint();
      break;
    case PipelineGeometryShader::kRectangleList:
      BuildRectangle();
      break;
    default:
      BuildQuad();
      break;
  }
  b_.makeReturn(true);

  b_.addExecutionMode(main, spv::ExecutionModeInvocations, 1);
  // The input mode fixes how many vertices main receives. Lines with adjacency are the input type
  // with four vertices, so they carry a quad's corners.
  switch (kind_) {
    case PipelineGeometryShader::kPointList:
      b_.addExecutionMode(main, spv::ExecutionModeInputPoints);
      break;
    case PipelineGeometryShader::kRectangleList:
      b_.addExecutionMode(main, spv::ExecutionModeTriangles);
      break;
    default:
      b_.addExecutionMode(main, spv::ExecutionModeInputLinesAdjacency);
      break;
  }
  b_.addExecutionMode(main, spv::ExecutionModeOutputTriangleStrip);
  // The limit must cover the longest output; each kind emits one strip of four.
  b_.addExecutionMode(main, spv::ExecutionModeOutputVertices, 4);
  // Each mode needs its own capability and applies to 32-bit floats, the only float width used
  // here.
  if (features_.denorm_flush_to_zero_float32) {
    b_.addCapability(spv::CapabilityDenormFlushToZero);
    b_.addExecutionMode(main, spv::ExecutionModeDenormFlushToZero, 32);
  }
  if (features_.signed_zero_inf_nan_preserve_float32) {
    b_.addCapability(spv::CapabilitySignedZeroInfNanPreserve);
    b_.addExecutionMode(main, spv::ExecutionModeSignedZeroInfNanPreserve, 32);
  }
  if (features_.rounding_mode_rte_float32) {
    b_.addCapability(spv::CapabilityRoundingModeRTE);
    b_.addExecutionMode(main, spv::ExecutionModeRoundingModeRTE, 32);
  }
  spv::Instruction* entry_point = b_.addEntryPoint(spv::ExecutionModelGeometry, main, "main");
  // Added after the body, but the list was complete once DeclareInterface() returned.
  for (spv::Id id : interface_) entry_point->addIdOperand(id);

  b_.RemoveDecorationsOfUnemittedResults();
  std::vector<unsigned int> words;
  b_.dump(words);
  return std::vector<std::uint32_t>(words.begin(), words.end());
}

}  // namespace

std::vector<std::uint32_t> BuildGeometryShader(VulkanPipelineCache::GeometryShaderKey key,
                                               const SpirvShaderTranslator::Features& features) {
  // An empty result means there is no module to create; GetGeometryShader() treats it as a
  // failure.
  if (key.kind == std::uint32_t(PipelineGeometryShader::kNone)) return {};
  return GeometryShaderBuilder(key, features).Build();
}

}  // namespace internal

// Returns false where no geometry shader is needed and leaves key_out untouched, so the caller
// must check the result before using the key.
bool VulkanPipelineCache::GetGeometryShaderKey(
    PipelineGeometryShader geometry_shader_type,
    SpirvShaderTranslator::Modification vertex_shader_modification,
    SpirvShaderTranslator::Modification pixel_shader_modification, GeometryShaderKey& key_out) {
  if (geometry_shader_type == PipelineGeometryShader::kNone) return false;
  // Points and rectangles expanded by the vertex shader need nothing more.
  const Shader::HostVertexShaderType host_vertex_shader_type =
      vertex_shader_modification.host_vertex_shader_type();
  if (host_vertex_shader_type == Shader::HostVertexShaderType::kPointListAsTriangleStrip ||
      host_vertex_shader_type == Shader::HostVertexShaderType::kRectangleListAsTriangleStrip) {
    return false;
  }
  const auto& vertex = vertex_shader_modification.vertex;
  GeometryShaderKey key;
  key.kind = std::uint32_t(geometry_shader_type);
  // Only the number of interpolators matters, as they are packed: a mask of 0b1011 gives 3, at
  // locations 0 to 2.
  key.interpolator_count = std::uint32_t(std::popcount(std::uint32_t(vertex.interpolator_mask)));
  key.user_clip_plane_count = std::uint32_t(vertex.user_clip_plane_count);
  key.user_clip_plane_cull = std::uint32_t(vertex.user_clip_planes_as_cull);
  key.has_vertex_kill_and = std::uint32_t(vertex.kill_vertex_cull_distance);
  key.has_point_size = std::uint32_t(vertex.export_point_parameters);
  // Whether coordinates are written depends on the pixel shader that reads them, not on the
  // primitive kind. Rectangles and quads with this set write (0, 0).
  key.has_point_coordinates = std::uint32_t(pixel_shader_modification.pixel.param_gen_is_point);
  key.point_clip_mode = std::uint32_t(vertex.clip_plane_mode_bits);
  key_out = key;
  return true;
}

// Returns the module for the key, building it on first use. VK_NULL_HANDLE means failure, and
// callers have to handle it.
VkShaderModule VulkanPipelineCache::GetGeometryShader(GeometryShaderKey key) {
  auto it = geometry_shaders_.find(key);
  if (it != geometry_shaders_.end()) return it->second;

  const ui::vulkan::VulkanDevice* device = command_processor_.GetVulkanDevice();
  VkShaderModule module = VK_NULL_HANDLE;
  if (device) {
    // Uses the translator's feature set if there is one, else derives it from the device. The
    // local copy outlives the builder, which holds a reference to it.
    const SpirvShaderTranslator::Features features =
        translator_features_ ? *translator_features_ : SpirvShaderTranslator::Features(device);
    const std::vector<std::uint32_t> words = internal::BuildGeometryShader(key, features);
    VkShaderModuleCreateInfo module_info = {};
    module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Vulkan wants the size in bytes, not in words.
    module_info.codeSize = words.size() * sizeof(std::uint32_t);
    module_info.pCode = words.data();
    // The empty check comes first, so vkCreateShaderModule is not called with a zero code size.
    if (words.empty() || device->functions().vkCreateShaderModule(
                             device->device(), &module_info, nullptr, &module) != VK_SUCCESS) {
      module = VK_NULL_HANDLE;
    }
  }
  if (module == VK_NULL_HANDLE) {
    QEL_LOG_ERROR(log::gpu(),
                  "VulkanPipelineCache: Failed to create the primitive type geometry shader "
                  "0x{:08X}",
                  key.key);
  }
  // Failures are stored too: a key that failed returns the null handle on later calls with no
  // second attempt and no repeated log line.
  geometry_shaders_.emplace(key, module);
  return module;
}

}  // namespace qel::graphics::vulkan
