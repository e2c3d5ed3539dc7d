// Title data (XDBF) as an executable's resource or a content package carries
// it: every lookup the runtime makes, over the raw bytes.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "qel/system/xdbf_utils.h"

namespace {

using qel::fuzz::Require;
using qel::system::XLanguage;
using qel::system::util::XdbfBlock;
using qel::system::util::XdbfGameData;
using qel::system::util::XdbfSection;

// A block found must lie wholly inside the bytes it was found in.
void RequireInside(const XdbfBlock& block, const std::uint8_t* data, std::size_t size) {
  if (!block) return;
  Require(block.buffer >= data && block.size <= size &&
              static_cast<std::size_t>(block.buffer - data) <= size - block.size,
          "an XDBF block lies outside the database");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  XdbfGameData game_data(data, size);
  if (!game_data.is_valid()) {
    Require(!game_data.icon() && game_data.title().empty() && game_data.GetAchievements().empty(),
            "an invalid database answers a lookup");
    return 0;
  }

  RequireInside(game_data.icon(), data, size);
  XLanguage default_language = game_data.default_language();
  game_data.title();
  // One past the last language the console knows, for a table of an unknown one.
  for (std::uint32_t language = 0; language <= 13; ++language) {
    game_data.GetExistingLanguage(static_cast<XLanguage>(language));
    RequireInside(game_data.GetEntry(XdbfSection::kSectionStringTable, language), data, size);
  }
  for (const auto& achievement : game_data.GetAchievements()) {
    game_data.GetStringTableEntry(default_language, achievement.label_id());
    game_data.GetStringTableEntry(default_language, achievement.description_id());
    game_data.GetStringTableEntry(default_language, achievement.unachieved_id());
    RequireInside(game_data.GetEntry(XdbfSection::kSectionImage, achievement.image_id()), data,
                  size);
  }
  for (std::uint16_t section = 0; section <= 4; ++section) {
    RequireInside(game_data.GetEntry(static_cast<XdbfSection>(section), 0x8000), data, size);
  }
  return 0;
}
