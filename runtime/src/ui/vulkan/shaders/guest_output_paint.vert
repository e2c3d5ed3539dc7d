#version 450
// The guest output rectangle as a four-vertex triangle strip: vertex i is the
// corner ((i & 1), (i >> 1) & 1) of the rectangle at offset with size scale,
// in normalized device coordinates.
layout(push_constant) uniform VertexConstants {
  vec2 offset;
  vec2 scale;
} constants;

void main() {
  vec2 corner = vec2(uvec2(gl_VertexIndex & 1, (gl_VertexIndex >> 1) & 1));
  gl_Position = vec4(constants.offset + corner * constants.scale, 0.0, 1.0);
}
