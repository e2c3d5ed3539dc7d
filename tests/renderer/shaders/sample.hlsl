// Samples the diffuse table (t0) through the clamping sampler (s1) and
// scales it by the frame slice (b1).

Texture2D diffuse : register(t0);
SamplerState clamp_sampler : register(s1);

cbuffer S : register(b1) {
  float4 slice_scale;
};

struct VsOut {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};

float4 ps_main(VsOut input) : SV_Target0 {
  return diffuse.Sample(clamp_sampler, input.uv) * slice_scale;
}
