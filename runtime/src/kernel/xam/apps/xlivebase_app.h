#pragma once

// The XLiveBase application: the XAM system application with app id 0xFC.
//
// Its messages are answered as they are implemented; every other message
// gets the contract's reply to an unknown message (logged, 0x80004005).
//
// Threads: keeps no state; any guest thread may send it messages.

#include <cstdint>

#include "qel/system/xam/app_manager.h"

namespace qel::kernel::xam::apps {

class XLiveBaseApp : public system::xam::App {
 public:
  static constexpr std::uint32_t kAppId = 0xFC;

  explicit XLiveBaseApp(system::KernelState* kernel_state);
  ~XLiveBaseApp() override;

  std::uint32_t DispatchMessageSync(std::uint32_t message, std::uint32_t buffer_ptr,
                                    std::uint32_t buffer_length) override;
};

}  // namespace qel::kernel::xam::apps
