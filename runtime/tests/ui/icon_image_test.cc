/*
 * Feeds icon images built in memory to DecodeIconResource and checks either the decoded pixels or
 * the refusal. Accepted inputs are bitmaps from 1 to 32 bits per pixel and a PNG stream; PixelAt
 * repacks their RGBA bytes so that they compare directly with the ARGB values written in the
 * cases. Refused inputs are mostly copies of a valid bitmap or PNG that are cut short or altered
 * in one place, and the others are built from an unsuitable spec. A refusal must return no image
 * and leave a reason in the error string.
 */
#include "ui/icon_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qel_test/icon_builder.h"

namespace {

using qel::test::BuildIconBitmap;
using qel::test::BuildIconPng;
using qel::test::IconBitmapSpec;
using qel::ui::DecodeIconResource;
using qel::ui::IconImage;

// 0xAARRGGBB of a decoded pixel.
std::uint32_t PixelAt(const IconImage& image, std::uint32_t x, std::uint32_t y) {
  // Rows are packed without padding, four bytes per pixel: in an image 3 wide, pixel (1, 1) starts
  // at byte (1 * 3 + 1) * 4 = 16. Nothing checks the bounds, so callers assert the size first.
  const std::uint8_t* p = image.rgba.data() + (std::size_t{y} * image.width + x) * 4;
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) |
         p[2];
}

// A 3 by 2 image whose top-left pixel is transparent: the rows come out top
// row first, whatever the stored order.
struct Expected {
  std::uint32_t top_left, top_middle, top_right, bottom_left, bottom_middle, bottom_right;
};

// A width of 3 also exercises row padding, as stored bitmap rows are multiples of four bytes: a
// 24-bit row holds 9 bytes of colour and takes 12.
TEST(IconImage, BitmapsOfEveryDepthDecodeTopRowFirstWithTheirMask) {
  const std::vector<std::uint32_t> palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
  // True marks a transparent pixel. Its colour survives with alpha 0: in the 8-bit case the first
  // pixel has index 1, red, and comes out as 0x00FF0000.
  const std::vector<bool> mask = {true, false, false, false, false, false};
  struct Case {
    const char* name;
    IconBitmapSpec spec;
    Expected expected;
  } cases[] = {
      {"32-bit with alpha",
       {3,
        2,
        32,
        {},
        {0x80112233, 0xFF445566, 0x00778899, 0xFFAABBCC, 0x40DDEEFF, 0xFF010203},
        {},
        true},
       {0x80112233, 0xFF445566, 0x00778899, 0xFFAABBCC, 0x40DDEEFF, 0xFF010203}},
      // All alpha zero: the older form, whose transparency is in the mask.
      {"32-bit without alpha",
       {3,
        2,
        32,
        {},
        {0x00112233, 0x00445566, 0x00778899, 0x00AABBCC, 0x00DDEEFF, 0x00010203},
        mask,
        true},
       {0x00112233, 0xFF445566, 0xFF778899, 0xFFAABBCC, 0xFFDDEEFF, 0xFF010203}},
      {"32-bit without a mask",
       {3,
        2,
        32,
        {},
        {0xFF112233, 0xFF445566, 0xFF778899, 0xFFAABBCC, 0xFFDDEEFF, 0x10010203},
        {},
        false},
       {0xFF112233, 0xFF445566, 0xFF778899, 0xFFAABBCC, 0xFFDDEEFF, 0x10010203}},
      {"24-bit",
       {3, 2, 24, {}, {0x112233, 0x445566, 0x778899, 0xAABBCC, 0xDDEEFF, 0x010203}, mask, true},
       {0x00112233, 0xFF445566, 0xFF778899, 0xFFAABBCC, 0xFFDDEEFF, 0xFF010203}},
      {"8-bit",
       {3, 2, 8, palette, {1, 2, 3, 0, 1, 2}, mask, true},
       {0x00FF0000, 0xFF00FF00, 0xFF0000FF, 0xFF000000, 0xFFFF0000, 0xFF00FF00}},
      {"4-bit",
       {3, 2, 4, palette, {3, 2, 1, 1, 2, 3}, mask, true},
       {0x000000FF, 0xFF00FF00, 0xFFFF0000, 0xFFFF0000, 0xFF00FF00, 0xFF0000FF}},
      {"1-bit",
       {3, 2, 1, {0x000000, 0xFFFFFF}, {1, 0, 1, 0, 1, 0}, mask, true},
       {0x00FFFFFF, 0xFF000000, 0xFFFFFFFF, 0xFF000000, 0xFFFFFFFF, 0xFF000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> data = BuildIconBitmap(c.spec);
    std::string error;
    std::optional<IconImage> image = DecodeIconResource(data.data(), data.size(), error);
    ASSERT_TRUE(image) << error;
    ASSERT_EQ(image->width, 3u);
    ASSERT_EQ(image->height, 2u);
    EXPECT_EQ(PixelAt(*image, 0, 0), c.expected.top_left);
    EXPECT_EQ(PixelAt(*image, 1, 0), c.expected.top_middle);
    EXPECT_EQ(PixelAt(*image, 2, 0), c.expected.top_right);
    EXPECT_EQ(PixelAt(*image, 0, 1), c.expected.bottom_left);
    EXPECT_EQ(PixelAt(*image, 1, 1), c.expected.bottom_middle);
    EXPECT_EQ(PixelAt(*image, 2, 1), c.expected.bottom_right);
  }
}

// The colours must come back unscaled by alpha: 0x80405060 stays as it is, and 0x00708090 keeps
// its colour although it is fully transparent.
TEST(IconImage, PngStreamsDecode) {
  std::vector<std::uint32_t> pixels = {0xFF102030, 0x80405060, 0x00708090, 0xFFA0B0C0};
  std::vector<std::uint8_t> data = BuildIconPng(2, 2, pixels);
  ASSERT_FALSE(data.empty());
  std::string error;
  std::optional<IconImage> image = DecodeIconResource(data.data(), data.size(), error);
  ASSERT_TRUE(image) << error;
  ASSERT_EQ(image->width, 2u);
  ASSERT_EQ(image->height, 2u);
  EXPECT_EQ(PixelAt(*image, 0, 0), 0xFF102030u);
  EXPECT_EQ(PixelAt(*image, 1, 0), 0x80405060u);
  EXPECT_EQ(PixelAt(*image, 0, 1), 0x00708090u);
  EXPECT_EQ(PixelAt(*image, 1, 1), 0xFFA0B0C0u);
}

// Writes a little-endian 32-bit value into a built bitmap's header.
void Patch32(std::vector<std::uint8_t>& data, std::size_t offset, std::uint32_t value) {
  // The low byte goes first, so 5000 (0x1388) is stored as 88 13 00 00. An offset past the end
  // makes at() throw instead of writing outside the data.
  for (std::size_t i = 0; i < 4; ++i)
    data.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(IconImage, MalformedDataIsRefusedWithAReason) {
  // The base for the patched cases: it has to be valid itself, so that the single change made to a
  // copy is what causes the refusal.
  IconBitmapSpec valid{4, 4, 8, {0, 0xFFFFFF}, std::vector<std::uint32_t>(16, 1), {}, true};
  const std::vector<std::uint8_t> good = BuildIconBitmap(valid);
  std::vector<std::uint8_t> png = BuildIconPng(2, 2, {0, 0, 0, 0});

  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  // One byte short of the 40-byte bitmap header.
  cases.push_back(
      {"shorter than a header", std::vector<std::uint8_t>(good.begin(), good.begin() + 39)});
  cases.push_back({"truncated rows", std::vector<std::uint8_t>(good.begin(), good.end() - 20)});
  {
    auto data = good;
    // Offset 4 of the header holds the width.
    Patch32(data, 4, 0);  // width 0
    cases.push_back({"zero width", data});
  }
  {
    auto data = good;
    Patch32(data, 4, 5000);
    cases.push_back({"too wide", data});
  }
  {
    auto data = good;
    // The height field at offset 8 counts colour and mask rows together, so this 4-row image
    // stores 8.
    Patch32(data, 8, 7);  // odd: no room for the mask rows
    cases.push_back({"odd double height", data});
  }
  {
    auto data = good;
    // Same magnitude as the valid 8, so only the sign is at issue.
    Patch32(data, 8, static_cast<std::uint32_t>(-8));
    cases.push_back({"negative height", data});
  }
  {
    auto data = good;
    // Offset 0 holds the header's own size. The largest signed 32-bit value also tries sums that
    // add to it.
    Patch32(data, 0, 0x7FFFFFFF);
    cases.push_back({"header larger than the data", data});
  }
  {
    auto data = good;
    Patch32(data, 16, 1);  // run-length compression
    cases.push_back({"compressed", data});
  }
  {
    auto data = good;
    // Offset 14 is the 16-bit depth field. Writing the low byte is enough, as the high byte of 8
    // is already 0.
    data[14] = 16;
    cases.push_back({"16 bits per pixel", data});
  }
  {
    auto data = good;
    // Offset 32 holds the number of palette colours, at most 256 for 8-bit pixels.
    Patch32(data, 32, 300);  // more colours than 8 bits can index
    cases.push_back({"palette too large", data});
  }
  {
    // Index 5 in a palette of 2.
    IconBitmapSpec spec{2, 2, 8, {0, 0xFFFFFF}, {0, 1, 5, 1}, {}, true};
    cases.push_back({"index outside the palette", BuildIconBitmap(spec)});
  }
  {
    // 24-bit images need their mask.
    IconBitmapSpec spec{2, 2, 24, {}, {0, 0, 0, 0}, {}, false};
    cases.push_back({"24-bit without its mask", BuildIconBitmap(spec)});
  }
  // The signature, chunk length and chunk type take 16 bytes, so 20 bytes end inside the image
  // header, after the width and before the height.
  cases.push_back({"truncated PNG", std::vector<std::uint8_t>(png.begin(), png.begin() + 20)});
  {
    auto data = png;
    // The exclusive or with 0xFF changes the byte whatever its value.
    data[data.size() / 2] ^= 0xFF;
    cases.push_back({"corrupt PNG", data});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // data() of an empty vector may or may not be null, so the empty case passes null explicitly,
    // with size 0.
    EXPECT_FALSE(
        DecodeIconResource(c.data.empty() ? nullptr : c.data.data(), c.data.size(), error));
    // The string is new for each case, so a reason left by an earlier refusal can't satisfy this
    // check.
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
