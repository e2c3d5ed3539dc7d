// DXBC translation: the builder-made vertex and pixel shader pair analysed
// and translated to Direct3D shader containers, as the Direct3D 12 backend
// does for every new guest shader. Against the analysis alone
// (Shader::AnalyzeUcode of the same microcode), which every backend runs
// before translating.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "graphics/dxbc/shader.h"
#include "graphics/dxbc/shader_translator.h"
#include "qel/core/string_buffer.h"
#include "qel/graphics/shader.h"
#include "qel_bench/figure.h"
#include "qel_test/translation_workload.h"

namespace qel::bench {
namespace {

namespace xenos = graphics::xenos;

// The default initialisers run both builders when a Pair is created, so the timed loops only read
// finished words.
struct Pair {
  std::vector<std::uint32_t> vertex = test::TranslationWorkloadVertexShader().Build();
  std::vector<std::uint32_t> pixel = test::TranslationWorkloadPixelShader().Build();
};

// Built on the first call and kept for the life of the process. Ours and Baseline both call it
// before their loops, so building the microcode is not timed.
const Pair& ThePair() {
  static const Pair* pair = new Pair;
  return *pair;
}

// The mask 0xF sets bits 0 to 3. PixelModification sets the same mask, so the two stages agree on
// their interpolators.
std::uint64_t VertexModification() {
  graphics::DxbcShaderTranslator::Modification m;
  m.vertex.interpolator_mask = 0xF;
  return m.value;
}

std::uint64_t PixelModification() {
  graphics::DxbcShaderTranslator::Modification m;
  m.pixel.interpolator_mask = 0xF;
  return m.value;
}

// Analyses and translates one shader; the container's size, 0 when the
// translation is not valid.
std::size_t Translate(graphics::DxbcShaderTranslator& translator, xenos::ShaderType type,
                      const std::vector<std::uint32_t>& words, std::uint64_t modification,
                      string::StringBuffer& disassembly) {
  // A new shader object for each call, so no analysis or translation from an earlier iteration can
  // be reused.
  graphics::DxbcShader shader(type, 0x5A17, words.data(), words.size(), std::endian::little);
  // The caller passes the same buffer for both shaders of every iteration, so it is emptied before
  // each analysis.
  disassembly.Reset();
  shader.AnalyzeUcode(disassembly);
  graphics::Shader::Translation* translation = shader.GetOrCreateTranslation(modification);
  if (!translator.TranslateAnalyzedShader(*translation)) {
    return 0;
  }
  // Only the size leaves the function; the shader is a local and is gone after the return.
  return translation->translated_binary().size();
}

void Ours(benchmark::State& state) {
  const Pair& pair = ThePair();
  // One translator serves the whole run, so its construction stays outside the measured time.
  graphics::DxbcShaderTranslator translator(ui::GraphicsProvider::GpuVendorID::kAMD, false,
                                            false, false, true, 1, 1);
  string::StringBuffer disassembly;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::size_t vertex = Translate(translator, xenos::ShaderType::kVertex, pair.vertex,
                                   VertexModification(), disassembly);
    std::size_t pixel = Translate(translator, xenos::ShaderType::kPixel, pair.pixel,
                                  PixelModification(), disassembly);
    // A size of 0 from either stage means a failed translation. The run ends with an error rather
    // than timing work that was cut short.
    if (!vertex || !pixel) {
      state.SkipWithError("the pair did not translate");
      return;
    }
    bytes = vertex + pixel;
    benchmark::DoNotOptimize(bytes);
  }
  // Each iteration handles two shaders, so 100 iterations count as 200 items, on both sides.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
}

void Baseline(benchmark::State& state) {
  const Pair& pair = ThePair();
  string::StringBuffer disassembly;
  for (auto _ : state) {
    // The loop walks the addresses of the two vectors, so comparing with &pair.vertex is enough to
    // pick the shader type.
    for (const auto* words : {&pair.vertex, &pair.pixel}) {
      graphics::Shader shader(words == &pair.vertex ? xenos::ShaderType::kVertex
                                                    : xenos::ShaderType::kPixel,
                              0x5A17, words->data(), words->size(), std::endian::little);
      disassembly.Reset();
      shader.AnalyzeUcode(disassembly);
      if (!shader.is_ucode_analyzed()) {
        state.SkipWithError("the pair was not analysed");
        return;
      }
      benchmark::DoNotOptimize(&shader);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 2);
}

// The initialiser registers the figure at program start. With a time goal of at most 5.0, a
// baseline of 10 us lets the full translation take up to 50 us.
[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"dxbc translation", "dxbc_translation", Measure::kTime, AtMost(5.0)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
