#pragma once

// Reads back the text one ImGui drawer drew in its last frame, from the
// frame's draw lists: each glyph quad is matched to its font atlas glyph, in
// draw order, with spaces where the pen skipped ahead by whole space
// advances and a line break where it moved back or to another line. Labels,
// text lines, button captions, window titles and the contents of text
// fields all appear; what ImGui clipped away does not. Where a text was
// drawn is kept too, so that a test can click a label as a player would
// (ClickLabel).
// UI thread; the drawer must outlive the capture.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImGuiContext;
struct ImGuiContextHook;

namespace qel::ui {
class ImGuiDrawer;
}  // namespace qel::ui

namespace qel::test {

class FakeWindow;

// A point in the drawer's display, in pixels.
struct TextPoint {
  float x;
  float y;
};

// The screen box of one drawn glyph; empty (x0 > x1) for the spaces and
// line breaks the decoder inserted.
struct GlyphBox {
  float x0, y0, x1, y1;
};

class ImGuiTextCapture {
 public:
  explicit ImGuiTextCapture(ui::ImGuiDrawer& drawer);
  ~ImGuiTextCapture();
  ImGuiTextCapture(const ImGuiTextCapture&) = delete;
  ImGuiTextCapture& operator=(const ImGuiTextCapture&) = delete;

  // The text of the last frame rendered; empty before the first.
  const std::string& last_frame() const { return last_frame_; }
  bool Contains(std::string_view text) const { return last_frame_.find(text) != std::string::npos; }
  // Occurrences of `text` in the last frame.
  int Count(std::string_view text) const;
  int frames() const { return frames_; }

  // The middle of the glyphs of the `occurrence`-th (from 0) appearance of
  // `text` in the last frame; nothing when it does not appear that often.
  std::optional<TextPoint> CenterOf(std::string_view text, int occurrence = 0) const;

 private:
  static void OnRenderPost(ImGuiContext* context, ImGuiContextHook* hook);

  ImGuiContext* context_;
  std::uint32_t hook_ = 0;
  std::string last_frame_;
  std::vector<GlyphBox> boxes_;  // the glyph of each byte of last_frame_
  int frames_ = 0;
};

// Clicks the left mouse button on the middle of `label` as the last frame
// drew it, through the window's mouse events: a move (repeated while the
// label moves from frame to frame, as a window fitting new content does), a
// press and a release, each followed by one UI pass (`run_frame`), so that
// ImGui sees the release over the item it pressed; the press happens in the
// last pass. False when the label is not in the last frame.
bool ClickLabel(FakeWindow& window, const ImGuiTextCapture& capture, std::string_view label,
                const std::function<void()>& run_frame, int occurrence = 0);

}  // namespace qel::test
