/*
 * Takes the command processor's calls without rendering: draws and copies return true at once,
 * while swaps, playback memory writes and EDRAM restores do nothing. Shader loading is the
 * exception, since it builds real Shader objects and keeps them for reuse.
 */
#include "qel/graphics/null/null_command_processor.h"

#include <xxhash.h>

#include "qel/graphics/shader.h"

namespace qel::graphics::null {

NullCommandProcessor::NullCommandProcessor(GraphicsSystem* graphics_system,
                                           system::KernelState* kernel_state)
    : CommandProcessor(graphics_system, kernel_state) {}

NullCommandProcessor::~NullCommandProcessor() = default;

void NullCommandProcessor::TracePlaybackWroteMemory(std::uint32_t /*base_ptr*/,
                                                    std::uint32_t /*length*/) {}

void NullCommandProcessor::RestoreEdramSnapshot(const void* /*snapshot*/) {}

void NullCommandProcessor::IssueSwap(std::uint32_t /*frontbuffer_ptr*/,
                                     std::uint32_t /*frontbuffer_width*/,
                                     std::uint32_t /*frontbuffer_height*/) {}

Shader* NullCommandProcessor::LoadShader(xenos::ShaderType shader_type,
                                         std::uint32_t /*guest_address*/,
                                         const std::uint32_t* host_address,
                                         std::uint32_t dword_count) {
  const std::uint64_t hash = XXH3_64bits(host_address, std::size_t{dword_count} * 4);
  // Shaders are keyed by a hash of their code, not by guest address, so the same code loaded from
  // two addresses yields one object. The mask keeps the table index at 0 or 1, and the lookup
  // inserts an empty entry that is filled below. The table keeps ownership; callers get a plain
  // pointer.
  std::unique_ptr<Shader>& shader =
      shaders_[static_cast<std::uint32_t>(shader_type) & 1][hash];
  if (!shader) {
    shader = std::make_unique<Shader>(shader_type, hash, host_address, dword_count);
  }
  return shader.get();
}

bool NullCommandProcessor::IssueDraw(xenos::PrimitiveType /*primitive_type*/,
                                     std::uint32_t /*index_count*/,
                                     IndexBufferInfo* /*index_buffer_info*/,
                                     bool /*major_mode_explicit*/) {
  return true;
}

bool NullCommandProcessor::IssueCopy() { return true; }

}  // namespace qel::graphics::null
