// Constant buffer rows at the module's Offset decorations, and a structured
// buffer.
#include "common.hlsli"

float4 ConstantLayout(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  uint row = (p.x + p.y + uint(dynamic_row)) & 3;
  float4 a = rows[row] + float4(v3, f1);
  float2 b = at4 + lead;
  float c = scalars[p.x & 3] + scalars[2];
  float4 d = rm[p.y & 3] + cm[1];
  return a * 0.5 + float4(b, c, dot(d, float4(1, 0.5, 0.25, 0.125)));
}

float4 Structured(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  Item item = items[p.y * 8 + p.x];
  Item other = items[(p.x + 3) & 7];
  return float4(item.a + other.a.zyx, item.b) + float4(item.c, other.c) * 0.25;
}
