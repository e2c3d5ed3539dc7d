// Screen-space reflections on the HDR path: the full-size linear-depth
// plane (when the occlusion pass made none at this size), a half-size march
// from every reflective G-buffer texel through that plane, and the
// composite of the reflected colour over the HDR scene plane, weighted by
// the march's confidence and the surface's reflectivity.

cbuffer C : register(b0) {
  float4 size;   // destination width, height, 1 / width, 1 / height
  float4 proj;   // |m00|, |m11|, m22, m32
  float4 vrow0;  // world-to-view rotation rows, projection signs folded in
  float4 vrow1;
  float4 vrow2;
  float4 p0;     // march steps, thickness, intensity, debug view
  float4 p1;     // maximum ray distance
  float4 p2;     // showcase split x, visibility left, visibility right
};

#if SSR_MSAA
Texture2DMS<float> depth_ms : register(t0);
#else
Texture2D t0 : register(t0);
#endif
Texture2D t1 : register(t1);
Texture2D t2 : register(t2);
SamplerState point_clamp : register(s0);
SamplerState linear_clamp : register(s1);

#define POST_DEPTH_MSAA SSR_MSAA
#define POST_LINEARIZE
#include "post_common.hlsli"

float2 ViewUv(float3 q) {
  return float2(q.x * proj.x / q.z * 0.5 + 0.5, 0.5 - q.y * proj.y / q.z * 0.5);
}

float SignOf(float v) { return v >= 0.0 ? 1.0 : -1.0; }

float3 OctDecode(float2 e) {
  float3 n = float3(e.x, e.y, 1.0 - abs(e.x) - abs(e.y));
  if (n.z < 0.0) n.xy = float2((1.0 - abs(e.y)) * SignOf(e.x), (1.0 - abs(e.x)) * SignOf(e.y));
  return normalize(n);
}

float3 ViewNormal(float3 nw) {
  return normalize(nw.x * vrow0.xyz + nw.y * vrow1.xyz + nw.z * vrow2.xyz);
}

// Surfaces that never write depth are visible in front of the opaque depth;
// opaque ones must match it, within a window that widens edge-on.
bool GbufVisible(float gz, float sz, float signed_w, float grazing) {
  float eps = max(gz * 0.04, 0.3) * (1.0 + 8.0 * grazing * grazing);
  if (signed_w < 0.0) return gz < sz + eps;
  return abs(gz - sz) < eps;
}

float4 Autopsy(float4 colour) { return p0.w > 3.5 ? colour : 0.0; }

float4 ps_march(PostVsOut input) : SV_Target0 {
  float2 uv = input.uv;
  float4 g = Tap0(point_clamp, uv);
  float wrefl = abs(g.a);
  float gz = g.b;
  if (wrefl < 0.004) return 0.0;
  float3 pos = ViewPos(uv, gz, proj);
  float3 n = ViewNormal(OctDecode(g.rg));
  float3 v = normalize(pos);
  float grazing = 1.0 - saturate(abs(dot(n, v)));
  float sz = t1.SampleLevel(point_clamp, uv, 0.0).r;
  if (!GbufVisible(gz, sz, g.a, grazing)) return Autopsy(float4(0.0, 1.0, 0.0, 1.0));

  float3 r = reflect(v, n);
  float degen = 1.0 - smoothstep(0.95, 0.995, dot(r, -v));
  if (degen <= 0.0) return Autopsy(float4(0.0, 0.0, 1.0, 1.0));

  pos += n * (0.02 + gz * 0.004);
  float t_far = p1.x;
  if (r.z < 0.0) t_far = min(t_far, (pos.z - 0.2) / -r.z);
  t_far = max(t_far, 0.05);
  float3 q1 = pos + r * t_far;
  float2 uv0 = ViewUv(pos);
  float2 uv1 = ViewUv(q1);
  float2 dseg = uv1 - uv0;
  float s_max = 1.0;
  [unroll] for (int axis = 0; axis < 2; ++axis) {
    if (dseg[axis] > 1e-6) s_max = min(s_max, (1.0 - uv0[axis]) / dseg[axis]);
    if (dseg[axis] < -1e-6) s_max = min(s_max, -uv0[axis] / dseg[axis]);
  }
  if (s_max <= 0.0 || dot(dseg, dseg) < 1e-10) return Autopsy(float4(0.0, 1.0, 1.0, 1.0));

  float w0 = 1.0 / pos.z;
  float w1 = 1.0 / q1.z;
  float steps = max(p0.x, 8.0);
  float jitter = 0.5 * Ign(input.position.xy);
  bool hit = false;
  bool too_thick = false;
  float2 hit_uv = 0.0;
  float prev_s = 0.0;
  [loop] for (int k = 0; k < 64; ++k) {
    if (float(k) >= steps) break;
    float s = (float(k) + 0.5 + jitter) / steps * s_max;
    float2 uv_k = uv0 + dseg * s;
    float z_ray = 1.0 / lerp(w0, w1, s);
    float dz = z_ray - t1.SampleLevel(point_clamp, uv_k, 0.0).r;
    if (dz > 0.0) {
      float lo = prev_s;
      float hi = s;
      float2 h_uv = uv_k;
      float h_z = z_ray;
      float h_dz = dz;
      [unroll] for (int b = 0; b < 6; ++b) {
        float mid = 0.5 * (lo + hi);
        float2 uv_m = uv0 + dseg * mid;
        float z_m = 1.0 / lerp(w0, w1, mid);
        float dz_m = z_m - t1.SampleLevel(point_clamp, uv_m, 0.0).r;
        if (dz_m > 0.0) {
          hi = mid;
          h_uv = uv_m;
          h_z = z_m;
          h_dz = dz_m;
        } else {
          lo = mid;
        }
      }
      float thick = p0.y * (1.0 + h_z * 0.03);
      if (h_dz < thick) {
        hit = true;
        hit_uv = h_uv;
        break;
      }
      too_thick = true;
    }
    prev_s = s;
  }
  if (!hit) {
    return Autopsy(too_thick ? float4(1.0, 0.0, 0.0, 1.0) : float4(1.0, 1.0, 0.0, 1.0));
  }
  float2 eb = min(hit_uv, 1.0 - hit_uv);
  float edge = saturate(min(eb.x, eb.y) * 12.0);
  float conf = degen * edge;
  if (p0.w > 3.5) return float4(conf, conf, conf, 1.0);
  return float4(min(t2.SampleLevel(linear_clamp, hit_uv, 0.0).rgb, 3.0), conf);
}

float4 ps_composite(PostVsOut input) : SV_Target0 {
  float2 uv = input.uv;
#if SHOWCASE
  float side = input.position.x < p2.x ? p2.y : p2.z;
  if (side < 0.5) return 0.0;
#endif
  float4 g = t1.SampleLevel(point_clamp, uv, 0.0);
  float wrefl = abs(g.a);
  float3 nw = wrefl < 0.004 ? float3(-1.0, -1.0, -1.0) : OctDecode(g.rg);
  if (p0.w > 1.5 && p0.w < 2.5) return float4(nw * 0.5 + 0.5, 1.0);
  if (p0.w > 3.5) return float4(Tap0(point_clamp, uv).rgb, 1.0);
  float vis = 0.0;
  if (wrefl >= 0.004) {
    float3 n = ViewNormal(nw);
    float grazing = 1.0 - saturate(abs(dot(n, normalize(ViewPos(uv, g.b, proj)))));
    vis = GbufVisible(g.b, t2.SampleLevel(point_clamp, uv, 0.0).r, g.a, grazing) ? 1.0 : 0.0;
  }
  if (p0.w > 2.5) return float4(wrefl, vis, 0.0, 1.0);

  float4 centre = Tap0(linear_clamp, uv);
  float4 taps[4] = {Tap0(linear_clamp, uv + float2(size.z, 0.0)),
                    Tap0(linear_clamp, uv - float2(size.z, 0.0)),
                    Tap0(linear_clamp, uv + float2(0.0, size.w)),
                    Tap0(linear_clamp, uv - float2(0.0, size.w))};
  float wsum = 6.0 * centre.a;
  float3 sum = centre.rgb * wsum;
  [unroll] for (int i = 0; i < 4; ++i) {
    sum += taps[i].rgb * taps[i].a;
    wsum += taps[i].a;
  }
  float3 rgb = wsum > 0.0001 ? sum / wsum : centre.rgb;
  float a = wsum / 10.0;
  if (p0.w > 0.5 && p0.w < 1.5) return float4(rgb + float3(0.0, 0.0, 0.15 * a), 1.0);
  return float4(rgb, saturate(a * wrefl * vis * p0.z));
}
