#version 450
#extension GL_EXT_samplerless_texture_functions : require
// Copies the depth of the first 80 x 16 pixels of a 1x depth render target,
// read through the target's own transfer-source descriptor set, into the
// first words of a buffer as float bits, one per pixel.
layout(local_size_x = 40, local_size_y = 16) in;
layout(set = 0, binding = 0, std430) writeonly buffer Destination { uint destination[]; };
layout(set = 1, binding = 0) uniform texture2D depth;
void main() {
  ivec2 p = ivec2(gl_GlobalInvocationID.xy);
  destination[p.y * 80 + p.x] = floatBitsToUint(texelFetch(depth, p, 0).r);
}
