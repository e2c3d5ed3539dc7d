/*
 * Turns a ShaderParts description into the tokens and container of a shader-model 5.1 program. It
 * is used in two steps: DeclareResources emits the declarations through an assembler, then, once
 * the program's code is complete, BuildContainer wraps code, signatures, statistics and resource
 * definitions into chunks. Both steps read the same constant buffers and bindings, and share the
 * binding order and the buffer size calculation. That sharing makes range ids and sizes agree
 * between code and definitions, so the buffers and bindings must not change between the two calls.
 */
#include "d3d12_shader_container.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace qel::tools::d3d12 {

namespace {

using dxbc::ResourceDimension;
using dxbc::Src;

// A constant variable's type as the resource definitions describe it.
struct VariableType {
  // A view into the text given to ParseVariableType, not a copy, so that text must outlive this
  // value.
  std::string_view name;
  // Class: 0 scalar, 1 vector; base type: 2 int, 3 float, 19 uint.
  uint32_t variable_class;
  uint32_t base_type;
  uint32_t columns;
};

// Splits a trailing 2, 3 or 4 off the name and looks up the rest: "float3" becomes base "float"
// with 3 columns and class 1, while "uint" keeps 1 column and class 0. Other digits stay in the
// base, so "float1" or "float5" matches no type and ends the program.
VariableType ParseVariableType(std::string_view name) {
  VariableType type{name, 0, 0, 1};
  std::string_view base = name;
  if (!base.empty() && base.back() >= '2' && base.back() <= '4') {
    type.columns = uint32_t(base.back() - '0');
    type.variable_class = 1;
    base.remove_suffix(1);
  }
  if (base == "float") {
    type.base_type = 3;
  } else if (base == "int") {
    type.base_type = 2;
  } else if (base == "uint") {
    type.base_type = 19;
  } else {
    // A typo in a shader's description: the build must stop here.
    std::fprintf(stderr, "unknown constant type %.*s\n", int(name.size()), name.data());
    std::exit(1);
  }
  return type;
}

// Takes the larger of size_bytes and the furthest variable end, so a size_bytes that is too small
// is raised to cover the variables. A float2 at offset 16 ends at 24, which gives 32 bytes. With
// no variables and no size_bytes the result is 0.
uint32_t ConstantBufferBytes(const ConstantBuffer& buffer) {
  uint32_t size = buffer.size_bytes;
  for (const ConstantVariable& variable : buffer.variables) {
    size = std::max(size, variable.offset + 4 * ParseVariableType(variable.type).columns);
  }
  // Rounds up to whole 16-byte rows, which lets DeclareResources divide by 16 without a remainder.
  return (size + 15) & ~15u;
}

bool IsTyped(ResourceDimension dimension) {
  return dimension != ResourceDimension::kRawBuffer &&
         dimension != ResourceDimension::kStructuredBuffer;
}

// The resource definitions' view dimension for a declaration's.
uint32_t DefinitionDimension(ResourceDimension dimension) {
  // Raw and structured buffers share one value here; DefinitionInputType is what tells them apart.
  switch (dimension) {
    case ResourceDimension::kBuffer:
      return 1;
    case ResourceDimension::kTexture1D:
      return 2;
    case ResourceDimension::kTexture1DArray:
      return 3;
    case ResourceDimension::kTexture2D:
      return 4;
    case ResourceDimension::kTexture2DArray:
      return 5;
    case ResourceDimension::kTexture2DMS:
      return 6;
    case ResourceDimension::kTexture2DMSArray:
      return 7;
    case ResourceDimension::kTexture3D:
      return 8;
    case ResourceDimension::kTextureCube:
      return 9;
    case ResourceDimension::kTextureCubeArray:
      return 10;
    case ResourceDimension::kRawBuffer:
    case ResourceDimension::kStructuredBuffer:
      return 11;
    // Listed by name instead of under a default, so that compilers which check enum switches can
    // report an enumerator added later.
    case ResourceDimension::kUnknown:
      break;
  }
  return 0;
}

// The resource definitions' input type.
uint32_t DefinitionInputType(const ResourceBinding& binding) {
  // Has to come before the switch: a sampler normally keeps the struct's default dimension,
  // kTexture2D, and would otherwise be reported as a texture.
  if (binding.binding_class == BindingClass::kSampler) return 3;
  bool uav = binding.binding_class == BindingClass::kUnorderedAccess;
  switch (binding.dimension) {
    case ResourceDimension::kRawBuffer:
      return uav ? 8 : 7;
    case ResourceDimension::kStructuredBuffer:
      return uav ? 6 : 5;
    default:
      // Typed buffers and textures share a code; the view dimension separates them.
      return uav ? 4 : 2;
  }
}

// Samplers, shader resource views, unordered access views: the order of the
// bindings in the resource definitions.
std::vector<const ResourceBinding*> BindingsInDefinitionOrder(const ShaderParts& parts) {
  // Goes over the bindings once per class, so those of one class keep their listed order: t0, s0,
  // t1 comes out as s0, t0, t1. The pointers refer into parts.bindings and are invalidated if that
  // vector is resized.
  std::vector<const ResourceBinding*> ordered;
  for (BindingClass binding_class :
       {BindingClass::kSampler, BindingClass::kShaderResource, BindingClass::kUnorderedAccess}) {
    for (const ResourceBinding& binding : parts.bindings) {
      if (binding.binding_class == binding_class) ordered.push_back(&binding);
    }
  }
  return ordered;
}

// The last register of the range, inclusive: lower 3 with count 4 gives 6. The unbounded count
// needs its own case because adding UINT32_MAX would wrap around to a register below lower. A
// bounded count must be at least 1.
uint32_t RangeUpper(uint32_t lower, uint32_t count) {
  return count == ResourceBinding::kUnboundedCount ? Src::kUnboundedRange : lower + count - 1;
}

// The resource definitions in the layout of shader model 5.1 (RD11): the
// creator, types, the constant buffers' variables, the buffers, the binding
// names and the bindings (samplers, views, constant buffers).
void WriteResourceDefinitions(std::vector<uint32_t>& o, const ShaderParts& parts) {
  // Record sizes in 32-bit words. The header states them in bytes, and each append below must
  // supply exactly as many words as its record has.
  constexpr uint32_t kHeaderWords = 15, kCbufferWords = 6, kVariableWords = 10, kBindingWords = 10,
                     kTypeWords = 9;
  // Offsets in the definitions are in bytes from this point, not from the beginning of the
  // container, whose earlier words are already in o.
  const size_t start = o.size();
  auto offset = [&] { return uint32_t((o.size() - start) * 4); };
  // Appends the text and returns where it begins. Strings are written before the records that
  // point to them, because a record needs the offset when it is appended.
  auto name = [&](const char* text) {
    uint32_t at = offset();
    dxbc::AppendString(o, text);
    return at;
  };
  auto append = [&](std::initializer_list<uint32_t> words) {
    o.insert(o.end(), words.begin(), words.end());
  };
  uint32_t program = 0xFFFE0000u;
  switch (parts.type) {
    case dxbc::ProgramType::kPixel:
      program = 0xFFFF0000u;
      break;
    case dxbc::ProgramType::kVertex:
      program = 0xFFFE0000u;
      break;
    case dxbc::ProgramType::kGeometry:
      program = 0x47530000u;
      break;
    case dxbc::ProgramType::kHull:
      program = 0x48530000u;
      break;
    case dxbc::ProgramType::kDomain:
      program = 0x44530000u;
      break;
    case dxbc::ProgramType::kCompute:
      program = 0x43530000u;
      break;
  }
  // Shader model 5.1, program kind in the high half.
  const uint32_t target = 0x0501 | program;
  // Zeros hold the header's place, so that the creator text appended right after it begins at byte
  // 15 * 4 = 60, the offset the header gives for it. The first four words stay zero until the
  // tables they describe have been written.
  o.resize(start + kHeaderWords, 0);
  const uint32_t header[kHeaderWords] = {0,
                                         0,
                                         0,
                                         0,
                                         target,
                                         0x2500,
                                         kHeaderWords * 4,
                                         0x25441313,
                                         kHeaderWords * 4,
                                         kCbufferWords * 4,
                                         kVariableWords * 4,
                                         kBindingWords * 4,
                                         kTypeWords * 4,
                                         12,
                                         0};
  std::copy(std::begin(header), std::end(header), o.begin() + start);
  dxbc::AppendString(o, parts.creator);

  // float2 and int2 lead the table whether used or not, then the other
  // types in the order the variables first use them.
  std::vector<VariableType> types = {ParseVariableType("float2"), ParseVariableType("int2")};
  for (const ConstantBuffer& buffer : parts.constant_buffers) {
    for (const ConstantVariable& variable : buffer.variables) {
      VariableType type = ParseVariableType(variable.type);
      // Compares the text, not the pointers, so variables that spell the same type share one
      // record.
      if (std::none_of(types.begin(), types.end(),
                       [&](const VariableType& t) { return t.name == type.name; })) {
        types.push_back(type);
      }
    }
  }
  std::vector<uint32_t> type_names;
  for (const VariableType& type : types) {
    // The copy into std::string supplies the terminating null, which a string_view does not
    // promise.
    type_names.push_back(name(std::string(type.name).c_str()));
  }
  std::vector<uint32_t> type_offsets;
  for (size_t i = 0; i < types.size(); ++i) {
    type_offsets.push_back(offset());
    // Two values are packed into each of the first two words, low half first: class and base type,
    // then one row and the columns. For float2 these are 1 | 3 << 16 = 0x00030001 and 1 | 2 << 16
    // = 0x00020001; for a uint scalar, 0x00130000 and 0x00010001.
    append({types[i].variable_class | (types[i].base_type << 16), 1 | (types[i].columns << 16), 0,
            0, 0, 0, 0, 0, type_names[i]});
  }
  auto type_offset = [&](const char* type_name) {
    for (size_t i = 0; i < types.size(); ++i) {
      if (types[i].name == type_name) return type_offsets[i];
    }
    // Not reached for variables of these parts, since the loop above entered each of their types
    // in the table.
    return 0u;
  };

  // The names go out ahead of the records so that one buffer's variable records lie back to back,
  // as a single offset and a count describe them.
  std::vector<uint32_t> variable_names;
  for (const ConstantBuffer& buffer : parts.constant_buffers) {
    for (const ConstantVariable& variable : buffer.variables) {
      variable_names.push_back(name(variable.name));
    }
  }
  std::vector<uint32_t> variables_offsets;
  // Runs on across buffers without a reset, because variable_names is one flat list filled by the
  // same nested loops.
  size_t variable_index = 0;
  for (const ConstantBuffer& buffer : parts.constant_buffers) {
    variables_offsets.push_back(offset());
    for (const ConstantVariable& variable : buffer.variables) {
      // Used (2); no texture or sampler slots.
      append({variable_names[variable_index++], variable.offset,
              4 * ParseVariableType(variable.type).columns, 2, type_offset(variable.type), 0,
              0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0});
    }
  }
  // Kept for two uses: the buffer records here and the buffers' entries in the binding table at
  // the end.
  std::vector<uint32_t> buffer_names;
  for (const ConstantBuffer& buffer : parts.constant_buffers) {
    buffer_names.push_back(name(buffer.name));
  }
  // Without constant buffers the header gets 0 instead of the position of an empty table.
  const uint32_t cbuffers_offset = parts.constant_buffers.empty() ? 0 : offset();
  for (size_t i = 0; i < parts.constant_buffers.size(); ++i) {
    const ConstantBuffer& buffer = parts.constant_buffers[i];
    // The size comes from the same function as the row count in DeclareResources, so the two
    // cannot disagree.
    append({buffer_names[i], uint32_t(buffer.variables.size()), variables_offsets[i],
            ConstantBufferBytes(buffer), 0, 0});
  }

  const std::vector<const ResourceBinding*> ordered = BindingsInDefinitionOrder(parts);
  std::vector<uint32_t> binding_names;
  for (const ResourceBinding* binding : ordered) {
    binding_names.push_back(name(binding->name));
  }
  // Taken after the last binding name and before the first record, so the table is unbroken from
  // here on.
  const uint32_t bindings_offset = offset();
  // One counter per BindingClass, indexed by the enumerator's value; a new class needs a larger
  // array here and in DeclareResources. Ids follow position, not register: views listed as t5,
  // then t2, get ids 0 and 1.
  uint32_t ids[3] = {};
  for (size_t i = 0; i < ordered.size(); ++i) {
    const ResourceBinding& binding = *ordered[i];
    // An unbounded range is written as count 0 here, whereas its declaration carries an upper
    // bound of kUnboundedRange.
    uint32_t bind_count = binding.count == ResourceBinding::kUnboundedCount ? 0 : binding.count;
    uint32_t id = ids[uint32_t(binding.binding_class)]++;
    if (binding.binding_class == BindingClass::kSampler) {
      uint32_t flags = binding.sampler_mode == dxbc::SamplerMode::kComparison ? 2 : 0;
      append({binding_names[i], 3, 0, 0, 0, binding.register_index, bind_count, flags,
              binding.space, id});
      continue;
    }
    bool typed = IsTyped(binding.dimension);
    // Typed views: the return type, "not multisampled" and the component
    // count in flag bits 2-3; raw and structured ones: mixed, and the
    // structure's stride in the sample count's place.
    uint32_t return_type = typed ? uint32_t(binding.return_type) : 6;
    uint32_t samples = typed ? 0xFFFFFFFFu
                       : binding.dimension == ResourceDimension::kStructuredBuffer
                           ? binding.structure_stride
                           : 0;
    // Four components give (4 - 1) << 2 = 12 and one gives 0. The clamp keeps a count of 0 from
    // wrapping around and a count above 4 from spilling past bit 3.
    uint32_t flags = typed ? ((std::clamp(binding.component_count, 1u, 4u) - 1) << 2) : 0;
    append({binding_names[i], DefinitionInputType(binding), return_type,
            DefinitionDimension(binding.dimension), samples, binding.register_index, bind_count,
            flags, binding.space, id});
  }
  // Constant buffers follow the samplers and views, with their index as the id, the same id
  // DeclareResources gives their ranges.
  for (size_t i = 0; i < parts.constant_buffers.size(); ++i) {
    // Constant buffer (0), user-packed (1).
    append({buffer_names[i], 0, 0, 0, 0, parts.constant_buffers[i].register_index, 1, 1,
            parts.constant_buffers[i].space, uint32_t(i)});
  }

  // Fills in the counts and offsets left at zero. The words are reached by index from start, since
  // the appends may have moved the vector's storage. The binding count includes the constant
  // buffers, which also have entries in that table.
  o[start + 0] = uint32_t(parts.constant_buffers.size());
  o[start + 1] = cbuffers_offset;
  o[start + 2] = uint32_t(ordered.size() + parts.constant_buffers.size());
  o[start + 3] = bindings_offset;
}

}  // namespace

// Must be called with the constant buffers, bindings and, for compute shaders, the thread group
// already filled in, and before the program's first instruction, since declarations come first in
// the token stream. Instructions then name a resource by the range id assigned here.
void DeclareResources(dxbc::Assembler& a, const ShaderParts& parts) {
  for (size_t i = 0; i < parts.constant_buffers.size(); ++i) {
    const ConstantBuffer& buffer = parts.constant_buffers[i];
    // The range covers a single register, so lower and upper are equal. The size is passed in
    // 16-byte rows: 40 bytes of variables round up to 48 and are declared as 3.
    a.OpDclConstantBuffer(Src::Range(dxbc::OperandType::kConstantBuffer, uint32_t(i),
                                     buffer.register_index, buffer.register_index),
                          ConstantBufferBytes(buffer) / 16,
                          buffer.dynamically_indexed
                              ? dxbc::ConstantBufferAccessPattern::kDynamicIndexed
                              : dxbc::ConstantBufferAccessPattern::kImmediateIndexed,
                          buffer.space);
  }
  // Counts the same way over the same ordered list as WriteResourceDefinitions; a change to one
  // numbering must be made in the other.
  uint32_t ids[3] = {};
  for (const ResourceBinding* binding : BindingsInDefinitionOrder(parts)) {
    uint32_t id = ids[uint32_t(binding->binding_class)]++;
    uint32_t lower = binding->register_index, upper = RangeUpper(lower, binding->count);
    // Computed for each binding but used just by the typed declarations; raw and structured views
    // are declared without a return type.
    uint32_t return_type = dxbc::ResourceReturnTypeX4Token(binding->return_type);
    switch (binding->binding_class) {
      case BindingClass::kSampler:
        a.OpDclSampler(Src::Range(dxbc::OperandType::kSampler, id, lower, upper),
                       binding->sampler_mode, binding->space);
        break;
      case BindingClass::kShaderResource: {
        Src range = Src::Range(dxbc::OperandType::kResource, id, lower, upper);
        if (binding->dimension == ResourceDimension::kRawBuffer) {
          a.OpDclResourceRaw(range, binding->space);
        } else if (binding->dimension == ResourceDimension::kStructuredBuffer) {
          a.OpDclResourceStructured(range, binding->structure_stride, binding->space);
        } else {
          a.OpDclResource(binding->dimension, return_type, range, binding->space);
        }
        break;
      }
      case BindingClass::kUnorderedAccess: {
        Src range = Src::Range(dxbc::OperandType::kUnorderedAccessView, id, lower, upper);
        if (binding->dimension == ResourceDimension::kRawBuffer) {
          a.OpDclUnorderedAccessViewRaw(binding->uav_flags, range, binding->space);
        } else if (binding->dimension == ResourceDimension::kStructuredBuffer) {
          a.OpDclUnorderedAccessViewStructured(binding->uav_flags, range, binding->structure_stride,
                                               binding->space);
        } else {
          a.OpDclUnorderedAccessViewTyped(binding->dimension, binding->uav_flags, return_type,
                                          range, binding->space);
        }
        break;
      }
    }
  }
  // The group size defaults to zeros, so a compute shader has to set it; for other program types
  // it is ignored.
  if (parts.type == dxbc::ProgramType::kCompute) {
    a.OpDclThreadGroup(parts.thread_group[0], parts.thread_group[1], parts.thread_group[2]);
  }
}

// Needs finished code and statistics, as both are copied as they stand. Each chunk is written
// straight into words between BeginChunk and EndChunk.
std::vector<uint32_t> BuildContainer(const ShaderParts& parts) {
  const bool hull = parts.type == dxbc::ProgramType::kHull;
  std::vector<uint32_t> words;
  // The chunk count is fixed up front and must match the BeginChunk calls below: RDEF, ISGN, OSGN,
  // SHEX and STAT, plus PCSG for hull shaders.
  dxbc::ContainerWriter writer(words, hull ? 6 : 5);

  writer.BeginChunk(dxbc::kChunkRDEF);
  WriteResourceDefinitions(words, parts);
  writer.EndChunk();

  writer.BeginChunk(dxbc::kChunkISGN);
  dxbc::WriteSignature(words, parts.inputs);
  writer.EndChunk();

  writer.BeginChunk(dxbc::kChunkOSGN);
  dxbc::WriteSignature(words, parts.outputs);
  writer.EndChunk();

  if (hull) {
    writer.BeginChunk(dxbc::kChunkPCSG);
    dxbc::WriteSignature(words, parts.patch_constants);
    writer.EndChunk();
  }

  writer.BeginChunk(dxbc::kChunkSHEX);
  words.push_back(dxbc::VersionToken(parts.type));
  // The program's length in words counts the version token and this word itself: 10 words of code
  // give 12.
  words.push_back(uint32_t(2 + parts.code.size()));
  words.insert(words.end(), parts.code.begin(), parts.code.end());
  writer.EndChunk();

  writer.BeginChunk(dxbc::kChunkSTAT);
  dxbc::AppendStatistics(words, parts.stat);
  writer.EndChunk();

  // Comes after the last chunk, because the checksum covers the container's contents; words must
  // not be altered afterwards.
  writer.Finish();
  return words;
}

}  // namespace qel::tools::d3d12
