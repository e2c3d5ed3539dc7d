/*
 * Turns guest shader microcode and the current register state into what Vulkan pipelines are built
 * from. Microcode is looked up by hash to get a shader object, registers are packed into a
 * modification value that selects one translation of it, and that translation becomes SPIR-V, a
 * shader module and a pair of binding layout numbers. Initialize must succeed before modifications
 * are computed or shaders translated, because both use the translator it makes. The shader map,
 * the layout tables and the translator are shared between these steps and last until Shutdown,
 * which tears things down in the reverse order of their dependencies.
 */
#include "graphics/vulkan/pipeline_cache.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/ui/vulkan/vulkan_device.h"

QEL_DEFINE_INT32(vulkan_pipeline_creation_threads, -1, "GPU/Vulkan",
                 "Number of pipeline creation threads for Vulkan async pipeline creation (-1 for "
                 "auto)")
    .range(-1, 32);

namespace qel::graphics::vulkan {

namespace internal {

namespace {

// Gives 0 when registers are addressed only statically, so the register count field cannot split
// such a shader into several modifications. Otherwise the field holds the count minus one, and the
// larger bound wins: a static bound of 5 with a field of 9 gives max(5, 10) = 10.
std::uint32_t DynamicRegisterCount(const Shader& shader, std::uint32_t program_cntl_count) {
  if (!shader.uses_register_dynamic_addressing()) return 0;
  return std::max(shader.register_static_address_bound(), program_cntl_count + 1);
}

}  // namespace

// Builds the key of a vertex shader translation from the registers of the draw. State the shader
// cannot use on this device is folded to one value, so that draws differing only in it share a
// translation.
std::uint64_t GetVertexShaderModification(const RegisterFile& regs,
                                          const SpirvShaderTranslator::Features& features,
                                          const SpirvShaderTranslator& translator,
                                          const Shader& shader,
                                          Shader::HostVertexShaderType host_vertex_shader_type,
                                          std::uint32_t interpolator_mask,
                                          bool ps_param_gen_used) {
  // The vertex register count is in bits 0-5 of SQ_PROGRAM_CNTL; the pixel shader's is in bits
  // 8-13 of the same register.
  SpirvShaderTranslator::Modification modification(translator.GetDefaultVertexShaderModification(
      DynamicRegisterCount(shader, regs[SQ_PROGRAM_CNTL] & 0x3F), host_vertex_shader_type));

  const auto host_type = static_cast<std::uint32_t>(host_vertex_shader_type);
  // Outside host types 1 to 6 the tessellation mode keeps its default, so a leftover VGT_HOS_CNTL
  // value does not create extra translations.
  if (host_type >= 1 && host_type <= 6) {
    modification.vertex.tessellation_mode = regs[VGT_HOS_CNTL] & 0x3;
  }
  modification.vertex.interpolator_mask = interpolator_mask;

  const std::uint32_t clip_cntl = regs[PA_CL_CLIP_CNTL];
  // Bit 16 switches all user planes off; otherwise bits 0-5 enable one plane each.
  std::uint32_t user_clip_planes = (clip_cntl & (1u << 16)) ? 0 : (clip_cntl & 0x3F);
  bool as_cull = false;
  // Bit 17 asks for culling instead of clipping, which is honoured only with cull distances.
  // Without them the planes clip, and a device with cull distances alone culls even when clipping
  // was asked for. With neither feature the planes are dropped, so the count below becomes 0.
  if (user_clip_planes) {
    if ((clip_cntl & (1u << 17)) && features.cull_distance) {
      as_cull = true;
    } else if (features.clip_distance) {
      as_cull = false;
    } else if (features.cull_distance) {
      as_cull = true;
    } else {
      user_clip_planes = 0;
    }
  }
  // The key keeps how many planes are enabled, not which: a mask of 0b100101 gives 3, the same as
  // 0b000111.
  modification.vertex.user_clip_plane_count = std::popcount(user_clip_planes);
  modification.vertex.user_clip_planes_as_cull = as_cull ? 1 : 0;
  modification.vertex.clip_plane_mode_bits = (clip_cntl >> 14) & 0x3;

  const std::uint32_t primitive_type = regs[VGT_DRAW_INITIATOR] & 0x3F;
  const std::uint32_t writes = shader.writes_point_size_edge_flag_kill_vertex();
  // Points expanded as triangle strips export their parameters when the pixel shader reads
  // generated ones. For other host types what counts is that the shader writes a point size (bit 0
  // of the writes) and the draw's primitive type is 1.
  if (host_vertex_shader_type == Shader::HostVertexShaderType::kPointListAsTriangleStrip) {
    modification.vertex.export_point_parameters = ps_param_gen_used ? 1 : 0;
  } else {
    modification.vertex.export_point_parameters = ((writes & 0b001) && primitive_type == 1) ? 1 : 0;
  }
  // Vertex killing through a cull distance needs the device feature, a shader that writes the kill
  // value (bit 2) and bit 21 of the clip control clear.
  modification.vertex.kill_vertex_cull_distance =
      (features.cull_distance && (writes & 0b100) && !(clip_cntl & (1u << 21))) ? 1 : 0;
  return modification.value;
}

// Builds the key of a pixel shader translation. The last three parameters describe the
// render-target path and the float24 handling, which come from the render-target cache rather than
// from registers.
std::uint64_t GetPixelShaderModification(const RegisterFile& regs,
                                         const SpirvShaderTranslator& translator,
                                         const Shader& shader, std::uint32_t interpolator_mask,
                                         std::uint32_t param_gen_position,
                                         std::uint32_t normalized_depth_control,
                                         bool edram_fragment_shader_interlock,
                                         bool depth_float24_convert_in_pixel_shader,
                                         bool depth_float24_round) {
  (void)normalized_depth_control;
  SpirvShaderTranslator::Modification modification(translator.GetDefaultPixelShaderModification(
      DynamicRegisterCount(shader, (regs[SQ_PROGRAM_CNTL] >> 8) & 0x3F)));

  modification.pixel.interpolator_mask = interpolator_mask;
  std::uint32_t centroid = 0;
  // With a zero sample field no interpolator is marked as centroid, whatever the other two
  // registers hold, so single-sampled draws share one key.
  if ((regs[RB_SURFACE_INFO] >> 16) & 0x3) {
    // Mode 0 marks every used interpolator as centroid, mode 2 decides for each one, and the other
    // modes mark none. In mode 2, used interpolators 0b0111 with control bits 0b0010 give 0b0111 &
    // ~0b0010 = 0b0101.
    switch ((regs[SQ_CONTEXT_MISC] >> 2) & 0x3) {
      case 0:
        centroid = interpolator_mask;
        break;
      case 2:
        // A 0 bit in the interpolator control asks for the centroid.
        centroid = interpolator_mask & ~(regs[SQ_INTERPOLATOR_CNTL] >> 16);
        break;
      default:
        break;
    }
  }
  modification.pixel.centroid_interpolator_mask = centroid & 0xFFFF;

  // A position above 15 means that the shader takes no generated parameters, and the three fields
  // keep their defaults.
  if (param_gen_position <= 15) {
    modification.pixel.param_gen_used = 1;
    modification.pixel.param_gen_register = param_gen_position;
    modification.pixel.param_gen_is_point = (regs[VGT_DRAW_INITIATOR] & 0x3F) == 1 ? 1 : 0;
  }

  using DepthStencilMode = SpirvShaderTranslator::Modification::DepthStencilMode;
  DepthStencilMode depth_stencil_mode = DepthStencilMode::kNoModifiers;
  // On the interlock path the mode stays kNoModifiers, so depth state does not multiply the
  // translations there.
  if (!edram_fragment_shader_interlock) {
    const std::uint32_t color_control = regs[RB_COLORCONTROL];
    // Bit 4 is alpha to coverage, bit 3 the alpha test, bits 0-2 its function; function 7 passes
    // everything and counts as no test. So 0xF gives false, 0xC (function 4) gives true, and 0x1F
    // gives true through bit 4.
    const bool alpha_test_or_to_coverage =
        (color_control & (1u << 4)) || ((color_control & (1u << 3)) && (color_control & 7) != 7);
    // Float24 conversion is chosen before the early test is considered: it needs depth enabled
    // (bit 1), conversion in the shader and the float format bit of RB_DEPTH_INFO. It applies even
    // to a shader that kills pixels or writes depth.
    if ((normalized_depth_control & (1u << 1)) && depth_float24_convert_in_pixel_shader &&
        (regs[RB_DEPTH_INFO] & (1u << 16))) {
      depth_stencil_mode = depth_float24_round ? DepthStencilMode::kFloat24Rounding
                                               : DepthStencilMode::kFloat24Truncating;
    } else if (shader.kills_pixels() || shader.writes_depth() || shader.is_valid_memexport_used() ||
        ((shader.writes_color_targets() & 1) && alpha_test_or_to_coverage)) {
      // The shader can change coverage or depth, or has memory writes as a side effect, so testing
      // depth before it runs could give a different result. Alpha matters only if colour target 0
      // is written, since that is where it comes from.
      depth_stencil_mode = DepthStencilMode::kNoModifiers;
    } else {
      // Nothing in the shader affects whether the pixel survives, so the depth and stencil tests
      // may come first.
      depth_stencil_mode = DepthStencilMode::kEarlyHint;
    }
  }
  modification.pixel.depth_stencil_mode = static_cast<std::uint32_t>(depth_stencil_mode);
  return modification.value;
}

}  // namespace internal

namespace {

// Discards everything, so that a draw with it changes no colour, depth or
// stencil.
constexpr char kPlaceholderPixelShaderSource[] =
    "#version 460\n"
    "layout(location = 0) out vec4 oC0;\n"
    "void main() {\n"
    "  // Avoid full-screen black flashes while async pipelines are warming up.\n"
    "  discard;\n"
    "}\n";

// Null without a device or when the driver refuses the words.
VkShaderModule CreateShaderModule(const ui::vulkan::VulkanDevice* device, const void* code,
                                  std::size_t size) {
  // The size is in bytes, and SPIR-V is a stream of 32-bit words, so an empty or uneven size is
  // turned away before the driver sees it.
  if (!device || !size || size % 4) return VK_NULL_HANDLE;
  VkShaderModuleCreateInfo module_info = {};
  module_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  module_info.codeSize = size;
  module_info.pCode = static_cast<const std::uint32_t*>(code);
  VkShaderModule module;
  // The handle has no value until the call succeeds, so a failure must return the null handle and
  // not the variable.
  if (device->functions().vkCreateShaderModule(device->device(), &module_info, nullptr,
                                               &module) != VK_SUCCESS) {
    return VK_NULL_HANDLE;
  }
  return module;
}
VkShaderModule CreateShaderModule(const ui::vulkan::VulkanDevice* device,
                                  const std::vector<std::uint8_t>& bytes) {
  // The words are copied so that the code is aligned as Vulkan asks.
  std::vector<std::uint32_t> words(bytes.size() / 4);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
  // The division above drops trailing bytes: 10 bytes would become 2 words. Such input is refused
  // instead of being passed on cut short.
  if (bytes.size() % 4) return VK_NULL_HANDLE;
  return CreateShaderModule(device, words.data(), words.size() * 4);
}
VkShaderModule CreateShaderModule(const ui::vulkan::VulkanDevice* device,
                                  const std::vector<std::uint32_t>& words) {
  return CreateShaderModule(device, words.data(), words.size() * 4);
}

}  // namespace

// Shutdown may already have run, explicitly or after a failed Initialize; it leaves its module
// handles null and its maps empty, so a repeat destroys no module twice. The command processor
// must still be alive, because Shutdown asks it for the device.
VulkanPipelineCache::~VulkanPipelineCache() { Shutdown(); }

// Works in order of dependency: device features, translator, built-in modules, creation threads. A
// required module that cannot be made undoes everything through Shutdown and returns false.
bool VulkanPipelineCache::Initialize() {
  const ui::vulkan::VulkanDevice* vulkan_device = command_processor_.GetVulkanDevice();
  // Without a device the translator can still be made, but Initialize then fails below, because
  // the required built-in modules come back null.
  translator_features_ = vulkan_device
                             ? std::make_unique<SpirvShaderTranslator::Features>(vulkan_device)
                             : std::make_unique<SpirvShaderTranslator::Features>(false);
  device_features_ = PipelineDeviceFeatures(vulkan_device);
  // Descriptions depend on the device features.
  last_state_description_valid_ = false;
  // Has to follow the assignment of the whole structure above, which would otherwise overwrite it
  // with its own value.
  device_features_.guest_shader_vertex_stages = command_processor_.guest_shader_vertex_stages();
  // The path is fixed into the translator and decides which built-in modules exist, so the
  // render-target cache must be set up before Initialize. Later draws ask for the path again and
  // must get the same answer.
  const bool fragment_shader_interlock = IsFragmentShaderInterlockPath();
  // Without a render-target cache: 2x emulated with 4x, drawn at scale 1.
  const VulkanRenderTargetCache* render_target_cache = command_processor_.render_target_cache();
  const bool native_2x_attachments =
      render_target_cache && render_target_cache->msaa_2x_attachments_supported();
  const bool native_2x_no_attachments =
      render_target_cache && render_target_cache->msaa_2x_no_attachments_supported();
  // A reported scale of 0 is raised to 1.
  const std::uint32_t scale_x =
      render_target_cache ? std::max(render_target_cache->draw_resolution_scale_x(), 1u) : 1;
  const std::uint32_t scale_y =
      render_target_cache ? std::max(render_target_cache->draw_resolution_scale_y(), 1u) : 1;
  shader_translator_ = std::make_unique<SpirvShaderTranslator>(
      *translator_features_, native_2x_attachments, native_2x_no_attachments,
      fragment_shader_interlock, scale_x, scale_y);

  // The built-in modules every pipeline may need.
  using DepthStencilMode = SpirvShaderTranslator::Modification::DepthStencilMode;
  // Just one branch runs, so the modules of the other path stay null: one depth-only shader for
  // interlock, two float24 variants for host render targets.
  if (fragment_shader_interlock) {
    depth_only_fragment_shader_ = CreateShaderModule(
        vulkan_device, shader_translator_->CreateDepthOnlyFragmentShader(
                           DepthStencilMode::kNoModifiers));
    if (depth_only_fragment_shader_ == VK_NULL_HANDLE) {
      QEL_LOG_ERROR(log::gpu(),
                    "VulkanPipelineCache: Failed to create the depth/stencil-only fragment shader "
                    "for the fragment shader interlock render backend implementation");
      Shutdown();
      return false;
    }
  } else {
    depth_float24_fragment_shaders_[0] = CreateShaderModule(
        vulkan_device, shader_translator_->CreateDepthOnlyFragmentShader(
                           DepthStencilMode::kFloat24Truncating));
    if (depth_float24_fragment_shaders_[0] == VK_NULL_HANDLE) {
      QEL_LOG_ERROR(log::gpu(), "VulkanPipelineCache: Failed to create the float24 truncating "
                    "depth-only fragment shader");
      Shutdown();
      return false;
    }
    depth_float24_fragment_shaders_[1] = CreateShaderModule(
        vulkan_device, shader_translator_->CreateDepthOnlyFragmentShader(
                           DepthStencilMode::kFloat24Rounding));
    if (depth_float24_fragment_shaders_[1] == VK_NULL_HANDLE) {
      QEL_LOG_ERROR(log::gpu(), "VulkanPipelineCache: Failed to create the float24 rounding "
                    "depth-only fragment shader");
      // Shutdown also destroys the truncating module made just before.
      Shutdown();
      return false;
    }
  }
  // Optional: without it asynchronous creation draws nothing in place of a
  // pipeline still being made, rather than this shader's nothing.
  std::vector<std::uint32_t> placeholder_words;
  std::string placeholder_error;
  if (command_processor_.CompileGlslToSpirv(VK_SHADER_STAGE_FRAGMENT_BIT,
                                            kPlaceholderPixelShaderSource, placeholder_words,
                                            placeholder_error)) {
    placeholder_pixel_shader_ = CreateShaderModule(vulkan_device, placeholder_words);
  } else {
    QEL_LOG_WARN(log::gpu(), "VulkanPipelineCache: Failed to compile placeholder pixel shader: {}",
                 placeholder_error);
  }
  // Also reached after a failed compilation, which therefore logs two warnings. Initialization
  // goes on either way.
  if (placeholder_pixel_shader_ == VK_NULL_HANDLE) {
    QEL_LOG_WARN(log::gpu(), "VulkanPipelineCache: Failed to create placeholder pixel shader - "
                 "async placeholder hot-swap will be unavailable");
  }
  // Comes last, so that no creation thread starts before the translator and built-in modules are
  // in place, and the failing returns above leave none running.
  StartCreationThreads();
  return true;
}

// The creation threads stop first because their queued work points at pipeline entries, shader
// translations and modules released further down. Pipelines go next, then modules, then the
// shaders and the translator.
void VulkanPipelineCache::Shutdown() {
  StopCreationThreads();
  ShutdownShaderStorage();
  DestroyAllPipelines();

  // The built-in modules.
  const ui::vulkan::VulkanDevice* vulkan_device = command_processor_.GetVulkanDevice();
  // Takes the handle by reference and nulls it, which makes a second Shutdown harmless to it. Null
  // handles, such as those recorded for variants that could not be made, are skipped.
  auto destroy_module = [vulkan_device](VkShaderModule& module) {
    if (module != VK_NULL_HANDLE && vulkan_device) {
      vulkan_device->functions().vkDestroyShaderModule(vulkan_device->device(), module, nullptr);
    }
    module = VK_NULL_HANDLE;
  };
  destroy_module(depth_only_fragment_shader_);
  for (VkShaderModule& module : depth_float24_fragment_shaders_) destroy_module(module);
  destroy_module(placeholder_pixel_shader_);
  for (TessellationVertexShader& shader : tessellation_vertex_shaders_) {
    destroy_module(shader.module);
    // Lets a later Initialize try again a shader that could not be made this time.
    shader.attempted = false;
  }
  for (auto& [key, module] : tessellation_control_shaders_) destroy_module(module);
  tessellation_control_shaders_.clear();
  for (auto& [key, module] : geometry_shaders_) destroy_module(module);
  geometry_shaders_.clear();

  // Ends the life of every pointer LoadShader returned, along with the translations belonging to
  // those shaders.
  for (auto& stage_shaders : shaders_) stage_shaders.clear();
  shader_storage_generation_ = 0;
  // The map entries hold offsets into the layout vector, so the two must be emptied together.
  // Numbering then starts again at 1, which is possible because the shaders carrying old numbers
  // are gone.
  texture_binding_layout_map_.clear();
  texture_binding_layouts_.clear();
  // The translator was constructed from the features, so it is released before them.
  shader_translator_.reset();
  translator_features_.reset();
}

// No render-target cache counts as the host render target path.
bool VulkanPipelineCache::IsFragmentShaderInterlockPath() const {
  const VulkanRenderTargetCache* render_target_cache = command_processor_.render_target_cache();
  return render_target_cache &&
         render_target_cache->GetPath() == VulkanRenderTargetCache::Path::kPixelShaderInterlock;
}

// Hashes the words as they lie in guest memory, without swapping bytes. The count is widened
// before the multiplication, since 0x40000000 dwords times 4 would wrap to 0 in 32 bits.
VulkanShader* VulkanPipelineCache::LoadShader(xenos::ShaderType shader_type,
                                              const std::uint32_t* host_address,
                                              std::uint32_t dword_count) {
  return LoadShader(shader_type, host_address, dword_count,
                    XXH3_64bits(host_address, std::size_t{dword_count} * 4));
}

// The hash is taken as given and the words are not compared, so a wrong hash would return or store
// the wrong shader. The returned pointer stays valid as the map grows, because the map moves only
// the owning pointers.
VulkanShader* VulkanPipelineCache::LoadShader(xenos::ShaderType shader_type,
                                              const std::uint32_t* host_address,
                                              std::uint32_t dword_count,
                                              std::uint64_t data_hash) {
  // The lookup inserts an empty entry on a miss, which is filled at once below. Stages other than
  // kPixel share the vertex map.
  std::unique_ptr<VulkanShader>& shader =
      shaders_[shader_type == xenos::ShaderType::kPixel ? 1 : 0][data_hash];
  if (!shader) {
    shader = std::make_unique<VulkanShader>(command_processor_.GetVulkanDevice(), shader_type,
                                            data_hash, host_address, dword_count,
                                            std::endian::big);
  }
  return shader.get();
}

// Expects AnalyzeUcode to have run on the shader. Makes the module for one modification, then
// numbers the binding layouts once for the whole shader, so that equal layouts in different
// shaders get equal numbers.
bool VulkanPipelineCache::TranslateAnalyzedShader(SpirvShaderTranslator& translator,
                                                  VulkanShader::VulkanTranslation& translation) {
  auto& shader = static_cast<VulkanShader&>(translation.shader());
  if (!translator.TranslateAnalyzedShader(translation)) {
    QEL_LOG_ERROR(log::gpu(), "Shader {:016X} translation failed; marking as ignored",
                  shader.ucode_data_hash());
    return false;
  }
  // Returns before the layout setup is claimed, so a modification whose module fails leaves that
  // step to another one.
  if (translation.GetOrCreateShaderModule() == VK_NULL_HANDLE) return false;

  // Another modification of this shader may have numbered the layouts.
  if (!shader.TryBeginBindingLayoutSetup()) return true;

  // The bindings' bit fields leave their upper bits unset, so the layouts are
  // compared and hashed in a form holding the fields alone.
  const std::vector<SpirvShader::TextureBinding>& texture_bindings =
      shader.GetTextureBindingsAfterTranslation();
  std::vector<SpirvShader::TextureBinding> layout;
  layout.reserve(texture_bindings.size());
  // Bits 0-4 hold the fetch constant, 5-6 the dimension and 7 the sign: constant 3, dimension 1,
  // signed gives 3 + 32 + 128 = 163. A field added to the binding must be added here too, or
  // layouts differing in it would be merged.
  for (const SpirvShader::TextureBinding& binding : texture_bindings) {
    layout.push_back(std::bit_cast<SpirvShader::TextureBinding>(
        std::uint32_t(binding.fetch_constant) | (std::uint32_t(binding.dimension) << 5) |
        (std::uint32_t(binding.is_signed) << 7)));
  }
  // 0 stands for a shader without textures and, during the search, for no match yet; real numbers
  // therefore start at 1.
  std::uint64_t texture_layout_uid = 0;
  if (!layout.empty()) {
    const std::size_t byte_count = layout.size() * sizeof(SpirvShader::TextureBinding);
    const std::uint64_t hash = XXH3_64bits(layout.data(), byte_count);
    // Different layouts can share a hash, so each candidate is compared byte for byte. Checking
    // the length first keeps the comparison within the candidate's own span.
    auto [first, last] = texture_binding_layout_map_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      const LayoutUID& entry = it->second;
      if (entry.vector_span_length == layout.size() &&
          std::memcmp(texture_binding_layouts_.data() + entry.vector_span_offset, layout.data(),
                      byte_count) == 0) {
        texture_layout_uid = entry.uid;
        break;
      }
    }
    if (!texture_layout_uid) {
      // Entries are never erased one by one, so the map size plus one is an unused number. The
      // offset is the vector's size before the layout is appended: layouts of 2 and then 3
      // bindings start at 0 and 2, and the next at 5.
      texture_layout_uid = texture_binding_layout_map_.size() + 1;
      const LayoutUID entry = {texture_layout_uid, texture_binding_layouts_.size(),
                               layout.size()};
      texture_binding_layouts_.insert(texture_binding_layouts_.end(), layout.begin(),
                                      layout.end());
      texture_binding_layout_map_.emplace(hash, entry);
    }
  }
  shader.SetTextureBindingLayoutUserUID(texture_layout_uid);
  // Layouts with the same number of samplers are interchangeable.
  shader.SetSamplerBindingLayoutUserUID(shader.GetSamplerBindingsAfterTranslation().size());
  return true;
}

// Handles the vertex shader first and gives up before touching the pixel shader if it fails. A
// null pixel shader is allowed and leaves the result to the vertex shader alone.
bool VulkanPipelineCache::EnsureShadersTranslated(VulkanShader::VulkanTranslation* vertex_shader,
                                                  VulkanShader::VulkanTranslation* pixel_shader) {
  if (!vertex_shader || !shader_translator_) return false;
  if (!vertex_shader->is_translated()) {
    // Translation works on the analysis results, so this must come first. Both stages reuse one
    // scratch buffer, so calls must not overlap.
    vertex_shader->shader().AnalyzeUcode(ucode_disasm_buffer_);
    if (!TranslateAnalyzedShader(*shader_translator_, *vertex_shader)) {
      QEL_LOG_ERROR(log::gpu(), "Failed to translate the vertex shader!");
      return false;
    }
  }
  // Refuses a translation that an earlier call finished as invalid, without spending another
  // attempt on it at each draw.
  if (!vertex_shader->is_valid()) return false;
  if (!pixel_shader) return true;
  if (!pixel_shader->is_translated()) {
    pixel_shader->shader().AnalyzeUcode(ucode_disasm_buffer_);
    if (!TranslateAnalyzedShader(*shader_translator_, *pixel_shader)) {
      QEL_LOG_ERROR(log::gpu(), "Failed to translate the pixel shader!");
      return false;
    }
  }
  return pixel_shader->is_valid();
}

// Reads the registers as they are at the moment of the call, so the draw's state must already be
// written. The translator and its features are dereferenced unchecked, which requires a successful
// Initialize.
SpirvShaderTranslator::Modification VulkanPipelineCache::GetCurrentVertexShaderModification(
    const Shader& shader, Shader::HostVertexShaderType host_vertex_shader_type,
    std::uint32_t interpolator_mask, bool ps_param_gen_used) const {
  return SpirvShaderTranslator::Modification(internal::GetVertexShaderModification(
      command_processor_.GetRegisterFile(), *translator_features_, *shader_translator_, shader,
      host_vertex_shader_type, interpolator_mask, ps_param_gen_used));
}

// Like the vertex variant, but adds the render-target path and float24 settings; without a
// render-target cache these are all false.
SpirvShaderTranslator::Modification VulkanPipelineCache::GetCurrentPixelShaderModification(
    const Shader& shader, std::uint32_t interpolator_mask, std::uint32_t param_gen_position,
    std::uint32_t normalized_depth_control) const {
  const VulkanRenderTargetCache* render_target_cache = command_processor_.render_target_cache();
  return SpirvShaderTranslator::Modification(internal::GetPixelShaderModification(
      command_processor_.GetRegisterFile(), *shader_translator_, shader, interpolator_mask,
      param_gen_position, normalized_depth_control, IsFragmentShaderInterlockPath(),
      render_target_cache && render_target_cache->depth_float24_convert_in_pixel_shader(),
      render_target_cache && render_target_cache->depth_float24_round()));
}

}  // namespace qel::graphics::vulkan
