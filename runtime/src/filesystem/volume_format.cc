#include "filesystem/volume_format.h"

#include "qel/core/utf8.h"

namespace qel::filesystem::internal {

namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date; the month may
// lie outside 1..12 and the day outside the month, both carry over.
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  // Normalise the month into 1..12 first, moving whole years.
  const std::int64_t month_index = month - 1;
  const std::int64_t year_carry = month_index >= 0 ? month_index / 12 : (month_index - 11) / 12;
  year += year_carry;
  month = month_index - year_carry * 12 + 1;
  // Counted from 1 March so that the leap day ends the year.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // The day of the month is added last, so day 0 and days past the month's
  // end carry over into the neighbouring months.
  return era * 146097 + day_of_era - 719468 + (day - 1);
}

}  // namespace

std::uint64_t FatDateTimeToFileTime(std::uint32_t date, std::uint32_t time) {
  const std::int64_t year = 1980 + ((date >> 9) & 0x7F);
  const std::int64_t month = (date >> 5) & 0xF;
  const std::int64_t day = date & 0x1F;
  const std::int64_t hour = (time >> 11) & 0x1F;
  const std::int64_t minute = (time >> 5) & 0x3F;
  const std::int64_t second = 2 * (time & 0x1F);
  const std::int64_t seconds =
      DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // The earliest representable value (month 0 of 1980, day 0) is still after
  // 1970, so the sum never goes negative.
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 10'000'000 + kUnixEpochFileTime;
}

std::string EntryNameFromBytes(std::span<const std::uint8_t> bytes) {
  std::string name(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (string::utf8_is_valid(name)) return name;
  std::string latin1;
  latin1.reserve(bytes.size() * 2);
  for (std::uint8_t byte : bytes) {
    if (byte < 0x80) {
      latin1 += static_cast<char>(byte);
    } else {
      latin1 += static_cast<char>(0xC0 | (byte >> 6));
      latin1 += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return latin1;
}

}  // namespace qel::filesystem::internal
