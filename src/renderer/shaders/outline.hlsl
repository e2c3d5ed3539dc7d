// The selection outline composite: a band where the blurred object mask is
// neither empty nor full, with a white-hot core, added onto the frame.

#include "fullscreen.hlsli"

cbuffer C : register(b0) {
  float4 color;  // rgb: the outline colour
};

Texture2D mask_tex : register(t0);
SamplerState linear_clamp : register(s1);

FullscreenVsOut vs_main(uint id : SV_VertexID) { return FullscreenVertex(id); }

float4 ps_main(FullscreenVsOut input) : SV_Target0 {
  static const float2 kStep = float2(0.8 / 1152.0, 0.8 / 640.0);
  float m = 0.0;
  [unroll] for (int y = -2; y <= 2; ++y) {
    [unroll] for (int x = -2; x <= 2; ++x) {
      m += mask_tex.SampleLevel(linear_clamp, input.uv + float2(x, y) * kStep, 0.0).r;
    }
  }
  m /= 25.0;
  float band = saturate(6.4 * m * (1.0 - m));
  float core = band * band * band;
  return float4(color.rgb * band + 0.5 * core, 0.0);
}
