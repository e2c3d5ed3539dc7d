#version 450
// Samples the image (layer 0 of an array, or a cube along a direction) at 16
// coordinates (xy, or xyz for a cube, of each element of the first half)
// into the elements of the second half.
layout(local_size_x = 16) in;
#ifndef CUBE
#define CUBE 0
#endif
#if CUBE
layout(set = 0, binding = 0) uniform samplerCube source;
#elif ARRAY
layout(set = 0, binding = 0) uniform sampler2DArray source;
#else
layout(set = 0, binding = 0) uniform sampler2D source;
#endif
layout(set = 0, binding = 1, std430) buffer Data { vec4 data[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
#if CUBE
  data[16u + i] = textureLod(source, data[i].xyz, 0.0);
#elif ARRAY
  data[16u + i] = textureLod(source, vec3(data[i].xy, 0.0), 0.0);
#else
  data[16u + i] = textureLod(source, data[i].xy, 0.0);
#endif
}
