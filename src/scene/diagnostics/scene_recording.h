#pragma once

// Scene recordings: what the capture saw over a number of guest frames
// (draw records, guest buffers, per recorded frame the camera and the
// items), written as "<base>.draws.bin", "<base>.buffers.bin" and
// "<base>.scene.jsonl" for offline tools.
//
// Threads: the recording is guarded by its mutex (capture/recording/recording_state.h);
// the feeding functions run on the guest render thread, under the capture's
// frame event mutex at the frame end (lock order: that mutex, then the
// recording's).

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// Drops whatever was collected and starts a collection that records every
// `stride`-th frame (below 1 counts as 1), with its counters at 0.
void BeginRecording(std::int32_t stride);

// Stops collecting and writes "<dir>/<base>.draws.bin", ".buffers.bin" and
// ".scene.jsonl" (replacing existing files), then empties the collections;
// the counters and the stride stay. A file that cannot be written is
// logged as an error naming it; the summary line names the files written.
void WriteRecording(const std::filesystem::path& dir, const std::string& base);

// One item as a JSON object without spaces: keys in a fixed order, hex
// values as lower-case strings, floats as printf's %g.
void WriteDrawJson(std::ostream& out, const DrawItem& item);

// The frame assembly's two call points while a collection runs. At the
// start of the frame: copies the 2D draws' queued vertex ranges (each wholly
// committed and readable, within the byte limit) into buffers and points
// their draw records at them, then empties the queue. At the end of the
// frame: advances the frame counter and, on every stride-th frame, appends
// a recorded frame.
void CopyRecordingPendingRanges(const std::uint8_t* base);
void AdvanceRecordingFrame(std::uint64_t generation, const float (&view_proj)[16],
                           const float (&cam)[3], const std::vector<DrawItem>& dynitems,
                           const std::vector<DrawItem>& items);

}  // namespace sorvane::native_scene
