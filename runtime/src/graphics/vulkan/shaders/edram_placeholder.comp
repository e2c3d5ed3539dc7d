#version 450
// Stands in for the EDRAM compute shaders (resolve copies, host depth
// storing, EDRAM clears) until their own modules are built; compatible with
// every layout they use, since it declares no resources.
layout(local_size_x = 8, local_size_y = 8) in;
void main() {}
