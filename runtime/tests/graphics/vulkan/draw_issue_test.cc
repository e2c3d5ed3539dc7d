// Guest draws through the whole Vulkan draw path on lavapipe with
// validation on: PM4 streams made with the builder, shaders made with the
// microcode builder, executed by the command processor, the render target
// read back through an EDRAM dump and compared with the C++ reference
// raster and the CPU EDRAM model; and the decisions of the draw issue
// (resolves, draws without effect, depth-only buckets, sampler exhaustion,
// pipelines still being created, memory export) seen in what it records.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/deferred_command_buffer.h"
#include "graphics/vulkan/render_target_cache.h"
#include "graphics/vulkan/shared_memory.h"
#include "graphics/vulkan/texture_cache.h"
#include "qel/core/byte_order.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/texture_conversion.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/texture_util.h"
#include "qel/graphics/ucode.h"
#include "qel/ui/vulkan/vulkan_util.h"
#include "qel_test/alu_cases.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/edram_model.h"
#include "qel_test/log_capture.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/reference_raster.h"
#include "qel_test/scaled_resolve_layout.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/triangle_frame.h"
#include "qel_test/ucode_builder.h"
#include "pipeline_cache_test_access.h"
#include "vulkan_fixture.h"

#include "copy_words_spirv.h"

namespace {

namespace gpu = qel::graphics;
namespace ucode = qel::test::ucode;
using gpu::vulkan::DeferredCommandBuffer;
using gpu::vulkan::VulkanRenderTargetCache;
using qel::test::Pm4Builder;
using qel::test::RasterPoint;
using qel::test::ReferenceRaster;
using qel::test::ScopedSetting;
using Command = DeferredCommandBuffer::Command;
using Usage = VulkanRenderTargetCache::EdramBufferUsage;
namespace pm4 = qel::test::pm4;

constexpr std::uint32_t kStreamAddress = 0x10000;
constexpr std::uint32_t kStreamDwords = 0x4000;
constexpr std::uint32_t kVertexAddress = 0x40000;
constexpr std::uint32_t kDestAddress = 0x200000;
// The target: 64 x 64 pixels at tile 0, one tile per row at 32 bpp.
constexpr std::uint32_t kSize = 64;
constexpr std::uint32_t kColorBase = 0;

std::uint32_t FloatBits(float value) { return std::bit_cast<std::uint32_t>(value); }

// A host-visible buffer, mapped for its whole life.
struct HostBuffer {
  const qel::ui::vulkan::VulkanDevice* device = nullptr;
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  std::uint32_t type = 0;
  VkDeviceSize allocation = 0;
  std::uint8_t* mapping = nullptr;

  bool Create(const qel::ui::vulkan::VulkanDevice& vulkan_device, VkDeviceSize bytes) {
    device = &vulkan_device;
    if (!qel::ui::vulkan::util::CreateDedicatedAllocationBuffer(
            device, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
            qel::ui::vulkan::util::MemoryPurpose::kReadback, buffer, memory, &type, &allocation)) {
      return false;
    }
    void* pointer = nullptr;
    if (device->functions().vkMapMemory(device->device(), memory, 0, VK_WHOLE_SIZE, 0,
                                        &pointer) != VK_SUCCESS) {
      return false;
    }
    mapping = static_cast<std::uint8_t*>(pointer);
    return true;
  }
  void Invalidate() const {
    qel::ui::vulkan::util::InvalidateMappedMemoryRange(device, memory, type, 0, allocation);
  }
  ~HostBuffer() {
    if (!device) return;
    const auto& dfn = device->functions();
    if (mapping) dfn.vkUnmapMemory(device->device(), memory);
    if (buffer != VK_NULL_HANDLE) dfn.vkDestroyBuffer(device->device(), buffer, nullptr);
    if (memory != VK_NULL_HANDLE) dfn.vkFreeMemory(device->device(), memory, nullptr);
  }
};

// The 64 x 64 target at tile 0 most draws here use.
qel::test::TriangleTarget Target(std::uint32_t color_format = 0) {
  return {.width = kSize, .height = kSize, .color_base = kColorBase, .color_format = color_format};
}

// Guest clip-space x and y of a screen position of the 64 x 64 viewport.
std::array<float, 2> ClipOf(const RasterPoint& point) {
  return qel::test::TriangleClipOf(Target(), point);
}

class VulkanDrawIssueTest : public qel::test::VulkanCommandProcessorTest {
 protected:
  void SetUp() override {
    VulkanCommandProcessorTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ScopedSetting scale_x("draw_resolution_scale_x", std::to_string(Scale()));
    ScopedSetting scale_y("draw_resolution_scale_y", std::to_string(ScaleY()));
    ASSERT_TRUE(processor_->SetupContext());
  }
  virtual std::uint32_t Scale() const { return 1; }
  // Scale() unless a test scales the axes apart.
  virtual std::uint32_t ScaleY() const { return Scale(); }
  void TearDown() override {
    if (processor_ && processor_->GetVulkanDevice()) {
      if (processor_->submission_open()) processor_->EndSubmission(true);
      processor_->AwaitAllQueueOperationsCompletion();
      processor_->ShutdownContext();
    }
    VulkanCommandProcessorTest::TearDown();
  }

  VulkanRenderTargetCache& cache() { return *processor_->render_target_cache(); }
  // Ends the open submission and waits for everything.
  void Settle() {
    if (processor_->submission_open()) {
      ASSERT_TRUE(processor_->EndSubmission(false));
    }
    ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  }
  std::size_t CountRecorded(Command id) const {
    std::size_t count = 0;
    for (const auto& command :
         qel::test::DecodeDeferredCommands(processor_->deferred_command_buffer().words())
             .commands) {
      count += command.id == std::uint32_t(id);
    }
    return count;
  }

  // A stream that the test fills, executed as an indirect buffer.
  Pm4Builder Stream() {
    std::memset(memory_->TranslatePhysical(kStreamAddress), 0, kStreamDwords * 4);
    return Pm4Builder(memory_->TranslatePhysical(kStreamAddress), kStreamAddress, kStreamDwords);
  }
  void Execute(const Pm4Builder& stream) {
    processor_->ExecutePacket(kStreamAddress, stream.write_index());
  }

  // The state of a 64 x 64 k_8_8_8_8 colour target at tile 0 drawn by a
  // constant-colour pixel shader without depth, and the two shaders.
  void WriteTargetState(Pm4Builder& stream, bool load_shaders = true,
                        std::uint32_t color_format = 0) {
    qel::test::WriteTriangleTargetState(stream, Target(color_format));
    if (load_shaders) LoadShaders(stream);
  }
  static void LoadShaders(Pm4Builder& stream) { qel::test::WriteTriangleShaders(stream); }
  // A resolve of the whole target into a tiled k_8_8_8_8 texture at
  // kDestAddress, clearing the target to `clear` after it when asked: the
  // copy rectangle from fetch constant 0, the copy by a draw in EDRAM mode
  // 6.
  void Copy(Pm4Builder& stream, std::uint32_t rectangle_address, bool clear,
            std::uint32_t clear_value = 0) {
    qel::test::WriteTriangleResolve(stream, memory_.memory(), Target(), rectangle_address,
                                    kDestAddress, clear, clear_value);
  }
  // Vertices at `address` (big-endian floats, x y per vertex), fetch
  // constant 0 pointing at them, pixel constant 0 the colour, and the draw.
  void Draw(Pm4Builder& stream, std::uint32_t address, std::uint32_t primitive_type,
            const std::vector<RasterPoint>& points, const std::array<float, 4>& color) {
    qel::test::WriteTriangleDraw(stream, memory_.memory(), Target(), address, primitive_type,
                                 points, color);
  }

  // The EDRAM words of `rows` tile rows of `pitch_tiles` from `base`,
  // dumped out of the render targets that own them.
  std::vector<std::uint32_t> DumpEdram(std::uint32_t base, std::uint32_t pitch_tiles,
                                       std::uint32_t rows) {
    HostBuffer readback;
    EXPECT_TRUE(readback.Create(device(), cache().edram_buffer_size()));
    EXPECT_TRUE(processor_->BeginSubmission(true));
    EXPECT_TRUE(cache().DumpRenderTargets(base, pitch_tiles, rows, pitch_tiles));
    cache().UseEdramBuffer(Usage::kTransferRead);
    processor_->SubmitBarriers(true);
    const VkBufferCopy region = {0, 0, cache().edram_buffer_size()};
    processor_->deferred_command_buffer().CmdVkCopyBuffer(cache().edram_buffer(),
                                                          readback.buffer, 1, &region);
    processor_->PushBufferMemoryBarrier(readback.buffer, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    EXPECT_TRUE(processor_->EndSubmission(false));
    EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    readback.Invalidate();
    const auto* words = reinterpret_cast<const std::uint32_t*>(readback.mapping);
    return std::vector<std::uint32_t>(words, words + cache().edram_buffer_size() / 4);
  }

  // The GPU's copy of guest memory [start, start + length).
  std::vector<std::uint8_t> ReadSharedMemory(std::uint32_t start, std::uint32_t length) {
    HostBuffer readback;
    EXPECT_TRUE(readback.Create(device(), length));
    EXPECT_TRUE(processor_->BeginSubmission(true));
    processor_->shared_memory()->Use(gpu::vulkan::VulkanSharedMemory::Usage::kGpuRead);
    processor_->SubmitBarriers(true);
    const VkBufferCopy region = {start, 0, length};
    processor_->deferred_command_buffer().CmdVkCopyBuffer(processor_->shared_memory()->buffer(),
                                                          readback.buffer, 1, &region);
    processor_->PushBufferMemoryBarrier(readback.buffer, 0, VK_WHOLE_SIZE,
                                        VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    processor_->SubmitBarriers(true);
    EXPECT_TRUE(processor_->EndSubmission(false));
    EXPECT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
    readback.Invalidate();
    return std::vector<std::uint8_t>(readback.mapping, readback.mapping + length);
  }

  // Compares the 32bpp target at kColorBase with the reference, pixel by
  // pixel at the model's EDRAM addresses; the first mismatches are named.
  void ExpectTarget(const ReferenceRaster& reference) {
    const std::uint32_t pitch_tiles = (kSize + 79) / 80;
    const std::vector<std::uint32_t> edram = DumpEdram(kColorBase, pitch_tiles, kSize / 16);
    ASSERT_FALSE(edram.empty());
    std::uint32_t mismatches = 0;
    for (std::uint32_t y = 0; y < reference.height(); ++y) {
      for (std::uint32_t x = 0; x < reference.width(); ++x) {
        const std::uint32_t address = qel::test::EdramSampleAddress(
            x, y, false, kColorBase, pitch_tiles, false, Scale(), Scale());
        if (edram[address] != reference.at(x, y) && mismatches++ < 8) {
          ADD_FAILURE() << fmt::format("pixel ({}, {}): 0x{:08X}, expected 0x{:08X}", x, y,
                                       edram[address], reference.at(x, y));
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }

  // One row of the primitive table: the guest primitive type, its
  // vertices in guest screen pixels, the registers it needs and how the
  // reference paints it (in host pixels).
  struct PrimitiveRow {
    const char* name;
    std::uint32_t primitive_type;
    std::vector<RasterPoint> points;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> registers;
    void (*paint)(ReferenceRaster& reference, const std::vector<RasterPoint>& points,
                  std::uint32_t value);
  };
  void RunPrimitiveRows();
  void RunPartialResolveReadback();
};

// The packed k_8_8_8_8 word of a colour, as the EDRAM model packs it.
std::uint32_t Packed8888(const std::array<float, 4>& color) {
  return qel::test::TrianglePacked8888(color);
}

void PaintTriangles(ReferenceRaster& reference, const std::vector<RasterPoint>& points,
                    std::uint32_t value) {
  for (std::size_t i = 0; i + 2 < points.size(); i += 3) {
    reference.DrawTriangle({points[i], points[i + 1], points[i + 2]}, value);
  }
}
void PaintQuads(ReferenceRaster& reference, const std::vector<RasterPoint>& points,
                std::uint32_t value) {
  for (std::size_t i = 0; i + 3 < points.size(); i += 4) {
    reference.DrawQuad(points[i], points[i + 1], points[i + 2], points[i + 3], value);
  }
}
// Axis-aligned rectangles of three corners each: the fourth is opposite
// the first.
void PaintRectangles(ReferenceRaster& reference, const std::vector<RasterPoint>& points,
                     std::uint32_t value) {
  for (std::size_t i = 0; i + 2 < points.size(); i += 3) {
    const RasterPoint& a = points[i];
    const RasterPoint& b = points[i + 1];
    const RasterPoint& c = points[i + 2];
    reference.DrawQuad(a, b, {b.x + c.x - a.x, b.y + c.y - a.y}, c, value);
  }
}
// Point sprites of kPointDiameter pixels centred on each point.
constexpr double kPointDiameter = 6.0;
void PaintPoints(ReferenceRaster& reference, const std::vector<RasterPoint>& points,
                 std::uint32_t value) {
  for (const RasterPoint& point : points) {
    const double r = kPointDiameter * 0.5 * reference.width() / kSize;
    reference.DrawQuad({point.x - r, point.y - r}, {point.x + r, point.y - r},
                       {point.x + r, point.y + r}, {point.x - r, point.y + r}, value);
  }
}

void VulkanDrawIssueTest::RunPrimitiveRows() {
  // Point size fields are in 1/8 pixels: height in bits 0-15, width in
  // 16-31; the clamp range wide open.
  const std::uint32_t point_size = std::uint32_t(kPointDiameter * 8) * 0x10001u;
  const PrimitiveRow rows[] = {
      // Edges of every slope, and through pixel centres: a top and a left
      // edge (covered) and a bottom and a right one (not).
      {"triangle list",
       4,
       {{8, 4}, {56, 4}, {8, 60}, {60, 10.5}, {30.25, 62}, {61.75, 40}, {40.5, 20.5},
        {50.5, 40.5}, {30.5, 40.5}},
       {},
       PaintTriangles},
      {"point sprites",
       1,
       {{10, 10}, {20.5, 31.25}, {50, 50}},
       {{gpu::PA_SU_POINT_SIZE, point_size}, {gpu::PA_SU_POINT_MINMAX, 0xFFFF0000u}},
       PaintPoints},
      {"rectangle list", 8, {{4, 6}, {40, 6}, {4, 30}, {33.5, 40.5}, {60, 40.5}, {33.5, 62}},
       {}, PaintRectangles},
      {"quad list", 13, {{4, 4}, {30, 8}, {34, 40}, {6, 30}, {40, 36}, {60, 40}, {60, 60}, {36, 60}},
       {}, PaintQuads},
  };
  const std::array<float, 4> background = {0.2f, 0.4f, 0.6f, 1.0f};
  const std::array<float, 4> foreground = {1.0f, 0.0f, 0.8f, 0.2f};
  const double scale = Scale();
  ScopedSetting sync("async_shader_compilation", "false");
  // Each row's vertices on pages of their own, which the shared memory has
  // not uploaded yet.
  std::uint32_t row_vertices = kVertexAddress;
  for (const PrimitiveRow& row : rows) {
    SCOPED_TRACE(row.name);
    row_vertices += 0x10000;
    Pm4Builder stream = Stream();
    WriteTargetState(stream);
    for (const auto& [index, value] : row.registers) stream.Type0(index, {value});
    Draw(stream, kVertexAddress, 4, {{0, 0}, {64, 0}, {0, 64}, {64, 0}, {64, 64}, {0, 64}},
         background);
    Draw(stream, row_vertices, row.primitive_type, row.points, foreground);
    qel::test::LogCapture log;
    Execute(stream);
    EXPECT_EQ(log.Count(spdlog::level::err, "", "gpu"), 0);

    ReferenceRaster reference(kSize * Scale(), kSize * Scale(), Packed8888(background));
    std::vector<RasterPoint> host_points;
    for (const RasterPoint& point : row.points) {
      host_points.push_back({point.x * scale, point.y * scale});
    }
    row.paint(reference, host_points, Packed8888(foreground));
    ASSERT_GT(reference.painted_count(), 40u * Scale() * Scale());
    ExpectTarget(reference);
    // The next row's draws start from the same state.
    processor_->WriteRegister(gpu::PA_SU_POINT_SIZE, 0);
  }
}

// Drawn primitive kinds, each over a background of two triangles covering
// the whole target, compared with the reference raster of the same
// geometry at the host resolution.
TEST_F(VulkanDrawIssueTest, PrimitivesGiveTheReferenceWords) { RunPrimitiveRows(); }

class VulkanDrawIssueScaledTest : public VulkanDrawIssueTest {
 protected:
  std::uint32_t Scale() const override { return 2; }
};
TEST_F(VulkanDrawIssueScaledTest, PrimitivesGiveTheReferenceWordsAtTwoByTwo) {
  RunPrimitiveRows();
}

// Draws that cannot produce pixels (and export nothing) return at once:
// no submission is opened and nothing is recorded; the same draw with
// the registers fixed records its draw.
TEST_F(VulkanDrawIssueTest, DrawsWithoutRasterizationRecordNothing) {
  ScopedSetting sync("async_shader_compilation", "false");
  ScopedSetting counting("vulkan_debug_log_frame_summaries_remaining", "1");
  struct Row {
    const char* name;
    std::uint32_t register_index;
    std::uint32_t value;
    bool rasterized;
  };
  const Row rows[] = {
      {"both faces culled", gpu::PA_SU_SC_MODE_CNTL, 0b11, false},
      {"no colour or depth mode", gpu::RB_MODECONTROL, 0, false},
      {"a program that rasterizes nothing", gpu::SQ_PROGRAM_CNTL, 7u << 24, false},
      {"no surface pitch", gpu::RB_SURFACE_INFO, 0, false},
      {"front faces culled only", gpu::PA_SU_SC_MODE_CNTL, 0b01, true},
  };
  std::uint32_t vertices = kVertexAddress;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Settle();
    if (HasFatalFailure()) return;
    Pm4Builder stream = Stream();
    WriteTargetState(stream);
    stream.Type0(row.register_index, {row.value});
    vertices += 0x1000;
    // Clockwise on the screen: a back face.
    Draw(stream, vertices, 4, {{4, 4}, {60, 4}, {4, 60}}, {1, 1, 1, 1});
    const std::uint32_t no_effect = processor_->debug_frame_draw_counters().no_effect;
    qel::test::LogCapture log;
    Execute(stream);
    EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
    EXPECT_EQ(processor_->submission_open(), row.rasterized);
    EXPECT_EQ(CountRecorded(Command::kVkDraw), row.rasterized ? 1u : 0u);
    EXPECT_EQ(processor_->debug_frame_draw_counters().no_effect - no_effect,
              row.rasterized ? 0u : 1u);
  }
}

// With asynchronous creation a draw whose pipeline is still being created
// is skipped, and the frame knows it drew with placeholders; once the
// pipeline exists the same draw is recorded.
TEST_F(VulkanDrawIssueTest, APendingPipelineSkipsTheDraw) {
  ScopedSetting async("async_shader_compilation", "true");
  ScopedSetting counting("vulkan_debug_log_frame_summaries_remaining", "1");
  // The placeholder stays until the submission ends.
  gpu::vulkan::VulkanPipelineCacheTestAccess::EndCreationThreadsKeepingThem(
      *processor_->pipeline_cache());
  Pm4Builder stream = Stream();
  WriteTargetState(stream);
  Draw(stream, kVertexAddress, 4, {{4, 4}, {60, 4}, {4, 60}}, {1, 1, 1, 1});
  qel::test::LogCapture log;
  Execute(stream);
  EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
  EXPECT_TRUE(processor_->frame_placeholder_pipelines_used());
  EXPECT_EQ(processor_->debug_frame_draw_counters().placeholder, 1u);
  EXPECT_EQ(CountRecorded(Command::kVkDraw), 0u);
  EXPECT_EQ(CountRecorded(Command::kVkBindPipeline), 0u);

  // The submission's end creates the queued pipeline.
  ASSERT_TRUE(processor_->EndSubmission(false));
  Execute(stream);
  EXPECT_EQ(CountRecorded(Command::kVkDraw), 1u);
  EXPECT_EQ(processor_->debug_frame_draw_counters().placeholder, 1u);
}

// A pixel shader whose results cannot land (nothing of its colour is
// written) is left out: the draw is depth-only, timed in the "NoPS"
// bucket, or "Depth" in the depth-only EDRAM mode; with colour it is
// "Main".
TEST_F(VulkanDrawIssueTest, DepthOnlyDrawsOpenTheirTimestampBuckets) {
  using qel::perf::DrawBucket;
  processor_->ShutdownContext();
  ScopedSetting buckets("vulkan_gpu_timestamp_buckets", "true");
  ScopedSetting scale_x("draw_resolution_scale_x", "1");
  ScopedSetting scale_y("draw_resolution_scale_y", "1");
  ASSERT_TRUE(processor_->SetupContext());
  ScopedSetting sync("async_shader_compilation", "false");
  struct Row {
    const char* name;
    std::uint32_t edram_mode;
    std::uint32_t color_mask;
    DrawBucket bucket;
    bool depth_only;
  };
  const Row rows[] = {
      {"colour and depth", 4, 0xF, DrawBucket::kMain, false},
      {"no colour written", 4, 0, DrawBucket::kNoPS, true},
      {"depth mode", 5, 0xF, DrawBucket::kDepth, true},
  };
  std::uint32_t vertices = kVertexAddress;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pm4Builder stream = Stream();
    WriteTargetState(stream);
    // Depth tested (always passing) and written at tile 100.
    stream.Type0(gpu::RB_DEPTHCONTROL, {0b110 | (7u << 4)});
    stream.Type0(gpu::RB_DEPTH_INFO, {100});
    stream.Type0(gpu::RB_MODECONTROL, {row.edram_mode});
    stream.Type0(gpu::RB_COLOR_MASK, {row.color_mask});
    vertices += 0x1000;
    Draw(stream, vertices, 4, {{4, 4}, {60, 4}, {4, 60}}, {1, 1, 1, 1});
    qel::test::LogCapture log;
    Execute(stream);
    EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
    ASSERT_EQ(CountRecorded(Command::kVkDraw), 1u);
    const auto& record = processor_->timestamp_frame(processor_->GetCurrentFrame());
    ASSERT_FALSE(record.interval_buckets.empty());
    EXPECT_EQ(record.interval_buckets.back(), std::uint8_t(row.bucket));
    // Without the pixel shader no colour target is bound, only depth.
    EXPECT_EQ(cache().last_update_render_targets()[1] == nullptr, row.depth_only);
    EXPECT_NE(cache().last_update_render_targets()[0], nullptr);
    Settle();
    if (HasFatalFailure()) return;
  }
}

// A vertex shader exporting to memory with guest 16-bit indices: the draw
// reads a copy of the indices in the scratch buffer, made before the
// draw can overwrite them; the stream constant gives the export's range.
TEST_F(VulkanDrawIssueTest, MemoryExportDrawsGuestIndicesFromTheScratchBuffer) {
  ScopedSetting sync("async_shader_compilation", "false");
  ScopedSetting no_readback("readback_memexport", "false");
  constexpr std::uint32_t kIndexAddress = 0x80000;
  const std::uint16_t indices[] = {2, 0, 1, 1, 2, 0};
  for (std::uint32_t i = 0; i < 6; ++i) {
    qel::StoreBigEndian(memory_->TranslatePhysical(kIndexAddress + 2 * i), indices[i]);
  }
  Pm4Builder stream = Stream();
  WriteTargetState(stream);
  stream.ImLoadImmediate(0, qel::test::TriangleExportingPositionVertexShader());
  const std::vector<RasterPoint> points = {{4, 4}, {60, 4}, {4, 60}};
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::array<float, 2> clip = ClipOf(points[i]);
    for (std::size_t c = 0; c < 2; ++c) {
      qel::StoreBigEndian(
          memory_->TranslatePhysical(kVertexAddress + std::uint32_t(8 * i + 4 * c)),
          FloatBits(clip[c]));
    }
  }
  stream.SetConstant(pm4::ConstantType::kFetch, 0, {kVertexAddress | 3, (6u << 2) | 2});
  // 16 k_8_8_8_8 elements at kExportAddress.
  constexpr std::uint32_t kExportAddress = 0x300000;
  qel::test::WriteTriangleExportStream(stream, kExportAddress, 6, 0, 16);
  pm4::DrawInitiator initiator;
  initiator.primitive_type = 4;
  initiator.source_select = 0;
  initiator.index_count = 6;
  stream.DrawIndx(initiator, kIndexAddress, 6, pm4::Endian::k8in16);
  qel::test::LogCapture log;
  Execute(stream);
  EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);

  // The copy out of the shared memory, then the draw from its destination.
  VkBuffer scratch = VK_NULL_HANDLE;
  bool drawn = false;
  for (const auto& command :
       qel::test::DecodeDeferredCommands(processor_->deferred_command_buffer().words()).commands) {
    if (command.id == std::uint32_t(Command::kVkCopyBuffer) &&
        command.At<VkBuffer>(0) == processor_->shared_memory()->buffer()) {
      const auto region = command.At<VkBufferCopy>(24);
      if (region.srcOffset != kIndexAddress) continue;
      EXPECT_EQ(region.dstOffset, 0u);
      EXPECT_EQ(region.size, 12u);
      scratch = command.At<VkBuffer>(8);
    } else if (command.id == std::uint32_t(Command::kVkBindIndexBuffer)) {
      ASSERT_NE(scratch, VkBuffer(VK_NULL_HANDLE)) << "indices bound before the copy";
      EXPECT_EQ(command.At<VkBuffer>(0), scratch);
      EXPECT_EQ(command.At<VkDeviceSize>(8), 0u);
      EXPECT_EQ(command.At<VkIndexType>(16), VK_INDEX_TYPE_UINT16);
    } else if (command.id == std::uint32_t(Command::kVkDrawIndexed)) {
      EXPECT_EQ(command.At<std::uint32_t>(0), 6u);
      drawn = true;
    }
  }
  EXPECT_NE(scratch, VkBuffer(VK_NULL_HANDLE));
  EXPECT_TRUE(drawn);
  EXPECT_EQ(CountRecorded(Command::kVkDraw), 0u);
  EXPECT_FALSE(processor_->scratch_buffer_used());
  ASSERT_EQ(processor_->memexport_ranges().size(), 1u);
  EXPECT_EQ(processor_->memexport_ranges()[0].base_address_dwords, kExportAddress >> 2);
  EXPECT_EQ(processor_->memexport_ranges()[0].length_bytes, 64u);

  // The draw ran on lavapipe with validation on.
  Settle();
}

// Memory export and vertex fetch at the edges of guest memory (the edge
// draws of the triangle frame): a fetch crossing or past the end of
// physical memory reads zero there, an export to 0xFFFFFFF0 or across the
// end writes only its dwords inside. The draws run without an error, and
// both the guest memory (the exports read back) and the GPU's copy of it
// hold exactly the in-range exports over what was there.
TEST_F(VulkanDrawIssueTest, ExportsAndFetchesAtTheEdgesOfMemoryStayInside) {
  ScopedSetting sync("async_shader_compilation", "false");
  ScopedSetting readback("readback_memexport", "true");
  ScopedSetting full_readback("readback_memexport_fast", "false");
  qel::test::FillEdgeAccessRegions(memory_.memory());
  const std::vector<std::vector<std::uint8_t>> expected =
      qel::test::ExpectedEdgeAccessRegions(memory_.memory());
  const auto& regions = qel::test::EdgeAccessRegions();
  // The GPU's copy starts as the guest's bytes, so that a stray write
  // shows in it.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  for (const auto& [start, length] : regions) {
    ASSERT_TRUE(processor_->shared_memory()->RequestRange(start, length));
  }
  Pm4Builder stream = Stream();
  WriteTargetState(stream, false);
  qel::test::WriteEdgeAccessDraws(stream);
  qel::test::LogCapture log;
  Execute(stream);
  Settle();
  EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
  for (std::size_t i = 0; i < regions.size(); ++i) {
    SCOPED_TRACE(fmt::format("region at 0x{:08X}", regions[i].first));
    const auto [start, length] = regions[i];
    EXPECT_EQ(qel::test::EdgeAccessDifferences(start, memory_->TranslatePhysical(start),
                                               expected[i]),
              "")
        << "guest memory";
    EXPECT_EQ(qel::test::EdgeAccessDifferences(start, ReadSharedMemory(start, length).data(),
                                               expected[i]),
              "")
        << "the GPU's copy";
  }
}

// The shaders go with the context: a draw after it was set up again, with
// no shader loaded since, fails rather than use the old context's shaders,
// which went with it.
TEST_F(VulkanDrawIssueTest, ADrawAfterTheContextIsSetUpAgainNeedsItsShadersLoaded) {
  ScopedSetting sync("async_shader_compilation", "false");
  const std::vector<RasterPoint> points = {{4, 4}, {60, 4}, {4, 60}};
  Pm4Builder stream = Stream();
  WriteTargetState(stream);
  Draw(stream, kVertexAddress, 4, points, {1.0f, 0.0f, 0.0f, 1.0f});
  qel::test::LogCapture log;
  Execute(stream);
  Settle();
  EXPECT_EQ(log.Count(spdlog::level::err, "", "gpu"), 0);
  processor_->ShutdownContext();
  ASSERT_TRUE(processor_->SetupContext());
  Pm4Builder again = Stream();
  Draw(again, kVertexAddress, 4, points, {0.0f, 1.0f, 0.0f, 1.0f});
  Execute(again);
  EXPECT_EQ(log.Count(spdlog::level::err, "IssueDraw failed at missing_vertex_shader", "gpu"), 1);
  Settle();
}

// A vertex buffer rewritten in place by the guest between two frames,
// its fetch constant untouched: the second frame draws the new vertices.
TEST_F(VulkanDrawIssueTest, AVertexBufferRewrittenBetweenFramesDrawsTheNewVertices) {
  ASSERT_TRUE(memory_.CommitPhysicalWindow(0x400000));
  ScopedSetting sync("async_shader_compilation", "false");
  const std::array<float, 4> background = {0.2f, 0.4f, 0.6f, 1.0f};
  const std::array<float, 4> foreground = {1.0f, 0.0f, 0.8f, 0.2f};
  const std::vector<RasterPoint> first = {{4, 4}, {60, 4}, {4, 60}};
  const std::vector<RasterPoint> second = {{60, 60}, {4, 60}, {60, 4}};
  const std::uint32_t vertices = kVertexAddress + 0x30000;
  Pm4Builder stream = Stream();
  WriteTargetState(stream);
  Draw(stream, kVertexAddress, 4, {{0, 0}, {64, 0}, {0, 64}, {64, 0}, {64, 64}, {0, 64}},
       background);
  Draw(stream, vertices, 4, first, foreground);
  Execute(stream);
  {
    ReferenceRaster reference(kSize, kSize, Packed8888(background));
    PaintTriangles(reference, first, Packed8888(foreground));
    ExpectTarget(reference);
  }
  // The swap ends the frame.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  ASSERT_TRUE(processor_->EndSubmission(true));

  // Guest stores through the physical window, as the game's code does.
  for (std::size_t i = 0; i < second.size(); ++i) {
    const std::array<float, 2> clip = ClipOf(second[i]);
    for (std::size_t c = 0; c < 2; ++c) {
      memory_.Write32(qel::test::GuestMemory::kPhysicalWindow + vertices +
                          std::uint32_t(8 * i + 4 * c),
                      FloatBits(clip[c]));
    }
  }
  Pm4Builder redraw = Stream();
  pm4::DrawInitiator initiator;
  initiator.primitive_type = 4;
  initiator.source_select = 2;
  initiator.index_count = 3;
  redraw.DrawIndx(initiator);
  Execute(redraw);
  ReferenceRaster reference(kSize, kSize, Packed8888(background));
  PaintTriangles(reference, first, Packed8888(foreground));
  PaintTriangles(reference, second, Packed8888(foreground));
  ExpectTarget(reference);
}

// A vertex fetch constant that is not of the vertex type fails the draw
// with its warning, type 1 being accepted when the setting allows it.
TEST_F(VulkanDrawIssueTest, VertexFetchConstantTypesDecideTheDraw) {
  ScopedSetting sync("async_shader_compilation", "false");
  struct Row {
    const char* name;
    std::uint32_t type;
    const char* allow;
    const char* warning;
  };
  const Row rows[] = {
      {"type 0", 0, "true", "is completely invalid!"},
      {"type 2", 2, "true", "is completely invalid!"},
      {"type 1", 1, "false", "has \"invalid\" type!"},
      {"type 1 allowed", 1, "true", nullptr},
      {"type 3", 3, "false", nullptr},
  };
  std::uint32_t vertices = kVertexAddress;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedSetting allow("gpu_allow_invalid_fetch_constants", row.allow);
    Settle();
    if (HasFatalFailure()) return;
    Pm4Builder stream = Stream();
    WriteTargetState(stream);
    vertices += 0x1000;
    Draw(stream, vertices, 4, {{4, 4}, {60, 4}, {4, 60}}, {1, 1, 1, 1});
    // The fetch constant again, of the row's type.
    stream.SetConstant(pm4::ConstantType::kFetch, 0, {vertices | row.type, (6u << 2) | 2});
    pm4::DrawInitiator initiator;
    initiator.primitive_type = 4;
    initiator.source_select = 2;
    initiator.index_count = 3;
    stream.DrawIndx(initiator);
    qel::test::LogCapture log;
    Execute(stream);
    const bool drawn = row.warning == nullptr;
    // The first draw of the stream used a vertex constant.
    EXPECT_EQ(CountRecorded(Command::kVkDraw), drawn ? 2u : 1u);
    if (row.warning) {
      EXPECT_EQ(log.Count(spdlog::level::warn, row.warning, "gpu"), 1);
    }
    EXPECT_EQ(log.Count(spdlog::level::err, "Failed in backend", "gpu"), drawn ? 0 : 1);
  }
}

// A triangle list through each of the 96 vertex fetch constants, the
// vertex layouts taken in turn, 32 constants a frame in cells of their own
// over a background: every frame gives the reference's pixels with nothing
// logged (and the validation layer silent). Lavapipe used to draw only the
// constants at 256-byte offsets of the fetch constant buffer (0, 32, 64)
// and crash on the others.
TEST_F(VulkanDrawIssueTest, EveryVertexFetchConstantDrawsTheReference) {
  ScopedSetting sync("async_shader_compilation", "false");
  const std::array<float, 4> background = {0.2f, 0.4f, 0.6f, 1.0f};
  const std::span<const qel::test::TriangleFetchLayout> layouts = qel::test::TriangleFetchLayouts();
  for (std::uint32_t first = 0; first < 96; first += 32) {
    Pm4Builder stream = Stream();
    WriteTargetState(stream);
    Draw(stream, kVertexAddress, 4, {{0, 0}, {64, 0}, {0, 64}, {64, 0}, {64, 64}, {0, 64}},
         background);
    ReferenceRaster reference(kSize, kSize, Packed8888(background));
    for (std::uint32_t slot = first; slot < first + 32; ++slot) {
      const qel::test::TriangleFetchLayout& layout = layouts[slot % layouts.size()];
      const std::vector<RasterPoint> points = qel::test::TriangleFetchCellPoints(slot - first);
      stream.ImLoadImmediate(0, qel::test::TriangleFetchVertexShader(slot, layout));
      qel::test::WriteTriangleFetchedDraw(stream, memory_.memory(), Target(), slot, layout,
                                          kVertexAddress + 0x1000 + slot * 0x100, points,
                                          qel::test::TriangleFetchColor(slot));
      PaintTriangles(reference, points, Packed8888(qel::test::TriangleFetchColor(slot)));
    }
    SCOPED_TRACE(fmt::format("constants {} to {}", first, first + 31));
    qel::test::LogCapture log;
    Execute(stream);
    EXPECT_EQ(log.Count(spdlog::level::err, "", "gpu"), 0);
    EXPECT_EQ(log.Count(spdlog::level::warn, "", "gpu"), 0);
    EXPECT_EQ(CountRecorded(Command::kVkDraw), 33u);
    ExpectTarget(reference);
    if (HasFatalFailure()) return;
  }
}

// While the native renderer draws the frame, passes at suppressed pitches
// record nothing and their resolves are dropped (logged at most 8 times a
// second); depth-only draws of other passes are skipped when exempt, and
// their other draws execute.
TEST_F(VulkanDrawIssueTest, NativeRenderingSuppressesPassesAndDropsTheirResolves) {
  ScopedSetting sync("async_shader_compilation", "false");
  ScopedSetting suppress("native_render_suppress_emulated_draws", "true");
  ScopedSetting mode("native_render_suppress_mode", "0");  // pitch >= 1280
  ScopedSetting exempt("native_render_suppress_exempt_depth_only", "true");
  ScopedSetting readback_log("native_render_force_resolve_readback_max_length", "1");
  ScopedSetting counting("vulkan_debug_log_frame_summaries_remaining", "1");
  gpu::SetNativeGuestOutputRenderer(
      [](const gpu::NativeGuestOutputRenderContext&, void*) { return true; }, nullptr);
  // Afterwards no renderer, and no frame drawn by one: later tests draw.
  struct Unregister {
    ~Unregister() {
      gpu::SetNativeGuestOutputRenderer(nullptr, nullptr);
      gpu::TryRenderNativeGuestOutput(gpu::NativeGuestOutputRenderContext{});
    }
  } unregister;
  gpu::NativeGuestOutputRenderContext frame{};
  ASSERT_TRUE(gpu::TryRenderNativeGuestOutput(frame));
  ASSERT_TRUE(gpu::ShouldSuppressEmulatedDraws());
  Settle();
  if (HasFatalFailure()) return;

  // A pass at a suppressed pitch: its draw and its resolves.
  Pm4Builder stream = Stream();
  WriteTargetState(stream);
  stream.Type0(gpu::RB_SURFACE_INFO, {1280});
  Draw(stream, kVertexAddress + 0x1000, 4, {{4, 4}, {60, 4}, {4, 60}}, {1, 1, 1, 1});
  for (std::uint32_t i = 0; i < 10; ++i) {
    Copy(stream, kVertexAddress + 0x2000 + 0x100 * i, false);
  }
  qel::test::LogCapture log;
  Execute(stream);
  EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
  EXPECT_FALSE(processor_->submission_open());
  EXPECT_EQ(CountRecorded(Command::kVkDraw), 0u);
  EXPECT_EQ(processor_->debug_frame_draw_counters().copy_resolves, 10u);
  EXPECT_EQ(processor_->debug_frame_resolve_count(), 0u);
  EXPECT_EQ(log.Count(spdlog::level::info,
                      "readback-window: resolve DROPPED with suppressed pass (surface_pitch=1280 "
                      "copy_dest=0x00200000)",
                      "core"),
            8);

  // Another pass: its depth-only draw is exempt, its colour draw executes.
  Pm4Builder other = Stream();
  WriteTargetState(other);
  other.Type0(gpu::RB_DEPTHCONTROL, {0b110 | (7u << 4)});
  other.Type0(gpu::RB_DEPTH_INFO, {100});
  other.Type0(gpu::RB_COLOR_MASK, {0});
  Draw(other, kVertexAddress + 0x3000, 4, {{4, 4}, {60, 4}, {4, 60}}, {1, 1, 1, 1});
  Execute(other);
  EXPECT_FALSE(processor_->submission_open());
  Pm4Builder colored = Stream();
  WriteTargetState(colored);
  Draw(colored, kVertexAddress + 0x4000, 4, {{4, 4}, {60, 4}, {4, 60}}, {1, 1, 1, 1});
  Draw(colored, kVertexAddress + 0x5000, 4, {{4, 4}, {60, 4}, {4, 60}}, {1, 1, 1, 1});
  qel::test::LogCapture census;
  Execute(colored);
  EXPECT_EQ(CountRecorded(Command::kVkDraw), 2u);
  // Once per pitch and process: not again for the second draw.
  EXPECT_LE(census.Count(spdlog::level::info,
                         "suppression census: executing draws at surface_pitch=64", "gpu"),
            1);
}

// Colour 0 = a texel of texture fetch constant 1: one sampler binding.
std::vector<std::uint32_t> TexturedPixelShader() {
  ucode::Program program;
  program.Add(ucode::Exec({.first_instruction = 0,
                           .count = 2,
                           .sequence = ucode::Sequence({ucode::Slot::kFetch, ucode::Slot::kAlu})},
                          true));
  ucode::TextureFetch fetch;
  fetch.fetch_constant = 1;
  program.AddInstruction(fetch.Encode());
  ucode::Alu color;
  color.vector_opcode = 2;
  color.is_export = true;
  color.vector_dest = 0;
  color.vector_mask = 0b1111;
  color.src = {ucode::AluOperand::Register(0), ucode::AluOperand::Register(0),
               ucode::AluOperand::Register(0)};
  program.AddInstruction(color.Encode());
  return program.Build();
}

// When every sampler the cache may hold is in use by the open submission,
// the draw that needs one more waits for that submission once and tries
// again in the next, where the least recently used one can go.
TEST_F(VulkanDrawIssueTest, SamplerExhaustionWaitsOnceAndRetries) {
  ScopedSetting sync("async_shader_compilation", "false");
  auto& textures = *processor_->texture_cache();
  Pm4Builder stream = Stream();
  WriteTargetState(stream);
  stream.ImLoadImmediate(1, TexturedPixelShader());
  Draw(stream, kVertexAddress, 4, {{4, 4}, {60, 4}, {4, 60}}, {1, 1, 1, 1});
  Execute(stream);
  ASSERT_EQ(CountRecorded(Command::kVkDraw), 1u);
  ASSERT_EQ(processor_->current_sampler_parameters(false).size(), 1u);
  const std::uint32_t needed = processor_->current_sampler_parameters(false)[0];
  Settle();
  if (HasFatalFailure()) return;

  // A new submission using as many other samplers as the cache holds.
  ASSERT_TRUE(processor_->BeginSubmission(true));
  const std::uint64_t filled_submission = processor_->GetCurrentSubmission();
  std::uint32_t value = 0;
  for (std::uint32_t i = 0; i < textures.max_sampler_count(); ++i, ++value) {
    if (value == needed) ++value;
    gpu::vulkan::VulkanTextureCache::SamplerParameters parameters;
    parameters.value = value;
    bool overflow = false;
    ASSERT_NE(textures.UseSampler(parameters, overflow), VkSampler(VK_NULL_HANDLE)) << i;
  }
  const std::uint64_t waits = processor_->blocking_fence_wait_count();
  Pm4Builder redraw = Stream();
  pm4::DrawInitiator initiator;
  initiator.primitive_type = 4;
  initiator.source_select = 2;
  initiator.index_count = 3;
  redraw.DrawIndx(initiator);
  qel::test::LogCapture log;
  Execute(redraw);
  EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
  // One wait, for the filled submission; the draw is in the next one.
  EXPECT_EQ(processor_->blocking_fence_wait_count(), waits + 1);
  EXPECT_EQ(processor_->last_awaited_submission(), filled_submission);
  EXPECT_GT(processor_->GetCurrentSubmission(), filled_submission);
  EXPECT_EQ(CountRecorded(Command::kVkDraw), 1u);
  ASSERT_EQ(processor_->current_samplers(false).size(), 1u);
  EXPECT_NE(processor_->current_samplers(false)[0], VkSampler(VK_NULL_HANDLE));
  EXPECT_EQ(textures.sampler_count(), textures.max_sampler_count());
}

// A pixel shader running an ALU case: its exports to interpolators 0-3
// land in temporaries r40-r43 instead, which colour targets 0-3 then get,
// components `swizzle` first; false for a case whose exports cannot move.
bool AluCasePixelShader(const qel::test::AluCase& alu_case, const char* swizzle,
                        std::vector<std::uint32_t>& words_out) {
  std::vector<ucode::Alu> instructions;
  for (ucode::Alu alu : alu_case.instructions) {
    if (alu.is_export) {
      // Relative addressing outside exports.
      if (alu.vector_dest >= 4 || alu.scalar_mask || alu.scalar_dest_relative_or_export_zeros) {
        return false;
      }
      alu.is_export = false;
      alu.vector_dest += 40;
    }
    instructions.push_back(alu);
  }
  for (std::uint32_t i = 0; i < 4; ++i) {
    ucode::Alu color;
    color.vector_opcode = 2;
    color.is_export = true;
    color.vector_dest = i;
    color.vector_mask = 0b1111;
    color.src = {ucode::AluOperand::Register(40 + i, swizzle),
                 ucode::AluOperand::Register(40 + i, swizzle),
                 ucode::AluOperand::Register(40 + i, swizzle)};
    instructions.push_back(color);
  }
  ucode::Program program;
  for (std::size_t first = 0; first < instructions.size(); first += 6) {
    const std::size_t count = std::min<std::size_t>(6, instructions.size() - first);
    program.Add(ucode::Exec(
        {.first_instruction = std::uint32_t(first), .count = std::uint32_t(count), .sequence = 0},
        first + count == instructions.size()));
  }
  for (const ucode::Alu& alu : instructions) program.AddInstruction(alu.Encode());
  words_out = program.Build();
  return true;
}

// The ALU table's rows and their references, made before any test of the
// suite makes its guest memory (the reference's interpreter needs one of
// its own, and only one may exist at a time).
class VulkanDrawIssueAluTest : public VulkanDrawIssueTest {
 protected:
  static void SetUpTestSuite() {
    rows_ = new std::vector<std::pair<const qel::test::AluCase*, qel::test::AluInterpolators>>;
    for (const auto* table : {&qel::test::VectorAluCases(), &qel::test::ScalarAluCases()}) {
      for (const qel::test::AluCase& row : *table) {
        rows_->push_back({&row, qel::test::AluCaseReference(row)});
      }
    }
  }
  static void TearDownTestSuite() {
    delete rows_;
    rows_ = nullptr;
  }
  static std::vector<std::pair<const qel::test::AluCase*, qel::test::AluInterpolators>>* rows_;
};
std::vector<std::pair<const qel::test::AluCase*, qel::test::AluInterpolators>>*
    VulkanDrawIssueAluTest::rows_ = nullptr;

// Rows of the shared ALU table run by the pixel shader of a draw into four
// k_32_32_FLOAT targets, two components at a time (x and y, then z and w),
// read back through an EDRAM dump: the table's values.
TEST_F(VulkanDrawIssueAluTest, AluRowsDrawnIntoTwoComponentFloatTargets) {
  ScopedSetting sync("async_shader_compilation", "false");
  constexpr std::uint32_t kFormat = 15;  // k_32_32_FLOAT
  constexpr std::uint32_t kTargetTiles = 8;  // 64 x 64 at 64 bpp
  ASSERT_NE(rows_, nullptr);
  std::uint32_t drawn = 0;
  std::uint32_t vertices = kVertexAddress;
  for (const auto& [alu_case, expected] : *rows_) {
    SCOPED_TRACE(alu_case->name);
    qel::test::AluInterpolators actual = {};
    bool movable = true;
    for (std::uint32_t half = 0; half < 2 && movable; ++half) {
      std::vector<std::uint32_t> pixel_shader;
      movable = AluCasePixelShader(*alu_case, half ? "zwzw" : "xyzw", pixel_shader);
      if (!movable) break;
      Pm4Builder stream = Stream();
      WriteTargetState(stream);
      const std::uint32_t infos[4] = {gpu::RB_COLOR_INFO, gpu::RB_COLOR1_INFO,
                                      gpu::RB_COLOR2_INFO, gpu::RB_COLOR3_INFO};
      const std::uint32_t blends[4] = {gpu::RB_BLENDCONTROL0, gpu::RB_BLENDCONTROL1,
                                       gpu::RB_BLENDCONTROL2, gpu::RB_BLENDCONTROL3};
      for (std::uint32_t i = 0; i < 4; ++i) {
        stream.Type0(infos[i], {(i * kTargetTiles) | (kFormat << 16)});
        stream.Type0(blends[i], {0x00010001});
      }
      stream.Type0(gpu::RB_COLOR_MASK, {0xFFFF});
      stream.ImLoadImmediate(1, pixel_shader);
      std::vector<std::uint32_t> constants;
      for (const qel::test::AluVector& v : qel::test::AluCaseConstants(*alu_case)) {
        for (float f : v) constants.push_back(FloatBits(f));
      }
      vertices += 0x1000;
      const std::vector<RasterPoint> screen = {{0, 0}, {64, 0}, {0, 64},
                                               {64, 0}, {64, 64}, {0, 64}};
      Draw(stream, vertices, 4, screen, {0, 0, 0, 0});
      // Draw wrote pixel constant 0; the case's constants go over it.
      stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4, constants);
      pm4::DrawInitiator initiator;
      initiator.primitive_type = 4;
      initiator.source_select = 2;
      initiator.index_count = 6;
      stream.DrawIndx(initiator);
      qel::test::LogCapture log;
      Execute(stream);
      EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
      const std::vector<std::uint32_t> edram = DumpEdram(0, 2, 4 * kTargetTiles / 2);
      ASSERT_FALSE(edram.empty());
      for (std::uint32_t i = 0; i < 4; ++i) {
        const std::uint32_t address =
            qel::test::EdramSampleAddress(32, 32, true, i * kTargetTiles, 2, false, 1, 1);
        actual[i][half * 2] = std::bit_cast<float>(edram[address]);
        actual[i][half * 2 + 1] = std::bit_cast<float>(edram[address + 1]);
      }
    }
    if (!movable) continue;
    ++drawn;
    for (std::uint32_t i = 0; i < 4; ++i) {
      for (std::uint32_t c = 0; c < 4; ++c) {
        EXPECT_TRUE(qel::test::SameAluValue(actual[i][c], expected[i][c]))
            << "o" << i << "." << "xyzw"[c] << ": " << actual[i][c] << ", expected "
            << expected[i][c];
      }
    }
  }
  EXPECT_EQ(drawn, rows_->size());
}

// A stream that clears the target by a resolve clear (before any shader is
// loaded: the copy path needs none), draws a triangle and resolves the
// target into a texture: de-tiled, the texture is the reference image with
// the clear colour around the triangle.
TEST_F(VulkanDrawIssueTest, AClearADrawAndAResolveGiveTheReferenceTexture) {
  ScopedSetting no_readback("readback_resolve", "none");
  ScopedSetting sync("async_shader_compilation", "false");
  ScopedSetting counting("vulkan_debug_log_frame_summaries_remaining", "1");
  const std::array<float, 4> clear = {0.2f, 0.4f, 0.6f, 1.0f};
  const std::array<float, 4> foreground = {1.0f, 0.0f, 0.8f, 0.2f};
  const std::vector<RasterPoint> triangle = {{3.5, 60}, {20.25, 2}, {62, 33.5}};
  Pm4Builder stream = Stream();
  WriteTargetState(stream, false);
  Copy(stream, kVertexAddress, true, Packed8888(clear));
  LoadShaders(stream);
  Draw(stream, kVertexAddress + 0x10000, 4, triangle, foreground);
  Copy(stream, kVertexAddress + 0x20000, false);
  qel::test::LogCapture log;
  Execute(stream);
  EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
  EXPECT_EQ(processor_->debug_frame_draw_counters().copy_resolves, 2u);
  EXPECT_EQ(processor_->debug_frame_resolve_count(), 2u);

  // The texture as the shared memory holds it: 64 x 64 texels of 4 bytes
  // in the guest's tiled layout.
  const std::uint32_t length = kSize * kSize * 4;
  HostBuffer readback;
  ASSERT_TRUE(readback.Create(device(), length));
  ASSERT_TRUE(processor_->BeginSubmission(true));
  processor_->shared_memory()->Use(gpu::vulkan::VulkanSharedMemory::Usage::kGpuRead);
  processor_->SubmitBarriers(true);
  const VkBufferCopy region = {kDestAddress, 0, length};
  processor_->deferred_command_buffer().CmdVkCopyBuffer(processor_->shared_memory()->buffer(),
                                                        readback.buffer, 1, &region);
  processor_->PushBufferMemoryBarrier(readback.buffer, 0, VK_WHOLE_SIZE,
                                      VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                      VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
  processor_->SubmitBarriers(true);
  ASSERT_TRUE(processor_->EndSubmission(false));
  ASSERT_TRUE(processor_->AwaitAllQueueOperationsCompletion());
  readback.Invalidate();
  std::vector<std::uint32_t> texels(kSize * kSize);
  gpu::texture_conversion::UntileInfo untile = {};
  untile.width = kSize;
  untile.height = kSize;
  untile.input_pitch = kSize;
  untile.output_pitch = kSize;
  untile.input_format_info = gpu::FormatInfo::Get(gpu::xenos::TextureFormat::k_8_8_8_8);
  untile.output_format_info = untile.input_format_info;
  untile.copy_callback = gpu::texture_conversion::CopySwap{gpu::xenos::Endian::kNone};
  gpu::texture_conversion::Untile(texels.data(), readback.mapping, &untile);

  ReferenceRaster reference(kSize, kSize, Packed8888(clear));
  reference.DrawTriangle({triangle[0], triangle[1], triangle[2]}, Packed8888(foreground));
  std::uint32_t mismatches = 0;
  for (std::uint32_t y = 0; y < kSize; ++y) {
    for (std::uint32_t x = 0; x < kSize; ++x) {
      if (texels[y * kSize + x] != reference.at(x, y) && mismatches++ < 8) {
        ADD_FAILURE() << fmt::format("texel ({}, {}): 0x{:08X}, expected 0x{:08X}", x, y,
                                     texels[y * kSize + x], reference.at(x, y));
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// At 2 x 2 the resolve goes into the scaled resolve buffer, which the
// texture cache loads resolved textures from: in the scaled layout it
// holds the reference image at 2 x 2.
TEST_F(VulkanDrawIssueScaledTest, TheScaledResolveHoldsTheScaledReference) {
  ScopedSetting no_readback("readback_resolve", "none");
  ScopedSetting sync("async_shader_compilation", "false");
  const std::array<float, 4> clear = {0.2f, 0.4f, 0.6f, 1.0f};
  const std::array<float, 4> foreground = {1.0f, 0.0f, 0.8f, 0.2f};
  const std::vector<RasterPoint> triangle = {{3.5, 60}, {20.25, 2}, {62, 33.5}};
  Pm4Builder stream = Stream();
  WriteTargetState(stream, false);
  Copy(stream, kVertexAddress, true, Packed8888(clear));
  LoadShaders(stream);
  Draw(stream, kVertexAddress + 0x10000, 4, triangle, foreground);
  Copy(stream, kVertexAddress + 0x20000, false);
  qel::test::LogCapture log;
  Execute(stream);
  EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);

  auto& textures = *processor_->texture_cache();
  ASSERT_TRUE(textures.scaled_resolve_written());
  const std::uint32_t size = kSize * 2;
  std::uint64_t offset = 0, length = 0;
  ASSERT_TRUE(textures.GetScaledResolveRange(kDestAddress, kSize * kSize * 4, 2, offset, length));
  ASSERT_EQ(length, std::uint64_t(size) * size * 4);
  HostBuffer readback;
  ASSERT_TRUE(readback.Create(device(), length));
  // The scaled buffer is no transfer source: a compute shader copies its
  // words.
  const auto& dfn = device().functions();
  using Layout = gpu::vulkan::VulkanCommandProcessor::SingleTransientDescriptorLayout;
  const VkDescriptorSetLayout set_layout =
      processor_->GetSingleTransientDescriptorLayout(Layout::kStorageBufferPairCompute);
  const VkPushConstantRange push_range = {VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
  VkPipelineLayoutCreateInfo layout_info = {};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1;
  layout_info.pSetLayouts = &set_layout;
  layout_info.pushConstantRangeCount = 1;
  layout_info.pPushConstantRanges = &push_range;
  VkPipelineLayout pipeline_layout;
  ASSERT_EQ(dfn.vkCreatePipelineLayout(device().device(), &layout_info, nullptr, &pipeline_layout),
            VK_SUCCESS);
  const VkPipeline pipeline = qel::ui::vulkan::util::CreateComputePipeline(
      &device(), pipeline_layout, copy_words_spirv, sizeof(copy_words_spirv));
  ASSERT_NE(pipeline, VK_NULL_HANDLE);
  ASSERT_TRUE(processor_->BeginSubmission(true));
  const VkDescriptorSet set =
      processor_->AllocateSingleTransientDescriptor(Layout::kStorageBufferPairCompute);
  ASSERT_NE(set, VK_NULL_HANDLE);
  const VkDescriptorBufferInfo buffer_infos[2] = {
      {textures.scaled_resolve_buffer(), offset, length}, {readback.buffer, 0, length}};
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
  textures.UseScaledResolveBufferForRead();
  processor_->SubmitBarriers(true);
  processor_->BindExternalComputePipeline(pipeline);
  auto& commands = processor_->deferred_command_buffer();
  commands.CmdVkBindDescriptorSets(VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout, 0, 1, &set, 0,
                                   nullptr);
  const auto count = std::uint32_t(length / 4);
  commands.CmdVkPushConstants(pipeline_layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &count);
  commands.CmdVkDispatch((count + 63) / 64, 1, 1);
  processor_->PushBufferMemoryBarrier(readback.buffer, 0, VK_WHOLE_SIZE,
                                      VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                                      VK_PIPELINE_STAGE_HOST_BIT, VK_ACCESS_SHADER_WRITE_BIT,
                                      VK_ACCESS_HOST_READ_BIT);
  processor_->SubmitBarriers(true);
  Settle();
  dfn.vkDestroyPipeline(device().device(), pipeline, nullptr);
  dfn.vkDestroyPipelineLayout(device().device(), pipeline_layout, nullptr);
  if (HasFatalFailure()) return;
  readback.Invalidate();
  std::vector<std::uint32_t> texels(std::size_t(size) * size);
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      const std::uint64_t address = qel::test::ScaledResolveTexelAddress(
          x, y, 2, 2, 2, [](std::uint32_t gx, std::uint32_t gy) {
            return gpu::texture_util::GetTiledOffset2D(std::int32_t(gx), std::int32_t(gy), kSize,
                                                       2);
          });
      std::memcpy(&texels[std::size_t(y) * size + x], readback.mapping + address, 4);
    }
  }

  ReferenceRaster reference(size, size, Packed8888(clear));
  reference.DrawTriangle({RasterPoint{triangle[0].x * 2, triangle[0].y * 2},
                          RasterPoint{triangle[1].x * 2, triangle[1].y * 2},
                          RasterPoint{triangle[2].x * 2, triangle[2].y * 2}},
                         Packed8888(foreground));
  ASSERT_GT(reference.painted_count(), 4000u);
  std::uint32_t mismatches = 0;
  for (std::uint32_t y = 0; y < size; ++y) {
    for (std::uint32_t x = 0; x < size; ++x) {
      if (texels[y * size + x] != reference.at(x, y) && mismatches++ < 8) {
        ADD_FAILURE() << fmt::format("texel ({}, {}): 0x{:08X}, expected 0x{:08X}", x, y,
                                     texels[y * size + x], reference.at(x, y));
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// A resolve with readback of a rectangle smaller than the destination
// extent it falls in: the 64 x 64 target (cleared, a pixel-aligned
// rectangle drawn over part of it) resolved at x 8-40, y 16-48 into a
// 64 x 64 destination, whose extent is all four of its 32 x 32 tiles. The
// readback writes the rectangle's texels and no other byte of the pattern
// the guest filled the destination with, at every scale (pixel-aligned
// content downscales to the 1 x 1 resolve's texels).
void VulkanDrawIssueTest::RunPartialResolveReadback() {
  ScopedSetting mode("readback_resolve", "full");
  ScopedSetting sync("async_shader_compilation", "false");
  const std::array<float, 4> clear = {0.2f, 0.4f, 0.6f, 1.0f};
  const std::array<float, 4> foreground = {1.0f, 0.0f, 0.8f, 0.2f};
  const std::vector<RasterPoint> rectangle = {{12, 6}, {44, 6},  {12, 30},
                                              {44, 6}, {44, 30}, {12, 30}};
  constexpr std::uint32_t kX0 = 8, kY0 = 16, kX1 = 40, kY1 = 48;
  // The destination and a page either side of it.
  constexpr std::uint32_t kBytes = kSize * kSize * 4;
  constexpr std::uint32_t kFirst = kDestAddress - 4096, kEnd = kDestAddress + kBytes + 4096;
  std::vector<std::uint8_t> pattern(kEnd - kFirst);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = std::uint8_t(i * 37 + 11);
  std::memcpy(memory_->TranslatePhysical(kFirst), pattern.data(), pattern.size());

  Pm4Builder stream = Stream();
  WriteTargetState(stream, false);
  // The clearing resolve goes somewhere else.
  qel::test::WriteTriangleResolve(stream, memory_.memory(), Target(), kVertexAddress,
                                  kDestAddress + 0x100000, true, Packed8888(clear));
  LoadShaders(stream);
  Draw(stream, kVertexAddress + 0x10000, 4, rectangle, foreground);
  const float corners[6] = {float(kX0), float(kY0), float(kX1), float(kY0), float(kX0), float(kY1)};
  const std::uint32_t corners_address = kVertexAddress + 0x20000;
  for (std::uint32_t i = 0; i < 6; ++i) {
    qel::StoreBigEndian(memory_->TranslatePhysical(corners_address + 4 * i), FloatBits(corners[i]));
  }
  stream.SetConstant(pm4::ConstantType::kFetch, 0, {corners_address | 3, (6u << 2) | 2});
  stream.Type0(gpu::RB_COPY_CONTROL, {0});
  stream.Type0(gpu::RB_COPY_DEST_BASE, {kDestAddress, kSize | (kSize << 16), 6u << 7});
  stream.Type0(gpu::RB_MODECONTROL, {6});
  pm4::DrawInitiator initiator;
  initiator.primitive_type = 8;
  initiator.source_select = 2;
  initiator.index_count = 3;
  stream.DrawIndx(initiator);
  stream.Type0(gpu::RB_MODECONTROL, {4});
  qel::test::LogCapture log;
  Execute(stream);
  EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
  EXPECT_EQ(processor_->texture_cache()->IsDrawResolutionScaled(), Scale() * ScaleY() > 1);
  Settle();

  ReferenceRaster reference(kSize, kSize, Packed8888(clear));
  PaintTriangles(reference, rectangle, Packed8888(foreground));
  std::vector<std::uint8_t> expected = pattern;
  for (std::uint32_t y = kY0; y < kY1; ++y) {
    for (std::uint32_t x = kX0; x < kX1; ++x) {
      const std::uint32_t offset = kDestAddress - kFirst +
                                   std::uint32_t(gpu::texture_util::GetTiledOffset2D(
                                       std::int32_t(x), std::int32_t(y), kSize, 2));
      const std::uint32_t word = reference.at(x, y);
      std::memcpy(expected.data() + offset, &word, 4);
    }
  }
  const std::uint8_t* guest = memory_->TranslatePhysical(kFirst);
  std::uint32_t mismatches = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (guest[i] != expected[i] && mismatches++ < 8) {
      ADD_FAILURE() << fmt::format("byte 0x{:08X}: 0x{:02X}, expected 0x{:02X} ({})", kFirst + i,
                                   guest[i], expected[i],
                                   expected[i] == pattern[i] ? "the guest's" : "resolved");
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST_F(VulkanDrawIssueTest, AReadBackResolveWritesOnlyItsRectangle) { RunPartialResolveReadback(); }
TEST_F(VulkanDrawIssueScaledTest, AReadBackResolveWritesOnlyItsRectangleAtTwoByTwo) {
  RunPartialResolveReadback();
}
// 3 x 3 needs a 4.5 GiB scaled resolve buffer, more than lavapipe's heap
// without sparse buffers, so the backend would fall back to 1 x 1: each
// axis is scaled by 3 on its own.
class VulkanDrawIssueThreeByOneTest : public VulkanDrawIssueTest {
 protected:
  std::uint32_t Scale() const override { return 3; }
  std::uint32_t ScaleY() const override { return 1; }
};
TEST_F(VulkanDrawIssueThreeByOneTest, AReadBackResolveWritesOnlyItsRectangle) {
  RunPartialResolveReadback();
}
class VulkanDrawIssueOneByThreeTest : public VulkanDrawIssueTest {
 protected:
  std::uint32_t Scale() const override { return 1; }
  std::uint32_t ScaleY() const override { return 3; }
};
TEST_F(VulkanDrawIssueOneByThreeTest, AReadBackResolveWritesOnlyItsRectangle) {
  RunPartialResolveReadback();
}

// Repeated draws: the previous ordinary draw again with only float
// constants changed keeps what the draw derives from everything else.

const std::vector<RasterPoint> kFullTarget = {{0, 0}, {64, 0}, {0, 64}, {64, 0}, {64, 64}, {0, 64}};
const std::vector<RasterPoint> kRepeatedTriangle = {{3.5, 60}, {20.25, 2}, {62, 33.5}};
constexpr std::uint32_t kRepeatedVertices = kVertexAddress + 0x10000;

class VulkanRepeatedDrawTest : public VulkanDrawIssueTest {
 protected:
  // The command ids recorded since `from` words.
  std::vector<std::uint32_t> RecordedSince(std::size_t from) const {
    const auto& words = processor_->deferred_command_buffer().words();
    return qel::test::DecodeDeferredCommands(std::span(words).subspan(from)).ids();
  }
  // The target state, a background and the triangle: the draw that a
  // repetition repeats.
  void FirstDraw(const std::array<float, 4>& color) {
    Pm4Builder stream = Stream();
    WriteTargetState(stream);
    Draw(stream, kVertexAddress, 4, kFullTarget, {0.2f, 0.4f, 0.6f, 1.0f});
    Draw(stream, kRepeatedVertices, 4, kRepeatedTriangle, color);
    Execute(stream);
  }
  // The triangle again, `between` done first; the number of repetitions it
  // took.
  std::uint64_t SecondDraw(const std::array<float, 4>& color,
                           const std::function<void(Pm4Builder&)>& between = {}) {
    const std::uint64_t repeats = processor_->repeated_draw_count();
    Pm4Builder stream = Stream();
    if (between) between(stream);
    Draw(stream, kRepeatedVertices, 4, kRepeatedTriangle, color);
    Execute(stream);
    return processor_->repeated_draw_count() - repeats;
  }
  std::vector<std::uint32_t> Dump() {
    return DumpEdram(kColorBase, (kSize + 79) / 80, kSize / 16);
  }
};

// The repetition records what the full path records for the same draw,
// and the new constant reaches the target.
TEST_F(VulkanRepeatedDrawTest, ARepetitionRecordsWhatTheFullDrawRecords) {
  ScopedSetting sync("async_shader_compilation", "false");
  const std::array<float, 4> first = {1.0f, 0.0f, 0.8f, 0.2f};
  const std::array<float, 4> second = {0.0f, 1.0f, 0.4f, 0.6f};
  std::vector<std::uint32_t> recorded[2];
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "repetition on" : "repetition off");
    processor_->set_repeated_draws_enabled(enabled);
    FirstDraw(first);
    const std::size_t words = processor_->deferred_command_buffer().words().size();
    qel::test::LogCapture log;
    EXPECT_EQ(SecondDraw(second), enabled ? 1u : 0u);
    EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
    recorded[enabled] = RecordedSince(words);
    EXPECT_EQ(std::count(recorded[enabled].begin(), recorded[enabled].end(),
                         std::uint32_t(Command::kVkDraw)),
              1);
    ReferenceRaster reference(kSize, kSize, Packed8888({0.2f, 0.4f, 0.6f, 1.0f}));
    PaintTriangles(reference, kRepeatedTriangle, Packed8888(second));
    ExpectTarget(reference);
  }
  EXPECT_EQ(recorded[true], recorded[false]);
}

// Each kind of change between the two draws makes the second take every
// step, and the target ends as it does without repetitions.
TEST_F(VulkanRepeatedDrawTest, EveryKindOfChangeBetweenTwoDrawsIsSeen) {
  ScopedSetting sync("async_shader_compilation", "false");
  using Between = std::function<void(Pm4Builder&)>;
  struct Row {
    const char* name;
    bool repeats;
    Between between;
  };
  const Row rows[] = {
      {"nothing", true, {}},
      {"float constants the draw does not read", true,
       [](Pm4Builder& stream) {
         stream.SetConstant(pm4::ConstantType::kAlu, 5 * 4,
                            {FloatBits(0.5f), FloatBits(0.25f), 0, FloatBits(1.0f)});
         stream.SetConstant(pm4::ConstantType::kAlu, 300 * 4, {FloatBits(2.0f), 0, 0, 0});
       }},
      {"the colour target moved in EDRAM by a packet", false,
       [this](Pm4Builder& stream) {
         stream.Type0(gpu::RB_COLOR_INFO,
                      {processor_->writable_registers()[gpu::RB_COLOR_INFO] + 16});
       }},
      {"a state register written straight into the register file", false,
       [this](Pm4Builder&) {
         processor_->writable_registers()[gpu::RB_COLOR_MASK] = 0b0101;
       }},
      {"a scissor written by a packet", false,
       [](Pm4Builder& stream) {
         stream.Type0(gpu::PA_SC_WINDOW_SCISSOR_BR, {40u | (30u << 16)});
       }},
      {"a viewport scale written straight", false,
       [this](Pm4Builder&) {
         processor_->writable_registers().set_f32(gpu::PA_CL_VPORT_XSCALE, 16.0f);
       }},
      {"an unused fetch constant", false,
       [this](Pm4Builder&) {
         processor_->writable_registers()[gpu::SHADER_CONSTANT_FETCH_00_0 + 6] ^= 1;
       }},
      {"a bool constant", false,
       [this](Pm4Builder&) {
         processor_->writable_registers()[gpu::SHADER_CONSTANT_BOOL_000_031] ^= 1;
       }},
      {"a setting stored", false,
       [](Pm4Builder&) {
         ScopedSetting same("vulkan_skip_inert_no_pixel_draws",
                            QEL_FLAG(vulkan_skip_inert_no_pixel_draws) ? "true" : "false");
       }},
      {"another pixel shader", false,
       [](Pm4Builder& stream) {
         stream.ImLoadImmediate(1, qel::test::TriangleConstantColorPixelShader(1));
         stream.SetConstant(pm4::ConstantType::kAlu, 257 * 4,
                            {FloatBits(0.5f), FloatBits(0.25f), FloatBits(1.0f), FloatBits(1.0f)});
       }},
      {"a new submission", false,
       [this](Pm4Builder&) {
         ASSERT_TRUE(processor_->EndSubmission(false));
       }},
      {"a resolve", false,
       [this](Pm4Builder& stream) {
         Copy(stream, kVertexAddress + 0x30000, false);
         // The copy's rectangle took fetch constant 0: the draw sets it again.
       }},
      {"a pending barrier", false,
       [this](Pm4Builder&) {
         ASSERT_TRUE(processor_->PushBufferMemoryBarrier(
             processor_->shared_memory()->buffer(), 0, VK_WHOLE_SIZE,
             VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT,
             VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT));
       }},
  };
  const std::array<float, 4> first = {1.0f, 0.0f, 0.8f, 0.2f};
  const std::array<float, 4> second = {0.0f, 1.0f, 0.4f, 0.6f};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint32_t> dumps[2];
    for (const bool enabled : {true, false}) {
      SCOPED_TRACE(enabled ? "repetition on" : "repetition off");
      processor_->set_repeated_draws_enabled(enabled);
      FirstDraw(first);
      qel::test::LogCapture log;
      const std::uint64_t repeats = SecondDraw(second, [&](Pm4Builder& stream) {
        if (row.between) row.between(stream);
      });
      EXPECT_EQ(repeats, enabled && row.repeats ? 1u : 0u);
      EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
      dumps[enabled] = Dump();
    }
    EXPECT_TRUE(dumps[true] == dumps[false]);
  }
}

// The second draw's colour written by each packet path that reaches the
// float constants, between the draw's fetch constant and the draw itself,
// and other writes placed between the constant and the draw: a repetition
// draws the colour the full path draws, and a changed non-float register
// still takes every step.
TEST_F(VulkanRepeatedDrawTest, ConstantWritesOfEveryPathReachTheRepetition) {
  ScopedSetting sync("async_shader_compilation", "false");
  using Colour = std::array<std::uint32_t, 4>;
  using Write = std::function<void(Pm4Builder&, const Colour&)>;
  constexpr std::uint32_t kColourRegister = gpu::SHADER_CONSTANT_256_X;
  constexpr std::uint32_t kColourSource = kVertexAddress + 0x30000;
  struct Row {
    const char* name;
    bool repeats;
    Write write;
    // The triangle takes the colour without a repetition too.
    bool painted = false;
  };
  // The triangle copied to a page of its own, and the first words of fetch
  // constant 0 moved to it (the second vertex slot as it is): a run that
  // writes them must drop the slot's residency for the copy to be uploaded.
  constexpr std::uint32_t kMovedVertices = kRepeatedVertices + 0x2000;
  const std::uint32_t fetch_dwords = std::uint32_t(kRepeatedTriangle.size() * 2);
  const auto moved_fetch_words = [this, fetch_dwords] {
    std::memcpy(memory_->TranslatePhysical(kMovedVertices),
                memory_->TranslatePhysical(kRepeatedVertices), fetch_dwords * 4);
    const auto& regs = processor_->writable_registers();
    return std::array<std::uint32_t, 4>{kMovedVertices | 3, (fetch_dwords << 2) | 2,
                                        regs[gpu::SHADER_CONSTANT_FETCH_00_0 + 2],
                                        regs[gpu::SHADER_CONSTANT_FETCH_00_0 + 3]};
  };
  const Row rows[] = {
      {"one constant packet", true,
       [](Pm4Builder& stream, const Colour& c) {
         stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4, c);
       }},
      {"two constant packets, two components each", true,
       [](Pm4Builder& stream, const Colour& c) {
         stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4, {c[0], c[1]});
         stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4 + 2, {c[2], c[3]});
       }},
      {"a run from the last vertex constant into the pixel constants", true,
       [](Pm4Builder& stream, const Colour& c) {
         stream.SetConstant(pm4::ConstantType::kAlu, 255 * 4, {0, 0, 0, 0, c[0], c[1], c[2], c[3]});
       }},
      {"a run from the pixel constants into the fetch constants", false,
       [&](Pm4Builder& stream, const Colour& c) {
         stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4, c);
         const auto fetch = moved_fetch_words();
         stream.SetConstant(pm4::ConstantType::kAlu, 511 * 4,
                            {0, 0, 0, 0, fetch[0], fetch[1], fetch[2], fetch[3]});
       },
       true},
      {"one packet from the colour past the float constants", false,
       [&](Pm4Builder& stream, const Colour& c) {
         std::vector<std::uint32_t> run(256 * 4 + 4, 0);
         std::copy(c.begin(), c.end(), run.begin());
         const auto fetch = moved_fetch_words();
         std::copy(fetch.begin(), fetch.end(), run.end() - 4);
         stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4, run);
       },
       true},
      {"the colour written after another pixel shader's load", false,
       [](Pm4Builder& stream, const Colour& c) {
         stream.ImLoadImmediate(1, qel::test::TriangleConstantColorPixelShader(1));
         stream.SetConstant(pm4::ConstantType::kAlu, 257 * 4, c);
       },
       true},
      {"the colour written before another pixel shader's load", false,
       [](Pm4Builder& stream, const Colour& c) {
         stream.SetConstant(pm4::ConstantType::kAlu, 257 * 4, c);
         stream.ImLoadImmediate(1, qel::test::TriangleConstantColorPixelShader(1));
       },
       true},
      {"a type-0 packet", true,
       [](Pm4Builder& stream, const Colour& c) { stream.Type0(kColourRegister, c); }},
      {"one-register type-0 packets", true,
       [](Pm4Builder& stream, const Colour& c) {
         for (std::uint32_t i = 0; i < 4; ++i) stream.Type0(kColourRegister + i, {c[i]}, true);
       }},
      {"a register run by absolute number", true,
       [](Pm4Builder& stream, const Colour& c) {
         stream.Type3(pm4::kSetConstant2, {kColourRegister, c[0], c[1], c[2], c[3]});
       }},
      {"constants loaded from guest memory", true,
       [this](Pm4Builder& stream, const Colour& c) {
         for (std::uint32_t i = 0; i < 4; ++i) {
           qel::StoreBigEndian(memory_->TranslatePhysical(kColourSource + 4 * i), c[i]);
         }
         stream.LoadAluConstant(kColourSource, pm4::ConstantType::kAlu, 256 * 4, 4);
       }},
      {"a render-state register written with its value", true,
       [this](Pm4Builder& stream, const Colour& c) {
         stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4, c);
         stream.Type0(gpu::RB_COLOR_MASK, {processor_->writable_registers()[gpu::RB_COLOR_MASK]});
       }},
      {"a render-state register changed", false,
       [](Pm4Builder& stream, const Colour& c) {
         stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4, c);
         stream.Type0(gpu::PA_SC_WINDOW_SCISSOR_BR, {40u | (30u << 16)});
       }},
      {"a bool constant changed", false,
       [](Pm4Builder& stream, const Colour& c) {
         stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4, c);
         stream.SetConstant(pm4::ConstantType::kBool, 0, {1});
       }},
  };
  const std::array<float, 4> first = {1.0f, 0.0f, 0.8f, 0.2f};
  const std::array<float, 4> second = {0.0f, 1.0f, 0.4f, 0.6f};
  const Colour second_bits = {FloatBits(second[0]), FloatBits(second[1]), FloatBits(second[2]),
                              FloatBits(second[3])};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint32_t> dumps[2];
    for (const bool enabled : {true, false}) {
      SCOPED_TRACE(enabled ? "repetition on" : "repetition off");
      processor_->set_repeated_draws_enabled(enabled);
      processor_->writable_registers()[gpu::SHADER_CONSTANT_BOOL_000_031] = 0;
      FirstDraw(first);
      const std::uint64_t repeats = processor_->repeated_draw_count();
      qel::test::LogCapture log;
      Pm4Builder stream = Stream();
      stream.SetConstant(pm4::ConstantType::kFetch, 0,
                         {kRepeatedVertices | 3, (fetch_dwords << 2) | 2});
      row.write(stream, second_bits);
      pm4::DrawInitiator initiator;
      initiator.primitive_type = 4;
      initiator.source_select = 2;
      initiator.index_count = std::uint32_t(kRepeatedTriangle.size());
      stream.DrawIndx(initiator);
      Execute(stream);
      EXPECT_EQ(processor_->repeated_draw_count() - repeats, enabled && row.repeats ? 1u : 0u);
      EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
      dumps[enabled] = Dump();
      if (row.repeats || row.painted) {
        ReferenceRaster reference(kSize, kSize, Packed8888({0.2f, 0.4f, 0.6f, 1.0f}));
        PaintTriangles(reference, kRepeatedTriangle, Packed8888(second));
        ExpectTarget(reference);
      }
    }
    EXPECT_TRUE(dumps[true] == dumps[false]);
  }
}

// Random changes between draws of two geometries, with repetitions on and
// off: every checkpoint's target and every draw's recorded commands agree.
TEST_F(VulkanRepeatedDrawTest, RandomStreamsDrawAlikeWithAndWithoutRepetitions) {
  ScopedSetting sync("async_shader_compilation", "false");
  const std::vector<RasterPoint> geometries[2] = {kRepeatedTriangle,
                                                  {{60, 60}, {4, 60}, {60, 4}, {8, 8}, {30, 8}, {8, 40}}};
  constexpr std::uint32_t kSteps = 96;
  constexpr std::uint32_t kCheckpointEvery = 24;
  std::vector<std::vector<std::uint32_t>> dumps[2];
  std::vector<std::vector<std::uint32_t>> recorded[2];
  std::uint64_t repeats[2] = {};
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "repetition on" : "repetition off");
    processor_->set_repeated_draws_enabled(enabled);
    const std::uint64_t repeats_before = processor_->repeated_draw_count();
    std::mt19937 random(20261227);
    auto next = [&random](std::uint32_t count) { return std::uint32_t(random() % count); };
    // Both geometries resident and a new submission: both runs start alike.
    FirstDraw({1.0f, 1.0f, 1.0f, 1.0f});
    {
      Pm4Builder stream = Stream();
      Draw(stream, kRepeatedVertices + 0x1000, 4, geometries[1], {1.0f, 1.0f, 1.0f, 1.0f});
      Draw(stream, kRepeatedVertices, 4, geometries[0], {1.0f, 1.0f, 1.0f, 1.0f});
      Execute(stream);
      ASSERT_TRUE(processor_->EndSubmission(false));
    }
    for (std::uint32_t step = 0; step < kSteps; ++step) {
      Pm4Builder stream = Stream();
      auto& regs = processor_->writable_registers();
      switch (next(10)) {
        case 0:
          regs[gpu::RB_COLOR_MASK] = next(16);
          break;
        case 1: {
          const std::uint32_t right = 16 + next(49);
          const std::uint32_t bottom = 16 + next(49);
          stream.Type0(gpu::PA_SC_WINDOW_SCISSOR_BR, {right | (bottom << 16)});
        } break;
        case 2:
          regs.set_f32(gpu::PA_CL_VPORT_YOFFSET, float(24 + next(17)));
          break;
        case 3:
          ASSERT_TRUE(processor_->EndSubmission(false));
          break;
        case 4:
          stream.Type0(gpu::PA_SU_SC_MODE_CNTL, {next(2) ? 0u : 2u});  // back faces culled
          break;
        default:
          break;  // only the colour
      }
      const std::uint32_t geometry = next(4) == 0;
      const float shade = float(next(8)) / 7.0f;
      // An ended submission's words stay until the next one starts.
      const std::size_t words =
          processor_->submission_open() ? processor_->deferred_command_buffer().words().size() : 0;
      Draw(stream, kRepeatedVertices + geometry * 0x1000, 4, geometries[geometry],
           {shade, 1.0f - shade, 0.5f, 1.0f});
      Execute(stream);
      recorded[enabled].push_back(RecordedSince(words));
      if ((step + 1) % kCheckpointEvery == 0) dumps[enabled].push_back(Dump());
    }
    repeats[enabled] = processor_->repeated_draw_count() - repeats_before;
  }
  EXPECT_GT(repeats[true], kSteps / 4);
  EXPECT_EQ(repeats[false], 0u);
  ASSERT_EQ(recorded[true].size(), recorded[false].size());
  for (std::size_t i = 0; i < recorded[true].size(); ++i) {
    EXPECT_EQ(recorded[true][i], recorded[false][i]) << "draw " << i;
  }
  ASSERT_EQ(dumps[true].size(), dumps[false].size());
  for (std::size_t i = 0; i < dumps[true].size(); ++i) {
    EXPECT_TRUE(dumps[true][i] == dumps[false][i]) << "checkpoint " << i;
  }
}

// Guest stores between two draws whose fetch constant was written once:
// a vertex buffer rewritten in place (within a frame, and across a frame
// end), an index buffer rewritten, and a memory export destination that a
// draw reads as vertices rewritten. The next draw shows the new data, as a
// repetition where repetitions are on; a draw after it with nothing
// rewritten uploads nothing to the shared memory.
// A repetition that found its pass current lets the next one skip the pass
// and barrier checks until a barrier or a pass entry or end comes between:
// each of those after a repetition makes the next draw enter the pass again,
// and the target ends as it does without repetitions.
TEST_F(VulkanRepeatedDrawTest, APassChangeAfterARepetitionIsSeenByTheNext) {
  ScopedSetting sync("async_shader_compilation", "false");
  ASSERT_TRUE(memory_.CommitPhysicalWindow(0x400000));
  struct Row {
    const char* name;
    std::function<void()> between;
    // Whether the third draw repeats, and whether it enters the pass.
    bool repeats;
    bool enters;
  };
  const Row rows[] = {
      {"nothing", {}, true, false},
      // The triangle's own vertices stored again, as the game's code makes
      // them: the repetition uploads them, outside the pass.
      {"a guest store into the drawn vertices",
       [this] {
         for (std::size_t i = 0; i < kRepeatedTriangle.size(); ++i) {
           const std::array<float, 2> clip = ClipOf(kRepeatedTriangle[i]);
           for (std::size_t c = 0; c < 2; ++c) {
             memory_.Write32(qel::test::GuestMemory::kPhysicalWindow + kRepeatedVertices +
                                 std::uint32_t(8 * i + 4 * c),
                             FloatBits(clip[c]));
           }
         }
       },
       true, true},
      {"the render pass ended", [this] { processor_->EndRenderPass(); }, false, true},
      {"a pending barrier",
       [this] {
         ASSERT_TRUE(processor_->PushBufferMemoryBarrier(
             processor_->shared_memory()->buffer(), 0, VK_WHOLE_SIZE,
             VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT,
             VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT));
       },
       false, true},
  };
  const std::array<float, 4> first = {1.0f, 0.0f, 0.8f, 0.2f};
  const std::array<float, 4> second = {0.0f, 1.0f, 0.4f, 0.6f};
  const std::array<float, 4> third = {0.6f, 0.2f, 1.0f, 0.8f};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint32_t> dumps[2];
    for (const bool enabled : {true, false}) {
      SCOPED_TRACE(enabled ? "repetition on" : "repetition off");
      processor_->set_repeated_draws_enabled(enabled);
      qel::test::LogCapture log;
      FirstDraw(first);
      EXPECT_EQ(SecondDraw(second), enabled ? 1u : 0u);
      const std::size_t words = processor_->deferred_command_buffer().words().size();
      if (row.between) row.between();
      EXPECT_EQ(SecondDraw(third), enabled && row.repeats ? 1u : 0u);
      const std::vector<std::uint32_t> recorded = RecordedSince(words);
      const auto entries = std::count_if(recorded.begin(), recorded.end(), [](std::uint32_t id) {
        return id == std::uint32_t(Command::kVkBeginRenderPass) ||
               id == std::uint32_t(Command::kVkBeginRendering);
      });
      EXPECT_EQ(entries, row.enters ? 1 : 0);
      EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
      ReferenceRaster reference(kSize, kSize, Packed8888({0.2f, 0.4f, 0.6f, 1.0f}));
      PaintTriangles(reference, kRepeatedTriangle, Packed8888(third));
      ExpectTarget(reference);
      dumps[enabled] = Dump();
      if (HasFatalFailure()) return;
    }
    EXPECT_TRUE(dumps[true] == dumps[false]);
  }
}

TEST_F(VulkanRepeatedDrawTest, GuestStoresBetweenDrawsReachTheNextDraw) {
  ScopedSetting sync("async_shader_compilation", "false");
  ScopedSetting no_readback("readback_memexport", "false");
  ASSERT_TRUE(memory_.CommitPhysicalWindow(0x400000));
  // Away from the 64-page run of the background's buffer, which a guest
  // store next to it would invalidate too.
  constexpr std::uint32_t kVertices = 0x80000;
  constexpr std::uint32_t kIndices = 0x88000;
  constexpr std::uint32_t kExported = 0x90000;
  const std::vector<RasterPoint> before = {{4, 4}, {40, 4}, {4, 40}};
  const std::vector<RasterPoint> after = {{60, 60}, {20, 60}, {60, 20}};
  const std::array<float, 4> background = {0.2f, 0.4f, 0.6f, 1.0f};
  const std::array<float, 4> first = {1.0f, 0.0f, 0.8f, 0.2f};
  const std::array<float, 4> second = {0.0f, 1.0f, 0.4f, 0.6f};
  // Stores as the game's code makes them: through the physical window,
  // where the write watch sees them.
  auto store_vertices = [&](std::uint32_t address, const std::vector<RasterPoint>& points) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      const std::array<float, 2> clip = ClipOf(points[i]);
      for (std::size_t c = 0; c < 2; ++c) {
        memory_.Write32(qel::test::GuestMemory::kPhysicalWindow + address +
                            std::uint32_t(8 * i + 4 * c),
                        FloatBits(clip[c]));
      }
    }
  };
  auto store_indices = [&](std::uint16_t a, std::uint16_t b, std::uint16_t c) {
    memory_.Write32(qel::test::GuestMemory::kPhysicalWindow + kIndices,
                    (std::uint32_t(a) << 16) | b);
    memory_.Write32(qel::test::GuestMemory::kPhysicalWindow + kIndices + 4,
                    std::uint32_t(c) << 16);
  };
  auto draw_auto = [](Pm4Builder& stream) {
    stream.DrawIndx({.primitive_type = 4, .source_select = 2, .index_count = 3});
  };
  auto draw_indexed = [](Pm4Builder& stream) {
    stream.DrawIndx({.primitive_type = 4, .source_select = 0, .index_count = 3}, kIndices, 3,
                    pm4::Endian::k8in16);
  };
  auto fetch_from = [](Pm4Builder& stream, std::uint32_t address, std::uint32_t points) {
    stream.SetConstant(pm4::ConstantType::kFetch, 0, {address | 3, (points * 2) << 2 | 2});
  };
  struct Row {
    const char* name;
    // Writes the data and records the draws of `before` (the last one in
    // the colour already set); then the stores, and the draw packet alone.
    std::function<void(Pm4Builder&)> draw_before;
    std::function<void()> rewrite;
    std::function<void(Pm4Builder&)> draw_again;
    bool frame_end;
  };
  const Row rows[] = {
      {"a vertex buffer within the frame",
       [&](Pm4Builder& stream) {
         store_vertices(kVertices, before);
         fetch_from(stream, kVertices, 3);
         draw_auto(stream);
       },
       [&] { store_vertices(kVertices, after); }, draw_auto, false},
      {"a vertex buffer across a frame end",
       [&](Pm4Builder& stream) {
         store_vertices(kVertices, before);
         fetch_from(stream, kVertices, 3);
         draw_auto(stream);
       },
       [&] { store_vertices(kVertices, after); }, draw_auto, true},
      {"an index buffer",
       [&](Pm4Builder& stream) {
         std::vector<RasterPoint> both = before;
         both.insert(both.end(), after.begin(), after.end());
         store_vertices(kVertices, both);
         store_indices(0, 1, 2);
         fetch_from(stream, kVertices, 6);
         draw_indexed(stream);
       },
       [&] { store_indices(3, 4, 5); }, draw_indexed, false},
      {"a memory export destination read as vertices",
       [&](Pm4Builder& stream) {
         // The exporting draw copies the vertices into kExported as
         // k_32_32_FLOAT, which the next draw reads.
         store_vertices(kVertices, before);
         stream.ImLoadImmediate(0, qel::test::TriangleExportingPositionVertexShader());
         qel::test::WriteTriangleExportStream(stream, kExported, 37, 2, 3);
         fetch_from(stream, kVertices, 3);
         draw_auto(stream);
         LoadShaders(stream);
         fetch_from(stream, kExported, 3);
         draw_auto(stream);
       },
       [&] { store_vertices(kExported, after); }, draw_auto, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const bool enabled : {true, false}) {
      SCOPED_TRACE(enabled ? "repetition on" : "repetition off");
      processor_->set_repeated_draws_enabled(enabled);
      gpu::SharedMemory& shared = *processor_->shared_memory();
      qel::test::LogCapture log;
      {
        Pm4Builder stream = Stream();
        WriteTargetState(stream);
        Draw(stream, kVertexAddress, 4, kFullTarget, background);
        stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4,
                           {FloatBits(first[0]), FloatBits(first[1]), FloatBits(first[2]),
                            FloatBits(first[3])});
        row.draw_before(stream);
        Execute(stream);
      }
      row.rewrite();
      if (row.frame_end) {
        ASSERT_TRUE(processor_->EndSubmission(true));
      }
      auto draw_again = [&] {
        const std::uint64_t repeats = processor_->repeated_draw_count();
        Pm4Builder stream = Stream();
        stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4,
                           {FloatBits(second[0]), FloatBits(second[1]), FloatBits(second[2]),
                            FloatBits(second[3])});
        row.draw_again(stream);
        Execute(stream);
        return processor_->repeated_draw_count() - repeats;
      };
      std::uint64_t uploads = shared.upload_count();
      EXPECT_EQ(draw_again(), enabled && !row.frame_end ? 1u : 0u);
      EXPECT_GT(shared.upload_count(), uploads) << "the stores were not uploaded";
      uploads = shared.upload_count();
      EXPECT_EQ(draw_again(), enabled ? 1u : 0u);
      EXPECT_EQ(shared.upload_count(), uploads) << "unchanged pages uploaded again";
      EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
      ReferenceRaster reference(kSize, kSize, Packed8888(background));
      PaintTriangles(reference, before, Packed8888(first));
      PaintTriangles(reference, after, Packed8888(second));
      ExpectTarget(reference);
      if (HasFatalFailure()) return;
    }
  }
}

// Float-constant draws: a colour write and its draw packet, after a
// repetition of the same draw, taken together at the packet level. Each
// draw adds its colour to the target (blending one plus one), so a draw
// that used another draw's constants, or drew twice or not at all, leaves
// another sum.
class VulkanFloatConstantDrawTest : public VulkanRepeatedDrawTest {
 protected:
  // Colour components in 255ths, so that every sum is exact in k_8_8_8_8.
  static std::array<float, 4> Steps(std::uint32_t r, std::uint32_t g, std::uint32_t b,
                                    std::uint32_t a) {
    return {float(r) / 255.0f, float(g) / 255.0f, float(b) / 255.0f, float(a) / 255.0f};
  }
  static std::array<float, 4> ColourOf(std::uint32_t draw) {
    return Steps(draw + 1, 2 * draw + 3, 3 * draw + 1, draw + 2);
  }
  static void AddTo(std::array<float, 4>& sum, const std::array<float, 4>& colour) {
    for (std::size_t i = 0; i < 4; ++i) sum[i] = std::min(sum[i] + colour[i], 1.0f);
  }
  static void ColourAndDraw(Pm4Builder& stream, const std::array<float, 4>& colour) {
    stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4,
                       {FloatBits(colour[0]), FloatBits(colour[1]), FloatBits(colour[2]),
                        FloatBits(colour[3])});
    pm4::DrawInitiator initiator;
    initiator.primitive_type = 4;
    initiator.source_select = 2;
    initiator.index_count = std::uint32_t(kRepeatedTriangle.size());
    stream.DrawIndx(initiator);
  }
  // The background, then the triangle in `first` with additive blending
  // turned on after it, then the triangle again (a repetition that lets
  // the next draws go the float-constant way). The triangle's sum so far.
  std::array<float, 4> BlendedStart() {
    const std::array<float, 4> first = Steps(4, 8, 12, 16);
    FirstDraw(first);
    Pm4Builder stream = Stream();
    stream.Type0(gpu::RB_BLENDCONTROL0, {0x01010101});
    Draw(stream, kRepeatedVertices, 4, kRepeatedTriangle, Steps(1, 1, 1, 1));
    ColourAndDraw(stream, Steps(2, 2, 2, 2));
    Execute(stream);
    std::array<float, 4> sum = first;
    AddTo(sum, Steps(3, 3, 3, 3));
    return sum;
  }
};

// A run of colour-and-draw pairs draws and records with float-constant
// draws what it does without them, each draw with its own colour.
TEST_F(VulkanFloatConstantDrawTest, DrawsAndRecordsWhatRepetitionsDo) {
  ScopedSetting sync("async_shader_compilation", "false");
  constexpr std::uint32_t kDraws = 12;
  std::vector<std::uint32_t> recorded[2];
  std::vector<std::uint32_t> dumps[2];
  for (const bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "float-constant draws on" : "float-constant draws off");
    processor_->set_float_constant_draws_enabled(enabled);
    std::array<float, 4> sum = BlendedStart();
    const std::uint64_t repeats = processor_->repeated_draw_count();
    const std::uint64_t fast = processor_->float_constant_draw_count();
    const std::size_t words = processor_->deferred_command_buffer().words().size();
    qel::test::LogCapture log;
    Pm4Builder stream = Stream();
    for (std::uint32_t draw = 0; draw < kDraws; ++draw) {
      ColourAndDraw(stream, ColourOf(draw));
      AddTo(sum, ColourOf(draw));
    }
    Execute(stream);
    recorded[enabled] = RecordedSince(words);
    EXPECT_EQ(processor_->repeated_draw_count() - repeats, kDraws);
    EXPECT_EQ(processor_->float_constant_draw_count() - fast, enabled ? kDraws : 0u);
    EXPECT_EQ(std::count(recorded[enabled].begin(), recorded[enabled].end(),
                         std::uint32_t(Command::kVkDraw)),
              kDraws);
    EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
    ReferenceRaster reference(kSize, kSize, Packed8888({0.2f, 0.4f, 0.6f, 1.0f}));
    PaintTriangles(reference, kRepeatedTriangle, Packed8888(sum));
    ExpectTarget(reference);
    dumps[enabled] = Dump();
    if (HasFatalFailure()) return;
  }
  processor_->set_float_constant_draws_enabled(true);
  EXPECT_EQ(recorded[true], recorded[false]);
  EXPECT_TRUE(dumps[true] == dumps[false]);
}

// Anything but a float constant between two pairs makes the pair after it
// take the draw packet's own way, and the target ends as it does without
// float-constant draws; each row's change shows in the pixels or in the
// validation layer's messages if the pair were taken together.
TEST_F(VulkanFloatConstantDrawTest, AnyOtherChangeBetweenPairsTakesTheDrawPacketsWay) {
  ScopedSetting sync("async_shader_compilation", "false");
  ASSERT_TRUE(memory_.CommitPhysicalWindow(0x400000));
  const std::vector<RasterPoint> moved = {{60, 60}, {20, 62}, {62, 20}};
  constexpr std::uint32_t kMovedVertices = kRepeatedVertices + 0x3000;
  // As the game's code stores them: through the physical window, where the
  // write watch sees them.
  const auto store_vertices = [this](const std::vector<RasterPoint>& points) {
    for (std::size_t i = 0; i < points.size(); ++i) {
      const std::array<float, 2> clip = ClipOf(points[i]);
      for (std::size_t c = 0; c < 2; ++c) {
        memory_.Write32(qel::test::GuestMemory::kPhysicalWindow + kRepeatedVertices +
                            std::uint32_t(8 * i + 4 * c),
                        FloatBits(clip[c]));
      }
    }
  };
  struct Row {
    const char* name;
    std::function<void(Pm4Builder&)> between;
  };
  const Row rows[] = {
      {"a scissor written by a packet",
       [](Pm4Builder& stream) {
         stream.Type0(gpu::PA_SC_WINDOW_SCISSOR_BR, {40u | (30u << 16)});
       }},
      {"a colour mask written straight into the register file",
       [this](Pm4Builder&) { processor_->writable_registers()[gpu::RB_COLOR_MASK] = 0b0101; }},
      {"blending written straight into the register file",
       [this](Pm4Builder&) {
         processor_->writable_registers().set_u32(gpu::RB_BLENDCONTROL0, 0x00010001);
       }},
      {"the fetch constant moved to other vertices",
       [&](Pm4Builder& stream) {
         for (std::size_t i = 0; i < moved.size(); ++i) {
           const std::array<float, 2> clip = ClipOf(moved[i]);
           for (std::size_t c = 0; c < 2; ++c) {
             qel::StoreBigEndian(
                 memory_->TranslatePhysical(kMovedVertices + std::uint32_t(8 * i + 4 * c)),
                 FloatBits(clip[c]));
           }
         }
         const std::uint32_t dwords = std::uint32_t(moved.size() * 2);
         stream.SetConstant(pm4::ConstantType::kFetch, 0, {kMovedVertices | 3, (dwords << 2) | 2});
       }},
      {"another pixel shader reading another constant",
       [](Pm4Builder& stream) {
         stream.ImLoadImmediate(1, qel::test::TriangleConstantColorPixelShader(1));
         stream.SetConstant(pm4::ConstantType::kAlu, 257 * 4,
                            {FloatBits(0.25f), FloatBits(0.5f), FloatBits(0.75f),
                             FloatBits(1.0f)});
       }},
      {"a guest store into the drawn vertices",
       [&](Pm4Builder&) { store_vertices(moved); }},
      {"the render pass ended", [this](Pm4Builder&) { processor_->EndRenderPass(); }},
      {"a new submission", [this](Pm4Builder&) { ASSERT_TRUE(processor_->EndSubmission(false)); }},
      {"a frame ended", [this](Pm4Builder&) { ASSERT_TRUE(processor_->EndSubmission(true)); }},
      {"a pending barrier",
       [this](Pm4Builder&) {
         ASSERT_TRUE(processor_->PushBufferMemoryBarrier(
             processor_->shared_memory()->buffer(), 0, VK_WHOLE_SIZE,
             VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT,
             VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::uint32_t> dumps[2];
    for (const bool enabled : {true, false}) {
      SCOPED_TRACE(enabled ? "float-constant draws on" : "float-constant draws off");
      processor_->set_float_constant_draws_enabled(enabled);
      qel::test::LogCapture log;
      BlendedStart();
      // The first pair is taken together where that is on.
      std::uint64_t fast = processor_->float_constant_draw_count();
      {
        Pm4Builder stream = Stream();
        ColourAndDraw(stream, ColourOf(0));
        Execute(stream);
      }
      EXPECT_EQ(processor_->float_constant_draw_count() - fast, enabled ? 1u : 0u);
      fast = processor_->float_constant_draw_count();
      {
        Pm4Builder stream = Stream();
        row.between(stream);
        Execute(stream);
      }
      if (HasFatalFailure()) return;
      // The pair after the change is never taken together; the one after
      // it may be again.
      for (std::uint32_t draw = 1; draw <= 2; ++draw) {
        Pm4Builder stream = Stream();
        ColourAndDraw(stream, ColourOf(draw));
        Execute(stream);
        if (draw == 1) {
          EXPECT_EQ(processor_->float_constant_draw_count(), fast);
        }
      }
      EXPECT_EQ(log.Count(spdlog::level::err, "", ""), 0);
      dumps[enabled] = Dump();
      if (HasFatalFailure()) return;
      // Back to the vertices every run starts from, seen by the write watch.
      store_vertices(kRepeatedTriangle);
    }
    processor_->set_float_constant_draws_enabled(true);
    EXPECT_TRUE(dumps[true] == dumps[false]);
  }
}

}  // namespace
