// Run-time GLSL to SPIR-V compilation for the few shaders that exist only
// as text: fallbacks for devices lacking a capability, and setup-time
// shaders of the caches. Compiled once at setup, never per frame.

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>

#include <fmt/format.h>

#include <mutex>

#include "graphics/vulkan/command_processor.h"

namespace qel::graphics::vulkan {

namespace {

bool GlslangStage(VkShaderStageFlags stage, EShLanguage& language_out) {
  switch (stage) {
    case VK_SHADER_STAGE_VERTEX_BIT:
      language_out = EShLangVertex;
      return true;
    case VK_SHADER_STAGE_TESSELLATION_CONTROL_BIT:
      language_out = EShLangTessControl;
      return true;
    case VK_SHADER_STAGE_TESSELLATION_EVALUATION_BIT:
      language_out = EShLangTessEvaluation;
      return true;
    case VK_SHADER_STAGE_GEOMETRY_BIT:
      language_out = EShLangGeometry;
      return true;
    case VK_SHADER_STAGE_FRAGMENT_BIT:
      language_out = EShLangFragment;
      return true;
    case VK_SHADER_STAGE_COMPUTE_BIT:
      language_out = EShLangCompute;
      return true;
    default:
      return false;
  }
}

// Appends ": " and the log when glslang left one.
std::string WithInfoLog(const char* what, const char* info_log) {
  std::string text(what);
  if (info_log != nullptr && info_log[0] != '\0') {
    text += ": ";
    text += info_log;
  }
  return text;
}

}  // namespace

bool VulkanCommandProcessor::CompileGlslToSpirv(VkShaderStageFlags stage, const char* source,
                                                std::vector<std::uint32_t>& spirv_out,
                                                std::string& error_out) const {
  EShLanguage language;
  if (!GlslangStage(stage, language)) {
    error_out = fmt::format("Unsupported Vulkan shader stage mask {}", stage);
    return false;
  }
  if (source == nullptr) {
    error_out = "glslang shader parse failed: no source text";
    return false;
  }
  // glslang's process-wide tables; never finalized, as other setups of this
  // process may compile later.
  static std::once_flag glslang_initialized;
  std::call_once(glslang_initialized, [] { glslang::InitializeProcess(); });

  glslang::TShader shader(language);
  const char* strings[] = {source};
  shader.setStrings(strings, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientVulkan, 450);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  const auto messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);
  // Shaders are self-contained: an #include is refused.
  glslang::TShader::ForbidIncluder includer;
  if (!shader.parse(GetDefaultResources(), 450, ENoProfile, false, false, messages, includer)) {
    error_out = WithInfoLog("glslang shader parse failed", shader.getInfoLog());
    return false;
  }
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) {
    error_out = WithInfoLog("glslang program link failed", program.getInfoLog());
    return false;
  }
  glslang::TIntermediate* intermediate = program.getIntermediate(language);
  if (intermediate == nullptr) {
    error_out = "glslang produced no stage intermediate";
    return false;
  }
  spirv_out.clear();
  glslang::GlslangToSpv(*intermediate, spirv_out);
  if (spirv_out.empty()) {
    error_out = "glslang produced empty SPIR-V";
    return false;
  }
  return true;
}

}  // namespace qel::graphics::vulkan
