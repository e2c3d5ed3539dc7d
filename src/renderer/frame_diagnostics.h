#pragma once

// Diagnostics of the frame render callback: detectors of values that flip
// between frames (which no single captured frame shows), the mesh and 2D
// trace keys, the VR board pose log and the photo pass rows. None changes
// what is drawn; they write log lines (category "core") and raise the
// counters that the frame line prints (flips, alt bones, alt shadow). Every
// line is rate limited: the first N, then every 256th, 512th or 1024th.
//
// Threads: the "GPU Commands" thread; the counters are atomics because the
// statistics logger reads them elsewhere.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_set>

#include "scene/frame/frame_scene.h"

namespace sorvane::native_scene {

// 64-bit FNV-1a of the bytes (the detectors' content key).
std::uint64_t ContentKey(const void* data, std::size_t size);

// --- Trace keys.

// Re-reads `sorvane_native_render_scene_trace_mesh` and `..._trace_2d`
// (hexadecimal, empty = 0); a changed mesh key empties both trace-state
// sets. One line per change.
void ReadTraceSettings();
std::uint32_t MeshTraceKey();
std::uint32_t Trace2dKey();
// What the texture and 2D paths have traced already for the current key.
std::unordered_set<std::uint64_t>& MeshTraceStates();
std::unordered_set<std::uint64_t>& Trace2dStates();

// --- Alternation detectors.

// After the shadow passes: the scene's shadow rows with this frame's bank
// and atlas flags; an A-B-A of that key counts as a shadow alternation.
void CheckShadowAlternation(const FrameScene& scene, bool atlas_drawn, std::uint32_t shadow_draws);

// One item of the scene pass's loop with family above 3 or its alpha byte
// set.
struct HairItemSample {
  std::uint32_t context = 0;
  std::uint32_t mesh = 0;
  std::uint32_t family = 0;
  std::uint8_t alpha = 0;
  float fade_input = 0.0f;
  float second_fade = 0.0f;
  float fade_rows[3] = {};  // the item's three fade values, for the line
  const float* bones = nullptr;
  std::size_t bone_floats = 0;
  std::uint8_t debug_source = 0;
  std::uint8_t caster = 0;
};
// Hair routing flips and bone A-B-A alternations per (context, mesh).
void NoteHairItem(const HairItemSample& item);

enum class DiagnosticCounter : std::uint8_t {
  kShadowAlternations,
  kRouteFlips,
  kBoneAlternations,
};
std::uint64_t DiagnosticCount(DiagnosticCounter counter);

// --- VR board pose.

// True at most once per 100 ms of `now_ns` (the first call is due); the
// caller then writes the header and its lines below.
bool BoardPitchDue(std::int64_t now_ns);
void LogBoardPitchHeader(std::int64_t frame_ms, bool support20, bool support24, bool root_valid,
                         float root_y);
void LogBoardPitchPart(std::int64_t frame_ms, std::uint32_t context, std::uint32_t mesh,
                       std::uint32_t joint, bool skinned, const float pos[3], const float up[3],
                       const float forward[3]);
void LogBoardPitchFoot(std::int64_t frame_ms, std::string_view source, const float native[3],
                       const float corrected[3]);

// --- Photo pass rows: one line when more than 120 native frames passed
// since the last.
void MaybeLogPhotoFxRows(std::uint64_t native_frame, const FrameScene& scene);

}  // namespace sorvane::native_scene
