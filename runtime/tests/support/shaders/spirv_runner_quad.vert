#version 450
// The shader runner's vertex stage for pixel-shader draws: a triangle strip
// over the whole viewport at depth c[3].x, with interpolators 0-2 taken
// from the vertex float constants c[0]-c[2].
layout(set = 1, binding = 1) uniform RunnerConstants { vec4 c[4]; } constants;
layout(location = 0) out vec4 out_interpolator_0;
layout(location = 1) out vec4 out_interpolator_1;
layout(location = 2) out vec4 out_interpolator_2;
void main() {
  vec2 corner = vec2(float(gl_VertexIndex & 1), float(gl_VertexIndex >> 1));
  gl_Position = vec4(corner * 4.0 - 1.0, constants.c[3].x, 1.0);
  out_interpolator_0 = constants.c[0];
  out_interpolator_1 = constants.c[1];
  out_interpolator_2 = constants.c[2];
}
