#pragma once

// The backend-independent owner of the emulated Xenos GPU, behind the
// runtime's IGraphicsSystem. The kernel's video exports reach it through the
// runtime's graphics system to hand over the guest's ring buffer, its
// read-pointer write-back and its interrupt callback.
//
// Threads: the three guest-facing calls come from the calling guest thread.

#include <cstdint>

#include "qel/system/system_interfaces.h"

namespace qel::graphics {

class GraphicsSystem : public system::IGraphicsSystem {
 public:
  ~GraphicsSystem() override;

  // The ring buffer's guest address and the base-2 logarithm of its size in
  // 8-byte units.
  virtual void InitializeRingBuffer(std::uint32_t ptr, std::uint32_t size_log2) = 0;
  // The guest address of the read-pointer write-back word and the base-2
  // logarithm of the block size in bytes.
  virtual void EnableReadPointerWriteBack(std::uint32_t ptr, std::uint32_t block_size_log2) = 0;
  // Keeps the guest interrupt routine and its data word for later delivery.
  virtual void SetInterruptCallback(std::uint32_t callback, std::uint32_t user_data);

  std::uint32_t interrupt_callback() const { return interrupt_callback_; }
  std::uint32_t interrupt_callback_data() const { return interrupt_callback_data_; }

 protected:
  GraphicsSystem();

  std::uint32_t interrupt_callback_ = 0;
  std::uint32_t interrupt_callback_data_ = 0;
};

}  // namespace qel::graphics
