// Status to error translation: every row of the console's table, the
// pass-through rules and their edge cases, through the export as translated
// code calls it.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/xboxkrnl/xboxkrnl_error_exports.h"
#include "qel/core/cvar.h"
#include "qel/core/status.h"
#include "qel_test/export_call.h"
#include "qel_test/guest_buffer.h"
#include "qel_test/log_capture.h"

namespace {

using qel::kernel::xboxkrnl::plRtlNtStatusToDosError;

// The console's table as its documentation lists it: per range its first
// status and length, then lines of up to sixteen consecutive codes, each line
// led by the status of its first code; 0 marks a status without an entry.
struct TableRange {
  // Status of the first code on the first line. ParseRange derives every later status from it by
  // counting, so it must match the lead of that line.
  std::uint32_t first_status;
  // Counts the elements that are 0 as well, so the range ends at first_status + count - 1:
  // 0x00000103 with 11 elements ends at 0x0000010D.
  std::uint32_t count;
  // Codes may be decimal or 0x-prefixed hex. The hex ones here repeat their own status, such as
  // 0x80000003 in the third place of the range from 0x80000001.
  std::vector<const char*> lines;
};

// Built once on the first call and shared by reference. The ranges must stay in ascending order,
// because the row test compares them with the real table by index, and no two may adjoin, because
// the statuses on either side of a range are expected to have no entry.
const std::vector<TableRange>& ConsoleTable() {
  // clang-format off
  static const std::vector<TableRange> table = {
    {0x00000103, 11, {
        "0x00000103: 997 0 234 1300 1301 0 0 0 0 1022 1302",
    }},
    {0x40000002, 12, {
        "0x40000002: 87 0 0 0 1303 0 1120 1014 0 0 1121 1304",
    }},
    {0x40020056, 1, {
        "0x40020056: 1824",
    }},
    {0x400200AF, 1, {
        "0x400200AF: 1913",
    }},
    {0x80000001, 37, {
        "0x80000001: 0x80000001 998 0x80000003 0x80000004 234 18 0 0 0 0 1391 0 299 28 21 21",
        "0x80000011: 170 259 254 255 255 1110 0 0 0 259 1101 1110 1111 1100 1102 0",
        "0x80000021: 1103 1104 0 0 2402",
    }},
    {0x80000288, 2, {
        "0x80000288: 1165 1166",
    }},
    {0x80090300, 50, {
        "0x80090300: 1450 6 1 53 1359 1364 288 1364 87 87 50 1368 1326 87 1312 5",
        "0x80090310: 5 1311 0 0 0 0 1364 0 1784 0 0 0 0 0 0 0",
        "0x80090320: 87 122 1396 0 0 1790 87 87 1330 6000 0 0 0 0 0 0",
        "0x80090330: 6001 1",
    }},
    {0xC0000001, 411, {
        "0xC0000001: 31 1 87 24 998 999 1454 6 1001 193 87 0 87 2 2 1",
        "0xC0000011: 38 34 21 1785 27 234 8 487 487 87 87 1 0xC000001D 5 5 193",
        "0xC0000021: 5 5 122 6 0xC0000025 0xC0000026 0 0 0 158 0xC000002B 487 487 0 0 87",
        "0xC0000031: 0 1393 123 2 183 0 6 0 161 3 161 1117 1117 23 23 8",
        "0xC0000041: 5 6 32 1816 87 288 298 87 87 156 5 87 87 87 282 255",
        "0xC0000051: 1392 1392 1392 33 33 5 50 1305 1306 1307 1308 1309 1310 1311 1312 1313",
        "0xC0000061: 1314 1315 1316 1317 1318 1319 1320 1321 1322 86 1324 1325 1326 1327 1328 1329",
        "0xC0000071: 1330 1331 1332 1333 1334 1335 1336 1337 1338 127 193 1008 1340 158 112 1341",
        "0xC0000081: 1342 68 259 1343 259 154 14 487 1812 1813 1814 0xC000008C 0xC000008D 0xC000008E 0xC000008F 0xC0000090",
        "0xC0000091: 0xC0000091 0xC0000092 0xC0000093 0xC0000094 534 0xC0000096 8 1006 1344 1450 3 23 1167 21 487 487",
        "0xC00000A1: 1453 19 21 1345 1346 1347 1348 1349 87 0 231 231 230 231 1 233",
        "0xC00000B1: 232 535 536 230 121 38 0 0 0 5 50 51 52 53 54 55",
        "0xC00000C1: 56 57 58 59 60 61 62 63 64 65 66 67 68 69 70 71",
        "0xC00000D1: 72 88 0 17 5 240 1350 0 232 1351 0 1352 1353 1354 1355 1356",
        "0xC00000E1: 1357 300 301 1358 1359 1360 1361 1784 0 0 0 0 1362 1363 87 87",
        "0xC00000F1: 87 87 87 87 87 87 87 87 87 87 3 0 1001 1364 0 203",
        "0xC0000101: 145 1392 267 1365 1366 206 2401 2404 317 5 1367 0 1368 1056 0 0",
        "0xC0000111: 0 0 0 0 0 0 1444 0 0 0 0 0 0 1006 4 995",
        "0xC0000121: 5 1210 5 1371 1372 1373 1374 6 0 0 1375 0 1455 0 0 193",
        "0xC0000131: 0 0 1398 0 126 0 0 182 127 0 64 64 51 59 59 59",
        "0xC0000141: 59 1114 0 0 0 0 0 124 86 0 109 1009 1016 0 1005 1118",
        "0xC0000151: 1376 1377 1378 1379 1380 1381 1382 1383 1007 1384 1385 1017 1386 0 0 0",
        "0xC0000161: 0 1113 0 0 0 0 0 0 1126 1127 1128 1119 0 0 0 0",
        "0xC0000171: 0 1105 1106 1107 1108 1109 1129 1112 0 1387 1388 1018 1019 1389 1390 1020",
        "0xC0000181: 1021 87 1117 22 1117 1117 0 1502 19 1786 1787 1788 1789 1500 1501 1790",
        "0xC0000191: 0 1792 1793 1131 1219 1220 1503 1807 1808 1809 1810",
    }},
    {0xC0000202, 233, {
        "0xC0000202: 1394 59 1815 1130 1784 1214 1214 68 52 64 64 64 68 59 59 59",
        "0xC0000212: 59 59 59 59 50 50 0 0 0 0 6118 0 0 0 1132 193",
        "0xC0000222: 0 0 1907 1168 0 0 0 0 0xC000022A 0xC000022B 0 1237 0 0 1170 0",
        "0xC0000232: 0 1908 1909 6 1225 1226 1227 1228 1229 1230 1231 1232 1233 1234 1235 1236",
        "0xC0000242: 0 1224 0 0 1238 1239 1240 193 0 0 0 0 0 0 0 0",
        "0xC0000252: 0 1359 0 0 0 1232 0 1395 0 0 0 0 1058 0 0 0",
        "0xC0000262: 182 127 288 1142 0 4350 0 0 0 0 2001 1201 21 0 0 0",
        "0xC0000272: 1169 0 0 4390 4393 4394 4392 1920 0 0 0 0 0 0 1921 161",
        "0xC0000282: 0 1160 1161 1162 1163 1164 0 0 5 5 0 5 5 5 5 6007",
        "0xC0000292: 6008 6002 0 0 0 0 0 0 0 0 1 0 0 0 0 0",
        "0xC00002A2: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0",
        "0xC00002B2: 4391 0 0 0 1617 0 0 0 0 0 0 0 0 0 0 0",
        "0xC00002C2: 0 1397 0 998 0 0 0 0 4328 0 1251 0 0 0 0 0",
        "0xC00002D2: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0",
        "0xC00002E2: 0 0 0 0 0 0 0 0 82",
    }},
    {0xC0020001, 99, {
        "0xC0020001: 1700 1701 6 1703 1704 1705 1706 1707 1708 1709 1710 1711 1712 1713 1714 1715",
        "0xC0020011: 1716 1717 1718 1719 1720 1721 1722 1723 1724 1725 1726 1727 1728 0 1730 0",
        "0xC0020021: 1732 1733 1734 1735 1736 1737 0 1739 1740 1741 1742 1743 1744 1745 1746 1747",
        "0xC0020031: 1748 1749 1750 1751 1752 1753 1754 1755 1756 1757 1758 1759 1760 1761 1762 1763",
        "0xC0020041: 1764 1765 1766 1767 1768 1769 1770 1771 1791 1806 1898 1899 1900 0 1817 1818",
        "0xC0020051: 1819 1820 1821 1822 1823 0 1825 1826 0 0 0 0 0 0 0 0",
        "0xC0020061: 0 1914 1915",
    }},
    {0xC0030001, 12, {
        "0xC0030001: 1772 1773 1774 6 6 1777 1778 1779 1780 1781 1782 1783",
    }},
    {0xC0030059, 9, {
        "0xC0030059: 1827 1828 1829 1830 0 1832 1916 1917 1918",
    }},
    {0xC0050003, 2, {
        "0xC0050003: 1117 1110",
    }},
    {0xC0980001, 8, {
        "0xC0980001: 55 55 0 0 0 0 0 55",
    }},
  };
  // clang-format on
  return table;
}

// Keeps a 0 as it was listed. Tests of the translation turn it into X_ERROR_MR_MID_NOT_FOUND,
// while the row test compares it raw with the stored element.
struct TableEntry {
  std::uint32_t status;
  std::uint32_t code;  // 0: no entry
};

// Every element of the table, parsed from its lines.
std::vector<TableEntry> ParseRange(const TableRange& range) {
  // Its size doubles as the offset of the next element from the start of the range, which is what
  // the check of each line's lead relies on.
  std::vector<TableEntry> entries;
  for (const char* line : range.lines) {
    std::istringstream in(line);
    std::string lead;
    in >> lead;
    // Base 16 accepts the 0x prefix, and parsing stops at the colon that is still attached to the
    // word.
    std::uint32_t status = static_cast<std::uint32_t>(std::stoul(lead, nullptr, 16));
    // Catches a code lost or added in an earlier line. The second line of the range from
    // 0x80000001 must lead with 0x80000011, as sixteen entries come before it. A mismatch is
    // reported without stopping, since a fatal gtest assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(status, range.first_status + entries.size()) << line;
    std::string word;
    while (in >> word) {
      // Base 0 lets the prefix choose the radix, so 997 is read as decimal and 0x80000003 as hex.
      // A code written with a leading zero would be taken as octal. The status advances for a 0
      // too, which keeps the codes after it aligned.
      entries.push_back({status++, static_cast<std::uint32_t>(std::stoul(word, nullptr, 0))});
    }
  }
  // Covers the last line of a range, which has no following lead to expose a missing or extra
  // code.
  EXPECT_EQ(entries.size(), range.count) << std::hex << range.first_status;
  return entries;
}

// Takes the whole 64-bit register, not just a status, so that a caller can also put bits in the
// upper half of r3.
std::uint32_t TranslateThroughExport(std::uint64_t r3) {
  qel::test::GuestBuffer memory(0x1000);
  const PPCContext ctx = qel::test::CallExport("RtlNtStatusToDosError", memory, {r3});
  // Checked before the narrowing below, which would hide a sign-extended result: 0x80000001 must
  // come back as 0x0000000080000001, not 0xFFFFFFFF80000001.
  EXPECT_EQ(ctx.r3 >> 32, 0u) << "the result is zero-extended";
  return static_cast<std::uint32_t>(ctx.r3);
}

TEST(StatusTranslation, EveryStatusOfTheTableGivesItsCode) {
  int checked = 0;
  for (const TableRange& range : ConsoleTable()) {
    for (const TableEntry& entry : ParseRange(range)) {
      SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << entry.status);
      // An element of 0 inside a range gives the same error as a status outside the table:
      // 0x00000104 is the second element of the first range and yields 317.
      const std::uint32_t expected = entry.code != 0 ? entry.code : qel::X_ERROR_MR_MID_NOT_FOUND;
      EXPECT_EQ(TranslateThroughExport(entry.status), expected);
      ++checked;
    }
  }
  // The sum of the ranges' counts, zeros included. It fails when a whole range is dropped from the
  // list or added to it, which the checks within ParseRange cannot notice.
  EXPECT_EQ(checked, 888);
}

// Bit 28 of an error status is ignored: 0xDxxxxxxx is looked up as 0xCxxxxxxx.
TEST(StatusTranslation, EveryErrorStatusWithBit28SetGivesTheCodeOfItsClearForm) {
  for (const TableRange& range : ConsoleTable()) {
    // The top four bits must be exactly 0xC, so ranges that start with 0x0, 0x4 or 0x8 are left
    // out.
    if ((range.first_status & 0xF0000000) != 0xC0000000) {
      continue;
    }
    for (const TableEntry& entry : ParseRange(range)) {
      SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << entry.status);
      // Compares two results of the function instead of using the listed code, which the test
      // above already checks for the clear form. 0xD0000022 and 0xC0000022 must both give 5.
      EXPECT_EQ(plRtlNtStatusToDosError(entry.status | 0x10000000),
                plRtlNtStatusToDosError(entry.status));
    }
  }
}

TEST(StatusTranslation, StatusesJustOutsideEachRowHaveNoEntry) {
  for (const TableRange& range : ConsoleTable()) {
    // For the range of 411 elements from 0xC0000001 these are 0xC0000000 and 0xC000019C. The
    // expectation holds because none of these neighbours falls under a pass-through rule; a new
    // range next to such statuses would need a different one.
    for (const std::uint32_t status : {range.first_status - 1, range.first_status + range.count}) {
      SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << status);
      EXPECT_EQ(plRtlNtStatusToDosError(status), qel::X_ERROR_MR_MID_NOT_FOUND);
    }
  }
}

TEST(StatusTranslation, TableHoldsTheRowsInAscendingOrderAndEndsWithAZeroRow) {
  const auto table = qel::kernel::xboxkrnl::internal::StatusRangeTable();
  const std::vector<TableRange>& expected = ConsoleTable();
  // One more than the list, for the closing zero row. It is fatal because the loop below indexes
  // the table by the list's size.
  ASSERT_EQ(table.size(), expected.size() + 1);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i);
    EXPECT_EQ(table[i].first_status, expected[i].first_status);
    // Fatal, since the inner loop reads as many elements of error_codes as the list has for this
    // row.
    ASSERT_EQ(table[i].count, expected[i].count);
    if (i > 0) {
      // The right side is the last status of the previous row, so this rules out overlap as well
      // as wrong order. The row of 12 from 0x40000002 ends at 0x4000000D, and the next must start
      // above that.
      EXPECT_GT(table[i].first_status, table[i - 1].first_status + table[i - 1].count - 1);
    }
    const std::vector<TableEntry> entries = ParseRange(expected[i]);
    for (std::size_t k = 0; k < entries.size(); ++k) {
      EXPECT_EQ(table[i].error_codes[k], entries[k].code) << "element " << k;
    }
  }
  EXPECT_EQ(table.back().first_status, 0u);
  EXPECT_EQ(table.back().count, 0u);
}

// The cases also pin the order of the rules. 0xA0070005 comes back whole instead of as 5, so the
// customer flag, bit 29, wins over the low-word rule; 0xF0000022 keeps bit 28 for the same reason.
// 0xC0010057 gives 0x57, which is 87.
TEST(StatusTranslation, PassThroughRulesAndEdgeValues) {
  struct Case {
    std::uint32_t status;
    std::uint32_t code;
  } cases[] = {
      {0x00000000, 0},
      // The customer flag: returned unchanged, before any other rule.
      {0x20000005, 0x20000005},
      {0xE0001234, 0xE0001234},
      {0xA0070005, 0xA0070005},
      {0xF0000022, 0xF0000022},
      // Win32 HRESULTs give their low word.
      {0x80070005, 5},
      {0x8007FFFF, 65535},
      {0x80070000, 0},
      // Bit 28 of an error status is dropped before the look-up.
      {0xD0000022, 5},
      {0xC0000022, 5},
      {0xD0010057, 87},
      // Facility 1 without an entry gives its low word.
      {0xC0010057, 87},
      {0xC001FFFF, 65535},
      {0x80010057, qel::X_ERROR_MR_MID_NOT_FOUND},
      {0x00000103, 997},
      {0x00000104, qel::X_ERROR_MR_MID_NOT_FOUND},  // an element 0
      {0x00000102, qel::X_ERROR_MR_MID_NOT_FOUND},  // below the first row
      {0x00000001, qel::X_ERROR_MR_MID_NOT_FOUND},
      {0x40000000, qel::X_ERROR_MR_MID_NOT_FOUND},
      {0x40000001, qel::X_ERROR_MR_MID_NOT_FOUND},
      {0xC0000001, 31},
      {0xC000019B, 1810},  // the last element of its row
      {0xC000019C, qel::X_ERROR_MR_MID_NOT_FOUND},
      {0xC0000225, 1168},
      {0xC0000263, 127},
      {0x80000001, 0x80000001},  // an exception status stands for itself
      {0xC000001D, 0xC000001D},
      {0xC0FF0000, qel::X_ERROR_MR_MID_NOT_FOUND},
      {0xC0980008, 55},  // the last element of the last row
      {0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << c.status);
    // The direct call comes first, so a failure here points to the translation, and one in the
    // export call alone to the shim around it.
    EXPECT_EQ(plRtlNtStatusToDosError(c.status), c.code);
    // Translated code leaves the upper half of r3 as it was.
    EXPECT_EQ(TranslateThroughExport(0xFFFFFFFF'00000000ull | c.status), c.code);
  }
}

class StatusTranslationLog : public ::testing::Test {
 protected:
  // The flag outlives a single test, so it is put back here, which gtest does even when a fatal
  // assertion ended the test body early.
  void TearDown() override { qel::cvar::ResetToDefault("log_noisy"); }
  // gtest builds a new fixture for each test, so every count starts from a fresh capture that
  // exists before the body makes its calls.
  qel::test::LogCapture log_;
};

TEST_F(StatusTranslationLog, WritesNoLinesWhileLogNoisyIsOff) {
  // Fatal, because a count of zero would prove nothing if the flag had not been set.
  ASSERT_TRUE(qel::cvar::SetFlagByName("log_noisy", "false"));
  TranslateThroughExport(0xC0000022);
  TranslateThroughExport(0xC0FF0000);
  // The text is the common ending of both tags, [plRtlNtStatusToDosError] and
  // [RtlNtStatusToDosError], so one count covers the look-up and the export, after a status with
  // an entry and one without.
  EXPECT_EQ(log_.Count("StatusToDosError]"), 0);
}

TEST_F(StatusTranslationLog, TracesTheLookupAndTheExportWhileLogNoisyIsOn) {
  ASSERT_TRUE(qel::cvar::SetFlagByName("log_noisy", "true"));
  // Bit 28 is set on purpose: the look-up's line shows the status with the bit dropped,
  // 0xC0000022, while the export's line shows it as passed in, 0xd0000022.
  EXPECT_EQ(TranslateThroughExport(0xD0000022), 5u);
  EXPECT_EQ(TranslateThroughExport(0xC0FF0000), qel::X_ERROR_MR_MID_NOT_FOUND);
  struct Line {
    const char* text;
  } lines[] = {
      {"[plRtlNtStatusToDosError] status=0xC0000022 => 0x5"},
      {"[RtlNtStatusToDosError] status=0xd0000022 -> 5"},
      {"[plRtlNtStatusToDosError] lookup failed for 0xC0FF0000"},
      {"[RtlNtStatusToDosError] status=0xc0ff0000 -> 317"},
  };
  for (const Line& line : lines) {
    SCOPED_TRACE(line.text);
    // Each of the two calls must leave one line from the look-up and one from the export. The
    // opening bracket in the text keeps the two apart, as the export's name is also the tail of
    // the other function's name.
    EXPECT_EQ(log_.Count(spdlog::level::trace, line.text, "krnl"), 1);
  }
}

}  // namespace
