#pragma once

// How far the game draws and streams its world, through nine overrides of
// guest functions (each runs the translated function it replaces, through
// its row's body slot):
// - 0x8288DC58 (cull object set-up): rescales the object's small-mesh cull
//   threshold by `sorvane_draw_distance_scale`;
// - 0x827E1AD8 (LOD owner update): scales its six LOD switch distances by
//   `sorvane_lod_distance_scale`, rescales its cull object's threshold and,
//   with `sorvane_draw_distance_debug` on, polls the debug marker (F6 on the
//   program's window, or LB+B on the pad);
// - 0x82792900 (world-mesh cull reference): follows the drone camera while
//   it is engaged;
// - 0x8247B3A0 (stream gather): with `sorvane_draw_distance_stream_probe`
//   at 1 or more, runs the gather again around the focus and merges what the
//   neighbouring cells would stream into the game's list;
// - 0x8247DCF0 (descriptor list walk): drops entries whose descriptor the
//   game has freed, whatever the settings;
// - 0x8247AA88, 0x8247AC48, 0x8247BB50, 0x8247BD28: stream requests and
//   completions, logged with the debug setting.
// These follow their own settings only, not the native renderer's.
//
// Threads: the overrides run on the game's threads. The threshold table has
// its own mutex (the cull and LOD overrides run on different threads); the
// marker state and the cull reference's log budget are atomics; the probe
// caches belong to the game's streaming thread, which alone runs the gather.

#include <cstdint>
#include <span>

#include "capture/hooks/override_table.h"
#include "qel/system/ppc_context.h"

namespace sorvane::draw_distance {

// The overrides, named for the guest function each replaces.
void sub_8288DC58(PPCContext& ctx, std::uint8_t* base);
void sub_82792900(PPCContext& ctx, std::uint8_t* base);
void sub_8247AA88(PPCContext& ctx, std::uint8_t* base);
void sub_8247AC48(PPCContext& ctx, std::uint8_t* base);
void sub_8247B3A0(PPCContext& ctx, std::uint8_t* base);
void sub_8247DCF0(PPCContext& ctx, std::uint8_t* base);
void sub_8247BB50(PPCContext& ctx, std::uint8_t* base);
void sub_8247BD28(PPCContext& ctx, std::uint8_t* base);
void sub_827E1AD8(PPCContext& ctx, std::uint8_t* base);

// The nine rows, in the order above. A row's body slot holds the translated
// function (null: the override does its own work alone).
std::span<const OverrideRow> OverrideRows();

// Rescales the small-mesh cull threshold of the cull object at guest
// address `object` (at +0x17B0) from the game's own value: divided by the
// square of the scale, or the game's value back for a scale within 0.001 of
// 1. Up to 16 threshold addresses are followed; others are left alone.
void ApplyCullThresholdScale(std::uint8_t* base, std::uint32_t object);

// Multiplies the six squared LOD distances of the LOD owner at `owner` (at
// +0x5CD0) by the square of the LOD scale, unless it lies within 0.001 of 1.
void ApplyLodDistanceScale(std::uint8_t* base, std::uint32_t owner);

// Drops the dead entries of the descriptor list at `list` (entries at
// +0x178, count at +0x578): those whose descriptor is below 0x10000, cannot
// be read, names another stream id or has a state above 7. The list is read
// through the guarded copy; nothing happens for a list that cannot be read
// or holds more than 64 entries. Returns the number dropped.
std::uint32_t DropDeadDescriptors(std::uint8_t* base, std::uint32_t list);

}  // namespace sorvane::draw_distance
