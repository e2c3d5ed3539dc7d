#pragma once

// An in-memory I/O system for libmspack: the LZX decoder reads its input from
// one caller-owned buffer and writes its output into another, never touching
// files. Each call builds its own system and files; nothing is shared between
// threads.

#include <mspack.h>

#include <cstddef>
#include <cstdint>

namespace qel::runtime {

// A buffer presented to libmspack as an open file. The leading room for an
// mspack_system is unused and zero; libmspack only ever hands the record back
// to the functions below. Reads and writes stay inside [buffer, buffer + length).
struct mspack_memory_file {
  mspack_system system_room;
  std::uint8_t* buffer;
  std::int32_t length;
  std::int32_t position;
};

// Null when `length` is over 0x7FFFFFFE or the record cannot be allocated.
// The decoder only reads its input file, so an input buffer may be const
// data passed through `buffer`.
mspack_memory_file* mspack_memory_open(mspack_system* system, void* buffer, std::size_t length);
void mspack_memory_close(mspack_memory_file* file);  // frees the record, not the buffer

int mspack_memory_read(mspack_file* file, void* destination, int bytes);
int mspack_memory_write(mspack_file* file, void* source, int bytes);
void* mspack_memory_alloc(mspack_system* system, std::size_t bytes);  // zeroed
void mspack_memory_free(void* pointer);
void mspack_memory_copy(void* source, void* destination, std::size_t bytes);

// A system whose read, write, alloc, free and copy are the functions above;
// open, close, seek, tell and message stay null (the decoder gets open files
// and never seeks). Null when it cannot be allocated.
mspack_system* mspack_memory_sys_create();
void mspack_memory_sys_destroy(mspack_system* system);

}  // namespace qel::runtime
