// Vulkan draw: a PM4 stream of 1,000 draws, each after a write of the
// vertex shader's one float constant, executed by the Vulkan command
// processor on lavapipe (the submission ended in the timing, the wait for
// the GPU outside it), against the same stream executed by the null
// backend's command processor, which accepts every draw and records
// nothing. Both over one guest memory, on the benchmark thread (neither
// processor's worker runs). The Vulkan side is checked once: the stream
// records one host draw per guest draw.
//
// One iteration is one stream; its items are the draws.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "graphics/vulkan/command_processor.h"
#include "graphics/vulkan/deferred_command_buffer.h"
#include "qel/core/byte_order.h"
#include "qel/graphics/null/null_command_processor.h"
#include "qel/graphics/null/null_graphics_system.h"
#include "qel/graphics/register_file.h"
#include "qel/graphics/ucode.h"
#include "qel/graphics/vulkan/vulkan_graphics_system.h"
#include "qel_bench/figure.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/guest_memory.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ucode_builder.h"
#include "qel_test/vulkan_environment.h"

namespace qel::bench {
namespace {

namespace gpu = graphics;
namespace ucode = test::ucode;
namespace pm4 = test::pm4;

constexpr std::uint32_t kDrawCount = 1000;
constexpr std::uint32_t kSetupAddress = 0x10000;
constexpr std::uint32_t kStreamAddress = 0x20000;
constexpr std::uint32_t kStreamDwords = 0x4000;
constexpr std::uint32_t kVertexAddress = 0x40000;
constexpr std::uint32_t kSize = 64;

std::uint32_t FloatBits(float value) { return std::bit_cast<std::uint32_t>(value); }

class VulkanSystem : public gpu::vulkan::VulkanGraphicsSystem {
 public:
  explicit VulkanSystem(memory::Memory* memory) { memory_ = memory; }
  bool MakeProvider() {
    CreateProvider(false);
    return provider_ != nullptr;
  }
  void OnHostGpuLossFromAnyThread(bool /*is_responsible*/) override {}
};

class VulkanProcessor : public gpu::vulkan::VulkanCommandProcessor {
 public:
  using VulkanCommandProcessor::VulkanCommandProcessor;
  using VulkanCommandProcessor::SetupContext;
  using VulkanCommandProcessor::ShutdownContext;
};

class NullSystem : public gpu::null::NullGraphicsSystem {
 public:
  explicit NullSystem(memory::Memory* memory) { memory_ = memory; }
};

// Position = the fetched (x, y, 0, 1) + c0.
std::vector<std::uint32_t> VertexShader() {
  ucode::Program program;
  program.Add(ucode::Exec({.first_instruction = 0,
                           .count = 2,
                           .sequence = ucode::Sequence({ucode::Slot::kFetch, ucode::Slot::kAlu})},
                          true));
  ucode::VertexFetch fetch;
  fetch.dest = 1;
  fetch.dest_swizzle = ucode::FetchDestSwizzle("xy01");
  fetch.format = std::uint32_t(gpu::xenos::VertexFormat::k_32_32_FLOAT);
  fetch.stride = 2;
  program.AddInstruction(fetch.Encode());
  ucode::Alu position;
  position.vector_opcode = 0;  // add
  position.is_export = true;
  position.vector_dest = 62;
  position.vector_mask = 0b1111;
  position.src = {ucode::AluOperand::Register(1), ucode::AluOperand::Constant(0),
                  ucode::AluOperand::Register(1)};
  program.AddInstruction(position.Encode());
  return program.Build();
}

// Colour 0 = pixel constant 0.
std::vector<std::uint32_t> PixelShader() {
  ucode::Program program;
  program.Add(ucode::Exec({.first_instruction = 0, .count = 1, .sequence = 0}, true));
  ucode::Alu color;
  color.vector_opcode = 2;
  color.is_export = true;
  color.vector_mask = 0b1111;
  color.src = {ucode::AluOperand::Constant(0), ucode::AluOperand::Constant(0),
               ucode::AluOperand::Constant(0)};
  program.AddInstruction(color.Encode());
  return program.Build();
}

// The state of a 64 x 64 k_8_8_8_8 target, the shaders, a triangle's
// vertices and the pixel colour.
std::uint32_t WriteSetup(memory::Memory& memory) {
  std::memset(memory.TranslatePhysical(kSetupAddress), 0, kStreamDwords * 4);
  test::Pm4Builder stream(memory.TranslatePhysical(kSetupAddress), kSetupAddress, kStreamDwords);
  const std::uint32_t half = FloatBits(float(kSize) * 0.5f);
  stream.Type0(gpu::RB_MODECONTROL, {4});
  stream.Type0(gpu::RB_SURFACE_INFO, {kSize});
  stream.Type0(gpu::RB_COLOR_INFO, {0});
  stream.Type0(gpu::RB_COLOR_MASK, {0xF});
  stream.Type0(gpu::RB_BLENDCONTROL0, {0x00010001});
  stream.Type0(gpu::PA_SU_VTX_CNTL, {1});
  stream.Type0(gpu::PA_CL_VTE_CNTL, {0x3F});
  stream.Type0(gpu::PA_CL_VPORT_XSCALE,
               {half, half, FloatBits(-float(kSize) * 0.5f), half, FloatBits(0.5f),
                FloatBits(0.5f)});
  stream.Type0(gpu::PA_SC_WINDOW_SCISSOR_TL, {1u << 31});
  stream.Type0(gpu::PA_SC_WINDOW_SCISSOR_BR, {kSize | (kSize << 16)});
  stream.Type0(gpu::PA_SC_SCREEN_SCISSOR_BR, {kSize | (kSize << 16)});
  stream.Type0(gpu::VGT_MAX_VTX_INDX, {0xFFFFFF, 0, 0});
  stream.ImLoadImmediate(0, VertexShader());
  stream.ImLoadImmediate(1, PixelShader());
  const float vertices[6] = {-0.75f, 0.75f, 0.75f, 0.75f, -0.75f, -0.75f};
  for (std::uint32_t i = 0; i < 6; ++i) {
    StoreBigEndian(memory.TranslatePhysical(kVertexAddress + 4 * i), FloatBits(vertices[i]));
  }
  stream.SetConstant(pm4::ConstantType::kFetch, 0, {kVertexAddress | 3, (6u << 2) | 2});
  stream.SetConstant(pm4::ConstantType::kAlu, 256 * 4,
                     {FloatBits(1.0f), FloatBits(0.5f), 0, FloatBits(1.0f)});
  return stream.write_index();
}

// The measured stream: each draw after a new value of vertex constant 0.
std::uint32_t WriteDraws(memory::Memory& memory) {
  std::memset(memory.TranslatePhysical(kStreamAddress), 0, kStreamDwords * 4);
  test::Pm4Builder stream(memory.TranslatePhysical(kStreamAddress), kStreamAddress,
                          kStreamDwords);
  pm4::DrawInitiator initiator;
  initiator.primitive_type = 4;
  initiator.source_select = 2;
  initiator.index_count = 3;
  for (std::uint32_t i = 0; i < kDrawCount; ++i) {
    const float offset = float(i % 16) * (1.0f / 64.0f);
    stream.SetConstant(pm4::ConstantType::kAlu, 0, {FloatBits(offset), 0, 0, 0});
    stream.DrawIndx(initiator);
  }
  return stream.write_index();
}

// Both processors over one guest memory (only one may exist), the streams
// written once. Never destroyed before the process ends: the Vulkan
// environment is process-wide.
struct Bench {
  std::unique_ptr<test::GuestMemory> memory;
  std::unique_ptr<VulkanSystem> vulkan_system;
  std::unique_ptr<VulkanProcessor> vulkan;
  std::unique_ptr<NullSystem> null_system;
  std::unique_ptr<gpu::null::NullCommandProcessor> null;
  std::uint32_t setup_dwords = 0;
  std::uint32_t draw_dwords = 0;
  bool ready = false;

  Bench() {
    test::VulkanEnvironment::Get();
    memory = std::make_unique<test::GuestMemory>();
    if (!memory->ok()) return;
    setup_dwords = WriteSetup(memory->memory());
    draw_dwords = WriteDraws(memory->memory());
    null_system = std::make_unique<NullSystem>(&memory->memory());
    null = std::make_unique<gpu::null::NullCommandProcessor>(null_system.get(), nullptr);
    null->ExecutePacket(kSetupAddress, setup_dwords);

    vulkan_system = std::make_unique<VulkanSystem>(&memory->memory());
    if (!vulkan_system->MakeProvider()) return;
    vulkan = std::make_unique<VulkanProcessor>(vulkan_system.get(), nullptr);
    if (!vulkan->SetupContext()) return;
    // Pipelines made at once, so that every draw is recorded.
    test::ScopedSetting sync("async_shader_compilation", "false");
    vulkan->ExecutePacket(kSetupAddress, setup_dwords);
    vulkan->ExecutePacket(kStreamAddress, draw_dwords);
    std::size_t draws = 0;
    for (const auto& command :
         test::DecodeDeferredCommands(vulkan->deferred_command_buffer().words()).commands) {
      draws +=
          command.id == std::uint32_t(gpu::vulkan::DeferredCommandBuffer::Command::kVkDraw);
    }
    ready = draws == kDrawCount && vulkan->EndSubmission(true) &&
            vulkan->AwaitAllQueueOperationsCompletion();
  }
};

Bench& TheBench() {
  static Bench* bench = new Bench;
  return *bench;
}

void Ours(benchmark::State& state) {
  Bench& bench = TheBench();
  if (!bench.ready) {
    state.SkipWithError("the draws could not be recorded and submitted on lavapipe");
    return;
  }
  test::ScopedSetting sync("async_shader_compilation", "false");
  for (auto _ : state) {
    bench.vulkan->ExecutePacket(kStreamAddress, bench.draw_dwords);
    if (!bench.vulkan->EndSubmission(true)) {
      state.SkipWithError("the submission failed");
      return;
    }
    state.PauseTiming();
    const bool awaited = bench.vulkan->AwaitAllQueueOperationsCompletion();
    state.ResumeTiming();
    if (!awaited) {
      state.SkipWithError("the GPU wait failed");
      return;
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kDrawCount);
}

void Baseline(benchmark::State& state) {
  Bench& bench = TheBench();
  if (!bench.null) {
    state.SkipWithError("the null backend could not be set up");
    return;
  }
  for (auto _ : state) {
    bench.null->ExecutePacket(kStreamAddress, bench.draw_dwords);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kDrawCount);
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"vulkan draw", "vulkan_draw", Measure::kThroughput, AtLeast(0.05)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
