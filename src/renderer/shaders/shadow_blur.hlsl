// The shadow tile blur, one direction per pass: it turns the casters'
// uncovered term into coverage (1 covered, 0 not), blurs coverage with the
// game's five-tap weights, and carries the depth of covered neighbours into
// uncovered texels so that filtered depth compares in the receivers stay
// valid across the penumbra. Taps never leave the tile.

cbuffer C : register(b0) {
  // Direction (x, y), tap count (z, 0 only converts), source is raw caster
  // output (w > 0) or already converted.
  float4 blur_c0;
  // Kernel weights w0 (centre), w1, w2.
  float4 blur_c1;
  // The tile's first and last column, the last row.
  float4 blur_c2;
};

Texture2D<float4> source_tex : register(t0);

struct BlurVsOut {
  float4 position : SV_Position;
};

// One triangle that covers the target.
BlurVsOut vs_main(uint id : SV_VertexID) {
  BlurVsOut output;
  float2 uv = float2((id << 1) & 2, id & 2);
  output.position = float4(uv * float2(2.0, -2.0) + float2(-1.0, 1.0), 0.0, 1.0);
  return output;
}

float BlurCoverage(float2 texel) { return blur_c0.w > 0.0 ? 1.0 - texel.y : texel.y; }

float2 ps_main(BlurVsOut input) : SV_Target0 {
  int2 p = int2(input.position.xy);
  int taps = int(blur_c0.z);
  int2 direction = int2(blur_c0.xy);
  float2 centre = source_tex.Load(int3(p, 0)).xy;
  float centre_coverage = BlurCoverage(centre);
  float sum = 0.0;
  float depth_sum = 0.0;
  float hard = 0.0;
  [unroll] for (int k = -2; k <= 2; ++k) {
    if (abs(k) <= taps) {
      int2 q = p + direction * k;
      q.x = clamp(q.x, int(blur_c2.x), int(blur_c2.y));
      q.y = clamp(q.y, 0, int(blur_c2.z));
      float2 t = source_tex.Load(int3(q, 0)).xy;
      float c = BlurCoverage(t);
      int a = abs(k);
      float w = a == 0 ? blur_c1.x : a == 1 ? blur_c1.y : blur_c1.z;
      sum += w * c;
      if (k != 0 && c > 0.001) {
        depth_sum += t.x;
        hard += 1.0;
      }
    }
  }
  float depth = centre.x;
  if (centre_coverage <= 0.001 && hard > 0.0) depth = depth_sum / hard;
  return float2(depth, saturate(sum));
}
