// Device control, device records and the I/O manager's placeholders and
// stubs, called as translated code calls them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "qel/core/byte_order.h"
#include "qel/core/status.h"
#include "qel/memory/xmemory.h"
#include "qel/system/export_registry.h"
#include "qel_test/guest_export_call.h"
#include "qel_test/guest_runtime.h"
#include "qel_test/log_capture.h"

namespace {

// Runs device and placeholder exports against a freshly started guest runtime and checks both the
// returned status and the guest memory left behind. Buffer hands out guest blocks filled with
// 0xA5, the export writes into them, and Bytes copies the result out, so a byte that was not
// written still reads 0xA5. DeviceControl wraps the call with the longest argument list. gtest
// builds a new fixture object for each test, so records and heap blocks do not carry over from one
// test to the next.
class DeviceExports : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(guest_.ok()); }

  qel::memory::Memory& memory() { return guest_.memory(); }
  std::uint8_t* Host(std::uint32_t address) { return memory().TranslateVirtual(address); }
  // The address check is an EXPECT because gtest's ASSERT macros can stand only in functions that
  // return void.
  std::uint32_t Buffer(std::uint32_t size) {
    const std::uint32_t address = memory().SystemHeapAlloc(size);
    EXPECT_NE(address, 0u);
    std::memset(Host(address), 0xA5, size);
    return address;
  }
  std::vector<std::uint8_t> Bytes(std::uint32_t address, std::uint32_t size) {
    return std::vector<std::uint8_t>(Host(address), Host(address) + size);
  }
  // Passes zero for the arguments the tests do not vary. 0x1234 is a handle the fixture never
  // opened, so the answers checked here cannot come from a real file behind it.
  std::uint32_t DeviceControl(std::uint32_t code, std::uint32_t output,
                              std::uint32_t output_length) {
    return qel::test::CallGuestExport(memory(), "NtDeviceIoControlFile",
                                      {0x1234, 0, 0, 0, 0, code, 0, 0, output, output_length});
  }

  qel::test::GuestRuntime guest_;
};

TEST_F(DeviceExports, DiskQueriesAnswerWithTheFixedVolume) {
  // Read as big-endian numbers, the geometry bytes are 0x7F8 and 0x200. Their product, 0xFF000, is
  // what the last eight partition bytes hold, so the two answers have to change together.
  struct Case {
    const char* name;
    std::uint32_t code;
    std::uint32_t length;
    std::uint32_t status;
    std::vector<std::uint8_t> written;  // empty: nothing written
  } cases[] = {
      {"geometry",
       0x00070000,
       8,
       qel::X_STATUS_SUCCESS,
       {0x00, 0x00, 0x07, 0xF8, 0x00, 0x00, 0x02, 0x00}},
      {"geometry, larger buffer",
       0x00070000,
       12,
       qel::X_STATUS_SUCCESS,
       {0x00, 0x00, 0x07, 0xF8, 0x00, 0x00, 0x02, 0x00}},
      {"geometry, short", 0x00070000, 7, qel::X_STATUS_BUFFER_TOO_SMALL, {}},
      {"partition",
       0x00074004,
       16,
       qel::X_STATUS_SUCCESS,
       {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xF0, 0x00}},
      {"partition, short", 0x00074004, 8, qel::X_STATUS_BUFFER_TOO_SMALL, {}},
      {"partition, one short", 0x00074004, 15, qel::X_STATUS_BUFFER_TOO_SMALL, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t output = Buffer(32);
    EXPECT_EQ(DeviceControl(c.code, output, c.length), c.status);
    std::vector<std::uint8_t> expected = c.written;
    // Pads the expectation to the whole block: a geometry answer is 8 written bytes followed by 24
    // markers, and a refused call is 32 markers. This also catches an export that writes past its
    // record when the caller offers 12 bytes.
    expected.resize(32, 0xA5);
    EXPECT_EQ(Bytes(output, 32), expected);
  }
}

TEST_F(DeviceExports, OtherControlCodesAreInvalidParametersWithADebugLine) {
  qel::test::LogCapture log;
  const std::uint32_t output = Buffer(32);
  EXPECT_EQ(DeviceControl(0x00074008, output, 32), qel::X_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(
      log.Count(spdlog::level::debug, "NtDeviceIoControlFile(0x74008) - unhandled IOCTL!", "krnl"),
      1);
  EXPECT_EQ(Bytes(output, 32), std::vector<std::uint8_t>(32, 0xA5));
}

TEST_F(DeviceExports, ALongEnoughLengthWithoutABufferIsRefused) {
  // The length of 8 would satisfy the geometry query, so the refusal must come from the null
  // address; a length failure would read BUFFER_TOO_SMALL instead.
  EXPECT_EQ(DeviceControl(0x00070000, 0, 8), qel::X_STATUS_INVALID_PARAMETER);
}

TEST_F(DeviceExports, CreatedDevicesAreDistinctAlignedRecordsWithTheirOwnExtensions) {
  std::uint32_t records[2] = {};
  // Iterates by reference so that both addresses are still in the array for the comparison after
  // the loop.
  for (std::uint32_t& record : records) {
    const std::uint32_t cell = Buffer(4);
    ASSERT_EQ(qel::test::CallGuestExport(memory(), "IoCreateDevice", {0, 64, 0, 0, 0, cell}),
              qel::X_STATUS_SUCCESS);
    record = qel::LoadBigEndian<std::uint32_t>(Host(cell));
    SCOPED_TRACE(record);
    ASSERT_NE(record, 0u);
    EXPECT_EQ(record % 32, 0u);
    const std::vector<std::uint8_t> bytes = Bytes(record, 36);
    for (std::size_t i = 0; i < 36; ++i) {
      // Bytes 24 to 27 hold the extension's address, which is checked on its own below; the other
      // 32 bytes of the record must be zero.
      if (i >= 24 && i < 28) continue;
      EXPECT_EQ(bytes[i], 0) << "offset " << i;
    }
    const std::uint32_t extension = qel::LoadBigEndian<std::uint32_t>(Host(record + 24));
    EXPECT_NE(extension, 0u);
    EXPECT_EQ(extension % 32, 0u);
    // The extension is a block of its own, whatever size was asked for.
    EXPECT_TRUE(extension >= record + 36 || extension + 4096 <= record);
  }
  EXPECT_NE(records[0], records[1]);
  EXPECT_NE(qel::LoadBigEndian<std::uint32_t>(Host(records[0] + 24)),
            qel::LoadBigEndian<std::uint32_t>(Host(records[1] + 24)));
}

TEST_F(DeviceExports, PlaceholdersLogAndSucceed) {
  struct Case {
    const char* export_name;
    std::uint64_t r3;
    std::uint64_t r4;
    // Null means that no log line is checked for the export. Where a number is expected, it is r3
    // for the two Io calls but r4 for StfsControlDevice: 0x1F prints as 0x1f, while the 5 in r3
    // does not appear.
    const char* line;
  } cases[] = {
      {"FscGetCacheElementCount", 7, 0, nullptr},
      {"FscSetCacheElementCount", 7, 9, nullptr},
      {"IoDismountVolumeByFileHandle", 0x44, 0, "IoDismountVolumeByFileHandle(0x44) - stub"},
      {"IoDismountVolumeByName", 0x1000, 0, "IoDismountVolumeByName - stub"},
      {"IoSynchronousDeviceIoControlRequest", 0x74004, 0,
       "IoSynchronousDeviceIoControlRequest(0x74004) - stub"},
      {"StfsCreateDevice", 5, 6, "StfsCreateDevice - stub"},
      {"StfsControlDevice", 5, 0x1F, "StfsControlDevice(0x1f) - stub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.export_name);
    // A new capture per case keeps one export's warning out of the next one's count.
    qel::test::LogCapture log;
    EXPECT_EQ(qel::test::CallGuestExport(memory(), c.export_name, {c.r3, c.r4}),
              qel::X_STATUS_SUCCESS);
    if (c.line) {
      EXPECT_EQ(log.Count(spdlog::level::warn, c.line, "krnl"), 1);
    }
  }
}

}  // namespace
