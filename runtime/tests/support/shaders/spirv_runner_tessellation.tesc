#version 450
// The shader runner's tessellation control stage: one control point per
// patch; outer level 0 (the edge where the first coordinate is 0) 2, the
// others 1, so that the generated coordinates tell their components apart;
// the patch's control-point indices 4p + 1 to 4p + 4 for patch p.
layout(vertices = 1) out;
layout(location = 0) patch out vec4 out_patch_control_point_indices;
void main() {
  gl_TessLevelOuter[0] = 2.0;
  gl_TessLevelOuter[1] = 1.0;
  gl_TessLevelOuter[2] = 1.0;
  gl_TessLevelOuter[3] = 1.0;
  gl_TessLevelInner[0] = 1.0;
  gl_TessLevelInner[1] = 1.0;
  float first = float(gl_PrimitiveID * 4);
  out_patch_control_point_indices = vec4(first + 1.0, first + 2.0, first + 3.0, first + 4.0);
}
