/*
 * Holds what an application was constructed with, and matches positional command-line arguments to
 * option names by their order.
 */
#include "qel/ui/qel_app/windowed_app.h"

#include <algorithm>
#include <utility>

namespace qel::ui {

WindowedApp::WindowedApp(WindowedAppContext& app_context, std::string_view name,
                         std::string_view positional_options_usage)
    : app_context_(app_context), name_(name), positional_options_usage_(positional_options_usage) {}

WindowedApp::~WindowedApp() = default;

std::map<std::string, std::string> PairPositionalArguments(
    const std::vector<std::string>& names, const std::vector<std::string>& arguments) {
  std::map<std::string, std::string> values;
  const std::size_t count = std::min(names.size(), arguments.size());
  // Names beyond the last argument get no entry, and surplus arguments are dropped. A repeated
  // name keeps its last argument.
  for (std::size_t i = 0; i < count; ++i) values[names[i]] = arguments[i];
  return values;
}

}  // namespace qel::ui
