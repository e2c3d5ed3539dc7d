// Operands and results: guest registers and float constants as SPIR-V
// values, result stores with write masks, constants and saturation, and
// the instruction-level predicate selections.

#include <bit>
#include <cstdint>

#include <glslang/SPIRV/GLSL.std.450.h>

#include "graphics/spirv/shader_translator.h"

namespace qel::graphics {

// Turns the operands and results of guest instructions into SPIR-V loads and stores, and opens the
// branches of predicated instructions. On the read side GetStorageAddressingIndex finds the array
// element, LoadOperandStorage loads the whole vector, GetUnmodifiedOperandComponents picks the
// swizzled components and ApplyOperandModifiers applies absolute value and negation. StoreResult
// is the write side and uses the same index calculation for registers. id_vector_temp_ and
// uint_vector_temp_ are scratch lists shared between methods, so a call that refills one must come
// before the caller fills it.
spv::Id SpirvShaderTranslator::GetStorageAddressingIndex(OperandAddressing addressing_mode,
                                                         std::uint32_t storage_index,
                                                         bool is_float_constant) {
  EnsureBuildPointAvailable();
  SpirvBuilder& b = *builder_;
  if (addressing_mode == OperandAddressing::kStatic) {
    if (is_float_constant) {
      const Shader::ConstantRegisterMap& map = current_shader().constant_register_map();
      // Index 0 replaces constants past the 256 and, below, those that the bitmap does not list,
      // so the access stays inside the array.
      if (storage_index >= 256) {
        storage_index = 0;
      } else if (!map.float_dynamic_addressing) {
        if (!(map.float_bitmap[storage_index >> 6] & (1ull << (storage_index & 63)))) {
          storage_index = 0;
        } else {
          std::uint32_t packed = 0;
          // Without dynamic addressing the constants are stored packed, so the index is the number
          // of used constants before this one. With 3, 70 and 75 in use, constant 75 finds one bit
          // in word 0 and one below bit 11 of word 1, giving index 2.
          for (std::uint32_t i = 0; i < (storage_index >> 6); ++i) {
            packed += std::uint32_t(std::popcount(map.float_bitmap[i]));
          }
          packed += std::uint32_t(std::popcount(map.float_bitmap[storage_index >> 6] &
                                                ((1ull << (storage_index & 63)) - 1)));
          storage_index = packed;
        }
      }
    }
    return b.makeIntConstant(int(storage_index));
  }
  spv::Id index;
  if (addressing_mode == OperandAddressing::kAddressRegisterRelative) {
    index = b.createLoad(var_main_address_register_, spv::NoPrecision);
  } else {
    id_vector_temp_ = {const_int_0_};
    index = b.createLoad(
        b.createAccessChain(spv::StorageClassFunction, var_main_loop_address_, id_vector_temp_),
        spv::NoPrecision);
  }
  if (storage_index) {
    index = b.createBinOp(spv::OpIAdd, type_int_, index, b.makeIntConstant(int(storage_index)));
  }
  // Relative indices stay inside the declared arrays: the registers of the
  // translation, or the 256 float constants.
  std::uint32_t count = is_float_constant ? 256 : register_count();
  // A relative index of -3 becomes 0, and 300 into the constants becomes 255. With no registers
  // the limit stays 0, because count - 1 would wrap around.
  return b.createTriBuiltinCall(type_int_, ext_inst_glsl_std_450_, GLSLstd450SClamp, index,
                                const_int_0_, b.makeIntConstant(int(count ? count - 1 : 0)));
}

// Returns all four components, before swizzle and modifiers. If the translation has no such array,
// the operand reads as zeros.
spv::Id SpirvShaderTranslator::LoadOperandStorage(const InstructionOperand& operand) {
  SpirvBuilder& b = *builder_;
  bool is_float_constant = operand.storage_source == OperandStorage::kFloatConstant;
  if (is_float_constant ? !uniform_float_constants_ : !var_main_registers_) {
    return const_float4_0_;
  }
  // Computed before id_vector_temp_ is filled, since relative addressing overwrites that list.
  spv::Id index =
      GetStorageAddressingIndex(operand.storage_addressing, operand.storage_index,
                                is_float_constant);
  EnsureBuildPointAvailable();
  if (is_float_constant) {
    // The chain first selects member 0 of the uniform block, then the constant inside it.
    id_vector_temp_ = {const_int_0_, index};
    return b.createLoad(
        b.createAccessChain(spv::StorageClassUniform, uniform_float_constants_, id_vector_temp_),
        spv::NoPrecision);
  }
  id_vector_temp_ = {index};
  return b.createLoad(
      b.createAccessChain(spv::StorageClassFunction, var_main_registers_, id_vector_temp_),
      spv::NoPrecision);
}

// The set bits of components name the positions wanted, and the result is packed: 0b1010 gives a
// two-component vector with the sources of y and w, a single bit gives a scalar. An empty mask
// gives NoResult, which ApplyOperandModifiers passes through.
spv::Id SpirvShaderTranslator::GetUnmodifiedOperandComponents(
    spv::Id operand_storage, const InstructionOperand& original_operand,
    std::uint32_t components) {
  if (!components) {
    return spv::NoResult;
  }
  if (components == 0b1111 && original_operand.component_count == 4 &&
      original_operand.IsStandardSwizzle()) {
    return operand_storage;
  }
  EnsureBuildPointAvailable();
  // Positions at or past component_count repeat the last component, so a one-component operand
  // supplies the same value everywhere. A count of 0 is treated as 1.
  auto swizzle = [&original_operand](std::uint32_t i) {
    std::uint32_t count = original_operand.component_count ? original_operand.component_count : 1;
    return std::uint32_t(original_operand.components[i < count ? i : count - 1]);
  };
  if (std::popcount(components) == 1) {
    return builder_->createCompositeExtract(operand_storage, type_float_,
                                            swizzle(std::uint32_t(std::countr_zero(components))));
  }
  uint_vector_temp_.clear();
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (components & (1u << i)) {
      uint_vector_temp_.push_back(swizzle(i));
    }
  }
  return builder_->createRvalueSwizzle(spv::NoPrecision,
                                       type_float_vectors_[uint_vector_temp_.size() - 1],
                                       operand_storage, uint_vector_temp_);
}

// Absolute value comes before negation, so an operand with both becomes -|x|; the other order
// would lose the sign.
spv::Id SpirvShaderTranslator::ApplyOperandModifiers(spv::Id operand_value,
                                                     const InstructionOperand& original_operand,
                                                     bool invert_negate, bool force_absolute) {
  if (operand_value == spv::NoResult) {
    return operand_value;
  }
  SpirvBuilder& b = *builder_;
  spv::Id type = b.getTypeId(operand_value);
  if (type == spv::NoType) {
    return operand_value;
  }
  if (force_absolute || original_operand.is_absolute_value) {
    EnsureBuildPointAvailable();
    operand_value = b.createUnaryBuiltinCall(type, ext_inst_glsl_std_450_, GLSLstd450FAbs,
                                             operand_value);
  }
  // The comparison acts as an exclusive or: with invert_negate a negated operand comes out plain
  // and a plain one negated, and no pair of negations that cancel is ever emitted.
  if (original_operand.is_negated != invert_negate) {
    EnsureBuildPointAvailable();
    operand_value = b.createNoContractionUnaryOp(spv::OpFNegate, type, operand_value);
  }
  return operand_value;
}

// Gives the operand's first two components as separate scalars with the modifiers applied. A
// one-component operand supplies both from its only component.
void SpirvShaderTranslator::GetOperandScalarXY(spv::Id operand_storage,
                                               const InstructionOperand& original_operand,
                                               spv::Id& a_out, spv::Id& b_out,
                                               bool invert_negate, bool force_absolute) {
  EnsureBuildPointAvailable();
  std::uint32_t count = original_operand.component_count ? original_operand.component_count : 1;
  std::uint32_t swizzle_0 = std::uint32_t(original_operand.components[0]);
  std::uint32_t swizzle_1 = std::uint32_t(original_operand.components[count > 1 ? 1 : 0]);
  a_out = ApplyOperandModifiers(
      builder_->createCompositeExtract(operand_storage, type_float_, swizzle_0), original_operand,
      invert_negate, force_absolute);
  // The same source component gives the same id for both outputs, without a second extract.
  if (swizzle_0 == swizzle_1) {
    b_out = a_out;
  } else {
    b_out = ApplyOperandModifiers(
        builder_->createCompositeExtract(operand_storage, type_float_, swizzle_1),
        original_operand, invert_negate, force_absolute);
  }
}

// The value must already have its modifiers applied, because the early return relies on that: |x|
// without negation is already absolute. A value of the form -|x| still needs the instruction.
spv::Id SpirvShaderTranslator::GetAbsoluteOperand(spv::Id operand_storage,
                                                   const InstructionOperand& original_operand) {
  if (original_operand.is_absolute_value && !original_operand.is_negated) {
    return operand_storage;
  }
  EnsureBuildPointAvailable();
  return builder_->createUnaryBuiltinCall(builder_->getTypeId(operand_storage),
                                          ext_inst_glsl_std_450_, GLSLstd450FAbs,
                                          operand_storage);
}

// Constants are widened into a composite constant, which adds no instruction to the current block;
// other scalars are smeared there. The specialization flag is passed on, since a composite with
// such a constituent must itself be a specialization constant.
spv::Id SpirvShaderTranslator::SpirvSmearScalarResultOrConstant(spv::Id scalar,
                                                                spv::Id vector_type) {
  SpirvBuilder& b = *builder_;
  bool is_constant = b.isConstant(scalar);
  bool is_spec_constant = b.isSpecConstant(scalar);
  if (!is_constant && !is_spec_constant) {
    return b.smearScalar(spv::NoPrecision, scalar, vector_type);
  }
  if (!b.isVectorType(vector_type)) {
    return scalar;
  }
  std::vector<spv::Id> constituents(std::size_t(b.getNumTypeComponents(vector_type)), scalar);
  return b.makeCompositeConstant(vector_type, constituents, is_spec_constant);
}

// Finds the target variable, sorts the written components into constants 0 or 1 and components of
// value, then builds the full vector with as few instructions as the case allows. value may be
// NoResult, a scalar used for each non-constant component, or a vector that holds just the used
// source components.
void SpirvShaderTranslator::StoreResult(const InstructionResult& result, spv::Id value,
                                        bool can_store_memexport_address) {
  std::uint32_t used_write_mask = result.GetUsedWriteMask();
  if (!used_write_mask) {
    return;
  }
  SpirvBuilder& b = *builder_;
  EnsureBuildPointAvailable();
  bool saturate = result.is_clamped;

  spv::Id target_pointer = spv::NoResult;
  switch (result.storage_target) {
    case ResultTarget::kRegister:
      if (var_main_registers_) {
        id_vector_temp_ = {GetStorageAddressingIndex(result.storage_addressing,
                                                     result.storage_index, false)};
        target_pointer =
            b.createAccessChain(spv::StorageClassFunction, var_main_registers_, id_vector_temp_);
      }
      break;
    case ResultTarget::kInterpolator:
      if (result.storage_index < output_interpolators_.size()) {
        target_pointer = output_interpolators_[result.storage_index];
      }
      break;
    case ResultTarget::kPosition:
      if (output_per_vertex_) {
        id_vector_temp_ = {const_int_0_};
        target_pointer =
            b.createAccessChain(spv::StorageClassOutput, output_per_vertex_, id_vector_temp_);
      }
      break;
    case ResultTarget::kPointSizeEdgeFlagKillVertex:
      target_pointer = var_main_point_size_edge_flag_kill_vertex_;
      break;
    case ResultTarget::kExportAddress:
      // The address is kept only if the caller permits it and the shader writes export data
      // somewhere; otherwise the write is dropped.
      if (can_store_memexport_address && current_shader().memexport_eM_written()) {
        target_pointer = var_main_memexport_address_;
      }
      break;
    case ResultTarget::kExportData:
      if (result.storage_index < var_main_memexport_data_.size() &&
          var_main_memexport_data_[result.storage_index]) {
        target_pointer = var_main_memexport_data_[result.storage_index];
        // Records at run time that the register was written; index 2 sets the bit of value 4.
        // ExportToMemory stores only registers whose bit is set, so a write in a branch that was
        // not taken exports nothing.
        b.createStore(
            b.createBinOp(spv::OpBitwiseOr, type_uint_,
                          b.createLoad(var_main_memexport_data_written_, spv::NoPrecision),
                          b.makeUintConstant(1u << result.storage_index)),
            var_main_memexport_data_written_);
      }
      break;
    case ResultTarget::kColor:
      if (edram_fragment_shader_interlock_) {
        // The back end writes only targets written at run time.
        if (var_main_fsi_color_written_ && result.storage_index < 32) {
          b.createStore(
              b.createBinOp(spv::OpBitwiseOr, type_uint_,
                            b.createLoad(var_main_fsi_color_written_, spv::NoPrecision),
                            b.makeUintConstant(1u << result.storage_index)),
              var_main_fsi_color_written_);
        }
        if (result.storage_index < var_main_fragment_data_.size()) {
          target_pointer = var_main_fragment_data_[result.storage_index];
        }
      } else if (result.storage_index < output_fragment_data_.size()) {
        target_pointer = output_fragment_data_[result.storage_index];
      }
      break;
    case ResultTarget::kDepth:
      target_pointer =
          edram_fragment_shader_interlock_ ? var_main_fragment_depth_ : output_fragment_depth_;
      // Depth is clamped to 0 to 1 whether or not the instruction asks for it.
      saturate = true;
      break;
    default:
      break;
  }
  // The target does not exist in this translation, so the result is discarded.
  if (target_pointer == spv::NoResult) {
    return;
  }

  std::uint32_t constant_values;
  std::uint32_t constant_mask = result.GetUsedConstantComponents(constant_values);
  // Without a value each written component becomes a constant: 1 where the swizzle says so, 0
  // everywhere else, including components that name a source.
  if (value == spv::NoResult) {
    constant_mask = used_write_mask;
    constant_values = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
      if (result.components[i] == SwizzleSource::k1) {
        constant_values |= 1u << i;
      }
    }
    constant_values &= used_write_mask;
  }
  std::uint32_t non_constant_mask = used_write_mask & ~constant_mask;

  std::uint32_t value_count = value != spv::NoResult ? std::uint32_t(b.getNumComponents(value))
                                                     : 0;
  // Only computed components need the clamp, as the constants are 0 or 1 already. NClamp is used
  // because it turns NaN into 0, while FClamp leaves that case undefined.
  if (non_constant_mask && saturate) {
    spv::Id type = type_float_vectors_[value_count - 1];
    value = b.createTriBuiltinCall(type, ext_inst_glsl_std_450_, GLSLstd450NClamp, value,
                                   const_float_vectors_0_[value_count - 1],
                                   const_float_vectors_1_[value_count - 1]);
  }

  // Positions of the used source components in the value.
  std::uint32_t used_components = result.GetUsedResultComponents();
  // The value is packed in source order, so a source component's position is the number of used
  // ones before it. If x and y are written from w and x, the used sources x and w sit at positions
  // 0 and 1, and value_positions begins 1, 0.
  std::uint32_t value_positions[4] = {};
  {
    std::uint32_t source_positions[4] = {};
    std::uint32_t next = 0;
    for (std::uint32_t s = 0; s < 4; ++s) {
      if (used_components & (1u << s)) {
        source_positions[s] = value_count > 1 ? std::min(next++, value_count - 1) : 0;
      }
    }
    for (std::uint32_t j = 0; j < 4; ++j) {
      if (non_constant_mask & (1u << j)) {
        value_positions[j] =
            value_count > 1 ? source_positions[std::uint32_t(result.components[j])] : 0;
      }
    }
  }

  spv::Id target_type = b.getContainedTypeId(b.getTypeId(target_pointer));
  std::uint32_t target_count = std::uint32_t(b.getNumTypeComponents(target_type));
  std::uint32_t target_all = (1u << target_count) - 1;
  spv::Id stored;
  // A partial write must keep the other components, so the old vector is loaded and merged. Write
  // mask bits beyond the width of a vector target also lead here and are ignored by the loops,
  // which stop at target_count.
  if (used_write_mask != target_all) {
    stored = b.createLoad(target_pointer, spv::NoPrecision);
    if (constant_mask) {
      std::vector<spv::IdImmediate> operands = {{true, stored}, {true, const_float2_0_1_}};
      for (std::uint32_t i = 0; i < target_count; ++i) {
        // Indices from target_count on select from the (0, 1) vector: for four components 4 gives
        // 0.0 and 5 gives 1.0, while i keeps the old component.
        operands.push_back({false, (constant_mask & (1u << i))
                                       ? target_count + ((constant_values >> i) & 1)
                                       : i});
      }
      stored = b.createOp(spv::OpVectorShuffle, target_type, operands);
    }
    // Merged after the constants into the same vector. The two masks do not overlap, so neither
    // step undoes the other.
    if (non_constant_mask) {
      if (value_count > 1) {
        std::vector<spv::IdImmediate> operands = {{true, stored}, {true, value}};
        for (std::uint32_t i = 0; i < target_count; ++i) {
          operands.push_back(
              {false, (non_constant_mask & (1u << i)) ? target_count + value_positions[i] : i});
        }
        stored = b.createOp(spv::OpVectorShuffle, target_type, operands);
      } else {
        for (std::uint32_t i = 0; i < target_count; ++i) {
          if (non_constant_mask & (1u << i)) {
            stored = b.createCompositeInsert(value, stored, target_type, i);
          }
        }
      }
    }
  } else if (!constant_mask) {
    if (target_count == 1) {
      stored = value_count > 1 ? b.createCompositeExtract(value, type_float_, value_positions[0])
                               : value;
    } else if (value_count == 1) {
      stored = SpirvSmearScalarResultOrConstant(value, target_type);
    } else {
      // A vector already in target order is stored directly; otherwise a shuffle reorders or
      // repeats its components.
      bool identity = value_count == target_count;
      for (std::uint32_t i = 0; identity && i < target_count; ++i) {
        identity = value_positions[i] == i;
      }
      if (identity) {
        stored = value;
      } else {
        uint_vector_temp_.assign(value_positions, value_positions + target_count);
        std::vector<spv::IdImmediate> operands = {{true, value}, {true, value}};
        for (std::uint32_t i = 0; i < target_count; ++i) {
          operands.push_back({false, value_positions[i]});
        }
        stored = b.createOp(spv::OpVectorShuffle, target_type, operands);
      }
    }
  } else if (!non_constant_mask) {
    if (target_count == 1) {
      stored = (constant_values & 1) ? const_float_1_ : const_float_0_;
    } else {
      id_vector_temp_.clear();
      for (std::uint32_t i = 0; i < target_count; ++i) {
        id_vector_temp_.push_back(((constant_values >> i) & 1) ? const_float_1_ : const_float_0_);
      }
      // With nothing computed the whole result is a composite constant, and neither the old vector
      // nor value is needed.
      stored = b.makeCompositeConstant(target_type, id_vector_temp_);
    }
  } else if (value_count == 1) {
    id_vector_temp_.clear();
    for (std::uint32_t i = 0; i < target_count; ++i) {
      id_vector_temp_.push_back((constant_mask & (1u << i))
                                    ? (((constant_values >> i) & 1) ? const_float_1_
                                                                    : const_float_0_)
                                    : value);
    }
    stored = b.createCompositeConstruct(target_type, id_vector_temp_);
  } else {
    // Here the constants start at value_count, because the first operand is the value and not the
    // target. A two-component value written as (x, y, 0, 1) uses the indices 0, 1, 2 and 3.
    std::vector<spv::IdImmediate> operands = {{true, value}, {true, const_float2_0_1_}};
    for (std::uint32_t i = 0; i < target_count; ++i) {
      operands.push_back({false, (constant_mask & (1u << i))
                                     ? value_count + ((constant_values >> i) & 1)
                                     : value_positions[i]});
    }
    stored = b.createOp(spv::OpVectorShuffle, target_type, operands);
  }

  // Applies only when the size itself is written; a write to the other components leaves the
  // stored size alone.
  if (result.storage_target == ResultTarget::kPointSizeEdgeFlagKillVertex &&
      (used_write_mask & 1)) {
    // As integers, non-negative sizes compare as floats do and any size
    // with the sign bit set rises to the minimum.
    spv::Id size = b.createUnaryOp(spv::OpBitcast, type_int_,
                                   b.createCompositeExtract(stored, type_float_, 0));
    spv::Id size_min = b.createUnaryOp(
        spv::OpBitcast, type_int_,
        LoadSystemConstant(kSystemConstantPointVertexDiameterMin, type_float_));
    spv::Id size_max = b.createUnaryOp(
        spv::OpBitcast, type_int_,
        LoadSystemConstant(kSystemConstantPointVertexDiameterMax, type_float_));
    size = b.createBinBuiltinCall(type_int_, ext_inst_glsl_std_450_, GLSLstd450SMax, size,
                                  size_min);
    // The maximum is applied last, so it wins over the minimum. A positive NaN or infinity has
    // larger integer bits than any finite size and ends at a finite maximum.
    size = b.createBinBuiltinCall(type_int_, ext_inst_glsl_std_450_, GLSLstd450SMin, size,
                                  size_max);
    stored = b.createCompositeInsert(b.createUnaryOp(spv::OpBitcast, type_float_, size), stored,
                                     target_type, 0);
  }
  b.createStore(stored, target_pointer);
}

// Keeps one branch open across consecutive instructions with the same predicate condition. A
// non-null cf_instruction_predicate_merge_ means such a branch is open, and
// cf_instruction_predicate_condition_ is its condition. An instruction without a predicate closes
// it.
void SpirvShaderTranslator::UpdateInstructionPredication(bool predicated, bool condition) {
  if (!predicated) {
    CloseInstructionPredication();
    return;
  }
  if (cf_instruction_predicate_merge_) {
    if (cf_instruction_predicate_condition_ == condition) {
      return;
    }
    CloseInstructionPredication();
  }
  // The enclosing exec already branches on the predicate with the same condition, and the
  // predicate has not been written since, so a second test would have the same outcome. Once it
  // has been written, the branch is needed again.
  if (cf_exec_conditional_merge_ && cf_exec_bool_constant_or_predicate_ == UINT32_MAX &&
      cf_exec_condition_ == condition && !cf_exec_predicate_written_) {
    return;
  }
  SpirvBuilder& b = *builder_;
  cf_instruction_predicate_condition_ = condition;
  EnsureBuildPointAvailable();
  spv::Id predicate = b.createLoad(var_main_predicate_, spv::NoPrecision);
  spv::Block& body = b.makeNewBlock();
  // The merge block is created now because the merge instruction and the branch need its id, but
  // it is not made the build point yet; the pointer is kept so that the selection can be closed
  // later.
  cf_instruction_predicate_merge_ = new spv::Block(b.getUniqueId(), *function_main_);
  // SPIR-V requires the merge instruction directly before the branch. For a false condition the
  // two targets are exchanged, so the predicate needs no negation.
  b.createSelectionMerge(cf_instruction_predicate_merge_, spv::SelectionControlMaskNone);
  b.createConditionalBranch(predicate, condition ? &body : cf_instruction_predicate_merge_,
                            condition ? cf_instruction_predicate_merge_ : &body);
  b.setBuildPoint(&body);
}

}  // namespace qel::graphics
