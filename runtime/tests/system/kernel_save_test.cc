// Saving the kernel state and its objects into a byte stream and restoring
// them: the round trip into a fresh runtime, what is left out, and saved
// streams that are corrupt or truncated.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/byte_stream.h"
#include "qel/core/status.h"
#include "qel/core/thread.h"
#include "qel/core/wait_handle.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/object_table.h"
#include "qel/system/thread_state.h"
#include "qel/system/xevent.h"
#include "qel/system/xfile.h"
#include "qel/system/xmutant.h"
#include "qel/system/xnotify_listener.h"
#include "qel/system/xsemaphore.h"
#include "qel/system/xsymbolic_link.h"
#include "qel/system/xthread.h"
#include "qel/system/xtimer.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"
#include "qel_test/saved_record.h"

namespace {

using qel::stream::ByteStream;
using qel::system::KernelState;
using qel::system::object_ref;
using qel::system::XEvent;
using qel::system::XFile;
using qel::system::XMutant;
using qel::system::XNotifyListener;
using qel::system::XObject;
using qel::system::XSemaphore;
using qel::system::XSymbolicLink;
using qel::system::XThread;
using Record = qel::test::SavedRecord;
using Type = XObject::Type;

constexpr std::uint32_t kSignature = 0x4B524E4C;  // "LNRK"
// The round trip writes all of guest memory and then the kernel state into one buffer of this size
// (96 MiB). The tests that save only kernel objects make do with 1 MiB or less.
constexpr std::size_t kStateBufferSize = 96u << 20;
// Twenty characters, so a file position of 5 leaves 15 bytes to read, "56789abcdefghij".
const std::string kFileText = "0123456789abcdefghij";

// Polls with a zero timeout, but the poll is a real wait with its side effects: it resets an
// auto-reset event, takes one count from a semaphore and acquires a mutant for the calling thread.
// The order of calls therefore matters, and a mutant tested this way has to be released
// afterwards.
bool Signalled(XObject* object) {
  return qel::thread::Wait(object->GetWaitHandle(), false, std::chrono::milliseconds(0)) ==
         qel::thread::WaitResult::kSuccess;
}

// A thread's block: id and flags, the rest zero unless set afterwards.
std::vector<std::uint8_t> ThreadBlock(std::uint32_t thread_id, bool running) {
  // Zero stack, PCR and TLS addresses are accepted by the restore, so an untouched block is a
  // valid record. A test can then spoil a single field and know that this field caused the
  // refusal.
  std::vector<std::uint8_t> block(XThread::kSaveBlockSize, 0);
  std::memcpy(block.data(), &thread_id, 4);
  // The id fills bytes 0 to 3. The running flag is the second flag byte, at offset 5, and byte 4
  // stays zero.
  block[5] = running ? 1 : 0;
  return block;
}

// Copies the bytes because the offset need not be aligned, and reads them in host byte order.
// There is no bounds check: four bytes must exist at the offset.
std::uint32_t ReadU32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

// One runtime at a time: the round trip saves from one and restores into
// the next.
class KernelSaveTest : public testing::Test {
 protected:
  void SetUp() override { StartRuntime(); }

  // Destroys the current runtime, if there is one, before the next is built, so two never exist
  // together. The data file is written for each runtime because a saved file record holds a path,
  // which the restore opens again. Every pointer and object taken from the earlier runtime must be
  // given up before this call.
  void StartRuntime() {
    guest_.reset();
    guest_.emplace();
    ASSERT_TRUE(guest_->ok());
    guest_->folder().WriteFile("data.bin", kFileText);
  }

  // This and the two accessors below reach into the current runtime, so their results must not be
  // kept across StartRuntime().
  KernelState* kernel() { return guest_->kernel_state(); }
  qel::memory::Memory& memory() { return guest_->memory(); }
  qel::system::util::ObjectTable* table() { return kernel()->object_table(); }

  // The first free handle of the table (a fresh table gets its slots first).
  std::uint32_t FreeHandle() {
    // The probe takes a slot just to learn its handle, and Delete() gives the slot back. The
    // result holds only until the next object with a handle is made, so call this right before
    // building the record that uses it.
    object_ref<XEvent> probe(new XEvent(kernel()));
    const std::uint32_t handle = probe->handle();
    probe->Delete();
    return handle;
  }

  object_ref<XEvent> MakeEvent(bool manual_reset, bool signalled) {
    object_ref<XEvent> event(new XEvent(kernel()));
    event->Initialize(manual_reset, signalled);
    return event;
  }
  // Returns an empty reference when the open fails. The check is an EXPECT because gtest's ASSERT
  // macros cannot be used in a function that returns a value, so callers test the reference
  // themselves.
  object_ref<XFile> OpenFile(const std::string& path) {
    qel::filesystem::File* file = nullptr;
    qel::filesystem::FileAction action{};
    const qel::X_STATUS status = kernel()->file_system()->OpenFile(
        nullptr, path, qel::filesystem::FileDisposition::kOpen, qel::filesystem::File::kGenericRead,
        false, false, &file, &action);
    EXPECT_EQ(status, 0u) << path;
    if (status != 0) return object_ref<XFile>();
    return object_ref<XFile>(new XFile(kernel(), file, true));
  }
  // Makes a guest thread that is created suspended and not resumed here, so no code at its start
  // address has to exist. Such a thread can be saved, unlike a running one.
  object_ref<XThread> MakeStoppedThread() {
    object_ref<XThread> thread(
        new XThread(kernel(), 0, 0, 0x82000100, 0, XThread::kCreateSuspended, true, false));
    EXPECT_EQ(thread->Create(), qel::X_STATUS_SUCCESS);
    return thread;
  }
  // Terminating is not enough by itself: the host thread may still be on its way out, so this
  // waits up to ten seconds for it before the caller lets go of the object. A thread without a
  // host thread skips the wait.
  static void EndThread(XThread* thread) {
    thread->Terminate(0);
    if (thread->thread()) {
      qel::thread::Wait(thread->thread(), false, std::chrono::seconds(10));
    }
  }

  // Optional so that a test can tear the runtime down and build another midway. Objects held in a
  // test body's local references are released before this member is destroyed.
  std::optional<qel::test::GuestRuntime> guest_;
};

// Builds one object of each saveable kind, saves memory and kernel state, drops everything, starts
// a new runtime and restores into it. The objects are then found by their old handle numbers,
// since those are what guest code would still hold.
TEST_F(KernelSaveTest, ARoundTripIntoAFreshKernelStateRestoresTheObjects) {
  // What the first runtime holds.
  object_ref<XEvent> auto_event = MakeEvent(false, true);
  object_ref<XEvent> manual_event = MakeEvent(true, false);
  std::uint32_t event_second_handle = 0;
  // An object's record lists all its handles. This second handle, and the thread's below, must
  // lead to the same restored object and not to a copy.
  ASSERT_EQ(table()->DuplicateHandle(auto_event->handle(), &event_second_handle), 0u);
  object_ref<XThread> thread = MakeStoppedThread();
  thread->set_name("Worker");
  std::uint32_t thread_second_handle = 0;
  ASSERT_EQ(table()->DuplicateHandle(thread->handle(), &thread_second_handle), 0u);
  object_ref<XMutant> owned(new XMutant(kernel()));
  owned->Initialize(false);
  // The worker acquires the mutant through a guest wait.
  XThread::SetCurrentThread(thread.get());
  // The mutant's owner is the current XThread, so the test poses as the worker for this one wait
  // and clears the current thread straight afterwards.
  ASSERT_EQ(owned->Wait(0, 0, 0, nullptr), qel::X_STATUS_SUCCESS);
  XThread::SetCurrentThread(nullptr);
  ASSERT_EQ(owned->owning_thread(), thread.get());
  object_ref<XMutant> unowned(new XMutant(kernel()));
  unowned->Initialize(false);
  object_ref<XFile> file = OpenFile("game:\\data.bin");
  ASSERT_TRUE(file);
  file->set_position(5);
  object_ref<XSemaphore> semaphore(new XSemaphore(kernel()));
  // Count 2 of at most 5: after the restore two polls succeed and the third fails.
  ASSERT_TRUE(semaphore->Initialize(2, 5));
  object_ref<XSymbolicLink> link(new XSymbolicLink(kernel()));
  link->Initialize("media:", "\\Device\\Harddisk0\\Partition1");
  object_ref<XNotifyListener> listener(new XNotifyListener(kernel()));
  listener->Initialize(0x2, 0x1FF);
  // Left in the queue on purpose, so that the save has to carry a pending notification with its id
  // and data.
  listener->EnqueueNotification(0x02000011, 77);
  // Left out: a host thread object and an object the runtime owns.
  object_ref<XThread> host_thread(new XThread(kernel(), 0, 0, 0, 0, 0, false, false));
  object_ref<XEvent> host_event = MakeEvent(true, true);
  host_event->set_host_owned(true);

  // Plain numbers outlive the objects, which are released before the restore. The initialiser
  // below fills the fields by position, so a field added or moved here needs the same change
  // there.
  struct Saved {
    std::uint32_t auto_event, manual_event, thread, thread_id, stack_base, stack_limit, pcr, tls;
    std::uint32_t owned, unowned, file, semaphore, link, listener, host_thread, host_event;
  } saved = {
      auto_event->handle(), manual_event->handle(), thread->handle(),      thread->thread_id(),
      thread->stack_base(), thread->stack_limit(),  thread->pcr_ptr(),     thread->tls_ptr(),
      owned->handle(),      unowned->handle(),      file->handle(),        semaphore->handle(),
      link->handle(),       listener->handle(),     host_thread->handle(), host_event->handle()};
  const std::string thread_name = thread->name();
  const std::uint32_t slot_count = table()->slot_count();

  std::vector<std::uint8_t> buffer(kStateBufferSize);
  ByteStream out(buffer.data(), buffer.size());
  // Memory goes first, and the restore reads in the same order: kernel objects refer to guest
  // addresses such as a thread's stack and PCR, whose contents must be back before the objects
  // are.
  ASSERT_TRUE(memory().Save(&out));
  const std::size_t kernel_start = out.offset();
  ASSERT_TRUE(kernel()->Save(&out));
  const std::size_t saved_size = out.offset();
  // A signalled auto-reset event keeps its signal through the save.
  EXPECT_TRUE(Signalled(auto_event.get()));

  // The counts say exactly how many records follow: one thread, and every
  // saveable object but the host ones.
  EXPECT_EQ(ReadU32(buffer, kernel_start), kSignature);
  EXPECT_EQ(ReadU32(buffer, kernel_start + 4), slot_count);
  // After the signature and the slot count comes one 32-bit word per slot. With 1024 slots, for
  // example, the next field would lie 8 + 4096 bytes after the start.
  const std::size_t words = kernel_start + 8 + 4 * std::size_t{slot_count};
  // The number of extra words, which is zero in a stream written by Save(). The thread count
  // follows it.
  EXPECT_EQ(ReadU32(buffer, words), 0u);
  EXPECT_EQ(ReadU32(buffer, words + 4), 1u);

  // The worker must have ended before its reference is dropped, and all references must be dropped
  // before StartRuntime() destroys the kernel state they were made with.
  EndThread(thread.get());
  auto_event.reset();
  manual_event.reset();
  thread.reset();
  owned.reset();
  unowned.reset();
  file.reset();
  semaphore.reset();
  link.reset();
  listener.reset();
  host_thread.reset();
  host_event.reset();
  StartRuntime();

  // Capturing starts after the new runtime is up, so that only messages from the restore are
  // counted.
  qel::test::LogCapture log;
  // The stream ends where the save ended, not at the end of the buffer, so a restore that reads
  // too far fails, and one that reads too little shows in the offset below.
  ByteStream in(buffer.data(), saved_size);
  ASSERT_TRUE(memory().Restore(&in));
  ASSERT_TRUE(kernel()->Restore(&in));
  EXPECT_EQ(in.offset(), saved_size);
  EXPECT_EQ(log.Count(spdlog::level::err, ""), 0);

  object_ref<XEvent> restored_auto = table()->LookupObject<XEvent>(saved.auto_event);
  ASSERT_TRUE(restored_auto);
  EXPECT_EQ(table()->LookupObject<XEvent>(event_second_handle).get(), restored_auto.get());
  EXPECT_FALSE(restored_auto->is_manual_reset());
  EXPECT_TRUE(Signalled(restored_auto.get()));
  EXPECT_FALSE(Signalled(restored_auto.get()));  // auto reset: the wait took the signal
  object_ref<XEvent> restored_manual = table()->LookupObject<XEvent>(saved.manual_event);
  ASSERT_TRUE(restored_manual);
  EXPECT_TRUE(restored_manual->is_manual_reset());
  EXPECT_FALSE(Signalled(restored_manual.get()));

  object_ref<XThread> restored_thread = table()->LookupObject<XThread>(saved.thread);
  ASSERT_TRUE(restored_thread);
  EXPECT_EQ(table()->LookupObject<XThread>(thread_second_handle).get(), restored_thread.get());
  // The thread must be back in the lookup by id as well as in the handle table.
  EXPECT_EQ(kernel()->GetThreadByID(saved.thread_id).get(), restored_thread.get());
  EXPECT_TRUE(restored_thread->is_guest_thread());
  EXPECT_FALSE(restored_thread->is_running());
  EXPECT_EQ(restored_thread->thread(), nullptr);  // stopped: no host thread
  EXPECT_EQ(restored_thread->name(), thread_name);
  EXPECT_EQ(restored_thread->stack_base(), saved.stack_base);
  EXPECT_EQ(restored_thread->stack_limit(), saved.stack_limit);
  EXPECT_EQ(restored_thread->pcr_ptr(), saved.pcr);
  EXPECT_EQ(restored_thread->tls_ptr(), saved.tls);
  ASSERT_NE(restored_thread->guest_thread_record(), nullptr);
  EXPECT_EQ(restored_thread->guest_thread_record()->thread_id, saved.thread_id);
  ASSERT_NE(restored_thread->thread_state(), nullptr);
  EXPECT_EQ(restored_thread->thread_state()->context()->r13, saved.pcr);
  // The worker did not run, so its stack pointer is still at the base of the stack.
  EXPECT_EQ(restored_thread->thread_state()->context()->r1, saved.stack_base);
  // The PCR in guest memory holds a host address. The one saved belonged to the first runtime's
  // context, so the restore has to replace it with the address of the new context.
  EXPECT_EQ(memory().TranslateVirtual<qel::system::X_KPCR*>(saved.pcr)->host_stash,
            reinterpret_cast<std::uintptr_t>(restored_thread->thread_state()->context()));

  object_ref<XMutant> restored_owned = table()->LookupObject<XMutant>(saved.owned);
  ASSERT_TRUE(restored_owned);
  // A mutant's record names its owner by the thread's handle. Threads come before the other
  // objects in the stream, so the owner can already be looked up here.
  EXPECT_EQ(restored_owned->owning_thread(), restored_thread.get());
  object_ref<XMutant> restored_unowned = table()->LookupObject<XMutant>(saved.unowned);
  ASSERT_TRUE(restored_unowned);
  EXPECT_EQ(restored_unowned->owning_thread(), nullptr);
  EXPECT_TRUE(Signalled(restored_unowned.get()));
  // The poll above acquired the mutant for the test's own thread, and this gives it back.
  ASSERT_EQ(restored_unowned->ReleaseMutant(0, false, false), qel::X_STATUS_SUCCESS);

  object_ref<XFile> restored_file = table()->LookupObject<XFile>(saved.file);
  ASSERT_TRUE(restored_file);
  EXPECT_TRUE(restored_file->is_synchronous());
  EXPECT_EQ(restored_file->position(), 5u);
  const std::uint32_t buffer_address = memory().SystemHeapAlloc(64);
  std::uint32_t bytes_read = 0;
  // Asks for 64 bytes from the restored position 5, and gets the 15 that remain in the file.
  ASSERT_EQ(restored_file->Read(buffer_address, 64, XFile::kUseCurrentPosition, &bytes_read, 0),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(std::string(memory().TranslateVirtual<const char*>(buffer_address), bytes_read),
            kFileText.substr(5));

  object_ref<XSemaphore> restored_semaphore = table()->LookupObject<XSemaphore>(saved.semaphore);
  ASSERT_TRUE(restored_semaphore);
  EXPECT_TRUE(Signalled(restored_semaphore.get()));
  EXPECT_TRUE(Signalled(restored_semaphore.get()));
  EXPECT_FALSE(Signalled(restored_semaphore.get()));

  object_ref<XSymbolicLink> restored_link = table()->LookupObject<XSymbolicLink>(saved.link);
  ASSERT_TRUE(restored_link);
  EXPECT_EQ(restored_link->path(), "media:");
  EXPECT_EQ(restored_link->target(), "\\Device\\Harddisk0\\Partition1");

  object_ref<XNotifyListener> restored_listener =
      table()->LookupObject<XNotifyListener>(saved.listener);
  ASSERT_TRUE(restored_listener);
  EXPECT_EQ(restored_listener->mask(), 0x2u);
  // The listener is signalled because its queue came back with one notification in it.
  EXPECT_TRUE(Signalled(restored_listener.get()));
  std::uint32_t id = 0;
  std::uint32_t data = 0;
  ASSERT_TRUE(restored_listener->DequeueNotification(&id, &data));
  EXPECT_EQ(id, 0x02000011u);
  EXPECT_EQ(data, 77u);
  // It is registered again: broadcasts reach it.
  kernel()->BroadcastNotification(0x02000012, 5);
  ASSERT_TRUE(restored_listener->DequeueNotification(&id, &data));
  EXPECT_EQ(id, 0x02000012u);

  // Host objects never came back.
  EXPECT_FALSE(table()->LookupObject<XObject>(saved.host_thread));
  EXPECT_FALSE(table()->LookupObject<XObject>(saved.host_event));
}

TEST_F(KernelSaveTest, WhatCannotBeSavedLeavesNoTraceInTheStream) {
  object_ref<XEvent> event = MakeEvent(true, false);
  // A timer has no save record; a host thread is never saved.
  object_ref<qel::system::XTimer> timer(new qel::system::XTimer(kernel()));
  timer->Initialize(0);
  object_ref<XThread> host_thread(new XThread(kernel(), 0, 0, 0, 0, 0, false, false));
  std::vector<std::uint8_t> buffer(1 << 20);
  ByteStream direct(buffer.data(), buffer.size());
  // The refusal has to come before the first byte is written, as the unchanged offset shows.
  EXPECT_FALSE(host_thread->Save(&direct));
  EXPECT_EQ(direct.offset(), 0u);

  ByteStream out(buffer.data(), buffer.size());
  ASSERT_TRUE(kernel()->Save(&out));
  // Here the kernel state starts at offset 0. The fields after the slot words are the extra word
  // count, the thread count, the object count and the first object's type.
  const std::size_t words = 8 + 4 * std::size_t{table()->slot_count()};
  EXPECT_EQ(ReadU32(buffer, words + 4), 0u);  // threads
  EXPECT_EQ(ReadU32(buffer, words + 8), 1u);  // objects: only the event
  EXPECT_EQ(ReadU32(buffer, words + 12), static_cast<std::uint32_t>(Type::Event));
  // The event's record (common record of one handle, then two bytes) ends
  // the stream: the timer's type was taken back.
  EXPECT_EQ(out.offset(), words + 16 + 12 + 4 + 2);

  // A stream too small for the state is a failed save.
  ByteStream small(buffer.data(), 64);
  EXPECT_FALSE(kernel()->Save(&small));
}

TEST_F(KernelSaveTest, AWrongSignatureIsRefusedBeforeAnythingElseIsRead) {
  // One value differs in the lowest byte only, one is the right signature with its bytes reversed,
  // and one is zero.
  for (std::uint32_t signature : {0x4B524E4Du, 0x4C4E524Bu, 0u}) {
    SCOPED_TRACE(signature);
    Record record;
    // The four zeros would make a valid empty state behind the right signature, so nothing but the
    // signature can cause the refusal.
    record.U32(signature).U32(0).U32(0).U32(0).U32(0);
    ByteStream in = record.Stream();
    qel::test::LogCapture log;
    EXPECT_FALSE(kernel()->Restore(&in));
    EXPECT_EQ(in.offset(), 4u);
    EXPECT_EQ(log.Count(spdlog::level::err, "not a saved kernel state"), 1);
  }
}

TEST_F(KernelSaveTest, ExtraWordsAreSkipped) {
  Record record;
  // Extra words are 64 bits wide, so a count of 2 stands for 16 bytes to skip before the thread
  // and object counts.
  record.U32(kSignature).U32(0).U32(2).U64(0x1111).U64(0x2222).U32(0).U32(0);
  ByteStream in = record.Stream();
  EXPECT_TRUE(kernel()->Restore(&in));
  EXPECT_EQ(in.offset(), record.bytes().size());
}

TEST_F(KernelSaveTest, CountsAndRecordsTheStreamDoesNotHoldAreRefused) {
  const std::uint32_t handle = FreeHandle();
  const std::uint32_t slots = table()->slot_count();
  // Writes a valid start with empty slots and no extra words, so each case only appends the thread
  // count, the object count and its faulty record. The slot count is read after FreeHandle(),
  // whose probe makes sure the table has slots.
  auto header = [&](Record& record) {
    record.U32(kSignature).U32(slots);
    for (std::uint32_t i = 0; i < slots; ++i) record.U32(0);
    record.U32(0);
  };
  // The cases follow the order in which the stream is read. Handles start at 0xF8000000 and step
  // by 4, so 0x02000000 slots reach exactly the end of the 32-bit range, and the first case asks
  // for one more. 0x40000000 extra words of 8 bytes come to 2^33, which would wrap to 0 in 32-bit
  // arithmetic and seem to fit.
  struct Case {
    const char* name;
    std::function<void(Record&)> build;
    const char* error;
  } cases[] = {
      {"a slot count beyond the handle space",
       [](Record& r) { r.U32(kSignature).U32(0x02000001).U32(0); }, "do not fit the saved state"},
      {"a slot count beyond the stream", [](Record& r) { r.U32(kSignature).U32(100).U32(0); },
       "do not fit the saved state"},
      {"a missing word count", [](Record& r) { r.U32(kSignature).U32(0); }, "extra words"},
      {"more words than the stream holds",
       [](Record& r) { r.U32(kSignature).U32(0).U32(0x40000000).U64(0); }, "extra words"},
      {"a missing thread count", [](Record& r) { r.U32(kSignature).U32(0).U32(0); },
       "thread count is missing"},
      {"threads the stream does not hold",
       [](Record& r) { r.U32(kSignature).U32(0).U32(0).U32(0xFFFFFFFF); },
       "thread 0 of 4294967295"},
      {"objects the stream does not hold",
       [](Record& r) { r.U32(kSignature).U32(0).U32(0).U32(0).U32(3).U32(2); }, "object 0 of 3"},
      {"an object type without restorer",
       [&](Record& r) {
         header(r);
         // The common record is valid here, so the refusal is due to the type alone.
         r.U32(0).U32(1).U32(static_cast<std::uint32_t>(Type::Timer)).Common({handle}).U32(0);
       },
       "(type 13) could not be restored"},
      {"a handle count beyond the stream",
       [&](Record& r) {
         header(r);
         // Writes the common record by hand to give it a false handle count. At 4 bytes each,
         // 0x40000000 handles come to 2^32, again 0 if computed in 32 bits.
         r.U32(0).U32(1).U32(2).U32(0).U32(0).U32(0x40000000).U32(handle);
       },
       "saved handles do not fit"},
      {"a handle outside the table",
       [&](Record& r) {
         header(r);
         // The last valid handle is 0xF8000000 + 4 * (slots - 1), so this is the first one past
         // the table.
         r.U32(0).U32(1).U32(2).Common({0xF8000000 + 4 * slots}).U8(1).U8(1);
       },
       "cannot be restored"},
      {"a value that is no handle",
       [&](Record& r) {
         header(r);
         r.U32(0).U32(1).U32(2).Common({0x00001234}).U8(1).U8(1);
       },
       "cannot be restored"},
      {"one handle twice",
       [&](Record& r) {
         header(r);
         // The first entry takes the slot and the second finds it taken. The whole object is
         // refused, so the slot taken by the first must be given back too.
         r.U32(0).U32(1).U32(2).Common({handle, handle}).U8(1).U8(1);
       },
       "cannot be restored"},
      {"a guest body outside guest memory",
       [&](Record& r) {
         header(r);
         r.U32(0).U32(1).U32(2).Common({handle}, 0x0FFF0000, true).U8(1).U8(1);
       },
       "is not in guest memory"},
      {"a truncated event",
       [&](Record& r) {
         header(r);
         // An event has two bytes of its own and this record holds one.
         r.U32(0).U32(1).U32(2).Common({handle}).U8(1);
       },
       "truncated"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record;
    c.build(record);
    ByteStream in = record.Stream();
    qel::test::LogCapture log;
    EXPECT_FALSE(kernel()->Restore(&in));
    // At least one match rather than exactly one, as a case may log the text more than once.
    EXPECT_GE(log.Count(spdlog::level::err, c.error), 1);
    // Nothing restored holds the handle.
    EXPECT_FALSE(table()->LookupObject<XObject>(handle));
  }
}

TEST_F(KernelSaveTest, AHandleAnotherObjectHoldsIsRefused) {
  object_ref<XEvent> live = MakeEvent(true, true);
  Record record;
  // Both bytes are zero while the live event is manual-reset and signalled, so a record that
  // overwrote it would show in the checks below.
  record.Common({live->handle()}).U8(0).U8(0);
  ByteStream in = record.Stream();
  qel::test::LogCapture log;
  EXPECT_FALSE(XObject::Restore(kernel(), Type::Event, &in));
  EXPECT_EQ(log.Count(spdlog::level::err, "cannot be restored"), 1);
  EXPECT_EQ(table()->LookupObject<XEvent>(live->handle()).get(), live.get());
  EXPECT_TRUE(Signalled(live.get()));
}

TEST_F(KernelSaveTest, AThreadRecordWithAnotherMagicIsRefused) {
  struct Case {
    std::uint32_t magic;
    bool accepted;
  } cases[] = {
      {XThread::kSaveMagic, true},
      {0x44524854, false},  // the bytes 54 48 52 44
      {0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.magic);
    const std::uint32_t handle = FreeHandle();
    Record record;
    record.Common({handle}).U32(c.magic).Text("Restored (F8000004)");
    record.Bytes(ThreadBlock(0x4000, false));
    ByteStream in = record.Stream();
    qel::test::LogCapture log;
    object_ref<XObject> thread = XObject::Restore(kernel(), Type::Thread, &in);
    EXPECT_EQ(static_cast<bool>(thread), c.accepted);
    EXPECT_EQ(log.Count(spdlog::level::err, "Could not restore XThread - invalid magic!"),
              c.accepted ? 0 : 1);
    // Covers both outcomes: a refused record gives null on both sides, an accepted one the same
    // object.
    EXPECT_EQ(table()->LookupObject<XObject>(handle).get(), thread.get());
    // Frees the handle and the slot, so the next case starts from a table like the one this case
    // found.
    if (thread) thread->Delete();
  }
}

TEST_F(KernelSaveTest, ThreadRecordsOutsideGuestMemoryAreRefused) {
  struct Case {
    const char* name;
    std::size_t offset;
    // Written over one field of a block that is otherwise acceptable. The last two cases rely on
    // the zeros around them: a slot area is set while the TLS address is 0, and a limit of 0x1000
    // stands above a base of 0.
    std::uint32_t value;
  } cases[] = {
      {"a PCR in no heap", 0x18, 0x0FFF0000},
      {"a TLS block in no heap", 0x0C, 0x0FFF0000},
      {"a slot area without a TLS block", 0x10, 0x40001000},
      {"a stack limit above its base", 0x20, 0x1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t handle = FreeHandle();
    std::vector<std::uint8_t> block = ThreadBlock(0x4001, false);
    std::memcpy(block.data() + c.offset, &c.value, 4);
    Record record;
    record.Common({handle}).U32(XThread::kSaveMagic).Text("Bad").Bytes(block);
    ByteStream in = record.Stream();
    qel::test::LogCapture log;
    EXPECT_FALSE(XObject::Restore(kernel(), Type::Thread, &in));
    EXPECT_EQ(log.Count(spdlog::level::err, "not in guest memory"), 1);
    EXPECT_FALSE(table()->LookupObject<XObject>(handle));
    // The id must not stay registered either, or a lookup would find a thread that was refused.
    EXPECT_FALSE(kernel()->GetThreadByID(0x4001));
  }
}

TEST_F(KernelSaveTest, EveryTruncatedObjectRecordIsRefused) {
  // Each kind's record as its Save writes it, cut short at every length
  // (the whole records come back in the round trip).
  object_ref<XThread> worker = MakeStoppedThread();
  struct Case {
    const char* name;
    Type type;
    object_ref<XObject> object;
  };
  object_ref<XMutant> mutant(new XMutant(kernel()));
  mutant->Initialize(false);
  object_ref<XSemaphore> semaphore(new XSemaphore(kernel()));
  ASSERT_TRUE(semaphore->Initialize(1, 3));
  object_ref<XSymbolicLink> link(new XSymbolicLink(kernel()));
  link->Initialize("a:", "b");
  object_ref<XNotifyListener> listener(new XNotifyListener(kernel()));
  listener->Initialize(0x2, 1);
  // A queued notification makes the listener's record longer, so the cuts also fall inside its
  // queue entries.
  listener->EnqueueNotification(0x02000001, 9);
  Case cases[] = {
      {"event", Type::Event, MakeEvent(false, true)},
      {"mutant", Type::Mutant, mutant},
      {"file", Type::File, OpenFile("game:\\data.bin")},
      {"semaphore", Type::Semaphore, semaphore},
      {"symbolic link", Type::SymbolicLink, link},
      {"listener", Type::NotifyListener, listener},
      {"thread", Type::Thread, worker},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.object);
    std::vector<std::uint8_t> record(1 << 16);
    ByteStream out(record.data(), record.size());
    ASSERT_TRUE(c.object->Save(&out));
    // Cut to the bytes really written, because the loop below takes its lengths from this size.
    record.resize(out.offset());
    const std::uint32_t handle = c.object->handle();
    // The slot must be free for the restore: the original gives it up.
    if (c.type == Type::Thread) EndThread(static_cast<XThread*>(c.object.get()));
    kernel()->UnregisterNotifyListener(listener.get());
    // Only the handle goes. The object itself lives on through the reference in the case.
    ASSERT_EQ(table()->RemoveHandle(handle), qel::X_STATUS_SUCCESS);
    // Starts with an empty stream and stops one byte short of the full record, which would restore
    // successfully.
    for (std::size_t length = 0; length < record.size(); ++length) {
      SCOPED_TRACE(length);
      ByteStream in(record.data(), length);
      EXPECT_FALSE(XObject::Restore(kernel(), c.type, &in));
      // Also keeps the loop honest: if a failed restore held on to the handle, the next length
      // would be refused for a taken slot and not for missing bytes.
      EXPECT_FALSE(table()->LookupObject<XObject>(handle));
    }
  }
}

TEST_F(KernelSaveTest, AFileThatNoLongerOpensIsNotRestored) {
  const std::uint32_t handle = FreeHandle();
  Record record;
  // The runtime's folder is given only data.bin, so the record is well formed and just the open
  // fails.
  record.Common({handle}).Text("game:\\missing.bin").U64(0);
  record.U32(qel::filesystem::File::kGenericRead).U8(0).U8(1);
  ByteStream in = record.Stream();
  qel::test::LogCapture log;
  EXPECT_FALSE(XObject::Restore(kernel(), Type::File, &in));
  EXPECT_EQ(log.Count(spdlog::level::err, "Failed to open XFile: error C"), 1);
  EXPECT_FALSE(table()->LookupObject<XObject>(handle));
}

TEST_F(KernelSaveTest, AMutantWhoseOwnerIsGoneComesBackUnowned) {
  const std::uint32_t handle = FreeHandle();
  Record record;
  // The handle number of slot 256, since (0xF8000400 - 0xF8000000) / 4 = 256. An owner that cannot
  // be found does not make the record corrupt; the mutant is restored without one.
  record.Common({handle}).U32(0xF8000400);  // no object there
  ByteStream in = record.Stream();
  object_ref<XObject> restored = XObject::Restore(kernel(), Type::Mutant, &in);
  ASSERT_TRUE(restored);
  auto* mutant = static_cast<XMutant*>(restored.get());
  EXPECT_EQ(mutant->owning_thread(), nullptr);
  EXPECT_TRUE(Signalled(mutant));
  EXPECT_EQ(mutant->ReleaseMutant(0, false, false), qel::X_STATUS_SUCCESS);
}

TEST_F(KernelSaveTest, AThreadSavedAsRunningGetsASuspendedHostThreadThatDoesNotResumeTheGuest) {
  const std::uint32_t handle = FreeHandle();
  std::vector<std::uint8_t> block = ThreadBlock(0x4100, true);
  const std::uint64_t r3 = 0x1234, lr = 0x82001000;
  const std::uint32_t cr1 = 0b1010;  // lt and eq
  // General registers are 8 bytes each from 0x40, so r3 lies at 0x58.
  std::memcpy(block.data() + 0x40 + 3 * 8, &r3, 8);
  std::memcpy(block.data() + 0x30, &lr, 8);
  // The condition field is saved as four bits in the order lt, gt, eq, so from the highest down:
  // 0b1010 gives 1, 0, 1, 0.
  std::memcpy(block.data() + 0xA44, &cr1, 4);
  block[0xA64] = 1;  // xer_ca
  Record thread_record;
  thread_record.Common({handle}).U32(XThread::kSaveMagic).Text("Runner").Bytes(block);
  ByteStream in = thread_record.Stream();
  object_ref<XObject> restored = XObject::Restore(kernel(), Type::Thread, &in);
  ASSERT_TRUE(restored);
  auto* thread = static_cast<XThread*>(restored.get());
  const PPCContext* ctx = thread->thread_state()->context();
  EXPECT_EQ(ctx->r3, r3);
  EXPECT_EQ(ctx->lr, lr);
  EXPECT_EQ(ctx->cr1.lt, 1);
  EXPECT_EQ(ctx->cr1.gt, 0);
  EXPECT_EQ(ctx->cr1.eq, 1);
  EXPECT_EQ(ctx->cr1.so, 0);
  EXPECT_EQ(ctx->xer_ca, 1);
  ASSERT_NE(thread->thread(), nullptr);
  // Threads made now do not take the restored id.
  object_ref<XThread> later(new XThread(kernel(), 0, 0, 0, 0, 0, false, false));
  // Restoring id 0x4100 must move the id counter past it, or a new thread could get the same id.
  EXPECT_GT(later->thread_id(), 0x4100u);

  // A mutant saved as the runner's is taken when the host thread starts.
  const std::uint32_t mutant_handle = FreeHandle();
  Record mutant_record;
  mutant_record.Common({mutant_handle}).U32(handle);
  ByteStream mutant_in = mutant_record.Stream();
  object_ref<XObject> mutant = XObject::Restore(kernel(), Type::Mutant, &mutant_in);
  ASSERT_TRUE(mutant);
  // The owner is recorded at once, although the host thread is still suspended and has not
  // acquired the host mutant yet.
  EXPECT_EQ(static_cast<XMutant*>(mutant.get())->owning_thread(), thread);

  // A running thread is not saved.
  std::vector<std::uint8_t> buffer(1 << 16);
  ByteStream out(buffer.data(), buffer.size());
  // Capturing must begin before the thread is resumed, because the message expected below is
  // logged by that thread.
  qel::test::LogCapture log;
  EXPECT_FALSE(thread->Save(&out));
  EXPECT_EQ(out.offset(), 0u);
  EXPECT_EQ(log.Count(spdlog::level::warn, "serialization not implemented"), 1);

  thread->thread()->Resume();
  // Waits for the host thread to end before the log and the mutant are checked; both depend on
  // what it did.
  ASSERT_EQ(qel::thread::Wait(thread->thread(), false, std::chrono::seconds(10)),
            qel::thread::WaitResult::kSuccess);
  EXPECT_EQ(log.Count(spdlog::level::err, "Thread restore not implemented"), 1);
  // The host thread took the mutant and ended holding it: it is abandoned.
  EXPECT_EQ(mutant->Wait(0, 0, 0, nullptr), qel::X_STATUS_ABANDONED_WAIT_0);
}

}  // namespace
