#pragma once

// The input form of the targets that read whole files from a path (content
// packages with their data fragments, disc images): the files described as
// runs of bytes over zeros, so that a package whose structures lie tens of
// kilobytes apart (or a disc image whose partition starts hundreds of
// megabytes in) stays a seed of a few kilobytes, and a mutation of a run's
// offset moves a structure elsewhere in the file.
//
// An input is a sequence of records, all numbers big-endian:
//
//   u8  file    the low four bits: 0 the main file, n the n-th extra file
//   u32 offset  where the bytes go in that file
//   u16 length  bytes that follow (fewer when the input ends first)
//   ... bytes
//
// A record of length 0 sets no bytes but makes the file at least `offset`
// bytes long. A file is as long as its furthest run or size record, capped by
// the target. Files that no record names do not exist.
//
// Header-only and free of the runtime, so that the seed writer (built in
// every configuration) encodes what the fuzz targets decode.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace qel::fuzz {

inline constexpr std::size_t kSparseRecordHeaderSize = 7;
inline constexpr std::size_t kSparseMaxFiles = 16;
inline constexpr std::size_t kSparseMaxRun = 0xFFFF;

struct SparseRun {
  std::uint64_t offset = 0;
  std::span<const std::uint8_t> bytes;
};

struct SparseFileImage {
  bool exists = false;
  std::uint64_t size = 0;
  std::vector<SparseRun> runs;  // in input order; later runs overwrite earlier ones
};

using SparseFiles = std::array<SparseFileImage, kSparseMaxFiles>;

// The files an input describes; runs and sizes past `max_size` are cut there.
// The runs point into the input.
inline SparseFiles DecodeSparseFiles(std::span<const std::uint8_t> input, std::uint64_t max_size) {
  SparseFiles files;
  std::size_t at = 0;
  while (input.size() - at >= kSparseRecordHeaderSize) {
    const std::size_t index = input[at] & 0x0F;
    const std::uint64_t offset = (std::uint64_t{input[at + 1]} << 24) |
                                 (std::uint64_t{input[at + 2]} << 16) |
                                 (std::uint64_t{input[at + 3]} << 8) | input[at + 4];
    std::size_t length = (std::size_t{input[at + 5]} << 8) | input[at + 6];
    at += kSparseRecordHeaderSize;
    length = std::min(length, input.size() - at);
    SparseFileImage& file = files[index];
    file.exists = true;
    if (offset < max_size) {
      const std::size_t kept =
          static_cast<std::size_t>(std::min<std::uint64_t>(length, max_size - offset));
      if (kept != 0) file.runs.push_back({offset, input.subspan(at, kept)});
      file.size = std::max(file.size, offset + kept);
    } else {
      file.size = max_size;
    }
    at += length;
  }
  return files;
}

// Reads `out.size()` bytes of a file at an offset (bytes past its end as 0).
using SparseReader = std::function<void(std::uint64_t offset, std::span<std::uint8_t> out)>;

// Appends the records of file `index` of `size` bytes: its nonzero bytes as
// runs (zero gaps shorter than a record header joined into them), and a size
// record when it ends in zeros.
inline void EncodeSparseFile(std::vector<std::uint8_t>& out, std::uint8_t index, std::uint64_t size,
                             const SparseReader& read) {
  auto record = [&](std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    out.push_back(index);
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(offset >> shift));
    }
    out.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  constexpr std::uint64_t kChunk = 0x10000;
  std::vector<std::uint8_t> chunk(kChunk);
  std::vector<std::uint8_t> run;
  std::uint64_t run_start = 0;
  std::uint64_t zeros = 0;  // zero bytes pending after the run
  std::uint64_t last_end = 0;
  bool written = false;
  auto flush = [&] {
    if (run.empty()) return;
    record(run_start, run);
    last_end = run_start + run.size();
    written = true;
    run.clear();
  };
  for (std::uint64_t base = 0; base < size; base += kChunk) {
    const std::size_t length = static_cast<std::size_t>(std::min(kChunk, size - base));
    read(base, std::span<std::uint8_t>(chunk.data(), length));
    if (std::all_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(length),
                    [](std::uint8_t b) { return b == 0; })) {
      zeros += length;
      continue;
    }
    for (std::size_t i = 0; i < length; ++i) {
      const std::uint8_t byte = chunk[i];
      if (byte == 0) {
        ++zeros;
        continue;
      }
      if (!run.empty() && zeros < kSparseRecordHeaderSize && run.size() + zeros < kSparseMaxRun) {
        run.insert(run.end(), static_cast<std::size_t>(zeros), 0);
      } else {
        flush();
        run_start = base + i;
      }
      zeros = 0;
      run.push_back(byte);
      if (run.size() == kSparseMaxRun) flush();
    }
  }
  flush();
  if (last_end < size || !written) {
    record(size, {});
  }
}

}  // namespace qel::fuzz
