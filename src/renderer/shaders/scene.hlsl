// The native scene's shader: every 3D draw goes through vs_main and
// ps_main; the reflection pass draws reflective items again with
// ps_refl_gbuf, the shadow passes draw casters with vs_main and
// ps_shadow_caster(_clip). ps_main is a frame around the material shading: the
// first-person head cut, the showcase build-up layers (SHOWCASE builds) and
// the output encoding (classic tone chain, or linear with HDR).

#include "scene_common.hlsli"
#include "shadow_receive.hlsli"
#include "shadow_caster.hlsli"
#include "scene_materials.hlsli"

SceneVsOut vs_main(SceneVsIn input) { return SceneVertex(input); }

float3 WorldPosition(SceneVsOut input) { return input.rel_pos + cam_pos.xyz; }

// The showcase's looks before layer 4 (materials) switches on: colour
// only, the caller keeps the material's alpha.
float3 PreMaterialLook(SceneVsOut input, int mask, float4 c) {
  // The mask changes at the split, inside a draw: what takes derivatives
  // (the face normal, the receivers' footprints, the diffuse mip) runs
  // before anything branches on it.
  bool sky = FamilyIs(-40.0) || tint.z > 0.0;
  bool baked = LayerOn(mask, kLayerBakedLighting);
  float3 n = ShadingNormal(input.normal, input.rel_pos);
  float3 l = dot(sh_sun.xyz, sh_sun.xyz) > 0.1 ? sh_sun.xyz : normalize(float3(0.4, 0.8, 0.3));
  float n_dot_l = saturate(dot(n, l));
  bool shadowed = !sky && LayerOn(mask, kLayerDynamicShadows);
  float s = 1.0;
  if (!sky) {
    float3 p = WorldPosition(input);
    float extra_bias = tint.y > 0.0 ? 0.012 : 0.0;
    s = min(ReceiveAtlasSoft(p, extra_bias, n, input.position.xy),
            ReceiveStaticSun(p, n, input.position.xy));
  }
  if (!shadowed) s = 1.0;
  float3 albedo = diffuse_tex.Sample(aniso_wrap, input.uv).rgb;
  float3 base = LayerOn(mask, kLayerAlbedo) ? albedo : float3(0.62, 0.62, 0.62);
  if (sky && baked) return c.rgb;
  // Console lightmap pages are single-level and clamped.
  float3 lightmap = lightmap_tex.SampleLevel(linear_clamp, input.uv2, 0.0).rgb;

  if (baked && tint.x > 0.0 && sh_sun.w > 0.01) {
    float3 lm = lightmap * lightmap;
    if (shadowed) lm = min(lm, s + sh_color.rgb);
    float3 linear_color = lm * 0.93429 * base * base;
    float f = FogRamp(length(input.rel_pos));
    float3 x = (linear_color * (1.0 + sh_fogc.w * f) * sh_env.x + sh_fogc.rgb * f) * sh_sun.w;
    return EncodeScene(x);
  }

  float3 color;
  if (baked) {
    color = base * (tint.x > 0.0 ? lightmap * 2.0 : 0.35 + 0.65 * n_dot_l);
  } else if (LayerOn(mask, kLayerAlbedo)) {
    color = base;
  } else {
    color = base * (0.61 + 0.68 * n_dot_l);  // clay
  }
  if (shadowed) color *= 0.65 * s + 0.35;
  return GammaPassthrough(saturate(color));
}

float4 ps_main(SceneVsOut input) : SV_Target0 {
  // The local skater's head around the headset; the shadow passes draw
  // with their own entries and keep it.
  if (misc.x < -0.5 && input.head_mask > 0.12) discard;
  int mask = ShowcaseMask(input.position.x);
  bool showcase = mask >= 0;
  if (showcase && !LayerOn(mask, kLayerDynamicEntities) && tint.w < -0.5) discard;
  float4 c = SceneMaterial(input, mask);
  if (showcase && (mask & kLayerBlackout) != 0) return float4(0.0, 0.0, 0.0, c.a);
  if (LayerOn(mask, kLayerMaterials)) return c;
  return float4(PreMaterialLook(input, mask, c), c.a);
}

// Octahedral encoding: the normal over its L1 norm, the lower hemisphere
// folded onto the square's corners (zero counted positive).
float2 OctahedralEncode(float3 n) {
  float3 o = n / (abs(n.x) + abs(n.y) + abs(n.z));
  if (o.z < 0.0) {
    float2 signs = float2(o.x >= 0.0 ? 1.0 : -1.0, o.y >= 0.0 ? 1.0 : -1.0);
    o.xy = float2((1.0 - abs(o.y)) * signs.x, (1.0 - abs(o.x)) * signs.y);
  }
  return o.xy;
}

// The reflection G-buffer: octahedral normal, view depth (clip w) and the
// reflectivity weight, negated (a negative zero included) for surfaces that
// never write scene depth, which the reflection march must not hit.
float4 ps_refl_gbuf(SceneVsOut input) : SV_Target0 {
  MaterialDerivs d = TakeDerivs(input);
  // The fragment coordinate's w is 1 / clip w on both backends.
  float view_depth = 1.0 / input.position.w;
  float3 n;
  float weight;
  if (FamilyIs(-31.0) || FamilyIs(-32.0)) {
    n = float3(0.0, 1.0, 0.0);
    weight = -0.0;
  } else if (FamilyIs(-30.0)) {
    float3 v;
    n = FlowingWaterNormal(input, d, v);
    float mask = overlay.x > 0.0 ? decal_tex.Sample(aniso_wrap, input.uv).z - wat_p3.y : 0.0;
    weight = -saturate(2.5 * saturate(mask));
  } else if (cam_pos.w < -0.5) {
    n = d.normal;
    if (overlay.w > 3.5) {
      float3 nt;
      n = ReflectiveNormal(input, n, WorldUpAxes(n), nt);
    }
    weight = saturate(2.5 * decal_tex.Sample(aniso_wrap, input.uv).z);
    if (FamilyIs(-13.0)) weight = -weight;
  } else {
    n = LegacyWaterNormal(input);
    float3 v = -normalize(input.rel_pos);
    float rim = 1.0 - saturate(dot(v, n));
    weight = -(0.55 + 0.45 * rim * rim * rim);
  }
  return float4(OctahedralEncode(n), view_depth, weight);
}
