// The program's shadow blur under its own file name, for the shadow tests'
// table.
#include "../../../src/renderer/shaders/shadow_blur.hlsl"
