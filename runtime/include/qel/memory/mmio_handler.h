#pragma once

// Memory-mapped I/O: the console's devices (the GPU register file, the XMA
// decoder's context registers) are reached by 32-bit loads and stores to
// guest addresses in the window 0x7F000000-0x7FFFFFFF. The handler keeps the
// registered device ranges and turns such accesses into calls of the owning
// device's callbacks. Accesses arrive on two roads:
// - translated code calls CheckLoad / CheckStore on the process-wide handler
//   for loads and stores that may hit the window;
// - other host code touching the window through guest memory faults (guest
//   memory commits the window without access); the handler, installed as a
//   host fault handler, decodes the faulting x86-64 instruction, calls the
//   callback and resumes after the instruction.
// Callbacks always see and return values in host byte order, on both roads.
//
// The same fault handler forwards access faults elsewhere in guest memory to
// guest memory's access-violation callback (the write watches).
//
// Ownership: guest memory creates the one handler in Memory::Initialize and
// destroys it with itself. Ranges are added during start-up and never
// removed.
//
// Threads: CheckLoad, CheckStore, LookupRange and the emulation path take no
// lock; every range must be registered before guest code or devices run.
// Callbacks run on the accessing thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qel::arch {
class Exception;
}

namespace qel::runtime {

// (always null, callback context, guest address) -> value.
using MMIOReadCallback = std::uint32_t (*)(void* ppc_context, void* callback_context,
                                           std::uint32_t address);
// (always null, callback context, guest address, value).
using MMIOWriteCallback = void (*)(void* ppc_context, void* callback_context,
                                   std::uint32_t address, std::uint32_t value);
// (context, host address) -> guest virtual address.
using HostToGuestVirtual = std::uint32_t (*)(const void* context, const void* host_address);
// (the held global critical region, handed over; context, faulting host
// address, whether it was a write) -> true to retry the faulting access.
using AccessViolationCallback = bool (*)(
    std::unique_lock<std::recursive_mutex> global_lock_locked_once, void* context,
    void* host_address, bool is_write);

// An address A belongs to the range when (A & mask) == address.
struct MMIORange {
  std::uint32_t address;
  std::uint32_t mask;
  std::uint32_t size;  // kept; the look-ups do not use it
  void* callback_context;
  MMIOReadCallback read;
  MMIOWriteCallback write;
};

class MMIOHandler {
 public:
  // One decoded host load or store (every field zero before decoding). The
  // memory operand's parts are recorded but not used: the fault address
  // comes from the exception.
  struct DecodedLoadStore {
    std::size_t length;
    bool is_load;
    bool byte_swap;  // the instruction itself swaps bytes (MOVBE)
    std::uint8_t value_reg;
    bool mem_has_base;
    std::uint8_t mem_base_reg;
    bool mem_has_index;
    std::uint8_t mem_index_reg;
    std::uint8_t mem_index_size;
    std::uint8_t mem_scale;
    std::int64_t mem_displacement;
    bool is_constant;
    std::uint32_t constant;
  };

  virtual ~MMIOHandler();

  // Creates the process-wide handler covering host addresses
  // [virtual_membase, membase_end] and hooks the host fault handler. Null
  // when one is already installed (that one stays).
  static std::unique_ptr<MMIOHandler> Install(std::uint8_t* virtual_membase,
                                              std::uint8_t* physical_membase,
                                              std::uint8_t* membase_end,
                                              HostToGuestVirtual host_to_guest_virtual,
                                              const void* host_to_guest_virtual_context,
                                              AccessViolationCallback access_violation_callback,
                                              void* access_violation_callback_context);
  static MMIOHandler* global_handler() { return global_handler_; }

  // Appends a range; no overlap check (the first registered wins). True.
  bool RegisterRange(std::uint32_t virtual_address, std::uint32_t mask, std::uint32_t size,
                     void* context, MMIOReadCallback read_callback,
                     MMIOWriteCallback write_callback);
  // The first range, in registration order, that holds the address.
  MMIORange* LookupRange(std::uint32_t virtual_address);

  // For translated code: false (and nothing touched) when no range holds
  // the address.
  bool CheckLoad(std::uint32_t virtual_address, std::uint32_t* out_value);
  bool CheckStore(std::uint32_t virtual_address, std::uint32_t value);

  // Decodes the 32-bit moves the handler emulates: MOV loads (8B), stores
  // (89) and immediate stores (C7), MOVBE loads and stores (0F 38 F0/F1), with
  // an optional REX prefix (its W bit ignored). RIP-relative operands, a SIB
  // base of 5 and every other form are refused.
  static bool TryDecodeLoadStore(const std::uint8_t* p, DecodedLoadStore& decoded_out);

 protected:
  MMIOHandler(std::uint8_t* virtual_membase, std::uint8_t* physical_membase,
              std::uint8_t* membase_end, HostToGuestVirtual host_to_guest_virtual,
              const void* host_to_guest_virtual_context,
              AccessViolationCallback access_violation_callback,
              void* access_violation_callback_context);

  static bool ExceptionCallbackThunk(arch::Exception* ex, void* data);
  bool ExceptionCallback(arch::Exception* ex);

  std::uint8_t* virtual_membase_;
  std::uint8_t* physical_membase_;
  std::uint8_t* memory_end_;  // the last covered host byte
  std::vector<MMIORange> mapped_ranges_;
  HostToGuestVirtual host_to_guest_virtual_;
  const void* host_to_guest_virtual_context_;
  AccessViolationCallback access_violation_callback_;
  void* access_violation_callback_context_;

  static MMIOHandler* global_handler_;
};

}  // namespace qel::runtime
