#pragma once

// One guest shader as the GPU emulation knows it: its stage, a copy of its
// microcode in host byte order, the 64-bit hash that names it, the results
// of the one-time microcode analysis, and any number of host translations,
// one per modification key.
//
// Ownership: the backend's pipeline cache owns the shader objects (plain
// Shader objects for tools); a shader owns its translations. Backends derive
// from Shader and Shader::Translation to hold their host objects.
//
// Threads: a shader is created and analysed on one thread before it is
// shared; the analysis results never change afterwards and are read without
// locks. Translations are created and filled under the backend's own locking;
// the object itself takes no locks.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel/graphics/parsed_ucode.h"
#include "qel/graphics/ucode.h"

namespace qel::string {
class StringBuffer;
}  // namespace qel::string

namespace qel::graphics {

class ShaderTranslator;

class Shader {
 public:
  // The host stage that runs a guest vertex shader, carried in the
  // translators' vertex modification keys.
  enum class HostVertexShaderType : std::uint32_t {
    kVertex = 0,
    kLineDomainCPIndexed = 1,
    kLineDomainPatchIndexed = 2,
    kTriangleDomainCPIndexed = 3,
    kTriangleDomainPatchIndexed = 4,
    kQuadDomainCPIndexed = 5,
    kQuadDomainPatchIndexed = 6,
    // A compute shader that runs the vertex shader only for its memory
    // exports.
    kMemExportCompute = 8,
    kPointListAsTriangleStrip = 9,
    kRectangleListAsTriangleStrip = 10,
  };

  struct Error {
    bool is_fatal = false;
    std::string message;
  };

  struct VertexBinding {
    struct Attribute {
      ParsedVertexFetchInstruction fetch_instr;
    };

    // Position in the shader's sequence of bindings.
    std::int32_t binding_index = -1;
    // The vertex fetch constant index, 0-95.
    std::uint32_t fetch_constant = 0;
    std::uint32_t stride_words = 0;
    std::vector<Attribute> attributes;
  };

  struct TextureBinding {
    // Shared by all bindings of one fetch constant.
    std::size_t binding_index = 0;
    // 0-31.
    std::uint32_t fetch_constant = 0;
    ParsedTextureFetchInstruction fetch_instr;
  };

  // Constants the shader reads.
  struct ConstantRegisterMap {
    // 256 float constants, constant n in word n / 64, bit n % 64; all set when
    // the shader addresses float constants dynamically.
    std::uint64_t float_bitmap[4] = {};
    std::uint32_t loop_bitmap = 0;
    // 256 boolean constants, constant n in word n / 32, bit n % 32.
    std::uint32_t bool_bitmap[8] = {};
    // 96 vertex fetch constants.
    std::uint32_t vertex_fetch_bitmap[3] = {};
    // Set bits of float_bitmap, or 256.
    std::uint32_t float_count = 0;
    bool float_dynamic_addressing = false;
  };

  // eM0-eM4 masks of one control-flow instruction.
  struct ControlFlowMemExportInfo {
    std::uint8_t eM_potentially_written_before = 0;
    std::uint8_t eM_written = 0;
  };

  class Translation {
   public:
    virtual ~Translation() = default;
    Translation(const Translation&) = delete;
    Translation& operator=(const Translation&) = delete;

    Shader& shader() const { return shader_; }
    std::uint64_t modification() const { return modification_; }
    // Translated without a fatal error.
    bool is_valid() const { return is_valid_; }
    bool is_translated() const { return is_translated_; }
    const std::vector<Error>& errors() const { return errors_; }
    // A DXBC container or SPIR-V words.
    const std::vector<std::uint8_t>& translated_binary() const { return translated_binary_; }
    std::string GetTranslatedBinaryString() const;
    const std::string& host_disassembly() const { return host_disassembly_; }
    void set_host_disassembly(std::string disassembly) {
      host_disassembly_ = std::move(disassembly);
    }

    // Writes the bytecode ("shader_{hash}_{modification}.{prefix}.bin.{stage}")
    // and, when there is one, the host disassembly into `base_path`; nothing
    // for an invalid translation. Returns (bytecode path, text path); empty
    // paths for what was not attempted.
    std::pair<std::filesystem::path, std::filesystem::path> Dump(
        const std::filesystem::path& base_path, const char* path_prefix) const;

   protected:
    Translation(Shader& shader, std::uint64_t modification)
        : shader_(shader), modification_(modification) {}
    // For a backend whose own step after translation (making a host module)
    // failed: the translation stays translated and is not retried.
    void MakeInvalid() { is_valid_ = false; }

   private:
    friend class Shader;
    friend class ShaderTranslator;

    Shader& shader_;
    std::uint64_t modification_;
    bool is_valid_ = false;
    bool is_translated_ = false;
    std::vector<Error> errors_;
    std::vector<std::uint8_t> translated_binary_;
    std::string host_disassembly_;
  };

  // Copies the words; big-endian words are byte-swapped on the way in.
  Shader(xenos::ShaderType shader_type, std::uint64_t ucode_data_hash,
         const std::uint32_t* ucode_dwords, std::size_t ucode_dword_count,
         std::endian ucode_source_endian = std::endian::big);
  virtual ~Shader();
  Shader(const Shader&) = delete;
  Shader& operator=(const Shader&) = delete;

  xenos::ShaderType type() const { return shader_type_; }
  // Tells the backends' shader classes apart without RTTI (parts of the
  // SPIR-V translator build without it); null for a plain Shader.
  virtual const void* type_tag() const { return nullptr; }
  bool is_vertex_shader() const { return shader_type_ == xenos::ShaderType::kVertex; }
  bool is_pixel_shader() const { return shader_type_ == xenos::ShaderType::kPixel; }
  // Host byte order.
  const std::vector<std::uint32_t>& ucode_data() const { return ucode_data_; }
  const std::uint32_t* ucode_dwords() const { return ucode_data_.data(); }
  std::size_t ucode_dword_count() const { return ucode_data_.size(); }
  std::uint64_t ucode_data_hash() const { return ucode_data_hash_; }

  // 0xFFFFFFFF until a persistent shader storage takes the shader.
  std::uint32_t ucode_storage_index() const { return ucode_storage_index_; }
  void set_ucode_storage_index(std::uint32_t index) { ucode_storage_index_ = index; }

  // The existing translation for the key, or a new one (never null).
  Translation* GetOrCreateTranslation(std::uint64_t modification, bool* is_new = nullptr);
  Translation* GetTranslation(std::uint64_t modification) const;
  void DestroyTranslation(std::uint64_t modification);
  const std::unordered_map<std::uint64_t, std::unique_ptr<Translation>>& translations() const {
    return translations_;
  }

  // Writes the microcode ("shader_{hash}.ucode.bin.{frag|vert}") and, once
  // analysed, its disassembly into `base_path` (created when missing).
  // Returns (microcode path, text path; empty before the analysis). Files
  // that cannot be written are skipped.
  std::pair<std::filesystem::path, std::filesystem::path> DumpUcode(
      const std::filesystem::path& base_path) const;

  // Analysis. AnalyzeUcode runs once (later calls return at once) and uses
  // the buffer as scratch. Malformed microcode (instructions past the end,
  // targets outside the control flow, unknown fetch opcodes, out-of-range
  // fetch constants) is logged as an error and skipped; the analysis always
  // completes.
  // Inline: every draw asks, and only the first does the work.
  void AnalyzeUcode(string::StringBuffer& ucode_disasm_buffer) {
    if (!is_ucode_analyzed_) AnalyzeUcodeNow(ucode_disasm_buffer);
  }
  bool is_ucode_analyzed() const { return is_ucode_analyzed_; }

  // The interpolators a pixel shader reads, from SQ_PROGRAM_CNTL and
  // SQ_CONTEXT_MISC; the parameter-generation interpolator (taken out of the
  // mask) is reported through the out value, 0xFFFFFFFF for none.
  std::uint32_t GetInterpolatorInputMask(std::uint32_t sq_program_cntl,
                                         std::uint32_t sq_context_misc,
                                         std::uint32_t& param_gen_interpolator_out) const;

  // Analysis results (zero or empty before the analysis).
  const std::string& ucode_disassembly() const { return ucode_disassembly_; }
  const std::vector<VertexBinding>& vertex_bindings() const { return vertex_bindings_; }
  const std::vector<TextureBinding>& texture_bindings() const { return texture_bindings_; }
  const ConstantRegisterMap& constant_register_map() const { return constant_register_map_; }
  // Control-flow instruction numbers that loops, calls and jumps name.
  const std::set<std::uint32_t>& label_addresses() const { return label_addresses_; }
  // Number of triples of the control-flow section.
  std::uint32_t cf_pair_index_bound() const { return cf_pair_index_bound_; }
  // One more than the highest statically addressed register read or written.
  std::uint32_t register_static_address_bound() const { return register_static_address_bound_; }
  std::uint32_t writes_interpolators() const { return writes_interpolators_; }
  std::uint32_t writes_point_size_edge_flag_kill_vertex() const {
    return writes_point_size_edge_flag_kill_vertex_;
  }
  std::uint32_t writes_color_targets() const { return writes_color_targets_; }
  bool uses_register_dynamic_addressing() const { return uses_register_dynamic_addressing_; }
  bool kills_pixels() const { return kills_pixels_; }
  bool uses_texture_fetch_instruction_results() const {
    return uses_texture_fetch_instruction_results_;
  }
  bool writes_depth() const { return writes_depth_; }
  // One entry per control-flow instruction (two per pair); empty when the
  // shader writes no eM register.
  const std::vector<ControlFlowMemExportInfo>& cf_memexport_info() const {
    return cf_memexport_info_;
  }
  std::uint8_t memexport_eM_written() const { return memexport_eM_written_; }
  std::uint8_t memexport_eM_potentially_written_before_end() const {
    return memexport_eM_potentially_written_before_end_;
  }
  const std::set<std::uint32_t>& memexport_stream_constants() const {
    return memexport_stream_constants_;
  }
  bool is_valid_memexport_used() const { return memexport_eM_written_ != 0; }

 protected:
  // Backends override to create their own translation type.
  virtual Translation* CreateTranslationInstance(std::uint64_t modification);

 private:
  void AnalyzeUcodeNow(string::StringBuffer& ucode_disasm_buffer);
  void GatherExecInformation(const ParsedExecInstruction& instr,
                             ucode::VertexFetchInstruction& previous_full_fetch,
                             std::uint32_t& unique_texture_bindings,
                             string::StringBuffer& ucode_disasm_buffer);
  void GatherVertexFetchInformation(const ucode::VertexFetchInstruction& op,
                                    ucode::VertexFetchInstruction& previous_full_fetch,
                                    string::StringBuffer& ucode_disasm_buffer);
  void GatherTextureFetchInformation(const ucode::TextureFetchInstruction& op,
                                     std::uint32_t triple, std::uint32_t& unique_texture_bindings,
                                     string::StringBuffer& ucode_disasm_buffer);
  void GatherAluInstructionInformation(const ucode::AluInstruction& op, std::uint32_t cf_index,
                                       string::StringBuffer& ucode_disasm_buffer);
  void GatherFetchResultInformation(const InstructionResult& result);
  void GatherOperandInformation(const InstructionOperand& operand);
  void GatherAluResultInformation(const InstructionResult& result, std::uint32_t cf_index);
  void PropagateMemExport();

  xenos::ShaderType shader_type_;
  std::vector<std::uint32_t> ucode_data_;
  std::uint64_t ucode_data_hash_;
  std::uint32_t ucode_storage_index_ = 0xFFFFFFFFu;

  bool is_ucode_analyzed_ = false;
  std::string ucode_disassembly_;
  std::vector<VertexBinding> vertex_bindings_;
  std::vector<TextureBinding> texture_bindings_;
  ConstantRegisterMap constant_register_map_;
  std::set<std::uint32_t> label_addresses_;
  std::uint32_t cf_pair_index_bound_ = 0;
  std::uint32_t register_static_address_bound_ = 0;
  std::uint32_t writes_interpolators_ = 0;
  std::uint32_t writes_point_size_edge_flag_kill_vertex_ = 0;
  std::uint32_t writes_color_targets_ = 0;
  bool uses_register_dynamic_addressing_ = false;
  bool kills_pixels_ = false;
  bool uses_texture_fetch_instruction_results_ = false;
  bool writes_depth_ = false;
  std::vector<ControlFlowMemExportInfo> cf_memexport_info_;
  std::uint8_t memexport_eM_written_ = 0;
  std::uint8_t memexport_eM_potentially_written_before_end_ = 0;
  std::set<std::uint32_t> memexport_stream_constants_;

  std::unordered_map<std::uint64_t, std::unique_ptr<Translation>> translations_;
  // The translation returned last, which consecutive draws ask for again;
  // null once it is destroyed.
  std::uint64_t last_translation_modification_ = 0;
  Translation* last_translation_ = nullptr;
};

}  // namespace qel::graphics
