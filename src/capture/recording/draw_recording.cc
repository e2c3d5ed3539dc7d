/*
 * Copies the state of a completed guest draw, and the guest buffers behind draws and captured
 * items, into the shared RecordingState while a recording is active. RecordDrawIfActive filters a
 * draw by frame, pass mask and count, fills a DrawRecord and has the surface helpers append
 * buffers, which the record names by their index in one common list. RecordItemBuffersIfActive
 * appends vertex and index data to the same list. Both take the recording mutex, which the helpers
 * rely on but do not take themselves. Each copy adds to one byte total that is held against
 * kMaxRecordedBytes.
 */
#include "capture/recording/draw_recording.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>

#include "capture/capture_state_owner.h"
#include "capture/guest/guarded_guest_read.h"
#include "capture/guest/guest_value_reads.h"
#include "capture/recording/capture_store.h"
#include "capture/recording/draw_completion.h"
#include "capture/recording/recording_notes.h"
#include "capture/recording/recording_state.h"
#include "capture/recording/render_state_notes.h"
#include "capture/stores/native_scene_settings.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"

namespace sorvane::native_scene {

namespace {

RecordingState& recording() { return CaptureState::Record<RecordingState>(); }
std::atomic<qel::memory::Memory*> test_memory{nullptr};

constexpr std::uint32_t kSurfaceAddress = 24;
constexpr std::uint32_t kMinSurfaceBytes = 4;
constexpr std::uint32_t kMaxSurfaceBytes = 0x800000;
constexpr std::uint32_t kMaxItemVertexBytes = 0x100000;
// A kind-1 draw's two paired surfaces, entries 48 bytes apart, and their
// sizes: a size word below 64 bytes or above 256 KiB does not describe what
// the draw reads, so 128 KiB are taken.
constexpr std::uint32_t kPairedEntryStride = 48;
constexpr std::uint32_t kPairedSizeWord = 32;
constexpr std::uint32_t kMinPairedBytes = 64;
constexpr std::uint32_t kMaxPairedBytes = 262144;
constexpr std::uint32_t kDefaultPairedBytes = 0x20000;
constexpr std::uint32_t kMinCopyBytes = 4096;
constexpr std::uint32_t kPairedBufferFlag = 0x80000000u;
// Bounds a single pending range, not the sum of them.
constexpr std::uint32_t kMaxPendingBytes = 0x400000;
constexpr std::size_t kMaxDraws = 32768;
constexpr std::size_t kMaxDrawsAll = 600000;
constexpr std::uint64_t kFramesOfAllDraws = 2;  // of every 60 recorded frames
constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;
// The render-device object's fetch-state words.
constexpr std::uint32_t kDeviceWordsOffset = 1152;

bool Readable(std::uint32_t address, std::uint32_t size) {
  qel::memory::Memory* memory = RecordingMemory();
  return memory != nullptr && GuestRangeReadable(*memory, address, size);
}

// The big-endian words at `address` into `out`; left zero when the address
// is 0 or the words cannot be read.
template <std::size_t N>
void ReadWords(const std::uint8_t* base, std::uint32_t address, std::uint32_t (&out)[N]) {
  if (address == 0) return;
  static thread_local std::uint8_t raw[4 * 1024];
  static_assert(4 * N <= sizeof(raw));
  // The whole block lands in `raw` first, so a read that fails partway cannot leave `out` half
  // filled.
  if (!ReadGuestBytes(base, address, raw, 4 * N)) return;
  for (std::size_t i = 0; i < N; ++i) out[i] = qel::LoadBigEndian<std::uint32_t>(raw + 4 * i);
}

// Appends a copy of [address, address + size); false when it faults.
bool AppendCopy(const std::uint8_t* base, std::uint32_t address, std::uint32_t size,
                std::uint64_t tag) {
  RecordedBuffer buffer;
  buffer.first_address = address;
  buffer.tag = tag;
  buffer.first.resize(size);
  // The bytes go into a local buffer first, so a failed read leaves the list and the byte total as
  // they were, and the caller can try again with a smaller size.
  if (!ReadGuestBytes(base, address, buffer.first.data(), size)) return false;
  recording().buffers.push_back(std::move(buffer));
  recording().total_bytes += size;
  return true;
}

// A kind-1 draw outside special passes: the two entries of the object that
// the first slot-0 viewport value names, each as the largest readable
// power-of-two part of its size above 4095 bytes.
void RecordPairedSurfaces(const std::uint8_t* base, std::uint32_t object, DrawRecord& record) {
  // Index that the first successful copy will get. If only the second entry can be copied, it
  // takes this index, and bit 30 of its tag tells which entry it is.
  const std::uint32_t first = std::uint32_t(recording().buffers.size());
  for (std::uint32_t n = 0; n < 2; ++n) {
    const std::uint32_t entry = object + kPairedEntryStride * n;
    std::uint32_t address = 0, size = 0;
    if (!ReadGuestU32(base, entry + kSurfaceAddress, address)) continue;
    address &= ~3u;
    if (address < kGuestReadFloor) continue;
    if (!ReadGuestU32(base, entry + kPairedSizeWord, size)) continue;
    if (size < kMinPairedBytes || size > kMaxPairedBytes) size = kDefaultPairedBytes;
    // Tested with the full size before any halving, so the copy made below can only need less than
    // was checked for. Reaching the limit ends both entries, while an unusable entry only skips
    // itself.
    if (recording().total_bytes + size > kMaxRecordedBytes) break;
    // Recorded frame in the upper half, `first` and the entry number in the lower: frame 5, first
    // 12, entry 1 gives 0x54000000C.
    const std::uint64_t key = (recording().recorded_frame << 32) | first | (std::uint64_t{n} << 30);
    // Tries the full size, then halves until a prefix can be copied: 10000 bytes are tried as
    // 10000 and 5000, and 2500 ends the loop with nothing copied.
    for (; size >= kMinCopyBytes; size /= 2) {
      if (Readable(address, size) && AppendCopy(base, address, size, key)) break;
    }
  }
  // Replaces the guest pass target stored earlier in the record, even when neither entry was
  // copied.
  record.pass_target = first | kPairedBufferFlag;
}

template <std::size_t N>
void Copy(const std::array<std::uint32_t, N>& from, std::uint32_t (&to)[N]) {
  std::memcpy(to, from.data(), sizeof(to));
}

}  // namespace

RecordingState& GetRecordingState() { return recording(); }

qel::memory::Memory* RecordingMemory() {
  if (qel::memory::Memory* memory = test_memory.load(std::memory_order_acquire)) return memory;
  qel::system::KernelState* kernel = qel::system::kernel_state();
  return kernel ? kernel->memory() : nullptr;
}

void SetRecordingMemoryForTesting(qel::memory::Memory* memory) {
  test_memory.store(memory, std::memory_order_release);
}

bool GuestRangeReadable(qel::memory::Memory& memory, std::uint32_t address, std::uint32_t size) {
  // Summed in 64 bits so that the end cannot wrap: address 0xFFFFF000 with size 0x1000 ends
  // exactly at 4 GiB and passes, one byte more fails.
  if (size == 0 || std::uint64_t{address} + size > 0x100000000ull) return false;
  const std::uint32_t last = address + (size - 1);
  qel::memory::BaseHeap* heap = memory.LookupHeap(address);
  if (heap == nullptr || heap != memory.LookupHeap(last)) return false;
  // Decommitted pages keep their protect: the access query alone passes
  // them, so every run of pages must also be committed.
  if (heap->QueryRangeAccess(address, last) == qel::memory::PageAccess::kNoAccess) return false;
  const std::uint64_t page_mask = ~std::uint64_t{heap->page_size() - 1};
  // Kept in 64 bits because a run may end at 4 GiB. In 32 bits the position would wrap to 0 and
  // the loop would not end.
  std::uint64_t at = address;
  // Steps from run to run: with 4 KiB pages, a query at 0x12345 that reports 0x3000 bytes
  // continues at 0x12000 + 0x3000 = 0x15000.
  while (at <= last) {
    qel::memory::HeapAllocationInfo info{};
    // A zero-sized run must fail here, since it would never move the position forward.
    if (!heap->QueryRegionInfo(std::uint32_t(at), &info) || info.region_size == 0) return false;
    if (info.state != qel::memory::kPageStateCommitted) return false;
    // The run counts from the queried address's page.
    at = (at & page_mask) + info.region_size;
  }
  return true;
}

std::int32_t RecordSurfaceBuffer(const std::uint8_t* base, std::uint32_t object,
                                 std::uint32_t size_offset) {
  std::uint32_t address = 0, size = 0;
  if (!ReadGuestU32(base, object + kSurfaceAddress, address)) return -1;
  // Cleared before the floor test and the key, so words that differ only in their low two bits
  // share one copy.
  address &= ~3u;
  if (address < kGuestReadFloor) return -1;
  if (!ReadGuestU32(base, object + size_offset, size)) return -1;
  if (size < kMinSurfaceBytes || size > kMaxSurfaceBytes) return -1;
  // The size is not part of the key: within a recorded frame, the first copy of an address serves
  // later requests for it.
  const std::uint64_t key = (recording().recorded_frame << 32) | address;
  // Looked up before the byte limit and the page check, so a buffer already copied is still found
  // once the limit is reached.
  if (auto found = recording().surface_buffer_index.find(key);
      found != recording().surface_buffer_index.end()) {
    return std::int32_t(found->second);
  }
  if (recording().total_bytes + size > kMaxRecordedBytes || !Readable(address, size)) return -1;
  const std::uint32_t index = std::uint32_t(recording().buffers.size());
  if (!AppendCopy(base, address, size, key)) return -1;
  // Entered only after a successful copy. A failure leaves no entry, and the next draw that names
  // the surface tries again.
  recording().surface_buffer_index.emplace(key, index);
  return std::int32_t(index);
}

void RecordDrawIfActive(const std::uint8_t* base, std::uint32_t kind, std::uint32_t a1,
                        std::uint32_t a2, std::uint32_t a3, std::uint32_t a4,
                        std::uint32_t pass_mask) {
  // Tested before the lock, so draws outside a recording do not touch the mutex.
  if (!recording().active.load(std::memory_order_acquire)) return;
  const std::uint32_t vertex_constants = CurrentVertexConstantBlock();
  if (vertex_constants == 0) return;
  std::lock_guard lock(recording().mutex);
  const bool all = QEL_FLAG(sorvane_native_render_snapshot_all_draws);
  const std::uint64_t stride = recording().stride == 0 ? 1 : recording().stride;
  // With a stride of 4, frames are recorded when the counter is 3, 7, 11 and so on. A stride of 0
  // counts as 1.
  if ((recording().frame_counter + 1) % stride != 0) return;
  // Draws without a pass mask are kept only in recorded frames 0, 1, 60, 61, 120 and so on, unless
  // the flag asks for all draws.
  if (!all && pass_mask == 0 && recording().recorded_frame % 60 >= kFramesOfAllDraws) return;
  if (recording().draws.size() >= (all ? kMaxDrawsAll : kMaxDraws)) return;

  auto owned = std::make_unique<DrawRecord>();  // zero-filled
  DrawRecord& r = *owned;
  r.frame = std::uint32_t(recording().recorded_frame);
  r.kind = kind;
  r.pass_target = PassTarget();
  const ViewportRecord zero = ViewportSlotZero();
  Copy(zero, r.viewport_zero);
  for (std::uint32_t slot = 0; slot < kViewportSlots; ++slot) {
    Copy(CurrentViewportRecord(slot), r.viewports[slot]);
  }
  const std::uint32_t device = CurrentFetchStateBlock();
  // Stays 0 without a device, so that ReadWords skips the read instead of reading at the bare
  // offset 1152.
  const std::uint32_t device_words = device ? device + kDeviceWordsOffset : 0;
  ReadWords(base, device_words, r.device_head);
  r.args[0] = a1;
  r.args[1] = a2;
  r.args[2] = a3;
  r.args[3] = a4;
  ReadWords(base, vertex_constants, r.vertex_constants);
  ReadWords(base, CurrentPixelConstantBlock(), r.pixel_constants);
  r.pass_mask = pass_mask;
  r.render_target_1 = CurrentRenderTarget(1);
  r.render_target_0 = CurrentRenderTarget(0);
  Copy(StateBlockA(), r.state_block_a);
  Copy(StateBlockB(), r.state_block_b);
  ReadWords(base, LastRenderStateBankBlock(), r.render_state_block);
  ReadWords(base, device_words, r.device_words);
  // -1 means no buffer, as in RecordSurfaceBuffer's failures; the record's zero fill would name
  // buffer 0.
  r.first_buffer = -1;
  r.second_buffer = -1;

  const std::uint32_t surface = zero[0];
  if (pass_mask != 0) {
    if (kind == kDrawIndexed) {
      r.first_buffer = RecordSurfaceBuffer(base, surface, kViewportSizeWord);
      r.second_buffer = RecordSurfaceBuffer(base, r.pass_target, kPassTargetSizeWord);
    } else if (kind == kDrawPrimitive) {
      r.first_buffer = RecordSurfaceBuffer(base, surface, kViewportSizeWord);
    } else if (a4 >= kGuestReadFloor && a2 != 0 && a3 != 0 &&
               std::uint64_t{a2} * a3 <= kMaxPendingBytes) {
      // The draw count is the index this record gets from the push_back below, so nothing may
      // append a draw in between. The 64-bit limit test above ensures that the 32-bit product has
      // not wrapped.
      recording().pending_ranges.push_back({a4, a2 * a3, recording().draws.size()});
    }
  } else if (kind == kDrawPrimitive && surface != 0) {
    RecordPairedSurfaces(base, surface, r);
  }
  // The record is kept even if none of its buffers could be copied.
  recording().draws.push_back(std::move(owned));
}

void RecordItemBuffersIfActive(const std::uint8_t* base, const CapturedItem& item) {
  // The stride and the draw limits do not apply here: an item is copied in whichever frame it
  // first turns up.
  if (!recording().active.load(std::memory_order_acquire)) return;
  std::lock_guard lock(recording().mutex);
  // Mixes in the fingerprint, so changed data at the same vertex address is recorded as a new
  // buffer.
  const std::uint64_t key = (std::uint64_t{item.vb_addr} * kFnvPrime) ^ item.fp;
  if (item.vb_bytes > kMaxItemVertexBytes || recording().total_bytes >= kMaxRecordedBytes) return;
  if (recording().mesh_buffer_keys.count(key) != 0) return;
  RecordedBuffer buffer;
  buffer.first_address = item.vb_addr;
  buffer.second_address = item.ib_addr;
  buffer.tag = item.fp;
  buffer.first.resize(item.vb_bytes);
  // Indices take two bytes each; the product is formed in size_t so that a large count does not
  // wrap at 32 bits.
  buffer.second.resize(2 * std::size_t{item.ib_count});
  // Data that cannot be read is not recorded (and tried again next time).
  if (!ReadGuestBytes(base, item.vb_addr, buffer.first.data(), buffer.first.size()) ||
      !ReadGuestBytes(base, item.ib_addr, buffer.second.data(), buffer.second.size())) {
    return;
  }
  recording().mesh_buffer_keys.insert(key);
  // Must come before the move below, which gives the vectors away and their sizes with them.
  recording().total_bytes += buffer.first.size() + buffer.second.size();
  recording().buffers.push_back(std::move(buffer));
}

}  // namespace sorvane::native_scene
