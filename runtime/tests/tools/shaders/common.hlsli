// What every differential row shares: the constants at b1, the structured
// buffer at t0, the textures at t1-t4 and samplers at s0-s2 (where both
// runners bind them; the register maps move them for the SPIR-V side), and
// the interpolants of the full-target triangle of draw_vs.hlsl.

cbuffer Constants : register(b1) {
  float4 rows[4];           // 0
  float3 v3;                // 64: a float3 then a float
  float f1;                 // 76
  float lead;               // 80
  float2 at4;               // 84: a float2 at offset 4 of its row
  float scalars[4];         // 96: a row each
  row_major float4x4 rm;    // 160
  float4x4 cm;              // 224
  int4 ints;                // 288
  uint4 uints;              // 304
  int dynamic_row;          // 320
};

struct Item {
  float3 a;
  float b;
  uint2 c;
};
StructuredBuffer<Item> items : register(t0);

Texture2DArray<float4> layers : register(t1);
TextureCube<float4> cube : register(t2);
Texture3D<float4> volume : register(t3);
Texture2DArray<float> shadow : register(t4);
SamplerState point_clamp : register(s0);
SamplerState linear_clamp : register(s1);
SamplerComparisonState compare_less_equal : register(s2);

struct Interpolants {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
  float4 color : COLOR0;
  nointerpolation uint id : BLENDINDICES0;
};

// The pixel's integer coordinates, 0 to 7.
uint2 Pixel(Interpolants i) { return uint2(i.position.xy); }
