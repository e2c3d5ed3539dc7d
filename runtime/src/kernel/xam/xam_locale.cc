// The XAM locale exports: which locale, language and country the console is
// set to, the maps between the console's ids and the online service's, and
// their two-letter codes as guest text. The country comes from
// user_country at each call; the language is always English.

#include "kernel/xam/xam_locale.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "kernel/xam/xam_locale_exports.h"
#include "kernel/xam/xam_results.h"
#include "qel/core/byte_order.h"
#include "qel/core/status.h"
#include "qel/kernel/export_marshal.h"

namespace qel::kernel::xam {

namespace {

using Code = std::u16string_view;

// Row number is the console's country id. An empty row is an id with no country: Row answers null
// for it and the maps give it 0. ZZ stands twice, at 0 and 111, so a search by code only ever
// finds row 0 and the maps have to set 111 by hand.
constexpr Code kCountryCodeTable[] = {
    u"ZZ", u"AE", u"AL", u"AM", u"AR", u"AT", u"AU", u"AZ", u"BE", u"BG",  //
    u"BH", u"BN", u"BO", u"BR", u"BY", u"BZ", u"CA", u"",   u"CH", u"CL",  //
    u"CN", u"CO", u"CR", u"CZ", u"DE", u"DK", u"DO", u"DZ", u"EC", u"EE",  //
    u"EG", u"ES", u"FI", u"FO", u"FR", u"GB", u"GE", u"GR", u"GT", u"HK",  //
    u"HN", u"HR", u"HU", u"ID", u"IE", u"IL", u"IN", u"IQ", u"IR", u"IS",  //
    u"IT", u"JM", u"JO", u"JP", u"KE", u"KG", u"KR", u"KW", u"KZ", u"LB",  //
    u"LI", u"LT", u"LU", u"LV", u"LY", u"MA", u"MC", u"MK", u"MN", u"MO",  //
    u"MV", u"MX", u"MY", u"NI", u"NL", u"NO", u"NZ", u"OM", u"PA", u"PE",  //
    u"PH", u"PK", u"PL", u"PR", u"PT", u"PY", u"QA", u"RO", u"RU", u"SA",  //
    u"SE", u"SG", u"SI", u"SK", u"",   u"SV", u"SY", u"TH", u"TN", u"TR",  //
    u"TT", u"TW", u"UA", u"US", u"UY", u"UZ", u"VE", u"VN", u"YE", u"ZA",  //
    u"ZW", u"ZZ",
};
// The map arrays below repeat this length as a literal, and kUnknownCountry is its last index; a
// row added or lost must stop the build, since it would shift the ids after it.
static_assert(std::size(kCountryCodeTable) == 112);

// Rows 0 to 110 are the countries'; the online service adds its own.
constexpr Code kOnlineCountryCodeTable[] = {
    u"ZZ", u"AE", u"AL", u"AM", u"AR", u"AT", u"AU", u"AZ", u"BE", u"BG",  //
    u"BH", u"BN", u"BO", u"BR", u"BY", u"BZ", u"CA", u"",   u"CH", u"CL",  //
    u"CN", u"CO", u"CR", u"CZ", u"DE", u"DK", u"DO", u"DZ", u"EC", u"EE",  //
    u"EG", u"ES", u"FI", u"FO", u"FR", u"GB", u"GE", u"GR", u"GT", u"HK",  //
    u"HN", u"HR", u"HU", u"ID", u"IE", u"IL", u"IN", u"IQ", u"IR", u"IS",  //
    u"IT", u"JM", u"JO", u"JP", u"KE", u"KG", u"KR", u"KW", u"KZ", u"LB",  //
    u"LI", u"LT", u"LU", u"LV", u"LY", u"MA", u"MC", u"MK", u"MN", u"MO",  //
    u"MV", u"MX", u"MY", u"NI", u"NL", u"NO", u"NZ", u"OM", u"PA", u"PE",  //
    u"PH", u"PK", u"PL", u"PR", u"PT", u"PY", u"QA", u"RO", u"RU", u"SA",  //
    u"SE", u"SG", u"SI", u"SK", u"",   u"SV", u"SY", u"TH", u"TN", u"TR",  //
    u"TT", u"TW", u"UA", u"US", u"UY", u"UZ", u"VE", u"VN", u"YE", u"ZA",  //
    u"ZW", u"AF", u"",   u"AD", u"AO", u"AI", u"",   u"AG", u"AW", u"BS",  //
    u"BD", u"BB", u"BJ", u"BM", u"BT", u"BA", u"BW", u"BF", u"BI", u"KH",  //
    u"CM", u"CV", u"KY", u"CF", u"TD", u"CX", u"CC", u"KM", u"CG", u"CD",  //
    u"CK", u"CI", u"CY", u"DJ", u"DM", u"",   u"GQ", u"ER", u"ET", u"FK",  //
    u"FJ", u"GF", u"PF", u"GA", u"GM", u"GH", u"GI", u"GL", u"GD", u"GP",  //
    u"",   u"GG", u"GN", u"GW", u"GY", u"HT", u"JE", u"KI", u"LA", u"LS",  //
    u"LR", u"MG", u"MW", u"ML", u"MT", u"MH", u"MQ", u"MR", u"MU", u"YT",  //
    u"FM", u"MD", u"ME", u"MS", u"MZ", u"MM", u"NA", u"NR", u"NP", u"AN",  //
    u"NC", u"NE", u"NG", u"NU", u"NF", u"",   u"PW", u"PS", u"PG", u"PN",  //
    u"RE", u"RW", u"WS", u"SM", u"ST", u"SN", u"RS", u"SC", u"SL", u"SB",  //
    u"SO", u"LK", u"SH", u"KN", u"LC", u"PM", u"VC", u"SR", u"SZ", u"TJ",  //
    u"TZ", u"TL", u"TG", u"TK", u"TO", u"TM", u"TC", u"TV", u"UG", u"VU",  //
    u"VA", u"",   u"VG", u"WF", u"EH", u"ZM", u"ZZ",
};
static_assert(std::size(kOnlineCountryCodeTable) == 237);

// Row number is the locale id. These are country codes in an order of their own, so a country id
// reaches its locale by comparing text, not by index. ZZ is at 0 and again at 38, in the middle of
// the table rather than at its end.
constexpr Code kLocaleCodeTable[] = {
    u"ZZ", u"AU", u"AT", u"BE", u"BR", u"CA", u"CL", u"CN", u"CO", u"CZ",  //
    u"DK", u"FI", u"FR", u"DE", u"GR", u"HK", u"HU", u"IN", u"IE", u"IT",  //
    u"JP", u"KR", u"MX", u"NL", u"NZ", u"NO", u"PL", u"PT", u"SG", u"SK",  //
    u"ZA", u"ES", u"SE", u"CH", u"TW", u"GB", u"US", u"RU", u"ZZ", u"TR",  //
    u"AR", u"SA", u"IL", u"AE",
};
static_assert(std::size(kLocaleCodeTable) == 44);

// Row number is the console's language id. Row 10 is empty, and zh stands at both 8 and 17, so a
// search by code gives 8 and row 17 has to be assigned explicitly.
constexpr Code kLanguageCodeTable[] = {
    u"zz", u"en", u"ja", u"de", u"fr", u"es", u"it", u"ko", u"zh", u"pt",  //
    u"",   u"pl", u"ru", u"sv", u"tr", u"nb", u"nl", u"zh",
};
static_assert(std::size(kLanguageCodeTable) == 18);

// Row number is the online service's language id. Rows 0 to 9 match the console's table, but later
// ones differ: sv is 17 here and 13 there. Here too zh appears twice, at 8 and 10.
constexpr Code kOnlineLanguageCodeTable[] = {
    u"zz", u"en", u"ja", u"de", u"fr", u"es", u"it", u"ko", u"zh", u"pt",  //
    u"zh", u"pl", u"ru", u"da", u"fi", u"nb", u"nl", u"sv", u"cs", u"el",  //
    u"hu", u"sk", u"id", u"ms", u"ar", u"bg", u"et", u"hr", u"he", u"is",  //
    u"kk", u"lt", u"lv", u"ro", u"sl", u"th", u"tr", u"uk", u"vi", u"ps",  //
    u"sq", u"hy", u"bn", u"be", u"km", u"am", u"fo", u"ka", u"kl", u"sw",  //
    u"ky", u"lb", u"mk", u"mt", u"mn", u"ne", u"ur", u"rw", u"wo", u"si",  //
    u"tk",
};
static_assert(std::size(kOnlineLanguageCodeTable) == 61);

// The first row of `table` with `code`, or `fallback`.
template <std::size_t N>
constexpr std::uint8_t FindCode(const Code (&table)[N], Code code, std::uint8_t fallback) {
  // Empty text marks a row without a code, so it must not count as equal to an empty row of the
  // other table.
  if (code.empty()) return fallback;
  for (std::size_t i = 0; i < N; ++i) {
    // The cast loses nothing, as the longest table has 237 rows and each index fits in 8 bits.
    if (table[i] == code) return static_cast<std::uint8_t>(i);
  }
  return fallback;
}

// The second ZZ ("no country") of each table maps to the second ZZ of the
// other.
constexpr std::uint8_t kUnknownCountry = 111;
constexpr std::uint8_t kUnknownLocale = 38;
constexpr std::uint8_t kUnknownOnlineCountry = 236;

// Built at compile time by looking up each country's code among the locales: US is country 103 and
// locale 36, so map[103] is 36. A country with no locale of its own, such as AL, gets 0.
constexpr auto kCountryToLocale = [] {
  std::array<std::uint8_t, 112> map{};
  for (std::size_t c = 0; c < map.size(); ++c) map[c] = FindCode(kLocaleCodeTable, kCountryCodeTable[c], 0);
  // The search stops at the first ZZ and would leave 0 here.
  map[kUnknownCountry] = kUnknownLocale;
  return map;
}();

// The two services share rows 0 to 110, so those are copied. The countries only the online table
// has, 111 to 235, keep the 0 from the array's initialization.
constexpr auto kOnlineCountryToLocale = [] {
  std::array<std::uint8_t, 237> map{};
  // The loop must stop before 111: that id is the second ZZ for the console but AF online, and
  // copying it would give AF locale 38.
  for (std::size_t c = 0; c < kUnknownCountry; ++c) map[c] = kCountryToLocale[c];
  map[kUnknownOnlineCountry] = kUnknownLocale;
  return map;
}();

// Identity for the shared rows, except that the empty ones, 17 and 94, become 0. Online-only
// countries also become 0, so AF (111) does not turn into the console's 111.
constexpr auto kOnlineCountryToCountry = [] {
  std::array<std::uint8_t, 237> map{};
  for (std::size_t c = 0; c < kUnknownCountry; ++c) {
    map[c] = kCountryCodeTable[c].empty() ? 0 : static_cast<std::uint8_t>(c);
  }
  map[kUnknownOnlineCountry] = kUnknownCountry;
  return map;
}();

// Runs the other way by searching the online codes: JP is locale 20 and online country 53. Every
// locale other than the two ZZ rows has its code among the shared rows.
constexpr auto kLocaleToOnlineCountry = [] {
  std::array<std::uint8_t, 44> map{};
  for (std::size_t l = 0; l < map.size(); ++l) {
    map[l] = FindCode(kOnlineCountryCodeTable, kLocaleCodeTable[l], 0);
  }
  // Locale 0 is ZZ, for which the search returns 0; this replaces that result with 2, so entry 0
  // does not follow from the code tables.
  map[0] = 2;
  map[kUnknownLocale] = kUnknownOnlineCountry;
  return map;
}();

// The fallback is 1, English: da (13) has no row in the console's table and becomes 1, while sv
// (17) is found at 13.
constexpr auto kOnlineLanguageToLanguage = [] {
  std::array<std::uint8_t, 61> map{};
  for (std::size_t l = 0; l < map.size(); ++l) {
    map[l] = FindCode(kLanguageCodeTable, kOnlineLanguageCodeTable[l], 1);
  }
  // The search gives 8 for both zh rows; without this line the two kinds of Chinese would become
  // one.
  map[10] = 17;  // traditional Chinese
  return map;
}();
// Spot checks on the finished maps: zh keeps id 8, da falls back to English, and US goes from
// country 103 to locale 36 and back. A row slipped in one table while its length stays the same
// can fail here.
static_assert(kOnlineLanguageToLanguage[8] == 8 && kOnlineLanguageToLanguage[13] == 1);
static_assert(kCountryToLocale[103] == 36 && kLocaleToOnlineCountry[36] == 103);

// Returns the row's text, or null for an id past the table or an empty row. The pointer alone
// carries no length; callers may read up to the terminator because each row views a whole string
// literal.
template <std::size_t N>
const char16_t* Row(const Code (&table)[N], std::uint8_t id) {
  if (id >= N || table[id].empty()) return nullptr;
  return table[id].data();
}

// An id past the map gives 0 instead of a read out of bounds. For online languages this differs
// from the fallback inside the map: 13 gives 1, but 61 gives 0.
template <std::size_t N>
std::uint8_t Map(const std::array<std::uint8_t, N>& map, std::uint8_t id) {
  return id < N ? map[id] : 0;
}

// The results are rows of kLocaleCodeTable and must move with it. The exact test for 0x0101 has to
// come before the test of the high byte, which is 1 there as well: 0x0101 gives JP, any other
// region with that byte gives KR.
std::uint8_t RegionDefaultLocale() {
  const std::uint32_t region = plXGetGameRegion();
  const std::uint32_t high = (region >> 8) & 0xFF;
  if (region == 0x0101) return 20;  // JP
  if (high == 1) return 21;         // KR
  if (high == 2) return 35;         // GB
  return 36;                        // US
}

// Read afresh at each call, so a changed flag takes effect at the next one. Only the low 8 bits
// count: 359 reads as 103.
std::uint8_t CurrentCountry() { return static_cast<std::uint8_t>(QEL_FLAG(user_country).load()); }

// Stores `text` and a 0 unit when the buffer holds both.
X_RESULT StoreCode(std::u16string_view text, std::uint32_t buffer_size,
                   MappedPtr<std::uint8_t> buffer) {
  // The size counts 16-bit units, not bytes: "US" needs 3, which is 6 bytes. It is tested before
  // the pointer, so a null buffer with size 0 reports a buffer too small. Nothing is written on
  // either failure.
  if (buffer_size < text.size() + 1) return X_E_INSUFFICIENT_BUFFER;
  if (!buffer) return X_E_INVALIDARG;
  for (std::size_t i = 0; i < text.size(); ++i) {
    StoreBigEndian<std::uint16_t>(buffer.get() + 2 * i, static_cast<std::uint16_t>(text[i]));
  }
  StoreBigEndian<std::uint16_t>(buffer.get() + 2 * text.size(), 0);
  return X_ERROR_SUCCESS;
}

// Order decides which error the guest sees: a size with the top bit set is refused first, even for
// an unknown id, then a missing code, and only then a short or null buffer.
X_RESULT StoreRow(const char16_t* code, std::uint32_t buffer_size, MappedPtr<std::uint8_t> buffer) {
  if (static_cast<std::int32_t>(buffer_size) < 0) return X_E_INVALIDARG;
  if (!code) return X_E_NOT_FOUND;
  return StoreCode(code, buffer_size, buffer);
}

// Joins two codes with a hyphen: "en" and "US" make "en-US", which needs 6 units. If either code
// is missing the result is not found, and no half is stored.
X_RESULT StorePair(const char16_t* first, const char16_t* second, std::uint32_t buffer_size,
                   MappedPtr<std::uint8_t> buffer) {
  if (static_cast<std::int32_t>(buffer_size) < 0) return X_E_INVALIDARG;
  if (!first || !second) return X_E_NOT_FOUND;
  std::u16string text(first);
  text += u'-';
  text += second;
  return StoreCode(text, buffer_size, buffer);
}

// Guest arguments arrive as 32-bit words, but ids are 8 bits; the upper bits are dropped, so 0x167
// means id 0x67, 103.
std::uint8_t Id(std::uint32_t value) { return static_cast<std::uint8_t>(value); }

}  // namespace

std::uint8_t plXamGetLocaleFromCountry(std::uint8_t country) {
  return Map(kCountryToLocale, country);
}

// The region decides only when the country id is outside the map. A valid id without a locale,
// such as 17, still returns 0.
std::uint8_t plXamGetLocale() {
  const std::uint8_t country = CurrentCountry();
  return country < kCountryToLocale.size() ? kCountryToLocale[country] : RegionDefaultLocale();
}

// The caller states the highest ids it knows. With country 103, a max_country of 50 or a
// max_locale of 30 leads to the region's default; that default is returned without comparing it to
// max_locale.
std::uint8_t plXamGetLocaleEx(std::uint8_t max_country, std::uint8_t max_locale) {
  const std::uint8_t country = CurrentCountry();
  if (country > max_country) return RegionDefaultLocale();
  // Reached only when max_country itself allows ids of 112 and above; the answer is then 0, where
  // plXamGetLocale would use the region.
  if (country >= kCountryToLocale.size()) return 0;
  const std::uint8_t locale = kCountryToLocale[country];
  return locale <= max_locale ? locale : RegionDefaultLocale();
}

std::uint8_t plXamGetOnlineCountryFromLocale(std::uint8_t locale) {
  return Map(kLocaleToOnlineCountry, locale);
}
std::uint8_t plXamGetLocaleFromOnlineCountry(std::uint8_t online_country) {
  return Map(kOnlineCountryToLocale, online_country);
}
std::uint8_t plXamGetCountryFromOnlineCountry(std::uint8_t online_country) {
  return Map(kOnlineCountryToCountry, online_country);
}
std::uint8_t plXamGetLanguageFromOnlineLanguage(std::uint8_t online_language) {
  return Map(kOnlineLanguageToLanguage, online_language);
}

const char16_t* plXamGetCountryString(std::uint8_t country) {
  return Row(kCountryCodeTable, country);
}
const char16_t* plXamGetOnlineCountryString(std::uint8_t online_country) {
  return Row(kOnlineCountryCodeTable, online_country);
}
const char16_t* plXamGetLocaleString(std::uint8_t locale) { return Row(kLocaleCodeTable, locale); }
const char16_t* plXamGetLanguageString(std::uint8_t language) {
  return Row(kLanguageCodeTable, language);
}
const char16_t* plXamGetOnlineLanguageString(std::uint8_t online_language) {
  return Row(kOnlineLanguageCodeTable, online_language);
}

std::uint32_t XamGetLocale_entry() { return plXamGetLocale(); }
// Both limits are cut to 8 bits before they are compared, so 0x100 acts as 0.
std::uint32_t XamGetLocaleEx_entry(std::uint32_t max_country, std::uint32_t max_locale) {
  return plXamGetLocaleEx(Id(max_country), Id(max_locale));
}
std::uint32_t XamGetOnlineCountryFromLocale_entry(std::uint32_t locale) {
  return plXamGetOnlineCountryFromLocale(Id(locale));
}
std::uint32_t XamGetLocaleFromOnlineCountry_entry(std::uint32_t country) {
  return plXamGetLocaleFromOnlineCountry(Id(country));
}
std::uint32_t XamGetCountryFromOnlineCountry_entry(std::uint32_t country) {
  return plXamGetCountryFromOnlineCountry(Id(country));
}
std::uint32_t XamGetLanguageFromOnlineLanguage_entry(std::uint32_t language) {
  return plXamGetLanguageFromOnlineLanguage(Id(language));
}

std::uint32_t XamGetCountryString_entry(std::uint32_t id, std::uint32_t size,
                                        MappedPtr<std::uint8_t> buffer) {
  return StoreRow(plXamGetCountryString(Id(id)), size, buffer);
}
std::uint32_t XamGetOnlineCountryString_entry(std::uint32_t id, std::uint32_t size,
                                              MappedPtr<std::uint8_t> buffer) {
  return StoreRow(plXamGetOnlineCountryString(Id(id)), size, buffer);
}
std::uint32_t XamGetLocaleString_entry(std::uint32_t id, std::uint32_t size,
                                       MappedPtr<std::uint8_t> buffer) {
  return StoreRow(plXamGetLocaleString(Id(id)), size, buffer);
}
std::uint32_t XamGetLanguageString_entry(std::uint32_t id, std::uint32_t size,
                                         MappedPtr<std::uint8_t> buffer) {
  return StoreRow(plXamGetLanguageString(Id(id)), size, buffer);
}
std::uint32_t XamGetOnlineLanguageString_entry(std::uint32_t id, std::uint32_t size,
                                               MappedPtr<std::uint8_t> buffer) {
  return StoreRow(plXamGetOnlineLanguageString(Id(id)), size, buffer);
}
// Takes the console's ids for both halves: language 1 and locale 36 give "en-US". Language 10 has
// no code, so it is not found whatever the locale.
std::uint32_t XamGetLanguageLocaleString_entry(std::uint32_t language, std::uint32_t locale,
                                               std::uint32_t size,
                                               MappedPtr<std::uint8_t> buffer) {
  return StorePair(plXamGetLanguageString(Id(language)), plXamGetLocaleString(Id(locale)), size,
                   buffer);
}
// Same joining with the online tables, which reach further: language 13 and country 25 give
// "da-DK", a language the console's own table lacks. The second id is a country here, not a
// locale.
std::uint32_t XamGetOnlineLanguageAndCountryString_entry(std::uint32_t language,
                                                         std::uint32_t country,
                                                         std::uint32_t size,
                                                         MappedPtr<std::uint8_t> buffer) {
  return StorePair(plXamGetOnlineLanguageString(Id(language)),
                   plXamGetOnlineCountryString(Id(country)), size, buffer);
}

QEL_EXPORT(XamGetLocale, XamGetLocale_entry);
QEL_EXPORT(XamGetLocaleEx, XamGetLocaleEx_entry);
QEL_EXPORT(XamGetOnlineCountryFromLocale, XamGetOnlineCountryFromLocale_entry);
QEL_EXPORT(XamGetLocaleFromOnlineCountry, XamGetLocaleFromOnlineCountry_entry);
QEL_EXPORT(XamGetCountryFromOnlineCountry, XamGetCountryFromOnlineCountry_entry);
QEL_EXPORT(XamGetLanguageFromOnlineLanguage, XamGetLanguageFromOnlineLanguage_entry);
QEL_EXPORT(XamGetCountryString, XamGetCountryString_entry);
QEL_EXPORT(XamGetOnlineCountryString, XamGetOnlineCountryString_entry);
QEL_EXPORT(XamGetLocaleString, XamGetLocaleString_entry);
QEL_EXPORT(XamGetLanguageString, XamGetLanguageString_entry);
QEL_EXPORT(XamGetOnlineLanguageString, XamGetOnlineLanguageString_entry);
QEL_EXPORT(XamGetLanguageLocaleString, XamGetLanguageLocaleString_entry);
QEL_EXPORT(XamGetOnlineLanguageAndCountryString, XamGetOnlineLanguageAndCountryString_entry);

// Locale exports the runtime does not implement: each logs its name and
// leaves the registers as they were.

}  // namespace qel::kernel::xam
