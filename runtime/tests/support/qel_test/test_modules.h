#pragma once

// Host libraries that stand in for the native code of recompiled shared
// modules. They are built beside the test-support library and copied next to
// every test executable that asks for them in CMake with
// qel_test_place_modules(<test target>), because the runtime loads such
// libraries only from the program's own folder.

#include <cstdint>

namespace qel::runtime {
class IModuleRegistrar;
}  // namespace qel::runtime

namespace qel::test {

// Exports QelModule_Register, which counts its calls and keeps the registrar
// it was given, and the two queries below.
inline constexpr const char* kRecompiledModuleLibrary = "qel_test_recompiled_module";
// A library without QelModule_Register; exports kPlainModuleAnswerSymbol.
inline constexpr const char* kPlainModuleLibrary = "qel_test_plain_module";

inline constexpr const char* kRegisterSymbol = "QelModule_Register";
using RegisterFunction = void (*)(qel::runtime::IModuleRegistrar* registrar);
// int(): how often QelModule_Register ran in this process.
inline constexpr const char* kRegisterCallsSymbol = "QelTestModule_RegisterCalls";
using RegisterCallsFunction = int (*)();
// qel::runtime::IModuleRegistrar*(): the registrar of its last run.
inline constexpr const char* kLastRegistrarSymbol = "QelTestModule_LastRegistrar";
using LastRegistrarFunction = qel::runtime::IModuleRegistrar* (*)();
// void(uint32_t base): from then on QelModule_Register binds two functions,
// at base (r3 = kBoundFunctionResult) and base + 4 (r3 = that + 1); 0, the
// default, binds nothing.
inline constexpr const char* kSetBindBaseSymbol = "QelTestModule_SetBindBase";
using SetBindBaseFunction = void (*)(std::uint32_t base);
inline constexpr std::uint64_t kBoundFunctionResult = 0x5EED0000;
// int(): 7, from the plain library.
inline constexpr const char* kPlainModuleAnswerSymbol = "QelTestModule_Answer";
using PlainModuleAnswerFunction = int (*)();

}  // namespace qel::test
