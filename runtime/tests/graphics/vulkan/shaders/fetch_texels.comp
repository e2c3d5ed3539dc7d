#version 450
// Fetches every texel of one level and layer of a 2D array view (or one
// depth slice of a 3D view), row by row, into the destination.
#ifndef THREE_D
#define THREE_D 0
#endif
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Region {
  // Width, height, level, layer (the depth slice of a 3D view).
  ivec4 region;
};
#if THREE_D
layout(set = 0, binding = 0) uniform sampler3D source;
#else
layout(set = 0, binding = 0) uniform sampler2DArray source;
#endif
layout(set = 0, binding = 1, std430) writeonly buffer Destination { vec4 destination[]; };
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= region.x || p.y >= region.y) {
    return;
  }
  destination[p.y * region.x + p.x] = texelFetch(source, ivec3(p, region.w), region.z);
}
