// What the full-screen post passes share: the triangle that covers the
// viewport, the depth linearisation of the row-vector projection (m23 = 1,
// ndc_z = m22 + m32 / z_view), view-space positions and the per-pixel
// noise. `proj` is (|m00|, |m11|, m22, m32).

#ifndef POST_COMMON_HLSLI
#define POST_COMMON_HLSLI

struct PostVsOut {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};

PostVsOut vs_main(uint id : SV_VertexID) {
  PostVsOut output;
  output.uv = float2((id << 1) & 2, id & 2);
  output.position = float4(output.uv.x * 2.0 - 1.0, 1.0 - output.uv.y * 2.0, 0.0, 1.0);
  return output;
}

float LinearZ(float d, float4 proj) {
  return clamp(proj.w / min(d - proj.z, -1e-6), 0.05, 400000.0);
}

float3 ViewPos(float2 uv, float z, float4 proj) {
  return float3((uv.x * 2.0 - 1.0) * z / proj.x, (1.0 - uv.y * 2.0) * z / proj.y, z);
}

// Interleaved gradient noise of a pixel position.
float Ign(float2 p) { return frac(52.9829189 * frac(dot(p, float2(0.06711056, 0.00583715)))); }

// The passes over the scene depth: the including file declares it as t0, or
// depth_ms where its multisample switch is on, defines POST_DEPTH_MSAA as
// that switch and includes this file after those declarations. A pass whose
// projection constant is `proj` also defines POST_LINEARIZE for the
// linear-depth entry ps_linearize.
#ifdef POST_DEPTH_MSAA

// The multisampled variant has no t0 and builds the linear-depth entry only.
float4 Tap0(SamplerState s, float2 uv) {
#if POST_DEPTH_MSAA
  return 0.0;
#else
  return t0.SampleLevel(s, uv, 0.0);
#endif
}

// The depth under a pixel, its first sample's where multisampled.
float PixelDepth(float4 position) {
  int2 pixel = int2(position.xy);
#if POST_DEPTH_MSAA
  return depth_ms.Load(pixel, 0);
#else
  return t0.Load(int3(pixel, 0)).r;
#endif
}

#ifdef POST_LINEARIZE
float ps_linearize(PostVsOut input) : SV_Target0 {
  return LinearZ(PixelDepth(input.position), proj);
}
#endif

#endif  // POST_DEPTH_MSAA

#endif  // POST_COMMON_HLSLI
