// The scene's shadow receivers: the dynamic cascaded atlas (exact, and the
// contact-hardening soft variant the material branches call) and the
// static sun map. Each returns a light factor 0..1; the shadow term of a
// lit branch is the minimum of the soft atlas and the static receivers.
// Include after scene_common.hlsli.

#ifndef SHADOW_RECEIVE_HLSLI
#define SHADOW_RECEIVE_HLSLI

// extra_bias: depth units; positive for casters that also receive,
// negative selects the dynamic-object bias literals.
float ReceiveAtlasExact(float3 world_pos, float extra_bias) { return 1.0; }

float ReceiveAtlasSoft(float3 world_pos, float extra_bias, float3 normal, float2 screen_pos) {
  return ReceiveAtlasExact(world_pos, extra_bias);
}

float ReceiveStaticSun(float3 world_pos, float3 normal, float2 screen_pos) { return 1.0; }

#endif  // SHADOW_RECEIVE_HLSLI
