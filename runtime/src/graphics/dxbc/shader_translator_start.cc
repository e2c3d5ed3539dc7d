// What a translated shader does besides the guest code: stage registers,
// system temporaries, loading the vertex index, the domain location or the
// interpolators, the main loop around the guest control flow, and the
// conversion of the guest position at the end; the PWL gamma emitters.

#include <bit>

#include "graphics/dxbc/shader_translator.h"

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Src;

// The steps run in a fixed order: register numbers are assigned, temporaries are pushed, the
// prologue of the stage is emitted, and last the main loop is opened at its first label.
// CompleteShaderCode closes those blocks and pops the temporaries in groups, by counts it works
// out from the same shader properties, so a push added or made conditional here needs the matching
// change there.
void DxbcShaderTranslator::StartTranslation() {
  // Once per translation, so a change of the setting mid-translation cannot
  // mix the two block structures in one shader.
  use_switch_for_control_flow_ = UseSwitchForControlFlow();

  const Shader& shader = current_shader();
  Modification modification = GetDxbcShaderModification();

  // Registers are numbered without gaps, an absent input taking no number. With interpolator mask
  // 0b1011 and no point coordinates, the interpolators take registers 0 to 2, the position 3, and
  // the front face and sample index share 4.
  if (is_pixel_shader()) {
    std::uint32_t next = 0;
    if (modification.pixel.interpolator_mask) {
      in_reg_ps_interpolators_ = next;
      next += std::uint32_t(std::popcount(std::uint32_t(modification.pixel.interpolator_mask)));
    }
    if (modification.pixel.param_gen_point) {
      in_reg_ps_point_coordinates_ = next++;
    }
    in_reg_ps_position_ = next++;
    in_reg_ps_front_face_sample_index_ = next++;
  } else {
    std::uint32_t next = 0;
    if (modification.vertex.interpolator_mask) {
      out_reg_vs_interpolators_ = next;
      next += std::uint32_t(std::popcount(std::uint32_t(modification.vertex.interpolator_mask)));
    }
    out_reg_vs_position_ = next++;
    // Four distances share a register, so the count is rounded up: 5 distances take (5 + 3) / 4 =
    // 2 registers. CompleteVertexOrDomainShader addresses them with the same packing.
    if (std::uint32_t distances = ClipCullDistanceCount()) {
      out_reg_vs_clip_cull_distances_ = next;
      next += (distances + 3) / 4;
    }
    if (modification.vertex.output_point_size) {
      out_reg_vs_point_size_ = next++;
    }
  }

  if (is_pixel_shader()) {
    if (edram_rov_used_) {
      system_temp_rov_params_ = PushSystemTemp();
      // The mask names the components to clear. A depth-writing shader keeps its depth in x, which
      // guest flow control may leave unwritten. When StartPixelShader runs the test early, all
      // four components start at zero. In the remaining cases StartPixelShader writes the slopes
      // to x and y unconditionally, so nothing has to be cleared.
      std::uint32_t zero_mask = 0;
      if (shader.writes_depth()) {
        zero_mask = 0b0001;
      } else if (!is_depth_only_pixel_shader_ && !shader.is_valid_memexport_used()) {
        zero_mask = 0b1111;
      }
      system_temp_depth_stencil_ = PushSystemTemp(zero_mask);
    } else if (shader.writes_depth()) {
      system_temp_depth_stencil_ = PushSystemTemp(0b0001);
    }
    // Cleared in full, because the guest may write a target on some paths or in some components
    // and the end of the shader still reads it.
    for (std::uint32_t i = 0; i < 4; ++i) {
      if (shader.writes_color_targets() & (1u << i)) {
        system_temps_color_[i] = PushSystemTemp(0b1111);
      }
    }
  } else {
    system_temp_position_ = PushSystemTemp(0b1111);
    system_temp_point_size_edge_flag_kill_vertex_ = PushSystemTemp(0b0100);
    // -1 means the shader wrote no point size.
    a_.OpMov(Dest::R(system_temp_point_size_edge_flag_kill_vertex_, 0b0001), Src::LF(-1.0f));
  }

  // StartPixelShader may AND further conditions into x, which works because they too are all ones
  // or 0. Data temporaries exist just for the eM registers the shader writes; CompleteShaderCode
  // pops that many plus 2, for this temporary and the address.
  if (shader.is_valid_memexport_used()) {
    system_temp_memexport_enabled_and_eM_written_ = PushSystemTemp(0b0010);
    // All ones when guest memory is bound for writing, 0 otherwise.
    a_.OpIBFE(Dest::R(system_temp_memexport_enabled_and_eM_written_, 0b0001), Src::LU(1),
              Src::LU(0), SystemConstantSrc(SystemConstant::kFlags, dxbc::kSwizzleXXXX));
    system_temp_memexport_address_ = PushSystemTemp(0b1111);
    for (std::uint32_t i = 0; i < 5; ++i) {
      if (shader.memexport_eM_written() & (1u << i)) {
        system_temps_memexport_data_[i] = PushSystemTemp(0b1111);
      }
    }
  }

  // These six are pushed last because they are popped first, by the PopSystemTemp(6) in
  // CompleteShaderCode. A seventh one must raise that count.
  if (!is_depth_only_pixel_shader_) {
    system_temp_result_ = PushSystemTemp();
    system_temp_ps_pc_p0_a0_ = PushSystemTemp(0b1111);
    system_temp_aL_ = PushSystemTemp(0b1111);
    system_temp_loop_count_ = PushSystemTemp(0b1111);
    system_temp_grad_h_lod_ = PushSystemTemp(0b1111);
    system_temp_grad_v_vfetch_address_ = PushSystemTemp(0b1111);
  }

  if (is_pixel_shader()) {
    StartPixelShader();
  } else {
    StartVertexOrDomainShader();
  }

  if (!is_depth_only_pixel_shader_) {
    // The y component is the guest program counter, and the loop exists so that a guest jump can
    // dispatch again on a new value. It was cleared when it was pushed, so the first pass enters
    // label 0, through case 0 of the switch or through the if on zero.
    a_.OpLoop();
    Src pc = Src::R(system_temp_ps_pc_p0_a0_, dxbc::kSwizzleYYYY);
    if (use_switch_for_control_flow_) {
      a_.OpSwitch(pc);
      a_.OpCase(Src::LU(0));
    } else {
      a_.OpIf(false, pc);
    }
  }
}

// Everything is cleared before anything is loaded, so a register or interpolator that nobody
// writes reads as zero. The cases of the switch rely on this and write just the components they
// have values for.
void DxbcShaderTranslator::StartVertexOrDomainShader() {
  const std::uint32_t reg_count = register_count();
  for (std::uint32_t i = 0; i < reg_count; ++i) {
    a_.OpMov(GuestRegisterDest(i), Src::LU(0));
  }
  if (out_reg_vs_interpolators_ != kUnassigned) {
    std::uint32_t count =
        std::uint32_t(std::popcount(std::uint32_t(GetDxbcShaderModification().vertex.interpolator_mask)));
    for (std::uint32_t i = 0; i < count; ++i) {
      a_.OpMov(Dest::O(out_reg_vs_interpolators_ + i), Src::LU(0));
    }
  }

  // The control point input is the per-control-point PLVERTEXID.
  auto control_point = [this](std::uint32_t index) {
    in_control_point_index_used_ = true;
    return Src::VICP(index, 0, dxbc::kSwizzleXXXX);
  };
  using Type = Shader::HostVertexShaderType;
  switch (GetDxbcShaderModification().host_vertex_shader_type()) {
    case Type::kVertex:
      StartVertexShader_LoadVertexIndex();
      break;
    case Type::kTriangleDomainCPIndexed:
      // A shader without registers gets no inputs, and one with a single register gets the
      // location alone, since r1 does not exist then. The swizzle reverses the location: r0.x
      // takes the domain's z and r0.z its x.
      if (reg_count) {
        in_domain_location_used_ |= 0b0111;
        a_.OpMov(GuestRegisterDest(0, 0b0111), Src::VDomain(dxbc::MakeSwizzle(2, 1, 0, 0)));
        if (reg_count > 1) {
          a_.OpMov(GuestRegisterDest(1, 0b0001), control_point(0));
          a_.OpMov(GuestRegisterDest(1, 0b0010), control_point(1));
          a_.OpMov(GuestRegisterDest(1, 0b0100), control_point(2));
        }
      }
      break;
    case Type::kTriangleDomainPatchIndexed:
      if (reg_count) {
        in_domain_location_used_ |= 0b0111;
        a_.OpMov(GuestRegisterDest(0, 0b0111), Src::VDomain(dxbc::MakeSwizzle(2, 1, 0, 0)));
        if (reg_count > 1) {
          // The patch-indexed types have one index for the whole patch and read it from control
          // point 0.
          a_.OpMov(GuestRegisterDest(1, 0b0001), control_point(0));
          a_.OpMov(GuestRegisterDest(1, 0b0010), Src::LU(0));
        }
      }
      break;
    case Type::kQuadDomainCPIndexed:
      if (reg_count) {
        in_domain_location_used_ |= 0b0011;
        a_.OpMov(GuestRegisterDest(0, 0b0011), Src::VDomain(dxbc::MakeSwizzle(0, 1, 1, 1)));
        // The location fills two components here, so the first of the four corner indices goes
        // beside it in r0.z and the other three into r1.xyz.
        a_.OpMov(GuestRegisterDest(0, 0b0100), control_point(0));
        if (reg_count > 1) {
          a_.OpMov(GuestRegisterDest(1, 0b0001), control_point(1));
          a_.OpMov(GuestRegisterDest(1, 0b0010), control_point(2));
          a_.OpMov(GuestRegisterDest(1, 0b0100), control_point(3));
        }
      }
      break;
    case Type::kQuadDomainPatchIndexed:
      if (reg_count) {
        in_domain_location_used_ |= 0b0011;
        // Domain x goes to r0.y and domain y to r0.z, which leaves r0.x for the patch index.
        a_.OpMov(GuestRegisterDest(0, 0b0110), Src::VDomain(dxbc::MakeSwizzle(0, 0, 1, 1)));
        a_.OpMov(GuestRegisterDest(0, 0b0001), control_point(0));
        if (reg_count > 1) {
          a_.OpMov(GuestRegisterDest(1, 0b0001), Src::LU(0));
        }
      }
      break;
    default:
      EmitTranslationError("Unsupported host vertex shader type in StartVertexOrDomainShader");
      break;
  }
}

// Builds r0.x from the raw vertex ID: the closing index is replaced, the bytes are swapped, then
// RemapAndConvertVertexIndices applies offset and range and converts to float. The order matters:
// the closing index is compared with the ID as the host supplies it, while the offset and the
// clamp need the index in its final byte order.
void DxbcShaderTranslator::StartVertexShader_LoadVertexIndex() {
  if (!register_count()) {
    return;
  }
  // With dynamic indexing r0 is x0[0], which takes no bit operations, so
  // the index is built in a temporary first.
  const bool in_temp = !AreGuestRegistersInTemps();
  // When the guest registers are plain temporaries, w stays 0 and names r0 itself. Nothing is
  // pushed then, and nothing may be popped at the end.
  const std::uint32_t w = in_temp ? PushSystemTemp() : 0;
  const Dest w_x = Dest::R(w, 0b0001);
  const Dest w_y = Dest::R(w, 0b0010);
  const Src w_x_src = Src::R(w, dxbc::kSwizzleXXXX);
  const Src w_y_src = Src::R(w, dxbc::kSwizzleYYYY);
  const Src vertex_id = Src::V1D(0, dxbc::kSwizzleXXXX);

  // The line loop's closing index becomes 0 (the ine mask clears it).
  a_.OpINE(w_x, vertex_id,
           SystemConstantSrc(SystemConstant::kLineLoopClosingIndex, dxbc::kSwizzleXXXX));
  a_.OpAnd(w_x, vertex_id, w_x_src);

  const Src endian = SystemConstantSrc(SystemConstant::kVertexIndexEndian, dxbc::kSwizzleXXXX);
  // 8-in-16 and 8-in-32: bytes swapped within each half.
  a_.OpSwitch(endian);
  // Endian 1 runs this switch, 3 the next one, 2 both and 0 neither. 0x12345678 splits into y =
  // 0x00340078 and x = 0x00120056; multiplying y by 256 shifts it into the gaps of x, so one
  // multiply-add gives 0x34127856.
  a_.OpCase(Src::LU(1));
  a_.OpCase(Src::LU(2));
  a_.OpAnd(w_y, w_x_src, Src::LU(0x00FF00FF));
  a_.OpUShR(w_x, w_x_src, Src::LU(8));
  a_.OpAnd(w_x, w_x_src, Src::LU(0x00FF00FF));
  a_.OpUMAd(w_x, w_y_src, Src::LU(256), w_x_src);
  a_.OpEndCase();
  a_.OpEndSwitch();
  // 8-in-32 and 16-in-32: halves swapped.
  a_.OpSwitch(endian);
  a_.OpCase(Src::LU(2));
  a_.OpCase(Src::LU(3));
  a_.OpUShR(w_y, w_x_src, Src::LU(16));
  // The low half of x is inserted at bit 16 over y, which holds the old high half: 0x34127856
  // becomes 0x78563412, the full reversal that endian 2 asks for.
  a_.OpBFI(w_x, Src::LU(16), Src::LU(16), w_x_src, w_y_src);
  a_.OpEndCase();
  a_.OpEndSwitch();

  if (in_temp) {
    RemapAndConvertVertexIndices(w, 0b0001, w_x_src);
    a_.OpMov(Dest::X(0, 0, 0b0001), w_x_src);
    PopSystemTemp();
  } else {
    // y was scratch; the guest sees r0 = (index, 0, 0, 0).
    a_.OpMov(w_y, Src::LU(0));
    RemapAndConvertVertexIndices(0, 0b0001, w_x_src);
  }
}

// Works in place on a plain temporary, in unsigned integers until the last step. With an offset of
// 0xFFFFFFFF, index 5 becomes 4, while index 0 becomes 0x00FFFFFF and is then cut to the maximum.
// The maximum is applied last, so it wins if the bounds cross. Values of up to 24 bits convert to
// float exactly.
void DxbcShaderTranslator::RemapAndConvertVertexIndices(std::uint32_t reg, std::uint32_t mask,
                                                        const Src& src) {
  const Dest dest = Dest::R(reg, mask);
  const Src value = Src::R(reg);
  a_.OpIAdd(dest, src, SystemConstantSrc(SystemConstant::kVertexIndexOffset, dxbc::kSwizzleXXXX));
  // Guest indices have 24 bits: the offset wraps there before the clamp.
  a_.OpAnd(dest, value, Src::LU(0x00FFFFFF));
  a_.OpUMax(dest, value,
            SystemConstantSrc(SystemConstant::kVertexIndexMinMax, dxbc::kSwizzleXXXX));
  a_.OpUMin(dest, value,
            SystemConstantSrc(SystemConstant::kVertexIndexMinMax, dxbc::kSwizzleYYYY));
  a_.OpUToF(dest, value);
}

// The depth work comes first, then the guest registers, then the gate for memory export. A
// depth-only shader returns after the depth work, because StartTranslation opens no main loop for
// it and there is no guest code to prepare for.
void DxbcShaderTranslator::StartPixelShader() {
  const Shader& shader = current_shader();
  Modification modification = GetDxbcShaderModification();

  if (edram_rov_used_) {
    StartPixelShader_LoadROVParameters();
    if (is_depth_only_pixel_shader_ || shader.writes_depth() ||
        shader.is_valid_memexport_used()) {
      // The test runs at the end; the depth slopes must be taken here,
      // outside any guest flow control.
      if (!shader.writes_depth()) {
        in_position_used_ |= 0b0100;
        const Src z = Src::V1D(in_reg_ps_position_, dxbc::kSwizzleZZZZ);
        a_.OpDerivRTXCoarse(Dest::R(system_temp_depth_stencil_, 0b0001), z);
        a_.OpDerivRTYCoarse(Dest::R(system_temp_depth_stencil_, 0b0010), z);
      }
    } else {
      ROV_DepthStencilTest();
    }
  }

  if (is_depth_only_pixel_shader_) {
    return;
  }

  const std::uint32_t reg_count = register_count();
  const std::uint32_t interpolator_mask = std::uint32_t(modification.pixel.interpolator_mask);
  std::uint32_t param_gen = kUnassigned;
  // The requested interpolator may lie beyond the registers the shader has. param_gen then stays
  // kUnassigned, the loop below treats every register alike, and the generated parameters are left
  // out.
  if (modification.pixel.param_gen_enable &&
      modification.pixel.param_gen_interpolator < reg_count) {
    param_gen = std::uint32_t(modification.pixel.param_gen_interpolator);
  }

  for (std::uint32_t i = 0; i < reg_count; ++i) {
    if (i == param_gen) {
      continue;
    }
    Src value = Src::LU(0);
    if (i < 16 && (interpolator_mask & (1u << i))) {
      // The inputs are packed in the order of the mask bits, so the register is the number of set
      // bits below i. For mask 0b1101 and i = 3 that is popcount(0b0101) = 2, the third
      // interpolator input.
      value = Src::V1D(in_reg_ps_interpolators_ +
                       std::uint32_t(std::popcount(interpolator_mask & ((1u << i) - 1))));
    }
    a_.OpMov(GuestRegisterDest(i), value);
  }

  const std::uint32_t scaled_mask =
      (draw_resolution_scale_x_ > 1 ? 0b0001u : 0u) | (draw_resolution_scale_y_ > 1 ? 0b0010u : 0u);

  if (param_gen != kUnassigned) {
    const bool in_temp = !AreGuestRegistersInTemps();
    const std::uint32_t g = in_temp ? PushSystemTemp() : param_gen;
    in_position_used_ |= 0b0011;
    // Rounding down comes before the scaling, so the place of a host pixel inside its guest pixel
    // survives as a fraction: at scale 2 the host position 5.5 becomes 5, then 2.5.
    a_.OpRoundNI(Dest::R(g, 0b0011), Src::V1D(in_reg_ps_position_));
    if (scaled_mask) {
      // Guest pixels, not host pixels.
      a_.OpMul(Dest::R(g, scaled_mask), Src::R(g),
               Src::LF(1.0f / float(draw_resolution_scale_x_),
                       1.0f / float(draw_resolution_scale_y_), 1.0f, 1.0f));
    }
    if (modification.pixel.param_gen_point) {
      // The sign bits carry flags, so the magnitudes are taken first. Negating the magnitude of y
      // marks a point even in row 0, where it gives -0.0. The point coordinates are saturated,
      // which keeps the signs of z and w free of stray values.
      a_.OpMov(Dest::R(g, 0b0001), Src::R(g, dxbc::kSwizzleXXXX).Abs());
      a_.OpMov(Dest::R(g, 0b0010), -Src::R(g, dxbc::kSwizzleYYYY).Abs());
      a_.OpMov(Dest::R(g, 0b1100),
               Src::V1D(in_reg_ps_point_coordinates_, dxbc::MakeSwizzle(0, 1, 0, 1)), true);
    } else {
      // x is negative for back faces of polygons; z is -0.0 for lines.
      a_.OpMov(Dest::R(g, 0b0011), Src::R(g).Abs());
      a_.OpAnd(Dest::R(g, 0b0100), SystemConstantSrc(SystemConstant::kFlags, dxbc::kSwizzleXXXX),
               Src::LU(kSysFlag_PrimitivePolygonal));
      // z is just scratch for the polygon test here and gets its final value after the if. In
      // column 0 a back face yields -0.0, so the face is told by the sign bit and not by a
      // comparison with zero.
      a_.OpIf(true, Src::R(g, dxbc::kSwizzleZZZZ));
      in_front_face_used_ = true;
      a_.OpMovC(Dest::R(g, 0b0001),
                Src::V1D(in_reg_ps_front_face_sample_index_, dxbc::kSwizzleXXXX),
                Src::R(g, dxbc::kSwizzleXXXX), -Src::R(g, dxbc::kSwizzleXXXX));
      a_.OpEndIf();
      a_.OpUBFE(Dest::R(g, 0b0100), Src::LU(1), Src::LU(5),
                SystemConstantSrc(SystemConstant::kFlags, dxbc::kSwizzleXXXX));
      // Moving a bit of 0 or 1 to position 31 makes the bit pattern of 0.0 or -0.0 directly.
      a_.OpIShL(Dest::R(g, 0b0100), Src::R(g, dxbc::kSwizzleZZZZ), Src::LU(31));
      a_.OpMov(Dest::R(g, 0b1000), Src::LU(0));
    }
    if (in_temp) {
      a_.OpMov(Dest::X(0, param_gen), Src::R(g));
      PopSystemTemp();
    }
  }

  if (shader.is_valid_memexport_used()) {
    const std::uint32_t m = system_temp_memexport_enabled_and_eM_written_;
    const Dest m_x = Dest::R(m, 0b0001);
    const Src m_x_src = Src::R(m, dxbc::kSwizzleXXXX);
    if (scaled_mask) {
      // One export per guest pixel: only the host pixel at its centre.
      const std::uint32_t t = PushSystemTemp();
      in_position_used_ |= scaled_mask;
      a_.OpFToU(Dest::R(t, scaled_mask), Src::V1D(in_reg_ps_position_));
      // The quotient is dropped and the remainder is the place of the host pixel inside the guest
      // pixel. At scale 3 it is 0, 1 or 2, and 3 >> 1 = 1 picks the middle; at scale 2 it picks
      // the second of the two. The comparison gives all ones or 0, ready to be ANDed into the
      // gate.
      a_.OpUDiv(Dest::Null(), Dest::R(t, scaled_mask), Src::R(t),
                Src::LU(draw_resolution_scale_x_, draw_resolution_scale_y_, 1, 1));
      a_.OpIEq(Dest::R(t, scaled_mask), Src::R(t),
               Src::LU(draw_resolution_scale_x_ >> 1, draw_resolution_scale_y_ >> 1, 0, 0));
      if (scaled_mask & 0b0001) {
        a_.OpAnd(m_x, m_x_src, Src::R(t, dxbc::kSwizzleXXXX));
      }
      if (scaled_mask & 0b0010) {
        a_.OpAnd(m_x, m_x_src, Src::R(t, dxbc::kSwizzleYYYY));
      }
      PopSystemTemp();
    }
    if (IsSampleIndexInPixelShaderInput()) {
      // Per-sample shading: only the first covered sample exports.
      const std::uint32_t t = PushSystemTemp();
      // A coverage of 0b1100 gives 2, so the invocation for sample 2 keeps its gate and the one
      // for sample 3 loses it.
      a_.OpFirstBitLo(Dest::R(t, 0b0001), Src::VCoverage());
      a_.OpIEq(Dest::R(t, 0b0001),
               Src::V1D(in_reg_ps_front_face_sample_index_, dxbc::kSwizzleYYYY),
               Src::R(t, dxbc::kSwizzleXXXX));
      a_.OpAnd(m_x, m_x_src, Src::R(t, dxbc::kSwizzleXXXX));
      PopSystemTemp();
    }
  }
}

// Undoes StartTranslation from the top of the temporary stack down: guest state, then memory
// export, then the temporaries of the stage. The latter are popped after the final ret because the
// completion code of the stage still reads them.
void DxbcShaderTranslator::CompleteShaderCode() {
  const Shader& shader = current_shader();

  if (!is_depth_only_pixel_shader_) {
    CloseExecConditionals();
    if (use_switch_for_control_flow_) {
      a_.OpEndCase();
      a_.OpEndSwitch();
    } else {
      a_.OpEndIf();
    }
    // Guest code that runs out of its last block leaves the main loop here; without this break the
    // loop would dispatch forever.
    a_.OpBreak();
    a_.OpEndLoop();
    // Result, control, loop address, loop count and the two gradient
    // registers.
    PopSystemTemp(6);
  }

  if (shader.is_valid_memexport_used()) {
    ExportToMemory(shader.memexport_eM_potentially_written_before_end());
    PopSystemTemp(std::uint32_t(std::popcount(std::uint32_t(shader.memexport_eM_written()))) +
                  2);
  }

  if (is_pixel_shader()) {
    CompletePixelShader();
  } else {
    CompleteVertexOrDomainShader();
  }

  a_.OpRet();

  if (is_pixel_shader()) {
    std::uint32_t stage_temps =
        std::uint32_t(std::popcount(std::uint32_t(shader.writes_color_targets() & 0b1111)));
    // Mirrors the pushes in StartTranslation: two temporaries with ROV, otherwise one if the
    // shader writes depth, besides one for each color target written.
    if (edram_rov_used_) {
      stage_temps += 2;
    } else if (shader.writes_depth()) {
      stage_temps += 1;
    }
    PopSystemTemp(stage_temps);
  } else {
    PopSystemTemp(2);
  }
}

// Turns the guest position into the host's clip space in place. W is settled first, because
// undoing the division and applying the offset both multiply by it. The distances come before the
// scale and offset, as the planes are in guest space, and the kill comes last so that a NaN W
// cannot reach those steps.
void DxbcShaderTranslator::CompleteVertexOrDomainShader() {
  Modification modification = GetDxbcShaderModification();
  const std::uint32_t s = system_temp_position_;
  const std::uint32_t k = system_temp_point_size_edge_flag_kill_vertex_;
  const std::uint32_t t = PushSystemTemp();
  const Dest t_x = Dest::R(t, 0b0001);
  const Src t_x_src = Src::R(t, dxbc::kSwizzleXXXX);
  const Src flags = SystemConstantSrc(SystemConstant::kFlags, dxbc::kSwizzleXXXX);
  const Src s_w = Src::R(s, dxbc::kSwizzleWWWW);

  // The guest W is its reciprocal unless the flag says otherwise.
  a_.OpAnd(t_x, flags, Src::LU(kSysFlag_WNotReciprocal));
  a_.OpIf(false, t_x_src);
  a_.OpDiv(Dest::R(s, 0b1000), Src::LF(1.0f), s_w);
  a_.OpEndIf();
  a_.OpAnd(t_x, flags, Src::LU(kSysFlag_XYDividedByW));
  a_.OpIf(true, t_x_src);
  // The host divides by W after this shader, so a division the guest already made is undone: with
  // W = 4, an x of 0.5 becomes 2 and the host brings it back to 0.5.
  a_.OpMul(Dest::R(s, 0b0011), Src::R(s), s_w);
  a_.OpEndIf();
  a_.OpAnd(t_x, flags, Src::LU(kSysFlag_ZDividedByW));
  a_.OpIf(true, t_x_src);
  a_.OpMul(Dest::R(s, 0b0100), Src::R(s, dxbc::kSwizzleZZZZ), s_w);
  a_.OpEndIf();

  // Clip or cull distances of the user planes, in guest clip space; the
  // kill distance follows them.
  const std::uint32_t plane_count = std::uint32_t(modification.vertex.user_clip_plane_count);
  auto distance = [this](std::uint32_t i) {
    // Distance 5 is component y of the second register. The kill distance has index plane_count,
    // directly behind the planes.
    return Dest::O(out_reg_vs_clip_cull_distances_ + i / 4, 1u << (i % 4));
  };
  for (std::uint32_t i = 0; i < plane_count; ++i) {
    a_.OpDP4(distance(i), Src::R(s),
             SystemConstantSrc(SystemConstant::kUserClipPlanes, dxbc::kSwizzleXYZW, i));
  }

  a_.OpMul(Dest::R(s, 0b0111), Src::R(s), SystemConstantSrc(SystemConstant::kNdcScale));
  // The offset is multiplied by W because the division follows later: (x * scale + offset * W) / W
  // equals x / W * scale + offset.
  a_.OpMAd(Dest::R(s, 0b0111), SystemConstantSrc(SystemConstant::kNdcOffset), s_w, Src::R(s));

  if (current_shader().writes_point_size_edge_flag_kill_vertex() & 0b0100) {
    // Anything but 0 and -0 kills.
    a_.OpAnd(t_x, Src::R(k, dxbc::kSwizzleZZZZ), Src::LU(0x7FFFFFFF));
    if (modification.vertex.vertex_kill_and) {
      // The host culls a primitive when this distance is negative at all of its vertices, which is
      // the rule wanted here. 0 is not negative, so one surviving vertex keeps the primitive.
      a_.OpMovC(distance(plane_count), t_x_src, Src::LF(-1.0f), Src::LF(0.0f));
    } else {
      // A NaN W drops every primitive that has the vertex.
      a_.OpMovC(Dest::R(s, 0b1000), t_x_src, Src::LU(0x7FC00000), s_w);
    }
  } else if (modification.vertex.vertex_kill_and) {
    // The distance is part of the outputs even if the shader writes no kill value, so it needs a
    // value that never culls.
    a_.OpMov(distance(plane_count), Src::LF(0.0f));
  }

  a_.OpMov(Dest::O(out_reg_vs_position_), Src::R(s));
  if (out_reg_vs_point_size_ != kUnassigned) {
    // When the guest wrote no point size, the -1 from StartTranslation goes out unchanged.
    a_.OpMov(Dest::O(out_reg_vs_point_size_, 0b0001), Src::R(k, dxbc::kSwizzleXXXX));
  }
  PopSystemTemp();
}

namespace {

Dest TempComponent(std::uint32_t temp, std::uint32_t component) {
  return Dest::R(temp, 1u << component);
}

Src TempComponentSrc(std::uint32_t temp, std::uint32_t component) {
  // 0x55 repeats a 2-bit index in all four swizzle fields: component 2 gives 0xAA, which is zzzz.
  return Src::R(temp, component * 0x55);
}

}  // namespace

// The target may be the source, but the two piece components must differ from both and from each
// other, as they are written while the source is still needed. A NaN source fails every
// comparison, takes the first piece and is saturated to 0.
void DxbcShaderTranslator::PWLGammaToLinear(
    dxbc::Assembler& a, std::uint32_t target_temp, std::uint32_t target_component,
    std::uint32_t source_temp, std::uint32_t source_component, bool source_pre_saturated,
    std::uint32_t piece_temp_1, std::uint32_t piece_component_1, std::uint32_t piece_temp_2,
    std::uint32_t piece_component_2) {
  const Dest target = TempComponent(target_temp, target_component);
  const Src target_src = TempComponentSrc(target_temp, target_component);
  Src source = TempComponentSrc(source_temp, source_component);
  const Dest piece_1 = TempComponent(piece_temp_1, piece_component_1);
  const Src piece_1_src = TempComponentSrc(piece_temp_1, piece_component_1);
  const Dest piece_2 = TempComponent(piece_temp_2, piece_component_2);
  const Src piece_2_src = TempComponentSrc(piece_temp_2, piece_component_2);

  // The piece's scale (1) and offset (2), in 8-bit units times 1024.
  a.OpGE(piece_2, source, Src::LF(96.0f / 255.0f));
  a.OpIf(true, piece_2_src);
  a.OpGE(piece_2, source, Src::LF(192.0f / 255.0f));
  // piece_2 still holds the result of the comparison here, so it has to be overwritten second.
  a.OpMovC(piece_1, piece_2_src, Src::LF(1.0f / 128.0f), Src::LF(1.0f / 256.0f));
  a.OpMovC(piece_2, piece_2_src, Src::LF(-1024.0f), Src::LF(-256.0f));
  a.OpElse();
  a.OpGE(piece_2, source, Src::LF(64.0f / 255.0f));
  a.OpMovC(piece_1, piece_2_src, Src::LF(1.0f / 512.0f), Src::LF(1.0f / 1024.0f));
  a.OpMovC(piece_2, piece_2_src, Src::LF(-64.0f), Src::LF(0.0f));
  a.OpEndIf();
  if (!source_pre_saturated) {
    a.OpMov(target, source, true);
    source = target_src;
  }
  // An input of 192/255 gives 192 * 1024 / 128 - 1024 = 512, plus trunc(512 / 128) = 4, so
  // 516/1023. An input of 1 gives 2040 - 1024 = 1016, plus trunc(7.94) = 7, so 1023/1023, exactly
  // 1.
  a.OpMul(target, source, Src::LF(255.0f * 1024.0f));
  a.OpMAd(target, target_src, piece_1_src, piece_2_src);
  // Add the truncated fraction as the guest's expansion to 10 bits does.
  a.OpMul(piece_1, target_src, piece_1_src);
  a.OpRoundZ(piece_1, piece_1_src);
  a.OpAdd(target, target_src, piece_1_src);
  a.OpMul(target, target_src, Src::LF(1.0f / 1023.0f));
}

// Goes from linear to the gamma curve with the thresholds that PWLGammaToLinear maps its own onto.
// The source must already lie in 0 to 1, as nothing is clamped here. It may share its component
// with the target, but not with the piece components.
void DxbcShaderTranslator::PreSaturatedLinearToPWLGamma(
    dxbc::Assembler& a, std::uint32_t target_temp, std::uint32_t target_component,
    std::uint32_t source_temp, std::uint32_t source_component, std::uint32_t piece_temp_1,
    std::uint32_t piece_component_1, std::uint32_t piece_temp_2,
    std::uint32_t piece_component_2) {
  const Dest target = TempComponent(target_temp, target_component);
  const Src target_src = TempComponentSrc(target_temp, target_component);
  const Src source = TempComponentSrc(source_temp, source_component);
  const Dest piece_1 = TempComponent(piece_temp_1, piece_component_1);
  const Src piece_1_src = TempComponentSrc(piece_temp_1, piece_component_1);
  const Dest piece_2 = TempComponent(piece_temp_2, piece_component_2);
  const Src piece_2_src = TempComponentSrc(piece_temp_2, piece_component_2);

  // The piece's scale to 8-bit steps (1) and its start (2).
  a.OpGE(piece_2, source, Src::LF(128.0f / 1023.0f));
  a.OpIf(true, piece_2_src);
  a.OpGE(piece_2, source, Src::LF(512.0f / 1023.0f));
  a.OpMovC(piece_1, piece_2_src, Src::LF(1023.0f / 8.0f), Src::LF(1023.0f / 4.0f));
  a.OpMovC(piece_2, piece_2_src, Src::LF(128.0f / 255.0f), Src::LF(64.0f / 255.0f));
  a.OpElse();
  a.OpGE(piece_2, source, Src::LF(64.0f / 1023.0f));
  a.OpMovC(piece_1, piece_2_src, Src::LF(1023.0f / 2.0f), Src::LF(1023.0f));
  a.OpMovC(piece_2, piece_2_src, Src::LF(32.0f / 255.0f), Src::LF(0.0f));
  a.OpEndIf();
  // An input of 1 gives trunc(1023 / 8) = 127 steps, plus the start of 128, so 255/255. An input
  // of 512/1023 gives 64 + 128 = 192, the first value of the last piece.
  a.OpMul(target, source, piece_1_src);
  a.OpRoundZ(target, target_src);
  a.OpMAd(target, target_src, Src::LF(1.0f / 255.0f), piece_2_src);
}

}  // namespace qel::graphics
