#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "exception_handler_fixture.h"
#include "qel/core/exception_handler.h"
#include "qel/core/memory.h"
#include "qel/core/sanitizer_build.h"
#include "qel_test/log_capture.h"

namespace {

using namespace exception_handler_test;
using qel::arch::X64Register;
using Operation = Exception::AccessViolationOperation;

struct Seen {
  int calls = 0;
  Exception::Code code = Exception::Code::kInvalidException;
  Operation operation = Operation::kUnknown;
  std::uint64_t address = 0;
};

// Records the fault, opens the page and lets the access run again.
struct OpeningHandler {
  GuardedPage* page;
  Seen seen;
  static bool Handle(Exception* ex, void* data) {
    auto* self = static_cast<OpeningHandler*>(data);
    if (ex->code() != Exception::Code::kAccessViolation || !self->page->Contains(ex->fault_address())) {
      return false;
    }
    self->seen.calls++;
    self->seen.code = ex->code();
    self->seen.operation = ex->access_violation_operation();
    self->seen.address = ex->fault_address();
    self->page->Open();
    return true;
  }
};

TEST(HostFaults, ReadAndWriteFaultsReachTheHandler) {
  GuardedPage page;
  OpeningHandler handler{&page, {}};
  ExceptionHandler::Install(OpeningHandler::Handle, &handler);
  struct Case {
    const char* name;
    bool write;
    Operation operation;
  } cases[] = {{"read", false, Operation::kRead}, {"write", true, Operation::kWrite}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page.Close();
    handler.seen = {};
    volatile std::uint8_t* p = page.get() + 8;
    if (c.write) {
      *p = 0x55;
      EXPECT_EQ(page.get()[8], 0x55);
    } else {
      EXPECT_EQ(*p, 0x2A);
    }
    EXPECT_EQ(handler.seen.calls, 1);
    EXPECT_EQ(handler.seen.code, Exception::Code::kAccessViolation);
    EXPECT_EQ(handler.seen.operation, c.operation);
    EXPECT_EQ(handler.seen.address, reinterpret_cast<std::uint64_t>(page.get() + 8));
  }
  ExceptionHandler::Uninstall(OpeningHandler::Handle, &handler);
}

// Emulates the faulting 2-byte load "mov eax, [rcx]" as the memory-mapped
// I/O handler does: a value into RAX under its mask bit, one into XMM0, a
// change to RBX without its bit, and the resume address past the load.
bool EmulateLoad(Exception* ex, void* data) {
  auto* page = static_cast<GuardedPage*>(data);
  if (!page->Contains(ex->fault_address())) return false;
  ex->ModifyIntRegister(X64Register::kRax) = 0xCAFE;
  ex->thread_context()->int_registers[static_cast<int>(X64Register::kRbx)] = 0x9999;
  qel::vec128_s& xmm = ex->ModifyXmmRegister(0);
  xmm.u32[0] = 0x11223344;
  xmm.u32[1] = 0x55667788;
  ex->set_resume_pc(ex->pc() + 2);
  return true;
}

TEST(HostFaults, MarkedRegistersAreWrittenBack) {
  GuardedPage page;
  ExceptionHandler::Install(EmulateLoad, &page);
  std::uint64_t rax = 0, rbx = 0, xmm_low = 0;
  std::uint8_t* address = page.get() + 16;
  asm volatile(
      "mov $0x1111, %%rbx\n\t"
      "pxor %%xmm0, %%xmm0\n\t"
      ".byte 0x8B, 0x01\n\t"  // mov eax, dword ptr [rcx]
      "movq %%xmm0, %%rdx\n\t"
      : "=a"(rax), "=b"(rbx), "=d"(xmm_low)
      : "c"(address)
      : "xmm0", "memory");
  EXPECT_EQ(rax, 0xCAFEu);
  EXPECT_EQ(rbx, 0x1111u);  // changed without its bit: not written back
  EXPECT_EQ(xmm_low, 0x5566778811223344u);
  ExceptionHandler::Uninstall(EmulateLoad, &page);
}

// A word of the machine stack. The address sanitizer lays its frames out
// with redzones of its own there, so the read goes unchecked.
__attribute__((no_sanitize("address"))) std::uint64_t ReadStackWord(std::uint64_t address) {
  return *reinterpret_cast<const volatile std::uint64_t*>(address);
}

// An instruction fetch from the page: not a read or a write. Resumes at the
// caller's return address, popping it as `ret` would.
bool ReturnFromFetch(Exception* ex, void* data) {
  auto* seen = static_cast<Seen*>(data);
  seen->calls++;
  seen->operation = ex->access_violation_operation();
  seen->address = ex->fault_address();
  std::uint64_t& rsp = ex->ModifyIntRegister(X64Register::kRsp);
  const std::uint64_t return_address = ReadStackWord(rsp);
  rsp += 8;
  ex->set_resume_pc(return_address);
  return true;
}

// Calls code at `address`. Clang's check of an indirect call's function type
// reads the callee's first bytes, which would fault before the call does.
#if defined(__clang__)
__attribute__((no_sanitize("function")))
#endif
void CallAt(void* address) {
  reinterpret_cast<void (*)()>(address)();
}

TEST(HostFaults, InstructionFetchIsNeitherReadNorWrite) {
  GuardedPage page;
  Seen seen;
  ExceptionHandler::Install(ReturnFromFetch, &seen);
  CallAt(page.get());
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.operation, Operation::kUnknown);
  EXPECT_EQ(seen.address, reinterpret_cast<std::uint64_t>(page.get()));
  ExceptionHandler::Uninstall(ReturnFromFetch, &seen);
}

bool SkipIllegalInstruction(Exception* ex, void* data) {
  auto* seen = static_cast<Seen*>(data);
  if (ex->code() != Exception::Code::kIllegalInstruction) return false;
  seen->calls++;
  seen->code = ex->code();
  seen->address = ex->fault_address();
  ex->set_resume_pc(ex->pc() + 2);
  return true;
}

TEST(HostFaults, IllegalInstructionReachesTheHandler) {
  Seen seen;
  seen.address = 1;
  ExceptionHandler::Install(SkipIllegalInstruction, &seen);
  asm volatile(".byte 0x0F, 0x0B");  // ud2
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.code, Exception::Code::kIllegalInstruction);
  EXPECT_EQ(seen.address, 0u);
  ExceptionHandler::Uninstall(SkipIllegalInstruction, &seen);
}

// Handlers in slots: each logs its id; only the accepting one opens the page.
struct Recorder {
  int id;
  bool accept;
  Order* order;
  GuardedPage* page;
  static bool Handle(Exception*, void* data) {
    auto* self = static_cast<Recorder*>(data);
    if (self->order->count < 16) self->order->ids[self->order->count++] = self->id;
    if (!self->accept) return false;
    self->page->Open();
    return true;
  }
};

TEST(HostFaults, DecliningHandlersPassTheFaultOn) {
  GuardedPage page;
  Order order;
  Recorder declines{0, false, &order, &page};
  Recorder accepts{1, true, &order, &page};
  Recorder never{2, true, &order, &page};
  ExceptionHandler::Install(Recorder::Handle, &declines);
  ExceptionHandler::Install(Recorder::Handle, &accepts);
  ExceptionHandler::Install(Recorder::Handle, &never);
  EXPECT_EQ(*static_cast<volatile std::uint8_t*>(page.get() + 8), 0x2A);
  EXPECT_EQ(order.get(), (std::vector<int>{0, 1}));
  for (Recorder* r : {&declines, &accepts, &never}) ExceptionHandler::Uninstall(Recorder::Handle, r);
}

TEST(HostFaults, NinthHandlerIsRefusedAndSlotsKeepTheirOrder) {
  qel::test::LogCapture capture;
  GuardedPage page;
  Order order;
  std::vector<Recorder> recorders;
  recorders.reserve(10);
  for (int i = 0; i < 10; ++i) recorders.push_back({i, i == 7 || i == 8, &order, &page});
  for (int i = 0; i < 9; ++i) ExceptionHandler::Install(Recorder::Handle, &recorders[i]);
  EXPECT_EQ(capture.Count(spdlog::level::err, "handler slots are taken", "core"), 1);
  EXPECT_EQ(*static_cast<volatile std::uint8_t*>(page.get() + 8), 0x2A);
  EXPECT_EQ(order.get(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

  // A pair that was never installed changes nothing.
  ExceptionHandler::Uninstall(Recorder::Handle, &recorders[9]);
  // Removing one keeps the order of the others; a new one goes last.
  ExceptionHandler::Uninstall(Recorder::Handle, &recorders[3]);
  ExceptionHandler::Install(Recorder::Handle, &recorders[8]);
  recorders[7].accept = false;
  order.clear();
  page.Close();
  EXPECT_EQ(*static_cast<volatile std::uint8_t*>(page.get() + 8), 0x2A);
  EXPECT_EQ(order.get(), (std::vector<int>{0, 1, 2, 4, 5, 6, 7, 8}));
  for (Recorder& r : recorders) ExceptionHandler::Uninstall(Recorder::Handle, &r);
}

TEST(HostFaults, FaultOnAnotherThreadIsDispatchedThere) {
  GuardedPage page;
  OpeningHandler handler{&page, {}};
  ExceptionHandler::Install(OpeningHandler::Handle, &handler);
  std::uint8_t value = 0;
  std::thread worker([&] {
    ExceptionHandler::PrepareThread();
    value = *static_cast<volatile std::uint8_t*>(page.get() + 8);
  });
  worker.join();
  EXPECT_EQ(value, 0x2A);
  EXPECT_EQ(handler.seen.calls, 1);
  ExceptionHandler::Uninstall(OpeningHandler::Handle, &handler);
}

TEST(Arm64Decode, ClassifiesLoadsAndStores) {
  struct Case {
    const char* name;
    std::uint32_t word;
    bool result;
    int is_store;  // -1: left untouched
  } cases[] = {
      {"b #0 (branch)", 0x14000000, false, -1},
      {"add x0, x1, x2", 0x8B020020, false, -1},
      {"ldr x0, literal", 0x58000000, true, -1},
      {"prfm literal", 0xD8000000, true, -1},
      {"str x0, [x1]", 0xF9000020, true, 1},
      {"ldr x0, [x1]", 0xF9400020, true, 0},
      {"stp x0, x1, [sp]", 0xA90007E0, true, 1},
      {"ldp x0, x1, [sp]", 0xA94007E0, true, 0},
      {"strb w0, [x1]", 0x39000020, true, 1},
      {"ldrb w0, [x1]", 0x39400020, true, 0},
      {"ldrsb x0, [x1]", 0x39800020, true, 0},
      {"strh w0, [x1]", 0x79000020, true, 1},
      {"ldrsw x0, [x1]", 0xB9800020, true, 0},
      {"str q0, [x1]", 0x3D800020, true, 1},
      {"ldr q0, [x1]", 0x3DC00020, true, 0},
      {"prfm [x1]", 0xF9800020, true, 0},
      {"str w0, [x1]", 0xB9000020, true, 1},
      {"ldr d0, [x1]", 0xFD400020, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool preset : {false, true}) {
      bool is_store = preset;
      EXPECT_EQ(qel::arch::IsArm64LoadPrefetchStore(c.word, is_store), c.result);
      EXPECT_EQ(is_store, c.is_store < 0 ? preset : c.is_store == 1);
    }
  }
}

}  // namespace
