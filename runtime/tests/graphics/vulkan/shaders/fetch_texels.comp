#version 450
// Fetches every texel of one level and layer of a 2D array view, row by
// row, into the destination.
layout(local_size_x = 8, local_size_y = 8) in;
layout(push_constant) uniform Region {
  // Width, height, level, layer.
  ivec4 region;
};
layout(set = 0, binding = 0) uniform sampler2DArray source;
layout(set = 0, binding = 1, std430) writeonly buffer Destination { vec4 destination[]; };
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  if (p.x >= region.x || p.y >= region.y) {
    return;
  }
  destination[p.y * region.x + p.x] = texelFetch(source, ivec3(p, region.w), region.z);
}
