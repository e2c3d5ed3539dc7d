// A row built with DEFINES: qel_add_hlsl_shader passes them to glslang.
#include "common.hlsli"

#if !defined(QEL_TEST_SCALE) || !defined(QEL_TEST_BLUE)
#error "the row's defines did not reach the compiler"
#endif

float4 Defines(Interpolants i) : SV_Target {
  return float4(i.uv * QEL_TEST_SCALE, QEL_TEST_BLUE, 1);
}
