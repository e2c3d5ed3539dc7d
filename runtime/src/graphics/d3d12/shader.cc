/*
 * Builds the Direct3D 12 form of a guest shader and, for debugging, turns a finished translation
 * back into text. The shader passes its microcode to the DXBC base class and supplies the
 * translation type created for each modification. Disassembly reads the translated binary and runs
 * up to two independent passes, DXBC first and then DXIL, into one string that replaces the stored
 * host disassembly at the end.
 */
#include "graphics/d3d12/shader.h"

#include <cstring>
#include <string>
#include <utility>

#include "qel/core/logging.h"
#include "qel/ui/d3d12/d3d12_provider.h"

namespace qel::graphics::d3d12 {

namespace {

// Instruction numbers and byte offsets in the DXBC text.
constexpr UINT kDisassembleFlags = 0x24;

}  // namespace

D3D12Shader::D3D12Shader(xenos::ShaderType shader_type, std::uint64_t ucode_data_hash,
                         const std::uint32_t* ucode_dwords, std::size_t ucode_dword_count,
                         std::endian ucode_source_endian)
    : DxbcShader(shader_type, ucode_data_hash, ucode_dwords, ucode_dword_count,
                 ucode_source_endian) {}

D3D12Shader::~D3D12Shader() = default;

// Base-class code that asks for a translation gets the D3D12 type through this override, with its
// disassembly method and published flag.
Shader::Translation* D3D12Shader::CreateTranslationInstance(std::uint64_t modification) {
  return new D3D12Translation(*this, modification);
}

// Reads translated_binary(), so translation has to come first. The two passes don't depend on each
// other: a DXBC failure still lets the DXIL pass run.
void D3D12Shader::D3D12Translation::DisassembleDxbcAndDxil(
    const ui::d3d12::D3D12Provider& provider, bool disassemble_dxbc,
    IDxbcConverter* dxbc_converter, IDxcUtils* dxc_utils, IDxcCompiler* dxc_compiler) {
  const std::uint64_t hash = shader().ucode_data_hash();
  const std::vector<std::uint8_t>& binary = translated_binary();
  std::string disassembly;
  bool nothing_appended = true;

  if (disassemble_dxbc) {
    bool dxbc_done = false;
    PFN_D3D_DISASSEMBLE disassemble = provider.GetD3DDisassembleFunction();
    ID3DBlob* blob = nullptr;
    if (disassemble && SUCCEEDED(disassemble(binary.data(), binary.size(), kDisassembleFlags,
                                             nullptr, &blob)) &&
        blob) {
      const char* text = static_cast<const char*>(blob->GetBufferPointer());
      // The length is bounded by the blob size and stops at the first NUL, so a terminator counted
      // in the blob doesn't end up inside the string.
      if (text) disassembly.append(text, strnlen(text, blob->GetBufferSize()));
      blob->Release();
      nothing_appended = false;
      dxbc_done = true;
    }
    if (!dxbc_done) {
      QEL_LOG_ERROR(log::gpu(), "Failed to disassemble DXBC shader {:016X}", hash);
    }
  }

  if (dxbc_converter && dxc_utils && dxc_compiler) {
    // The lambda lets each failure leave the DXIL pass early while the text gathered so far still
    // reaches set_host_disassembly below.
    [&] {
      void* dxil = nullptr;
      UINT32 dxil_size = 0;
      if (FAILED(dxbc_converter->Convert(binary.data(), UINT32(binary.size()), nullptr, &dxil,
                                         &dxil_size, nullptr)) ||
          !dxil) {
        QEL_LOG_ERROR(log::gpu(), "Failed to convert shader {:016X} to DXIL", hash);
        return;
      }
      IDxcBlobEncoding* dxil_blob = nullptr;
      if (FAILED(dxc_utils->CreateBlobFromPinned(dxil, dxil_size, 0, &dxil_blob)) ||
          !dxil_blob) {
        QEL_LOG_ERROR(log::gpu(), "Failed to create a blob with DXIL shader {:016X}", hash);
        FreeDxcMemory(dxil);
        return;
      }
      IDxcBlobEncoding* dxil_disassembly = nullptr;
      const HRESULT disassembled = dxc_compiler->Disassemble(dxil_blob, &dxil_disassembly);
      // The blob is pinned, meaning it refers to the converter's memory without copying it, so it
      // is released before that memory is freed. Both go before the result is checked, which
      // covers success and failure alike.
      dxil_blob->Release();
      FreeDxcMemory(dxil);
      if (FAILED(disassembled) || !dxil_disassembly) {
        QEL_LOG_ERROR(log::gpu(), "Failed to disassemble DXIL shader {:016X}", hash);
        return;
      }
      IDxcBlobUtf8* utf8 = nullptr;
      const HRESULT converted = dxc_utils->GetBlobAsUtf8(dxil_disassembly, &utf8);
      dxil_disassembly->Release();
      if (FAILED(converted) || !utf8) {
        QEL_LOG_ERROR(log::gpu(), "Failed to get DXIL shader {:016X} disassembly as UTF-8",
                      hash);
        return;
      }
      // The separator is added only after DXBC text, so a DXIL-only result doesn't start with
      // blank lines.
      if (!nothing_appended) disassembly.append("\n\n");
      if (const char* text = utf8->GetStringPointer()) {
        disassembly.append(text, utf8->GetStringLength());
      }
      utf8->Release();
    }();
  }

  // Runs even when both passes failed or were skipped; the stored text is then empty.
  set_host_disassembly(std::move(disassembly));
}

}  // namespace qel::graphics::d3d12
