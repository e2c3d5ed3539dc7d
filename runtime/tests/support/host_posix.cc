/*
 * Answers host-dependent test questions for POSIX systems.
 */
#include <string>

#include "qel_test/host.h"

namespace qel::test {

bool RunningUnderWine() { return false; }

bool SectionViewsShareCommitment() { return false; }

const char* InvalidArgumentErrorText() { return "0x00000016"; }

std::filesystem::path PathThatIsNotUtf8(std::string_view prefix) {
  // The byte 0xFF occurs nowhere in valid UTF-8.
  return std::filesystem::path(std::string(prefix) + "\xFF");
}

}  // namespace qel::test
