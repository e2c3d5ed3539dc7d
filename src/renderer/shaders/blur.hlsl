// The popup background blur (the game's blur chain at its 1152 x 640
// internal size, so that the console's bilinear upscale lattice comes out
// the same), its prefiltered downsample and blit, and the host settings
// menu's gaussian backdrop. Every tap reads mip 0 through the clamping
// bilinear sampler.

#include "fullscreen.hlsli"

cbuffer C : register(b0) {
  // xy blur axis (ps_down: one source texel); z kernel scale or sigma; w tap
  // radius.
  float4 dir;
  // rgb multiplier; ps_down: the source rectangle (xy scale, zw offset).
  float4 tint;
};

Texture2D source_tex : register(t0);
SamplerState linear_clamp : register(s1);

float3 Tap(float2 uv) { return source_tex.SampleLevel(linear_clamp, uv, 0.0).rgb; }

FullscreenVsOut vs_main(uint id : SV_VertexID) { return FullscreenVertex(id); }

float3 TapPair(float2 uv, float2 offset) { return Tap(uv + offset) + Tap(uv - offset); }

// One direction of the game's 11-tap gaussian (weights sum to 1).
float4 ps_main(FullscreenVsOut input) : SV_Target0 {
  float2 step = dir.xy * 0.0003125 * dir.z;
  float3 color = 0.2005654 * Tap(input.uv);
  color += 0.1769984 * TapPair(input.uv, step);
  color += 0.1216491 * TapPair(input.uv, 2.0 * step);
  color += 0.0651141 * TapPair(input.uv, 3.0 * step);
  color += 0.0271436 * TapPair(input.uv, 4.0 * step);
  color += 0.0088122 * TapPair(input.uv, 5.0 * step);
  return float4(color * tint.rgb, 1.0);
}

float4 ps_blit(FullscreenVsOut input) : SV_Target0 { return float4(Tap(input.uv), 1.0); }

// The mean of a 4 x 4 grid of bilinear taps, one source texel apart, over
// the source rectangle.
float4 ps_down(FullscreenVsOut input) : SV_Target0 {
  float2 uv = input.uv * tint.xy + tint.zw;
  float3 sum = 0.0;
  [unroll] for (int y = 0; y < 4; ++y) {
    [unroll] for (int x = 0; x < 4; ++x) {
      sum += Tap(uv + (float2(x, y) - 1.5) * dir.xy);
    }
  }
  return float4(sum / 16.0, 1.0);
}

// The caller passes radius ceil(3 sigma), capped; the loop bound keeps a
// wild value from stalling the GPU.
static const int kMaxMenuRadius = 64;

float4 ps_menu_gauss(FullscreenVsOut input) : SV_Target0 {
  float sigma = max(dir.z, 0.001);
  int radius = min(int(dir.w), kMaxMenuRadius);
  float3 color = Tap(input.uv);
  float weight_sum = 0.0;
  [loop] for (int k = 1; k <= radius; ++k) {
    float g = exp(-0.5 * float(k * k) / (sigma * sigma));
    color += g * (Tap(input.uv + k * dir.xy) + Tap(input.uv - k * dir.xy));
    weight_sum += g;
  }
  return float4(color / (1.0 + 2.0 * weight_sum), 1.0);
}
