#pragma once

// The profile setting records of the one local user (user_profile.h): the
// value kinds the game reads and writes by 32-bit setting id, how each fills
// the console's 16-byte value record, and what the title-specific ones keep
// in their host files.
//
// A setting id holds the data type in bits 28-31, the largest value size in
// bits 16-27 and the index in bits 0-15; ids with bits 8-13 all set are
// title-specific, the only ones persisted. Plain values; the profile owns its
// records and takes no lock.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "qel/core/byte_stream.h"
#include "qel/core/endian_store.h"

namespace qel::system::xam {

constexpr bool IsTitleSpecificSetting(std::uint32_t setting_id) {
  return (setting_id & 0x3F00) == 0x3F00;
}

// The console's value record of one setting in guest memory (16 bytes,
// big-endian); the caller zeroes it before a record appends its value.
struct X_USER_PROFILE_SETTING_DATA {
  std::uint8_t type;
  std::uint8_t reserved[7];
  // A 32-bit integer, a float's bits, or the length in bytes of a text or
  // byte value.
  endian_store<std::uint32_t> value;
  // For text and bytes: the guest address of the value.
  endian_store<std::uint32_t> pointer;
};
static_assert(sizeof(X_USER_PROFILE_SETTING_DATA) == 16);

// The guest's result buffer as a stream, with the guest address of its first
// byte, so that appended values can be pointed at.
class SettingByteStream : public stream::ByteStream {
 public:
  SettingByteStream(std::uint32_t guest_base, std::uint8_t* data, std::size_t data_length,
                    std::size_t offset = 0)
      : ByteStream(data, data_length, offset), guest_base_(guest_base) {}
  std::uint32_t guest_base() const { return guest_base_; }

 private:
  std::uint32_t guest_base_;
};

class Setting {
 public:
  enum class Type : std::uint32_t {
    kBinaryAlias = 0,  // the write export stores it as kBinary
    kInt32 = 1,
    kUnicode = 4,
    kFloat = 5,
    kBinary = 6,
    kNone = 0xFF,  // carries no value
  };

  virtual ~Setting() = default;

  // Writes the type byte and the value into `data`, appending a text or byte
  // value to `stream`.
  virtual void Append(X_USER_PROFILE_SETTING_DATA* data, SettingByteStream* stream);
  // The bytes the setting's host file holds.
  virtual std::vector<std::uint8_t> Serialize() const { return {}; }
  // Takes the bytes of the host file; other kinds than bytes ignore them.
  virtual void Deserialize(std::vector<std::uint8_t> /*bytes*/) {}

  std::uint32_t setting_id;
  Type type;
  std::uint64_t size;
  bool is_set;
  // The title whose host file was last loaded into the record; 0 for none.
  std::uint32_t loaded_title_id = 0;

 protected:
  Setting(std::uint32_t id, Type kind, std::uint64_t value_size, bool set)
      : setting_id(id), type(kind), size(value_size), is_set(set) {}
};

class Int32Setting final : public Setting {
 public:
  Int32Setting(std::uint32_t id, std::int32_t initial)
      : Setting(id, Type::kInt32, 4, true), value(initial) {}
  void Append(X_USER_PROFILE_SETTING_DATA* data, SettingByteStream* stream) override;

  std::int32_t value;
};

class FloatSetting final : public Setting {
 public:
  FloatSetting(std::uint32_t id, float initial)
      : Setting(id, Type::kFloat, 4, true), value(initial) {}
  void Append(X_USER_PROFILE_SETTING_DATA* data, SettingByteStream* stream) override;

  float value;
};

class UnicodeSetting final : public Setting {
 public:
  UnicodeSetting(std::uint32_t id, std::u16string initial)
      : Setting(id, Type::kUnicode, 8, true), value(std::move(initial)) {}
  void Append(X_USER_PROFILE_SETTING_DATA* data, SettingByteStream* stream) override;

  std::u16string value;  // without terminator
};

class BinarySetting final : public Setting {
 public:
  // A default: no bytes, not set.
  explicit BinarySetting(std::uint32_t id) : Setting(id, Type::kBinary, 8, false) {}
  BinarySetting(std::uint32_t id, std::vector<std::uint8_t> bytes)
      : Setting(id, Type::kBinary, 8, true), value(std::move(bytes)) {}
  void Append(X_USER_PROFILE_SETTING_DATA* data, SettingByteStream* stream) override;
  std::vector<std::uint8_t> Serialize() const override { return value; }
  void Deserialize(std::vector<std::uint8_t> bytes) override;

  std::vector<std::uint8_t> value;
};

}  // namespace qel::system::xam
