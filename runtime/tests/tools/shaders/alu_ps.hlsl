// Float, int and uint arithmetic, bit operations, comparisons, select,
// conversions, bitcasts and derivatives.
#include "common.hlsli"

float4 FloatAlu(Interpolants i) : SV_Target {
  float x = i.uv.x * 2 + 0.125, y = i.uv.y + 0.5;
  float a = x * y - x / y + fmod(x, 0.75) + frac(x * 3) + floor(x * 2.5) + ceil(y * 1.5);
  float b = sqrt(x) + rsqrt(y) + exp2(y) + log2(x) + pow(x, 1.5) + exp(y) + log(x);
  float c = sin(x) + cos(y) + abs(x - 1) + sign(y - 0.75) + round(x * 3) + trunc(-x * 2);
  float d = lerp(x, y, 0.25) + saturate(x - 1) + smoothstep(0.25, 1.5, x) + step(0.5, y) +
            mad(x, y, 1) + min(x, y) + max(x, y) + clamp(x, 0.5, 1);
  float3 n = normalize(float3(x, y, 1));
  float e = length(float2(x, y)) + distance(float2(x, 0), float2(0, y)) +
            dot(n, float3(1, 2, 3)) + cross(float3(x, y, 1), float3(1, 0, y)).z +
            reflect(float2(x, y), float2(0, 1)).y;
  return float4(a, b, c, d + e);
}

float4 IntAlu(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  int a = int(p.x) - 4, b = int(p.y) - 3;
  int safe = b == 0 ? 5 : b;
  int r0 = a * b + a - b;
  // glslang makes % OpSMod (the divisor's sign), which lavapipe computes
  // with the dividend's: only operands of one sign agree there.
  int r1 = a / safe + ((a < 0) == (safe < 0) ? a % safe : 7);
  int r2 = (a << 2) + (a >> 1) + abs(b) + sign(a) * 7;
  int r3 = min(a, b) * 3 + max(a, b) + clamp(a, -2, 2) + (-a);
  return float4(r0, r1, r2, r3);
}

float4 UintAlu(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  uint a = p.x * 37 + 5, b = p.y + 1;
  uint r0 = a * b + a - b;
  uint r1 = a / b + a % b;
  uint r2 = (a << 3) + (a >> 2) + min(a, b * 20) + max(a, b) + clamp(a, 10u, 100u);
  uint r3 = uints.x * b + uints.y / b + uints.z % b;
  return float4(r0, r1, r2, r3);
}

float4 BitOps(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  uint a = (p.x + 1) * 0x1234567u ^ (p.y << 20), b = p.y * 3 + 1;
  uint r0 = (a & 0xFFFF) ^ (a | b) ^ ~a;
  uint r1 = countbits(a) + firstbithigh(a) * 64 + firstbitlow(a) * 4096;
  uint r2 = reversebits(a) >> 8;
  int s = int(p.x) - 4;
  uint r3 = uint(firstbithigh(s) + 40) + (uint(s >> 1) & 0xFF) + ((a >> (b & 7)) & 0xFFF);
  return float4(r0 & 0xFFFFFF, r1, r2 & 0xFFFFFF, r3);
}

float4 CompareSelect(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  float x = i.uv.x, y = i.uv.y;
  int a = int(p.x) - 4;
  uint u = p.y;
  float4 mask = float4(x < y, x >= y, x == 0.0625, x != y);
  int4 imask = int4(a < 0, a <= 1, a > -2, a == 2);
  uint4 umask = uint4(u < 3, u >= 5, u != 4, u > 6);
  bool2 both = bool2(x < 0.5, y < 0.5);
  float4 picked = both.xyxy ? float4(1, 2, 3, 4) : float4(5, 6, 7, 8);
  float chosen = any(both) ? (all(both) ? 10 : 20) : 30;
  return mask + float4(imask) * 2 + float4(umask) * 4 + picked * 8 + chosen;
}

float4 Conversions(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  float f = i.uv.x * 20 - 7.5;
  int si = int(f);
  uint ui = uint(abs(f) * 3);
  float back = float(si) + float(ui) * 0.5;
  uint bits = asuint(f) >> 16;
  float fromBits = asfloat(0x3F800000u + (p.x << 20));
  int ibits = asint(-f) >> 20;
  uint packed = f32tof16(f);
  float unpacked = f16tof32(packed);
  return float4(back, bits, fromBits + ibits, unpacked);
}

float4 Derivatives(Interpolants i) : SV_Target {
  float2 curve = i.uv * i.uv * 8;
  return float4(ddx(curve.x), ddy(curve.y), fwidth(curve.x + curve.y), ddx(i.uv.y) + ddy(i.uv.x));
}
