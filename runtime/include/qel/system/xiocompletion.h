#pragma once

// The guest's I/O completion ports: a first-in first-out queue of completion
// records. File transfers on a bound file (qel/system/xfile.h) and the guest
// itself (NtSetIoCompletion) post records; guest threads take them out in
// posting order (NtRemoveIoCompletion), blocking until one arrives or the
// timeout passes.
//
// The port cannot be waited on as an object: GetWaitHandle is null, so a
// guest wait on its handle succeeds at once. It has no save record.
//
// Ownership: created by NtCreateIoCompletion and owned by its handle; records
// still queued go with it. Bound files hold references of their own.
//
// Threads: any thread posts, any thread waits. queue_mutex_ guards the queue
// and the count of units handed to the semaphore; each record is taken by
// exactly one waiter.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "qel/system/xobject.h"

namespace qel::thread {
class Semaphore;
}  // namespace qel::thread

namespace qel::system {

class XIOCompletion : public XObject {
 public:
  static constexpr Type kObjectType = Type::IOCompletion;
  // Most units the port's semaphore holds at once.
  static constexpr std::int32_t kMaxSemaphoreCount = 1024;

  // One completion record, in host order.
  struct IONotification {
    std::uint32_t key = 0;          // completion key of the binding, or the guest's choice
    std::uint32_t value = 0;        // per operation: the APC context of a file transfer
    std::uint32_t status = 0;       // completion status
    std::uint32_t information = 0;  // bytes transferred
  };

  explicit XIOCompletion(KernelState* kernel_state);
  ~XIOCompletion() override;

  // Posts a copy of the record and wakes one waiter.
  void QueueNotification(const IONotification& notification);
  // Waits for the oldest record: the timeout is in 100 ns ticks, negative
  // relative, zero and positive only poll. False, with nothing written, when
  // the wait ends without a record.
  bool WaitForNotification(std::int64_t timeout_ticks, IONotification* out_notification);

  // Records posted and not yet taken.
  std::size_t pending_count();

 private:
  std::mutex queue_mutex_;
  // Guarded by queue_mutex_.
  std::deque<IONotification> notification_queue_;
  // Units handed to the semaphore and not yet taken by a waiter: always the
  // smaller of the queue's length and kMaxSemaphoreCount (a unit being taken
  // is counted until its waiter holds the mutex). Guarded by queue_mutex_.
  std::int32_t released_units_ = 0;
  std::unique_ptr<thread::Semaphore> notification_semaphore_;
};

}  // namespace qel::system
