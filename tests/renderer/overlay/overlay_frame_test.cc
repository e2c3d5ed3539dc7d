// The 2D layer inside whole native frames on a recording device: the
// published 2D draws are replayed with their textures resolved in the
// frame, each frame's 2D region starts empty, and the resolver's frame
// closes with the callback.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "capture/capture_state.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/recording/draw_completion.h"
#include "native_frame_fixture.h"
#include "qel/core/byte_order.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/scoped_setting.h"
#include "renderer/gpu_state.h"
#include "renderer/overlay/overlay_textures.h"
#include "renderer/renderer_state.h"
#include "scene/frame/scene_state.h"
#include "scene/overlay_publication.h"

namespace sorvane::native_scene::test {
namespace {

constexpr std::uint32_t kVertices = 0x40800000;

nrhi::Device* decode_device = nullptr;
std::vector<std::uint32_t> decoded;
bool Decode(const NativeGuestOutputRenderContext& context, const std::uint8_t*,
            const std::uint32_t* words, std::uint8_t, TextureEntry& entry, DeferredUpload*) {
  // The inline decode records its upload on the frame's own command list.
  if (!context.cmd) return false;
  decoded.push_back(words[1]);
  std::memcpy(entry.words, words, sizeof(entry.words));
  nrhi::TextureDesc desc;
  desc.width = desc.height = 4;
  entry.texture = decode_device->CreateTexture(desc);
  entry.view = decode_device->CreateTextureView(entry.texture, nrhi::TextureViewDesc{});
  entry.valid = 1;
  return true;
}
std::uint64_t Kept(const std::uint8_t*, const TextureEntry& entry) { return entry.fingerprint; }
const ResourceDecoders kDecoders = {nullptr, Decode, nullptr, Kept, nullptr, nullptr};

class OverlayFrameTest : public NativeFrameTest {
 protected:
  void SetUp() override {
    NativeFrameTest::SetUp();
    ResetCaptureStateForTesting();
    ResetSceneStateForTesting();
    ResetRendererStores();
    decode_device = &device_;
    decoded.clear();
    SetResourceDecoders(&kDecoders);
    InstallGuardedReadHandler();
    space_.Commit(kVertices, 0x1000);
  }
  void TearDown() override {
    SetResourceDecoders(nullptr);
    ResetRendererStores();
    ResetSceneStateForTesting();
    ResetCaptureStateForTesting();
    UninstallGuardedReadHandler();
    NativeFrameTest::TearDown();
  }

  // Publishes one textured triangle list of six stride-24 vertices.
  void PublishTexturedDraw() {
    for (std::uint32_t n = 0; n < 6; ++n) {
      for (std::uint32_t i = 0; i < 6; ++i) {
        qel::StoreBigEndian<std::uint32_t>(space_.at(kVertices + n * 24 + 4 * i),
                                           std::bit_cast<std::uint32_t>(float(n + i)));
      }
    }
    Draw2dRecord record;
    record.a1 = 4;
    record.primitives = 6;
    record.stride = 24;
    record.vertex_data = kVertices;
    record.pass_mask = 0x01;
    record.fetch[0] = 2;
    record.fetch[1] = 0x1A000000;
    record.fetch[2] = 63 | (63 << 13);
    Append2dRecordForTesting(record);
    Publish2dDraws(space_.base());
    ASSERT_EQ(Published2dDraws().size(), 1u);
  }

  qel::test::GuestAddressSpace space_;
};

TEST_F(OverlayFrameTest, NativeFramesReplayThePublished2dDraws) {
  qel::test::ScopedSetting scene("sorvane_native_render_scene", "true");
  KeepGuestMemoryBase();
  PublishScene(1);
  PublishTexturedDraw();

  for (int frame = 0; frame < 2; ++frame) {
    SCOPED_TRACE(frame);
    device_.cmd().Clear();
    GpuState().overlay_ring_used = 4096;  // left by an earlier frame
    ASSERT_TRUE(RenderScene(Context(), nullptr));
    ASSERT_NE(GpuState().pso_2d, nullptr);
    // Decoded inline in the first frame, served from the store after.
    EXPECT_EQ(decoded, std::vector<std::uint32_t>{0x1A000000});
    const auto key = GpuState().tex_store.find(TextureKey(Published2dDraws()[0].fetch));
    ASSERT_NE(key, GpuState().tex_store.end());

    const std::vector<qel::test::NrhiCommand>& commands = device_.cmd().commands();
    bool overlay_bound = false;
    int overlay_draws = 0;
    const void* element = nullptr;
    for (const qel::test::NrhiCommand& command : commands) {
      if (command.op == "SetPipeline") overlay_bound = command.objects[0] == GpuState().pso_2d;
      if (!overlay_bound) continue;
      if (command.op == "SetTextureView" && command.args[0] == 1) element = command.objects[0];
      if (command.op == "Draw") {
        EXPECT_EQ(command.args[0], 6u);
        ++overlay_draws;
      }
    }
    EXPECT_EQ(overlay_draws, 1);
    EXPECT_EQ(element, key->second.view);
    // The frame's 2D region held only this frame's draw.
    EXPECT_EQ(GpuState().overlay_ring_used, 6u * 28u);
  }

  // Outside a frame nothing is decoded: the resolver's frame has closed.
  const std::uint32_t other[6] = {2, 0x1B000000, 0, 0, 0, 0};
  EXPECT_EQ(Resolve2dTexture(other, false, false), &GpuState().white_texture);
  EXPECT_EQ(decoded.size(), 1u);
}

}  // namespace
}  // namespace sorvane::native_scene::test
