// The process entry: command line, settings, the UI thread's context, the
// application's start-up, message loop and teardown.

#include <SDL2/SDL_hints.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qel/core/assert.h"
#include "qel/core/cvar.h"
#include "qel/core/log_setup.h"
#include "qel/ui/qel_app/windowed_app.h"
#include "qel/ui/windowed_app_context_sdl.h"

// Windows scheduling requests of the original program, kept as settings so
// that configuration files and command lines naming them stay valid; this
// host has neither facility, so they change nothing.
QEL_DEFINE_BOOL(win32_high_resolution_timer, true, "Win32",
                "Requests high-resolution timer from the NT kernel");
QEL_DEFINE_BOOL(win32_mmcss, true, "Win32",
                "Opt in the Multimedia Class Scheduler Service (MMCSS) scheduling for prioritized "
                "access to CPU resources");

namespace qel::ui {

namespace {

std::vector<std::string>& EntryArguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

const std::vector<std::string>& GetEntryArguments() { return EntryArguments(); }

int RunWindowedApp(int argc, char** argv, WindowedAppCreator creator) {
  EntryArguments().assign(argv, argv + argc);
  // Arguments arrive as UTF-8 on this host; nothing to convert.
  const std::vector<std::string> positional = cvar::Init(argc, argv);
  cvar::ApplyEnvironment();
  InitLoggingEarly();

  // SDL tries Wayland before X11; with no Wayland display named, that try
  // only adds libwayland's complaint about XDG_RUNTIME_DIR to the one line
  // below. A player's own SDL_VIDEODRIVER still decides.
  if (!IsSet("WAYLAND_DISPLAY") && !IsSet("SDL_VIDEODRIVER")) {
    SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
  }
  SDLWindowedAppContext app_context;
  if (!app_context.Initialize()) {
    if (app_context.initialize_failure() == SDLWindowedAppContext::InitializeFailure::kNoDisplay) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(kNoDisplayMessage.size()),
                   kNoDisplayMessage.data());
    }
    return 1;
  }

  std::unique_ptr<WindowedApp> app = creator(app_context);
  QEL_ASSERT(app != nullptr, "the application creator made no application");
  app->set_positional_option_values(
      PairPositionalArguments(app->positional_option_names(), positional));

  int exit_code = app->OnInitialize() ? app_context.RunMainMessageLoop() : 1;
  app_context.ExecutePendingFunctionsFromUIThread(false);
  app->OnDestroy();
  if (app->start_up_failed()) exit_code = 1;
  app.reset();
  return exit_code;
}

}  // namespace qel::ui
