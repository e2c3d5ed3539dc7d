// The compute shaders of EDRAM dumps, written per key with the DXBC
// assembler and the translator's gamma and float-encoding emitters, so that
// a dump stores the bits a guest draw would have left, and wrapped into
// their containers.

#include "graphics/d3d12/render_target_cache_dump_shaders.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "graphics/dxbc/shader_translator.h"
#include "qel/graphics/dxbc.h"
#include "qel/graphics/dxbc_container.h"

namespace qel::graphics::d3d12 {

namespace {

using dxbc::Dest;
using dxbc::Src;

constexpr std::uint32_t k1X = 0;
constexpr std::uint32_t k2X = 1;
constexpr std::uint32_t k4X = 2;

Src Reg(std::uint32_t reg, std::uint32_t component) { return Src::R(reg).Select(component); }
Dest RegC(std::uint32_t reg, std::uint32_t component) { return Dest::R(reg, 1u << component); }

// Whether the transfer view of a colour format is unsigned integer, and its
// component count; 0 components for a format without render targets.
struct SourceView {
  bool integer;
  std::uint32_t components;
};
SourceView GetSourceView(DumpPipelineKey key) {
  if (key.is_depth) return {false, 1};
  switch (key.resource_format) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 10:
    case 12:
      return {false, 4};
    case 5:
    case 7:
      return {true, 4};
    case 4:
    case 6:
    case 15:
      return {true, 2};
    case 14:
      return {true, 1};
    default:
      return {false, 0};
  }
}

// The program uses two temporaries:
// r0: x tile, then the source column, the first word; y the EDRAM element;
//     z, w scratch (z the sample index of a multisampled load, w the
//     stencil of depth).
// r1: the sample within its tile, then the load address, then the texel.
class DumpShaderGenerator {
 public:
  DumpShaderGenerator(const DumpShaderOptions& options, DumpPipelineKey key,
                      std::vector<std::uint32_t>& words)
      : options_(options), key_(key), words_(words), a_(code_, stat_) {}

  bool Generate();

 private:
  struct Binding {
    const char* name;
    // 2 texture, 4 typed UAV (D3D_SHADER_INPUT_TYPE).
    std::uint32_t input_type;
    std::uint32_t register_index;
    dxbc::ResourceDimension dimension;
    dxbc::ResourceReturnType return_type;
    std::uint32_t components;
    // Among the bindings of its class.
    std::uint32_t id;
  };

  std::uint32_t scale_x() const { return std::max(options_.draw_resolution_scale_x, 1u); }
  std::uint32_t scale_y() const { return std::max(options_.draw_resolution_scale_y, 1u); }
  Src Offsets() const { return Src::CB(0, 0, 0).Select(0); }
  Src Pitches() const { return Src::CB(1, 1, 0).Select(0); }

  void EmitLoads();
  // The guest word(s) of the texel in r1 into r0.x (and r0.z).
  void EmitColorWords();
  void EmitDepthWord();
  void WriteContainer();
  void WriteResourceDefinitions();

  const DumpShaderOptions& options_;
  DumpPipelineKey key_;
  std::vector<std::uint32_t>& words_;
  std::vector<std::uint32_t> code_;
  dxbc::Statistics stat_ = {};
  dxbc::Assembler a_;
  std::vector<Binding> bindings_;
};

void DumpShaderGenerator::EmitLoads() {
  const std::uint32_t samples = key_.msaa_samples;
  switch (samples) {
    case k1X:
      a_.OpMov(Dest::R(1, 0b1100), Src::LU(0));
      break;
    case k2X:
      // The row's low bit picks the sample; native two-sample textures keep
      // the lower guest sample as host sample 0.
      a_.OpAnd(RegC(0, 2), Reg(1, 1), Src::LU(1));
      if (options_.native_2x_msaa) {
        a_.OpXor(RegC(0, 2), Reg(0, 2), Src::LU(1));
      } else {
        a_.OpMovC(RegC(0, 2), Reg(0, 2), Src::LU(3), Src::LU(0));
      }
      a_.OpUShR(RegC(1, 1), Reg(1, 1), Src::LU(1));
      a_.OpMov(Dest::R(1, 0b1100), Src::LU(0));
      break;
    default:
      a_.OpAnd(Dest::R(0, 0b1100), Src::R(1, dxbc::MakeSwizzle(0, 0, 0, 1)), Src::LU(1));
      a_.OpBFI(RegC(0, 2), Src::LU(1), Src::LU(1), Reg(0, 3), Reg(0, 2));
      a_.OpUShR(Dest::R(1, 0b0011), Src::R(1), Src::LU(1));
      a_.OpMov(Dest::R(1, 0b1100), Src::LU(0));
      break;
  }
  auto load = [&](const Dest& dest, std::uint32_t id, std::uint32_t slot, std::uint32_t swizzle) {
    const Src resource = Src::T(id, slot, swizzle);
    if (samples == k1X) {
      a_.OpLd(dest, Src::R(1), 0b1111, resource);
    } else {
      a_.OpLdMS(dest, Src::R(1), 0b0011, resource, Reg(0, 2));
    }
  };
  if (key_.is_depth) {
    load(RegC(0, 3), 1, 1, dxbc::kSwizzleYYYY);
    load(RegC(0, 0), 0, 0, dxbc::kSwizzleXXXX);
  } else {
    load(Dest::R(1), 0, 0, dxbc::kSwizzleXYZW);
  }
}

void DumpShaderGenerator::EmitColorWords() {
  using Translator = DxbcShaderTranslator;
  const Dest word = RegC(0, 0);
  const Src word_src = Reg(0, 0);
  switch (key_.resource_format) {
    case 0:
    case 1:
    case 2:
    case 10: {
      const bool is_8888 = key_.resource_format <= 1;
      a_.OpMov(Dest::R(1), Src::R(1), true);
      if (key_.resource_format == 1 && options_.gamma_render_target_as_unorm16) {
        // Encoded from one unorm16 step above the stored linear value: the
        // host stored the nearest step, up to half a step below a code's
        // point on the curve, and the truncating encode of even an exact
        // point can land one code low; this gives every code written from
        // 8 bits back and moves other values by under 0.016 of a code.
        a_.OpAdd(Dest::R(1, 0b0111), Src::R(1), Src::LF(1.0f / 65535.0f), true);
        for (std::uint32_t i = 0; i < 3; ++i) {
          Translator::PreSaturatedLinearToPWLGamma(a_, 1, i, 1, i, 0, 2, 0, 3);
        }
      }
      // Separate multiply and add: a fused one could round a value exactly
      // between two codes the other way.
      a_.OpMul(Dest::R(1), Src::R(1),
               is_8888 ? Src::LF(255.0f) : Src::LF(1023.0f, 1023.0f, 1023.0f, 3.0f));
      a_.OpAdd(Dest::R(1), Src::R(1), Src::LF(0.5f));
      a_.OpFToU(Dest::R(1), Src::R(1));
      const std::uint32_t bits = is_8888 ? 8 : 10;
      a_.OpBFI(word, Src::LU(bits), Src::LU(bits), Reg(1, 1), Reg(1, 0));
      a_.OpBFI(word, Src::LU(bits), Src::LU(2 * bits), Reg(1, 2), word_src);
      a_.OpBFI(word, Src::LU(32 - 3 * bits), Src::LU(3 * bits), Reg(1, 3), word_src);
      break;
    }
    case 3:
    case 12:
      for (std::uint32_t i = 0; i < 3; ++i) {
        Translator::UnclampedFloat32To7e3(a_, 1, i, 1, i, 0, 2);
      }
      a_.OpMov(RegC(1, 3), Reg(1, 3), true);
      a_.OpMul(RegC(1, 3), Reg(1, 3), Src::LF(3.0f));
      a_.OpAdd(RegC(1, 3), Reg(1, 3), Src::LF(0.5f));
      a_.OpFToU(RegC(1, 3), Reg(1, 3));
      a_.OpBFI(word, Src::LU(10), Src::LU(10), Reg(1, 1), Reg(1, 0));
      a_.OpBFI(word, Src::LU(10), Src::LU(20), Reg(1, 2), word_src);
      a_.OpBFI(word, Src::LU(2), Src::LU(30), Reg(1, 3), word_src);
      break;
    case 4:
    case 6:
      a_.OpBFI(word, Src::LU(16), Src::LU(16), Reg(1, 1), Reg(1, 0));
      break;
    case 5:
    case 7:
      a_.OpBFI(word, Src::LU(16), Src::LU(16), Reg(1, 1), Reg(1, 0));
      a_.OpBFI(RegC(0, 2), Src::LU(16), Src::LU(16), Reg(1, 3), Reg(1, 2));
      break;
    case 14:
      a_.OpMov(word, Reg(1, 0));
      break;
    case 15:
      a_.OpMov(word, Reg(1, 0));
      a_.OpMov(RegC(0, 2), Reg(1, 1));
      break;
    default:
      a_.OpMov(word, Src::LU(0));
      break;
  }
}

void DumpShaderGenerator::EmitDepthWord() {
  if (key_.resource_format == 1) {
    // The host keeps float24 depth halved, in [0, 0.5].
    a_.OpMax(RegC(0, 0), Reg(0, 0), Src::LF(0.0f));
    a_.OpMin(RegC(0, 0), Reg(0, 0), Src::LF(0.5f));
    DxbcShaderTranslator::PreClampedDepthTo20e4(a_, 0, 0, 0, 0, 0, 2, options_.depth_float24_round,
                                                true);
  } else {
    a_.OpMul(RegC(0, 0), Reg(0, 0), Src::LF(16777215.0f));
    a_.OpRoundNE(RegC(0, 0), Reg(0, 0));
    a_.OpFToU(RegC(0, 0), Reg(0, 0));
  }
  a_.OpBFI(RegC(0, 0), Src::LU(24), Src::LU(8), Reg(0, 0), Reg(0, 3));
}

bool DumpShaderGenerator::Generate() {
  words_.clear();
  if (!IsDumpShaderKeyValid(key_)) return false;
  const bool is_64bpp = key_.is_64bpp();
  const SourceView view = GetSourceView(key_);
  const bool multisampled = key_.msaa_samples != k1X;
  const dxbc::ResourceDimension dimension =
      multisampled ? dxbc::ResourceDimension::kTexture2DMS : dxbc::ResourceDimension::kTexture2D;
  bindings_.push_back(
      {"pl_edram_dump_source", 2, 0, dimension,
       view.integer ? dxbc::ResourceReturnType::kUInt : dxbc::ResourceReturnType::kFloat,
       view.components, 0});
  if (key_.is_depth) {
    bindings_.push_back(
        {"pl_edram_dump_stencil", 2, 1, dimension, dxbc::ResourceReturnType::kUInt, 2, 1});
  }
  bindings_.push_back({"pl_edram", 4, 0, dxbc::ResourceDimension::kBuffer,
                       dxbc::ResourceReturnType::kUInt, is_64bpp ? 2u : 1u, 0});

  const std::uint32_t width = (is_64bpp ? 40 : 80) * scale_x();
  const std::uint32_t height = 16 * scale_y();

  a_.OpDclGlobalFlags(dxbc::kGlobalFlagRefactoringAllowed);
  a_.OpDclConstantBuffer(Src::Range(dxbc::OperandType::kConstantBuffer, 0, 0, 0), 1);
  a_.OpDclConstantBuffer(Src::Range(dxbc::OperandType::kConstantBuffer, 1, 1, 1), 1);
  for (const Binding& binding : bindings_) {
    if (binding.input_type != 2) continue;
    a_.OpDclResource(binding.dimension, dxbc::ResourceReturnTypeX4Token(binding.return_type),
                     Src::Range(dxbc::OperandType::kResource, binding.id, binding.register_index,
                                binding.register_index));
  }
  a_.OpDclUnorderedAccessViewTyped(dxbc::ResourceDimension::kBuffer, 0,
                                   dxbc::ResourceReturnTypeX4Token(dxbc::ResourceReturnType::kUInt),
                                   Src::Range(dxbc::OperandType::kUnorderedAccessView, 0, 0, 0));
  a_.OpDclInput(Dest::VThreadID(0b0011));
  a_.OpDclTemps(2);
  a_.OpDclThreadGroup(40, 16, 1);

  // Tile (r0.xy) and sample within it (r1.xy).
  a_.OpUDiv(Dest::R(0, 0b0011), Dest::R(1, 0b0011), Src::VThreadID(), Src::LU(width, height, 0, 0));
  // The EDRAM tile, not yet wrapped.
  a_.OpAnd(RegC(0, 2), Pitches(), Src::LU(0x3FF));
  a_.OpIMAd(RegC(0, 0), Reg(0, 1), Reg(0, 2), Reg(0, 0));
  a_.OpAnd(RegC(0, 1), Offsets(), Src::LU(0xFFF));
  a_.OpIAdd(RegC(0, 0), Reg(0, 0), Reg(0, 1));
  // The element: tiles wrap at the end of EDRAM.
  a_.OpAnd(RegC(0, 1), Reg(0, 0), Src::LU(2047));
  a_.OpIMAd(RegC(0, 1), Reg(0, 1), Src::LU(width * height), Reg(1, 0));
  a_.OpIMAd(RegC(0, 1), Reg(1, 1), Src::LU(width), Reg(0, 1));
  if (key_.is_depth) {
    // Depth tiles keep their two halves exchanged.
    const std::uint32_t half = width / 2;
    a_.OpULT(RegC(0, 2), Reg(1, 0), Src::LU(half));
    a_.OpMovC(RegC(0, 2), Reg(0, 2), Src::LI(std::int32_t(half)), Src::LI(-std::int32_t(half)));
    a_.OpIAdd(RegC(0, 1), Reg(0, 1), Reg(0, 2));
  }
  // The source tile relative to the render target's base, from the
  // unwrapped tile, and its column and row.
  a_.OpUBFE(RegC(0, 2), Src::LU(11), Src::LU(12), Offsets());
  a_.OpIAdd(RegC(0, 0), Reg(0, 0), -Reg(0, 2));
  a_.OpUBFE(RegC(0, 2), Src::LU(10), Src::LU(10), Pitches());
  a_.OpUDiv(RegC(0, 3), RegC(0, 0), Reg(0, 0), Reg(0, 2));
  a_.OpIMAd(RegC(1, 0), Reg(0, 0), Src::LU(width), Reg(1, 0));
  a_.OpIMAd(RegC(1, 1), Reg(0, 3), Src::LU(height), Reg(1, 1));

  EmitLoads();
  if (key_.is_depth) {
    EmitDepthWord();
  } else {
    EmitColorWords();
  }
  a_.OpStoreUAVTyped(Dest::U(0, 0), Reg(0, 1), 1,
                     is_64bpp ? Src::R(0, dxbc::MakeSwizzle(0, 2, 0, 2)) : Reg(0, 0));
  a_.OpRet();
  WriteContainer();
  return true;
}

void DumpShaderGenerator::WriteResourceDefinitions() {
  constexpr std::uint32_t kHeaderWords = 15;
  const std::size_t start = words_.size();
  auto offset = [&] { return std::uint32_t((words_.size() - start) * 4); };
  auto name = [&](std::string_view text) {
    const std::uint32_t at = offset();
    dxbc::AppendString(words_, text);
    return at;
  };
  auto append = [&](std::initializer_list<std::uint32_t> values) {
    words_.insert(words_.end(), values.begin(), values.end());
  };
  words_.resize(start + kHeaderWords, 0);
  const std::uint32_t creator = name("Pellin");
  // One type: the scalar unsigned "dword".
  const std::uint32_t type_name = name("dword");
  const std::uint32_t type = offset();
  append({0 | (19u << 16), 1 | (1u << 16), 0, 0, 0, 0, 0, 0, type_name});
  const char* const cb_name_texts[2] = {"pl_edram_dump_offsets", "pl_edram_dump_pitches"};
  std::uint32_t cb_names[2];
  for (std::uint32_t i = 0; i < 2; ++i) cb_names[i] = name(cb_name_texts[i]);
  std::uint32_t variables[2];
  for (std::uint32_t i = 0; i < 2; ++i) {
    variables[i] = offset();
    // 4 bytes at 0, used; no texture or sampler slots.
    append({cb_names[i], 0, 4, 2, type, 0, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0});
  }
  const std::uint32_t cbuffers = offset();
  for (std::uint32_t i = 0; i < 2; ++i) append({cb_names[i], 1, variables[i], 16, 0, 0});
  std::vector<std::uint32_t> binding_names;
  for (const Binding& binding : bindings_) binding_names.push_back(name(binding.name));
  const std::uint32_t bindings = offset();
  for (std::size_t i = 0; i < bindings_.size(); ++i) {
    const Binding& b = bindings_[i];
    std::uint32_t dimension = 4;
    if (b.dimension == dxbc::ResourceDimension::kBuffer) {
      dimension = 1;
    } else if (b.dimension == dxbc::ResourceDimension::kTexture2DMS) {
      dimension = 6;
    }
    append({binding_names[i], b.input_type, std::uint32_t(b.return_type), dimension, 0xFFFFFFFFu,
            b.register_index, 1, (std::clamp(b.components, 1u, 4u) - 1) << 2, 0, b.id});
  }
  for (std::uint32_t i = 0; i < 2; ++i) {
    append({cb_names[i], 0, 0, 0, 0, i, 1, 1, 0, i});
  }
  const std::uint32_t header[kHeaderWords] = {
      2,        cbuffers,    std::uint32_t(bindings_.size() + 2),
      bindings, 0x43530501u, 0x00202500u,
      creator,  0x25441313,  kHeaderWords * 4,
      6 * 4,    10 * 4,      10 * 4,
      9 * 4,    12,          0};
  std::copy(std::begin(header), std::end(header), words_.begin() + std::ptrdiff_t(start));
}

void DumpShaderGenerator::WriteContainer() {
  dxbc::ContainerWriter writer(words_, 5);
  writer.BeginChunk(dxbc::kChunkRDEF);
  WriteResourceDefinitions();
  writer.EndChunk();
  // Compute shaders have no signature elements.
  writer.BeginChunk(dxbc::kChunkISGN);
  dxbc::WriteSignature(words_, {});
  writer.EndChunk();
  writer.BeginChunk(dxbc::kChunkOSGN);
  dxbc::WriteSignature(words_, {});
  writer.EndChunk();
  writer.BeginChunk(dxbc::kChunkSHEX);
  words_.push_back(dxbc::VersionToken(dxbc::ProgramType::kCompute));
  words_.push_back(std::uint32_t(2 + code_.size()));
  words_.insert(words_.end(), code_.begin(), code_.end());
  writer.EndChunk();
  writer.BeginChunk(dxbc::kChunkSTAT);
  dxbc::AppendStatistics(words_, stat_);
  writer.EndChunk();
  writer.Finish();
}

}  // namespace

bool IsDumpShaderKeyValid(DumpPipelineKey key) {
  if (key.key >> 7) return false;
  if (key.msaa_samples > k4X) return false;
  if (key.is_depth) return key.resource_format <= 1;
  return GetSourceView(key).components != 0;
}

bool BuildDumpComputeShader(const DumpShaderOptions& options, DumpPipelineKey key,
                            std::vector<std::uint32_t>& words) {
  return DumpShaderGenerator(options, key, words).Generate();
}

}  // namespace qel::graphics::d3d12
