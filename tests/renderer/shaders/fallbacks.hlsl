// Reads the built-in fallback textures back: ps_white copies the 2D table
// t0, ps_cube writes the cube table t6 along +X, -X, +Y, -Y, +Z and -Z into
// pixels 0 to 5 of its row.

Texture2D diffuse : register(t0);
TextureCube environment : register(t6);
SamplerState clamp_sampler : register(s1);

struct VsOut {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};

float4 ps_white(VsOut input) : SV_Target0 {
  return diffuse.SampleLevel(clamp_sampler, input.uv, 0.0);
}

float4 ps_cube(VsOut input) : SV_Target0 {
  float face = floor(input.position.x);
  float axis_sign = fmod(face, 2.0) < 0.5 ? 1.0 : -1.0;
  float3 direction = face < 1.5   ? float3(axis_sign, 0.0, 0.0)
                     : face < 3.5 ? float3(0.0, axis_sign, 0.0)
                                  : float3(0.0, 0.0, axis_sign);
  return environment.SampleLevel(clamp_sampler, direction, 0.0);
}
