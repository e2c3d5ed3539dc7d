/*
 * Records benchmark results by name while passing them on to an optional display reporter, then
 * reduces them to medians. ReportRuns fills the samples and errors, MedianOf reads the samples,
 * and CollectFigure joins the two sides of a figure, so it is useful only once the runs have been
 * reported.
 */
#include "qel_bench/figure_collector.h"

#include <algorithm>

namespace qel::bench {

namespace {

// Sorts its own copy and needs at least one value. {3, 1, 2} gives 2, and {4, 1, 3, 2} gives 2.5,
// the mean of the middle two.
double MiddleOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t half = values.size() / 2;
  if (values.size() % 2 == 1) {
    return values[half];
  }
  return (values[half - 1] + values[half]) / 2;
}

}  // namespace

FigureCollector::FigureCollector(benchmark::BenchmarkReporter* display) : display_(display) {}

bool FigureCollector::ReportContext(const Context& context) {
  // Without a display the answer is true, because false would tell the library not to run the
  // benchmarks.
  return display_ == nullptr || display_->ReportContext(context);
}

void FigureCollector::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    // The function name leaves out suffixes such as "/real_time", so it can match the plain names
    // CollectFigure looks up.
    const std::string& name = run.run_name.function_name;
    if (run.error_occurred) {
      errors_.push_back(name + ": " + run.error_message);
      continue;
    }
    // Single repetitions are kept one by one. Of the aggregates only the median is stored; mean
    // and deviation are ignored.
    if (run.run_type == Run::RT_Iteration) {
      samples_[name].repetitions.push_back(MedianFromRun(run));
    } else if (run.aggregate_name == "median") {
      samples_[name].median = MedianFromRun(run);
    }
  }
  if (display_ != nullptr) {
    display_->ReportRuns(runs);
  }
}

void FigureCollector::Finalize() {
  if (display_ != nullptr) {
    display_->Finalize();
  }
}

std::optional<Median> FigureCollector::MedianOf(const std::string& name) const {
  auto it = samples_.find(name);
  if (it == samples_.end()) {
    return std::nullopt;
  }
  // A median reported by the library takes precedence; otherwise it is worked out from the
  // repetitions.
  if (it->second.median) {
    return it->second.median;
  }
  if (it->second.repetitions.empty()) {
    return std::nullopt;
  }
  return MedianOfSamples(it->second.repetitions);
}

Median MedianFromRun(const benchmark::BenchmarkReporter::Run& run) {
  Median median;
  // The multiplier is the number of units in a second: 250 ns is 250 / 1e9 = 2.5e-7 s.
  median.seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
  if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) {
    median.rate = Median::Rate::kBytes;
    median.per_second = it->second.value;
  } else if (auto items = run.counters.find("items_per_second"); items != run.counters.end()) {
    median.rate = Median::Rate::kItems;
    median.per_second = items->second.value;
  }
  return median;
}

Median MedianOfSamples(std::vector<Median> samples) {
  std::vector<double> seconds;
  std::vector<double> rates;
  for (const Median& sample : samples) {
    seconds.push_back(sample.seconds);
    rates.push_back(sample.per_second);
  }
  Median median;
  median.seconds = MiddleOf(std::move(seconds));
  // The kind of rate is taken from the first sample, so the list must not be empty. Time and rate
  // medians are found separately and may come from different repetitions.
  median.rate = samples.front().rate;
  if (median.rate != Median::Rate::kNone) {
    median.per_second = MiddleOf(std::move(rates));
  }
  return median;
}

std::optional<FigureResult> CollectFigure(const Figure& figure, const FigureCollector& collector) {
  std::optional<Median> ours = collector.MedianOf(OursName(figure));
  std::optional<Median> baseline = collector.MedianOf(BaselineName(figure));
  if (!ours || !baseline) {
    return std::nullopt;
  }
  return EvaluateFigure(figure, *ours, *baseline);
}

}  // namespace qel::bench
