#pragma once

// Retention of items the game culled against its own camera: when the
// render camera differs from the guest's (smoothing, the synthetic pan),
// items the game stopped drawing because they left its frustum would pop
// out of the native image. A vehicle unseen for up to 10 frames and a
// static item unseen for up to 90 are republished while they lie outside
// the guest's frustum (and, for static items, inside the render camera's);
// an item still inside the guest's frustum was dropped for another reason
// and is forgotten. Also the selection-outline marking of the frame's items.
//
// Retention stops while the free camera is on or the synthetic pan is
// engaged. A retention reset (menus, loading, the native scene toggled, a
// capture reset) empties both stores at the next static retention step.
//
// Threads: the guest render thread; the reset latch is an atomic any
// thread may raise.

#include <atomic>
#include <cstdint>
#include <vector>

#include "capture/draw_item.h"
#include "capture/recording/draw_completion.h"
#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

struct RetentionStats {
  std::atomic<std::uint64_t> vehicles_republished{0};
  std::atomic<std::uint64_t> statics_republished{0};
  std::atomic<std::uint64_t> static_size_sum{0}, static_size_count{0}, static_size_max{0};
  std::atomic<std::uint64_t> static_size{0};
};
RetentionStats& retention_stats();

// Raises the reset latch.
void RequestRetentionReset();

// Whether retention runs this frame: the setting on, the free camera off
// and no synthetic pan engaged (`pan_engaged`).
bool RetentionActive(bool pan_engaged);

// The average translation of the bones whose translation is finite and
// within 10 units of the first bone's; false when none qualifies.
bool VehicleAnchor(const DrawItem& item, float (&anchor)[3]);

// Runs before the camera is smoothed. `guest_view_proj` is the guest
// camera's own, taken before any camera replacement.
void RetainVehicles(std::uint64_t frame, const float (&guest_view_proj)[16], bool pan_engaged,
                    std::vector<DrawItem>& items);

// Runs once the camera is smoothed. `render_view_proj` is the scene's
// (smoothed) one, `fx` the wide output's horizontal factor.
void RetainStatics(std::uint64_t frame, const float (&guest_view_proj)[16],
                   const float (&render_view_proj)[16], float fx, bool pan_engaged,
                   std::vector<DrawItem>& items);

// A static item as retention and the pan union see it: not skinned, free of
// the capture exclusion flag, no garment, not pending, no bones.
bool IsStaticItem(const DrawItem& item);

// Marks as selected the items whose buffers equal a record's (one
// with more than one hit) and whose world translation lies within 0.05 of
// its position; logs when the number of marked items changed.
void MarkSelection(const std::vector<SelectionRecord>& records, FrameScene& scene);

// The attach diagnostic of the smoothing step: at most once every 2 s after
// a hit, logs the first vehicle and character whose first bones lie less
// than 2 units apart.
void LogAttach(double now_s, const std::vector<DrawItem>& items);

std::size_t RetainedVehiclesForTesting();
std::size_t RetainedStaticsForTesting();

}  // namespace sorvane::native_scene
