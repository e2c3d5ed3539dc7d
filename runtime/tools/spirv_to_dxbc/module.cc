// Before any include of the SPIR-V header: its HasResultAndType.
#define SPV_ENABLE_UTILITY_CODE
#include "spirv_to_dxbc/module.h"

#include <algorithm>
#include <unordered_map>

#include "spirv_opcode_names.inc"
#include "spirv_to_dxbc/operands.h"

namespace qel::tools::spirv_to_dxbc {

namespace {

using spv::Op;

// Compared as a whole word, so a module stored in the opposite byte order (0x03022307) is refused
// as not SPIR-V instead of being swapped.
constexpr uint32_t kMagic = 0x07230203;
// Ids and slots far beyond any shader of this project: a corrupt header or
// array length must not make the tool allocate gigabytes.
constexpr uint32_t kMaxBound = 1u << 22;
// Bounds both one array's length and the total slots of a nested type. SlotCount reports anything
// larger as kMaxSlots + 1.
constexpr uint32_t kMaxSlots = 1u << 16;

// GetFunction closes a block at these opcodes. A terminator absent from this list would land in
// the block's body, and the block would then be refused as having no terminator.
bool IsTerminator(Op op) {
  switch (op) {
    case Op::OpBranch:
    case Op::OpBranchConditional:
    case Op::OpSwitch:
    case Op::OpReturn:
    case Op::OpReturnValue:
    case Op::OpKill:
    case Op::OpUnreachable:
    case Op::OpTerminateInvocation:
      return true;
    default:
      return false;
  }
}

}  // namespace

// For input that may be valid SPIR-V but that the lowering has no translation for; Malformed is
// for input that breaks the format's own rules.
[[noreturn]] void Unsupported(const std::string& what) {
  throw LoweringError("unsupported " + what);
}

[[noreturn]] void Malformed(const std::string& what) {
  throw LoweringError("malformed module: " + what);
}

std::string OpcodeName(spv::Op opcode) {
  // Built once, on the first call. An opcode outside the table still gets a printable name from
  // its number, so error messages can name any instruction.
  static const std::unordered_map<uint32_t, const char*> names = {QEL_SPIRV_OPCODE_NAMES};
  auto it = names.find(uint32_t(opcode));
  return it != names.end() ? it->second : "Op" + std::to_string(uint32_t(opcode));
}

std::string GlslStd450Name(uint32_t instruction) {
  static const std::unordered_map<uint32_t, const char*> names = {QEL_GLSL_STD_450_NAMES};
  auto it = names.find(instruction);
  return it != names.end() ? it->second : std::to_string(instruction);
}

// Parse refuses an instruction shorter than its result type and id need, so first_operand is at
// most words.size() and the subtraction in operand_count() cannot wrap.
uint32_t Instruction::Operand(uint32_t index) const {
  if (index >= operand_count()) {
    Malformed(OpcodeName(opcode) + " lacks an operand");
  }
  return words[first_operand + index];
}

// Characters are packed four to a word, lowest byte first, and a zero byte ends the text. "main"
// fills one word (0x6E69616D), so its zero byte needs a second word; read from operand 2, it
// leaves `next` at 4.
std::string Instruction::StringOperand(uint32_t index, uint32_t* next) const {
  std::string text;
  uint32_t i = first_operand + index;
  for (;; ++i) {
    // The check is made before each word is read, so a string without its zero byte ends in an
    // error at the instruction's end and does not run into the next instruction.
    if (i >= words.size()) {
      Malformed(OpcodeName(opcode) + " has an unterminated string");
    }
    uint32_t word = words[i];
    bool ended = false;
    for (int b = 0; b < 4; ++b) {
      char c = char((word >> (8 * b)) & 0xFF);
      if (!c) {
        ended = true;
        break;
      }
      text += c;
    }
    if (ended) break;
  }
  if (next) *next = i + 1 - first_operand;
  return text;
}

// The instructions hold spans into words_, and the use lists, global variables and blocks hold
// pointers into instructions_. Neither vector may be resized or reallocated once Parse has filled
// it.
Module::Module(std::vector<uint32_t> words) : words_(std::move(words)) { Parse(); }

void Module::Parse() {
  if (words_.empty() || words_[0] != kMagic) {
    throw LoweringError("not a SPIR-V module");
  }
  // The header is five words, with the id bound in the fourth; instructions start at index 5.
  if (words_.size() < 5) {
    throw LoweringError("truncated module");
  }
  bound_ = words_[3];
  if (bound_ == 0 || bound_ > kMaxBound) {
    Malformed("id bound " + std::to_string(bound_));
  }
  // First pass: cut the words into instructions.
  for (size_t i = 5; i < words_.size();) {
    // The high half of the first word is the instruction's length in words, itself included, and
    // the low half its opcode. 0x0004002B is an OpConstant of four words: opcode word, result
    // type, result id and one literal, so first_operand becomes 3.
    uint32_t count = words_[i] >> 16;
    // A zero length would leave `i` where it is and the loop would never end.
    if (count == 0) {
      Malformed("an instruction of no words");
    }
    // Compared by subtraction because `i` is below the size here, so nothing can overflow.
    if (count > words_.size() - i) {
      throw LoweringError("truncated module");
    }
    Instruction instruction;
    instruction.opcode = Op(words_[i] & 0xFFFF);
    instruction.words = std::span<const uint32_t>(words_.data() + i, count);
    instruction.position = uint32_t(instructions_.size());
    bool has_result = false, has_type = false;
    // The result type and id are optional by opcode, and the type comes first when both are
    // present. This decides where the operands begin.
    spv::HasResultAndType(instruction.opcode, &has_result, &has_type);
    uint32_t needed = 1 + (has_type ? 1 : 0) + (has_result ? 1 : 0);
    if (count < needed) {
      Malformed(OpcodeName(instruction.opcode) + " is too short");
    }
    uint32_t at = 1;
    if (has_type) instruction.result_type = instruction.words[at++];
    if (has_result) instruction.result = instruction.words[at++];
    instruction.first_operand = at;
    if (has_result) {
      // Id 0 is refused because a result of 0 means "no result" in Instruction.
      if (instruction.result == 0 || instruction.result >= bound_) {
        Malformed("id " + std::to_string(instruction.result) + " outside the bound");
      }
      // Ids are defined once in SPIR-V. emplace leaves an existing entry alone and reports the
      // clash, so later writes to types_ and constants_ by result id cannot replace another
      // definition's entry.
      if (!definitions_.emplace(instruction.result, uint32_t(instructions_.size())).second) {
        Malformed("id " + std::to_string(instruction.result) + " defined twice");
      }
    }
    instructions_.push_back(instruction);
    i += count;
  }
  // Second pass: module-level declarations, function ranges and uses.
  uint32_t function_start = UINT32_MAX;
  uint32_t function_id = 0;
  // Pointers to instructions are taken from here on, not in the first pass, where push_back could
  // still move the vector's elements.
  for (const Instruction& instruction : instructions_) {
    if (function_start != UINT32_MAX) {
      if (instruction.opcode == Op::OpFunctionEnd) {
        function_ranges_[function_id] = {function_start, instruction.position};
        function_start = UINT32_MAX;
      } else if (instruction.opcode == Op::OpFunction) {
        Malformed("OpFunction inside a function");
      } else if (instruction.opcode == Op::OpUndef) {
        // Function bodies do not go through ReadInstruction, so an OpUndef inside one is entered
        // here for FindConstant to find it like a module-level one.
        Constant& constant = constants_[instruction.result];
        constant.type = instruction.result_type;
        constant.is_undef = true;
      }
      // Use lists come from function bodies and, in ReadInstruction, from initializers of global
      // variables. Names, decorations, type declarations and entry point interfaces are not
      // counted as uses.
      ForEachIdOperand(instruction,
                       [&](uint32_t id, uint32_t) { uses_[id].push_back(&instruction); });
      continue;
    }
    if (instruction.opcode == Op::OpFunction) {
      function_start = instruction.position;
      function_id = instruction.result;
      continue;
    }
    ReadInstruction(instruction);
  }
  // The module ended before the OpFunctionEnd of the last function.
  if (function_start != UINT32_MAX) {
    throw LoweringError("truncated module");
  }
}

void Module::CheckDefined(uint32_t id) const {
  if (!definitions_.count(id)) {
    Malformed("id " + std::to_string(id) + " is not defined");
  }
}

// Handles one module-level instruction, in module order. Types and constants must be declared
// before they are referred to: each operand type is looked up before the new type is stored, so a
// type cannot contain itself and the recursion in SlotCount ends.
void Module::ReadInstruction(const Instruction& in) {
  // `first` is the operand index of the decoration's own argument: 2 after target and decoration,
  // 3 when a member index stands between them. A decoration given twice keeps the later value.
  auto decorate = [&](Decorations& d, spv::Decoration decoration, uint32_t first) {
    // Read only when called, because flags such as Flat have no argument and an eager read would
    // throw for them.
    auto literal = [&]() { return in.Operand(first); };
    switch (decoration) {
      case spv::Decoration::Location:
        d.location = literal();
        break;
      case spv::Decoration::Binding:
        d.binding = literal();
        break;
      case spv::Decoration::DescriptorSet:
        d.descriptor_set = literal();
        break;
      case spv::Decoration::Offset:
        d.offset = literal();
        break;
      case spv::Decoration::ArrayStride:
        d.array_stride = literal();
        break;
      case spv::Decoration::MatrixStride:
        d.matrix_stride = literal();
        break;
      case spv::Decoration::BuiltIn:
        d.builtin = spv::BuiltIn(literal());
        break;
      case spv::Decoration::Flat:
        d.flat = true;
        break;
      case spv::Decoration::NoPerspective:
        d.no_perspective = true;
        break;
      case spv::Decoration::Centroid:
        d.centroid = true;
        break;
      case spv::Decoration::Sample:
        d.sample = true;
        break;
      case spv::Decoration::Block:
        d.block = true;
        break;
      case spv::Decoration::BufferBlock:
        d.buffer_block = true;
        break;
      case spv::Decoration::RowMajor:
        d.row_major = true;
        break;
      case spv::Decoration::NonWritable:
        d.non_writable = true;
        break;
      case spv::Decoration::UserSemantic:
        d.user_semantic = in.StringOperand(first);
        break;
      default:
        // Everything else (ColMajor, NonReadable, Restrict, RelaxedPrecision,
        // the counter-buffer and user-type hints) changes nothing here.
        break;
    }
  };

  switch (in.opcode) {
    // These leave nothing in the lookup tables, but they remain in instructions().
    case Op::OpCapability:
    case Op::OpExtension:
    case Op::OpMemoryModel:
    case Op::OpSource:
    case Op::OpSourceContinued:
    case Op::OpSourceExtension:
    case Op::OpString:
    case Op::OpModuleProcessed:
    case Op::OpLine:
    case Op::OpNoLine:
    case Op::OpNop:
    case Op::OpDecorateId:
      return;
    case Op::OpExtInstImport:
      // Other instruction sets can be imported without an error here; glsl_std_450_ then stays 0.
      if (in.StringOperand(0) == "GLSL.std.450") glsl_std_450_ = in.result;
      return;
    case Op::OpEntryPoint: {
      EntryPoint entry;
      entry.model = spv::ExecutionModel(in.Operand(0));
      entry.function = in.Operand(1);
      uint32_t next = 0;
      // The name has a variable length, so the interface ids start wherever the string ends: at
      // operand 4 for "main", at operand 3 for "abc".
      entry.name = in.StringOperand(2, &next);
      for (uint32_t i = next; i < in.operand_count(); ++i) {
        entry.interface.push_back(in.Operand(i));
      }
      entry_points_.push_back(std::move(entry));
      return;
    }
    case Op::OpExecutionMode: {
      uint32_t function = in.Operand(0);
      // Several entry points may share a function, so the loop goes on after a match. Entry points
      // must already have been read: a mode for a function with no entry point yet has no effect.
      for (EntryPoint& entry : entry_points_) {
        if (entry.function != function) continue;
        switch (spv::ExecutionMode(in.Operand(1))) {
          case spv::ExecutionMode::LocalSize:
            entry.local_size = {in.Operand(2), in.Operand(3), in.Operand(4)};
            break;
          case spv::ExecutionMode::OriginUpperLeft:
            entry.origin_upper_left = true;
            break;
          case spv::ExecutionMode::EarlyFragmentTests:
            entry.early_fragment_tests = true;
            break;
          case spv::ExecutionMode::DepthReplacing:
            entry.depth_replacing = true;
            break;
          default:
            break;
        }
      }
      return;
    }
    case Op::OpName:
      names_[in.Operand(0)] = in.StringOperand(1);
      return;
    case Op::OpMemberName:
      member_names_[{in.Operand(0), in.Operand(1)}] = in.StringOperand(2);
      return;
    case Op::OpDecorate:
    case Op::OpDecorateString:
      // Decorations precede the definition of their target in a module, so the target id cannot be
      // checked here.
      decorate(decorations_[in.Operand(0)], spv::Decoration(in.Operand(1)), 2);
      return;
    case Op::OpMemberDecorate:
    case Op::OpMemberDecorateString:
      decorate(member_decorations_[{in.Operand(0), in.Operand(1)}], spv::Decoration(in.Operand(2)),
               3);
      return;
    case Op::OpTypeVoid:
      types_[in.result].kind = TypeKind::kVoid;
      return;
    case Op::OpTypeBool:
      types_[in.result].kind = TypeKind::kBool;
      return;
    case Op::OpTypeInt: {
      // Only 32-bit numbers are accepted, here and for floats. This is what lets a scalar constant
      // fit in the single word of Constant::value.
      if (in.Operand(0) != 32) {
        Unsupported("OpTypeInt " + std::to_string(in.Operand(0)));
      }
      Type& type = types_[in.result];
      type.kind = TypeKind::kInt;
      type.width = 32;
      type.is_signed = in.Operand(1) != 0;
      return;
    }
    case Op::OpTypeFloat: {
      if (in.Operand(0) != 32) {
        Unsupported("OpTypeFloat " + std::to_string(in.Operand(0)));
      }
      Type& type = types_[in.result];
      type.kind = TypeKind::kFloat;
      type.width = 32;
      return;
    }
    case Op::OpTypeVector:
    case Op::OpTypeMatrix: {
      const Type& element = GetType(in.Operand(0));
      uint32_t count = in.Operand(1);
      bool vector = in.opcode == Op::OpTypeVector;
      // Vectors are built from scalars and matrices from vectors, each with 2 to 4 elements.
      // SlotCount relies on this when it gives a vector one register and a matrix one per column.
      if (count < 2 || count > 4 ||
          (vector ? (element.kind != TypeKind::kBool && element.kind != TypeKind::kInt &&
                     element.kind != TypeKind::kFloat)
                  : element.kind != TypeKind::kVector)) {
        Malformed(OpcodeName(in.opcode) + " of a wrong shape");
      }
      Type& type = types_[in.result];
      type.kind = vector ? TypeKind::kVector : TypeKind::kMatrix;
      type.element = in.Operand(0);
      type.count = count;
      return;
    }
    case Op::OpTypeArray:
    case Op::OpTypeRuntimeArray: {
      // Called for its check alone: it throws when the element is not a type declared earlier.
      GetType(in.Operand(0));
      Type type;
      type.kind = in.opcode == Op::OpTypeArray ? TypeKind::kArray : TypeKind::kRuntimeArray;
      type.element = in.Operand(0);
      if (in.opcode == Op::OpTypeArray) {
        // The length is an id, not a literal. A negative signed length reads as a huge unsigned
        // number (-1 as 4294967295) and is refused by the limit. A runtime array keeps a count of
        // 0.
        type.count = ConstantValue(in.Operand(1));
        if (type.count == 0 || type.count > kMaxSlots) {
          Unsupported("array of " + std::to_string(type.count) + " elements");
        }
      }
      types_[in.result] = type;
      // Nesting can exceed the limit though each length is within it: 1000 arrays of 1000 vectors
      // need 1,000,000 slots. The type is stored first because SlotCount looks it up by id.
      if (in.opcode == Op::OpTypeArray && SlotCount(in.result) > kMaxSlots) {
        Unsupported("array of " + std::to_string(type.count) + " elements");
      }
      return;
    }
    case Op::OpTypeStruct: {
      Type type;
      type.kind = TypeKind::kStruct;
      for (uint32_t i = 0; i < in.operand_count(); ++i) {
        GetType(in.Operand(i));
        type.members.push_back(in.Operand(i));
      }
      types_[in.result] = std::move(type);
      if (SlotCount(in.result) > kMaxSlots) Unsupported("structure of too many members");
      return;
    }
    case Op::OpTypePointer: {
      Type type;
      type.kind = TypeKind::kPointer;
      type.storage_class = spv::StorageClass(in.Operand(0));
      type.element = in.Operand(1);
      GetType(type.element);
      types_[in.result] = type;
      return;
    }
    case Op::OpTypeFunction:
      types_[in.result].kind = TypeKind::kFunction;
      return;
    case Op::OpTypeImage: {
      Type type;
      type.kind = TypeKind::kImage;
      // Operands are sampled type, dimension, depth, arrayed, multisampled and sampled. The image
      // format that follows them is not kept in Type.
      type.sampled_type = in.Operand(0);
      type.dim = spv::Dim(in.Operand(1));
      type.depth = in.Operand(2);
      type.arrayed = in.Operand(3) != 0;
      type.multisampled = in.Operand(4) != 0;
      type.sampled = in.Operand(5);
      const Type& sampled = GetType(type.sampled_type);
      if (sampled.kind != TypeKind::kFloat && sampled.kind != TypeKind::kInt) {
        Unsupported("OpTypeImage of that sampled type");
      }
      types_[in.result] = type;
      return;
    }
    case Op::OpTypeSampler:
      types_[in.result].kind = TypeKind::kSampler;
      return;
    case Op::OpTypeSampledImage: {
      Type type;
      type.kind = TypeKind::kSampledImage;
      type.element = in.Operand(0);
      if (GetType(type.element).kind != TypeKind::kImage) {
        Malformed("OpTypeSampledImage of no image");
      }
      types_[in.result] = type;
      return;
    }
    case Op::OpConstant: {
      const Type& type = GetType(in.result_type);
      // The literal must be exactly one word. It is stored as raw bits, so a float 1.0 is kept as
      // 0x3F800000.
      if ((type.kind != TypeKind::kInt && type.kind != TypeKind::kFloat) ||
          in.operand_count() != 1) {
        Unsupported("OpConstant of that type");
      }
      Constant& constant = constants_[in.result];
      constant.type = in.result_type;
      constant.value = in.Operand(0);
      return;
    }
    case Op::OpConstantTrue:
    case Op::OpConstantFalse: {
      Constant& constant = constants_[in.result];
      constant.type = in.result_type;
      // True is all bits set, the form Direct3D shader comparisons produce, so it can serve
      // directly as a bit mask.
      constant.value = in.opcode == Op::OpConstantTrue ? UINT32_MAX : 0;
      return;
    }
    case Op::OpConstantComposite: {
      Constant constant;
      constant.type = in.result_type;
      GetType(in.result_type);
      for (uint32_t i = 0; i < in.operand_count(); ++i) {
        // Constituents must already be known constants, which keeps composites free of cycles.
        // Null and undefined constants count as known.
        if (!FindConstant(in.Operand(i))) Malformed("OpConstantComposite of a non-constant");
        constant.constituents.push_back(in.Operand(i));
      }
      constants_[in.result] = std::move(constant);
      return;
    }
    case Op::OpConstantNull:
    case Op::OpUndef: {
      // `value` stays 0 in both cases, so ConstantValue yields 0 for a null or undefined integer.
      Constant& constant = constants_[in.result];
      constant.type = in.result_type;
      GetType(in.result_type);
      (in.opcode == Op::OpUndef ? constant.is_undef : constant.is_null) = true;
      return;
    }
    case Op::OpVariable:
      GetType(in.result_type);
      global_variables_.push_back(&in);
      // Operand 0 is the storage class and operand 1 the optional initializer, which is recorded
      // as used by this variable.
      if (in.operand_count() > 1) {
        uses_[in.Operand(1)].push_back(&in);
      }
      return;
    default:
      // An unknown declaration stops the tool, so a module is not lowered with part of its meaning
      // dropped. Specialization constants end here too.
      Unsupported(OpcodeName(in.opcode));
  }
}

const EntryPoint& Module::FindEntryPoint(std::string_view name) const {
  for (const EntryPoint& entry : entry_points_) {
    // The first match in module order wins if several entry points share a name.
    if (entry.name == name) return entry;
  }
  throw LoweringError("no entry point named " + std::string(name));
}

// The result is cached in the mutable functions_, whose nodes do not move when it grows, so
// returned references stay valid while other functions are built.
const Function& Module::GetFunction(uint32_t id) const {
  if (auto it = functions_.find(id); it != functions_.end()) return it->second;
  auto range = function_ranges_.find(id);
  if (range == function_ranges_.end()) {
    Malformed("function " + std::to_string(id) + " is not defined");
  }
  Function function;
  function.id = id;
  // Null between blocks: set at an OpLabel and cleared at a terminator. The checks below use it to
  // tell whether a block is open.
  Block* block = nullptr;
  for (uint32_t i = range->second.first + 1; i < range->second.second; ++i) {
    const Instruction& in = instructions_[i];
    // Skipped before the order checks, since line information may stand before the first label or
    // between a merge instruction and its terminator.
    if (in.opcode == Op::OpLine || in.opcode == Op::OpNoLine || in.opcode == Op::OpNop) {
      continue;
    }
    if (in.opcode == Op::OpFunctionParameter) {
      Unsupported("OpFunctionParameter");
    }
    if (in.opcode == Op::OpLabel) {
      if (block) Malformed("block " + std::to_string(block->label) + " has no terminator");
      function.block_index[in.result] = uint32_t(function.blocks.size());
      function.blocks.push_back({});
      // Taken anew after each push_back, which may have moved the earlier blocks.
      block = &function.blocks.back();
      block->label = in.result;
      continue;
    }
    if (!block) Malformed("an instruction outside a block");
    if (in.opcode == Op::OpPhi) {
      // Phis must lead their block, because they take their values on entry, before anything in
      // the body runs.
      if (!block->body.empty() || block->merge) Malformed("OpPhi after other instructions");
      block->phis.push_back(&in);
    } else if (in.opcode == Op::OpVariable) {
      if (function.blocks.size() != 1) Malformed("OpVariable outside the first block");
      function.variables.push_back(&in);
    } else if (in.opcode == Op::OpSelectionMerge || in.opcode == Op::OpLoopMerge) {
      if (block->merge) Malformed("two merge instructions in a block");
      block->merge = &in;
    } else if (IsTerminator(in.opcode)) {
      block->terminator = &in;
      block = nullptr;
    } else {
      // Only the terminator may follow a merge instruction, so the lowering can treat the two as a
      // pair.
      if (block->merge) Malformed("an instruction after a merge instruction");
      block->body.push_back(&in);
    }
  }
  // Catches a last block left open, and a function declared without any body.
  if (block || function.blocks.empty()) Malformed("a function without a terminator");
  // Stored only when complete, so a function that failed a check is not found in the cache by a
  // later call.
  return functions_.emplace(id, std::move(function)).first->second;
}

const Instruction& Module::Definition(uint32_t id) const {
  auto it = definitions_.find(id);
  if (it == definitions_.end()) {
    Malformed("id " + std::to_string(id) + " is not defined");
  }
  return instructions_[it->second];
}

const Type& Module::GetType(uint32_t id) const {
  auto it = types_.find(id);
  if (it == types_.end()) {
    Malformed("id " + std::to_string(id) + " is not a type");
  }
  return it->second;
}

// Null means "not a constant" and is an ordinary answer, unlike in Definition and GetType, which
// throw.
const Constant* Module::FindConstant(uint32_t id) const {
  auto it = constants_.find(id);
  return it != constants_.end() ? &it->second : nullptr;
}

const Decorations& Module::GetDecorations(uint32_t id) const {
  // An undecorated id gets a shared object of defaults, so callers need no null check. The other
  // lookups with a kNone do the same.
  static const Decorations kNone;
  auto it = decorations_.find(id);
  return it != decorations_.end() ? it->second : kNone;
}

const Decorations& Module::GetMemberDecorations(uint32_t struct_type, uint32_t member) const {
  static const Decorations kNone;
  auto it = member_decorations_.find({struct_type, member});
  return it != member_decorations_.end() ? it->second : kNone;
}

const std::string& Module::Name(uint32_t id) const {
  static const std::string kNone;
  auto it = names_.find(id);
  return it != names_.end() ? it->second : kNone;
}

const std::string& Module::MemberName(uint32_t struct_type, uint32_t member) const {
  static const std::string kNone;
  auto it = member_names_.find({struct_type, member});
  return it != member_names_.end() ? it->second : kNone;
}

uint32_t Module::ConstantValue(uint32_t id) const {
  const Constant* constant = FindConstant(id);
  // Float and boolean constants are refused as well. Signed values come back as their unsigned
  // bits.
  if (!constant || GetType(constant->type).kind != TypeKind::kInt) {
    Malformed("id " + std::to_string(id) + " is not an integer constant");
  }
  return constant->value;
}

const std::vector<const Instruction*>& Module::Uses(uint32_t id) const {
  static const std::vector<const Instruction*> kNone;
  auto it = uses_.find(id);
  return it != uses_.end() ? it->second : kNone;
}

// A structure of a float, a 4-column matrix and an array of two vectors takes 1 + 4 + 2 = 7 slots.
uint32_t Module::SlotCount(uint32_t type_id) const {
  const Type& type = GetType(type_id);
  switch (type.kind) {
    case TypeKind::kBool:
    case TypeKind::kInt:
    case TypeKind::kFloat:
    case TypeKind::kVector:
      return 1;
    case TypeKind::kMatrix:
      return type.count;
    case TypeKind::kArray: {
      // Computed in 64 bits: a length of 65536 times a clamped element of 65537 slots is
      // 4,295,032,832, just past 32 bits. The clamp to kMaxSlots + 1 still fails the limit checks
      // and keeps outer products small.
      uint64_t slots = uint64_t(type.count) * SlotCount(type.element);
      return uint32_t(std::min<uint64_t>(slots, kMaxSlots + 1));
    }
    case TypeKind::kStruct: {
      uint64_t slots = 0;
      for (uint32_t member : type.members) slots += SlotCount(member);
      return uint32_t(std::min<uint64_t>(slots, kMaxSlots + 1));
    }
    // Pointers, images, samplers and runtime arrays take no slots, so a structure ending in a
    // runtime array counts its other members only.
    default:
      return 0;
  }
}

uint32_t Module::ComponentCount(uint32_t type_id) const {
  const Type& type = GetType(type_id);
  switch (type.kind) {
    case TypeKind::kBool:
    case TypeKind::kInt:
    case TypeKind::kFloat:
      return 1;
    case TypeKind::kVector:
      return type.count;
    default:
      return 0;
  }
}

uint32_t Module::ScalarType(uint32_t type_id) const {
  const Type& type = GetType(type_id);
  switch (type.kind) {
    case TypeKind::kVector:
      return type.element;
    // A matrix's element is its column vector, so the scalar is two steps down. Arrays and
    // structures fall to the default and return their own id, not a scalar's.
    case TypeKind::kMatrix:
      return GetType(type.element).element;
    default:
      return type_id;
  }
}

}  // namespace qel::tools::spirv_to_dxbc
