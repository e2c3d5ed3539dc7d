#pragma once

// A builder of guest shader microcode for tests: control-flow instructions,
// ALU and fetch instructions with their fields, packed into the word layout
// the guest GPU reads (control-flow pairs first, then one instruction per
// triple of words).
//
// The encoders are written from the microcode format's field tables, on
// their own: they do not use the runtime's decoder, so a test that builds
// words here and decodes them with the runtime checks the decoder.
//
// Typical use:
//
//   qel::test::ucode::Program program;
//   program.Add(ucode::Exec({.first_instruction = 0, .count = 2,
//                            .sequence = ucode::Sequence({ucode::Slot::kFetch,
//                                                         ucode::Slot::kAlu})},
//                           /*end=*/true));
//   program.AddInstruction(vfetch.Encode());
//   program.AddInstruction(alu.Encode());
//   std::vector<std::uint32_t> words = program.Build();  // host order
//
// Exec addresses given as first_instruction are relative to the first
// instruction triple and resolved by Build (the control-flow section's size
// is known only then); absolute addresses are used as given.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace qel::test::ucode {

using Words = std::array<std::uint32_t, 3>;

// One 48-bit control-flow instruction (word1 holds 16 bits).
struct Cf {
  std::uint32_t word0 = 0;
  std::uint32_t word1 = 0;
  // Build() adds the instruction section's first triple to the exec address.
  bool relocate_address = false;
};

// Two bits per instruction of an exec, first instruction lowest.
enum class Slot : std::uint32_t {
  kAlu = 0,
  kFetch = 1,
  kAluSerialize = 2,
  kFetchSerialize = 3,
};
std::uint32_t Sequence(std::initializer_list<Slot> slots);

struct ExecFields {
  // Instruction index from the start of the instruction section, or the
  // triple number itself when absolute_address is set.
  std::uint32_t first_instruction = 0;
  bool absolute_address = false;
  std::uint32_t count = 0;
  std::uint32_t sequence = 0;
  bool yield = false;
};

// Opcodes 1 (exec) and 2 (exec_end).
Cf Exec(const ExecFields& fields, bool end = false, bool predicate_clean = true);
// Opcodes 3 and 4, or 13 and 14 with predicate_clean_form.
Cf CondExec(const ExecFields& fields, std::uint32_t bool_constant, bool condition,
            bool end = false, bool predicate_clean_form = false);
// Opcodes 5 and 6.
Cf CondExecPred(const ExecFields& fields, bool condition, bool end = false,
                bool predicate_clean = true);
// Opcode 7: address = where the loop is left to.
Cf LoopStart(std::uint32_t address, std::uint32_t loop_constant, bool repeat = false);
// Opcode 8: address = start of the loop body.
Cf LoopEnd(std::uint32_t address, std::uint32_t loop_constant, bool predicated_break = false,
           bool condition = false);

enum class Condition {
  kUnconditional,
  kPredicated,
  kBoolConstant,
};
struct TargetFields {
  std::uint32_t target = 0;
  Condition condition_kind = Condition::kUnconditional;
  std::uint32_t bool_constant = 0;
  bool condition = false;
};
// Opcodes 9 and 11.
Cf Call(const TargetFields& fields);
Cf Jump(const TargetFields& fields);
// Opcode 10.
Cf Return();
// Opcode 12: type 1 position, 2 interpolators/colors, 3 memory export.
Cf Alloc(std::uint32_t type, std::uint32_t size);
// Opcode 0.
Cf Nop();
// Any opcode with explicit words (word1's opcode bits are set from opcode).
Cf RawCf(std::uint32_t opcode, std::uint32_t word0, std::uint32_t word1 = 0);

// The three words of a control-flow pair.
Words PackCfPair(const Cf& first, const Cf& second);

// 3-bit fetch destination selectors from a text of four characters: x y z w
// (source components), '0', '1' (constants), '_' (unwritten).
std::uint32_t FetchDestSwizzle(std::string_view components);

struct VertexFetch {
  std::uint32_t src = 0;
  bool src_relative = false;
  // Source component holding the index (0-3).
  std::uint32_t src_component = 0;
  std::uint32_t dest = 0;
  bool dest_relative = false;
  std::uint32_t dest_swizzle = 0x688;  // identity
  std::uint32_t fetch_constant = 0;    // 0-31
  std::uint32_t fetch_constant_sub = 0;
  std::uint32_t prefetch_count_field = 0;
  bool is_signed = false;
  bool is_integer = false;
  bool mode_flag = false;
  bool round_index = false;
  std::uint32_t format = 0;
  std::int32_t exp_adjust = 0;  // signed 6-bit
  bool mini = false;
  std::uint32_t stride = 0;
  std::int32_t offset = 0;  // signed 23-bit
  bool predicated = false;
  bool predicate_condition = false;

  Words Encode() const;
};

struct TextureFetch {
  std::uint32_t opcode = 1;
  std::uint32_t src = 0;
  bool src_relative = false;
  // Absolute source components of coordinates 0-2.
  std::array<std::uint32_t, 3> src_components = {0, 1, 2};
  std::uint32_t dest = 0;
  bool dest_relative = false;
  std::uint32_t dest_swizzle = 0x688;
  bool fetch_valid_only = true;
  std::uint32_t fetch_constant = 0;
  bool unnormalized = false;
  std::uint32_t mag_filter = 3;
  std::uint32_t min_filter = 3;
  std::uint32_t mip_filter = 3;
  std::uint32_t aniso_filter = 7;
  std::uint32_t vol_mag_filter = 3;
  std::uint32_t vol_min_filter = 3;
  bool use_computed_lod = true;
  bool use_register_lod = false;
  bool use_register_gradients = false;
  std::int32_t lod_bias_sixteenths = 0;  // signed 7-bit
  std::uint32_t dimension = 1;           // 0 1D, 1 2D, 2 3D, 3 cube
  std::int32_t offset_x_halves = 0;      // signed 5-bit each
  std::int32_t offset_y_halves = 0;
  std::int32_t offset_z_halves = 0;
  bool predicated = false;
  bool predicate_condition = false;

  Words Encode() const;
};

// An ALU operand swizzle byte from a text: four letters for a vector read
// ("xyzw" is 0), one letter for a one-component scalar read (stored in the w
// field), two for a two-component scalar read (first in w, second in x).
std::uint32_t AluSwizzle(std::string_view components);

struct AluOperand {
  bool is_register = true;
  // Register 0-63 or float constant 0-255.
  std::uint32_t index = 0;
  // Registers only: aL-relative and absolute-value bits of the operand byte.
  bool relative = false;
  bool absolute = false;
  bool negate = false;
  std::uint32_t swizzle = 0;

  static AluOperand Register(std::uint32_t index, std::string_view swizzle = "xyzw");
  static AluOperand Constant(std::uint32_t index, std::string_view swizzle = "xyzw");
};

// Defaults encode the compiler's no-operation: max r0, r0, r0 with an empty
// mask and retain_prev with an empty mask.
struct Alu {
  std::uint32_t vector_opcode = 2;
  std::uint32_t scalar_opcode = 50;
  std::uint32_t vector_dest = 0;  // register, or export register when is_export
  bool vector_dest_relative = false;
  bool abs_constants = false;
  std::uint32_t scalar_dest = 0;
  // Scalar destination aL-relative; in an export: unwritten components get 0.
  bool scalar_dest_relative_or_export_zeros = false;
  bool is_export = false;
  std::uint32_t vector_mask = 0;
  std::uint32_t scalar_mask = 0;
  bool vector_clamp = false;
  bool scalar_clamp = false;
  bool predicated = false;
  bool predicate_condition = false;
  // Relative constants use a0 (true) or aL (false).
  bool const_relative_a0 = false;
  bool const_0_relative = false;
  bool const_1_relative = false;
  // A, B, C.
  std::array<AluOperand, 3> src = {};

  Words Encode() const;
};

// A whole shader: control flow, then instructions.
class Program {
 public:
  Program& Add(const Cf& cf) {
    cf_.push_back(cf);
    return *this;
  }
  // Returns the instruction's index in the instruction section.
  std::uint32_t AddInstruction(const Words& words) {
    instructions_.push_back(words);
    return std::uint32_t(instructions_.size() - 1);
  }

  // Triples taken by the control flow (an odd count is padded with a nop).
  std::uint32_t cf_pair_count() const { return std::uint32_t((cf_.size() + 1) / 2); }
  std::size_t cf_count() const { return cf_.size(); }

  // Host-order words.
  std::vector<std::uint32_t> Build() const;
  // The same words byte-swapped, as the guest stores them.
  std::vector<std::uint32_t> BuildBigEndian() const;

 private:
  std::vector<Cf> cf_;
  std::vector<Words> instructions_;
};

}  // namespace qel::test::ucode
