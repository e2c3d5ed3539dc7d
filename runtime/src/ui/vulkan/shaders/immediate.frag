#version 450
// The vertex colour times the texture sample, at the top mip level.
layout(origin_upper_left) in vec4 gl_FragCoord;

layout(set = 0, binding = 0) uniform sampler2D immediate_texture;

layout(location = 0) in vec2 in_texcoord;
layout(location = 1) in vec4 in_color;

layout(location = 0) out vec4 out_color;

void main() {
  out_color = in_color * textureLod(immediate_texture, in_texcoord, 0.0);
}
