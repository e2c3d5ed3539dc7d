#pragma once

// The interface behind which the runtime keeps its input system.
//
// The runtime (system area) owns one through its input factory; the input
// area implements it. It lives here, below both, so that neither has to
// include the other. The runtime calls Setup once after the factory and
// Shutdown once before it destroys the system, both on its set-up thread.
//
// A status is a console status code: 0x40000000 or more is a failure
// (qel::XSucceeded in qel/core/status.h).

#include <cstdint>

namespace qel::system {

class IInputSystem {
 public:
  virtual ~IInputSystem() = default;
  virtual std::uint32_t Setup() = 0;
  virtual void Shutdown() = 0;
};

}  // namespace qel::system
