#pragma once

// The acquire wizard: the screen through which the player obtains a file
// the game needs (its title update) either by a download (the fetch button)
// or by choosing a file that is then installed (the choose-a-file button).
// Either job runs on the wizard's worker thread with a progress bar; after a
// success the finish button hands over to the game's start.
//
// States: choose (the two buttons), working (the progress bar of bytes
// received against the total, no buttons), succeeded (the finish button)
// and failed (the idle status, the job's error text and the two buttons
// again). A button is left out when its label is empty or a callback it
// needs is missing; the description and the "Install Directory" row are
// left out when empty; a "Source" row shows a chosen file.
//
// Ownership: made with `new`, it owns itself (it belongs to the drawer's
// list until it closes, then deletes itself); nobody keeps a pointer to it.
// Threads: the pick and finish callbacks run on the UI thread, inside the
// wizard's drawing; the fetch and install callbacks run on the wizard's
// worker thread and report only through the two counters, their error text
// and their result. Closing the wizard waits for a running job to end.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "qel/ui/imgui_dialog.h"

namespace qel::ui {

namespace internal {
class WizardFinish;
class WizardJob;
}  // namespace internal

class AcquireWizardDialog : public ImGuiDialog {
 public:
  struct Options {
    std::string title;
    std::string subtitle;
    std::string description;  // first paragraph; left out when empty
    std::string install_dir;  // the "Install Directory" row; left out when empty
    std::string idle_status;  // at the start and after a failure
    std::string fetch_label;
    std::string pick_label;
    // Instead of the fetching status while a fetch has received nothing;
    // not used when empty.
    std::string connecting_status;
    std::string fetching_status;
    std::string installing_status;
    std::string success_status;
    std::string finish_label;
    // Set by the finish button; the status stays as it is when empty.
    std::string finishing_status;
  };

  // Downloads: stores the size in `total` once known, adds what arrives to
  // `received`; on failure sets the player's message.
  using FetchCallback = std::function<bool(std::atomic<std::uint64_t>& received,
                                           std::atomic<std::uint64_t>& total, std::string& error)>;
  // The chosen file; an empty path when the player cancelled.
  using PickCallback = std::function<std::filesystem::path()>;
  using InstallCallback =
      std::function<bool(const std::filesystem::path& source, std::atomic<std::uint64_t>& done,
                         std::atomic<std::uint64_t>& total, std::string& error)>;
  using FinishCallback = std::function<void()>;

  enum class State { kChoose, kWorking, kSucceeded, kFailed };

  // Any callback may be empty.
  AcquireWizardDialog(ImGuiDrawer* imgui_drawer, Options options, FetchCallback fetch_callback,
                      PickCallback pick_callback, InstallCallback install_callback,
                      FinishCallback finish_callback);
  ~AcquireWizardDialog() override;

  State state() const { return state_; }

 protected:
  // As above, with the status after a failed job; the idle status when
  // empty.
  AcquireWizardDialog(ImGuiDrawer* imgui_drawer, Options options, FetchCallback fetch_callback,
                      PickCallback pick_callback, InstallCallback install_callback,
                      FinishCallback finish_callback, std::string failed_status);

  void OnDraw(ImGuiIO& io) override;
  // Waits for a running job to end.
  void OnClose() override;

 private:
  enum class JobKind { kFetch, kInstall };

  void StartFetch();
  void PickAndInstall();
  // The status drawn in this frame.
  const std::string& ShownStatus() const;

  Options options_;
  std::string failed_status_;
  FetchCallback fetch_callback_;
  PickCallback pick_callback_;
  InstallCallback install_callback_;

  State state_ = State::kChoose;
  JobKind job_kind_ = JobKind::kFetch;
  std::string status_;
  std::filesystem::path chosen_path_;
  std::unique_ptr<internal::WizardJob> job_;
  std::unique_ptr<internal::WizardFinish> finish_;
};

}  // namespace qel::ui
