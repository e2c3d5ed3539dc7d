// The shadow caster pixel stages of the scene shader, drawn with the scene
// vertex stage and a mvp of world x light view-projection, so that the clip
// depth is the light depth. They write (light depth, 0); the casters'
// minimum blend against the (1, 1) clear keeps the nearest depth and drops
// the uncovered term to 0 wherever any caster drew.
// Include after scene_common.hlsli.

#ifndef SHADOW_CASTER_HLSLI
#define SHADOW_CASTER_HLSLI

float2 ps_shadow_caster(SceneVsOut input) : SV_Target0 {
  return float2(input.position.z, 0.0);
}

// Alpha-tested casters (foliage cards, fences, grates): the diffuse alpha
// at two mips coarser decides, as the game's shadow passes sample it.
float2 ps_shadow_caster_clip(SceneVsOut input) : SV_Target0 {
  float alpha = diffuse_tex.SampleBias(aniso_wrap, input.uv, 2.0).a;
  if (alpha < 0.1176) discard;
  return float2(input.position.z, 0.0);
}

#endif  // SHADOW_CASTER_HLSLI
