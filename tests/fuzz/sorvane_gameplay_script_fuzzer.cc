// The demo path's gameplay input script as the player writes it in
// `sorvane_demo_path_gameplay_inputs`: ParseGameplayInputs over the input's
// text. A script is either taken, with one step for each item that is not
// empty, each step a row of the token table and a delay of at least 1, or
// refused with its warning and no steps. The default delay changes nothing
// but the delays of items without one, whatever its value.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "app/demo_path.h"
#include "fuzz_support.h"

namespace {

using qel::fuzz::Require;
using sorvane::demo_path::GameplayInputScript;
using sorvane::demo_path::GameplayInputStep;
using sorvane::demo_path::GameplayInputToken;

constexpr std::int32_t kDefaultDelay = 600;
// Defaults the setting's range keeps out, as well as ones it allows.
constexpr std::int32_t kOtherDefaults[] = {50, 1, 0, -1, std::numeric_limits<std::int32_t>::min()};

// Items that are not empty once spaces and tabs are trimmed, counted apart
// from the parser.
std::size_t NonEmptyItems(std::string_view text) {
  std::size_t count = 0;
  bool content = false;
  for (char c : text) {
    if (c == ',') {
      count += content;
      content = false;
    } else if (c != ' ' && c != '\t') {
      content = true;
    }
  }
  return count + content;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qel::fuzz::InitFuzzTarget();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = qel::fuzz::AsText(data, size);
  const GameplayInputScript script = sorvane::demo_path::ParseGameplayInputs(text, kDefaultDelay);
  const std::span<const GameplayInputToken> tokens = sorvane::demo_path::GameplayInputTokens();

  if (!script.warning.empty()) {
    Require(script.steps.empty(), "a refused script kept steps");
    Require(script.warning.starts_with("Sorvane demo path: ") &&
                EndsWith(script.warning, " - sequence disabled"),
            "a refusal without its warning");
  } else {
    Require(script.steps.size() == NonEmptyItems(text), "a step for other than each item");
  }
  for (const GameplayInputStep& step : script.steps) {
    Require(step.token >= tokens.data() && step.token < tokens.data() + tokens.size(),
            "a step outside the token table");
    Require(step.delay_ms >= 1, "a step with a delay below 1");
  }

  for (std::int32_t default_delay : kOtherDefaults) {
    const GameplayInputScript other = sorvane::demo_path::ParseGameplayInputs(text, default_delay);
    Require(other.warning == script.warning, "the default delay changed the refusal");
    Require(other.steps.size() == script.steps.size(), "the default delay changed the steps");
    for (std::size_t i = 0; i < other.steps.size(); ++i) {
      Require(other.steps[i].token == script.steps[i].token,
              "the default delay changed a step's token");
      Require(other.steps[i].delay_ms >= 1, "a step with a delay below 1");
      // An item's own delay stays; a defaulted one follows the default.
      const bool defaulted = script.steps[i].delay_ms == kDefaultDelay;
      Require(defaulted || other.steps[i].delay_ms == script.steps[i].delay_ms,
              "the default delay changed an item's own delay");
    }
  }
  return 0;
}
