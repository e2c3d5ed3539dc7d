/*
 * Recovers the text ImGui drew by matching glyph quads in the draw data against the font atlas. A
 * hook on the drawer's context runs after each render and replaces the stored text and its
 * per-byte boxes, so queries describe the latest rendered frame. Count and CenterOf search that
 * text, and ClickLabel uses CenterOf to aim mouse events, running frames between them. The hook
 * holds a raw pointer to the capture, so the capture must stay at one address and the context must
 * outlive it.
 */
#include "qel_test/imgui_text_capture.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "qel/ui/imgui_drawer.h"
#include "qel_test/ui_fakes.h"

namespace qel::test {

namespace {

struct GlyphOfFont {
  const ImFont* font;
  const ImFontGlyph* glyph;
};

// Every visible glyph of the atlas by the top-left corner of its texture
// coordinates, which no two glyphs share.
std::map<std::pair<float, float>, GlyphOfFont> MapGlyphs(const ImFontAtlas& atlas) {
  std::map<std::pair<float, float>, GlyphOfFont> glyphs;
  for (const ImFont* font : atlas.Fonts) {
    for (const ImFontGlyph& glyph : font->Glyphs) {
      // Blank glyphs such as the space produce no quad, so they could not be matched;
      // DecodeDrawData infers spaces from gaps instead.
      if (glyph.Visible)
        glyphs.emplace(std::make_pair(glyph.U0, glyph.V0), GlyphOfFont{font, &glyph});
    }
  }
  return glyphs;
}

std::string Utf8Of(unsigned int c) {
  char buffer[5] = {};
  return ImTextCharToUtf8(buffer, c);
}

struct DecodedText {
  std::string text;
  std::vector<GlyphBox> boxes;  // per byte of text
};

// The left edge lies beyond the right one, which marks a byte without a position, such as an
// inferred space or newline. CenterOf tests for x0 > x1.
constexpr GlyphBox kNoBox{1.0f, 1.0f, 0.0f, 0.0f};

void Append(DecodedText& out, std::string_view bytes, const GlyphBox& box) {
  out.text += bytes;
  // One box per byte keeps boxes and text in step, so an offset found in the text also indexes the
  // boxes, even for multi-byte characters.
  out.boxes.insert(out.boxes.end(), bytes.size(), box);
}

DecodedText DecodeDrawData(const ImDrawData& data, const ImFontAtlas& atlas) {
  const auto glyphs = MapGlyphs(atlas);
  DecodedText decoded;
  bool have_previous = false;
  float previous_end_x = 0.0f, previous_y = 0.0f, previous_scale = 0.0f;
  for (int list_index = 0; list_index < data.CmdListsCount; ++list_index) {
    const ImDrawList& list = *data.CmdLists[list_index];
    const ImDrawIdx* indices = list.IdxBuffer.Data;
    const int index_count = list.IdxBuffer.Size;
    // ImGui emits a glyph as one quad: a, a+1, a+2, a, a+2, a+3, with a's
    // texture coordinates the glyph's top-left and a+2's its bottom-right.
    for (int i = 0; i + 2 < index_count;) {
      const unsigned a = indices[i];
      const bool quad = i + 5 < index_count && indices[i + 1] == a + 1 && indices[i + 2] == a + 2 &&
                        indices[i + 3] == a && indices[i + 4] == a + 2 && indices[i + 5] == a + 3 &&
                        a + 3 < static_cast<unsigned>(list.VtxBuffer.Size);
      if (!quad) {
        // Other geometry is stepped over one triangle at a time, so a glyph quad that follows it
        // is still found.
        i += 3;
        continue;
      }
      const ImDrawVert& top_left = list.VtxBuffer[a];
      const ImDrawVert& bottom_right = list.VtxBuffer[a + 2];
      auto it = glyphs.find({top_left.uv.x, top_left.uv.y});
      // The comparison is exact: a quad counts as a glyph only if both corners carry the atlas
      // coordinates unchanged.
      if (it == glyphs.end() || bottom_right.uv.x != it->second.glyph->U1 ||
          bottom_right.uv.y != it->second.glyph->V1) {
        i += 6;
        continue;
      }
      const ImFontGlyph& glyph = *it->second.glyph;
      const float glyph_width = glyph.X1 - glyph.X0;
      const float glyph_height = glyph.Y1 - glyph.Y0;
      float scale = 1.0f;
      if (glyph_width > 0.0f) {
        scale = (bottom_right.pos.x - top_left.pos.x) / glyph_width;
      } else if (glyph_height > 0.0f) {
        scale = (bottom_right.pos.y - top_left.pos.y) / glyph_height;
      }
      // Removing the glyph's own offset gives the pen position, which is comparable between
      // letters of different shapes, unlike the quad's corner.
      const float pen_x = top_left.pos.x - glyph.X0 * scale;
      const float pen_y = top_left.pos.y - glyph.Y0 * scale;
      if (have_previous) {
        const bool same_line =
            std::fabs(pen_y - previous_y) < 0.5f && std::fabs(scale - previous_scale) < 0.01f;
        const float gap = pen_x - previous_end_x;
        // A new height, a new scale or a step back to the left starts a new line.
        if (!same_line || gap < -0.5f) {
          Append(decoded, "\n", kNoBox);
        } else if (const ImFontGlyph* space = it->second.font->FindGlyphNoFallback(' ')) {
          const float space_advance = space->AdvanceX * scale;
          if (space_advance > 0.0f && gap > 0.5f * space_advance) {
            // With a space advance of 7, a gap of 14 gives two spaces and a gap of 4 gives one. A
            // gap of 16 or more spaces, as between distant columns, collapses to one.
            const int spaces = static_cast<int>(std::lround(gap / space_advance));
            Append(decoded,
                   std::string(static_cast<std::size_t>(spaces > 0 && spaces < 16 ? spaces : 1),
                               ' '),
                   kNoBox);
          }
        }
      }
      Append(decoded, Utf8Of(glyph.Codepoint),
             GlyphBox{top_left.pos.x, top_left.pos.y, bottom_right.pos.x, bottom_right.pos.y});
      have_previous = true;
      previous_end_x = pen_x + glyph.AdvanceX * scale;
      previous_y = pen_y;
      previous_scale = scale;
      i += 6;
    }
  }
  return decoded;
}

}  // namespace

ImGuiTextCapture::ImGuiTextCapture(ui::ImGuiDrawer& drawer) {
  drawer.GetIO();  // makes the drawer's context current
  context_ = ImGui::GetCurrentContext();
  ImGuiContextHook hook;
  hook.Type = ImGuiContextHookType_RenderPost;
  hook.Callback = &ImGuiTextCapture::OnRenderPost;
  hook.UserData = this;
  hook_ = ImGui::AddContextHook(context_, &hook);
}

ImGuiTextCapture::~ImGuiTextCapture() {
  // Another context may have become current since construction.
  ImGui::SetCurrentContext(context_);
  ImGui::RemoveContextHook(context_, hook_);
}

int ImGuiTextCapture::Count(std::string_view text) const {
  int count = 0;
  // Matches do not overlap, so "aa" is counted once in "aaa". The empty check also keeps the loop
  // from running forever, since an empty text is found at every position.
  for (std::size_t at = last_frame_.find(text); !text.empty() && at != std::string::npos;
       at = last_frame_.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

std::optional<TextPoint> ImGuiTextCapture::CenterOf(std::string_view text, int occurrence) const {
  if (text.empty()) return std::nullopt;
  std::size_t at = last_frame_.find(text);
  // Occurrences are numbered from 0 and skipped without overlap, as in Count.
  for (int i = 0; i < occurrence && at != std::string::npos; ++i) {
    at = last_frame_.find(text, at + text.size());
  }
  if (at == std::string::npos) return std::nullopt;
  GlyphBox bounds = kNoBox;
  for (std::size_t i = at; i < at + text.size(); ++i) {
    const GlyphBox& box = boxes_[i];
    if (box.x0 > box.x1) continue;
    if (bounds.x0 > bounds.x1) {
      bounds = box;
      continue;
    }
    bounds = {std::min(bounds.x0, box.x0), std::min(bounds.y0, box.y0),
              std::max(bounds.x1, box.x1), std::max(bounds.y1, box.y1)};
  }
  // A match made only of inferred spaces or newlines has no place on screen.
  if (bounds.x0 > bounds.x1) return std::nullopt;
  return TextPoint{(bounds.x0 + bounds.x1) * 0.5f, (bounds.y0 + bounds.y1) * 0.5f};
}

void ImGuiTextCapture::OnRenderPost(ImGuiContext* context, ImGuiContextHook* hook) {
  auto* capture = static_cast<ImGuiTextCapture*>(hook->UserData);
  const ImDrawData* data = ImGui::GetDrawData();
  DecodedText decoded = data ? DecodeDrawData(*data, *context->IO.Fonts) : DecodedText();
  capture->last_frame_ = std::move(decoded.text);
  capture->boxes_ = std::move(decoded.boxes);
  ++capture->frames_;
}

bool ClickLabel(FakeWindow& window, const ImGuiTextCapture& capture, std::string_view label,
                const std::function<void()>& run_frame, int occurrence) {
  std::optional<TextPoint> center = capture.CenterOf(label, occurrence);
  if (!center) return false;
  // A window that fits its content moves a frame after the content changed:
  // aim again until the label stays where the pointer is.
  int x = 0, y = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    x = static_cast<int>(center->x);
    y = static_cast<int>(center->y);
    // The move comes before the press, so the frame in between can register the hover.
    ui::MouseEvent move(&window, ui::MouseEvent::Button::kNone, x, y, 0, 0);
    window.SendMouseMove(move);
    run_frame();
    const std::optional<TextPoint> now = capture.CenterOf(label, occurrence);
    if (!now) return false;
    const bool settled =
        std::fabs(now->x - center->x) < 0.5f && std::fabs(now->y - center->y) < 0.5f;
    center = now;
    // If the label is still moving after eight frames, the click goes ahead at the last pointer
    // position.
    if (settled) break;
  }
  ui::MouseEvent down(&window, ui::MouseEvent::Button::kLeft, x, y, 0, 0);
  window.SendMouseDown(down);
  // Press and release each get their own frame, so ImGui sees the button held before it is let go.
  // A true result means the events were sent, not that a widget reacted.
  run_frame();
  ui::MouseEvent up(&window, ui::MouseEvent::Button::kLeft, x, y, 0, 0);
  window.SendMouseUp(up);
  run_frame();
  return true;
}

}  // namespace qel::test
