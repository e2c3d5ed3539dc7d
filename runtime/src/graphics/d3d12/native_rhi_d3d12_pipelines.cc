// The Direct3D 12 native device's binding layouts (root signatures, with
// root constants that do not fit moved into root constant buffers), shaders
// compiled from HLSL with an on-disk bytecode cache, and graphics pipelines.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "graphics/d3d12/native_rhi_d3d12_device.h"
#include "graphics/d3d12/native_rhi_d3d12_internal.h"
#include "qel/core/clock.h"
#include "qel/core/logging.h"
#include "qel/core/process.h"
#include "qel/graphics/dxbc_checksum.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/ui/d3d12/d3d12_layer.h"
#include "qel/ui/d3d12/d3d12_util.h"

namespace qel::graphics::d3d12 {

namespace {

// Turns the portable descriptions of binding layouts, shaders and pipelines into Direct3D 12
// objects. A layout becomes a root signature plus a record of what each parameter was built as; a
// shader is taken from the disk cache or compiled and then stored there; a pipeline joins a layout
// with two shaders, so those must exist first. The device tracks the results in containers guarded
// by mutex_, which is taken only after the slow creation work. Destroying a shader frees it at
// once, whereas a pipeline's state object waits for the current submission.
constexpr std::size_t kMaxShaderDefines = 8;

// FNV-1a, 64 bits, two lanes from different bases over the same bytes.
struct ShaderCacheKey {
  std::uint64_t first = 0x5A13D84ECE320FB4ull;
  std::uint64_t second = 0xE7E65698F719B945ull;

  // The text and its terminating zero.
  void AddText(const char* text) {
    // A null text is hashed like an empty one, so it still adds its single zero byte.
    const char* bytes = text ? text : "";
    // The zero keeps neighbouring texts apart: "ab" then "c" feeds a, b, 0, c, 0, while "a" then
    // "bc" feeds a, 0, b, c, 0.
    const std::size_t length = std::strlen(bytes) + 1;
    for (std::size_t i = 0; i < length; ++i) {
      const auto byte = static_cast<std::uint8_t>(bytes[i]);
      first = (first ^ byte) * 0x100000001B3ull;
      second = (second ^ byte) * 0x100000001B3ull;
    }
  }
};

// The cache's files are written by other processes and by earlier runs:
// take one only when it is a whole container whose checksum holds.
bool IsUsableCachedBytecode(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kHeaderSize = 32;
  // The size test must come first: the reads below reach up to byte 28 of the data.
  if (size < kHeaderSize || std::memcmp(data, "DXBC", 4) != 0) return false;
  std::uint32_t total_size;
  // Copied rather than read through a cast pointer, as the data carries no alignment promise for a
  // 32-bit read.
  std::memcpy(&total_size, data + 24, sizeof(total_size));
  // An exact match is required, so a file cut short and one with extra bytes at its end are both
  // refused.
  if (total_size != size) return false;
  std::uint32_t checksum[4];
  CalculateDXBCChecksum(data, size, checksum);
  return std::memcmp(checksum, data + 4, sizeof(checksum)) == 0;
}

// Returns a blob whose reference belongs to the caller, or null for a file that is absent,
// unreadable or not a valid container. CreateShader treats null as a cache miss and compiles.
ID3DBlob* LoadCachedBytecode(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return nullptr;
  // The stream was opened at its end, so the position is the file size. A failed query gives -1,
  // which the signed comparison below also rejects.
  const std::streamoff size = file.tellg();
  if (size < 8) return nullptr;
  ID3DBlob* blob = nullptr;
  if (FAILED(ui::d3d12::layer::D3DCreateBlob(static_cast<SIZE_T>(size), &blob))) return nullptr;
  // Back to the start, since opening at the end left nothing to read.
  file.seekg(0);
  auto* data = static_cast<std::uint8_t*>(blob->GetBufferPointer());
  if (!file.read(reinterpret_cast<char*>(data), size) ||
      !IsUsableCachedBytecode(data, static_cast<std::size_t>(size))) {
    blob->Release();
    return nullptr;
  }
  return blob;
}

// Through a temporary file of this process renamed into place, so that a
// reader (possibly another process) sees no file or a whole one. Failures
// are not reported: the shader is good without its cache file.
void StoreCachedBytecode(const std::filesystem::path& folder, const std::filesystem::path& path,
                         ID3DBlob* blob) {
  // The error code overloads keep the filesystem calls from throwing on failure. If the folder
  // cannot be made, the write below fails and the function ends without a cache file.
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::filesystem::path temporary = path;
  // The process id keeps two processes that compile the same shader from writing into one
  // temporary file.
  temporary += ".tmp" + std::to_string(platform::GetCurrentProcessId());
  bool written;
  {
    // The inner scope closes the file before the rename, because Windows does not normally rename
    // a file that is still open for writing.
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file.write(static_cast<const char*>(blob->GetBufferPointer()),
               static_cast<std::streamsize>(blob->GetBufferSize()));
    written = static_cast<bool>(file);
  }
  if (written) {
    // Replaces a file already at that path. That is harmless, as the name is derived from
    // everything CreateShader hashes.
    std::filesystem::rename(temporary, path, error);
    if (!error) return;
  }
  // Only a file of ours: a folder of that name belongs to someone else.
  if (!std::filesystem::is_directory(temporary, error)) std::filesystem::remove(temporary, error);
}

// Compiler messages usually end in a newline and a zero; both are cut so that the log line ends
// cleanly. A blob of nothing else gives an empty string.
std::string BlobText(ID3DBlob* blob) {
  std::string_view text(static_cast<const char*>(blob->GetBufferPointer()), blob->GetBufferSize());
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n')) text.remove_suffix(1);
  return std::string(text);
}

// Any factor not listed becomes ONE, so a new factor in the portable interface needs its own case
// here.
D3D12_BLEND ToD3D12Blend(std::uint32_t factor) {
  switch (factor) {
    case nrhi::GraphicsPipelineDesc::kBlendZero:
      return D3D12_BLEND_ZERO;
    case nrhi::GraphicsPipelineDesc::kBlendSrcAlpha:
      return D3D12_BLEND_SRC_ALPHA;
    case nrhi::GraphicsPipelineDesc::kBlendInvSrcAlpha:
      return D3D12_BLEND_INV_SRC_ALPHA;
    default:
      return D3D12_BLEND_ONE;
  }
}

D3D12_BLEND_OP ToD3D12BlendOp(std::uint32_t operation) {
  return operation == nrhi::GraphicsPipelineDesc::kBlendOpMin ? D3D12_BLEND_OP_MIN
                                                               : D3D12_BLEND_OP_ADD;
}

}  // namespace

// ---------------------------------------------------------------------------
// Binding layouts.

nrhi::BindingLayout* NrDeviceD3D12::CreateBindingLayout(const nrhi::BindingLayoutDesc& desc) {
  // Counts above the fixed array sizes are cut, so the surplus parameters or samplers are not part
  // of the root signature.
  const std::uint32_t parameter_count = std::min(desc.param_count, kMaxParams);
  const std::uint32_t sampler_count = std::min(desc.sampler_count, nrhi::BindingLayoutDesc::kMaxSamplers);
  auto layout = std::make_unique<NrBindingLayoutD3D12>();
  layout->parameter_count_ = parameter_count;

  // vkd3d places root constants in Vulkan push constants and builds an
  // invalid pipeline layout when they do not fit: constants past the room
  // move, parameter by parameter in order, into root constant buffers at the
  // same registers, which HLSL cannot tell apart.
  const std::uint32_t room = ui::d3d12::layer::GetRootConstantRoom(device_);
  // Summed in 64 bits, so that several large 32-bit counts cannot wrap round to a total that seems
  // to fit.
  std::uint64_t constant_values = 0;
  for (std::uint32_t i = 0; i < parameter_count; ++i) {
    if (desc.params[i].kind == nrhi::BindingParamDesc::kKindConstants) {
      constant_values += desc.params[i].count;
    }
  }
  bool in_buffer[kMaxParams] = {};
  // A room of 0 means no limit here. With a room of 32 and constants of 16, 8 and 20 values, the
  // total is 44; moving the first leaves 28, which fits, so the other two remain root constants.
  for (std::uint32_t i = 0; room && i < parameter_count && constant_values > room; ++i) {
    if (desc.params[i].kind != nrhi::BindingParamDesc::kKindConstants) continue;
    in_buffer[i] = true;
    constant_values -= desc.params[i].count;
  }

  // The descriptor table parameters point into ranges, so both arrays have to stay alive until the
  // root signature has been created.
  D3D12_ROOT_PARAMETER parameters[kMaxParams] = {};
  D3D12_DESCRIPTOR_RANGE ranges[kMaxParams] = {};
  // Parameter i of the description becomes root parameter i, moved constants included, so callers
  // can keep using their own indices.
  for (std::uint32_t i = 0; i < parameter_count; ++i) {
    const nrhi::BindingParamDesc& param = desc.params[i];
    D3D12_ROOT_PARAMETER& root = parameters[i];
    internal::NativeRhiRootParameter& built = layout->parameters_[i];
    switch (param.visibility) {
      case nrhi::BindingParamDesc::kVisibilityVertex:
        root.ShaderVisibility = D3D12_SHADER_VISIBILITY_VERTEX;
        break;
      case nrhi::BindingParamDesc::kVisibilityPixel:
        root.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
        break;
      default:
        root.ShaderVisibility = D3D12_SHADER_VISIBILITY_ALL;
        break;
    }
    built.shader_register = param.shader_register;
    built.count = param.count;
    switch (param.kind) {
      case nrhi::BindingParamDesc::kKindConstants:
        if (in_buffer[i]) {
          root.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
          root.Descriptor.ShaderRegister = param.shader_register;
          root.Descriptor.RegisterSpace = 0;
          // Recorded as a constant buffer although the description says constants; the flag on the
          // next line tells it from a buffer that the caller asked for.
          built.kind = nrhi::BindingParamDesc::kKindConstantBuffer;
          built.constants_in_buffer = true;
          // A root constant buffer holds only an address, not values, so the layout keeps its own
          // copy of the constants, one zeroed 32-bit value for each.
          layout->constant_copies_[i].assign(param.count, 0);
        } else {
          root.ParameterType = D3D12_ROOT_PARAMETER_TYPE_32BIT_CONSTANTS;
          root.Constants.ShaderRegister = param.shader_register;
          root.Constants.RegisterSpace = 0;
          root.Constants.Num32BitValues = param.count;
          built.kind = nrhi::BindingParamDesc::kKindConstants;
        }
        break;
      case nrhi::BindingParamDesc::kKindConstantBuffer:
        root.ParameterType = D3D12_ROOT_PARAMETER_TYPE_CBV;
        root.Descriptor.ShaderRegister = param.shader_register;
        root.Descriptor.RegisterSpace = 0;
        built.kind = param.kind;
        break;
      case nrhi::BindingParamDesc::kKindShaderResourceBuffer:
        root.ParameterType = D3D12_ROOT_PARAMETER_TYPE_SRV;
        root.Descriptor.ShaderRegister = param.shader_register;
        root.Descriptor.RegisterSpace = 0;
        built.kind = param.kind;
        break;
      // Every remaining kind is built as a table with a single range of shader resource views,
      // starting at the given register.
      default:
        ranges[i].RangeType = D3D12_DESCRIPTOR_RANGE_TYPE_SRV;
        ranges[i].NumDescriptors = param.count;
        ranges[i].BaseShaderRegister = param.shader_register;
        ranges[i].RegisterSpace = 0;
        ranges[i].OffsetInDescriptorsFromTableStart = 0;
        root.ParameterType = D3D12_ROOT_PARAMETER_TYPE_DESCRIPTOR_TABLE;
        root.DescriptorTable.NumDescriptorRanges = 1;
        root.DescriptorTable.pDescriptorRanges = &ranges[i];
        built.kind = nrhi::BindingParamDesc::kKindTextureTable;
        break;
    }
  }

  D3D12_STATIC_SAMPLER_DESC samplers[nrhi::BindingLayoutDesc::kMaxSamplers] = {};
  for (std::uint32_t i = 0; i < sampler_count; ++i) {
    const nrhi::StaticSamplerDesc& sampler = desc.samplers[i];
    D3D12_STATIC_SAMPLER_DESC& out = samplers[i];
    switch (sampler.filter) {
      case nrhi::StaticSamplerDesc::kFilterLinear:
        out.Filter = D3D12_FILTER_MIN_MAG_MIP_LINEAR;
        break;
      case nrhi::StaticSamplerDesc::kFilterAnisotropic:
        out.Filter = D3D12_FILTER_ANISOTROPIC;
        break;
      default:
        out.Filter = D3D12_FILTER_MIN_MAG_MIP_POINT;
        break;
    }
    // One mode serves all three axes, and anything other than wrap becomes clamp.
    const D3D12_TEXTURE_ADDRESS_MODE address = sampler.address_mode == nrhi::StaticSamplerDesc::kAddressWrap
                                                   ? D3D12_TEXTURE_ADDRESS_MODE_WRAP
                                                   : D3D12_TEXTURE_ADDRESS_MODE_CLAMP;
    out.AddressU = address;
    out.AddressV = address;
    out.AddressW = address;
    out.MipLODBias = 0.0f;
    // Anisotropic filtering takes 1 to 16 (0 would be refused by the
    // driver below); the other filters ignore it.
    out.MaxAnisotropy = out.Filter == D3D12_FILTER_ANISOTROPIC
                            ? std::clamp<std::uint32_t>(sampler.max_anisotropy, 1, 16)
                            : sampler.max_anisotropy;
    // Not a comparison sampler: the function is never used.
    out.ComparisonFunc = D3D12_COMPARISON_FUNC_NEVER;
    out.BorderColor = D3D12_STATIC_BORDER_COLOR_TRANSPARENT_BLACK;
    out.MinLOD = 0.0f;
    // No upper limit on the mip level: the texture's own mip count decides.
    out.MaxLOD = std::numeric_limits<float>::max();
    out.ShaderRegister = sampler.shader_register;
    out.RegisterSpace = 0;
    // Static samplers are visible to the pixel shader only; a vertex shader that declares one
    // would not match this root signature.
    out.ShaderVisibility = D3D12_SHADER_VISIBILITY_PIXEL;
  }

  D3D12_ROOT_SIGNATURE_DESC root_desc = {};
  root_desc.NumParameters = parameter_count;
  // An empty list is passed as a null pointer with a count of 0.
  root_desc.pParameters = parameter_count ? parameters : nullptr;
  root_desc.NumStaticSamplers = sampler_count;
  root_desc.pStaticSamplers = sampler_count ? samplers : nullptr;
  // The flags pass through unchanged, so they must already have the Direct3D 12 values. A layout
  // meant for pipelines with input elements needs the flag that allows an input layout.
  root_desc.Flags = static_cast<D3D12_ROOT_SIGNATURE_FLAGS>(desc.flags);
  layout->root_signature_ = ui::d3d12::util::CreateRootSignature(provider_, root_desc);
  if (!layout->root_signature_) {
    QEL_LOG_ERROR(log::core(), "nrhi-d3d12: root signature creation failed");
    return nullptr;
  }
  // Fetched before the move below empties the unique pointer. The device owns the layout from then
  // on, and the caller only borrows it.
  nrhi::BindingLayout* made = layout.get();
  std::lock_guard lock(mutex_);
  layouts_.push_back(std::move(layout));
  return made;
}

// ---------------------------------------------------------------------------
// Shaders and the bytecode cache.

nrhi::Shader* NrDeviceD3D12::CreateShader(const nrhi::ShaderDesc& desc) {
  // Every stage other than vertex is compiled as a pixel shader.
  const char* profile = desc.stage == nrhi::ShaderDesc::kStageVertex ? "vs_5_0" : "ps_5_0";
  const char* name = desc.name ? desc.name : "?";
  const char* entry_point = desc.entry_point ? desc.entry_point : "";

  // The extra element stays zeroed, because D3DCompile finds the end of the macro list by a null
  // name.
  D3D_SHADER_MACRO defines[kMaxShaderDefines + 1] = {};
  bool has_defines = false;
  if (desc.defines && desc.defines[0].name) {
    has_defines = true;
    std::size_t count = 0;
    for (; count < kMaxShaderDefines && desc.defines[count].name; ++count) {
      defines[count].Name = desc.defines[count].name;
      defines[count].Definition = desc.defines[count].value;
    }
  }

  std::filesystem::path folder;
  std::filesystem::path cache_path;
  // With no cache directory set, cache_path stays empty, and that also turns off the store after
  // the compile.
  if (const char* directory = nrhi::GetShaderBytecodeCacheDirectory(); directory && *directory) {
    // The key covers profile, entry point, defines and source, so a change in one of them selects
    // another file. The shader's name is left out: equal shaders under different names share one
    // file. An input added to the compile call must be added here too, or old bytecode would be
    // reused.
    ShaderCacheKey key;
    key.AddText(profile);
    key.AddText(entry_point);
    for (const nrhi::ShaderDefine* define = desc.defines; define && define->name; ++define) {
      key.AddText(define->name);
      key.AddText(define->value);
    }
    key.AddText(desc.hlsl_source);
    char file_name[48];
    // Two zero-padded numbers of 16 digits, the 5 characters of the extension and the final zero
    // make 38 bytes, within the 48 of the buffer.
    std::snprintf(file_name, sizeof(file_name), "%016llx%016llx.dxbc",
                  static_cast<unsigned long long>(key.first),
                  static_cast<unsigned long long>(key.second));
    folder = std::filesystem::path(directory);
    cache_path = folder / file_name;
    if (ID3DBlob* cached = LoadCachedBytecode(cache_path)) return TrackShader(cached);
  }

  const char* source = desc.hlsl_source ? desc.hlsl_source : "";
  const std::uint64_t start = chrono::Clock::QueryHostTickCount();
  ID3DBlob* code = nullptr;
  ID3DBlob* errors = nullptr;
  const HRESULT result = ui::d3d12::layer::D3DCompile(
      source, std::strlen(source), desc.name ? desc.name : "nrhi_shader",
      has_defines ? defines : nullptr, nullptr, entry_point, profile, 0, 0, &code, &errors);
  // A success code without a blob is treated as a failure too, since there would be nothing to
  // wrap.
  if (FAILED(result) || !code) {
    QEL_LOG_ERROR(log::core(), "nrhi-d3d12: shader compile failed ({} {}): {}", name, entry_point,
                  errors ? BlobText(errors) : std::string("no error blob"));
    if (errors) errors->Release();
    if (code) code->Release();
    return nullptr;
  }
  // A successful compile can still return messages such as warnings; they are released without
  // being logged.
  if (errors) errors->Release();
  // Multiplying before dividing keeps the milliseconds: 25,000 ticks at 10,000,000 per second give
  // 2 ms, where dividing first would give 0.
  const std::uint64_t elapsed_ms =
      (chrono::Clock::QueryHostTickCount() - start) * 1000 / chrono::Clock::QueryHostTickFrequency();
  if (!cache_path.empty()) StoreCachedBytecode(folder, cache_path, code);
  QEL_LOG_INFO(log::core(), "nrhi-d3d12: compiled {} {} in {} ms{}", name, entry_point, elapsed_ms,
               cache_path.empty() ? "" : " (cached to disk)");
  return TrackShader(code);
}

// Both callers hand over the blob's reference and do not release it themselves, so the shader
// object is its holder from here on.
nrhi::Shader* NrDeviceD3D12::TrackShader(ID3DBlob* code) {
  auto* shader = new NrShaderD3D12(code);
  std::lock_guard lock(mutex_);
  live_shaders_.insert(shader);
  return shader;
}

// Pipelines made from the shader stay usable: creation reads the bytecode, and the pipeline object
// is given only the finished state. Null is accepted and ignored.
void NrDeviceD3D12::DestroyShader(nrhi::Shader* shader) {
  if (!shader) return;
  auto* ours = static_cast<NrShaderD3D12*>(shader);
  {
    std::lock_guard lock(mutex_);
    live_shaders_.erase(ours);
  }
  // The GPU never reads the bytecode: it goes at once.
  delete ours;
}

// ---------------------------------------------------------------------------
// Pipelines.

nrhi::Pipeline* NrDeviceD3D12::CreateGraphicsPipeline(const nrhi::GraphicsPipelineDesc& desc) {
  if (!desc.binding_layout || !desc.vertex_shader || !desc.pixel_shader) return nullptr;
  auto* layout = static_cast<NrBindingLayoutD3D12*>(desc.binding_layout);
  auto* vertex_shader = static_cast<NrShaderD3D12*>(desc.vertex_shader);
  auto* pixel_shader = static_cast<NrShaderD3D12*>(desc.pixel_shader);

  D3D12_GRAPHICS_PIPELINE_STATE_DESC state = {};
  state.pRootSignature = layout->root_signature_;
  state.VS.pShaderBytecode = vertex_shader->blob_->GetBufferPointer();
  state.VS.BytecodeLength = vertex_shader->blob_->GetBufferSize();
  state.PS.pShaderBytecode = pixel_shader->blob_->GetBufferPointer();
  state.PS.BytecodeLength = pixel_shader->blob_->GetBufferSize();

  D3D12_RENDER_TARGET_BLEND_DESC& blend = state.BlendState.RenderTarget[0];
  blend.BlendEnable = desc.blend_enable ? TRUE : FALSE;
  blend.LogicOpEnable = FALSE;
  blend.SrcBlend = ToD3D12Blend(desc.src_color_blend);
  blend.DestBlend = ToD3D12Blend(desc.dst_color_blend);
  blend.BlendOp = ToD3D12BlendOp(desc.color_blend_op);
  blend.SrcBlendAlpha = ToD3D12Blend(desc.src_alpha_blend);
  blend.DestBlendAlpha = ToD3D12Blend(desc.dst_alpha_blend);
  blend.BlendOpAlpha = ToD3D12BlendOp(desc.alpha_blend_op);
  blend.LogicOp = D3D12_LOGIC_OP_NOOP;
  // Only the low four bits are meaningful, one each for red, green, blue and alpha; higher bits
  // are dropped.
  blend.RenderTargetWriteMask = desc.color_write_mask & 0xF;
  state.BlendState.AlphaToCoverageEnable = FALSE;
  // With independent blending off, the settings of target 0 are the ones that count, so only that
  // entry is filled in.
  state.BlendState.IndependentBlendEnable = FALSE;
  state.SampleMask = 0xFFFFFFFFu;

  state.RasterizerState.FillMode = D3D12_FILL_MODE_SOLID;
  switch (desc.cull_mode) {
    case nrhi::GraphicsPipelineDesc::kCullFront:
      state.RasterizerState.CullMode = D3D12_CULL_MODE_FRONT;
      break;
    case nrhi::GraphicsPipelineDesc::kCullBack:
      state.RasterizerState.CullMode = D3D12_CULL_MODE_BACK;
      break;
    default:
      state.RasterizerState.CullMode = D3D12_CULL_MODE_NONE;
      break;
  }
  // Triangles wound clockwise are front faces, which decides what the two cull modes above remove.
  state.RasterizerState.FrontCounterClockwise = FALSE;
  state.RasterizerState.DepthClipEnable = desc.depth_clip ? TRUE : FALSE;

  state.DepthStencilState.DepthEnable = desc.depth_test ? TRUE : FALSE;
  state.DepthStencilState.DepthWriteMask =
      desc.depth_write ? D3D12_DEPTH_WRITE_MASK_ALL : D3D12_DEPTH_WRITE_MASK_ZERO;
  switch (desc.depth_compare) {
    case nrhi::GraphicsPipelineDesc::kCompareLess:
      state.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_LESS;
      break;
    case nrhi::GraphicsPipelineDesc::kCompareLessEqual:
      state.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_LESS_EQUAL;
      break;
    // An unlisted comparison passes every fragment.
    default:
      state.DepthStencilState.DepthFunc = D3D12_COMPARISON_FUNC_ALWAYS;
      break;
  }
  // Callers keep depth targets in the depth-write state. A translation
  // layer may begin the pass of a pipeline that tests depth without writing
  // it in a read-only depth layout, which that state does not give; moving
  // the target to depth-read for such draws would not do either, as the
  // pass still stores the attachment, a write that no barrier out of
  // depth-read orders. A stencil test that may write but keeps every value
  // (and D32 has no stencil) keeps the pass in the writable layout and
  // changes nothing drawn.
  const bool stencil_no_op =
      desc.depth_test && !desc.depth_write && desc.depth_format != nrhi::Format::NONE;
  state.DepthStencilState.StencilEnable = stencil_no_op ? TRUE : FALSE;
  if (stencil_no_op) {
    state.DepthStencilState.StencilReadMask = 0xFF;
    // The mask has to be nonzero for the stencil test to count as one that may write; the KEEP
    // operations below are what leaves the values unchanged.
    state.DepthStencilState.StencilWriteMask = 0xFF;
    for (D3D12_DEPTH_STENCILOP_DESC* face :
         {&state.DepthStencilState.FrontFace, &state.DepthStencilState.BackFace}) {
      face->StencilFailOp = D3D12_STENCIL_OP_KEEP;
      face->StencilDepthFailOp = D3D12_STENCIL_OP_KEEP;
      face->StencilPassOp = D3D12_STENCIL_OP_KEEP;
      face->StencilFunc = D3D12_COMPARISON_FUNC_ALWAYS;
    }
  }

  D3D12_INPUT_ELEMENT_DESC elements[nrhi::GraphicsPipelineDesc::kMaxInputElements] = {};
  // Without elements the input layout stays empty, which suits a vertex shader that derives its
  // vertices from the vertex index.
  if (desc.input_elements && desc.input_element_count >= 1 &&
      desc.input_element_count <= nrhi::GraphicsPipelineDesc::kMaxInputElements) {
    for (std::uint32_t i = 0; i < desc.input_element_count; ++i) {
      const nrhi::InputElementDesc& element = desc.input_elements[i];
      // The driver compares the names without checking them.
      if (!element.semantic_name) {
        QEL_LOG_ERROR(log::core(),
                      "nrhi-d3d12: graphics pipeline creation failed (input element {} has no "
                      "semantic name)",
                      i);
        return nullptr;
      }
      // Only the pointer is stored, so the caller's strings must stay valid until the pipeline has
      // been created.
      elements[i].SemanticName = element.semantic_name;
      elements[i].SemanticIndex = element.semantic_index;
      elements[i].Format = ToDxgiFormat(element.format);
      // All elements come from vertex buffer slot 0 and advance per vertex, so attributes have to
      // be interleaved in one buffer.
      elements[i].InputSlot = 0;
      elements[i].AlignedByteOffset = element.offset;
      elements[i].InputSlotClass = D3D12_INPUT_CLASSIFICATION_PER_VERTEX_DATA;
      elements[i].InstanceDataStepRate = 0;
    }
    state.InputLayout.pInputElementDescs = elements;
    state.InputLayout.NumElements = desc.input_element_count;
  }
  state.IBStripCutValue = D3D12_INDEX_BUFFER_STRIP_CUT_VALUE_DISABLED;
  state.PrimitiveTopologyType = D3D12_PRIMITIVE_TOPOLOGY_TYPE_TRIANGLE;
  // A color format of NONE leaves the target count at 0, giving a pipeline that writes depth at
  // most.
  if (desc.color_format != nrhi::Format::NONE) {
    state.NumRenderTargets = 1;
    state.RTVFormats[0] = ToDxgiFormat(desc.color_format);
  }
  state.DSVFormat = ToDxgiFormat(desc.depth_format);
  state.SampleDesc.Count = desc.sample_count;
  state.SampleDesc.Quality = 0;

  ID3D12PipelineState* pipeline_state = nullptr;
  if (FAILED(device_->CreateGraphicsPipelineState(&state, __uuidof(ID3D12PipelineState),
                                                  reinterpret_cast<void**>(&pipeline_state)))) {
    QEL_LOG_ERROR(log::core(), "nrhi-d3d12: graphics pipeline creation failed");
    return nullptr;
  }
  // The stencil choice is passed to the wrapper along with the state object, whose reference it
  // holds until DestroyPipeline.
  auto* pipeline = new NrPipelineD3D12(pipeline_state, stencil_no_op);
  std::lock_guard lock(mutex_);
  live_pipelines_.insert(pipeline);
  return pipeline;
}

// Recorded or running command lists may still use the state object, so its reference moves to the
// deferred releases under the current submission, and BeginFrame drains that queue as submissions
// complete. Only the wrapper is freed now, and the caller's pointer is invalid afterwards.
void NrDeviceD3D12::DestroyPipeline(nrhi::Pipeline* pipeline) {
  if (!pipeline) return;
  auto* ours = static_cast<NrPipelineD3D12*>(pipeline);
  {
    std::lock_guard lock(mutex_);
    live_pipelines_.erase(ours);
    deferred_releases_.push_back({nullptr, ours->state_, GetCurrentSubmission()});
  }
  delete ours;
}

namespace internal {

// Fills as many entries as the layout has parameters and returns that number; entries past it are
// left untouched. A null layout returns 0 and writes nothing.
std::uint32_t GetNativeRhiRootParameters(nrhi::BindingLayout* layout,
                                         NativeRhiRootParameter parameters[12]) {
  if (!layout) return 0;
  auto* ours = static_cast<NrBindingLayoutD3D12*>(layout);
  for (std::uint32_t i = 0; i < ours->parameter_count_; ++i) parameters[i] = ours->parameters_[i];
  return ours->parameter_count_;
}

}  // namespace internal

}  // namespace qel::graphics::d3d12
