/*
 * Sorts a material's attribute text into the class fields of a CapturedItem. ApplyMaterialClass
 * strips the garment suffix first, so that later tests see the plain name, then sets flags by
 * comparison and takes kind numbers from ordered tables. In a table the first matching row wins,
 * so a row's place matters wherever two rows fit the same text. Some fields are reset for each
 * text, while others keep the caller's value when nothing matches.
 */
#include "capture/material_class.h"

#include <cstdint>

namespace sorvane::native_scene {

namespace {

constexpr std::string_view kCharacterPrefix = "character.";
constexpr std::string_view kGarmentSuffix = "_ropa";
// The attribute text is read into 40 bytes.
constexpr std::size_t kMaxGarmentText = 39;

enum class Match : std::uint8_t { kExact, kPrefix };

struct NamedKind {
  Match match;
  std::string_view text;
  std::uint8_t kind;
};

bool Matches(const NamedKind& row, std::string_view text) {
  return row.match == Match::kExact ? text == row.text : text.starts_with(row.text);
}

// The first matching row decides; nullptr when none matches.
template <std::size_t N>
const NamedKind* FirstMatch(const NamedKind (&rows)[N], std::string_view text) {
  for (const NamedKind& row : rows) {
    if (Matches(row, text)) return &row;
  }
  return nullptr;
}

// Character families, in the order they are tested; any other
// "character." text is family 2.
constexpr NamedKind kCharacterFamilies[] = {
    {Match::kExact, "character.default_hair", 5},
    {Match::kPrefix, "character.default", 1},
    {Match::kExact, "character.hair", 4},
    {Match::kExact, "character.vorozererev_vehicles_glass", 7},
    {Match::kExact, "character.vorozererev_vehicles", 6},
    {Match::kPrefix, "character.vorozererev", 3},
};
constexpr std::uint8_t kOtherCharacterFamily = 2;

// Environment kinds, in the order they are tested: the tileable decal's
// prefix comes before the exact decal.
constexpr NamedKind kEnvironmentKinds[] = {
    {Match::kExact, "environment.default", 1},
    {Match::kExact, "environmentsimple.default", 2},
    {Match::kPrefix, "environment.decal_tileable", 4},
    {Match::kExact, "environment.decal", 3},
    {Match::kExact, "environment.reflective_simple", 6},
    {Match::kExact, "environment.reflective_trans", 13},
    {Match::kExact, "environment.reflective", 5},
    {Match::kExact, "environmentsimple.alphatest", 7},
    {Match::kExact, "environmentsimple.diffuse", 8},
    {Match::kExact, "tree.default", 9},
    {Match::kExact, "animated.tree", 10},
    {Match::kPrefix, "proxyworld.", 11},
    {Match::kExact, "incandescent.default", 12},
    {Match::kExact, "incandescent.backlituvscroll", 14},
};

constexpr NamedKind kOceanKinds[] = {
    {Match::kExact, "ocean.default", 1},
    {Match::kExact, "ocean.reflection", 2},
};

// The exact row comes first because its text also fits the prefix row; swapped,
// "dynamicobject.alphatest" would get 1 instead of 2.
constexpr NamedKind kDynamicObjectKinds[] = {
    {Match::kExact, "dynamicobject.alphatest", 2},
    {Match::kPrefix, "dynamicobject", 1},
};

std::uint8_t Flag(bool value) { return value ? 1 : 0; }

}  // namespace

void ApplyMaterialClass(std::string_view text, CapturedItem& item) {
  item.ropa = 0;
  // "character.hair_ropa" sets ropa and goes on as "character.hair", which gives hair 1 and fam 4.
  // Text longer than 39 characters keeps its suffix and ropa stays 0.
  if (text.starts_with(kCharacterPrefix) && text.size() <= kMaxGarmentText &&
      text.ends_with(kGarmentSuffix)) {
    item.ropa = 1;
    text.remove_suffix(kGarmentSuffix.size());
  }
  item.hair = Flag(text == "character.hair");
  item.sky = Flag(text.starts_with("sky."));
  // Other texts leave fam and alpha_layer as they came in.
  if (text.starts_with(kCharacterPrefix)) {
    const NamedKind* family = FirstMatch(kCharacterFamilies, text);
    item.fam = family ? family->kind : kOtherCharacterFamily;
    item.alpha_layer = Flag(text == "character.alpha");
  }
  // A tileable decal also passes this prefix test, so it sets both decal flags.
  item.decal = Flag(text.starts_with("environment.decal"));
  item.decal_tileable = Flag(text.starts_with("environment.decal_tileable"));
  item.transparent = Flag(text.starts_with("environment.transparent"));
  item.water = Flag(text.starts_with("water.") || text.starts_with("ocean."));
  item.water_flowing = Flag(text.starts_with("water.flowing"));
  // "ocean.foo" sets water above but matches no row, so ocean_kind keeps its earlier value.
  if (const NamedKind* ocean = FirstMatch(kOceanKinds, text)) item.ocean_kind = ocean->kind;
  if (const NamedKind* environment = FirstMatch(kEnvironmentKinds, text)) {
    // Keep the numbers stable when adding rows: the backface_cull setting's text names 7, 9 and
    // 10.
    item.env_kind = environment->kind;
  }
  if (const NamedKind* object = FirstMatch(kDynamicObjectKinds, text)) {
    item.dynobj_kind = object->kind;
  }
}

}  // namespace sorvane::native_scene
