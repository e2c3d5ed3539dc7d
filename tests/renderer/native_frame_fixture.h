#pragma once

// A recording device and command list, a frame context over them, and every
// process-wide state of the renderer put back to its start before and after
// each test.

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "capture/capture_state.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/renderer_link.h"
#include "capture/stores/instance_registration.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/kernel/guest_presence.h"
#include "qel_test/guest_address_space.h"
#include "qel_test/recording_nrhi_device.h"
#include "renderer/frame/movie_yield.h"
#include "renderer/frame/render_scene.h"
#include "renderer/frame/shader_table_compiler.h"
#include "renderer/frame/yield_rules.h"
#include "renderer/frame_stats.h"
#include "renderer/gpu_state.h"
#include "renderer/native_scene_hdr.h"
#include "renderer/native_scene_post.h"
#include "renderer/native_scene_volumetric.h"
#include "renderer/overlay/touch_panel.h"
#include "renderer/pipeline_set.h"
#include "renderer/renderer_state.h"
#include "renderer/resources/prewarm.h"
#include "renderer/resources/store_eviction.h"
#include "renderer/resources/texture_lifetime.h"
#include "renderer/scene/native_scene_ssr.h"
#include "renderer/scene_queries.h"
#include "scene/frame/frame_scene.h"
#include "scene/frame/scene_state.h"

namespace sorvane::native_scene::test {

namespace nrhi = qel::graphics::nrhi;
using qel::graphics::NativeGuestOutputRenderContext;

// Frames start no decode workers here: they would outlive the test's
// device and read its stand-in guest memory.
inline void NoPrewarmWorker(std::uint32_t) {}

// The renderer's state from its start, with frames starting no decode
// worker.
inline void ResetRendererStores() {
  ResetRendererStateForTesting();
  SetPrewarmWorkerStartForTesting(0, &NoPrewarmWorker);
}

inline void ResetRendererState() {
  ResetRendererStores();
  ResetSceneStateForTesting();
  ResetCaptureStateForTesting();
  // Gameplay: the yield rules let frames through.
  qel::kernel::guest_presence::NotifyContext(0, qel::kernel::guest_presence::kPresenceContextId, 1);
  RegisterRendererLink({});
  qel::graphics::SetNativeGuestOutputRenderer(nullptr, nullptr);
  qel::graphics::SetNativeGuestOutputPostProcessor(nullptr, nullptr);
  shader_table::Install(nullptr);
}

class NativeFrameTest : public testing::Test {
 protected:
  void SetUp() override {
    InstallGuardedReadHandler();
    ResetRendererState();
  }
  void TearDown() override {
    ResetRendererState();
    UninstallGuardedReadHandler();
  }

  // A frame context of backend number `api` on the recording device.
  NativeGuestOutputRenderContext Context(
      std::uint32_t api = NativeGuestOutputRenderContext::kApiVulkan) {
    NativeGuestOutputRenderContext context;
    context.api = api;
    context.output_width = 1280;
    context.output_height = 720;
    context.display_width = 1280;
    context.display_height = 720;
    context.device = &device_;
    context.cmd = &device_.cmd();
    context.output = output_;
    return context;
  }

  // Publishes a scene of `items` draw items.
  static void PublishScene(std::size_t items) {
    FrameScene scene;
    scene.items.resize(items);
    PublishFrameScene(std::move(scene));
  }

  // A guest address space with nothing committed: every guest read of the
  // frame's rules fails cleanly.
  static qel::test::GuestAddressSpace& GuestSpace() {
    static qel::test::GuestAddressSpace space;
    return space;
  }

  // Lets the capture side record a guest memory base, as its first
  // registration does.
  static void KeepGuestMemoryBase() { QueueMeshPrewarm(GuestSpace().base(), 0x1000); }

  qel::test::RecordingNrhiDevice device_;
  nrhi::Texture* output_ = device_.MakeOutputTexture(1280, 720, nrhi::Format::RGB10A2_UNORM);
};

}  // namespace sorvane::native_scene::test
