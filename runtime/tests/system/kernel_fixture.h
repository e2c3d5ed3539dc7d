#pragma once

// What the kernel-object tests share: a runtime set up with guest memory and
// the kernel state, and a plain kernel object whose wait handle and callbacks the test
// controls.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/wait_handle.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xobject.h"
#include "qel_test/guest_runtime.h"

namespace qel::test {

// A kernel object of any type, without behaviour of its own. It can hold a
// host waitable object, notes its wait callbacks in a shared log and reports
// its destruction. The protected members of the base are opened for tests.
class TestObject : public system::XObject {
 public:
  TestObject(system::KernelState* kernel_state, Type type) : XObject(kernel_state, type) {}
  explicit TestObject(Type type) : XObject(type) {}
  ~TestObject() override {
    if (destroyed_) *destroyed_ = true;
  }

  void set_wait_handle(std::unique_ptr<thread::WaitHandle> handle) {
    wait_handle_ = std::move(handle);
  }
  thread::WaitHandle* GetWaitHandle() override { return wait_handle_.get(); }
  void WaitCallback() override {
    if (callback_log_) callback_log_->push_back(id_);
  }
  void NoteCallbacks(std::vector<int>* log, int id) {
    callback_log_ = log;
    id_ = id;
  }
  void NoteDestruction(bool* destroyed) { destroyed_ = destroyed; }
  void set_kernel_state(system::KernelState* kernel_state) { kernel_state_ = kernel_state; }

  using XObject::CreateNative;
  using XObject::RestoreObject;
  using XObject::SaveObject;
  using XObject::SetNativePointer;
  using XObject::TimeoutTicksToMs;

 private:
  std::unique_ptr<thread::WaitHandle> wait_handle_;
  std::vector<int>* callback_log_ = nullptr;
  int id_ = 0;
  bool* destroyed_ = nullptr;
};

class KernelObjectTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(guest_.ok()); }

  memory::Memory& memory() { return guest_.memory(); }
  system::KernelState* kernel() { return guest_.kernel_state(); }
  system::util::ObjectTable* table() { return kernel()->object_table(); }

  // A kernel object with its first handle; the reference is the creator's.
  system::object_ref<TestObject> MakeObject(
      system::XObject::Type type = system::XObject::Type::Event) {
    return system::object_ref<TestObject>(new TestObject(kernel(), type));
  }
  // One without a handle.
  system::object_ref<TestObject> MakeUnlisted(
      system::XObject::Type type = system::XObject::Type::Event) {
    return system::object_ref<TestObject>(new TestObject(type));
  }

  // X_OBJECT_ATTRIBUTES naming `name` (its bytes, not terminated) in guest
  // memory; returns the attributes' guest address.
  std::uint32_t GuestAttributes(std::string_view name) {
    const std::uint32_t block = memory().SystemHeapAlloc(0x100);
    EXPECT_NE(block, 0u);
    const std::uint32_t text = block + 0x20;
    std::uint8_t* host = memory().TranslateVirtual(text);
    for (std::size_t i = 0; i < name.size(); ++i) host[i] = static_cast<std::uint8_t>(name[i]);
    host[name.size()] = '!';                  // not a terminator
    guest_.Write32(block, 0);                 // root directory
    guest_.Write32(block + 4, block + 0x10);  // object name
    guest_.Write32(block + 8, 0);             // attributes
    StoreString(block + 0x10, static_cast<std::uint16_t>(name.size()), text);
    return block;
  }

  GuestRuntime guest_;

 private:
  void StoreString(std::uint32_t address, std::uint16_t length, std::uint32_t buffer) {
    std::uint8_t* host = memory().TranslateVirtual(address);
    host[0] = static_cast<std::uint8_t>(length >> 8);
    host[1] = static_cast<std::uint8_t>(length);
    host[2] = static_cast<std::uint8_t>((length + 1) >> 8);
    host[3] = static_cast<std::uint8_t>(length + 1);
    guest_.Write32(address + 4, buffer);
  }
};

}  // namespace qel::test
