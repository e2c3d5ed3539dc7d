// Game-information blobs.

#include "qel/system/game_info_utils.h"

#include <cstring>

#include "qel/core/byte_order.h"
#include "qel/core/logging.h"

namespace qel::system::util {

namespace {

constexpr std::size_t kChunkHeaderSize = 8;
// EXEC ignores its length field: its texts sit at fixed places from the chunk
// start, each followed by a NUL, and the next chunk starts right after.
constexpr std::size_t kExecChunkSize = 149;
// Counted from the chunk start, header included. The gaps leave 33 bytes for the first text (41 -
// 8), 43 for the second (84 - 41) and 65 for the last (149 - 84), NUL included.
constexpr std::size_t kExecVirtualTitleIdOffset = 8;
constexpr std::size_t kExecModuleNameOffset = 41;
constexpr std::size_t kExecBuildDescriptionOffset = 84;

// The first letter lands in the top byte, to match a big-endian load: "EXEC" gives 0x45584543. The
// array of 5 is four letters and the literal's NUL.
constexpr std::uint32_t Tag(const char (&text)[5]) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[3]));
}

// The text up to its first NUL, never beyond the field's width.
std::string FieldText(const char* field, std::size_t width) {
  // Null is what Invalidate leaves behind, and reads as an empty text.
  if (!field) return {};
  return std::string(field, strnlen(field, width));
}

}  // namespace

// Walks the chunks in order and keeps pointers into the caller's bytes, which must therefore
// outlive this object. Any malformed chunk drops everything found so far; a repeated chunk
// replaces the earlier one.
GameInfoWrapper::GameInfoWrapper(const std::uint8_t* data, std::size_t data_size)
    : data_(data), data_size_(data_size) {
  if (!data_) {
    Invalidate();
    return;
  }
  std::size_t position = 0;
  while (position < data_size_) {
    std::size_t left = data_size_ - position;
    if (left < kChunkHeaderSize) {
      QEL_LOG_ERROR(log::core(), "Game info: truncated chunk header at offset {}", position);
      Invalidate();
      return;
    }
    const std::uint8_t* chunk = data_ + position;
    std::uint32_t tag = LoadBigEndian<std::uint32_t>(chunk);
    // For COMM and TITL the length counts the payload without the 8-byte header.
    std::uint64_t length = LoadBigEndian<std::uint32_t>(chunk + 4);
    if (tag == Tag("EXEC")) {
      if (left < kExecChunkSize) {
        QEL_LOG_ERROR(log::core(), "Game info: EXEC chunk at offset {} is cut short ({} bytes)",
                      position, left);
        Invalidate();
        return;
      }
      virtual_title_id_ = reinterpret_cast<const char*>(chunk + kExecVirtualTitleIdOffset);
      module_name_ = reinterpret_cast<const char*>(chunk + kExecModuleNameOffset);
      build_description_ = reinterpret_cast<const char*>(chunk + kExecBuildDescriptionOffset);
      position += kExecChunkSize;
      continue;
    }
    if (tag != Tag("COMM") && tag != Tag("TITL")) {
      QEL_LOG_ERROR(log::core(), "Game info: unknown chunk {:08X} at offset {}", tag, position);
      Invalidate();
      return;
    }
    // Subtracting from what is left cannot wrap, as left is at least 8 here. With 20 bytes left, a
    // length of 12 fits and 13 is refused.
    if (length > left - kChunkHeaderSize) {
      QEL_LOG_ERROR(log::core(), "Game info: chunk {:08X} at offset {} ({} bytes) runs past the "
                    "data ({} bytes)", tag, position, length, data_size_);
      Invalidate();
      return;
    }
    if (tag == Tag("COMM")) {
      // title_id() later reads four bytes with no check of its own, so they are assured here.
      if (length < sizeof(std::uint32_t)) {
        QEL_LOG_ERROR(log::core(), "Game info: COMM chunk of {} bytes holds no title id", length);
        Invalidate();
        return;
      }
      comm_data_ = chunk + kChunkHeaderSize;
    } else {
      titl_data_ = chunk + kChunkHeaderSize;
    }
    position += kChunkHeaderSize + static_cast<std::size_t>(length);
  }
  // All three chunk kinds must have been seen. Empty input never enters the loop and ends up
  // invalid here.
  if (!comm_data_ || !titl_data_ || !virtual_title_id_) Invalidate();
}

void GameInfoWrapper::Invalidate() {
  data_ = nullptr;
  data_size_ = 0;
  comm_data_ = nullptr;
  titl_data_ = nullptr;
  virtual_title_id_ = nullptr;
  module_name_ = nullptr;
  build_description_ = nullptr;
}

std::uint32_t GameInfo::title_id() const {
  // Title id 0 stands for a blob that was refused.
  return comm_data_ ? LoadBigEndian<std::uint32_t>(comm_data_) : 0;
}

std::string GameInfo::virtual_title_id() const {
  return FieldText(virtual_title_id_, kVirtualTitleIdLength);
}

std::string GameInfo::module_name() const { return FieldText(module_name_, kModuleNameLength); }

}  // namespace qel::system::util
