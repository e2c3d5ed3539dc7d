#include "qel_test/imgui_text_capture.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <map>
#include <utility>

#include "qel/ui/imgui_drawer.h"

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
      if (glyph.Visible)
        glyphs.emplace(std::make_pair(glyph.U0, glyph.V0), GlyphOfFont{font, &glyph});
    }
  }
  return glyphs;
}

void AppendUtf8(std::string& out, unsigned int c) {
  char buffer[5] = {};
  out += ImTextCharToUtf8(buffer, c);
}

std::string DecodeDrawData(const ImDrawData& data, const ImFontAtlas& atlas) {
  const auto glyphs = MapGlyphs(atlas);
  std::string text;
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
        i += 3;
        continue;
      }
      const ImDrawVert& top_left = list.VtxBuffer[a];
      const ImDrawVert& bottom_right = list.VtxBuffer[a + 2];
      auto it = glyphs.find({top_left.uv.x, top_left.uv.y});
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
      const float pen_x = top_left.pos.x - glyph.X0 * scale;
      const float pen_y = top_left.pos.y - glyph.Y0 * scale;
      if (have_previous) {
        const bool same_line =
            std::fabs(pen_y - previous_y) < 0.5f && std::fabs(scale - previous_scale) < 0.01f;
        const float gap = pen_x - previous_end_x;
        if (!same_line || gap < -0.5f) {
          text += '\n';
        } else if (const ImFontGlyph* space = it->second.font->FindGlyphNoFallback(' ')) {
          const float space_advance = space->AdvanceX * scale;
          if (space_advance > 0.0f && gap > 0.5f * space_advance) {
            const int spaces = static_cast<int>(std::lround(gap / space_advance));
            text.append(static_cast<std::size_t>(spaces > 0 && spaces < 16 ? spaces : 1), ' ');
          }
        }
      }
      AppendUtf8(text, glyph.Codepoint);
      have_previous = true;
      previous_end_x = pen_x + glyph.AdvanceX * scale;
      previous_y = pen_y;
      previous_scale = scale;
      i += 6;
    }
  }
  return text;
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
  ImGui::SetCurrentContext(context_);
  ImGui::RemoveContextHook(context_, hook_);
}

int ImGuiTextCapture::Count(std::string_view text) const {
  int count = 0;
  for (std::size_t at = last_frame_.find(text); !text.empty() && at != std::string::npos;
       at = last_frame_.find(text, at + text.size())) {
    ++count;
  }
  return count;
}

void ImGuiTextCapture::OnRenderPost(ImGuiContext* context, ImGuiContextHook* hook) {
  auto* capture = static_cast<ImGuiTextCapture*>(hook->UserData);
  const ImDrawData* data = ImGui::GetDrawData();
  capture->last_frame_ = data ? DecodeDrawData(*data, *context->IO.Fonts) : std::string();
  ++capture->frames_;
}

}  // namespace qel::test
