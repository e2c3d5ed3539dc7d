#include "capture/guest/guest_string.h"

#include <cstring>

#include "capture/guest/guarded_guest_read.h"

namespace sorvane::native_scene {

void ReadGuestString(const std::uint8_t* base, std::uint32_t address, char* buffer,
                     std::size_t size) {
  if (size == 0) return;
  std::memset(buffer, 0, size);
  if (address < kGuestReadFloor) return;
  const std::size_t limit = size - 1;
  if (ReadGuestBytes(base, address, buffer, limit)) {
    const char* nul = static_cast<const char*>(std::memchr(buffer, 0, limit));
    const std::size_t length = nul ? static_cast<std::size_t>(nul - buffer) : limit;
    std::memset(buffer + length, 0, size - length);
    return;
  }
  // The faulting read may have left part of the text behind.
  std::memset(buffer, 0, size);
  for (std::size_t i = 0; i < limit; ++i) {
    char c = 0;
    // An address past 4 GiB (or a fault) ends the text.
    if (std::uint64_t{address} + i > 0xFFFFFFFFu ||
        !ReadGuestBytes(base, static_cast<std::uint32_t>(address + i), &c, 1) || c == 0) {
      return;
    }
    buffer[i] = c;
  }
}

}  // namespace sorvane::native_scene
