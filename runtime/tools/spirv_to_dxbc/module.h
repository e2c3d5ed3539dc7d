#pragma once

// A SPIR-V module as the lowering reads it: the instructions in their words,
// the types, constants, decorations and global variables by id, and the
// entry point's function split into blocks. Built once from the words of a
// file (any bytes: a truncated or foreign module is refused with a
// LoweringError, never read out of bounds) and then only read.
//
// Runs on the build host, single-threaded.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <spirv/unified1/spirv.hpp11>

#include "spirv_to_dxbc/error.h"

namespace qel::tools::spirv_to_dxbc {

// One instruction: a view into the module's words.
struct Instruction {
  spv::Op opcode = spv::Op::OpNop;
  uint32_t result_type = 0;  // 0 when the instruction has none
  uint32_t result = 0;       // 0 when the instruction has none
  // Position in the module's instruction list (program order).
  uint32_t position = 0;
  std::span<const uint32_t> words;  // the whole instruction, opcode word first
  // Index in `words` of the first operand after the result type and id.
  uint32_t first_operand = 1;

  uint32_t operand_count() const { return uint32_t(words.size()) - first_operand; }
  // The operand, or a LoweringError naming the opcode when it is missing.
  uint32_t Operand(uint32_t index) const;
  // A literal string starting at operand `index`; `next` receives the index
  // of the operand after it.
  std::string StringOperand(uint32_t index, uint32_t* next = nullptr) const;
};

// The printed name of an opcode ("OpFAdd"), or "Op<number>".
std::string OpcodeName(spv::Op opcode);
// The printed name of a GLSL.std.450 instruction ("Atan2"), or its number.
std::string GlslStd450Name(uint32_t instruction);

enum class TypeKind {
  kVoid,
  kBool,
  kInt,
  kFloat,
  kVector,
  kMatrix,
  kArray,
  kRuntimeArray,
  kStruct,
  kPointer,
  kFunction,
  kImage,
  kSampler,
  kSampledImage,
};

struct Type {
  TypeKind kind = TypeKind::kVoid;
  uint32_t width = 0;      // int, float
  bool is_signed = false;  // int
  // Vector component, matrix column, array element, pointee, sampled
  // image's image.
  uint32_t element = 0;
  // Vector components, matrix columns, array length.
  uint32_t count = 0;
  std::vector<uint32_t> members;                                         // struct
  spv::StorageClass storage_class = spv::StorageClass::UniformConstant;  // pointer
  // Image.
  uint32_t sampled_type = 0;
  spv::Dim dim = spv::Dim::Dim2D;
  uint32_t depth = 0;
  bool arrayed = false;
  bool multisampled = false;
  uint32_t sampled = 0;  // 1 sampled, 2 storage
};

// A constant: scalars keep their word, composites their constituents.
struct Constant {
  uint32_t type = 0;
  uint32_t value = 0;                  // scalar bits
  std::vector<uint32_t> constituents;  // composite
  bool is_null = false;                // OpConstantNull: zero everywhere
  bool is_undef = false;               // OpUndef: taken as zero
};

struct Decorations {
  std::optional<uint32_t> location;
  std::optional<uint32_t> binding;
  std::optional<uint32_t> descriptor_set;
  std::optional<uint32_t> offset;
  std::optional<uint32_t> array_stride;
  std::optional<uint32_t> matrix_stride;
  std::optional<spv::BuiltIn> builtin;
  bool flat = false;
  bool no_perspective = false;
  bool centroid = false;
  bool sample = false;
  bool block = false;
  bool buffer_block = false;
  bool row_major = false;
  bool non_writable = false;
  std::string user_semantic;
};

struct Block {
  uint32_t label = 0;
  std::vector<const Instruction*> phis;
  // Everything between the phis and the merge or terminator.
  std::vector<const Instruction*> body;
  // OpSelectionMerge or OpLoopMerge, or null.
  const Instruction* merge = nullptr;
  const Instruction* terminator = nullptr;
};

struct Function {
  uint32_t id = 0;
  std::vector<Block> blocks;                           // the first is the entry
  std::unordered_map<uint32_t, uint32_t> block_index;  // label -> index
  // The function's own OpVariable instructions.
  std::vector<const Instruction*> variables;
};

struct EntryPoint {
  spv::ExecutionModel model = spv::ExecutionModel::Vertex;
  uint32_t function = 0;
  std::string name;
  std::vector<uint32_t> interface;
  std::array<uint32_t, 3> local_size = {1, 1, 1};
  bool origin_upper_left = false;
  bool early_fragment_tests = false;
  bool depth_replacing = false;
};

class Module {
 public:
  // Reads `words` (copied). Throws LoweringError: "not a SPIR-V module",
  // "truncated module", or a malformed or unsupported instruction.
  explicit Module(std::vector<uint32_t> words);

  const std::vector<uint32_t>& words() const { return words_; }
  const std::vector<Instruction>& instructions() const { return instructions_; }

  // The entry point of that name; throws when there is none.
  const EntryPoint& FindEntryPoint(std::string_view name) const;
  // The entry point's function, split into blocks (built on first use).
  const Function& GetFunction(uint32_t id) const;

  // Lookups by id; each throws a LoweringError for an id the module does not
  // define as asked.
  const Instruction& Definition(uint32_t id) const;
  const Type& GetType(uint32_t id) const;
  bool IsType(uint32_t id) const { return types_.count(id) != 0; }
  const Constant* FindConstant(uint32_t id) const;
  const Decorations& GetDecorations(uint32_t id) const;
  const Decorations& GetMemberDecorations(uint32_t struct_type, uint32_t member) const;
  const std::string& Name(uint32_t id) const;
  const std::string& MemberName(uint32_t struct_type, uint32_t member) const;
  // The type of a value id (its result type).
  uint32_t TypeOf(uint32_t id) const { return Definition(id).result_type; }
  // The value of an integer scalar constant; throws when `id` is not one.
  uint32_t ConstantValue(uint32_t id) const;
  // The id of the GLSL.std.450 import, or 0.
  uint32_t glsl_std_450() const { return glsl_std_450_; }
  // Global OpVariable instructions in module order.
  const std::vector<const Instruction*>& global_variables() const { return global_variables_; }
  // Every instruction whose operands name `id` (uses, in program order).
  const std::vector<const Instruction*>& Uses(uint32_t id) const;

  // Shape of a type, for values kept in 4-component registers: scalars and
  // vectors take one register ("slot"), matrices one per column, arrays
  // and structures the slots of their elements in order.
  uint32_t SlotCount(uint32_t type) const;
  // Components of a scalar (1) or vector; 0 for other types.
  uint32_t ComponentCount(uint32_t type) const;
  // The scalar type of a scalar or vector (or of a matrix's columns).
  uint32_t ScalarType(uint32_t type) const;

 private:
  void Parse();
  void ReadInstruction(const Instruction& instruction);
  void CheckDefined(uint32_t id) const;

  std::vector<uint32_t> words_;
  uint32_t bound_ = 0;
  std::vector<Instruction> instructions_;
  std::unordered_map<uint32_t, uint32_t> definitions_;  // id -> instruction index
  std::unordered_map<uint32_t, Type> types_;
  std::unordered_map<uint32_t, Constant> constants_;
  std::unordered_map<uint32_t, Decorations> decorations_;
  std::map<std::pair<uint32_t, uint32_t>, Decorations> member_decorations_;
  std::unordered_map<uint32_t, std::string> names_;
  std::map<std::pair<uint32_t, uint32_t>, std::string> member_names_;
  std::vector<EntryPoint> entry_points_;
  std::vector<const Instruction*> global_variables_;
  std::unordered_map<uint32_t, std::vector<const Instruction*>> uses_;
  // Function id -> [first, last] instruction index, OpFunction to
  // OpFunctionEnd.
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> function_ranges_;
  mutable std::unordered_map<uint32_t, Function> functions_;
  uint32_t glsl_std_450_ = 0;
};

}  // namespace qel::tools::spirv_to_dxbc
