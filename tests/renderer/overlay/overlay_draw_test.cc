// The 2D overlay draws and the overlays after the scene over a recording
// device: skipped and dropped draws, the draw constants, the per-eye black
// fades of a stereo frame, the movie pipeline, the popup blur's fade and
// chain, which draws are movie quads, and the four movies a frame
// substitutes.

#include "renderer/overlay/overlay_draw.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "capture/capture_state.h"
#include "capture/hooks/scene_switch.h"
#include "native_frame_fixture.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "renderer/gpu_state.h"
#include "renderer/overlay/overlay_textures.h"
#include "renderer/overlay/radial_menu.h"
#include "renderer/overlay/radial_menu_overlay.h"
#include "renderer/overlay/scene_overlays.h"
#include "renderer/overlay/touch_panel.h"
#include "renderer/renderer_state.h"
#include "scene/scene_clock.h"

namespace sorvane::native_scene::test {
namespace {

using qel::test::NrhiCommand;

// The decoder is a plain function pointer with no argument for test data, so it finds the device
// here. Arrange sets it before any draw.
nrhi::Device* decode_device = nullptr;
// Takes the place of the guest texture decoder: every fetch succeeds with a 4 x 4 texture, and
// guest memory is not read.
bool SucceedingDecode(const NativeGuestOutputRenderContext&, const std::uint8_t*,
                      const std::uint32_t* words, std::uint8_t, TextureEntry& entry,
                      DeferredUpload*) {
  std::memcpy(entry.words, words, sizeof(entry.words));
  nrhi::TextureDesc desc;
  desc.width = desc.height = 4;
  entry.texture = decode_device->CreateTexture(desc);
  entry.view = decode_device->CreateTextureView(entry.texture, nrhi::TextureViewDesc{});
  entry.valid = 1;
  return true;
}
// Returns the fingerprint already in the entry, so a cached texture never looks changed and is not
// decoded again on that account.
std::uint64_t KeptFingerprint(const std::uint8_t*, const TextureEntry& entry) {
  return entry.fingerprint;
}
const ResourceDecoders kDecoders = {nullptr,         SucceedingDecode, nullptr,
                                    KeptFingerprint, nullptr,          nullptr};
// The base address handed to the resolve step. Both replacement decoders ignore the pointer they
// get, so fetch addresses like 0x1000 are not followed through them.
std::uint8_t guest_memory[16];

std::uint64_t fake_ticks = 0;
std::uint64_t FakeTicks() { return fake_ticks; }

// The command record keeps arguments as 64-bit integers; a float's bits sit in the low 32.
float F(std::uint64_t bits) { return std::bit_cast<float>(static_cast<std::uint32_t>(bits)); }

// A published 2D draw of `count` vertices with constants 1, 2, 3, ... and
// colour multiplier `tint`.
Draw2dRecord Record(std::uint32_t count, std::uint32_t prim = 4,
                    std::array<float, 4> tint = {0.5f, 0.5f, 0.5f, 1.0f}) {
  Draw2dRecord r;
  r.a1 = prim;
  r.primitives = count;
  r.stride = kOverlayVertexStride;
  r.zero = 24;
  // Fetch word 0 holds the type, where 2 marks a texture; word 1 holds the address.
  r.fetch[0] = 2;
  r.fetch[1] = 0x1000;
  for (int i = 0; i < 32; ++i) r.constants[i] = std::bit_cast<std::uint32_t>(float(i + 1));
  // Words 32 to 35 are the colour multiplier, with alpha in word 35.
  for (int i = 0; i < 4; ++i) r.constants[32 + i] = std::bit_cast<std::uint32_t>(tint[i]);
  r.vertex_bytes.resize(std::size_t(count) * kOverlayVertexStride);
  // Steps of 7 wrap at 256 and run through all 256 byte values before repeating, so a copy from a
  // wrong offset fails the comparison.
  for (std::size_t i = 0; i < r.vertex_bytes.size(); ++i) r.vertex_bytes[i] = std::uint8_t(i * 7);
  return r;
}

// A movie quad whose Y plane of w x h is at `y`, its U and V planes of
// uw x uh after it.
Draw2dRecord MovieRecord(std::uint32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t uw,
                         std::uint32_t uh) {
  Draw2dRecord r = Record(6);
  // Sizes are stored less one, the width in the low 13 bits and the height above them: 320 x 240
  // is 319 | (239 << 13).
  const std::uint32_t sizes[3] = {(w - 1) | ((h - 1) << 13), (uw - 1) | ((uh - 1) << 13),
                                  (uw - 1) | ((uh - 1) << 13)};
  // Each plane has its own group of six fetch words: type, address and size at 0, 1, 2 for Y, at
  // 6, 7, 8 for U and at 12, 13, 14 for V.
  for (int p = 0; p < 3; ++p) {
    r.fetch[6 * p] = 2;
    r.fetch[6 * p + 1] = y + 0x100000 * std::uint32_t(p);
    r.fetch[6 * p + 2] = sizes[p];
  }
  return r;
}

class OverlayDrawTest : public NativeFrameTest {
 protected:
  void SetUp() override {
    NativeFrameTest::SetUp();
    Arrange();
  }
  // The renderer's state from its start, with the 2D pipelines, the white
  // texture, the overlay ring and an open resolve frame.
  void Arrange() {
    // Tests call Arrange again for each row of a table, so it first drops everything the previous
    // row left in the stores.
    ResetRendererStores();
    decode_device = &device_;
    SetResourceDecoders(&kDecoders);
    context_ = Context();
    GpuState().pso_2d = Pipeline();
    GpuState().pso_video = Pipeline();
    nrhi::TextureDesc white;
    white.width = white.height = 1;
    GpuState().white_texture.texture = device_.CreateTexture(white);
    GpuState().white_texture.view =
        device_.CreateTextureView(GpuState().white_texture.texture, nrhi::TextureViewDesc{});
    GpuState().white_texture_ready = true;
    nrhi::BufferDesc ring;
    ring.size = UploadRing::kSize;
    ring.memory = nrhi::MemoryKind::kUpload;
    GpuState().overlay_ring.buffer = device_.CreateBuffer(ring);
    GpuState().overlay_ring.mapped =
        static_cast<std::uint8_t*>(device_.MapBuffer(GpuState().overlay_ring.buffer));
    // Each frame slot owns 1 MiB of the overlay ring, so slot 3 starts at 3 << 20, the
    // region_offset set below.
    GpuState().frame_slot = 3;
    Resolve2dFrame resolve;
    // The resolve frame points at the member context_, which outlives this function and stays
    // valid for the draws that follow.
    resolve.context = &context_;
    resolve.base = guest_memory;
    resolve.native_frame = 40;
    BeginResolve2dFrame(resolve);

    draw_.cmd = &device_.cmd();
    draw_.buffer = GpuState().overlay_ring.buffer;
    draw_.mapped = GpuState().overlay_ring.mapped;
    draw_.region_offset = 3u << 20;
    // The draw code advances the test's own cursor through this pointer, so tests can both set the
    // starting offset and read the result.
    draw_.cursor = &cursor_;
    draw_.eye_width = 640.0f;
    draw_.output_height = 720.0f;
    draw_.full_viewport = {0.0f, 0.0f, 1280.0f, 720.0f, 0.0f, 1.0f};
    draw_.full_scissor = {0, 0, 1280, 720};
  }
  void TearDown() override {
    ResetRendererStores();
    // Takes out the test decoders and, below, the fake clock, both of which are process-wide and
    // would reach later tests.
    SetResourceDecoders(nullptr);
    SetSceneTickSourceForTesting(nullptr, 0);
    NativeFrameTest::TearDown();
  }
  nrhi::Pipeline* Pipeline() {
    nrhi::GraphicsPipelineDesc desc;
    desc.binding_layout = layout_;
    desc.vertex_shader = device_.CreateShader(nrhi::ShaderDesc{});
    desc.pixel_shader = device_.CreateShader(nrhi::ShaderDesc{});
    return device_.CreateGraphicsPipeline(desc);
  }
  std::vector<NrhiCommand> Of(const char* op) { return device_.cmd().Of(op); }
  OverlayFrame Overlay() {
    OverlayFrame frame;
    frame.context = &context_;
    // The same frame number that Arrange gives the open resolve frame.
    frame.native_frame = 40;
    frame.output_state = nrhi::ResourceState::kRenderTarget;
    return frame;
  }

  NativeGuestOutputRenderContext context_;
  // Initialised before SetUp runs; device_ is a member of the base class and so already exists
  // here.
  nrhi::BindingLayout* layout_ = device_.CreateBindingLayout(nrhi::BindingLayoutDesc{});
  OverlayDrawContext draw_;
  // Bytes already used in this frame's region of the ring.
  std::uint32_t cursor_ = 0;
};

TEST_F(OverlayDrawTest, WrongStrideAndFullRegionDrawNothing) {
  struct Row {
    const char* name;
    std::uint32_t stride;
    std::uint32_t cursor;
    std::uint64_t dropped;
  };
  // Six vertices of 28 bytes need 168. The second row leaves 167 bytes, one too few, and counts as
  // a dropped draw. A wrong stride is skipped without being counted.
  const Row rows[] = {
      {"stride 24", 24, 0, 0},
      {"region full", 28, kOverlayRegionBytes - 28 * 6 + 1, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Arrange();
    device_.cmd().Clear();
    Draw2dRecord record = Record(6);
    record.stride = row.stride;
    cursor_ = row.cursor;
    Emit2dOverlayDraw(draw_, record, nullptr);
    EXPECT_TRUE(Of("Draw").empty());
    // A refused draw must not move the cursor, or the space would be lost to later draws.
    EXPECT_EQ(cursor_, row.cursor);
    EXPECT_EQ(draw_.draws, 0u);
    EXPECT_EQ(Dropped2dDraws(), row.dropped);
  }
}

TEST_F(OverlayDrawTest, FlatDrawsCarryFadeSharpnessAndBlack) {
  struct Row {
    const char* name;
    float fade;
    const char* sharp;
    std::array<float, 4> tint;
    std::uint32_t prim;
    float w36, w37, w38;
    std::uint64_t topology;
  };
  // Constant 36 marks a black fade, 37 is the sharpness and 38 the horizontal fade factor, which
  // stays 0 when that factor is 1. The last row shows that black at alpha 0.99 is not yet a black
  // fade.
  const Row rows[] = {
      {"plain list",
       1.0f,
       "0",
       {0.5f, 0.5f, 0.5f, 1.0f},
       4,
       0.0f,
       0.0f,
       0.0f,
       nrhi::Cmd::kTopologyTriangleList},
      {"pillarboxed strip",
       0.75f,
       "1.5",
       {0.5f, 0.5f, 0.5f, 1.0f},
       5,
       0.0f,
       1.5f,
       0.75f,
       nrhi::Cmd::kTopologyTriangleStrip},
      {"black fade",
       1.0f,
       "2",
       {0.0f, 0.0f, 0.0f, 1.0f},
       4,
       1.0f,
       2.0f,
       0.0f,
       nrhi::Cmd::kTopologyTriangleList},
      {"nearly black",
       1.0f,
       "0",
       {0.0f, 0.0f, 0.0f, 0.99f},
       4,
       0.0f,
       0.0f,
       0.0f,
       nrhi::Cmd::kTopologyTriangleList},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    device_.cmd().Clear();
    qel::test::ScopedSetting sharp("sorvane_native_render_scene_2d_sharp", row.sharp);
    // Starts past zero, so the checks below prove that the cursor is added to the region's offset.
    // 280 bytes are ten vertices.
    cursor_ = 280;
    draw_.draws = 0;
    draw_.fade = row.fade;
    const Draw2dRecord record = Record(6, row.prim, row.tint);
    Emit2dOverlayDraw(draw_, record, nullptr);

    const auto draws = Of("Draw");
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].args, (std::vector<std::uint64_t>{6, 0}));
    EXPECT_EQ(draw_.draws, 1u);
    EXPECT_EQ(cursor_, 280u + 168u);
    // 3 MiB plus 280 is 3146008, the place in the whole ring and not in the region.
    const std::uint64_t offset = (3u << 20) + 280;
    EXPECT_EQ(Of("SetVertexBuffer")[0].args, (std::vector<std::uint64_t>{offset, 168, 28}));
    EXPECT_EQ(std::memcmp(GpuState().overlay_ring.mapped + offset, record.vertex_bytes.data(), 168),
              0);
    EXPECT_EQ(Of("SetPrimitiveTopology")[0].args[0], row.topology);
    // The texture was resolved through the decoder above and kept under its fetch words; the draw
    // must bind that same view.
    const auto entry = GpuState().tex_store.find(TextureKey(record.fetch));
    ASSERT_NE(entry, GpuState().tex_store.end());
    EXPECT_EQ(Of("SetTextureView")[0].objects[0], entry->second.view);
    const auto constants = Of("SetRootConstants");
    ASSERT_EQ(constants.size(), 1u);
    ASSERT_EQ(constants[0].args[1], 40u);
    // The 40 constants start at argument 3 of the command; argument 1 is their count.
    const auto value = [&](int i) { return F(constants[0].args[3 + i]); };
    // Only the first row, which yields x, is scaled. At 0.75 the picture gets narrower while y, z
    // and w keep their values.
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(value(i), float(i + 1) * row.fade);
    for (int i = 4; i < 32; ++i) EXPECT_FLOAT_EQ(value(i), float(i + 1));
    EXPECT_FLOAT_EQ(value(35), row.tint[3]);
    EXPECT_FLOAT_EQ(value(36), row.w36);
    EXPECT_FLOAT_EQ(value(37), row.w37);
    EXPECT_FLOAT_EQ(value(38), row.w38);
    EXPECT_FLOAT_EQ(value(39), 0.0f);
  }
}

TEST_F(OverlayDrawTest, StereoFramesDrawOnlyBlackFadesOncePerEye) {
  draw_.stereo = true;
  // Eye projections: |m00| 1.0 and 3.0 (mean 2), |m11| 2.0 both, and
  // off-centre terms m20, m21.
  for (int eye = 0; eye < 2; ++eye) {
    // The sign differs between the eyes, so the check below also proves that the scale uses the
    // magnitude.
    draw_.eye_proj[eye][0] = eye == 0 ? 1.0f : -3.0f;
    draw_.eye_proj[eye][5] = 2.0f;
    draw_.eye_proj[eye][8] = eye == 0 ? 0.1f : -0.1f;
    draw_.eye_proj[eye][9] = 0.05f;
  }
  // An ordinary 2D draw is left out of a stereo frame and does not raise the draw count.
  Emit2dOverlayDraw(draw_, Record(6), nullptr);
  EXPECT_TRUE(Of("Draw").empty());
  EXPECT_EQ(draw_.draws, 0u);

  device_.cmd().Clear();
  Emit2dOverlayDraw(draw_, Record(6, 4, {0.0f, 0.0f, 0.0f, 1.0f}), nullptr);
  EXPECT_EQ(Of("Draw").size(), 2u);
  EXPECT_EQ(draw_.draws, 2u);
  const auto viewports = Of("SetViewport");
  const auto scissors = Of("SetScissor");
  // One viewport and one scissor per eye, then the full ones again so that later draws are not
  // confined to the right eye.
  ASSERT_EQ(viewports.size(), 3u);
  ASSERT_EQ(scissors.size(), 3u);
  EXPECT_FLOAT_EQ(F(viewports[0].args[0]), 0.0f);
  EXPECT_FLOAT_EQ(F(viewports[1].args[0]), 640.0f);
  EXPECT_FLOAT_EQ(F(viewports[1].args[2]), 640.0f);
  EXPECT_FLOAT_EQ(F(viewports[1].args[3]), 720.0f);
  EXPECT_FLOAT_EQ(F(viewports[2].args[2]), 1280.0f);  // the full viewport again
  // Scissors are given as edges, so the right eye runs from 640 to 1280, while its viewport above
  // has a width of 640.
  EXPECT_EQ(scissors[1].args, (std::vector<std::uint64_t>{640, 0, 1280, 720}));
  EXPECT_EQ(scissors[2].args, (std::vector<std::uint64_t>{0, 0, 1280, 720}));

  const auto constants = Of("SetRootConstants");
  ASSERT_EQ(constants.size(), 2u);
  // Gives 0.21 for the left eye and 0.63 for the right. The y scale is 0.42 for both, as their m11
  // is equal.
  const float sx[2] = {0.42f * 1.0f / 2.0f, 0.42f * 3.0f / 2.0f};
  const float sy = 0.42f;
  for (int eye = 0; eye < 2; ++eye) {
    SCOPED_TRACE(eye);
    const auto value = [&](int i) { return F(constants[eye].args[3 + i]); };
    for (int i = 0; i < 4; ++i) {
      const float row3 = float(12 + i + 1);
      // The off-centre term is taken out in proportion to w, whose row holds 13 to 16. For the
      // left eye the first value is 0.21 * 1 - 0.1 * 13 = -1.09.
      EXPECT_FLOAT_EQ(value(i), sx[eye] * float(i + 1) - draw_.eye_proj[eye][8] * row3);
      EXPECT_FLOAT_EQ(value(4 + i), sy * float(4 + i + 1) - draw_.eye_proj[eye][9] * row3);
      EXPECT_FLOAT_EQ(value(8 + i), float(8 + i + 1));
    }
  }
}

TEST_F(OverlayDrawTest, MoviePlanesDrawThroughTheVideoPipeline) {
  nrhi::TextureDesc desc;
  nrhi::Texture* texture = device_.CreateTexture(desc);
  MoviePlaneViews planes;
  planes.y = device_.CreateTextureView(texture, {});
  planes.u = device_.CreateTextureView(texture, {});
  planes.v = device_.CreateTextureView(texture, {});
  Emit2dOverlayDraw(draw_, Record(6), &planes);
  const auto pipelines = Of("SetPipeline");
  // The second bind puts the 2D pipeline back, since the next ordinary draw does not expect the
  // video one.
  ASSERT_EQ(pipelines.size(), 2u);
  EXPECT_EQ(pipelines[0].objects[0], GpuState().pso_video);
  EXPECT_EQ(pipelines[1].objects[0], GpuState().pso_2d);
  const auto views = Of("SetTextureView");
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].args[0], 1u);
  EXPECT_EQ(views[0].objects[0], planes.y);
  EXPECT_EQ(views[1].args[0], 2u);
  EXPECT_EQ(views[1].objects[0], planes.u);
  // Y and U are bound one at a time at 1 and 2, while V is bound at 5 through the pair call.
  const auto pair = Of("SetTextureViewPair");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(pair[0].args[0], 5u);
  EXPECT_EQ(pair[0].objects[0], planes.v);
  EXPECT_EQ(Of("Draw").size(), 1u);
}

TEST_F(OverlayDrawTest, PopupBlurFadesInAfterAPause) {
  const float fade[3] = {0.5f, 0.6f, 0.7f};
  ScreenBlurState state;
  // The first blur frame, and any after 0.25 s without one, starts from 0.
  StepScreenBlur(state, 2.0f, fade, 1'000'000'000);
  EXPECT_FLOAT_EQ(state.amount, 0.0f);
  EXPECT_FLOAT_EQ(state.tint[0], 1.0f);
  StepScreenBlur(state, 2.0f, fade, 1'050'000'000);
  // 50 ms is one time constant, so the blur has covered 1 - 1/e, about 63 percent, of its way: the
  // amount is 1.26 of 2 and the first tint 0.68 on its way from 1 to 0.5.
  const float k = 1.0f - std::exp(-1.0f);
  EXPECT_NEAR(state.amount, 2.0f * k, 1e-5f);
  EXPECT_NEAR(state.tint[0], 1.0f + (0.5f - 1.0f) * k, 1e-5f);
  EXPECT_NEAR(state.tint[2], 1.0f + (0.7f - 1.0f) * k, 1e-5f);
  StepScreenBlur(state, 2.0f, fade, 1'300'000'000);  // 0.25 s: still the same blur
  // After another 250 ms, five time constants, the amount is about 1.995. A restart would have put
  // it back to 0.
  EXPECT_GT(state.amount, 1.9f);
  // The gap is 250,000,001 ns, a single nanosecond past the limit.
  StepScreenBlur(state, 2.0f, fade, 1'550'000'001);  // over 0.25 s: fades in again
  EXPECT_FLOAT_EQ(state.amount, 0.0f);
  EXPECT_FLOAT_EQ(state.tint[1], 1.0f);
}

TEST_F(OverlayDrawTest, PopupBlurReplacesTheOutputWithTheBlurredPicture) {
  GpuState().pso_down = Pipeline();
  GpuState().pso_blur = Pipeline();
  GpuState().pso_blit = Pipeline();
  nrhi::TextureDesc desc;
  desc.width = 1152;
  desc.height = 640;
  // The two popup textures take turns as source and target, because a pass cannot read the texture
  // it draws into.
  for (int i = 0; i < 2; ++i) {
    GpuState().blur_outline.popup[i] = device_.CreateTexture(desc);
    GpuState().blur_outline.popup_views[i] =
        device_.CreateTextureView(GpuState().blur_outline.popup[i], {});
  }
  FrameScene scene;
  scene.blur_scale = 2.0f;
  OverlayFrame frame = Overlay();
  frame.scene = &scene;
  frame.output_view = device_.CreateTextureView(output_, {});
  fake_ticks = 10'000'000;
  // The clock runs at 10 million ticks a second, so it starts at 1 s and 500,000 ticks are 50 ms.
  SetSceneTickSourceForTesting(&FakeTicks, 10'000'000);
  device_.cmd().Clear();
  // The first draw only starts the fade at amount 0. Its commands are thrown away, and the second
  // draw is the one checked.
  DrawScreenBlurOverlay(frame);
  fake_ticks += 500'000;  // 50 ms later
  device_.cmd().Clear();
  DrawScreenBlurOverlay(frame);

  const auto pipelines = Of("SetPipeline");
  ASSERT_EQ(pipelines.size(), 4u);
  EXPECT_EQ(pipelines[0].objects[0], GpuState().pso_down);
  EXPECT_EQ(pipelines[1].objects[0], GpuState().pso_blur);
  EXPECT_EQ(pipelines[2].objects[0], GpuState().pso_blur);
  EXPECT_EQ(pipelines[3].objects[0], GpuState().pso_blit);
  const auto targets = Of("SetRenderTargets");
  // The path of the picture: the output is scaled down into popup 0, blurred across into popup 1,
  // blurred down back into popup 0, and drawn over the output.
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(targets[0].objects[0], GpuState().blur_outline.popup[0]);
  EXPECT_EQ(targets[1].objects[0], GpuState().blur_outline.popup[1]);
  EXPECT_EQ(targets[2].objects[0], GpuState().blur_outline.popup[0]);
  EXPECT_EQ(targets[3].objects[0], output_);
  const auto constants = Of("SetRootConstants");
  ASSERT_EQ(constants.size(), 4u);
  // The size of one texel of the 1280 x 720 output, which is the source of this step, and not of
  // the 1152 x 640 popup.
  EXPECT_FLOAT_EQ(F(constants[0].args[3]), 1.0f / 1280.0f);
  EXPECT_FLOAT_EQ(F(constants[0].args[4]), 1.0f / 720.0f);
  const float amount = 2.0f * (1.0f - std::exp(-1.0f));
  EXPECT_FLOAT_EQ(F(constants[1].args[3]), 1.0f);  // across
  EXPECT_NEAR(F(constants[1].args[5]), amount, 1e-5f);
  EXPECT_FLOAT_EQ(F(constants[2].args[4]), 1.0f);  // then down
  EXPECT_NEAR(F(constants[2].args[5]), amount, 1e-5f);
  EXPECT_EQ(Of("SetTextureView")[0].objects[0], frame.output_view);
  // The output was read and then drawn into, and the frame must get it back in the state it came
  // in.
  EXPECT_EQ(frame.output_state, nrhi::ResourceState::kRenderTarget);
}

TEST_F(OverlayDrawTest, MovieQuadCandidates) {
  struct Row {
    const char* name;
    Draw2dRecord record;
    bool candidate;
  };
  Draw2dRecord same_address = MovieRecord(0x4000000, 320, 240, 160, 120);
  // Word 7 is U's address, now the same as Y's.
  same_address.fetch[7] = same_address.fetch[1];
  Draw2dRecord no_third = MovieRecord(0x4000000, 320, 240, 160, 120);
  no_third.fetch[13] = 0;
  Draw2dRecord type_one = MovieRecord(0x4000000, 320, 240, 160, 120);
  // Word 12 is V's type; 2 would mark a texture.
  type_one.fetch[12] = 1;
  Draw2dRecord uneven = MovieRecord(0x4000000, 320, 240, 160, 120);
  uneven.fetch[14] = 158 | (119 << 13);  // V 159 x 120, U 160 x 120
  // U and V must match each other and be half of Y, with an odd Y size allowed to round either
  // way: 321 takes 160 or 161 but not 159. A Y plane 31 wide is refused although its U of 16 is a
  // proper half.
  const Row rows[] = {
      {"U 161 for Y 321", MovieRecord(0x4000000, 321, 240, 161, 120), true},
      {"U 160 for Y 321", MovieRecord(0x4000000, 321, 240, 160, 120), true},
      {"U 159 for Y 321", MovieRecord(0x4000000, 321, 240, 159, 120), false},
      {"height rounded up", MovieRecord(0x4000000, 320, 241, 160, 121), true},
      {"Y 31 wide", MovieRecord(0x4000000, 31, 240, 16, 120), false},
      {"two planes at one address", same_address, false},
      {"third plane at 0", no_third, false},
      {"V not a texture", type_one, false},
      {"U and V differ", uneven, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(IsMovieQuadCandidate(row.record), row.candidate);
  }
}

TEST_F(OverlayDrawTest, AFrameSubstitutesFourMovies) {
  std::vector<Draw2dRecord> draws;
  for (std::uint32_t movie = 0; movie < 5; ++movie) {
    // The Y planes lie 0x10000 apart, so each quad is a different movie and the fifth has its Y at
    // 0x4040000.
    draws.push_back(MovieRecord(0x4000000 + movie * 0x10000, 320, 240, 160, 120));
  }
  draws.push_back(Record(6));  // the HUD over them
  struct Row {
    bool movie_native;
    std::size_t video_draws;
    std::size_t draws;
    int skipped_lines;
  };
  // With native movies four quads and the HUD are drawn, and the fifth movie is skipped with a log
  // line. Without them all six records go through the ordinary 2D pipeline.
  const Row rows[] = {{true, 4, 5, 1}, {false, 0, 6, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.movie_native);
    // The true row runs first and leaves a time for the last movie quad; this clears it, so the
    // false row can expect a negative value.
    Arrange();
    device_.cmd().Clear();
    GpuState().overlay_ring_used = 0;
    qel::test::LogCapture log;
    OverlayFrame frame = Overlay();
    frame.movie_native = row.movie_native;
    Draw2dOverlayList(frame, draws);
    std::size_t video = 0;
    // Counts binds of the video pipeline, one for each movie quad drawn.
    for (const auto& command : Of("SetPipeline"))
      video += command.objects[0] == GpuState().pso_video;
    EXPECT_EQ(video, row.video_draws);
    EXPECT_EQ(Of("Draw").size(), row.draws);
    EXPECT_EQ(frame.overlay_draws, row.draws);
    EXPECT_EQ(frame.video_quads, row.video_draws);
    EXPECT_EQ(log.Count("native-scene: video quad skipped (planes not ready, y=04040000"),
              row.skipped_lines);
    EXPECT_EQ(log.Count("native-scene: FMV rendering NATIVELY"), row.movie_native ? 1 : 0);
    EXPECT_EQ(LastMovieQuadDrawnNs() >= 0, row.movie_native);
  }
}

TEST_F(OverlayDrawTest, TouchPanelNeedsAStereoFrameAndRoom) {
  struct Row {
    const char* name;
    bool stereo;
    bool warming;
    std::uint32_t used;
    bool drawn;
  };
  // The panel needs 350,000 free bytes in the region. The first row leaves exactly that, the last
  // row one byte less.
  const Row rows[] = {
      {"stereo", true, false, kOverlayRegionBytes - 350'000, true},
      {"flat", false, false, 0, false},
      {"warming", true, true, 0, false},
      {"no room", true, false, kOverlayRegionBytes - 349'999, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    OverlayFrame frame = Overlay();
    frame.vr_stereo = row.stereo;
    frame.warming = row.warming;
    GpuState().overlay_ring_used = row.used;
    EXPECT_EQ(TouchPanelDrawn(frame), row.drawn);
  }
}

TEST_F(OverlayDrawTest, TheTouchPanelStepMarksPublishesAndDrawsOnlyWhenItCan) {
  struct Row {
    const char* name;
    bool stereo;
    bool warming;
    bool park_ui_passes;
    bool open;
    bool marked;
    bool park_ui_active;
    std::uint32_t draws;  // one per eye
  };
  // Marking and publishing follow different conditions. With the editor passes off the panel is
  // still marked but the park UI is published as inactive; with the menu closed both are set and
  // nothing is drawn.
  const Row rows[] = {
      {"flat", false, false, true, true, false, false, 0},
      {"warming", true, true, true, true, false, false, 0},
      {"editor passes off", true, false, false, true, true, false, 0},
      {"closed", true, false, true, false, true, true, 0},
      {"open", true, false, true, true, true, true, 2},
  };
  // The expected upload size comes from the real mesh builder, given the same open menu with unit
  // axes and scale 1 that each row sets up below.
  const std::uint32_t panel_bytes = static_cast<std::uint32_t>(
      BuildRadialMenuMesh(RadialMenuSnapshot{true, -1, {}, {1, 0, 0}, {0, 1, 0}, 1, {}}).size() *
      sizeof(OverlayVertex));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Arrange();
    // Starts as active, so the rows that expect false prove that the step clears it.
    PublishParkUiActive(true);
    {
      // The access object lives only in this block and is gone before the pass runs and reads the
      // menu.
      RadialMenuAccess access;
      access.state().open = row.open;
      access.state().axis_x[0] = access.state().axis_y[1] = access.state().scale = 1.0f;
      // Dated now, so that the menu counts as fresh when the pass looks at it.
      access.state().last_update_ns = SceneClockNs();
    }
    OverlayFrame frame = Overlay();
    frame.vr_stereo = row.stereo;
    frame.warming = row.warming;
    frame.eye_width = 640;
    GpuState().overlay_ring_used = 1024;
    EXPECT_EQ(DrawTouchPanelPass(frame, row.park_ui_passes), row.marked);
    EXPECT_EQ(ReadTouchPanelMark().visible, row.marked);
    EXPECT_EQ(RadialMenuAccess().park_ui_active(), row.park_ui_active);
    EXPECT_EQ(frame.overlay_draws, row.draws);
    // The mesh is stored once after the 1024 bytes already used, and both eyes draw from it. The
    // ring therefore grows by one mesh, not two.
    EXPECT_EQ(GpuState().overlay_ring_used, 1024u + (row.draws ? panel_bytes : 0u));
  }
  ResetRendererStores();
}

TEST_F(OverlayDrawTest, MenuBlurSigmaFollowsTheArmedFlag) {
  qel::test::ScopedSetting sigma("sorvane_menu_blur_sigma", "4.5");
  // The setting alone has no effect: the sigma reads 0 until the blur is armed, and 0 again once
  // it is disarmed.
  EXPECT_EQ(SettingsMenuBlurSigma(), 0.0);
  SetSettingsMenuBlur(true);
  EXPECT_EQ(SettingsMenuBlurSigma(), 4.5);
  SetSettingsMenuBlur(false);
  EXPECT_EQ(SettingsMenuBlurSigma(), 0.0);
  ResetCaptureStateForTesting();
}

}  // namespace
}  // namespace sorvane::native_scene::test
