#pragma once

// The process-wide registry of keyboard shortcuts.
//
// Each bind has an id, a chord, a description and a callback. A chord is
// modifier names and a key name joined by "+" ("Ctrl+Shift+F5"); modifiers
// are "Ctrl" or "Control", "Shift", "Alt", "Win" or "Super", and key names
// are those of virtual_key.h, all case-sensitive. A chord without modifiers
// matches whatever modifiers are held; one with modifiers matches only that
// exact set. A chord with any other part before a "+" (an empty one
// included) or an unknown key name never matches.
//
// The chord of every bind is also a text setting named by the bind's id in
// the category "Input/Keybinds/System", so the configuration file, the
// command line and the settings dialog rebind keys; a change applies at once.
//
// Threads: any thread may register, unregister and dispatch. Callbacks run on
// the dispatching thread while the registry's lock is held, so once
// UnregisterBind returns its callback is not running and never runs again; a
// callback must not register or unregister binds.

#include <functional>
#include <string_view>

#include "qel/ui/ui_event.h"

namespace qel::ui {

inline constexpr std::string_view kKeybindSettingCategory = "Input/Keybinds/System";

// Appends a bind. A second bind with the same id is appended too, but the
// setting of that name keeps editing the first one's chord.
void RegisterBind(std::string_view id, std::string_view default_chord,
                  std::string_view description, std::function<void()> callback);

// Empties the callback of the first bind with that id; the bind and its
// setting stay, and a bind without callback never matches.
void UnregisterBind(std::string_view id);

// Runs the first bind, in registration order, whose chord matches the key
// event; it marks the event handled and returns true. False when none matched.
bool ProcessKeyEvent(KeyEvent& event);

}  // namespace qel::ui
