// The vector and scalar ALU: the guest's arithmetic rules (zero times
// anything is +0, NaN choices of max and min), cube-map coordinates,
// predicate pushes and sets, pixel kills and the address register.

#include <bit>
#include <cstdint>
#include <limits>

#include <glslang/SPIRV/GLSL.std.450.h>

#include "graphics/spirv/shader_translator.h"

namespace qel::graphics {

namespace {
// Besides counting components, this locates them: operands and results hold only the components in
// their mask, packed in x, y, z, w order, so component i sits at Count(mask & ((1u << i) - 1)).
// With mask 0b1011, w is at Count(0b0011) = 2.
std::uint32_t Count(std::uint32_t mask) { return std::uint32_t(std::popcount(mask)); }
}  // namespace

// Translates one instruction that pairs a vector and a scalar operation. Each half returns the id
// of its value and reports through its bool whether it wrote the predicate; the register writes
// are left to StoreResult here. NoResult from a half means it has no new value to offer.
void SpirvShaderTranslator::ProcessAluInstruction(
    const ParsedAluInstruction& instr, std::uint8_t memexport_eM_potentially_written_before) {
  if (instr.IsNop()) {
    return;
  }
  SpirvBuilder& b = *builder_;
  UpdateInstructionPredication(instr.is_predicated, instr.predicate_condition);

  // Both halves load their operands before either result is stored. If the vector half writes r0
  // and the scalar half reads r0, the scalar half therefore sees the old r0. Moving the first
  // StoreResult up between the two calls would break that.
  bool predicate_written_vector;
  spv::Id vector_value = ProcessVectorAluOperation(
      instr, memexport_eM_potentially_written_before, predicate_written_vector);
  bool predicate_written_scalar;
  spv::Id scalar_value = ProcessScalarAluOperation(
      instr, memexport_eM_potentially_written_before, predicate_written_scalar);
  // Every new scalar value is remembered, even when its write mask is empty, because the
  // kAddsPrev, kSubsPrev, kMulsPrev and kMulsPrev2 cases of later instructions load it from this
  // variable. The build point is checked again since the operations above may have ended the
  // current block, and a store needs an open one.
  if (scalar_value != spv::NoResult) {
    EnsureBuildPointAvailable();
    b.createStore(scalar_value, var_main_previous_scalar_);
  } else if (instr.scalar_result.GetUsedWriteMask()) {
    // The scalar half keeps the previous result.
    EnsureBuildPointAvailable();
    scalar_value = b.createLoad(var_main_previous_scalar_, spv::NoPrecision);
  }

  StoreResult(instr.vector_and_constant_result, vector_value,
              instr.GetMemExportStreamConstant() != UINT32_MAX);
  StoreResult(instr.scalar_result, scalar_value, false);

  // Runs after both stores, so the results are still written under the predicate state the
  // instruction began with. Closing the predicated block then keeps the next instruction from
  // continuing inside a condition that was evaluated on the old predicate value.
  if (predicate_written_vector || predicate_written_scalar) {
    MarkPredicateWritten();
    CloseInstructionPredication();
  }
}

// Emits the scalar half and returns one float id. NoResult comes back for kRetainPrev, where the
// caller falls back on the remembered value, and for an unknown opcode. predicate_written starts
// as false and becomes true only through set_predicate; the memexport mask is merely handed on to
// KillPixel.
spv::Id SpirvShaderTranslator::ProcessScalarAluOperation(
    const ParsedAluInstruction& instr, std::uint8_t memexport_eM_potentially_written_before,
    bool& predicate_written) {
  predicate_written = false;
  SpirvBuilder& b = *builder_;
  // Only the kMulsc, kAddsc and kSubsc cases read the second slot; the other cases take everything
  // from operand 0, including those that need two components of it. The limit of 2 keeps the loop
  // inside this array.
  spv::Id storage[2] = {};
  std::uint32_t operand_count = std::min(instr.scalar_operand_count, 2u);
  for (std::uint32_t i = 0; i < operand_count; ++i) {
    storage[i] = LoadOperandStorage(instr.scalar_operands[i]);
  }
  EnsureBuildPointAvailable();
  const InstructionOperand* op = instr.scalar_operands;

  auto glsl1 = [&](GLSLstd450 inst, spv::Id a) {
    return b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, inst, a);
  };
  // NoContraction forbids the driver to fuse a multiplication and an addition into one operation
  // with a single rounding. Without it the same guest arithmetic could give slightly different
  // results in different shaders, for instance in two passes that must agree on a position.
  auto bin = [&](spv::Op op_code, spv::Id x, spv::Id y) {
    return b.createNoContractionBinOp(op_code, type_float_, x, y);
  };
  // The choice of opcode decides what NaN does. The FOrd comparisons are false when either side is
  // NaN, while FUnordNotEqual is true, so a "not equal" test passes for NaN and the other tests
  // fail.
  auto compare = [&](spv::Op op_code, spv::Id x, spv::Id y) {
    return b.createBinOp(op_code, type_bool_, x, y);
  };
  auto select = [&](spv::Id condition, spv::Id if_true, spv::Id if_false) {
    return b.createTriOp(spv::OpSelect, type_float_, condition, if_true, if_false);
  };
  // The first component of operand 0.
  auto read_a = [&]() { return GetOperandComponents(storage[0], op[0], 0b0001); };
  auto previous = [&]() { return b.createLoad(var_main_previous_scalar_, spv::NoPrecision); };
  const spv::Id flt_max = b.makeFloatConstant(std::bit_cast<float>(0x7F7FFFFFu));
  const spv::Id neg_flt_max = b.makeFloatConstant(std::bit_cast<float>(0xFF7FFFFFu));
  const spv::Id pos_inf = b.makeFloatConstant(std::numeric_limits<float>::infinity());
  const spv::Id neg_inf = b.makeFloatConstant(-std::numeric_limits<float>::infinity());
  // Infinities become the largest finite values of their sign.
  auto clamp_infinities = [&](spv::Id r) {
    r = select(compare(spv::OpFOrdEqual, r, neg_inf), neg_flt_max, r);
    return select(compare(spv::OpFOrdEqual, r, pos_inf), flt_max, r);
  };
  // Infinities become zeros of their sign.
  auto flush_infinities = [&](spv::Id r) {
    // The test for negative infinity is taken first but applied last, on the integer bits, because
    // the result has to be -0 and not +0. Pattern 0x80000000 is a float with only the sign bit
    // set. So +infinity becomes +0, -infinity becomes -0, and other values, NaN included, pass
    // through with their bits intact.
    spv::Id is_neg_inf = compare(spv::OpFOrdEqual, r, neg_inf);
    r = select(compare(spv::OpFOrdEqual, r, pos_inf), const_float_0_, r);
    spv::Id bits = b.createUnaryOp(spv::OpBitcast, type_uint_, r);
    bits = b.createTriOp(spv::OpSelect, type_uint_, is_neg_inf, b.makeUintConstant(0x80000000u),
                         bits);
    return b.createUnaryOp(spv::OpBitcast, type_float_, bits);
  };
  // When the comparison fails the second operand is chosen, so a NaN on either side gives c:
  // max(NaN, 2) is 2 but max(2, NaN) is NaN. This is why a plain comparison and select is used
  // instead of NMax or NMin, which would prefer the number. Equal ids mean one component read
  // twice, which needs no comparison.
  auto max_or_min = [&](spv::Op op_code, spv::Id a, spv::Id c) {
    return a == c ? a : select(compare(op_code, a, c), a, c);
  };
  // Stores the predicate and raises the flag that makes the caller close the predicated block. A
  // case that wrote var_main_predicate_ directly without raising the flag would leave later
  // instructions under the stale condition.
  auto set_predicate = [&](spv::Id condition) {
    b.createStore(condition, var_main_predicate_);
    predicate_written = true;
  };

  using Op = ucode::AluScalarOpcode;
  switch (instr.scalar_opcode) {
    case Op::kAdds:
    case Op::kSubs:
    case Op::kMuls:
    case Op::kMaxs:
    case Op::kMins:
    case Op::kMaxAs:
    case Op::kMaxAsf: {
      spv::Id a, c;
      GetOperandScalarXY(storage[0], op[0], a, c, false, false);
      switch (instr.scalar_opcode) {
        case Op::kAdds:
          return bin(spv::OpFAdd, a, c);
        case Op::kSubs:
          return bin(spv::OpFSub, a, c);
        case Op::kMuls: {
          spv::Id product = bin(spv::OpFMul, a, c);
          // This compares SPIR-V ids, not run-time values: equal ids mean the operand is
          // multiplied by itself. A square of zero is +0 whatever the sign of the zero, and it
          // cannot pair zero with infinity or NaN, so the correction can be left out.
          if (a == c) {
            return product;
          }
          return ZeroIfAnyOperandIsZero(product, GetAbsoluteOperand(a, op[0]),
                                        GetAbsoluteOperand(c, op[0]));
        }
        case Op::kMins:
          return max_or_min(spv::OpFOrdLessThan, a, c);
        case Op::kMaxAs:
        case Op::kMaxAsf: {
          // kMaxAs rounds to the nearest integer by adding 0.5 before the floor, while kMaxAsf
          // only floors: 2.5 gives 3 for the first and 2 for the second. Both then go on to return
          // the ordinary maximum of the two components, so the address is a side effect.
          spv::Id x = instr.scalar_opcode == Op::kMaxAs
                          ? bin(spv::OpFAdd, a, b.makeFloatConstant(0.5f))
                          : a;
          // The clamp has to come before the conversion, as converting a float that does not fit
          // the integer type is undefined in SPIR-V. 300.0 ends up as 255 and -1000.0 as -256.
          // NClamp takes the non-NaN side of its inner maximum, so a NaN gives -256.
          spv::Id clamped = b.createTriBuiltinCall(
              type_float_, ext_inst_glsl_std_450_, GLSLstd450NClamp, glsl1(GLSLstd450Floor, x),
              b.makeFloatConstant(-256.0f), b.makeFloatConstant(255.0f));
          b.createStore(b.createUnaryOp(spv::OpConvertFToS, type_int_, clamped),
                        var_main_address_register_);
          return max_or_min(spv::OpFOrdGreaterThanEqual, a, c);
        }
        default:
          return max_or_min(spv::OpFOrdGreaterThanEqual, a, c);
      }
    }

    case Op::kAddsPrev:
    case Op::kSubsPrev:
    case Op::kMulsPrev: {
      spv::Id ps = previous();
      spv::Id a = read_a();
      if (instr.scalar_opcode == Op::kAddsPrev) {
        return bin(spv::OpFAdd, a, ps);
      }
      if (instr.scalar_opcode == Op::kSubsPrev) {
        return bin(spv::OpFSub, a, ps);
      }
      // The previous scalar is a loaded variable with no operand modifiers, so its absolute value
      // is taken directly, while GetAbsoluteOperand is given the operand to work from its
      // modifiers. Nothing shows at translation time whether the two factors are equal, so the
      // zero correction is applied in every case.
      return ZeroIfAnyOperandIsZero(bin(spv::OpFMul, a, ps), GetAbsoluteOperand(a, op[0]),
                                    glsl1(GLSLstd450FAbs, ps));
    }

    // Multiplies component a by the previous scalar only if the previous scalar and the second
    // component b are finite, the previous scalar is not the negative maximum, and b is above
    // zero; otherwise the result is the negative maximum. With ps = 3, a = 5 and b = 2 the result
    // is 15; with b = -1 it is -FLT_MAX.
    case Op::kMulsPrev2: {
      spv::Id ps = previous();
      spv::Id ps_abs = glsl1(GLSLstd450FAbs, ps);
      spv::Id condition =
          compare(spv::OpFUnordNotEqual, ps, neg_flt_max);
      // Testing -|ps| >= -FLT_MAX rejects both infinities and NaN in one comparison: an infinity
      // gives -infinity, which is smaller, and NaN fails every ordered comparison. This matters
      // for NaN, which passes the unordered test before it.
      condition = b.createBinOp(
          spv::OpLogicalAnd, type_bool_, condition,
          compare(spv::OpFOrdGreaterThanEqual,
                  b.createNoContractionUnaryOp(spv::OpFNegate, type_float_, ps_abs), neg_flt_max));
      // An operand with a single component supplies it as both a and b. Otherwise b is the second
      // swizzle entry. The swizzle indexes the loaded storage directly here, so the modifiers have
      // to be applied by hand after the extraction.
      std::uint32_t count = op[0].component_count ? op[0].component_count : 1;
      std::uint32_t swizzle_b = std::uint32_t(op[0].components[count > 1 ? 1 : 0]);
      spv::Id b_value = ApplyOperandModifiers(
          b.createCompositeExtract(storage[0], type_float_, swizzle_b), op[0]);
      spv::Id b_neg_abs;
      // Reuses what the operand modifiers have already done. With both absolute value and
      // negation, b_value is -|b| as it stands; with absolute value alone it needs only the
      // negation; in the other cases the absolute value is taken first.
      if (op[0].is_absolute_value && op[0].is_negated) {
        b_neg_abs = b_value;
      } else {
        b_neg_abs = b.createNoContractionUnaryOp(
            spv::OpFNegate, type_float_,
            op[0].is_absolute_value ? b_value : glsl1(GLSLstd450FAbs, b_value));
      }
      condition = b.createBinOp(spv::OpLogicalAnd, type_bool_, condition,
                                compare(spv::OpFOrdGreaterThanEqual, b_neg_abs, neg_flt_max));
      condition = b.createBinOp(spv::OpLogicalAnd, type_bool_, condition,
                                compare(spv::OpFOrdGreaterThan, b_value, const_float_0_));
      SpirvBuilder::IfBuilder multiply_if(condition, spv::SelectionControlMaskNone, b);
      spv::Id a = std::uint32_t(op[0].components[0]) == swizzle_b
                      ? b_value
                      : ApplyOperandModifiers(
                            b.createCompositeExtract(storage[0], type_float_,
                                                     std::uint32_t(op[0].components[0])),
                            op[0]);
      // Emitted inside the conditional block, after which makeEndIf opens the merge block. The phi
      // must be created right after that, since SPIR-V allows phis only at the start of a block;
      // it takes the product from the branch and the negative maximum from the path around it.
      spv::Id product = ZeroIfAnyOperandIsZero(bin(spv::OpFMul, a, ps),
                                               GetAbsoluteOperand(a, op[0]), ps_abs);
      multiply_if.makeEndIf(true);
      return multiply_if.createMergePhi(product, neg_flt_max);
    }

    case Op::kSeqs:
    case Op::kSgts:
    case Op::kSges:
    case Op::kSnes: {
      spv::Op op_code = instr.scalar_opcode == Op::kSeqs   ? spv::OpFOrdEqual
                        : instr.scalar_opcode == Op::kSgts ? spv::OpFOrdGreaterThan
                        : instr.scalar_opcode == Op::kSges ? spv::OpFOrdGreaterThanEqual
                                                           : spv::OpFUnordNotEqual;
      return select(compare(op_code, read_a(), const_float_0_), const_float_1_, const_float_0_);
    }

    case Op::kFrcs:
      return glsl1(GLSLstd450Fract, read_a());
    case Op::kTruncs:
      return glsl1(GLSLstd450Trunc, read_a());
    case Op::kFloors:
      return glsl1(GLSLstd450Floor, read_a());
    case Op::kExp:
      return glsl1(GLSLstd450Exp2, read_a());
    case Op::kLogc: {
      spv::Id l = glsl1(GLSLstd450Log2, read_a());
      // Only an infinitely negative logarithm is replaced, by the most negative finite value. That
      // keeps a later multiplication or addition from spreading an infinity. kLog below returns
      // the logarithm unchanged.
      return select(compare(spv::OpFOrdEqual, l, neg_inf), neg_flt_max, l);
    }
    case Op::kLog:
      return glsl1(GLSLstd450Log2, read_a());
    case Op::kRcpc:
      // The three reciprocal forms differ only in how an infinite quotient is treated: kRcpc gives
      // the largest finite value of that sign, kRcpf gives a zero of that sign, and kRcp keeps the
      // infinity. The three reciprocal square roots below follow the same pattern.
      return clamp_infinities(bin(spv::OpFDiv, const_float_1_, read_a()));
    case Op::kRcpf:
      return flush_infinities(bin(spv::OpFDiv, const_float_1_, read_a()));
    case Op::kRcp:
      return bin(spv::OpFDiv, const_float_1_, read_a());
    case Op::kRsqc:
      return clamp_infinities(glsl1(GLSLstd450InverseSqrt, read_a()));
    case Op::kRsqf:
      return flush_infinities(glsl1(GLSLstd450InverseSqrt, read_a()));
    case Op::kRsq:
      return glsl1(GLSLstd450InverseSqrt, read_a());
    case Op::kSqrt:
      return glsl1(GLSLstd450Sqrt, read_a());
    case Op::kSin:
      return glsl1(GLSLstd450Sin, read_a());
    case Op::kCos:
      return glsl1(GLSLstd450Cos, read_a());

    case Op::kSetpEq:
    case Op::kSetpNe:
    case Op::kSetpGt:
    case Op::kSetpGe: {
      spv::Op op_code = instr.scalar_opcode == Op::kSetpEq   ? spv::OpFOrdEqual
                        : instr.scalar_opcode == Op::kSetpNe ? spv::OpFUnordNotEqual
                        : instr.scalar_opcode == Op::kSetpGt ? spv::OpFOrdGreaterThan
                                                             : spv::OpFOrdGreaterThanEqual;
      // The returned value works as a depth counter in which 0 means the predicate is true. A
      // failed test returns 1, which kSetpPop later lowers to 0, turning the predicate back on.
      spv::Id holds = compare(op_code, read_a(), const_float_0_);
      set_predicate(holds);
      return select(holds, const_float_0_, const_float_1_);
    }
    // Flips the innermost level of the counter: 1 becomes 0 with the predicate true, and 0 becomes
    // 1 with the predicate false. Any other value, such as 3, is returned unchanged with the
    // predicate false, since an outer level is still disabled.
    case Op::kSetpInv: {
      spv::Id a = read_a();
      spv::Id holds = compare(spv::OpFOrdEqual, a, const_float_1_);
      set_predicate(holds);
      return select(holds, const_float_0_,
                    select(compare(spv::OpFOrdEqual, a, const_float_0_), const_float_1_, a));
    }
    case Op::kSetpPop: {
      // Leaves one level: an input of 3 gives 2 with the predicate false, and 1 gives 0 with it
      // true. Results below zero are returned as 0, so popping at depth 0 does not make the
      // counter negative. NaN fails the ordered comparison and leaves the predicate false.
      spv::Id t = bin(spv::OpFSub, read_a(), const_float_1_);
      spv::Id holds = compare(spv::OpFOrdLessThanEqual, t, const_float_0_);
      set_predicate(holds);
      return select(holds, const_float_0_, t);
    }
    case Op::kSetpClr:
      // The largest finite float as a counter keeps the predicate off through later pops:
      // subtracting 1 from it rounds back to the same value, so it does not count down to 0.
      set_predicate(b.makeBoolConstant(false));
      return flt_max;
    // Recomputes the predicate from a saved counter without changing its depth: 0 turns the
    // predicate on, and any other value turns it off and is returned as it was.
    case Op::kSetpRstr: {
      spv::Id a = read_a();
      spv::Id holds = compare(spv::OpFOrdEqual, a, const_float_0_);
      set_predicate(holds);
      return select(holds, const_float_0_, a);
    }

    case Op::kKillsEq:
    case Op::kKillsGt:
    case Op::kKillsGe:
    case Op::kKillsNe:
    case Op::kKillsOne: {
      spv::Op op_code = instr.scalar_opcode == Op::kKillsEq   ? spv::OpFOrdEqual
                        : instr.scalar_opcode == Op::kKillsGt ? spv::OpFOrdGreaterThan
                        : instr.scalar_opcode == Op::kKillsGe ? spv::OpFOrdGreaterThanEqual
                        : instr.scalar_opcode == Op::kKillsNe ? spv::OpFUnordNotEqual
                                                              : spv::OpFOrdEqual;
      // kKillsOne is an equality test against 1, while the other four compare with 0. Whatever the
      // outcome, the scalar result is 0, and it becomes the new previous scalar.
      spv::Id reference =
          instr.scalar_opcode == Op::kKillsOne ? const_float_1_ : const_float_0_;
      KillPixel(compare(op_code, read_a(), reference), memexport_eM_potentially_written_before);
      return const_float_0_;
    }

    case Op::kMulsc0:
    case Op::kMulsc1: {
      spv::Id a = GetOperandComponents(storage[0], op[0], 0b0001);
      spv::Id c = GetOperandComponents(storage[1], op[1], 0b0001);
      spv::Id product = bin(spv::OpFMul, a, c);
      // The two operands are loaded and extracted separately, so equal values need not share an id
      // as they can in kMuls. The descriptions are compared instead, modifiers included: x times
      // -x must not count as a square, because with x = 0 it would give -0 where +0 is wanted.
      bool identical = op[0].storage_source == op[1].storage_source &&
                       op[0].storage_index == op[1].storage_index &&
                       op[0].storage_addressing == op[1].storage_addressing &&
                       op[0].is_negated == op[1].is_negated &&
                       op[0].is_absolute_value == op[1].is_absolute_value &&
                       op[0].components[0] == op[1].components[0];
      if (identical) {
        return product;
      }
      return ZeroIfAnyOperandIsZero(product, GetAbsoluteOperand(a, op[0]),
                                    GetAbsoluteOperand(c, op[1]));
    }
    case Op::kAddsc0:
    case Op::kAddsc1:
    case Op::kSubsc0:
    case Op::kSubsc1: {
      spv::Id c = GetOperandComponents(storage[1], op[1], 0b0001);
      spv::Id a = GetOperandComponents(storage[0], op[0], 0b0001);
      bool add = instr.scalar_opcode == Op::kAddsc0 || instr.scalar_opcode == Op::kAddsc1;
      return bin(add ? spv::OpFAdd : spv::OpFSub, a, c);
    }

    case Op::kRetainPrev:
      return spv::NoResult;

    default:
      EmitTranslationError("Unknown ALU scalar operation", true);
      return spv::NoResult;
  }
}

// Selects +0 wherever the smaller of the two absolute values is 0, and the given product
// elsewhere. Taking absolute values folds -0 into +0, and NMin prefers a number to NaN, so 0 times
// NaN and 0 times infinity both give +0. Two NaN operands leave the minimum NaN, and the product
// is kept. Works for one to four components; the operands must have as many as the product.
spv::Id SpirvShaderTranslator::ZeroIfAnyOperandIsZero(spv::Id product,
                                                       spv::Id first_operand_abs,
                                                       spv::Id second_operand_abs) {
  EnsureBuildPointAvailable();
  SpirvBuilder& b = *builder_;
  std::uint32_t count = std::uint32_t(b.getNumComponents(product));
  spv::Id type = type_float_vectors_[count - 1];
  spv::Id zero = const_float_vectors_0_[count - 1];
  return b.createTriOp(
      spv::OpSelect, type,
      b.createBinOp(spv::OpFOrdEqual, type_bool_vectors_[count - 1],
                    b.createBinBuiltinCall(type, ext_inst_glsl_std_450_, GLSLstd450NMin,
                                           first_operand_abs, second_operand_abs),
                    zero),
      zero, product);
}

// Emits the conditional end of a pixel for the scalar and the vector kill operations alike. The
// pending memory export comes first within the branch, because a demoted invocation becomes a
// helper, whose storage writes have no effect.
void SpirvShaderTranslator::KillPixel(spv::Id condition,
                                      std::uint8_t memexport_eM_potentially_written_before) {
  // Vertex shaders have no pixel to kill: only the pending export runs.
  if (!is_pixel_shader()) {
    ExportToMemory(memexport_eM_potentially_written_before);
    return;
  }
  SpirvBuilder& b = *builder_;
  SpirvBuilder::IfBuilder kill_if(condition, spv::SelectionControlMaskNone, b);
  ExportToMemory(memexport_eM_potentially_written_before);
  // The variable exists only in some translations. Where it does, it records the kill for code
  // that runs afterwards, since an invocation goes on executing after this point.
  if (var_main_kill_pixel_) {
    b.createStore(b.makeBoolConstant(true), var_main_kill_pixel_);
  }
  // Demotion, unlike a terminating kill, lets the invocation continue as a helper, so neighbouring
  // pixels in the quad can still take derivatives from it. Both the extension and the capability
  // must be declared in the module for the instruction to be valid.
  if (features_.demote_to_helper_invocation) {
    b.addExtension("SPV_EXT_demote_to_helper_invocation");
    b.addCapability(spv::CapabilityDemoteToHelperInvocationEXT);
    b.createNoResultOp(spv::OpDemoteToHelperInvocationEXT);
  }
  // The branch to the merge block is added only if the current block is still open, as a SPIR-V
  // block may have just one terminator.
  kill_if.makeEndIf(!b.IsBuildPointTerminated());
}

// Emits the vector half. Componentwise operations return a value packed to the used components, a
// plain float when there is one; dot products, kMax4, kills and predicate pushes return a single
// float however many are used. NoResult means that nothing needs storing or that the opcode is
// unknown.
spv::Id SpirvShaderTranslator::ProcessVectorAluOperation(
    const ParsedAluInstruction& instr, std::uint8_t memexport_eM_potentially_written_before,
    bool& predicate_written) {
  predicate_written = false;
  SpirvBuilder& b = *builder_;
  const InstructionResult& result = instr.vector_and_constant_result;
  std::uint32_t used = result.GetUsedResultComponents();
  const ucode::AluVectorOpcodeInfo& info = ucode::GetAluVectorOpcodeInfo(instr.vector_opcode);
  // An operation whose result nobody reads can be dropped only if it changes no other state.
  // Kills, predicate pushes and kMaxA have effects beyond their result, and so have code below
  // that copes with an empty mask.
  if (!used && !info.changed_state) {
    return spv::NoResult;
  }

  spv::Id storage[3] = {};
  // The kCube case takes x, y and z all from operand 0, so loading the second operand would only
  // add instructions.
  std::uint32_t operand_count = instr.vector_opcode == ucode::AluVectorOpcode::kCube
                                    ? 1
                                    : std::min(instr.vector_operand_count, 3u);
  for (std::uint32_t i = 0; i < operand_count; ++i) {
    storage[i] = LoadOperandStorage(instr.vector_operands[i]);
  }
  const InstructionOperand* op = instr.vector_operands;
  std::uint32_t n = Count(used);
  // With no used components there is no result type, and n - 1 would index outside the tables.
  // Cases reachable with an empty mask must not touch type, type_bool or the constant tables
  // indexed by n - 1.
  spv::Id type = n ? type_float_vectors_[n - 1] : spv::NoType;
  spv::Id type_bool = n ? type_bool_vectors_[n - 1] : spv::NoType;
  EnsureBuildPointAvailable();

  auto glsl1 = [&](spv::Id result_type, GLSLstd450 inst, spv::Id a) {
    return b.createUnaryBuiltinCall(result_type, ext_inst_glsl_std_450_, inst, a);
  };
  auto glsl2 = [&](spv::Id result_type, GLSLstd450 inst, spv::Id a, spv::Id c) {
    return b.createBinBuiltinCall(result_type, ext_inst_glsl_std_450_, inst, a, c);
  };
  // A scalar product under the multiplication rule unless identical.
  auto scalar_product = [&](spv::Id a, spv::Id c, bool identical) {
    spv::Id product = b.createNoContractionBinOp(spv::OpFMul, type_float_, a, c);
    if (identical) {
      return product;
    }
    return ZeroIfAnyOperandIsZero(product, GetAbsoluteOperand(a, op[0]),
                                  GetAbsoluteOperand(c, op[1]));
  };
  // Extracts the components at the positions of `mask` within `within`.
  auto sub_components = [&](spv::Id value, std::uint32_t within, std::uint32_t mask) {
    std::vector<unsigned int> positions;
    std::uint32_t position = 0;
    for (std::uint32_t i = 0; i < 4; ++i) {
      if (within & (1u << i)) {
        if (mask & (1u << i)) {
          positions.push_back(position);
        }
        ++position;
      }
    }
    if (positions.size() == 1) {
      return b.createCompositeExtract(value, type_float_, positions[0]);
    }
    return b.createRvalueSwizzle(spv::NoPrecision, type_float_vectors_[positions.size() - 1],
                                 value, positions);
  };

  switch (instr.vector_opcode) {
    case ucode::AluVectorOpcode::kAdd:
      return b.createNoContractionBinOp(spv::OpFAdd, type,
                                        GetOperandComponents(storage[0], op[0], used),
                                        GetOperandComponents(storage[1], op[1], used));

    case ucode::AluVectorOpcode::kMul:
    case ucode::AluVectorOpcode::kMad: {
      spv::Id a = GetOperandComponents(storage[0], op[0], used);
      spv::Id c = GetOperandComponents(storage[1], op[1], used);
      spv::Id product = b.createNoContractionBinOp(spv::OpFMul, type, a, c);
      // Components that both operands read identically are squares and already give +0 for zero,
      // so only the remaining ones need the correction. If every used component is identical, the
      // multiplication stands alone.
      std::uint32_t correct = used & ~op[0].GetIdenticalComponents(op[1]);
      if (correct) {
        spv::Id ca = a, cb = c, cp = product;
        if (correct != used) {
          ca = sub_components(a, used, correct);
          cb = sub_components(c, used, correct);
          cp = sub_components(product, used, correct);
        }
        spv::Id corrected =
            ZeroIfAnyOperandIsZero(cp, GetAbsoluteOperand(ca, op[0]), GetAbsoluteOperand(cb, op[1]));
        if (correct == used) {
          product = corrected;
        } else if (Count(correct) == 1) {
          // A lone corrected component is put back at its packed position: with used = 0b1011 and
          // correct = 0b1000 that is Count(0b0011) = 2.
          std::uint32_t position = Count(used & ((1u << std::countr_zero(correct)) - 1));
          product = b.createCompositeInsert(corrected, product, type, position);
        } else {
          // Merges the two vectors by shuffle. Indices below n pick from the plain product and
          // indices from n upward pick from the corrected one, which is itself packed, hence the
          // separate next counter. With used = 0b1111 and correct = 0b1010 the indices are 0, 4,
          // 2, 5.
          std::vector<spv::IdImmediate> operands = {{true, product}, {true, corrected}};
          std::uint32_t position = 0, next = 0;
          for (std::uint32_t i = 0; i < 4; ++i) {
            if (!(used & (1u << i))) {
              continue;
            }
            operands.push_back({false, (correct & (1u << i)) ? n + next++ : position});
            ++position;
          }
          product = b.createOp(spv::OpVectorShuffle, type, operands);
        }
      }
      // The addend joins only after the correction, so a zero factor leaves exactly the addend,
      // even when the other factor is infinite.
      if (instr.vector_opcode == ucode::AluVectorOpcode::kMad) {
        product = b.createNoContractionBinOp(spv::OpFAdd, type, product,
                                             GetOperandComponents(storage[2], op[2], used));
      }
      return product;
    }

    case ucode::AluVectorOpcode::kMax:
    case ucode::AluVectorOpcode::kMin:
    case ucode::AluVectorOpcode::kMaxA: {
      bool is_maxa = instr.vector_opcode == ucode::AluVectorOpcode::kMaxA;
      spv::Op compare = instr.vector_opcode == ucode::AluVectorOpcode::kMin
                            ? spv::OpFOrdLessThan
                            : spv::OpFOrdGreaterThanEqual;
      // kMaxA derives the address from w of operand 0 even when w is not a used result component,
      // so w is fetched along with the rest. As the highest component it is always last in the
      // packed value, and the positions of the others do not shift.
      std::uint32_t a_mask = is_maxa ? (used | 0b1000) : used;
      spv::Id a = GetOperandComponents(storage[0], op[0], a_mask);
      if (is_maxa) {
        spv::Id w = Count(a_mask) > 1
                        ? b.createCompositeExtract(a, type_float_, Count(a_mask) - 1)
                        : a;
        spv::Id rounded = glsl1(type_float_, GLSLstd450Floor,
                                b.createNoContractionBinOp(spv::OpFAdd, type_float_, w,
                                                           b.makeFloatConstant(0.5f)));
        spv::Id clamped =
            b.createTriBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450NClamp, rounded,
                                   b.makeFloatConstant(-256.0f), b.makeFloatConstant(255.0f));
        b.createStore(b.createUnaryOp(spv::OpConvertFToS, type_int_, clamped),
                      var_main_address_register_);
        if (!used) {
          return spv::NoResult;
        }
      }
      std::uint32_t identical = used & op[0].GetIdenticalComponents(op[1]);
      bool extra_w = a_mask != used;
      // The extra w is removed only where the whole vector is used at once, because its width must
      // then match the result. In the mixed case below, components are extracted one by one and
      // the trailing w does no harm.
      if (extra_w && (identical == used || !identical)) {
        a = n == 1 ? b.createCompositeExtract(a, type_float_, 0)
                   : sub_components(a, a_mask, used);
        extra_w = false;
      }
      if (identical == used) {
        return a;
      }
      spv::Id c = GetOperandComponents(storage[1], op[1], used);
      if (!identical) {
        // As in the scalar half, a failed comparison picks operand 1, so NaN in either operand
        // yields the component of operand 1. Identical components were excluded earlier because
        // both choices would be the same.
        return b.createTriOp(spv::OpSelect, type, b.createBinOp(compare, type_bool, a, c), a, c);
      }
      std::vector<spv::Id> entries;
      std::uint32_t position = 0;
      for (std::uint32_t i = 0; i < 4; ++i) {
        if (!(used & (1u << i))) {
          continue;
        }
        spv::Id a_i = b.createCompositeExtract(a, type_float_, position);
        if (identical & (1u << i)) {
          entries.push_back(a_i);
        } else {
          spv::Id c_i = n > 1 ? b.createCompositeExtract(c, type_float_, position) : c;
          entries.push_back(b.createTriOp(spv::OpSelect, type_float_,
                                          b.createBinOp(compare, type_bool_, a_i, c_i), a_i, c_i));
        }
        ++position;
      }
      return b.createCompositeConstruct(type, entries);
    }

    case ucode::AluVectorOpcode::kSeq:
    case ucode::AluVectorOpcode::kSgt:
    case ucode::AluVectorOpcode::kSge:
    case ucode::AluVectorOpcode::kSne: {
      spv::Op compare = instr.vector_opcode == ucode::AluVectorOpcode::kSeq ? spv::OpFOrdEqual
                        : instr.vector_opcode == ucode::AluVectorOpcode::kSgt
                            ? spv::OpFOrdGreaterThan
                        : instr.vector_opcode == ucode::AluVectorOpcode::kSge
                            ? spv::OpFOrdGreaterThanEqual
                            : spv::OpFUnordNotEqual;
      spv::Id c = GetOperandComponents(storage[1], op[1], used);
      spv::Id a = GetOperandComponents(storage[0], op[0], used);
      return b.createTriOp(spv::OpSelect, type, b.createBinOp(compare, type_bool, a, c),
                           const_float_vectors_1_[n - 1], const_float_vectors_0_[n - 1]);
    }

    case ucode::AluVectorOpcode::kFrc:
      return glsl1(type, GLSLstd450Fract, GetOperandComponents(storage[0], op[0], used));
    case ucode::AluVectorOpcode::kTrunc:
      return glsl1(type, GLSLstd450Trunc, GetOperandComponents(storage[0], op[0], used));
    case ucode::AluVectorOpcode::kFloor:
      return glsl1(type, GLSLstd450Floor, GetOperandComponents(storage[0], op[0], used));

    case ucode::AluVectorOpcode::kCndEq:
    case ucode::AluVectorOpcode::kCndGe:
    case ucode::AluVectorOpcode::kCndGt: {
      spv::Op compare = instr.vector_opcode == ucode::AluVectorOpcode::kCndEq
                            ? spv::OpFOrdEqual
                        : instr.vector_opcode == ucode::AluVectorOpcode::kCndGe
                            ? spv::OpFOrdGreaterThanEqual
                            : spv::OpFOrdGreaterThan;
      spv::Id c2 = GetOperandComponents(storage[2], op[2], used);
      spv::Id c1 = GetOperandComponents(storage[1], op[1], used);
      spv::Id a = GetOperandComponents(storage[0], op[0], used);
      return b.createTriOp(spv::OpSelect, type,
                           b.createBinOp(compare, type_bool, a, const_float_vectors_0_[n - 1]),
                           c1, c2);
    }

    case ucode::AluVectorOpcode::kDp4:
    case ucode::AluVectorOpcode::kDp3:
    case ucode::AluVectorOpcode::kDp2Add: {
      std::uint32_t count = instr.vector_opcode == ucode::AluVectorOpcode::kDp4   ? 4
                            : instr.vector_opcode == ucode::AluVectorOpcode::kDp3 ? 3
                                                                                  : 2;
      std::uint32_t mask = (1u << count) - 1;
      // All the components of the dot product are fetched, whichever result components are used,
      // since each contributes to the one sum. The correction is applied to each product before
      // adding; otherwise a single 0 times infinity would turn the whole sum into NaN.
      spv::Id a = GetOperandComponents(storage[0], op[0], mask);
      spv::Id c = GetOperandComponents(storage[1], op[1], mask);
      std::uint32_t identical = op[0].GetIdenticalComponents(op[1]);
      spv::Id sum = spv::NoResult;
      for (std::uint32_t i = 0; i < count; ++i) {
        spv::Id product = scalar_product(b.createCompositeExtract(a, type_float_, i),
                                         b.createCompositeExtract(c, type_float_, i),
                                         (identical >> i) & 1);
        sum = sum == spv::NoResult
                  ? product
                  : b.createNoContractionBinOp(spv::OpFAdd, type_float_, sum, product);
      }
      if (count == 2) {
        sum = b.createNoContractionBinOp(spv::OpFAdd, type_float_, sum,
                                         GetOperandComponents(storage[2], op[2], 0b0001));
      }
      return sum;
    }

    case ucode::AluVectorOpcode::kCube: {
      // Mask 0b1101 takes components 0, 2 and 3 of the swizzled operand, which hold z, x and y in
      // that order. The skipped component 1 is not needed.
      spv::Id operand = GetOperandComponents(storage[0], op[0], 0b1101);
      spv::Id z = b.createCompositeExtract(operand, type_float_, 0);
      spv::Id x = b.createCompositeExtract(operand, type_float_, 1);
      spv::Id y = b.createCompositeExtract(operand, type_float_, 2);
      // Absolute value combined with negation gives -|v|, which is not a magnitude, so FAbs can be
      // skipped only when the operand is not negated as well.
      bool already_abs = op[0].is_absolute_value && !op[0].is_negated;
      spv::Id abs_x = already_abs ? x : glsl1(type_float_, GLSLstd450FAbs, x);
      spv::Id abs_y = already_abs ? y : glsl1(type_float_, GLSLstd450FAbs, y);
      spv::Id abs_z = already_abs ? z : glsl1(type_float_, GLSLstd450FAbs, z);
      bool use_x = used & 1, use_y = used & 2, use_z = used & 4, use_w = used & 8;
      // The negations are emitted before the branches because some are needed in more than one of
      // them, and an id may be used only where its definition dominates. A zero id marks a value
      // that no used component needs.
      spv::Id neg_y = use_x ? b.createNoContractionUnaryOp(spv::OpFNegate, type_float_, y) : 0;
      spv::Id neg_x = use_y ? b.createNoContractionUnaryOp(spv::OpFNegate, type_float_, x) : 0;
      spv::Id neg_z =
          (use_x || use_y) ? b.createNoContractionUnaryOp(spv::OpFNegate, type_float_, z) : 0;
      auto less_than_0 = [&](spv::Id v) {
        return b.createBinOp(spv::OpFOrdLessThan, type_bool_, v, const_float_0_);
      };
      auto select = [&](spv::Id condition, spv::Id if_true, spv::Id if_false) {
        return b.createTriOp(spv::OpSelect, type_float_, condition, if_true, if_false);
      };
      // Picks the axis of largest magnitude. Ties go to z first, then y, then x. For (1, 2, -4) z
      // is the major axis and negative, which gives x = -y = -2, y = -x = -1, z = 2 * -4 = -8 and
      // w = 5 as the face.
      spv::Id z_major = b.createBinOp(
          spv::OpLogicalAnd, type_bool_,
          b.createBinOp(spv::OpFOrdGreaterThanEqual, type_bool_, abs_z, abs_x),
          b.createBinOp(spv::OpFOrdGreaterThanEqual, type_bool_, abs_z, abs_y));
      SpirvBuilder::IfBuilder z_if(z_major, spv::SelectionControlDontFlattenMask, b);
      spv::Id z_y = 0, z_w = 0;
      if (use_y || use_w) {
        spv::Id negative = less_than_0(z);
        if (use_y) z_y = select(negative, neg_x, x);
        if (use_w) z_w = select(negative, b.makeFloatConstant(5.0f), b.makeFloatConstant(4.0f));
      }
      z_if.makeBeginElse(true);
      spv::Id y_major = b.createBinOp(spv::OpFOrdGreaterThanEqual, type_bool_, abs_y, abs_x);
      SpirvBuilder::IfBuilder y_if(y_major, spv::SelectionControlDontFlattenMask, b);
      spv::Id y_x = 0, y_w = 0;
      if (use_x || use_w) {
        spv::Id negative = less_than_0(y);
        if (use_x) y_x = select(negative, neg_z, z);
        if (use_w) y_w = select(negative, b.makeFloatConstant(3.0f), b.makeFloatConstant(2.0f));
      }
      y_if.makeBeginElse(true);
      spv::Id x_y = 0, x_w = 0;
      if (use_y || use_w) {
        spv::Id negative = less_than_0(x);
        if (use_y) x_y = select(negative, z, neg_z);
        if (use_w) x_w = select(negative, const_float_1_, const_float_0_);
      }
      y_if.makeEndIf(true);
      // The y-major value comes first and the x-major value second, matching the branches. These
      // phis belong to the inner merge block, which lies in the else branch of z_if, so they must
      // be made before z_if is closed; the outer phis then take them as their else values.
      spv::Id inner_x = use_x ? y_if.createMergePhi(y_x, neg_y) : 0;
      spv::Id inner_y = use_y ? y_if.createMergePhi(x, x_y) : 0;
      spv::Id inner_ma = use_z ? y_if.createMergePhi(y, x) : 0;
      spv::Id inner_w = use_w ? y_if.createMergePhi(y_w, x_w) : 0;
      z_if.makeEndIf(true);
      // Every phi before the multiplication.
      spv::Id phi_x = use_x ? z_if.createMergePhi(neg_y, inner_x) : 0;
      spv::Id phi_y = use_y ? z_if.createMergePhi(z_y, inner_y) : 0;
      spv::Id phi_ma = use_z ? z_if.createMergePhi(z, inner_ma) : 0;
      spv::Id phi_w = use_w ? z_if.createMergePhi(z_w, inner_w) : 0;
      std::vector<spv::Id> entries;
      if (use_x) entries.push_back(phi_x);
      if (use_y) entries.push_back(phi_y);
      if (use_z) {
        // The third component is twice the signed coordinate of the major axis, not its magnitude:
        // the sign is kept from the input.
        entries.push_back(b.createNoContractionBinOp(spv::OpFMul, type_float_, phi_ma,
                                                     b.makeFloatConstant(2.0f)));
      }
      if (use_w) entries.push_back(phi_w);
      return entries.size() == 1 ? entries[0] : b.createCompositeConstruct(type, entries);
    }

    case ucode::AluVectorOpcode::kMax4: {
      // Modifiers are applied to the whole stored vector, so the components are indexed by storage
      // position instead of swizzle position. Each referenced component is then compared once: a
      // swizzle of xxyy costs one NMax. NMax skips a NaN if another value is a number.
      spv::Id all = ApplyOperandModifiers(storage[0], op[0]);
      std::uint32_t count = op[0].component_count ? op[0].component_count : 1;
      std::uint32_t referenced = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        referenced |= 1u << std::uint32_t(op[0].components[i]);
      }
      spv::Id value = spv::NoResult;
      for (std::uint32_t i = 0; i < 4; ++i) {
        if (!(referenced & (1u << i))) {
          continue;
        }
        spv::Id component = b.createCompositeExtract(all, type_float_, i);
        value = value == spv::NoResult ? component
                                       : glsl2(type_float_, GLSLstd450NMax, value, component);
      }
      return value;
    }

    case ucode::AluVectorOpcode::kSetpEqPush:
    case ucode::AluVectorOpcode::kSetpNePush:
    case ucode::AluVectorOpcode::kSetpGtPush:
    case ucode::AluVectorOpcode::kSetpGePush: {
      spv::Op compare = instr.vector_opcode == ucode::AluVectorOpcode::kSetpEqPush
                            ? spv::OpFOrdEqual
                        : instr.vector_opcode == ucode::AluVectorOpcode::kSetpNePush
                            ? spv::OpFUnordNotEqual
                        : instr.vector_opcode == ucode::AluVectorOpcode::kSetpGtPush
                            ? spv::OpFOrdGreaterThan
                            : spv::OpFOrdGreaterThanEqual;
      // The predicate is computed from w and the result from x, so x is fetched only if the result
      // is used. With mask 0b1001 the packed positions are 0 for x and 1 for w.
      std::uint32_t mask = used ? 0b1001 : 0b1000;
      spv::Id a = GetOperandComponents(storage[0], op[0], mask);
      spv::Id c = GetOperandComponents(storage[1], op[1], mask);
      spv::Id a_w = used ? b.createCompositeExtract(a, type_float_, 1) : a;
      spv::Id c_w = used ? b.createCompositeExtract(c, type_float_, 1) : c;
      b.createStore(
          b.createBinOp(spv::OpLogicalAnd, type_bool_,
                        b.createBinOp(spv::OpFOrdEqual, type_bool_, a_w, const_float_0_),
                        b.createBinOp(compare, type_bool_, c_w, const_float_0_)),
          var_main_predicate_);
      predicate_written = true;
      if (!used) {
        return spv::NoResult;
      }
      spv::Id a_x = b.createCompositeExtract(a, type_float_, 0);
      spv::Id c_x = b.createCompositeExtract(c, type_float_, 0);
      // Operand 0 carries the counter and operand 1 the tested value. If the counter is 0 and the
      // test holds, the result is -1 + 1 = 0; otherwise it is the counter plus 1, so a failed test
      // at 0 gives 1, and a counter of 2 goes to 3 whatever the test says.
      spv::Id holds =
          b.createBinOp(spv::OpLogicalAnd, type_bool_,
                        b.createBinOp(spv::OpFOrdEqual, type_bool_, a_x, const_float_0_),
                        b.createBinOp(compare, type_bool_, c_x, const_float_0_));
      return b.createNoContractionBinOp(
          spv::OpFAdd, type_float_,
          b.createTriOp(spv::OpSelect, type_float_, holds, b.makeFloatConstant(-1.0f), a_x),
          const_float_1_);
    }

    case ucode::AluVectorOpcode::kKillEq:
    case ucode::AluVectorOpcode::kKillGt:
    case ucode::AluVectorOpcode::kKillGe:
    case ucode::AluVectorOpcode::kKillNe: {
      spv::Op compare = instr.vector_opcode == ucode::AluVectorOpcode::kKillEq
                            ? spv::OpFOrdEqual
                        : instr.vector_opcode == ucode::AluVectorOpcode::kKillGt
                            ? spv::OpFOrdGreaterThan
                        : instr.vector_opcode == ucode::AluVectorOpcode::kKillGe
                            ? spv::OpFOrdGreaterThanEqual
                            : spv::OpFUnordNotEqual;
      spv::Id c = GetOperandComponents(storage[1], op[1], 0b1111);
      spv::Id a = GetOperandComponents(storage[0], op[0], 0b1111);
      // All four components are compared regardless of the write mask, and one that passes is
      // enough to kill the pixel.
      KillPixel(b.createUnaryOp(spv::OpAny, type_bool_,
                                b.createBinOp(compare, type_bool_vectors_[3], a, c)),
                memexport_eM_potentially_written_before);
      return const_float_0_;
    }

    case ucode::AluVectorOpcode::kDst: {
      // The full result is (1, a.y * c.y, a.z, c.w), so operand 0 contributes only y and z and
      // operand 1 only y and w. An operand whose mask is empty is not extracted, and the
      // conditions below never pick from it.
      std::uint32_t a_mask = used & 0b0110;
      std::uint32_t c_mask = used & 0b1010;
      spv::Id a = a_mask ? GetOperandComponents(storage[0], op[0], a_mask) : 0;
      spv::Id c = c_mask ? GetOperandComponents(storage[1], op[1], c_mask) : 0;
      // Finds a component in its packed operand: for c_mask = 0b1010, w is at Count(0b0010) = 1. A
      // mask with one bit has produced a plain float, which cannot be extracted from and is
      // returned as it is.
      auto pick = [&](spv::Id value, std::uint32_t mask, std::uint32_t component) {
        return Count(mask) > 1 ? b.createCompositeExtract(value, type_float_,
                                                          Count(mask & ((1u << component) - 1)))
                               : value;
      };
      std::vector<spv::Id> entries;
      if (used & 1) entries.push_back(const_float_1_);
      if (used & 2) {
        entries.push_back(scalar_product(pick(a, a_mask, 1), pick(c, c_mask, 1),
                                         (op[0].GetIdenticalComponents(op[1]) >> 1) & 1));
      }
      if (used & 4) entries.push_back(pick(a, a_mask, 2));
      if (used & 8) entries.push_back(pick(c, c_mask, 3));
      return entries.size() == 1 ? entries[0] : b.createCompositeConstruct(type, entries);
    }

    default:
      EmitTranslationError("Unknown ALU vector operation", true);
      return spv::NoResult;
  }
}

}  // namespace qel::graphics
