// Guest vertex shaders as the game's command stream hands them to the GPU:
// fuzzed microcode words and constants run through the shader interpreter,
// as the draw extent estimator runs them on every vertex. Every run must end
// (at an end instruction, at the end of the words or after the step budget)
// and read nothing outside the words: the microcode lies in a buffer of
// exactly its size, so a read past it is an AddressSanitizer report.
//
// Input: shader_interpreter_input.h. Vertex data comes from a real guest
// address space, whose physical memory holds a ramp of floats at
// kShaderVertexDataAddress (written once); fetch constants may point
// anywhere in the 512 MiB.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "graphics/shader_interpreter.h"
#include "qel/graphics/register_file.h"
#include "qel/memory/xmemory.h"
#include "shader_interpreter_input.h"

namespace {

namespace graphics = qel::graphics;
using qel::fuzz::Require;

qel::memory::Memory* guest = nullptr;

// Counts what the shader exports and checks the values it is handed.
struct CountingSink : graphics::ShaderInterpreter::ExportSink {
  std::uint64_t exports = 0;
  std::uint64_t allocs = 0;
  void AllocExport(graphics::ucode::AllocType, std::uint32_t) override { ++allocs; }
  void Export(graphics::ucode::ExportRegister export_register, const float* value,
              std::uint32_t value_mask) override {
    Require(std::uint32_t(export_register) < 64, "an export register beyond 63");
    Require(value_mask <= 0xF, "an export mask beyond four components");
    float copy[4];
    std::memcpy(copy, value, sizeof(copy));
    ++exports;
  }
};

std::uint32_t Word(const std::uint8_t* data) {
  std::uint32_t value;
  std::memcpy(&value, data, 4);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  static std::unique_ptr<qel::memory::Memory> memory = std::make_unique<qel::memory::Memory>();
  Require(memory->Initialize(), "the guest address space cannot be built");
  guest = memory.get();
  // Vertex data the seeds' fetch constants point at: a ramp of floats.
  for (std::uint32_t i = 0; i < 1024; ++i) {
    const float value = float(i) * 0.25f;
    std::memcpy(guest->TranslatePhysical(qel::fuzz::kShaderVertexDataAddress + 4 * i), &value, 4);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel::fuzz;
  if (size < 1 + 4 * kShaderConstantWords) {
    return 0;
  }
  const bool pixel = (data[0] & kShaderPixel) != 0;
  const std::uint8_t* words = data + 1;
  static graphics::RegisterFile regs;
  std::memset(regs.values().data(), 0, regs.values().size_bytes());
  std::size_t at = 0;
  auto take = [&](std::uint32_t first_register, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i, ++at) {
      regs[first_register + std::uint32_t(i)] = Word(words + 4 * at);
    }
  };
  take(graphics::SHADER_CONSTANT_BOOL_000_031, kShaderBoolWords);
  take(graphics::SHADER_CONSTANT_LOOP_00, kShaderLoopWords);
  take(graphics::SQ_VS_CONST, 1);
  take(graphics::SQ_PS_CONST, 1);
  take(graphics::SHADER_CONSTANT_FETCH_00_0, kShaderFetchWords);
  take(graphics::SHADER_CONSTANT_000_X, kShaderFloatWords);

  graphics::ShaderInterpreter interpreter(regs, *guest, nullptr);
  for (std::uint32_t r = 0; r < 4; ++r) {
    for (std::uint32_t c = 0; c < 4; ++c, ++at) {
      const std::uint32_t bits = Word(words + 4 * at);
      std::memcpy(&interpreter.temp_register(r)[c], &bits, 4);
    }
  }

  const std::size_t tail = size - 1 - 4 * kShaderConstantWords;
  const std::size_t ucode_words = std::min(tail / 4, kShaderMaxUcodeWords);
  // Exactly the words: a read past them is caught.
  std::unique_ptr<std::uint32_t[]> ucode(new std::uint32_t[ucode_words ? ucode_words : 1]);
  std::memcpy(ucode.get(), data + 1 + 4 * kShaderConstantWords, ucode_words * 4);
  CountingSink sink;
  interpreter.SetShader(
      pixel ? graphics::xenos::ShaderType::kPixel : graphics::xenos::ShaderType::kVertex,
      ucode_words ? ucode.get() : nullptr, ucode_words);
  interpreter.SetExportSink(&sink);
  interpreter.Execute();
  return 0;
}
