// Device ranges, the translated-code road (CheckLoad / CheckStore) and the
// fault road: decoding the faulting host move, emulating it through the
// device callbacks, and handing other guest-memory faults to guest memory.

#include "qel/memory/mmio_handler.h"

#include <cstring>

#include "qel/core/byte_order.h"
#include "qel/core/exception_handler.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/logging.h"
#include "qel/core/memory.h"

namespace qel::runtime {

// The one live handler, held without ownership: Install hands the owning pointer to its caller,
// and the destructor sets this back to null so that a later Install can succeed.
MMIOHandler* MMIOHandler::global_handler_ = nullptr;

std::unique_ptr<MMIOHandler> MMIOHandler::Install(
    std::uint8_t* virtual_membase, std::uint8_t* physical_membase, std::uint8_t* membase_end,
    HostToGuestVirtual host_to_guest_virtual, const void* host_to_guest_virtual_context,
    AccessViolationCallback access_violation_callback, void* access_violation_callback_context) {
  if (global_handler_) return nullptr;
  // The fault path takes the global critical region: create it now, so
  // that no fault handler is the first to allocate it.
  thread::global_critical_region::mutex();
  std::unique_ptr<MMIOHandler> handler(new MMIOHandler(
      virtual_membase, physical_membase, membase_end, host_to_guest_virtual,
      host_to_guest_virtual_context, access_violation_callback, access_violation_callback_context));
  // The raw pointer registered here is what ExceptionCallbackThunk casts back, so the handler must
  // stay alive until its destructor uninstalls the same pair.
  arch::ExceptionHandler::Install(ExceptionCallbackThunk, handler.get());
  global_handler_ = handler.get();
  return handler;
}

MMIOHandler::MMIOHandler(std::uint8_t* virtual_membase, std::uint8_t* physical_membase,
                         std::uint8_t* membase_end, HostToGuestVirtual host_to_guest_virtual,
                         const void* host_to_guest_virtual_context,
                         AccessViolationCallback access_violation_callback,
                         void* access_violation_callback_context)
    : virtual_membase_(virtual_membase),
      physical_membase_(physical_membase),
      memory_end_(membase_end),
      host_to_guest_virtual_(host_to_guest_virtual),
      host_to_guest_virtual_context_(host_to_guest_virtual_context),
      access_violation_callback_(access_violation_callback),
      access_violation_callback_context_(access_violation_callback_context) {}

MMIOHandler::~MMIOHandler() {
  // Uninstalled before anything else is torn down; the callback and data pointer must be the pair
  // that Install registered.
  arch::ExceptionHandler::Uninstall(ExceptionCallbackThunk, this);
  if (global_handler_ == this) {
    global_handler_ = nullptr;
  } else {
    QEL_LOG_ERROR(log::core(), "~MMIOHandler: global_handler_ does not match this instance");
  }
}

// Ranges are appended without an overlap check. An address with bits outside the mask can never
// match, since LookupRange compares it with the masked guest address.
bool MMIOHandler::RegisterRange(std::uint32_t virtual_address, std::uint32_t mask,
                                std::uint32_t size, void* context, MMIOReadCallback read_callback,
                                MMIOWriteCallback write_callback) {
  mapped_ranges_.push_back({virtual_address, mask, size, context, read_callback, write_callback});
  return true;
}

// Linear search in registration order, so the first match wins where ranges overlap. The mask
// alone decides, not the size: with address 0x7F000000 and mask 0xFFFF0000, 0x7F001234 matches and
// 0x7F011234 does not. The result points into mapped_ranges_, so do not keep it across a
// RegisterRange.
MMIORange* MMIOHandler::LookupRange(std::uint32_t virtual_address) {
  for (MMIORange& range : mapped_ranges_) {
    if ((virtual_address & range.mask) == range.address) return &range;
  }
  return nullptr;
}

// False means that no range claims the address, and *out_value is then left unwritten. The device
// value is passed on without a byte swap, unlike on the fault path.
bool MMIOHandler::CheckLoad(std::uint32_t virtual_address, std::uint32_t* out_value) {
  MMIORange* range = LookupRange(virtual_address);
  if (!range) return false;
  *out_value = range->read(nullptr, range->callback_context, virtual_address);
  return true;
}

bool MMIOHandler::CheckStore(std::uint32_t virtual_address, std::uint32_t value) {
  MMIORange* range = LookupRange(virtual_address);
  if (!range) return false;
  range->write(nullptr, range->callback_context, virtual_address, value);
  return true;
}

// Accepts MOV load (8B), MOV store (89), MOV of an immediate (C7) and MOVBE (0F 38 F0 to load, F1
// to store). On false, decoded_out may be partly filled and must not be used. For 8B 48 10 the
// ModRM byte 48 gives mod 1, reg 1 and rm 0: a load into register 1 from register 0 plus 16, three
// bytes long.
bool MMIOHandler::TryDecodeLoadStore(const std::uint8_t* p, DecodedLoadStore& decoded_out) {
  decoded_out = DecodedLoadStore{};
  std::size_t i = 0;
  // A REX prefix; its W bit is ignored (every access is 32 bits wide). No
  // other prefix is accepted, so 16-bit moves are refused.
  std::uint8_t rex = 0;
  if ((p[0] & 0xF0) == 0x40) rex = p[i++];
  // Each of these bits adds 8 to one register number. In 44 8B 48 10 the R bit is set, so
  // value_reg becomes 1 + 8 = 9.
  const bool rex_r = rex & 0x4;
  const bool rex_x = rex & 0x2;
  const bool rex_b = rex & 0x1;

  switch (p[i]) {
    case 0x8B:
      decoded_out.is_load = true;
      i += 1;
      break;
    case 0x89:
      i += 1;
      break;
    case 0xC7:
      decoded_out.is_constant = true;
      i += 1;
      break;
    case 0x0F:
      if (p[i + 1] != 0x38) return false;
      if (p[i + 2] == 0xF0) {
        decoded_out.is_load = true;
      } else if (p[i + 2] != 0xF1) {
        return false;
      }
      decoded_out.byte_swap = true;
      i += 3;
      break;
    default:
      return false;
  }

  const std::uint8_t modrm = p[i++];
  const std::uint8_t mod = modrm >> 6;
  const std::uint8_t reg = (modrm >> 3) & 7;
  const std::uint8_t rm = modrm & 7;
  decoded_out.value_reg = static_cast<std::uint8_t>(reg + (rex_r ? 8 : 0));
  decoded_out.mem_has_base = true;
  // This rm value announces a SIB byte, which has to be consumed before the displacement or the
  // later fields would be read one byte early.
  if (rm == 4 && mod != 3) {
    const std::uint8_t sib = p[i++];
    const std::uint8_t index = (sib >> 3) & 7;
    const std::uint8_t base = sib & 7;
    if (index != 4) {
      decoded_out.mem_has_index = true;
      decoded_out.mem_index_reg = static_cast<std::uint8_t>(index + (rex_x ? 8 : 0));
      decoded_out.mem_index_size = 8;
      decoded_out.mem_scale = 1;
    }
    if (base == 5) return false;
    decoded_out.mem_base_reg = static_cast<std::uint8_t>(base + (rex_b ? 8 : 0));
  } else if (rm == 5 && mod == 0) {
    return false;  // RIP-relative
  } else {
    decoded_out.mem_base_reg = static_cast<std::uint8_t>(rm + (rex_b ? 8 : 0));
  }

  if (mod == 1) {
    // Sign-extended from one byte: F0 becomes -16.
    decoded_out.mem_displacement = static_cast<std::int8_t>(p[i]);
    i += 1;
  } else if (mod == 2) {
    std::int32_t displacement;
    std::memcpy(&displacement, p + i, sizeof(displacement));
    decoded_out.mem_displacement = displacement;
    i += 4;
  }

  // The immediate follows the displacement, so i must already be past it. C7 40 04 01 00 00 00
  // stores the constant 1 at register 0 plus 4 and is seven bytes long.
  if (decoded_out.is_constant) {
    std::memcpy(&decoded_out.constant, p + i, sizeof(decoded_out.constant));
    i += 4;
  }
  decoded_out.length = i;
  return true;
}

bool MMIOHandler::ExceptionCallbackThunk(arch::Exception* ex, void* data) {
  return static_cast<MMIOHandler*>(data)->ExceptionCallback(ex);
}

// True lets the thread go on, false leaves the fault unhandled here. A device access is emulated
// and stepped over; for other faults the page's protection is queried and the access violation
// callback decides.
bool MMIOHandler::ExceptionCallback(arch::Exception* ex) {
  using Operation = arch::Exception::AccessViolationOperation;
  if (ex->code() != arch::Exception::Code::kAccessViolation) return false;
  Operation operation = ex->access_violation_operation();
  if (operation != Operation::kRead && operation != Operation::kWrite) return false;
  auto* fault_address = reinterpret_cast<std::uint8_t*>(ex->fault_address());
  if (fault_address < virtual_membase_ || fault_address > memory_end_) return false;

  if (fault_address < physical_membase_) {
    std::uint32_t guest_address = host_to_guest_virtual_(host_to_guest_virtual_context_,
                                                         fault_address);
    if (MMIORange* range = LookupRange(guest_address)) {
      const auto* rip = reinterpret_cast<const std::uint8_t*>(ex->pc());
      DecodedLoadStore decoded;
      // The guest address came from the fault itself, so the decoded base, index and displacement
      // are not needed below: just the direction, the value's source, the swap flag and the
      // length.
      if (!TryDecodeLoadStore(rip, decoded)) {
        QEL_LOG_ERROR(log::core(), "Unable to decode MMIO load or store instruction at {:p}",
                      static_cast<const void*>(rip));
        return false;
      }
      // Guest registers are big-endian: a plain host move sees them
      // byte-reversed, MOVBE as they are.
      if (decoded.is_load) {
        std::uint32_t value = range->read(nullptr, range->callback_context, guest_address);
        // A device value of 0x00000001 reaches the register as 0x01000000 after a plain MOV, and
        // unchanged after MOVBE.
        if (!decoded.byte_swap) value = ByteSwap(value);
        ex->ModifyIntRegister(decoded.value_reg) = value;
      } else {
        std::uint32_t value =
            decoded.is_constant
                ? decoded.constant
                : static_cast<std::uint32_t>(
                      ex->thread_context()->int_registers[decoded.value_reg & 15]);
        if (!decoded.byte_swap) value = ByteSwap(value);
        range->write(nullptr, range->callback_context, guest_address, value);
      }
      // The length counts from the REX byte, if there is one, so this is the next instruction.
      // Left at the old pc, the access would fault again.
      ex->set_resume_pc(ex->pc() + decoded.length);
      return true;
    }
  }

  // Not a device: a write watch, or a fault that belongs to someone else.
  auto lock = thread::global_critical_region::AcquireDirect();
  const bool is_write = operation == Operation::kWrite;
  std::size_t page = memory::page_size();
  void* page_address = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(fault_address) &
                                               ~(std::uintptr_t{page} - 1));
  std::size_t length = page;
  memory::PageAccess access = memory::PageAccess::kNoAccess;
  memory::QueryProtect(page_address, length, access);
  // No access denies reads and writes alike; read-only denies just writes, so a read fault on a
  // page that is now read-only is simply retried.
  const bool denied = access == memory::PageAccess::kNoAccess ||
                      (access == memory::PageAccess::kReadOnly && is_write);
  if (!denied) {
    // Another thread changed the protection in the meantime: retry.
    return true;
  }
  if (!access_violation_callback_) return false;
  // The held region moves into the callback, so no thread that takes the region can change the
  // watches between the query above and the callback's own work.
  return access_violation_callback_(std::move(lock), access_violation_callback_context_,
                                    fault_address, is_write);
}

}  // namespace qel::runtime
