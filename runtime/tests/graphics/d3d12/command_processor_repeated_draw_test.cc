// Draws that repeat the state of the draw before them, on vkd3d and
// lavapipe with the validation layer on: the repeated path must record
// what the full path records for the same guest stream, and every kind of
// input the reused steps read must send the next draw down the full path.
// Each stream runs twice, once with the repeated path off, and the two
// recordings and read-back targets are compared.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "../../ui/d3d12/d3d12_test_fixture.h"
#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "graphics/d3d12/render_target_cache.h"
#include "qel/graphics/register_file.h"
#include "qel/memory/physical_heap.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/pm4_builder.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/triangle_frame.h"
#include "target_readback.h"

namespace qel::test {
namespace {


constexpr std::uint32_t kPhysicalWindow = 0xA0000000;
constexpr std::uint32_t kPm4Address = 0x10000;
constexpr std::uint32_t kPm4Dwords = 0x8000;
// Two vertex buffers holding different triangles, and a square covering
// the target.
constexpr std::uint32_t kVertexAddress[2] = {0x40000, 0x41000};
constexpr std::uint32_t kBackgroundAddress = 0x42000;
// RGBA8 as read back, little-endian: 0xAABBGGRR.
constexpr std::uint32_t kRed = 0xFF0000FF;
constexpr std::uint32_t kGreen = 0xFF00FF00;
constexpr std::uint32_t kSide = 64;

std::uint32_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// What one run leaves: every command recorded in every submission, the
// target's pixels and how many draws took the repeated path.
struct Recording {
  std::vector<std::uint64_t> words;
  std::vector<std::uint32_t> pixels;
  std::uint64_t repeated_draws = 0;
};

class D3D12RepeatedDrawTest : public D3D12Test {
 public:
  // The cases' changes reach the helpers through the fixture.
  void TearDown() override {
    processor_ = nullptr;
    if (backend_) provider_ = backend_->Shutdown();
    backend_.reset();
    D3D12Test::TearDown();
  }

  // Runs `script` on a new backend, the repeated path on or off, after the
  // target state, both shaders and a first draw; then reads the target
  // back.
  Recording Run(bool repeated, const std::function<void()>& script) {
    Recording recording;
    recording_ = &recording;
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(provider_));
    EXPECT_TRUE(backend_->ok());
    if (!backend_->ok()) return recording;
    processor_ = &backend_->processor();
    auto* window = static_cast<memory::PhysicalHeap*>(
        backend_->runtime().memory().LookupHeap(kPhysicalWindow));
    EXPECT_NE(window, nullptr);
    if (!window || !window->AllocFixed(kPhysicalWindow, 0x100000, 0x10000, memory::kAllocCommit,
                                       memory::kProtectRead | memory::kProtectWrite)) {
      ADD_FAILURE() << "no guest memory";
      return recording;
    }
    WriteVertices();
    pm4_ = std::make_unique<Pm4Builder>(Guest(kPm4Address), kPm4Address, kPm4Dwords);
    backend_->OnGpuThread([&] {
      processor_->set_repeated_draw_enabled(repeated);
      Stream([&](Pm4Builder& pm4) {
        WriteTargetState(pm4);
        pm4.ImLoadImmediate(0, test::TriangleOffsetPositionVertexShader());
        pm4.ImLoadImmediate(1, TriangleConstantColorPixelShader(0));
        // A green background from the second pixel shader.
        pm4.ImLoadImmediate(1, TriangleConstantColorPixelShader(1));
        pm4.SetConstant(pm4::ConstantType::kFetch, 0, {kBackgroundAddress | 3, 12 * 4 | 2});
        pm4.SetConstant(pm4::ConstantType::kAlu, 256 * 4, {Bits(1), 0, 0, Bits(1)});
        pm4.SetConstant(pm4::ConstantType::kAlu, 257 * 4, {0, Bits(1), 0, Bits(1)});
        pm4.SetConstant(pm4::ConstantType::kAlu, 0, {0, 0, 0, 0});
        pm4.DrawIndx({.primitive_type = 4, .source_select = 2, .index_count = 6});
        pm4.ImLoadImmediate(1, TriangleConstantColorPixelShader(0));
        pm4.SetConstant(pm4::ConstantType::kFetch, 0, {kVertexAddress[0] | 3, 6 * 4 | 2});
      });
      Draw(0.0f);
      script();
      ReadBack();
      recording.repeated_draws = processor_->repeated_draw_count();
    });
    pm4_.reset();
    processor_ = nullptr;
    provider_ = backend_->Shutdown();
    backend_.reset();
    recording_ = nullptr;
    return recording;
  }

  std::uint8_t* Guest(std::uint32_t address) {
    return backend_->runtime().memory().TranslatePhysical(address);
  }
  void WriteVertices() {
    const float triangles[2][6] = {{-0.5f, 0.5f, 0.0f, 0.5f, -0.5f, 0.0f},
                                   {0.5f, -0.5f, 0.0f, -0.5f, 0.5f, -0.25f}};
    for (std::uint32_t b = 0; b < 2; ++b) {
      auto* out = reinterpret_cast<std::uint32_t*>(Guest(kVertexAddress[b]));
      for (std::uint32_t i = 0; i < 6; ++i) out[i] = __builtin_bswap32(Bits(triangles[b][i]));
    }
    const float square[12] = {-1, 1, 1, 1, -1, -1, 1, 1, 1, -1, -1, -1};
    auto* out = reinterpret_cast<std::uint32_t*>(Guest(kBackgroundAddress));
    for (std::uint32_t i = 0; i < 12; ++i) out[i] = __builtin_bswap32(Bits(square[i]));
  }
  static void WriteTargetState(Pm4Builder& pm4) {
    auto set = [&](std::uint32_t index, std::uint32_t value) { pm4.Type0(index, {value}); };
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
    set(graphics::PA_SC_WINDOW_OFFSET, 0);
    set(graphics::PA_SC_WINDOW_SCISSOR_TL, 1u << 31);
    set(graphics::PA_SC_WINDOW_SCISSOR_BR, (kSide << 16) | kSide);
    set(graphics::PA_SC_SCREEN_SCISSOR_TL, 0);
    set(graphics::PA_SC_SCREEN_SCISSOR_BR, (kSide << 16) | kSide);
    set(graphics::VGT_MIN_VTX_INDX, 0);
    set(graphics::VGT_MAX_VTX_INDX, 0xFFFFFF);
  }

  // Writes a stream piece with `write` and executes it on the GPU thread
  // (the caller is there).
  void Stream(const std::function<void(Pm4Builder&)>& write) {
    const std::uint32_t start = pm4_->write_index();
    write(*pm4_);
    processor_->ExecutePacket(kPm4Address + 4 * start, pm4_->write_index() - start);
  }
  // One draw of the bound triangle moved by (x, -x) through c0.
  void Draw(float x) {
    Stream([&](Pm4Builder& pm4) {
      pm4.SetConstant(pm4::ConstantType::kAlu, 0, {Bits(x), Bits(-x), 0, 0});
      pm4.DrawIndx({.primitive_type = 4, .source_select = 2, .index_count = 3});
    });
  }
  graphics::RegisterFile& Registers() { return *backend_->system().register_file(); }
  // The open submission's commands are kept, then it is ended (a swap
  // ends the frame too).
  void EndSubmission(bool swap) {
    const auto& stream = processor_->GetDeferredCommandList().stream();
    recording_->words.insert(recording_->words.end(), stream.begin(), stream.end());
    ASSERT_TRUE(processor_->EndSubmission(swap));
  }

  // Keeps the open submission's commands, then reads colour target 0 back.
  void ReadBack() {
    EndSubmission(false);
    recording_->pixels = ReadBackColorTarget0(*processor_, kSide);
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  std::unique_ptr<Pm4Builder> pm4_;
  Recording* recording_ = nullptr;
  // Settings a case stored, restored after the run.
  std::vector<std::unique_ptr<ScopedSetting>> settings_;
};

// The same commands in the same order with the same arguments, but for
// words naming objects of one run (pipelines, root signatures, buffer and
// descriptor addresses), which must map one to one onto the other run's.
::testing::AssertionResult SameRecording(const Recording& full, const Recording& repeated) {
  if (full.pixels.empty() || full.pixels != repeated.pixels) {
    return ::testing::AssertionFailure() << "the targets differ (or were not read back)";
  }
  const DecodedDeferredCommands a = DecodeDeferredCommands(full.words);
  const DecodedDeferredCommands b = DecodeDeferredCommands(repeated.words);
  if (a.truncated || b.truncated) return ::testing::AssertionFailure() << "a truncated stream";
  if (a.ids() != b.ids()) {
    return ::testing::AssertionFailure() << "command counts or kinds differ: " << a.commands.size()
                                         << " against " << b.commands.size();
  }
  std::map<std::uint64_t, std::uint64_t> forward, backward;
  for (std::size_t i = 0; i < a.commands.size(); ++i) {
    const auto& x = a.commands[i].arguments;
    const auto& y = b.commands[i].arguments;
    if (x.size() != y.size()) {
      return ::testing::AssertionFailure() << "command " << i << " has other arguments";
    }
    for (std::size_t w = 0; w < x.size(); ++w) {
      if (x[w] == y[w]) continue;
      auto [f, f_new] = forward.emplace(x[w], y[w]);
      auto [r, r_new] = backward.emplace(y[w], x[w]);
      if (f->second != y[w] || r->second != x[w]) {
        return ::testing::AssertionFailure()
               << "command " << i << " (id " << a.commands[i].id << ") word " << w << ": "
               << std::hex << x[w] << " against " << y[w];
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Identical draws but for the vertex float constant: all but the first
// take the repeated path, record what the full path records, and each
// draw's own constant moves its triangle on the GPU.
TEST_F(D3D12RepeatedDrawTest, RepeatedDrawsRecordWhatTheFullPathRecords) {
  auto script = [&] {
    for (std::uint32_t i = 1; i <= 4; ++i) Draw(0.1f * float(i));
  };
  const Recording full = Run(false, script);
  const Recording repeated = Run(true, script);
  EXPECT_EQ(full.repeated_draws, 0u);
  EXPECT_EQ(repeated.repeated_draws, 4u);
  EXPECT_TRUE(SameRecording(full, repeated));

  // Each draw moves the first one's triangle (16, 16), (32, 16), (16, 32)
  // by 3.2 pixels right and down per step: pixels that only the first and
  // only the last draw cover are red, the rest shows the background.
  ASSERT_EQ(repeated.pixels.size(), kSide * kSide);
  auto at = [&](std::uint32_t x, std::uint32_t y) { return repeated.pixels[y * kSide + x]; };
  EXPECT_EQ(at(42, 30), kRed) << "the last draw's constant";
  EXPECT_EQ(at(18, 18), kRed) << "the first draw";
  EXPECT_EQ(at(60, 60), kGreen) << "covered by none";
  EXPECT_EQ(at(5, 40), kGreen) << "covered by none";
}

// A change of each kind between two draws sends the second one down the
// full path, and the result is what the full path alone gives.
TEST_F(D3D12RepeatedDrawTest, EveryKindOfInputChangeTakesTheFullPath) {
  struct Case {
    const char* name;
    std::function<void(D3D12RepeatedDrawTest&)> change;
  };
  const Case cases[] = {
      {"a state register written into the register file",
       [](D3D12RepeatedDrawTest& t) {
         t.Registers()[graphics::PA_CL_VPORT_XOFFSET] = Bits(28.0f);
       }},
      {"a state register through the stream",
       [](D3D12RepeatedDrawTest& t) {
         t.Stream([](Pm4Builder& pm4) {
           pm4.Type0(graphics::PA_SC_WINDOW_SCISSOR_BR, {(40u << 16) | 40u});
         });
       }},
      {"a colour mask register written into the register file",
       [](D3D12RepeatedDrawTest& t) { t.Registers()[graphics::RB_COLOR_MASK] = 0x3; }},
      {"a fetch constant",
       [](D3D12RepeatedDrawTest& t) {
         t.Stream([](Pm4Builder& pm4) {
           pm4.SetConstant(pm4::ConstantType::kFetch, 0, {kVertexAddress[1] | 3, 6 * 4 | 2});
         });
       }},
      {"a bool constant",
       [](D3D12RepeatedDrawTest& t) {
         t.Registers()[graphics::SHADER_CONSTANT_BOOL_000_031] ^= 1;
       }},
      {"a loop constant",
       [](D3D12RepeatedDrawTest& t) { t.Registers()[graphics::SHADER_CONSTANT_LOOP_31] = 7; }},
      {"a setting stored",
       [](D3D12RepeatedDrawTest& t) {
         t.settings_.push_back(
             std::make_unique<ScopedSetting>("snorm16_render_target_full_range", "true"));
       }},
      {"another pixel shader",
       [](D3D12RepeatedDrawTest& t) {
         t.Stream([](Pm4Builder& pm4) {
           pm4.ImLoadImmediate(1, TriangleConstantColorPixelShader(1));
         });
       }},
      {"a new submission", [](D3D12RepeatedDrawTest& t) { t.EndSubmission(false); }},
      {"a new frame", [](D3D12RepeatedDrawTest& t) { t.EndSubmission(true); }},
      {"a barrier recorded",
       [](D3D12RepeatedDrawTest& t) {
         t.processor_->shared_memory()->TransitionToCopySourceState();
         t.processor_->SubmitBarriers();
       }},
      {"a barrier pending",
       [](D3D12RepeatedDrawTest& t) {
         t.processor_->shared_memory()->TransitionToCopySourceState();
       }},
      {"the render-target cache's accumulated targets forgotten",
       [](D3D12RepeatedDrawTest& t) { t.processor_->render_target_cache()->BeginFrame(); }},
      {"all GPU memory invalidated",
       [](D3D12RepeatedDrawTest& t) { t.processor_->InvalidateGpuMemory(); }},
      {"caches cleared",
       [](D3D12RepeatedDrawTest& t) { t.processor_->ClearCaches(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t repeated_before_change = 0;
    auto script = [&] {
      Draw(0.1f);  // repeated
      repeated_before_change = processor_->repeated_draw_count();
      c.change(*this);
      Draw(0.2f);  // full
      Draw(0.3f);  // repeated again
    };
    const Recording full = Run(false, script);
    settings_.clear();
    const Recording repeated = Run(true, script);
    settings_.clear();
    EXPECT_EQ(repeated_before_change, 1u);
    EXPECT_EQ(repeated.repeated_draws, 2u) << "the draw after the change was repeated";
    EXPECT_TRUE(SameRecording(full, repeated));
    if (HasFatalFailure()) return;
  }
}

// The root arguments forgotten under the same root signature (as one that
// binds its own parameters leaves them) record nothing, so the next draw is
// still a repetition: it binds every argument again, the shared-memory
// table as well as the constant buffers, as the full path does.
TEST_F(D3D12RepeatedDrawTest, ForgottenRootArgumentsAreBoundAgainByARepetition) {
  std::uint64_t repeated_before = 0;
  std::uint64_t words_before = 0, words_after = 0;
  auto script = [&] {
    Draw(0.1f);
    repeated_before = processor_->repeated_draw_count();
    const auto& stream = processor_->GetDeferredCommandList().stream();
    const DecodedDeferredCommands recorded =
        DecodeDeferredCommands(std::span<const std::uint64_t>(stream.data(), stream.size()));
    ID3D12RootSignature* signature = nullptr;
    for (const DeferredCommand& command : recorded.commands) {
      if (command.id == std::uint32_t(graphics::d3d12::DeferredCommandList::Command::
                                          kSetGraphicsRootSignature)) {
        signature = command.At<ID3D12RootSignature*>(0);
      }
    }
    ASSERT_NE(signature, nullptr);
    words_before = processor_->GetDeferredCommandList().stream().size();
    processor_->SetExternalGraphicsRootSignature(signature);
    words_after = processor_->GetDeferredCommandList().stream().size();
    Draw(0.2f);
    Draw(0.3f);
  };
  const Recording full = Run(false, script);
  const Recording repeated = Run(true, script);
  EXPECT_EQ(words_after, words_before) << "the same signature was recorded again";
  EXPECT_EQ(repeated_before, 1u);
  EXPECT_EQ(repeated.repeated_draws, 3u);
  EXPECT_TRUE(SameRecording(full, repeated));
}

// Random small changes between draws, the same stream with the repeated
// path on and off: the recordings and the pixels agree.
TEST_F(D3D12RepeatedDrawTest, RandomChangesBetweenDrawsRecordAsTheFullPath) {
  constexpr std::uint32_t kSteps = 300;
  const std::uint32_t state_registers[] = {
      graphics::PA_CL_VPORT_XOFFSET, graphics::PA_CL_VPORT_YOFFSET, graphics::RB_COLOR_MASK,
      graphics::PA_SC_WINDOW_SCISSOR_BR, graphics::RB_BLENDCONTROL0, graphics::PA_SU_SC_MODE_CNTL,
      graphics::RB_BLEND_RED,
  };
  const std::uint32_t values[][2] = {
      {Bits(32.0f), Bits(30.0f)}, {Bits(32.0f), Bits(34.0f)}, {0xF, 0x5},
      {(kSide << 16) | kSide, (48u << 16) | 56u}, {0x00010001, 0x07040704},
      {0, 2},  // back faces culled: the triangles face front
      {0, Bits(0.5f)},
  };
  for (std::uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    auto script = [&] {
      std::mt19937 random(seed);
      for (std::uint32_t step = 0; step < kSteps; ++step) {
        const std::uint32_t kind = random() % 16;
        const std::uint32_t pick = random();
        switch (kind) {
          case 0: {
            const std::uint32_t r = pick % std::size(state_registers);
            Registers()[state_registers[r]] = values[r][(pick >> 8) & 1];
            break;
          }
          case 1: {
            const std::uint32_t r = pick % std::size(state_registers);
            Stream([&](Pm4Builder& pm4) {
              pm4.Type0(state_registers[r], {values[r][(pick >> 8) & 1]});
            });
            break;
          }
          case 2:
            Stream([&](Pm4Builder& pm4) {
              pm4.SetConstant(pm4::ConstantType::kFetch, 0,
                              {kVertexAddress[pick & 1] | 3, 6 * 4 | 2});
            });
            break;
          case 3:
            Stream([&](Pm4Builder& pm4) { pm4.ImLoadImmediate(1, TriangleConstantColorPixelShader(pick & 1)); });
            break;
          case 4:
            Registers()[graphics::SHADER_CONSTANT_BOOL_000_031] = pick & 3;
            break;
          case 5:
            if (pick % 4 == 0) EndSubmission((pick >> 8) & 1);
            break;
          case 6:
            settings_.push_back(std::make_unique<ScopedSetting>(
                "snorm16_render_target_full_range", (pick & 1) ? "true" : "false"));
            break;
          case 7:
            processor_->shared_memory()->TransitionToCopySourceState();
            if (pick & 1) processor_->SubmitBarriers();
            break;
          default:
            // The pixel constants change too: float constants never send
            // a draw down the full path.
            if (pick & 1) {
              Stream([&](Pm4Builder& pm4) {
                pm4.SetConstant(pm4::ConstantType::kAlu, 256 * 4,
                                {Bits(float(pick & 0xFF) / 255.0f), 0, 0, Bits(1)});
              });
            }
            Draw(float(pick % 64) / 128.0f);
            break;
        }
        if (pm4_->write_index() + 256 > kPm4Dwords) {
          // Start the stream over at its beginning.
          pm4_ = std::make_unique<Pm4Builder>(Guest(kPm4Address), kPm4Address, kPm4Dwords);
        }
      }
    };
    const Recording full = Run(false, script);
    settings_.clear();
    const Recording repeated = Run(true, script);
    settings_.clear();
    EXPECT_EQ(full.repeated_draws, 0u);
    EXPECT_GT(repeated.repeated_draws, kSteps / 4) << "the stream seldom repeats a draw";
    EXPECT_TRUE(SameRecording(full, repeated));
  }
}

}  // namespace
}  // namespace qel::test
