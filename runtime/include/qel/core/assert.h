#pragma once

// Always-on consistency checks. A broken invariant is not an error to report
// but a programming fault: the check writes what failed and where to standard
// error and aborts the process, in every build type.
//
//   QEL_ASSERT(index < count_, "slot index out of range");
//   QEL_ASSERT(buffer != nullptr);   // the message is then the expression
//
// Output (qel_assert_fail):
//   Assertion failed: slot index out of range
//     Expression: index < count_
//     Location: runtime/src/x.cc:42

namespace qel {

[[noreturn]] void qel_assert_fail(const char* location, int line, const char* expression,
                                  const char* message);

namespace internal {
constexpr const char* AssertMessage(const char* expression) { return expression; }
constexpr const char* AssertMessage(const char*, const char* message) { return message; }
}  // namespace internal

}  // namespace qel

#define QEL_ASSERT(expression, ...)                                                \
  do {                                                                             \
    if (!(expression)) [[unlikely]] {                                              \
      ::qel::qel_assert_fail(                                                      \
          __FILE__, __LINE__, #expression,                                         \
          ::qel::internal::AssertMessage(#expression __VA_OPT__(, ) __VA_ARGS__)); \
    }                                                                              \
  } while (false)
