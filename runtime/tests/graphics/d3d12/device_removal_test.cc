// What the Direct3D 12 command processor logs of a removed device, over
// the fake device's removal data.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/d3d12/command_processor.h"
#include "qel_test/fake_d3d12_device.h"
#include "qel_test/log_capture.h"

namespace qel::test {
namespace {

using graphics::d3d12::D3D12CommandProcessor;

// Feeds a removal reason, and in the second test breadcrumbs and a page fault address, to
// LogDeviceRemovalDiagnostics and compares the error lines it logs, whole and in order. Lines of
// other levels are dropped here, so they cannot fail a test. Each case starts its LogCapture
// before the call and uses a new device, whose last Release() must return 0 to show that the call
// kept no reference.
std::vector<std::string> ErrorLines(const LogCapture& capture) {
  std::vector<std::string> lines;
  for (const CapturedLine& line : capture.lines()) {
    if (line.level == spdlog::level::err) lines.push_back(line.message);
  }
  return lines;
}

TEST(D3D12DeviceRemoval, TheReasonIsNamedAndOnlyAPlainRemovalIsNotResponsible) {
  struct Case {
    std::uint32_t reason;
    const char* line;
    bool responsible;
  };
  const Case cases[] = {
      {0x887A0001, "D3D12 device removed: HRESULT 0x887A0001 - INVALID_CALL", true},
      {0x887A0005,
       "D3D12 device removed: HRESULT 0x887A0005 - DEVICE_REMOVED (driver internal error or "
       "hot-unplug)",
       false},
      {0x887A0006,
       "D3D12 device removed: HRESULT 0x887A0006 - DEVICE_HUNG (TDR - GPU command took too long)",
       true},
      {0x887A0007, "D3D12 device removed: HRESULT 0x887A0007 - DEVICE_RESET (bad GPU command)",
       true},
      {0x887A0020, "D3D12 device removed: HRESULT 0x887A0020 - DRIVER_INTERNAL_ERROR", true},
      {0x80004005, "D3D12 device removed: HRESULT 0x80004005 - Unknown", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto* device = new FakeD3D12Device();  // no removal data
    LogCapture capture;
    const auto reason = static_cast<HRESULT>(c.reason);
    D3D12CommandProcessor::LogDeviceRemovalDiagnostics(device, reason);
    // The whole list is compared, so without removal data the reason must be the one error line.
    EXPECT_EQ(ErrorLines(capture), std::vector<std::string>{c.line});
    // Only 0x887A0005 gives false; a code without a name, such as 0x80004005, still counts as
    // responsible.
    EXPECT_EQ(D3D12CommandProcessor::IsDeviceRemovalResponsible(reason), c.responsible);
    EXPECT_EQ(device->Release(), 0u);
  }
}

// The listing ends at the last value and starts three before it, so it has at most four lines. The
// last value is first capped at the count: for 9 of 3 it becomes 3, which lists 0 to 2, while the
// heading still shows 9. An entry is marked as the fault only if its index equals the capped
// value.
TEST(D3D12DeviceRemoval, BreadcrumbsListTheLastOpsUpToTheFaultAndThePageFault) {
  auto breadcrumb_list = [](std::uint32_t count, std::uint32_t last) {
    FakeD3D12DeviceCaps::Breadcrumbs list;
    for (std::uint32_t i = 0; i < count; ++i) {
      // With fewer than 16 entries the op type equals its index, so a line that pairs an index
      // with the wrong entry shows up.
      list.history.push_back(static_cast<D3D12_AUTO_BREADCRUMB_OP>(i % 16));
    }
    list.last_value = last;
    return list;
  };
  struct Case {
    const char* name;
    std::vector<FakeD3D12DeviceCaps::Breadcrumbs> lists;
    std::uint64_t page_fault;
    std::vector<std::string> lines;
  };
  // Every case passes the same reason, so this is the first line of each expected list.
  const std::string hung =
      "D3D12 device removed: HRESULT 0x887A0006 - DEVICE_HUNG (TDR - GPU command took too long)";
  const Case cases[] = {
      // A last value below 3 lists from 0, not from a wrapped index.
      {"2 of 10",
       {breadcrumb_list(10, 2)},
       0,
       {hung, "DRED breadcrumb: completed 2 of 10 ops", "  [0] op type 0", "  [1] op type 1",
        "  [2] op type 2 <-- FAULT"}},
      {"7 of 10, with a page fault",
       {breadcrumb_list(10, 7)},
       0x12340000ull,
       {hung, "DRED breadcrumb: completed 7 of 10 ops", "  [4] op type 4", "  [5] op type 5",
        "  [6] op type 6", "  [7] op type 7 <-- FAULT",
        "DRED page fault at VA 0x0000000012340000"}},
      // All done: the last index is past the history, so no line is the
      // fault.
      {"4 of 4",
       {breadcrumb_list(4, 4)},
       0,
       {hung, "DRED breadcrumb: completed 4 of 4 ops", "  [1] op type 1", "  [2] op type 2",
        "  [3] op type 3"}},
      // Lists that never started say nothing; the others follow in order.
      {"a list at 0, then 1 of 2",
       {breadcrumb_list(5, 0), breadcrumb_list(2, 1)},
       0,
       {hung, "DRED breadcrumb: completed 1 of 2 ops", "  [0] op type 0",
        "  [1] op type 1 <-- FAULT"}},
      // A last value past the count is capped by it.
      {"9 of 3",
       {breadcrumb_list(3, 9)},
       0,
       {hung, "DRED breadcrumb: completed 9 of 3 ops", "  [0] op type 0", "  [1] op type 1",
        "  [2] op type 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* device = new FakeD3D12Device();
    // Makes the fake device offer removal data, which the test above leaves off.
    device->caps().removed_extended_data = true;
    device->caps().breadcrumbs = c.lists;
    // An address of 0 stands for no page fault, and the cases that use it expect no such line.
    device->caps().page_fault_address = c.page_fault;
    LogCapture capture;
    D3D12CommandProcessor::LogDeviceRemovalDiagnostics(device, static_cast<HRESULT>(0x887A0006));
    EXPECT_EQ(ErrorLines(capture), c.lines);
    // The removal data's reference was given back.
    EXPECT_EQ(device->Release(), 0u);
  }
}

}  // namespace
}  // namespace qel::test
