/*
 * Adds earned credits to a pending count and passes as many as the pacing permits to the semaphore
 * in one call. Both counters are charged after the semaphore accepts.
 */
#include "audio/sdl/credit_pacer.h"

#include <algorithm>
#include <limits>

#include "qel/core/wait_handle.h"

namespace qel::audio::sdl {

std::size_t CreditPacer::Release(std::uint32_t count, std::uint64_t now_ns, bool pacing,
                                 thread::Semaphore* semaphore) {
  pending_ += count;
  if (pending_ == 0) return 0;

  std::uint64_t releasing = pending_;
  if (pacing) {
    if (last_release_ns_ != 0) {
      const double elapsed = static_cast<double>(now_ns - last_release_ns_) * 1e-9;
      allowance_ += elapsed * kRealTimeCredits * kHeadroom;
    }
    last_release_ns_ = now_ns;
    allowance_ = std::min(allowance_, kMaximumAllowance);
    // Truncation lets whole credits go and the fraction carries over: from 2.7, two are released
    // and 0.7 stays for the next call.
    const auto allowed = static_cast<std::uint64_t>(allowance_);
    if (allowed == 0) return 0;
    releasing = std::min(allowed, pending_);
  }

  releasing = std::min<std::uint64_t>(releasing, std::numeric_limits<std::int32_t>::max());
  if (semaphore == nullptr || !semaphore->Release(static_cast<std::int32_t>(releasing), nullptr)) {
    return 0;
  }
  pending_ -= releasing;
  allowance_ = std::max(allowance_ - static_cast<double>(releasing), 0.0);
  return static_cast<std::size_t>(releasing);
}

}  // namespace qel::audio::sdl
