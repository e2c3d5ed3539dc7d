/*
 * Exercises a resolver that finds export rows by module name and ordinal, and that can attach a
 * guest address to a variable row. Tests build rows and an ordinal array of pointers to them,
 * register the array under a file name, and then ask by name and ordinal. The resolver hands back
 * pointers to the very rows the test owns, so expectations compare addresses, and a variable
 * mapping shows up directly in the test's own row.
 */
#include "qel/system/export_resolver.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "qel_test/log_capture.h"

namespace {

using qel::runtime::Export;
using qel::runtime::ExportOrdinalArray;
using qel::runtime::ExportResolver;

// Value-initialising the row leaves tags and variable_ptr at zero, which the mapping tests take as
// their starting state. snprintf cuts a name that is too long for the array and still terminates
// it.
Export MakeRow(std::uint16_t ordinal, Export::Type type, const char* name) {
  Export row{};
  row.ordinal = ordinal;
  row.type = type;
  std::snprintf(row.name, sizeof(row.name), "%s", name);
  return row;
}

// A synthetic module table: a few rows in an ordinal array of 4096 slots.
struct SyntheticTable {
  // The array stores the addresses of this object's own rows. A copied SyntheticTable would
  // therefore still point at the rows of the one it was copied from, so tests build it in place
  // and keep it alive while a resolver uses it.
  SyntheticTable() : ordinals(qel::runtime::kExportOrdinalCount, nullptr) {
    ordinals[1] = &function;
    ordinals[0x59] = &variable;
  }
  Export function = MakeRow(1, Export::Type::kFunction, "DoThing");
  Export variable = MakeRow(0x59, Export::Type::kVariable, "SomeData");
  ExportOrdinalArray ordinals;
};

// Any path before the last backslash goes, and so does the last extension: "pl:\system\xbdm.xex"
// becomes "xbdm", while "two.dots.dll" loses just ".dll".
TEST(ExportResolver, TableAnswersForTheBaseNameOfItsRegistration) {
  struct Case {
    std::string_view registered;
    std::string_view module_name;
  } cases[] = {
      {"xboxkrnl.exe", "xboxkrnl"}, {"xam.xex", "xam"},           {"pl:\\system\\xbdm.xex", "xbdm"},
      {"plain", "plain"},           {"two.dots.dll", "two.dots"},
  };
  SyntheticTable table;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.registered);
    ExportResolver resolver;
    resolver.RegisterTable(c.registered, &table.ordinals);
    ASSERT_EQ(resolver.tables().size(), 1u);
    EXPECT_EQ(resolver.tables()[0].module_name, c.module_name);
    // The pointer itself is kept, not a copy of the array, so the array must outlive the
    // resolver's use of it.
    EXPECT_EQ(resolver.tables()[0].exports, &table.ordinals);
  }
}

// The registered base name must be a prefix of the name asked for, not the reverse. "xboxkrnl_ex"
// starts with "xboxkrnl" and matches; "xboxkrn" is one letter short and does not, and neither does
// an empty name.
TEST(ExportResolver, ModuleNameMatchesByPrefixIgnoringCase) {
  SyntheticTable table;
  ExportResolver resolver;
  resolver.RegisterTable("xboxkrnl.exe", &table.ordinals);
  struct Case {
    std::string_view asked;
    bool found;
  } cases[] = {
      {"xboxkrnl.exe", true},  {"XboxKrnl.exe", true}, {"XBOXKRNL.EXE", true}, {"xboxkrnl", true},
      {"xboxkrnl_ex", true},   {"xboxkrn", false},     {"xam.xex", false},     {"", false},
      {"kernel32.dll", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    Export* row = resolver.GetExportByOrdinal(c.asked, 0x59);
    EXPECT_EQ(row, c.found ? &table.variable : nullptr);
  }
}

// Ordinal 4095 is the last slot and holds null, and 4096 is the first index past the end. Both
// give the same null result, so a caller cannot tell an empty slot from an ordinal out of range.
TEST(ExportResolver, OrdinalsOutsideTheArrayOrWithoutRowGiveNull) {
  SyntheticTable table;
  ExportResolver resolver;
  resolver.RegisterTable("mod.xex", &table.ordinals);
  struct Case {
    std::uint16_t ordinal;
    Export* expected;
  } cases[] = {
      {0, nullptr},    {1, &table.function}, {2, nullptr},      {0x59, &table.variable},
      {4095, nullptr}, {4096, nullptr},      {0xFFFF, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ordinal);
    EXPECT_EQ(resolver.GetExportByOrdinal("mod.xex", c.ordinal), c.expected);
  }
}

// The bound is the length of the registered array, not the usual slot count: with four slots,
// ordinal 3 is found and ordinal 4 must not be read.
TEST(ExportResolver, ShortArrayIsIndexedWithinItsLength) {
  Export row = MakeRow(3, Export::Type::kFunction, "Three");
  ExportOrdinalArray ordinals(4, nullptr);
  ordinals[3] = &row;
  ExportResolver resolver;
  resolver.RegisterTable("short.xex", &ordinals);
  EXPECT_EQ(resolver.GetExportByOrdinal("short", 3), &row);
  EXPECT_EQ(resolver.GetExportByOrdinal("short", 4), nullptr);
}

// Registration order decides which table answers, even when a later one has a longer, closer name
// or holds the missing row.
TEST(ExportResolver, FirstMatchingTableAnswersWithoutFallThrough) {
  SyntheticTable first;
  SyntheticTable second;
  Export only_in_second = MakeRow(7, Export::Type::kFunction, "OnlyHere");
  second.ordinals[7] = &only_in_second;
  ExportResolver resolver;
  resolver.RegisterTable("abc.xex", &first.ordinals);
  resolver.RegisterTable("abcd.xex", &second.ordinals);
  resolver.RegisterTable("abc.xex", &second.ordinals);  // same name again: never reached
  EXPECT_EQ(resolver.tables().size(), 3u);

  EXPECT_EQ(resolver.GetExportByOrdinal("abc.xex", 1), &first.function);
  // "abc" is a prefix of "abcd.xex": the first table answers, and lacks 7.
  EXPECT_EQ(resolver.GetExportByOrdinal("abcd.xex", 7), nullptr);
  EXPECT_EQ(resolver.GetExportByOrdinal("abcd.xex", 1), &first.function);
}

TEST(ExportResolver, VariableMappingMarksTheRowImplemented) {
  SyntheticTable table;
  ExportResolver resolver;
  resolver.RegisterTable("xboxkrnl.exe", &table.ordinals);

  resolver.SetVariableMapping("xboxkrnl.exe", 0x59, 0x30001000);
  EXPECT_TRUE(table.variable.is_implemented());
  EXPECT_EQ(table.variable.tags, static_cast<std::uint32_t>(Export::kImplemented));
  EXPECT_EQ(table.variable.variable_ptr, 0x30001000u);
  EXPECT_EQ(table.function.tags, 0u);
  EXPECT_EQ(table.function.variable_ptr, 0u);

  resolver.SetVariableMapping("XBOXKRNL", 0x59, 0x30002000);  // replaces
  EXPECT_EQ(table.variable.variable_ptr, 0x30002000u);
  // Mapping again leaves the tags with the same single value, so repeated calls change just the
  // address.
  EXPECT_EQ(table.variable.tags, static_cast<std::uint32_t>(Export::kImplemented));
}

TEST(ExportResolver, VariableMappingWithoutRowIsLoggedAndIgnored) {
  qel::test::LogCapture capture;
  SyntheticTable table;
  ExportResolver resolver;
  resolver.RegisterTable("xboxkrnl.exe", &table.ordinals);
  // This call fails because no table matches the name; the next one finds the table, but slot 0x60
  // is null. Each logs one warning, hence the count of two.
  resolver.SetVariableMapping("xam.xex", 0x59, 0x1234);
  resolver.SetVariableMapping("xboxkrnl.exe", 0x60, 0x1234);
  EXPECT_EQ(table.variable.tags, 0u);
  EXPECT_EQ(table.variable.variable_ptr, 0u);
  EXPECT_EQ(capture.Count(spdlog::level::warn, "SetVariableMapping", "krnl"), 2);
}

TEST(ExportResolver, MalformedModuleNameFindsNoTable) {
  qel::test::LogCapture capture;
  SyntheticTable table;
  ExportResolver resolver;
  resolver.RegisterTable("xam.xex", &table.ordinals);
  // 0xC0 cannot begin a valid UTF-8 sequence, and the 0x01 after it is no continuation byte. The
  // look-up has to answer null here rather than throw.
  const std::string malformed = std::string("xa\xC0\x01m.xex");
  EXPECT_EQ(resolver.GetExportByOrdinal(malformed, 1), nullptr);
  // These are the first two bytes of a three-byte UTF-8 sequence, so decoding runs into the end of
  // the string.
  const std::string truncated = std::string("\xE2\x82");
  EXPECT_EQ(resolver.GetExportByOrdinal(truncated, 1), nullptr);
  // A valid name still resolves afterwards.
  EXPECT_EQ(resolver.GetExportByOrdinal("xam.xex", 1), &table.function);
}

}  // namespace
