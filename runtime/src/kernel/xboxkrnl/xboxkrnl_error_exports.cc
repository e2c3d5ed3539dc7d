// RtlNtStatusToDosError: NT status values to the error codes of the
// console's Win32-style interfaces, by a few pass-through rules and one fixed
// table of status ranges.

#include "kernel/xboxkrnl/xboxkrnl_error_exports.h"

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/core/logging.h"
#include "qel/core/status.h"
#include "qel/kernel/export_marshal.h"

namespace qel::kernel::xboxkrnl {

namespace {

using internal::StatusRange;

constexpr std::uint32_t kCustomerFlag = 0x20000000;

template <std::size_t N>
constexpr StatusRange Range(std::uint32_t first_status, const std::uint32_t (&codes)[N]) {
  return {first_status, static_cast<std::uint32_t>(N), codes};
}

// The error codes by status. The few codes above 0xFFFF are exception
// statuses that the console reports as themselves.
// clang-format off
// 0x00000103 to 0x0000010D
constexpr std::uint32_t kCodes00000103[] = {
    /* 0x00000103 */ 997, 0, 234, 1300, 1301, 0, 0, 0,
    /* 0x0000010B */ 0, 1022, 1302,
};
// 0x40000002 to 0x4000000D
constexpr std::uint32_t kCodes40000002[] = {
    /* 0x40000002 */ 87, 0, 0, 0, 1303, 0, 1120, 1014,
    /* 0x4000000A */ 0, 0, 1121, 1304,
};
// 0x40020056
constexpr std::uint32_t kCodes40020056[] = {
    /* 0x40020056 */ 1824,
};
// 0x400200AF
constexpr std::uint32_t kCodes400200AF[] = {
    /* 0x400200AF */ 1913,
};
// 0x80000001 to 0x80000025
constexpr std::uint32_t kCodes80000001[] = {
    /* 0x80000001 */ 0x80000001, 998, 0x80000003, 0x80000004, 234, 18, 0, 0,
    /* 0x80000009 */ 0, 0, 1391, 0, 299, 28, 21, 21,
    /* 0x80000011 */ 170, 259, 254, 255, 255, 1110, 0, 0,
    /* 0x80000019 */ 0, 259, 1101, 1110, 1111, 1100, 1102, 0,
    /* 0x80000021 */ 1103, 1104, 0, 0, 2402,
};
// 0x80000288 to 0x80000289
constexpr std::uint32_t kCodes80000288[] = {
    /* 0x80000288 */ 1165, 1166,
};
// 0x80090300 to 0x80090331
constexpr std::uint32_t kCodes80090300[] = {
    /* 0x80090300 */ 1450, 6, 1, 53, 1359, 1364, 288, 1364,
    /* 0x80090308 */ 87, 87, 50, 1368, 1326, 87, 1312, 5,
    /* 0x80090310 */ 5, 1311, 0, 0, 0, 0, 1364, 0,
    /* 0x80090318 */ 1784, 0, 0, 0, 0, 0, 0, 0,
    /* 0x80090320 */ 87, 122, 1396, 0, 0, 1790, 87, 87,
    /* 0x80090328 */ 1330, 6000, 0, 0, 0, 0, 0, 0,
    /* 0x80090330 */ 6001, 1,
};
// 0xC0000001 to 0xC000019B
constexpr std::uint32_t kCodesC0000001[] = {
    /* 0xC0000001 */ 31, 1, 87, 24, 998, 999, 1454, 6,
    /* 0xC0000009 */ 1001, 193, 87, 0, 87, 2, 2, 1,
    /* 0xC0000011 */ 38, 34, 21, 1785, 27, 234, 8, 487,
    /* 0xC0000019 */ 487, 87, 87, 1, 0xC000001D, 5, 5, 193,
    /* 0xC0000021 */ 5, 5, 122, 6, 0xC0000025, 0xC0000026, 0, 0,
    /* 0xC0000029 */ 0, 158, 0xC000002B, 487, 487, 0, 0, 87,
    /* 0xC0000031 */ 0, 1393, 123, 2, 183, 0, 6, 0,
    /* 0xC0000039 */ 161, 3, 161, 1117, 1117, 23, 23, 8,
    /* 0xC0000041 */ 5, 6, 32, 1816, 87, 288, 298, 87,
    /* 0xC0000049 */ 87, 156, 5, 87, 87, 87, 282, 255,
    /* 0xC0000051 */ 1392, 1392, 1392, 33, 33, 5, 50, 1305,
    /* 0xC0000059 */ 1306, 1307, 1308, 1309, 1310, 1311, 1312, 1313,
    /* 0xC0000061 */ 1314, 1315, 1316, 1317, 1318, 1319, 1320, 1321,
    /* 0xC0000069 */ 1322, 86, 1324, 1325, 1326, 1327, 1328, 1329,
    /* 0xC0000071 */ 1330, 1331, 1332, 1333, 1334, 1335, 1336, 1337,
    /* 0xC0000079 */ 1338, 127, 193, 1008, 1340, 158, 112, 1341,
    /* 0xC0000081 */ 1342, 68, 259, 1343, 259, 154, 14, 487,
    /* 0xC0000089 */ 1812, 1813, 1814, 0xC000008C, 0xC000008D, 0xC000008E, 0xC000008F, 0xC0000090,
    /* 0xC0000091 */ 0xC0000091, 0xC0000092, 0xC0000093, 0xC0000094, 534, 0xC0000096, 8, 1006,
    /* 0xC0000099 */ 1344, 1450, 3, 23, 1167, 21, 487, 487,
    /* 0xC00000A1 */ 1453, 19, 21, 1345, 1346, 1347, 1348, 1349,
    /* 0xC00000A9 */ 87, 0, 231, 231, 230, 231, 1, 233,
    /* 0xC00000B1 */ 232, 535, 536, 230, 121, 38, 0, 0,
    /* 0xC00000B9 */ 0, 5, 50, 51, 52, 53, 54, 55,
    /* 0xC00000C1 */ 56, 57, 58, 59, 60, 61, 62, 63,
    /* 0xC00000C9 */ 64, 65, 66, 67, 68, 69, 70, 71,
    /* 0xC00000D1 */ 72, 88, 0, 17, 5, 240, 1350, 0,
    /* 0xC00000D9 */ 232, 1351, 0, 1352, 1353, 1354, 1355, 1356,
    /* 0xC00000E1 */ 1357, 300, 301, 1358, 1359, 1360, 1361, 1784,
    /* 0xC00000E9 */ 0, 0, 0, 0, 1362, 1363, 87, 87,
    /* 0xC00000F1 */ 87, 87, 87, 87, 87, 87, 87, 87,
    /* 0xC00000F9 */ 87, 87, 3, 0, 1001, 1364, 0, 203,
    /* 0xC0000101 */ 145, 1392, 267, 1365, 1366, 206, 2401, 2404,
    /* 0xC0000109 */ 317, 5, 1367, 0, 1368, 1056, 0, 0,
    /* 0xC0000111 */ 0, 0, 0, 0, 0, 0, 1444, 0,
    /* 0xC0000119 */ 0, 0, 0, 0, 0, 1006, 4, 995,
    /* 0xC0000121 */ 5, 1210, 5, 1371, 1372, 1373, 1374, 6,
    /* 0xC0000129 */ 0, 0, 1375, 0, 1455, 0, 0, 193,
    /* 0xC0000131 */ 0, 0, 1398, 0, 126, 0, 0, 182,
    /* 0xC0000139 */ 127, 0, 64, 64, 51, 59, 59, 59,
    /* 0xC0000141 */ 59, 1114, 0, 0, 0, 0, 0, 124,
    /* 0xC0000149 */ 86, 0, 109, 1009, 1016, 0, 1005, 1118,
    /* 0xC0000151 */ 1376, 1377, 1378, 1379, 1380, 1381, 1382, 1383,
    /* 0xC0000159 */ 1007, 1384, 1385, 1017, 1386, 0, 0, 0,
    /* 0xC0000161 */ 0, 1113, 0, 0, 0, 0, 0, 0,
    /* 0xC0000169 */ 1126, 1127, 1128, 1119, 0, 0, 0, 0,
    /* 0xC0000171 */ 0, 1105, 1106, 1107, 1108, 1109, 1129, 1112,
    /* 0xC0000179 */ 0, 1387, 1388, 1018, 1019, 1389, 1390, 1020,
    /* 0xC0000181 */ 1021, 87, 1117, 22, 1117, 1117, 0, 1502,
    /* 0xC0000189 */ 19, 1786, 1787, 1788, 1789, 1500, 1501, 1790,
    /* 0xC0000191 */ 0, 1792, 1793, 1131, 1219, 1220, 1503, 1807,
    /* 0xC0000199 */ 1808, 1809, 1810,
};
// 0xC0000202 to 0xC00002EA
constexpr std::uint32_t kCodesC0000202[] = {
    /* 0xC0000202 */ 1394, 59, 1815, 1130, 1784, 1214, 1214, 68,
    /* 0xC000020A */ 52, 64, 64, 64, 68, 59, 59, 59,
    /* 0xC0000212 */ 59, 59, 59, 59, 50, 50, 0, 0,
    /* 0xC000021A */ 0, 0, 6118, 0, 0, 0, 1132, 193,
    /* 0xC0000222 */ 0, 0, 1907, 1168, 0, 0, 0, 0,
    /* 0xC000022A */ 0xC000022A, 0xC000022B, 0, 1237, 0, 0, 1170, 0,
    /* 0xC0000232 */ 0, 1908, 1909, 6, 1225, 1226, 1227, 1228,
    /* 0xC000023A */ 1229, 1230, 1231, 1232, 1233, 1234, 1235, 1236,
    /* 0xC0000242 */ 0, 1224, 0, 0, 1238, 1239, 1240, 193,
    /* 0xC000024A */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0xC0000252 */ 0, 1359, 0, 0, 0, 1232, 0, 1395,
    /* 0xC000025A */ 0, 0, 0, 0, 1058, 0, 0, 0,
    /* 0xC0000262 */ 182, 127, 288, 1142, 0, 4350, 0, 0,
    /* 0xC000026A */ 0, 0, 2001, 1201, 21, 0, 0, 0,
    /* 0xC0000272 */ 1169, 0, 0, 4390, 4393, 4394, 4392, 1920,
    /* 0xC000027A */ 0, 0, 0, 0, 0, 0, 1921, 161,
    /* 0xC0000282 */ 0, 1160, 1161, 1162, 1163, 1164, 0, 0,
    /* 0xC000028A */ 5, 5, 0, 5, 5, 5, 5, 6007,
    /* 0xC0000292 */ 6008, 6002, 0, 0, 0, 0, 0, 0,
    /* 0xC000029A */ 0, 0, 1, 0, 0, 0, 0, 0,
    /* 0xC00002A2 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0xC00002AA */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0xC00002B2 */ 4391, 0, 0, 0, 1617, 0, 0, 0,
    /* 0xC00002BA */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0xC00002C2 */ 0, 1397, 0, 998, 0, 0, 0, 0,
    /* 0xC00002CA */ 4328, 0, 1251, 0, 0, 0, 0, 0,
    /* 0xC00002D2 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0xC00002DA */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0xC00002E2 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0xC00002EA */ 82,
};
// 0xC0020001 to 0xC0020063
constexpr std::uint32_t kCodesC0020001[] = {
    /* 0xC0020001 */ 1700, 1701, 6, 1703, 1704, 1705, 1706, 1707,
    /* 0xC0020009 */ 1708, 1709, 1710, 1711, 1712, 1713, 1714, 1715,
    /* 0xC0020011 */ 1716, 1717, 1718, 1719, 1720, 1721, 1722, 1723,
    /* 0xC0020019 */ 1724, 1725, 1726, 1727, 1728, 0, 1730, 0,
    /* 0xC0020021 */ 1732, 1733, 1734, 1735, 1736, 1737, 0, 1739,
    /* 0xC0020029 */ 1740, 1741, 1742, 1743, 1744, 1745, 1746, 1747,
    /* 0xC0020031 */ 1748, 1749, 1750, 1751, 1752, 1753, 1754, 1755,
    /* 0xC0020039 */ 1756, 1757, 1758, 1759, 1760, 1761, 1762, 1763,
    /* 0xC0020041 */ 1764, 1765, 1766, 1767, 1768, 1769, 1770, 1771,
    /* 0xC0020049 */ 1791, 1806, 1898, 1899, 1900, 0, 1817, 1818,
    /* 0xC0020051 */ 1819, 1820, 1821, 1822, 1823, 0, 1825, 1826,
    /* 0xC0020059 */ 0, 0, 0, 0, 0, 0, 0, 0,
    /* 0xC0020061 */ 0, 1914, 1915,
};
// 0xC0030001 to 0xC003000C
constexpr std::uint32_t kCodesC0030001[] = {
    /* 0xC0030001 */ 1772, 1773, 1774, 6, 6, 1777, 1778, 1779,
    /* 0xC0030009 */ 1780, 1781, 1782, 1783,
};
// 0xC0030059 to 0xC0030061
constexpr std::uint32_t kCodesC0030059[] = {
    /* 0xC0030059 */ 1827, 1828, 1829, 1830, 0, 1832, 1916, 1917,
    /* 0xC0030061 */ 1918,
};
// 0xC0050003 to 0xC0050004
constexpr std::uint32_t kCodesC0050003[] = {
    /* 0xC0050003 */ 1117, 1110,
};
// 0xC0980001 to 0xC0980008
constexpr std::uint32_t kCodesC0980001[] = {
    /* 0xC0980001 */ 55, 55, 0, 0, 0, 0, 0, 55,
};

constexpr StatusRange kStatusRanges[] = {
    Range(0x00000103, kCodes00000103),
    Range(0x40000002, kCodes40000002),
    Range(0x40020056, kCodes40020056),
    Range(0x400200AF, kCodes400200AF),
    Range(0x80000001, kCodes80000001),
    Range(0x80000288, kCodes80000288),
    Range(0x80090300, kCodes80090300),
    Range(0xC0000001, kCodesC0000001),
    Range(0xC0000202, kCodesC0000202),
    Range(0xC0020001, kCodesC0020001),
    Range(0xC0030001, kCodesC0030001),
    Range(0xC0030059, kCodesC0030059),
    Range(0xC0050003, kCodesC0050003),
    Range(0xC0980001, kCodesC0980001),
    {0, 0, nullptr},  // end row
};
// clang-format on

}  // namespace

namespace internal {

std::span<const StatusRange> StatusRangeTable() { return kStatusRanges; }

}  // namespace internal

std::uint32_t plRtlNtStatusToDosError(std::uint32_t status) {
  if (status == 0 || (status & kCustomerFlag) != 0) {
    return status;
  }
  // HRESULTs of the Win32 facility carry the error code in their low word.
  if ((status & 0xFFFF0000) == 0x80070000) {
    return status & 0xFFFF;
  }
  // Statuses of the form 0xDxxxxxxx are looked up as 0xCxxxxxxx.
  const std::uint32_t key = (status & 0xF0000000) == 0xD0000000 ? status & 0xCFFFFFFF : status;
  for (const StatusRange& range : kStatusRanges) {
    // The end row's first status is 0, which no key is below: the walk ends
    // there at the latest.
    if (key < range.first_status) {
      break;
    }
    const std::uint32_t index = key - range.first_status;
    if (index < range.count) {
      const std::uint32_t code = range.error_codes[index];
      if (code != 0) {
        QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                      "[plRtlNtStatusToDosError] status=0x{:X} => 0x{:X}", key, code);
        return code;
      }
      break;
    }
  }
  // Statuses of facility 1 without an entry carry the error code in their
  // low word.
  if ((key & 0xFFFF0000) == 0xC0010000) {
    return key & 0xFFFF;
  }
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace,
                "[plRtlNtStatusToDosError] lookup failed for 0x{:X}", key);
  return X_ERROR_MR_MID_NOT_FOUND;
}

std::uint32_t RtlNtStatusToDosError_entry(std::uint32_t status) {
  const std::uint32_t code = plRtlNtStatusToDosError(status);
  QEL_LOG_NOISY(log::krnl(), ::qel::LogLevel::trace, "[RtlNtStatusToDosError] status={:#x} -> {}",
                status, code);
  return code;
}

QEL_EXPORT(RtlNtStatusToDosError, RtlNtStatusToDosError_entry);

}  // namespace qel::kernel::xboxkrnl
