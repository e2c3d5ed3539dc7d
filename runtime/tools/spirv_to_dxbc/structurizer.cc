#include "spirv_to_dxbc/structurizer.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>

namespace qel::tools::spirv_to_dxbc {

namespace {

using spv::Op;

// Steps a program may grow to once continue constructs and fall-through
// cases are laid out again: far beyond the shaders of this project, and a
// bound on what a module built to explode the duplication can cost.
constexpr size_t kMaxSteps = 1u << 20;
// Nesting of constructs and straight-line chains.
constexpr size_t kMaxDepth = 1024;

class Structurizer {
 public:
  Structurizer(const Module& module, const Function& function)
      : module_(module), function_(function) {}

  std::vector<Step> Run() {
    EmitFrom(function_.blocks.front().label);
    if (steps_.empty() || steps_.back().kind != StepKind::kReturn) {
      Push({.kind = StepKind::kReturn});
    }
    return std::move(steps_);
  }

 private:
  enum class ConstructKind { kSelection, kLoop, kSwitch, kContinue };
  struct Construct {
    ConstructKind kind;
    uint32_t header = 0;
    uint32_t merge = 0;
    uint32_t continue_target = 0;
  };
  // What reaching a block means where the program is.
  enum class Target {
    kRegionEnd,  // the merge of the innermost selection: the branch is over
    kBreak,
    kBackEdge,
    kContinueConstruct,
    kEndCase,
    kBlock,  // a block laid out next
  };

  const Block& GetBlock(uint32_t label) const {
    auto it = function_.block_index.find(label);
    if (it == function_.block_index.end()) {
      Malformed("branch to " + std::to_string(label) + ", which is not a block");
    }
    return function_.blocks[it->second];
  }

  void Push(Step step) {
    if (steps_.size() >= kMaxSteps) Unsupported("control flow of that size");
    steps_.push_back(std::move(step));
  }

  Target Classify(uint32_t to, const Construct** loop_out = nullptr) const {
    bool selection_seen = false;
    bool switch_seen = false;
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it) {
      switch (it->kind) {
        case ConstructKind::kSelection:
          if (to == it->merge) {
            if (selection_seen) Malformed("branch out of an enclosing selection");
            return Target::kRegionEnd;
          }
          selection_seen = true;
          break;
        case ConstructKind::kSwitch:
          if (to == it->merge) return Target::kEndCase;
          switch_seen = true;
          break;
        case ConstructKind::kContinue:
          break;
        case ConstructKind::kLoop: {
          if (loop_out) *loop_out = &*it;
          if (to == it->merge) {
            if (switch_seen) Unsupported("loop exit from inside a switch");
            return Target::kBreak;
          }
          if (to == it->header) return Target::kBackEdge;
          if (to == it->continue_target) return Target::kContinueConstruct;
          // Nothing leaves a loop but through its own merge.
          for (auto outer = std::next(it); outer != stack_.rend(); ++outer) {
            if (to == outer->merge || to == outer->header || to == outer->continue_target) {
              Malformed("branch out of a loop past its merge");
            }
          }
          return Target::kBlock;
        }
      }
    }
    return Target::kBlock;
  }

  std::vector<std::pair<uint32_t, uint32_t>> Copies(uint32_t from, uint32_t to) const {
    std::vector<std::pair<uint32_t, uint32_t>> copies;
    for (const Instruction* phi : GetBlock(to).phis) {
      bool found = false;
      for (uint32_t i = 0; i + 1 < phi->operand_count(); i += 2) {
        if (phi->Operand(i + 1) == from) {
          copies.emplace_back(phi->result, phi->Operand(i));
          found = true;
          break;
        }
      }
      if (!found) {
        Malformed("OpPhi " + std::to_string(phi->result) + " has no value from block " +
                  std::to_string(from));
      }
    }
    return copies;
  }

  void EmitCopies(uint32_t from, uint32_t to) {
    auto copies = Copies(from, to);
    if (!copies.empty()) Push({.kind = StepKind::kCopies, .copies = std::move(copies)});
  }

  // The edge from -> to and everything after it up to the end of the
  // region it is in.
  void Branch(uint32_t from, uint32_t to) {
    EmitCopies(from, to);
    if (uint32_t next = GoTo(to)) EmitFrom(next);
  }

  // Reaching `to` with the edge's copies done: the steps it means, and the
  // block to lay out next, or 0 when the region is over.
  uint32_t GoTo(uint32_t to) {
    const Construct* loop = nullptr;
    switch (Classify(to, &loop)) {
      case Target::kRegionEnd:
        return 0;
      case Target::kBreak:
        Push({.kind = StepKind::kBreak});
        return 0;
      case Target::kBackEdge:
        Push({.kind = StepKind::kContinue});
        return 0;
      case Target::kContinueConstruct: {
        Enter({ConstructKind::kContinue, loop->header, 0, 0});
        EmitFrom(to);
        Leave();
        return 0;
      }
      case Target::kEndCase:
        Push({.kind = StepKind::kEndCase});
        return 0;
      case Target::kBlock:
        return to;
    }
    return 0;
  }

  void Enter(const Construct& construct) {
    if (stack_.size() >= kMaxDepth) Unsupported("control flow nested that deep");
    stack_.push_back(construct);
  }
  void Leave() { stack_.pop_back(); }

  // Lays out `label` and the blocks that follow it in straight line until
  // the region ends.
  void EmitFrom(uint32_t label) {
    const size_t chain_start = chain_.size();
    for (uint32_t next = label; next;) {
      if (on_chain_[next]++) {
        Malformed("a cycle through block " + std::to_string(next) + " outside a loop");
      }
      chain_.push_back(next);
      const Block& block = GetBlock(next);
      if (block.merge && block.merge->opcode == Op::OpLoopMerge) {
        next = EmitLoop(block);
      } else {
        next = EmitBlock(block);
      }
    }
    for (size_t i = chain_start; i < chain_.size(); ++i) --on_chain_[chain_[i]];
    chain_.resize(chain_start);
  }

  void EmitBody(const Block& block) {
    for (const Instruction* instruction : block.body) {
      Push({.kind = StepKind::kInstruction, .instruction = instruction});
    }
  }

  uint32_t EmitBlock(const Block& block) {
    EmitBody(block);
    const Instruction& terminator = *block.terminator;
    if (block.merge) {
      uint32_t merge = block.merge->Operand(0);
      GetBlock(merge);
      if (terminator.opcode == Op::OpBranchConditional) {
        EmitSelection(block, terminator, merge);
      } else if (terminator.opcode == Op::OpSwitch) {
        EmitSwitch(block, terminator, merge);
      } else if (terminator.opcode == Op::OpBranch) {
        // A selection of one way: the branch itself.
        Enter({ConstructKind::kSelection, block.label, merge, 0});
        Branch(block.label, terminator.Operand(0));
        Leave();
      } else {
        Malformed("OpSelectionMerge before " + OpcodeName(terminator.opcode));
      }
      // The construct's branches did the merge's copies.
      return GoTo(merge);
    }
    return EmitTerminator(block);
  }

  // The terminator of a block without a merge; returns the block laid out
  // next, or 0.
  uint32_t EmitTerminator(const Block& block) {
    const Instruction& terminator = *block.terminator;
    switch (terminator.opcode) {
      case Op::OpBranch:
        EmitCopies(block.label, terminator.Operand(0));
        return GoTo(terminator.Operand(0));
      case Op::OpBranchConditional:
        return EmitConditionalExit(block.label, terminator.Operand(0), terminator.Operand(1),
                                   terminator.Operand(2));
      case Op::OpReturn:
        Push({.kind = StepKind::kReturn});
        return 0;
      case Op::OpKill:
      case Op::OpTerminateInvocation:
        Push({.kind = StepKind::kKill});
        return 0;
      case Op::OpUnreachable:
        return 0;
      case Op::OpSwitch:
        Malformed("OpSwitch without OpSelectionMerge");
      default:
        Unsupported(OpcodeName(terminator.opcode));
    }
  }

  // Whether the edge from -> to needs steps of its own.
  bool EdgeHasSteps(uint32_t from, uint32_t to) const {
    return Classify(to) != Target::kRegionEnd || !Copies(from, to).empty();
  }

  void EmitSelection(const Block& block, const Instruction& terminator, uint32_t merge) {
    uint32_t condition = terminator.Operand(0);
    uint32_t on_true = terminator.Operand(1), on_false = terminator.Operand(2);
    Enter({ConstructKind::kSelection, block.label, merge, 0});
    bool then_steps = EdgeHasSteps(block.label, on_true);
    bool else_steps = EdgeHasSteps(block.label, on_false);
    if (then_steps) {
      Push({.kind = StepKind::kIf, .value = condition, .test_nonzero = true});
      Branch(block.label, on_true);
      if (else_steps) {
        Push({.kind = StepKind::kElse});
        Branch(block.label, on_false);
      }
      Push({.kind = StepKind::kEndIf});
    } else if (else_steps) {
      Push({.kind = StepKind::kIf, .value = condition, .test_nonzero = false});
      Branch(block.label, on_false);
      Push({.kind = StepKind::kEndIf});
    }
    Leave();
  }

  void EmitSwitch(const Block& block, const Instruction& terminator, uint32_t merge) {
    uint32_t selector = terminator.Operand(0);
    uint32_t default_target = terminator.Operand(1);
    // Targets in order of first appearance, with their literals.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> targets;
    auto add = [&](uint32_t target) -> std::vector<uint32_t>& {
      for (auto& entry : targets) {
        if (entry.first == target) return entry.second;
      }
      return targets.emplace_back(target, std::vector<uint32_t>()).second;
    };
    for (uint32_t i = 2; i + 1 < terminator.operand_count(); i += 2) {
      add(terminator.Operand(i + 1)).push_back(terminator.Operand(i));
    }
    if (!module_.GetType(module_.TypeOf(selector)).width) {
      Malformed("OpSwitch on a non-integer");
    }
    Enter({ConstructKind::kSwitch, block.label, merge, 0});
    Push({.kind = StepKind::kSwitch, .value = selector});
    bool default_needed = default_target != merge || !Copies(block.label, merge).empty();
    bool default_emitted = false;
    for (const auto& [target, literals] : targets) {
      for (uint32_t literal : literals) {
        Push({.kind = StepKind::kCase, .literal = literal});
      }
      if (target == default_target && default_needed) {
        Push({.kind = StepKind::kDefault});
        default_emitted = true;
      }
      EmitCase(block.label, target);
    }
    if (default_needed && !default_emitted) {
      Push({.kind = StepKind::kDefault});
      EmitCase(block.label, default_target);
    }
    Push({.kind = StepKind::kEndSwitch});
    Leave();
  }

  void EmitCase(uint32_t from, uint32_t target) {
    Branch(from, target);
    if (steps_.back().kind != StepKind::kEndCase) Push({.kind = StepKind::kEndCase});
  }

  uint32_t EmitLoop(const Block& header) {
    uint32_t merge = header.merge->Operand(0);
    uint32_t continue_target = header.merge->Operand(1);
    GetBlock(merge);
    GetBlock(continue_target);
    Push({.kind = StepKind::kLoop});
    Enter({ConstructKind::kLoop, header.label, merge, continue_target});
    EmitBody(header);
    if (uint32_t next = EmitTerminator(header)) EmitFrom(next);
    Leave();
    Push({.kind = StepKind::kEndLoop});
    // The breaks did the merge's copies.
    return GoTo(merge);
  }

  // A conditional branch without a merge of its own: at least one side
  // leaves the construct (a break, a continue, the end of a case or of the
  // enclosing selection).
  uint32_t EmitConditionalExit(uint32_t from, uint32_t condition, uint32_t on_true,
                               uint32_t on_false) {
    Target true_target = Classify(on_true), false_target = Classify(on_false);
    if (true_target == Target::kBlock && false_target == Target::kBlock) {
      Malformed("OpBranchConditional without a merge in block " + std::to_string(from));
    }
    // Lay out one side under the condition, then the other after it: the
    // side that continues into a block, or that ends the region, goes last.
    bool true_first = false_target == Target::kBlock ||
                      (true_target != Target::kBlock && false_target == Target::kRegionEnd);
    uint32_t first = true_first ? on_true : on_false;
    uint32_t second = true_first ? on_false : on_true;
    Target first_target = true_first ? true_target : false_target;
    bool plain = Copies(from, first).empty();
    if (first_target == Target::kRegionEnd) {
      // The other side is inside the region: it is what is conditional.
      if (plain) {
        Push({.kind = StepKind::kIf, .value = condition, .test_nonzero = !true_first});
      } else {
        Push({.kind = StepKind::kIf, .value = condition, .test_nonzero = true_first});
        EmitCopies(from, first);
        Push({.kind = StepKind::kElse});
      }
      Branch(from, second);
      Push({.kind = StepKind::kEndIf});
      return 0;
    }
    if (plain && first_target == Target::kBreak) {
      Push({.kind = StepKind::kBreak, .value = condition, .test_nonzero = true_first});
    } else if (plain && first_target == Target::kBackEdge) {
      Push({.kind = StepKind::kContinue, .value = condition, .test_nonzero = true_first});
    } else {
      Push({.kind = StepKind::kIf, .value = condition, .test_nonzero = true_first});
      Branch(from, first);
      Push({.kind = StepKind::kEndIf});
    }
    EmitCopies(from, second);
    return GoTo(second);
  }

  const Module& module_;
  const Function& function_;
  std::vector<Step> steps_;
  std::vector<Construct> stack_;
  // Blocks being laid out, outermost first, and how often each is on the
  // chain: a block met again while it is being laid out is a cycle the
  // merges do not declare.
  std::vector<uint32_t> chain_;
  std::unordered_map<uint32_t, uint32_t> on_chain_;
};

}  // namespace

std::vector<Step> Structurize(const Module& module, const Function& function) {
  return Structurizer(module, function).Run();
}

}  // namespace qel::tools::spirv_to_dxbc
