#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
#ifdef PL_PWL
layout(set = 0, binding = 0) uniform utextureBuffer pl_apply_gamma_ramp;
#else
layout(set = 0, binding = 0) uniform textureBuffer pl_apply_gamma_ramp;
#endif
#define PL_RAMP pl_apply_gamma_ramp
layout(set = 1, binding = 0) uniform texture2D pl_apply_gamma_source;
layout(location = 0) out vec4 pl_apply_gamma_color;
#include "apply_gamma_common.glsli"
void main() {
  vec3 rgb = PlApplyGamma(texelFetch(pl_apply_gamma_source, ivec2(gl_FragCoord.xy), 0).rgb);
  pl_apply_gamma_color = vec4(rgb, PlOutputAlpha(rgb));
}
