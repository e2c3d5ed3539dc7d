#version 450
// A triangle over the half of clip space with y >= 0: the upper half of the
// image when y points up, as the native interface's viewport makes it.
void main() {
  vec2 positions[3] = vec2[](vec2(-1.0, 0.0), vec2(3.0, 0.0), vec2(-1.0, 4.0));
  gl_Position = vec4(positions[gl_VertexIndex], 0.5, 1.0);
}
