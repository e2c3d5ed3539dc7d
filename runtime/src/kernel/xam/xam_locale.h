#pragma once

// The console's locale, language and country numbering: the current locale
// from user_country (or the game region's default), maps between the
// console's ids and the online service's, and the two-letter codes of each.
// Constant tables; any thread.

#include <cstdint>

namespace qel::kernel::xam {

std::uint8_t plXamGetLocale();
// The locale, limited to the highest country and locale ids a title knows.
std::uint8_t plXamGetLocaleEx(std::uint8_t max_country, std::uint8_t max_locale);
std::uint8_t plXamGetLocaleFromCountry(std::uint8_t country);
std::uint8_t plXamGetOnlineCountryFromLocale(std::uint8_t locale);
std::uint8_t plXamGetLocaleFromOnlineCountry(std::uint8_t online_country);
std::uint8_t plXamGetCountryFromOnlineCountry(std::uint8_t online_country);
std::uint8_t plXamGetLanguageFromOnlineLanguage(std::uint8_t online_language);

// The code of a row (upper-case countries and locales, lower-case
// languages), or null past the table or for an empty row.
const char16_t* plXamGetCountryString(std::uint8_t country);
const char16_t* plXamGetOnlineCountryString(std::uint8_t online_country);
const char16_t* plXamGetLocaleString(std::uint8_t locale);
const char16_t* plXamGetLanguageString(std::uint8_t language);
const char16_t* plXamGetOnlineLanguageString(std::uint8_t online_language);

// The game region the title information reports (0xFFFF: every region).
std::uint32_t plXGetGameRegion();

}  // namespace qel::kernel::xam
