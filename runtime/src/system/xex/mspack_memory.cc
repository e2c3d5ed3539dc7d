/*
 * Lets libmspack's decoder work on plain memory by supplying its I/O and allocation callbacks.
 * mspack_memory_sys_create builds the callback table, mspack_memory_open wraps a caller's buffer
 * in a record with a position, and reads and writes advance that position. The system and each
 * file are separate allocations, each released by its own function.
 */
#include "system/xex/mspack_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qel::runtime {

namespace {

// The largest length accepted still fits the record's signed 32-bit length field.
constexpr std::size_t kMaxBufferLength = 0x7FFFFFFE;

mspack_memory_file* AsMemoryFile(mspack_file* file) {
  return reinterpret_cast<mspack_memory_file*>(file);
}

// Bytes a read or write of `bytes` may move from the file's position.
int Available(const mspack_memory_file* file, int bytes) {
  if (bytes <= 0) {
    return 0;
  }
  // A request past the end is cut short: with length 10 and position 8, asking for 4 bytes gives
  // 2, and the next request gives 0.
  return std::min(file->length - file->position, bytes);
}

}  // namespace

mspack_memory_file* mspack_memory_open(mspack_system* /*system*/, void* buffer,
                                       std::size_t length) {
  if (length > kMaxBufferLength) {
    return nullptr;
  }
  auto* file = static_cast<mspack_memory_file*>(std::calloc(1, sizeof(mspack_memory_file)));
  if (file == nullptr) {
    return nullptr;
  }
  file->buffer = static_cast<std::uint8_t*>(buffer);
  file->length = static_cast<std::int32_t>(length);
  file->position = 0;
  return file;
}

void mspack_memory_close(mspack_memory_file* file) { std::free(file); }

int mspack_memory_read(mspack_file* file, void* destination, int bytes) {
  mspack_memory_file* memory = AsMemoryFile(file);
  if (bytes < 0) {
    return -1;
  }
  int count = Available(memory, bytes);
  if (count > 0) {
    std::memcpy(destination, memory->buffer + memory->position, static_cast<std::size_t>(count));
    memory->position += count;
  }
  return count;
}

int mspack_memory_write(mspack_file* file, void* source, int bytes) {
  mspack_memory_file* memory = AsMemoryFile(file);
  if (bytes < 0) {
    return -1;
  }
  int count = Available(memory, bytes);
  if (count > 0) {
    std::memcpy(memory->buffer + memory->position, source, static_cast<std::size_t>(count));
    memory->position += count;
  }
  return count;
}

void* mspack_memory_alloc(mspack_system* /*system*/, std::size_t bytes) {
  // calloc may return null for zero bytes, which the decoder would take for a failed allocation,
  // so at least one byte is requested.
  return std::calloc(1, bytes == 0 ? 1 : bytes);
}

void mspack_memory_free(void* pointer) { std::free(pointer); }

void mspack_memory_copy(void* source, void* destination, std::size_t bytes) {
  // The callback takes the source first, the reverse of memmove's order.
  std::memmove(destination, source, bytes);
}

mspack_system* mspack_memory_sys_create() {
  auto* system = static_cast<mspack_system*>(std::calloc(1, sizeof(mspack_system)));
  if (system == nullptr) {
    return nullptr;
  }
  system->read = mspack_memory_read;
  system->write = mspack_memory_write;
  system->alloc = mspack_memory_alloc;
  system->free = mspack_memory_free;
  system->copy = mspack_memory_copy;
  return system;
}

void mspack_memory_sys_destroy(mspack_system* system) { std::free(system); }

}  // namespace qel::runtime
