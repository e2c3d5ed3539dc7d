#pragma once

// The Direct3D 12 backend's guest shader: the DXBC shader with the
// identifiers of its texture and sampler binding layouts, which the
// pipeline cache fills in once (from whichever translation gets there
// first) and the binding code compares to skip rewriting descriptors; and
// translations that carry a text disassembly of their DXBC (and of its
// DXIL conversion) for debugging.
//
// Owned by the PipelineCache. Translations of different modifications may
// run on several threads; the set-up flag gives the identifiers one writer.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "graphics/dxbc/shader.h"
#include "graphics/d3d12/dxc_api.h"

namespace qel::ui::d3d12 {
class D3D12Provider;
}  // namespace qel::ui::d3d12

namespace qel::graphics::d3d12 {

class D3D12Shader : public DxbcShader {
 public:
  class D3D12Translation : public DxbcTranslation {
   public:
    D3D12Translation(D3D12Shader& shader, std::uint64_t modification)
        : DxbcTranslation(shader, modification) {}
    ~D3D12Translation() override = default;

    // Replaces the host disassembly with the DXBC text (when asked for and
    // the provider has the disassembler) and the DXIL text (when all three
    // objects are given), a blank line between them. Failures are logged
    // and leave their part out.
    void DisassembleDxbcAndDxil(const ui::d3d12::D3D12Provider& provider, bool disassemble_dxbc,
                                IDxbcConverter* dxbc_converter, IDxcUtils* dxc_utils,
                                IDxcCompiler* dxc_compiler);

    // Raised (release order) by the pipeline cache once the translation and
    // everything done after it (binding layouts, disassembly) is complete:
    // a thread that sees it (acquire order) may use all of it without the
    // translation lock; one that does not must take the lock to look.
    bool is_translation_published() const {
      return translation_published_.load(std::memory_order_acquire);
    }
    void PublishTranslation() { translation_published_.store(true, std::memory_order_release); }

   private:
    std::atomic<bool> translation_published_{false};
  };

  D3D12Shader(xenos::ShaderType shader_type, std::uint64_t ucode_data_hash,
              const std::uint32_t* ucode_dwords, std::size_t ucode_dword_count,
              std::endian ucode_source_endian = std::endian::big);
  ~D3D12Shader() override;

  // True for the first caller only: it fills in the two identifiers.
  bool SetBindingLayoutUserUIDsFromFirstCaller() {
    return !binding_layout_user_uids_set_up_.exchange(1, std::memory_order_acq_rel);
  }
  void SetTextureBindingLayoutUserUID(std::size_t uid) { texture_binding_layout_user_uid_ = uid; }
  void SetSamplerBindingLayoutUserUID(std::size_t uid) { sampler_binding_layout_user_uid_ = uid; }
  std::size_t GetTextureBindingLayoutUserUID() const { return texture_binding_layout_user_uid_; }
  std::size_t GetSamplerBindingLayoutUserUID() const { return sampler_binding_layout_user_uid_; }

 protected:
  Translation* CreateTranslationInstance(std::uint64_t modification) override;

 private:
  std::atomic<std::uint32_t> binding_layout_user_uids_set_up_{0};
  std::size_t texture_binding_layout_user_uid_ = 0;
  std::size_t sampler_binding_layout_user_uid_ = 0;
};

}  // namespace qel::graphics::d3d12
