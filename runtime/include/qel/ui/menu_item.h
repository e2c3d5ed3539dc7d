#pragma once

// A node of a window's main menu: a menu bar, a popup (submenu), a separator
// or a selectable text entry with an optional hotkey label and a callback.
//
// Trees are built with Create and AddChild and attached to a window with
// Window::SetMainMenu, which takes ownership of the bar. A parent owns the
// children added as owning pointers and only refers to borrowed ones. A
// platform with native menus derives from MenuItem and keeps its native menu
// in step through OnChildAdded and OnChildRemoved; native entries are
// appended in the order of the children, so a native position is the child's
// index and a selection reaches the item through SelectChild. SDL, the host
// windowing library here, has no native menus, so Create makes plain items.
//
// UI thread only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel::ui {

class MenuItem {
 public:
  enum class Type : std::uint32_t {
    kPopup = 0,      // a submenu with its own popup menu
    kSeparator = 1,
    kMenuBar = 2,    // a top-level menu bar, the kind given to SetMainMenu
    kString = 3,     // a selectable entry
  };

  using Callback = std::function<void()>;
  using Deleter = std::function<void(MenuItem*)>;

  static std::unique_ptr<MenuItem> Create(Type type);
  static std::unique_ptr<MenuItem> Create(Type type, std::string_view text);
  static std::unique_ptr<MenuItem> Create(Type type, std::string_view text, Callback callback);
  static std::unique_ptr<MenuItem> Create(Type type, std::string_view text,
                                          std::string_view hotkey, Callback callback);

  // Releases the callback, the labels and then the children; owned children
  // are destroyed through their deleters.
  virtual ~MenuItem();
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;

  Type type() const { return type_; }
  const std::string& text() const { return text_; }
  // The label of the entry's shortcut, shown right-aligned; empty when none.
  const std::string& hotkey() const { return hotkey_; }

  std::size_t child_count() const { return children_.size(); }
  // The index must be below child_count().
  MenuItem* child(std::size_t index) const;

  // Appends a child the parent never destroys.
  void AddChild(MenuItem* child);
  // Appends a child the parent destroys with itself.
  void AddChild(std::unique_ptr<MenuItem> child);
  // Appends a child the parent hands to `deleter` when it lets it go.
  void AddChild(MenuItem* child, Deleter deleter);

  // Removes the first entry holding `child`, destroying an owned child, then
  // tells the platform (OnChildRemoved). Nothing when it is not a child.
  void RemoveChild(MenuItem* child);

  // Greys or enables the entries of this menu (not this item's own entry in
  // its parent). Plain items have nothing to grey.
  virtual void SetEnabled(bool enabled);

  // The selection path of a native menu: selects the child at a native
  // position. A position without a child selects nothing.
  void SelectChild(std::size_t position);

 protected:
  MenuItem(Type type, std::string_view text, std::string_view hotkey, Callback callback);

  // Called after `child` was appended as the last child.
  virtual void OnChildAdded(MenuItem* child);
  // Called after the child that was at `position` was removed (and destroyed
  // when owned): `child` identifies it and must not be followed. A native
  // menu deletes its entry at that position so that positions and children
  // keep corresponding.
  virtual void OnChildRemoved(MenuItem* child, std::size_t position);

  // Calls the callback when one is set.
  void OnSelected();

 private:
  using ChildPointer = std::unique_ptr<MenuItem, Deleter>;

  void AppendChild(ChildPointer child);

  Type type_;
  std::vector<ChildPointer> children_;  // in order of addition
  std::string text_;
  std::string hotkey_;
  Callback callback_;
};

}  // namespace qel::ui
