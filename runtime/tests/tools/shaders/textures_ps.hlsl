// Textures and samplers: 2D arrays, cubes, 3D textures, depth comparisons,
// texel loads, gathers and size queries.
#include "common.hlsli"

float4 Sample(Interpolants i) : SV_Target {
  float3 direction = float3(i.uv * 2 - 1, 0.5);
  return layers.Sample(linear_clamp, float3(i.uv, 1)) + cube.Sample(point_clamp, direction) +
         volume.Sample(linear_clamp, float3(i.uv.yx, 0.75));
}

float4 SampleLevelBias(Interpolants i) : SV_Target {
  return layers.SampleLevel(linear_clamp, float3(i.uv, 0), 0.5) +
         layers.SampleLevel(point_clamp, float3(i.uv, 1), 1) * 2 +
         layers.SampleBias(point_clamp, float3(i.uv, 0), 2.5, int2(1, -1)) * 4;
}

float4 SampleCmp(Interpolants i) : SV_Target {
  float reference = i.uv.x;
  float4 gathered = shadow.GatherCmp(compare_less_equal, float3(i.uv, 0), reference * 0.5,
                                     int2(0, 1));
  return float4(shadow.SampleCmp(compare_less_equal, float3(i.uv, 0), reference),
                shadow.SampleCmpLevelZero(compare_less_equal, float3(i.uv.yx, 0), 0.5),
                dot(gathered, float4(1, 2, 4, 8)), 1);
}

float4 LoadGatherDimensions(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  uint width, height, elements;
  layers.GetDimensions(width, height, elements);
  uint face_width, face_height;
  cube.GetDimensions(face_width, face_height);
  float4 loaded = layers.Load(int4(p & 3, p.x & 1, 0)) + layers.Load(int4(p.yx & 1, 1, 1));
  float4 red = layers.GatherRed(point_clamp, float3(i.uv, 1));
  float4 green = layers.GatherGreen(point_clamp, float3(i.uv, 0), int2(-1, 1));
  return loaded + red * 0.5 + green * 0.25 + float4(width, height, elements, face_width + face_height) * 0.125;
}

// Plain 2D and multisampled textures: lowered and validated here, drawn by
// the shader tables' and resolve rows.
Texture2D<float4> plain : register(t5);
Texture2DMS<float4> multisampled : register(t6);

float4 PlainAndMultisampled(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  uint width, height, samples;
  multisampled.GetDimensions(width, height, samples);
  return plain.Sample(linear_clamp, i.uv) + plain.Load(int3(p, 0)) +
         multisampled.Load(int2(p), int(p.x & 3)) + float4(width, height, samples, 0);
}
