#include "capture/guest/vertex_constants.h"

#include <cmath>
#include <cstring>

#include "capture/guest/guarded_guest_read.h"
#include "capture/published_camera.h"
#include "qel/core/byte_order.h"

namespace sorvane::native_scene {

namespace {

using Register = float[4];

constexpr float kHuge = 1e7f;
constexpr float kMinAxisLength2 = 0.0025f;
constexpr float kMaxAxisLength2 = 400.0f;
constexpr float kMaxTranslation = 20000.0f;
constexpr float kBlankTolerance = 0.001f;
// c4 within this distance of the camera (squared) is the eye position.
constexpr float kEyeDistance2 = 25.0f;

// The palette layouts that FindPaletteRegister looks at: c4..c10.
constexpr std::uint32_t kFirstProbed = 4;
constexpr std::uint32_t kProbedCount = 7;

// Registers first..first + count - 1 of the block, in host order.
bool ReadRegisters(const std::uint8_t* base, std::uint32_t block, std::uint32_t first,
                   std::uint32_t count, Register* out) {
  std::uint8_t raw[16 * 16];
  if (count > 16) return false;
  if (!ReadGuestBytes(base, block + 16u * first, raw, 16u * count)) return false;
  for (std::uint32_t r = 0; r < count; ++r) {
    for (int i = 0; i < 4; ++i) out[r][i] = qel::LoadBigEndian<float>(raw + 16 * r + 4 * i);
  }
  return true;
}

float AxisLength2(const float* c) { return c[0] * c[0] + c[1] * c[1] + c[2] * c[2]; }

// Below 1e7 in magnitude; false for NaN.
bool Bounded(float value) { return std::fabs(value) < kHuge; }

bool IsNeutralRow(const Register& c) {
  return std::fabs(c[0]) <= kBlankTolerance && std::fabs(c[2]) <= kBlankTolerance &&
         (std::fabs(c[1]) >= kHuge || std::fabs(c[3]) >= kHuge);
}

// Rows r..r + 2 of the probed registers (indexed from c4).
bool RowsPlausible(const Register* probed, std::uint32_t r) {
  for (std::uint32_t i = r; i < r + 3; ++i) {
    if (!IsPlausibleMatrixRow(probed[i - kFirstProbed])) return false;
  }
  return true;
}

bool IsPlausibleWorld(const float (&m)[16]) {
  for (float value : m) {
    if (!Bounded(value)) return false;
  }
  if (m[3] != 0.0f || m[7] != 0.0f || m[11] != 0.0f || m[15] != 1.0f) return false;
  for (int row = 0; row < 3; ++row) {
    const float length2 = AxisLength2(m + 4 * row);
    if (!(length2 > kMinAxisLength2 && length2 < kMaxAxisLength2)) return false;
  }
  for (int i = 12; i < 15; ++i) {
    if (!(std::fabs(m[i]) < kMaxTranslation)) return false;
  }
  return true;
}

}  // namespace

bool IsPlausibleMatrixRow(const float (&c)[4]) {
  for (float value : c) {
    if (!Bounded(value)) return false;
  }
  const float length2 = AxisLength2(c);
  return length2 > kMinAxisLength2 && length2 < kMaxAxisLength2 &&
         std::fabs(c[3]) < kMaxTranslation;
}

bool IsBlankConstantRegister(const float (&c)[4]) {
  if (Bounded(c[0]) && Bounded(c[1]) && Bounded(c[2]) && AxisLength2(c) <= kMinAxisLength2) {
    return true;
  }
  if (std::fabs(c[0] - 1.0f) <= kBlankTolerance && std::fabs(c[1]) <= kBlankTolerance &&
      std::fabs(c[3]) <= kBlankTolerance && std::fabs(c[2]) >= kHuge) {
    return true;
  }
  return IsNeutralRow(c);
}

bool PaletteRowIsNeutral(const std::uint8_t* base, std::uint32_t block, std::uint32_t reg) {
  Register c;
  return ReadRegisters(base, block, reg, 1, &c) && IsNeutralRow(c);
}

bool ReadPlausibleGuestMatrix(const std::uint8_t* base, std::uint32_t block, std::uint32_t first,
                              float (&out)[16]) {
  Register rows[4];
  if (!ReadRegisters(base, block, first, 4, rows)) return false;
  float m[16];
  std::memcpy(m, rows, sizeof(m));
  if (!IsPlausibleWorld(m)) return false;
  std::memcpy(out, m, sizeof(m));
  return true;
}

bool WorldFromVertexConstants(const std::uint8_t* base, std::uint32_t vs, float (&out)[16]) {
  if (ReadPlausibleGuestMatrix(base, vs, 4, out)) return true;
  if (ReadPlausibleGuestMatrix(base, vs, 8, out)) return true;
  Register c[3];
  if (!ReadRegisters(base, vs, 4, 3, c)) return false;
  for (const Register& row : c) {
    if (!IsPlausibleMatrixRow(row)) return false;
  }
  for (int i = 0; i < 3; ++i) {
    out[4 * i] = c[0][i];
    out[4 * i + 1] = c[1][i];
    out[4 * i + 2] = c[2][i];
    out[4 * i + 3] = 0.0f;
  }
  out[12] = c[0][3];
  out[13] = c[1][3];
  out[14] = c[2][3];
  out[15] = 1.0f;
  return true;
}

std::uint32_t FindPaletteRegister(const std::uint8_t* base, std::uint32_t vs) {
  Register probed[kProbedCount];
  if (!ReadRegisters(base, vs, kFirstProbed, kProbedCount, probed)) return 0;
  const Register& c4 = probed[0];
  const Register& c7 = probed[3];
  const CameraPosition camera = PublishedCameraPosition();
  if (camera.known()) {
    const float dx = c4[0] - camera.x;
    const float dy = c4[1] - camera.y;
    const float dz = c4[2] - camera.z;
    if (dx * dx + dy * dy + dz * dz < kEyeDistance2) {
      // c4 is the eye position, not a palette row.
      if (IsBlankConstantRegister(c7) && RowsPlausible(probed, 8)) return 8;
      if (Bounded(c7[0]) && RowsPlausible(probed, 7)) return 7;
      return 0;
    }
  }
  if (RowsPlausible(probed, 4)) return 4;
  if (IsBlankConstantRegister(c4) && RowsPlausible(probed, 5)) return 5;
  if (RowsPlausible(probed, 7)) return 7;
  if (IsBlankConstantRegister(c7) && RowsPlausible(probed, 8)) return 8;
  return 0;
}

bool IsOrthoPass(const std::uint8_t* base, std::uint32_t vs) {
  Register c3;
  if (!ReadRegisters(base, vs, 3, 1, &c3)) return false;
  return std::fabs(c3[0]) < 1e-6f && std::fabs(c3[1]) < 1e-6f && std::fabs(c3[2]) < 1e-6f &&
         std::fabs(c3[3] - 1.0f) < 0.001f;
}

}  // namespace sorvane::native_scene
