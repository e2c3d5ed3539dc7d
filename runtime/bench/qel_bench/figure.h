#pragma once

// Benchmark figures: one hot path of the runtime ("ours") measured beside the
// closest thing a C++ programmer would write by hand ("baseline"), both in the
// same process and run, and the goal their ratio is held to.
//
// A benchmark file registers each figure with its two benchmark functions
// during static initialisation; they run as "<key>/ours" and
// "<key>/baseline". The benchmark main collects each side's median over the
// repetitions and prints one line per figure (FormatFigureLine). The list is
// written only during static initialisation, on the one thread that runs it,
// and read afterwards.
//
// A figure is a file "<figure>_bench.cc" with its two benchmark functions and
//   [[maybe_unused]] const FigureBenchmarks kFigure = RegisterFigure(
//       {"file read", "file_read", Measure::kThroughput, AtLeast(0.8)}, Ours, Baseline);
// built as an executable of its own (qel_add_benchmark in
// runtime/bench/CMakeLists.txt). A side whose setup fails or whose result is
// wrong calls state.SkipWithError, which fails the run.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace qel::bench {

// What the ratio compares: the time of one iteration (ours / baseline), or
// the work done per second (ours / baseline; bytes, else items, as both sides
// report them with SetBytesProcessed / SetItemsProcessed).
enum class Measure { kTime, kThroughput };

struct Goal {
  enum class Kind { kNone, kAtMost, kAtLeast };
  Kind kind = Kind::kNone;
  double bound = 0;
};
constexpr Goal AtMost(double bound) { return {Goal::Kind::kAtMost, bound}; }
constexpr Goal AtLeast(double bound) { return {Goal::Kind::kAtLeast, bound}; }
constexpr Goal Reported() { return {}; }

struct Figure {
  std::string name;  // as printed, e.g. "export call"
  std::string key;   // prefix of the two benchmark names
  Measure measure = Measure::kTime;
  Goal goal;
};

inline std::string OursName(const Figure& figure) { return figure.key + "/ours"; }
inline std::string BaselineName(const Figure& figure) { return figure.key + "/baseline"; }

// One side of a figure: the median time of an iteration and the median rate.
struct Median {
  enum class Rate { kNone, kBytes, kItems };
  double seconds = 0;     // real time per iteration
  double per_second = 0;  // bytes or items per second; 0 with Rate::kNone
  Rate rate = Rate::kNone;
};

enum class Verdict { kMeets, kMisses, kReported };

struct FigureResult {
  Figure figure;
  Median ours;
  Median baseline;
  double ratio = 0;  // by the figure's measure, always "ours over baseline"
  Verdict verdict = Verdict::kReported;
};

// The ratio and verdict of one figure. A throughput figure compares rates
// when both sides report the same kind, else the inverse of the times.
// A zero or missing denominator gives a ratio of 0, which meets no goal.
FigureResult EvaluateFigure(const Figure& figure, const Median& ours, const Median& baseline);

// "<name>  ours <median>  baseline <median>  ratio <r>  goal <goal>  <verdict>",
// with fixed column widths; the verdict is "meets", "misses" or "reported".
std::string FormatFigureLine(const FigureResult& result);

// The two benchmarks of a registered figure, to give both the same settings.
class FigureBenchmarks {
 public:
  FigureBenchmarks(benchmark::internal::Benchmark* ours, benchmark::internal::Benchmark* baseline)
      : ours_(ours), baseline_(baseline) {}

  // Applies `setting` to both sides, so that they are measured alike.
  template <typename Setting>
  const FigureBenchmarks& Both(Setting&& setting) const {
    setting(ours_);
    setting(baseline_);
    return *this;
  }

 private:
  benchmark::internal::Benchmark* ours_;
  benchmark::internal::Benchmark* baseline_;
};

using BenchmarkFunction = void (*)(benchmark::State&);

// Adds the figure to the list and registers its two benchmarks, timed by
// real time (several threads may take part in one side).
FigureBenchmarks RegisterFigure(Figure figure, BenchmarkFunction ours, BenchmarkFunction baseline);

// Every registered figure, in registration order.
const std::vector<Figure>& RegisteredFigures();

}  // namespace qel::bench
