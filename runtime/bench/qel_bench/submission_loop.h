#pragma once

// The timing loop of the draw-overhead figures: one submission per
// iteration inside the timing, the wait for the GPU outside it, and
// throughput counted in draws.

#include <benchmark/benchmark.h>

#include <cstdint>

namespace qel::bench {

struct SubmissionTexts {
  const char* submit_failed;
  const char* wait_failed;
};

inline constexpr SubmissionTexts kOurSubmission = {"the submission failed", "the GPU wait failed"};
inline constexpr SubmissionTexts kBaselineSubmission = {"the baseline's submission failed",
                                                        "the baseline's GPU wait failed"};

// `submit` and `await` return whether they succeeded; the first failure
// ends the benchmark with its text.
template <typename Submit, typename Await>
void TimeSubmissions(benchmark::State& state, std::int64_t draws_per_submission,
                     const SubmissionTexts& texts, Submit&& submit, Await&& await) {
  for (auto _ : state) {
    if (!submit()) {
      state.SkipWithError(texts.submit_failed);
      return;
    }
    state.PauseTiming();
    const bool awaited = await();
    state.ResumeTiming();
    if (!awaited) {
      state.SkipWithError(texts.wait_failed);
      return;
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * draws_per_submission);
}

}  // namespace qel::bench
