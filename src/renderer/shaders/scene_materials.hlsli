// The scene shader's material shading: the game's material shaders per
// shading family (cam_pos.w), in linear space (gamma texels squared), with
// its distance fog and scene exposure, ending in the output encodings of
// scene_common.hlsli. Items without a captured family take the legacy
// shading in gamma space.

#ifndef SCENE_MATERIALS_HLSLI
#define SCENE_MATERIALS_HLSLI

#include "scene_common.hlsli"
#include "shadow_receive.hlsli"

static const float kFlatKd = 0.93429;
static const float kTangentLightScale = 2.39562;
static const float3 kSpecLight = float3(-0.14, 0.5, 0.9);
static const float3 kSpecTint = float3(2.1, 1.8, 1.5);

// What takes screen derivatives, gathered before anything branches or
// discards: the branches below vary within a quad.
struct MaterialDerivs {
  float3 dpx;
  float3 dpy;
  float2 duvx;
  float2 duvy;
  float3 normal;  // the shading normal (interpolated or face)
};

MaterialDerivs TakeDerivs(SceneVsOut input) {
  MaterialDerivs d;
  d.dpx = ddx(input.rel_pos);
  d.dpy = ddy(input.rel_pos);
  d.duvx = ddx(input.uv);
  d.duvy = ddy(input.uv);
  d.normal = ShadingNormal(input.normal, input.rel_pos);
  return d;
}

struct TangentFrame {
  float3 t;
  float3 b;
};

// The calibrated screen tangent frame of n.
TangentFrame ScreenFrame(MaterialDerivs d, float3 n) {
  float3 a = cross(d.dpy, n);
  float3 b = cross(n, d.dpx);
  float3 t = a * d.duvx.x + b * d.duvy.x;
  float3 bt = a * d.duvx.y + b * d.duvy.y;
  TangentFrame f;
  f.t = -t / sqrt(max(dot(t, t), 1e-12));
  f.b = bt / sqrt(max(dot(bt, bt), 1e-12));
  return f;
}

// The vehicles' frame: one length factor for both axes, no sign flip.
TangentFrame ScreenFrameUncalibrated(MaterialDerivs d, float3 n) {
  float3 a = cross(d.dpy, n);
  float3 b = cross(n, d.dpx);
  float3 t = a * d.duvx.x + b * d.duvy.x;
  float3 bt = a * d.duvx.y + b * d.duvy.y;
  float scale = 1.0 / sqrt(max(max(dot(t, t), dot(bt, bt)), 1e-12));
  TangentFrame f;
  f.t = t * scale;
  f.b = bt * scale;
  return f;
}

// The axes the tangent light folds against: the stored binormal when the
// mesh carries one (handedness sentinel above 0.1), else the screen frame.
TangentFrame KdAxes(TangentFrame screen, float4 stored, float3 n) {
  TangentFrame f = screen;
  if (stored.w > 0.1) {
    f.b = normalize(stored.xyz);
    f.t = cross(f.b, n) * (stored.w > 0.6 ? 1.0 : -1.0) * sh_v2.x;
  }
  return f;
}

float TangentKd(float3 v, TangentFrame axes, float3 l) {
  return (v.x * 0.58 * sign(dot(axes.t, l)) + v.y * 0.62 * sign(dot(axes.b, l)) + v.z * 0.39) *
         kTangentLightScale;
}

float SignNonNegative(float v) { return v >= 0.0 ? 1.0 : -1.0; }

float Receive(SceneVsOut input, float extra_bias, float3 n) {
  float3 p = input.rel_pos + cam_pos.xyz;
  return min(ReceiveAtlasSoft(p, extra_bias, n, input.position.xy),
             ReceiveStaticSun(p, n, input.position.xy));
}

struct Fog {
  float3 color;
  float factor;
};

Fog FogTail(float3 rel_pos) {
  float f = FogRamp(length(rel_pos));
  Fog fog;
  fog.color = sh_fogc.rgb * f;
  fog.factor = 1.0 + sh_fogc.w * f;
  return fog;
}

float3 Square(float3 v) { return v * v; }

// Phong of the fixed spec light about w seen from v.
float FixedLightPhong(float3 v, float3 w, float eccentricity) {
  float b = saturate(dot(v, -(kSpecLight - 2.0 * w * dot(w, kSpecLight))));
  return pow(max(b, 1e-6), 10.0 + 290.0 * eccentricity);
}

// Cube direction of a reflected view vector in the game's cube space.
float3 CubeDirection(float3 v, float3 w) {
  float3 r = v - 2.0 * w * dot(v, w);
  return float3(-r.x, -r.y, r.z);
}

float4 SkyDome(SceneVsOut input, float4 albedo) {
  float3 dome = normalize(input.rel_pos + float3(0.0, cam_pos.y - mat_tint.w, 0.0));
  float3 lin = Square(albedo.rgb);
  float c = saturate(dot(dome, mat_tint.xyz));
  float s = sqrt(saturate(1.0 - c * c));
  float4 sun = decal_tex.Sample(linear_clamp, float2(s / overlay.x, 0.5 / 16.0));
  lin += Square(sun.rgb) / saturate(sun.a + 0.01);
  return float4(EncodeScene(lin * overlay.y * misc.y), 1.0);
}

// The props' baked shade map at t4: four point loads against the ray
// depth, blended bilinearly.
float BakedShade(float3 p) {
  float4 q = float4(p, 1.0);
  float2 coord = float2(dot(q, dyn_wsx) * 0.5 + 0.5, dot(q, dyn_wsy) * -0.5 + 0.5);
  float depth = dot(q, dyn_wsz);
  float2 st = coord * 512.0 - 0.5;
  float2 base = floor(st);
  float2 fr = st - base;
  float taps[4];
  [unroll] for (int k = 0; k < 4; ++k) {
    float2 at = clamp(base + float2(k & 1, k >> 1), 0.0, 511.0);
    taps[k] = decal_tex.Load(int3(int2(at), 0)).x >= depth ? 1.0 : 0.0;
  }
  return lerp(lerp(taps[0], taps[1], fr.x), lerp(taps[2], taps[3], fr.x), fr.y);
}

float4 Prop(SceneVsOut input, MaterialDerivs d, float4 albedo, bool alpha_test) {
  if (alpha_test && albedo.a < 0.1176) discard;
  float3 dl = Square(albedo.rgb);
  float3 n = d.normal;
  int flags = int(round(misc.z));
  float3 l = dyn_sun.xyz;
  TangentFrame axes;
  axes.t = float3(1.0, 0.0, 0.0);
  axes.b = float3(0.0, 1.0, 0.0);
  if (flags != 0) axes = KdAxes(ScreenFrame(d, n), input.frame, n);
  float3 lt = float3(0.58 * sign(dot(axes.t, l)), 0.62 * sign(dot(axes.b, l)), 0.39);
  float3 v = float3(0.0, 0.0, 1.0);
  float3 w = n;
  float kd = kFlatKd;
  if ((flags & 1) != 0) {
    float3 base = normal_tex.Sample(aniso_wrap, input.uv).xyz;
    float2 detail = (flags & 2) != 0 ? detail_tex.Sample(aniso_wrap, input.uv * misc.w).rg
                                     : float2(0.5, 0.5);
    v = normalize(float3(2.0 * base.xy + 2.0 * detail - 2.0, 2.0 * base.z - 1.0));
    w = normalize(v.x * axes.t + v.y * axes.b + v.z * n);
    kd = dot(v, lt) * kTangentLightScale;
  }
  float n_dot_l = dot(w, l);
  float key = saturate(n_dot_l);
  float bounce = saturate(dot(w, float3(-l.x, l.y, -l.z)));
  float s = Receive(input, -1.0, w);
  float world = (flags & 8) != 0 ? BakedShade(input.rel_pos + cam_pos.xyz) : 1.0;
  float shadow = min(s * (n_dot_l >= 0.0 ? 1.0 : 0.0), max(world, dyn_misc.y));
  float3 lighting = key * shadow + bounce * dyn_amb.w + dyn_amb.rgb;
  float3 lin = lighting * kd * dl;
  if ((flags & 4) != 0) {
    float2 masks = spec_tex.Sample(aniso_wrap, input.uv).xy;
    float3 e = -normalize(input.rel_pos);
    float b;
    if (alpha_test) {
      b = saturate(dot(e, -reflect(kSpecLight, w)));
    } else {
      float3 et = normalize(float3(dot(e, axes.t), dot(e, axes.b), dot(e, n)));
      b = saturate(dot(et, -reflect(lt, v)));
    }
    float ks = b > 0.0 ? pow(b, 10.0 + 290.0 * masks.y) : 0.0;
    lin += ks * kSpecTint * shadow * masks.x;
  }
  Fog fog = FogTail(input.rel_pos);
  return float4(EncodeScene((lin * fog.factor * dyn_misc.x + fog.color) * dyn_sun.w), 1.0);
}

// A tangent-space normal map texel pair m on frame f around cn.
float3 ApplyNormalMap(float2 m, TangentFrame f, float3 cn) {
  return normalize(m.x * f.t + m.y * f.b + cn * sqrt(saturate(1.0 - dot(m, m))));
}

float3 CharacterSelection(float3 dl) {
  return dl.g > 0.001225 ? dl : ch_tintA.rgb * dl.r + ch_tintB.rgb * dl.b;
}

float4 Character(SceneVsOut input, MaterialDerivs d, float4 albedo) {
  float3 l = ch_light.xyz;
  float3 cn = d.normal;
  float n_dot_l = saturate(dot(cn, l));
  float3 v = -normalize(input.rel_pos);
  float3 dl = Square(albedo.rgb);
  float3 lin;
  float alpha = 1.0;
  if (FamilyIs(6.0) || FamilyIs(7.0)) {
    bool glass = FamilyIs(7.0);
    float3 selection = glass ? ch_tintA.rgb : CharacterSelection(dl);
    float3 vn = cn;
    if (overlay.z > 0.5) {
      float2 m = macro_tex.Sample(aniso_wrap, input.uv).rg * 2.0 - 1.0;
      vn = ApplyNormalMap(m, ScreenFrameUncalibrated(d, cn), cn);
    }
    float u = dot(vn, l);
    float key = saturate(u);
    float3 r = l - 2.0 * u * vn;
    float spec = u < 0.0 ? 0.0 : pow(saturate(dot(v, -r)), max(ch_sh[0].w, 1.0));
    float fresnel = pow(1.0 - saturate(dot(vn, v)), max(ch_light.w, 1.0));
    float3 cube = 0.0;
    if (overlay.y > 0.5) cube = Square(env_cube.Sample(aniso_wrap, reflect(-v, vn)).rgb);
    float gloss = glass ? 1.0 : albedo.a * albedo.a;
    lin = selection * (ch_key.rgb * key + ch_amb.rgb) +
          (spec * ch_sh[0].rgb + cube) * fresnel * gloss;
    alpha = ch_misc.x;
  } else if (FamilyIs(4.0) || FamilyIs(5.0)) {
    float fresnel = pow(1.0 - saturate(dot(cn, v)), max(ch_light.w, 1.0));
    float3 light = ch_key.rgb * (saturate(0.75 * n_dot_l + 0.25) + ch_amb.w) +
                   ch_tintB.rgb * fresnel * saturate(1.75 * n_dot_l + 0.25);
    lin = dl * light;
    alpha = saturate(decal_tex.Sample(aniso_wrap, input.uv2).r * ch_tintB.w);
  } else if (FamilyIs(3.0)) {
    float shadow = Receive(input, 0.012, cn);
    lin = CharacterSelection(dl) * (ch_key.rgb * n_dot_l * shadow + ch_amb.rgb);
    alpha = ch_misc.x;
  } else {
    float3 vn = cn;
    if (overlay.z > 0.5) {
      float4 t = macro_tex.SampleBias(aniso_wrap, input.uv, misc.y);
      vn = ApplyNormalMap(float2(t.a, t.g) * 2.0 - 1.0, ScreenFrame(d, cn), cn);
    }
    float u = dot(vn, l);
    float key = saturate(u);
    float shadow = Receive(input, 0.012, vn);
    if (ch_tintA.w > 0.0) dl *= ch_tintA.rgb;
    float3 irradiance = saturate(ch_sh[0].rgb + vn.x * ch_sh[1].rgb + vn.y * ch_sh[2].rgb +
                                 vn.z * ch_sh[3].rgb + vn.x * vn.z * ch_sh[4].rgb +
                                 vn.z * vn.y * ch_sh[5].rgb + vn.y * vn.x * ch_sh[6].rgb +
                                 vn.z * vn.z * ch_sh[7].rgb +
                                 (vn.x * vn.x - vn.y * vn.y) * ch_sh[8].rgb);
    float3 light = ch_key.rgb * key * shadow + irradiance * ch_amb.w;
    float3 spec = 0.0;
    if (ch_ks.w > 0.0) {
      float fb = 1.0 - saturate(dot(vn, v));
      float key_fresnel = pow(max(fb, 1e-6), ch_rim.w);
      float rim_fresnel = pow(max(fb, 1e-6), ch_misc.w);
      float3 rd = normalize(l * float3(-1.0, 0.2, -1.0) - v);
      light += saturate(rim_fresnel * saturate(dot(vn, rd))) * ch_rim.rgb;
      float key_spec = u < 0.0 ? 0.0 : pow(saturate(dot(v, -(l - 2.0 * u * vn))), ch_ks.w) * shadow;
      float rim_spec = pow(saturate(dot(v, -(rd - 2.0 * dot(vn, rd) * vn))), ch_rs.w) * rim_fresnel;
      float mask;
      if (overlay.w > 2.5) {
        mask = decal_tex.SampleBias(aniso_wrap, input.uv, misc.y).r;
      } else if (overlay.w > 1.5) {
        mask = 0.0;
      } else {
        mask = albedo.a;
      }
      mask *= mask;
      spec = saturate((key_spec * ch_ks.rgb * key_fresnel + rim_spec * ch_rs.rgb) * mask);
    }
    lin = dl * light + spec;
    if (ch_tintB.w > 0.25) lin *= ch_tintB.w;
    alpha = ch_misc.x;
    if (ch_misc.z > 0.5) alpha *= saturate(decal_tex.Sample(aniso_wrap, input.uv2).r);
  }
  return float4(EncodeScene(lin * max(ch_key.w, 0.01)), alpha);
}

// The reflective families' normal map at t5 with its packed trims, on the
// world-up axes (t, b) around w.
float3 ReflectiveNormal(SceneVsOut input, float3 w, TangentFrame up_axes, out float3 nt) {
  float bias = round(misc.z) > 5.5 ? misc.w : 0.0;
  float3 texel = normal_tex.SampleBias(aniso_wrap, input.uv, bias).xyz;
  float k = floor(misc.x / 1000.0);
  float2 trim = float2(misc.x - 1000.0 * k - 500.0, k - 500.0) * 0.001;
  nt = float3(2.0 * texel.xy - 1.0 + trim, 2.0 * texel.z - 1.0);
  return normalize(nt.x * up_axes.t + nt.y * up_axes.b + w * max(nt.z, 0.05));
}

// The world-up axes around w, signed like the default axes.
TangentFrame WorldUpAxes(float3 w) {
  TangentFrame f;
  f.t = float3(1.0, 0.0, 0.0);
  f.b = float3(0.0, 1.0, 0.0);
  float3 b2 = float3(0.0, 1.0, 0.0) - w * w.y;
  if (length(b2) > 0.05) {
    b2 = normalize(b2);
    float3 t2 = cross(b2, w);
    f.t = t2 * SignNonNegative(t2.x);
    f.b = b2 * SignNonNegative(b2.y);
  }
  return f;
}

float3 LightmapLight(float3 lm, float s) {
  float3 lit = lm * lm;
  return tint.x > 0.0 ? min(lit, s + sh_color.rgb) : lit;
}

float4 Environment(SceneVsOut input, MaterialDerivs d, float4 albedo, int family, int mask) {
  float3 dl = Square(albedo.rgb);
  bool decals = LayerOn(mask, kLayerDecals);
  float3 ov = 1.0;
  if (overlay.z > 0.0 && family < 13 && decals) {
    ov = saturate((macro_tex.Sample(aniso_wrap, input.uv * overlay.x).rgb - 0.5) * overlay.y + 0.5);
  }
  if ((family == 3 || family == 4) && overlay.w > 0.5 && decals) {
    float4 art = overlay.w > 1.5 ? decal_tex.Sample(aniso_wrap, input.uv3)
                                 : decal_tex.Sample(linear_clamp, input.uv3);
    dl = lerp(dl, Square(art.rgb), art.a);
  }
  float3 colour = dl * ov;
  float s = Receive(input, 0.0, input.normal);
  float3 lm = lightmap_tex.SampleLevel(linear_clamp, input.uv2, 0.0).rgb;
  int mode = int(round(misc.z));
  if (family > 4) {
    if (mode == 7) return float4(GammaPassthrough(lm), 1.0);
    if (mode == 8) return float4(GammaPassthrough(float3(frac(16.0 * input.uv2), 0.0)), 1.0);
    if (mode == 9) return float4(GammaPassthrough(float3(tint.x, 0.0, 1.0 - tint.x)), 1.0);
  }
  float3 ll = LightmapLight(lm, s);
  int flags = family <= 4 ? mode : 0;
  float kd = kFlatKd;
  float3 w = d.normal;
  float3 raw = float3(0.0, 0.0, 1.0);
  float3 v = raw;
  if ((flags & 1) != 0) {
    float3 base = normal_tex.Sample(aniso_wrap, input.uv).xyz;
    float2 detail = (flags & 2) != 0 ? detail_tex.Sample(aniso_wrap, input.uv * misc.w).rg
                                     : float2(0.5, 0.5);
    raw = float3(2.0 * base.xy + 2.0 * detail - 2.0, 2.0 * base.z - 1.0);
    v = family == 2 ? raw : normalize(raw);
  }
  bool reflective_map = overlay.w > 3.5 && mode != 3;
  TangentFrame up_axes;
  up_axes.t = float3(1.0, 0.0, 0.0);
  up_axes.b = float3(0.0, 1.0, 0.0);
  TangentFrame screen = ScreenFrame(d, w);
  if ((flags & 1) != 0 || reflective_map) up_axes = WorldUpAxes(w);
  TangentFrame kd_axes = KdAxes(screen, input.frame, w);
  if ((flags & 1) != 0) {
    w = normalize(raw.x * kd_axes.t + raw.y * kd_axes.b + w * max(raw.z, 0.05));
    kd = TangentKd(v, kd_axes, sh_sun.xyz);
  }
  if (reflective_map) {
    float3 nt;
    w = ReflectiveNormal(input, w, up_axes, nt);
    kd = TangentKd(family == 5 ? normalize(nt) : nt, kd_axes, sh_sun.xyz);
  }
  float3 lin = family == 13 ? ll * colour * albedo.a : ll * kd * colour;
  float3 view = -normalize(input.rel_pos);
  if (overlay.w > 2.5) {
    float3 m = decal_tex.Sample(aniso_wrap, input.uv).xyz;
    float ks = FixedLightPhong(view, w, m.y);
    if (mode != 5) lin += ks * kSpecTint * ll.g * m.x;
    if ((family == 5 || family == 6 || family == 13) && mode != 5 && mode != 1) {
      float3 dir = CubeDirection(view, w);
      float3 cube = mode == 2 ? env_cube.SampleLevel(aniso_wrap, dir, misc.w).rgb
                              : env_cube.SampleBias(aniso_wrap, dir,
                                                    misc.y + (misc.z > 5.5 ? 0.0 : misc.w)).rgb;
      float lift = 0.3 * saturate(4.0 * m.z - 2.6);
      lin += cube * (ll.g + lift * (1.0 - ll.g)) * m.z * 1.5;
      if (mode == 4) lin = cube * cube;
    }
  }
  if ((flags & 4) != 0) {
    float2 sp = spec_tex.Sample(aniso_wrap, input.uv).rg;
    lin += FixedLightPhong(view, w, sp.y) * kSpecTint * ll.g * sp.x;
  }
  float alpha = 1.0;
  if (family == 13) alpha = albedo.a * albedo.a;
  if (family == 7 || family == 8) alpha = albedo.a;
  Fog fog = FogTail(input.rel_pos);
  float3 x = (lin * fog.factor * sh_env.x + fog.color) * sh_sun.w;
  return float4(family == 8 ? EncodeSceneReduced(x) : EncodeScene(x), alpha);
}

// Trees, proxy world and the incandescent families: unshadowed, no
// material multiplier on the fog.
float4 Unshadowed(SceneVsOut input, float4 albedo, int family) {
  float3 dl = Square(albedo.rgb);
  float3 lin = dl;
  float alpha = 1.0;
  if (family == 9 || family == 10) {
    float3 lm = lightmap_tex.SampleLevel(linear_clamp, input.uv2, 0.0).rgb;
    lin = dl * max(lm * lm, sh_env.z) * sh_env.y;
    if (family == 9) lin *= sh_env.w;
    alpha = albedo.a;
  } else if (family == 11) {
    lin = dl * sh_fogp.w;
  } else if (family == 14) {
    lin = Square(diffuse_tex.Sample(aniso_wrap, input.uv + misc.xy).rgb) * misc.z;
  }
  Fog fog = FogTail(input.rel_pos);
  return float4(EncodeScene((lin * fog.factor + fog.color) * sh_sun.w), alpha);
}

// Flowing water's normal: two scrolling taps of the ripple map at t3 on
// the stored tangent (water meshes carry one) or the screen frame.
float3 FlowingWaterNormal(SceneVsOut input, MaterialDerivs d, out float3 v) {
  float t = wat_p3.x;
  float3 ra = macro_tex.Sample(aniso_wrap, input.uv * wat_p2.xy + wat_p1.xy * t).xyz;
  float3 rb = macro_tex.Sample(aniso_wrap, input.uv * wat_p2.zw + wat_p1.zw * t).xyz;
  float3 s3 = 2.0 * ra + 2.0 * rb - 2.0;
  v = normalize(float3(s3.x * wat_p0.x, s3.y * wat_p0.z, s3.z * wat_p0.w));
  float3 ng = d.normal;
  TangentFrame f = ScreenFrame(d, ng);
  if (input.frame.w > 0.1) {
    f.t = normalize(input.frame.xyz);
    f.b = cross(ng, f.t) * (input.frame.w > 0.6 ? 1.0 : -1.0);
  }
  return normalize(v.x * f.t + v.y * f.b + v.z * ng);
}

float4 FlowingWater(SceneVsOut input, MaterialDerivs d, float4 albedo) {
  float3 dl = Square(albedo.rgb);
  float3 v;
  float3 w = FlowingWaterNormal(input, d, v);
  float s = Receive(input, 0.0, w);
  float3 lm = lightmap_tex.SampleLevel(linear_clamp, input.uv2 + 0.01 * v.xz, 0.0).rgb;
  float3 ll = LightmapLight(lm, s);
  float3 sun = sh_sun.xyz;
  float kd =
      (w.x * 0.58 * sign(sun.x) + w.y * 0.62 * sign(sun.y) + w.z * 0.39) * kTangentLightScale;
  float3 lin = ll * kd * dl;
  float2 mask = 0.0;
  if (overlay.x > 0.0) mask = saturate(decal_tex.Sample(aniso_wrap, input.uv).xz - wat_p3.y);
  float3 view = -normalize(input.rel_pos);
  float3 r = 2.0 * w * dot(w, sun) - sun;
  float ks = pow(max(saturate(dot(view, r)), 1e-6), wat_p3.z);
  float3 spec = ks * mask.x * kSpecTint * saturate(ll.g - 0.1);
  float3 cube = 0.0;
  if (overlay.y > 0.0) cube = env_cube.SampleBias(aniso_wrap, CubeDirection(view, w), misc.y).rgb;
  float3 reflection =
      cube * (ll.g + 0.3 * saturate(4.0 * mask.y - 2.6) * (1.0 - ll.g)) * mask.y * 1.5;
  lin += spec + reflection;
  Fog fog = FogTail(input.rel_pos);
  float3 x = (lin * fog.factor * wat_p0.y + fog.color) * sh_sun.w;
  return float4(EncodeScene(x), max((spec + reflection).g, wat_p3.w));
}

float4 Ocean(SceneVsOut input) {
  float2 c = input.uv * oc_p1.w;
  float4 a = macro_tex.Sample(aniso_wrap, c) * 2.0 - 1.0;
  float4 b = detail_tex.Sample(aniso_wrap, c) * 2.0 - 1.0;
  float3 pca = (float3(dot(a, oc_w0) + dot(b, oc_w1), dot(a, oc_w2) + dot(b, oc_w3),
                       dot(a, oc_w4) + dot(b, oc_w5)) +
                oc_mean.xyz) * 2.0 - 1.0;
  float o = overlay.z > 0.0 ? spec_tex.Sample(aniso_wrap, input.uv * overlay.w).x : 1.0;
  float tone_down = 2.0 * oc_p1.z * saturate(dot(b, oc_w5) + o);
  float3 nt = normalize(lerp(float3(0.0, 0.0, 1.0), pca, tone_down));
  nt = normalize(max(abs(nt), 0.001));
  float3 n = float3(nt.x, nt.z, nt.y);
  float3 e = -normalize(input.rel_pos);
  float3 cube = 0.0;
  if (overlay.y > 0.0) cube = env_cube.SampleBias(aniso_wrap, CubeDirection(e, n), misc.y).rgb;
  float3 lm = lightmap_tex.SampleLevel(linear_clamp, input.uv2 + 0.01 * nt.xy, 0.0).rgb;
  float3 reflection = cube * lm * lm;
  float fresnel = 0.25 + 0.75 * pow(1.0 - abs(dot(n, e)), 5.0);
  float3 sun = sh_sun.xyz;
  float3 u = normalize(float3(-n.z, 0.0, n.x));
  float3 wv = cross(n, u);
  float ax = oc_p2.z / oc_p2.x;
  float ay = oc_p2.z / oc_p2.y;
  float3 h = normalize(sun + e);
  float denominator = sqrt(abs(dot(n, sun) * dot(n, e))) * 12.566371 * ax * ay;
  float hu = dot(h, u) / ax;
  float hw = dot(h, wv) / ay;
  float ward = exp(-2.0 * (hu * hu + hw * hw) / (1.0 + dot(h, n))) / max(denominator, 1e-6);
  float3 colour = reflection * fresnel + ward * oc_p0.rgb;
  Fog fog = FogTail(input.rel_pos);
  return float4(EncodeScene((colour * fog.factor * oc_p1.y + fog.color) * sh_sun.w), 1.0);
}

float4 OceanSheet(SceneVsOut input, float4 albedo) {
  float3 colour = Square(albedo.rgb) * orf.x;
  float alpha = saturate((input.rel_pos.y + cam_pos.y - orf.z) / max(orf.y - orf.z, 0.0001));
  Fog fog = FogTail(input.rel_pos);
  return float4(EncodeScene((colour * fog.factor + fog.color) * sh_sun.w), alpha);
}

// The legacy water's ripple normal: two scrolling taps of the ripple map
// at t3 when bound, else a sum of waves over the world position.
float3 LegacyWaterNormal(SceneVsOut input) {
  float t = overlay.x;
  float2 ripple;
  if (overlay.z > 0.0) {
    float2 uv = 6.0 * input.uv;
    float4 ra = macro_tex.Sample(aniso_wrap, uv + t * float2(0.11, 0.06));
    float4 rb = macro_tex.Sample(aniso_wrap, 1.71 * uv - t * float2(0.07, 0.13));
    ripple = ra.xy + rb.xy - 1.0;
  } else {
    float3 q = input.rel_pos + cam_pos.xyz;
    ripple = 0.35 * float2(sin(9.7 * q.x + 6.1 * q.z + 2.3 * t) +
                               0.6 * sin(17.3 * q.x - 11.9 * q.z + 3.4 * t),
                           cos(7.1 * q.x - 13.7 * q.z + 2.7 * t) +
                               0.6 * cos(12.9 * q.x + 18.3 * q.z + 3.1 * t));
  }
  return normalize(float3(0.4 * ripple.x, 2.0, 0.4 * ripple.y));
}

// The transparent and water fade toward the fog colour in mat_tint.
float3 FadeTowardFog(float3 colour, float distance) {
  float fade = saturate(distance * misc.y + misc.z);
  if (misc.w != 1.0) fade = pow(max(fade, 0.0001), misc.w);
  return sqrt(max(colour * colour * saturate(1.0 + fade * mat_tint.w) + fade * mat_tint.rgb, 0.0));
}

float4 Legacy(SceneVsOut input, MaterialDerivs d, float4 albedo, int mask) {
  if (LayerOn(mask, kLayerDecals)) {
    if (overlay.w > 0.0) {
      float4 art = overlay.w > 1.5 ? decal_tex.Sample(aniso_wrap, input.uv3)
                                   : decal_tex.Sample(linear_clamp, input.uv3);
      albedo.rgb = lerp(albedo.rgb, art.rgb, art.a);
    }
    if (overlay.z > 0.0 && misc.x < 1.5) {
      float4 m = macro_tex.Sample(aniso_wrap, input.uv * overlay.x);
      albedo.rgb *= lerp(1.0, sqrt(m.rgb), overlay.y * m.a);
    }
  }
  float3 light;
  if (tint.z > 0.0) {
    light = 1.0;
  } else if (tint.x > 0.0) {
    light = lightmap_tex.SampleLevel(linear_clamp, input.uv2, 0.0).rgb * 2.0;
  } else {
    light = abs(dot(d.normal, normalize(float3(0.4, 0.8, 0.3)))) * 0.35 + 0.75;
  }
  if (sh_misc.y > 0.0 && tint.y == 0.0 && tint.z == 0.0 && misc.x == 0.0) {
    light = min(light, sqrt(Receive(input, 0.0, input.normal) + sh_color.rgb));
  }
  float3 colour = albedo.rgb * light;
  if (mat_tint.w > 0.0 && misc.x == 0.0) colour *= mat_tint.rgb;
  float distance = length(input.rel_pos);
  if (misc.x > 1.5) {
    float3 w = LegacyWaterNormal(input);
    float3 v = -normalize(input.rel_pos);
    float rim = 1.0 - saturate(dot(v, w));
    float fresnel = rim * rim * rim;
    float3 body = overlay.w > 0.5 ? 0.0 : Square(albedo.rgb) * 0.6;
    float3 environment = overlay.y > 0.0 ? env_cube.Sample(aniso_wrap, reflect(-v, w)).rgb
                                         : mat_tint.rgb * 0.5 + 0.06;
    body += environment * (0.55 + 0.45 * fresnel);
    if (sh_misc.y > 0.0) {
      body += pow(saturate(dot(w, normalize(v + normalize(-sh_z.xyz)))), 90.0) * 0.35;
    }
    return float4(GammaPassthrough(FadeTowardFog(body, distance)), 1.0);
  }
  if (misc.x > 0.0) {
    float3 faded = FadeTowardFog(colour * albedo.a, distance);
    return float4(GammaPassthrough(faded), albedo.a * albedo.a);
  }
  return float4(GammaPassthrough(colour), 1.0);
}

// The material shading of a draw as (encoded colour, alpha).
float4 SceneMaterial(SceneVsOut input, int mask) {
  MaterialDerivs d = TakeDerivs(input);
  if (tint.w > 0.0) return float4(GammaPassthrough(tint.rgb), tint.w);
  float4 albedo = diffuse_tex.Sample(aniso_wrap, input.uv);
  float code = cam_pos.w;
  bool never_tested = code > -14.5 && code < -12.5;
  if (tint.y == 0.0 && overlay.w < 0.5 && code > -20.5 && !never_tested) {
    if (misc.x > 0.0) {
      if (albedo.a * albedo.a < 0.0627) discard;
    } else if (albedo.a < (code < -0.5 ? 0.1176 : 0.35)) {
      discard;
    }
  }
  if (FamilyIs(-40.0)) return SkyDome(input, albedo);
  if (FamilyIs(-21.0) || FamilyIs(-22.0)) return Prop(input, d, albedo, FamilyIs(-22.0));
  if (code > 0.5) return Character(input, d, albedo);
  if (FamilyIs(-30.0)) return FlowingWater(input, d, albedo);
  if (FamilyIs(-31.0)) return Ocean(input);
  if (FamilyIs(-32.0)) return OceanSheet(input, albedo);
  if (code < -0.5) {
    int family = int(floor(-code + 0.5));
    if ((family >= 9 && family <= 12) || family == 14) return Unshadowed(input, albedo, family);
    if ((family >= 1 && family <= 8) || family == 13) {
      return Environment(input, d, albedo, family, mask);
    }
  }
  return Legacy(input, d, albedo, mask);
}

#endif  // SCENE_MATERIALS_HLSLI
