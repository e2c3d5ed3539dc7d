// Image load: a 16 MiB synthetic executable image whose body is one LZX
// stream of verbatim blocks (literals and matches; the stream is about 40 %
// of the image's size, reported as "stream_to_image") in a SHA-1-chained
// block list, read into memory by the image reader (header, block chain and
// digests, allocation, decoding), against libmspack's decoder alone decoding
// the same stream into a host buffer.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qel_bench/figure.h"
#include "qel_test/host_image_memory.h"
#include "qel_test/lzx_encoder.h"
#include "qel_test/xex_builder.h"
#include "system/xex/lzxd_binding.h"
#include "system/xex/mspack_memory.h"
#include "system/xex/xex_module.h"

namespace qel::bench {
namespace {

namespace lzx = test::lzx;
using test::Bytes;

constexpr std::uint32_t kBase = 0x82000000;
constexpr std::uint32_t kImageSize = 16u << 20;
constexpr std::uint32_t kPageSize = 4096;
constexpr std::uint32_t kWindowSize = 0x8000;  // 32 KiB: window bits 15
constexpr int kWindowBits = 15;
constexpr std::uint32_t kFrameSize = 0x8000;
constexpr std::uint32_t kMaxOffset = kWindowSize - 16;

// Tokens for `size` bytes that decode like code and data do: the PE headers
// an image starts with, then literals and short matches in about equal
// number, most matches near, some anywhere in the window, none across a
// frame boundary. A fixed generator, so every run measures the same image.
std::vector<lzx::Token> ImageTokens(std::uint32_t size) {
  std::vector<lzx::Token> tokens = lzx::Literals(test::MakePeImage(0x400));
  std::uint32_t produced = static_cast<std::uint32_t>(tokens.size());
  std::uint32_t state = 0x2545F491;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  while (produced < size) {
    const std::uint32_t left = std::min(kFrameSize - produced % kFrameSize, size - produced);
    const std::uint32_t r = next();
    if (left < 3 || (r & 1) == 0) {
      tokens.push_back(lzx::Literal(static_cast<std::uint8_t>(r >> 24)));
      ++produced;
      continue;
    }
    const std::uint32_t length = std::min(3 + (r >> 1) % 10, left);
    const std::uint32_t reach = std::min(produced, kMaxOffset);
    const std::uint32_t near = std::min(reach, 1024u);
    const std::uint32_t offset = (r >> 8) % 4 != 0 ? 1 + (r >> 12) % near : 1 + next() % reach;
    tokens.push_back(lzx::Match(offset, length));
    produced += length;
  }
  return tokens;
}

struct SyntheticImage {
  Bytes image;   // the bytes the image holds once loaded
  Bytes stream;  // its LZX stream
  test::XexFile file;
};

const SyntheticImage& Image() {
  static const SyntheticImage image = [] {
    SyntheticImage built;
    const std::vector<lzx::Token> tokens = ImageTokens(kImageSize);
    built.image = lzx::Expand(tokens);
    built.stream = lzx::EncodeVerbatimFrames(tokens, kWindowBits);
    built.file = test::XexBuilder()
                     .add_page_run(kImageSize / kPageSize, 1)
                     .SetLzxBody(built.stream, kWindowSize)
                     .Build();
    return built;
  }();
  return image;
}

// libmspack's decoder over in-memory files, as a hand-written caller sets it
// up; 0 or the decoder's error.
int DecodeAlone(const Bytes& stream, std::uint8_t* output, std::size_t length) {
  using namespace runtime;
  mspack_system* system = mspack_memory_sys_create();
  mspack_memory_file* input =
      mspack_memory_open(system, const_cast<std::uint8_t*>(stream.data()), stream.size());
  mspack_memory_file* out = mspack_memory_open(system, output, length);
  lzxd_stream* lzx =
      lzxd_init(system, reinterpret_cast<mspack_file*>(input), reinterpret_cast<mspack_file*>(out),
                kWindowBits, 0, 32768, static_cast<off_t>(length), 0);
  const int result = lzx != nullptr ? lzxd_decompress(lzx, static_cast<off_t>(length)) : -1;
  if (lzx != nullptr) {
    lzxd_free(lzx);
  }
  mspack_memory_close(out);
  mspack_memory_close(input);
  mspack_memory_sys_destroy(system);
  return result;
}

void Ours(benchmark::State& state) {
  const SyntheticImage& image = Image();
  const Bytes& file = image.file.bytes;
  test::HostImageMemory memory(kBase, kImageSize, kPageSize);
  runtime::LoadRefusal result = runtime::LoadRefusal::kNone;
  for (auto _ : state) {
    runtime::XexModule module(&memory);
    if (!module.ReadHeader(file.data(), file.size())) {
      state.SkipWithError("the image header was refused");
      return;
    }
    result = module.ReadImage(file.data(), file.size());
    benchmark::DoNotOptimize(result);
  }
  if (result != runtime::LoadRefusal::kNone) {
    state.SkipWithError("the image could not be read");
    return;
  }
  if (std::memcmp(memory.Raw(kBase, kImageSize).data(), image.image.data(), kImageSize) != 0) {
    state.SkipWithError("the loaded image differs from the synthetic one");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImageSize);
  state.counters["stream_to_image"] =
      static_cast<double>(image.stream.size()) / static_cast<double>(kImageSize);
}

void Baseline(benchmark::State& state) {
  const SyntheticImage& image = Image();
  std::vector<std::uint8_t> output(kImageSize);
  int result = 0;
  for (auto _ : state) {
    result = DecodeAlone(image.stream, output.data(), output.size());
    benchmark::DoNotOptimize(result);
  }
  if (result != 0 || output != image.image) {
    state.SkipWithError("the decoder did not reproduce the synthetic image");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImageSize);
}

[[maybe_unused]] const FigureBenchmarks kFigure =
    RegisterFigure({"image load", "image_load", Measure::kThroughput, AtLeast(0.9)}, Ours, Baseline)
        .Both([](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond); });

}  // namespace
}  // namespace qel::bench
