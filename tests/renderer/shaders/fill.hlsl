// A full-screen triangle whose colour is the first four root constants.

cbuffer C : register(b0) {
  float4 fill_color;
};

struct VsOut {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};

VsOut vs_main(uint id : SV_VertexID) {
  VsOut output;
  output.uv = float2((id << 1) & 2, id & 2);
  output.position = float4(output.uv * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
  return output;
}

float4 ps_main(VsOut input) : SV_Target0 {
  return fill_color;
}
