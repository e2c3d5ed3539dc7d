/*
 * Draws a wizard that obtains content by a fetch or from a picked file, then offers a finish
 * button. The fetch and install callbacks run on the job's worker, while OnDraw polls the job and
 * makes the resulting state change on the drawing side. The state moves from choosing to working
 * and then to succeeded or failed; a failure shows the choices again for another try. The picker
 * is called directly from the drawing code.
 */
#include "qel/ui/acquire_wizard_dialog.h"

#include <imgui.h>

#include <utility>

#include "qel/ui/imgui_drawer.h"
#include "ui/wizard_job.h"
#include "ui/wizard_layout.h"

namespace qel::ui {

// Passes an empty failed status, which makes OnDraw fall back to the idle text after a failure.
AcquireWizardDialog::AcquireWizardDialog(ImGuiDrawer* imgui_drawer, Options options,
                                         FetchCallback fetch_callback, PickCallback pick_callback,
                                         InstallCallback install_callback,
                                         FinishCallback finish_callback)
    : AcquireWizardDialog(imgui_drawer, std::move(options), std::move(fetch_callback),
                          std::move(pick_callback), std::move(install_callback),
                          std::move(finish_callback), std::string()) {}

// The first status text is read from the options_ member because the parameter has already been
// moved from.
AcquireWizardDialog::AcquireWizardDialog(ImGuiDrawer* imgui_drawer, Options options,
                                         FetchCallback fetch_callback, PickCallback pick_callback,
                                         InstallCallback install_callback,
                                         FinishCallback finish_callback, std::string failed_status)
    : ImGuiDialog(imgui_drawer),
      options_(std::move(options)),
      failed_status_(std::move(failed_status)),
      fetch_callback_(std::move(fetch_callback)),
      pick_callback_(std::move(pick_callback)),
      install_callback_(std::move(install_callback)),
      status_(options_.idle_status),
      job_(std::make_unique<internal::WizardJob>()),
      finish_(std::make_unique<internal::WizardFinish>(std::move(finish_callback))) {}

AcquireWizardDialog::~AcquireWizardDialog() = default;

// The worker's function holds this pointer and calls members through it, so closing waits for the
// worker to end.
void AcquireWizardDialog::OnClose() { job_->Join(); }

void AcquireWizardDialog::StartFetch() {
  // Drops the path of an earlier install so that the Source row does not appear during a fetch.
  chosen_path_.clear();
  job_kind_ = JobKind::kFetch;
  // Start first waits for the previous worker, which may still read the
  // callbacks; the state changes only once it is gone.
  job_->Start([this](std::atomic<std::uint64_t>& received, std::atomic<std::uint64_t>& total,
                     std::string& error) { return fetch_callback_(received, total, error); });
  state_ = State::kWorking;
  status_ = options_.fetching_status;
}

void AcquireWizardDialog::PickAndInstall() {
  std::filesystem::path path = pick_callback_();
  // A modal picker took the releases of the click or key that ended it.
  imgui_drawer()->ReleaseActivationInput();
  // An empty path means nothing was picked; the state, the status and any earlier path stay as
  // they were.
  if (path.empty()) return;
  chosen_path_ = std::move(path);
  job_kind_ = JobKind::kInstall;
  // The worker gets its own copy of the path, so it does not share chosen_path_ with the drawing
  // code.
  job_->Start([this, source = chosen_path_](std::atomic<std::uint64_t>& done,
                                            std::atomic<std::uint64_t>& total, std::string& error) {
    return install_callback_(source, done, total, error);
  });
  state_ = State::kWorking;
  status_ = options_.installing_status;
}

// During a fetch the connecting text, if there is one, stands in until the first byte arrives: at
// 0 bytes it is shown, at 1 byte the fetching text is. Installs do not use it.
const std::string& AcquireWizardDialog::ShownStatus() const {
  if (state_ == State::kWorking && job_kind_ == JobKind::kFetch &&
      !options_.connecting_status.empty() && job_->done_bytes() == 0) {
    return options_.connecting_status;
  }
  return status_;
}

void AcquireWizardDialog::OnDraw(ImGuiIO& /*io*/) {
  if (job_->TakeFinished()) {
    if (job_->succeeded()) {
      state_ = State::kSucceeded;
      status_ = options_.success_status;
    } else {
      state_ = State::kFailed;
      status_ = failed_status_.empty() ? options_.idle_status : failed_status_;
    }
  }
  // Read before the button is drawn, so a press in this frame cannot run the finish callback until
  // a later frame. That leaves a frame in which the finishing status can be drawn.
  const bool finish_now = finish_->Tick();

  internal::BeginWizardWindow("##acquire_wizard");
  internal::DrawWizardTitle(*imgui_drawer(), options_.title, options_.subtitle);
  if (!options_.description.empty()) internal::DrawWizardParagraph(options_.description);
  internal::DrawWizardParagraph(ShownStatus());
  if (state_ == State::kFailed && !job_->error().empty()) internal::DrawWizardError(job_->error());
  if (!options_.install_dir.empty()) {
    internal::DrawWizardInfoRow("Install Directory", options_.install_dir);
  }
  if (!chosen_path_.empty()) internal::DrawWizardInfoRow("Source", chosen_path_.string());
  switch (state_) {
    case State::kChoose:
    case State::kFailed: {
      // Marks the first button drawn; the pick button takes that role when no fetch is offered.
      bool first = true;
      if (fetch_callback_ && !options_.fetch_label.empty()) {
        first = false;
        if (internal::DrawWizardButton(options_.fetch_label, true)) StartFetch();
      }
      // Drawn in the same frame as a fetch started above only when the
      // state still allows it.
      if ((state_ == State::kChoose || state_ == State::kFailed) && pick_callback_ &&
          install_callback_ && !options_.pick_label.empty() &&
          internal::DrawWizardButton(options_.pick_label, first)) {
        PickAndInstall();
      }
      break;
    }
    case State::kWorking:
      internal::DrawWizardProgress(job_->done_bytes(), job_->total_bytes());
      break;
    case State::kSucceeded:
      if (finish_->offered() && !options_.finish_label.empty() &&
          internal::DrawWizardButton(options_.finish_label, true)) {
        if (!options_.finishing_status.empty()) status_ = options_.finishing_status;
        finish_->Press();
      }
      break;
  }
  internal::EndWizardWindow();

  // Done after the window has ended, so its begin and end calls stay paired. Run comes last, so
  // nothing here touches the dialog after the finish callback.
  if (finish_now) {
    Close();
    finish_->Run();
  }
}

}  // namespace qel::ui
