// Run-time library time-field and checksum exports: guest system time (100 ns
// intervals since 1601-01-01, proleptic Gregorian calendar) to calendar
// fields and back, and the CRC-32 of ISO 3309 / ITU-T V.42.

#include <array>
#include <cstdint>
#include <limits>

#include "kernel/xboxkrnl/xboxkrnl_rtl_exports.h"

namespace qel::kernel::xboxkrnl {

namespace {

constexpr std::uint64_t kTicksPerMillisecond = 10'000;
constexpr std::uint64_t kTicksPerSecond = 1000 * kTicksPerMillisecond;
constexpr std::uint64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr std::uint64_t kTicksPerHour = 60 * kTicksPerMinute;

// Floor division and the matching remainder, for counts before 1970.
constexpr std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct CivilDate {
  std::int64_t year;
  std::uint32_t month;  // 1 to 12
  std::uint32_t day;    // 1 to 31
};

// Days from 1970-01-01 to the date, by eras of 400 years (146,097 days) that
// start on 1 March, so the leap day ends each era-year.
constexpr std::int64_t DaysFromCivil(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = FloorDiv(year, 400);
  const std::int64_t year_of_era = year - era * 400;                        // 0 to 399
  const std::int64_t month_from_march = month > 2 ? month - 3 : month + 9;  // 0 to 11
  const std::int64_t day_of_year = (153 * month_from_march + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + day_of_era - 719'468;
}

constexpr CivilDate CivilFromDays(std::int64_t days) {
  days += 719'468;
  const std::int64_t era = FloorDiv(days, 146'097);
  const std::int64_t day_of_era = days - era * 146'097;  // 0 to 146096
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const std::int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t month_from_march = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<std::uint32_t>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const auto month = static_cast<std::uint32_t>(month_from_march < 10 ? month_from_march + 3
                                                                      : month_from_march - 9);
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr bool IsLeapYear(std::uint32_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

constexpr std::uint32_t DaysInMonth(std::uint32_t year, std::uint32_t month) {
  constexpr std::uint32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

static_assert(DaysFromCivil(1970, 1, 1) == 0);
static_assert(DaysFromCivil(1601, 1, 1) == -134'774);
static_assert(CivilFromDays(-134'774).year == 1601);
static_assert(CivilFromDays(11'016).month == 2 && CivilFromDays(11'016).day == 29);  // 2000

// The table of the reflected polynomial 0xEDB88320, one entry per byte value.
constexpr std::array<std::uint32_t, 256> MakeCrc32Table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int k = 0; k < 8; ++k) {
      c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    table[n] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrc32Table = MakeCrc32Table();

}  // namespace

void RtlTimeToTimeFields_entry(MappedPtr<const endian_store<std::uint64_t>> time,
                               MappedPtr<X_TIME_FIELDS> fields) {
  // Signed: times before 1970 give negative day counts and still correct
  // fields.
  const auto since_1970 = static_cast<std::int64_t>(time->get() - kTimeTo1970);
  const std::int64_t days = FloorDiv(since_1970, static_cast<std::int64_t>(kTicksPerDay));
  const auto rest =
      static_cast<std::uint64_t>(since_1970 - days * static_cast<std::int64_t>(kTicksPerDay));
  const CivilDate date = CivilFromDays(days);
  // 1970-01-01 was a Thursday.
  const std::int64_t weekday = days >= -4 ? (days + 4) % 7 : 6 - ((-days - 5) % 7);
  // The part below one millisecond is dropped.
  const std::uint64_t ms = rest / kTicksPerMillisecond;

  fields->year = static_cast<std::uint16_t>(date.year);
  fields->month = static_cast<std::uint16_t>(date.month);
  fields->day = static_cast<std::uint16_t>(date.day);
  fields->hour = static_cast<std::uint16_t>(ms / 3'600'000);
  fields->minute = static_cast<std::uint16_t>(ms % 3'600'000 / 60'000);
  fields->second = static_cast<std::uint16_t>(ms % 60'000 / 1'000);
  fields->milliseconds = static_cast<std::uint16_t>(ms % 1'000);
  fields->weekday = static_cast<std::uint16_t>(weekday);
}

std::uint32_t RtlTimeFieldsToTime_entry(MappedPtr<const X_TIME_FIELDS> fields,
                                        MappedPtr<endian_store<std::uint64_t>> time) {
  const std::uint32_t year = fields->year;
  const std::uint32_t month = fields->month;
  const std::uint32_t day = fields->day;
  const std::uint32_t hour = fields->hour;
  const std::uint32_t minute = fields->minute;
  const std::uint32_t second = fields->second;
  const std::uint32_t milliseconds = fields->milliseconds;
  // The weekday is not read.
  if (year < 1601 || month == 0 || month > 12 || day == 0 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59 || milliseconds > 999) {
    return 0;
  }
  const auto days_since_1601 =
      static_cast<std::uint64_t>(DaysFromCivil(year, month, day) - DaysFromCivil(1601, 1, 1));
  const std::uint64_t time_of_day = hour * kTicksPerHour + minute * kTicksPerMinute +
                                    second * kTicksPerSecond + milliseconds * kTicksPerMillisecond;
  // Dates after 60056-05-28 lie beyond the 64-bit time: invalid, rather than
  // a time wrapped into the past.
  if (days_since_1601 > (std::numeric_limits<std::uint64_t>::max() - time_of_day) / kTicksPerDay) {
    return 0;
  }
  *time = days_since_1601 * kTicksPerDay + time_of_day;
  return 1;
}

std::uint32_t RtlComputeCrc32_entry(std::uint32_t initial, MappedPtr<const std::uint8_t> data,
                                    std::uint32_t length) {
  if (length == 0) {
    return initial;
  }
  std::uint32_t crc = ~initial;
  for (std::uint32_t i = 0; i < length; ++i) {
    crc = kCrc32Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

}  // namespace qel::kernel::xboxkrnl
