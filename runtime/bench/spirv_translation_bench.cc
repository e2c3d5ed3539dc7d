// SPIR-V translation: the workload's vertex and pixel shaders (about 200
// guest instructions: vertex and texture fetches, a loop, a predicated
// block, exports) analysed and translated into SPIR-V modules with every
// host feature on, against the analysis of the same two microcodes alone,
// which every translation needs first. Both modules are checked once to be
// valid translations.

#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "graphics/spirv/shader.h"
#include "graphics/spirv/shader_translator.h"
#include "qel/core/string_buffer.h"
#include "qel/graphics/shader.h"
#include "qel_bench/figure.h"
#include "qel_test/spirv_check.h"
#include "qel_test/translation_workload.h"

namespace qel::bench {
namespace {

namespace graphics = qel::graphics;
namespace xenos = graphics::xenos;
using graphics::SpirvShaderTranslator;

// One shader to translate: its guest words and the packed value of the Modification to translate
// it under, which is the key GetOrCreateTranslation looks up.
struct Workload {
  xenos::ShaderType type;
  std::vector<std::uint32_t> words;
  std::uint64_t modification;
};

// Built on the first call and then shared, so neither timed loop pays for assembling microcode.
// The two interpolator masks are the same 0xF (bits 0 to 3); change them together, so that the
// vertex and pixel shader stay a matching pair.
const std::vector<Workload>& Workloads() {
  static const std::vector<Workload> workloads = [] {
    SpirvShaderTranslator::Modification vertex;
    vertex.vertex.interpolator_mask = 0xF;
    vertex.vertex.dynamic_register_count = 16;
    SpirvShaderTranslator::Modification pixel;
    pixel.pixel.interpolator_mask = 0xF;
    pixel.pixel.dynamic_register_count = 16;
    return std::vector<Workload>{
        {xenos::ShaderType::kVertex, test::TranslationWorkloadVertexShader().Build(),
         vertex.value},
        {xenos::ShaderType::kPixel, test::TranslationWorkloadPixelShader().Build(),
         pixel.value}};
  }();
  return workloads;
}

// Makes a new shader on each call. A shader kept between iterations would already own its
// translation, and GetOrCreateTranslation would hand back the finished one. The caller's buffer is
// reset first, so that the text of earlier analyses does not pile up in it.
std::unique_ptr<graphics::SpirvShader> Analyzed(const Workload& workload,
                                                string::StringBuffer& buffer) {
  auto shader = std::make_unique<graphics::SpirvShader>(
      workload.type, 1, workload.words.data(), workload.words.size(), std::endian::little);
  buffer.Reset();
  shader->AnalyzeUcode(buffer);
  return shader;
}

void Ours(benchmark::State& state) {
  SpirvShaderTranslator translator(SpirvShaderTranslator::Features(true), true, true, false);
  string::StringBuffer buffer;
  std::size_t bytes = 0;
  for (const Workload& workload : Workloads()) {
    auto shader = Analyzed(workload, buffer);
    graphics::Shader::Translation& translation =
        *shader->GetOrCreateTranslation(workload.modification);
    // Translation has to come first: the validator reads the binary that it fills in, and the ||
    // skips validation when translation fails. An empty result from ValidateSpirv means that it
    // found nothing wrong.
    if (!translator.TranslateAnalyzedShader(translation) ||
        !test::ValidateSpirv(translation.translated_binary()).empty()) {
      state.SkipWithError("a workload shader does not translate into a valid module");
      return;
    }
  }
  for (auto _ : state) {
    for (const Workload& workload : Workloads()) {
      // The analysis is timed here as well as in Baseline, so the figure compares analysis plus
      // translation with analysis. If analysis took 1 ms and translation 4 ms, Ours would cost 5
      // times Baseline.
      auto shader = Analyzed(workload, buffer);
      graphics::Shader::Translation& translation =
          *shader->GetOrCreateTranslation(workload.modification);
      // The result is not tested here, since the pass before the loop has already translated the
      // same words with the same modification. The binary belongs to the shader, so it must be
      // read before the shader goes out of scope at the end of this pass.
      translator.TranslateAnalyzedShader(translation);
      bytes += translation.translated_binary().size();
      benchmark::DoNotOptimize(translation.translated_binary().data());
    }
  }
  benchmark::DoNotOptimize(bytes);
}

void Baseline(benchmark::State& state) {
  string::StringBuffer buffer;
  for (auto _ : state) {
    for (const Workload& workload : Workloads()) {
      // Uses the same helper as Ours, so both sides carry the same allocation, buffer reset and
      // destruction of a shader.
      auto shader = Analyzed(workload, buffer);
      benchmark::DoNotOptimize(shader->ucode_data());
    }
  }
}

[[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
    {"spirv translation", "spirv_translation", Measure::kTime, AtMost(20.0)}, Ours, Baseline);

}  // namespace
}  // namespace qel::bench
