#version 450
// Fetches texel i of a 4 x 4 image (layer 0, level 0) into element i.
layout(local_size_x = 16) in;
layout(set = 0, binding = 0) uniform sampler2DArray source;
layout(set = 0, binding = 1, std430) writeonly buffer Destination { vec4 destination[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  destination[i] = texelFetch(source, ivec3(int(i & 3u), int(i >> 2), 0), 0);
}
