#pragma once

// Readers of the vertex-shader constants the game has just uploaded: the
// world matrix of a draw, where its bone palette starts, and whether it is
// the orthographic shadow pass.
//
// Registers cN of a vertex-constant block are 16 bytes each, four
// big-endian floats (x, y, z, w), at block + 16 N; the block is the guest
// address the render-state notes recorded. Every register read goes through
// the guarded copy: a block that cannot be read gives the negative answer.
//
// Threads: any; no state but the published camera position.

#include <cstdint>

namespace sorvane::native_scene {

// A register whose rows may belong to a matrix: all four magnitudes below
// 1e7, 0.0025 < x² + y² + z² < 400 and |w| < 20000.
bool IsPlausibleMatrixRow(const float (&c)[4]);

// A register that holds no matrix row: (a) a near-zero axis (|x|, |y|, |z|
// below 1e7 and x² + y² + z² at most 0.0025), (b) the marker (1, 0, huge, 0),
// or (c) the neutral row (0, huge, 0, any) or (0, any, 0, huge), "huge"
// meaning a magnitude of at least 1e7.
bool IsBlankConstantRegister(const float (&c)[4]);

// Test (c) above, on register `reg` of the block at guest address `block`;
// false when it cannot be read.
bool PaletteRowIsNeutral(const std::uint8_t* base, std::uint32_t block, std::uint32_t reg);

// The 4 x 4 matrix in registers first..first + 3 of the block (row-major),
// stored in `out` only when plausible as a world matrix: every value below
// 1e7 in magnitude, the fourth column exactly (0, 0, 0, 1), each of the
// first three rows with an xyz length² strictly between 0.0025 and 400, and
// each translation component below 20000 in magnitude.
bool ReadPlausibleGuestMatrix(const std::uint8_t* base, std::uint32_t block, std::uint32_t first,
                              float (&out)[16]);

// The world matrix of the draw: the matrix in c4..c7, else the one in
// c8..c11, else the 3 x 4 rows c4..c6 transposed (row i = (c4[i], c5[i],
// c6[i], 0), row 3 = (c4.w, c5.w, c6.w, 1)) when those rows are plausible.
// `out` is written only on success.
bool WorldFromVertexConstants(const std::uint8_t* base, std::uint32_t vs, float (&out)[16]);

// The first register of the draw's three-row bone palette: 4, 5, 7 or 8, or
// 0 when none fits. When c4 lies within 5 units of the published camera
// position it is the eye position, and the answer is 8, 7 or 0, never 4 or 5.
std::uint32_t FindPaletteRegister(const std::uint8_t* base, std::uint32_t vs);

// Whether c3 is (0, 0, 0, 1): the orthographic view-projection of the
// shadow pass.
bool IsOrthoPass(const std::uint8_t* base, std::uint32_t vs);

}  // namespace sorvane::native_scene
