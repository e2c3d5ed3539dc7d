#pragma once

// The SPIR-V module builder of the shader translator and of the Vulkan
// backend's own generated shaders: glslang's builder plus a few instruction
// helpers and structured if and switch constructs that never give a block a
// second terminator.
//
// Debian's glslang is built without RTTI, so the one unit defining
// SpirvBuilder's virtual members (builder.cc) builds with -fno-rtti; users
// of the builder need nothing special.
//
// One builder serves one thread; the construct helpers live on the stack of
// one generating function and are ended before it returns (inner ones
// before outer ones).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <glslang/SPIRV/SpvBuilder.h>

namespace qel::graphics {

class SpirvBuilder : public spv::Builder {
 public:
  // Tool 26, version 1.
  static constexpr std::uint32_t kGeneratorWord = 0x001A0001;

  explicit SpirvBuilder(std::uint32_t spirv_version)
      : spv::Builder(spirv_version, kGeneratorWord, nullptr) {}
  ~SpirvBuilder() override;

  using spv::Builder::createSelectionMerge;

  // Memoised in front of glslang's own, which searches every constant or
  // pointer type of its class linearly: a translation makes thousands. A
  // miss asks glslang, so ids and module order stay exactly its own.
  // Float constants are keyed on their bits (-0.0 and each NaN payload are
  // constants of their own). Specialisation constants are never shared.
  spv::Id makeUintConstant(unsigned value, bool spec_constant = false);
  spv::Id makeIntConstant(int value, bool spec_constant = false);
  spv::Id makeFloatConstant(float value, bool spec_constant = false);
  spv::Id makeCompositeConstant(spv::Id type, const std::vector<spv::Id>& members,
                                bool spec_constant = false);
  spv::Id makePointer(spv::StorageClass storage_class, spv::Id pointee);

  // An array type; a non-zero stride makes a distinct type decorated with
  // it (glslang's own leaves the decoration out).
  spv::Id makeArrayType(spv::Id element, spv::Id size_id, int stride);

  // OpAccessChain with the result type worked out from the base and the
  // indices (struct members by constant index). Hides glslang's own, which
  // takes the type from the builder's separate access-chain state.
  spv::Id createAccessChain(spv::StorageClass storage_class, spv::Id base,
                            const std::vector<spv::Id>& offsets);

  // Drops the decorations of results defined in blocks that nothing
  // reaches (code after a jump): dump leaves such blocks out, and a
  // decoration of a result that is not in the module makes it invalid.
  // Call once, before dump.
  void RemoveDecorationsOfUnemittedResults();

  // The blocks of a function that dump emits: those reached from the entry
  // through branches and the merge and continue targets of structured
  // constructs (glslang's readable-order walk, without its ordering work).
  std::unordered_set<const spv::Block*> EmittedBlocks(const spv::Function& function) const;

  // A block ends in one of OpBranch ... OpUnreachable (249-255).
  static bool IsBlockTerminated(const spv::Block& block);
  bool IsBuildPointTerminated() const { return IsBlockTerminated(*getBuildPoint()); }

  spv::Id createQuadOp(spv::Op op_code, spv::Id type_id, spv::Id operand1, spv::Id operand2,
                       spv::Id operand3, spv::Id operand4);
  spv::Id createNoContractionUnaryOp(spv::Op op_code, spv::Id type_id, spv::Id operand);
  spv::Id createNoContractionBinOp(spv::Op op_code, spv::Id type_id, spv::Id operand1,
                                   spv::Id operand2);
  spv::Id createUnaryBuiltinCall(spv::Id result_type, spv::Id builtins, int entry_point,
                                 spv::Id argument);
  spv::Id createBinBuiltinCall(spv::Id result_type, spv::Id builtins, int entry_point,
                               spv::Id argument1, spv::Id argument2);
  spv::Id createTriBuiltinCall(spv::Id result_type, spv::Id builtins, int entry_point,
                               spv::Id argument1, spv::Id argument2, spv::Id argument3);

  // A structured if/else. The flag of makeBeginElse and makeEndIf says
  // whether the part just ended falls through to the merge block: callers
  // pass true exactly when the current block is not terminated.
  class IfBuilder {
   public:
    IfBuilder(spv::Id condition, std::uint32_t selection_control, SpirvBuilder& builder,
              std::uint32_t then_weight = 0, std::uint32_t else_weight = 0);
    IfBuilder(const IfBuilder&) = delete;
    IfBuilder& operator=(const IfBuilder&) = delete;

    void makeBeginElse(bool branch_to_merge = true);
    void makeEndIf(bool branch_to_merge = true);
    // After makeEndIf: the then value from the then part, the else value
    // from the else part (or from before the construct without one).
    spv::Id createMergePhi(spv::Id then_variable, spv::Id else_variable) const;

    spv::Block& merge_block() const { return *merge_block_; }

   private:
    SpirvBuilder& builder_;
    spv::Id condition_;
    std::uint32_t selection_control_;
    std::uint32_t then_weight_;
    std::uint32_t else_weight_;
    spv::Function& function_;
    spv::Block* header_block_;
    spv::Block* then_block_;
    spv::Block* else_block_ = nullptr;
    spv::Block* merge_block_;
    spv::Id then_phi_parent_;
    spv::Id else_phi_parent_;
  };

  // A structured switch; segments (cases and the default) open in order,
  // and one not terminated falls to the merge block when the next begins.
  class SwitchBuilder {
   public:
    SwitchBuilder(spv::Id selector, std::uint32_t selection_control, SpirvBuilder& builder);
    SwitchBuilder(const SwitchBuilder&) = delete;
    SwitchBuilder& operator=(const SwitchBuilder&) = delete;
    ~SwitchBuilder();

    void makeBeginDefault();
    void makeBeginCase(std::uint32_t literal);
    // One more literal for the case begun last.
    void addCurrentCaseLiteral(std::uint32_t literal);
    void makeEndSwitch();

    spv::Id default_phi_parent() const { return default_phi_parent_; }

   private:
    enum class Segment { kNone, kDefault, kCase, kEnded };
    void endSegment();

    SpirvBuilder& builder_;
    spv::Id selector_;
    std::uint32_t selection_control_;
    spv::Function& function_;
    spv::Block* header_block_;
    // Owned until makeEndSwitch appends it to the function.
    std::unique_ptr<spv::Block> merge_block_;
    spv::Block* merge_block_in_function_ = nullptr;
    spv::Block* default_block_ = nullptr;
    std::vector<std::pair<std::uint32_t, spv::Id>> cases_;
    spv::Id default_phi_parent_;
    Segment segment_ = Segment::kNone;
  };

 private:
  enum class ScalarKind : std::uint64_t { kUint, kInt, kFloat };
  static std::uint64_t ScalarKey(ScalarKind kind, std::uint32_t bits) {
    return std::uint64_t(kind) << 32 | bits;
  }
  struct CompositeKey {
    spv::Id type;
    std::vector<spv::Id> members;
    bool operator==(const CompositeKey& other) const = default;
  };
  struct CompositeKeyHash {
    std::size_t operator()(const CompositeKey& key) const;
  };

  std::unordered_map<std::uint64_t, spv::Id> scalar_constants_;
  std::unordered_map<CompositeKey, spv::Id, CompositeKeyHash> composite_constants_;
  // Storage class in the high half, the pointee in the low.
  std::unordered_map<std::uint64_t, spv::Id> pointer_types_;
};

}  // namespace qel::graphics
