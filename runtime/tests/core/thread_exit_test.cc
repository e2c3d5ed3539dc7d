#include "qel/core/thread_exit.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

struct Log {
  std::vector<int> calls;
  std::thread::id thread;
};

Log* log_of_one = nullptr;

void NoteOne(void* argument) {
  log_of_one->calls.push_back(*static_cast<int*>(argument));
  log_of_one->thread = std::this_thread::get_id();
}

// Each thread's callbacks run once, on that thread, after its own code and
// before a join returns, newest first; another thread's are not its.
TEST(ThreadExit, CallbacksRunOnTheEndingThreadNewestFirst) {
  Log log;
  log_of_one = &log;
  int first = 1, second = 2;
  std::thread::id worker;
  std::thread thread([&] {
    worker = std::this_thread::get_id();
    qel::thread::CallAtThreadExit(&NoteOne, &first);
    qel::thread::CallAtThreadExit(&NoteOne, &second);
    EXPECT_TRUE(log.calls.empty());
  });
  thread.join();
  EXPECT_EQ(log.calls, (std::vector<int>{2, 1}));
  EXPECT_EQ(log.thread, worker);

  log.calls.clear();
  std::thread([] {}).join();
  EXPECT_TRUE(log.calls.empty());
  log_of_one = nullptr;
}

}  // namespace
