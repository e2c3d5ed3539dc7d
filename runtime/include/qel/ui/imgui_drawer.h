#pragma once

// The ImGui layer of one window: one ImGui context (font atlas, style, input
// state) and the ordered list of the dialogs shown on that window.
//
// While at least one dialog is shown the drawer is attached: it is an input
// listener of the window at its z-order, feeding keyboard, mouse and touch
// events to ImGui, and a UI drawer of the presenter at the same z-order,
// building one ImGui frame of all its dialogs per UI paint and drawing it
// through the window's immediate drawer. With no dialog shown it is
// detached: input reaches the listeners below it untouched and no ImGui
// frame is built.
//
// The font atlas reaches the immediate drawer as a texture that the drawer
// makes before the first frame and again whenever the atlas is rebuilt or
// the immediate drawer changes.
//
// Ownership: the application owns the drawer; the window, presenter and
// immediate drawer are borrowed and must outlive it (or be detached first).
// Dialogs are not owned and must not outlive it.
//
// Threads: everything runs on the UI thread of the window's
// WindowedAppContext, except AddDialog and RemoveDialog, which any thread may
// call: off the UI thread they block until the UI thread has applied the
// change, so they must not be called by a thread the UI thread waits for.
// Every operation makes the drawer's own ImGui context current first, so
// several drawers may live side by side. The drawer takes no lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "qel/ui/ui_drawer.h"
#include "qel/ui/virtual_key.h"
#include "qel/ui/window_listener.h"

struct ImFont;
struct ImFontAtlas;
struct ImGuiContext;
struct ImGuiIO;

namespace qel::ui {

class ImGuiDialog;
class ImmediateDrawer;
class ImmediateTexture;
class Presenter;
class Window;

namespace internal {
class ImGuiInputQueue;
}  // namespace internal

// The keys the drawer reports to ImGui, as indices into ImGuiIO::KeysDown.
// This ImGui names only its navigation keys; ImGuiIO::KeyMap points those
// (ImGuiKey_Tab, ImGuiKey_Escape, ...) at these indices, and dialogs test any
// other key with ImGui::IsKeyDown/IsKeyPressed(static_cast<int>(key)).
enum class ImGuiDrawerKey : std::int32_t {
  kNone = 0,
  kTab,
  kLeftArrow,
  kRightArrow,
  kUpArrow,
  kDownArrow,
  kPageUp,
  kPageDown,
  kHome,
  kEnd,
  kInsert,
  kDelete,
  kBackspace,
  kSpace,
  kEnter,
  kEscape,
  kLeftCtrl,
  kLeftShift,
  kLeftAlt,
  kLeftSuper,
  kRightCtrl,
  kRightShift,
  kRightAlt,
  kRightSuper,
  k0,
  k1,
  k2,
  k3,
  k4,
  k5,
  k6,
  k7,
  k8,
  k9,
  kA,
  kB,
  kC,
  kD,
  kE,
  kF,
  kG,
  kH,
  kI,
  kJ,
  kK,
  kL,
  kM,
  kN,
  kO,
  kP,
  kQ,
  kR,
  kS,
  kT,
  kU,
  kV,
  kW,
  kX,
  kY,
  kZ,
  kF1,
  kF2,
  kF3,
  kF4,
  kF5,
  kF6,
  kF7,
  kF8,
  kF9,
  kF10,
  kF11,
  kF12,
  kApostrophe,
  kComma,
  kMinus,
  kPeriod,
  kSlash,
  kSemicolon,
  kEqual,
  kLeftBracket,
  kBackslash,
  kRightBracket,
  kGraveAccent,
  kCapsLock,
  kScrollLock,
  kNumLock,
  kPrintScreen,
  kPause,
  kKeypad0,
  kKeypad1,
  kKeypad2,
  kKeypad3,
  kKeypad4,
  kKeypad5,
  kKeypad6,
  kKeypad7,
  kKeypad8,
  kKeypad9,
  kKeypadDecimal,
  kKeypadDivide,
  kKeypadMultiply,
  kKeypadSubtract,
  kKeypadAdd,
  kCount,
};

class ImGuiDrawer : public WindowInputListener, public UIDrawer {
 public:
  // Lets the application add fonts of its own while the atlas is set up.
  using FontAtlasCallback = std::function<void(ImFontAtlas& atlas)>;

  // Sets up the context, the fonts and the style. The window must not be
  // null. UI thread.
  ImGuiDrawer(Window* window, std::uint64_t z_order,
              FontAtlasCallback font_atlas_callback = nullptr);
  // Detaches when attached (releasing a mouse capture and the platform text
  // input it holds), then destroys the context and the textures.
  ~ImGuiDrawer() override;
  ImGuiDrawer(const ImGuiDrawer&) = delete;
  ImGuiDrawer& operator=(const ImGuiDrawer&) = delete;

  // The ImGui key for a Windows virtual-key code; kNone for keys ImGui is
  // not told about (the Applications key, F13-F24, mouse codes, ...).
  static ImGuiDrawerKey VirtualKeyToImGuiKey(VirtualKey key);

  // Makes the drawer's context current and returns its IO.
  ImGuiIO& GetIO();

  // Any thread (see the header comment). A dialog already shown is not added
  // twice; removing one that is not shown does nothing. Inside the dialog
  // loop of Draw, an added dialog is drawn in the same frame after those
  // before it, and a removed one neither makes the loop skip the next dialog
  // nor draw one twice. ImGuiDialog calls these itself.
  void AddDialog(ImGuiDialog* dialog);
  void RemoveDialog(ImGuiDialog* dialog);

  // After a modal host dialog (a file picker) ran inside a dialog's draw:
  // the releases of the left mouse button and of the activation keys
  // (Enter, which also stands for the keypad's, and Space) went to that
  // dialog, so ImGui is told they are up, and the drawer's mouse capture
  // ends, from the next frame on.
  void ReleaseActivationInput();

  // Moves the UI-drawer registration to another presenter (or none) while
  // attached.
  void SetPresenter(Presenter* new_presenter);
  // Gives up every texture made with the previous immediate drawer; the next
  // frame makes them again with the new one. Null: frames are not drawn.
  void SetImmediateDrawer(ImmediateDrawer* new_immediate_drawer);

  // Inside a dialog's draw: pushes `font` (the current font when null) drawn
  // at `size` pixels before DPI scaling, as PopFont restores. Glyphs are the
  // font's own, baked at its atlas size, scaled to the size asked for.
  void PushFont(ImFont* font, float size);
  void PopFont();

  // The presenter's UI pass: one ImGui frame of all dialogs.
  void Draw(UIDrawContext& context) override;

  void OnKeyDown(KeyEvent& e) override;
  void OnKeyUp(KeyEvent& e) override;
  void OnKeyChar(KeyEvent& e) override;
  void OnMouseDown(MouseEvent& e) override;
  void OnMouseMove(MouseEvent& e) override;
  void OnMouseUp(MouseEvent& e) override;
  void OnMouseWheel(MouseEvent& e) override;
  void OnTouchEvent(TouchEvent& e) override;

  Window* window() const { return window_; }
  std::uint64_t z_order() const { return z_order_; }
  Presenter* presenter() const { return presenter_; }
  ImmediateDrawer* immediate_drawer() const { return immediate_drawer_; }
  // The shown dialogs in draw order.
  const std::vector<ImGuiDialog*>& dialogs() const { return dialogs_; }

  // Fonts for dialogs that style their text; null when no such font could
  // be loaded (use ImGui's current font then). The SemiBold and Bold fonts
  // fall back to the next lighter weight, the secondary fonts to the primary
  // ones.
  ImFont* ui_font() const { return ui_font_; }
  ImFont* ui_semibold_font() const { return ui_semibold_font_; }
  ImFont* ui_bold_font() const { return ui_bold_font_; }
  ImFont* ui_secondary_font() const { return ui_secondary_font_; }
  ImFont* ui_secondary_semibold_font() const { return ui_secondary_semibold_font_; }

 private:
  struct PushedFont {
    ImFont* font;
    float previous_scale;
  };

  static constexpr std::size_t kNoDialogLoop = ~std::size_t{0};

  void Initialize();
  void SetupFonts();
  void SetupStyle();
  void AddDialogFromUIThread(ImGuiDialog* dialog);
  void RemoveDialogFromUIThread(ImGuiDialog* dialog);
  void Attach();
  void Detach();
  // Makes the font atlas texture when it is missing or stale; false when
  // the atlas cannot be built (no frame can start then).
  bool UpdateFontAtlasTexture();
  void DestroyTexture(ImmediateTexture* texture);
  void RenderDrawLists(UIDrawContext& context);
  void RestorePushedFonts();
  void ClearInput();
  void SwitchToPhysicalMouse(const MouseEvent& e);

  Window* window_;  // not owned
  std::uint64_t z_order_;
  FontAtlasCallback font_atlas_callback_;
  ImGuiContext* context_ = nullptr;  // owned, with its own font atlas

  ImFont* ui_font_ = nullptr;
  ImFont* ui_semibold_font_ = nullptr;
  ImFont* ui_bold_font_ = nullptr;
  ImFont* ui_secondary_font_ = nullptr;
  ImFont* ui_secondary_semibold_font_ = nullptr;

  std::vector<ImGuiDialog*> dialogs_;  // not owned, in draw order
  // An input listener of the window and a UI drawer of the presenter.
  bool attached_ = false;
  // During the dialog loop of Draw, the index of the next dialog to draw.
  std::size_t dialog_loop_next_index_ = kNoDialogLoop;

  Presenter* presenter_ = nullptr;               // not owned
  ImmediateDrawer* immediate_drawer_ = nullptr;  // not owned
  // Every texture made for ImGui (the font atlas), owned.
  std::vector<std::unique_ptr<ImmediateTexture>> textures_;
  // The atlas pixels the current atlas texture was made from; null until
  // it is made (also when the immediate drawer gave no texture).
  const void* font_atlas_uploaded_pixels_ = nullptr;
  bool font_atlas_uploaded_ = false;
  bool font_atlas_build_failed_ = false;

  // Input.
  std::unique_ptr<internal::ImGuiInputQueue> input_queue_;
  // Bit 0 left, bit 1 right: pressed through this drawer, not yet released.
  std::uint32_t mouse_buttons_down_ = 0;
  // The last value passed to Window::SetTextInputActive.
  bool text_input_active_ = false;
  // The touch pointer that drives the ImGui mouse; -1 for none.
  std::int32_t touch_pointer_id_ = -1;
  // After a touch ends, the next frame moves the ImGui mouse off-screen.
  bool reset_mouse_position_after_frame_ = false;

  std::vector<PushedFont> pushed_fonts_;

  double tick_frequency_ = 0.0;
  std::uint64_t last_frame_tick_ = 0;
};

}  // namespace qel::ui
