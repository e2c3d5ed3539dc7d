// The Direct3D 12 draw entry over the recording fake device: copy packets
// dropped under native rendering and their log window, draw suppression,
// pipelines still being made, memory export with and without known ranges,
// and the state caches that leave a repeated draw recording only the draw.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "graphics/d3d12/deferred_command_list.h"
#include "qel/core/byte_order.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/register_file.h"
#include "qel/memory/physical_heap.h"
#include "qel_test/d3d12_backend_fixture.h"
#include "qel_test/deferred_commands.h"
#include "qel_test/fake_d3d12_command_list.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "qel_test/ucode_builder.h"

namespace qel::test {
namespace {

using graphics::xenos::ShaderType;
using Command = graphics::d3d12::DeferredCommandList::Command;

// SetUp commits 1 MiB at the start of this heap. The low guest addresses that the tests read or
// write, 0x8000 for indices, 0x9000 for vertices, 0x10000 for exports and 0x40000 for resolves,
// are all below that 0x100000 limit, so a new one has to stay below it too.
constexpr std::uint32_t kPhysicalWindow = 0xA0000000;
constexpr std::uint32_t kAutoIndexSource = 2;
constexpr std::uint32_t kDmaIndexSource = 0;
constexpr std::uint32_t kTriangleList = 4;
// Values for RB_MODECONTROL. Some tests also pass a plain 0, which their tables call no
// rasterization.
constexpr std::uint32_t kEdramColorDepth = 4;
constexpr std::uint32_t kEdramDepthOnly = 5;
constexpr std::uint32_t kEdramCopy = 6;
// The float constant a memory-exporting shader adds into its export address.
constexpr std::uint32_t kStreamConstant = 5;
// A resolve's rectangle (three vertices in vertex fetch constant 0) and its
// destination, in the test's physical window.
constexpr std::uint32_t kResolveVertices = 0x9000;
// A resolve of 64 x 32 texels at 4 bytes each writes 0x2000 bytes, 0x40000 to 0x41FFF. That 8192
// is deliberately above the forced readback length of 4096 used below; a smaller rectangle would
// change which log line a performed resolve gives.
constexpr std::uint32_t kResolveDest = 0x40000;
constexpr std::uint32_t kResolveWidth = 64;
constexpr std::uint32_t kResolveHeight = 32;

// Draws nothing and returns true, which is all that is needed for an attempt at native rendering
// to succeed.
bool DrawNatively(const graphics::NativeGuestOutputRenderContext&, void*) { return true; }

// While it lives, the native renderer owns the scene: emulated work at the
// pitches the suppress mode names is skipped.
class NativeSceneScope {
 public:
  // The settings are member initializers, so both are in force before the renderer is registered.
  // The render attempt must follow the registration, since it is the call that runs the callback.
  explicit NativeSceneScope(const char* suppress_mode)
      : suppress_("native_render_suppress_emulated_draws", "true"),
        mode_("native_render_suppress_mode", suppress_mode) {
    graphics::SetNativeGuestOutputRenderer(DrawNatively, nullptr);
    graphics::TryRenderNativeGuestOutput(graphics::NativeGuestOutputRenderContext{});
  }
  // This body runs before the members are destroyed, so the renderer is gone, and one attempt has
  // been made without it, before the settings return to their former values. It registers null
  // rather than an earlier renderer, so these scopes must not be nested.
  ~NativeSceneScope() {
    graphics::SetNativeGuestOutputRenderer(nullptr, nullptr);
    graphics::TryRenderNativeGuestOutput(graphics::NativeGuestOutputRenderContext{});
  }

 private:
  ScopedSetting suppress_;
  ScopedSetting mode_;
};

// Builds an ALU instruction that writes all four components of an export register. The opcode
// stays at the default of ucode::Alu, and the source fills both of the first two operands.
ucode::Alu Export(std::uint32_t export_register, ucode::AluOperand source) {
  ucode::Alu alu;
  alu.is_export = true;
  alu.vector_dest = export_register;
  alu.vector_mask = 0b1111;
  alu.src = {source, source, ucode::AluOperand::Register(0)};
  return alu;
}

// Guest microcode of one exec running `alus`, in the guest's byte order.
std::vector<std::uint32_t> ExecProgram(const std::vector<ucode::Alu>& alus) {
  ucode::Program program;
  // The exec clause goes in ahead of the instructions it runs, and its count must equal the number
  // that the loop adds after it.
  program.Add(ucode::Exec(
      {.first_instruction = 0, .count = std::uint32_t(alus.size()), .sequence = 0}, true));
  for (const ucode::Alu& alu : alus) program.AddInstruction(alu.Encode());
  return program.BuildBigEndian();
}

class D3D12IssueDrawTest : public ::testing::Test {
 protected:
  // Each test gets a fresh backend over its own fake device. The processor and device pointers are
  // borrowed: the processor lives inside backend_, so replacing backend_ means fetching processor_
  // again, as the interlock row of the last test does.
  void SetUp() override {
    FakeD3D12Provider fake = CreateFakeD3D12Provider();
    device_ = fake.device;
    backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
    ASSERT_TRUE(backend_->ok());
    processor_ = &backend_->processor();
    auto* window = static_cast<memory::PhysicalHeap*>(
        backend_->runtime().memory().LookupHeap(kPhysicalWindow));
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(window->AllocFixed(kPhysicalWindow, 0x100000, 0x10000, memory::kAllocCommit,
                                   memory::kProtectRead | memory::kProtectWrite));
  }
  void TearDown() override {
    // Cleared first because it points into the backend that the next line destroys.
    processor_ = nullptr;
    backend_.reset();
  }
  // Work must be finished when this returns, because callers capture locals by reference and read
  // them afterwards. A failed ASSERT inside the work leaves only the lambda, so the test body, and
  // any loop over cases, carries on after it.
  void Gpu(const std::function<void()>& work) { backend_->OnGpuThread(work); }

  graphics::Shader* Load(ShaderType type, const std::vector<std::uint32_t>& words) {
    // The size is in 32-bit words, not bytes. The callers pass a temporary vector, so the words
    // last only for the duration of this call.
    return processor_->LoadShader(type, 0, words.data(), std::uint32_t(words.size()));
  }
  // Position from c0 (and interpolator 0 from c1).
  graphics::Shader* PositionShader() {
    // No test writes c0 or c1, since the checks are on recorded commands and not on pixels.
    return Load(ShaderType::kVertex, ExecProgram({Export(62, ucode::AluOperand::Constant(0)),
                                                  Export(0, ucode::AluOperand::Constant(1))}));
  }
  // Also writes eM0 at an address from kStreamConstant.
  graphics::Shader* ExportingShader() {
    ucode::Alu address;
    // The address is r0 * r1 + c5, and it is exported to register 32 before the data goes to
    // register 33. Without a usable c5 the export has no range that can be worked out ahead of the
    // draw, which is what SetStream switches on and off.
    address.vector_opcode = 11;  // mad
    address.is_export = true;
    address.vector_dest = 32;
    address.vector_mask = 0b1111;
    address.src = {ucode::AluOperand::Register(0), ucode::AluOperand::Register(1),
                   ucode::AluOperand::Constant(kStreamConstant)};
    return Load(ShaderType::kVertex,
                ExecProgram({Export(62, ucode::AluOperand::Constant(0)), address,
                             Export(33, ucode::AluOperand::Register(0))}));
  }
  // Colour 0 from c2.
  graphics::Shader* ColorShader() {
    return Load(ShaderType::kPixel, ExecProgram({Export(0, ucode::AluOperand::Constant(2))}));
  }

  // Registers keep their values between draws and between the rows of a table, so a row that
  // changes one which SetUpDraw does not write has to put it back.
  void Write(std::uint32_t index, std::uint32_t value) { processor_->WriteRegister(index, value); }
  // A three-vertex triangle list into a 64-pixel-wide 8888 target.
  void SetUpDraw(std::uint32_t pitch, std::uint32_t edram_mode,
                 std::uint32_t source = kAutoIndexSource) {
    Write(graphics::RB_SURFACE_INFO, pitch);
    Write(graphics::RB_MODECONTROL, edram_mode);
    Write(graphics::RB_COLOR_INFO, 0);
    // Enables all four channels of colour target 0. A test that needs another mask must write it
    // after SetUpDraw, or this line overwrites it.
    Write(graphics::RB_COLOR_MASK, 0xF);
    // The bottom right corner holds y in the upper half and x in the lower, so both scissors end
    // at 64 x 64 whatever the pitch is.
    Write(graphics::PA_SC_WINDOW_SCISSOR_BR, (64u << 16) | 64u);
    Write(graphics::PA_SC_SCREEN_SCISSOR_BR, (64u << 16) | 64u);
    // Packs the primitive type, the index source from bit 6 and the vertex count from bit 16. An
    // auto-indexed triangle gives 4 | 0x80 | 0x30000 = 0x30084, and one with indices from memory
    // gives 0x30004.
    Write(graphics::VGT_DRAW_INITIATOR, kTriangleList | (source << 6) | (3u << 16));
  }
  // A copy packet resolving colour 0's kResolveWidth x kResolveHeight pixels
  // into 32bpp texels at kResolveDest: a resolve the cache can perform.
  void SetUpCopy(std::uint32_t pitch) {
    SetUpDraw(pitch, kEdramCopy);
    // Three corners as x, y pairs: (0, 0), (64, 0) and (0, 32). They are enough to fix the
    // rectangle, whose fourth corner follows from them.
    const float rectangle[6] = {0, 0, float(kResolveWidth), 0, 0, float(kResolveHeight)};
    std::uint8_t* vertices = backend_->runtime().memory().TranslatePhysical(kResolveVertices);
    for (int i = 0; i < 6; ++i) {
      StoreBigEndian(vertices + 4 * i, std::bit_cast<std::uint32_t>(rectangle[i]));
    }
    Write(graphics::PA_SU_VTX_CNTL, 1);
    // The address is dword aligned, which leaves the two low bits free for the constant's type:
    // 0x9000 | 3 = 0x9003. The next register has the length in dwords from bit 2, six for three x,
    // y pairs, and the byte order in its low bits, which has to agree with the big-endian stores
    // above.
    Write(graphics::SHADER_CONSTANT_FETCH_00_0, kResolveVertices | 3);
    Write(graphics::SHADER_CONSTANT_FETCH_00_0 + 1, (6 << 2) | 2);
    Write(graphics::RB_COPY_CONTROL, 0);
    Write(graphics::RB_COPY_DEST_BASE, kResolveDest);
    // Width in the low half and height in the upper: 64 | (32 << 16) = 0x200040.
    Write(graphics::RB_COPY_DEST_PITCH, kResolveWidth | (kResolveHeight << 16));
    Write(graphics::RB_COPY_DEST_INFO, 6u << 7);
  }
  // eA's stream constant: `count` 8888 elements at `base` when `valid`,
  // else values that describe no stream.
  void SetStream(bool valid, std::uint32_t base, std::uint32_t count) {
    // Each float constant takes four registers, so constant 5 starts 20 registers after
    // SHADER_CONSTANT_000_X.
    const std::uint32_t index = graphics::SHADER_CONSTANT_000_X + 4 * kStreamConstant;
    // The base is counted in dwords. A base of 0x4000 is byte address 0x10000, and 64 elements of
    // 4 bytes make the 256 bytes that the tests expect there. The flag bits above the base and the
    // count mark the constant as a stream; with all four registers 0 there is no stream to find.
    Write(index, valid ? 0x40000000 | base : 0);
    Write(index + 1, 0);
    Write(index + 2, valid ? 0x4B000000 | (6u << 8) : 0);
    Write(index + 3, valid ? 0x4B000000 | count : 0);
  }

  // Decodes what the open submission has recorded so far. Call it before EndSubmission, because
  // the next submission records from the start again.
  DecodedDeferredCommands Recorded() {
    return DecodeDeferredCommands(processor_->GetDeferredCommandList().stream());
  }
  static std::size_t CountOf(const DecodedDeferredCommands& decoded, Command command) {
    return std::size_t(
        std::count_if(decoded.commands.begin(), decoded.commands.end(),
                      [&](const DeferredCommand& c) { return c.id == std::uint32_t(command); }));
  }
  // Draws of the guest's pipelines, which are always set through their
  // handles; the render-target cache's own transfer and clear draws set
  // their pipelines directly.
  static std::size_t CountGuestDraws(const DecodedDeferredCommands& decoded, Command command) {
    std::size_t count = 0;
    // Starts false, so a draw ahead of the first pipeline is not counted. The latest pipeline
    // command decides: for indirect, draw, direct, draw, draw the result is 1.
    bool guest_pipeline = false;
    for (const DeferredCommand& c : decoded.commands) {
      if (c.id == std::uint32_t(Command::kSetPipelineStateIndirect)) guest_pipeline = true;
      if (c.id == std::uint32_t(Command::kSetPipelineState)) guest_pipeline = false;
      if (c.id == std::uint32_t(command) && guest_pipeline) ++count;
    }
    return count;
  }
  // Returns the first match, or null when there is none. The pointer refers into decoded, so the
  // caller has to keep that object in a named variable while using it.
  static const DeferredCommand* Find(const DecodedDeferredCommands& decoded, Command command) {
    for (const DeferredCommand& c : decoded.commands) {
      if (c.id == std::uint32_t(command)) return &c;
    }
    return nullptr;
  }
  bool Draw() {
    // The primitive type and count are passed as 0 and there is no index buffer; what is drawn
    // comes from the registers that SetUpDraw wrote.
    return processor_->IssueDraw(graphics::xenos::PrimitiveType(0), 0, nullptr, false);
  }

  std::unique_ptr<D3D12BackendFixture> backend_;
  D3D12BackendCommandProcessor* processor_ = nullptr;
  FakeD3D12Device* device_ = nullptr;
};

TEST_F(D3D12IssueDrawTest, DroppedResolvesLogEightLinesASecondAndCountTheRest) {
  NativeSceneScope scene("1");
  ScopedSetting forced("native_render_force_resolve_readback_max_length", "4096");
  constexpr const char* kDropped = "readback-window: resolve DROPPED with suppressed pass";
  Gpu([&] {
    SetUpDraw(1280, kEdramCopy);
    // An address with a leading zero in eight digits, so that the expected log text also checks
    // the padding. Nothing is written there, since each resolve in this test is dropped.
    Write(graphics::RB_COPY_DEST_BASE, 0x1ABC000);
    // The window is the process's: one drop far from any other opens a
    // window of this test's own.
    processor_->draw_host_uptime_millis = 1000000000;
    ASSERT_TRUE(Draw());
    // 100 seconds after the drop above, so the first draw of the loop opens a new window. The log
    // capture starts only now and does not see that earlier drop.
    const std::uint64_t start = 1000100000;
    LogCapture log;
    for (std::uint32_t i = 0; i < 12; ++i) {
      // Twelve drops 50 ms apart cover 0 to 550 ms, all within one second. Eight are logged and
      // the other four are only counted, with no summary until a later drop arrives in a new
      // window.
      processor_->draw_host_uptime_millis = start + i * 50;
      EXPECT_TRUE(Draw());
    }
    EXPECT_EQ(log.Count(spdlog::level::info, kDropped, "core"), 8);
    EXPECT_EQ(log.Count("(surface_pitch=1280 copy_dest=0x01ABC000)"), 8);
    EXPECT_EQ(log.Count("more dropped resolves"), 0);
    // Dropped resolves open no submission and record nothing.
    EXPECT_FALSE(processor_->is_submission_open());
    EXPECT_TRUE(processor_->GetDeferredCommandList().stream().empty());

    log.Clear();
    // Exactly 1000 ms after the window opened is already outside it. This drop first reports the
    // 12 - 8 = 4 that were held back, then logs itself, hence two lines in that order.
    processor_->draw_host_uptime_millis = start + 1000;
    EXPECT_TRUE(Draw());
    const std::vector<CapturedLine> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "readback-window: (+4 more dropped resolves)");
    EXPECT_EQ(lines[0].category, "core");
    EXPECT_NE(lines[1].message.find(kDropped), std::string::npos);
  });
}

TEST_F(D3D12IssueDrawTest, CopyPacketsGoToTheResolvePathUnlessSuppressed) {
  struct Case {
    const char* name;
    bool native_scene;
    std::uint32_t pitch;
    const char* forced_readback;
    bool resolved;  // reached the resolve path, which opens a submission
    int dropped_logged;
    // The readback window's line for a performed resolve, which is above
    // the forced length and stays on the GPU.
    int gpu_only_logged;
  };
  // Under mode 2 a pitch of 1280 is suppressed and 1024 is exempt. A forced length of 0 silences
  // the readback log for performed and dropped resolves alike, so those rows can only be told
  // apart by whether a submission was opened.
  const Case cases[] = {
      {"emulated scene", false, 1280, "4096", true, 0, 1},
      {"emulated scene, no forced readback", false, 1280, "0", true, 0, 0},
      {"native scene, exempt pitch", true, 1024, "4096", true, 0, 1},
      {"native scene, suppressed pitch", true, 1280, "4096", false, 1, 0},
      {"native scene, suppressed pitch, no forced readback", true, 1280, "0", false, 0, 0},
  };
  const std::string gpu_only = fmt::format(
      "readback-window: resolve dest=0x{:08X} len=0x{:X} (above window cap - GPU only)",
      kResolveDest, kResolveWidth * kResolveHeight * 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by pointer so that emulated rows create no scope at all; it ends with the row, before
    // the next one starts.
    std::unique_ptr<NativeSceneScope> scene;
    if (c.native_scene) scene = std::make_unique<NativeSceneScope>("2");
    ScopedSetting forced("native_render_force_resolve_readback_max_length", c.forced_readback);
    Gpu([&] {
      SetUpCopy(c.pitch);
      // A window of its own for every row.
      static std::uint64_t now = 2000000000;
      // The static clock moves on by 100 seconds for each row and starts well past the times used
      // by the test above, so no row inherits a used-up allowance or a pending count.
      now += 100000;
      processor_->draw_host_uptime_millis = now;
      LogCapture log;
      EXPECT_TRUE(Draw());
      EXPECT_EQ(processor_->is_submission_open(), c.resolved);
      EXPECT_EQ(log.Count("readback-window: resolve DROPPED"), c.dropped_logged);
      EXPECT_EQ(log.Count(gpu_only), c.gpu_only_logged);
      // The sum over the common prefix makes sure that no other kind of readback line was logged.
      EXPECT_EQ(log.Count("readback-window:"), c.dropped_logged + c.gpu_only_logged);
      if (processor_->is_submission_open()) {
        // The resolve recorded its copy shader's dispatch.
        EXPECT_GE(CountOf(Recorded(), Command::kDispatch), 1u);
        ASSERT_TRUE(processor_->EndSubmission(false));
      }
    });
  }
}

TEST_F(D3D12IssueDrawTest, NativeScenesSuppressDrawsByPitchAndDepthOnlyDrawsOnRequest) {
  struct Case {
    const char* name;
    bool native_scene;
    std::uint32_t pitch;
    std::uint32_t edram_mode;
    bool pixel_shader;
    const char* suppress_exempt_depth_only;
    bool drawn;
  };
  // The two suppressed rows at the exempt pitch reach depth only in different ways: one through
  // the EDRAM mode, the other by having no pixel shader while the mode still names colour. The
  // setting is "true" in the first and third rows as well, to show that it leaves emulated scenes
  // and colour draws alone.
  const Case cases[] = {
      {"emulated scene", false, 1280, kEdramColorDepth, true, "true", true},
      {"suppressed pitch", true, 1280, kEdramColorDepth, true, "false", false},
      {"exempt pitch, colour", true, 1024, kEdramColorDepth, true, "true", true},
      {"exempt pitch, depth only, suppressed", true, 1024, kEdramDepthOnly, false, "true", false},
      {"exempt pitch, no pixel shader, suppressed", true, 1024, kEdramColorDepth, false, "true",
       false},
      {"exempt pitch, depth only, kept", true, 1024, kEdramDepthOnly, false, "false", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<NativeSceneScope> scene;
    if (c.native_scene) scene = std::make_unique<NativeSceneScope>("2");
    ScopedSetting exempt("native_render_suppress_exempt_depth_only", c.suppress_exempt_depth_only);
    Gpu([&] {
      processor_->SetActiveShaders(PositionShader(), c.pixel_shader ? ColorShader() : nullptr);
      SetUpDraw(c.pitch, c.edram_mode);
      EXPECT_TRUE(Draw());
      // A suppressed draw does not even open a submission.
      EXPECT_EQ(processor_->is_submission_open(), c.drawn);
      if (processor_->is_submission_open()) {
        // Counts only draws with guest pipelines, because the render-target cache may record draws
        // of its own in the same submission.
        EXPECT_EQ(CountGuestDraws(Recorded(), Command::kDrawInstanced), 1u);
        ASSERT_TRUE(processor_->EndSubmission(false));
      }
      // The second pass opens the submission itself, so that for a suppressed draw there is a
      // recording to inspect and the absence of the draw is seen directly. It has to be closed
      // again below, or the next row would find a submission open and fail its first check.
      ASSERT_TRUE(processor_->BeginSubmission(true));
      EXPECT_TRUE(Draw());
      EXPECT_EQ(CountGuestDraws(Recorded(), Command::kDrawInstanced), c.drawn ? 1u : 0u);
      ASSERT_TRUE(processor_->EndSubmission(false));
    });
  }
}

TEST_F(D3D12IssueDrawTest, TheCensusReportsAnExecutedPitchOnce) {
  NativeSceneScope scene("2");
  Gpu([&] {
    processor_->SetActiveShaders(PositionShader(), ColorShader());
    // Pitches no other test draws at, exempt under mode 2.
    for (std::uint32_t pitch : {448u, 456u}) {
      SCOPED_TRACE(pitch);
      SetUpDraw(pitch, kEdramColorDepth);
      // The line is expected with the first draw at each pitch. The log is cleared after that, so
      // the later count of 0 covers the second and third draws alone.
      const std::string line =
          "suppression census: executing draws at surface_pitch=" + std::to_string(pitch);
      LogCapture log;
      EXPECT_TRUE(Draw());
      EXPECT_EQ(log.Count(spdlog::level::info, line, "gpu"), 1);
      log.Clear();
      EXPECT_TRUE(Draw());
      EXPECT_TRUE(Draw());
      EXPECT_EQ(log.Count("suppression census"), 0);
      EXPECT_EQ(CountOf(Recorded(), Command::kDrawInstanced), 3u);
      ASSERT_TRUE(processor_->EndSubmission(false));
    }
  });
}

TEST_F(D3D12IssueDrawTest, APipelineStillBeingMadeSkipsTheDrawWhenCompilingAsynchronously) {
  struct Case {
    const char* async;
    bool recorded;
  };
  for (const Case c : {Case{"true", false}, Case{"false", true}}) {
    SCOPED_TRACE(std::string("async ") + c.async);
    ScopedSetting async("async_shader_compilation", c.async);
    Gpu([&] {
      // The state of the pipeline record stays null, as while a creation
      // thread makes it. Each row's colour mask makes a pipeline of its own.
      device_->FailCall("CreateGraphicsPipelineState",
                        device_->uses("CreateGraphicsPipelineState") + 1, E_FAIL);
      processor_->SetActiveShaders(PositionShader(), ColorShader());
      SetUpDraw(64, kEdramColorDepth);
      Write(graphics::RB_COLOR_MASK, c.recorded ? 0x7 : 0xF);
      // Opened by hand because a skipped draw may leave no submission, while the checks below need
      // one to decode and to end.
      ASSERT_TRUE(processor_->BeginSubmission(true));
      const std::size_t pipelines_before = processor_->pipeline_cache()->pipeline_count();
      EXPECT_TRUE(Draw());
      // The record is added to the cache even though its creation failed, and the draw still
      // returns true in both rows.
      EXPECT_EQ(processor_->pipeline_cache()->pipeline_count(), pipelines_before + 1);
      const DecodedDeferredCommands recorded = Recorded();
      // All or nothing: a skipped draw must leave no state behind either. When compilation is
      // synchronous the draw is recorded despite the null state, since the command holds a handle
      // to the pipeline and not the pipeline itself.
      for (Command command : {Command::kSetPipelineStateIndirect, Command::kIASetPrimitiveTopology,
                              Command::kRSSetViewport, Command::kRSSetScissorRect,
                              Command::kSetGraphicsRootSignature, Command::kDrawInstanced}) {
        SCOPED_TRACE(std::uint32_t(command));
        EXPECT_EQ(CountOf(recorded, command), c.recorded ? 1u : 0u);
      }
      ASSERT_TRUE(processor_->EndSubmission(false));
    });
  }
}

TEST_F(D3D12IssueDrawTest, MemoryExportMarksItsRangesOrAllOfSharedMemory) {
  struct Case {
    const char* name;
    bool stream_known;
    std::uint32_t edram_mode;
  };
  // The last row has rasterization off and still has to draw, because the export is an effect in
  // its own right. Without an export the same mode records nothing, as
  // DrawsWithoutEffectRecordNothing checks.
  const Case cases[] = {
      {"known stream", true, kEdramColorDepth},
      {"unknown stream", false, kEdramColorDepth},
      {"unknown stream, no rasterization", false, 0},
  };
  ScopedSetting readback("d3d12_readback_memexport", "true");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gpu([&] {
      struct Written {
        std::uint32_t first;
        std::uint32_t last;
      };
      std::vector<Written> written;
      auto* shared_memory = processor_->shared_memory();
      // The callback captures nothing and gets the vector through its context pointer. It keeps
      // GPU writes only, so uploads of guest data do not count. The watch is removed before the
      // vector goes out of scope, as it would otherwise be left with a dangling pointer.
      auto watch = shared_memory->RegisterGlobalWatch(
          [](std::unique_lock<std::recursive_mutex>&, void* context, std::uint32_t first,
             std::uint32_t last, bool by_gpu) {
            if (by_gpu) static_cast<std::vector<Written>*>(context)->push_back({first, last});
          },
          &written);
      processor_->SetActiveShaders(ExportingShader(), nullptr);
      SetUpDraw(64, c.edram_mode);
      SetStream(c.stream_known, 0x4000, 64);
      EXPECT_TRUE(Draw());
      shared_memory->UnregisterGlobalWatch(watch);

      const DecodedDeferredCommands recorded = Recorded();
      EXPECT_EQ(CountOf(recorded, Command::kDrawInstanced), 1u);
      // Known ranges are then read back, copied out of the shared memory.
      EXPECT_EQ(shared_memory->buffer_state(), c.stream_known
                                                   ? D3D12_RESOURCE_STATE_COPY_SOURCE
                                                   : D3D12_RESOURCE_STATE_UNORDERED_ACCESS);
      ASSERT_EQ(written.size(), 1u);
      if (c.stream_known) {
        ASSERT_EQ(processor_->memexport_ranges().size(), 1u);
        // Whole pages of the 256 bytes at 0x10000.
        const std::uint32_t page = 1u << shared_memory->page_size_log2();
        EXPECT_EQ(written[0].first, 0x10000u);
        EXPECT_EQ(written[0].last, 0x10000u + page - 1);
      } else {
        EXPECT_TRUE(processor_->memexport_ranges().empty());
        EXPECT_EQ(written[0].first, 0u);
        // The last byte of 512 MiB: with no known range, the whole of shared memory has to be
        // marked as written.
        EXPECT_EQ(written[0].last, 0x1FFFFFFFu);
        // Nothing is read back: no copy out of shared memory.
        for (const DeferredCommand& command : recorded.commands) {
          if (command.id != std::uint32_t(Command::kCopyBufferRegion)) continue;
          // Offset 16 of the copy's arguments is the source resource; the destination is at 0, and
          // the offsets and the size fill the rest.
          EXPECT_NE(command.At<ID3D12Resource*>(16), shared_memory->GetBuffer());
        }
      }
      ASSERT_TRUE(processor_->EndSubmission(false));
    });
  }
}

TEST_F(D3D12IssueDrawTest, MemoryExportingDrawsReadTheirRangesBackWhenAsked) {
  // The stream of SetStream(true, 0x4000, 64): 256 bytes at 0x10000.
  constexpr std::uint32_t kExport = 0x10000, kExportLength = 256;
  struct Case {
    const char* name;
    bool exporting;
    const char* readback;
    const char* fast;
    bool read_back;
    std::size_t copies_out;  // of the range, out of the shared memory
  };
  const Case cases[] = {
      {"full path", true, "true", "false", true, 1},
      // Into the key's buffer for its next use, and, as the key has no
      // earlier buffer, synchronously.
      {"fast path, first use", true, "true", "true", true, 2},
      {"readback off", true, "false", "false", false, 0},
      {"no memory export", false, "true", "false", false, 0},
  };
  // Goes up by one for each row, 0x41 to 0x44, so bytes left in guest memory by an earlier
  // readback cannot pass for the current row's.
  std::uint8_t gpu_value = 0x40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++gpu_value;
    std::vector<std::uint8_t> guest_before, guest_after;
    std::size_t readback_copies = 0;
    Gpu([&] {
      processor_->SetActiveShaders(c.exporting ? ExportingShader() : PositionShader(), nullptr);
      SetUpDraw(64, kEdramColorDepth);
      SetStream(true, 0x4000, 64);
      {
        // A first draw makes the range resident, its upload run.
        ScopedSetting off("d3d12_readback_memexport", "false");
        ASSERT_TRUE(Draw());
        ASSERT_TRUE(processor_->EndSubmission(false));
      }
      ScopedSetting readback("d3d12_readback_memexport", c.readback);
      ScopedSetting fast("readback_memexport_fast", c.fast);
      const std::uint8_t* guest = backend_->runtime().memory().TranslatePhysical(kExport);
      guest_before.assign(guest, guest + kExportLength);
      // What the draw's export leaves in the shared memory (the fake runs
      // no shaders); the fake queue runs every copy its list holds, so the
      // first draw's upload is cleared first.
      auto* shared_buffer = static_cast<FakeD3D12Resource*>(processor_->shared_memory()->GetBuffer());
      // Must come after the first draw's submission has run, or its upload would overwrite these
      // bytes with the guest's.
      std::memset(shared_buffer->Touch() + kExport, gpu_value, kExportLength);
      auto& list = *static_cast<FakeD3D12CommandList*>(processor_->command_list());
      list.ClearCalls();
      ASSERT_TRUE(processor_->BeginSubmission(true));
      ASSERT_TRUE(Draw());
      // The synchronous readback submitted the draw and waited for it.
      EXPECT_EQ(processor_->is_submission_open(), !c.read_back);
      if (processor_->is_submission_open()) {
        ASSERT_TRUE(processor_->EndSubmission(false));
      }
      processor_->CheckSubmissionFence(processor_->GetCurrentSubmission());
      for (const FakeD3D12Call& call : list.calls()) {
        // The arguments follow the order of CopyBufferRegion: destination, its offset, source, its
        // offset, byte count. Adding the condition counts 1 for each copy of exactly this range.
        readback_copies += call.name == "CopyBufferRegion" &&
                           call.args[2] == std::uint64_t(std::uintptr_t(shared_buffer)) &&
                           call.args[3] == kExport && call.args[4] == kExportLength;
      }
      guest_after.assign(guest, guest + kExportLength);
    });
    EXPECT_EQ(readback_copies, c.copies_out);
    if (c.read_back) {
      EXPECT_EQ(guest_after, std::vector<std::uint8_t>(kExportLength, gpu_value));
    } else {
      EXPECT_EQ(guest_after, guest_before);
      // Shows that the unchanged bytes did not happen to equal the GPU's value, which would make
      // the check above meaningless.
      EXPECT_NE(guest_after, std::vector<std::uint8_t>(kExportLength, gpu_value));
    }
  }
  // Of the four rows only the one on the fast path leaves a keyed buffer behind.
  EXPECT_EQ(processor_->readback_memexport_buffers().size(), 1u);
}

TEST_F(D3D12IssueDrawTest, MemoryExportingIndexedDrawsReadAScratchCopyOfTheIndices) {
  constexpr std::uint32_t kIndices = 0x8000;
  for (bool exporting : {false, true}) {
    SCOPED_TRACE(exporting ? "exporting" : "not exporting");
    Gpu([&] {
      std::uint8_t* guest = backend_->runtime().memory().TranslatePhysical(kIndices);
      const std::uint16_t indices[3] = {0, 1, 2};
      std::memcpy(guest, indices, sizeof(indices));
      processor_->SetActiveShaders(exporting ? ExportingShader() : PositionShader(), nullptr);
      SetUpDraw(64, kEdramColorDepth, kDmaIndexSource);
      Write(graphics::VGT_DMA_BASE, kIndices);
      Write(graphics::VGT_DMA_SIZE, 3);
      // Written for both rows, so that the shader is the only difference between them.
      SetStream(true, 0x4000, 64);
      EXPECT_TRUE(Draw());

      const DecodedDeferredCommands recorded = Recorded();
      ID3D12Resource* shared_buffer = processor_->shared_memory()->GetBuffer();
      const DeferredCommand* copy = nullptr;
      for (const DeferredCommand& command : recorded.commands) {
        // Picks out the copy whose source is shared memory, so uploads into it are passed over.
        if (command.id == std::uint32_t(Command::kCopyBufferRegion) &&
            command.At<ID3D12Resource*>(16) == shared_buffer) {
          copy = &command;
        }
      }
      const DeferredCommand* view = Find(recorded, Command::kIASetIndexBuffer);
      ASSERT_NE(view, nullptr);
      const auto index_buffer = view->At<D3D12_INDEX_BUFFER_VIEW>(0);
      EXPECT_EQ(index_buffer.Format, DXGI_FORMAT_R16_UINT);
      EXPECT_EQ(index_buffer.SizeInBytes, 6u);
      EXPECT_EQ(CountOf(recorded, Command::kDrawIndexedInstanced), 1u);
      // An exporting draw needs shared memory in the unordered access state, which Direct3D 12
      // does not allow together with index buffer use. The six index bytes are therefore copied
      // from 0x8000 to the start of another buffer, and the view points there. Without an export
      // the view points straight into shared memory.
      if (exporting) {
        ASSERT_NE(copy, nullptr);
        auto* scratch = copy->At<ID3D12Resource*>(0);
        EXPECT_NE(scratch, shared_buffer);
        EXPECT_EQ(copy->At<std::uint64_t>(8), 0u);
        EXPECT_EQ(copy->At<std::uint64_t>(24), kIndices);
        EXPECT_EQ(copy->At<std::uint64_t>(32), 6u);
        EXPECT_EQ(index_buffer.BufferLocation, scratch->GetGPUVirtualAddress());
        // The scratch buffer is lent out again, now as an index buffer.
        EXPECT_EQ(processor_->RequestScratchGPUBuffer(6, D3D12_RESOURCE_STATE_INDEX_BUFFER),
                  scratch);
        // The buffer was already in the index buffer state, so asking for it in that state and
        // returning it in the same one leaves no barrier pending.
        processor_->ReleaseScratchGPUBuffer(scratch, D3D12_RESOURCE_STATE_INDEX_BUFFER);
        EXPECT_EQ(processor_->pending_barrier_count(), 0u);
      } else {
        EXPECT_EQ(copy, nullptr);
        EXPECT_EQ(index_buffer.BufferLocation,
                  processor_->shared_memory()->GetGpuAddress() + kIndices);
      }
      ASSERT_TRUE(processor_->EndSubmission(false));
    });
  }
}

TEST_F(D3D12IssueDrawTest, ARepeatedDrawRecordsOnlyTheDraw) {
  Gpu([&] {
    processor_->SetActiveShaders(PositionShader(), ColorShader());
    SetUpDraw(64, kEdramColorDepth);
    ASSERT_TRUE(Draw());
    const std::size_t first_length = Recorded().commands.size();
    ASSERT_TRUE(Draw());
    const DecodedDeferredCommands recorded = Recorded();
    // One more command in total, and that command is the draw, so none of the pipeline, topology,
    // viewport or other state was recorded twice.
    ASSERT_EQ(recorded.commands.size(), first_length + 1);
    EXPECT_EQ(recorded.commands.back().id, std::uint32_t(Command::kDrawInstanced));
    // A new submission records the state again.
    ASSERT_TRUE(processor_->EndSubmission(false));
    ASSERT_TRUE(Draw());
    const DecodedDeferredCommands again = Recorded();
    EXPECT_EQ(CountOf(again, Command::kSetPipelineStateIndirect), 1u);
    EXPECT_EQ(CountOf(again, Command::kIASetPrimitiveTopology), 1u);
    EXPECT_EQ(CountOf(again, Command::kRSSetViewport), 1u);
    ASSERT_TRUE(processor_->EndSubmission(false));
  });
}

TEST_F(D3D12IssueDrawTest, DrawsWithoutEffectRecordNothing) {
  struct Case {
    const char* name;
    bool vertex_shader;
    std::uint32_t pitch;
    std::uint32_t edram_mode;
    bool ok;
  };
  // Only the missing vertex shader is a failure. The other two draws succeed with nothing to do,
  // and none of the three may open a submission, so there is none to end.
  const Case cases[] = {
      {"no vertex shader", false, 64, kEdramColorDepth, false},
      {"no surface pitch", true, 0, kEdramColorDepth, true},
      {"no rasterization", true, 64, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gpu([&] {
      processor_->SetActiveShaders(c.vertex_shader ? PositionShader() : nullptr, ColorShader());
      SetUpDraw(c.pitch, c.edram_mode);
      EXPECT_EQ(Draw(), c.ok);
      EXPECT_FALSE(processor_->is_submission_open());
    });
  }
}

// Two identical draws: the second takes the repeated path only when the
// first was an ordinary one; memory export, suppression in play, the
// interlock path's per-draw EDRAM marking and an extent estimate that ran
// the vertex shader on the CPU all keep every draw on the full path.
TEST_F(D3D12IssueDrawTest, OnlyOrdinaryDrawsTakeTheRepeatedPath) {
  struct Case {
    const char* name;
    bool exporting = false;
    bool native_scene = false;
    bool interlock = false;
    bool unclipped = false;
    // Has no default, unlike the flags. The rows name their fields in the order of declaration, as
    // designated initializers require.
    std::uint64_t repeated;
  };
  const Case cases[] = {
      {.name = "an ordinary draw", .repeated = 1},
      {.name = "memory export", .exporting = true, .repeated = 0},
      {.name = "a native scene at a kept pitch", .native_scene = true, .repeated = 0},
      {.name = "an extent estimate from the vertex shader", .unclipped = true, .repeated = 0},
      // Last: the backend made for it stays.
      {.name = "the interlock path", .interlock = true, .repeated = 0},
  };
  // Both settings stay on for the whole table, yet only the row that turns clipping off and widens
  // the scissors gets its extent from the vertex shader.
  ScopedSetting on_cpu("execute_unclipped_draw_vs_on_cpu", "true");
  ScopedSetting with_scissor("execute_unclipped_draw_vs_on_cpu_with_scissor", "false");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.interlock) {
      // The old backend is destroyed before its replacement is made. The path setting lasts only
      // for this block, which is enough because the render-target cache has chosen its path by the
      // time the block ends, as the assertion checks.
      processor_ = nullptr;
      backend_.reset();
      ScopedSetting path("render_target_path_d3d12", "rov");
      FakeD3D12DeviceCaps caps;
      caps.rasterizer_ordered_views = true;
      FakeD3D12Provider fake = CreateFakeD3D12Provider(caps);
      backend_ = std::make_unique<D3D12BackendFixture>(std::move(fake.provider));
      ASSERT_TRUE(backend_->ok());
      processor_ = &backend_->processor();
      ASSERT_EQ(processor_->render_target_cache()->GetPath(),
                graphics::RenderTargetCache::Path::kPixelShaderInterlock);
    }
    std::unique_ptr<NativeSceneScope> scene;
    if (c.native_scene) scene = std::make_unique<NativeSceneScope>("2");
    Gpu([&] {
      // The counter is cumulative, so each row compares against its own starting value.
      const std::uint64_t before = processor_->repeated_draw_count();
      processor_->SetActiveShaders(c.exporting ? ExportingShader() : PositionShader(),
                                   c.exporting ? nullptr : ColorShader());
      SetUpDraw(c.native_scene ? 1024 : 64, kEdramColorDepth);
      if (c.exporting) SetStream(true, 0x4000, 64);
      if (c.unclipped) {
        Write(graphics::PA_CL_CLIP_CNTL, 1u << 16);
        // Moves both scissors out to 8192 x 8192, so they no longer limit the extent to 64 rows.
        Write(graphics::PA_SC_WINDOW_SCISSOR_BR, (8192u << 16) | 8192u);
        Write(graphics::PA_SC_SCREEN_SCISSOR_BR, (8192u << 16) | 8192u);
      }
      ASSERT_TRUE(Draw());
      ASSERT_TRUE(Draw());
      EXPECT_EQ(processor_->repeated_draw_count() - before, c.repeated) << c.name;
      // Either path records both draws.
      EXPECT_EQ(CountGuestDraws(Recorded(), Command::kDrawInstanced), 2u);
      if (c.exporting) {
        EXPECT_EQ(processor_->memexport_ranges().size(), 1u);
      }
      ASSERT_TRUE(processor_->EndSubmission(false));
      // SetUpDraw rewrites the scissors but not this register, so without the reset the following
      // rows would also draw unclipped.
      Write(graphics::PA_CL_CLIP_CNTL, 0);
    });
  }
}

}  // namespace
}  // namespace qel::test
