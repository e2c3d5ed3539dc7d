#version 450
// Patch p covers pixel p of an 8 x 1 target and passes on, flat, its
// control point indices or, with LEVELS, its outer levels 0-2 and inner
// level 0.
#if QUADS
layout(quads, equal_spacing, cw) in;
#else
layout(triangles, equal_spacing, cw) in;
#endif
layout(location = 0) patch in vec4 in_patch_control_point_indices;
layout(location = 0) flat out vec4 out_value;
void main() {
  vec2 center = vec2(-1.0 + (2.0 * float(gl_PrimitiveID) + 1.0) / 8.0, 0.0);
  vec2 half_pixel = vec2(1.0 / 8.0, 1.0);
#if QUADS
  vec2 corner = gl_TessCoord.xy * 2.0 - 1.0;
#else
  vec2 corner = gl_TessCoord.x * vec2(-1.0, -1.0) + gl_TessCoord.y * vec2(3.0, -1.0) +
                gl_TessCoord.z * vec2(-1.0, 3.0);
#endif
  gl_Position = vec4(center + corner * half_pixel, 0.0, 1.0);
#if LEVELS
  out_value = vec4(gl_TessLevelOuter[0], gl_TessLevelOuter[1], gl_TessLevelOuter[2],
                   gl_TessLevelInner[0]);
#else
  out_value = in_patch_control_point_indices;
#endif
}
