#pragma once

// The state of a draw recording: the scene's capture diagnostics arm it
// with a frame stride, advance its counters once a frame, append the
// recorded frames (camera and items as the frame assembly used them) and
// write out the lists that the capture fills at every recorded draw
// (draw_recording.h): the draw records, the guest buffers they and the
// captured items refer to, and the 2D draws' vertex references, which the
// frame assembly copies at the end of the frame. It lives here, below the
// scene, because the capture fills it.
//
// Threads: the capture fills the lists on the game's render thread; the
// scene advances the counters and hands the lists to its writer. Every
// member but `active` is guarded by `mutex`; `active` is an atomic so that
// a draw outside a recording costs no lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// One recorded draw: 1777 words in host order (guest values byte-swapped).
inline constexpr std::size_t kDrawRecordWords = 1777;
using DrawRecord = std::array<std::uint32_t, kDrawRecordWords>;
static_assert(sizeof(DrawRecord) == 7108);

// A copy of guest bytes: a draw's buffer (`second_address` 0, `second`
// empty) or an item's vertex and index data.
struct RecordedBuffer {
  std::uint32_t first_address = 0;
  std::uint32_t second_address = 0;
  std::uint64_t tag = 0;
  std::vector<std::uint8_t> first;
  std::vector<std::uint8_t> second;
};

// A 2D draw's vertex data, copied by the writer.
struct Recorded2dVertexRef {
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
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
      frame_buffers;  // (frame << 32 | address) -> index
  std::vector<Recorded2dVertexRef> vertex_refs_2d;  // copied and emptied at the frame's end
};

// The process's one recording; lives until exit.
RecordingState& GetRecordingState();

// Inactive, stride 1, counters 0, every list empty (tests).
void ResetRecordingStateForTesting();

}  // namespace sorvane::native_scene
