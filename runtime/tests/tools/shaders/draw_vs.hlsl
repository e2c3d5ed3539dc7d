// One triangle over the whole 8 x 8 target, in Direct3D's orientation (the
// SPIR-V runner flips its viewport to match), with interpolants that vary
// across it.
#include "common.hlsli"

Interpolants main(uint vertex_id : SV_VertexID) {
  Interpolants o;
  float2 corner = float2((vertex_id << 1) & 2, vertex_id & 2);
  // w = 2: the pixel shader's SV_Position.w is the clip w in Direct3D and
  // 1 / w in SPIR-V's FragCoord, which the lowering must turn round.
  o.position = float4(corner * float2(2, -2) + float2(-1, 1), 0.5, 1) * 2;
  o.uv = corner;
  o.color = float4(corner, 1 - corner.x, 0.25) * rows[0].x;
  o.id = vertex_id + 7;
  return o;
}
