#pragma once

// The base of every dialog and overlay drawn with ImGui, and the message box.
//
// A dialog belongs to one ImGuiDrawer. It shows itself on construction
// (joining the drawer's list for the next frame), draws its ImGui windows
// once per frame in OnDraw, and may close itself: Close makes the end of its
// next draw call OnClose and delete it. A thread that must wait until a
// dialog is gone (a guest thread showing a message box) hands it a fence
// with Then before the dialog can close, and waits on it; the destructor
// signals every such fence.
//
// Threads: construction and destruction may happen on any thread; joining
// and leaving the drawer's list then block until the UI thread has done it
// (never from a thread the UI thread waits for). Then runs before the
// dialog can close, ordered with the UI thread; everything else runs on the
// UI thread. A closing dialog is deleted with `delete`, so dialogs that close
// themselves are made with `new`.

#include <string>
#include <vector>

struct ImGuiIO;

namespace qel::thread {
class Fence;
}  // namespace qel::thread

namespace qel::ui {

class ImGuiDrawer;

class ImGuiDialog {
 public:
  // Leaves the drawer's list when still in it, then signals the waiting
  // fences in the order they were added.
  virtual ~ImGuiDialog();
  ImGuiDialog(const ImGuiDialog&) = delete;
  ImGuiDialog& operator=(const ImGuiDialog&) = delete;

  // A message box that deletes itself when closed; the caller does not own
  // it.
  static ImGuiDialog* ShowMessageBox(ImGuiDrawer* imgui_drawer, std::string title,
                                     std::string body);

  // Whether the presenter keeps painting while the dialog is shown.
  virtual bool WantsContinuousRepaint() const { return true; }

  // Signalled on destruction; a fence added several times is signalled as
  // often.
  void Then(thread::Fence* fence);

  // From the drawer's dialog loop: OnDraw, then, when closing, OnClose and
  // the deletion. Nothing of the dialog may be touched afterwards.
  void Draw();

  ImGuiDrawer* imgui_drawer() const { return imgui_drawer_; }
  bool is_draw_active() const { return draw_active_; }
  bool has_close_pending() const { return has_close_pending_; }

 protected:
  // Shows the dialog (it joins the drawer's list).
  explicit ImGuiDialog(ImGuiDrawer* imgui_drawer);

  // A hook for derived dialogs; the framework does not call it.
  virtual void OnShow() {}
  // Once, right before a closing dialog is deleted.
  virtual void OnClose() {}
  // The dialog's ImGui windows of the current frame.
  virtual void OnDraw(ImGuiIO& /*io*/) {}

  // The dialog is deleted at the end of its next Draw, after that OnDraw.
  void Close() { has_close_pending_ = true; }
  // Hides (false) or shows (true) the dialog without destroying it.
  void SetDrawActive(bool active);
  ImGuiIO& GetIO();

 private:
  ImGuiDrawer* imgui_drawer_;  // not owned
  bool draw_active_ = true;
  bool has_close_pending_ = false;
  std::vector<thread::Fence*> waiting_fences_;  // not owned
};

// A modal popup with a title, a read-only body text and an "OK" button.
class MessageBoxDialog : public ImGuiDialog {
 public:
  MessageBoxDialog(ImGuiDrawer* imgui_drawer, std::string title, std::string body);

  const std::string& title() const { return title_; }
  const std::string& body() const { return body_; }

 protected:
  void OnDraw(ImGuiIO& io) override;

 private:
  bool has_opened_ = false;
  std::string title_;  // also the popup's ImGui identifier
  std::string body_;
};

}  // namespace qel::ui
