// Texture fetches: the guest's texture units emulated around the two host
// sample instructions, sample_l (explicit LOD) and sample_d (explicit
// gradients, the LOD bias folded into them). What the guest's fetch
// constant decides at draw time (size, dimension of a 3D fetch, LOD bias,
// per-component signs, exponent adjust) is read from the fetch constants in
// the shader, so one translation serves every texture bound to the fetch
// constant.

#include <algorithm>
#include <bit>
#include <cstdint>

#include <fmt/format.h>

#include "graphics/dxbc/shader_translator.h"
#include "qel/graphics/command_processor.h"
#include "qel/graphics/ucode.h"

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Src;

namespace {

// The host samples a little after the texel centre, as the guest's
// texture units do: without it nearest filtering picks the texel below a
// coordinate lying exactly on a texel edge.
constexpr float kTexelOffsetBias = 3.0f / 2048.0f;

// Supplies the letters of the sampler names. Filters without a case of their own, kUseFetchConst
// among them, give f.
const char* FilterLetter(xenos::TextureFilter filter) {
  switch (filter) {
    case xenos::TextureFilter::kPoint:
      return "p";
    case xenos::TextureFilter::kLinear:
      return "l";
    case xenos::TextureFilter::kBaseMap:
      return "b";
    default:
      return "f";
  }
}

const char* DimensionName(xenos::FetchOpDimension dimension) {
  switch (dimension) {
    case xenos::FetchOpDimension::k3DOrStacked:
      return "3d";
    case xenos::FetchOpDimension::kCube:
      return "cube";
    default:
      return "2d";
  }
}

}  // namespace

// Returns an index into texture_bindings_, adding an entry on first use. The signed and unsigned
// views of a texture are separate bindings, and so are its 2D and 3D views. Entries are just
// appended here, so an index handed out earlier stays valid, but a reference into the vector may
// not survive the next call.
std::uint32_t DxbcShaderTranslator::FindOrAddTextureBinding(std::uint32_t fetch_constant,
                                                            xenos::FetchOpDimension dimension,
                                                            bool is_signed) {
  // 1D textures are stored as 2D ones (of height 1).
  if (dimension == xenos::FetchOpDimension::k1D) {
    dimension = xenos::FetchOpDimension::k2D;
  }
  for (std::size_t i = 0; i < texture_bindings_.size(); ++i) {
    const TextureBinding& binding = texture_bindings_[i];
    if (binding.fetch_constant == fetch_constant && binding.dimension == dimension &&
        binding.is_signed == is_signed) {
      return std::uint32_t(i);
    }
  }
  // At the limit nothing is added and the last index is returned, which stays in range for the
  // callers that index the vector with it.
  if (texture_bindings_.size() >= kMaxTextureBindings) {
    return kMaxTextureBindings - 1;
  }
  const std::uint32_t index = std::uint32_t(texture_bindings_.size());
  TextureBinding& binding = texture_bindings_.emplace_back();
  binding.bindful_srv_rdef_name_offset = 0;
  binding.fetch_constant = fetch_constant;
  binding.dimension = dimension;
  binding.is_signed = is_signed;
  if (bindless_resources_used_) {
    binding.bindful_srv_index = kUnassigned;
    // Textures and samplers share one numbering, in the order of first use. The new entry is
    // already counted, hence the - 1: the third texture after two textures and one sampler gets 3
    // - 1 + 1 = 3. FindOrAddSamplerBinding computes its index the same way, and the two must stay
    // in step.
    binding.bindless_descriptor_index =
        std::uint32_t(texture_bindings_.size() - 1 + sampler_bindings_.size());
  } else {
    // The slot comes from srv_count_ and need not equal the binding index, so the map leads from
    // the slot back to the binding.
    binding.bindful_srv_index = srv_count_++;
    binding.bindless_descriptor_index = 0;
    texture_bindings_for_bindful_srv_indices_.emplace(binding.bindful_srv_index, index);
    binding.name = fmt::format("pl_texture{}_{}_{}", fetch_constant, DimensionName(dimension),
                               is_signed ? 's' : 'u');
  }
  return index;
}

// The filters are brought into their host form before the search, so fetches that differ just in
// what the host ignores share one sampler. With kDisabled or kUseFetchConst the filters stay as
// they were given and take part in the key.
std::uint32_t DxbcShaderTranslator::FindOrAddSamplerBinding(std::uint32_t fetch_constant,
                                                            xenos::TextureFilter mag_filter,
                                                            xenos::TextureFilter min_filter,
                                                            xenos::TextureFilter mip_filter,
                                                            xenos::AnisoFilter aniso_filter) {
  // The host's anisotropic filtering is always linear, and stops at 16:1.
  if (aniso_filter != xenos::AnisoFilter::kDisabled &&
      aniso_filter != xenos::AnisoFilter::kUseFetchConst) {
    mag_filter = xenos::TextureFilter::kLinear;
    min_filter = xenos::TextureFilter::kLinear;
    mip_filter = xenos::TextureFilter::kLinear;
    aniso_filter = std::min(aniso_filter, xenos::AnisoFilter::kMax_16_1);
  }
  for (std::size_t i = 0; i < sampler_bindings_.size(); ++i) {
    const SamplerBinding& binding = sampler_bindings_[i];
    if (binding.fetch_constant == fetch_constant && binding.mag_filter == mag_filter &&
        binding.min_filter == min_filter && binding.mip_filter == mip_filter &&
        binding.aniso_filter == aniso_filter) {
      return std::uint32_t(i);
    }
  }
  if (sampler_bindings_.size() >= kMaxSamplerBindings) {
    return kMaxSamplerBindings - 1;
  }
  const std::uint32_t index = std::uint32_t(sampler_bindings_.size());
  SamplerBinding& binding = sampler_bindings_.emplace_back();
  binding.fetch_constant = fetch_constant;
  binding.mag_filter = mag_filter;
  binding.min_filter = min_filter;
  binding.mip_filter = mip_filter;
  binding.aniso_filter = aniso_filter;
  if (bindless_resources_used_) {
    binding.bindless_descriptor_index =
        std::uint32_t(texture_bindings_.size() + sampler_bindings_.size() - 1);
  } else {
    binding.bindless_descriptor_index = 0;
    binding.name = fmt::format("pl_sampler{}", fetch_constant);
    if (aniso_filter != xenos::AnisoFilter::kDisabled &&
        aniso_filter != xenos::AnisoFilter::kUseFetchConst) {
      // The ratio is enough to name the sampler, as its filters were all forced to linear. An enum
      // value of 3 gives 1 << 2, so the suffix is _a4.
      binding.name += fmt::format("_a{}", 1u << (std::uint32_t(aniso_filter) - 1));
    } else {
      binding.name += "_";
      binding.name += FilterLetter(mag_filter);
      binding.name += FilterLetter(min_filter);
      binding.name += FilterLetter(mip_filter);
      if (aniso_filter == xenos::AnisoFilter::kDisabled) {
        binding.name += "_a0";
      }
    }
  }
  return index;
}

// The setters store state for later fetches and return without a result. The other opcodes end in
// StoreResult, the unsupported ones with 0, so that the guest's destination is written in any
// case. The sampling itself is left to ProcessTextureSampling, which fills system_temp_result_ in
// the components asked for.
void DxbcShaderTranslator::ProcessTextureFetchInstruction(
    const ParsedTextureFetchInstruction& instr) {
  if (emit_source_map_) {
    instruction_disassembly_buffer_.Reset();
    instr.Disassemble(instruction_disassembly_buffer_);
  }
  UpdateInstructionPredicationAndEmitDisassembly(instr.is_predicated, instr.predicate_condition);

  using Opcode = ucode::FetchOpcode;
  const ParsedTextureFetchInstruction::Attributes& attributes = instr.attributes;
  const std::uint32_t r = system_temp_result_;

  // The texture-state setters.
  if (instr.opcode == Opcode::kSetTextureLod || instr.opcode == Opcode::kSetTextureGradientsHorz ||
      instr.opcode == Opcode::kSetTextureGradientsVert) {
    const bool is_lod = instr.opcode == Opcode::kSetTextureLod;
    const std::uint32_t needed = is_lod ? 0b0001 : 0b0111;
    bool pushed = false;
    Src value = LoadOperand(instr.operands[0], needed, pushed);
    if (is_lod) {
      // The LOD lives in w of the temporary whose xyz hold the horizontal gradients, so setting
      // one leaves the other intact.
      a_.OpMov(Dest::R(system_temp_grad_h_lod_, 0b1000), value.Select(0));
    } else {
      a_.OpMov(Dest::R(instr.opcode == Opcode::kSetTextureGradientsHorz
                           ? system_temp_grad_h_lod_
                           : system_temp_grad_v_vfetch_address_,
                       0b0111),
               value);
    }
    // The temporaries form a stack, so what LoadOperand pushed has to be popped before returning,
    // or the later pops would release the wrong ones.
    if (pushed) {
      PopSystemTemp();
    }
    return;
  }

  switch (instr.opcode) {
    case Opcode::kTextureFetch:
    case Opcode::kGetTextureComputedLod:
    case Opcode::kGetTextureGradients:
    case Opcode::kGetTextureWeights:
      break;
    case Opcode::kGetTextureBorderColorFrac:
      EmitTranslationError("getBCF is unimplemented", false);
      StoreResult(instr.result, Src::LF(0.0f));
      return;
    default:
      EmitTranslationError("Unknown texture fetch operation", true);
      StoreResult(instr.result, Src::LF(0.0f));
      return;
  }

  const std::uint32_t used_components = instr.result.GetUsedResultComponents();
  std::uint32_t nonzero = instr.GetNonZeroResultComponents();
  if (instr.opcode == Opcode::kGetTextureWeights) {
    // The weight between mip levels is not known to the host.
    nonzero &= 0b0111;
  }
  if (!nonzero) {
    StoreResult(instr.result, Src::LF(0.0f));
    return;
  }

  if (instr.opcode == Opcode::kGetTextureGradients) {
    // Screen-space derivatives exist only in pixel shaders.
    if (is_pixel_shader()) {
      bool pushed = false;
      Src coords = LoadOperand(instr.operands[0], 0b0011, pushed);
      // The result is ordered by coordinate and then by screen axis: x and y are the changes of
      // the first coordinate along screen x and y, z and w those of the second.
      a_.OpDerivRTXCoarse(Dest::R(r, 0b0001), coords.Select(0));
      a_.OpDerivRTYCoarse(Dest::R(r, 0b0010), coords.Select(0));
      a_.OpDerivRTXCoarse(Dest::R(r, 0b0100), coords.Select(1));
      a_.OpDerivRTYCoarse(Dest::R(r, 0b1000), coords.Select(1));
      if (pushed) {
        PopSystemTemp();
      }
    } else {
      a_.OpMov(Dest::R(r), Src::LF(0.0f));
    }
    StoreResult(instr.result, Src::R(r));
    return;
  }

  // The host's lod instruction takes the level from screen-space derivatives, which needs a pixel
  // shader and cannot account for an explicit LOD or register gradients.
  if (instr.opcode == Opcode::kGetTextureComputedLod &&
      (!attributes.use_computed_lod || attributes.use_register_gradients ||
       !is_pixel_shader())) {
    EmitTranslationError("getCompTexLOD used with explicit LOD or gradients - contradicts MSDN",
                         false);
    StoreResult(instr.result, Src::LF(0.0f));
    return;
  }

  ProcessTextureSampling(instr, nonzero);

  // Components read but not produced.
  if (const std::uint32_t zero_mask = used_components & ~nonzero) {
    // The result temporary is shared by all instructions and still holds an earlier value, so
    // components that were not produced must be cleared before StoreResult reads them.
    a_.OpMov(Dest::R(r, zero_mask), Src::LF(0.0f));
  }
  StoreResult(instr.result, Src::R(r));
}

// The dwords are packed into four-component vectors, which the constants straddle: constant 3,
// dword 4 is dword 22 overall, so vector 5, component z.
Src DxbcShaderTranslator::TextureFetchConstantDword(std::uint32_t fetch_constant,
                                                   std::uint32_t dword) {
  // Six dwords per texture fetch constant.
  const std::uint32_t index = fetch_constant * 6 + dword;
  return Src::CB(UseConstantBuffer(cbuffer_index_fetch_constants_),
                 std::uint32_t(CbufferRegister::kFetchConstants), index >> 2,
                 (index & 3) * 0x55);
}

// Emits the whole fetch into the result temporary: guest coordinates and texture size, offsets,
// host coordinates, LOD or gradients, descriptors, one or more samples, then sign, gamma and
// exponent conversion. Weights leave after the offsets and LOD queries after the descriptors, each
// popping what was pushed up to that point. nonzero must not be 0, as its lowest set bit is used
// as a component index; the caller returns early in that case.
void DxbcShaderTranslator::ProcessTextureSampling(const ParsedTextureFetchInstruction& instr,
                                                  std::uint32_t nonzero) {
  using Opcode = ucode::FetchOpcode;
  using Dim = xenos::FetchOpDimension;
  const ParsedTextureFetchInstruction::Attributes& attributes = instr.attributes;
  const std::uint32_t r = system_temp_result_;
  // Limited to 0 to 31, which also keeps the shift 1u << fetch_constant valid.
  const std::uint32_t fetch_constant = instr.operands[1].storage_index & 31;
  const Dim dimension = instr.dimension;
  const bool is_weights = instr.opcode == Opcode::kGetTextureWeights;
  const bool is_lod_query = instr.opcode == Opcode::kGetTextureComputedLod;
  const bool unnormalized = attributes.unnormalized_coordinates;
  auto fetch_dword = [&](std::uint32_t dword) {
    return TextureFetchConstantDword(fetch_constant, dword);
  };

  std::uint32_t coord_count = 3;
  if (dimension == Dim::k1D) {
    coord_count = 1;
  } else if (dimension == Dim::k2D) {
    coord_count = 2;
  }
  const std::uint32_t coord_mask = (1u << coord_count) - 1;

  // Offsets in texels, the cube's z being a face offset.
  float offsets[3] = {};
  if (!is_lod_query) {
    const float instr_offsets[3] = {attributes.offset_x, attributes.offset_y,
                                    attributes.offset_z};
    for (std::uint32_t i = 0; i < coord_count; ++i) {
      if (dimension == Dim::kCube && i == 2) {
        offsets[i] = is_weights ? 0.0f : instr_offsets[i];
        continue;
      }
      // Filter weights are counted from texel centres, hence the half texel: the coordinate 10.5
      // is the centre of texel 10 and becomes 10 plus the small bias, a weight of nearly 0.
      offsets[i] = instr_offsets[i] + kTexelOffsetBias - (is_weights ? 0.5f : 0.0f);
    }
  }
  // Texel-space offsets (not the cube's face offset).
  const std::uint32_t texel_offset_count = dimension == Dim::kCube ? 2 : coord_count;
  std::uint32_t offset_mask = 0;
  for (std::uint32_t i = 0; i < texel_offset_count; ++i) {
    if (offsets[i] != 0.0f) {
      offset_mask |= 1u << i;
    }
  }
  // Offsets of a texture stored at the draw resolution scale are in guest
  // texels: divided by the scale at run time.
  const bool scale_offsets_x = draw_resolution_scale_x_ > 1 && (offset_mask & 0b01);
  const bool scale_offsets_y = draw_resolution_scale_y_ > 1 && (offset_mask & 0b10);
  const bool scale_offsets = QEL_FLAG(draw_resolution_scaled_texture_offsets) &&
                             (scale_offsets_x || scale_offsets_y);
  const bool weights_scaled =
      is_weights && unnormalized &&
      (draw_resolution_scale_x_ > 1 || draw_resolution_scale_y_ > 1);

  // These three are at the bottom of this method's part of the stack. The weights path pops just
  // them; the other paths pop them together with lod_temp and grad_y_temp, five in all.
  const std::uint32_t coord_temp = PushSystemTemp();
  const std::uint32_t size_temp = PushSystemTemp();
  const std::uint32_t offset_temp = PushSystemTemp();
  const Src size = Src::R(size_temp);
  const Src is_3d = Src::R(size_temp, dxbc::kSwizzleWWWW);
  const Src c = Src::R(coord_temp);

  // The run-time test of the texture's resolution scale, into a temporary's
  // x: the caller opens if_nz on it.
  auto test_resolution_scaled = [&](std::uint32_t temp) {
    a_.OpAnd(Dest::R(temp, 0b0001),
             SystemConstantSrc(SystemConstant::kTexturesResolutionScaled, dxbc::kSwizzleXXXX),
             Src::LU(1u << fetch_constant));
  };

  // Guest coordinates.
  {
    bool pushed = false;
    Src coords = LoadOperand(instr.operands[0], coord_mask, pushed);
    a_.OpMov(Dest::R(coord_temp, coord_mask), coords);
    if (pushed) {
      PopSystemTemp();
    }
  }

  // Texture size (and in w of a 3D fetch the is-3D flag).
  const bool size_needed = unnormalized || offset_mask || is_weights ||
                           dimension == Dim::k3DOrStacked || dimension == Dim::kCube;
  const std::uint32_t size_mask = dimension == Dim::k1D   ? 0b0001
                                  : dimension == Dim::k3DOrStacked ? 0b0111
                                                                   : 0b0011;
  if (size_needed) {
    const Src dword_2 = fetch_dword(2);
    switch (dimension) {
      case Dim::k1D:
        a_.OpUBFE(Dest::R(size_temp, 0b0001), Src::LU(24), Src::LU(0), dword_2);
        break;
      case Dim::k2D:
      case Dim::kCube:
        a_.OpUBFE(Dest::R(size_temp, 0b0011), Src::LU(13, 13, 0, 0), Src::LU(0, 13, 0, 0),
                  dword_2);
        break;
      case Dim::k3DOrStacked:
        // A dimension field of 2 marks a true 3D texture, and w then holds all ones. This has to
        // be known first, because the same dword is split into 11, 11 and 10 bits for a 3D texture
        // but into 13, 13 and 6 for a stacked one.
        a_.OpUBFE(Dest::R(size_temp, 0b1000), Src::LU(2), Src::LU(9), fetch_dword(5));
        a_.OpIEq(Dest::R(size_temp, 0b1000), is_3d, Src::LU(2));
        a_.OpIf(true, is_3d);
        a_.OpUBFE(Dest::R(size_temp, 0b0111), Src::LU(11, 11, 10, 0), Src::LU(0, 11, 22, 0),
                  dword_2);
        a_.OpElse();
        a_.OpUBFE(Dest::R(size_temp, 0b0111), Src::LU(13, 13, 6, 0), Src::LU(0, 13, 26, 0),
                  dword_2);
        a_.OpEndIf();
        break;
    }
    // The fields hold the size minus one, so 255 stands for 256 texels. The mask leaves w out,
    // since adding to the is-3D flag or converting it to float would destroy it.
    a_.OpIAdd(Dest::R(size_temp, size_mask), size, Src::LU(1));
    a_.OpUToF(Dest::R(size_temp, size_mask), size);
  }

  // Offsets, divided by the resolution scale where it applies.
  if (offset_mask || (dimension == Dim::kCube && offsets[2] != 0.0f)) {
    a_.OpMov(Dest::R(offset_temp, 0b0111), Src::LF(offsets[0], offsets[1], offsets[2], 0.0f));
    if (scale_offsets) {
      // The result temporary can serve as scratch here because no part of the result has been
      // written yet.
      test_resolution_scaled(r);
      a_.OpIf(true, Src::R(r, dxbc::kSwizzleXXXX));
      // An offset of 1 at scale 2 becomes 0.5 guest texels, which is one texel of the stored
      // texture.
      a_.OpMul(Dest::R(offset_temp, (scale_offsets_x ? 0b01u : 0u) | (scale_offsets_y ? 0b10u : 0u)),
               Src::R(offset_temp),
               Src::LF(1.0f / float(draw_resolution_scale_x_),
                       1.0f / float(draw_resolution_scale_y_), 1.0f, 1.0f));
      a_.OpEndIf();
    }
  }
  const Src offset = Src::R(offset_temp);

  if (is_weights) {
    if (weights_scaled) {
      test_resolution_scaled(r);
      a_.OpIf(true, Src::R(r, dxbc::kSwizzleXXXX));
      a_.OpMul(Dest::R(coord_temp, coord_mask & 0b0011), c,
               Src::LF(float(draw_resolution_scale_x_), float(draw_resolution_scale_y_), 1.0f,
                       1.0f));
      a_.OpEndIf();
    }
    // The face of a cube has no weight, so its z is left out here and set to zero below along with
    // any other component asked for but not computed.
    std::uint32_t weight_mask = nonzero & coord_mask & (dimension == Dim::kCube ? 0b0011 : 0b0111);
    if (weight_mask) {
      const std::uint32_t with_offset = weight_mask & offset_mask;
      const std::uint32_t without_offset = weight_mask & ~offset_mask;
      if (unnormalized) {
        if (with_offset) {
          a_.OpAdd(Dest::R(r, with_offset), c, offset);
        }
        if (without_offset) {
          a_.OpMov(Dest::R(r, without_offset), c);
        }
      } else {
        // Normalized coordinates become texels first: 0.5 on 64 texels gives 32 - 0.5 + 3/2048,
        // about 31.5015, and the fraction 0.5015 is the weight. The components without an offset
        // take a plain multiply, since the offset temporary may not have been written.
        if (with_offset) {
          a_.OpMAd(Dest::R(r, with_offset), c, size, offset);
        }
        if (without_offset) {
          a_.OpMul(Dest::R(r, without_offset), c, size);
        }
      }
      a_.OpFrc(Dest::R(r, weight_mask), Src::R(r));
    }
    if (const std::uint32_t zero_mask = nonzero & ~weight_mask) {
      a_.OpMov(Dest::R(r, zero_mask), Src::LF(0.0f));
    }
    PopSystemTemp(3);
    return;
  }

  // Host coordinates.
  const std::uint32_t xy_mask = coord_mask & 0b0011;
  if (unnormalized) {
    // The offsets are in texels and so are the coordinates at this point, so they are added before
    // the division.
    if (offset_mask) {
      a_.OpAdd(Dest::R(coord_temp, offset_mask), c, offset);
    }
    a_.OpDiv(Dest::R(coord_temp, xy_mask), c, size);
    if (dimension == Dim::k3DOrStacked) {
      // A stacked texture's z stays a layer index.
      a_.OpDiv(Dest::R(coord_temp, 0b1000), c.Select(2), size.Select(2));
      a_.OpMovC(Dest::R(coord_temp, 0b0100), is_3d, c.Select(3), c.Select(2));
    }
  } else {
    // Offsets divided by the size (through the offset temporary, whose z
    // a 3D fetch still needs).
    if (const std::uint32_t xy_offset_mask = offset_mask & 0b0011) {
      a_.OpDiv(Dest::R(offset_temp, xy_offset_mask), offset, size);
      a_.OpAdd(Dest::R(coord_temp, xy_offset_mask), c, offset);
    }
    if (dimension == Dim::k3DOrStacked) {
      if (offset_mask & 0b0100) {
        // A true 3D texture needs the z offset in normalized form and a stacked one needs z in
        // layers, so the two branches convert opposite operands. With 8 layers, z = 0.5 and an
        // offset of 1, the stacked branch gives 0.5 * 8 + 1 = 5.
        a_.OpIf(true, is_3d);
        a_.OpDiv(Dest::R(coord_temp, 0b1000), offset.Select(2), size.Select(2));
        a_.OpAdd(Dest::R(coord_temp, 0b0100), c.Select(2), c.Select(3));
        a_.OpElse();
        a_.OpMAd(Dest::R(coord_temp, 0b0100), c.Select(2), size.Select(2), offset.Select(2));
        a_.OpEndIf();
      } else {
        // A stacked texture is addressed by layer, so a normalized z of 0.5 in 8 layers becomes 4,
        // while a true 3D texture keeps 0.5.
        a_.OpMul(Dest::R(coord_temp, 0b1000), c.Select(2), size.Select(2));
        a_.OpMovC(Dest::R(coord_temp, 0b0100), is_3d, c.Select(2), c.Select(3));
      }
    }
  }
  if (dimension == Dim::kCube) {
    // Face coordinates 1..2 to -1..1, then the face and its axis into a
    // direction of the host's cube.
    a_.OpMAd(Dest::R(coord_temp, 0b0011), c, Src::LF(2.0f), Src::LF(-3.0f));
    if (offsets[2] != 0.0f) {
      a_.OpAdd(Dest::R(coord_temp, 0b0100), c.Select(2), offset.Select(2));
    }
    // The conversion to unsigned turns negative values and NaN into 0, and the minimum caps the
    // face at 5, so the axis below is 0, 1 or 2. The axis is in the upper bits and the sign in bit
    // 0: face 5, 0b101, gives axis 2 with the sign set, the negative z face.
    a_.OpFToU(Dest::R(coord_temp, 0b0100), c.Select(2));
    a_.OpUMin(Dest::R(coord_temp, 0b0100), c.Select(2), Src::LU(5));
    a_.OpUBFE(Dest::R(coord_temp, 0b1100), Src::LU(0, 0, 2, 1), Src::LU(0, 0, 1, 0),
              c.Select(2));
    const Src negative = c.Select(3);
    a_.OpSwitch(c.Select(2));
    a_.OpCase(Src::LU(0));
    a_.OpMov(Dest::R(coord_temp, 0b0010), -c.Select(1));
    // Within a case, a component is read before it is replaced: x still holds the face coordinate
    // here and receives the major axis afterwards. The sign is kept in w because z is overwritten.
    a_.OpMovC(Dest::R(coord_temp, 0b0100), negative, c.Select(0), -c.Select(0));
    a_.OpMovC(Dest::R(coord_temp, 0b0001), negative, Src::LF(-1.0f), Src::LF(1.0f));
    a_.OpEndCase();
    a_.OpCase(Src::LU(1));
    a_.OpMovC(Dest::R(coord_temp, 0b0100), negative, -c.Select(1), c.Select(1));
    a_.OpMovC(Dest::R(coord_temp, 0b0010), negative, Src::LF(-1.0f), Src::LF(1.0f));
    a_.OpEndCase();
    a_.OpDefault();
    a_.OpMovC(Dest::R(coord_temp, 0b0001), negative, -c.Select(0), c.Select(0));
    a_.OpMov(Dest::R(coord_temp, 0b0010), -c.Select(1));
    a_.OpMovC(Dest::R(coord_temp, 0b0100), negative, Src::LF(-1.0f), Src::LF(1.0f));
    a_.OpEndCase();
    a_.OpEndSwitch();
  } else if (dimension == Dim::k2D) {
    // The 2D views are addressed with three coordinates, the third being the layer, so an ordinary
    // 2D texture reads layer 0. A 1D texture also needs a y, as it is bound as a 2D one.
    a_.OpMov(Dest::R(coord_temp, 0b0100), Src::LF(0.0f));
  } else if (dimension == Dim::k1D) {
    a_.OpMov(Dest::R(coord_temp, 0b0110), Src::LF(0.0f));
  }
  // The offsets and the size's xy are no longer needed in the offset
  // temporary; from here it holds sampling state.
  const std::uint32_t grad_x_temp = offset_temp;

  // Gradients or LOD.
  // A base-map mip filter samples level 0 whatever the gradients.
  const bool basemap = attributes.mip_filter == xenos::TextureFilter::kBaseMap && !is_lod_query;
  // Outside pixel shaders there are no screen-space derivatives, so a computed LOD without
  // register gradients goes to sample_l, with the sum of the biases as its level.
  const bool use_gradients =
      is_lod_query || (!basemap && attributes.use_computed_lod &&
                       (is_pixel_shader() || attributes.use_register_gradients));
  const std::uint32_t lod_temp = PushSystemTemp();
  const std::uint32_t grad_y_temp = PushSystemTemp();
  const Src lod = Src::R(lod_temp, dxbc::kSwizzleXXXX);
  if (!basemap && !is_lod_query) {
    // The bias is a signed 10-bit field with 5 fractional bits: a raw value of -48 is -48 / 32 =
    // -1.5 levels. The register LOD and the instruction's own bias are added in levels too.
    a_.OpIBFE(Dest::R(lod_temp, 0b0001), Src::LU(10), Src::LU(12), fetch_dword(4));
    a_.OpIToF(Dest::R(lod_temp, 0b0001), lod);
    if (attributes.use_register_lod) {
      a_.OpMAd(Dest::R(lod_temp, 0b0001), lod, Src::LF(1.0f / 32.0f),
               Src::R(system_temp_grad_h_lod_, dxbc::kSwizzleWWWW));
    } else {
      a_.OpMul(Dest::R(lod_temp, 0b0001), lod, Src::LF(1.0f / 32.0f));
    }
    if (attributes.lod_bias != 0.0f) {
      a_.OpAdd(Dest::R(lod_temp, 0b0001), lod, Src::LF(attributes.lod_bias));
    }
  } else {
    a_.OpMov(Dest::R(lod_temp, 0b0001), Src::LF(0.0f));
  }
  // The LOD query takes its own derivatives.
  if (use_gradients && !is_lod_query) {
    const std::uint32_t grad_mask = coord_mask;
    if (attributes.use_register_gradients) {
      a_.OpMov(Dest::R(grad_x_temp, grad_mask), Src::R(system_temp_grad_h_lod_));
      a_.OpMov(Dest::R(grad_y_temp, grad_mask), Src::R(system_temp_grad_v_vfetch_address_));
      if (unnormalized && dimension != Dim::kCube) {
        a_.OpDiv(Dest::R(grad_x_temp, xy_mask), Src::R(grad_x_temp), size);
        a_.OpDiv(Dest::R(grad_y_temp, xy_mask), Src::R(grad_y_temp), size);
        if (dimension == Dim::k3DOrStacked) {
          // A true 3D texture has a normalized z by now, so its z gradient is divided as well. The
          // z of a stacked texture is a layer index, and its gradient stays in layers.
          a_.OpIf(true, is_3d);
          a_.OpDiv(Dest::R(grad_x_temp, 0b0100), Src::R(grad_x_temp), size);
          a_.OpDiv(Dest::R(grad_y_temp, 0b0100), Src::R(grad_y_temp), size);
          a_.OpEndIf();
        }
      }
    } else {
      // The coordinates are in host form already, so their x and y derivatives need no division by
      // the size.
      a_.OpDerivRTXCoarse(Dest::R(grad_x_temp, grad_mask), c);
      a_.OpDerivRTYCoarse(Dest::R(grad_y_temp, grad_mask), c);
    }
    if (!basemap && !is_lod_query) {
      // From here on lod is a factor and no longer a level. Scaling both gradients by 2^bias moves
      // the level the host selects by the bias: a bias of 1 doubles the gradients and picks the
      // next smaller mip.
      a_.OpExp(Dest::R(lod_temp, 0b0001), lod);
      a_.OpMul(Dest::R(grad_x_temp, grad_mask), Src::R(grad_x_temp), lod);
      a_.OpMul(Dest::R(grad_y_temp, grad_mask), Src::R(grad_y_temp), lod);
    }
    if (dimension == Dim::k1D) {
      a_.OpMov(Dest::R(grad_x_temp, 0b0010), Src::LF(0.0f));
      a_.OpMov(Dest::R(grad_y_temp, 0b0010), Src::LF(0.0f));
    }
    if (dimension == Dim::kCube) {
      // vkd3d 1.2 aborts on sample_d of a cube (it reads the derivatives
      // with the cube's zero offset components): the LOD the gradients
      // give, log2 of the longer one in texels of a face, goes to sample_l.
      a_.OpMov(Dest::R(grad_x_temp, 0b1000), Src::LF(0.0f));
      a_.OpMov(Dest::R(grad_y_temp, 0b1000), Src::LF(0.0f));
      // With w cleared above, dp4 yields the squared length of the three-component gradient. The
      // longer one is chosen among the squares, which saves a square root.
      a_.OpDP4(Dest::R(lod_temp, 0b1000), Src::R(grad_x_temp), Src::R(grad_x_temp));
      a_.OpDP4(Dest::R(grad_y_temp, 0b1000), Src::R(grad_y_temp), Src::R(grad_y_temp));
      a_.OpMax(Dest::R(lod_temp, 0b1000), Src::R(lod_temp).Select(3),
               Src::R(grad_y_temp).Select(3));
      a_.OpSqrt(Dest::R(lod_temp, 0b1000), Src::R(lod_temp).Select(3));
      a_.OpMul(Dest::R(lod_temp, 0b1000), Src::R(lod_temp).Select(3), size.Select(0));
      // A face spans -1 to 1, two units, so a length is worth half the face size in texels. On a
      // face of 256 texels, a gradient of 1/64 is 1/64 * 256 * 0.5 = 2 texels, and log2 gives
      // level 1. A zero gradient gives minus infinity, which sampling clamps to the most detailed
      // level.
      a_.OpMul(Dest::R(lod_temp, 0b1000), Src::R(lod_temp).Select(3), Src::LF(0.5f));
      a_.OpLog(Dest::R(lod_temp, 0b1000), Src::R(lod_temp).Select(3));
    }
  }

  // Sampler.
  std::uint32_t sampler_index;
  if (is_lod_query) {
    sampler_index = FindOrAddSamplerBinding(fetch_constant, attributes.mag_filter,
                                            attributes.min_filter,
                                            xenos::TextureFilter::kLinear,
                                            attributes.aniso_filter);
  } else {
    // sample_l gets a single level and no gradients, so there is no direction to filter along and
    // anisotropy is turned off. That also lets such fetches share a sampler whatever ratio they
    // name.
    sampler_index = FindOrAddSamplerBinding(
        fetch_constant, attributes.mag_filter, attributes.min_filter, attributes.mip_filter,
        use_gradients ? attributes.aniso_filter : xenos::AnisoFilter::kDisabled);
  }

  // Descriptors: bindful slots, or with bindless resources the heap indices
  // in x (texture) and y (sampler) of a temporary.
  const std::uint32_t descriptor_temp = bindless_resources_used_ ? PushSystemTemp() : kUnassigned;
  auto descriptor_index_src = [&](std::uint32_t descriptor_index) {
    return Src::CB(UseConstantBuffer(cbuffer_index_descriptor_indices_),
                   std::uint32_t(CbufferRegister::kDescriptorIndices), descriptor_index >> 2,
                   (descriptor_index & 3) * 0x55);
  };
  Src sampler;
  if (bindless_resources_used_) {
    // y is written once and holds the sampler index for the rest of the fetch; x is rewritten for
    // each texture view.
    a_.OpMov(Dest::R(descriptor_temp, 0b0010),
             descriptor_index_src(sampler_bindings_[sampler_index].bindless_descriptor_index));
    sampler = Src::S(0, dxbc::Index::Relative(descriptor_temp, 1));
  } else {
    sampler = Src::S(sampler_index, sampler_index);
  }
  // With bindless resources this emits a mov into x of the descriptor temporary, so the operand it
  // returns is good until the next call. It must be called inside the same branch as the
  // instruction that uses it, directly before that instruction.
  auto texture = [&](Dim binding_dimension, bool is_signed) {
    const std::uint32_t index =
        FindOrAddTextureBinding(fetch_constant, binding_dimension, is_signed);
    const TextureBinding& binding = texture_bindings_[index];
    if (!bindless_resources_used_) {
      return Src::T(binding.bindful_srv_index, index + 1);
    }
    std::uint32_t* table = &srv_index_bindless_textures_2d_;
    if (binding.dimension == Dim::k3DOrStacked) {
      table = &srv_index_bindless_textures_3d_;
    } else if (binding.dimension == Dim::kCube) {
      table = &srv_index_bindless_textures_cube_;
    }
    // A table gets its SRV slot when a texture of its dimension is first used, so a shader without
    // cubes declares no cube table.
    if (*table == kUnassigned) {
      *table = srv_count_++;
    }
    a_.OpMov(Dest::R(descriptor_temp, 0b0001),
             descriptor_index_src(binding.bindless_descriptor_index));
    return Src::T(*table, dxbc::Index::Relative(descriptor_temp, 0));
  };
  const Dim view_2d_or_cube = dimension == Dim::kCube ? Dim::kCube : Dim::k2D;

  if (is_lod_query) {
    // The signed view when all four components are signed, else the
    // unsigned one (their mips are alike).
    const std::uint32_t signs_word = fetch_constant >> 2;
    // A fetch constant has four 2-bit sign modes in one byte, and mode 1 is signed, so 0x55,
    // 0b01010101, means that all four are.
    a_.OpUBFE(Dest::R(r, 0b0010), Src::LU(8), Src::LU((fetch_constant & 3) * 8),
              SystemConstantSrc(SystemConstant::kTextureSwizzledSigns,
                                (signs_word & 3) * 0x55, signs_word >> 2));
    a_.OpIEq(Dest::R(r, 0b0010), Src::R(r, dxbc::kSwizzleYYYY), Src::LU(0x55));
    auto lod_of = [&](Dim binding_dimension) {
      a_.OpIf(true, Src::R(r, dxbc::kSwizzleYYYY));
      a_.OpLOD(Dest::R(r, 0b0001), c, 3, texture(binding_dimension, true), sampler);
      a_.OpElse();
      a_.OpLOD(Dest::R(r, 0b0001), c, 3, texture(binding_dimension, false), sampler);
      a_.OpEndIf();
    };
    if (dimension == Dim::k3DOrStacked) {
      a_.OpIf(true, is_3d);
      lod_of(Dim::k3DOrStacked);
      a_.OpElse();
      // The layer coordinate is rounded to the nearest integer by the host, so it is rounded down
      // first to stay in the layer the guest addresses.
      a_.OpRoundNI(Dest::R(coord_temp, 0b0100), c.Select(2));
      lod_of(Dim::k2D);
      a_.OpEndIf();
    } else {
      lod_of(view_2d_or_cube);
    }
    if (descriptor_temp != kUnassigned) {
      PopSystemTemp();
    }
    PopSystemTemp(5);
    return;
  }

  // Sign modes of the used components, already in result order.
  const std::uint32_t signs_temp = PushSystemTemp();
  const std::uint32_t signed_flags_temp = PushSystemTemp();
  const std::uint32_t extra_temp = PushSystemTemp();
  {
    const std::uint32_t signs_word = fetch_constant >> 2;
    const std::uint32_t base = (fetch_constant & 3) * 8;
    // Four fetch constants share a dword and four dwords a vector: constant 21 is in dword 5, so
    // element 1, component y, and its modes start at bit (21 & 3) * 8 = 8.
    a_.OpUBFE(Dest::R(signs_temp, nonzero), Src::LU(2),
              Src::LU(base, base + 2, base + 4, base + 6),
              SystemConstantSrc(SystemConstant::kTextureSwizzledSigns, (signs_word & 3) * 0x55,
                                signs_word >> 2));
    a_.OpIEq(Dest::R(signed_flags_temp, nonzero), Src::R(signs_temp), Src::LU(1));
  }
  // When all the components used are signed, the unsigned sample is skipped, yet the movc in
  // sample_views still reads the target, so it must hold a defined value.
  a_.OpMov(Dest::R(r, nonzero), Src::LF(0.0f));
  // All-signed in extra.x's place: lod_temp.y, any-signed lod_temp.z.
  {
    std::uint32_t first = std::uint32_t(std::countr_zero(nonzero));
    // Both flags start from the first component used and the loop adds the others, by AND for y
    // and by OR for z. Unused components are left out, as their modes must not cause an extra
    // sample.
    a_.OpMov(Dest::R(lod_temp, 0b0110), Src::R(signed_flags_temp).Select(first));
    for (std::uint32_t i = first + 1; i < 4; ++i) {
      if (nonzero & (1u << i)) {
        a_.OpAnd(Dest::R(lod_temp, 0b0010), Src::R(lod_temp, dxbc::kSwizzleYYYY),
                 Src::R(signed_flags_temp).Select(i));
        a_.OpOr(Dest::R(lod_temp, 0b0100), Src::R(lod_temp, dxbc::kSwizzleZZZZ),
                Src::R(signed_flags_temp).Select(i));
      }
    }
  }
  const Src all_signed = Src::R(lod_temp, dxbc::kSwizzleYYYY);
  const Src any_signed = Src::R(lod_temp, dxbc::kSwizzleZZZZ);

  // Both views into `target` (the used components), the signed one where
  // the component's mode is signed.
  auto sample_views = [&](std::uint32_t target, const Src& coords, Dim binding_dimension,
                          std::uint32_t grad_count) {
    auto sample = [&](std::uint32_t dest_temp, bool is_signed) {
      const Src tex = texture(binding_dimension, is_signed);
      if (use_gradients && dimension == Dim::kCube) {
        a_.OpSampleL(Dest::R(dest_temp, nonzero), coords, 3, tex, sampler,
                     Src::R(lod_temp).Select(3));
      } else if (use_gradients) {
        a_.OpSampleD(Dest::R(dest_temp, nonzero), coords, 3, tex, sampler, Src::R(grad_x_temp),
                     Src::R(grad_y_temp), grad_count);
      } else {
        a_.OpSampleL(Dest::R(dest_temp, nonzero), coords, 3, tex, sampler, lod);
      }
    };
    // A texture whose components agree in sign costs one sample at run time, a mixed one costs
    // two. In the mixed case the unsigned values are in the target first and the movc replaces
    // just the signed components.
    a_.OpIf(false, all_signed);
    sample(target, false);
    a_.OpEndIf();
    a_.OpIf(true, any_signed);
    sample(extra_temp, true);
    a_.OpMovC(Dest::R(target, nonzero), Src::R(signed_flags_temp), Src::R(extra_temp),
              Src::R(target));
    a_.OpEndIf();
  };

  if (dimension != Dim::k3DOrStacked) {
    sample_views(r, c, view_2d_or_cube, dimension == Dim::kCube ? 3 : 2);
  } else {
    a_.OpIf(true, is_3d);
    sample_views(r, c, Dim::k3DOrStacked, 3);
    a_.OpElse();
    // A stacked 2D texture: the layers z and z + 1 blended by the volume
    // filter's weight, kept in the coordinates' free w.
    const Src weight = c.Select(3);
    // A weight of 0 means that one layer is enough. It stays so when the volume filter turns out
    // to be point, and the blend below is skipped.
    a_.OpMov(Dest::R(coord_temp, 0b1000), Src::LF(0.0f));
    const xenos::TextureFilter vol_mag = attributes.vol_mag_filter;
    const xenos::TextureFilter vol_min = attributes.vol_min_filter;
    // Into lod_temp.w: whether the volume filter is linear (all ones).
    auto filter_is_linear = [&](xenos::TextureFilter filter, std::uint32_t keep_bit,
                                std::uint32_t component) {
      if (filter == xenos::TextureFilter::kUseFetchConst) {
        // The fetch constant has one bit for each volume filter, bit 0 for magnification and bit 1
        // for minification. The comparison turns the bit into all ones or 0, the same form as the
        // constant in the other branch.
        a_.OpUBFE(Dest::R(lod_temp, 1u << component), Src::LU(1), Src::LU(keep_bit),
                  fetch_dword(4));
        a_.OpINE(Dest::R(lod_temp, 1u << component), Src::R(lod_temp).Select(component),
                 Src::LU(0));
      } else {
        a_.OpMov(Dest::R(lod_temp, 1u << component),
                 Src::LU(filter == xenos::TextureFilter::kLinear ? UINT32_MAX : 0));
      }
    };
    bool may_be_linear = true;
    // Without gradients there is no sign of minification, so the magnification filter decides; the
    // same holds when both filters are given and equal. If that filter is known to be neither
    // linear nor taken from the fetch constant, no code for a second layer is emitted at all.
    if (!use_gradients || (vol_mag != xenos::TextureFilter::kUseFetchConst &&
                           vol_mag == vol_min)) {
      if (vol_mag == xenos::TextureFilter::kLinear ||
          vol_mag == xenos::TextureFilter::kUseFetchConst) {
        filter_is_linear(vol_mag, 0, 3);
      } else {
        may_be_linear = false;
      }
    } else {
      // Minifying along z when a z gradient (in layers) exceeds one.
      if (unnormalized) {
        a_.OpMax(Dest::R(lod_temp, 0b1000), Src::R(grad_x_temp).Select(2),
                 Src::R(grad_y_temp).Select(2));
      } else {
        a_.OpMul(Dest::R(lod_temp, 0b1000), Src::R(grad_x_temp).Select(2), size.Select(2));
        a_.OpMul(Dest::R(extra_temp, 0b0001), Src::R(grad_y_temp).Select(2), size.Select(2));
        a_.OpMax(Dest::R(lod_temp, 0b1000), Src::R(lod_temp).Select(3),
                 Src::R(extra_temp).Select(0));
      }
      a_.OpLT(Dest::R(lod_temp, 0b1000), Src::LF(1.0f), Src::R(lod_temp).Select(3));
      a_.OpIf(true, Src::R(lod_temp).Select(3));
      filter_is_linear(vol_min, 1, 3);
      a_.OpElse();
      filter_is_linear(vol_mag, 0, 3);
      a_.OpEndIf();
    }
    if (may_be_linear) {
      a_.OpIf(true, Src::R(lod_temp).Select(3));
      // Layer n has its centre at n + 0.5, so z = 2.75 becomes 2.25: layer 2 with a weight of 0.25
      // for layer 3. At z = 0.25 the layers are -1 and 0, which the host clamps to the same layer
      // 0, so the blend changes nothing.
      a_.OpAdd(Dest::R(coord_temp, 0b0100), c.Select(2), Src::LF(-0.5f));
      a_.OpFrc(Dest::R(coord_temp, 0b1000), c.Select(2));
      a_.OpEndIf();
    }
    // This is needed for point filtering too: the host rounds the layer to the nearest, so 2.75
    // would read layer 3 instead of 2.
    a_.OpRoundNI(Dest::R(coord_temp, 0b0100), c.Select(2));
    sample_views(r, c, Dim::k2D, 2);
    if (may_be_linear) {
      // A coordinate exactly on a layer's centre has no share in the next layer, so the second
      // sample is skipped.
      a_.OpNE(Dest::R(lod_temp, 0b1000), weight, Src::LF(0.0f));
      a_.OpIf(true, Src::R(lod_temp).Select(3));
      a_.OpAdd(Dest::R(coord_temp, 0b0100), c.Select(2), Src::LF(1.0f));
      // The second layer goes through the signs temporary, whose modes are
      // read again below.
      sample_views(signs_temp, c, Dim::k2D, 2);
      // Linear interpolation in two steps: the difference of the layers is formed in place, then
      // weighted and added to the first layer.
      a_.OpAdd(Dest::R(signs_temp, nonzero), Src::R(signs_temp), -Src::R(r));
      a_.OpMAd(Dest::R(r, nonzero), Src::R(signs_temp), weight, Src::R(r));
      a_.OpEndIf();
      // The modes again, the second layer having taken their place.
      const std::uint32_t signs_word = fetch_constant >> 2;
      const std::uint32_t base = (fetch_constant & 3) * 8;
      a_.OpUBFE(Dest::R(signs_temp, nonzero), Src::LU(2),
                Src::LU(base, base + 2, base + 4, base + 6),
                SystemConstantSrc(SystemConstant::kTextureSwizzledSigns,
                                  (signs_word & 3) * 0x55, signs_word >> 2));
    }
    a_.OpEndIf();
  }

  // Biased and gamma components.
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (!(nonzero & (1u << i))) {
      continue;
    }
    // Modes 0 and 1 have no case, as their samples are already in final form. Mode 2 stretches 0
    // to 1 into -1 to 1, so 0.5 becomes 0.
    a_.OpSwitch(Src::R(signs_temp).Select(i));
    a_.OpCase(Src::LU(2));
    a_.OpMAd(Dest::R(r, 1u << i), Src::R(r).Select(i), Src::LF(2.0f), Src::LF(-1.0f));
    a_.OpEndCase();
    a_.OpCase(Src::LU(3));
    // The component is converted in place and has not been saturated yet, so the emitter is told
    // to do it. x and y of the extra temporary are free, because the last sample has been merged
    // into the result.
    PWLGammaToLinear(a_, r, i, r, i, false, extra_temp, 0, extra_temp, 1);
    a_.OpEndCase();
    a_.OpEndSwitch();
  }

  // Exponent adjust: 2^adjust built from its exponent bits.
  a_.OpIBFE(Dest::R(extra_temp, 0b0001), Src::LU(6), Src::LU(13), fetch_dword(3));
  // The signed 6-bit adjust is added to the exponent field of 1.0: for -2, 0x3F800000 - 2 *
  // 0x800000 = 0x3E800000, which is 0.25. The range of -32 to 31 cannot leave the normal floats.
  a_.OpIMAd(Dest::R(extra_temp, 0b0001), Src::R(extra_temp).Select(0), Src::LI(0x800000),
            Src::LI(0x3F800000));
  a_.OpMul(Dest::R(r, nonzero), Src::R(r), Src::R(extra_temp).Select(0));

  // Popped in the reverse order of pushing: signs, flags and extra, then the descriptor temporary
  // if there is one, then the five of the coordinate part.
  PopSystemTemp(3);
  if (descriptor_temp != kUnassigned) {
    PopSystemTemp();
  }
  PopSystemTemp(5);
}

}  // namespace qel::graphics
