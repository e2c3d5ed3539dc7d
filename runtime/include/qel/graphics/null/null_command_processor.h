#pragma once

// The null backend's command processor: every draw, copy and swap succeeds
// without drawing anything, and shader loads give plain Shader objects (one
// per microcode hash, owned here). Worker thread, as every backend operation.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "qel/graphics/command_processor.h"

namespace qel::graphics::null {

class NullCommandProcessor : public CommandProcessor {
 public:
  NullCommandProcessor(GraphicsSystem* graphics_system, system::KernelState* kernel_state);
  ~NullCommandProcessor() override;

  void TracePlaybackWroteMemory(std::uint32_t base_ptr, std::uint32_t length) override;
  void RestoreEdramSnapshot(const void* snapshot) override;

 protected:
  void IssueSwap(std::uint32_t frontbuffer_ptr, std::uint32_t frontbuffer_width,
                 std::uint32_t frontbuffer_height) override;
  Shader* LoadShader(xenos::ShaderType shader_type, std::uint32_t guest_address,
                     const std::uint32_t* host_address, std::uint32_t dword_count) override;
  bool IssueDraw(xenos::PrimitiveType primitive_type, std::uint32_t index_count,
                 IndexBufferInfo* index_buffer_info, bool major_mode_explicit) override;
  bool IssueCopy() override;

 private:
  // By stage, then by microcode hash.
  std::unordered_map<std::uint64_t, std::unique_ptr<Shader>> shaders_[2];
};

}  // namespace qel::graphics::null
