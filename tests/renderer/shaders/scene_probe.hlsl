// Probes of the scene shader: the program's text with test entries that
// show what its vertex stage and encodings compute.

#include "../../../src/renderer/shaders/scene.hlsl"

// The vertex stage's results, unchanged across each probe triangle; the
// triangle is placed by uv3 (clip xy), which the stage only forwards.
struct VertexProbe {
  float4 place : SV_Position;
  nointerpolation float4 clip : TEXCOORD0;
  nointerpolation float4 rel_pos : TEXCOORD1;  // w: head mask
  nointerpolation float4 normal : TEXCOORD2;
  nointerpolation float4 frame : TEXCOORD3;
};

VertexProbe vs_vertex_probe(SceneVsIn input) {
  SceneVsOut stage = SceneVertex(input);
  VertexProbe probe;
  probe.place = float4(input.uv3, 0.5, 1.0);
  probe.clip = stage.position;
  probe.rel_pos = float4(stage.rel_pos, stage.head_mask);
  probe.normal = float4(stage.normal, 0.0);
  probe.frame = stage.frame;
  return probe;
}

// Columns 0 to 3: clip position, camera-relative position and head mask,
// normal, stored frame.
float4 ps_vertex_probe(VertexProbe input) : SV_Target0 {
  float column = input.place.x;
  if (column < 1.0) return input.clip;
  if (column < 2.0) return input.rel_pos;
  if (column < 3.0) return input.normal;
  return input.frame;
}

// The vertex stage with the head mask taken from uv3.x, exactly.
SceneVsOut vs_head_probe(SceneVsIn input) {
  SceneVsOut output = SceneVertex(input);
  output.head_mask = input.uv3.x;
  return output;
}

// Columns 0 to 2 of tint.rgb: the full curve, the reduced curve, the gamma
// passthrough.
float4 ps_encode_probe(SceneVsOut input) : SV_Target0 {
  float column = input.position.x;
  if (column < 1.0) return float4(EncodeScene(tint.rgb), 1.0);
  if (column < 2.0) return float4(EncodeSceneReduced(tint.rgb), 1.0);
  return float4(GammaPassthrough(tint.rgb), 1.0);
}

// A full-screen triangle for the probes that need no vertex data.
struct FullscreenProbe {
  float4 position : SV_Position;
};

FullscreenProbe vs_fullscreen_probe(uint id : SV_VertexID) {
  float2 uv = float2((id << 1) & 2, id & 2);
  FullscreenProbe output;
  output.position = float4(uv * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
  return output;
}

// A 16 x 16 G-buffer of encoded normals, as the reflection G-buffer stores
// them: latitude from the row (pole to pole), longitude from the column.
float4 ps_octahedral_probe(FullscreenProbe input) : SV_Target0 {
  float2 cell = floor(input.position.xy) + 0.5;
  float theta = cell.y / 16.0 * 3.14159265;
  float phi = cell.x / 16.0 * 6.28318531;
  float3 n = float3(sin(theta) * cos(phi), sin(theta) * sin(phi), cos(theta));
  return float4(OctahedralEncode(n), 1.0, 1.0);
}
