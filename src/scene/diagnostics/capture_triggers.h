#pragma once

// The capture triggers, once a guest frame at the end of the frame-end
// hook: the automatic mesh-count trigger, the capture hotkeys and pad
// chords, the A/B screenshot comparison, the post-effect sweep, the trigger
// file and the photo compose trace. An armed collection gathers the frames'
// capture events and ends in a snapshot: metadata, a dump of committed
// readable guest memory (scene/diagnostics/guest_memory_snapshot.h) and the scene
// recording of the same frames (scene/diagnostics/scene_recording.h), in the snapshot
// folder.
//
// Threads: the triggers run on the guest render thread, under the capture's
// frame event mutex at the frame end; their state is that thread's. The
// screenshot taker and the test seams are atomics.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "capture/hooks/native_render.h"

namespace sorvane::native_scene {

// Once per guest frame after the frame scene build, with the guest memory
// base, the frame-end hook's frame number (1 for the first frame) and the
// frame's capture events; a collected frame's events are moved out.
void OnCaptureFrameEnd(std::uint8_t* membase, std::uint64_t frame,
                       std::vector<native_render::FrameEvent>& events);

// Whether a snapshot has been written since the program started.
bool IsGuestSnapshotWritten();

// The snapshot folder setting ("native_render_snapshots" when empty); a
// relative folder lies under the working folder.
std::filesystem::path GetSnapshotDir();

// Ends a post-effect sweep: the four settings it changed get their saved
// values back and the sweep setting goes off.
void RestorePostSweep();

// Takes a screenshot of the program's window with `tag` ending its name.
// Set by the application at install (null: no screenshots).
using ScreenshotTaker = void (*)(const char* tag);
void SetScreenshotTaker(ScreenshotTaker taker);

// --- Tests.

// The host key test (default qel::ui::IsHostKeyDown).
void SetHostKeyReaderForTesting(bool (*is_down)(std::uint32_t virtual_key));
// The post sweep's test that the world scene's post-effect constants were
// captured (null: the capture's records).
void SetWorldSceneCapturedForTesting(bool (*captured)());

}  // namespace sorvane::native_scene
