#pragma once

// A byte ring over memory the caller owns (guest memory for the GPU command
// reader and the audio decoder).
//
// The ring keeps no fill level: reads and writes move their own offset by the
// amount asked for (at most the capacity) without looking at the other one;
// its users know how much data there is and may set the offsets themselves,
// for instance from guest read and write pointers. One thread at a time.

#include <cstddef>
#include <cstdint>

namespace qel::memory {

class RingBuffer {
 public:
  // The bytes of one read without copying: `second` is null when they do not
  // wrap.
  struct ReadRange {
    std::uint8_t* first = nullptr;
    std::uint8_t* second = nullptr;
    std::uint32_t first_length = 0;
    std::uint32_t second_length = 0;
  };

  // The capacity is kept in 32 bits.
  RingBuffer(std::uint8_t* buffer, std::size_t capacity);

  std::uint8_t* buffer() const { return buffer_; }
  std::uint32_t capacity() const { return capacity_; }
  std::uint32_t read_offset() const { return read_offset_; }
  void set_read_offset(std::uint32_t offset) { read_offset_ = capacity_ ? offset % capacity_ : 0; }
  std::uint32_t write_offset() const { return write_offset_; }
  void set_write_offset(std::uint32_t offset) {
    write_offset_ = capacity_ ? offset % capacity_ : 0;
  }

  // Inline: the GPU command reader moves past every packet word.
  void AdvanceRead(std::size_t count) { read_offset_ = Advance(read_offset_, count, capacity_); }
  void AdvanceWrite(std::size_t count) { write_offset_ = Advance(write_offset_, count, capacity_); }

  // Up to min(count, capacity) bytes from the read offset; does not move it.
  ReadRange BeginRead(std::size_t count) const {
    const auto k = static_cast<std::uint32_t>(count < capacity_ ? count : capacity_);
    if (k == 0) return {};
    if (std::uint64_t{read_offset_} + k < capacity_) return {buffer_ + read_offset_, nullptr, k, 0};
    const std::uint32_t head = capacity_ - read_offset_;
    // Data that ends exactly at the end of the ring still names the start
    // as its second piece (of length 0), so EndRead moves the offset to 0.
    return {buffer_ + read_offset_, buffer_, head, k - head};
  }
  // Consumes a range from BeginRead.
  void EndRead(const ReadRange& range) {
    read_offset_ = range.second ? range.second_length : read_offset_ + range.first_length;
  }

  // Copy min(count, capacity) bytes, wrapping once, and advance the offset.
  std::size_t Read(std::uint8_t* dest, std::size_t count);
  std::size_t Write(const std::uint8_t* src, std::size_t count);

 private:
  static std::uint32_t Advance(std::uint32_t offset, std::size_t count, std::uint32_t capacity) {
    std::uint64_t sum = std::uint64_t{offset} + (count < capacity ? count : capacity);
    if (sum >= capacity) sum -= capacity;
    return static_cast<std::uint32_t>(sum);
  }

  std::uint8_t* buffer_;
  std::uint32_t capacity_;
  std::uint32_t read_offset_ = 0;
  std::uint32_t write_offset_ = 0;
};

}  // namespace qel::memory
