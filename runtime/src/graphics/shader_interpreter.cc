/*
 * Interprets shader microcode on the CPU, one run per Execute call. SetShader must supply the
 * microcode first; Execute then walks the control flow instructions and hands each clause to
 * ExecuteClause, which passes its instructions to the vertex fetch or ALU methods. Those read
 * constants from the register file and vertices from memory, and leave their results in the
 * temporary registers or pass them to the export sink. The predicate, the address register, the
 * loop stack and the previous scalar result link the steps: an instruction can set them and a
 * later one depend on them, so everything runs strictly in microcode order.
 */
#include "graphics/shader_interpreter.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "graphics/bit_fields.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/trace_writer.h"
#include "qel/memory/xmemory.h"

namespace qel::graphics {

namespace {

using internal::Bits;
using ucode::AluScalarOpcode;
using ucode::AluVectorOpcode;
using ucode::ControlFlowOpcode;

// The console's multiplication: zero times anything (infinity and NaN too)
// is +0.
float MulZ(float a, float b) {
  // The test comes before the multiplication because IEEE arithmetic gives NaN for 0 * infinity.
  // It also catches -0, so MulZ(-0.0f, 5.0f) is +0 rather than -0.
  if (a == 0.0f || b == 0.0f) {
    return 0.0f;
  }
  return a * b;
}

// A zero or denormal reads as a zero of its sign.
float FlushDenormal(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  // An all-zero exponent field covers both zeros and denormals; keeping the top bit alone
  // preserves the sign.
  return (bits & 0x7F800000) == 0 ? std::bit_cast<float>(bits & 0x80000000) : value;
}

// Any comparison with NaN is false, so a NaN on either side selects b: Max(NaN, 1) is 1 but Max(1,
// NaN) is NaN. std::max would return its first argument in both cases, so it is no replacement
// here. Min below picks b for NaN in the same way.
float Max(float a, float b) { return a >= b ? a : b; }
float Min(float a, float b) { return a < b ? a : b; }

// The address register from a float: clamped to -256..255, NaN as -256.
std::int32_t ToAddressRegister(float value, bool round) {
  // std::max and std::min would let a NaN in the first argument through, and converting that to an
  // integer is undefined.
  if (std::isnan(value)) {
    return -256;
  }
  const float clamped = std::min(std::max(value, -256.0f), 255.0f);
  // Rounding is floor(x + 0.5): 1.5 becomes 2 and -1.5 becomes -1, while without it they become 1
  // and -2. Clamping first keeps the result in range, since 255 + 0.5 still floors to 255.
  return std::int32_t(std::floor(round ? clamped + 0.5f : clamped));
}

// A float to a 32-bit integer without the undefined behaviour of an out of
// range conversion: saturating, NaN as 0.
std::int32_t ToInt32Saturating(float value) {
  if (std::isnan(value)) return 0;
  // The limit is 2^31 with >= because INT32_MAX itself has no exact float; the next float below
  // 2^31 converts without overflow.
  if (value >= 2147483648.0f) return INT32_MAX;
  if (value <= -2147483648.0f) return INT32_MIN;
  return std::int32_t(value);
}

// Replaces an infinity with the largest finite value of its sign. NaN fails both comparisons and
// passes through.
float ClampInfinity(float value) {
  if (value == INFINITY) return FLT_MAX;
  if (value == -INFINITY) return -FLT_MAX;
  return value;
}

// Replaces an infinity with a zero of its sign; NaN passes through.
float FlushInfinity(float value) {
  if (value == INFINITY) return 0.0f;
  if (value == -INFINITY) return -0.0f;
  return value;
}

float Saturate(float value) {
  // The comparisons are negated so that NaN, which fails every ordering test, ends up as 0.
  // Writing value <= 0.0f instead would let NaN through.
  if (!(value > 0.0f)) return 0.0f;
  if (!(value < 1.0f)) return 1.0f;
  return value;
}

// The console's 16-bit float: no infinities or NaNs, exponent 31 is
// ordinary, exponent 0 is zero.
float Float16To32(std::uint32_t half) {
  const std::uint32_t sign = (half & 0x8000) << 16;
  const std::uint32_t exponent = (half >> 10) & 0x1F;
  if (exponent == 0) {
    return std::bit_cast<float>(sign);
  }
  // Adding 112 changes the exponent bias from 15 to 127, and the 10 fraction bits move to the top
  // of the 23-bit field. 0x3C00 has exponent 15 and gives 1.0; 0x7C00 has exponent 31 and gives
  // 65536 instead of infinity.
  return std::bit_cast<float>(sign | ((exponent + 112) << 23) | ((half & 0x3FF) << 13));
}

// An integer field as the fetch reads it.
float ConvertIntegerField(std::uint32_t word, unsigned first, unsigned width,
                          const ucode::VertexFetchInstruction& fetch) {
  const std::uint32_t raw = Bits(word, first, width);
  if (!fetch.is_signed()) {
    const float value = float(raw);
    if (fetch.is_integer()) return value;
    // Unsigned normalized fields divide by their largest value, so an 8-bit 255 is exactly 1.0.
    // The 32-bit case divides by 2^32 in double, and the rounding to float still turns 0xFFFFFFFF
    // into 1.0.
    return width == 32 ? float(double(raw) / 4294967296.0)
                       : value / float((std::uint64_t(1) << width) - 1);
  }
  const std::int32_t signed_raw = internal::SignedBits(word, first, width);
  if (fetch.is_integer()) return float(signed_raw);
  if (!fetch.mode_flag()) {
    if (width == 32) return float(double(signed_raw) / 2147483648.0);
    // Zero stays exactly zero in this mapping, and the extra negative value is clamped: for 8
    // bits, 127 gives 1.0, while -127 and -128 both give -1.0.
    return std::max(float(signed_raw) / float((std::uint64_t(1) << (width - 1)) - 1), -1.0f);
  }
  if (width == 32) return float((double(signed_raw) + 0.5) / 2147483648.0);
  // The other signed mapping spreads the values evenly over -1..1 and has no exact zero: for 8
  // bits, 127 gives 127.5 * 2 / 255 = 1.0, -128 gives -1.0, and 0 gives 1/255.
  return float((double(signed_raw) + 0.5) * 2.0 / double((std::uint64_t(1) << width) - 1));
}

}  // namespace

ShaderInterpreter::ShaderInterpreter(const RegisterFile& register_file,
                                     const memory::Memory& memory, TraceWriter* trace_writer)
    : register_file_(register_file), memory_(memory), trace_writer_(trace_writer) {}

void ShaderInterpreter::SetShader(xenos::ShaderType shader_type, const std::uint32_t* ucode_dwords,
                                  std::size_t ucode_dword_count) {
  shader_type_ = shader_type;
  ucode_ = ucode_dwords;
  // The pointer is kept and the dwords are not copied, so the buffer must stay valid while Execute
  // runs. A null pointer forces the count to 0, which makes Execute finish at its first bounds
  // check.
  ucode_dword_count_ = ucode_dwords ? ucode_dword_count : 0;
}

// Computes the loop-relative offset from the innermost open loop, or 0 outside loops. The loop
// constant holds an unsigned start in bits 8 to 15 and a signed step in bits 16 to 23: start 10,
// step -2 and iteration 3 give 4. The result can be negative, so callers must wrap it or check its
// range.
std::int32_t ShaderInterpreter::GetLoopAddress() const {
  if (loop_stack_depth_ == 0) {
    return 0;
  }
  const LoopLevel& level = loop_stack_[loop_stack_depth_ - 1];
  const std::uint32_t constant = register_file_[SHADER_CONSTANT_LOOP_00 + level.constant];
  const std::int32_t start = std::int32_t(Bits(constant, 8, 8));
  const std::int32_t step = internal::SignedBits(constant, 16, 8);
  return std::clamp(start + step * std::int32_t(level.iteration), -256, 256);
}

bool ShaderInterpreter::BoolConstantMatches(std::uint32_t bool_address, bool condition) const {
  // The flags are packed 32 to a register: address 37 is bit 5 of the second word.
  const std::uint32_t word = register_file_[SHADER_CONSTANT_BOOL_000_031 + bool_address / 32];
  return (((word >> (bool_address % 32)) & 1) != 0) == condition;
}

// Returns true when the program ends, whether through an end instruction or by running past the
// microcode, and false when the step limit is used up first. The state reset here keeps one run
// from leaking into the next, but the temporary registers are not cleared: the shader sees
// whatever they held before the call.
bool ShaderInterpreter::Execute() {
  last_vertex_fetch_ = ucode::VertexFetchInstruction();
  last_vertex_fetch_address_ = 0;
  previous_scalar_ = 0.0f;
  call_stack_depth_ = 0;
  std::fill(std::begin(call_return_addresses_), std::end(call_return_addresses_), 0);
  loop_stack_depth_ = 0;
  std::fill(std::begin(loop_stack_), std::end(loop_stack_), LoopLevel{});
  address_register_ = 0;
  predicate_ = false;

  std::uint32_t next = 0;
  for (std::uint32_t step = 0; step < kMaxControlFlowSteps; ++step) {
    // next counts control flow instructions, which are packed two to every three dwords. For next
    // = 5 the triple is 2, so dwords 6 to 8 are unpacked and the second of the pair is used.
    const std::size_t triple = next / 2;
    if (triple * 3 + 3 > ucode_dword_count_) {
      return true;  // the end of the microcode
    }
    ucode::ControlFlowInstruction pair[2];
    ucode::UnpackControlFlowInstructions(ucode_ + triple * 3, pair);
    const ucode::ControlFlowInstruction cf = pair[next & 1];
    // Advanced before the switch so that jumps can overwrite it and a call can save it as the
    // address to return to.
    ++next;
    switch (cf.opcode()) {
      case ControlFlowOpcode::kExec:
      case ControlFlowOpcode::kExecEnd:
      case ControlFlowOpcode::kCondExec:
      case ControlFlowOpcode::kCondExecEnd:
      case ControlFlowOpcode::kCondExecPredClean:
      case ControlFlowOpcode::kCondExecPredCleanEnd:
      case ControlFlowOpcode::kCondExecPred:
      case ControlFlowOpcode::kCondExecPredEnd: {
        const ucode::ControlFlowExecBase exec(cf);
        bool run = true;
        const ControlFlowOpcode opcode = cf.opcode();
        if (opcode == ControlFlowOpcode::kCondExec || opcode == ControlFlowOpcode::kCondExecEnd ||
            opcode == ControlFlowOpcode::kCondExecPredClean ||
            opcode == ControlFlowOpcode::kCondExecPredCleanEnd) {
          const ucode::ControlFlowCondExecInstruction cond(cf);
          run = BoolConstantMatches(cond.bool_address(), cond.condition());
        } else if (opcode == ControlFlowOpcode::kCondExecPred ||
                   opcode == ControlFlowOpcode::kCondExecPredEnd) {
          run = predicate_ == ucode::ControlFlowCondExecPredInstruction(cf).condition();
        }
        if (!run) {
          break;  // a conditional end not taken goes on
        }
        // False means the clause reached beyond the microcode, which ends the run just as running
        // off the end of the control flow does.
        if (!ExecuteClause(exec)) {
          return true;
        }
        if (opcode == ControlFlowOpcode::kExecEnd || opcode == ControlFlowOpcode::kCondExecEnd ||
            opcode == ControlFlowOpcode::kCondExecPredEnd ||
            opcode == ControlFlowOpcode::kCondExecPredCleanEnd) {
          return true;
        }
        break;
      }
      case ControlFlowOpcode::kLoopStart: {
        const ucode::ControlFlowLoopStartInstruction loop(cf);
        // The loop stack has four levels. A loop nested deeper is skipped by going to the address
        // a loop with no iterations would go to.
        if (loop_stack_depth_ >= 4) {
          next = loop.address();
          break;
        }
        LoopLevel& level = loop_stack_[loop_stack_depth_++];
        level.constant = loop.loop_id();
        // A repeat loop keeps the iteration left in this stack slot by the previous loop at the
        // same depth. If that one ran out at 5, a repeat loop with count 8 starts at 5. Execute
        // zeroes the slots, so the first use starts at 0.
        if (!loop.is_repeat()) {
          level.iteration = 0;
        }
        const std::uint32_t count =
            Bits(register_file_[SHADER_CONSTANT_LOOP_00 + level.constant], 0, 8);
        // A count of 0, or a kept iteration already at the count, must drop the level again before
        // leaving, or later loop-relative addressing would use a loop that was not entered.
        if (level.iteration >= count) {
          --loop_stack_depth_;
          next = loop.address();
        }
        break;
      }
      case ControlFlowOpcode::kLoopEnd: {
        if (loop_stack_depth_ == 0) {
          break;
        }
        const ucode::ControlFlowLoopEndInstruction loop(cf);
        LoopLevel& level = loop_stack_[loop_stack_depth_ - 1];
        // Incremented before the test, so a count of 3 runs the body with iterations 0, 1 and 2
        // and leaves at 3. The value stays in the slot after the level is popped, where a repeat
        // loop can pick it up.
        ++level.iteration;
        const std::uint32_t count =
            Bits(register_file_[SHADER_CONSTANT_LOOP_00 + level.constant], 0, 8);
        // A predicated break leaves early when the predicate equals the instruction's condition.
        // In either case execution continues at the instruction after the loop end, because next
        // is left alone.
        if (level.iteration >= count ||
            (loop.is_predicated_break() && predicate_ == loop.condition())) {
          --loop_stack_depth_;
        } else {
          next = loop.address();
        }
        break;
      }
      case ControlFlowOpcode::kCondCall:
      case ControlFlowOpcode::kCondJmp: {
        const ucode::ControlFlowCondTargetInstruction target(cf);
        bool taken;
        // The order matters: the unconditional flag overrides the predicate test, which in turn
        // overrides the bool constant.
        if (target.is_unconditional()) {
          taken = true;
        } else if (target.is_predicated()) {
          taken = predicate_ == target.condition();
        } else {
          taken = BoolConstantMatches(target.bool_address(), target.condition());
        }
        if (!taken) {
          break;
        }
        if (cf.opcode() == ControlFlowOpcode::kCondCall) {
          // With four return addresses stored, a further call is passed over and execution goes on
          // after it, as if the condition had failed.
          if (call_stack_depth_ >= 4) {
            break;
          }
          call_return_addresses_[call_stack_depth_++] = next;
        }
        next = target.address();
        break;
      }
      case ControlFlowOpcode::kReturn:
        // A return outside any call does nothing and falls through to the next instruction.
        if (call_stack_depth_ != 0) {
          next = call_return_addresses_[--call_stack_depth_];
        }
        break;
      case ControlFlowOpcode::kAlloc:
        if (export_sink_) {
          const ucode::ControlFlowAllocInstruction alloc(cf);
          export_sink_->AllocExport(alloc.alloc_type(), alloc.size());
        }
        break;
      case ControlFlowOpcode::kNop:
      case ControlFlowOpcode::kReserved15:
        break;
    }
  }
  // The step limit stops microcode that jumps or loops without end; false lets the caller tell
  // this from a finished run.
  return false;
}

// Runs the instructions of one clause, addressed in units of three dwords. Returns false as soon
// as one lies beyond the microcode; the effects of those before it remain.
bool ShaderInterpreter::ExecuteClause(const ucode::ControlFlowExecBase& exec) {
  const std::uint32_t sequence = exec.sequence();
  for (std::uint32_t i = 0; i < exec.count(); ++i) {
    const std::size_t triple = std::size_t(exec.address()) + i;
    if (triple * 3 + 3 > ucode_dword_count_) {
      return false;
    }
    const std::uint32_t* words = ucode_ + triple * 3;
    // The sequence holds two bits per instruction, and the lower one selects fetch or ALU: a value
    // of 0b0100 makes the second instruction a fetch and the first an ALU operation.
    if ((sequence >> (2 * i)) & 1) {
      const ucode::FetchInstruction fetch = ucode::FetchInstruction::FromWords(words);
      // The predicate is tested for each instruction and not once per clause, because an ALU
      // instruction earlier in the same clause may have changed it.
      if (fetch.is_predicated() && predicate_ != fetch.predicate_condition()) {
        continue;
      }
      if (fetch.opcode() == ucode::FetchOpcode::kVertexFetch) {
        ExecuteVertexFetchInstruction(ucode::VertexFetchInstruction(fetch));
      } else {
        // Texture fetches produce no data here.
        const float zeros[4] = {};
        // The store still has to happen, because the swizzle can write constant ones or keep
        // components, and the selected components must become 0 instead of holding old values.
        StoreFetchResult(fetch.dest(), fetch.is_dest_relative(), fetch.dest_swizzle(), zeros);
      }
    } else {
      const ucode::AluInstruction alu = ucode::AluInstruction::FromWords(words);
      if (alu.is_predicated() && predicate_ != alu.predicate_condition()) {
        continue;
      }
      ExecuteAluInstruction(alu);
    }
  }
  return true;
}

void ShaderInterpreter::StoreFetchResult(std::uint32_t dest, bool is_dest_relative,
                                         std::uint32_t swizzle, const float* values) {
  // The mask wraps the sum into the 64 registers even when the loop address is negative: register
  // 2 with a loop address of -3 becomes register 63.
  float* target = temp_registers_[std::uint32_t(std::int32_t(dest) +
                                                (is_dest_relative ? GetLoopAddress() : 0)) &
                                  63];
  for (std::uint32_t component = 0; component < 4; ++component) {
    // Each component has a 3-bit selector: 0 to 3 pick a fetched value, 5 writes 1, 7 keeps the
    // old content, and 4 and 6 write 0. A swizzle of 0xA88 stores x, y, z and a constant 1.
    const std::uint32_t selector = (swizzle >> (3 * component)) & 7;
    if (selector < 4) {
      target[component] = values[selector];
    } else if (selector == 5) {
      target[component] = 1.0f;
    } else if (selector != 7) {
      target[component] = 0.0f;
    }
  }
}

// A full fetch computes an element address and remembers it together with the instruction. A mini
// fetch reuses both, so it reads further data of the same element with its own offset, format and
// destination; it depends on a full fetch having run earlier in the same run.
void ShaderInterpreter::ExecuteVertexFetchInstruction(
    const ucode::VertexFetchInstruction& instruction) {
  if (!instruction.is_mini_fetch()) {
    last_vertex_fetch_ = instruction;
  }
  const std::uint32_t constant_index = last_vertex_fetch_.fetch_constant_index();
  const std::uint32_t fetch_0 = register_file_[SHADER_CONSTANT_FETCH_00_0 + 2 * constant_index];
  const std::uint32_t fetch_1 = register_file_[SHADER_CONSTANT_FETCH_00_0 + 2 * constant_index + 1];
  // Base and size are counted in dwords. The 64-bit types keep base + size from wrapping in the
  // bounds check below.
  const std::uint64_t base = fetch_0 >> 2;
  const std::uint64_t size = Bits(fetch_1, 2, 24);
  const auto endian = xenos::Endian(fetch_1 & 3);

  if (!instruction.is_mini_fetch()) {
    const std::uint32_t source =
        std::uint32_t(std::int32_t(instruction.src()) +
                      (instruction.is_src_relative() ? GetLoopAddress() : 0)) &
        63;
    const float index_value = temp_registers_[source][instruction.src_swizzle()] +
                              (instruction.is_index_rounded() ? 0.5f : 0.0f);
    const std::int32_t index = ToInt32Saturating(std::floor(index_value));
    // The arithmetic is modulo 2^32, so a negative index lands below the base: base 1000, stride 4
    // and index -1 give 996, which the bounds check rejects. The offset is left out here because
    // each mini fetch adds its own.
    last_vertex_fetch_address_ = std::uint32_t(base) + instruction.stride() * std::uint32_t(index);
  }

  // Collects the source components that the swizzle really reads; selectors for constants or kept
  // components do not count. Words needed for none of them are neither read nor traced.
  std::uint32_t used_components = 0;
  for (std::uint32_t component = 0; component < 4; ++component) {
    const std::uint32_t selector = (instruction.dest_swizzle() >> (3 * component)) & 7;
    if (selector < 4) used_components |= 1u << selector;
  }
  const xenos::VertexFormat format = instruction.data_format();
  const std::uint32_t needed_words = xenos::GetVertexFormatNeededWords(format, used_components);
  std::uint32_t words[4] = {};
  for (std::uint32_t k = 0; k < 4; ++k) {
    if (!(needed_words & (1u << k))) continue;
    const std::uint32_t address =
        last_vertex_fetch_address_ + std::uint32_t(instruction.offset()) + k;
    // A word outside the buffer stays 0 and the fetch goes on, so an element that straddles the
    // end still delivers its words inside the range.
    if (address < base || address >= base + size) continue;
    const std::uint32_t byte_address = address << 2;
    if (trace_writer_) {
      trace_writer_->WriteMemoryRead(byte_address, 4);
    }
    std::uint32_t word;
    // The trace records the full address, while the lookup uses its low 29 bits. The word is
    // copied as stored and then put in order by the swap the fetch constant asks for, which must
    // come before any field is extracted.
    std::memcpy(&word, memory_.TranslatePhysical(byte_address & 0x1FFFFFFF), 4);
    words[k] = xenos::GpuSwap(word, endian);
  }

  float values[4] = {};
  // Unpacks (first bit, width) fields of one word into consecutive components. Components for
  // which the format has no field keep their initial 0.
  auto integers = [&](std::uint32_t word_index,
                      std::initializer_list<std::pair<unsigned, unsigned>> fields,
                      std::uint32_t first_component) {
    std::uint32_t component = first_component;
    for (auto [first, width] : fields) {
      values[component++] = ConvertIntegerField(words[word_index], first, width, instruction);
    }
  };
  switch (format) {
    case xenos::VertexFormat::k_8_8_8_8:
      integers(0, {{0, 8}, {8, 8}, {16, 8}, {24, 8}}, 0);
      break;
    case xenos::VertexFormat::k_2_10_10_10:
      integers(0, {{0, 10}, {10, 10}, {20, 10}, {30, 2}}, 0);
      break;
    // The fields are listed from the lowest bit up, the reverse of the format name: x and y are
    // the 11-bit fields and z is the 10-bit one at the top. In the next format the 10-bit field is
    // the lowest, so x gets it.
    case xenos::VertexFormat::k_10_11_11:
      integers(0, {{0, 11}, {11, 11}, {22, 10}}, 0);
      break;
    case xenos::VertexFormat::k_11_11_10:
      integers(0, {{0, 10}, {10, 11}, {21, 11}}, 0);
      break;
    case xenos::VertexFormat::k_16_16:
      integers(0, {{0, 16}, {16, 16}}, 0);
      break;
    case xenos::VertexFormat::k_16_16_16_16:
      integers(0, {{0, 16}, {16, 16}}, 0);
      integers(1, {{0, 16}, {16, 16}}, 2);
      break;
    case xenos::VertexFormat::k_16_16_FLOAT:
      values[0] = Float16To32(words[0] & 0xFFFF);
      values[1] = Float16To32(words[0] >> 16);
      break;
    case xenos::VertexFormat::k_16_16_16_16_FLOAT:
      values[0] = Float16To32(words[0] & 0xFFFF);
      values[1] = Float16To32(words[0] >> 16);
      values[2] = Float16To32(words[1] & 0xFFFF);
      values[3] = Float16To32(words[1] >> 16);
      break;
    case xenos::VertexFormat::k_32:
    case xenos::VertexFormat::k_32_32:
    case xenos::VertexFormat::k_32_32_32_32: {
      const std::uint32_t count = format == xenos::VertexFormat::k_32      ? 1
                                  : format == xenos::VertexFormat::k_32_32 ? 2
                                                                           : 4;
      for (std::uint32_t i = 0; i < count; ++i) {
        values[i] = ConvertIntegerField(words[i], 0, 32, instruction);
      }
      break;
    }
    case xenos::VertexFormat::k_32_FLOAT:
    case xenos::VertexFormat::k_32_32_FLOAT:
    case xenos::VertexFormat::k_32_32_32_FLOAT:
    case xenos::VertexFormat::k_32_32_32_32_FLOAT:
      // Copying all four words suits the shorter formats too, since words that were not fetched
      // are still 0.
      for (std::uint32_t i = 0; i < 4; ++i) values[i] = std::bit_cast<float>(words[i]);
      break;
    default:
      break;
  }
  // Components of words not needed are 0 whatever the words held.
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (!(used_components & (1u << i))) values[i] = 0.0f;
  }
  // Scales by a power of two after conversion, for integer and float formats alike: an adjustment
  // of -2 turns 6.0 into 1.5.
  if (const std::int32_t adjust = instruction.exp_adjust()) {
    for (float& value : values) value = std::ldexp(value, adjust);
  }
  StoreFetchResult(instruction.dest(), instruction.is_dest_relative(), instruction.dest_swizzle(),
                   values);
}

// Reads one four-component constant through the window of the current shader type. The window
// register holds the base in its low 9 bits and the last allowed index, inclusive, from bit 12.
// With base 256 and limit 255, index 255 reads constant 511 and index 256 gives zeros. Negative
// addresses also give zeros rather than wrapping, which is why the sum is signed.
void ShaderInterpreter::GetFloatConstant(std::uint32_t index, bool is_relative,
                                         bool relative_address_is_a0, float* out) const {
  std::int64_t address = index;
  if (is_relative) {
    address += relative_address_is_a0 ? address_register_ : GetLoopAddress();
  }
  const std::uint32_t window =
      register_file_[shader_type_ == xenos::ShaderType::kVertex ? SQ_VS_CONST : SQ_PS_CONST];
  const std::int64_t constant_base = Bits(window, 0, 9);
  if (address < 0 || address > std::int64_t(Bits(window, 12, 9)) ||
      address + constant_base >= 512) {
    std::fill(out, out + 4, 0.0f);
    return;
  }
  const std::uint32_t first = SHADER_CONSTANT_000_X + 4 * std::uint32_t(address + constant_base);
  for (std::uint32_t i = 0; i < 4; ++i) out[i] = register_file_.f32(first + i);
}

void ShaderInterpreter::ReadAluOperand(const ucode::AluInstruction& instruction,
                                       std::uint32_t operand, float* out) const {
  const std::uint32_t reg = instruction.src_reg(operand);
  float source[4];
  bool absolute = false;
  // For a register operand the low 6 bits are the index, bit 6 adds the loop address and bit 7
  // takes the absolute value. A constant operand uses the whole number as its index, so those
  // flags do not exist there.
  if (instruction.src_is_register(operand)) {
    const std::uint32_t index =
        std::uint32_t(std::int32_t(reg & 63) + ((reg & 64) ? GetLoopAddress() : 0)) & 63;
    std::memcpy(source, temp_registers_[index], sizeof(source));
    absolute = (reg & 128) != 0;
  } else {
    const bool relative = instruction.src_is_first_constant(operand)
                              ? instruction.is_const_0_relative()
                              : instruction.is_const_1_relative();
    GetFloatConstant(reg, relative, instruction.is_const_address_register_relative(), source);
  }
  const std::uint32_t swizzle = instruction.src_swizzle(operand);
  const bool negate = instruction.src_negate(operand);
  for (std::uint32_t i = 0; i < 4; ++i) {
    // Selectors are relative to the component's own position, so swizzle 0 is the identity and
    // reading x into all four components takes 0x6C. Absolute value is applied before negation, so
    // both together give -|x|.
    float value = FlushDenormal(source[(((swizzle >> (2 * i)) & 3) + i) & 3]);
    if (absolute) value = std::fabs(value);
    out[i] = negate ? -value : value;
  }
}

void ShaderInterpreter::ExecuteVectorOperation(const ucode::AluInstruction& instruction,
                                               float* result) {
  const AluVectorOpcode opcode = instruction.vector_opcode();
  const ucode::AluVectorOpcodeInfo& info = ucode::GetAluVectorOpcodeInfo(opcode);
  float a[4] = {}, b[4] = {}, c[4] = {};
  float* operands[3] = {a, b, c};
  // Operands the opcode does not use stay 0 and cost no register or constant read.
  for (std::uint32_t i = 0; i < 3; ++i) {
    if (info.operand_components_used[i]) {
      ReadAluOperand(instruction, i, operands[i]);
    }
  }
  auto per_component = [&](auto&& operation) {
    for (int i = 0; i < 4; ++i) result[i] = operation(i);
  };
  auto replicate = [&](float value) { std::fill(result, result + 4, value); };
  switch (opcode) {
    case AluVectorOpcode::kAdd:
      per_component([&](int i) { return a[i] + b[i]; });
      break;
    case AluVectorOpcode::kMul:
      per_component([&](int i) { return MulZ(a[i], b[i]); });
      break;
    case AluVectorOpcode::kMax:
      per_component([&](int i) { return Max(a[i], b[i]); });
      break;
    case AluVectorOpcode::kMin:
      per_component([&](int i) { return Min(a[i], b[i]); });
      break;
    case AluVectorOpcode::kSeq:
      per_component([&](int i) { return a[i] == b[i] ? 1.0f : 0.0f; });
      break;
    case AluVectorOpcode::kSgt:
      per_component([&](int i) { return a[i] > b[i] ? 1.0f : 0.0f; });
      break;
    case AluVectorOpcode::kSge:
      per_component([&](int i) { return a[i] >= b[i] ? 1.0f : 0.0f; });
      break;
    case AluVectorOpcode::kSne:
      per_component([&](int i) { return a[i] != b[i] ? 1.0f : 0.0f; });
      break;
    case AluVectorOpcode::kFrc:
      per_component([&](int i) { return a[i] - std::floor(a[i]); });
      break;
    case AluVectorOpcode::kTrunc:
      per_component([&](int i) { return std::trunc(a[i]); });
      break;
    case AluVectorOpcode::kFloor:
      per_component([&](int i) { return std::floor(a[i]); });
      break;
    case AluVectorOpcode::kMad:
      per_component([&](int i) { return MulZ(a[i], b[i]) + c[i]; });
      break;
    case AluVectorOpcode::kCndEq:
      per_component([&](int i) { return a[i] == 0.0f ? b[i] : c[i]; });
      break;
    case AluVectorOpcode::kCndGe:
      per_component([&](int i) { return a[i] >= 0.0f ? b[i] : c[i]; });
      break;
    case AluVectorOpcode::kCndGt:
      per_component([&](int i) { return a[i] > 0.0f ? b[i] : c[i]; });
      break;
    case AluVectorOpcode::kDp4:
      // The terms are added strictly from left to right, because float addition depends on order.
      // The leading 0.0f turns a first product that underflowed to -0 into +0.
      replicate((((0.0f + MulZ(a[0], b[0])) + MulZ(a[1], b[1])) + MulZ(a[2], b[2])) +
                MulZ(a[3], b[3]));
      break;
    case AluVectorOpcode::kDp3:
      replicate(((0.0f + MulZ(a[0], b[0])) + MulZ(a[1], b[1])) + MulZ(a[2], b[2]));
      break;
    case AluVectorOpcode::kDp2Add:
      replicate(((0.0f + MulZ(a[0], b[0])) + MulZ(a[1], b[1])) + c[0]);
      break;
    // Picks the component with the largest magnitude among x, z and w, with x winning ties and
    // then w. The result holds two face coordinates not yet divided, twice the signed major
    // component, and the face number. For x = 1, z = 2, w = -3 it is (-1, 2, -6, 3).
    case AluVectorOpcode::kCube: {
      const float x = a[0], z = a[2], w = a[3];
      const float ax = std::fabs(x), az = std::fabs(z), aw = std::fabs(w);
      if (ax >= az && ax >= aw) {
        result[0] = -w;
        result[1] = x < 0.0f ? -z : z;
        result[2] = 2.0f * x;
        result[3] = x < 0.0f ? 5.0f : 4.0f;
      } else if (aw >= az) {
        result[0] = w < 0.0f ? -x : x;
        result[1] = z;
        result[2] = 2.0f * w;
        result[3] = w < 0.0f ? 3.0f : 2.0f;
      } else {
        result[0] = -w;
        result[1] = z < 0.0f ? x : -x;
        result[2] = 2.0f * z;
        result[3] = z < 0.0f ? 1.0f : 0.0f;
      }
      break;
    }
    // The order of the tests decides the outcome with NaN, which fails each comparison it takes
    // part in: (5, NaN, 2, 3) gives 3, not 5.
    case AluVectorOpcode::kMax4:
      if (a[0] >= a[1] && a[0] >= a[2] && a[0] >= a[3]) {
        replicate(a[0]);
      } else if (a[1] >= a[2] && a[1] >= a[3]) {
        replicate(a[1]);
      } else if (a[2] >= a[3]) {
        replicate(a[2]);
      } else {
        replicate(a[3]);
      }
      break;
    case AluVectorOpcode::kSetpEqPush:
    case AluVectorOpcode::kSetpNePush:
    case AluVectorOpcode::kSetpGtPush:
    case AluVectorOpcode::kSetpGePush: {
      auto compare = [opcode](float value) {
        switch (opcode) {
          case AluVectorOpcode::kSetpEqPush:
            return value == 0.0f;
          case AluVectorOpcode::kSetpNePush:
            return value != 0.0f;
          case AluVectorOpcode::kSetpGtPush:
            return value > 0.0f;
          default:
            return value >= 0.0f;
        }
      };
      // The w components decide the predicate and the x components the result, which acts as a
      // nesting counter. A counter of 0 stays 0 if the comparison passes and becomes 1 if it
      // fails; a counter that is already 1 becomes 2 whatever the comparison says.
      predicate_ = a[3] == 0.0f && compare(b[3]);
      replicate(a[0] == 0.0f && compare(b[0]) ? 0.0f : a[0] + 1.0f);
      break;
    }
    case AluVectorOpcode::kKillEq:
    case AluVectorOpcode::kKillGt:
    case AluVectorOpcode::kKillGe:
    case AluVectorOpcode::kKillNe: {
      bool any = false;
      for (int i = 0; i < 4; ++i) {
        switch (opcode) {
          case AluVectorOpcode::kKillEq:
            any |= a[i] == b[i];
            break;
          case AluVectorOpcode::kKillGt:
            any |= a[i] > b[i];
            break;
          case AluVectorOpcode::kKillGe:
            any |= a[i] >= b[i];
            break;
          default:
            any |= a[i] != b[i];
            break;
        }
      }
      replicate(any ? 1.0f : 0.0f);
      break;
    }
    case AluVectorOpcode::kDst:
      result[0] = 1.0f;
      result[1] = MulZ(a[1], b[1]);
      result[2] = a[2];
      result[3] = b[3];
      break;
    case AluVectorOpcode::kMaxA:
      // This instruction's vector operands have already been read with the old address register;
      // constants read by the scalar half afterwards use the new one.
      address_register_ = ToAddressRegister(a[3], true);
      per_component([&](int i) { return Max(a[i], b[i]); });
      break;
    default:
      replicate(0.0f);
      break;
  }
}

// Computes the scalar half from the third operand slot. With one operand, two components of it are
// used; with two, the slot is split into a constant for a and a temporary register for b.
float ShaderInterpreter::ExecuteScalarOperation(const ucode::AluInstruction& instruction) {
  const AluScalarOpcode opcode = instruction.scalar_opcode();
  const ucode::AluScalarOpcodeInfo& info = ucode::GetAluScalarOpcodeInfo(opcode);
  float a = 0.0f, b = 0.0f;
  if (info.operand_count == 1) {
    float c[4];
    ReadAluOperand(instruction, 2, c);
    // The swizzle has already moved the components: the first read
    // component is in w, the second in x.
    a = c[3];
    b = c[0];
  } else if (info.operand_count == 2) {
    const std::uint32_t swizzle = instruction.src_swizzle(2);
    float constant[4];
    const bool relative = instruction.src_is_first_constant(2) ? instruction.is_const_0_relative()
                                                               : instruction.is_const_1_relative();
    GetFloatConstant(instruction.src_reg(2) & 0xFF, relative,
                     instruction.is_const_address_register_relative(), constant);
    // Adding 3 makes the selector relative to w, matching what ReadAluOperand does for the last
    // component, so 0 selects w. The selector for b is relative to x and needs no addition.
    a = FlushDenormal(constant[(Bits(swizzle, 6, 2) + 3) & 3]);
    // The register index is pieced together: swizzle bits 2 to 5 stay in place, the register flag
    // becomes bit 1 and the lowest opcode bit becomes bit 0. Swizzle bits 0b010100 with the flag
    // set and opcode 43 give register 23. This is why opcodes such as 42 and 43 share a case
    // below.
    const std::uint32_t reg = (swizzle & 0b111100) |
                              (std::uint32_t(instruction.src_is_register(2)) << 1) |
                              (std::uint32_t(opcode) & 1);
    b = FlushDenormal(temp_registers_[reg][Bits(swizzle, 0, 2)]);
    if (instruction.src_negate(2)) {
      a = -a;
      b = -b;
    }
  }
  const float ps = previous_scalar_;
  float r;
  switch (std::uint32_t(opcode)) {
    case 0:
    case 44:
    case 45:
      r = a + b;
      break;
    case 1:
      r = a + ps;
      break;
    case 2:
    case 42:
    case 43:
      r = MulZ(a, b);
      break;
    case 3:
      r = MulZ(a, ps);
      break;
    case 4:
      // -FLT_MAX acts as a sticky marker: once the previous result has it, repeating this
      // operation keeps returning it. A b that is zero, negative or not finite also produces it.
      r = (ps == -FLT_MAX || !std::isfinite(ps) || !std::isfinite(b) || b <= 0.0f) ? -FLT_MAX
                                                                                   : MulZ(a, ps);
      break;
    case 5:
      r = Max(a, b);
      break;
    case 6:
      r = Min(a, b);
      break;
    case 7:
    case 35:
      r = a == 0.0f ? 1.0f : 0.0f;
      break;
    case 8:
    case 36:
      r = a > 0.0f ? 1.0f : 0.0f;
      break;
    case 9:
    case 37:
      r = a >= 0.0f ? 1.0f : 0.0f;
      break;
    case 10:
    case 38:
      r = a != 0.0f ? 1.0f : 0.0f;
      break;
    case 11:
      r = a - std::floor(a);
      break;
    case 12:
      r = std::trunc(a);
      break;
    case 13:
      r = std::floor(a);
      break;
    case 14:
      r = std::exp2(a);
      break;
    case 15: {
      r = std::log2(a);
      // Zero gives the lowest finite value here, whereas case 16 leaves the negative infinity in
      // place.
      if (r == -INFINITY) r = -FLT_MAX;
      break;
    }
    case 16:
      r = std::log2(a);
      break;
    case 17:
      // Cases 17 to 19 differ in how they treat a zero operand: 1 / +0 gives FLT_MAX, 0 and
      // infinity in turn. Cases 20 to 22 do the same for the reciprocal square root.
      r = ClampInfinity(1.0f / a);
      break;
    case 18:
      r = FlushInfinity(1.0f / a);
      break;
    case 19:
      r = 1.0f / a;
      break;
    case 20:
      r = ClampInfinity(1.0f / std::sqrt(a));
      break;
    case 21:
      r = FlushInfinity(1.0f / std::sqrt(a));
      break;
    case 22:
      r = 1.0f / std::sqrt(a);
      break;
    case 23:
      // The scalar half runs second, so this replaces an address the vector half may have set in
      // the same instruction. Here 1.5 is rounded to 2; case 24 floors it to 1.
      address_register_ = ToAddressRegister(a, true);
      r = Max(a, b);
      break;
    case 24:
      address_register_ = ToAddressRegister(a, false);
      r = Max(a, b);
      break;
    case 25:
    case 46:
    case 47:
      r = a - b;
      break;
    case 26:
      r = a - ps;
      break;
    case 27:
      // In cases 27 to 30 the result is the inverse of the predicate, 0 for a pass and 1 for a
      // failure, the same convention as the counter of the vector push operations.
      predicate_ = a == 0.0f;
      r = predicate_ ? 0.0f : 1.0f;
      break;
    case 28:
      predicate_ = a != 0.0f;
      r = predicate_ ? 0.0f : 1.0f;
      break;
    case 29:
      predicate_ = a > 0.0f;
      r = predicate_ ? 0.0f : 1.0f;
      break;
    case 30:
      predicate_ = a >= 0.0f;
      r = predicate_ ? 0.0f : 1.0f;
      break;
    case 31:
      // Inverts the innermost level of such a counter: 1 becomes 0 and sets the predicate, 0
      // becomes 1, and deeper values such as 2 are unchanged.
      predicate_ = a == 1.0f;
      r = predicate_ ? 0.0f : (a == 0.0f ? 1.0f : a);
      break;
    case 32: {
      // Takes one level off the counter: 1 becomes 0 and sets the predicate, while 3 becomes 2 and
      // leaves it false.
      const float t = a - 1.0f;
      predicate_ = t <= 0.0f;
      r = predicate_ ? 0.0f : t;
      break;
    }
    case 33:
      predicate_ = false;
      r = FLT_MAX;
      break;
    case 34:
      predicate_ = a == 0.0f;
      r = a == 0.0f ? 0.0f : a;  // -0 written as +0
      break;
    case 39:
      r = a == 1.0f ? 1.0f : 0.0f;
      break;
    case 40:
      r = std::sqrt(a);
      break;
    case 48:
      r = std::sin(a);
      break;
    case 49:
      r = std::cos(a);
      break;
    default:
      // Opcodes without a case return the previous result, so it can be written to a register
      // again and stays available to the next instruction.
      r = ps;
      break;
  }
  // Stored before ExecuteAluInstruction applies any clamp, so a following instruction sees the
  // unclamped value.
  previous_scalar_ = r;
  return r;
}

void ShaderInterpreter::ExecuteAluInstruction(const ucode::AluInstruction& instruction) {
  std::uint32_t vector_mask = instruction.vector_write_mask();
  std::uint32_t scalar_mask = instruction.scalar_write_mask();
  const std::uint32_t both_mask = vector_mask & scalar_mask;
  const bool is_export = instruction.is_export();
  // In an export, a component set in both masks stands for the constant 1, so it is taken from
  // both halves. Elsewhere the overlap stays and the halves write to their own destinations.
  if (is_export) {
    vector_mask &= ~both_mask;
    scalar_mask &= ~both_mask;
  }

  float vector_result[4] = {};
  const ucode::AluVectorOpcodeInfo& vector_info =
      ucode::GetAluVectorOpcodeInfo(instruction.vector_opcode());
  // A vector half that writes nothing can be skipped unless its opcode changes other state, which
  // would otherwise be lost.
  if (vector_mask != 0 || vector_info.changed_state != ucode::kAluChangesNothing) {
    ExecuteVectorOperation(instruction, vector_result);
  }
  // The scalar half always runs, with a0 as the vector half left it.
  float scalar_result = ExecuteScalarOperation(instruction);

  if (instruction.vector_clamp()) {
    for (float& value : vector_result) value = Saturate(value);
  }
  if (instruction.scalar_clamp()) {
    scalar_result = Saturate(scalar_result);
  }

  // Registers are written after both halves have computed, so the scalar half reads its operands
  // as they were before this instruction. Storing the vector result earlier would change them.
  // Where both halves write the same component of one register, the scalar value, written last,
  // remains.
  if (!is_export) {
    const std::int32_t loop_address = GetLoopAddress();
    float* vector_dest =
        temp_registers_[std::uint32_t(std::int32_t(instruction.vector_dest()) +
                                      (instruction.is_vector_dest_relative() ? loop_address : 0)) &
                        63];
    for (std::uint32_t i = 0; i < 4; ++i) {
      if (vector_mask & (1u << i)) vector_dest[i] = vector_result[i];
    }
    float* scalar_dest =
        temp_registers_[std::uint32_t(std::int32_t(instruction.scalar_dest()) +
                                      (instruction.is_scalar_dest_relative() ? loop_address : 0)) &
                        63];
    for (std::uint32_t i = 0; i < 4; ++i) {
      if (scalar_mask & (1u << i)) scalar_dest[i] = scalar_result;
    }
    return;
  }
  // Without a sink the values are dropped, but changes to the predicate, address register and
  // previous scalar have already taken effect.
  if (!export_sink_) {
    return;
  }
  float values[4];
  for (std::uint32_t i = 0; i < 4; ++i) {
    const std::uint32_t bit = 1u << i;
    // With vector mask 0b0011 and scalar mask 0b0110, x comes from the vector half, y is 1, z is
    // the scalar result and w is 0.
    values[i] = (both_mask & bit)     ? 1.0f
                : (vector_mask & bit) ? vector_result[i]
                : (scalar_mask & bit) ? scalar_result
                                      : 0.0f;
  }
  // Built from the instruction's own masks, because the local copies have lost the overlapping
  // components. For the masks 0b0011 and 0b0110 it is 0b0111; with zeros written it becomes
  // 0b1111, so the sink also takes w as 0.
  std::uint32_t value_mask = instruction.vector_write_mask() | instruction.scalar_write_mask();
  if (instruction.export_write_zeros()) {
    value_mask = 0b1111;
  }
  export_sink_->Export(ucode::ExportRegister(instruction.vector_dest()), values, value_mask);
}

}  // namespace qel::graphics
