#version 450
// The shader runner's vertex stage before a tessellation control stage:
// the control stage reads nothing of it.
void main() {
  gl_Position = vec4(0.0);
}
