// The embedded UI fonts: ImGui's loader for compressed base85 fonts decodes
// them to the installed font files byte for byte, FreeType reads the result
// as Inter in the named weight, and ImGui builds an atlas from them.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <imgui.h>

#include "qel/ui/embedded_fonts.h"

namespace {

struct FontCase {
  const char* name;
  const char* (*data)();
  const char* installed_path;
  std::uint16_t weight_class;
};

const FontCase kFonts[] = {
    {"Regular", qel::ui::GetInterRegularCompressedBase85, QEL_INTER_REGULAR_FONT, 400},
    {"SemiBold", qel::ui::GetInterSemiBoldCompressedBase85, QEL_INTER_SEMIBOLD_FONT, 600},
    {"Bold", qel::ui::GetInterBoldCompressedBase85, QEL_INTER_BOLD_FONT, 700},
};

// Binary mode keeps the bytes unchanged. A file that can't be opened gives an empty vector, not an
// error, so the first test asserts that it is not empty.
std::vector<std::uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The alphabet skips the backslash: '[' (91) is digit 56 and ']' (93) is digit 57.
std::uint32_t Digit(char c) { return static_cast<std::uint32_t>(c >= '\\' ? c - 36 : c - 35); }

// The compressed stream, decoded from base85 as ImGui does.
std::vector<std::uint8_t> DecodeBase85(const char* text) {
  std::vector<std::uint8_t> bytes;
  std::size_t length = std::strlen(text);
  // Five characters carry four bytes. An incomplete last group would be dropped silently, so the
  // test checks the length before decoding.
  for (std::size_t i = 0; i + 5 <= length; i += 5) {
    std::uint32_t word = 0;
    // The first character of a group is its least significant digit, hence the walk from the last
    // one down.
    for (int d = 4; d >= 0; --d) word = word * 85 + Digit(text[i + d]);
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * b)));
  }
  return bytes;
}

// The caller must make sure that at + 3 is inside the vector.
std::uint32_t Be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
         std::uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
}

// Both sums are reduced after each byte, so they stay below 65521 and fit 16 bits when packed. A
// single byte of 1 gives a = 2 and b = 2, so 0x00020002.
std::uint32_t Adler32(const std::vector<std::uint8_t>& data) {
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t byte : data) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

TEST(EmbeddedFonts, AreBase85TextsWithTheCompressedHeaderAndChecksum) {
  for (const FontCase& font : kFonts) {
    SCOPED_TRACE(font.name);
    const char* text = font.data();
    ASSERT_NE(text, nullptr);
    std::size_t length = std::strlen(text);
    ASSERT_EQ(length % 5, 0u);
    for (std::size_t i = 0; i < length; ++i) {
      ASSERT_TRUE(text[i] >= 35 && text[i] <= 127 && text[i] != '\\') << i;
    }
    std::vector<std::uint8_t> installed = ReadFile(font.installed_path);
    ASSERT_FALSE(installed.empty()) << font.installed_path;
    std::vector<std::uint8_t> stream = DecodeBase85(text);
    // With 22 bytes the header reads stay inside, and so does the search for the end, whose lowest
    // start is 22 - 3 - 6 = 13.
    ASSERT_GE(stream.size(), 22u);
    EXPECT_EQ(Be32(stream, 0), 0x57BC0000u);
    EXPECT_EQ(Be32(stream, 4), 0u);
    EXPECT_EQ(Be32(stream, 8), installed.size());
    // The end marker and the Adler-32 of the decoded font close the stream;
    // what follows is padding to whole base85 groups.
    bool found_end = false;
    for (std::size_t pad = 0; pad < 4 && !found_end; ++pad) {
      // Six bytes close the stream: two of end marker and four of checksum. Up to three padding
      // bytes may follow, since a group holds four.
      std::size_t end = stream.size() - pad - 6;
      if (stream[end] == 0x05 && stream[end + 1] == 0xFA &&
          Be32(stream, end + 2) == Adler32(installed)) {
        found_end = true;
      }
    }
    EXPECT_TRUE(found_end);
    // Compressed: smaller than the font would be as plain base85.
    EXPECT_LT(length, installed.size() * 5 / 4);
  }
}

TEST(EmbeddedFonts, DecodeToTheInstalledInterFonts) {
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  for (const FontCase& font : kFonts) {
    SCOPED_TRACE(font.name);
    // ImGui's own decoder: the atlas keeps the decompressed font.
    ImFontAtlas atlas;
    ImFont* im_font = atlas.AddFontFromMemoryCompressedBase85TTF(font.data(), 18.0f);
    ASSERT_NE(im_font, nullptr);
    ASSERT_EQ(atlas.ConfigData.Size, 1);
    const ImFontConfig& config = atlas.ConfigData[0];
    // FreeType reads a memory face from the caller's buffer without copying it, so this vector
    // must outlive the face.
    std::vector<std::uint8_t> decoded(static_cast<const std::uint8_t*>(config.FontData),
                                      static_cast<const std::uint8_t*>(config.FontData) +
                                          config.FontDataSize);
    EXPECT_EQ(decoded, ReadFile(font.installed_path));

    FT_Face face = nullptr;
    ASSERT_EQ(FT_New_Memory_Face(library, decoded.data(), static_cast<FT_Long>(decoded.size()),
                                 0, &face),
              0);
    EXPECT_STREQ(face->family_name, "Inter");
    auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    ASSERT_NE(os2, nullptr);
    EXPECT_EQ(os2->usWeightClass, font.weight_class);
    // An outline font needs a size before FT_LOAD_RENDER can rasterise a glyph.
    ASSERT_EQ(FT_Set_Pixel_Sizes(face, 0, 18), 0);
    for (char c : std::string("Ag0?")) {
      SCOPED_TRACE(c);
      // Index 0 is the missing-glyph shape, which could still render to a non-empty bitmap and
      // pass the checks below.
      ASSERT_NE(FT_Get_Char_Index(face, static_cast<FT_ULong>(c)), 0u);
      ASSERT_EQ(FT_Load_Char(face, static_cast<FT_ULong>(c), FT_LOAD_RENDER), 0);
      EXPECT_GT(face->glyph->bitmap.width, 0u);
      EXPECT_GT(face->glyph->bitmap.rows, 0u);
    }
    // The face goes before the buffer it reads, which ends with this iteration.
    FT_Done_Face(face);

    // And ImGui rasterises it.
    ASSERT_TRUE(atlas.Build());
    // The plain lookup would return the fallback glyph for a missing 'A' and hide the gap.
    EXPECT_NE(im_font->FindGlyphNoFallback(static_cast<ImWchar>('A')), nullptr);
    // Printable ASCII alone has 95 characters, so 90 glyphs or fewer means that part of it is
    // missing.
    EXPECT_GT(im_font->Glyphs.Size, 90);
  }
  FT_Done_FreeType(library);
}

}  // namespace
