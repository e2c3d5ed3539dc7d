#version 450
// Copies the first `count` words of binding 0 to binding 1.
layout(local_size_x = 64) in;
layout(push_constant) uniform Count { uint count; };
layout(set = 0, binding = 0, std430) readonly buffer Source { uint source[]; };
layout(set = 0, binding = 1, std430) writeonly buffer Destination { uint destination[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  if (i < count) {
    destination[i] = source[i];
  }
}
