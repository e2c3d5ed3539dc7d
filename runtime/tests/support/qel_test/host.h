#pragma once

// Facts about the host the tests run on that a test may need to know.

#include <filesystem>
#include <string_view>

namespace qel::test {

// True when the Windows tests run under wine, which differs from Windows in
// a few places the tests check (noted where they do).
bool RunningUnderWine();

// True where a page of a shared-memory object committed through one view is
// committed in every view of it (Windows sections); on Linux each view keeps
// its own page states.
bool SectionViewsShareCommitment();

// The host's error number for an invalid argument as the runtime's error
// lines print it: EINVAL on Linux, ERROR_INVALID_PARAMETER on Windows.
const char* InvalidArgumentErrorText();

// A path whose text cannot be converted to UTF-8: bytes that are not UTF-8
// on Linux, an unpaired surrogate on Windows.
std::filesystem::path PathThatIsNotUtf8(std::string_view prefix);

}  // namespace qel::test
