#version 450
// A value that tells pixels and samples apart, exact in 32-bit floats:
// (sample + 1) / 16 + x / 2^14 + y / 2^20 for pixels below (64, 64). DEPTH
// writes it as the depth, else as red.
#if DEPTH
void main() {
  gl_FragDepth = (float(gl_SampleID) + 1.0) * 0.0625 + floor(gl_FragCoord.x) / 16384.0 +
                 floor(gl_FragCoord.y) / 1048576.0;
}
#else
layout(location = 0) out vec4 color;
void main() {
  color = vec4((float(gl_SampleID) + 1.0) * 0.0625 + floor(gl_FragCoord.x) / 16384.0 +
                   floor(gl_FragCoord.y) / 1048576.0,
               0.0, 0.0, 1.0);
}
#endif
