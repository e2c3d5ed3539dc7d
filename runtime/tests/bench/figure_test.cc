// Benchmark figures: the ratio and verdict of each measure and goal, the
// printed line, and the medians the collector keeps from reported runs.

#include "qel_bench/figure.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qel_bench/figure_collector.h"

namespace qel::bench {
namespace {

using BenchmarkRun = benchmark::BenchmarkReporter::Run;

// A median without a rate. Rate::kNone marks per_second as absent, and a throughput figure then
// falls back to the inverse ratio of the times.
Median Time(double seconds) { return {seconds, 0, Median::Rate::kNone}; }
// Time and rate are given independently and need not agree with each other, so a case can show
// which of the two a ratio was taken from.
Median Bytes(double seconds, double per_second) {
  return {seconds, per_second, Median::Rate::kBytes};
}
Median Items(double seconds, double per_second) {
  return {seconds, per_second, Median::Rate::kItems};
}

// With no space in the line, rfind gives npos, npos + 1 wraps to 0 and the whole line comes back.
std::string LastWord(const std::string& line) { return line.substr(line.rfind(' ') + 1); }

// Times and rates of the same kind divide ours by the baseline: 3e-9 / 2e-9 is 1.5 and 80 / 100 is
// 0.8. Without comparable rates, throughput is the baseline time over ours, so 4 s against 1 s
// gives 0.25. Both bounds are inclusive. A zero baseline time or a zero rate yields ratio 0 and
// misses, even where 0 would satisfy the bound as a number.
TEST(BenchmarkFigure, RatioAndVerdictFollowTheMeasureAndTheGoal) {
  struct Case {
    const char* label;
    Measure measure;
    Goal goal;
    Median ours;
    Median baseline;
    double ratio;
    Verdict verdict;
  } cases[] = {
      {"time at the bound", Measure::kTime, AtMost(1.5), Time(3e-9), Time(2e-9), 1.5,
       Verdict::kMeets},
      {"time over the bound", Measure::kTime, AtMost(1.5), Time(3.3e-9), Time(2e-9), 1.65,
       Verdict::kMisses},
      {"time ignores rates", Measure::kTime, AtMost(2), Bytes(4e-9, 10), Bytes(1e-9, 40), 4,
       Verdict::kMisses},
      {"byte rates at the bound", Measure::kThroughput, AtLeast(0.8), Bytes(2, 80), Bytes(1, 100),
       0.8, Verdict::kMeets},
      {"byte rates under the bound", Measure::kThroughput, AtLeast(0.8), Bytes(2, 79),
       Bytes(1, 100), 0.79, Verdict::kMisses},
      {"item rates", Measure::kThroughput, AtLeast(1), Items(1, 300), Items(1, 200), 1.5,
       Verdict::kMeets},
      {"no rates: inverse times", Measure::kThroughput, AtLeast(0.5), Time(4), Time(1), 0.25,
       Verdict::kMisses},
      {"rates of different kinds: inverse times", Measure::kThroughput, AtLeast(0.5),
       Bytes(2, 1000), Items(1, 1), 0.5, Verdict::kMeets},
      {"no goal", Measure::kTime, Reported(), Time(50e-6), Time(1e-6), 50, Verdict::kReported},
      {"a zero baseline time meets no upper bound", Measure::kTime, AtMost(1.5), Time(1e-9),
       Time(0), 0, Verdict::kMisses},
      {"a zero rate meets no lower bound", Measure::kThroughput, AtLeast(0), Bytes(1, 0),
       Bytes(1, 0), 0, Verdict::kMisses},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Figure figure{"figure", "figure", c.measure, c.goal};
    const FigureResult result = EvaluateFigure(figure, c.ours, c.baseline);
    // The ratio gets a tolerance because quotients such as 3.3e-9 / 2e-9 are rounded in a double;
    // the verdict has to match exactly.
    EXPECT_NEAR(result.ratio, c.ratio, 1e-9);
    EXPECT_EQ(result.verdict, c.verdict);
  }
}

// The ratios are rounded to two decimals: 4.21 / 1.6 is 2.63125 and prints as 2.63, 512 MiB/s over
// 2 GiB/s is 0.25, and 1.5 us over 2 ns is 750.00.
TEST(BenchmarkFigure, LineShowsNameMediansRatioAndGoalWithTheVerdictLast) {
  struct Case {
    Figure figure;
    Median ours;
    Median baseline;
    // Pieces expected in this order, with the column padding spelled out. The space after a goal
    // closes its number, so "<= 3 " would not match a bound of 30 or 3.5.
    std::vector<std::string> parts;
    const char* verdict;
  } cases[] = {
      {{"export call", "export_call", Measure::kTime, AtMost(3)},
       Time(4.21e-9),
       Time(1.6e-9),
       {"export call ", "ours     4.21 ns", "baseline     1.60 ns", "ratio    2.63",
        "goal time <= 3 "},
       "meets"},
      {{"file read", "file_read", Measure::kThroughput, AtLeast(0.8)},
       Bytes(0.1, 512.0 * 1024 * 1024),
       Bytes(0.1, 2.0 * 1024 * 1024 * 1024),
       {"file read ", "512 MiB/s", "2.00 GiB/s", "ratio    0.25", "goal throughput >= 0.8 "},
       "misses"},
      {{"register window store", "register_window_store", Measure::kTime, Reported()},
       Time(1.5e-6),
       Time(2e-9),
       {"register window store ", "1.50 us", "2.00 ns", "ratio  750.00", "goal time, none "},
       "reported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.figure.name);
    const std::string line = FormatFigureLine(EvaluateFigure(c.figure, c.ours, c.baseline));
    // rfind with position 0 can match nowhere but at the start, which makes this a prefix test.
    EXPECT_EQ(line.rfind(c.figure.name, 0), 0u) << line;
    std::size_t at = 0;
    for (const std::string& part : c.parts) {
      const std::size_t found = line.find(part, at);
      // This has to stop the test on a miss: with npos, the next line would compute a wrapped
      // search position.
      ASSERT_NE(found, std::string::npos) << "'" << part << "' in order in: " << line;
      // Searching on from the end of the last match enforces the order and keeps two parts from
      // sharing characters.
      at = found + part.size();
    }
    EXPECT_EQ(LastWord(line), c.verdict) << line;
  }
}

// The names are 11 and 22 characters long and the times print in different units, so the labels
// line up only if name and value fields are padded to fixed widths.
TEST(BenchmarkFigure, LinesOfDifferentFiguresAlignTheirColumns) {
  const std::string a = FormatFigureLine(
      EvaluateFigure({"export call", "a", Measure::kTime, AtMost(3)}, Time(4.21e-9), Time(1.6e-9)));
  const std::string b = FormatFigureLine(EvaluateFigure(
      {"guest event round trip", "b", Measure::kTime, AtMost(1.5)}, Time(12.5e-6), Time(9e-6)));
  for (const char* column : {" ours ", " baseline ", " ratio ", " goal "}) {
    SCOPED_TRACE(column);
    EXPECT_EQ(a.find(column), b.find(column));
  }
}

// Builds a run as the library would report it, with defaults for a plain repetition; aggregates
// pass their type and name as well.
BenchmarkRun MakeRun(const std::string& name, double nanoseconds,
                     BenchmarkRun::RunType type = BenchmarkRun::RT_Iteration,
                     const std::string& aggregate = "") {
  BenchmarkRun run;
  run.run_name.function_name = name;
  run.run_type = type;
  run.aggregate_name = aggregate;
  run.iterations = 1000;
  run.time_unit = benchmark::kNanosecond;
  // The library stores the time summed over the iterations and divides by their count when asked.
  // For 10 ns the total is 10e-9 * 1000 = 1e-5 s, which reads back as 10 ns per iteration.
  run.real_accumulated_time = nanoseconds * 1e-9 * 1000;
  run.cpu_accumulated_time = run.real_accumulated_time;
  return run;
}

// The run is taken by value and returned, so calls can be nested inside an initializer list. The
// counter has no flags, so its value is already the final rate.
BenchmarkRun WithBytes(BenchmarkRun run, double per_second) {
  run.counters["bytes_per_second"] = benchmark::Counter(per_second);
  return run;
}

// The three repetitions alone would give 20 ns and 50 bytes per second. The library's median says
// 21 and 49, so the result shows which source was used.
TEST(FigureCollector, PrefersTheMedianAggregateOverItsOwnMedian) {
  FigureCollector collector;
  collector.ReportRuns({WithBytes(MakeRun("f/ours", 10), 100), WithBytes(MakeRun("f/ours", 20), 50),
                        WithBytes(MakeRun("f/ours", 90), 10)});
  // The median sits between two other aggregates, so neither taking the first nor taking the last
  // one reported would pass.
  collector.ReportRuns({WithBytes(MakeRun("f/ours", 40, BenchmarkRun::RT_Aggregate, "mean"), 53),
                        WithBytes(MakeRun("f/ours", 21, BenchmarkRun::RT_Aggregate, "median"), 49),
                        WithBytes(MakeRun("f/ours", 5, BenchmarkRun::RT_Aggregate, "stddev"), 3)});
  const std::optional<Median> median = collector.MedianOf("f/ours");
  ASSERT_TRUE(median.has_value());
  EXPECT_NEAR(median->seconds, 21e-9, 1e-15);
  EXPECT_EQ(median->rate, Median::Rate::kBytes);
  EXPECT_DOUBLE_EQ(median->per_second, 49);
}

// Sorted, the five samples run from 10 to 50 with 30 in the middle; the four have 20 and 30 in the
// middle, whose mean is 25.
TEST(FigureCollector, TakesTheMedianOfRepetitionsWithoutAnAggregate) {
  struct Case {
    const char* label;
    std::vector<double> nanoseconds;
    double median;
  } cases[] = {
      {"one run", {7}, 7},
      {"odd count, unsorted", {30, 10, 20, 50, 40}, 30},
      {"even count: mean of the middle two", {40, 10, 30, 20}, 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FigureCollector collector;
    for (double ns : c.nanoseconds) {
      // One call per repetition: the samples have to accumulate across calls under the same name.
      collector.ReportRuns({MakeRun("f/baseline", ns)});
    }
    const std::optional<Median> median = collector.MedianOf("f/baseline");
    ASSERT_TRUE(median.has_value());
    EXPECT_NEAR(median->seconds, c.median * 1e-9, 1e-15);
    EXPECT_EQ(median->rate, Median::Rate::kNone);
  }
}

TEST(FigureCollector, RatesTakeTheirOwnMedian) {
  // Time and rate are ordered separately, as the library's aggregate does.
  const Median median = MedianOfSamples({Items(1, 30), Items(3, 10), Items(2, 20)});
  EXPECT_DOUBLE_EQ(median.seconds, 2);
  EXPECT_DOUBLE_EQ(median.per_second, 20);
  EXPECT_EQ(median.rate, Median::Rate::kItems);
  // Items when a run reports no bytes.
  BenchmarkRun run = MakeRun("f/ours", 10);
  run.counters["items_per_second"] = benchmark::Counter(1e8);
  EXPECT_EQ(MedianFromRun(run).rate, Median::Rate::kItems);
  EXPECT_DOUBLE_EQ(MedianFromRun(run).per_second, 1e8);
}

TEST(FigureCollector, KeepsErrorsApartFromTheMedians) {
  FigureCollector collector;
  // The run carries a usable time of 10 ns, so the missing median can come only from the error
  // flag.
  BenchmarkRun failed = MakeRun("f/ours", 10);
  failed.error_occurred = true;
  failed.error_message = "setup failed";
  collector.ReportRuns({failed});
  EXPECT_FALSE(collector.MedianOf("f/ours").has_value());
  // An error is kept as the run's name, a colon and its message.
  EXPECT_EQ(collector.errors(), std::vector<std::string>{"f/ours: setup failed"});
}

TEST(FigureCollector, AFigureNeedsBothSides) {
  // The second field, "f", is the key: the two sides are looked up as "f/ours" and "f/baseline".
  const Figure figure{"figure", "f", Measure::kTime, AtMost(2)};
  FigureCollector collector;
  collector.ReportRuns({MakeRun("f/ours", 30)});
  EXPECT_FALSE(CollectFigure(figure, collector).has_value());
  // A baseline under another key must not complete the pair.
  collector.ReportRuns({MakeRun("other/baseline", 10)});
  EXPECT_FALSE(CollectFigure(figure, collector).has_value());
  collector.ReportRuns({MakeRun("f/baseline", 10)});
  const std::optional<FigureResult> result = CollectFigure(figure, collector);
  ASSERT_TRUE(result.has_value());
  // 30 ns over 10 ns is 3, above the bound of 2.
  EXPECT_NEAR(result->ratio, 3, 1e-9);
  EXPECT_EQ(result->verdict, Verdict::kMisses);
}

TEST(FigureCollector, PassesEveryReportOnToTheDisplay) {
  // Counts what arrives. It is declared before the collector, which holds a pointer to it, and so
  // outlives it.
  struct Display : benchmark::BenchmarkReporter {
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override { reported += runs.size(); }
    void Finalize() override { ++finalized; }
    std::size_t reported = 0;
    int finalized = 0;
  } display;
  FigureCollector collector(&display);
  BenchmarkRun failed = MakeRun("f/ours", 10);
  failed.error_occurred = true;
  collector.ReportRuns({MakeRun("f/ours", 10), failed});
  collector.ReportRuns({MakeRun("f/ours", 10, BenchmarkRun::RT_Aggregate, "median")});
  collector.Finalize();
  // Two runs from the first call, the failed one included, plus one aggregate from the second:
  // nothing is filtered on the way to the display.
  EXPECT_EQ(display.reported, 3u);
  EXPECT_EQ(display.finalized, 1);
}

}  // namespace
}  // namespace qel::bench
