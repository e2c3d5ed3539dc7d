// Resolves and resolve clears of the Vulkan render-target cache on
// lavapipe: render-target contents written with attachment clears in the
// pass the update leaves, the guest copy registers written by name, the
// copy read back out of the shared-memory buffer and compared with the CPU
// EDRAM model; the direct fast 32-bpp copy against the dump path's bytes;
// deferred clears and where they are flushed; the copy packet's resolve.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "graphics/util/draw.h"
#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/byte_order.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/trace_writer.h"
#include "qel/graphics/xenos.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/analyzed_shader.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/edram_model.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ucode_builder.h"
#include "qel_test/vulkan_stand_in.h"
#include "vulkan_fixture.h"

#include "copy_words_spirv.h"

namespace {

namespace graphics = qel::graphics;
namespace draw_util = graphics::draw_util;
using graphics::RenderTargetCache;
using graphics::vulkan::DeferredCommandBuffer;
using graphics::vulkan::VulkanCommandProcessor;
using graphics::vulkan::VulkanRenderTargetCache;
using graphics::xenos::MsaaSamples;
using qel::test::ScopedSetting;
using Command = DeferredCommandBuffer::Command;
using RenderTargetKey = RenderTargetCache::RenderTargetKey;
using VulkanRenderTarget = VulkanRenderTargetCache::VulkanRenderTarget;

// First EDRAM tile of the targets, counted in tiles and not in bytes or words. It is far enough
// from 0 and 2047 that a 160 x 32 target does not wrap.
constexpr std::uint32_t kBase = 300;
// Guest physical address of the three vertices that give the copy its rectangle. It lies below the
// destinations, so a resolve does not overwrite its own rectangle.
constexpr std::uint32_t kVertexAddress = 0x8000;
constexpr std::uint32_t kDestAddress = 0x100000;
// 10 MiB of EDRAM as 32-bit words, 2621440 of them, at guest resolution. A scaled model needs this
// many times the square of the scale.
constexpr std::uint32_t kEdramWords = 10 * 1024 * 1024 / 4;

// A host-visible buffer, mapped for its whole life.
struct Readback {
  // Null until Create is called, which is how the destructor knows whether there is anything to
  // release.
  const qel::ui::vulkan::VulkanDevice* device = nullptr;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  // The memory type and the real allocation size are kept from creation because invalidating the
  // mapped range needs both.
  std::uint32_t type = 0;
  VkDeviceSize allocation = 0;
  const std::uint8_t* bytes = nullptr;

  // Makes the buffer and maps it. The usage covers both ways the tests fill it: a transfer copy,
  // and a compute shader that writes it as a storage buffer. If mapping fails, the handles stay in
  // the fields and the destructor frees them. Call it once per object, since a second call would
  // overwrite the handles.
  bool Create(const qel::ui::vulkan::VulkanDevice& vulkan_device, VkDeviceSize size) {
    device = &vulkan_device;
    if (!qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
            device, size, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
            qel::ui::vulkan::util::MemoryPurpose::kReadback, buffer, memory, &type, &allocation)) {
      return false;
    }
    void* pointer = nullptr;
    if (device->functions().vkMapMemory(device->device(), memory, 0, VK_WHOLE_SIZE, 0, &pointer) !=
        VK_SUCCESS) {
      return false;
    }
    bytes = static_cast<const std::uint8_t*>(pointer);
    return true;
  }
  // Reads the index-th 32-bit word in host byte order, so word(3) takes bytes 12 to 15. The index
  // is not checked against the size; it must lie inside the buffer.
  std::uint32_t word(std::size_t index) const {
    std::uint32_t value;
    std::memcpy(&value, bytes + 4 * index, 4);
    return value;
  }
  // Makes GPU writes visible through the mapping when the memory type is not host-coherent. Call
  // it after waiting for the GPU and before reading bytes.
  void Invalidate() const {
    qel::ui::vulkan::util::InvalidateMappedMemoryRange(device, memory, type, 0, allocation);
  }
  // Handles partly built objects, hence the separate checks. The memory is freed last because the
  // mapping and the buffer both depend on it. The GPU must have finished with the buffer by then,
  // which the download helpers ensure by waiting for the queue.
  ~Readback() {
    if (!device) return;
    const auto& dfn = device->functions();
    if (bytes) dfn.vkUnmapMemory(device->device(), memory);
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
// Fills the clear colour with raw bits. The colour is a union, so the same value serves an
// unsigned integer attachment and a float one: 0x3F800000 is 1.0 when read as a float. The last
// two components stay zero.
VkClearValue ColorBits(std::uint32_t r, std::uint32_t g = 0) {
  VkClearValue value = {};
  value.color.uint32[0] = r;
  value.color.uint32[1] = g;
  return value;
}
VkClearValue Depth(float depth, std::uint32_t stencil) {
  VkClearValue value = {};
  value.depthStencil = {depth, stencil};
  return value;
}

// The guest words of a host clear value, from the model's packing.
std::array<std::uint32_t, 2> GuestWords(std::uint32_t format, bool is_depth,
                                        const VkClearValue& v) {
  // Depth goes in the upper 24 bits and stencil in the low 8, so stencil 0x5A with stored depth D
  // gives (D << 8) | 0x5A. Format 1 asks the model for its float encoding. Depth has no second
  // word, which is therefore zero.
  if (is_depth) {
    return {(v.depthStencil.stencil & 0xFF) |
                qel::test::EdramStoredDepth(v.depthStencil.depth, format == 1) << 8,
            0};
  }
  const float* c = v.color.float32;
  // Formats 0 and 2 are packed from the float components. Any other format takes the first two
  // components as raw words, so contents in such a format must be built with ColorBits if they are
  // to be compared with the model.
  switch (format) {
    case 0:
      return qel::test::EdramPackColor({c[0], c[1], c[2], c[3]}, 0x60);
    case 2:
      return qel::test::EdramPackColor({c[0], c[1], c[2], c[3]}, 0x62);
    default:
      return {v.color.uint32[0], v.color.uint32[1]};
  }
}

// A target's contents: `a` everywhere, `b` in host pixel column 5.
struct Contents {
  // Interpreted as a depth format when is_depth is set and as a colour format otherwise; the
  // numbers overlap.
  std::uint32_t format;
  bool is_depth;
  MsaaSamples samples;
  // Two values rather than one: a uniform target would hide errors in addressing, since a sample
  // taken from the wrong column would still have the right value.
  VkClearValue a, b;
};

struct CopyRow;

// Fixture for the resolve tests. A test usually opens a submission, binds a target with UpdateOne,
// fills it with ClearInPass, describes the copy with SetCopy and calls Resolve. One of the
// download helpers then ends the submission and brings the bytes back. The target's contents exist
// only as render-target images until a resolve or a dump reads them. Helpers that use fatal
// assertions return only from themselves, so callers test HasFatalFailure afterwards.
class VulkanResolveTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    // The base set-up may have skipped or failed, and a return there does not stop this function,
    // so nothing below may run without its processor.
    if (HasFatalFailure() || IsSkipped()) return;
    // The budgets are static and outlive a single test. Without the reset, the log counts that
    // tests expect would depend on which tests ran earlier in the process.
    VulkanRenderTargetCache::ResetResolveLogBudgets();
    // These settings last until the end of SetUp, which is enough for the context creation below
    // to take the scale from them. The check after it confirms that the cache did.
    ScopedSetting scale_x("draw_resolution_scale_x", std::to_string(Scale()));
    ScopedSetting scale_y("draw_resolution_scale_y", std::to_string(Scale()));
    ASSERT_TRUE(processor_->SetupContext());
    ASSERT_EQ(cache().draw_resolution_scale_x(), Scale());
    // An empty program is enough: the shader is here because the cache's Update takes one, and the
    // pixels come from attachment clears.
    shader_ = qel::test::MakeAnalyzedShader(qel::test::ucode::Program().Build());
    // The draw's rows come from the viewport: 32 rows.
    Write(graphics::PA_SU_VTX_CNTL, 1);
    Write(graphics::PA_CL_VTE_CNTL, (1u << 2) | (1u << 3));
    Write(graphics::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
    // The window and screen scissors are opened to 8192 in both directions, so that they do not
    // cut the 160 x 32 area under test.
    Write(graphics::PA_SC_WINDOW_SCISSOR_BR, 8192 | (8192u << 16));
    Write(graphics::PA_SC_SCREEN_SCISSOR_BR, 8192 | (8192u << 16));
    Write(graphics::PA_CL_VPORT_YSCALE, std::bit_cast<std::uint32_t>(32.0f));
    // The copy's rectangle comes from vertex fetch constant 0.
    Write(graphics::SHADER_CONSTANT_FETCH_00_0, kVertexAddress | 3);
    // The 6 matches the six floats, three vertices of two coordinates, that SetRectangle stores at
    // the address given in the word before.
    Write(graphics::SHADER_CONSTANT_FETCH_00_0 + 1, (6 << 2) | 2);
    SetRectangle(160, 32);
  }
  // The processor is missing when the base set-up skipped the test. Its context goes before the
  // base tears down what it was built on.
  void TearDown() override {
    if (processor_) processor_->ShutdownContext();
    VulkanCommandProcessorTest::TearDown();
  }
  // Called from SetUp, which runs after the object is fully constructed, so a derived fixture's
  // override takes effect there.
  virtual std::uint32_t Scale() const { return 1; }
  VulkanRenderTargetCache& cache() { return *processor_->render_target_cache(); }
  void Write(std::uint32_t index, std::uint32_t value) { processor_->WriteRegister(index, value); }
  // Stores the corners (0, 0), (width, 0) and (0, height); the fourth is implied. For 160 x 32 the
  // floats are 0, 0, 160, 0, 0, 32. They are written big-endian, the guest's order. A zero width
  // or height gives an empty region, which one of the tests relies on.
  void SetRectangle(float width, float height) {
    const float values[6] = {0, 0, width, 0, 0, height};
    for (int i = 0; i < 6; ++i) {
      qel::StoreBigEndian(memory_->TranslatePhysical(kVertexAddress + 4 * i),
                          std::bit_cast<std::uint32_t>(values[i]));
    }
  }

  // Binds the target (depth or colour 0) at kBase through the update.
  bool UpdateOne(const Contents& contents, std::uint32_t pitch = 160) {
    // The pitch is in the low bits and the sample count enumerator starts at bit 16. The target
    // registers below have the same shape, with the base tile low and the format from bit 16.
    Write(graphics::RB_SURFACE_INFO, pitch | (std::uint32_t(contents.samples) << 16));
    if (contents.is_depth) {
      Write(graphics::RB_DEPTH_INFO, kBase | (contents.format << 16));
      // Depth targets are bound with the depth argument set and a zero colour mask, and the colour
      // path below does the reverse, so just the target under test is in use.
      return cache().Update(true, 0b11, 0, *shader_);
    }
    Write(graphics::RB_COLOR_INFO, kBase | (contents.format << 16));
    return cache().Update(true, 0, 0xF, *shader_);
  }
  // Enters the update's pass and clears its one attachment.
  void ClearInPass(const Contents& contents) {
    // Works on the result of the latest Update, so that must have succeeded first, in the
    // submission now open. The pass stays open afterwards; a caller that needs to be outside it
    // has to end it.
    processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(
        cache().last_update_render_pass(), cache().last_update_framebuffer());
    VkClearAttachment clear = {};
    clear.aspectMask =
        contents.is_depth
            ? VkImageAspectFlags(VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
            : VkImageAspectFlags(VK_IMAGE_ASPECT_COLOR_BIT);
    VkClearRect rect = {};
    rect.layerCount = 1;
    // The host extent already includes the resolution scale, so the first clear covers the whole
    // framebuffer at any scale.
    rect.rect.extent = cache().last_update_framebuffer()->host_extent;
    clear.clearValue = contents.a;
    auto& commands = processor_->deferred_command_buffer();
    commands.CmdVkClearAttachments(1, &clear, 1, &rect);
    // Recorded after the full clear, so it wins in the overlap. The column is one host pixel wide
    // and keeps the full height: at a scale of 2, host column 5 is the right half of guest column
    // 2, which spans host columns 4 and 5.
    clear.clearValue = contents.b;
    rect.rect.offset = {5, 0};
    rect.rect.extent.width = 1;
    commands.CmdVkClearAttachments(1, &clear, 1, &rect);
  }
  // The model's EDRAM of ClearInPass over 160 x 32 guest pixels (host
  // pixel column 5 holds b).
  void ModelContents(const Contents& contents, std::vector<std::uint32_t>& edram) const {
    // Writes into a zeroed EDRAM the words a dump of the cleared target should give. The vector
    // must hold kEdramWords times the square of the scale.
    const bool is_64bpp = !contents.is_depth &&
                          (contents.format == 5 || contents.format == 7 || contents.format == 15);
    const std::uint32_t scale = Scale();
    const bool four = contents.samples == MsaaSamples::k4X;
    // Sizes are in samples from here on: 4x doubles the width, and both 2x and 4x double the
    // height. At a scale of 2 with 4x this makes 640 x 128 samples.
    const std::uint32_t width = 160 * scale * (four ? 2 : 1);
    const std::uint32_t height = 32 * scale * (contents.samples != MsaaSamples::k1X ? 2 : 1);
    // Pitch in tiles at guest resolution. A tile is 80 samples wide at 32 bpp, so 160 pixels take
    // 2 tiles; 4x and 64 bpp each double that, up to 8.
    const std::uint32_t pitch = 2 * (four ? 2 : 1) * (is_64bpp ? 2 : 1);
    const auto a = GuestWords(contents.format, contents.is_depth, contents.a);
    const auto b = GuestWords(contents.format, contents.is_depth, contents.b);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        // With 4x, two neighbouring samples belong to one pixel: samples 10 and 11 both shift down
        // to pixel 5 and get b.
        const auto& value = (four ? x >> 1 : x) == 5 ? b : a;
        const std::uint32_t address = qel::test::EdramSampleAddress(
            x, y, is_64bpp, kBase, pitch, contents.is_depth, scale, scale);
        edram[address] = value[0];
        if (is_64bpp) edram[address + 1] = value[1];
      }
    }
  }
  // The copy registers: source colour 0 or depth, a destination of
  // 160 x 32 texels at kDestAddress.
  void SetCopy(bool depth_source, std::uint32_t dest_format, std::uint32_t extra_control = 0,
               std::int32_t exp_bias = 0) {
    // A source value of 4 selects depth and 0 the first colour target. Callers add their clear
    // bits through extra_control.
    Write(graphics::RB_COPY_CONTROL, (depth_source ? 4u : 0u) | extra_control);
    Write(graphics::RB_COPY_DEST_BASE, dest_address_);
    Write(graphics::RB_COPY_DEST_PITCH, 160 | (32u << 16));
    // The bias is a signed field of 6 bits, so it is masked before the shift: 1 stays 1, and -1
    // becomes 0x3F instead of filling the bits above the field.
    Write(graphics::RB_COPY_DEST_INFO,
          (dest_format << 7) | ((std::uint32_t(exp_bias) & 0x3F) << 16));
  }
  // Decodes the copy from the registers as they stand, at the fixture's scale, to give tests the
  // extents and shader constants to expect. Each of the two 16-bit flags is true only when the
  // cache does not hold that format float-like and the full-range setting is off.
  bool DecodeCopy(draw_util::ResolveInfo& info) {
    return draw_util::GetResolveInfo(
        processor_->registers(), memory_.memory(), processor_->trace_writer(), Scale(), Scale(),
        !cache().IsColor16FormatFloatLike(graphics::xenos::ColorRenderTargetFormat::k_16_16) &&
            !QEL_FLAG(snorm16_render_target_full_range),
        !cache().IsColor16FormatFloatLike(
            graphics::xenos::ColorRenderTargetFormat::k_16_16_16_16) &&
            !QEL_FLAG(snorm16_render_target_full_range),
        info);
  }
  // Runs the cache's resolve over guest memory and returns the written range. A true result with
  // zero length is possible: it means that no copy was made, for instance when the destination
  // format allows none but a clear was asked for.
  bool Resolve(std::uint32_t& address, std::uint32_t& length) {
    return cache().Resolve(memory_.memory(), *processor_->shared_memory(),
                           *processor_->texture_cache(), address, length, false);
  }
  // Ends the submission with a copy of a shared-memory range.
  void DownloadSharedMemory(std::uint32_t start, std::uint32_t length, Readback& readback) {
    // The buffer is as long as the range, and the range is copied to its start, so readback byte 0
    // is the byte at the start address.
    ASSERT_TRUE(readback.Create(device(), length));
    // The change of use is queued first and submitted before the copy is recorded. Otherwise the
    // copy could read the buffer before the resolve's writes are visible to it.
    processor_->shared_memory()->Use(graphics::vulkan::VulkanSharedMemory::Usage::kGpuRead);
    processor_->SubmitBarriers(true);
    const VkBufferCopy region = {start, 0, length};
    processor_->deferred_command_buffer().CmdVkCopyBuffer(processor_->shared_memory()->buffer(),
                                                          readback.buffer, 1, &region);
    // A second barrier hands the transfer's writes to the host. Waiting for the queue alone does
    // not make them available to host reads.
    processor_->PushBufferMemoryBarrier(readback.buffer, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    // Commands are only recorded until the submission ends, so the order is end, wait, invalidate,
    // and only then read.
    ASSERT_TRUE(processor_->EndSubmission(false));
    ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    readback.Invalidate();
  }
  // Dumps tiles [kBase, kBase + tiles) and ends the submission with a copy
  // of the whole EDRAM buffer.
  void DumpAndDownload(std::uint32_t tiles, Readback& readback) {
    // The pixels are still in images, so they must be dumped into the EDRAM buffer before it can
    // be copied. Four tiles hold a 160 x 32 target at 32 bpp without multisampling: two tiles of
    // 80 across by two of 16 down.
    EXPECT_TRUE(cache().DumpRenderTargets(kBase, tiles, 1, tiles));
    // The whole buffer is read back, not just the dumped tiles, so that sample addresses from the
    // model can be used as word indices directly.
    ASSERT_TRUE(readback.Create(device(), cache().edram_buffer_size()));
    cache().UseEdramBuffer(VulkanRenderTargetCache::EdramBufferUsage::kTransferRead);
    processor_->SubmitBarriers(true);
    const VkBufferCopy region = {0, 0, cache().edram_buffer_size()};
    processor_->deferred_command_buffer().CmdVkCopyBuffer(cache().edram_buffer(), readback.buffer,
                                                          1, &region);
    processor_->PushBufferMemoryBarrier(readback.buffer, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    ASSERT_TRUE(processor_->EndSubmission(false));
    ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    readback.Invalidate();
  }
  // Writes the contents, resolves them and returns the destination's bytes
  // over the written range.
  void ResolveContents(const Contents& contents, std::vector<std::uint8_t>& bytes_out,
                       std::uint32_t& address_out, std::uint32_t& length_out) {
    // Opens its own submission, which the download closes, so it must be called with none of the
    // caller's work pending. The copy registers must already be set, since only the target's own
    // registers are written here.
    ASSERT_TRUE(processor_->BeginSubmission(true));
    ASSERT_TRUE(UpdateOne(contents));
    ClearInPass(contents);
    ASSERT_TRUE(Resolve(address_out, length_out));
    ASSERT_NE(length_out, 0u);
    Readback readback;
    DownloadSharedMemory(address_out, length_out, readback);
    // Copied out because the mapped memory goes away with the local readback.
    bytes_out.assign(readback.bytes, readback.bytes + length_out);
  }

  // A copy of the row's contents into a fresh destination (index-th)
  // against the model; at a raised scale out of the scaled resolve buffer.
  void CheckCopy(const CopyRow& row, std::uint32_t index);
  // The copy packet of the row's contents in full readback mode, and the
  // bytes the CPU then finds in guest memory against the model's resolve at
  // guest resolution: of the contents as drawn when unscaled; when scaled,
  // of the one sample of each block the downscale takes (host pixel column
  // 5, which holds b, is the centre sample of guest column 2).
  void CheckCopyReadBack(const CopyRow& row, std::uint32_t index, bool centre_samples);

  // Decodes the commands recorded from a given word on. The start has to be a buffer size noted
  // between two commands; a position inside one would be decoded as a command header.
  static qel::test::DecodedDeferredCommands Since(const DeferredCommandBuffer& commands,
                                                  std::size_t start) {
    const auto& words = commands.words();
    return qel::test::DecodeDeferredCommands(std::span<const std::uint64_t>(words).subspan(start));
  }
  std::size_t CountCommands(std::size_t start, Command id) {
    std::size_t count = 0;
    for (const auto& command : Since(processor_->deferred_command_buffer(), start).commands) {
      if (command.id == std::uint32_t(id)) ++count;
    }
    return count;
  }

  std::unique_ptr<graphics::Shader> shader_;
  // SetCopy reads this, so a test that wants another destination must change it before calling
  // SetCopy.
  std::uint32_t dest_address_ = kDestAddress;
};

// Rows of copies: contents, destination format and bias, and the copy
// shader they must pick.
struct CopyRow {
  const char* name;
  Contents contents;
  std::uint32_t dest_format;
  std::int32_t exp_bias;
  // A fixed expectation: if the decode began to choose another shader, the row would fail instead
  // of testing one shader twice and another not at all.
  draw_util::ResolveCopyShaderIndex shader;
};

std::vector<CopyRow> CopyRows() {
  // This is 0.2, which is exactly byte 51 in an 8-bit channel; its multiples by 2 and 4 are bytes
  // 102 and 204. Exact codes keep host rounding out of the comparison.
  const float third = 51.0f / 255.0f;
  using Index = draw_util::ResolveCopyShaderIndex;
  // The position in this list also selects the destination address. The two fast 8888 rows and the
  // biased one share destination format 6; the nonzero bias is what takes the last of them off the
  // fast shader, because its values have to be converted.
  return {
      {"8888 fast",
       {0, false, MsaaSamples::k1X, Color(1, 0, third, 4 * third), Color(0, 1, 2 * third, 1)},
       6,
       0,
       Index::kFast32bpp1x2xMSAA},
      {"8888 4x fast",
       {0, false, MsaaSamples::k4X, Color(third, 0, 1, 1), Color(1, third, 0, 0)},
       6,
       0,
       Index::kFast32bpp4xMSAA},
      {"32_32_FLOAT fast",
       {15, false, MsaaSamples::k1X, ColorBits(0x3EC00000u, 0xC0000000u),
        ColorBits(0x40E00000u, 0x41100000u)},
       37,
       0,
       Index::kFast64bpp1x2xMSAA},
      {"32_32_FLOAT 4x fast",
       {15, false, MsaaSamples::k4X, ColorBits(0x3F800000u, 0x40000000u),
        ColorBits(0xBF800000u, 0x3F000000u)},
       37,
       0,
       Index::kFast64bpp4xMSAA},
      {"8888 to 8",
       {0, false, MsaaSamples::k1X, Color(third, 0, 1, 1), Color(1, third, 0, 0)},
       2,
       0,
       Index::kFull8bpp},
      {"8888 to 565",
       {0, false, MsaaSamples::k1X, Color(third, 2 * third, 1, 1), Color(1, third, 0, 0)},
       4,
       0,
       Index::kFull16bpp},
      {"8888 4x to 8888 with a bias",
       {0, false, MsaaSamples::k4X, Color(third, 2 * third, 0, 1), Color(0, third, 0, 0)},
       6,
       1,
       Index::kFull32bpp},
      {"32_32_FLOAT to 16_16_16_16_FLOAT",
       {15, false, MsaaSamples::k1X, ColorBits(0x3F800000u, 0xC0000000u),
        ColorBits(0x3E800000u, 0x41000000u)},
       32,
       0,
       Index::kFull64bpp},
      {"32_32_FLOAT to 32_32_32_32_FLOAT",
       {15, false, MsaaSamples::k1X, ColorBits(0x3F800000u, 0xC0000000u),
        ColorBits(0x3E800000u, 0x41000000u)},
       38,
       0,
       Index::kFull128bpp},
  };
}

TEST_F(VulkanResolveTest, CopiesEqualTheModelForEveryCopyShader) {
  const std::vector<CopyRow> rows = CopyRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    CheckCopy(rows[i], std::uint32_t(i));
    // A fatal assertion inside the helper returns only from the helper, so the loop has to stop by
    // itself; later rows would run on a half-finished submission.
    if (HasFatalFailure()) return;
  }
}

// Decodes the copy, performs it on the GPU, runs the model with the same shader constants and
// compares bytes. Because the constants are shared, this checks the shaders, their bindings and
// the EDRAM contents, while the decode is covered by the expected shader and extents.
void VulkanResolveTest::CheckCopy(const CopyRow& row, std::uint32_t index) {
  const std::uint32_t scale = Scale();
  // A fresh destination each: the bytes around the texels are zero.
  dest_address_ = kDestAddress + index * 0x40000;
  SetCopy(false, row.dest_format, 0, row.exp_bias);
  // UpdateOne writes these same values later. They are needed now because the decode below already
  // reads the surface and colour registers.
  Write(graphics::RB_SURFACE_INFO, 160 | (std::uint32_t(row.contents.samples) << 16));
  Write(graphics::RB_COLOR_INFO, kBase | (row.contents.format << 16));
  draw_util::ResolveInfo info;
  ASSERT_TRUE(DecodeCopy(info));
  draw_util::ResolveCopyShaderConstants constants;
  std::uint32_t groups_x, groups_y;
  ASSERT_EQ(info.GetCopyShader(scale, scale, constants, groups_x, groups_y), row.shader);

  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(UpdateOne(row.contents));
  ClearInPass(row.contents);
  std::uint32_t address = 0, length = 0;
  ASSERT_TRUE(Resolve(address, length));
  EXPECT_EQ(address, info.copy_dest_extent_start);
  ASSERT_EQ(length, info.copy_dest_extent_length);
  ASSERT_NE(length, 0u);

  // Each guest sample becomes scale times scale host samples, so at 2 x 2 the model's EDRAM is
  // four times as large.
  std::vector<std::uint32_t> edram(std::size_t(kEdramWords) * scale * scale, 0);
  ModelContents(row.contents, edram);
  qel::test::EdramResolveConstants model_constants;
  model_constants.edram_info = constants.edram_info.packed;
  model_constants.coordinate_info = constants.coordinate_info.packed;
  model_constants.dest_info = constants.dest_info;
  model_constants.dest_coordinate_info = constants.dest_coordinate_info.packed;

  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> expected;
  Readback readback;
  if (scale == 1) {
    DownloadSharedMemory(address, length, readback);
    if (HasFatalFailure()) return;
    bytes.assign(readback.bytes, readback.bytes + length);
    // The model's output starts at the extent, while the shader constant is an address in guest
    // memory. With both at 0x100000, the model writes from offset 0.
    model_constants.dest_base = constants.dest_base - address;
  } else {
    // The copy binds the scaled range from its destination base.
    const std::uint32_t dest_length = address + length - constants.dest_base;
    const std::uint32_t element_log2 =
        draw_util::kResolveCopyShaderInfo[std::size_t(row.shader)].dest_bpe_log2;
    std::uint64_t offset = 0, scaled_length = 0;
    // Translates the guest range into the place and size it has in the scaled buffer. The element
    // size is needed because the scaled layout depends on it.
    ASSERT_TRUE(processor_->texture_cache()->GetScaledResolveRange(
        constants.dest_base, dest_length, element_log2, offset, scaled_length));
    ASSERT_TRUE(readback.Create(device(), scaled_length));
    // The scaled buffer is no transfer source: its words are copied by a
    // compute shader.
    const auto& dfn = device().functions();
    using Layout = graphics::vulkan::VulkanCommandProcessor::SingleTransientDescriptorLayout;
    const VkDescriptorSetLayout set_layout =
        processor_->GetSingleTransientDescriptorLayout(Layout::kStorageBufferPairCompute);
    // The one push constant is the number of words to copy.
    const VkPushConstantRange push_range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
    VkPipelineLayoutCreateInfo layout_info = {};
    layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout_info.setLayoutCount = 1;
    layout_info.pSetLayouts = &set_layout;
    layout_info.pushConstantRangeCount = 1;
    layout_info.pPushConstantRanges = &push_range;
    VkPipelineLayout pipeline_layout;
    ASSERT_EQ(
        dfn.vkCreatePipelineLayout(device().device(), &layout_info, nullptr, &pipeline_layout),
        VK_SUCCESS);
    const VkPipeline pipeline = qel::ui::vulkan::util::CreateComputePipeline(
        &device(), pipeline_layout, copy_words_spirv, sizeof(copy_words_spirv));
    ASSERT_NE(pipeline, VK_NULL_HANDLE);
    const VkDescriptorSet set =
        processor_->AllocateSingleTransientDescriptor(Layout::kStorageBufferPairCompute);
    ASSERT_NE(set, VK_NULL_HANDLE);
    // The array order is the binding order: binding 0 is the scaled range to read, and binding 1
    // the readback buffer to write.
    const VkDescriptorBufferInfo buffer_infos[2] = {
        {processor_->texture_cache()->scaled_resolve_buffer(), offset, scaled_length},
        {readback.buffer, 0, scaled_length}};
    VkWriteDescriptorSet writes[2] = {};
    for (std::uint32_t i = 0; i < 2; ++i) {
      writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      writes[i].dstSet = set;
      writes[i].dstBinding = i;
      writes[i].descriptorCount = 1;
      writes[i].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      writes[i].pBufferInfo = &buffer_infos[i];
    }
    dfn.vkUpdateDescriptorSets(device().device(), 2, writes, 0, nullptr);
    // Has to come before the barriers are submitted, so that the copy shader sees what the resolve
    // shader wrote.
    processor_->texture_cache()->UseScaledResolveBufferForRead();
    processor_->SubmitBarriers(true);
    processor_->BindExternalComputePipeline(pipeline);
    auto& commands = processor_->deferred_command_buffer();
    commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0,
                                     nullptr);
    const auto count = std::uint32_t(scaled_length / 4);
    commands.CmdVkPushConstants(pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &count);
    // One group handles 64 words and the division rounds up: 130 words need 3 groups. Rounding
    // down would leave the last words of the range out.
    commands.CmdVkDispatch((count + 63) / 64, 1, 1);
    // The same hand-over to the host as in the download helpers, but from a compute shader write,
    // since no transfer is involved here.
    processor_->PushBufferMemoryBarrier(
        readback.buffer, 0, VK_WHOLE_SIZE, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
        VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    // The result is kept instead of asserted at once, because a fatal assertion would return
    // before the pipeline and its layout are destroyed. They may be destroyed only after the wait,
    // when the GPU no longer uses them.
    const bool ended =
        processor_->EndSubmission(false) && processor_->AwaitAllQueueOperationsCompletion();
    dfn.vkDestroyPipeline(device().device(), pipeline, nullptr);
    dfn.vkDestroyPipelineLayout(device().device(), pipeline_layout, nullptr);
    ASSERT_TRUE(ended);
    ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    readback.Invalidate();
    bytes.assign(readback.bytes, readback.bytes + scaled_length);
    // The scaled range was requested from the destination base itself, so the readback starts
    // there and no offset is left.
    model_constants.dest_base = 0;
  }
  // Starts at zero because bytes between the texels are compared as well, and an untouched
  // destination holds zeros.
  expected.assign(bytes.size(), 0);
  qel::test::EdramResolveCopyTexels(edram, std::uint32_t(row.shader), model_constants,
                                    info.height_div_8, scale, scale, expected);
  std::size_t mismatches = 0, nonzero = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (expected[i]) ++nonzero;
    // The counter goes up for every differing byte, but only the first six are printed, so a badly
    // wrong copy does not flood the log.
    if (bytes[i] != expected[i] && mismatches++ < 6) {
      ADD_FAILURE() << "byte " << i << ": " << int(bytes[i]) << ", model " << int(expected[i]);
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // The model wrote something worth comparing.
  EXPECT_GT(nonzero, bytes.size() / 8);
  // Drops this row's targets, so that the next row, which uses the same tiles in another format or
  // sample count, does not begin with a transfer from them.
  cache().ClearCache();
}

void VulkanResolveTest::CheckCopyReadBack(const CopyRow& row, std::uint32_t index,
                                          bool centre_samples) {
  // Follows CheckCopy, but goes through the copy packet and looks at guest memory. The caller must
  // have set full readback mode, and the half-pixel offset setting must agree with centre_samples.
  const std::uint32_t scale = Scale();
  dest_address_ = kDestAddress + index * 0x40000;
  SetCopy(false, row.dest_format, 0, row.exp_bias);
  Write(graphics::RB_SURFACE_INFO, 160 | (std::uint32_t(row.contents.samples) << 16));
  Write(graphics::RB_COLOR_INFO, kBase | (row.contents.format << 16));
  // The guest-resolution copy the readback must equal.
  draw_util::ResolveInfo info;
  // Decoded at a scale of 1 x 1 even when the fixture is scaled, because guest memory receives a
  // guest-resolution image. DecodeCopy would use the fixture's scale.
  ASSERT_TRUE(draw_util::GetResolveInfo(
      processor_->registers(), memory_.memory(), processor_->trace_writer(), 1, 1,
      !cache().IsColor16FormatFloatLike(graphics::xenos::ColorRenderTargetFormat::k_16_16) &&
          !QEL_FLAG(snorm16_render_target_full_range),
      !cache().IsColor16FormatFloatLike(graphics::xenos::ColorRenderTargetFormat::k_16_16_16_16) &&
          !QEL_FLAG(snorm16_render_target_full_range),
      info));
  draw_util::ResolveCopyShaderConstants constants;
  std::uint32_t groups_x, groups_y;
  ASSERT_EQ(info.GetCopyShader(1, 1, constants, groups_x, groups_y), row.shader);
  const std::uint32_t address = info.copy_dest_extent_start;
  const std::uint32_t length = info.copy_dest_extent_length;
  ASSERT_NE(length, 0u);
  std::uint8_t* guest = memory_->TranslatePhysical(address);
  // A marker over the whole extent, so that bytes the copy leaves alone can be told from bytes it
  // writes as zero.
  std::memset(guest, 0xEE, length);

  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(UpdateOne(row.contents));
  ClearInPass(row.contents);
  // No wait follows: in full mode the bytes must already be in guest memory when this call
  // returns.
  ASSERT_TRUE(processor_->IssueCopy());

  // The model's EDRAM at guest resolution, b in guest column b_column.
  const int b_column = scale == 1 ? 5 : centre_samples ? 2 : -1;
  const bool is_64bpp = row.contents.format == 5 || row.contents.format == 7 ||
                        row.contents.format == 15;
  const bool four = row.contents.samples == MsaaSamples::k4X;
  const std::uint32_t width = 160 * (four ? 2 : 1);
  const std::uint32_t height = 32 * (row.contents.samples != MsaaSamples::k1X ? 2 : 1);
  const auto a = GuestWords(row.contents.format, false, row.contents.a);
  const auto b = GuestWords(row.contents.format, false, row.contents.b);
  std::vector<std::uint32_t> edram(kEdramWords, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // The column is converted to int so that the comparison with -1 is a signed one.
      const auto& value = int(four ? x >> 1 : x) == b_column ? b : a;
      const std::uint32_t word = qel::test::EdramSampleAddress(
          x, y, is_64bpp, kBase, 2 * (four ? 2 : 1) * (is_64bpp ? 2 : 1), false, 1, 1);
      edram[word] = value[0];
      if (is_64bpp) edram[word + 1] = value[1];
    }
  }
  qel::test::EdramResolveConstants model_constants;
  model_constants.edram_info = constants.edram_info.packed;
  model_constants.coordinate_info = constants.coordinate_info.packed;
  model_constants.dest_info = constants.dest_info;
  model_constants.dest_coordinate_info = constants.dest_coordinate_info.packed;
  model_constants.dest_base = constants.dest_base - address;
  // Bytes of the extent no texel covers keep the guest's own bytes at every
  // scale: only the rectangle's texels are copied back.
  const std::uint8_t untouched = 0xEE;
  std::vector<std::uint8_t> expected(length, untouched);
  qel::test::EdramResolveCopyTexels(edram, std::uint32_t(row.shader), model_constants,
                                    info.height_div_8, 1, 1, expected);
  std::size_t mismatches = 0, nonzero = 0;
  for (std::uint32_t i = 0; i < length; ++i) {
    // Counts the bytes the model changed, judged against the marker and not against zero. The
    // check below uses it to reject a run in which the model wrote next to nothing.
    if (expected[i] != untouched) ++nonzero;
    if (guest[i] != expected[i] && mismatches++ < 6) {
      ADD_FAILURE() << "byte " << i << ": " << int(guest[i]) << ", model " << int(expected[i]);
    }
  }
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(nonzero, std::size_t(length) / 8);
  cache().ClearCache();
}

TEST_F(VulkanResolveTest, FullReadbackPutsTheResolveInGuestMemory) {
  // Stays in force for the whole test, since the mode has to be set when each copy is issued. The
  // centre flag passed below has no effect at a scale of 1.
  ScopedSetting mode("readback_resolve", "full");
  const std::vector<CopyRow> rows = CopyRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    CheckCopyReadBack(rows[i], std::uint32_t(i), false);
    if (HasFatalFailure()) return;
  }
}

// The same copies at a draw resolution scale of 2 x 2, into the scaled
// resolve buffer.
class VulkanScaledResolveTest : public VulkanResolveTest {
 protected:
  // SetUp applies this to both axes, so each guest pixel becomes a block of 2 x 2 host pixels.
  std::uint32_t Scale() const override { return 2; }
};

TEST_F(VulkanScaledResolveTest, CopiesEqualTheModelAtTwoByTwo) {
  if (!processor_->texture_cache()->scaled_resolve_buffer()) {
    GTEST_SKIP() << "no scaled resolve buffer on this device";
  }
  const std::vector<CopyRow> rows = CopyRows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    CheckCopy(rows[i], std::uint32_t(i));
    if (HasFatalFailure()) return;
  }
}

// At 2 x 2 the readback downscales: guest memory gets the guest-resolution
// resolve of the first sample of each block, or of its centre one with the
// half-pixel offset. The downscale takes 1 to 8 bytes a texel; the 8- and
// 16-bpp extents end in part of a tile (0x1A00 and 0x2C00 bytes), which
// must come from the resolve too.
TEST_F(VulkanScaledResolveTest, FullReadbackDownscalesIntoGuestMemory) {
  if (!processor_->texture_cache()->scaled_resolve_buffer()) {
    GTEST_SKIP() << "no scaled resolve buffer on this device";
  }
  ScopedSetting mode("readback_resolve", "full");
  const std::vector<CopyRow> rows = CopyRows();
  for (bool centre : {false, true}) {
    // Scoped to one round of the outer loop, so the setting matches the flag passed to the check.
    ScopedSetting offset("readback_resolve_half_pixel_offset", centre ? "true" : "false");
    for (const CopyRow& row : rows) {
      // Leaves out the row with 16-byte texels, the one size here that the downscale does not
      // take.
      if (draw_util::kResolveCopyShaderInfo[std::size_t(row.shader)].dest_bpe_log2 > 3) continue;
      SCOPED_TRACE(std::string(row.name) + (centre ? ", centre samples" : ", first samples"));
      // The index is recovered from the row's position, so skipped rows do not shift the
      // destinations. Both rounds use the same addresses, which works because the helper refills
      // the marker first.
      CheckCopyReadBack(row, std::uint32_t(&row - rows.data()), centre);
      if (HasFatalFailure()) return;
    }
  }
}

TEST_F(VulkanResolveTest, EmptyCopiesRecordNothingAndEmptyExtentsOnlyClear) {
  const Contents contents = {0, false, MsaaSamples::k1X, Color(0, 0, 0, 0), Color(0, 0, 0, 0)};
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(UpdateOne(contents));
  ClearInPass(contents);
  // Zero width or height: nothing at all, not even a timestamp; the
  // decode refuses the empty region.
  SetCopy(false, 6, 1u << 8);
  auto& commands = processor_->deferred_command_buffer();
  std::size_t start = commands.words().size();
  // Nonzero on purpose: the failing calls below must reset both to zero, not just leave them as
  // they were.
  std::uint32_t address = 1, length = 1;
  for (const auto& size : {std::array<float, 2>{160, 0}, std::array<float, 2>{0, 32}}) {
    SCOPED_TRACE(size[0]);
    SetRectangle(size[0], size[1]);
    qel::test::LogCapture log;
    EXPECT_FALSE(Resolve(address, length));
    EXPECT_EQ(log.Count("Resolve region is empty"), 1);
    // Comparing the size of the command stream catches any recorded command, whatever its kind.
    EXPECT_EQ(commands.words().size(), start);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(length, 0u);
  }

  // A destination format that is no colour format: no copy, the clear
  // still runs.
  SetRectangle(160, 32);
  Write(graphics::RB_COLOR_CLEAR, 0x11223344u);
  SetCopy(false, 18, 1u << 8);
  start = commands.words().size();
  {
    // With deferral off, the clear is recorded by the resolve itself and counted as immediate.
    ScopedSetting deferred("vulkan_deferred_resolve_clears", "false");
    EXPECT_TRUE(Resolve(address, length));
  }
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(CountCommands(start, Command::kVkDispatch), 0u);
  // The count is 1 in total, so the two empty copies above, which also asked for a clear, did not
  // perform one.
  EXPECT_EQ(cache().deferred_resolve_clear_statistics().immediate, 1u);
  Readback readback;
  DumpAndDownload(4, readback);
  if (HasFatalFailure()) return;
  // The first and last columns and the one that held the second value, in the bottom row, show
  // that the clear reached the edges of the rectangle.
  for (std::uint32_t x : {0u, 5u, 159u}) {
    SCOPED_TRACE(x);
    EXPECT_EQ(readback.word(qel::test::EdramSampleAddress(x, 31, false, kBase, 2, false, 1, 1)),
              0x11223344u);
  }
}

TEST_F(VulkanResolveTest, DirectResolveGivesTheDumpPathBytes) {
  const float third = 51.0f / 255.0f;
  struct Row {
    const char* name;
    Contents contents;
    std::uint32_t dest_format;
  };
  const Row rows[] = {
      {"8888",
       {0, false, MsaaSamples::k1X, Color(1, 0, third, 4 * third), Color(0, 1, 2 * third, 1)},
       6},
      {"2_10_10_10",
       {2, false, MsaaSamples::k1X, Color(1, 0, 0.5f, 1.0f / 3.0f), Color(0.25f, 1, 0, 1)},
       7},
      {"D24S8", {0, true, MsaaSamples::k1X, Depth(0.5f, 0x5A), Depth(0.25f, 0xA5)}, 6},
  };
  ScopedSetting direct("direct_host_resolve", "true");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The direct copy needs depth stored as 24-bit integers. Where the device lacks that format,
    // the row is left out instead of expecting a fallback.
    if (row.contents.is_depth && !cache().depth_unorm24_supported()) {
      GTEST_LOG_(INFO) << "D24S8 is stored as 32-bit float here: no direct depth resolve";
      continue;
    }
    SetCopy(row.contents.is_depth, row.dest_format);
    std::vector<std::uint8_t> dumped, direct_bytes;
    std::uint32_t address = 0, length = 0;
    {
      // First run: direct resolves are allowed in general but the fast 32-bpp one is off. The
      // logged fallback proves that these bytes came from the dump path.
      ScopedSetting off("vulkan_direct_resolve_fast32", "false");
      qel::test::LogCapture log;
      ResolveContents(row.contents, dumped, address, length);
      if (HasFatalFailure()) return;
      EXPECT_EQ(log.Count("Direct resolve fallback (cvar-disabled)"), 1);
    }
    // The second run must write its contents again and not continue from the first run's targets.
    cache().ClearCache();
    ScopedSetting fast("vulkan_direct_resolve_fast32", "true");
    qel::test::LogCapture log;
    auto& commands = processor_->deferred_command_buffer();
    ASSERT_TRUE(processor_->BeginSubmission(true));
    // Taken after the submission is opened, so that the search below covers this row's commands
    // and nothing earlier.
    const std::size_t start = commands.words().size();
    ASSERT_TRUE(UpdateOne(row.contents));
    ClearInPass(row.contents);
    std::uint32_t direct_address = 0, direct_length = 0;
    ASSERT_TRUE(Resolve(direct_address, direct_length));
    EXPECT_EQ(log.Count("Direct resolve fallback"), 0);
    // No dump ran: the only compute pipeline bound is a direct one.
    bool bound_direct = false;
    // Looks for a bind of the very pipeline the cache returns for this kind and sample count.
    // Asking for it again gives the same handle, so comparing handles is enough.
    for (const auto& command : Since(commands, start).commands) {
      if (command.id == std::uint32_t(Command::kVkBindPipeline) &&
          command.At<DeferredCommandBuffer::ArgsVkBindPipeline>(0).pipeline ==
              cache().GetDirectResolveFast32Pipeline(row.contents.is_depth, MsaaSamples::k1X)) {
        bound_direct = true;
      }
    }
    EXPECT_TRUE(bound_direct);
    EXPECT_EQ(direct_address, address);
    // Fatal, because the loop below uses one length to index both byte vectors.
    ASSERT_EQ(direct_length, length);
    Readback readback;
    DownloadSharedMemory(direct_address, direct_length, readback);
    if (HasFatalFailure()) return;
    direct_bytes.assign(readback.bytes, readback.bytes + direct_length);
    std::size_t mismatches = 0;
    for (std::uint32_t i = 0; i < length; ++i) {
      if (direct_bytes[i] != dumped[i] && mismatches++ < 6) {
        ADD_FAILURE() << "byte " << i << ": " << int(direct_bytes[i]) << ", dump path "
                      << int(dumped[i]);
      }
    }
    EXPECT_EQ(mismatches, 0u);
    cache().ClearCache();
  }
}

TEST_F(VulkanResolveTest, DirectResolveRefusalsAreLoggedAtMostSixteenTimes) {
  ScopedSetting direct("direct_host_resolve", "true");
  ScopedSetting fast("vulkan_direct_resolve_fast32", "true");
  // A 4x target is outside what the direct copy accepts, so each resolve below falls back to the
  // dump and logs why.
  const Contents color_4x = {0, false, MsaaSamples::k4X, Color(1, 0, 0, 1), Color(0, 1, 0, 1)};
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(UpdateOne(color_4x));
  SetCopy(false, 6);
  qel::test::LogCapture log;
  std::uint32_t address, length;
  // The resolves succeed all 20 times, but the message has a budget of 16. The last four must stay
  // silent.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Resolve(address, length));
  EXPECT_EQ(log.Count("Direct resolve fallback (narrow-case-gates)"), 16);
  EXPECT_EQ(log.Count(spdlog::level::info, "copy_shader=1, scaled=false, depth=false"), 16);

  // Gives the next reason a full budget and clears the captured lines, so the following count
  // stands on its own.
  VulkanRenderTargetCache::ResetResolveLogBudgets();
  log.Clear();
  // A span running past the last tile.
  Write(graphics::RB_SURFACE_INFO, 160);
  // The target takes four tiles, so from 2046 it would reach 2049, past the last tile, 2047. The
  // sample count is back to 1x, so that the wrap is the reason logged and not the earlier gate.
  Write(graphics::RB_COLOR_INFO, 2046);
  ASSERT_TRUE(Resolve(address, length));
  EXPECT_EQ(log.Count("Direct resolve fallback (edram-wrap)"), 1);
}

TEST_F(VulkanResolveTest, FailedStepsKeepOrSkipTheClears) {
  // Immediate clears make the effect of each failure visible at once in the statistics and the
  // command stream.
  ScopedSetting deferred("vulkan_deferred_resolve_clears", "false");
  const Contents contents = {0, false, MsaaSamples::k1X, Color(0, 0, 0, 0), Color(0, 0, 0, 0)};
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(UpdateOne(contents));
  ClearInPass(contents);
  Write(graphics::RB_COLOR_CLEAR, 0x99887766u);
  auto& commands = processor_->deferred_command_buffer();

  // A destination past the end of guest memory cannot be made resident:
  // false, and the clear still runs.
  dest_address_ = 0x1FFFF000u;
  SetCopy(false, 6, 1u << 8);
  std::uint32_t address = 1, length = 1;
  {
    qel::test::LogCapture log;
    EXPECT_FALSE(Resolve(address, length));
    EXPECT_EQ(log.Count(spdlog::level::err,
                        "VulkanRenderTargetCache: Failed to obtain the resolve destination "
                        "memory region"),
              1);
    // The resolve reports failure for the copy, yet the clear was counted, and the download below
    // confirms its value in the tiles.
    EXPECT_EQ(cache().deferred_resolve_clear_statistics().immediate, 1u);
    EXPECT_EQ(length, 0u);
  }
  Readback readback;
  DumpAndDownload(4, readback);
  if (HasFatalFailure()) return;
  EXPECT_EQ(readback.word(qel::test::EdramSampleAddress(100, 30, false, kBase, 2, false, 1, 1)),
            0x99887766u);

  // A 2_10_10_10 owner whose dump pipeline cannot be made: false at once,
  // no clear.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  // The dump above already needed the pipeline for format 0. Another format needs a new pipeline,
  // which is what the injected failure is aimed at.
  const Contents other = {2, false, MsaaSamples::k1X, Color(0, 0, 0, 0), Color(0, 0, 0, 0)};
  ASSERT_TRUE(UpdateOne(other));
  dest_address_ = kDestAddress;
  auto& stand_in = qel::test::VulkanStandIn::Get();
  // Uses are counted from the start, so the current count plus one names the next creation call.
  stand_in.InjectResult("vkCreateComputePipelines", stand_in.Uses("vkCreateComputePipelines") + 1,
                        VK_ERROR_OUT_OF_DEVICE_MEMORY);
  SetCopy(false, 6, 1u << 8);
  {
    qel::test::LogCapture log;
    std::size_t start = commands.words().size();
    EXPECT_FALSE(Resolve(address, length));
    EXPECT_EQ(log.Count(spdlog::level::err,
                        "VulkanRenderTargetCache: Failed to dump host render targets for resolve"),
              1);
    // Clearing here would destroy contents that were not copied out, so no clear may be recorded.
    EXPECT_EQ(CountCommands(start, Command::kVkClearAttachments), 0u);
    // Still the one clear from the first half of the test.
    EXPECT_EQ(cache().deferred_resolve_clear_statistics().immediate, 1u);
    EXPECT_EQ(length, 0u);
  }
}

TEST_F(VulkanResolveTest, AFailedDirectPipelineIsTriedOnce) {
  auto& stand_in = qel::test::VulkanStandIn::Get();
  stand_in.InjectResult("vkCreateComputePipelines", stand_in.Uses("vkCreateComputePipelines") + 1,
                        VK_ERROR_OUT_OF_DEVICE_MEMORY);
  qel::test::LogCapture log;
  EXPECT_EQ(cache().GetDirectResolveFast32Pipeline(false, MsaaSamples::k1X), VK_NULL_HANDLE);
  const std::uint32_t uses = stand_in.Uses("vkCreateComputePipelines");
  // The failure is remembered: the second request also gives null, but the number of creation
  // calls stays the same. Otherwise every resolve would try the creation again.
  EXPECT_EQ(cache().GetDirectResolveFast32Pipeline(false, MsaaSamples::k1X), VK_NULL_HANDLE);
  EXPECT_EQ(stand_in.Uses("vkCreateComputePipelines"), uses);
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "VulkanRenderTargetCache: Failed to create the direct fast 32bpp resolve "
                      "pipeline (depth=false, msaa=0)"),
            1);
  // Other kinds and counts are their own attempts.
  EXPECT_NE(cache().GetDirectResolveFast32Pipeline(false, MsaaSamples::k2X), VK_NULL_HANDLE);

  // A resolve then takes the dump path.
  ScopedSetting direct("direct_host_resolve", "true");
  ScopedSetting fast("vulkan_direct_resolve_fast32", "true");
  const Contents contents = {0, false, MsaaSamples::k1X, Color(0, 0, 0, 0), Color(0, 0, 0, 0)};
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(UpdateOne(contents));
  SetCopy(false, 6);
  std::uint32_t address, length;
  // The resolve succeeds without the direct pipeline, so a failed creation costs the shortcut and
  // not the result.
  ASSERT_TRUE(Resolve(address, length));
  EXPECT_NE(length, 0u);
  EXPECT_EQ(log.Count("Direct resolve fallback (pipeline-unavailable)"), 1);
}

// Without UNORM16 gamma storage a gamma target shares k_8_8_8_8 storage,
// holding the guest's gamma-encoded bytes, so the direct copy applies and
// gives the dump path's bytes.
TEST_F(VulkanResolveTest, GammaTargetsInSharedStorageResolveDirectly) {
  // SetUp has already made a context with the default gamma storage. The choice is made when the
  // context is set up, so the context has to be closed and built again under the changed setting.
  processor_->ShutdownContext();
  {
    ScopedSetting gamma("gamma_render_target_as_unorm16", "false");
    // The scale settings from SetUp have expired by now and are given again, so that the new
    // context has the scale this fixture expects.
    ScopedSetting scale_x("draw_resolution_scale_x", "1");
    ScopedSetting scale_y("draw_resolution_scale_y", "1");
    ASSERT_TRUE(processor_->SetupContext());
  }
  ASSERT_FALSE(cache().gamma_render_target_as_unorm16());
  ScopedSetting direct("direct_host_resolve", "true");
  const Contents gamma = {1, false, MsaaSamples::k1X, Color(1, 0, 51.0f / 255.0f, 1),
                          Color(0, 1, 0, 0)};
  SetCopy(false, 6);
  std::vector<std::uint8_t> dumped, direct_bytes;
  std::uint32_t address = 0, length = 0;
  ResolveContents(gamma, dumped, address, length);
  if (HasFatalFailure()) return;
  // Both resolves go to the same destination from the same contents. Clearing the cache makes the
  // second one start from newly written targets.
  cache().ClearCache();
  ScopedSetting fast("vulkan_direct_resolve_fast32", "true");
  // Created after the first resolve, so the counts below describe the second one alone.
  qel::test::LogCapture log;
  ResolveContents(gamma, direct_bytes, address, length);
  if (HasFatalFailure()) return;
  EXPECT_EQ(log.Count("Direct resolve fallback"), 0);
  EXPECT_EQ(log.Count("First direct fast 32bpp resolve performed"), 1);
  EXPECT_EQ(direct_bytes, dumped);
}

// With UNORM16 gamma storage a gamma target holds linear values; the
// direct copy encodes them into the guest's gamma bytes, as the dump path
// does, codes whose linear values round low in 16 bits included.
TEST_F(VulkanResolveTest, GammaTargetsInUnorm16StorageResolveDirectlyAsGammaBytes) {
  ASSERT_TRUE(cache().gamma_render_target_as_unorm16());
  ScopedSetting direct("direct_host_resolve", "true");
  // Turns an 8-bit gamma code into the linear value the target has to hold for the resolve to give
  // that code back.
  auto linear = [](std::uint32_t code) {
    return graphics::xenos::PWLGammaToLinear(float(code) / 255.0f);
  };
  // 1 and 33 are codes whose stored linear value converts one low without
  // the encode's unorm16 step; 115 and 200 are far from their linear bytes.
  const Contents gamma = {1, false, MsaaSamples::k1X,
                          Color(linear(115), linear(1), linear(200), 1),
                          Color(linear(33), 1, 0, 0)};
  SetCopy(false, 6);
  std::vector<std::uint8_t> dumped, direct_bytes;
  std::uint32_t address = 0, length = 0;
  ResolveContents(gamma, dumped, address, length);
  if (HasFatalFailure()) return;
  cache().ClearCache();
  ScopedSetting fast("vulkan_direct_resolve_fast32", "true");
  qel::test::LogCapture log;
  ResolveContents(gamma, direct_bytes, address, length);
  if (HasFatalFailure()) return;
  EXPECT_EQ(log.Count("Direct resolve fallback"), 0);
  EXPECT_EQ(log.Count("First direct fast 32bpp resolve performed"), 1);
  EXPECT_EQ(direct_bytes, dumped);
  // Both carry the gamma codes: each pixel's word is 115, 1, 200, 255 or
  // 33, 255, 0, 0 in some byte order.
  std::size_t first = 0, second = 0;
  for (std::size_t i = 0; i + 4 <= dumped.size(); i += 4) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &dumped[i], 4);
    // Sorting removes the channel order from the comparison, so the check does not depend on how
    // the destination arranges its bytes.
    std::sort(bytes, bytes + 4);
    // The comparison adds 0 or 1. The sorted bytes of the first colour are 1, 115, 200, 255, and
    // those of the second 0, 0, 33, 255, where 255 is the green channel at full.
    first += bytes[0] == 1 && bytes[1] == 115 && bytes[2] == 200 && bytes[3] == 255;
    second += bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 33 && bytes[3] == 255;
  }
  EXPECT_GT(first, 0u);
  EXPECT_GT(second, 0u);
  // Every word of the range must be one of the two colours; a single code off by one would make
  // the sum fall short.
  EXPECT_EQ(first + second, dumped.size() / 4);
}

TEST_F(VulkanResolveTest, DirectResolvePipelinesAreMadeOncePerKindAndCount) {
  struct Row {
    bool is_depth;
    MsaaSamples samples;
  };
  for (const Row& row : {Row{false, MsaaSamples::k1X}, Row{false, MsaaSamples::k4X},
                         Row{true, MsaaSamples::k1X}, Row{true, MsaaSamples::k2X}}) {
    SCOPED_TRACE(std::string(row.is_depth ? "depth " : "color ") +
                 std::to_string(std::uint32_t(row.samples)));
    qel::test::LogCapture log;
    const VkPipeline pipeline = cache().GetDirectResolveFast32Pipeline(row.is_depth, row.samples);
    EXPECT_NE(pipeline, VK_NULL_HANDLE);
    // The second request has to return the same handle, and the log line below must still appear
    // once, which together show that the pipeline is cached.
    EXPECT_EQ(cache().GetDirectResolveFast32Pipeline(row.is_depth, row.samples), pipeline);
    EXPECT_EQ(log.Count("Direct fast 32bpp resolve pipeline created"), 1);
  }
  // A value beyond the three sample counts gives null and not some other count's pipeline.
  EXPECT_EQ(cache().GetDirectResolveFast32Pipeline(false, MsaaSamples(3)), VK_NULL_HANDLE);
  // The text takes the sample count right after its first line.
  const std::string source =
      VulkanRenderTargetCache::GetDirectResolveFast32Source(true, MsaaSamples::k4X);
  // Position 0 means that the source begins with these two lines. A GLSL version directive has to
  // come before any other directive, so the define can only follow it.
  EXPECT_EQ(source.find("#version 450\n#define PL_SOURCE_MSAA_SAMPLES 4\n"), 0u);
}

TEST_F(VulkanResolveTest, DeferredClearsAreReplayedInTheNextPass) {
  ScopedSetting deferred("vulkan_deferred_resolve_clears", "true");
  const Contents contents = {0, false, MsaaSamples::k1X, Color(0, 0, 0, 0), Color(0, 0, 0, 0)};
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(UpdateOne(contents));
  ClearInPass(contents);
  Write(graphics::RB_COLOR_CLEAR, 0xA1B2C3D4u);
  // Format 18 allows no copy, so this resolve consists of the clear alone, and nothing but the
  // deferral is under test.
  SetCopy(false, 18, 1u << 8);
  qel::test::LogCapture log;
  std::uint32_t address, length;
  ASSERT_TRUE(Resolve(address, length));
  EXPECT_EQ(cache().deferred_resolve_clear_statistics().deferred, 1u);
  ASSERT_EQ(cache().render_targets_with_deferred_resolve_clears().size(), 1u);
  EXPECT_EQ(log.Count("First resolve clear deferred"), 1);
  VulkanRenderTarget* target = cache().render_targets_with_deferred_resolve_clears()[0];
  // The cache lists which targets have clears waiting, and the target itself holds them. Both
  // records have to agree, here with one entry each.
  ASSERT_EQ(target->deferred_resolve_clears().size(), 1u);
  EXPECT_EQ(target->deferred_resolve_clears()[0].first_tile, kBase);
  // 160 x 32 pixels are two tiles across and two down, at 32 bpp without multisampling.
  EXPECT_EQ(target->deferred_resolve_clears()[0].tile_count, 4u);

  // The next pass binding it replays the clear inside it.
  auto& commands = processor_->deferred_command_buffer();
  // Measured before the update, so that a clear recorded too early, by the update instead of the
  // pass entry, would be counted as well.
  const std::size_t start = commands.words().size();
  ASSERT_TRUE(UpdateOne(contents));
  processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(cache().last_update_render_pass(),
                                                                cache().last_update_framebuffer());
  EXPECT_EQ(CountCommands(start, Command::kVkClearAttachments), 1u);
  // Counted as flushed on pass entry, so the clear did not need a pass of its own.
  EXPECT_EQ(cache().deferred_resolve_clear_statistics().pass_entry_flushed, 1u);
  EXPECT_TRUE(cache().render_targets_with_deferred_resolve_clears().empty());
  Readback readback;
  DumpAndDownload(4, readback);
  if (HasFatalFailure()) return;
  EXPECT_EQ(readback.word(qel::test::EdramSampleAddress(7, 9, false, kBase, 2, false, 1, 1)),
            0xA1B2C3D4u);
}

TEST_F(VulkanResolveTest, ReadsOfClearedTilesFlushDeferredClearsFirst) {
  ScopedSetting deferred("vulkan_deferred_resolve_clears", "true");
  struct Row {
    const char* name;
    std::uint32_t base;
    std::uint32_t read_first, read_count;
    bool flushed;
  };
  // Each clear covers four tiles. From 300 that is 300 to 303, so reading tile 302 overlaps, while
  // 297 to 299 and 304 onward only touch the edges. From 0 it is 0 to 3: two tiles from 2047 wrap
  // round to tile 0, and a start of 2049 means tile 1.
  const Row rows[] = {
      {"overlapping", kBase, kBase + 2, 1, true},
      {"before", kBase, kBase - 3, 3, false},
      {"after", kBase, kBase + 4, 10, false},
      {"wrapping from tile 2047 to 0", 0, 2047, 2, true},
      {"wrapping, start past the ring", 0, 2048 + 1, 1, true},
  };
  const Contents contents = {0, false, MsaaSamples::k1X, Color(0, 0, 0, 0), Color(0, 0, 0, 0)};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(processor_->BeginSubmission(true));
    Write(graphics::RB_SURFACE_INFO, 160);
    Write(graphics::RB_COLOR_INFO, row.base);
    ASSERT_TRUE(cache().Update(true, 0, 0xF, *shader_));
    // Slot 1 holds the first colour target, the one bound by the update above.
    auto* target = static_cast<VulkanRenderTarget*>(cache().last_update_render_targets()[1]);
    ASSERT_NE(target, nullptr);
    cache().DeferResolveClear(*target, {0, 0, 160, 32}, 0x01020304u);
    // The statistics add up over the rows, so each row compares the difference and not the total.
    const std::uint64_t standalone = cache().deferred_resolve_clear_statistics().standalone_flushed;
    cache().FlushDeferredResolveClearsBeforeEdramRead(row.read_first, row.read_count);
    EXPECT_EQ(cache().deferred_resolve_clear_statistics().standalone_flushed - standalone,
              row.flushed ? 1u : 0u);
    EXPECT_EQ(target->deferred_resolve_clears().empty(), row.flushed);
    // Rows that flush nothing still have their clear waiting. It has to be dropped here, or it
    // would be carried into the next row.
    cache().ClearCache();
    EXPECT_TRUE(cache().render_targets_with_deferred_resolve_clears().empty());
    ASSERT_TRUE(processor_->EndSubmission(false));
  }

  // A dump over the tiles writes the cleared words.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(UpdateOne(contents));
  ClearInPass(contents);
  auto* target = static_cast<VulkanRenderTarget*>(cache().last_update_render_targets()[1]);
  // The clear is added with no pass open, after the zero contents have been written.
  processor_->EndRenderPass();
  // Covers the lower half, rows 16 to 31. Below, row 20 must show the clear value and row 2 the
  // zero written before.
  cache().DeferResolveClear(*target, {0, 16, 160, 16}, 0x55667788u);
  Readback readback;
  // Nothing flushes the clear by hand: the dump has to do it before reading the target, or the old
  // zeros would end up in the EDRAM buffer.
  DumpAndDownload(4, readback);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(target->deferred_resolve_clears().empty());
  EXPECT_EQ(readback.word(qel::test::EdramSampleAddress(3, 20, false, kBase, 2, false, 1, 1)),
            0x55667788u);
  EXPECT_EQ(readback.word(qel::test::EdramSampleAddress(3, 2, false, kBase, 2, false, 1, 1)), 0u);
}

TEST_F(VulkanResolveTest, ClearsBeyondTheFramebufferAreFlushedBeforeThePassDraws) {
  ScopedSetting deferred("vulkan_deferred_resolve_clears", "true");
  const Contents contents = {0, false, MsaaSamples::k1X, Color(0, 0, 0, 0), Color(0, 0, 0, 0)};
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(UpdateOne(contents));
  ClearInPass(contents);
  processor_->EndRenderPass();
  auto* target = static_cast<VulkanRenderTarget*>(cache().last_update_render_targets()[1]);
  const VkExtent2D extent = cache().last_update_framebuffer()->host_extent;
  // The first fits, the second reaches past the framebuffer's bottom (and
  // is clamped to the target in its own pass).
  cache().DeferResolveClear(*target, {0, 0, 160, 8}, 0x10101010u);
  // Starts at row 8 with the full framebuffer height, so it ends 8 rows below the framebuffer. A
  // clear rectangle inside a pass must stay within the render area, so this one cannot be replayed
  // there.
  cache().DeferResolveClear(*target, {0, 8, 16, extent.height}, 0x20202020u);
  auto& commands = processor_->deferred_command_buffer();
  const std::size_t start = commands.words().size();
  processor_->SubmitBarriersAndEnterRenderTargetCacheRenderPass(cache().last_update_render_pass(),
                                                                cache().last_update_framebuffer());
  // Both went in a pass of their own, in order, and nothing is left for a
  // later pass to replay over this one's drawing.
  EXPECT_TRUE(target->deferred_resolve_clears().empty());
  // The first clear would have fitted in the pass, but it is flushed with the second, which keeps
  // the two in the order they were made.
  EXPECT_EQ(cache().deferred_resolve_clear_statistics().standalone_flushed, 2u);
  EXPECT_EQ(cache().deferred_resolve_clear_statistics().pass_entry_flushed, 0u);
  EXPECT_EQ(CountCommands(start, Command::kVkClearAttachments), 2u);
  // The pass is entered again for the draw.
  std::size_t begins = CountCommands(start, Command::kVkBeginRenderPass) +
                       CountCommands(start, Command::kVkBeginRendering);
  // Both begin commands are added up, so the count holds whether the cache uses render pass
  // objects or dynamic rendering.
  EXPECT_EQ(begins, 3u);
  Readback readback;
  DumpAndDownload(4, readback);
  if (HasFatalFailure()) return;
  // One sample in each area: row 4 lies in the first clear, column 3 of row 20 in the second, and
  // column 20 of row 20 is right of the second's 16 columns and keeps its zero.
  EXPECT_EQ(readback.word(qel::test::EdramSampleAddress(20, 4, false, kBase, 2, false, 1, 1)),
            0x10101010u);
  EXPECT_EQ(readback.word(qel::test::EdramSampleAddress(3, 20, false, kBase, 2, false, 1, 1)),
            0x20202020u);
  EXPECT_EQ(readback.word(qel::test::EdramSampleAddress(20, 20, false, kBase, 2, false, 1, 1)), 0u);
}

TEST_F(VulkanResolveTest, ClearsOfTargetsNeedingTransfersAreImmediate) {
  ScopedSetting deferred("vulkan_deferred_resolve_clears", "true");
  // A 32_FLOAT target owns the tiles; the copy's colour info names 8888, so
  // the clear must take the tiles over first.
  const Contents owner = {14, false, MsaaSamples::k1X, ColorBits(0x3F800000u),
                          ColorBits(0x3F800000u)};
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(UpdateOne(owner));
  ClearInPass(owner);
  // Only the register changes and no update follows, so the tiles still belong to the 32_FLOAT
  // target when the resolve starts.
  Write(graphics::RB_COLOR_INFO, kBase);
  Write(graphics::RB_COLOR_CLEAR, 0x0A0B0C0Du);
  SetCopy(false, 18, 1u << 8);
  // Tiles the clear covers whole need no copy: leave part of one out.
  SetRectangle(152, 32);
  std::uint32_t address, length;
  ASSERT_TRUE(Resolve(address, length));
  // A deferred clear is replayed when its target is next bound or read. Here the tiles must first
  // change owner, so the clear is done at once and nothing may be left waiting.
  EXPECT_EQ(cache().deferred_resolve_clear_statistics().deferred, 0u);
  EXPECT_EQ(cache().deferred_resolve_clear_statistics().immediate, 1u);
  EXPECT_TRUE(cache().render_targets_with_deferred_resolve_clears().empty());
}

TEST_F(VulkanResolveTest, TheStatisticsLineComesEvery8192ndDeferral) {
  ASSERT_TRUE(processor_->BeginSubmission(true));
  Write(graphics::RB_SURFACE_INFO, 160);
  Write(graphics::RB_COLOR_INFO, kBase);
  ASSERT_TRUE(cache().Update(true, 0, 0xF, *shader_));
  auto* target = static_cast<VulkanRenderTarget*>(cache().last_update_render_targets()[1]);
  ASSERT_NE(target, nullptr);
  qel::test::LogCapture log;
  // One short of the interval, to show that no line comes early.
  for (int i = 0; i < 8191; ++i) cache().DeferResolveClear(*target, {0, 0, 8, 8}, 0);
  EXPECT_EQ(log.Count("deferred resolve clear stats"), 0);
  cache().DeferResolveClear(*target, {0, 0, 8, 8}, 0);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "VulkanRenderTargetCache: deferred resolve clear stats: deferred=8192, "
                      "pass-entry flushed=0, standalone flushed=0, immediate=0"),
            1);
  // Another full interval brings the total to 16384 and the second line. The message about the
  // first deferral is still there just once.
  for (int i = 0; i < 8192; ++i) cache().DeferResolveClear(*target, {0, 0, 8, 8}, 0);
  EXPECT_EQ(log.Count("deferred resolve clear stats"), 2);
  EXPECT_EQ(log.Count("First resolve clear deferred"), 1);
  // Drops the waiting clears so that they are not replayed while the fixture shuts down.
  cache().ClearCache();
}

TEST_F(VulkanResolveTest, ResolveClearDepthValues) {
  struct Row {
    const char* name;
    std::uint32_t format;
    std::uint32_t value;
    float depth;
  };
  // The depth is in the upper 24 bits of the clear word. For the float format 0xE00000 has
  // exponent 14 and no mantissa, which is 0.5 in the guest's encoding, and the host value is half
  // of that, 0.25. Halving brings the guest's range, just under 2, into the host's 0 to 1.
  const Row rows[] = {
      {"D24S8 0xFFFFFF00 is exactly 1", 0, 0xFFFFFF00u, 1.0f},
      {"D24FS8 is the 20e4 float halved", 1, 0xFFFFFF00u,
       graphics::xenos::Float20e4To32(0xFFFFFF) * 0.5f},
      {"D24FS8 0.5", 1, 0xE0000000u, graphics::xenos::Float20e4To32(0xE00000) * 0.5f},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RenderTargetKey key;
    key.is_depth = 1;
    key.resource_format = row.format;
    // Compared exactly and not within a tolerance, since a depth that is off by one step can
    // change the outcome of later depth tests.
    EXPECT_EQ(cache().GetResolveClearDepthStencilValue(key, row.value).depth, row.depth);
  }
}

TEST_F(VulkanResolveTest, CopyPacketResolvesOnlyWithoutReadback) {
  ScopedSetting mode("readback_resolve", "none");
  // Both settings are counts of lines still to be logged. One each is enough for a single copy,
  // and the decision count must have dropped to 0 afterwards.
  ScopedSetting summaries("vulkan_debug_log_frame_summaries_remaining", "1");
  ScopedSetting decisions("vulkan_debug_log_resolve_decisions_remaining", "1");
  const Contents contents = {0, false, MsaaSamples::k1X, Color(1, 0, 0, 1), Color(0, 1, 0, 1)};
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(UpdateOne(contents));
  ClearInPass(contents);
  SetCopy(false, 6);
  draw_util::ResolveInfo info;
  ASSERT_TRUE(DecodeCopy(info));
  // Records and bytes are compared with these starting values, so whatever was recorded earlier in
  // the frame does not matter.
  const std::uint32_t recorded = processor_->debug_frame_resolve_count();
  const std::uint64_t recorded_bytes = processor_->debug_frame_resolve_bytes();
  // Guest memory holds a marker the copy must not overwrite: no readback.
  std::uint8_t* guest = memory_->TranslatePhysical(info.copy_dest_extent_start);
  std::memset(guest, 0xEE, 64);
  qel::test::LogCapture log;
  ASSERT_TRUE(processor_->IssueCopy());
  EXPECT_EQ(log.Count(spdlog::level::warn, "path=resolve-only, result=true"), 1);
  EXPECT_EQ(QEL_FLAG(vulkan_debug_log_resolve_decisions_remaining), 0);
  ASSERT_EQ(processor_->debug_frame_resolve_count(), recorded + 1);
  // Fatal, since the value is used as an index into the fixed array of records on the next line.
  ASSERT_LT(recorded, VulkanCommandProcessor::kDebugResolveRecordCount);
  const auto& record = processor_->debug_frame_resolves()[recorded];
  EXPECT_EQ(record.address, info.copy_dest_extent_start);
  EXPECT_EQ(record.length, info.copy_dest_extent_length);
  EXPECT_FALSE(record.scaled);
  EXPECT_EQ(processor_->debug_frame_resolve_bytes() - recorded_bytes, info.copy_dest_extent_length);
  // The resolved bytes are in the shared-memory buffer only.
  Readback readback;
  // As long as the marker. It also ends the submission and waits, so the guest memory check below
  // comes after the copy has really run.
  DownloadSharedMemory(info.copy_dest_extent_start, 64, readback);
  if (HasFatalFailure()) return;
  EXPECT_EQ(guest[0], 0xEE);
  // The contents have channels of 0 and 1 only, so a resolved byte is 0x00 or 0xFF and cannot be
  // mistaken for the marker.
  EXPECT_NE(readback.bytes[0], 0xEE);

  // Without frame summaries nothing is recorded.
  ScopedSetting no_summaries("vulkan_debug_log_frame_summaries_remaining", "0");
  const std::uint32_t before = processor_->debug_frame_resolve_count();
  ASSERT_TRUE(processor_->IssueCopy());
  EXPECT_EQ(processor_->debug_frame_resolve_count(), before);
  // A copy that cannot be decoded fails.
  Write(graphics::RB_COPY_CONTROL, 3u << 20);
  EXPECT_FALSE(processor_->IssueCopy());
}

// The interlock path on a stand-in device (lavapipe has no fragment-shader
// interlock): resolve clears are compute clears of the EDRAM buffer.
class VulkanResolveInterlockTest : public qel::test::VulkanTest {
 protected:
  // The reverse of the order in Start: the context first, then the processor, then the system it
  // was built on. The checks cover a start that failed halfway.
  void TearDown() override {
    if (processor_) processor_->ShutdownContext();
    processor_.reset();
    system_.reset();
    VulkanTest::TearDown();
  }
  // Called by the test and not from a SetUp, because the render-target path setting has to be in
  // force before the context is created. It returns false as soon as a step fails.
  bool Start() {
    if (!memory_.ok()) return false;
    qel::test::StandInPhysicalDevice device = qel::test::StandInPhysicalDevice::Capable(
        "Stand-in GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    // Both the extension name and the feature flag are given; the device has to report the two for
    // the interlock path to be available.
    device.extensions.push_back("VK_EXT_fragment_shader_interlock");
    device.fragment_shader_interlock = true;
    device.features.sampleRateShading = VK_TRUE;
    device.properties.limits.standardSampleLocations = VK_TRUE;
    device.properties.limits.maxPerStageDescriptorStorageBuffers = 16;
    // The device list must be replaced before the provider is made, since the provider picks its
    // device from it.
    qel::test::VulkanStandIn::Get().SetDevices({device});
    system_ = std::make_unique<qel::test::TestGraphicsSystem>(&memory_.memory());
    if (!system_->MakeProvider()) return false;
    processor_ = std::make_unique<qel::test::TestCommandProcessor>(system_.get(), nullptr);
    return processor_->SetupContext();
  }
  void Write(std::uint32_t index, std::uint32_t value) { processor_->WriteRegister(index, value); }

  qel::test::GuestMemory memory_;
  std::unique_ptr<qel::test::TestGraphicsSystem> system_;
  std::unique_ptr<qel::test::TestCommandProcessor> processor_;
};

TEST_F(VulkanResolveInterlockTest, DepthAndColorClearsPushSixteenAndTwelveBytes) {
  ScopedSetting path("render_target_path_vulkan", "fsi");
  ASSERT_TRUE(Start());
  VulkanRenderTargetCache& cache = *processor_->render_target_cache();
  // If the device did not qualify, another path would be chosen and the sizes below would say
  // nothing about the compute clears.
  ASSERT_EQ(cache.GetPath(), RenderTargetCache::Path::kPixelShaderInterlock);
  Write(graphics::SHADER_CONSTANT_FETCH_00_0, kVertexAddress | 3);
  Write(graphics::SHADER_CONSTANT_FETCH_00_0 + 1, (6 << 2) | 2);
  Write(graphics::PA_SU_VTX_CNTL, 1);
  Write(graphics::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
  Write(graphics::PA_SC_WINDOW_SCISSOR_BR, 8192 | (8192u << 16));
  Write(graphics::PA_SC_SCREEN_SCISSOR_BR, 8192 | (8192u << 16));
  const float values[6] = {0, 0, 64, 0, 0, 32};
  for (int i = 0; i < 6; ++i) {
    qel::StoreBigEndian(memory_->TranslatePhysical(kVertexAddress + 4 * i),
                        std::bit_cast<std::uint32_t>(values[i]));
  }
  Write(graphics::RB_SURFACE_INFO, 160 | (2u << 16));
  Write(graphics::RB_COLOR_INFO, kBase);
  // Depth starts 40 tiles after colour, so the two clears cover different tiles. At 4x the 64 x 32
  // rectangle is 128 x 64 samples, two tiles by four.
  Write(graphics::RB_DEPTH_INFO, kBase + 40);
  Write(graphics::RB_DEPTH_CLEAR, 0xFFFFFF00u);
  Write(graphics::RB_COLOR_CLEAR, 0x11223344u);
  Write(graphics::RB_COLOR_CLEAR_LO, 0x55667788u);
  Write(graphics::RB_COPY_DEST_BASE, kDestAddress);
  Write(graphics::RB_COPY_DEST_PITCH, 64 | (32u << 16));
  Write(graphics::RB_COPY_DEST_INFO, 6u << 7);

  struct Row {
    const char* name;
    std::uint32_t control;
    std::vector<std::uint32_t> sizes;
  };
  // Sizes in bytes of the constants pushed for the clears, in order. The first clear of a resolve
  // pushes 16 and a second one 12. In the last row the source is depth, so the colour clear bit
  // has no effect and the copy runs alone.
  const Row rows[] = {
      {"depth and colour", (1u << 8) | (1u << 9), {16, 12}},
      {"colour only", 1u << 8, {16}},
      {"depth only", 1u << 9, {16}},
      {"colour clear of a depth copy is skipped", 4u | (1u << 8), {}},
  };
  ASSERT_TRUE(processor_->BeginSubmission(true));
  auto& commands = processor_->deferred_command_buffer();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Write(graphics::RB_COPY_CONTROL, row.control);
    const std::size_t start = commands.words().size();
    std::uint32_t address = 0, length = 0;
    ASSERT_TRUE(cache.Resolve(memory_.memory(), *processor_->shared_memory(),
                              *processor_->texture_cache(), address, length, false));
    EXPECT_NE(length, 0u);
    const auto decoded = qel::test::DecodeDeferredCommands(
        std::span<const std::uint64_t>(commands.words()).subspan(start));
    std::vector<std::uint32_t> clear_sizes;
    std::vector<std::vector<std::uint32_t>> clear_words;
    for (const auto& command : decoded.commands) {
      if (command.id != std::uint32_t(Command::kVkPushConstants)) continue;
      using Args = DeferredCommandBuffer::ArgsVkPushConstants;
      const Args args = command.At<Args>(0);
      // The copy pushes constants too. They are told apart by their pipeline layout, so that what
      // remains belongs to the clears.
      if (args.layout == cache.resolve_copy_pipeline_layout()) continue;
      clear_sizes.push_back(args.size);
      std::vector<std::uint32_t> words(args.size / 4);
      for (std::uint32_t i = 0; i < args.size / 4; ++i) {
        // The pushed data follows the argument structure in the command stream, hence the offset
        // by its size.
        words[i] = command.At<std::uint32_t>(sizeof(Args) + 4 * i);
      }
      clear_words.push_back(words);
    }
    EXPECT_EQ(clear_sizes, row.sizes);
    // Depth is cleared before colour. The depth word is given twice, while colour uses both clear
    // registers, with RB_COLOR_CLEAR first and RB_COLOR_CLEAR_LO second.
    if (row.sizes.size() == 2) {
      EXPECT_EQ(clear_words[0][0], 0xFFFFFF00u);
      EXPECT_EQ(clear_words[0][1], 0xFFFFFF00u);
      EXPECT_EQ(clear_words[1][0], 0x11223344u);
      EXPECT_EQ(clear_words[1][1], 0x55667788u);
    }
    if (!row.sizes.empty()) {
      // The clears write the EDRAM buffer from a compute shader, so it must be marked as modified
      // for later users to wait on. The copy-only row is left out, as it clears nothing.
      EXPECT_EQ(cache.edram_buffer_modification_status(),
                VulkanRenderTargetCache::EdramBufferModificationStatus::kModifiedUnordered);
    }
  }
  ASSERT_TRUE(processor_->EndSubmission(false));
}

}  // namespace
