// The file, symbolic-link and completion-port exports, called as translated
// code calls them, over a temporary game folder and a writable scratch mount.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/core/status.h"
#include "qel/filesystem/devices/host_path_device.h"
#include "qel/filesystem/virtual_file_system.h"
#include "qel/memory/heap.h"
#include "qel/memory/physical_heap.h"
#include "qel/memory/xmemory.h"
#include "qel/system/kernel_state.h"
#include "qel/system/xevent.h"
#include "qel/system/xfile.h"
#include "qel/system/xiocompletion.h"
#include "qel/system/xsymbolic_link.h"
#include "qel/system/xthread.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"

namespace {

using qel::system::object_ref;
using qel::system::XFile;
using qel::system::XIOCompletion;

// Exercises file, link and completion-port exports by building their arguments in guest memory,
// calling them by name and reading back what they wrote. The fixture mounts a host folder as
// scratch: and cuts guest blocks from one arena, each filled with a marker, so the tests can tell
// a written output from one left alone. Create yields handles, Move sends them through the read
// and write exports, and Remove takes completion records off a port. Many tests then look past the
// guest's view, at the host's files or the runtime's objects, to confirm that a refused call had
// no effect.
constexpr std::uint32_t kGenericRead = 0x80000000;
constexpr std::uint32_t kGenericWrite = 0x40000000;
// These values say what to do with the name, while the action in the status block says what was
// done, under a different numbering: kOverwrite is 4 but reports 3, and kCreate on an existing
// file reports 4.
constexpr std::uint32_t kSupersede = 0, kOpen = 1, kCreate = 2, kOpenIf = 3, kOverwrite = 4,
                        kOverwriteIf = 5;
// Without this bit or 0x10 a file is asynchronous, and a successful read then returns PENDING
// instead of SUCCESS.
constexpr std::uint32_t kSynchronous = 0x20;
// Four of Alloc's 0xA5 marker bytes. All four are equal, so the value reads the same in either
// byte order.
constexpr std::uint32_t kUntouched = 0xA5A5A5A5;

// Steps through the alphabet by 7, giving A, H, O, V, C and so on. 7 and 26 share no factor, so
// the text repeats after 26 bytes, and data read from a wrong offset shows up unless the error is
// a multiple of 26.
std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('A' + (i * 7) % 26);
  return text;
}

class IoExports : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    // Made first because the device created next is rooted in this folder.
    std::filesystem::create_directories(scratch_root());
    auto device = std::make_unique<qel::filesystem::HostPathDevice>("\\Device\\Scratch",
                                                                    scratch_root(), false);
    ASSERT_TRUE(device->Initialize());
    // Ownership passes to the file system, so the device pointer must not be used after this line.
    // The link comes last and gives the device the drive name that the tests use.
    ASSERT_TRUE(vfs()->RegisterDevice(std::move(device)));
    ASSERT_TRUE(vfs()->RegisterSymbolicLink("scratch:", "\\Device\\Scratch"));
    arena_ = memory().SystemHeapAlloc(kArenaSize);
    ASSERT_NE(arena_, 0u);
    arena_next_ = arena_;
  }

  qel::memory::Memory& memory() { return guest_.memory(); }
  qel::system::KernelState* kernel() { return guest_.kernel_state(); }
  qel::filesystem::VirtualFileSystem* vfs() { return kernel()->file_system(); }
  // One level below the temporary directory, which leaves room beside the mount for files that
  // guest paths must not reach.
  std::filesystem::path scratch_root() const { return outer_.path() / "mount"; }

  // Guest bytes from the test's arena, filled with a marker.
  std::uint32_t Alloc(std::uint32_t size, std::uint32_t alignment = 8) {
    // Rounds up to the next multiple, which needs a power of two as the alignment: from 0x13 with
    // alignment 8, (0x13 + 7) & ~7 = 0x18.
    arena_next_ = (arena_next_ + alignment - 1) & ~(alignment - 1);
    const std::uint32_t address = arena_next_;
    // Blocks are not given back one by one. The position only moves forward, so earlier results
    // stay intact for the whole test.
    arena_next_ += size;
    EXPECT_LE(arena_next_, arena_ + kArenaSize);
    std::memset(memory().TranslateVirtual(address), 0xA5, size);
    return address;
  }
  std::uint32_t Read32(std::uint32_t address) { return guest_.Read32(address); }
  void Write32(std::uint32_t address, std::uint32_t value) { guest_.Write32(address, value); }
  // Guest memory is big-endian, so offsets and timeouts must be swapped on the way in.
  void Write64(std::uint32_t address, std::uint64_t value) {
    qel::StoreBigEndian<std::uint64_t>(memory().TranslateVirtual(address), value);
  }
  // Takes an explicit length because the guest text here has no terminator.
  std::string GuestText(std::uint32_t address, std::size_t length) {
    return std::string(memory().TranslateVirtual<const char*>(address), length);
  }

  // X_OBJECT_ATTRIBUTES naming `name` (relative to `root`).
  std::uint32_t Attributes(std::string_view name, std::uint32_t root = 0) {
    // Reserves one byte more than the name but copies just the name. The extra byte keeps the 0xA5
    // marker, so a reader that ignored the length and looked for a terminator would run on into
    // other data.
    const std::uint32_t text = Alloc(static_cast<std::uint32_t>(name.size()) + 1);
    std::memcpy(memory().TranslateVirtual(text), name.data(), name.size());
    const std::uint32_t string = Alloc(8);
    // The string header is a 16-bit length, a 16-bit capacity and a 32-bit text address. For "x:"
    // that is 2, 3 and the address.
    qel::StoreBigEndian<std::uint16_t>(memory().TranslateVirtual(string),
                                       static_cast<std::uint16_t>(name.size()));
    qel::StoreBigEndian<std::uint16_t>(memory().TranslateVirtual(string + 2),
                                       static_cast<std::uint16_t>(name.size() + 1));
    Write32(string + 4, text);
    const std::uint32_t attributes = Alloc(12);
    // Zero here means that no root directory is given and the name must stand on its own.
    Write32(attributes, root);
    Write32(attributes + 4, string);
    Write32(attributes + 8, 0);
    return attributes;
  }

  // The handle is whatever the cell holds after the call: a real handle, 0xFFFFFFFF when the open
  // itself failed, or kUntouched when the arguments were refused earlier.
  struct OpenResult {
    std::uint32_t status;
    std::uint32_t handle;
    std::uint32_t iosb_status;
    std::uint32_t iosb_information;
  };
  // The default options of 0 open the file as asynchronous, so tests that go on to transfer data
  // synchronously pass kSynchronous.
  OpenResult Create(std::string_view path, std::uint32_t disposition, std::uint32_t options = 0,
                    std::uint32_t access = kGenericRead | kGenericWrite, std::uint32_t root = 0) {
    const std::uint32_t cell = Alloc(4);
    const std::uint32_t iosb = Alloc(8);
    const std::uint32_t status = qel::test::CallGuestExport(
        memory(), "NtCreateFile",
        {cell, access, Attributes(path, root), iosb, 0, 0, 0, disposition, options});
    return {status, Read32(cell), Read32(iosb), Read32(iosb + 4)};
  }
  // A failure is recorded but does not end the test, since a function that returns a value cannot
  // use ASSERT. The path in the message tells which open went wrong.
  std::uint32_t OpenExisting(std::string_view path, std::uint32_t options = kSynchronous,
                             std::uint32_t access = kGenericRead | kGenericWrite) {
    const OpenResult result = Create(path, kOpen, options, access);
    EXPECT_EQ(result.status, qel::X_STATUS_SUCCESS) << path;
    return result.handle;
  }

  // Keeps both statuses because they can differ: an asynchronous read returns PENDING while its
  // status block already says SUCCESS.
  struct Transfer {
    std::uint32_t status;
    std::uint32_t iosb_status;
    std::uint32_t iosb_information;
  };
  // NtReadFile or NtWriteFile; `offset` < 0 passes no byte offset.
  Transfer Move(std::string_view export_name, std::uint32_t handle, std::uint32_t buffer,
                std::uint32_t length, std::int64_t offset = -1, std::uint32_t event = 0,
                std::uint32_t apc_routine = 0, std::uint32_t apc_context = 0) {
    const std::uint32_t iosb = Alloc(8);
    std::uint32_t offset_address = 0;
    // Leaving out the offset differs from passing 0: without one the transfer starts at the file's
    // current position, with 0 it starts at the first byte.
    if (offset >= 0) {
      offset_address = Alloc(8);
      Write64(offset_address, static_cast<std::uint64_t>(offset));
    }
    // NtReadFileScatter takes the same argument order, with the address of a page array in place
    // of the buffer.
    const std::uint32_t status = qel::test::CallGuestExport(
        memory(), export_name,
        {handle, event, apc_routine, apc_context, iosb, buffer, length, offset_address});
    return {status, Read32(iosb), Read32(iosb + 4)};
  }
  Transfer Read(std::uint32_t handle, std::uint32_t buffer, std::uint32_t length,
                std::int64_t offset = -1) {
    return Move("NtReadFile", handle, buffer, length, offset);
  }

  object_ref<XFile> FileObject(std::uint32_t handle) {
    return kernel()->object_table()->LookupObject<XFile>(handle);
  }
  // A guest event record (auto-reset, not signalled) bound to a host event;
  // returns its handle.
  std::uint32_t MakeEvent() {
    const std::uint32_t record = Alloc(16);
    // Alloc leaves 0xA5 in the block, so the record must be cleared before its type byte is set;
    // otherwise the signal state would hold marker bytes.
    std::memset(memory().TranslateVirtual(record), 0, 16);
    memory().TranslateVirtual(record)[0] = 1;
    auto event = qel::system::XObject::GetNativeObject(kernel(), memory().TranslateVirtual(record));
    EXPECT_TRUE(event);
    // The fixture keeps a reference so that the host event outlives this function while a test
    // uses its handle.
    events_.push_back(event);
    return event ? event->handle() : 0;
  }
  // A timeout of zero ticks turns the wait into a poll. A successful wait on an auto-reset event
  // also consumes its signal, so asking twice about one signal can give two answers.
  bool Signalled(qel::system::XObject* object) {
    const std::int64_t poll = 0;
    return object->Wait(0, 0, 0, &poll) == qel::X_STATUS_SUCCESS;
  }

  std::uint32_t CreatePort() {
    // The cell holds the marker until the export fills it, so a port that failed to open cannot be
    // mistaken for handle 0.
    const std::uint32_t cell = Alloc(4);
    EXPECT_EQ(qel::test::CallGuestExport(memory(), "NtCreateIoCompletion", {cell, 0, 0, 0}),
              qel::X_STATUS_SUCCESS);
    return Read32(cell);
  }
  struct Removed {
    std::uint32_t status, key, value, iosb_status, iosb_information;
  };
  // `timeout_ticks` null: no timeout address.
  Removed Remove(std::uint32_t port, const std::int64_t* timeout_ticks) {
    // All outputs start as markers, which is how the tests see that a timed-out removal wrote
    // nothing.
    const std::uint32_t key = Alloc(4), value = Alloc(4), iosb = Alloc(8);
    std::uint32_t timeout = 0;
    // Three kinds of wait follow from this pointer: null passes address 0 and blocks until a
    // record arrives, a pointer to 0 polls, and a negative count of ticks waits for a time
    // relative to now.
    if (timeout_ticks) {
      timeout = Alloc(8);
      Write64(timeout, static_cast<std::uint64_t>(*timeout_ticks));
    }
    const std::uint32_t status = qel::test::CallGuestExport(memory(), "NtRemoveIoCompletion",
                                                            {port, key, value, iosb, timeout});
    return {status, Read32(key), Read32(value), Read32(iosb), Read32(iosb + 4)};
  }

  // 256 KiB. The longest loop below calls Remove 1501 times at 32 bytes each (four blocks, each
  // taking 8 bytes after alignment), about 48,000 bytes in total.
  static constexpr std::uint32_t kArenaSize = 0x40000;
  // Declared before events_ so that it is destroyed after it: members go in reverse order, and the
  // event references are released while the runtime still exists.
  qel::test::GuestRuntime guest_;
  qel::test::TempDir outer_;
  std::uint32_t arena_ = 0;
  std::uint32_t arena_next_ = 0;
  std::vector<object_ref<qel::system::XObject>> events_;
};

TEST_F(IoExports, DispositionsGiveTheConsolesStatusesAndActions) {
  struct Case {
    // Doubles as the file name on disk, which keeps the cases from touching each other's files.
    const char* name;
    bool exists;
    std::uint32_t disposition;
    std::uint32_t status;
    // The action expected in the status block. Across this table, 0 goes with a superseded file, 1
    // opened, 2 created, 3 overwritten, 4 already there and 5 not there.
    std::uint32_t action;
    bool exists_after;
    const char* contents_after;  // null: not checked
  } cases[] = {
      {"create_existing", true, kCreate, qel::X_STATUS_OBJECT_NAME_COLLISION, 4, true, "old"},
      {"create_missing", false, kCreate, qel::X_STATUS_SUCCESS, 2, true, ""},
      {"open_missing", false, kOpen, qel::X_STATUS_NO_SUCH_FILE, 5, false, nullptr},
      {"open_existing", true, kOpen, qel::X_STATUS_SUCCESS, 1, true, "old"},
      {"open_if_missing", false, kOpenIf, qel::X_STATUS_SUCCESS, 2, true, ""},
      {"open_if_existing", true, kOpenIf, qel::X_STATUS_SUCCESS, 1, true, "old"},
      {"overwrite_missing", false, kOverwrite, qel::X_STATUS_NO_SUCH_FILE, 5, false, nullptr},
      {"overwrite_existing", true, kOverwrite, qel::X_STATUS_SUCCESS, 3, true, ""},
      {"overwrite_if_existing", true, kOverwriteIf, qel::X_STATUS_SUCCESS, 3, true, ""},
      {"overwrite_if_missing", false, kOverwriteIf, qel::X_STATUS_SUCCESS, 2, true, ""},
      {"supersede_existing", true, kSupersede, qel::X_STATUS_SUCCESS, 0, true, ""},
      {"supersede_missing", false, kSupersede, qel::X_STATUS_SUCCESS, 2, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path host = scratch_root() / c.name;
    if (c.exists) {
      // Three bytes of known content: after a successful overwrite or supersede the file must be
      // empty, and after an open or a refused create it must still read "old".
      outer_.WriteFile(std::string("mount/") + c.name, "old");
    }
    const OpenResult result = Create(std::string("scratch:\\") + c.name, c.disposition);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.iosb_status, c.status);
    EXPECT_EQ(result.iosb_information, c.action);
    if (c.status == qel::X_STATUS_SUCCESS) {
      // Looks the handle up as a file, so a success status with a handle of another kind would
      // fail here.
      EXPECT_TRUE(FileObject(result.handle));
    } else {
      // A failed open still writes the cell, with all bits set rather than the marker.
      EXPECT_EQ(result.handle, 0xFFFFFFFFu);
    }
    EXPECT_EQ(std::filesystem::exists(host), c.exists_after);
    if (c.contents_after) {
      EXPECT_EQ(qel::test::TempDir::ReadFile(host), c.contents_after);
    }
  }
}

TEST_F(IoExports, NamesOutsideThePathRuleAreRefusedWithNothingWritten) {
  // Gives "plain.tx?" a file it would match if wildcards were honoured.
  outer_.WriteFile("mount/plain.txt", "x");
  const char* names[] = {"scratch:\\*",    "scratch:\\plain.tx?", "scratch:\\a<b",
                         "scratch:\\a|b",  "scratch:\\a\"b",      "scratch:\\a+b",
                         "scratch:\\a,b",  "scratch:\\a>b",       "scratch:\\tab\tin",
                         "scratch:\\\x7F", "scratch:\\\xC3\xA9"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const std::uint32_t cell = Alloc(4);
    const std::uint32_t iosb = Alloc(8);
    const std::uint32_t status = qel::test::CallGuestExport(
        memory(), "NtCreateFile",
        {cell, kGenericRead | kGenericWrite, Attributes(name), iosb, 0, 0, 0, kOpenIf, 0});
    EXPECT_EQ(status, qel::X_STATUS_OBJECT_NAME_INVALID);
    // The name is refused before any output is written, unlike a file that is not found, where
    // both the cell and the status block are filled in.
    EXPECT_EQ(Read32(cell), kUntouched);
    EXPECT_EQ(Read32(iosb), kUntouched);
    EXPECT_EQ(Read32(iosb + 4), kUntouched);
  }
  // Only the created name would show: nothing new appeared on disk.
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(scratch_root())) {
    ++count;
  }
  // The one entry is plain.txt itself.
  EXPECT_EQ(count, 1u);
}

TEST_F(IoExports, MissingAttributesAreAnInvalidParameter) {
  const std::uint32_t cell = Alloc(4);
  const std::uint32_t iosb = Alloc(8);
  EXPECT_EQ(qel::test::CallGuestExport(memory(), "NtCreateFile",
                                       {cell, kGenericRead, 0, iosb, 0, 0, 0, kOpen, 0}),
            qel::X_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(qel::test::CallGuestExport(memory(), "NtOpenFile", {cell, kGenericRead, 0, iosb, 0}),
            qel::X_STATUS_INVALID_PARAMETER);
  // Read after both calls, so neither export may have written the shared cell or status block.
  EXPECT_EQ(Read32(cell), kUntouched);
  EXPECT_EQ(Read32(iosb), kUntouched);
  // Without a handle cell nothing is opened or created.
  EXPECT_EQ(
      qel::test::CallGuestExport(memory(), "NtCreateFile",
                                 {0, kGenericRead | kGenericWrite, Attributes("scratch:\\made.txt"),
                                  iosb, 0, 0, 0, kOpenIf, 0}),
      qel::X_STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(std::filesystem::exists(scratch_root() / "made.txt"));
  EXPECT_EQ(Read32(iosb), kUntouched);
}

TEST_F(IoExports, BlanksAroundANameAreTrimmed) {
  guest_.folder().WriteFile("data.bin", Pattern(16));
  // Both ends carry blanks, including a tab and a line break. A tab inside a name is refused
  // elsewhere, so just the ends are forgiven.
  const std::uint32_t handle = OpenExisting(" \tgame:\\data.bin\r\n");
  const std::uint32_t buffer = Alloc(16);
  EXPECT_EQ(Read(handle, buffer, 16).status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(GuestText(buffer, 16), Pattern(16));
}

TEST_F(IoExports, OpenFileNeverCreates) {
  const std::uint32_t cell = Alloc(4);
  const std::uint32_t iosb = Alloc(8);
  // NtOpenFile takes no disposition. A missing file gives the same result as kOpen in
  // NtCreateFile: action 5 and a handle of all ones.
  EXPECT_EQ(qel::test::CallGuestExport(
                memory(), "NtOpenFile",
                {cell, kGenericRead | kGenericWrite, Attributes("scratch:\\new.txt"), iosb, 0}),
            qel::X_STATUS_NO_SUCH_FILE);
  EXPECT_EQ(Read32(iosb + 4), 5u);
  EXPECT_EQ(Read32(cell), 0xFFFFFFFFu);
  EXPECT_FALSE(std::filesystem::exists(scratch_root() / "new.txt"));
}

TEST_F(IoExports, SynchronousOptionsAndRootDirectories) {
  guest_.folder().WriteFile("sub/inner.txt", "inner");
  // 0x21 and 0x11 differ from 0x01 by one bit each, which shows that either 0x20 or 0x10 alone
  // makes a file synchronous.
  struct Case {
    std::uint32_t options;
    bool synchronous;
  } cases[] = {{0x21, true}, {0x11, true}, {0x01, false}};
  // The folder was made after the mount: naming the file once enters it into
  // the device's tree, where a relative open looks.
  ASSERT_EQ(Create("game:\\sub\\inner.txt", kOpen, 0, kGenericRead).status, qel::X_STATUS_SUCCESS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const OpenResult directory = Create("game:\\sub", kOpen, c.options, kGenericRead);
    ASSERT_EQ(directory.status, qel::X_STATUS_SUCCESS);
    // Checked on the object itself, as a directory is not read from here and so gives no PENDING
    // answer to look at.
    EXPECT_EQ(FileObject(directory.handle)->is_synchronous(), c.synchronous);
    // A name relative to the open directory.
    const OpenResult inner =
        Create("inner.txt", kOpen, kSynchronous, kGenericRead, directory.handle);
    ASSERT_EQ(inner.status, qel::X_STATUS_SUCCESS);
    const std::uint32_t buffer = Alloc(5);
    EXPECT_EQ(Read(inner.handle, buffer, 5).status, qel::X_STATUS_SUCCESS);
    EXPECT_EQ(GuestText(buffer, 5), "inner");
  }
  // 0xFFFFFFFD names no root; a handle of another kind names none either.
  EXPECT_EQ(Create("game:\\sub\\inner.txt", kOpen, 0, kGenericRead, 0xFFFFFFFD).status,
            qel::X_STATUS_SUCCESS);
  // A live handle of the wrong kind, so the refusal tests the type check and not just a failed
  // lookup.
  const std::uint32_t port = CreatePort();
  const OpenResult wrong = Create("inner.txt", kOpen, 0, kGenericRead, port);
  EXPECT_EQ(wrong.status, qel::X_STATUS_INVALID_HANDLE);
  // A bad root is found before the open is tried, so the cell keeps its marker instead of becoming
  // 0xFFFFFFFF.
  EXPECT_EQ(wrong.handle, kUntouched);
  // The non-directory option refuses a directory.
  EXPECT_EQ(Create("game:\\sub", kOpen, 0x40, kGenericRead).status, 0xC00000BAu);
}

TEST_F(IoExports, GuestPathsNeverLeaveTheMountedFolder) {
  // Lies directly above the mount folder, exactly where one ".." would lead if it were passed on
  // to the host.
  outer_.WriteFile("secret.txt", "outside");
  guest_.folder().WriteFile("x", "inside");
  // ".." never climbs above a drive name: these name the mount's own files.
  EXPECT_EQ(Create("scratch:\\..\\secret.txt", kOpen, kSynchronous).status,
            qel::X_STATUS_NO_SUCH_FILE);
  EXPECT_EQ(Create("scratch:\\..\\..\\secret.txt", kOpen, kSynchronous).status,
            qel::X_STATUS_NO_SUCH_FILE);
  // Uses kOpenIf so that a path that climbed out would create a file on the host. The next two
  // checks look one and two levels above the mount.
  const OpenResult escaped = Create("scratch:\\..\\..\\made.txt", kOpenIf, kSynchronous);
  EXPECT_FALSE(std::filesystem::exists(outer_.path() / "made.txt"));
  EXPECT_FALSE(std::filesystem::exists(outer_.path().parent_path() / "made.txt"));
  // The open may succeed or fail; if it succeeds, the file has to be inside the mount.
  if (escaped.status == qel::X_STATUS_SUCCESS) {
    EXPECT_TRUE(std::filesystem::exists(scratch_root() / "made.txt"));
  }

  // Both ".." steps are dropped at the drive name, so this opens x in the game folder and reads
  // "inside".
  const OpenResult game = Create("game:\\..\\..\\x", kOpen, kSynchronous, kGenericRead);
  ASSERT_EQ(game.status, qel::X_STATUS_SUCCESS);
  const std::uint32_t buffer = Alloc(6);
  EXPECT_EQ(Read(game.handle, buffer, 6).status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(GuestText(buffer, 6), "inside");
  EXPECT_EQ(Create("game:\\..\\..\\secret.txt", kOpen, kSynchronous, kGenericRead).status,
            qel::X_STATUS_NO_SUCH_FILE);
}

TEST_F(IoExports, ReadsWithoutOffsetContinueFromEachOther) {
  guest_.folder().WriteFile("data.bin", Pattern(300));
  // Opened as synchronous by default, so the reads return SUCCESS and not PENDING.
  const std::uint32_t handle = OpenExisting("game:\\data.bin");
  const std::uint32_t buffer = Alloc(100);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Transfer read = Read(handle, buffer, 100);
    EXPECT_EQ(read.status, qel::X_STATUS_SUCCESS);
    EXPECT_EQ(read.iosb_status, qel::X_STATUS_SUCCESS);
    EXPECT_EQ(read.iosb_information, 100u);
    // The first pass expects bytes 0 to 99 and the second 100 to 199. Since 100 is not a multiple
    // of 26, the two slices differ.
    EXPECT_EQ(GuestText(buffer, 100), Pattern(300).substr(100 * i, 100));
  }
  // An explicit offset reads there.
  EXPECT_EQ(Read(handle, buffer, 10, 250).iosb_information, 10u);
  EXPECT_EQ(GuestText(buffer, 10), Pattern(300).substr(250, 10));
}

TEST_F(IoExports, AsynchronousReadsArePendingAndSignalTheHandle) {
  guest_.folder().WriteFile("data.bin", Pattern(64));
  const std::uint32_t handle = OpenExisting("game:\\data.bin", 0);
  object_ref<XFile> file = FileObject(handle);
  ASSERT_TRUE(file);
  // Shows that the later signal comes from the read and not from opening the file.
  EXPECT_FALSE(Signalled(file.get()));
  const std::uint32_t buffer = Alloc(64);
  const Transfer read = Read(handle, buffer, 64);
  EXPECT_EQ(read.status, qel::X_STATUS_PENDING);
  // PENDING is the returned status alone: the block, the byte count and the data are all complete
  // by the time the call returns.
  EXPECT_EQ(read.iosb_status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(read.iosb_information, 64u);
  EXPECT_EQ(GuestText(buffer, 64), Pattern(64));
  EXPECT_TRUE(Signalled(file.get()));

  // A given event is set too.
  const std::uint32_t event = MakeEvent();
  auto event_object = kernel()->object_table()->LookupObject<qel::system::XEvent>(event);
  ASSERT_TRUE(event_object);
  EXPECT_FALSE(Signalled(event_object.get()));
  // The read above consumed all 64 bytes, so without the explicit offset of 0 this one would meet
  // the end of the file.
  EXPECT_EQ(Move("NtReadFile", handle, buffer, 8, 0, event).status, qel::X_STATUS_PENDING);
  EXPECT_TRUE(Signalled(event_object.get()));

  // A read of no bytes is pending too and moves nothing.
  const Transfer empty = Read(handle, buffer, 0);
  EXPECT_EQ(empty.status, qel::X_STATUS_PENDING);
  EXPECT_EQ(empty.iosb_status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(empty.iosb_information, 0u);
}

TEST_F(IoExports, TheEndOfTheFileIsAFailureOnBothKindsOfFile) {
  guest_.folder().WriteFile("data.bin", Pattern(10));
  // An asynchronous file answers with END_OF_FILE directly here, although its successful reads
  // answer PENDING.
  for (const std::uint32_t options : {std::uint32_t{kSynchronous}, std::uint32_t{0}}) {
    SCOPED_TRACE(options);
    const std::uint32_t handle = OpenExisting("game:\\data.bin", options);
    const std::uint32_t buffer = Alloc(32);
    const Transfer first = Read(handle, buffer, 32);
    // A request for 32 bytes from a 10-byte file is cut short and moves 10; the failure comes with
    // the next read, which starts at the end.
    EXPECT_EQ(first.iosb_information, 10u);
    const Transfer end = Read(handle, buffer, 32);
    EXPECT_EQ(end.status, qel::X_STATUS_END_OF_FILE);
    EXPECT_EQ(end.iosb_status, qel::X_STATUS_END_OF_FILE);
    EXPECT_EQ(end.iosb_information, 0u);
  }
  // The scatter read reports the same answer as pending on an asynchronous file.
  const std::uint32_t handle = OpenExisting("game:\\data.bin", 0);
  const std::uint32_t page = Alloc(4096, 4096);
  const std::uint32_t array = Alloc(4);
  Write32(array, page);
  // Offset 100 lies past the 10-byte file, so the first read already meets the end. The real
  // result is in the status block, behind the PENDING answer.
  const Transfer end = Move("NtReadFileScatter", handle, array, 16, 100);
  EXPECT_EQ(end.status, qel::X_STATUS_PENDING);
  EXPECT_EQ(end.iosb_status, qel::X_STATUS_END_OF_FILE);
}

TEST_F(IoExports, AScatterReadFillsOnePagePerFourKilobytes) {
  const std::string data = Pattern(10000);
  guest_.folder().WriteFile("big.bin", data);
  const std::uint32_t handle = OpenExisting("game:\\big.bin");
  // Pages out of order in guest memory, and a fourth that must stay untouched.
  std::uint32_t pages[4];
  for (std::uint32_t& page : pages) page = Alloc(4096, 4096);
  // Puts the first piece at a higher address than the third, so code that treated the pages as one
  // continuous buffer would fail.
  std::swap(pages[0], pages[2]);
  const std::uint32_t array = Alloc(16);
  // The array holds 32-bit guest addresses, one for each 4096-byte piece.
  for (int i = 0; i < 4; ++i) Write32(array + 4 * i, pages[i]);
  const Transfer read = Move("NtReadFileScatter", handle, array, 10000);
  EXPECT_EQ(read.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(read.iosb_information, 10000u);
  // 10000 = 4096 + 4096 + 1808, so three pages are used and the last one is filled in part.
  const std::uint32_t pieces[] = {4096, 4096, 1808};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(GuestText(pages[i], pieces[i]), data.substr(4096 * i, pieces[i]));
  }
  // The first word after the partial piece, which shows that the tail of the page is neither
  // cleared nor overwritten.
  EXPECT_EQ(Read32(pages[2] + 1808), kUntouched);
  EXPECT_EQ(Read32(pages[3]), kUntouched);
  // A scatter read advances the file position by the bytes it moved, as a plain read does.
  EXPECT_EQ(FileObject(handle)->position(), 10000u);
}

// Notes the physical ranges the write watches report.
struct WatchRecorder {
  struct Call {
    std::uint32_t start;
    std::uint32_t length;
  };
  std::vector<Call> calls;
  // Static, so that it can be registered as a plain function; the recorder comes back through the
  // context pointer and must stay alive until the callback is unregistered.
  static qel::memory::PhysicalInvalidationRange Callback(void* context, std::uint32_t start,
                                                         std::uint32_t length, bool /*exact*/) {
    static_cast<WatchRecorder*>(context)->calls.push_back({start, length});
    return {0, 0xFFFFFFFF};
  }
};

TEST_F(IoExports, AReadIntoPhysicalMemoryFiresTheWriteWatches) {
  const std::string data = Pattern(0x1800);
  guest_.folder().WriteFile("phys.bin", data);
  constexpr std::uint32_t kRW = qel::memory::kProtectRead | qel::memory::kProtectWrite;
  // Addresses from 0xA0000000 belong to a heap that maps physical memory, which is what allows the
  // cast to PhysicalHeap.
  auto* window = static_cast<qel::memory::PhysicalHeap*>(memory().LookupHeap(0xA0000000));
  std::uint32_t address = 0;
  ASSERT_TRUE(window->Alloc(0x10000, 0x10000,
                            qel::memory::kAllocReserve | qel::memory::kAllocCommit, kRW, false,
                            &address));
  // The callbacks report physical addresses, so the guest address must be converted before the two
  // can be compared.
  const std::uint32_t physical = window->GetPhysicalAddress(address);
  WatchRecorder recorder;
  auto handle =
      memory().RegisterPhysicalMemoryInvalidationCallback(WatchRecorder::Callback, &recorder);
  // Arms the watches on the whole 64 KiB block after the callback is registered and before the
  // read that should trigger them.
  memory().EnablePhysicalMemoryAccessCallbacks(physical, 0x10000, true, false);

  const std::uint32_t file = OpenExisting("game:\\phys.bin");
  // Starts in the middle of a 4 KiB page: 0x800 + 0x1800 = 0x2000, so the written range has an
  // uneven start and ends on a page boundary.
  const Transfer read = Read(file, address + 0x800, 0x1800);
  // Done before the ASSERT below, which would leave the test on failure; the registration must not
  // outlive the recorder on this stack frame.
  memory().UnregisterPhysicalMemoryInvalidationCallback(handle);
  EXPECT_EQ(read.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(read.iosb_information, 0x1800u);
  EXPECT_EQ(GuestText(address + 0x800, 0x1800), data);
  ASSERT_FALSE(recorder.calls.empty());
  // The watched pages of the written range, [0x800, 0x2000) of the block.
  EXPECT_LE(recorder.calls.front().start, physical + 0x800);
  EXPECT_GE(recorder.calls.back().start + recorder.calls.back().length, physical + 0x2000);
}

TEST_F(IoExports, BadGuestBuffersAreAccessViolations) {
  // 0x400 bytes, more than the longest request of 0x200, so a short file cannot be the reason a
  // read fails.
  guest_.folder().WriteFile("data.bin", Pattern(0x400));
  outer_.WriteFile("mount/out.bin", "");
  const std::uint32_t reader = OpenExisting("game:\\data.bin");
  const std::uint32_t writer = OpenExisting("scratch:\\out.bin");
  // The first range ends at 0xA0000100 and crosses into the physical window at 0xA0000000; the
  // second would end 0x100 bytes past the 32-bit address space.
  struct Case {
    const char* name;
    std::uint32_t address;
    std::uint32_t length;
  } cases[] = {
      {"virtual into physical", 0x9FFFFF00, 0x200},
      {"past 4 GiB", 0xFFFFFF00, 0x200},
      {"memory-mapped window", 0x7FC80000, 0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Transfer read = Read(reader, c.address, c.length);
    EXPECT_EQ(read.status, qel::X_STATUS_ACCESS_VIOLATION);
    // The handle is valid, so the failure is reported through the status block as well as the
    // return value.
    EXPECT_EQ(read.iosb_status, qel::X_STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(read.iosb_information, 0u);
    // A write takes its source through the same checks.
    const Transfer write = Move("NtWriteFile", writer, c.address, c.length);
    EXPECT_EQ(write.status, qel::X_STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(write.iosb_information, 0u);
  }
  // The refused transfers had no side effect: the read position has not moved and no byte reached
  // the output file.
  EXPECT_EQ(FileObject(reader)->position(), 0u);
  EXPECT_EQ(std::filesystem::file_size(scratch_root() / "out.bin"), 0u);
}

TEST_F(IoExports, WritesLandOnDiskUnderAWritableMount) {
  // The folder "save" is never made. The path is reduced to slot.dat before the host file is
  // opened.
  const OpenResult created = Create("scratch:\\save\\..\\slot.dat", kOpenIf, kSynchronous);
  ASSERT_EQ(created.status, qel::X_STATUS_SUCCESS);
  const std::uint32_t source = Alloc(32);
  std::memcpy(memory().TranslateVirtual(source), "hello, disk", 11);
  const Transfer first = Move("NtWriteFile", created.handle, source, 11);
  EXPECT_EQ(first.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(first.iosb_information, 11u);
  // Without an offset the next write follows; with one it lands there.
  EXPECT_EQ(Move("NtWriteFile", created.handle, source, 5).status, qel::X_STATUS_SUCCESS);
  // Traced: 11 bytes "hello, disk", then "hello" after them makes "hello, diskhello". The four
  // bytes from source + 7 are "disk", and written at 0 they replace "hell", which leaves "disko,
  // diskhello".
  EXPECT_EQ(Move("NtWriteFile", created.handle, source + 7, 4, 0).status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(qel::test::TempDir::ReadFile(scratch_root() / "slot.dat"), "disko, diskhello");

  // The game folder is mounted read-only: a write open becomes a read open.
  guest_.folder().WriteFile("ro.txt", "fixed");
  const std::uint32_t read_only = OpenExisting("game:\\ro.txt");
  // The open asked for write access and succeeded, so the refusal shows up at the write. The check
  // after it confirms that the host file did not change.
  EXPECT_NE(Move("NtWriteFile", read_only, source, 5).status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(qel::test::TempDir::ReadFile(guest_.folder() / "ro.txt"), "fixed");

  const std::uint32_t iosb = Alloc(8);
  EXPECT_EQ(qel::test::CallGuestExport(memory(), "NtFlushBuffersFile", {created.handle, iosb}),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Read32(iosb), 0u);
  EXPECT_EQ(Read32(iosb + 4), 0u);
  // Flushing succeeds even for a handle that names no file, and an address of 0 for the status
  // block is accepted.
  EXPECT_EQ(qel::test::CallGuestExport(memory(), "NtFlushBuffersFile", {0x1234, 0}),
            qel::X_STATUS_SUCCESS);
}

TEST_F(IoExports, HandlesOfTheWrongKindAreInvalid) {
  guest_.folder().WriteFile("data.bin", Pattern(16));
  outer_.WriteFile("mount/out.bin", "keep");
  const std::uint32_t reader = OpenExisting("game:\\data.bin");
  const std::uint32_t writer = OpenExisting("scratch:\\out.bin");
  // A live object that is neither a file nor an event, used in both places to test the type
  // checks.
  const std::uint32_t port = CreatePort();
  const std::uint32_t buffer = Alloc(16);
  struct Case {
    const char* name;
    const char* export_name;
    std::uint32_t file;
    std::uint32_t event;
  } cases[] = {
      {"read, no such file", "NtReadFile", 0xF8001230, 0},
      {"read, a port as the file", "NtReadFile", port, 0},
      {"read, a port as the event", "NtReadFile", reader, port},
      {"write, a port as the event", "NtWriteFile", writer, port},
      {"scatter, a port as the event", "NtReadFileScatter", reader, port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses a valid buffer and a small length, leaving the handle as the reason for the refusal.
    const Transfer transfer = Move(c.export_name, c.file, buffer, 4, -1, c.event);
    EXPECT_EQ(transfer.status, qel::X_STATUS_INVALID_HANDLE);
    EXPECT_EQ(transfer.iosb_status, qel::X_STATUS_INVALID_HANDLE);
    EXPECT_EQ(transfer.iosb_information, 0u);
  }
  // The event is checked before any data moves: with a good file and a bad event, the position
  // stays at 0 and out.bin keeps its text.
  EXPECT_EQ(FileObject(reader)->position(), 0u);
  EXPECT_EQ(qel::test::TempDir::ReadFile(scratch_root() / "out.bin"), "keep");
}

TEST_F(IoExports, CompletionRoutinesAreQueuedWithBitZeroCleared) {
  guest_.folder().WriteFile("data.bin", Pattern(16));
  const std::uint32_t handle = OpenExisting("game:\\data.bin");
  const std::uint32_t buffer = Alloc(16);
  object_ref<qel::system::XThread> thread(new qel::system::XThread(kernel()));
  // The routines are queued to the calling thread, so the test has to supply one for the length of
  // the loop.
  qel::system::XThread::SetCurrentThread(thread.get());
  struct Case {
    const char* export_name;
    std::uint32_t routine;
    std::uint32_t context;
    // Queuing needs a routine that is not zero once bit 0 is cleared, and a context that is not
    // zero. A routine of 1 becomes 0 and is dropped; 0x82001000 is dropped because its context is
    // 0.
    int queued;
  } cases[] = {
      {"NtReadFile", 0x82001001, 0x1234, 1},
      {"NtReadFile", 1, 0x1234, 0},
      {"NtReadFile", 0x82001000, 0, 0},
      {"NtReadFileScatter", 0x82002001, 0x1234, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routine);
    qel::test::LogCapture capture;
    std::uint32_t target = buffer;
    // The scatter export expects the address of a page array, so this case builds one with a
    // single page.
    if (std::string_view(c.export_name) == "NtReadFileScatter") {
      target = Alloc(4);
      Write32(target, Alloc(4096, 4096));
    }
    // Reads from offset 0 each time, so no case depends on how far an earlier one moved the
    // position.
    Move(c.export_name, handle, target, 4, 0, 0, c.routine, c.context);
    // The thread has no guest record to queue into; its refusal names the
    // routine that was queued.
    char line[32];
    // For example, 0x82001001 is looked for as "normal=82001000". If bit 0 were kept, the text
    // would end in 1 and the count would be 0.
    std::snprintf(line, sizeof(line), "normal=%08X", c.routine & ~1u);
    EXPECT_EQ(capture.Count(line), c.queued);
  }
  // Cleared before the local reference is released, so the current-thread pointer does not outlast
  // the object.
  qel::system::XThread::SetCurrentThread(nullptr);
}

TEST_F(IoExports, SymbolicLinksAreFoundByTheirDriveName) {
  ASSERT_TRUE(vfs()->RegisterSymbolicLink("x:", "\\Device\\Scratch\\a-long-target-path"));
  const std::uint32_t cell = Alloc(4);
  ASSERT_EQ(qel::test::CallGuestExport(memory(), "NtOpenSymbolicLinkObject",
                                       {cell, Attributes("\\??\\X:")}),
            qel::X_STATUS_SUCCESS);
  auto link = kernel()->object_table()->LookupObject<qel::system::XSymbolicLink>(Read32(cell));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->path(), "X:");
  EXPECT_EQ(link->target(), "\\Device\\Scratch\\a-long-target-path");

  struct Case {
    std::uint16_t maximum_length;
    std::uint16_t length;
  } cases[] = {{4, 4}, {0, 0}, {200, 34}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maximum_length);
    const std::uint32_t text = Alloc(200);
    const std::uint32_t string = Alloc(8);
    // Starts the length at a value that is never right, so even the zero-length case proves that
    // the export wrote the field.
    qel::StoreBigEndian<std::uint16_t>(memory().TranslateVirtual(string), 0x7777);
    qel::StoreBigEndian<std::uint16_t>(memory().TranslateVirtual(string + 2), c.maximum_length);
    Write32(string + 4, text);
    EXPECT_EQ(
        qel::test::CallGuestExport(memory(), "NtQuerySymbolicLinkObject", {Read32(cell), string}),
        qel::X_STATUS_SUCCESS);
    EXPECT_EQ(qel::LoadBigEndian<std::uint16_t>(memory().TranslateVirtual(string)), c.length);
    EXPECT_EQ(qel::LoadBigEndian<std::uint16_t>(memory().TranslateVirtual(string + 2)),
              c.maximum_length);
    EXPECT_EQ(GuestText(text, c.length), link->target().substr(0, c.length));
    // In the zero-capacity case this is the very first byte, so it also shows that nothing was
    // copied.
    EXPECT_EQ(memory().TranslateVirtual(text)[c.length], 0xA5);  // no terminator
  }

  const std::uint32_t missing = Alloc(4);
  EXPECT_EQ(qel::test::CallGuestExport(memory(), "NtOpenSymbolicLinkObject",
                                       {missing, Attributes("\\??\\q:")}),
            qel::X_STATUS_NO_SUCH_FILE);
  // An unknown link leaves the cell alone, unlike a failed file open, which stores 0xFFFFFFFF.
  EXPECT_EQ(Read32(missing), kUntouched);
  EXPECT_EQ(qel::test::CallGuestExport(memory(), "NtOpenSymbolicLinkObject",
                                       {missing, Attributes("\\??\\x*")}),
            qel::X_STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(qel::test::CallGuestExport(memory(), "NtOpenSymbolicLinkObject", {missing, 0}),
            qel::X_STATUS_INVALID_PARAMETER);
  // A handle of another kind names no link.
  const std::uint32_t string = Alloc(8);
  EXPECT_EQ(
      qel::test::CallGuestExport(memory(), "NtQuerySymbolicLinkObject", {CreatePort(), string}),
      qel::X_STATUS_NO_SUCH_FILE);
}

TEST_F(IoExports, CompletionRecordsComeOutFirstInFirstOut) {
  const std::uint32_t port = CreatePort();
  for (std::uint32_t key = 1; key <= 2; ++key) {
    // Each field gets its own range: record 1 carries 0x101, 0x201 and 0x301. A swapped or
    // mixed-up field would therefore not match.
    EXPECT_EQ(qel::test::CallGuestExport(memory(), "NtSetIoCompletion",
                                         {port, key, 0x100 + key, 0x200 + key, 0x300 + key}),
              qel::X_STATUS_SUCCESS);
  }
  const std::int64_t poll = 0;
  for (std::uint32_t key = 1; key <= 2; ++key) {
    SCOPED_TRACE(key);
    const Removed removed = Remove(port, &poll);
    EXPECT_EQ(removed.status, qel::X_STATUS_SUCCESS);
    EXPECT_EQ(removed.key, key);
    EXPECT_EQ(removed.value, 0x100 + key);
    EXPECT_EQ(removed.iosb_status, 0x200 + key);
    EXPECT_EQ(removed.iosb_information, 0x300 + key);
  }
  // Empty: a poll and a short relative wait time out, writing nothing.
  const std::int64_t one_millisecond = -10000;
  for (const std::int64_t* timeout : {&poll, &one_millisecond}) {
    const Removed removed = Remove(port, timeout);
    EXPECT_EQ(removed.status, qel::X_STATUS_TIMEOUT);
    EXPECT_EQ(removed.key, kUntouched);
    EXPECT_EQ(removed.iosb_status, kUntouched);
  }
  // All outputs may be left out.
  EXPECT_EQ(qel::test::CallGuestExport(memory(), "NtSetIoCompletion", {port, 9, 0, 0, 0}),
            qel::X_STATUS_SUCCESS);
  // The record is taken although no output address is given. A null timeout does not block here
  // because a record is already waiting.
  EXPECT_EQ(qel::test::CallGuestExport(memory(), "NtRemoveIoCompletion", {port, 0, 0, 0, 0}),
            qel::X_STATUS_SUCCESS);
  // A handle cell of 0 still makes a port (it is only not seen).
  EXPECT_EQ(qel::test::CallGuestExport(memory(), "NtCreateIoCompletion", {0, 0, 0, 0}),
            qel::X_STATUS_SUCCESS);
}

TEST_F(IoExports, PortsRefuseHandlesOfOtherKinds) {
  guest_.folder().WriteFile("data.bin", "x");
  const std::uint32_t file = OpenExisting("game:\\data.bin");
  EXPECT_EQ(qel::test::CallGuestExport(memory(), "NtSetIoCompletion", {file, 1, 2, 3, 4}),
            qel::X_STATUS_INVALID_HANDLE);
  const std::int64_t poll = 0;
  const Removed removed = Remove(file, &poll);
  EXPECT_EQ(removed.status, qel::X_STATUS_INVALID_HANDLE);
  // The handle is refused before the outputs are touched, just as a timeout leaves them.
  EXPECT_EQ(removed.key, kUntouched);
}

TEST_F(IoExports, ABoundFilePostsItsTransfersToEveryPortInRegistrationOrder) {
  guest_.folder().WriteFile("data.bin", Pattern(64));
  const std::uint32_t handle = OpenExisting("game:\\data.bin", 0);
  const std::uint32_t port = CreatePort();
  const std::uint32_t other = CreatePort();
  auto port_object = kernel()->object_table()->LookupObject<XIOCompletion>(port);
  auto other_object = kernel()->object_table()->LookupObject<XIOCompletion>(other);
  FileObject(handle)->RegisterIOCompletionPort(7, port_object);
  FileObject(handle)->RegisterIOCompletionPort(8, other_object);
  // Binds the same port a second time under another key; the bindings are kept apart, so one
  // transfer posts two records to it.
  FileObject(handle)->RegisterIOCompletionPort(9, port_object);
  const std::uint32_t buffer = Alloc(64);
  // The routine is 0 but the context is not: the context travels in each record as its value even
  // when no routine is to be run.
  EXPECT_EQ(Move("NtReadFile", handle, buffer, 40, -1, 0, 0, 0xC0DE).status, qel::X_STATUS_PENDING);

  const std::int64_t poll = 0;
  const std::uint32_t expected_keys[] = {7, 9};
  for (const std::uint32_t key : expected_keys) {
    SCOPED_TRACE(key);
    const Removed removed = Remove(port, &poll);
    EXPECT_EQ(removed.status, qel::X_STATUS_SUCCESS);
    EXPECT_EQ(removed.key, key);
    EXPECT_EQ(removed.value, 0xC0DEu);
    EXPECT_EQ(removed.iosb_status, qel::X_STATUS_SUCCESS);
    EXPECT_EQ(removed.iosb_information, 40u);
  }
  // Shows that the port received exactly two records, with none from the binding that belongs to
  // the other port.
  EXPECT_EQ(Remove(port, &poll).status, qel::X_STATUS_TIMEOUT);
  EXPECT_EQ(Remove(other, &poll).key, 8u);
}

TEST_F(IoExports, RemovalBlocksUntilARecordIsPosted) {
  const std::uint32_t port = CreatePort();
  std::atomic<bool> posted{false};
  std::thread poster([&] {
    // Gives the main thread time to enter the blocking removal before the record arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set before the record is queued, so a removal that was woken by the record is certain to see
    // it as true.
    posted = true;
    auto object = kernel()->object_table()->LookupObject<XIOCompletion>(port);
    XIOCompletion::IONotification notification;
    notification.key = 0x55;
    object->QueueNotification(notification);
  });
  const Removed removed = Remove(port, nullptr);
  // Read before the join, since after it the flag would be true even if the removal had returned
  // too early.
  const bool was_posted = posted;
  // Joined before the checks: destroying a std::thread that is still joinable ends the process.
  poster.join();
  EXPECT_TRUE(was_posted);
  EXPECT_EQ(removed.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(removed.key, 0x55u);
}

TEST_F(IoExports, MoreRecordsThanThePortsSemaphoreCountAreAllDelivered) {
  const std::uint32_t port = CreatePort();
  // The test's name puts this above the count that the port's semaphore can hold, so a record must
  // not be lost when that count is full.
  constexpr std::uint32_t kRecords = 1500;
  for (std::uint32_t i = 0; i < kRecords; ++i) {
    ASSERT_EQ(qel::test::CallGuestExport(memory(), "NtSetIoCompletion", {port, i, 0, 0, 0}),
              qel::X_STATUS_SUCCESS);
  }
  const std::int64_t poll = 0;
  for (std::uint32_t i = 0; i < kRecords; ++i) {
    const Removed removed = Remove(port, &poll);
    // Stops at the first lost record; the index in the message tells how many were delivered
    // before it.
    ASSERT_EQ(removed.status, qel::X_STATUS_SUCCESS) << "record " << i;
    ASSERT_EQ(removed.key, i);
  }
  // One more poll finds nothing, which rules out records delivered twice.
  EXPECT_EQ(Remove(port, &poll).status, qel::X_STATUS_TIMEOUT);
}

}  // namespace
