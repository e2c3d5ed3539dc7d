// Settings from the command line and the environment. Both run on the
// start-up thread before any other thread exists, so neither takes the
// registry lock; both write storage directly through `parse`, with no
// validation but one: a double with bounds never takes NaN or an infinity
// outside them.

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>

#include "qel/core/cvar.h"
#include "qel/core/logging.h"

namespace qel::cvar {
namespace {

std::vector<std::pair<std::string, std::string>>& Overrides() {
  static auto* overrides = new std::vector<std::pair<std::string, std::string>>();
  return *overrides;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> GetCommandLineOverrides() { return Overrides(); }

std::vector<std::string> Init(int argc, char** argv) {
  CLI::App app("", "");
  app.allow_extras();
  for (FlagEntry& entry : GetRegistry()) {
    FlagEntry* e = &entry;
    if (e->type == FlagType::kBool) {
      std::string names = "--" + e->name + ",!--no-" + e->name;
      app.add_flag_function(
          names,
          [e](std::int64_t count) {
            std::string value = count < 1 ? "false" : "true";
            Overrides().emplace_back(e->name, value);
            e->parse(value);
          },
          e->description);
    } else {
      app.add_option_function<std::string>(
          "--" + e->name,
          [e](const std::string& value) {
            Overrides().emplace_back(e->name, value);
            if (!internal::RefusedAsNotFinite(*e, value)) e->parse(value);
          },
          e->description);
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    std::fprintf(stderr, "cvar: CLI11  parse error: %s\n", error.what());
  }
  return app.remaining();
}

void ApplyEnvironment() {
  int applied = 0;
  for (FlagEntry& e : GetRegistry()) {
    std::string variable = "QEL_";
    for (char c : e.name) {
      variable.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    const char* value = std::getenv(variable.c_str());
    if (!value) continue;
    if (internal::RefusedAsNotFinite(e, value)) continue;
    if (e.parse(value)) {
      QEL_LOG_DEBUG(log::core(), "Env: {} = {} (from {})", e.name, DisplayValue(e, value),
                    variable);
      ++applied;
    } else {
      QEL_LOG_WARN(log::core(), "Env: failed to parse {} = {}", variable, DisplayValue(e, value));
    }
  }
  if (applied > 0) {
    QEL_LOG_INFO(log::core(), "Applied {} environment variable override(s)", applied);
  }
}

}  // namespace qel::cvar
