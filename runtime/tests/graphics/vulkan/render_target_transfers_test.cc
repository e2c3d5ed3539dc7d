// Render-target ownership transfers and the render-target update. On
// lavapipe: owners changed through the base update with the guest registers
// written by name, contents written in the render pass the update leaves
// and read back through EDRAM dumps against the CPU EDRAM model; the
// recorded commands of the transfer and clear paths. On stand-in devices:
// what lavapipe cannot show (no stencil export, no sample-rate shading).

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/render_target_cache_transfer.h"
#include "qel/graphics/register_file.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/analyzed_shader.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/edram_model.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ucode_builder.h"
#include "qel_test/vulkan_stand_in.h"
#include "vulkan_fixture.h"

namespace {

using qel::graphics::RenderTargetCache;
using qel::graphics::vulkan::DeferredCommandBuffer;
using qel::graphics::vulkan::TransferLayoutKind;
using qel::graphics::vulkan::VulkanRenderTargetCache;
using qel::graphics::xenos::MsaaSamples;
using qel::test::DecodedDeferredCommands;
using qel::test::DecodeDeferredCommands;
using qel::test::ScopedSetting;
using Command = DeferredCommandBuffer::Command;
using Transfer = RenderTargetCache::Transfer;
using RenderTargetKey = RenderTargetCache::RenderTargetKey;
using VulkanRenderTarget = VulkanRenderTargetCache::VulkanRenderTarget;

// First EDRAM tile of the owners under test. With 1280 dwords a tile at scale 1, tile 300 starts
// at dword 384000 of the dump and of the model.
constexpr std::uint32_t kBase = 300;
// 2,621,440 dwords, that is 2048 tiles of 1280. This is the unscaled size; a scaled model
// multiplies it by the scale in both directions.
constexpr std::uint32_t kEdramWords = 10 * 1024 * 1024 / 4;

// A host-visible buffer, mapped for its whole life.
struct ReadbackBuffer {
  // Null until Create runs, which tells the destructor that there is nothing to release.
  const qel::ui::vulkan::VulkanDevice* device = nullptr;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint32_t type = 0;
  VkDeviceSize allocation = 0;
  const std::uint32_t* words = nullptr;

  // The device is stored first, so a failure at either later step still leaves the destructor able
  // to free what was made. Pass the struct by reference, because a copy would destroy the same
  // handles twice.
  bool Create(const qel::ui::vulkan::VulkanDevice& vulkan_device, VkDeviceSize bytes) {
    device = &vulkan_device;
    if (!qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
            device, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
            qel::ui::vulkan::util::MemoryPurpose::kReadback, buffer, memory, &type, &allocation)) {
      return false;
    }
    void* pointer = nullptr;
    if (device->functions().vkMapMemory(device->device(), memory, 0, VK_WHOLE_SIZE, 0, &pointer) !=
        VK_SUCCESS) {
      return false;
    }
    words = static_cast<const std::uint32_t*>(pointer);
    return true;
  }
  // Has to run after the GPU has finished writing and before `words` is read: readback memory need
  // not be host-coherent, and the CPU could otherwise see stale cached contents.
  void Invalidate() const {
    qel::ui::vulkan::util::InvalidateMappedMemoryRange(device, memory, type, 0, allocation);
  }
  // Each handle is tested separately because Create can stop halfway. Nothing here waits for the
  // GPU; DumpAndDownload awaits the queue before its caller lets the buffer go out of scope.
  ~ReadbackBuffer() {
    if (!device) return;
    const auto& dfn = device->functions();
    if (words) dfn.vkUnmapMemory(device->device(), memory);
    if (buffer != VK_NULL_HANDLE) dfn.vkDestroyBuffer(device->device(), buffer, nullptr);
    if (memory != VK_NULL_HANDLE) dfn.vkFreeMemory(device->device(), memory, nullptr);
  }
};

VkClearValue Color(float r, float g, float b, float a) {
  VkClearValue value = {};
  value.color.float32[0] = r;
  value.color.float32[1] = g;
  value.color.float32[2] = b;
  value.color.float32[3] = a;
  return value;
}
// Sets the clear value as raw integers for the formats whose guest words are the bits themselves.
// GuestWords hands the same two words back untouched, so a NaN or an arbitrary pattern survives in
// the model.
VkClearValue ColorBits(std::uint32_t r, std::uint32_t g = 0) {
  VkClearValue value = {};
  value.color.uint32[0] = r;
  value.color.uint32[1] = g;
  return value;
}
// Takes the depth as the host attachment holds it. For depth format 1 that is half the guest
// depth, so Depth(0.25f, 0x33) stands for a guest depth of 0.5.
VkClearValue Depth(float depth, std::uint32_t stencil) {
  VkClearValue value = {};
  value.depthStencil = {depth, stencil};
  return value;
}

// The guest words of a host clear value, from the model's packing.
std::array<std::uint32_t, 2> GuestWords(std::uint32_t format, bool is_depth,
                                        const VkClearValue& v) {
  if (is_depth) {
    // Float24 host depth is kept halved.
    const float depth = format == 1 ? 2.0f * v.depthStencil.depth : v.depthStencil.depth;
    // The guest dword has the stencil in its low 8 bits and the 24-bit depth above it. The shift
    // binds tighter than the OR, so the depth alone is moved up. The second word stays 0 since
    // depth takes one dword a sample.
    return {(v.depthStencil.stencil & 0xFF) | qel::test::EdramStoredDepth(depth, format == 1) << 8,
            0};
  }
  const float* c = v.color.float32;
  // Going through a signed integer keeps the two's complement of negative values: 1.0 gives 0x7FFF
  // and -1.0 gives 0x8001. Without the mask, the sign bits would spill into the neighbouring
  // component.
  auto snorm = [](float value) {
    return std::uint32_t(std::int32_t(std::nearbyint(value * 32767.0f))) & 0xFFFF;
  };
  auto half = [](float value) { return qel::test::EdramFloatToHalf(value); };
  switch (format) {
    case 0:
      return qel::test::EdramPackColor({c[0], c[1], c[2], c[3]}, 0x60);
    case 5:
      // Red is in the low half of the first dword. Color(1, -1, 1, -1) becomes 0x80017FFF in both
      // words.
      return {snorm(c[0]) | snorm(c[1]) << 16, snorm(c[2]) | snorm(c[3]) << 16};
    case 6:
      return {half(c[0]) | half(c[1]) << 16, 0};
    // Raw words, used by the tests for 32_FLOAT and 32_32_FLOAT. For a 32-bit format the second
    // word is returned too, but ModelOwner writes it for 64-bit formats alone.
    default:
      return {v.color.uint32[0], v.color.uint32[1]};
  }
}

// One binding of the tiles at kBase. `format` is read together with `is_depth`: 0 is 8888 for
// colour and D24S8 for depth. An owner that is bound but not cleared by the test leaves both clear
// values empty.
struct Owner {
  std::uint32_t format;
  bool is_depth;
  MsaaSamples samples;
  // The whole target, and host pixel column 5.
  VkClearValue a, b;
};

// Runs the ownership transfers for real and compares memory. A check binds an owner with
// UpdateOne, fills it with ClearInPass, binds another over the same tiles, reads EDRAM back with
// DumpAndDownload and compares it with what ModelOwner predicts for the first. ClearInPass depends
// on the state of the latest update, so it has to follow UpdateOne directly.
class VulkanRenderTargetTransfersTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    // The fatal assertions and skips of the base setup return from that function alone, so the
    // result has to be tested here before the device is touched.
    if (HasFatalFailure() || IsSkipped()) return;
    // Depth in D32_SFLOAT_S8_UINT: 24-bit unorm host depth may round the
    // guest depth either way, a 32-bit float keeps it exactly.
    qel::test::StandInRealDeviceOverrides overrides;
    // Zero feature flags make the format look unsupported for optimal tiling. This is set before
    // SetupContext creates the context that the tests use.
    overrides.optimal_tiling_features[VK_FORMAT_D24_UNORM_S8_UINT] = 0;
    overrides.hidden_extensions = HiddenExtensions();
    qel::test::VulkanStandIn::Get().SetRealDeviceOverrides(overrides);
    // Extensions are enabled when a device is created, so a device that already exists cannot lose
    // one. The processor goes first because it was built with a pointer to the system.
    if (!overrides.hidden_extensions.empty()) {
      // The device is made again without them.
      processor_.reset();
      system_.reset();
      system_ = std::make_unique<qel::test::TestGraphicsSystem>(&memory_.memory());
      {
        // The setting has to be in force while MakeProvider runs; it ends with this block, before
        // the command processor is made.
        ScopedSetting validation("vulkan_validation_enabled", "true");
        ASSERT_TRUE(system_->MakeProvider());
      }
      processor_ = std::make_unique<qel::test::TestCommandProcessor>(system_.get(), nullptr);
    }
    // These two scoped settings live until SetUp returns, so they still hold when SetupContext
    // runs below.
    ScopedSetting scale_x("draw_resolution_scale_x", std::to_string(Scale()));
    ScopedSetting scale_y("draw_resolution_scale_y", std::to_string(Scale()));
    ASSERT_TRUE(processor_->SetupContext());
    // ModelOwner and TileWords calculate with Scale(). If the cache had settled on another scale,
    // the comparisons would look at the wrong addresses.
    ASSERT_EQ(cache().draw_resolution_scale_x(), Scale());
    // An empty program is enough, because the owners are filled with attachment clears. The shader
    // is there to be passed to Update.
    shader_ = qel::test::MakeAnalyzedShader(qel::test::ucode::Program().Build());
    // The draw's rows come from the viewport: 32 rows.
    processor_->WriteRegister(qel::graphics::PA_SU_VTX_CNTL, 1);
    processor_->WriteRegister(qel::graphics::PA_CL_VTE_CNTL, (1u << 2) | (1u << 3));
    processor_->WriteRegister(qel::graphics::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
    // Scissors of 8192 by 8192 are far larger than the surfaces used here, so the viewport height
    // remains what limits the rows.
    processor_->WriteRegister(qel::graphics::PA_SC_WINDOW_SCISSOR_BR, 8192 | (8192u << 16));
    processor_->WriteRegister(qel::graphics::PA_SC_SCREEN_SCISSOR_BR, 8192 | (8192u << 16));
    processor_->WriteRegister(qel::graphics::PA_CL_VPORT_YSCALE,
                              std::bit_cast<std::uint32_t>(32.0f));
  }
  void TearDown() override {
    if (processor_) processor_->ShutdownContext();
    qel::test::VulkanStandIn::Get().SetRealDeviceOverrides({});
    VulkanCommandProcessorTest::TearDown();
  }
  // Extensions to hide from the device. A non-empty list makes SetUp build the system and the
  // processor a second time, so an override has to return the same list throughout.
  virtual std::vector<std::string> HiddenExtensions() const { return {}; }
  // The draw resolution scale, both directions.
  virtual std::uint32_t Scale() const { return 1; }
  // A tile is 80 x 16 samples of 32 bits, 1280 dwords; the scale enlarges it both ways, so at
  // scale 2 it has 5120.
  std::uint32_t TileWords() const { return 1280 * Scale() * Scale(); }
  VulkanRenderTargetCache& cache() { return *processor_->render_target_cache(); }

  // The sample count goes in from bit 16, above the pitch: 160 with 4x gives 0x200A0. The register
  // keeps its value, so later updates use it until it is set again.
  void SetSurface(std::uint32_t pitch, MsaaSamples samples) {
    processor_->WriteRegister(qel::graphics::RB_SURFACE_INFO,
                              pitch | (std::uint32_t(samples) << 16));
  }
  // Binds one target (depth or colour 0) at kBase through the update.
  bool UpdateOne(const Owner& owner, std::uint32_t pitch = 160) {
    SetSurface(pitch, owner.samples);
    if (owner.is_depth) {
      processor_->WriteRegister(qel::graphics::RB_DEPTH_INFO, kBase | (owner.format << 16));
      // A colour write mask of 0 leaves colour unbound, whatever the colour register still holds
      // from an earlier owner.
      return cache().Update(true, 0b11, 0, *shader_);
    }
    processor_->WriteRegister(qel::graphics::RB_COLOR_INFO, kBase | (owner.format << 16));
    // Here a depth control of 0 leaves depth unbound. With one target bound, the attachment
    // cleared by ClearInPass is the owner itself.
    return cache().Update(true, 0, 0xF, *shader_);
  }
  // Enters the last update's render pass and clears its one attachment to
  // `a`, host pixel column 5 to `b`.
  void ClearInPass(const Owner& owner) {
    // Pending barriers are submitted before the pass is entered, which moves the target to the
    // layout that the pass expects. The pass and framebuffer are those of the latest update, so no
    // other update may come in between.
    processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(
        cache().last_update_render_pass(), cache().last_update_framebuffer());
    VkClearAttachment clear = {};
    clear.aspectMask =
        owner.is_depth ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
                       : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT);
    VkClearRect rect = {};
    rect.layerCount = 1;
    // The host extent already includes the draw resolution scale. It can be larger than the 32
    // rows that the model covers; the extra rows are cleared but not compared.
    rect.rect.extent = cache().last_update_framebuffer()->host_extent;
    clear.clearValue = owner.a;
    auto& commands = processor_->deferred_command_buffer();
    commands.CmdVkClearAttachments(1, &clear, 1, &rect);
    clear.clearValue = owner.b;
    // One host pixel wide and still the full height. It has to be recorded after the full clear,
    // which would overwrite it otherwise. The column gives the pattern a position, so a horizontal
    // shift or a swapped sample shows up as a mismatch.
    rect.rect.offset = {5, 0};
    rect.rect.extent.width = 1;
    commands.CmdVkClearAttachments(1, &clear, 1, &rect);
  }
  // Dumps tiles [kBase, kBase + tiles) into the EDRAM buffer and records
  // its download.
  void DumpAndDownload(std::uint32_t tiles, ReadbackBuffer& readback) {
    // Ends the submission and waits for it, so the caller needs a new BeginSubmission before
    // recording more. The caller owns the readback buffer and has to keep it for as long as it
    // reads `words`.
    EXPECT_TRUE(cache().DumpRenderTargets(kBase, tiles, 1, tiles));
    ASSERT_TRUE(readback.Create(device(), cache().edram_buffer_size()));
    // Registers the change from the dump's compute writes to a transfer read. The barrier has to
    // be submitted before the copy, or the copy could read the buffer ahead of the dump's writes.
    cache().UseEdramBuffer(VulkanRenderTargetCache::EdramBufferUsage::kTransferRead);
    processor_->SubmitBarriers(true);
    const VkBufferCopy region = {0, 0, cache().edram_buffer_size()};
    processor_->deferred_command_buffer().CmdVkCopyBuffer(cache().edram_buffer(), readback.buffer,
                                                          1, &region);
    // Makes the copied data available to host reads once the queue is idle. The invalidation
    // further down deals with the CPU side.
    processor_->PushBufferMemoryBarrier(readback.buffer, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    ASSERT_TRUE(processor_->EndSubmission(false));
    ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    readback.Invalidate();
  }
  // The model's EDRAM words of an owner cleared by ClearInPass over a
  // surface pitch of 160 samples (two tiles at 1x) and 32 rows: address ->
  // words, at the fixture's scale (host pixel column 5 is cleared to b).
  void ModelOwner(const Owner& owner, std::vector<std::uint32_t>& edram,
                  std::vector<bool>& written) const {
    // Walks host samples rather than pixels, since EDRAM stores samples. Words that the owner
    // doesn't cover stay unmarked in `written`, and the comparisons leave them out because the
    // test doesn't define their contents.
    const std::uint32_t scale = Scale();
    // Formats 5, 7 and 15 take two dwords a sample, which doubles the pitch in tiles and adds a
    // second word at each address.
    const bool is_64bpp =
        !owner.is_depth && (owner.format == 5 || owner.format == 7 || owner.format == 15);
    const bool four = owner.samples == MsaaSamples::k4X;
    // 4x puts two samples side by side in a pixel, 2x does not; both have two sample rows. At
    // scale 1, 160 x 32 pixels are therefore 160 x 32 samples at 1x, 160 x 64 at 2x and 320 x 64
    // at 4x.
    const std::uint32_t width = 160 * scale * (four ? 2 : 1);
    const std::uint32_t height = 32 * scale * (owner.samples != MsaaSamples::k1X ? 2 : 1);
    // Pitch in tiles: 160 samples are two tiles of 80. A 4x surface needs 4, and a 64-bit format
    // doubles that again. The scale is left out here because it is passed to the address function
    // separately.
    const std::uint32_t pitch = 2 * (four ? 2 : 1) * (is_64bpp ? 2 : 1);
    const auto a = GuestWords(owner.format, owner.is_depth, owner.a);
    const auto b = GuestWords(owner.format, owner.is_depth, owner.b);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        // At 4x, sample columns 10 and 11 both belong to host pixel column 5, hence the shift. At
        // 1x and 2x a sample column is a pixel column.
        const auto& value = (four ? x >> 1 : x) == 5 ? b : a;
        const std::uint32_t address =
            qel::test::EdramSampleAddress(x, y, is_64bpp, kBase, pitch, owner.is_depth, scale,
                                          scale);
        edram[address] = value[0];
        written[address] = true;
        if (is_64bpp) {
          // The two dwords of a 64-bit sample are adjacent in EDRAM.
          edram[address + 1] = value[1];
          written[address + 1] = true;
        }
      }
    }
  }

  // The first owner cleared in its pass, then the second bound: the
  // second's dump of the tiles it took from the first holds the model's
  // words of the first.
  void CheckOwnerChange(const Owner& first, const Owner& second) {
    // The transfer is checked on guest bits alone: the second owner is bound but not drawn to, so
    // its dump has to give back what the first one left. The submission begun here ends in
    // DumpAndDownload.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(UpdateOne(first));
    // The cache's arrays have depth at index 0 and colour target 0 at index 1.
    const std::uint32_t first_slot = first.is_depth ? 0 : 1;
    // Taken before the second update, because the array describes the latest update and would then
    // list the new owner.
    RenderTargetCache::RenderTarget* const first_target =
        cache().last_update_render_targets()[first_slot];
    ASSERT_NE(first_target, nullptr);
    ClearInPass(first);
    ASSERT_TRUE(UpdateOne(second));
    const std::uint32_t second_slot = second.is_depth ? 0 : 1;
    // A wider second owner also takes tiles of earlier rows' targets.
    std::vector<Transfer> transfers;
    // Copied out, since the cache's own list belongs to the latest update. The filter keeps the
    // ranges that came from the first owner; the model says nothing about the others.
    for (const Transfer& transfer : cache().last_update_transfers()[second_slot]) {
      if (transfer.source == first_target) transfers.push_back(transfer);
    }
    ASSERT_FALSE(transfers.empty());
    ReadbackBuffer readback;
    // 64 tiles are enough for the widest second owner in the rows: a 64-bit 4x surface has a pitch
    // of 8 tiles, and 32 guest rows are 64 sample rows, or 4 rows of tiles, which makes 32 tiles.
    DumpAndDownload(64, readback);

    std::vector<std::uint32_t> model(std::size_t(kEdramWords) * Scale() * Scale(), 0);
    std::vector<bool> written(model.size(), false);
    ModelOwner(first, model, written);
    std::size_t compared = 0, mismatches = 0;
    for (const Transfer& transfer : transfers) {
      for (std::uint32_t tile = transfer.start_tiles; tile < transfer.end_tiles; ++tile) {
        // The readback covers the buffer from tile 0, so an absolute tile number times the tile
        // size indexes the dump and the model alike.
        for (std::uint32_t word = tile * TileWords(); word < (tile + 1) * TileWords(); ++word) {
          if (!written[word]) continue;
          ++compared;
          // The count goes up at each differing word but stops being reported after six, which
          // keeps a wholly wrong transfer from flooding the log. The short-circuit means equal
          // words don't count.
          if (readback.words[word] != model[word] && mismatches++ < 6) {
            ADD_FAILURE() << "dword " << word << " (tile " << tile << ", column " << word % 80
                          << ", row " << word % TileWords() / (80 * Scale()) << "): " << std::hex
                          << readback.words[word] << ", model " << model[word];
          }
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
    // At least two rows of tiles of the second owner.
    EXPECT_GE(compared, 4u * TileWords());
    // Comes after DumpAndDownload has waited for the GPU, and before the next row binds its owners
    // over the same tiles.
    cache().ClearCache();
  }

  // Three owners: the first cleared, the middle bound (taking the first's
  // words), the last bound: the last's dump of the tiles it took from the
  // middle holds the first's words. Whether the last update stored host
  // depth into the EDRAM buffer is returned in stored_host_depth, whether a
  // transfer read the host depth of another target in other_host_depth.
  void CheckOwnerChain(const Owner& first, const Owner& middle, const Owner& last,
                       bool& stored_host_depth, bool& other_host_depth) {
    // Written for scale 1: the model size and the tile size of 1280 are not multiplied by Scale(),
    // unlike in CheckOwnerChange. A scaled fixture can't use it as it stands.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(UpdateOne(first));
    ClearInPass(first);
    ASSERT_TRUE(UpdateOne(middle));
    RenderTargetCache::RenderTarget* const middle_target =
        cache().last_update_render_targets()[middle.is_depth ? 0 : 1];
    ASSERT_NE(middle_target, nullptr);
    auto& commands = processor_->deferred_command_buffer();
    // Marks the end of what is recorded so far, so that the search below sees the commands of the
    // last update alone.
    const std::size_t start = commands.words().size();
    ASSERT_TRUE(UpdateOne(last));
    stored_host_depth = false;
    for (const auto& command : Since(commands, start).commands) {
      // Storing host depth is recognised by the pipeline being bound. The index is 2 for a 4x last
      // owner and 0 otherwise, which fits the 1x and 4x owners that the rows use.
      if (command.id == std::uint32_t(Command::kVkBindPipeline) &&
          command.At<DeferredCommandBuffer::ArgsVkBindPipeline>(0).pipeline ==
              cache().host_depth_store_pipeline(last.samples == MsaaSamples::k4X ? 2 : 0)) {
        stored_host_depth = true;
      }
    }
    std::vector<Transfer> transfers;
    // Transfers out of the middle owner are the ones whose words must have come through two
    // changes of owner unchanged.
    for (const Transfer& transfer : cache().last_update_transfers()[last.is_depth ? 0 : 1]) {
      if (transfer.source == middle_target) transfers.push_back(transfer);
    }
    ASSERT_FALSE(transfers.empty());
    other_host_depth = false;
    for (const Transfer& transfer : transfers) {
      // Index 0 holds the last owner's own depth target. A host depth source equal to it means
      // that the target gets its own earlier depth back; a different one means that another
      // target's image is read.
      if (transfer.host_depth_source &&
          transfer.host_depth_source != cache().last_update_render_targets()[0]) {
        other_host_depth = true;
      }
    }
    ReadbackBuffer readback;
    DumpAndDownload(64, readback);
    std::vector<std::uint32_t> model(kEdramWords, 0);
    std::vector<bool> written(kEdramWords, false);
    // Modelled from the first owner although the middle one is the source: the middle was not
    // drawn to, so it should hold the first's bits.
    ModelOwner(first, model, written);
    std::size_t compared = 0, mismatches = 0;
    for (const Transfer& transfer : transfers) {
      for (std::uint32_t word = transfer.start_tiles * 1280; word < transfer.end_tiles * 1280;
           ++word) {
        if (!written[word]) continue;
        ++compared;
        if (readback.words[word] != model[word] && mismatches++ < 6) {
          ADD_FAILURE() << "dword " << word << " (tile " << word / 1280 << ", column " << word % 80
                        << ", row " << word % 1280 / 80 << "): " << std::hex << readback.words[word]
                        << ", model " << model[word];
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_GE(compared, 4u * 1280u);
    cache().ClearCache();
  }

 public:
  static DecodedDeferredCommands Since(const DeferredCommandBuffer& commands, std::size_t start) {
    const auto& words = commands.words();
    return DecodeDeferredCommands(std::span<const std::uint64_t>(words).subspan(start));
  }

 protected:
  // Made once in SetUp and passed by reference to each update.
  std::unique_ptr<qel::graphics::Shader> shader_;
};

// The rows go through changes of format at the same size, of sample count, between 32 and 64 bits,
// and between depth and colour in both directions. In each of them the dwords must arrive bit for
// bit, however differently the two owners interpret them.
TEST_F(VulkanRenderTargetTransfersTest, OwnerChangesKeepTheGuestBits) {
  // 51/255 is exactly the byte 0x33, and its multiples give 0x66 and 0xCC, so packing to 8 bits
  // has no rounding doubt.
  const float third = 51.0f / 255.0f;
  struct Row {
    const char* name;
    Owner first, second;
  };
  // The first owner's values are chosen for how the second one reads them. 0x3F5A5A5A taken as
  // D24S8 is depth 0x3F5A5A with stencil 0x5A, and 0x00FFFF11 is depth 0x00FFFF with stencil 0x11.
  const Row rows[] = {
      {"8888 into 32_FLOAT",
       {0, false, MsaaSamples::k1X, Color(1, 0, third, 4 * third), Color(0, 1, 2 * third, 1)},
       {14, false, MsaaSamples::k1X, {}, {}}},
      {"32_FLOAT into 8888 4x",
       {14, false, MsaaSamples::k1X, ColorBits(0x3F5A5A5Au), ColorBits(0xC0400000u)},
       {0, false, MsaaSamples::k4X, {}, {}}},
      {"8888 4x into 8888 1x",
       {0, false, MsaaSamples::k4X, Color(third, 0, 1, 1), Color(1, third, 0, 0)},
       {0, false, MsaaSamples::k1X, {}, {}}},
      {"8888 2x into 16_16_FLOAT",
       {0, false, MsaaSamples::k2X, Color(third, 0, 1, 1), Color(1, third, 0, 0)},
       {6, false, MsaaSamples::k1X, {}, {}}},
      {"16_16_16_16 into 32_32_FLOAT",
       {5, false, MsaaSamples::k1X, Color(1, -1, 1, -1), Color(-1, 1, -1, 1)},
       {15, false, MsaaSamples::k1X, {}, {}}},
      {"32_32_FLOAT into 8888",
       {15, false, MsaaSamples::k1X, ColorBits(0x3EC00000u, 0xC0000000u),
        ColorBits(0x40E00000u, 0x41100000u)},
       {0, false, MsaaSamples::k1X, {}, {}}},
      {"8888 into 16_16_16_16 4x",
       {0, false, MsaaSamples::k1X, Color(1, 0, third, 4 * third), Color(0, 1, 2 * third, 1)},
       {5, false, MsaaSamples::k4X, {}, {}}},
      {"D24S8 into 32_FLOAT",
       {0, true, MsaaSamples::k1X, Depth(0.5f, 0x5A), Depth(0.25f, 0xA5)},
       {14, false, MsaaSamples::k1X, {}, {}}},
      {"32_FLOAT into D24S8",
       {14, false, MsaaSamples::k1X, ColorBits(0x3F5A5A5Au), ColorBits(0x00FFFF11u)},
       {0, true, MsaaSamples::k1X, {}, {}}},
      {"D24S8 4x into D24S8 1x",
       {0, true, MsaaSamples::k4X, Depth(0.75f, 0x11), Depth(0.125f, 0xEE)},
       {0, true, MsaaSamples::k1X, {}, {}}},
      {"D24FS8 into 8888 4x",
       {1, true, MsaaSamples::k1X, Depth(0.25f, 0x33), Depth(0.0625f, 0xCC)},
       {0, false, MsaaSamples::k4X, {}, {}}},
      {"32_FLOAT into 8888 2x",
       {14, false, MsaaSamples::k1X, ColorBits(0x3F5A5A5Au), ColorBits(0xC0400000u)},
       {0, false, MsaaSamples::k2X, {}, {}}},
      {"D24S8 2x into 32_32_FLOAT 4x",
       {0, true, MsaaSamples::k2X, Depth(0.75f, 0x11), Depth(0.125f, 0xEE)},
       {15, false, MsaaSamples::k4X, {}, {}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckOwnerChange(row.first, row.second);
  }
}

}  // namespace

namespace {

// A colour target, a depth target over it, a resolve clear of part of the
// depth target and the colour target again: every word of the colour
// target's tiles is the model's, the clear's inside its rectangle.
TEST_F(VulkanRenderTargetTransfersTest, ClearBetweenOwnersLeavesTheModelsWords) {
  const float third = 51.0f / 255.0f;
  const Owner color = {0, false, MsaaSamples::k1X, Color(1, 0, third, 4 * third),
                       Color(0, 1, 2 * third, 1)};
  const Owner depth = {0, true, MsaaSamples::k1X, {}, {}};
  // `value` is the guest dword of the clear, depth in the upper 24 bits and stencil below;
  // `rectangle` is in pixels of the depth target.
  struct Row {
    const char* name;
    std::uint64_t value;
    Transfer::Rectangle rectangle;
  };
  // The second rectangle spans columns 72 to 95 and rows 12 to 19, so it crosses the tile edges at
  // column 80 and row 16 and touches four tiles.
  const Row rows[] = {
      {"inside one tile", 0x12345678u, {16, 8, 32, 8}},
      {"across four tiles, all-ones depth", 0xFFFFFF5Au, {72, 12, 24, 8}},
      // Odd depth codes from 2^22 to 2^23 are where e * 2^-24 alone comes
      // back one lower.
      {"odd depth below 2^23", 0x65432133u, {16, 8, 32, 8}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(UpdateOne(color));
    ClearInPass(color);
    ASSERT_TRUE(UpdateOne(depth));
    RenderTargetCache::RenderTarget* depth_target = cache().last_update_render_targets()[0];
    ASSERT_NE(depth_target, nullptr);
    ASSERT_FALSE(cache().last_update_transfers()[0].empty());
    // One empty list, as the call takes a list per target. The depth target already received its
    // tiles in the update above, so this call performs the clear alone.
    const std::vector<Transfer> no_transfers[1];
    cache().PerformTransfersAndResolveClears(1, &depth_target, no_transfers, &row.value,
                                             &row.rectangle);
    // Gives the tiles back to the colour target, both the words that the clear left alone and the
    // cleared ones, which lets a single dump check the two kinds.
    ASSERT_TRUE(UpdateOne(color));
    ASSERT_FALSE(cache().last_update_transfers()[1].empty());
    ReadbackBuffer readback;
    DumpAndDownload(64, readback);

    std::vector<std::uint32_t> model(kEdramWords, 0);
    std::vector<bool> written(kEdramWords, false);
    ModelOwner(color, model, written);
    for (std::uint32_t y = row.rectangle.y_pixels;
         y < row.rectangle.y_pixels + row.rectangle.height_pixels; ++y) {
      for (std::uint32_t x = row.rectangle.x_pixels;
           x < row.rectangle.x_pixels + row.rectangle.width_pixels; ++x) {
        // Addressed with the depth flag set, as the rectangle was cleared in a depth target.
        // Colour and depth place their samples differently within a tile, so the colour address of
        // the same pixel would put the expected words elsewhere.
        model[qel::test::EdramSampleAddress(x, y, false, kBase, 2, true, 1, 1)] =
            std::uint32_t(row.value);
      }
    }
    std::size_t compared = 0, mismatches = 0;
    for (std::uint32_t word = 0; word < kEdramWords; ++word) {
      if (!written[word]) continue;
      ++compared;
      if (readback.words[word] != model[word] && mismatches++ < 6) {
        ADD_FAILURE() << "dword " << word << " (tile " << word / 1280 << ", column " << word % 80
                      << ", row " << word % 1280 / 80 << "): " << std::hex << readback.words[word]
                      << ", model " << model[word];
      }
    }
    EXPECT_EQ(mismatches, 0u);
    // An exact count: 160 x 32 samples are 5120 dwords, the whole of four tiles. Here all the
    // modelled words are compared, not just those of certain transfers.
    EXPECT_EQ(compared, 4u * 1280u);
    cache().ClearCache();
  }
}

}  // namespace

namespace {

using Owned = std::unique_ptr<RenderTargetCache::RenderTarget>;

constexpr std::uint32_t Id(Command command) { return std::uint32_t(command); }

// A target made directly, outside the ownership map.
Owned MakeTarget(VulkanRenderTargetCache& cache, std::uint32_t base, std::uint32_t format,
                 bool is_depth, MsaaSamples samples = MsaaSamples::k1X, std::uint32_t pitch = 1) {
  // The cache's map of owners doesn't know this target, so a test has to spell out its transfers
  // by hand. The caller owns it and has to keep it until the GPU is done with the commands that
  // use it.
  RenderTargetKey key;
  key.base_tiles = base;
  // Counted at 32 bits a sample for every format. A 64-bit target with a pitch of 1 here takes two
  // tiles a row.
  key.pitch_tiles_at_32bpp = pitch;
  key.msaa_samples = std::uint32_t(samples);
  key.is_depth = is_depth;
  key.resource_format = format;
  return Owned(cache.CreateRenderTarget(key));
}

// Valid for targets from MakeTarget, which come from a Vulkan cache; the static cast itself checks
// nothing.
VulkanRenderTarget& Vk(const Owned& owned) { return static_cast<VulkanRenderTarget&>(*owned); }

// The image barriers of the recorded pipeline barriers, with the index of
// the barrier command among all recorded commands.
struct Transition {
  // An index into the decoded commands, so it can be compared with the indices of passes and draws
  // to prove their order.
  std::size_t command;
  VkImage image;
  VkImageLayout new_layout;
};
std::vector<Transition> Transitions(const DecodedDeferredCommands& decoded) {
  using Args = DeferredCommandBuffer::ArgsVkPipelineBarrier;
  std::vector<Transition> transitions;
  for (std::size_t i = 0; i < decoded.commands.size(); ++i) {
    const auto& command = decoded.commands[i];
    if (command.id != Id(Command::kVkPipelineBarrier)) continue;
    const Args args = command.At<Args>(0);
    // The arguments are followed by the memory barriers, then the buffer barriers, then the image
    // barriers. The first two arrays have to be skipped by their recorded counts to reach the
    // images.
    const std::size_t images = sizeof(Args) + sizeof(VkMemoryBarrier) * args.memory_barrier_count +
                               sizeof(VkBufferMemoryBarrier) * args.buffer_memory_barrier_count;
    for (std::uint32_t j = 0; j < args.image_memory_barrier_count; ++j) {
      const auto barrier =
          command.At<VkImageMemoryBarrier>(images + j * sizeof(VkImageMemoryBarrier));
      transitions.push_back({i, barrier.image, barrier.newLayout});
    }
  }
  return transitions;
}

// Returned in recording order, so the first and last entries are the earliest and latest use of
// the command.
std::vector<std::size_t> Indices(const DecodedDeferredCommands& decoded, Command command) {
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < decoded.commands.size(); ++i) {
    if (decoded.commands[i].id == Id(command)) indices.push_back(i);
  }
  return indices;
}

// The first clear rectangle and attachment of a recorded clear.
struct RecordedClear {
  VkClearAttachment attachment;
  VkClearRect rect;
  std::uint32_t rect_count;
};
// `index` has to name a recorded attachment clear, for instance one from Indices; the command id
// isn't checked. The attachments come right after the arguments and the rectangles after them, so
// the first rectangle's offset depends on the attachment count.
RecordedClear ClearAt(const DecodedDeferredCommands& decoded, std::size_t index) {
  using Args = DeferredCommandBuffer::ArgsVkClearAttachments;
  const auto& command = decoded.commands[index];
  const Args args = command.At<Args>(0);
  RecordedClear clear;
  clear.attachment = command.At<VkClearAttachment>(sizeof(Args));
  clear.rect =
      command.At<VkClearRect>(sizeof(Args) + sizeof(VkClearAttachment) * args.attachment_count);
  clear.rect_count = args.rect_count;
  return clear;
}

// The vertex count is the first dword of a draw's arguments. The transfers draw rectangles of six
// vertices each, so the count also tells how many rectangles there were.
std::uint32_t DrawVertices(const DecodedDeferredCommands& decoded, std::size_t index) {
  return decoded.commands[index].At<std::uint32_t>(0);
}

// Covers three ways of having nothing to do: no targets at all, no targets but a clear value, and
// targets whose transfer lists are empty or whose slot is null.
TEST_F(VulkanRenderTargetTransfersTest, NoTargetsRecordNothingButTheTimestamp) {
  ASSERT_TRUE(processor_->BeginSubmission(true));
  auto& commands = processor_->deferred_command_buffer();
  const std::size_t start = commands.words().size();
  cache().PerformTransfersAndResolveClears(0, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(commands.words().size(), start);
  const std::uint64_t value = 0;
  const Transfer::Rectangle rectangle = {0, 0, 8, 8};
  // With a clear requested but no targets, timestamps are tolerated; a barrier, pass or clear
  // would fail the loop below.
  cache().PerformTransfersAndResolveClears(0, nullptr, nullptr, &value, &rectangle);
  for (const auto& command : Since(commands, start).commands) {
    EXPECT_EQ(command.id, Id(Command::kVkWriteTimestamp));
  }
  // Targets without transfers and without a clear need nothing either.
  Owned target = MakeTarget(cache(), 100, 0, false);
  ASSERT_NE(target, nullptr);
  RenderTargetCache::RenderTarget* targets[2] = {target.get(), nullptr};
  const std::vector<Transfer> none[2];
  const std::size_t before = commands.words().size();
  cache().PerformTransfersAndResolveClears(2, targets, none, nullptr, nullptr);
  EXPECT_EQ(commands.words().size(), before);
  // The layout shows that the target was not even moved to an attachment layout, which would cost
  // a barrier for nothing.
  EXPECT_EQ(Vk(target).current_layout(), VK_IMAGE_LAYOUT_UNDEFINED);
  ASSERT_TRUE(processor_->EndSubmission(false));
  processor_->AwaitAllQueueOperationsCompletion();
}

// The first slot reads `b`, and the second slot then overwrites `b` from `c`. If both destinations
// were made attachments up front, the first draw would sample an image that is no longer in a
// readable layout.
TEST_F(VulkanRenderTargetTransfersTest, AnEarlierSlotsSourceStaysReadableUntilItsOwnPass) {
  Owned a = MakeTarget(cache(), 100, 0, false);
  Owned b = MakeTarget(cache(), 200, 14, false);
  Owned c = MakeTarget(cache(), 300, 0, false);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  auto& commands = processor_->deferred_command_buffer();
  const std::size_t start = commands.words().size();
  RenderTargetCache::RenderTarget* targets[2] = {a.get(), b.get()};
  // A transfer lists its first tile, the tile after its last, the source, and the source of host
  // depth, which is null for these colour targets.
  const std::vector<Transfer> transfers[2] = {{{100, 101, b.get(), nullptr}},
                                              {{200, 201, c.get(), nullptr}}};
  cache().PerformTransfersAndResolveClears(2, targets, transfers, nullptr, nullptr);
  const DecodedDeferredCommands decoded = Since(commands, start);
  // The command that begins a pass depends on whether the processor uses dynamic rendering, so the
  // test looks for the one that applies.
  const std::vector<std::size_t> passes =
      Indices(decoded, processor_->UsesDynamicRendering() ? Command::kVkBeginRendering
                                                          : Command::kVkBeginRenderPass);
  ASSERT_EQ(passes.size(), 2u);
  const std::vector<std::size_t> draws = Indices(decoded, Command::kVkDraw);
  ASSERT_EQ(draws.size(), 2u);
  EXPECT_LT(passes[0], draws[0]);
  EXPECT_LT(draws[0], passes[1]);
  EXPECT_LT(passes[1], draws[1]);
  // Before the first pass: a becomes an attachment, b and c shader-read
  // sources; b becomes an attachment only before its own pass.
  std::vector<std::pair<VkImage, VkImageLayout>> before_first, before_second;
  for (const Transition& transition : Transitions(decoded)) {
    (transition.command < passes[0] ? before_first : before_second)
        .push_back({transition.image, transition.new_layout});
    // No layout change may be recorded once the second pass has begun.
    EXPECT_LT(transition.command, passes[1]);
  }
  using Pair = std::pair<VkImage, VkImageLayout>;
  // Compared in order: the destination first, then both sources. The source of the second slot is
  // already made readable here, so the second pass needs a single transition.
  const std::vector<Pair> expected_first = {
      {Vk(a).image(), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
      {Vk(b).image(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
      {Vk(c).image(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
  const std::vector<Pair> expected_second = {
      {Vk(b).image(), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}};
  EXPECT_EQ(before_first, expected_first);
  EXPECT_EQ(before_second, expected_second);
  // `b` ends as an attachment, the later of its two roles, while `c` was read and nothing else.
  EXPECT_EQ(Vk(b).current_layout(), VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
  EXPECT_EQ(Vk(c).current_layout(), VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  ASSERT_TRUE(processor_->EndSubmission(false));
  processor_->AwaitAllQueueOperationsCompletion();
}

// A pitch of one tile at 32 bits is two tiles at 64 bits. This affects both the addresses pushed
// to the shader and how a range of tiles splits into rectangles on the destination.
TEST_F(VulkanRenderTargetTransfersTest, SixtyFourBitDestinationsUseTwiceTheirPitch) {
  struct Row {
    const char* name;
    std::uint32_t dest_format;
    std::uint32_t source_format;
    std::uint32_t dest_pitch_in_address;
    std::uint32_t source_pitch_in_address;
    // Tiles 100-102: one full row and one tile of the next at two tiles
    // a row, three rows at one.
    std::uint32_t vertices;
  };
  // Tiles 100 to 102 lie 0 to 2 from the destination's base. At two tiles a row that is a full row
  // plus a single tile, two rectangles or 12 vertices; at one tile a row it is one rectangle three
  // rows high, 6 vertices.
  const Row rows[] = {
      {"64-bit from 32-bit", 5, 0, 2, 1, 12},
      {"32-bit from 64-bit", 0, 15, 1, 2, 6},
      {"64-bit from 64-bit", 15, 7, 2, 2, 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Owned dest = MakeTarget(cache(), 100, row.dest_format, false);
    Owned source = MakeTarget(cache(), 40, row.source_format, false);
    ASSERT_TRUE(dest && source);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    auto& commands = processor_->deferred_command_buffer();
    const std::size_t start = commands.words().size();
    RenderTargetCache::RenderTarget* targets[1] = {dest.get()};
    const std::vector<Transfer> transfers[1] = {{{100, 103, source.get(), nullptr}}};
    cache().PerformTransfersAndResolveClears(1, targets, transfers, nullptr, nullptr);
    const DecodedDeferredCommands decoded = Since(commands, start);
    const std::vector<std::size_t> draws = Indices(decoded, Command::kVkDraw);
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(DrawVertices(decoded, draws[0]), row.vertices);
    const std::vector<std::size_t> pushes = Indices(decoded, Command::kVkPushConstants);
    ASSERT_EQ(pushes.size(), 1u);
    using Args = DeferredCommandBuffer::ArgsVkPushConstants;
    const auto& push = decoded.commands[pushes[0]];
    // The address constant is at offset 0 and is pushed once, even when the transfer needs two
    // rectangles.
    EXPECT_EQ(push.At<Args>(0).offset, 0u);
    // One packed dword: destination pitch, source pitch from bit 10, and from bit 20 the distance
    // between the bases, 100 - 40 = 60. The first row gives 2 | 1 << 10 | 60 << 20 = 0x03C00402.
    EXPECT_EQ(push.At<std::uint32_t>(sizeof(Args)),
              row.dest_pitch_in_address | row.source_pitch_in_address << 10 | 60u << 20);
    ASSERT_TRUE(processor_->EndSubmission(false));
    processor_->AwaitAllQueueOperationsCompletion();
  }
}

TEST_F(VulkanRenderTargetTransfersTest, ClearsEnterThePassAndFollowTheTransfers) {
  // A second cache on the same command processor at a scale of 2 x 2, so that the scaling of the
  // clear rectangle shows. It is independent of the fixture's own cache and has to be shut down by
  // the test.
  auto scaled = std::make_unique<VulkanRenderTargetCache>(
      processor_->registers(), memory_.memory(), &processor_->trace_writer(), 2, 2, *processor_);
  ASSERT_TRUE(scaled->Initialize(processor_->shared_memory_binding_count()));
  struct Row {
    const char* name;
    bool is_depth;
    std::uint32_t format;
    bool with_transfer;
    std::uint64_t value;
    VkClearValue expected;
  };
  VkClearValue red = {};
  red.color.float32[0] = 1.0f;
  red.color.float32[3] = 1.0f;
  const std::uint32_t d = 0xFFFFFF;
  // In 8888 the low byte is red, so 0xFF0000FF is opaque red. The depth values have the stencil in
  // the low byte: 0xFFFFFF5A is depth 0xFFFFFF with stencil 0x5A.
  const Row rows[] = {
      {"colour without transfers", false, 0, false, 0xFF0000FFu, red},
      {"colour after a transfer", false, 0, true, 0xFF0000FFu, red},
      {"32_FLOAT bits", false, 14, false, 0x7F812345u, ColorBits(0x7F812345u)},
      {"all-ones D24S8 depth is 1.0", true, 0, true, 0xFFFFFF5Au, Depth(1.0f, 0x5A)},
      {"D24FS8 is halved", true, 1, false, (std::uint64_t(d) << 8) | 7,
       Depth(qel::graphics::xenos::Float20e4To32(d) * 0.5f, 7)},
  };
  // In guest pixels. At scale 2 the recorded rectangle must start at (16, 8) and measure 32 x 16.
  const Transfer::Rectangle rectangle = {8, 4, 16, 8};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Owned dest = MakeTarget(*scaled, 100, row.format, row.is_depth);
    Owned source = MakeTarget(*scaled, 40, 0, false);
    ASSERT_TRUE(dest && source);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    auto& commands = processor_->deferred_command_buffer();
    const std::size_t start = commands.words().size();
    RenderTargetCache::RenderTarget* targets[1] = {dest.get()};
    std::vector<Transfer> transfers[1];
    if (row.with_transfer) transfers[0].push_back({100, 101, source.get(), nullptr});
    scaled->PerformTransfersAndResolveClears(1, targets, transfers, &row.value, &rectangle);
    const DecodedDeferredCommands decoded = Since(commands, start);
    const std::vector<std::size_t> passes =
        Indices(decoded, processor_->UsesDynamicRendering() ? Command::kVkBeginRendering
                                                            : Command::kVkBeginRenderPass);
    ASSERT_EQ(passes.size(), 1u);
    const std::vector<std::size_t> clears = Indices(decoded, Command::kVkClearAttachments);
    const std::vector<std::size_t> draws = Indices(decoded, Command::kVkDraw);
    if (row.with_transfer) {
      ASSERT_FALSE(draws.empty());
      // The last clear is the one of interest: a depth transfer without stencil export records a
      // stencil clear of its own before its draws. A resolve clear recorded ahead of a draw could
      // be overwritten by the transfer.
      EXPECT_GT(clears.back(), draws.back());
    } else {
      EXPECT_TRUE(draws.empty());
    }
    ASSERT_FALSE(clears.empty());
    EXPECT_GT(clears.back(), passes[0]);
    // The pass is left open after the clear, so whatever is recorded next has to enter its own or
    // end this one.
    EXPECT_EQ(Indices(decoded, Command::kVkEndRenderPass).size(), 0u);
    const RecordedClear clear = ClearAt(decoded, clears.back());
    EXPECT_EQ(clear.rect_count, 1u);
    EXPECT_EQ(clear.rect.rect.offset.x, 16);
    EXPECT_EQ(clear.rect.rect.offset.y, 8);
    EXPECT_EQ(clear.rect.rect.extent.width, 32u);
    EXPECT_EQ(clear.rect.rect.extent.height, 16u);
    EXPECT_EQ(clear.rect.layerCount, 1u);
    if (row.is_depth) {
      EXPECT_EQ(clear.attachment.aspectMask,
                VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT));
      EXPECT_EQ(clear.attachment.clearValue.depthStencil.depth, row.expected.depthStencil.depth);
      EXPECT_EQ(clear.attachment.clearValue.depthStencil.stencil,
                row.expected.depthStencil.stencil);
    } else {
      EXPECT_EQ(clear.attachment.aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT));
      EXPECT_EQ(clear.attachment.colorAttachment, 0u);
      // Compared as integers. 0x7F812345 is a NaN as a float and would not compare equal even to
      // itself, and the raw bits are what has to survive.
      for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(clear.attachment.clearValue.color.uint32[i], row.expected.color.uint32[i]) << i;
      }
    }
    ASSERT_TRUE(processor_->EndSubmission(false));
    processor_->AwaitAllQueueOperationsCompletion();
  }
  // The targets of the rows are already gone and the queue has been awaited in each row, so
  // nothing still uses the cache's objects.
  scaled->Shutdown();
}

// A failure in one slot must not stop the call: the first slot loses both its transfer and its
// clear, and the second is still cleared.
TEST_F(VulkanRenderTargetTransfersTest, ASlotWithoutPassOrFramebufferIsSkipped) {
  struct Row {
    const char* name;
    const char* failing_call;
    // Of the first slot, whose pass no other row made before.
    std::uint32_t format;
  };
  const Row rows[] = {
      {"no framebuffer", "vkCreateFramebuffer", 0},
      {"no render pass", "vkCreateRenderPass", 3},
  };
  qel::test::VulkanStandIn& stand_in = qel::test::VulkanStandIn::Get();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Owned a = MakeTarget(cache(), 100, row.format, false);
    Owned b = MakeTarget(cache(), 200, 0, false);
    Owned source = MakeTarget(cache(), 300, 14, false);
    ASSERT_TRUE(a && b && source);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    auto& commands = processor_->deferred_command_buffer();
    const std::size_t start = commands.words().size();
    // Aims at the next use of the call, by counting the uses so far. Targets are created
    // beforehand so that the failure falls into the transfer call and not into the setup.
    stand_in.InjectResult(row.failing_call, stand_in.Uses(row.failing_call) + 1,
                          VK_ERROR_OUT_OF_HOST_MEMORY);
    RenderTargetCache::RenderTarget* targets[2] = {a.get(), b.get()};
    const std::vector<Transfer> transfers[2] = {{{100, 101, source.get(), nullptr}}, {}};
    // One value per slot: 0xFF is red without alpha and 0xFF00 is green, which makes the surviving
    // clear identifiable.
    const std::uint64_t values[2] = {0xFFu, 0xFF00u};
    const Transfer::Rectangle rectangle = {0, 0, 8, 8};
    cache().PerformTransfersAndResolveClears(2, targets, transfers, values, &rectangle);
    const DecodedDeferredCommands decoded = Since(commands, start);
    // Neither the transfer nor the clear of a; b's clear, green.
    EXPECT_TRUE(Indices(decoded, Command::kVkDraw).empty());
    const std::vector<std::size_t> clears = Indices(decoded, Command::kVkClearAttachments);
    ASSERT_EQ(clears.size(), 1u);
    // Green set and red at zero proves that the one recorded clear is that of `b`, not of `a`.
    EXPECT_EQ(ClearAt(decoded, clears[0]).attachment.clearValue.color.float32[1], 1.0f);
    EXPECT_EQ(ClearAt(decoded, clears[0]).attachment.clearValue.color.float32[0], 0.0f);
    ASSERT_TRUE(processor_->EndSubmission(false));
    processor_->AwaitAllQueueOperationsCompletion();
  }
}

}  // namespace

namespace {

// Follows repeated updates from the first one, which may create objects, to an identical one,
// which may create and record nothing, then to changes of pitch and of attachments.
TEST_F(VulkanRenderTargetTransfersTest, UpdatesReusePassesAndFramebuffers) {
  ASSERT_TRUE(processor_->BeginSubmission(true));
  SetSurface(160, MsaaSamples::k1X);
  processor_->WriteRegister(qel::graphics::RB_COLOR_INFO, kBase);
  // Depth sits at tile 600, well away from the colour target at 300, so the two don't take tiles
  // from each other.
  processor_->WriteRegister(qel::graphics::RB_DEPTH_INFO, 600);
  ASSERT_TRUE(cache().Update(true, 0b11, 0xF, *shader_));
  const VulkanRenderTargetCache::RenderPassKey key = cache().last_update_render_pass_key();
  // Bit 0 stands for depth and bit 1 for colour target 0; both are bound.
  EXPECT_EQ(key.depth_and_color_used, 0b11u);
  EXPECT_EQ(key.msaa_samples, 0u);
  const VkRenderPass pass = cache().last_update_render_pass();
  const VulkanRenderTargetCache::Framebuffer* framebuffer = cache().last_update_framebuffer();
  ASSERT_NE(pass, VkRenderPass(VK_NULL_HANDLE));
  ASSERT_NE(framebuffer, nullptr);
  EXPECT_EQ(framebuffer->host_extent.width, 160u);
  // The first update moved both targets into attachment layouts.
  EXPECT_TRUE(processor_->SubmitBarriers(false));
  const std::size_t passes = cache().render_pass_count();
  const std::size_t framebuffers = cache().framebuffer_count();
  auto& commands = processor_->deferred_command_buffer();
  // Taken after the barriers of the first update were submitted, so that the repeated update can
  // be shown to add no words.
  const std::size_t start = commands.words().size();

  ASSERT_TRUE(cache().Update(true, 0b11, 0xF, *shader_));
  EXPECT_EQ(cache().last_update_render_pass(), pass);
  EXPECT_EQ(cache().last_update_framebuffer(), framebuffer);
  EXPECT_EQ(cache().render_pass_count(), passes);
  EXPECT_EQ(cache().framebuffer_count(), framebuffers);
  // False means that nothing was waiting: both targets were already in attachment layouts.
  EXPECT_FALSE(processor_->SubmitBarriers(false));
  EXPECT_EQ(commands.words().size(), start);

  // Another pitch: other targets, the same render pass, another
  // framebuffer.
  SetSurface(320, MsaaSamples::k1X);
  ASSERT_TRUE(cache().Update(true, 0b11, 0xF, *shader_));
  EXPECT_EQ(cache().last_update_render_pass(), pass);
  EXPECT_NE(cache().last_update_framebuffer(), framebuffer);
  // Its transfers out of the old targets have framebuffers of their own.
  EXPECT_GT(cache().framebuffer_count(), framebuffers);
  // The wider colour target starts at the same base tile, so it takes over tiles that the narrower
  // one owned.
  EXPECT_FALSE(cache().last_update_transfers()[1].empty());
  EXPECT_EQ(cache().last_update_framebuffer()->host_extent.width, 320u);

  // Neither depth nor colour: the pass without attachments of the sample
  // count.
  struct Row {
    const char* name;
    MsaaSamples samples;
  };
  const Row rows[] = {{"1x", MsaaSamples::k1X}, {"4x", MsaaSamples::k4X}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetSurface(160, row.samples);
    // With no depth and no colour used there are no targets, yet a draw still needs a pass and a
    // framebuffer to run in.
    ASSERT_TRUE(cache().Update(true, 0, 0, *shader_));
    VulkanRenderTargetCache::RenderPassKey empty;
    // The sample count is the one thing that tells these empty passes apart, so the remaining key
    // fields keep their default values.
    empty.msaa_samples = std::uint32_t(row.samples);
    EXPECT_EQ(cache().last_update_render_pass_key().key, empty.key);
    EXPECT_EQ(cache().last_update_render_pass(), cache().GetHostRenderTargetsRenderPass(empty));
    EXPECT_NE(cache().last_update_render_pass(), VkRenderPass(VK_NULL_HANDLE));
    ASSERT_NE(cache().last_update_framebuffer(), nullptr);
  }
  // The draw can enter what the update left.
  processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(cache().last_update_render_pass(),
                                                                cache().last_update_framebuffer());
  ASSERT_TRUE(processor_->EndSubmission(false));
  processor_->AwaitAllQueueOperationsCompletion();
}

// An update binding what the last one bound keeps its state; each kind of
// change between two updates sets it again, with attachments of the newly
// bound targets.
TEST_F(VulkanRenderTargetTransfersTest, UpdatesKeepTheLastStateOnlyWhileNothingChanged) {
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // The colour mask is fixed at 0xF, so colour 0 is bound in every case. Depth is bound when
  // depth_control is not 0, and otherwise depth_info has no bearing on the attachments.
  auto bind = [&](std::uint32_t pitch, MsaaSamples samples, std::uint32_t color_info,
                  std::uint32_t depth_info, std::uint32_t depth_control) {
    SetSurface(pitch, samples);
    processor_->WriteRegister(qel::graphics::RB_COLOR_INFO, color_info);
    processor_->WriteRegister(qel::graphics::RB_DEPTH_INFO, depth_info);
    return cache().Update(true, depth_control, 0xF, *shader_);
  };
  // The attachments name the views of the targets the base bound.
  auto expect_attachments_of_bound = [&]() {
    // Compares image views instead of counters, so attachments still naming the targets of an
    // earlier update would be caught even if the set count were right. An unbound depth has to
    // give a null view.
    const auto& attachments = cache().GetLastUpdateRenderingAttachments();
    RenderTargetCache::RenderTarget* const* bound = cache().last_update_render_targets();
    const auto* depth = static_cast<const VulkanRenderTarget*>(bound[0]);
    EXPECT_EQ(attachments.depth.imageView,
              depth ? depth->view_depth_stencil() : VkImageView(VK_NULL_HANDLE));
    const auto* color = static_cast<const VulkanRenderTarget*>(bound[1]);
    ASSERT_NE(color, nullptr);
    EXPECT_EQ(attachments.color_count, 1u);
    EXPECT_EQ(attachments.color[0].imageView, color->view_depth_color());
  };
  ASSERT_TRUE(bind(160, MsaaSamples::k1X, kBase, 600, 0));
  expect_attachments_of_bound();
  // The count goes up when an update sets its state anew. An unchanged count after the same
  // registers shows that the update kept what it had.
  const std::uint64_t first_sets = cache().last_update_set_count();
  ASSERT_TRUE(bind(160, MsaaSamples::k1X, kBase, 600, 0));
  EXPECT_EQ(cache().last_update_set_count(), first_sets);
  expect_attachments_of_bound();

  struct Row {
    const char* name;
    std::uint32_t pitch;
    MsaaSamples samples;
    std::uint32_t color_info, depth_info, depth_control;
  };
  // Each row changes one thing against the row before it.
  const Row rows[] = {
      {"pitch", 320, MsaaSamples::k1X, kBase, 600, 0},
      {"colour base", 320, MsaaSamples::k1X, kBase + 40, 600, 0},
      {"colour format", 320, MsaaSamples::k1X, (kBase + 40) | (6u << 16), 600, 0},
      {"depth bound", 320, MsaaSamples::k1X, (kBase + 40) | (6u << 16), 600, 0b11},
      {"depth format", 320, MsaaSamples::k1X, (kBase + 40) | (6u << 16), 600 | (1u << 16), 0b11},
      {"samples", 320, MsaaSamples::k4X, (kBase + 40) | (6u << 16), 600 | (1u << 16), 0b11},
      {"depth unbound", 320, MsaaSamples::k4X, (kBase + 40) | (6u << 16), 600, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Read again for each row, since the state carries over from the row before it and the
    // expected count is relative to that.
    const std::uint64_t sets = cache().last_update_set_count();
    ASSERT_TRUE(bind(row.pitch, row.samples, row.color_info, row.depth_info, row.depth_control));
    EXPECT_EQ(cache().last_update_set_count(), sets + 1);
    expect_attachments_of_bound();
    // The same again keeps it.
    ASSERT_TRUE(bind(row.pitch, row.samples, row.color_info, row.depth_info, row.depth_control));
    EXPECT_EQ(cache().last_update_set_count(), sets + 1);
    expect_attachments_of_bound();
  }

  // Attachments set from outside are not taken for the update's own.
  cache().SetLastUpdateRenderingAttachments(VulkanRenderTargetCache::RenderingAttachments());
  // Read after the attachments were replaced, so the step below is due to the update alone.
  const std::uint64_t sets = cache().last_update_set_count();
  // Repeats the registers of the last row. With nothing changed in the binding, the update still
  // has to set its state again, because the attachments are no longer its own.
  const Row& last = rows[std::size(rows) - 1];
  ASSERT_TRUE(bind(last.pitch, last.samples, last.color_info, last.depth_info, last.depth_control));
  EXPECT_EQ(cache().last_update_set_count(), sets + 1);
  expect_attachments_of_bound();
  processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(cache().last_update_render_pass(),
                                                                cache().last_update_framebuffer());
  ASSERT_TRUE(processor_->EndSubmission(false));
  processor_->AwaitAllQueueOperationsCompletion();
}

// After a rejected update the pass key and framebuffer of the last good one stay together.
// Replacing just one of them would leave a pair that doesn't match.
TEST_F(VulkanRenderTargetTransfersTest, AFailedBaseUpdateKeepsTheLastState) {
  ASSERT_TRUE(processor_->BeginSubmission(true));
  SetSurface(160, MsaaSamples::k1X);
  processor_->WriteRegister(qel::graphics::RB_COLOR_INFO, kBase);
  ASSERT_TRUE(cache().Update(true, 0, 0xF, *shader_));
  const VulkanRenderTargetCache::RenderPassKey key = cache().last_update_render_pass_key();
  const VulkanRenderTargetCache::Framebuffer* framebuffer = cache().last_update_framebuffer();
  // 8x is no sample count of the guest.
  processor_->WriteRegister(qel::graphics::RB_SURFACE_INFO, 160 | (3u << 16));
  EXPECT_FALSE(cache().Update(true, 0, 0xF, *shader_));
  EXPECT_EQ(cache().last_update_render_pass_key().key, key.key);
  EXPECT_EQ(cache().last_update_framebuffer(), framebuffer);
  ASSERT_TRUE(processor_->EndSubmission(false));
  processor_->AwaitAllQueueOperationsCompletion();
}

}  // namespace

namespace {

// Stand-in devices: recording only, nothing executes.
class VulkanRenderTargetTransfersStandInTest : public qel::test::VulkanTest {
 protected:
  void TearDown() override {
    if (processor_) {
      processor_->ShutdownContext();
    }
    processor_.reset();
    system_.reset();
    VulkanTest::TearDown();
  }
  // A capable device without stencil export and without sample-rate
  // shading unless changed.
  bool Start(const qel::test::StandInPhysicalDevice& physical_device) {
    // Returns false at the first step that fails; TearDown copes with whatever was made until
    // then.
    if (!memory_.ok()) return false;
    // Has to come before MakeProvider, which creates its device from the list set here.
    qel::test::VulkanStandIn::Get().SetDevices({physical_device});
    system_ = std::make_unique<qel::test::TestGraphicsSystem>(&memory_.memory());
    if (!system_->MakeProvider()) return false;
    processor_ = std::make_unique<qel::test::TestCommandProcessor>(system_.get(), nullptr);
    return processor_->SetupContext();
  }
  // A starting point that a test can change before passing it to Start, as the interlock test does
  // with its extension and features.
  static qel::test::StandInPhysicalDevice Device() {
    return qel::test::StandInPhysicalDevice::Capable("Stand-in GPU",
                                                     VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
  }
  VulkanRenderTargetCache& cache() { return *processor_->render_target_cache(); }

  // Declared first and so destroyed last: the system keeps a pointer to this memory, and the
  // processor one to the system. Keep the three in this order.
  qel::test::GuestMemory memory_;
  std::unique_ptr<qel::test::TestGraphicsSystem> system_;
  std::unique_ptr<qel::test::TestCommandProcessor> processor_;
};

// Without stencil export a fragment shader can't write a stencil value, so the transfer clears
// stencil to 0 and then sets it a bit at a time, each draw being limited by the write mask.
// Without sample-rate shading this has to be repeated for each of the four samples.
TEST_F(VulkanRenderTargetTransfersStandInTest, WithoutStencilExportEveryBitIsDrawn) {
  ASSERT_TRUE(Start(Device()));
  ASSERT_FALSE(processor_->GetVulkanDevice()->extensions().ext_shader_stencil_export);
  ASSERT_FALSE(processor_->GetVulkanDevice()->properties().sampleRateShading);
  // Depth written from a colour source, with the host depth of a third target. This needs both the
  // stencil bit draws and depth draws that read two images.
  Owned dest = MakeTarget(cache(), 100, 0, true, MsaaSamples::k4X);
  Owned source = MakeTarget(cache(), 40, 0, false, MsaaSamples::k4X);
  Owned host_depth = MakeTarget(cache(), 60, 0, true, MsaaSamples::k4X);
  ASSERT_TRUE(dest && source && host_depth);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  auto& commands = processor_->deferred_command_buffer();
  const std::size_t start = commands.words().size();
  RenderTargetCache::RenderTarget* targets[1] = {dest.get()};
  // Tiles 100-101 at one tile a row: one rectangle of two rows.
  const std::vector<Transfer> transfers[1] = {{{100, 102, source.get(), host_depth.get()}}};
  cache().PerformTransfersAndResolveClears(1, targets, transfers, nullptr, nullptr);
  const DecodedDeferredCommands decoded = VulkanRenderTargetTransfersTest::Since(commands, start);

  const std::vector<std::size_t> passes = Indices(decoded, Command::kVkBeginRenderPass);
  ASSERT_EQ(passes.size(), 1u);
  const std::vector<std::size_t> draws = Indices(decoded, Command::kVkDraw);
  // Four per-sample pipelines: eight bit draws each, then one depth draw
  // each.
  ASSERT_EQ(draws.size(), 4u * 8u + 4u);
  const std::vector<std::size_t> clears = Indices(decoded, Command::kVkClearAttachments);
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_GT(clears[0], passes[0]);
  // The clear has to come before the draws: a bit draw can set its bit but leaves it alone where
  // the source bit is 0.
  EXPECT_LT(clears[0], draws[0]);
  const RecordedClear clear = ClearAt(decoded, clears[0]);
  EXPECT_EQ(clear.attachment.aspectMask, VkImageAspectFlags(VK_IMAGE_ASPECT_STENCIL_BIT));
  EXPECT_EQ(clear.attachment.clearValue.depthStencil.stencil, 0u);
  EXPECT_EQ(clear.rect_count, 1u);
  // 4x: 40 x 8 pixels a tile.
  EXPECT_EQ(clear.rect.rect.extent.width, 40u);
  // Two tiles stacked at one tile a row, 8 pixels each, make 16 rows, covered by a single
  // rectangle.
  EXPECT_EQ(clear.rect.rect.extent.height, 16u);

  // The write masks and stencil_mask pushes of the bit draws.
  std::vector<std::uint32_t> write_masks, pushed_masks;
  std::vector<VkPipelineLayout> layouts_before_depth_draws;
  using PushArgs = DeferredCommandBuffer::ArgsVkPushConstants;
  using BindArgs = DeferredCommandBuffer::ArgsVkBindDescriptorSets;
  // The two kinds of draw have different pipeline layouts, which is how the loop below tells their
  // constants and descriptor sets apart.
  const VkPipelineLayout bit_layout =
      cache().transfer_pipeline_layout(TransferLayoutKind::kColorSourceStencilBit);
  const VkPipelineLayout depth_layout =
      cache().transfer_pipeline_layout(TransferLayoutKind::kColorSourceHostDepthImage);
  std::vector<VkDescriptorSet> bit_sets;
  int address_pushes = 0;
  for (std::size_t i = 0; i < decoded.commands.size(); ++i) {
    const auto& command = decoded.commands[i];
    if (command.id == Id(Command::kVkSetStencilWriteMask)) {
      // Byte 4 skips the face mask, the first argument, to reach the write mask.
      write_masks.push_back(command.At<std::uint32_t>(4));
    } else if (command.id == Id(Command::kVkPushConstants) &&
               command.At<PushArgs>(0).layout == bit_layout) {
      // Offset 0 is the address, 4 stencil_mask.
      if (command.At<PushArgs>(0).offset == 4) {
        pushed_masks.push_back(command.At<std::uint32_t>(sizeof(PushArgs)));
      } else {
        ++address_pushes;
        EXPECT_EQ(command.At<PushArgs>(0).offset, 0u);
      }
    } else if (command.id == Id(Command::kVkBindDescriptorSets)) {
      const BindArgs args = command.At<BindArgs>(0);
      if (args.layout == bit_layout) {
        // The bit draws' source is bound once before the first draw and stays bound for all 32.
        EXPECT_LT(i, draws[0]);
        bit_sets.push_back(command.At<VkDescriptorSet>(sizeof(BindArgs)));
      } else {
        EXPECT_EQ(args.layout, depth_layout);
        // Draw 31 is the last of the bit draws, so the depth draws' sets come after the whole
        // stencil part.
        EXPECT_GT(i, draws[31]);
      }
    }
  }
  // 1, 2, 4 up to 128, four times over. The write mask and the pushed mask must run through the
  // same list, or a draw would test one bit of the source and write another.
  std::vector<std::uint32_t> expected_masks;
  for (int k = 0; k < 4; ++k) {
    for (std::uint32_t b = 0; b < 8; ++b) expected_masks.push_back(1u << b);
  }
  EXPECT_EQ(write_masks, expected_masks);
  // stencil_mask follows the address dword; the address itself is pushed
  // once.
  EXPECT_EQ(pushed_masks, expected_masks);
  EXPECT_EQ(address_pushes, 1);
  // The bit draws read the source alone, no host-depth images.
  const std::vector<VkDescriptorSet> expected_sets = {Vk(source).GetDescriptorSetTransferSource()};
  EXPECT_EQ(bit_sets, expected_sets);
  ASSERT_TRUE(processor_->EndSubmission(false));
}

// Samples that can't be shaded separately within one draw are written by one draw each, with a
// pipeline for each sample.
TEST_F(VulkanRenderTargetTransfersStandInTest, WithoutSampleRateShadingEachSampleDrawsAlone) {
  ASSERT_TRUE(Start(Device()));
  struct Row {
    const char* name;
    MsaaSamples samples;
    std::uint32_t draws;
  };
  const Row rows[] = {
      {"1x", MsaaSamples::k1X, 1}, {"2x", MsaaSamples::k2X, 2}, {"4x", MsaaSamples::k4X, 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Owned dest = MakeTarget(cache(), 100, 0, false, row.samples);
    Owned source = MakeTarget(cache(), 40, 14, false, row.samples);
    ASSERT_TRUE(dest && source);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    auto& commands = processor_->deferred_command_buffer();
    const std::size_t start = commands.words().size();
    RenderTargetCache::RenderTarget* targets[1] = {dest.get()};
    const std::vector<Transfer> transfers[1] = {{{100, 101, source.get(), nullptr}}};
    cache().PerformTransfersAndResolveClears(1, targets, transfers, nullptr, nullptr);
    const DecodedDeferredCommands decoded = VulkanRenderTargetTransfersTest::Since(commands, start);
    EXPECT_EQ(Indices(decoded, Command::kVkDraw).size(), row.draws);
    // Compute pipelines are filtered out below, so the list holds one entry per graphics bind and
    // should match the number of draws.
    std::vector<VkPipeline> pipelines;
    for (const std::size_t i : Indices(decoded, Command::kVkBindPipeline)) {
      const auto args = decoded.commands[i].At<DeferredCommandBuffer::ArgsVkBindPipeline>(0);
      if (args.pipeline_bind_point == VK_PIPELINE_BIND_POINT_GRAPHICS) {
        pipelines.push_back(args.pipeline);
      }
    }
    ASSERT_EQ(pipelines.size(), row.draws);
    // Neighbouring draws have to differ in pipeline, as the sample that a draw writes is part of
    // the pipeline here.
    for (std::size_t i = 1; i < pipelines.size(); ++i) EXPECT_NE(pipelines[i], pipelines[i - 1]);
    ASSERT_TRUE(processor_->EndSubmission(false));
  }
}

// On the interlock path the shaders write EDRAM directly, and the interlock orders overlapping
// fragments. A barrier is thus needed when coming from an unordered write, but not between two
// such draws.
TEST_F(VulkanRenderTargetTransfersStandInTest, InterlockedDrawsOrderTheEdramBuffer) {
  qel::test::StandInPhysicalDevice physical_device = Device();
  physical_device.extensions.push_back("VK_EXT_fragment_shader_interlock");
  physical_device.fragment_shader_interlock = true;
  physical_device.features.sampleRateShading = VK_TRUE;
  physical_device.properties.limits.standardSampleLocations = VK_TRUE;
  physical_device.properties.limits.maxPerStageDescriptorStorageBuffers = 16;
  // In force until the test ends, and set before Start, which sets up the context. The assertion
  // on the path below shows that the device offers enough for it to be chosen.
  ScopedSetting path("render_target_path_vulkan", "fsi");
  ASSERT_TRUE(Start(physical_device));
  ASSERT_EQ(cache().GetPath(), RenderTargetCache::Path::kPixelShaderInterlock);
  auto shader = qel::test::MakeAnalyzedShader(qel::test::ucode::Program().Build());
  processor_->WriteRegister(qel::graphics::RB_SURFACE_INFO, 160 | (2u << 16));
  processor_->WriteRegister(qel::graphics::RB_COLOR_INFO, kBase);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  auto& commands = processor_->deferred_command_buffer();
  using Usage = VulkanRenderTargetCache::EdramBufferUsage;
  using Status = VulkanRenderTargetCache::EdramBufferModificationStatus;
  // A resolve wrote the buffer from a compute shader.
  cache().UseEdramBuffer(Usage::kComputeShaderWrite);
  // Submits the barrier into the compute usage now, so that it isn't counted among those of the
  // first update.
  processor_->SubmitBarriers(false);
  // Marks the contents as written without an order, which is what forces the next fragment access
  // to wait.
  cache().MarkEdramBufferModified(Status::kModifiedUnordered);

  struct Row {
    const char* name;
    bool expect_barrier;
  };
  // The rows depend on their order: the second starts from the state that the first one's update
  // left behind.
  const Row rows[] = {{"after a compute write", true}, {"after an interlocked draw", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t start = commands.words().size();
    ASSERT_TRUE(cache().Update(true, 0, 0xF, *shader));
    processor_->SubmitBarriers(false);
    const DecodedDeferredCommands decoded = VulkanRenderTargetTransfersTest::Since(commands, start);
    const std::vector<std::size_t> barriers = Indices(decoded, Command::kVkPipelineBarrier);
    // The exact count matters both ways: a lost barrier would let the draw read unfinished compute
    // writes, and one too many would stall between interlocked draws.
    ASSERT_EQ(barriers.size(), row.expect_barrier ? 1u : 0u);
    if (row.expect_barrier) {
      using Args = DeferredCommandBuffer::ArgsVkPipelineBarrier;
      const Args args = decoded.commands[barriers[0]].At<Args>(0);
      EXPECT_EQ(args.src_stage_mask, VkPipelineStageFlags(VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT));
      EXPECT_EQ(args.dst_stage_mask, VkPipelineStageFlags(VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT));
      ASSERT_EQ(args.buffer_memory_barrier_count, 1u);
      const auto buffer = decoded.commands[barriers[0]].At<VkBufferMemoryBarrier>(
          sizeof(Args) + sizeof(VkMemoryBarrier) * args.memory_barrier_count);
      EXPECT_EQ(buffer.buffer, cache().edram_buffer());
      EXPECT_EQ(buffer.srcAccessMask, VkAccessFlags(VK_ACCESS_SHADER_WRITE_BIT));
      EXPECT_EQ(buffer.dstAccessMask,
                VkAccessFlags(VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT));
    }
    // Holds after both rows: the update marks the buffer for the draw to come, which is why the
    // second row finds nothing to wait for.
    EXPECT_EQ(cache().edram_buffer_usage(), Usage::kFragmentShaderReadWrite);
    EXPECT_EQ(cache().edram_buffer_modification_status(), Status::kModifiedInFragmentInterlock);
    // 2 is the 4x sample count alone. No attachments are in the key even though colour is written,
    // because on this path it goes to the buffer.
    EXPECT_EQ(cache().last_update_render_pass_key().key, 2u);
    EXPECT_EQ(cache().last_update_render_pass(), cache().fsi_render_pass());
    EXPECT_EQ(cache().last_update_framebuffer(), &cache().fsi_framebuffer());
  }
  ASSERT_TRUE(processor_->EndSubmission(false));
}

}  // namespace

namespace {

// Lavapipe without stencil export: depth destinations take their stencil
// from the eight bit draws.
class VulkanRenderTargetTransfersNoStencilExportTest : public VulkanRenderTargetTransfersTest {
 protected:
  // Makes SetUp rebuild the device without the extension, so the inherited checks run the stencil
  // bit draws and read back real results.
  std::vector<std::string> HiddenExtensions() const override {
    return {"VK_EXT_shader_stencil_export"};
  }
};

TEST_F(VulkanRenderTargetTransfersNoStencilExportTest, StencilBitsGiveTheExportPathsWords) {
  // Confirms that hiding worked; with the extension present the test would go through the export
  // path and prove nothing new.
  ASSERT_FALSE(processor_->GetVulkanDevice()->extensions().ext_shader_stencil_export);
  struct Row {
    const char* name;
    Owner first, second;
  };
  // The low byte of each source dword becomes the stencil. 0x96 and 0x69 are complements, so
  // between the two areas of that row each stencil bit is seen both set and clear. The 8888 row
  // gives stencil 0xFF and 0x33 from its red bytes.
  const Row rows[] = {
      {"32_FLOAT into D24S8",
       {14, false, MsaaSamples::k1X, ColorBits(0x3F5A5A5Au), ColorBits(0x00FFFF81u)},
       {0, true, MsaaSamples::k1X, {}, {}}},
      {"8888 4x into D24FS8",
       {0, false, MsaaSamples::k4X, Color(1, 0, 0, 1), Color(51.0f / 255.0f, 1, 1, 0)},
       {1, true, MsaaSamples::k1X, {}, {}}},
      {"D24S8 4x into D24S8 1x",
       {0, true, MsaaSamples::k4X, Depth(0.75f, 0x96), Depth(0.125f, 0x69)},
       {0, true, MsaaSamples::k1X, {}, {}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckOwnerChange(row.first, row.second);
  }
}

}  // namespace

namespace {

// Calls the conversion directly and records no commands. Components are compared as bits, so
// signed zeros, NaN patterns and the last bit of a rounding all count.
TEST_F(VulkanRenderTargetTransfersTest, ResolveClearColorValuesFollowTheFormat) {
  // Components as bits; the unorm and snorm factors as the conversion
  // multiplies them.
  auto f = [](float value) { return std::bit_cast<std::uint32_t>(value); };
  struct Row {
    const char* name;
    std::uint32_t format;
    // Selects between the value for the transfer view of the format and the one for its own view.
    // Format 4 shows the difference: raw integers in the first case, snorm floats in the second.
    bool transfer_format;
    std::uint64_t value;
    std::array<std::uint32_t, 4> expected;
  };
  // Components start at the low bits, so 0x80FF3300 is red 0, green 0x33, blue 0xFF and alpha
  // 0x80. The 7e3 code 0x3FF has exponent 7 and mantissa 127, which is (1 + 127/128) * 2^4 =
  // 31.875. Half 0x7C00 is 2^16 = 65536 rather than infinity.
  const Row rows[] = {
      {"8888 bytes",
       0,
       true,
       0x80FF3300u,
       {f(0.0f), f(0x33 * (1.0f / 255.0f)), f(1.0f), f(0x80 * (1.0f / 255.0f))}},
      {"2_10_10_10",
       2,
       true,
       (3u << 30) | (1023u << 20) | (1u << 10),
       {f(0.0f), f(1.0f / 1023.0f), f(1023 * (1.0f / 1023.0f)), f(3 * (1.0f / 3.0f))}},
      {"2_10_10_10_FLOAT: 7e3 0x3FF is 31.875",
       3,
       true,
       (1u << 30) | 0x3FFu,
       {f(31.875f), f(0.0f), f(0.0f), f(1.0f / 3.0f)}},
      {"16_16 through its unsigned transfer view: raw bits",
       4,
       true,
       0x80017FFFu,
       {0x7FFF, 0x8001, 0, 0}},
      {"16_16 in its own format: snorm, 0x8000 at least -1",
       4,
       false,
       0x80004000u,
       {f(16384 * (1.0f / 32767.0f)), f(-1.0f), 0, 0}},
      {"16_16_FLOAT in its own format: exponent 31 is ordinary",
       6,
       false,
       0x7C003C00u,
       {f(1.0f), f(65536.0f), 0, 0}},
      {"16_16_16_16_FLOAT: zero exponent is a signed zero",
       7,
       false,
       (std::uint64_t(0x8001) << 48) | 0x0001u,
       {0, 0, 0, 0x80000000u}},
      {"32_FLOAT bits", 14, true, 0xFFC00001u, {0xFFC00001u, 0, 0, 0}},
      {"32_32_FLOAT bits", 15, true, 0x123456789ABCDEF0ull, {0x9ABCDEF0u, 0x12345678u, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the fields that differ from the defaults are set; the conversion gets the key instead
    // of a real target, so no image is created.
    RenderTargetKey key;
    key.pitch_tiles_at_32bpp = 1;
    key.resource_format = row.format;
    const VkClearColorValue value =
        cache().GetResolveClearColorValue(key, row.value, row.transfer_format);
    for (std::uint32_t i = 0; i < 4; ++i) {
      EXPECT_EQ(value.uint32[i], row.expected[i]) << i;
    }
  }
  struct DepthRow {
    const char* name;
    std::uint32_t format;
    std::uint64_t value;
    float depth;
    std::uint32_t stencil;
  };
  // Code 0x800000 is the instructive one. A clear to exactly 0.5 gives 0.5 * 16777215 = 8388607.5,
  // which truncates to 0x7FFFFF. One float step higher, 0.5 + 2^-24, gives about 8388608.5, just
  // under the half, and lands on 0x800000 whether rounded or truncated.
  const DepthRow depth_rows[] = {
      {"D24S8 all ones", 0, 0xFFFFFFA5u, 1.0f, 0xA5},
      {"D24S8 half", 0, 0x80000001u, 0.5f + 1.0f / 16777216.0f, 1},
      {"D24S8 zero", 0, 0x000000FFu, 0.0f, 0xFF},
      {"D24FS8 1.0 is kept as 0.5", 1, 0xF0000000u, 0.5f, 0},
  };
  for (const DepthRow& row : depth_rows) {
    SCOPED_TRACE(row.name);
    RenderTargetKey key;
    key.is_depth = 1;
    key.resource_format = row.format;
    const VkClearDepthStencilValue value = cache().GetResolveClearDepthStencilValue(key, row.value);
    EXPECT_EQ(value.depth, row.depth);
    EXPECT_EQ(value.stencil, row.stencil);
  }
}

// A D24S8 clear depth lands on its 24-bit code in a unorm24 attachment
// that rounds or truncates, and in a float one read back with
// roundEven(d * 16777215) in single precision: the ends, every power of
// two, odd codes from 2^22 to 2^23, and random codes.
TEST_F(VulkanRenderTargetTransfersTest, ResolveClearUnormDepthLandsOnItsCode) {
  // Picked around the ends and the places where float precision changes: 0x7FFFFF and 0x800001 sit
  // on either side of one half.
  std::vector<std::uint32_t> codes = {0, 1, 3, 0x400001, 0x654321, 0x7FFFFF,
                                      0x800001, 0xFFFFFE, 0xFFFFFF};
  for (std::uint32_t k = 0; k < 24; ++k) codes.push_back(1u << k);
  // A fixed seed gives the same codes in each run, so a failing code can be reproduced.
  std::mt19937 random(6100);
  for (int i = 0; i < 200; ++i) codes.push_back(random() & 0xFFFFFF);
  RenderTargetKey key;
  key.is_depth = 1;
  key.resource_format = 0;
  for (const std::uint32_t code : codes) {
    SCOPED_TRACE(fmt::format("code 0x{:06X}", code));
    // The code is moved above the stencil byte, as in a guest dword; 24 bits shifted by 8 still
    // fit in 32. The stencil 0x3C must have no effect on the depth.
    const float depth = cache().GetResolveClearDepthStencilValue(key, code << 8 | 0x3C).depth;
    const double scaled = double(depth) * 16777215.0;  // Exact: 24 x 24 bits.
    // Both ways of converting must agree, since an implementation may do either when it writes a
    // unorm attachment. So the float has to lie at or above the code's exact value, but less than
    // half a step above it.
    EXPECT_EQ(std::uint32_t(std::nearbyint(scaled)), code) << "rounded";
    EXPECT_EQ(std::uint32_t(std::floor(scaled)), code) << "truncated";
    // The multiplication itself rounds here, as it does in a shader, so a value that passes in
    // double precision could still come out one code off.
    EXPECT_EQ(std::uint32_t(std::nearbyint(depth * 16777215.0f)), code) << "single precision";
  }
}

}  // namespace

namespace {

// Host depth kept by a target while another owned its tiles comes back
// through the EDRAM copy (the destination's own) or through the other
// depth target's image.
TEST_F(VulkanRenderTargetTransfersTest, HostDepthComesBackThroughEveryKind) {
  // 0.3f and 0.7f fall between two 24-bit codes, so the float host depth holds more than the guest
  // word does.
  const Owner d24s8 = {0, true, MsaaSamples::k1X, Depth(0.3f, 0x5A), Depth(0.7f, 0xA5)};
  struct Row {
    const char* name;
    Owner middle, last;
    bool stores;
    bool reads_other;
  };
  // In the first two rows the last owner has the same properties as the first, so it is the same
  // target and gets its own depth back through the EDRAM buffer. In the third, the 4x owner is a
  // different target, and the depth is read from the image of the 1x one.
  const Row rows[] = {
      {"colour between: the destination's own copy",
       {14, false, MsaaSamples::k1X, {}, {}},
       {0, true, MsaaSamples::k1X, {}, {}},
       true,
       false},
      {"float depth between: the destination's own copy",
       {1, true, MsaaSamples::k1X, {}, {}},
       {0, true, MsaaSamples::k1X, {}, {}},
       true,
       false},
      {"colour between, 4x last: the first target's image",
       {14, false, MsaaSamples::k1X, {}, {}},
       {0, true, MsaaSamples::k4X, {}, {}},
       false,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool stored = false, other = false;
    CheckOwnerChain(d24s8, row.middle, row.last, stored, other);
    EXPECT_EQ(stored, row.stores);
    EXPECT_EQ(other, row.reads_other);
  }
}

}  // namespace

namespace {

// At a draw resolution scale of 2 the rectangles, the viewport and the
// addresses cover two host pixels per guest pixel each way.
class VulkanRenderTargetTransfersScaledTest : public VulkanRenderTargetTransfersTest {
 protected:
  // SetUp applies this to both axes, so a tile grows from 1280 to 5120 dwords and the model of the
  // whole EDRAM to four times its size.
  std::uint32_t Scale() const override { return 2; }
};

// Repeats a few kinds of change at scale 2, one each within 32 bits, from 4x into a 64-bit format,
// and from depth into 4x colour. The marked column stays one host pixel wide, so half a guest
// pixel, and an address that ignored the scale would misplace it.
TEST_F(VulkanRenderTargetTransfersScaledTest, OwnerChangesKeepTheGuestBits) {
  const float third = 51.0f / 255.0f;
  struct Row {
    const char* name;
    Owner first, second;
  };
  const Row rows[] = {
      {"8888 into 32_FLOAT",
       {0, false, MsaaSamples::k1X, Color(1, 0, third, 4 * third), Color(0, 1, 2 * third, 1)},
       {14, false, MsaaSamples::k1X, {}, {}}},
      {"32_FLOAT 4x into 16_16_16_16",
       {14, false, MsaaSamples::k4X, ColorBits(0x3F5A5A5Au), ColorBits(0xC0400000u)},
       {5, false, MsaaSamples::k1X, {}, {}}},
      {"D24S8 into 8888 4x",
       {0, true, MsaaSamples::k1X, Depth(0.5f, 0x5A), Depth(0.25f, 0xA5)},
       {0, false, MsaaSamples::k4X, {}, {}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CheckOwnerChange(row.first, row.second);
  }
}

}  // namespace
