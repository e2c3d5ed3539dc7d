// The container of a translation: resource definitions, signatures, the
// program with its declarations, feature flags and statistics.

#include <algorithm>
#include <bit>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <string_view>
#include <vector>

#include "graphics/dxbc/shader_translator.h"
#include "qel/graphics/dxbc_container.h"

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Src;

namespace {

// SFI0 bits.
constexpr std::uint64_t kShaderFeatureUAVsAtEveryStage = 1u << 2;
// Bit positions are those of the 64-bit feature word that CompleteTranslation writes to SFI0, low
// half first. WriteShaderCode sets this bit when it declares the rasterizer-ordered EDRAM view.
constexpr std::uint64_t kShaderFeatureROVs = 1u << 12;

// RDEF header.
constexpr std::uint32_t kRdefHeaderWords = 15;
constexpr std::uint32_t kRdefMagic = 0x25441313;
constexpr std::uint32_t kRdefCompileFlags = 0x2500;
// Joined to kRdefCompileFlags in the header when the shader uses bindless resources, whose sampler
// and texture tables are declared without an upper bound.
constexpr std::uint32_t kRdefCompileFlagUnboundedTables = 0x100000;
constexpr std::uint32_t kRdefVariableUsed = 2;
constexpr std::uint32_t kRdefCbufferBindingFlags = 1;

// RDEF binding input types, return types and dimensions.
constexpr std::uint32_t kRdefInputCbuffer = 0;
constexpr std::uint32_t kRdefInputTexture = 2;
constexpr std::uint32_t kRdefInputSampler = 3;
constexpr std::uint32_t kRdefInputUavTyped = 4;
constexpr std::uint32_t kRdefInputByteAddress = 7;
constexpr std::uint32_t kRdefInputUavByteAddress = 8;
constexpr std::uint32_t kRdefReturnUint = 4;
constexpr std::uint32_t kRdefReturnFloat = 5;
constexpr std::uint32_t kRdefReturnMixed = 6;
constexpr std::uint32_t kRdefDimensionBuffer = 1;
constexpr std::uint32_t kRdefDimensionTexture2DArray = 5;
constexpr std::uint32_t kRdefDimensionTexture3D = 8;
constexpr std::uint32_t kRdefDimensionTextureCube = 9;
constexpr std::uint32_t kRdefTextureFlagFourComponents = 12;

using RdefType = DxbcShaderTranslator::RdefType;

// One row of the RDEF type table, before packing. Array lengths are not stored here because some
// depend on the shader; WriteResourceDefinition supplies them while it writes the rows.
struct RdefTypeRecord {
  std::uint16_t variable_class;  // 0 scalar, 1 vector
  std::uint16_t base_type;       // 3 float, 19 uint
  std::uint16_t columns;
  // Index of the name among kRdefTypeNames.
  std::uint16_t name;
};

// The order is tied to the kTypeName constants below, which are indices into this array. A name
// added in the middle would shift the later ones.
constexpr const char* kRdefTypeNames[] = {"float", "dword", "float2", "float3",
                                          "float4", "uint2", "uint4"};
constexpr std::uint16_t kTypeNameFloat = 0, kTypeNameDword = 1, kTypeNameFloat2 = 2,
                        kTypeNameFloat3 = 3, kTypeNameFloat4 = 4, kTypeNameUint2 = 5,
                        kTypeNameUint4 = 6;

// Indexed by RdefType, so the rows must stay in the order of that enumeration. The first seven are
// plain scalars and vectors; the other seven are the element types of arrays, whose lengths come
// from the switch in WriteResourceDefinition. A new array type needs both a row here and a case
// there.
constexpr RdefTypeRecord kRdefTypes[std::size_t(RdefType::kCount)] = {
    {0, 3, 1, kTypeNameFloat},  {1, 3, 2, kTypeNameFloat2}, {1, 3, 3, kTypeNameFloat3},
    {1, 3, 4, kTypeNameFloat4}, {0, 19, 1, kTypeNameDword}, {1, 19, 2, kTypeNameUint2},
    {1, 19, 4, kTypeNameUint4}, {1, 3, 4, kTypeNameFloat4}, {1, 3, 4, kTypeNameFloat4},
    {1, 3, 4, kTypeNameFloat4}, {1, 19, 4, kTypeNameUint4}, {1, 19, 4, kTypeNameUint4},
    {1, 19, 4, kTypeNameUint4}, {1, 19, 4, kTypeNameUint4},
};
// Sizes in words of the records below. They go into the header as strides in bytes, so they must
// equal the number of words that the matching append calls write: 9, 10, 6 and 10.
constexpr std::uint32_t kRdefTypeWords = 9;
constexpr std::uint32_t kRdefVariableWords = 10;
constexpr std::uint32_t kRdefCbufferWords = 6;
constexpr std::uint32_t kRdefBindingWords = 10;

// The buffers in the order of their variables in RDEF.
enum class Cbuffer : std::uint32_t {
  // The value of an enumerator has two uses: it indexes the per-buffer arrays and kCbufferNames,
  // and it is the register number given in the RDEF binding. WriteShaderCode takes its registers
  // from CbufferRegister, so both enumerations have to number the buffers alike.
  kSystemConstants,
  kFloatConstants,
  kBoolLoopConstants,
  kFetchConstants,
  kDescriptorIndices,
  kCount,
};
constexpr const char* kCbufferNames[] = {"pl_system_cbuffer", "pl_float_cbuffer",
                                         "pl_bool_loop_cbuffer", "pl_fetch_cbuffer",
                                         "pl_descriptor_indices_cbuffer"};

// One clip or cull distance element: the first k of each register are clip
// distances, the rest cull distances.
struct ClipCullElement {
  bool is_cull;
  // Counted separately for clip and cull elements, so both kinds start from 0 even when they share
  // a register.
  std::uint32_t semantic_index;
  // Relative to out_reg_vs_clip_cull_distances_, which the callers add.
  std::uint32_t register_offset;
  std::uint32_t mask;
};

// Packs the distances four to a register and splits a register that holds both kinds into two
// elements. With 3 clip and 2 cull distances, register 0 gives a clip element with mask 0111 and a
// cull element with mask 1000, and register 1 gives a second cull element with mask 0001. The
// signature and the declarations are both built from this list, which keeps them in agreement. Two
// zero counts give an empty list.
std::vector<ClipCullElement> ClipCullElements(std::uint32_t clip_count, std::uint32_t cull_count) {
  std::vector<ClipCullElement> elements;
  std::uint32_t clip_index = 0, cull_index = 0;
  const std::uint32_t total = clip_count + cull_count;
  for (std::uint32_t k = 0; k < total; k += 4) {
    // Mask of the components from first up to but not including end: (1, 3) gives 0111 & ~0001 =
    // 0110. The callers cap end at 4, so the result fits one register.
    auto components = [](std::uint32_t first, std::uint32_t end) {
      return ((1u << end) - 1) & ~((1u << first) - 1);
    };
    if (k < clip_count) {
      elements.push_back(
          {false, clip_index++, k / 4, components(0, std::min(clip_count - k, 4u))});
    }
    // Cull distances begin in this register only if the clip distances end before its last
    // component. With 4 clip distances the test 4 < 0 + 4 fails for register 0, and the cull
    // distances start at x of register 1. Since k is below the total and there is at least one
    // cull distance, the mask made here has at least one bit.
    if (clip_count < k + 4 && cull_count) {
      std::uint32_t first = clip_count > k ? clip_count - k : 0;
      elements.push_back(
          {true, cull_index++, k / 4, components(first, std::min(total - k, 4u))});
    }
  }
  return elements;
}

// The pixel test comes first, so is_domain matters only for vertex-type shaders.
dxbc::ProgramType ProgramTypeOf(bool is_pixel, bool is_domain) {
  if (is_pixel) {
    return dxbc::ProgramType::kPixel;
  }
  return is_domain ? dxbc::ProgramType::kDomain : dxbc::ProgramType::kVertex;
}

}  // namespace

// Finishes the code, then writes the chunks into shader_object_ one after another and returns them
// as bytes. CompleteShaderCode has to come first: the chunk writers read shader_code_, the usage
// masks and the temporary counts, and whatever it adds must be in place before they do.
std::vector<std::uint8_t> DxbcShaderTranslator::CompleteTranslation() {
  CompleteShaderCode();

  const bool is_domain = IsDxbcDomainShader();
  // The writer is told the number of chunks in advance: RDEF, ISGN, OSGN, SHEX, SFI0 and STAT make
  // six, and a domain shader adds PCSG. Adding or removing a chunk below means changing these
  // numbers too.
  dxbc::ContainerWriter writer(shader_object_, is_domain ? 7 : 6);
  writer.BeginChunk(dxbc::kChunkRDEF);
  WriteResourceDefinition();
  writer.EndChunk();
  writer.BeginChunk(dxbc::kChunkISGN);
  WriteInputSignature();
  writer.EndChunk();
  if (is_domain) {
    writer.BeginChunk(dxbc::kChunkPCSG);
    WritePatchConstantSignature();
    writer.EndChunk();
  }
  writer.BeginChunk(dxbc::kChunkOSGN);
  WriteOutputSignature();
  writer.EndChunk();
  writer.BeginChunk(dxbc::kChunkSHEX);
  WriteShaderCode();
  writer.EndChunk();
  // The declarations set the feature flags, so SFI0 follows SHEX.
  writer.BeginChunk(dxbc::kChunkSFI0);
  shader_object_.push_back(std::uint32_t(shader_feature_info_));
  shader_object_.push_back(std::uint32_t(shader_feature_info_ >> 32));
  writer.EndChunk();
  writer.BeginChunk(dxbc::kChunkSTAT);
  dxbc::AppendStatistics(shader_object_, statistics_);
  writer.EndChunk();
  writer.Finish();

  // The object is built in 32-bit words, while callers get bytes, so the size is multiplied by
  // four and the words are copied in the byte order of the host.
  std::vector<std::uint8_t> bytes(shader_object_.size() * sizeof(std::uint32_t));
  std::memcpy(bytes.data(), shader_object_.data(), bytes.size());
  return bytes;
}

// Appends the header, strings, types, variables, buffers and bindings in that order, because later
// records refer to earlier ones by offset. The buffer and binding counts and offsets are known
// only at the end and are then patched into the header. It must describe the same resources,
// registers and spaces that WriteShaderCode declares.
void DxbcShaderTranslator::WriteResourceDefinition() {
  std::vector<std::uint32_t>& o = shader_object_;
  // Kept as an index and not as a pointer, since the vector may reallocate with any append.
  const std::size_t start = o.size();
  // Offsets in RDEF are bytes from the start of the chunk's data, not of the whole object. The
  // lambda gives the position of whatever is appended next, so it has to be called before the
  // append.
  auto offset = [&] { return std::uint32_t((o.size() - start) * sizeof(std::uint32_t)); };
  auto append = [&](std::initializer_list<std::uint32_t> words) {
    o.insert(o.end(), words.begin(), words.end());
  };
  const Shader& shader = current_shader();
  const Shader::ConstantRegisterMap& constants = shader.constant_register_map();

  std::uint32_t cbuffer_index_of[std::size_t(Cbuffer::kCount)] = {
      cbuffer_index_system_constants_, cbuffer_index_float_constants_,
      cbuffer_index_bool_loop_constants_, cbuffer_index_fetch_constants_,
      cbuffer_index_descriptor_indices_};
  // An index left at kUnassigned means the shader does not use that buffer; its names, variables
  // and binding are then left out.
  auto present = [&](Cbuffer buffer) {
    return cbuffer_index_of[std::size_t(buffer)] != kUnassigned;
  };
  const std::uint32_t float_constant_count = FloatConstantCount();
  // Texture and sampler indices share one array in the descriptor index buffer, hence the sum.
  const std::uint32_t descriptor_index_count =
      std::uint32_t(texture_bindings_.size() + sampler_bindings_.size());

  // Header; the counts and offsets of the buffers and bindings at the end.
  o.resize(start + kRdefHeaderWords, 0);
  {
    // The program kind is part of this word, so the pixel, domain and vertex shaders each need
    // their own value.
    std::uint32_t version;
    if (is_pixel_shader()) {
      version = 0xFFFF0501;
    } else {
      version = IsDxbcDomainShader() ? 0x44530501 : 0xFFFE0501;
    }
    std::uint32_t words[kRdefHeaderWords] = {
        0,
        0,
        0,
        0,
        version,
        kRdefCompileFlags | (bindless_resources_used_ ? kRdefCompileFlagUnboundedTables : 0u),
        kRdefHeaderWords * 4,
        kRdefMagic,
        kRdefHeaderWords * 4,
        kRdefCbufferWords * 4,
        kRdefVariableWords * 4,
        kRdefBindingWords * 4,
        kRdefTypeWords * 4,
        12,
        0};
    // The first four words stay zero until the end of the function, where the real counts and
    // offsets replace them.
    std::memcpy(o.data() + start, words, sizeof(words));
  }
  // This string has to come directly behind the header: the header already gives its offset as
  // kRdefHeaderWords * 4 = 60 bytes.
  dxbc::AppendString(o, "Pellin");

  // Types.
  std::uint32_t type_name_offsets[std::size(kRdefTypeNames)];
  // Strings are written ahead of the records that use them, with the offset noted before each
  // append.
  for (std::size_t i = 0; i < std::size(kRdefTypeNames); ++i) {
    type_name_offsets[i] = offset();
    dxbc::AppendString(o, kRdefTypeNames[i]);
  }
  // The type records follow without gaps at a fixed size, which lets type_offset compute a
  // position instead of storing one: type 2 lies 2 * 9 * 4 = 72 bytes after this offset.
  const std::uint32_t types_offset = offset();
  for (std::size_t i = 0; i < std::size(kRdefTypes); ++i) {
    const RdefTypeRecord& type = kRdefTypes[i];
    // Zero marks a type that is not an array; the default case keeps it.
    std::uint32_t elements = 0;
    switch (RdefType(i)) {
      case RdefType::kFloat4Array4:
        elements = 4;
        break;
      case RdefType::kFloat4Array6:
        elements = 6;
        break;
      case RdefType::kFloat4ConstantArray:
        // The type table is written in full even if the shader has no float constants, so the
        // length is kept at one or more to remain an array.
        elements = std::max(float_constant_count, 1u);
        break;
      case RdefType::kUint4Array2:
        elements = 2;
        break;
      case RdefType::kUint4Array8:
        elements = 8;
        break;
      case RdefType::kUint4Array48:
        elements = 48;
        break;
      case RdefType::kUint4DescriptorIndexArray:
        // Four indices fit in one uint4, rounded up: 5 indices give (5 + 3) / 4 = 2 elements. With
        // no bindings the length is still 1.
        elements = std::max((descriptor_index_count + 3) / 4, 1u);
        break;
      default:
        break;
    }
    // Two 16-bit fields share each of the first two words. For uint2, class 1 and base type 19
    // give 0x00130001, and one row with 2 columns gives 0x00020001. The nine words must match
    // kRdefTypeWords, or type_offset would point into the wrong record.
    append({type.variable_class | (std::uint32_t(type.base_type) << 16),
            1 | (std::uint32_t(type.columns) << 16), elements, 0, 0, 0, 0, 0,
            type_name_offsets[type.name]});
  }
  auto type_offset = [&](RdefType type) {
    return types_offset + std::uint32_t(type) * kRdefTypeWords * 4;
  };

  // Variable names, then their descriptions, buffer by buffer.
  std::uint32_t system_name_offsets[std::size_t(SystemConstant::kCount)];
  // The names of all system constants go first because a buffer finds its variables by the offset
  // of the first and a count. Strings between the descriptions would break that run.
  for (std::size_t i = 0; i < kSystemConstants.size(); ++i) {
    system_name_offsets[i] = offset();
    dxbc::AppendString(o, kSystemConstants[i].name);
  }
  auto name = [&](const char* text) {
    std::uint32_t at = offset();
    dxbc::AppendString(o, text);
    return at;
  };
  // These stay zero for absent buffers, and nothing reads them then, as the variables of such
  // buffers are skipped under the same condition.
  std::uint32_t float_name = 0, bool_name = 0, loop_name = 0, fetch_name = 0,
                descriptor_indices_name = 0;
  if (present(Cbuffer::kFloatConstants)) {
    float_name = name("pl_float_constants");
  }
  if (present(Cbuffer::kBoolLoopConstants)) {
    bool_name = name("pl_bool_constants");
    loop_name = name("pl_loop_constants");
  }
  if (present(Cbuffer::kFetchConstants)) {
    fetch_name = name("pl_fetch_constants");
  }
  if (present(Cbuffer::kDescriptorIndices)) {
    descriptor_indices_name = name("pl_descriptor_indices");
  }

  // What the buffer records need to know about their variables. It is collected while the
  // variables are written, because the buffers come later and in a different order.
  struct BufferVariables {
    std::uint32_t first_offset = 0;
    std::uint32_t count = 0;
    std::uint32_t size = 0;
  } variables[std::size_t(Cbuffer::kCount)];
  // Writes one variable of kRdefVariableWords words. Offsets and sizes inside a constant buffer
  // are in bytes.
  auto variable = [&](std::uint32_t name_offset, std::uint32_t start_offset, std::uint32_t size,
                      bool used, RdefType type) {
    append({name_offset, start_offset, size, used ? kRdefVariableUsed : 0u, type_offset(type), 0,
            0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0});
  };
  // The system constants are described without a presence check, just as WriteShaderCode declares
  // their buffer unconditionally. The offset must be taken before the loop appends the first
  // variable.
  variables[std::size_t(Cbuffer::kSystemConstants)] = {offset(), std::uint32_t(kSystemConstants.size()),
                                                       std::uint32_t(sizeof(SystemConstants))};
  for (std::size_t i = 0; i < kSystemConstants.size(); ++i) {
    const SystemConstantInfo& info = kSystemConstants[i];
    // Bit i of system_constants_used_ belongs to entry i of kSystemConstants, so the table order
    // and the bit numbers must not drift apart. Unused constants are still listed, only without
    // the used flag.
    variable(system_name_offsets[i], info.offset, info.size,
             (system_constants_used_ >> i) & 1, info.type);
  }
  if (present(Cbuffer::kFloatConstants)) {
    // A float constant takes 16 bytes, so 3 constants make a buffer of 48 bytes with one array
    // variable spanning it.
    variables[std::size_t(Cbuffer::kFloatConstants)] = {offset(), 1, 16 * float_constant_count};
    variable(float_name, 0, 16 * float_constant_count, true, RdefType::kFloat4ConstantArray);
  }
  if (present(Cbuffer::kBoolLoopConstants)) {
    variables[std::size_t(Cbuffer::kBoolLoopConstants)] = {offset(), 2,
                                                           kBoolLoopConstantRegisterCount * 16};
    // The bool constants form a single variable, which counts as used as soon as one bit in any
    // word of the bitmap is set.
    bool any_bool = false;
    for (std::uint32_t bits : constants.bool_bitmap) {
      any_bool |= bits != 0;
    }
    variable(bool_name, 0, 2 * 16, any_bool, RdefType::kUint4Array2);
    // The loop constants start at byte 32, after the two bool registers, and take 8 * 16 = 128
    // bytes. Together that is 10 registers, which the buffer size from
    // kBoolLoopConstantRegisterCount has to cover.
    variable(loop_name, 2 * 16, 8 * 16, constants.loop_bitmap != 0, RdefType::kUint4Array8);
  }
  if (present(Cbuffer::kFetchConstants)) {
    variables[std::size_t(Cbuffer::kFetchConstants)] = {offset(), 1,
                                                        kFetchConstantRegisterCount * 16};
    // The type has a fixed length of 48 elements, so it has to be changed together with
    // kFetchConstantRegisterCount.
    variable(fetch_name, 0, kFetchConstantRegisterCount * 16, true, RdefType::kUint4Array48);
  }
  if (present(Cbuffer::kDescriptorIndices)) {
    // Rounds the 4-byte indices up to whole 16-byte registers. 5 indices take 20 bytes, and (20 +
    // 12) & ~15 = 32; 4 indices give 28 & ~15 = 16. Adding 12 rather than 15 is enough because the
    // size is a multiple of 4.
    std::uint32_t size = (descriptor_index_count * 4 + 12) & ~std::uint32_t(15);
    variables[std::size_t(Cbuffer::kDescriptorIndices)] = {offset(), 1, size};
    variable(descriptor_indices_name, 0, size, true, RdefType::kUint4DescriptorIndexArray);
  }

  // Constant buffers, in index order.
  std::uint32_t cbuffer_name_offsets[std::size_t(Cbuffer::kCount)] = {};
  for (std::size_t i = 0; i < std::size_t(Cbuffer::kCount); ++i) {
    if (present(Cbuffer(i))) {
      cbuffer_name_offsets[i] = name(kCbufferNames[i]);
    }
  }
  // Which buffer each index is.
  std::vector<Cbuffer> cbuffers_by_index(cbuffer_count_, Cbuffer::kSystemConstants);
  // Inverts cbuffer_index_of: with system constants at index 0 and fetch constants at index 1 the
  // list becomes system, fetch. This relies on the assigned indices being distinct and below
  // cbuffer_count_.
  for (std::size_t i = 0; i < std::size_t(Cbuffer::kCount); ++i) {
    if (present(Cbuffer(i))) {
      cbuffers_by_index[cbuffer_index_of[i]] = Cbuffer(i);
    }
  }
  // Taken after the last buffer name, so that the buffer records follow each other directly from
  // here on.
  const std::uint32_t cbuffers_offset = offset();
  for (Cbuffer buffer : cbuffers_by_index) {
    const BufferVariables& v = variables[std::size_t(buffer)];
    append({cbuffer_name_offsets[std::size_t(buffer)], v.count, v.first_offset, v.size, 0, 0});
  }

  // Binding names.
  std::vector<std::uint32_t> sampler_name_offsets;
  // A bindless table is one binding with one name, whatever the number of samplers. Otherwise the
  // names are in the order of sampler_bindings_, and the binding loop below uses the position as
  // register and index.
  if (bindless_resources_used_) {
    if (!sampler_bindings_.empty()) {
      sampler_name_offsets.push_back(name("pl_samplers"));
    }
  } else {
    for (const SamplerBinding& binding : sampler_bindings_) {
      sampler_name_offsets.push_back(name(binding.name.c_str()));
    }
  }
  std::uint32_t shared_memory_srv_name = 0;
  if (srv_index_shared_memory_ != kUnassigned) {
    shared_memory_srv_name = name("pl_shared_memory_srv");
  }
  std::uint32_t bindless_texture_names[3] = {};
  // The position in this array selects the name, the dimension and the register space, so the
  // order 2D, 3D, cube must be the same in all of them and in bindless_tables of WriteShaderCode.
  const std::uint32_t bindless_texture_srvs[3] = {srv_index_bindless_textures_2d_,
                                                  srv_index_bindless_textures_3d_,
                                                  srv_index_bindless_textures_cube_};
  if (bindless_resources_used_) {
    const char* names[3] = {"pl_textures_2d", "pl_textures_3d", "pl_textures_cube"};
    for (std::size_t i = 0; i < 3; ++i) {
      if (bindless_texture_srvs[i] != kUnassigned) {
        bindless_texture_names[i] = name(names[i]);
      }
    }
  } else {
    for (TextureBinding& binding : texture_bindings_) {
      // The offset is stored in the binding itself because the names are written in the order of
      // the texture bindings, while the descriptions below go by SRV index.
      binding.bindful_srv_rdef_name_offset = name(binding.name.c_str());
    }
  }
  std::uint32_t shared_memory_uav_name = 0, edram_name = 0;
  if (uav_index_shared_memory_ != kUnassigned) {
    shared_memory_uav_name = name("pl_shared_memory_uav");
  }
  if (uav_index_edram_ != kUnassigned) {
    edram_name = name("pl_edram");
  }

  // Binding descriptions: samplers, SRVs, UAVs, constant buffers.
  const std::uint32_t bindings_offset = offset();
  std::uint32_t binding_count = 0;
  // Appends one record of kRdefBindingWords words and counts it. The count cannot be worked out
  // beforehand, since view indices that match no resource produce no record.
  auto binding = [&](std::uint32_t name_offset, std::uint32_t input_type,
                     std::uint32_t return_type, std::uint32_t dimension,
                     std::uint32_t sample_count, std::uint32_t bind_point,
                     std::uint32_t bind_count, std::uint32_t flags, std::uint32_t space,
                     std::uint32_t id) {
    append({name_offset, input_type, return_type, dimension, sample_count, bind_point, bind_count,
            flags, space, id});
    ++binding_count;
  };
  if (bindless_resources_used_) {
    if (!sampler_name_offsets.empty()) {
      // A bind count of 0 means an unbounded range, here from s0 up, in line with the
      // kUnboundedRange declaration in WriteShaderCode.
      binding(sampler_name_offsets[0], kRdefInputSampler, 0, 0, 0, 0, 0, 0, 0, 0);
    }
  } else {
    for (std::uint32_t i = 0; i < std::uint32_t(sampler_name_offsets.size()); ++i) {
      binding(sampler_name_offsets[i], kRdefInputSampler, 0, 0, 0, i, 1, 0, 0, i);
    }
  }
  // Goes through the SRVs by index, not by kind, the same way as the declarations. The index is
  // written as the last word and identifies the view in the code, while register and space say
  // where it is bound.
  for (std::uint32_t srv = 0; srv < srv_count_; ++srv) {
    if (srv == srv_index_shared_memory_) {
      binding(shared_memory_srv_name, kRdefInputByteAddress, kRdefReturnMixed,
              kRdefDimensionBuffer, 0, 0, 1, 0, 0, srv);
      continue;
    }
    bool bindless_table = false;
    for (std::uint32_t i = 0; i < 3; ++i) {
      if (srv == bindless_texture_srvs[i]) {
        const std::uint32_t dimensions[3] = {kRdefDimensionTexture2DArray,
                                             kRdefDimensionTexture3D, kRdefDimensionTextureCube};
        // The three tables all start at register 0 without an upper bound, so they would overlap
        // in one space. They get spaces 1 for 2D, 2 for 3D and 3 for cube.
        binding(bindless_texture_names[i], kRdefInputTexture, kRdefReturnFloat, dimensions[i],
                0xFFFFFFFFu, 0, 0, kRdefTextureFlagFourComponents, 1 + i, srv);
        bindless_table = true;
      }
    }
    if (bindless_table) {
      continue;
    }
    // Maps the view index to a position in texture_bindings_. An index that is not in the map gets
    // no description, and WriteShaderCode skips it in the same way.
    auto texture = texture_bindings_for_bindful_srv_indices_.find(srv);
    if (texture == texture_bindings_for_bindful_srv_indices_.end()) {
      continue;
    }
    const TextureBinding& t = texture_bindings_[texture->second];
    // Fetches that are neither 3D or stacked nor cube are described as 2D arrays.
    std::uint32_t dimension = kRdefDimensionTexture2DArray;
    if (t.dimension == xenos::FetchOpDimension::k3DOrStacked) {
      dimension = kRdefDimensionTexture3D;
    } else if (t.dimension == xenos::FetchOpDimension::kCube) {
      dimension = kRdefDimensionTextureCube;
    }
    // Register t0 of space 0 belongs to the shared memory, so the textures start at t1: the
    // binding at position 2 is bound to t3.
    binding(t.bindful_srv_rdef_name_offset, kRdefInputTexture, kRdefReturnFloat, dimension,
            0xFFFFFFFFu, texture->second + 1, 1, kRdefTextureFlagFourComponents, 0, srv);
  }
  for (std::uint32_t uav = 0; uav < uav_count_; ++uav) {
    // The shared memory is bound to u0 and the EDRAM to u1, whatever view indices they were given.
    if (uav == uav_index_shared_memory_) {
      binding(shared_memory_uav_name, kRdefInputUavByteAddress, kRdefReturnMixed,
              kRdefDimensionBuffer, 0, 0, 1, 0, 0, uav);
    } else if (uav == uav_index_edram_) {
      binding(edram_name, kRdefInputUavTyped, kRdefReturnUint, kRdefDimensionBuffer,
              0xFFFFFFFFu, 1, 1, 0, 0, uav);
    }
  }
  for (std::uint32_t index = 0; index < cbuffer_count_; ++index) {
    Cbuffer buffer = cbuffers_by_index[index];
    // The register is the fixed Cbuffer value and the last word is the index assigned during
    // translation. Fetch constants with index 1 are therefore b3 with identifier 1, and the
    // register stays the same when other buffers are absent.
    binding(cbuffer_name_offsets[std::size_t(buffer)], kRdefInputCbuffer, 0, 0, 0,
            std::uint32_t(buffer), 1, kRdefCbufferBindingFlags, 0, index);
  }

  // The pointer is taken only after the last append, since an earlier one could have been left
  // dangling by a reallocation.
  std::uint32_t* header = o.data() + start;
  header[0] = cbuffer_count_;
  header[1] = cbuffers_offset;
  header[2] = binding_count;
  header[3] = bindings_offset;
}

// In an input signature the last mask of an element holds the components the shader reads. It has
// to agree with the input declarations in WriteShaderCode.
void DxbcShaderTranslator::WriteInputSignature() {
  using SV = dxbc::SignatureSystemValue;
  using CT = dxbc::SignatureComponentType;
  std::vector<dxbc::SignatureElement> elements;
  if (is_pixel_shader()) {
    Modification modification = GetDxbcShaderModification();
    const std::uint32_t mask = std::uint32_t(modification.pixel.interpolator_mask);
    // Interpolators are packed: mask 0b101 gives TEXCOORD0 and TEXCOORD1 in two consecutive
    // registers. The vertex side numbers its outputs by the same rule, so the two link only if
    // both masks hold the same set.
    std::uint32_t rank = 0;
    for (std::uint32_t i = 0; i < 16; ++i) {
      if (mask & (1u << i)) {
        // An interpolator with no guest register to receive it keeps its place, so that the ones
        // after it do not move, but its read mask is 0 and WriteShaderCode does not declare it.
        elements.push_back({"TEXCOORD", rank, SV::kUndefined, CT::kFloat32,
                            in_reg_ps_interpolators_ + rank, 0b1111,
                            std::uint8_t(i < register_count() ? 0b1111 : 0)});
        ++rank;
      }
    }
    if (modification.pixel.param_gen_point) {
      elements.push_back({"PLSPRITETEXCOORD", 0, SV::kUndefined, CT::kFloat32,
                          in_reg_ps_point_coordinates_, 0b0011, 0b0011});
    }
    // Position and front face are listed even if unused, with an empty read mask in that case.
    // in_position_used_ is itself a mask of components.
    elements.push_back({"SV_Position", 0, SV::kPosition, CT::kFloat32, in_reg_ps_position_,
                        0b1111, std::uint8_t(in_position_used_)});
    elements.push_back({"SV_IsFrontFace", 0, SV::kIsFrontFace, CT::kUInt32,
                        in_reg_ps_front_face_sample_index_, 0b0001,
                        std::uint8_t(in_front_face_used_ ? 0b0001 : 0)});
    if (IsSampleIndexInPixelShaderInput()) {
      // Shares a register with the front face flag, which takes x while the sample index takes y.
      elements.push_back({"SV_SampleIndex", 0, SV::kSampleIndex, CT::kUInt32,
                          in_reg_ps_front_face_sample_index_, 0b0010, 0b0010});
    }
  } else if (IsDxbcDomainShader()) {
    elements.push_back({"PLVERTEXID", 0, SV::kUndefined, CT::kFloat32, 0, 0b0001,
                        std::uint8_t(in_control_point_index_used_ ? 0b0001 : 0)});
  } else {
    // With no guest registers there is nowhere to put the vertex index, so it is marked as unread;
    // its declaration depends on the same condition.
    elements.push_back({"SV_VertexID", 0, SV::kVertexID, CT::kUInt32, 0, 0b0001,
                        std::uint8_t(register_count() ? 0b0001 : 0)});
  }
  dxbc::WriteSignature(shader_object_, elements);
}

// Lists the tessellation factors that belong to the patch type, one per register in x. Triangles
// take registers 0 to 2 for the edges and 3 for the inside; quads take 0 to 3 and 4 to 5. The read
// masks are 0, as the shader declares no input for them. Called for domain shaders only.
void DxbcShaderTranslator::WritePatchConstantSignature() {
  using SV = dxbc::SignatureSystemValue;
  using CT = dxbc::SignatureComponentType;
  using Type = Shader::HostVertexShaderType;
  std::vector<dxbc::SignatureElement> elements;
  switch (GetDxbcShaderModification().host_vertex_shader_type()) {
    case Type::kTriangleDomainCPIndexed:
    case Type::kTriangleDomainPatchIndexed:
      for (std::uint32_t i = 0; i < 3; ++i) {
        elements.push_back(
            {"SV_TessFactor", i, SV::kFinalTriEdgeTessFactor, CT::kFloat32, i, 0b0001, 0});
      }
      elements.push_back(
          {"SV_InsideTessFactor", 0, SV::kFinalTriInsideTessFactor, CT::kFloat32, 3, 0b0001, 0});
      break;
    case Type::kQuadDomainCPIndexed:
    case Type::kQuadDomainPatchIndexed:
      for (std::uint32_t i = 0; i < 4; ++i) {
        elements.push_back(
            {"SV_TessFactor", i, SV::kFinalQuadEdgeTessFactor, CT::kFloat32, i, 0b0001, 0});
      }
      for (std::uint32_t i = 0; i < 2; ++i) {
        elements.push_back({"SV_InsideTessFactor", i, SV::kFinalQuadInsideTessFactor,
                            CT::kFloat32, 4 + i, 0b0001, 0});
      }
      break;
    default:
      // The error is recorded and the function goes on, writing a signature without elements.
      EmitTranslationError("Unsupported host vertex shader type in WritePatchConstantSignature");
      break;
  }
  dxbc::WriteSignature(shader_object_, elements);
}

// Unlike in the input signature, the last mask of an element holds the components that are not
// written: 0 for a full register, 0b1110 if only x is.
void DxbcShaderTranslator::WriteOutputSignature() {
  using SV = dxbc::SignatureSystemValue;
  using CT = dxbc::SignatureComponentType;
  std::vector<dxbc::SignatureElement> elements;
  const Shader& shader = current_shader();
  Modification modification = GetDxbcShaderModification();
  if (is_pixel_shader()) {
    // The rasterizer-ordered path writes the EDRAM itself.
    if (!edram_rov_used_) {
      // Color targets are not packed: semantic index and register both equal the target number, so
      // a shader writing targets 0 and 2 gets o0 and o2.
      for (std::uint32_t i = 0; i < 4; ++i) {
        if (shader.writes_color_targets() & (1u << i)) {
          elements.push_back({"SV_Target", i, SV::kUndefined, CT::kFloat32, i, 0b1111, 0});
        }
      }
      if (IsCoverageOutputUsed()) {
        elements.push_back({"SV_Coverage", 0, SV::kUndefined, CT::kUInt32,
                            dxbc::kSignatureNoRegister, 0b0001, 0b1110});
      }
      if (IsDepthOutputUsed()) {
        // Truncating to float24 can only lower the depth, so the result stays at or below the
        // rasterized value, and promising this lets the hardware still reject early. A depth
        // written by the shader itself may be larger and needs plain SV_Depth. WriteShaderCode
        // repeats this condition, and both must reach the same choice.
        bool less_equal =
            modification.depth_stencil_mode() == DepthStencilMode::kFloat24Truncating &&
            !shader.writes_depth();
        elements.push_back({less_equal ? "SV_DepthLessEqual" : "SV_Depth", 0, SV::kUndefined,
                            CT::kFloat32, dxbc::kSignatureNoRegister, 0b0001, 0b1110});
      }
    }
  } else {
    const std::uint32_t mask = std::uint32_t(modification.vertex.interpolator_mask);
    // The rank advances with set bits only, which gives the packed numbering that the pixel shader
    // input expects.
    for (std::uint32_t i = 0, rank = 0; i < 16; ++i) {
      if (mask & (1u << i)) {
        elements.push_back({"TEXCOORD", rank, SV::kUndefined, CT::kFloat32,
                            out_reg_vs_interpolators_ + rank, 0b1111, 0});
        ++rank;
      }
    }
    elements.push_back(
        {"SV_Position", 0, SV::kPosition, CT::kFloat32, out_reg_vs_position_, 0b1111, 0});
    const std::uint32_t planes = std::uint32_t(modification.vertex.user_clip_plane_count);
    const bool planes_cull = modification.vertex.user_clip_plane_cull;
    // User planes become either all clip or all cull distances, and vertex_kill_and adds to the
    // cull distances. 6 clip planes with one kill distance fill register 0, then give a clip
    // element with mask 0011 and a cull element with mask 0100 in register 1.
    for (const ClipCullElement& e :
         ClipCullElements(planes_cull ? 0 : planes,
                          (planes_cull ? planes : 0) + std::uint32_t(modification.vertex.vertex_kill_and))) {
      elements.push_back({e.is_cull ? "SV_CullDistance" : "SV_ClipDistance", e.semantic_index,
                          e.is_cull ? SV::kCullDistance : SV::kClipDistance, CT::kFloat32,
                          out_reg_vs_clip_cull_distances_ + e.register_offset,
                          std::uint8_t(e.mask), std::uint8_t(~e.mask & 0b1111)});
    }
    if (out_reg_vs_point_size_ != kUnassigned) {
      elements.push_back({"PLPSIZE", 0, SV::kUndefined, CT::kFloat32, out_reg_vs_point_size_,
                          0b0001, 0b1110});
    }
  }
  dxbc::WriteSignature(shader_object_, elements);
}

// Writes the version and length words, the declarations and then the translated body. The
// declarations must describe the same registers, masks and spaces as the signatures and RDEF. They
// also set bits in shader_feature_info_ on the way.
void DxbcShaderTranslator::WriteShaderCode() {
  std::vector<std::uint32_t>& o = shader_object_;
  const std::size_t start = o.size();
  const Shader& shader = current_shader();
  Modification modification = GetDxbcShaderModification();
  const bool is_domain = IsDxbcDomainShader();

  o.push_back(dxbc::VersionToken(ProgramTypeOf(is_pixel_shader(), is_domain)));
  // The length, once known.
  o.push_back(0);

  if (is_domain) {
    std::uint32_t control_points = GetDomainShaderControlPointCount();
    dxbc::TessellatorDomain domain = dxbc::TessellatorDomain::kTriangle;
    switch (modification.host_vertex_shader_type()) {
      case Shader::HostVertexShaderType::kTriangleDomainCPIndexed:
      case Shader::HostVertexShaderType::kTriangleDomainPatchIndexed:
        break;
      case Shader::HostVertexShaderType::kQuadDomainCPIndexed:
      case Shader::HostVertexShaderType::kQuadDomainPatchIndexed:
        domain = dxbc::TessellatorDomain::kQuad;
        break;
      default:
        // Translation goes on with the triangle domain after the error is recorded.
        EmitTranslationError("Unsupported host vertex shader type in WriteShaderCode");
        break;
    }
    ao_.OpDclInputControlPointCount(control_points);
    ao_.OpDclTessellatorDomain(domain);
  }

  ao_.OpDclGlobalFlags(IsForceEarlyDepthStencilGlobalFlagEnabled()
                           ? dxbc::kGlobalFlagForceEarlyDepthStencil
                           : 0u);

  // Constant buffers, each as cb<index>[register:register].
  auto cbuffer_range = [](std::uint32_t index, CbufferRegister reg) {
    // Both bounds of the range are the same register, as each buffer is a single binding and not
    // an array.
    return Src::Range(dxbc::OperandType::kConstantBuffer, index, std::uint32_t(reg),
                      std::uint32_t(reg));
  };
  // Relative addressing of float constants requires the dynamic access pattern; otherwise the
  // indices are all known immediates.
  if (cbuffer_index_float_constants_ != kUnassigned) {
    ao_.OpDclConstantBuffer(cbuffer_range(cbuffer_index_float_constants_,
                                          CbufferRegister::kFloatConstants),
                            FloatConstantCount(),
                            shader.constant_register_map().float_dynamic_addressing
                                ? dxbc::ConstantBufferAccessPattern::kDynamicIndexed
                                : dxbc::ConstantBufferAccessPattern::kImmediateIndexed);
  }
  ao_.OpDclConstantBuffer(
      cbuffer_range(cbuffer_index_system_constants_, CbufferRegister::kSystemConstants),
      kSystemConstantRegisterCount);
  if (cbuffer_index_fetch_constants_ != kUnassigned) {
    ao_.OpDclConstantBuffer(
        cbuffer_range(cbuffer_index_fetch_constants_, CbufferRegister::kFetchConstants),
        kFetchConstantRegisterCount);
  }
  if (cbuffer_index_descriptor_indices_ != kUnassigned) {
    // The size is in registers of four indices, rounded up: 5 indices take 2 registers, matching
    // the 32 bytes given in RDEF.
    ao_.OpDclConstantBuffer(
        cbuffer_range(cbuffer_index_descriptor_indices_, CbufferRegister::kDescriptorIndices),
        std::uint32_t((texture_bindings_.size() + sampler_bindings_.size() + 3) / 4));
  }
  if (cbuffer_index_bool_loop_constants_ != kUnassigned) {
    ao_.OpDclConstantBuffer(
        cbuffer_range(cbuffer_index_bool_loop_constants_, CbufferRegister::kBoolLoopConstants),
        kBoolLoopConstantRegisterCount);
  }

  // Samplers.
  if (bindless_resources_used_) {
    if (!sampler_bindings_.empty()) {
      ao_.OpDclSampler(
          Src::Range(dxbc::OperandType::kSampler, 0, 0, Src::kUnboundedRange));
    }
  } else {
    for (std::uint32_t i = 0; i < std::uint32_t(sampler_bindings_.size()); ++i) {
      ao_.OpDclSampler(Src::Range(dxbc::OperandType::kSampler, i, i, i));
    }
  }

  // Shader resource views.
  const std::uint32_t float4_return =
      dxbc::ResourceReturnTypeX4Token(dxbc::ResourceReturnType::kFloat);
  // The position sets the register space as 1 + i, so the order must match the one in
  // WriteResourceDefinition.
  const std::pair<std::uint32_t, dxbc::ResourceDimension> bindless_tables[3] = {
      {srv_index_bindless_textures_2d_, dxbc::ResourceDimension::kTexture2DArray},
      {srv_index_bindless_textures_3d_, dxbc::ResourceDimension::kTexture3D},
      {srv_index_bindless_textures_cube_, dxbc::ResourceDimension::kTextureCube}};
  for (std::uint32_t srv = 0; srv < srv_count_; ++srv) {
    if (srv == srv_index_shared_memory_) {
      ao_.OpDclResourceRaw(Src::Range(dxbc::OperandType::kResource, srv, 0, 0));
      continue;
    }
    bool declared = false;
    for (std::uint32_t i = 0; i < 3; ++i) {
      if (srv == bindless_tables[i].first) {
        ao_.OpDclResource(bindless_tables[i].second, float4_return,
                          Src::Range(dxbc::OperandType::kResource, srv, 0, Src::kUnboundedRange),
                          1 + i);
        declared = true;
      }
    }
    if (declared) {
      continue;
    }
    auto texture = texture_bindings_for_bindful_srv_indices_.find(srv);
    if (texture == texture_bindings_for_bindful_srv_indices_.end()) {
      continue;
    }
    dxbc::ResourceDimension dimension = dxbc::ResourceDimension::kTexture2DArray;
    switch (texture_bindings_[texture->second].dimension) {
      case xenos::FetchOpDimension::k3DOrStacked:
        dimension = dxbc::ResourceDimension::kTexture3D;
        break;
      case xenos::FetchOpDimension::kCube:
        dimension = dxbc::ResourceDimension::kTextureCube;
        break;
      default:
        break;
    }
    // Offset by one because t0 holds the shared memory, the same rule as in RDEF.
    std::uint32_t reg = texture->second + 1;
    ao_.OpDclResource(dimension, float4_return,
                      Src::Range(dxbc::OperandType::kResource, srv, reg, reg));
  }

  // Unordered access views.
  for (std::uint32_t uav = 0; uav < uav_count_; ++uav) {
    if (uav == uav_index_shared_memory_) {
      ao_.OpDclUnorderedAccessViewRaw(
          0, Src::Range(dxbc::OperandType::kUnorderedAccessView, uav, 0, 0));
      // Unordered access outside the pixel stage is an optional feature, which the container has
      // to announce.
      if (!is_pixel_shader()) {
        shader_feature_info_ |= kShaderFeatureUAVsAtEveryStage;
      }
    } else if (uav == uav_index_edram_) {
      ao_.OpDclUnorderedAccessViewTyped(
          dxbc::ResourceDimension::kBuffer, dxbc::kUAVFlagRasterizerOrdered,
          dxbc::ResourceReturnTypeX4Token(dxbc::ResourceReturnType::kUInt),
          Src::Range(dxbc::OperandType::kUnorderedAccessView, uav, 1, 1));
      shader_feature_info_ |= kShaderFeatureROVs;
    }
  }

  if (is_pixel_shader()) {
    const std::uint32_t mask = std::uint32_t(modification.pixel.interpolator_mask);
    const std::uint32_t centroid = std::uint32_t(modification.pixel.interpolators_centroid);
    for (std::uint32_t i = 0, rank = 0; i < 16; ++i) {
      if (!(mask & (1u << i))) {
        continue;
      }
      // A skipped interpolator still advances the rank below, so that the registers stay in step
      // with the input signature.
      if (i < register_count()) {
        // The centroid mask is indexed by the interpolator's original number and not by its packed
        // rank.
        ao_.OpDclInputPS((centroid & (1u << i)) ? dxbc::InterpolationMode::kLinearCentroid
                                                 : dxbc::InterpolationMode::kLinear,
                         Dest::V1D(in_reg_ps_interpolators_ + rank));
      }
      ++rank;
    }
    if (modification.pixel.param_gen_point) {
      ao_.OpDclInputPS(dxbc::InterpolationMode::kLinear,
                       Dest::V1D(in_reg_ps_point_coordinates_, 0b0011));
    }
    if (in_position_used_) {
      // Interpolating at samples makes the shader run once per sample, so it is requested only
      // when a float24 mode converts the rasterized depth here. It is not needed when the shader
      // writes its own depth or when the rasterizer-ordered path is used.
      DepthStencilMode mode = modification.depth_stencil_mode();
      // Float24 depth is converted per sample.
      bool per_sample = !edram_rov_used_ && !shader.writes_depth() &&
                        (mode == DepthStencilMode::kFloat24Truncating ||
                         mode == DepthStencilMode::kFloat24Rounding);
      ao_.OpDclInputPSSIV(per_sample ? dxbc::InterpolationMode::kLinearNoPerspectiveSample
                                     : dxbc::InterpolationMode::kLinearNoPerspective,
                          Dest::V1D(in_reg_ps_position_, in_position_used_),
                          dxbc::Name::kPosition);
    }
    const bool sample_index = IsSampleIndexInPixelShaderInput();
    if (in_front_face_used_) {
      ao_.OpDclInputPSSGV(Dest::V1D(in_reg_ps_front_face_sample_index_, 0b0001),
                          dxbc::Name::kIsFrontFace);
    }
    if (sample_index) {
      ao_.OpDclInputPSSGV(Dest::V1D(in_reg_ps_front_face_sample_index_, 0b0010),
                          dxbc::Name::kSampleIndex);
    }
    if (edram_rov_used_ || sample_index) {
      ao_.OpDclInput(Dest::VCoverage());
    }
    // These outputs follow the same conditions as WriteOutputSignature; a change to one has to be
    // made in the other.
    if (!edram_rov_used_) {
      for (std::uint32_t i = 0; i < 4; ++i) {
        if (shader.writes_color_targets() & (1u << i)) {
          ao_.OpDclOutput(Dest::O(i));
        }
      }
      if (IsCoverageOutputUsed()) {
        ao_.OpDclOutput(Dest::OMask());
      }
      if (IsDepthOutputUsed()) {
        bool less_equal =
            modification.depth_stencil_mode() == DepthStencilMode::kFloat24Truncating &&
            !shader.writes_depth();
        ao_.OpDclOutput(less_equal ? Dest::ODepthLE() : Dest::ODepth());
      }
    }
  } else {
    if (is_domain) {
      if (in_domain_location_used_) {
        ao_.OpDclInput(Dest::VDomain(in_domain_location_used_));
      }
      if (in_control_point_index_used_) {
        // The control point index is an input array with one element per control point, read from
        // x of register 0.
        ao_.OpDclInput(Dest::VICP(GetDomainShaderControlPointCount(), 0, 0b0001));
      }
    } else if (register_count()) {
      ao_.OpDclInputSGV(Dest::V1D(0, 0b0001), dxbc::Name::kVertexID);
    }
    // Counting the set bits yields the same consecutive registers as the rank in the signature:
    // mask 0b101 gives two outputs.
    const std::uint32_t interpolators =
        std::uint32_t(std::popcount(std::uint32_t(modification.vertex.interpolator_mask)));
    for (std::uint32_t i = 0; i < interpolators; ++i) {
      ao_.OpDclOutput(Dest::O(out_reg_vs_interpolators_ + i));
    }
    ao_.OpDclOutputSIV(Dest::O(out_reg_vs_position_), dxbc::Name::kPosition);
    const std::uint32_t planes = std::uint32_t(modification.vertex.user_clip_plane_count);
    const bool planes_cull = modification.vertex.user_clip_plane_cull;
    // The arguments must be the same as in WriteOutputSignature, so that registers and masks come
    // out equal.
    for (const ClipCullElement& e :
         ClipCullElements(planes_cull ? 0 : planes,
                          (planes_cull ? planes : 0) + std::uint32_t(modification.vertex.vertex_kill_and))) {
      ao_.OpDclOutputSIV(Dest::O(out_reg_vs_clip_cull_distances_ + e.register_offset, e.mask),
                         e.is_cull ? dxbc::Name::kCullDistance : dxbc::Name::kClipDistance);
    }
    if (out_reg_vs_point_size_ != kUnassigned) {
      ao_.OpDclOutput(Dest::O(out_reg_vs_point_size_, 0b0001));
    }
  }

  // Temporaries of the translator and, if they are kept in r#, the guest registers share one
  // declaration. A total of zero gets none.
  std::uint32_t temp_count = system_temp_count_max_;
  if (AreGuestRegistersInTemps()) {
    temp_count += register_count();
  }
  if (temp_count) {
    ao_.OpDclTemps(temp_count);
  }
  // Plain r# registers cannot be indexed at run time, so guest registers with relative addressing
  // go to the indexable array x0 with four components each. A depth-only pixel shader does without
  // it.
  if (!is_depth_only_pixel_shader_ && shader.uses_register_dynamic_addressing()) {
    // A shader that addresses its registers only relatively may have none of
    // its own; its clamped indices still reach x0[0], and an array of no
    // elements is no array to the SPIR-V converter.
    ao_.OpDclIndexableTemp(0, std::max(register_count(), std::uint32_t(1)), 4);
  }

  // The body comes after the last declaration, since DXBC requires declarations ahead of the
  // instructions. This is why it is collected separately in shader_code_.
  o.insert(o.end(), shader_code_.begin(), shader_code_.end());
  // The length is in words and includes the version word and the length word itself.
  o[start + 1] = std::uint32_t(o.size() - start);
}

}  // namespace qel::graphics
