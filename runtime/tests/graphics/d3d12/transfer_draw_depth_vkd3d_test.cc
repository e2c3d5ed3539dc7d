// Depth owner changes drawn on vkd3d with arbitrary 24-bit depth codes:
// guest words through kD24S8 and kD24FS8 depth (and from depth to depth,
// within a format or into the other, the 24 bits kept and read in the new
// format) back into colour. A kD24FS8 depth is a float the host samples exactly; a kD24S8
// depth comes back as this host samples unorm24 depth (see
// Unorm24SampledAsSingleProduct).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "transfer_draw_harness.h"
#include "qel_test/edram_model.h"

namespace qel::test {
namespace {

using namespace transfer_draw;

class D3D12TransferDepthVkd3dTest : public D3D12Test {};

TEST_F(D3D12TransferDepthVkd3dTest, DepthOwnerChangesKeepArbitraryCodes) {
  auto backend = std::make_unique<D3D12BackendFixture>(std::move(provider_));
  ASSERT_TRUE(backend->ok());
  D3D12RenderTargetCache& cache = *backend->processor().render_target_cache();
  constexpr std::uint32_t kColumns = 80, kRows = 16;
  constexpr std::uint32_t kFloat32 = 14, kD24S8 = 0, kD24FS8 = 1;

  struct Row {
    const char* name;
    // The depth formats the words pass through, in order; 2 for none.
    std::uint32_t first;
    std::uint32_t second;
  };
  const Row rows[] = {
      {"kD24FS8", kD24FS8, 2},
      {"kD24S8", kD24S8, 2},
      {"kD24S8 into kD24FS8", kD24S8, kD24FS8},
      {"kD24FS8 into kD24S8", kD24FS8, kD24S8},
      {"kD24S8 into kD24S8", kD24S8, kD24S8},
      {"kD24FS8 into kD24FS8", kD24FS8, kD24FS8},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TransferHarness harness(*backend, cache);
    ASSERT_TRUE(harness.ok());
    const int words = harness.Make(kFloat32, false, 0);
    const int first = harness.Make(row.first, true, 0);
    const int second = row.second < 2 ? harness.Make(row.second, true, 0) : first;
    const int back = harness.Make(kFloat32, false, 0);
    ASSERT_TRUE(words >= 0 && first >= 0 && second >= 0 && back >= 0);
    const std::uint32_t last_format = row.second < 2 ? row.second : row.first;

    // Arbitrary codes with 0, the largest and the powers of two among them;
    // the stencil stays as cleared (0), as no stencil-bit draws are made.
    std::vector<std::uint32_t> codes(kColumns * kRows);
    harness.Fill(words, kRows, 4, [&](std::uint32_t x, std::uint32_t y, void* texel) {
      const std::uint32_t address = EdramResolveWordAddress(x, y, 0, 1, false, false, 1, 1);
      std::uint32_t code = SourceWord(address) >> 8;
      if ((address & 15) == 0) code = 0xFFFFFF;
      if ((address & 15) == 1) code = 0;
      if ((address & 15) == 2) code = 1u << ((address >> 4) % 24);
      codes[y * kColumns + x] = code;
      const std::uint32_t word = code << 8 | (address & 0xFF);
      std::memcpy(texel, &word, 4);
    });
    for (int target : {first, second}) {
      harness.Record(target, D3D12_RESOURCE_STATE_DEPTH_WRITE,
                     [&](ID3D12GraphicsCommandList* list) {
                       list->ClearDepthStencilView(harness.rt(target).descriptor_draw().GetHandle(),
                                                   D3D12_CLEAR_FLAG_DEPTH | D3D12_CLEAR_FLAG_STENCIL,
                                                   0.0f, 0, 0, nullptr);
                     });
    }

    TransferShaderKey key;
    key.mode = std::uint32_t(TransferMode::kColorToDepth);
    key.source_format = kFloat32;
    key.dest_format = row.first;
    harness.Draw(key, words, first, kColumns, kRows);
    if (row.second < 2) {
      key.mode = std::uint32_t(TransferMode::kDepthToDepth);
      key.source_format = row.first;
      key.dest_format = row.second;
      harness.Draw(key, first, second, kColumns, kRows);
    }
    key.mode = std::uint32_t(TransferMode::kDepthToColor);
    key.source_format = last_format;
    key.dest_format = kFloat32;
    harness.Draw(key, second, back, kColumns, kRows);

    // The depth-to-colour draw exchanges the halves back; the low byte is
    // the cleared stencil.
    const std::vector<std::uint32_t> got = harness.Read(back, kColumns, kRows, 4);
    std::uint32_t off_exact = 0, off_sampled = 0, differing = 0;
    std::string report;
    for (std::uint32_t i = 0; i < got.size(); ++i) {
      const std::uint32_t exact = codes[i] << 8;
      // Every kD24S8 read goes through the host's unorm24 sampling, a
      // depth-to-depth draw within kD24S8 too: it writes the depth as it
      // was sampled, which is stored as the code that sampling gives back.
      std::uint32_t code = codes[i];
      for (std::uint32_t format : {row.first, row.second}) {
        if (format == kD24S8) code = Unorm24SampledAsSingleProduct(code);
      }
      const std::uint32_t sampled = code << 8;
      differing += exact != sampled;
      off_exact += got[i] != exact;
      off_sampled += got[i] != sampled;
      if (got[i] != exact && got[i] != sampled && report.size() < 600) {
        report += fmt::format("texel {},{}: {:08X}, expected {:08X}\n", i % kColumns,
                              i / kColumns, got[i], exact);
      }
    }
    // Either the host samples unorm24 depth to the nearest float, or every
    // code comes back as the single-precision product gives it.
    EXPECT_TRUE(off_exact == 0 || off_sampled == 0)
        << off_exact << " off the guest words, " << off_sampled << " off the sampled ones\n"
        << report;
    const bool reads_unorm24 = row.first == kD24S8 || row.second == kD24S8;
    if (reads_unorm24) {
      // The rows must tell the two apart, or the check above shows nothing.
      EXPECT_GT(differing, 0u);
    } else {
      EXPECT_EQ(off_exact, 0u) << report;
    }
  }
}

}  // namespace
}  // namespace qel::test
