#pragma once

// A benchmark reporter that keeps each benchmark's median as the runs are
// reported and passes every report on to a display reporter (or none). Used
// by the benchmark main on its one thread.

#include <benchmark/benchmark.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "qel_bench/figure.h"

namespace qel::bench {

class FigureCollector : public benchmark::BenchmarkReporter {
 public:
  // `display` may be null; it must outlive the collector.
  explicit FigureCollector(benchmark::BenchmarkReporter* display = nullptr);

  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

  // The median of the benchmark named `name` (its function name, without
  // the aggregate suffix): its "median" aggregate when one was reported,
  // else the median of its repetitions; nullopt when it did not run.
  std::optional<Median> MedianOf(const std::string& name) const;

  // "<benchmark>: <message>" of every run that reported an error.
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  struct Samples {
    std::vector<Median> repetitions;
    std::optional<Median> median;
  };

  benchmark::BenchmarkReporter* display_;
  std::map<std::string, Samples> samples_;
  std::vector<std::string> errors_;
};

// One run's figures: real time per iteration, and the "bytes_per_second"
// (else "items_per_second") counter.
Median MedianFromRun(const benchmark::BenchmarkReporter::Run& run);

// Time and rate each take their own median, as the aggregate does (the mean
// of the two middle values for an even count). `samples` must not be empty.
Median MedianOfSamples(std::vector<Median> samples);

// The figure's result from the collected medians; nullopt when a side did
// not run (filtered out).
std::optional<FigureResult> CollectFigure(const Figure& figure, const FigureCollector& collector);

}  // namespace qel::bench
