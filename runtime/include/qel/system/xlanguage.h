#pragma once

// The console's language numbers, as titles store them in their title data
// (the id of each string table, the default language of the title settings)
// and as the system settings report the player's language.

#include <cstdint>

namespace qel::system {

enum class XLanguage : std::uint32_t {
  kInvalid = 0,
  kEnglish = 1,
  kJapanese = 2,
  kGerman = 3,
  kFrench = 4,
  kSpanish = 5,
  kItalian = 6,
  kKorean = 7,
  kTChinese = 8,
  kPortuguese = 9,
  kSChinese = 10,
  kPolish = 11,
  kRussian = 12,
};

}  // namespace qel::system
