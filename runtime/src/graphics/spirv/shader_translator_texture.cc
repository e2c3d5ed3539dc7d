// Texture fetch: the guest texture unit's coordinate conventions (fetch
// constant sizes, unnormalised coordinates, the half-texel-ish bias of every
// offset, cube faces, stacked 2D textures addressed as 3D), its level of
// detail and gradients, per-component signedness and gamma, and the image and
// sampler bindings the fetches sample with.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glslang/SPIRV/GLSL.std.450.h>

#include "graphics/spirv/shader_translator.h"
#include "qel/graphics/command_processor.h"
#include "qel/graphics/ucode.h"

namespace qel::graphics {

namespace {

// Every offset the texture unit applies carries this bias, even a zero one;
// without it texels on exact boundaries land on the other side.
constexpr float kOffsetBias = 3.0f / 2048.0f;

// Gives the letters used in sampler variable names. Anything other than the three named filters,
// including the request to use the fetch constant's own filter, becomes f.
char FilterLetter(xenos::TextureFilter filter) {
  switch (filter) {
    case xenos::TextureFilter::kPoint:
      return 'p';
    case xenos::TextureFilter::kLinear:
      return 'l';
    case xenos::TextureFilter::kBaseMap:
      return 'b';
    default:
      return 'f';
  }
}

}  // namespace

// Returns the index of the image variable for a fetch constant, dimension and signedness, creating
// it on first use. Entries are only appended here, so an index stays valid, and it doubles as the
// descriptor binding number. Signed and unsigned data need separate entries, because they are read
// through separate views.
std::size_t SpirvShaderTranslator::FindOrAddTextureBinding(std::uint32_t fetch_constant,
                                                           xenos::FetchOpDimension dimension,
                                                           bool is_signed) {
  // 1D textures are sampled as one-row 2D arrays.
  if (dimension == xenos::FetchOpDimension::k1D) {
    // Done before the search, so that a 1D and a 2D fetch from the same constant share one binding
    // instead of creating two.
    dimension = xenos::FetchOpDimension::k2D;
  }
  for (std::size_t i = 0; i < texture_bindings_.size(); ++i) {
    const TextureBinding& binding = texture_bindings_[i];
    if (binding.fetch_constant == fetch_constant && binding.dimension == dimension &&
        binding.is_signed == is_signed) {
      return i;
    }
  }
  SpirvBuilder& b = *builder_;
  spv::Dim dim;
  bool arrayed = false;
  const char* dimension_name;
  switch (dimension) {
    case xenos::FetchOpDimension::k3DOrStacked:
      dim = spv::Dim3D;
      dimension_name = "3d";
      break;
    case xenos::FetchOpDimension::kCube:
      dim = spv::DimCube;
      dimension_name = "cube";
      break;
    // 2D images are always arrays. This lets stacked textures use the same type as plain ones, and
    // it is why plain 2D and 1D fetches have to supply a layer of 0 when sampling.
    default:
      dim = spv::Dim2D;
      arrayed = true;
      dimension_name = "2d";
      break;
  }
  spv::Id type = b.makeImageType(type_float_, dim, false, arrayed, false, 1,
                                 spv::ImageFormatUnknown);
  // Taken before the push below, so it is the position the new entry will have. Fetch constant 3
  // read as unsigned 2D is named pl_texture3_2d_u.
  std::size_t index = texture_bindings_.size();
  std::string name =
      fmt::format("pl_texture{}_{}_{}", fetch_constant, dimension_name, is_signed ? 's' : 'u');
  spv::Id variable =
      b.createVariable(spv::NoPrecision, spv::StorageClassUniformConstant, type, name.c_str());
  // Pixel and vertex textures are in different sets, so each stage can number its bindings from 0
  // without clashing with the other.
  b.addDecoration(variable, spv::DecorationDescriptorSet,
                  int(is_pixel_shader() ? kDescriptorSetTexturesPixel
                                        : kDescriptorSetTexturesVertex));
  b.addDecoration(variable, spv::DecorationBinding, int(index));
  if (features_.spirv_version >= 0x00010400) {
    main_interface_.push_back(variable);
  }
  texture_bindings_.push_back({fetch_constant, dimension, is_signed, variable});
  return index;
}

// Finds or creates the sampler for a combination of fetch constant and filters, and returns its
// index in sampler_bindings_. That index is not yet a descriptor binding, unlike the one for
// textures.
std::size_t SpirvShaderTranslator::FindOrAddSamplerBinding(std::uint32_t fetch_constant,
                                                           xenos::TextureFilter mag_filter,
                                                           xenos::TextureFilter min_filter,
                                                           xenos::TextureFilter mip_filter,
                                                           xenos::AnisoFilter aniso_filter) {
  // Values past 8:1, apart from the one that defers to the fetch constant, are folded into 16:1
  // before the search, so equivalent requests get the same sampler.
  if (aniso_filter > xenos::AnisoFilter::kMax_8_1 &&
      aniso_filter != xenos::AnisoFilter::kUseFetchConst) {
    aniso_filter = xenos::AnisoFilter::kMax_16_1;
  }
  for (std::size_t i = 0; i < sampler_bindings_.size(); ++i) {
    const SamplerBinding& binding = sampler_bindings_[i];
    if (binding.fetch_constant == fetch_constant && binding.mag_filter == mag_filter &&
        binding.min_filter == min_filter && binding.mip_filter == mip_filter &&
        binding.aniso_filter == aniso_filter) {
      return i;
    }
  }
  SpirvBuilder& b = *builder_;
  std::string name = fmt::format("pl_sampler{}_{}{}{}", fetch_constant, FilterLetter(mag_filter),
                                 FilterLetter(min_filter), FilterLetter(mip_filter));
  // The suffix appears only when the instruction overrides the anisotropy. The enumeration value
  // is a log2 plus one, so 3 gives _a4, while 0 gives _a0.
  if (aniso_filter != xenos::AnisoFilter::kUseFetchConst) {
    std::uint32_t aniso = std::uint32_t(aniso_filter);
    name += aniso ? fmt::format("_a{}", 1u << (aniso - 1)) : std::string("_a0");
  }
  spv::Id variable = b.createVariable(spv::NoPrecision, spv::StorageClassUniformConstant,
                                      b.makeSamplerType(), name.c_str());
  b.addDecoration(variable, spv::DecorationDescriptorSet,
                  int(is_pixel_shader() ? kDescriptorSetTexturesPixel
                                        : kDescriptorSetTexturesVertex));
  // The binding follows the textures, whose final count is known only at
  // completion.
  if (features_.spirv_version >= 0x00010400) {
    main_interface_.push_back(variable);
  }
  std::size_t index = sampler_bindings_.size();
  sampler_bindings_.push_back(
      {fetch_constant, mag_filter, min_filter, mip_filter, aniso_filter, variable});
  return index;
}

// Samples the unsigned and signed views, each only if some component needs it at run time, and
// returns both results as values usable after the call. A view that was not sampled yields zeros.
// The caller fills in the coordinates and either the LOD or the gradients; the sampler field is
// overwritten here. Passing a lerp factor and first samples blends the new sample with them, as
// needed for filtering between layers.
void SpirvShaderTranslator::SampleTexture(spv::Builder::TextureParameters& texture_parameters,
                                          spv::ImageOperandsMask image_operands_mask,
                                          spv::Id image_unsigned, spv::Id image_signed,
                                          spv::Id sampler, spv::Id is_any_unsigned,
                                          spv::Id is_any_signed, spv::Id& sampled_unsigned_out,
                                          spv::Id& sampled_signed_out, spv::Id lerp_factor,
                                          spv::Id lerp_first_unsigned,
                                          spv::Id lerp_first_signed) {
  SpirvBuilder& b = *builder_;
  for (std::uint32_t view = 0; view < 2; ++view) {
    bool is_signed = view != 0;
    spv::Id image = is_signed ? image_signed : image_unsigned;
    spv::Id lerp_first = is_signed ? lerp_first_signed : lerp_first_unsigned;
    // The hint asks the driver to keep a real branch, so that the view that is not needed is not
    // sampled.
    SpirvBuilder::IfBuilder view_if(is_signed ? is_any_signed : is_any_unsigned,
                                    spv::SelectionControlDontFlattenMask, b);
    // SPIR-V requires an OpSampledImage result to be used in the block that creates it, so the
    // image and sampler are combined inside the branch instead of once up front.
    texture_parameters.sampler = b.createBinOp(
        spv::OpSampledImage, b.makeSampledImageType(b.getTypeId(image)), image, sampler);
    // With the LOD or gradients given explicitly, this needs no implicit derivatives, which would
    // be undefined in a branch that neighbouring pixels may not take.
    spv::Id result = b.createTextureCall(spv::NoPrecision, type_float4_, false, false, false,
                                         false, false, texture_parameters, image_operands_mask);
    // Computes first + (result - first) * factor: a first sample of 0.2, a new one of 0.6 and a
    // factor of 0.25 give 0.3. Without the two optional arguments the sample is returned as it is.
    if (lerp_factor != spv::NoResult && lerp_first != spv::NoResult) {
      result = b.createNoContractionBinOp(
          spv::OpFAdd, type_float4_, lerp_first,
          b.createNoContractionBinOp(
              spv::OpVectorTimesScalar, type_float4_,
              b.createNoContractionBinOp(spv::OpFSub, type_float4_, result, lerp_first),
              lerp_factor));
    }
    // The branch has to be closed before the phi is created, since the phi belongs to the merge
    // block.
    view_if.makeEndIf();
    (is_signed ? sampled_signed_out : sampled_unsigned_out) =
        view_if.createMergePhi(result, const_float4_0_);
  }
}

// Emits the LOD query in both sides of a run-time choice between the signed and unsigned views. A
// texture with mixed signs uses the unsigned one. The capability is added here, so shaders that
// never query the LOD do not require it.
spv::Id SpirvShaderTranslator::QueryTextureLod(spv::Builder::TextureParameters& texture_parameters,
                                               spv::Id image_unsigned, spv::Id image_signed,
                                               spv::Id sampler, spv::Id is_all_signed) {
  SpirvBuilder& b = *builder_;
  b.addCapability(spv::CapabilityImageQuery);
  auto query = [&](spv::Id image) {
    // Combined separately in each branch, for the same block rule as in SampleTexture. This also
    // replaces whatever sampler the caller's parameters held.
    texture_parameters.sampler = b.createBinOp(
        spv::OpSampledImage, b.makeSampledImageType(b.getTypeId(image)), image, sampler);
    // The second component is the level relative to the base level.
    return b.createCompositeExtract(
        b.createTextureQueryCall(spv::OpImageQueryLod, texture_parameters, false), type_float_,
        1);
  };
  SpirvBuilder::IfBuilder signed_if(is_all_signed, spv::SelectionControlDontFlattenMask, b);
  spv::Id lod_signed = query(image_signed);
  signed_if.makeBeginElse();
  spv::Id lod_unsigned = query(image_unsigned);
  signed_if.makeEndIf();
  return signed_if.createMergePhi(lod_signed, lod_unsigned);
}

// Translates one texture instruction. Setters store their operand and return, and gradient
// requests return after taking derivatives. The rest share the steps that decode sizes and read
// coordinates; weights leave after that, LOD queries after the coordinate transform, and real
// fetches go on to sampling, sign handling and exponent bias. Each path past the setters ends in
// store_result, so a failed or constant result is still written.
void SpirvShaderTranslator::ProcessTextureFetchInstruction(
    const ParsedTextureFetchInstruction& instr) {
  // Comes before the first emitted instruction, so that the stores of the setters below are also
  // subject to the predicate.
  UpdateInstructionPredication(instr.is_predicated, instr.predicate_condition);
  EnsureBuildPointAvailable();
  SpirvBuilder& b = *builder_;
  const ParsedTextureFetchInstruction::Attributes& attributes = instr.attributes;
  const InstructionOperand& coordinate_operand = instr.operands[0];

  // The texture-state setters keep their values for later fetches.
  switch (instr.opcode) {
    case ucode::FetchOpcode::kSetTextureLod:
      // The mask selects one component, matching the scalar variable.
      b.createStore(GetOperandComponents(LoadOperandStorage(coordinate_operand),
                                         coordinate_operand, 0b0001),
                    var_main_tfetch_lod_);
      return;
    case ucode::FetchOpcode::kSetTextureGradientsHorz:
    case ucode::FetchOpcode::kSetTextureGradientsVert:
      // Three components are stored whatever the texture dimension, because the dimension is known
      // only at the fetch that uses them. That fetch drops the ones it does not need.
      b.createStore(GetOperandComponents(LoadOperandStorage(coordinate_operand),
                                         coordinate_operand, 0b0111),
                    instr.opcode == ucode::FetchOpcode::kSetTextureGradientsHorz
                        ? var_main_tfetch_gradients_h_
                        : var_main_tfetch_gradients_v_);
      return;
    default:
      break;
  }

  // Two masks are kept apart: the components the destination reads, and those among them that need
  // computing. Clearing a bit in nonzero_components still writes the component, but as 0.0.
  std::uint32_t used_result_components = instr.result.GetUsedResultComponents();
  std::uint32_t used_count = std::uint32_t(std::popcount(used_result_components));
  std::uint32_t nonzero_components = instr.GetNonZeroResultComponents();
  bool is_pixel = is_pixel_shader();
  switch (instr.opcode) {
    case ucode::FetchOpcode::kTextureFetch:
    case ucode::FetchOpcode::kGetTextureGradients:
      break;
    case ucode::FetchOpcode::kGetTextureWeights:
      // The weight between mip levels is always 0.
      nonzero_components &= ~0b1000u;
      break;
    case ucode::FetchOpcode::kGetTextureComputedLod:
      // The computed LOD comes from differences between neighbouring pixels, so the query makes
      // sense only in a pixel shader without explicit LOD or gradients. Otherwise the result is
      // zeros.
      if (!attributes.use_computed_lod || attributes.use_register_gradients || !is_pixel) {
        EmitTranslationError("getCompTexLOD used with explicit LOD or gradients - contradicts MSDN",
                             false);
        nonzero_components = 0;
      }
      break;
    case ucode::FetchOpcode::kGetTextureBorderColorFrac:
      EmitTranslationError("getBCF is unimplemented", false);
      nonzero_components = 0;
      break;
    default:
      EmitTranslationError("Unknown texture fetch operation", true);
      nonzero_components = 0;
      break;
  }

  // Result components, each 0.0 until a step below fills it.
  spv::Id result_components[4] = {const_float_0_, const_float_0_, const_float_0_,
                                  const_float_0_};
  // Packs the used components in order without gaps and stores them. With a used mask of 0b1010
  // the value is a two-component vector holding Y and W.
  auto store_result = [&]() {
    if (!used_result_components) {
      // Only constant components (if any) are written.
      StoreResult(instr.result, spv::NoResult);
      return;
    }
    std::vector<spv::Id> parts;
    for (std::uint32_t i = 0; i < 4; ++i) {
      if (used_result_components & (1u << i)) {
        parts.push_back((nonzero_components & (1u << i)) ? result_components[i]
                                                         : const_float_0_);
      }
    }
    // A single component is passed as a scalar, since a vector cannot be built from one value.
    spv::Id value = used_count > 1
                        ? b.createCompositeConstruct(type_float_vectors_[used_count - 1], parts)
                        : parts[0];
    StoreResult(instr.result, value, false);
  };
  // Leaving here means that an instruction whose result is all zeros adds no texture or sampler
  // bindings to the shader.
  if (!nonzero_components) {
    store_result();
    return;
  }

  if (instr.opcode == ucode::FetchOpcode::kGetTextureGradients) {
    // Derivatives exist only between fragment invocations; a vertex
    // shader's gradients are zero.
    if (is_pixel) {
      // The coarse derivative instructions are not part of the base shader capability.
      b.addCapability(spv::CapabilityDerivativeControl);
      spv::Id operand_storage = LoadOperandStorage(coordinate_operand);
      spv::Id source_x = spv::NoResult, source_y = spv::NoResult;
      // Result components 0 and 1 are the horizontal and vertical derivatives of the x coordinate,
      // and 2 and 3 are those of y. Each coordinate is read only if one of its two derivatives is
      // needed.
      bool need_x = (nonzero_components & 0b0011) != 0;
      bool need_y = (nonzero_components & 0b1100) != 0;
      if (need_x && need_y) {
        spv::Id xy = GetOperandComponents(operand_storage, coordinate_operand, 0b0011);
        source_x = b.createCompositeExtract(xy, type_float_, 0);
        source_y = b.createCompositeExtract(xy, type_float_, 1);
      } else if (need_x) {
        source_x = GetOperandComponents(operand_storage, coordinate_operand, 0b0001);
      } else {
        source_y = GetOperandComponents(operand_storage, coordinate_operand, 0b0010);
      }
      for (std::uint32_t i = 0; i < 4; ++i) {
        if (nonzero_components & (1u << i)) {
          // The lowest bit of the component index picks the direction and the upper bit picks the
          // coordinate, so component 2 is the horizontal derivative of y.
          result_components[i] = b.createUnaryOp(i & 1 ? spv::OpDPdyCoarse : spv::OpDPdxCoarse,
                                                 type_float_, i < 2 ? source_x : source_y);
        }
      }
    } else {
      nonzero_components = 0;
    }
    store_result();
    return;
  }

  // Texture fetch, computed LOD and weights.
  bool is_lod_query = instr.opcode == ucode::FetchOpcode::kGetTextureComputedLod;
  bool is_weights = instr.opcode == ucode::FetchOpcode::kGetTextureWeights;
  xenos::FetchOpDimension dimension = instr.dimension;
  bool is_3d_or_stacked = dimension == xenos::FetchOpDimension::k3DOrStacked;
  bool is_cube = dimension == xenos::FetchOpDimension::kCube;
  bool unnormalized = attributes.unnormalized_coordinates;
  // The second operand names the fetch constant. Its six words, its bit or field in the system
  // constants and its bindings are all derived from this number.
  std::uint32_t fetch_constant = instr.operands[1].storage_index;
  std::uint32_t coordinate_count = dimension == xenos::FetchOpDimension::k1D   ? 1
                                   : dimension == xenos::FetchOpDimension::k2D ? 2
                                                                                : 3;
  // Gradients are available: from the neighbouring pixels or the registers.
  bool use_gradients =
      attributes.use_computed_lod && (is_pixel || attributes.use_register_gradients);

  // Bindings, loaded here for all the sampling below.
  spv::Id sampler = spv::NoResult;
  spv::Id image_2d_unsigned = spv::NoResult, image_2d_signed = spv::NoResult;
  spv::Id image_3d_unsigned = spv::NoResult, image_3d_signed = spv::NoResult;
  // Weights are computed from the coordinates alone, so they add no bindings.
  if (!is_weights) {
    // The LOD query ignores the instruction's mip filter and uses linear, so queries that differ
    // only in that filter share one sampler.
    xenos::TextureFilter mip_filter =
        is_lod_query ? xenos::TextureFilter::kLinear : attributes.mip_filter;
    // Anisotropic filtering works from gradients. With an explicit LOD there are none, so the
    // sampler is requested with it disabled.
    xenos::AnisoFilter aniso_filter = (is_lod_query || use_gradients)
                                          ? attributes.aniso_filter
                                          : xenos::AnisoFilter::kDisabled;
    std::size_t sampler_index =
        FindOrAddSamplerBinding(fetch_constant, attributes.mag_filter, attributes.min_filter,
                                mip_filter, aniso_filter);
    sampler = b.createLoad(sampler_bindings_[sampler_index].variable, spv::NoPrecision);
    // For this dimension the instruction does not tell a 3D texture from a stack of 2D layers, and
    // only the fetch constant does at run time. Both kinds are bound, which makes four images with
    // the signed and unsigned views.
    xenos::FetchOpDimension dimension_2d = is_3d_or_stacked ? xenos::FetchOpDimension::k2D
                                                            : dimension;
    auto load_texture = [&](xenos::FetchOpDimension texture_dimension, bool is_signed) {
      std::size_t index = FindOrAddTextureBinding(fetch_constant, texture_dimension, is_signed);
      return b.createLoad(texture_bindings_[index].variable, spv::NoPrecision);
    };
    // Loaded here, ahead of the branches that follow, so that the ids are available in each of
    // them.
    image_2d_unsigned = load_texture(dimension_2d, false);
    image_2d_signed = load_texture(dimension_2d, true);
    if (is_3d_or_stacked) {
      image_3d_unsigned = load_texture(xenos::FetchOpDimension::k3DOrStacked, false);
      image_3d_signed = load_texture(xenos::FetchOpDimension::k3DOrStacked, true);
    }
  }

  // Offsets in texels.
  float offsets[3] = {};
  // A LOD query keeps zero offsets, because adding a constant to a coordinate does not change its
  // derivatives.
  if (!is_lod_query) {
    offsets[0] = attributes.offset_x + kOffsetBias;
    if (coordinate_count >= 2) {
      offsets[1] = attributes.offset_y + kOffsetBias;
    }
    if (is_3d_or_stacked) {
      offsets[2] = attributes.offset_z + kOffsetBias;
    } else if (is_cube) {
      // The face index takes its offset as it stands.
      offsets[2] = attributes.offset_z;
    }
    // Filtering blends between texel centres, which lie half a texel in, so the weight is measured
    // from there. A position of 10.75 texels becomes about 10.2515 with the bias, and its weight
    // is about 0.2515.
    if (is_weights) {
      offsets[0] -= 0.5f;
      if (coordinate_count >= 2) {
        offsets[1] -= 0.5f;
      }
      if (is_3d_or_stacked) {
        offsets[2] -= 0.5f;
      } else if (is_cube) {
        // A face index is not a filtered axis, so neither the half texel nor the instruction's
        // offset applies to it.
        offsets[2] = 0.0f;
      }
    }
  }

  // The sizes needed, as a mask of x, y, z.
  std::uint32_t size_mask = 0;
  // Collects the axes whose size must be read from the fetch constant, so no decoding is emitted
  // for the others. Weights need a size only to turn normalised coordinates into texels, and only
  // for the requested axes.
  if (is_weights) {
    if (!unnormalized) {
      size_mask = nonzero_components & ((1u << (is_cube ? 2 : coordinate_count)) - 1);
    }
  } else {
    // An offset is in texels, so it has to be divided by the size of its axis. Because of the
    // bias, even an instruction offset of 0 needs the size here.
    std::uint32_t offset_axes = is_cube ? 2 : coordinate_count;
    for (std::uint32_t i = 0; i < offset_axes; ++i) {
      if (offsets[i] != 0.0f) {
        size_mask |= 1u << i;
      }
    }
    if (unnormalized) {
      size_mask |= dimension == xenos::FetchOpDimension::k1D ? 0b001 : 0b011;
    }
    // Needed in both coordinate modes: 3D textures want z normalised and stacked ones want it in
    // layers, so one of the two kinds always needs a conversion.
    if (is_3d_or_stacked) {
      size_mask |= 0b100;
    }
  }
  spv::Id is_3d = spv::NoResult;
  // The test for a 3D texture is emitted only if something depends on it. Weights with
  // unnormalised coordinates need no sizes, so they skip it.
  if (is_3d_or_stacked && (!is_weights || size_mask)) {
    is_3d = b.createBinOp(
        spv::OpIEqual, type_bool_,
        b.createTriOp(spv::OpBitFieldUExtract, type_uint_,
                      LoadFetchConstantWord(fetch_constant * 6 + 5), b.makeUintConstant(9),
                      b.makeUintConstant(2)),
        b.makeUintConstant(2));
  }
  spv::Id sizes[3] = {};
  if (size_mask) {
    spv::Id size_word = LoadFetchConstantWord(fetch_constant * 6 + 2);
    auto field = [&](std::uint32_t offset, std::uint32_t count) {
      return b.createTriOp(spv::OpBitFieldUExtract, type_uint_, size_word,
                           b.makeUintConstant(offset), b.makeUintConstant(count));
    };
    // (offset, width) of the 2D and stacked fields, then of the 3D ones.
    static constexpr std::uint32_t kFields2D[3][2] = {{0, 13}, {13, 13}, {26, 6}};
    static constexpr std::uint32_t kFields3D[3][2] = {{0, 11}, {11, 11}, {22, 10}};
    // Sizes are stored minus one in word 2 of the fetch constant. A 1024 by 512 2D texture holds
    // 1023 in the low 13 bits and 511 in the next 13.
    for (std::uint32_t i = 0; i < 3; ++i) {
      if (!(size_mask & (1u << i))) {
        continue;
      }
      spv::Id size_minus_1;
      if (dimension == xenos::FetchOpDimension::k1D) {
        // A 1D texture uses one 24-bit field for its width. Its size mask contains only x outside
        // the weights path.
        size_minus_1 = field(0, 24);
      } else if (is_3d_or_stacked) {
        // Both layouts are decoded and the right one is selected, since the two pack the same word
        // differently. Stacked textures have 6 bits for depth, so up to 64 layers, and 3D ones
        // have 10 bits, so up to 1024.
        size_minus_1 = b.createTriOp(spv::OpSelect, type_uint_, is_3d,
                                     field(kFields3D[i][0], kFields3D[i][1]),
                                     field(kFields2D[i][0], kFields2D[i][1]));
      } else {
        size_minus_1 = field(kFields2D[i][0], kFields2D[i][1]);
      }
      // Adding one before the conversion makes the smallest size 1, so the divisions by it below
      // never divide by zero.
      sizes[i] = b.createUnaryOp(
          spv::OpConvertUToF, type_float_,
          b.createBinOp(spv::OpIAdd, type_uint_, size_minus_1, b.makeUintConstant(1)));
    }
  }

  // Coordinates.
  spv::Id coordinates[3] = {const_float_0_, const_float_0_, const_float_0_};
  {
    // Weights read only the coordinates they return. The mip weight bit was cleared earlier and an
    // empty mask has already returned, so at least one coordinate is left.
    std::uint32_t coordinate_mask =
        is_weights ? nonzero_components & 0b0111 : (1u << coordinate_count) - 1;
    spv::Id operand_storage = LoadOperandStorage(coordinate_operand);
    spv::Id read = GetOperandComponents(operand_storage, coordinate_operand, coordinate_mask);
    std::uint32_t read_count = std::uint32_t(std::popcount(coordinate_mask));
    // The operand arrives packed, so its components are counted separately from the axes. With a
    // mask of 0b0101, the two values read go to x and z.
    std::uint32_t position = 0;
    for (std::uint32_t i = 0; i < 3; ++i) {
      if (coordinate_mask & (1u << i)) {
        coordinates[i] = read_count > 1
                             ? b.createCompositeExtract(read, type_float_, position++)
                             : read;
      }
    }
  }

  // Resolution-scaled render-to-texture data: its texels are s times
  // smaller, so are its offsets.
  std::uint32_t resolution_scales[2] = {draw_resolution_scale_x_, draw_resolution_scale_y_};
  // Stays without a result unless the option is on and some scale is above 1. The code below tests
  // for that, so an unscaled configuration emits none of the selects.
  spv::Id is_resolution_scaled = spv::NoResult;
  if (QEL_FLAG(draw_resolution_scaled_texture_offsets).load() &&
      (resolution_scales[0] > 1 || resolution_scales[1] > 1)) {
    // The system constant has one bit per fetch constant, set for textures that currently hold
    // scaled data. The scales are fixed in the shader, but whether they apply is decided at run
    // time.
    is_resolution_scaled = b.createBinOp(
        spv::OpINotEqual, type_bool_,
        b.createBinOp(spv::OpBitwiseAnd, type_uint_,
                      LoadSystemConstant(kSystemConstantTexturesResolutionScaled, type_uint_),
                      b.makeUintConstant(1u << fetch_constant)),
        const_uint_0_);
  }
  // Only x and y can be scaled, and the depth or layer axis stays at guest size.
  auto axis_scaled = [&](std::uint32_t axis) {
    return is_resolution_scaled != spv::NoResult && axis < 2 && resolution_scales[axis] > 1;
  };

  // The weights are the fractional texel positions. Each requested axis is brought to texels,
  // shifted by its offset, and reduced to its fraction.
  if (is_weights) {
    for (std::uint32_t i = 0; i < 3; ++i) {
      if (!(nonzero_components & (1u << i))) {
        continue;
      }
      if (axis_scaled(i)) {
        // Weights are wanted between host texels, so the position is multiplied by the scale. At
        // scale 2, a guest position of 10.3 becomes 20.6, and with the half texel and the bias its
        // weight is about 0.1015.
        spv::Id scale = b.makeFloatConstant(float(resolution_scales[i]));
        if (unnormalized) {
          coordinates[i] = b.createTriOp(
              spv::OpSelect, type_float_, is_resolution_scaled,
              b.createNoContractionBinOp(spv::OpFMul, type_float_, coordinates[i], scale),
              coordinates[i]);
        } else if (sizes[i] != spv::NoResult) {
          // For normalised coordinates the size is scaled instead, as it is multiplied into the
          // position just below. Scaling both would apply the factor twice.
          sizes[i] = b.createTriOp(
              spv::OpSelect, type_float_, is_resolution_scaled,
              b.createNoContractionBinOp(spv::OpFMul, type_float_, sizes[i], scale), sizes[i]);
        }
      }
      spv::Id value = coordinates[i];
      if (!unnormalized && sizes[i] != spv::NoResult) {
        value = b.createNoContractionBinOp(spv::OpFMul, type_float_, value, sizes[i]);
      }
      if (offsets[i] != 0.0f) {
        value = b.createNoContractionBinOp(spv::OpFAdd, type_float_, value,
                                           b.makeFloatConstant(offsets[i]));
      }
      // Fract subtracts the floor, so a negative position still gives a positive weight: -0.25
      // becomes 0.75.
      result_components[i] =
          b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450Fract, value);
    }
    store_result();
    return;
  }

  // Coordinate transform into the host's normalised coordinates.
  auto offset_of = [&](std::uint32_t axis) {
    // Returns the offset of an axis in guest texels. At scale 2 an offset of 1 becomes 0.5, which
    // is one texel of the scaled data, because the division that follows uses the guest size.
    spv::Id offset = b.makeFloatConstant(offsets[axis]);
    if (axis_scaled(axis)) {
      offset = b.createTriOp(
          spv::OpSelect, type_float_, is_resolution_scaled,
          b.createNoContractionBinOp(spv::OpFMul, type_float_, offset,
                                     b.makeFloatConstant(1.0f / float(resolution_scales[axis]))),
          offset);
    }
    return offset;
  };
  // Handles x and y alone. The z coordinate means different things for 3D, stacked and cube
  // textures, and is treated separately below.
  for (std::uint32_t i = 0; i < std::min(coordinate_count, 2u); ++i) {
    if (offsets[i] != 0.0f) {
      spv::Id offset = offset_of(i);
      // Unnormalised coordinates take the offset first and are divided together with it: 10 in a
      // texture 256 wide becomes (10 + 0.0015) / 256. Normalised ones get the offset divided by
      // the size and then added.
      if (unnormalized) {
        coordinates[i] = b.createNoContractionBinOp(
            spv::OpFDiv, type_float_,
            b.createNoContractionBinOp(spv::OpFAdd, type_float_, coordinates[i], offset),
            sizes[i]);
      } else {
        coordinates[i] = b.createNoContractionBinOp(
            spv::OpFAdd, type_float_, coordinates[i],
            b.createNoContractionBinOp(spv::OpFDiv, type_float_, offset, sizes[i]));
      }
    } else if (unnormalized) {
      // Reached without an offset, as in LOD queries, where the only work left is the division.
      coordinates[i] =
          b.createNoContractionBinOp(spv::OpFDiv, type_float_, coordinates[i], sizes[i]);
    }
  }
  if (is_3d_or_stacked) {
    spv::Id offset_z = offsets[2] != 0.0f ? b.makeFloatConstant(offsets[2]) : spv::NoResult;
    // The z coordinate has two possible outcomes. For a 3D texture it ends up normalised, and for
    // a stacked one it ends up as a layer position. With normalised input it is the stacked case
    // that needs a conversion: z of 0.5 with 4 layers becomes 2 plus the offset.
    if (!unnormalized) {
      SpirvBuilder::IfBuilder is_3d_if(is_3d, spv::SelectionControlDontFlattenMask, b);
      // The offset is in texels along z, so for a 3D texture it is divided by the depth before
      // being added.
      spv::Id z_3d = coordinates[2];
      if (offset_z != spv::NoResult) {
        z_3d = b.createNoContractionBinOp(
            spv::OpFAdd, type_float_, z_3d,
            b.createNoContractionBinOp(spv::OpFDiv, type_float_, offset_z, sizes[2]));
      }
      is_3d_if.makeBeginElse();
      // A stacked texture's z is in layers from here on.
      spv::Id z_stacked =
          b.createNoContractionBinOp(spv::OpFMul, type_float_, coordinates[2], sizes[2]);
      if (offset_z != spv::NoResult) {
        z_stacked = b.createNoContractionBinOp(spv::OpFAdd, type_float_, z_stacked, offset_z);
      }
      is_3d_if.makeEndIf();
      coordinates[2] = is_3d_if.createMergePhi(z_3d, z_stacked);
    } else {
      // Unnormalised z is already in layers, so the offset is added directly for both kinds, and
      // only a 3D texture is then divided by its depth. A z of 2 in a depth of 8 gives 0.25 plus
      // the offset, while a stack keeps 2 plus the offset.
      if (offset_z != spv::NoResult) {
        coordinates[2] =
            b.createNoContractionBinOp(spv::OpFAdd, type_float_, coordinates[2], offset_z);
      }
      coordinates[2] = b.createTriOp(
          spv::OpSelect, type_float_, is_3d,
          b.createNoContractionBinOp(spv::OpFDiv, type_float_, coordinates[2], sizes[2]),
          coordinates[2]);
    }
  }
  spv::Id cube_direction = spv::NoResult;
  if (is_cube) {
    // Guest face coordinates 1..2 map to -1..1.
    spv::Id two = b.makeFloatConstant(2.0f);
    spv::Id three = b.makeFloatConstant(3.0f);
    // Each is computed as 2 * x - 3, so 1 gives -1, 1.5 gives 0 and 2 gives 1. The offsets were
    // already added to the coordinates above.
    spv::Id st[2];
    for (std::uint32_t i = 0; i < 2; ++i) {
      st[i] = b.createNoContractionBinOp(
          spv::OpFSub, type_float_,
          b.createNoContractionBinOp(spv::OpFMul, type_float_, coordinates[i], two), three);
    }
    spv::Id face = coordinates[2];
    if (offsets[2] != 0.0f) {
      face = b.createNoContractionBinOp(spv::OpFAdd, type_float_, face,
                                        b.makeFloatConstant(offsets[2]));
    }
    // The clamp keeps the face between 0 and 5 and turns a NaN into 0, so the conversion to an
    // integer is always defined. The fraction is dropped: 3.7 selects face 3.
    face = b.createUnaryOp(
        spv::OpConvertFToU, type_uint_,
        b.createTriBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450NClamp, face,
                               const_float_0_, b.makeFloatConstant(5.0f)));
    // Faces come in pairs, positive then negative, for the X, Y and Z axes. Face 3 has axis 1 and
    // its lowest bit set, so it is negative Y.
    spv::Id axis = b.createBinOp(spv::OpShiftRightLogical, type_uint_, face,
                                 b.makeUintConstant(1));
    spv::Id is_negative = b.createBinOp(
        spv::OpINotEqual, type_bool_,
        b.createBinOp(spv::OpBitwiseAnd, type_uint_, face, b.makeUintConstant(1)),
        const_uint_0_);
    spv::Id sign = b.createTriOp(spv::OpSelect, type_float_, is_negative,
                                 b.makeFloatConstant(-1.0f), const_float_1_);
    spv::Id s = st[0], t = st[1];
    spv::Id neg_s = b.createNoContractionUnaryOp(spv::OpFNegate, type_float_, s);
    spv::Id neg_t = b.createNoContractionUnaryOp(spv::OpFNegate, type_float_, t);
    auto pick = [&](spv::Id when_negative, spv::Id when_positive) {
      return b.createTriOp(spv::OpSelect, type_float_, is_negative, when_negative, when_positive);
    };
    // One row per major axis, giving the direction that the host maps back to the same face and
    // position. The major component is the sign, and the other two are s and t with the signs of
    // the standard cube face layout. Face 1 with s of 0.5 and t of 0.25 gives (-1, -0.25, 0.5).
    spv::Id directions[3][3] = {
        {sign, neg_t, pick(s, neg_s)},
        {s, sign, pick(neg_t, t)},
        {pick(neg_s, s), neg_t, sign},
    };
    spv::Id is_axis_x = b.createBinOp(spv::OpIEqual, type_bool_, axis, const_uint_0_);
    spv::Id is_axis_y = b.createBinOp(spv::OpIEqual, type_bool_, axis, b.makeUintConstant(1));
    spv::Id components[3];
    for (std::uint32_t i = 0; i < 3; ++i) {
      // The axis is at most 2 after the clamp, so whatever is neither X nor Y is Z and needs no
      // third test.
      components[i] = b.createTriOp(
          spv::OpSelect, type_float_, is_axis_x, directions[0][i],
          b.createTriOp(spv::OpSelect, type_float_, is_axis_y, directions[1][i],
                        directions[2][i]));
    }
    // The direction is left at its natural length, because cube sampling depends only on the
    // ratios of its components.
    cube_direction = b.createCompositeConstruct(type_float3_, {components[0], components[1],
                                                               components[2]});
  }

  // Signedness of the fetch constant's result components.
  auto load_system_constant_word = [&](SystemConstantIndex member, std::uint32_t element,
                                       std::uint32_t component) {
    // Three indices lead to a single word: the member, the element of its uint4 array, and the
    // component of that uint4.
    id_vector_temp_ = {b.makeIntConstant(int(member)), b.makeIntConstant(int(element)),
                       b.makeIntConstant(int(component))};
    return b.createLoad(
        b.createAccessChain(spv::StorageClassUniform, uniform_system_constants_, id_vector_temp_),
        spv::NoPrecision);
  };
  // Each texture has 8 bits of signs, 2 per component, so a word covers 4 textures and a uint4
  // covers 16. Fetch constant 22 is in element 1, component 1, at bit 16.
  spv::Id signs_word = load_system_constant_word(kSystemConstantTextureSwizzledSigns,
                                                 fetch_constant / 16, (fetch_constant / 4) % 4);
  std::uint32_t signs_shift = (fetch_constant % 4) * 8;

  // Cleared, because a zero id means an absent operand. The paths below fill in only the fields
  // they use.
  spv::Builder::TextureParameters texture_parameters = {};

  if (is_lod_query) {
    // 0x55 is 01 in each of the four 2-bit fields, meaning that all four components are signed.
    // The whole byte is compared, whichever components the instruction uses, as the query only has
    // to choose one view.
    spv::Id is_all_signed = b.createBinOp(
        spv::OpIEqual, type_bool_,
        b.createTriOp(spv::OpBitFieldUExtract, type_uint_, signs_word,
                      b.makeUintConstant(signs_shift), b.makeUintConstant(8)),
        b.makeUintConstant(0x55));
    if (is_cube) {
      texture_parameters.coords = cube_direction;
      result_components[0] = QueryTextureLod(texture_parameters, image_2d_unsigned,
                                             image_2d_signed, sampler, is_all_signed);
    } else if (is_3d_or_stacked) {
      // The kind of texture is known only at run time, so a query is emitted for each kind and the
      // results are merged.
      SpirvBuilder::IfBuilder is_3d_if(is_3d, spv::SelectionControlDontFlattenMask, b);
      texture_parameters.coords = b.createCompositeConstruct(
          type_float3_, {coordinates[0], coordinates[1], coordinates[2]});
      spv::Id lod_3d = QueryTextureLod(texture_parameters, image_3d_unsigned, image_3d_signed,
                                       sampler, is_all_signed);
      is_3d_if.makeBeginElse();
      // An LOD query on an array image takes no layer, so the z coordinate is left out here,
      // unlike when sampling.
      texture_parameters.coords =
          b.createCompositeConstruct(type_float2_, {coordinates[0], coordinates[1]});
      spv::Id lod_stacked = QueryTextureLod(texture_parameters, image_2d_unsigned,
                                            image_2d_signed, sampler, is_all_signed);
      is_3d_if.makeEndIf();
      result_components[0] = is_3d_if.createMergePhi(lod_3d, lod_stacked);
    } else {
      texture_parameters.coords =
          b.createCompositeConstruct(type_float2_, {coordinates[0], coordinates[1]});
      result_components[0] = QueryTextureLod(texture_parameters, image_2d_unsigned,
                                             image_2d_signed, sampler, is_all_signed);
    }
    store_result();
    return;
  }

  // Sampling (opcode 1).
  spv::Id sign_codes[4] = {};
  spv::Id is_signed_component[4] = {};
  spv::Id is_any_signed = spv::NoResult, is_all_signed = spv::NoResult;
  // Reads the sign code of each needed component and combines them into run-time conditions for
  // sampling either view. Components that are not needed take no part, so they cannot cause an
  // extra sample.
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (!(nonzero_components & (1u << i))) {
      continue;
    }
    sign_codes[i] = b.createTriOp(spv::OpBitFieldUExtract, type_uint_, signs_word,
                                  b.makeUintConstant(signs_shift + 2 * i), b.makeUintConstant(2));
    // Only code 1 reads the signed view. Codes 0, 2 and 3 start from unsigned data, and the last
    // two are converted after sampling.
    is_signed_component[i] =
        b.createBinOp(spv::OpIEqual, type_bool_, sign_codes[i], b.makeUintConstant(1));
    // The first needed component starts both conditions and the later ones are folded in. The mask
    // is not empty at this point, so both are set after the loop.
    if (is_any_signed == spv::NoResult) {
      is_any_signed = is_signed_component[i];
      is_all_signed = is_signed_component[i];
    } else {
      is_any_signed =
          b.createBinOp(spv::OpLogicalOr, type_bool_, is_any_signed, is_signed_component[i]);
      is_all_signed =
          b.createBinOp(spv::OpLogicalAnd, type_bool_, is_all_signed, is_signed_component[i]);
    }
  }
  // If not all of the needed components are signed, at least one needs the unsigned view. For a
  // uniformly signed or unsigned texture, only one view is sampled.
  spv::Id is_any_unsigned = b.createUnaryOp(spv::OpLogicalNot, type_bool_, is_all_signed);

  // Level of detail: the fetch constant's bias, the register LOD and the
  // instruction's bias.
  spv::Id fetch_word_4 = LoadFetchConstantWord(fetch_constant * 6 + 4);
  // The bias is a signed 10-bit field at bit 12, in steps of 1/32, so a raw value of -16 means
  // -0.5. The word is first reinterpreted as signed, because the extraction needs its input and
  // result to have the same type.
  spv::Id lod = b.createNoContractionBinOp(
      spv::OpFMul, type_float_,
      b.createUnaryOp(spv::OpConvertSToF, type_float_,
                      b.createTriOp(spv::OpBitFieldSExtract, type_int_,
                                    b.createUnaryOp(spv::OpBitcast, type_int_, fetch_word_4),
                                    b.makeUintConstant(12), b.makeUintConstant(10))),
      b.makeFloatConstant(1.0f / 32.0f));
  // The two optional terms are added to the fetch constant's bias, so lod holds the sum that is
  // applied below either as a level or as a gradient scale.
  if (attributes.use_register_lod) {
    lod = b.createNoContractionBinOp(spv::OpFAdd, type_float_, lod,
                                     b.createLoad(var_main_tfetch_lod_, spv::NoPrecision));
  }
  if (attributes.lod_bias != 0.0f) {
    lod = b.createNoContractionBinOp(spv::OpFAdd, type_float_, lod,
                                     b.makeFloatConstant(attributes.lod_bias));
  }
  spv::ImageOperandsMask image_operands_mask;
  spv::Id gradient_h = spv::NoResult, gradient_v = spv::NoResult;
  if (!use_gradients) {
    // Without gradients the sum is the level itself, passed explicitly. This is the path for
    // vertex shaders that use no register gradients.
    image_operands_mask = spv::ImageOperandsLodMask;
    texture_parameters.lod = lod;
  } else {
    image_operands_mask = spv::ImageOperandsGradMask;
    // Gradient sampling takes no LOD bias operand, so the bias is applied to the gradients. The
    // level is the log2 of the gradient length, so multiplying by 2 to the power of lod raises it
    // by lod: a bias of 1 doubles the gradients.
    spv::Id gradient_scale =
        b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450Exp2, lod);
    // Cube gradients are those of the direction vector, which has three components.
    std::uint32_t gradient_count = is_cube ? 3 : coordinate_count;
    spv::Id gradient_type = type_float_vectors_[gradient_count - 1];
    if (attributes.use_register_gradients) {
      for (std::uint32_t direction = 0; direction < 2; ++direction) {
        spv::Id gradient = b.createLoad(
            direction ? var_main_tfetch_gradients_v_ : var_main_tfetch_gradients_h_,
            spv::NoPrecision);
        // The stored gradients have three components, so they are cut down to the number the
        // texture dimension uses.
        if (gradient_count == 1) {
          gradient = b.createCompositeExtract(gradient, type_float_, 0);
        } else if (gradient_count == 2) {
          gradient = b.createRvalueSwizzle(spv::NoPrecision, type_float2_, gradient, {0, 1});
        }
        // Gradients given in texels are divided by the size to match the normalised coordinates.
        // Cube textures are left out, as their gradients are of a direction and not of a position.
        if (unnormalized && !is_cube) {
          std::vector<spv::Id> size_parts(sizes, sizes + gradient_count);
          spv::Id size = gradient_count > 1 ? b.createCompositeConstruct(gradient_type, size_parts)
                                            : sizes[0];
          gradient = b.createNoContractionBinOp(spv::OpFDiv, gradient_type, gradient, size);
        }
        (direction ? gradient_v : gradient_h) = gradient;
      }
    } else {
      // Derivatives are taken of the transformed coordinates, so they are already in the host's
      // space and need no division by the size. For a cube, that means the direction vector.
      b.addCapability(spv::CapabilityDerivativeControl);
      spv::Id differentiated;
      if (is_cube) {
        differentiated = cube_direction;
      } else if (gradient_count == 1) {
        differentiated = coordinates[0];
      } else {
        std::vector<spv::Id> parts(coordinates, coordinates + gradient_count);
        differentiated = b.createCompositeConstruct(gradient_type, parts);
      }
      gradient_h = b.createUnaryOp(spv::OpDPdxCoarse, gradient_type, differentiated);
      gradient_v = b.createUnaryOp(spv::OpDPdyCoarse, gradient_type, differentiated);
    }
    for (spv::Id* gradient : {&gradient_h, &gradient_v}) {
      *gradient = b.createNoContractionBinOp(
          gradient_count > 1 ? spv::OpVectorTimesScalar : spv::OpFMul, gradient_type, *gradient,
          gradient_scale);
      // A 1D texture is bound as a one-row 2D array, whose gradients have two components, so the
      // missing one is filled with zero.
      if (gradient_count == 1) {
        *gradient = b.createCompositeConstruct(type_float2_, {*gradient, const_float_0_});
      }
    }
    texture_parameters.gradX = gradient_h;
    texture_parameters.gradY = gradient_v;
  }

  spv::Id sampled_unsigned, sampled_signed;
  // Cube and plain 2D textures need one SampleTexture call. The 3D or stacked case needs separate
  // code for each kind, and filtering between layers may take a second call.
  if (is_cube) {
    texture_parameters.coords = cube_direction;
    SampleTexture(texture_parameters, image_operands_mask, image_2d_unsigned, image_2d_signed,
                  sampler, is_any_unsigned, is_any_signed, sampled_unsigned, sampled_signed);
  } else if (!is_3d_or_stacked) {
    // The third coordinate is the array layer, which is 0 for a texture that is not stacked. A 1D
    // fetch also has a y of 0 here, unless its coordinates were changed above.
    texture_parameters.coords = b.createCompositeConstruct(
        type_float3_, {coordinates[0], coordinates[1], const_float_0_});
    SampleTexture(texture_parameters, image_operands_mask, image_2d_unsigned, image_2d_signed,
                  sampler, is_any_unsigned, is_any_signed, sampled_unsigned, sampled_signed);
  } else {
    SpirvBuilder::IfBuilder is_3d_if(is_3d, spv::SelectionControlDontFlattenMask, b);
    texture_parameters.coords = b.createCompositeConstruct(
        type_float3_, {coordinates[0], coordinates[1], coordinates[2]});
    spv::Id sampled_3d_unsigned, sampled_3d_signed;
    // The 3D view gets all three coordinates normalised, and the sampler does the filtering along
    // z in hardware.
    SampleTexture(texture_parameters, image_operands_mask, image_3d_unsigned, image_3d_signed,
                  sampler, is_any_unsigned, is_any_signed, sampled_3d_unsigned,
                  sampled_3d_signed);
    is_3d_if.makeBeginElse();
    // Stacked: z in layers, blended between two layers when filtered.
    spv::Id stacked_gradient_h = spv::NoResult, stacked_gradient_v = spv::NoResult;
    // For an array image the gradients cover only x and y, because the layer is not a filtered
    // axis. The parameters are overwritten only after the 3D sample has been emitted with the full
    // gradients.
    if (use_gradients) {
      stacked_gradient_h =
          b.createRvalueSwizzle(spv::NoPrecision, type_float2_, gradient_h, {0, 1});
      stacked_gradient_v =
          b.createRvalueSwizzle(spv::NoPrecision, type_float2_, gradient_v, {0, 1});
      texture_parameters.gradX = stacked_gradient_h;
      texture_parameters.gradY = stacked_gradient_v;
    }
    // Whether to blend between layers is either fixed by the instruction or known only at run
    // time. If layers_linear_known is true, layers_linear holds the answer; otherwise the
    // condition is in layers_linear_run_time.
    bool layers_linear_known = true;
    bool layers_linear = false;
    spv::Id layers_linear_run_time = spv::NoResult;
    // Emits a test of one bit of fetch constant word 4, which is where the filters along z are
    // found when the instruction defers to the fetch constant.
    auto fetch_bit = [&](std::uint32_t bit) {
      return b.createBinOp(
          spv::OpINotEqual, type_bool_,
          b.createBinOp(spv::OpBitwiseAnd, type_uint_, fetch_word_4, b.makeUintConstant(1u << bit)),
          const_uint_0_);
    };
    xenos::TextureFilter vol_mag = attributes.vol_mag_filter;
    xenos::TextureFilter vol_min = attributes.vol_min_filter;
    // With an explicit LOD there are no gradients to tell magnification from minification, so only
    // the magnification filter is consulted.
    if (!use_gradients) {
      if (vol_mag == xenos::TextureFilter::kUseFetchConst) {
        layers_linear_known = false;
        layers_linear_run_time = fetch_bit(0);
      } else {
        layers_linear = vol_mag == xenos::TextureFilter::kLinear;
      }
    } else if (vol_mag != xenos::TextureFilter::kUseFetchConst &&
               vol_min != xenos::TextureFilter::kUseFetchConst &&
               (vol_mag == xenos::TextureFilter::kLinear) ==
                   (vol_min == xenos::TextureFilter::kLinear)) {
      // Both filters are fixed by the instruction and agree on whether to blend, so the choice
      // between them does not matter and is made during translation.
      layers_linear = vol_mag == xenos::TextureFilter::kLinear;
    } else {
      layers_linear_known = false;
      spv::Id layer_gradient = b.createBinBuiltinCall(
          type_float_, ext_inst_glsl_std_450_, GLSLstd450NMax,
          b.createCompositeExtract(gradient_h, type_float_, 2),
          b.createCompositeExtract(gradient_v, type_float_, 2));
      if (!unnormalized) {
        layer_gradient =
            b.createNoContractionBinOp(spv::OpFMul, type_float_, layer_gradient, sizes[2]);
      }
      auto filter_linear = [&](xenos::TextureFilter filter, std::uint32_t bit) {
        return filter == xenos::TextureFilter::kUseFetchConst
                   ? fetch_bit(bit)
                   : b.makeBoolConstant(filter == xenos::TextureFilter::kLinear);
      };
      spv::Id mag_linear = filter_linear(vol_mag, 0);
      spv::Id min_linear = filter_linear(vol_min, 1);
      layers_linear_run_time = b.createTriOp(
          spv::OpSelect, type_bool_,
          b.createBinOp(spv::OpFOrdLessThan, type_bool_, layer_gradient, const_float_1_),
          min_linear, mag_linear);
    }
    spv::Id layer = coordinates[2];
    // Layer centres lie at half positions, so blending starts half a layer lower. A position of
    // 2.75 becomes 2.25, which mixes 0.75 of layer 2 with 0.25 of layer 3. Point filtering keeps
    // 2.75 and takes layer 2.
    if (!layers_linear_known || layers_linear) {
      spv::Id layer_minus_half = b.createNoContractionBinOp(spv::OpFSub, type_float_, layer,
                                                            b.makeFloatConstant(0.5f));
      layer = layers_linear_known ? layer_minus_half
                                  : b.createTriOp(spv::OpSelect, type_float_,
                                                  layers_linear_run_time, layer_minus_half,
                                                  layer);
    }
    // The host rounds the layer to the nearest integer, so the floor is taken here; otherwise 2.75
    // would read layer 3. Values outside the stack, such as the -1 that results from blending
    // below the first centre, are clamped by the host to a valid layer.
    spv::Id layer_floor =
        b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450Floor, layer);
    texture_parameters.coords =
        b.createCompositeConstruct(type_float3_, {coordinates[0], coordinates[1], layer_floor});
    spv::Id sampled_stacked_unsigned, sampled_stacked_signed;
    // This sample is the final result for point filtering, and the lower of the two layers when
    // blending.
    SampleTexture(texture_parameters, image_operands_mask, image_2d_unsigned, image_2d_signed,
                  sampler, is_any_unsigned, is_any_signed, sampled_stacked_unsigned,
                  sampled_stacked_signed);
    if (!layers_linear_known || layers_linear) {
      // The branch is created only when the filter is chosen at run time. If blending is already
      // known to be wanted, the second sample is emitted without any condition.
      std::unique_ptr<SpirvBuilder::IfBuilder> linear_if;
      if (!layers_linear_known) {
        linear_if = std::make_unique<SpirvBuilder::IfBuilder>(
            layers_linear_run_time, spv::SelectionControlDontFlattenMask, b);
      }
      // The fraction of the shifted position is the weight of the upper layer, so it comes from
      // the same value that was floored.
      spv::Id layer_fraction =
          b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450Fract, layer);
      texture_parameters.coords = b.createCompositeConstruct(
          type_float3_, {coordinates[0], coordinates[1],
                         b.createBinOp(spv::OpFAdd, type_float_, layer_floor, const_float_1_)});
      spv::Id blended_unsigned, blended_signed;
      // The lower layer's samples are passed as the first lerp operands, so the results come back
      // already blended, separately for each view.
      SampleTexture(texture_parameters, image_operands_mask, image_2d_unsigned, image_2d_signed,
                    sampler, is_any_unsigned, is_any_signed, blended_unsigned, blended_signed,
                    layer_fraction, sampled_stacked_unsigned, sampled_stacked_signed);
      if (linear_if) {
        linear_if->makeEndIf();
        // If the branch is not taken, the values from the single sample above pass through the phi
        // unchanged.
        sampled_stacked_unsigned =
            linear_if->createMergePhi(blended_unsigned, sampled_stacked_unsigned);
        sampled_stacked_signed = linear_if->createMergePhi(blended_signed, sampled_stacked_signed);
      } else {
        sampled_stacked_unsigned = blended_unsigned;
        sampled_stacked_signed = blended_signed;
      }
    }
    is_3d_if.makeEndIf();
    // Merges the two kinds of texture, so the code below works on one pair of samples whichever
    // way they were obtained.
    sampled_unsigned = is_3d_if.createMergePhi(sampled_3d_unsigned, sampled_stacked_unsigned);
    sampled_signed = is_3d_if.createMergePhi(sampled_3d_signed, sampled_stacked_signed);
  }

  // Component selection, signs and gamma.
  bool views_swizzle = features_.image_view_format_swizzle;
  spv::Id swizzle_word = spv::NoResult;
  // A swizzle takes 12 bits, 3 for each component, and a word holds two textures. Fetch constant
  // 13 is in element 1, component 2 of the array, in the field starting at bit 12.
  std::uint32_t swizzle_shift = 12 * (fetch_constant % 2);
  if (!views_swizzle) {
    swizzle_word = load_system_constant_word(kSystemConstantTextureSwizzles, fetch_constant / 8,
                                             (fetch_constant / 2) % 4);
  }
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (!(nonzero_components & (1u << i))) {
      continue;
    }
    spv::Id value;
    if (!views_swizzle) {
      // Selector values 0 to 3 pick a sampled component. If bit 2 is set, the result is a constant
      // instead: 4 gives 0.0 and 5 gives 1.0.
      spv::Id selector = b.createTriOp(spv::OpBitFieldUExtract, type_uint_, swizzle_word,
                                       b.makeUintConstant(swizzle_shift + 3 * i),
                                       b.makeUintConstant(3));
      auto selector_bit = [&](std::uint32_t bit) {
        return b.createBinOp(
            spv::OpINotEqual, type_bool_,
            b.createBinOp(spv::OpBitwiseAnd, type_uint_, selector, b.makeUintConstant(1u << bit)),
            const_uint_0_);
      };
      spv::Id bit_0 = selector_bit(0);
      spv::Id bit_1 = selector_bit(1);
      // Picks one of four components from the two low selector bits with nested selects. Selector
      // 2 has bit 1 set and bit 0 clear, so it takes the third component.
      auto select_component = [&](spv::Id sampled) {
        spv::Id component[4];
        for (std::uint32_t c = 0; c < 4; ++c) {
          component[c] = b.createCompositeExtract(sampled, type_float_, c);
        }
        return b.createTriOp(
            spv::OpSelect, type_float_, bit_1,
            b.createTriOp(spv::OpSelect, type_float_, bit_0, component[3], component[2]),
            b.createTriOp(spv::OpSelect, type_float_, bit_0, component[1], component[0]));
      };
      // The signed sample is chosen here for code 1, so in this mode the switch below needs no
      // case of its own for it.
      value = b.createTriOp(spv::OpSelect, type_float_, is_signed_component[i],
                            select_component(sampled_signed), select_component(sampled_unsigned));
      value = b.createTriOp(
          spv::OpSelect, type_float_, selector_bit(2),
          b.createTriOp(spv::OpSelect, type_float_, bit_0, const_float_1_, const_float_0_), value);
    } else {
      // The unsigned sample is the starting value for the codes other than 1. Signed components
      // are replaced in the switch below.
      value = b.createCompositeExtract(sampled_unsigned, type_float_, i);
    }
    // The phi is put together by hand while the cases are emitted, one pair of value and source
    // block for each. The block is asked for after the value has been emitted, because emitting
    // the value may itself move the build point to another block.
    auto phi = std::make_unique<spv::Instruction>(b.getUniqueId(), type_float_, spv::OpPhi);
    {
      SpirvBuilder::SwitchBuilder sign_switch(sign_codes[i], spv::SelectionControlDontFlattenMask,
                                              b);
      // Code 0 comes here and leaves the value unchanged. So does code 1 when the shader does the
      // swizzling.
      sign_switch.makeBeginDefault();
      phi->addIdOperand(value);
      phi->addIdOperand(b.getBuildPoint()->getId());
      // Without the selection in the shader, value holds the unsigned sample, so code 1 needs its
      // own case to take the signed one.
      if (views_swizzle) {
        sign_switch.makeBeginCase(1);
        phi->addIdOperand(b.createCompositeExtract(sampled_signed, type_float_, i));
        phi->addIdOperand(b.getBuildPoint()->getId());
      }
      // Code 2 spreads an unsigned value over -1 to 1 as 2 * value - 1, so 0.75 becomes 0.5.
      sign_switch.makeBeginCase(2);
      phi->addIdOperand(b.createNoContractionBinOp(
          spv::OpFSub, type_float_,
          b.createNoContractionBinOp(spv::OpFMul, type_float_, value, b.makeFloatConstant(2.0f)),
          const_float_1_));
      phi->addIdOperand(b.getBuildPoint()->getId());
      // Code 3 is gamma data, and is converted to linear after filtering, as the sampler has
      // already blended the stored values.
      sign_switch.makeBeginCase(3);
      phi->addIdOperand(PWLGammaToLinear(value, false));
      phi->addIdOperand(b.getBuildPoint()->getId());
      sign_switch.makeEndSwitch();
    }
    // The id is read before the instruction is moved away. The phi goes into the block after the
    // switch with nothing emitted in between, since SPIR-V wants phis at the start of their block.
    result_components[i] = phi->getResultId();
    b.getBuildPoint()->addInstruction(std::move(phi));
  }

  // The fetch constant's exponent bias.
  spv::Id exponent_scale = b.createBinBuiltinCall(
      type_float_, ext_inst_glsl_std_450_, GLSLstd450Ldexp, const_float_1_,
      b.createTriOp(spv::OpBitFieldSExtract, type_int_,
                    b.createUnaryOp(spv::OpBitcast, type_int_,
                                    LoadFetchConstantWord(fetch_constant * 6 + 3)),
                    b.makeUintConstant(13), b.makeUintConstant(6)));
  // The scale is 2 to the power of a signed 6-bit field at bit 13 of word 3, so it covers
  // exponents from -32 to 31, and a field of -1 halves the result. It is applied last, after the
  // sign and gamma conversions, which expect values in their original range.
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (nonzero_components & (1u << i)) {
      result_components[i] = b.createNoContractionBinOp(spv::OpFMul, type_float_,
                                                        result_components[i], exponent_scale);
    }
  }
  store_result();
}

}  // namespace qel::graphics
