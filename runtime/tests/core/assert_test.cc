/*
 * Runs checks that hold and checks that fail, and matches the text a failure prints before the
 * process ends.
 */
#include "qel/core/assert.h"

#include <gtest/gtest.h>

namespace {

int Checked(int value) {
  QEL_ASSERT(value >= 0, "value must not be negative");
  return value * 2;
}

TEST(Assert, PassingChecksContinue) {
  EXPECT_EQ(Checked(21), 42);
  int evaluations = 0;
  QEL_ASSERT(++evaluations == 1);
  EXPECT_EQ(evaluations, 1);  // the expression runs exactly once
}

using AssertDeathTest = testing::Test;

TEST(AssertDeathTest, FailureReportsMessageExpressionAndLocation) {
  EXPECT_DEATH(Checked(-1),
               "Assertion failed: value must not be negative\n"
               "  Expression: value >= 0\n"
               "  Location: .*assert_test\\.cc:.*\n");
  // Without a message, the expression's own text takes its place.
  EXPECT_DEATH(QEL_ASSERT(1 + 1 == 3),
               "Assertion failed: 1 \\+ 1 == 3\n  Expression: 1 \\+ 1 == 3");
  // Calling the handler directly gives a fixed file and line to match exactly.
  EXPECT_DEATH(qel::qel_assert_fail("file.cc", 7, "x", "why"),
               "Assertion failed: why\n  Expression: x\n  Location: file\\.cc:7\n");
}

}  // namespace
