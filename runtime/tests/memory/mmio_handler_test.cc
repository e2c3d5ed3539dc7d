/*
 * Checks how MMIOHandler turns page faults into device register accesses, mostly by really
 * faulting. A host move hits a page without access, and the handler has to find the range, decode
 * the move, call the Device callback and resume after the move. Faults that no range claims go to
 * the AccessViolations callback, and a Rescue installed later skips moves that were declined there
 * too. There is one global handler per process, so each test must destroy its own before the next
 * can install one. The last fixture repeats the main cases on real guest memory.
 */
#include <gtest/gtest.h>

#include <cpuid.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "host_moves.h"
#include "qel/core/exception_handler.h"
#include "qel/core/global_critical_region.h"
#include "qel/core/memory.h"
#include "qel/memory/mmio_handler.h"
#include "qel/memory/xmemory.h"
#include "qel_test/guest_memory.h"
#include "qel_test/log_capture.h"

namespace {

namespace mem = qel::memory;
using qel::arch::Exception;
using qel::arch::ExceptionHandler;
using qel::runtime::MMIOHandler;
using qel::runtime::MMIORange;
using qel::test::LoadAlFromRcx;
using qel::test::LoadEaxFromRcx;
using qel::test::LoadR8dFromRcx;
using qel::test::MovbeLoadEaxFromRcx;
using qel::test::MovbeStoreEaxToRcx;
using qel::test::MoveResult;
using qel::test::Rescue;
using qel::test::StoreConstantToRcxPlus8;
using qel::test::StoreEaxToRcx;

// Guest address of the first byte of FakeWindow. FakeWindow::at and HostToGuest both count from
// it, so a guest address survives the trip to a host pointer and back.
constexpr std::uint32_t kGuestWindow = 0x7FC80000;
constexpr std::size_t kVirtualPart = 0x20000;   // guest 0x7FC80000-0x7FC9FFFF
// Follows the device part directly, so the whole mapping is 0x30000 bytes.
constexpr std::size_t kPhysicalPart = 0x10000;

// A device whose registers answer reads with a fixed value and record
// every access.
// The vectors have room beforehand: the callbacks run inside the fault
// handler, where nothing should allocate.
struct Device {
  // Loops that reuse one Device call clear(), which keeps this capacity, so the limit is 16
  // accesses of a kind per case.
  Device() {
    reads.reserve(16);
    writes.reserve(16);
  }
  std::uint32_t read_value = 0;
  std::vector<std::uint32_t> reads;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  // Starts true and is only ever and-ed, so a single non-null context leaves it false for good. It
  // also stays true if no callback ran, so it means something only beside a check on reads or
  // writes.
  bool ppc_context_was_null = true;

  // Returns the value in host order. Any byte reversal a faulting move needs is left to the
  // handler, which is why one read_value serves both mov and movbe.
  static std::uint32_t Read(void* ppc_context, void* context, std::uint32_t address) {
    auto* self = static_cast<Device*>(context);
    self->ppc_context_was_null &= ppc_context == nullptr;
    self->reads.push_back(address);
    return self->read_value;
  }
  static void Write(void* ppc_context, void* context, std::uint32_t address, std::uint32_t value) {
    auto* self = static_cast<Device*>(context);
    self->ppc_context_was_null &= ppc_context == nullptr;
    self->writes.emplace_back(address, value);
  }
};

// What guest memory's access-violation callback saw.
struct AccessViolations {
  int calls = 0;
  void* host_address = nullptr;
  bool is_write = false;
  // True only if the lock handed over is held and belongs to the global critical region; a held
  // lock on another mutex would not count.
  bool lock_owned = false;
  bool open_page = false;  // make the page writable and retry

  // Takes the lock by value, so it is released when the callback returns. Returning false passes
  // the fault on to the next installed handler; returning true makes the faulting move run again.
  static bool Callback(std::unique_lock<std::recursive_mutex> lock, void* context,
                       void* host_address, bool is_write) {
    auto* self = static_cast<AccessViolations*>(context);
    self->calls++;
    self->host_address = host_address;
    self->is_write = is_write;
    self->lock_owned = lock.owns_lock() &&
                       lock.mutex() == &qel::thread::global_critical_region::mutex();
    if (!self->open_page) return false;
    // Rounds down to the 4 KiB page: the fault at guest 0x7FC91010 opens the page that starts at
    // 0x7FC91000.
    auto page = reinterpret_cast<std::uintptr_t>(host_address) & ~std::uintptr_t{0xFFF};
    // The result doubles as the answer to the handler, so a failed Protect is reported as declined
    // rather than retried on a page that is still closed.
    return mem::Protect(reinterpret_cast<void*>(page), 0x1000, mem::PageAccess::kReadWrite,
                        nullptr);
  }
};

// Host memory standing in for guest memory: a device window followed by a
// "physical" part, all without access.
class FakeWindow {
 public:
  // Without access, even a plain load faults, which is what brings a move to the handler. The
  // allocation can fail, so users check base() for null.
  FakeWindow() {
    base_ = static_cast<std::uint8_t*>(mem::AllocFixed(nullptr, kVirtualPart + kPhysicalPart,
                                                       mem::AllocationType::kReserveCommit,
                                                       mem::PageAccess::kNoAccess));
  }
  ~FakeWindow() { mem::DeallocFixed(base_, 0, mem::DeallocationType::kRelease); }
  std::uint8_t* base() const { return base_; }
  std::uint8_t* physical() const { return base_ + kVirtualPart; }
  // The last byte itself, not one past it: base + 0x2FFFF.
  std::uint8_t* last() const { return base_ + kVirtualPart + kPhysicalPart - 1; }
  // The address must not be below kGuestWindow, because the subtraction is unsigned and would
  // wrap. 0x7FC80010 gives base + 0x10.
  std::uint8_t* at(std::uint32_t guest_address) const { return base_ + (guest_address - kGuestWindow); }

  // The inverse of at(). The context is the window's own base, which is why the installs pass
  // base() a second time right after this function.
  static std::uint32_t HostToGuest(const void* context, const void* host) {
    return kGuestWindow + static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(host) -
                                                     static_cast<const std::uint8_t*>(context));
  }

 private:
  std::uint8_t* base_;
};

// A CPU without MOVBE raises an invalid-opcode fault for those bytes instead of an access
// violation, so the movbe cases are skipped there. If the CPUID leaf is unavailable, the && stops
// before c is read.
bool HasMovbe() {
  unsigned a, b, c, d;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_MOVBE);
}

class MMIOHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(window_.base(), nullptr);
    // The handler keeps pointers into the fixture: the window base as context for HostToGuest, and
    // violations_ for the fallback callback.
    handler_ = MMIOHandler::Install(window_.base(), window_.physical(), window_.last(),
                                    FakeWindow::HostToGuest, window_.base(),
                                    AccessViolations::Callback, &violations_);
    ASSERT_NE(handler_, nullptr);
  }

  // The order matters: members are destroyed in reverse, so handler_ goes first, while the window
  // and the record it points to still exist.
  FakeWindow window_;
  AccessViolations violations_;
  std::unique_ptr<MMIOHandler> handler_;
};

TEST_F(MMIOHandlerTest, RangesMatchByMaskAndTheFirstRegisteredWins) {
  Device first, second, third;
  ASSERT_TRUE(handler_->RegisterRange(0x7FC80000, 0xFFFF0000, 0x10000, &first, Device::Read,
                                      Device::Write));
  // Lies wholly inside the first range. 0x7FC80FFC matches under both masks, yet the first must
  // own it, so second never appears as an owner in the table.
  ASSERT_TRUE(handler_->RegisterRange(0x7FC80000, 0xFFFFF000, 0x1000, &second, Device::Read,
                                      Device::Write));
  // Outside the fake window, which does no harm because this test only looks ranges up and touches
  // no memory.
  ASSERT_TRUE(handler_->RegisterRange(0x7FEA0000, 0xFFFF0000, 0x10000, &third, Device::Read,
                                      Device::Write));
  struct Case {
    std::uint32_t address;
    Device* owner;
  } cases[] = {
      {0x7FC80000, &first},  {0x7FC80FFC, &first}, {0x7FC8FFFF, &first},
      {0x7FC90000, nullptr}, {0x7FC7FFFC, nullptr}, {0x7FEA0010, &third},
      {0x7F000000, nullptr}, {0x3FC80000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.address);
    // An address matches when its masked value equals the range's address. 0x7FC90000 & 0xFFFF0000
    // is still 0x7FC90000, so it misses 0x7FC80000; 0x3FC80000 misses because the mask keeps the
    // top bits.
    MMIORange* range = handler_->LookupRange(c.address);
    EXPECT_EQ(range ? range->callback_context : nullptr, c.owner);
    if (range) {
      EXPECT_EQ(c.address & range->mask, range->address);
      EXPECT_EQ(range->read, &Device::Read);
    }
  }
}

TEST_F(MMIOHandlerTest, CheckLoadAndStoreCallTheDeviceWithHostOrderValues) {
  Device device;
  device.read_value = 0x11223344;
  handler_->RegisterRange(0x7FC80000, 0xFFFF0000, 0x10000, &device, Device::Read, Device::Write);

  std::uint32_t value = 0xAAAAAAAA;
  // A direct call with no host move behind it, so the device's value arrives without byte
  // reversal, unlike in the faulting loads below.
  EXPECT_TRUE(handler_->CheckLoad(0x7FC80100, &value));
  EXPECT_EQ(value, 0x11223344u);
  EXPECT_TRUE(handler_->CheckStore(0x7FC80104, 0xCAFEF00D));
  ASSERT_EQ(device.reads, std::vector<std::uint32_t>{0x7FC80100});
  ASSERT_EQ(device.writes.size(), 1u);
  EXPECT_EQ(device.writes[0], std::make_pair(0x7FC80104u, 0xCAFEF00Du));
  EXPECT_TRUE(device.ppc_context_was_null);

  // Outside every range: nothing is called and the value is left alone.
  value = 0xAAAAAAAA;
  EXPECT_FALSE(handler_->CheckLoad(0x7FC90000, &value));
  EXPECT_EQ(value, 0xAAAAAAAAu);
  EXPECT_FALSE(handler_->CheckStore(0x7FC90000, 1));
  EXPECT_EQ(device.reads.size(), 1u);
  EXPECT_EQ(device.writes.size(), 1u);
}

TEST_F(MMIOHandlerTest, ASecondInstallIsRefusedAndTheFirstStays) {
  FakeWindow other;
  EXPECT_EQ(MMIOHandler::global_handler(), handler_.get());
  // Uses a different window, so the refusal comes from a handler being there already and not from
  // an overlap of the memory.
  auto second = MMIOHandler::Install(other.base(), other.physical(), other.last(),
                                     FakeWindow::HostToGuest, other.base(), nullptr, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(MMIOHandler::global_handler(), handler_.get());

  // The first still emulates faults.
  Device device;
  device.read_value = 0x01020304;
  handler_->RegisterRange(0x7FC80000, 0xFFFF0000, 0x10000, &device, Device::Read, Device::Write);
  // The device's 0x01020304 stands for the guest bytes 01 02 03 04, which a little-endian mov
  // reads as 0x04030201.
  EXPECT_EQ(LoadEaxFromRcx(window_.at(0x7FC80000)).value, 0x04030201u);

  // Destroying the handler must clear the global pointer, or the next Install in this process
  // would be refused.
  handler_.reset();
  EXPECT_EQ(MMIOHandler::global_handler(), nullptr);
}

TEST_F(MMIOHandlerTest, FaultingLoadsReachTheReadCallbackAndResumeAfterTheMove) {
  Device device;
  device.read_value = 0x11223344;
  handler_->RegisterRange(0x7FC80000, 0xFFFF0000, 0x10000, &device, Device::Read, Device::Write);
  struct Case {
    const char* name;
    MoveResult (*move)(void*);
    std::uint32_t address;
    std::uint64_t expected;
    bool needs_movbe;
  } cases[] = {
      // A plain move sees the big-endian register byte-reversed; the upper
      // half of the register is cleared.
      {"mov eax,[rcx]", LoadEaxFromRcx, 0x7FC80010, 0x44332211, false},
      {"mov r8d,[rcx]", LoadR8dFromRcx, 0x7FC80FFC, 0x44332211, false},
      {"movbe eax,[rcx]", MovbeLoadEaxFromRcx, 0x7FC8FFF0, 0x11223344, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_movbe && !HasMovbe()) continue;
    // One device serves all the cases, so the previous read has to go before the exact comparison
    // below.
    device.reads.clear();
    MoveResult r = c.move(window_.at(c.address));
    // Compares all 64 bits. The helpers fill the register with ones before the move, so a handler
    // that wrote only the low half would leave 0xFFFFFFFF44332211.
    EXPECT_EQ(r.value, c.expected);
    EXPECT_EQ(r.marker, 1u) << "did not resume after the move";
    // The device sees the guest address, not the host pointer: base + 0x10 comes back through
    // HostToGuest as 0x7FC80010.
    EXPECT_EQ(device.reads, std::vector<std::uint32_t>{c.address});
  }
  EXPECT_TRUE(device.writes.empty());
  // A fault claimed by a range must not reach the fallback callback as well.
  EXPECT_EQ(violations_.calls, 0);
}

TEST_F(MMIOHandlerTest, FaultingStoresReachTheWriteCallbackInHostOrder) {
  Device device;
  handler_->RegisterRange(0x7FC80000, 0xFFFF0000, 0x10000, &device, Device::Read, Device::Write);
  struct Case {
    const char* name;
    std::uint32_t (*move)(void*);
    std::uint32_t address;
    // The value a big-endian guest would read from the stored bytes. A mov of 0x44332211 lays down
    // 11 22 33 44, read as 0x11223344; movbe lays down the same bytes from 0x11223344.
    std::uint32_t expected;
    bool needs_movbe;
  } cases[] = {
      {"mov [rcx],eax",
       [](void* p) { return StoreEaxToRcx(p, 0x44332211); }, 0x7FC80020, 0x11223344, false},
      {"movbe [rcx],eax",
       [](void* p) { return MovbeStoreEaxToRcx(p, 0x11223344); }, 0x7FC80024, 0x11223344, true},
      // The immediate 0x12345678 is stored as the guest would see it.
      {"mov dword [rcx+8],imm", StoreConstantToRcxPlus8, 0x7FC80028, 0x78563412, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_movbe && !HasMovbe()) continue;
    device.writes.clear();
    // For the constant store the helper passes address - 8 in rcx and the instruction adds 8, so
    // the device sees c.address only if the handler applies the displacement.
    EXPECT_EQ(c.move(window_.at(c.address)), 1u) << "did not resume after the move";
    ASSERT_EQ(device.writes.size(), 1u);
    EXPECT_EQ(device.writes[0], std::make_pair(c.address, c.expected));
  }
  EXPECT_TRUE(device.reads.empty());
  EXPECT_TRUE(device.ppc_context_was_null);
}

TEST_F(MMIOHandlerTest, AnUndecodableMoveIsLoggedAndPassedOn) {
  Device device;
  handler_->RegisterRange(0x7FC80000, 0xFFFF0000, 0x10000, &device, Device::Read, Device::Write);
  qel::test::LogCapture log;
  // The length must match the move, here the two bytes 8A 01, as Rescue resumes at pc + 2. It is
  // installed after the fixture's handler and so gets only what that one declined.
  Rescue rescue(2);
  EXPECT_EQ(LoadAlFromRcx(window_.at(0x7FC80040)), 1u);
  EXPECT_EQ(rescue.calls(), 1);
  EXPECT_EQ(rescue.address(), reinterpret_cast<std::uint64_t>(window_.at(0x7FC80040)));
  EXPECT_EQ(log.Count(spdlog::level::err, "Unable to decode MMIO load or store instruction at",
                      "core"),
            1);
  EXPECT_TRUE(device.reads.empty());
  // The range did match, so the failed decode goes straight to the next handler without asking the
  // fallback callback.
  EXPECT_EQ(violations_.calls, 0);
}

TEST_F(MMIOHandlerTest, FaultsOutsideTheRangesGoToTheAccessViolationCallback) {
  Device device;
  handler_->RegisterRange(0x7FC80000, 0xFFFF0000, 0x10000, &device, Device::Read, Device::Write);
  struct Case {
    const char* name;
    std::uint8_t* address;
    bool open_page;
  } cases[] = {
      // In the window but no range: guest memory decides.
      {"declined", window_.at(0x7FC90010), false},
      {"opened and retried", window_.at(0x7FC91010), true},
      // The physical part is never emulated, whatever the address.
      {"physical part", window_.physical() + 0x10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigned in place, because the handler holds the address of violations_ from SetUp.
    violations_ = AccessViolations{};
    violations_.open_page = c.open_page;
    // Created anew for each case so that its count starts at 0. The store is 89 01, two bytes
    // long.
    Rescue rescue(2);
    // The marker is 1 on both roads: either Rescue skips the store, or the opened page lets it run
    // again and complete.
    EXPECT_EQ(StoreEaxToRcx(c.address, 0xABCD1234), 1u);
    EXPECT_EQ(violations_.calls, 1);
    EXPECT_EQ(violations_.host_address, c.address);
    EXPECT_TRUE(violations_.is_write);
    EXPECT_TRUE(violations_.lock_owned);
    EXPECT_EQ(rescue.calls(), c.open_page ? 0 : 1);
    // Only an opened page can be read back; in the declined case the memcpy would itself fault.
    // The value is not byte-reversed, since the retried store wrote plain memory and was not
    // emulated.
    if (c.open_page) {
      std::uint32_t stored;
      std::memcpy(&stored, c.address, 4);
      EXPECT_EQ(stored, 0xABCD1234u);
    }
  }
  EXPECT_TRUE(device.writes.empty());
}

// Changes a page's protection and declines, as if another thread had raised
// it just before the handler looked.
struct Racer {
  std::uint8_t* page;
  int calls = 0;
  // Returns false even after opening the page, so the same fault still travels on to MMIOHandler,
  // which then finds a page that would allow the store.
  static bool Handle(Exception* ex, void* data) {
    auto* self = static_cast<Racer*>(data);
    // Faults outside this one page are neither counted nor changed; the end of the page is
    // exclusive.
    if (ex->fault_address() < reinterpret_cast<std::uint64_t>(self->page) ||
        ex->fault_address() >= reinterpret_cast<std::uint64_t>(self->page) + 0x1000) {
      return false;
    }
    self->calls++;
    mem::Protect(self->page, 0x1000, mem::PageAccess::kReadWrite, nullptr);
    return false;
  }
};

TEST(MMIOHandlerRace, AFaultOnAPageThatIsNoLongerDeniedIsRetried) {
  FakeWindow window;
  std::uint8_t* page = window.at(0x7FC90000);
  // Read-only is enough to make the store fault, and it differs from the rest of the window, which
  // has no access at all.
  mem::Protect(page, 0x1000, mem::PageAccess::kReadOnly, nullptr);
  Racer racer{page};
  // Handlers are asked in the order they were installed, so the page is already writable when
  // MMIOHandler examines the fault.
  ExceptionHandler::Install(Racer::Handle, &racer);  // before the handler under test
  AccessViolations violations;
  auto handler = MMIOHandler::Install(window.base(), window.physical(), window.last(),
                                      FakeWindow::HostToGuest, window.base(),
                                      AccessViolations::Callback, &violations);
  ASSERT_NE(handler, nullptr);
  // The store faults, Racer opens the page, and MMIOHandler must see that access is now allowed
  // and let the move run again. No range is registered, so the value can only get into the page
  // through that retry.
  EXPECT_EQ(StoreEaxToRcx(page + 8, 0x55667788), 1u);
  std::uint32_t stored;
  std::memcpy(&stored, page + 8, 4);
  EXPECT_EQ(stored, 0x55667788u);
  // Exactly one call shows that the retried store did not fault a second time.
  EXPECT_EQ(racer.calls, 1);
  EXPECT_EQ(violations.calls, 0);
  handler.reset();
  // Racer is a local whose address was handed to Install, so it has to be taken out before it goes
  // out of scope.
  ExceptionHandler::Uninstall(Racer::Handle, &racer);
}

TEST(MMIOHandlerLifetime, DestroyingAHandlerThatIsNotTheGlobalOneIsLogged) {
  // Builds a handler without going through Install, so it never becomes the global one and its
  // destructor finds a mismatch.
  struct Unregistered : MMIOHandler {
    Unregistered() : MMIOHandler(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) {}
  };
  qel::test::LogCapture log;
  { Unregistered handler; }
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "~MMIOHandler: global_handler_ does not match this instance", "core"),
            1);
  EXPECT_EQ(MMIOHandler::global_handler(), nullptr);
}

// The same roads through the real guest address space.
class GuestRegisterWindow : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(guest_.ok()); }
  // Brings its own MMIOHandler, which becomes the global one, so these tests cannot share a
  // fixture that installs another.
  qel::test::GuestMemory guest_;
};

TEST_F(GuestRegisterWindow, AFaultingLoadOnARegisterPageReachesTheDevice) {
  Device device;
  device.read_value = 0xA1B2C3D4;
  ASSERT_TRUE(guest_->AddVirtualMappedRange(0x7FC80000, 0xFFFF0000, 0x10000, &device,
                                            Device::Read, Device::Write));
  EXPECT_EQ(MMIOHandler::global_handler(), guest_->mmio_handler());
  EXPECT_EQ(guest_->LookupVirtualMappedRange(0x7FC8FFFC)->callback_context, &device);
  EXPECT_EQ(guest_->LookupVirtualMappedRange(0x7FC90000), nullptr);

  MoveResult r = LoadEaxFromRcx(guest_->TranslateVirtual(0x7FC80010));
  // 0xA1B2C3D4 from the device is the guest bytes A1 B2 C3 D4, which mov reads as 0xD4C3B2A1. The
  // store below sends that value back, and the device gets 0xA1B2C3D4 again.
  EXPECT_EQ(r.value, 0xD4C3B2A1u);
  EXPECT_EQ(r.marker, 1u);
  EXPECT_EQ(StoreEaxToRcx(guest_->TranslateVirtual(0x7FC80014), 0xD4C3B2A1), 1u);
  EXPECT_EQ(device.reads, std::vector<std::uint32_t>{0x7FC80010});
  ASSERT_EQ(device.writes.size(), 1u);
  EXPECT_EQ(device.writes[0], std::make_pair(0x7FC80014u, 0xA1B2C3D4u));

  // A range that cannot be committed is not registered.
  qel::test::LogCapture log;
  // The size of 0 is what makes the commit fail. The lookup afterwards shows that the failure came
  // before the range was entered.
  EXPECT_FALSE(guest_->AddVirtualMappedRange(0x7FE00000, 0xFFFF0000, 0, &device, Device::Read,
                                             Device::Write));
  EXPECT_EQ(log.Count(spdlog::level::err, "Unable to map range; commit/protect failed", "sys"), 1);
  EXPECT_EQ(guest_->LookupVirtualMappedRange(0x7FE00000), nullptr);

  // Translated code's road gives the same values without a fault.
  std::uint32_t value = 0;
  // CheckLoad hands over the device's value in host order, so this is 0xA1B2C3D4 where the
  // faulting mov gave 0xD4C3B2A1.
  EXPECT_TRUE(MMIOHandler::global_handler()->CheckLoad(0x7FC80018, &value));
  EXPECT_EQ(value, 0xA1B2C3D4u);
}

TEST_F(GuestRegisterWindow, AnUnclaimedWindowAddressIsPassedOn) {
  Device device;
  ASSERT_TRUE(guest_->AddVirtualMappedRange(0x7FC80000, 0xFFFF0000, 0x10000, &device,
                                            Device::Read, Device::Write));
  // Commit a page of the window beside the range, without access as the
  // range's own pages are.
  ASSERT_NE(mem::AllocFixed(guest_->TranslateVirtual(0x7FD00000), 0x1000,
                            mem::AllocationType::kCommit, mem::PageAccess::kNoAccess),
            nullptr);
  Rescue rescue(2);
  // 0x7FD00000 & 0xFFFF0000 is not 0x7FC80000, so no range claims the store. Guest memory declines
  // it as well, and Rescue steps over its two bytes.
  EXPECT_EQ(StoreEaxToRcx(guest_->TranslateVirtual(0x7FD00000), 1), 1u);
  EXPECT_EQ(rescue.calls(), 1);
  EXPECT_TRUE(device.writes.empty());
}

}  // namespace
