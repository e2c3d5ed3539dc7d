#version 450
// Column x of the target shows the texture in table slot x (0 to 3).
layout(set = 0, binding = 1) uniform sampler point_sampler;
layout(set = 1, binding = 0) uniform texture2D slot0;
layout(set = 1, binding = 1) uniform texture2D slot1;
layout(set = 1, binding = 2) uniform texture2D slot2;
layout(set = 1, binding = 3) uniform texture2D slot3;
layout(location = 0) out vec4 out_color;
void main() {
  int column = int(gl_FragCoord.x);
  vec2 center = vec2(0.5);
  if (column == 0) {
    out_color = texture(sampler2D(slot0, point_sampler), center);
  } else if (column == 1) {
    out_color = texture(sampler2D(slot1, point_sampler), center);
  } else if (column == 2) {
    out_color = texture(sampler2D(slot2, point_sampler), center);
  } else {
    out_color = texture(sampler2D(slot3, point_sampler), center);
  }
}
