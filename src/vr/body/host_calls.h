#pragma once

// Everything the body asks of the world around it, in one table: the VR
// bridge's shared state, the haptic vest, the steady clock, the entity
// identity store, the K key and the diagnostics folder. The body calls
// these only through Host(), so a test can swap the whole table (FakeHost
// beside the tests) and no real bridge, vest or window is touched.
//
// Threads: Host() is one acquire load; the table it returns stays valid
// while installed. Tests swap tables while no body code runs.

#include <cstdint>
#include <filesystem>

#include "renderer/hooks/matrix.h"
#include "vr/vr_shared_state.h"

namespace sorvane::vr::body_ik {

struct HostCalls {
  // The VR bridge.
  bool (*read_tracking_snapshot)(TrackingSnapshot* out) = nullptr;
  bool (*is_wipeout_guard_active)() = nullptr;
  bool (*is_seated_posture_enabled)() = nullptr;
  bool (*is_first_person_body_scene_present)() = nullptr;
  bool (*is_challenge_spectator_turn_active)() = nullptr;
  float (*sample_riding_kick_pulse)() = nullptr;
  void (*publish_body_anchor)(const native_scene::Matrix& anchor) = nullptr;
  void (*publish_render_body_anchor)(const native_scene::Matrix& anchor) = nullptr;
  void (*invalidate_first_person_body_anchor_for_reacquire)() = nullptr;
  void (*rebase_first_person_body_anchor_for_respawn)(const native_scene::Matrix& anchor) = nullptr;
  bool (*get_overridden_view_matrix)(std::uint32_t camera, native_scene::Matrix& out) = nullptr;
  void (*set_body_heading_hint)(bool airborne, double since_seconds) = nullptr;
  void (*set_body_heading_angle)(bool valid, float angle) = nullptr;

  // The haptic vest.
  void (*vest_tick)(double now_seconds) = nullptr;
  void (*vest_update_board_motion)(double now_seconds, std::uint32_t entity, std::uint32_t model,
                                   float x, float y, float z, bool contact, bool support20,
                                   bool support24) = nullptr;
  void (*vest_reset_board_motion)() = nullptr;

  // The monotonic steady clock in nanoseconds (the bridge's clock).
  std::int64_t (*steady_clock_ns)() = nullptr;
  // The owning entity of a MeshContext: true when the address is known
  // (owner 0 when it has none); false for 0 and unknown addresses.
  bool (*lookup_owner)(std::uint32_t context, std::uint32_t* owner) = nullptr;
  // Whether a key is held on the program's own windows (the K key of the
  // grip calibration).
  bool (*is_host_key_down)(std::uint16_t key) = nullptr;
  // The folder of the body's diagnostics files ("logs" under the working
  // folder); empty: none.
  std::filesystem::path (*diagnostics_folder)() = nullptr;
};

// The real services, every member set.
const HostCalls& RealHostCalls();

// The table in use: the real one unless a test installed its own.
const HostCalls& Host();

// Installs `calls` (kept by pointer, so it must outlive its use); null puts
// the real table back.
void SetHostCallsForTesting(const HostCalls* calls);

// The clock through the table: nanoseconds, and seconds as a double.
std::int64_t BodyNowNs();
double BodyNowSeconds();

}  // namespace sorvane::vr::body_ik
