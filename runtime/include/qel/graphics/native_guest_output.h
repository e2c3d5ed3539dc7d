#pragma once

// What the program's native rendering shares with the graphics backends
// through plain process-wide functions. For now: the folder of the native
// shader bytecode cache, which the application sets at start-up (the folder
// "nrhi_shaders" inside its cache folder) and the native device reads.
//
// Threads: set on the start-up thread before the GPU thread draws a frame,
// read afterwards; no lock.

namespace qel::graphics::nrhi {

// Copies the text; null is the empty text, which turns the cache off.
void SetShaderBytecodeCacheDirectory(const char* path);
// The stored text, never null (empty when unset).
const char* GetShaderBytecodeCacheDirectory();

}  // namespace qel::graphics::nrhi
