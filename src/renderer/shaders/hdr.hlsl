// The HDR path's full-screen passes: the bloom pyramid (a 13-tap
// downsample with a soft threshold on its first level, a 3 x 3 tent
// upsample that the pipeline adds onto the next larger level), the tone map
// that applies occlusion, shafts, haze, bloom and the materials' tone curve
// once over the HDR plane, and the volumetric entries: depth linearisation
// and the sun-shaft march against the shadow maps, at reduced resolution.

cbuffer C : register(b0) {
  float4 size;  // destination width, height, 1 / width, 1 / height
  float4 src;   // source size and reciprocal; the shafts: camera xyz, reach
  float4 p0;    // threshold, knee, bloom intensity, debug view; shafts: steps, 0, g, 0
  float4 p1;    // tap spread; shafts: m22, m32
  float4 vp;    // |m00|, |m11|, m22, m32; shafts: inverse view-projection rows 0-3
  float4 vs0;   // shaft divisor, 0, 0, shaft intensity
  float4 vs1;   // haze tint (exposure * fog colour), haze intensity
  float4 vs2;   // sun direction in view space, haze density
};

cbuffer S : register(b1) {
  float4 sh_x;
  float4 sh_y;
  float4 sh_z;
  float4 sh_c1;
  float4 sh_c2;
  float4 sh_color;
  float4 sh_misc;
  float4 sh_sun;
  float4 sh_env;
  float4 sh_fogp;
  float4 sh_fogc;
  float4 dyn_sun;
  float4 dyn_amb;
  float4 dyn_misc;
  float4 sh_char;
  float4 sh_v2;
  float4 dyn_wsx;
  float4 dyn_wsy;
  float4 dyn_wsz;
  float4 wat_p0;
  float4 wat_p1;
  float4 wat_p2;
  float4 wat_p3;
  float4 oc_mean;
  float4 oc_w0;
  float4 oc_w1;
  float4 oc_w2;
  float4 oc_w3;
  float4 oc_w4;
  float4 oc_w5;
  float4 oc_p0;
  float4 oc_p1;
  float4 oc_p2;
  float4 orf;
  float4 sh_pcss;
  float4 sh_pcss2;
  float4 nsm_x;
  float4 nsm_y;
  float4 nsm_z;
  float4 nsm_p;
  float4 nsm_p2;
};

#if VOL_MSAA
Texture2DMS<float> depth_ms : register(t0);
#else
Texture2D t0 : register(t0);
#endif
Texture2D t1 : register(t1);
Texture2D t2 : register(t2);
Texture2D t3 : register(t3);
Texture2D t4 : register(t4);
SamplerState point_clamp : register(s0);
SamplerState linear_clamp : register(s1);

#define POST_DEPTH_MSAA VOL_MSAA
#include "post_common.hlsli"

// The materials' tone chain after their exposure multiply.
float3 ToneMapScene(float3 x) {
  float3 t = saturate(1.0 - x);
  float3 tm = max(0.25 * x + 0.75, 1.0) - t * t;
  return saturate(sqrt(max(0.5 * tm, 0.0)) * 1.41);
}

// Quadratic from threshold - knee to threshold + knee, linear above.
float3 SoftThreshold(float3 c) {
  float br = max(c.r, max(c.g, c.b));
  float rq = clamp(br - p0.x + p0.y, 0.0, 2.0 * p0.y);
  rq = rq * rq / (4.0 * p0.y + 0.0001);
  return c * max(rq, br - p0.x) / max(br, 0.0001);
}

float Luminance(float3 c) { return dot(c, float3(0.2126, 0.7152, 0.0722)); }

float4 ps_bloom_down(PostVsOut input) : SV_Target0 {
  float2 ts = src.zw * p1.x;
  float2 uv = input.uv;
  float3 a = Tap0(linear_clamp, uv + ts * float2(-2.0, -2.0)).rgb;
  float3 b = Tap0(linear_clamp, uv + ts * float2(0.0, -2.0)).rgb;
  float3 c = Tap0(linear_clamp, uv + ts * float2(2.0, -2.0)).rgb;
  float3 d = Tap0(linear_clamp, uv + ts * float2(-1.0, -1.0)).rgb;
  float3 e = Tap0(linear_clamp, uv + ts * float2(1.0, -1.0)).rgb;
  float3 f = Tap0(linear_clamp, uv + ts * float2(-2.0, 0.0)).rgb;
  float3 g = Tap0(linear_clamp, uv).rgb;
  float3 h = Tap0(linear_clamp, uv + ts * float2(2.0, 0.0)).rgb;
  float3 i = Tap0(linear_clamp, uv + ts * float2(-1.0, 1.0)).rgb;
  float3 j = Tap0(linear_clamp, uv + ts * float2(1.0, 1.0)).rgb;
  float3 k = Tap0(linear_clamp, uv + ts * float2(-2.0, 2.0)).rgb;
  float3 l = Tap0(linear_clamp, uv + ts * float2(0.0, 2.0)).rgb;
  float3 m = Tap0(linear_clamp, uv + ts * float2(2.0, 2.0)).rgb;
  float3 inner = (d + e + i + j) * 0.25;
  float3 g0 = (a + b + f + g) * 0.25;
  float3 g1 = (b + c + g + h) * 0.25;
  float3 g2 = (f + g + k + l) * 0.25;
  float3 g3 = (g + h + l + m) * 0.25;
#if BLOOM_FIRST
  // Weighting each group down by its brightness keeps single very bright
  // texels from flickering as they cross the pyramid's texel grid.
  float wi = 0.5 / (1.0 + Luminance(inner));
  float w0 = 0.125 / (1.0 + Luminance(g0));
  float w1 = 0.125 / (1.0 + Luminance(g1));
  float w2 = 0.125 / (1.0 + Luminance(g2));
  float w3 = 0.125 / (1.0 + Luminance(g3));
  float3 sum = (inner * wi + g0 * w0 + g1 * w1 + g2 * w2 + g3 * w3) / (wi + w0 + w1 + w2 + w3);
  return float4(SoftThreshold(max(sum, 0.0)), 1.0);
#else
  return float4(inner * 0.5 + (g0 + g1 + g2 + g3) * 0.125, 1.0);
#endif
}

float4 ps_bloom_up(PostVsOut input) : SV_Target0 {
  float2 ts = src.zw;
  float2 uv = input.uv;
  float3 sum = Tap0(linear_clamp, uv).rgb * 4.0;
  sum += (Tap0(linear_clamp, uv + ts * float2(-1.0, 0.0)).rgb +
          Tap0(linear_clamp, uv + ts * float2(1.0, 0.0)).rgb +
          Tap0(linear_clamp, uv + ts * float2(0.0, -1.0)).rgb +
          Tap0(linear_clamp, uv + ts * float2(0.0, 1.0)).rgb) * 2.0;
  sum += Tap0(linear_clamp, uv + ts * float2(-1.0, -1.0)).rgb +
         Tap0(linear_clamp, uv + ts * float2(1.0, -1.0)).rgb +
         Tap0(linear_clamp, uv + ts * float2(-1.0, 1.0)).rgb +
         Tap0(linear_clamp, uv + ts * float2(1.0, 1.0)).rgb;
  return float4(sum / 16.0, 1.0);
}

// -1: every layer at this pixel.
int ShowcaseMask(float pixel_x) {
#if SHOWCASE
  float value = pixel_x < sh_v2.w ? sh_v2.y : sh_v2.z;
  if (value < 255.5) return -1;
  return int(floor(value + 0.5)) - 256;
#else
  return -1;
#endif
}

bool LayerOff(int mask, int bit) { return mask >= 0 && (mask & bit) == 0; }

float4 ps_tonemap(PostVsOut input) : SV_Target0 {
  float2 uv = input.uv;
  int mask = ShowcaseMask(input.position.x);
  float ao = t2.SampleLevel(linear_clamp, uv, 0.0).r;
  if (LayerOff(mask, 16)) ao = 1.0;
  float3 x = max(Tap0(point_clamp, uv).rgb, 0.0) * ao;
  float3 bloom = t1.SampleLevel(linear_clamp, uv, 0.0).rgb * p0.z;
  if (LayerOff(mask, 128)) bloom = 0.0;

  float shaft = 0.0;
  float3 haze = 0.0;
  if (!LayerOff(mask, 64)) {
    if (vs0.w > 0.0) {
      // Depth-aware bilinear upsample: corners across a depth edge count
      // for little.
      float dp = t4.SampleLevel(point_clamp, uv, 0.0).r;
      float2 vt = size.zw * max(vs0.x, 2.0);
      float2 base = (floor(uv / vt - 0.5) + 0.5) * vt;
      float2 fr = saturate((uv - base) / vt);
      float sum = 0.0;
      float wsum = 0.0;
      [unroll] for (int k = 0; k < 4; ++k) {
        float2 corner = float2(k & 1, k >> 1);
        float2 su = base + corner * vt;
        float2 bw = lerp(1.0 - fr, fr, corner);
        float ds = t4.SampleLevel(point_clamp, su, 0.0).r;
        float w = bw.x * bw.y / (1.0 + 8.0 * abs(ds - dp) / max(dp, 1.0));
        sum += t3.SampleLevel(point_clamp, su, 0.0).r * w;
        wsum += w;
      }
      shaft = sum / max(wsum, 0.0001) * vs0.w;
    }
    if (vs1.w > 0.0) {
      float d = t4.SampleLevel(point_clamp, uv, 0.0).r;
      float path = 1.0 - exp(-max(vs2.w, 0.0005) * d);
      float cosv = dot(normalize(ViewPos(uv, 1.0, vp)), vs2.xyz);
      const float g = 0.75;
      float q = max(1.0 - g * cosv, 0.001);
      // Only the excess over the value at 90 degrees: the game's fog
      // already renders the isotropic part.
      float phase = min(max((1.0 - g * g) / (q * q) - (1.0 - g * g), 0.0), 3.0);
      haze = vs1.xyz * phase * path * vs1.w;
    }
  }

  if (p0.w > 4.5) return float4(ToneMapScene(haze), 1.0);
  if (p0.w > 3.5) return float4(ToneMapScene(float3(shaft, shaft, shaft)), 1.0);
  if (p0.w > 2.5) return float4(ao, ao, ao, 1.0);
  if (p0.w > 1.5) return float4(saturate(x), 1.0);
  if (p0.w > 0.5) return float4(ToneMapScene(bloom), 1.0);

  // Shadowed air thins the light, never below 45 %; air is not occluded by
  // surfaces, and it blooms and tone-maps like scene light.
  float3 result = ToneMapScene((x + haze) * (1.0 - 0.55 * saturate(shaft)) + bloom);
#if SHOWCASE
  if (sh_v2.w > 0.5 && abs(sh_v2.y - sh_v2.z) > 0.5) {
    float line_weight =
        saturate(1.0 - abs(input.position.x - sh_v2.w) / max(size.x * 0.0012, 1.5)) * 0.85;
    result = lerp(result, 1.0, line_weight);
  }
#endif
  return float4(result, 1.0);
}

float ps_vol_linearize(PostVsOut input) : SV_Target0 {
  return LinearZ(PixelDepth(input.position), vp);
}

// Cascaded shadow atlas: 1 lit, 0 shadowed, -1 outside every cascade.
float CsmVis(float3 wp) {
  float2 lsv = float2(dot(sh_x.xyz, wp) + sh_x.w, dot(sh_y.xyz, wp) + sh_y.w);
  float cascade = 0.0;
  float2 luv = lsv;
  float2 l3 = lsv * sh_c2.xy + sh_c2.zw;
  if (max(abs(l3.x), abs(l3.y)) < 0.99) {
    cascade = 3.0;
    luv = l3;
  }
  float2 l2 = lsv * sh_c1.xy + sh_c1.zw;
  if (max(abs(l2.x), abs(l2.y)) < 0.99) {
    cascade = 2.0;
    luv = l2;
  }
  if (max(abs(lsv.x), abs(lsv.y)) < 0.99) {
    cascade = 1.0;
    luv = lsv;
  }
  if (cascade < 0.5) return -1.0;
  float2 auv = float2(luv.x / 6.0 + (2.0 * cascade - 1.0) / 6.0, -0.5 * luv.y + 0.5);
  float reference = dot(sh_z.xyz, wp) + sh_z.w - (cascade > 1.5 ? 0.015 : 0.007);
  float2 m = t2.SampleLevel(linear_clamp, auv, 0.0).rg;
  return saturate((m.x >= reference ? 1.0 : 0.0) + (1.0 - m.y));
}

float WorldVis(float3 wp) {
  float4 w4 = float4(wp, 1.0);
  float2 wuv = float2(dot(w4, dyn_wsx) * 0.5 + 0.5, dot(w4, dyn_wsy) * -0.5 + 0.5);
  if (wuv.x < 0.0 || wuv.x > 1.0 || wuv.y < 0.0 || wuv.y > 1.0) return -1.0;
  return t3.SampleLevel(point_clamp, wuv, 0.0).r >= dot(w4, dyn_wsz) ? 1.0 : 0.0;
}

float NsmVis(float3 wp) {
  if (nsm_p.x <= 0.0) return -1.0;
  float2 uc = float2(dot(nsm_x.xyz, wp) + nsm_x.w, dot(nsm_y.xyz, wp) + nsm_y.w);
  if (max(abs(uc.x), abs(uc.y)) >= 0.99) return -1.0;
  float tile = 2.0;
  float2 tc = uc;
  if (max(abs(uc.x), abs(uc.y)) * 2.0 < 0.99) {
    tile = 1.0;
    tc = uc * 2.0;
  }
  if (max(abs(uc.x), abs(uc.y)) * 6.0 < 0.99) {
    tile = 0.0;
    tc = uc * 6.0;
  }
  // Half a texel off the tile seams keeps the bilinear tap in its tile.
  float hx = 0.1666667 / nsm_p2.w;
  float u = clamp(tc.x / 6.0 + (2.0 * tile + 1.0) / 6.0, tile / 3.0 + hx,
                  tile / 3.0 + 0.3333333 - hx);
  float2 auv = float2(u, -0.5 * tc.y + 0.5);
  float reference = dot(nsm_z.xyz, wp) + nsm_z.w - nsm_p2.x;
  float s = t4.SampleLevel(linear_clamp, auv, 0.0).r >= reference ? 1.0 : 0.0;
  return 1.0 - nsm_p.x * (1.0 - s);
}

float4 ps_vol_shafts(PostVsOut input) : SV_Target0 {
  float2 uv = input.uv;
  float d = t1.SampleLevel(point_clamp, uv, 0.0).r;
  float2 ndc = float2(2.0 * uv.x - 1.0, 1.0 - 2.0 * uv.y);
  float zn = p1.x + p1.y / max(d, 0.0001);
  float4 clip = float4(ndc.x * d, ndc.y * d, zn * d, d);
  float4 wp4 = clip.x * vp + clip.y * vs0 + clip.z * vs1 + clip.w * vs2;
  float3 wp = wp4.xyz / max(wp4.w, 1e-6);

  float3 ray = wp - src.xyz;
  float dist = length(ray);
  float3 rdir = ray / max(dist, 0.0001);
  float reach = min(dist, src.w);
  // Constant density per unit of length: short rays take fewer steps.
  float steps_max = clamp(p0.x, 8.0, 64.0);
  float steps = clamp(ceil(steps_max * reach / max(src.w, 1.0)), 8.0, steps_max);
  float jitter = Ign(input.position.xy);

  float lit = 0.0;
  float tot = 0.0;
  [loop] for (int k = 0; k < 64; ++k) {
    if (float(k) >= steps) break;
    float3 sp = src.xyz + rdir * ((float(k) + jitter) / steps * reach);
    float cv = CsmVis(sp);
    // Inside the sun map's range the world map would draw one caster's
    // shadow a second time, on another axis.
    float sv = NsmVis(sp);
    if (sv < 0.0) sv = WorldVis(sp);
    if (cv >= 0.0 || sv >= 0.0) {
      lit += min(cv >= 0.0 ? cv : 1.0, sv >= 0.0 ? sv : 1.0);
      tot += 1.0;
    }
  }
  if (tot < 2.5) return float4(0.0, 0.0, 0.0, 1.0);
  float ct = dot(rdir, sh_sun.xyz);
  float g = p0.z;
  float hg = min((1.0 - g * g) / pow(max(1.0 + g * g - 2.0 * g * ct, 0.001), 1.5), 2.0);
  float e = (1.0 - lit / tot) * hg * saturate(reach / max(src.w, 1.0));
  return float4(e, e, e, 1.0);
}
