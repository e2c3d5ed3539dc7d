// Rectangle lists drawn as four-vertex strips: every host vertex runs the
// guest program for the rectangle's three guest vertices, keeps each
// completed vertex, and then outputs its own corner, the fourth being the
// parallelogram's completion of the other three.

#include <cstdint>

#include "graphics/spirv/shader_translator.h"

namespace qel::graphics {

// Emits stores into the generated shader, so the variables go back to their starting values at run
// time, between two of the guest vertices. CompleteRectangleListVertex calls this only after the
// finished vertex has been copied to the rectangle arrays, because the interpolator outputs are
// cleared here as well. The memexport variables are left alone, and the caller clears them itself
// once they have been exported.
void SpirvShaderTranslator::ResetGuestStateForNextRectangleVertex() {
  SpirvBuilder& b = *builder_;
  // The guest program starts again from the state the entry code gave it.
  b.createStore(b.makeBoolConstant(false), var_main_predicate_);
  b.createStore(const_uint4_0_, var_main_loop_count_);
  b.createStore(const_int4_0_, var_main_loop_address_);
  b.createStore(const_int_0_, var_main_address_register_);
  b.createStore(const_float_0_, var_main_previous_scalar_);
  b.createStore(const_int_0_, var_main_vfetch_address_);
  b.createStore(const_float_0_, var_main_tfetch_lod_);
  b.createStore(const_float_vectors_0_[2], var_main_tfetch_gradients_h_);
  b.createStore(const_float_vectors_0_[2], var_main_tfetch_gradients_v_);
  // An id of 0 means that the variable was not created. Otherwise each register is cleared through
  // its own constant index.
  if (var_main_registers_) {
    for (std::uint32_t i = 0; i < register_count(); ++i) {
      id_vector_temp_ = {b.makeIntConstant(int(i))};
      b.createStore(const_float4_0_, b.createAccessChain(spv::StorageClassFunction,
                                                         var_main_registers_, id_vector_temp_));
    }
  }
  // Interpolators that are present get copied for each guest vertex, written or not, so one that
  // the program skips must hold 0 here instead of the previous vertex's value.
  for (spv::Id output : output_interpolators_) {
    if (output) {
      b.createStore(const_float4_0_, output);
    }
  }
  if (var_main_point_size_edge_flag_kill_vertex_) {
    id_vector_temp_ = {b.makeFloatConstant(-1.0f), const_float_0_, const_float_0_};
    b.createStore(b.makeCompositeConstant(type_float3_, id_vector_temp_),
                  var_main_point_size_edge_flag_kill_vertex_);
  }
}

// Ends one pass of the guest program. The emitted code copies the outputs to the slot of the
// current guest vertex, then branches at run time: after guest vertices 0 and 1 it advances the
// index and goes back to the main loop, and after vertex 2 it builds the host vertex from the
// three kept ones. The program body is therefore emitted once and run three times per host vertex.
void SpirvShaderTranslator::CompleteRectangleListVertex() {
  SpirvBuilder& b = *builder_;
  // This must come before the copies below, which load the finished values back from the output
  // variables.
  CompleteVertexOrTessEvalShaderInMain();
  EnsureBuildPointAvailable();

  std::uint32_t clip_count = ClipDistanceCount();
  std::uint32_t cull_count = CullDistanceCount();
  // (output block member, rectangle array, distances per guest vertex).
  struct Distances {
    int member;
    spv::Id array;
    std::uint32_t count;
  };
  const Distances distance_sets[] = {
      {output_per_vertex_member_clip_distance_, var_main_rectangle_clip_distances_, clip_count},
      {output_per_vertex_member_cull_distance_, var_main_rectangle_cull_distances_, cull_count}};
  // An element id of 0 addresses the whole member, as for the position in member 0. A nonzero id
  // picks one distance within an array member.
  auto output_member = [&](int member, spv::Id element_int) {
    id_vector_temp_ = {b.makeIntConstant(member)};
    if (element_int) {
      id_vector_temp_.push_back(element_int);
    }
    return b.createAccessChain(spv::StorageClassOutput, output_per_vertex_, id_vector_temp_);
  };
  auto array_element = [&](spv::Id array, spv::Id index_uint) {
    id_vector_temp_ = {index_uint};
    return b.createAccessChain(spv::StorageClassFunction, array, id_vector_temp_);
  };

  // Keep the completed guest vertex.
  spv::Id guest_vertex = b.createLoad(var_main_rectangle_guest_vertex_index_, spv::NoPrecision);
  b.createStore(b.createLoad(output_member(0, 0), spv::NoPrecision),
                array_element(var_main_rectangle_position_, guest_vertex));
  for (const Distances& set : distance_sets) {
    // A negative member or a zero array id marks a set that this shader does not have. output_all
    // skips by the same test, so what is kept and what is output stay matched.
    if (set.member < 0 || !set.array) {
      continue;
    }
    // The three vertices share one flat array of floats. With 6 distances per vertex, distance 1
    // of guest vertex 2 is at 2 * 6 + 1 = 13.
    spv::Id first = b.createBinOp(spv::OpIMul, type_uint_, guest_vertex,
                                  b.makeUintConstant(set.count));
    for (std::uint32_t i = 0; i < set.count; ++i) {
      spv::Id value = b.createLoad(output_member(set.member, b.makeIntConstant(int(i))),
                                   spv::NoPrecision);
      b.createStore(value, array_element(set.array, b.createBinOp(spv::OpIAdd, type_uint_, first,
                                                                  b.makeUintConstant(i))));
    }
  }
  for (std::uint32_t n = 0; n < 16; ++n) {
    if (output_interpolators_[n] && var_main_rectangle_interpolators_[n]) {
      b.createStore(b.createLoad(output_interpolators_[n], spv::NoPrecision),
                    array_element(var_main_rectangle_interpolators_[n], guest_vertex));
    }
  }

  // The low two bits select the corner of the strip and the bits above them number the rectangle.
  // The cast to unsigned matches the unsigned arithmetic below.
  spv::Id host_index = b.createUnaryOp(spv::OpBitcast, type_uint_,
                                       b.createLoad(input_vertex_index_, spv::NoPrecision));
  SpirvBuilder::IfBuilder next_vertex_if(
      b.createBinOp(spv::OpINotEqual, type_bool_, guest_vertex, b.makeUintConstant(2)),
      spv::SelectionControlDontFlattenMask, b);
  {
    spv::Id next_guest_vertex =
        b.createBinOp(spv::OpIAdd, type_uint_, guest_vertex, b.makeUintConstant(1));
    b.createStore(next_guest_vertex, var_main_rectangle_guest_vertex_index_);
    ResetGuestStateForNextRectangleVertex();
    // The vertex just finished is exported before the program runs again. Address, data and
    // written flags are then cleared, so that nothing from it is exported a second time with the
    // next vertex.
    if (current_shader().is_valid_memexport_used() && IsSharedMemoryWritable()) {
      ExportToMemory(current_shader().memexport_eM_potentially_written_before_end());
      EnsureBuildPointAvailable();
      if (var_main_memexport_address_) {
        b.createStore(const_float4_0_, var_main_memexport_address_);
      }
      for (spv::Id data : var_main_memexport_data_) {
        if (data) {
          b.createStore(const_float4_0_, data);
        }
      }
      if (var_main_memexport_data_written_) {
        b.createStore(const_uint_0_, var_main_memexport_data_written_);
      }
    }
    if (var_main_registers_) {
      // Three guest indices per rectangle against four host vertices: host vertex 9 is corner 1 of
      // rectangle 2, and for next guest vertex 1 it needs guest index 2 * 3 + 1 = 7.
      spv::Id index = b.createBinOp(
          spv::OpIAdd, type_uint_,
          b.createBinOp(spv::OpIMul, type_uint_,
                        b.createBinOp(spv::OpShiftRightLogical, type_uint_, host_index,
                                      b.makeUintConstant(2)),
                        b.makeUintConstant(3)),
          next_guest_vertex);
      // The flag is tested at run time. When it is set, the number computed above is a position in
      // the guest's index buffer and the index found there replaces it; otherwise the number
      // itself goes on through the phi.
      SpirvBuilder::IfBuilder load_if(SystemFlagSet(sys_flag_vertex_index_load),
                                      spv::SelectionControlDontFlattenMask, b);
      spv::Id loaded = LoadIndexFromGuestIndexBuffer(index);
      load_if.makeEndIf();
      index = load_if.createMergePhi(loaded, index);
      // This has to follow the reset, which zeroes every register including this one.
      StoreRegisterComponent(0, 0, GuestVertexIndexValue(index));
    }
    // Always a label target here: the guest program runs again from its
    // start.
    AddNextPcPair(0, b.getBuildPoint());
    // The pair added above names the block that this branch leaves, so nothing that opens a new
    // block may be placed between the two.
    b.createBranch(main_loop_continue_);
  }
  // The first side has already ended in its branch to the loop, so the code after makeEndIf is
  // reached only from the else side.
  next_vertex_if.makeBeginElse(false);
  {
    // The corner is the vertex opposite the longest edge; ties go to the
    // higher index.
    auto position_xy = [&](std::uint32_t vertex) {
      return b.createRvalueSwizzle(
          spv::NoPrecision, type_float2_,
          b.createLoad(array_element(var_main_rectangle_position_, b.makeUintConstant(vertex)),
                       spv::NoPrecision),
          {0, 1});
    };
    spv::Id xy[3] = {position_xy(0), position_xy(1), position_xy(2)};
    spv::Id lengths[3];
    // lengths[i] is the squared length of the edge opposite vertex i; squares order the same way
    // as lengths, so no root is needed. For (0,0), (4,0) and (0,3) they are 25, 9 and 16, which
    // makes vertex 0 the corner. Each of the four host vertices repeats this on its own and all
    // must reach the same corner, hence the uncontracted arithmetic.
    for (std::uint32_t i = 0; i < 3; ++i) {
      spv::Id edge = b.createNoContractionBinOp(spv::OpFSub, type_float2_, xy[(i + 2) % 3],
                                                xy[(i + 1) % 3]);
      spv::Id squares = b.createNoContractionBinOp(spv::OpFMul, type_float2_, edge, edge);
      lengths[i] = b.createNoContractionBinOp(
          spv::OpFAdd, type_float_, b.createCompositeExtract(squares, type_float_, 0),
          b.createCompositeExtract(squares, type_float_, 1));
    }
    auto greater = [&](std::uint32_t i, std::uint32_t j) {
      return b.createBinOp(spv::OpFOrdGreaterThan, type_bool_, lengths[i], lengths[j]);
    };
    // If lengths 0 and 1 are equal and exceed length 2, greater(0, 1) fails and greater(1, 2)
    // picks vertex 1. Ordered comparisons are false for NaN, so three NaN lengths give vertex 2.
    spv::Id corner = b.createTriOp(
        spv::OpSelect, type_uint_,
        b.createBinOp(spv::OpLogicalAnd, type_bool_, greater(0, 2), greater(0, 1)),
        const_uint_0_,
        b.createTriOp(spv::OpSelect, type_uint_, greater(1, 2), b.makeUintConstant(1),
                      b.makeUintConstant(2)));
    // (c + 1) mod 3 and (c + 2) mod 3 without a division.
    spv::Id next = b.createTriOp(
        spv::OpSelect, type_uint_,
        b.createBinOp(spv::OpIEqual, type_bool_, corner, b.makeUintConstant(2)), const_uint_0_,
        b.createBinOp(spv::OpIAdd, type_uint_, corner, b.makeUintConstant(1)));
    spv::Id prev = b.createTriOp(
        spv::OpSelect, type_uint_,
        b.createBinOp(spv::OpIEqual, type_bool_, corner, const_uint_0_), b.makeUintConstant(2),
        b.createBinOp(spv::OpISub, type_uint_, corner, b.makeUintConstant(1)));

    spv::Id host_corner = b.createBinOp(spv::OpBitwiseAnd, type_uint_, host_index,
                                        b.makeUintConstant(3));
    // Every value that a host vertex outputs, with the guest vertex it comes
    // from, or for the fourth corner (V[next] - V[c]) + V[prev].
    auto output_all = [&](spv::Id source_vertex) {
      auto output_value = [&](spv::Id type, spv::Id array, spv::Id stride,
                              std::uint32_t offset) {
        auto element = [&](spv::Id vertex) {
          spv::Id index = vertex;
          // Without a stride the array has one element per guest vertex and the vertex number is
          // the index.
          if (stride) {
            index = b.createBinOp(
                spv::OpIAdd, type_uint_, b.createBinOp(spv::OpIMul, type_uint_, vertex, stride),
                b.makeUintConstant(offset));
          }
          return b.createLoad(array_element(array, index), spv::NoPrecision);
        };
        // 0 is never a valid SPIR-V id, so it can stand for the computed corner. Guest vertex 0
        // arrives as a nonzero id whose run-time value is 0.
        if (source_vertex) {
          return element(source_vertex);
        }
        // In the example above, with next 1 and prev 2, the fourth position is (4,0) - (0,0) +
        // (0,3) = (4,3). Distances and interpolators are completed by the same formula.
        return b.createNoContractionBinOp(
            spv::OpFAdd, type,
            b.createNoContractionBinOp(spv::OpFSub, type, element(next), element(corner)),
            element(prev));
      };
      // The outputs still hold guest vertex 2 here. Values are read only from the kept arrays, so
      // overwriting the outputs one after another loses nothing.
      b.createStore(output_value(type_float4_, var_main_rectangle_position_, 0, 0),
                    output_member(0, 0));
      for (const Distances& set : distance_sets) {
        if (set.member < 0 || !set.array) {
          continue;
        }
        for (std::uint32_t i = 0; i < set.count; ++i) {
          b.createStore(
              output_value(type_float_, set.array, b.makeUintConstant(set.count), i),
              output_member(set.member, b.makeIntConstant(int(i))));
        }
      }
      for (std::uint32_t n = 0; n < 16; ++n) {
        if (output_interpolators_[n] && var_main_rectangle_interpolators_[n]) {
          b.createStore(
              output_value(type_float4_, var_main_rectangle_interpolators_[n], 0, 0),
              output_interpolators_[n]);
        }
      }
    };
    // Host corners 0 to 3 are corner, next, prev and the computed vertex. The strip's two
    // triangles thus share the edge from next to prev, the longest one, which is the rectangle's
    // diagonal.
    SpirvBuilder::IfBuilder fourth_if(
        b.createBinOp(spv::OpIEqual, type_bool_, host_corner, b.makeUintConstant(3)),
        spv::SelectionControlDontFlattenMask, b);
    output_all(0);
    fourth_if.makeBeginElse();
    // Host corner 3 has gone the other way, so the last arm of the select stands for 2 alone.
    spv::Id source = b.createTriOp(
        spv::OpSelect, type_uint_,
        b.createBinOp(spv::OpIEqual, type_bool_, host_corner, const_uint_0_), corner,
        b.createTriOp(spv::OpSelect, type_uint_,
                      b.createBinOp(spv::OpIEqual, type_bool_, host_corner,
                                    b.makeUintConstant(1)),
                      next, prev));
    output_all(source);
    fourth_if.makeEndIf();
  }
  next_vertex_if.makeEndIf();
}

}  // namespace qel::graphics
