/*
 * Builds a tree of menu entries in which a parent holds each child through a pointer that carries
 * its own deleter, so it can own the child or merely refer to it. The Create overloads end in the
 * one that runs the constructor, and the AddChild overloads end in AppendChild. Selection goes
 * from SelectChild through the child's OnSelected to the stored callback, while SetEnabled and the
 * two child hooks do nothing here.
 */
#include "qel/ui/menu_item.h"

#include <algorithm>
#include <utility>

namespace qel::ui {

std::unique_ptr<MenuItem> MenuItem::Create(Type type) { return Create(type, {}, {}, nullptr); }

std::unique_ptr<MenuItem> MenuItem::Create(Type type, std::string_view text) {
  return Create(type, text, {}, nullptr);
}

std::unique_ptr<MenuItem> MenuItem::Create(Type type, std::string_view text, Callback callback) {
  return Create(type, text, {}, std::move(callback));
}

std::unique_ptr<MenuItem> MenuItem::Create(Type type, std::string_view text,
                                           std::string_view hotkey, Callback callback) {
  return std::unique_ptr<MenuItem>(new MenuItem(type, text, hotkey, std::move(callback)));
}

MenuItem::MenuItem(Type type, std::string_view text, std::string_view hotkey, Callback callback)
    : type_(type), text_(text), hotkey_(hotkey), callback_(std::move(callback)) {}

MenuItem::~MenuItem() = default;

// The index is not checked and must be below the number of children.
MenuItem* MenuItem::child(std::size_t index) const { return children_[index].get(); }

void MenuItem::AddChild(MenuItem* child) {
  // The empty deleter leaves ownership with the caller, who must keep the child alive while it is
  // listed.
  AppendChild(ChildPointer(child, [](MenuItem*) {}));
}

void MenuItem::AddChild(std::unique_ptr<MenuItem> child) {
  AppendChild(ChildPointer(child.release(), [](MenuItem* item) { delete item; }));
}

void MenuItem::AddChild(MenuItem* child, Deleter deleter) {
  AppendChild(ChildPointer(child, std::move(deleter)));
}

void MenuItem::AppendChild(ChildPointer child) {
  MenuItem* added = child.get();
  children_.push_back(std::move(child));
  OnChildAdded(added);
}

void MenuItem::RemoveChild(MenuItem* child) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [child](const ChildPointer& entry) { return entry.get() == child; });
  if (it == children_.end()) return;
  std::size_t position = static_cast<std::size_t>(it - children_.begin());
  {
    // Moved out first, so the deleter runs at the end of this block, when the list no longer holds
    // the entry.
    ChildPointer removed = std::move(*it);
    children_.erase(it);
  }
  // An owned child is already deleted here, so the hook may use the pointer only as an identity.
  OnChildRemoved(child, position);
}

void MenuItem::SetEnabled(bool /*enabled*/) {}

void MenuItem::SelectChild(std::size_t position) {
  if (position >= children_.size()) return;
  children_[position]->OnSelected();
}

void MenuItem::OnChildAdded(MenuItem* /*child*/) {}

void MenuItem::OnChildRemoved(MenuItem* /*child*/, std::size_t /*position*/) {}

void MenuItem::OnSelected() {
  if (callback_) callback_();
}

}  // namespace qel::ui
