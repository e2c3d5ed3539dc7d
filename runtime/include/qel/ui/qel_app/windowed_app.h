#pragma once

// The application as the process entry knows it, and the entry itself.
//
// The program supplies one function, GetWindowedAppCreator, whose creator
// makes its application on the UI thread's context. The entry
// (RunWindowedApp, called by the program's `main`) turns the command line
// into settings, starts the context, creates the application, hands it its
// positional arguments, runs its initialisation, the message loop and its
// teardown, and returns the process exit code: 1 when the context cannot
// start, the initialisation fails or the application marked its start-up
// failed, otherwise the message loop's result.
//
// Everything runs on the process's main thread, which thereby becomes the
// UI thread. The application lives inside RunWindowedApp and is destroyed
// before the context.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel::ui {

class WindowedAppContext;

class WindowedApp {
 public:
  virtual ~WindowedApp();
  WindowedApp(const WindowedApp&) = delete;
  WindowedApp& operator=(const WindowedApp&) = delete;

  // The start-up; false makes the process exit with code 1 without running
  // the message loop.
  virtual bool OnInitialize() = 0;
  // Once, after the message loop (or the failed start-up) and the work still
  // queued for the UI thread.
  virtual void OnDestroy() {}

  WindowedAppContext& app_context() const { return app_context_; }
  // The short name: also the stem of the configuration and log files.
  const std::string& name() const { return name_; }
  const std::string& positional_options_usage() const { return positional_options_usage_; }
  // The names the application gives its positional arguments, in order.
  const std::vector<std::string>& positional_option_names() const {
    return positional_option_names_;
  }
  // Filled by the entry: option name to argument.
  const std::map<std::string, std::string>& positional_option_values() const {
    return positional_option_values_;
  }
  void set_positional_option_values(std::map<std::string, std::string> values) {
    positional_option_values_ = std::move(values);
  }
  // Whether a step marked the start-up failed after it had asked the message
  // loop to quit (an unattended install that failed).
  bool start_up_failed() const { return start_up_failed_; }

 protected:
  WindowedApp(WindowedAppContext& app_context, std::string_view name,
              std::string_view positional_options_usage);

  void AddPositionalOption(std::string_view name) { positional_option_names_.emplace_back(name); }
  // The process then exits with code 1 whatever the message loop returns,
  // so that a script sees the failure. UI thread.
  void set_start_up_failed() { start_up_failed_ = true; }

 private:
  WindowedAppContext& app_context_;
  std::string name_;
  std::string positional_options_usage_;
  std::vector<std::string> positional_option_names_;
  std::map<std::string, std::string> positional_option_values_;
  bool start_up_failed_ = false;
};

using WindowedAppCreator = std::unique_ptr<WindowedApp> (*)(WindowedAppContext& app_context);

// Supplied by the program.
WindowedAppCreator GetWindowedAppCreator();

// The process entry; `creator` must make an application (never null).
int RunWindowedApp(int argc, char** argv, WindowedAppCreator creator);

// The command line as the entry received it (the program path first), kept
// for a restart. Empty before RunWindowedApp.
const std::vector<std::string>& GetEntryArguments();

// Positional arguments paired with names: the first min(names, arguments)
// in order; a repeated name keeps the later argument.
std::map<std::string, std::string> PairPositionalArguments(
    const std::vector<std::string>& names, const std::vector<std::string>& arguments);

// What the entry writes to standard error when no display can be opened.
inline constexpr std::string_view kNoDisplayMessage =
    "No X11 display (DISPLAY is not set or cannot be opened); run in a desktop session or under "
    "Xvfb (xvfb-run -a).";

}  // namespace qel::ui
