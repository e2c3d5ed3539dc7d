#pragma once

// What the file query and C-runtime file tests share: a runtime over a
// temporary game folder, a writable scratch device mounted as "scratch:"
// (host folder <temp>/mount), guest scratch memory, and builders of the guest
// records the exports read.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/entry.h"
#include "qel/filesystem/file.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/ppc_context.h"
#include "qel/system/xfile.h"
#include "qel/system/xobject.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/temp_dir.h"

namespace qel::test {

class FileExportTest : public testing::Test {
 protected:
  static constexpr std::uint32_t kUntouched = 0xA5A5A5A5;
  static constexpr std::uint32_t kGenericRead = 0x80000000;
  static constexpr std::uint32_t kGenericWrite = 0x40000000;

  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    std::filesystem::create_directories(scratch_root());
    auto device =
        std::make_unique<filesystem::HostPathDevice>("\\Device\\Scratch", scratch_root(), false);
    ASSERT_TRUE(device->Initialize());
    ASSERT_TRUE(vfs()->RegisterDevice(std::move(device)));
    ASSERT_TRUE(vfs()->RegisterSymbolicLink("scratch:", "\\Device\\Scratch"));
    arena_ = memory().SystemHeapAlloc(kArenaSize);
    ASSERT_NE(arena_, 0u);
    arena_next_ = arena_;
  }

  memory::Memory& memory() { return guest_.memory(); }
  system::KernelState* kernel() { return guest_.kernel_state(); }
  filesystem::VirtualFileSystem* vfs() { return kernel()->file_system(); }
  std::filesystem::path scratch_root() const { return outer_.path() / "mount"; }
  std::uint8_t* Host(std::uint32_t address) { return memory().TranslateVirtual(address); }

  // Guest bytes from the test's arena, filled with 0xA5.
  std::uint32_t Alloc(std::uint32_t size, std::uint32_t alignment = 8) {
    arena_next_ = (arena_next_ + alignment - 1) & ~(alignment - 1);
    const std::uint32_t address = arena_next_;
    arena_next_ += size;
    EXPECT_LE(arena_next_, arena_ + kArenaSize);
    std::memset(Host(address), 0xA5, size);
    return address;
  }
  std::uint32_t Read32(std::uint32_t address) {
    return LoadBigEndian<std::uint32_t>(Host(address));
  }
  std::uint64_t Read64(std::uint32_t address) {
    return LoadBigEndian<std::uint64_t>(Host(address));
  }
  void Write32(std::uint32_t address, std::uint32_t value) {
    StoreBigEndian<std::uint32_t>(Host(address), value);
  }
  void Write64(std::uint32_t address, std::uint64_t value) {
    StoreBigEndian<std::uint64_t>(Host(address), value);
  }
  std::string GuestText(std::uint32_t address, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(Host(address)), length);
  }
  // `text` and a terminating zero byte.
  std::uint32_t CString(std::string_view text) {
    const std::uint32_t address = Alloc(static_cast<std::uint32_t>(text.size()) + 1);
    std::memcpy(Host(address), text.data(), text.size());
    Host(address)[text.size()] = 0;
    return address;
  }
  // An X_ANSI_STRING holding `text`.
  std::uint32_t AnsiString(std::string_view text) {
    const std::uint32_t string = Alloc(8);
    StoreBigEndian<std::uint16_t>(Host(string), static_cast<std::uint16_t>(text.size()));
    StoreBigEndian<std::uint16_t>(Host(string + 2), static_cast<std::uint16_t>(text.size() + 1));
    Write32(string + 4, CString(text));
    return string;
  }
  // An X_OBJECT_ATTRIBUTES naming `name`.
  std::uint32_t ObjectAttributes(std::string_view name, std::uint32_t root = 0) {
    const std::uint32_t attributes = Alloc(12);
    Write32(attributes, root);
    Write32(attributes + 4, AnsiString(name));
    Write32(attributes + 8, 0);
    return attributes;
  }

  // A file (or, with `directory`, a folder) created through the file system
  // so that it joins its folder's children in creation order.
  void MakeEntry(std::string_view guest_path, std::string_view contents = {},
                 bool directory = false) {
    filesystem::Entry* entry =
        vfs()->CreatePath(guest_path, directory ? filesystem::kFileAttributeDirectory
                                                : filesystem::kFileAttributeNormal);
    ASSERT_NE(entry, nullptr) << guest_path;
    if (directory || contents.empty()) return;
    filesystem::File* file = nullptr;
    ASSERT_TRUE(XSucceeded(entry->Open(filesystem::File::kWriteData, &file)));
    std::size_t written = 0;
    EXPECT_TRUE(XSucceeded(file->WriteSync(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(contents.data()),
                                      contents.size()),
        0, &written)));
    EXPECT_EQ(written, contents.size());
    file->Destroy();
  }

  // NtCreateFile; the handle, or 0 with a test failure.
  std::uint32_t Open(std::string_view path, std::uint32_t disposition = 1 /* open */,
                     std::uint32_t options = 0x20 /* synchronous */,
                     std::uint32_t access = kGenericRead | kGenericWrite) {
    const std::uint32_t cell = Alloc(4);
    const std::uint32_t iosb = Alloc(8);
    const std::uint32_t status = CallGuestExport(
        memory(), "NtCreateFile",
        {cell, access, ObjectAttributes(path), iosb, 0, 0, 0, disposition, options});
    EXPECT_EQ(status, 0u) << path;
    return status == 0 ? Read32(cell) : 0;
  }

  // A guest event record (auto-reset, not signalled) bound to a kernel
  // event, kept alive by the fixture; its handle.
  std::uint32_t MakeEvent() {
    const std::uint32_t record = Alloc(16);
    std::memset(Host(record), 0, 16);
    Host(record)[0] = 1;
    auto event = system::XObject::GetNativeObject(kernel(), Host(record));
    EXPECT_TRUE(event);
    if (!event) return 0;
    events_.push_back(event);
    return event->handle();
  }
  // Whether the object is signalled (a zero-timeout wait succeeds).
  bool Signalled(system::XObject* object) {
    const std::int64_t poll = 0;
    return object->Wait(0, 0, 0, &poll) == 0;
  }

  system::object_ref<system::XFile> FileObject(std::uint32_t handle) {
    return kernel()->object_table()->LookupObject<system::XFile>(handle);
  }

  // Calls a qelcrt_ function over the runtime's guest memory with `args` in
  // r3 upward (at most eight); the high words of the registers hold junk the
  // functions must ignore. The low 32 bits of r3 after the call.
  std::uint32_t CallCrt(PPCFunc* function, std::initializer_list<std::uint32_t> args) {
    PPCContext ctx{};
    std::uint64_t PPCContext::*const registers[] = {
        &PPCContext::r3, &PPCContext::r4, &PPCContext::r5, &PPCContext::r6,
        &PPCContext::r7, &PPCContext::r8, &PPCContext::r9, &PPCContext::r10,
    };
    std::size_t i = 0;
    for (std::uint32_t value : args) ctx.*registers[i++] = 0xA5A5A5A5'00000000ull | value;
    function(ctx, memory().virtual_membase());
    return static_cast<std::uint32_t>(ctx.r3);
  }

  static constexpr std::uint32_t kArenaSize = 0x40000;
  GuestRuntime guest_;
  TempDir outer_;
  std::uint32_t arena_ = 0;
  std::uint32_t arena_next_ = 0;
  std::vector<system::object_ref<system::XObject>> events_;
};

}  // namespace qel::test
