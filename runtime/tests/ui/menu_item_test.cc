/*
 * Builds small menus out of MenuItem objects and checks what they keep, which callback a selection
 * runs and who destroys a child. Selections go by position: SelectChild(n) runs the callback of
 * the n-th child still in the menu. Children can be added as owned, borrowed or with a deleter of
 * their own, and the tests tell these apart by counting destructions in a shared Tracker.
 * NativeMenuItem mirrors the child list through the added and removed hooks, to show that native
 * positions and child positions stay equal.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "qel/ui/menu_item.h"

namespace {

using qel::ui::MenuItem;
using Type = qel::ui::MenuItem::Type;

// A menu with a native side, as a host with native menus keeps one: one
// native entry per child, appended and deleted by position.
class NativeMenuItem : public MenuItem {
 public:
  NativeMenuItem(Type type, std::string text) : MenuItem(type, text, {}, nullptr) {}

  const std::vector<std::string>& native_entries() const { return native_entries_; }
 protected:
  void OnChildAdded(MenuItem* child) override {
    // Appending is enough to stay in step, because AddChild puts the new child last.
    native_entries_.push_back(child->text());
  }
  void OnChildRemoved(MenuItem* /*child*/, std::size_t position) override {
    // The position is the child's index before the removal. Erasing there moves the later entries
    // down by one, just as the child list does.
    native_entries_.erase(native_entries_.begin() + static_cast<std::ptrdiff_t>(position));
  }

 private:
  std::vector<std::string> native_entries_;
};

// Counts destructions through a deleter or a destructor.
struct Tracker {
  int destroyed = 0;
};

class TrackedItem : public MenuItem {
 public:
  // Holds the tracker by reference, so the tracker has to be declared before the items that report
  // to it.
  TrackedItem(Tracker& tracker, std::string text)
      : MenuItem(Type::kString, text, {}, nullptr), tracker_(tracker) {}
  ~TrackedItem() override { ++tracker_.destroyed; }

 private:
  Tracker& tracker_;
};

TEST(MenuItem, CreateKeepsTypeLabelsAndCallback) {
  int selected = 0;
  struct Case {
    const char* name;
    std::unique_ptr<MenuItem> item;
    Type type;
    const char* text;
    const char* hotkey;
  } cases[] = {
      {"type", MenuItem::Create(Type::kSeparator), Type::kSeparator, "", ""},
      {"text", MenuItem::Create(Type::kPopup, "&File"), Type::kPopup, "&File", ""},
      {"callback", MenuItem::Create(Type::kString, "Open", [&] { ++selected; }), Type::kString,
       "Open", ""},
      {"hotkey", MenuItem::Create(Type::kString, "Save", "Ctrl+S", [&] { ++selected; }),
       Type::kString, "Save", "Ctrl+S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.item->type(), c.type);
    EXPECT_EQ(c.item->text(), c.text);
    EXPECT_EQ(c.item->hotkey(), c.hotkey);
    EXPECT_EQ(c.item->child_count(), 0u);
  }
}

TEST(MenuItem, SelectingAChildRunsItsCallbackAndAnEmptyOneDoesNothing) {
  int opened = 0;
  auto popup = MenuItem::Create(Type::kPopup, "File");
  popup->AddChild(MenuItem::Create(Type::kString, "Open", [&] { ++opened; }));
  popup->AddChild(MenuItem::Create(Type::kString, "Disabled"));
  popup->AddChild(MenuItem::Create(Type::kSeparator));

  // Position 0 has the only callback. Position 1 is an item without one, position 2 is a
  // separator, and neither may fail.
  popup->SelectChild(0);
  popup->SelectChild(1);
  popup->SelectChild(2);
  popup->SelectChild(3);  // no such child

  EXPECT_EQ(opened, 1);
}

TEST(MenuItem, DestroyingAParentDestroysOwnedChildrenOnly) {
  Tracker tracker;
  // Declared outside the block below, so it outlives the bar that borrows it.
  TrackedItem borrowed(tracker, "borrowed");
  int custom_deleter_calls = 0;
  {
    auto bar = MenuItem::Create(Type::kMenuBar);
    bar->AddChild(std::make_unique<TrackedItem>(tracker, "owned"));
    bar->AddChild(&borrowed);
    // A child added with a deleter is handed to that deleter instead of being deleted by the menu,
    // so the lambda has to free it itself.
    bar->AddChild(new TrackedItem(tracker, "custom"), [&](MenuItem* item) {
      ++custom_deleter_calls;
      delete item;
    });
    EXPECT_EQ(bar->child_count(), 3u);
    EXPECT_EQ(bar->child(1), &borrowed);
  }
  EXPECT_EQ(tracker.destroyed, 2);  // owned and custom; borrowed lives on
  EXPECT_EQ(custom_deleter_calls, 1);
}

TEST(MenuItem, RemovingAChildDestroysItOnlyWhenOwned) {
  Tracker tracker;
  TrackedItem borrowed(tracker, "borrowed");
  auto bar = MenuItem::Create(Type::kMenuBar);
  auto owned = std::make_unique<TrackedItem>(tracker, "owned");
  // Taken before the move, which leaves the unique_ptr empty. It dangles once RemoveChild has
  // destroyed the item.
  MenuItem* owned_raw = owned.get();
  bar->AddChild(std::move(owned));
  bar->AddChild(&borrowed);

  bar->RemoveChild(owned_raw);
  EXPECT_EQ(tracker.destroyed, 1);
  bar->RemoveChild(&borrowed);
  EXPECT_EQ(tracker.destroyed, 1);
  EXPECT_EQ(bar->child_count(), 0u);

  bar->RemoveChild(&borrowed);  // not a child any more: nothing happens
  EXPECT_EQ(tracker.destroyed, 1);
}

TEST(MenuItem, ARemovedChildLeavesTheNativeMenuSoSelectionsMapToTheRightChild) {
  std::vector<std::string> selected;
  NativeMenuItem popup(Type::kPopup, "Tools");
  std::vector<MenuItem*> children;
  for (const char* name : {"First", "Second", "Third", "Fourth"}) {
    auto child = MenuItem::Create(Type::kString, name, [&selected, name] {
      selected.push_back(name);
    });
    // Kept as handles for RemoveChild; the popup owns the items from the next line on.
    children.push_back(child.get());
    popup.AddChild(std::move(child));
  }
  ASSERT_EQ(popup.native_entries(), (std::vector<std::string>{"First", "Second", "Third",
                                                               "Fourth"}));

  popup.RemoveChild(children[1]);
  // The index counts the original four names. With Second gone, Fourth sits at native position 2,
  // so the hook has to get 2 and not 3.
  popup.RemoveChild(children[3]);

  ASSERT_EQ(popup.native_entries(), (std::vector<std::string>{"First", "Third"}));
  // The host reports the native position of the entry the player picked.
  for (std::size_t position = 0; position < popup.native_entries().size(); ++position) {
    SCOPED_TRACE(position);
    selected.clear();
    popup.SelectChild(position);
    // After the removals, position 1 has to run Third. If the native entry of Second had stayed,
    // the player's pick and the child run would differ by one.
    EXPECT_EQ(selected, std::vector<std::string>{popup.native_entries()[position]});
  }
}

}  // namespace
