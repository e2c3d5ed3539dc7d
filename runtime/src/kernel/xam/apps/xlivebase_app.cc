/*
 * Answers the XLiveBase messages with fixed replies, so a title gets an immediate answer and no
 * network work is done. DispatchMessageSync picks the reply by message number alone; the buffer
 * address is used only to store a result or for the log. Nothing is remembered between calls, so
 * messages may arrive in any order.
 */
#include "kernel/xam/apps/xlivebase_app.h"

#include "qel/core/byte_order.h"
#include "qel/core/logging.h"
#include "qel/memory/xmemory.h"

namespace qel::kernel::xam::apps {

namespace {

// Returned for the service info query, so the caller sees a failure code distinct from the
// unknown-message reply.
constexpr std::uint32_t kServiceUnavailable = 0x80151802;

}  // namespace

XLiveBaseApp::XLiveBaseApp(system::KernelState* kernel_state) : App(kernel_state, kAppId) {}

XLiveBaseApp::~XLiveBaseApp() = default;

std::uint32_t XLiveBaseApp::DispatchMessageSync(std::uint32_t message, std::uint32_t buffer_ptr,
                                                std::uint32_t buffer_length) {
  // The two queries answer 1 in the buffer's first word.
  auto store_one = [&] {
    // A null buffer skips the store, yet both callers still return 0. The word is written
    // big-endian because the guest reads it in that order.
    if (buffer_ptr != 0) StoreBigEndian<std::uint32_t>(memory_->TranslateVirtual(buffer_ptr), 1);
  };
  switch (message) {
    case 0x00058004:
      QEL_LOG_DEBUG(log::krnl(), "XLiveBaseGetLogonId({:08X})", buffer_ptr);
      store_one();
      return 0;
    case 0x00058006:
      QEL_LOG_DEBUG(log::krnl(), "XLiveBaseGetNatType({:08X})", buffer_ptr);
      store_one();
      return 0;
    case 0x00058007:
      QEL_LOG_DEBUG(log::krnl(), "CXLiveLogon::GetServiceInfo({:08X}, {:08X})", buffer_ptr,
                    buffer_length);
      return kServiceUnavailable;
    case 0x00058020:
      QEL_LOG_DEBUG(log::krnl(), "CXLiveFriends::Enumerate({:08X}, {:08X}) unimplemented",
                    buffer_ptr, buffer_length);
      return system::xam::kAppResultUnknownMessage;
    case 0x00058023:
      QEL_LOG_DEBUG(log::krnl(),
                    "CXLiveMessaging::XMessageGameInviteGetAcceptedInfo({:08X}, {:08X}) "
                    "unimplemented",
                    buffer_ptr, buffer_length);
      return system::xam::kAppResultUnknownMessage;
    case 0x00058046:
      QEL_LOG_DEBUG(log::krnl(), "XLiveBaseUnk58046({:08X}, {:08X}) unimplemented", buffer_ptr,
                    buffer_length);
      // Reports success without touching the buffer, so whatever the guest had there stays.
      return 0;
    default:
      QEL_LOG_ERROR(log::krnl(),
                    "Unimplemented XLIVEBASE message app={:08X}, msg={:08X}, arg1={:08X}, "
                    "arg2={:08X}",
                    app_id(), message, buffer_ptr, buffer_length);
      return system::xam::kAppResultUnknownMessage;
  }
}

}  // namespace qel::kernel::xam::apps
