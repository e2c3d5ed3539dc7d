#pragma once

// Host file helpers of the content store and the profile's setting files:
// whether a name may become one component of a store path, whole-file reads,
// and writes that replace a file only once the new bytes are complete.
//
// Host errors never throw; each failure is logged once in the "sys"
// category with its path. Any thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel::system::xam::internal {

// A name that can only be one entry of its folder: not empty, not "." or
// "..", without '/', '\\', ':' or NUL. Guest and listed names enter store
// paths only when they pass.
bool IsPlainName(std::string_view name);

enum class FileRead { kRead, kMissing, kFailed };

// What a host path names; kError for host errors other than absence.
enum class PathState { kMissing, kFile, kFolder, kError };
PathState Probe(const std::filesystem::path& path);

// Store path components: 16 and 8 upper-case hexadecimal digits.
std::string XuidFolder(std::uint64_t xuid);
std::string IdFolder(std::uint32_t id);

// Reads the whole file into `bytes`; kMissing when it is not there, kFailed
// (logged) when it is but cannot be read whole. `bytes` is changed only on
// kRead.
FileRead ReadWholeFile(const std::filesystem::path& path, std::vector<std::uint8_t>& bytes);

// Writes the bytes to a temporary file beside `path`, creating the folders
// on the way, and renames it over `path`. False (logged) when any step
// fails; the old file then stays as it was.
bool ReplaceFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace qel::system::xam::internal
