// The game's in-world neon splines (waypoint arrows, marker beams), whose
// curve the scene assembly has evaluated into world-space vertices: an
// additive glow and a backdrop-dimming variant.

#include "gamma_passthrough.hlsli"

cbuffer C : register(b0) {
  // The scene's smoothed view-projection rows.
  float4 vp0;
  float4 vp1;
  float4 vp2;
  float4 vp3;
  // x default gain, y darken gain, z showcase split in output pixels, w
  // showcase visibility bits (1 left, 2 right).
  float4 intensity;
};

Texture2D gradient_tex : register(t0);
SamplerState aniso_wrap : register(s0);

struct SplineVsIn {
  float4 position : POSITION0;
  float2 uv : TEXCOORD0;
  float fade : TEXCOORD1;
};

struct SplineVsOut {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
  float fade : TEXCOORD1;
};

SplineVsOut vs_main(SplineVsIn input) {
  float4 p = input.position;
  SplineVsOut output;
  output.position = p.x * vp0 + p.y * vp1 + p.z * vp2 + p.w * vp3;
  output.uv = input.uv;
  output.fade = input.fade;
  return output;
}

void ShowcaseClip(float pixel_x) {
#ifdef SHOWCASE
  uint side = pixel_x < intensity.z ? 1u : 2u;
  if ((side & uint(floor(intensity.w + 0.5))) == 0u) discard;
#endif
}

float4 ps_default(SplineVsOut input) : SV_Target0 {
  ShowcaseClip(input.position.x);
  float4 c = gradient_tex.Sample(aniso_wrap, input.uv);
  // An alpha-0 texel counts as 1/255.
  float3 s = c.rgb * c.rgb * intensity.x * input.fade / max(c.a, 1.0 / 255.0);
  return float4(GammaPassthrough(sqrt(abs(s))), 1.0);
}

float4 ps_darken(SplineVsOut input) : SV_Target0 {
  ShowcaseClip(input.position.x);
  float4 c = gradient_tex.Sample(aniso_wrap, input.uv);
  float3 rgb = sqrt(abs(c.rgb * c.rgb * intensity.y));
  float a = sqrt(abs(c.a * intensity.y * input.fade));
  return float4(GammaPassthrough(rgb), a);
}
