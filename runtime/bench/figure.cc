/*
 * Registers pairs of benchmarks as figures and turns their medians into a ratio, a verdict and a
 * printed line. RegisterFigure adds to one list shared through Figures(), which RegisteredFigures
 * exposes read-only. After the benchmarks have run, EvaluateFigure compares the two sides, and
 * FormatFigureLine prints its result without judging it again.
 */
#include "qel_bench/figure.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

namespace qel::bench {

namespace {

// A function-local static exists from its first use. Figures are registered from static
// initialisers in several source files, whose relative order is not fixed, so a namespace-scope
// vector might not be constructed yet.
std::vector<Figure>& Figures() {
  static std::vector<Figure> figures;
  return figures;
}

// Three significant digits with a unit prefix: "4.21 ns", "412 ns", "1.23 ms".
std::string WithPrefix(double value, const char* const (&units)[5], double step) {
  std::size_t unit = 0;
  // The limit is 999.5 because anything from there up would round to 1000: 999.7 ns becomes "1.00
  // us". The last unit has no successor, so larger values stay in it.
  while (unit + 1 < std::size(units) && std::fabs(value) >= 999.5) {
    value /= step;
    ++unit;
  }
  // The limits sit just below 10 and 100 so that rounding cannot add a fourth digit: 9.996 prints
  // as "10.0", not "10.00".
  const int decimals = std::fabs(value) >= 99.95 ? 0 : std::fabs(value) >= 9.995 ? 1 : 2;
  return fmt::format("{:.{}f} {}", value, decimals, units[unit]);
}

std::string FormatSeconds(double seconds) {
  // From nanoseconds up; a time below 1 ns keeps its decimals.
  static constexpr const char* kUnits[5] = {"ns", "us", "ms", "s", "ks"};
  return WithPrefix(seconds * 1e9, kUnits, 1000);
}

std::string FormatSide(const FigureResult& result, const Median& side) {
  // Rates are shown only when both sides report the same kind; otherwise both columns fall back to
  // seconds. This matches the condition EvaluateFigure uses for its ratio.
  const bool rates = result.figure.measure == Measure::kThroughput &&
                     result.ours.rate != Median::Rate::kNone &&
                     result.ours.rate == result.baseline.rate;
  if (!rates) {
    return FormatSeconds(side.seconds);
  }
  if (side.rate == Median::Rate::kBytes) {
    static constexpr const char* kUnits[5] = {"B/s", "KiB/s", "MiB/s", "GiB/s", "TiB/s"};
    return WithPrefix(side.per_second, kUnits, 1024);
  }
  static constexpr const char* kUnits[5] = {"/s", "k/s", "M/s", "G/s", "T/s"};
  return WithPrefix(side.per_second, kUnits, 1000);
}

std::string FormatGoal(const Figure& figure) {
  const char* measure = figure.measure == Measure::kTime ? "time" : "throughput";
  switch (figure.goal.kind) {
    case Goal::Kind::kAtMost:
      return fmt::format("{} <= {:g}", measure, figure.goal.bound);
    case Goal::Kind::kAtLeast:
      return fmt::format("{} >= {:g}", measure, figure.goal.bound);
    case Goal::Kind::kNone:
      break;
  }
  return fmt::format("{}, none", measure);
}

const char* VerdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::kMeets:
      return "meets";
    case Verdict::kMisses:
      return "misses";
    case Verdict::kReported:
      break;
  }
  return "reported";
}

// Returns 0 when there is no usable ratio, which also covers NaN operands, since their comparisons
// are false.
double Quotient(double numerator, double denominator) {
  return denominator > 0 && numerator >= 0 ? numerator / denominator : 0;
}

}  // namespace

// The ratio is ours over baseline, so lower is better for time and higher for throughput. With
// ours at 2 us and the baseline at 4 us, a time figure gives 0.5, and a throughput figure without
// matching rates gives 2.0.
FigureResult EvaluateFigure(const Figure& figure, const Median& ours, const Median& baseline) {
  FigureResult result{figure, ours, baseline};
  if (figure.measure == Measure::kTime) {
    result.ratio = Quotient(ours.seconds, baseline.seconds);
  } else if (ours.rate != Median::Rate::kNone && ours.rate == baseline.rate) {
    result.ratio = Quotient(ours.per_second, baseline.per_second);
  } else {
    // The same work on both sides: the rate ratio is the inverse time ratio.
    result.ratio = ours.seconds > 0 ? Quotient(baseline.seconds, ours.seconds) : 0;
  }
  // A ratio of 0 means nothing was measured. Without this test it would satisfy every at-most
  // goal.
  const bool valid = result.ratio > 0;
  switch (figure.goal.kind) {
    case Goal::Kind::kAtMost:
      result.verdict =
          valid && result.ratio <= figure.goal.bound ? Verdict::kMeets : Verdict::kMisses;
      break;
    case Goal::Kind::kAtLeast:
      result.verdict =
          valid && result.ratio >= figure.goal.bound ? Verdict::kMeets : Verdict::kMisses;
      break;
    case Goal::Kind::kNone:
      result.verdict = Verdict::kReported;
      break;
  }
  return result;
}

std::string FormatFigureLine(const FigureResult& result) {
  return fmt::format("{:<26} ours {:>11}  baseline {:>11}  ratio {:>7.2f}  goal {:<18} {}",
                     result.figure.name, FormatSide(result, result.ours),
                     FormatSide(result, result.baseline), result.ratio, FormatGoal(result.figure),
                     VerdictWord(result.verdict));
}

FigureBenchmarks RegisterFigure(Figure figure, BenchmarkFunction ours, BenchmarkFunction baseline) {
  benchmark::internal::Benchmark* ours_benchmark =
      benchmark::RegisterBenchmark(OursName(figure).c_str(), ours);
  benchmark::internal::Benchmark* baseline_benchmark =
      benchmark::RegisterBenchmark(BaselineName(figure).c_str(), baseline);
  // The figure is moved only after both benchmark names have been built from it.
  Figures().push_back(std::move(figure));
  FigureBenchmarks benchmarks(ours_benchmark, baseline_benchmark);
  // Wall-clock time governs both sides, in line with MedianFromRun, which reads the real time of a
  // run.
  benchmarks.Both([](benchmark::internal::Benchmark* b) { b->UseRealTime(); });
  return benchmarks;
}

const std::vector<Figure>& RegisteredFigures() { return Figures(); }

}  // namespace qel::bench
