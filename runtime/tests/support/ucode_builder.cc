#include "qel_test/ucode_builder.h"

#include <stdexcept>
#include <string>

namespace qel::test::ucode {

namespace {

std::uint32_t Field(std::uint32_t value, unsigned first, unsigned count) {
  std::uint32_t mask = (count >= 32) ? ~0u : ((1u << count) - 1);
  return (value & mask) << first;
}

std::uint32_t Flag(bool value, unsigned position) { return value ? (1u << position) : 0u; }

std::uint32_t ComponentIndex(char c) {
  switch (c) {
    case 'x':
      return 0;
    case 'y':
      return 1;
    case 'z':
      return 2;
    case 'w':
      return 3;
    default:
      throw std::invalid_argument(std::string("not a component letter: ") + c);
  }
}

Cf MakeCf(std::uint32_t opcode, std::uint32_t word0, std::uint32_t word1_bits) {
  return Cf{word0, (word1_bits & 0x0FFF) | Field(opcode, 12, 4), false};
}

std::uint32_t ExecWord0(const ExecFields& fields) {
  return Field(fields.first_instruction, 0, 12) | Field(fields.count, 12, 3) |
         Flag(fields.yield, 15) | Field(fields.sequence, 16, 12);
}

}  // namespace

std::uint32_t Sequence(std::initializer_list<Slot> slots) {
  std::uint32_t sequence = 0;
  unsigned shift = 0;
  for (Slot slot : slots) {
    sequence |= std::uint32_t(slot) << shift;
    shift += 2;
  }
  return sequence;
}

Cf Exec(const ExecFields& fields, bool end, bool predicate_clean) {
  Cf cf = MakeCf(end ? 2 : 1, ExecWord0(fields), Flag(predicate_clean, 9));
  cf.relocate_address = !fields.absolute_address;
  return cf;
}

Cf CondExec(const ExecFields& fields, std::uint32_t bool_constant, bool condition, bool end,
            bool predicate_clean_form) {
  std::uint32_t opcode = predicate_clean_form ? (end ? 14 : 13) : (end ? 4 : 3);
  Cf cf = MakeCf(opcode, ExecWord0(fields), Field(bool_constant, 2, 8) | Flag(condition, 10));
  cf.relocate_address = !fields.absolute_address;
  return cf;
}

Cf CondExecPred(const ExecFields& fields, bool condition, bool end, bool predicate_clean) {
  Cf cf = MakeCf(end ? 6 : 5, ExecWord0(fields), Flag(predicate_clean, 9) | Flag(condition, 10));
  cf.relocate_address = !fields.absolute_address;
  return cf;
}

Cf LoopStart(std::uint32_t address, std::uint32_t loop_constant, bool repeat) {
  return MakeCf(7, Field(address, 0, 13) | Flag(repeat, 13) | Field(loop_constant, 16, 5), 0);
}

Cf LoopEnd(std::uint32_t address, std::uint32_t loop_constant, bool predicated_break,
           bool condition) {
  return MakeCf(8,
                Field(address, 0, 13) | Field(loop_constant, 16, 5) | Flag(predicated_break, 21),
                Flag(condition, 10));
}

namespace {

Cf TargetCf(std::uint32_t opcode, const TargetFields& fields) {
  std::uint32_t word0 = Field(fields.target, 0, 13);
  std::uint32_t word1 = Flag(fields.condition, 10);
  switch (fields.condition_kind) {
    case Condition::kUnconditional:
      word0 |= Flag(true, 13);
      break;
    case Condition::kPredicated:
      word0 |= Flag(true, 14);
      break;
    case Condition::kBoolConstant:
      word1 |= Field(fields.bool_constant, 2, 8);
      break;
  }
  return MakeCf(opcode, word0, word1);
}

}  // namespace

Cf Call(const TargetFields& fields) { return TargetCf(9, fields); }
Cf Jump(const TargetFields& fields) { return TargetCf(11, fields); }
Cf Return() { return MakeCf(10, 0, 0); }
Cf Alloc(std::uint32_t type, std::uint32_t size) {
  return MakeCf(12, Field(size, 0, 3), Field(type, 9, 2));
}
Cf Nop() { return MakeCf(0, 0, 0); }
Cf RawCf(std::uint32_t opcode, std::uint32_t word0, std::uint32_t word1) {
  return MakeCf(opcode, word0, word1);
}

Words PackCfPair(const Cf& first, const Cf& second) {
  return Words{first.word0, (first.word1 & 0xFFFF) | (second.word0 << 16),
               (second.word0 >> 16) | ((second.word1 & 0xFFFF) << 16)};
}

std::uint32_t FetchDestSwizzle(std::string_view components) {
  if (components.size() != 4) {
    throw std::invalid_argument("a fetch destination swizzle has four characters");
  }
  std::uint32_t swizzle = 0;
  for (unsigned i = 0; i < 4; ++i) {
    std::uint32_t selector;
    switch (components[i]) {
      case '0':
        selector = 4;
        break;
      case '1':
        selector = 5;
        break;
      case '_':
        selector = 7;
        break;
      default:
        selector = ComponentIndex(components[i]);
        break;
    }
    swizzle |= selector << (3 * i);
  }
  return swizzle;
}

Words VertexFetch::Encode() const {
  Words words;
  words[0] = Field(0, 0, 5) | Field(src, 5, 6) | Flag(src_relative, 11) | Field(dest, 12, 6) |
             Flag(dest_relative, 18) | Field(fetch_constant, 20, 5) |
             Field(fetch_constant_sub, 25, 2) | Field(prefetch_count_field, 27, 3) |
             Field(src_component, 30, 2);
  words[1] = Field(dest_swizzle, 0, 12) | Flag(is_signed, 12) | Flag(is_integer, 13) |
             Flag(mode_flag, 14) | Flag(round_index, 15) | Field(format, 16, 6) |
             Field(std::uint32_t(exp_adjust), 24, 6) | Flag(mini, 30) | Flag(predicated, 31);
  words[2] = Field(stride, 0, 8) | Field(std::uint32_t(offset), 8, 23) |
             Flag(predicate_condition, 31);
  return words;
}

Words TextureFetch::Encode() const {
  Words words;
  words[0] = Field(opcode, 0, 5) | Field(src, 5, 6) | Flag(src_relative, 11) |
             Field(dest, 12, 6) | Flag(dest_relative, 18) | Flag(fetch_valid_only, 19) |
             Field(fetch_constant, 20, 5) | Flag(unnormalized, 25) |
             Field(src_components[0], 26, 2) | Field(src_components[1], 28, 2) |
             Field(src_components[2], 30, 2);
  words[1] = Field(dest_swizzle, 0, 12) | Field(mag_filter, 12, 2) | Field(min_filter, 14, 2) |
             Field(mip_filter, 16, 2) | Field(aniso_filter, 18, 3) |
             Field(vol_mag_filter, 24, 2) | Field(vol_min_filter, 26, 2) |
             Flag(use_computed_lod, 28) | Flag(use_register_lod, 29) | Flag(predicated, 31);
  words[2] = Flag(use_register_gradients, 0) | Field(std::uint32_t(lod_bias_sixteenths), 2, 7) |
             Field(dimension, 14, 2) | Field(std::uint32_t(offset_x_halves), 16, 5) |
             Field(std::uint32_t(offset_y_halves), 21, 5) |
             Field(std::uint32_t(offset_z_halves), 26, 5) | Flag(predicate_condition, 31);
  return words;
}

std::uint32_t AluSwizzle(std::string_view components) {
  // Each field is stored relative to its own position: component i reads
  // (field + i) mod 4.
  auto relative = [](std::uint32_t component, std::uint32_t position) {
    return (component - position) & 3;
  };
  switch (components.size()) {
    case 4: {
      std::uint32_t swizzle = 0;
      for (unsigned i = 0; i < 4; ++i) {
        swizzle |= relative(ComponentIndex(components[i]), i) << (2 * i);
      }
      return swizzle;
    }
    case 1:
      return relative(ComponentIndex(components[0]), 3) << 6;
    case 2:
      return (relative(ComponentIndex(components[0]), 3) << 6) | ComponentIndex(components[1]);
    default:
      throw std::invalid_argument("an ALU swizzle has one, two or four letters");
  }
}

AluOperand AluOperand::Register(std::uint32_t index, std::string_view swizzle) {
  AluOperand operand;
  operand.is_register = true;
  operand.index = index;
  operand.swizzle = AluSwizzle(swizzle);
  return operand;
}

AluOperand AluOperand::Constant(std::uint32_t index, std::string_view swizzle) {
  AluOperand operand;
  operand.is_register = false;
  operand.index = index;
  operand.swizzle = AluSwizzle(swizzle);
  return operand;
}

Words Alu::Encode() const {
  auto operand_byte = [](const AluOperand& operand) {
    if (!operand.is_register) {
      return operand.index & 0xFF;
    }
    return (operand.index & 0x3F) | Flag(operand.relative, 6) | Flag(operand.absolute, 7);
  };
  Words words;
  words[0] = Field(vector_dest, 0, 6) | Flag(vector_dest_relative, 6) | Flag(abs_constants, 7) |
             Field(scalar_dest, 8, 6) | Flag(scalar_dest_relative_or_export_zeros, 14) |
             Flag(is_export, 15) | Field(vector_mask, 16, 4) | Field(scalar_mask, 20, 4) |
             Flag(vector_clamp, 24) | Flag(scalar_clamp, 25) | Field(scalar_opcode, 26, 6);
  words[1] = Field(src[2].swizzle, 0, 8) | Field(src[1].swizzle, 8, 8) |
             Field(src[0].swizzle, 16, 8) | Flag(src[2].negate, 24) | Flag(src[1].negate, 25) |
             Flag(src[0].negate, 26) | Flag(predicate_condition, 27) | Flag(predicated, 28) |
             Flag(const_relative_a0, 29) | Flag(const_1_relative, 30) |
             Flag(const_0_relative, 31);
  words[2] = Field(operand_byte(src[2]), 0, 8) | Field(operand_byte(src[1]), 8, 8) |
             Field(operand_byte(src[0]), 16, 8) | Field(vector_opcode, 24, 5) |
             Flag(src[2].is_register, 29) | Flag(src[1].is_register, 30) |
             Flag(src[0].is_register, 31);
  return words;
}

std::vector<std::uint32_t> Program::Build() const {
  std::uint32_t base = cf_pair_count();
  std::vector<Cf> cf = cf_;
  for (Cf& instruction : cf) {
    if (instruction.relocate_address) {
      std::uint32_t address = (instruction.word0 & 0xFFF) + base;
      instruction.word0 = (instruction.word0 & ~0xFFFu) | (address & 0xFFF);
    }
  }
  if (cf.size() & 1) {
    cf.push_back(Nop());
  }
  std::vector<std::uint32_t> words;
  words.reserve(cf.size() / 2 * 3 + instructions_.size() * 3);
  for (std::size_t i = 0; i < cf.size(); i += 2) {
    Words pair = PackCfPair(cf[i], cf[i + 1]);
    words.insert(words.end(), pair.begin(), pair.end());
  }
  for (const Words& instruction : instructions_) {
    words.insert(words.end(), instruction.begin(), instruction.end());
  }
  return words;
}

std::vector<std::uint32_t> Program::BuildBigEndian() const {
  std::vector<std::uint32_t> words = Build();
  for (std::uint32_t& word : words) {
    word = __builtin_bswap32(word);
  }
  return words;
}

}  // namespace qel::test::ucode
