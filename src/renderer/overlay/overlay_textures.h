#pragma once

// The 2D overlay's texture resolver: the texture store entry a 2D draw, the
// scene pass's splines, the photo editor's art or a movie plane samples.
// A texture seen for the first time is decoded inline, or handed to the
// prewarm workers once the frame's inline budget is spent; a served one is
// rechecked against guest memory every 16 frames (2 in menus) and healed
// when its content changed; one whose decode failed is served white and
// decoded again after 8, 16, 32, 64 and then every 120 frames.
//
// Threads: the "GPU Commands" thread, like `gpu_state`; the counters are
// atomics read by the statistics, the thumbnail log has its own lock, and
// the texture hooks are a copy behind a mutex of their own.

#include <array>
#include <cstdint>

#include "capture/hooks/scene_switch.h"
#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"
#include "renderer/resource_stores.h"
#include "renderer/resources/texture_decode.h"

namespace sorvane::native_scene {

// What the resolves of one frame share; set by the frame callback before
// the first resolve of the frame.
struct Resolve2dFrame {
  const qel::graphics::NativeGuestOutputRenderContext* context = nullptr;
  const std::uint8_t* base = nullptr;
  std::uint64_t native_frame = 0;
  // The game shows a menu: served textures are rechecked every 2 frames.
  bool menu_context = false;
  // Word 1 of the traced texture (`sorvane_native_render_scene_trace_2d`);
  // 0 traces none.
  std::uint32_t traced_word1 = 0;
};

// Word 1 of the texture `sorvane_native_render_scene_trace_2d` names
// (hexadecimal, "0x" optional); 0 when empty or unreadable.
std::uint32_t Traced2dWord();

// Inline decode time a frame may spend before new textures go to the
// workers.
inline constexpr std::int64_t kFrameInlineBudgetNs = 4'000'000;

// Keeps `frame` for the resolves that follow and resets the budget.
void BeginResolve2dFrame(const Resolve2dFrame& frame);
// Forgets the frame's context: resolves outside a frame serve white.
void EndResolve2dFrame();
// The budget left this frame; negative once overdrawn.
std::int64_t Resolve2dBudgetNs();

// The entry to sample for the fetch constant `fetch` (host order, word 0
// first): a store entry, the 1x1 white fallback when nothing usable exists,
// or null (skip the draw for now). `forced` lifts the size rule that lets a
// texture decode off the thread; `must_inline` lifts the frame's inline
// budget for heals and first sightings.
const TextureEntry* Resolve2dTexture(const std::uint32_t (&fetch)[6], bool forced,
                                     bool must_inline);

// The shader-read views of the Y, U and V planes of a movie frame.
struct MoviePlaneViews {
  qel::graphics::nrhi::TextureView* y = nullptr;
  qel::graphics::nrhi::TextureView* u = nullptr;
  qel::graphics::nrhi::TextureView* v = nullptr;
};

// Movie slots older than this are not drawn.
inline constexpr std::int64_t kMovieSlotFreshNs = 500'000'000;

// The planes of the newest fresh movie slot (published less than 0.5 s
// before `now_ns`, on the capture clock). `state` is kept by the caller for
// the frame: 0 not tried, -1 failed, 1 resolved; only a state of 0 resolves,
// so a failure holds for the rest of the frame. False with no planes.
bool ResolveMoviePlanes(int& state, const std::array<MovieFrameSlot, kMovieFrameSlotCount>& slots,
                        std::int64_t now_ns, MoviePlaneViews& planes);

// The renderer's texture code the resolver calls besides the prewarm
// decoders: the in-place re-upload of a served entry from current guest
// memory (false: refused; the entry is retired and decoded afresh), and the
// copy, create and generation times the last inline decode of this thread
// left. A default table holds the guest texture decoder's; tests put their
// own members into one.
struct Overlay2dTextureHooks {
  bool (*update_in_place)(const qel::graphics::NativeGuestOutputRenderContext& context,
                          const std::uint8_t* base,
                          TextureEntry& entry) = &UpdateGuestTextureInPlace;
  DecodeTimes (*last_decode_phases)() = &LastDecodeTimes;
};
// Replaces the hooks (a default table restores the built-in ones); a null
// member is kept as the built-in one, so the resolver calls without testing.
void SetOverlay2dTextureHooks(const Overlay2dTextureHooks& hooks);

struct Resolve2dCounters {
  std::uint64_t inline_ns_sum = 0;
  std::uint64_t inline_count = 0;
  std::uint64_t inline_ns_max = 0;
  std::uint64_t async_heals = 0;
  std::uint64_t async_first_sightings = 0;
  std::uint64_t slow_decodes = 0;
};
Resolve2dCounters ReadResolve2dCounters();

// Whether resolves met `key` as the traced texture's key.
bool Is2dTraceKey(std::uint64_t key);

}  // namespace sorvane::native_scene
