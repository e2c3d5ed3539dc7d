#pragma once

// The body's render-side operations as the VR presentation, the skater
// detection and the item rules reach them: InstallBody() registers the
// body's own, tests register scripted ones. The default table does the
// least: queries answer false (epochs 0), notices do nothing and the
// draw's captured values stay, so callers call without testing.
//
// Threads: registered during start-up (and by tests); read on the "GPU
// Commands" thread, per item, so reading is one acquire load of the
// registered table.

#include <cstddef>
#include <cstdint>

#include "renderer/matrix.h"
#include "scene/frame_scene.h"

namespace sorvane::vr::body_ik {

using native_scene::FrameScene;
using native_scene::Matrix;

// Which palette slots of one draw are head bones (bit j of byte j / 8 for
// slot j), and whether the draw is head only (then it is hidden).
struct BodyDrawBinding {
  std::uint8_t bone_mask[16] = {};
  std::uint8_t has_head = 0;
  std::uint8_t hidden = 0;
};

// The least forms, the default table's members.
bool FindNoBoneSlot(std::uint32_t ctx, std::uint32_t mesh, std::uint32_t bone, std::uint16_t* slot);
bool IsNoSampleSource(std::uint32_t ctx);
bool IsNoDrawOfTheBody(std::uint32_t ctx, std::uint32_t mesh);
bool FindNoBoardPart(std::uint32_t ctx, std::uint32_t mesh, int part, std::uint16_t* slot);
std::uint64_t NoEpoch();
void IgnoreNotice();
void IgnoreSwitch(bool on);
bool ReadNoValue(float* out);
void IgnoreRenderFlags(std::uint8_t foot_bone20_on_deck, std::uint8_t foot_bone24_on_deck);
bool BeginNoUpperBody(const float* anchor, bool found, bool on_foot);
void CaptureNoPalette(std::uint32_t ctx, std::uint32_t mesh, const float* bones,
                      std::size_t bone_count);
void UpdateNoBody(const FrameScene& scene);
bool FinalizeNoUpperBody();
void KeepLiftOffsets(float* forward, float* side);
void IgnoreFrameContext(std::uint32_t value);
void PrepareNoSkateboard(const FrameScene& scene, bool found, bool on_foot, const float* hand_pose);
bool FindNoDrawMatrix(std::uint32_t ctx, std::uint32_t mesh, Matrix* out);
bool KeepDrawPalette(std::uint32_t ctx, std::uint32_t mesh, float* bones, std::size_t bone_count);
bool KeepLatchedPalette(std::uint32_t ctx, std::uint32_t mesh, float* bones, std::size_t bone_count,
                        const Matrix& frame_anchor);
bool FindNoHeadSlots(std::uint32_t ctx, std::uint32_t mesh, BodyDrawBinding* out);
bool KeepDeformedVertex(std::uint32_t ctx, std::uint32_t mesh, const std::uint8_t* weights4,
                        const std::int8_t* slots4, const float* position3, float* out3,
                        float* moved_share);
bool KeepSkinnedVertex(std::uint32_t ctx, std::uint32_t mesh, const std::uint8_t* weights4,
                       const std::uint8_t* slots4, const float* in3, std::int32_t mode,
                       float* out3);
bool KeepRebasedVertices(const Matrix& target, const Matrix& captured_anchor,
                         const Matrix& draw_world, const Matrix& solved_anchor,
                         const float* vertices, std::uint32_t count, float* out_vertices);

struct BodyRenderOps {
  // --- The local skater and its board, for the on-foot detection.
  bool (*find_remapped_bone_slot)(std::uint32_t ctx, std::uint32_t mesh, std::uint32_t bone,
                                  std::uint16_t* slot) = FindNoBoneSlot;
  bool (*is_skater_sample_source)(std::uint32_t ctx) = IsNoSampleSource;
  bool (*has_board_mapping)(std::uint32_t ctx, std::uint32_t mesh) = IsNoDrawOfTheBody;
  bool (*is_skater_body_palette)(std::uint32_t ctx, std::uint32_t mesh) = IsNoDrawOfTheBody;
  bool (*find_board_part_palette_index)(std::uint32_t ctx, std::uint32_t mesh, int part,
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
  // Heading of the body for the bridge's turn logic: true with a value.
  bool (*get_pending_heading_hint)(float* value) = ReadNoValue;
  bool (*get_recent_heading_sample)(float* value) = ReadNoValue;
  void (*set_local_skater_render_flags)(std::uint8_t foot_bone20_on_deck,
                                        std::uint8_t foot_bone24_on_deck) = IgnoreRenderFlags;
  // The frame's first-person body anchor (16 floats, the world carrier of
  // tracking space), null when the frame has none.
  bool (*begin_render_owned_upper_body_internal)(const float* anchor, bool found,
                                                 bool on_foot) = BeginNoUpperBody;
  // Reads the skater palette of one item (the scene is shared and stays
  // as published; the body keeps its remapped copy).
  void (*capture_render_palette)(std::uint32_t ctx, std::uint32_t mesh, const float* bones,
                                 std::size_t bone_count) = CaptureNoPalette;
  void (*update_render_owned_body)(const FrameScene& scene) = UpdateNoBody;
  bool (*finalize_render_owned_upper_body_internal)() = FinalizeNoUpperBody;
  bool (*read_render_root_delta)(float* flags16) = ReadNoValue;
  void (*get_render_body_lift_offsets)(float* forward, float* side) = KeepLiftOffsets;
  // The body's camera delta (metres, world) when it has one.
  bool (*read_render_body_state)(float* delta3) = ReadNoValue;
  bool (*get_render_owned_right_shoulder_lead_camera_delta)(float* delta3) = ReadNoValue;
  void (*set_render_frame_context)(std::uint32_t value) = IgnoreFrameContext;
  void (*prepare_render_skateboard)(const FrameScene& scene, bool found, bool on_foot,
                                    const float* hand_pose) = PrepareNoSkateboard;

  // --- Per-draw work of the item draw on the local skater and its board.
  // The rendered board root of a board draw.
  bool (*get_render_board_root_matrix)(std::uint32_t ctx, std::uint32_t mesh,
                                       Matrix* out) = FindNoDrawMatrix;
  // Writes the rendered board parts into the draw's palette copy.
  bool (*write_render_board_parts_to_palette)(std::uint32_t ctx, std::uint32_t mesh, float* bones,
                                              std::size_t bone_count) = KeepDrawPalette;
  // Writes the solved upper body into the draw's palette copy.
  bool (*apply_render_owned_upper_body_internal)(std::uint32_t ctx, std::uint32_t mesh,
                                                 float* bones,
                                                 std::size_t bone_count) = KeepDrawPalette;
  // Late-latches the hands of the palette copy against the frame's anchor.
  bool (*apply_render_hand_position_late_latch)(std::uint32_t ctx, std::uint32_t mesh, float* bones,
                                                std::size_t bone_count,
                                                const Matrix& frame_anchor) = KeepLatchedPalette;
  bool (*lookup_head_slot_mask)(std::uint32_t ctx, std::uint32_t mesh,
                                BodyDrawBinding* out) = FindNoHeadSlots;
  // The solved anchor bone (the hand pose a fitted piece follows).
  bool (*get_solved_anchor_bone_matrix)(std::uint32_t ctx, std::uint32_t mesh,
                                        Matrix* out) = FindNoDrawMatrix;
  // One vertex from the drawn to the solved pose; `moved_share` may be null.
  bool (*deform_vertex_to_solved_pose)(std::uint32_t ctx, std::uint32_t mesh,
                                       const std::uint8_t* weights4, const std::int8_t* slots4,
                                       const float* position3, float* out3,
                                       float* moved_share) = KeepDeformedVertex;
  // Mode 1: world position to bone-space offset; mode 0: back.
  bool (*skin_vertex_to_solved_pose)(std::uint32_t ctx, std::uint32_t mesh,
                                     const std::uint8_t* weights4, const std::uint8_t* slots4,
                                     const float* in3, std::int32_t mode,
                                     float* out3) = KeepSkinnedVertex;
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
