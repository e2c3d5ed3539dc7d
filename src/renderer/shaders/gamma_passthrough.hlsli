// Values authored in final gamma space: unchanged on the classic path, the
// exact inverse of the scene's tone chain with HDR, so that the host tone
// pass gives them back.

#ifndef GAMMA_PASSTHROUGH_HLSLI
#define GAMMA_PASSTHROUGH_HLSLI

float3 GammaPassthrough(float3 c) {
#ifdef HDR
  float3 m = c * c * 2.0 / (1.41 * 1.41);
  return m < 1.0 ? 1.0 - sqrt(saturate(1.0 - m)) : 4.0 * m - 3.0;
#else
  return c;
#endif
}

#endif  // GAMMA_PASSTHROUGH_HLSLI
