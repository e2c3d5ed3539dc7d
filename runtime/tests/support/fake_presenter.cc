/*
 * Simulates a presenter and its displays with plain data: a guest frame is just a number stored
 * per mailbox image, and a vertical blank happens when Tick is called. Refreshing stores a number
 * in a mailbox image; painting consumes an image, computes its paint flow, runs the UI drawers if
 * asked and records the outcome. Outputs are shared between the test and the threads that wait on
 * them, each with its own mutex, while the presenter's call records sit behind another. Record
 * accessors return copies made under that lock.
 */
#include "qel_test/fake_presenter.h"

#include <chrono>

#include "qel/ui/raw_image.h"

namespace qel::test {

// Blocks until a tick is pending or the output has failed. Ticks are counted, so early ones are
// kept: after Tick(2), two waits return at once and a third blocks. Failure takes priority over
// pending ticks and stays set, so later waits return false too.
bool FakeDisplayOutput::WaitForVerticalBlank() {
  std::unique_lock lock(mutex_);
  ++waits_started_;
  ++blocked_waiters_;
  // AwaitBlockedWaiter sleeps on the same condition variable and must see the counters change.
  changed_.notify_all();
  changed_.wait(lock, [this] { return failed_ || pending_ticks_ > 0; });
  --blocked_waiters_;
  if (failed_) return false;
  --pending_ticks_;
  return true;
}

void FakeDisplayOutput::Tick(int count) {
  std::lock_guard lock(mutex_);
  pending_ticks_ += count;
  changed_.notify_all();
}

void FakeDisplayOutput::Fail() {
  std::lock_guard lock(mutex_);
  failed_ = true;
  changed_.notify_all();
}

int FakeDisplayOutput::waits_started() const {
  std::lock_guard lock(mutex_);
  return waits_started_;
}

bool FakeDisplayOutput::AwaitBlockedWaiter() const {
  std::unique_lock lock(mutex_);
  // The tick count matters because blocked_waiters_ stays raised between Tick and the moment the
  // woken thread runs; without it, that thread would still look blocked. Returns false if the
  // state isn't reached within one second.
  return changed_.wait_for(lock, std::chrono::seconds(1),
                           [this] { return blocked_waiters_ > 0 && pending_ticks_ == 0; });
}

std::shared_ptr<FakeDisplayOutput> FakeDisplays::AddOutput(ui::MonitorHandle monitor) {
  std::lock_guard lock(mutex_);
  auto output = std::make_shared<FakeDisplayOutput>();
  outputs_[monitor] = output;
  return output;
}

void FakeDisplays::RemoveOutput(ui::MonitorHandle monitor) {
  std::lock_guard lock(mutex_);
  outputs_.erase(monitor);
}

// Makes factories created earlier report that they are no longer current. Adding or removing an
// output doesn't do this by itself.
void FakeDisplays::MarkChanged() {
  std::lock_guard lock(mutex_);
  ++generation_;
}

void FakeDisplays::Shutdown() {
  std::lock_guard lock(mutex_);
  // Each output's mutex is taken while this one is held; output methods lock only their own, so
  // the order can't reverse.
  for (auto& [monitor, output] : outputs_) output->Fail();
}

std::shared_ptr<FakeDisplayOutput> FakeDisplays::output(ui::MonitorHandle monitor) const {
  std::lock_guard lock(mutex_);
  auto it = outputs_.find(monitor);
  return it == outputs_.end() ? nullptr : it->second;
}

std::uint64_t FakeDisplays::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

namespace {

// Remembers the display generation at creation: a factory made at generation 3 is current until
// MarkChanged moves the count to 4. Outputs are still looked up in the live map, not in a
// snapshot.
class FakeDisplayOutputFactory : public ui::DisplayOutputFactory {
 public:
  explicit FakeDisplayOutputFactory(std::shared_ptr<FakeDisplays> displays)
      : displays_(std::move(displays)), generation_(displays_->generation()) {}

  bool IsCurrent() const override { return displays_->generation() == generation_; }
  std::shared_ptr<ui::DisplayOutput> GetOutputForMonitor(ui::MonitorHandle monitor) override {
    return displays_->output(monitor);
  }

 private:
  // Must stay declared before generation_, whose initializer reads through this member after the
  // constructor parameter has been moved from.
  std::shared_ptr<FakeDisplays> displays_;
  std::uint64_t generation_;
};

}  // namespace

FakePresenter::FakePresenter(std::uint32_t supported_surface_types,
                             HostGpuLossCallback host_gpu_loss_callback)
    : Presenter(std::move(host_gpu_loss_callback)),
      supported_surface_types_(supported_surface_types),
      displays_(std::make_shared<FakeDisplays>()) {
  InitializeCommonSurfaceIndependent();
}

FakePresenter::~FakePresenter() {
  // The base joins its tick thread, which may be waiting on an output.
  displays_->Shutdown();
}

FakePresenter::GuestOutputRefresher FakePresenter::WriteFrame(std::uint32_t frame,
                                                              bool is_8_bit) {
  return [frame, is_8_bit](GuestOutputRefreshContext& context) {
    // The cast relies on the refresher being run by RefreshGuestOutputImpl, which passes a
    // RefreshContext.
    auto& fake_context = static_cast<RefreshContext&>(context);
    fake_context.WriteFrame(frame);
    fake_context.SetIs8Bit(is_8_bit);
    return true;
  };
}

FakePresenter::GuestOutputRefresher FakePresenter::FailRefresh() {
  return [](GuestOutputRefreshContext&) { return false; };
}

// Results are used up one per paint, in order. Once the queue is empty, paints report kPresented.
void FakePresenter::QueuePaintResults(std::initializer_list<PaintResult> results) {
  std::lock_guard lock(records_mutex_);
  paint_results_.insert(paint_results_.end(), results);
}

bool FakePresenter::CaptureGuestOutput(ui::RawImage& image) {
  std::uint32_t mailbox_index;
  GuestOutputProperties properties;
  // The lock lives until the function returns, so it also covers the read of images_ below.
  auto lock = ConsumeGuestOutput(mailbox_index, &properties, nullptr);
  if (mailbox_index == kNoGuestOutput) return false;
  const std::uint32_t frame = images_[mailbox_index];
  image.width = properties.image_width;
  image.height = properties.image_height;
  image.stride = std::size_t{image.width} * 4;
  image.data.resize(image.stride * image.height);
  for (std::size_t i = 0; i < image.data.size(); i += 4) {
    // The frame number becomes the color, low byte first: 0x030201 fills every pixel with 01 02 03
    // FF. Bits above the low 24 are dropped.
    image.data[i] = static_cast<std::uint8_t>(frame);
    image.data[i + 1] = static_cast<std::uint8_t>(frame >> 8);
    image.data[i + 2] = static_cast<std::uint8_t>(frame >> 16);
    image.data[i + 3] = 0xFF;
  }
  return true;
}

std::vector<FakePresenter::ConnectCall> FakePresenter::connects() const {
  std::lock_guard lock(records_mutex_);
  return connects_;
}

int FakePresenter::disconnects() const {
  std::lock_guard lock(records_mutex_);
  return disconnects_;
}

std::vector<FakePresenter::RefreshCall> FakePresenter::refreshes() const {
  std::lock_guard lock(records_mutex_);
  return refreshes_;
}

std::vector<FakePresenter::PaintCall> FakePresenter::paints() const {
  std::lock_guard lock(records_mutex_);
  return paints_;
}

// Results queued for future paints are kept; only the recorded calls are reset.
void FakePresenter::ClearRecords() {
  std::lock_guard lock(records_mutex_);
  connects_.clear();
  disconnects_ = 0;
  refreshes_.clear();
  paints_.clear();
}

FakePresenter::SurfacePaintConnectResult
FakePresenter::ConnectOrReconnectPaintingToSurfaceFromUIThread(ui::Surface& /*surface*/,
                                                               std::uint32_t width,
                                                               std::uint32_t height,
                                                               bool was_paintable,
                                                               bool& is_vsync_implicit) {
  PaintMode mode = paint_mode();
  {
    std::lock_guard lock(records_mutex_);
    connects_.push_back({width, height, was_paintable, mode});
  }
  // Any other result leaves the previous swap chain size and is_vsync_implicit untouched.
  if (connect_result == SurfacePaintConnectResult::kConnectSucceeded ||
      connect_result == SurfacePaintConnectResult::kConnectSucceededContentLost) {
    swap_chain_width_ = width;
    swap_chain_height_ = height;
    is_vsync_implicit = connect_vsync_implicit;
  }
  return connect_result;
}

void FakePresenter::DisconnectPaintingFromSurfaceFromUIThreadImpl() {
  std::lock_guard lock(records_mutex_);
  ++disconnects_;
}

bool FakePresenter::RefreshGuestOutputImpl(std::uint32_t mailbox_index,
                                           std::uint32_t image_width,
                                           std::uint32_t image_height,
                                           const GuestOutputRefresher& refresher,
                                           bool& is_8_bit) {
  {
    std::lock_guard lock(records_mutex_);
    refreshes_.push_back({mailbox_index, image_width, image_height});
  }
  // The call is already recorded here, but the refresher doesn't run and the mailbox image keeps
  // its old frame.
  if (refresh_image_fails) return false;
  // Gives the flag a defined value for refreshers that never set it.
  is_8_bit = false;
  RefreshContext context(is_8_bit, images_[mailbox_index]);
  return refresher(context);
}

FakePresenter::PaintResult FakePresenter::PaintAndPresentImpl(bool execute_ui_drawers) {
  PaintCall call{};
  call.execute_ui_drawers = execute_ui_drawers;
  call.thread = std::this_thread::get_id();
  {
    GuestOutputProperties properties;
    GuestOutputPaintConfig config;
    // The inner scope ends this lock before the UI drawers and during_paint run.
    auto lock = ConsumeGuestOutput(call.mailbox_index, &properties, &config);
    // Frame 0 is also a valid number, so check mailbox_index to tell it from having no guest
    // output.
    call.frame = call.mailbox_index == kNoGuestOutput ? 0 : images_[call.mailbox_index];
    call.flow = GetGuestOutputPaintFlow(properties, swap_chain_width_, swap_chain_height_, 16384,
                                        16384, config);
  }
  if (execute_ui_drawers) {
    ui::UIDrawContext context(*this, swap_chain_width_, swap_chain_height_);
    ExecuteUIDrawersFromUIThread(context);
  }
  // Runs before records_mutex_ is taken, so the hook can call the record accessors or
  // QueuePaintResults. This paint isn't in paints() yet, and a result queued now can still apply
  // to it.
  if (during_paint) during_paint();
  std::lock_guard lock(records_mutex_);
  call.result = PaintResult::kPresented;
  if (!paint_results_.empty()) {
    call.result = paint_results_.front();
    paint_results_.pop_front();
  }
  paints_.push_back(call);
  return call.result;
}

ui::MonitorHandle FakePresenter::GetWindowMonitorFromUIThread(const ui::Window& /*window*/) const {
  return monitor;
}

std::unique_ptr<ui::DisplayOutputFactory> FakePresenter::CreateDisplayOutputFactory() {
  // A refused creation isn't counted in factories_created.
  if (displays_->fail_factory_creation) return nullptr;
  ++displays_->factories_created;
  return std::make_unique<FakeDisplayOutputFactory>(displays_);
}

void RecordingUIDrawer::Draw(ui::UIDrawContext& context) {
  ++draws;
  last_width = context.render_target_width();
  last_height = context.render_target_height();
  // Drawers that share one order list reveal the sequence in which they ran, each identified by
  // its address.
  if (order) order->push_back(this);
  if (action) action(context);
}

}  // namespace qel::test
