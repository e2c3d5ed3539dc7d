// The photo editor's post-effect chain on the recording device: what its
// setup makes and how each failure ends it, the blocks it stages and where
// they sit in the ring, the sizes of its passes, its art fallback and when
// it records nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/frame/photo_fx.h"
#include "renderer/renderer_state.h"

namespace sorvane::native_scene::test {
namespace {

using qel::test::NrhiCommand;
using qel::test::NrhiObject;

// Accepts whatever context it gets and touches no device, so a pipeline step replaced by it
// succeeds without making anything.
bool AlwaysTrue(const NativeGuestOutputRenderContext&) { return true; }

// Seven grouped steps and six single ones, each a stub. The table is handed over by address, so it
// has to outlive the tests that install it, which is why it sits at namespace scope.
const PipelineSteps kNoSteps = {
    {AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue},
    AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue, AlwaysTrue};

// A scene whose captured rows tell their pass, row and lane apart.
FrameScene LiveScene() {
  // Values are unique per pass, row and lane, so a memcmp against one pass's rows fails if a block
  // was staged from another pass or shifted by a row.
  FrameScene scene;
  scene.photo_fx_live = true;
  for (int pass = 0; pass < kPhotoFxPassCount; ++pass) {
    for (int row = 0; row < 32; ++row) {
      for (int lane = 0; lane < 4; ++lane) {
        // Pass 2, row 3, lane 1 gives 2031.5. The largest row and lane add 313.5, below the 1000
        // between passes, so ranges never overlap. The half keeps even the first value off zero,
        // which lets a test tell staged rows from an empty block.
        scene.photo_fx_ps[pass][row][lane] = pass * 1000.0f + row * 10.0f + lane + 0.5f;
      }
    }
    for (int row = 0; row < 8; ++row) {
      for (int lane = 0; lane < 4; ++lane) {
        // Negative, so a vertex row cannot pass for a pixel row: pass 1, row 2, lane 3 gives
        // -123.25. The smallest magnitude is 0.25, well above the 0.002 and 0.004 limits under
        // which staging clears an offset, so these rows are staged unchanged.
        scene.photo_fx_vs[pass][row][lane] = -(pass * 100.0f + row * 10.0f + lane + 0.25f);
      }
    }
  }
  return scene;
}

// The offset is in bytes, not floats. Copying the four bytes avoids reading a byte buffer through
// a float pointer, which the language does not allow.
float FloatAt(const std::uint8_t* block, std::uint32_t offset) {
  float value;
  std::memcpy(&value, block + offset, 4);
  return value;
}

class PhotoFxTest : public NativeFrameTest {
 protected:
  // The base fixture goes first, then the renderer's stores are emptied, because they are global
  // and would otherwise carry a ready or failed chain over from an earlier test.
  void SetUp() override {
    NativeFrameTest::SetUp();
    ResetRendererStores();
  }
  // The reverse of SetUp: the stores hold pointers to objects made by the fixture's device, so
  // they are emptied before the base fixture is taken down.
  void TearDown() override {
    ResetRendererStores();
    NativeFrameTest::TearDown();
  }

  // What a frame of the chain needs around it: the output view, a scene
  // depth target and the white fallback.
  void PrepareFrame(const NativeGuestOutputRenderContext& context) {
    // The stub steps must be in place before EnsurePipeline runs, so that it calls them instead of
    // the real setup steps.
    SetPipelineStepsForTesting(&kNoSteps);
    // A failed ASSERT returns from this helper only; the calling test carries on with its next
    // line, so later failures may stem from here.
    ASSERT_TRUE(EnsurePipeline(context));
    nrhi::TextureDesc depth;
    depth.width = context.output_width;
    depth.height = context.output_height;
    depth.format = nrhi::Format::D32_FLOAT;
    // Put straight into the renderer's state, because the stub steps make no targets. It has the
    // output's size, and ExpectRestoredAfterChain later expects it to start and end in depth
    // write.
    GpuState().output_targets.depth = device_.CreateTexture(depth);
    nrhi::TextureDesc white;
    GpuState().white_texture.texture = device_.CreateTexture(white);
    GpuState().white_texture.view =
        device_.CreateTextureView(GpuState().white_texture.texture, nrhi::TextureViewDesc{});
    GpuState().white_texture.valid = 1;
    GpuState().white_texture_ready = true;
    // Taken before ClearRecords empties the list of descriptions; after that line the count could
    // no longer be recovered.
    prepared_textures_ = device_.texture_descs().size();
    device_.ClearRecords();
    device_.cmd().Clear();
  }

  // The frame struct borrows the context and scene by pointer, so both must live until the chain
  // returns. The frame number picks the ring blocks; callers pass it explicitly to know the
  // offsets in advance.
  void RunFrame(const NativeGuestOutputRenderContext& context, const FrameScene& scene,
                std::uint64_t native_frame, bool vr = false) {
    PhotoFxFrame frame;
    frame.context = &context;
    frame.scene = &scene;
    frame.native_frame = native_frame;
    frame.vr = vr;
    RunPhotoFxChain(frame);
  }

  // The draws of the recorded frame: render target, viewport size, the
  // block offset and the eight views, in order.
  struct DrawRecord {
    const void* target = nullptr;
    float width = 0;
    float height = 0;
    std::uint64_t block = 0;
    std::vector<const void*> views;
  };
  // Replays the command list, keeping the bound state in one record that is copied at each draw.
  // The record is not reset between draws, so a pass that binds nothing shows up with the state of
  // the pass before it, just as it would on a device.
  std::vector<DrawRecord> Draws() {
    std::vector<DrawRecord> draws;
    DrawRecord current;
    for (const NrhiCommand& command : device_.cmd().commands()) {
      if (command.op == "SetRenderTargets") current.target = command.objects[0];
      if (command.op == "SetViewport" && command.args.size() >= 4) {
        // Viewport fields are recorded as their float bits.
        current.width = std::bit_cast<float>(static_cast<std::uint32_t>(command.args[2]));
        current.height = std::bit_cast<float>(static_cast<std::uint32_t>(command.args[3]));
      }
      // Parameter 0 is the constant buffer of the chain's binding layout; the second argument is
      // the block's byte offset into the ring, so block 50 reads as 204800.
      if (command.op == "SetConstantBuffer" && command.args[0] == 0) {
        current.block = command.args[1];
      }
      if (command.op == "SetTextureViews") current.views = command.objects;
      if (command.op == "Draw") draws.push_back(current);
    }
    return draws;
  }

  // Walks the frame's transitions: each one leaves the state the texture is
  // in, and every texture ends where it started (the lookup table in
  // shader read once uploaded). Then the scene's layout and the output are
  // bound again.
  void ExpectRestoredAfterChain(nrhi::Texture* output) {
    // Reads the commands recorded since the last Clear, so it needs a list that begins with every
    // listed texture in its starting state, as it is at the beginning of a frame.
    const PhotoFxResources& photo = PhotoFxState();
    using S = nrhi::ResourceState;
    // The lookup table is left out because it does not return to its first state: it goes from
    // copy target to shader read and stays there.
    std::vector<std::pair<const void*, S>> start;
    for (nrhi::Texture* texture : photo.full) start.push_back({texture, S::kRenderTarget});
    for (nrhi::Texture* texture : photo.fixed) start.push_back({texture, S::kRenderTarget});
    start.push_back({GpuState().output_targets.depth, S::kDepthWrite});
    start.push_back({output, S::kRenderTarget});
    std::vector<std::pair<const void*, S>> now = start;
    for (const NrhiCommand& command : device_.cmd().Of("TransitionTexture")) {
      if (command.objects[0] == photo.lut) {
        EXPECT_EQ(command.args[0], static_cast<std::uint64_t>(S::kCopyDest));
        continue;
      }
      // A transition of a texture outside the list ends the walk through the ASSERT below, so a
      // texture the chain newly starts to move has to be added to the start states.
      auto it = std::find_if(now.begin(), now.end(),
                             [&](const auto& entry) { return entry.first == command.objects[0]; });
      ASSERT_NE(it, now.end());
      EXPECT_EQ(command.args[0], static_cast<std::uint64_t>(it->second)) << it->first;
      // The state after this barrier becomes what the next one must name as its old state. A
      // skipped or doubled barrier therefore shows at the first later mismatch, not just at the
      // end.
      it->second = static_cast<S>(command.args[1]);
    }
    // The index follows the order of the pushes above: 0 to 2 are the full-size targets, 3 to 5
    // the fixed ones, 6 the scene depth and 7 the output.
    for (std::size_t i = 0; i < now.size(); ++i) {
      EXPECT_EQ(now[i].second, start[i].second) << "texture " << i;
    }
    const auto layouts = device_.cmd().Of("SetBindingLayout");
    ASSERT_FALSE(layouts.empty());
    EXPECT_EQ(layouts.back().objects[0], GpuState().scene_layout);
    const auto targets = device_.cmd().Of("SetRenderTargets");
    ASSERT_FALSE(targets.empty());
    // Only the last binding counts, because the drawing that follows the chain inherits it.
    EXPECT_EQ(targets.back().objects[0], output);
  }

  // Textures made, the ones before the last ClearRecords included.
  std::size_t TexturesMade() const { return prepared_textures_ + device_.texture_descs().size(); }

  // gtest builds a new fixture for each test, so the exact counts of log lines below start from
  // nothing every time.
  qel::test::LogCapture log_;
  // Covers just the ClearRecords call in PrepareFrame. A test that clears the records again
  // afterwards and then asks TexturesMade would lose the textures made in between.
  std::size_t prepared_textures_ = 0;
};

TEST_F(PhotoFxTest, SetupBuildsTheLayoutPipelinesAndFixedResourcesOnce) {
  // Set directly rather than through the setting, since no scene pipeline is built here. More than
  // one sample is what makes the depth pack's shaders get their define.
  GpuState().msaa_samples = 4;
  ASSERT_TRUE(EnsurePhotoFxPipeline(Context()));
  EXPECT_EQ(log_.Count(spdlog::level::info,
                       "native-scene: photo postfx pipeline ready (9 passes, msaa=4)", "core"),
            1);
  ASSERT_EQ(device_.layout_descs().size(), 1u);
  // b0 for all stages, t0-t7 for the pixel stage; linear clamp, point
  // clamp and linear wrap samplers.
  const nrhi::BindingLayoutDesc& got = device_.layout_descs()[0];
  ASSERT_EQ(got.param_count, 2u);
  EXPECT_EQ(got.params[0].kind, nrhi::BindingParamDesc::kKindConstantBuffer);
  EXPECT_EQ(got.params[0].shader_register, 0u);
  EXPECT_EQ(got.params[0].visibility, nrhi::BindingParamDesc::kVisibilityAll);
  EXPECT_EQ(got.params[1].kind, nrhi::BindingParamDesc::kKindTextureTable);
  EXPECT_EQ(got.params[1].shader_register, 0u);
  EXPECT_EQ(got.params[1].count, 8u);
  EXPECT_EQ(got.params[1].visibility, nrhi::BindingParamDesc::kVisibilityPixel);
  ASSERT_EQ(got.sampler_count, 3u);
  const std::uint32_t samplers[3][2] = {
      {nrhi::StaticSamplerDesc::kFilterLinear, nrhi::StaticSamplerDesc::kAddressClamp},
      {nrhi::StaticSamplerDesc::kFilterPoint, nrhi::StaticSamplerDesc::kAddressClamp},
      {nrhi::StaticSamplerDesc::kFilterLinear, nrhi::StaticSamplerDesc::kAddressWrap}};
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got.samplers[i].shader_register, i);
    EXPECT_EQ(got.samplers[i].filter, samplers[i][0]);
    EXPECT_EQ(got.samplers[i].address_mode, samplers[i][1]);
    EXPECT_EQ(got.samplers[i].max_anisotropy, 1u);
  }

  ASSERT_EQ(device_.pipeline_descs().size(), 9u);
  const char* const pixels[9] = {"ps_depthpack", "ps_visualfx", "ps_dof_down",
                                 "ps_dof_mb",    "ps_dof",      "ps_uber",
                                 "ps_fisheye",   "ps_blit",     "ps_pfx_debug"};
  // Two shaders for each of the nine pipelines, vertex before pixel: pipeline i owns shaders 2i
  // and 2i + 1, so the fisheye at index 6 has its pixel shader at 13.
  ASSERT_EQ(device_.shader_descs().size(), 18u);
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(pixels[i]);
    const auto& pso = device_.pipeline_descs()[i];
    // These two passes draw straight into the output and must match its format. The others draw
    // into the chain's own RGBA8 targets, whatever the output is.
    const bool output_format = i == kPfxFisheye || i == kPfxDebug;
    EXPECT_EQ(pso.color_format,
              output_format ? nrhi::Format::RGB10A2_UNORM : nrhi::Format::RGBA8_UNORM);
    EXPECT_EQ(pso.depth_format, nrhi::Format::NONE);
    // One sample even though the scene has four: the sample count matters to the chain only where
    // the depth pack reads the scene depth, not for the targets it draws into.
    EXPECT_EQ(pso.sample_count, 1u);
    EXPECT_FALSE(pso.blend_enable);
    EXPECT_EQ(pso.input_element_count, 0u);
    const auto& pixel = device_.shader_descs()[2 * i + 1];
    EXPECT_EQ(pixel.entry_point, pixels[i]);
    EXPECT_EQ(pixel.name, "photo_fx.hlsl");
    EXPECT_NE(pixel.spirv_code, nullptr);
    EXPECT_EQ(device_.shader_descs()[2 * i].defines, i == 0 ? "PFX_MSAA=1" : "");
    EXPECT_EQ(pixel.defines, i == 0 ? "PFX_MSAA=1" : "");
  }
  // As many as were compiled: once the pipelines exist the shader objects are no longer kept.
  EXPECT_EQ(device_.CallCount("DestroyShader"), 18u);

  ASSERT_EQ(device_.texture_descs().size(), 4u);
  // Two targets of 576 x 320, one of half that size each way, and the 32-cubed lookup table. The
  // full-size targets are missing here because they are made when a frame runs, at that frame's
  // output size.
  const std::uint32_t sizes[4][3] = {{576, 320, 1}, {576, 320, 1}, {288, 160, 1}, {32, 32, 32}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(device_.texture_descs()[i].width, sizes[i][0]);
    EXPECT_EQ(device_.texture_descs()[i].height, sizes[i][1]);
    EXPECT_EQ(device_.texture_descs()[i].depth, sizes[i][2]);
  }
  EXPECT_EQ(device_.texture_descs()[3].kind, nrhi::TextureDesc::kKind3D);
  ASSERT_EQ(device_.buffer_descs().size(), 2u);
  // The lookup table's upload: 32 slices of 32 rows, 256 bytes a row, make 262144 bytes.
  EXPECT_EQ(device_.buffer_descs()[0].size, 0x40000u);
  EXPECT_EQ(device_.buffer_descs()[1].size, 0x50000u);  // 80 blocks
  EXPECT_EQ(device_.view_descs().back().desc.kind, nrhi::TextureViewDesc::kKind3D);

  // Comparing the number of device calls shows that a second setup with nothing changed does not
  // reach the device at all.
  const std::size_t calls = device_.calls().size();
  EXPECT_TRUE(EnsurePhotoFxPipeline(Context()));
  EXPECT_EQ(device_.calls().size(), calls);

  // An output of another format: the pipelines again, nothing else.
  NativeGuestOutputRenderContext rgba8 = Context();
  // Only the format differs from the first output, so whatever is rebuilt below is rebuilt for the
  // format alone.
  rgba8.output = device_.MakeOutputTexture(1280, 720, nrhi::Format::RGBA8_UNORM);
  device_.ClearRecords();
  ASSERT_TRUE(EnsurePhotoFxPipeline(rgba8));
  EXPECT_EQ(device_.CallCount("DestroyPipeline"), 9u);
  ASSERT_EQ(device_.pipeline_descs().size(), 9u);
  EXPECT_EQ(device_.pipeline_descs()[kPfxFisheye].color_format, nrhi::Format::RGBA8_UNORM);
  EXPECT_EQ(device_.pipeline_descs()[kPfxDebug].color_format, nrhi::Format::RGBA8_UNORM);
  // The counts are added up, and since none can be negative, a sum of zero means that none of the
  // four kinds was created.
  EXPECT_EQ(device_.CallCount("CreateTexture") + device_.CallCount("CreateBuffer") +
                device_.CallCount("CreateTextureView") + device_.CallCount("CreateBindingLayout"),
            0u);
}

TEST_F(PhotoFxTest, EachSetupFailureLogsItsReasonOnceAndIsNeverRetried) {
  struct Row {
    NrhiObject kind;
    // Counts creations of that kind from zero. Shader 3 is the pixel shader of the second pipeline
    // (2 * 1 + 1), shader 16 the vertex shader of the ninth (2 * 8); in both cases the log names
    // the pipeline by its pixel entry point.
    std::uint32_t index;
    const char* line;
  } rows[] = {
      {NrhiObject::kBindingLayout, 0, "photo postfx pipeline setup failed (root signature)"},
      {NrhiObject::kShader, 3, "photo postfx shader compile failed (ps_visualfx)"},
      {NrhiObject::kShader, 16, "photo postfx shader compile failed (ps_pfx_debug)"},
      {NrhiObject::kPipeline, 5, "photo postfx pipeline setup failed (ps_uber)"},
      {NrhiObject::kTexture, 2, "photo postfx pipeline setup failed (intermediate target)"},
      {NrhiObject::kTexture, 3, "photo postfx pipeline setup failed (LUT)"},
      {NrhiObject::kBuffer, 0, "photo postfx pipeline setup failed (LUT upload)"},
      {NrhiObject::kBuffer, 1, "photo postfx pipeline setup failed (constant ring)"},
      {NrhiObject::kTextureView, 3, "photo postfx pipeline setup failed (fixed-target views)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    qel::test::RecordingNrhiDevice device;
    // Device and command list are swapped for the row's own, so the failure index counts from a
    // device that has made nothing yet.
    NativeGuestOutputRenderContext context = Context();
    context.device = &device;
    context.cmd = &device.cmd();
    // Clears the failure remembered from the row before; without it setup would return false at
    // once and never reach the creation that is meant to fail.
    ResetRendererStores();
    log_.Clear();
    device.FailCreation(row.kind, row.index);
    EXPECT_FALSE(EnsurePhotoFxPipeline(context));
    EXPECT_EQ(log_.Count(spdlog::level::err, row.line, "core"), 1);
    // Counted at any level, so neither a second error nor a ready line may go with the one reason.
    EXPECT_EQ(log_.Count("photo postfx"), 1);
    // A broken photo chain stays its own affair and does not mark the scene renderer as failed.
    EXPECT_FALSE(HasSceneFailure());
    EXPECT_FALSE(PhotoFxChainState().ready);
    // The second attempt must return false without a device call and without another log line,
    // which is how a failure that is remembered differs from one that is tried again every frame.
    const std::size_t calls = device.calls().size();
    EXPECT_FALSE(EnsurePhotoFxPipeline(context));
    EXPECT_EQ(device.calls().size(), calls);
    EXPECT_EQ(log_.Count("photo postfx"), 1);
    // Whatever was made before the failure goes with the device.
    DestroyPhotoFxResources(device);
  }
}

TEST_F(PhotoFxTest, SampleCountChangeRebuildsOnlyThePipelines) {
  SetPipelineStepsForTesting(&kNoSteps);
  const NativeGuestOutputRenderContext context = Context();
  // Goes up and back down again, so the define has to appear at four samples and disappear at one.
  struct Row {
    const char* msaa;
    std::uint32_t samples;
  } rows[] = {{"1", 1}, {"4", 4}, {"1", 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.msaa);
    qel::test::ScopedSetting msaa("sorvane_native_render_scene_msaa", row.msaa);
    nrhi::Pipeline* before[9];
    // Copied before EnsurePipeline runs, because a changed sample count destroys these pipelines
    // there and the stored pointers would be gone.
    std::memcpy(before, PhotoFxChainState().pipelines, sizeof(before));
    // The stores were emptied in SetUp, so the first row finds no pipelines and does the full
    // setup; the later rows find the ones of the row before.
    const bool first = before[0] == nullptr;
    device_.ClearRecords();
    ASSERT_TRUE(EnsurePipeline(context));
    ASSERT_EQ(GpuState().msaa_samples, row.samples);
    if (!first) {
      // The scene's own setup has already dropped the chain's pipelines at this point. They come
      // back only with the EnsurePhotoFxPipeline call below.
      EXPECT_FALSE(PhotoFxChainState().ready);
      for (nrhi::Pipeline* pipeline : before) {
        EXPECT_NE(std::find(device_.destroyed().begin(), device_.destroyed().end(), pipeline),
                  device_.destroyed().end());
      }
    }
    device_.ClearRecords();
    ASSERT_TRUE(EnsurePhotoFxPipeline(context));
    // All nine pairs are compiled again, although only the depth pack's define depends on the
    // sample count.
    ASSERT_EQ(device_.shader_descs().size(), 18u);
    const std::string defines = row.samples > 1 ? "PFX_MSAA=1" : "";
    EXPECT_EQ(device_.shader_descs()[0].defines, defines);
    EXPECT_EQ(device_.shader_descs()[1].defines, defines);
    EXPECT_EQ(device_.pipeline_descs().size(), 9u);
    EXPECT_EQ(device_.CallCount("CreateTexture"), first ? 4u : 0u);
    EXPECT_EQ(device_.CallCount("CreateBuffer"), first ? 2u : 0u);
    EXPECT_EQ(device_.CallCount("CreateTextureView"), first ? 4u : 0u);
    EXPECT_TRUE(log_.Contains("photo postfx pipeline ready (9 passes, msaa=" +
                              std::to_string(row.samples) + ")"));
  }
}

TEST_F(PhotoFxTest, LookupTableHoldsTheIdentityGradeWithReversedRows) {
  // Filled with a marker instead of zeros, so the check on the unused bytes proves that the fill
  // writes them.
  std::vector<std::uint8_t> bytes(kPhotoLutBytes, 0xAB);
  FillPhotoFxLut(bytes.data());
  auto texel = [&](int x, int y, int z) {
    // A slice is 32 rows of 256 bytes, 8192 in all. A row holds 32 texels of four bytes, 128
    // bytes, and the rest is padding up to the 256-byte row alignment that D3D12 copies need.
    const std::uint8_t* at = &bytes[z * 8192 + y * 256 + x * 4];
    return std::vector<int>{at[0], at[1], at[2], at[3]};
  };
  // Green follows x, blue follows z, and red follows y upside down, so the first texel is pure
  // red. For x 16, y 8, z 4: green is 16/31 of 255, or 132, red 23/31, or 189, and blue 4/31, or
  // 33.
  EXPECT_EQ(texel(0, 0, 0), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(texel(31, 31, 31), (std::vector<int>{0, 255, 255, 255}));
  // Mid-range texels: (i + 0.5) / 32 - 1/64 over 0.96875, rounded.
  EXPECT_EQ(texel(16, 8, 4), (std::vector<int>{189, 132, 33, 255}));
  // The unused half of each row stays clear.
  EXPECT_EQ(bytes[128], 0);
}

TEST_F(PhotoFxTest, BlocksCarryPassRowsVertexRowsLiteralsAndTheOutputSize) {
  const FrameScene scene = LiveScene();
  struct Row {
    int pass;
    // Named by its place in the block: rows are 16 bytes, so row 253 begins at 4048, and the last
    // lane of row 255 is at 255 * 16 + 12 = 4092.
    float literal_253_x;
    float literal_255_w;
  } rows[] = {{0, -0.2f, 1.0f}, {1, 0.0f, 0.001f}, {4, 2.0f, 0.0f}, {5, 0.0f, 1.77777779f}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.pass);
    std::vector<std::uint8_t> block(kPhotoBlockSize, 0);
    // The last argument is distinct from both sizes so that it can be found again, in the first
    // lane of row 249, byte 3984.
    StagePhotoFxBlock(block.data(), &scene, row.pass, 2560.0f, 1440.0f, 2.0f);
    // 32 pixel rows of 16 bytes fill the first 512 bytes; the eight vertex rows start at row 240,
    // byte 3840, and end at 3968, where the output size begins.
    EXPECT_EQ(std::memcmp(block.data(), scene.photo_fx_ps[row.pass], 512), 0);
    EXPECT_EQ(std::memcmp(block.data() + 3840, scene.photo_fx_vs[row.pass], 128), 0);
    EXPECT_EQ(FloatAt(block.data(), 3968), 2560.0f);
    EXPECT_EQ(FloatAt(block.data(), 3972), 1440.0f);
    EXPECT_EQ(FloatAt(block.data(), 3984), 2.0f);
    for (std::uint32_t offset = 4000; offset < 4048; offset += 4) {
      EXPECT_EQ(FloatAt(block.data(), offset), 0.0f) << offset;
    }
    EXPECT_EQ(FloatAt(block.data(), 4048), row.literal_253_x);
    EXPECT_EQ(FloatAt(block.data(), 4092), row.literal_255_w);
    // Nothing between the pixel rows and the vertex rows.
    for (std::uint32_t offset = 512; offset < 3840; offset += 4) {
      // An ASSERT, because one wrong write could otherwise report up to 832 floats. The block was
      // zeroed beforehand, so a nonzero value here was put there by staging.
      ASSERT_EQ(FloatAt(block.data(), offset), 0.0f) << offset;
    }
  }

  // Tiny offsets: row 243 (row 242 for the fisheye) below 0.002 and 0.004.
  struct Tiny {
    // Both lanes must be under their limits for the pair to be cleared: 0.0021 in x or 0.0041 in y
    // is enough to keep it. The signs do not matter, and the last case shows that pass 5 leaves
    // row 243 alone.
    int pass;
    int row;
    float x;
    float y;
    bool cleared;
  } tinies[] = {{0, 3, 0.0019f, -0.0039f, true},
                {0, 3, 0.0021f, 0.0f, false},
                {2, 3, 0.0f, 0.0041f, false},
                {5, 2, -0.001f, 0.003f, true},
                {5, 3, 0.001f, 0.001f, false}};
  for (const Tiny& tiny : tinies) {
    SCOPED_TRACE(testing::Message() << tiny.pass << " row " << tiny.row << " " << tiny.x);
    FrameScene small = scene;
    small.photo_fx_vs[tiny.pass][tiny.row][0] = tiny.x;
    small.photo_fx_vs[tiny.pass][tiny.row][1] = tiny.y;
    std::vector<std::uint8_t> block(kPhotoBlockSize, 0);
    StagePhotoFxBlock(block.data(), &small, tiny.pass, 1280.0f, 720.0f, 0.0f);
    // Vertex row 3 lands at 3840 + 48 = 3888, which is row 243 of the block.
    const std::uint32_t at = 3840 + 16 * tiny.row;
    EXPECT_EQ(FloatAt(block.data(), at), tiny.cleared ? 0.0f : tiny.x);
    EXPECT_EQ(FloatAt(block.data(), at + 4), tiny.cleared ? 0.0f : tiny.y);
    // Only x and y are cleared; the third lane keeps its value in either case.
    EXPECT_EQ(FloatAt(block.data(), at + 8), small.photo_fx_vs[tiny.pass][tiny.row][2]);
  }
}

TEST_F(PhotoFxTest, ChainKeepsItsFixedSizesAndBindsItsBlocksAndViews) {
  // Accumulation mode 2 and the debug view each add one draw, which brings the usual seven to
  // nine.
  qel::test::ScopedSetting accum("sorvane_native_render_scene_photo_native_accum", "2");
  qel::test::ScopedSetting debug("sorvane_native_render_scene_photo_native_debug", "1");
  nrhi::Texture* big = device_.MakeOutputTexture(2560, 1440, nrhi::Format::RGB10A2_UNORM);
  NativeGuestOutputRenderContext context = Context();
  context.output = big;
  context.output_width = 2560;
  context.output_height = 1440;
  PrepareFrame(context);
  // Built ahead of the frame and then cleared from the records, so that what is read below belongs
  // to the frame alone.
  ASSERT_TRUE(EnsurePhotoFxPipeline(context));
  device_.ClearRecords();
  device_.cmd().Clear();
  const FrameScene scene = LiveScene();
  RunFrame(context, scene, 13);

  const PhotoFxResources& photo = PhotoFxState();
  ASSERT_EQ(photo.full_width, 2560u);
  for (nrhi::Texture* texture : photo.full) {
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetWidth(), 2560u);
    EXPECT_EQ(texture->GetHeight(), 1440u);
  }
  const std::vector<DrawRecord> draws = Draws();
  // Depth pack, visual effects, downsample, motion blur, depth of field,
  // uber, fisheye, debug view, the next frame's accumulation input.
  ASSERT_EQ(draws.size(), 9u);
  // Depth of field draws into the same fixed target as the downsample, with motion blur in the
  // other one between them. The last draw fills the target that the visual effects read as view 3
  // in the following frame.
  struct Want {
    const void* target;
    float width;
    float height;
  } wants[] = {{photo.full[2], 2560, 1440},  {photo.full[0], 2560, 1440},
               {photo.fixed[0], 576, 320},   {photo.fixed[1], 576, 320},
               {photo.fixed[0], 576, 320},   {photo.full[1], 2560, 1440},
               {big, 2560, 1440},            {big, 2560, 1440},
               {photo.fixed[2], 288, 160}};
  for (std::size_t i = 0; i < draws.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(draws[i].target, wants[i].target);
    EXPECT_EQ(draws[i].width, wants[i].width);
    EXPECT_EQ(draws[i].height, wants[i].height);
    // Frame 13 starts at block 50; one block per pass.
    EXPECT_EQ(draws[i].block, (50 + i) * 4096u);
    ASSERT_EQ(draws[i].views.size(), 8u);
    EXPECT_EQ(draws[i].views[4], photo.lut_view);
  }
  // The depth pack reads the scene depth view; the visual effects the
  // output, the packed depth and the accumulation input.
  EXPECT_EQ(draws[0].views[5], GpuState().output_targets.post_depth_views[2]);
  EXPECT_EQ(draws[1].views[0], OutputView());
  EXPECT_EQ(draws[1].views[1], photo.full_views[2]);
  EXPECT_EQ(draws[1].views[3], photo.fixed_views[2]);
  // The accumulation input is taken from the uber pass's target, so it holds the picture before
  // the fisheye and without the debug view.
  EXPECT_EQ(draws[8].views[0], photo.full_views[1]);
  // The pass blocks hold the scene's pass rows; the debug block none.
  const std::uint8_t* ring = photo.ring_mapped;
  for (int pass = 0; pass < kPhotoFxPassCount; ++pass) {
    // Block 50 belongs to the depth pack, which has no captured rows, so the scene's pass 0 is
    // found in block 51.
    EXPECT_EQ(std::memcmp(ring + (51 + pass) * 4096, scene.photo_fx_ps[pass], 512), 0) << pass;
  }
  // Block 57 is the debug draw's. No captured pixel value is zero, so a zero in the first lane
  // shows that no pass rows were staged there.
  EXPECT_EQ(FloatAt(ring + 57 * 4096, 0), 0.0f);
  EXPECT_EQ(FloatAt(ring + 57 * 4096, 3984), 1.0f);
  EXPECT_EQ(FloatAt(ring + 57 * 4096, 3968), 2560.0f);
  ExpectRestoredAfterChain(big);
  // The lookup table went up once and its upload buffer with it.
  EXPECT_EQ(device_.cmd().Of("CopyBufferToTexture").size(), 1u);
  // The table does not change, so its upload buffer is let go after the one copy.
  EXPECT_EQ(photo.lut_upload, nullptr);
}

TEST_F(PhotoFxTest, FullSizeTargetsFollowTheOutputAndAFailedOneSkipsOnlyThatFrame) {
  const NativeGuestOutputRenderContext context = Context();
  PrepareFrame(context);
  ASSERT_TRUE(EnsurePhotoFxPipeline(context));
  const FrameScene scene = LiveScene();
  RunFrame(context, scene, 0);
  // The pointers are kept because the resize below replaces them in the chain's state.
  nrhi::Texture* const first[3] = {PhotoFxState().full[0], PhotoFxState().full[1],
                                   PhotoFxState().full[2]};
  ASSERT_EQ(PhotoFxState().full_width, 1280u);

  // Same size: kept. Another size: the three go and come back at it.
  const std::size_t made = TexturesMade();
  RunFrame(context, scene, 1);
  EXPECT_EQ(TexturesMade(), made);
  nrhi::Texture* small = device_.MakeOutputTexture(640, 360, nrhi::Format::RGB10A2_UNORM);
  NativeGuestOutputRenderContext resized = context;
  resized.output = small;
  resized.output_width = 640;
  resized.output_height = 360;
  ASSERT_TRUE(EnsurePipeline(resized));
  RunFrame(resized, scene, 2);
  // Just the three full-size targets: the fixed ones do not depend on the output, and the output
  // made by the fixture is not among the counted textures.
  EXPECT_EQ(TexturesMade(), made + 3);
  for (nrhi::Texture* texture : first) {
    EXPECT_NE(std::find(device_.destroyed().begin(), device_.destroyed().end(), texture),
              device_.destroyed().end());
  }
  for (nrhi::Texture* texture : PhotoFxState().full) {
    ASSERT_NE(texture, nullptr);
    EXPECT_EQ(texture->GetWidth(), 640u);
  }

  // A target that cannot be made skips this frame's chain and is tried
  // again the next frame; nothing latches.
  ASSERT_TRUE(EnsurePipeline(context));
  // The count is also the index of the next texture, so adding one lets the first of the three new
  // targets succeed and fails the second. The chain thus has to cope with a half-made set.
  device_.FailCreation(NrhiObject::kTexture, static_cast<std::uint32_t>(TexturesMade()) + 1);
  device_.cmd().Clear();
  RunFrame(context, scene, 3);
  EXPECT_TRUE(device_.cmd().Of("Draw").empty());
  // A width of zero matches no output, which is what makes the next frame try again.
  EXPECT_EQ(PhotoFxState().full_width, 0u);
  EXPECT_FALSE(HasSceneFailure());
  RunFrame(context, scene, 4);
  EXPECT_EQ(device_.cmd().Of("Draw").size(), 7u);
  EXPECT_EQ(PhotoFxState().full_width, 1280u);
}

TEST_F(PhotoFxTest, EightFramesInFlightNeverShareABlock) {
  const NativeGuestOutputRenderContext context = Context();
  // No EnsurePhotoFxPipeline call follows here, so the first frame also shows that the chain sets
  // itself up.
  PrepareFrame(context);
  const FrameScene scene = LiveScene();
  qel::test::ScopedSetting accum("sorvane_native_render_scene_photo_native_accum", "2");
  qel::test::ScopedSetting debug("sorvane_native_render_scene_photo_native_debug", "2");
  std::set<std::uint64_t> blocks;
  std::size_t used = 0;
  std::set<std::uint64_t> frame0;
  for (std::uint64_t frame = 0; frame < 9; ++frame) {
    device_.cmd().Clear();
    // Frame 100 falls on slot 100 % 8 = 4 and starts at block 40. Frame 108 has the same remainder
    // and so gets the same blocks.
    RunFrame(context, scene, 100 + frame);
    const std::vector<DrawRecord> draws = Draws();
    ASSERT_EQ(draws.size(), 9u);  // as many as a frame draws
    std::set<std::uint64_t> mine;
    for (const DrawRecord& draw : draws) {
      // The end of a block may equal the ring's size but not pass it; the last block that fits is
      // 79, at 0x4F000.
      EXPECT_LT(draw.block + 4096, 0x50000u + 1);
      mine.insert(draw.block);
    }
    EXPECT_EQ(mine.size(), draws.size());
    if (frame == 0) frame0 = mine;
    if (frame < 8) {
      blocks.insert(mine.begin(), mine.end());
      used += mine.size();
    } else {
      // The ninth frame reuses the first one's, eight frames later.
      EXPECT_EQ(mine, frame0);
    }
  }
  // The set drops duplicates while the count does not: eight frames of nine draws give 72 in both
  // only if no block was used twice.
  EXPECT_EQ(blocks.size(), used);
}

TEST_F(PhotoFxTest, UnresolvedArtDrawsWhiteAndTheLiveLineSaysSo) {
  const NativeGuestOutputRenderContext context = Context();
  PrepareFrame(context);
  FrameScene scene = LiveScene();
  scene.photo_vignette[0] = 1.0f;
  scene.photo_vignette_extra = 0x1234;
  RunFrame(context, scene, 0);
  const std::vector<DrawRecord> draws = Draws();
  ASSERT_EQ(draws.size(), 7u);
  EXPECT_EQ(draws[6].target, output_);
  // Draw 6 is the fisheye pass and draw 5 the uber pass; each has its own art slot, and both must
  // fall back to the white view rather than stay empty.
  EXPECT_EQ(draws[6].views[2], GpuState().white_texture.view);
  EXPECT_EQ(draws[5].views[6], GpuState().white_texture.view);
  EXPECT_EQ(log_.Count(spdlog::level::info,
                       "native-scene: photo editor postfx chain LIVE (native; accum mode 0, "
                       "vignette WHITE-fallback, grain WHITE-fallback)",
                       "core"),
            1);
  ExpectRestoredAfterChain(output_);
  // Mode 0 clears the accumulation input instead of drawing it.
  ASSERT_EQ(device_.cmd().Of("ClearColor").size(), 1u);
  EXPECT_EQ(device_.cmd().Of("ClearColor")[0].objects[0], PhotoFxState().fixed[2]);
  // A second frame with the same scene must not repeat the line, as it would otherwise fill the
  // log once per frame.
  RunFrame(context, scene, 1);
  EXPECT_EQ(log_.Count("postfx chain LIVE"), 1);
}

TEST_F(PhotoFxTest, VrFramesDeadScenesAndTheSettingOffRecordNothing) {
  const NativeGuestOutputRenderContext context = Context();
  PrepareFrame(context);
  const FrameScene live = LiveScene();
  // A full copy with only the flag turned off: the captured rows are still there, so it is the
  // flag that stops the chain.
  FrameScene dead = live;
  dead.photo_fx_live = false;
  struct Row {
    const char* name;
    const FrameScene* scene;
    bool vr;
    const char* setting;
  } rows[] = {{"VR frame", &live, true, "true"},
              {"no live captures", &dead, false, "true"},
              {"setting off", &live, false, "false"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    qel::test::ScopedSetting on("sorvane_native_render_scene_photo_native", row.setting);
    device_.ClearRecords();
    device_.cmd().Clear();
    RunFrame(context, *row.scene, 3, row.vr);
    EXPECT_TRUE(device_.cmd().commands().empty());
    // The chain was not set up beforehand, so an empty call list also shows that these conditions
    // are tested before any pipeline is built.
    EXPECT_TRUE(device_.calls().empty());
  }
}

}  // namespace
}  // namespace sorvane::native_scene::test
