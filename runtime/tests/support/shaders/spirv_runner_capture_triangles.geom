#version 450
// The shader runner's capture of tessellation-evaluation outputs: vertex v
// of generated triangle p becomes pixel (3p + v, 0) of the capture
// targets, carrying its position and interpolators 0-3 (no clip
// distances).
layout(triangles) in;
layout(triangle_strip, max_vertices = 12) out;
in gl_PerVertex {
  vec4 gl_Position;
} gl_in[];
layout(location = 0) in vec4 in_interpolators[][4];
layout(location = 0) flat out vec4 out_values[6];
const float kWidth = 32.0;
void main() {
  for (int v = 0; v < 3; ++v) {
    float left = -1.0 + 2.0 * float(gl_PrimitiveIDIn * 3 + v) / kWidth;
    for (int corner = 0; corner < 4; ++corner) {
      gl_Position = vec4(left + float(corner & 1) * (2.0 / kWidth),
                         float(corner >> 1) * 4.0 - 1.0, 0.0, 1.0);
      out_values[0] = gl_in[v].gl_Position;
      out_values[1] = vec4(0.0);
      for (int i = 0; i < 4; ++i) {
        out_values[2 + i] = in_interpolators[v][i];
      }
      EmitVertex();
    }
    EndPrimitive();
  }
}
