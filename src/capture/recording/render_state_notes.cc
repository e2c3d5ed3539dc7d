/*
 * Keeps the latest guest addresses, counters and raw state words that the device-function
 * overrides report, in one record that notes() fetches. The writers overwrite the previous value,
 * so the loaders at the end give the last store of each field and no history. Each field is atomic
 * by itself, with no lock or ordering between fields, so a reader on another thread may pair the
 * vertex constants of one call with the pixel constants of another. Bad input is dropped before it
 * reaches a note: a failed read or a null block leaves the earlier value in place.
 */
#include "capture/recording/render_state_notes.h"

#include <atomic>

#include "capture/capture_state_owner.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/recording/front_end_screens.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"

namespace sorvane::native_scene {

namespace {

constexpr std::uint32_t kVertexConstantBank = 0x4000;
constexpr std::uint32_t kPixelConstantBank = 0x4400;
constexpr std::size_t kKnownBankIds = 8;

constexpr auto kRelaxed = std::memory_order_relaxed;

struct Notes {
  std::atomic<std::uint32_t> vertex_constants{0};
  std::atomic<std::uint32_t> pixel_constants{0};
  std::atomic<std::uint32_t> fetch_state{0};
  std::atomic<std::uint32_t> vertex_shader{0};
  std::atomic<std::uint32_t> pixel_shader{0};
  std::atomic<std::uint32_t> last_bank_block{0};
  std::atomic<std::uint64_t> vertex_bank_count{0};
  // Filled from the front and not cleared in this code, so the ids in use stay together and the
  // first 0 ends a search.
  std::atomic<std::uint32_t> known_bank_ids[kKnownBankIds] = {};  // 0 = free
  std::atomic<std::uint32_t> state_a[6] = {};
  std::atomic<std::uint32_t> state_b[4] = {};
  // Signed, since an end that arrives before its begin takes the counter to -1.
  std::atomic<std::int32_t> pass_nesting[kSpecialPassCount] = {};
};

Notes& notes() { return CaptureState::Record<Notes>(); }

template <std::size_t N>
void CaptureWords(const std::uint8_t* base, std::uint32_t block,
                  std::atomic<std::uint32_t> (&words)[N]) {
  if (block == 0) return;
  std::uint8_t raw[4 * N];
  // The bytes go to a local array first, so a failed read leaves all N earlier words as they were.
  if (!ReadGuestBytes(base, block, raw, sizeof(raw))) return;
  for (std::size_t i = 0; i < N; ++i) {
    words[i].store(qel::LoadBigEndian<std::uint32_t>(raw + 4 * i), kRelaxed);
  }
}

template <std::size_t N>
std::array<std::uint32_t, N> LoadWords(const std::atomic<std::uint32_t> (&words)[N]) {
  std::array<std::uint32_t, N> out{};
  // Words are loaded one at a time; a capture running on another thread can leave a mix of two
  // blocks in the result.
  for (std::size_t i = 0; i < N; ++i) out[i] = words[i].load(kRelaxed);
  return out;
}

}  // namespace

void NotePfxBank(const std::uint8_t* /*base*/, std::uint32_t /*r4*/, std::uint32_t bank_id,
                 std::uint32_t value, std::uint32_t device) {
  // Stored ahead of the test below, so a call with value 0 still updates the device.
  if (device != 0) notes().fetch_state.store(device, kRelaxed);
  if (value == 0 || !QEL_FLAG(sorvane_native_render_scene)) return;
  if (bank_id == kPixelConstantBank) {
    notes().pixel_constants.store(value, kRelaxed);
  } else if (bank_id == kVertexConstantBank) {
    notes().vertex_bank_count.fetch_add(1, kRelaxed);
    notes().vertex_constants.store(value, kRelaxed);
  }
}

void SetShaderObject(ShaderStage slot, std::uint32_t shader_object) {
  (slot == ShaderStage::kVertex ? notes().vertex_shader : notes().pixel_shader)
      .store(shader_object, kRelaxed);
  NoteFrontEndShader(shader_object);
}

void OnRenderStateUpload(std::uint32_t /*r4*/, std::uint32_t bank_id, std::uint32_t block) {
  if (block == 0) return;
  // With ids 5 and 9 uploaded in turn, 5 takes slot 0; 9 passes it and takes slot 1. Once all
  // eight slots hold other ids, the loop runs out and nothing is logged.
  for (std::atomic<std::uint32_t>& slot : notes().known_bank_ids) {
    std::uint32_t held = slot.load(kRelaxed);
    if (held == bank_id) break;
    if (held != 0) continue;
    // Two threads may race for the same free slot: one claims and logs.
    if (slot.compare_exchange_strong(held, bank_id, kRelaxed)) {
      QEL_LOG_INFO(qel::log::core(), "native-scene: render-state bank id={:#x} ptr={:08X}",
                   bank_id, block);
      break;
    }
    // A failed exchange has put the other thread's id into `held`. If it is the same id, that
    // thread logs it; otherwise the next slot is tried.
    if (held == bank_id) break;
  }
  notes().last_bank_block.store(block, kRelaxed);
}

void CaptureStateBlockA(const std::uint8_t* base, std::uint32_t block) {
  CaptureWords(base, block, notes().state_a);
}

void CaptureStateBlockB(const std::uint8_t* base, std::uint32_t block) {
  CaptureWords(base, block, notes().state_b);
}

void CountPass(std::uint32_t pass, PassEdge edge) {
  if (pass >= kSpecialPassCount) return;
  notes().pass_nesting[pass].fetch_add(edge == PassEdge::kBegin ? 1 : -1, kRelaxed);
}

std::uint32_t CurrentPassMask() {
  std::uint32_t mask = 0;
  for (std::uint32_t pass = 0; pass < kSpecialPassCount; ++pass) {
    // Passes 0 and 3 running give 1 | 8 = 9.
    if (notes().pass_nesting[pass].load(kRelaxed) != 0) mask |= 1u << pass;
  }
  return mask;
}

std::int32_t PassNesting(std::uint32_t pass) {
  return pass < kSpecialPassCount ? notes().pass_nesting[pass].load(kRelaxed) : 0;
}

std::uint32_t CurrentVertexConstantBlock() { return notes().vertex_constants.load(kRelaxed); }
std::uint32_t CurrentPixelConstantBlock() { return notes().pixel_constants.load(kRelaxed); }
std::uint32_t CurrentFetchStateBlock() { return notes().fetch_state.load(kRelaxed); }
std::uint32_t CurrentVertexShader() { return notes().vertex_shader.load(kRelaxed); }
std::uint32_t CurrentPixelShader() { return notes().pixel_shader.load(kRelaxed); }
std::uint32_t LastRenderStateBankBlock() { return notes().last_bank_block.load(kRelaxed); }
std::uint64_t VertexConstantBankCount() { return notes().vertex_bank_count.load(kRelaxed); }
std::array<std::uint32_t, 6> StateBlockA() { return LoadWords(notes().state_a); }
std::array<std::uint32_t, 4> StateBlockB() { return LoadWords(notes().state_b); }

}  // namespace sorvane::native_scene
