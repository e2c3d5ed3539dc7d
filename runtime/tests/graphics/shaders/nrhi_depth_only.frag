#version 450
// Writes nothing but depth, as the rasteriser gives it.
void main() {}
