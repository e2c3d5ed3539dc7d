#version 450
// The clip-space position of attribute 0, two floats.
layout(location = 0) in vec2 in_position;
void main() { gl_Position = vec4(in_position, 0.0, 1.0); }
