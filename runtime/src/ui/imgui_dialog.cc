/*
 * Ties a dialog's lifetime to the drawer that draws it. The constructor registers the dialog, each
 * Draw runs OnDraw, and a pending close then ends in OnClose and self-deletion. Dialogs that close
 * this way must therefore live on the heap.
 */
#include "qel/ui/imgui_dialog.h"

#include <imgui.h>

#include <utility>

#include "qel/core/thread.h"
#include "qel/ui/imgui_drawer.h"

namespace qel::ui {

ImGuiDialog::ImGuiDialog(ImGuiDrawer* imgui_drawer) : imgui_drawer_(imgui_drawer) {
  imgui_drawer_->AddDialog(this);
}

ImGuiDialog::~ImGuiDialog() {
  // A hidden dialog has already left the drawer. Fences are signalled here, so a waiter wakes
  // however the dialog ends.
  if (draw_active_) {
    draw_active_ = false;
    imgui_drawer_->RemoveDialog(this);
  }
  for (thread::Fence* fence : waiting_fences_) fence->Signal();
}

// The returned pointer dangles once the box has closed, because Draw deletes it.
ImGuiDialog* ImGuiDialog::ShowMessageBox(ImGuiDrawer* imgui_drawer, std::string title,
                                         std::string body) {
  return new MessageBoxDialog(imgui_drawer, std::move(title), std::move(body));
}

// The fence is not owned and must outlive the dialog.
void ImGuiDialog::Then(thread::Fence* fence) { waiting_fences_.push_back(fence); }

void ImGuiDialog::Draw() {
  OnDraw(imgui_drawer_->GetIO());
  // Tested after OnDraw, so a dialog can request its close halfway and still finish drawing.
  // Nothing may touch members after the delete.
  if (has_close_pending_) {
    OnClose();
    delete this;
  }
}

void ImGuiDialog::SetDrawActive(bool active) {
  if (active == draw_active_) return;
  draw_active_ = active;
  if (active) {
    imgui_drawer_->AddDialog(this);
  } else {
    imgui_drawer_->RemoveDialog(this);
  }
}

ImGuiIO& ImGuiDialog::GetIO() { return imgui_drawer_->GetIO(); }

MessageBoxDialog::MessageBoxDialog(ImGuiDrawer* imgui_drawer, std::string title, std::string body)
    : ImGuiDialog(imgui_drawer), title_(std::move(title)), body_(std::move(body)) {}

void MessageBoxDialog::OnDraw(ImGuiIO& /*io*/) {
  // Opened once; opening it in later frames would bring back a popup that was just closed.
  if (!has_opened_) {
    ImGui::OpenPopup(title_.c_str());
    has_opened_ = true;
  }
  if (!ImGui::BeginPopupModal(title_.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    // ImGui closed the popup itself.
    Close();
    return;
  }
  // Read-only, but selectable and copyable. The buffer size counts the
  // terminating zero, without which the field would drop the last character.
  ImGui::InputTextMultiline("##body", body_.data(), body_.size() + 1, ImVec2(600.0f, 0.0f),
                            ImGuiInputTextFlags_ReadOnly | ImGuiInputTextFlags_AutoSelectAll);
  if (ImGui::Button("OK")) {
    ImGui::CloseCurrentPopup();
    Close();
  }
  ImGui::EndPopup();
}

}  // namespace qel::ui
