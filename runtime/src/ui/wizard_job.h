#pragma once

// The background job of a wizard dialog: one worker thread at a time runs a
// long operation (an install, a download) that reports its progress through
// two byte counters, done (or received) and total, which the dialog draws
// each frame.
//
// The worker publishes its outcome in a fixed order: the error text, then the
// success flag, then the finished flag (release). The UI thread reads the
// first two only after it has seen the finished flag (acquire) and joined the
// worker, so the text needs no lock.
//
// Owned by its dialog. Start, TakeFinished and Join run on the UI thread; the
// counters are written by the worker and read anywhere. Destroying the job
// joins a running worker.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace qel::ui::internal {

class WizardJob {
 public:
  // The job's work: fills the counters as it goes and the error text on
  // failure; returns whether it succeeded.
  using Work = std::function<bool(std::atomic<std::uint64_t>& done,
                                  std::atomic<std::uint64_t>& total, std::string& error)>;

  WizardJob() = default;
  ~WizardJob() { Join(); }
  WizardJob(const WizardJob&) = delete;
  WizardJob& operator=(const WizardJob&) = delete;

  // Waits for the previous worker to end, zeroes both counters, clears the
  // flags and the error text, then runs `work` on a new worker thread.
  void Start(Work work);
  // True once for each job whose worker has finished: the worker is joined
  // and succeeded() and error() hold its outcome.
  bool TakeFinished();
  // Waits for a running worker to end (nothing when there is none).
  void Join();

  // Started and not yet taken by TakeFinished.
  bool running() const { return running_; }
  bool succeeded() const { return succeeded_.load(std::memory_order_acquire); }
  const std::string& error() const { return error_; }
  std::uint64_t done_bytes() const { return done_.load(std::memory_order_relaxed); }
  std::uint64_t total_bytes() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::thread worker_;
  bool running_ = false;  // UI thread only
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<bool> succeeded_{false};
  std::atomic<bool> finished_{false};
  // Written by the worker before finished_; read on the UI thread after it.
  std::string error_;
};

// A wizard's finish: its button, then a short delay before the wizard closes
// and calls its finish callback. The press shows a last status, which stays
// up for one whole draw before the finish (which may keep the UI thread busy
// for a while) runs. UI thread only.
class WizardFinish {
 public:
  explicit WizardFinish(std::function<void()> callback) : callback_(std::move(callback)) {}

  // At the start of each draw: true in the second draw after Press, once;
  // the wizard then closes and calls Run.
  bool Tick() {
    if (draws_left_ > 0) {
      --draws_left_;
      return false;
    }
    if (draws_left_ < 0) return false;
    draws_left_ = -1;
    ran_ = true;
    return true;
  }
  // The finish button is offered until it is pressed.
  bool offered() const { return draws_left_ < 0 && !ran_; }
  void Press() { draws_left_ = 1; }
  // Calls the callback, moved out of the wizard, at most once.
  void Run() {
    std::function<void()> callback = std::move(callback_);
    callback_ = nullptr;
    if (callback) callback();
  }

 private:
  std::function<void()> callback_;
  int draws_left_ = -1;  // -1: not pressed
  bool ran_ = false;
};

}  // namespace qel::ui::internal
