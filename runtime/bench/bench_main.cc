// The main of every benchmark executable: Google Benchmark's flags, plus
// --figures_only, which replaces the benchmark table with the figure lines
// alone, and --list_figures, which prints each figure's key and name (a tab
// between) and runs nothing; scripts/bench.sh filters by figure with it.
// After the run, one line per figure whose two sides both ran.
// Exits with 1 when a benchmark reported an error (a broken setup or a
// result that differs from the baseline's), else 0 whether goals are met or
// missed.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "qel_bench/figure.h"
#include "qel_bench/figure_collector.h"

namespace {

// Removes the flag from the arguments; true when it was there.
bool TakeFlag(const char* flag, int* argc, char** argv) {
  bool found = false;
  int kept = 1;
  for (int i = 1; i < *argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) {
      found = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  *argc = kept;
  argv[kept] = nullptr;
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  const bool figures_only = TakeFlag("--figures_only", &argc, argv);
  if (TakeFlag("--list_figures", &argc, argv)) {
    for (const qel::bench::Figure& figure : qel::bench::RegisteredFigures()) {
      std::printf("%s\t%s\n", figure.key.c_str(), figure.name.c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }

  std::unique_ptr<benchmark::BenchmarkReporter> display;
  if (!figures_only) {
    display = std::make_unique<benchmark::ConsoleReporter>(benchmark::ConsoleReporter::OO_Tabular);
  }
  qel::bench::FigureCollector collector(display.get());
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  for (const qel::bench::Figure& figure : qel::bench::RegisteredFigures()) {
    if (auto result = qel::bench::CollectFigure(figure, collector)) {
      std::printf("%s\n", qel::bench::FormatFigureLine(*result).c_str());
    }
  }
  std::fflush(stdout);
  for (const std::string& error : collector.errors()) {
    std::fprintf(stderr, "benchmark error: %s\n", error.c_str());
  }
  return collector.errors().empty() ? 0 : 1;
}
