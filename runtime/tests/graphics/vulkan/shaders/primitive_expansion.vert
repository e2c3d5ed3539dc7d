#version 450
// Vertex v from guest memory, 12 floats each: the position, interpolator 0
// and the point size, then a clip distance (CLIP_DISTANCE 1) or
// CULL_DISTANCE cull distances (0-2); interpolator 1 is interpolator 0
// times 2. Only the built-ins the geometry shader reads are declared, as
// the guest vertex shaders do.
layout(set = 0, binding = 0, std430) readonly buffer Vertices { float vertices[]; };
out gl_PerVertex {
  vec4 gl_Position;
#if CLIP_DISTANCE
  float gl_ClipDistance[1];
#endif
#if CULL_DISTANCE
  float gl_CullDistance[CULL_DISTANCE];
#endif
};
layout(location = 0) out vec4 out_interpolator_0;
layout(location = 1) out vec4 out_interpolator_1;
layout(location = 2) out float out_point_size;
void main() {
  uint base = uint(gl_VertexIndex) * 12u;
  gl_Position = vec4(vertices[base], vertices[base + 1u], vertices[base + 2u],
                     vertices[base + 3u]);
  out_interpolator_0 = vec4(vertices[base + 4u], vertices[base + 5u], vertices[base + 6u],
                            vertices[base + 7u]);
  out_interpolator_1 = out_interpolator_0 * 2.0;
  out_point_size = vertices[base + 8u];
#if CLIP_DISTANCE
  gl_ClipDistance[0] = vertices[base + 9u];
#endif
#if CULL_DISTANCE
  for (int i = 0; i < CULL_DISTANCE; ++i) {
    gl_CullDistance[i] = vertices[base + 9u + uint(i)];
  }
#endif
}
