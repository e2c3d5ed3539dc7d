/*
 * Answers the same host questions for Windows, detecting Wine by an export that its ntdll adds.
 */
#include <windows.h>

#include <string>

#include "qel_test/host.h"

namespace qel::test {

bool RunningUnderWine() {
  static const bool wine = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

bool SectionViewsShareCommitment() { return true; }

const char* InvalidArgumentErrorText() { return "0x00000057"; }

std::filesystem::path PathThatIsNotUtf8(std::string_view prefix) {
  std::wstring text(prefix.begin(), prefix.end());  // ASCII prefixes only
  // An unpaired high surrogate is a legal wchar_t in a path but has no UTF-8 encoding.
  text += wchar_t(0xD800);
  return std::filesystem::path(text);
}

}  // namespace qel::test
