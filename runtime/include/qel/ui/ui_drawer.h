#pragma once

// Objects drawn over the guest output in every UI-thread paint.
//
// A UIDrawer registers itself on a presenter at a z-order of its own
// (Presenter::AddUIDrawerFromUIThread); the presenter does not own it and
// calls Draw, lowest z-order first, once per UI draw pass on the UI thread.
// The context lives for one pass; the host graphics providers derive their
// own contexts from it, adding their command list and submission indices.

#include <cstdint>

namespace qel::ui {

class Presenter;

class UIDrawContext {
 public:
  UIDrawContext(Presenter& presenter, std::uint32_t render_target_width,
                std::uint32_t render_target_height)
      : presenter_(presenter),
        render_target_width_(render_target_width),
        render_target_height_(render_target_height) {}
  virtual ~UIDrawContext() = default;
  UIDrawContext(const UIDrawContext&) = delete;
  UIDrawContext& operator=(const UIDrawContext&) = delete;

  Presenter& presenter() const { return presenter_; }
  // In pixels.
  std::uint32_t render_target_width() const { return render_target_width_; }
  std::uint32_t render_target_height() const { return render_target_height_; }

 private:
  Presenter& presenter_;
  std::uint32_t render_target_width_;
  std::uint32_t render_target_height_;
};

class UIDrawer {
 public:
  virtual ~UIDrawer() = default;
  // May add or remove drawers, itself included.
  virtual void Draw(UIDrawContext& context) = 0;
};

}  // namespace qel::ui
