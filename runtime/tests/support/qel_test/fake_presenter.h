#pragma once

// A presenter back end that records what the presenter base asks of it, with
// scripted results, and displays whose vertical blanks a test hands out one
// by one. The test's thread is the UI thread; refreshes may come from another
// thread (the records are locked).

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "qel/ui/display_output.h"
#include "qel/ui/presenter.h"
#include "qel_test/ui_fakes.h"

namespace qel::test {

// Each Tick lets one WaitForVerticalBlank return true; Fail makes pending and
// later waits return false.
class FakeDisplayOutput : public ui::DisplayOutput {
 public:
  bool WaitForVerticalBlank() override;

  void Tick(int count = 1);
  void Fail();
  // Waits that have started so far.
  int waits_started() const;
  // Until a wait is blocked waiting for a tick (true), or a second passed.
  bool AwaitBlockedWaiter() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_.
  int pending_ticks_ = 0;
  bool failed_ = false;
  int waits_started_ = 0;
  int blocked_waiters_ = 0;
};

// The host displays as a test sets them up: the outputs of monitors, and
// changes that make earlier factories stale.
class FakeDisplays {
 public:
  std::shared_ptr<FakeDisplayOutput> AddOutput(ui::MonitorHandle monitor);
  void RemoveOutput(ui::MonitorHandle monitor);
  // Factories made before the change are no longer current.
  void MarkChanged();
  // Every output fails from now on (ends waits before a presenter joins its
  // tick thread).
  void Shutdown();

  std::shared_ptr<FakeDisplayOutput> output(ui::MonitorHandle monitor) const;
  std::uint64_t generation() const;

  // Read by the presenter's factory creation on the UI thread.
  bool fail_factory_creation = false;
  int factories_created = 0;

 private:
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::map<ui::MonitorHandle, std::shared_ptr<FakeDisplayOutput>> outputs_;
  std::uint64_t generation_ = 0;
};

class FakePresenter : public ui::Presenter {
 public:
  // What a refresher is given: the slot's image is one frame number.
  class RefreshContext : public GuestOutputRefreshContext {
   public:
    RefreshContext(bool& is_8_bit, std::uint32_t& image)
        : GuestOutputRefreshContext(is_8_bit), image_(image) {}
    void WriteFrame(std::uint32_t frame) { image_ = frame; }

   private:
    std::uint32_t& image_;
  };

  struct ConnectCall {
    std::uint32_t width;
    std::uint32_t height;
    bool was_paintable;
    // The paint mode while the swap chain was being made.
    PaintMode paint_mode;
  };
  struct RefreshCall {
    std::uint32_t mailbox_index;
    std::uint32_t image_width;
    std::uint32_t image_height;
  };
  struct PaintCall {
    bool execute_ui_drawers;
    // The consumed slot, or kNoGuestOutput, and the frame written into it.
    std::uint32_t mailbox_index;
    std::uint32_t frame;
    GuestOutputPaintFlow flow;
    PaintResult result;
    std::thread::id thread;
  };

  explicit FakePresenter(
      std::uint32_t supported_surface_types = ui::Surface::TypeBit(FakeSurface::kType),
      HostGpuLossCallback host_gpu_loss_callback = nullptr);
  ~FakePresenter() override;

  // A refresher that writes the frame number, 8 bits per component or not.
  static GuestOutputRefresher WriteFrame(std::uint32_t frame, bool is_8_bit = false);
  // A refresher that fails.
  static GuestOutputRefresher FailRefresh();

  // Back-end behaviour; set on the UI thread before the calls it affects.
  SurfacePaintConnectResult connect_result = SurfacePaintConnectResult::kConnectSucceeded;
  bool connect_vsync_implicit = false;
  ui::MonitorHandle monitor = 1;
  // The slot's image cannot be made: the refresher is not run.
  bool refresh_image_fails = false;
  // Runs inside every paint, after the UI drawers.
  std::function<void()> during_paint;
  // Results of the next paints, in order; kPresented once they run out.
  void QueuePaintResults(std::initializer_list<PaintResult> results);

  std::uint32_t GetSupportedSurfaceTypes() const override { return supported_surface_types_; }
  bool CaptureGuestOutput(ui::RawImage& image) override;

  std::vector<ConnectCall> connects() const;
  int disconnects() const;
  std::vector<RefreshCall> refreshes() const;
  std::vector<PaintCall> paints() const;
  void ClearRecords();

  FakeDisplays& displays() { return *displays_; }

  // The base's operations for the host presenters, opened to tests.
  using Presenter::ConsumeGuestOutput;
  using Presenter::ExecuteUIDrawersFromUIThread;
  using Presenter::GetGuestOutputPaintFlow;
  using Presenter::InitializeCommonSurfaceIndependent;

 protected:
  SurfacePaintConnectResult ConnectOrReconnectPaintingToSurfaceFromUIThread(
      ui::Surface& surface, std::uint32_t width, std::uint32_t height, bool was_paintable,
      bool& is_vsync_implicit) override;
  void DisconnectPaintingFromSurfaceFromUIThreadImpl() override;
  bool RefreshGuestOutputImpl(std::uint32_t mailbox_index, std::uint32_t image_width,
                              std::uint32_t image_height, const GuestOutputRefresher& refresher,
                              bool& is_8_bit) override;
  PaintResult PaintAndPresentImpl(bool execute_ui_drawers) override;
  ui::MonitorHandle GetWindowMonitorFromUIThread(const ui::Window& window) const override;
  std::unique_ptr<ui::DisplayOutputFactory> CreateDisplayOutputFactory() override;

 private:
  std::uint32_t supported_surface_types_;
  std::shared_ptr<FakeDisplays> displays_;
  // The swap chain's size, set by the last connection (UI thread).
  std::uint32_t swap_chain_width_ = 0;
  std::uint32_t swap_chain_height_ = 0;
  // Slot images: written by the refresher of a slot, read by the painter of
  // the consumer slot; the mailbox keeps them apart.
  std::uint32_t images_[kGuestOutputMailboxSize] = {};

  mutable std::mutex records_mutex_;
  // Guarded by records_mutex_.
  std::deque<PaintResult> paint_results_;
  std::vector<ConnectCall> connects_;
  int disconnects_ = 0;
  std::vector<RefreshCall> refreshes_;
  std::vector<PaintCall> paints_;
};

// A UI drawer that records each Draw and runs an action in it.
class RecordingUIDrawer : public ui::UIDrawer {
 public:
  void Draw(ui::UIDrawContext& context) override;

  std::function<void(ui::UIDrawContext&)> action;
  int draws = 0;
  std::uint32_t last_width = 0;
  std::uint32_t last_height = 0;
  // Appended to by every drawer that shares it, in draw order.
  std::vector<const RecordingUIDrawer*>* order = nullptr;
};

}  // namespace qel::test
