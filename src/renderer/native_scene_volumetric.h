#pragma once

// Volumetric sun shafts and directional haze of the HDR path: the air along
// each view ray is marched at reduced resolution against the cascaded
// shadow atlas and the static sun-shadow maps, and the shadowed share dims
// the light seen through it; haze adds sun-scattered light with view
// distance. This pass marches the shafts and publishes the rows of both
// terms; the tone map upsamples the shaft plane, evaluates the haze and
// consumes the hand-over.
//
// Threads: the "GPU Commands" thread, like `gpu_state`.

#include <cstdint>

#include "qel/graphics/native_guest_output.h"
#include "qel/graphics/native_rhi.h"
#include "renderer/native_scene_post.h"
#include "scene/frame_scene.h"

namespace sorvane::native_scene {

// Rows vp, vs0, vs1, vs2 of hdr.hlsl's C for the tone map.
struct VolumetricRows {
  float vp[4] = {};
  float vs0[4] = {};
  float vs1[4] = {};
  float vs2[4] = {};
};
static_assert(sizeof(VolumetricRows) == 64);

// What the volumetric pass hands the tone map of the same frame: the
// shaft plane B and the linear-depth plane in the shader-read state.
struct VolumetricHandover {
  VolumetricRows rows;
  bool rows_valid = false;
  bool shafts_ran = false;
  PostTarget shaft_plane;
  PostTarget linear_depth;
  bool linear_depth_valid = false;
};
VolumetricHandover& VolumetricPassHandover();
// Forgets the pass's state without destroying anything (tests).
void ResetVolumetricForTesting();

// Gauss-Jordan elimination with partial pivoting (the largest magnitude in
// the column, the earlier row on ties); false when a pivot is below 1e-12.
// Unlike InvertMatrix4x4 it inverts matrices of very small scale.
bool InvertMatrixGaussJordan(const float (&m)[16], float (&out)[16]);

}  // namespace sorvane::native_scene
