#pragma once

// The debug overlay: a movable "Debug" window with the guest frame rate and
// frame time, and a half-transparent build watermark centred near the
// bottom of the window that never takes input.
//
// The application creates it when the player toggles it on and deletes it
// when toggled off; it never closes itself and keeps the presenter painting
// while shown. UI thread (construction and destruction as ImGuiDialog).

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "qel/ui/imgui_dialog.h"

namespace qel::ui {

struct FrameStats {
  double frame_time_ms = 0.0;
  double fps = 0.0;
  // Frames the statistics cover; 0: no statistics yet.
  std::uint64_t sample_count = 0;
};

class DebugOverlayDialog : public ImGuiDialog {
 public:
  using FrameStatsSource = std::function<FrameStats()>;

  // The source is read every frame (may be empty). An empty watermark
  // shows the runtime's build identification.
  DebugOverlayDialog(ImGuiDrawer* imgui_drawer, FrameStatsSource frame_stats_source,
                     const std::string& watermark);
  ~DebugOverlayDialog() override;

  const std::string& watermark() const { return watermark_; }
  // Replaces the source read from the next frame on.
  void set_frame_stats_source(FrameStatsSource source) { frame_stats_source_ = std::move(source); }

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  FrameStatsSource frame_stats_source_;
  std::string watermark_;
};

}  // namespace qel::ui
