#pragma once

// The draw completion: what the capture does after every GPU draw the game
// issues through its three draw functions, while the draw's constants,
// shader objects, streams and index buffer are still bound.
//
// - It marks the draw (capture generation, last draw key) for the mesh
//   capture (capture_store.h).
// - It reads the game's lighting, fog, water, sky and post-effect values
//   out of the constants of recognisable draws and publishes them for the
//   scene assembly and the renderer, each family once per frame.
// - It collects the draws the renderer redraws its own way: 2D draws inside
//   special passes, spline draws and selection-outline candidates.
// - For a plain indexed draw it completes the items waiting for exactly this
//   draw (a pending world or palette, shadow-pass palettes, character
//   lighting of the family map's items).
// - While a recording is active it records the draw (draw_recording.cc).
//
// Threads: OnDrawDone runs on the game's render thread. Each published
// record is copied whole under a small lock of its own, so that a reader
// on "GPU Commands" never sees half of a record the render thread is
// replacing. The selection list and the item maps are guarded by the
// capture mutex, the 2D and spline lists by the 2D mutex; neither is held
// while the other is taken. Counters and flags are atomic.

#include <atomic>
#include <cstdint>
#include <vector>

#include "capture/recording/shader_classes.h"

namespace sorvane::native_scene {

// --- Published records (valid flags stay set once set).

struct SkyCapture {
  float height = 165.0f;
  bool height_valid = false;
  float sun[3] = {};
  float params[3] = {};  // ps c4.x, c4.y, c3.x
  bool valid = false;    // sun and params
};

struct FogCapture {
  float params[4] = {0.0f, 0.0f, 1.0f, 0.0f};  // vs c5
  float color[4] = {};                         // vs c6
  bool valid = false;
};

struct WaterCapture {
  float p0[4] = {};
  float speed[4] = {};
  float scale[4] = {};
  float mult = 0.0f, thr = 0.0f, pow = 0.0f, floor = 0.0f, t = 0.0f;
  bool valid = false;
};

struct ScrollCapture {
  float t = 0.0f, mult = 0.0f;
  bool valid = false;
};

// c2.x, c2.z, c2.y, 0, then c3, c4, c7, c8, c5, c6, c12, c13, c14.
struct OceanCapture {
  float values[40] = {};
  bool valid = false;
};

struct OceanReflectionCapture {
  float mult = 0.0f;
  float fade[2] = {};
  float fourth = 0.0f;
  bool valid = false;
};

struct WorldLightingCapture {
  float rows[48] = {};  // ps c0..c11
  std::uint64_t scene_frame = 0;
  bool valid = false;
};

struct TreeLightingCapture {
  float tree[3] = {0.3435f, 0.02f, 1.0f};  // c0.x, c0.y, c4.y
  float proxyworld = 0.45f;                // c3.y
};

struct DynamicObjectCapture {
  float sun[3] = {};
  float expo = 0.0f;
  float amb[3] = {};
  float bounce = 0.0f, mult = 0.0f, floor = 0.0f;
  bool valid = false;
  float rows[12] = {};  // ps c5..c7
  bool rows_valid = false;
};

struct BlurRampCapture {
  float k = 8.0f;
  float c1[3] = {1.0f, 1.0f, 1.0f};
};

struct OutlineCapture {
  float color[4] = {0.21569f, 0.64706f, 1.0f, 1.0f};
};

// Copies of the current records, each taken whole.
SkyCapture PublishedSky();
FogCapture PublishedFog();
WaterCapture PublishedWater();
ScrollCapture PublishedScroll();
OceanCapture PublishedOcean();
OceanReflectionCapture PublishedOceanReflection();
WorldLightingCapture PublishedWorldLighting();
TreeLightingCapture PublishedTreeLighting();
DynamicObjectCapture PublishedDynamicObject();
BlurRampCapture PublishedBlurRamp();
OutlineCapture PublishedOutline();

// --- Per-frame flags, cleared by the scene assembly.

// Clears the ten once-per-frame capture flags (fog, world lighting, sky,
// tree, proxyworld, dynamic object, water, ocean, ocean reflection,
// scroll); a family captures only while its flag is clear.
void ClearOncePerFrameCaptureFlags();
// Clears the sky-seen and edge-pass-seen flags; returns the edge-pass flag
// as it was.
bool TakeEdgePassSeen();
// Clears the blur-seen flag; returns it as it was.
bool TakeBlurSeen();
// Puts the blur ramp's fade triple back to (1, 1, 1) (the scene assembly,
// when the popup blur turns off), keeping its kernel scale.
void ResetBlurRampFade();

// --- Collected lists.

struct SelectionRecord {
  std::uint32_t index_buffer = 0;
  std::uint32_t vertex_buffer = 0;
  float translation[3] = {};
  std::uint32_t hits = 0;
};
inline constexpr std::size_t kMaxSelectionRecords = 64;

struct SplineRecord {
  std::uint32_t kind = kNotSplineShader;  // a SplineShaderClass
  std::uint32_t vertex_count = 0;
  std::uint32_t fetch[6] = {};         // fetch-state +0x4C8
  std::uint32_t constants[612] = {};   // vs c0..c152, host order
  std::vector<std::uint8_t> vertices;  // 12 bytes a vertex, as in guest memory
};
inline constexpr std::size_t kMaxSplineRecords = 64;
inline constexpr std::uint32_t kMinSplineVertices = 4;
inline constexpr std::uint32_t kMaxSplineVertices = 8192;

struct Draw2dRecord {
  std::uint32_t a1 = 0;
  std::uint32_t primitives = 0;  // a2
  std::uint32_t stride = 0;      // a3
  std::uint32_t zero = 0;
  std::uint32_t vertex_data = 0;  // a4
  std::uint32_t pass_mask = 0;
  std::uint32_t fetch[18] = {};            // fetch-state +0x480: three texture fetch constants
  std::uint32_t constants[36] = {};        // vs c0..c8, host order
  std::vector<std::uint8_t> vertex_bytes;  // empty at capture
};
inline constexpr std::size_t kMax2dRecords = 4096;

// Fetch snapshots are kept for at most this many keys.
inline constexpr std::size_t kMaxFetchSnapshots = 4096;

// The lists gathered since the last take (the scene assembly, at frame end).
std::vector<SelectionRecord> TakeSelectionList();  // under the capture mutex
std::vector<SplineRecord> TakeSplineList();        // under the 2D mutex
std::vector<Draw2dRecord> Take2dList();            // under the 2D mutex

struct DrawCompletionStats {
  std::atomic<std::uint64_t> special_pass_draws{0};
  std::atomic<std::uint64_t> non_2d_in_2d_pass{0};
  std::atomic<std::uint64_t> dropped_2d{0};
  std::atomic<std::uint64_t> spline_captures{0};
};
DrawCompletionStats& draw_completion_stats();

// Draw kinds: the game's three draw functions.
inline constexpr std::uint32_t kDrawIndexed = 0;
inline constexpr std::uint32_t kDrawPrimitive = 1;
inline constexpr std::uint32_t kDrawUser = 2;

// After a guest draw of `kind` with r4, r5, r6 and a4 (r7; for kind 2 the
// guest result when non-zero).
void OnDrawDone(const std::uint8_t* base, std::uint32_t kind, std::uint32_t a1, std::uint32_t a2,
                std::uint32_t a3, std::uint32_t a4);

// Tests of the scene assembly: gathered records and published sets as the
// draw completion would leave them.
void Append2dRecordForTesting(Draw2dRecord record);
void AppendSplineRecordForTesting(SplineRecord record);
void SetPublishedWorldLightingForTesting(const WorldLightingCapture& capture);
void SetPublishedDynamicObjectForTesting(const DynamicObjectCapture& capture);
void SetPublishedSkyForTesting(const SkyCapture& capture);
void SetPublishedBlurRampForTesting(const BlurRampCapture& capture);
void MarkBlurSeenForTesting();

}  // namespace sorvane::native_scene
