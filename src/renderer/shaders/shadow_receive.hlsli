// The scene's shadow receivers: the dynamic cascaded atlas (exact, and the
// contact-hardening soft variant the material branches call) and the
// static sun map. Each returns a light factor 0..1; the shadow term of a
// lit branch is the minimum of the soft atlas and the static receivers.
// Include after scene_common.hlsli.
//
// Atlas texels hold (caster depth, coverage as the blur leaves it: 1
// covered, 0 uncovered and always lit); three tiles side by side, tile k
// for cascade k + 1, light coordinates -1..1 with v pointing down. The
// static map holds depth in x, its three tiles sharing one origin.

#ifndef SHADOW_RECEIVE_HLSLI
#define SHADOW_RECEIVE_HLSLI

static const float2 kShadowDisk[12] = {
    float2(-0.326212, -0.405805), float2(-0.840144, -0.073580), float2(-0.695914, 0.457137),
    float2(-0.203345, 0.620716),  float2(0.962340, -0.194983),  float2(0.473434, -0.480026),
    float2(0.519456, 0.767022),   float2(0.185461, -0.893124),  float2(0.507431, 0.064425),
    float2(0.896420, 0.412458),   float2(-0.321940, -0.932615), float2(-0.791559, -0.597705),
};

struct AtlasCascade {
  int index;    // 1 finest .. 3 outer; 0 when no cascade covers the point
  float2 luv;   // light coordinates inside the cascade, -1..1
  float2 scale; // the cascade's scale against the base light space
};

float MaxAbs(float2 v) { return max(abs(v.x), abs(v.y)); }

// The finest cascade that covers p: later tests replace earlier ones.
AtlasCascade SelectAtlasCascade(float3 p) {
  float2 l = float2(dot(sh_x.xyz, p) + sh_x.w, dot(sh_y.xyz, p) + sh_y.w);
  float2 l2 = l * sh_c2.xy + sh_c2.zw;
  float2 l1 = l * sh_c1.xy + sh_c1.zw;
  AtlasCascade cascade;
  cascade.index = 0;
  cascade.luv = 0.0;
  cascade.scale = 1.0;
  if (MaxAbs(l2) < 0.99) {
    cascade.index = 3;
    cascade.luv = l2;
    cascade.scale = sh_c2.xy;
  }
  if (MaxAbs(l1) < 0.99) {
    cascade.index = 2;
    cascade.luv = l1;
    cascade.scale = sh_c1.xy;
  }
  if (MaxAbs(l) < 0.99) {
    cascade.index = 1;
    cascade.luv = l;
    cascade.scale = float2(1.0, 1.0);
  }
  return cascade;
}

float2 AtlasCoord(AtlasCascade cascade) {
  float c = float(cascade.index);
  return float2(cascade.luv.x / 6.0 + (2.0 * c - 1.0) / 6.0, 0.5 - 0.5 * cascade.luv.y);
}

// Keeps filtered taps inside the cascade's tile, half a texel in.
float2 AtlasTileClamp(float2 uv, int index) {
  float c = float(index);
  float half_u = 0.5 / sh_misc.z;
  float half_v = 0.5 / sh_misc.w;
  return float2(clamp(uv.x, (2.0 * c - 2.0) / 6.0 + half_u, 2.0 * c / 6.0 - half_u),
                clamp(uv.y, half_v, 1.0 - half_v));
}

// The atlas has one mip; explicit level 0 keeps the taps legal in
// divergent flow.
float2 AtlasTap(float2 uv) { return shadow_atlas.SampleLevel(linear_clamp, uv, 0.0).xy; }

// A covered texel at or beyond the reference is lit, an uncovered one
// always is.
float AtlasScore(float2 texel, float reference) {
  return saturate((texel.x >= reference ? 1.0 : 0.0) + (1.0 - texel.y));
}

// Character rows per cascade when the receiver is a character that also
// casts; the dynamic-object literals for a negative extra bias; else the
// world bias plus the extra bias.
float AtlasBias(int index, float extra_bias, out bool character) {
  character = extra_bias > 0.0 && sh_char.w > 0.0;
  if (character) return index == 3 ? sh_char.z : index == 2 ? sh_char.y : sh_char.x;
  if (extra_bias < 0.0) return index == 1 ? 0.007 : 0.015;
  return sh_misc.x + extra_bias;
}

float LightDepth(float3 p) { return dot(sh_z.xyz, p) + sh_z.w; }

// |n . sun|, 1 for a missing normal.
float SunCosine(float3 normal) {
  if (dot(normal, normal) <= 0.0001) return 1.0;
  return abs(dot(normalize(normal), sh_sun.xyz));
}

float SlopeTerm(float3 normal) {
  float n_dot_l = SunCosine(normal);
  return sqrt(saturate(1.0 - n_dot_l * n_dot_l)) / max(n_dot_l, 0.12);
}

// extra_bias: depth units; positive for casters that also receive,
// negative selects the dynamic-object bias literals.
float ReceiveAtlasExact(float3 world_pos, float extra_bias) {
  if (sh_misc.y <= 0.0) return 1.0;
  AtlasCascade cascade = SelectAtlasCascade(world_pos);
  if (cascade.index == 0) return 1.0;
  float2 uv = AtlasCoord(cascade);
  bool character;
  float bias = AtlasBias(cascade.index, extra_bias, character);
  if (character) {
    // Nine taps one game texel apart (a 1536 x 512 atlas), whatever the
    // atlas size; the coverage term does not apply.
    float reference = saturate(LightDepth(world_pos) - bias);
    const float2 game_texel = float2(1.0 / 1536.0, 1.0 / 512.0);
    float count = 0.0;
    [unroll] for (int y = -1; y <= 1; ++y) {
      [unroll] for (int x = -1; x <= 1; ++x) {
        float2 tap = AtlasTileClamp(uv + float2(x, y) * game_texel, cascade.index);
        count += AtlasTap(tap).x >= reference ? 1.0 : 0.0;
      }
    }
    return count / 9.0;
  }
  float reference = LightDepth(world_pos) - bias;
  return AtlasScore(AtlasTap(uv), reference);
}

// Blocker search, then a filter whose width follows the caster distance;
// the disk turns per pixel.
float ReceiveAtlasSoft(float3 world_pos, float extra_bias, float3 normal, float2 screen_pos) {
  if (!LayerOn(ShowcaseMask(screen_pos.x), kLayerDynamicShadows)) return 1.0;
  if (sh_pcss.x <= 0.5) return ReceiveAtlasExact(world_pos, extra_bias);
  if (sh_misc.y <= 0.0) return 1.0;
  AtlasCascade cascade = SelectAtlasCascade(world_pos);
  if (cascade.index == 0) return 1.0;
  float2 uv = AtlasCoord(cascade);
  bool character;
  float bias = AtlasBias(cascade.index, extra_bias, character);
  bias += sh_pcss.w * (1.0 + SlopeTerm(normal));
  float reference = LightDepth(world_pos) - bias;

  float2 units_per_metre = sh_pcss2.z * cascade.scale;
  const float2 to_atlas = float2(1.0 / 6.0, 0.5);
  float angle = 6.2831853 * frac(52.9829189 * frac(0.06711056 * screen_pos.x +
                                                   0.00583715 * screen_pos.y));
  float cos_a = cos(angle);
  float sin_a = sin(angle);

  float2 search = sh_pcss2.x * units_per_metre * to_atlas;
  float blocker = -1.0;
  float centre_depth = AtlasTap(AtlasTileClamp(uv, cascade.index)).x;
  if (centre_depth < reference) blocker = max(blocker, centre_depth);
  [unroll] for (int s = 0; s < 12; s += 2) {
    float2 o = kShadowDisk[s];
    float2 r = float2(o.x * cos_a - o.y * sin_a, o.x * sin_a + o.y * cos_a);
    float depth = AtlasTap(AtlasTileClamp(uv + r * search, cascade.index)).x;
    if (depth < reference) blocker = max(blocker, depth);
  }
  if (blocker < 0.0) return 1.0;

  float distance = max(reference - blocker, 0.0) * sh_pcss2.y;
  float penumbra = min(distance * sh_pcss.y, sh_pcss.z);
  float2 radius = max(penumbra * units_per_metre, 2.0 * sh_pcss2.w / sh_misc.w) * to_atlas;
  float sum = AtlasScore(AtlasTap(AtlasTileClamp(uv, cascade.index)), reference);
  [unroll] for (int f = 0; f < 12; ++f) {
    float2 o = kShadowDisk[f];
    float2 r = float2(o.x * cos_a - o.y * sin_a, o.x * sin_a + o.y * cos_a);
    sum += AtlasScore(AtlasTap(AtlasTileClamp(uv + r * radius, cascade.index)), reference);
  }
  return sum / 13.0;
}

float StaticTap(float2 uv, float tile) {
  float h = 0.1666667 / nsm_p2.w;
  float half_v = 0.5 / nsm_p2.w;
  float2 clamped = float2(clamp(uv.x, tile / 3.0 + h, tile / 3.0 + 0.3333333 - h),
                          clamp(uv.y, half_v, 1.0 - half_v));
  return static_sun_map.SampleLevel(linear_clamp, clamped, 0.0).x;
}

// The camera-centred static sun map: a fading edge, hard or soft compare,
// no per-pixel noise.
float ReceiveStaticSun(float3 world_pos, float3 normal, float2 screen_pos) {
  float2 f = float2(dot(nsm_x.xyz, world_pos) + nsm_x.w, dot(nsm_y.xyz, world_pos) + nsm_y.w);
  // Derivatives before any return: the showcase split and the edge diverge
  // within a pixel quad.
  float2 width = fwidth(f);
  float footprint = max(width.x, width.y);
  if (nsm_p.x <= 0.0) return 1.0;
  if (!LayerOn(ShowcaseMask(screen_pos.x), kLayerDynamicShadows)) return 1.0;
  float edge = MaxAbs(f);
  if (edge >= 0.99) return 1.0;
  float fade = saturate((0.97 - edge) / 0.07);

  float tile = 2.0;
  float scale = 1.0;
  if (MaxAbs(f * 6.0) < 0.99) {
    tile = 0.0;
    scale = 6.0;
  } else if (MaxAbs(f * 2.0) < 0.99) {
    tile = 1.0;
    scale = 2.0;
  }
  float2 c = f * scale;
  float units_per_metre = nsm_p.y * scale;
  float2 uv = float2(c.x / 6.0 + (2.0 * tile + 1.0) / 6.0, 0.5 - 0.5 * c.y);
  float reference = dot(nsm_z.xyz, world_pos) + nsm_z.w - (nsm_p2.x + nsm_p2.y * SlopeTerm(normal));

  if (sh_pcss.x <= 0.5) {
    float s = StaticTap(uv, tile) >= reference ? 1.0 : 0.0;
    return 1.0 - fade * nsm_p.x * (1.0 - s);
  }

  const float2 to_map = float2(1.0 / 6.0, 0.5);
  float2 search = sh_pcss2.x * units_per_metre * to_map;
  float blocker = -1.0;
  float centre_depth = StaticTap(uv, tile);
  if (centre_depth < reference) blocker = max(blocker, centre_depth);
  [unroll] for (int s = 0; s < 12; s += 3) {
    float depth = StaticTap(uv + kShadowDisk[s] * search, tile);
    if (depth < reference) blocker = max(blocker, depth);
  }
  if (blocker < 0.0) return 1.0;

  float distance = max(reference - blocker, 0.0) * nsm_p.z;
  float penumbra = min(distance * sh_pcss.y, sh_pcss.z);
  float filter_floor = max(nsm_p.w, 2.0 * footprint * scale);
  float radius = max(penumbra * units_per_metre, filter_floor);
  float2 offset_scale = radius * to_map;
  float window = max(2.0 * nsm_p2.x, 0.00001);
  int count = radius > 0.3 * units_per_metre ? 26 : 13;
  float sum = 0.0;
  [loop] for (int j = 0; j < count; ++j) {
    float fraction = sqrt((float(j) + 0.5) / float(count));
    float angle = float(j) * 2.399963;
    float2 o = float2(cos(angle), sin(angle)) * fraction;
    sum += saturate((StaticTap(uv + o * offset_scale, tile) - reference) / window + 0.5);
  }
  float s = sum / float(count);
  return 1.0 - fade * nsm_p.x * (1.0 - s);
}

#endif  // SHADOW_RECEIVE_HLSLI
