#pragma once

// A runtime with a running title for the XAM export tests: exports called
// through their shims, guest cells and buffers from the system heap, and
// overlapped records with an event to wait for their completion on the
// kernel dispatch thread.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel/core/byte_order.h"
#include "qel/core/thread.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/runtime.h"
#include "qel/system/user_module.h"
#include "qel/system/xevent.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/running_title.h"
#include "qel_test/synthetic_title.h"

namespace qel::test {

inline constexpr std::uint32_t kUntouched = 0xA5A5A5A5;

class XamTitleTest : public testing::Test {
 protected:
  static constexpr std::uint32_t kTitleId = 0x4D5307E6;

  void SetUp() override {
    guest_ = std::make_unique<TitleRuntime>(synthetic_);
    ASSERT_TRUE(guest_->ok());
    std::vector<RunningTitle::HeaderRecord> records;
    if (!title_data_.empty()) records.push_back(TitleDataRecord());
    title_ = std::make_unique<RunningTitle>(*guest_, kTitleId, alternate_title_ids_, records);
    ASSERT_TRUE(title_->ok());
  }
  // The resource record of the title data: a size word, then one entry of
  // an 8-byte name, the address and the size.
  RunningTitle::HeaderRecord TitleDataRecord() {
    const auto size = static_cast<std::uint32_t>(title_data_.size());
    const std::uint32_t address = Alloc(size);
    std::memcpy(Host(address), title_data_.data(), size);
    std::vector<std::uint8_t> record(4 + 16, 0);
    StoreBigEndian<std::uint32_t>(record.data(), static_cast<std::uint32_t>(record.size()));
    const std::string name = fmt::format("{:08X}", kTitleId);
    std::memcpy(record.data() + 4, name.data(), 8);
    StoreBigEndian<std::uint32_t>(record.data() + 12, address);
    StoreBigEndian<std::uint32_t>(record.data() + 16, size);
    return {system::UserModule::kResourceInfoKey, record};
  }

  void TearDown() override {
    title_.reset();
    guest_.reset();
  }

  system::KernelState* kernel() { return guest_->kernel_state(); }
  memory::Memory& memory() { return *guest_->runtime().memory(); }

  std::uint32_t Call(const char* name, std::initializer_list<std::uint64_t> args) {
    return CallGuestExport(memory(), name, args);
  }

  // A zeroed guest block.
  std::uint32_t Alloc(std::uint32_t size) {
    const std::uint32_t address = memory().SystemHeapAlloc(size);
    EXPECT_NE(address, 0u);
    memory().Zero(address, size);
    return address;
  }
  // A guest word holding `value` (kUntouched by default).
  std::uint32_t Cell(std::uint32_t value = kUntouched) {
    const std::uint32_t address = Alloc(8);
    Write32(address, value);
    Write32(address + 4, value);
    return address;
  }
  std::uint32_t Text(const std::string& text) {
    const std::uint32_t address = Alloc(static_cast<std::uint32_t>(text.size() + 1));
    std::memcpy(Host(address), text.c_str(), text.size() + 1);
    return address;
  }
  std::uint8_t* Host(std::uint32_t address) { return memory().TranslateVirtual(address); }
  std::uint32_t Read32(std::uint32_t address) { return LoadBigEndian<std::uint32_t>(Host(address)); }
  std::uint64_t Read64(std::uint32_t address) { return LoadBigEndian<std::uint64_t>(Host(address)); }
  void Write32(std::uint32_t address, std::uint32_t value) {
    StoreBigEndian<std::uint32_t>(Host(address), value);
  }
  std::vector<std::uint8_t> Bytes(std::uint32_t address, std::size_t size) {
    return std::vector<std::uint8_t>(Host(address), Host(address) + size);
  }

  // An overlapped record whose event the completion sets.
  struct Overlapped {
    std::uint32_t address = 0;
    system::object_ref<system::XEvent> event;
  };
  Overlapped MakeOverlapped() {
    Overlapped overlapped;
    overlapped.event = system::object_ref<system::XEvent>(new system::XEvent(kernel()));
    overlapped.event->Initialize(true, false);
    overlapped.address = Alloc(sizeof(system::XAM_OVERLAPPED));
    Record(overlapped)->event = overlapped.event->handle();
    return overlapped;
  }
  system::XAM_OVERLAPPED* Record(const Overlapped& overlapped) {
    return memory().TranslateVirtual<system::XAM_OVERLAPPED*>(overlapped.address);
  }
  // Waits for the completion and re-arms the record for another request.
  ::testing::AssertionResult WaitFor(const Overlapped& overlapped) {
    const thread::WaitResult waited = thread::Wait(overlapped.event->GetWaitHandle(), false,
                                                   std::chrono::seconds(10));
    overlapped.event->Reset();
    if (waited != thread::WaitResult::kSuccess) {
      return ::testing::AssertionFailure() << "the overlapped request never completed";
    }
    return ::testing::AssertionSuccess();
  }

  // Before SetUp: alternate title ids of the running title, and its title
  // data (an XDBF database), which the title's resource section named by
  // its title id points at in the system heap.
  std::vector<std::uint32_t> alternate_title_ids_;
  std::vector<std::uint8_t> title_data_;
  SyntheticTitle synthetic_;
  std::unique_ptr<TitleRuntime> guest_;
  std::unique_ptr<RunningTitle> title_;
};

}  // namespace qel::test
