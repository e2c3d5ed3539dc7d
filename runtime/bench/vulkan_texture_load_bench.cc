// Vulkan texture load: the Vulkan texture cache loading a resident tiled
// 1024 x 1024 k_8_8_8_8 texture (the load shader's dispatch over the shared
// memory and the copy into the image, submitted and awaited), against
// memcpy of the same 4 MiB. On lavapipe, in the Vulkan test environment (no
// validation layer). The loaded image is checked once against the untiled
// guest data.
//
// One iteration is one load.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/graphics/texture_conversion.h"
#include "qel/graphics/vulkan/vulkan_graphics_system.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_bench/figure.h"
#include "qel_test/guest_memory.h"
#include "qel_test/vulkan_environment.h"

namespace qel::bench {
namespace {

using graphics::TextureCache;
using graphics::vulkan::VulkanCommandProcessor;
using graphics::vulkan::VulkanTextureCache;
using graphics::xenos::TextureFormat;

// Width, height and pitch all come from this one size. It has to stay a multiple of 32, because
// the key's pitch is kSize / 32, here 32.
constexpr std::uint32_t kSize = 1024;
constexpr std::size_t kBytes = std::size_t(kSize) * kSize * 4;
// Aligned to 4 KiB, so the shift by 12 for the key's base page loses nothing (0x100000 becomes
// 0x100). The texture ends at 0x500000, within the 8 MiB window that Loader commits.
constexpr std::uint32_t kBaseAddress = 0x100000;

class GraphicsSystem : public graphics::vulkan::VulkanGraphicsSystem {
 public:
  explicit GraphicsSystem(memory::Memory* memory) { memory_ = memory; }
  bool MakeProvider() {
    CreateProvider(false);
    return provider_ != nullptr;
  }
  void OnHostGpuLossFromAnyThread(bool /*is_responsible*/) override {}
};

// Gives public access to the context setup and shutdown, so that Loader can call both itself.
class CommandProcessor : public VulkanCommandProcessor {
 public:
  using VulkanCommandProcessor::VulkanCommandProcessor;
  using VulkanCommandProcessor::SetupContext;
  using VulkanCommandProcessor::ShutdownContext;
};

// The processor over guest memory holding the tiled texture, loaded once
// (which makes the data resident in the shared memory) and checked.
struct Loader {
  // The order of these members matters: the system holds a pointer to the memory and the processor
  // one to the system, and members are destroyed in reverse order.
  std::unique_ptr<test::GuestMemory> memory;
  std::unique_ptr<GraphicsSystem> system;
  std::unique_ptr<CommandProcessor> processor;
  // Not owned: it comes from the processor's texture cache and is used only while the processor
  // lives.
  VulkanTextureCache::VulkanTexture* texture = nullptr;
  // Stays false after any early return in the constructor. Load uses the processor and the texture
  // without testing them, so callers must look at this first.
  bool ready = false;

  Loader() {
    test::VulkanEnvironment::Get();
    memory = std::make_unique<test::GuestMemory>();
    if (!memory->ok() || !memory->CommitPhysicalWindow(8 * 1024 * 1024)) return;
    std::uint8_t* guest = memory->memory().TranslatePhysical(kBaseAddress);
    // The fixed seed gives the same bytes in every run, and the varied content lets Check notice
    // texels that land in the wrong place.
    std::mt19937 random(0x7E47);
    for (std::size_t i = 0; i < kBytes; ++i) guest[i] = std::uint8_t(random());
    system = std::make_unique<GraphicsSystem>(&memory->memory());
    if (!system->MakeProvider()) return;
    processor = std::make_unique<CommandProcessor>(system.get(), nullptr);
    if (!processor->SetupContext()) return;
    TextureCache::TextureKey key;
    key.base_page = kBaseAddress >> 12;
    key.dimension = std::uint32_t(graphics::xenos::DataDimension::k2D);
    key.width_minus_1 = kSize - 1;
    key.height_minus_1 = kSize - 1;
    key.pitch = kSize / 32;
    key.tiled = 1;
    key.format = std::uint32_t(TextureFormat::k_8_8_8_8);
    // Must agree with the swap in Check's copy callback, or the comparison fails.
    key.endianness = std::uint32_t(graphics::xenos::Endian::k8in32);
    key.is_valid = 1;
    texture = static_cast<VulkanTextureCache::VulkanTexture*>(
        processor->texture_cache()->FindOrCreateTexture(key));
    // The chain stops at the first step that fails, which leaves ready false.
    if (!texture || !processor->BeginSubmission(true) ||
        !processor->texture_cache()->LoadTextureData(*texture) ||
        !processor->EndSubmission(true) || !processor->AwaitAllQueueOperationsCompletion()) {
      return;
    }
    ready = Check(guest);
  }
  ~Loader() {
    // The processor is null if the constructor gave up before making it. The shutdown runs here,
    // while the system and the guest memory still exist.
    if (processor) processor->ShutdownContext();
  }

  // One load of the resident data, submitted and awaited.
  bool Load() {
    // Awaiting the queue makes an iteration cover the GPU's work and not just its recording.
    return processor->BeginSubmission(true) &&
           processor->texture_cache()->LoadTextureDataFromResidentMemoryImpl(*texture, true,
                                                                             false) &&
           processor->EndSubmission(true) && processor->AwaitAllQueueOperationsCompletion();
  }

  // The image, copied out, equals the untiled guest data.
  bool Check(const std::uint8_t* guest) {
    const ui::vulkan::VulkanDevice& device = *processor->GetVulkanDevice();
    const auto& dfn = device.functions();
    VkBuffer buffer;
    VkDeviceMemory buffer_memory;
    std::uint32_t type;
    VkDeviceSize size;
    if (!ui::vulkan::util::CreateDedicatedAllocationBuffer(
            &device, kBytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
            ui::vulkan::util::MemoryPurpose::kReadback, buffer, buffer_memory, &type, &size)) {
      return false;
    }
    bool equal = false;
    if (processor->BeginSubmission(true)) {
      // Brings the image, through the cache's own tracking, to the layout from which the barriers
      // written by hand below start.
      processor->texture_cache()->TransitionTextureUsage(
          *texture, VulkanTextureCache::VulkanTexture::Usage::kTransferDst);
      // Submitted separately, because the next barrier starts from the layout that this transition
      // produces.
      processor->SubmitBarriers(true);
      // The copy reads what the loader's copy wrote.
      processor->PushImageMemoryBarrier(
          texture->image(), {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
          VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      processor->SubmitBarriers(true);
      // The row length and image height left at zero mean tightly packed rows, 4096 bytes each,
      // which matches the output pitch of the untiled data.
      VkBufferImageCopy region = {};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {kSize, kSize, 1};
      processor->deferred_command_buffer().CmdVkCopyImageToBuffer(
          texture->image(), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
      // Returns the image to the transfer destination layout. The barriers here bypass
      // TransitionTextureUsage, so the usage set above must be true again before the next load.
      processor->PushImageMemoryBarrier(
          texture->image(), {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1},
          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
          VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      // Waiting for the queue does not by itself make the copy's writes visible to the host; this
      // barrier does.
      processor->PushBufferMemoryBarrier(buffer, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                         VK_PIPELINE_STAGE_HOST_BIT,
                                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
      processor->SubmitBarriers(true);
      void* mapping;
      if (processor->EndSubmission(true) && processor->AwaitAllQueueOperationsCompletion() &&
          dfn.vkMapMemory(device.device(), buffer_memory, 0, VK_WHOLE_SIZE, 0, &mapping) ==
              VK_SUCCESS) {
        // Needed where the memory is not host coherent: without it the CPU could read stale bytes.
        ui::vulkan::util::InvalidateMappedMemoryRange(&device, buffer_memory, type, 0, size);
        std::vector<std::uint8_t> expected(kBytes);
        graphics::texture_conversion::UntileInfo untile = {};
        untile.width = kSize;
        untile.height = kSize;
        untile.input_pitch = kSize;
        untile.output_pitch = kSize;
        untile.input_format_info = graphics::FormatInfo::Get(TextureFormat::k_8_8_8_8);
        untile.output_format_info = untile.input_format_info;
        // Reverses the bytes of each 32-bit texel while untiling, so 11 22 33 44 becomes 44 33 22
        // 11.
        untile.copy_callback =
            graphics::texture_conversion::CopySwap{graphics::xenos::Endian::k8in32};
        graphics::texture_conversion::Untile(expected.data(), guest, &untile);
        equal = std::memcmp(mapping, expected.data(), kBytes) == 0;
        dfn.vkUnmapMemory(device.device(), buffer_memory);
      }
    }
    dfn.vkDestroyBuffer(device.device(), buffer, nullptr);
    dfn.vkFreeMemory(device.device(), buffer_memory, nullptr);
    return equal;
  }
};

Loader& TheLoader() {
  // Built on the first call, which Ours makes before its timed loop, and reused if the benchmark
  // function is called again.
  static Loader loader;
  return loader;
}

void Ours(benchmark::State& state) {
  Loader& loader = TheLoader();
  if (!loader.ready) {
    state.SkipWithError("the texture could not be loaded and checked on lavapipe");
    return;
  }
  for (auto _ : state) {
    if (!loader.Load()) {
      state.SkipWithError("load failed");
      return;
    }
  }
  // Counts 4,194,304 bytes per load, the same as the baseline per copy, so the two throughputs
  // compare directly.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
}

void Baseline(benchmark::State& state) {
  // Both vectors are filled here, so their pages are already touched when timing starts.
  std::vector<std::uint8_t> source(kBytes, 0x5A), destination(kBytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), kBytes);
    // Together with the clobber below, keeps the compiler from dropping a copy whose result is
    // never read.
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kBytes));
}

// The initializer registers both functions during static initialization; the constant itself is
// never read.
[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"vulkan texture load", "vulkan_texture_load", Measure::kThroughput, AtLeast(0.025)}, Ours,
    Baseline);

}  // namespace
}  // namespace qel::bench
