// Host system calls that fill guest buffers: the kernel cannot take a
// write-watch fault, so such writes go through the physical view and then
// announce themselves to the watches.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qel/core/filesystem.h"
#include "qel/core/memory.h"
#include "qel/memory/physical_heap.h"
#include "qel/memory/xmemory.h"
#include "qel_test/guest_memory.h"
#include "qel_test/temp_dir.h"

namespace {

namespace mem = qel::memory;
using mem::kAllocCommit;
using mem::kAllocReserve;
using mem::kProtectRead;
using mem::kProtectWrite;
using mem::PageAccess;
using mem::PhysicalHeap;
using qel::filesystem::FileHandle;

constexpr std::uint32_t kRW = kProtectRead | kProtectWrite;

struct Call {
  std::uint32_t start;
  std::uint32_t length;
  bool exact;
};

mem::PhysicalInvalidationRange Record(void* context, std::uint32_t start, std::uint32_t length,
                                      bool exact) {
  static_cast<std::vector<Call>*>(context)->push_back({start, length, exact});
  return {0, 0xFFFFFFFF};
}

PageAccess HostAccess(const void* address) {
  std::size_t length = 0;
  PageAccess access = PageAccess::kReadWrite;
  EXPECT_TRUE(mem::QueryProtect(const_cast<void*>(address), length, access));
  return access;
}

std::string Pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 7 + 3) & 0xFF);
  return data;
}

class HostWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    guest_->RegisterPhysicalMemoryInvalidationCallback(Record, &calls_);
  }
  std::unique_ptr<FileHandle> OpenFile(const std::string& contents) {
    auto path = dir_.WriteFile("data.bin", contents);
    auto file = FileHandle::OpenExisting(path, FileHandle::kGenericRead);
    EXPECT_NE(file, nullptr);
    return file;
  }
  PhysicalHeap& window(std::uint32_t base) {
    return *static_cast<PhysicalHeap*>(guest_->LookupHeap(base));
  }

  qel::test::GuestMemory guest_;
  qel::test::TempDir dir_;
  std::vector<Call> calls_;
};

TEST_F(HostWrite, AFileReadIntoAWatchedPageGoesThroughThePhysicalView) {
  ASSERT_TRUE(window(0xA0000000).AllocFixed(0xA2000000, 0x10000, 0x10000,
                                            kAllocReserve | kAllocCommit, kRW));
  guest_->EnablePhysicalMemoryAccessCallbacks(0x2000000, 0x10000, true, false);
  const std::string data = Pattern(0x1800);
  auto file = OpenFile(data);
  ASSERT_NE(file, nullptr);

  // Straight into the watched window the system call fails (EFAULT): the
  // kernel does not raise the fault that would run the watches.
  std::size_t read = 0;
  EXPECT_FALSE(file->Read(0, guest_->TranslateVirtual(0xA2000800), data.size(), &read));
  EXPECT_TRUE(calls_.empty());

  std::uint8_t* target = guest_->TranslateForHostWrite(0xA2000800);
  EXPECT_EQ(target, guest_->TranslatePhysical(0x2000800));
  ASSERT_TRUE(file->Read(0, target, data.size(), &read));
  ASSERT_EQ(read, data.size());
  guest_->NotifyHostWrite(0xA2000800, static_cast<std::uint32_t>(read));

  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].start, 0x2000000u);  // the host pages the write touched
  EXPECT_EQ(calls_[0].length, 0x2000u);
  EXPECT_TRUE(calls_[0].exact);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_->TranslateVirtual(0xA2000800)),
                        data.size()),
            data);
  PhysicalHeap& a = window(0xA0000000);
  EXPECT_FALSE(a.IsHostPageWatched(0x2000));
  EXPECT_FALSE(a.IsHostPageWatched(0x2001));
  EXPECT_TRUE(a.IsHostPageWatched(0x2002));
  EXPECT_EQ(HostAccess(guest_->TranslateVirtual(0xA2001000)), PageAccess::kReadWrite);

  // The pages are unwatched: the same read now lands directly.
  ASSERT_TRUE(file->Read(0x10, guest_->TranslateVirtual(0xA2000800), 0x100, &read));
  EXPECT_EQ(read, 0x100u);
  EXPECT_EQ(*guest_->TranslateVirtual(0xA2000800), static_cast<std::uint8_t>(data[0x10]));
}

TEST_F(HostWrite, AnnouncedWritesThatSpanWindowsRunEachWindowsWatches) {
  // Physical 0x1FFF0000 (reserved at start) through the 0xA0000000 window,
  // followed in guest addresses by physical 0 in the 0xC0000000 window.
  ASSERT_TRUE(window(0xA0000000).AllocFixed(0xBFFF0000, 0x10000, 0x10000, kAllocCommit, kRW));
  guest_->EnablePhysicalMemoryAccessCallbacks(0x1FFF0000, 0x10000, true, false);
  guest_->EnablePhysicalMemoryAccessCallbacks(0, 0x1000, true, false);
  const std::string data = Pattern(0x2000);
  auto file = OpenFile(data);
  ASSERT_NE(file, nullptr);
  // One system call per window: the target is contiguous only inside one.
  std::size_t read = 0;
  ASSERT_TRUE(file->Read(0, guest_->TranslateForHostWrite(0xBFFFF000), 0x1000, &read));
  ASSERT_TRUE(file->Read(0x1000, guest_->TranslateForHostWrite(0xC0000000), 0x1000, &read));
  guest_->NotifyHostWrite(0xBFFFF000, 0x2000);
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].start, 0x1FFFF000u);
  EXPECT_EQ(calls_[0].length, 0x1000u);
  EXPECT_EQ(calls_[1].start, 0x0u);
  EXPECT_EQ(calls_[1].length, 0x1000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_->TranslateVirtual(0xBFFFF000)),
                        0x1000),
            data.substr(0, 0x1000));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_->TranslateVirtual(0xC0000000)),
                        0x1000),
            data.substr(0x1000));
}

TEST_F(HostWrite, ThePhysicalViewKeepsTheGuestsProtection) {
  // Read-only guest memory refuses a file read on every road.
  ASSERT_TRUE(window(0xA0000000).AllocFixed(0xA2000000, 0x10000, 0x10000,
                                            kAllocReserve | kAllocCommit, kProtectRead));
  auto file = OpenFile(Pattern(0x100));
  ASSERT_NE(file, nullptr);
  std::size_t read = 0;
  EXPECT_FALSE(file->Read(0, guest_->TranslateForHostWrite(0xA2000000), 0x100, &read));
  EXPECT_FALSE(file->Read(0, guest_->TranslateVirtual(0xA2000000), 0x100, &read));

  // Virtual heaps have no second view: the address is the translated one.
  EXPECT_EQ(guest_->TranslateForHostWrite(0x40001000), guest_->TranslateVirtual(0x40001000));
  EXPECT_EQ(guest_->TranslateForHostWrite(0xE0000000), guest_->TranslatePhysical(0x1000));
  guest_->NotifyHostWrite(0x40001000, 0x100);
  EXPECT_TRUE(calls_.empty());
}

}  // namespace
