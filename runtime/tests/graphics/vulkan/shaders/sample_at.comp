#version 450
// Samples layer 0 of the image at 16 normalized coordinates (xy of each
// element of the first half) into the elements of the second half.
layout(local_size_x = 16) in;
layout(set = 0, binding = 0) uniform sampler2DArray source;
layout(set = 0, binding = 1, std430) buffer Data { vec4 data[]; };
void main() {
  uint i = gl_GlobalInvocationID.x;
  data[16u + i] = textureLod(source, vec3(data[i].xy, 0.0), 0.0);
}
