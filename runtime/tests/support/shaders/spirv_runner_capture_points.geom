#version 450
// The shader runner's capture of vertex-shader outputs: each host vertex,
// drawn as a point, becomes pixel (vertex index, 0) of the capture targets,
// carrying its position, its two clip distances and interpolators 0-3.
layout(points) in;
layout(triangle_strip, max_vertices = 4) out;
in gl_PerVertex {
  vec4 gl_Position;
  float gl_ClipDistance[2];
} gl_in[];
layout(location = 0) in vec4 in_interpolators[][4];
layout(location = 0) flat out vec4 out_values[6];
const float kWidth = 32.0;
void main() {
  float left = -1.0 + 2.0 * float(gl_PrimitiveIDIn) / kWidth;
  for (int corner = 0; corner < 4; ++corner) {
    gl_Position = vec4(left + float(corner & 1) * (2.0 / kWidth), float(corner >> 1) * 4.0 - 1.0,
                       0.0, 1.0);
    out_values[0] = gl_in[0].gl_Position;
    out_values[1] = vec4(gl_in[0].gl_ClipDistance[0], gl_in[0].gl_ClipDistance[1], 0.0, 0.0);
    for (int i = 0; i < 4; ++i) {
      out_values[2 + i] = in_interpolators[0][i];
    }
    EmitVertex();
  }
  EndPrimitive();
}
