#version 450
// The immediate drawer's vertices: positions in the coordinate space of the
// current Begin, origin at the top left; Vulkan's clip space already has y
// pointing down, so y is not negated.
layout(push_constant) uniform VertexConstants {
  vec2 coordinate_space_size_inv;
} constants;

layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_texcoord;
layout(location = 2) in vec4 in_color;

layout(location = 0) out vec2 out_texcoord;
layout(location = 1) out vec4 out_color;

void main() {
  out_texcoord = in_texcoord;
  out_color = in_color;
  gl_Position = vec4(in_position * constants.coordinate_space_size_inv * 2.0 - 1.0, 0.0, 1.0);
}
