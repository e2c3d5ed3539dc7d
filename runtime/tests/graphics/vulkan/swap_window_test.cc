// Guest frames from the ring into a window, end to end on lavapipe under a
// private X server: the runtime starts the Vulkan graphics system with
// presentation on the test's app context and runs a synthetic title. Its
// main thread sets up the ring through VdInitializeRingBuffer (called as
// translated code calls it), writes each frame's front buffer, copies in a
// builder's PM4 stream that sets the ramp and fetch constant 0 over it and
// swaps, and moves the write pointer through the register window. The
// window's pixels, read from the X server, and CaptureGuestOutput equal the
// gamma model; the validation layer stays quiet and shutdown logs no error.
//
// The front buffers are written by the guest's CPU: this branch has no draw
// path to render or resolve into them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <initializer_list>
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
#include "qel/graphics/register_file.h"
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
#include "qel_test/texture_fetch_builder.h"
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

// Each frame's quadrants: top left, top right, bottom left, bottom right.
constexpr std::uint32_t kFrames[][4] = {
    {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF},
    {0x204060, 0xC08040, 0x80FF10, 0x000000},
    {0x7F7F7F, 0x10E0A0, 0xFF00FF, 0x3050F0},
};
constexpr int kFrameCount = int(std::size(kFrames));

std::uint32_t FrameColour(int frame, std::uint32_t x, std::uint32_t y) {
  return kFrames[frame][(y >= kHeight / 2) * 2 + (x >= kWidth / 2)];
}

// Between the title's main thread and the test's (the UI thread, which
// paints and reads the window).
struct Handshake {
  std::atomic<int> published{-1};
  std::atomic<int> checked{-1};
  std::atomic<std::uint32_t> write_index{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> ring_set_up{false};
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
  for (int frame = 0; frame < kFrameCount && !handshake->stop; ++frame) {
    // The front buffer: 8:8:8:8 texels, red first.
    const std::uint32_t front_buffer = memory.GetPhysicalAddress(memory.SystemHeapAlloc(
        kWidth * kHeight * 4, 0x1000, qel::memory::kSystemHeapPhysical));
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const std::uint32_t c = FrameColour(frame, x, y);
        const std::uint32_t texel =
            ((c >> 16) & 0xFF) | (c & 0xFF00) | ((c & 0xFF) << 16) | 0xFF000000u;
        std::memcpy(memory.TranslatePhysical(front_buffer + (y * kWidth + x) * 4), &texel, 4);
      }
    }
    const qel::test::TextureFetchBuilder fetch =
        qel::test::TextureFetchBuilder()
            .Format(graphics::xenos::TextureFormat::k_8_8_8_8)
            .Tiled(false)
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

class VulkanSwapWindowTest : public qel::test::VulkanTest {
 protected:
  void SetUp() override {
    VulkanTest::SetUp();
    if (harness_.missing()) GTEST_SKIP() << harness_.error();
    ASSERT_TRUE(harness_.running()) << harness_.error();
  }
  qel::test::PaintHarness harness_;
};

TEST_F(VulkanSwapWindowTest, TheTitlesFramesReachTheWindow) {
  ScopedSetting validation("vulkan_validation_enabled", "true");
  ScopedSetting mode_width("video_mode_width", "1280");
  ScopedSetting mode_height("video_mode_height", "720");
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
  auto system = std::make_unique<VulkanGraphicsSystem>();
  VulkanGraphicsSystem* gpu = system.get();
  std::optional<qel::test::TitleRuntime> runtime;
  runtime.emplace(title, std::move(system), harness_.app_context());
  ASSERT_TRUE(runtime->ok());
  ASSERT_NE(gpu->presenter(), nullptr);
  ASSERT_TRUE(harness_.Open(*gpu->presenter(), kWidth, kHeight));
  auto* processor = static_cast<VulkanCommandProcessor*>(gpu->command_processor());
  ASSERT_NE(processor, nullptr);
  runtime->WriteGameFile("default.xex", qel::test::Executable().Build().bytes);
  ASSERT_EQ(runtime->runtime().LoadXexImage("game:\\default.xex"), qel::X_STATUS_SUCCESS);
  qel::system::object_ref<qel::system::XThread> main_thread = runtime->runtime().LaunchModule();
  ASSERT_TRUE(main_thread);

  const auto table = Ramp();
  for (int frame = 0; frame < kFrameCount; ++frame) {
    SCOPED_TRACE(frame);
    ASSERT_TRUE(qel::test::PollUntil([&] { return shared.published >= frame; }))
        << "the title did not publish the frame";
    ASSERT_TRUE(qel::test::PollUntil(
        [&] { return processor->read_ptr_index() == shared.write_index; }))
        << "the frame was not taken";
    std::uint32_t expected[4];
    for (int q = 0; q < 4; ++q) expected[q] = Model(table, kFrames[frame][q]);
    harness_.Paint();
    // Away from the quadrants' common edges, which filtering may blend.
    auto count_off = [&](const qel::test::XvfbDisplay::WindowPixels& pixels) {
      std::size_t off = 0;
      for (int q = 0; q < 4; ++q) {
        const int x = (q & 1) ? int(kWidth) / 2 + 4 : 2;
        const int y = (q & 2) ? int(kHeight) / 2 + 4 : 2;
        off += qel::test::CountOff(pixels, x, y, int(kWidth) / 2 - 6, int(kHeight) / 2 - 6,
                                   expected[q], 2);
      }
      return off;
    };
    const auto pixels = harness_.ReadPixels([&](const qel::test::XvfbDisplay::WindowPixels& p) {
      return p.width == int(kWidth) && p.height == int(kHeight) && count_off(p) == 0;
    });
    ASSERT_TRUE(pixels.has_value());
    ASSERT_EQ(pixels->width, int(kWidth));
    ASSERT_EQ(pixels->height, int(kHeight));
    EXPECT_EQ(count_off(*pixels), 0u)
        << fmt::format("top left {:06X}, expected {:06X}", pixels->At(10, 10), expected[0]);

    qel::ui::RawImage image;
    ASSERT_TRUE(gpu->presenter()->CaptureGuestOutput(image));
    ASSERT_EQ(image.width, kWidth);
    ASSERT_EQ(image.height, kHeight);
    std::size_t captured_off = 0;
    for (std::uint32_t y = 0; y < kHeight; ++y) {
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        const std::uint8_t* p = &image.data[y * image.stride + x * 4];
        const std::uint32_t got =
            (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
        captured_off += !qel::test::ColourNear(got, Model(table, FrameColour(frame, x, y)), 2);
      }
    }
    EXPECT_EQ(captured_off, 0u);
    shared.checked = frame;
  }
  EXPECT_TRUE(shared.ring_set_up);
  EXPECT_EQ(qel::test::WaitForExecutionComplete(main_thread), 0u);
  main_thread.reset();

  harness_.Close();
  runtime.reset();
  EXPECT_EQ(log.Count(spdlog::level::err, ""), 0) << "an error was logged";
}

}  // namespace
