#pragma once

// The MAX QUALITY preset and the showcase layer list that the native debug
// dialog edits, apart from the dialog so that the frame callback can run the
// preset's auto-cycle without the UI.
//
// Threads: SetMaxQuality runs on the UI thread (the dialog) and on "GPU
// Commands" (the auto-cycle); the two callers are not serialised, as the
// settings are plain stores and the cycle is a debug aid. The rest runs on
// the UI thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

// --- MAX QUALITY.

// Pushes sixteen quality settings to their maximum (saving them first) or
// writes the saved values back; nothing when `on` is the current state.
void SetMaxQuality(bool on);
bool IsMaxQualityActive();
// Once per native-scene frame: with `sorvane_native_render_scene_maxq_cycle`
// at N >= 1, the first call schedules and every N frames after it flip the
// preset.
void MaxQualityAutoCycle(std::uint64_t frame);

// --- Showcase layers.

struct ShowcaseLayer {
  const char* key;
  std::uint32_t bit;
  const char* label;
};
inline constexpr int kShowcaseLayerCount = 10;
// The ten layers in table order.
const ShowcaseLayer* ShowcaseLayers();

struct ShowcaseLayerEntry {
  const ShowcaseLayer* layer = nullptr;
  bool enabled = true;
  bool join = false;  // revealed inside the previous entry's wipe
};

inline constexpr const char* kDefaultShowcaseOrder =
    "albedo,lighting,materials,decals,dyn,shadows+ao,ssr,vol+bloom";

// Whether the renderer feature behind a layer bit is switched on.
bool IsShowcaseLayerAvailable(std::uint32_t bit);

// Appends the entry one order-text token names (trimmed, lower-cased, a
// leading '-' disabling it); an empty token, an unknown key or a layer
// already listed adds nothing. The token is cleared either way.
void ParseShowcaseToken(std::string& token, bool join, std::vector<ShowcaseLayerEntry>& list);
// The whole order text, then every unlisted layer, disabled.
std::vector<ShowcaseLayerEntry> ParseShowcaseOrder(std::string_view text);
// The order text the entries store.
std::string ShowcaseOrderText(const std::vector<ShowcaseLayerEntry>& list);
// The Setup window's run preview lines ("1. clay geometry", ...).
std::vector<std::string> ShowcaseRunPreview(const std::vector<ShowcaseLayerEntry>& list);

}  // namespace sorvane
