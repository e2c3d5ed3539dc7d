// What the Direct3D 12 command processor logs when the device is removed.

#include <algorithm>
#include <cstdint>

#include "graphics/d3d12/command_processor.h"
#include "qel/core/logging.h"

namespace qel::graphics::d3d12 {

namespace {

// Turns a device removal into log lines. The removal code is logged first under a readable name,
// so it is reported even without a device or extended data. The device is then asked for its DRED
// data: the breadcrumb nodes show how far the command lists got, and a page fault address follows
// if one was recorded. A separate predicate classifies the same code without logging.
constexpr HRESULT kInvalidCall = static_cast<HRESULT>(0x887A0001);
constexpr HRESULT kDeviceRemoved = static_cast<HRESULT>(0x887A0005);
constexpr HRESULT kDeviceHung = static_cast<HRESULT>(0x887A0006);
constexpr HRESULT kDeviceReset = static_cast<HRESULT>(0x887A0007);
constexpr HRESULT kDriverInternalError = static_cast<HRESULT>(0x887A0020);

const char* RemovedReasonName(HRESULT reason) {
  switch (reason) {
    case kInvalidCall:
      return "INVALID_CALL";
    case kDeviceRemoved:
      return "DEVICE_REMOVED (driver internal error or hot-unplug)";
    case kDeviceHung:
      return "DEVICE_HUNG (TDR - GPU command took too long)";
    case kDeviceReset:
      return "DEVICE_RESET (bad GPU command)";
    case kDriverInternalError:
      return "DRIVER_INTERNAL_ERROR";
    default:
      return "Unknown";
  }
}

}  // namespace

// Every code except 0x887A0005 gives true, including ones RemovedReasonName calls "Unknown".
bool D3D12CommandProcessor::IsDeviceRemovalResponsible(HRESULT removed_reason) {
  return removed_reason != kDeviceRemoved;
}

void D3D12CommandProcessor::LogDeviceRemovalDiagnostics(ID3D12Device* device,
                                                        HRESULT removed_reason) {
  QEL_LOG_ERROR(log::gpu(), "D3D12 device removed: HRESULT 0x{:08X} - {}",
                static_cast<std::uint32_t>(removed_reason), RemovedReasonName(removed_reason));
  if (!device) return;
  ID3D12DeviceRemovedExtendedData* data = nullptr;
  // On success this adds a reference, which the Release at the end balances.
  if (FAILED(device->QueryInterface(__uuidof(ID3D12DeviceRemovedExtendedData),
                                    reinterpret_cast<void**>(&data))) ||
      !data) {
    return;
  }
  D3D12_DRED_AUTO_BREADCRUMBS_OUTPUT breadcrumbs = {};
  if (SUCCEEDED(data->GetAutoBreadcrumbsOutput(&breadcrumbs))) {
    // A bound on the nodes walked, should a broken driver link them in a
    // loop.
    std::uint32_t nodes_left = 4096;
    for (const D3D12_AUTO_BREADCRUMB_NODE* node = breadcrumbs.pHeadAutoBreadcrumbNode;
         node && nodes_left; node = node->pNext, --nodes_left) {
      // A last value of zero means no operation of the list completed, so the node is passed over;
      // it still uses up one of nodes_left.
      if (!node->pLastBreadcrumbValue || !node->pCommandHistory ||
          !*node->pLastBreadcrumbValue) {
        continue;
      }
      const std::uint32_t count = node->BreadcrumbCount;
      QEL_LOG_ERROR(log::gpu(), "DRED breadcrumb: completed {} of {} ops",
                    *node->pLastBreadcrumbValue, count);
      const std::uint32_t last = std::min(*node->pLastBreadcrumbValue, count);
      // Signed, so that a last value below 3 starts the list at 0 rather
      // than wrapping past the history.
      const std::int64_t first = std::max<std::int64_t>(std::int64_t(last) - 3, 0);
      // Exclusive end. With 5 of 10 completed, entries 2 to 5 are listed and 5, the first not
      // completed, is marked. With 10 of 10, entries 7 to 9 are listed and none is marked.
      const std::int64_t end = std::min<std::int64_t>(count, std::int64_t(last) + 1);
      for (std::int64_t i = first; i < end; ++i) {
        QEL_LOG_ERROR(log::gpu(), "  [{}] op type {}{}", i,
                      static_cast<int>(node->pCommandHistory[i]),
                      i == std::int64_t(last) ? " <-- FAULT" : "");
      }
    }
  }
  D3D12_DRED_PAGE_FAULT_OUTPUT page_fault = {};
  // Queried even when the breadcrumbs were unavailable; a zero address logs nothing.
  if (SUCCEEDED(data->GetPageFaultAllocationOutput(&page_fault)) && page_fault.PageFaultVA) {
    QEL_LOG_ERROR(log::gpu(), "DRED page fault at VA 0x{:016X}",
                  static_cast<std::uint64_t>(page_fault.PageFaultVA));
  }
  data->Release();
}

}  // namespace qel::graphics::d3d12
