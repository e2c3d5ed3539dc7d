#pragma once

#include <cstdint>

// What the scene assembly asks of the VR body, which sits above it: the
// render anchor of the first-person body at the smoothed camera's play
// time, and which draws the body tracks (the dynamic item interpolation
// keys those by identity and plays them without lag). The body registers its side at install; a null member is the least
// form named beside it.
//
// Threads: registered during start-up (and by tests); read by the guest
// render thread. One mutex guards a copy of the link.

#include <cstdint>

namespace sorvane::native_scene {

struct BodyQueryLink {
  // Publishes the body's render anchor for `play_time_s` with a smoothing
  // window of `window_ms`; null: no body, nothing to publish.
  void (*publish_render_smoothed_body_anchor)(double play_time_s, double window_ms) = nullptr;
  // Whether the MeshContext `ctx` draws the player's own skater (the body's
  // pose source); null: no item is.
  bool (*is_skater_sample_source)(std::uint32_t ctx) = nullptr;
  // The IK slot the body remapped source bone `bone_id` of the draw to;
  // null: none.
  bool (*find_remapped_bone_slot)(std::uint32_t ctx, std::uint32_t mesh, int bone_id,
                                  int* slot) = nullptr;
  // Whether the draw is mapped as the skater's board; null: false.
  bool (*has_board_mapping)(std::uint32_t ctx, std::uint32_t mesh) = nullptr;
  // The board heading yaw (radians) the body published in the last 0.25 s;
  // null: none.
  bool (*get_recent_board_heading_yaw)(float* yaw) = nullptr;
  // Whether the draw's bone remap holds bones other than the skater's own
  // (a loose board or prop); null: false.
  bool (*is_board_candidate_palette)(std::uint32_t ctx, std::uint32_t mesh) = nullptr;
};

// Replaces the registered link (a default BodyQueryLink unregisters).
void RegisterBodyQueryLink(const BodyQueryLink& link);
BodyQueryLink CurrentBodyQueryLink();

}  // namespace sorvane::native_scene
