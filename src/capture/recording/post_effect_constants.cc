/*
 * Finds out whether a draw's shaders belong to one of six post-effect passes and, if so, copies
 * the draw's constants from guest memory into that pass's record. A shader object becomes a pass
 * index through its name, and the index is cached so that later draws need not read the name
 * again. The index picks the record and the stage picks the part written, so vertex and pixel
 * constants arrive through separate calls.
 */
#include "capture/recording/post_effect_constants.h"

#include <algorithm>
#include <atomic>
#include <string_view>

#include "capture/capture_state_owner.h"
#include "capture/capture_stats.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/recording/shader_name.h"
#include "qel/core/byte_order.h"
#include "qel/core/logging.h"

namespace sorvane::native_scene {

namespace {

// Tested in this order: the first text the name contains decides.
constexpr std::string_view kPassNames[kPfxPassCount] = {
    "postfx_visualfxPS",   "bloom_dof_motionblur_dof_dowsample", "bloom_dof_tap9dofMotionBlur",
    "bloom_dof_tap9dofPS", "postfx_uberPS",                      "postfx_basictex_fisheye",
};
constexpr std::size_t kPassNameChars = 111;
constexpr std::size_t kPassCacheLimit = 4096;

constexpr std::uint32_t kFetchConstants = 0x480;
constexpr std::size_t kFetchConstantBytes = 24;

struct PfxRecords {
  PfxConstantRecord constants[kPfxPassCount];
  // One flag per pass and stage (pixel 0, vertex 1).
  std::atomic<bool> first_hit_logged[kPfxPassCount][2] = {};
  ShaderResultCache<int> pass_cache{kPassCacheLimit};
};
PfxRecords& pfx() { return CaptureState::Record<PfxRecords>(); }

ShaderResultCache<int>& pass_cache() { return pfx().pass_cache; }

// Registers c0..c(N - 1) of the block in host order.
template <std::size_t N>
bool ReadRegisters(const std::uint8_t* base, std::uint32_t block, float (&out)[N][4]) {
  std::uint8_t raw[16 * N];
  if (!ReadGuestBytes(base, block, raw, sizeof(raw))) return false;
  for (std::size_t r = 0; r < N; ++r) {
    // A register is 16 bytes, so component 1 of register 2 comes from raw byte 16 * 2 + 4 * 1 =
    // 36.
    for (int i = 0; i < 4; ++i) out[r][i] = qel::LoadBigEndian<float>(raw + 16 * r + 4 * i);
  }
  return true;
}

}  // namespace

const PfxConstantRecord& PfxConstants(int pass) { return pfx().constants[pass]; }
PfxConstantRecord& PfxConstantsForTesting(int pass) { return pfx().constants[pass]; }

int PfxPassOfShader(const std::uint8_t* base, std::uint32_t shader_object) {
  if (shader_object < kGuestReadFloor) return -1;
  ShaderResultCache<int>& cache = pass_cache();
  // A cached -1 counts as a hit too, so shaders that are no pass also skip the name search.
  if (const auto cached = cache.Find(shader_object)) return *cached;
  const ShaderName name(base, shader_object, kPassNameChars);
  int pass = -1;
  for (int p = 0; p < kPfxPassCount && pass < 0; ++p) {
    if (name.Contains(kPassNames[p])) pass = p;
  }
  cache.Insert(shader_object, pass);
  return pass;
}

void CapturePfxConstants(const std::uint8_t* base, std::uint32_t block, std::uint32_t fetch_state,
                         ShaderStage stage) {
  // The vertex shader decides first whatever the stage; the pixel shader is asked only when the
  // vertex shader matches no pass.
  int pass = PfxPassOfShader(base, CurrentVertexShader());
  if (pass < 0) pass = PfxPassOfShader(base, CurrentPixelShader());
  if (pass < 0) return;
  const bool pixel = stage == ShaderStage::kPixel;
  // The exchange returns the old flag, so only the first call logs. It runs before the reads, so a
  // capture that then fails has still used up the message.
  if (!pfx().first_hit_logged[pass][pixel ? 0 : 1].exchange(true, std::memory_order_relaxed)) {
    QEL_LOG_INFO(qel::log::core(), "native-scene: pfx capture first hit pass={} {} bank={:08X}",
                 pass, pixel ? "PS" : "VS", block);
  }
  PfxConstantRecord& record = pfx().constants[pass];
  if (!pixel) {
    float vertex[8][4];
    if (!ReadRegisters(base, block, vertex)) return;
    std::copy(&vertex[0][0], &vertex[0][0] + 32, &record.vertex[0][0]);
    record.vertex_captured = 1;
    return;
  }
  float constants[32][4];
  if (!ReadRegisters(base, block, constants)) return;
  std::uint8_t fetch[8 * kFetchConstantBytes];
  const bool with_fetch = fetch_state != 0;
  // Both reads finish before the record is touched: a failed fetch read also drops the pixel
  // constants already read, and the earlier capture stays whole.
  if (with_fetch && !ReadGuestBytes(base, fetch_state + kFetchConstants, fetch, sizeof(fetch))) {
    return;
  }
  std::copy(&constants[0][0], &constants[0][0] + 128, &record.pixel[0][0]);
  if (with_fetch) {
    for (int k = 0; k < 8; ++k) {
      for (int w = 0; w < 6; ++w) {
        // Six words fill the 24 bytes of a fetch constant: k = 2, w = 3 reads byte 24 * 2 + 4 * 3
        // = 60.
        record.fetch[k][w] =
            qel::LoadBigEndian<std::uint32_t>(fetch + kFetchConstantBytes * k + 4 * w);
      }
    }
  }
  // Reached only after a complete pixel capture; the vertex branch returns earlier and leaves the
  // time as it was.
  record.captured_ns = CaptureClockNs();
}

}  // namespace sorvane::native_scene
