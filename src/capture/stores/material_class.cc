/*
 * Turns a material's attribute text into class values on a captured item by comparing it,
 * case-sensitively, with fixed strings and four ordered tables. A garment suffix is cut off first,
 * so every later test sees the bare text. Flags are then written as 0 or 1 whatever the text,
 * while the table-driven kinds are written only on a match, so they can carry over from an earlier
 * call on the same item. The tables are constant and nothing is allocated.
 */
#include "capture/stores/material_class.h"

#include <cstdint>

namespace sorvane::native_scene {

namespace {

constexpr std::string_view kCharacterPrefix = "character.";
constexpr std::string_view kGarmentSuffix = "_ropa";
// The attribute text is read into 40 bytes.
constexpr std::size_t kMaxGarmentText = 39;

enum class Match : std::uint8_t { kExact, kPrefix };

// `kind` is a plain byte because the tables feed different item fields; its meaning depends on the
// table the row stands in.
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
// "character." text is kCharacterOther.
constexpr NamedKind kCharacterFamilies[] = {
    {Match::kExact, "character.default_hair", kCharacterDefaultHair},
    {Match::kPrefix, "character.default", kCharacterDefault},
    {Match::kExact, "character.hair", kCharacterHair},
    {Match::kExact, "character.vorozererev_vehicles_glass", kCharacterVehicleGlass},
    {Match::kExact, "character.vorozererev_vehicles", kCharacterVehicle},
    {Match::kPrefix, "character.vorozererev", kCharacterVorozeRerev},
};

// Environment kinds, in the order they are tested: the tileable decal's
// prefix comes before the exact decal.
constexpr NamedKind kEnvironmentKinds[] = {
    {Match::kExact, "environment.default", kEnvironmentDefault},
    {Match::kExact, "environmentsimple.default", kEnvironmentSimpleDefault},
    {Match::kPrefix, "environment.decal_tileable", kEnvironmentDecalTileable},
    {Match::kExact, "environment.decal", kEnvironmentDecal},
    {Match::kExact, "environment.reflective_simple", kEnvironmentReflectiveSimple},
    {Match::kExact, "environment.reflective_trans", kEnvironmentReflectiveTrans},
    {Match::kExact, "environment.reflective", kEnvironmentReflective},
    {Match::kExact, "environmentsimple.alphatest", kEnvironmentSimpleAlphaTest},
    {Match::kExact, "environmentsimple.diffuse", kEnvironmentSimpleDiffuse},
    {Match::kExact, "tree.default", kEnvironmentTree},
    {Match::kExact, "animated.tree", kEnvironmentAnimatedTree},
    {Match::kPrefix, "proxyworld.", kEnvironmentProxyWorld},
    {Match::kExact, "incandescent.default", kEnvironmentIncandescent},
    {Match::kExact, "incandescent.backlituvscroll", kEnvironmentBacklitScroll},
};

constexpr NamedKind kOceanKinds[] = {
    {Match::kExact, "ocean.default", kOceanDefault},
    {Match::kExact, "ocean.reflection", kOceanReflection},
};

// The exact row must stay first: the prefix also matches "dynamicobject.alphatest" and would hide
// it.
constexpr NamedKind kDynamicObjectKinds[] = {
    {Match::kExact, "dynamicobject.alphatest", kDynamicObjectAlphaTest},
    {Match::kPrefix, "dynamicobject", kDynamicObject},
};

std::uint8_t Flag(bool value) { return value ? 1 : 0; }

}  // namespace

void ApplyMaterialClass(std::string_view text, CapturedItem& item) {
  item.ropa = 0;
  // Prefix and suffix cannot overlap, since the prefix ends in a dot, so cutting the suffix leaves
  // the prefix whole. "character.hair_ropa" becomes "character.hair" and sets `ropa`, `hair` and
  // the hair family. A text of 40 or more characters keeps its suffix and `ropa` stays 0.
  if (text.starts_with(kCharacterPrefix) && text.size() <= kMaxGarmentText &&
      text.ends_with(kGarmentSuffix)) {
    item.ropa = 1;
    text.remove_suffix(kGarmentSuffix.size());
  }
  item.hair = Flag(text == "character.hair");
  item.sky = Flag(text.starts_with("sky."));
  if (text.starts_with(kCharacterPrefix)) {
    const NamedKind* family = FirstMatch(kCharacterFamilies, text);
    // "character.alpha" has no row, so it gets kCharacterOther here and is told apart by
    // `alpha_layer`.
    item.fam = family ? family->kind : std::uint8_t{kCharacterOther};
    item.alpha_layer = Flag(text == "character.alpha");
  }
  // The flags are not exclusive: "environment.decal_tileable" sets both this one and the next.
  item.decal = Flag(text.starts_with("environment.decal"));
  item.decal_tileable = Flag(text.starts_with("environment.decal_tileable"));
  item.transparent = Flag(text.starts_with("environment.transparent"));
  item.water = Flag(text.starts_with("water.") || text.starts_with("ocean."));
  item.water_flowing = Flag(text.starts_with("water.flowing"));
  // "ocean.foam" would set `water` above but match no row here, leaving `ocean_kind` as it was.
  if (const NamedKind* ocean = FirstMatch(kOceanKinds, text)) item.ocean_kind = ocean->kind;
  if (const NamedKind* environment = FirstMatch(kEnvironmentKinds, text)) {
    item.env_kind = environment->kind;
  }
  if (const NamedKind* object = FirstMatch(kDynamicObjectKinds, text)) {
    item.dynobj_kind = object->kind;
  }
}

}  // namespace sorvane::native_scene
