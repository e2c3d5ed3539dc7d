#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "qel/graphics/xenos.h"

namespace {

namespace xenos = qel::graphics::xenos;

std::uint32_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }

TEST(PwlGamma, ClampsAndHitsTheCurveEnds) {
  struct Case {
    float input;
    float expected;
  } cases[] = {
      {0.0f, 0.0f},
      {-0.5f, 0.0f},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
      {1.0f, 1.0f},
      {1.5f, 1.0f},
      {std::numeric_limits<float>::infinity(), 1.0f},
      {64.0f / 255.0f, 64.0f / 1023.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("gamma {}", c.input));
    EXPECT_EQ(Bits(xenos::PWLGammaToLinear(c.input)), Bits(c.expected));
  }
}

TEST(PwlGamma, LinearToGammaTruncatesToACode) {
  struct Case {
    float input;
    float expected;
  } cases[] = {
      {0.0f, 0.0f},
      {std::numeric_limits<float>::quiet_NaN(), 0.0f},
      {-1.0f, 0.0f},
      {1.0f, 1.0f},
      {2.0f, 1.0f},
      {0.01f, 10.0f / 255.0f},  // truncate(10.23) / 255
      {63.0f / 1023.0f, 63.0f / 255.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("linear {}", c.input));
    EXPECT_FLOAT_EQ(xenos::LinearToPWLGamma(c.input), c.expected);
  }
  EXPECT_EQ(xenos::LinearToPWLGamma(1.0f), 1.0f);
  EXPECT_EQ(Bits(xenos::LinearToPWLGamma(0.01f)), Bits(10.0f / 255.0f));
}

// The curve on 8-bit codes: four segments, each twice as steep on the 10-bit
// linear scale, the upper two with the carry of their scaled value.
int ExpectedLinearCode(int code) {
  if (code < 64) {
    return code;
  }
  if (code < 96) {
    return 2 * code - 64;
  }
  if (code < 192) {
    int v = 4 * code - 256;
    return v + v / 256;
  }
  int v = 8 * code - 1024;
  return v + v / 128;
}

TEST(PwlGamma, EveryCodeMapsOntoTheCurve) {
  float previous = -1.0f;
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(fmt::format("code {}", code));
    float linear = xenos::PWLGammaToLinear(code / 255.0f);
    EXPECT_NEAR(linear * 1023.0f, ExpectedLinearCode(code), 1e-3);
    EXPECT_GT(linear, previous);
    previous = linear;
    // Back again: the single-precision truncation may land one code low when
    // the linear value sits a rounding step under its exact 10-bit value,
    // never higher.
    float gamma = xenos::LinearToPWLGamma(linear) * 255.0f;
    float back = std::round(gamma);
    EXPECT_NEAR(gamma, back, 1e-3);
    EXPECT_TRUE(back == code || back == code - 1) << back;
  }
  EXPECT_EQ(ExpectedLinearCode(255), 1023);
}

TEST(PwlGamma, LinearValuesBetweenCodesFallIntoTheirSegment) {
  for (int l = 0; l < 1023; ++l) {
    SCOPED_TRACE(fmt::format("linear code {}.5", l));
    // Half-way between two linear codes, away from any truncation boundary.
    float linear = (l + 0.5f) / 1023.0f;
    int expected;
    if (l < 64) {
      expected = l;
    } else if (l < 128) {
      expected = (2 * l + 1) / 4 + 32;
    } else if (l < 512) {
      expected = (2 * l + 1) / 8 + 64;
    } else {
      expected = (2 * l + 1) / 16 + 128;
    }
    EXPECT_NEAR(xenos::LinearToPWLGamma(linear) * 255.0f, expected, 1e-3);
  }
}

TEST(Float7e3, DecodesTheFormat) {
  struct Case {
    std::uint32_t input;
    float expected;
  } cases[] = {
      {0x000, 0.0f},
      {0x400, 0.0f},            // bit 10 is not part of the value
      {0x3FF, 31.875f},         // largest value
      {0x380, 16.0f},           // exponent 7, mantissa 0
      {0x180, 1.0f},            // exponent 3 is the bias
      {0x1C0, 1.5f},            // top mantissa bit
      {0x181, 1.0f + 1.0f / 128.0f},  // lowest mantissa bit
      {0x080, 0.25f},           // smallest normal: 2^-2
      {0x001, std::ldexp(1.0f, -9)},  // smallest denormal: 2^-2 * 1/128
      {0x040, 0.125f},          // denormal 2^-2 * 64/128
      {0x07F, 0.25f * 127.0f / 128.0f},  // largest denormal
      {0x003, 3.0f * std::ldexp(1.0f, -9)},
      {0x7FF, 31.875f},         // high bits ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("7e3 {:03X}", c.input));
    EXPECT_EQ(xenos::Float7e3To32(c.input), c.expected);
  }
}

TEST(Float7e3, EveryPatternMatchesItsDefinition) {
  float previous = -1.0f;
  for (std::uint32_t v = 0; v < 0x400; ++v) {
    std::uint32_t e = v >> 7, m = v & 0x7F;
    float expected = e ? std::ldexp(1.0f + m / 128.0f, static_cast<int>(e) - 3)
                       : std::ldexp(m / 128.0f, -2);
    float got = xenos::Float7e3To32(v);
    ASSERT_EQ(got, expected) << fmt::format("{:03X}", v);
    ASSERT_GT(got, previous) << fmt::format("{:03X}", v);
    previous = got;
  }
}

TEST(Float20e4, DecodesTheFormat) {
  struct Case {
    std::uint32_t input;
    float expected;
  } cases[] = {
      {0x000000, 0.0f},
      {0x1000000, 0.0f},                           // bit 24 is not part of the value
      {0xF00000, 1.0f},
      {0x000001, std::ldexp(1.0f, -34)},           // smallest denormal
      {0x100000, std::ldexp(1.0f, -14)},           // smallest normal
      {0x080000, std::ldexp(1.0f, -15)},           // denormal, top mantissa bit
      {0xFFFFFF, 2.0f - std::ldexp(1.0f, -20)},    // largest value
      {0xF80000, 1.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("20e4 {:06X}", c.input));
    EXPECT_EQ(xenos::Float20e4To32(c.input), c.expected);
  }
}

TEST(Float20e4, EncodesWithTruncationOrRounding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One unit in the last place of 20e4 just above 1.0 is 2^-20; a float has
  // three more mantissa bits there, 2^-23 apart.
  auto above_one = [](int float_ulps) {
    return std::bit_cast<float>(0x3F800000u + static_cast<std::uint32_t>(float_ulps));
  };
  struct Case {
    float input;
    bool round;
    std::uint32_t expected;
  } cases[] = {
      {1.0f, false, 0xF00000},
      {1.0f, true, 0xF00000},
      {2.0f, true, 0xFFFFFF},
      {2.0f, false, 0xFFFFFF},
      {1000.0f, true, 0xFFFFFF},
      {std::numeric_limits<float>::infinity(), false, 0xFFFFFF},
      {-0.0f, true, 0},
      {0.0f, false, 0},
      {-1.0f, true, 0},
      {nan, true, 0},
      // Dropped bits 011: rounding keeps the value, as truncation does.
      {above_one(3), false, 0xF00000},
      {above_one(3), true, 0xF00000},
      // Dropped bits 101: above the half, rounds up.
      {above_one(5), false, 0xF00000},
      {above_one(5), true, 0xF00001},
      // Exactly half with an even result below: stays.
      {above_one(4), true, 0xF00000},
      // Exactly half with an odd result below: goes up to even.
      {above_one(8 + 4), true, 0xF00002},
      {above_one(8 + 4), false, 0xF00001},
      // Smallest normal and the denormals under it.
      {std::ldexp(1.0f, -14), false, 0x100000},
      {std::ldexp(1.0f, -15), false, 0x080000},
      {std::ldexp(1.0f, -34), false, 0x000001},
      {std::ldexp(1.0f, -35), false, 0x000000},
      {std::ldexp(1.0f, -35), true, 0x000000},  // half of the smallest: ties to even 0
      {std::ldexp(3.0f, -35), true, 0x000002},  // 1.5 units: ties to even 2
      {std::ldexp(1.0f, -60), true, 0x000000},
      // The largest value survives rounding without overflowing.
      {2.0f - std::ldexp(1.0f, -20), true, 0xFFFFFF},
      {std::bit_cast<float>(0x3FFFFFF7u), true, 0xFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{:08X} round {}", Bits(c.input), c.round));
    EXPECT_EQ(xenos::Float32To20e4(c.input, c.round), c.expected);
  }
}

TEST(Float20e4, EveryNormalPatternRoundTrips) {
  for (std::uint32_t v = 0x100000; v <= 0xFFFFFF; v += 0x1F) {
    float f = xenos::Float20e4To32(v);
    ASSERT_EQ(xenos::Float32To20e4(f, false), v) << fmt::format("{:06X}", v);
    ASSERT_EQ(xenos::Float32To20e4(f, true), v) << fmt::format("{:06X}", v);
  }
  for (std::uint32_t v = 1; v < 0x100000; v += 0x7) {
    float f = xenos::Float20e4To32(v);
    ASSERT_EQ(xenos::Float32To20e4(f, false), v) << fmt::format("{:06X}", v);
  }
}

TEST(RenderTargetFormats, NamesKnownValuesAndOnlyThose) {
  using Color = xenos::ColorRenderTargetFormat;
  struct Case {
    std::uint32_t value;
    const char* name;
  } color_cases[] = {
      {0, "k_8_8_8_8"},
      {1, "k_8_8_8_8_GAMMA"},
      {2, "k_2_10_10_10"},
      {3, "k_2_10_10_10_FLOAT"},
      {4, "k_16_16"},
      {5, "k_16_16_16_16"},
      {6, "k_16_16_FLOAT"},
      {7, "k_16_16_16_16_FLOAT"},
      {8, "kUnknown"},
      {9, "kUnknown"},
      {10, "k_2_10_10_10_AS_10_10_10_10"},
      {11, "kUnknown"},
      {12, "k_2_10_10_10_FLOAT_AS_16_16_16_16"},
      {13, "kUnknown"},
      {14, "k_32_FLOAT"},
      {15, "k_32_32_FLOAT"},
      {16, "kUnknown"},
      {0xFFFFFFFF, "kUnknown"},
  };
  for (const Case& c : color_cases) {
    SCOPED_TRACE(c.value);
    EXPECT_STREQ(xenos::GetColorRenderTargetFormatName(static_cast<Color>(c.value)), c.name);
  }
  using Depth = xenos::DepthRenderTargetFormat;
  EXPECT_STREQ(xenos::GetDepthRenderTargetFormatName(Depth::kD24S8), "kD24S8");
  EXPECT_STREQ(xenos::GetDepthRenderTargetFormatName(Depth::kD24FS8), "kD24FS8");
  EXPECT_STREQ(xenos::GetDepthRenderTargetFormatName(static_cast<Depth>(2)), "kUnknown");
}

}  // namespace
