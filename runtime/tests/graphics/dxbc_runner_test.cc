// The shared DXBC runner on vkd3d and lavapipe: what it runs and what it
// refuses.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "qel_test/dxbc_runner.h"
#include "qel_test/dxbc_shaders.h"
#include "qel_test/dxbc_tools.h"

namespace {

class DxbcRunnerComputeTest : public qel::test::DxbcRunnerTest {
 protected:
  void SetUp() override {
    if (std::string missing = qel::test::MissingDxbcTools(); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    DxbcRunnerTest::SetUp();
  }
};

TEST_F(DxbcRunnerComputeTest, AssembledShaderRewritesTheBuffer) {
  std::vector<std::uint32_t> shader =
      qel::test::BuildDxbcContainer(qel::test::RawBufferFillComputeShader());
  constexpr std::uint32_t kThreads = qel::test::kRawBufferFillThreads;
  constexpr std::uint32_t kMarker = 0xDEADBEEF;
  struct Case {
    std::uint32_t words;
    std::uint32_t groups;
  };
  // Words past the threads keep their contents.
  const Case cases[] = {{kThreads, 1}, {kThreads + 9, 1}, {kThreads * 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.words << " words, " << c.groups << " groups");
    std::vector<std::uint32_t> words(c.words, kMarker);
    ASSERT_TRUE(runner_->RunCompute(shader, c.groups, words));
    ASSERT_EQ(words.size(), c.words);
    for (std::uint32_t i = 0; i < c.words; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(words[i], i < kThreads * c.groups ? 3 * i + 7 : kMarker);
    }
  }
}

TEST_F(DxbcRunnerComputeTest, RefusesWhatCannotRun) {
  std::vector<std::uint32_t> shader =
      qel::test::BuildDxbcContainer(qel::test::RawBufferFillComputeShader());
  std::vector<std::uint32_t> broken = shader;
  // A wrong checksum: vkd3d-compiler rejects the container.
  broken[1] ^= 1;
  std::vector<std::uint32_t> words(qel::test::kRawBufferFillThreads, 5);
  std::vector<std::uint32_t> none;
  struct Case {
    const char* name;
    const std::vector<std::uint32_t>* shader;
    std::uint32_t groups;
    std::vector<std::uint32_t>* words;
  };
  const Case cases[] = {
      {"bad checksum", &broken, 1, &words},
      {"no words", &shader, 1, &none},
      {"no groups", &shader, 0, &words},
      {"more groups than a dispatch has", &shader, 65536, &words},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(runner_->RunCompute(*c.shader, c.groups, *c.words));
  }
  // Nothing ran: the words are as they were.
  EXPECT_EQ(words, std::vector<std::uint32_t>(qel::test::kRawBufferFillThreads, 5));
}

}  // namespace
