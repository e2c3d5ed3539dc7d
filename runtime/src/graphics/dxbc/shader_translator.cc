// The DXBC translator object: options, modification keys, constant buffers,
// binding slots, the system temporary pool and publishing the bindings.

#include "graphics/dxbc/shader_translator.h"

#include <algorithm>
#include <bit>
#include <cstddef>

#include "qel/core/cvar.h"
#include "qel/core/fatal.h"

// Looked up on each call of UseSwitchForControlFlow, which also turns the switch form off for
// Intel whatever this says.
QEL_DEFINE_BOOL(dxbc_switch, true, "GPU/Shader", "Use switch statements in DXBC");
// Read in the translator's constructor, so a later change affects only translators created after
// it.
QEL_DEFINE_BOOL(dxbc_source_map, false, "GPU/Shader", "Generate source maps for DXBC");

namespace qel::graphics {

using dxbc::Dest;
using dxbc::Src;

namespace {

using SysConst = DxbcShaderTranslator::SystemConstants;

// Each constant starts where the one before it (and its reserved space)
// ends, so the record the backend fills has no padding of its own.
constexpr std::uint32_t kPackedSystemConstantBytes = 0
#define QEL_DXBC_SYSTEM_CONSTANT(member, enumerator, type, extents, rdef_type) \
  +std::uint32_t(sizeof(SysConst::member))
#define QEL_DXBC_SYSTEM_CONSTANT_RESERVED(member, dwords) +std::uint32_t(dwords * 4)
#include "graphics/dxbc/system_constants.inc"
    ;

}  // namespace

// The backend fills this record as raw bytes and the shader reads it by register, so size and
// offsets are fixed here: 464 bytes are 29 registers of 16.
static_assert(sizeof(DxbcShaderTranslator::SystemConstants) == 464);
// Fails when the compiler inserts padding between members, since the sum counts just the listed
// constants and reserved dwords.
static_assert(kPackedSystemConstantBytes == sizeof(DxbcShaderTranslator::SystemConstants));
// Offset 212 is register 13, component y. This and the next check catch constants that were moved
// without the total size changing.
static_assert(offsetof(DxbcShaderTranslator::SystemConstants, sample_count_log2) == 212);
static_assert(offsetof(DxbcShaderTranslator::SystemConstants, edram_blend_constant) == 448);
static_assert(DxbcShaderTranslator::kSystemConstantRegisterCount == 29);
static_assert(std::size_t(DxbcShaderTranslator::SystemConstant::kCount) == 30,
              "one bit per constant in a 64-bit used mask, 30 RDEF variables");

// Expanded from the same list as the enumeration, so an entry's index equals its SystemConstant
// value. Reserved space adds no entry but still moves the offsets of what follows it.
const std::array<DxbcShaderTranslator::SystemConstantInfo,
                 std::size_t(DxbcShaderTranslator::SystemConstant::kCount)>
    DxbcShaderTranslator::kSystemConstants = {{
#define QEL_DXBC_SYSTEM_CONSTANT(member, enumerator, type, extents, rdef_type)    \
  {"pl_" #member, RdefType::rdef_type, std::uint32_t(offsetof(SysConst, member)), \
   std::uint32_t(sizeof(SysConst::member))},
#define QEL_DXBC_SYSTEM_CONSTANT_RESERVED(member, dwords)
#include "graphics/dxbc/system_constants.inc"
    }};

// A resolution scale of 0 is raised to 1. Both assemblers get the same statistics_, so code and
// declarations are counted into one record; the vectors and the statistics are declared before the
// assemblers in the class and so exist when these are built.
DxbcShaderTranslator::DxbcShaderTranslator(ui::GraphicsProvider::GpuVendorID vendor_id,
                                           bool bindless_resources_used, bool edram_rov_used,
                                           bool pwl_gamma_in_shader, bool msaa_2x_supported,
                                           std::uint32_t draw_resolution_scale_x,
                                           std::uint32_t draw_resolution_scale_y,
                                           bool force_emit_source_map)
    : vendor_id_(vendor_id),
      bindless_resources_used_(bindless_resources_used),
      edram_rov_used_(edram_rov_used),
      pwl_gamma_in_shader_(pwl_gamma_in_shader),
      msaa_2x_supported_(msaa_2x_supported),
      draw_resolution_scale_x_(std::max(draw_resolution_scale_x, std::uint32_t(1))),
      draw_resolution_scale_y_(std::max(draw_resolution_scale_y, std::uint32_t(1))),
      emit_source_map_(force_emit_source_map || QEL_FLAG(dxbc_source_map)),
      statistics_(),
      a_(shader_code_, statistics_),
      ao_(shader_object_, statistics_) {
  // Most shaders fit, so the code is stored again only for large ones.
  shader_code_.reserve(8192);
  shader_object_.reserve(16384);
}

DxbcShaderTranslator::~DxbcShaderTranslator() = default;

// The default key passes all 16 interpolators, matching the default pixel key, so the two stages
// agree on what lies between them. The register count is cut to its 8-bit field, which turns 256
// into 0.
std::uint64_t DxbcShaderTranslator::GetDefaultVertexShaderModification(
    std::uint32_t dynamic_addressable_register_count,
    Shader::HostVertexShaderType host_vertex_shader_type) const {
  Modification modification;
  modification.vertex.interpolator_mask = 0xFFFF;
  modification.vertex.dynamic_addressable_register_count =
      dynamic_addressable_register_count & 0xFF;
  modification.vertex.host_vertex_shader_type = std::uint32_t(host_vertex_shader_type) & 0xF;
  return modification.value;
}

std::uint64_t DxbcShaderTranslator::GetDefaultPixelShaderModification(
    std::uint32_t dynamic_addressable_register_count) const {
  Modification modification;
  modification.pixel.interpolator_mask = 0xFFFF;
  modification.pixel.dynamic_addressable_register_count =
      dynamic_addressable_register_count & 0xFF;
  return modification.value;
}

// Brings the per-translation state back to its starting values, because one translator serves many
// shaders. A new field of that kind must be added here, or the next shader would see the index or
// flag left by the previous one.
void DxbcShaderTranslator::Reset() {
  ShaderTranslator::Reset();

  // Clearing keeps the allocated storage for the next shader.
  shader_code_.clear();
  shader_feature_info_ = 0;
  statistics_ = {};
  instruction_disassembly_buffer_.Reset();

  use_switch_for_control_flow_ = true;

  // Starts at 1 because index 0 belongs to the system constants, which are not assigned on first
  // use.
  cbuffer_count_ = 1;
  cbuffer_index_float_constants_ = kUnassigned;
  cbuffer_index_bool_loop_constants_ = kUnassigned;
  cbuffer_index_fetch_constants_ = kUnassigned;
  cbuffer_index_descriptor_indices_ = kUnassigned;
  system_constants_used_ = 0;

  out_reg_vs_interpolators_ = kUnassigned;
  out_reg_vs_position_ = kUnassigned;
  out_reg_vs_clip_cull_distances_ = kUnassigned;
  out_reg_vs_point_size_ = kUnassigned;
  in_reg_ps_interpolators_ = kUnassigned;
  in_reg_ps_point_coordinates_ = kUnassigned;
  in_reg_ps_position_ = kUnassigned;
  in_reg_ps_front_face_sample_index_ = kUnassigned;
  in_domain_location_used_ = 0;
  in_control_point_index_used_ = false;
  in_position_used_ = 0;
  in_front_face_used_ = false;

  system_temp_count_current_ = 0;
  system_temp_count_max_ = 0;
  system_temp_rov_params_ = kUnassigned;
  system_temp_depth_stencil_ = kUnassigned;
  std::fill(std::begin(system_temps_color_), std::end(system_temps_color_), kUnassigned);
  system_temp_position_ = kUnassigned;
  system_temp_point_size_edge_flag_kill_vertex_ = kUnassigned;
  system_temp_memexport_enabled_and_eM_written_ = kUnassigned;
  kill_eM_pending_ = 0;
  system_temp_memexport_address_ = kUnassigned;
  std::fill(std::begin(system_temps_memexport_data_), std::end(system_temps_memexport_data_),
            kUnassigned);
  system_temp_result_ = kUnassigned;
  system_temp_ps_pc_p0_a0_ = kUnassigned;
  system_temp_aL_ = kUnassigned;
  system_temp_loop_count_ = kUnassigned;
  system_temp_grad_h_lod_ = kUnassigned;
  system_temp_grad_v_vfetch_address_ = kUnassigned;

  cf_exec_bool_constant_ = kUnassigned;
  cf_exec_bool_constant_condition_ = false;
  cf_exec_predicated_ = false;
  cf_exec_predicate_condition_ = false;
  cf_instruction_predicate_if_open_ = false;
  cf_instruction_predicate_condition_ = false;
  cf_exec_predicate_written_ = false;

  // The counter and the indices handed out from it must be reset together; a stale index would
  // name a slot that the new numbering gives to another view.
  srv_count_ = 0;
  srv_index_shared_memory_ = kUnassigned;
  srv_index_bindless_textures_2d_ = kUnassigned;
  srv_index_bindless_textures_3d_ = kUnassigned;
  srv_index_bindless_textures_cube_ = kUnassigned;
  texture_bindings_.clear();
  texture_bindings_for_bindful_srv_indices_.clear();
  sampler_bindings_.clear();

  uav_count_ = 0;
  uav_index_shared_memory_ = kUnassigned;
  uav_index_edram_ = kUnassigned;
}

// The count sits at different bits of the vertex and pixel keys, so the shader type decides which
// view of the key is read.
std::uint32_t DxbcShaderTranslator::GetModificationRegisterCount() const {
  Modification modification = GetDxbcShaderModification();
  return std::uint32_t(is_pixel_shader()
                           ? modification.pixel.dynamic_addressable_register_count
                           : modification.vertex.dynamic_addressable_register_count);
}

// A guest vertex shader becomes a host domain shader when the key asks for tessellation, so the
// guest type alone does not tell the host stage.
bool DxbcShaderTranslator::IsDxbcVertexShader() const {
  return is_vertex_shader() && !IsDxbcDomainShader();
}

bool DxbcShaderTranslator::IsDxbcDomainShader() const {
  if (!is_vertex_shader()) {
    return false;
  }
  // A range test, which relies on the domain types being contiguous in HostVertexShaderType with
  // these two as the ends.
  std::uint32_t type = std::uint32_t(GetDxbcShaderModification().host_vertex_shader_type());
  return type >= std::uint32_t(Shader::HostVertexShaderType::kLineDomainCPIndexed) &&
         type <= std::uint32_t(Shader::HostVertexShaderType::kQuadDomainPatchIndexed);
}

std::uint32_t DxbcShaderTranslator::GetDomainShaderControlPointCount() const {
  switch (GetDxbcShaderModification().host_vertex_shader_type()) {
    case Shader::HostVertexShaderType::kTriangleDomainCPIndexed:
      return 3;
    case Shader::HostVertexShaderType::kQuadDomainCPIndexed:
      return 4;
    // Line and patch-indexed domains also end up here, with one control point.
    default:
      return 1;
  }
}

// Forced early testing can update depth and stencil before the shader runs, and skips the shader
// for pixels that fail. The hint is therefore dropped when the shader may kill the pixel, writes
// its own depth or exports memory.
bool DxbcShaderTranslator::IsForceEarlyDepthStencilGlobalFlagEnabled() const {
  if (!is_pixel_shader() || edram_rov_used_) {
    return false;
  }
  const Shader& shader = current_shader();
  return GetDxbcShaderModification().depth_stencil_mode() == DepthStencilMode::kEarlyHint &&
         !shader.kills_pixels() && !shader.writes_depth() && !shader.is_valid_memexport_used();
}

bool DxbcShaderTranslator::IsSampleIndexInPixelShaderInput() const {
  if (!is_pixel_shader() || edram_rov_used_) {
    return false;
  }
  const Shader& shader = current_shader();
  DepthStencilMode mode = GetDxbcShaderModification().depth_stencil_mode();
  return shader.is_valid_memexport_used() && !shader.writes_depth() &&
         (mode == DepthStencilMode::kFloat24Truncating ||
          mode == DepthStencilMode::kFloat24Rounding);
}

// Bit 0 stands for colour target 0. Coverage output and the forced early test exclude each other
// through the last condition.
bool DxbcShaderTranslator::IsCoverageOutputUsed() const {
  return is_pixel_shader() && !edram_rov_used_ && (current_shader().writes_color_targets() & 1) &&
         !IsForceEarlyDepthStencilGlobalFlagEnabled();
}

// The float24 modes need a depth output even when the guest writes no depth, because the converted
// value has to replace the rasterizer's.
bool DxbcShaderTranslator::IsDepthOutputUsed() const {
  if (!is_pixel_shader() || edram_rov_used_) {
    return false;
  }
  DepthStencilMode mode = GetDxbcShaderModification().depth_stencil_mode();
  return current_shader().writes_depth() || mode == DepthStencilMode::kFloat24Truncating ||
         mode == DepthStencilMode::kFloat24Rounding;
}

// Ordinary temporaries cannot be indexed at run time, so a shader with dynamic register addressing
// keeps its guest registers in the indexable array x0.
Dest DxbcShaderTranslator::GuestRegisterDest(std::uint32_t reg, std::uint32_t mask) const {
  return AreGuestRegistersInTemps() ? Dest::R(reg, mask) : Dest::X(0, reg, mask);
}

// Vertex kill in its "and" form takes one distance after the user planes: 6 planes with it make 7.
// The 3-bit plane count keeps the total at 8 or below.
std::uint32_t DxbcShaderTranslator::ClipCullDistanceCount() const {
  if (!is_vertex_shader()) {
    return 0;
  }
  Modification modification = GetDxbcShaderModification();
  return std::uint32_t(modification.vertex.user_clip_plane_count +
                       modification.vertex.vertex_kill_and);
}

bool DxbcShaderTranslator::UseSwitchForControlFlow() const {
  // Intel's drivers have had trouble with the switch form.
  return vendor_id_ != ui::GraphicsProvider::GpuVendorID::kIntel && QEL_FLAG(dxbc_switch);
}

// System temporaries are numbered after the guest registers when those are in r#. With 10 guest
// registers and 2 temporaries in use, a push of 3 returns 12 and covers r12 to r14; with the guest
// registers in x0 it returns 2.
std::uint32_t DxbcShaderTranslator::PushSystemTemp(std::uint32_t zero_mask, std::uint32_t count) {
  std::uint32_t first = system_temp_count_current_;
  if (AreGuestRegistersInTemps()) {
    first += register_count();
  }
  system_temp_count_current_ += count;
  // The high-water mark survives pops, so it gives the number of system temporaries needed by the
  // whole shader.
  system_temp_count_max_ = std::max(system_temp_count_max_, system_temp_count_current_);
  zero_mask &= 0b1111;
  // A popped register is handed out again with its old contents, so a caller that depends on zeros
  // must ask for them here.
  if (zero_mask) {
    for (std::uint32_t i = 0; i < count; ++i) {
      a_.OpMov(Dest::R(first + i, zero_mask), Src::LU(0));
    }
  }
  return first;
}

void DxbcShaderTranslator::PopSystemTemp(std::uint32_t count) {
  // Limits the pop to what is in use, since the unsigned counter would otherwise wrap to a huge
  // value.
  system_temp_count_current_ -= std::min(count, system_temp_count_current_);
}

// Turns a swizzle relative to the constant into one relative to its register. For a constant
// starting at y, xxxx becomes yyyy (0x55), while the default xyzw would need a component past w
// and is fatal. A constant that does not start at x therefore needs an explicit swizzle.
Src DxbcShaderTranslator::SystemConstantSrc(SystemConstant constant, std::uint32_t swizzle,
                                            std::uint32_t register_offset) {
  // Recorded as a side effect of building the source, so going around this method would leave the
  // constant unmarked in the used mask.
  system_constants_used_ |= std::uint64_t(1) << std::uint32_t(constant);
  std::uint32_t component = SystemConstantComponent(constant);
  std::uint32_t shifted = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    std::uint32_t selected = ((swizzle >> (i * 2)) & 3) + component;
    if (selected > 3) {
      FatalError("DXBC translator: system constant component beyond its register");
    }
    shifted |= selected << (i * 2);
  }
  return Src::CB(cbuffer_index_system_constants_,
                 std::uint32_t(CbufferRegister::kSystemConstants),
                 SystemConstantRegister(constant) + register_offset, shifted);
}

// Yields the whole 32-bit word that holds the bit; the caller still has to test bit n % 32.
// Constant 200 is in register 1, component z, at bit 8. Multiplying by 0x55 repeats the component
// in all four lanes.
Src DxbcShaderTranslator::BoolConstantWordSrc(std::uint32_t bool_constant) {
  // 256 bits: register n / 128, component (n / 32) % 4.
  return Src::CB(UseConstantBuffer(cbuffer_index_bool_loop_constants_),
                 std::uint32_t(CbufferRegister::kBoolLoopConstants), (bool_constant >> 7) & 1,
                 ((bool_constant >> 5) & 3) * 0x55);
}

// Loop constant 13 is in register 2 + 3 = 5, component y. The last one, 31, is in register 9,
// which matches the ten registers of this buffer.
Src DxbcShaderTranslator::LoopConstantSrc(std::uint32_t loop_constant) {
  // After the two bool registers, four loop constants per register.
  return Src::CB(UseConstantBuffer(cbuffer_index_bool_loop_constants_),
                 std::uint32_t(CbufferRegister::kBoolLoopConstants),
                 2 + ((loop_constant >> 2) & 7), (loop_constant & 3) * 0x55);
}

// A relative index may reach any of the 256 constants, so dynamic addressing needs them all;
// otherwise only the constants set in the bitmap are counted.
std::uint32_t DxbcShaderTranslator::FloatConstantCount() const {
  const Shader::ConstantRegisterMap& map = current_shader().constant_register_map();
  if (map.float_dynamic_addressing) {
    return 256;
  }
  std::uint32_t count = 0;
  for (std::uint64_t bits : map.float_bitmap) {
    count += std::uint32_t(std::popcount(bits));
  }
  return count;
}

// Takes the next free view slot on the first call and returns the same one afterwards, so slot
// numbers follow the order of first use.
std::uint32_t DxbcShaderTranslator::UseSharedMemorySrv() {
  if (srv_index_shared_memory_ == kUnassigned) {
    srv_index_shared_memory_ = srv_count_++;
  }
  return srv_index_shared_memory_;
}

// Writable views have their own counter, so a UAV index can equal an SRV index without clashing.
std::uint32_t DxbcShaderTranslator::UseSharedMemoryUav() {
  if (uav_index_shared_memory_ == kUnassigned) {
    uav_index_shared_memory_ = uav_count_++;
  }
  return uav_index_shared_memory_;
}

std::uint32_t DxbcShaderTranslator::UseEdramUav() {
  if (uav_index_edram_ == kUnassigned) {
    uav_index_edram_ = uav_count_++;
  }
  return uav_index_edram_;
}

// Hands the bindings gathered in this translation to the guest shader, unless the translation is
// invalid or another one has published already.
void DxbcShaderTranslator::PostTranslation() {
  Shader::Translation& translation = current_translation();
  if (!translation.is_valid()) {
    return;
  }
  auto* shader = dynamic_cast<DxbcShader*>(&translation.shader());
  // The cast gives null for a plain Shader such as the one in CreateDepthOnlyPixelShader. The
  // published check merely saves building the lists; when two threads both pass it,
  // PublishBindings keeps the first lists.
  if (!shader || shader->bindings_published()) {
    return;
  }
  std::vector<DxbcShader::TextureBinding> textures;
  textures.reserve(texture_bindings_.size());
  for (const TextureBinding& binding : texture_bindings_) {
    textures.push_back({binding.bindless_descriptor_index, binding.fetch_constant,
                        binding.dimension, binding.is_signed});
  }
  std::vector<DxbcShader::SamplerBinding> samplers;
  samplers.reserve(sampler_bindings_.size());
  for (const SamplerBinding& binding : sampler_bindings_) {
    samplers.push_back({binding.bindless_descriptor_index, binding.fetch_constant,
                        binding.mag_filter, binding.min_filter, binding.mip_filter,
                        binding.aniso_filter});
  }
  shader->PublishBindings(std::move(textures), std::move(samplers));
}

// Sends a pixel shader with no microcode through the normal translation path, so the container is
// produced by the same code as for guest shaders.
std::vector<std::uint8_t> DxbcShaderTranslator::CreateDepthOnlyPixelShader() {
  // Must be set before translation starts, since it tells AreGuestRegistersInTemps that there are
  // no guest registers, and cleared afterwards, or the next guest shader on this translator would
  // be treated as depth-only.
  is_depth_only_pixel_shader_ = true;
  Shader shader(xenos::ShaderType::kPixel, 0, nullptr, 0, std::endian::big);
  string::StringBuffer ucode_disassembly;
  shader.AnalyzeUcode(ucode_disassembly);
  Shader::Translation& translation = *shader.GetOrCreateTranslation(0);
  TranslateAnalyzedShader(translation);
  is_depth_only_pixel_shader_ = false;
  return translation.translated_binary();
}

}  // namespace qel::graphics
