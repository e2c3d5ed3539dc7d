/*
 * Answers the messages sent to the system application. DispatchMessageSync picks the handler by
 * message number and reads the arguments as big-endian words from the guest buffer. The content
 * enumeration is the one message with real work: it finds an enumerator by handle and lets it
 * write a batch into guest memory. Results go back through guest addresses found inside the
 * buffer, while the return value carries only the status.
 */
#include "kernel/xam/apps/xam_app.h"

#include <cstring>
#include <string>

#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xenumerator.h"

namespace qel::kernel::xam::apps {

namespace {

constexpr std::uint32_t kEnumerateAggregate = 0x0002000E;
// The text at the start of message 0x00020021's buffer.
constexpr std::size_t kMessageTextSize = 64;

}  // namespace

XamApp::XamApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

XamApp::~XamApp() = default;

std::uint32_t XamApp::DispatchMessageSync(std::uint32_t message, std::uint32_t buffer_ptr,
                                          std::uint32_t buffer_length) {
  const std::uint8_t* buffer = buffer_ptr ? memory_->TranslateVirtual(buffer_ptr) : nullptr;
  // Without a buffer an argument reads as 0, so the cases need no null check of their own for
  // words.
  auto word = [&](std::size_t offset) -> std::uint32_t {
    return buffer ? LoadBigEndian<std::uint32_t>(buffer + offset) : 0;
  };
  switch (message) {
    case kEnumerateAggregate:
      return EnumerateContentAggregate(buffer_ptr);
    case 0x00020021: {
      std::string text;
      if (buffer) {
        const char* chars = reinterpret_cast<const char*>(buffer);
        // The length stops at 64, so a text that fills the field without a terminator does not run
        // into the word at 0x40.
        text.assign(chars, strnlen(chars, kMessageTextSize));
      }
      // The word at 0x44 is itself a guest address, and the word it points to is set to 0. A
      // missing buffer reads as address 0 and skips the store.
      if (const std::uint32_t out = word(0x44)) {
        StoreBigEndian<std::uint32_t>(memory_->TranslateVirtual(out), 0);
      }
      QEL_LOG_DEBUG(log::krnl(), "XamApp(0x00020021)('{}', {:08X}, {:08X}, {:08X})", text,
                    word(0x40), word(0x44), word(0x48));
      return 0;
    }
    case 0x00021012:
      QEL_LOG_DEBUG(log::krnl(), "XamApp(0x00021012)");
      return 0;
    case 0x00022005:
      QEL_LOG_DEBUG(log::krnl(), "XamApp(0x00022005)({:08X}, {:08X})", word(0), word(4));
      return 0;
    default:
      QEL_LOG_ERROR(log::krnl(),
                    "Unimplemented XAM message app={:08X}, msg={:08X}, arg1={:08X}, arg2={:08X}",
                    app_id(), message, buffer_ptr, buffer_length);
      return system::xam::kAppResultUnknownMessage;
  }
}

// Pages the next items of the enumerator named by its extra record ('QEL\0'
// and its handle) into the guest's item buffer.
std::uint32_t XamApp::EnumerateContentAggregate(std::uint32_t buffer_ptr) {
  if (buffer_ptr == 0) return X_E_INVALIDARG;
  const std::uint8_t* buffer = memory_->TranslateVirtual(buffer_ptr);
  std::uint32_t words[8];
  for (std::size_t i = 0; i < 8; ++i) words[i] = LoadBigEndian<std::uint32_t>(buffer + 4 * i);
  QEL_LOG_DEBUG(log::krnl(),
                "XamAppEnumerateContentAggregate({}, {:08X}, {:08X}, {:08X}, {}, {:08X}, {:08X}, "
                "{:08X})",
                words[0], words[1], words[2], words[3], words[4], words[5], words[6], words[7]);
  // Word i lies at byte 4 * i, so the extra record's address is at byte 8, the item buffer's at
  // 12, its size at 16 and the count's address at 24.
  const std::uint32_t extra_address = words[2];
  const std::uint32_t items_address = words[3];
  const std::uint32_t items_size = words[4];
  const std::uint32_t count_address = words[6];

  system::object_ref<system::XEnumerator> enumerator;
  if (extra_address != 0) {
    const std::uint32_t handle =
        LoadBigEndian<std::uint32_t>(memory_->TranslateVirtual(extra_address) + 4);
    enumerator = kernel_state_->object_table()->LookupObject<system::XEnumerator>(handle);
  }
  // Catches a missing extra record, a handle that finds no enumerator and a missing item buffer
  // before guest memory is written.
  if (!enumerator || items_address == 0) return X_E_INVALIDARG;
  // A buffer declared smaller than one batch would be written past its end.
  const std::uint64_t batch_bytes = std::uint64_t{enumerator->batch_size()} *
                                    enumerator->item_size();
  // The product is 64 bits wide: 65536 items of 65536 bytes give 4294967296, where 32 bits would
  // wrap to 0 and pass. A size of 0 skips both this check and the clearing.
  if (items_size != 0 && items_size < batch_bytes) {
    QEL_LOG_ERROR(log::krnl(),
                  "XamAppEnumerateContentAggregate: a {}-byte item buffer cannot hold a batch of "
                  "{} bytes",
                  items_size, batch_bytes);
    return X_E_INVALIDARG;
  }
  std::uint8_t* items = memory_->TranslateVirtual(items_address);
  // Must come before WriteItems, so that bytes the batch leaves untouched read 0.
  if (items_size != 0) std::memset(items, 0, items_size);
  std::uint32_t written = 0;
  const std::uint32_t result = enumerator->WriteItems(items_address, items, &written);
  // An enumerator error and an empty batch get the same reply; the count word then keeps its old
  // value.
  if (result != qel::X_ERROR_SUCCESS || written == 0) return X_E_NO_MORE_ITEMS;
  if (count_address != 0) StoreBigEndian<std::uint32_t>(memory_->TranslateVirtual(count_address), 1);
  return 0;
}

}  // namespace qel::kernel::xam::apps
