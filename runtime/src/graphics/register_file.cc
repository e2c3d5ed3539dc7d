#include "qel/graphics/register_file.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace qel::graphics {

namespace {

constexpr RegisterInfo::Type kDword = RegisterInfo::Type::kDword;
constexpr RegisterInfo::Type kFloat = RegisterInfo::Type::kFloat;

constexpr RegisterInfo kRecords[] = {
#define QEL_GPU_REGISTER(number, type, name) {type, #name},
#include "qel/graphics/register_table.inc"
#undef QEL_GPU_REGISTER
};

constexpr std::uint32_t kNumbers[] = {
#define QEL_GPU_REGISTER(number, type, name) number,
#include "qel/graphics/register_table.inc"
#undef QEL_GPU_REGISTER
};

static_assert(std::size(kRecords) == std::size(kNumbers));
static_assert(std::size(kRecords) < 0xFFFF);

constexpr std::uint16_t kNoRecord = 0xFFFF;

// Dense slot table: register number -> index into kRecords, built at compile
// time so the lookup is one load and one compare.
constexpr auto kSlots = [] {
  std::array<std::uint16_t, RegisterFile::kRegisterCount> slots{};
  slots.fill(kNoRecord);
  for (std::size_t i = 0; i < std::size(kNumbers); ++i) {
    // A number past the end or listed twice stops the build here.
    if (kNumbers[i] >= RegisterFile::kRegisterCount || slots[kNumbers[i]] != kNoRecord) {
      throw "bad register table";
    }
    slots[kNumbers[i]] = static_cast<std::uint16_t>(i);
  }
  return slots;
}();

}  // namespace

RegisterFile::RegisterFile() : values_{} {}

const RegisterInfo* RegisterFile::GetRegisterInfo(std::uint32_t index) {
  if (index >= kRegisterCount) {
    return nullptr;
  }
  std::uint16_t slot = kSlots[index];
  return slot == kNoRecord ? nullptr : &kRecords[slot];
}

}  // namespace qel::graphics
