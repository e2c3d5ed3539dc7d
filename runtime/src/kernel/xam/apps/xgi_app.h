#pragma once

// The XGI application (user contexts, sessions): the XAM system application with app id 0xFB.
//
// Its messages are answered as they are implemented; every other message
// gets the contract's reply to an unknown message (logged, 0x80004005).
//
// Threads: keeps no state of its own (user contexts live in the kernel
// state, under its lock; the demo path's one flag is atomic); any guest
// thread may send it messages.

#include <cstdint>

#include "qel/system/xam/app_manager.h"

namespace qel::kernel::xam::apps {

class XgiApp : public system::xam::App {
 public:
  static constexpr std::uint32_t kAppId = 0xFB;

  explicit XgiApp(system::KernelState* kernel_state);
  ~XgiApp() override;

  std::uint32_t DispatchMessageSync(std::uint32_t message, std::uint32_t buffer_ptr,
                                    std::uint32_t buffer_length) override;

 private:
  // Messages 0x000B0006 and 0x000B0041: the kernel state's user contexts,
  // the guest-presence record and the program's demo path.
  std::uint32_t SetUserContext(std::uint32_t user_index, std::uint32_t context_id,
                               std::uint32_t value);
  std::uint32_t GetUserContext(std::uint32_t user_index, std::uint32_t record_ptr);
};

}  // namespace qel::kernel::xam::apps
