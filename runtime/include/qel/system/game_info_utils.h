#pragma once

// A reader of game-information blobs: a sequence of chunks, each a 4-byte
// tag, a big-endian u32 length and the chunk's data. COMM holds the title id,
// TITL is kept but not read, EXEC holds three fixed-width texts (virtual
// title id, module name, build description) and always spans 149 bytes,
// whatever its length field says. Any other tag makes the blob invalid, and
// so does a blob that lacks one of the three.
//
// A read-only view over the caller's bytes, like the XDBF readers: nothing is
// copied or owned, so the bytes must outlive the view; any number of threads
// may read it. Every chunk is checked to lie inside the given size; a blob
// whose chunks run past it is invalid (reported on the "core" log), and an
// invalid view gives title id 0 and empty texts.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qel::system::util {

class GameInfoWrapper {
 public:
  // `data` may be null.
  GameInfoWrapper(const std::uint8_t* data, std::size_t data_size);

  bool is_valid() const { return data_ != nullptr; }

 protected:
  // Widths of the EXEC texts; each is followed by a NUL in the chunk.
  static constexpr std::size_t kVirtualTitleIdLength = 32;
  static constexpr std::size_t kModuleNameLength = 42;
  static constexpr std::size_t kBuildDescriptionLength = 64;

  // Set for a valid blob only. The COMM data holds at least the title id;
  // each EXEC text pointer has its full width inside the data.
  const std::uint8_t* comm_data_ = nullptr;
  const std::uint8_t* titl_data_ = nullptr;
  const char* virtual_title_id_ = nullptr;
  const char* module_name_ = nullptr;
  const char* build_description_ = nullptr;

 private:
  void Invalidate();

  const std::uint8_t* data_ = nullptr;
  std::size_t data_size_ = 0;
};

// The accessors of a game-information blob.
class GameInfo : public GameInfoWrapper {
 public:
  using GameInfoWrapper::GameInfoWrapper;

  // The COMM chunk's title id.
  std::uint32_t title_id() const;
  // The EXEC chunk's texts, each up to its first NUL.
  std::string virtual_title_id() const;
  std::string module_name() const;
};

}  // namespace qel::system::util
