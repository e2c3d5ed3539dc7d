#pragma once

// The two kinds of window listeners (window.h). Listeners are not owned by
// the window; each operation does nothing unless overridden. UI thread only.

#include "qel/ui/ui_event.h"

namespace qel::ui {

// Life-cycle events, delivered to every window listener in the order in which
// the listeners were added.
class WindowListener {
 public:
  virtual ~WindowListener() = default;

  virtual void OnOpened(UISetupEvent& /*e*/) {}
  virtual void OnClosing(UIEvent& /*e*/) {}
  virtual void OnDpiChanged(UISetupEvent& /*e*/) {}
  virtual void OnResize(UISetupEvent& /*e*/) {}
  virtual void OnGotFocus(UISetupEvent& /*e*/) {}
  virtual void OnLostFocus(UISetupEvent& /*e*/) {}
  virtual void OnFileDrop(FileDropEvent& /*e*/) {}
};

// Keyboard, mouse and touch events, delivered from the largest z-order down
// until a listener sets the event's handled flag.
class WindowInputListener {
 public:
  virtual ~WindowInputListener() = default;

  virtual void OnKeyDown(KeyEvent& /*e*/) {}
  virtual void OnKeyUp(KeyEvent& /*e*/) {}
  virtual void OnKeyChar(KeyEvent& /*e*/) {}
  virtual void OnMouseDown(MouseEvent& /*e*/) {}
  virtual void OnMouseMove(MouseEvent& /*e*/) {}
  virtual void OnMouseUp(MouseEvent& /*e*/) {}
  virtual void OnMouseWheel(MouseEvent& /*e*/) {}
  virtual void OnTouchEvent(TouchEvent& /*e*/) {}
};

}  // namespace qel::ui
