// The scene's vertex layout: its semantics must reach the input signature
// for the Direct3D 12 input layout to bind.
struct SceneVertex {
  float3 position : POSITION;
  float2 uv0 : TEXCOORD0;
  float2 uv1 : TEXCOORD1;
  float4 extra : TEXCOORD2;
  float4 weights : BLENDWEIGHT;
  uint4 bones : BLENDINDICES;
  float3 normal : NORMAL;
};

struct Output {
  float4 position : SV_Position;
  float4 color : COLOR0;
};

Output main(SceneVertex v) {
  Output o;
  o.position = float4(v.position, 1) + v.weights * float(v.bones.x + v.bones.w);
  o.color = float4(v.uv0 + v.uv1, v.extra.x + v.normal.x, v.normal.y + v.extra.w);
  return o;
}
