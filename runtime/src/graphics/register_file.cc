#include "qel/graphics/register_file.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>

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

// Files apart by 2^40 stores: no file reaches another's numbers.
std::uint64_t RegisterFile::NewDrawStateRevision() {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(std::uint64_t(1) << 40, std::memory_order_relaxed);
}

RegisterFile::RegisterFile() : values_{}, draw_state_revision_(NewDrawStateRevision()) {}

RegisterFile::RegisterFile(const RegisterFile& other)
    : draw_state_revision_(NewDrawStateRevision()) {
  std::copy(std::begin(other.values_), std::end(other.values_), values_);
}

RegisterFile& RegisterFile::operator=(const RegisterFile& other) {
  if (this != &other) {
    std::copy(std::begin(other.values_), std::end(other.values_), values_);
    MoveDrawStateRevision();
  }
  return *this;
}

const RegisterInfo* RegisterFile::GetRegisterInfo(std::uint32_t index) {
  if (index >= kRegisterCount) {
    return nullptr;
  }
  std::uint16_t slot = kSlots[index];
  return slot == kNoRecord ? nullptr : &kRecords[slot];
}

}  // namespace qel::graphics
