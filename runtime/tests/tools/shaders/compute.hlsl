// Compute shaders: thread and group ids, RWByteAddressBuffer stores.
RWByteAddressBuffer output : register(u0);

[numthreads(4, 2, 1)]
void Ids(uint3 dispatch : SV_DispatchThreadID, uint3 thread : SV_GroupThreadID,
         uint3 group : SV_GroupID, uint index : SV_GroupIndex) {
  uint slot = group.x * 8 + index;
  output.Store4(slot * 16, uint4(dispatch.x, dispatch.y * 100, thread.x + thread.y * 10,
                                 group.x * 1000 + group.y));
  output.Store2(1024 + slot * 8, uint2(index, dispatch.x ^ dispatch.y));
  output.Store(2048 + slot * 4, slot * 3 + 1);
}

[numthreads(8, 1, 1)]
void IntegerAlu(uint3 dispatch : SV_DispatchThreadID) {
  uint n = dispatch.x;
  int s = int(n) - 11;
  int d = (n % 5) == 0 ? -3 : int(n % 5);
  uint word = (n + 1) * 0x9E3779B9u;
  // % of one sign only: see IntAlu in alu_ps.hlsl.
  output.Store4(n * 16, uint4(uint(s / d), uint((s < 0) == (d < 0) ? s % d : 100), uint(s >> 2),
                              uint(s * d)));
  output.Store4(1024 + n * 16, uint4(countbits(word), firstbithigh(word), firstbitlow(word),
                                      reversebits(word)));
  output.Store4(2048 + n * 16, uint4(word / (n + 1), word % (n + 3), word >> 7,
                                      uint(firstbithigh(s))));
}

// Loads from the buffer it writes, dynamic components and local matrices.
[numthreads(8, 1, 1)]
void LoadModifyStore(uint3 dispatch : SV_DispatchThreadID) {
  uint n = dispatch.x;
  uint4 words = output.Load4(n * 16);
  words[n & 3] += 1000;
  uint picked = words[(n + 1) & 3];
  float2x2 m = float2x2(float(words.x & 255), float(words.y & 255), float(n), 0.5);
  m[n & 1] = float2(3, float(picked & 15));
  float2 product = mul(m, float2(1, 2)) + mul(float2(2, 1), transpose(m));
  output.Store4(n * 16, words);
  output.Store2(512 + n * 8, uint2(product));
}
