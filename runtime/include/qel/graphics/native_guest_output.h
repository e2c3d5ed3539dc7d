#pragma once

// The registry through which the program's native rendering meets the
// graphics backends, as plain process-wide functions:
// - three callbacks that the program installs: a native renderer of the
//   guest output, a post-processor of the emulated output and a submission
//   callback (called by both backends);
// - whether the native renderer drew the latest frame (the active flag),
//   and the policy that decides, from it and three "GPU" settings, which
//   emulated GPU work the backends skip meanwhile;
// - the post-process request, the wide output aspect and the folder of the
//   native shader bytecode cache.
//
// Threads: the program registers its callbacks during start-up, before the
// "GPU Commands" thread runs a frame, and sets the wide aspect and the cache
// folder then too; the callbacks are read and invoked only on that thread.
// The active flag is written there and the post-process request by the
// program (menu blur on the UI thread, the post-processor on the GPU
// thread), and both are read on guest, UI and GPU threads: they are relaxed
// atomics, and a reader may see the previous frame's value. The settings may
// change at any time; each query reads them once.

#include <cstdint>

#include "qel/core/cvar.h"
#include "qel/graphics/native_rhi.h"

// Master switch: skip emulated draws and resolves while the native renderer
// replaces frames.
QEL_DECLARE_BOOL(native_render_suppress_emulated_draws);
// Which passes are skipped, by surface pitch (ShouldSuppressPassAtPitch).
QEL_DECLARE_INT32(native_render_suppress_mode);
// Also skip depth-only draws of the passes that the mode exempts.
QEL_DECLARE_BOOL(native_render_suppress_exempt_depth_only);

namespace qel::graphics {

// Returns whether it drew the frame; when it declines, the emulated output
// is used.
using NativeGuestOutputRenderer = bool (*)(const NativeGuestOutputRenderContext& context,
                                           void* user);
using NativeGuestOutputPostProcessor = void (*)(const NativeGuestOutputRenderContext& context,
                                                void* user);
// `submitted`: whether the backend ended the frame's submission successfully
// (false when the renderer declined, and in the shutdown call, whose context
// is all zero).
using NativeGuestOutputSubmissionCallback =
    void (*)(const NativeGuestOutputRenderContext& context, bool submitted);

// A null function unregisters.
void SetNativeGuestOutputRenderer(NativeGuestOutputRenderer renderer, void* user);
bool HasNativeGuestOutputRenderer();
// Calls the renderer with the context and its user pointer, or yields false
// when none is registered; stores the result as the active flag and returns
// it.
bool TryRenderNativeGuestOutput(const NativeGuestOutputRenderContext& context);
// What the renderer returned for the latest frame.
bool IsNativeGuestOutputActive();

// A null function unregisters.
void SetNativeGuestOutputPostProcessor(NativeGuestOutputPostProcessor post_processor,
                                       void* user);
bool HasNativeGuestOutputPostProcessor();
// Does nothing when none is registered.
void InvokeNativeGuestOutputPostProcessor(const NativeGuestOutputRenderContext& context);
// Asks the backend to run the post-processor after copying an emulated frame.
void RequestNativeGuestOutputPostProcess(bool requested);
bool IsNativeGuestOutputPostProcessRequested();

// A null function unregisters.
void SetNativeGuestOutputSubmissionCallback(NativeGuestOutputSubmissionCallback callback);
// Does nothing when none is registered.
void InvokeNativeGuestOutputSubmissionCallback(const NativeGuestOutputRenderContext& context,
                                               bool submitted);

// The wide output aspect (width over height) that the program may ask for
// while its renderer draws: stored when greater than 0, else 0 (NaN too),
// which turns widening off.
void SetNativeGuestOutputWideAspect(double aspect);
double GetNativeGuestOutputWideAspect();
// Widens the output to the aspect (an even width at most 16384) while a
// renderer is registered and drew the latest frame: sets the output and
// display width to it and the display height to the output height, and
// returns true. Returns false and changes nothing when the aspect is off,
// either output size is 0, the renderer is absent or declined, or the
// result would not be wider than the output.
bool ApplyNativeGuestOutputWideAspect(std::uint32_t& output_width, std::uint32_t output_height,
                                      std::uint32_t& display_width,
                                      std::uint32_t& display_height);

// Whether the backends skip emulated work this frame: the master setting is
// on and the native renderer drew the latest frame.
bool ShouldSuppressEmulatedDraws();
// Whether depth-only draws of exempt passes are skipped too (asked only
// after ShouldSuppressEmulatedDraws).
bool ShouldSuppressExemptDepthOnlyDraws();
// Whether a pass whose render target has this surface pitch is skipped under
// native_render_suppress_mode: 0 pitch >= 1280; 1 always; 3 pitch >= 1280 or
// pitch == 1152; 2 and any other value pitch > 512 except 1024 (the
// memory-composition passes whose outputs the native renderer samples).
bool ShouldSuppressPassAtPitch(std::uint32_t surface_pitch);

}  // namespace qel::graphics

namespace qel::graphics::nrhi {

// Copies the text; null is the empty text, which turns the cache off.
void SetShaderBytecodeCacheDirectory(const char* path);
// The stored text, never null (empty when unset).
const char* GetShaderBytecodeCacheDirectory();

}  // namespace qel::graphics::nrhi
