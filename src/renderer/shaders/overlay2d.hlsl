// The game's 2D interface layer (HUD, menus, loading screens) redrawn over
// the native frame with its own transforms, and full-motion video from
// three CPU-decoded planes.

cbuffer C : register(b0) {
  // The game's projection rows, then the element's transform rows.
  float4 proj0;
  float4 proj1;
  float4 proj2;
  float4 proj3;
  float4 xform0;
  float4 xform1;
  float4 xform2;
  float4 xform3;
  float4 color_mul;
  // x > 0: half-pixel convention; y: sharp-magnification amount; z: clip X
  // extent of the 2D band (0: the whole target); w reserved.
  float4 row9;
};

Texture2D element_tex : register(t0);  // or the Y plane
Texture2D u_plane : register(t1);
Texture2D v_plane : register(t4);
SamplerState linear_clamp : register(s1);

struct Overlay2dVsIn {
  float4 position : POSITION0;
  float2 uv : TEXCOORD0;
  float4 color : COLOR0;
};

struct Overlay2dVsOut {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
  float4 color : TEXCOORD1;
};

// Within three quarters of a guest pixel of an edge a vertex lands on it,
// so that rounding never leaves a hairline of the scene at the border.
float SnapToEdges(float n, float edge, float eps) {
  if (n > edge - eps && n <= edge) return edge;
  if (n >= -edge && n < -edge + eps) return -edge;
  return n;
}

Overlay2dVsOut vs_main(Overlay2dVsIn input) {
  float4 p = input.position;
  float4 w = float4(dot(p, xform0), dot(p, xform1), dot(p, xform2), dot(p, xform3));
  float4 clip = float4(dot(w, proj0), dot(w, proj1), dot(w, proj2), dot(w, proj3));
  if (row9.x > 0.0) {
    // One guest pixel in normalised device units.
    float2 g = float2(abs(proj0.x), abs(proj1.y));
    clip.x += 0.5 * g.x * clip.w;
    clip.y -= 0.5 * g.y * clip.w;
    float2 n = clip.xy / clip.w;
    float2 eps = 0.75 * g;
    float edge = row9.z > 0.0 ? row9.z : 1.0;
    n.x = SnapToEdges(n.x, edge, eps.x);
    n.y = SnapToEdges(n.y, 1.0, eps.y);
    clip.xy = n * clip.w;
  }
  Overlay2dVsOut output;
  output.position = clip;
  output.uv = input.uv;
  output.color = input.color;
  return output;
}

float4 TapLevel0(float2 uv) { return element_tex.SampleLevel(linear_clamp, uv, 0.0); }

// Catmull-Rom reconstruction from nine bilinear fetches.
float4 CatmullRom(float2 uv, float2 ts) {
  float2 sp = uv * ts;
  float2 tc = floor(sp - 0.5) + 0.5;
  float2 f = sp - tc;
  float2 f2 = f * f;
  float2 f3 = f2 * f;
  float2 w0 = f2 - 0.5 * (f3 + f);
  float2 w1 = 1.5 * f3 - 2.5 * f2 + 1.0;
  float2 w3 = 0.5 * (f3 - f2);
  float2 w2 = 1.0 - w0 - w1 - w3;
  float2 w12 = w1 + w2;
  float2 t0 = (tc - 1.0) / ts;
  float2 t3 = (tc + 2.0) / ts;
  float2 t12 = (tc + w2 / w12) / ts;
  float4 result = 0.0;
  result += TapLevel0(float2(t0.x, t0.y)) * w0.x * w0.y;
  result += TapLevel0(float2(t12.x, t0.y)) * w12.x * w0.y;
  result += TapLevel0(float2(t3.x, t0.y)) * w3.x * w0.y;
  result += TapLevel0(float2(t0.x, t12.y)) * w0.x * w12.y;
  result += TapLevel0(float2(t12.x, t12.y)) * w12.x * w12.y;
  result += TapLevel0(float2(t3.x, t12.y)) * w3.x * w12.y;
  result += TapLevel0(float2(t0.x, t3.y)) * w0.x * w3.y;
  result += TapLevel0(float2(t12.x, t3.y)) * w12.x * w3.y;
  result += TapLevel0(float2(t3.x, t3.y)) * w3.x * w3.y;
  return result;
}

float4 ps_main(Overlay2dVsOut input) : SV_Target0 {
  float4 c = element_tex.Sample(linear_clamp, input.uv);
  float2 ts;
  element_tex.GetDimensions(ts.x, ts.y);
  // Texels per output pixel, taken outside the branch: derivatives need
  // the whole quad.
  float2 t = fwidth(input.uv) * ts;
  if (row9.y > 0.0) {
    float magnification = 1.0 / max(max(t.x, t.y), 0.0001);
    if (magnification > 1.25) {
      // Magnified: mip 0 is the level every tap reads anyway.
      float4 cr = CatmullRom(input.uv, ts);
      float2 h = 0.5 / ts;
      float4 s0 = TapLevel0(input.uv + float2(-h.x, -h.y));
      float4 s1 = TapLevel0(input.uv + float2(h.x, -h.y));
      float4 s2 = TapLevel0(input.uv + float2(-h.x, h.y));
      float4 s3 = TapLevel0(input.uv + float2(h.x, h.y));
      float4 blur = (s0 + s1 + s2 + s3) * 0.25;
      float amount = row9.y * saturate((magnification - 1.25) / 0.75);
      float4 s = cr + (cr - blur) * amount;
      float4 lo = min(min(min(s0, s1), min(s2, s3)), cr);
      float4 hi = max(max(max(s0, s1), max(s2, s3)), cr);
      c = clamp(s, lo, hi);
    }
  }
  return c * color_mul * input.color;
}

// BT.601 studio range; the colour multiplier and vertex colour do not apply.
float4 ps_yuv2d(Overlay2dVsOut input) : SV_Target0 {
  float y = (element_tex.Sample(linear_clamp, input.uv).r - 16.0 / 255.0) * (255.0 / 219.0);
  float u = u_plane.Sample(linear_clamp, input.uv).r - 0.5;
  float v = v_plane.Sample(linear_clamp, input.uv).r - 0.5;
  return float4(saturate(float3(y + 1.596 * v, y - 0.813 * v - 0.391 * u, y + 2.018 * u)), 1.0);
}
