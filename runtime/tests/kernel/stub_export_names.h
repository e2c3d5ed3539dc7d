#pragma once

// The export names the runtime provides only as logging stubs, per module,
// without the "__imp__" prefix. KeEnableFpuExceptions, which xboxkrnl accepts
// silently, is not among them.

#include <span>

namespace qel::test {

// 138 names, in the order the xboxkrnl stub file defines them.
std::span<const char* const> XboxkrnlStubNames();
// 1,009 names, grouped by family (not in the file's order).
std::span<const char* const> XamStubNames();
// 255 names, grouped by family (not in the table's ordinal order).
std::span<const char* const> XbdmStubNames();

}  // namespace qel::test
