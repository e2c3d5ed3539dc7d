/*
 * Runs one ImGui context on a window and paints its dialogs through an immediate drawer. The first
 * dialog attaches the drawer to the window's input and to the presenter, and removing the last one
 * detaches it, so an idle drawer costs nothing. Draw takes a frame from font texture and queued
 * input through the dialogs to the draw lists. Dialogs may come and go during that loop;
 * dialog_loop_next_index_ keeps the position right and holds back detaching until the frame ends.
 * List changes from other threads are passed to the UI thread, which the drawing state relies on.
 */
#include "qel/ui/imgui_drawer.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstddef>
#include <utility>

#include "qel/core/assert.h"
#include "qel/core/clock.h"
#include "qel/core/logging.h"
#include "qel/ui/imgui_dialog.h"
#include "qel/ui/immediate_drawer.h"
#include "qel/ui/presenter.h"
#include "qel/ui/window.h"
#include "qel/ui/windowed_app_context.h"
#include "ui/imgui_input_queue.h"

namespace qel::ui {

namespace {

// ImGui's vertex and index arrays pass to the immediate drawer unchanged.
static_assert(sizeof(ImDrawVert) == sizeof(ImmediateVertex));
// RenderDrawLists reinterprets the vertex array, so a field that moved in either struct would draw
// garbage without an error; these checks turn that into a build failure.
static_assert(offsetof(ImDrawVert, pos) == offsetof(ImmediateVertex, x));
static_assert(offsetof(ImDrawVert, uv) == offsetof(ImmediateVertex, u));
static_assert(offsetof(ImDrawVert, col) == offsetof(ImmediateVertex, color));
// Index data is handed over as 16-bit values, so an ImGui configured for 32-bit indices must not
// compile here.
static_assert(sizeof(ImDrawIdx) == sizeof(std::uint16_t));

// KeyMap stores drawer key values as positions in the key state, so that state must have room for
// the highest one.
static_assert(static_cast<int>(ImGuiDrawerKey::kCount) <= internal::ImGuiInputQueue::kKeyCount);

// Stands in when the clock gives no usable interval, because ImGui requires a positive time step
// after its first frame.
constexpr float kDefaultDeltaTime = 1.0f / 60.0f;

struct StyleColor {
  ImGuiCol index;
  float r, g, b, a;
};

// The system's green theme over ImGui's dark defaults.
constexpr StyleColor kStyleColors[] = {
    {ImGuiCol_Text, 0.89f, 0.9f, 0.9f, 1.0f},
    {ImGuiCol_TextDisabled, 0.6f, 0.6f, 0.6f, 1.0f},
    {ImGuiCol_WindowBg, 0.0f, 0.06f, 0.0f, 1.0f},
    {ImGuiCol_ChildBg, 0.0f, 0.0f, 0.0f, 0.0f},
    {ImGuiCol_PopupBg, 0.2f, 0.2f, 0.2f, 0.99f},
    {ImGuiCol_Border, 0.0f, 0.35f, 0.0f, 1.0f},
    {ImGuiCol_BorderShadow, 0.0f, 0.0f, 0.0f, 0.0f},
    {ImGuiCol_FrameBg, 0.8f, 0.8f, 0.8f, 0.3f},
    {ImGuiCol_FrameBgHovered, 0.9f, 0.8f, 0.8f, 0.4f},
    {ImGuiCol_FrameBgActive, 0.9f, 0.65f, 0.65f, 0.45f},
    {ImGuiCol_TitleBg, 0.0f, 0.4f, 0.0f, 1.0f},
    {ImGuiCol_TitleBgActive, 0.16f, 0.65f, 0.0f, 1.0f},
    {ImGuiCol_TitleBgCollapsed, 0.0f, 0.33f, 0.0f, 1.0f},
    {ImGuiCol_MenuBarBg, 0.0f, 0.35f, 0.0f, 1.0f},
    {ImGuiCol_ScrollbarBg, 0.0f, 0.4f, 0.11f, 0.59f},
    {ImGuiCol_ScrollbarGrab, 0.0f, 0.68f, 0.0f, 0.68f},
    {ImGuiCol_ScrollbarGrabHovered, 0.0f, 1.0f, 0.15f, 0.62f},
    {ImGuiCol_ScrollbarGrabActive, 0.0f, 0.91f, 0.09f, 0.4f},
    {ImGuiCol_CheckMark, 0.74f, 0.9f, 0.72f, 0.5f},
    {ImGuiCol_SliderGrab, 1.0f, 1.0f, 1.0f, 0.3f},
    {ImGuiCol_SliderGrabActive, 0.34f, 0.75f, 0.11f, 1.0f},
    {ImGuiCol_Button, 0.15f, 0.56f, 0.11f, 0.6f},
    {ImGuiCol_ButtonHovered, 0.19f, 0.72f, 0.09f, 1.0f},
    {ImGuiCol_ButtonActive, 0.19f, 0.6f, 0.09f, 1.0f},
    {ImGuiCol_Header, 0.0f, 0.4f, 0.0f, 0.71f},
    {ImGuiCol_HeaderHovered, 0.0f, 0.6f, 0.26f, 0.8f},
    {ImGuiCol_HeaderActive, 0.0f, 0.75f, 0.0f, 0.8f},
    {ImGuiCol_Separator, 0.0f, 0.35f, 0.0f, 1.0f},
    {ImGuiCol_SeparatorHovered, 0.36f, 0.89f, 0.38f, 1.0f},
    {ImGuiCol_SeparatorActive, 0.13f, 0.5f, 0.11f, 1.0f},
    {ImGuiCol_ResizeGrip, 1.0f, 1.0f, 1.0f, 0.3f},
    {ImGuiCol_ResizeGripHovered, 1.0f, 1.0f, 1.0f, 0.6f},
    {ImGuiCol_ResizeGripActive, 1.0f, 1.0f, 1.0f, 0.9f},
    {ImGuiCol_TabHovered, 0.19f, 0.72f, 0.09f, 1.0f},
    {ImGuiCol_Tab, 0.15f, 0.56f, 0.11f, 0.6f},
    // This ImGui's names of the selected tab and of the tabs of an unfocused
    // tab bar (selected and not).
    {ImGuiCol_TabActive, 0.19f, 0.6f, 0.09f, 1.0f},
    {ImGuiCol_TabUnfocused, 0.8f, 0.8f, 0.8f, 0.3f},
    {ImGuiCol_TabUnfocusedActive, 0.9f, 0.8f, 0.8f, 0.4f},
    {ImGuiCol_PlotLines, 1.0f, 1.0f, 1.0f, 1.0f},
    {ImGuiCol_PlotLinesHovered, 0.9f, 0.7f, 0.0f, 1.0f},
    {ImGuiCol_PlotHistogram, 0.9f, 0.7f, 0.0f, 1.0f},
    {ImGuiCol_PlotHistogramHovered, 1.0f, 0.6f, 0.0f, 1.0f},
    {ImGuiCol_TextSelectedBg, 0.0f, 1.0f, 0.0f, 0.21f},
    {ImGuiCol_ModalWindowDimBg, 0.2f, 0.2f, 0.2f, 0.35f},
};

// ImGui's navigation and text-editing keys, pointed at the drawer's keys.
struct NavigationKey {
  ImGuiKey imgui_key;
  ImGuiDrawerKey key;
};
// The letters serve ImGui's text-field shortcuts: select all, copy, paste, cut, redo and undo.
constexpr NavigationKey kNavigationKeys[] = {
    {ImGuiKey_Tab, ImGuiDrawerKey::kTab},
    {ImGuiKey_LeftArrow, ImGuiDrawerKey::kLeftArrow},
    {ImGuiKey_RightArrow, ImGuiDrawerKey::kRightArrow},
    {ImGuiKey_UpArrow, ImGuiDrawerKey::kUpArrow},
    {ImGuiKey_DownArrow, ImGuiDrawerKey::kDownArrow},
    {ImGuiKey_PageUp, ImGuiDrawerKey::kPageUp},
    {ImGuiKey_PageDown, ImGuiDrawerKey::kPageDown},
    {ImGuiKey_Home, ImGuiDrawerKey::kHome},
    {ImGuiKey_End, ImGuiDrawerKey::kEnd},
    {ImGuiKey_Insert, ImGuiDrawerKey::kInsert},
    {ImGuiKey_Delete, ImGuiDrawerKey::kDelete},
    {ImGuiKey_Backspace, ImGuiDrawerKey::kBackspace},
    {ImGuiKey_Space, ImGuiDrawerKey::kSpace},
    {ImGuiKey_Enter, ImGuiDrawerKey::kEnter},
    {ImGuiKey_Escape, ImGuiDrawerKey::kEscape},
    {ImGuiKey_A, ImGuiDrawerKey::kA},
    {ImGuiKey_C, ImGuiDrawerKey::kC},
    {ImGuiKey_V, ImGuiDrawerKey::kV},
    {ImGuiKey_X, ImGuiDrawerKey::kX},
    {ImGuiKey_Y, ImGuiDrawerKey::kY},
    {ImGuiKey_Z, ImGuiDrawerKey::kZ},
};

}  // namespace

// Creates the context but attaches nothing; that waits for the first dialog. The window is not
// owned and must outlive the drawer, whose destructor still calls it.
ImGuiDrawer::ImGuiDrawer(Window* window, std::uint64_t z_order,
                         FontAtlasCallback font_atlas_callback)
    : window_(window),
      z_order_(z_order),
      font_atlas_callback_(std::move(font_atlas_callback)),
      input_queue_(std::make_unique<internal::ImGuiInputQueue>()) {
  QEL_ASSERT(window_ != nullptr, "an ImGui drawer needs a window");
  Initialize();
}

// Unhooks from the presenter and window before the context goes, so neither can call into a
// destroyed one. Dialogs are not deleted here: an active dialog calls RemoveDialog from its own
// destructor, so it must be gone before the drawer is.
ImGuiDrawer::~ImGuiDrawer() {
  ImGui::SetCurrentContext(context_);
  if (attached_) {
    if (presenter_) presenter_->RemoveUIDrawerFromUIThread(this);
    window_->RemoveInputListener(this);
    if (touch_pointer_id_ == -1 && mouse_buttons_down_) window_->ReleaseMouse();
    if (text_input_active_) window_->SetTextInputActive(false);
    attached_ = false;
  }
  presenter_ = nullptr;
  ImGui::DestroyContext(context_);
  context_ = nullptr;
  textures_.clear();
}

void ImGuiDrawer::Initialize() {
  context_ = ImGui::CreateContext();
  ImGui::SetCurrentContext(context_);
  ImGuiIO& io = ImGui::GetIO();
  // No settings or log file is ever written.
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // A negative entry marks a key as unmapped in ImGui; the table then fills in the keys it names.
  for (int& index : io.KeyMap) index = -1;
  for (const NavigationKey& key : kNavigationKeys) {
    io.KeyMap[key.imgui_key] = static_cast<int>(key.key);
  }

  SetupFonts();
  SetupStyle();

  tick_frequency_ = static_cast<double>(chrono::Clock::QueryHostTickFrequency());
  // The first frame measures its time step from this point, since there is no earlier frame.
  last_frame_tick_ = chrono::Clock::QueryHostTickCount();
  touch_pointer_id_ = -1;
  reset_mouse_position_after_frame_ = false;
}

void ImGuiDrawer::SetupStyle() {
  ImGuiStyle& style = ImGui::GetStyle();
  style.WindowRounding = 0.0f;
  style.ScrollbarRounding = 0.0f;
  style.TabRounding = 0.0f;
  for (const StyleColor& color : kStyleColors) {
    style.Colors[color.index] = ImVec4(color.r, color.g, color.b, color.a);
  }
}

// ImGui's current context is global state, so it is selected on each access; otherwise a second
// drawer's context could receive this one's calls. PushFont and PopFont call this for that effect
// alone.
ImGuiIO& ImGuiDrawer::GetIO() {
  ImGui::SetCurrentContext(context_);
  return ImGui::GetIO();
}

void ImGuiDrawer::AddDialog(ImGuiDialog* dialog) {
  WindowedAppContext& app_context = window_->app_context();
  if (app_context.IsInUIThread()) {
    AddDialogFromUIThread(dialog);
    return;
  }
  // Waits until the dialog is in the list, so the caller sees the same result as on the UI thread.
  app_context.CallInUIThreadSynchronous([this, dialog] { AddDialogFromUIThread(dialog); });
}

void ImGuiDrawer::RemoveDialog(ImGuiDialog* dialog) {
  WindowedAppContext& app_context = window_->app_context();
  if (app_context.IsInUIThread()) {
    RemoveDialogFromUIThread(dialog);
    return;
  }
  // The wait matters here: a dialog's destructor calls this, and its memory is released soon
  // after. A queued removal would leave the UI thread drawing a dead dialog.
  app_context.CallInUIThreadSynchronous([this, dialog] { RemoveDialogFromUIThread(dialog); });
}

void ImGuiDrawer::AddDialogFromUIThread(ImGuiDialog* dialog) {
  // Adding a dialog twice has no effect, so one removal is enough to take it out.
  if (std::find(dialogs_.begin(), dialogs_.end(), dialog) != dialogs_.end()) return;
  // Inside the dialog loop the drawer stays attached until the frame ends.
  if (!attached_ && dialog_loop_next_index_ == kNoDialogLoop) Attach();
  dialogs_.push_back(dialog);
}

void ImGuiDrawer::RemoveDialogFromUIThread(ImGuiDialog* dialog) {
  auto it = std::find(dialogs_.begin(), dialogs_.end(), dialog);
  if (it == dialogs_.end()) return;
  const auto index = static_cast<std::size_t>(it - dialogs_.begin());
  // The loop's next dialog moves down with the list, so it is neither
  // skipped nor drawn twice.
  if (dialog_loop_next_index_ != kNoDialogLoop && index < dialog_loop_next_index_) {
    // If the dialog at index 1 deletes itself while the next index is 2, the one behind it moves
    // to 1 and the next index becomes 1.
    --dialog_loop_next_index_;
  }
  dialogs_.erase(it);
  // During the loop the list may be empty for a moment and fill again, so Draw makes this decision
  // after the loop.
  if (dialogs_.empty() && attached_ && dialog_loop_next_index_ == kNoDialogLoop) Detach();
}

void ImGuiDrawer::Attach() {
  attached_ = true;
  window_->AddInputListener(this, z_order_);
  // Without a presenter only input is attached; SetPresenter does the rest when one arrives.
  if (presenter_) presenter_->AddUIDrawerFromUIThread(this, z_order_);
}

void ImGuiDrawer::Detach() {
  attached_ = false;
  if (presenter_) presenter_->RemoveUIDrawerFromUIThread(this);
  window_->RemoveInputListener(this);
  // Follows the listener's removal: releases of held keys and buttons no longer arrive, so their
  // state cannot be left standing for the next attachment.
  ClearInput();
}

// The drawer is registered with a presenter only while attached, so a detached drawer just stores
// the pointer. Passing null unhooks it, which must happen before the presenter is destroyed.
void ImGuiDrawer::SetPresenter(Presenter* new_presenter) {
  if (presenter_ == new_presenter) return;
  if (presenter_ && attached_) presenter_->RemoveUIDrawerFromUIThread(this);
  presenter_ = new_presenter;
  if (presenter_ && attached_) presenter_->AddUIDrawerFromUIThread(this, z_order_);
}

void ImGuiDrawer::SetImmediateDrawer(ImmediateDrawer* new_immediate_drawer) {
  if (immediate_drawer_ == new_immediate_drawer) return;
  if (immediate_drawer_) {
    // Textures belong to the drawer that made them; the next frame makes
    // the atlas again with the new one.
    GetIO().Fonts->SetTexID(nullptr);
    // Both upload marks are reset, so the next frame cannot mistake the atlas for uploaded while
    // its texture is gone.
    font_atlas_uploaded_ = false;
    font_atlas_uploaded_pixels_ = nullptr;
    textures_.clear();
  }
  immediate_drawer_ = new_immediate_drawer;
}

// Frees a texture only if it is found among the owned ones; null and unknown pointers are ignored,
// which lets the atlas code pass whatever ID it holds.
void ImGuiDrawer::DestroyTexture(ImmediateTexture* texture) {
  if (!texture) return;
  auto it = std::find_if(textures_.begin(), textures_.end(),
                         [texture](const auto& owned) { return owned.get() == texture; });
  if (it != textures_.end()) textures_.erase(it);
}

// Returns false only when the atlas cannot be built, in which case Draw skips the frame. A missing
// texture still counts as success. The address of the pixels identifies the build that was
// uploaded.
bool ImGuiDrawer::UpdateFontAtlasTexture() {
  ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
  // Adding a font invalidates the atlas; building it again makes new pixels.
  if (font_atlas_uploaded_ && atlas.IsBuilt() &&
      static_cast<const void*>(atlas.TexPixelsRGBA32) == font_atlas_uploaded_pixels_) {
    return true;
  }
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  atlas.GetTexDataAsRGBA32(&pixels, &width, &height);
  if (!pixels || width <= 0 || height <= 0 || !atlas.IsBuilt()) {
    // Logged once per run of failures, as this is tried again every frame; a successful build arms
    // the message again.
    if (!font_atlas_build_failed_) {
      QEL_LOG_ERROR(log::core(), "The ImGui font atlas cannot be built; dialogs are not drawn");
      font_atlas_build_failed_ = true;
    }
    return false;
  }
  font_atlas_build_failed_ = false;
  std::unique_ptr<ImmediateTexture> texture = immediate_drawer_->CreateTexture(
      static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
      ImmediateTextureFilter::kLinear, true, pixels);
  DestroyTexture(static_cast<ImmediateTexture*>(atlas.TexID));
  // A drawer that gives no texture leaves the atlas drawn with its default
  // texture; it is not asked again until the atlas changes.
  atlas.SetTexID(texture.get());
  // Moving the owner into the list does not move the texture, so the pointer just given to the
  // atlas stays valid until DestroyTexture or a new immediate drawer frees it.
  if (texture) textures_.push_back(std::move(texture));
  font_atlas_uploaded_ = true;
  font_atlas_uploaded_pixels_ = pixels;
  return true;
}

void ImGuiDrawer::PushFont(ImFont* font, float size) {
  GetIO();
  if (!font) font = ImGui::GetFont();
  // The scale is saved before it is changed, so nested pushes of one font unwind in reverse. For a
  // font built at 16, pushing 20 sets 1.25 and then 14 sets 0.875; the first pop goes back to
  // 1.25. A size of 0 keeps the present scale.
  pushed_fonts_.push_back({font, font->Scale});
  // This ImGui sizes text by the font's scale, read when the font becomes
  // current; the scale goes back before the font stops being current.
  if (size > 0.0f && font->FontSize > 0.0f) font->Scale = size / font->FontSize;
  ImGui::PushFont(font);
}

void ImGuiDrawer::PopFont() {
  GetIO();
  QEL_ASSERT(!pushed_fonts_.empty(), "PopFont without a matching PushFont");
  const PushedFont pushed = pushed_fonts_.back();
  pushed_fonts_.pop_back();
  // ImGui's PopFont makes the previous font current and reads its scale again. That is often the
  // same font, so restoring the scale afterwards would leave the text at the wrong size.
  pushed.font->Scale = pushed.previous_scale;
  ImGui::PopFont();
}

// Clears what a dialog forgot to pop, so its font and scale do not carry over into later frames.
// It runs before Render, while the frame is still open.
void ImGuiDrawer::RestorePushedFonts() {
  if (pushed_fonts_.empty()) return;
  QEL_LOG_ERROR(log::core(), "An ImGui dialog left {} sized fonts pushed", pushed_fonts_.size());
  while (!pushed_fonts_.empty()) PopFont();
}

// Runs one frame on the UI thread. The order is fixed: display size, time step, font texture and
// input must be set before NewFrame reads them, and the draw lists exist only after Render.
void ImGuiDrawer::Draw(UIDrawContext& context) {
  if (!immediate_drawer_ || dialogs_.empty()) return;
  ImGuiIO& io = GetIO();
  io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);

  const std::uint32_t medium_dpi = window_->GetMediumDpi();
  std::uint32_t dpi = window_->GetLatestDpi();
  // An unknown DPI of 0 falls back to the medium one and gives scale 1. A DPI of 144 over a medium
  // of 96 gives 1.5.
  if (!dpi) dpi = medium_dpi;
  // This ImGui has one global font scale; it scales all text as the DPI
  // scale of newer versions does.
  io.FontGlobalScale = medium_dpi ? static_cast<float>(dpi) / static_cast<float>(medium_dpi) : 1.0f;

  const std::uint64_t now = chrono::Clock::QueryHostTickCount();
  float delta_time = kDefaultDeltaTime;
  // The subtraction is unsigned, so a clock that stepped back would wrap to a huge interval; the
  // default step is used instead.
  if (now >= last_frame_tick_ && tick_frequency_ > 0.0) {
    const double measured = static_cast<double>(now - last_frame_tick_) / tick_frequency_;
    // Tested again as a float because a tiny positive double can round to 0 in the narrower type.
    if (measured > 0.0 && static_cast<float>(measured) > 0.0f) {
      delta_time = static_cast<float>(measured);
    }
  }
  io.DeltaTime = delta_time;
  last_frame_tick_ = now;

  switch (window_->phase()) {
    case Window::Phase::kOpening:
    case Window::Phase::kOpen:
    case Window::Phase::kClosing:
    case Window::Phase::kClosed:
      io.DisplaySize = ImVec2(static_cast<float>(window_->GetActualPhysicalWidth()),
                              static_cast<float>(window_->GetActualPhysicalHeight()));
      break;
    default:
      io.DisplaySize = ImVec2(0.0f, 0.0f);
      break;
  }

  // This ImGui reads its atlas while starting the frame, so the texture is
  // made before it, not with the draw lists.
  if (!UpdateFontAtlasTexture()) return;
  // Comes after the atlas check, so a skipped frame does not consume the queued input.
  input_queue_->ApplyTo(io);
  ImGui::NewFrame();

  // A dialog may close and delete itself, or add and remove dialogs, while
  // it draws; RemoveDialog keeps dialog_loop_next_index_ in step.
  for (std::size_t index = 0; index < dialogs_.size(); index = dialog_loop_next_index_) {
    // Set before the dialog draws, so a removal during the call can correct it. After the call the
    // entry at index may be another dialog or gone, and is not used again.
    dialog_loop_next_index_ = index + 1;
    dialogs_[index]->Draw();
  }
  // From here on, a removal may detach the drawer directly again.
  dialog_loop_next_index_ = kNoDialogLoop;
  RestorePushedFonts();

  ImGui::Render();
  if (ImGui::GetDrawData()) RenderDrawLists(context);

  if (reset_mouse_position_after_frame_) {
    // Nothing stays hovered once the finger is lifted.
    reset_mouse_position_after_frame_ = false;
    // Queued, not written to io, so this frame keeps the position of the lift and the next one
    // sees ImGui's value for no mouse.
    input_queue_->AddMousePosEvent(-FLT_MAX, -FLT_MAX);
  }

  // With no dialog left, ImGui's wish is stale and counts as false. The window is told only when
  // the state changes.
  const bool want_text_input = !dialogs_.empty() && io.WantTextInput;
  if (want_text_input != text_input_active_) {
    text_input_active_ = want_text_input;
    window_->SetTextInputActive(want_text_input);
  }

  // Carries out the detaching that was held back during the loop.
  if (dialogs_.empty()) {
    if (attached_) Detach();
    return;
  }

  // One dialog that wants continuous repainting is enough, since a paint draws the whole list.
  for (const ImGuiDialog* dialog : dialogs_) {
    if (dialog->WantsContinuousRepaint()) {
      context.presenter().RequestUIPaintFromUIThread();
      break;
    }
  }
}

// Replays the frame ImGui has just rendered, one batch per draw list. The batches point straight
// into ImGui's own arrays, which hold until the next frame starts, so this must run between Render
// and the next NewFrame.
void ImGuiDrawer::RenderDrawLists(UIDrawContext& context) {
  const ImDrawData& draw_data = *ImGui::GetDrawData();
  const ImGuiIO& io = ImGui::GetIO();
  ImmediateDrawer& drawer = *immediate_drawer_;
  drawer.Begin(context, io.DisplaySize.x, io.DisplaySize.y);
  for (int list_index = 0; list_index < draw_data.CmdListsCount; ++list_index) {
    const ImDrawList& list = *draw_data.CmdLists[list_index];
    ImmediateDrawBatch batch;
    batch.vertices = reinterpret_cast<const ImmediateVertex*>(list.VtxBuffer.Data);
    batch.vertex_count = list.VtxBuffer.Size;
    batch.indices = list.IdxBuffer.Data;
    batch.index_count = list.IdxBuffer.Size;
    drawer.BeginDrawBatch(batch);
    for (const ImDrawCmd& command : list.CmdBuffer) {
      // Draw callbacks are the host renderer's business; none are used.
      if (command.UserCallback) continue;
      ImmediateDraw draw;
      draw.primitive = ImmediatePrimitiveType::kTriangles;
      draw.count = command.ElemCount;
      // Counted in indices from the start of this list's index array, not in bytes and not across
      // lists.
      draw.index_offset = command.IdxOffset;
      // ImGuiBackendFlags_RendererHasVtxOffset is not declared, so every
      // command indexes its list's vertices from the start.
      draw.base_vertex = 0;
      draw.texture = static_cast<ImmediateTexture*>(command.GetTexID());
      draw.scissor = true;
      // ClipRect holds left, top, right and bottom, not a width and height. The values pass
      // through unscaled because the framebuffer scale is set to 1 and Begin was given the same
      // display size.
      draw.scissor_left = command.ClipRect.x;
      draw.scissor_top = command.ClipRect.y;
      draw.scissor_right = command.ClipRect.z;
      draw.scissor_bottom = command.ClipRect.w;
      drawer.Draw(draw);
    }
    drawer.EndDrawBatch();
  }
  drawer.End();
}

}  // namespace qel::ui
