// The DXBC texture fetch translation's bindings (keys, names, limits, the
// bindless descriptor indices), its error cases, and containers of every
// fetch opcode in both layouts and every dimension checked by vkd3d-compiler
// and spirv-val. The sampled values are checked on lavapipe
// (dxbc_translator_texture_run_test.cc).

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "dxbc_translator_test_util.h"
#include "qel_test/dxbc_tools.h"

namespace qel::test {
namespace {

namespace xenos = graphics::xenos;
using Dim = xenos::FetchOpDimension;
using Filter = xenos::TextureFilter;
using Aniso = xenos::AnisoFilter;

// Opcode numbers of the tokenized shader program, as found in DxbcInstruction::opcode. The tests
// look for instructions by these numbers and not by disassembled text.
constexpr std::uint32_t kOpSampleL = 72, kOpSampleD = 73, kOpLod = 108, kOpDerivRtxCoarse = 122;
constexpr std::uint32_t kOpAdd = 0, kOpExp = 25, kOpMAd = 50, kOpMov = 54, kOpMul = 56,
                        kOpIBFE = 139;
constexpr std::uint32_t kOperandTemp = 0, kOperandImmediate32 = 4, kOperandConstantBuffer = 8;

// Exposes the binding lookups outside a translation.
class BindingTranslator : public ProbeTranslator {
 public:
  using ProbeTranslator::ProbeTranslator;
  using DxbcShaderTranslator::FindOrAddSamplerBinding;
  using DxbcShaderTranslator::FindOrAddTextureBinding;
  using DxbcShaderTranslator::sampler_bindings;
  using DxbcShaderTranslator::texture_bindings;
};

TEST(DxbcTranslatorTextureBindings, TextureKeysAreFoundAgainWithTheirNames) {
  BindingTranslator t;
  struct Case {
    std::uint32_t fetch_constant;
    Dim dimension;
    bool is_signed;
    std::uint32_t expected_index;
    const char* name;
  };
  // The rows run in order on one translator, so the expected index depends on the rows before.
  // Seven lookups leave five bindings: the second and sixth rows find existing ones, and the last
  // gets index 4.
  const Case cases[] = {
      {3, Dim::k2D, false, 0, "pl_texture3_2d_u"},
      // 1D is stored as 2D: the same binding.
      {3, Dim::k1D, false, 0, "pl_texture3_2d_u"},
      {3, Dim::k2D, true, 1, "pl_texture3_2d_s"},
      {31, Dim::kCube, true, 2, "pl_texture31_cube_s"},
      {0, Dim::k3DOrStacked, false, 3, "pl_texture0_3d_u"},
      {3, Dim::k2D, true, 1, "pl_texture3_2d_s"},
      {4, Dim::k2D, false, 4, "pl_texture4_2d_u"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.FindOrAddTextureBinding(c.fetch_constant, c.dimension, c.is_signed),
              c.expected_index);
    const auto& binding = t.texture_bindings().at(c.expected_index);
    EXPECT_EQ(binding.name, c.name);
    EXPECT_EQ(binding.fetch_constant, c.fetch_constant);
    // The lookup turns 1D into 2D before it compares keys, so a stored binding does not tell which
    // of the two the guest asked for.
    EXPECT_EQ(binding.dimension, c.dimension == Dim::k1D ? Dim::k2D : c.dimension);
    EXPECT_EQ(binding.is_signed, c.is_signed);
    // Each binding its own shader-resource slot, in order of first use.
    EXPECT_EQ(binding.bindful_srv_index, c.expected_index);
  }
  EXPECT_EQ(t.texture_bindings().size(), 5u);
}

TEST(DxbcTranslatorTextureBindings, SamplerKeysNamesAndAnisotropy) {
  BindingTranslator t;
  struct Case {
    const char* label;
    Filter mag, min, mip;
    Aniso aniso;
    std::uint32_t expected_index;
    const char* name;
    Filter stored_mag;
    Aniso stored_aniso;
  };
  // The rows share one translator and depend on their order. The three letters in a name are the
  // mag, min and mip filters: l linear, p point, b base map, f from the fetch constant. With a
  // fixed anisotropy ratio, 1:1 included, the filters are replaced by linear ones and the letters
  // drop out of the name.
  const Case cases[] = {
      {"filters, anisotropy off", Filter::kLinear, Filter::kPoint, Filter::kBaseMap,
       Aniso::kDisabled, 0, "pl_sampler2_lpb_a0", Filter::kLinear, Aniso::kDisabled},
      {"filters kept from the fetch constant", Filter::kUseFetchConst, Filter::kUseFetchConst,
       Filter::kUseFetchConst, Aniso::kUseFetchConst, 1, "pl_sampler2_fff", Filter::kUseFetchConst,
       Aniso::kUseFetchConst},
      {"4:1 forces linear filters", Filter::kPoint, Filter::kPoint, Filter::kPoint,
       Aniso::kMax_4_1, 2, "pl_sampler2_a4", Filter::kLinear, Aniso::kMax_4_1},
      {"4:1 with other filters is the same sampler", Filter::kBaseMap, Filter::kLinear,
       Filter::kPoint, Aniso::kMax_4_1, 2, "pl_sampler2_a4", Filter::kLinear, Aniso::kMax_4_1},
      {"beyond 16:1 clamped to it", Filter::kPoint, Filter::kPoint, Filter::kPoint, Aniso(6), 3,
       "pl_sampler2_a16", Filter::kLinear, Aniso::kMax_16_1},
      {"16:1 itself", Filter::kLinear, Filter::kLinear, Filter::kLinear, Aniso::kMax_16_1, 3,
       "pl_sampler2_a16", Filter::kLinear, Aniso::kMax_16_1},
      {"1:1", Filter::kPoint, Filter::kPoint, Filter::kPoint, Aniso::kMax_1_1, 4,
       "pl_sampler2_a1", Filter::kLinear, Aniso::kMax_1_1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clamping and filter replacement must happen before the key lookup; otherwise Aniso(6) and
    // the real 16:1 would get two entries instead of sharing index 3.
    EXPECT_EQ(t.FindOrAddSamplerBinding(2, c.mag, c.min, c.mip, c.aniso), c.expected_index);
    const auto& binding = t.sampler_bindings().at(c.expected_index);
    EXPECT_EQ(binding.name, c.name);
    EXPECT_EQ(binding.mag_filter, c.stored_mag);
    EXPECT_EQ(binding.aniso_filter, c.stored_aniso);
  }
  // Another fetch constant is another sampler.
  EXPECT_EQ(t.FindOrAddSamplerBinding(3, Filter::kLinear, Filter::kPoint, Filter::kBaseMap,
                                      Aniso::kDisabled),
            5u);
}

TEST(DxbcTranslatorTextureBindings, FullListsReuseTheLastBinding) {
  BindingTranslator t;
  // Only 192 keys exist for fetch constants 0-31; the lists are bounded
  // whatever the caller passes.
  for (std::uint32_t i = 0; i < DxbcShaderTranslator::kMaxTextureBindings; ++i) {
    // ASSERT, because the checks after the loop make sense only when the list is exactly full,
    // with indices 0 to 254.
    ASSERT_EQ(t.FindOrAddTextureBinding(i, Dim::k2D, false), i);
  }
  // This key is new, but the list does not grow: the caller gets the last index, 254, whose
  // binding describes another texture.
  EXPECT_EQ(t.FindOrAddTextureBinding(31, Dim::kCube, true), 254u);
  EXPECT_EQ(t.texture_bindings().size(), 255u);
  // An existing key is still found.
  EXPECT_EQ(t.FindOrAddTextureBinding(5, Dim::k2D, false), 5u);

  for (std::uint32_t i = 0; i < DxbcShaderTranslator::kMaxSamplerBindings; ++i) {
    ASSERT_EQ(t.FindOrAddSamplerBinding(i, Filter::kPoint, Filter::kPoint, Filter::kPoint,
                                        Aniso::kDisabled),
              i);
  }
  // Fetch constant 0 is already in the list, but with other filters and anisotropy, so this is a
  // new key and falls back to the last index, 126.
  EXPECT_EQ(t.FindOrAddSamplerBinding(0, Filter::kLinear, Filter::kLinear, Filter::kLinear,
                                      Aniso::kMax_8_1),
            126u);
  EXPECT_EQ(t.sampler_bindings().size(), 127u);
}

TEST(DxbcTranslatorTextureBindings, BindlessIndicesCountTexturesAndSamplersTogether) {
  BindingTranslator t(DxbcTranslatorOptions{.bindless = true});
  // The returned values are positions in the texture or sampler list, which count separately. The
  // descriptor indices checked below come from one counter that both lists share.
  EXPECT_EQ(t.FindOrAddTextureBinding(0, Dim::k2D, false), 0u);
  EXPECT_EQ(t.FindOrAddTextureBinding(0, Dim::k2D, true), 1u);
  EXPECT_EQ(t.FindOrAddTextureBinding(1, Dim::kCube, false), 2u);
  EXPECT_EQ(t.FindOrAddSamplerBinding(0, Filter::kPoint, Filter::kPoint, Filter::kPoint,
                                      Aniso::kDisabled),
            0u);
  EXPECT_EQ(t.FindOrAddTextureBinding(2, Dim::k3DOrStacked, false), 3u);
  EXPECT_EQ(t.FindOrAddSamplerBinding(1, Filter::kPoint, Filter::kPoint, Filter::kPoint,
                                      Aniso::kDisabled),
            1u);
  // Index 3 went to the sampler added between the third and fourth texture, so the fourth texture
  // has 4 and the second sampler 5.
  const std::uint32_t texture_indices[] = {0, 1, 2, 4};
  for (std::uint32_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& binding = t.texture_bindings()[i];
    EXPECT_EQ(binding.bindless_descriptor_index, texture_indices[i]);
    // Bindless bindings get neither a shader-resource slot nor a name of their own; both belong to
    // the bindful layout.
    EXPECT_EQ(binding.bindful_srv_index, DxbcShaderTranslator::kUnassigned);
    EXPECT_TRUE(binding.name.empty());
  }
  // The first sampler came after three textures.
  EXPECT_EQ(t.sampler_bindings()[0].bindless_descriptor_index, 3u);
  EXPECT_EQ(t.sampler_bindings()[1].bindless_descriptor_index, 5u);
  EXPECT_TRUE(t.sampler_bindings()[0].name.empty());
}

// One exec: the fetches, then r1 exported (colour 0 of a pixel shader,
// interpolator 0 of a vertex shader).
ucode::Program TextureProgram(const std::vector<ucode::TextureFetch>& fetches) {
  ucode::Program program;
  std::uint32_t sequence = 0;
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    // Two bits per instruction, lowest pair first. The pair after the last fetch stays zero, which
    // marks the export as an ALU instruction. With the export's pair included, 32 bits have room
    // for at most 15 fetches.
    sequence |= std::uint32_t(ucode::Slot::kFetch) << (2 * i);
  }
  program.Add(ucode::Exec({.first_instruction = 0,
                           .count = std::uint32_t(fetches.size() + 1),
                           .sequence = sequence},
                          true));
  for (const ucode::TextureFetch& fetch : fetches) {
    program.AddInstruction(fetch.Encode());
  }
  ucode::Alu pass;
  // As all three operands are r1, this opcode exports r1 unchanged.
  pass.vector_opcode = 2;
  pass.is_export = true;
  pass.vector_dest = 0;
  pass.vector_mask = 0b1111;
  pass.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Register(1),
              ucode::AluOperand::Register(1)};
  program.AddInstruction(pass.Encode());
  return program;
}

ucode::TextureFetch Fetch(std::uint32_t opcode, std::uint32_t dimension,
                          const char* swizzle = "xyzw") {
  // Writes r1, the register TextureProgram exports, so the result of the fetch stays in use.
  // Fields not set here keep the builder's defaults; a test relying on one of them sets it itself.
  // A swizzle of "____" writes no component, as the register setters need.
  ucode::TextureFetch fetch;
  fetch.opcode = opcode;
  fetch.dimension = dimension;
  fetch.dest = 1;
  fetch.dest_swizzle = ucode::FetchDestSwizzle(swizzle);
  fetch.fetch_constant = 5;
  return fetch;
}

// Translates with the real ALU translation, since the export of r1 would otherwise be dropped. The
// vertex key keeps interpolator 0, the one the program exports, and the pixel key has no
// interpolators because the shader reads none.
DxbcTranslated Translate(const std::vector<ucode::TextureFetch>& fetches, bool pixel,
                         bool bindless = false) {
  ProbeTranslator t({.bindless = bindless});
  t.translate_alu = true;
  return TranslateDxbc(t, pixel ? xenos::ShaderType::kPixel : xenos::ShaderType::kVertex,
                       TextureProgram(fetches),
                       pixel ? PixelKey{.interpolator_mask = 0}.value()
                             : VertexKey{.interpolator_mask = 0x1}.value());
}

// Counts in the code after the declarations, so a declaration cannot be mistaken for a use.
std::size_t CountOf(const DxbcTranslated& shader, std::uint32_t opcode) {
  std::size_t count = 0;
  for (const DxbcInstruction& i : shader.Code()) {
    count += i.opcode == opcode;
  }
  return count;
}

TEST(DxbcTranslatorTextureFetch, ErrorsLeaveZerosAndAValidTranslation) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // getCompTexLOD needs a pixel shader computing its LOD.
  DxbcTranslated vs_lod = Translate({Fetch(17, 1)}, false);
  EXPECT_TRUE(vs_lod.valid);
  EXPECT_TRUE(vs_lod.HasError(
      "getCompTexLOD used with explicit LOD or gradients - contradicts MSDN", false));
  EXPECT_EQ(CountOf(vs_lod, kOpLod), 0u);
  // Here the stage is right, but the gradients come from registers, which leads to the same error
  // as in the vertex shader.
  ucode::TextureFetch register_gradients = Fetch(17, 1);
  register_gradients.use_register_gradients = true;
  DxbcTranslated ps_lod_gradients = Translate({register_gradients}, true);
  EXPECT_TRUE(ps_lod_gradients.HasError(
      "getCompTexLOD used with explicit LOD or gradients - contradicts MSDN", false));
  DxbcTranslated ps_lod = Translate({Fetch(17, 1)}, true);
  EXPECT_TRUE(ps_lod.valid);
  EXPECT_TRUE(ps_lod.translation->errors().empty());
  // Signed and unsigned views.
  EXPECT_EQ(CountOf(ps_lod, kOpLod), 2u);

  // The fetch is refused before any view is requested, so the binding list must stay empty and not
  // hold textures that nothing samples.
  DxbcTranslated bcf = Translate({Fetch(16, 1)}, true);
  EXPECT_TRUE(bcf.valid);
  EXPECT_TRUE(bcf.HasError("getBCF is unimplemented", false));
  EXPECT_TRUE(bcf.shader->GetTextureBindingsAfterTranslation().empty());

  // An opcode the decoder does not know.
  DxbcTranslated unknown = Translate({Fetch(21, 1)}, true);
  EXPECT_FALSE(unknown.valid);
  EXPECT_TRUE(unknown.HasError("Unknown texture fetch operation", true));

  // The unknown opcode is left out because its translation is not valid. The shaders with
  // non-fatal errors must still convert.
  for (const DxbcTranslated* shader : {&vs_lod, &ps_lod_gradients, &ps_lod, &bcf}) {
    EXPECT_TRUE(DxbcConvertsToValidSpirv(shader->container));
  }
}

TEST(DxbcTranslatorTextureFetch, SampleInstructionsFollowTheGradientMode) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  struct Case {
    const char* label;
    bool pixel;
    bool computed_lod;
    bool register_gradients;
    std::uint32_t mip_filter;
    bool expect_gradients;
  };
  // Computed LODs need implicit derivatives, which only the pixel rows have; register gradients
  // also work in a vertex shader. Mip filter 2 is the base map, which needs no gradients even in a
  // pixel shader.
  const Case cases[] = {
      {"pixel shader, computed LOD", true, true, false, 3, true},
      {"pixel shader, explicit LOD", true, false, false, 3, false},
      {"vertex shader, computed LOD", false, true, false, 3, false},
      {"vertex shader, register gradients", false, true, true, 3, true},
      {"pixel shader, base map", true, true, false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ucode::TextureFetch fetch = Fetch(1, 1);
    fetch.use_computed_lod = c.computed_lod;
    fetch.use_register_gradients = c.register_gradients;
    fetch.mip_filter = c.mip_filter;
    fetch.aniso_filter = 3;
    DxbcTranslated shader = Translate({fetch}, c.pixel);
    ASSERT_TRUE(shader.valid);
    // Two samples for one fetch: the unsigned and the signed view are both in the code, since the
    // sign mode is not known when translating.
    EXPECT_EQ(CountOf(shader, kOpSampleD), c.expect_gradients ? 2u : 0u);
    EXPECT_EQ(CountOf(shader, kOpLod), 0u);
    EXPECT_EQ(CountOf(shader, kOpSampleL), c.expect_gradients ? 0u : 2u);
    // Derivative instructions may appear only when the shader has to work out the gradients
    // itself; with register gradients they would be wasted work.
    EXPECT_EQ(CountOf(shader, kOpDerivRtxCoarse) != 0, c.expect_gradients && !c.register_gradients);
    // Anisotropy only with gradients.
    const auto& samplers = shader.shader->GetSamplerBindingsAfterTranslation();
    ASSERT_EQ(samplers.size(), 1u);
    // The instruction asks for 4:1 throughout, but samples without gradients must drop it, so the
    // sampler key depends on the sampling path as well as on the fetch's fields.
    EXPECT_EQ(samplers[0].aniso_filter, c.expect_gradients ? Aniso::kMax_4_1 : Aniso::kDisabled);
  }
}

TEST(DxbcTranslatorTextureFetch, BindingsReachTheShaderOnce) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // Three fetches of one constant and one of another: the views and
  // samplers deduplicated.
  ucode::TextureFetch other = Fetch(1, 3);
  other.fetch_constant = 7;
  // 1D shares the 2D binding and the destination swizzle is no part of the key, so the first three
  // fetches need one pair of views and one sampler. The cube fetch adds a second pair and a second
  // sampler.
  DxbcTranslated shader = Translate({Fetch(1, 1), Fetch(1, 0), Fetch(1, 1, "xy__"), other}, true);
  ASSERT_TRUE(shader.valid);
  const auto& textures = shader.shader->GetTextureBindingsAfterTranslation();
  ASSERT_EQ(textures.size(), 4u);
  const struct {
    std::uint32_t fetch_constant;
    Dim dimension;
    bool is_signed;
  } expected[] = {{5, Dim::k2D, false}, {5, Dim::k2D, true}, {7, Dim::kCube, false},
                  {7, Dim::kCube, true}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(textures[i].fetch_constant, expected[i].fetch_constant);
    EXPECT_EQ(textures[i].dimension, expected[i].dimension);
    EXPECT_EQ(textures[i].is_signed, expected[i].is_signed);
  }
  EXPECT_EQ(shader.shader->GetSamplerBindingsAfterTranslation().size(), 2u);
  // The mask is indexed by fetch constant and not by binding, so four bindings of two constants
  // set just two bits.
  EXPECT_EQ(shader.shader->GetUsedTextureMaskAfterTranslation(), (1u << 5) | (1u << 7));
  EXPECT_TRUE(DxbcConvertsToValidSpirv(shader.container));
}

std::vector<DxbcInstruction> OfOpcode(const DxbcTranslated& shader, std::uint32_t opcode) {
  std::vector<DxbcInstruction> found;
  for (const DxbcInstruction& i : shader.Code()) {
    if (i.opcode == opcode) {
      found.push_back(i);
    }
  }
  return found;
}

// The temporary a mov with this write mask fills from guest register
// `guest_register` (a temporary of the same number), or UINT32_MAX.
std::uint32_t MovedFromGuestRegister(const DxbcTranslated& shader, std::uint32_t mask,
                                     std::uint32_t guest_register) {
  // Returns the destination of the first matching mov in program order. The mask takes part in the
  // match because a guest register can be copied in other ways too: the setters write either w
  // alone or xyz.
  for (const DxbcInstruction& i : OfOpcode(shader, kOpMov)) {
    std::vector<DxbcOperand> o = OperandsOf(i);
    if (o.size() == 2 && o[0].type == kOperandTemp && o[0].selection == mask &&
        o[1].type == kOperandTemp && o[1].indices[0].immediate == guest_register) {
      return o[0].indices[0].immediate;
    }
  }
  // No temporary has this number, so callers check for it before they compare registers.
  return UINT32_MAX;
}

// Compares bit patterns, which is exact for the powers of two used here but would tell 0 from -0.
// It looks at the first component of each immediate, so a value found only in y, z or w is missed.
bool HasFloatImmediate(const std::vector<DxbcOperand>& operands, float value) {
  for (const DxbcOperand& o : operands) {
    if (o.type == kOperandImmediate32 && o.immediate[0] == std::bit_cast<std::uint32_t>(value)) {
      return true;
    }
  }
  return false;
}

TEST(DxbcTranslatorTextureFetch, LodBiasRegisterLodAndGradientsFeedTheSampling) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // setTexLOD r2.x, then a fetch of fetch constant 5 with the register LOD
  // and an instruction bias of 0.5.
  ucode::TextureFetch set_lod = Fetch(24, 1, "____");
  set_lod.src = 2;
  ucode::TextureFetch fetch = Fetch(1, 1);
  fetch.use_register_lod = true;
  // Counted in sixteenths: 8 / 16 is the 0.5 that the add instruction is searched for below.
  fetch.lod_bias_sixteenths = 8;
  DxbcTranslated shader = Translate({set_lod, fetch}, true);
  ASSERT_TRUE(shader.valid);
  // The setter keeps its value in the w component of a temporary, hence the mask 0b1000. Its
  // number is allotted by the translator, so the test finds it from the copy of r2 instead of
  // assuming one.
  const std::uint32_t lod_register = MovedFromGuestRegister(shader, 0b1000, 2);
  ASSERT_NE(lod_register, UINT32_MAX);
  // The fetch constant's bias: 10 signed bits at 12 of dword 4 (dword 34 of
  // the buffer: element 8, z).
  bool bias_field_read = false;
  for (const DxbcInstruction& i : OfOpcode(shader, kOpIBFE)) {
    std::vector<DxbcOperand> o = OperandsOf(i);
    // The operands are destination, width, offset and source. For fetch constant 5 the dword is 5
    // * 6 + 4 = 34, and 34 / 4 gives element 8 with 2 left over, which is z. Buffer 3 holds the
    // fetch constants.
    if (o.size() == 4 && o[1].immediate[0] == 10 && o[2].immediate[0] == 12 &&
        o[3].type == kOperandConstantBuffer && o[3].indices[1].immediate == 3 &&
        o[3].indices[2].immediate == 8 && (o[3].Swizzle() & 3) == 2) {
      bias_field_read = true;
    }
  }
  EXPECT_TRUE(bias_field_read);
  // In 1/32 units, plus the register LOD.
  bool register_lod_added = false;
  for (const DxbcInstruction& i : OfOpcode(shader, kOpMAd)) {
    std::vector<DxbcOperand> o = OperandsOf(i);
    // The multiply-add scales the extracted field by 1/32 in operand 2 and adds operand 3, which
    // must be w of the LOD register. Matching by register number proves that the guest's value
    // arrives, not just some addition.
    if (o.size() == 4 && HasFloatImmediate({o[2]}, 1.0f / 32.0f) && o[3].type == kOperandTemp &&
        o[3].indices[0].immediate == lod_register && (o[3].Swizzle() & 3) == 3) {
      register_lod_added = true;
    }
  }
  EXPECT_TRUE(register_lod_added);
  bool instruction_bias_added = false;
  for (const DxbcInstruction& i : OfOpcode(shader, kOpAdd)) {
    instruction_bias_added |= HasFloatImmediate(OperandsOf(i), 0.5f);
  }
  EXPECT_TRUE(instruction_bias_added);
  // 2^LOD scales the gradients of sample_d.
  EXPECT_EQ(OfOpcode(shader, kOpExp).size(), 1u);
  EXPECT_EQ(CountOf(shader, kOpSampleD), 2u);

  // A base map samples level 0: no LOD computed.
  ucode::TextureFetch basemap = fetch;
  // The copy keeps the register LOD and the bias, so the smaller code below shows that the base
  // map overrides both.
  basemap.mip_filter = 2;
  DxbcTranslated base = Translate({set_lod, basemap}, true);
  ASSERT_TRUE(base.valid);
  // Only fewer extractions are demanded, not zero, because other packed fields of the fetch
  // constant may still be read with the same instruction.
  EXPECT_TRUE(OfOpcode(base, kOpIBFE).size() < OfOpcode(shader, kOpIBFE).size());
  EXPECT_TRUE(OfOpcode(base, kOpExp).empty());
  EXPECT_EQ(CountOf(base, kOpSampleL), 2u);

  // setGradientH r3.xyz and setGradientV r4.xyz become the derivatives.
  ucode::TextureFetch set_h = Fetch(25, 1, "____");
  set_h.src = 3;
  ucode::TextureFetch set_v = Fetch(26, 1, "____");
  set_v.src = 4;
  ucode::TextureFetch with_gradients = Fetch(1, 1);
  with_gradients.use_register_gradients = true;
  // Translated as a vertex shader, where the gradients can come from nowhere but the registers set
  // by the two setters.
  DxbcTranslated gradients = Translate({set_h, set_v, with_gradients}, false);
  ASSERT_TRUE(gradients.valid);
  const std::uint32_t h = MovedFromGuestRegister(gradients, 0b0111, 3);
  const std::uint32_t v = MovedFromGuestRegister(gradients, 0b0111, 4);
  ASSERT_NE(h, UINT32_MAX);
  ASSERT_NE(v, UINT32_MAX);
  // The two setters need separate storage; in a shared temporary the second would overwrite the
  // first before the fetch reads them.
  EXPECT_NE(h, v);
  std::vector<DxbcInstruction> samples = OfOpcode(gradients, kOpSampleD);
  ASSERT_EQ(samples.size(), 2u);
  // The derivative registers are copies of the two, scaled by 2^LOD.
  std::vector<DxbcOperand> sample = OperandsOf(samples[0]);
  // sample_d has six operands: destination, coordinates, texture, sampler, and the x and y
  // derivatives at 4 and 5.
  ASSERT_EQ(sample.size(), 6u);
  bool x_from_h = false, y_from_v = false;
  for (const DxbcInstruction& i : OfOpcode(gradients, kOpMov)) {
    std::vector<DxbcOperand> o = OperandsOf(i);
    if (o.size() == 2 && o[1].type == kOperandTemp) {
      // Follows the value backwards: the register sampled as the x derivative must be filled by a
      // mov from h, which was itself filled from r3. The next check does the same for y, v and r4,
      // so swapped gradients would fail.
      x_from_h |= o[0].indices[0].immediate == sample[4].indices[0].immediate &&
                  o[1].indices[0].immediate == h;
      y_from_v |= o[0].indices[0].immediate == sample[5].indices[0].immediate &&
                  o[1].indices[0].immediate == v;
    }
  }
  EXPECT_TRUE(x_from_h);
  EXPECT_TRUE(y_from_v);
  EXPECT_FALSE(OfOpcode(gradients, kOpMul).empty());
  EXPECT_TRUE(DxbcConvertsToValidSpirv(gradients.container));
}

TEST(DxbcTranslatorTextureFetch, BindlessFetchesIndexUnboundedTables) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // Separate fetch constants give three samplers, and the three dimensions together reach all
  // three texture tables.
  ucode::TextureFetch fetch_3d = Fetch(1, 2);
  fetch_3d.fetch_constant = 6;
  ucode::TextureFetch fetch_cube = Fetch(1, 3);
  fetch_cube.fetch_constant = 7;
  DxbcTranslated shader = Translate({Fetch(1, 1), fetch_3d, fetch_cube}, true, true);
  ASSERT_TRUE(shader.valid);
  std::vector<DxbcScannedDescriptor> descriptors;
  ASSERT_TRUE(ScanDxbcDescriptors(shader.container, descriptors));
  // One table per dimension in spaces 1-3 (vkd3d's scan reports ranges as
  // one descriptor), one of samplers in space 0.
  std::uint32_t table_spaces = 0;
  std::size_t sampler_tables = 0;
  for (const DxbcScannedDescriptor& d : descriptors) {
    if (d.type == 0) {
      // Collects the register spaces as bits: 1, 2 and 3 give 0b1110. A texture left in space 0
      // would set bit 0 and fail the comparison too.
      table_spaces |= 1u << d.register_space;
    }
    sampler_tables += d.type == 3 && d.register_space == 0;
  }
  EXPECT_EQ(table_spaces, 0b1110u);
  EXPECT_EQ(sampler_tables, 1u);
  // The declared ranges are unbounded.
  constexpr std::uint32_t kOpDclResource = 88, kOpDclSampler = 90;
  std::size_t unbounded = 0;
  for (const DxbcInstruction& i : shader.Program()) {
    if (i.opcode == kOpDclResource || i.opcode == kOpDclSampler) {
      std::vector<DxbcOperand> o = OperandsOf(i);
      ASSERT_FALSE(o.empty());
      // A declaration operand carries the range's identifier, its lower bound and its upper bound;
      // the largest value in the last one means no upper limit.
      EXPECT_EQ(o[0].indices[2].immediate, UINT32_MAX);
      unbounded += o[0].indices[2].immediate == UINT32_MAX;
    }
  }
  // Three texture tables and one sampler table. The total keeps the loop from passing when it
  // finds no declarations at all.
  EXPECT_EQ(unbounded, 4u);
  // Every sample reads its texture and sampler through a register index.
  std::size_t samples = 0;
  for (const DxbcInstruction& i : shader.Code()) {
    if (i.opcode != kOpSampleD && i.opcode != kOpSampleL) {
      continue;
    }
    ++samples;
    std::vector<DxbcOperand> o = OperandsOf(i);
    ASSERT_GE(o.size(), 4u);
    // Index 0 names the declared range and index 1 the descriptor within it. That one must be
    // relative because the descriptor's place is known only when drawing.
    EXPECT_TRUE(o[2].indices[1].relative);
    EXPECT_TRUE(o[3].indices[1].relative);
  }
  // 2D and cube: two views each; 3D: two views of the 3D texture and two
  // of the stacked one, whose second layer doubles them.
  EXPECT_EQ(samples, 2u + 2u + 2u + 4u);
  const auto& textures = shader.shader->GetTextureBindingsAfterTranslation();
  const auto& samplers = shader.shader->GetSamplerBindingsAfterTranslation();
  ASSERT_EQ(samplers.size(), 3u);
  // Sampler, then its textures, in order of first use.
  EXPECT_EQ(samplers[0].bindless_descriptor_index, 0u);
  EXPECT_EQ(textures.at(0).bindless_descriptor_index, 1u);
  EXPECT_TRUE(DxbcConvertsToValidSpirv(shader.container));
}

// Every fetch opcode, every dimension, both layouts, both stages, with and
// without the attributes that take other paths.
TEST(DxbcTranslatorTextureFetch, EveryOpcodeDimensionAndLayoutConverts) {
  QEL_SKIP_WITHOUT_DXBC_TOOLS();
  // Offsets are in half texels and the bias in sixteenths, as in the fetch instruction. The odd
  // offsets, -3 and 5, put fractions of a texel into the offset path.
  struct Variant {
    const char* label;
    bool unnormalized;
    std::int32_t offset_halves;
    bool register_lod;
    bool register_gradients;
    std::uint32_t vol_filter;
    std::int32_t lod_bias;
  };
  const Variant variants[] = {
      {"plain", false, 0, false, false, 3, 0},
      {"unnormalised with offsets", true, -3, false, false, 1, 0},
      {"register LOD, bias and offsets", false, 5, true, false, 0, 9},
      {"register gradients", true, 0, false, true, 1, -4},
  };
  const std::uint32_t opcodes[] = {1, 16, 17, 18, 19};
  std::size_t checked = 0;
  for (bool bindless : {false, true}) {
    for (bool pixel : {false, true}) {
      for (std::uint32_t opcode : opcodes) {
        for (std::uint32_t dimension = 0; dimension < 4; ++dimension) {
          for (const Variant& v : variants) {
            // Opcodes 16, 17 and 18 are checked with the plain variant only. The pointer
            // comparison depends on iterating by reference; with a copied variant it would never
            // match the first element.
            if (&v != &variants[0] && opcode != 1 && opcode != 19) {
              continue;
            }
            SCOPED_TRACE(testing::Message() << (bindless ? "bindless" : "bindful") << ", "
                                            << (pixel ? "pixel" : "vertex") << ", opcode "
                                            << opcode << ", dimension " << dimension << ", "
                                            << v.label);
            ucode::TextureFetch fetch = Fetch(opcode, dimension);
            fetch.unnormalized = v.unnormalized;
            fetch.offset_x_halves = v.offset_halves;
            // The sign differs from x and z so that the axes do not all share one constant.
            fetch.offset_y_halves = -v.offset_halves;
            fetch.offset_z_halves = v.offset_halves;
            fetch.use_register_lod = v.register_lod;
            fetch.use_register_gradients = v.register_gradients;
            fetch.vol_mag_filter = v.vol_filter;
            // For a magnification filter of 1 the minification filter is 3, which makes the two
            // differ and covers the case where they cannot be treated as one. The other variants
            // use one value for both.
            fetch.vol_min_filter = v.vol_filter == 1 ? 3 : v.vol_filter;
            fetch.lod_bias_sixteenths = v.lod_bias;
            fetch.mip_filter = 1;
            std::vector<ucode::TextureFetch> fetches;
            // The setters before a fetch that reads them.
            ucode::TextureFetch set_lod = Fetch(24, dimension, "____");
            ucode::TextureFetch set_h = Fetch(25, dimension, "____");
            ucode::TextureFetch set_v = Fetch(26, dimension, "____");
            // The setters are present in all variants, also in those that ignore them, so unused
            // register values have to convert as well.
            fetches = {set_lod, set_h, set_v, fetch};
            DxbcTranslated shader = Translate(fetches, pixel, bindless);
            // ASSERT ends the whole test at the first bad combination; the trace above names which
            // one it was.
            ASSERT_TRUE(shader.valid);
            ASSERT_TRUE(DxbcConvertsToValidSpirv(shader.container));
            ++checked;
          }
        }
      }
    }
  }
  // Two layouts, two stages and four dimensions, times 2 opcodes with 4 variants plus 3 opcodes
  // with one: 16 * 11 = 176. When an opcode or variant is added or the skip condition changes,
  // this has to follow; it guards against combinations being dropped unnoticed.
  EXPECT_EQ(checked, 2u * 2u * 4u * (2u * 4u + 3u));
}

}  // namespace
}  // namespace qel::test
