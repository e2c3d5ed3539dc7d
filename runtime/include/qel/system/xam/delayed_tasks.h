#pragma once

// Host work the system applications run a while after a guest call, such as
// closing a system dialog that is only shown for a moment. Each task gets a
// host thread of its own that waits out the delay and then runs the task with
// `stopped` false; Stop wakes every waiting thread at once, runs the tasks
// that are still waiting with `stopped` true (they must then send nothing to
// the guest) and joins every thread.
//
// Ownership: the application manager owns one and stops it first when it
// goes, which is the first thing the kernel state does when it goes, so no
// task outlives the kernel state. Threads: Schedule and Stop from any thread;
// a task must not call Stop.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::system::xam {

class DelayedTasks {
 public:
  using Task = std::function<void(bool stopped)>;

  DelayedTasks() = default;
  ~DelayedTasks();
  DelayedTasks(const DelayedTasks&) = delete;
  DelayedTasks& operator=(const DelayedTasks&) = delete;

  // Runs `task` on a new host thread named `name` after `delay`. After Stop
  // the task runs at once, with `stopped` true, on the calling thread.
  void Schedule(std::string name, std::chrono::milliseconds delay, Task task);
  // Wakes and joins every thread; later Schedule calls run stopped.
  void Stop();

  // Tasks whose thread has not ended yet.
  std::size_t pending() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;  // guarded by mutex_
  };
  // Joins the threads of finished tasks; mutex_ held by the caller.
  void ReapFinished(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;                        // guarded by mutex_
  std::vector<std::unique_ptr<Worker>> workers_;  // guarded by mutex_
};

}  // namespace qel::system::xam
