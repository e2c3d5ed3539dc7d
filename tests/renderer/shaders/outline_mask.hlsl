// Stands in for the scene's outline-mask pipeline: the scene block's mvp
// rows place the position, and the flat-colour tint is the output.

cbuffer C : register(b0) {
  float4 world0;
  float4 world1;
  float4 world2;
  float4 world3;
  float4 mvp0;
  float4 mvp1;
  float4 mvp2;
  float4 mvp3;
  float4 tint;
};

struct VsOut {
  float4 position : SV_Position;
};

VsOut vs_main(float3 position : POSITION0) {
  VsOut output;
  output.position = position.x * mvp0 + position.y * mvp1 + position.z * mvp2 + mvp3;
  return output;
}

float4 ps_main(VsOut input) : SV_Target0 { return float4(tint.rgb, tint.w); }
