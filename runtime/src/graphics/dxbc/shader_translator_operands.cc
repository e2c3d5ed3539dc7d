// Guest operands as host sources and host values into guest destinations,
// for the fetch and ALU translations.

#include <algorithm>
#include <bit>

#include "graphics/dxbc/shader_translator.h"

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Index;
using dxbc::Src;

namespace {

// Turns guest operands into host sources and writes host values back into guest destinations, the
// two ends of a translated instruction. LoadOperand folds the swizzle and modifiers into the
// returned source and may leave a system temp pushed, which it reports to its caller; StoreResult
// picks the destination, drops writes that have none and pops its own temp. Both pass relative
// indices through PushClampedRelativeIndex. Both also ask uses_register_dynamic_addressing()
// whether guest registers live in the indexable array x0 or in plain r registers, and their
// answers must agree.
constexpr std::uint32_t kFloatConstantCount = 256;

}  // namespace

// The returned temp is still pushed and holds the index in x, so the caller pops it after the last
// use. With count 256, aL 10 plus offset 250 gives 260 and is cut to 255; a0 -20 plus offset 4
// gives -16 and becomes 0.
std::uint32_t DxbcShaderTranslator::PushClampedRelativeIndex(OperandAddressing addressing,
                                                             std::uint32_t offset,
                                                             std::uint32_t count) {
  // a0 alone reaches -256 to 255, aL 0 to 255 plus the offset; outside the
  // array the host's access is undefined (and it runs in this process).
  const std::uint32_t t = PushSystemTemp();
  const Dest t_x = Dest::R(t, 0b0001);
  const Src t_x_src = Src::R(t, dxbc::kSwizzleXXXX);
  // Every addressing mode other than kAddressRegisterRelative takes aL here, so callers must
  // handle kStatic before calling.
  const Src relative = addressing == OperandAddressing::kAddressRegisterRelative
                           ? Src::R(system_temp_ps_pc_p0_a0_, dxbc::kSwizzleWWWW)
                           : Src::R(system_temp_aL_, dxbc::kSwizzleXXXX);
  a_.OpIAdd(t_x, relative, Src::LI(std::int32_t(offset)));
  // Signed, so a negative sum becomes 0; an unsigned compare would see a huge index and choose the
  // far end.
  a_.OpIMax(t_x, t_x_src, Src::LI(0));
  // A count of 0 is treated as 1, which keeps the upper bound at 0 instead of wrapping to -1.
  a_.OpIMin(t_x, t_x_src, Src::LI(std::int32_t(std::max(count, std::uint32_t(1)) - 1)));
  return t;
}

// Only the lanes in needed_components are meaningful in the result. If temp_pushed_out comes back
// true, the source reads that temp, so the caller may pop it only after the last instruction that
// uses the source.
Src DxbcShaderTranslator::LoadOperand(const InstructionOperand& operand,
                                      std::uint32_t needed_components, bool& temp_pushed_out) {
  temp_pushed_out = false;
  needed_components &= 0b1111;
  // Also keeps countr_zero below from returning 4 for an empty mask.
  if (!needed_components) {
    return Src::LU(0);
  }

  // Single-component operands replicate; unneeded components repeat the
  // first needed one.
  const std::uint32_t count = std::max(operand.component_count, std::uint32_t(1));
  auto selector = [&](std::uint32_t j) {
    return std::uint32_t(operand.components[std::min(j, count - 1)]) & 3;
  };
  const std::uint32_t lowest = std::uint32_t(std::countr_zero(needed_components));
  std::uint32_t swizzle = 0;
  std::uint32_t source_components = 0;
  // With an unswizzled operand and needed 0b1010, y and w select themselves while x and z repeat
  // y: the swizzle is 0xD5 and source_components 0b1010.
  for (std::uint32_t j = 0; j < 4; ++j) {
    std::uint32_t s = (needed_components & (1u << j)) ? selector(j) : selector(lowest);
    swizzle |= s << (j * 2);
    if (needed_components & (1u << j)) {
      source_components |= 1u << s;
    }
  }

  // Literal zero stands for whatever the switch doesn't resolve: a constant index out of range, a
  // constant absent from the bitmap, an unhandled storage source.
  Src src = Src::LU(0);
  const bool relative = operand.storage_addressing != OperandAddressing::kStatic;
  switch (operand.storage_source) {
    case OperandStorage::kFloatConstant: {
      const std::uint32_t cbuffer = UseConstantBuffer(cbuffer_index_float_constants_);
      const Shader::ConstantRegisterMap& map = current_shader().constant_register_map();
      const std::uint32_t reg = std::uint32_t(CbufferRegister::kFloatConstants);
      // The guest index is used without the ranking below, which is right only while the buffer
      // holds the constants unpacked.
      if (relative) {
        std::uint32_t t =
            PushClampedRelativeIndex(operand.storage_addressing, operand.storage_index,
                                     kFloatConstantCount);
        temp_pushed_out = true;
        src = Src::CB(cbuffer, reg, Index::Relative(t, 0));
        break;
      }
      // Also keeps word below 4 for the bitmap lookup.
      if (operand.storage_index >= kFloatConstantCount) {
        break;
      }
      std::uint32_t element = operand.storage_index;
      if (!map.float_dynamic_addressing) {
        // The buffer holds only the constants the shader reads, in order.
        const std::uint32_t word = element >> 6, bit = element & 63;
        if (!((map.float_bitmap[word] >> bit) & 1)) {
          break;
        }
        // The position is the number of used constants before this one. If c1, c3 and c70 are
        // read, c70 is word 1, bit 6: two bits from word 0 and none below bit 6 give element 2.
        std::uint32_t rank = 0;
        for (std::uint32_t i = 0; i < word; ++i) {
          rank += std::uint32_t(std::popcount(map.float_bitmap[i]));
        }
        rank += std::uint32_t(std::popcount(map.float_bitmap[word] & ((std::uint64_t(1) << bit) - 1)));
        element = rank;
      }
      src = Src::CB(cbuffer, reg, element);
    } break;
    case OperandStorage::kRegister:
      if (current_shader().uses_register_dynamic_addressing()) {
        Index index = operand.storage_index;
        std::uint32_t t;
        if (relative) {
          t = PushClampedRelativeIndex(operand.storage_addressing, operand.storage_index,
                                       register_count());
          index = Index::Relative(t, 0);
        } else {
          t = PushSystemTemp();
        }
        temp_pushed_out = true;
        // Copies just the components the swizzle will select. For a relative operand t.x is both
        // the index and a possible target, which works because the instruction reads its index
        // before it writes.
        a_.OpMov(Dest::R(t, source_components), Src::X(0, index));
        src = Src::R(t);
      } else {
        src = Src::R(operand.storage_index);
      }
      break;
    default:
      break;
  }

  src.swizzle = swizzle;
  // Absolute value comes first, so both modifiers together give -|x|.
  if (operand.is_absolute_value) {
    src = src.Abs();
  }
  if (operand.is_negated) {
    src = -src;
  }
  return src;
}

// The value's own swizzle and modifiers are kept and combined with the result's component
// selection. A target that this shader stage or translation has no place for is skipped without
// emitting anything.
void DxbcShaderTranslator::StoreResult(const InstructionResult& result, const Src& value,
                                       bool can_store_memexport_address) {
  std::uint32_t mask = result.GetUsedWriteMask();
  // Returning here also keeps an empty write from setting the "written" bits for colours and
  // export data.
  if (!mask) {
    return;
  }
  const Shader& shader = current_shader();
  Dest dest;
  bool saturate = result.is_clamped;
  bool is_point_size = false;
  // The early returns below sit in arms that push nothing, so the single pop at the end stays
  // balanced.
  std::uint32_t temps_pushed = 0;
  switch (result.storage_target) {
    case ResultTarget::kRegister:
      if (!shader.uses_register_dynamic_addressing()) {
        dest = Dest::R(result.storage_index);
      } else if (result.storage_addressing == OperandAddressing::kStatic) {
        dest = Dest::X(0, result.storage_index);
      } else {
        std::uint32_t t = PushClampedRelativeIndex(result.storage_addressing,
                                                   result.storage_index, register_count());
        temps_pushed = 1;
        dest = Dest::X(0, Index::Relative(t, 0));
      }
      break;
    case ResultTarget::kInterpolator: {
      if (!is_vertex_shader() || result.storage_index >= 16) {
        return;
      }
      // Only interpolators the pixel shader reads have an output.
      const std::uint32_t interpolators =
          std::uint32_t(GetDxbcShaderModification().vertex.interpolator_mask);
      // Outputs are packed by rank: with mask 0b1011, interpolator 3 has two used ones below it
      // and goes to the third output.
      if (!(interpolators & (1u << result.storage_index))) {
        return;
      }
      dest = Dest::O(out_reg_vs_interpolators_ +
                     std::uint32_t(std::popcount(interpolators &
                                                 ((1u << result.storage_index) - 1))));
    } break;
    case ResultTarget::kPosition:
      if (system_temp_position_ == kUnassigned) {
        return;
      }
      dest = Dest::R(system_temp_position_);
      break;
    case ResultTarget::kPointSizeEdgeFlagKillVertex:
      if (system_temp_point_size_edge_flag_kill_vertex_ == kUnassigned) {
        return;
      }
      dest = Dest::R(system_temp_point_size_edge_flag_kill_vertex_);
      is_point_size = true;
      break;
    case ResultTarget::kExportAddress:
      if (!can_store_memexport_address || system_temp_memexport_address_ == kUnassigned) {
        return;
      }
      dest = Dest::R(system_temp_memexport_address_);
      break;
    case ResultTarget::kExportData: {
      if (result.storage_index >= 5 ||
          system_temps_memexport_data_[result.storage_index] == kUnassigned) {
        return;
      }
      const std::uint32_t m = system_temp_memexport_enabled_and_eM_written_;
      a_.OpOr(Dest::R(m, 0b0010), Src::R(m, dxbc::kSwizzleYYYY),
              Src::LU(1u << result.storage_index));
      dest = Dest::R(system_temps_memexport_data_[result.storage_index]);
    } break;
    case ResultTarget::kColor:
      if (result.storage_index >= 4 ||
          system_temps_color_[result.storage_index] == kUnassigned) {
        return;
      }
      // Bits 8 to 11 for targets 0 to 3; CompletePixelShader tests 0x100 before the alpha test of
      // colour 0.
      if (edram_rov_used_) {
        // Target i written, for the output merger.
        a_.OpOr(Dest::R(system_temp_rov_params_, 0b0001),
                Src::R(system_temp_rov_params_, dxbc::kSwizzleXXXX),
                Src::LU(1u << (result.storage_index + 8)));
      }
      dest = Dest::R(system_temps_color_[result.storage_index]);
      break;
    case ResultTarget::kDepth:
      if (!is_pixel_shader()) {
        return;
      }
      if (system_temp_depth_stencil_ != kUnassigned) {
        dest = Dest::R(system_temp_depth_stencil_, 0b0001);
      } else {
        dest = Dest::ODepth();
      }
      // Depth is a single value in x. If x isn't in the mask, nothing is left to move, and the
      // saturation applies even when the guest didn't ask for a clamp.
      mask &= 0b0001;
      saturate = true;
      break;
    default:
      return;
  }

  std::uint32_t value_mask = 0, constant_mask = 0, swizzle = 0;
  float constants[4] = {};
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (!(mask & (1u << i))) {
      continue;
    }
    SwizzleSource source = result.components[i];
    if (IsSwizzleSourceComponent(source)) {
      value_mask |= 1u << i;
      // Chains two swizzles: if the value is swizzled wzyx (0x1B) and result lane y asks for
      // component x, lane y reads w.
      swizzle |= ((value.swizzle >> (std::uint32_t(source) * 2)) & 3) << (i * 2);
    } else {
      constant_mask |= 1u << i;
      constants[i] = source == SwizzleSource::k1 ? 1.0f : 0.0f;
    }
  }
  // The value goes before the constants, so a value that lives in the destination register is read
  // before a 0 or 1 can overwrite it. The constants need no saturation.
  if (value_mask) {
    Dest d = dest;
    d.write_mask = value_mask;
    Src s = value;
    s.swizzle = swizzle;
    a_.OpMov(d, s, saturate);
  }
  if (constant_mask) {
    Dest d = dest;
    d.write_mask = constant_mask;
    a_.OpMov(d, Src::LF(constants[0], constants[1], constants[2], constants[3]));
  }

  // Clamps the stored x in place, so it must follow both moves; a write of the other lanes alone
  // leaves the size as it was.
  if (is_point_size && (mask & 0b0001)) {
    // Bounds as signed patterns: -1 and other negatives reach the minimum,
    // NaNs above the maximum's pattern the maximum.
    const std::uint32_t k = system_temp_point_size_edge_flag_kill_vertex_;
    const Dest k_x = Dest::R(k, 0b0001);
    const Src k_x_src = Src::R(k, dxbc::kSwizzleXXXX);
    a_.OpIMax(k_x, SystemConstantSrc(SystemConstant::kPointVertexDiameterMin, dxbc::kSwizzleXXXX),
              k_x_src);
    a_.OpIMin(k_x, SystemConstantSrc(SystemConstant::kPointVertexDiameterMax, dxbc::kSwizzleXXXX),
              k_x_src);
  }

  // Last, because a relative destination reads its index from this temp in both moves.
  PopSystemTemp(temps_pushed);
}

}  // namespace qel::graphics
