#pragma once

// The guest road's published frame drawn in stereo on the Vulkan native
// device: the scene item draw paints each hand mesh in its own solid
// colour (debug view 2), each eye into its 512 x 512 half of the output,
// and the markers are found in both halves read back. A frame reaches the
// scene pass directly, or through the renderer's frame callback with the
// eyes a VR begin returns (a scripted one, or the bridge's).

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "capture/stores/instance_registration.h"
#include "frame_road_fixture.h"
#include "gpu_scene_release.h"
#include "program_thread.h"
#include "qel_test/native_frame_harness.h"
#include "qel_test/vulkan_environment.h"
#include "renderer/frame/render_scene.h"
#include "renderer/frame/shader_table_compiler.h"
#include "renderer/frame_stats.h"
#include "renderer/gpu_state.h"
#include "renderer/hooks/vr_frame_link.h"
#include "renderer/pipeline_set.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/mesh_decode.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/texture_serving.h"
#include "renderer/scene/scene_item_draw.h"
#include "renderer/scene/scene_pass.h"
#include "renderer/shader_table.h"
#include "scene/frame/scene_state.h"
#include "scene/overlay_publication.h"

namespace sorvane::vr::body_ik::road {

using native_scene::DrawItem;
using native_scene::FrameScene;
using native_scene::GpuState;
using native_scene::InvertMatrix4x4;
using native_scene::MulMatrix4x4;
using qel::test::NativeFrameHarness;
using qel::test::ScopedScalar;
namespace nrhi = qel::graphics::nrhi;

inline constexpr std::uint32_t kEye = 512;
// The hand meshes' one triangle, as big-endian 16-bit indices.
inline constexpr std::uint8_t kTriangle[6] = {0, 0, 0, 1, 0, 2};
// Half the distance between the eyes, and their field of view: 90 degrees
// both ways.
inline constexpr float kHalfIpd = 0.032f;
inline constexpr float kTanHalfFov = 1.0f;
inline constexpr float kNear = 0.05f;
inline constexpr float kFar = 100.0f;

inline float Dot(V3 a, V3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline V3 Cross(V3 a, V3 b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
inline V3 Unit(V3 a) { return a * (1.0f / Len(a)); }

// One eye: its position and axes (right, up, forward; right x up is
// forward) and the view-projection they make, row vectors, depth 0..1.
struct EyeView {
  V3 position, right, up, forward;
  float view_proj[16] = {};
};

inline EyeView MakeEye(V3 position, V3 right, V3 up, V3 forward) {
  EyeView eye{position, right, up, forward};
  const float s = 1.0f / kTanHalfFov;
  const float a = kFar / (kFar - kNear);
  const float b = -kNear * kFar / (kFar - kNear);
  const V3 axes[3] = {right * s, up * s, forward};
  float* m = eye.view_proj;
  for (int c = 0; c < 2; ++c) {
    m[0 + c] = c == 0 ? axes[0].x : axes[1].x;
    m[4 + c] = c == 0 ? axes[0].y : axes[1].y;
    m[8 + c] = c == 0 ? axes[0].z : axes[1].z;
    m[12 + c] = -Dot(position, axes[c]);
  }
  m[3] = forward.x;
  m[7] = forward.y;
  m[11] = forward.z;
  m[15] = -Dot(position, forward);
  for (int r = 0; r < 4; ++r) m[4 * r + 2] = a * m[4 * r + 3] + (r == 3 ? b : 0.0f);
  return eye;
}

struct Pixel {
  double x = 0, y = 0;
};

// Where a point lands in its eye's half, from the eye's axes and field of
// view alone (not through the matrix the renderer gets).
inline Pixel Project(const EyeView& eye, V3 p) {
  const V3 d = p - eye.position;
  const double depth = Dot(d, eye.forward);
  const double x = Dot(d, eye.right) / (depth * kTanHalfFov);
  const double y = Dot(d, eye.up) / (depth * kTanHalfFov);
  return {(x * 0.5 + 0.5) * kEye, (0.5 - y * 0.5) * kEye};
}

// Each eye's marker of each hand: its pixels' centre and count.
struct Marker {
  std::uint32_t pixels = 0;
  Pixel centre;
};
struct Shot {
  Marker marker[2][2];  // [eye][side]
  std::uint32_t clear_pixels[2] = {};
  std::uint32_t other_pixels = 0;
};

// The bridge's begin as the test scripts it: stereo, the eyes given.
inline const EyeView* scripted_eyes = nullptr;
inline native_scene::VrFrameRecord ScriptedBegin(const qel::graphics::NativeGuestOutputRenderContext&,
                                          const float*, const float*, const float*, bool) {
  native_scene::VrFrameRecord record;
  if (scripted_eyes == nullptr) return record;
  record.stereo = true;
  record.views_valid = true;
  record.eye_width = static_cast<float>(kEye);
  for (int eye = 0; eye < 2; ++eye) {
    std::memcpy(record.eyes[eye].view_proj.m, scripted_eyes[eye].view_proj,
                sizeof(scripted_eyes[eye].view_proj));
    record.eyes[eye].position[0] = scripted_eyes[eye].position.x;
    record.eyes[eye].position[1] = scripted_eyes[eye].position.y;
    record.eyes[eye].position[2] = scripted_eyes[eye].position.z;
  }
  return record;
}

// Frames start no decode workers: they would outlive the device.
inline void NoPrewarmWorker(std::uint32_t) {}

// How a frame reaches the scene pass: called directly, or through the
// renderer's frame callback with the eyes from the VR begin.
enum class Road { kScenePass, kFrameCallback };

class FrameRoadPixelsFixture : public FrameRoadFixture<qel::test::VulkanTest> {
 protected:
  // Markers some 20 pixels across at the eyes' distance.
  FrameRoadPixelsFixture() { marker_ = 0.05f; }

  void SetUp() override {
    FrameRoadFixture::SetUp();
    ResetRenderer();
    native_scene::shader_table::Install(&native_scene::NativeShaderTable());
    harness_ = std::make_unique<NativeFrameHarness>(NativeFrameHarness::Backend::kVulkan);
    device_ = harness_->device();
    ASSERT_NE(device_, nullptr);
  }
  void TearDown() override {
    if (device_) ReleaseRenderer();
    harness_.reset();
    ResetRenderer();
    native_scene::shader_table::Install(nullptr);
    FrameRoadFixture::TearDown();
  }
  static void ResetRenderer() {
    scripted_eyes = nullptr;
    native_scene::RegisterVrFrameLink({});
    native_scene::ResetRendererStateForTesting();
    native_scene::SetPrewarmWorkerStartForTesting(0, &NoPrewarmWorker);
    native_scene::ResetSceneStateForTesting();
  }
  void ReleaseRenderer() {
    native_scene::test::ReleaseGpuSceneObjects(device_);
  }

  // The hand meshes resident as a decode of their guest vertices leaves
  // them (the item's own vertex data; its index buffer object holds no
  // data in the guest, so the triangle's indices are given).
  void MakeResident(const DrawItem& item) {
    auto found = GpuState().mesh_store.find(item.mesh);
    if (found != GpuState().mesh_store.end() && found->second.fingerprint == item.fp) return;
    ASSERT_EQ(found, GpuState().mesh_store.end()) << "a hand mesh changed its fingerprint";
    DrawItem decode = item;
    decode.ib_count = 3;
    native_scene::MeshEntry entry;
    ASSERT_TRUE(
        native_scene::DecodeMesh(device_, guest_.base(), decode, entry, nullptr, kTriangle));
    entry.fingerprint = item.fp;
    GpuState().mesh_store[item.mesh] = std::move(entry);
  }

  // The published scene with its hand meshes resident, and their debug
  // colours; null (a failure) without a scene.
  std::shared_ptr<const FrameScene> PrepareHands(float (&colours)[2][3]) {
    auto scene = native_scene::GetPublishedFrameScene();
    if (scene == nullptr) {
      ADD_FAILURE() << "no published scene";
      return nullptr;
    }
    for (const DrawItem& item : scene->items) {
      for (int side = 0; side < 2; ++side) {
        if (item.ctx != kHands[side].ctx) continue;
        native_scene::DebugMeshColor(item.mesh, colours[side]);
        MakeResident(item);
      }
    }
    return scene;
  }

  // The published scene in stereo through the scene pass, read back, its
  // markers found by their debug colours.
  Shot Render(const EyeView (&eyes)[2]) {
    return road_ == Road::kScenePass ? RenderPass(eyes) : RenderCallback(eyes);
  }

  // Through the frame callback, with the eyes given to a scripted VR begin,
  // or (null) from the begin registered. Frames the callback declines (the
  // takeover's settle) are ended unread, at most a few.
  Shot RenderCallback(const EyeView* eyes) {
    Shot shot;
    float colours[2][3] = {};
    const auto scene = PrepareHands(colours);
    if (scene == nullptr) return shot;
    if (eyes != nullptr) {
      scripted_eyes = eyes;
      native_scene::VrFrameLink link;
      link.begin = &ScriptedBegin;
      native_scene::RegisterVrFrameLink(link);
    }
    // A prewarm request keeps the guest memory base, as the capture's
    // first registration does; the frame callback reads the guest there.
    native_scene::QueueMeshPrewarm(guest_.base(), kHands[kLeft].ctx + 0x80);
    for (int attempt = 0; attempt < 8; ++attempt) {
      const qel::graphics::NativeGuestOutputRenderContext* context =
          harness_->BeginFrame(2 * kEye, kEye);
      if (context == nullptr) {
        ADD_FAILURE() << "no frame";
        return shot;
      }
      const bool drawn = native_scene::RenderScene(*context, nullptr);
      const qel::graphics::NativeGuestOutputRenderContext ended = *context;
      if (!drawn) {
        harness_->EndFrame();
        FrameEnded(ended, false);
        continue;
      }
      const std::vector<std::vector<std::uint8_t>> texels =
          harness_->EndFrame({{context->output, nrhi::ResourceState::kGuestOutput}});
      FrameEnded(ended, true);
      return Analyse(texels, colours);
    }
    ADD_FAILURE() << "the frame callback drew no frame";
    return shot;
  }
  // After a frame of the callback was submitted, drawn or declined (where
  // the program's submission callback runs).
  virtual void FrameEnded(const qel::graphics::NativeGuestOutputRenderContext&, bool) {}

  Shot RenderPass(const EyeView (&eyes)[2]) {
    Shot shot;
    float colours[2][3] = {};
    const auto scene = PrepareHands(colours);
    if (scene == nullptr) return shot;
    const qel::graphics::NativeGuestOutputRenderContext* context =
        harness_->BeginFrame(2 * kEye, kEye);
    if (context == nullptr || !native_scene::EnsurePipeline(*context)) {
      ADD_FAILURE() << "no frame";
      return shot;
    }
    native_scene::ScenePassFrame frame;
    frame.context = context;
    frame.scene = scene.get();
    frame.debug_mode = 2;
    frame.vr = true;
    frame.eye_width = static_cast<float>(kEye);
    frame.guest_memory = guest_.base();
    for (int eye = 0; eye < 2; ++eye) {
      std::memcpy(frame.eye_view_proj[eye], eyes[eye].view_proj, sizeof(eyes[eye].view_proj));
      frame.eye_position[eye][0] = eyes[eye].position.x;
      frame.eye_position[eye][1] = eyes[eye].position.y;
      frame.eye_position[eye][2] = eyes[eye].position.z;
    }
    native_scene::RenderScenePass(frame);
    EXPECT_EQ(frame.drawn_items, 2u);
    if (frame.output_state != nrhi::ResourceState::kGuestOutput) {
      context->cmd->TransitionTexture(context->output, frame.output_state,
                                      nrhi::ResourceState::kGuestOutput);
    }
    const std::vector<std::vector<std::uint8_t>> texels =
        harness_->EndFrame({{context->output, nrhi::ResourceState::kGuestOutput}});
    return Analyse(texels, colours);
  }

  // The markers of a read-back output, found by their debug colours.
  static Shot Analyse(const std::vector<std::vector<std::uint8_t>>& texels,
                      const float (&colours)[2][3]) {
    Shot shot;
    if (texels.size() != 1 || texels[0].size() != 2u * kEye * kEye * 4) {
      ADD_FAILURE() << "no read-back";
      return shot;
    }
    auto texel = [&](std::uint32_t x, std::uint32_t y) {
      std::uint32_t word;
      std::memcpy(&word, &texels[0][(y * 2 * kEye + x) * 4], 4);
      return word;
    };
    auto near = [&](std::uint32_t word, const float(&rgb)[3]) {
      for (int c = 0; c < 3; ++c) {
        if (std::fabs(((word >> (10 * c)) & 1023) / 1023.0f - rgb[c]) > 2.0f / 255.0f) {
          return false;
        }
      }
      return true;
    };
    // The clear colour: a corner, far from both hands in both eyes.
    const std::uint32_t clear = texel(0, 0);
    EXPECT_FALSE(near(clear, colours[kLeft]) || near(clear, colours[kRight]));
    for (std::uint32_t y = 0; y < kEye; ++y) {
      for (std::uint32_t x = 0; x < 2 * kEye; ++x) {
        const std::uint32_t word = texel(x, y);
        const int eye = static_cast<int>(x / kEye);
        if (word == clear) {
          ++shot.clear_pixels[eye];
          continue;
        }
        bool marker = false;
        for (int side = 0; side < 2; ++side) {
          if (!near(word, colours[side])) continue;
          Marker& m = shot.marker[eye][side];
          ++m.pixels;
          m.centre.x += x - eye * kEye + 0.5;
          m.centre.y += y + 0.5;
          marker = true;
          break;
        }
        if (!marker) ++shot.other_pixels;
      }
    }
    for (auto& eye : shot.marker) {
      for (Marker& m : eye) {
        if (m.pixels == 0) continue;
        m.centre.x /= m.pixels;
        m.centre.y /= m.pixels;
      }
    }
    return shot;
  }

  // Between two shots the left marker moved in each eye by that eye's
  // `from` to `to` (within `tolerance` pixels), the right one by at most a
  // pixel.
  static void ExpectLeftMoved(const Shot& before, const Shot& after, const Pixel (&from)[2],
                              const Pixel (&to)[2], double tolerance) {
    for (int eye = 0; eye < 2; ++eye) {
      SCOPED_TRACE(eye);
      const Marker& left0 = before.marker[eye][kLeft];
      const Marker& left1 = after.marker[eye][kLeft];
      EXPECT_NEAR(left1.centre.x - left0.centre.x, to[eye].x - from[eye].x, tolerance);
      EXPECT_NEAR(left1.centre.y - left0.centre.y, to[eye].y - from[eye].y, tolerance);
      const Marker& right0 = before.marker[eye][kRight];
      const Marker& right1 = after.marker[eye][kRight];
      EXPECT_LE(std::hypot(right1.centre.x - right0.centre.x, right1.centre.y - right0.centre.y),
                1.0);
    }
  }

  // Both markers in both halves over the clear colour, edges aside.
  static void ExpectMarkers(const Shot& shot) {
    std::uint32_t marker_pixels = 0;
    for (int eye = 0; eye < 2; ++eye) {
      SCOPED_TRACE(eye);
      for (int side = 0; side < 2; ++side) {
        EXPECT_GT(shot.marker[eye][side].pixels, 50u) << "side " << side;
        marker_pixels += shot.marker[eye][side].pixels;
      }
      EXPECT_GT(shot.clear_pixels[eye], kEye * kEye * 9 / 10);
    }
    EXPECT_LT(shot.other_pixels, marker_pixels / 2) << "pixels neither marker nor clear";
  }

  std::unique_ptr<NativeFrameHarness> harness_;
  nrhi::Device* device_ = nullptr;
  Road road_ = Road::kScenePass;
  // The renderer's "GPU Commands" thread, for the tests that draw there
  // and read that thread's body state.
  std::unique_ptr<ProgramThread> render_thread_ = std::make_unique<ProgramThread>();
  qel::test::ScopedSetting debug_{"sorvane_native_render_scene_debug", "2"};
  // The scene pass alone: no HDR plane or splines after it.
  qel::test::ScopedSetting hdr_{"sorvane_native_render_scene_hdr", "false"};
  qel::test::ScopedSetting msaa_{"sorvane_native_render_scene_msaa", "4"};
  qel::test::ScopedSetting splines_{"sorvane_native_render_scene_splines", "false"};
};

}  // namespace sorvane::vr::body_ik::road
