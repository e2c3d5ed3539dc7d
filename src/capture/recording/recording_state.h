#pragma once

// The state of a draw recording: the scene's capture diagnostics arm it
// with a frame stride, advance its counters once a frame, append the
// recorded frames (camera and items as the frame assembly used them) and
// write out the lists that the capture fills at every recorded draw
// (draw_recording.h): the draw records, the guest buffers they and the
// captured items refer to, and the 2D draws' pending ranges, which the
// frame assembly copies at the end of the frame. It lives here, below the
// scene, because the capture fills it.
//
// Threads: the capture fills the lists on the game's render thread; the
// scene advances the counters and hands the lists to its writer. Every
// member but `active` is guarded by `mutex`; `active` is an atomic so that
// a draw outside a recording costs no lock.

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// One recorded draw, 7108 bytes. The draws file holds this very byte image,
// so offline tools read it by these offsets: every field in host (little-
// endian) order, guest words byte-swapped when the record is filled, and
// words whose guest source is at address 0 left zero. A new record is
// zero-filled (value-initialised) before its fields are set.
struct DrawRecord {
  std::uint32_t frame;                    // recorded-frame index
  std::uint32_t kind;                     // kDrawIndexed, kDrawPrimitive, kDrawUser
  std::uint32_t pass_target;              // or 0x80000000 | first paired-surface buffer
  std::uint32_t viewport_zero[3];         // slot 0's separate words
  std::uint32_t viewports[4][3];          // slots 0..3
  std::uint32_t device_head[12];          // render-device object + 1152
  std::uint32_t args[4];                  // r4..r7 (kind 2: its result for r7 when non-zero)
  std::uint32_t vertex_constants[1024];   // bank 0x4000
  std::uint32_t pixel_constants[256];     // bank 0x4400
  std::uint32_t pass_mask;                // bit n: pass counter n non-zero
  std::uint32_t render_target_1;          // slot 1
  std::uint32_t render_target_0;          // slot 0
  std::uint32_t state_block_a[6];
  std::uint32_t state_block_b[4];
  std::uint32_t render_state_block[256];  // the last uploaded render-state block
  std::uint32_t device_words[192];        // render-device object + 1152 again
  std::int32_t first_buffer;              // buffer index, -1 = none
  std::int32_t second_buffer;
};
static_assert(std::endian::native == std::endian::little, "the record is written as it lies");
static_assert(std::is_standard_layout_v<DrawRecord> && std::is_trivially_copyable_v<DrawRecord>);
static_assert(sizeof(DrawRecord) == 7108);
static_assert(offsetof(DrawRecord, frame) == 0);
static_assert(offsetof(DrawRecord, kind) == 4);
static_assert(offsetof(DrawRecord, pass_target) == 8);
static_assert(offsetof(DrawRecord, viewport_zero) == 12);
static_assert(offsetof(DrawRecord, viewports) == 24);
static_assert(offsetof(DrawRecord, device_head) == 72);
static_assert(offsetof(DrawRecord, args) == 120);
static_assert(offsetof(DrawRecord, vertex_constants) == 136);
static_assert(offsetof(DrawRecord, pixel_constants) == 4232);
static_assert(offsetof(DrawRecord, pass_mask) == 5256);
static_assert(offsetof(DrawRecord, render_target_1) == 5260);
static_assert(offsetof(DrawRecord, render_target_0) == 5264);
static_assert(offsetof(DrawRecord, state_block_a) == 5268);
static_assert(offsetof(DrawRecord, state_block_b) == 5292);
static_assert(offsetof(DrawRecord, render_state_block) == 5308);
static_assert(offsetof(DrawRecord, device_words) == 6332);
static_assert(offsetof(DrawRecord, first_buffer) == 7100);
static_assert(offsetof(DrawRecord, second_buffer) == 7104);

// A copy of guest bytes: a draw's buffer (`second_address` 0, `second`
// empty) or an item's vertex and index data.
struct RecordedBuffer {
  std::uint32_t first_address = 0;
  std::uint32_t second_address = 0;
  std::uint64_t tag = 0;
  std::vector<std::uint8_t> first;
  std::vector<std::uint8_t> second;
};

// A 2D draw's vertex range, copied by the frame assembly that ends the
// frame into the draw's record (its first buffer).
struct PendingRange {
  std::uint32_t address = 0;
  std::uint32_t size = 0;
  std::uint64_t draw_index = 0;  // into `draws`
};

// One recorded frame: the generation its frame scene carries when
// published, that scene's view-projection and eye, and copies of the
// frame's captured dynamic items and of all its items.
struct RecordedFrame {
  std::uint64_t generation = 0;
  float view_proj[16] = {};
  float cam[3] = {};
  std::vector<DrawItem> dynitems;
  std::vector<DrawItem> items;
};

// The recording stops copying beyond this many bytes in all.
inline constexpr std::uint64_t kMaxRecordedBytes = 0x20000000;

struct RecordingState {
  std::atomic<bool> active{false};

  std::mutex mutex;
  std::uint32_t stride = 1;          // frames: draws recorded when (counter + 1) % stride == 0
  std::uint64_t frame_counter = 0;   // frames since arming, raised once a frame while recording
  std::uint64_t recorded_frame = 0;  // recorded frames since arming; stamped into draws
  std::vector<std::unique_ptr<DrawRecord>> draws;
  std::vector<RecordedFrame> frames;
  std::vector<RecordedBuffer> buffers;
  std::uint64_t total_bytes = 0;                       // over every byte list
  std::unordered_set<std::uint64_t> mesh_buffer_keys;  // item buffers recorded
  std::unordered_map<std::uint64_t, std::uint32_t>
      surface_buffer_index;                 // (frame << 32 | address) -> index
  std::vector<PendingRange> pending_ranges;  // copied and emptied at the frame's end
};

// The process's one recording; lives until exit.
RecordingState& GetRecordingState();

}  // namespace sorvane::native_scene
