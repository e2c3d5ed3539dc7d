// Completion: closing the main loop, the stage's exit code, the execution
// model and modes, the entry point and the module's bytes.

#include <cstdint>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "graphics/spirv/shader_translator.h"

namespace qel::graphics {

// Finishes the module once the guest program has been translated, and returns it as bytes. It
// closes the selections still open, places the blocks that StartMainLoop created but left out of
// the function, and gives the switch and the program counter phi their final operands. The stage's
// exit code follows outside the loop, then the execution modes, the entry point and the sampler
// bindings. Depth-only fragment shaders skip the loop, the memory export and the sampler bindings.
// The order matters: a block is placed before code is built in it, and the dump comes after the
// last change to the module.
std::vector<std::uint8_t> SpirvShaderTranslator::CompleteTranslation() {
  SpirvBuilder& b = *builder_;
  Modification modification = GetSpirvShaderModification();

  if (!translating_depth_only_fragment_shader_) {
    CloseExecConditionals();
    // Read before the move below empties main_switch_op_, because the continue block needs the
    // answer too.
    bool has_labels = main_switch_op_ != nullptr;
    if (!b.IsBuildPointTerminated()) {
      b.createBranch(has_labels ? main_switch_merge_ : main_end_of_shader_);
    }
    if (has_labels) {
      // The switch was held back so that ProcessLabel could keep adding cases. It goes into its
      // header only now, directly behind the selection merge already there.
      main_switch_header_->addInstruction(std::move(main_switch_op_));
      function_main_->addBlock(main_switch_merge_);
      b.setBuildPoint(main_switch_merge_);
      b.createBranch(main_end_of_shader_);
    }

    // StartMainLoop makes the two blocks differ for rectangle lists alone, so comparing them tells
    // the cases apart.
    bool rectangle = main_loop_merge_ != main_end_of_shader_;
    if (rectangle) {
      // The end of shader branches to the continue block for the next guest
      // vertex, and dominates it when no jump does: a block has to follow
      // its dominator in the module.
      function_main_->addBlock(main_end_of_shader_);
      b.setBuildPoint(main_end_of_shader_);
      CompleteRectangleListVertex();
      if (!b.IsBuildPointTerminated()) {
        b.createBranch(main_loop_merge_);
      }
    }

    function_main_->addBlock(main_loop_continue_);
    b.setBuildPoint(main_loop_continue_);
    if (has_labels) {
      // Only blocks that end up in the module may be phi parents: the
      // builder leaves out blocks that nothing reaches, such as code after
      // an exec that ended the shader.
      std::unordered_set<const spv::Block*> emitted = b.EmittedBlocks(*function_main_);
      std::unique_ptr<spv::Instruction> next_pc;
      std::vector<std::pair<spv::Id, spv::Block*>> parents;
      for (const auto& pair : main_switch_next_pc_phi_operands_) {
        if (emitted.count(pair.second)) {
          parents.push_back(pair);
        }
      }
      if (parents.empty()) {
        // Nothing jumps back, yet the header's phi still names main_loop_pc_next_, so the ID needs
        // a definition. A copy of -1 provides one without needing a parent.
        next_pc = std::make_unique<spv::Instruction>(main_loop_pc_next_, type_int_,
                                                     spv::OpCopyObject);
        next_pc->addIdOperand(b.makeIntConstant(-1));
      } else {
        // Each operand pair is a value and the block it arrives from. With (5, A) and (2, B),
        // arriving from B makes 2 the next program counter. The phi has to come first in its
        // block, so nothing may be added to the continue block before it.
        next_pc = std::make_unique<spv::Instruction>(main_loop_pc_next_, type_int_, spv::OpPhi);
        for (const auto& [value, predecessor] : parents) {
          next_pc->addIdOperand(value);
          next_pc->addIdOperand(predecessor->getId());
        }
      }
      main_loop_continue_->addInstruction(std::move(next_pc));
    }
    b.createBranch(main_loop_header_);

    if (rectangle) {
      function_main_->addBlock(main_loop_merge_);
      b.setBuildPoint(main_loop_merge_);
    } else {
      function_main_->addBlock(main_end_of_shader_);
      b.setBuildPoint(main_end_of_shader_);
    }
  }

  if (!translating_depth_only_fragment_shader_) {
    ExportToMemory(current_shader().memexport_eM_potentially_written_before_end());
  }

  // Rectangle lists are left out because CompleteRectangleListVertex already ran for them inside
  // the loop.
  if (is_pixel_shader()) {
    CompleteFragmentShaderInMain();
  } else if (is_vertex_shader() && !IsSpirvComputeShader() &&
             modification.host_vertex_shader_type() !=
                 Shader::HostVertexShaderType::kRectangleListAsTriangleStrip) {
    CompleteVertexOrTessEvalShaderInMain();
  }

  if (!b.IsBuildPointTerminated()) {
    b.makeReturn(true);
  }

  spv::ExecutionModel execution_model;
  if (is_pixel_shader()) {
    execution_model = spv::ExecutionModelFragment;
    b.addExecutionMode(function_main_, spv::ExecutionModeOriginUpperLeft);
    if (output_fragment_depth_) {
      b.addExecutionMode(function_main_, spv::ExecutionModeDepthReplacing);
      // DepthLess promises that the output is never above the rasterized depth. Truncation keeps
      // that promise, but a depth computed by the guest shader may not, so such shaders go without
      // the mode.
      if (!current_shader().writes_depth() &&
          modification.depth_stencil_mode() ==
              Modification::DepthStencilMode::kFloat24Truncating) {
        b.addExecutionMode(function_main_, spv::ExecutionModeDepthLess);
      }
    }
    // Early tests run before the shader, so they are requested only if it neither discards, writes
    // depth nor exports memory: each of these would give a different result with the test moved
    // forward.
    if (modification.depth_stencil_mode() == Modification::DepthStencilMode::kEarlyHint &&
        !edram_fragment_shader_interlock_ && !current_shader().kills_pixels() &&
        !current_shader().writes_depth() && !current_shader().is_valid_memexport_used()) {
      b.addExecutionMode(function_main_, spv::ExecutionModeEarlyFragmentTests);
    }
    if (edram_fragment_shader_interlock_) {
      b.addExtension("SPV_EXT_fragment_shader_interlock");
      if (features_.fragment_shader_sample_interlock) {
        b.addCapability(spv::CapabilityFragmentShaderSampleInterlockEXT);
        b.addExecutionMode(function_main_, spv::ExecutionModeSampleInterlockOrderedEXT);
      } else {
        b.addCapability(spv::CapabilityFragmentShaderPixelInterlockEXT);
        b.addExecutionMode(function_main_, spv::ExecutionModePixelInterlockOrderedEXT);
      }
    }
  } else if (IsSpirvComputeShader()) {
    execution_model = spv::ExecutionModelGLCompute;
    b.addExecutionMode(function_main_, spv::ExecutionModeLocalSize, 1, 1, 1);
  } else if (IsSpirvTessEvalShader()) {
    execution_model = spv::ExecutionModelTessellationEvaluation;
    // Relies on the numeric order of the host vertex shader types: up to 2 gives isolines, 3 and 4
    // triangles, higher values quads. Renumbering the enum changes the domain chosen here.
    std::uint32_t type = std::uint32_t(modification.host_vertex_shader_type());
    b.addExecutionMode(function_main_, type <= 2   ? spv::ExecutionModeIsolines
                                       : type <= 4 ? spv::ExecutionModeTriangles
                                                   : spv::ExecutionModeQuads);
    b.addExecutionMode(function_main_, modification.vertex.tessellation_mode == 0
                                           ? spv::ExecutionModeSpacingEqual
                                           : spv::ExecutionModeSpacingFractionalEven);
    b.addExecutionMode(function_main_, spv::ExecutionModeVertexOrderCw);
  } else {
    execution_model = spv::ExecutionModelVertex;
  }

  if (features_.denorm_flush_to_zero_float32) {
    b.addCapability(spv::CapabilityDenormFlushToZero);
    b.addExecutionMode(function_main_, spv::ExecutionModeDenormFlushToZero, 32);
  }
  if (features_.signed_zero_inf_nan_preserve_float32) {
    b.addCapability(spv::CapabilitySignedZeroInfNanPreserve);
    b.addExecutionMode(function_main_, spv::ExecutionModeSignedZeroInfNanPreserve, 32);
  }
  if (features_.rounding_mode_rte_float32) {
    b.addCapability(spv::CapabilityRoundingModeRTE);
    b.addExecutionMode(function_main_, spv::ExecutionModeRoundingModeRTE, 32);
  }

  spv::Instruction* entry_point = b.addEntryPoint(execution_model, function_main_, "main");
  for (spv::Id id : main_interface_) {
    entry_point->addIdOperand(id);
  }

  if (!translating_depth_only_fragment_shader_) {
    std::uint32_t texture_count = std::uint32_t(texture_bindings_.size());
    for (std::size_t i = 0; i < sampler_bindings_.size(); ++i) {
      // Samplers are numbered after the textures: with 3 textures, sampler 0 gets binding 3 and
      // sampler 1 gets 4. The offset needs the final texture count, so it is applied at the end.
      b.addDecoration(sampler_bindings_[i].variable, spv::DecorationBinding,
                      int(texture_count + i));
    }
  }

  // Must precede the dump: a decoration may not name an ID whose defining instruction was left out
  // with its block.
  b.RemoveDecorationsOfUnemittedResults();
  module_words_.clear();
  b.dump(module_words_);
  std::vector<std::uint8_t> bytes(module_words_.size() * sizeof(unsigned int));
  if (!module_words_.empty()) {
    std::memcpy(bytes.data(), module_words_.data(), bytes.size());
  }
  return bytes;
}

}  // namespace qel::graphics
