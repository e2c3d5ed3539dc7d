#pragma once

// Helpers of the DXBC translator tests: translators with chosen options,
// guest shaders built from microcode and translated, keys, and a translator
// whose ALU hook runs test code inside the translated shader (the ALU
// translation of its own is not needed by these tests).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "graphics/dxbc/shader.h"
#include "graphics/dxbc/shader_translator.h"
#include "qel/graphics/shader.h"
#include "qel_test/dxbc_reader.h"
#include "qel_test/ucode_builder.h"

namespace qel::test {

using graphics::DxbcShaderTranslator;
using Vendor = ui::GraphicsProvider::GpuVendorID;

struct DxbcTranslatorOptions {
  Vendor vendor = Vendor::kAMD;
  bool bindless = false;
  bool rov = false;
  bool pwl_gamma = false;
  bool msaa_2x = true;
  std::uint32_t scale_x = 1;
  std::uint32_t scale_y = 1;
  bool source_map = false;
};

// Runs `on_alu` for every guest ALU instruction, inside the main loop.
class ProbeTranslator : public DxbcShaderTranslator {
 public:
  explicit ProbeTranslator(const DxbcTranslatorOptions& options = {})
      : DxbcShaderTranslator(options.vendor, options.bindless, options.rov, options.pwl_gamma,
                             options.msaa_2x, options.scale_x, options.scale_y,
                             options.source_map) {}

  std::function<void(ProbeTranslator&, const graphics::ParsedAluInstruction&)> on_alu;

  using DxbcShaderTranslator::code_assembler;
  using DxbcShaderTranslator::PopSystemTemp;
  using DxbcShaderTranslator::PushSystemTemp;
  using DxbcShaderTranslator::register_count;
  using DxbcShaderTranslator::shader_code;
  using DxbcShaderTranslator::system_temp_ps_pc_p0_a0;
  using DxbcShaderTranslator::system_temp_result;
  using DxbcShaderTranslator::SystemConstantSrc;
  using DxbcShaderTranslator::UseEdramUav;
  using DxbcShaderTranslator::UseSharedMemorySrv;
  using DxbcShaderTranslator::UseSharedMemoryUav;

 protected:
  void ProcessAluInstruction(const graphics::ParsedAluInstruction& instr,
                             std::uint8_t memexport_eM_potentially_written_before) override {
    (void)memexport_eM_potentially_written_before;
    if (on_alu) {
      on_alu(*this, instr);
    }
  }
};

// A translated guest shader.
struct DxbcTranslated {
  std::unique_ptr<graphics::DxbcShader> shader;
  graphics::Shader::Translation* translation = nullptr;
  bool valid = false;
  std::vector<std::uint32_t> container;

  std::span<const std::uint32_t> Chunk(std::uint32_t fourcc) const {
    return FindDxbcChunk(container, fourcc);
  }
  // Declarations and code.
  std::vector<DxbcInstruction> Program() const;
  // The instructions after the declarations.
  std::vector<DxbcInstruction> Code() const;
  bool HasError(std::string_view text, bool fatal = true) const;
};

DxbcTranslated TranslateDxbc(DxbcShaderTranslator& translator, graphics::xenos::ShaderType type,
                             const ucode::Program& program, std::uint64_t modification);

// Keys.
struct VertexKey {
  std::uint32_t interpolator_mask = 0xFFFF;
  std::uint32_t clip_planes = 0;
  bool clip_planes_cull = false;
  bool kill_as_cull = false;
  bool point_size = false;
  std::uint32_t register_count = 0;
  graphics::Shader::HostVertexShaderType host_type = graphics::Shader::HostVertexShaderType::kVertex;
  std::uint64_t value() const;
};
struct PixelKey {
  std::uint32_t interpolator_mask = 0xFFFF;
  std::uint32_t centroid_mask = 0;
  bool param_gen = false;
  std::uint32_t param_gen_interpolator = 0;
  bool point = false;
  std::uint32_t register_count = 0;
  DxbcShaderTranslator::DepthStencilMode depth_stencil =
      DxbcShaderTranslator::DepthStencilMode::kNoModifiers;
  std::uint64_t value() const;
};

// Microcode.
// One exec_end running the ALU instructions.
ucode::Program ProgramOf(const std::vector<ucode::Alu>& alus);
// add r<reg>, r0, r0 into all components.
ucode::Alu WriteRegister(std::uint32_t reg);
// An export: color targets 0-3, interpolators 0-15, 61 depth, 62 position,
// 63 point size / edge flag / kill, 32 eA, 33-37 eM.
ucode::Alu WriteExport(std::uint32_t export_register, std::uint32_t mask = 0b1111);
// mad eA, r0, r1, c<stream constant> then a write of eM<index>.
std::vector<ucode::Alu> MemExport(std::uint32_t eM_index, std::uint32_t stream_constant = 12);

// Opcodes of the instructions, for sequence checks.
std::vector<std::uint32_t> OpcodesOf(std::span<const DxbcInstruction> instructions);
// Whether `needle` appears in order (not necessarily adjacent) in `haystack`.
bool ContainsInOrder(std::span<const std::uint32_t> haystack,
                     std::span<const std::uint32_t> needle);
std::vector<DxbcOperand> OperandsOf(const DxbcInstruction& instruction);

}  // namespace qel::test
