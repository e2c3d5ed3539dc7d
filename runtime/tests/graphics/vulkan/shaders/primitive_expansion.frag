#version 450
// Interpolator 0's x and y, then interpolator 1's z and w, or the point
// coordinates in z and w.
layout(location = 0) in vec4 in_interpolator_0;
layout(location = 1) in vec4 in_interpolator_1;
#if POINT_COORDINATES
layout(location = 2) in vec2 in_point_coordinates;
#endif
layout(location = 0) out vec4 out_color;
void main() {
#if POINT_COORDINATES
  out_color = vec4(in_interpolator_0.xy, in_point_coordinates + in_interpolator_1.zw * 0.0);
#else
  out_color = vec4(in_interpolator_0.xy, in_interpolator_1.zw);
#endif
}
