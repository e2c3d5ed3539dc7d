#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Copies sample 0 of the top-left pixels of a render target, read through
// the target's own sampled-image descriptor set, into a buffer: one uvec4
// per pixel, float results as their bits. UINT and MS select the view type.
layout(local_size_x = 4, local_size_y = 4) in;
#if UINT
#if MS
layout(set = 0, binding = 0) uniform utexture2DMS source;
#else
layout(set = 0, binding = 0) uniform utexture2D source;
#endif
#else
#if MS
layout(set = 0, binding = 0) uniform texture2DMS source;
#else
layout(set = 0, binding = 0) uniform texture2D source;
#endif
#endif
layout(set = 1, binding = 0, std430) writeonly buffer Destination { uvec4 destination[]; };
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
#if UINT
  destination[p.y * 4 + p.x] = texelFetch(source, p, 0);
#else
  destination[p.y * 4 + p.x] = floatBitsToUint(texelFetch(source, p, 0));
#endif
}
