#pragma once

// The input of sorvane_body_samples_fuzzer: a header naming the guest
// addresses of the body's sample capture, then the bytes of the capture
// fuzzer's arena (sorvane_capture_input.h: 16 pages at 0x40000000 with
// every fourth page never committed).
//
// Header (big-endian): instance array, instance count (1 byte), source-table
// array, palette (4 bytes each), the owner world's translation (three
// floats), then the owner entity (4 bytes; its world matrix at +352) of the
// whole passes.

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "qel/core/byte_order.h"
#include "sorvane_capture_input.h"

namespace sorvane::fuzz {

struct BodySamplesFuzzHeader {
  std::uint32_t instances = 0;
  std::uint8_t count = 0;
  std::uint32_t source_tables = 0;
  std::uint32_t palette = 0;
  float translation[3] = {};
  std::uint32_t owner = 0;
};
inline constexpr std::size_t kBodySamplesHeaderBytes = 4 + 1 + 4 + 4 + 3 * 4 + 4;

inline bool ParseBodySamplesFuzzInput(std::span<const std::uint8_t> input,
                                      BodySamplesFuzzHeader& header,
                                      std::span<const std::uint8_t>& arena) {
  if (input.size() < kBodySamplesHeaderBytes) return false;
  const std::uint8_t* p = input.data();
  header.instances = qel::LoadBigEndian<std::uint32_t>(p);
  header.count = p[4];
  header.source_tables = qel::LoadBigEndian<std::uint32_t>(p + 5);
  header.palette = qel::LoadBigEndian<std::uint32_t>(p + 9);
  for (int i = 0; i < 3; ++i) header.translation[i] = qel::LoadBigEndian<float>(p + 13 + 4 * i);
  header.owner = qel::LoadBigEndian<std::uint32_t>(p + 25);
  arena = input.subspan(kBodySamplesHeaderBytes);
  if (arena.size() > kArenaBytes) arena = arena.first(kArenaBytes);
  return true;
}

inline std::vector<std::uint8_t> EncodeBodySamplesFuzzInput(const BodySamplesFuzzHeader& header,
                                                             std::span<const std::uint8_t> arena) {
  std::vector<std::uint8_t> out(kBodySamplesHeaderBytes + arena.size());
  std::uint8_t* p = out.data();
  qel::StoreBigEndian<std::uint32_t>(p, header.instances);
  p[4] = header.count;
  qel::StoreBigEndian<std::uint32_t>(p + 5, header.source_tables);
  qel::StoreBigEndian<std::uint32_t>(p + 9, header.palette);
  for (int i = 0; i < 3; ++i) qel::StoreBigEndian<float>(p + 13 + 4 * i, header.translation[i]);
  qel::StoreBigEndian<std::uint32_t>(p + 25, header.owner);
  if (!arena.empty()) std::memcpy(p + kBodySamplesHeaderBytes, arena.data(), arena.size());
  return out;
}

}  // namespace sorvane::fuzz
