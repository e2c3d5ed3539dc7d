#pragma once

// Reads back the text one ImGui drawer drew in its last frame, from the
// frame's draw lists: each glyph quad is matched to its font atlas glyph, in
// draw order, with spaces where the pen skipped ahead by whole space
// advances and a line break where it moved back or to another line. Labels,
// text lines, button captions, window titles and the contents of text
// fields all appear; what ImGui clipped away does not.
// UI thread; the drawer must outlive the capture.

#include <cstdint>
#include <string>
#include <string_view>

struct ImGuiContext;
struct ImGuiContextHook;

namespace qel::ui {
class ImGuiDrawer;
}  // namespace qel::ui

namespace qel::test {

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

 private:
  static void OnRenderPost(ImGuiContext* context, ImGuiContextHook* hook);

  ImGuiContext* context_;
  std::uint32_t hook_ = 0;
  std::string last_frame_;
  int frames_ = 0;
};

}  // namespace qel::test
