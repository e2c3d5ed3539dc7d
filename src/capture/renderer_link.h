#pragma once

// Flags that the native renderer, which sits above the capture, sets for
// the capture to read. The post-effect arming flag: the renderer's frame
// callback sets it while it needs the game's post-effect constants; while
// it is set, the draw completion captures them (post_effect_constants.h).
//
// Threads: the renderer writes on "GPU Commands", the capture reads on the
// game's render thread; a relaxed atomic, since a draw or two late is fine.

namespace sorvane::native_scene {

void SetPostEffectCaptureArmed(bool armed);
bool PostEffectCaptureArmed();

}  // namespace sorvane::native_scene
