#include "qel/ui/immediate_drawer.h"

#include <bit>
#include <cmath>

#include "qel/ui/ui_drawer.h"

namespace qel::ui {

std::int32_t FloatToD3D11Fixed16p8(float value) {
  // The negated test also sends NaN to 0.
  if (!(std::fabs(value) >= 1.0f / 512.0f)) return 0;
  if (value >= 32767.99609375f) return 0x7FFFFF;
  if (value <= -32768.0f) return -8388608;
  // Exact from the bits: value x 256 = significand x 2^(exponent - 142),
  // with the biased exponent between 118 and 141 in this range.
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::int32_t exponent = static_cast<std::int32_t>((bits >> 23) & 0xFF);
  std::int32_t significand = static_cast<std::int32_t>((bits & 0x7FFFFF) | 0x800000);
  if (bits & 0x80000000u) significand = -significand;
  const std::int32_t shift = 142 - exponent;
  if (shift <= 0) return significand;
  // Half a unit minus one, plus the lowest kept bit: ties go to even. The
  // shift of a negative value is arithmetic, which the bias accounts for.
  const std::int32_t bias = (std::int32_t{1} << (shift - 1)) - 1 + ((significand >> shift) & 1);
  return (significand + bias) >> shift;
}

void ImmediateDrawer::Begin(UIDrawContext& ui_draw_context, float coordinate_space_width,
                            float coordinate_space_height) {
  ui_draw_context_ = &ui_draw_context;
  if (coordinate_space_width > 0.0f && coordinate_space_height > 0.0f) {
    coordinate_space_width_ = coordinate_space_width;
    coordinate_space_height_ = coordinate_space_height;
  } else {
    coordinate_space_width_ = static_cast<float>(ui_draw_context.render_target_width());
    coordinate_space_height_ = static_cast<float>(ui_draw_context.render_target_height());
  }
}

void ImmediateDrawer::End() { ui_draw_context_ = nullptr; }

void ImmediateDrawer::SetPresenter(Presenter* new_presenter) {
  if (new_presenter == presenter_) return;
  if (presenter_) OnLeavePresenter();
  presenter_ = new_presenter;
  if (presenter_) OnEnterPresenter();
}

namespace {

// Whole pixels from a coordinate already in pixels: to 16.8 fixed point,
// then to the nearest pixel with halves going down.
std::int32_t ToPixel(float value) { return (FloatToD3D11Fixed16p8(value) + 127) >> 8; }

}  // namespace

bool ImmediateDrawer::ScissorToRenderTarget(const ImmediateDraw& draw, std::uint32_t& out_left,
                                            std::uint32_t& out_top, std::uint32_t& out_width,
                                            std::uint32_t& out_height) const {
  if (!ui_draw_context_) {
    out_left = out_top = out_width = out_height = 0;
    return false;
  }
  const std::uint32_t target_width = ui_draw_context_->render_target_width();
  const std::uint32_t target_height = ui_draw_context_->render_target_height();
  if (!draw.scissor) {
    out_left = 0;
    out_top = 0;
    out_width = target_width;
    out_height = target_height;
    return target_width && target_height;
  }
  const float wr = static_cast<float>(target_width);
  const float hr = static_cast<float>(target_height);
  const float sx = wr / coordinate_space_width_;
  const float sy = hr / coordinate_space_height_;
  // Written so that NaN takes the lower bound.
  auto clamp = [](float value, float low, float high) {
    if (!(value > low)) return low;
    return value < high ? value : high;
  };
  const float left = clamp(draw.scissor_left * sx, 0.0f, wr);
  const float top = clamp(draw.scissor_top * sy, 0.0f, hr);
  const float right = clamp(draw.scissor_right * sx, left, wr);
  const float bottom = clamp(draw.scissor_bottom * sy, top, hr);
  const std::int32_t pixel_left = ToPixel(left);
  const std::int32_t pixel_top = ToPixel(top);
  const std::int32_t pixel_right = ToPixel(right);
  const std::int32_t pixel_bottom = ToPixel(bottom);
  out_left = static_cast<std::uint32_t>(pixel_left);
  out_top = static_cast<std::uint32_t>(pixel_top);
  out_width = static_cast<std::uint32_t>(pixel_right - pixel_left);
  out_height = static_cast<std::uint32_t>(pixel_bottom - pixel_top);
  return pixel_right > pixel_left && pixel_bottom > pixel_top;
}

}  // namespace qel::ui
