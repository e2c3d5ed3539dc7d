#version 450
// The shader runner's capture targets: the geometry stage's values, flat,
// bit for bit into six RGBA32F targets.
layout(location = 0) flat in vec4 in_values[6];
layout(location = 0) out vec4 out_target_0;
layout(location = 1) out vec4 out_target_1;
layout(location = 2) out vec4 out_target_2;
layout(location = 3) out vec4 out_target_3;
layout(location = 4) out vec4 out_target_4;
layout(location = 5) out vec4 out_target_5;
void main() {
  out_target_0 = in_values[0];
  out_target_1 = in_values[1];
  out_target_2 = in_values[2];
  out_target_3 = in_values[3];
  out_target_4 = in_values[4];
  out_target_5 = in_values[5];
}
