// Direct3D 12 draw: a ring of 1,000 guest draws, each after a write of the
// vertex float constant its shader adds to the position, executed by the
// Direct3D 12 command processor on vkd3d and lavapipe (the draw path, the
// submission ended and its deferred list replayed onto the command list;
// the GPU's work is awaited outside the timing), against the same ring
// through the null backend's command processor, which parses the packets
// and draws nothing. In the Vulkan test environment (no validation layer).
// The first ring is checked to record one draw per packet.
//
// One iteration is one ring; throughput is in draws.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "qel/core/cvar.h"
#include "qel/graphics/null/null_command_processor.h"
#include "qel/graphics/register_file.h"
#include "qel/memory/physical_heap.h"
#include "qel/ui/d3d12/d3d12_provider.h"
#include "qel_bench/figure.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/triangle_frame.h"
#include "qel_test/ucode_builder.h"
#include "qel_test/vulkan_environment.h"

namespace qel::bench {
namespace {

namespace ucode = test::ucode;
namespace pm4 = test::pm4;

constexpr std::uint32_t kDraws = 1000;
constexpr std::uint32_t kPhysicalWindow = 0xA0000000;
constexpr std::uint32_t kSetupAddress = 0x10000;
constexpr std::uint32_t kRingAddress = 0x20000;
constexpr std::uint32_t kVertexAddress = 0x40000;
constexpr std::uint32_t kSide = 64;

// Colour 0 = pixel constant c0.
std::vector<std::uint32_t> PixelShader() {
  ucode::Alu color;
  color.is_export = true;
  color.vector_dest = 0;
  color.vector_mask = 0b1111;
  color.src = {ucode::AluOperand::Constant(0), ucode::AluOperand::Constant(0),
               ucode::AluOperand::Register(0)};
  ucode::Program program;
  program.Add(ucode::Exec({.first_instruction = 0, .count = 1, .sequence = 0}, true));
  program.AddInstruction(color.Encode());
  return program.Build();
}

std::uint32_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Both command processors over one guest runtime and one register file,
// used on the benchmark's thread only (it stands in for "GPU Commands"),
// the set-up stream executed by each once, and the ring written once.
struct Rings {
  std::unique_ptr<test::GuestRuntime> runtime;
  std::unique_ptr<test::D3D12BackendGraphicsSystem> system;
  std::unique_ptr<test::D3D12BackendCommandProcessor> processor;
  std::unique_ptr<graphics::null::NullCommandProcessor> null_processor;
  std::uint32_t ring_dwords = 0;
  bool ready = false;

  Rings() {
    test::VulkanEnvironment::Get();
    cvar::SetFlagByName("d3d12_adapter", "-2");
    // Pipelines made at once: the ring's draws are never skipped for one a
    // creation thread has not made yet.
    cvar::SetFlagByName("async_shader_compilation", "false");
    std::unique_ptr<ui::d3d12::D3D12Provider> provider = ui::d3d12::D3D12Provider::Create();
    if (!provider) return;
    runtime = std::make_unique<test::GuestRuntime>();
    if (!runtime->ok()) return;
    system = std::make_unique<test::D3D12BackendGraphicsSystem>();
    system->HoldProvider(std::move(provider));
    system->SetMemory(&runtime->memory());
    processor =
        std::make_unique<test::D3D12BackendCommandProcessor>(system.get(), runtime->kernel_state());
    if (!processor->SetupContext()) return;
    memory::Memory& memory = runtime->memory();
    auto* window = static_cast<memory::PhysicalHeap*>(memory.LookupHeap(kPhysicalWindow));
    if (!window || !window->AllocFixed(kPhysicalWindow, 0x100000, 0x10000, memory::kAllocCommit,
                                       memory::kProtectRead | memory::kProtectWrite)) {
      return;
    }
    null_processor = std::make_unique<graphics::null::NullCommandProcessor>(
        system.get(), runtime->kernel_state());

    // A small triangle, moved by c0 from draw to draw.
    auto* vertices = reinterpret_cast<std::uint32_t*>(memory.TranslatePhysical(kVertexAddress));
    const float corners[6] = {-0.5f, 0.5f, -0.25f, 0.5f, -0.5f, 0.25f};
    for (std::uint32_t i = 0; i < 6; ++i) vertices[i] = __builtin_bswap32(Bits(corners[i]));

    test::Pm4Builder setup(memory.TranslatePhysical(kSetupAddress), kSetupAddress, 0x1000);
    auto set = [&](std::uint32_t index, std::uint32_t value) { setup.Type0(index, {value}); };
    set(graphics::RB_SURFACE_INFO, kSide);
    set(graphics::RB_COLOR_INFO, 0);
    set(graphics::RB_COLOR_MASK, 0xF);
    set(graphics::RB_BLENDCONTROL0, 0x00010001);
    set(graphics::RB_DEPTHCONTROL, 0);
    set(graphics::RB_MODECONTROL, 4);
    set(graphics::PA_CL_CLIP_CNTL, 0);
    set(graphics::PA_CL_VTE_CNTL, 0x3F);
    set(graphics::PA_CL_VPORT_XSCALE, Bits(32.0f));
    set(graphics::PA_CL_VPORT_XOFFSET, Bits(32.0f));
    set(graphics::PA_CL_VPORT_YSCALE, Bits(-32.0f));
    set(graphics::PA_CL_VPORT_YOFFSET, Bits(32.0f));
    set(graphics::PA_CL_VPORT_ZSCALE, Bits(1.0f));
    set(graphics::PA_CL_VPORT_ZOFFSET, 0);
    set(graphics::PA_SU_VTX_CNTL, 1);
    set(graphics::PA_SU_SC_MODE_CNTL, 0);
    set(graphics::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
    set(graphics::PA_SC_WINDOW_SCISSOR_BR, (kSide << 16) | kSide);
    set(graphics::PA_SC_SCREEN_SCISSOR_BR, (kSide << 16) | kSide);
    set(graphics::VGT_MAX_VTX_INDX, 0xFFFFFF);
    setup.ImLoadImmediate(0, test::TriangleOffsetPositionVertexShader());
    setup.ImLoadImmediate(1, PixelShader());
    setup.SetConstant(pm4::ConstantType::kFetch, 0, {kVertexAddress | 3, 6 * 4 | 2});
    setup.SetConstant(pm4::ConstantType::kAlu, 256 * 4, {Bits(1), 0, 0, Bits(1)});
    const std::uint32_t setup_dwords = setup.write_index();

    test::Pm4Builder ring(memory.TranslatePhysical(kRingAddress), kRingAddress, 0x4000);
    for (std::uint32_t i = 0; i < kDraws; ++i) {
      const float offset = float(i % 40) / 40.0f;
      ring.SetConstant(pm4::ConstantType::kAlu, 0, {Bits(offset), Bits(-offset), 0, 0});
      ring.DrawIndx({.primitive_type = 4, .source_select = 2, .index_count = 3});
    }
    ring_dwords = ring.write_index();

    null_processor->ExecutePacket(kSetupAddress, setup_dwords);
    bool recorded_every_draw = false;
    processor->ExecutePacket(kSetupAddress, setup_dwords);
    processor->ExecutePacket(kRingAddress, ring_dwords);
    std::uint32_t draws = 0;
    for (const test::DeferredCommand& command :
         test::DecodeDeferredCommands(processor->GetDeferredCommandList().stream()).commands) {
      draws += command.id ==
               std::uint32_t(graphics::d3d12::DeferredCommandList::Command::kDrawInstanced);
    }
    recorded_every_draw = draws == kDraws && processor->EndSubmission(true);
    processor->CheckSubmissionFence(processor->GetCurrentSubmission());
    ready = recorded_every_draw;
  }
};

Rings& TheRings() {
  // Never destroyed: the guest runtime is process-wide.
  static Rings* rings = new Rings;
  return *rings;
}

void Ours(benchmark::State& state) {
  Rings& rings = TheRings();
  if (!rings.ready) {
    state.SkipWithError("the Direct3D 12 command processor could not draw the ring on vkd3d");
    return;
  }
  test::D3D12BackendCommandProcessor& processor = *rings.processor;
  bool ok = true;
  for (auto _ : state) {
    processor.ExecutePacket(kRingAddress, rings.ring_dwords);
    // A frame per ring, so that its constant uploads are reclaimed.
    ok = processor.EndSubmission(true);
    state.PauseTiming();
    processor.CheckSubmissionFence(processor.GetCurrentSubmission());
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("the submission failed");
      return;
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kDraws);
}

void Baseline(benchmark::State& state) {
  Rings& rings = TheRings();
  if (!rings.ready) {
    state.SkipWithError("the Direct3D 12 command processor could not draw the ring on vkd3d");
    return;
  }
  for (auto _ : state) {
    rings.null_processor->ExecutePacket(kRingAddress, rings.ring_dwords);
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kDraws);
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"d3d12 draw", "d3d12_draw", Measure::kThroughput, AtLeast(0.05)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
