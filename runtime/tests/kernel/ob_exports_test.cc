// Object-manager exports through their shims, over a runtime with guest
// memory and the kernel state: handle counts kept by reference, dereference,
// open, duplicate and close, the object-type check, and event queries.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/core/status.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel/system/kernel_state.h"
#include "qel/system/object_table.h"
#include "qel/system/user_module.h"
#include "qel/system/xenumerator.h"
#include "qel/system/xevent.h"
#include "qel/system/xiocompletion.h"
#include "qel/system/xmutant.h"
#include "qel/system/xobject.h"
#include "qel/system/xsemaphore.h"
#include "qel/system/xsymbolic_link.h"
#include "qel/system/xthread.h"
#include "qel/system/xtimer.h"
#include "qel_test/export_call.h"
#include "qel_test/guest_buffer.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"
#include "qel_test/scoped_setting.h"
#include "runtime_export_call.h"

namespace {

using qel::system::object_ref;
using qel::system::XObject;
using qel::test::CallRuntimeExport;
using Type = XObject::Type;

// Written to the out word before a call, so a test can tell a word the export left alone from one
// it set to zero.
constexpr std::uint32_t kUntouched = 0xA5A5A5A5;
// Handle value that names the calling thread without a table entry. It resolves while
// SetCurrentThread has a thread installed and is an invalid handle otherwise.
constexpr std::uint32_t kCurrentThread = 0xFFFFFFFE;
constexpr std::uint32_t kCurrentProcess = 0xFFFFFFFF;

// Offsets of the object-type records in the kernel globals block.
constexpr std::uint32_t kThreadType = 0;
// The records lie 28 bytes apart. These are offsets, not addresses: type_record() adds the base of
// the globals block, so the thread type, at offset 0, still becomes a non-zero argument.
constexpr std::uint32_t kEventType = 28;
constexpr std::uint32_t kMutantType = 56;
constexpr std::uint32_t kSemaphoreType = 84;
constexpr std::uint32_t kTimerType = 112;

// Stands for the kinds of object that need more than a kernel state to be
// made (files, sockets, notification listeners): only the type tag matters
// here.
class PlainObject : public XObject {
 public:
  // Hands the type tag straight to XObject and sets up nothing more, which is enough for handle
  // counting, lookup and closing.
  PlainObject(qel::system::KernelState* kernel_state, Type type) : XObject(kernel_state, type) {}
};

// Tests share one 0x400-byte guest block, divided by fixed offsets: out word at 0, attributes at
// 0x20, their string at 0x30 and text at 0x40, C string at 0x60, event query result at 0x80, four
// dispatcher records from 0x100 and four ANSI strings from 0x200. A new helper has to stay out of
// these ranges, because nothing checks for overlap.
class ObExports : public testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so no test goes on with a
    // null block_.
    ASSERT_TRUE(guest_.ok());
    block_ = guest_.memory().SystemHeapAlloc(0x400);
    ASSERT_NE(block_, 0u);
    guest_.Write32(out_word(), kUntouched);
  }

  qel::system::KernelState* kernel() { return guest_.kernel_state(); }
  qel::system::util::ObjectTable* table() { return kernel()->object_table(); }
  std::uint32_t type_record(std::uint32_t offset) {
    return kernel()->guest_globals_address() + offset;
  }

  std::uint32_t out_word() const { return block_; }
  std::uint32_t read_out() { return guest_.Read32(out_word()); }

  // The result register is 64 bits wide. Statuses and handles take the low 32, so the rest is cut
  // off before any comparison.
  std::uint32_t Call(std::string_view name, std::initializer_list<std::uint64_t> args) {
    return static_cast<std::uint32_t>(CallRuntimeExport(guest_, name, args).r3);
  }

  // An object of any kind on main, with its first handle (count 1).
  object_ref<XObject> Make(Type type) {
    // The returned reference is a host reference, separate from the count in the handle's entry.
    // It keeps the object alive after the handle is closed, which lets tests look at the object
    // afterwards.
    switch (type) {
      case Type::Thread:
        // Registered, never started.
        return object_ref<XObject>(
            new qel::system::XThread(kernel(), 0, 0, 0, 0, 0, false, false));
      case Type::Event:
        return object_ref<XObject>(new qel::system::XEvent(kernel()));
      case Type::Mutant:
        return object_ref<XObject>(new qel::system::XMutant(kernel()));
      case Type::Semaphore: {
        auto* semaphore = new qel::system::XSemaphore(kernel());
        // EXPECT rather than ASSERT: gtest's fatal assertions return without a value, which a
        // function with a result cannot do.
        EXPECT_TRUE(semaphore->Initialize(0, 1));
        return object_ref<XObject>(semaphore);
      }
      case Type::Timer: {
        auto* timer = new qel::system::XTimer(kernel());
        timer->Initialize(0);
        return object_ref<XObject>(timer);
      }
      case Type::Module:
        return object_ref<XObject>(new qel::system::UserModule(kernel()));
      case Type::IOCompletion:
        return object_ref<XObject>(new qel::system::XIOCompletion(kernel()));
      case Type::Enumerator:
        return object_ref<XObject>(new qel::system::XStaticUntypedEnumerator(kernel(), 4, 16));
      case Type::SymbolicLink:
        return object_ref<XObject>(new qel::system::XSymbolicLink(kernel()));
      // Files, sockets and notification listeners end up here in the tests below.
      default:
        return object_ref<XObject>(new PlainObject(kernel(), type));
    }
  }

  // The number of references the handle's entry holds, found by releasing
  // them until the handle is gone (the handle is closed afterwards).
  int DrainHandleRefs(std::uint32_t handle) {
    // The handle is passed by value because the object's own handle() reads 0 once the entry is
    // gone. A fresh object gives 1: the first lookup succeeds, one release removes the entry, and
    // the second lookup fails. After one ObReferenceObjectByHandle the result is 2.
    int refs = 0;
    // The limit of 100 ends the loop if releasing does not remove the entry; the caller's
    // comparison then fails instead of the test hanging.
    while (table()->LookupObject<XObject>(handle) && refs < 100) {
      EXPECT_EQ(table()->ReleaseHandle(handle), qel::X_STATUS_SUCCESS);
      ++refs;
    }
    return refs;
  }

  // A guest dispatcher header the guest initialised itself: `kind` and
  // `signal`, wait list self-linked. Returns its guest address.
  std::uint32_t GuestRecord(std::uint8_t kind, std::int32_t signal) {
    // Each call takes the next 0x40-byte slot, so a record bound earlier in the test is not handed
    // out again. Four slots fit (0x100 to 0x1FF) before the ANSI strings begin.
    const std::uint32_t address = block_ + 0x100 + 0x40 * records_++;
    // The kind belongs in the first byte of the record, which is the top byte of a word in the
    // guest's big-endian order.
    guest_.Write32(address, std::uint32_t{kind} << 24);
    guest_.Write32(address + 4, static_cast<std::uint32_t>(signal));
    // Both links point at the list head itself, which is how an empty list looks. Once an object
    // is bound, bytes 8 to 15 hold the binding marker instead.
    guest_.Write32(address + 8, address + 8);
    guest_.Write32(address + 12, address + 8);
    return address;
  }

  // X_OBJECT_ATTRIBUTES naming `name` (not terminated). Returns its address.
  std::uint32_t Attributes(std::string_view name) {
    // The addresses are fixed, so a second call overwrites the first name. Use the result before
    // asking for another one. Up to 31 characters and the trailing byte fit before the C string at
    // 0x60.
    const std::uint32_t attributes = block_ + 0x20;
    const std::uint32_t string = block_ + 0x30;
    const std::uint32_t text = block_ + 0x40;
    guest_.Write32(attributes, 0);
    guest_.Write32(attributes + 4, string);
    guest_.Write32(attributes + 8, 0);
    // Length in the high half and maximum length in the low half, equal here: "lock" gives
    // 0x00040004.
    guest_.Write32(string, static_cast<std::uint32_t>(name.size()) << 16 |
                               static_cast<std::uint32_t>(name.size()));
    guest_.Write32(string + 4, text);
    std::uint8_t* host = guest_.memory().TranslateVirtual(text);
    std::memcpy(host, name.data(), name.size());
    host[name.size()] = 'X';  // the length counts, not a terminator
    return attributes;
  }

  // An X_ANSI_STRING of `text` (not terminated) in slot `slot` (0 to 3).
  // Returns its address.
  std::uint32_t AnsiString(int slot, std::string_view text) {
    // Two slots can be in use at once, as a link needs both its path and its target in memory. A
    // slot holds the 8-byte header and 0x78 bytes of text, so at most 119 characters and the
    // trailing byte.
    const std::uint32_t string = block_ + 0x200 + 0x80 * slot;
    const std::uint32_t buffer = string + 8;
    // The maximum length is one more than the length, since it counts the trailing byte: "X:"
    // gives 0x00020003.
    guest_.Write32(string, static_cast<std::uint32_t>(text.size()) << 16 |
                               static_cast<std::uint32_t>(text.size() + 1));
    guest_.Write32(string + 4, buffer);
    std::uint8_t* host = guest_.memory().TranslateVirtual(buffer);
    std::memcpy(host, text.data(), text.size());
    // An export that read past the length would pick up this Z, and the link would then have
    // another name or target than the test expects.
    host[text.size()] = 'Z';
    return string;
  }

  // The target of the link that `path` falls under; empty when none.
  std::string LinkTarget(std::string_view path) {
    // The target is filled in by the file system when a link matches. An empty result therefore
    // stands for "no link", which the deletion tests rely on.
    std::string target;
    if (!kernel()->file_system()->FindSymbolicLink(path, target)) return "";
    return target;
  }

  // A NUL-terminated name. Returns its address.
  std::uint32_t CString(std::string_view name) {
    // Shares one address between calls, like Attributes(). The text and its terminator have 0x20
    // bytes before the event query result at 0x80.
    const std::uint32_t text = block_ + 0x60;
    std::uint8_t* host = guest_.memory().TranslateVirtual(text);
    std::memcpy(host, name.data(), name.size());
    host[name.size()] = 0;
    return text;
  }

  // gtest builds a new fixture for each test, so the block and the record counter start over with
  // it.
  qel::test::GuestRuntime guest_;
  std::uint32_t block_ = 0;
  int records_ = 0;
};

// Twelve kinds are each tried with four type arguments. Five of them have a type record and accept
// only 0 or their own; the other seven accept whatever value is passed, even one that is no
// address of a record.
TEST_F(ObExports, ReferenceByHandleChecksTheTypeOfTheKindsThatHaveOne) {
  struct Case {
    Type kind;
    // The marker cannot be 0, because 0 is the real offset of the thread type.
    std::uint32_t own_type;  // offset; -1u: the kind is not checked
  } cases[] = {
      {Type::Thread, kThreadType}, {Type::Event, kEventType},
      {Type::Mutant, kMutantType}, {Type::Semaphore, kSemaphoreType},
      {Type::Timer, kTimerType},   {Type::Module, ~0u},
      {Type::File, ~0u},           {Type::IOCompletion, ~0u},
      {Type::NotifyListener, ~0u}, {Type::Enumerator, ~0u},
      {Type::Socket, ~0u},         {Type::SymbolicLink, ~0u},
  };
  for (const Case& c : cases) {
    const bool checked = c.own_type != ~0u;
    // Type 0, the kind's own record, another kind's record, and a value that
    // is no record at all.
    const std::uint32_t other = type_record(c.own_type == kEventType ? kThreadType : kEventType);
    struct Argument {
      std::uint32_t type;
      bool accepted;
    } arguments[] = {
        {0, true},
        {checked ? type_record(c.own_type) : type_record(kEventType), true},
        {other, !checked},
        {0x12345678, !checked},
    };
    for (const Argument& a : arguments) {
      SCOPED_TRACE(testing::Message()
                   << XObject::TypeName(c.kind) << " type " << std::hex << a.type);
      // A new object for each argument, because DrainHandleRefs closes the handle at the end of
      // the round.
      object_ref<XObject> object = Make(c.kind);
      guest_.Write32(out_word(), kUntouched);
      const std::uint32_t status =
          Call("ObReferenceObjectByHandle", {object->handle(), a.type, out_word()});
      if (a.accepted) {
        EXPECT_EQ(status, qel::X_STATUS_SUCCESS);
        EXPECT_EQ(read_out(), object->guest_object());
        // One reference from creation and one from the export. A refused call must give back what
        // its lookup took, so the other branch expects 1.
        EXPECT_EQ(DrainHandleRefs(object->handle()), 2);
      } else {
        EXPECT_EQ(status, qel::X_STATUS_OBJECT_TYPE_MISMATCH);
        EXPECT_EQ(read_out(), kUntouched);
        EXPECT_EQ(DrainHandleRefs(object->handle()), 1);
      }
    }
  }
}

// Type 0 skips the type check. The out word receives the address of the object's guest body, not
// its handle, and two successful calls raise the count from 1 to 3.
TEST_F(ObExports, ReferenceByHandleGivesTheGuestBodyAddress) {
  object_ref<XObject> semaphore = Make(Type::Semaphore);
  // Checked first, so that the comparison below cannot pass with zero on both sides.
  ASSERT_NE(semaphore->guest_object(), 0u);
  EXPECT_EQ(Call("ObReferenceObjectByHandle", {semaphore->handle(), 0, out_word()}),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(read_out(), semaphore->guest_object());
  // Without an out word only the count changes.
  EXPECT_EQ(Call("ObReferenceObjectByHandle", {semaphore->handle(), 0, 0}), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(DrainHandleRefs(semaphore->handle()), 3);
}

TEST_F(ObExports, ReferenceByHandleOfTheCallingThread) {
  object_ref<XObject> thread = Make(Type::Thread);
  // Makes this object the guest thread of the calling host thread, which is what the pseudo-handle
  // resolves to.
  qel::system::XThread::SetCurrentThread(static_cast<qel::system::XThread*>(thread.get()));
  EXPECT_EQ(
      Call("ObReferenceObjectByHandle", {kCurrentThread, type_record(kThreadType), out_word()}),
      qel::X_STATUS_SUCCESS);
  EXPECT_EQ(read_out(), thread->guest_object());
  // The type check applies to the pseudo-handle too: a thread asked for as an event is refused.
  EXPECT_EQ(Call("ObReferenceObjectByHandle", {kCurrentThread, type_record(kEventType), 0}),
            qel::X_STATUS_OBJECT_TYPE_MISMATCH);
  // The setting outlives the test body while the thread object does not, so it has to be cleared
  // before the reference goes away.
  qel::system::XThread::SetCurrentThread(nullptr);
  // The accepted call added one reference and the refused one none, so 1 + 1 = 2.
  EXPECT_EQ(DrainHandleRefs(thread->handle()), 2);
}

TEST_F(ObExports, ReferenceByHandleOfNoObjectIsAnInvalidHandle) {
  // This reference keeps the event alive, so the closed handle fails because its table entry is
  // gone, not because the object was destroyed.
  object_ref<XObject> closed = Make(Type::Event);
  const std::uint32_t closed_handle = closed->handle();
  ASSERT_EQ(table()->RemoveHandle(closed_handle), qel::X_STATUS_SUCCESS);
  // The calling host thread runs no guest thread here.
  for (const std::uint32_t handle :
       {0u, kCurrentProcess, kCurrentThread, closed_handle, 0xF8000000u + 4 * 0x100000u, 0x1234u}) {
    SCOPED_TRACE(testing::Message() << std::hex << handle);
    EXPECT_EQ(Call("ObReferenceObjectByHandle", {handle, 0, out_word()}),
              qel::X_STATUS_INVALID_HANDLE);
    // The word is filled once, in SetUp, and has to keep that value through all six calls.
    EXPECT_EQ(read_out(), kUntouched);
  }
}

TEST_F(ObExports, FrequentExportsTraceOnlyWhileNoisyLoggingIsOn) {
  object_ref<XObject> event = Make(Type::Event);
  // The capture spans the quiet and the noisy calls. The counts of 1 below therefore also show
  // that the first call, made before the setting changed, left no trace line.
  qel::test::LogCapture capture;
  Call("ObReferenceObjectByHandle", {event->handle(), 0, out_word()});
  EXPECT_EQ(capture.Count("[ObReferenceObjectByHandle]"), 0);
  qel::test::ScopedSetting noisy("log_noisy", "true");
  Call("ObReferenceObjectByHandle", {event->handle(), 0, out_word()});
  char expected[64];
  // The handle is only known at run time, so the expected text is built here. The type is written
  // out as 0x0 because %#x prints a zero without its prefix.
  std::snprintf(expected, sizeof(expected), "[ObReferenceObjectByHandle] handle=%#x type=0x0",
                event->handle());
  EXPECT_EQ(capture.Count(spdlog::level::trace, expected, "krnl"), 1);
  EXPECT_EQ(
      capture.Count(spdlog::level::trace, "[ObReferenceObjectByHandle] -> 0x0 obj=0x0", "krnl"), 1);
  // The argument is traced as passed, even when the address belongs to no object.
  Call("ObDereferenceObject", {0xDEADF00D});
  EXPECT_EQ(capture.Count(spdlog::level::trace, "[ObDereferenceObject] ptr=0xdeadf00d", "krnl"), 1);
  Call("NtClose", {0});
  EXPECT_EQ(capture.Count(spdlog::level::trace, "[NtClose] handle=0x0", "krnl"), 1);
  // 0xc0000008 is the invalid-handle status, traced here as the result of closing handle 0.
  EXPECT_EQ(capture.Count(spdlog::level::trace, "[NtClose] -> 0xc0000008", "krnl"), 1);
}

// The name is matched without regard to case. The count goes from 1 to 3, where a reference by
// handle would leave 2, so a guest that takes an object by name holds two references to give back.
TEST_F(ObExports, ReferenceByNameAddsTwoHandleReferences) {
  object_ref<XObject> event = Make(Type::Event);
  ASSERT_EQ(table()->AddNameMapping("\\BaseNamedObjects\\Ready", event->handle()),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Call("ObReferenceObjectByName",
                 {CString("\\basenamedobjects\\READY"), 0, type_record(kEventType), 0, out_word()}),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(read_out(), event->guest_object());
  EXPECT_EQ(DrainHandleRefs(event->handle()), 3);
}

// A null name pointer is answered like an unknown name, not as a bad parameter. The final count of
// 1 also shows that registering a name adds no reference to the handle.
TEST_F(ObExports, ReferenceByAnUnknownNameLeavesTheOutWord) {
  object_ref<XObject> event = Make(Type::Event);
  ASSERT_EQ(table()->AddNameMapping("Known", event->handle()), qel::X_STATUS_SUCCESS);
  for (const std::uint32_t name : {CString("Unknown"), 0u}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Call("ObReferenceObjectByName", {name, 0, 0, 0, out_word()}),
              qel::X_STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(read_out(), kUntouched);
  }
  EXPECT_EQ(DrainHandleRefs(event->handle()), 1);
}

// In contrast to the reference by name, this returns the handle itself rather than the body
// address, and it adds one reference instead of two. The lower-case "lock" finds "Lock".
TEST_F(ObExports, OpenByNameAddsOneHandleReference) {
  object_ref<XObject> mutant = Make(Type::Mutant);
  ASSERT_EQ(table()->AddNameMapping("Lock", mutant->handle()), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Call("ObOpenObjectByName", {Attributes("lock"), 0, 0, out_word()}),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(read_out(), mutant->handle());
  EXPECT_EQ(DrainHandleRefs(mutant->handle()), 2);
}

TEST_F(ObExports, OpenByNameFailures) {
  object_ref<XObject> mutant = Make(Type::Mutant);
  ASSERT_EQ(table()->AddNameMapping("Lock", mutant->handle()), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Call("ObOpenObjectByName", {Attributes("Nobody"), 0, 0, out_word()}),
            qel::X_STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(read_out(), kUntouched);
  // "Lo" is a prefix of the registered name, not the name.
  EXPECT_EQ(Call("ObOpenObjectByName", {Attributes("Lo"), 0, 0, out_word()}),
            qel::X_STATUS_OBJECT_NAME_NOT_FOUND);
  // Kept in a variable because the next call uses the same attributes again, with their string
  // pointer cleared.
  const std::uint32_t empty = Attributes("");
  EXPECT_EQ(Call("ObOpenObjectByName", {empty, 0, 0, out_word()}),
            qel::X_STATUS_OBJECT_NAME_NOT_FOUND);
  guest_.Write32(empty + 4, 0);  // no name string at all
  EXPECT_EQ(Call("ObOpenObjectByName", {empty, 0, 0, out_word()}),
            qel::X_STATUS_OBJECT_NAME_NOT_FOUND);
  // Missing attributes are a parameter error, unlike attributes that carry an empty name or none,
  // which count as a name that was not found.
  EXPECT_EQ(Call("ObOpenObjectByName", {0, 0, 0, out_word()}), qel::X_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(read_out(), kUntouched);
  // None of the five failed opens may leave a reference behind on the one object that does have a
  // name.
  EXPECT_EQ(DrainHandleRefs(mutant->handle()), 1);
}

// The body already belongs to an object with a handle, so the export returns that handle and adds
// a reference (1 to 2) instead of making a second handle.
TEST_F(ObExports, OpenByPointerOfABoundBodyGivesItsHandle) {
  object_ref<XObject> semaphore = Make(Type::Semaphore);
  EXPECT_EQ(Call("ObOpenObjectByPointer", {semaphore->guest_object(), out_word()}),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(read_out(), semaphore->handle());
  EXPECT_EQ(DrainHandleRefs(semaphore->handle()), 2);
}

// A record the guest filled in by itself has no object behind it at first. The first open makes
// one whose type follows the kind byte: 0 and 1 become events, 2 a mutant, 5 a semaphore.
TEST_F(ObExports, OpenByPointerBindsAGuestRecordToANewObject) {
  struct Case {
    std::uint8_t kind;
    Type type;
  } cases[] = {{0, Type::Event}, {1, Type::Event}, {2, Type::Mutant}, {5, Type::Semaphore}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    const std::uint32_t record = GuestRecord(c.kind, 1);
    ASSERT_EQ(Call("ObOpenObjectByPointer", {record, out_word()}), qel::X_STATUS_SUCCESS);
    const std::uint32_t handle = read_out();
    // This lookup takes a host reference only; it does not count in the handle's entry.
    object_ref<XObject> object = table()->LookupObject<XObject>(handle);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->type(), c.type);
    // The record is bound now: a second open finds the same object.
    EXPECT_EQ(Call("ObOpenObjectByPointer", {record, out_word()}), qel::X_STATUS_SUCCESS);
    EXPECT_EQ(read_out(), handle);
    // One reference from creating the object and one from each of the two opens.
    EXPECT_EQ(DrainHandleRefs(handle), 3);
  }
}

// Neither a null address nor a record of an unsupported kind may create an object, and the out
// word stays as it was in both cases.
TEST_F(ObExports, OpenByPointerOfNoObjectIsUnsuccessful) {
  // Kind 3 is no dispatcher object made on first use.
  for (const std::uint32_t address : {0u, GuestRecord(3, 0)}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(Call("ObOpenObjectByPointer", {address, out_word()}), qel::X_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(read_out(), kUntouched);
  }
}

// A second thread is registered first, so a lookup that ignored the id and took the first thread
// would be noticed. The result is the body address, and only the thread asked for gains a
// reference.
TEST_F(ObExports, LookupThreadByIdAddsOneHandleReference) {
  object_ref<XObject> other = Make(Type::Thread);
  object_ref<XObject> thread = Make(Type::Thread);
  const std::uint32_t id = static_cast<qel::system::XThread*>(thread.get())->thread_id();
  EXPECT_EQ(Call("ObLookupThreadByThreadId", {id, out_word()}), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(read_out(), thread->guest_object());
  EXPECT_EQ(DrainHandleRefs(thread->handle()), 2);
  EXPECT_EQ(DrainHandleRefs(other->handle()), 1);
}

TEST_F(ObExports, LookupThreadByAnUnknownIdIsNotFound) {
  object_ref<XObject> thread = Make(Type::Thread);
  // The test registers a single thread, so an id 1000 higher belongs to none.
  const std::uint32_t id = static_cast<qel::system::XThread*>(thread.get())->thread_id();
  EXPECT_EQ(Call("ObLookupThreadByThreadId", {id + 1000, out_word()}), qel::X_STATUS_NOT_FOUND);
  EXPECT_EQ(read_out(), kUntouched);
  EXPECT_EQ(DrainHandleRefs(thread->handle()), 1);
}

// The export gets the body address that the reference call wrote, finds the object from it and
// releases one reference of its handle, taking the count from 2 back to 1.
TEST_F(ObExports, DereferenceDropsOneHandleReference) {
  object_ref<XObject> semaphore = Make(Type::Semaphore);
  ASSERT_EQ(Call("ObReferenceObjectByHandle", {semaphore->handle(), 0, out_word()}),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Call("ObDereferenceObject", {read_out()}), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(DrainHandleRefs(semaphore->handle()), 1);
}

TEST_F(ObExports, DereferenceOfTheLastReferenceClosesTheHandle) {
  object_ref<XObject> semaphore = Make(Type::Semaphore);
  // Read before the call, since the object forgets its handle when the entry is removed.
  const std::uint32_t handle = semaphore->handle();
  EXPECT_EQ(Call("ObDereferenceObject", {semaphore->guest_object()}), qel::X_STATUS_SUCCESS);
  // The local reference still holds the semaphore, so a failing lookup shows that the table entry
  // is gone.
  EXPECT_FALSE(table()->LookupObject<XObject>(handle));
}

// Success is returned even for an address with no object behind it, so the status tells a caller
// nothing. The semaphore is there to show that no unrelated handle loses a reference.
TEST_F(ObExports, DereferenceOfNoObjectSucceedsAndChangesNothing) {
  object_ref<XObject> semaphore = Make(Type::Semaphore);
  for (const std::uint32_t address : {0xDEADF00Du, 0u, GuestRecord(3, 0)}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(Call("ObDereferenceObject", {address}), qel::X_STATUS_SUCCESS);
  }
  EXPECT_EQ(DrainHandleRefs(semaphore->handle()), 1);
}

// The source is closed only when the options equal exactly 1. The values 3 and 0x80000001 also
// have the lowest bit set and leave the source open, so the export compares the whole value and
// does not test a bit.
TEST_F(ObExports, DuplicateObjectByOptions) {
  struct Case {
    std::uint32_t options;
    bool source_closed;
  } cases[] = {{0, false}, {1, true}, {2, false}, {3, false}, {0x80000001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    object_ref<XObject> event = Make(Type::Event);
    const std::uint32_t source = event->handle();
    guest_.Write32(out_word(), kUntouched);
    EXPECT_EQ(Call("NtDuplicateObject", {source, out_word(), c.options}), qel::X_STATUS_SUCCESS);
    const std::uint32_t duplicate = read_out();
    EXPECT_NE(duplicate, source);
    // A duplicate is a new handle to the same object, not a copy of the object.
    EXPECT_EQ(table()->LookupObject<XObject>(duplicate).get(), event.get());
    EXPECT_EQ(table()->LookupObject<XObject>(source).get(),
              c.source_closed ? nullptr : event.get());
  }
}

// Unlike the Ob exports above, this one does write its out word on failure: it stores 0xFFFFFFFF.
TEST_F(ObExports, DuplicateOfAnInvalidSourceWritesTheInvalidHandleValue) {
  for (const std::uint32_t options : {0u, 1u}) {
    SCOPED_TRACE(options);
    // Filled again each round, because the round before left the very value that is expected here.
    guest_.Write32(out_word(), kUntouched);
    EXPECT_EQ(Call("NtDuplicateObject", {0xF8000000u + 4 * 0x1000u, out_word(), options}),
              qel::X_STATUS_INVALID_HANDLE);
    EXPECT_EQ(read_out(), 0xFFFFFFFFu);
  }
}

TEST_F(ObExports, CloseDropsOneReferenceOfTheHandle) {
  object_ref<XObject> event = Make(Type::Event);
  const std::uint32_t handle = event->handle();
  // Raises the count to 2, so the first close leaves the handle usable, the second removes it, and
  // the third finds nothing to close.
  ASSERT_EQ(table()->RetainHandle(handle), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Call("NtClose", {handle}), qel::X_STATUS_SUCCESS);
  EXPECT_TRUE(table()->LookupObject<XObject>(handle));
  EXPECT_EQ(Call("NtClose", {handle}), qel::X_STATUS_SUCCESS);
  EXPECT_FALSE(table()->LookupObject<XObject>(handle));
  EXPECT_EQ(Call("NtClose", {handle}), qel::X_STATUS_INVALID_HANDLE);
  EXPECT_EQ(Call("NtClose", {0}), qel::X_STATUS_INVALID_HANDLE);
}

TEST_F(ObExports, CloseWorksOnEveryKindOfObject) {
  const Type kinds[] = {Type::Enumerator,     Type::Event,     Type::File,
                        Type::IOCompletion,   Type::Module,    Type::Mutant,
                        Type::NotifyListener, Type::Semaphore, Type::Socket,
                        Type::SymbolicLink,   Type::Thread,    Type::Timer};
  for (const Type kind : kinds) {
    SCOPED_TRACE(XObject::TypeName(kind));
    object_ref<XObject> object = Make(kind);
    const std::uint32_t handle = object->handle();
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(Call("NtClose", {handle}), qel::X_STATUS_SUCCESS);
    EXPECT_FALSE(table()->LookupObject<XObject>(handle));
    // Removing the entry also resets the handle the object remembers. This can be read because the
    // local reference keeps the object alive.
    EXPECT_EQ(object->handle(), 0u);
  }
}

TEST_F(ObExports, CloseOfANamedObjectFreesTheName) {
  object_ref<XObject> event = Make(Type::Event);
  const std::uint32_t attributes = Attributes("Gate");
  // Registers the event under the name in the attributes. The same guest structure then serves for
  // the lookup after the close.
  event->SetAttributes(attributes);
  // The event itself lives on through the local reference, so the name has to be dropped along
  // with the handle and not only when the object is destroyed.
  EXPECT_EQ(Call("NtClose", {event->handle()}), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Call("ObOpenObjectByName", {attributes, 0, 0, out_word()}),
            qel::X_STATUS_OBJECT_NAME_NOT_FOUND);
}

// The first result word gives the event type (0 manual-reset, 1 auto-reset) and the second the
// signal state. Each event is queried twice, so a query that consumed the signal of an auto-reset
// event would show up in the second round.
TEST_F(ObExports, QueryEventReportsTypeAndStateAndChangesNothing) {
  struct Case {
    std::uint8_t kind;
    std::int32_t signal;
    std::uint32_t type;
    std::uint32_t state;
  } cases[] = {{1, 1, 1, 1}, {1, 0, 1, 0}, {0, 1, 0, 1}, {0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int{c.kind} << " signal " << c.signal);
    ASSERT_EQ(Call("ObOpenObjectByPointer", {GuestRecord(c.kind, c.signal), out_word()}),
              qel::X_STATUS_SUCCESS);
    const std::uint32_t handle = read_out();
    const std::uint32_t info = block_ + 0x80;
    for (int query = 0; query < 2; ++query) {
      guest_.Write32(info, kUntouched);
      guest_.Write32(info + 4, kUntouched);
      EXPECT_EQ(Call("NtQueryEvent", {handle, info}), qel::X_STATUS_SUCCESS);
      EXPECT_EQ(guest_.Read32(info), c.type);
      EXPECT_EQ(guest_.Read32(info + 4), c.state);
    }
    // A signalled auto-reset event still releases one wait afterwards.
    object_ref<XObject> event = table()->LookupObject<XObject>(handle);
    // A timeout of zero makes the wait return at once: success if the event was signalled, 0x102
    // (timeout) if not.
    const std::int64_t poll = 0;
    EXPECT_EQ(event->Wait(0, 0, 0, &poll), c.state ? qel::X_STATUS_SUCCESS : 0x102u);
  }
}

// A valid handle of another kind gets the same status as no handle at all, not a type mismatch.
// The mutant's count must still be 1 afterwards, so the lookup may not leak a reference.
TEST_F(ObExports, QueryEventOfAnythingButAnEventIsAnInvalidHandle) {
  object_ref<XObject> mutant = Make(Type::Mutant);
  const std::uint32_t info = block_ + 0x80;
  guest_.Write32(info, kUntouched);
  for (const std::uint32_t handle : {mutant->handle(), 0u, 0xF8000000u + 4 * 0x1000u}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(Call("NtQueryEvent", {handle, info}), qel::X_STATUS_INVALID_HANDLE);
    EXPECT_EQ(guest_.Read32(info), kUntouched);
  }
  EXPECT_EQ(DrainHandleRefs(mutant->handle()), 1);
}

// Guest memory is reused: a record the guest initialises again keeps the
// binding marker of the object that lay there before (a critical section's
// initialisation leaves those bytes alone). The record must get an object of
// its own kind, never the old one's handle or whatever that handle names now.
TEST_F(ObExports, AReusedRecordIsBoundOnlyToAnObjectOfItsKind) {
  struct Case {
    const char* name;
    std::uint8_t first_kind;
    std::uint8_t second_kind;
    bool close_first;          // the first object's handle is closed before the reuse
    bool reuse_the_handle;     // and a semaphore takes its slot
    std::uint32_t event_type;  // of the object the reused record gets
  } cases[] = {
      {"auto-reset after manual-reset", 0, 1, false, false, 1},
      {"manual-reset after auto-reset", 1, 0, false, false, 0},
      {"an event whose old handle names a semaphore now", 1, 1, true, true, 1},
      {"an event after a mutant", 2, 1, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t record = GuestRecord(c.first_kind, 0);
    ASSERT_EQ(Call("ObOpenObjectByPointer", {record, out_word()}), qel::X_STATUS_SUCCESS);
    const std::uint32_t first_handle = read_out();
    // Held for the whole round. While the first object exists, a new one cannot be placed at its
    // address, so comparing the two pointers below is meaningful.
    object_ref<XObject> first = table()->LookupObject<XObject>(first_handle);
    ASSERT_TRUE(first);
    // Declared outside the branch so that the semaphore keeps the old handle occupied until the
    // round ends.
    object_ref<XObject> squatter;
    if (c.close_first) {
      ASSERT_EQ(table()->RemoveHandle(first_handle), qel::X_STATUS_SUCCESS);
      if (c.reuse_the_handle) {
        squatter = Make(Type::Semaphore);
        // The case depends on the table giving the freed slot to the next object. Without that,
        // the old handle would name nothing and the mix-up would not be exercised.
        ASSERT_EQ(squatter->handle(), first_handle) << "the freed slot was not reused";
      }
    }
    // The guest initialises the record again; bytes 8 to 15 stay as they were.
    guest_.Write32(record, std::uint32_t{c.second_kind} << 24);
    // The record was first set up with signal 0. With 1 here, the state read back below proves
    // that the object was made from the new contents.
    guest_.Write32(record + 4, 1);

    ASSERT_EQ(Call("ObOpenObjectByPointer", {record, out_word()}), qel::X_STATUS_SUCCESS);
    const std::uint32_t second_handle = read_out();
    object_ref<XObject> second = table()->LookupObject<XObject>(second_handle);
    ASSERT_TRUE(second);
    // The type tag alone cannot tell the two event cases apart, since both objects are events;
    // they differ only in reset type, which the query checks.
    EXPECT_NE(second.get(), first.get());
    if (squatter) {
      EXPECT_NE(second.get(), squatter.get());
    }
    ASSERT_EQ(second->type(), Type::Event);
    const std::uint32_t info = block_ + 0x80;
    ASSERT_EQ(Call("NtQueryEvent", {second_handle, info}), qel::X_STATUS_SUCCESS);
    EXPECT_EQ(guest_.Read32(info), c.event_type);
    EXPECT_EQ(guest_.Read32(info + 4), 1u);
    // From now on the record names the new object.
    ASSERT_EQ(Call("ObOpenObjectByPointer", {record, out_word()}), qel::X_STATUS_SUCCESS);
    // The marker was rewritten when the new object was bound, so opening the record again must not
    // create a third object.
    EXPECT_EQ(read_out(), second_handle);
  }
}

TEST_F(ObExports, CreateSymbolicLinkDropsTheDosDevicePrefix) {
  EXPECT_EQ(Call("ObCreateSymbolicLink",
                 {AnsiString(0, "\\??\\X:"), AnsiString(1, "\\Device\\Harddisk0\\Partition1")}),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(LinkTarget("X:\\save.dat"), "\\Device\\Harddisk0\\Partition1");
  // Deletion takes the path as given: the prefixed form names no link.
  EXPECT_EQ(Call("ObDeleteSymbolicLink", {AnsiString(0, "\\??\\X:")}), qel::X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(LinkTarget("X:\\save.dat"), "\\Device\\Harddisk0\\Partition1");
  // Deletion ignores case, so "x:" removes "X:". A second deletion then finds nothing.
  EXPECT_EQ(Call("ObDeleteSymbolicLink", {AnsiString(0, "x:")}), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(LinkTarget("X:\\save.dat"), "");
  EXPECT_EQ(Call("ObDeleteSymbolicLink", {AnsiString(0, "X:")}), qel::X_STATUS_UNSUCCESSFUL);
}

// White space at both ends is dropped, "." and ".." are resolved, slashes become backslashes and a
// trailing separator is removed: "Y:\a\..\b\.\" becomes "Y:\b". Deletion trims its argument too.
TEST_F(ObExports, CreateSymbolicLinkTrimsAndCanonicalisesBothPaths) {
  EXPECT_EQ(Call("ObCreateSymbolicLink",
                 {AnsiString(0, " Y:\\a\\..\\b\\.\\\r\n"), AnsiString(1, "\t\\Device/./Cdrom0/ ")}),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(LinkTarget("Y:\\b\\file"), "\\Device\\Cdrom0");
  EXPECT_EQ(LinkTarget("Y:\\a\\file"), "");
  EXPECT_EQ(Call("ObDeleteSymbolicLink", {AnsiString(0, "\tY:\\b\n")}), qel::X_STATUS_SUCCESS);
  EXPECT_EQ(LinkTarget("Y:\\b\\file"), "");
}

TEST_F(ObExports, CreateSymbolicLinkOfAPathThatIsNotUtf8IsRefused) {
  qel::test::LogCapture capture;
  EXPECT_EQ(Call("ObCreateSymbolicLink", {AnsiString(0, "\xFF:"), AnsiString(1, "\\Device")}),
            qel::X_STATUS_UNSUCCESSFUL);
  // The byte 0xC3 opens a two-byte UTF-8 sequence that the string ends without completing. Here
  // the target is at fault, while the call before has the bad byte in the link path.
  EXPECT_EQ(Call("ObCreateSymbolicLink", {AnsiString(0, "R:"), AnsiString(1, "\\Dev\xC3")}),
            qel::X_STATUS_UNSUCCESSFUL);
  // Counted before the deletions below, so it covers one warning for each refused creation.
  EXPECT_EQ(capture.Count(spdlog::level::warn, "not UTF-8", "krnl"), 2);
  EXPECT_EQ(LinkTarget("R:\\file"), "");
  EXPECT_EQ(Call("ObDeleteSymbolicLink", {AnsiString(0, "\xFF:")}), qel::X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(Call("ObDeleteSymbolicLink", {AnsiString(0, "Q:")}), qel::X_STATUS_UNSUCCESSFUL);
}

}  // namespace
