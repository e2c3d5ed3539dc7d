#version 450
// Writes base + 3 * i into word i of its storage buffer.
layout(local_size_x = 64) in;
layout(set = 0, binding = 0, std430) buffer Words { uint words[]; };
layout(push_constant) uniform Constants { uint base; };
void main() {
  words[gl_GlobalInvocationID.x] = base + 3u * gl_GlobalInvocationID.x;
}
