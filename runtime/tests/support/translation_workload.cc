/*
 * Builds a vertex and a pixel shader of fixed shape, with fetches, long arithmetic runs, a loop, a
 * predicated block and exports, as input for shader translation. WorkloadBuilder queues
 * instructions until Flush cuts them into execs, while Cf adds to the program at once. Queued
 * instructions therefore have to be flushed before a control-flow instruction that should follow
 * them. The loop addresses are worked out from exec counts before the body is added, so they
 * depend on how Flush splits it.
 */
#include "qel_test/translation_workload.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "qel/graphics/ucode.h"

namespace qel::test {

namespace {

// Instructions gathered into execs of at most six, the most one exec
// sequences.
class WorkloadBuilder {
 public:
  void Fetch(const ucode::Words& words) { pending_.push_back({words, ucode::Slot::kFetch}); }
  void Alu(const ucode::Alu& alu) { pending_.push_back({alu.Encode(), ucode::Slot::kAlu}); }
  // Ends the pending instructions as execs of the given kind; the last one
  // ends the shader when `end` is set.
  void Flush(bool predicated = false, bool end = false) {
    // 14 queued instructions become execs of 6, 6 and 2. An empty queue adds no exec, so flushing
    // it with `end` set would not end the shader.
    for (std::size_t first = 0; first < pending_.size(); first += 6) {
      std::size_t count = std::min<std::size_t>(6, pending_.size() - first);
      std::uint32_t sequence = 0;
      for (std::size_t i = 0; i < count; ++i) {
        // Each instruction has two bits in the sequence, the first in the lowest bits, telling
        // whether it is a fetch or an ALU instruction.
        sequence |= std::uint32_t(pending_[first + i].slot) << (2 * i);
      }
      ucode::ExecFields fields{.first_instruction = next_instruction_,
                               .count = std::uint32_t(count),
                               .sequence = sequence};
      // Even with `end` set, just the final exec may end the shader; the ones before it must fall
      // through to the next.
      bool last = end && first + count == pending_.size();
      program_.Add(predicated ? ucode::CondExecPred(fields, true, last)
                              : ucode::Exec(fields, last));
      for (std::size_t i = 0; i < count; ++i) {
        program_.AddInstruction(pending_[first + i].words);
      }
      // Execs name their instructions by index in the whole program, so this runs on across
      // flushes and must match the instructions added so far.
      next_instruction_ += std::uint32_t(count);
    }
    pending_.clear();
  }
  // Control-flow instructions go between execs.
  void Cf(const ucode::Cf& cf) { program_.Add(cf); }
  // The index the next control-flow instruction gets.
  std::uint32_t next_cf() const { return std::uint32_t(program_.cf_count()); }
  // Execs a later flush of `count` instructions takes.
  static std::uint32_t ExecCount(std::size_t count) { return std::uint32_t((count + 5) / 6); }
  std::size_t pending() const { return pending_.size(); }
  const ucode::Program& program() const { return program_; }

 private:
  // The encoded words do not carry the slot here, and the exec needs it for its sequence, so both
  // are kept until the flush.
  struct Pending {
    ucode::Words words;
    ucode::Slot slot;
  };
  ucode::Program program_;
  std::vector<Pending> pending_;
  std::uint32_t next_instruction_ = 0;
};

ucode::AluOperand R(std::uint32_t index, std::string_view swizzle = "xyzw") {
  return ucode::AluOperand::Register(index, swizzle);
}
ucode::AluOperand C(std::uint32_t index, std::string_view swizzle = "xyzw") {
  return ucode::AluOperand::Constant(index, swizzle);
}

// Writes all four components. The third source defaults to r0 for opcodes that take two.
ucode::Alu Vector(std::uint32_t opcode, std::uint32_t dest, ucode::AluOperand a,
                  ucode::AluOperand b, ucode::AluOperand c = R(0)) {
  ucode::Alu alu;
  alu.vector_opcode = opcode;
  alu.vector_dest = dest;
  alu.vector_mask = 0b1111;
  alu.src = {a, b, c};
  return alu;
}

// A block of arithmetic over r<first> to r<first + 5>: add, mul, mad, dp4,
// max, min and scalar work beside them.
void ArithmeticBlock(WorkloadBuilder& builder, std::uint32_t first, std::uint32_t count,
                     std::uint32_t constant_base) {
  static constexpr std::uint32_t kVectorOpcodes[] = {0, 1, 11, 15, 2, 3, 8, 10};
  static constexpr std::uint32_t kScalarOpcodes[] = {0, 2, 17, 20, 22, 23, 24, 26};
  for (std::uint32_t i = 0; i < count; ++i) {
    // Six destinations against eight opcodes, so the same pair comes back after 24 instructions.
    // The sources are the registers after the destination, wrapping within the six, which makes
    // instructions depend on each other's results.
    std::uint32_t dest = first + i % 6;
    ucode::Alu alu = Vector(kVectorOpcodes[i % 8], dest, R(first + (i + 1) % 6),
                            C(constant_base + i % 8), R(first + (i + 2) % 6, "wzyx"));
    // Steps by 3 through the eight opcodes: 0, 3, 6, 1, 4, 7, 2, 5. All are visited, in another
    // order than the vector ones.
    alu.scalar_opcode = kScalarOpcodes[(i * 3) % 8];
    // Three registers past the vector destination, so the two halves of one instruction do not
    // write the same register.
    alu.scalar_dest = first + (i + 3) % 6;
    alu.scalar_mask = 0b1000;
    // Replaces the third source passed to Vector above; a three-operand vector opcode reads this
    // register too.
    alu.src[2] = R(first + (i + 4) % 6, "x");
    builder.Alu(alu);
  }
}

}  // namespace

ucode::Program TranslationWorkloadVertexShader() {
  WorkloadBuilder builder;
  // Vertex data: position, normal and two texture coordinates.
  for (std::uint32_t i = 0; i < 4; ++i) {
    ucode::VertexFetch fetch;
    fetch.src = 0;
    fetch.dest = 1 + i;
    fetch.fetch_constant = 0;
    // Fetch constants hold three vertex fetch constants each, so the index runs 0, 1, 2 and back
    // to 0.
    fetch.fetch_constant_sub = i % 3;
    fetch.mini = i != 0;
    fetch.stride = 16;
    // In dwords: 0, 4, 8 and 12. Four elements of four floats fill the stride of 16.
    fetch.offset = std::int32_t(i * 4);
    fetch.format = std::uint32_t(graphics::xenos::VertexFormat::k_32_32_32_32_FLOAT);
    builder.Fetch(fetch.Encode());
  }
  // A displacement map read in the vertex stage.
  ucode::TextureFetch displacement;
  // Reads r3, which the loop above fetched, so it has to come after it.
  displacement.src = 3;
  displacement.dest = 5;
  displacement.fetch_constant = 1;
  // The vertex stage has no screen-space derivatives to compute a level from.
  displacement.use_computed_lod = false;
  builder.Fetch(displacement.Encode());
  // With the five fetches still queued this makes 40 instructions, or 7 execs.
  ArithmeticBlock(builder, 6, 35, 0);
  builder.Flush();
  // A skinning-like loop over bones.
  std::uint32_t loop_start = builder.next_cf();
  std::uint32_t body = 36;
  std::uint32_t body_execs = WorkloadBuilder::ExecCount(body);
  // The target is the instruction after LoopEnd. With LoopStart at 7, the 36 body instructions
  // take execs 8 to 13, LoopEnd is 14 and the target is 15.
  builder.Cf(ucode::LoopStart(loop_start + 1 + body_execs + 1, 0));
  ArithmeticBlock(builder, 6, body, 8);
  builder.Flush();
  // Jumps back to the first exec of the body, not to LoopStart, which would set the loop up again.
  builder.Cf(ucode::LoopEnd(loop_start + 1, 0));
  // A predicated fog block.
  ucode::Alu set_predicate;
  set_predicate.scalar_opcode = 27;  // setp_eq
  // r12 lies outside the r6 to r11 that the arithmetic uses, so the result does not disturb it.
  set_predicate.scalar_dest = 12;
  set_predicate.scalar_mask = 0b0001;
  set_predicate.src = {R(0), R(0), R(6, "x")};
  builder.Alu(set_predicate);
  // Ends the exec here, so that the predicate is set before the predicated execs test it.
  builder.Flush();
  ArithmeticBlock(builder, 6, 12, 16);
  builder.Flush(true);
  // Exports: position, then four interpolators.
  builder.Cf(ucode::Alloc(1, 1));
  // The maximum of a register with itself is a move; export 62 is the position.
  ucode::Alu position = Vector(2, 62, R(6), R(6));
  position.is_export = true;
  builder.Alu(position);
  builder.Flush();
  builder.Cf(ucode::Alloc(2, 4));
  // Moves r7 to r10 into interpolators 0 to 3, matching the count of four in the Alloc above.
  for (std::uint32_t i = 0; i < 4; ++i) {
    ucode::Alu interpolator = Vector(2, i, R(7 + i), R(7 + i));
    interpolator.is_export = true;
    builder.Alu(interpolator);
  }
  builder.Flush(false, true);
  return builder.program();
}

ucode::Program TranslationWorkloadPixelShader() {
  WorkloadBuilder builder;
  // Four textures sampled with the interpolated coordinates.
  static constexpr std::uint32_t kDimensions[] = {1, 1, 3, 2};
  for (std::uint32_t i = 0; i < 4; ++i) {
    ucode::TextureFetch fetch;
    // The four fetches take their coordinates from r0 and r1 in turn and write r4 to r7.
    fetch.src = i % 2;
    fetch.dest = 4 + i;
    fetch.fetch_constant = i;
    fetch.dimension = kDimensions[i];
    fetch.offset_x_halves = std::int32_t(i) - 1;
    builder.Fetch(fetch.Encode());
  }
  ucode::TextureFetch gradients;
  gradients.opcode = 18;
  gradients.src = 0;
  gradients.dest = 8;
  builder.Fetch(gradients.Encode());
  // Works on r4 to r9, so it uses the fetched values. Five fetches and 45 ALU instructions make 9
  // execs.
  ArithmeticBlock(builder, 4, 45, 0);
  builder.Flush();
  std::uint32_t loop_start = builder.next_cf();
  std::uint32_t body = 30;
  // Same address rule as in the vertex shader: 30 instructions take 5 execs, so a LoopStart at 9
  // has its LoopEnd at 15 and its target at 16.
  builder.Cf(ucode::LoopStart(loop_start + 1 + WorkloadBuilder::ExecCount(body) + 1, 1));
  ArithmeticBlock(builder, 4, body, 8);
  builder.Flush();
  builder.Cf(ucode::LoopEnd(loop_start + 1, 1));
  ucode::Alu set_predicate;
  set_predicate.scalar_opcode = 27;
  // Outside r4 to r9, as r12 is in the vertex shader.
  set_predicate.scalar_dest = 10;
  set_predicate.scalar_mask = 0b0001;
  set_predicate.src = {R(0), R(0), R(4, "x")};
  builder.Alu(set_predicate);
  builder.Flush();
  ArithmeticBlock(builder, 4, 12, 16);
  builder.Flush(true);
  builder.Cf(ucode::Alloc(2, 1));
  ucode::Alu color = Vector(2, 0, R(4), R(4));
  color.is_export = true;
  builder.Alu(color);
  builder.Flush(false, true);
  return builder.program();
}

}  // namespace qel::test
