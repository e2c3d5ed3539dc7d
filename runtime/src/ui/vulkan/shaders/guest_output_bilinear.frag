#version 450
// The guest output sampled bilinearly at the fragment's pixel within the
// output rectangle.
layout(set = 0, binding = 0) uniform texture2D guest_output;
layout(set = 0, binding = 1) uniform sampler guest_output_sampler;
layout(push_constant) uniform FragmentConstants {
  layout(offset = 16) ivec2 output_offset;
  vec2 output_size_inv;
} constants;
layout(location = 0) out vec4 color;

void main() {
  uvec2 pixel = uvec2(ivec2(gl_FragCoord.xy) - constants.output_offset);
  color = vec4(textureLod(sampler2D(guest_output, guest_output_sampler),
                          (vec2(pixel) + 0.5) * constants.output_size_inv, 0.0).rgb,
               1.0);
}
