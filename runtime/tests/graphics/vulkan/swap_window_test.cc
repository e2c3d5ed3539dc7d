// Guest frames from the ring into a window, end to end on lavapipe under a
// private X server: the runtime starts the Vulkan graphics system with
// presentation on the test's app context and runs a synthetic title. Its
// main thread sets up the ring through VdInitializeRingBuffer (called as
// translated code calls it), copies in a builder's PM4 stream for each
// frame (a resolve clear, a triangle, its resolve into the front buffer,
// fetch constant 0 over that buffer and the swap) and moves the write
// pointer through the register window. The window's pixels, read from the
// X server, and CaptureGuestOutput equal the reference raster through the
// gamma ramp away from the triangle's edges; the validation layer stays
// quiet and shutdown logs no error. The same title also runs on the
// Direct3D 12 graphics system over vkd3d, its resolves read back into guest
// memory, and matches a Vulkan run of the same settings.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "qel/core/byte_order.h"
#include "qel/graphics/d3d12/d3d12_graphics_system.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/texture_conversion.h"
#include "qel/graphics/texture_format.h"
#include "qel/graphics/vulkan/vulkan_graphics_system.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/xthread.h"
#include "qel/ui/raw_image.h"
#include "qel_test/log_capture.h"
#include "qel_test/paint_harness.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/poll.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/synthetic_title.h"
#include "qel_test/reference_raster.h"
#include "qel_test/texture_fetch_builder.h"
#include "qel_test/triangle_frame.h"
#include "qel_test/vulkan_environment.h"

namespace {

namespace graphics = qel::graphics;
using graphics::vulkan::VulkanCommandProcessor;
using graphics::vulkan::VulkanGraphicsSystem;
using qel::test::ScopedSetting;

// A tenth of the guest's 1280 x 720 mode: the window shows it 1:1.
constexpr std::uint32_t kWidth = 128, kHeight = 72;
constexpr std::uint32_t kRingSizeLog2 = 12;  // 32 KiB
constexpr std::uint32_t kRingBytes = 8u << kRingSizeLog2;

// Red bits 20-29, green 10-19, blue 0-9: distinct per channel.
std::array<std::uint32_t, 256> Ramp() {
  std::array<std::uint32_t, 256> table;
  for (std::uint32_t i = 0; i < 256; ++i) {
    const std::uint32_t v = i * 1023 / 255;
    table[i] = (((v * 3 / 4) + 64) << 20) | ((1023 - v) << 10) | v;
  }
  return table;
}

std::uint32_t Unorm10To8(std::uint32_t code) { return (code * 255 + 511) / 1023; }

std::uint32_t Model(const std::array<std::uint32_t, 256>& table, std::uint32_t rgb) {
  return (Unorm10To8((table[(rgb >> 16) & 0xFF] >> 20) & 0x3FF) << 16) |
         (Unorm10To8((table[(rgb >> 8) & 0xFF] >> 10) & 0x3FF) << 8) |
         Unorm10To8(table[rgb & 0xFF] & 0x3FF);
}

void StoreRegister(qel::memory::Memory& memory, std::uint32_t index, std::uint32_t value) {
  auto* word = reinterpret_cast<volatile std::uint32_t*>(
      memory.TranslateVirtual(graphics::GraphicsSystem::kRegisterWindowBase + index * 4));
  *word = qel::ByteSwap(value);
}

// Each frame: the clear colour, the triangle's colour and its corners in
// pixels.
struct Frame {
  std::array<float, 4> clear;
  std::array<float, 4> foreground;
  std::vector<qel::test::RasterPoint> triangle;
};
const Frame kFrames[] = {
    {{0.2f, 0.4f, 0.6f, 1.0f}, {1.0f, 0.0f, 0.8f, 1.0f}, {{3.5, 70}, {40.25, 2}, {124, 33.5}}},
    {{1.0f, 1.0f, 1.0f, 1.0f}, {0.0f, 0.5f, 0.25f, 1.0f}, {{120, 4}, {8, 10}, {64, 68}}},
    {{0.0f, 0.0f, 0.0f, 1.0f}, {0.9f, 0.7f, 0.1f, 1.0f}, {{10, 60}, {118, 60}, {64.5, 6}}},
};
constexpr int kFrameCount = int(std::size(kFrames));

constexpr qel::test::TriangleTarget kTarget = {.width = kWidth, .height = kHeight};

// Draws are rendered at twice the guest's resolution: the guest output is
// the scaled resolve, the window shows it at the mode's size.
constexpr std::uint32_t kScale = 2;

// The frame as the guest draws it, at `scale` times its size: k_8_8_8_8
// words, red in the low byte.
qel::test::ReferenceRaster FrameReference(const Frame& frame, std::uint32_t scale) {
  qel::test::ReferenceRaster reference(kWidth * scale, kHeight * scale,
                                       qel::test::TrianglePacked8888(frame.clear));
  qel::test::RasterTriangle triangle;
  for (std::size_t i = 0; i < 3; ++i) {
    triangle[i] = {frame.triangle[i].x * scale, frame.triangle[i].y * scale};
  }
  reference.DrawTriangle(triangle, qel::test::TrianglePacked8888(frame.foreground));
  return reference;
}

// 0xRRGGBB of a k_8_8_8_8 word.
std::uint32_t Rgb(std::uint32_t word) {
  return ((word & 0xFF) << 16) | (word & 0xFF00) | ((word >> 16) & 0xFF);
}

// Between the title's main thread and the test's (the UI thread, which
// paints and reads the window).
struct Handshake {
  std::atomic<int> published{-1};
  std::atomic<int> checked{-1};
  std::atomic<std::uint32_t> write_index{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> ring_set_up{false};
  std::atomic<std::uint32_t> front_buffer{0};
};
Handshake* handshake = nullptr;

std::uint32_t CallExport(PPCContext& ctx, std::string_view name,
                         std::initializer_list<std::uint64_t> args) {
  PPCFunc* function = qel::ppc::LookupExportFunction(name);
  if (!function) {
    ADD_FAILURE() << "no export " << name;
    return 0xFFFFFFFF;
  }
  std::uint64_t PPCContext::*const registers[] = {&PPCContext::r3, &PPCContext::r4,
                                                  &PPCContext::r5, &PPCContext::r6};
  std::size_t i = 0;
  for (std::uint64_t arg : args) ctx.*registers[i++] = arg;
  function(ctx, qel::system::KernelState::shared()->memory()->virtual_membase());
  return static_cast<std::uint32_t>(ctx.r3);
}

// The title's main thread.
void TitleEntry(PPCContext& ctx, std::uint8_t* /*base*/) {
  qel::memory::Memory& memory = *qel::system::KernelState::shared()->memory();
  const std::uint32_t ring = memory.GetPhysicalAddress(
      memory.SystemHeapAlloc(kRingBytes, 0x1000, qel::memory::kSystemHeapPhysical));
  CallExport(ctx, "VdInitializeRingBuffer", {ring, kRingSizeLog2});
  handshake->ring_set_up = true;
  qel::test::Pm4Builder pm4(memory.TranslatePhysical(ring), ring, kRingBytes / 4);
  const auto table = Ramp();
  pm4.Type0(graphics::DC_LUT_WRITE_EN_MASK, {7});
  pm4.Type0(graphics::DC_LUT_RW_INDEX, {0});
  pm4.Type0(graphics::DC_LUT_30_COLOR, std::span<const std::uint32_t>(table), true);
  // The tiled front buffer's rows are padded to 32; the scratch page holds
  // the resolve rectangles and the vertices.
  const std::uint32_t front_buffer_bytes = kWidth * ((kHeight + 31) & ~31u) * 4;
  const std::uint32_t front_buffer = memory.GetPhysicalAddress(
      memory.SystemHeapAlloc(front_buffer_bytes, 0x1000, qel::memory::kSystemHeapPhysical));
  handshake->front_buffer = front_buffer;
  for (int frame = 0; frame < kFrameCount && !handshake->stop; ++frame) {
    const Frame& f = kFrames[frame];
    const std::uint32_t scratch = memory.GetPhysicalAddress(
        memory.SystemHeapAlloc(0x1000, 0x1000, qel::memory::kSystemHeapPhysical));
    qel::test::WriteTriangleTargetState(pm4, kTarget);
    qel::test::WriteTriangleResolve(pm4, memory, kTarget, scratch, front_buffer, true,
                                    qel::test::TrianglePacked8888(f.clear));
    qel::test::WriteTriangleShaders(pm4);
    qel::test::WriteTriangleDraw(pm4, memory, kTarget, scratch + 0x100, 4, f.triangle,
                                 f.foreground);
    qel::test::WriteTriangleResolve(pm4, memory, kTarget, scratch + 0x40, front_buffer, false);
    const qel::test::TextureFetchBuilder fetch =
        qel::test::TextureFetchBuilder()
            .Format(graphics::xenos::TextureFormat::k_8_8_8_8)
            .Tiled(true)
            .Pitch(kWidth / 32)
            .Endianness(graphics::xenos::Endian::kNone)
            .BaseAddress(front_buffer)
            .Size2D(kWidth, kHeight)
            .Swizzle(0 | (1 << 3) | (2 << 6) | (3 << 9));
    std::uint32_t fetch_words[6];
    std::memcpy(fetch_words, &fetch.fetch(), sizeof(fetch_words));
    pm4.Type0(graphics::SHADER_CONSTANT_FETCH_00_0, std::span<const std::uint32_t>(fetch_words));
    pm4.Swap(front_buffer, kWidth, kHeight);
    StoreRegister(memory, graphics::CP_RB_WPTR, pm4.write_index());
    handshake->write_index = pm4.write_index();
    handshake->published = frame;
    // The next frame once the test has looked at this one.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (handshake->checked < frame && !handshake->stop &&
           std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ctx.r3 = 0;
}

// The guest's tiled k_8_8_8_8 front buffer, de-tiled: width x height words.
std::vector<std::uint32_t> UntiledFrontBuffer(const std::uint8_t* tiled) {
  std::vector<std::uint32_t> texels(kWidth * kHeight);
  graphics::texture_conversion::UntileInfo untile = {};
  untile.width = kWidth;
  untile.height = kHeight;
  untile.input_pitch = kWidth;
  untile.output_pitch = kWidth;
  untile.input_format_info = graphics::FormatInfo::Get(graphics::xenos::TextureFormat::k_8_8_8_8);
  untile.output_format_info = untile.input_format_info;
  untile.copy_callback = graphics::texture_conversion::CopySwap{graphics::xenos::Endian::kNone};
  graphics::texture_conversion::Untile(texels.data(), tiled, &untile);
  return texels;
}

// What one run showed of each frame.
struct FrameResult {
  qel::test::XvfbDisplay::WindowPixels window;
  // The front buffer as guest memory held it after the frame, de-tiled.
  std::vector<std::uint32_t> guest_texels;
};

class VulkanSwapWindowTest : public qel::test::VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    if (harness_.missing()) GTEST_SKIP() << harness_.error();
    ASSERT_TRUE(harness_.running()) << harness_.error();
  }

  // Runs the title on `system` into the harness's window: each frame's
  // window pixels and CaptureGuestOutput (at `scale` times the mode's size)
  // equal the reference through the ramp away from the triangle's edges;
  // the title ends, shutdown logs no error. Draws are rendered at `scale`.
  std::vector<FrameResult> RunTitle(std::unique_ptr<graphics::GraphicsSystem> system,
                                    std::uint32_t scale);

  qel::test::PaintHarness harness_;
};

std::vector<FrameResult> VulkanSwapWindowTest::RunTitle(
    std::unique_ptr<graphics::GraphicsSystem> system, std::uint32_t scale) {
  std::vector<FrameResult> results;
  ScopedSetting validation("vulkan_validation_enabled", "true");
  ScopedSetting mode_width("video_mode_width", "1280");
  ScopedSetting mode_height("video_mode_height", "720");
  // Every frame draws: no draw waits for its pipeline.
  ScopedSetting sync("async_shader_compilation", "false");
  ScopedSetting scale_x("draw_resolution_scale_x", std::to_string(scale));
  ScopedSetting scale_y("draw_resolution_scale_y", std::to_string(scale));
  VulkanCommandProcessor::ResetSwapDiagnostics();
  Handshake shared;
  handshake = &shared;
  // Whatever fails below, the title's thread stops waiting.
  struct Stop {
    Handshake& h;
    ~Stop() { h.stop = true; }
  } stop{shared};
  qel::test::LogCapture log;
  qel::test::SyntheticTitle title;
  title.AddFunction(qel::test::kTitleEntryPoint, &TitleEntry);
  graphics::GraphicsSystem* gpu = system.get();
  std::optional<qel::test::TitleRuntime> runtime;
  runtime.emplace(title, std::move(system), harness_.app_context());
  EXPECT_TRUE(runtime->ok());
  if (!runtime->ok()) return results;
  EXPECT_NE(gpu->presenter(), nullptr);
  if (!gpu->presenter()) return results;
  EXPECT_TRUE(harness_.Open(*gpu->presenter(), kWidth, kHeight));
  graphics::CommandProcessor* processor = gpu->command_processor();
  EXPECT_NE(processor, nullptr);
  if (HasFailure() || !processor) return results;
  runtime->WriteGameFile("default.xex", qel::test::Executable().Build().bytes);
  EXPECT_EQ(runtime->runtime().LoadXexImage("game:\\default.xex"), qel::X_STATUS_SUCCESS);
  qel::system::object_ref<qel::system::XThread> main_thread = runtime->runtime().LaunchModule();
  EXPECT_TRUE(main_thread);
  // On an early return the title's thread stops waiting and ends before the
  // runtime goes.
  struct EndTitle {
    Handshake& h;
    qel::system::object_ref<qel::system::XThread>& thread;
    ~EndTitle() {
      h.stop = true;
      if (thread) qel::test::WaitForExecutionComplete(thread);
    }
  } end_title{shared, main_thread};
  if (HasFailure()) return results;
  qel::memory::Memory& memory = *runtime->kernel_state()->memory();

  const auto table = Ramp();
  for (int frame = 0; frame < kFrameCount; ++frame) {
    SCOPED_TRACE(frame);
    if (!qel::test::PollUntil([&] { return shared.published >= frame; })) {
      ADD_FAILURE() << "the title did not publish the frame";
      return results;
    }
    if (!qel::test::PollUntil([&] { return processor->read_ptr_index() == shared.write_index; })) {
      ADD_FAILURE() << "the frame was not taken";
      return results;
    }
    const qel::test::ReferenceRaster reference = FrameReference(kFrames[frame], 1);
    const qel::test::ReferenceRaster scaled = FrameReference(kFrames[frame], scale);
    auto expected = [&](std::uint32_t x, std::uint32_t y) {
      return Model(table, Rgb(reference.at(x, y)));
    };
    harness_.Paint();
    // Away from the triangle's edges, where rasterisation may differ.
    auto count_off = [&](const qel::test::XvfbDisplay::WindowPixels& pixels) {
      std::size_t off = 0;
      for (std::uint32_t y = 0; y < kHeight; ++y) {
        for (std::uint32_t x = 0; x < kWidth; ++x) {
          if (!qel::test::AwayFromEdges(reference, x, y, 2)) continue;
          off += !qel::test::ColourNear(pixels.At(int(x), int(y)), expected(x, y), 2);
        }
      }
      return off;
    };
    const auto pixels = harness_.ReadPixels([&](const qel::test::XvfbDisplay::WindowPixels& p) {
      return p.width == int(kWidth) && p.height == int(kHeight) && count_off(p) == 0;
    });
    if (!pixels.has_value() || pixels->width != int(kWidth) || pixels->height != int(kHeight)) {
      ADD_FAILURE() << "the window could not be read at its size";
      return results;
    }
    EXPECT_EQ(count_off(*pixels), 0u)
        << fmt::format("(2, 2) {:06X}, expected {:06X}", pixels->At(2, 2), expected(2, 2));

    qel::ui::RawImage image;
    EXPECT_TRUE(gpu->presenter()->CaptureGuestOutput(image));
    EXPECT_EQ(image.width, kWidth * scale);
    EXPECT_EQ(image.height, kHeight * scale);
    if (HasFailure()) return results;
    std::size_t captured_off = 0, compared = 0;
    for (std::uint32_t y = 0; y < image.height; ++y) {
      for (std::uint32_t x = 0; x < image.width; ++x) {
        if (!qel::test::AwayFromEdges(scaled, x, y, 2)) continue;
        ++compared;
        const std::uint8_t* p = &image.data[y * image.stride + x * 4];
        const std::uint32_t got =
            (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
        captured_off += !qel::test::ColourNear(got, Model(table, Rgb(scaled.at(x, y))), 2);
      }
    }
    // Both colours are compared, over most of the image.
    EXPECT_GT(compared, image.width * image.height * 3 / 4);
    EXPECT_EQ(captured_off, 0u);
    results.push_back(
        {*pixels, UntiledFrontBuffer(memory.TranslatePhysical(shared.front_buffer))});
    shared.checked = frame;
  }
  EXPECT_TRUE(shared.ring_set_up);
  EXPECT_EQ(qel::test::WaitForExecutionComplete(main_thread), 0u);
  main_thread.reset();

  harness_.Close();
  runtime.reset();
  EXPECT_EQ(log.Count(spdlog::level::err, ""), 0) << "an error was logged";
  return results;
}

TEST_F(VulkanSwapWindowTest, TheTitlesFramesReachTheWindow) {
  const std::vector<FrameResult> results =
      RunTitle(std::make_unique<VulkanGraphicsSystem>(), kScale);
  EXPECT_EQ(results.size(), std::size_t(kFrameCount));
}

// Whether two k_8_8_8_8 words differ by at most `tolerance` in each of the
// four components.
bool WordsNear(std::uint32_t a, std::uint32_t b, std::uint32_t tolerance) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int difference = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
    if (std::uint32_t(difference < 0 ? -difference : difference) > tolerance) return false;
  }
  return true;
}

// The same title on Direct3D 12 over vkd3d and lavapipe (the software
// adapter), with resolves read back into guest memory: the window, the
// guest output and the front buffer in guest memory hold each frame; then
// the same run on Vulkan gives the same guest bytes and window pixels.
TEST_F(VulkanSwapWindowTest, Direct3D12ShowsTheTitlesFramesAsVulkanDoes) {
  if (!graphics::d3d12::D3D12GraphicsSystem::IsAvailable()) {
    GTEST_SKIP() << "the Direct3D 12 library cannot be loaded";
  }
  ScopedSetting adapter("d3d12_adapter", "-2");
  ScopedSetting readback("readback_resolve", "full");
  const std::vector<FrameResult> d3d12 =
      RunTitle(std::make_unique<graphics::d3d12::D3D12GraphicsSystem>(), 1);
  ASSERT_EQ(d3d12.size(), std::size_t(kFrameCount));
  for (int frame = 0; frame < kFrameCount; ++frame) {
    SCOPED_TRACE(frame);
    const qel::test::ReferenceRaster reference = FrameReference(kFrames[frame], 1);
    std::size_t mismatches = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        if (!qel::test::AwayFromEdges(reference, x, y, 2)) continue;
        const std::uint32_t got = d3d12[frame].guest_texels[y * kWidth + x];
        if (!WordsNear(got, reference.at(x, y), 2) && mismatches++ < 4) {
          ADD_FAILURE() << fmt::format("guest texel ({}, {}): {:08X}, expected {:08X}", x, y,
                                       got, reference.at(x, y));
        }
      }
    }
    EXPECT_EQ(mismatches, 0u);
  }

  const std::vector<FrameResult> vulkan = RunTitle(std::make_unique<VulkanGraphicsSystem>(), 1);
  ASSERT_EQ(vulkan.size(), std::size_t(kFrameCount));
  for (int frame = 0; frame < kFrameCount; ++frame) {
    SCOPED_TRACE(frame);
    const qel::test::ReferenceRaster reference = FrameReference(kFrames[frame], 1);
    std::size_t bytes_off = 0, window_off = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        if (!qel::test::AwayFromEdges(reference, x, y, 2)) continue;
        const std::size_t i = y * kWidth + x;
        bytes_off += !WordsNear(d3d12[frame].guest_texels[i], vulkan[frame].guest_texels[i], 2);
        window_off += !qel::test::ColourNear(d3d12[frame].window.At(int(x), int(y)),
                                             vulkan[frame].window.At(int(x), int(y)), 2);
      }
    }
    EXPECT_EQ(bytes_off, 0u);
    EXPECT_EQ(window_off, 0u);
  }
}

}  // namespace
