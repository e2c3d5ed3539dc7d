// The photo editor's post-effect chain: the game's six effect passes over
// the native frame (visual effects, depth-of-field downsample, motion-
// blurred depth of field, depth of field, uber, fisheye), fed with the
// game's captured constants at the game's register numbers, and three
// passes of the program's own (depth pack, blit, debug view). Rows 240 to
// 249 and 250 to 255 of the block are staged by the chain: the vertex
// constants, the output size and debug view, and the game shaders' literal
// tables.

cbuffer Consts : register(b0) {
  float4 c[256];
};

Texture2D t0 : register(t0);
Texture2D t1 : register(t1);
Texture2D t2 : register(t2);
Texture2D t3 : register(t3);
Texture3D t4 : register(t4);
#if PFX_MSAA
Texture2DMS<float> t5 : register(t5);
#else
Texture2D<float> t5 : register(t5);
#endif
Texture2D t6 : register(t6);
Texture2D t7 : register(t7);

SamplerState s0 : register(s0);  // linear, clamp
SamplerState s1 : register(s1);  // point, clamp
SamplerState s2 : register(s2);  // linear, wrap

struct PfxVsOut {
  float4 position : SV_Position;
  float4 r0 : TEXCOORD0;
  float4 r1 : TEXCOORD1;
};

float2 Corner(uint id) { return float2((id << 1) & 2, id & 2); }

PfxVsOut Vertex(float2 t) {
  PfxVsOut output;
  output.position = float4(t.x * 2.0 - 1.0, 1.0 - t.y * 2.0, 0.0, 1.0);
  output.r0 = float4(t, t);
  output.r1 = 0.0;
  return output;
}

PfxVsOut vs_offset(uint id : SV_VertexID) {
  float2 t = Corner(id);
  PfxVsOut output = Vertex(t);
  output.r0 = float4(t + c[243].xy, t);
  output.r1 = t.x * c[240] + t.y * c[241] + c[242];
  return output;
}

PfxVsOut vs_raw(uint id : SV_VertexID) { return Vertex(Corner(id)); }

PfxVsOut vs_scaled(uint id : SV_VertexID) {
  float2 t = Corner(id);
  PfxVsOut output = Vertex(t);
  output.r0 = float4(t * c[243].xy + c[242].xy, t);
  return output;
}

float4 Tap0(float2 uv) { return t0.SampleLevel(s0, uv, 0.0); }

// The console's 24-bit depth with its stencil byte, seen as four bytes.
float4 ps_depthpack(PfxVsOut input) : SV_Target0 {
  int2 pixel = int2(input.position.xy);
#if PFX_MSAA
  float d = t5.Load(pixel, 0);
#else
  float d = t5.Load(int3(pixel, 0));
#endif
  float packed = min(floor(d * 16777216.0), 16777215.0);
  float high = floor(packed / 65536.0);
  float mid = floor((packed - 65536.0 * high) / 256.0);
  float low = packed - 65536.0 * high - 256.0 * mid;
  return float4(mid, low, 0.0, high) / 255.0;
}

float4 ps_blit(PfxVsOut input) : SV_Target0 { return Tap0(input.r0.zw); }

float4 ps_pfx_debug(PfxVsOut input) : SV_Target0 {
  float2 t = input.r0.zw;
  if (c[249].x < 1.5) {
    float coc = Tap0(t).a;
    return float4(coc, coc, coc, 1.0);
  }
  float4 p = t1.SampleLevel(s1, t, 0.0);
  float d = p.y * 0.0000151991853 + p.w * 0.99609381 + p.x * 0.00389099144;
  return float4(saturate(100.0 * (1.0 - d)), frac(256.0 * d), frac(4096.0 * d), 1.0);
}

// Colour grade and vignette, with the circle of confusion in alpha.
float4 ps_visualfx(PfxVsOut input) : SV_Target0 {
  float2 uv = input.r0.xy;
  float2 t = input.r0.zw;
  float3 scene = t0.SampleLevel(s0, uv, 0.0).rgb;
  float3 accum = t3.SampleLevel(s0, uv, 0.0).rgb;
  float4 p = t1.SampleLevel(s1, uv, 0.0);
  float d = p.y * c[254].x + p.w * c[254].y + p.x * c[254].z;
  float s = saturate(p.z);

  float3 m = c[253].z * scene + accum;
  float luma = m.b * c[255].x + m.r * c[255].y + m.g * c[255].z;
  float3 x = m + c[0].w * (luma * c[0].xyz - m);

  float3 pos = input.r1.xyz + d * c[6].xyz;
  float2 q = float2(pos.x + pos.z * t.x, pos.y + pos.z * t.y);
  float u = c[5].x * q.x;
  float v = c[5].x * q.y;

  float e = 1.0 / (d - c[4].x);
  float a = e * c[253].x * c[3].x;
  float b = e * c[253].y * c[3].x;

  float near_weight = saturate(b * c[13].x + c[14].x);
  float far_weight = saturate(b * c[13].y + c[14].y);
  float4 xh = float4(x, c[255].w);
  float3 graded = near_weight * float3(dot(xh, c[7]), dot(xh, c[8]), dot(xh, c[9])) +
                  far_weight * float3(dot(xh, c[10]), dot(xh, c[11]), dot(xh, c[12]));
  float3 color = graded + c[16].x * saturate(2.0 * s) * (x - graded);

  float sel = b >= c[1].y ? 1.0 : 0.0;
  float focus = saturate((lerp(c[1].y, c[2].y, sel) - b) * lerp(c[1].x, c[2].x, sel));
  float st = saturate((c[253].w + a) * saturate(2.0 * s - c[255].w));
  float vig = saturate((u * u + v * v) * (c[255].w - st) * saturate(c[255].w - 2.0 * s));
  float coc = saturate(max(vig, max(c[254].w, c[15].x * c[255].z * focus)));
  return float4(color, coc);
}

// Four taps weighted by their circle of confusion.
float4 ps_dof_down(PfxVsOut input) : SV_Target0 {
  float2 uv = input.r0.xy;
  float4 d = Tap0(uv);
  float4 a = Tap0(uv + float2(c[255].x, 0.0));
  float4 b = Tap0(uv + float2(0.0, c[255].y));
  float4 cc = Tap0(uv + c[255].xy);
  float wd = d.a + c[255].w;
  float sum = wd + a.a + b.a + cc.a;
  float3 color = (wd * d.rgb + a.a * a.rgb + b.a * b.rgb + cc.a * cc.rgb) / sum;
  return float4(color, c[255].z * sum);
}

float4 ps_dof_mb(PfxVsOut input) : SV_Target0 {
  float2 uv = input.r0.xy;
  float2 t = input.r0.zw;
  float a7 = Tap0(uv + c[7].xy).a;
  float4 p = t1.SampleLevel(s1, uv, 0.0);
  float d = p.y * c[255].x + p.w * c[255].y + p.x * c[255].z;
  float m = max(c[2].x * a7, c[254].y);

  float2 motion = d * float2(c[1].x + c[1].z * t.x, c[1].y + c[1].z * t.y);
  float2 w = c[0].x * motion;
  float len = saturate(sqrt(abs(w.x * w.x + w.y * w.y + c[255].w)));
  float2 step = float2((w.x - m) * len + m, w.y * len);
  float base = c[254].z + len;

  float3 color = 0.0;
  float weights = 0.0;
  float last = 0.0;
  [unroll] for (int k = 3; k <= 11; ++k) {
    float4 tap = Tap0(uv + step * c[k].w);
    float weight = saturate(base + saturate(base + c[k].z) * tap.a);
    color += weight * tap.rgb;
    if (k < 11) {
      weights += weight;
    } else {
      last = weight;
    }
  }
  float a0 = Tap0(uv).a;
  return float4(color / (c[254].x * weights + last), max(a0, c[254].w));
}

float4 ps_dof(PfxVsOut input) : SV_Target0 {
  float2 uv = input.r0.xy;
  float4 centre = Tap0(uv);
  float radius = max(c[0].x * centre.a, c[255].x);
  float centre_weight = c[5].z * centre.a;
  float3 color = centre_weight * centre.rgb;
  float weights = centre_weight;
  [unroll] for (int k = 1; k <= 9; ++k) {
    if (k == 5) continue;
    float4 tap = Tap0(uv + radius * c[k].xy);
    float weight = c[k].z * tap.a;
    color += weight * tap.rgb;
    weights += weight;
  }
  return float4(color / weights, centre.a);
}

// Temporal-jitter combine with the grade lookup table, grain and border.
float4 ps_uber(PfxVsOut input) : SV_Target0 {
  float2 t = input.r0.zw;
  float2 s = float2(t.x, frac(t.y + c[2].x));
  float2 q = s * c[253].x + c[253].z;
  float2 jitter = q * (c[0].y - 1.0) * max((abs(q) - c[0].z) * c[0].z, c[253].w);
  float mask = c[0].w * (max(abs(q.x) - c[1].w, c[253].w) + max(abs(q.y) - c[1].w, c[253].w));

  float4 blurred = t7.SampleLevel(s0, s, 0.0);
  float4 col = lerp(t0.SampleLevel(s0, s, 0.0), blurred, blurred.a);
  float3 lut_uv = float3(col.g * c[254].z + c[254].x, col.r * c[254].w + c[254].y,
                         col.b * c[254].z + c[254].x);
  float4 graded = lerp(col, t4.SampleLevel(s0, lut_uv, 0.0), c[3].x);
  float4 z = Tap0(float2((2.0 * t.x + jitter.x) * c[253].y, (2.0 * s.y + jitter.y) * c[253].y));

  float4 grain = (t6.SampleLevel(s2, s, 0.0) * c[253].x + c[253].z) * c[4] + c[255].x;
  float4 h = graded * grain;
  h = lerp(h, col, t1.SampleLevel(s1, s, 0.0).z * c[4]);
  float4 y = (h + lerp(z, h, c[0].x)) * c[253].y;
  return float4(lerp(y.rgb, c[1].rgb * y.rgb, mask), y.a) * c[5];
}

// Lens warp with the vignette gradient.
float4 ps_fisheye(PfxVsOut input) : SV_Target0 {
  float2 uv = input.r0.xy;
  float xa = uv.x * c[255].w + c[255].y;
  float ya = uv.y * c[255].z + c[255].x;
  float za = uv.x * c[255].z + c[255].x;
  float r2 = za * za + ya * ya;
  float warp = c[1].x * r2 * r2 + c[1].y;
  float3 scene = Tap0(float2(za * warp + c[254].y, ya * warp + c[254].y)).rgb;
  float2 gradient_uv = float2(c[255].z + c[0].x - c[1].z * sqrt(xa * xa + ya * ya), c[0].y);
  float3 gradient = t2.SampleLevel(s0, gradient_uv, 0.0).rgb;
  float3 vignette = (saturate(gradient + c[0].w) + c[254].x) * c[2].y + c[255].z;
  return float4(vignette * scene, 1.0);
}
