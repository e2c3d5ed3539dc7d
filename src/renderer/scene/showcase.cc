/*
 * Parses an order text into a list of steps and derives from the time since the run began which
 * step is shown and how far its wipe has moved. Each tick publishes zeros first, then stays idle,
 * starts, cancels, finishes or publishes the current step with its predecessor. Steps, durations
 * and the running flag sit in one renderer store, so a run keeps the list and timing it started
 * with when the settings change midway.
 */
#include "renderer/scene/showcase.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "capture/stores/native_scene_settings.h"
#include "qel/core/cvar.h"
#include "qel/core/logging.h"
#include "renderer/gpu_state.h"
#include "renderer/pipeline_set.h"
#include "renderer/renderer_state_owner.h"
#include "scene/scene_clock.h"

namespace sorvane::native_scene {

namespace {

// Ties a token of the order text to its layer bit and label. Keys must be lower case, because
// tokens are lower-cased before the lookup.
struct LayerRow {
  std::string_view key;
  std::uint32_t bit;
  const char* label;
};

// In the order the availability is worked out.
constexpr LayerRow kLayers[] = {
    {"albedo", kShowcaseAlbedo, "albedo textures"},
    {"lighting", kShowcaseLighting, "baked lighting"},
    {"materials", kShowcaseMaterials, "materials & surface detail"},
    {"decals", kShowcaseDecals, "decals & grime"},
    {"dyn", kShowcaseDynamic, "dynamic entities"},
    {"shadows", kShowcaseShadows, "dynamic shadows"},
    {"ao", kShowcaseAo, "ambient occlusion"},
    {"ssr", kShowcaseSsr, "reflections"},
    {"vol", kShowcaseVolumetrics, "volumetrics"},
    {"bloom", kShowcaseBloom, "bloom"},
};

// Keeps an empty mask apart from 0, the full frame: clay geometry is 256 and albedo alone 257.
constexpr float kStepBase = 256.0f;
constexpr std::uint32_t kSubtractive = kShowcaseDecals | kShowcaseDynamic;
constexpr std::uint32_t kPostLayers =
    kShowcaseShadows | kShowcaseAo | kShowcaseSsr | kShowcaseVolumetrics | kShowcaseBloom;

struct ShowcaseState {
  std::vector<ShowcaseStep> steps;
  bool running = false;
  std::int64_t start_ns = 0;
  double wipe_s = 3.0;
  double hold_s = 2.5;
  // Index of the step last logged; -1 makes step 0 count as new.
  std::int64_t announced = -1;
};
// The showcase's steps and timing, a renderer store.
struct ShowcaseStore {
  ShowcaseState state;
};

ShowcaseStore& Store() { return RendererStore<ShowcaseStore>(); }

// Trims spaces and tabs at both ends and lower-cases ASCII letters, so " Albedo " becomes
// "albedo"; a blank token becomes empty.
std::string Normalised(std::string_view token) {
  const auto first = token.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = token.find_last_not_of(" \t");
  std::string out(token.substr(first, last - first + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

const LayerRow* FindLayer(std::string_view key) {
  for (const LayerRow& row : kLayers) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

float StepValue(std::uint32_t mask) { return kStepBase + static_cast<float>(mask); }

void Publish(float split, float current, float previous) {
  GpuState().showcase_split[0] = split;
  GpuState().showcase_split[1] = current;
  GpuState().showcase_split[2] = previous;
}

void Start(bool hdr_available) {
  const std::string order = FLAGS_sorvane_native_render_scene_showcase_order_storage_().get();
  Store().state.steps = BuildShowcaseSteps(order, AvailableShowcaseLayers(hdr_available));
  // The wipe time is a divisor in TickShowcase, hence the floor of 0.2 s. A hold of 0 is allowed
  // and makes the wipes follow one another directly.
  Store().state.wipe_s = std::max(QEL_FLAG(sorvane_native_render_scene_showcase_wipe).load(), 0.2);
  Store().state.hold_s = std::max(QEL_FLAG(sorvane_native_render_scene_showcase_hold).load(), 0.0);
  Store().state.start_ns = SceneClockNs();
  Store().state.announced = -1;
  Store().state.running = true;
  QEL_LOG_INFO(qel::log::core(),
               "native-scene: showcase started ({} steps, wipe {:.1f}s, hold {:.1f}s, hdr={}, "
               "order=\"{}\")",
               Store().state.steps.size(), Store().state.wipe_s, Store().state.hold_s,
               hdr_available ? 1 : 0, order);
}

// The step list is kept, so ShowcaseSteps still returns the ended run's steps until the next start
// replaces them.
void Stop() {
  Store().state.running = false;
  SetShowcaseWanted(false);
}

}  // namespace

// The first three layers need no setting. Ambient occlusion, reflections, volumetrics and bloom
// also need `hdr`, while shadows depend on their setting alone.
std::uint32_t AvailableShowcaseLayers(bool hdr) {
  std::uint32_t available = kShowcaseAlbedo | kShowcaseLighting | kShowcaseMaterials;
  if (QEL_FLAG(sorvane_native_render_scene_decals)) available |= kShowcaseDecals;
  if (QEL_FLAG(sorvane_native_render_scene_dynamic_items)) available |= kShowcaseDynamic;
  if (QEL_FLAG(sorvane_native_render_scene_shadows)) available |= kShowcaseShadows;
  if (hdr && QEL_FLAG(sorvane_native_render_scene_ssao)) available |= kShowcaseAo;
  if (hdr && QEL_FLAG(sorvane_native_render_scene_ssr)) available |= kShowcaseSsr;
  if (hdr && (QEL_FLAG(sorvane_native_render_scene_shafts) ||
              QEL_FLAG(sorvane_native_render_scene_haze))) {
    available |= kShowcaseVolumetrics;
  }
  if (hdr && QEL_FLAG(sorvane_native_render_scene_bloom)) available |= kShowcaseBloom;
  return available;
}

// Commas separate steps and plus signs join layers within one. With all layers available, "albedo,
// lighting+ao" first gives 1280, 256, 257 and 275 (256 + 1 + 2 + 16). Folding in the unlisted
// decals and dynamic entities (768) turns these into 2048, 1024, 1025 and 1043; then 0 and the end
// marker 1280 follow, six steps in all.
std::vector<ShowcaseStep> BuildShowcaseSteps(const std::string& order, std::uint32_t available) {
  std::vector<ShowcaseStep> steps;
  steps.push_back({StepValue(kShowcaseBlackout), "black (start marker)"});
  steps.push_back({StepValue(0), "clay geometry"});
  std::uint32_t revealed = 0;
  std::string_view rest = order;
  while (true) {
    const auto comma = rest.find(',');
    // When no comma is left, the count is npos and the whole remainder is taken, so the last group
    // needs no special case.
    const std::string_view text = rest.substr(0, comma);
    std::uint32_t added = 0;
    std::string label;
    std::string_view tokens = text;
    while (true) {
      const auto plus = tokens.find('+');
      const std::string key = Normalised(tokens.substr(0, plus));
      // A "-" prefix disables a layer while keeping its place in the text.
      const LayerRow* row = key.empty() || key[0] == '-' ? nullptr : FindLayer(key);
      // Unknown, unavailable and repeated layers add nothing, and a group that adds nothing makes
      // no step.
      if (row && (available & row->bit) && !((revealed | added) & row->bit)) {
        added |= row->bit;
        if (!label.empty()) label += " & ";
        label += row->label;
      }
      if (plus == std::string_view::npos) break;
      tokens.remove_prefix(plus + 1);
    }
    if (added) {
      revealed |= added;
      steps.push_back({StepValue(revealed), label});
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Decals and dynamic entities belong to the normal frame: left out of
  // the order, they show from the first step on.
  const std::uint32_t unrevealed = available & ~revealed;
  if (const std::uint32_t folded = unrevealed & kSubtractive) {
    for (ShowcaseStep& step : steps) {
      // Undoes StepValue; masks are small integers, which a float holds exactly. The steps pushed
      // after this loop keep their values.
      const auto mask = static_cast<std::uint32_t>(static_cast<int>(step.value) - 256);
      step.value = StepValue(mask | folded);
    }
  }
  if (!(revealed & kShowcaseMaterials) || (unrevealed & kPostLayers)) {
    steps.push_back({0.0f, "full render"});
  }
  steps.push_back({StepValue(kShowcaseBlackout), "black (end marker)"});
  return steps;
}

void TickShowcase(std::uint32_t output_width, bool hdr_available) {
  // Resets the split before any early return, so an idle, cancelled or finished showcase leaves
  // the normal frame.
  Publish(0.0f, 0.0f, 0.0f);
  const bool on = QEL_FLAG(sorvane_native_render_scene_showcase).load();
  if (!Store().state.running) {
    if (!on) {
      SetShowcaseWanted(false);
      return;
    }
    SetShowcaseWanted(true);
    // Until the variants are active each tick asks again and leaves here; the run's clock starts
    // only in Start, so the wait costs no showcase time.
    if (!IsShowcaseActive()) return;
    Start(hdr_available);
  } else if (!on) {
    Stop();
    QEL_LOG_INFO(qel::log::core(), "native-scene: showcase cancelled");
    return;
  }

  const double t = static_cast<double>(SceneClockNs() - Store().state.start_ns) / 1e9;
  std::int64_t m = 0;
  double into = 0.0;
  bool wiping = false;
  // Step 0 has a hold but no wipe; each later step wipes, then holds. With a wipe of 3.0 s and a
  // hold of 2.5 s, t = 9 gives n = 1, m = 2 and 1.0 s into the wipe, while t = 7 is step 1 in its
  // hold.
  if (t >= Store().state.hold_s) {
    const double period = Store().state.wipe_s + Store().state.hold_s;
    const double n = std::floor((t - Store().state.hold_s) / period);
    m = static_cast<std::int64_t>(n) + 1;
    into = (t - Store().state.hold_s) - n * period;
    wiping = into < Store().state.wipe_s;
  }
  if (m >= static_cast<std::int64_t>(Store().state.steps.size())) {
    Stop();
    // Clearing the setting keeps the next tick from starting another run. Six steps with those
    // durations end at 2.5 + 5 * 5.5 = 30 s.
    QEL_FLAG(sorvane_native_render_scene_showcase).store(false);
    QEL_LOG_INFO(qel::log::core(), "native-scene: showcase finished");
    return;
  }
  const ShowcaseStep& step = Store().state.steps[static_cast<std::size_t>(m)];
  if (m != Store().state.announced) {
    QEL_LOG_INFO(qel::log::core(), "native-scene: showcase step {}/{} - {}", m + 1,
                 Store().state.steps.size(), step.label);
    Store().state.announced = m;
  }
  if (m > 0 && wiping) {
    // Progress of the wipe from 0 up to 1. At u = 1/3 the curve gives about 0.259, with the
    // overshoot 0.264, or x = 508 at a width of 1920.
    const double u = into / Store().state.wipe_s;
    // A smoothstep that overshoots the right edge by 2%, so the new side
    // covers the screen before the wipe ends.
    const double split = output_width * (3.0 - 2.0 * u) * u * u * 1.02;
    Publish(static_cast<float>(split), step.value,
            Store().state.steps[static_cast<std::size_t>(m - 1)].value);
  } else {
    // Both sides get the same value, so it does not matter which side of the split a pixel falls
    // on.
    Publish(0.0f, step.value, step.value);
  }
}

const std::vector<ShowcaseStep>& ShowcaseSteps() { return Store().state.steps; }
bool ShowcaseRunning() { return Store().state.running; }

}  // namespace sorvane::native_scene
