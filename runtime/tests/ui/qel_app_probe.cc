// A small program on the application library, run by the entry's tests: its
// application says on standard output (lines "probe: ...") what the entry
// did to it. The environment chooses what it does:
//   PROBE_NAMES     its positional option names, separated by commas;
//   PROBE_MODE      "quit" (the default): its start-up queues a quit of the
//                   UI loop and succeeds; "fail": its start-up queues work
//                   and fails; "environment": the application base's own
//                   start-up, which prints the settled folders and quits;
// and it says which arguments the entry kept.
//   PROBE_APP_ROOT  the folder that stands for the program's own.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qel/ui/qel_app/qel_app.h"
#include "qel/ui/windowed_app_context.h"

namespace {

void Say(const std::string& line) {
  std::printf("probe: %s\n", line.c_str());
  std::fflush(stdout);
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

class ProbeApp : public qel::QelApp {
 public:
  explicit ProbeApp(qel::ui::WindowedAppContext& context)
      : QelApp(context, "probe", qel::QelAppImageConfig()), mode_(Environment("PROBE_MODE")) {
    const std::string names = Environment("PROBE_NAMES");
    std::string_view rest = names;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      AddPositionalOption(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (const std::string root = Environment("PROBE_APP_ROOT"); !root.empty()) {
      set_app_root_for_testing(root);
    }
  }

  bool OnInitialize() override {
    // The whole command line stays at hand for a restart.
    std::string entry;
    for (std::size_t i = 1; i < qel::ui::GetEntryArguments().size(); ++i) {
      entry += " " + qel::ui::GetEntryArguments()[i];
    }
    Say("entry" + entry);
    std::string values;
    for (const auto& [name, value] : positional_option_values()) {
      values += (values.empty() ? "" : ",") + name + "=" + value;
    }
    Say("values {" + values + "}");
    if (mode_ == "environment") return QelApp::OnInitialize();
    if (mode_ == "fail") {
      app_context().CallInUIThreadDeferred([this] {
        queued_work_ran_ = true;
        Say("queued work");
      });
      return false;
    }
    app_context().CallInUIThreadDeferred([this] {
      Say("loop ran");
      app_context().QuitFromUIThread();
    });
    return true;
  }

  void OnDestroy() override {
    Say(std::string("destroy, queued work ") + (queued_work_ran_ ? "done" : "not done"));
    QelApp::OnDestroy();
  }

 protected:
  bool SetupPresentation() override { return true; }
  std::optional<qel::PathConfig> OnFinalizePaths(const qel::PathConfig& paths,
                                                 ResumeCallback /*resume*/) override {
    Say("game=" + paths.game_data_root.string());
    Say("update=" + paths.update_data_root.string());
    app_context().CallInUIThreadDeferred([this] { app_context().QuitFromUIThread(); });
    return std::nullopt;
  }
  bool ConstructRuntime(const qel::PathConfig& /*paths*/) override { return false; }
  void LaunchModule() override {}

 private:
  std::string mode_;
  bool queued_work_ran_ = false;
};

std::unique_ptr<qel::ui::WindowedApp> CreateProbe(qel::ui::WindowedAppContext& context) {
  Say("created");
  return std::make_unique<ProbeApp>(context);
}

}  // namespace

qel::ui::WindowedAppCreator qel::ui::GetWindowedAppCreator() { return &CreateProbe; }
