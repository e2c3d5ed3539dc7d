#pragma once

// The export names the runtime provides only as logging stubs, per module,
// without the "__imp__" prefix, read from the modules' export lists (the
// kStub rows), in ordinal order. KeEnableFpuExceptions, which xboxkrnl
// accepts silently, is not among them.

#include <span>

namespace qel::test {

std::span<const char* const> XboxkrnlStubNames();
std::span<const char* const> XamStubNames();
std::span<const char* const> XbdmStubNames();

}  // namespace qel::test
