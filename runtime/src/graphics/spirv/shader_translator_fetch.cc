// Vertex fetch: the element's dword address from a vertex fetch constant
// and an index register, then only the dwords holding used components read
// from guest memory, swapped and unpacked into floats.

#include <cmath>
#include <cstdint>
#include <vector>

#include <glslang/SPIRV/GLSL.std.450.h>

#include "graphics/spirv/shader_translator.h"
#include "qel/graphics/ucode.h"

namespace qel::graphics {

namespace {

// A component of a packed format: its word, bit offset and width.
struct PackedField {
  // Index of the dword within the element, not among the words loaded; word_of translates it.
  std::uint32_t word;
  std::uint32_t offset;
  std::uint32_t width;
};

// Null for a format that is not packed.
const PackedField* GetPackedFields(xenos::VertexFormat format) {
  static const PackedField k8888[] = {{0, 0, 8}, {0, 8, 8}, {0, 16, 8}, {0, 24, 8}};
  static const PackedField k2101010[] = {{0, 0, 10}, {0, 10, 10}, {0, 20, 10}, {0, 30, 2}};
  static const PackedField k101111[] = {{0, 0, 11}, {0, 11, 11}, {0, 22, 10}};
  static const PackedField k111110[] = {{0, 0, 10}, {0, 10, 11}, {0, 21, 11}};
  static const PackedField k1616[] = {{0, 0, 16}, {0, 16, 16}};
  static const PackedField k16161616[] = {{0, 0, 16}, {0, 16, 16}, {1, 0, 16}, {1, 16, 16}};
  switch (format) {
    case xenos::VertexFormat::k_8_8_8_8:
      return k8888;
    case xenos::VertexFormat::k_2_10_10_10:
      return k2101010;
    case xenos::VertexFormat::k_10_11_11:
      return k101111;
    case xenos::VertexFormat::k_11_11_10:
      return k111110;
    case xenos::VertexFormat::k_16_16:
      return k1616;
    case xenos::VertexFormat::k_16_16_16_16:
      return k16161616;
    default:
      return nullptr;
  }
}

// Components the format stores, which may be fewer than the instruction uses. For 0 the caller's
// mask comes out empty, so each used component is filled with zero.
std::uint32_t GetVertexFormatComponentCount(xenos::VertexFormat format) {
  switch (format) {
    case xenos::VertexFormat::k_32:
    case xenos::VertexFormat::k_32_FLOAT:
      return 1;
    case xenos::VertexFormat::k_16_16:
    case xenos::VertexFormat::k_16_16_FLOAT:
    case xenos::VertexFormat::k_32_32:
    case xenos::VertexFormat::k_32_32_FLOAT:
      return 2;
    case xenos::VertexFormat::k_10_11_11:
    case xenos::VertexFormat::k_11_11_10:
    case xenos::VertexFormat::k_32_32_32_FLOAT:
      return 3;
    case xenos::VertexFormat::k_8_8_8_8:
    case xenos::VertexFormat::k_2_10_10_10:
    case xenos::VertexFormat::k_16_16_16_16:
    case xenos::VertexFormat::k_16_16_16_16_FLOAT:
    case xenos::VertexFormat::k_32_32_32_32:
    case xenos::VertexFormat::k_32_32_32_32_FLOAT:
      return 4;
    default:
      return 0;
  }
}

}  // namespace

// Emits a load of one dword of the fetch constants, which the uniform holds as four-component
// vectors: dword 7 is component 3 of vector 1. It overwrites id_vector_temp_, so a caller must not
// keep indices there across the call.
spv::Id SpirvShaderTranslator::LoadFetchConstantWord(std::uint32_t dword) {
  SpirvBuilder& b = *builder_;
  id_vector_temp_ = {const_int_0_, b.makeIntConstant(int(dword / 4)),
                     b.makeIntConstant(int(dword % 4))};
  return b.createLoad(
      b.createAccessChain(spv::StorageClassUniform, uniform_fetch_constants_, id_vector_temp_),
      spv::NoPrecision);
}

// Finds the element's address, loads and swaps the needed dwords, then turns them into a float
// scalar or vector of just the used components, in ascending order. A full fetch leaves its
// address in var_main_vfetch_address_ for the mini fetches that follow, so it has to run before
// them.
void SpirvShaderTranslator::ProcessVertexFetchInstruction(
    const ParsedVertexFetchInstruction& instr) {
  UpdateInstructionPredication(instr.is_predicated, instr.predicate_condition);
  const ParsedVertexFetchInstruction::Attributes& attributes = instr.attributes;
  xenos::VertexFormat format = attributes.data_format;
  std::uint32_t used_components = instr.result.GetUsedResultComponents();
  std::uint32_t needed_words = xenos::GetVertexFormatNeededWords(format, used_components);
  // Bit k of needed_words stands for dword k of the element. Only a mini fetch may leave here: a
  // full fetch that reads nothing still has an address to store.
  if (!needed_words && instr.is_mini_fetch) {
    StoreResult(instr.result, spv::NoResult);
    return;
  }
  EnsureBuildPointAvailable();
  SpirvBuilder& b = *builder_;

  spv::Id address;
  std::uint32_t fetch_constant = instr.operands[1].storage_index;
  if (instr.is_mini_fetch) {
    address = b.createLoad(var_main_vfetch_address_, spv::NoPrecision);
  } else {
    // A fetch constant takes two dwords, with the address in the first. Shifting out its two low
    // bits gives a dword address: 0x1003 becomes 0x400. The shift is logical so that a set top bit
    // is not copied downwards.
    address = b.createUnaryOp(
        spv::OpBitcast, type_int_,
        b.createBinOp(spv::OpShiftRightLogical, type_uint_, LoadFetchConstantWord(fetch_constant * 2),
                      b.makeUintConstant(2)));
    // With a stride of 0 every index leads to the same element, so the index register is not read.
    if (attributes.stride) {
      spv::Id index = GetOperandComponents(LoadOperandStorage(instr.operands[0]), instr.operands[0],
                                           0b0001);
      // Half is added before the floor, so 2.5 goes to 3 and -2.5 to -2. Without it 2.9 goes to 2.
      if (attributes.is_index_rounded) {
        index = b.createNoContractionBinOp(spv::OpFAdd, type_float_, index,
                                           b.makeFloatConstant(0.5f));
      }
      // The conversion alone truncates towards zero and would turn -0.25 into 0; the floor makes
      // it -1.
      index = b.createUnaryOp(
          spv::OpConvertFToS, type_int_,
          b.createUnaryBuiltinCall(type_float_, ext_inst_glsl_std_450_, GLSLstd450Floor, index));
      if (attributes.stride > 1) {
        index = b.createBinOp(spv::OpIMul, type_int_, index,
                              b.makeIntConstant(int(attributes.stride)));
      }
      address = b.createBinOp(spv::OpIAdd, type_int_, address, index);
    }
    // Stored before the attribute's offset is added, because a mini fetch adds its own offset to
    // the same base, and before the exit below, so that it is kept even when nothing is read.
    b.createStore(address, var_main_vfetch_address_);
  }
  if (!needed_words) {
    StoreResult(instr.result, spv::NoResult);
    return;
  }

  // The needed words, in ascending order; position of word k in the load.
  std::vector<spv::Id> words;
  // For a mask of 0b1010, dword 1 gets position 0 and dword 3 position 1. A dword that is not
  // loaded also keeps 0, so word_of may only be asked for loaded ones.
  std::uint32_t word_position[4] = {};
  for (std::uint32_t k = 0; k < 4; ++k) {
    if (!(needed_words & (1u << k))) {
      continue;
    }
    std::int32_t word_offset = attributes.offset + std::int32_t(k);
    spv::Id word_address = address;
    if (word_offset) {
      word_address =
          b.createBinOp(spv::OpIAdd, type_int_, address, b.makeIntConstant(int(word_offset)));
    }
    word_position[k] = std::uint32_t(words.size());
    words.push_back(LoadUint32FromSharedMemory(word_address));
  }
  std::uint32_t word_count = std::uint32_t(words.size());
  spv::Id words_value = word_count > 1
                            ? b.createCompositeConstruct(type_uint_vectors_[word_count - 1], words)
                            : words[0];
  // The swap mode is the low two bits of the constant's second dword, so it is read when the
  // shader runs rather than fixed at translation.
  spv::Id endian = b.createBinOp(spv::OpBitwiseAnd, type_uint_,
                                 LoadFetchConstantWord(fetch_constant * 2 + 1),
                                 b.makeUintConstant(3));
  // Swapping has to come before unpacking, since the bit offsets of the packed fields refer to the
  // swapped dword.
  words_value = EndianSwap32Uint(words_value, endian);
  auto word_of = [&](std::uint32_t k, spv::Id type) {
    spv::Id value = words_value;
    if (word_count > 1) {
      value = b.createCompositeExtract(value, type_uint_, word_position[k]);
    }
    return type == type_uint_ ? value : b.createUnaryOp(spv::OpBitcast, type, value);
  };

  std::uint32_t component_count = GetVertexFormatComponentCount(format);
  std::uint32_t format_components = used_components & ((1u << component_count) - 1);
  // Component numbers in ascending order, possibly with gaps: 0b1010 gives {1, 3}. The value built
  // from them is packed, so n is 2 here and not 4.
  std::vector<std::uint32_t> members;
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (format_components & (1u << i)) {
      members.push_back(i);
    }
  }
  std::uint32_t n = std::uint32_t(members.size());
  spv::Id float_type = n ? type_float_vectors_[n - 1] : type_float_;
  bool is_signed = attributes.is_signed;
  bool normalize = !attributes.is_integer;
  bool no_zero = attributes.mode_flag != 0;
  auto scale_by = [&](spv::Id value, float factor) {
    spv::Id constant = b.makeFloatConstant(factor);
    return n > 1 ? b.createNoContractionBinOp(spv::OpVectorTimesScalar, float_type, value,
                                              constant)
                 : b.createNoContractionBinOp(spv::OpFMul, float_type, value, constant);
  };
  auto float_constant = [&](const std::vector<float>& values) {
    if (values.size() == 1) {
      return b.makeFloatConstant(values[0]);
    }
    std::vector<spv::Id> parts;
    for (float v : values) {
      parts.push_back(b.makeFloatConstant(v));
    }
    return b.makeCompositeConstant(float_type, parts);
  };

  spv::Id value = spv::NoResult;
  if (!n) {
    // Only components past the format's: zeros below.
  } else if (const PackedField* fields = GetPackedFields(format)) {
    spv::Id int_type = is_signed ? type_int_ : type_uint_;
    std::vector<spv::Id> parts;
    spv::Id word = spv::NoResult;
    // No table entry has word 4, so the first field always fetches its word; later fields of the
    // same word reuse it.
    std::uint32_t word_index = 4;
    for (std::uint32_t i : members) {
      const PackedField& field = fields[i];
      if (field.word != word_index) {
        word_index = field.word;
        word = word_of(field.word, int_type);
      }
      parts.push_back(b.createTriOp(is_signed ? spv::OpBitFieldSExtract : spv::OpBitFieldUExtract,
                                    int_type, word, b.makeUintConstant(field.offset),
                                    b.makeUintConstant(field.width)));
    }
    spv::Id ints = n > 1 ? b.createCompositeConstruct(
                               (is_signed ? type_int_vectors_ : type_uint_vectors_)[n - 1], parts)
                         : parts[0];
    value = b.createUnaryOp(is_signed ? spv::OpConvertSToF : spv::OpConvertUToF, float_type, ints);
    if (normalize) {
      std::vector<float> scales;
      for (std::uint32_t i : members) {
        std::uint32_t width = fields[i].width;
        // The largest code the width can hold: for 8 bits 127 signed and 255 unsigned, for 2 bits
        // 1 and 3.
        float denominator = is_signed ? float((1u << (width - 1)) - 1) : float((1u << width) - 1);
        // For 8 bits the divisor becomes 127.5. With the half step added below, -128 gives -127.5
        // / 127.5 = -1, 127 gives 1, and 0 gives 1/255 instead of zero.
        if (is_signed && no_zero) {
          denominator += 0.5f;
        }
        scales.push_back(1.0f / denominator);
      }
      spv::Id scale = float_constant(scales);
      value = b.createNoContractionBinOp(spv::OpFMul, float_type, value, scale);
      if (is_signed) {
        if (no_zero) {
          std::vector<float> halves;
          for (float s : scales) {
            halves.push_back(s * 0.5f);
          }
          value = b.createNoContractionBinOp(spv::OpFAdd, float_type, value,
                                             float_constant(halves));
        } else {
          // Two's complement has one more negative code than positive ones: for 8 bits -128 / 127
          // is about -1.008 and is raised to -1.
          value = b.createBinBuiltinCall(float_type, ext_inst_glsl_std_450_, GLSLstd450FMax, value,
                                         float_constant(std::vector<float>(n, -1.0f)));
        }
      }
    }
  } else if (format == xenos::VertexFormat::k_16_16_FLOAT ||
             format == xenos::VertexFormat::k_16_16_16_16_FLOAT) {
    std::vector<spv::Id> parts;
    for (std::uint32_t slot = 0; slot < 2; ++slot) {
      // Dword 0 holds components 0 and 1, dword 1 components 2 and 3. An empty pair has to be
      // skipped, as its dword may not have been loaded.
      std::uint32_t pair = (format_components >> (slot * 2)) & 0b11;
      if (!pair) {
        continue;
      }
      spv::Id halves = b.createUnaryBuiltinCall(type_float2_, ext_inst_glsl_std_450_,
                                                GLSLstd450UnpackHalf2x16, word_of(slot, type_uint_));
      if (pair == 0b11) {
        parts.push_back(halves);
      } else {
        parts.push_back(b.createCompositeExtract(halves, type_float_, (pair & 1) ? 0 : 1));
      }
    }
    // Parts can be pairs and scalars mixed, which the composite joins: 0b0111 gives a pair and a
    // scalar for three components. A lone part already has float_type.
    value = parts.size() == 1 ? parts[0] : b.createCompositeConstruct(float_type, parts);
  } else if (format == xenos::VertexFormat::k_32 || format == xenos::VertexFormat::k_32_32 ||
             format == xenos::VertexFormat::k_32_32_32_32) {
    spv::Id int_type = is_signed ? type_int_ : type_uint_;
    std::vector<spv::Id> parts;
    for (std::uint32_t i : members) {
      parts.push_back(word_of(i, int_type));
    }
    spv::Id ints = n > 1 ? b.createCompositeConstruct(
                               (is_signed ? type_int_vectors_ : type_uint_vectors_)[n - 1], parts)
                         : parts[0];
    value = b.createUnaryOp(is_signed ? spv::OpConvertSToF : spv::OpConvertUToF, float_type, ints);
    if (normalize) {
      // Dividing by a power of two, not by the largest code, puts the lowest signed code at
      // exactly -1, so this path has no clamp.
      value = scale_by(value, is_signed ? std::ldexp(1.0f, -31) : std::ldexp(1.0f, -32));
      if (is_signed && no_zero) {
        value = b.createNoContractionBinOp(
            spv::OpFAdd, float_type, value,
            float_constant(std::vector<float>(n, std::ldexp(1.0f, -32))));
      }
    }
  } else if (format == xenos::VertexFormat::k_32_FLOAT ||
             format == xenos::VertexFormat::k_32_32_FLOAT ||
             format == xenos::VertexFormat::k_32_32_32_32_FLOAT ||
             format == xenos::VertexFormat::k_32_32_32_FLOAT) {
    std::vector<spv::Id> parts;
    // The bits already are floats, so signedness and normalisation have no effect here.
    for (std::uint32_t i : members) {
      parts.push_back(word_of(i, type_float_));
    }
    value = n > 1 ? b.createCompositeConstruct(float_type, parts) : parts[0];
  } else {
    StoreResult(instr.result, spv::NoResult);
    return;
  }

  // Applies to integer and float formats alike, as a factor of 2^exp_adjust: -2 multiplies by
  // 0.25.
  if (value != spv::NoResult && attributes.exp_adjust) {
    value = scale_by(value, std::ldexp(1.0f, attributes.exp_adjust));
  }
  std::uint32_t missing = 0;
  // With used components 0b1011 and a two-component format, n is 2, component 3 is missing, and
  // the result has 3 components.
  for (std::uint32_t i = component_count; i < 4; ++i) {
    missing += (used_components >> i) & 1;
  }
  if (missing) {
    std::uint32_t total = n + missing;
    std::vector<spv::Id> parts;
    if (value != spv::NoResult) {
      parts.push_back(value);
    }
    // Missing components are numbered above the fetched ones, so appending the zeros keeps the
    // ascending order.
    parts.push_back(const_float_vectors_0_[missing - 1]);
    value = parts.size() == 1 ? parts[0]
                              : b.createCompositeConstruct(type_float_vectors_[total - 1], parts);
  }
  StoreResult(instr.result, value);
}

}  // namespace qel::graphics
