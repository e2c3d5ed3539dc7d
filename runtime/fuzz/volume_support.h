#pragma once

// Shared pieces of the targets that mount a volume (content packages, disc
// images) from files on the host: writing the files a sparse input describes
// (sparse_input.h), and the walk that checks a mounted tree against the
// devices' guarantees.
//
// Called on libFuzzer's only thread.

#include <cstdint>
#include <filesystem>

#include "sparse_input.h"

namespace qel::filesystem {
class Device;
}  // namespace qel::filesystem

namespace qel::fuzz {

// Writes `file` to `path`, replacing what was there: its size first (the
// host leaves a hole), then its runs. Ends the run when the host refuses.
void WriteSparseFile(const std::filesystem::path& path, const SparseFileImage& file);

// The whole tree of a device that mounted: Dump, the volume queries, every
// entry resolved by its path, and every file read at its start, at its end
// and one past its end. The devices promise that the bytes a file's size
// covers can be read in full; anything less ends the run.
void CheckMountedVolume(filesystem::Device& device);

}  // namespace qel::fuzz
