/*
 * Copies bytes in and out of a circular buffer supplied by the caller, with separate read and
 * write offsets. Neither Read nor Write looks at the other's offset, so the caller has to know how
 * much is unread.
 */
#include "qel/core/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace qel::memory {

RingBuffer::RingBuffer(std::uint8_t* buffer, std::size_t capacity)
    : buffer_(buffer), capacity_(static_cast<std::uint32_t>(capacity)) {}

std::size_t RingBuffer::Read(std::uint8_t* dest, std::size_t count) {
  auto k = static_cast<std::uint32_t>(std::min<std::size_t>(count, capacity_));
  if (k == 0) return 0;
  // Strictly less: a copy ending exactly at the end takes the path below, which puts the offset
  // back to 0 and keeps it under capacity_.
  if (std::uint64_t{read_offset_} + k < capacity_) {
    std::memcpy(dest, buffer_ + read_offset_, k);
    read_offset_ += k;
    return k;
  }
  std::uint32_t head = capacity_ - read_offset_;
  std::memcpy(dest, buffer_ + read_offset_, head);
  std::memcpy(dest + head, buffer_, k - head);
  read_offset_ = k - head;
  return k;
}

std::size_t RingBuffer::Write(const std::uint8_t* src, std::size_t count) {
  auto k = static_cast<std::uint32_t>(std::min<std::size_t>(count, capacity_));
  if (k == 0) return 0;
  if (std::uint64_t{write_offset_} + k < capacity_) {
    std::memcpy(buffer_ + write_offset_, src, k);
    write_offset_ += k;
    return k;
  }
  std::uint32_t head = capacity_ - write_offset_;
  std::memcpy(buffer_ + write_offset_, src, head);
  std::memcpy(buffer_, src + head, k - head);
  write_offset_ = k - head;
  return k;
}

}  // namespace qel::memory
