/*
 * Runs each task on a thread of its own once its delay passes, or early with true when Stop is
 * called. One mutex guards the worker list, the stop flag and the done marks; finished threads are
 * joined at the next Schedule, the rest by Stop.
 */
#include "qel/system/xam/delayed_tasks.h"

#include <algorithm>
#include <utility>

#include "qel/core/thread.h"

namespace qel::system::xam {

DelayedTasks::~DelayedTasks() { Stop(); }

void DelayedTasks::Schedule(std::string name, std::chrono::milliseconds delay, Task task) {
  std::unique_lock lock(mutex_);
  // Comes before the stop check because it may release the lock, letting Stop run in between.
  ReapFinished(lock);
  if (stopping_) {
    lock.unlock();
    task(true);
    return;
  }
  auto worker = std::make_unique<Worker>();
  Worker* self = worker.get();
  worker->thread = std::thread([this, self, name = std::move(name), delay,
                                task = std::move(task)]() {
    thread::set_current_thread_name(name);
    bool stopped = false;
    {
      std::unique_lock wait_lock(mutex_);
      stopped = wake_.wait_for(wait_lock, delay, [this] { return stopping_; });
    }
    // Runs unlocked and before done is set, so a task that calls Schedule is not joined by its own
    // thread.
    task(stopped);
    std::lock_guard done_lock(mutex_);
    self->done = true;
  });
  workers_.push_back(std::move(worker));
}

void DelayedTasks::Stop() {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Taking the list out allows joining without the mutex, which workers need to finish.
    workers.swap(workers_);
  }
  wake_.notify_all();
  for (const std::unique_ptr<Worker>& worker : workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

std::size_t DelayedTasks::pending() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      workers_.begin(), workers_.end(), [](const auto& worker) { return !worker->done; }));
}

void DelayedTasks::ReapFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::unique_ptr<Worker>> finished;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if ((*it)->done) {
      finished.push_back(std::move(*it));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  if (finished.empty()) return;
  // A finished thread only has its last unlock left; join it without the
  // lock it needs.
  lock.unlock();
  for (const std::unique_ptr<Worker>& worker : finished) worker->thread.join();
  lock.lock();
}

}  // namespace qel::system::xam
