#pragma once

// A thread of the program for the road tests (the guest's, the renderer's
// "GPU Commands"): it runs the tasks it is handed one at a time, the caller
// waiting for each, so frames are driven by the test and two threads never
// run at once while each keeps its own thread-local state.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace sorvane::vr::body_ik::road {

class ProgramThread {
 public:
  ProgramThread() : worker_([this] { Loop(); }) {}
  ~ProgramThread() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    worker_.join();
  }
  ProgramThread(const ProgramThread&) = delete;
  ProgramThread& operator=(const ProgramThread&) = delete;

  void Run(const std::function<void()>& task) {
    std::unique_lock lock(mutex_);
    task_ = &task;
    wake_.notify_all();
    wake_.wait(lock, [&] { return task_ == nullptr; });
  }

 private:
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || task_ != nullptr; });
      if (task_ == nullptr) return;
      const std::function<void()>* task = task_;
      lock.unlock();
      (*task)();
      lock.lock();
      task_ = nullptr;
      wake_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  const std::function<void()>* task_ = nullptr;  // guarded by mutex_
  bool stop_ = false;                            // guarded by mutex_
  std::thread worker_;                           // last: it starts on the fields above
};

}  // namespace sorvane::vr::body_ik::road
