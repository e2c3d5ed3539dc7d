// The shadow entries as the scene shader carries them, for the shadow
// tests: the scene vertex stage, the caster pixel stages, and a probe that
// writes the receivers' results for the quad it is drawn on.

#include "../../../src/renderer/shaders/scene_common.hlsli"
#include "../../../src/renderer/shaders/shadow_receive.hlsli"
#include "../../../src/renderer/shaders/shadow_caster.hlsli"

SceneVsOut vs_main(SceneVsIn input) { return SceneVertex(input); }

// (exact, soft, static, 1) at the pixel's world position; the extra bias
// rides overlay.x.
float4 ps_receive_probe(SceneVsOut input) : SV_Target0 {
  float3 world_pos = input.rel_pos + cam_pos.xyz;
  float exact = ReceiveAtlasExact(world_pos, overlay.x);
  float soft = ReceiveAtlasSoft(world_pos, overlay.x, input.normal, input.position.xy);
  float sun = ReceiveStaticSun(world_pos, input.normal, input.position.xy);
  return float4(exact, soft, sun, 1.0);
}
