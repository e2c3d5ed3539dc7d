#pragma once

// What the scene assembly and the renderer ask of the VR body, which sits
// above them both: the render anchor of the first-person body at the
// smoothed camera's play time, and which draws are the body's (the dynamic
// item interpolation keys those by identity and plays them without lag; the
// census, the shadow casters and the draw order single out the player's own
// skater). Each member is named and typed as the body operation it stands
// for. The body registers its side at install; the default table does the
// least: no body, nothing published, no draw is the body's.
//
// Threads: registered during start-up (and by tests); read by the guest
// render thread and the "GPU Commands" thread. One mutex guards a copy of
// the link.

#include <cstdint>

namespace sorvane::native_scene {

// The least forms, the default table's members.
void PublishNoBodyAnchor(double play_time_s, double window_ms);
bool IsNoSkaterSampleSource(std::uint32_t ctx);
bool FindNoRemappedBoneSlot(std::uint32_t ctx, std::uint32_t mesh, std::uint32_t source_bone,
                            std::uint16_t* slot);
bool HasNoBoardMapping(std::uint32_t ctx, std::uint32_t mesh);
bool GetNoBoardHeadingYaw(float* yaw);
bool IsNoSkaterBodyPalette(std::uint32_t ctx, std::uint32_t mesh);

struct BodyQueryLink {
  // Publishes the body's render anchor for `play_time_s` with a smoothing
  // window of `window_ms`.
  void (*publish_render_smoothed_body_anchor)(double play_time_s,
                                              double window_ms) = PublishNoBodyAnchor;
  // Whether the MeshContext `ctx` draws the player's own skater (the body's
  // pose source).
  bool (*is_skater_sample_source)(std::uint32_t ctx) = IsNoSkaterSampleSource;
  // The IK slot the body remapped source bone `source_bone` of the draw to.
  bool (*find_remapped_bone_slot)(std::uint32_t ctx, std::uint32_t mesh, std::uint32_t source_bone,
                                  std::uint16_t* slot) = FindNoRemappedBoneSlot;
  // Whether the draw is mapped as the skater's board.
  bool (*has_board_mapping)(std::uint32_t ctx, std::uint32_t mesh) = HasNoBoardMapping;
  // The board heading yaw (radians) the body published in the last 0.25 s.
  bool (*get_recent_board_heading_yaw)(float* yaw) = GetNoBoardHeadingYaw;
  // Whether the draw's bone remap holds bones other than the skater's own
  // (a loose board or prop).
  bool (*is_skater_body_palette)(std::uint32_t ctx, std::uint32_t mesh) = IsNoSkaterBodyPalette;
};

// Replaces the registered link (a default BodyQueryLink unregisters).
void RegisterBodyQueryLink(const BodyQueryLink& link);
BodyQueryLink CurrentBodyQueryLink();

}  // namespace sorvane::native_scene
