#pragma once

// The showcase sequence: a timed presentation of the native renderer. The
// screen goes black, clay geometry wipes in, and the frame is rebuilt layer
// by layer, each step revealed by a vertical split sweeping across the
// screen while both sides render live; the run ends by wiping back to
// black (the black steps double as cut markers for recordings).
//
// TickShowcase runs once per rendered frame: it turns the settings into a
// list of steps at the start of a run, keeps time on the scene clock, and
// publishes into `gpu_state.showcase_split` the split position (x in output
// pixels, 0 without a wipe), the step value left of the split and the one
// right of it. A step value is 256 plus the layer mask shown; 0 is the full
// normal frame. It asks the pipeline set for the showcase shader variants
// and starts only once they are built.
//
// Threads: the "GPU Commands" thread. The showcase setting is also written
// by the user on other threads; it is read once a call.

#include <cstdint>
#include <string>
#include <vector>

namespace sorvane::native_scene {

// Layer bits of a step value.
enum ShowcaseLayer : std::uint32_t {
  kShowcaseAlbedo = 1,
  kShowcaseLighting = 2,
  kShowcaseMaterials = 4,
  kShowcaseShadows = 8,
  kShowcaseAo = 16,
  kShowcaseSsr = 32,
  kShowcaseVolumetrics = 64,
  kShowcaseBloom = 128,
  kShowcaseDecals = 256,
  kShowcaseDynamic = 512,
  kShowcaseBlackout = 1024,
};

struct ShowcaseStep {
  float value = 0.0f;
  std::string label;
};

// The step list an order text makes with those layers available (the
// start and end markers included).
std::vector<ShowcaseStep> BuildShowcaseSteps(const std::string& order, std::uint32_t available);

// The layers the settings make available, with or without the HDR
// intermediate.
std::uint32_t AvailableShowcaseLayers(bool hdr_available);

void TickShowcase(std::uint32_t output_width, bool hdr_available);

// The current run's steps (empty before the first run).
const std::vector<ShowcaseStep>& ShowcaseSteps();
bool ShowcaseRunning();

}  // namespace sorvane::native_scene
