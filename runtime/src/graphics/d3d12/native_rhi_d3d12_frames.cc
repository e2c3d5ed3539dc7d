// The Direct3D 12 native device's frame begin: the per-frame maintenance
// (destroyed views dissolved out of the table cache, completed releases
// handed to the worker, constant pages reclaimed), the periodic memory and
// slow-maintenance reports, and the output texture wrapping the guest
// output resource.

#include <chrono>
#include <cstdint>
#include <mutex>

#include "graphics/d3d12/native_rhi_d3d12_device.h"
#include "graphics/d3d12/native_rhi_d3d12_internal.h"
#include "qel/core/logging.h"
#include "qel/graphics/native_rhi_d3d12.h"

namespace qel::graphics::d3d12 {

namespace {

// More output resources than this prunes the map to the current one.
constexpr std::size_t kMaxOutputTextures = 6;
constexpr std::uint64_t kMemoryReportInterval = 600;
// The test is strictly greater, so maintenance of 2,000,000 ns (2 ms) already counts as slow while
// 1,999,999 ns does not.
constexpr std::uint64_t kSlowMaintenanceNs = 1999999;
constexpr std::uint64_t kSlowLogWindowNs = 5000000001ull;
constexpr std::int32_t kSlowLogLinesPerWindow = 8;

std::uint64_t HostSteadyClock() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Process-wide: the clock, and the slow-maintenance log limiter. Only the
// "GPU Commands" thread runs frame begins.
internal::NativeRhiClock steady_clock_source = &HostSteadyClock;
std::uint64_t slow_log_window_start = 0;
std::int32_t slow_log_lines_in_window = 0;

std::uint64_t SteadyNow() { return steady_clock_source(); }

}  // namespace

// Adds a reference to the resource, which RetireOutputTextureLocked later hands to the deferred
// releases. No descriptor is made here; BeginFrame allocates the slot afterwards, under the lock.
NrTextureD3D12* NrDeviceD3D12::MakeOutputTexture(ID3D12Resource* resource, DXGI_FORMAT format,
                                                 std::uint32_t width, std::uint32_t height) {
  nrhi::TextureDesc desc;
  desc.width = width;
  desc.height = height;
  // Any other DXGI format leaves the description at NONE, while the wrapper is still given the
  // DXGI format itself.
  desc.format = format == DXGI_FORMAT_R8G8B8A8_UNORM      ? nrhi::Format::RGBA8_UNORM
                : format == DXGI_FORMAT_R10G10B10A2_UNORM ? nrhi::Format::RGB10A2_UNORM
                                                          : nrhi::Format::NONE;
  desc.usage = nrhi::TextureDesc::kUsageRenderTarget;
  resource->AddRef();
  auto* texture = new NrTextureD3D12(resource, desc, format);
  texture->external_ = true;
  return texture;
}

// The caller holds mutex_. The descriptor slot and the resource wait for the given submission, but
// the wrapper is deleted at once, so the caller must also drop its own pointer, as BeginFrame does
// by nulling or erasing the map entry.
void NrDeviceD3D12::RetireOutputTextureLocked(NrTextureD3D12* texture,
                                              std::uint64_t submission) {
  if (texture->render_target_index_ >= 0) {
    render_targets_.Retire(static_cast<std::uint32_t>(texture->render_target_index_), 1,
                           submission);
  }
  // The reference taken in MakeOutputTexture moves into the queue; dropping it here instead could
  // free a resource that submitted GPU work still uses.
  deferred_releases_.push_back({texture->resource_, nullptr, submission});
  delete texture;
}

// Runs the maintenance first, then finds or makes the wrapper for the output resource. The
// returned command object is the device's single cmd_, reused each frame, which is why its
// remembered state is dropped before anything else.
nrhi::Cmd* NrDeviceD3D12::BeginFrame(ID3D12Resource* output, DXGI_FORMAT format,
                                     D3D12_RESOURCE_STATES state, std::uint32_t width,
                                     std::uint32_t height, nrhi::Texture** output_texture) {
  output_state_ = state;
  cmd_.ForgetBoundTables();
  cmd_.ForgetTiming();
  cmd_.ForgetLayout();

  const std::uint64_t t0 = SteadyNow();
  std::size_t backlog;
  {
    std::lock_guard lock(mutex_);
    // Counted before the dissolve, so that the slow report shows how much work the dissolve began
    // with.
    backlog = pending_views_.size();
  }
  DissolveDestroyedViews();
  const std::uint64_t t1 = SteadyNow();
  std::size_t drained;
  std::size_t retired;
  {
    std::lock_guard lock(mutex_);
    drained = DrainRetiredLocked(GetCompletedSubmission());
    // Taken after the drain: these are the releases still waiting for their submission to
    // complete.
    retired = deferred_releases_.size();
  }
  constant_pool_->Reclaim(GetCompletedSubmission());

  ++frame_counter_;
  if (adapter_ && frame_counter_ % kMemoryReportInterval == 0) {
    DXGI_QUERY_VIDEO_MEMORY_INFO local = {};
    DXGI_QUERY_VIDEO_MEMORY_INFO non_local = {};
    if (SUCCEEDED(adapter_->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_LOCAL, &local)) &&
        SUCCEEDED(
            adapter_->QueryVideoMemoryInfo(0, DXGI_MEMORY_SEGMENT_GROUP_NON_LOCAL, &non_local))) {
      QEL_LOG_INFO(log::core(),
                   "nrhi-d3d12 mem: local use={}MB budget={}MB | nonlocal use={}MB budget={}MB | "
                   "retired={}",
                   local.CurrentUsage >> 20, local.Budget >> 20, non_local.CurrentUsage >> 20,
                   non_local.Budget >> 20, retired);
    }
  }

  const std::uint64_t t2 = SteadyNow();
  // The interval from t0 also covers the memory report, so a slow adapter query is counted as
  // drain time.
  if (t2 - t0 > kSlowMaintenanceNs) {
    bool skip = false;
    if (t2 - slow_log_window_start < kSlowLogWindowNs) {
      // A window passes eight lines: the one that opens it sets the count to 1, the next seven
      // raise it to 8, and the ninth slow frame makes it 9 and is skipped.
      skip = ++slow_log_lines_in_window > kSlowLogLinesPerWindow;
    } else {
      slow_log_window_start = t2;
      slow_log_lines_in_window = 1;
    }
    if (!skip) {
      const std::uint64_t total_us = (t2 - t0) / 1000;
      // Both values are rounded down from the same end time, so the total is never below the drain
      // part and the unsigned subtraction for the dissolve part cannot wrap. For 2,500,900 ns in
      // all and 1,200,950 ns of drain, the line shows 2500, 1300 and 1200 us.
      const std::uint64_t drain_us = (t2 - t1) / 1000;
      QEL_LOG_INFO(log::core(),
                   "nrhi-d3d12: SLOW frame maintenance {}us: dissolve={}us/{} drain={}us/{} "
                   "backlog={}",
                   total_us, total_us - drain_us, backlog, drain_us, drained, retired);
    }
  }

  // A resource not seen before gets a null entry here, which the code below fills.
  NrTextureD3D12*& entry = output_textures_[output];
  if (entry && entry->desc_.width == width && entry->desc_.height == height) {
    *output_texture = entry;
    return &cmd_;
  }
  if (entry) {
    std::lock_guard lock(mutex_);
    RetireOutputTextureLocked(entry, GetCurrentSubmission());
    entry = nullptr;
  }
  NrTextureD3D12* texture = MakeOutputTexture(output, format, width, height);
  entry = texture;
  {
    std::lock_guard lock(mutex_);
    std::uint32_t index;
    // Without a free slot the texture is still returned, just without a render target view;
    // RetireOutputTextureLocked checks the index for that case.
    if (render_targets_.Allocate(index)) {
      texture->render_target_index_ = static_cast<std::int32_t>(index);
      device_->CreateRenderTargetView(output, nullptr, RenderTargetHandle(texture->render_target_index_));
    }
    // The seventh resource triggers this: the six others are retired and only the current one
    // stays, since its texture is about to be returned.
    if (output_textures_.size() > kMaxOutputTextures) {
      const std::uint64_t submission = GetCurrentSubmission();
      for (auto it = output_textures_.begin(); it != output_textures_.end();) {
        if (it->first == output) {
          ++it;
          continue;
        }
        if (it->second) RetireOutputTextureLocked(it->second, submission);
        it = output_textures_.erase(it);
      }
    }
  }
  *output_texture = texture;
  return &cmd_;
}

// A null device or output yields a null command object, and the caller's texture pointer, if
// given, is then set to null rather than left as it was.
nrhi::Cmd* NativeRhiBeginFrame(nrhi::Device* device, ID3D12Resource* output, DXGI_FORMAT format,
                               D3D12_RESOURCE_STATES state, std::uint32_t width,
                               std::uint32_t height, nrhi::Texture** output_texture) {
  nrhi::Texture* texture = nullptr;
  nrhi::Cmd* cmd = nullptr;
  if (device && output) {
    cmd = static_cast<NrDeviceD3D12*>(device)->BeginFrame(output, format, state, width, height,
                                                            &texture);
  }
  if (output_texture) *output_texture = texture;
  return cmd;
}

namespace internal {

void SetNativeRhiClock(NativeRhiClock clock) {
  steady_clock_source = clock ? clock : &HostSteadyClock;
  // Times from two clocks cannot be compared, so the window and its line count start over with the
  // new source.
  slow_log_window_start = 0;
  slow_log_lines_in_window = 0;
}

}  // namespace internal

}  // namespace qel::graphics::d3d12
