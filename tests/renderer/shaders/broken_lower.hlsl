// Compiles, but reads t15, which the scene layout does not have.
Texture2D unbound : register(t15);
SamplerState clamp_sampler : register(s1);

float4 ps_main(float4 position : SV_Position) : SV_Target0 {
  return unbound.Sample(clamp_sampler, position.xy);
}
