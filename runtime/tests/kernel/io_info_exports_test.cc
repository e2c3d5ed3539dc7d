// File and volume information classes, called as translated code calls them,
// over a writable scratch mount, the read-only game folder and a scripted
// device with a volume name of its own.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "file_export_fixture.h"
#include "qel/core/status.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/log_capture.h"
#include "scripted_device.h"

namespace {

class InfoExports : public qel::test::FileExportTest {
 protected:
  void SetUp() override {
    FileExportTest::SetUp();
    if (HasFatalFailure()) return;
    MakeEntry("scratch:\\abc", "0123456789");
    file_ = Open("scratch:\\abc");
  }

  struct Result {
    std::uint32_t status;
    std::uint32_t iosb_status;
    std::uint32_t iosb_information;
    std::uint32_t buffer;
  };
  Result Call(const char* export_name, std::uint32_t handle, std::uint32_t info_class,
              std::uint32_t length, std::uint32_t buffer = 0) {
    const std::uint32_t iosb = Alloc(8);
    if (buffer == 0) buffer = Alloc(length == 0 ? 1 : length);
    const std::uint32_t status = qel::test::CallGuestExport(
        memory(), export_name, {handle, iosb, buffer, length, info_class});
    return {status, Read32(iosb), Read32(iosb + 4), buffer};
  }
  Result QueryFile(std::uint32_t handle, std::uint32_t info_class, std::uint32_t length) {
    return Call("NtQueryInformationFile", handle, info_class, length);
  }
  Result QueryVolume(std::uint32_t handle, std::uint32_t info_class, std::uint32_t length) {
    return Call("NtQueryVolumeInformationFile", handle, info_class, length);
  }
  // NtSetInformationFile over a record the caller filled.
  Result SetFile(std::uint32_t handle, std::uint32_t info_class, std::uint32_t record,
                 std::uint32_t length) {
    return Call("NtSetInformationFile", handle, info_class, length, record);
  }
  std::uint32_t ZeroRecord(std::uint32_t length) {
    const std::uint32_t record = Alloc(length);
    std::memset(Host(record), 0, length);
    return record;
  }
  bool AllZero(std::uint32_t address, std::uint32_t length) {
    for (std::uint32_t i = 0; i < length; ++i) {
      if (Host(address)[i] != 0) return false;
    }
    return true;
  }
  qel::filesystem::Entry* EntryOf(std::uint32_t handle) { return FileObject(handle)->entry(); }

  std::uint32_t file_ = 0;
};

TEST_F(InfoExports, RefusedClassesAndShortBuffersWriteNothing) {
  struct Case {
    const char* name;
    const char* export_name;
    std::uint32_t info_class;
    std::uint32_t length;
    std::uint32_t status;
  } cases[] = {
      {"query class 5", "NtQueryInformationFile", 5, 64, qel::X_STATUS_INVALID_INFO_CLASS},
      {"query class 0", "NtQueryInformationFile", 0, 64, qel::X_STATUS_INVALID_INFO_CLASS},
      {"query class 34 short", "NtQueryInformationFile", 34, 55,
       qel::X_STATUS_INFO_LENGTH_MISMATCH},
      {"query class 6 short", "NtQueryInformationFile", 6, 7, qel::X_STATUS_INFO_LENGTH_MISMATCH},
      {"set class 1", "NtSetInformationFile", 1, 64, qel::X_STATUS_INVALID_INFO_CLASS},
      {"set class 24 short", "NtSetInformationFile", 24, 151, qel::X_STATUS_INFO_LENGTH_MISMATCH},
      {"set class 13 empty", "NtSetInformationFile", 13, 0, qel::X_STATUS_INFO_LENGTH_MISMATCH},
      {"volume class 2", "NtQueryVolumeInformationFile", 2, 64, qel::X_STATUS_INVALID_INFO_CLASS},
      {"volume class 3 short", "NtQueryVolumeInformationFile", 3, 23,
       qel::X_STATUS_INFO_LENGTH_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result result = Call(c.export_name, file_, c.info_class, c.length);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.iosb_status, kUntouched);
    EXPECT_EQ(result.iosb_information, kUntouched);
    EXPECT_EQ(Host(result.buffer)[0], 0xA5);
  }
}

TEST_F(InfoExports, HandlesThatAreNoFilesAreInvalid) {
  for (const std::uint32_t handle : {0u, 0x7777u, MakeEvent()}) {
    SCOPED_TRACE(handle);
    for (const char* export_name :
         {"NtQueryInformationFile", "NtSetInformationFile", "NtQueryVolumeInformationFile"}) {
      SCOPED_TRACE(export_name);
      const std::uint32_t info_class =
          std::string(export_name).find("Volume") == std::string::npos ? 14 : 3;
      const Result result = Call(export_name, handle, info_class, 64);
      EXPECT_EQ(result.status, qel::X_STATUS_INVALID_HANDLE);
      EXPECT_EQ(result.iosb_status, kUntouched);
    }
  }
}

TEST_F(InfoExports, QueryClassesWithoutHandlerAreInvalidParametersOverAZeroedBuffer) {
  qel::test::LogCapture log;
  struct Case {
    std::uint32_t info_class;
    std::uint32_t length;  // the class's minimum
  } cases[] = {{4, 40}, {9, 8}, {16, 4}, {19, 8}, {27, 4}, {32, 4}};
  for (const auto& [info_class, length] : cases) {
    SCOPED_TRACE(info_class);
    const Result result = QueryFile(file_, info_class, length);
    EXPECT_EQ(result.status, qel::X_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.iosb_status, qel::X_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.iosb_information, 0u);
    EXPECT_TRUE(AllZero(result.buffer, length));
  }
  EXPECT_EQ(log.Count(spdlog::level::err,
                      "NtQueryInformationFile(XFileXctdCompressionInformation) unimplemented"),
            1);
}

TEST_F(InfoExports, InternalNumberHashesThePathWithinTheDevice) {
  const Result abc = QueryFile(file_, 6, 16);
  ASSERT_EQ(abc.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Read64(abc.buffer), 0xE71FA219A378D104ull);
  EXPECT_EQ(abc.iosb_information, 8u);
  EXPECT_TRUE(AllZero(abc.buffer + 8, 8));  // the rest of the buffer is cleared

  const std::uint32_t again = Open("scratch:\\ABC");
  EXPECT_EQ(Read64(QueryFile(again, 6, 8).buffer), 0xE71FA219A378D104ull);
  MakeEntry("scratch:\\abd", "x");
  EXPECT_NE(Read64(QueryFile(Open("scratch:\\abd"), 6, 8).buffer), 0xE71FA219A378D104ull);
}

TEST_F(InfoExports, SectorNumberOfTheRootIsStoredLeastSignificantByteFirst) {
  const std::uint32_t root = Open("scratch:", 1, 0x21, kGenericRead);
  ASSERT_EQ(EntryOf(root)->path(), "");
  const Result result = QueryFile(root, 26, 4);
  ASSERT_EQ(result.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(result.iosb_information, 4u);
  const std::uint8_t* bytes = Host(result.buffer);
  EXPECT_EQ(bytes[0], 0x52);
  EXPECT_EQ(bytes[1], 0x42);
  EXPECT_EQ(bytes[2], 0xBC);
  EXPECT_EQ(bytes[3], 0x91);
  // The internal number of the empty path.
  EXPECT_EQ(Read64(QueryFile(root, 6, 8).buffer), 0xCBF29CE522599CDEull);
}

TEST_F(InfoExports, PositionAndAlignment) {
  const std::uint32_t record = ZeroRecord(8);
  Write64(record, 0x1'0000'0007ull);
  ASSERT_EQ(SetFile(file_, 14, record, 8).status, qel::X_STATUS_SUCCESS);
  const Result position = QueryFile(file_, 14, 8);
  EXPECT_EQ(Read64(position.buffer), 0x1'0000'0007ull);
  EXPECT_EQ(position.iosb_information, 8u);
  const Result alignment = QueryFile(file_, 17, 4);
  EXPECT_EQ(alignment.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Read32(alignment.buffer), 0u);
  EXPECT_EQ(alignment.iosb_information, 4u);
}

TEST_F(InfoExports, NetworkOpenInformationIsCurrentAfterWrites) {
  const std::uint32_t data = Alloc(90);
  const std::uint32_t iosb = Alloc(8);
  const std::uint32_t offset = Alloc(8);
  Write64(offset, 10);
  ASSERT_EQ(
      qel::test::CallGuestExport(memory(), "NtWriteFile", {file_, 0, 0, 0, iosb, data, 90, offset}),
      qel::X_STATUS_SUCCESS);
  Result result = QueryFile(file_, 34, 64);
  ASSERT_EQ(result.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(result.iosb_information, 56u);
  EXPECT_EQ(Read64(result.buffer + 40), 100u);
  EXPECT_EQ(Read64(result.buffer + 32), 512u);
  EXPECT_EQ(Read32(result.buffer + 48), 0x80u);
  EXPECT_EQ(Read64(result.buffer + 24), Read64(result.buffer + 16));
  EXPECT_TRUE(AllZero(result.buffer + 52, 12));

  {
    std::ofstream out(scratch_root() / "abc", std::ios::binary | std::ios::app);
    out << std::string(1000, 'w');
  }
  result = QueryFile(file_, 34, 56);
  EXPECT_EQ(Read64(result.buffer + 40), 1100u);
  EXPECT_EQ(Read64(result.buffer + 32), 1536u);
}

TEST_F(InfoExports, BasicInformationSetsNonZeroTimesAndAlwaysTheAttributes) {
  qel::filesystem::Entry* entry = EntryOf(file_);
  const std::uint64_t created = entry->create_timestamp();
  const std::uint64_t accessed = entry->access_timestamp();
  std::uint32_t record = ZeroRecord(40);
  Write64(record + 16, 0x01D0'0000'0000'0001ull);
  Write32(record + 32, 0x81);
  Result result = SetFile(file_, 4, record, 40);
  EXPECT_EQ(result.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(result.iosb_status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(result.iosb_information, 40u);
  EXPECT_EQ(entry->write_timestamp(), 0x01D0'0000'0000'0001ull);
  EXPECT_EQ(entry->create_timestamp(), created);
  EXPECT_EQ(entry->access_timestamp(), accessed);
  EXPECT_EQ(entry->attributes(), 0x81u);

  record = ZeroRecord(40);
  Write64(record, 11);
  Write64(record + 8, 22);
  Write32(record + 32, 0x80);
  EXPECT_EQ(SetFile(file_, 4, record, 40).status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(entry->create_timestamp(), 11u);
  EXPECT_EQ(entry->access_timestamp(), 22u);
  EXPECT_EQ(entry->attributes(), 0x80u);
}

TEST_F(InfoExports, BasicInformationOnAReadOnlyDeviceIsUnsuccessful) {
  guest_.folder().WriteFile("ro.bin", "read only");
  const std::uint32_t handle = Open("game:\\ro.bin", 1, 0x20, kGenericRead);
  const std::uint32_t record = ZeroRecord(40);
  Write32(record + 32, 0x80);
  const Result result = SetFile(handle, 4, record, 40);
  EXPECT_EQ(result.status, qel::X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(result.iosb_status, qel::X_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(result.iosb_information, 40u);
}

TEST_F(InfoExports, RenameMovesTheFileAndReportsTheFileSystemsStatus) {
  MakeEntry("scratch:\\sub", {}, true);
  MakeEntry("scratch:\\taken", "t");
  struct Case {
    const char* name;
    const char* new_path;
    std::uint32_t status;
    bool writes_status_block;
    const char* host_file_after;  // relative to the mount; null: not checked
  } cases[] = {
      {"wildcard", "scratch:\\a*c", qel::X_STATUS_OBJECT_NAME_INVALID, false, "abc"},
      {"semicolon", "scratch:\\a;c", qel::X_STATUS_OBJECT_NAME_INVALID, false, "abc"},
      {"equals", "scratch:\\a=c", qel::X_STATUS_OBJECT_NAME_INVALID, false, "abc"},
      {"no file name", "scratch:\\sub\\", qel::X_STATUS_INVALID_PARAMETER, false, "abc"},
      {"empty", "", qel::X_STATUS_INVALID_PARAMETER, false, "abc"},
      {"onto an existing file", "scratch:\\taken", qel::X_STATUS_OBJECT_NAME_COLLISION, true,
       "abc"},
      {"into a folder", "scratch:\\sub\\moved", qel::X_STATUS_SUCCESS, true, "sub/moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counted string lies in the record itself, at offset 8.
    const std::uint32_t record = ZeroRecord(16);
    std::memcpy(Host(record + 8), Host(AnsiString(c.new_path)), 8);
    const Result result = SetFile(file_, 10, record, 16);
    EXPECT_EQ(result.status, c.status);
    if (c.writes_status_block) {
      EXPECT_EQ(result.iosb_status, c.status);
      EXPECT_EQ(result.iosb_information, 16u);
    } else {
      EXPECT_EQ(result.iosb_status, kUntouched);
    }
    EXPECT_TRUE(std::filesystem::exists(scratch_root() / c.host_file_after));
  }
  EXPECT_FALSE(std::filesystem::exists(scratch_root() / "abc"));
  EXPECT_EQ(EntryOf(file_)->path(), "sub\\moved");
  EXPECT_EQ(qel::test::TempDir::ReadFile(scratch_root() / "taken"), "t");
}

TEST_F(InfoExports, DispositionSetsTheDeleteOnCloseFlag) {
  qel::test::LogCapture log;
  std::uint32_t record = ZeroRecord(1);
  Host(record)[0] = 2;
  Result result = SetFile(file_, 13, record, 1);
  EXPECT_EQ(result.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(result.iosb_information, 0u);
  EXPECT_TRUE(EntryOf(file_)->delete_on_close());
  EXPECT_EQ(log.Count(spdlog::level::warn,
                      "NtSetInformationFile set deleting flag for abc on close to: true"),
            1);
  record = ZeroRecord(1);
  EXPECT_EQ(SetFile(file_, 13, record, 1).status, qel::X_STATUS_SUCCESS);
  EXPECT_FALSE(EntryOf(file_)->delete_on_close());
}

TEST_F(InfoExports, LengthClassesSetTheFileLength) {
  for (const std::uint32_t info_class : {19u, 20u}) {
    SCOPED_TRACE(info_class);
    const std::uint32_t length = info_class == 19 ? 3 : 4000;
    const std::uint32_t record = ZeroRecord(8);
    Write64(record, length);
    const Result result = SetFile(file_, info_class, record, 8);
    EXPECT_EQ(result.status, qel::X_STATUS_SUCCESS);
    EXPECT_EQ(result.iosb_information, 8u);
    EXPECT_EQ(std::filesystem::file_size(scratch_root() / "abc"), length);
    EXPECT_EQ(EntryOf(file_)->size(), length);
  }
}

TEST_F(InfoExports, ClassesWithoutEffectSucceed) {
  const std::string before = qel::test::TempDir::ReadFile(scratch_root() / "abc");
  struct Case {
    std::uint32_t info_class;
    std::uint32_t length;
  } cases[] = {{11, 16}, {16, 4}, {23, 8}, {24, 152}, {32, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info_class);
    const Result result = SetFile(file_, c.info_class, ZeroRecord(c.length), c.length);
    EXPECT_EQ(result.status, qel::X_STATUS_SUCCESS);
    EXPECT_EQ(result.iosb_status, qel::X_STATUS_SUCCESS);
    EXPECT_EQ(result.iosb_information, 0u);
  }
  EXPECT_EQ(qel::test::TempDir::ReadFile(scratch_root() / "abc"), before);
  EXPECT_EQ(EntryOf(file_)->path(), "abc");
}

TEST_F(InfoExports, CompletionBindsOnlyAnIoCompletionPort) {
  std::uint32_t record = ZeroRecord(8);
  Write32(record, MakeEvent());
  Result result = SetFile(file_, 30, record, 8);
  EXPECT_EQ(result.status, qel::X_STATUS_INVALID_HANDLE);
  EXPECT_EQ(result.iosb_status, qel::X_STATUS_INVALID_HANDLE);
  EXPECT_EQ(result.iosb_information, 8u);

  const std::uint32_t cell = Alloc(4);
  ASSERT_EQ(qel::test::CallGuestExport(memory(), "NtCreateIoCompletion", {cell, 0, 0, 0}),
            qel::X_STATUS_SUCCESS);
  const std::uint32_t port = Read32(cell);
  record = ZeroRecord(8);
  Write32(record, port);
  Write32(record + 4, 0x4B4559);
  result = SetFile(file_, 30, record, 8);
  EXPECT_EQ(result.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(result.iosb_information, 8u);

  const std::uint32_t data = Alloc(4);
  const std::uint32_t iosb = Alloc(8);
  ASSERT_EQ(
      qel::test::CallGuestExport(memory(), "NtWriteFile", {file_, 0, 0, 0x77, iosb, data, 4, 0}),
      qel::X_STATUS_SUCCESS);
  const std::uint32_t key = Alloc(4), value = Alloc(4), port_iosb = Alloc(8), timeout = Alloc(8);
  Write64(timeout, 0);
  ASSERT_EQ(qel::test::CallGuestExport(memory(), "NtRemoveIoCompletion",
                                       {port, key, value, port_iosb, timeout}),
            qel::X_STATUS_SUCCESS);
  EXPECT_EQ(Read32(key), 0x4B4559u);
  EXPECT_EQ(Read32(port_iosb + 4), 4u);
}

TEST_F(InfoExports, VolumeFiguresOfTheHostFolder) {
  const Result volume = QueryVolume(file_, 1, 24);
  EXPECT_EQ(volume.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(volume.iosb_information, 17u);
  EXPECT_TRUE(AllZero(volume.buffer, 24));

  const Result size = QueryVolume(file_, 3, 24);
  EXPECT_EQ(size.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(size.iosb_information, 24u);
  EXPECT_EQ(Read64(size.buffer), 0x20000u);
  EXPECT_EQ(Read64(size.buffer + 8), 0x20000u);
  EXPECT_EQ(Read32(size.buffer + 16), 1u);
  EXPECT_EQ(Read32(size.buffer + 20), 512u);

  qel::test::LogCapture log;
  const Result device = QueryVolume(file_, 4, 8);
  EXPECT_EQ(device.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(device.iosb_information, 8u);
  EXPECT_EQ(Read32(device.buffer), 0x22u);
  EXPECT_EQ(Read32(device.buffer + 4), 0u);
  EXPECT_EQ(log.Count(spdlog::level::warn, "Stub XFileFsDeviceInformation!"), 1);

  const Result attributes = QueryVolume(file_, 5, 16);
  EXPECT_EQ(attributes.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(attributes.iosb_information, 16u);
  EXPECT_EQ(Read32(attributes.buffer), 0u);
  EXPECT_EQ(Read32(attributes.buffer + 4), 255u);
  EXPECT_EQ(Read32(attributes.buffer + 8), 4u);
  EXPECT_EQ(GuestText(attributes.buffer + 12, 4), "STFS");
}

TEST_F(InfoExports, AVolumeNameThatDoesNotFitOverflows) {
  auto device = std::make_unique<qel::test::ScriptedDevice>("\\Device\\Named", "FATXS");
  ASSERT_TRUE(device->Initialize());
  device->AddFile("f", "data");
  ASSERT_TRUE(vfs()->RegisterDevice(std::move(device)));
  const std::uint32_t handle = Open("\\Device\\Named\\f", 1, 0x20, kGenericRead);
  Result result = QueryVolume(handle, 5, 16);
  EXPECT_EQ(result.status, qel::X_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(result.iosb_status, qel::X_STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(result.iosb_information, 12u);
  EXPECT_EQ(Read32(result.buffer), 0x0Fu);
  EXPECT_EQ(Read32(result.buffer + 4), 42u);
  EXPECT_EQ(Read32(result.buffer + 8), 5u);  // the whole name's length
  EXPECT_TRUE(AllZero(result.buffer + 12, 4));

  result = QueryVolume(handle, 5, 17);
  EXPECT_EQ(result.status, qel::X_STATUS_SUCCESS);
  EXPECT_EQ(result.iosb_information, 17u);
  EXPECT_EQ(GuestText(result.buffer + 12, 5), "FATXS");

  result = QueryVolume(handle, 3, 24);
  EXPECT_EQ(Read64(result.buffer), 1000u);
  EXPECT_EQ(Read64(result.buffer + 8), 250u);
  EXPECT_EQ(Read32(result.buffer + 16), 8u);
  EXPECT_EQ(Read32(result.buffer + 20), 2048u);
}

TEST_F(InfoExports, AnUnknownVolumeClassIsLogged) {
  qel::test::LogCapture log;
  EXPECT_EQ(QueryVolume(file_, 2, 64).status, qel::X_STATUS_INVALID_INFO_CLASS);
  EXPECT_EQ(log.Count(spdlog::level::warn, "Unimplemented Info Class: 0x00000002"), 1);
}

TEST_F(InfoExports, NoBufferIsRefusedWithoutAHostFault) {
  for (const char* export_name :
       {"NtQueryInformationFile", "NtSetInformationFile", "NtQueryVolumeInformationFile"}) {
    SCOPED_TRACE(export_name);
    const std::uint32_t iosb = Alloc(8);
    const std::uint32_t info_class =
        std::string(export_name).find("Volume") == std::string::npos ? 14 : 3;
    EXPECT_EQ(qel::test::CallGuestExport(memory(), export_name, {file_, iosb, 0, 64, info_class}),
              qel::X_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Read32(iosb), qel::X_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Read32(iosb + 4), 0u);
  }
}

}  // namespace
