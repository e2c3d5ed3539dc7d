#pragma once

// The system library's own application: the XAM system application with app id 0xFE.
//
// Its messages are answered as they are implemented; every other message
// gets the contract's reply to an unknown message (logged, 0x80004005).
//
// Threads: keeps no state; any guest thread may send it messages.

#include <cstdint>

#include "qel/system/xam/app_manager.h"

namespace qel::kernel::xam::apps {

class XamApp : public system::xam::App {
 public:
  static constexpr std::uint32_t kAppId = 0xFE;

  explicit XamApp(system::KernelState* kernel_state);
  ~XamApp() override;

  std::uint32_t DispatchMessageSync(std::uint32_t message, std::uint32_t buffer_ptr,
                                    std::uint32_t buffer_length) override;

 private:
  // Message 0x0002000E: the next batch of an aggregate-content enumerator.
  std::uint32_t EnumerateContentAggregate(std::uint32_t buffer_ptr);
};

}  // namespace qel::kernel::xam::apps
