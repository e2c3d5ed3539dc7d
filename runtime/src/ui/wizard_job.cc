/*
 * Runs one job at a time on a worker thread: Start resets the shared state and launches, and the
 * caller polls TakeFinished for the outcome.
 */
#include "ui/wizard_job.h"

#include <utility>

namespace qel::ui::internal {

void WizardJob::Start(Work work) {
  // Assigning to a std::thread that is still joinable would end the process.
  Join();
  done_.store(0, std::memory_order_relaxed);
  total_.store(0, std::memory_order_relaxed);
  succeeded_.store(false, std::memory_order_relaxed);
  finished_.store(false, std::memory_order_relaxed);
  error_.clear();
  running_ = true;
  worker_ = std::thread([this, work = std::move(work)] {
    std::string error;
    // An empty work counts as a failure without error text.
    const bool succeeded = work && work(done_, total_, error);
    error_ = std::move(error);
    succeeded_.store(succeeded, std::memory_order_release);
    finished_.store(true, std::memory_order_release);
  });
}

bool WizardJob::TakeFinished() {
  if (!running_ || !finished_.load(std::memory_order_acquire)) return false;
  Join();
  running_ = false;
  return true;
}

void WizardJob::Join() {
  if (worker_.joinable()) worker_.join();
}

}  // namespace qel::ui::internal
