/*
 * Answers the messages sent to the XGI application, whose arguments sit at fixed byte offsets in a
 * big-endian guest buffer. Two messages work on user contexts: one stores a value in the kernel
 * state and passes it to the presence store, the other copies a stored value into a guest record.
 * The other known messages log their arguments and change nothing. Setting the presence context
 * can also switch synthetic button taps on or off, and a process-wide flag keeps them from
 * starting again once gameplay was seen.
 */
#include "kernel/xam/apps/xgi_app.h"

#include <atomic>
#include <cstdint>
#include <optional>

#include "qel/core/byte_order.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "qel/kernel/guest_presence.h"
#include "qel/kernel/xam_input.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"

namespace qel::kernel::xam::apps {

namespace {

constexpr std::uint32_t kSetContext = 0x000B0006;
constexpr std::uint32_t kGetContext = 0x000B0041;
// The gamepad's A button.
constexpr std::uint16_t kButtonA = 0x1000;

// Set once, the first time the demo path sees gameplay; never cleared.
std::atomic<bool> gameplay_reached{false};

}  // namespace

XgiApp::XgiApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

XgiApp::~XgiApp() = default;

std::uint32_t XgiApp::DispatchMessageSync(std::uint32_t message, std::uint32_t buffer_ptr,
                                          std::uint32_t buffer_length) {
  // Guest address 0 means no buffer; the three readers below then give 0 instead of touching
  // memory.
  const std::uint8_t* buffer = buffer_ptr ? memory_->TranslateVirtual(buffer_ptr) : nullptr;
  auto u32 = [&](std::size_t offset) -> std::uint32_t {
    return buffer ? LoadBigEndian<std::uint32_t>(buffer + offset) : 0;
  };
  // Widened to 32 bits after the load, so a half word of 00 05 in guest memory comes back as 5.
  auto u16 = [&](std::size_t offset) -> std::uint32_t {
    return buffer ? LoadBigEndian<std::uint16_t>(buffer + offset) : 0;
  };
  auto u64 = [&](std::size_t offset) -> std::uint64_t {
    return buffer ? LoadBigEndian<std::uint64_t>(buffer + offset) : 0;
  };
  switch (message) {
    // The user index is at 0x00, the context id at 0x10 and the value at 0x14; the bytes between
    // 0x04 and 0x10 are not read.
    case kSetContext:
      return SetUserContext(u32(0x00), u32(0x10), u32(0x14));
    // Here the word at 0x10 is the guest address of a record, not the context id, which is the
    // record's first word.
    case kGetContext:
      return GetUserContext(u32(0x00), u32(0x10));
    // A case that logs and returns 0 lets the guest carry on as if the request had succeeded,
    // although nothing is stored and no result is written to its memory.
    case 0x000B0007:
      QEL_LOG_DEBUG(log::krnl(), "XGIUserSetPropertyEx({:08X}, {:08X}, {}, {:08X})", u32(0x00),
                    u32(0x10), u32(0x14), u32(0x18));
      return 0;
    case 0x000B0008:
      QEL_LOG_DEBUG(log::krnl(), "XGIUserWriteAchievements({:08X}, {:08X})", u32(0x00),
                    u32(0x04));
      return 0;
    case 0x000B0010:
      QEL_LOG_DEBUG(log::krnl(),
                    "XGISessionCreateImpl({:08X}, {:08X}, {}, {}, {:08X}, {:08X}, {:08X})",
                    u32(0x00), u32(0x04), u32(0x08), u32(0x0C), u32(0x10), u32(0x14), u32(0x18));
      return 0;
    // The 64-bit value at 0x08 takes up bytes 8 to 15, so a field behind it would start at 0x10,
    // as in message 0x000B001A.
    case 0x000B0011:
      QEL_LOG_DEBUG(log::krnl(), "XGISessionDelete({:08X}, {:08X}, {:016X})", u32(0x00),
                    u32(0x04), u64(0x08));
      return 0;
    case 0x000B0012:
      QEL_LOG_DEBUG(log::krnl(), "XGISessionJoinLocal({:08X}, {}, {}, {:08X}, {:08X})", u32(0x00),
                    u32(0x04), u32(0x08), u32(0x0C), u32(0x10));
      return 0;
    case 0x000B0014:
      QEL_LOG_DEBUG(log::krnl(), "XSessionStart({:08X}, {:08X}, {:016X})", u32(0x00), u32(0x04),
                    u64(0x08));
      return 0;
    case 0x000B0015:
      QEL_LOG_DEBUG(log::krnl(), "XSessionEnd({:08X}, {:08X}, {:016X})", u32(0x00), u32(0x04),
                    u64(0x08));
      return 0;
    // Two half words share the word at 0x0C: bytes 00 05 00 02 are logged as 5 and 2. Reading them
    // as one word would give 327682.
    case 0x000B0016:
      QEL_LOG_DEBUG(log::krnl(), "XSessionSearch({}, {}, {}, {}, {}, {:08X}, {:08X}, {}, {:08X})",
                    u32(0x00), u32(0x04), u32(0x08), u16(0x0C), u16(0x0E), u32(0x10), u32(0x14),
                    u32(0x18), u32(0x1C));
      return 0;
    case 0x000B0018:
      QEL_LOG_DEBUG(log::krnl(), "XSessionModify({:08X}, {:08X}, {:08X}, {:08X})", u32(0x00),
                    u32(0x04), u32(0x08), u16(0x0C));
      return 0;
    case 0x000B0019:
      QEL_LOG_DEBUG(log::krnl(), "XSessionGetInvitationData - unimplemented({}, {:08X})",
                    u32(0x00), u32(0x04));
      return 0;
    case 0x000B001A:
      QEL_LOG_DEBUG(log::krnl(),
                    "XSessionArbitrationRegister({:08X}, {:08X}, {:016X}, {:08X}, {:08X}, {:08X})",
                    u32(0x00), u32(0x04), u64(0x08), u32(0x10), u32(0x14), u32(0x18));
      return 0;
    case 0x000B001B:
      QEL_LOG_DEBUG(log::krnl(), "XSessionSearchByID({}, {:08X}, {:08X}, {:08X}, {:08X}, {}, {}, {})",
                    u32(0x00), u32(0x04), u32(0x08), u32(0x0C), u32(0x10), u32(0x14), u32(0x18),
                    u32(0x1C));
      return 0;
    case 0x000B001C:
      QEL_LOG_DEBUG(log::krnl(),
                    "XSessionSearchEx({}, {}, {}, {}, {}, {:08X}, {:08X}, {}, {:08X}, {})",
                    u32(0x00), u32(0x04), u32(0x08), u16(0x0C), u16(0x0E), u32(0x10), u32(0x14),
                    u32(0x18), u32(0x1C), u32(0x20));
      return 0;
    case 0x000B001D:
      QEL_LOG_DEBUG(log::krnl(), "XSessionGetDetails({:08X}, {}, {:08X}, {}, {}, {})", u32(0x00),
                    u32(0x04), u32(0x08), u32(0x0C), u32(0x10), u32(0x14));
      return 0;
    case 0x000B001E:
      QEL_LOG_DEBUG(log::krnl(), "XSessionMigrateHost({:08X}, {:08X}, {}, {}, {}, {})", u32(0x00),
                    u32(0x04), u32(0x08), u32(0x0C), u32(0x10), u32(0x14));
      return 0;
    case 0x000B001F:
      QEL_LOG_DEBUG(log::krnl(), "XSessionModifySkill({:08X}, {}, {:08X}, {}, {}, {})", u32(0x00),
                    u32(0x04), u32(0x08), u32(0x0C), u32(0x10), u32(0x14));
      return 0;
    case 0x000B0020:
      QEL_LOG_DEBUG(log::krnl(), "XUserResetStatsView({:08X}, {})", u32(0x00), u32(0x04));
      return 0;
    case 0x000B0021:
      QEL_LOG_DEBUG(log::krnl(), "XUserReadStats({}, {}, {:08X}, {}, {:08X}, {}, {:08X})",
                    u32(0x00), u32(0x04), u32(0x08), u32(0x0C), u32(0x10), u32(0x14), u32(0x18));
      return 0;
    // The 64-bit value follows the first word directly here, at 0x04 rather than 0x08, which puts
    // the next field at 4 + 8 = 0x0C.
    case 0x000B0025:
      QEL_LOG_DEBUG(log::krnl(), "XSessionWriteStats({:08X}, {:016X}, {:08X}, {:08X})", u32(0x00),
                    u64(0x04), u32(0x0C), u32(0x10));
      return 0;
    case 0x000B0026:
      QEL_LOG_DEBUG(log::krnl(), "XSessionFlushStats({:08X}, {:016X}, {:08X}, {:08X})", u32(0x00),
                    u64(0x04), u32(0x0C), u32(0x10));
      return 0;
    // Refused with the same code as an unknown message, but logged at debug level instead of as an
    // error.
    case 0x000B0036:
      QEL_LOG_DEBUG(log::krnl(), "XInvalidateGamerTileCache, unimplemented");
      return system::xam::kAppResultUnknownMessage;
    case 0x000B003D:
      QEL_LOG_DEBUG(log::krnl(), "XUserGetANID({:08X}, {:08X}, {:08X}, {:08X})", u32(0x00),
                    u32(0x04), u32(0x08), u32(0x0C));
      return 0;
    case 0x000B0060:
      QEL_LOG_DEBUG(log::krnl(),
                    "XSessionSearchByIds({:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {}, {}, {})",
                    u32(0x00), u32(0x04), u32(0x08), u32(0x0C), u32(0x10), u32(0x14), u32(0x18),
                    u32(0x1C));
      return 0;
    // The longest layout read here: its last word at 0x30 ends at byte 52. Half-word pairs at 0x0C
    // and 0x18 keep the words behind them on multiples of 4.
    case 0x000B0065:
      QEL_LOG_DEBUG(log::krnl(),
                    "XSessionSearchWeighted({:08X}, {:08X}, {:08X}, {}, {}, {:08X}, {:08X}, {}, "
                    "{}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X}, {:08X})",
                    u32(0x00), u32(0x04), u32(0x08), u16(0x0C), u16(0x0E), u32(0x10), u32(0x14),
                    u16(0x18), u16(0x1A), u32(0x1C), u32(0x20), u32(0x24), u32(0x28), u32(0x2C),
                    u32(0x30));
      return 0;
    case 0x000B0071:
      QEL_LOG_DEBUG(log::krnl(), "XGI 0x000B0071, unimplemented");
      return 0;
    // The layout of an unknown message is not known, so the log shows the raw buffer address and
    // length instead of decoded fields.
    default:
      QEL_LOG_ERROR(log::krnl(),
                    "Unimplemented XGI message app={:08X}, msg={:08X}, arg1={:08X}, arg2={:08X}",
                    app_id(), message, buffer_ptr, buffer_length);
      return system::xam::kAppResultUnknownMessage;
  }
}

// Stores the value, forwards it to the presence store and, with the demo path on, drives the
// automatic taps. It returns 0 whatever the value or user.
std::uint32_t XgiApp::SetUserContext(std::uint32_t user_index, std::uint32_t context_id,
                                     std::uint32_t value) {
  // Has to be read before the store below; afterwards it would equal the new value and a change
  // could no longer be told from a repeat.
  const std::optional<std::uint32_t> previous = kernel_state_->GetUserContext(user_index, context_id);
  kernel_state_->SetUserContext(user_index, context_id, value);
  // Called for any user and context, since the receiver does its own filtering, and regardless of
  // the demo path setting.
  guest_presence::NotifyContext(user_index, context_id, value);

  // The program's boot automation: tap A through the dialogs until the game
  // reports gameplay, then hand the pad back for good.
  if (cvar::Query<bool>("sorvane_demo_path") && user_index == 0 &&
      context_id == guest_presence::kPresenceContextId) {
    // Value 1 stops the taps and value 0 may start them; any other value leaves the synthetic
    // input as it is.
    if (value == 1) {
      ClearSyntheticInput();
      // The exchange returns the old flag, so the message appears once even if two threads report
      // gameplay together. The input is cleared on each report, not just the first.
      if (!gameplay_reached.exchange(true)) {
        QEL_LOG_INFO(log::krnl(),
                     "Sorvane demo path: gameplay reached; boot automation complete, synthetic "
                     "input disabled for the session");
      }
    } else if (value == 0 && !gameplay_reached.load()) {
      // Reached only while gameplay has not been seen. For the values 0, 1, 0 the first 0 starts
      // the taps, the 1 clears them, and the last 0 does nothing, so the player keeps the pad in
      // later menus.
      SetSyntheticAutoTap(kButtonA, true);
      QEL_LOG_INFO(log::krnl(), "Sorvane demo path: gameplay context 0; enabling dialog A auto-tap");
    }
  }

  // Repeats go to the debug level, which keeps a game that sets the same value again and again
  // from filling the info log. A first set has no previous value and counts as a change, even when
  // the value is 0.
  if (previous && *previous == value) {
    QEL_LOG_DEBUG(log::krnl(), "XGIUserSetContextEx(user={}, context={:#x}, value={:#x})",
                  user_index, context_id, value);
  } else {
    QEL_LOG_INFO(log::krnl(), "XGIUserSetContextEx(user={}, context={:#x}, value={:#x})",
                 user_index, context_id, value);
  }
  return 0;
}

// The record serves as input and output: its first word names the context, and the word at byte 4
// receives the value.
std::uint32_t XgiApp::GetUserContext(std::uint32_t user_index, std::uint32_t record_ptr) {
  std::uint8_t* record = record_ptr ? memory_->TranslateVirtual(record_ptr) : nullptr;
  // A missing record looks up context 0; the return value still tells whether that one is set, but
  // nothing is written.
  const std::uint32_t context_id = record ? LoadBigEndian<std::uint32_t>(record) : 0;
  const std::optional<std::uint32_t> value = kernel_state_->GetUserContext(user_index, context_id);
  if (value) {
    QEL_LOG_DEBUG(log::krnl(), "XGIUserGetContext({:08X}, {:08X}, {:08X}) -> {:#x}", user_index,
                  record_ptr, context_id, *value);
  } else {
    QEL_LOG_DEBUG(log::krnl(), "XGIUserGetContext({:08X}, {:08X}, {:08X}) -> unset", user_index,
                  record_ptr, context_id);
  }
  // An unset context writes 0, the same as a context set to 0; the guest can tell them apart by
  // the return value alone.
  if (record) StoreBigEndian<std::uint32_t>(record + 4, value.value_or(0));
  return value ? 0 : system::xam::kAppResultUnknownMessage;
}

}  // namespace qel::kernel::xam::apps
