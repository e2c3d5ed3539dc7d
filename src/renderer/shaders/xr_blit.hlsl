// The VR bridge's copy of one eye into a headset swapchain image: a
// full-screen triangle sampling one half of the side-by-side frame, the
// clamp keeping the filter inside that half, and an optional sRGB decode for
// a swapchain that encodes on write.

cbuffer C : register(b0) {
  float scaleX;
  float offsetX;
  float decodeSrgb;
  float pad;
};

Texture2D source : register(t0);
SamplerState samp : register(s1);  // linear, clamped

struct V {
  float4 p : SV_Position;
  float2 uv : TEXCOORD0;
};

V vs(uint id : SV_VertexID) {
  V output;
  output.uv = float2((id << 1) & 2, id & 2);
  output.p = float4(output.uv.x * 2.0 - 1.0, 1.0 - output.uv.y * 2.0, 0.0, 1.0);
  return output;
}

float3 SrgbToLinear(float3 c) {
  float3 curve = pow((max(c, 0.0) + 0.055) / 1.055, 2.4);
  return lerp(curve, c / 12.92, step(c, 0.04045));
}

float4 ps(V input) : SV_Target0 {
  uint w, h;
  source.GetDimensions(w, h);
  float u = clamp(input.uv.x * scaleX + offsetX, offsetX + 0.5 / w, offsetX + scaleX - 0.5 / w);
  float3 rgb = source.Sample(samp, float2(u, input.uv.y)).rgb;
  if (decodeSrgb > 0.5) rgb = SrgbToLinear(rgb);
  return float4(rgb, 1.0);
}
