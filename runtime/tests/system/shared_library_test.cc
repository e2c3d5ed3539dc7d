// Host libraries of recompiled modules, loaded from this test's own folder,
// where the build places the test modules.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "qel/core/dynamic_library.h"
#include "qel/core/filesystem.h"
#include "qel/system/shared_library.h"
#include "qel_test/log_capture.h"
#include "qel_test/test_modules.h"

namespace {

using qel::system::SharedLibrary;

// The suffix is appended, not swapped in with replace_extension, so a name that already holds a
// dot keeps all of it.
std::filesystem::path ModulePath(const std::string& name) {
  return qel::filesystem::GetExecutableFolder() / (name + ".so");
}

// Whether the host still has the library mapped: a probe that never loads.
bool IsResident(const std::string& name) {
  // The probe lives for this one call. Tests check residency both while a library is loaded and
  // after it is closed, so the probe must leave no reference behind when it goes out of scope.
  qel::platform::DynamicLibrary probe;
  return probe.LoadIfResident(ModulePath(name));
}

TEST(SharedLibrary, LoadsARecompiledModuleFromTheProgramFolderAndFindsItsRegistration) {
  // Checked first, so a test module that was never built shows up as a missing file and not as a
  // failing Load.
  ASSERT_TRUE(std::filesystem::exists(ModulePath(qel::test::kRecompiledModuleLibrary)));
  SharedLibrary library;
  EXPECT_FALSE(library.is_loaded());
  ASSERT_TRUE(library.Load(qel::test::kRecompiledModuleLibrary));
  EXPECT_TRUE(library.is_loaded());
  EXPECT_TRUE(IsResident(qel::test::kRecompiledModuleLibrary));

  auto registration =
      reinterpret_cast<qel::test::RegisterFunction>(library.GetSymbol(qel::test::kRegisterSymbol));
  ASSERT_NE(registration, nullptr);
  auto calls = reinterpret_cast<qel::test::RegisterCallsFunction>(
      library.GetSymbol(qel::test::kRegisterCallsSymbol));
  auto last = reinterpret_cast<qel::test::LastRegistrarFunction>(
      library.GetSymbol(qel::test::kLastRegistrarSymbol));
  ASSERT_NE(calls, nullptr);
  ASSERT_NE(last, nullptr);
  // Only the difference is tested, so the module's counter may start at any value: if it reads 4
  // here, it must read 5 after one registration.
  int before = calls();
  // Only the address matters here. The module's function is expected to record the pointer, and
  // the test compares it without using it as a registrar.
  auto* registrar = reinterpret_cast<qel::runtime::IModuleRegistrar*>(&before);
  registration(registrar);
  EXPECT_EQ(calls(), before + 1);
  EXPECT_EQ(last(), registrar);

  // An unknown name and a null name both give null while the library is loaded, so callers can
  // test the result alone.
  EXPECT_EQ(library.GetSymbol("QelModule_NoSuchFunction"), nullptr);
  EXPECT_EQ(library.GetSymbol(nullptr), nullptr);

  // The function pointers fetched above lead into the library's mapping and must not be called
  // after this.
  library.Close();
  EXPECT_FALSE(library.is_loaded());
  EXPECT_FALSE(IsResident(qel::test::kRecompiledModuleLibrary));
  EXPECT_EQ(library.GetSymbol(qel::test::kRegisterSymbol), nullptr);
}

TEST(SharedLibrary, ALibraryWithoutTheRegistrationLoadsButHasNoRegisterSymbol) {
  SharedLibrary library;
  // Load does not insist on the registration function. Whoever needs it has to check GetSymbol for
  // null.
  ASSERT_TRUE(library.Load(qel::test::kPlainModuleLibrary));
  EXPECT_EQ(library.GetSymbol(qel::test::kRegisterSymbol), nullptr);
  auto answer = reinterpret_cast<qel::test::PlainModuleAnswerFunction>(
      library.GetSymbol(qel::test::kPlainModuleAnswerSymbol));
  ASSERT_NE(answer, nullptr);
  // Calling through the pointer shows that the lookup reached the module's code, beyond merely
  // being non-null.
  EXPECT_EQ(answer(), 7);
}

TEST(SharedLibrary, EmptyLibraryGivesNoSymbols) {
  SharedLibrary library;
  EXPECT_EQ(library.GetSymbol(qel::test::kRegisterSymbol), nullptr);
  library.Close();  // nothing to release
  EXPECT_FALSE(library.is_loaded());
}

TEST(SharedLibrary, LoadingOverALiveHandleFailsAndKeepsIt) {
  SharedLibrary library;
  ASSERT_TRUE(library.Load(qel::test::kRecompiledModuleLibrary));
  qel::test::LogCapture capture;
  // A different library is asked for on purpose: had it replaced the first one, the symbol check
  // below would find no registration function.
  EXPECT_FALSE(library.Load(qel::test::kPlainModuleLibrary));
  EXPECT_EQ(capture.Count(spdlog::level::err, "SharedLibrary::Load called over a live handle",
                          "sys"),
            1);
  EXPECT_TRUE(library.is_loaded());
  EXPECT_NE(library.GetSymbol(qel::test::kRegisterSymbol), nullptr);
  // The refused library must not stay mapped as a side effect of the failed call.
  EXPECT_FALSE(IsResident(qel::test::kPlainModuleLibrary));
}

// Names come from the program; still, none may reach outside its folder.
TEST(SharedLibrary, RefusesNamesThatAreNoPlainFileName) {
  // This path leaves the folder and comes straight back to it, so with the suffix added it names a
  // file that exists. The refusal must therefore come from the form of the name, not from a
  // missing file.
  std::string relative_path = std::string("../") +
                              qel::filesystem::GetExecutableFolder().filename().string() + "/" +
                              qel::test::kRecompiledModuleLibrary;
  struct Case {
    const char* label;
    // A std::string, because the embedded NUL case needs its full length. As a C string it would
    // end at the NUL and become the plain module name, which loads.
    std::string name;
  } cases[] = {
      {"empty", ""},
      {"parent folder", relative_path},
      {"absolute path", ModulePath(qel::test::kRecompiledModuleLibrary).replace_extension().string()},
      {"backslash", std::string("sub\\") + qel::test::kRecompiledModuleLibrary},
      {"dot dot inside", "qel..test"},
      {"only dot dot", ".."},
      {"embedded NUL", std::string(qel::test::kRecompiledModuleLibrary) + std::string(1, '\0') + "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SharedLibrary library;
    qel::test::LogCapture capture;
    EXPECT_FALSE(library.Load(c.name));
    EXPECT_FALSE(library.is_loaded());
    // The refusal has a message of its own, so a load that was tried and failed in the host would
    // not be counted here.
    EXPECT_EQ(capture.Count(spdlog::level::err, "Refusing to load shared library", "sys"), 1);
  }
  // Several of the names lead to the real module, so it would show up here if one of them had been
  // loaded and left mapped.
  EXPECT_FALSE(IsResident(qel::test::kRecompiledModuleLibrary));
}

TEST(SharedLibrary, MoveConstructionTakesTheHandle) {
  SharedLibrary source;
  ASSERT_TRUE(source.Load(qel::test::kRecompiledModuleLibrary));
  {
    // The inner block ends the target while the source is still alive, so the residency check
    // after it shows that the target alone held the library.
    SharedLibrary target(std::move(source));
    EXPECT_TRUE(target.is_loaded());
    EXPECT_FALSE(source.is_loaded());
    EXPECT_EQ(source.GetSymbol(qel::test::kRegisterSymbol), nullptr);
    EXPECT_NE(target.GetSymbol(qel::test::kRegisterSymbol), nullptr);
    source.Close();  // the moved-from object releases nothing
    EXPECT_TRUE(IsResident(qel::test::kRecompiledModuleLibrary));
  }
  EXPECT_FALSE(IsResident(qel::test::kRecompiledModuleLibrary));
}

TEST(SharedLibrary, MoveAssignmentReleasesTheTargetsOwnLibraryFirst) {
  SharedLibrary target;
  ASSERT_TRUE(target.Load(qel::test::kPlainModuleLibrary));
  {
    SharedLibrary source;
    ASSERT_TRUE(source.Load(qel::test::kRecompiledModuleLibrary));
    // The target already holds the plain module. If the assignment only overwrote the handle, that
    // module would stay mapped with nobody left to release it.
    target = std::move(source);
    EXPECT_FALSE(IsResident(qel::test::kPlainModuleLibrary));
    EXPECT_FALSE(source.is_loaded());
  }  // destroying the moved-from source releases nothing
  EXPECT_TRUE(IsResident(qel::test::kRecompiledModuleLibrary));
  EXPECT_NE(target.GetSymbol(qel::test::kRegisterSymbol), nullptr);
  // Together with the line above, this tells which library the target now holds: registration
  // found, plain module's function gone.
  EXPECT_EQ(target.GetSymbol(qel::test::kPlainModuleAnswerSymbol), nullptr);

  // The reference makes a self-move without spelling it out, which compilers may warn about. An
  // assignment that releases its own library first must notice this case, or it would unload what
  // it is about to keep.
  SharedLibrary& self = target;
  target = std::move(self);
  EXPECT_TRUE(target.is_loaded());
  EXPECT_TRUE(IsResident(qel::test::kRecompiledModuleLibrary));

  // Assigning an empty object has the effect of Close: the old library is released and nothing
  // takes its place.
  target = SharedLibrary();
  EXPECT_FALSE(target.is_loaded());
  EXPECT_FALSE(IsResident(qel::test::kRecompiledModuleLibrary));
}

}  // namespace
