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

  void AdvanceRead(std::size_t count);
  void AdvanceWrite(std::size_t count);

  // Up to min(count, capacity) bytes from the read offset; does not move it.
  ReadRange BeginRead(std::size_t count) const;
  // Consumes a range from BeginRead.
  void EndRead(const ReadRange& range);

  // Copy min(count, capacity) bytes, wrapping once, and advance the offset.
  std::size_t Read(std::uint8_t* dest, std::size_t count);
  std::size_t Write(const std::uint8_t* src, std::size_t count);

 private:
  std::uint8_t* buffer_;
  std::uint32_t capacity_;
  std::uint32_t read_offset_ = 0;
  std::uint32_t write_offset_ = 0;
};

}  // namespace qel::memory
