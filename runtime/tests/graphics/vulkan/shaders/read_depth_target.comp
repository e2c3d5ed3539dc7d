#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Copies sample 0 of the top-left pixels of a depth render target, read
// through the target's own transfer-source descriptor set (depth, then
// stencil), into a buffer: the depth's float bits and the stencil, one
// uvec2 per pixel. MS selects the view type.
layout(local_size_x = 4, local_size_y = 4) in;
#if MS
layout(set = 0, binding = 0) uniform texture2DMS depth;
layout(set = 0, binding = 1) uniform utexture2DMS stencil;
#else
layout(set = 0, binding = 0) uniform texture2D depth;
layout(set = 0, binding = 1) uniform utexture2D stencil;
#endif
layout(set = 1, binding = 0, std430) writeonly buffer Destination { uvec2 destination[]; };
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  destination[p.y * 4 + p.x] =
      uvec2(floatBitsToUint(texelFetch(depth, p, 0).r), texelFetch(stencil, p, 0).r);
}
