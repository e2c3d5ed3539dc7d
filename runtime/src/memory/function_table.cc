// Function tables of translated code in guest memory: one host function
// pointer per 4-byte guest code address, read by translated code for
// indirect calls.

#include <algorithm>
#include <cstring>

#include "qel/core/logging.h"
#include "qel/memory/xmemory.h"

namespace qel::memory {

namespace {

// Room after the code for thunks made at run time.
constexpr std::uint32_t kThunkReserve = 0x10000;

}  // namespace

bool Memory::InitializeFunctionTable(std::uint32_t code_base, std::uint32_t code_size,
                                     std::uint32_t image_base, std::uint32_t image_size) {
  // Two bytes of table for each byte of code and of the thunk reserve.
  const std::uint32_t table_base = image_base + image_size;
  const std::uint32_t table_size = code_size * 2 + kThunkReserve * 2;
  QEL_LOG_DEBUG(log::sys(),
                "Initializing function table at {:08X}, size {:08X} for code {:08X}-{:08X} "
                "(+{:08X} thunk reserve)",
                table_base, table_size, code_base, code_base + code_size, kThunkReserve);
  if (!heaps_.v80000000.AllocFixed(table_base, table_size, 0x10000, kAllocReserve | kAllocCommit,
                                   kProtectRead | kProtectWrite)) {
    QEL_LOG_ERROR(log::sys(), "Failed to allocate function table at {:08X}", table_base);
    return false;
  }
  std::memset(TranslateVirtual(table_base), 0, table_size);
  std::lock_guard lock(function_table_mutex_);
  function_tables_.push_back({table_base, code_base, code_size, kThunkReserve});
  return true;
}

bool Memory::SetFunction(std::uint32_t guest_address, GuestFunction* host_function) {
  FunctionTableEntry table{};
  {
    std::lock_guard lock(function_table_mutex_);
    auto it = std::find_if(function_tables_.begin(), function_tables_.end(),
                           [guest_address](const FunctionTableEntry& entry) {
                             return guest_address >= entry.code_base &&
                                    std::uint64_t{guest_address} <
                                        std::uint64_t{entry.code_base} + entry.code_size +
                                            entry.thunk_reserve;
                           });
    if (it == function_tables_.end()) return false;
    table = *it;
  }
  const std::uint32_t slot = table.table_base + (guest_address - table.code_base) * 2;
  if (slot == 0) return false;
  // Read by translated code as a host pointer: host byte order.
  std::memcpy(TranslateVirtual(slot), &host_function, sizeof(host_function));
  return true;
}

bool Memory::DestroyFunctionTable(std::uint32_t code_base) {
  FunctionTableEntry table{};
  {
    std::lock_guard lock(function_table_mutex_);
    auto it = std::find_if(
        function_tables_.begin(), function_tables_.end(),
        [code_base](const FunctionTableEntry& entry) { return entry.code_base == code_base; });
    if (it == function_tables_.end()) return false;
    table = *it;
    function_tables_.erase(it);
  }
  QEL_LOG_DEBUG(log::sys(), "Destroying function table at {:08X}, size {:08X} for code {:08X}-{:08X}",
                table.table_base, (table.code_size + table.thunk_reserve) * 2, table.code_base,
                table.code_base + table.code_size);
  heaps_.v80000000.Release(table.table_base);
  return true;
}

bool Memory::HasAnyFunctionTable() const {
  std::lock_guard lock(function_table_mutex_);
  return !function_tables_.empty();
}

}  // namespace qel::memory
