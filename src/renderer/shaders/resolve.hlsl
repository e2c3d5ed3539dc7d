// MSAA resolve of the scene colour: the plain mean of the SAMPLES samples
// of each pixel, no filtering.

#include "fullscreen.hlsli"

#ifndef SAMPLES
#define SAMPLES 4
#endif

Texture2DMS<float4> source_tex : register(t0);

FullscreenVsOut vs_main(uint id : SV_VertexID) { return FullscreenVertex(id); }

float4 ps_main(FullscreenVsOut input) : SV_Target0 {
  int2 p = int2(input.position.xy);
  float4 sum = 0.0;
  [unroll] for (int s = 0; s < SAMPLES; ++s) sum += source_tex.Load(p, s);
  return sum / float(SAMPLES);
}
