// Scalar, vector, matrix, array and structure values.
#include "common.hlsli"

float4 Scalars(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  float f = i.uv.x * 3 + 0.25;
  int n = int(p.x) - 3;
  uint u = p.y * 5 + 1;
  bool b = n > 0;
  float3 v = float3(f, i.uv.y, 2).zxy;
  int2 iv = int2(n, -n).yx * 2;
  uint3 uv3 = uint3(u, u + 1, u + 2) & 3;
  return float4(v.x + v.y * v.z, float(iv.x + iv.y * 3), float(uv3.x + uv3.y * uv3.z),
                (b ? f : -f) + i.position.z * i.position.w);
}

float4 Matrices(Interpolants i) : SV_Target {
  float4 v = float4(i.uv, i.color.z, 1);
  float3x3 local = float3x3(v.xyz, v.yzx * 2, float3(0.5, v.w, v.x));
  float3 product = mul(local, v.zyx) + mul(v.xyz, transpose(local));
  float2x3 wide = float2x3(product, v.wzy);
  float3 column = mul(float2(0.25, 2), wide);
  return float4(mul(rm, v).xy + mul(v, cm).zw, column.x + column.y, column.z) * 0.125;
}

struct Light {
  float3 direction;
  float intensity;
  int kind;
};

static const float4 kPalette[4] = {
    float4(0.1, 0.2, 0.3, 0.4), float4(0.5, 0.6, 0.7, 0.8),
    float4(0.9, 1.0, 1.1, 1.2), float4(1.3, 1.4, 1.5, 1.6)};

float4 ArraysStructs(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  float weights[5];
  for (int k = 0; k < 5; ++k) weights[k] = i.uv.x * k + p.y;
  Light lights[2];
  lights[0].direction = float3(i.uv, 1);
  lights[0].intensity = 2;
  lights[0].kind = int(p.x & 1);
  lights[1].direction = float3(1, i.uv.yx);
  lights[1].intensity = 0.5;
  lights[1].kind = 2;
  Light chosen = lights[p.y & 1];
  float4 table = kPalette[(p.x + p.y) & 3];
  return float4(weights[(p.x + p.y) % 5], dot(chosen.direction, float3(1, 2, 3)) *
                chosen.intensity, float(chosen.kind), 0) + table;
}
