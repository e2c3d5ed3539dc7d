// Structured control flow: if/else, for with break and continue, while,
// switch with default, early return, discard.
#include "common.hlsli"

float4 IfElse(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  float4 result = 0;
  if (p.x < 3) {
    result.x = 1;
    if (p.y > 4) result.y = i.uv.x; else result.y = -i.uv.y;
  } else if (p.x == 5) {
    result = float4(0.5, 0.25, 0.125, 1);
  } else {
    result.z = i.uv.x + i.uv.y;
  }
  return result;
}

float4 ForBreakContinue(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  float sum = 0;
  int count = 0;
  for (int k = 0; k < 16; ++k) {
    if (k == int(p.x)) continue;
    if (k > int(p.y) + 4) break;
    sum += scalars[k & 3] * k;
    ++count;
    for (int j = 0; j < 3; ++j) {
      if (j == k) break;
      sum += 0.25;
    }
  }
  return float4(sum, count, 0, 1);
}

float4 While(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  uint value = p.x * 8 + p.y + 1;
  uint steps = 0;
  while (value != 1 && steps < 40) {
    value = (value & 1) ? value * 3 + 1 : value / 2;
    ++steps;
  }
  int down = int(p.y);
  do {
    down -= 2;
  } while (down > 0);
  return float4(steps, value, down, 0);
}

float4 SwitchDefault(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  float4 result = float4(0, 0, 0, 1);
  switch ((p.x + p.y) % 6) {
    case 0:
      result.x = 1;
      break;
    case 1:
    case 2:
      result.y = i.uv.x;
      break;
    case 4:
      result.z = 2;
      if (p.x > 3) break;
      result.w = 3;
      break;
    default:
      result = float4(i.uv, 4, 5);
      break;
  }
  switch (int(p.y) - 4) {
    case -1:
      result.x += 10;
      break;
    default:
      result.y += 20;
      break;
  }
  return result;
}

float4 Helper(uint2 p, float2 uv) {
  if (p.x == p.y) return float4(1, 1, 1, 1);
  if (p.x > 5) return float4(uv, 0, 0);
  return float4(uv.yx, p);
}

float4 EarlyReturn(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  if (p.y == 0) return float4(9, 8, 7, 6);
  for (uint k = 0; k < 8; ++k) {
    if (k == p.x && p.y == 7) return float4(k, 0, 0, 1);
  }
  return Helper(p, i.uv) * 2;
}

float4 Discard(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  if ((p.x ^ p.y) & 1) discard;
  float4 result = float4(i.uv, 1, 1);
  if (p.x == 6) {
    clip(-1);
  }
  return result;
}

// Loop phis that swap: their copies on the back edge form a cycle.
float4 PhiSwap(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  float a = i.uv.x, b = i.uv.y, c = 1;
  for (uint k = 0; k <= p.x; ++k) {
    float t = a;
    a = b;
    b = c;
    c = t;
  }
  return float4(a, b, c, p.x);
}

// A switch inside a loop: breaks leave the switch, continues the loop.
float4 SwitchInLoop(Interpolants i) : SV_Target {
  uint2 p = Pixel(i);
  float sum = 0;
  for (uint k = 0; k < p.x + 3; ++k) {
    switch ((k + p.y) & 3) {
      case 0:
        sum += 1;
        break;
      case 1:
        if (p.y > 3) continue;
        sum += 2;
        break;
      case 2:
        continue;
      default:
        sum -= 0.5;
        break;
    }
    sum *= 1.25;
  }
  return float4(sum, p, 1);
}
