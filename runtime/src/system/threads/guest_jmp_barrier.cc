/*
 * Keeps a depth per host thread, raised by each GuestJmpBarrier for its lifetime; ExchangeDepth
 * installs another depth and returns the old one, which lets a caller restore it.
 */
#include "qel/system/guest_jmp_barrier.h"

namespace qel::runtime {

namespace {
thread_local std::uint32_t barrier_depth_ = 0;
}  // namespace

GuestJmpBarrier::GuestJmpBarrier() noexcept { ++barrier_depth_; }

GuestJmpBarrier::~GuestJmpBarrier() { --barrier_depth_; }

std::uint32_t GuestJmpBarrier::Depth() noexcept { return barrier_depth_; }

std::uint32_t GuestJmpBarrier::ExchangeDepth(std::uint32_t depth) noexcept {
  const std::uint32_t previous = barrier_depth_;
  barrier_depth_ = depth;
  return previous;
}

}  // namespace qel::runtime
