#version 450
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_samplerless_texture_functions : require
layout(local_size_x = 16, local_size_y = 8, local_size_z = 1) in;
#ifdef PL_PWL
layout(set = 0, binding = 0) uniform utextureBuffer pl_apply_gamma_ramp;
#else
layout(set = 0, binding = 0) uniform textureBuffer pl_apply_gamma_ramp;
#endif
#define PL_RAMP pl_apply_gamma_ramp
layout(set = 1, binding = 0) uniform texture2D pl_apply_gamma_source;
#ifdef PL_LUMA
layout(set = 2, binding = 0, rgba16f) uniform writeonly image2D pl_apply_gamma_dest;
#else
layout(set = 2, binding = 0, rgb10_a2) uniform writeonly image2D pl_apply_gamma_dest;
#endif
layout(push_constant) uniform PlApplyGammaRampConstants {
  uvec2 pl_apply_gamma_size;
};
#include "apply_gamma_common.glsli"
void main() {
  uvec2 pixel = gl_GlobalInvocationID.xy;
  if (any(greaterThanEqual(pixel, pl_apply_gamma_size))) return;
  vec3 rgb = PlApplyGamma(texelFetch(pl_apply_gamma_source, ivec2(pixel), 0).rgb);
  imageStore(pl_apply_gamma_dest, ivec2(pixel), vec4(rgb, PlOutputAlpha(rgb)));
}
