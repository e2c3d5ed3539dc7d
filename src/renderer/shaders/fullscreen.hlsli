// The fullscreen triangle of the post passes: three vertices without a
// vertex buffer cover the target, uv running 0..1 with v pointing down.

#ifndef FULLSCREEN_HLSLI
#define FULLSCREEN_HLSLI

struct FullscreenVsOut {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};

FullscreenVsOut FullscreenVertex(uint id) {
  FullscreenVsOut output;
  output.uv = float2((id << 1) & 2, id & 2);
  output.position = float4(output.uv.x * 2.0 - 1.0, 1.0 - output.uv.y * 2.0, 0.0, 1.0);
  return output;
}

#endif  // FULLSCREEN_HLSLI
