#pragma once

// The body's render-side operations as the VR presentation, the skater
// detection and the item rules reach them, each member named and typed as
// the body operation it stands for: InstallBody() registers the body's own
// functions, tests register scripted ones. The default table does the
// least: queries answer false (epochs 0), notices do nothing and the
// draw's captured values stay, so callers call without testing.
//
// Threads: registered during start-up (and by tests); read on the "GPU
// Commands" thread, per item, so reading is one acquire load of the
// registered table.

#include <cstddef>
#include <cstdint>

#include "renderer/hooks/matrix.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::vr::body_ik {

using native_scene::FrameScene;
using native_scene::Matrix;

// Which slots of one draw stand for head bones: bit j of the mask (byte
// j / 8, bit j % 8) for slot j.
struct HeadSlotMask {
  std::uint8_t mask[16] = {};
  bool has_head = false;
  // At least one mapped slot, and every mapped slot a head bone: the draw
  // is hidden.
  bool head_only = false;
};

// The bone count of a palette of `floats` floats (12 a bone) as the palette
// operations take it. Palettes hold at most 512 bones; a larger count is
// saturated, which every palette operation refuses the same way.
std::uint32_t PaletteBoneCount(std::size_t floats);

// The least forms, the default table's members.
bool FindNoBoneSlot(std::uint32_t ctx, std::uint32_t mesh, std::uint32_t source_bone,
                    std::uint16_t* slot);
bool IsNoSampleSource(std::uint32_t ctx);
bool IsNoDrawOfTheBody(std::uint32_t ctx, std::uint32_t mesh);
bool FindNoBoardPart(std::uint32_t ctx, std::uint32_t mesh, std::int32_t part, std::uint16_t* slot);
std::uint64_t NoEpoch();
void IgnoreNotice();
void IgnoreSwitch(bool on);
bool ReadNoValue(float* out);
bool ReadNoAirTime(double* air_begin_s);
bool ReadNoMatrix(Matrix* out);
void IgnoreRenderFlags(bool foot_bone20_on_deck, bool foot_bone24_on_deck);
bool BeginNoUpperBody(const Matrix& anchor, bool found, bool on_foot);
void CaptureNoPalette(std::uint32_t ctx, std::uint32_t mesh, const float* palette_rows,
                      std::uint32_t bone_count);
void UpdateNoBody(const FrameScene& scene);
bool FinalizeNoUpperBody();
void KeepLiftOffsets(float* base, float* per_share);
void PrepareNoSkateboard(const FrameScene& scene, bool found, bool on_foot,
                         const Matrix* extra_transform);
bool FindNoDrawMatrix(std::uint32_t ctx, std::uint32_t mesh, Matrix* out);
bool KeepDrawPalette(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                     std::uint32_t bone_count);
bool KeepLatchedPalette(std::uint32_t ctx, std::uint32_t mesh, float* palette_rows,
                        std::uint32_t bone_count, const Matrix& frame_anchor);
bool FindNoHeadSlots(std::uint32_t ctx, std::uint32_t mesh, HeadSlotMask* out);
bool KeepDeformedVertex(std::uint32_t ctx, std::uint32_t mesh, const std::uint8_t weights[4],
                        const std::int8_t slots[4], const float position[3], float out[3],
                        float* moved_share);
bool KeepSkinnedVertex(std::uint32_t ctx, std::uint32_t mesh, const std::uint8_t weights[4],
                       const std::uint8_t slots[4], const float position[3], std::int32_t mode,
                       float out[3]);
bool KeepRebasedVertices(const Matrix& target, const Matrix& captured_anchor,
                         const Matrix& draw_world, const Matrix& solved_anchor,
                         const float* vertices, std::uint32_t count, float* out_vertices);

struct BodyRenderOps {
  // --- The local skater and its board, for the on-foot detection.
  bool (*find_remapped_bone_slot)(std::uint32_t ctx, std::uint32_t mesh, std::uint32_t source_bone,
                                  std::uint16_t* slot) = FindNoBoneSlot;
  bool (*is_skater_sample_source)(std::uint32_t ctx) = IsNoSampleSource;
  bool (*has_board_mapping)(std::uint32_t ctx, std::uint32_t mesh) = IsNoDrawOfTheBody;
  bool (*is_skater_body_palette)(std::uint32_t ctx, std::uint32_t mesh) = IsNoDrawOfTheBody;
  bool (*find_board_part_palette_index)(std::uint32_t ctx, std::uint32_t mesh, std::int32_t part,
                                        std::uint16_t* slot) = FindNoBoardPart;
  std::uint64_t (*get_board_mapping_epoch)() = NoEpoch;
  void (*notify_explicit_board_loose)() = IgnoreNotice;
  void (*notify_confirmed_riding_mount)() = IgnoreNotice;
  void (*notify_confirmed_riding_dismount)() = IgnoreNotice;
  void (*set_skateboard_carry_allowed)(bool allowed) = IgnoreSwitch;
  void (*request_trusted_board_carry_reacquire)() = IgnoreNotice;
  void (*request_scripted_board_carry_reacquire)() = IgnoreNotice;
  void (*enforce_skateboard_riding_ownership)() = IgnoreNotice;

  // --- Presentation of the render-owned body, for the VR frame step.
  void (*set_local_skater_selection_switch_allowed)(bool allowed) = IgnoreSwitch;
  std::uint64_t (*get_local_skater_conflict_epoch)() = NoEpoch;
  std::uint64_t (*get_local_skater_return_epoch)() = NoEpoch;
  void (*notify_local_presentation_return)() = IgnoreNotice;
  void (*reset_render_owned_body_presentation)() = IgnoreNotice;
  void (*set_render_owned_scene_ready)(bool ready) = IgnoreSwitch;
  // The riding air state for the bridge's turn logic: airborne, with the
  // air's start (seconds) when given.
  bool (*get_pending_heading_hint)(double* air_begin_s) = ReadNoAirTime;
  // A travel heading sample younger than 350 ms.
  bool (*get_recent_heading_sample)(float* yaw) = ReadNoValue;
  void (*set_local_skater_render_flags)(bool foot_bone20_on_deck,
                                        bool foot_bone24_on_deck) = IgnoreRenderFlags;
  // Begins the frame's body at its first-person anchor (the world carrier
  // of tracking space).
  bool (*begin_render_owned_upper_body_internal)(const Matrix& anchor, bool found,
                                                 bool on_foot) = BeginNoUpperBody;
  // Reads the skater palette of one item (the scene is shared and stays
  // as published; the body keeps its remapped copy).
  void (*capture_render_palette)(std::uint32_t ctx, std::uint32_t mesh, const float* palette_rows,
                                 std::uint32_t bone_count) = CaptureNoPalette;
  void (*update_render_owned_body)(const FrameScene& scene) = UpdateNoBody;
  bool (*finalize_render_owned_upper_body_internal)() = FinalizeNoUpperBody;
  bool (*read_render_root_delta)(Matrix* out) = ReadNoMatrix;
  void (*get_render_body_lift_offsets)(float* base, float* per_share) = KeepLiftOffsets;
  // The body's state; its translation is the camera delta (metres, world).
  bool (*read_render_body_state)(Matrix* out) = ReadNoMatrix;
  bool (*get_render_owned_right_shoulder_lead_camera_delta)(float delta[3]) = ReadNoValue;
  void (*set_render_frame_context)(bool presentation_stream) = IgnoreSwitch;
  // `extra_transform` (the tracked hand's pose) may be null.
  void (*prepare_render_skateboard)(const FrameScene& scene, bool found, bool on_foot,
                                    const Matrix* extra_transform) = PrepareNoSkateboard;

  // --- Per-draw work of the item draw on the local skater and its board.
  // Palettes are `bone_count` rows of 12 floats (see PaletteBoneCount).
  // The rendered board root of a board draw.
  bool (*get_render_board_root_matrix)(std::uint32_t ctx, std::uint32_t mesh,
                                       Matrix* out) = FindNoDrawMatrix;
  // Writes the rendered board parts into the draw's palette copy.
  bool (*write_render_board_parts_to_palette)(std::uint32_t ctx, std::uint32_t mesh,
                                              float* palette_rows,
                                              std::uint32_t bone_count) = KeepDrawPalette;
  // Writes the solved upper body into the draw's palette copy.
  bool (*apply_render_owned_upper_body_internal)(std::uint32_t ctx, std::uint32_t mesh,
                                                 float* palette_rows,
                                                 std::uint32_t bone_count) = KeepDrawPalette;
  // Late-latches the hands of the palette copy against the frame's anchor.
  bool (*apply_render_hand_position_late_latch)(std::uint32_t ctx, std::uint32_t mesh,
                                                float* palette_rows, std::uint32_t bone_count,
                                                const Matrix& frame_anchor) = KeepLatchedPalette;
  bool (*lookup_head_slot_mask)(std::uint32_t ctx, std::uint32_t mesh,
                                HeadSlotMask* out) = FindNoHeadSlots;
  // The solved anchor bone (the hand pose a fitted piece follows).
  bool (*get_solved_anchor_bone_matrix)(std::uint32_t ctx, std::uint32_t mesh,
                                        Matrix* out) = FindNoDrawMatrix;
  // One vertex from the drawn to the solved pose; `moved_share` may be null.
  bool (*deform_vertex_to_solved_pose)(std::uint32_t ctx, std::uint32_t mesh,
                                       const std::uint8_t weights[4], const std::int8_t slots[4],
                                       const float position[3], float out[3],
                                       float* moved_share) = KeepDeformedVertex;
  // Mode 1: world position to bone-space offset; mode 0: back.
  bool (*skin_vertex_to_solved_pose)(std::uint32_t ctx, std::uint32_t mesh,
                                     const std::uint8_t weights[4], const std::uint8_t slots[4],
                                     const float position[3], std::int32_t mode,
                                     float out[3]) = KeepSkinnedVertex;
  // Carries fitted vertices (14 floats each) from their captured frame to
  // the current solved one.
  bool (*rebase_vertex_array)(const Matrix& target, const Matrix& captured_anchor,
                              const Matrix& draw_world, const Matrix& solved_anchor,
                              const float* vertices, std::uint32_t count,
                              float* out_vertices) = KeepRebasedVertices;
};

// Replaces the registered table (a default BodyRenderOps unregisters).
// Each registered table is kept for the process, so that a reference
// handed out stays valid; tables are registered at install and by tests.
void RegisterBodyRenderOps(const BodyRenderOps& ops);
const BodyRenderOps& CurrentBodyRenderOps();

}  // namespace sorvane::vr::body_ik
