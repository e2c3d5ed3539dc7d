#include "qel/core/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace qel::memory {

namespace {

std::uint32_t Advance(std::uint32_t offset, std::size_t count, std::uint32_t capacity) {
  std::uint64_t sum = std::uint64_t{offset} + std::min<std::uint64_t>(count, capacity);
  if (sum >= capacity) sum -= capacity;
  return static_cast<std::uint32_t>(sum);
}

}  // namespace

RingBuffer::RingBuffer(std::uint8_t* buffer, std::size_t capacity)
    : buffer_(buffer), capacity_(static_cast<std::uint32_t>(capacity)) {}

void RingBuffer::AdvanceRead(std::size_t count) {
  read_offset_ = Advance(read_offset_, count, capacity_);
}

void RingBuffer::AdvanceWrite(std::size_t count) {
  write_offset_ = Advance(write_offset_, count, capacity_);
}

RingBuffer::ReadRange RingBuffer::BeginRead(std::size_t count) const {
  auto k = static_cast<std::uint32_t>(std::min<std::size_t>(count, capacity_));
  if (k == 0) return {};
  if (std::uint64_t{read_offset_} + k < capacity_) {
    return {buffer_ + read_offset_, nullptr, k, 0};
  }
  std::uint32_t head = capacity_ - read_offset_;
  // Data that ends exactly at the end of the ring still names the start as
  // its second piece (of length 0), so EndRead moves the offset to 0.
  return {buffer_ + read_offset_, buffer_, head, k - head};
}

void RingBuffer::EndRead(const ReadRange& range) {
  if (range.second) {
    read_offset_ = range.second_length;
  } else {
    read_offset_ += range.first_length;
  }
}

std::size_t RingBuffer::Read(std::uint8_t* dest, std::size_t count) {
  auto k = static_cast<std::uint32_t>(std::min<std::size_t>(count, capacity_));
  if (k == 0) return 0;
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
