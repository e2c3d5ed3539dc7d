#version 450
#extension GL_GOOGLE_include_directive : require
// As the bilinear effect, then an offset of less than half an 8-bit step
// from a 16 x 16 threshold table added to red, green and blue, so that
// gradients quantised to the window's format do not band.
layout(set = 0, binding = 0) uniform texture2D guest_output;
layout(set = 0, binding = 1) uniform sampler guest_output_sampler;
layout(push_constant) uniform FragmentConstants {
  layout(offset = 16) ivec2 output_offset;
  vec2 output_size_inv;
} constants;
layout(location = 0) out vec4 color;

// (M - 127.5) / 65280: ((M + 0.5) / 256 - 0.5) of one 8-bit step.
#define QEL_DITHER_ENTRY(m) ((float(m) - 127.5) / 65280.0)
const float kThresholds[256] = float[](
#include "presenter_dither_matrix.inc"
);

void main() {
  uvec2 pixel = uvec2(ivec2(gl_FragCoord.xy) - constants.output_offset);
  vec3 rgb = textureLod(sampler2D(guest_output, guest_output_sampler),
                        (vec2(pixel) + 0.5) * constants.output_size_inv, 0.0).rgb;
  float threshold = kThresholds[(pixel.y & 15u) * 16u + (pixel.x & 15u)];
  color = vec4(clamp(rgb + threshold, 0.0, 1.0), 1.0);
}
