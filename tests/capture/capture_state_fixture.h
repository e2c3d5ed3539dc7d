#pragma once

// A guest address space, an image to build game objects in, a fake capture
// clock, and the capture's process-wide state (caches, notes, queues, stamps,
// the lighting map, the identity store) back to its initial values around
// every test.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "capture/capture_state.h"
#include "capture/capture_stats.h"
#include "capture/recording/char_lighting.h"
#include "capture/recording/front_end_screens.h"
#include "capture/recording/post_effect_constants.h"
#include "capture/recording/render_state_notes.h"
#include "capture/recording/shader_classes.h"
#include "capture/recording/skinned_state.h"
#include "capture/scene_frame.h"
#include "capture/stores/entity_identity.h"
#include "capture/stores/instance_registration.h"
#include "capture/stores/mesh_decode_cache.h"
#include "capture/stores/prewarm_queue.h"
#include "capture/stores/texture_handle_map.h"
#include "guest_image.h"
#include "guest_space_fixture.h"

namespace sorvane::native_scene::test {

// The objects of a test's image live here.
inline constexpr std::uint32_t kImageBase = 0x40100000;

class CaptureStateTest : public GuestSpaceTest {
 protected:
  void SetUp() override {
    GuestSpaceTest::SetUp();
    ResetCaptureState();
    fake_now_.store(1'000'000'000'000, std::memory_order_relaxed);
    SetCaptureClockForTesting(&FakeNow);
  }
  void TearDown() override {
    SetCaptureClockForTesting(nullptr);
    ResetCaptureState();
    GuestSpaceTest::TearDown();
  }

  static void ResetCaptureState() {
    ResetCaptureStateForTesting();
    {
      MeshDecodeCache& cache = GetMeshDecodeCache();
      std::lock_guard lock(cache.mutex);
      cache.entries.clear();
    }
    PrewarmQueue& queue = GetPrewarmQueue();
    std::lock_guard lock(queue.mutex);
    queue.registration_requests.clear();
    queue.stamps.clear();
    queue.renderer_frame.store(0);
  }

  // The fake monotonic clock, in nanoseconds.
  static std::int64_t FakeNow() { return fake_now_.load(std::memory_order_relaxed); }
  static void Advance(std::int64_t ns) { fake_now_.fetch_add(ns, std::memory_order_relaxed); }

  GuestImage image_{kImageBase, 0};

 private:
  static inline std::atomic<std::int64_t> fake_now_{0};
};

}  // namespace sorvane::native_scene::test
