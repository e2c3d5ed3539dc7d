#pragma once

// The native-render hook layer: the native functions that take the place of
// chosen translated guest functions, run the translated function each
// replaces, and hand what they read around that call to the scene capture
// and the VR body pass; the frame event list they fill; and the frame end's
// pacing and handoff to the scene assembly.
//
// The overrides are reached only from translated code (through the rows of
// OverrideRows). Each runs its translated body exactly once. With
// `sorvane_native_render` off every override is a plain pass-through, except
// the palette packs' current instance and the VR body pass around the bone
// transforms, which run whatever the setting.
//
// Threads: overrides run on the guest thread that calls the guest function.
// The frame event mutex guards the frame event list and the guest frame
// counter; it is held while appending, during the capture walk of one draw
// list and during the frame-end handoff, and comes before the capture
// store's mutex. The draw-list suppression state, the auto-exposure log time
// and the pacing state are used without a lock: the game dispatches its
// draw lists, updates exposure and ends its frames on its render thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "capture/hooks/override_table.h"
#include "capture/recording/render_state_notes.h"
#include "capture/stores/entity_identity.h"
#include "qel/system/ppc_context.h"

namespace sorvane::native_render {

// What a frame event records. The numbers are the ones the recordings
// store; a kind above kQuadListDraw comes only from a recording's bytes.
enum class FrameEventKind : std::uint32_t {
  kRenderMesh = 0,        // a mesh drawn: a = MeshContext, b = vps, c = dyn
  kSceneDrawList = 1,     // a draw-list entry seen: a = ctx, b = list offset, c = view
  kWorldPathCapture = 2,  // a draw-list entry captured: a = ctx, b = view, c = dyn
  kQuadListDraw = 3,      // a quad-list draw captured: a = key, c = dyn
};

// The number a recording stores for `kind`.
constexpr std::uint32_t RecordedNumber(FrameEventKind kind) {
  return static_cast<std::uint32_t>(kind);
}

// One captured draw event of a guest frame, host byte order.
struct FrameEvent {
  FrameEventKind kind = FrameEventKind::kRenderMesh;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
};

// With `sorvane_native_render` on: logs "native-render hook layer enabled"
// on the first call of the process and, on every call, starts the native
// scene's side (the renderer link's install). Off: nothing. Start-up thread.
void Install();
// Whether Install found the hook layer on.
bool IsHookLayerEnabled();

// The overrides' rows, sorted by guest address, each with its body slot.
std::span<const OverrideRow> OverrideRows();

// The frame end's work ahead of the translated frame-end function: pacing,
// the emulated renderer's timing breakdown and the handoff of the frame's
// events. Called by the frame-end override while the hook layer is on.
void OnFrameEnd(PPCContext& ctx, std::uint8_t* base);

// Frame state, for readers outside the guest frame (tests, diagnostics).
std::uint64_t GuestFrameCounter();
std::vector<FrameEvent> FrameEventsSnapshot();

// The capture and palette operations the overrides forward to. The defaults
// are the capture's own; tests put recorders in their place.
struct HookTargets {
  std::uint64_t (*capture_generation)();
  std::uint32_t (*capture_mesh_draw)(const std::uint8_t* base, std::uint32_t ctx, bool from_list,
                                     bool changed);
  std::uint32_t (*capture_quad_list_draw)(const std::uint8_t* base, std::uint32_t r4,
                                          std::uint32_t count, std::uint32_t r6, std::uint32_t r7,
                                          std::uint32_t& stream0_buffer);
  void (*record_pointer_pair)(std::uint64_t handle, std::uint32_t texture_object);
  void (*snapshot_at_pack_exit)(const std::uint8_t* base, std::uint32_t instance);
  std::uint32_t (*get_current_instance)();
  std::uint32_t (*set_current_instance)(std::uint32_t instance);
  void (*snapshot_instances)(const std::uint8_t* base, std::uint32_t first, std::uint32_t count);
  void (*snapshot_model)(const std::uint8_t* base, std::uint32_t model);
  void (*snapshot_entity)(const std::uint8_t* base, std::uint32_t entity);
  void (*observe_bind_slot)(const std::uint8_t* base, std::uint32_t entity, std::uint32_t slot);
  void (*count_bind)(std::uint32_t entity);
  void (*on_unbind_context)(std::uint32_t entity);
  void (*on_bind_contexts)(const std::uint8_t* base, std::uint32_t entity);
  void (*on_bind_class)(std::uint32_t entity, native_entity::EntityClass kind);
  void (*capture_scene_object)(const std::uint8_t* base, std::uint32_t model);
  void (*on_add_render_instance)(const std::uint8_t* base, std::uint32_t instance);
  void (*stamp_photo_replay_heartbeat)();
  void (*stamp_photo_activity)();
  void (*stamp_photo_capture_begin)();
  void (*stamp_photo_capture_end)();
  void (*stamp_movie_heartbeat)();
  void (*on_movie_frame)(const std::uint8_t* base, std::uint32_t frame);
  void (*note_pfx_bank)(const std::uint8_t* base, std::uint32_t r4, std::uint32_t bank_id,
                        std::uint32_t value, std::uint32_t device);
  void (*set_current_index_buffer)(std::uint32_t index_buffer);
  void (*set_stream_binding)(std::uint32_t stream, std::uint32_t buffer, std::uint32_t offset,
                             std::uint32_t stride);
  void (*set_pass_target)(std::uint32_t object);
  void (*set_viewport_record)(std::uint32_t slot, std::uint32_t first, std::uint32_t second,
                              std::uint32_t third);
  void (*set_render_target)(std::uint32_t slot, std::uint32_t object);
  void (*on_draw_done)(const std::uint8_t* base, std::uint32_t kind, std::uint32_t a1,
                       std::uint32_t a2, std::uint32_t a3, std::uint32_t a4);
  void (*count_pass)(std::uint32_t pass, native_scene::PassEdge edge);
  void (*set_shader_object)(native_scene::ShaderStage slot, std::uint32_t shader_object);
  void (*on_render_state_upload)(std::uint32_t r4, std::uint32_t bank_id, std::uint32_t block);
  void (*capture_state_block_a)(const std::uint8_t* base, std::uint32_t block);
  void (*capture_state_block_b)(const std::uint8_t* base, std::uint32_t block);
};

HookTargets DefaultHookTargets();
// Replaces the targets (tests; a copy is kept). Not while guest threads run.
void SetHookTargetsForTesting(const HookTargets& targets);

// What the frame-end pacing asks of the host: the steady clock (ns), a
// sleep, a yield of the time slice, the refresh rate of the window's display
// (0 when unknown).
struct PacingHost {
  std::int64_t (*now_ns)();
  void (*sleep_ns)(std::int64_t ns);
  void (*yield)();
  float (*display_refresh_hz)();
};

PacingHost DefaultPacingHost();
// Replaces the host (tests). Not while a frame end runs.
void SetPacingHostForTesting(const PacingHost& host);

// The pacing beat's next deadline (0 when no beat runs), for tests.
std::int64_t PacingDeadlineForTesting();

namespace internal {
// The frame event mutex (tests check that the handoff holds it).
std::mutex& frame_event_mutex();
}  // namespace internal

// The overrides, named for the guest address each replaces.
void sub_82795AD8(PPCContext& ctx, std::uint8_t* base);  // mesh draw
void sub_827FAF50(PPCContext& ctx, std::uint8_t* base);  // draw-list dispatch
void sub_82B82E08(PPCContext& ctx, std::uint8_t* base);  // frame end
void sub_82C9A618(PPCContext& ctx, std::uint8_t* base);  // pointer pair
void sub_827E5B30(PPCContext& ctx, std::uint8_t* base);  // instance palette pack
void sub_827A52C8(PPCContext& ctx, std::uint8_t* base);  // bone transforms
void sub_827C1188(PPCContext& ctx, std::uint8_t* base);  // VorozeRerev entity tick
void sub_82781DE0(PPCContext& ctx, std::uint8_t* base);  // palette pack
void sub_827825B0(PPCContext& ctx, std::uint8_t* base);  // palette pack
void sub_82782818(PPCContext& ctx, std::uint8_t* base);  // palette pack
void sub_82785778(PPCContext& ctx, std::uint8_t* base);  // palette pack
void sub_82783038(PPCContext& ctx, std::uint8_t* base);  // entity bind slot
void sub_827A6C50(PPCContext& ctx, std::uint8_t* base);  // entity bind
void sub_827A6CE8(PPCContext& ctx, std::uint8_t* base);  // entity unbind
void sub_827A6658(PPCContext& ctx, std::uint8_t* base);  // constant-bind walk
void sub_827C1720(PPCContext& ctx, std::uint8_t* base);  // class bind, VorozeRerev
void sub_82783D68(PPCContext& ctx, std::uint8_t* base);  // class bind, skater
void sub_82785260(PPCContext& ctx, std::uint8_t* base);  // class bind, colorized
void sub_82793F70(PPCContext& ctx, std::uint8_t* base);  // class bind, cac
void sub_82785528(PPCContext& ctx, std::uint8_t* base);  // class bind, skater-aux
void sub_82963510(PPCContext& ctx, std::uint8_t* base);  // scene object
void sub_825623F0(PPCContext& ctx, std::uint8_t* base);  // photo replay tick
void sub_826147C8(PPCContext& ctx, std::uint8_t* base);  // photo activity
void sub_824FD550(PPCContext& ctx, std::uint8_t* base);  // photo capture
void sub_824FD4B0(PPCContext& ctx, std::uint8_t* base);  // photo capture start
void sub_827F0D00(PPCContext& ctx, std::uint8_t* base);  // auto-exposure update
void sub_82A92DC8(PPCContext& ctx, std::uint8_t* base);  // movie tick
void sub_8263C498(PPCContext& ctx, std::uint8_t* base);  // movie frame
void sub_82791290(PPCContext& ctx, std::uint8_t* base);  // render instance added
void sub_82B83FE0(PPCContext& ctx, std::uint8_t* base);  // post-effect constant bank
void sub_82B79190(PPCContext& ctx, std::uint8_t* base);  // index buffer bind
void sub_82B78FF0(PPCContext& ctx, std::uint8_t* base);  // vertex stream bind
void sub_82B7AD68(PPCContext& ctx, std::uint8_t* base);  // draw, kind 0
void sub_82B7A970(PPCContext& ctx, std::uint8_t* base);  // draw, kind 1
void sub_82B79FC0(PPCContext& ctx, std::uint8_t* base);  // draw, kind 2
void sub_825D9168(PPCContext& ctx, std::uint8_t* base);  // render pass 0
void sub_825D67D8(PPCContext& ctx, std::uint8_t* base);  // render pass 1
void sub_825D4490(PPCContext& ctx, std::uint8_t* base);  // render pass 2
void sub_825D4E50(PPCContext& ctx, std::uint8_t* base);  // render pass 3
void sub_82808388(PPCContext& ctx, std::uint8_t* base);  // render pass 4
void sub_82808708(PPCContext& ctx, std::uint8_t* base);  // render pass 4
void sub_82804168(PPCContext& ctx, std::uint8_t* base);  // render pass 5
void sub_82B7F150(PPCContext& ctx, std::uint8_t* base);  // pixel shader bind
void sub_82B7F408(PPCContext& ctx, std::uint8_t* base);  // vertex shader bind
void sub_82B83C48(PPCContext& ctx, std::uint8_t* base);  // render-state upload
void sub_82B74310(PPCContext& ctx, std::uint8_t* base);  // state block A
void sub_82B769C0(PPCContext& ctx, std::uint8_t* base);  // state block B
void sub_827C1D38(PPCContext& ctx, std::uint8_t* base);  // model palette pack

}  // namespace sorvane::native_render
