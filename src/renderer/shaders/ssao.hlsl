// Ground-truth ambient occlusion from the scene depth alone: the linear-depth
// plane, a luma plane that protects sun-lit and near-black pixels, three
// slices of horizon search with normals rebuilt from depth, a depth-aware
// separable blur, and the composite (classic) or the multiplier plane for
// the tone map (HDR). ps_depth_max builds the occlusion grid's farthest
// depth per tile.

cbuffer C : register(b0) {
  float4 size;  // raster width, height, 1 / width, 1 / height
  float4 proj;  // |m00|, |m11|, m22, m32
  float4 p0;    // radius, intensity, fade start, 1 / fade range
  float4 p1;    // blur axis xy, luma protection scale
};

#if AO_MSAA
Texture2DMS<float> depth_ms : register(t0);
#else
Texture2D t0 : register(t0);
#endif
Texture2D t1 : register(t1);
SamplerState point_clamp : register(s0);
SamplerState linear_clamp : register(s1);

#define POST_DEPTH_MSAA AO_MSAA
#define POST_LINEARIZE
#include "post_common.hlsli"

static const float kPi = 3.14159265;

// acos through sqrt(1 - |x|) times a degree-7 polynomial (error below 2e-8),
// as the bytecode has no inverse cosine of its own.
float Acos(float x) {
  float a = abs(x);
  float p = -0.0012624911;
  p = p * a + 0.0066700901;
  p = p * a - 0.0170881256;
  p = p * a + 0.0308918810;
  p = p * a - 0.0501743046;
  p = p * a + 0.0889789874;
  p = p * a - 0.2145988016;
  p = p * a + 1.5707963050;
  float r = sqrt(max(1.0 - a, 0.0)) * p;
  return x < 0.0 ? kPi - r : r;
}

float ps_luma(PostVsOut input) : SV_Target0 {
  float3 c = Tap0(linear_clamp, input.uv).rgb;
#if HDR
  // The scene tone curve, so that the protection keeps its display meaning.
  float3 x = max(c, 0.0);
  float3 t1c = saturate(1.0 - x);
  float3 tm = max(x * 0.25 + 0.75, 1.0) - t1c * t1c;
  c = saturate(sqrt(max(tm * 0.5, 0.0)) * 1.41);
#endif
  return dot(c, float3(0.299, 0.587, 0.114));
}

float DepthAt(float2 uv) { return Tap0(point_clamp, uv).r; }

float3 ReconstructNormal(float2 uv, float zc, float3 p) {
  float2 dx = float2(size.z, 0.0);
  float2 dy = float2(0.0, size.w);
  float zl = DepthAt(uv - dx);
  float zr = DepthAt(uv + dx);
  float zu = DepthAt(uv - dy);
  float zd = DepthAt(uv + dy);
  float3 th = abs(zr - zc) < abs(zl - zc) ? ViewPos(uv + dx, zr, proj) - p
                                          : p - ViewPos(uv - dx, zl, proj);
  float3 tv = abs(zd - zc) < abs(zu - zc) ? ViewPos(uv + dy, zd, proj) - p
                                          : p - ViewPos(uv - dy, zu, proj);
  float3 n = normalize(cross(tv, th));
  return dot(n, -p) < 0.0 ? -n : n;
}

float ps_gtao(PostVsOut input) : SV_Target0 {
  float2 uv = input.uv;
  float zc = DepthAt(uv);
  float fade = saturate((zc - p0.z) * p0.w);
  float luma = t1.SampleLevel(point_clamp, uv, 0.0).r;
  float protect = saturate(luma * p1.z);
  protect *= protect;
  if (fade >= 1.0 || protect >= 0.999 || luma < 0.015) return 1.0;

  float3 p = ViewPos(uv, zc, proj);
  float3 n = ReconstructNormal(uv, zc, p);
  float3 v = -normalize(p);
  float radius_px = clamp(p0.x * proj.y / zc * size.y * 0.5, 2.0, 64.0);
  float noise_dir = Ign(input.position.xy);
  float noise_off = Ign(input.position.xy + 41.13);
  float inv_r = 1.0 / max(p0.x, 0.0001);

  float vis = 0.0;
  [loop] for (int s = 0; s < 3; ++s) {
    float phi = (s + noise_dir) * kPi / 3.0;
    float2 sdir = float2(cos(phi), sin(phi));
    float3 d = normalize(float3(sdir.x * size.z / proj.x, -sdir.y * size.w / proj.y, 0.0));
    float3 axis = normalize(cross(d, v));
    float3 ortho = normalize(d - dot(d, v) * v);
    float3 np = n - axis * dot(n, axis);
    float npl = length(np);
    if (npl < 0.0001) {
      vis += 1.0;
      continue;
    }
    float cos_n = clamp(dot(np, v) / npl, -1.0, 1.0);
    float ang = sign(dot(np, ortho)) * Acos(cos_n);
    float hcos[2];
    [unroll] for (int side = 0; side < 2; ++side) {
      float dir = side == 0 ? -1.0 : 1.0;
      float h = -1.0;
      [unroll] for (int j = 0; j < 3; ++j) {
        float fj = (j + noise_off) / 3.0;
        float t = radius_px * fj * sqrt(fj) + 1.0;
        float2 suv = uv + dir * sdir * t * size.zw;
        float3 ps = ViewPos(suv, DepthAt(suv), proj);
        float3 d3 = ps - p;
        float dist2 = max(dot(d3, d3), 1e-8);
        float c = dot(d3, v) / sqrt(dist2);
        c = lerp(c, -1.0, saturate(sqrt(dist2) * inv_r * 3.333 - 2.333));
        h = max(h, c);
      }
      hcos[side] = clamp(h, -1.0, 1.0);
    }
    float h1 = ang + max(-Acos(hcos[0]) - ang, -kPi / 2.0);
    float h2 = ang + min(Acos(hcos[1]) - ang, kPi / 2.0);
    float sin_n = sin(ang);
    vis += npl * 0.25 * ((-cos(2.0 * h1 - ang) + cos_n + 2.0 * h1 * sin_n) +
                         (-cos(2.0 * h2 - ang) + cos_n + 2.0 * h2 * sin_n));
  }
  vis = saturate(vis / 3.0);
#if HDR
  float a = pow(vis, p0.y);
#else
  // The classic target holds the square root of linear colour.
  float a = pow(vis, p0.y * 0.5);
#endif
  a = lerp(a, 1.0, protect);
  return lerp(a, 1.0, fade);
}

float ps_blur(PostVsOut input) : SV_Target0 {
  static const float kWeights[5] = {1.0, 0.8825, 0.6065, 0.3247, 0.1353};
  float2 uv = input.uv;
  float zc = t1.SampleLevel(point_clamp, uv, 0.0).r;
  float sum = Tap0(point_clamp, uv).r;
  float total = 1.0;
  [unroll] for (int k = 1; k <= 4; ++k) {
    [unroll] for (int side = 0; side < 2; ++side) {
      float2 suv = uv + (side == 0 ? 1.0 : -1.0) * p1.xy * k * size.zw;
      float wz = saturate(1.0 - abs(t1.SampleLevel(point_clamp, suv, 0.0).r - zc) /
                                    (zc * 0.05 + 0.05));
      float w = kWeights[k] * wz;
      sum += Tap0(point_clamp, suv).r * w;
      total += w;
    }
  }
  return sum / total;
}

// With the composite blend (zero, source alpha) the output's colour is
// multiplied by the occlusion and its alpha kept.
float4 ps_composite(PostVsOut input) : SV_Target0 {
  return float4(0.0, 0.0, 0.0, Tap0(linear_clamp, input.uv).r);
}

float4 ps_debug(PostVsOut input) : SV_Target0 {
  float a = Tap0(linear_clamp, input.uv).r;
  return float4(a, a, a, 1.0);
}

float ps_depth_max(PostVsOut input) : SV_Target0 {
  float2 half_tile = 0.5 / float2(160.0, 90.0);
  float m = 0.0;
  [unroll] for (int ty = 0; ty < 8; ++ty) {
    [unroll] for (int tx = 0; tx < 8; ++tx) {
      float2 uv_t = input.uv + ((float2(tx, ty) + 0.5) / 8.0 * 2.0 - 1.0) * half_tile;
      m = max(m, DepthAt(uv_t));
    }
  }
  return m;
}
