// Raw dumps of full resolve readbacks for offline inspection: the bytes of
// each new (address, length) under logs/texture_dumps/raw in the working
// folder, listed in logs/texture_dumps/manifest.csv, while frame summaries
// are on.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "graphics/vulkan/command_processor.h"
#include "qel/core/logging.h"
#include "graphics/pipeline/texture/cache.h"

namespace qel::graphics::vulkan {

namespace {

// The cap counts finished dumps since the last reset, so their numbers run from 0 to 95 and fit
// the three digits in the file name.
constexpr std::uint32_t kMaxResolveReadbackDumps = 96;

// Shared by every processor of the process.
struct ResolveReadbackDumps {
  // Held through the whole dump, file writes included, so a number belongs to one dump at a time
  // and manifest lines don't mix.
  std::mutex mutex;
  std::unordered_set<std::uint64_t> keys;  // guarded by mutex
  std::uint32_t count = 0;                 // guarded by mutex
};

// The local static is built on the first call, under the language's own initialization guard.
ResolveReadbackDumps& Dumps() {
  static ResolveReadbackDumps dumps;
  return dumps;
}

}  // namespace

// Numbering restarts at 0, so a later dump with the same name replaces its raw file, while the
// manifest keeps growing.
void VulkanCommandProcessor::ResetResolveReadbackDumps() {
  ResolveReadbackDumps& dumps = Dumps();
  std::lock_guard lock(dumps.mutex);
  dumps.keys.clear();
  dumps.count = 0;
}

void VulkanCommandProcessor::DebugDumpResolveReadback(std::uint32_t address,
                                                      const std::uint8_t* data,
                                                      std::uint32_t length, bool scaled) {
  if (!data || !length || QEL_FLAG(vulkan_debug_log_frame_summaries_remaining) <= 0) return;
  ResolveReadbackDumps& dumps = Dumps();
  std::lock_guard lock(dumps.mutex);
  // The cap is tested first, so a full set of dumps stops adding keys. Address 0x04911000 with
  // length 0x2D0000 gives the key 0x04911000002D0000. The key goes in before any file is written,
  // so a pair whose dump fails isn't tried again until the reset.
  if (dumps.count >= kMaxResolveReadbackDumps ||
      !dumps.keys.insert((std::uint64_t(address) << 32) | length).second) {
    return;
  }
  const std::filesystem::path folder = std::filesystem::path("logs") / "texture_dumps";
  std::error_code error;
  std::filesystem::create_directories(folder / "raw", error);
  if (error) {
    QEL_LOG_WARN(log::gpu(), "Failed to create Vulkan resolve readback dump directory: {}",
                 error.message());
    return;
  }
  const char* scale_name = scaled ? "scaled" : "unscaled";
  // The longest name, with eight length digits and "unscaled", takes 51 characters and the
  // terminator.
  char file_name[96];
  std::snprintf(file_name, sizeof(file_name), "resolve_%03u_addr_%08X_len_%X_%s.bin", dumps.count,
                address, length, scale_name);
  const std::filesystem::path path = folder / "raw" / file_name;
  {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) {
      QEL_LOG_WARN(log::gpu(), "Failed to open Vulkan resolve readback dump '{}'", path.string());
      return;
    }
    file.write(reinterpret_cast<const char*>(data), std::streamsize(length));
    if (!file) {
      QEL_LOG_WARN(log::gpu(), "Failed to write Vulkan resolve readback dump '{}'",
                   path.string());
      return;
    }
  }
  {
    // The manifest is optional: if it can't be opened, the raw file stays and the dump still
    // counts.
    std::ofstream manifest(folder / "manifest.csv", std::ios::app);
    if (manifest) {
      char line[192];
      std::snprintf(line, sizeof(line), "%u,0x%X,0x%X,%s,%s\n", dumps.count, address, length,
                    scale_name, file_name);
      manifest << line;
    }
  }
  QEL_LOG_INFO(log::gpu(),
               "Dumped Vulkan resolve readback texture {}: address={:08X}, length={:X}, scaled={}",
               path.string(), address, length, scaled);
  // Reached only after the raw file was written; a failed dump leaves its number to the next one.
  ++dumps.count;
}

}  // namespace qel::graphics::vulkan
