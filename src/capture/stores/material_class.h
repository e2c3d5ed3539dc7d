#pragma once

// The material classes that a material's attribute text names
// ("character.default_ropa", "environment.decal_tileable", "ocean.default",
// ...), applied to an item's class fields.
//
// Threads: any; no state.

#include <string_view>

#include "capture/draw_item.h"

namespace sorvane::native_scene {

// Applies the classes of attribute text `text` to `item`: `ropa`, `hair`,
// `sky`, `decal`, `decal_tileable`, `transparent`, `water` and
// `water_flowing` are set anew; `fam` and `alpha_layer` only for a
// "character." text; `ocean_kind`, `env_kind` and `dynobj_kind` only for a
// text that names one. A garment ("character.…_ropa") is classed by its text
// without the "_ropa". A material with a second attribute applies it over
// the first's results.
void ApplyMaterialClass(std::string_view text, CapturedItem& item);

}  // namespace sorvane::native_scene
