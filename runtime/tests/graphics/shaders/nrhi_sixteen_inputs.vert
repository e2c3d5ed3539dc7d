#version 450
// Reads every one of sixteen vertex attributes, so a pipeline must supply
// all of them.
layout(location = 0) in vec4 in0;
layout(location = 1) in vec4 in1;
layout(location = 2) in vec4 in2;
layout(location = 3) in vec4 in3;
layout(location = 4) in vec4 in4;
layout(location = 5) in vec4 in5;
layout(location = 6) in vec4 in6;
layout(location = 7) in vec4 in7;
layout(location = 8) in vec4 in8;
layout(location = 9) in vec4 in9;
layout(location = 10) in vec4 in10;
layout(location = 11) in vec4 in11;
layout(location = 12) in vec4 in12;
layout(location = 13) in vec4 in13;
layout(location = 14) in vec4 in14;
layout(location = 15) in vec4 in15;
void main() {
  gl_Position = in0 + in1 + in2 + in3 + in4 + in5 + in6 + in7 + in8 + in9 + in10 + in11 + in12 +
                in13 + in14 + in15;
}
