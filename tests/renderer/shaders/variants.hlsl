// One pixel entry whose colour tells which defines it was built with.

struct VsOut {
  float4 position : SV_Position;
  float2 uv : TEXCOORD0;
};

float4 ps_main(VsOut input) : SV_Target0 {
  float4 color = float4(0.0, 0.0, 0.0, 1.0);
#ifdef HDR
  color.r = 1.0;
#endif
#ifdef SHOWCASE
  color.g = 1.0;
#endif
#ifdef SAMPLES
  color.b = SAMPLES / 8.0;
#endif
#ifdef PFX_MSAA
  color.a = 0.5;
#endif
  return color;
}
