#version 450
// The shader runner's fragment stage: interpolators 0-3 of the translated
// vertex shader, read flat so that every bit (NaN payloads, -0) arrives,
// into four RGBA32F targets.
layout(location = 0) flat in vec4 in_interpolator_0;
layout(location = 1) flat in vec4 in_interpolator_1;
layout(location = 2) flat in vec4 in_interpolator_2;
layout(location = 3) flat in vec4 in_interpolator_3;
layout(location = 0) out vec4 out_target_0;
layout(location = 1) out vec4 out_target_1;
layout(location = 2) out vec4 out_target_2;
layout(location = 3) out vec4 out_target_3;
void main() {
  out_target_0 = in_interpolator_0;
  out_target_1 = in_interpolator_1;
  out_target_2 = in_interpolator_2;
  out_target_3 = in_interpolator_3;
}
