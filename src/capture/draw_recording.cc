/*
 * Copies the game's draws out of guest memory while a recording is active: one fixed-layout word
 * record per draw, plus the bytes of the buffers it used. RecordDrawIfActive filters by frame,
 * fills the record from the currently noted render state and, depending on the pass and the draw
 * kind, copies buffers or notes a reference to user vertices. RecordItemBuffersIfActive separately
 * adds the mesh data of captured items. Both check the active flag, then hold the recording mutex
 * while they append, and all buffer copies count towards one shared byte total.
 */
#include "capture/draw_recording.h"

#include <atomic>
#include <cstring>

#include "capture/capture_store.h"
#include "capture/draw_completion.h"
#include "capture/guarded_guest_read.h"
#include "capture/guest_value_reads.h"
#include "capture/recording_state.h"
#include "capture/render_state_notes.h"
#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/memory/heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"

QEL_DECLARE_BOOL(sorvane_native_render_snapshot_all_draws);

namespace sorvane::native_scene {

namespace {

RecordingState recording;
std::atomic<qel::memory::Memory*> test_memory{nullptr};

constexpr std::uint32_t kBufferAddress = 0x18;
constexpr std::uint32_t kVertexSizeWord = 0x20;
constexpr std::uint32_t kIndexSizeWord = 0x1C;
constexpr std::uint32_t kMinBufferBytes = 4;
constexpr std::uint32_t kMaxBufferBytes = 0x800000;
constexpr std::uint32_t kMaxItemVertexBytes = 0x100000;
// A kind-1 draw's two buffer objects, 0x30 apart, and their sizes: a size
// word outside 64 KiB..256 KiB does not describe what the draw reads (the
// game's small objects front larger data), so 128 KiB are taken.
constexpr std::uint32_t kSecondObject = 0x30;
constexpr std::uint32_t kMinDrawBufferBytes = 0x10000;
constexpr std::uint32_t kMaxDrawBufferBytes = 262144;
constexpr std::uint32_t kDefaultDrawBufferBytes = 0x20000;
constexpr std::uint32_t kMinCopyBytes = 4096;
// Equals -1 cast to unsigned, so a failed RecordGuestBuffer call stores this same value in the
// record without a separate test.
constexpr std::uint32_t kNoBuffer = 0xFFFFFFFFu;
// Set in a record's index buffer word when that word holds a position in recording.buffers instead
// of the current index buffer.
constexpr std::uint32_t kBufferIndexFlag = 0x80000000u;
constexpr std::size_t kMaxDraws = 32768;
constexpr std::size_t kMaxDrawsAll = 600000;
constexpr std::uint64_t kFramesOfAllDraws = 2;  // of every 60 recorded frames
constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;

// Record layout.
constexpr std::size_t kWordFrame = 0;
constexpr std::size_t kWordKind = 1;
constexpr std::size_t kWordIndexBuffer = 2;
constexpr std::size_t kWordStreamZero = 3;
constexpr std::size_t kWordStreams = 6;
constexpr std::size_t kWordFetchHead = 18;  // fetch-state +0x480..+0x4AF
constexpr std::size_t kWordArgs = 30;
constexpr std::size_t kWordVertexConstants = 34;   // c0..c255
constexpr std::size_t kWordPixelConstants = 1058;  // c0..c63
constexpr std::size_t kWordPassMask = 1314;
constexpr std::size_t kWordShaders = 1315;
constexpr std::size_t kWordStateA = 1317;
constexpr std::size_t kWordStateB = 1323;
constexpr std::size_t kWordRenderStateBank = 1327;  // 256 words
constexpr std::size_t kWordFetchConstants = 1583;   // 192 words
constexpr std::size_t kWordVertexBuffer = 1775;
constexpr std::size_t kWordIndexBufferRecord = 1776;
constexpr std::uint32_t kFetchConstantsOffset = 0x480;

bool Readable(std::uint32_t address, std::uint32_t size) {
  qel::memory::Memory* memory = RecordingMemory();
  return memory != nullptr && GuestRangeReadable(*memory, address, size);
}

// Words at `address` into the record; left zero when they cannot be read.
void ReadWords(const std::uint8_t* base, std::uint32_t address, std::uint32_t* out,
               std::size_t count) {
  if (address == 0) return;
  // Holds 1024 words, exactly the largest count passed here (the vertex constants); a larger block
  // needs a larger array. The bytes are staged so that a failed read leaves the record's words
  // untouched.
  static thread_local std::uint8_t raw[4096];
  if (!ReadGuestBytes(base, address, raw, 4 * count)) return;
  for (std::size_t i = 0; i < count; ++i) out[i] = qel::LoadBigEndian<std::uint32_t>(raw + 4 * i);
}

// Appends a copy of [address, address + size); false when it faults.
bool AppendCopy(const std::uint8_t* base, std::uint32_t address, std::uint32_t size,
                std::uint64_t tag) {
  // The buffer joins the list only after the whole read succeeded, so a fault leaves neither a
  // partial entry nor a changed byte total. Callers check the byte limit beforehand.
  RecordedBuffer buffer;
  buffer.first_address = address;
  buffer.tag = tag;
  buffer.first.resize(size);
  if (!ReadGuestBytes(base, address, buffer.first.data(), size)) return false;
  recording.buffers.push_back(std::move(buffer));
  recording.total_bytes += size;
  return true;
}

// A kind-1 draw outside special passes: its two buffer objects, each as
// the largest readable power-of-two part of its size above 4095 bytes.
void RecordDrawBuffers(const std::uint8_t* base, std::uint32_t buffer, DrawRecord& record) {
  // Position that the first copy made below will get. It goes into the tags and the record, so
  // both copies can be traced back to this draw.
  const std::uint32_t first = std::uint32_t(recording.buffers.size());
  for (std::uint32_t n = 0; n < 2; ++n) {
    const std::uint32_t object = buffer + kSecondObject * n;
    std::uint32_t address = 0, size = 0;
    if (!ReadGuestU32(base, object + kBufferAddress, address)) continue;
    address &= ~3u;
    if (address < kGuestReadFloor) continue;
    if (!ReadGuestU32(base, object + kVertexSizeWord, size)) continue;
    if (size < kMinDrawBufferBytes || size > kMaxDrawBufferBytes) size = kDefaultDrawBufferBytes;
    // Tested with the full size, before any halving; when it doesn't fit, the second object isn't
    // tried either.
    if (recording.total_bytes + size > kMaxRecordedBytes) break;
    // Frame number in the high half, object number in bit 30, first position below it: frame 2,
    // position 5, second object gives 0x240000005.
    const std::uint64_t tag = (recording.recorded_frame << 32) | first | (std::uint64_t{n} << 30);
    // Halves until a part can be read: 128 KiB, 64 KiB and so on down to 4 KiB. A size of 96 KiB
    // ends at 6 KiB, since 3 KiB is under the minimum. If no part can be read, the object is left
    // out.
    for (; size >= kMinCopyBytes; size /= 2) {
      if (Readable(address, size) && AppendCopy(base, address, size, tag)) break;
    }
  }
  // Replaces the index buffer stored earlier by RecordDrawIfActive. It is written even when
  // neither object was copied, so the position alone doesn't prove that a copy exists; the tag
  // does.
  record[kWordIndexBuffer] = first | kBufferIndexFlag;
}

}  // namespace

RecordingState& GetRecordingState() { return recording; }

// A memory set for testing takes precedence over the kernel's. The result is null when there is
// neither, and Readable then reports every range as unreadable.
qel::memory::Memory* RecordingMemory() {
  if (qel::memory::Memory* memory = test_memory.load(std::memory_order_acquire)) return memory;
  qel::system::KernelState* kernel = qel::system::kernel_state();
  return kernel ? kernel->memory() : nullptr;
}

// Clearing the flag before taking the lock turns new draws away at their first check, while the
// lock waits for one that is already being recorded.
void ResetRecordingStateForTesting() {
  recording.active.store(false);
  std::lock_guard lock(recording.mutex);
  recording.stride = 1;
  recording.frame_counter = 0;
  recording.recorded_frame = 0;
  recording.draws.clear();
  recording.frames.clear();
  recording.buffers.clear();
  recording.total_bytes = 0;
  recording.mesh_buffer_keys.clear();
  recording.frame_buffers.clear();
  recording.vertex_refs_2d.clear();
}

void SetRecordingMemoryForTesting(qel::memory::Memory* memory) {
  test_memory.store(memory, std::memory_order_release);
}

bool GuestRangeReadable(qel::memory::Memory& memory, std::uint32_t address, std::uint32_t size) {
  // The sum is taken in 64 bits so that it can't wrap. A range may end exactly at 4 GiB:
  // 0xFFFFF000 with size 0x1000 passes, and its last byte is 0xFFFFFFFF.
  if (size == 0 || std::uint64_t{address} + size > 0x100000000ull) return false;
  const std::uint32_t last = address + (size - 1);
  qel::memory::BaseHeap* heap = memory.LookupHeap(address);
  if (heap == nullptr || heap != memory.LookupHeap(last)) return false;
  // Decommitted pages keep their protect: the access query alone passes
  // them, so every run of pages must also be committed.
  if (heap->QueryRangeAccess(address, last) == qel::memory::PageAccess::kNoAccess) return false;
  const std::uint64_t page_mask = ~std::uint64_t{heap->page_size() - 1};
  // Kept in 64 bits, so stepping past the top of the address space ends the loop instead of
  // wrapping to 0.
  std::uint64_t at = address;
  while (at <= last) {
    qel::memory::HeapAllocationInfo info{};
    if (!heap->QueryRegionInfo(std::uint32_t(at), &info) || info.region_size == 0) return false;
    if (info.state != qel::memory::kPageStateCommitted) return false;
    // The run counts from the queried address's page.
    at = (at & page_mask) + info.region_size;
  }
  return true;
}

// Returns the position of the copy in recording.buffers, or -1 when the object is null, a field
// can't be read, the size is out of range, the byte limit is reached or the data is unreadable. It
// takes no lock itself: the caller must hold the recording mutex, as RecordDrawIfActive does.
std::int32_t RecordGuestBuffer(const std::uint8_t* base, std::uint32_t buffer,
                               std::uint32_t size_offset) {
  if (buffer == 0) return -1;
  std::uint32_t address = 0, size = 0;
  if (!ReadGuestU32(base, buffer + kBufferAddress, address)) return -1;
  address &= ~3u;
  if (address < kGuestReadFloor) return -1;
  if (!ReadGuestU32(base, buffer + size_offset, size)) return -1;
  if (size < kMinBufferBytes || size > kMaxBufferBytes) return -1;
  // One copy per address and recorded frame: later draws in the frame that use the same buffer get
  // the position of the first copy, while the next recorded frame copies it afresh because its
  // contents may have changed.
  const std::uint64_t key = (recording.recorded_frame << 32) | address;
  if (auto found = recording.frame_buffers.find(key); found != recording.frame_buffers.end()) {
    return std::int32_t(found->second);
  }
  if (recording.total_bytes + size > kMaxRecordedBytes || !Readable(address, size)) return -1;
  const std::uint32_t index = std::uint32_t(recording.buffers.size());
  if (!AppendCopy(base, address, size, key)) return -1;
  recording.frame_buffers.emplace(key, index);
  return std::int32_t(index);
}

void RecordDrawIfActive(const std::uint8_t* base, std::uint32_t kind, std::uint32_t a1,
                        std::uint32_t a2, std::uint32_t a3, std::uint32_t a4,
                        std::uint32_t pass_mask) {
  // Checked before the lock, so draws cost almost nothing while no recording runs.
  if (!recording.active.load(std::memory_order_acquire)) return;
  std::lock_guard lock(recording.mutex);
  const bool all = QEL_FLAG(sorvane_native_render_snapshot_all_draws);
  const std::uint64_t stride = recording.stride == 0 ? 1 : recording.stride;
  // With stride 3, draws are taken while frame_counter is 2, 5, 8 and so on; a stride of 0 counts
  // as 1.
  if ((recording.frame_counter + 1) % stride != 0) return;
  // Draws with a pass mask are kept in every recorded frame, the others only in frames 0, 1, 60,
  // 61, 120 and so on, unless the setting asks for all draws.
  if (!all && pass_mask == 0 && recording.recorded_frame % 60 >= kFramesOfAllDraws) return;
  if (recording.draws.size() >= (all ? kMaxDrawsAll : kMaxDraws)) return;

  auto owned = std::make_unique<DrawRecord>();
  DrawRecord& r = *owned;
  // ReadWords leaves its words alone on failure, so this fill is what makes an unreadable block
  // read as zeros.
  r.fill(0);
  r[kWordFrame] = std::uint32_t(recording.recorded_frame);
  r[kWordKind] = kind;
  r[kWordIndexBuffer] = CurrentIndexBuffer();
  const StreamBinding zero = CurrentStreamZero();
  r[kWordStreamZero] = zero.buffer;
  r[kWordStreamZero + 1] = zero.offset;
  r[kWordStreamZero + 2] = zero.stride;
  for (std::uint32_t s = 0; s < 4; ++s) {
    const StreamBinding b = CurrentStreamBinding(s);
    r[kWordStreams + 3 * s] = b.buffer;
    r[kWordStreams + 3 * s + 1] = b.offset;
    r[kWordStreams + 3 * s + 2] = b.stride;
  }
  const std::uint32_t fetch_state = CurrentFetchStateBlock();
  // Without a fetch-state block the address must stay 0, which ReadWords skips; adding the offset
  // anyway would make it read guest address 0x480.
  const std::uint32_t fetch = fetch_state ? fetch_state + kFetchConstantsOffset : 0;
  ReadWords(base, fetch, r.data() + kWordFetchHead, 12);
  r[kWordArgs] = a1;
  r[kWordArgs + 1] = a2;
  r[kWordArgs + 2] = a3;
  r[kWordArgs + 3] = a4;
  ReadWords(base, CurrentVertexConstantBlock(), r.data() + kWordVertexConstants, 1024);
  ReadWords(base, CurrentPixelConstantBlock(), r.data() + kWordPixelConstants, 256);
  r[kWordPassMask] = pass_mask;
  r[kWordShaders] = CurrentVertexShader();
  r[kWordShaders + 1] = CurrentPixelShader();
  const auto a = StateBlockA();
  const auto b = StateBlockB();
  std::memcpy(r.data() + kWordStateA, a.data(), sizeof(a));
  std::memcpy(r.data() + kWordStateB, b.data(), sizeof(b));
  ReadWords(base, LastRenderStateBankBlock(), r.data() + kWordRenderStateBank, 256);
  ReadWords(base, fetch, r.data() + kWordFetchConstants, 192);
  r[kWordVertexBuffer] = kNoBuffer;
  r[kWordIndexBufferRecord] = kNoBuffer;

  // With a pass mask, primitive draws copy their vertex buffer and the remaining kinds their index
  // buffer too, while user draws only note where their vertices lie. Without one, only primitive
  // draws copy anything, through RecordDrawBuffers.
  if (pass_mask != 0) {
    if (kind == kDrawPrimitive) {
      r[kWordVertexBuffer] = std::uint32_t(RecordGuestBuffer(base, zero.buffer, kVertexSizeWord));
    } else if (kind == kDrawUser) {
      // The product is formed in 64 bits because 0x10000 times 0x10000 would wrap to 0 and pass.
      // Once it is within 4 MiB, the 32-bit product below is exact.
      if (a4 >= kGuestReadFloor && a2 != 0 && a3 != 0 && std::uint64_t{a2} * a3 <= 0x400000) {
        // The current count of draws is the index this record gets at the end of the function, as
        // the lock is held until then.
        recording.vertex_refs_2d.push_back({a4, a2 * a3, recording.draws.size()});
      }
    } else {
      r[kWordVertexBuffer] = std::uint32_t(RecordGuestBuffer(base, zero.buffer, kVertexSizeWord));
      r[kWordIndexBufferRecord] =
          std::uint32_t(RecordGuestBuffer(base, CurrentIndexBuffer(), kIndexSizeWord));
    }
  } else if (kind == kDrawPrimitive && zero.buffer != 0) {
    RecordDrawBuffers(base, zero.buffer, r);
  }
  recording.draws.push_back(std::move(owned));
}

void RecordItemBuffersIfActive(const std::uint8_t* base, const CapturedItem& item) {
  if (!recording.active.load(std::memory_order_acquire)) return;
  std::lock_guard lock(recording.mutex);
  // Joins the vertex address with the data's fingerprint, so an unchanged mesh is copied once, and
  // again when its contents or its address change.
  const std::uint64_t key = (std::uint64_t{item.vb_addr} * kFnvPrime) ^ item.fp;
  if (item.vb_bytes > kMaxItemVertexBytes || recording.total_bytes >= kMaxRecordedBytes) return;
  if (recording.mesh_buffer_keys.count(key) != 0) return;
  RecordedBuffer buffer;
  buffer.first_address = item.vb_addr;
  buffer.second_address = item.ib_addr;
  buffer.tag = item.fp;
  buffer.first.resize(item.vb_bytes);
  // Indices are 16-bit, so two bytes each.
  buffer.second.resize(2 * std::size_t{item.ib_count});
  // Data that cannot be read is not recorded (and tried again next time).
  if (!ReadGuestBytes(base, item.vb_addr, buffer.first.data(), buffer.first.size()) ||
      !ReadGuestBytes(base, item.ib_addr, buffer.second.data(), buffer.second.size())) {
    return;
  }
  // The key is entered only after both reads succeeded; entered earlier, it would block the later
  // attempts.
  recording.mesh_buffer_keys.insert(key);
  recording.total_bytes += buffer.first.size() + buffer.second.size();
  recording.buffers.push_back(std::move(buffer));
}

}  // namespace sorvane::native_scene
