// The ImGui drawer's fonts: the compact base font with Japanese glyphs
// merged in, the embedded Inter faces for styled dialogs and the host's
// fonts as their fall-back.

#include <ft2build.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include FT_FREETYPE_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <system_error>
#include <vector>

#include "qel/core/filesystem.h"
#include "qel/core/logging.h"
#include "qel/ui/embedded_fonts.h"
#include "qel/ui/imgui_drawer.h"
#include "ui/imgui_system_fonts.h"

namespace qel::ui {

namespace {

constexpr float kBaseFontSize = 10.0f;
constexpr float kJapaneseFontSize = 12.0f;
constexpr float kUIFontSize = 18.0f;

// Basic Latin and Latin-1 Supplement.
constexpr ImWchar kBaseFontGlyphRanges[] = {0x0020, 0x00FF, 0};

constexpr const char* kRegularFontNames[] = {
    "HelveticaNowText-Regular.ttf",
    "HelveticaNowDisplay-Regular.ttf",
    "HelveticaNow-Regular.ttf",
    "Helvetica.ttf",
    "HelveticaNeue.ttf",
    "arial.ttf",
    "segoeui.ttf",
};
constexpr const char* kBoldFontNames[] = {
    "HelveticaNowText-Bold.ttf",
    "HelveticaNowDisplay-Bold.ttf",
    "HelveticaNow-Bold.ttf",
    "Helvetica-Bold.ttf",
    "HelveticaNeue-Bold.ttf",
    "arialbd.ttf",
    "seguisb.ttf",
    "segoeuib.ttf",
};

// Whether a font file is there. A path that cannot even be examined (no
// permission, a broken mount) counts as missing too: an optional font must
// not stop the program from starting.
bool FontFileExists(const std::filesystem::path& path) {
  std::error_code error;
  const bool exists = std::filesystem::is_regular_file(path, error);
  if (error && error != std::errc::no_such_file_or_directory &&
      error != std::errc::not_a_directory && error != std::errc::filename_too_long) {
    QEL_LOG_WARN(log::core(), "Font file {} cannot be examined: {}", path_to_utf8(path),
                 error.message());
  }
  return exists && !error;
}

// The file's bytes in ImGui's allocator, which the atlas takes over; null
// when it cannot be read or is not a font face FreeType can open (the atlas
// would otherwise fail to build as a whole).
void* LoadFontFile(const std::filesystem::path& path, int font_number, int& size_out) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return nullptr;
  const std::streamoff size = file.tellg();
  if (size <= 0 || size > 256 * 1024 * 1024) return nullptr;
  std::vector<char> bytes(static_cast<std::size_t>(size));
  file.seekg(0);
  if (!file.read(bytes.data(), size)) return nullptr;

  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library)) return nullptr;
  FT_Face face = nullptr;
  const bool loadable = FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(bytes.data()),
                                           static_cast<FT_Long>(size), font_number, &face) == 0;
  if (face) FT_Done_Face(face);
  FT_Done_FreeType(library);
  if (!loadable) return nullptr;

  void* data = ImGui::MemAlloc(bytes.size());
  std::memcpy(data, bytes.data(), bytes.size());
  size_out = static_cast<int>(size);
  return data;
}

ImFont* AddFontFile(ImFontAtlas& atlas, const std::filesystem::path& path, float size,
                    const ImFontConfig& config, const ImWchar* glyph_ranges) {
  int data_size = 0;
  void* data = LoadFontFile(path, config.FontNo, data_size);
  if (!data) return nullptr;
  return atlas.AddFontFromMemoryTTF(data, data_size, size, &config, glyph_ranges);
}

// The first candidate (user folder, then system folder, name by name) that
// exists and loads.
ImFont* FindSystemFont(ImFontAtlas& atlas, std::span<const char* const> names) {
  const std::filesystem::path user_folder = internal::GetUserFontFolder();
  const std::filesystem::path system_folder = internal::GetSystemFontFolder();
  const ImFontConfig config;
  for (const char* name : names) {
    for (const std::filesystem::path* folder : {&user_folder, &system_folder}) {
      if (folder->empty()) continue;
      const std::filesystem::path path = *folder / name;
      if (!FontFileExists(path)) continue;
      if (ImFont* font = AddFontFile(atlas, path, kUIFontSize, config, nullptr)) return font;
    }
  }
  return nullptr;
}

}  // namespace

void ImGuiDrawer::SetupFonts() {
  ImGuiIO& io = GetIO();
  ImFontAtlas& atlas = *io.Fonts;
  atlas.Clear();
  atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();

  // The first font is ImGui's default: text no dialog styles uses it. It is
  // ImGui's own compact programming font (its built-in compressed base85
  // data) at 10 px.
  ImFontConfig base_config;
  base_config.SizePixels = kBaseFontSize;
  base_config.OversampleH = base_config.OversampleV = 1;
  base_config.PixelSnapH = true;
  base_config.GlyphRanges = kBaseFontGlyphRanges;
  atlas.AddFontDefault(&base_config);

  const std::filesystem::path japanese_font = internal::GetJapaneseFontPath();
  ImFont* japanese = nullptr;
  if (FontFileExists(japanese_font)) {
    ImFontConfig japanese_config;
    japanese_config.MergeMode = true;
    japanese_config.PixelSnapH = true;
    japanese_config.OversampleH = japanese_config.OversampleV = 1;
    japanese_config.FontNo = 0;
    japanese = AddFontFile(atlas, japanese_font, kJapaneseFontSize, japanese_config,
                           atlas.GetGlyphRangesJapanese());
  }
  if (!japanese) {
    QEL_LOG_WARN(log::core(), "Unable to load Japanese font; JP characters will be boxes");
  }

  if (font_atlas_callback_) font_atlas_callback_(atlas);

  ImFontConfig ui_config;
  ui_config.OversampleH = ui_config.OversampleV = 1;
  ui_config.PixelSnapH = false;
  ui_config.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_NoHinting;
  ui_config.RasterizerMultiply = 1.0f;
  ui_font_ = atlas.AddFontFromMemoryCompressedBase85TTF(GetInterRegularCompressedBase85(),
                                                        kUIFontSize, &ui_config);
  ui_semibold_font_ = atlas.AddFontFromMemoryCompressedBase85TTF(GetInterSemiBoldCompressedBase85(),
                                                                 kUIFontSize, &ui_config);
  ui_bold_font_ = atlas.AddFontFromMemoryCompressedBase85TTF(GetInterBoldCompressedBase85(),
                                                             kUIFontSize, &ui_config);
  ImFontConfig secondary_config = ui_config;
  secondary_config.RasterizerMultiply = 1.0f;
  ui_secondary_font_ = atlas.AddFontFromMemoryCompressedBase85TTF(GetInterRegularCompressedBase85(),
                                                                  kUIFontSize, &secondary_config);
  ui_secondary_semibold_font_ = atlas.AddFontFromMemoryCompressedBase85TTF(
      GetInterSemiBoldCompressedBase85(), kUIFontSize, &secondary_config);

  if (!ui_font_) ui_font_ = FindSystemFont(atlas, kRegularFontNames);
  if (!ui_semibold_font_) ui_semibold_font_ = FindSystemFont(atlas, kBoldFontNames);
  if (!ui_font_) {
    QEL_LOG_WARN(log::core(), "No system UI font found; styled overlays use the default font");
  }

  if (!ui_semibold_font_) ui_semibold_font_ = ui_font_;
  if (!ui_bold_font_) ui_bold_font_ = ui_semibold_font_;
  if (!ui_secondary_font_) ui_secondary_font_ = ui_font_;
  if (!ui_secondary_semibold_font_) ui_secondary_semibold_font_ = ui_semibold_font_;

  QEL_LOG_INFO(log::core(), "imgui fonts: drawer={} atlas={} count={} ui={} uisb={}",
               static_cast<const void*>(this), static_cast<const void*>(&atlas), atlas.Fonts.Size,
               static_cast<const void*>(ui_font_), static_cast<const void*>(ui_semibold_font_));
}

}  // namespace qel::ui
