/*
 * Runs the host file functions on real files, with a temporary folder made anew in each test, so
 * no test depends on another. Results are compared with what std::filesystem or a separate read of
 * the file reports, not just with the functions' own answers. Stdio streams are followed through
 * their position, while FileHandle takes an explicit offset with each transfer. The access bits
 * given to OpenExisting decide later whether Read and Write succeed, and both set the transferred
 * count even when they fail.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/filesystem_internal.h"
#include "qel/core/clock.h"
#include "qel/core/filesystem.h"
#include "qel/core/memory.h"
#include "qel_test/host.h"
#include "qel_test/log_capture.h"
#include "qel_test/temp_dir.h"

namespace {

namespace fs = qel::filesystem;
using fs::FileHandle;
using fs::FileInfo;
using qel::test::ScopedEnv;
using qel::test::TempDir;

TEST(HostFiles, CreateEmptyFileTruncates) {
  TempDir dir;
  auto path = dir.WriteFile("data.bin", "contents");
  // An existing file is no error: its eight bytes are dropped and the call succeeds. Missing
  // parent folders are not created, which is why the last call fails.
  EXPECT_TRUE(fs::CreateEmptyFile(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_TRUE(fs::CreateEmptyFile(dir / "new.bin"));
  EXPECT_TRUE(std::filesystem::exists(dir / "new.bin"));
  EXPECT_FALSE(fs::CreateEmptyFile(dir / "missing" / "x.bin"));
}

TEST(HostFiles, StdioStreamSeekTellAndTruncate) {
  TempDir dir;
  std::FILE* file = fs::OpenFile(dir / "store.bin", "w+b");
  ASSERT_NE(file, nullptr);
  std::string data(100, 'x');
  ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), file), data.size());
  // Some of the 100 bytes may still sit in the stream's buffer. Tell has to include them, and the
  // truncation below has to cope with them.
  EXPECT_EQ(fs::Tell(file), 100);
  ASSERT_TRUE(fs::Seek(file, 80, SEEK_SET));
  // Below the position: the stream moves to the new end.
  ASSERT_TRUE(fs::TruncateStdioFile(file, 50));
  EXPECT_EQ(fs::Tell(file), 50);
  // Above it: the position stays.
  ASSERT_TRUE(fs::Seek(file, -10, SEEK_CUR));
  // The position is 50 - 10 = 40 here. Cutting at 70 makes the 50-byte file longer, and since 40
  // lies below the new end, the stream stays there.
  ASSERT_TRUE(fs::TruncateStdioFile(file, 70));
  EXPECT_EQ(fs::Tell(file), 40);
  ASSERT_TRUE(fs::Seek(file, 0, SEEK_END));
  EXPECT_EQ(fs::Tell(file), 70);
  std::fclose(file);
  // The size is taken after fclose, when nothing is left in the stream's buffer.
  EXPECT_EQ(std::filesystem::file_size(dir / "store.bin"), 70u);
  EXPECT_EQ(fs::OpenFile(dir / "missing.bin", "rb"), nullptr);
  // A missing file gives null, but a mode text that is not valid UTF-8 raises, so a caller can
  // meet both kinds of failure.
  EXPECT_THROW(fs::OpenFile(dir / "x.bin", "r\xFF"), std::exception);
}

// 2020-01-01 00:00:00 UTC in 100 ns units since 1601.
constexpr std::uint64_t kJan2020FileTime = 132223104000000000;

// 1577836800 is the same moment in Unix seconds. Adding the 11644473600 seconds between 1601 and
// 1970 gives 13222310400, and times 10,000,000 that is kJan2020FileTime.
void SetWriteTime2020(const std::filesystem::path& path) {
  auto sys = std::chrono::sys_seconds(std::chrono::seconds(1577836800));
  std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(sys));
}

TEST(HostFiles, GetInfoOfFileAndFolder) {
  TempDir dir;
  auto file = dir.WriteFile("sub/game.xex", "12345");
  SetWriteTime2020(file);
  // Taken after the file was made, so its creation time should not be later. The checks below
  // allow one second (10,000,000 units) above this value and, outside wine, less than 60 seconds
  // below it.
  std::uint64_t before = qel::chrono::Clock::QueryHostSystemTime();
  FileInfo info;
  ASSERT_TRUE(fs::GetInfo(file, info));
  EXPECT_EQ(info.type, FileInfo::Type::kFile);
  EXPECT_EQ(info.total_size, 5u);
  EXPECT_EQ(info.name, "game.xex");
  EXPECT_EQ(info.path, dir / "sub");
  EXPECT_EQ(info.write_timestamp, kJan2020FileTime);
  EXPECT_LE(info.create_timestamp, before + 10'000'000);
  // Made within the last minute (wine keeps no creation time: it reports the
  // last write).
  if (!qel::test::RunningUnderWine()) {
    EXPECT_GT(info.create_timestamp, before - 600'000'000);
  }
  // Only the write time was set back to 2020; the access time still dates from this test run.
  EXPECT_GT(info.access_timestamp, kJan2020FileTime);

  // The same info object is used again, so the size of 5 from the file must be overwritten with 0
  // for the folder.
  ASSERT_TRUE(fs::GetInfo(dir / "sub", info));
  EXPECT_EQ(info.type, FileInfo::Type::kDirectory);
  EXPECT_EQ(info.total_size, 0u);
  EXPECT_EQ(info.name, "sub");
  EXPECT_EQ(info.path, dir.path());
}

TEST(HostFiles, GetInfoOfMissingPathResetsInfo) {
  TempDir dir;
  FileInfo info;
  // The fields start with values that a failed lookup must clear. The type goes back to kFile, so
  // only the return value tells a missing path from an empty file.
  info.type = FileInfo::Type::kDirectory;
  info.name = "stale";
  info.total_size = 9;
  info.write_timestamp = 1;
  EXPECT_FALSE(fs::GetInfo(dir / "missing", info));
  EXPECT_EQ(info.type, FileInfo::Type::kFile);
  EXPECT_TRUE(info.name.empty());
  EXPECT_EQ(info.total_size, 0u);
  EXPECT_EQ(info.write_timestamp, 0u);
}

TEST(HostFileHandle, PositionalReadsAndWrites) {
  TempDir dir;
  auto path = dir.WriteFile("disc.bin", "0123456789");
  auto handle = FileHandle::OpenExisting(path, FileHandle::kGenericRead | FileHandle::kGenericWrite);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->path(), path);

  // Reading at or past the end is a success with a smaller count: 10 bytes from offset 8 of a
  // 10-byte file give 2, and offset 200 gives 0. The end of the file shows in the count, not in
  // the return value.
  struct Case {
    std::uint64_t offset;
    std::size_t length;
    const char* expected;
  } reads[] = {{0, 4, "0123"}, {6, 4, "6789"}, {8, 10, "89"}, {10, 4, ""}, {200, 1, ""}};
  for (const Case& c : reads) {
    SCOPED_TRACE(c.offset);
    char buffer[16] = {};
    // Starts at a value that no read here can produce, so a count that Read left unset would be
    // noticed.
    std::size_t got = 99;
    ASSERT_TRUE(handle->Read(c.offset, buffer, c.length, &got));
    EXPECT_EQ(std::string(buffer, got), c.expected);
  }

  std::size_t written = 0;
  ASSERT_TRUE(handle->Write(4, "ab", 2, &written));
  EXPECT_EQ(written, 2u);
  ASSERT_TRUE(handle->Write(12, "Z", 1, &written));  // past the end: the gap reads zero
  handle->Flush();
  // The length is passed because the text holds zero bytes: ten old bytes, zeros at offsets 10 and
  // 11, and "Z" at 12 make 13.
  EXPECT_EQ(TempDir::ReadFile(path), std::string("0123ab6789\0\0Z", 13));

  ASSERT_TRUE(handle->SetLength(3));
  EXPECT_EQ(TempDir::ReadFile(path), "012");
  // Growing again does not bring back the bytes cut off before; the new ones read as zero.
  ASSERT_TRUE(handle->SetLength(5));
  EXPECT_EQ(TempDir::ReadFile(path), std::string("012\0\0", 5));
}

TEST(HostFileHandle, AccessRightsDecideWhatWorks) {
  TempDir dir;
  auto path = dir.WriteFile("file.bin", "data");
  struct Case {
    const char* name;
    std::uint32_t access;
    bool reads, writes;
  } cases[] = {
      {"all access alone", FileHandle::kGenericAll, true, true},
      {"generic read", FileHandle::kGenericRead, true, false},
      {"read data", FileHandle::kFileReadData, true, false},
      {"generic write", FileHandle::kGenericWrite, false, true},
      {"append data", FileHandle::kFileAppendData, false, true},
      {"nothing", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = FileHandle::OpenExisting(path, c.access);
    // Opening works even with no access bits at all. A missing right shows up only when Read or
    // Write is called.
    ASSERT_NE(handle, nullptr);
    char byte;
    std::size_t n = 7;
    EXPECT_EQ(handle->Read(0, &byte, 1, &n), c.reads);
    EXPECT_EQ(n, c.reads ? 1u : 0u);
    // The file already begins with "d", so this write leaves its contents the same for the next
    // case.
    EXPECT_EQ(handle->Write(0, "d", 1, &n), c.writes);
    EXPECT_EQ(n, c.writes ? 1u : 0u);
  }
  EXPECT_EQ(FileHandle::OpenExisting(dir / "missing.bin", FileHandle::kGenericRead), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.bin"));
  // Folders open for queries but cannot be read as files.
  auto folder = FileHandle::OpenExisting(dir.path(), FileHandle::kGenericAll);
  ASSERT_NE(folder, nullptr);
  char byte;
  std::size_t n = 0;
  EXPECT_FALSE(folder->Read(0, &byte, 1, &n));
}

TEST(HostFileHandle, ReadIntoReadOnlyMemoryFailsWithAWarning) {
  namespace mem = qel::memory;
  TempDir dir;
  auto path = dir.WriteFile("file.bin", std::string(100, 'r'));
  auto handle = FileHandle::OpenExisting(path, FileHandle::kGenericRead);
  ASSERT_NE(handle, nullptr);
  void* page = mem::AllocFixed(nullptr, 4096, mem::AllocationType::kReserveCommit,
                               mem::PageAccess::kReadOnly);
  ASSERT_NE(page, nullptr);
  qel::test::LogCapture capture;
  std::size_t n = 5;
  // The file has enough data and the handle may read; only the target page refuses the bytes. Read
  // must report this as an ordinary failure with a count of 0, not crash.
  EXPECT_FALSE(handle->Read(0, page, 100, &n));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(capture.Count(spdlog::level::warn, "Read-only memory?", "core"), 1);
  // 0x64 is the requested length of 100 bytes in hexadecimal.
  EXPECT_EQ(capture.Count(spdlog::level::warn, "0x64", "core"), 1);
  mem::DeallocFixed(page, 0, mem::DeallocationType::kRelease);
}

}  // namespace
