/*
 * Checks on which thread and in what order a windowed app context runs the work handed to it, and
 * what becomes of that work around quitting and destruction. All tests but the last build a
 * HeadlessAppContext, and the thread that constructs it counts as the UI thread. Queued work then
 * runs on that thread through an explicit pass, the main loop, a quit or the destructor. A Journal
 * collects names and thread ids as work runs, while the context's counters show wake-ups and
 * platform quits. The last test has its own context, whose wake-up request can be held open during
 * destruction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qel/core/thread.h"
#include "qel/ui/windowed_app_context.h"
#include "qel_test/ui_fakes.h"

namespace {

using qel::test::HeadlessAppContext;

// Work that records where it ran.
class Journal {
 public:
  // The returned function keeps a pointer to this journal, so it must not run after the journal is
  // gone. Name and thread id are appended under one lock, which keeps the two vectors
  // index-aligned.
  std::function<void()> Entry(std::string name) {
    return [this, name = std::move(name)] {
      std::lock_guard lock(mutex_);
      entries_.push_back(name);
      threads_.push_back(qel::thread::current_thread_system_id());
    };
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  std::vector<std::uint32_t> threads() const {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
  std::vector<std::uint32_t> threads_;
};

using Entries = std::vector<std::string>;

TEST(WindowedAppContext, TheConstructingThreadIsTheUIThread) {
  HeadlessAppContext context;
  EXPECT_TRUE(context.IsInUIThread());
  // Starts as true so that only an answer from the other thread can make the check pass.
  bool other = true;
  std::thread([&] { other = context.IsInUIThread(); }).join();
  EXPECT_FALSE(other);
}

TEST(WindowedAppContext, CallInUIThreadRunsAtOnceOnTheUIThread) {
  HeadlessAppContext context;
  Journal journal;
  EXPECT_TRUE(context.CallInUIThread(journal.Entry("inline")));
  EXPECT_EQ(journal.entries(), Entries{"inline"});
  // Inline work bypasses the queue, so the UI loop is not woken for it.
  EXPECT_EQ(context.wake_up_count(), 0u);
}

TEST(WindowedAppContext, DeferredWorkNeverRunsInsideTheCall) {
  HeadlessAppContext context;
  Journal journal;
  EXPECT_TRUE(context.CallInUIThreadDeferred(journal.Entry("first")));
  EXPECT_TRUE(context.CallInUIThreadDeferred(journal.Entry("second")));
  EXPECT_TRUE(journal.entries().empty());
  // Each accepted deferral asks for its own wake-up, even from the UI thread and with work already
  // pending: two calls, two requests.
  EXPECT_EQ(context.wake_up_count(), 2u);

  context.ExecutePendingFunctionsFromUIThread();
  EXPECT_EQ(journal.entries(), (Entries{"first", "second"}));
}

TEST(WindowedAppContext, WorkQueuedByRunningWorkRunsInTheSamePassAfterEarlierWork) {
  HeadlessAppContext context;
  Journal journal;
  // The queue starts as [this function, b]. Running it logs "a", appends "queued by a" behind b
  // and logs "inline in a" on the spot, so b comes third and the nested deferral last, still
  // within the single pass below.
  context.CallInUIThreadDeferred([&] {
    journal.Entry("a")();
    context.CallInUIThreadDeferred(journal.Entry("queued by a"));
    context.CallInUIThread(journal.Entry("inline in a"));
  });
  context.CallInUIThreadDeferred(journal.Entry("b"));

  context.ExecutePendingFunctionsFromUIThread();

  EXPECT_EQ(journal.entries(), (Entries{"a", "inline in a", "b", "queued by a"}));
}

TEST(WindowedAppContext, WorkFromOtherThreadsRunsInOrderOnTheUIThread) {
  HeadlessAppContext context;
  Journal journal;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(context.CallInUIThread(journal.Entry(std::to_string(i))));
    }
    // Posted by the same thread after the 100 entries, so the quit is queued behind them and the
    // loop cannot end before they have run.
    context.CallInUIThread([&] { context.QuitFromUIThread(); });
  });
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
  poster.join();

  Entries expected;
  for (int i = 0; i < 100; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(journal.entries(), expected);
  for (std::uint32_t id : journal.threads()) {
    EXPECT_EQ(id, qel::thread::current_thread_system_id());
  }
}

TEST(WindowedAppContext, SynchronousCallsWaitUntilTheUIThreadRanThem) {
  HeadlessAppContext context;
  std::vector<int> seen;  // written on the UI thread, read by the caller after each call
  std::thread caller([&] {
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(context.CallInUIThreadSynchronous([&seen, i] { seen.push_back(i); }));
      // The vector has no lock: this read relies on the call returning only after the push has
      // finished. With i = 0 the size must already be 1.
      EXPECT_EQ(seen.size(), static_cast<std::size_t>(i + 1));
    }
    context.CallInUIThread([&] { context.QuitFromUIThread(); });
  });
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
  caller.join();
  EXPECT_EQ(seen.size(), 50u);
}

TEST(WindowedAppContext, SynchronousCallsOnTheUIThreadRunInlineWithoutBlocking) {
  HeadlessAppContext context;
  bool ran = false;
  EXPECT_TRUE(context.CallInUIThreadSynchronous([&] { ran = true; }));
  EXPECT_TRUE(ran);
  EXPECT_EQ(context.wake_up_count(), 0u);
}

TEST(WindowedAppContext, QuitRunsEverythingPendingThenEndsThePlatformLoopOnce) {
  HeadlessAppContext context;
  Journal journal;
  std::vector<bool> quit_seen;
  context.CallInUIThreadDeferred(journal.Entry("pending"));
  context.CallInUIThreadDeferred([&] {
    // The quit flag is already set when the final pass runs, so pending work can tell that it is
    // part of a shutdown.
    quit_seen.push_back(context.IsQuitRequested());
    // Accepted: the final pass runs until the queue is empty.
    EXPECT_TRUE(context.CallInUIThreadDeferred(journal.Entry("queued during the final pass")));
  });

  context.QuitFromUIThread();

  EXPECT_EQ(journal.entries(), (Entries{"pending", "queued during the final pass"}));
  EXPECT_EQ(quit_seen, std::vector<bool>{true});
  EXPECT_TRUE(context.IsQuitRequested());
  EXPECT_EQ(context.platform_quit_count(), 1);

  context.QuitFromUIThread();  // an empty final pass, no second platform quit
  EXPECT_EQ(context.platform_quit_count(), 1);
}

TEST(WindowedAppContext, WorkPostedAfterQuitIsRefusedExceptInlineOnTheUIThread) {
  HeadlessAppContext context;
  context.QuitFromUIThread();
  // Taken after the quit as a baseline; refused posts must leave the count unchanged.
  std::size_t wake_ups = context.wake_up_count();

  // A refused function is destroyed without being called.
  auto token = std::make_shared<int>(0);
  // The lambda takes over the only strong reference, so the watch expires exactly when the refused
  // function is destroyed.
  std::weak_ptr<int> watch = token;
  bool ran = false;
  EXPECT_FALSE(context.CallInUIThreadDeferred([&ran, token = std::move(token)] { ran = true; }));
  EXPECT_TRUE(watch.expired());

  bool other_deferred = true, other_call = true, other_sync = true;
  std::thread([&] {
    other_deferred = context.CallInUIThreadDeferred([&] { ran = true; });
    other_call = context.CallInUIThread([&] { ran = true; });
    // Refused at once: the caller does not block.
    other_sync = context.CallInUIThreadSynchronous([&] { ran = true; });
  }).join();
  EXPECT_FALSE(other_deferred);
  EXPECT_FALSE(other_call);
  EXPECT_FALSE(other_sync);
  // An explicit pass shows that the refused functions were not left in the queue.
  context.ExecutePendingFunctionsFromUIThread();
  EXPECT_FALSE(ran);
  EXPECT_EQ(context.wake_up_count(), wake_ups);

  bool inline_call = false, inline_sync = false;
  EXPECT_TRUE(context.CallInUIThread([&] { inline_call = true; }));
  EXPECT_TRUE(context.CallInUIThreadSynchronous([&] { inline_sync = true; }));
  EXPECT_TRUE(inline_call);
  EXPECT_TRUE(inline_sync);
}

TEST(WindowedAppContext, WorkFromAnotherThreadDuringTheFinalPassStillRuns) {
  HeadlessAppContext context;
  Journal journal;
  // The two promises form a handshake. The poster waits until the final pass is running its first
  // function, and that function waits until the post was accepted, so the pass cannot end in
  // between.
  std::promise<void> posted;
  std::promise<void> pass_running;
  std::thread poster([&] {
    pass_running.get_future().wait();
    EXPECT_TRUE(context.CallInUIThreadDeferred(journal.Entry("from another thread")));
    posted.set_value();
  });
  context.CallInUIThreadDeferred([&] {
    journal.Entry("first")();
    pass_running.set_value();
    posted.get_future().wait();
  });

  context.QuitFromUIThread();
  poster.join();

  EXPECT_EQ(journal.entries(), (Entries{"first", "from another thread"}));
  bool late = true;
  std::thread([&] { late = context.CallInUIThreadDeferred(journal.Entry("late")); }).join();
  EXPECT_FALSE(late);
}

TEST(WindowedAppContext, TheLoopReturnsAtOnceAfterAQuit) {
  HeadlessAppContext context;
  context.QuitFromUIThread();
  EXPECT_EQ(context.RunMainMessageLoop(), 0);
}

TEST(WindowedAppContext, DestructionRunsTheWorkStillPending) {
  // Declared outside the block because the context's destructor still writes to it.
  Journal journal;
  {
    HeadlessAppContext context;
    context.CallInUIThreadDeferred(journal.Entry("pending"));
  }
  EXPECT_EQ(journal.entries(), Entries{"pending"});
}

TEST(WindowedAppContext, AnEmptyFunctionCalledInlineThrows) {
  HeadlessAppContext context;
  EXPECT_THROW(context.CallInUIThread(std::function<void()>()), std::bad_function_call);
}

// Its wake-up request blocks until released, as a host's can stall.
class StallingContext : public qel::ui::WindowedAppContext {
 public:
  // Owned by the test rather than the context, so the results can be read after the context is
  // destroyed.
  struct Signals {
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> notify_returned{false};
    bool notify_returned_before_shutdown_ended = false;
  };

  explicit StallingContext(Signals& signals) : signals_(signals) {}
  ~StallingContext() override {
    // Called here, while this class's overrides and signals_ still exist; by the time the base
    // destructor runs, the derived part is gone. The flag is sampled right after, so it is true
    // only if shutdown waited for the notification to finish.
    ShutdownFromUIThread();
    signals_.notify_returned_before_shutdown_ended = signals_.notify_returned.load();
  }

  void NotifyUILoopOfPendingFunctions() override {
    // A promise can be set only once, so a second wake-up request on the same Signals would throw.
    // The test therefore posts a single function.
    signals_.entered.set_value();
    signals_.release.get_future().wait();
    signals_.notify_returned.store(true);
  }

 protected:
  void PlatformQuitFromUIThread() override {}

 private:
  Signals& signals_;
};

TEST(WindowedAppContext, DestructionWaitsForAWakeUpRequestInProgress) {
  StallingContext::Signals signals;
  std::atomic<bool> ran{false};
  // Both threads are declared outside the block because they are still running while the context
  // is destroyed, and are joined afterwards.
  std::thread poster;
  std::thread releaser;
  {
    StallingContext context(signals);
    // The module-wait thread's last act: ask the UI thread to quit.
    poster = std::thread([&] { context.CallInUIThreadDeferred([&] { ran = true; }); });
    // Ensures the poster is inside its wake-up request before destruction begins.
    signals.entered.get_future().wait();
    // The release needs a thread of its own, since this one will be blocked in the destructor. The
    // delay gives shutdown time to start first; if it returned without waiting, the sampled flag
    // would still be false.
    releaser = std::thread([&signals] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      signals.release.set_value();
    });
    // The UI thread runs the work and goes away while the poster is still
    // inside its wake-up request.
  }
  releaser.join();
  poster.join();
  EXPECT_TRUE(ran.load());
  EXPECT_TRUE(signals.notify_returned_before_shutdown_ended);
}

}  // namespace
