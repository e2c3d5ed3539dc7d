// The guest C runtime's Win32-style file functions, called as translated code
// calls them, over a writable scratch mount, the read-only game folder and a
// scripted device.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "file_export_fixture.h"
#include "kernel/crt/crt_file_functions.h"
#include "qel/system/export_registry.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/log_capture.h"
#include "scripted_device.h"

namespace {

using qel::kernel::crt::kInvalidHandleValue;

// Calls the guest file functions with guest addresses and handles, then checks the outcome from
// three sides: the returned word, the words written to guest memory, and the real files under the
// scratch folder. The CrtFile fixture wraps the calls that need guest strings, buffers or records,
// so a test passes host strings and gets back results and counts. Tests prepare files either
// straight on the host or through the virtual file system, and often read the host file while the
// guest handle is still open, so an effect must reach the disk without a close. Many tables run
// against one handle or one folder, so their rows depend on the rows before them. CrtFind adds a
// folder with a known child order for the search tests.
constexpr std::uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4,
                        kTruncateExisting = 5;
// The failure word of the size, pointer and attribute calls. It is kept apart from
// kInvalidHandleValue, which the open and search calls return.
constexpr std::uint32_t kInvalid = 0xFFFFFFFF;

// Makes text in which a misplaced block shows. Letters step by 7, and the step slips by one every
// 251 bytes: index 250 gives 'i' and index 251 gives 'q', where an unbroken step would give 'p'.
// The sequence repeats only after 6526 bytes, so blocks swapped or repeated at power-of-two sizes
// do not line up.
std::string Pattern(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// The helpers rely on Alloc handing out memory that reads as kUntouched until something writes it.
// That is how a test tells "the call wrote zero" from "the call wrote nothing".
class CrtFile : public qel::test::FileExportTest {
 protected:
  // Passes the seven Win32 arguments in order: path, access, share mode, security, disposition,
  // attributes and template. Only the path, disposition and access vary; the share mode, security
  // and template stay zero. The result is the raw guest handle, which is kInvalidHandleValue on
  // failure.
  std::uint32_t CreateFile(std::string_view path, std::uint32_t disposition,
                           std::uint32_t access = kGenericRead | kGenericWrite) {
    return CallCrt(qelcrt_CreateFileA, {CString(path), access, 0, 0, disposition, 0x80, 0});
  }
  // The names in the scratch folder.
  std::set<std::string> HostNames() {
    std::set<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(scratch_root())) {
      names.insert(item.path().filename().string());
    }
    return names;
  }
  // Reads the host file directly, bypassing the guest's handles and entries, so it shows what
  // really reached the disk.
  std::string HostText(std::string_view name) {
    return qel::test::TempDir::ReadFile(scratch_root() / name);
  }
  // Places a file on the host without telling the virtual file system. The "mount/" prefix must
  // stay in step with scratch_root(), since HostText looks there for the same name.
  void WriteHost(std::string_view name, const std::string& contents) {
    outer_.WriteFile(std::string("mount/") + std::string(name), contents);
  }
  // Copies by size, so embedded zero bytes survive. The extra byte keeps the request above zero
  // for empty contents; it is not set to zero here, so the block is no substitute for a terminated
  // string.
  std::uint32_t GuestBytes(const std::string& contents) {
    const std::uint32_t address = Alloc(static_cast<std::uint32_t>(contents.size()) + 1);
    std::memcpy(Host(address), contents.data(), contents.size());
    return address;
  }
  // What one read or write reported. The count stays kUntouched if the call never wrote through
  // its pointer, which is what a successful overlapped transfer is expected to do.
  struct Transfer {
    std::uint32_t result;
    std::uint32_t count;  // the bytes pointer's word
  };
  // Allocates a new count word for each call, so a count left from an earlier transfer cannot pass
  // for this one's.
  Transfer ReadFile(std::uint32_t handle, std::uint32_t buffer, std::uint32_t length,
                    std::uint32_t overlapped = 0) {
    const std::uint32_t count = Alloc(4);
    const std::uint32_t result =
        CallCrt(qelcrt_ReadFile, {handle, buffer, length, count, overlapped});
    return {result, Read32(count)};
  }
  Transfer WriteFile(std::uint32_t handle, const std::string& contents,
                     std::uint32_t overlapped = 0) {
    const std::uint32_t count = Alloc(4);
    const std::uint32_t result =
        CallCrt(qelcrt_WriteFile, {handle, GuestBytes(contents),
                                   static_cast<std::uint32_t>(contents.size()), count, overlapped});
    return {result, Read32(count)};
  }
  // Builds the 20-byte guest record: status at 0, transferred bytes at 4, offset low word at 8,
  // high word at 12, event handle at 16. An offset of 0x1'0000'0000 becomes low 0 and high 1. The
  // first two words start as kUntouched so that a test can see the call fill them.
  std::uint32_t Overlapped(std::uint64_t offset, std::uint32_t event = 0) {
    const std::uint32_t record = Alloc(20);
    Write32(record, kUntouched);
    Write32(record + 4, kUntouched);
    Write32(record + 8, static_cast<std::uint32_t>(offset));
    Write32(record + 12, static_cast<std::uint32_t>(offset >> 32));
    Write32(record + 16, event);
    return record;
  }
  // Reads the position from the runtime's file object rather than through a guest call. The handle
  // must be open, because the looked-up object is dereferenced unchecked.
  std::uint64_t Position(std::uint32_t handle) { return FileObject(handle)->position(); }

  // A search handle with the guest address of the record filled by the first match. The record
  // means something only if the result is not kInvalidHandleValue.
  struct Found {
    std::uint32_t result;
    std::uint32_t record;
  };
  Found FindFirst(std::string_view path) {
    const std::uint32_t record = Alloc(qel::kernel::crt::kFindDataSize);
    return {CallCrt(qelcrt_FindFirstFileA, {CString(path), record}), record};
  }
  // The name starts at byte 44 of the find record and is read up to its zero terminator, so this
  // must be used only on a record that a successful find has filled.
  std::string FoundName(std::uint32_t record) {
    return std::string(reinterpret_cast<const char*>(Host(record + 44)));
  }
  // Every name a search lists, joined with ';' (closing the search).
  std::string ListAll(std::string_view path) {
    Found first = FindFirst(path);
    if (first.result == kInvalidHandleValue) return "<none>";
    std::string names = FoundName(first.record) + ";";
    for (;;) {
      // A new record for each step keeps a name from the previous match from being mistaken for a
      // new one.
      const std::uint32_t record = Alloc(qel::kernel::crt::kFindDataSize);
      if (CallCrt(qelcrt_FindNextFileA, {first.result, record}) != 1) break;
      names += FoundName(record) + ";";
    }
    EXPECT_EQ(CallCrt(qelcrt_FindClose, {first.result}), 1u);
    return names;
  }
};

// Each row uses its own file name, so no row sees another's file. Dispositions 0 and 6 lie outside
// the named range and are expected to act like kOpenExisting: they open an existing file with its
// text intact and create nothing when it is missing.
TEST_F(CrtFile, CreateDispositionsMapToTheFileSystems) {
  struct Case {
    const char* name;
    bool exists;
    std::uint32_t disposition;
    bool opens;
    const char* contents_after;  // null: no file after
  } cases[] = {
      {"new_missing", false, kCreateNew, true, ""},
      {"new_existing", true, kCreateNew, false, "old"},
      {"always_missing", false, kCreateAlways, true, ""},
      {"always_existing", true, kCreateAlways, true, ""},
      {"open_missing", false, kOpenExisting, false, nullptr},
      {"open_existing", true, kOpenExisting, true, "old"},
      {"open_always_missing", false, kOpenAlways, true, ""},
      {"open_always_existing", true, kOpenAlways, true, "old"},
      {"truncate_missing", false, kTruncateExisting, false, nullptr},
      {"truncate_existing", true, kTruncateExisting, true, ""},
      {"zero_missing", false, 0, false, nullptr},
      {"zero_existing", true, 0, true, "old"},
      {"six_missing", false, 6, false, nullptr},
      {"six_existing", true, 6, true, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exists) WriteHost(c.name, "old");
    const std::uint32_t handle = CreateFile(std::string("scratch:\\") + c.name, c.disposition);
    if (c.opens) {
      EXPECT_NE(handle, kInvalidHandleValue);
      EXPECT_TRUE(FileObject(handle));
      EXPECT_TRUE(FileObject(handle)->is_synchronous());
    } else {
      EXPECT_EQ(handle, kInvalidHandleValue);
    }
    // Checked for refused opens as well: a failed kCreateNew must leave "old" in place, and a
    // failed open of a missing name must not create it.
    EXPECT_EQ(std::filesystem::exists(scratch_root() / c.name), c.contents_after != nullptr);
    if (c.contents_after) {
      EXPECT_EQ(HostText(c.name), c.contents_after);
    }
  }
}

TEST_F(CrtFile, ADirectoryCannotBeOpenedAsAFile) {
  MakeEntry("scratch:\\folder", {}, true);
  EXPECT_EQ(CreateFile("scratch:\\folder", kOpenExisting), kInvalidHandleValue);
}

// The handle is requested with write access alone, yet the open succeeds and the handle can read.
// The refusal shows only at the write, which returns 0 and stores a count of 0 instead of leaving
// the word alone. The read asks for 16 bytes and succeeds with the 9 that exist.
TEST_F(CrtFile, AWriteOpenOnTheReadOnlyGameFolderIsDowngradedToRead) {
  guest_.folder().WriteFile("data.bin", "game data");
  const std::uint32_t handle = CreateFile("game:\\data.bin", kOpenExisting, kGenericWrite);
  ASSERT_NE(handle, kInvalidHandleValue);
  const Transfer write = WriteFile(handle, "x");
  EXPECT_EQ(write.result, 0u);
  EXPECT_EQ(write.count, 0u);
  const std::uint32_t buffer = Alloc(16);
  const Transfer read = ReadFile(handle, buffer, 16);
  EXPECT_EQ(read.result, 1u);
  EXPECT_EQ(GuestText(buffer, read.count), "game data");
  EXPECT_EQ(qel::test::TempDir::ReadFile(guest_.folder().path() / "data.bin"), "game data");
}

// Reads and writes share one position. Two 4-byte reads move it to 8, so the write replaces "89"
// with "AB" and leaves it at 10.
TEST_F(CrtFile, TransfersWithoutOverlappedUseAndAdvanceThePosition) {
  WriteHost("f.txt", "0123456789");
  const std::uint32_t handle = CreateFile("scratch:\\f.txt", kOpenExisting);
  const std::uint32_t buffer = Alloc(16);
  Transfer read = ReadFile(handle, buffer, 4);
  EXPECT_EQ(read.result, 1u);
  EXPECT_EQ(read.count, 4u);
  EXPECT_EQ(GuestText(buffer, 4), "0123");
  read = ReadFile(handle, buffer, 4);
  EXPECT_EQ(GuestText(buffer, 4), "4567");
  EXPECT_EQ(Position(handle), 8u);
  const Transfer write = WriteFile(handle, "AB");
  EXPECT_EQ(write.result, 1u);
  EXPECT_EQ(write.count, 2u);
  EXPECT_EQ(HostText("f.txt"), "01234567AB");
  EXPECT_EQ(Position(handle), 10u);
}

// The count word is set to zero even though the handle is unknown, so a caller that looks only at
// the count sees no data.
TEST_F(CrtFile, AnUnknownHandleTransfersNothing) {
  qel::test::LogCapture log;
  const std::uint32_t buffer = Alloc(4);
  const Transfer read = ReadFile(0x4321, buffer, 4);
  EXPECT_EQ(read.result, 0u);
  EXPECT_EQ(read.count, 0u);
  EXPECT_EQ(log.Count(spdlog::level::warn, "qelcrt_ReadFile: invalid handle 0x4321"), 1);
  const Transfer write = WriteFile(0x4321, "x");
  EXPECT_EQ(write.result, 0u);
  EXPECT_EQ(write.count, 0u);
}

// The file holds "head" at 0 and "far bytes" at exactly 4 GiB. That offset has a low word of zero,
// so a read that dropped the high word would return "head" rather than fail, and the text
// comparison would catch it.
TEST_F(CrtFile, AnOverlappedReadPastFourGibibytesReportsInTheRecordAndSetsItsEvent) {
  const std::filesystem::path host = scratch_root() / "huge.bin";
  {
    // The inner scope closes the stream, so the bytes are written before the file is resized.
    std::ofstream out(host, std::ios::binary);
    out << "head";
  }
  constexpr std::uint64_t kFar = 0x1'0000'0000ull;
  // Extends the file to exactly kFar bytes, so the append that follows starts at that offset and
  // the final size is kFar + 9.
  std::filesystem::resize_file(host, kFar);
  {
    std::ofstream out(host, std::ios::binary | std::ios::app);
    out << "far bytes";
  }
  const std::uint32_t handle = CreateFile("scratch:\\huge.bin", kOpenExisting, kGenericRead);
  ASSERT_NE(handle, kInvalidHandleValue);
  const std::uint32_t event = MakeEvent();
  auto event_object = kernel()->object_table()->LookupObject<qel::system::XObject>(event);
  // The event has to start unsignalled, or the check after the read would prove nothing.
  ASSERT_FALSE(Signalled(event_object.get()));

  const std::uint32_t overlapped = Overlapped(kFar, event);
  const std::uint32_t buffer = Alloc(32);
  const std::uint32_t count = Alloc(4);
  // Called directly instead of through the ReadFile helper because the count pointer is reused and
  // inspected after both reads.
  EXPECT_EQ(CallCrt(qelcrt_ReadFile, {handle, buffer, 32, count, overlapped}), 1u);
  EXPECT_EQ(GuestText(buffer, 9), "far bytes");
  EXPECT_EQ(Read32(overlapped), 0u);
  EXPECT_EQ(Read32(overlapped + 4), 9u);
  EXPECT_EQ(Read32(count), kUntouched);  // the record reports, not the pointer
  EXPECT_TRUE(Signalled(event_object.get()));

  // Past the end: a failure, with its status in the record.
  const std::uint32_t past = Overlapped(kFar + 100);
  EXPECT_EQ(CallCrt(qelcrt_ReadFile, {handle, buffer, 32, count, past}), 0u);
  // This is the NT end-of-file status. The call itself only returns 0, so the record is where the
  // guest learns why.
  EXPECT_EQ(Read32(past), 0xC0000011u);
  EXPECT_EQ(Read32(past + 4), 0u);
}

// The handle's position is still 0 when the write is made, so text landing at byte 3 shows that
// the record's offset was used. The three bytes replace what was there and the length stays 10.
TEST_F(CrtFile, AnOverlappedWriteGoesToTheRecordsOffset) {
  WriteHost("w.txt", "..........");
  const std::uint32_t handle = CreateFile("scratch:\\w.txt", kOpenExisting);
  const std::uint32_t overlapped = Overlapped(3);
  const Transfer write = WriteFile(handle, "XYZ", overlapped);
  EXPECT_EQ(write.result, 1u);
  EXPECT_EQ(write.count, kUntouched);
  EXPECT_EQ(Read32(overlapped), 0u);
  EXPECT_EQ(Read32(overlapped + 4), 3u);
  EXPECT_EQ(HostText("w.txt"), "...XYZ....");
}

// The rows share one handle and run in order: "current back" reaches 90 only because the row
// before it left the position at 100, and the invalid method must keep the 5000 set by "end".
// Positions past the end of the 5000-byte file are accepted.
TEST_F(CrtFile, SetFilePointerMovesByMethod) {
  WriteHost("p.bin", Pattern(5000));
  const std::uint32_t handle = CreateFile("scratch:\\p.bin", kOpenExisting);
  const std::uint32_t high = Alloc(4);
  struct Case {
    const char* name;
    std::uint32_t distance_low;
    bool with_high;
    std::uint32_t high_in;
    std::uint32_t method;
    std::uint32_t result;
    std::uint64_t position;
    std::uint32_t high_out;
  } cases[] = {
      {"begin", 100, false, 0, 0, 100, 100, 0},
      {"current back", 0xFFFFFFF6, false, 0, 1, 90, 90, 0},  // -10
      {"end", 0, false, 0, 2, 5000, 5000, 0},
      {"invalid method keeps the position", 7, false, 0, 3, kInvalid, 5000, 0},
      {"unsigned low word with high word", 0x80000000, true, 0, 0, 0x80000000, 0x80000000, 0},
      {"high word", 0x10, true, 1, 0, 0x10, 0x1'0000'0010ull, 1},
      {"high word from the end", 0, true, 2, 2, 5000, 0x2'0000'0000ull + 5000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The high word is both input and output, so it has to be set again for each row.
    Write32(high, c.high_in);
    EXPECT_EQ(
        CallCrt(qelcrt_SetFilePointer, {handle, c.distance_low, c.with_high ? high : 0u, c.method}),
        c.result);
    EXPECT_EQ(Position(handle), c.position);
    if (c.with_high) {
      EXPECT_EQ(Read32(high), c.high_out);
    }
  }
  EXPECT_EQ(CallCrt(qelcrt_SetFilePointer, {0x999, 0, 0, 0}), kInvalid);
}

// The 64-bit distance is passed as two arguments, high word then low, but the new position is
// stored low word first: 0x3'0000'0020 leaves 0x20 at out and 3 at out + 4.
TEST_F(CrtFile, SetFilePointerExWritesTheLowWordFirst) {
  WriteHost("p.bin", "12345");
  const std::uint32_t handle = CreateFile("scratch:\\p.bin", kOpenExisting);
  const std::uint32_t out = Alloc(8);
  EXPECT_EQ(CallCrt(qelcrt_SetFilePointerEx, {handle, 3, 0x20, out, 0}), 1u);
  EXPECT_EQ(Position(handle), 0x3'0000'0020ull);
  EXPECT_EQ(Read32(out), 0x20u);
  EXPECT_EQ(Read32(out + 4), 3u);
  // One byte past the end of a 5-byte file gives 6, so this call too may move beyond the end.
  EXPECT_EQ(CallCrt(qelcrt_SetFilePointerEx, {handle, 0, 1, out, 2}), 1u);
  EXPECT_EQ(Read32(out), 6u);
  // An unknown method fails and leaves the position at 6.
  EXPECT_EQ(CallCrt(qelcrt_SetFilePointerEx, {handle, 0, 1, out, 9}), 0u);
  EXPECT_EQ(Position(handle), 6u);
  EXPECT_EQ(CallCrt(qelcrt_SetFilePointerEx, {0x999, 0, 1, out, 0}), 0u);
}

// The same size is asked for through the handle, by path and by search, because each route could
// hold its own stale figure. The handle stays open throughout.
TEST_F(CrtFile, SizesAreCurrentAfterWrites) {
  WriteHost("s.bin", "abc");
  const std::uint32_t handle = CreateFile("scratch:\\s.bin", kOpenExisting);
  const std::uint32_t high = Alloc(4);
  EXPECT_EQ(CallCrt(qelcrt_GetFileSize, {handle, high}), 3u);
  EXPECT_EQ(Read32(high), 0u);

  // Writing 700 bytes at offset 300 of a 3-byte file extends it to 1000, so the size follows the
  // end of the write and not the sum of the bytes written.
  ASSERT_EQ(WriteFile(handle, Pattern(700), Overlapped(300)).result, 1u);
  EXPECT_EQ(CallCrt(qelcrt_GetFileSize, {handle, 0}), 1000u);
  const std::uint32_t size = Alloc(8);
  EXPECT_EQ(CallCrt(qelcrt_GetFileSizeEx, {handle, size}), 1u);
  EXPECT_EQ(Read64(size), 1000u);
  const std::uint32_t data = Alloc(36);
  EXPECT_EQ(CallCrt(qelcrt_GetFileAttributesExA, {CString("scratch:\\s.bin"), 0, data}), 1u);
  EXPECT_EQ(Read32(data + 32), 1000u);
  Found found = FindFirst("scratch:\\s.bin");
  ASSERT_NE(found.result, kInvalidHandleValue);
  EXPECT_EQ(Read32(found.record + 32), 1000u);

  // Grown behind the runtime's back.
  {
    // Appending 24 bytes through a host stream gives the runtime no notice. The expected 1024 can
    // therefore come only from asking the host again, not from a size tracked across guest writes.
    std::ofstream out(scratch_root() / "s.bin", std::ios::binary | std::ios::app);
    out << std::string(24, 'z');
  }
  EXPECT_EQ(CallCrt(qelcrt_GetFileSize, {handle, 0}), 1024u);
  EXPECT_EQ(CallCrt(qelcrt_GetFileSizeEx, {handle, size}), 1u);
  EXPECT_EQ(Read64(size), 1024u);
  EXPECT_EQ(CallCrt(qelcrt_GetFileAttributesExA, {CString("scratch:\\s.bin"), 0, data}), 1u);
  EXPECT_EQ(Read32(data + 32), 1024u);
  // Moving from the end must use the refreshed size too, or a guest that seeks to append would
  // overwrite the last 24 bytes.
  EXPECT_EQ(CallCrt(qelcrt_SetFilePointer, {handle, 0, 0, 2}), 1024u);

  EXPECT_EQ(CallCrt(qelcrt_GetFileSize, {0x999, high}), kInvalid);
  EXPECT_EQ(CallCrt(qelcrt_GetFileSizeEx, {0x999, size}), 0u);
}

// With the position at 4, bytes 0 to 3 remain. The position set by SetFilePointer is the only
// input to the cut, so that call has to come first.
TEST_F(CrtFile, SetEndOfFileCutsAtThePosition) {
  WriteHost("e.bin", "0123456789");
  const std::uint32_t handle = CreateFile("scratch:\\e.bin", kOpenExisting);
  CallCrt(qelcrt_SetFilePointer, {handle, 4, 0, 0});
  EXPECT_EQ(CallCrt(qelcrt_SetEndOfFile, {handle}), 1u);
  EXPECT_EQ(HostText("e.bin"), "0123");
  EXPECT_EQ(CallCrt(qelcrt_GetFileSize, {handle, 0}), 4u);
  EXPECT_EQ(CallCrt(qelcrt_SetEndOfFile, {0x999}), 0u);
}

// Closing 0 or 0xFFFFFFFF fails without a log line, while any other handle that is not open fails
// with a warning. The second close uses a number that was valid a moment ago; nothing is opened in
// between that could take it over.
TEST_F(CrtFile, CloseHandleReleasesTheHandle) {
  WriteHost("c.bin", "c");
  const std::uint32_t handle = CreateFile("scratch:\\c.bin", kOpenExisting);
  {
    qel::test::LogCapture log;
    EXPECT_EQ(CallCrt(qelcrt_CloseHandle, {0}), 0u);
    EXPECT_EQ(CallCrt(qelcrt_CloseHandle, {0xFFFFFFFF}), 0u);
    EXPECT_EQ(log.Count("qelcrt_CloseHandle"), 0);
  }
  EXPECT_EQ(CallCrt(qelcrt_CloseHandle, {handle}), 1u);
  EXPECT_FALSE(FileObject(handle));
  qel::test::LogCapture log;
  EXPECT_EQ(CallCrt(qelcrt_CloseHandle, {handle}), 0u);
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      fmt::format("qelcrt_CloseHandle: unknown handle {:#x}", handle)),
            1);
}

// A handle from the C runtime call is given straight to NtReadFile, which works only if both use
// the same object table. A file reports type 1; an event, though a valid handle, reports 0 just as
// an unknown handle does.
TEST_F(CrtFile, HandlesAreTheKernelsFileHandles) {
  WriteHost("k.bin", "kernel");
  const std::uint32_t handle = CreateFile("scratch:\\k.bin", kOpenExisting);
  const std::uint32_t buffer = Alloc(8);
  const std::uint32_t iosb = Alloc(8);
  EXPECT_EQ(
      qel::test::CallGuestExport(memory(), "NtReadFile", {handle, 0, 0, 0, iosb, buffer, 6, 0}),
      0u);
  EXPECT_EQ(GuestText(buffer, 6), "kernel");
  EXPECT_EQ(CallCrt(qelcrt_GetFileType, {handle}), 1u);
  EXPECT_EQ(CallCrt(qelcrt_GetFileType, {MakeEvent()}), 0u);
  EXPECT_EQ(CallCrt(qelcrt_GetFileType, {0x999}), 0u);
}

// The children are created out of alphabetical order and with mixed case, so a sorted listing or a
// case-sensitive match would show. "Readme" and "sub" have no dot, which separates "*" from "*.*".
class CrtFind : public CrtFile {
 protected:
  void SetUp() override {
    CrtFile::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so this stops the
    // entries from being made on a fixture that is not ready.
    if (HasFatalFailure()) return;
    MakeEntry("scratch:\\dir", {}, true);
    MakeEntry("scratch:\\dir\\Readme", "no dot");
    MakeEntry("scratch:\\dir\\b.dat", "bravo");
    MakeEntry("scratch:\\dir\\sub", {}, true);
    MakeEntry("scratch:\\dir\\C.TXT", "charlie");
  }
};

// "*.*" needs a real dot here and so leaves out "Readme" and "sub", unlike on Windows. Matching
// ignores case, but the name returned keeps the entry's own spelling: asking for "c.txt" gives
// "C.TXT".
TEST_F(CrtFind, PatternsMatchInChildOrder) {
  struct Case {
    const char* path;
    const char* names;
  } cases[] = {
      {"scratch:\\dir\\*", "Readme;b.dat;sub;C.TXT;"},
      {"scratch:\\dir\\*.*", "b.dat;C.TXT;"},
      {"scratch:\\dir\\c.txt", "C.TXT;"},
      {"scratch:\\dir\\README", "Readme;"},
      {"scratch:\\dir\\*.bin", "<none>"},
      {"scratch:\\missing\\*", "<none>"},
      {"*", "<none>"},  // no folder part
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ListAll(c.path), c.names);
  }
}

TEST_F(CrtFind, TheFindRecordDescribesTheEntry) {
  const Found found = FindFirst("scratch:\\dir\\b.dat");
  ASSERT_NE(found.result, kInvalidHandleValue);
  qel::filesystem::Entry* entry = vfs()->ResolvePath("scratch:\\dir\\b.dat");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(Read32(found.record), 0x80u);
  // Times lie in the record low word first, so the word at offset + 4 supplies the upper half.
  const auto time_at = [&](std::uint32_t offset) {
    return (std::uint64_t{Read32(found.record + offset + 4)} << 32) | Read32(found.record + offset);
  };
  EXPECT_EQ(time_at(4), entry->create_timestamp());
  EXPECT_EQ(time_at(12), entry->access_timestamp());
  EXPECT_EQ(time_at(20), entry->write_timestamp());
  EXPECT_EQ(Read32(found.record + 28), 0u);
  // "bravo" has 5 bytes. The size's high word comes first, at 28, and its low word follows at 32,
  // the opposite order to the times.
  EXPECT_EQ(Read32(found.record + 32), 5u);
  EXPECT_EQ(Read32(found.record + 36), 0u);
  EXPECT_EQ(Read32(found.record + 40), 0u);
  EXPECT_EQ(FoundName(found.record), "b.dat");
  // Starts just after the 5-letter name, so it covers the terminator and the rest of the record.
  // The memory did not start as zero, so the find call must have cleared it.
  for (std::uint32_t i = 44 + 5; i < qel::kernel::crt::kFindDataSize; ++i) {
    ASSERT_EQ(Host(found.record)[i], 0) << "offset " << i;
  }
  const Found folder = FindFirst("scratch:\\dir\\sub");
  EXPECT_EQ(Read32(folder.record) & 0x10u, 0x10u);
}

// Both searches have already returned "Readme", so each one's next match is "b.dat". A shared
// cursor would make the second search skip to "sub".
TEST_F(CrtFind, SearchesKeepTheirOwnPlace) {
  const Found first = FindFirst("scratch:\\dir\\*");
  const Found second = FindFirst("scratch:\\dir\\*");
  ASSERT_NE(first.result, kInvalidHandleValue);
  ASSERT_NE(second.result, first.result);
  const std::uint32_t record = Alloc(qel::kernel::crt::kFindDataSize);
  ASSERT_EQ(CallCrt(qelcrt_FindNextFileA, {first.result, record}), 1u);
  EXPECT_EQ(FoundName(record), "b.dat");
  ASSERT_EQ(CallCrt(qelcrt_FindNextFileA, {second.result, record}), 1u);
  EXPECT_EQ(FoundName(record), "b.dat");
  EXPECT_EQ(CallCrt(qelcrt_FindNextFileA, {0x999, record}), 0u);
}

TEST_F(CrtFind, NoMatchReleasesTheSearchsHandle) {
  qel::test::LogCapture log;
  EXPECT_EQ(FindFirst("scratch:\\dir\\*.zip").result, kInvalidHandleValue);
  EXPECT_EQ(log.Count(spdlog::level::debug,
                      "qelcrt_FindFirstFileA: no matches for '*.zip' in 'scratch:\\dir'"),
            1);
  // The handle the failed search had is gone from the table.
  std::vector<qel::system::object_ref<qel::system::XObject>> files;
  kernel()->object_table()->GetObjectsByType(qel::system::XObject::Type::File, files);
  // A search is held as a file object on the folder it lists, so a leaked one would show up as an
  // open file whose entry is "dir". Files without an entry are passed over.
  for (const auto& object : files) {
    const auto* file = static_cast<const qel::system::XFile*>(object.get());
    EXPECT_FALSE(file->entry() && file->entry()->path() == "dir") << object->handle();
  }
}

TEST_F(CrtFind, AttributesByPath) {
  EXPECT_EQ(CallCrt(qelcrt_GetFileAttributesA, {CString("scratch:\\dir")}) & 0x10u, 0x10u);
  EXPECT_EQ(CallCrt(qelcrt_GetFileAttributesA, {CString("scratch:\\dir\\b.dat")}), 0x80u);
  EXPECT_EQ(CallCrt(qelcrt_GetFileAttributesA, {CString("scratch:\\dir\\nope")}), kInvalid);

  // Four bytes more than the structure, so the last word acts as a guard against writing too far.
  const std::uint32_t data = Alloc(40);
  EXPECT_EQ(CallCrt(qelcrt_GetFileAttributesExA, {CString("scratch:\\dir\\C.TXT"), 0, data}), 1u);
  EXPECT_EQ(Read32(data), 0x80u);
  EXPECT_EQ(Read32(data + 28), 0u);
  EXPECT_EQ(Read32(data + 32), 7u);
  EXPECT_EQ(Read32(data + 36), kUntouched);  // 36 bytes only

  const std::uint32_t untouched = Alloc(36);
  EXPECT_EQ(CallCrt(qelcrt_GetFileAttributesExA, {CString("scratch:\\nope"), 0, untouched}), 0u);
  EXPECT_EQ(Read32(untouched), kUntouched);
  // A null data pointer is accepted for a path that exists: the call succeeds and has nowhere to
  // write.
  EXPECT_EQ(CallCrt(qelcrt_GetFileAttributesExA, {CString("scratch:\\dir"), 0, 0}), 1u);
}

// The rows run in order on one folder: "dest.bin" must survive the refused copy before the next
// row replaces it. Replacing it with an empty file shows that no old bytes remain after a shorter
// copy.
TEST_F(CrtFile, CopyCopiesToTheEndOfTheSource) {
  const std::string big = Pattern(150000);
  WriteHost("big.bin", big);
  WriteHost("empty.bin", "");
  WriteHost("dest.bin", "old destination");
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    std::uint32_t fail_if_exists;
    std::uint32_t result;
    const char* to_host;
    std::string to_contents;
  } cases[] = {
      {"several chunks", "scratch:\\big.bin", "scratch:\\copy.bin", 1, 1, "copy.bin", big},
      {"empty file", "scratch:\\empty.bin", "scratch:\\empty2.bin", 1, 1, "empty2.bin", ""},
      {"onto an existing file, refused", "scratch:\\big.bin", "scratch:\\dest.bin", 1, 0,
       "dest.bin", "old destination"},
      {"onto an existing file, replacing", "scratch:\\empty.bin", "scratch:\\dest.bin", 0, 1,
       "dest.bin", ""},
      {"missing source", "scratch:\\none.bin", "scratch:\\never.bin", 0, 0, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallCrt(qelcrt_CopyFileA, {CString(c.from), CString(c.to), c.fail_if_exists}),
              c.result);
    if (c.to_host) {
      EXPECT_EQ(HostText(c.to_host), c.to_contents);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_root() / "never.bin"));
  EXPECT_EQ(CallCrt(qelcrt_GetFileSize, {CreateFile("scratch:\\copy.bin", kOpenExisting), 0}),
            150000u);
}

// A read error counts as a failure only while source bytes are still missing. "broken" stops at
// 70000 of 100000 and fails, while "ends_with_failure" has delivered its full 1000 bytes before
// the error and succeeds.
TEST_F(CrtFile, CopyFailsOnAReadErrorBeforeTheEnd) {
  auto device = std::make_unique<qel::test::ScriptedDevice>("\\Device\\Scripted", "SCRIPT");
  ASSERT_TRUE(device->Initialize());
  device->AddFile("broken", Pattern(100000), 70000);
  device->AddFile("ends_with_failure", Pattern(1000), 1000);
  device->AddFile("whole", Pattern(3000));
  // The device is moved into the file system here, so its files have to be added first.
  ASSERT_TRUE(vfs()->RegisterDevice(std::move(device)));
  struct Case {
    const char* from;
    std::uint32_t result;
  } cases[] = {
      {"\\Device\\Scripted\\broken", 0},
      {"\\Device\\Scripted\\ends_with_failure", 1},
      {"\\Device\\Scripted\\whole", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    qel::test::LogCapture log;
    EXPECT_EQ(CallCrt(qelcrt_CopyFileA, {CString(c.from), CString("scratch:\\out.bin"), 0}),
              c.result);
    EXPECT_EQ(log.Count(spdlog::level::debug, c.result ? "' OK" : "' FAILED"), 1);
  }
  // The rows all write the same destination, so it ends up with the 3000 bytes of the last one.
  EXPECT_EQ(HostText("out.bin"), Pattern(3000));
}

// The copy is written beside the destination and renamed into place: a copy
// that fails part-way leaves neither a partial destination nor a file of its
// own, and an existing destination stays as it was.
TEST_F(CrtFile, FailedCopyLeavesTheDestinationAsItWas) {
  auto device = std::make_unique<qel::test::ScriptedDevice>("\\Device\\Scripted", "SCRIPT");
  ASSERT_TRUE(device->Initialize());
  device->AddFile("broken", Pattern(100000), 70000);
  device->AddFile("whole", Pattern(3000));
  ASSERT_TRUE(vfs()->RegisterDevice(std::move(device)));
  struct Case {
    const char* name;
    const char* from;
    const char* existing;  // the destination's text before; null: none
    std::uint32_t result;
    std::string after;  // the destination's text after; "<none>": no file
  } cases[] = {
      {"failed copy to a new name", "\\Device\\Scripted\\broken", nullptr, 0, "<none>"},
      {"failed copy over a file", "\\Device\\Scripted\\broken", "keep me", 0, "keep me"},
      {"copy over a file", "\\Device\\Scripted\\whole", "replace me", 1, Pattern(3000)},
      {"copy to a new name", "\\Device\\Scripted\\whole", nullptr, 1, Pattern(3000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old target is deleted through the virtual file system and not on the host, so the entry
    // tree and the disk agree before each row.
    if (vfs()->ResolvePath("scratch:\\target.bin")) {
      ASSERT_TRUE(vfs()->DeletePath("scratch:\\target.bin"));
    }
    if (c.existing) MakeEntry("scratch:\\target.bin", c.existing);
    // Taken after the row's destination is set up, so any extra name found later must come from
    // the copy.
    const std::set<std::string> before = HostNames();
    EXPECT_EQ(CallCrt(qelcrt_CopyFileA, {CString(c.from), CString("scratch:\\target.bin"), 0}),
              c.result);
    if (c.after == "<none>") {
      EXPECT_FALSE(std::filesystem::exists(scratch_root() / "target.bin"));
    } else {
      EXPECT_EQ(HostText("target.bin"), c.after);
    }
    // Nothing of the copy's own is left behind, on the host or in the tree.
    std::set<std::string> expected = before;
    // For a copy over an existing file the name is already in the set and the insert changes
    // nothing; for a new name it adds the one file allowed to appear.
    if (c.result) expected.insert("target.bin");
    EXPECT_EQ(HostNames(), expected);
    EXPECT_EQ(vfs()->ResolvePath("scratch:\\target.bin~c0"), nullptr);
    EXPECT_EQ(vfs()->ResolvePath("scratch:\\target.bin~o0"), nullptr);
    EXPECT_EQ(vfs()->ResolvePath("scratch:\\target.bin") != nullptr, c.after != "<none>");
  }
}

// The failing rows come first and share "a.txt" as their source, so a move that wrongly took
// effect would also break the rows after it. The last two rows form a chain: the file goes to
// "folder\b.txt" and from there to "c.txt". An existing target is refused, not replaced.
TEST_F(CrtFile, MoveRenamesThroughTheFileSystem) {
  MakeEntry("scratch:\\folder", {}, true);
  MakeEntry("scratch:\\a.txt", "moved text");
  MakeEntry("scratch:\\taken.txt", "keep");
  auto device = std::make_unique<qel::test::ScriptedDevice>("\\Device\\Other", "OTHER");
  ASSERT_TRUE(device->Initialize());
  ASSERT_TRUE(vfs()->RegisterDevice(std::move(device)));
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    std::uint32_t result;
  } cases[] = {
      {"onto an existing file", "scratch:\\a.txt", "scratch:\\taken.txt", 0},
      {"missing source", "scratch:\\none.txt", "scratch:\\b.txt", 0},
      {"into a missing folder", "scratch:\\a.txt", "scratch:\\nowhere\\a.txt", 0},
      {"to another device", "scratch:\\a.txt", "\\Device\\Other\\a.txt", 0},
      {"no new name", "scratch:\\a.txt", "scratch:\\folder\\", 0},
      {"into a folder", "scratch:\\a.txt", "scratch:\\folder\\b.txt", 1},
      {"back to the top", "scratch:\\folder\\b.txt", "scratch:\\c.txt", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CallCrt(qelcrt_MoveFileA, {CString(c.from), CString(c.to)}), c.result);
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_root() / "a.txt"));
  EXPECT_FALSE(std::filesystem::exists(scratch_root() / "folder" / "b.txt"));
  EXPECT_EQ(HostText("c.txt"), "moved text");
  EXPECT_EQ(HostText("taken.txt"), "keep");
  EXPECT_NE(vfs()->ResolvePath("scratch:\\c.txt"), nullptr);
  EXPECT_EQ(vfs()->ResolvePath("scratch:\\a.txt"), nullptr);
}

// The order of calls matters: "made" must exist for the second create to fail, and must be empty
// for the removal to succeed. "full" holds a file, so its removal is refused and the file stays.
TEST_F(CrtFile, DeletingAndCreatingFolders) {
  MakeEntry("scratch:\\full", {}, true);
  MakeEntry("scratch:\\full\\x", "x");
  MakeEntry("scratch:\\f.txt", "f");
  MakeEntry("scratch:\\g.txt", "g");
  EXPECT_EQ(CallCrt(qelcrt_CreateDirectoryA, {CString("scratch:\\made"), 0}), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(scratch_root() / "made"));
  EXPECT_EQ(CallCrt(qelcrt_CreateDirectoryA, {CString("scratch:\\made"), 0}), 0u);
  EXPECT_EQ(CallCrt(qelcrt_RemoveDirectoryA, {CString("scratch:\\made")}), 1u);
  EXPECT_FALSE(std::filesystem::exists(scratch_root() / "made"));
  EXPECT_EQ(CallCrt(qelcrt_RemoveDirectoryA, {CString("scratch:\\full")}), 0u);
  EXPECT_TRUE(std::filesystem::exists(scratch_root() / "full" / "x"));
  // Neither checks the kind of entry.
  EXPECT_EQ(CallCrt(qelcrt_RemoveDirectoryA, {CString("scratch:\\f.txt")}), 1u);
  EXPECT_FALSE(std::filesystem::exists(scratch_root() / "f.txt"));
  EXPECT_EQ(CallCrt(qelcrt_DeleteFileA, {CString("scratch:\\g.txt")}), 1u);
  EXPECT_FALSE(std::filesystem::exists(scratch_root() / "g.txt"));
  EXPECT_EQ(CallCrt(qelcrt_DeleteFileA, {CString("scratch:\\g.txt")}), 0u);
}

// The volume's counts are multiplied out to bytes. The scratch mount gives 0x20000 * 512 =
// 67108864 for both free and total, and the device gives 250 * 8 * 2048 = 4096000 free of
// 16384000.
TEST_F(CrtFile, FreeSpaceComesFromTheVolumeFigures) {
  auto device = std::make_unique<qel::test::ScriptedDevice>("\\Device\\Sized", "SIZED");
  ASSERT_TRUE(device->Initialize());
  ASSERT_TRUE(vfs()->RegisterDevice(std::move(device)));
  struct Case {
    const char* path;
    std::uint64_t free;
    std::uint64_t total;
  } cases[] = {
      {"scratch:", 0x20000ull * 512, 0x20000ull * 512},
      {"\\Device\\Sized", 250ull * 8 * 2048, 1000ull * 8 * 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::uint32_t free = Alloc(8), total = Alloc(8), total_free = Alloc(8);
    EXPECT_EQ(CallCrt(qel::ppc::LookupExportFunction("GetDiskFreeSpaceExA"),
                      {CString(c.path), free, total, total_free}),
              1u);
    // The results are stored low word first, so the two halves are joined by hand.
    const auto value_at = [&](std::uint32_t address) {
      return (std::uint64_t{Read32(address + 4)} << 32) | Read32(address);
    };
    EXPECT_EQ(value_at(free), c.free);
    EXPECT_EQ(value_at(total), c.total);
    EXPECT_EQ(value_at(total_free), c.free);
  }
  EXPECT_EQ(qel::test::CallGuestExport(memory(), "GetDiskFreeSpaceExA",
                                       {CString("scratch:\\missing"), 0, 0, 0}),
            0u);
}

// Signed comparison would reverse the first two rows, since 0x80000000 would count as negative in
// the high word. The third row has equal high words and tests the same for the low words.
// "Earlier" is returned as -1, seen here as 0xFFFFFFFF.
TEST(CrtFileTimes, CompareFileTimeIsUnsigned) {
  struct Case {
    std::uint32_t a_high, a_low, b_high, b_low;
    std::uint32_t result;
  } cases[] = {
      {0x80000000, 0, 0x7FFFFFFF, 0xFFFFFFFF, 1},
      {0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 0, 0xFFFFFFFF},
      {5, 0x80000000, 5, 0x7FFFFFFF, 1},
      {5, 7, 5, 7, 0},
  };
  qel::test::GuestRuntime guest;
  ASSERT_TRUE(guest.ok());
  const std::uint32_t times = guest.memory().SystemHeapAlloc(16);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.a_high << ":" << c.a_low);
    // Each time is stored low word first, with the second one 8 bytes after the first.
    guest.Write32(times, c.a_low);
    guest.Write32(times + 4, c.a_high);
    guest.Write32(times + 8, c.b_low);
    guest.Write32(times + 12, c.b_high);
    EXPECT_EQ(qel::test::CallGuestExport(guest.memory(), "CompareFileTime", {times, times + 8}),
              c.result);
  }
}

// These calls report success without doing the work: the flush takes even an unknown handle, and
// the attributes still read 0x80 after 0x01 was set. A guest cannot use the result to learn
// whether anything changed.
TEST_F(CrtFile, AcceptedCallsWithoutEffect) {
  MakeEntry("scratch:\\n.txt", "n");
  const std::uint32_t handle = CreateFile("scratch:\\n.txt", kOpenExisting);
  EXPECT_EQ(CallCrt(qelcrt_FlushFileBuffers, {0x999}), 1u);
  EXPECT_EQ(CallCrt(qelcrt_SetFileAttributesA, {CString("scratch:\\n.txt"), 0x01}), 1u);
  EXPECT_EQ(CallCrt(qelcrt_GetFileAttributesA, {CString("scratch:\\n.txt")}), 0x80u);
  const std::uint32_t time = Alloc(8);
  EXPECT_EQ(CallCrt(qelcrt_SetFileTime, {handle, time, time, time}), 1u);
}

TEST(CrtFileRegistration, TheImportNamesBindToTheReplacements) {
  for (const char* name : {"CreateFileA",
                           "ReadFile",
                           "WriteFile",
                           "SetFilePointer",
                           "GetFileSize",
                           "GetFileSizeEx",
                           "SetEndOfFile",
                           "FlushFileBuffers",
                           "DeleteFileA",
                           "CloseHandle",
                           "FindFirstFileA",
                           "FindNextFileA",
                           "CreateDirectoryA",
                           "MoveFileA",
                           "SetFileAttributesA",
                           "GetFileAttributesA",
                           "GetFileAttributesExA",
                           "SetFilePointerEx",
                           "SetFileTime",
                           "CompareFileTime",
                           "CopyFileA",
                           "GetDiskFreeSpaceExA"}) {
    SCOPED_TRACE(name);
    EXPECT_NE(qel::ppc::LookupExportFunction(name), nullptr);
  }
  // These three have functions that the tests above call directly, but no import name leads to
  // them. Binding one of these names means moving it to the list above.
  for (const char* name : {"FindClose", "RemoveDirectoryA", "GetFileType"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(qel::ppc::LookupExportFunction(name), nullptr);
  }
}

}  // namespace
