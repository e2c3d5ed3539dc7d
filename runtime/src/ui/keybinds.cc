// The key-bind registry: binds in registration order, each chord backed by a
// text setting, and dispatch of key-down events to the first matching bind.

#include "qel/ui/keybinds.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qel/core/cvar.h"
#include "qel/ui/virtual_key.h"

namespace qel::ui {
namespace {

struct BindEntry {
  std::string id;
  std::string chord;  // guarded by Registry::chord_mutex; the setting's storage
  std::function<void()> callback;
};

// Lock order: mutex, then the settings registry's lock (registration and
// callbacks reach settings), then chord_mutex. The settings registry parses
// and formats chords under its own lock, so chord_mutex is never held while
// another lock is taken.
struct Registry {
  std::mutex mutex;
  // Guarded by mutex. Entries never move, so a chord can serve as a
  // setting's storage.
  std::deque<BindEntry> binds;
  std::mutex chord_mutex;
};

Registry& GetRegistry() {
  // Outlives static destruction: the settings keep pointing at the chords.
  static Registry* registry = new Registry();
  return *registry;
}

struct Modifiers {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;

  bool any() const { return ctrl || shift || alt || super; }
};

bool ApplyModifier(std::string_view name, Modifiers& modifiers) {
  if (name == "Ctrl" || name == "Control") {
    modifiers.ctrl = true;
  } else if (name == "Shift") {
    modifiers.shift = true;
  } else if (name == "Alt") {
    modifiers.alt = true;
  } else if (name == "Win" || name == "Super") {
    modifiers.super = true;
  } else {
    return false;
  }
  return true;
}

bool ChordMatches(std::string_view chord, const KeyEvent& event) {
  Modifiers modifiers;
  std::size_t last_plus = chord.rfind('+');
  std::string_view key_name = chord;
  if (last_plus != std::string_view::npos) {
    key_name = chord.substr(last_plus + 1);
    std::string_view rest = chord.substr(0, last_plus);
    for (;;) {
      std::size_t plus = rest.find('+');
      if (!ApplyModifier(rest.substr(0, plus), modifiers)) return false;
      if (plus == std::string_view::npos) break;
      rest.remove_prefix(plus + 1);
    }
  }
  VirtualKey key = ParseVirtualKey(key_name);
  if (key == 0 || key != event.virtual_key()) return false;
  if (!modifiers.any()) return true;
  return modifiers.shift == event.is_shift_pressed() && modifiers.ctrl == event.is_ctrl_pressed() &&
         modifiers.alt == event.is_alt_pressed() && modifiers.super == event.is_super_pressed();
}

cvar::FlagEntry MakeChordSetting(BindEntry& bind, std::string_view description) {
  Registry& registry = GetRegistry();
  cvar::FlagEntry entry;
  entry.name = bind.id;
  entry.type = cvar::FlagType::kString;
  entry.category = kKeybindSettingCategory;
  entry.description = description;
  entry.lifecycle = cvar::Lifecycle::kHotReload;
  entry.default_value = bind.chord;
  // Key events read the chord on other threads: both sides take the lock.
  entry.parse = [&registry, &bind](std::string_view text) {
    std::lock_guard lock(registry.chord_mutex);
    bind.chord.assign(text);
    return true;
  };
  entry.format = [&registry, &bind] {
    std::lock_guard lock(registry.chord_mutex);
    return bind.chord;
  };
  entry.action = [] {};
  return entry;
}

}  // namespace

void RegisterBind(std::string_view id, std::string_view default_chord,
                  std::string_view description, std::function<void()> callback) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  BindEntry* bind;
  {
    std::lock_guard chord_lock(registry.chord_mutex);
    bind = &registry.binds.emplace_back(
        BindEntry{std::string(id), std::string(default_chord), std::move(callback)});
  }
  // A duplicate id is refused by the settings registry (it logs why); the
  // setting then keeps editing the first bind of that id.
  cvar::RegisterFlag(MakeChordSetting(*bind, description));
}

void UnregisterBind(std::string_view id) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  // The first bind of the id that still has a callback: an id registered
  // again after an unregistration (a second application in one process)
  // appends a bind, which must be the one emptied next.
  for (BindEntry& bind : registry.binds) {
    if (bind.id == id && bind.callback) {
      bind.callback = nullptr;
      return;
    }
  }
}

bool ProcessKeyEvent(KeyEvent& event) {
  Registry& registry = GetRegistry();
  std::lock_guard lock(registry.mutex);
  for (BindEntry& bind : registry.binds) {
    if (!bind.callback) continue;
    bool matches;
    {
      std::lock_guard chord_lock(registry.chord_mutex);
      matches = ChordMatches(bind.chord, event);
    }
    if (!matches) continue;
    bind.callback();
    event.set_handled(true);
    return true;
  }
  return false;
}

}  // namespace qel::ui
